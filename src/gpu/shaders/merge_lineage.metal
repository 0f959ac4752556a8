#include <metal_stdlib>
using namespace metal;

// ---------------------------------------------------------------------------
// A MERGE run's outcomes grouped into lineage rows, clause by clause, and
// each node or relationship stage written as its words. A lineage row holds
// the work rows that descend from it; a stage makes one entry per distinct
// entity its rows' work rows met (stored rows first by row, then what the
// statement created by origin, then entities of neither provenance, then
// this clause's own creations by identity), in lineage-row order. Creations
// are numbered by their entry in the stage (a CREATE clause's by its lineage
// row, or 0 for a clause run once), and an identity created once is that
// entity wherever a later row meets it. One thread per lineage row; the
// counts' prefix is one thread's, between the passes. The host decodes the
// words under the packet's rules.
// ---------------------------------------------------------------------------

#define QV_LINEAGE_NONE 0xffffffffu
#define QV_LINEAGE_ULONG_MAX 0xfffffffffffffffful
// Words of one entry: parent row and source row (two words each), then the
// binding as an entity lane (identity, two words; kind; dense row; origin
// command; origin sequence, two words).
#define QV_LINEAGE_ENTRY_WORDS 11u

// An outcome's flags word.
#define QV_OUTCOME_ABSENT 1u
#define QV_OUTCOME_CREATED 2u

// What a work row's outcome was when the clause began.
#define QV_MET_ABSENT 0u
#define QV_MET_STORED 1u
#define QV_MET_LOCAL 2u      // created by an earlier clause
#define QV_MET_CREATED 3u    // created here, unless an earlier row of the clause did
#define QV_MET_NEITHER 4u    // met, of no creation the statement holds

// Faults the host refuses with.
#define QV_LINEAGE_FAULT_RANGE 1u

struct QvMergeLineageArgs {
  ulong work;      // work rows per clause: outcome (c, i) is outcomes[c * work + i]
  ulong rows;      // lineage rows the clause reads
  ulong origin;    // the kind's first statement-local identity
  ulong table;     // statement-local identities tracked from the origin
  uint clause;
  uint kind;       // 0 node, 1 relationship (the lane's kind word)
  uint once;       // a CREATE clause run once numbers its creation 0
  uint create;     // 1: a CREATE clause (its row's first work row alone)
};

// One work row's key as the stage orders what it met, and the work row.
struct QvMergeKey {
  ulong k0;
  ulong k1;
  ulong k2;
  ulong k3;
  uint work;
  uint pad;
};

inline bool qv_key_less(thread const QvMergeKey& a, thread const QvMergeKey& b) {
  if (a.k0 != b.k0) return a.k0 < b.k0;
  if (a.k1 != b.k1) return a.k1 < b.k1;
  if (a.k2 != b.k2) return a.k2 < b.k2;
  if (a.k3 != b.k3) return a.k3 < b.k3;
  return a.work < b.work;
}

inline bool qv_key_same(thread const QvMergeKey& a, thread const QvMergeKey& b) {
  return a.k0 == b.k0 && a.k1 == b.k1 && a.k2 == b.k2 && a.k3 == b.k3;
}

inline ulong qv_outcome_identity(device const uint* outcomes, ulong at) {
  return ulong(outcomes[4 * at + 2]) | (ulong(outcomes[4 * at + 3]) << 32);
}

// The statement-local slot of an identity, or the table's size when it has
// none.
inline ulong qv_local_slot(ulong identity, constant QvMergeLineageArgs& args) {
  return identity >= args.origin && identity - args.origin < args.table ? identity - args.origin : args.table;
}

kernel void qv_merge_lineage_clear(device uint* table [[buffer(0)]],
                                   constant QvMergeLineageArgs& args [[buffer(1)]],
                                   uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.table) {
    return;
  }
  table[gid] = QV_LINEAGE_NONE;
}

// Per work row of a lineage row, what its outcome met as the clause began,
// and for each creation the first lineage row that makes it.
kernel void qv_merge_lineage_meet(device const uint* outcomes [[buffer(0)]],
                                  device const uint* begin [[buffer(1)]],
                                  device const uint* work [[buffer(2)]],
                                  device const uint* local_command [[buffer(3)]],
                                  device atomic_uint* first [[buffer(4)]],
                                  device uint* met [[buffer(5)]],
                                  device atomic_uint* fault [[buffer(6)]],
                                  constant QvMergeLineageArgs& args [[buffer(7)]],
                                  uint gid [[thread_position_in_grid]]) {
  const ulong g = ulong(gid);
  if (g >= args.rows) {
    return;
  }
  const uint b = begin[g];
  const uint e = args.create != 0 && begin[g + 1] > b ? b + 1 : begin[g + 1];
  for (uint p = b; p < e; ++p) {
    const ulong at = ulong(args.clause) * args.work + ulong(work[p]);
    const uint flags = outcomes[4 * at];
    uint seen = QV_MET_NEITHER;
    if ((flags & QV_OUTCOME_ABSENT) != 0) {
      seen = QV_MET_ABSENT;
    } else if (outcomes[4 * at + 1] != QV_LINEAGE_NONE) {
      seen = QV_MET_STORED;
    } else {
      const ulong slot = qv_local_slot(qv_outcome_identity(outcomes, at), args);
      if (slot < args.table && local_command[slot] != QV_LINEAGE_NONE) {
        seen = QV_MET_LOCAL;
      } else if ((flags & QV_OUTCOME_CREATED) != 0) {
        if (slot == args.table) {
          atomic_fetch_max_explicit(fault, QV_LINEAGE_FAULT_RANGE, memory_order_relaxed);
        } else {
          atomic_fetch_min_explicit(&first[slot], uint(g), memory_order_relaxed);
        }
        seen = QV_MET_CREATED;
      }
    }
    met[p] = seen;
  }
}

// A CREATE clause's creations: its row's first work row, where no earlier
// row made that identity, numbered by its row (0 for a clause run once).
kernel void qv_merge_lineage_create(device const uint* outcomes [[buffer(0)]],
                                    device const uint* begin [[buffer(1)]],
                                    device const uint* work [[buffer(2)]],
                                    device uint* local_command [[buffer(3)]],
                                    device uint* local_sequence [[buffer(4)]],
                                    device const uint* first [[buffer(5)]],
                                    device const uint* met [[buffer(6)]],
                                    constant QvMergeLineageArgs& args [[buffer(7)]],
                                    uint gid [[thread_position_in_grid]]) {
  const ulong g = ulong(gid);
  if (g >= args.rows || begin[g] == begin[g + 1] || met[begin[g]] != QV_MET_CREATED) {
    return;
  }
  const ulong at = ulong(args.clause) * args.work + ulong(work[begin[g]]);
  const ulong slot = qv_local_slot(qv_outcome_identity(outcomes, at), args);
  if (slot == args.table || first[slot] != uint(g)) {
    return;
  }
  local_command[slot] = args.clause;
  local_sequence[slot] = args.once != 0 ? 0u : uint(g);
}

// Heap order over one lineage row's keys.
inline void qv_key_sift(device QvMergeKey* keys, uint root, uint n) {
  while (true) {
    uint child = 2 * root + 1;
    if (child >= n) {
      return;
    }
    QvMergeKey c = keys[child];
    if (child + 1 < n) {
      QvMergeKey r = keys[child + 1];
      if (qv_key_less(c, r)) {
        ++child;
        c = r;
      }
    }
    QvMergeKey top = keys[root];
    if (!qv_key_less(top, c)) {
      return;
    }
    keys[child] = top;
    keys[root] = c;
    root = child;
  }
}

// A lineage row's work rows keyed and sorted, and how many distinct
// entities (entries) and present work rows it holds.
kernel void qv_merge_lineage_count(device const uint* outcomes [[buffer(0)]],
                                   device const uint* begin [[buffer(1)]],
                                   device const uint* work [[buffer(2)]],
                                   device const uint* local_command [[buffer(3)]],
                                   device const uint* local_sequence [[buffer(4)]],
                                   device const uint* first [[buffer(5)]],
                                   device const uint* met [[buffer(6)]],
                                   device QvMergeKey* keys [[buffer(7)]],
                                   device uint* counts [[buffer(8)]],
                                   constant QvMergeLineageArgs& args [[buffer(9)]],
                                   uint gid [[thread_position_in_grid]]) {
  const ulong g = ulong(gid);
  if (g >= args.rows) {
    return;
  }
  const uint b = begin[g];
  const uint e = begin[g + 1];
  uint kept = 0;
  for (uint p = b; p < e; ++p) {
    const ulong at = ulong(args.clause) * args.work + ulong(work[p]);
    const ulong identity = qv_outcome_identity(outcomes, at);
    const ulong slot = qv_local_slot(identity, args);
    QvMergeKey k;
    k.work = work[p];
    k.pad = 0;
    k.k3 = identity;
    switch (met[p]) {
      case QV_MET_ABSENT:
        k.k0 = 2;  // after every entity, and no entry
        k.k1 = 0;
        k.k2 = 0;
        break;
      case QV_MET_STORED:
        k.k0 = 0;
        k.k1 = ulong(outcomes[4 * at + 1]);
        k.k2 = 0;
        break;
      case QV_MET_LOCAL:
        k.k0 = 1;
        k.k1 = ulong(local_command[slot]);
        k.k2 = ulong(local_sequence[slot]);
        break;
      default:
        if (slot < args.table && first[slot] < uint(g)) {
          // Made by an earlier row of this clause: its sequence follows
          // that row's entries, and that row's creations ascend by
          // identity, so (row, identity) orders them as the sequence does.
          k.k0 = 1;
          k.k1 = ulong(args.clause);
          k.k2 = ulong(first[slot]);
        } else if (met[p] == QV_MET_CREATED) {
          k.k0 = 1;
          k.k1 = QV_LINEAGE_ULONG_MAX;
          k.k2 = QV_LINEAGE_ULONG_MAX;
        } else {
          k.k0 = 1;
          k.k1 = QV_LINEAGE_ULONG_MAX - 1;
          k.k2 = 0;
        }
        break;
    }
    if (k.k0 != 2) {
      ++kept;
    }
    keys[p] = k;
  }
  device QvMergeKey* row = keys + b;
  const uint n = e - b;
  for (uint i = n / 2; i > 0; --i) {
    qv_key_sift(row, i - 1, n);
  }
  for (uint last = n; last > 1; --last) {
    const QvMergeKey top = row[0];
    row[0] = row[last - 1];
    row[last - 1] = top;
    qv_key_sift(row, 0, last - 1);
  }
  uint entries = 0;
  for (uint i = 0; i < kept; ++i) {
    const QvMergeKey k = row[i];
    if (i == 0) {
      ++entries;
    } else {
      const QvMergeKey before = row[i - 1];
      if (!qv_key_same(before, k)) {
        ++entries;
      }
    }
  }
  counts[2 * g] = entries;
  counts[2 * g + 1] = kept;
}

// The rows' first entry and first work row, and the totals after the last
// row: entries, then work rows; the lineage rows left end at the last.
kernel void qv_merge_lineage_scan(device const uint* counts [[buffer(0)]],
                                  device uint* offsets [[buffer(1)]],
                                  device uint* next_begin [[buffer(2)]],
                                  constant QvMergeLineageArgs& args [[buffer(3)]],
                                  uint gid [[thread_position_in_grid]]) {
  if (gid != 0) {
    return;
  }
  uint entries = 0;
  uint kept = 0;
  for (ulong g = 0; g < args.rows; ++g) {
    offsets[2 * g] = entries;
    offsets[2 * g + 1] = kept;
    entries += counts[2 * g];
    kept += counts[2 * g + 1];
  }
  offsets[2 * args.rows] = entries;
  offsets[2 * args.rows + 1] = kept;
  next_begin[entries] = kept;
}

inline bool qv_key_fresh(thread const QvMergeKey& k) {
  return k.k0 == 1 && k.k1 == QV_LINEAGE_ULONG_MAX && k.k2 == QV_LINEAGE_ULONG_MAX;
}

// This clause's creations, numbered by their entry in the stage.
kernel void qv_merge_lineage_number(device const QvMergeKey* keys [[buffer(0)]],
                                    device const uint* begin [[buffer(1)]],
                                    device const uint* counts [[buffer(2)]],
                                    device const uint* offsets [[buffer(3)]],
                                    device uint* local_command [[buffer(4)]],
                                    device uint* local_sequence [[buffer(5)]],
                                    constant QvMergeLineageArgs& args [[buffer(6)]],
                                    uint gid [[thread_position_in_grid]]) {
  const ulong g = ulong(gid);
  if (g >= args.rows) {
    return;
  }
  const uint b = begin[g];
  const uint kept = counts[2 * g + 1];
  uint entry = offsets[2 * g];
  for (uint i = 0; i < kept; ++i) {
    const QvMergeKey k = keys[b + i];
    if (i > 0) {
      const QvMergeKey before = keys[b + i - 1];
      if (qv_key_same(before, k)) {
        continue;
      }
      ++entry;
    }
    if (qv_key_fresh(k)) {
      const ulong slot = qv_local_slot(k.k3, args);
      if (slot < args.table) {
        local_command[slot] = args.clause;
        local_sequence[slot] = entry;
      }
    }
  }
}

// The stage's entries as words, and the lineage rows they leave: each
// entry's work rows, in key order, and its source.
kernel void qv_merge_lineage_write(device const QvMergeKey* keys [[buffer(0)]],
                                   device const uint* begin [[buffer(1)]],
                                   device const ulong* source [[buffer(2)]],
                                   device const uint* counts [[buffer(3)]],
                                   device const uint* offsets [[buffer(4)]],
                                   device const uint* local_command [[buffer(5)]],
                                   device const uint* local_sequence [[buffer(6)]],
                                   device uint* words [[buffer(7)]],
                                   device uint* next_begin [[buffer(8)]],
                                   device uint* next_work [[buffer(9)]],
                                   device ulong* next_source [[buffer(10)]],
                                   constant QvMergeLineageArgs& args [[buffer(11)]],
                                   uint gid [[thread_position_in_grid]]) {
  const ulong g = ulong(gid);
  if (g >= args.rows) {
    return;
  }
  const uint b = begin[g];
  const uint kept = counts[2 * g + 1];
  const uint at = offsets[2 * g + 1];
  uint entry = offsets[2 * g];
  for (uint i = 0; i < kept; ++i) {
    const QvMergeKey k = keys[b + i];
    next_work[at + i] = k.work;
    if (i > 0) {
      const QvMergeKey before = keys[b + i - 1];
      if (qv_key_same(before, k)) {
        continue;
      }
      ++entry;
    }
    next_begin[entry] = at + i;
    next_source[entry] = source[g];
    uint row = QV_LINEAGE_NONE;
    uint command = QV_LINEAGE_NONE;
    ulong sequence = 0;
    if (k.k0 == 0) {
      row = uint(k.k1);
    } else if (qv_key_fresh(k) || k.k1 == ulong(args.clause)) {
      // This clause's creation: numbered by the pass before.
      const ulong slot = qv_local_slot(k.k3, args);
      command = args.clause;
      sequence = slot < args.table ? ulong(local_sequence[slot]) : 0;
    } else if (k.k1 != QV_LINEAGE_ULONG_MAX - 1) {
      command = uint(k.k1);
      sequence = k.k2;
    }
    device uint* w = words + ulong(entry) * QV_LINEAGE_ENTRY_WORDS;
    w[0] = uint(g);
    w[1] = uint(g >> 32);
    w[2] = uint(source[g]);
    w[3] = uint(source[g] >> 32);
    w[4] = uint(k.k3);
    w[5] = uint(k.k3 >> 32);
    w[6] = args.kind;
    w[7] = row;
    w[8] = command;
    w[9] = uint(sequence);
    w[10] = uint(sequence >> 32);
  }
}

// The read set's words: its rows, and how many are node rows (`nodes[0]`);
// a read out of order (ascending, nodes first) is marked in `nodes[1]`.
kernel void qv_merge_reads(device const uint* kinds [[buffer(0)]],
                           device const uint* rows [[buffer(1)]],
                           device uint* words [[buffer(2)]],
                           device atomic_uint* nodes [[buffer(3)]],
                           constant QvMergeLineageArgs& args [[buffer(4)]],
                           uint gid [[thread_position_in_grid]]) {
  const ulong i = ulong(gid);
  if (i >= args.rows) {
    return;
  }
  const bool node = kinds[i] == 0;
  words[i] = rows[i];
  if (i > 0 && (kinds[i - 1] == kinds[i] ? rows[i - 1] >= rows[i] : node)) {
    atomic_fetch_max_explicit(&nodes[1], 1u, memory_order_relaxed);
  }
  if (node && (i + 1 == args.rows || kinds[i + 1] != 0)) {
    atomic_store_explicit(&nodes[0], uint(i + 1), memory_order_relaxed);
  }
}

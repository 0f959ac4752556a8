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
// entity wherever a later row meets it. Each lineage row carries its
// entity slots (one lane a slot) and the node rows its reads matched; a
// creation writes its work intent (its endpoints the row's slots before
// it), and the rows left after the last clause are written as the final
// rows. One thread per lineage row; the counts' prefix is one thread's,
// between the passes. The host decodes the words under the packets' rules.
// ---------------------------------------------------------------------------

#define QV_LINEAGE_NONE 0xffffffffu
#define QV_LINEAGE_ULONG_MAX 0xfffffffffffffffful
// Words of one entry: parent row and source row (two words each), then the
// binding as an entity lane (identity, two words; kind; dense row; origin
// command; origin sequence, two words).
#define QV_LINEAGE_ENTRY_WORDS 11u
#define QV_LANE_WORDS 7u
// Words of one work intent: kind, relationship type, source, target, first
// property, property count, sequence, source row, identity (two words
// each), command.
#define QV_INTENT_WORDS 17u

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
  uint slot;       // the clause's entity slot
  uint width;      // entity slots a lineage row carries
  uint reads;      // node reads a final row carries
  uint read_before;  // node reads the rows carry before this clause
  uint reading;    // 1: the clause is a node read
  uint joins;      // 1: the clause's creations are relationships between two slots
  uint type;       // their relationship type
  uint start;      // their endpoint slots
  uint end;
  uint pad;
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

inline void qv_put_lane(device uint* w, ulong identity, uint kind, uint row, uint command, ulong sequence) {
  w[0] = uint(identity);
  w[1] = uint(identity >> 32);
  w[2] = kind;
  w[3] = row;
  w[4] = command;
  w[5] = uint(sequence);
  w[6] = uint(sequence >> 32);
}

inline ulong qv_lane_identity(device const uint* lanes, ulong row, uint slot, constant QvMergeLineageArgs& args) {
  if (slot >= args.width) {
    return 0;
  }
  device const uint* w = lanes + (row * args.width + slot) * QV_LANE_WORDS;
  return ulong(w[0]) | (ulong(w[1]) << 32);
}

// A creation's work intent: its endpoints are the row's slots before it.
inline void qv_put_intent(device uint* w, device const uint* lanes, ulong row, ulong sequence, ulong source,
                          ulong identity, constant QvMergeLineageArgs& args) {
  const ulong from = args.joins != 0 ? qv_lane_identity(lanes, row, args.start, args) : 0;
  const ulong to = args.joins != 0 ? qv_lane_identity(lanes, row, args.end, args) : 0;
  w[0] = args.kind;
  w[1] = args.joins != 0 ? args.type : 0u;
  w[2] = uint(from);
  w[3] = uint(from >> 32);
  w[4] = uint(to);
  w[5] = uint(to >> 32);
  w[6] = 0;
  w[7] = 0;
  w[8] = 0;
  w[9] = 0;
  w[10] = uint(sequence);
  w[11] = uint(sequence >> 32);
  w[12] = uint(source);
  w[13] = uint(source >> 32);
  w[14] = uint(identity);
  w[15] = uint(identity >> 32);
  w[16] = args.clause;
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
// row made that identity, numbered by its row (0 for a clause run once);
// one intent a creation.
kernel void qv_merge_lineage_create(device const uint* outcomes [[buffer(0)]],
                                    device const uint* begin [[buffer(1)]],
                                    device const uint* work [[buffer(2)]],
                                    device uint* local_command [[buffer(3)]],
                                    device uint* local_sequence [[buffer(4)]],
                                    device const uint* first [[buffer(5)]],
                                    device const uint* met [[buffer(6)]],
                                    device uint* counts [[buffer(7)]],
                                    constant QvMergeLineageArgs& args [[buffer(8)]],
                                    uint gid [[thread_position_in_grid]]) {
  const ulong g = ulong(gid);
  if (g >= args.rows) {
    return;
  }
  counts[3 * g] = 0;
  counts[3 * g + 1] = 0;
  counts[3 * g + 2] = 0;
  if (begin[g] == begin[g + 1] || met[begin[g]] != QV_MET_CREATED) {
    return;
  }
  const ulong at = ulong(args.clause) * args.work + ulong(work[begin[g]]);
  const ulong slot = qv_local_slot(qv_outcome_identity(outcomes, at), args);
  if (slot == args.table || first[slot] != uint(g)) {
    return;
  }
  local_command[slot] = args.clause;
  local_sequence[slot] = args.once != 0 ? 0u : uint(g);
  counts[3 * g + 2] = 1;
}

// A CREATE clause's binding of each row's slot (what the row met, or the
// creation it names as the row reached it), after its creation's intent.
kernel void qv_merge_lineage_bind(device const uint* outcomes [[buffer(0)]],
                                  device const uint* begin [[buffer(1)]],
                                  device const uint* work [[buffer(2)]],
                                  device const uint* local_command [[buffer(3)]],
                                  device const uint* local_sequence [[buffer(4)]],
                                  device const uint* first [[buffer(5)]],
                                  device const uint* met [[buffer(6)]],
                                  device const uint* counts [[buffer(7)]],
                                  device const uint* offsets [[buffer(8)]],
                                  device const ulong* source [[buffer(9)]],
                                  device uint* lanes [[buffer(10)]],
                                  device uint* intents [[buffer(11)]],
                                  constant QvMergeLineageArgs& args [[buffer(12)]],
                                  uint gid [[thread_position_in_grid]]) {
  const ulong g = ulong(gid);
  if (g >= args.rows || begin[g] == begin[g + 1] || met[begin[g]] == QV_MET_ABSENT) {
    return;
  }
  const ulong at = ulong(args.clause) * args.work + ulong(work[begin[g]]);
  const ulong identity = qv_outcome_identity(outcomes, at);
  const ulong slot = qv_local_slot(identity, args);
  const uint seen = met[begin[g]];
  uint row = QV_LINEAGE_NONE;
  uint command = QV_LINEAGE_NONE;
  ulong sequence = 0;
  if (seen == QV_MET_STORED) {
    row = outcomes[4 * at + 1];
  } else if (slot < args.table && (seen == QV_MET_LOCAL || first[slot] <= uint(g))) {
    command = local_command[slot];
    sequence = ulong(local_sequence[slot]);
  }
  if (counts[3 * g + 2] != 0) {
    qv_put_intent(intents + ulong(offsets[3 * g + 2]) * QV_INTENT_WORDS, lanes, g, sequence, source[g], identity,
                  args);
  }
  if (args.slot < args.width) {
    qv_put_lane(lanes + (g * args.width + args.slot) * QV_LANE_WORDS, identity, args.kind, row, command, sequence);
  }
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
  uint fresh = 0;
  for (uint i = 0; i < kept; ++i) {
    const QvMergeKey k = row[i];
    bool next = i == 0;
    if (!next) {
      const QvMergeKey before = row[i - 1];
      next = !qv_key_same(before, k);
    }
    if (next) {
      ++entries;
      if (k.k0 == 1 && k.k1 == QV_LINEAGE_ULONG_MAX && k.k2 == QV_LINEAGE_ULONG_MAX) {
        ++fresh;
      }
    }
  }
  counts[3 * g] = entries;
  counts[3 * g + 1] = kept;
  counts[3 * g + 2] = fresh;
}

// The rows' first entry, first work row and first intent, and the totals
// after the last row; the lineage rows left end at the last work row.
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
  uint fresh = 0;
  for (ulong g = 0; g < args.rows; ++g) {
    offsets[3 * g] = entries;
    offsets[3 * g + 1] = kept;
    offsets[3 * g + 2] = fresh;
    entries += counts[3 * g];
    kept += counts[3 * g + 1];
    fresh += counts[3 * g + 2];
  }
  offsets[3 * args.rows] = entries;
  offsets[3 * args.rows + 1] = kept;
  offsets[3 * args.rows + 2] = fresh;
  if (args.create == 0) {
    next_begin[entries] = kept;
  }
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
  const uint kept = counts[3 * g + 1];
  uint entry = offsets[3 * g];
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
// entry's work rows in key order, its source, its parent's slots with the
// clause's slot bound and its parent's reads (with this one's row); a
// creation's intent.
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
                                   device const uint* lanes [[buffer(11)]],
                                   device const uint* matched [[buffer(12)]],
                                   device uint* next_lanes [[buffer(13)]],
                                   device uint* next_matched [[buffer(14)]],
                                   device uint* intents [[buffer(15)]],
                                   constant QvMergeLineageArgs& args [[buffer(16)]],
                                   uint gid [[thread_position_in_grid]]) {
  const ulong g = ulong(gid);
  if (g >= args.rows) {
    return;
  }
  const uint b = begin[g];
  const uint kept = counts[3 * g + 1];
  const uint at = offsets[3 * g + 1];
  uint entry = offsets[3 * g];
  uint intent = offsets[3 * g + 2];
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
    qv_put_lane(w + 4, k.k3, args.kind, row, command, sequence);
    if (qv_key_fresh(k)) {
      qv_put_intent(intents + ulong(intent) * QV_INTENT_WORDS, lanes, g, sequence, source[g], k.k3, args);
      ++intent;
    }
    const ulong lane_words = ulong(args.width) * QV_LANE_WORDS;
    device const uint* from = lanes + g * lane_words;
    device uint* to = next_lanes + ulong(entry) * lane_words;
    for (ulong x = 0; x < lane_words; ++x) {
      to[x] = from[x];
    }
    if (args.slot < args.width) {
      qv_put_lane(to + ulong(args.slot) * QV_LANE_WORDS, k.k3, args.kind, row, command, sequence);
    }
    device const uint* read_from = matched + g * ulong(args.reads);
    device uint* read_to = next_matched + ulong(entry) * ulong(args.reads);
    for (uint x = 0; x < args.read_before; ++x) {
      read_to[x] = read_from[x];
    }
    if (args.reading != 0) {
      read_to[args.read_before] = row;
    }
  }
}

// The final rows: per row its source (two words), its node reads' rows,
// then its slots' lanes.
kernel void qv_merge_final_rows(device const ulong* source [[buffer(0)]],
                                device const uint* matched [[buffer(1)]],
                                device const uint* lanes [[buffer(2)]],
                                device uint* words [[buffer(3)]],
                                constant QvMergeLineageArgs& args [[buffer(4)]],
                                uint gid [[thread_position_in_grid]]) {
  const ulong g = ulong(gid);
  if (g >= args.rows) {
    return;
  }
  const ulong lane_words = ulong(args.width) * QV_LANE_WORDS;
  device uint* w = words + g * (2 + ulong(args.reads) + lane_words);
  w[0] = uint(source[g]);
  w[1] = uint(source[g] >> 32);
  for (uint x = 0; x < args.reads; ++x) {
    w[2 + x] = matched[g * ulong(args.reads) + x];
  }
  for (ulong x = 0; x < lane_words; ++x) {
    w[2 + args.reads + x] = lanes[g * lane_words + x];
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

// ---------------------------------------------------------------------------
// The conditional actions a MERGE stage's rows took: per lineage row the
// stage left, its branch (ON CREATE where the row's slot holds the
// creation this very row made: the clause's origin with the row's own
// number, else ON MATCH), then each SET item and label set of the clause
// on that branch, in the body's order, as the packets' words. The values
// are the items' own literals (an item's value words and its text's bytes
// come with the item) or not said, so no row reads what another wrote.
// ---------------------------------------------------------------------------

#define QV_SET_ACTION_WORDS 14u
#define QV_LABEL_ACTION_WORDS 10u
#define QV_SET_ITEM_WORDS 8u
#define QV_LABEL_ITEM_WORDS 4u

struct QvMergeActionArgs {
  ulong rows;       // lineage rows the stage left
  ulong text_base;  // texts the packet holds before this stage's
  uint clause;
  uint slot;        // the clause's entity slot
  uint width;       // entity slots a lineage row carries
  uint sets;        // the clause's SET items
  uint label_sets;  // the clause's label sets
  uint pad;
};

// A SET item: branch, target slot, property, value tag, its two payload
// words (a text's length in the second), where its text starts among the
// items' texts, and its mark (1: said). A copy (mark 2) has its value on
// each row from the copies' words, (copy * rows + row) * 4: said, tag and
// two payload words (a text's place in the copy texts and its length), its
// copy in the item's text word. A label set: branch, target slot, how many
// labels, where they start among the items' labels.
#define QV_ITEM_COPY 2u

inline device const uint* qv_action_copy(device const uint* copies, device const uint* s, ulong row,
                                         constant QvMergeActionArgs& args) {
  return copies + (ulong(s[6]) * args.rows + row) * 4u;
}

inline ulong qv_action_lane_identity(device const uint* lanes, ulong row, uint slot,
                                     constant QvMergeActionArgs& args) {
  if (slot >= args.width) {
    return 0;
  }
  device const uint* w = lanes + (row * args.width + slot) * QV_LANE_WORDS;
  return ulong(w[0]) | (ulong(w[1]) << 32);
}

// 0 ON CREATE: the row's slot holds the creation numbered by this row.
inline uint qv_action_branch(device const uint* lanes, ulong row, constant QvMergeActionArgs& args) {
  if (args.slot >= args.width) {
    return 1u;
  }
  device const uint* w = lanes + (row * args.width + args.slot) * QV_LANE_WORDS;
  const ulong sequence = ulong(w[5]) | (ulong(w[6]) << 32);
  return w[4] == args.clause && sequence == row ? 0u : 1u;
}

// Per row where its SET actions, label actions, label entries and text
// bytes begin, and the totals after the last row.
kernel void qv_merge_actions_scan(device const uint* lanes [[buffer(0)]],
                                  device const uint* sets [[buffer(1)]],
                                  device const uint* label_sets [[buffer(2)]],
                                  device uint* offsets [[buffer(3)]],
                                  device const uint* copies [[buffer(4)]],
                                  constant QvMergeActionArgs& args [[buffer(5)]],
                                  uint gid [[thread_position_in_grid]]) {
  if (gid != 0) {
    return;
  }
  uint per[2][4] = {{0u, 0u, 0u, 0u}, {0u, 0u, 0u, 0u}};
  for (uint k = 0; k < args.sets; ++k) {
    device const uint* s = sets + k * QV_SET_ITEM_WORDS;
    per[s[0]][0] += 1u;
    per[s[0]][3] += s[3] == 4u ? s[5] : 0u;
  }
  for (uint k = 0; k < args.label_sets; ++k) {
    device const uint* s = label_sets + k * QV_LABEL_ITEM_WORDS;
    per[s[0]][1] += 1u;
    per[s[0]][2] += s[2];
  }
  uint at[4] = {0u, 0u, 0u, 0u};
  for (ulong g = 0; g < args.rows; ++g) {
    const uint b = qv_action_branch(lanes, g, args);
    for (uint x = 0; x < 4u; ++x) {
      offsets[4 * g + x] = at[x];
      at[x] += per[b][x];
    }
    // A copied text's bytes are the row's own.
    for (uint k = 0; k < args.sets; ++k) {
      device const uint* s = sets + k * QV_SET_ITEM_WORDS;
      if (s[0] != b || s[7] != QV_ITEM_COPY) {
        continue;
      }
      device const uint* v = qv_action_copy(copies, s, g, args);
      at[3] += v[0] != 0u && v[1] == 4u ? v[3] : 0u;
    }
  }
  for (uint x = 0; x < 4u; ++x) {
    offsets[4 * args.rows + x] = at[x];
  }
}

// Each row's actions on its branch, at the places the scan gave.
kernel void qv_merge_actions_write(device const uint* lanes [[buffer(0)]],
                                   device const ulong* source [[buffer(1)]],
                                   device const uint* sets [[buffer(2)]],
                                   device const uchar* set_texts [[buffer(3)]],
                                   device const uint* label_sets [[buffer(4)]],
                                   device const uint* set_labels [[buffer(5)]],
                                   device const uint* offsets [[buffer(6)]],
                                   device uint* words [[buffer(7)]],
                                   device uchar* texts [[buffer(8)]],
                                   device uint* label_words [[buffer(9)]],
                                   device uint* labels [[buffer(10)]],
                                   device const uint* copies [[buffer(11)]],
                                   device const uchar* copy_texts [[buffer(12)]],
                                   constant QvMergeActionArgs& args [[buffer(13)]],
                                   uint gid [[thread_position_in_grid]]) {
  const ulong g = ulong(gid);
  if (g >= args.rows) {
    return;
  }
  const uint b = qv_action_branch(lanes, g, args);
  const ulong from = source[g];
  uint action = offsets[4 * g];
  uint text = offsets[4 * g + 3];
  for (uint k = 0; k < args.sets; ++k) {
    device const uint* s = sets + k * QV_SET_ITEM_WORDS;
    if (s[0] != b) {
      continue;
    }
    const ulong target = qv_action_lane_identity(lanes, g, s[1], args);
    device uint* w = words + ulong(action) * QV_SET_ACTION_WORDS;
    w[13] = s[7];
    if (s[7] == QV_ITEM_COPY) {
      // Not said: a null.
      device const uint* v = qv_action_copy(copies, s, g, args);
      w[0] = v[0] != 0u ? v[1] : 0u;
      w[1] = 0u;
      w[2] = 0u;
      if (v[0] != 0u && v[1] == 4u) {
        w[1] = uint(args.text_base + ulong(text));
        w[2] = v[3];
        for (uint x = 0; x < v[3]; ++x) {
          texts[text + x] = copy_texts[v[2] + x];
        }
        text += v[3];
      } else if (v[0] != 0u) {
        w[1] = v[2];
        w[2] = v[3];
      }
      w[13] = v[0];
    } else if (s[3] == 4u) {
      w[0] = s[3];
      const ulong at = args.text_base + ulong(text);
      w[1] = uint(at);
      w[2] = s[5];
      for (uint x = 0; x < s[5]; ++x) {
        texts[text + x] = set_texts[s[6] + x];
      }
      text += s[5];
    } else {
      w[0] = s[3];
      w[1] = s[4];
      w[2] = s[5];
    }
    w[3] = uint(g);
    w[4] = uint(g >> 32);
    w[5] = uint(from);
    w[6] = uint(from >> 32);
    w[7] = uint(target);
    w[8] = uint(target >> 32);
    w[9] = args.clause;
    w[10] = s[1];
    w[11] = s[2];
    w[12] = b;
    ++action;
  }
  uint label_action = offsets[4 * g + 1];
  uint entry = offsets[4 * g + 2];
  for (uint k = 0; k < args.label_sets; ++k) {
    device const uint* s = label_sets + k * QV_LABEL_ITEM_WORDS;
    if (s[0] != b) {
      continue;
    }
    const ulong target = qv_action_lane_identity(lanes, g, s[1], args);
    device uint* w = label_words + ulong(label_action) * QV_LABEL_ACTION_WORDS;
    w[0] = s[2];
    w[1] = uint(g);
    w[2] = uint(g >> 32);
    w[3] = uint(from);
    w[4] = uint(from >> 32);
    w[5] = uint(target);
    w[6] = uint(target >> 32);
    w[7] = args.clause;
    w[8] = s[1];
    w[9] = b;
    for (uint x = 0; x < s[2]; ++x) {
      labels[entry + x] = set_labels[s[3] + x];
    }
    entry += s[2];
    ++label_action;
  }
}

// ---------------------------------------------------------------------------
// The property columns' values a MERGE's own run fixes, one thread a final
// row. Where no conditional SET writes the property, an entity's value is
// its creation's (the creating command's literal or its creating row's
// input; null where that command does not set it), or, for an entity the
// run did not create, the key a command matched it by, which a string or a
// Boolean key says exactly (a number may have matched the other numeric
// kind, so none is said). A row whose own binding cannot say what another
// row's may have said marks the fault word, and the host says the columns.
// Where the binding clause's own SET items write the property, an entity
// they wrote holds the last write's literal: at that clause, each row its
// items write on marks its entity (the largest row wins), then the winner
// files the literal, by the entity's place (a statement-local one by its
// identity, a stored one by its place in the read set).
// ---------------------------------------------------------------------------

struct QvMergeKnownArgs {
  ulong rows;         // final rows
  ulong inputs;       // input rows (0: the request has none)
  ulong entries;      // input entries; literal values follow them
  ulong origin[2];    // the kinds' first statement-local identities
  ulong table;        // statement-local identities tracked from each origin
  ulong reads;        // the run's read set
  uint columns;       // property columns
  uint commands;
  uint width;         // entity slots a final row carries
  uint intents;       // work intents
  uint clause;        // the clause whose writes are filed
  uint pad;
};

// A column's plan: slot, the binding command, whether another command of
// its kind may say the property by a key, whether its clause's SETs write
// it, their ON CREATE and ON MATCH literals (1 + the literal, 0 none); then
// per command its mode (0 not set, 1 a value of the table, 2 an input slot,
// 3 not known), the mode's reference, whether it matches by its keys, its
// kind.
#define QV_KNOWN_COLUMN_WORDS 6u
#define QV_KNOWN_COMMAND_WORDS 4u
#define QV_KNOWN_NO_WORDS 0xffu
#define QV_KNOWN_FAULT 1u

// The value table's entry for input slot `slot` of input row `source`:
// all ones for a null (no such key, or no inputs), all ones minus one
// where the row lies outside the inputs (no value known).
inline ulong qv_known_input(device const ulong* ends, device const uint* keys, ulong source, uint slot,
                            constant QvMergeKnownArgs& args) {
  if (args.inputs == 0) {
    return QV_LINEAGE_ULONG_MAX;
  }
  if (source >= args.inputs) {
    return QV_LINEAGE_ULONG_MAX - 1;
  }
  const ulong begin = source == 0 ? 0 : ends[source - 1];
  const ulong end = ends[source];
  if (ulong(slot) < end - begin && keys[begin + slot] == slot) {
    return begin + slot;
  }
  for (ulong i = begin; i < end; ++i) {
    if (keys[i] == slot) {
      return i;
    }
    if (keys[i] > slot) {
      break;
    }
  }
  return QV_LINEAGE_ULONG_MAX;
}

kernel void qv_merge_known_creators(device const uint* intents [[buffer(0)]],
                                    device ulong* creators [[buffer(1)]],
                                    constant QvMergeKnownArgs& args [[buffer(2)]],
                                    uint gid [[thread_position_in_grid]]) {
  const ulong i = ulong(gid);
  if (i >= ulong(args.intents)) {
    return;
  }
  device const uint* w = intents + i * QV_INTENT_WORDS;
  const uint k = w[0] == 0u ? 0u : 1u;
  const ulong identity = ulong(w[14]) | (ulong(w[15]) << 32);
  if (identity >= args.origin[k] && identity - args.origin[k] < args.table) {
    creators[k * args.table + identity - args.origin[k]] = ulong(w[12]) | (ulong(w[13]) << 32);
  }
}

// An entity's place among those whose writes are filed: a stored one's
// read (the read set ascends by kind and row) after the statement-local
// ones by identity, each kind's `table`; all ones for none (an entity of
// neither provenance, a stored one not read).
inline ulong qv_known_place(device const uint* lane, device const ulong* reads, constant QvMergeKnownArgs& args) {
  const ulong identity = ulong(lane[0]) | (ulong(lane[1]) << 32);
  if (identity == 0) {
    return QV_LINEAGE_ULONG_MAX;
  }
  const uint k = lane[2] == 0u ? 0u : 1u;
  if (lane[3] != QV_LINEAGE_NONE) {
    const ulong key = (ulong(k) << 32) | ulong(lane[3]);
    ulong lo = 0;
    ulong hi = args.reads;
    while (lo < hi) {
      const ulong mid = lo + (hi - lo) / 2;
      if (reads[mid] < key) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo < args.reads && reads[lo] == key ? 2 * args.table + lo : QV_LINEAGE_ULONG_MAX;
  }
  if (lane[4] != QV_LINEAGE_NONE && identity >= args.origin[k] && identity - args.origin[k] < args.table) {
    return k * args.table + identity - args.origin[k];
  }
  return QV_LINEAGE_ULONG_MAX;
}

// The literal a written column's item writes on lineage row `g` of the
// clause (its branch the row's), 1 + its place, or 0.
inline uint qv_known_write(device const uint* p, device const uint* lane, ulong g, constant QvMergeKnownArgs& args) {
  const ulong sequence = ulong(lane[5]) | (ulong(lane[6]) << 32);
  const uint branch = lane[4] == args.clause && sequence == g ? 0u : 1u;
  return p[4 + branch];
}

// At the binding clause, over the rows its stage left: each written
// column's entities marked by the last row writing them.
kernel void qv_merge_known_writes_last(device const uint* plan [[buffer(0)]],
                                       device const uint* lanes [[buffer(1)]],
                                       device const ulong* reads [[buffer(2)]],
                                       device atomic_uint* last [[buffer(3)]],
                                       constant QvMergeKnownArgs& args [[buffer(4)]],
                                       uint gid [[thread_position_in_grid]]) {
  const ulong g = ulong(gid);
  if (g >= args.rows) {
    return;
  }
  const uint stride = QV_KNOWN_COLUMN_WORDS + QV_KNOWN_COMMAND_WORDS * args.commands;
  const ulong region = 2 * args.table + args.reads;
  for (uint c = 0; c < args.columns; ++c) {
    device const uint* p = plan + c * stride;
    if (p[3] == 0u || p[1] != args.clause || p[0] >= args.width) {
      continue;
    }
    device const uint* lane = lanes + (g * args.width + p[0]) * QV_LANE_WORDS;
    const ulong at = qv_known_place(lane, reads, args);
    if (at == QV_LINEAGE_ULONG_MAX || qv_known_write(p, lane, g, args) == 0u) {
      continue;
    }
    atomic_fetch_max_explicit(&last[ulong(c) * region + at], uint(g) + 1u, memory_order_relaxed);
  }
}

// Then the last row files its literal.
kernel void qv_merge_known_writes_file(device const uint* plan [[buffer(0)]],
                                       device const uint* lanes [[buffer(1)]],
                                       device const ulong* reads [[buffer(2)]],
                                       device const uint* last [[buffer(3)]],
                                       device uint* written [[buffer(4)]],
                                       constant QvMergeKnownArgs& args [[buffer(5)]],
                                       uint gid [[thread_position_in_grid]]) {
  const ulong g = ulong(gid);
  if (g >= args.rows) {
    return;
  }
  const uint stride = QV_KNOWN_COLUMN_WORDS + QV_KNOWN_COMMAND_WORDS * args.commands;
  const ulong region = 2 * args.table + args.reads;
  for (uint c = 0; c < args.columns; ++c) {
    device const uint* p = plan + c * stride;
    if (p[3] == 0u || p[1] != args.clause || p[0] >= args.width) {
      continue;
    }
    device const uint* lane = lanes + (g * args.width + p[0]) * QV_LANE_WORDS;
    const ulong at = qv_known_place(lane, reads, args);
    const uint literal = at == QV_LINEAGE_ULONG_MAX ? 0u : qv_known_write(p, lane, g, args);
    if (literal != 0u && last[ulong(c) * region + at] == uint(g) + 1u) {
      written[ulong(c) * region + at] = literal;
    }
  }
}

kernel void qv_merge_known_values(device const uint* plan [[buffer(0)]],
                                  device const ulong* source [[buffer(1)]],
                                  device const uint* lanes [[buffer(2)]],
                                  device const ulong* ends [[buffer(3)]],
                                  device const uint* keys [[buffer(4)]],
                                  device const uint* values [[buffer(5)]],
                                  device const ulong* creators [[buffer(6)]],
                                  device uint* words [[buffer(7)]],
                                  device atomic_uint* fault [[buffer(8)]],
                                  device const ulong* reads [[buffer(9)]],
                                  device const uint* written [[buffer(10)]],
                                  constant QvMergeKnownArgs& args [[buffer(11)]],
                                  uint gid [[thread_position_in_grid]]) {
  const ulong g = ulong(gid);
  if (g >= args.rows) {
    return;
  }
  const uint stride = QV_KNOWN_COLUMN_WORDS + QV_KNOWN_COMMAND_WORDS * args.commands;
  const ulong region = 2 * args.table + args.reads;
  for (uint c = 0; c < args.columns; ++c) {
    device const uint* p = plan + c * stride;
    device const uint* commands = p + QV_KNOWN_COLUMN_WORDS;
    device uint* w = words + (ulong(c) * args.rows + g) * 4u;
    w[0] = 0u;
    w[1] = 0u;
    w[2] = 0u;
    w[3] = 0u;
    if (p[0] >= args.width) {
      continue;
    }
    device const uint* lane = lanes + (g * args.width + p[0]) * QV_LANE_WORDS;
    const ulong identity = ulong(lane[0]) | (ulong(lane[1]) << 32);
    if (identity == 0) {
      continue;
    }
    // The value entry said (all ones: a null), or none known.
    ulong entry = QV_LINEAGE_ULONG_MAX - 1;
    bool known = false;
    if (p[3] != 0u) {
      // The last write on the entity, where its clause wrote one; an
      // entity without a place may have been written: the host says it.
      const ulong at = qv_known_place(lane, reads, args);
      if (at == QV_LINEAGE_ULONG_MAX) {
        atomic_fetch_max_explicit(fault, QV_KNOWN_FAULT, memory_order_relaxed);
        continue;
      }
      const uint literal = written[ulong(c) * region + at];
      if (literal != 0u) {
        entry = args.entries + literal - 1;
        known = true;
      }
    }
    if (!known && lane[4] != QV_LINEAGE_NONE && lane[4] < args.commands) {
      device const uint* made = commands + lane[4] * QV_KNOWN_COMMAND_WORDS;
      const uint k = made[3];
      if (made[0] == 0u) {
        entry = QV_LINEAGE_ULONG_MAX;
        known = true;
      } else if (made[0] == 1u) {
        entry = args.entries + made[1];
        known = true;
      } else if (made[0] == 2u && identity >= args.origin[k] && identity - args.origin[k] < args.table) {
        entry = qv_known_input(ends, keys, creators[k * args.table + identity - args.origin[k]], made[1], args);
        known = entry != QV_LINEAGE_ULONG_MAX - 1;
      }
    }
    if (!known) {
      // What the row's own key says, where the command matched by it.
      device const uint* own = commands + p[1] * QV_KNOWN_COMMAND_WORDS;
      const bool created_here = lane[4] == p[1];
      ulong at = QV_LINEAGE_ULONG_MAX - 1;
      if (!created_here && own[2] != 0u && own[0] == 1u) {
        at = args.entries + own[1];
      } else if (!created_here && own[2] != 0u && own[0] == 2u) {
        at = qv_known_input(ends, keys, source[g], own[1], args);
      }
      const uint tag = at < QV_LINEAGE_ULONG_MAX - 1 ? values[3 * at] : QV_KNOWN_NO_WORDS;
      if (tag == 1u || tag == 4u) {
        entry = at;
      } else if (tag == 2u || tag == 3u || p[2] == 0u) {
        // An entity matched by a number holds a number, so no string or
        // Boolean key matched it; else no other command says it by a key.
        continue;
      } else {
        atomic_fetch_max_explicit(fault, QV_KNOWN_FAULT, memory_order_relaxed);
        continue;
      }
    }
    if (entry == QV_LINEAGE_ULONG_MAX) {
      w[0] = 1u;
      continue;
    }
    device const uint* v = values + 3 * entry;
    if (v[0] == QV_KNOWN_NO_WORDS) {
      atomic_fetch_max_explicit(fault, QV_KNOWN_FAULT, memory_order_relaxed);
      continue;
    }
    w[0] = 1u;
    w[1] = v[0];
    w[2] = v[1];
    w[3] = v[2];
  }
}

// The texts in column and row order: each string's place among the
// column texts (its word 2; `from` keeps where its bytes are), and the
// total after the last.
kernel void qv_merge_known_scan(device uint* words [[buffer(0)]],
                                device uint* from [[buffer(1)]],
                                constant QvMergeKnownArgs& args [[buffer(2)]],
                                uint gid [[thread_position_in_grid]]) {
  if (gid != 0) {
    return;
  }
  uint at = 0;
  const ulong n = ulong(args.columns) * args.rows;
  for (ulong i = 0; i < n; ++i) {
    device uint* w = words + 4 * i;
    from[i] = w[2];
    if (w[1] == 4u) {
      w[2] = at;
      at += w[3];
    }
  }
  from[n] = at;
}

kernel void qv_merge_known_texts(device const uint* words [[buffer(0)]],
                                 device const uint* from [[buffer(1)]],
                                 device const uchar* pool [[buffer(2)]],
                                 device uchar* texts [[buffer(3)]],
                                 constant QvMergeKnownArgs& args [[buffer(4)]],
                                 uint gid [[thread_position_in_grid]]) {
  const ulong g = ulong(gid);
  if (g >= args.rows) {
    return;
  }
  for (uint c = 0; c < args.columns; ++c) {
    const ulong i = ulong(c) * args.rows + g;
    device const uint* w = words + 4 * i;
    if (w[1] != 4u) {
      continue;
    }
    for (uint x = 0; x < w[3]; ++x) {
      texts[w[2] + x] = pool[from[i] + x];
    }
  }
}

// ---------------------------------------------------------------------------
// The DELETE intents of the DELETE stages after the clauses, from the final
// rows: every attempt (a target on a row; targets in schedule order, rows in
// order) names its row's entity. A DETACH of a node also deletes the
// node's relationships, which no row names: one thread a stored
// relationship reads its ends' first DETACH attempts (each node row's
// smallest, an atomic minimum), one thread a created relationship looks
// its ends' identities up among the DETACH attempts sorted by identity, and
// each relationship so reached joins the attempts under the earlier of its
// ends' (its candidate numbered after every attempt). The keys (kind key,
// identity; attempt, then candidate) are sorted by a bitonic network, one
// pass a dispatch, relationships first; the first key of each entity
// writes its intent at its place among the firsts (one thread's prefix
// between the passes).
// ---------------------------------------------------------------------------

#define QV_DELETE_INTENT_WORDS 24u
#define QV_DELETE_NODE_KEY 0x8000000000000000ul
// Faults the host refuses with: an unbound target, an identity past i64, a
// DETACH of a node whose relationships the kernels are not given, a
// relationship flag that is neither 0 nor 1.
#define QV_DELETE_FAULT_UNBOUND 1u
#define QV_DELETE_FAULT_WIDE 2u
#define QV_DELETE_FAULT_DETACH 4u
#define QV_DELETE_FAULT_FLAG 8u
// Words of a target's plan: its slot, stage, index in the stage, detach.
#define QV_DELETE_PLAN_WORDS 4u

struct QvMergeDeleteArgs {
  ulong rows;       // final rows
  ulong attempts;   // targets x rows
  ulong keys;       // attempts, then the relationships a DETACH reaches
  ulong padded;     // the keys sorted, rounded up to a power of two
  ulong node_rows;  // the image's node rows
  ulong edge_rows;  // and relationship rows
  ulong created;    // the statement's work intents
  uint row_words;   // words of one final row
  uint lane_at;     // its first lane's word
  uint targets;     // targets over every DELETE stage
  uint j;           // the network pass's partner distance
  uint k;           // and its block
  uint walks;       // 1: the image's relationships are given
};

// Attempt a's row's lane.
inline device const uint* qv_delete_lane(device const uint* words, device const uint* plan, ulong a,
                                         constant QvMergeDeleteArgs& args) {
  const ulong t = a / args.rows;
  const ulong r = a % args.rows;
  return words + r * ulong(args.row_words) + args.lane_at + ulong(plan[QV_DELETE_PLAN_WORDS * t]) * QV_LANE_WORDS;
}

// Attempt a's, where it detaches a node.
inline bool qv_delete_detaches(device const uint* plan, device const uint* lane, ulong a,
                               constant QvMergeDeleteArgs& args) {
  return plan[QV_DELETE_PLAN_WORDS * (a / args.rows) + 3] != 0 && lane[2] == 0u;
}

kernel void qv_merge_delete_attempts(device const uint* words [[buffer(0)]],
                                     device const uint* plan [[buffer(1)]],
                                     device ulong* keys [[buffer(2)]],
                                     device atomic_uint* fault [[buffer(3)]],
                                     constant QvMergeDeleteArgs& args [[buffer(4)]],
                                     uint gid [[thread_position_in_grid]]) {
  const ulong a = ulong(gid);
  if (a >= args.padded || (a >= args.attempts && a < args.keys)) {
    return;
  }
  if (a >= args.keys) {
    keys[2 * a] = QV_LINEAGE_ULONG_MAX;
    keys[2 * a + 1] = QV_LINEAGE_ULONG_MAX;
    return;
  }
  device const uint* lane = qv_delete_lane(words, plan, a, args);
  const ulong identity = ulong(lane[0]) | (ulong(lane[1]) << 32);
  if (identity == 0) {
    atomic_fetch_or_explicit(fault, QV_DELETE_FAULT_UNBOUND, memory_order_relaxed);
  }
  if ((identity & QV_DELETE_NODE_KEY) != 0) {
    atomic_fetch_or_explicit(fault, QV_DELETE_FAULT_WIDE, memory_order_relaxed);
  }
  if (args.walks == 0 && qv_delete_detaches(plan, lane, a, args)) {
    atomic_fetch_or_explicit(fault, QV_DELETE_FAULT_DETACH, memory_order_relaxed);
  }
  keys[2 * a] = (lane[2] == 1u ? 0ul : QV_DELETE_NODE_KEY) | identity;
  keys[2 * a + 1] = a << 32;
}

// Each DETACH of a node: its key (identity, attempt) among the DETACH
// attempts, and for a stored node its row's first attempt.
kernel void qv_merge_detach_marks(device const uint* words [[buffer(0)]],
                                  device const uint* plan [[buffer(1)]],
                                  device ulong* detaches [[buffer(2)]],
                                  device atomic_uint* marks [[buffer(3)]],
                                  constant QvMergeDeleteArgs& args [[buffer(4)]],
                                  uint gid [[thread_position_in_grid]]) {
  const ulong a = ulong(gid);
  if (a >= args.padded) {
    return;
  }
  detaches[2 * a] = QV_LINEAGE_ULONG_MAX;
  detaches[2 * a + 1] = QV_LINEAGE_ULONG_MAX;
  if (a >= args.attempts) {
    return;
  }
  device const uint* lane = qv_delete_lane(words, plan, a, args);
  const ulong identity = ulong(lane[0]) | (ulong(lane[1]) << 32);
  if (!qv_delete_detaches(plan, lane, a, args) || identity == 0 || (identity & QV_DELETE_NODE_KEY) != 0) {
    return;
  }
  detaches[2 * a] = identity;
  detaches[2 * a + 1] = a;
  if (lane[3] != QV_LINEAGE_NONE && ulong(lane[3]) < args.node_rows) {
    atomic_fetch_min_explicit(&marks[lane[3]], uint(a), memory_order_relaxed);
  }
}

// A stored relationship's first DETACH attempt: the earlier of its live
// ends' marks (all ones for none).
kernel void qv_merge_detach_stored(device const uchar* active [[buffer(0)]],
                                   device const uint* sources [[buffer(1)]],
                                   device const uint* targets [[buffer(2)]],
                                   device const uint* marks [[buffer(3)]],
                                   device uint* reached [[buffer(4)]],
                                   device atomic_uint* fault [[buffer(5)]],
                                   constant QvMergeDeleteArgs& args [[buffer(6)]],
                                   uint gid [[thread_position_in_grid]]) {
  const ulong e = ulong(gid);
  if (e >= args.edge_rows) {
    return;
  }
  const uchar flag = active[e];
  uint first = QV_LINEAGE_NONE;
  if (flag > 1) {
    atomic_fetch_or_explicit(fault, QV_DELETE_FAULT_FLAG, memory_order_relaxed);
  } else if (flag == 1) {
    const ulong s = ulong(sources[e]);
    const ulong t = ulong(targets[e]);
    const uint ms = s < args.node_rows ? marks[s] : QV_LINEAGE_NONE;
    const uint mt = t < args.node_rows ? marks[t] : QV_LINEAGE_NONE;
    first = min(ms, mt);
  }
  reached[e] = first;
}

// The first DETACH attempt of the node `identity` among the sorted DETACH
// keys, all ones for none.
inline uint qv_detach_first(device const ulong* detaches, ulong identity, constant QvMergeDeleteArgs& args) {
  ulong lo = 0, hi = args.padded;
  while (lo < hi) {
    const ulong mid = lo + (hi - lo) / 2;
    if (detaches[2 * mid] < identity) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < args.padded && detaches[2 * lo] == identity ? uint(detaches[2 * lo + 1]) : QV_LINEAGE_NONE;
}

// A created relationship's first DETACH attempt: the earlier of its ends'.
kernel void qv_merge_detach_created(device const uint* intents [[buffer(0)]],
                                    device const ulong* detaches [[buffer(1)]],
                                    device uint* reached [[buffer(2)]],
                                    constant QvMergeDeleteArgs& args [[buffer(3)]],
                                    uint gid [[thread_position_in_grid]]) {
  const ulong i = ulong(gid);
  if (i >= args.created) {
    return;
  }
  device const uint* w = intents + i * QV_INTENT_WORDS;
  uint first = QV_LINEAGE_NONE;
  if (w[0] == 1u) {
    const ulong source = ulong(w[2]) | (ulong(w[3]) << 32);
    const ulong target = ulong(w[4]) | (ulong(w[5]) << 32);
    first = min(qv_detach_first(detaches, source, args), qv_detach_first(detaches, target, args));
  }
  reached[args.edge_rows + i] = first;
}

// Each reached relationship's candidate number, and their count after the
// last.
kernel void qv_merge_detach_scan(device const uint* reached [[buffer(0)]],
                                 device uint* places [[buffer(1)]],
                                 constant QvMergeDeleteArgs& args [[buffer(2)]],
                                 uint gid [[thread_position_in_grid]]) {
  if (gid != 0) {
    return;
  }
  const ulong n = args.edge_rows + args.created;
  uint at = 0;
  for (ulong x = 0; x < n; ++x) {
    places[x] = at;
    at += reached[x] != QV_LINEAGE_NONE ? 1u : 0u;
  }
  places[n] = at;
}

// A reached relationship's key after the attempts: its identity, the
// attempt it is deleted under, then its candidate number plus one; and
// which relationship the candidate is (a stored row, or the image's rows
// plus a work intent).
kernel void qv_merge_detach_keys(device const uint* reached [[buffer(0)]],
                                 device const uint* places [[buffer(1)]],
                                 device const long* edge_ids [[buffer(2)]],
                                 device const uint* intents [[buffer(3)]],
                                 device ulong* keys [[buffer(4)]],
                                 device uint* candidates [[buffer(5)]],
                                 device atomic_uint* fault [[buffer(6)]],
                                 constant QvMergeDeleteArgs& args [[buffer(7)]],
                                 uint gid [[thread_position_in_grid]]) {
  const ulong x = ulong(gid);
  if (x >= args.edge_rows + args.created || reached[x] == QV_LINEAGE_NONE) {
    return;
  }
  ulong identity;
  if (x < args.edge_rows) {
    identity = ulong(edge_ids[x]);
  } else {
    device const uint* w = intents + (x - args.edge_rows) * QV_INTENT_WORDS;
    identity = ulong(w[14]) | (ulong(w[15]) << 32);
  }
  if (identity == 0 || (identity & QV_DELETE_NODE_KEY) != 0) {
    atomic_fetch_or_explicit(fault, QV_DELETE_FAULT_WIDE, memory_order_relaxed);
  }
  const ulong c = ulong(places[x]);
  keys[2 * (args.attempts + c)] = identity;
  keys[2 * (args.attempts + c) + 1] = (ulong(reached[x]) << 32) | (c + 1);
  candidates[c] = uint(x);
}

// One pass of the network: each pair (i, i ^ j) ordered ascending where
// i's block of k is even, descending where odd.
kernel void qv_merge_delete_sort(device ulong* keys [[buffer(0)]],
                                 constant QvMergeDeleteArgs& args [[buffer(1)]],
                                 uint gid [[thread_position_in_grid]]) {
  const ulong i = ulong(gid);
  const ulong l = i ^ ulong(args.j);
  if (i >= args.padded || l <= i) {
    return;
  }
  const ulong a0 = keys[2 * i], a1 = keys[2 * i + 1];
  const ulong b0 = keys[2 * l], b1 = keys[2 * l + 1];
  const bool greater = a0 != b0 ? a0 > b0 : a1 > b1;
  const bool up = (i & ulong(args.k)) == 0;
  if (greater == up) {
    keys[2 * i] = b0;
    keys[2 * i + 1] = b1;
    keys[2 * l] = a0;
    keys[2 * l + 1] = a1;
  }
}

// Whether each sorted key is its entity's first.
kernel void qv_merge_delete_first(device const ulong* keys [[buffer(0)]],
                                  device uint* firsts [[buffer(1)]],
                                  constant QvMergeDeleteArgs& args [[buffer(2)]],
                                  uint gid [[thread_position_in_grid]]) {
  const ulong p = ulong(gid);
  if (p >= args.keys) {
    return;
  }
  firsts[p] = p == 0 || keys[2 * p] != keys[2 * (p - 1)] ? 1u : 0u;
}

// Each first's place among the firsts, and their count after the last.
kernel void qv_merge_delete_scan(device const uint* firsts [[buffer(0)]],
                                 device uint* places [[buffer(1)]],
                                 constant QvMergeDeleteArgs& args [[buffer(2)]],
                                 uint gid [[thread_position_in_grid]]) {
  if (gid != 0) {
    return;
  }
  uint at = 0;
  for (ulong p = 0; p < args.keys; ++p) {
    places[p] = at;
    at += firsts[p];
  }
  places[args.keys] = at;
}

// A first key's intent: kind, identity, stage, target, lineage row and
// source row of its attempt, then the binding's lane and the incident
// node: for an attempt's own entity none (a mark and a lane, all zero), for
// a relationship a DETACH reached the relationship's lane (a stored row,
// or the creation's command and sequence) and the attempt's node.
kernel void qv_merge_delete_write(device const uint* words [[buffer(0)]],
                                  device const uint* plan [[buffer(1)]],
                                  device const ulong* keys [[buffer(2)]],
                                  device const uint* firsts [[buffer(3)]],
                                  device const uint* places [[buffer(4)]],
                                  device uint* intents [[buffer(5)]],
                                  device const uint* candidates [[buffer(6)]],
                                  device const uint* created [[buffer(7)]],
                                  constant QvMergeDeleteArgs& args [[buffer(8)]],
                                  uint gid [[thread_position_in_grid]]) {
  const ulong p = ulong(gid);
  if (p >= args.keys || firsts[p] == 0) {
    return;
  }
  const ulong a = keys[2 * p + 1] >> 32;
  const ulong tag = keys[2 * p + 1] & 0xfffffffful;
  const ulong t = a / args.rows;
  const ulong r = a % args.rows;
  device const uint* row = words + r * ulong(args.row_words);
  device const uint* lane = qv_delete_lane(words, plan, a, args);
  device uint* w = intents + ulong(places[p]) * QV_DELETE_INTENT_WORDS;
  w[3] = plan[QV_DELETE_PLAN_WORDS * t + 1];
  w[4] = plan[QV_DELETE_PLAN_WORDS * t + 2];
  w[5] = uint(r);
  w[6] = uint(r >> 32);
  w[7] = row[0];
  w[8] = row[1];
  if (tag == 0) {
    w[0] = lane[2];
    w[1] = lane[0];
    w[2] = lane[1];
    for (uint x = 0; x < QV_LANE_WORDS; ++x) {
      w[9 + x] = lane[x];
    }
    for (uint x = 9 + QV_LANE_WORDS; x < QV_DELETE_INTENT_WORDS; ++x) {
      w[x] = 0;
    }
    return;
  }
  const ulong identity = keys[2 * p];
  const ulong x = ulong(candidates[tag - 1]);
  w[0] = 1u;
  w[1] = uint(identity);
  w[2] = uint(identity >> 32);
  w[9] = uint(identity);
  w[10] = uint(identity >> 32);
  w[11] = 1u;
  if (x < args.edge_rows) {
    w[12] = uint(x);
    w[13] = QV_LINEAGE_NONE;
    w[14] = 0;
    w[15] = 0;
  } else {
    device const uint* made = created + (x - args.edge_rows) * QV_INTENT_WORDS;
    w[12] = QV_LINEAGE_NONE;
    w[13] = made[16];
    w[14] = made[10];
    w[15] = made[11];
  }
  w[16] = 1u;
  for (uint y = 0; y < QV_LANE_WORDS; ++y) {
    w[17 + y] = lane[y];
  }
}

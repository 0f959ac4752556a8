#include <metal_stdlib>
using namespace metal;

// ---------------------------------------------------------------------------
// Segmented aggregation over a host-built relation: count(*), count, sum,
// avg, min and max (of numbers, or of texts by their bytes), collect and the
// percentiles (below), keyless or grouped by keys whose cells are nulls, truth
// values, integers, texts, byte strings, nodes or relationships. No kernel
// uses barriers.
//
// Grouping: each row finds its key's slot in an open-addressing table (the
// first row to claim a slot stands for the key; the smallest row of a slot
// is the group's first row, by atomic minimum). Blocks of rows then number
// the first rows in row order, which is the order groups first appear in,
// and the rows are placed by group.
//
// Reduction: a segment (a group's rows, or a block of a keyless relation)
// reduces in any order to what does not depend on it: counts, the sums of
// the positive values and of the negative ones (saturating), and MIN and
// MAX as (value, row), the earlier row winning a tie. A group whose SUM or
// avg could depend on the order (a float among its values, or a sum whose
// partial sums could leave the signed 64-bit range, or an avg whose partial
// sums could leave the doubles' exact integers) replays its rows in row
// order, as the reference adds them: integers exactly until the first
// float, then the compensated (Neumaier) sum. Floats whose running sums are
// all exact doubles need no replay (below).
//
// Cells are three words as the host lays them out: the tag in the low byte
// of word 0, the payload, the auxiliary word.
// ---------------------------------------------------------------------------

struct QvSegArgs {
  ulong row_count;
  ulong column_count;
  ulong key_count;
  ulong aggregate_count;
  ulong table_mask;  // slots - 1
  ulong block_rows;
  ulong block_count;
  ulong group_count;
  ulong segment_count;
};

constant ulong QV_SEG_NULL = 0;
constant ulong QV_SEG_INTEGER = 2;
constant ulong QV_SEG_FLOAT = 3;
constant ulong QV_SEG_STRING = 4;
constant uint QV_SEG_EMPTY = 0xFFFFFFFFu;

constant uint QV_SEG_COUNT_ALL = 1;
constant uint QV_SEG_COUNT = 2;
constant uint QV_SEG_SUM = 3;
constant uint QV_SEG_AVG = 4;
constant uint QV_SEG_MIN = 5;
constant uint QV_SEG_MAX = 6;
constant uint QV_SEG_PERCENTILE_DISC = 8;
constant uint QV_SEG_PERCENTILE_CONT = 9;

// Refusals, as the host names them.
constant uint QV_SEG_REFUSE_KEY = 1;
constant uint QV_SEG_REFUSE_VALUE = 2;
constant uint QV_SEG_REFUSE_MIXED = 3;
constant uint QV_SEG_REFUSE_OVERFLOW = 4;
constant uint QV_SEG_REFUSE_TABLE = 5;
constant uint QV_SEG_NEEDS_ORDER = 8;  // not a refusal: a grouping by blocks to take again, placed

// Words a segment keeps per aggregate.
constant ulong QV_SEG_PARTIAL = 8;
// Partial flags.
constant ulong QV_SEG_SAW_INTEGER = 1;
constant ulong QV_SEG_SAW_FLOAT = 2;
constant ulong QV_SEG_SAW_TEXT = 4;
constant ulong QV_SEG_INEXACT = 8;  // the floats' exact sum not kept
// A segment's floats' lowest and highest bit exponents before it has one.
constant long QV_SEG_NO_LOW = 4096;
constant long QV_SEG_NO_HIGH = -4096;
constant ulong QV_SEG_NO_ROW = 0xFFFFFFFFFFFFFFFFul;
constant ulong QV_SEG_I64_MAX = 0x7FFFFFFFFFFFFFFFul;
constant ulong QV_SEG_TWO63 = 0x8000000000000000ul;
constant ulong QV_SEG_TWO53 = 0x20000000000000ul;
constant ulong QV_SEG_CANONICAL_NAN = 0x7FF8000000000000ul;

inline ulong qv_seg_mix(ulong x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ul;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebul;
  x ^= x >> 31;
  return x;
}

inline ulong qv_seg_tag(device const ulong* cells, ulong cell) { return cells[cell * 3] & 0xFFul; }
inline ulong qv_seg_payload(device const ulong* cells, ulong cell) { return cells[cell * 3 + 1]; }

inline ulong qv_seg_aux(device const ulong* cells, ulong cell) { return cells[cell * 3 + 2]; }

// Key kinds: null, truth values, integers, floats, texts, byte strings,
// nodes and relationships, each equal to its own kind only but floats (by
// their canonical key, below); texts and byte strings by their bytes, the
// others by their payloads.
inline bool qv_seg_key_kind(ulong tag) { return tag <= QV_SEG_FLOAT || (tag >= 4 && tag <= 7); }
inline bool qv_seg_has_bytes(ulong tag) { return tag == 4 || tag == 5; }

// The tag a value compares as and, in `word`, its payload for the
// comparison: a whole float within the 64-bit range is the integer it
// equals, a NaN the canonical one.
inline ulong qv_seg_canonical_key(ulong tag, thread ulong& word) {
  if (tag != QV_SEG_FLOAT) {
    return tag;
  }
  ulong bits = word;
  if ((bits & QV_SEG_I64_MAX) == 0) {
    word = 0;
    return QV_SEG_INTEGER;
  }
  long exponent = long((bits >> 52) & 0x7FFul) - 1023;
  ulong mantissa = bits & 0xFFFFFFFFFFFFFul;
  if (exponent == 1024) {
    word = mantissa != 0 ? QV_SEG_CANONICAL_NAN : bits;
    return QV_SEG_FLOAT;
  }
  if (exponent < 0) {
    return QV_SEG_FLOAT;
  }
  if (exponent >= 63) {
    if (bits == 0xC3E0000000000000ul) {  // -2^63
      word = QV_SEG_TWO63;
      return QV_SEG_INTEGER;
    }
    return QV_SEG_FLOAT;
  }
  ulong m = mantissa | (1ul << 52);
  ulong magnitude = 0;
  if (exponent >= 52) {
    magnitude = m << ulong(exponent - 52);
  } else {
    ulong fraction = (1ul << ulong(52 - exponent)) - 1;
    if ((m & fraction) != 0) {
      return QV_SEG_FLOAT;
    }
    magnitude = m >> ulong(52 - exponent);
  }
  word = (bits >> 63) != 0 ? 0ul - magnitude : magnitude;
  return QV_SEG_INTEGER;
}

inline ulong qv_seg_key_word(device const ulong* cells, device const uchar* bytes, ulong cell, ulong tag) {
  if (tag == QV_SEG_NULL) {
    return 0;
  }
  if (!qv_seg_has_bytes(tag)) {
    return qv_seg_payload(cells, cell);
  }
  ulong at = qv_seg_payload(cells, cell);
  ulong length = qv_seg_aux(cells, cell);
  ulong h = 0xcbf29ce484222325ul ^ length;
  for (ulong i = 0; i < length; ++i) {
    h = (h ^ ulong(bytes[at + i])) * 0x100000001b3ul;
  }
  return h;
}

inline bool qv_seg_keys_equal(device const ulong* cells, device const uchar* bytes, device const uint* plan,
                              constant QvSegArgs& args, ulong a, ulong b) {
  for (ulong k = 0; k < args.key_count; ++k) {
    ulong ca = a * args.column_count + plan[k];
    ulong cb = b * args.column_count + plan[k];
    ulong wa = qv_seg_payload(cells, ca);
    ulong wb = qv_seg_payload(cells, cb);
    ulong ta = qv_seg_canonical_key(qv_seg_tag(cells, ca), wa);
    if (ta != qv_seg_canonical_key(qv_seg_tag(cells, cb), wb)) {
      return false;
    }
    if (ta == QV_SEG_NULL) {
      continue;
    }
    if (!qv_seg_has_bytes(ta)) {
      if (wa != wb) {
        return false;
      }
      continue;
    }
    ulong length = qv_seg_aux(cells, ca);
    if (length != qv_seg_aux(cells, cb)) {
      return false;
    }
    ulong pa = qv_seg_payload(cells, ca);
    ulong pb = qv_seg_payload(cells, cb);
    for (ulong i = 0; i < length; ++i) {
      if (bytes[pa + i] != bytes[pb + i]) {
        return false;
      }
    }
  }
  return true;
}

// A table slot is four words side by side, so that a row's probe meets
// them in one line: the row that claimed it, its first row, a spare word
// and (once numbered) its group. The insert only reads the line once the
// slot is claimed and its first row settled, so the line stays shared
// between the threads; the groups' sizes come from the placement's counts.
constant ulong QV_SEG_SLOT_WORDS = 4;
constant ulong QV_SEG_SLOT_FIRST = 1;
constant ulong QV_SEG_SLOT_SPARE = 2;
constant ulong QV_SEG_SLOT_GROUP = 3;

// Every table slot empty, every slot's first row none.
kernel void qv_segmented_clear(device atomic_uint* slots [[buffer(0)]], constant QvSegArgs& args [[buffer(1)]],
                               uint slot [[thread_position_in_grid]]) {
  if (ulong(slot) > args.table_mask) {
    return;
  }
  device atomic_uint* s = slots + ulong(slot) * QV_SEG_SLOT_WORDS;
  atomic_store_explicit(&s[0], QV_SEG_EMPTY, memory_order_relaxed);
  atomic_store_explicit(&s[QV_SEG_SLOT_FIRST], QV_SEG_EMPTY, memory_order_relaxed);
  atomic_store_explicit(&s[QV_SEG_SLOT_SPARE], 0u, memory_order_relaxed);
  atomic_store_explicit(&s[QV_SEG_SLOT_GROUP], 0u, memory_order_relaxed);
}

// The table's claims: their count, and (a line away, so that the rows'
// reads of it do not meet the count's writes) the table's state.
constant ulong QV_SEG_CLAIM_STATE = 16;
constant uint QV_SEG_TABLE_COUNTING = 0;  // a first table: the claims counted
constant uint QV_SEG_TABLE_OUTGROWN = 1;  // more keys than half its slots
constant uint QV_SEG_TABLE_FULL = 2;      // the table of twice the rows

// One row: its key's slot and the slot's first row. No count is kept here:
// an atomic add a row would keep every slot's line moving between the
// threads, and each probe would then miss on it. A first table smaller than
// twice the rows counts the keys that claim its slots instead; once they
// are more than half its slots the rows stop, and the run is taken again on
// the full table (the groups are numbered by their first rows, whatever the
// slots: the same answer).
kernel void qv_segmented_insert(device const ulong* cells [[buffer(0)]], device const uint* plan [[buffer(1)]],
                                device atomic_uint* slots [[buffer(2)]], device uint* row_slot [[buffer(3)]],
                                device atomic_uint* status [[buffer(4)]], device const uchar* bytes [[buffer(5)]],
                                device atomic_uint* claims [[buffer(6)]], constant QvSegArgs& args [[buffer(7)]],
                                uint row [[thread_position_in_grid]]) {
  if (ulong(row) >= args.row_count) {
    return;
  }
  uint table = atomic_load_explicit(&claims[QV_SEG_CLAIM_STATE], memory_order_relaxed);
  if (table == QV_SEG_TABLE_OUTGROWN) {
    return;
  }
  ulong hash = 0x9e3779b97f4a7c15ul;
  for (ulong k = 0; k < args.key_count; ++k) {
    ulong cell = ulong(row) * args.column_count + plan[k];
    ulong tag = qv_seg_tag(cells, cell);
    if (!qv_seg_key_kind(tag)) {
      atomic_fetch_max_explicit(status, QV_SEG_REFUSE_KEY, memory_order_relaxed);
      row_slot[row] = 0;
      return;
    }
    ulong word = qv_seg_key_word(cells, bytes, cell, tag);
    ulong key = qv_seg_canonical_key(tag, word);
    hash = qv_seg_mix(hash ^ qv_seg_mix(word ^ (key << 60)));
  }
  ulong i = hash & args.table_mask;
  for (ulong probes = 0; probes <= args.table_mask; ++probes) {
    device atomic_uint* s = slots + i * QV_SEG_SLOT_WORDS;
    uint held = atomic_load_explicit(&s[0], memory_order_relaxed);
    if (held == QV_SEG_EMPTY) {
      uint expected = QV_SEG_EMPTY;
      if (atomic_compare_exchange_weak_explicit(&s[0], &expected, uint(row), memory_order_relaxed,
                                                memory_order_relaxed)) {
        held = uint(row);
        if (table == QV_SEG_TABLE_COUNTING) {
          uint claimed = atomic_fetch_add_explicit(&claims[0], 1u, memory_order_relaxed) + 1u;
          if (ulong(claimed) * 2 > args.table_mask + 1) {
            atomic_store_explicit(&claims[QV_SEG_CLAIM_STATE], QV_SEG_TABLE_OUTGROWN, memory_order_relaxed);
            return;
          }
        }
      } else if (expected == QV_SEG_EMPTY) {
        continue;  // a spurious failure: the same slot again
      } else {
        held = expected;
      }
    }
    if (held == uint(row) || qv_seg_keys_equal(cells, bytes, plan, args, ulong(held), ulong(row))) {
      row_slot[row] = uint(i);
      // Most rows are not their group's first: a read spares the write.
      if (atomic_load_explicit(&s[QV_SEG_SLOT_FIRST], memory_order_relaxed) > uint(row)) {
        atomic_fetch_min_explicit(&s[QV_SEG_SLOT_FIRST], uint(row), memory_order_relaxed);
      }
      return;
    }
    i = (i + 1) & args.table_mask;
  }
  atomic_fetch_max_explicit(status, QV_SEG_REFUSE_TABLE, memory_order_relaxed);
  row_slot[row] = 0;
}

// ---------------------------------------------------------------------------
// DISTINCT: a row's value counts for its group only if no earlier row of
// the group holds an equal one. Per DISTINCT value column, a second table
// of (group, value) pairs, keyed by the group's slot and the value, finds
// each pair's first row (by atomic minimum, as the groups' table does); a
// row is then its pair's first or not, a byte per row (the column's mask),
// which the reductions and collects read in place of the cell's being null.
// Equality is the host's: a float equal to an integer (a whole float within
// the 64-bit range, -0.0 as 0) is that integer, every NaN is one value, any
// other float is its bits.
// ---------------------------------------------------------------------------

struct QvSegPairArgs {
  ulong row_count;
  ulong column_count;
  ulong table_mask;  // slots - 1
  ulong value_column;
  ulong mask;  // which column's mask the rows' bytes go to
  ulong keyed;
};

constant uint QV_SEG_REFUSE_DISTINCT_VALUE = 7;
constant ulong QV_SEG_PAIR_WORDS = 2;  // the claiming row, the first row

// Whether the values of two cells are one value to DISTINCT.
inline bool qv_seg_values_equal(device const ulong* cells, device const uchar* bytes, ulong a, ulong b) {
  ulong wa = qv_seg_payload(cells, a);
  ulong wb = qv_seg_payload(cells, b);
  ulong ta = qv_seg_canonical_key(qv_seg_tag(cells, a), wa);
  ulong tb = qv_seg_canonical_key(qv_seg_tag(cells, b), wb);
  if (ta != tb) {
    return false;
  }
  if (!qv_seg_has_bytes(ta)) {
    return wa == wb;
  }
  ulong length = qv_seg_aux(cells, a);
  if (length != qv_seg_aux(cells, b)) {
    return false;
  }
  for (ulong i = 0; i < length; ++i) {
    if (bytes[wa + i] != bytes[wb + i]) {
      return false;
    }
  }
  return true;
}

kernel void qv_segmented_pair_clear(device atomic_uint* slots [[buffer(0)]], constant QvSegPairArgs& args [[buffer(1)]],
                                    uint slot [[thread_position_in_grid]]) {
  if (ulong(slot) > args.table_mask) {
    return;
  }
  atomic_store_explicit(&slots[ulong(slot) * QV_SEG_PAIR_WORDS], QV_SEG_EMPTY, memory_order_relaxed);
  atomic_store_explicit(&slots[ulong(slot) * QV_SEG_PAIR_WORDS + 1], QV_SEG_EMPTY, memory_order_relaxed);
}

// One row: its (group, value) pair's slot and the pair's first row; a null
// value is no pair.
kernel void qv_segmented_pair_insert(device const ulong* cells [[buffer(0)]], device const uint* row_slot [[buffer(1)]],
                                     device atomic_uint* slots [[buffer(2)]], device uint* pair_slot [[buffer(3)]],
                                     device atomic_uint* status [[buffer(4)]], device const uchar* bytes [[buffer(5)]],
                                     constant QvSegPairArgs& args [[buffer(6)]], uint row [[thread_position_in_grid]]) {
  if (ulong(row) >= args.row_count) {
    return;
  }
  ulong cell = ulong(row) * args.column_count + args.value_column;
  ulong tag = qv_seg_tag(cells, cell);
  pair_slot[row] = QV_SEG_EMPTY;
  if (tag == QV_SEG_NULL) {
    return;
  }
  if (!qv_seg_key_kind(tag) && tag != QV_SEG_FLOAT) {
    atomic_fetch_max_explicit(status, QV_SEG_REFUSE_DISTINCT_VALUE, memory_order_relaxed);
    return;
  }
  uint group = args.keyed != 0 ? row_slot[row] : 0u;
  ulong word = qv_seg_payload(cells, cell);
  ulong key = qv_seg_canonical_key(tag, word);
  if (qv_seg_has_bytes(key)) {
    word = qv_seg_key_word(cells, bytes, cell, key);
  }
  ulong hash = qv_seg_mix(qv_seg_mix(0x9e3779b97f4a7c15ul ^ ulong(group)) ^ qv_seg_mix(word ^ (key << 60)));
  ulong i = hash & args.table_mask;
  for (ulong probes = 0; probes <= args.table_mask; ++probes) {
    device atomic_uint* s = slots + i * QV_SEG_PAIR_WORDS;
    uint held = atomic_load_explicit(&s[0], memory_order_relaxed);
    if (held == QV_SEG_EMPTY) {
      uint expected = QV_SEG_EMPTY;
      if (atomic_compare_exchange_weak_explicit(&s[0], &expected, uint(row), memory_order_relaxed,
                                                memory_order_relaxed)) {
        held = uint(row);
      } else if (expected == QV_SEG_EMPTY) {
        continue;  // a spurious failure: the same slot again
      } else {
        held = expected;
      }
    }
    bool same = held == uint(row);
    if (!same) {
      same = (args.keyed == 0 || row_slot[held] == group) &&
             qv_seg_values_equal(cells, bytes, ulong(held) * args.column_count + args.value_column, cell);
    }
    if (same) {
      pair_slot[row] = uint(i);
      if (atomic_load_explicit(&s[1], memory_order_relaxed) > uint(row)) {
        atomic_fetch_min_explicit(&s[1], uint(row), memory_order_relaxed);
      }
      return;
    }
    i = (i + 1) & args.table_mask;
  }
  atomic_fetch_max_explicit(status, QV_SEG_REFUSE_TABLE, memory_order_relaxed);
}

// One row: whether it is its pair's first, in its column's mask.
kernel void qv_segmented_pair_mask(device const uint* pair_slot [[buffer(0)]], device const uint* slots [[buffer(1)]],
                                   device uchar* masks [[buffer(2)]], constant QvSegPairArgs& args [[buffer(3)]],
                                   uint row [[thread_position_in_grid]]) {
  if (ulong(row) >= args.row_count) {
    return;
  }
  uint slot = pair_slot[row];
  bool first = slot != QV_SEG_EMPTY && slots[ulong(slot) * QV_SEG_PAIR_WORDS + 1] == uint(row);
  masks[args.mask * args.row_count + ulong(row)] = first ? 1 : 0;
}

// An aggregate's column word: the column in the low 16 bits, and above
// them its DISTINCT mask's number plus one (0: every value counts).
inline ulong qv_seg_column(uint word) { return ulong(word & 0xFFFFu); }

// The tag of a row's value for an aggregate: null where its mask leaves
// the value out.
inline ulong qv_seg_value_tag(device const ulong* cells, device const uchar* masks, constant QvSegArgs& args,
                              uint word, ulong row) {
  uint mask = word >> 16;
  if (mask != 0 && masks[ulong(mask - 1) * args.row_count + row] == 0) {
    return QV_SEG_NULL;
  }
  return qv_seg_tag(cells, row * args.column_count + qv_seg_column(word));
}

// One block: how many of its rows are their group's first.
kernel void qv_segmented_firsts(device const uint* row_slot [[buffer(0)]], device const uint* slots [[buffer(1)]],
                                device uint* block_firsts [[buffer(2)]], constant QvSegArgs& args [[buffer(3)]],
                                uint block [[thread_position_in_grid]]) {
  if (ulong(block) >= args.block_count) {
    return;
  }
  ulong begin = ulong(block) * args.block_rows;
  ulong end = min(begin + args.block_rows, args.row_count);
  uint n = 0;
  for (ulong r = begin; r < end; ++r) {
    n += slots[ulong(row_slot[r]) * QV_SEG_SLOT_WORDS + QV_SEG_SLOT_FIRST] == uint(r) ? 1u : 0u;
  }
  block_firsts[block] = n;
}

// One thread: each block's first group number; the group count in
// control[0].
kernel void qv_segmented_scan_blocks(device uint* block_firsts [[buffer(0)]], device ulong* control [[buffer(1)]],
                                     constant QvSegArgs& args [[buffer(2)]], uint id [[thread_position_in_grid]]) {
  if (id != 0) {
    return;
  }
  ulong total = 0;
  for (ulong b = 0; b < args.block_count; ++b) {
    uint n = block_firsts[b];
    block_firsts[b] = uint(total);
    total += n;
  }
  control[0] = total;
}

// One block: numbers its first rows in row order.
kernel void qv_segmented_number(device const uint* row_slot [[buffer(0)]], device uint* slots [[buffer(1)]],
                                device const uint* block_base [[buffer(2)]], device uint* group_first [[buffer(3)]],
                                constant QvSegArgs& args [[buffer(4)]], uint block [[thread_position_in_grid]]) {
  if (ulong(block) >= args.block_count) {
    return;
  }
  ulong begin = ulong(block) * args.block_rows;
  ulong end = min(begin + args.block_rows, args.row_count);
  uint next = block_base[block];
  for (ulong r = begin; r < end; ++r) {
    device uint* s = slots + ulong(row_slot[r]) * QV_SEG_SLOT_WORDS;
    if (s[QV_SEG_SLOT_FIRST] != uint(r)) {
      continue;
    }
    s[QV_SEG_SLOT_GROUP] = next;
    group_first[next] = uint(r);
    ++next;
  }
}

// One thread: each group's first position among the placed rows (after
// the placement's scan, which gives the groups' sizes).
kernel void qv_segmented_offsets(device const uint* group_size [[buffer(0)]], device uint* group_offset [[buffer(1)]],
                                 constant QvSegArgs& args [[buffer(2)]], uint id [[thread_position_in_grid]]) {
  if (id != 0) {
    return;
  }
  uint at = 0;
  for (ulong g = 0; g < args.group_count; ++g) {
    group_offset[g] = at;
    at += group_size[g];
  }
}

// Placement is a stable counting scatter over blocks of rows (the blocks
// here are the placement's own, args.block_rows rows each, args.block_count
// of them): per group, how many of its rows each block holds, then per
// group each block's first position within the group (and the group's
// size), then, once the groups' offsets are laid out, each block writes its
// rows at their positions in row order. A group's rows come out in row order without
// any sort, whatever the blocks they spread over. The counts are laid out
// group by group: counts[g * blocks + b].

// One group: its counts zero.
kernel void qv_segmented_place_clear(device uint* counts [[buffer(0)]], constant QvSegArgs& args [[buffer(1)]],
                                     uint group [[thread_position_in_grid]]) {
  if (ulong(group) >= args.group_count) {
    return;
  }
  device uint* c = counts + ulong(group) * args.block_count;
  for (ulong b = 0; b < args.block_count; ++b) {
    c[b] = 0;
  }
}

// One block: how many of its rows each group holds.
kernel void qv_segmented_place_count(device const uint* row_slot [[buffer(0)]], device const uint* slots [[buffer(1)]],
                                     device uint* counts [[buffer(2)]], constant QvSegArgs& args [[buffer(3)]],
                                     uint block [[thread_position_in_grid]]) {
  if (ulong(block) >= args.block_count) {
    return;
  }
  ulong begin = ulong(block) * args.block_rows;
  ulong end = min(begin + args.block_rows, args.row_count);
  for (ulong r = begin; r < end; ++r) {
    ulong group = slots[ulong(row_slot[r]) * QV_SEG_SLOT_WORDS + QV_SEG_SLOT_GROUP];
    counts[group * args.block_count + block] += 1u;
  }
}

// One group: each block's first position among the group's placed rows,
// counted from the group's first, and the group's size.
kernel void qv_segmented_place_scan(device uint* counts [[buffer(0)]], device uint* group_size [[buffer(1)]],
                                    constant QvSegArgs& args [[buffer(2)]], uint group [[thread_position_in_grid]]) {
  if (ulong(group) >= args.group_count) {
    return;
  }
  device uint* c = counts + ulong(group) * args.block_count;
  uint at = 0;
  for (ulong b = 0; b < args.block_count; ++b) {
    uint n = c[b];
    c[b] = at;
    at += n;
  }
  group_size[group] = at;
}

// One block: its rows placed among their groups' rows, in row order.
kernel void qv_segmented_place(device const uint* row_slot [[buffer(0)]], device const uint* slots [[buffer(1)]],
                               device uint* counts [[buffer(2)]], device uint* order [[buffer(3)]],
                               device const uint* group_offset [[buffer(4)]], constant QvSegArgs& args [[buffer(5)]],
                               uint block [[thread_position_in_grid]]) {
  if (ulong(block) >= args.block_count) {
    return;
  }
  ulong begin = ulong(block) * args.block_rows;
  ulong end = min(begin + args.block_rows, args.row_count);
  for (ulong r = begin; r < end; ++r) {
    ulong group = slots[ulong(row_slot[r]) * QV_SEG_SLOT_WORDS + QV_SEG_SLOT_GROUP];
    device uint* at = counts + group * args.block_count + block;
    order[ulong(group_offset[group]) + ulong(*at)] = uint(r);
    *at += 1u;
  }
}

// a < b in the host's order of numbers of one kind: NaN after every float,
// -0.0 equal to 0.0.
inline bool qv_seg_less(ulong tag, ulong a, ulong b) {
  if (tag == QV_SEG_INTEGER) {
    return long(a) < long(b);
  }
  if (qv_g64_is_nan(a)) {
    return false;
  }
  if (qv_g64_is_nan(b)) {
    return true;
  }
  return !qv_g64_less_equal(b, a);
}

// Texts order by their bytes, unsigned, a prefix before what extends it:
// -1, 0 or 1 as text a is before, equal to or after text b, one walk of
// their bytes for both questions. Text a's first byte comes read (any byte
// where a is empty): a group's texts lie anywhere in the arena, and the
// partial reads a run's first bytes side by side, so that their misses
// overlap.
inline int qv_seg_text_compare_read(device const ulong* cells, device const uchar* bytes, uchar first, ulong a,
                                    ulong b) {
  ulong pa = qv_seg_payload(cells, a);
  ulong pb = qv_seg_payload(cells, b);
  ulong la = qv_seg_aux(cells, a);
  ulong lb = qv_seg_aux(cells, b);
  ulong n = min(la, lb);
  for (ulong i = 0; i < n; ++i) {
    uchar x = i == 0 ? first : bytes[pa + i];
    uchar y = bytes[pb + i];
    if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  return la < lb ? -1 : (la > lb ? 1 : 0);
}

// Whether the value of cell `a` is to replace the selected one of cell `b`
// (rows ra and rb): strictly better, or equal from an earlier row. `first`
// is text a's first byte, read already.
inline bool qv_seg_better_read(device const ulong* cells, device const uchar* bytes, uint kind, ulong tag, ulong a,
                               ulong b, ulong ra, ulong rb, uchar first) {
  if (tag == QV_SEG_STRING) {
    int order = qv_seg_text_compare_read(cells, bytes, first, a, b);
    return (kind == QV_SEG_MIN ? order < 0 : order > 0) || (order == 0 && ra < rb);
  }
  ulong v = qv_seg_payload(cells, a);
  ulong held = qv_seg_payload(cells, b);
  bool better = kind == QV_SEG_MIN ? qv_seg_less(tag, v, held) : qv_seg_less(tag, held, v);
  bool tie = !qv_seg_less(tag, v, held) && !qv_seg_less(tag, held, v);
  return better || (tie && ra < rb);
}

// The same, text a's first byte read here.
inline bool qv_seg_better(device const ulong* cells, device const uchar* bytes, uint kind, ulong tag, ulong a,
                          ulong b, ulong ra, ulong rb) {
  uchar first = tag == QV_SEG_STRING && qv_seg_aux(cells, a) != 0 ? bytes[qv_seg_payload(cells, a)] : uchar(0);
  return qv_seg_better_read(cells, bytes, kind, tag, a, b, ra, rb, first);
}

inline ulong qv_seg_saturating_add(ulong a, ulong b) {
  ulong s = a + b;
  return s < a ? 0xFFFFFFFFFFFFFFFFul : s;
}

// The row at position `p` of a segment.
inline ulong qv_seg_row(device const uint* order, ulong begin, ulong p, ulong keyed) {
  return keyed != 0 ? ulong(order[begin + p]) : begin + p;
}

// Rows of a group whose scattered cells a kernel reads ahead of taking them.
#define QV_SEG_REPLAY_RUN 64

// The floats' exact sum as a count of units of 2^low, their lowest bit
// exponent, and their highest: a zero adds nothing; an infinity, a NaN, a
// sum leaving 62 bits, or values that fail the finish's bound already
// (below, over the values so far, w[0] of them) mark it inexact (the group
// then replays its rows).
inline void qv_seg_exact_add(device ulong* w, ulong v) {
  if ((w[4] & QV_SEG_INEXACT) != 0) {
    return;
  }
  ulong field = (v >> 52) & 0x7FFul;
  ulong m = v & 0xFFFFFFFFFFFFFul;
  if (field == 0x7FFul) {
    w[4] |= QV_SEG_INEXACT;
    return;
  }
  if (field == 0 && m == 0) {
    return;
  }
  long e = field == 0 ? -1074 : long(field) - 1075;
  m = field == 0 ? m : (m | (1ul << 52));
  ulong trailing = 63ul - clz(m & (0ul - m));
  m >>= trailing;
  e += long(trailing);
  long top = e + 63 - long(clz(m));
  long low = long(w[6]);
  ulong k = w[5];
  if (top > long(w[7])) {
    w[7] = ulong(top);
  }
  if (64 - long(clz(w[0])) + long(w[7]) + 1 > min(low, e) + 53) {
    w[4] |= QV_SEG_INEXACT;
    return;
  }
  if (e < low) {
    if (k != 0) {
      ulong magnitude = long(k) < 0 ? 0ul - k : k;
      long shift = low - e;
      if (shift > 61 || (magnitude >> ulong(61 - shift)) != 0) {
        w[4] |= QV_SEG_INEXACT;
        return;
      }
      k <<= ulong(shift);
    }
    low = e;
    w[6] = ulong(e);
  }
  if (top - low > 60) {
    w[4] |= QV_SEG_INEXACT;
    return;
  }
  ulong addend = m << ulong(e - low);
  k = (v >> 63) != 0 ? k - addend : k + addend;
  ulong magnitude = long(k) < 0 ? 0ul - k : k;
  if ((magnitude >> 62) != 0) {
    w[4] |= QV_SEG_INEXACT;
    return;
  }
  w[5] = k;
}

// An aggregate's partial before its segment's rows (COUNT_ALL's count is
// set by the caller where it knows it).
inline void qv_seg_partial_clear(device ulong* w) {
  w[0] = 0;                      // count
  w[1] = 0;                      // positive integers' sum
  w[2] = 0;                      // negative integers' magnitude
  w[3] = QV_SEG_NO_ROW;          // MIN or MAX row
  w[4] = 0;                      // flags
  w[5] = 0;                      // the floats' exact sum, in units of 2^w[6]
  w[6] = ulong(QV_SEG_NO_LOW);   // the lowest bit exponent of a float
  w[7] = ulong(QV_SEG_NO_HIGH);  // the highest
}

// The SUM or avg whose partial a SUM or avg j reads: the first of them
// over the same column and mask (j itself if none is before it), which the
// plan's words name after the aggregates'. Their values are the same, so
// they are counted and added once.
inline ulong qv_seg_exact_source(device const uint* plan, constant QvSegArgs& args, ulong j) {
  return ulong(plan[args.key_count + 2 * args.aggregate_count + j]);
}

// One row's value (not null) taken into an aggregate's partial; `first` is
// a text's first byte, read already; `exact`: a SUM or avg keeping the
// floats' exact sum.
inline void qv_seg_take(device const ulong* cells, device const uchar* bytes, constant QvSegArgs& args,
                        device ulong* w, uint kind, ulong column, ulong row, ulong cell, ulong tag, ulong v,
                        uchar first, bool exact, thread uint& refused) {
  w[0] += 1;
  if (kind == QV_SEG_COUNT) {
    return;
  }
  bool ordered = kind == QV_SEG_MIN || kind == QV_SEG_MAX;
  if (tag != QV_SEG_INTEGER && tag != QV_SEG_FLOAT && !(ordered && tag == QV_SEG_STRING)) {
    refused = max(refused, QV_SEG_REFUSE_VALUE);
    return;
  }
  if (tag == QV_SEG_STRING) {
    w[4] |= QV_SEG_SAW_TEXT;
  } else if (tag == QV_SEG_INTEGER) {
    w[4] |= QV_SEG_SAW_INTEGER;
    if (long(v) >= 0) {
      w[1] = qv_seg_saturating_add(w[1], v);
    } else {
      w[2] = qv_seg_saturating_add(w[2], 0ul - v);
    }
  } else {
    w[4] |= QV_SEG_SAW_FLOAT;
    if (exact) {
      qv_seg_exact_add(w, v);
    }
  }
  if (!ordered) {
    return;
  }
  ulong selected = w[3];
  if (selected == QV_SEG_NO_ROW) {
    w[3] = row;
    return;
  }
  ulong held_cell = selected * args.column_count + column;
  if (qv_seg_tag(cells, held_cell) != tag) {
    return;  // mixed kinds: refused when finished
  }
  if (qv_seg_better_read(cells, bytes, kind, tag, cell, held_cell, row, selected, first)) {
    w[3] = row;
  }
}

// One segment: the order-free partial of every aggregate, and its refusal.
// Each row is read once for all the aggregates; the partials are kept where
// they are written.
kernel void qv_segmented_partial(device const ulong* cells [[buffer(0)]], device const uint* plan [[buffer(1)]],
                                 device const uint* order [[buffer(2)]], device const uint* group_offset [[buffer(3)]],
                                 device const uint* group_size [[buffer(4)]], device ulong* partials [[buffer(5)]],
                                 device uint* segment_status [[buffer(6)]], device const uchar* bytes [[buffer(7)]],
                                 device const uchar* masks [[buffer(8)]], constant QvSegArgs& args [[buffer(9)]],
                                 uint segment [[thread_position_in_grid]]) {
  if (ulong(segment) >= args.segment_count) {
    return;
  }
  ulong keyed = args.key_count != 0 ? 1ul : 0ul;
  ulong begin = 0;
  ulong rows = 0;
  if (keyed != 0) {
    begin = group_offset[segment];
    rows = group_size[segment];
  } else {
    begin = ulong(segment) * args.block_rows;
    rows = min(args.block_rows, args.row_count - begin);
  }
  device ulong* out = partials + ulong(segment) * args.aggregate_count * QV_SEG_PARTIAL;
  bool values = false;
  for (ulong j = 0; j < args.aggregate_count; ++j) {
    device ulong* w = out + j * QV_SEG_PARTIAL;
    uint kind = plan[args.key_count + 2 * j];
    qv_seg_partial_clear(w);
    w[0] = kind == QV_SEG_COUNT_ALL ? rows : 0ul;
    values = values || (kind != QV_SEG_COUNT_ALL && kind < QV_SEG_PERCENTILE_DISC);
  }
  uint refused = 0;
  // A group's rows lie anywhere in the relation: each aggregate reads a run
  // of their cells ahead of taking them, in row order.
  ulong run_rows[QV_SEG_REPLAY_RUN];
  ulong run_tags[QV_SEG_REPLAY_RUN];
  ulong run_values[QV_SEG_REPLAY_RUN];
  uchar run_first[QV_SEG_REPLAY_RUN];
  for (ulong run = 0; run < rows && values; run += QV_SEG_REPLAY_RUN) {
    ulong n = min(rows - run, ulong(QV_SEG_REPLAY_RUN));
    for (ulong i = 0; i < n; ++i) {
      run_rows[i] = qv_seg_row(order, begin, run + i, keyed);
    }
    for (ulong j = 0; j < args.aggregate_count; ++j) {
      uint kind = plan[args.key_count + 2 * j];
      if (kind == QV_SEG_COUNT_ALL || kind >= QV_SEG_PERCENTILE_DISC) {
        continue;  // a percentile reads its own elements
      }
      uint word = plan[args.key_count + 2 * j + 1];
      ulong column = qv_seg_column(word);
      bool ordered_kind = kind == QV_SEG_MIN || kind == QV_SEG_MAX;
      bool exact = kind == QV_SEG_SUM || kind == QV_SEG_AVG;
      if (exact && qv_seg_exact_source(plan, args, j) != j) {
        continue;  // an earlier SUM or avg of the same values keeps the partial
      }
      for (ulong i = 0; i < n; ++i) {
        run_tags[i] = qv_seg_value_tag(cells, masks, args, word, run_rows[i]);
        run_values[i] = qv_seg_payload(cells, run_rows[i] * args.column_count + column);
      }
      if (ordered_kind) {
        // The texts' first bytes, each a miss, taken side by side.
        for (ulong i = 0; i < n; ++i) {
          bool text = run_tags[i] == QV_SEG_STRING && qv_seg_aux(cells, run_rows[i] * args.column_count + column) != 0;
          run_first[i] = text ? bytes[run_values[i]] : uchar(0);
        }
      }
      for (ulong i = 0; i < n; ++i) {
        ulong row = run_rows[i];
        ulong cell = row * args.column_count + column;
        ulong tag = run_tags[i];
        if (tag == QV_SEG_NULL) {
          continue;
        }
        qv_seg_take(cells, bytes, args, out + j * QV_SEG_PARTIAL, kind, column, row, cell, tag, run_values[i],
                    run_first[i], exact, refused);
      }
    }
  }
  segment_status[segment] = refused;
}

// A grouping with few groups: each block of rows, read in row order, keeps
// a partial of every group and aggregate (at block * groups + group), so
// that the rows need not be placed by group first; the finish merges a
// group's blocks in block order, which is row order. A sum that will have
// to be replayed in row order (a float not added exactly, or floats beside
// integers) stops every block and is marked in `given_up`: the rows are then
// placed; the finish marks the groups whose sums only their merge shows to
// need it.
kernel void qv_segmented_block_partial(device const ulong* cells [[buffer(0)]], device const uint* plan [[buffer(1)]],
                                       device const uint* row_slot [[buffer(2)]], device const uint* slots [[buffer(3)]],
                                       device ulong* partials [[buffer(4)]], device uint* segment_status [[buffer(5)]],
                                       device const uchar* bytes [[buffer(6)]], device const uchar* masks [[buffer(7)]],
                                       device atomic_uint* given_up [[buffer(8)]], constant QvSegArgs& args [[buffer(9)]],
                                       uint block [[thread_position_in_grid]]) {
  if (ulong(block) >= args.block_count) {
    return;
  }
  ulong begin = ulong(block) * args.block_rows;
  ulong end = min(begin + args.block_rows, args.row_count);
  device ulong* out = partials + ulong(block) * args.group_count * args.aggregate_count * QV_SEG_PARTIAL;
  for (ulong g = 0; g < args.group_count; ++g) {
    for (ulong j = 0; j < args.aggregate_count; ++j) {
      qv_seg_partial_clear(out + (g * args.aggregate_count + j) * QV_SEG_PARTIAL);
    }
  }
  uint refused = 0;
  bool replays = false;
  for (ulong r = begin; r < end && !replays; ++r) {
    if ((r & 1023) == 0 && atomic_load_explicit(given_up, memory_order_relaxed) != 0) {
      return;
    }
    ulong group = slots[ulong(row_slot[r]) * QV_SEG_SLOT_WORDS + QV_SEG_SLOT_GROUP];
    device ulong* w = out + group * args.aggregate_count * QV_SEG_PARTIAL;
    for (ulong j = 0; j < args.aggregate_count; ++j, w += QV_SEG_PARTIAL) {
      uint kind = plan[args.key_count + 2 * j];
      if (kind == QV_SEG_COUNT_ALL) {
        w[0] += 1;
        continue;
      }
      bool sum = kind == QV_SEG_SUM || kind == QV_SEG_AVG;
      if (sum && qv_seg_exact_source(plan, args, j) != j) {
        continue;  // an earlier SUM or avg of the same values keeps the partial
      }
      uint word = plan[args.key_count + 2 * j + 1];
      ulong column = qv_seg_column(word);
      ulong tag = qv_seg_value_tag(cells, masks, args, word, r);
      if (tag == QV_SEG_NULL) {
        continue;
      }
      ulong cell = r * args.column_count + column;
      ulong v = qv_seg_payload(cells, cell);
      uchar first = tag == QV_SEG_STRING && qv_seg_aux(cells, cell) != 0 ? bytes[v] : uchar(0);
      bool exact = sum && tag == QV_SEG_FLOAT;
      qv_seg_take(cells, bytes, args, w, kind, column, r, cell, tag, v, first, exact, refused);
      if (sum) {
        bool mixed = (w[4] & (QV_SEG_SAW_INTEGER | QV_SEG_SAW_FLOAT)) == (QV_SEG_SAW_INTEGER | QV_SEG_SAW_FLOAT);
        replays = mixed || (w[4] & QV_SEG_INEXACT) != 0;
      }
    }
  }
  if (replays) {
    atomic_store_explicit(given_up, 1u, memory_order_relaxed);
    return;
  }
  for (ulong g = 0; g < args.group_count; ++g) {
    segment_status[ulong(block) * args.group_count + g] = refused;
  }
}

// Neumaier: the sum and its compensation after adding x.
inline void qv_seg_compensated_add(thread ulong& sum, thread ulong& compensation, ulong x) {
  ulong term = 0;
  sum = qv_g64_two_sum(sum, x, term);
  compensation = qv_g64_add(compensation, term);
}

inline ulong qv_seg_canonical(ulong bits) { return qv_g64_is_nan(bits) ? QV_SEG_CANONICAL_NAN : bits; }

// The compensated sum of a group's floats without replaying them, where it
// is their exact sum: every value finite and a multiple of 2^low, and n
// values below 2^(high + 1) summing to at most 2^(low + 53), so that every
// running sum is an exact double. Each addition of the reference's is then
// exact, every compensation term +0, and its answer the exact sum, +0 where
// that is zero.
inline bool qv_seg_exact_total(device const ulong* partials, ulong first_segment, ulong end_segment,
                               ulong segment_step, ulong j, ulong aggregate_count, ulong count, thread ulong& value) {
  long low = QV_SEG_NO_LOW;
  long high = QV_SEG_NO_HIGH;
  for (ulong s = first_segment; s < end_segment; s += segment_step) {
    device const ulong* p = partials + (s * aggregate_count + j) * QV_SEG_PARTIAL;
    if ((p[4] & QV_SEG_INEXACT) != 0) {
      return false;
    }
    low = min(low, long(p[6]));
    high = max(high, long(p[7]));
  }
  value = 0;
  if (high == QV_SEG_NO_HIGH) {
    return true;  // zeros only
  }
  long width = 64 - long(clz(count));  // count < 2^width
  if (width + high + 1 > low + 53 || low + 53 > 1023) {
    return false;
  }
  ulong total = 0;
  for (ulong s = first_segment; s < end_segment; s += segment_step) {
    device const ulong* p = partials + (s * aggregate_count + j) * QV_SEG_PARTIAL;
    if (p[5] == 0) {
      continue;
    }
    long shift = long(p[6]) - low;
    if (shift > 53) {
      return false;  // cannot be: the segment's sum is within the bound
    }
    total += p[5] << ulong(shift);
  }
  if (total == 0) {
    return true;
  }
  ulong sign = long(total) < 0 ? QV_G64_SIGN : 0ul;
  ulong magnitude = sign != 0 ? 0ul - total : total;
  if (magnitude > QV_SEG_TWO53) {
    return false;
  }
  long top = 63 - long(clz(magnitude));
  if (top + low >= -1022) {
    ulong fraction = top <= 52 ? (magnitude << ulong(52 - top)) : (magnitude >> ulong(top - 52));
    value = sign | (ulong(top + low + 1023) << 52) | (fraction & 0xFFFFFFFFFFFFFul);
  } else {
    value = sign | (magnitude << ulong(low + 1074));
  }
  return true;
}

// One group: its segments' partials merged, the order-dependent sums
// replayed where they must be, and its packet words: status, first row,
// then a (tag, payload) pair per aggregate (MIN and MAX name the selected
// row as their payload).
kernel void qv_segmented_finish(device const ulong* cells [[buffer(0)]], device const uint* plan [[buffer(1)]],
                                device const uint* order [[buffer(2)]], device const uint* group_offset [[buffer(3)]],
                                device const uint* group_size [[buffer(4)]], device const uint* group_first [[buffer(5)]],
                                device const ulong* partials [[buffer(6)]], device const uint* segment_status [[buffer(7)]],
                                device ulong* packet [[buffer(8)]], device const uchar* bytes [[buffer(9)]],
                                device const uchar* masks [[buffer(10)]], constant QvSegArgs& args [[buffer(11)]],
                                uint group [[thread_position_in_grid]]) {
  if (ulong(group) >= args.group_count) {
    return;
  }
  ulong keyed = args.key_count != 0 ? 1ul : 0ul;
  // A group's segments: itself, or (a grouping by blocks, whose rows were
  // not placed) one a block, groups apart; without keys, the blocks.
  bool by_blocks = keyed != 0 && args.segment_count != args.group_count;
  ulong first_segment = keyed != 0 ? ulong(group) : 0ul;
  ulong segment_step = by_blocks ? args.group_count : 1ul;
  ulong end_segment = by_blocks ? args.segment_count : (keyed != 0 ? ulong(group) + 1 : args.segment_count);
  ulong begin = keyed != 0 && !by_blocks ? ulong(group_offset[group]) : 0ul;
  ulong rows = keyed != 0 ? (by_blocks ? 0ul : ulong(group_size[group])) : args.row_count;
  device ulong* out = packet + 3 + ulong(group) * (2 + 2 * args.aggregate_count);
  uint refused = 0;
  for (ulong s = first_segment; s < end_segment; s += segment_step) {
    refused = max(refused, segment_status[s]);
  }
  // The last replayed sum of values without integers and its column word:
  // sum and avg of the same values add the same floats in the same order
  // (an integer is where they part: sum adds integers exactly until the
  // first float, avg as floats), so the second takes the first's sum.
  bool replayed = false;
  uint replayed_word = 0;
  ulong replayed_value = 0;
  for (ulong j = 0; j < args.aggregate_count && refused == 0; ++j) {
    uint kind = plan[args.key_count + 2 * j];
    uint word = plan[args.key_count + 2 * j + 1];
    ulong column = qv_seg_column(word);
    ulong count = 0;
    ulong positive = 0;
    ulong negative = 0;
    ulong selected = QV_SEG_NO_ROW;
    ulong flags = 0;
    ulong source = kind == QV_SEG_SUM || kind == QV_SEG_AVG ? qv_seg_exact_source(plan, args, j) : j;
    for (ulong s = first_segment; s < end_segment; s += segment_step) {
      device const ulong* p = partials + (s * args.aggregate_count + source) * QV_SEG_PARTIAL;
      count += p[0];
      positive = qv_seg_saturating_add(positive, p[1]);
      negative = qv_seg_saturating_add(negative, p[2]);
      flags |= p[4];
      ulong candidate = p[3];
      if (candidate == QV_SEG_NO_ROW) {
        continue;
      }
      if (selected == QV_SEG_NO_ROW) {
        selected = candidate;
        continue;
      }
      ulong candidate_cell = candidate * args.column_count + column;
      ulong selected_cell = selected * args.column_count + column;
      ulong tag = qv_seg_tag(cells, candidate_cell);
      if (tag != qv_seg_tag(cells, selected_cell)) {
        continue;
      }
      if (qv_seg_better(cells, bytes, kind, tag, candidate_cell, selected_cell, candidate, selected)) {
        selected = candidate;
      }
    }
    ulong tag = QV_SEG_INTEGER;
    ulong payload = count;
    bool floats = (flags & QV_SEG_SAW_FLOAT) != 0;
    if (kind == QV_SEG_MIN || kind == QV_SEG_MAX) {
      bool text = (flags & QV_SEG_SAW_TEXT) != 0;
      if ((floats && (flags & QV_SEG_SAW_INTEGER) != 0) || (text && flags != QV_SEG_SAW_TEXT)) {
        refused = QV_SEG_REFUSE_MIXED;
        break;
      }
      tag = selected == QV_SEG_NO_ROW ? QV_SEG_NULL : qv_seg_tag(cells, selected * args.column_count + column);
      payload = selected == QV_SEG_NO_ROW ? 0ul : selected;
    } else if (kind >= QV_SEG_PERCENTILE_DISC) {
      // Written by the percentile pick, which runs after this kernel.
      tag = QV_SEG_NULL;
      payload = 0;
    } else if (kind == QV_SEG_SUM || kind == QV_SEG_AVG) {
      bool exact = kind == QV_SEG_SUM ? positive <= QV_SEG_I64_MAX && negative <= QV_SEG_TWO63
                                      : qv_seg_saturating_add(positive, negative) <= QV_SEG_TWO53;
      if (!floats && exact) {
        // Every partial sum is within range (and, for avg, an exact
        // double): the order cannot change the answer.
        long total = long(positive - negative);
        if (kind == QV_SEG_SUM) {
          payload = ulong(total);
        } else if (count == 0) {
          tag = QV_SEG_NULL;
          payload = 0;
        } else {
          tag = QV_SEG_FLOAT;
          payload = qv_seg_canonical(qv_g64_div(qv_g64_from_i64(total), qv_g64_from_count(count)));
        }
      } else {
        long integer_total = 0;
        bool float_mode = kind == QV_SEG_AVG;
        ulong sum = 0;
        ulong compensation = 0;
        // The group's rows lie anywhere in the relation: their cells are
        // read a run at a time, all loads of a run issued before the
        // additions that wait on them.
        ulong tags[QV_SEG_REPLAY_RUN];
        ulong values[QV_SEG_REPLAY_RUN];
        bool integers = (flags & QV_SEG_SAW_INTEGER) != 0;
        bool again = replayed && replayed_word == word && !integers;
        ulong exact_value = 0;
        if (!again && !integers &&
            qv_seg_exact_total(partials, first_segment, end_segment, segment_step, source,
                               args.aggregate_count, count, exact_value)) {
          again = true;
          replayed_value = exact_value;
        }
        if (by_blocks && !again) {
          refused = QV_SEG_NEEDS_ORDER;  // the rows are taken again, placed
          break;
        }
        if (again) {
          float_mode = true;
        }
        for (ulong run = 0; run < rows && refused == 0 && !again; run += QV_SEG_REPLAY_RUN) {
          ulong n = min(rows - run, ulong(QV_SEG_REPLAY_RUN));
          for (ulong i = 0; i < n; ++i) {
            ulong row = qv_seg_row(order, begin, run + i, keyed);
            tags[i] = qv_seg_value_tag(cells, masks, args, word, row);
            values[i] = qv_seg_payload(cells, row * args.column_count + column);
          }
          for (ulong i = 0; i < n; ++i) {
            ulong t = tags[i];
            if (t == QV_SEG_NULL) {
              continue;
            }
            ulong v = values[i];
            if (t == QV_SEG_INTEGER && !float_mode) {
              long next = long(ulong(integer_total) + v);
              bool overflow = long(v) >= 0 ? next < integer_total : next > integer_total;
              if (overflow) {
                refused = QV_SEG_REFUSE_OVERFLOW;
                break;
              }
              integer_total = next;
              continue;
            }
            if (!float_mode) {
              float_mode = true;
              sum = qv_g64_from_i64(integer_total);
            }
            qv_seg_compensated_add(sum, compensation, t == QV_SEG_INTEGER ? qv_g64_from_i64(long(v)) : v);
          }
        }
        if (refused != 0) {
          break;
        }
        ulong value = again ? replayed_value : qv_g64_add(sum, compensation);
        if (!integers) {
          replayed = true;
          replayed_word = word;
          replayed_value = value;
        }
        if (kind == QV_SEG_SUM) {
          tag = float_mode ? QV_SEG_FLOAT : QV_SEG_INTEGER;
          payload = float_mode ? qv_seg_canonical(value) : ulong(integer_total);
        } else if (count == 0) {
          tag = QV_SEG_NULL;
          payload = 0;
        } else {
          tag = QV_SEG_FLOAT;
          payload = qv_seg_canonical(qv_g64_div(value, qv_g64_from_count(count)));
        }
      }
    }
    out[2 + 2 * j] = tag;
    out[3 + 2 * j] = payload;
  }
  out[0] = refused;
  out[1] = keyed != 0 ? ulong(group_first[group]) : 0ul;
  if (refused != 0) {
    for (ulong j = 0; j < args.aggregate_count; ++j) {
      out[2 + 2 * j] = 0;
      out[3 + 2 * j] = 0;
    }
  }
}

// ---------------------------------------------------------------------------
// Global count, sum, avg, min and max of the first values of a range
// (start + i * step, i below `count`), as the reference takes them in range
// order without making rows. One thread per block adds its values exactly
// (their 32-bit halves in 64 bits, joined in 128 bits as low and high
// words), both all of them and those below `turn`:
// the values are monotonic, so the partial sums fall (or rise) up to the
// last value of the first value's sign and then turn, and the reference's
// checked running sum leaves the 64-bit range exactly when the sum at the
// turn or the whole sum does. One thread then adds the blocks in order.
// The mean is exact where every value and partial sum is an exact double
// (magnitudes up to 2^53): the compensated sum is then the exact sum.
// ---------------------------------------------------------------------------

struct QvSegRangeArgs {
  long start;
  long step;
  ulong count;
  ulong turn;
  ulong block_values;
  ulong block_count;
};

constant ulong QV_SEG_RANGE_MAGIC = 0x3152474e41524751ul;  // "QGRANGR1", low byte first
constant ulong QV_SEG_RANGE_SUM_OVERFLOW = 1;
constant ulong QV_SEG_RANGE_MEAN_INEXACT = 2;
constant ulong QV_SEG_RANGE_MEAN_REPLAYED = 4;

inline void qv_seg_add128(thread ulong& low, thread ulong& high, ulong addend_low, ulong addend_high) {
  ulong sum = low + addend_low;
  high += addend_high + (sum < low ? 1ul : 0ul);
  low = sum;
}

inline bool qv_seg_fits_i64(ulong low, ulong high) { return high == ((low >> 63) != 0 ? ~0ul : 0ul); }

// |v| of a 128-bit value at most 2^53.
inline bool qv_seg_within_2_53(ulong low, ulong high) {
  if (!qv_seg_fits_i64(low, high)) {
    return false;
  }
  long v = long(low);
  return v <= long(QV_SEG_TWO53) && v >= -long(QV_SEG_TWO53);
}

// The exact sum of the values first + i * step for i in [from, to), at most
// 2^32 of them: their low 32-bit halves and their signed high halves add in
// 64 bits without overflow, then join in 128 bits.
inline void qv_seg_range_sum(ulong start, ulong step, ulong from, ulong to, thread ulong& low, thread ulong& high) {
  ulong x = start + from * step;
  ulong halves_low = 0;
  long halves_high = 0;
  for (ulong i = from; i < to; ++i) {
    halves_low += x & 0xFFFFFFFFul;
    halves_high += long(x) >> 32;
    x += step;
  }
  low = ulong(halves_high) << 32;
  high = ulong(halves_high >> 32);
  qv_seg_add128(low, high, halves_low, 0);
}

kernel void qv_segmented_range_partial(device ulong* partials [[buffer(0)]], constant QvSegRangeArgs& args [[buffer(1)]],
                                       uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.block_count) {
    return;
  }
  ulong first = ulong(gid) * args.block_values;
  ulong end = min(args.count, first + args.block_values);
  ulong turn = clamp(args.turn, first, end);
  // Wrapping arithmetic: every value of the range lies in the 64-bit range.
  ulong turn_low = 0, turn_high = 0, rest_low = 0, rest_high = 0;
  qv_seg_range_sum(ulong(args.start), ulong(args.step), first, turn, turn_low, turn_high);
  qv_seg_range_sum(ulong(args.start), ulong(args.step), turn, end, rest_low, rest_high);
  ulong low = turn_low, high = turn_high;
  qv_seg_add128(low, high, rest_low, rest_high);
  device ulong* out = partials + 4ul * ulong(gid);
  out[0] = low;
  out[1] = high;
  out[2] = turn_low;
  out[3] = turn_high;
}

// Packet: magic, flags, count, sum (when it fits), mean bits.
kernel void qv_segmented_range_finish(device const ulong* partials [[buffer(0)]], device ulong* packet [[buffer(1)]],
                                      constant QvSegRangeArgs& args [[buffer(2)]], uint gid [[thread_position_in_grid]]) {
  if (gid != 0) {
    return;
  }
  ulong low = 0, high = 0, turn_low = 0, turn_high = 0;
  for (ulong b = 0; b < args.block_count; ++b) {
    qv_seg_add128(low, high, partials[4 * b], partials[4 * b + 1]);
    qv_seg_add128(turn_low, turn_high, partials[4 * b + 2], partials[4 * b + 3]);
  }
  ulong flags = 0;
  if (!qv_seg_fits_i64(low, high) || !qv_seg_fits_i64(turn_low, turn_high)) {
    flags |= QV_SEG_RANGE_SUM_OVERFLOW;
  }
  ulong last = ulong(args.start) + (args.count == 0 ? 0ul : (args.count - 1) * ulong(args.step));
  ulong first_sign = (ulong(args.start) >> 63) != 0 ? ~0ul : 0ul;
  ulong last_sign = (last >> 63) != 0 ? ~0ul : 0ul;
  bool exact = qv_seg_within_2_53(low, high) && qv_seg_within_2_53(turn_low, turn_high) &&
               qv_seg_within_2_53(ulong(args.start), first_sign) && qv_seg_within_2_53(last, last_sign);
  ulong mean = 0;
  if (!exact) {
    flags |= QV_SEG_RANGE_MEAN_INEXACT;
  } else if (args.count != 0) {
    mean = qv_seg_canonical(qv_g64_div(qv_g64_from_i64(long(low)), qv_g64_from_count(args.count)));
  }
  packet[0] = QV_SEG_RANGE_MAGIC;
  packet[1] = flags;
  packet[2] = args.count;
  packet[3] = (flags & QV_SEG_RANGE_SUM_OVERFLOW) != 0 ? 0ul : low;
  packet[4] = mean;
}

// A mean the exact sum does not give (a value or partial sum past 2^53):
// one thread adds the values in range order in the reference's compensated
// (Neumaier) sum, so that it rounds as the reference's does, and marks the
// mean replayed. The host dispatches it only over few values.
kernel void qv_segmented_range_mean(device ulong* packet [[buffer(0)]], constant QvSegRangeArgs& args [[buffer(1)]],
                                    uint gid [[thread_position_in_grid]]) {
  if (gid != 0 || (packet[1] & QV_SEG_RANGE_MEAN_INEXACT) == 0 || args.count == 0) {
    return;
  }
  ulong sum = 0;
  ulong compensation = 0;
  ulong x = ulong(args.start);
  for (ulong i = 0; i < args.count; ++i) {
    qv_seg_compensated_add(sum, compensation, qv_g64_from_i64(long(x)));
    x += ulong(args.step);
  }
  packet[4] = qv_seg_canonical(qv_g64_div(qv_g64_add(sum, compensation), qv_g64_from_count(args.count)));
  packet[1] = (packet[1] & ~QV_SEG_RANGE_MEAN_INEXACT) | QV_SEG_RANGE_MEAN_REPLAYED;
}

// ---------------------------------------------------------------------------
// The sealed SUM of a range after LIMITs, in one threadgroup: lane 0 checks
// the descriptor "GSRSUMIN", counts the range and applies the LIMITs in
// order; every lane then adds its strided share of the selected values in
// 128 bits (an arithmetic progression, summed in closed form), both all of
// them and those before the turn (the last value of the first value's
// sign), and a tree joins the lanes' sums. The reference
// checks its running sum as it adds, so the sum fails when the sum at the
// turn or the whole sum leaves the 64-bit range. Lane 0 writes the packet
// "GSRSUMOU": 14 header words, then the count after each LIMIT.
// ---------------------------------------------------------------------------

#ifndef QV_THREADGROUP_ARRAY
#define QV_THREADGROUP_ARRAY threadgroup
#endif

struct QvSegmentedRangeSumProgramArgs {
  uint limit_count;
  uint output_word_count;
  uint reserved0;
  uint reserved1;
};

constant uint QV_SEGMENTED_RANGE_SUM_THREADS = 256;
constant ulong QV_SEGMENTED_RANGE_SUM_HEADER_WORDS = 14;
constant ulong QV_SEGMENTED_RANGE_SUM_ABI_VERSION = 1;
constant ulong QV_SEGMENTED_RANGE_SUM_INPUT_MAGIC = 0x4e494d5553525347ul;   // "GSRSUMIN", low byte first
constant ulong QV_SEGMENTED_RANGE_SUM_OUTPUT_MAGIC = 0x554f4d5553525347ul;  // "GSRSUMOU"
constant ulong QV_SEGMENTED_RANGE_SUM_STATUS_NOT_EXECUTED = 0;
constant ulong QV_SEGMENTED_RANGE_SUM_STATUS_SUCCESS = 1;
constant ulong QV_SEGMENTED_RANGE_SUM_STATUS_INVALID_DESCRIPTOR = 2;
constant ulong QV_SEGMENTED_RANGE_SUM_STATUS_RANGE_TYPE = 3;
constant ulong QV_SEGMENTED_RANGE_SUM_STATUS_ZERO_STEP = 4;
constant ulong QV_SEGMENTED_RANGE_SUM_STATUS_RANGE_BUDGET = 5;
constant ulong QV_SEGMENTED_RANGE_SUM_STATUS_INTERMEDIATE_BUDGET = 6;
constant ulong QV_SEGMENTED_RANGE_SUM_STATUS_FINAL_SUM_OVERFLOW = 7;

// (low, high) × b modulo 2^128.
inline void qv_seg_mul128(thread ulong& low, thread ulong& high, ulong b) {
  ulong product_low = low * b;
  ulong product_high = mulhi(low, b) + high * b;
  low = product_low;
  high = product_high;
}

// The sum of the n values first + j × 256 × step (j < n), first and step
// sign-extended: n × first + 256 × step × n(n − 1)/2 modulo 2^128, which is
// the exact sum because every value lies in the 64-bit range and n is at
// most 2^24 (the row budget fits 32 bits).
inline void qv_seg_progression_sum(ulong first, ulong step, ulong n, thread ulong& low, thread ulong& high) {
  low = first;
  high = (first >> 63) != 0 ? ~0ul : 0ul;
  qv_seg_mul128(low, high, n);
  ulong pairs = n == 0 ? 0ul : ((n & 1ul) == 0 ? (n / 2) * (n - 1) : n * ((n - 1) / 2));
  ulong rise_low = step;
  ulong rise_high = (step >> 63) != 0 ? ~0ul : 0ul;
  qv_seg_mul128(rise_low, rise_high, pairs);
  qv_seg_mul128(rise_low, rise_high, ulong(QV_SEGMENTED_RANGE_SUM_THREADS));
  qv_seg_add128(low, high, rise_low, rise_high);
}

// The status lane 0 finds, the selected count beside it.
inline ulong qv_seg_range_sum_check(device const long* descriptor, device const uint* limits, device ulong* out,
                                    constant QvSegmentedRangeSumProgramArgs& args, thread ulong& selected) {
  ulong limit_count = ulong(args.limit_count);
  if (ulong(descriptor[0]) != QV_SEGMENTED_RANGE_SUM_INPUT_MAGIC ||
      ulong(descriptor[1]) != QV_SEGMENTED_RANGE_SUM_ABI_VERSION || ulong(descriptor[12]) != limit_count ||
      limit_count == 0 || limit_count + QV_SEGMENTED_RANGE_SUM_HEADER_WORDS > 0xFFFFFFFFul ||
      limit_count + QV_SEGMENTED_RANGE_SUM_HEADER_WORDS != ulong(args.output_word_count) || args.reserved0 != 0 ||
      args.reserved1 != 0 || ulong(descriptor[11]) > 0xFFFFFFFFul) {
    return QV_SEGMENTED_RANGE_SUM_STATUS_INVALID_DESCRIPTOR;
  }
  if (descriptor[7] != 1 || descriptor[8] != 1 || descriptor[9] != 1) {
    return QV_SEGMENTED_RANGE_SUM_STATUS_RANGE_TYPE;
  }
  long start = descriptor[4], end = descriptor[5], step = descriptor[6];
  if (step == 0) {
    return QV_SEGMENTED_RANGE_SUM_STATUS_ZERO_STEP;
  }
  ulong count = 0;
  if (!((step > 0 && start > end) || (step < 0 && start < end))) {
    // Unsigned differences: a range across zero does not overflow.
    ulong distance = step > 0 ? ulong(end) - ulong(start) : ulong(start) - ulong(end);
    ulong magnitude = step > 0 ? ulong(step) : 0ul - ulong(step);
    ulong quotient = distance / magnitude;
    if (quotient >= ulong(descriptor[10])) {
      return QV_SEGMENTED_RANGE_SUM_STATUS_RANGE_BUDGET;
    }
    count = quotient + 1;
  }
  out[5] = count;
  ulong current = count;
  for (ulong i = 0; i < limit_count; ++i) {
    current = min(current, ulong(limits[i]));
    out[QV_SEGMENTED_RANGE_SUM_HEADER_WORDS + i] = current;
  }
  out[6] = current;
  selected = current;
  if (current > ulong(descriptor[11])) {
    return QV_SEGMENTED_RANGE_SUM_STATUS_INTERMEDIATE_BUDGET;
  }
  return QV_SEGMENTED_RANGE_SUM_STATUS_SUCCESS;
}

kernel void qv_segmented_range_sum_program(device const long* descriptor [[buffer(0)]],
                                           device const uint* limits [[buffer(1)]], device ulong* out [[buffer(2)]],
                                           constant QvSegmentedRangeSumProgramArgs& args [[buffer(3)]],
                                           uint lane [[thread_index_in_threadgroup]],
                                           uint group [[threadgroup_position_in_grid]],
                                           uint group_size [[threads_per_threadgroup]],
                                           uint groups [[threadgroups_per_grid]]) {
  QV_THREADGROUP_ARRAY ulong sums[4 * 256];
  QV_THREADGROUP_ARRAY ulong shared[2];
  bool dispatched = group == 0 && groups == 1 && group_size == QV_SEGMENTED_RANGE_SUM_THREADS;
  if (lane == 0) {
    out[0] = QV_SEGMENTED_RANGE_SUM_OUTPUT_MAGIC;
    out[1] = QV_SEGMENTED_RANGE_SUM_ABI_VERSION;
    out[2] = QV_SEGMENTED_RANGE_SUM_STATUS_NOT_EXECUTED;
    out[3] = ulong(descriptor[2]);
    out[4] = ulong(descriptor[3]);
    out[5] = 0;
    out[6] = 0;
    out[7] = 0;
    out[8] = ulong(args.limit_count);
    out[9] = ulong(args.output_word_count);
    for (uint i = 0; i < 4; ++i) {
      out[10 + i] = ulong(descriptor[13 + i]);
    }
    for (ulong i = QV_SEGMENTED_RANGE_SUM_HEADER_WORDS; i < ulong(args.output_word_count); ++i) {
      out[i] = 0;
    }
    ulong selected = 0;
    ulong status = dispatched ? qv_seg_range_sum_check(descriptor, limits, out, args, selected)
                              : QV_SEGMENTED_RANGE_SUM_STATUS_INVALID_DESCRIPTOR;
    if (status != QV_SEGMENTED_RANGE_SUM_STATUS_SUCCESS) {
      out[2] = status;
    }
    shared[0] = status;
    shared[1] = selected;
  }
  threadgroup_barrier(mem_flags::mem_threadgroup);
  // A failure has its status written: the lanes then add nothing and lane
  // 0 leaves the packet as it is.
  bool valid = dispatched && shared[0] == QV_SEGMENTED_RANGE_SUM_STATUS_SUCCESS;
  ulong selected = valid ? shared[1] : 0ul;
  ulong start = ulong(descriptor[4]);
  long step = descriptor[6];
  // The leading values of the first value's sign.
  ulong turn = 0;
  if (step > 0 && long(start) < 0) {
    turn = (0ul - start + ulong(step) - 1) / ulong(step);
  } else if (step < 0 && long(start) > 0) {
    ulong magnitude = 0ul - ulong(step);
    turn = (start + magnitude - 1) / magnitude;
  }
  // A lane's share is the progression start + (lane + 256 k) × step; its
  // sum, and that of its values before the turn, in closed form.
  ulong first = start + ulong(lane) * ulong(step);
  ulong shares = selected > ulong(lane) ? (selected - 1 - ulong(lane)) / QV_SEGMENTED_RANGE_SUM_THREADS + 1 : 0ul;
  ulong before = min(turn, selected);
  ulong turn_shares = before > ulong(lane) ? (before - 1 - ulong(lane)) / QV_SEGMENTED_RANGE_SUM_THREADS + 1 : 0ul;
  ulong low = 0;
  ulong high = 0;
  ulong turn_low = 0;
  ulong turn_high = 0;
  qv_seg_progression_sum(first, ulong(step), shares, low, high);
  qv_seg_progression_sum(first, ulong(step), turn_shares, turn_low, turn_high);
  sums[4 * lane] = low;
  sums[4 * lane + 1] = high;
  sums[4 * lane + 2] = turn_low;
  sums[4 * lane + 3] = turn_high;
  threadgroup_barrier(mem_flags::mem_threadgroup);
  for (uint stride = QV_SEGMENTED_RANGE_SUM_THREADS / 2; stride > 0; stride >>= 1) {
    if (lane < stride) {
      ulong a_low = sums[4 * lane], a_high = sums[4 * lane + 1];
      ulong b_low = sums[4 * lane + 2], b_high = sums[4 * lane + 3];
      qv_seg_add128(a_low, a_high, sums[4 * (lane + stride)], sums[4 * (lane + stride) + 1]);
      qv_seg_add128(b_low, b_high, sums[4 * (lane + stride) + 2], sums[4 * (lane + stride) + 3]);
      sums[4 * lane] = a_low;
      sums[4 * lane + 1] = a_high;
      sums[4 * lane + 2] = b_low;
      sums[4 * lane + 3] = b_high;
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
  }
  if (lane == 0 && valid) {
    bool fits = qv_seg_fits_i64(sums[0], sums[1]) && qv_seg_fits_i64(sums[2], sums[3]);
    out[7] = fits ? sums[0] : 0ul;
    out[2] = fits ? QV_SEGMENTED_RANGE_SUM_STATUS_SUCCESS : QV_SEGMENTED_RANGE_SUM_STATUS_FINAL_SUM_OVERFLOW;
  }
}

// ---------------------------------------------------------------------------
// Key-value lists over grouped rows: per row, for each of a literal list of
// names in its order, when the row's cell the name tests is not null, the
// text name + separator + the row's value of the name (null where the row
// holds none). One thread per row sizes its list, one thread numbers the
// rows' elements and bytes in row order, and one thread per row writes its
// elements where the numbering puts them. No kernel uses barriers.
//
// Plan: per name its text's offset and length in the texts, the column it
// tests and the column of its value (QV_SEG_LIST_NONE: none). Per row four
// words: element count, byte count, first element, first byte.
// ---------------------------------------------------------------------------

struct QvSegListArgs {
  ulong row_count;
  ulong width;
  ulong item_count;
  ulong separator_offset;
  ulong separator_length;
};

constant uint QV_SEG_LIST_NONE = 0xFFFFFFFFu;
constant uint QV_SEG_LIST_REFUSE_VALUE = 1;

kernel void qv_segmented_list_sizes(device const ulong* grid [[buffer(0)]], device const uint* plan [[buffer(1)]],
                                    device ulong* rows [[buffer(2)]], device atomic_uint* status [[buffer(3)]],
                                    constant QvSegListArgs& args [[buffer(4)]], uint row [[thread_position_in_grid]]) {
  if (ulong(row) >= args.row_count) {
    return;
  }
  ulong items = 0;
  ulong bytes = 0;
  for (ulong j = 0; j < args.item_count; ++j) {
    uint tested = plan[4 * j + 2];
    if (tested == QV_SEG_LIST_NONE || qv_seg_tag(grid, ulong(row) * args.width + tested) == QV_SEG_NULL) {
      continue;
    }
    ++items;
    uint value = plan[4 * j + 3];
    if (value == QV_SEG_LIST_NONE) {
      continue;
    }
    ulong cell = ulong(row) * args.width + value;
    ulong tag = qv_seg_tag(grid, cell);
    if (tag == QV_SEG_NULL) {
      continue;
    }
    if (tag != QV_SEG_STRING) {
      atomic_fetch_max_explicit(status, QV_SEG_LIST_REFUSE_VALUE, memory_order_relaxed);
      continue;
    }
    bytes += ulong(plan[4 * j + 1]) + args.separator_length + qv_seg_aux(grid, cell);
  }
  rows[4 * ulong(row)] = items;
  rows[4 * ulong(row) + 1] = bytes;
}

// One thread: each row's first element and byte; the totals in control.
kernel void qv_segmented_list_scan(device ulong* rows [[buffer(0)]], device ulong* control [[buffer(1)]],
                                   constant QvSegListArgs& args [[buffer(2)]], uint id [[thread_position_in_grid]]) {
  if (id != 0) {
    return;
  }
  ulong items = 0;
  ulong bytes = 0;
  for (ulong r = 0; r < args.row_count; ++r) {
    rows[4 * r + 2] = items;
    rows[4 * r + 3] = bytes;
    items += rows[4 * r];
    bytes += rows[4 * r + 1];
  }
  control[0] = items;
  control[1] = bytes;
}

kernel void qv_segmented_list_write(device const ulong* grid [[buffer(0)]], device const uchar* arena [[buffer(1)]],
                                    device const uint* plan [[buffer(2)]], device const uchar* texts [[buffer(3)]],
                                    device const ulong* rows [[buffer(4)]], device ulong* elements [[buffer(5)]],
                                    device uchar* out [[buffer(6)]], constant QvSegListArgs& args [[buffer(7)]],
                                    uint row [[thread_position_in_grid]]) {
  if (ulong(row) >= args.row_count) {
    return;
  }
  ulong e = rows[4 * ulong(row) + 2];
  ulong at = rows[4 * ulong(row) + 3];
  for (ulong j = 0; j < args.item_count; ++j) {
    uint tested = plan[4 * j + 2];
    if (tested == QV_SEG_LIST_NONE || qv_seg_tag(grid, ulong(row) * args.width + tested) == QV_SEG_NULL) {
      continue;
    }
    device ulong* element = elements + 3 * e;
    ++e;
    element[0] = QV_SEG_NULL;
    element[1] = 0;
    element[2] = 0;
    uint value = plan[4 * j + 3];
    if (value == QV_SEG_LIST_NONE) {
      continue;
    }
    ulong cell = ulong(row) * args.width + value;
    if (qv_seg_tag(grid, cell) != QV_SEG_STRING) {
      continue;
    }
    ulong start = at;
    ulong name = plan[4 * j];
    ulong name_length = plan[4 * j + 1];
    for (ulong i = 0; i < name_length; ++i) {
      out[at++] = texts[name + i];
    }
    for (ulong i = 0; i < args.separator_length; ++i) {
      out[at++] = texts[args.separator_offset + i];
    }
    ulong from = qv_seg_payload(grid, cell);
    ulong length = qv_seg_aux(grid, cell);
    for (ulong i = 0; i < length; ++i) {
      out[at++] = arena[from + i];
    }
    element[0] = QV_SEG_STRING;
    element[1] = start;
    element[2] = at - start;
  }
}

// ---------------------------------------------------------------------------
// collect: each group's values of each collected column that are not null,
// in row order. The placed rows (every row, in row order, without keys)
// hold each group's rows in row order, one group after another, so each
// list is a run of the placed rows compacted to its values. The work splits
// over blocks of placed rows, whatever the groups: each block counts its
// values per column, noting at each group's first position how many of
// the block's values come before it; one thread numbers the blocks per
// column, one thread the lists, in group order, then column order; and
// each block writes its values' rows where the numbering puts them. Plan:
// the number of collected columns, then the columns. Lists inside cells are
// refused. Per-block words: blocks[b * m + c], and after the blocks, each
// column's total. Per list: starts[g * m + c], the column's values placed
// before the group's first row.
// ---------------------------------------------------------------------------

constant ulong QV_SEG_LIST = 8;
constant uint QV_SEG_REFUSE_COLLECTED_LIST = 6;

// The group holding placed position `p`: the last whose first position is
// not after it (every group holds a row, so first positions rise).
inline ulong qv_seg_group_at(device const uint* group_offset, ulong groups, ulong p) {
  ulong low = 0;
  ulong high = groups;
  while (high - low > 1) {
    ulong mid = low + (high - low) / 2;
    if (ulong(group_offset[mid]) <= p) {
      low = mid;
    } else {
      high = mid;
    }
  }
  return low;
}

inline ulong qv_seg_group_end(device const uint* group_offset, device const uint* group_size, ulong keyed,
                              ulong g, ulong rows) {
  return keyed != 0 ? ulong(group_offset[g]) + ulong(group_size[g]) : rows;
}

inline ulong qv_seg_group_begin(device const uint* group_offset, ulong keyed, ulong g) {
  return keyed != 0 ? ulong(group_offset[g]) : 0ul;
}

// One block of placed rows: how many values of each collected column it
// holds, and for each group starting in it how many of them come before.
kernel void qv_segmented_collect_count(device const ulong* cells [[buffer(0)]], device const uint* plan [[buffer(1)]],
                                       device const uint* order [[buffer(2)]], device const uint* group_offset [[buffer(3)]],
                                       device const uint* group_size [[buffer(4)]], device ulong* blocks [[buffer(5)]],
                                       device ulong* starts [[buffer(6)]], device atomic_uint* status [[buffer(7)]],
                                       device const uchar* masks [[buffer(8)]], constant QvSegArgs& args [[buffer(9)]],
                                       uint block [[thread_position_in_grid]]) {
  if (ulong(block) >= args.block_count) {
    return;
  }
  ulong keyed = args.key_count != 0 ? 1ul : 0ul;
  ulong begin = ulong(block) * args.block_rows;
  ulong end = min(begin + args.block_rows, args.row_count);
  ulong m = plan[0];
  ulong first_group = keyed != 0 ? qv_seg_group_at(group_offset, args.group_count, begin) : 0ul;
  for (ulong c = 0; c < m; ++c) {
    uint word = plan[1 + c];
    ulong n = 0;
    ulong g = first_group;
    ulong group_begin = qv_seg_group_begin(group_offset, keyed, g);
    ulong group_end = qv_seg_group_end(group_offset, group_size, keyed, g, args.row_count);
    for (ulong p = begin; p < end; ++p) {
      while (p >= group_end) {
        ++g;
        group_begin = group_end;
        group_end = qv_seg_group_end(group_offset, group_size, keyed, g, args.row_count);
      }
      if (p == group_begin) {
        starts[g * m + c] = n;
      }
      ulong tag = qv_seg_value_tag(cells, masks, args, word, qv_seg_row(order, 0, p, keyed));
      if (tag == QV_SEG_LIST) {
        atomic_fetch_max_explicit(status, QV_SEG_REFUSE_COLLECTED_LIST, memory_order_relaxed);
      }
      n += tag != QV_SEG_NULL ? 1ul : 0ul;
    }
    blocks[ulong(block) * m + c] = n;
  }
}

// One thread: per column, each block's first value; the totals after the
// blocks.
kernel void qv_segmented_collect_blocks(device ulong* blocks [[buffer(0)]], device const uint* plan [[buffer(1)]],
                                        constant QvSegArgs& args [[buffer(2)]], uint id [[thread_position_in_grid]]) {
  if (id != 0) {
    return;
  }
  ulong m = plan[0];
  for (ulong c = 0; c < m; ++c) {
    ulong total = 0;
    for (ulong b = 0; b < args.block_count; ++b) {
      ulong n = blocks[b * m + c];
      blocks[b * m + c] = total;
      total += n;
    }
    blocks[args.block_count * m + c] = total;
  }
}

// One thread: each group's starts made the column's, then each list's
// length and first element, in group order, then column order; the total
// in control[0].
kernel void qv_segmented_collect_scan(device const ulong* blocks [[buffer(0)]], device ulong* starts [[buffer(1)]],
                                      device ulong* counts [[buffer(2)]], device ulong* offsets [[buffer(3)]],
                                      device ulong* control [[buffer(4)]], device const uint* plan [[buffer(5)]],
                                      device const uint* group_offset [[buffer(6)]], constant QvSegArgs& args [[buffer(7)]],
                                      uint id [[thread_position_in_grid]]) {
  if (id != 0) {
    return;
  }
  ulong keyed = args.key_count != 0 ? 1ul : 0ul;
  ulong m = plan[0];
  ulong total = 0;
  if (args.row_count == 0) {
    // No rows: no block, and the one keyless list is empty.
    for (ulong i = 0; i < args.group_count * m; ++i) {
      starts[i] = 0;
      counts[i] = 0;
      offsets[i] = 0;
    }
    control[0] = 0;
    return;
  }
  for (ulong g = 0; g < args.group_count; ++g) {
    ulong block = qv_seg_group_begin(group_offset, keyed, g) / args.block_rows;
    for (ulong c = 0; c < m; ++c) {
      starts[g * m + c] += blocks[block * m + c];
    }
  }
  for (ulong g = 0; g < args.group_count; ++g) {
    for (ulong c = 0; c < m; ++c) {
      ulong i = g * m + c;
      ulong to = g + 1 < args.group_count ? starts[i + m] : blocks[args.block_count * m + c];
      counts[i] = to - starts[i];
      offsets[i] = total;
      total += counts[i];
    }
  }
  control[0] = total;
}

// One block of placed rows: its values' rows, each where its list and the
// values before it in its group put it.
kernel void qv_segmented_collect_write(device const ulong* cells [[buffer(0)]], device const uint* plan [[buffer(1)]],
                                       device const uint* order [[buffer(2)]], device const uint* group_offset [[buffer(3)]],
                                       device const uint* group_size [[buffer(4)]], device const ulong* blocks [[buffer(5)]],
                                       device const ulong* starts [[buffer(6)]], device const ulong* offsets [[buffer(7)]],
                                       device ulong* elements [[buffer(8)]], device const uchar* masks [[buffer(9)]],
                                       constant QvSegArgs& args [[buffer(10)]], uint block [[thread_position_in_grid]]) {
  if (ulong(block) >= args.block_count) {
    return;
  }
  ulong keyed = args.key_count != 0 ? 1ul : 0ul;
  ulong begin = ulong(block) * args.block_rows;
  ulong end = min(begin + args.block_rows, args.row_count);
  ulong m = plan[0];
  ulong first_group = keyed != 0 ? qv_seg_group_at(group_offset, args.group_count, begin) : 0ul;
  for (ulong c = 0; c < m; ++c) {
    uint word = plan[1 + c];
    ulong before = blocks[ulong(block) * m + c];
    ulong g = first_group;
    ulong group_end = qv_seg_group_end(group_offset, group_size, keyed, g, args.row_count);
    ulong base = offsets[g * m + c] - starts[g * m + c];
    for (ulong p = begin; p < end; ++p) {
      while (p >= group_end) {
        ++g;
        group_end = qv_seg_group_end(group_offset, group_size, keyed, g, args.row_count);
        base = offsets[g * m + c] - starts[g * m + c];
      }
      ulong row = qv_seg_row(order, 0, p, keyed);
      if (qv_seg_value_tag(cells, masks, args, word, row) != QV_SEG_NULL) {
        elements[base + before] = row;
        ++before;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Percentiles: each group's values of a percentile column are ordered as
// the reference sorts them: by their binary64 bit patterns made an unsigned
// order (negative values reversed, so -NaN < -inf < ... < -0 < +0 < ... <
// inf < NaN), integers first converted as the reference converts them,
// ties in row order. An element is two words, that order key and its row,
// so that (key, row) orders a group's values as that stable sort does,
// with no two alike; a null (or a value DISTINCT leaves out) is all ones
// in both, after every value. Each percentile column has a slab of an
// element a placed row, so a group's elements lie where its rows are
// placed. One thread a group and percentile then selects the one or two
// elements the percentile reads (a quickselect, which after a bounded
// number of partitions sorts what is left by heap) and picks or
// interpolates in software binary64.
// ---------------------------------------------------------------------------

constant ulong QV_SEG_NO_ELEMENT = 0xFFFFFFFFFFFFFFFFul;

inline ulong qv_seg_order_key(ulong bits) { return (bits >> 63) != 0 ? ~bits : bits | QV_SEG_TWO63; }
inline ulong qv_seg_order_bits(ulong key) { return (key >> 63) != 0 ? key & ~QV_SEG_TWO63 : ~key; }

// One block of placed rows: each percentile column's elements. A value
// other than a number refuses the run.
kernel void qv_segmented_percentile_keys(device const ulong* cells [[buffer(0)]], device const uint* plan [[buffer(1)]],
                                         device const uint* order [[buffer(2)]], device const uchar* masks [[buffer(3)]],
                                         device ulong* elements [[buffer(4)]], device atomic_uint* status [[buffer(5)]],
                                         constant QvSegArgs& args [[buffer(6)]], uint block [[thread_position_in_grid]]) {
  if (ulong(block) >= args.block_count) {
    return;
  }
  ulong keyed = args.key_count != 0 ? 1ul : 0ul;
  ulong begin = ulong(block) * args.block_rows;
  ulong end = min(begin + args.block_rows, args.row_count);
  uint refused = 0;
  for (ulong c = 0; c < ulong(plan[0]); ++c) {
    uint word = plan[1 + c];
    device ulong* slab = elements + 2 * c * args.row_count;
    for (ulong p = begin; p < end; ++p) {
      ulong row = qv_seg_row(order, 0, p, keyed);
      ulong tag = qv_seg_value_tag(cells, masks, args, word, row);
      ulong value = qv_seg_payload(cells, row * args.column_count + qv_seg_column(word));
      bool number = tag == QV_SEG_INTEGER || tag == QV_SEG_FLOAT;
      if (!number && tag != QV_SEG_NULL) {
        refused = QV_SEG_REFUSE_VALUE;
      }
      ulong bits = tag == QV_SEG_INTEGER ? qv_g64_from_i64(long(value)) : value;
      slab[2 * p] = number ? qv_seg_order_key(bits) : QV_SEG_NO_ELEMENT;
      slab[2 * p + 1] = number ? row : QV_SEG_NO_ELEMENT;
    }
  }
  if (refused != 0) {
    atomic_fetch_max_explicit(status, refused, memory_order_relaxed);
  }
}

inline bool qv_seg_before(device const ulong* e, ulong a, ulong b) {
  ulong key_a = e[2 * a];
  ulong key_b = e[2 * b];
  return key_a != key_b ? key_a < key_b : e[2 * a + 1] < e[2 * b + 1];
}

inline void qv_seg_swap_elements(device ulong* e, ulong a, ulong b) {
  ulong key = e[2 * a];
  ulong tail = e[2 * a + 1];
  e[2 * a] = e[2 * b];
  e[2 * a + 1] = e[2 * b + 1];
  e[2 * b] = key;
  e[2 * b + 1] = tail;
}

// The heap of the `n` elements from `first` down from `root`.
inline void qv_seg_sift(device ulong* e, ulong first, ulong root, ulong n) {
  while (2 * root + 1 < n) {
    ulong child = 2 * root + 1;
    if (child + 1 < n && qv_seg_before(e, first + child, first + child + 1)) {
      ++child;
    }
    if (!qv_seg_before(e, first + root, first + child)) {
      return;
    }
    qv_seg_swap_elements(e, first + root, first + child);
    root = child;
  }
}

inline void qv_seg_heap_sort(device ulong* e, ulong low, ulong high) {
  ulong n = high - low;
  for (ulong i = n / 2; i > 0; --i) {
    qv_seg_sift(e, low, i - 1, n);
  }
  for (ulong end = n; end > 1; --end) {
    qv_seg_swap_elements(e, low, low + end - 1);
    qv_seg_sift(e, low, 0, end - 1);
  }
}

// Puts the element of `target` (of [low, high)) where the sorted order
// has it, the smaller ones before it and the larger after.
inline void qv_seg_select(device ulong* e, ulong low, ulong high, ulong target) {
  uint budget = 2 * (64 - qv_g64_clz(high - low)) + 4;
  while (high - low > 16) {
    if (budget == 0) {
      qv_seg_heap_sort(e, low, high);
      return;
    }
    --budget;
    // The median of the first, middle and last is the pivot, kept last.
    ulong mid = low + (high - low) / 2;
    if (qv_seg_before(e, mid, low)) {
      qv_seg_swap_elements(e, mid, low);
    }
    if (qv_seg_before(e, high - 1, low)) {
      qv_seg_swap_elements(e, high - 1, low);
    }
    if (qv_seg_before(e, high - 1, mid)) {
      qv_seg_swap_elements(e, high - 1, mid);
    }
    qv_seg_swap_elements(e, mid, high - 1);
    ulong store = low;
    for (ulong i = low; i < high - 1; ++i) {
      if (qv_seg_before(e, i, high - 1)) {
        qv_seg_swap_elements(e, i, store);
        ++store;
      }
    }
    qv_seg_swap_elements(e, store, high - 1);
    if (target == store) {
      return;
    }
    if (target < store) {
      high = store;
    } else {
      low = store + 1;
    }
  }
  for (ulong x = low + 1; x < high; ++x) {
    for (ulong y = x; y > low && qv_seg_before(e, y, y - 1); --y) {
      qv_seg_swap_elements(e, y, y - 1);
    }
  }
}

// One list: its group's percentile, from the elements it selects, as the
// reference computes it: percentileCont interpolates at p * (n - 1)
// between the values below and above (the one above the smallest after
// the one below), percentileDisc takes the value at ceil(p * n) - 1 (the
// first at p = 0, the last past the end), its row's cell published as it
// is. A refused group keeps its zeros.
kernel void qv_segmented_percentile_pick(device const ulong* cells [[buffer(0)]], device const uint* plan [[buffer(1)]],
                                         device const ulong* picks [[buffer(2)]], device ulong* elements [[buffer(3)]],
                                         device const uint* group_offset [[buffer(4)]],
                                         device const uint* group_size [[buffer(5)]], device ulong* packet [[buffer(6)]],
                                         constant QvSegArgs& args [[buffer(7)]], uint list [[thread_position_in_grid]]) {
  ulong m = ulong(plan[0]);
  if (ulong(list) >= args.group_count * m) {
    return;
  }
  ulong group = ulong(list) / m;
  ulong c = ulong(list) % m;
  device ulong* out = packet + 3 + group * (2 + 2 * args.aggregate_count);
  if (out[0] != 0) {
    return;
  }
  ulong keyed = args.key_count != 0 ? 1ul : 0ul;
  ulong base = c * args.row_count + (keyed != 0 ? ulong(group_offset[group]) : 0ul);
  ulong size = keyed != 0 ? ulong(group_size[group]) : args.row_count;
  ulong n = 0;
  for (ulong x = base; x < base + size; ++x) {
    n += elements[2 * x + 1] != QV_SEG_NO_ELEMENT ? 1ul : 0ul;
  }
  ulong j = picks[3 * c];
  ulong kind = picks[3 * c + 1];
  ulong p = picks[3 * c + 2];
  ulong tag = QV_SEG_NULL;
  ulong payload = 0;
  if (n != 0 && kind == QV_SEG_PERCENTILE_CONT) {
    ulong position = qv_g64_mul(p, qv_g64_from_count(n - 1));
    long whole = 0;
    qv_g64_to_i64(position, whole);  // within 0 ..= n - 1: floor is truncation
    ulong lower = ulong(whole);
    ulong fraction = qv_g64_sub(position, qv_g64_from_count(lower));
    ulong upper = lower + ((fraction & ~QV_SEG_TWO63) != 0 ? 1ul : 0ul);
    qv_seg_select(elements, base, base + size, base + lower);
    ulong low_key = elements[2 * (base + lower)];
    ulong high_key = low_key;
    if (upper != lower) {
      high_key = elements[2 * (base + upper)];
      // Every element after the one below is above it, nulls among them
      // (which are above every value).
      for (ulong x = base + upper + 1; x < base + size; ++x) {
        high_key = min(high_key, elements[2 * x]);
      }
    }
    ulong low = qv_seg_order_bits(low_key);
    ulong high = qv_seg_order_bits(high_key);
    tag = QV_SEG_FLOAT;
    payload = qv_seg_canonical(qv_g64_add(low, qv_g64_mul(fraction, qv_g64_sub(high, low))));
  } else if (n != 0) {
    ulong k = 0;
    if ((p & ~QV_SEG_TWO63) != 0) {
      ulong product = qv_g64_mul(p, qv_g64_from_count(n));
      long whole = 0;
      qv_g64_to_i64(product, whole);  // within 0 ..= n
      ulong rank = ulong(whole) + (qv_g64_from_count(ulong(whole)) != product ? 1ul : 0ul);
      k = rank >= n ? n - 1 : rank - 1;
    }
    qv_seg_select(elements, base, base + size, base + k);
    ulong row = elements[2 * (base + k) + 1] & 0xFFFFFFFFul;
    tag = qv_seg_tag(cells, row * args.column_count + qv_seg_column(plan[1 + c]));
    payload = row;
  }
  out[2 + 2 * j] = tag;
  out[3 + 2 * j] = payload;
}

// ---------------------------------------------------------------------------
// Property key presence: per row of a relation's entity column and one
// property, whether the entity holds a value of it (its column's validity),
// one byte at row * key_count + key. A null entity, a row past the column
// and an absent column (no rows) hold none. One thread per row; one
// dispatch per property, so every byte is written.
// ---------------------------------------------------------------------------

struct QvSegPresenceArgs {
  ulong row_count;
  ulong key_count;
  ulong key;
  ulong validity_rows;
};

kernel void qv_segmented_key_presence(device const uint* entities [[buffer(0)]],
                                      device const uchar* validity [[buffer(1)]], device uchar* present [[buffer(2)]],
                                      constant QvSegPresenceArgs& args [[buffer(3)]],
                                      uint row [[thread_position_in_grid]]) {
  if (ulong(row) >= args.row_count) {
    return;
  }
  uint entity = entities[row];
  uchar held = 0;
  if (entity != QV_SEG_EMPTY && ulong(entity) < args.validity_rows && validity[entity] != 0) {
    held = 1;
  }
  present[ulong(row) * args.key_count + args.key] = held;
}

// ---------------------------------------------------------------------------
// Property values of grouped rows' entities: per row, whether its entity
// (a node or relationship row, or none) holds a value in the image's
// column, and the value: a 64-bit word (integers, float bit patterns) or a
// dictionary id (texts). Two words a row: held (0 or 1), value (0 where
// none is held). One thread per row; no barriers.
// ---------------------------------------------------------------------------

struct QvSegGatherArgs {
  ulong row_count;
  ulong value_rows;
  ulong validity_rows;
};

kernel void qv_segmented_gather_words(device const uint* entities [[buffer(0)]], device const long* values [[buffer(1)]],
                                      device const uchar* validity [[buffer(2)]], device ulong* out [[buffer(3)]],
                                      constant QvSegGatherArgs& args [[buffer(4)]],
                                      uint row [[thread_position_in_grid]]) {
  if (ulong(row) >= args.row_count) {
    return;
  }
  uint entity = entities[row];
  bool held = entity != QV_SEG_EMPTY && ulong(entity) < args.value_rows && ulong(entity) < args.validity_rows &&
              validity[entity] != 0;
  out[2 * ulong(row)] = held ? 1 : 0;
  out[2 * ulong(row) + 1] = held ? ulong(values[entity]) : 0;
}

kernel void qv_segmented_gather_ids(device const uint* entities [[buffer(0)]], device const uint* ids [[buffer(1)]],
                                    device const uchar* validity [[buffer(2)]], device ulong* out [[buffer(3)]],
                                    constant QvSegGatherArgs& args [[buffer(4)]], uint row [[thread_position_in_grid]]) {
  if (ulong(row) >= args.row_count) {
    return;
  }
  uint entity = entities[row];
  bool held = entity != QV_SEG_EMPTY && ulong(entity) < args.value_rows && ulong(entity) < args.validity_rows &&
              validity[entity] != 0;
  out[2 * ulong(row)] = held ? 1 : 0;
  out[2 * ulong(row) + 1] = held ? ulong(ids[entity]) : 0;
}

// ---------------------------------------------------------------------------
// Integer arithmetic over a relation's cells, for grouping keys and
// aggregate inputs that compute: a postfix program of column reads, integer
// and null literals, + - * / %, negation and unary plus, three words a step
// (op, then two operands). Per row and program three words: the status (0,
// or the failure as the host numbers it: 1 addition overflow, 2 overflow,
// 3 division by zero, 4 modulo by zero, 5 negation overflow; 6 an operand
// that is neither an integer nor null), then the tag and payload. Null
// operands make null, after both sides are computed, as the host's
// evaluator does; the first failure stops the row. One thread per row; no
// barriers.
// ---------------------------------------------------------------------------

struct QvSegArithmeticArgs {
  ulong row_count;
  ulong column_count;
  ulong program_count;
  ulong word_count;  // of the programs, each after its step count and target column
};

constant uint QV_SEG_STEP_COLUMN = 0;
constant uint QV_SEG_STEP_LITERAL = 1;
constant uint QV_SEG_STEP_NULL = 2;
constant uint QV_SEG_STEP_BINARY = 3;
constant uint QV_SEG_STEP_NEGATE = 4;
constant uint QV_SEG_STEP_KEEP = 5;
constant uint QV_SEG_ARITHMETIC_DEPTH = 16;
constant ulong QV_SEG_I64_MIN = 0x8000000000000000ul;

// a op b over two's complement words; the failure, or 0.
inline uint qv_seg_integer(uint op, ulong a, ulong b, thread ulong& out) {
  if (op == 0) {
    out = a + b;
    return ((a ^ out) & (b ^ out)) >> 63 != 0 ? 1u : 0u;
  }
  if (op == 1) {
    out = a - b;
    return ((a ^ b) & (a ^ out)) >> 63 != 0 ? 2u : 0u;
  }
  if (op == 2) {
    out = a * b;
    if (a == 0 || b == 0) {
      return 0u;
    }
    if ((long(a) == -1 && b == QV_SEG_I64_MIN) || (long(b) == -1 && a == QV_SEG_I64_MIN)) {
      return 2u;
    }
    return long(out) / long(a) != long(b) ? 2u : 0u;
  }
  if (op == 3) {
    if (b == 0) {
      return 3u;
    }
    if (a == QV_SEG_I64_MIN && long(b) == -1) {
      return 2u;
    }
    out = ulong(long(a) / long(b));
    return 0u;
  }
  if (b == 0) {
    return 4u;
  }
  out = long(b) == -1 ? 0ul : ulong(long(a) % long(b));
  return 0u;
}

kernel void qv_segmented_arithmetic(device const ulong* cells [[buffer(0)]], device const uint* program [[buffer(1)]],
                                    device ulong* out [[buffer(2)]], constant QvSegArithmeticArgs& args [[buffer(3)]],
                                    uint row [[thread_position_in_grid]]) {
  if (ulong(row) >= args.row_count) {
    return;
  }
  ulong at = 0;
  for (ulong p = 0; p < args.program_count; ++p) {
    ulong steps = program[at];
    at += 2;
    ulong value[QV_SEG_ARITHMETIC_DEPTH];
    bool null[QV_SEG_ARITHMETIC_DEPTH];
    ulong depth = 0;
    uint status = 0;
    for (ulong s = 0; s < steps; ++s) {
      uint op = program[at + 3 * s];
      uint x = program[at + 3 * s + 1];
      uint y = program[at + 3 * s + 2];
      if (status != 0) {
        continue;
      }
      if (op == QV_SEG_STEP_COLUMN || op == QV_SEG_STEP_LITERAL || op == QV_SEG_STEP_NULL) {
        if (depth >= QV_SEG_ARITHMETIC_DEPTH) {
          status = 6;
          continue;
        }
        if (op == QV_SEG_STEP_COLUMN) {
          ulong cell = ulong(row) * args.column_count + x;
          ulong tag = qv_seg_tag(cells, cell);
          if (tag != QV_SEG_NULL && tag != QV_SEG_INTEGER) {
            status = 6;
            continue;
          }
          null[depth] = tag == QV_SEG_NULL;
          value[depth] = tag == QV_SEG_NULL ? 0ul : qv_seg_payload(cells, cell);
        } else {
          null[depth] = op == QV_SEG_STEP_NULL;
          value[depth] = op == QV_SEG_STEP_NULL ? 0ul : (ulong(y) << 32) | ulong(x);
        }
        depth += 1;
        continue;
      }
      if (op == QV_SEG_STEP_BINARY) {
        if (depth < 2) {
          status = 6;
          continue;
        }
        depth -= 1;
        bool either = null[depth - 1] || null[depth];
        ulong result = 0;
        if (!either) {
          status = qv_seg_integer(x, value[depth - 1], value[depth], result);
        }
        null[depth - 1] = either;
        value[depth - 1] = either ? 0ul : result;
        continue;
      }
      if (depth < 1) {
        status = 6;
        continue;
      }
      if (op == QV_SEG_STEP_NEGATE && !null[depth - 1]) {
        if (value[depth - 1] == QV_SEG_I64_MIN) {
          status = 5;
          continue;
        }
        value[depth - 1] = 0ul - value[depth - 1];
      }
    }
    if (status == 0 && depth != 1) {
      status = 6;
    }
    device ulong* w = out + (ulong(row) * args.program_count + p) * 3;
    w[0] = status;
    w[1] = status == 0 && !null[0] ? QV_SEG_INTEGER : QV_SEG_NULL;
    w[2] = status == 0 && !null[0] ? value[0] : 0ul;
    at += 3 * steps;
  }
}

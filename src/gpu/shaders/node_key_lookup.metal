#include <metal_stdlib>
using namespace metal;

// ---------------------------------------------------------------------------
// Stored nodes by the integer value of one property (or by a hash of its
// stored text's bytes), among the visible nodes
// of some labels: one group slot per distinct value in an open-addressed
// table (linear probing from the value's home slot), holding a member row,
// the smallest member row and the member count; then one thread per asked
// value finds its slot, or none. The host checks every word against the
// image's columns before it answers from them.
// ---------------------------------------------------------------------------

#define QV_KEY_EMPTY 0xffffffffu
// A row's slot when one of its flag, layer or label bytes is damaged (a
// flag or label byte other than 0 or 1, a layer past the last): the host
// refuses it. Its eligibility byte is QV_KEY_DAMAGED_ROW meanwhile, which
// no later test clears.
#define QV_KEY_DAMAGED 0xfffffffeu
#define QV_KEY_DAMAGED_ROW 2
#define QV_KEY_MAX_LAYER 2u

struct QvKeyEligibleArgs {
  ulong node_count;
  ulong active_count;
  ulong layer_count;
  ulong value_count;
  ulong validity_count;
  uint layers;  // the read layers, one bit a layer
  uint pad;
};

struct QvKeyLabelArgs {
  ulong node_count;
  ulong bitmap_count;
};

struct QvKeyTableArgs {
  ulong node_count;
  ulong table_mask;
  ulong value_count;
  ulong query_count;
};

struct QvKeyTextArgs {
  ulong node_count;
  ulong id_count;
  ulong validity_count;
  ulong entry_count;  // the dictionary's offsets, one more than its texts
  ulong byte_count;
};

// A text's bytes as one value (FNV-1a): equal texts share it; the host
// compares the bytes of every row a group of it holds.
static long qv_key_text_hash(device const uchar* bytes, uint begin, uint end) {
  ulong h = 0xcbf29ce484222325ul;
  for (uint i = begin; i < end; ++i) {
    h = (h ^ ulong(bytes[i])) * 0x100000001b3ul;
  }
  return long(h);
}

// The home slot of a value: the splitmix64 finalizer of its bits.
static ulong qv_key_home(long value, ulong mask) {
  ulong z = ulong(value) + 0x9e3779b97f4a7c15ul;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ul;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebul;
  return (z ^ (z >> 31)) & mask;
}

// A live node of a read layer that holds a value: the first pass of the
// labels' tests; QV_KEY_DAMAGED_ROW for a damaged flag or layer.
kernel void qv_key_eligible(device const uchar* active [[buffer(0)]],
                            device const uchar* layers [[buffer(1)]],
                            device const uchar* validity [[buffer(2)]],
                            device uchar* eligible [[buffer(3)]],
                            constant QvKeyEligibleArgs& args [[buffer(4)]],
                            uint gid [[thread_position_in_grid]]) {
  const ulong r = ulong(gid);
  if (r >= args.node_count) {
    return;
  }
  const uchar flag = r < args.active_count ? active[r] : 0;
  const uint layer = r < args.layer_count ? uint(layers[r]) : 0u;
  if (flag > 1 || layer > QV_KEY_MAX_LAYER) {
    eligible[r] = QV_KEY_DAMAGED_ROW;
    return;
  }
  const bool layered = r < args.layer_count && ((args.layers >> layer) & 1u) != 0;
  const bool held = r < args.value_count && r < args.validity_count && validity[r] != 0;
  eligible[r] = flag == 1 && layered && held ? 1 : 0;
}

// One node row's text as its value; a row without one (or whose id or
// offsets lie outside the dictionary, which the host refuses) as 0.
kernel void qv_key_text(device const uint* ids [[buffer(0)]],
                        device const uchar* validity [[buffer(1)]],
                        device const uint* offsets [[buffer(2)]],
                        device const uchar* bytes [[buffer(3)]],
                        device long* hashed [[buffer(4)]],
                        constant QvKeyTextArgs& args [[buffer(5)]],
                        uint gid [[thread_position_in_grid]]) {
  const ulong r = ulong(gid);
  if (r >= args.node_count) {
    return;
  }
  long value = 0;
  if (r < args.id_count && r < args.validity_count && validity[r] != 0) {
    const ulong id = ulong(ids[r]);
    if (id + 1 < args.entry_count) {
      const uint begin = offsets[id];
      const uint end = offsets[id + 1];
      if (begin <= end && ulong(end) <= args.byte_count) {
        value = qv_key_text_hash(bytes, begin, end);
      }
    }
  }
  hashed[r] = value;
}

struct QvKeyFloatArgs {
  ulong node_count;
  ulong value_count;
  ulong validity_count;
};

// A float's bits as the value of its equality class: a whole float in
// [-2^63, 2^63) as the integer it equals (-0.0 as 0), another as its bits;
// `nan` for a NaN, which equals nothing.
inline long qv_key_float_class(ulong u, thread bool& nan) {
  const bool negative = (u >> 63) != 0;
  const uint exponent = uint((u >> 52) & 0x7fful);
  const ulong fraction = u & 0xffffffffffffful;
  long value = long(u);
  nan = false;
  if (exponent == 0x7ffu) {
    nan = fraction != 0;
  } else if (exponent == 0 && fraction == 0) {
    value = 0;
  } else if (exponent >= 1023u) {
    const uint e = exponent - 1023u;  // the value is mantissa * 2^(e - 52)
    const ulong mantissa = fraction | (1ul << 52);
    if (e <= 52u) {
      const ulong low = (1ul << (52u - e)) - 1ul;
      if ((mantissa & low) == 0) {
        const long whole = long(mantissa >> (52u - e));
        value = negative ? -whole : whole;
      }
    } else if (e < 63u) {
      const long whole = long(mantissa << (e - 52u));
      value = negative ? -whole : whole;
    } else if (e == 63u && negative && fraction == 0) {
      value = long(0x8000000000000000ul);
    }
  }
  return value;
}

// One node row's float as the value of its equality class; a NaN leaves
// the candidates. Integers and bits may share a value: the host cuts each
// group to the equal rows.
kernel void qv_key_float(device const long* bits [[buffer(0)]],
                         device const uchar* validity [[buffer(1)]],
                         device uchar* eligible [[buffer(2)]],
                         device long* classed [[buffer(3)]],
                         constant QvKeyFloatArgs& args [[buffer(4)]],
                         uint gid [[thread_position_in_grid]]) {
  const ulong r = ulong(gid);
  if (r >= args.node_count) {
    return;
  }
  long value = 0;
  if (r < args.value_count && r < args.validity_count && validity[r] != 0) {
    bool nan = false;
    value = qv_key_float_class(ulong(bits[r]), nan);
    if (nan && eligible[r] == 1) {
      eligible[r] = 0;
    }
  }
  classed[r] = value;
}

struct QvKeyBooleanArgs {
  ulong node_count;
  ulong value_count;
  ulong validity_count;
};

// One node row's Boolean as its value, 0 or 1; a byte past 1 (which the
// host refuses) leaves the candidates.
kernel void qv_key_boolean(device const uchar* values [[buffer(0)]],
                           device const uchar* validity [[buffer(1)]],
                           device uchar* eligible [[buffer(2)]],
                           device long* classed [[buffer(3)]],
                           constant QvKeyBooleanArgs& args [[buffer(4)]],
                           uint gid [[thread_position_in_grid]]) {
  const ulong r = ulong(gid);
  if (r >= args.node_count) {
    return;
  }
  long value = 0;
  if (r < args.value_count && r < args.validity_count && validity[r] != 0) {
    const uchar b = values[r];
    if (b > 1) {
      if (eligible[r] == 1) {
        eligible[r] = 0;
      }
    } else {
      value = long(b);
    }
  }
  classed[r] = value;
}

struct QvKeyMixedArgs {
  ulong node_count;
  ulong span_count;
  ulong payload_count;
  ulong validity_count;
};

// A Boolean's value in a column of several kinds: a NaN's bits, which no
// stored float's class is, so Booleans group apart from the numbers.
#define QV_KEY_MIXED_BOOLEAN 0x7ff8510000000000ul

// One node row of a column holding values of several kinds, each a tag
// byte and its bytes (1 a Boolean's byte, 2 an integer, 3 a float, 4 a
// text): an integer as itself, a float as its class, a text as its bytes'
// hash, a Boolean as its word; a NaN, a value of another kind or a
// malformed one (which the host refuses before the run) leaves the
// candidates.
kernel void qv_key_mixed(device const uint* spans [[buffer(0)]],
                         device const uchar* payload [[buffer(1)]],
                         device const uchar* validity [[buffer(2)]],
                         device uchar* eligible [[buffer(3)]],
                         device long* classed [[buffer(4)]],
                         constant QvKeyMixedArgs& args [[buffer(5)]],
                         uint gid [[thread_position_in_grid]]) {
  const ulong r = ulong(gid);
  if (r >= args.node_count) {
    return;
  }
  long value = 0;
  if (r < args.validity_count && validity[r] != 0) {
    bool held = false;
    if (2 * r + 1 < args.span_count) {
      const uint start = spans[2 * r];
      const uint end = spans[2 * r + 1];
      if (end > start && ulong(end) <= args.payload_count) {
        const uchar tag = payload[start];
        if ((tag == 2 || tag == 3) && end - start == 9) {
          ulong word = 0;
          for (uint k = 0; k < 8; ++k) {
            word |= ulong(payload[start + 1 + k]) << (8 * k);
          }
          bool nan = false;
          value = tag == 2 ? long(word) : qv_key_float_class(word, nan);
          held = !nan;
        } else if (tag == 4) {
          value = qv_key_text_hash(payload, start + 1, end);
          held = true;
        } else if (tag == 1 && end - start == 2 && payload[start + 1] <= 1) {
          value = long(QV_KEY_MIXED_BOOLEAN | ulong(payload[start + 1]));
          held = true;
        }
      }
    }
    if (!held && eligible[r] == 1) {
      eligible[r] = 0;
    }
  }
  classed[r] = value;
}

// One label: a node without it is no candidate.
kernel void qv_key_label(device const uchar* bitmap [[buffer(0)]],
                         device uchar* eligible [[buffer(1)]],
                         constant QvKeyLabelArgs& args [[buffer(2)]],
                         uint gid [[thread_position_in_grid]]) {
  const ulong r = ulong(gid);
  if (r >= args.node_count) {
    return;
  }
  const uchar marked = r < args.bitmap_count ? bitmap[r] : 0;
  if (marked > 1) {
    eligible[r] = QV_KEY_DAMAGED_ROW;
  } else if (marked == 0 && eligible[r] == 1) {
    eligible[r] = 0;
  }
}

kernel void qv_key_clear(device atomic_uint* table [[buffer(0)]],
                         device atomic_uint* first [[buffer(1)]],
                         device atomic_uint* sizes [[buffer(2)]],
                         constant QvKeyTableArgs& args [[buffer(3)]],
                         uint slot [[thread_position_in_grid]]) {
  if (ulong(slot) > args.table_mask) {
    return;
  }
  atomic_store_explicit(&table[slot], QV_KEY_EMPTY, memory_order_relaxed);
  atomic_store_explicit(&first[slot], QV_KEY_EMPTY, memory_order_relaxed);
  atomic_store_explicit(&sizes[slot], 0u, memory_order_relaxed);
}

// One node row: the slot of its value's group, claimed by the first member
// that reaches an empty slot; the group's smallest row and count.
kernel void qv_key_insert(device const long* values [[buffer(0)]],
                          device const uchar* eligible [[buffer(1)]],
                          device atomic_uint* table [[buffer(2)]],
                          device atomic_uint* first [[buffer(3)]],
                          device atomic_uint* sizes [[buffer(4)]],
                          device uint* row_slot [[buffer(5)]],
                          constant QvKeyTableArgs& args [[buffer(6)]],
                          uint row [[thread_position_in_grid]]) {
  if (ulong(row) >= args.node_count) {
    return;
  }
  if (eligible[row] != 1) {
    row_slot[row] = eligible[row] == 0 ? QV_KEY_EMPTY : QV_KEY_DAMAGED;
    return;
  }
  const long value = values[row];
  ulong i = qv_key_home(value, args.table_mask);
  for (ulong probes = 0; probes <= args.table_mask; ++probes) {
    uint held = atomic_load_explicit(&table[i], memory_order_relaxed);
    if (held == QV_KEY_EMPTY) {
      uint expected = QV_KEY_EMPTY;
      if (atomic_compare_exchange_weak_explicit(&table[i], &expected, uint(row), memory_order_relaxed,
                                                memory_order_relaxed)) {
        held = uint(row);
      } else if (expected == QV_KEY_EMPTY) {
        continue;  // a spurious failure: the same slot again
      } else {
        held = expected;
      }
    }
    if (held == uint(row) || values[held] == value) {
      row_slot[row] = uint(i);
      atomic_fetch_min_explicit(&first[i], uint(row), memory_order_relaxed);
      atomic_fetch_add_explicit(&sizes[i], 1u, memory_order_relaxed);
      return;
    }
    i = (i + 1) & args.table_mask;
  }
  // More rows than slots cannot happen (the table has twice the rows); the
  // host refuses the unplaced row.
  row_slot[row] = QV_KEY_EMPTY;
}

// One asked value: its group's slot, or none.
kernel void qv_key_probe(device const long* queries [[buffer(0)]],
                         device const long* values [[buffer(1)]],
                         device const uint* table [[buffer(2)]],
                         device uint* query_slot [[buffer(3)]],
                         constant QvKeyTableArgs& args [[buffer(4)]],
                         uint gid [[thread_position_in_grid]]) {
  const ulong q = ulong(gid);
  if (q >= args.query_count) {
    return;
  }
  const long value = queries[q];
  ulong i = qv_key_home(value, args.table_mask);
  uint found = QV_KEY_EMPTY;
  for (ulong probes = 0; probes <= args.table_mask; ++probes) {
    const uint held = table[i];
    if (held == QV_KEY_EMPTY) {
      break;
    }
    if (ulong(held) < args.value_count && values[held] == value) {
      found = uint(i);
      break;
    }
    i = (i + 1) & args.table_mask;
  }
  query_slot[q] = found;
}

// ---------------------------------------------------------------------------
// Integer keys through a captured index's sorted compact keys (a kind byte,
// then an Integer's zigzag LEB128 varint): one thread per asked value finds
// the first key not below it, kind first. The host checks each answer
// against the key before it and the key at it.
//
// A search first narrows to one block of keys through the fences, every
// block's first key decoded once per index into 16 bytes (a few hundred
// kilobytes for a million keys, so they stay in cache where the keys'
// scattered offsets and bytes would not), then searches the block's keys.
// A fence only steers: the host's check of each answer does not trust it.
// ---------------------------------------------------------------------------

// One block's first key: its kind; an Integer's value or a String's first
// eight bytes (big-endian, zero past its end); `decoded` 0 where the key is
// not read into the word (another kind orders by kind alone, a key of an
// unknown form is read where it is met).
struct QvKeyFence {
  ulong word;
  uint kind;
  uint decoded;
};

struct QvKeyIndexArgs {
  ulong key_count;  // keys; the offsets are one more
  ulong byte_count;
  ulong query_count;
  ulong fence_count;  // keys / block, rounded up
  ulong block;        // keys a fence stands for
};

// Where key k sorts against the Integer `value`: -1 below, 0 equal, 1
// above; 2 where its bytes hold no key of a known form.
// The first byte of the key from `begin` to `end`, QV_KEY_NO_KIND where
// those lie outside the bytes.
#define QV_KEY_NO_KIND 0x100u
static uint qv_key_kind(device const uchar* bytes, ulong byte_count, uint begin, uint end) {
  return begin < end && ulong(end) <= byte_count ? uint(bytes[begin]) : QV_KEY_NO_KIND;
}

// The same for a key whose bounds and kind are read already (a search
// reads those for all its values first, so their reads overlap).
static int qv_key_index_order_of(device const uchar* bytes, uint begin, uint end, uint kind, long value);

static int qv_key_index_order(device const uint* offsets, device const uchar* bytes, ulong byte_count, ulong k,
                              long value) {
  const uint begin = offsets[k];
  const uint end = offsets[k + 1];
  return qv_key_index_order_of(bytes, begin, end, qv_key_kind(bytes, byte_count, begin, end), value);
}

static int qv_key_index_order_of(device const uchar* bytes, uint begin, uint end, uint kind, long value) {
  if (kind >= 0x80u) {
    return 2;
  }
  if (kind != 1u) {
    return kind < 1u ? -1 : 1;
  }
  ulong z = 0;
  uint shift = 0;
  uint i = begin + 1;
  bool done = false;
  while (i < end && shift < 64u) {
    const uint b = uint(bytes[i]);
    z |= ulong(b & 0x7fu) << shift;
    ++i;
    shift += 7u;
    if ((b & 0x80u) == 0u) {
      done = true;
      break;
    }
  }
  if (!done || i != end) {
    return 2;
  }
  const long held = long(z >> 1) ^ -long(z & 1ul);
  return held < value ? -1 : held == value ? 0 : 1;
}

// Asked values a thread searches side by side: their steps are
// independent, so the core overlaps their reads, where one search waits on
// each of its reads in turn.
#define QV_KEY_LANES 8

// Where fence f's key sorts against the Integer `value`, as
// qv_key_index_order places it.
static int qv_key_fence_order(device const QvKeyFence* fences, device const uint* offsets, device const uchar* bytes,
                              ulong byte_count, ulong block, ulong f, long value) {
  const QvKeyFence fence = fences[f];
  if (fence.decoded == 0) {
    return qv_key_index_order(offsets, bytes, byte_count, f * block, value);
  }
  if (fence.kind != 1u) {
    return fence.kind < 1u ? -1 : 1;
  }
  const long held = long(fence.word);
  return held < value ? -1 : held == value ? 0 : 1;
}

// A search's first probe where the value would lie were the keys evenly
// spaced, then a few steps doubling away from it until one passes the
// value, then halving: one or two probes where the keys are dense, a few
// more than a halving search's where they are not. The guess only
// steers; every step keeps the answer inside [left, right).
#define QV_KEY_NO_GUESS 0xfffffffffffffffful
// The longest doubling step: a guess this far off is no better than none,
// so the rest halves what is left.
#define QV_KEY_GALLOP 16u

// Of n places from a key holding `low` (place 0) to one holding `high`
// (place n), where `value` lies were the keys evenly spaced.
static ulong qv_key_guess(long low, long high, long value, ulong n) {
  if (value <= low) {
    return 0;
  }
  if (value >= high) {
    return n;
  }
  // Both spans cut to 32 bits, so their product with n stays in 64.
  ulong span = ulong(high) - ulong(low);
  ulong part = ulong(value) - ulong(low);
  const uint bits = 64u - uint(clz(span));
  const uint cut = bits > 32u ? bits - 32u : 0u;
  span >>= cut;
  part >>= cut;
  return span == 0 ? 0 : min(n, part * min(n, 0xfffffffful) / span);
}

// The place a lane probes next in [left, right) (left < right): its guess,
// else `gap` past the last probe on its side `dir`, else the middle.
static ulong qv_key_probe(ulong left, ulong right, ulong guess, ulong gap, int dir) {
  if (guess != QV_KEY_NO_GUESS) {
    return min(max(guess, left), right - 1);
  }
  if (dir > 0) {
    return left + min(gap, right - left) - 1;
  }
  if (dir < 0) {
    return right - min(gap, right - left);
  }
  return left + (right - left) / 2;
}

// A probe's step: below the value, the answer lies past the probe; else
// at or before it; a key of no known form ends the search. A first probe
// sets the side the steps double on; a step that passes the value turns
// the rest to halving. Selects, not branches, so no lane's guess undoes
// the others' reads.
static void qv_key_step(thread ulong& left, thread ulong& right, thread ulong& guess, thread ulong& gap,
                        thread int& dir, thread bool& failed, ulong p, int order) {
  const bool below = order < 0;
  failed = failed || order == 2;
  right = order == 2 ? left : below ? right : p;
  left = order != 2 && below ? p + 1 : left;
  const bool first_probe = guess != QV_KEY_NO_GUESS;
  const bool on = dir != 0 && (dir > 0) == below && gap < QV_KEY_GALLOP;
  gap = first_probe ? 1 : on ? gap * 2 : gap;
  dir = first_probe ? (below ? 1 : -1) : on ? dir : 0;
  guess = QV_KEY_NO_GUESS;
}

// A fence's Integer, where it is read into its word as one.
static bool qv_key_fence_integer(QvKeyFence fence) { return fence.decoded != 0 && fence.kind == 1u; }

// Per asked value the first key not below it (key_count when none), or
// QV_KEY_EMPTY where a key on the way holds no key of a known form; a
// thread searches QV_KEY_LANES values a step at a time.
kernel void qv_key_index(device const uint* offsets [[buffer(0)]],
                         device const uchar* bytes [[buffer(1)]],
                         device const long* queries [[buffer(2)]],
                         device uint* lower [[buffer(3)]],
                         device const QvKeyFence* fences [[buffer(4)]],
                         constant QvKeyIndexArgs& args [[buffer(5)]],
                         uint gid [[thread_position_in_grid]]) {
  const ulong first = ulong(gid) * QV_KEY_LANES;
  if (first >= args.query_count) {
    return;
  }
  const uint lanes = uint(min(ulong(QV_KEY_LANES), args.query_count - first));
  long value[QV_KEY_LANES];
  ulong left[QV_KEY_LANES];
  ulong right[QV_KEY_LANES];
  ulong guess[QV_KEY_LANES];
  ulong gap[QV_KEY_LANES];
  int dir[QV_KEY_LANES];
  bool failed[QV_KEY_LANES];
  // The fences' guess spans their first and last Integers.
  const bool spread = args.fence_count > 1 && qv_key_fence_integer(fences[0]) &&
                      qv_key_fence_integer(fences[args.fence_count - 1]);
  const long low = spread ? long(fences[0].word) : 0;
  const long high = spread ? long(fences[args.fence_count - 1].word) : 0;
  for (uint l = 0; l < lanes; ++l) {
    value[l] = queries[first + l];
    left[l] = 0;
    right[l] = args.fence_count;
    guess[l] = spread ? qv_key_guess(low, high, value[l], args.fence_count - 1) : QV_KEY_NO_GUESS;
    gap[l] = 1;
    dir[l] = 0;
    failed[l] = false;
  }
  // The first fence not below each value: the answer lies after the fence
  // before it and no later than this one's key.
  bool open = true;
  while (open) {
    open = false;
    for (uint l = 0; l < lanes; ++l) {
      if (left[l] < right[l]) {
        const ulong p = qv_key_probe(left[l], right[l], guess[l], gap[l], dir[l]);
        const int order = qv_key_fence_order(fences, offsets, bytes, args.byte_count, args.block, p, value[l]);
        qv_key_step(left[l], right[l], guess[l], gap[l], dir[l], failed[l], p, order);
        open = open || left[l] < right[l];
      }
    }
  }
  for (uint l = 0; l < lanes; ++l) {
    const ulong at = left[l];
    left[l] = at == 0 ? 0 : (at - 1) * args.block + 1;
    right[l] = failed[l] ? left[l] : min(at * args.block, args.key_count);
    // Within the block, the guess spans its fence's Integer and the next's.
    const bool bounded = at > 0 && at < args.fence_count && qv_key_fence_integer(fences[at - 1]) &&
                         qv_key_fence_integer(fences[at]);
    guess[l] = bounded ? (at - 1) * args.block +
                             qv_key_guess(long(fences[at - 1].word), long(fences[at].word), value[l], args.block)
                       : QV_KEY_NO_GUESS;
    gap[l] = 1;
    dir[l] = 0;
  }
  // Then the first key not below it within that block: each step reads
  // every lane's key bounds, then their kinds, then compares.
  uint begin[QV_KEY_LANES];
  uint end[QV_KEY_LANES];
  uint kind[QV_KEY_LANES];
  ulong probe[QV_KEY_LANES];
  open = true;
  while (open) {
    open = false;
    for (uint l = 0; l < lanes; ++l) {
      probe[l] = left[l] < right[l] ? qv_key_probe(left[l], right[l], guess[l], gap[l], dir[l]) : 0;
      begin[l] = left[l] < right[l] ? offsets[probe[l]] : 0u;
      end[l] = left[l] < right[l] ? offsets[probe[l] + 1] : 0u;
    }
    for (uint l = 0; l < lanes; ++l) {
      kind[l] = qv_key_kind(bytes, args.byte_count, begin[l], end[l]);
    }
    for (uint l = 0; l < lanes; ++l) {
      if (left[l] < right[l]) {
        const int order = qv_key_index_order_of(bytes, begin[l], end[l], kind[l], value[l]);
        qv_key_step(left[l], right[l], guess[l], gap[l], dir[l], failed[l], probe[l], order);
        open = open || left[l] < right[l];
      }
    }
  }
  for (uint l = 0; l < lanes; ++l) {
    lower[first + l] = failed[l] ? QV_KEY_EMPTY : uint(left[l]);
  }
}

// Where the key from `begin` to `end` of kind `kind` (qv_key_kind) sorts
// against the String `text` (its bytes at text_begin for text_length): -1
// below, 0 equal, 1 above, kind first, then bytewise, a prefix first; 2
// where its bytes hold no key of a known form.
static int qv_key_index_text_order_of(device const uchar* bytes, uint begin, uint end, uint kind,
                                      device const uchar* texts, uint text_begin, uint text_length) {
  if (kind >= 0x80u) {
    return 2;
  }
  if (kind != 3u) {
    return kind < 3u ? -1 : 1;
  }
  ulong length = 0;
  uint shift = 0;
  uint i = begin + 1;
  bool done = false;
  while (i < end && shift < 35u) {
    const uint b = uint(bytes[i]);
    length |= ulong(b & 0x7fu) << shift;
    ++i;
    shift += 7u;
    if ((b & 0x80u) == 0u) {
      done = true;
      break;
    }
  }
  if (!done || ulong(end - i) != length) {
    return 2;
  }
  const uint common = min(uint(length), text_length);
  for (uint j = 0; j < common; ++j) {
    const uint a = uint(bytes[i + j]);
    const uint b = uint(texts[text_begin + j]);
    if (a != b) {
      return a < b ? -1 : 1;
    }
  }
  return uint(length) < text_length ? -1 : uint(length) == text_length ? 0 : 1;
}

struct QvKeyIndexTextArgs {
  ulong key_count;
  ulong byte_count;
  ulong query_count;
  ulong text_byte_count;
  ulong fence_count;
  ulong block;
  ulong slot_count;  // the text slots' count, a power of two; 0 for none
};

// A text's FNV-1a hash, as the host files the index's texts by it.
static ulong qv_key_text_fnv(device const uchar* texts, uint begin, uint length) {
  ulong h = 0xcbf29ce484222325ul;
  for (uint j = 0; j < length; ++j) {
    h = (h ^ ulong(texts[begin + j])) * 0x100000001b3ul;
  }
  return h;
}

// Where a fence's key sorts against the asked text whose first eight bytes
// are `prefix`: fence words that differ order their texts alike (a shorter
// text's zeros sort first, as a prefix does); equal words leave the order
// to the key itself (3).
static int qv_key_fence_text_order(QvKeyFence fence, ulong prefix) {
  if (fence.decoded != 0 && fence.kind != 3u) {
    return fence.kind < 3u ? -1 : 1;
  }
  if (fence.decoded != 0 && fence.word != prefix) {
    return fence.word < prefix ? -1 : 1;
  }
  return 3;
}

// Per asked text (its bytes from text_offsets[q] to text_offsets[q + 1])
// the first key not below it, or QV_KEY_EMPTY where a key on the way holds
// no key of a known form; a thread searches QV_KEY_LANES texts a step at a
// time, as qv_key_index does.
kernel void qv_key_index_text(device const uint* offsets [[buffer(0)]],
                              device const uchar* bytes [[buffer(1)]],
                              device const uint* text_offsets [[buffer(2)]],
                              device const uchar* texts [[buffer(3)]],
                              device uint* lower [[buffer(4)]],
                              device const QvKeyFence* fences [[buffer(5)]],
                              device const ulong* slots [[buffer(6)]],
                              constant QvKeyIndexTextArgs& args [[buffer(7)]],
                              uint gid [[thread_position_in_grid]]) {
  const ulong first = ulong(gid) * QV_KEY_LANES;
  if (first >= args.query_count) {
    return;
  }
  const uint lanes = uint(min(ulong(QV_KEY_LANES), args.query_count - first));
  uint begin[QV_KEY_LANES];
  uint length[QV_KEY_LANES];
  ulong prefix[QV_KEY_LANES];
  ulong left[QV_KEY_LANES];
  ulong right[QV_KEY_LANES];
  bool failed[QV_KEY_LANES];
  for (uint l = 0; l < lanes; ++l) {
    const uint text_begin = text_offsets[first + l];
    const uint text_end = text_offsets[first + l + 1];
    failed[l] = text_begin > text_end || ulong(text_end) > args.text_byte_count;
    begin[l] = failed[l] ? 0u : text_begin;
    length[l] = failed[l] ? 0u : text_end - text_begin;
    ulong word = 0;
    for (uint j = 0; j < 8u; ++j) {
      const ulong b = j < length[l] ? ulong(texts[begin[l] + j]) : 0ul;
      word |= b << (56u - 8u * j);
    }
    prefix[l] = word;
  }
  // A stored text is found by its hash among the index's texts (each slot
  // its hash's top half and its key's place plus one, filed in key order
  // from the hash's home slot on): the key it names equals the text, so it
  // is the first key not below it. Others are searched for.
  uint hit[QV_KEY_LANES];
  for (uint l = 0; l < lanes; ++l) {
    hit[l] = QV_KEY_EMPTY;
    if (failed[l] || args.slot_count == 0) {
      continue;
    }
    const ulong h = qv_key_text_fnv(texts, begin[l], length[l]);
    const ulong mask = args.slot_count - 1;
    ulong at = h & mask;
    for (ulong n = 0; n < args.slot_count; ++n) {
      const ulong slot = slots[at];
      if (slot == 0ul) {
        break;
      }
      const ulong k = (slot & 0xfffffffful) - 1ul;
      if (uint(slot >> 32) == uint(h >> 32) && k < args.key_count) {
        const uint kb = offsets[k];
        const uint ke = offsets[k + 1];
        if (qv_key_index_text_order_of(bytes, kb, ke, qv_key_kind(bytes, args.byte_count, kb, ke), texts, begin[l],
                                       length[l]) == 0) {
          hit[l] = uint(k);
          break;
        }
      }
      at = (at + 1) & mask;
    }
  }
  for (uint l = 0; l < lanes; ++l) {
    left[l] = 0;
    right[l] = failed[l] || hit[l] != QV_KEY_EMPTY ? 0 : args.fence_count;
  }
  // The first fence not below each text, then the first key not below it
  // within the block before that fence's key.
  // Texts often share their first eight bytes, so a step reads the fences,
  // then the keys of the lanes whose fence left the order open (their
  // bounds, then their kinds), then compares.
  int fenced[QV_KEY_LANES];
  uint key_begin[QV_KEY_LANES];
  uint key_end[QV_KEY_LANES];
  uint kind[QV_KEY_LANES];
  bool open = true;
  while (open) {
    open = false;
    for (uint l = 0; l < lanes; ++l) {
      const ulong mid = left[l] + (right[l] - left[l]) / 2;
      fenced[l] = left[l] < right[l] ? qv_key_fence_text_order(fences[mid], prefix[l]) : 0;
    }
    for (uint l = 0; l < lanes; ++l) {
      const ulong k = (left[l] + (right[l] - left[l]) / 2) * args.block;
      key_begin[l] = fenced[l] == 3 ? offsets[k] : 0u;
      key_end[l] = fenced[l] == 3 ? offsets[k + 1] : 0u;
    }
    for (uint l = 0; l < lanes; ++l) {
      kind[l] = qv_key_kind(bytes, args.byte_count, key_begin[l], key_end[l]);
    }
    for (uint l = 0; l < lanes; ++l) {
      if (left[l] < right[l]) {
        const ulong mid = left[l] + (right[l] - left[l]) / 2;
        const int order = fenced[l] != 3 ? fenced[l]
                                         : qv_key_index_text_order_of(bytes, key_begin[l], key_end[l], kind[l], texts,
                                                                      begin[l], length[l]);
        failed[l] = failed[l] || order == 2;
        right[l] = order == 2 ? left[l] : order < 0 ? right[l] : mid;
        left[l] = order < 0 ? mid + 1 : left[l];
        open = open || left[l] < right[l];
      }
    }
  }
  for (uint l = 0; l < lanes; ++l) {
    const ulong at = left[l];
    left[l] = at == 0 ? 0 : (at - 1) * args.block + 1;
    right[l] = failed[l] ? left[l] : min(at * args.block, args.key_count);
    if (hit[l] != QV_KEY_EMPTY) {
      left[l] = hit[l];
      right[l] = hit[l];
    }
  }
  open = true;
  while (open) {
    open = false;
    for (uint l = 0; l < lanes; ++l) {
      const ulong mid = left[l] + (right[l] - left[l]) / 2;
      key_begin[l] = left[l] < right[l] ? offsets[mid] : 0u;
      key_end[l] = left[l] < right[l] ? offsets[mid + 1] : 0u;
    }
    for (uint l = 0; l < lanes; ++l) {
      kind[l] = qv_key_kind(bytes, args.byte_count, key_begin[l], key_end[l]);
    }
    for (uint l = 0; l < lanes; ++l) {
      if (left[l] < right[l]) {
        const ulong mid = left[l] + (right[l] - left[l]) / 2;
        const int order =
            qv_key_index_text_order_of(bytes, key_begin[l], key_end[l], kind[l], texts, begin[l], length[l]);
        failed[l] = failed[l] || order == 2;
        right[l] = order == 2 ? left[l] : order < 0 ? right[l] : mid;
        left[l] = order < 0 ? mid + 1 : left[l];
        open = open || left[l] < right[l];
      }
    }
  }
  for (uint l = 0; l < lanes; ++l) {
    lower[first + l] = failed[l] ? QV_KEY_EMPTY : uint(left[l]);
  }
}

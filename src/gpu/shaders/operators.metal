#include <metal_stdlib>
using namespace metal;

// Threadgroup arrays are declared through this name, so that a native build
// of the text can give them storage shared by the lanes of a group.
#ifndef QV_THREADGROUP_ARRAY
#define QV_THREADGROUP_ARRAY threadgroup
#endif

// Resident layer bytes: observed 0, knowledge 1, workspace 2.
constant uint QV_MAX_LAYER = 2;
constant ulong QV_MAX_LAYER_UL = 2;
constant ulong QV_MAX_LAYER_MASK = (1ul << (QV_MAX_LAYER_UL + 1)) - 1;

// ---------------------------------------------------------------------------
// Device primitives: bounded scans, integer bounds, group summary, stable
// selection, radix passes, top-k. They write plain arrays; their callers
// check shapes before and totals after.
// ---------------------------------------------------------------------------

constant uint QV_SORT_RADIX = 256;
constant uint QV_SORT_THREADS = 256;
constant uint QV_SORT_TILE_ROWS = 1024;
constant uint QV_TOP_K_LIMIT = 256;

struct BoundedScanArgs {
  ulong row_count;
  ulong block_count;
  long cap;
};

struct IntegerBoundArgs {
  ulong sorted_count;
  ulong needle_count;
  uint upper;
};

struct IntegerGroupSummaryArgs {
  ulong row_count;
  ulong group_count;
};

struct StableSelectionArgs {
  ulong row_count;
  ulong block_count;  // tiles of tile_rows rows, one thread each
  ulong tile_rows;
};

// merged_nulls: this byte pass also places the nulls (before every digit,
// shifted up by one, or after them as digit 255), so the separate null pass
// is left out; the host asks for it only when no present row has digit 255.
struct StableRadixArgs {
  ulong row_count;
  ulong block_count;
  uint digit_pass;
  uint descending;
  uint nullable;
  uint nulls_first;
  uint value_type;
  uint merged_nulls;
};

struct StableTopKArgs {
  ulong row_count;
  ulong candidate_count;
  uint limit;
  uint descending;
  uint nulls_first;
  uint every_row;
  ulong bound_row;
  uint tile_rows;
  uint tile_stride;
  uint bounded;
  uint reserved;
};

struct StableF32TopKArgs {
  ulong row_count;
  uint limit;
  uint descending;
};

// Addition clamped to cap, tested so that nothing overflows for a positive right.
inline long qv_bounded_scan_add(long left, long right, long cap) {
  if (left >= cap || right >= cap || (right > 0 && left > cap - right)) {
    return cap;
  }
  long sum = as_type<long>(as_type<ulong>(left) + as_type<ulong>(right));
  return min(sum, cap);
}

kernel void qv_bounded_scan_local(device const long* values [[buffer(0)]],
                                  device long* local_prefix [[buffer(1)]],
                                  device long* block_offsets [[buffer(2)]],
                                  constant BoundedScanArgs& args [[buffer(3)]],
                                  uint lane [[thread_index_in_threadgroup]],
                                  uint block [[threadgroup_position_in_grid]]) {
  QV_THREADGROUP_ARRAY long scan[256];
  ulong row = ulong(block) * QV_SORT_THREADS + lane;
  scan[lane] = row < args.row_count ? min(values[row], args.cap) : 0;
  threadgroup_barrier(mem_flags::mem_threadgroup);
  for (uint offset = 1; offset < QV_SORT_THREADS; offset <<= 1) {
    long before = lane >= offset ? scan[lane - offset] : 0;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    scan[lane] = qv_bounded_scan_add(scan[lane], before, args.cap);
    threadgroup_barrier(mem_flags::mem_threadgroup);
  }
  if (row < args.row_count) {
    local_prefix[row] = scan[lane];
  }
  if (lane == QV_SORT_THREADS - 1) {
    block_offsets[block] = scan[lane];
  }
}

kernel void qv_bounded_scan_block_offsets(device long* block_offsets [[buffer(0)]],
                                          constant BoundedScanArgs& args [[buffer(1)]],
                                          uint gid [[thread_position_in_grid]]) {
  if (gid != 0) {
    return;
  }
  long running = 0;
  for (ulong b = 0; b < args.block_count; ++b) {
    long total = block_offsets[b];
    block_offsets[b] = running;
    running = qv_bounded_scan_add(running, total, args.cap);
  }
}

kernel void qv_bounded_scan_add_offsets(device const long* local_prefix [[buffer(0)]],
                                        device const long* block_offsets [[buffer(1)]],
                                        device long* output [[buffer(2)]],
                                        constant BoundedScanArgs& args [[buffer(3)]],
                                        uint gid [[thread_position_in_grid]]) {
  ulong row = gid;
  if (row >= args.row_count) {
    return;
  }
  output[row] = qv_bounded_scan_add(local_prefix[row], block_offsets[row / QV_SORT_THREADS], args.cap);
}

inline ulong qv_integer_bound_search(device const long* sorted, ulong low, ulong high, long needle, uint upper) {
  while (low < high) {
    ulong middle = low + (high - low) / 2;
    bool right = upper != 0 ? sorted[middle] <= needle : sorted[middle] < needle;
    if (right) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

kernel void qv_integer_bound(device const long* sorted [[buffer(0)]],
                             device const long* needles [[buffer(1)]],
                             device long* output [[buffer(2)]],
                             constant IntegerBoundArgs& args [[buffer(3)]],
                             uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.needle_count) {
    return;
  }
  output[i] = long(qv_integer_bound_search(sorted, 0, args.sorted_count, needles[i], args.upper));
}

kernel void qv_integer_bound_ranges(device const long* sorted [[buffer(0)]],
                                    device const long* needles [[buffer(1)]],
                                    device const long* ranges [[buffer(2)]],
                                    device long* output [[buffer(3)]],
                                    constant IntegerBoundArgs& args [[buffer(4)]],
                                    uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.needle_count) {
    return;
  }
  long n = long(args.sorted_count);
  long start = clamp(ranges[i], 0l, n);
  long end = clamp(ranges[args.needle_count + i], start, n);
  output[i] = long(qv_integer_bound_search(sorted, ulong(start), ulong(end), needles[i], args.upper));
}

kernel void qv_integer_group_summary(device const long* values [[buffer(0)]],
                                     device const uchar* validity [[buffer(1)]],
                                     device const uint* group_starts [[buffer(2)]],
                                     device long* output [[buffer(3)]],
                                     constant IntegerGroupSummaryArgs& args [[buffer(4)]],
                                     uint lane [[thread_index_in_threadgroup]],
                                     uint group [[threadgroup_position_in_grid]]) {
  QV_THREADGROUP_ARRAY long counts[256];
  QV_THREADGROUP_ARRAY ulong sums[256];
  QV_THREADGROUP_ARRAY long minima[256];
  QV_THREADGROUP_ARRAY long maxima[256];
  ulong g = group;
  bool live = g < args.group_count;
  ulong first = live ? ulong(group_starts[g]) : 0;
  ulong last = live ? (g + 1 < args.group_count ? ulong(group_starts[g + 1]) : args.row_count) : 0;
  long count = 0;
  ulong sum = 0;
  long lowest = 9223372036854775807l;
  long highest = -9223372036854775807l - 1;
  for (ulong row = first + lane; row < last; row += QV_SORT_THREADS) {
    if (validity[row] == 0) {
      continue;
    }
    long v = values[row];
    count += 1;
    sum += as_type<ulong>(v);
    lowest = min(lowest, v);
    highest = max(highest, v);
  }
  counts[lane] = count;
  sums[lane] = sum;
  minima[lane] = lowest;
  maxima[lane] = highest;
  threadgroup_barrier(mem_flags::mem_threadgroup);
  for (uint width = QV_SORT_THREADS / 2; width > 0; width >>= 1) {
    if (lane < width) {
      counts[lane] += counts[lane + width];
      sums[lane] += sums[lane + width];
      minima[lane] = min(minima[lane], minima[lane + width]);
      maxima[lane] = max(maxima[lane], maxima[lane + width]);
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
  }
  if (lane == 0 && live) {
    ulong groups = args.group_count;
    bool any = counts[0] != 0;
    output[g] = counts[0];
    output[groups + g] = as_type<long>(sums[0]);
    output[2 * groups + g] = any ? minima[0] : 0;
    output[3 * groups + g] = any ? maxima[0] : 0;
  }
}

// One thread a tile: its count of selected rows. A tile is scanned by one
// thread rather than a group's lanes in step, so no barrier phases and no
// per-row prefix are needed; the scatter scans the tile again.
kernel void qv_stable_selection_local_scan(device const uchar* mask [[buffer(0)]],
                                           device uint* block_offsets [[buffer(1)]],
                                           constant StableSelectionArgs& args [[buffer(2)]],
                                           uint gid [[thread_position_in_grid]]) {
  ulong tile = gid;
  if (tile >= args.block_count) {
    return;
  }
  ulong first = tile * args.tile_rows;
  ulong last = min(args.row_count, first + args.tile_rows);
  uint count = 0u;
  for (ulong row = first; row < last; ++row) {
    count += mask[row] != 0 ? 1u : 0u;
  }
  block_offsets[tile] = count;
}

kernel void qv_stable_selection_block_offsets(device uint* block_offsets [[buffer(0)]],
                                              device uint* output [[buffer(1)]],
                                              constant StableSelectionArgs& args [[buffer(2)]],
                                              uint gid [[thread_position_in_grid]]) {
  if (gid != 0) {
    return;
  }
  uint running = 0;
  for (ulong b = 0; b < args.block_count; ++b) {
    uint count = block_offsets[b];
    block_offsets[b] = running;
    running += count;
  }
  output[args.row_count] = running;
}

// One thread a tile: its selected rows, ascending, from the tile's offset.
kernel void qv_stable_selection_scatter(device const uchar* mask [[buffer(0)]],
                                        device const uint* block_offsets [[buffer(1)]],
                                        device uint* output [[buffer(2)]],
                                        constant StableSelectionArgs& args [[buffer(3)]],
                                        uint gid [[thread_position_in_grid]]) {
  ulong tile = gid;
  if (tile >= args.block_count) {
    return;
  }
  ulong first = tile * args.tile_rows;
  ulong last = min(args.row_count, first + args.tile_rows);
  uint at = block_offsets[tile];
  for (ulong row = first; row < last; ++row) {
    if (mask[row] != 0) {
      output[at] = uint(row);
      at += 1u;
    }
  }
}

// The unsigned key of a fixed-width pass; signed keys have their top bit
// flipped so that signed order becomes unsigned order.
inline ulong qv_sort_key(device const uchar* values, ulong row, uint value_type, uint descending) {
  ulong key;
  if (value_type == 0) {
    key = values[row];
  } else if (value_type == 1) {
    key = ((device const uint*)values)[row];
  } else {
    key = as_type<ulong>(((device const long*)values)[row]) ^ 0x8000000000000000ul;
  }
  if (descending != 0) {
    key = ~key;
    if (value_type == 0) {
      key &= 0xfful;
    } else if (value_type == 1) {
      key &= 0xfffffffful;
    }
  }
  return key;
}

inline uint qv_radix_digit(device const uchar* values, device const uchar* validity, ulong row,
                           constant StableRadixArgs& args) {
  bool valid = args.nullable == 0 || validity[row] != 0;
  if (args.nullable != 0 && args.digit_pass == 8) {
    return args.nulls_first != 0 ? (valid ? 1u : 0u) : (valid ? 0u : 1u);
  }
  if (!valid) {
    return args.merged_nulls != 0 && args.nulls_first == 0 ? 255u : 0u;
  }
  uint digit = uint((qv_sort_key(values, row, args.value_type, args.descending) >> (8 * args.digit_pass)) & 0xfful);
  return args.merged_nulls != 0 && args.nulls_first != 0 ? digit + 1u : digit;
}

inline uint qv_encoded_radix_digit(device const uint* offsets, device const uchar* digits,
                                   device const uchar* validity, ulong row, constant StableRadixArgs& args) {
  bool valid = validity[row] != 0;
  uint width = args.value_type;
  if (args.digit_pass == width) {
    return args.nulls_first != 0 ? (valid ? 1u : 0u) : (valid ? 0u : 1u);
  }
  if (!valid) {
    return 0;
  }
  uint start = offsets[row];
  uint length = offsets[row + 1] - start;
  uint index = width - 1 - args.digit_pass;
  uint digit = index < length ? uint(digits[start + index]) : 0u;
  return args.descending != 0 ? 255u - digit : digit;
}

// Also keeps each position's digit for the pass's scatter, which then
// reads it in order instead of gathering the key again. One thread a tile:
// its counts need no barriers nor threadgroup memory.
kernel void qv_stable_radix_histogram(device const uchar* values [[buffer(0)]],
                                      device const uchar* validity [[buffer(1)]],
                                      device const long* input_positions [[buffer(2)]],
                                      device uint* histograms [[buffer(3)]],
                                      device uchar* position_digits [[buffer(4)]],
                                      constant StableRadixArgs& args [[buffer(5)]],
                                      uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.block_count) {
    return;
  }
  uint counters[QV_SORT_RADIX];
  for (uint d = 0; d < QV_SORT_RADIX; ++d) {
    counters[d] = 0u;
  }
  ulong start = ulong(gid) * QV_SORT_TILE_ROWS;
  ulong end = min(start + ulong(QV_SORT_TILE_ROWS), args.row_count);
  for (ulong position = start; position < end; ++position) {
    uint digit = qv_radix_digit(values, validity, ulong(input_positions[position]), args);
    position_digits[position] = uchar(digit);
    if (digit < QV_SORT_RADIX) {
      counters[digit] += 1u;
    }
  }
  for (uint d = 0; d < QV_SORT_RADIX; ++d) {
    histograms[ulong(gid) * QV_SORT_RADIX + d] = counters[d];
  }
}

// The encoded pass keeps each position's digit too, so that its scatter is
// the fixed-width one. One thread a tile.
kernel void qv_stable_encoded_radix_histogram(device const uint* offsets [[buffer(0)]],
                                              device const uchar* digits [[buffer(1)]],
                                              device const uchar* validity [[buffer(2)]],
                                              device const long* input_positions [[buffer(3)]],
                                              device uint* histograms [[buffer(4)]],
                                              device uchar* position_digits [[buffer(5)]],
                                              constant StableRadixArgs& args [[buffer(6)]],
                                              uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.block_count) {
    return;
  }
  uint counters[QV_SORT_RADIX];
  for (uint d = 0; d < QV_SORT_RADIX; ++d) {
    counters[d] = 0u;
  }
  ulong start = ulong(gid) * QV_SORT_TILE_ROWS;
  ulong end = min(start + ulong(QV_SORT_TILE_ROWS), args.row_count);
  for (ulong position = start; position < end; ++position) {
    uint digit = qv_encoded_radix_digit(offsets, digits, validity, ulong(input_positions[position]), args);
    position_digits[position] = uchar(digit);
    counters[digit] += 1u;
  }
  for (uint d = 0; d < QV_SORT_RADIX; ++d) {
    histograms[ulong(gid) * QV_SORT_RADIX + d] = counters[d];
  }
}

// The offsets are a prefix over tiles, digit by digit, taken over chunks of
// QV_SORT_CHUNK_TILES tiles: each chunk's rows of each digit, then (one
// thread a digit) the rows of each digit in earlier chunks and in all, then
// each chunk's tiles in order. The chunk passes' threads take
// QV_SORT_LANE_DIGITS digits of one chunk each, so that each reads a tile's
// counts of its digits as one line and the passes spread over every core.
constant uint QV_SORT_CHUNK_TILES = 32;
constant uint QV_SORT_LANE_DIGITS = 16;
constant uint QV_SORT_LANES = QV_SORT_RADIX / QV_SORT_LANE_DIGITS;

inline ulong qv_radix_chunks(ulong tiles) { return (tiles + QV_SORT_CHUNK_TILES - 1) / QV_SORT_CHUNK_TILES; }

// Each chunk's rows of each digit (chunk-major, QV_SORT_RADIX a chunk).
kernel void qv_stable_radix_chunk_totals(device const uint* histograms [[buffer(0)]],
                                         device ulong* chunk_rows [[buffer(1)]],
                                         constant StableRadixArgs& args [[buffer(2)]],
                                         uint gid [[thread_position_in_grid]]) {
  ulong chunk = ulong(gid) / QV_SORT_LANES;
  if (chunk >= qv_radix_chunks(args.block_count)) {
    return;
  }
  uint first = (gid % QV_SORT_LANES) * QV_SORT_LANE_DIGITS;
  ulong sums[QV_SORT_LANE_DIGITS];
  for (uint j = 0; j < QV_SORT_LANE_DIGITS; ++j) {
    sums[j] = 0;
  }
  ulong end = min((chunk + 1) * QV_SORT_CHUNK_TILES, args.block_count);
  for (ulong b = chunk * QV_SORT_CHUNK_TILES; b < end; ++b) {
    for (uint j = 0; j < QV_SORT_LANE_DIGITS; ++j) {
      sums[j] += histograms[b * QV_SORT_RADIX + first + j];
    }
  }
  for (uint j = 0; j < QV_SORT_LANE_DIGITS; ++j) {
    chunk_rows[chunk * QV_SORT_RADIX + first + j] = sums[j];
  }
}

// Rows of each digit over every tile, one thread a digit; each chunk's
// count of the digit becomes the digit's rows in the chunks before it.
kernel void qv_stable_radix_totals(device ulong* chunk_rows [[buffer(0)]],
                                   device ulong* totals [[buffer(1)]],
                                   constant StableRadixArgs& args [[buffer(2)]],
                                   uint digit [[thread_position_in_grid]]) {
  if (digit >= QV_SORT_RADIX) {
    return;
  }
  ulong total = 0;
  ulong chunks = qv_radix_chunks(args.block_count);
  for (ulong c = 0; c < chunks; ++c) {
    ulong rows = chunk_rows[c * QV_SORT_RADIX + digit];
    chunk_rows[c * QV_SORT_RADIX + digit] = total;
    total += rows;
  }
  totals[digit] = total;
}

// Where each tile's rows of a digit start: after every row of a smaller
// digit, then after that digit's rows in earlier chunks, then in the
// chunk's earlier tiles.
kernel void qv_stable_radix_offsets(device const uint* histograms [[buffer(0)]],
                                    device const ulong* totals [[buffer(1)]],
                                    device const ulong* chunk_rows [[buffer(2)]],
                                    device ulong* offsets [[buffer(3)]],
                                    constant StableRadixArgs& args [[buffer(4)]],
                                    uint gid [[thread_position_in_grid]]) {
  ulong chunk = ulong(gid) / QV_SORT_LANES;
  if (chunk >= qv_radix_chunks(args.block_count)) {
    return;
  }
  uint first = (gid % QV_SORT_LANES) * QV_SORT_LANE_DIGITS;
  ulong smaller = 0;
  for (uint d = 0; d < first; ++d) {
    smaller += totals[d];
  }
  ulong running[QV_SORT_LANE_DIGITS];
  for (uint j = 0; j < QV_SORT_LANE_DIGITS; ++j) {
    running[j] = smaller + chunk_rows[chunk * QV_SORT_RADIX + first + j];
    smaller += totals[first + j];
  }
  ulong end = min((chunk + 1) * QV_SORT_CHUNK_TILES, args.block_count);
  for (ulong b = chunk * QV_SORT_CHUNK_TILES; b < end; ++b) {
    for (uint j = 0; j < QV_SORT_LANE_DIGITS; ++j) {
      offsets[b * QV_SORT_RADIX + first + j] = running[j];
      running[j] += histograms[b * QV_SORT_RADIX + first + j];
    }
  }
}

// Places one tile's rows by counting: each digit's rows go after the rows
// of that digit in earlier tiles, in arrival order, which is what a stable
// ranking of the tile gives. One thread walks the tile's digits, kept by the
// pass's histogram; a walk is far less work than ranking the tile by a
// sorting network, and needs no barriers.
kernel void qv_stable_radix_scatter(device const uchar* position_digits [[buffer(0)]],
                                    device const long* input_positions [[buffer(1)]],
                                    device const ulong* offsets [[buffer(2)]],
                                    device long* output_positions [[buffer(3)]],
                                    constant StableRadixArgs& args [[buffer(4)]],
                                    uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.block_count) {
    return;
  }
  ulong next[QV_SORT_RADIX];
  for (uint d = 0; d < QV_SORT_RADIX; ++d) {
    next[d] = offsets[ulong(gid) * QV_SORT_RADIX + d];
  }
  ulong start = ulong(gid) * QV_SORT_TILE_ROWS;
  ulong end = min(start + ulong(QV_SORT_TILE_ROWS), args.row_count);
  for (ulong position = start; position < end; ++position) {
    uint digit = uint(position_digits[position]);
    ulong destination = next[digit];
    next[digit] = destination + 1;
    output_positions[destination] = input_positions[position];
  }
}

// The carried passes: each position's key (as qv_sort_key orders it) and,
// in a nullable sort, its validity travel with it from pass to pass, so that
// a pass after the first reads them in position order instead of gathering
// them at the positions. The digits are qv_radix_digit's.
inline uint qv_carried_radix_digit(ulong key, uchar valid_byte, constant StableRadixArgs& args) {
  bool valid = args.nullable == 0 || valid_byte != 0;
  if (args.nullable != 0 && args.digit_pass == 8) {
    return args.nulls_first != 0 ? (valid ? 1u : 0u) : (valid ? 0u : 1u);
  }
  if (!valid) {
    return args.merged_nulls != 0 && args.nulls_first == 0 ? 255u : 0u;
  }
  uint digit = uint((key >> (8 * args.digit_pass)) & 0xfful);
  return args.merged_nulls != 0 && args.nulls_first != 0 ? digit + 1u : digit;
}

// The first carried pass: qv_stable_radix_histogram's counts and digits,
// and each position's key and validity (nullable sorts only) in position
// order.
kernel void qv_stable_radix_lift_histogram(device const uchar* values [[buffer(0)]],
                                           device const uchar* validity [[buffer(1)]],
                                           device const long* input_positions [[buffer(2)]],
                                           device uint* histograms [[buffer(3)]],
                                           device uchar* position_digits [[buffer(4)]],
                                           device ulong* keys [[buffer(5)]],
                                           device uchar* key_valid [[buffer(6)]],
                                           constant StableRadixArgs& args [[buffer(7)]],
                                           uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.block_count) {
    return;
  }
  uint counters[QV_SORT_RADIX];
  for (uint d = 0; d < QV_SORT_RADIX; ++d) {
    counters[d] = 0u;
  }
  ulong start = ulong(gid) * QV_SORT_TILE_ROWS;
  ulong end = min(start + ulong(QV_SORT_TILE_ROWS), args.row_count);
  for (ulong position = start; position < end; ++position) {
    ulong row = ulong(input_positions[position]);
    uchar valid = args.nullable != 0 ? validity[row] : uchar(1);
    ulong key = qv_sort_key(values, row, args.value_type, args.descending);
    keys[position] = key;
    if (args.nullable != 0) {
      key_valid[position] = valid;
    }
    uint digit = qv_carried_radix_digit(key, valid, args);
    position_digits[position] = uchar(digit);
    if (digit < QV_SORT_RADIX) {
      counters[digit] += 1u;
    }
  }
  for (uint d = 0; d < QV_SORT_RADIX; ++d) {
    histograms[ulong(gid) * QV_SORT_RADIX + d] = counters[d];
  }
}

// A later carried pass's counts and digits, from the carried keys.
kernel void qv_stable_radix_carried_histogram(device const ulong* keys [[buffer(0)]],
                                              device const uchar* key_valid [[buffer(1)]],
                                              device uint* histograms [[buffer(2)]],
                                              device uchar* position_digits [[buffer(3)]],
                                              constant StableRadixArgs& args [[buffer(4)]],
                                              uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.block_count) {
    return;
  }
  uint counters[QV_SORT_RADIX];
  for (uint d = 0; d < QV_SORT_RADIX; ++d) {
    counters[d] = 0u;
  }
  ulong start = ulong(gid) * QV_SORT_TILE_ROWS;
  ulong end = min(start + ulong(QV_SORT_TILE_ROWS), args.row_count);
  for (ulong position = start; position < end; ++position) {
    uchar valid = args.nullable != 0 ? key_valid[position] : uchar(1);
    uint digit = qv_carried_radix_digit(keys[position], valid, args);
    position_digits[position] = uchar(digit);
    if (digit < QV_SORT_RADIX) {
      counters[digit] += 1u;
    }
  }
  for (uint d = 0; d < QV_SORT_RADIX; ++d) {
    histograms[ulong(gid) * QV_SORT_RADIX + d] = counters[d];
  }
}

// qv_stable_radix_scatter that moves each position's key and validity
// (nullable sorts only) with it.
kernel void qv_stable_radix_carried_scatter(device const uchar* position_digits [[buffer(0)]],
                                            device const long* input_positions [[buffer(1)]],
                                            device const ulong* keys [[buffer(2)]],
                                            device const uchar* key_valid [[buffer(3)]],
                                            device const ulong* offsets [[buffer(4)]],
                                            device long* output_positions [[buffer(5)]],
                                            device ulong* output_keys [[buffer(6)]],
                                            device uchar* output_valid [[buffer(7)]],
                                            constant StableRadixArgs& args [[buffer(8)]],
                                            uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.block_count) {
    return;
  }
  ulong next[QV_SORT_RADIX];
  for (uint d = 0; d < QV_SORT_RADIX; ++d) {
    next[d] = offsets[ulong(gid) * QV_SORT_RADIX + d];
  }
  ulong start = ulong(gid) * QV_SORT_TILE_ROWS;
  ulong end = min(start + ulong(QV_SORT_TILE_ROWS), args.row_count);
  for (ulong position = start; position < end; ++position) {
    uint digit = uint(position_digits[position]);
    ulong destination = next[digit];
    next[digit] = destination + 1;
    output_positions[destination] = input_positions[position];
    output_keys[destination] = keys[position];
    if (args.nullable != 0) {
      output_valid[destination] = key_valid[position];
    }
  }
}

// Whether tile entry a orders after entry b by (category, key, position).
inline bool qv_top_key_greater(threadgroup uint* category, threadgroup ulong* key, threadgroup ulong* position, uint a,
                           uint b) {
  if (category[a] != category[b]) {
    return category[a] > category[b];
  }
  if (key[a] != key[b]) {
    return key[a] > key[b];
  }
  return position[a] > position[b];
}

inline void qv_top_k_sort_tile(threadgroup uint* category, threadgroup ulong* key, threadgroup ulong* position,
                               uint lane) {
  for (uint width = 2; width <= QV_SORT_TILE_ROWS; width <<= 1) {
    for (uint stride = width >> 1; stride > 0; stride >>= 1) {
      for (uint k = 0; k < 4; ++k) {
        uint s = lane + k * QV_SORT_THREADS;
        uint partner = s ^ stride;
        if (partner > s) {
          bool ascending = (s & width) == 0;
          if (qv_top_key_greater(category, key, position, s, partner) == ascending) {
            uint c = category[s];
            category[s] = category[partner];
            category[partner] = c;
            ulong v = key[s];
            key[s] = key[partner];
            key[partner] = v;
            ulong p = position[s];
            position[s] = position[partner];
            position[partner] = p;
          }
        }
      }
      threadgroup_barrier(mem_flags::mem_threadgroup);
    }
  }
}

// One top-k entry: the order is (category, key, position), a total order
// since positions are distinct, so any selection keeps the same rows.
struct QvTopEntry {
  uint category;
  ulong key;
  ulong position;
};

inline bool qv_top_entry_after(QvTopEntry a, QvTopEntry b) {
  if (a.category != b.category) {
    return a.category > b.category;
  }
  if (a.key != b.key) {
    return a.key > b.key;
  }
  return a.position > b.position;
}

// Restores the heap below `at`: every entry orders after its children, so
// the root is the last of the kept entries.
inline void qv_top_sift_down(thread QvTopEntry* heap, uint at, uint size) {
  QvTopEntry moving = heap[at];
  while (true) {
    uint child = at * 2 + 1;
    if (child >= size) {
      break;
    }
    if (child + 1 < size && qv_top_entry_after(heap[child + 1], heap[child])) {
      child = child + 1;
    }
    if (!qv_top_entry_after(heap[child], moving)) {
      break;
    }
    heap[at] = heap[child];
    at = child;
  }
  heap[at] = moving;
}

// The (category, key, position) entry of one row.
inline QvTopEntry qv_top_entry_of(device const long* values, device const uchar* validity, ulong row,
                                  constant StableTopKArgs& args) {
  QvTopEntry entry;
  if (validity[row] != 0) {
    ulong bits = as_type<ulong>(values[row]) ^ 0x8000000000000000ul;
    entry.category = args.nulls_first != 0 ? 1u : 0u;
    entry.key = args.descending != 0 ? ~bits : bits;
  } else {
    entry.category = args.nulls_first != 0 ? 0u : 1u;
    entry.key = 0;
  }
  entry.position = row;
  return entry;
}

// One thread a tile of candidates (`tile_rows` of every `tile_stride`): a
// bounded heap keeps the tile's first `limit` entries (most rows only
// compare with its root), which are then written in order; slots a tile
// leaves unfilled hold -1, which later rounds skip. With `bounded`, a row
// ordering after the bound row by (category, key) is dropped unseen: the
// bound row has `limit` rows at or before it, so such a row is never kept.
// Ties with the bound stay, as their positions decide. No barriers, no
// threadgroup memory.
kernel void qv_stable_i64_top_k(device const long* values [[buffer(0)]],
                                device const uchar* validity [[buffer(1)]],
                                device const long* candidates [[buffer(2)]],
                                device long* output [[buffer(3)]],
                                constant StableTopKArgs& args [[buffer(4)]],
                                uint gid [[thread_position_in_grid]]) {
  ulong tile_start = ulong(gid) * ulong(args.tile_stride);
  if (tile_start >= args.candidate_count) {
    return;
  }
  ulong tile_end = min(tile_start + ulong(args.tile_rows), args.candidate_count);
  uint limit = min(args.limit, uint(QV_TOP_K_LIMIT));
  QvTopEntry heap[QV_TOP_K_LIMIT];
  QvTopEntry bound;
  bound.category = 0;
  bound.key = 0;
  bound.position = 0;
  if (args.bounded != 0) {
    bound = qv_top_entry_of(values, validity, args.bound_row, args);
  }
  uint size = 0;
  for (ulong index = tile_start; index < tile_end; ++index) {
    ulong row = ulong(index);
    if (args.every_row == 0) {
      long candidate = candidates[index];
      if (candidate < 0) {
        continue;
      }
      row = ulong(candidate);
    }
    QvTopEntry entry = qv_top_entry_of(values, validity, row, args);
    if (args.bounded != 0 &&
        (entry.category > bound.category || (entry.category == bound.category && entry.key > bound.key))) {
      continue;
    }
    if (size < limit) {
      // Sift up.
      uint at = size;
      size = size + 1;
      while (at > 0) {
        uint parent = (at - 1) / 2;
        if (!qv_top_entry_after(entry, heap[parent])) {
          break;
        }
        heap[at] = heap[parent];
        at = parent;
      }
      heap[at] = entry;
    } else if (qv_top_entry_after(heap[0], entry)) {
      heap[0] = entry;
      qv_top_sift_down(heap, 0, size);
    }
  }
  // The kept entries in order, the last first out of the heap.
  ulong base = ulong(gid) * args.limit;
  uint slots = uint(min(ulong(limit), tile_end - tile_start));
  for (uint unfilled = size; unfilled < slots; ++unfilled) {
    output[base + unfilled] = -1;
  }
  for (uint left = size; left > 0; --left) {
    output[base + left - 1] = as_type<long>(heap[0].position);
    heap[0] = heap[left - 1];
    qv_top_sift_down(heap, 0, left - 1);
  }
}

kernel void qv_stable_f32_top_k(device const float* values [[buffer(0)]],
                                device uint* output [[buffer(1)]],
                                constant StableF32TopKArgs& args [[buffer(2)]],
                                uint lane [[thread_index_in_threadgroup]]) {
  QV_THREADGROUP_ARRAY uint category[1024];
  QV_THREADGROUP_ARRAY ulong key[1024];
  QV_THREADGROUP_ARRAY ulong position[1024];
  for (uint k = 0; k < 4; ++k) {
    uint slot = lane + k * QV_SORT_THREADS;
    if (ulong(slot) < args.row_count) {
      uint bits = as_type<uint>(values[slot]);
      uint ordered = (bits & 0x80000000u) != 0 ? ~bits : bits ^ 0x80000000u;
      category[slot] = 0;
      key[slot] = args.descending != 0 ? ulong(~ordered) : ulong(ordered);
      position[slot] = slot;
    } else {
      category[slot] = 1;
      key[slot] = 0xfffffffffffffffful;
      position[slot] = 0xfffffffffffffffful;
    }
  }
  threadgroup_barrier(mem_flags::mem_threadgroup);
  qv_top_k_sort_tile(category, key, position, lane);
  for (uint k = 0; k < 4; ++k) {
    uint i = lane + k * QV_SORT_THREADS;
    if (i < args.limit) {
      output[i] = uint(position[i]);
    }
  }
}

// ---------------------------------------------------------------------------
// Row-parallel helpers of the sorting, join, grouping and intersection
// drivers: property reads at node rows, gathers, masks and placements. One
// thread per row, no barriers.
// ---------------------------------------------------------------------------

struct RowCountArgs {
  ulong row_count;
};

struct PropertyGatherArgs {
  ulong row_count;
  ulong value_count;
  ulong validity_count;
};

struct JoinPlaceArgs {
  ulong pair_count;
  ulong left_count;
};

// A thread group takes `lanes` consecutive groups, one a lane, so that a
// few groups still spread over the cores.
struct IntegerGroupOrderedArgs {
  ulong row_count;
  ulong group_count;
  uint aggregate;
  uint lanes;
  uint folded;  // a variance's groups a thread: two or four
  uint unused;
};

// The integer values of one property at node rows: a row past either column
// (or the null row) reads as null, as does a row whose validity byte is 0.
kernel void qv_gather_integer_property(device const uint* rows [[buffer(0)]],
                                       device const long* column [[buffer(1)]],
                                       device const uchar* column_validity [[buffer(2)]],
                                       device long* values [[buffer(3)]],
                                       device uchar* validity [[buffer(4)]],
                                       constant PropertyGatherArgs& args [[buffer(5)]],
                                       uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.row_count) {
    return;
  }
  ulong row = rows[i];
  bool present = row < args.validity_count && row < args.value_count && column_validity[row] != 0;
  values[i] = present ? column[row] : 0l;
  validity[i] = present ? uchar(1) : uchar(0);
}

kernel void qv_gather_i64(device const long* source [[buffer(0)]],
                          device const long* index [[buffer(1)]],
                          device long* output [[buffer(2)]],
                          constant RowCountArgs& args [[buffer(3)]],
                          uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.row_count) {
    return;
  }
  output[i] = source[ulong(index[i])];
}

kernel void qv_gather_u8(device const uchar* source [[buffer(0)]],
                         device const long* index [[buffer(1)]],
                         device uchar* output [[buffer(2)]],
                         constant RowCountArgs& args [[buffer(3)]],
                         uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.row_count) {
    return;
  }
  output[i] = source[ulong(index[i])];
}

// u32 values at u32 positions (a compaction's output).
kernel void qv_gather_u32(device const uint* source [[buffer(0)]],
                          device const uint* index [[buffer(1)]],
                          device uint* output [[buffer(2)]],
                          constant RowCountArgs& args [[buffer(3)]],
                          uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.row_count) {
    return;
  }
  output[i] = source[index[i]];
}

// u32 values at i64 positions (a radix order).
kernel void qv_gather_u32_at_i64(device const uint* source [[buffer(0)]],
                                 device const long* index [[buffer(1)]],
                                 device uint* output [[buffer(2)]],
                                 constant RowCountArgs& args [[buffer(3)]],
                                 uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.row_count) {
    return;
  }
  output[i] = source[ulong(index[i])];
}

kernel void qv_widen_u32_i64(device const uint* source [[buffer(0)]],
                             device long* output [[buffer(1)]],
                             constant RowCountArgs& args [[buffer(2)]],
                             uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.row_count) {
    return;
  }
  output[i] = long(source[i]);
}

kernel void qv_iota_i64(device long* output [[buffer(0)]],
                        constant RowCountArgs& args [[buffer(1)]],
                        uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.row_count) {
    return;
  }
  output[i] = long(i);
}

// 1 for the first entry of an ascending u32 vector and each entry that
// differs from the one before it.
kernel void qv_adjacent_distinct_u32(device const uint* sorted [[buffer(0)]],
                                     device uchar* keep [[buffer(1)]],
                                     constant RowCountArgs& args [[buffer(2)]],
                                     uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.row_count) {
    return;
  }
  keep[i] = i == 0 || sorted[i] != sorted[i - 1] ? uchar(1) : uchar(0);
}

// Whether each accumulated value occurs in the candidate set, from its lower
// bound there.
kernel void qv_sorted_hit_mask(device const long* bounds [[buffer(0)]],
                               device const uint* accumulated [[buffer(1)]],
                               device const uint* candidates [[buffer(2)]],
                               device uchar* keep [[buffer(3)]],
                               constant PropertyGatherArgs& args [[buffer(4)]],
                               uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.row_count) {
    return;
  }
  ulong n = args.value_count;
  ulong bound = ulong(bounds[i]);
  bool inside = bound < n;
  ulong clamped = inside ? bound : n - 1;
  keep[i] = inside && candidates[clamped] == accumulated[i] ? uchar(1) : uchar(0);
}

// Present entries per block of 4096 bytes; the host adds the few blocks.
kernel void qv_count_nonzero_u8(device const uchar* mask [[buffer(0)]],
                                device ulong* block_counts [[buffer(1)]],
                                constant RowCountArgs& args [[buffer(2)]],
                                uint gid [[thread_position_in_grid]]) {
  ulong first = ulong(gid) * 4096;
  if (first >= args.row_count) {
    return;
  }
  ulong last = min(first + 4096, args.row_count);
  ulong count = 0;
  for (ulong i = first; i < last; ++i) {
    count += mask[i] != 0 ? 1ul : 0ul;
  }
  block_counts[gid] = count;
}

// Matches of each left value among the sorted present right values.
kernel void qv_join_match_counts(device const long* lower [[buffer(0)]],
                                 device const long* upper [[buffer(1)]],
                                 device const uchar* left_validity [[buffer(2)]],
                                 device long* counts [[buffer(3)]],
                                 constant RowCountArgs& args [[buffer(4)]],
                                 uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.row_count) {
    return;
  }
  counts[i] = left_validity[i] != 0 ? upper[i] - lower[i] : 0l;
}

// Output slot p belongs to the left position whose inclusive prefix first
// exceeds p; its right position is the matching run's entry p - start.
kernel void qv_join_place(device const long* prefix [[buffer(0)]],
                          device const long* counts [[buffer(1)]],
                          device const long* lower [[buffer(2)]],
                          device const long* order [[buffer(3)]],
                          device uint* left [[buffer(4)]],
                          device uint* right [[buffer(5)]],
                          constant JoinPlaceArgs& args [[buffer(6)]],
                          uint gid [[thread_position_in_grid]]) {
  ulong p = gid;
  if (p >= args.pair_count) {
    return;
  }
  ulong owner = qv_integer_bound_search(prefix, 0, args.left_count, long(p), 1u);
  long start = prefix[owner] - counts[owner];
  long sorted_right = long(p) - start + lower[owner];
  left[p] = uint(owner);
  right[p] = uint(order[ulong(sorted_right)]);
}

// 1 where a row of key-ordered rows starts a group: the first row, and a row
// whose key (or null) differs from the row before.
kernel void qv_group_boundaries(device const long* keys [[buffer(0)]],
                                device const uchar* validity [[buffer(1)]],
                                device uchar* starts [[buffer(2)]],
                                constant RowCountArgs& args [[buffer(3)]],
                                uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.row_count) {
    return;
  }
  bool start = i == 0;
  if (!start) {
    bool present = validity[i] != 0;
    bool before = validity[i - 1] != 0;
    start = present != before || (present && keys[i] != keys[i - 1]);
  }
  starts[i] = start ? uchar(1) : uchar(0);
}

// Also 1 where a row of tuple-ordered rows holds another value (or null) of
// a further key than the row before; the first key's starts are set already.
kernel void qv_group_boundaries_further(device const long* keys [[buffer(0)]],
                                        device const uchar* validity [[buffer(1)]],
                                        device uchar* starts [[buffer(2)]],
                                        constant RowCountArgs& args [[buffer(3)]],
                                        uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.row_count || i == 0) {
    return;
  }
  bool present = validity[i] != 0;
  bool before = validity[i - 1] != 0;
  if (present != before || (present && keys[i] != keys[i - 1])) {
    starts[i] = uchar(1);
  }
}

// Each block of 4,096 rows: its least and greatest present key, and 1 where
// it holds a present key (else 0): a key tuple's codes are sized from them.
kernel void qv_group_key_range(device const long* keys [[buffer(0)]],
                               device const uchar* validity [[buffer(1)]],
                               device long* block_range [[buffer(2)]],
                               constant RowCountArgs& args [[buffer(3)]],
                               uint gid [[thread_position_in_grid]]) {
  ulong first = ulong(gid) * 4096;
  if (first >= args.row_count) {
    return;
  }
  ulong last = min(first + 4096, args.row_count);
  long low = 0;
  long high = 0;
  long present = 0;
  for (ulong row = first; row < last; ++row) {
    if (validity[row] == 0) {
      continue;
    }
    long key = keys[row];
    if (present == 0 || key < low) {
      low = key;
    }
    if (present == 0 || key > high) {
      high = key;
    }
    present = 1;
  }
  block_range[3 * ulong(gid)] = low;
  block_range[3 * ulong(gid) + 1] = high;
  block_range[3 * ulong(gid) + 2] = present;
}

struct GroupKeyPackArgs {
  ulong row_count;
  ulong low;
  ulong width;
  ulong first;
};

// Appends one key's code below the codes of the keys before it: 0 for a
// null, else one more than the key's distance from the least key present.
// The words then order as the tuples do (each key ascending, nulls first)
// and are equal exactly where the tuples are.
kernel void qv_group_key_pack(device const long* keys [[buffer(0)]],
                              device const uchar* validity [[buffer(1)]],
                              device long* packed [[buffer(2)]],
                              constant GroupKeyPackArgs& args [[buffer(3)]],
                              uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.row_count) {
    return;
  }
  ulong code = validity[i] != 0 ? ulong(keys[i]) - args.low + 1 : 0;
  ulong before = args.first != 0 ? 0 : ulong(packed[i]) << args.width;
  packed[i] = long(before | code);
}

// 1 where a row of the packed words' stable order holds another word than
// the row before (the first row too): the groups' starts, read through the
// order without a sorted copy of the words.
kernel void qv_group_packed_boundaries(device const long* packed [[buffer(0)]],
                                       device const long* order [[buffer(1)]],
                                       device uchar* starts [[buffer(2)]],
                                       constant RowCountArgs& args [[buffer(3)]],
                                       uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.row_count) {
    return;
  }
  bool start = i == 0 || packed[ulong(order[i])] != packed[ulong(order[i - 1])];
  starts[i] = start ? uchar(1) : uchar(0);
}

// The same over the packed words in sorted order, read in order.
kernel void qv_group_sorted_word_boundaries(device const ulong* words [[buffer(0)]],
                                            device uchar* starts [[buffer(1)]],
                                            constant RowCountArgs& args [[buffer(2)]],
                                            uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.row_count) {
    return;
  }
  bool start = i == 0 || words[i] != words[i - 1];
  starts[i] = start ? uchar(1) : uchar(0);
}

inline double qv_magnitude(double x) { return x < 0.0 ? -x : x; }

// Neumaier's compensated sum, one value at a time.
inline void qv_compensated_add(thread double& sum, thread double& compensation, double x) {
  double t = sum + x;
  if (qv_magnitude(sum) >= qv_magnitude(x)) {
    compensation += (sum - t) + x;
  } else {
    compensation += (x - t) + sum;
  }
  sum = t;
}

// Welford's step, in the host accumulator's order of operations.
inline void qv_welford_step(long v, thread ulong& count, thread double& mean, thread double& m2) {
  count += 1;
  double x = double(v);
  double d = x - mean;
  mean = mean + d / double(count);
  m2 = m2 + d * (x - mean);
}

inline void qv_welford_forms(device long* output, ulong g, ulong count, double mean, double m2) {
  output[6 * g] = 0;
  output[6 * g + 1] = long(count);
  output[6 * g + 2] = 0;
  output[6 * g + 3] = 0;
  output[6 * g + 4] = as_type<long>(mean);
  output[6 * g + 5] = as_type<long>(m2);
}

// The end of group `g`'s rows: the next group's first row, or the rows'
// end after the last group.
inline ulong qv_group_end(device const uint* group_starts, ulong g, constant IntegerGroupOrderedArgs& args) {
  return g + 1 < args.group_count ? ulong(group_starts[g + 1]) : args.row_count;
}

// Welford's forms of four neighbouring groups, one thread: as the paired
// fold below, with four divisions in flight; each group's values still
// fold one at a time in their order. Groups past the last are empty.
inline void qv_welford_four(device const long* values, device const uchar* validity,
                            device const uint* group_starts, device long* output,
                            constant IntegerGroupOrderedArgs& args, ulong thread_index, uint lane) {
  ulong g0 = 4 * thread_index;
  if (lane >= args.lanes || g0 >= args.group_count) {
    return;
  }
  ulong groups = args.group_count;
  ulong at0 = ulong(group_starts[g0]);
  ulong end0 = qv_group_end(group_starts, g0, args);
  ulong at1 = end0;
  ulong end1 = g0 + 1 < groups ? qv_group_end(group_starts, g0 + 1, args) : end0;
  ulong at2 = end1;
  ulong end2 = g0 + 2 < groups ? qv_group_end(group_starts, g0 + 2, args) : end1;
  ulong at3 = end2;
  ulong end3 = g0 + 3 < groups ? qv_group_end(group_starts, g0 + 3, args) : end2;
  ulong count0 = 0;
  ulong count1 = 0;
  ulong count2 = 0;
  ulong count3 = 0;
  double mean0 = 0.0;
  double mean1 = 0.0;
  double mean2 = 0.0;
  double mean3 = 0.0;
  double m20 = 0.0;
  double m21 = 0.0;
  double m22 = 0.0;
  double m23 = 0.0;
  while (at0 < end0 && at1 < end1 && at2 < end2 && at3 < end3) {
    if (validity[at0] != 0) {
      qv_welford_step(values[at0], count0, mean0, m20);
    }
    if (validity[at1] != 0) {
      qv_welford_step(values[at1], count1, mean1, m21);
    }
    if (validity[at2] != 0) {
      qv_welford_step(values[at2], count2, mean2, m22);
    }
    if (validity[at3] != 0) {
      qv_welford_step(values[at3], count3, mean3, m23);
    }
    at0 += 1;
    at1 += 1;
    at2 += 1;
    at3 += 1;
  }
  for (; at0 < end0; ++at0) {
    if (validity[at0] != 0) {
      qv_welford_step(values[at0], count0, mean0, m20);
    }
  }
  for (; at1 < end1; ++at1) {
    if (validity[at1] != 0) {
      qv_welford_step(values[at1], count1, mean1, m21);
    }
  }
  for (; at2 < end2; ++at2) {
    if (validity[at2] != 0) {
      qv_welford_step(values[at2], count2, mean2, m22);
    }
  }
  for (; at3 < end3; ++at3) {
    if (validity[at3] != 0) {
      qv_welford_step(values[at3], count3, mean3, m23);
    }
  }
  qv_welford_forms(output, g0, count0, mean0, m20);
  if (g0 + 1 < groups) {
    qv_welford_forms(output, g0 + 1, count1, mean1, m21);
  }
  if (g0 + 2 < groups) {
    qv_welford_forms(output, g0 + 2, count2, mean2, m22);
  }
  if (g0 + 3 < groups) {
    qv_welford_forms(output, g0 + 3, count3, mean3, m23);
  }
}

// The running forms of an integer aggregate over each group's rows in their
// order (one thread a group): the checked sum (aggregate 4), the compensated
// float sum (5), Welford's mean and squared deviations (0, 1, 8). Six words
// a group: overflowed, the checked sum (for the other aggregates the values
// counted, so a variance needs no summary pass), float sum, compensation,
// mean, squared deviations (floats as their bits). Code 9 writes the group
// summary's layout instead (four columns of one word a group). For Welford
// one thread folds two (or, `folded`, four) neighbouring groups side by
// side: each step waits on its division, and the groups' waits overlap,
// while each group's values still fold one at a time in their order.
kernel void qv_integer_group_ordered(device const long* values [[buffer(0)]],
                                     device const uchar* validity [[buffer(1)]],
                                     device const uint* group_starts [[buffer(2)]],
                                     device long* output [[buffer(3)]],
                                     constant IntegerGroupOrderedArgs& args [[buffer(4)]],
                                     uint lane [[thread_index_in_threadgroup]],
                                     uint block [[threadgroup_position_in_grid]]) {
  if ((args.aggregate == 0 || args.aggregate == 1 || args.aggregate == 8) && args.folded == 4) {
    qv_welford_four(values, validity, group_starts, output, args, ulong(block) * args.lanes + lane, lane);
    return;
  }
  if (args.aggregate == 0 || args.aggregate == 1 || args.aggregate == 8) {
    ulong g0 = 2 * (ulong(block) * args.lanes + lane);
    if (lane >= args.lanes || g0 >= args.group_count) {
      return;
    }
    bool second = g0 + 1 < args.group_count;
    ulong at0 = ulong(group_starts[g0]);
    ulong end0 = second ? ulong(group_starts[g0 + 1]) : args.row_count;
    ulong at1 = end0;
    ulong end1 = !second ? end0 : g0 + 2 < args.group_count ? ulong(group_starts[g0 + 2]) : args.row_count;
    ulong count0 = 0;
    ulong count1 = 0;
    double mean0 = 0.0;
    double mean1 = 0.0;
    double m20 = 0.0;
    double m21 = 0.0;
    while (at0 < end0 && at1 < end1) {
      if (validity[at0] != 0) {
        qv_welford_step(values[at0], count0, mean0, m20);
      }
      if (validity[at1] != 0) {
        qv_welford_step(values[at1], count1, mean1, m21);
      }
      at0 += 1;
      at1 += 1;
    }
    for (; at0 < end0; ++at0) {
      if (validity[at0] != 0) {
        qv_welford_step(values[at0], count0, mean0, m20);
      }
    }
    for (; at1 < end1; ++at1) {
      if (validity[at1] != 0) {
        qv_welford_step(values[at1], count1, mean1, m21);
      }
    }
    qv_welford_forms(output, g0, count0, mean0, m20);
    if (second) {
      qv_welford_forms(output, g0 + 1, count1, mean1, m21);
    }
    return;
  }
  ulong g = ulong(block) * args.lanes + lane;
  if (lane >= args.lanes || g >= args.group_count) {
    return;
  }
  ulong first = ulong(group_starts[g]);
  ulong last = g + 1 < args.group_count ? ulong(group_starts[g + 1]) : args.row_count;
  long overflowed = 0;
  long sum = 0;
  double fsum = 0.0;
  double compensation = 0.0;
  double mean = 0.0;
  double m2 = 0.0;
  ulong count = 0;
  if (args.aggregate == 9) {
    // The group summary's four words (count, wrapping sum, least and
    // greatest value) for groups too small to share a thread group.
    long lowest = 9223372036854775807l;
    long highest = -9223372036854775807l - 1;
    ulong wrapped = 0;
    for (ulong row = first; row < last; ++row) {
      if (validity[row] == 0) {
        continue;
      }
      long v = values[row];
      count += 1;
      wrapped += as_type<ulong>(v);
      lowest = min(lowest, v);
      highest = max(highest, v);
    }
    ulong groups = args.group_count;
    output[g] = long(count);
    output[groups + g] = as_type<long>(wrapped);
    output[2 * groups + g] = count != 0 ? lowest : 0;
    output[3 * groups + g] = count != 0 ? highest : 0;
    return;
  }
  for (ulong row = first; row < last; ++row) {
    if (validity[row] == 0) {
      continue;
    }
    long v = values[row];
    count += 1;
    if (args.aggregate == 4) {
      long next = as_type<long>(as_type<ulong>(sum) + as_type<ulong>(v));
      if ((v > 0 && next < sum) || (v < 0 && next > sum)) {
        overflowed = 1;
      }
      sum = next;
    } else if (args.aggregate == 5) {
      qv_compensated_add(fsum, compensation, double(v));
    }
  }
  output[6 * g] = overflowed;
  output[6 * g + 1] = args.aggregate == 4 ? sum : long(count);
  output[6 * g + 2] = as_type<long>(fsum);
  output[6 * g + 3] = as_type<long>(compensation);
  output[6 * g + 4] = as_type<long>(mean);
  output[6 * g + 5] = as_type<long>(m2);
}

// The host's order of doubles: -0.0 equal to 0.0, NaN above every number
// and equal to NaN.
inline int qv_float_order(double a, double b) {
  bool na = a != a;
  bool nb = b != b;
  if (na || nb) {
    return na == nb ? 0 : (na ? 1 : -1);
  }
  return a < b ? -1 : (a > b ? 1 : 0);
}

// The running forms of a float aggregate over each group's rows in their
// order (one thread a group), as the host folds them: the compensated sum
// (aggregates 4 and 5), the first least (6) or greatest (7) value in the
// host's order, Welford's mean and squared deviations (0, 1, 8). Six words
// a group: values, sum, compensation, mean, squared deviations, extreme
// (floats as their bits).
kernel void qv_float_group_ordered(device const long* values [[buffer(0)]],
                                   device const uchar* validity [[buffer(1)]],
                                   device const uint* group_starts [[buffer(2)]],
                                   device long* output [[buffer(3)]],
                                   constant IntegerGroupOrderedArgs& args [[buffer(4)]],
                                   uint lane [[thread_index_in_threadgroup]],
                                   uint block [[threadgroup_position_in_grid]]) {
  ulong g = ulong(block) * args.lanes + lane;
  if (lane >= args.lanes || g >= args.group_count) {
    return;
  }
  ulong first = ulong(group_starts[g]);
  ulong last = g + 1 < args.group_count ? ulong(group_starts[g + 1]) : args.row_count;
  double fsum = 0.0;
  double compensation = 0.0;
  double mean = 0.0;
  double m2 = 0.0;
  double extreme = 0.0;
  ulong count = 0;
  for (ulong row = first; row < last; ++row) {
    if (validity[row] == 0) {
      continue;
    }
    double x = as_type<double>(values[row]);
    count += 1;
    if (args.aggregate == 4 || args.aggregate == 5) {
      qv_compensated_add(fsum, compensation, x);
    } else if (args.aggregate == 6) {
      if (count == 1 || qv_float_order(x, extreme) < 0) {
        extreme = x;
      }
    } else if (args.aggregate == 7) {
      if (count == 1 || qv_float_order(x, extreme) > 0) {
        extreme = x;
      }
    } else if (args.aggregate == 0 || args.aggregate == 1 || args.aggregate == 8) {
      double d = x - mean;
      mean = mean + d / double(count);
      m2 = m2 + d * (x - mean);
    }
  }
  output[6 * g] = long(count);
  output[6 * g + 1] = as_type<long>(fsum);
  output[6 * g + 2] = as_type<long>(compensation);
  output[6 * g + 3] = as_type<long>(mean);
  output[6 * g + 4] = as_type<long>(m2);
  output[6 * g + 5] = as_type<long>(extreme);
}

struct SegmentedScanArgs {
  ulong row_count;
  ulong stride;
};

// Whether row i adds row i - stride of a stride-doubling segmented scan:
// both keys present and equal, or both null.
inline bool qv_segment_carry(device const long* keys, device const uchar* validity, ulong i, ulong stride) {
  if (i < stride) {
    return false;
  }
  ulong j = i - stride;
  bool here = validity[i] != 0;
  bool there = validity[j] != 0;
  return (here && there && keys[i] == keys[j]) || (!here && !there);
}

// One doubling step: every row adds its partner's partial times a 0/1 mask,
// the product taken first, in binary64.
kernel void qv_segmented_scan_step_f64(device const long* keys [[buffer(0)]],
                                       device const uchar* validity [[buffer(1)]],
                                       device const double* input [[buffer(2)]],
                                       device double* output [[buffer(3)]],
                                       constant SegmentedScanArgs& args [[buffer(4)]],
                                       uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.row_count) {
    return;
  }
  double shifted = i >= args.stride ? input[i - args.stride] : 0.0;
  double mask = qv_segment_carry(keys, validity, i, args.stride) ? 1.0 : 0.0;
  output[i] = input[i] + shifted * mask;
}

kernel void qv_segmented_scan_step_i64(device const long* keys [[buffer(0)]],
                                       device const uchar* validity [[buffer(1)]],
                                       device const long* input [[buffer(2)]],
                                       device long* output [[buffer(3)]],
                                       constant SegmentedScanArgs& args [[buffer(4)]],
                                       uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.row_count) {
    return;
  }
  ulong shifted = i >= args.stride ? as_type<ulong>(input[i - args.stride]) : 0ul;
  ulong mask = qv_segment_carry(keys, validity, i, args.stride) ? 1ul : 0ul;
  output[i] = as_type<long>(as_type<ulong>(input[i]) + shifted * mask);
}

struct NetworkStepArgs {
  ulong row_count;
  ulong block;
  ulong stride;
  uint ascending;
};

// One compare-exchange step of the stable sorting network over f32 keys
// with padding flags and positions: entries order by (padding, key in the
// direction, position); a key that compares neither way nor equal (NaN) is
// never exchanged with an entry of its own padding state.
kernel void qv_network_step_f32(device const float* keys [[buffer(0)]],
                                device const uchar* flags [[buffer(1)]],
                                device const uint* positions [[buffer(2)]],
                                device float* out_keys [[buffer(3)]],
                                device uchar* out_flags [[buffer(4)]],
                                device uint* out_positions [[buffer(5)]],
                                constant NetworkStepArgs& args [[buffer(6)]],
                                uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.row_count) {
    return;
  }
  ulong j = i ^ args.stride;
  bool take_minimum = ((i & args.stride) == 0) == ((i & args.block) == 0);
  float key = keys[i];
  float other = keys[j];
  uchar flag = flags[i];
  uchar partner_flag = flags[j];
  uint position = positions[i];
  uint partner_position = positions[j];
  bool same_padding = flag == partner_flag;
  bool same_key = key == other;
  bool before = args.ascending != 0 ? key < other : key > other;
  bool after = args.ascending != 0 ? key > other : key < other;
  bool own_first = flag < partner_flag || (same_padding && (before || (same_key && position < partner_position)));
  bool partner_first =
      flag > partner_flag || (same_padding && (after || (same_key && position > partner_position)));
  bool exchange = take_minimum ? partner_first : own_first;
  out_keys[i] = exchange ? other : key;
  out_flags[i] = exchange ? partner_flag : flag;
  out_positions[i] = exchange ? partner_position : position;
}

struct ConcatArgs {
  ulong first_count;
  ulong row_count;
};

// Two columns of 32-bit words one after the other.
kernel void qv_concat_u32(device const uint* first [[buffer(0)]],
                          device const uint* second [[buffer(1)]],
                          device uint* output [[buffer(2)]],
                          constant ConcatArgs& args [[buffer(3)]],
                          uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.row_count) {
    return;
  }
  output[i] = i < args.first_count ? first[i] : second[i - args.first_count];
}

// The AND and the OR of the sort keys of the present rows of each block of
// 4096 rows (all ones and zero for a block without one): a key byte equal
// in every row makes its radix pass a no-op.
kernel void qv_sort_key_bits(device const uchar* values [[buffer(0)]],
                             device const uchar* validity [[buffer(1)]],
                             device ulong* block_bits [[buffer(2)]],
                             constant StableRadixArgs& args [[buffer(3)]],
                             uint gid [[thread_position_in_grid]]) {
  ulong first = ulong(gid) * 4096;
  if (first >= args.row_count) {
    return;
  }
  ulong last = min(first + 4096, args.row_count);
  ulong all = 0xfffffffffffffffful;
  ulong any = 0;
  for (ulong row = first; row < last; ++row) {
    if (args.nullable != 0 && validity[row] == 0) {
      continue;
    }
    ulong key = qv_sort_key(values, row, args.value_type, 0);
    all &= key;
    any |= key;
  }
  block_bits[2 * ulong(gid)] = all;
  block_bits[2 * ulong(gid) + 1] = any;
}

// ---------------------------------------------------------------------------
// Procedure-table selection: one thread a stored row compares the row's
// input cells with the call's arguments through a word packet; the stable
// selection above compacts the mask, and one thread publishes the ascending
// rows with the request's identity and a completion receipt, status last.
// ---------------------------------------------------------------------------

constant ulong QV_PROCEDURE_TABLE_ABI = 0x0000000147435054ul;
constant uint QV_PROCEDURE_TABLE_DESCRIPTOR_WORDS = 10;
constant uint QV_PROCEDURE_TABLE_HEADER_WORDS = 17;
constant ulong QV_PROCEDURE_TABLE_STATUS_SUCCESS = 1;
constant ulong QV_PROCEDURE_TABLE_PHASE_COMPLETE = 1;
constant ulong QV_PROCEDURE_TABLE_STATUS_INVALID = 2;
constant ulong QV_PROCEDURE_TABLE_STATUS_CAPACITY = 3;
constant ulong QV_PROCEDURE_TABLE_STATUS_SELECTION = 4;
constant uint QV_PROCEDURE_TABLE_OUTPUT_HEADER_WORDS = 25;

struct ProcedureTableMatchArgs {
  uint row_count;
  uint input_count;
  uint descriptor_base;
  uint descriptor_words;
  uint packet_words;
  uint arena_bytes;
};

struct ProcedureTablePublishArgs {
  uint row_count;
  uint selected_count;
  uint maximum_output_rows;
  uint output_header_words;
  uint packet_words;
};

// Whether `count` words from `offset` lie inside the packet.
inline bool qv_procedure_word_range(ulong offset, ulong count, uint packet_words) {
  return offset <= ulong(packet_words) && count <= ulong(packet_words) - offset;
}

inline bool qv_procedure_f64_is_nan(ulong bits) {
  return (bits & 0x7ffffffffffffffful) > 0x7ff0000000000000ul;
}

// Equal as numbers: a NaN equals nothing, the two zeros equal each other.
inline bool qv_procedure_f64_equal(ulong a, ulong b) {
  if (qv_procedure_f64_is_nan(a) || qv_procedure_f64_is_nan(b)) {
    return false;
  }
  if (((a | b) & 0x7ffffffffffffffful) == 0) {
    return true;
  }
  return a == b;
}

// Whether the binary64 `f` is exactly the integer `i`: decided on the bits,
// so neither side is rounded.
inline bool qv_procedure_i64_f64_equal(long i, ulong f) {
  ulong exponent = (f >> 52) & 0x7fful;
  ulong fraction = f & 0x000ffffffffffffful;
  bool negative = (f >> 63) != 0;
  ulong bits = as_type<ulong>(i);
  if (exponent == 0x7fful) {
    return false;
  }
  if (exponent == 0) {
    // A zero, or a subnormal, which is never integral.
    return fraction == 0 && bits == 0;
  }
  ulong mantissa = fraction | (1ul << 52);
  long shift = long(exponent) - 1075;
  ulong magnitude = 0;
  if (shift >= 0) {
    if (shift > 11) {
      return false;
    }
    if (shift == 11) {
      // Only -2^63 is in range at this exponent.
      return negative && mantissa == (1ul << 52) && bits == 0x8000000000000000ul;
    }
    magnitude = mantissa << ulong(shift);
  } else {
    if (shift < -52) {
      return false;
    }
    ulong drop = ulong(-shift);
    if ((mantissa & ((1ul << drop) - 1)) != 0) {
      return false;
    }
    magnitude = mantissa >> drop;
  }
  return negative ? bits == 0ul - magnitude : bits == magnitude;
}

// The row's string cell (offsets relative to the column's arena base) and
// the argument's bytes, both bounds-checked, compared byte for byte.
inline bool qv_procedure_string_equal(device const ulong* packet, device const uchar* arena, ulong offsets_at,
                                      ulong base, ulong row, ulong argument_at, ulong argument_length,
                                      constant ProcedureTableMatchArgs& args) {
  if (!qv_procedure_word_range(offsets_at, ulong(args.row_count) + 1, args.packet_words)) {
    return false;
  }
  ulong start = packet[offsets_at + row];
  ulong end = packet[offsets_at + row + 1];
  ulong bytes = ulong(args.arena_bytes);
  if (start > end || base > bytes || end > bytes - base) {
    return false;
  }
  if (argument_at > bytes || argument_length > bytes - argument_at || end - start != argument_length) {
    return false;
  }
  for (ulong k = 0; k < argument_length; ++k) {
    if (arena[base + start + k] != arena[argument_at + k]) {
      return false;
    }
  }
  return true;
}

// Whether the row passes the input of the descriptor at word `d`.
inline bool qv_procedure_input_matches(device const ulong* packet, device const uchar* arena, ulong d, ulong row,
                                       constant ProcedureTableMatchArgs& args) {
  ulong rows = ulong(args.row_count);
  ulong type = packet[d];
  ulong validity = packet[d + 1];
  ulong values = packet[d + 2];
  ulong tag = packet[d + 6];
  ulong argument = packet[d + 7];
  if (!qv_procedure_word_range(validity, rows, args.packet_words)) {
    return false;
  }
  bool present = packet[validity + row] != 0;
  if (tag == 0) {
    return !present;
  }
  if (!present) {
    return false;
  }
  if (type == 1 || type == 2 || type == 3) {
    if (tag != type || !qv_procedure_word_range(values, rows, args.packet_words)) {
      return false;
    }
    ulong cell = packet[values + row];
    return type == 3 ? qv_procedure_f64_equal(cell, argument) : cell == argument;
  }
  if (type == 4) {
    ulong integers = packet[d + 3];
    ulong floats = packet[d + 4];
    if (!qv_procedure_word_range(values, rows, args.packet_words) ||
        !qv_procedure_word_range(integers, rows, args.packet_words) ||
        !qv_procedure_word_range(floats, rows, args.packet_words)) {
      return false;
    }
    ulong kind = packet[values + row];
    if (kind == 1 && tag == 2) {
      return packet[integers + row] == argument;
    }
    if (kind == 2 && tag == 3) {
      return qv_procedure_f64_equal(packet[floats + row], argument);
    }
    if (kind == 1 && tag == 3) {
      return qv_procedure_i64_f64_equal(as_type<long>(packet[integers + row]), argument);
    }
    if (kind == 2 && tag == 2) {
      return qv_procedure_i64_f64_equal(as_type<long>(argument), packet[floats + row]);
    }
    return false;
  }
  if (type == 5) {
    if (tag != 4) {
      return false;
    }
    return qv_procedure_string_equal(packet, arena, values, packet[d + 5], row, argument, packet[d + 8], args);
  }
  return false;
}

kernel void qv_procedure_table_match_program(device const ulong* packet [[buffer(0)]],
                                             device const uchar* arena [[buffer(1)]],
                                             device uchar* mask [[buffer(2)]],
                                             constant ProcedureTableMatchArgs& args [[buffer(3)]],
                                             uint gid [[thread_position_in_grid]]) {
  ulong row = gid;
  if (row >= args.row_count) {
    return;
  }
  mask[row] = 0;
  if (args.packet_words < args.descriptor_base || args.packet_words < QV_PROCEDURE_TABLE_HEADER_WORDS ||
      packet[0] != QV_PROCEDURE_TABLE_ABI) {
    return;
  }
  ulong shape = packet[4];
  if ((shape & 0xfffffffful) != ulong(args.row_count) || (shape >> 32) != ulong(args.input_count) ||
      args.descriptor_words != QV_PROCEDURE_TABLE_DESCRIPTOR_WORDS ||
      packet[16] != ulong(QV_PROCEDURE_TABLE_DESCRIPTOR_WORDS)) {
    return;
  }
  ulong base = ulong(args.descriptor_base);
  if (!qv_procedure_word_range(base, ulong(args.input_count) * QV_PROCEDURE_TABLE_DESCRIPTOR_WORDS,
                               args.packet_words)) {
    return;
  }
  for (ulong i = 0; i < args.input_count; ++i) {
    if (!qv_procedure_input_matches(packet, arena, base + i * QV_PROCEDURE_TABLE_DESCRIPTOR_WORDS, row, args)) {
      return;
    }
  }
  mask[row] = 1;
}

kernel void qv_procedure_table_publish_program(device const ulong* packet [[buffer(0)]],
                                               device const uint* selected [[buffer(1)]],
                                               device ulong* output [[buffer(2)]],
                                               constant ProcedureTablePublishArgs& args [[buffer(3)]],
                                               uint gid [[thread_position_in_grid]]) {
  if (gid != 0) {
    return;
  }
  device uint* slots = (device uint*)(output + args.output_header_words);
  for (uint k = 0; k < args.output_header_words; ++k) {
    output[k] = 0;
  }
  for (uint k = 0; k < args.maximum_output_rows; ++k) {
    slots[k] = 0;
  }
  output[0] = QV_PROCEDURE_TABLE_ABI;
  output[1] = QV_PROCEDURE_TABLE_STATUS_INVALID | (QV_PROCEDURE_TABLE_PHASE_COMPLETE << 32);
  if (args.packet_words < QV_PROCEDURE_TABLE_HEADER_WORDS ||
      args.output_header_words < QV_PROCEDURE_TABLE_OUTPUT_HEADER_WORDS || packet[0] != QV_PROCEDURE_TABLE_ABI ||
      (packet[4] & 0xfffffffful) != ulong(args.row_count) || packet[5] != ulong(args.maximum_output_rows)) {
    return;
  }
  if (args.selected_count > args.maximum_output_rows) {
    output[1] = QV_PROCEDURE_TABLE_STATUS_CAPACITY | (QV_PROCEDURE_TABLE_PHASE_COMPLETE << 32);
    return;
  }
  for (uint k = 0; k < args.selected_count; ++k) {
    uint row = selected[k];
    if (row >= args.row_count || (k > 0 && row <= selected[k - 1])) {
      output[1] = QV_PROCEDURE_TABLE_STATUS_SELECTION | (QV_PROCEDURE_TABLE_PHASE_COMPLETE << 32);
      return;
    }
    slots[k] = row;
  }
  output[2] = packet[2];
  output[3] = packet[3];
  output[4] = ulong(args.row_count);
  output[5] = ulong(args.selected_count);
  output[6] = ulong(args.maximum_output_rows);
  output[7] = packet[6];
  output[8] = packet[7];
  for (uint k = 0; k < 4; ++k) {
    output[9 + k] = packet[8 + k];
    output[13 + k] = packet[12 + k];
  }
  output[17] = packet[2];
  output[18] = packet[3];
  output[19] = packet[6];
  output[20] = packet[7];
  output[21] = ulong(args.row_count);
  output[22] = ulong(args.selected_count);
  output[23] = 2;
  output[24] = 0;
  // The seal: nothing above is trusted before this word reads success.
  output[1] = QV_PROCEDURE_TABLE_STATUS_SUCCESS | (QV_PROCEDURE_TABLE_PHASE_COMPLETE << 32);
}

#include <metal_stdlib>
using namespace metal;

// ---------------------------------------------------------------------------
// Variable-length paths over a resident image. A frontier is a run of path
// records of one fixed stride in a u32 store: parent row, relationship
// count, segment-end count, the node trail, the relationship trail and the
// segment ends. One hop is four passes: each path counts its extensions,
// the counts are summed per 1,024-path tile, one thread lays the tile
// offsets out, one thread per tile lays out the paths' offsets, and each
// path writes its extensions there in adjacency order. Positions come from
// those prefix sums only, never from atomics, so the frontier order is the
// CPU reference's on every run. The first failure goes to the control
// block's status word and every later kernel of the run does nothing.
// A thread past its kernel's bound returns before copying the argument
// record: a dispatch fills its last threadgroup, so each of a small run's
// idle threads would otherwise copy the whole record first.
// ---------------------------------------------------------------------------

struct QvPathArgs {
  ulong execution_high;
  ulong execution_low;
  ulong bookmark_term;
  ulong bookmark_index;
  ulong graph_revision;
  ulong layout_version;
  ulong out_offset_count;
  ulong out_neighbor_count;
  ulong out_edge_count;
  ulong in_offset_count;
  ulong in_neighbor_count;
  ulong in_edge_count;
  ulong node_active_count;
  ulong node_layer_count;
  ulong edge_active_count;
  ulong edge_layer_count;
  ulong edge_type_count;
  ulong node_count;
  ulong edge_count;
  ulong row_count;          // the rows of this dispatch
  ulong capacity;           // the bound a scan's total may reach
  ulong expect;             // the total a scan must reach, or all ones
  ulong base;               // the first record a gather writes
  ulong output_word_count;  // the frame's words
  ulong frame_rows;         // the rows the frame holds
  ulong output_capacity;    // the request's publication bound
  ulong output_limit;       // all ones: no limit
  ulong scan_slots;         // the start scan's node slots
  uint segment;
  uint depth;
  uint slot;
  uint overflow_status;
  uint accumulate;
  uint stride;
  uint trail;
  uint segment_count;
  uint packet_word_count;
  uint layer_mask;
  uint source_mode;
  uint optional_mode;
  uint receipt_count;
  uint cartesian;
  uint control_words;
  uint relationship_masks;  // 1: a mask of S x E bytes selects each segment's relationships;
                            // 2: the walk reads the segment's relationship pass (E bytes)
  // Each direction's overlay of replaced rows: its words and its row count.
  ulong out_overlay_word_count;
  ulong out_overlay_row_count;
  ulong in_overlay_word_count;
  ulong in_overlay_row_count;
  ulong counted_rows;  // a count's paths of its last segment, tallied and not in the frame
  uint target_mode;    // the tallying walk's ends: 1 any visible node, 2 the target mask
  uint reserved;
};

constant ulong QV_PATH_ABI = 0x0000000647435650ul;
constant ulong QV_PATH_NONE = 0xfffffffful;
constant ulong QV_PATH_ALL = 0xfffffffffffffffful;
constant uint QV_PATH_BAD = 0xffffffffu;
constant ulong QV_PATH_TILE = 1024ul;
constant ulong QV_PATH_FINAL_METADATA = 0x506ul;

constant ulong QV_PATH_RUNNING = 0;
constant ulong QV_PATH_SUCCESS = 1;
constant ulong QV_PATH_CORRUPT = 2;
constant ulong QV_PATH_SHAPE = 5;
constant ulong QV_PATH_INVISIBLE = 6;
constant ulong QV_PATH_PHASE_INITIALIZE = 1;
constant ulong QV_PATH_PHASE_TRAVERSE = 2;
constant ulong QV_PATH_PHASE_COMPLETE = 3;

// Control block words: 0 status, 1 start rows (the parents), 2 reserved,
// 3 + s segment s output, 3 + S unmatched parents, 4 + S the last scan's
// total.
inline ulong qv_path_unmatched_slot(thread const QvPathArgs& a) { return 3ul + a.segment_count; }
inline ulong qv_path_total_slot(thread const QvPathArgs& a) { return 4ul + a.segment_count; }

inline bool qv_path_failed(device const ulong* control) { return control[0] != QV_PATH_RUNNING; }

// 1 when the row is live in a layer of the mask, as the host reads the
// flag and layer bytes; 2 for a flag other than 0 or 1 or a layer past the
// last, which every caller refuses as corrupt.
inline uint qv_path_live(device const uchar* active, ulong active_count, device const uchar* layers,
                         ulong layer_count, ulong row, uint mask) {
  if (row >= active_count) return 0;
  const uchar flag = active[row];
  if (flag > 1) return 2;
  if (flag == 0) return 0;
  if (row >= layer_count) return 0;
  const uint layer = uint(layers[row]);
  if (layer > 2) return 2;
  return ((mask >> layer) & 1u) != 0 ? 1u : 0u;
}

// A relationship and its far node both visible: 1, 0, or 2 for a damaged
// byte met (the node's only once the relationship is visible).
inline uint qv_path_live_hop(device const uchar* edge_active, ulong edge_active_count, device const uchar* edge_layers,
                             ulong edge_layer_count, ulong e, device const uchar* node_active,
                             ulong node_active_count, device const uchar* node_layers, ulong node_layer_count,
                             ulong n, uint mask) {
  const uint edge = qv_path_live(edge_active, edge_active_count, edge_layers, edge_layer_count, e, mask);
  if (edge != 1) return edge;
  return qv_path_live(node_active, node_active_count, node_layers, node_layer_count, n, mask);
}

// The record fields of a path at `p` in the store.
inline ulong qv_path_nodes(ulong p) { return p + 3ul; }
inline ulong qv_path_rels(thread const QvPathArgs& a, ulong p) { return p + 4ul + a.trail; }
inline ulong qv_path_ends(thread const QvPathArgs& a, ulong p) { return p + 4ul + 2ul * a.trail; }

// The packet's header and descriptors against the arguments.
kernel void qv_variable_path_validate(device const ulong* packet [[buffer(0)]],
                                      device ulong* control [[buffer(1)]],
                                      constant QvPathArgs& args [[buffer(2)]],
                                      uint gid [[thread_position_in_grid]]) {
  if (gid != 0) return;
  const QvPathArgs a = args;
  for (uint i = 0; i < a.control_words; ++i) control[i] = 0;
  ulong s = a.segment_count;
  bool ok = a.packet_word_count >= 24 && a.control_words == 5 + a.segment_count && s >= 1 &&
            packet[0] == QV_PATH_ABI && packet[1] == s && packet[8] == QV_PATH_FINAL_METADATA &&
            packet[9] == 24 && packet[10] == 24 + 7 * s && packet[11] == a.packet_word_count &&
            packet[10] + packet[2] == packet[11] && packet[12] == 0 && packet[13] == QV_PATH_NONE &&
            packet[14] == 0 && a.stride == 4 + 2 * a.trail + a.segment_count && a.source_mode <= 1 &&
            a.optional_mode <= 1;
  for (ulong k = 15; ok && k < 24; ++k) ok = packet[k] == 0;
  ulong running = 0;
  for (ulong k = 0; ok && k < s; ++k) {
    device const ulong* d = packet + 24 + 7 * k;
    ulong maximum = d[2] & 0xfffffffful;
    bool empty = (d[2] >> 63) != 0;
    ok = d[0] <= 2 && (d[2] & 0x7fffffff00000000ul) == 0 && empty == (d[1] > maximum) && d[3] == running &&
         (d[4] & 0x7fffffff00000000ul) == 0 && d[5] <= 1 && d[6] != 0;
    ulong count = d[4] & 0xfffffffful;
    if (ok && (d[4] >> 63) != 0 && count != 0) ok = false;
    running += count;
  }
  if (ok && running != packet[2]) ok = false;
  if (!ok) control[0] = QV_PATH_CORRUPT | (QV_PATH_PHASE_INITIALIZE << 32);
}

// One count per explicit start row: 1 for a start, which must be live (a
// scan's starts come from the start tiles below).
kernel void qv_variable_path_start_flags(device const uint* rows [[buffer(0)]],
                                         device const uchar* node_active [[buffer(1)]],
                                         device const uchar* node_layers [[buffer(2)]],
                                         device const ulong* control [[buffer(3)]],
                                         device uint* counts [[buffer(4)]],
                                         constant QvPathArgs& args [[buffer(5)]],
                                         uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.row_count) return;
  const QvPathArgs a = args;
  ulong i = gid;
  if (i >= a.row_count || qv_path_failed(control)) return;
  ulong row = rows[i];
  if (row >= a.node_count) {
    counts[i] = 0;
    return;
  }
  const uint live = qv_path_live(node_active, a.node_active_count, node_layers, a.node_layer_count, row, a.layer_mask);
  counts[i] = live > 1 ? QV_PATH_BAD : live;
}

// The sum of one tile's counts; a corrupt count marks the tile.
kernel void qv_variable_path_tile_sums(device const uint* counts [[buffer(0)]],
                                       device const ulong* control [[buffer(1)]],
                                       device ulong* tiles [[buffer(2)]],
                                       constant QvPathArgs& args [[buffer(3)]],
                                       uint gid [[thread_position_in_grid]]) {
  const QvPathArgs a = args;
  ulong t = gid;
  ulong tile_count = (a.row_count + QV_PATH_TILE - 1) / QV_PATH_TILE;
  if (t >= tile_count || qv_path_failed(control)) return;
  ulong begin = t * QV_PATH_TILE;
  ulong end = min(begin + QV_PATH_TILE, a.row_count);
  ulong sum = 0;
  for (ulong i = begin; i < end; ++i) {
    uint c = counts[i];
    if (c == QV_PATH_BAD) {
      sum = QV_PATH_ALL;
      break;
    }
    sum += c;
  }
  tiles[t] = sum;
}

// The tiles' exclusive offsets and the total, stored in the control slot
// (added to it when accumulating). A total past the capacity ends the run
// with the overflow status; one that differs from the expected total ends
// it with the invisible-input status.
kernel void qv_variable_path_tile_scan(device ulong* tiles [[buffer(0)]],
                                       device ulong* control [[buffer(1)]],
                                       constant QvPathArgs& args [[buffer(2)]],
                                       uint gid [[thread_position_in_grid]]) {
  const QvPathArgs a = args;
  if (gid != 0 || qv_path_failed(control)) return;
  ulong tile_count = (a.row_count + QV_PATH_TILE - 1) / QV_PATH_TILE;
  ulong total = 0;
  for (ulong t = 0; t < tile_count; ++t) {
    ulong s = tiles[t];
    if (s == QV_PATH_ALL) {
      control[0] = QV_PATH_CORRUPT | (QV_PATH_PHASE_TRAVERSE << 32);
      return;
    }
    tiles[t] = total;
    total += s;
  }
  control[qv_path_total_slot(a)] = total;
  ulong prior = a.accumulate != 0 ? control[a.slot] : 0;
  if (a.expect != QV_PATH_ALL && total != a.expect) {
    control[0] = QV_PATH_INVISIBLE | (QV_PATH_PHASE_INITIALIZE << 32);
    return;
  }
  if (total > 0 && (total > a.capacity || prior > a.capacity - total)) {
    control[0] = ulong(a.overflow_status) | (QV_PATH_PHASE_TRAVERSE << 32);
    return;
  }
  control[a.slot] = prior + total;
}

// The three passes above for rows of at most one tile, in one thread:
// the same total, checks, statuses and offsets, in two fewer dispatches.
kernel void qv_variable_path_one_tile_scan(device const uint* counts [[buffer(0)]],
                                           device ulong* control [[buffer(1)]],
                                           device uint* offsets [[buffer(2)]],
                                           constant QvPathArgs& args [[buffer(3)]],
                                           uint gid [[thread_position_in_grid]]) {
  if (gid != 0) return;
  const QvPathArgs a = args;
  if (a.row_count > QV_PATH_TILE || qv_path_failed(control)) return;
  ulong total = 0;
  for (ulong i = 0; i < a.row_count; ++i) {
    uint c = counts[i];
    if (c == QV_PATH_BAD) {
      control[0] = QV_PATH_CORRUPT | (QV_PATH_PHASE_TRAVERSE << 32);
      return;
    }
    total += c;
  }
  control[qv_path_total_slot(a)] = total;
  ulong prior = a.accumulate != 0 ? control[a.slot] : 0;
  if (a.expect != QV_PATH_ALL && total != a.expect) {
    control[0] = QV_PATH_INVISIBLE | (QV_PATH_PHASE_INITIALIZE << 32);
    return;
  }
  if (total > 0 && (total > a.capacity || prior > a.capacity - total)) {
    control[0] = ulong(a.overflow_status) | (QV_PATH_PHASE_TRAVERSE << 32);
    return;
  }
  control[a.slot] = prior + total;
  ulong at = 0;
  for (ulong i = 0; i < a.row_count; ++i) {
    offsets[i] = uint(at);
    at += counts[i];
  }
}

// Each row's exclusive offset, one thread per tile in row order.
kernel void qv_variable_path_local_offsets(device const uint* counts [[buffer(0)]],
                                           device const ulong* tiles [[buffer(1)]],
                                           device const ulong* control [[buffer(2)]],
                                           device uint* offsets [[buffer(3)]],
                                           constant QvPathArgs& args [[buffer(4)]],
                                           uint gid [[thread_position_in_grid]]) {
  const QvPathArgs a = args;
  ulong t = gid;
  ulong tile_count = (a.row_count + QV_PATH_TILE - 1) / QV_PATH_TILE;
  if (t >= tile_count || qv_path_failed(control)) return;
  ulong begin = t * QV_PATH_TILE;
  ulong end = min(begin + QV_PATH_TILE, a.row_count);
  ulong at = tiles[t];
  for (ulong i = begin; i < end; ++i) {
    offsets[i] = uint(at);
    at += counts[i];
  }
}

// The explicit start paths: parent row = the start's position, one node.
kernel void qv_variable_path_start_scatter(device const uint* rows [[buffer(0)]],
                                           device const uint* counts [[buffer(1)]],
                                           device const uint* offsets [[buffer(2)]],
                                           device const ulong* control [[buffer(3)]],
                                           device uint* store [[buffer(4)]],
                                           device uint* starts [[buffer(5)]],
                                           constant QvPathArgs& args [[buffer(6)]],
                                           uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.row_count) return;
  const QvPathArgs a = args;
  ulong i = gid;
  if (i >= a.row_count || qv_path_failed(control) || counts[i] == 0) return;
  ulong at = ulong(offsets[i]);
  ulong p = at * a.stride;
  uint start = rows[i];
  store[p] = uint(at);
  store[p + 1] = 0;
  store[p + 2] = 0;
  store[qv_path_nodes(p)] = start;
  starts[at] = start;
}

// A scan's starts a tile a thread, without a count, an offset and a flag
// word a node row: the selected rows of each tile listed in the tile's slab
// and counted, then (after the tile scan) written in row order from the
// tile's offset; the same start paths, in the same order, under the same
// statuses. The selection is read
// from the scan's mask (`from_mask`), or, for at most one label and no
// property test, from the node bytes themselves as the mask would select
// them: live in a layer of the mask, carrying the label; a flag or label
// byte other than 0 or 1, or a layer past the last, marks the tile corrupt
// (for a labelled scan, of the rows carrying the label).
struct QvPathStartArgs {
  ulong row_count;     // the scan's node rows
  ulong active_count;  // the flag, layer and label bytes, or the mask's
  ulong layer_count;
  ulong label_count;
  ulong total_slot;  // the control word the tile scan leaves its total in
  uint stride;
  uint layer_mask;
  uint use_label;
  uint from_mask;
};

// 1 selected, 0 not, 2 damaged: the mask's byte for `row`. A labelled
// scan reads the flag and layer of the rows carrying the label only, as a
// walk reads those of the rows it reaches.
inline uint qv_path_start_selected(device const uchar* active, device const uchar* layers, device const uchar* label,
                                   thread const QvPathStartArgs& a, ulong row) {
  if (a.from_mask != 0) return row < a.active_count ? min(uint(active[row]), 2u) : 0u;
  if (row >= a.active_count || row >= a.layer_count) return 0;
  const uint marked = a.use_label == 0 ? 1u : (row < a.label_count ? uint(label[row]) : 0u);
  if (marked != 1) return marked > 1 ? 2u : 0u;
  const uint flag = uint(active[row]), layer = uint(layers[row]);
  if (flag > 1 || layer > 2) return 2;
  return flag & (a.layer_mask >> layer) & 1u;
}

// The rows of a tile every column reaches, from `begin`.
inline ulong qv_path_start_reach(thread const QvPathStartArgs& a, ulong begin, ulong end) {
  ulong reach = min(end, a.active_count);
  if (a.from_mask == 0) reach = min(reach, a.layer_count);
  if (a.from_mask == 0 && a.use_label != 0) reach = min(reach, a.label_count);
  return max(reach, begin);
}

constant ulong QV_PATH_BYTE_ONES = 0x0101010101010101ul;

// Eight bytes from `row` as one word, the row's byte lowest.
inline ulong qv_path_bytes8(device const uchar* p, ulong row) {
  return ulong(p[row]) | ulong(p[row + 1]) << 8 | ulong(p[row + 2]) << 16 | ulong(p[row + 3]) << 24 |
         ulong(p[row + 4]) << 32 | ulong(p[row + 5]) << 40 | ulong(p[row + 6]) << 48 | ulong(p[row + 7]) << 56;
}

// Eight rows from `row`, every column reaching them, as
// qv_path_start_selected selects them: a byte of 1 for each row selected;
// `damage` gains a bit for each byte read that no image writes (a flag or
// label byte other than 0 or 1, a layer past the last).
inline ulong qv_path_start_word(device const uchar* active, device const uchar* layers, device const uchar* label,
                                thread const QvPathStartArgs& a, ulong row, thread ulong& damage) {
  if (a.from_mask != 0) {
    const ulong f = qv_path_bytes8(active, row);
    damage |= f & ~QV_PATH_BYTE_ONES;
    return f & QV_PATH_BYTE_ONES;
  }
  // The label first: eight rows none of which carries it read nothing more.
  const ulong m = a.use_label != 0 ? qv_path_bytes8(label, row) : QV_PATH_BYTE_ONES;
  damage |= m & ~QV_PATH_BYTE_ONES;
  if (m == 0) return 0;
  // The flag and layer bytes of rows without the label count neither way.
  const ulong carried = (m & QV_PATH_BYTE_ONES) * 0xfful;
  const ulong f = qv_path_bytes8(active, row) & carried, l = qv_path_bytes8(layers, row) & carried;
  const ulong lo = l & QV_PATH_BYTE_ONES, hi = (l >> 1) & QV_PATH_BYTE_ONES;
  damage |= (f & ~QV_PATH_BYTE_ONES) | (l & ~(3ul * QV_PATH_BYTE_ONES)) | (lo & hi);
  const ulong keep0 = ulong(a.layer_mask & 1u) * QV_PATH_BYTE_ONES;
  const ulong keep1 = ulong((a.layer_mask >> 1) & 1u) * QV_PATH_BYTE_ONES;
  const ulong keep2 = ulong((a.layer_mask >> 2) & 1u) * QV_PATH_BYTE_ONES;
  const ulong in_layer = (keep0 & ~(lo | hi) & QV_PATH_BYTE_ONES) | (keep1 & lo & ~hi) | (keep2 & hi & ~lo);
  return f & m & in_layer;
}

kernel void qv_variable_path_start_tile_sums(device const uchar* active [[buffer(0)]],
                                             device const uchar* layers [[buffer(1)]],
                                             device const uchar* label [[buffer(2)]],
                                             device const ulong* control [[buffer(3)]],
                                             device ulong* tiles [[buffer(4)]],
                                             device uint* slabs [[buffer(5)]],
                                             constant QvPathStartArgs& args [[buffer(6)]],
                                             uint gid [[thread_position_in_grid]]) {
  const QvPathStartArgs a = args;
  const ulong t = gid;
  if (t >= (a.row_count + QV_PATH_TILE - 1) / QV_PATH_TILE || qv_path_failed(control)) return;
  const ulong begin = t * QV_PATH_TILE;
  const ulong end = min(begin + QV_PATH_TILE, a.row_count);
  const ulong reach = qv_path_start_reach(a, begin, end);
  // Eight rows a step where every column reaches, the rows of a word that
  // selects any written to the tile's slab in order; the rest row by row.
  device uint* slab = slabs + begin;
  ulong damage = 0, n = 0, i = begin;
  for (; i + 8 <= reach; i += 8) {
    ulong word = qv_path_start_word(active, layers, label, a, i, damage);
    for (uint k = 0; word != 0; ++k, word >>= 8) {
      if ((word & 1ul) == 0) continue;
      slab[n] = uint(i + k);
      ++n;
    }
  }
  bool damaged = damage != 0;
  for (; i < end && !damaged; ++i) {
    const uint s = qv_path_start_selected(active, layers, label, a, i);
    damaged = s > 1;
    if (s != 1) continue;
    slab[n] = uint(i);
    ++n;
  }
  tiles[t] = damaged ? QV_PATH_ALL : n;
}

// After the tile scan: each tile's starts from its slab at its offset.
kernel void qv_variable_path_start_tile_scatter(device const uint* slabs [[buffer(0)]],
                                                device const ulong* tiles [[buffer(1)]],
                                                device const ulong* control [[buffer(2)]],
                                                device uint* store [[buffer(3)]],
                                                device uint* starts [[buffer(4)]],
                                                constant QvPathStartArgs& args [[buffer(5)]],
                                                uint gid [[thread_position_in_grid]]) {
  const QvPathStartArgs a = args;
  const ulong t = gid;
  const ulong tile_count = (a.row_count + QV_PATH_TILE - 1) / QV_PATH_TILE;
  if (t >= tile_count || qv_path_failed(control)) return;
  // The tile's starts end where the next tile's begin (the last tile's at
  // the total).
  const ulong first = tiles[t];
  const ulong stop = t + 1 < tile_count ? tiles[t + 1] : control[a.total_slot];
  device const uint* slab = slabs + t * QV_PATH_TILE;
  for (ulong at = first; at < stop; ++at) {
    const uint row = slab[at - first];
    const ulong p = at * a.stride;
    store[p] = uint(at);
    store[p + 1] = 0;
    store[p + 2] = 0;
    store[qv_path_nodes(p)] = row;
    starts[at] = row;
  }
}

struct QvPathGraph {
  device const uint* out_offsets;
  device const uint* out_neighbors;
  device const uint* out_edges;
  device const uint* in_offsets;
  device const uint* in_neighbors;
  device const uint* in_edges;
  device const uchar* node_active;
  device const uchar* node_layers;
  device const uchar* edge_active;
  device const uchar* edge_layers;
  device const long* edge_types;
  device const ulong* packet;
  device const uchar* relationship_mask;
  device const uint* out_words;
  device const uint* in_words;
  device const uint* out_bits;
  device const uint* in_bits;
};

// A node's adjacency row in one orientation, a replaced row from the
// overlay; false when malformed (past its bound: the cold entries, or the
// overlay's slots).
inline bool qv_path_row(thread const QvPathGraph& g, thread const QvPathArgs& a, bool outgoing, ulong node,
                        thread QvPathCsrRow& row) {
  device const uint* offsets = outgoing ? g.out_offsets : g.in_offsets;
  device const uint* words = outgoing ? g.out_words : g.in_words;
  ulong word_count = outgoing ? a.out_overlay_word_count : a.in_overlay_word_count;
  ulong overlay_rows = outgoing ? a.out_overlay_row_count : a.in_overlay_row_count;
  ulong offset_count = outgoing ? a.out_offset_count : a.in_offset_count;
  ulong neighbor_count = outgoing ? a.out_neighbor_count : a.in_neighbor_count;
  ulong edge_count = outgoing ? a.out_edge_count : a.in_edge_count;
  row.begin = 0;
  row.end = 0;
  row.overlay = 0;
  if (node + 1 >= offset_count) return true;
  row = qv_path_csr_bitmap_row(offsets, words, outgoing ? g.out_bits : g.in_bits, word_count, overlay_rows, node);
  ulong bound = row.overlay != 0 ? qv_csr_overlay_slots(words, word_count) : min(neighbor_count, edge_count);
  return row.begin <= row.end && ulong(row.end) <= bound;
}

// A node's row for the kernels outside the frontier walk: 0 resolved (a
// replaced row from the overlay), 1 the offsets do not hold the node, 2
// malformed (past its bound: the cold entries, or the overlay's slots).
inline uint qv_path_resolved(device const uint* offsets, ulong offset_count, ulong neighbor_count, ulong edge_count,
                             device const uint* words, device const uint* bits, ulong word_count,
                             ulong overlay_rows, ulong node, thread QvPathCsrRow& row) {
  row.begin = 0;
  row.end = 0;
  row.overlay = 0;
  if (node + 1 >= offset_count) return 1;
  row = qv_path_csr_bitmap_row(offsets, words, bits, word_count, overlay_rows, node);
  ulong bound = row.overlay != 0 ? qv_csr_overlay_slots(words, word_count) : min(neighbor_count, edge_count);
  return row.begin <= row.end && ulong(row.end) <= bound ? 0 : 2;
}

// 2 corrupt, 1 the hop over e to v extends the path, 0 it does not.
inline uint qv_path_step(thread const QvPathGraph& g, thread const QvPathArgs& a, device const ulong* d,
                         device const uint* store, ulong p, ulong v, ulong e) {
  if (v >= a.node_count || e >= a.edge_count || e >= a.edge_type_count) return 2;
  // A path never takes one relationship twice.
  uint length = store[p + 1];
  ulong rels = qv_path_rels(a, p);
  for (uint k = 0; k < length; ++k) {
    if (store[rels + k] == uint(e)) return 0;
  }
  if (a.relationship_masks == 2) {
    // The segment's relationship pass: visibility, type and predicates in
    // one byte, as the branch below decides them.
    uchar m = g.relationship_mask[e];
    if (m > 1) return 2;
    if (m == 0) return 0;
  } else {
    const uint live =
        qv_path_live(g.edge_active, a.edge_active_count, g.edge_layers, a.edge_layer_count, e, a.layer_mask);
    if (live != 1) return live;
    ulong type_count = d[4] & 0xfffffffful;
    if (type_count != 0) {
      ulong type = ulong(g.edge_types[e]);
      ulong base = g.packet[10] + d[3];
      bool found = false;
      for (ulong k = 0; k < type_count && !found; ++k) found = g.packet[base + k] == type;
      if (!found) return 0;
    }
    // The segment's relationship property predicates.
    if (a.relationship_masks != 0) {
      uchar m = g.relationship_mask[ulong(a.segment) * a.edge_count + e];
      if (m > 1) return 2;
      if (m == 0) return 0;
    }
  }
  return qv_path_live(g.node_active, a.node_active_count, g.node_layers, a.node_layer_count, v, a.layer_mask);
}

// Walks the path's last node in the segment's orientations, outgoing first
// and then incoming without self-loops for either direction; counts the
// extensions, or writes them from `out` when `store_out` is given. A
// tallying walk (`target_mode` 1 or 2) also counts in `ends` the
// extensions that end the segment, as the target flags would flag them,
// and sets `bad_target` for a damaged byte of the target mask.
inline bool qv_path_walk(thread const QvPathGraph& g, thread const QvPathArgs& a, device const ulong* d,
                         device const uint* store, ulong p, bool write, device uint* store_out, ulong out,
                         thread uint& total, uint target_mode, device const uchar* targets, thread uint& ends,
                         thread bool& bad_target) {
  uint length = store[p + 1];
  // A path as long as the store's trail holds every relationship of the
  // image (the trail is shorter only when no segment can reach it).
  if (ulong(length) > a.trail) return false;
  if (ulong(length) == a.trail) return true;
  ulong u = store[qv_path_nodes(p) + length];
  if (u >= a.node_count) return false;
  ulong direction = d[0];
  for (uint o = 0; o < 2; ++o) {
    bool outgoing = o == 0;
    if (outgoing && direction == 1) continue;
    if (!outgoing && direction == 0) continue;
    bool skip_self_loops = !outgoing && direction == 2;
    QvPathCsrRow row;
    if (!qv_path_row(g, a, outgoing, u, row)) return false;
    device const uint* neighbors = outgoing ? g.out_neighbors : g.in_neighbors;
    device const uint* edges = outgoing ? g.out_edges : g.in_edges;
    device const uint* words = outgoing ? g.out_words : g.in_words;
    for (uint k = row.begin; k < row.end; ++k) {
      ulong v = qv_path_csr_neighbor(row, neighbors, words, ulong(k));
      if (skip_self_loops && v == u) continue;
      uint rel = qv_path_csr_edge(row, edges, words, ulong(k));
      uint t = qv_path_step(g, a, d, store, p, v, rel);
      if (t == 2) return false;
      if (t == 0) continue;
      if (write) {
        // The path, one hop longer.
        ulong q = (out + total) * a.stride;
        uint lineage = store[p + 2];
        store_out[q] = store[p];
        store_out[q + 1] = length + 1;
        store_out[q + 2] = lineage;
        for (uint n = 0; n <= length; ++n) store_out[qv_path_nodes(q) + n] = store[qv_path_nodes(p) + n];
        store_out[qv_path_nodes(q) + length + 1] = uint(v);
        for (uint r = 0; r < length; ++r) store_out[qv_path_rels(a, q) + r] = store[qv_path_rels(a, p) + r];
        store_out[qv_path_rels(a, q) + length] = rel;
        for (uint l = 0; l < lineage; ++l) store_out[qv_path_ends(a, q) + l] = store[qv_path_ends(a, p) + l];
      }
      if (target_mode != 0) {
        // The step saw `v` visible, which is all a visible end asks.
        const uchar m = target_mode == 1 ? uchar(1) : targets[v];
        if (m > 1) bad_target = true;
        else if (m == 1 && ((d[5] & 1ul) == 0 || v == ulong(store[qv_path_nodes(p)]))) ++ends;
      }
      ++total;
    }
  }
  return true;
}

// The number of extensions of each path of the frontier.
kernel void qv_variable_path_expand_count(device const ulong* packet [[buffer(0)]],
                                          device const uint* out_offsets [[buffer(1)]],
                                          device const uint* out_neighbors [[buffer(2)]],
                                          device const uint* out_edges [[buffer(3)]],
                                          device const uint* in_offsets [[buffer(4)]],
                                          device const uint* in_neighbors [[buffer(5)]],
                                          device const uint* in_edges [[buffer(6)]],
                                          device const uchar* node_active [[buffer(7)]],
                                          device const uchar* node_layers [[buffer(8)]],
                                          device const uchar* edge_active [[buffer(9)]],
                                          device const uchar* edge_layers [[buffer(10)]],
                                          device const long* edge_types [[buffer(11)]],
                                          device const ulong* control [[buffer(12)]],
                                          device const uint* store [[buffer(13)]],
                                          device uint* counts [[buffer(14)]],
                                          device const uchar* relationship_mask [[buffer(15)]],
                                          device const uint* out_words [[buffer(16)]],
                                          device const uint* in_words [[buffer(17)]],
                                          device const uint* out_bits [[buffer(18)]],
                                          device const uint* in_bits [[buffer(19)]],
                                          constant QvPathArgs& args [[buffer(20)]],
                                          uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.row_count) return;
  const QvPathArgs a = args;
  ulong i = gid;
  if (i >= a.row_count || qv_path_failed(control)) return;
  QvPathGraph g{out_offsets, out_neighbors, out_edges,   in_offsets,  in_neighbors, in_edges,
                node_active, node_layers,   edge_active, edge_layers, edge_types,   packet, relationship_mask,
                out_words,   in_words,   out_bits,   in_bits};
  device const ulong* d = packet + 24 + 7ul * a.segment;
  if ((d[4] >> 63) != 0) {
    counts[i] = 0;
    return;
  }
  uint total = 0, ends = 0;
  bool bad_target = false;
  counts[i] = qv_path_walk(g, a, d, store, i * a.stride, false, counts, 0, total, 0, relationship_mask, ends, bad_target)
                  ? total
                  : QV_PATH_BAD;
}

// Each path's extensions at its offset in the next frontier.
kernel void qv_variable_path_expand_write(device const ulong* packet [[buffer(0)]],
                                          device const uint* out_offsets [[buffer(1)]],
                                          device const uint* out_neighbors [[buffer(2)]],
                                          device const uint* out_edges [[buffer(3)]],
                                          device const uint* in_offsets [[buffer(4)]],
                                          device const uint* in_neighbors [[buffer(5)]],
                                          device const uint* in_edges [[buffer(6)]],
                                          device const uchar* node_active [[buffer(7)]],
                                          device const uchar* node_layers [[buffer(8)]],
                                          device const uchar* edge_active [[buffer(9)]],
                                          device const uchar* edge_layers [[buffer(10)]],
                                          device const long* edge_types [[buffer(11)]],
                                          device const ulong* control [[buffer(12)]],
                                          device const uint* store [[buffer(13)]],
                                          device const uint* offsets [[buffer(14)]],
                                          device uint* next [[buffer(15)]],
                                          device const uchar* relationship_mask [[buffer(16)]],
                                          device const uint* out_words [[buffer(17)]],
                                          device const uint* in_words [[buffer(18)]],
                                          device const uint* out_bits [[buffer(19)]],
                                          device const uint* in_bits [[buffer(20)]],
                                          constant QvPathArgs& args [[buffer(21)]],
                                          uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.row_count) return;
  const QvPathArgs a = args;
  ulong i = gid;
  if (i >= a.row_count || qv_path_failed(control)) return;
  QvPathGraph g{out_offsets, out_neighbors, out_edges,   in_offsets,  in_neighbors, in_edges,
                node_active, node_layers,   edge_active, edge_layers, edge_types,   packet, relationship_mask,
                out_words,   in_words,   out_bits,   in_bits};
  device const ulong* d = packet + 24 + 7ul * a.segment;
  if ((d[4] >> 63) != 0) return;
  uint total = 0, ends = 0;
  bool bad_target = false;
  qv_path_walk(g, a, d, store, i * a.stride, true, next, offsets[i], total, 0, relationship_mask, ends, bad_target);
}

// A count's last hop, walked once: each path's extensions (held to the
// frontier's bound by their scan, as a written hop's are) and, of them, the
// paths that end the segment, added to the path's parent. No path is
// written: nothing reads a last hop's paths but the count.
kernel void qv_variable_path_expand_tally(device const ulong* packet [[buffer(0)]],
                                          device const uint* out_offsets [[buffer(1)]],
                                          device const uint* out_neighbors [[buffer(2)]],
                                          device const uint* out_edges [[buffer(3)]],
                                          device const uint* in_offsets [[buffer(4)]],
                                          device const uint* in_neighbors [[buffer(5)]],
                                          device const uint* in_edges [[buffer(6)]],
                                          device const uchar* node_active [[buffer(7)]],
                                          device const uchar* node_layers [[buffer(8)]],
                                          device const uchar* edge_active [[buffer(9)]],
                                          device const uchar* edge_layers [[buffer(10)]],
                                          device const long* edge_types [[buffer(11)]],
                                          device const ulong* control [[buffer(12)]],
                                          device const uint* store [[buffer(13)]],
                                          device uint* counts [[buffer(14)]],
                                          device const uchar* relationship_mask [[buffer(15)]],
                                          device const uint* out_words [[buffer(16)]],
                                          device const uint* in_words [[buffer(17)]],
                                          device const uint* out_bits [[buffer(18)]],
                                          device const uint* in_bits [[buffer(19)]],
                                          device const uchar* targets [[buffer(20)]],
                                          device uint* ends [[buffer(21)]],
                                          device atomic_uint* parent_ends [[buffer(22)]],
                                          constant QvPathArgs& args [[buffer(23)]],
                                          uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.row_count) return;
  const QvPathArgs a = args;
  ulong i = gid;
  if (i >= a.row_count || qv_path_failed(control)) return;
  QvPathGraph g{out_offsets, out_neighbors, out_edges,   in_offsets,  in_neighbors, in_edges,
                node_active, node_layers,   edge_active, edge_layers, edge_types,   packet, relationship_mask,
                out_words,   in_words,   out_bits,   in_bits};
  device const ulong* d = packet + 24 + 7ul * a.segment;
  if ((d[4] >> 63) != 0) {
    counts[i] = 0;
    ends[i] = 0;
    return;
  }
  uint total = 0, tally = 0;
  bool bad_target = false;
  const ulong p = i * a.stride;
  if (!qv_path_walk(g, a, d, store, p, false, counts, 0, total, a.target_mode, targets, tally, bad_target)) {
    counts[i] = QV_PATH_BAD;
    ends[i] = QV_PATH_BAD;
    return;
  }
  counts[i] = total;
  // A damaged target byte is refused by the ends' scan, after the
  // extensions' scan has held them to the frontier's bound.
  ends[i] = bad_target ? QV_PATH_BAD : tally;
  const ulong parent = store[p];
  if (!bad_target && tally != 0 && parent < control[1])
    atomic_fetch_add_explicit(&parent_ends[parent], tally, memory_order_relaxed);
}

// A count's paths that end the segment before its last hop (flagged as an
// emit flags them, the flags scanned into the segment's output word), each
// added to its parent's tally as the last hop's are: nothing reads them
// but the count, so none is copied out.
kernel void qv_variable_path_tally_ends(device const uint* flags [[buffer(0)]],
                                        device const ulong* control [[buffer(1)]],
                                        device const uint* store [[buffer(2)]],
                                        device atomic_uint* parent_ends [[buffer(3)]],
                                        constant QvPathArgs& args [[buffer(4)]],
                                        uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.row_count || qv_path_failed(control) || flags[gid] != 1u) return;
  const ulong parent = store[ulong(gid) * ulong(args.stride)];
  if (parent < control[1]) atomic_fetch_add_explicit(&parent_ends[parent], 1u, memory_order_relaxed);
}

// The parents a count's tallies reached, marked before the published paths
// mark theirs.
kernel void qv_variable_path_tallied_parents(device const ulong* control [[buffer(0)]],
                                             device const uint* parent_ends [[buffer(1)]],
                                             device atomic_uint* matched [[buffer(2)]],
                                             constant QvPathArgs& args [[buffer(3)]],
                                             uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.row_count) return;
  const QvPathArgs a = args;
  if (ulong(gid) >= a.row_count || qv_path_failed(control)) return;
  atomic_store_explicit(&matched[gid], parent_ends[gid] != 0 ? 1u : 0u, memory_order_relaxed);
}

// 1 where the path may end the segment: its last node is in the segment's
// target mask (N bytes) and, when asked, is the path's first node.
kernel void qv_variable_path_target_flags(device const ulong* packet [[buffer(0)]],
                                          device const uchar* targets [[buffer(1)]],
                                          device const ulong* control [[buffer(2)]],
                                          device const uint* store [[buffer(3)]],
                                          device uint* counts [[buffer(4)]],
                                          constant QvPathArgs& args [[buffer(5)]],
                                          uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.row_count) return;
  const QvPathArgs a = args;
  ulong i = gid;
  if (i >= a.row_count || qv_path_failed(control)) return;
  device const ulong* d = packet + 24 + 7ul * a.segment;
  ulong p = i * a.stride;
  uint length = store[p + 1];
  ulong last = store[qv_path_nodes(p) + length];
  ulong first = store[qv_path_nodes(p)];
  if (last >= a.node_count || ulong(length) > a.trail) {
    counts[i] = QV_PATH_BAD;
    return;
  }
  uchar m = targets[last];
  if (m > 1) {
    counts[i] = QV_PATH_BAD;
    return;
  }
  counts[i] = (m == 1 && ((d[5] & 1ul) == 0 || last == first)) ? 1u : 0u;
}

// The same flags for a segment that asks nothing of its end but that it be
// visible: the selection's byte worked out for the last node alone (0 past
// the flag or layer bytes, 2 for a damaged flag or layer, else whether it
// is live in a layer of the mask), so no run pays a pass over every node.
kernel void qv_variable_path_visible_target_flags(device const ulong* packet [[buffer(0)]],
                                                  device const uchar* node_active [[buffer(1)]],
                                                  device const uchar* node_layers [[buffer(2)]],
                                                  device const ulong* control [[buffer(3)]],
                                                  device const uint* store [[buffer(4)]],
                                                  device uint* counts [[buffer(5)]],
                                                  constant QvPathArgs& args [[buffer(6)]],
                                                  uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.row_count) return;
  const QvPathArgs a = args;
  ulong i = gid;
  if (i >= a.row_count || qv_path_failed(control)) return;
  device const ulong* d = packet + 24 + 7ul * a.segment;
  ulong p = i * a.stride;
  uint length = store[p + 1];
  ulong last = store[qv_path_nodes(p) + length];
  ulong first = store[qv_path_nodes(p)];
  if (last >= a.node_count || ulong(length) > a.trail) {
    counts[i] = QV_PATH_BAD;
    return;
  }
  uint m = 0;
  if (last < a.node_active_count && last < a.node_layer_count) {
    const uint flag = uint(node_active[last]), layer = uint(node_layers[last]);
    if (flag > 1 || layer > 2) {
      counts[i] = QV_PATH_BAD;
      return;
    }
    m = flag == 1 && ((a.layer_mask >> layer) & 1u) != 0 ? 1u : 0u;
  }
  counts[i] = (m == 1 && ((d[5] & 1ul) == 0 || last == first)) ? 1u : 0u;
}

// The paths that end the segment, each with its length as one more segment
// end, at their offsets in the level's output.
kernel void qv_variable_path_emit(device const uint* counts [[buffer(0)]],
                                  device const uint* offsets [[buffer(1)]],
                                  device const ulong* control [[buffer(2)]],
                                  device const uint* store [[buffer(3)]],
                                  device uint* out [[buffer(4)]],
                                  constant QvPathArgs& args [[buffer(5)]],
                                  uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.row_count) return;
  const QvPathArgs a = args;
  ulong i = gid;
  if (i >= a.row_count || qv_path_failed(control) || counts[i] == 0) return;
  ulong p = i * a.stride;
  ulong q = ulong(offsets[i]) * a.stride;
  uint lineage = store[p + 2];
  for (uint w = 0; w < a.stride; ++w) out[q + w] = store[p + w];
  if (ulong(lineage) >= a.segment_count) return;
  out[q + 2] = lineage + 1;
  out[qv_path_ends(a, q) + lineage] = store[p + 1];
}

// A level's output copied into the segment's output from record `base`.
kernel void qv_variable_path_gather(device const ulong* control [[buffer(0)]],
                                    device const uint* chunk [[buffer(1)]],
                                    device uint* out [[buffer(2)]],
                                    constant QvPathArgs& args [[buffer(3)]],
                                    uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.row_count) return;
  const QvPathArgs a = args;
  ulong i = gid;
  if (i >= a.row_count || qv_path_failed(control)) return;
  ulong p = i * a.stride;
  ulong q = (a.base + i) * a.stride;
  for (uint w = 0; w < a.stride; ++w) out[q + w] = chunk[p + w];
}

// Distinct endpoints: the (parent, end) pairs reached so far (each
// parent's start first) sit in one open-addressed table sized by the pairs
// kept, so its cost follows the walk rather than parents times nodes. Of the
// paths a hop makes, the first (in frontier order) to reach a node new to its
// parent stays and the rest are dropped, as the reference's walk keeps them.
// A frontier is parent-major, so one thread a parent finds its run by binary
// search and decides its paths in order. A slot's owner word (parent + 1,
// zero when free) is claimed atomically; its end word is written by the
// claiming thread and read only by that parent's thread, so no other thread
// ever needs it.
struct QvPathDistinctArgs {
  ulong parents;     // the parent rows
  ulong rows;        // the frontier's paths; the old table's slots when growing
  ulong capacity;    // the table's slots, a power of two
  ulong node_count;
  uint stride;
  uint trail;
};

inline uint qv_path_pair_slot(ulong parent, ulong end, ulong capacity) {
  uint h = uint(parent) * 0x9E3779B1u ^ (uint(end) + 0x7F4A7C15u) * 0x85EBCA77u;
  h ^= h >> 16;
  h *= 0x7FEB352Du;
  h ^= h >> 15;
  return h & uint(capacity - 1);
}

// Claims a free slot for a pair known to be absent.
inline void qv_path_pair_place(device atomic_uint* owners, device uint* ends, ulong capacity, ulong parent,
                               ulong end) {
  uint slot = qv_path_pair_slot(parent, end, capacity);
  for (;;) {
    uint expected = 0;
    if (atomic_compare_exchange_weak_explicit(&owners[slot], &expected, uint(parent) + 1u, memory_order_relaxed,
                                              memory_order_relaxed)) {
      ends[slot] = uint(end);
      return;
    }
    if (expected != 0) slot = (slot + 1) & uint(capacity - 1);
  }
}

// Adds the pair unless its parent already holds it; true when it was new.
// Only the parent's own thread inserts its pairs, so an owner word equal to
// the parent was written, with its end, by this thread.
inline bool qv_path_pair_insert(device atomic_uint* owners, device uint* ends, ulong capacity, ulong parent,
                                ulong end) {
  const uint mine = uint(parent) + 1u;
  uint slot = qv_path_pair_slot(parent, end, capacity);
  for (;;) {
    uint owner = atomic_load_explicit(&owners[slot], memory_order_relaxed);
    if (owner == 0) {
      uint expected = 0;
      if (atomic_compare_exchange_weak_explicit(&owners[slot], &expected, mine, memory_order_relaxed,
                                                memory_order_relaxed)) {
        ends[slot] = uint(end);
        return true;
      }
      continue;
    }
    if (owner == mine && ends[slot] == uint(end)) return false;
    slot = (slot + 1) & uint(capacity - 1);
  }
}

kernel void qv_variable_path_distinct_begin(device const ulong* control [[buffer(0)]],
                                            device const uint* starts [[buffer(1)]],
                                            device atomic_uint* owners [[buffer(2)]],
                                            device uint* ends [[buffer(3)]],
                                            constant QvPathDistinctArgs& args [[buffer(4)]],
                                            uint gid [[thread_position_in_grid]]) {
  const QvPathDistinctArgs a = args;
  ulong p = gid;
  if (p >= a.parents || qv_path_failed(control)) return;
  ulong s = starts[p];
  if (s < a.node_count) qv_path_pair_place(owners, ends, a.capacity, p, s);
}

// Moves the pairs of a full table (its `rows` slots) into a larger, cleared
// one; the pairs are distinct, so each only needs a free slot.
kernel void qv_variable_path_distinct_grow(device const ulong* control [[buffer(0)]],
                                           device const uint* old_owners [[buffer(1)]],
                                           device const uint* old_ends [[buffer(2)]],
                                           device atomic_uint* owners [[buffer(3)]],
                                           device uint* ends [[buffer(4)]],
                                           constant QvPathDistinctArgs& args [[buffer(5)]],
                                           uint gid [[thread_position_in_grid]]) {
  const QvPathDistinctArgs a = args;
  if (ulong(gid) >= a.rows || qv_path_failed(control)) return;
  uint owner = old_owners[gid];
  if (owner != 0) qv_path_pair_place(owners, ends, a.capacity, owner - 1u, old_ends[gid]);
}

// Every path marked corrupt until its parent's thread decides it.
kernel void qv_variable_path_distinct_clear(device const ulong* control [[buffer(0)]],
                                            device uint* flags [[buffer(1)]],
                                            constant QvPathDistinctArgs& args [[buffer(2)]],
                                            uint gid [[thread_position_in_grid]]) {
  const QvPathDistinctArgs a = args;
  if (ulong(gid) >= a.rows || qv_path_failed(control)) return;
  flags[gid] = QV_PATH_BAD;
}

kernel void qv_variable_path_distinct_flags(device const ulong* control [[buffer(0)]],
                                            device const uint* store [[buffer(1)]],
                                            device atomic_uint* owners [[buffer(2)]],
                                            device uint* ends [[buffer(3)]],
                                            device uint* flags [[buffer(4)]],
                                            constant QvPathDistinctArgs& args [[buffer(5)]],
                                            uint gid [[thread_position_in_grid]]) {
  const QvPathDistinctArgs a = args;
  ulong p = gid;
  if (p >= a.parents || qv_path_failed(control)) return;
  ulong lo = 0, hi = a.rows;
  while (lo < hi) {
    ulong mid = lo + (hi - lo) / 2;
    if (ulong(store[mid * a.stride]) < p) lo = mid + 1;
    else hi = mid;
  }
  for (ulong j = lo; j < a.rows && ulong(store[j * a.stride]) == p; ++j) {
    ulong q = j * a.stride;
    uint length = store[q + 1];
    if (length > a.trail) return;
    ulong end = store[qv_path_nodes(q) + length];
    if (end >= a.node_count) return;
    flags[j] = qv_path_pair_insert(owners, ends, a.capacity, p, end) ? 1 : 0;
  }
}

// The kept paths copied, in order, to their offsets.
kernel void qv_variable_path_keep(device const uint* flags [[buffer(0)]],
                                  device const uint* offsets [[buffer(1)]],
                                  device const ulong* control [[buffer(2)]],
                                  device const uint* store [[buffer(3)]],
                                  device uint* out [[buffer(4)]],
                                  constant QvPathArgs& args [[buffer(5)]],
                                  uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.row_count) return;
  const QvPathArgs a = args;
  ulong i = gid;
  if (i >= a.row_count || qv_path_failed(control) || flags[i] != 1) return;
  ulong p = i * a.stride;
  ulong q = ulong(offsets[i]) * a.stride;
  for (uint w = 0; w < a.stride; ++w) out[q + w] = store[p + w];
}

kernel void qv_variable_path_clear(device const ulong* control [[buffer(0)]],
                                   device atomic_uint* matched [[buffer(1)]],
                                   constant QvPathArgs& args [[buffer(2)]],
                                   uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.row_count) return;
  const QvPathArgs a = args;
  if (ulong(gid) >= a.row_count || qv_path_failed(control)) return;
  atomic_store_explicit(&matched[gid], 0u, memory_order_relaxed);
}

// Marks the parents with a published path; every writer stores the same 1.
kernel void qv_variable_path_matched(device const ulong* control [[buffer(0)]],
                                     device const uint* store [[buffer(1)]],
                                     device atomic_uint* matched [[buffer(2)]],
                                     constant QvPathArgs& args [[buffer(3)]],
                                     uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.row_count) return;
  const QvPathArgs a = args;
  ulong i = gid;
  if (i >= a.row_count || qv_path_failed(control)) return;
  ulong parent = store[i * a.stride];
  if (parent >= control[1]) return;
  atomic_store_explicit(&matched[parent], 1u, memory_order_relaxed);
}

// 1 for each parent without a path: the null rows of an OPTIONAL match.
kernel void qv_variable_path_unmatched_flags(device const ulong* control [[buffer(0)]],
                                             device atomic_uint* matched [[buffer(1)]],
                                             device uint* counts [[buffer(2)]],
                                             constant QvPathArgs& args [[buffer(3)]],
                                             uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.row_count) return;
  const QvPathArgs a = args;
  if (ulong(gid) >= a.row_count || qv_path_failed(control)) return;
  counts[gid] = atomic_load_explicit(&matched[gid], memory_order_relaxed) == 0 ? 1u : 0u;
}

kernel void qv_variable_path_null_scatter(device const ulong* control [[buffer(0)]],
                                          device const uint* counts [[buffer(1)]],
                                          device const uint* offsets [[buffer(2)]],
                                          device uint* nulls [[buffer(3)]],
                                          constant QvPathArgs& args [[buffer(4)]],
                                          uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.row_count) return;
  const QvPathArgs a = args;
  if (ulong(gid) >= a.row_count || qv_path_failed(control) || counts[gid] == 0) return;
  nulls[offsets[gid]] = gid;
}

// Frame sections: 24 header words, receipts of 7 words, then per frame row
// a descriptor (start, end or none, length), the relationship trail, the
// node trail, the segment ends and the metadata (parent, terminal, match).
inline ulong qv_path_descriptor_base(thread const QvPathArgs& a) { return 24ul + 7ul * a.receipt_count; }
inline ulong qv_path_edge_base(thread const QvPathArgs& a) { return qv_path_descriptor_base(a) + 3ul * a.frame_rows; }
inline ulong qv_path_node_base(thread const QvPathArgs& a) { return qv_path_edge_base(a) + a.frame_rows * a.trail; }
inline ulong qv_path_segment_base(thread const QvPathArgs& a) {
  return qv_path_node_base(a) + a.frame_rows * (a.trail + 1);
}
inline ulong qv_path_metadata_base(thread const QvPathArgs& a) {
  return qv_path_segment_base(a) + a.frame_rows * a.segment_count;
}

// One publication row per thread: the paths in frontier order, then the
// null rows in parent order. `row_count` is the final frontier's size.
kernel void qv_variable_path_publish_rows(device const ulong* control [[buffer(0)]],
                                          device const uint* store [[buffer(1)]],
                                          device const uint* nulls [[buffer(2)]],
                                          device const uint* parent_starts [[buffer(3)]],
                                          device ulong* frame [[buffer(4)]],
                                          constant QvPathArgs& args [[buffer(5)]],
                                          uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.frame_rows) return;
  const QvPathArgs a = args;
  ulong r = gid;
  if (r >= a.frame_rows || qv_path_failed(control)) return;
  ulong trail = a.trail;
  ulong descriptor = qv_path_descriptor_base(a) + 3 * r;
  ulong edges = qv_path_edge_base(a) + r * trail;
  ulong nodes = qv_path_node_base(a) + r * (trail + 1);
  ulong ends = qv_path_segment_base(a) + r * a.segment_count;
  ulong metadata = qv_path_metadata_base(a) + 3 * r;
  if (r < a.row_count) {
    ulong p = r * a.stride;
    uint length = store[p + 1];
    uint lineage = store[p + 2];
    if (ulong(length) > trail || ulong(lineage) > a.segment_count) length = 0;
    frame[descriptor] = store[qv_path_nodes(p)];
    frame[descriptor + 1] = store[qv_path_nodes(p) + length];
    frame[descriptor + 2] = length;
    for (ulong k = 0; k < trail; ++k) frame[edges + k] = k < length ? ulong(store[qv_path_rels(a, p) + k]) : 0ul;
    for (ulong k = 0; k <= trail; ++k) frame[nodes + k] = k <= length ? ulong(store[qv_path_nodes(p) + k]) : 0ul;
    for (ulong k = 0; k < a.segment_count; ++k)
      frame[ends + k] = k < lineage ? ulong(store[qv_path_ends(a, p) + k]) : 0ul;
    frame[metadata] = store[p];
    frame[metadata + 1] = QV_PATH_NONE;
    frame[metadata + 2] = 1;
    return;
  }
  ulong parent = nulls[r - a.row_count];
  frame[descriptor] = parent_starts[parent];
  frame[descriptor + 1] = QV_PATH_NONE;
  frame[descriptor + 2] = 0;
  for (ulong k = 0; k < trail; ++k) frame[edges + k] = 0;
  for (ulong k = 0; k <= trail; ++k) frame[nodes + k] = 0;
  for (ulong k = 0; k < a.segment_count; ++k) frame[ends + k] = 0;
  frame[metadata] = parent;
  frame[metadata + 1] = QV_PATH_NONE;
  frame[metadata + 2] = 0;
}

inline void qv_path_receipt(device ulong* frame, thread const QvPathArgs& a, thread uint& index, ulong obligation,
                            ulong metadata, ulong input, ulong output) {
  device ulong* r = frame + 24 + 7ul * index;
  r[0] = a.execution_high;
  r[1] = a.execution_low;
  r[2] = obligation;
  r[3] = metadata;
  r[4] = input;
  r[5] = output;
  r[6] = 2;
  ++index;
}

// The header and the receipts, then the status last. The receipts follow
// the request's obligation order: start scan, Cartesian, the segments, the
// final publication; `metadata` holds each obligation's id and word.
kernel void qv_variable_path_publish(device const ulong* packet [[buffer(0)]],
                                     device const ulong* control [[buffer(1)]],
                                     device const ulong* obligations [[buffer(2)]],
                                     device ulong* frame [[buffer(3)]],
                                     constant QvPathArgs& args [[buffer(4)]],
                                     uint gid [[thread_position_in_grid]]) {
  const QvPathArgs a = args;
  if (gid == 0) frame[0] = QV_PATH_ABI;
  ulong status = control[0];
  if (gid == 0 && status == QV_PATH_RUNNING) {
    ulong paths = control[3 + a.segment_count - 1];
    ulong unmatched = a.optional_mode != 0 ? control[qv_path_unmatched_slot(a)] : 0;
    ulong rows = paths + unmatched;
    if (a.output_limit != QV_PATH_ALL) rows = min(rows, a.output_limit);
    if (rows > a.output_capacity) {
      status = 4 | (QV_PATH_PHASE_COMPLETE << 32);
    } else if (a.counted_rows > rows || rows - a.counted_rows != a.frame_rows ||
               a.output_word_count < qv_path_metadata_base(a) + 3 * a.frame_rows) {
      status = QV_PATH_SHAPE | (QV_PATH_PHASE_COMPLETE << 32);
    } else {
      frame[2] = a.execution_high;
      frame[3] = a.execution_low;
      frame[4] = a.bookmark_term;
      frame[5] = a.bookmark_index;
      frame[6] = a.graph_revision;
      frame[7] = a.layout_version;
      for (uint k = 0; k < 4; ++k) frame[8 + k] = packet[3 + k];
      frame[12] = control[1];
      frame[13] = a.frame_rows;
      frame[14] = a.frame_rows;
      frame[15] = a.trail;
      frame[16] = a.receipt_count;
      frame[17] = 2;
      frame[18] = 2;
      frame[19] = ulong(a.optional_mode) << 32;
      // The paths a count tallied: the count's alone, refused by a decoder
      // of rows.
      frame[20] = a.counted_rows;
      frame[21] = 0;
      frame[22] = 0;
      frame[23] = QV_PATH_NONE;
      uint index = 0;
      uint o = 0;
      if (a.source_mode == 1) {
        qv_path_receipt(frame, a, index, obligations[2 * o], obligations[2 * o + 1], a.scan_slots, control[1]);
        ++o;
      }
      if (a.cartesian != 0) {
        qv_path_receipt(frame, a, index, obligations[2 * o], obligations[2 * o + 1], control[1], control[1]);
        ++o;
      }
      ulong input = control[1];
      for (uint s = 0; s < a.segment_count; ++s) {
        ulong output = control[3 + s];
        qv_path_receipt(frame, a, index, obligations[2 * o], obligations[2 * o + 1], input, output);
        ++o;
        input = output;
      }
      qv_path_receipt(frame, a, index, obligations[2 * o], obligations[2 * o + 1], input, rows);
      if (index != a.receipt_count) status = QV_PATH_SHAPE | (QV_PATH_PHASE_COMPLETE << 32);
      else status = QV_PATH_SUCCESS | (QV_PATH_PHASE_COMPLETE << 32);
    }
  }
  threadgroup_barrier(mem_flags::mem_device);
  if (gid == 0) frame[1] = status;
}

// ---------------------------------------------------------------------------
// The published paths grouped by length, read from a sealed frame: a
// counting sort in four barrier-free passes. One thread a 1,024-row tile
// counts its rows per length, one thread a length lays the tiles' offsets
// out, one thread lays the groups out (ascending lengths, the CPU
// reference's), and one thread a tile writes its rows into their groups in
// row order. Output words: 0 status, 1 groups, 2 mapped rows, 3 the first
// row no group takes ((kind << 32) | row: kind 1 a null row, 2 an empty or
// overlong trail), then a (length, map start, members) triple per possible
// length, then the map of row indexes.
// ---------------------------------------------------------------------------

struct QvPathLengthArgs {
  ulong rows;             // the frame's published rows
  ulong tiles;            // 1,024-row tiles over them
  ulong descriptor_base;  // the frame's row descriptors (start, end, length)
  ulong metadata_base;    // the frame's row metadata (parent, terminal, matched)
  ulong output_words;     // 4 + 3 * (bins - 1) + rows
  uint bins;              // lengths 0 to the trail
  uint reserved;
};

constant ulong QV_PATH_LENGTH_HEAD = 4;

inline ulong qv_path_length_map_base(thread const QvPathLengthArgs& a) {
  return QV_PATH_LENGTH_HEAD + 3ul * (ulong(a.bins) - 1ul);
}

kernel void qv_path_length_tile_counts(device const ulong* frame [[buffer(0)]],
                                       device ulong* tile_counts [[buffer(1)]],
                                       device ulong* tile_bad [[buffer(2)]],
                                       constant QvPathLengthArgs& args [[buffer(3)]],
                                       uint gid [[thread_position_in_grid]]) {
  const QvPathLengthArgs a = args;
  ulong t = gid;
  if (t >= a.tiles) return;
  device ulong* counts = tile_counts + t * ulong(a.bins);
  for (uint b = 0; b < a.bins; ++b) counts[b] = 0;
  ulong bad = QV_PATH_ALL;
  ulong end = min(a.rows, (t + 1) * QV_PATH_TILE);
  for (ulong r = t * QV_PATH_TILE; r < end; ++r) {
    ulong length = frame[a.descriptor_base + 3 * r + 2];
    if (frame[a.metadata_base + 3 * r + 2] != 1) {
      bad = (1ul << 32) | r;
      break;
    }
    if (length == 0 || length >= ulong(a.bins)) {
      bad = (2ul << 32) | r;
      break;
    }
    counts[length] += 1;
  }
  tile_bad[t] = bad;
}

kernel void qv_path_length_columns(device ulong* tile_counts [[buffer(0)]],
                                   device ulong* totals [[buffer(1)]],
                                   constant QvPathLengthArgs& args [[buffer(2)]],
                                   uint gid [[thread_position_in_grid]]) {
  const QvPathLengthArgs a = args;
  if (gid >= a.bins) return;
  ulong running = 0;
  for (ulong t = 0; t < a.tiles; ++t) {
    ulong at = t * ulong(a.bins) + gid;
    ulong c = tile_counts[at];
    tile_counts[at] = running;
    running += c;
  }
  totals[gid] = running;
}

kernel void qv_path_length_groups(device const ulong* tile_bad [[buffer(0)]],
                                  device const ulong* totals [[buffer(1)]],
                                  device ulong* starts [[buffer(2)]],
                                  device ulong* out [[buffer(3)]],
                                  constant QvPathLengthArgs& args [[buffer(4)]],
                                  uint gid [[thread_position_in_grid]]) {
  if (gid != 0) return;
  const QvPathLengthArgs a = args;
  out[0] = QV_PATH_RUNNING;
  ulong bad = QV_PATH_ALL;
  for (ulong t = 0; t < a.tiles && bad == QV_PATH_ALL; ++t) bad = tile_bad[t];
  out[3] = bad;
  if (a.bins < 1 || a.output_words != qv_path_length_map_base(a) + a.rows) {
    out[0] = QV_PATH_CORRUPT;
    return;
  }
  if (bad != QV_PATH_ALL) {
    out[0] = QV_PATH_SHAPE;
    return;
  }
  ulong groups = 0, start = 0;
  for (uint b = 1; b < a.bins; ++b) {
    device ulong* g = out + QV_PATH_LENGTH_HEAD + 3ul * (b - 1);
    g[0] = g[1] = g[2] = 0;
    starts[b] = start;
    ulong members = totals[b];
    if (members == 0) continue;
    device ulong* d = out + QV_PATH_LENGTH_HEAD + 3ul * groups;
    d[0] = b;
    d[1] = start;
    d[2] = members;
    start += members;
    ++groups;
  }
  out[1] = groups;
  out[2] = start;
  out[0] = start == a.rows && totals[0] == 0 ? QV_PATH_SUCCESS : QV_PATH_SHAPE;
}

kernel void qv_path_length_scatter(device const ulong* frame [[buffer(0)]],
                                   device ulong* tile_counts [[buffer(1)]],
                                   device const ulong* starts [[buffer(2)]],
                                   device ulong* out [[buffer(3)]],
                                   constant QvPathLengthArgs& args [[buffer(4)]],
                                   uint gid [[thread_position_in_grid]]) {
  const QvPathLengthArgs a = args;
  ulong t = gid;
  if (t >= a.tiles || out[0] != QV_PATH_SUCCESS) return;
  device ulong* cursor = tile_counts + t * ulong(a.bins);
  ulong base = qv_path_length_map_base(a);
  ulong end = min(a.rows, (t + 1) * QV_PATH_TILE);
  for (ulong r = t * QV_PATH_TILE; r < end; ++r) {
    ulong length = frame[a.descriptor_base + 3 * r + 2];
    out[base + starts[length] + cursor[length]] = r;
    cursor[length] += 1;
  }
}

// ---------------------------------------------------------------------------
// Each published one-hop path beside every one-hop path into a labelled
// node (`p = (:L)-->(), q = (:L)<--()` compared): one thread a node counts
// the visible incoming relationships of a selected node, one thread a
// published row counts the secondary paths that share its relationship (a
// pair the MATCH keeps apart, so no row), and two passes sum each count
// column (one thread a 1,024-row tile, then one thread). Every pair that
// remains compares paths of different relationships. A count of all ones
// marks a malformed row, all ones less one a null row.
// ---------------------------------------------------------------------------

struct QvPathPairArgs {
  ulong in_offset_count;
  ulong in_neighbor_count;
  ulong in_edge_count;
  ulong node_active_count;
  ulong node_layer_count;
  ulong edge_active_count;
  ulong edge_layer_count;
  ulong node_count;
  ulong edge_count;
  ulong rows;             // the rows of this dispatch
  ulong tiles;            // 1,024-row tiles over them
  ulong descriptor_base;  // the frame's row descriptors
  ulong edge_base;        // the frame's relationship trails
  ulong metadata_base;    // the frame's row metadata
  uint layer_mask;
  uint trail;
  // The incoming overlay of replaced rows: its words and its row count.
  ulong in_overlay_word_count;
  ulong in_overlay_row_count;
};

constant uint QV_PATH_PAIR_NULL = 0xfffffffeu;

kernel void qv_path_pair_secondary(device const uint* in_offsets [[buffer(0)]],
                                   device const uint* in_neighbors [[buffer(1)]],
                                   device const uint* in_edges [[buffer(2)]],
                                   device const uchar* node_active [[buffer(3)]],
                                   device const uchar* node_layers [[buffer(4)]],
                                   device const uchar* edge_active [[buffer(5)]],
                                   device const uchar* edge_layers [[buffer(6)]],
                                   device const uchar* selected_mask [[buffer(7)]],
                                   device uint* counts [[buffer(8)]],
                                   device uint* selected [[buffer(9)]],
                                   device const uint* in_words [[buffer(10)]],
                                   device const uint* in_bits [[buffer(11)]],
                                   constant QvPathPairArgs& args [[buffer(12)]],
                                   uint gid [[thread_position_in_grid]]) {
  const QvPathPairArgs a = args;
  ulong v = gid;
  if (v >= a.rows) return;
  selected[v] = 0;
  counts[v] = 0;
  uchar s = selected_mask[v];
  if (s > 1) {
    counts[v] = QV_PATH_BAD;
    return;
  }
  if (s == 0) return;
  selected[v] = 1;
  QvPathCsrRow row;
  uint found = qv_path_resolved(in_offsets, a.in_offset_count, a.in_neighbor_count, a.in_edge_count, in_words, in_bits,
                                a.in_overlay_word_count, a.in_overlay_row_count, v, row);
  if (found == 1) return;
  if (found == 2) {
    counts[v] = QV_PATH_BAD;
    return;
  }
  uint c = 0;
  for (uint k = row.begin; k < row.end; ++k) {
    ulong n = qv_path_csr_neighbor(row, in_neighbors, in_words, k), r = qv_path_csr_edge(row, in_edges, in_words, k);
    if (n >= a.node_count || r >= a.edge_count) {
      counts[v] = QV_PATH_BAD;
      return;
    }
    const uint live = qv_path_live_hop(edge_active, a.edge_active_count, edge_layers, a.edge_layer_count, r,
                                       node_active, a.node_active_count, node_layers, a.node_layer_count, n,
                                       a.layer_mask);
    if (live > 1) {
      counts[v] = QV_PATH_BAD;
      return;
    }
    c += live;
  }
  counts[v] = c;
}

kernel void qv_path_pair_shared(device const ulong* frame [[buffer(0)]],
                                device const uint* in_offsets [[buffer(1)]],
                                device const uint* in_neighbors [[buffer(2)]],
                                device const uint* in_edges [[buffer(3)]],
                                device const uchar* node_active [[buffer(4)]],
                                device const uchar* node_layers [[buffer(5)]],
                                device const uchar* edge_active [[buffer(6)]],
                                device const uchar* edge_layers [[buffer(7)]],
                                device const uchar* selected_mask [[buffer(8)]],
                                device uint* shared_counts [[buffer(9)]],
                                device const uint* in_words [[buffer(10)]],
                                device const uint* in_bits [[buffer(11)]],
                                constant QvPathPairArgs& args [[buffer(12)]],
                                uint gid [[thread_position_in_grid]]) {
  const QvPathPairArgs a = args;
  ulong r = gid;
  if (r >= a.rows) return;
  if (frame[a.metadata_base + 3 * r + 2] != 1) {
    shared_counts[r] = QV_PATH_PAIR_NULL;
    return;
  }
  shared_counts[r] = 0;
  // A trail of another length shares no secondary path's one relationship.
  if (frame[a.descriptor_base + 3 * r + 2] != 1 || a.trail == 0) return;
  ulong end = frame[a.descriptor_base + 3 * r + 1], rel = frame[a.edge_base + r * ulong(a.trail)];
  if (end >= a.node_count || rel >= a.edge_count) {
    shared_counts[r] = QV_PATH_BAD;
    return;
  }
  uchar s = selected_mask[end];
  if (s > 1) {
    shared_counts[r] = QV_PATH_BAD;
    return;
  }
  if (s == 0) return;
  QvPathCsrRow row;
  uint found = qv_path_resolved(in_offsets, a.in_offset_count, a.in_neighbor_count, a.in_edge_count, in_words, in_bits,
                                a.in_overlay_word_count, a.in_overlay_row_count, end, row);
  if (found == 1) return;
  if (found == 2) {
    shared_counts[r] = QV_PATH_BAD;
    return;
  }
  uint c = 0;
  for (uint k = row.begin; k < row.end; ++k) {
    ulong n = qv_path_csr_neighbor(row, in_neighbors, in_words, k), x = qv_path_csr_edge(row, in_edges, in_words, k);
    if (n >= a.node_count || x >= a.edge_count) {
      shared_counts[r] = QV_PATH_BAD;
      return;
    }
    if (x != rel) continue;
    const uint live = qv_path_live_hop(edge_active, a.edge_active_count, edge_layers, a.edge_layer_count, x,
                                       node_active, a.node_active_count, node_layers, a.node_layer_count, n,
                                       a.layer_mask);
    if (live > 1) {
      shared_counts[r] = QV_PATH_BAD;
      return;
    }
    c += live;
  }
  shared_counts[r] = c;
}

// Per tile: the sum of its counts, and the largest marker met (0 none).
kernel void qv_path_pair_tile_sums(device const uint* values [[buffer(0)]],
                                   device ulong* tile_sums [[buffer(1)]],
                                   device ulong* tile_marks [[buffer(2)]],
                                   constant QvPathPairArgs& args [[buffer(3)]],
                                   uint gid [[thread_position_in_grid]]) {
  const QvPathPairArgs a = args;
  ulong t = gid;
  if (t >= a.tiles) return;
  ulong sum = 0, mark = 0;
  ulong end = min(a.rows, (t + 1) * QV_PATH_TILE);
  for (ulong r = t * QV_PATH_TILE; r < end; ++r) {
    uint v = values[r];
    if (v == QV_PATH_BAD) mark = 2;
    else if (v == QV_PATH_PAIR_NULL) mark = max(mark, 1ul);
    else sum += v;
  }
  tile_sums[t] = sum;
  tile_marks[t] = mark;
}

// out: the sum, then the marker (0 none, 1 a null row, 2 a malformed row).
kernel void qv_path_pair_total(device const ulong* tile_sums [[buffer(0)]],
                               device const ulong* tile_marks [[buffer(1)]],
                               device ulong* out [[buffer(2)]],
                               constant QvPathPairArgs& args [[buffer(3)]],
                               uint gid [[thread_position_in_grid]]) {
  if (gid != 0) return;
  const QvPathPairArgs a = args;
  ulong sum = 0, mark = 0;
  for (ulong t = 0; t < a.tiles; ++t) {
    sum += tile_sums[t];
    mark = max(mark, tile_marks[t]);
  }
  out[0] = sum;
  out[1] = mark;
}

// ---------------------------------------------------------------------------
// Chords of four-hop cycles (a, x, y, z, a): one thread a published row
// counts the visible relationships between x and z outside the cycle
// (outgoing, then incoming, a self-loop once) and keeps that count where a
// and y hold the two integers. Counts of all ones mark a malformed row, all
// ones less one a null row.
// ---------------------------------------------------------------------------

struct QvPathChordArgs {
  ulong out_offset_count;
  ulong out_neighbor_count;
  ulong out_edge_count;
  ulong in_offset_count;
  ulong in_neighbor_count;
  ulong in_edge_count;
  ulong node_active_count;
  ulong node_layer_count;
  ulong edge_active_count;
  ulong edge_layer_count;
  ulong value_count;  // the integer column's rows, 0 without one
  ulong node_count;
  ulong edge_count;
  ulong rows;
  ulong descriptor_base;
  ulong edge_base;
  ulong node_base;
  ulong segment_base;
  ulong metadata_base;
  long start_value;
  long second_value;
  uint layer_mask;
  uint trail;
  uint segment_count;
  uint reserved;
  // Each direction's overlay of replaced rows: its words and its row count.
  ulong out_overlay_word_count;
  ulong out_overlay_row_count;
  ulong in_overlay_word_count;
  ulong in_overlay_row_count;
};

inline uint qv_path_holds(device const long* values, device const uchar* validity, thread const QvPathChordArgs& a,
                          ulong node, long wanted) {
  if (node >= a.value_count) return 0;
  uchar v = validity[node];
  if (v > 1) return 2;
  return v == 1 && values[node] == wanted ? 1 : 0;
}

kernel void qv_path_chords(device const ulong* frame [[buffer(0)]],
                           device const uint* out_offsets [[buffer(1)]],
                           device const uint* out_neighbors [[buffer(2)]],
                           device const uint* out_edges [[buffer(3)]],
                           device const uint* in_offsets [[buffer(4)]],
                           device const uint* in_neighbors [[buffer(5)]],
                           device const uint* in_edges [[buffer(6)]],
                           device const uchar* node_active [[buffer(7)]],
                           device const uchar* node_layers [[buffer(8)]],
                           device const uchar* edge_active [[buffer(9)]],
                           device const uchar* edge_layers [[buffer(10)]],
                           device const long* values [[buffer(11)]],
                           device const uchar* validity [[buffer(12)]],
                           device uint* chords [[buffer(13)]],
                           device uint* kept [[buffer(14)]],
                           device const uint* out_words [[buffer(15)]],
                           device const uint* in_words [[buffer(16)]],
                           device const uint* out_bits [[buffer(17)]],
                           device const uint* in_bits [[buffer(18)]],
                           constant QvPathChordArgs& args [[buffer(19)]],
                           uint gid [[thread_position_in_grid]]) {
  const QvPathChordArgs a = args;
  ulong r = gid;
  if (r >= a.rows) return;
  kept[r] = 0;
  if (frame[a.metadata_base + 3 * r + 2] != 1) {
    chords[r] = QV_PATH_PAIR_NULL;
    return;
  }
  chords[r] = QV_PATH_BAD;
  ulong length = frame[a.descriptor_base + 3 * r + 2];
  if (a.segment_count < 3 || length > a.trail) return;
  ulong at[3];
  for (uint k = 0; k < 3; ++k) {
    at[k] = frame[a.segment_base + r * a.segment_count + k];
    if (at[k] > length) return;
  }
  ulong nodes = a.node_base + r * (ulong(a.trail) + 1);
  ulong rels = a.edge_base + r * ulong(a.trail);
  ulong start = frame[nodes], x = frame[nodes + at[0]], y = frame[nodes + at[1]], z = frame[nodes + at[2]];
  if (start >= a.node_count || x >= a.node_count || y >= a.node_count || z >= a.node_count) return;
  uint c = 0;
  for (uint o = 0; o < 2; ++o) {
    bool outgoing = o == 0;
    device const uint* offsets = outgoing ? out_offsets : in_offsets;
    device const uint* neighbors = outgoing ? out_neighbors : in_neighbors;
    device const uint* edges = outgoing ? out_edges : in_edges;
    device const uint* words = outgoing ? out_words : in_words;
    QvPathCsrRow row;
    uint found = outgoing ? qv_path_resolved(out_offsets, a.out_offset_count, a.out_neighbor_count, a.out_edge_count,
                                             out_words, out_bits, a.out_overlay_word_count, a.out_overlay_row_count,
                                             x, row)
                          : qv_path_resolved(in_offsets, a.in_offset_count, a.in_neighbor_count, a.in_edge_count,
                                             in_words, in_bits, a.in_overlay_word_count, a.in_overlay_row_count, x,
                                             row);
    (void)offsets;
    if (found == 1) continue;
    if (found == 2) return;
    for (uint k = row.begin; k < row.end; ++k) {
      ulong n = qv_path_csr_neighbor(row, neighbors, words, k), rel = qv_path_csr_edge(row, edges, words, k);
      if (n >= a.node_count || rel >= a.edge_count) return;
      if (n != z) continue;
      bool on_path = false;
      for (ulong j = 0; j < length && !on_path; ++j) on_path = frame[rels + j] == rel;
      if (on_path) continue;
      // A self-loop is listed in both orientations: once.
      bool again = false;
      if (!outgoing) {
        QvPathCsrRow o;
        uint held = qv_path_resolved(out_offsets, a.out_offset_count, a.out_neighbor_count, a.out_edge_count,
                                     out_words, out_bits, a.out_overlay_word_count, a.out_overlay_row_count, x, o);
        if (held == 2) return;
        for (uint q = o.begin; q < o.end && !again; ++q)
          again = qv_path_csr_edge(o, out_edges, out_words, q) == uint(rel) &&
                  qv_path_csr_neighbor(o, out_neighbors, out_words, q) == uint(z);
      }
      if (again) continue;
      const uint live = qv_path_live_hop(edge_active, a.edge_active_count, edge_layers, a.edge_layer_count, rel,
                                         node_active, a.node_active_count, node_layers, a.node_layer_count, z,
                                         a.layer_mask);
      if (live > 1) return;  // the chord stays marked malformed
      c += live;
    }
  }
  uint first = qv_path_holds(values, validity, a, start, a.start_value);
  uint second = qv_path_holds(values, validity, a, y, a.second_value);
  if (first == 2 || second == 2) return;
  chords[r] = c;
  kept[r] = c > 0 && first == 1 && second == 1 ? c : 0;
}

// ---------------------------------------------------------------------------
// The correlated disjunction behind bound-terminal one-hop paths: one thread
// a parent (start, terminal) decides whether the parent is kept: its start
// holds the integer and it has a path, or a walk from the start over the
// visible outgoing relationships of one type to visible nodes reaches the
// terminal, which carries the label. Each thread of a chunk owns a visited
// table and a stack of one entry a node (a node is pushed once), reused by
// the next chunk. Output per parent: bit 0 the walk reached the terminal,
// bit 1 kept; QV_PATH_BAD for a malformed adjacency or byte.
// ---------------------------------------------------------------------------

struct QvPathReachArgs {
  ulong out_offset_count;
  ulong out_neighbor_count;
  ulong out_edge_count;
  ulong node_active_count;
  ulong node_layer_count;
  ulong edge_active_count;
  ulong edge_layer_count;
  ulong edge_type_count;
  ulong value_count;  // the integer column's rows, 0 without one
  ulong node_count;
  ulong edge_count;
  ulong parents;  // every parent of the run
  ulong base;     // the chunk's first parent
  ulong chunk;    // the chunk's parents
  long relationship_type;
  long start_value;
  uint layer_mask;
  uint labelled;  // 0: no walk ends at a terminal
  // The outgoing overlay of replaced rows: its words and its row count.
  ulong out_overlay_word_count;
  ulong out_overlay_row_count;
};

kernel void qv_path_reach(device const uint* out_offsets [[buffer(0)]],
                          device const uint* out_neighbors [[buffer(1)]],
                          device const uint* out_edges [[buffer(2)]],
                          device const uchar* node_active [[buffer(3)]],
                          device const uchar* node_layers [[buffer(4)]],
                          device const uchar* edge_active [[buffer(5)]],
                          device const uchar* edge_layers [[buffer(6)]],
                          device const long* edge_types [[buffer(7)]],
                          device const uchar* terminal_mask [[buffer(8)]],
                          device const long* values [[buffer(9)]],
                          device const uchar* validity [[buffer(10)]],
                          device const uint* parents [[buffer(11)]],
                          device const uchar* matched [[buffer(12)]],
                          device uchar* visited [[buffer(13)]],
                          device uint* stack [[buffer(14)]],
                          device uint* out [[buffer(15)]],
                          device const uint* out_words [[buffer(16)]],
                          device const uint* out_bits [[buffer(17)]],
                          constant QvPathReachArgs& args [[buffer(18)]],
                          uint gid [[thread_position_in_grid]]) {
  const QvPathReachArgs a = args;
  ulong slot = gid;
  if (slot >= a.chunk || a.base + slot >= a.parents) return;
  ulong p = a.base + slot;
  out[p] = QV_PATH_BAD;
  ulong s = parents[2 * p], t = parents[2 * p + 1];
  if (s >= a.node_count || t >= a.node_count || matched[p] > 1) return;
  uint holds = 0;
  if (s < a.value_count) {
    uchar v = validity[s];
    if (v > 1) return;
    holds = v == 1 && values[s] == a.start_value ? 1u : 0u;
  }
  uchar end = terminal_mask[t];
  if (end > 1) return;
  uint witness = 0;
  if (a.labelled != 0 && end == 1) {
    device uchar* seen = visited + slot * a.node_count;
    device uint* todo = stack + slot * a.node_count;
    for (ulong v = 0; v < a.node_count; ++v) seen[v] = 0;
    ulong depth = 0;
    todo[depth++] = uint(s);
    seen[s] = 1;
    while (depth > 0 && witness == 0) {
      ulong u = todo[--depth];
      QvPathCsrRow row;
      uint found = qv_path_resolved(out_offsets, a.out_offset_count, a.out_neighbor_count, a.out_edge_count,
                                    out_words, out_bits, a.out_overlay_word_count, a.out_overlay_row_count, u, row);
      if (found == 1) continue;
      if (found == 2) return;
      for (uint k = row.begin; k < row.end; ++k) {
        ulong v = qv_path_csr_neighbor(row, out_neighbors, out_words, k);
        ulong rel = qv_path_csr_edge(row, out_edges, out_words, k);
        if (v >= a.node_count || rel >= a.edge_count) return;
        const uint edge =
            qv_path_live(edge_active, a.edge_active_count, edge_layers, a.edge_layer_count, rel, a.layer_mask);
        if (edge > 1) return;
        if (edge == 0 || rel >= a.edge_type_count || edge_types[rel] != a.relationship_type) continue;
        const uint node =
            qv_path_live(node_active, a.node_active_count, node_layers, a.node_layer_count, v, a.layer_mask);
        if (node > 1) return;
        if (node == 0) continue;
        if (v == t) {
          witness = 1;
          break;
        }
        if (seen[v] == 0) {
          seen[v] = 1;
          todo[depth++] = uint(v);
        }
      }
    }
  }
  uint kept = witness == 1 || (matched[p] == 1 && holds == 1) ? 1u : 0u;
  out[p] = witness | (kept << 1);
}

// A segment's relationship mask over one integer predicate: a byte a
// relationship, 1 where its value is present and equal (and, after the
// first predicate, every earlier one held).
struct QvPathRelationshipMaskArgs {
  ulong edge_count;
  ulong value_count;  // the column's rows
  ulong base;         // the segment's first byte
  long value;
  uint first;
  uint reserved;
};

kernel void qv_variable_path_relationship_mask(device const long* values [[buffer(0)]],
                                               device const uchar* validity [[buffer(1)]],
                                               device uchar* mask [[buffer(2)]],
                                               constant QvPathRelationshipMaskArgs& args [[buffer(3)]],
                                               uint gid [[thread_position_in_grid]]) {
  const QvPathRelationshipMaskArgs a = args;
  ulong r = gid;
  if (r >= a.edge_count) return;
  uchar held = 0;
  if (r < a.value_count) {
    uchar v = validity[r];
    held = v > 1 ? 2 : (v == 1 && values[r] == a.value ? 1 : 0);
  }
  uchar before = a.first != 0 ? 1 : mask[a.base + r];
  mask[a.base + r] = before > 1 || held > 1 ? 2 : (before & held);
}

// A segment's relationship pass: one byte a relationship, 0 where a hop of
// the segment never takes it (not visible in the layers, not of a listed
// type, a predicate fails), 1 where it may, above 1 where its predicate
// byte is damaged. One sequential pass replaces the three scattered reads
// (flags, layer, type) each walk would make per relationship it meets.
kernel void qv_variable_path_edge_pass(device const ulong* packet [[buffer(0)]],
                                       device const uchar* edge_active [[buffer(1)]],
                                       device const uchar* edge_layers [[buffer(2)]],
                                       device const long* edge_types [[buffer(3)]],
                                       device const uchar* relationship_mask [[buffer(4)]],
                                       device const ulong* control [[buffer(5)]],
                                       device uchar* pass [[buffer(6)]],
                                       constant QvPathArgs& args [[buffer(7)]],
                                       uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.edge_count) return;
  const QvPathArgs a = args;
  ulong e = gid;
  if (e >= a.edge_count || qv_path_failed(control)) return;
  device const ulong* d = packet + 24 + 7ul * a.segment;
  uchar out = 0;
  // A relationship beyond the type column is the walk's corruption, found
  // before this byte is read.
  const bool typed = (d[4] >> 63) == 0 && e < a.edge_type_count;
  const uint live =
      typed ? qv_path_live(edge_active, a.edge_active_count, edge_layers, a.edge_layer_count, e, a.layer_mask) : 0u;
  if (live > 1) out = 2;  // a damaged byte: the walk reads the pass as corrupt
  if (live == 1) {
    ulong type_count = d[4] & 0xfffffffful;
    bool found = type_count == 0;
    if (!found) {
      ulong type = ulong(edge_types[e]);
      ulong base = packet[10] + d[3];
      for (ulong k = 0; k < type_count && !found; ++k) found = packet[base + k] == type;
    }
    if (found) out = a.relationship_masks != 0 ? relationship_mask[ulong(a.segment) * a.edge_count + e] : uchar(1);
  }
  pass[e] = out;
}

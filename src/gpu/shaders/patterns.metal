#include <metal_stdlib>
using namespace metal;

// ---------------------------------------------------------------------------
// Existential pattern predicates over a resident image. One thread decides
// one (outer row, leaf) witness, one thread runs the Boolean program of one
// row; the compaction walks 1,024-row tiles in order, one thread a tile, and
// one thread lays out the tile offsets and the frame, so no kernel needs a
// barrier and no atomic decides a position or a count: the frame is the same
// on every run. Every read of an image column is bounded by the length the
// host passes; a read outside one marks the row corrupt.
// Kernels read the argument record where it is bound, never a copy a
// thread: most threads here live for a few reads, and copying the whole
// record first cost more than the work (a third of a scan's traversal).
// ---------------------------------------------------------------------------

struct QvPatternArgs {
  ulong execution_high;
  ulong execution_low;
  ulong bookmark_term;
  ulong bookmark_index;
  ulong graph_revision;
  ulong layout_version;
  ulong scan_obligation_id;
  ulong row_count;
  ulong output_word_count;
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
  ulong bank_count;
  ulong tile_count;
  ulong node_count;
  ulong edge_count;
  ulong output_capacity;
  uint leaf_count;
  uint instruction_count;
  uint packet_word_count;
  uint layer_mask;
  uint receipt_count;
  uint source_mode;
  uint lane_count;
  uint leaf_passes;  // 1: the traversal reads each leaf's relationship pass (L x E bytes)
  // Each direction's overlay of replaced rows: its words and its row count.
  ulong out_overlay_word_count;
  ulong out_overlay_row_count;
  ulong in_overlay_word_count;
  ulong in_overlay_row_count;
};

constant ulong QV_PATTERN_NO_ERROR = 0xfffffffffffffffful;
constant ulong QV_PATTERN_UNBOUNDED = 4294967295ul;
constant ulong QV_PATTERN_MAGIC = 0x5156504154544552ul;
constant ulong QV_PATTERN_TILE_ROWS = 1024ul;
constant uint QV_PATTERN_MAX_LEAVES = 64u;
constant uint QV_PATTERN_MAX_INSTRUCTIONS = 256u;
constant uint QV_PATTERN_MAX_LAYER = 2u;

// The packet's header against the arguments: the shape the host encoded.
inline bool qv_pattern_packet_ok(device const ulong* packet, constant QvPatternArgs& a) {
  if (a.leaf_count < 1 || a.leaf_count > QV_PATTERN_MAX_LEAVES) return false;
  if (a.instruction_count < 1 || a.instruction_count > QV_PATTERN_MAX_INSTRUCTIONS) return false;
  if (a.source_mode > 1 || a.leaf_passes > 1) return false;
  if (a.receipt_count != a.leaf_count + 1 + a.source_mode) return false;
  if (a.source_mode == 0 && a.scan_obligation_id != 0) return false;
  if (a.source_mode == 1 && (a.scan_obligation_id == 0 || a.row_count != a.node_count)) return false;
  if (a.packet_word_count < 6) return false;
  if (packet[0] != 2 || packet[1] != a.leaf_count || packet[2] != a.instruction_count) return false;
  if (packet[4] > 2ul * a.leaf_count || packet[4] != a.lane_count) return false;
  if (packet[3] > a.packet_word_count) return false;
  ulong words = 6ul + 11ul * a.leaf_count + 2ul * a.instruction_count + packet[3] + packet[4];
  return words == a.packet_word_count;
}

// 1 when the row is live in a layer of the mask, 0 when not (a row past
// either column has neither), 2 when its flag is neither 0 nor 1 or its
// layer is past the last: damage, never a hidden row.
inline uint qv_pattern_live(device const uchar* active, ulong active_count, device const uchar* layers,
                            ulong layer_count, ulong row, uint mask) {
  if (row >= active_count || row >= layer_count) return 0;
  uint flag = uint(active[row]), layer = uint(layers[row]);
  if (flag > 1 || layer > QV_PATTERN_MAX_LAYER) return 2;
  return (flag == 1 && ((mask >> layer) & 1u) != 0) ? 1u : 0u;
}

struct QvPatternLeaf {
  ulong direction;
  ulong type_mode;
  ulong type_start;
  ulong type_count;
  ulong length;
  ulong property_mode;
  ulong start_lane;
  ulong end_lane;
  ulong minimum;
  ulong maximum;
};

// The leaf's record, or false when it is malformed.
inline bool qv_pattern_read_leaf(device const ulong* packet, constant QvPatternArgs& a, uint leaf,
                                 thread QvPatternLeaf& l) {
  device const ulong* r = packet + 6 + 11ul * leaf;
  l.direction = r[0];
  l.type_mode = r[1];
  l.type_start = r[2];
  l.type_count = r[3];
  l.length = r[4];
  l.property_mode = r[6];
  l.start_lane = r[7];
  l.end_lane = r[8];
  l.minimum = r[9];
  l.maximum = r[10];
  if (l.direction > 2 || l.type_mode > 2 || l.length > 2 || l.property_mode > 1) return false;
  if (l.minimum == 0 || l.maximum < l.minimum || l.maximum > QV_PATTERN_UNBOUNDED) return false;
  if ((l.type_mode != 1 && l.type_count != 0) || (l.type_mode == 1 && l.type_count == 0)) return false;
  if (l.type_start > packet[3] || l.type_count > packet[3] - l.type_start) return false;
  if (l.property_mode == 0 && (l.start_lane != 0 || l.end_lane != 0)) return false;
  if (l.property_mode == 1 && (l.start_lane >= a.lane_count || l.end_lane >= a.lane_count)) return false;
  if (l.length != 0 && (l.property_mode != 0 || l.minimum != 1 || l.maximum != QV_PATTERN_UNBOUNDED)) return false;
  return true;
}

struct QvPatternGraph {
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
  device const long* bank_values;
  device const uchar* bank_validity;
  device const ulong* packet;
  device const uchar* leaf_pass;  // the leaf's E bytes, or none
  device const uint* out_words;
  device const uint* in_words;
  device const uint* out_bits;
  device const uint* in_bits;
};

// A node's adjacency row in one orientation, a replaced row from the
// overlay; false when the row is malformed or the overlay's trie is damaged
// on the way to it (a row past the offsets has none, as the host reads it).
inline bool qv_pattern_row(thread const QvPatternGraph& g, constant QvPatternArgs& a, bool outgoing, ulong node,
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
  QvCsrResolvedRow resolved;
  if (!qv_csr_resolve_bitmap_row(offsets, min(neighbor_count, edge_count), words, outgoing ? g.out_bits : g.in_bits,
                                 word_count, overlay_rows, node, resolved))
    return false;
  row.begin = resolved.begin;
  row.end = resolved.end;
  row.overlay = resolved.overlay;
  return true;
}

// 2 corrupt, 0 the relationship or its far node is not seen, 1 it passes
// the leaf's type test.
inline uint qv_pattern_entry(thread const QvPatternGraph& g, constant QvPatternArgs& a,
                             thread const QvPatternLeaf& l, ulong v, ulong e) {
  if (v >= a.node_count || e >= a.edge_count || e >= a.edge_type_count) return 2;
  // The far node is read only behind a relationship that is seen (the
  // image's proof has already found every flag and layer well formed; a
  // read here that finds one damaged is corrupt all the same).
  if (g.leaf_pass != nullptr) {
    // The relationship's visibility and type, decided by the leaf's pass.
    uint pass = g.leaf_pass[e];
    if (pass != 1) return pass == 0 ? 0 : 2;
    return qv_pattern_live(g.node_active, a.node_active_count, g.node_layers, a.node_layer_count, v, a.layer_mask);
  }
  uint edge = qv_pattern_live(g.edge_active, a.edge_active_count, g.edge_layers, a.edge_layer_count, e, a.layer_mask);
  if (edge != 1) return edge;
  uint node = qv_pattern_live(g.node_active, a.node_active_count, g.node_layers, a.node_layer_count, v, a.layer_mask);
  if (node != 1) return node;
  if (l.type_mode == 0) return 1;
  if (l.type_mode == 2) return 0;
  ulong type = ulong(g.edge_types[e]);
  ulong base = 6ul + 11ul * a.leaf_count + 2ul * a.instruction_count + l.type_start;
  for (ulong k = 0; k < l.type_count; ++k) {
    if (g.packet[base + k] == type) return 1;
  }
  return 0;
}

// 2 corrupt, 1 equal integers, 0 a null on either end or different values.
inline uint qv_pattern_equal(thread const QvPatternGraph& g, constant QvPatternArgs& a,
                             thread const QvPatternLeaf& l, ulong source, ulong far) {
  ulong d = max(a.node_count, 1ul);
  ulong x = l.start_lane * d + source;
  ulong y = l.end_lane * d + far;
  if (x >= a.bank_count || y >= a.bank_count) return 2;
  uchar vx = g.bank_validity[x];
  uchar vy = g.bank_validity[y];
  if (vx > 1 || vy > 1) return 2;
  if (vx == 0 || vy == 0) return 0;
  return g.bank_values[x] == g.bank_values[y] ? 1u : 0u;
}

// Qualifying relationships of one orientation, counted up to `stop`; false
// when something read is corrupt.
inline bool qv_pattern_count(thread const QvPatternGraph& g, constant QvPatternArgs& a,
                             thread const QvPatternLeaf& l, ulong source, bool outgoing, bool skip_self_loops,
                             thread ulong& total, ulong stop) {
  QvPathCsrRow row;
  if (!qv_pattern_row(g, a, outgoing, source, row)) return false;
  device const uint* neighbors = outgoing ? g.out_neighbors : g.in_neighbors;
  device const uint* edges = outgoing ? g.out_edges : g.in_edges;
  device const uint* words = outgoing ? g.out_words : g.in_words;
  for (uint k = row.begin; k < row.end && total < stop; ++k) {
    ulong v = qv_path_csr_neighbor(row, neighbors, words, k);
    if (skip_self_loops && v == source) continue;
    uint t = qv_pattern_entry(g, a, l, v, qv_path_csr_edge(row, edges, words, k));
    if (t == 2) return false;
    if (t == 0) continue;
    if (l.property_mode == 1) {
      uint q = qv_pattern_equal(g, a, l, source, v);
      if (q == 2) return false;
      if (q == 0) continue;
    }
    ++total;
  }
  return true;
}

// 2 corrupt, 1 when a second hop from `middle` other than `first` passes.
inline uint qv_pattern_second_hop(thread const QvPatternGraph& g, constant QvPatternArgs& a,
                                  thread const QvPatternLeaf& l, ulong middle, uint first) {
  for (uint o = 0; o < 2; ++o) {
    bool outgoing = o == 0;
    if (outgoing && l.direction == 1) continue;
    if (!outgoing && l.direction == 0) continue;
    QvPathCsrRow row;
    if (!qv_pattern_row(g, a, outgoing, middle, row)) return 2;
    device const uint* neighbors = outgoing ? g.out_neighbors : g.in_neighbors;
    device const uint* edges = outgoing ? g.out_edges : g.in_edges;
    device const uint* words = outgoing ? g.out_words : g.in_words;
    for (uint k = row.begin; k < row.end; ++k) {
      uint rel = qv_path_csr_edge(row, edges, words, k);
      if (rel == first) continue;
      uint t = qv_pattern_entry(g, a, l, qv_path_csr_neighbor(row, neighbors, words, k), rel);
      if (t != 0) return t;
    }
  }
  return 0;
}

// 2 corrupt, 1 when the source has two different relationships in a row.
inline uint qv_pattern_two_hops(thread const QvPatternGraph& g, constant QvPatternArgs& a,
                                thread const QvPatternLeaf& l, ulong source) {
  for (uint o = 0; o < 2; ++o) {
    bool outgoing = o == 0;
    if (outgoing && l.direction == 1) continue;
    if (!outgoing && l.direction == 0) continue;
    QvPathCsrRow row;
    if (!qv_pattern_row(g, a, outgoing, source, row)) return 2;
    device const uint* neighbors = outgoing ? g.out_neighbors : g.in_neighbors;
    device const uint* edges = outgoing ? g.out_edges : g.in_edges;
    device const uint* words = outgoing ? g.out_words : g.in_words;
    for (uint k = row.begin; k < row.end; ++k) {
      uint n = qv_path_csr_neighbor(row, neighbors, words, k), rel = qv_path_csr_edge(row, edges, words, k);
      uint t = qv_pattern_entry(g, a, l, n, rel);
      if (t == 2) return 2;
      if (t == 0) continue;
      uint s = qv_pattern_second_hop(g, a, l, n, rel);
      if (s != 0) return s;
    }
  }
  return 0;
}

// Witness mask of (row, leaf): 0 none, 1 witness, 2 corrupt, 3 the outer
// node is not seen.
kernel void qv_pattern_predicate_traverse(device const uint* rows [[buffer(0)]],
                                          device const ulong* packet [[buffer(1)]],
                                          device const uint* out_offsets [[buffer(2)]],
                                          device const uint* out_neighbors [[buffer(3)]],
                                          device const uint* out_edges [[buffer(4)]],
                                          device const uint* in_offsets [[buffer(5)]],
                                          device const uint* in_neighbors [[buffer(6)]],
                                          device const uint* in_edges [[buffer(7)]],
                                          device const uchar* node_active [[buffer(8)]],
                                          device const uchar* node_layers [[buffer(9)]],
                                          device const uchar* edge_active [[buffer(10)]],
                                          device const uchar* edge_layers [[buffer(11)]],
                                          device const long* edge_types [[buffer(12)]],
                                          device const long* bank_values [[buffer(13)]],
                                          device const uchar* bank_validity [[buffer(14)]],
                                          device uchar* masks [[buffer(15)]],
                                          device const uchar* leaf_pass [[buffer(16)]],
                                          device const uint* out_words [[buffer(17)]],
                                          device const uint* in_words [[buffer(18)]],
                                          device const uint* out_bits [[buffer(19)]],
                                          device const uint* in_bits [[buffer(20)]],
                                          constant QvPatternArgs& args [[buffer(21)]],
                                          uint gid [[thread_position_in_grid]]) {
  constant QvPatternArgs& a = args;
  ulong p = gid;
  if (a.leaf_count == 0 || p >= a.row_count * ulong(a.leaf_count)) return;
  if (!qv_pattern_packet_ok(packet, a)) {
    masks[p] = 2;
    return;
  }
  uint leaf = uint(p % a.leaf_count);
  ulong row = p / a.leaf_count;
  QvPatternLeaf l;
  if (!qv_pattern_read_leaf(packet, a, leaf, l)) {
    masks[p] = 2;
    return;
  }
  QvPatternGraph g{out_offsets, out_neighbors, out_edges, in_offsets,    in_neighbors, in_edges,     node_active,
                   node_layers, edge_active,   edge_layers, edge_types,   bank_values,  bank_validity, packet,
                   a.leaf_passes != 0 ? leaf_pass + ulong(leaf) * a.edge_count : nullptr, out_words, in_words,
                   out_bits, in_bits};
  ulong source = a.source_mode == 1 ? row : ulong(rows[row]);
  if (source >= a.node_count) {
    masks[p] = 2;
    return;
  }
  uint live = qv_pattern_live(node_active, a.node_active_count, node_layers, a.node_layer_count, source, a.layer_mask);
  if (live != 1) {
    masks[p] = live == 2 ? 2 : 3;
    return;
  }
  if (l.type_mode == 2) {
    masks[p] = 0;
    return;
  }
  if (l.length == 2) {
    masks[p] = uchar(qv_pattern_two_hops(g, a, l, source));
    return;
  }
  ulong stop = l.maximum == QV_PATTERN_UNBOUNDED ? l.minimum : l.maximum + 1;
  ulong total = 0;
  bool ok = true;
  if (l.direction != 1) ok = qv_pattern_count(g, a, l, source, true, false, total, stop);
  if (ok && (l.direction == 1 || (l.direction == 2 && total < stop)))
    ok = qv_pattern_count(g, a, l, source, false, l.direction == 2, total, stop);
  if (!ok) {
    masks[p] = 2;
    return;
  }
  masks[p] = (total >= l.minimum && total <= l.maximum) ? 1 : 0;
}

// Row state: 0 a skipped slot of a scan, 1 seen and rejected, 2 seen and
// selected, 3 corrupt program or image, 4 an explicit row not seen.
kernel void qv_pattern_predicate_evaluate(device const ulong* packet [[buffer(0)]],
                                          device const uchar* masks [[buffer(1)]],
                                          device uchar* states [[buffer(2)]],
                                          constant QvPatternArgs& args [[buffer(3)]],
                                          uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.row_count) return;
  constant QvPatternArgs& a = args;
  ulong row = gid;
  if (row >= a.row_count) return;
  if (!qv_pattern_packet_ok(packet, a)) {
    states[row] = 3;
    return;
  }
  device const uchar* m = masks + row * a.leaf_count;
  if (m[0] == 3) {
    if (a.source_mode == 0) {
      states[row] = 4;
      return;
    }
    for (uint k = 0; k < a.leaf_count; ++k) {
      if (m[k] != 3) {
        states[row] = 3;
        return;
      }
    }
    states[row] = 0;
    return;
  }
  for (uint k = 0; k < a.leaf_count; ++k) {
    if (m[k] > 1) {
      states[row] = 3;
      return;
    }
  }
  uchar stack[256];
  uint depth = 0;
  device const ulong* program = packet + 6 + 11ul * a.leaf_count;
  for (uint i = 0; i < a.instruction_count; ++i) {
    ulong op = program[2 * i];
    ulong operand = program[2 * i + 1];
    if (op == 0) {
      if (operand >= a.leaf_count || depth >= 256) {
        states[row] = 3;
        return;
      }
      stack[depth++] = m[operand];
    } else if (op == 1) {
      if (operand != 0 || depth == 0) {
        states[row] = 3;
        return;
      }
      stack[depth - 1] = stack[depth - 1] == 0 ? 1 : 0;
    } else if (op == 2 || op == 3) {
      if (operand != 0 || depth < 2) {
        states[row] = 3;
        return;
      }
      uchar right = stack[--depth];
      uchar left = stack[depth - 1];
      stack[depth - 1] = op == 2 ? ((left != 0 && right != 0) ? 1 : 0) : ((left != 0 || right != 0) ? 1 : 0);
    } else {
      states[row] = 3;
      return;
    }
  }
  if (depth != 1) {
    states[row] = 3;
    return;
  }
  states[row] = stack[0] != 0 ? 2 : 1;
}

// Per tile of 1,024 rows: selected rows, seen rows, the first error word
// ((row << 3) | status) and each leaf's witnesses among the seen rows.
kernel void qv_pattern_predicate_tile_counts(device const uchar* masks [[buffer(0)]],
                                             device const uchar* states [[buffer(1)]],
                                             device ulong* tiles [[buffer(2)]],
                                             device ulong* leaf_counts [[buffer(3)]],
                                             constant QvPatternArgs& args [[buffer(4)]],
                                             uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.tile_count) return;
  constant QvPatternArgs& a = args;
  ulong tile = gid;
  if (tile >= a.tile_count) return;
  ulong begin = tile * QV_PATTERN_TILE_ROWS;
  ulong end = min(begin + QV_PATTERN_TILE_ROWS, a.row_count);
  ulong selected = 0, seen = 0, error = QV_PATTERN_NO_ERROR;
  for (ulong row = begin; row < end; ++row) {
    uchar s = states[row];
    if (s >= 3 && error == QV_PATTERN_NO_ERROR) error = (row << 3) | (s == 4 ? 4ul : 2ul);
    selected += s == 2 ? 1 : 0;
    seen += (s == 1 || s == 2) ? 1 : 0;
  }
  tiles[3 * tile] = selected;
  tiles[3 * tile + 1] = seen;
  tiles[3 * tile + 2] = error;
  for (uint k = 0; k < a.leaf_count; ++k) {
    ulong witnesses = 0;
    for (ulong row = begin; row < end; ++row) {
      uchar s = states[row];
      witnesses += ((s == 1 || s == 2) && masks[row * a.leaf_count + k] == 1) ? 1 : 0;
    }
    leaf_counts[tile * a.leaf_count + k] = witnesses;
  }
}

// One thread: each tile's exclusive output offset (over tiles[3t]), the
// totals, the first error, each leaf's witnesses into summary 4 + leaf, and
// the status: 1 success, 2 invalid program or image, 3 over capacity, 4 an
// explicit row not seen.
kernel void qv_pattern_predicate_block_scan(device const ulong* packet [[buffer(0)]],
                                            device ulong* tiles [[buffer(1)]],
                                            device const ulong* leaf_counts [[buffer(2)]],
                                            device ulong* summary [[buffer(3)]],
                                            constant QvPatternArgs& args [[buffer(4)]],
                                            uint gid [[thread_position_in_grid]]) {
  if (gid != 0) return;
  constant QvPatternArgs& a = args;
  ulong selected = 0, seen = 0, error = QV_PATTERN_NO_ERROR;
  for (ulong t = 0; t < a.tile_count; ++t) {
    ulong s = tiles[3 * t];
    tiles[3 * t] = selected;
    selected += s;
    seen += tiles[3 * t + 1];
    error = min(error, tiles[3 * t + 2]);
  }
  for (uint k = 0; k < a.leaf_count; ++k) {
    ulong witnesses = 0;
    for (ulong t = 0; t < a.tile_count; ++t) witnesses += leaf_counts[t * a.leaf_count + k];
    summary[4 + k] = witnesses;
  }
  ulong status = 1;
  if (12ul + 9ul * a.receipt_count + a.output_capacity != a.output_word_count || !qv_pattern_packet_ok(packet, a)) {
    status = 2;
  } else if (error != QV_PATTERN_NO_ERROR) {
    status = error & 7ul;
  } else if (selected > a.output_capacity) {
    status = 3;
  }
  summary[0] = selected;
  summary[1] = seen;
  summary[2] = status;
  summary[3] = a.tile_count;
}

// Per tile, after the scan: its selected rows in row order from its offset.
kernel void qv_pattern_predicate_scatter(device const uint* rows [[buffer(0)]],
                                         device const uchar* states [[buffer(1)]],
                                         device const ulong* tiles [[buffer(2)]],
                                         device const ulong* summary [[buffer(3)]],
                                         device ulong* frame [[buffer(4)]],
                                         constant QvPatternArgs& args [[buffer(5)]],
                                         uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.tile_count) return;
  constant QvPatternArgs& a = args;
  ulong tile = gid;
  if (tile >= a.tile_count || summary[2] != 1) return;
  ulong begin = tile * QV_PATTERN_TILE_ROWS;
  ulong end = min(begin + QV_PATTERN_TILE_ROWS, a.row_count);
  ulong destination = tiles[3 * tile];
  ulong first = 12ul + 9ul * a.receipt_count;
  for (ulong row = begin; row < end; ++row) {
    if (states[row] != 2) continue;
    if (destination < summary[0] && destination < a.output_capacity)
      frame[first + destination] = a.source_mode == 1 ? row : ulong(rows[row]);
    ++destination;
  }
}

inline void qv_pattern_receipt(device ulong* frame, constant QvPatternArgs& a, uint i, ulong id, ulong kind,
                               ulong scope, ulong payload, ulong input, ulong output) {
  device ulong* r = frame + 12 + 9ul * i;
  r[0] = a.execution_high;
  r[1] = a.execution_low;
  r[2] = id;
  r[3] = kind;
  r[4] = scope;
  r[5] = payload;
  r[6] = input;
  r[7] = output;
  r[8] = 2;
}

// One thread: the header and, on success, the receipts; the status word
// is stored last and seals the frame (the dispatch ends before the host
// reads any of it).
kernel void qv_pattern_predicate_publish(device const ulong* packet [[buffer(0)]],
                                         device const ulong* summary [[buffer(1)]],
                                         device ulong* frame [[buffer(2)]],
                                         constant QvPatternArgs& args [[buffer(3)]],
                                         uint gid [[thread_position_in_grid]]) {
  if (gid != 0) return;
  constant QvPatternArgs& a = args;
  ulong status = summary[2];
  frame[0] = QV_PATTERN_MAGIC;
  frame[1] = 2;
  frame[2] = a.execution_high;
  frame[3] = a.execution_low;
  frame[4] = a.row_count;
  frame[5] = (status == 1 || status == 3) ? summary[0] : 0;
  frame[6] = a.receipt_count;
  frame[7] = 2;
  frame[8] = a.bookmark_term;
  frame[9] = a.bookmark_index;
  frame[10] = a.graph_revision;
  frame[11] = a.layout_version;
  if (status == 1) {
    uint i = 0;
    ulong seen = summary[1];
    if (a.source_mode == 1) qv_pattern_receipt(frame, a, i++, a.scan_obligation_id, 7, 6, 0, a.row_count, seen);
    for (uint k = 0; k < a.leaf_count; ++k)
      qv_pattern_receipt(frame, a, i++, packet[6 + 11ul * k + 5], 5, 4, k, seen, summary[4 + k]);
    qv_pattern_receipt(frame, a, i, packet[5], 6, 5, 0, seen, summary[0]);
  }
  frame[1] = status;
}

// ---------------------------------------------------------------------------
// Paired pattern predicates: the pairs (n, m) of seen nodes one pattern
// leads from n to m, in row-major order. One thread a row n collects its
// targets m: for one and two hops into its own slab of the row's bound
// (sorted and made unique in place), for one or more hops into the row's
// reach bits. One thread lays out the slabs and the output offsets, so the
// pairs come out in position order without a sort across rows or an atomic.
// ---------------------------------------------------------------------------

struct QvPairArgs {
  ulong node_count;
  ulong edge_count;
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
  ulong row_base;
  ulong row_count;
  ulong words;
  uint direction;
  uint type_mode;
  uint type_count;
  uint length;
  uint layer_mask;
  uint reserved;
  // Each direction's overlay of replaced rows: its words and its row count.
  ulong out_overlay_word_count;
  ulong out_overlay_row_count;
  ulong in_overlay_word_count;
  ulong in_overlay_row_count;
};

struct QvPairGraph {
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
  device const ulong* types;
  device const uint* out_words;
  device const uint* in_words;
  device const uint* out_bits;
  device const uint* in_bits;
};

constant ulong QV_PAIR_CORRUPT = 0xfffffffffffffffful;

// The lowest set bit's index of a non-zero word, and a word's set bits.
inline ulong qv_pair_lowest(ulong x) {
  ulong i = 0;
  while ((x & 0xfffful) == 0) {
    x >>= 16;
    i += 16;
  }
  while ((x & 1ul) == 0) {
    x >>= 1;
    ++i;
  }
  return i;
}

inline ulong qv_pair_bits(ulong x) {
  x = x - ((x >> 1) & 0x5555555555555555ul);
  x = (x & 0x3333333333333333ul) + ((x >> 2) & 0x3333333333333333ul);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0ful;
  return (x * 0x0101010101010101ul) >> 56;
}

// A node's adjacency row in one orientation, a replaced row from the
// overlay; false when malformed or the trie is damaged on the way to it.
inline bool qv_pair_row(thread const QvPairGraph& g, thread const QvPairArgs& a, bool outgoing, ulong node,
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
  QvCsrResolvedRow resolved;
  if (!qv_csr_resolve_bitmap_row(offsets, min(neighbor_count, edge_count), words, outgoing ? g.out_bits : g.in_bits,
                                 word_count, overlay_rows, node, resolved))
    return false;
  row.begin = resolved.begin;
  row.end = resolved.end;
  row.overlay = resolved.overlay;
  return true;
}

inline uint qv_pair_neighbor(thread const QvPairGraph& g, bool outgoing, thread const QvPathCsrRow& row, uint k) {
  return qv_path_csr_neighbor(row, outgoing ? g.out_neighbors : g.in_neighbors, outgoing ? g.out_words : g.in_words,
                              ulong(k));
}

inline uint qv_pair_edge(thread const QvPairGraph& g, bool outgoing, thread const QvPathCsrRow& row, uint k) {
  return qv_path_csr_edge(row, outgoing ? g.out_edges : g.in_edges, outgoing ? g.out_words : g.in_words, ulong(k));
}

// 2 corrupt, 0 the relationship or its far node is not seen or not of the
// types, 1 it qualifies.
inline uint qv_pair_entry(thread const QvPairGraph& g, thread const QvPairArgs& a, ulong v, ulong e) {
  if (v >= a.node_count || e >= a.edge_count || e >= a.edge_type_count) return 2;
  uint edge = qv_pattern_live(g.edge_active, a.edge_active_count, g.edge_layers, a.edge_layer_count, e, a.layer_mask);
  if (edge != 1) return edge;
  uint node = qv_pattern_live(g.node_active, a.node_active_count, g.node_layers, a.node_layer_count, v, a.layer_mask);
  if (node != 1) return node;
  if (a.type_mode == 0) return 1;
  if (a.type_mode == 2) return 0;
  ulong type = ulong(g.edge_types[e]);
  for (uint k = 0; k < a.type_count; ++k) {
    if (g.types[k] == type) return 1;
  }
  return 0;
}

inline bool qv_pair_orientation(uint direction, uint o) {
  return o == 0 ? direction != 1 : direction != 0;
}

// Per slot: seen in the layers (the n and the m domain alike); 2 for a
// damaged flag or layer, which every reader of the byte refuses.
kernel void qv_pattern_pair_visible(device const uchar* node_active [[buffer(0)]],
                                    device const uchar* node_layers [[buffer(1)]],
                                    device uchar* visible [[buffer(2)]],
                                    constant QvPairArgs& args [[buffer(3)]],
                                    uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.node_count) return;
  const QvPairArgs a = args;
  ulong slot = gid;
  if (slot >= a.node_count) return;
  visible[slot] = uchar(
      qv_pattern_live(node_active, a.node_active_count, node_layers, a.node_layer_count, slot, a.layer_mask));
}

// Per row of the batch: how many targets its slab may need (0 for a row
// not seen), or QV_PAIR_CORRUPT.
kernel void qv_pattern_pair_bounds(device const uint* out_offsets [[buffer(0)]],
                                   device const uint* out_neighbors [[buffer(1)]],
                                   device const uint* out_edges [[buffer(2)]],
                                   device const uint* in_offsets [[buffer(3)]],
                                   device const uint* in_neighbors [[buffer(4)]],
                                   device const uint* in_edges [[buffer(5)]],
                                   device const uchar* visible [[buffer(6)]],
                                   device ulong* bounds [[buffer(7)]],
                                   device const uint* out_words [[buffer(8)]],
                                   device const uint* in_words [[buffer(9)]],
                                   device const uint* out_bits [[buffer(10)]],
                                   device const uint* in_bits [[buffer(11)]],
                                   constant QvPairArgs& args [[buffer(12)]],
                                   uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.row_count) return;
  const QvPairArgs a = args;
  ulong t = gid;
  if (t >= a.row_count) return;
  ulong n = a.row_base + t;
  QvPairGraph g{out_offsets, out_neighbors, out_edges, in_offsets, in_neighbors, in_edges, nullptr,
                nullptr,     nullptr,       nullptr,   nullptr,    nullptr,      out_words, in_words,
                out_bits, in_bits};
  if (visible[n] > 1) {
    bounds[t] = QV_PAIR_CORRUPT;
    return;
  }
  if (visible[n] == 0 || a.type_mode == 2) {
    bounds[t] = 0;
    return;
  }
  ulong bound = 0;
  for (uint o = 0; o < 2; ++o) {
    if (!qv_pair_orientation(a.direction, o)) continue;
    QvPathCsrRow row;
    if (!qv_pair_row(g, a, o == 0, n, row)) {
      bounds[t] = QV_PAIR_CORRUPT;
      return;
    }
    if (a.length == 0) {
      bound += row.end - row.begin;
      continue;
    }
    for (uint k = row.begin; k < row.end; ++k) {
      ulong middle = qv_pair_neighbor(g, o == 0, row, k);
      if (middle >= a.node_count) {
        bounds[t] = QV_PAIR_CORRUPT;
        return;
      }
      for (uint p = 0; p < 2; ++p) {
        if (!qv_pair_orientation(a.direction, p)) continue;
        QvPathCsrRow second;
        if (!qv_pair_row(g, a, p == 0, middle, second)) {
          bounds[t] = QV_PAIR_CORRUPT;
          return;
        }
        bound += second.end - second.begin;
      }
    }
  }
  bounds[t] = bound;
}

// One thread: exclusive offsets of the batch's per-row values in place,
// their total (or QV_PAIR_CORRUPT when a row is corrupt or the sum
// overflows) in summary[0], and the batch's seen rows in summary[1].
kernel void qv_pattern_pair_plan(device ulong* values [[buffer(0)]],
                                 device const uchar* visible [[buffer(1)]],
                                 device ulong* summary [[buffer(2)]],
                                 constant QvPairArgs& args [[buffer(3)]],
                                 uint gid [[thread_position_in_grid]]) {
  if (gid != 0) return;
  const QvPairArgs a = args;
  ulong running = 0, seen = 0;
  bool corrupt = false;
  for (ulong t = 0; t < a.row_count; ++t) {
    ulong v = values[t];
    values[t] = running;
    uchar shown = visible[a.row_base + t];
    if (v == QV_PAIR_CORRUPT || running + v < running || shown > 1) corrupt = true;
    running += v;
    seen += shown == 1 ? 1 : 0;
  }
  summary[0] = corrupt ? QV_PAIR_CORRUPT : running;
  summary[1] = seen;
}

inline void qv_pair_sift(device uint* x, ulong root, ulong size) {
  while (2 * root + 1 < size) {
    ulong child = 2 * root + 1;
    if (child + 1 < size && x[child] < x[child + 1]) ++child;
    if (x[root] >= x[child]) return;
    uint s = x[root];
    x[root] = x[child];
    x[child] = s;
    root = child;
  }
}

// Per row: its qualifying targets into its slab, sorted and made unique;
// the count in counts[t] (QV_PAIR_CORRUPT for a corrupt row).
kernel void qv_pattern_pair_collect(device const uint* out_offsets [[buffer(0)]],
                                    device const uint* out_neighbors [[buffer(1)]],
                                    device const uint* out_edges [[buffer(2)]],
                                    device const uint* in_offsets [[buffer(3)]],
                                    device const uint* in_neighbors [[buffer(4)]],
                                    device const uint* in_edges [[buffer(5)]],
                                    device const uchar* node_active [[buffer(6)]],
                                    device const uchar* node_layers [[buffer(7)]],
                                    device const uchar* edge_active [[buffer(8)]],
                                    device const uchar* edge_layers [[buffer(9)]],
                                    device const long* edge_types [[buffer(10)]],
                                    device const ulong* types [[buffer(11)]],
                                    device const uchar* visible [[buffer(12)]],
                                    device const ulong* slab_offsets [[buffer(13)]],
                                    device uint* slabs [[buffer(14)]],
                                    device ulong* counts [[buffer(15)]],
                                    device const uint* out_words [[buffer(16)]],
                                    device const uint* in_words [[buffer(17)]],
                                    device const uint* out_bits [[buffer(18)]],
                                    device const uint* in_bits [[buffer(19)]],
                                    constant QvPairArgs& args [[buffer(20)]],
                                    uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.row_count) return;
  const QvPairArgs a = args;
  ulong t = gid;
  if (t >= a.row_count) return;
  ulong n = a.row_base + t;
  counts[t] = visible[n] > 1 ? QV_PAIR_CORRUPT : 0;
  if (visible[n] != 1 || a.type_mode == 2) return;
  QvPairGraph g{out_offsets, out_neighbors, out_edges,   in_offsets,  in_neighbors, in_edges,
                node_active, node_layers,   edge_active, edge_layers, edge_types,   types,    out_words, in_words,
                out_bits, in_bits};
  device uint* slab = slabs + slab_offsets[t];
  ulong k = 0;
  for (uint o = 0; o < 2; ++o) {
    if (!qv_pair_orientation(a.direction, o)) continue;
    QvPathCsrRow row;
    if (!qv_pair_row(g, a, o == 0, n, row)) {
      counts[t] = QV_PAIR_CORRUPT;
      return;
    }
    for (uint j = row.begin; j < row.end; ++j) {
      uint first_neighbor = qv_pair_neighbor(g, o == 0, row, j), first_edge = qv_pair_edge(g, o == 0, row, j);
      uint q = qv_pair_entry(g, a, first_neighbor, first_edge);
      if (q == 2) {
        counts[t] = QV_PAIR_CORRUPT;
        return;
      }
      if (q == 0) continue;
      if (a.length == 0) {
        slab[k++] = first_neighbor;
        continue;
      }
      // Two different relationships; the middle node may be n or m.
      ulong middle = first_neighbor;
      for (uint p = 0; p < 2; ++p) {
        if (!qv_pair_orientation(a.direction, p)) continue;
        QvPathCsrRow second;
        if (!qv_pair_row(g, a, p == 0, middle, second)) {
          counts[t] = QV_PAIR_CORRUPT;
          return;
        }
        for (uint s = second.begin; s < second.end; ++s) {
          uint second_neighbor = qv_pair_neighbor(g, p == 0, second, s);
          uint second_edge = qv_pair_edge(g, p == 0, second, s);
          if (second_edge == first_edge) continue;
          uint r = qv_pair_entry(g, a, second_neighbor, second_edge);
          if (r == 2) {
            counts[t] = QV_PAIR_CORRUPT;
            return;
          }
          if (r == 1) slab[k++] = second_neighbor;
        }
      }
    }
  }
  for (ulong i = k / 2; i > 0; --i) qv_pair_sift(slab, i - 1, k);
  for (ulong size = k; size > 1; --size) {
    uint s = slab[0];
    slab[0] = slab[size - 1];
    slab[size - 1] = s;
    qv_pair_sift(slab, 0, size - 1);
  }
  ulong unique = 0;
  for (ulong i = 0; i < k; ++i) {
    if (unique == 0 || slab[unique - 1] != slab[i]) slab[unique++] = slab[i];
  }
  counts[t] = unique;
}

// Breadth-first from `from` over the qualifying relationships except
// `excluded` (none: 0xffffffff) in the seen bits, the frontier and the next
// frontier; true when an entry leads to `stop` (none: node_count). Every
// node reached is set in `seen`. False with `corrupt` set on a corrupt read.
inline bool qv_pair_search(thread const QvPairGraph& g, thread const QvPairArgs& a, ulong from, uint excluded,
                           ulong stop, device ulong* seen, device ulong* frontier, device ulong* next,
                           thread bool& corrupt) {
  for (ulong w = 0; w < a.words; ++w) {
    seen[w] = 0;
    frontier[w] = 0;
  }
  seen[from >> 6] |= 1ul << (from & 63);
  frontier[from >> 6] |= 1ul << (from & 63);
  bool any = true;
  while (any) {
    any = false;
    for (ulong w = 0; w < a.words; ++w) next[w] = 0;
    for (ulong w = 0; w < a.words; ++w) {
      ulong bits = frontier[w];
      while (bits != 0) {
        ulong x = w * 64 + qv_pair_lowest(bits);
        bits &= bits - 1;
        for (uint o = 0; o < 2; ++o) {
          if (!qv_pair_orientation(a.direction, o)) continue;
          QvPathCsrRow row;
          if (!qv_pair_row(g, a, o == 0, x, row)) {
            corrupt = true;
            return false;
          }
          for (uint j = row.begin; j < row.end; ++j) {
            uint edge = qv_pair_edge(g, o == 0, row, j);
            if (edge == excluded) continue;
            ulong y = qv_pair_neighbor(g, o == 0, row, j);
            uint q = qv_pair_entry(g, a, y, edge);
            if (q == 2) {
              corrupt = true;
              return false;
            }
            if (q == 0) continue;
            if (y == stop) return true;
            ulong bit = 1ul << (y & 63);
            if ((seen[y >> 6] & bit) == 0) {
              seen[y >> 6] |= bit;
              next[y >> 6] |= bit;
              any = true;
            }
          }
        }
      }
    }
    for (ulong w = 0; w < a.words; ++w) frontier[w] = next[w];
  }
  return false;
}

// Per row, one or more hops: the nodes reachable from n over one or more
// relationships (n itself when a closed trail runs through it) as the
// row's first bit block, their count in counts[t].
kernel void qv_pattern_pair_reach(device const uint* out_offsets [[buffer(0)]],
                                  device const uint* out_neighbors [[buffer(1)]],
                                  device const uint* out_edges [[buffer(2)]],
                                  device const uint* in_offsets [[buffer(3)]],
                                  device const uint* in_neighbors [[buffer(4)]],
                                  device const uint* in_edges [[buffer(5)]],
                                  device const uchar* node_active [[buffer(6)]],
                                  device const uchar* node_layers [[buffer(7)]],
                                  device const uchar* edge_active [[buffer(8)]],
                                  device const uchar* edge_layers [[buffer(9)]],
                                  device const long* edge_types [[buffer(10)]],
                                  device const ulong* types [[buffer(11)]],
                                  device const uchar* visible [[buffer(12)]],
                                  device ulong* bits [[buffer(13)]],
                                  device ulong* counts [[buffer(14)]],
                                  device const uint* out_words [[buffer(15)]],
                                  device const uint* in_words [[buffer(16)]],
                                  device const uint* out_bits [[buffer(17)]],
                                  device const uint* in_bits [[buffer(18)]],
                                  constant QvPairArgs& args [[buffer(19)]],
                                  uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.row_count) return;
  const QvPairArgs a = args;
  ulong t = gid;
  if (t >= a.row_count) return;
  ulong n = a.row_base + t;
  device ulong* reach = bits + t * 3 * a.words;
  device ulong* frontier = reach + a.words;
  device ulong* next = frontier + a.words;
  for (ulong w = 0; w < a.words; ++w) reach[w] = 0;
  counts[t] = visible[n] > 1 ? QV_PAIR_CORRUPT : 0;
  if (visible[n] != 1 || a.type_mode == 2) return;
  QvPairGraph g{out_offsets, out_neighbors, out_edges,   in_offsets,  in_neighbors, in_edges,
                node_active, node_layers,   edge_active, edge_layers, edge_types,   types,    out_words, in_words,
                out_bits, in_bits};
  bool corrupt = false;
  // A closed trail through n first, in the same bits: a self-loop, or a
  // way back to n from a neighbour that does not use the first relationship.
  bool cycle = false;
  for (uint o = 0; o < 2 && !cycle && !corrupt; ++o) {
    if (!qv_pair_orientation(a.direction, o)) continue;
    QvPathCsrRow row;
    if (!qv_pair_row(g, a, o == 0, n, row)) {
      corrupt = true;
      break;
    }
    for (uint j = row.begin; j < row.end && !cycle && !corrupt; ++j) {
      uint neighbor = qv_pair_neighbor(g, o == 0, row, j), edge = qv_pair_edge(g, o == 0, row, j);
      uint q = qv_pair_entry(g, a, neighbor, edge);
      if (q == 2) corrupt = true;
      if (q != 1) continue;
      if (neighbor == n) {
        cycle = true;
        break;
      }
      cycle = qv_pair_search(g, a, neighbor, edge, n, reach, frontier, next, corrupt);
    }
  }
  if (!corrupt) qv_pair_search(g, a, n, 0xffffffffu, a.node_count, reach, frontier, next, corrupt);
  if (corrupt) {
    counts[t] = QV_PAIR_CORRUPT;
    return;
  }
  ulong nbit = 1ul << (n & 63);
  if (cycle) {
    reach[n >> 6] |= nbit;
  } else {
    reach[n >> 6] &= ~nbit;
  }
  ulong c = 0;
  for (ulong w = 0; w < a.words; ++w) c += qv_pair_bits(reach[w]);
  counts[t] = c;
}

// Per row: its pairs from its output offset, m ascending, from the slab
// (one and two hops) or the reach bits (one or more hops).
kernel void qv_pattern_pair_write(device const ulong* slab_offsets [[buffer(0)]],
                                  device const uint* slabs [[buffer(1)]],
                                  device const ulong* bits [[buffer(2)]],
                                  device const ulong* counts [[buffer(3)]],
                                  device const ulong* out_offsets [[buffer(4)]],
                                  device ulong* positions [[buffer(5)]],
                                  device uint* n_rows [[buffer(6)]],
                                  device uint* m_rows [[buffer(7)]],
                                  constant QvPairArgs& args [[buffer(8)]],
                                  uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.row_count) return;
  const QvPairArgs a = args;
  ulong t = gid;
  if (t >= a.row_count) return;
  ulong n = a.row_base + t;
  ulong at = out_offsets[t];
  ulong c = counts[t];
  if (a.length != 1) {
    device const uint* slab = slabs + slab_offsets[t];
    for (ulong i = 0; i < c; ++i) {
      positions[at + i] = n * a.node_count + slab[i];
      n_rows[at + i] = uint(n);
      m_rows[at + i] = slab[i];
    }
    return;
  }
  device const ulong* reach = bits + t * 3 * a.words;
  ulong i = 0;
  for (ulong w = 0; w < a.words && i < c; ++w) {
    ulong word = reach[w];
    while (word != 0 && i < c) {
      ulong m = w * 64 + qv_pair_lowest(word);
      word &= word - 1;
      positions[at + i] = n * a.node_count + m;
      n_rows[at + i] = uint(n);
      m_rows[at + i] = uint(m);
      ++i;
    }
  }
}

// ---------------------------------------------------------------------------
// Pattern counts: one thread a node slot. A slot the selection mask keeps
// gets the number of qualifying one-hop relationships of the packet's one
// leaf (parallel ones each count; an undirected self-loop counts once),
// read by the same walk the predicates use, without a stop. States: 0 not
// a start, 1 counted, 2 corrupt program or image, 3 the count passes u32.
// ---------------------------------------------------------------------------
kernel void qv_pattern_count_slots(device const uchar* selected [[buffer(0)]],
                                   device const ulong* packet [[buffer(1)]],
                                   device const uint* out_offsets [[buffer(2)]],
                                   device const uint* out_neighbors [[buffer(3)]],
                                   device const uint* out_edges [[buffer(4)]],
                                   device const uint* in_offsets [[buffer(5)]],
                                   device const uint* in_neighbors [[buffer(6)]],
                                   device const uint* in_edges [[buffer(7)]],
                                   device const uchar* node_active [[buffer(8)]],
                                   device const uchar* node_layers [[buffer(9)]],
                                   device const uchar* edge_active [[buffer(10)]],
                                   device const uchar* edge_layers [[buffer(11)]],
                                   device const long* edge_types [[buffer(12)]],
                                   device const long* bank_values [[buffer(13)]],
                                   device const uchar* bank_validity [[buffer(14)]],
                                   device uint* counts [[buffer(15)]],
                                   device uchar* states [[buffer(16)]],
                                   device const uint* out_words [[buffer(17)]],
                                   device const uint* in_words [[buffer(18)]],
                                   device const uint* out_bits [[buffer(19)]],
                                   device const uint* in_bits [[buffer(20)]],
                                   constant QvPatternArgs& args [[buffer(21)]],
                                   uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.node_count) return;
  constant QvPatternArgs& a = args;
  ulong source = gid;
  if (source >= a.node_count) return;
  counts[source] = 0;
  // The selection writes 2 for a damaged row.
  if (selected[source] > 1) {
    states[source] = 2;
    return;
  }
  if (selected[source] == 0) {
    states[source] = 0;
    return;
  }
  QvPatternLeaf l;
  if (a.leaf_count != 1 || !qv_pattern_packet_ok(packet, a) || !qv_pattern_read_leaf(packet, a, 0, l) ||
      l.length != 0 || l.property_mode != 0) {
    states[source] = 2;
    return;
  }
  if (l.type_mode == 2) {
    states[source] = 1;
    return;
  }
  QvPatternGraph g{out_offsets, out_neighbors, out_edges, in_offsets,    in_neighbors, in_edges,     node_active,
                   node_layers, edge_active,   edge_layers, edge_types,   bank_values,  bank_validity, packet,
                   nullptr,     out_words,     in_words,     out_bits,     in_bits};
  const ulong stop = 0xfffffffffffffffful;
  ulong total = 0;
  bool ok = true;
  if (l.direction != 1) ok = qv_pattern_count(g, a, l, source, true, false, total, stop);
  if (ok && l.direction != 0) ok = qv_pattern_count(g, a, l, source, false, l.direction == 2, total, stop);
  if (!ok) {
    states[source] = 2;
    return;
  }
  if (total > 4294967295ul) {
    states[source] = 3;
    return;
  }
  counts[source] = uint(total);
  states[source] = 1;
}

// ---------------------------------------------------------------------------
// Nullable relations (OPTIONAL MATCH). A relation is a row-major matrix of
// u32 cells, one row per binding row: cell 0 the row's path origin, cell 1
// its lineage into an open OPTIONAL group's parent, then one cell per
// binding (a dense row or the null marker). One thread per input row counts
// its accepted candidates (a stage of few entries also keeping them), the
// host lays out the offsets, and one thread per input row writes them in
// the host reference's order: a node's
// relationships by (neighbour, relationship), a self-loop of an undirected
// step once, and one null-extended row for an unmatched optional row. No
// kernel needs a barrier and no atomic decides a position.
// ---------------------------------------------------------------------------

struct QvNullableArgs {
  ulong in_rows;
  ulong in_width;
  ulong out_width;
  ulong out_rows;
  ulong node_count;
  ulong edge_count;
  ulong out_offset_count;
  ulong out_neighbor_count;
  ulong out_edge_count;
  ulong in_offset_count;
  ulong in_neighbor_count;
  ulong in_edge_count;
  ulong edge_active_count;
  ulong edge_layer_count;
  ulong edge_type_count;
  ulong type_count;
  ulong different_count;
  ulong source_col;
  ulong target_col;
  ulong target_mode;
  ulong rel_col;
  ulong direction;
  ulong null_extend;
  ulong empty;
  ulong continues;
  ulong layer_mask;
  ulong type_mode;
  ulong mask_count;
  ulong payload;
  // Each direction's overlay of replaced rows: its words and its row count.
  ulong out_overlay_word_count;
  ulong out_overlay_row_count;
  ulong in_overlay_word_count;
  ulong in_overlay_row_count;
  // 1: the walk tests each entry's relationship columns itself (a stage of
  // few entries, no byte pass over every relationship) and the count pass
  // keeps its candidates in slabs the write pass copies; 0: it reads the
  // byte qv_nullable_edge_takeable wrote and the write pass walks again.
  ulong takes_inline;
};

constant uint QV_NULLABLE_NULL = 0xffffffffu;
constant ulong QV_NULLABLE_NONE = 0xfffffffffffffffful;
constant uint QV_NULLABLE_FRAME_MAGIC = 0x524e5651u;

struct QvNullableGraph {
  device const uint* out_offsets;
  device const uint* out_neighbors;
  device const uint* out_edges;
  device const uint* in_offsets;
  device const uint* in_neighbors;
  device const uint* in_edges;
  device const uchar* edge_active;
  device const uchar* edge_layers;
  device const long* edge_types;
  device const uchar* target_mask;
  device const ulong* packet;
  device const uint* out_words;
  device const uint* in_words;
  device const uint* out_bits;
  device const uint* in_bits;
  // Per relationship, whether the step can take it (qv_nullable_edge_takeable).
  device const uchar* takeable;
};

// One orientation's row as the walk reads it: its entries [begin, end) in
// the cold columns, or in the overlay's payload slots.
struct QvNullableRow {
  uint begin;
  uint end;
  bool overlay;
  bool outgoing;
};

// A node's adjacency row in one orientation, a replaced row from the
// overlay; false when malformed or the trie is damaged on the way to it.
inline bool qv_nullable_row(thread const QvNullableGraph& g, constant QvNullableArgs& a, bool outgoing, ulong node,
                            thread QvNullableRow& row) {
  device const uint* offsets = outgoing ? g.out_offsets : g.in_offsets;
  device const uint* words = outgoing ? g.out_words : g.in_words;
  ulong word_count = outgoing ? a.out_overlay_word_count : a.in_overlay_word_count;
  ulong overlay_rows = outgoing ? a.out_overlay_row_count : a.in_overlay_row_count;
  ulong offset_count = outgoing ? a.out_offset_count : a.in_offset_count;
  ulong neighbor_count = outgoing ? a.out_neighbor_count : a.in_neighbor_count;
  ulong edge_count = outgoing ? a.out_edge_count : a.in_edge_count;
  row.begin = 0;
  row.end = 0;
  row.overlay = false;
  row.outgoing = outgoing;
  if (node + 1 >= offset_count) return true;
  QvPathCsrRow r =
      qv_path_csr_bitmap_row(offsets, words, outgoing ? g.out_bits : g.in_bits, word_count, overlay_rows, node);
  ulong bound = r.overlay != 0 ? qv_csr_overlay_slots(words, word_count) : min(neighbor_count, edge_count);
  if (r.end < r.begin || r.end > bound) return false;
  row.begin = uint(r.begin);
  row.end = uint(r.end);
  row.overlay = r.overlay != 0;
  return true;
}

inline ulong qv_nullable_neighbor(thread const QvNullableGraph& g, thread const QvNullableRow& row, uint k) {
  if (row.overlay) return ulong((row.outgoing ? g.out_words : g.in_words)[2ul * ulong(k)]);
  return ulong((row.outgoing ? g.out_neighbors : g.in_neighbors)[k]);
}

inline ulong qv_nullable_edge(thread const QvNullableGraph& g, thread const QvNullableRow& row, uint k) {
  if (row.overlay) return ulong((row.outgoing ? g.out_words : g.in_words)[2ul * ulong(k) + 1ul]);
  return ulong((row.outgoing ? g.out_edges : g.in_edges)[k]);
}

// Whether the step can take relationship e: live, in the statement's
// layers, of one of its types. The checks proved every flag 0 or 1 and
// every layer one of the mask's; a walk refuses a relationship past the
// type column before it asks.
inline bool qv_nullable_takes(device const uchar* edge_active, device const uchar* edge_layers,
                              device const long* edge_types, device const ulong* packet,
                              constant QvNullableArgs& a, ulong e) {
  bool take = e < a.edge_active_count && edge_active[e] != 0 && e < a.edge_layer_count &&
              ((a.layer_mask >> ulong(edge_layers[e])) & 1ul) != 0;
  if (take && a.type_mode == 1) {
    take = false;
    if (e < a.edge_type_count) {
      ulong type = ulong(edge_types[e]);
      for (ulong k = 0; k < a.type_count && !take; ++k) take = packet[a.payload + k] == type;
    }
  }
  return take;
}

// 2 corrupt, 0 rejected, 1 accepted: the relationship is live with one of
// the step's types, the far node passes the target test, an existing target
// is that node, and no relationship the step must differ from is this one.
inline uint qv_nullable_accept(thread const QvNullableGraph& g, constant QvNullableArgs& a,
                               device const uint* row, ulong n, ulong e) {
  if (n >= a.node_count || e >= a.edge_count || e >= a.edge_type_count || n >= a.mask_count) return 2;
  if (a.takes_inline != 0 ? !qv_nullable_takes(g.edge_active, g.edge_layers, g.edge_types, g.packet, a, e)
                           : g.takeable[e] == 0)
    return 0;
  if (g.target_mask[n] == 0) return 0;
  if (a.target_mode == 1 && ulong(row[a.target_col]) != n) return 0;
  for (ulong k = 0; k < a.different_count; ++k) {
    if (ulong(row[g.packet[a.payload + a.type_count + k]]) == e) return 0;
  }
  return 1;
}

// Whether a row's entries are strictly ascending by (neighbour, relationship).
inline bool qv_nullable_sorted(thread const QvNullableGraph& g, thread const QvNullableRow& row) {
  for (uint k = row.begin + 1; k < row.end; ++k) {
    ulong n0 = qv_nullable_neighbor(g, row, k - 1), n1 = qv_nullable_neighbor(g, row, k);
    if (n0 > n1 || (n0 == n1 && qv_nullable_edge(g, row, k - 1) >= qv_nullable_edge(g, row, k))) return false;
  }
  return true;
}

// Writes one output row: the input row's cells, the path origin, and the
// introduced relationship and target (the null marker for a null row).
inline void qv_nullable_emit(constant QvNullableArgs& a, device const uint* row, device uint* out, ulong input,
                             uint n, uint e) {
  for (ulong c = 0; c < a.in_width; ++c) out[c] = row[c];
  if (a.continues == 0) out[0] = uint(input);
  if (a.rel_col != QV_NULLABLE_NONE) out[a.rel_col] = e;
  if (a.target_mode == 0) out[a.target_col] = n;
}

// One input row's walk: counts its accepted candidates (out and slab
// null), or meets them in (neighbour, relationship) order and writes each
// as an output row (out) or as its key, neighbour above relationship, into
// the row's slab (its first `capacity` only; the count goes on past it).
// 2 corrupt, else 1.
inline uint qv_nullable_walk(thread const QvNullableGraph& g, constant QvNullableArgs& a, device const uint* row,
                             ulong input, ulong source, device uint* out, device ulong* slab, ulong capacity,
                             thread ulong& count) {
  count = 0;
  QvNullableRow orow{0, 0, false, true}, irow{0, 0, false, false};
  bool use_out = a.direction != 1, use_in = a.direction != 0;
  if (use_out && !qv_nullable_row(g, a, true, source, orow)) return 2;
  if (use_in && !qv_nullable_row(g, a, false, source, irow)) return 2;
  if (!use_out) orow.end = orow.begin;
  if (!use_in) irow.end = irow.begin;
  uint ob = orow.begin, oe = orow.end, ib = irow.begin, ie = irow.end;
  // An undirected step meets a self-loop in both rows; the incoming copy
  // is skipped.
  bool skip_loops = a.direction == 2;
  if (!out && !slab) {
    // A count needs no order: one pass over each row.
    for (uint k = ob; k < oe; ++k) {
      uint t = qv_nullable_accept(g, a, row, qv_nullable_neighbor(g, orow, k), qv_nullable_edge(g, orow, k));
      if (t == 2) return 2;
      count += t;
    }
    for (uint k = ib; k < ie; ++k) {
      if (skip_loops && qv_nullable_neighbor(g, irow, k) == source) continue;
      uint t = qv_nullable_accept(g, a, row, qv_nullable_neighbor(g, irow, k), qv_nullable_edge(g, irow, k));
      if (t == 2) return 2;
      count += t;
    }
    return 1;
  }
  bool sorted = qv_nullable_sorted(g, orow) && qv_nullable_sorted(g, irow);
  ulong last = 0;
  bool have = false;
  uint i = ob, j = ib;
  while (true) {
    ulong best = QV_NULLABLE_NONE;
    bool found = false;
    if (sorted) {
      while (j < ie && skip_loops && qv_nullable_neighbor(g, irow, j) == source) ++j;
      ulong ko = i < oe ? ((qv_nullable_neighbor(g, orow, i) << 32) | qv_nullable_edge(g, orow, i)) : QV_NULLABLE_NONE;
      ulong ki = j < ie ? ((qv_nullable_neighbor(g, irow, j) << 32) | qv_nullable_edge(g, irow, j)) : QV_NULLABLE_NONE;
      if (i < oe && (j >= ie || ko <= ki)) {
        best = ko;
        found = true;
        ++i;
      } else if (j < ie) {
        best = ki;
        found = true;
        ++j;
      }
    } else {
      // Rows out of order (a patched image): the next entry above the last.
      for (uint k = ob; k < oe; ++k) {
        ulong key = (qv_nullable_neighbor(g, orow, k) << 32) | qv_nullable_edge(g, orow, k);
        if ((!have || key > last) && (!found || key < best)) {
          best = key;
          found = true;
        }
      }
      for (uint k = ib; k < ie; ++k) {
        if (skip_loops && qv_nullable_neighbor(g, irow, k) == source) continue;
        ulong key = (qv_nullable_neighbor(g, irow, k) << 32) | qv_nullable_edge(g, irow, k);
        if ((!have || key > last) && (!found || key < best)) {
          best = key;
          found = true;
        }
      }
    }
    if (!found) break;
    last = best;
    have = true;
    ulong n = best >> 32, e = best & 0xfffffffful;
    uint t = qv_nullable_accept(g, a, row, n, e);
    if (t == 2) return 2;
    if (t == 0) continue;
    if (out) qv_nullable_emit(a, row, out + count * a.out_width, input, uint(n), uint(e));
    else if (count < capacity) slab[count] = best;
    ++count;
  }
  return 1;
}

// The checks every nullable run makes before its first stage, so a stage
// can trust what it reads. A control record (magic, mask, failing check)
// chains them: the single-thread kernels each run only when the mask holds
// their predecessor's value, set their own value when every condition
// holds and otherwise name the failing condition, so the mask stops at the
// first failure and no later check runs. The row checks between the graph
// layout and the graph seal read every row, so they run one thread per
// block of rows, each writing its block's first failing condition (0 when
// none); the seal, one thread, takes the first failing block in check order
// (nodes, relationships, outgoing, incoming, the label bitmaps read), which
// is the failure a single pass over the rows meets first. The host refuses a run whose mask is not
// complete as a corrupt packet. Flags must be exactly 0 or 1 and layers at
// most QV_NULLABLE_MAX_LAYER: anything else is damage, never a hidden row.
struct QvNullableCheckArgs {
  ulong node_count;
  ulong edge_count;
  ulong layers;
  ulong node_active_count;
  ulong node_layer_count;
  ulong edge_active_count;
  ulong edge_layer_count;
  ulong edge_type_count;
  ulong edge_source_count;
  ulong edge_target_count;
  ulong out_offset_count;
  ulong out_neighbor_count;
  ulong out_edge_count;
  ulong in_offset_count;
  ulong in_neighbor_count;
  ulong in_edge_count;
  ulong program_word_count;
  ulong stage_count;
  ulong block_rows;
  ulong node_blocks;
  ulong edge_blocks;
  // The directions the program's hops walk: 1 outgoing, 2 incoming.
  ulong walks;
  // Label bitmaps the program reads, each checked after the adjacency.
  ulong label_lanes;
  // Each direction's overlay of replaced rows: its words and its row count.
  ulong out_overlay_word_count;
  ulong out_overlay_row_count;
  ulong in_overlay_word_count;
  ulong in_overlay_row_count;
};

constant ulong QV_NULLABLE_CONTROL_MAGIC = 0x51564e554c435452ul;  // "QVNULCTR"
constant ulong QV_NULLABLE_PROGRAM_MAGIC = 0x51564e554c505247ul;  // "QVNULPRG"
constant ulong QV_NULLABLE_MAX_LAYER = 2;
constant ulong QV_NULLABLE_MAX_LAYER_MASK = 7;
constant ulong QV_NULLABLE_ROW_LIMIT = 0xfffffffful;

// The image's columns as the checks bind them.
struct QvNullableCheckGraph {
  device const uchar* node_active;
  device const uchar* node_layers;
  device const uchar* edge_active;
  device const uchar* edge_layers;
  device const uint* sources;
  device const uint* targets;
  device const uint* out_offsets;
  device const uint* out_neighbors;
  device const uint* out_edges;
  device const uint* in_offsets;
  device const uint* in_neighbors;
  device const uint* in_edges;
  device const uint* out_words;
  device const uint* in_words;
};

// Whether this check runs: the record is ours and the predecessor passed.
inline bool qv_nullable_check_turn(device ulong* control, ulong prior) {
  return control[0] == QV_NULLABLE_CONTROL_MAGIC && control[1] == prior;
}

inline void qv_nullable_check_end(device ulong* control, ulong mask, ulong failed) {
  if (failed != 0) control[2] = failed;
  else control[1] = mask;
}

// A block's rows [begin, end) of a table of `rows`.
inline void qv_nullable_check_block(thread const QvNullableCheckArgs& a, ulong block, ulong rows, thread ulong& begin,
                                    thread ulong& end) {
  begin = block * a.block_rows;
  end = min(rows, begin + a.block_rows);
}

// An overlay of replaced rows as the readers may trust it: none (no words)
// without replaced rows; otherwise at most u32 rows, whole slots, a slot
// count that is half the words and a root link below it.
inline bool qv_nullable_csr_overlay_valid(device const uint* words, ulong word_count, ulong row_count) {
  if (row_count == 0) return word_count == 0;
  if (row_count > 0xfffffffful || word_count < 2 || word_count > 0x100000000ul) return false;
  return ulong(words[0]) * 2ul == word_count && words[1] != 0 && words[1] < words[0];
}

// One block of nodes of one adjacency direction: each node's offsets
// ascend within both entry columns (the first from 0), and its row as
// readers resolve it (a replaced row from the overlay, within its slots)
// is ordered; each entry of that row a node and a relationship of the
// image whose ends are this node (`near`) and the entry's neighbour. The
// cold entries under a replaced row are read by no one and not checked.
// 0 or the failing condition.
inline ulong qv_nullable_check_adjacency(thread const QvNullableCheckGraph& g, thread const QvNullableCheckArgs& a,
                                         bool outgoing, ulong first, ulong begin, ulong end) {
  device const uint* offsets = outgoing ? g.out_offsets : g.in_offsets;
  device const uint* neighbors = outgoing ? g.out_neighbors : g.in_neighbors;
  device const uint* edges = outgoing ? g.out_edges : g.in_edges;
  device const uint* words = outgoing ? g.out_words : g.in_words;
  ulong word_count = outgoing ? a.out_overlay_word_count : a.in_overlay_word_count;
  ulong overlay_rows = outgoing ? a.out_overlay_row_count : a.in_overlay_row_count;
  ulong slots = qv_csr_overlay_slots(words, word_count);
  ulong entries = outgoing ? min(a.out_neighbor_count, a.out_edge_count) : min(a.in_neighbor_count, a.in_edge_count);
  device const uint* near = outgoing ? g.sources : g.targets;
  device const uint* far = outgoing ? g.targets : g.sources;
  if (begin == 0 && offsets[0] != 0) return first;
  // The block's replaced rows come from one walk of the trie, each row as
  // qv_nullable_csr_resolve_row resolves it.
  QvCsrOverlayCursor cursor;
  qv_csr_overlay_cursor_init(words, word_count, overlay_rows, begin, end, cursor);
  ulong replaced = 0;
  uint leaf = 0;
  bool more = qv_csr_overlay_next(words, cursor, replaced, leaf);
  for (ulong n = begin; n < end; ++n) {
    ulong b = offsets[n], e = offsets[n + 1];
    if (e < b || e > entries) return first;
    QvNullableCsrResolvedRow row;
    if (more && replaced == n) {
      row.begin = ulong(words[2ul * ulong(leaf)]);
      row.end = ulong(words[2ul * ulong(leaf) + 1ul]);
      row.overlay = 1;
      more = qv_csr_overlay_next(words, cursor, replaced, leaf);
    } else {
      row.begin = ulong(b);
      row.end = ulong(e);
      row.overlay = 0;
    }
    if (row.end < row.begin || row.end > (row.overlay != 0 ? slots : entries)) return first;
    for (ulong k = row.begin; k < row.end; ++k) {
      ulong v = qv_nullable_csr_neighbor(row, neighbors, words, k);
      ulong r = qv_nullable_csr_edge(row, edges, words, k);
      if (v >= a.node_count || r >= a.edge_count) return first + 1;
      if (ulong(near[r]) != n || ulong(far[r]) != v) return first + 2;
    }
  }
  return 0;
}

// Mask 0 to 1: every column holds exactly its table's rows (offsets one
// more), and the blocks cover the rows. The checks up to mask 31 read only
// the image, so that a generation is proved once.
kernel void qv_nullable_validate_graph_layout(
    device const uchar* node_active [[buffer(0)]], device const uchar* node_layers [[buffer(1)]],
    device const uchar* edge_active [[buffer(2)]], device const uchar* edge_layers [[buffer(3)]],
    device const uint* sources [[buffer(4)]], device const uint* targets [[buffer(5)]],
    device const uint* out_offsets [[buffer(6)]], device const uint* out_neighbors [[buffer(7)]],
    device const uint* out_edges [[buffer(8)]], device const uint* in_offsets [[buffer(9)]],
    device const uint* in_neighbors [[buffer(10)]], device const uint* in_edges [[buffer(11)]],
    device const ulong* program [[buffer(12)]], device ulong* control [[buffer(13)]],
    device uchar* blocks [[buffer(14)]], device const uint* out_words [[buffer(15)]],
    device const uint* in_words [[buffer(16)]], constant QvNullableCheckArgs& args [[buffer(17)]],
    uint gid [[thread_position_in_grid]]) {
  const QvNullableCheckArgs a = args;
  if (gid != 0 || !qv_nullable_check_turn(control, 0)) return;
  (void)blocks;
  (void)program;
  ulong failed = 0;
  if (a.node_count >= QV_NULLABLE_ROW_LIMIT || a.edge_count >= QV_NULLABLE_ROW_LIMIT) failed = 2;
  else if (a.node_active_count != a.node_count || a.node_layer_count != a.node_count) failed = 3;
  else if (a.edge_active_count != a.edge_count || a.edge_layer_count != a.edge_count ||
           a.edge_type_count != a.edge_count || a.edge_source_count != a.edge_count ||
           a.edge_target_count != a.edge_count)
    failed = 4;
  else if (a.out_offset_count != a.node_count + 1) failed = 5;
  else if (a.in_offset_count != a.node_count + 1) failed = 6;
  else if (!qv_nullable_csr_overlay_valid(out_words, a.out_overlay_word_count, a.out_overlay_row_count)) failed = 36;
  else if (!qv_nullable_csr_overlay_valid(in_words, a.in_overlay_word_count, a.in_overlay_row_count)) failed = 37;
  else if (a.block_rows == 0 || a.node_blocks != (a.node_count + a.block_rows - 1) / a.block_rows ||
           a.edge_blocks != (a.edge_count + a.block_rows - 1) / a.block_rows)
    failed = 18;
  qv_nullable_check_end(control, 1, failed);
}

// Block bytes, in check order: nodes, relationships, outgoing, incoming.
// Each node's flag is 0 or 1 and its layer one that exists.
kernel void qv_nullable_validate_nodes(
    device const uchar* node_active [[buffer(0)]], device const uchar* node_layers [[buffer(1)]],
    device const uchar* edge_active [[buffer(2)]], device const uchar* edge_layers [[buffer(3)]],
    device const uint* sources [[buffer(4)]], device const uint* targets [[buffer(5)]],
    device const uint* out_offsets [[buffer(6)]], device const uint* out_neighbors [[buffer(7)]],
    device const uint* out_edges [[buffer(8)]], device const uint* in_offsets [[buffer(9)]],
    device const uint* in_neighbors [[buffer(10)]], device const uint* in_edges [[buffer(11)]],
    device const ulong* program [[buffer(12)]], device ulong* control [[buffer(13)]],
    device uchar* blocks [[buffer(14)]], device const uint* out_words [[buffer(15)]],
    device const uint* in_words [[buffer(16)]], constant QvNullableCheckArgs& args [[buffer(17)]],
    uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.node_blocks) return;
  const QvNullableCheckArgs a = args;
  if (gid >= a.node_blocks || !qv_nullable_check_turn(control, 1)) return;
  (void)program;
  ulong begin = 0, end = 0, failed = 0;
  qv_nullable_check_block(a, gid, a.node_count, begin, end);
  for (ulong n = begin; n < end && failed == 0; ++n) {
    if (node_active[n] > 1) failed = 7;
    else if (ulong(node_layers[n]) > QV_NULLABLE_MAX_LAYER) failed = 8;
  }
  blocks[gid] = uchar(failed);
}

// The same for relationships, whose ends are nodes.
kernel void qv_nullable_validate_edges(
    device const uchar* node_active [[buffer(0)]], device const uchar* node_layers [[buffer(1)]],
    device const uchar* edge_active [[buffer(2)]], device const uchar* edge_layers [[buffer(3)]],
    device const uint* sources [[buffer(4)]], device const uint* targets [[buffer(5)]],
    device const uint* out_offsets [[buffer(6)]], device const uint* out_neighbors [[buffer(7)]],
    device const uint* out_edges [[buffer(8)]], device const uint* in_offsets [[buffer(9)]],
    device const uint* in_neighbors [[buffer(10)]], device const uint* in_edges [[buffer(11)]],
    device const ulong* program [[buffer(12)]], device ulong* control [[buffer(13)]],
    device uchar* blocks [[buffer(14)]], device const uint* out_words [[buffer(15)]],
    device const uint* in_words [[buffer(16)]], constant QvNullableCheckArgs& args [[buffer(17)]],
    uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.edge_blocks) return;
  const QvNullableCheckArgs a = args;
  if (gid >= a.edge_blocks || !qv_nullable_check_turn(control, 1)) return;
  (void)program;
  ulong begin = 0, end = 0, failed = 0;
  qv_nullable_check_block(a, gid, a.edge_count, begin, end);
  for (ulong e = begin; e < end && failed == 0; ++e) {
    if (edge_active[e] > 1) failed = 9;
    else if (ulong(edge_layers[e]) > QV_NULLABLE_MAX_LAYER) failed = 10;
    else if (ulong(sources[e]) >= a.node_count || ulong(targets[e]) >= a.node_count) failed = 11;
  }
  blocks[a.node_blocks + gid] = uchar(failed);
}

kernel void qv_nullable_validate_outgoing(
    device const uchar* node_active [[buffer(0)]], device const uchar* node_layers [[buffer(1)]],
    device const uchar* edge_active [[buffer(2)]], device const uchar* edge_layers [[buffer(3)]],
    device const uint* sources [[buffer(4)]], device const uint* targets [[buffer(5)]],
    device const uint* out_offsets [[buffer(6)]], device const uint* out_neighbors [[buffer(7)]],
    device const uint* out_edges [[buffer(8)]], device const uint* in_offsets [[buffer(9)]],
    device const uint* in_neighbors [[buffer(10)]], device const uint* in_edges [[buffer(11)]],
    device const ulong* program [[buffer(12)]], device ulong* control [[buffer(13)]],
    device uchar* blocks [[buffer(14)]], device const uint* out_words [[buffer(15)]],
    device const uint* in_words [[buffer(16)]], constant QvNullableCheckArgs& args [[buffer(17)]],
    uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.node_blocks) return;
  const QvNullableCheckArgs a = args;
  if (gid >= a.node_blocks || !qv_nullable_check_turn(control, 1)) return;
  (void)program;
  QvNullableCheckGraph g{node_active, node_layers,   edge_active, edge_layers, sources,      targets,  out_offsets,
                         out_neighbors, out_edges, in_offsets, in_neighbors, in_edges, out_words, in_words};
  ulong begin = 0, end = 0;
  qv_nullable_check_block(a, gid, a.node_count, begin, end);
  // A direction no hop walks is never read.
  ulong failed = (a.walks & 1ul) != 0 ? qv_nullable_check_adjacency(g, a, true, 12, begin, end) : 0;
  blocks[a.node_blocks + a.edge_blocks + gid] = uchar(failed);
}

kernel void qv_nullable_validate_incoming(
    device const uchar* node_active [[buffer(0)]], device const uchar* node_layers [[buffer(1)]],
    device const uchar* edge_active [[buffer(2)]], device const uchar* edge_layers [[buffer(3)]],
    device const uint* sources [[buffer(4)]], device const uint* targets [[buffer(5)]],
    device const uint* out_offsets [[buffer(6)]], device const uint* out_neighbors [[buffer(7)]],
    device const uint* out_edges [[buffer(8)]], device const uint* in_offsets [[buffer(9)]],
    device const uint* in_neighbors [[buffer(10)]], device const uint* in_edges [[buffer(11)]],
    device const ulong* program [[buffer(12)]], device ulong* control [[buffer(13)]],
    device uchar* blocks [[buffer(14)]], device const uint* out_words [[buffer(15)]],
    device const uint* in_words [[buffer(16)]], constant QvNullableCheckArgs& args [[buffer(17)]],
    uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.node_blocks) return;
  const QvNullableCheckArgs a = args;
  if (gid >= a.node_blocks || !qv_nullable_check_turn(control, 1)) return;
  (void)program;
  QvNullableCheckGraph g{node_active, node_layers,   edge_active, edge_layers, sources,      targets,  out_offsets,
                         out_neighbors, out_edges, in_offsets, in_neighbors, in_edges, out_words, in_words};
  ulong begin = 0, end = 0;
  qv_nullable_check_block(a, gid, a.node_count, begin, end);
  ulong failed = (a.walks & 2ul) != 0 ? qv_nullable_check_adjacency(g, a, false, 15, begin, end) : 0;
  blocks[2 * a.node_blocks + a.edge_blocks + gid] = uchar(failed);
}

// One label bitmap the program reads (the node selections take a node
// whose byte is not 0): exactly the node rows, each 0 or 1. Its blocks
// follow the incoming ones, lane after lane.
struct QvNullableLabelCheckArgs {
  ulong node_count;
  ulong label_count;
  ulong block_rows;
  ulong node_blocks;
  ulong first_block;
};

kernel void qv_nullable_validate_labels(device const uchar* label [[buffer(0)]], device ulong* control [[buffer(1)]],
                                        device uchar* blocks [[buffer(2)]],
                                        constant QvNullableLabelCheckArgs& args [[buffer(3)]],
                                        uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.node_blocks) return;
  const QvNullableLabelCheckArgs a = args;
  if (gid >= a.node_blocks || !qv_nullable_check_turn(control, 1)) return;
  ulong failed = 0;
  if (a.label_count != a.node_count) {
    failed = 34;
  } else {
    ulong begin = ulong(gid) * a.block_rows, end = min(a.node_count, begin + a.block_rows);
    for (ulong n = begin; n < end && failed == 0; ++n)
      if (label[n] > 1) failed = 35;
  }
  blocks[a.first_block + gid] = uchar(failed);
}

// Mask 1 to 31: the first failing block, in check order.
kernel void qv_nullable_validate_graph_seal(
    device const uchar* node_active [[buffer(0)]], device const uchar* node_layers [[buffer(1)]],
    device const uchar* edge_active [[buffer(2)]], device const uchar* edge_layers [[buffer(3)]],
    device const uint* sources [[buffer(4)]], device const uint* targets [[buffer(5)]],
    device const uint* out_offsets [[buffer(6)]], device const uint* out_neighbors [[buffer(7)]],
    device const uint* out_edges [[buffer(8)]], device const uint* in_offsets [[buffer(9)]],
    device const uint* in_neighbors [[buffer(10)]], device const uint* in_edges [[buffer(11)]],
    device const ulong* program [[buffer(12)]], device ulong* control [[buffer(13)]],
    device uchar* blocks [[buffer(14)]], device const uint* out_words [[buffer(15)]],
    device const uint* in_words [[buffer(16)]], constant QvNullableCheckArgs& args [[buffer(17)]],
    uint gid [[thread_position_in_grid]]) {
  const QvNullableCheckArgs a = args;
  if (gid != 0 || !qv_nullable_check_turn(control, 1)) return;
  (void)program;
  ulong count = (3 + a.label_lanes) * a.node_blocks + a.edge_blocks, failed = 0;
  for (ulong k = 0; k < count && failed == 0; ++k) failed = blocks[k];
  qv_nullable_check_end(control, 31, failed);
}

// The program packet: an 8-word header (magic, version, stage count, word
// count, layer mask, descriptor words, first payload word, 0), one 16-word
// descriptor a stage, then the expansions' payloads (type ids, then the
// cells of the relationships the hop must differ from) in stage order,
// ending at the last word. Descriptor words: 0 opcode (1 node scan, 2
// expand, 3 scope, 4 final projection), 1 and 2 the widths in and out, 3
// source cell, 4 target cell, 5 target mode (0 introduced, 1 bound), 6
// relationship cell (all ones for none), 7 direction (0 out, 1 in, 2
// either), 8 null extension, 9 empty domain, 10 path continuation, 11 type
// mode, 12 type count, 13 different count, 14 payload word, 15 zero.
constant ulong QV_NULLABLE_PROGRAM_VERSION = 1;
constant ulong QV_NULLABLE_PROGRAM_HEADER_WORDS = 8;
constant ulong QV_NULLABLE_STAGE_WORDS = 16;
constant ulong QV_NULLABLE_MAX_STAGES = 256;
constant ulong QV_NULLABLE_HIDDEN_CELLS = 2;

// One stage descriptor against its predecessor's width and the payload
// cursor; 0 or the failing condition.
inline ulong qv_nullable_check_stage(device const ulong* program, ulong s, ulong stages, ulong width, ulong words,
                                     thread ulong& cursor) {
  device const ulong* d = program + QV_NULLABLE_PROGRAM_HEADER_WORDS + s * QV_NULLABLE_STAGE_WORDS;
  ulong op = d[0], in = d[1], out = d[2];
  bool last = s + 1 == stages;
  if (op < 1 || op > 4 || (op == 4) != last || (op == 1) != (s == 0)) return 26;
  if (in != width || out > QV_NULLABLE_HIDDEN_CELLS + 2 * stages) return 27;
  if (d[15] != 0 || d[14] != cursor) return 30;
  if (op != 2) {
    // Only an expansion reads the words past the widths.
    bool widths = op == 1 ? out == QV_NULLABLE_HIDDEN_CELLS + 1 : out == in;
    if (!widths) return 27;
    if (d[4] != (op == 1 ? QV_NULLABLE_HIDDEN_CELLS : 0)) return 28;
    for (ulong k = 3; k < 14; ++k)
      if (k != 4 && d[k] != 0) return 28;
    return 0;
  }
  ulong source = d[3], target = d[4], mode = d[5], rel = d[6];
  if (mode > 1) return 28;
  bool has_rel = rel != 0xfffffffffffffffful;
  if (out != in + (has_rel ? 1 : 0) + (mode == 0 ? 1 : 0)) return 27;
  if (source < QV_NULLABLE_HIDDEN_CELLS || source >= in) return 28;
  if (has_rel && rel != in) return 28;
  if (mode == 0 ? target != out - 1 : (target < QV_NULLABLE_HIDDEN_CELLS || target >= in)) return 28;
  if (d[7] > 2 || d[8] > 1 || d[9] > 1 || d[10] > 1 || d[11] > 1) return 29;
  ulong types = d[12], different = d[13];
  if (d[11] == 0 && types != 0) return 30;
  if (types > words - cursor || different > words - cursor - types) return 30;
  // The cells a hop must differ from hold earlier relationships.
  for (ulong k = 0; k < different; ++k) {
    ulong cell = program[cursor + types + k];
    if (cell < QV_NULLABLE_HIDDEN_CELLS || cell >= in) return 31;
  }
  cursor += types + different;
  return 0;
}

// Mask 31 to 63, every run: the layer mask selects layers that exist, the
// program packet is the layout its header claims, and every stage's cells
// lie in the relation it reads.
kernel void qv_nullable_validate_program(
    device const uchar* node_active [[buffer(0)]], device const uchar* node_layers [[buffer(1)]],
    device const uchar* edge_active [[buffer(2)]], device const uchar* edge_layers [[buffer(3)]],
    device const uint* sources [[buffer(4)]], device const uint* targets [[buffer(5)]],
    device const uint* out_offsets [[buffer(6)]], device const uint* out_neighbors [[buffer(7)]],
    device const uint* out_edges [[buffer(8)]], device const uint* in_offsets [[buffer(9)]],
    device const uint* in_neighbors [[buffer(10)]], device const uint* in_edges [[buffer(11)]],
    device const ulong* program [[buffer(12)]], device ulong* control [[buffer(13)]],
    device uchar* blocks [[buffer(14)]], device const uint* out_words [[buffer(15)]],
    device const uint* in_words [[buffer(16)]], constant QvNullableCheckArgs& args [[buffer(17)]],
    uint gid [[thread_position_in_grid]]) {
  const QvNullableCheckArgs a = args;
  if (gid != 0 || !qv_nullable_check_turn(control, 31)) return;
  (void)blocks;
  ulong words = a.program_word_count, stages = a.stage_count;
  ulong failed = 0;
  if (a.layers == 0 || a.layers > QV_NULLABLE_MAX_LAYER_MASK) failed = 1;
  else if (words < QV_NULLABLE_PROGRAM_HEADER_WORDS || program[0] != QV_NULLABLE_PROGRAM_MAGIC) failed = 20;
  else if (program[1] != QV_NULLABLE_PROGRAM_VERSION) failed = 21;
  else if (stages == 0 || stages > QV_NULLABLE_MAX_STAGES || program[2] != stages) failed = 22;
  else if (program[3] != words) failed = 23;
  else if (program[4] != a.layers) failed = 24;
  else if (program[5] != QV_NULLABLE_STAGE_WORDS || program[7] != 0 ||
           program[6] != QV_NULLABLE_PROGRAM_HEADER_WORDS + stages * QV_NULLABLE_STAGE_WORDS || program[6] > words)
    failed = 25;
  ulong width = QV_NULLABLE_HIDDEN_CELLS, cursor = failed == 0 ? program[6] : 0, walks = 0;
  for (ulong s = 0; s < stages && failed == 0; ++s) {
    device const ulong* d = program + QV_NULLABLE_PROGRAM_HEADER_WORDS + s * QV_NULLABLE_STAGE_WORDS;
    failed = qv_nullable_check_stage(program, s, stages, width, words, cursor);
    width = d[2];
    if (d[0] == 2) walks |= d[7] == 0 ? 1ul : (d[7] == 1 ? 2ul : 3ul);
  }
  if (failed == 0 && cursor != words) failed = 32;
  // The graph checks read the adjacency the hops walk, and only that.
  if (failed == 0 && walks != a.walks) failed = 33;
  qv_nullable_check_end(control, 63, failed);
}

// Per relationship, one thread each: 1 when the stage's step can take it
// (qv_nullable_takes), else 0, so the walk reads one byte an entry instead
// of the flag, layer and type columns at random.
kernel void qv_nullable_edge_takeable(device const uchar* edge_active [[buffer(0)]],
                                      device const uchar* edge_layers [[buffer(1)]],
                                      device const long* edge_types [[buffer(2)]],
                                      device const ulong* packet [[buffer(3)]],
                                      device uchar* takeable [[buffer(4)]],
                                      constant QvNullableArgs& args [[buffer(5)]],
                                      uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.edge_count) return;
  constant QvNullableArgs& a = args;
  ulong e = gid;
  if (e >= a.edge_count) return;
  takeable[e] = qv_nullable_takes(edge_active, edge_layers, edge_types, packet, a, e) ? 1 : 0;
}

// Per input row: its accepted candidates; state 0 none, 1 matched, 2
// corrupt, 3 null-extended.
kernel void qv_nullable_expand_count(device const uint* relation [[buffer(0)]],
                                     device const uchar* source_mask [[buffer(1)]],
                                     device const uchar* target_mask [[buffer(2)]],
                                     device const uint* out_offsets [[buffer(3)]],
                                     device const uint* out_neighbors [[buffer(4)]],
                                     device const uint* out_edges [[buffer(5)]],
                                     device const uint* in_offsets [[buffer(6)]],
                                     device const uint* in_neighbors [[buffer(7)]],
                                     device const uint* in_edges [[buffer(8)]],
                                     device const uchar* edge_active [[buffer(9)]],
                                     device const uchar* edge_layers [[buffer(10)]],
                                     device const long* edge_types [[buffer(11)]],
                                     device const ulong* packet [[buffer(12)]],
                                     device ulong* counts [[buffer(13)]],
                                     device uchar* states [[buffer(14)]],
                                     device const uint* out_words [[buffer(15)]],
                                     device const uint* in_words [[buffer(16)]],
                                     device const uint* out_bits [[buffer(17)]],
                                     device const uint* in_bits [[buffer(18)]],
                                     device const uchar* takeable [[buffer(19)]],
                                     device const ulong* entry_at [[buffer(20)]],
                                     device ulong* slabs [[buffer(21)]],
                                     constant QvNullableArgs& args [[buffer(22)]],
                                     uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.in_rows) return;
  constant QvNullableArgs& a = args;
  ulong r = gid;
  if (r >= a.in_rows) return;
  device const uint* row = relation + r * a.in_width;
  counts[r] = 0;
  uint v = row[a.source_col];
  ulong count = 0;
  if (v != QV_NULLABLE_NULL && a.empty == 0 && ulong(v) < a.mask_count && source_mask[v] != 0) {
    QvNullableGraph g{out_offsets, out_neighbors, out_edges,  in_offsets,  in_neighbors, in_edges,
                      edge_active, edge_layers,   edge_types, target_mask, packet, out_words, in_words,
                      out_bits, in_bits, takeable};
    // A stage of few entries keeps its candidates, each row in the slots
    // of its entries, so the write pass tests none of them again.
    device ulong* slab = nullptr;
    ulong capacity = 0;
    if (a.takes_inline != 0) {
      slab = slabs + entry_at[r];
      capacity = entry_at[r + 1] > entry_at[r] ? entry_at[r + 1] - entry_at[r] : 0;
    }
    if (qv_nullable_walk(g, a, row, r, v, nullptr, slab, capacity, count) == 2) {
      states[r] = 2;
      return;
    }
  }
  counts[r] = count;
  states[r] = count > 0 ? 1 : (a.null_extend != 0 ? 3 : 0);
}

// Per input row: its rows at the offset the host laid out.
kernel void qv_nullable_expand_write(device const uint* relation [[buffer(0)]],
                                     device const uchar* source_mask [[buffer(1)]],
                                     device const uchar* target_mask [[buffer(2)]],
                                     device const uint* out_offsets [[buffer(3)]],
                                     device const uint* out_neighbors [[buffer(4)]],
                                     device const uint* out_edges [[buffer(5)]],
                                     device const uint* in_offsets [[buffer(6)]],
                                     device const uint* in_neighbors [[buffer(7)]],
                                     device const uint* in_edges [[buffer(8)]],
                                     device const uchar* edge_active [[buffer(9)]],
                                     device const uchar* edge_layers [[buffer(10)]],
                                     device const long* edge_types [[buffer(11)]],
                                     device const ulong* packet [[buffer(12)]],
                                     device const ulong* offsets [[buffer(13)]],
                                     device const uchar* states [[buffer(14)]],
                                     device uint* output [[buffer(15)]],
                                     device const uint* out_words [[buffer(16)]],
                                     device const uint* in_words [[buffer(17)]],
                                     device const uint* out_bits [[buffer(18)]],
                                     device const uint* in_bits [[buffer(19)]],
                                     device const uchar* takeable [[buffer(20)]],
                                     device const ulong* counts [[buffer(21)]],
                                     device const ulong* entry_at [[buffer(22)]],
                                     device const ulong* slabs [[buffer(23)]],
                                     constant QvNullableArgs& args [[buffer(24)]],
                                     uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.in_rows) return;
  constant QvNullableArgs& a = args;
  ulong r = gid;
  if (r >= a.in_rows) return;
  device const uint* row = relation + r * a.in_width;
  ulong at = offsets[r];
  if (states[r] == 3) {
    if (at >= a.out_rows) return;
    qv_nullable_emit(a, row, output + at * a.out_width, r, QV_NULLABLE_NULL, QV_NULLABLE_NULL);
    return;
  }
  if (states[r] != 1) return;
  if (at >= a.out_rows) return;
  if (a.takes_inline != 0) {
    // The count pass kept every candidate that fit the row's slots.
    ulong first = entry_at[r], kept = counts[r];
    if (entry_at[r + 1] >= first && kept <= entry_at[r + 1] - first) {
      for (ulong k = 0; k < kept; ++k) {
        ulong key = slabs[first + k];
        qv_nullable_emit(a, row, output + (at + k) * a.out_width, r, uint(key >> 32), uint(key & 0xfffffffful));
      }
      return;
    }
  }
  QvNullableGraph g{out_offsets, out_neighbors, out_edges,  in_offsets,  in_neighbors, in_edges,
                    edge_active, edge_layers,   edge_types, target_mask, packet, out_words, in_words,
                    out_bits, in_bits, takeable};
  ulong count = 0;
  (void)qv_nullable_walk(g, a, row, r, ulong(row[a.source_col]), output + at * a.out_width, nullptr, 0, count);
}

// The first node scan: each selected node slot's row of the unit relation.
kernel void qv_nullable_scan_write(device const uchar* mask [[buffer(0)]],
                                   device const ulong* positions [[buffer(1)]],
                                   device uint* output [[buffer(2)]],
                                   constant QvNullableArgs& args [[buffer(3)]],
                                   uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.mask_count) return;
  constant QvNullableArgs& a = args;
  ulong n = gid;
  if (n >= a.mask_count || mask[n] == 0) return;
  ulong at = positions[n];
  if (at >= a.out_rows) return;
  device uint* out = output + at * a.out_width;
  out[0] = 0;
  out[1] = 0;
  out[a.target_col] = uint(n);
}

// Opening an OPTIONAL group: each row's lineage is its own index.
kernel void qv_nullable_lineage(device uint* relation [[buffer(0)]], constant QvNullableArgs& args [[buffer(1)]],
                                uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.in_rows) return;
  constant QvNullableArgs& a = args;
  ulong r = gid;
  if (r >= a.in_rows) return;
  relation[r * a.in_width + 1] = uint(r);
}

// Finishing an OPTIONAL group, or an optional stage whose candidates were
// filtered, per parent row: the run of its rows (they keep parent order, so
// their lineage, cell a.source_col, ascends); state 1 matched, 3 null.
kernel void qv_nullable_group_count(device const uint* chains [[buffer(0)]], device ulong* counts [[buffer(1)]],
                                    device ulong* firsts [[buffer(2)]], device uchar* states [[buffer(3)]],
                                    constant QvNullableArgs& args [[buffer(4)]],
                                    uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.in_rows) return;
  constant QvNullableArgs& a = args;
  ulong p = gid;
  if (p >= a.in_rows) return;
  // a.out_rows is the chain count; a.out_width the chains' width.
  ulong lo = 0, hi = a.out_rows;
  while (lo < hi) {
    ulong mid = lo + (hi - lo) / 2;
    if (ulong(chains[mid * a.out_width + a.source_col]) < p) lo = mid + 1;
    else hi = mid;
  }
  ulong end = lo;
  while (end < a.out_rows && ulong(chains[end * a.out_width + a.source_col]) == p) ++end;
  firsts[p] = lo;
  counts[p] = end - lo;
  states[p] = end > lo ? 1 : 3;
}

kernel void qv_nullable_group_write(device const uint* parents [[buffer(0)]], device const uint* chains [[buffer(1)]],
                                    device const ulong* counts [[buffer(2)]], device const ulong* firsts [[buffer(3)]],
                                    device const ulong* offsets [[buffer(4)]], device uint* output [[buffer(5)]],
                                    constant QvNullableArgs& args [[buffer(6)]],
                                    uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.in_rows) return;
  constant QvNullableArgs& a = args;
  ulong p = gid;
  if (p >= a.in_rows) return;
  ulong at = offsets[p];
  ulong w = a.out_width;
  if (counts[p] == 0) {
    device uint* out = output + at * w;
    for (ulong c = 0; c < a.in_width; ++c) out[c] = parents[p * a.in_width + c];
    for (ulong c = a.in_width; c < w; ++c) out[c] = QV_NULLABLE_NULL;
    out[a.source_col] = uint(p);
    return;
  }
  for (ulong k = 0; k < counts[p]; ++k) {
    device const uint* from = chains + (firsts[p] + k) * w;
    device uint* out = output + (at + k) * w;
    for (ulong c = 0; c < w; ++c) out[c] = from[c];
  }
}

// The sealed frame: eight header words, one column of rows per output
// binding, and the closing seal.
kernel void qv_nullable_publish(device const uint* relation [[buffer(0)]], device const ulong* columns [[buffer(1)]],
                                device uint* frame [[buffer(2)]], constant QvNullableArgs& args [[buffer(3)]],
                                uint gid [[thread_position_in_grid]]) {
  constant QvNullableArgs& a = args;
  ulong r = gid;
  ulong rows = a.in_rows, count = a.out_width;
  if (r == 0) {
    frame[0] = QV_NULLABLE_FRAME_MAGIC;
    frame[1] = 1;
    frame[2] = uint(rows);
    frame[3] = uint(count);
    frame[4] = 0;
    frame[5] = uint(a.node_count);
    frame[6] = uint(a.edge_count);
    frame[7] = 0;
    frame[8 + count * rows] = ~QV_NULLABLE_FRAME_MAGIC;
  }
  if (r >= rows) return;
  for (ulong c = 0; c < count; ++c) frame[8 + c * rows + r] = relation[r * a.in_width + columns[c]];
}

// A typed output: per final row the property of its entity from the
// image's integer or float column (bit patterns), invalid for a null row
// and for a row past the column. a.in_rows is the frame's row count,
// a.mask_count the column's values, a.in_width its validity bytes.
kernel void qv_nullable_gather(device const long* values [[buffer(0)]], device const uchar* validity [[buffer(1)]],
                               device const uint* rows [[buffer(2)]], device long* out_values [[buffer(3)]],
                               device uchar* out_validity [[buffer(4)]], constant QvNullableArgs& args [[buffer(5)]],
                               uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.in_rows) return;
  constant QvNullableArgs& a = args;
  ulong r = gid;
  if (r >= a.in_rows) return;
  ulong row = rows[r];
  bool valid = row != ulong(QV_NULLABLE_NULL) && row < a.mask_count && row < a.in_width && validity[row] != 0;
  out_values[r] = valid ? values[row] : 0;
  out_validity[r] = valid ? 1 : 0;
}

// A text output's dictionary id at each published row, with whether the
// row holds a text; the host reads the texts through the dictionary.
kernel void qv_nullable_gather_text(device const uint* ids [[buffer(0)]], device const uchar* validity [[buffer(1)]],
                                    device const uint* rows [[buffer(2)]], device uint* out_ids [[buffer(3)]],
                                    device uchar* out_validity [[buffer(4)]], constant QvNullableArgs& args [[buffer(5)]],
                                    uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.in_rows) return;
  constant QvNullableArgs& a = args;
  ulong r = gid;
  if (r >= a.in_rows) return;
  ulong row = rows[r];
  bool valid = row != ulong(QV_NULLABLE_NULL) && row < a.mask_count && row < a.in_width && validity[row] != 0;
  out_ids[r] = valid ? ids[row] : 0;
  out_validity[r] = valid ? 1 : 0;
}

// A row filter's program, postfix over the row's cells: 1 constant (truth),
// 2 null test (cell, negated), 3 entity equality (cell, cell, equal), 4 NOT,
// 5 AND, 6 OR, 7 property null test (cell, lane base, lane rows, negated),
// 8 integer comparison (two operands of four words: kind 0 a constant's
// bits, kind 1 a property of (cell, lane base, lane rows); then the
// operation 0 =, 1 <>, 2 <, 3 <=, 4 >, 5 >=), 9 label test (cell, lane
// base, lane rows: the lane's byte says whether the node passes; a node past
// the lane fails), 10 text test (cell, lane base, lane rows: the lane's byte
// is the entity's truth; an entity past the lane holds no text, unknown),
// 11 endpoint test (relationship cell, node cell, edge lane base and rows,
// node lane base and rows, 1 source, 2 target, 3 either: a visible
// relationship's lane value packs its source above its target; a
// relationship or node that is not visible fails). A lane is a run of the
// property bank: one value and one validity byte per entity row; a row past
// the lane holds no value. Truths are 0 false, 1 true, 2 unknown; 3 marks a
// program the host did not write (the run is refused as corrupt).
constant uint QV_NULLABLE_STACK = 32;

// One comparison operand at program[k]; false when malformed.
inline bool qv_nullable_operand(device const uint* row, device const ulong* program, ulong k,
                                device const long* bank, device const uchar* valid,
                                constant QvNullableArgs& a, thread bool& null, thread long& value) {
  null = false;
  value = 0;
  if (program[k] == 0) {
    value = long(program[k + 1]);
    return true;
  }
  if (program[k] != 1 || program[k + 1] >= a.in_width || program[k + 2] > a.mask_count ||
      program[k + 3] > a.mask_count - program[k + 2])
    return false;
  uint v = row[program[k + 1]];
  null = v == QV_NULLABLE_NULL || ulong(v) >= program[k + 3] || valid[program[k + 2] + v] == 0;
  if (!null) value = bank[program[k + 2] + v];
  return true;
}

kernel void qv_nullable_filter_judge(device const uint* relation [[buffer(0)]],
                                     device const ulong* program [[buffer(1)]], device uchar* truths [[buffer(2)]],
                                     device const long* bank [[buffer(3)]], device const uchar* valid [[buffer(4)]],
                                     constant QvNullableArgs& args [[buffer(5)]],
                                     uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.in_rows) return;
  constant QvNullableArgs& a = args;
  ulong r = gid;
  if (r >= a.in_rows) return;
  device const uint* row = relation + r * a.in_width;
  // a.type_count is the program's word count.
  uchar stack[QV_NULLABLE_STACK];
  uint depth = 0;
  ulong k = 0;
  bool bad = false;
  while (k < a.type_count && !bad) {
    ulong op = program[k++];
    if (op == 1 && k < a.type_count && depth < QV_NULLABLE_STACK) {
      stack[depth++] = uchar(program[k++] & 3ul);
    } else if (op == 2 && k + 1 < a.type_count && depth < QV_NULLABLE_STACK && program[k] < a.in_width) {
      bool null = row[program[k]] == QV_NULLABLE_NULL;
      stack[depth++] = null != (program[k + 1] != 0) ? 1 : 0;
      k += 2;
    } else if (op == 3 && k + 2 < a.type_count && depth < QV_NULLABLE_STACK && program[k] < a.in_width &&
               program[k + 1] < a.in_width) {
      uint l = row[program[k]], v = row[program[k + 1]];
      stack[depth++] = (l == QV_NULLABLE_NULL || v == QV_NULLABLE_NULL) ? 2 : ((l == v) == (program[k + 2] != 0) ? 1 : 0);
      k += 3;
    } else if (op == 7 && k + 3 < a.type_count && depth < QV_NULLABLE_STACK && program[k] < a.in_width &&
               program[k + 1] <= a.mask_count && program[k + 2] <= a.mask_count - program[k + 1]) {
      uint v = row[program[k]];
      bool null = v == QV_NULLABLE_NULL || ulong(v) >= program[k + 2] || valid[program[k + 1] + v] == 0;
      stack[depth++] = null != (program[k + 3] != 0) ? 1 : 0;
      k += 4;
    } else if (op == 9 && k + 2 < a.type_count && depth < QV_NULLABLE_STACK && program[k] < a.in_width &&
               program[k + 1] <= a.mask_count && program[k + 2] <= a.mask_count - program[k + 1]) {
      uint v = row[program[k]];
      stack[depth++] = v == QV_NULLABLE_NULL ? 2 : ((ulong(v) < program[k + 2] && valid[program[k + 1] + v] != 0) ? 1 : 0);
      k += 3;
    } else if (op == 10 && k + 2 < a.type_count && depth < QV_NULLABLE_STACK && program[k] < a.in_width &&
               program[k + 1] <= a.mask_count && program[k + 2] <= a.mask_count - program[k + 1]) {
      uint v = row[program[k]];
      uchar t = (v == QV_NULLABLE_NULL || ulong(v) >= program[k + 2]) ? 2 : valid[program[k + 1] + v];
      bad = t > 2;
      stack[depth++] = t;
      k += 3;
    } else if (op == 11 && k + 6 < a.type_count && depth < QV_NULLABLE_STACK && program[k] < a.in_width &&
               program[k + 1] < a.in_width && program[k + 2] <= a.mask_count &&
               program[k + 3] <= a.mask_count - program[k + 2] && program[k + 4] <= a.mask_count &&
               program[k + 5] <= a.mask_count - program[k + 4] && program[k + 6] >= 1 && program[k + 6] <= 3) {
      uint e = row[program[k]], n = row[program[k + 1]];
      uchar t = 2;
      if (e != QV_NULLABLE_NULL && n != QV_NULLABLE_NULL) {
        bool visible = ulong(e) < program[k + 3] && valid[program[k + 2] + e] != 0 && ulong(n) < program[k + 5] &&
                       valid[program[k + 4] + n] != 0;
        ulong ends = visible ? ulong(bank[program[k + 2] + e]) : 0;
        bool source = visible && uint(ends >> 32) == n, target = visible && uint(ends & 0xfffffffful) == n;
        ulong which = program[k + 6];
        t = (which == 1 ? source : which == 2 ? target : (source || target)) ? 1 : 0;
      }
      stack[depth++] = t;
      k += 7;
    } else if (op == 8 && k + 8 < a.type_count && depth < QV_NULLABLE_STACK && program[k + 8] <= 5) {
      bool ln = false, rn = false;
      long l = 0, v = 0;
      if (!qv_nullable_operand(row, program, k, bank, valid, a, ln, l) ||
          !qv_nullable_operand(row, program, k + 4, bank, valid, a, rn, v)) {
        bad = true;
        continue;
      }
      ulong o = program[k + 8];
      bool t = o == 0 ? l == v : o == 1 ? l != v : o == 2 ? l < v : o == 3 ? l <= v : o == 4 ? l > v : l >= v;
      stack[depth++] = (ln || rn) ? 2 : (t ? 1 : 0);
      k += 9;
    } else if (op == 4 && depth >= 1) {
      uchar t = stack[depth - 1];
      stack[depth - 1] = t == 2 ? 2 : (t == 1 ? 0 : 1);
    } else if (op == 5 && depth >= 2) {
      uchar x = stack[depth - 2], y = stack[depth - 1];
      --depth;
      stack[depth - 1] = (x == 0 || y == 0) ? 0 : ((x == 1 && y == 1) ? 1 : 2);
    } else if (op == 6 && depth >= 2) {
      uchar x = stack[depth - 2], y = stack[depth - 1];
      --depth;
      stack[depth - 1] = (x == 1 || y == 1) ? 1 : ((x == 0 && y == 0) ? 0 : 2);
    } else {
      bad = true;
    }
  }
  truths[r] = (bad || depth != 1) ? 3 : stack[0];
}

// A text test's truth lane: per entity row the answer its dictionary entry
// got (1 false, 2 true) as 0 or 1, 2 where the row holds no text, and 3
// where it names no entry or one whose bytes are out of bounds. in_rows is
// the lane's rows, mask_count the dictionary's entries.
kernel void qv_nullable_text_lane(device const uint* ids [[buffer(0)]], device const uchar* validity [[buffer(1)]],
                                  device const uchar* answers [[buffer(2)]], device uchar* out [[buffer(3)]],
                                  constant QvNullableArgs& args [[buffer(4)]], uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.in_rows) return;
  constant QvNullableArgs& a = args;
  ulong r = gid;
  if (r >= a.in_rows) return;
  if (validity[r] == 0) {
    out[r] = 2;
    return;
  }
  ulong id = ids[r];
  uchar e = id < a.mask_count ? answers[id] : 0;
  out[r] = (e == 1 || e == 2) ? uchar(e - 1) : 3;
}

// A selection made at listed node rows (in_rows of them, each listed
// once) written at each row of a mask of every node (mask_count bytes),
// which holds zero elsewhere.
kernel void qv_nullable_spread_selection(device const uint* rows [[buffer(0)]],
                                         device const uchar* picked [[buffer(1)]], device uchar* mask [[buffer(2)]],
                                         constant QvNullableArgs& args [[buffer(3)]],
                                         uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.in_rows) return;
  ulong row = rows[gid];
  if (row < args.mask_count) mask[row] = picked[gid];
}

// The endpoint tests' relationship lane: per relationship row its source
// above its target where it is visible (live, in a layer of the mask, with a
// type), else not valid; 2 marks a visible row whose ends are missing.
// in_rows is the lane's rows; source_col and target_col the ends' counts.
kernel void qv_nullable_edge_lane(device const uchar* edge_active [[buffer(0)]],
                                  device const uchar* edge_layers [[buffer(1)]],
                                  device const uint* sources [[buffer(2)]], device const uint* targets [[buffer(3)]],
                                  device long* values [[buffer(4)]], device uchar* valid [[buffer(5)]],
                                  constant QvNullableArgs& args [[buffer(6)]], uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.in_rows) return;
  constant QvNullableArgs& a = args;
  ulong e = gid;
  if (e >= a.in_rows) return;
  bool visible = e < a.edge_active_count && edge_active[e] != 0 && e < a.edge_layer_count &&
                 ((a.layer_mask >> ulong(edge_layers[e])) & 1ul) != 0 && e < a.edge_type_count;
  bool ends = e < a.source_col && e < a.target_col;
  values[e] = (visible && ends) ? long((ulong(sources[e]) << 32) | ulong(targets[e])) : 0;
  valid[e] = visible ? (ends ? 1 : 2) : 0;
}

// The rows the filter held true, at the offsets the host laid out.
kernel void qv_nullable_filter_write(device const uint* relation [[buffer(0)]], device const uchar* truths [[buffer(1)]],
                                     device const ulong* offsets [[buffer(2)]], device uint* output [[buffer(3)]],
                                     constant QvNullableArgs& args [[buffer(4)]],
                                     uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.in_rows) return;
  constant QvNullableArgs& a = args;
  ulong r = gid;
  if (r >= a.in_rows || truths[r] != 1) return;
  ulong at = offsets[r];
  if (at >= a.out_rows) return;
  for (ulong c = 0; c < a.in_width; ++c) output[at * a.in_width + c] = relation[r * a.in_width + c];
}

// Each leaf's relationship pass: one thread a relationship writes, for every
// leaf, 1 where the relationship is visible in the layers and of a type the
// leaf lists (or any), 2 where its flag or layer is damaged, else 0. The traversal then reads one byte where it
// read the flag, layer and type columns, scattered, for every relationship
// it met. A leaf the traversal refuses, or one without types, is never read.
kernel void qv_pattern_predicate_leaf_pass(device const ulong* packet [[buffer(0)]],
                                           device const uchar* edge_active [[buffer(1)]],
                                           device const uchar* edge_layers [[buffer(2)]],
                                           device const long* edge_types [[buffer(3)]],
                                           device uchar* pass [[buffer(4)]],
                                           constant QvPatternArgs& args [[buffer(5)]],
                                           uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.edge_count) return;
  constant QvPatternArgs& a = args;
  ulong e = gid;
  if (e >= a.edge_count) return;
  bool packet_ok = qv_pattern_packet_ok(packet, a);
  uint live = e < a.edge_type_count
                  ? qv_pattern_live(edge_active, a.edge_active_count, edge_layers, a.edge_layer_count, e, a.layer_mask)
                  : 0u;
  for (uint leaf = 0; leaf < a.leaf_count; ++leaf) {
    uchar out = 0;
    QvPatternLeaf l;
    if (live == 2) {
      // A damaged flag or layer is corrupt for every leaf that meets it.
      out = 2;
    } else if (packet_ok && live != 0 && qv_pattern_read_leaf(packet, a, leaf, l) && l.type_mode != 2) {
      if (l.type_mode == 0) {
        out = 1;
      } else {
        ulong type = ulong(edge_types[e]);
        ulong base = 6ul + 11ul * a.leaf_count + 2ul * a.instruction_count + l.type_start;
        for (ulong k = 0; k < l.type_count && out == 0; ++k) out = packet[base + k] == type ? 1 : 0;
      }
    }
    pass[ulong(leaf) * a.edge_count + e] = out;
  }
}

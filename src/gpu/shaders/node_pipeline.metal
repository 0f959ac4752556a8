#include <metal_stdlib>
using namespace metal;

// ---------------------------------------------------------------------------
// Node pipelines over a resident image: integer tests folded into a
// node-indexed selection mask, the mask compacted into ascending node rows
// tile by tile, and typed columns read at pipeline rows as the i64 order
// keys and projections the host reference reads. No kernel uses a barrier:
// each thread owns one row, or one tile it walks in order. Every read of
// an image column is bounded by the length the host passes.
// ---------------------------------------------------------------------------

constant uint QV_NODE_PIPELINE_NULL_ROW = 0xffffffffu;

struct QvNodePipelineCompareArgs {
  ulong row_count;
  ulong value_count;
  ulong validity_count;
  long operand;
  uint op;
};

struct QvNodePipelineTileArgs {
  ulong row_count;
  ulong tile_rows;
  ulong tile_count;
};

struct QvNodePipelineGatherArgs {
  ulong count;
  ulong value_count;
  ulong validity_count;
  long flip;
};

// Whether `v op operand` holds for 0 =, 1 <>, 2 <, 3 <=, 4 >, 5 >=.
inline bool qv_node_pipeline_compare(long v, long operand, uint op) {
  switch (op) {
    case 0: return v == operand;
    case 1: return v != operand;
    case 2: return v < operand;
    case 3: return v <= operand;
    case 4: return v > operand;
    case 5: return v >= operand;
    default: return false;
  }
}

// The mask keeps a row only where the value is present (inside both
// columns) and compares true; an absent value never passes.
kernel void qv_node_pipeline_mask_compare(device const long* values [[buffer(0)]],
                                          device const uchar* validity [[buffer(1)]],
                                          device uchar* mask [[buffer(2)]],
                                          constant QvNodePipelineCompareArgs& args [[buffer(3)]],
                                          uint gid [[thread_position_in_grid]]) {
  ulong row = gid;
  if (row >= args.row_count) {
    return;
  }
  bool present = row < args.value_count && row < args.validity_count && validity[row] != 0;
  bool keep = mask[row] != 0 && present && qv_node_pipeline_compare(values[row], args.operand, args.op);
  mask[row] = keep ? 1 : 0;
}

struct QvNodePipelineRankArgs {
  ulong count;
  ulong id_count;
  ulong validity_count;
  ulong rank_count;
  long flip;
};

// A string column at each pipeline row as the byte-order rank of its
// dictionary id (so keys order as the texts' bytes do), absent rows as for
// the integer gather.
kernel void qv_node_pipeline_gather_string_rank(device const uint* rows [[buffer(0)]],
                                                device const uint* ids [[buffer(1)]],
                                                device const uchar* validity [[buffer(2)]],
                                                device const uint* ranks [[buffer(3)]],
                                                device long* out [[buffer(4)]],
                                                device uchar* valid [[buffer(5)]],
                                                constant QvNodePipelineRankArgs& args [[buffer(6)]],
                                                uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.count) {
    return;
  }
  uint r = rows[i];
  ulong row = ulong(r);
  bool present = r != QV_NODE_PIPELINE_NULL_ROW && row < args.id_count && row < args.validity_count &&
                 validity[row] != 0 && ulong(ids[row]) < args.rank_count;
  out[i] = present ? (long(ranks[ids[row]]) ^ args.flip) : 0;
  valid[i] = present ? 1 : 0;
}

struct QvNodePipelineEdgeArgs {
  ulong count;
  ulong active_count;
  ulong layer_count;
  ulong type_count;
  ulong wanted_count;
  uint layers;
  uint end_equals_start;
};

struct QvNodePipelineRowsCompareArgs {
  ulong count;
  ulong value_count;
  ulong validity_count;
  long operand;
  uint op;
};

// A candidate of a hop stays where its relationship is live, in an asked
// layer and of an asked type (any, when none is asked), and, for a hop back
// to its start, where it ends at its source; `keep` holds the end node's
// selection on entry.
kernel void qv_node_pipeline_edge_keep(device const uint* sources [[buffer(0)]],
                                       device const uint* ends [[buffer(1)]],
                                       device const uint* edges [[buffer(2)]],
                                       device const uchar* edge_active [[buffer(3)]],
                                       device const uchar* edge_layers [[buffer(4)]],
                                       device const long* edge_types [[buffer(5)]],
                                       device const long* wanted [[buffer(6)]],
                                       device uchar* keep [[buffer(7)]],
                                       constant QvNodePipelineEdgeArgs& args [[buffer(8)]],
                                       uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.count) {
    return;
  }
  uint e = edges[i];
  ulong row = ulong(e);
  bool live = e != QV_NODE_PIPELINE_NULL_ROW && row < args.active_count && (edge_active[row] & 1) != 0;
  uint layer = row < args.layer_count ? uint(edge_layers[row]) : 255u;
  bool layered = layer < 8 && ((args.layers >> layer) & 1u) != 0;
  bool typed = row < args.type_count;
  bool wanted_type = args.wanted_count == 0;
  for (ulong k = 0; k < args.wanted_count && typed; ++k) {
    wanted_type = wanted_type || edge_types[row] == wanted[k];
  }
  bool back = args.end_equals_start == 0 || sources[i] == ends[i];
  keep[i] = keep[i] != 0 && live && layered && typed && wanted_type && back ? 1 : 0;
}

// `keep` further kept to the rows whose node has a present value that
// compares true; the null row has none.
kernel void qv_node_pipeline_rows_compare(device const uint* rows [[buffer(0)]],
                                          device const long* values [[buffer(1)]],
                                          device const uchar* validity [[buffer(2)]],
                                          device uchar* keep [[buffer(3)]],
                                          constant QvNodePipelineRowsCompareArgs& args [[buffer(4)]],
                                          uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.count) {
    return;
  }
  uint r = rows[i];
  ulong row = ulong(r);
  bool present = r != QV_NODE_PIPELINE_NULL_ROW && row < args.value_count && row < args.validity_count &&
                 validity[row] != 0;
  keep[i] = keep[i] != 0 && present && qv_node_pipeline_compare(values[row], args.operand, args.op) ? 1 : 0;
}

// Each tile writes the pipeline rows whose truth byte is 2 (true), in
// order, into its own slab, and how many; null, false and failed rows are
// dropped.
kernel void qv_node_pipeline_truth_collect(device const uint* rows [[buffer(0)]],
                                           device const uchar* truth [[buffer(1)]],
                                           device uint* slabs [[buffer(2)]],
                                           device ulong* counts [[buffer(3)]],
                                           constant QvNodePipelineTileArgs& args [[buffer(4)]],
                                           uint gid [[thread_position_in_grid]]) {
  const QvNodePipelineTileArgs a = args;
  ulong tile = gid;
  if (tile >= a.tile_count) {
    return;
  }
  ulong begin = tile * a.tile_rows;
  ulong end = min(begin + a.tile_rows, a.row_count);
  device uint* slab = slabs + begin;
  ulong n = 0;
  for (ulong i = begin; i < end; ++i) {
    slab[n] = rows[i];
    n += truth[i] == 2 ? 1 : 0;
  }
  counts[tile] = n;
}

// Each tile writes the rows its mask selects, ascending, into its own slab
// of `tile_rows` entries, and how many; the host joins the slabs in tile
// order.
kernel void qv_node_pipeline_tile_collect(device const uchar* mask [[buffer(0)]],
                                          device uint* slabs [[buffer(1)]],
                                          device ulong* counts [[buffer(2)]],
                                          constant QvNodePipelineTileArgs& args [[buffer(3)]],
                                          uint gid [[thread_position_in_grid]]) {
  const QvNodePipelineTileArgs a = args;
  ulong tile = gid;
  if (tile >= a.tile_count) {
    return;
  }
  ulong begin = tile * a.tile_rows;
  ulong end = min(begin + a.tile_rows, a.row_count);
  device uint* slab = slabs + begin;
  ulong n = 0;
  for (ulong row = begin; row < end; ++row) {
    slab[n] = uint(row);
    n += mask[row] != 0 ? 1 : 0;
  }
  counts[tile] = n;
}

// An integer column at each pipeline row: the value where present, else 0
// with validity 0 (the null row and rows past either column are absent).
kernel void qv_node_pipeline_gather_i64(device const uint* rows [[buffer(0)]],
                                        device const long* values [[buffer(1)]],
                                        device const uchar* validity [[buffer(2)]],
                                        device long* out [[buffer(3)]],
                                        device uchar* valid [[buffer(4)]],
                                        constant QvNodePipelineGatherArgs& args [[buffer(5)]],
                                        uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.count) {
    return;
  }
  uint r = rows[i];
  ulong row = ulong(r);
  bool present = r != QV_NODE_PIPELINE_NULL_ROW && row < args.value_count && row < args.validity_count &&
                 validity[row] != 0;
  out[i] = present ? (values[row] ^ args.flip) : 0;
  valid[i] = present ? 1 : 0;
}

// A Boolean column at each pipeline row widened to i64 (false 0, true 1),
// absent rows as for the integer gather.
kernel void qv_node_pipeline_gather_bool(device const uint* rows [[buffer(0)]],
                                         device const uchar* values [[buffer(1)]],
                                         device const uchar* validity [[buffer(2)]],
                                         device long* out [[buffer(3)]],
                                         device uchar* valid [[buffer(4)]],
                                         constant QvNodePipelineGatherArgs& args [[buffer(5)]],
                                         uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.count) {
    return;
  }
  uint r = rows[i];
  ulong row = ulong(r);
  bool present = r != QV_NODE_PIPELINE_NULL_ROW && row < args.value_count && row < args.validity_count &&
                 validity[row] != 0;
  out[i] = present ? ((values[row] != 0 ? 1l : 0l) ^ args.flip) : 0;
  valid[i] = present ? 1 : 0;
}

// A float column (the doubles' bits) at each pipeline row as an i64 key
// in the host's order of doubles: -0.0 as 0.0, every NaN one value above
// all others; absent rows as for the integer gather.
kernel void qv_node_pipeline_gather_float(device const uint* rows [[buffer(0)]],
                                          device const long* values [[buffer(1)]],
                                          device const uchar* validity [[buffer(2)]],
                                          device long* out [[buffer(3)]],
                                          device uchar* valid [[buffer(4)]],
                                          constant QvNodePipelineGatherArgs& args [[buffer(5)]],
                                          uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.count) {
    return;
  }
  uint r = rows[i];
  ulong row = ulong(r);
  bool present = r != QV_NODE_PIPELINE_NULL_ROW && row < args.value_count && row < args.validity_count &&
                 validity[row] != 0;
  long bits = present ? values[row] : 0;
  ulong magnitude = ulong(bits) & 0x7ffffffffffffffful;
  long key;
  if (magnitude > 0x7ff0000000000000ul) {
    key = 0x7fffffffffffffffl;
  } else if (magnitude == 0) {
    key = 0;
  } else if (bits < 0) {
    key = bits ^ 0x7fffffffffffffffl;
  } else {
    key = bits;
  }
  out[i] = present ? (key ^ args.flip) : 0;
  valid[i] = present ? 1 : 0;
}

#include <metal_stdlib>
using namespace metal;

// ---------------------------------------------------------------------------
// Basic graph operators over a resident image: node selection masks, node
// scans and integer filters as per-tile compactions into ascending rows,
// and one-hop expansion. No kernel here uses a barrier: each thread owns one row,
// or one tile of rows it walks in order, so the host can check every total
// between the steps. Every read of an image column is bounded by the length
// the host passes, as the host reference bounds its reads.
// ---------------------------------------------------------------------------

struct QvGraphSelectionArgs {
  ulong row_count;
  ulong active_count;
  ulong layer_count;
  ulong label_count;
  uint layers;
  uint use_label;
};

struct QvGraphMaskAndArgs {
  ulong row_count;
  ulong bitmap_count;
};

struct QvGraphExpandArgs {
  ulong source_count;
  ulong tile_rows;
  ulong tile_count;
  ulong node_count;
  ulong offset_count;
  ulong neighbor_count;
  ulong edge_count;
  ulong total;
  ulong chunk_rows;
  ulong chunk_count;
  // The direction's overlay of replaced rows: its words and its row count.
  ulong overlay_word_count;
  ulong overlay_row_count;
  uint outgoing;
};

constant ulong QV_GRAPH_NONE = 0xfffffffffffffffful;
constant uint QV_GRAPH_MAX_LAYER = 2u;
constant uchar QV_GRAPH_DAMAGED = 2;

// One selection byte: 1 live (flag 1) in a layer the mask names and, when
// asked, carrying the label (label byte 1); 0 when not; QV_GRAPH_DAMAGED
// when a byte it reads is no value the image writes (a flag or label byte
// other than 0 or 1, a layer past the last), which every reader of the mask
// refuses as corrupt. A row past a column's end has no flag, layer or label.
inline uchar qv_graph_select(device const uchar* active, device const uchar* layers, device const uchar* label,
                             ulong row, ulong active_count, ulong layer_count, ulong label_count, uint mask,
                             uint use_label) {
  if (row >= active_count || row >= layer_count) return 0;
  uint flag = uint(active[row]), layer = uint(layers[row]);
  uint marked = use_label != 0 && row < label_count ? uint(label[row]) : (use_label != 0 ? 0u : 1u);
  if (flag > 1 || layer > QV_GRAPH_MAX_LAYER || marked > 1) return QV_GRAPH_DAMAGED;
  return (flag == 1 && marked == 1 && ((mask >> layer) & 1u) != 0) ? 1 : 0;
}

// A further label's byte over a selection byte; damage in either stays.
inline uchar qv_graph_and_label(uchar selected, ulong row, device const uchar* bitmap, ulong bitmap_count) {
  uint marked = row < bitmap_count ? uint(bitmap[row]) : 0u;
  if (selected > 1 || marked > 1) return QV_GRAPH_DAMAGED;
  return (selected == 1 && marked == 1) ? 1 : 0;
}

kernel void qv_graph_node_selection(device const uchar* active [[buffer(0)]],
                                    device const uchar* layers [[buffer(1)]],
                                    device const uchar* label [[buffer(2)]],
                                    device uchar* mask [[buffer(3)]],
                                    constant QvGraphSelectionArgs& args [[buffer(4)]],
                                    uint gid [[thread_position_in_grid]]) {
  ulong row = gid;
  if (row >= args.row_count) {
    return;
  }
  mask[row] = qv_graph_select(active, layers, label, row, args.active_count, args.layer_count, args.label_count,
                              args.layers, args.use_label);
}

// A further label: the mask keeps only rows whose bitmap byte is set.
kernel void qv_graph_mask_and_bitmap(device uchar* mask [[buffer(0)]],
                                     device const uchar* bitmap [[buffer(1)]],
                                     constant QvGraphMaskAndArgs& args [[buffer(2)]],
                                     uint gid [[thread_position_in_grid]]) {
  ulong row = gid;
  if (row >= args.row_count) {
    return;
  }
  mask[row] = qv_graph_and_label(mask[row], row, bitmap, args.bitmap_count);
}

struct QvGraphNodeTileArgs {
  ulong row_count;
  ulong tile_rows;
  ulong tile_count;
  ulong active_count;
  ulong layer_count;
  ulong label_count;
  uint layers;
  uint use_label;
};

struct QvGraphCompareTileArgs {
  ulong row_count;
  ulong tile_rows;
  ulong tile_count;
  ulong value_count;
  ulong validity_count;
  long operand;
  uint op;
};

// A tile's count when one of its rows holds a damaged flag, layer or label
// byte; the host refuses it.
constant ulong QV_GRAPH_TILE_DAMAGED = 0xfffffffffffffffful;

// The scan's rule of qv_graph_node_selection at one row inside every
// column, for the bytes of an undamaged image: a layer of 8 or more shifts
// the byte's bit away.
inline uint qv_graph_node_selected(device const uchar* active, device const uchar* layers, device const uchar* label,
                                   thread const QvGraphNodeTileArgs& a, ulong row) {
  uint layer = min(uint(layers[row]), 8u);
  uint keep = uint(active[row] & 1) & ((a.layers & 0xffu) >> layer) & 1u;
  return a.use_label != 0 ? keep & (label[row] != 0 ? 1u : 0u) : keep;
}

// Whether rows [begin, end) hold a flag or label byte other than 0 or 1, or
// a layer past the last: the OR of the flag and label bytes (a bit above
// the lowest is damage) and the largest layer, byte reductions of their
// own beside the selection's loop, which stays one load a column.
inline bool qv_graph_tile_damaged(device const uchar* active, device const uchar* layers, device const uchar* label,
                                  thread const QvGraphNodeTileArgs& a, ulong begin, ulong end) {
  uchar bits = 0;
  uchar top = 0;
  for (ulong row = begin; row < end; ++row) {
    const uchar layer = layers[row];
    bits |= active[row];
    top = layer > top ? layer : top;
  }
  if (a.use_label != 0) {
    for (ulong row = begin; row < end; ++row) {
      bits |= label[row];
    }
  }
  return (bits >> 1) != 0 || uint(top) > QV_GRAPH_MAX_LAYER;
}

// The tile's rows that lie inside every column the rule reads; a row past
// one of them is never selected.
inline ulong qv_graph_node_tile_end(thread const QvGraphNodeTileArgs& a, ulong begin) {
  ulong end = min(min(begin + a.tile_rows, a.row_count), min(a.active_count, a.layer_count));
  return a.use_label != 0 ? min(end, a.label_count) : end;
}

// Which comparisons hold, one bit per outcome of a value against the
// operand (bit 0 greater, bit 1 less, bit 2 equal), for 0 =, 1 <>, 2 <,
// 3 <=, 4 >, 5 >=; nothing for any other code.
inline uint qv_graph_compare_outcomes(uint op) {
  switch (op) {
    case 0: return 4u;
    case 1: return 3u;
    case 2: return 2u;
    case 3: return 6u;
    case 4: return 1u;
    case 5: return 5u;
    default: return 0u;
  }
}

// Present (validity set) and (value op operand), inside both columns.
inline uint qv_graph_compared(device const long* values, device const uchar* validity, long operand, uint outcomes,
                              ulong row) {
  long v = values[row];
  uint outcome = v < operand ? 1u : (v == operand ? 2u : 0u);
  return (validity[row] != 0 ? 1u : 0u) & (outcomes >> outcome) & 1u;
}

inline ulong qv_graph_compare_tile_end(thread const QvGraphCompareTileArgs& a, ulong begin) {
  return min(min(begin + a.tile_rows, a.row_count), min(a.value_count, a.validity_count));
}

// Each tile writes its selected node rows, ascending, into its own slab of
// `tile_rows` entries (a row not selected is overwritten by the next one),
// and how many it selected; the host reads the slabs back in tile order.
kernel void qv_graph_node_tile_collect(device const uchar* active [[buffer(0)]],
                                       device const uchar* layers [[buffer(1)]],
                                       device const uchar* label [[buffer(2)]],
                                       device uint* slabs [[buffer(3)]],
                                       device ulong* counts [[buffer(4)]],
                                       constant QvGraphNodeTileArgs& args [[buffer(5)]],
                                       uint gid [[thread_position_in_grid]]) {
  const QvGraphNodeTileArgs a = args;
  ulong tile = gid;
  if (tile >= a.tile_count) {
    return;
  }
  ulong begin = tile * a.tile_rows;
  ulong end = qv_graph_node_tile_end(a, begin);
  device uint* slab = slabs + begin;
  if (qv_graph_tile_damaged(active, layers, label, a, begin, end)) {
    counts[tile] = QV_GRAPH_TILE_DAMAGED;
    return;
  }
  ulong n = 0;
  for (ulong row = begin; row < end; ++row) {
    slab[n] = uint(row);
    n += qv_graph_node_selected(active, layers, label, a, row);
  }
  counts[tile] = n;
}

// The same, except that a tile whose every row is selected writes only its
// count: its slab then reads as its own rows in order, which readers of
// the slabs take from the count, so a label over a run of rows writes no
// row at all. Other tiles count first (their bytes are in the cache then)
// and write their rows as above.
kernel void qv_graph_node_tile_runs(device const uchar* active [[buffer(0)]],
                                    device const uchar* layers [[buffer(1)]],
                                    device const uchar* label [[buffer(2)]],
                                    device uint* slabs [[buffer(3)]],
                                    device ulong* counts [[buffer(4)]],
                                    constant QvGraphNodeTileArgs& args [[buffer(5)]],
                                    uint gid [[thread_position_in_grid]]) {
  const QvGraphNodeTileArgs a = args;
  ulong tile = gid;
  if (tile >= a.tile_count) {
    return;
  }
  ulong begin = tile * a.tile_rows;
  ulong end = qv_graph_node_tile_end(a, begin);
  // The damage test's reductions and the rows whose flag and label are
  // set, in one walk of the bytes with no per-row shift, so that it runs
  // as vectors.
  uchar bits = 0;
  uchar top = 0;
  ulong both = 0;
  for (ulong row = begin; row < end; ++row) {
    const uchar layer = layers[row];
    const uchar flag = active[row];
    const uchar marked = a.use_label != 0 ? label[row] : uchar(1);
    bits |= flag | marked;
    top = layer > top ? layer : top;
    both += ulong(flag & marked & 1);
  }
  if ((bits >> 1) != 0 || uint(top) > QV_GRAPH_MAX_LAYER) {
    counts[tile] = QV_GRAPH_TILE_DAMAGED;
    return;
  }
  // Where every layer up to the largest is read, those rows are the
  // selected ones; else each row's layer is tested.
  const uint seen = (2u << uint(top)) - 1u;
  ulong n = both;
  if ((a.layers & seen) != seen) {
    n = 0;
    for (ulong row = begin; row < end; ++row) {
      n += qv_graph_node_selected(active, layers, label, a, row);
    }
  }
  if (n != min(a.tile_rows, a.row_count - begin)) {
    device uint* slab = slabs + begin;
    n = 0;
    for (ulong row = begin; row < end; ++row) {
      slab[n] = uint(row);
      n += qv_graph_node_selected(active, layers, label, a, row);
    }
  }
  counts[tile] = n;
}

// The same for rows whose value is present and compares true.
kernel void qv_graph_compare_tile_collect(device const long* values [[buffer(0)]],
                                          device const uchar* validity [[buffer(1)]],
                                          device uint* slabs [[buffer(2)]],
                                          device ulong* counts [[buffer(3)]],
                                          constant QvGraphCompareTileArgs& args [[buffer(4)]],
                                          uint gid [[thread_position_in_grid]]) {
  const QvGraphCompareTileArgs a = args;
  ulong tile = gid;
  if (tile >= a.tile_count) {
    return;
  }
  const uint outcomes = qv_graph_compare_outcomes(a.op);
  ulong begin = tile * a.tile_rows;
  ulong end = qv_graph_compare_tile_end(a, begin);
  device uint* slab = slabs + begin;
  ulong n = 0;
  for (ulong row = begin; row < end; ++row) {
    slab[n] = uint(row);
    n += qv_graph_compared(values, validity, a.operand, outcomes, row);
  }
  counts[tile] = n;
}

// The adjacency range of a source row, as the host reference reads a CSR
// row: a replaced row from the overlay, whose leaf must be ordered and lie
// within the overlay's slots; else offsets r and r + 1, which must exist,
// be ordered and lie within both columns. Otherwise the row has none, and a
// row at or past the node count is outside the image.
inline ulong qv_graph_degree(device const uint* offsets, device const uint* words, device const uint* bits,
                             constant QvGraphExpandArgs& args, uint source, thread uint& begin, thread uint& overlay,
                             thread bool& outside) {
  begin = 0;
  overlay = 0;
  outside = false;
  ulong r = source;
  bool walked = true;
  // The trie is read only for a row the direction's bitmap marks (the
  // bitmap covers the rows with offsets; a row past them is not replaced).
  uint leaf = r + 1 < args.offset_count && qv_csr_row_marked(bits, args.overlay_row_count, r)
                  ? qv_csr_overlay_leaf(words, args.overlay_word_count, args.overlay_row_count, r, false, walked)
                  : 0u;
  if (leaf != 0) {
    uint b = words[2ul * ulong(leaf)];
    uint e = words[2ul * ulong(leaf) + 1ul];
    if (e >= b && ulong(e) <= qv_csr_overlay_slots(words, args.overlay_word_count)) {
      begin = b;
      overlay = 1;
      return ulong(e - b);
    }
  } else if (r + 1 < args.offset_count) {
    uint b = offsets[r];
    uint e = offsets[r + 1];
    if (e >= b && ulong(e) <= args.neighbor_count && ulong(e) <= args.edge_count) {
      begin = b;
      return ulong(e - b);
    }
  }
  outside = r >= args.node_count;
  return 0;
}

inline void qv_graph_expand_put(device uint* out, ulong pos, bool outgoing, uint source, uint other, uint edge) {
  out[3 * pos] = outgoing ? source : other;
  out[3 * pos + 1] = outgoing ? other : source;
  out[3 * pos + 2] = edge;
}

inline ulong qv_graph_saturating_add(ulong a, ulong b) {
  ulong s = a + b;
  return s < a ? QV_GRAPH_NONE : s;
}

// Per tile of sources: the relationships it holds, the first source outside
// the image and the relationships before that source.
kernel void qv_graph_expand_tile_degrees(device const uint* sources [[buffer(0)]],
                                         device const uint* offsets [[buffer(1)]],
                                         device const uint* words [[buffer(2)]],
                                         device ulong* tiles [[buffer(3)]],
                                         device const uint* bits [[buffer(4)]],
                                         constant QvGraphExpandArgs& args [[buffer(5)]],
                                         uint gid [[thread_position_in_grid]]) {
  ulong tile = gid;
  if (tile >= args.tile_count) {
    return;
  }
  ulong begin = tile * args.tile_rows;
  ulong end = min(begin + args.tile_rows, args.source_count);
  ulong sum = 0;
  ulong first_outside = QV_GRAPH_NONE;
  ulong before_outside = 0;
  for (ulong i = begin; i < end; ++i) {
    uint b = 0;
    uint overlay = 0;
    bool outside = false;
    ulong d = qv_graph_degree(offsets, words, bits, args, sources[i], b, overlay, outside);
    if (outside && first_outside == QV_GRAPH_NONE) {
      first_outside = i;
      before_outside = sum;
    }
    sum = qv_graph_saturating_add(sum, d);
  }
  tiles[3 * tile] = sum;
  tiles[3 * tile + 1] = first_outside;
  tiles[3 * tile + 2] = before_outside;
}

// Tile sums to exclusive tile offsets (saturating), and the plan: total
// relationships, the first source outside the image and how many
// relationships come before it.
kernel void qv_graph_expand_plan(device ulong* tiles [[buffer(0)]],
                                 device ulong* plan [[buffer(1)]],
                                 constant QvGraphExpandArgs& args [[buffer(2)]],
                                 uint gid [[thread_position_in_grid]]) {
  if (gid != 0) {
    return;
  }
  ulong running = 0;
  ulong first_outside = QV_GRAPH_NONE;
  ulong before_outside = 0;
  for (ulong t = 0; t < args.tile_count; ++t) {
    ulong sum = tiles[3 * t];
    if (first_outside == QV_GRAPH_NONE && tiles[3 * t + 1] != QV_GRAPH_NONE) {
      first_outside = tiles[3 * t + 1];
      before_outside = qv_graph_saturating_add(running, tiles[3 * t + 2]);
    }
    tiles[3 * t] = running;
    running = qv_graph_saturating_add(running, sum);
  }
  plan[0] = running;
  plan[1] = first_outside;
  plan[2] = before_outside;
}

// Per source, the end of its relationships in the unbounded output.
kernel void qv_graph_expand_source_ends(device const uint* sources [[buffer(0)]],
                                        device const uint* offsets [[buffer(1)]],
                                        device const uint* words [[buffer(2)]],
                                        device const ulong* tiles [[buffer(3)]],
                                        device ulong* ends [[buffer(4)]],
                                        device const uint* bits [[buffer(5)]],
                                        constant QvGraphExpandArgs& args [[buffer(6)]],
                                        uint gid [[thread_position_in_grid]]) {
  ulong tile = gid;
  if (tile >= args.tile_count) {
    return;
  }
  ulong begin = tile * args.tile_rows;
  ulong end = min(begin + args.tile_rows, args.source_count);
  ulong running = tiles[3 * tile];
  for (ulong i = begin; i < end; ++i) {
    uint b = 0;
    uint overlay = 0;
    bool outside = false;
    running =
        qv_graph_saturating_add(running, qv_graph_degree(offsets, words, bits, args, sources[i], b, overlay, outside));
    ends[i] = running;
  }
}

// Each thread writes one chunk of the first `total` output rows: it finds
// the source its chunk starts in and walks on in source order, so a hub
// source is shared among many threads.
kernel void qv_graph_expand_write(device const uint* sources [[buffer(0)]],
                                  device const uint* offsets [[buffer(1)]],
                                  device const uint* neighbors [[buffer(2)]],
                                  device const uint* edges [[buffer(3)]],
                                  device const uint* words [[buffer(4)]],
                                  device const ulong* ends [[buffer(5)]],
                                  device uint* out [[buffer(6)]],
                                  device const uint* bits [[buffer(7)]],
                                  constant QvGraphExpandArgs& args [[buffer(8)]],
                                  uint gid [[thread_position_in_grid]]) {
  ulong chunk = gid;
  if (chunk >= args.chunk_count) {
    return;
  }
  ulong pos = chunk * args.chunk_rows;
  ulong stop = min(pos + args.chunk_rows, args.total);
  if (pos >= stop) {
    return;
  }
  // The first source whose end lies past `pos`.
  ulong low = 0;
  ulong high = args.source_count;
  while (low < high) {
    ulong middle = low + (high - low) / 2;
    if (ends[middle] <= pos) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  ulong i = low;
  while (pos < stop && i < args.source_count) {
    uint source = sources[i];
    uint b = 0;
    uint overlay = 0;
    bool outside = false;
    ulong d = qv_graph_degree(offsets, words, bits, args, source, b, overlay, outside);
    ulong first = ends[i] - d;
    ulong last = min(ends[i], stop);
    // One loop per kind of row, so the cold loop reads as it did before
    // rows could be replaced.
    if (overlay != 0) {
      for (; pos < last; ++pos) {
        ulong k = ulong(b) + (pos - first);
        qv_graph_expand_put(out, pos, args.outgoing != 0, source, words[2ul * k], words[2ul * k + 1ul]);
      }
    } else {
      for (; pos < last; ++pos) {
        ulong k = ulong(b) + (pos - first);
        qv_graph_expand_put(out, pos, args.outgoing != 0, source, neighbors[k], edges[k]);
      }
    }
    ++i;
  }
}

// ---------------------------------------------------------------------------
// Pipeline rows: node selection at listed rows, property columns gathered
// at row columns (4294967295 marks a row without a node, which reads as
// absent), and the three-valued truth bytes of property filters (0 null,
// 1 false, 2 true).
// ---------------------------------------------------------------------------

constant uint QV_GRAPH_NULL_ROW = 0xffffffffu;

struct QvGraphRowSelectionArgs {
  ulong count;
  ulong active_count;
  ulong layer_count;
  ulong label_count;
  uint layers;
  uint use_label;
};

struct QvGraphGatherArgs {
  ulong count;
  ulong value_count;
  ulong validity_count;
  uint use_values;
};

struct QvGraphTruthArgs {
  ulong count;
  uint op;
};

// The scan's rule at each listed row; a row past a column's end, or the
// null marker, is not selected.
kernel void qv_graph_node_selection_rows(device const uint* rows [[buffer(0)]],
                                         device const uchar* active [[buffer(1)]],
                                         device const uchar* layers [[buffer(2)]],
                                         device const uchar* label [[buffer(3)]],
                                         device uchar* mask [[buffer(4)]],
                                         constant QvGraphRowSelectionArgs& args [[buffer(5)]],
                                         uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.count) {
    return;
  }
  ulong row = rows[i];
  mask[i] = rows[i] == QV_GRAPH_NULL_ROW ? 0
                                         : qv_graph_select(active, layers, label, row, args.active_count,
                                                           args.layer_count, args.label_count, args.layers,
                                                           args.use_label);
}

// A further label at the listed rows.
kernel void qv_graph_mask_and_bitmap_rows(device const uint* rows [[buffer(0)]],
                                          device uchar* mask [[buffer(1)]],
                                          device const uchar* bitmap [[buffer(2)]],
                                          constant QvGraphMaskAndArgs& args [[buffer(3)]],
                                          uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.row_count) {
    return;
  }
  ulong row = rows[i];
  mask[i] = rows[i] == QV_GRAPH_NULL_ROW ? 0 : qv_graph_and_label(mask[i], row, bitmap, args.bitmap_count);
}

// A node mask's byte at each listed row: where the rows outnumber the
// nodes, the rule is applied once a node and looked up a row, one byte read
// a row instead of one a column the rule reads. The mask covers every row
// any of those columns reaches, so a row past it reads 0 as the rule would.
kernel void qv_graph_node_mask_rows(device const uint* rows [[buffer(0)]],
                                    device const uchar* node_mask [[buffer(1)]],
                                    device uchar* mask [[buffer(2)]],
                                    constant QvGraphMaskAndArgs& args [[buffer(3)]],
                                    uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.row_count) {
    return;
  }
  ulong row = rows[i];
  mask[i] = rows[i] == QV_GRAPH_NULL_ROW || row >= args.bitmap_count ? 0 : node_mask[row];
}

// Values and validity at each row of a row column, one kernel per element
// width; a null-marker row reads row 0's value and is never valid.
kernel void qv_graph_gather_u8(device const uint* rows [[buffer(0)]],
                               device const uchar* values [[buffer(1)]],
                               device const uchar* validity [[buffer(2)]],
                               device uchar* out [[buffer(3)]],
                               device uchar* valid [[buffer(4)]],
                               constant QvGraphGatherArgs& args [[buffer(5)]],
                               uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.count) {
    return;
  }
  bool present = rows[i] != QV_GRAPH_NULL_ROW;
  ulong row = present ? ulong(rows[i]) : 0ul;
  if (args.use_values != 0) {
    out[i] = row < args.value_count ? values[row] : 0;
  }
  valid[i] = present && row < args.validity_count && validity[row] != 0 ? 1 : 0;
}

kernel void qv_graph_gather_u32(device const uint* rows [[buffer(0)]],
                                device const uint* values [[buffer(1)]],
                                device const uchar* validity [[buffer(2)]],
                                device uint* out [[buffer(3)]],
                                device uchar* valid [[buffer(4)]],
                                constant QvGraphGatherArgs& args [[buffer(5)]],
                                uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.count) {
    return;
  }
  bool present = rows[i] != QV_GRAPH_NULL_ROW;
  ulong row = present ? ulong(rows[i]) : 0ul;
  if (args.use_values != 0) {
    out[i] = row < args.value_count ? values[row] : 0u;
  }
  valid[i] = present && row < args.validity_count && validity[row] != 0 ? 1 : 0;
}

kernel void qv_graph_gather_i64(device const uint* rows [[buffer(0)]],
                                device const long* values [[buffer(1)]],
                                device const uchar* validity [[buffer(2)]],
                                device long* out [[buffer(3)]],
                                device uchar* valid [[buffer(4)]],
                                constant QvGraphGatherArgs& args [[buffer(5)]],
                                uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.count) {
    return;
  }
  bool present = rows[i] != QV_GRAPH_NULL_ROW;
  ulong row = present ? ulong(rows[i]) : 0ul;
  if (args.use_values != 0) {
    out[i] = row < args.value_count ? values[row] : 0;
  }
  valid[i] = present && row < args.validity_count && validity[row] != 0 ? 1 : 0;
}

// Truth bytes (3 marks a row whose evaluation failed, and wins every
// combination). op 0 IS NULL and 1 IS NOT NULL of a 0/1 validity (never
// null); 2 AND, 3 OR of two truth columns and 4 NOT of the left one, in
// Kleene's logic.
kernel void qv_graph_truth(device const uchar* left [[buffer(0)]],
                           device const uchar* right [[buffer(1)]],
                           device uchar* out [[buffer(2)]],
                           constant QvGraphTruthArgs& args [[buffer(3)]],
                           uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.count) {
    return;
  }
  uchar a = left[i];
  uchar r = 0;
  if (args.op == 0) {
    r = a == 0 ? 2 : 1;
  } else if (args.op == 1) {
    r = a == 1 ? 2 : 1;
  } else if (args.op == 2) {
    uchar b = right[i];
    r = (a == 3 || b == 3) ? 3 : ((a == 1 || b == 1) ? 1 : ((a == 2 && b == 2) ? 2 : 0));
  } else if (args.op == 3) {
    uchar b = right[i];
    r = (a == 3 || b == 3) ? 3 : ((a == 2 || b == 2) ? 2 : ((a == 1 && b == 1) ? 1 : 0));
  } else {
    r = a == 1 ? 2 : (a == 2 ? 1 : a);
  }
  out[i] = r;
}

struct QvGraphFillArgs {
  ulong count;
  uint value;
};

struct QvGraphOutsideArgs {
  ulong count;
  ulong tile_rows;
  ulong tile_count;
  ulong node_count;
};

struct QvGraphStringEntryArgs {
  ulong entries;
  ulong byte_count;
  ulong operand_length;
  uint op;
};

struct QvGraphStringRowArgs {
  ulong count;
  ulong id_count;
  ulong validity_count;
  ulong entries;
};

struct QvGraphStringRowTextArgs {
  ulong count;
  ulong id_count;
  ulong validity_count;
  ulong entries;
  ulong byte_count;
  ulong operand_length;
  uint op;
};

struct QvGraphMixedStringArgs {
  ulong count;
  ulong span_count;
  ulong payload_count;
  ulong validity_count;
  ulong operand_length;
  uint op;
};

kernel void qv_graph_fill_u8(device uchar* out [[buffer(0)]],
                             constant QvGraphFillArgs& args [[buffer(1)]],
                             uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i < args.count) {
    out[i] = uchar(args.value);
  }
}

// Per tile, the first position whose row is neither the null marker nor
// below the node count.
kernel void qv_graph_first_outside(device const uint* rows [[buffer(0)]],
                                   device ulong* tiles [[buffer(1)]],
                                   constant QvGraphOutsideArgs& args [[buffer(2)]],
                                   uint gid [[thread_position_in_grid]]) {
  ulong tile = gid;
  if (tile >= args.tile_count) {
    return;
  }
  ulong begin = tile * args.tile_rows;
  ulong end = min(begin + args.tile_rows, args.count);
  ulong first = QV_GRAPH_NONE;
  for (ulong i = begin; i < end && first == QV_GRAPH_NONE; ++i) {
    if (rows[i] != QV_GRAPH_NULL_ROW && ulong(rows[i]) >= args.node_count) {
      first = i;
    }
  }
  tiles[tile] = first;
}

// A string's test against the operand as raw UTF-8 bytes: 0-5 the order
// (the first differing byte decides, a proper prefix first) under =, <>,
// <, <=, >, >=; 6 STARTS WITH, 7 ENDS WITH, 8 CONTAINS. 2 true, 1 false.
inline uchar qv_graph_string_truth(device const uchar* s, ulong n, device const uchar* o, ulong m, uint op) {
  bool holds = false;
  if (op <= 5) {
    int order = 0;
    ulong common = min(n, m);
    for (ulong i = 0; i < common && order == 0; ++i) {
      order = s[i] < o[i] ? -1 : (s[i] > o[i] ? 1 : 0);
    }
    if (order == 0) {
      order = n < m ? -1 : (n > m ? 1 : 0);
    }
    switch (op) {
      case 0: holds = order == 0; break;
      case 1: holds = order != 0; break;
      case 2: holds = order < 0; break;
      case 3: holds = order <= 0; break;
      case 4: holds = order > 0; break;
      default: holds = order >= 0; break;
    }
  } else if (op == 6 || op == 7) {
    holds = n >= m;
    ulong at = op == 6 ? 0 : n - m;
    for (ulong i = 0; i < m && holds; ++i) {
      holds = s[at + i] == o[i];
    }
  } else {
    holds = m == 0;
    for (ulong k = 0; !holds && m <= n && k <= n - m; ++k) {
      bool same = true;
      for (ulong i = 0; i < m && same; ++i) {
        same = s[k + i] == o[i];
      }
      holds = same;
    }
  }
  return holds ? 2 : 1;
}

// The test once per dictionary entry; 0 for an entry whose offsets are out
// of order or past the bytes.
kernel void qv_graph_string_entries(device const uint* offsets [[buffer(0)]],
                                    device const uchar* bytes [[buffer(1)]],
                                    device const uchar* operand [[buffer(2)]],
                                    device uchar* out [[buffer(3)]],
                                    constant QvGraphStringEntryArgs& args [[buffer(4)]],
                                    uint gid [[thread_position_in_grid]]) {
  ulong e = gid;
  if (e >= args.entries) {
    return;
  }
  uint b = offsets[e];
  uint end = offsets[e + 1];
  if (end < b || ulong(end) > args.byte_count) {
    out[e] = 0;
    return;
  }
  out[e] = qv_graph_string_truth(bytes + b, ulong(end - b), operand, args.operand_length, args.op);
}

// Each row's answer read straight from its dictionary entry, as
// qv_graph_string_entries answers the entry and qv_graph_string_rows the
// row: for rows fewer than the entries (a seek's), which then need not
// test every entry.
kernel void qv_graph_string_row_texts(device const uint* rows [[buffer(0)]],
                                      device const uint* ids [[buffer(1)]],
                                      device const uchar* validity [[buffer(2)]],
                                      device const uint* offsets [[buffer(3)]],
                                      device const uchar* bytes [[buffer(4)]],
                                      device const uchar* operand [[buffer(5)]],
                                      device uchar* out [[buffer(6)]],
                                      constant QvGraphStringRowTextArgs& args [[buffer(7)]],
                                      uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.count) {
    return;
  }
  ulong row = rows[i];
  uchar r = 0;
  if (rows[i] != QV_GRAPH_NULL_ROW && row < args.validity_count && row < args.id_count && validity[row] != 0) {
    ulong id = ids[row];
    if (id < args.entries) {
      uint b = offsets[id];
      uint end = offsets[id + 1];
      if (end >= b && ulong(end) <= args.byte_count) {
        r = qv_graph_string_truth(bytes + b, ulong(end - b), operand, args.operand_length, args.op);
      }
    }
  }
  out[i] = r;
}

// Each row's entry answer by its dictionary id; null where the row has no
// node or no value.
kernel void qv_graph_string_rows(device const uint* rows [[buffer(0)]],
                                 device const uint* ids [[buffer(1)]],
                                 device const uchar* validity [[buffer(2)]],
                                 device const uchar* entries [[buffer(3)]],
                                 device uchar* out [[buffer(4)]],
                                 constant QvGraphStringRowArgs& args [[buffer(5)]],
                                 uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.count) {
    return;
  }
  ulong row = rows[i];
  uchar r = 0;
  if (rows[i] != QV_GRAPH_NULL_ROW && row < args.validity_count && row < args.id_count && validity[row] != 0) {
    ulong id = ids[row];
    r = id < args.entries ? entries[id] : 0;
  }
  out[i] = r;
}

// A mixed column's rows: a present value whose payload is a string (tag 4
// and its bytes) is tested; any other value, and no value, is null.
kernel void qv_graph_mixed_string_rows(device const uint* rows [[buffer(0)]],
                                       device const uint* spans [[buffer(1)]],
                                       device const uchar* payload [[buffer(2)]],
                                       device const uchar* validity [[buffer(3)]],
                                       device const uchar* operand [[buffer(4)]],
                                       device uchar* out [[buffer(5)]],
                                       constant QvGraphMixedStringArgs& args [[buffer(6)]],
                                       uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.count) {
    return;
  }
  ulong row = rows[i];
  uchar r = 0;
  if (rows[i] != QV_GRAPH_NULL_ROW && row < args.validity_count && validity[row] != 0 &&
      2 * row + 1 < args.span_count) {
    uint start = spans[2 * row];
    uint end = spans[2 * row + 1];
    if (end > start && ulong(end) <= args.payload_count && payload[start] == 4) {
      r = qv_graph_string_truth(payload + start + 1, ulong(end - start - 1), operand, args.operand_length, args.op);
    }
  }
  out[i] = r;
}

struct QvGraphMixedScalarArgs {
  ulong count;
  ulong span_count;
  ulong payload_count;
  ulong validity_count;
  long boolean_low;
  long boolean_high;
  long integer_low;
  long integer_high;
  long float_low;
  long float_high;
  uint boolean_negate;
  uint integer_negate;
  uint float_negate;
  uint nan_verdict;
  uint other_verdict;
  uint carried;
};

inline uchar qv_graph_key_truth(long key, long low, long high, uint negate) {
  bool inside = low <= key && key <= high;
  return (inside != (negate != 0)) ? 2 : 1;
}

// A mixed column's number or Boolean test at each row, by the value's tag:
// the kinds `carried` names (1 Booleans, 2 integers, 4 floats) are keyed as
// the scalar row kernel keys them and tested against their own interval;
// a value of any other kind answers `other_verdict`; no value is null. A
// payload that is not a well-formed encoding writes 3, which the host
// reports as corrupt storage.
kernel void qv_graph_mixed_scalar_rows(device const uint* rows [[buffer(0)]],
                                       device const uint* spans [[buffer(1)]],
                                       device const uchar* payload [[buffer(2)]],
                                       device const uchar* validity [[buffer(3)]],
                                       device uchar* out [[buffer(4)]],
                                       constant QvGraphMixedScalarArgs& args [[buffer(5)]],
                                       uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.count) {
    return;
  }
  uint r = rows[i];
  ulong row = ulong(r);
  if (r == QV_GRAPH_NULL_ROW || row >= args.validity_count || validity[row] == 0) {
    out[i] = 0;
    return;
  }
  if (2 * row + 1 >= args.span_count) {
    out[i] = 3;
    return;
  }
  uint start = spans[2 * row];
  uint end = spans[2 * row + 1];
  if (end <= start || ulong(end) > args.payload_count) {
    out[i] = 3;
    return;
  }
  uchar tag = payload[start];
  uint length = end - start;
  uchar verdict = uchar(args.other_verdict);
  if (tag == 1) {
    uchar b = length == 2 ? payload[start + 1] : uchar(2);
    if (b > 1) {
      verdict = 3;
    } else if ((args.carried & 1u) != 0) {
      verdict = qv_graph_key_truth(long(b), args.boolean_low, args.boolean_high, args.boolean_negate);
    }
  } else if (tag == 2 || tag == 3) {
    if (length != 9) {
      out[i] = 3;
      return;
    }
    ulong word = 0;
    for (uint k = 0; k < 8; ++k) {
      word |= ulong(payload[start + 1 + k]) << (8 * k);
    }
    long bits = long(word);
    if (tag == 2 && (args.carried & 2u) != 0) {
      verdict = qv_graph_key_truth(bits, args.integer_low, args.integer_high, args.integer_negate);
    } else if (tag == 3 && (args.carried & 4u) != 0) {
      ulong magnitude = word & 0x7ffffffffffffffful;
      if (magnitude > 0x7ff0000000000000ul) {
        verdict = args.nan_verdict != 0 ? 2 : 1;
      } else {
        long key = magnitude == 0 ? 0l : (bits < 0 ? (bits ^ 0x7fffffffffffffffl) : bits);
        verdict = qv_graph_key_truth(key, args.float_low, args.float_high, args.float_negate);
      }
    }
  } else if (tag == 0 || tag > 13) {
    verdict = 3;
  }
  out[i] = verdict;
}

struct QvGraphMixedItemArgs {
  ulong count;
  ulong span_count;
  ulong payload_count;
  ulong validity_count;
  ulong integer_count;
  ulong float_count;
  ulong text_count;
  ulong text_byte_count;
  uint has_false;
  uint has_true;
  uint has_null;
  uint empty;
  uint negate;
  uint other_verdict;
};

// Whether the sorted keys hold the key.
inline bool qv_graph_sorted_holds(device const long* keys, ulong n, long key) {
  ulong low = 0;
  ulong high = n;
  while (low < high) {
    ulong mid = low + (high - low) / 2;
    if (keys[mid] < key) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low < n && keys[low] == key;
}

// Whether the texts, sorted by their bytes, hold the bytes s[0, n). An
// offset out of order or past the bytes is never equal.
inline bool qv_graph_texts_hold(device const uint* offsets, device const uchar* bytes, ulong texts, ulong byte_count,
                                device const uchar* s, ulong n) {
  ulong low = 0;
  ulong high = texts;
  while (low < high) {
    ulong mid = low + (high - low) / 2;
    ulong b = offsets[mid];
    ulong e = offsets[mid + 1];
    if (e < b || e > byte_count) {
      return false;
    }
    ulong m = e - b;
    int order = 0;
    ulong common = min(n, m);
    for (ulong i = 0; i < common && order == 0; ++i) {
      order = bytes[b + i] < s[i] ? -1 : (bytes[b + i] > s[i] ? 1 : 0);
    }
    if (order == 0) {
      order = m < n ? -1 : (m > n ? 1 : 0);
    }
    if (order == 0) {
      return true;
    }
    if (order < 0) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return false;
}

// A mixed column's membership test at each row, three-valued: TRUE where
// the value equals an item (Booleans by truth, integers exactly, floats by
// their key in the order of doubles, which the host lists beside the
// integers each equals; texts by their bytes), else NULL where an item is
// null, else FALSE; no value is NULL, or FALSE for no items. `negate`
// swaps TRUE and FALSE (`<>`). A NaN equals nothing, and so does a
// temporal or bytes value (no item is one). A list or a map answers
// `other_verdict`, where 4 leaves the statement to the host; a payload
// that is not a well-formed encoding writes 3.
kernel void qv_graph_mixed_item_rows(device const uint* rows [[buffer(0)]],
                                     device const uint* spans [[buffer(1)]],
                                     device const uchar* payload [[buffer(2)]],
                                     device const uchar* validity [[buffer(3)]],
                                     device const long* integers [[buffer(4)]],
                                     device const long* float_keys [[buffer(5)]],
                                     device const uint* text_offsets [[buffer(6)]],
                                     device const uchar* text_bytes [[buffer(7)]],
                                     device uchar* out [[buffer(8)]],
                                     constant QvGraphMixedItemArgs& args [[buffer(9)]],
                                     uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.count) {
    return;
  }
  uint r = rows[i];
  ulong row = ulong(r);
  if (r == QV_GRAPH_NULL_ROW || row >= args.validity_count || validity[row] == 0) {
    out[i] = args.empty != 0 ? 1 : 0;
    return;
  }
  if (2 * row + 1 >= args.span_count) {
    out[i] = 3;
    return;
  }
  uint start = spans[2 * row];
  uint end = spans[2 * row + 1];
  if (end <= start || ulong(end) > args.payload_count) {
    out[i] = 3;
    return;
  }
  uchar tag = payload[start];
  uint length = end - start;
  bool found = false;
  if (tag == 1) {
    uchar b = length == 2 ? payload[start + 1] : uchar(2);
    if (b > 1) {
      out[i] = 3;
      return;
    }
    found = b != 0 ? args.has_true != 0 : args.has_false != 0;
  } else if (tag == 2 || tag == 3) {
    if (length != 9) {
      out[i] = 3;
      return;
    }
    ulong word = 0;
    for (uint k = 0; k < 8; ++k) {
      word |= ulong(payload[start + 1 + k]) << (8 * k);
    }
    long bits = long(word);
    if (tag == 2) {
      found = qv_graph_sorted_holds(integers, args.integer_count, bits);
    } else {
      ulong magnitude = word & 0x7ffffffffffffffful;
      if (magnitude <= 0x7ff0000000000000ul) {
        long key = magnitude == 0 ? 0l : (bits < 0 ? (bits ^ 0x7fffffffffffffffl) : bits);
        found = qv_graph_sorted_holds(float_keys, args.float_count, key);
      }
    }
  } else if (tag == 4) {
    found = qv_graph_texts_hold(text_offsets, text_bytes, args.text_count, args.text_byte_count, payload + start + 1,
                                ulong(length - 1));
  } else if (tag == 0 || tag > 13) {
    out[i] = 3;
    return;
  } else if (tag >= 12) {
    out[i] = uchar(args.other_verdict);
    return;
  }
  uchar verdict = found ? 2 : (args.has_null != 0 ? 0 : 1);
  if (args.negate != 0 && verdict != 0) {
    verdict = 3 - verdict;
  }
  out[i] = verdict;
}

struct QvGraphScalarItemArgs {
  ulong count;
  ulong value_count;
  ulong validity_count;
  ulong integer_count;
  ulong float_count;
  uint kind;
  uint has_false;
  uint has_true;
  uint has_null;
  uint negate;
};

// A number or Boolean column's membership test at each row against the
// items sorted as for qv_graph_mixed_item_rows (kind 0 integers, 1 the
// doubles' bits, 2 Booleans from `flags`): TRUE on an equal item, else
// NULL where an item is null, else FALSE; no value is NULL; `negate` swaps
// TRUE and FALSE. The host answers an empty list itself.
kernel void qv_graph_scalar_item_rows(device const uint* rows [[buffer(0)]],
                                      device const long* values [[buffer(1)]],
                                      device const uchar* flags [[buffer(2)]],
                                      device const uchar* validity [[buffer(3)]],
                                      device const long* integers [[buffer(4)]],
                                      device const long* float_keys [[buffer(5)]],
                                      device uchar* out [[buffer(6)]],
                                      constant QvGraphScalarItemArgs& args [[buffer(7)]],
                                      uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.count) {
    return;
  }
  uint r = rows[i];
  ulong row = ulong(r);
  if (r == QV_GRAPH_NULL_ROW || row >= args.value_count || row >= args.validity_count || validity[row] == 0) {
    out[i] = 0;
    return;
  }
  bool found = false;
  if (args.kind == 2) {
    found = flags[row] != 0 ? args.has_true != 0 : args.has_false != 0;
  } else if (args.kind == 1) {
    long bits = values[row];
    ulong magnitude = ulong(bits) & 0x7ffffffffffffffful;
    if (magnitude <= 0x7ff0000000000000ul) {
      long key = magnitude == 0 ? 0l : (bits < 0 ? (bits ^ 0x7fffffffffffffffl) : bits);
      found = qv_graph_sorted_holds(float_keys, args.float_count, key);
    }
  } else {
    found = qv_graph_sorted_holds(integers, args.integer_count, values[row]);
  }
  uchar verdict = found ? 2 : (args.has_null != 0 ? 0 : 1);
  if (args.negate != 0 && verdict != 0) {
    verdict = 3 - verdict;
  }
  out[i] = verdict;
}

struct QvGraphStringItemArgs {
  ulong entries;
  ulong byte_count;
  ulong text_count;
  ulong text_byte_count;
  uint has_null;
  uint negate;
};

// The membership test once per dictionary entry against the texts sorted
// by their bytes (TRUE, else NULL with a null item, else FALSE; `negate`
// swaps TRUE and FALSE); 0 for an entry whose offsets are out of order or
// past the bytes.
kernel void qv_graph_string_entry_items(device const uint* offsets [[buffer(0)]],
                                        device const uchar* bytes [[buffer(1)]],
                                        device const uint* text_offsets [[buffer(2)]],
                                        device const uchar* text_bytes [[buffer(3)]],
                                        device uchar* out [[buffer(4)]],
                                        constant QvGraphStringItemArgs& args [[buffer(5)]],
                                        uint gid [[thread_position_in_grid]]) {
  ulong e = gid;
  if (e >= args.entries) {
    return;
  }
  uint b = offsets[e];
  uint end = offsets[e + 1];
  if (end < b || ulong(end) > args.byte_count) {
    out[e] = 0;
    return;
  }
  bool found = qv_graph_texts_hold(text_offsets, text_bytes, args.text_count, args.text_byte_count, bytes + b,
                                   ulong(end - b));
  uchar verdict = found ? 2 : (args.has_null != 0 ? 0 : 1);
  if (args.negate != 0 && verdict != 0) {
    verdict = 3 - verdict;
  }
  out[e] = verdict;
}

struct QvGraphCountArgs {
  ulong count;
};

// The rows 0, 1, ..., count - 1.
kernel void qv_graph_iota_u32(device uint* out [[buffer(0)]],
                              constant QvGraphCountArgs& args [[buffer(1)]],
                              uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i < args.count) {
    out[i] = uint(i);
  }
}

// The mask keeps only rows whose truth byte is true.
kernel void qv_graph_mask_and_true(device uchar* mask [[buffer(0)]],
                                   device const uchar* truth [[buffer(1)]],
                                   constant QvGraphCountArgs& args [[buffer(2)]],
                                   uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i < args.count) {
    mask[i] = mask[i] != 0 && truth[i] == 2 ? 1 : 0;
  }
}

struct QvGraphScalarRowArgs {
  ulong count;
  ulong value_count;
  ulong validity_count;
  long low;
  long high;
  uint kind;
  uint negate;
  uint nan_verdict;
};

// A number or Boolean column's test at each row as an interval of keys:
// TRUE where the key lies in [low, high] (or, negated, outside it), NULL
// where the row has no value. Kind 0 reads integers as they are, 1 the
// doubles' bits in the host's order of doubles (-0.0 as 0.0; a NaN
// answers `nan_verdict`), 2 Booleans as 0 and 1 from `flags`.
kernel void qv_graph_scalar_rows(device const uint* rows [[buffer(0)]],
                                 device const long* values [[buffer(1)]],
                                 device const uchar* flags [[buffer(2)]],
                                 device const uchar* validity [[buffer(3)]],
                                 device uchar* out [[buffer(4)]],
                                 constant QvGraphScalarRowArgs& args [[buffer(5)]],
                                 uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.count) {
    return;
  }
  uint r = rows[i];
  ulong row = ulong(r);
  if (r == QV_GRAPH_NULL_ROW || row >= args.value_count || row >= args.validity_count || validity[row] == 0) {
    out[i] = 0;
    return;
  }
  long key = 0;
  if (args.kind == 2) {
    key = flags[row] != 0 ? 1l : 0l;
  } else if (args.kind == 1) {
    long bits = values[row];
    ulong magnitude = ulong(bits) & 0x7ffffffffffffffful;
    if (magnitude > 0x7ff0000000000000ul) {
      out[i] = args.nan_verdict != 0 ? 2 : 1;
      return;
    }
    key = magnitude == 0 ? 0l : (bits < 0 ? (bits ^ 0x7fffffffffffffffl) : bits);
  } else {
    key = values[row];
  }
  bool inside = args.low <= key && key <= args.high;
  out[i] = (inside != (args.negate != 0)) ? 2 : 1;
}

// ---------------------------------------------------------------------------
// IN tests of list and map columns: each row's canonical document against
// the items' documents, walked byte by byte in step (documents have one
// encoding, so equal shapes read alike). Containers match in kind, size and
// keys; integers and floats compare exactly; a NaN equals nothing; a null
// on either side of a pair makes the pair NULL. Nesting deeper than
// QV_DOCUMENT_DEPTH writes 4 (the host answers); bytes that are not one
// document write 3.
// ---------------------------------------------------------------------------

#define QV_DOCUMENT_DEPTH 32

struct QvGraphDocumentItemArgs {
  ulong count;
  ulong span_count;
  ulong payload_count;
  ulong validity_count;
  ulong document_count;
  ulong document_byte_count;
  uint root_tag;
  uint has_null;
  uint empty;
  uint mixed;
};

inline ulong qv_document_word(device const uchar* p, ulong at) {
  ulong w = 0;
  for (uint k = 0; k < 8; ++k) {
    w |= ulong(p[at + k]) << (8 * k);
  }
  return w;
}

// The bytes a scalar of `tag` at `at` takes after its tag; false for a
// container, an unknown tag or a length past `end`.
inline bool qv_document_scalar_size(device const uchar* p, ulong at, ulong end, uchar tag, thread ulong& size) {
  if (tag <= 2) {
    size = 0;
  } else if (tag == 3 || tag == 4 || tag == 7 || tag == 8) {
    size = 8;
  } else if (tag == 9 || tag == 10) {
    size = 12;
  } else if (tag == 12) {
    size = 28;
  } else if (tag == 5 || tag == 6) {
    if (end - at < 9) {
      return false;
    }
    ulong n = qv_document_word(p, at + 1);
    if (n > end - at - 9) {
      return false;
    }
    size = 8 + n;
  } else if (tag == 11) {
    if (end - at < 21) {
      return false;
    }
    ulong n = qv_document_word(p, at + 13);
    if (n > end - at - 21) {
      return false;
    }
    size = 20 + n;
  } else {
    return false;
  }
  return size <= end - at - 1;
}

// The integer a double's bits hold exactly, if any.
inline bool qv_document_float_integer(ulong bits, thread long& out) {
  ulong magnitude = bits & 0x7ffffffffffffffful;
  bool negative = (bits >> 63) != 0;
  if (magnitude == 0) {
    out = 0;
    return true;
  }
  int exponent = int(magnitude >> 52) - 1023;
  if (exponent < 0) {
    return false;
  }
  if (exponent >= 63) {
    if (negative && magnitude == 0x43e0000000000000ul) {
      out = long(0x8000000000000000ul);
      return true;
    }
    return false;
  }
  ulong mantissa = (magnitude & 0x000ffffffffffffful) | 0x0010000000000000ul;
  ulong value = 0;
  if (exponent >= 52) {
    value = mantissa << ulong(exponent - 52);
  } else {
    ulong low = (1ul << ulong(52 - exponent)) - 1;
    if ((mantissa & low) != 0) {
      return false;
    }
    value = mantissa >> ulong(52 - exponent);
  }
  out = negative ? long(0ul - value) : long(value);
  return true;
}

// Moves `at` past one item, containers whole: 0 done, 3 malformed, 4 too deep.
inline uchar qv_document_skip(device const uchar* p, thread ulong& at, ulong end) {
  ulong remaining[QV_DOCUMENT_DEPTH];
  uchar maps[QV_DOCUMENT_DEPTH];
  uint depth = 0;
  while (true) {
    if (at >= end) {
      return 3;
    }
    uchar tag = p[at];
    if (tag == 13 || tag == 14) {
      if (end - at < 9) {
        return 3;
      }
      ulong n = qv_document_word(p, at + 1);
      at += 9;
      if (n != 0) {
        if (depth == QV_DOCUMENT_DEPTH) {
          return 4;
        }
        remaining[depth] = n;
        maps[depth] = tag == 14 ? 1 : 0;
        depth += 1;
      }
    } else {
      ulong size = 0;
      if (!qv_document_scalar_size(p, at, end, tag, size)) {
        return 3;
      }
      at += 1 + size;
    }
    while (true) {
      if (depth == 0) {
        return 0;
      }
      if (remaining[depth - 1] == 0) {
        depth -= 1;
        continue;
      }
      remaining[depth - 1] -= 1;
      if (maps[depth - 1] != 0) {
        if (end - at < 8) {
          return 3;
        }
        ulong n = qv_document_word(p, at);
        if (n > end - at - 8) {
          return 3;
        }
        at += 8 + n;
      }
      break;
    }
  }
}

// The equality of the documents a[ab, ae) and b[bb, be), each after its
// version byte: 1 FALSE, 2 TRUE, 0 NULL, 3 malformed, 4 too deep.
inline uchar qv_document_equal(device const uchar* a, ulong ab, ulong ae, device const uchar* b, ulong bb, ulong be) {
  ulong remaining[QV_DOCUMENT_DEPTH];
  uchar maps[QV_DOCUMENT_DEPTH];
  uint depth = 0;
  bool saw_null = false;
  ulong pa = ab;
  ulong pb = bb;
  while (true) {
    if (pa >= ae || pb >= be) {
      return 3;
    }
    uchar ta = a[pa];
    uchar tb = b[pb];
    bool ca = ta == 13 || ta == 14;
    bool cb = tb == 13 || tb == 14;
    if (ca && cb) {
      if (ta != tb) {
        return 1;
      }
      if (ae - pa < 9 || be - pb < 9) {
        return 3;
      }
      ulong n = qv_document_word(a, pa + 1);
      if (n != qv_document_word(b, pb + 1)) {
        return 1;
      }
      pa += 9;
      pb += 9;
      if (n != 0) {
        if (depth == QV_DOCUMENT_DEPTH) {
          return 4;
        }
        remaining[depth] = n;
        maps[depth] = ta == 14 ? 1 : 0;
        depth += 1;
      }
    } else if (ca || cb) {
      // A scalar beside a container: NULL for a null, else unequal.
      if ((ca ? tb : ta) != 0) {
        return 1;
      }
      saw_null = true;
      uchar s = 0;
      if (ca) {
        pb += 1;
        s = qv_document_skip(a, pa, ae);
      } else {
        pa += 1;
        s = qv_document_skip(b, pb, be);
      }
      if (s != 0) {
        return s;
      }
    } else {
      ulong sa = 0;
      ulong sb = 0;
      if (!qv_document_scalar_size(a, pa, ae, ta, sa) || !qv_document_scalar_size(b, pb, be, tb, sb)) {
        return 3;
      }
      if (ta == 0 || tb == 0) {
        saw_null = true;
      } else if ((ta == 3 && tb == 4) || (ta == 4 && tb == 3)) {
        long i = 0;
        ulong whole = ta == 3 ? qv_document_word(a, pa + 1) : qv_document_word(b, pb + 1);
        ulong bits = ta == 4 ? qv_document_word(a, pa + 1) : qv_document_word(b, pb + 1);
        if (!qv_document_float_integer(bits, i) || ulong(i) != whole) {
          return 1;
        }
      } else if (ta != tb || sa != sb) {
        return 1;
      } else if (ta == 4 && (qv_document_word(a, pa + 1) & 0x7ffffffffffffffful) > 0x7ff0000000000000ul) {
        return 1;
      } else {
        for (ulong k = 0; k < sa; ++k) {
          if (a[pa + 1 + k] != b[pb + 1 + k]) {
            return 1;
          }
        }
      }
      pa += 1 + sa;
      pb += 1 + sb;
    }
    // On to the next pair: the innermost open container with items left.
    while (true) {
      if (depth == 0) {
        if (pa != ae || pb != be) {
          return 3;
        }
        return saw_null ? 0 : 2;
      }
      if (remaining[depth - 1] == 0) {
        depth -= 1;
        continue;
      }
      remaining[depth - 1] -= 1;
      if (maps[depth - 1] != 0) {
        if (ae - pa < 8 || be - pb < 8) {
          return 3;
        }
        ulong n = qv_document_word(a, pa);
        if (n != qv_document_word(b, pb)) {
          return 1;
        }
        if (n > ae - pa - 8 || n > be - pb - 8) {
          return 3;
        }
        for (ulong k = 0; k < n; ++k) {
          if (a[pa + 8 + k] != b[pb + 8 + k]) {
            return 1;
          }
        }
        pa += 8 + n;
        pb += 8 + n;
      }
      break;
    }
  }
}

// One row's list or map IN the items: TRUE on an equal list or map item,
// else NULL where a pair was NULL or an item is null, else FALSE; no value
// is NULL, or FALSE for no items. With `mixed` the column is one of several
// kinds (a tag byte before each value) and only the rows whose verdict is
// 4, a list or a map qv_graph_mixed_item_rows left, are answered.
kernel void qv_graph_document_item_rows(device const uint* rows [[buffer(0)]],
                                        device const uint* spans [[buffer(1)]],
                                        device const uchar* payload [[buffer(2)]],
                                        device const uchar* validity [[buffer(3)]],
                                        device const uint* item_offsets [[buffer(4)]],
                                        device const uchar* item_bytes [[buffer(5)]],
                                        device uchar* out [[buffer(6)]],
                                        constant QvGraphDocumentItemArgs& args [[buffer(7)]],
                                        uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.count) {
    return;
  }
  if (args.mixed != 0 && out[i] != 4) {
    return;
  }
  uint r = rows[i];
  ulong row = ulong(r);
  if (r == QV_GRAPH_NULL_ROW || row >= args.validity_count || validity[row] == 0) {
    out[i] = args.empty != 0 ? 1 : 0;
    return;
  }
  if (2 * row + 1 >= args.span_count) {
    out[i] = 3;
    return;
  }
  ulong start = spans[2 * row];
  ulong end = spans[2 * row + 1];
  uint root = args.root_tag;
  if (args.mixed != 0) {
    // The tags of a list and a map value, then the document.
    uchar tag = end > start && end <= args.payload_count ? payload[start] : uchar(0);
    if (tag != 12 && tag != 13) {
      out[i] = 3;
      return;
    }
    root = tag == 12 ? 13u : 14u;
    start += 1;
  }
  if (end < start + 2 || end > args.payload_count || payload[start] != 3 || payload[start + 1] != root) {
    out[i] = 3;
    return;
  }
  bool saw_null = args.has_null != 0;
  for (ulong k = 0; k < args.document_count; ++k) {
    ulong b = item_offsets[k];
    ulong e = item_offsets[k + 1];
    if (e < b + 2 || e > args.document_byte_count) {
      out[i] = 3;
      return;
    }
    uchar t = qv_document_equal(payload, start + 1, end, item_bytes, b + 1, e);
    if (t == 2 || t >= 3) {
      out[i] = t;
      return;
    }
    if (t == 0) {
      saw_null = true;
    }
  }
  out[i] = saw_null ? 0 : 1;
}

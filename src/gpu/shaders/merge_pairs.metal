#include <metal_stdlib>
using namespace metal;

// ---------------------------------------------------------------------------
// The relationships between bound node pairs: one thread per row walks the
// adjacency of the row's first node (outgoing or incoming, as the pattern is
// written; a row its direction's bitmap marks through the overlay) and
// counts the visible relationships of the asked type there, those that reach
// the row's other node, and where the first of them sits in the adjacency (a
// cold entry position, or a payload slot of the overlay). The host checks
// every word against the image's columns before it answers from them.
// ---------------------------------------------------------------------------

#define QV_PAIR_NONE 0xffffffffu
// A row's first word when its walk met a relationship flag other than 0 or
// 1, or a live relationship's layer past the last: the host refuses it.
#define QV_PAIR_DAMAGED 0xfffffffeu
#define QV_PAIR_MAX_LAYER 2u
// A row's first word when its first node's adjacency row does not resolve:
// a trie link out of range, or a row outside its bound.
#define QV_PAIR_BAD_ROW 0xfffffffdu

struct QvPairEdgeArgs {
  ulong row_count;
  ulong node_count;       // offsets hold one more
  ulong offset_count;
  ulong neighbor_count;   // also the relationship rows' count of the walk
  ulong active_count;
  ulong layer_count;
  ulong type_count;
  long type;              // the catalog type asked
  uint layers;            // the read layers, one bit a layer
  uint pad;
  ulong overlay_word_count;
  ulong overlay_row_count;  // 0: no row of the direction is replaced
};

// Per row: the visible relationships of the type at its first node, how
// many of them reach its other node, and the adjacency position of the
// first that does (QV_PAIR_NONE for none, or a row without a stored first
// node). A damaged byte met ends the row's walk with QV_PAIR_DAMAGED, a
// row that does not resolve gives QV_PAIR_BAD_ROW.
kernel void qv_pair_edges(device const uint* from_rows [[buffer(0)]],
                          device const uint* to_rows [[buffer(1)]],
                          device const uint* offsets [[buffer(2)]],
                          device const uint* neighbors [[buffer(3)]],
                          device const uint* edges [[buffer(4)]],
                          device const uchar* edge_active [[buffer(5)]],
                          device const uchar* edge_layers [[buffer(6)]],
                          device const long* edge_types [[buffer(7)]],
                          device uint* out [[buffer(8)]],
                          device const uint* words [[buffer(9)]],
                          device const uint* bits [[buffer(10)]],
                          constant QvPairEdgeArgs& args [[buffer(11)]],
                          uint gid [[thread_position_in_grid]]) {
  const ulong i = ulong(gid);
  if (i >= args.row_count) {
    return;
  }
  uint visible = 0;
  uint reaching = 0;
  uint first = QV_PAIR_NONE;
  const uint from = from_rows[i];
  const uint to = to_rows[i];
  if (from != QV_PAIR_NONE && ulong(from) < args.node_count && ulong(from) + 1 < args.offset_count) {
    QvCsrResolvedRow row;
    if (!qv_csr_resolve_bitmap_row(offsets, args.neighbor_count, words, bits, args.overlay_word_count,
                                   args.overlay_row_count, ulong(from), row)) {
      out[3 * i] = QV_PAIR_BAD_ROW;
      out[3 * i + 1] = 0;
      out[3 * i + 2] = QV_PAIR_NONE;
      return;
    }
    for (uint p = row.begin; p < row.end; ++p) {
      const uint rel = qv_csr_resolved_edge(row, edges, words, ulong(p));
      const uchar flag = ulong(rel) < args.active_count ? edge_active[rel] : 0;
      const uint layer = flag == 1 && ulong(rel) < args.layer_count ? uint(edge_layers[rel]) : 0u;
      if (flag > 1 || layer > QV_PAIR_MAX_LAYER) {
        out[3 * i] = QV_PAIR_DAMAGED;
        out[3 * i + 1] = 0;
        out[3 * i + 2] = QV_PAIR_NONE;
        return;
      }
      const bool layered = flag == 1 && ulong(rel) < args.layer_count && ((args.layers >> layer) & 1u) != 0;
      const bool typed = ulong(rel) < args.type_count && edge_types[rel] == args.type;
      if (!layered || !typed) {
        continue;
      }
      ++visible;
      if (to != QV_PAIR_NONE && qv_csr_resolved_neighbor(row, neighbors, words, ulong(p)) == to) {
        if (reaching == 0) {
          first = p;
        }
        ++reaching;
      }
    }
  }
  out[3 * i] = visible;
  out[3 * i + 1] = reaching;
  out[3 * i + 2] = first;
}

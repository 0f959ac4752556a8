#include <metal_stdlib>
using namespace metal;

// ---------------------------------------------------------------------------
// Vector kernels: which vector rows a search may score, the exact scores of
// those rows, exact L2 distances of a host matrix, and the nearest-centroid
// assignment of an IVF-PQ build. One thread per row and no barriers. Every
// sum runs in coordinate order from -0.0 with one rounding per operation
// (the build turns contraction off), which is the host reference's order,
// so the device's scores have the reference's bits. Stored coordinates are
// widened from binary16 or bfloat16 exactly, as the host widens them.
// ---------------------------------------------------------------------------

struct QvVectorRowMaskArgs {
  ulong row_count;
  ulong present_count;
  ulong entity_row_count;
  ulong active_count;
  ulong filter_count;
  ulong node_count;
  ulong edge_active_count;
  ulong edge_layer_count;
  ulong edge_type_count;
  ulong edge_source_count;
  ulong edge_target_count;
  uint relationships;
  uint use_filter;
  uint layers;
  uint pad;
};

struct QvVectorScoreArgs {
  ulong row_count;
  ulong mask_count;
  ulong value_count;
  ulong dimension;
  uint dtype;
  uint euclidean;
};

struct QvVectorL2Args {
  ulong rows;
  ulong dimension;
};

struct QvVectorAssignArgs {
  ulong rows;
  ulong dimension;
  ulong centroids;
};

// Binary16 to binary32, exact: the magnitude bits moved into place and
// scaled by 2^112 (subnormals come out normalised), infinities and NaNs
// given the full exponent. The tests are sign shifts of signed
// differences rather than selections, so that a loop over lanes becomes
// vector code.
inline float qv_vector_f16(ushort h) {
  uint o = (uint(h) & 0x7fffu) << 13;
  uint b = as_type<uint>(as_type<float>(o) * 0x1p112f);
  b |= uint((0x0f7fffff - int(o)) >> 31) & 0x7f800000u;  // all ones from the full exponent on
  return as_type<float>(b | ((uint(h) & 0x8000u) << 16));
}

// Bfloat16 to binary32: the upper half, a NaN kept quiet.
inline float qv_vector_bf16(ushort w) {
  uint b = uint(w) << 16;
  b |= uint((0x7f80 - int(uint(w) & 0x7fffu)) >> 31) & 0x00400000u;  // all ones above infinity
  return as_type<float>(b);
}

// IEEE totalOrder as a signed integer, as the host reference orders
// distances.
inline int qv_vector_order_key(float f) {
  int b = as_type<int>(f);
  return b ^ int(uint(b >> 31) >> 1);
}

inline bool qv_vector_layer_in(uchar layer, uint layers) {
  return layer < 8 && ((layers >> uint(layer)) & 1u) != 0;
}

// 1 for a vector row a search may score: its entity has a row in the image
// and is visible (a node in the node mask; a live relationship with a type,
// in the layers, between two nodes of the node mask), the vector row is
// active, and, with a filter, the filter names the row; 2 for a row whose
// entity's bytes are damaged.
kernel void qv_vector_row_mask(device const uchar* present [[buffer(0)]],
                               device const uint* entity_rows [[buffer(1)]],
                               device const uchar* active [[buffer(2)]],
                               device const uchar* filter [[buffer(3)]],
                               device const uchar* node_mask [[buffer(4)]],
                               device const uchar* edge_active [[buffer(5)]],
                               device const uchar* edge_layers [[buffer(6)]],
                               device const uint* edge_sources [[buffer(7)]],
                               device const uint* edge_targets [[buffer(8)]],
                               device uchar* mask [[buffer(9)]],
                               constant QvVectorRowMaskArgs& args [[buffer(10)]],
                               uint gid [[thread_position_in_grid]]) {
  ulong row = gid;
  if (row >= args.row_count) {
    return;
  }
  bool keep = row < args.present_count && present[row] != 0 && row < args.entity_row_count &&
              row < args.active_count && active[row] == 1;
  if (args.use_filter != 0) {
    keep = keep && row < args.filter_count && filter[row] != 0;
  }
  // A damaged byte met (a node mask's 2, a relationship flag other than 0
  // or 1, a layer past the last) marks the row 2, which the host refuses.
  bool damaged = false;
  if (keep) {
    ulong e = entity_rows[row];
    if (args.relationships == 0) {
      const uchar n = e < args.node_count ? node_mask[e] : 0;
      damaged = n > 1;
      keep = n == 1;
    } else {
      const uchar flag = e < args.edge_active_count ? edge_active[e] : 0;
      const uchar layer = flag == 1 && e < args.edge_layer_count ? edge_layers[e] : 0;
      damaged = flag > 1 || layer > 2;
      keep = flag == 1 && e < args.edge_layer_count && qv_vector_layer_in(layer, args.layers) &&
             e < args.edge_type_count && e < args.edge_source_count && e < args.edge_target_count;
      if (keep && !damaged) {
        ulong s = edge_sources[e];
        ulong t = edge_targets[e];
        const uchar ms = s < args.node_count ? node_mask[s] : 0;
        const uchar mt = t < args.node_count ? node_mask[t] : 0;
        damaged = ms > 1 || mt > 1;
        keep = ms == 1 && mt == 1;
      }
    }
  }
  mask[row] = damaged ? 2 : (keep ? 1 : 0);
}

// The sums of one block of eight rows, each row in its own lane in
// coordinate order. The block's words are interleaved (coordinate t of
// lane i at t * 8 + i), so each coordinate of the eight rows is one run
// and the lanes' sums overlap; the widening and the operation are chosen
// once per block, outside the loop.
template <bool Bf16, bool Euclidean>
inline void qv_vector_block_sums(device const ushort* block, device const float* query, ulong d, thread float* out) {
  // Local sums: the output could alias the query for all the compiler
  // knows, which would keep the sums in memory.
  float acc[8];
  for (uint lane = 0; lane < 8; ++lane) {
    acc[lane] = -0.0f;
  }
  for (ulong t = 0; t < d; ++t) {
    float q = query[t];
    device const ushort* at = block + t * 8;
    for (uint lane = 0; lane < 8; ++lane) {
      float x = Bf16 ? qv_vector_bf16(at[lane]) : qv_vector_f16(at[lane]);
      if (Euclidean) {
        float diff = x - q;
        acc[lane] += diff * diff;
      } else {
        acc[lane] += x * q;
      }
    }
  }
  for (uint lane = 0; lane < 8; ++lane) {
    out[lane] = acc[lane];
  }
}

// Per marked row, the sum of squared differences (before the root) or of
// products with the query. A thread takes one block of eight rows; a
// block without a marked row is not read, and an unmarked row's score is
// never read.
kernel void qv_vector_scores(device const ushort* values [[buffer(0)]],
                             device const uchar* mask [[buffer(1)]],
                             device const float* query [[buffer(2)]],
                             device float* scores [[buffer(3)]],
                             constant QvVectorScoreArgs& args [[buffer(4)]],
                             uint gid [[thread_position_in_grid]]) {
  ulong first = ulong(gid) * 8;
  if (first >= args.row_count) {
    return;
  }
  ulong d = args.dimension;
  bool live[8];
  bool any = false;
  bool stored = (first + 8) * d <= args.value_count;
  for (uint lane = 0; lane < 8; ++lane) {
    ulong row = first + lane;
    live[lane] = stored && row < args.row_count && row < args.mask_count && mask[row] == 1;
    any = any || live[lane];
  }
  float acc[8] = {-0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f};
  if (any) {
    device const ushort* block = values + first * d;
    if (args.dtype == 0) {
      if (args.euclidean != 0) {
        qv_vector_block_sums<false, true>(block, query, d, acc);
      } else {
        qv_vector_block_sums<false, false>(block, query, d, acc);
      }
    } else {
      if (args.euclidean != 0) {
        qv_vector_block_sums<true, true>(block, query, d, acc);
      } else {
        qv_vector_block_sums<true, false>(block, query, d, acc);
      }
    }
  }
  for (uint lane = 0; lane < 8; ++lane) {
    if (first + lane < args.row_count) {
      scores[first + lane] = live[lane] ? acc[lane] : -0.0f;
    }
  }
}

// Squared Euclidean distance of every matrix row to the query.
kernel void qv_vector_exact_l2(device const float* matrix [[buffer(0)]],
                               device const float* query [[buffer(1)]],
                               device float* out [[buffer(2)]],
                               constant QvVectorL2Args& args [[buffer(3)]],
                               uint gid [[thread_position_in_grid]]) {
  ulong row = gid;
  if (row >= args.rows) {
    return;
  }
  device const float* x = matrix + row * args.dimension;
  float sum = -0.0f;
  for (ulong t = 0; t < args.dimension; ++t) {
    float diff = x[t] - query[t];
    sum += diff * diff;
  }
  out[row] = sum;
}

// The nearest centroid of every row under the total order of squared
// distances, the lowest centroid number on ties. The centroids come in
// groups of 32 laid lane by lane (coordinate t of the group's centroid i
// at t * 32 + i; lanes past the last centroid repeat it), so that a row
// sums its distances to 32 centroids side by side, each in its own lane in
// coordinate order: independent sums that the vectorizer and the core
// overlap.
kernel void qv_vector_assign(device const float* vectors [[buffer(0)]],
                             device const float* groups [[buffer(1)]],
                             device uint* out [[buffer(2)]],
                             constant QvVectorAssignArgs& args [[buffer(3)]],
                             uint gid [[thread_position_in_grid]]) {
  ulong row = gid;
  if (row >= args.rows) {
    return;
  }
  ulong d = args.dimension;
  device const float* x = vectors + row * d;
  uint best = 0;
  int best_key = 0;
  ulong group_count = (args.centroids + 31) / 32;
  for (ulong g = 0; g < group_count; ++g) {
    device const float* group = groups + g * d * 32;
    float acc[32];
    for (uint lane = 0; lane < 32; ++lane) {
      acc[lane] = -0.0f;
    }
    for (ulong t = 0; t < d; ++t) {
      float xt = x[t];
      device const float* at = group + t * 32;
      for (uint lane = 0; lane < 32; ++lane) {
        float diff = xt - at[lane];
        acc[lane] += diff * diff;
      }
    }
    for (uint lane = 0; lane < 32; ++lane) {
      ulong c = g * 32 + lane;
      int key = qv_vector_order_key(acc[lane]);
      if (c < args.centroids && (c == 0 || key < best_key)) {
        best_key = key;
        best = uint(c);
      }
    }
  }
  out[row] = best;
}

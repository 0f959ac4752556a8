#include <metal_stdlib>
using namespace metal;

// ---------------------------------------------------------------------------
// DELETE of a node scan's rows: the kernels compute what the statement
// deletes and never change the store. One thread per selected row counts the
// leading filters its node passes (a row is kept when it passes them all);
// one thread per node row clears the node marks, then one per kept row marks
// its node with its place; one thread per relationship row names the kept
// row whose node claims it (the endpoint of the smaller node id, as DETACH
// claims a relationship for the first of its nodes in id order), or none.
// The host checks every word against the image before anything is
// published, and turns a claimed relationship without DETACH into the
// host's error.
// ---------------------------------------------------------------------------

struct QvDeleteFilterArgs {
  ulong row_count;
  ulong index;  // the filter this pass applies: rows that passed every one before it
  ulong value_count;
  ulong validity_count;
  ulong has_modulus;
  long modulus;
  ulong op;  // 0 =, 1 <>, 2 <, 3 <=, 4 >, 5 >=
  long operand;
};

struct QvDeleteMarkArgs {
  ulong row_count;
  ulong node_count;
  ulong filter_count;
};

struct QvDeleteEdgeArgs {
  ulong edge_count;
  ulong node_count;
  ulong active_count;
  ulong endpoint_count;
};

static bool qv_delete_compare(long v, long operand, ulong op) {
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

// The truncating remainder; the one overflowing pair (INT64_MIN, -1) is 0.
static long qv_delete_remainder(long v, long divisor) {
  if (divisor == -1) {
    return 0;
  }
  return v % divisor;
}

kernel void qv_delete_filter(device const uint* rows [[buffer(0)]],
                             device const long* values [[buffer(1)]],
                             device const uchar* validity [[buffer(2)]],
                             device uint* lead [[buffer(3)]],
                             constant QvDeleteFilterArgs& args [[buffer(4)]],
                             uint gid [[thread_position_in_grid]]) {
  const ulong i = ulong(gid);
  if (i >= args.row_count) {
    return;
  }
  if (args.index == 0) {
    lead[i] = 0;
  }
  if (ulong(lead[i]) != args.index) {
    return;
  }
  const ulong row = ulong(rows[i]);
  const bool present = row < args.value_count && row < args.validity_count && validity[row] != 0;
  if (!present) {
    return;
  }
  const long v = args.has_modulus != 0 ? qv_delete_remainder(values[row], args.modulus) : values[row];
  if (qv_delete_compare(v, args.operand, args.op)) {
    lead[i] = uint(args.index + 1);
  }
}

kernel void qv_delete_clear_marks(device uint* marks [[buffer(0)]],
                                  constant QvDeleteMarkArgs& args [[buffer(1)]],
                                  uint gid [[thread_position_in_grid]]) {
  const ulong r = ulong(gid);
  if (r < args.node_count) {
    marks[r] = 0;
  }
}

kernel void qv_delete_mark_kept(device const uint* rows [[buffer(0)]],
                                device const uint* lead [[buffer(1)]],
                                device uint* marks [[buffer(2)]],
                                constant QvDeleteMarkArgs& args [[buffer(3)]],
                                uint gid [[thread_position_in_grid]]) {
  const ulong i = ulong(gid);
  if (i >= args.row_count) {
    return;
  }
  const ulong row = ulong(rows[i]);
  if (ulong(lead[i]) == args.filter_count && row < args.node_count) {
    marks[row] = uint(i + 1);
  }
}

kernel void qv_delete_claim_edges(device const uchar* active [[buffer(0)]],
                                  device const uint* sources [[buffer(1)]],
                                  device const uint* targets [[buffer(2)]],
                                  device const long* node_ids [[buffer(3)]],
                                  device const uint* marks [[buffer(4)]],
                                  device uint* claims [[buffer(5)]],
                                  constant QvDeleteEdgeArgs& args [[buffer(6)]],
                                  uint gid [[thread_position_in_grid]]) {
  const ulong e = ulong(gid);
  if (e >= args.edge_count) {
    return;
  }
  // A flag other than 0 or 1 is damage: the claim is all ones, which no
  // row owns, and the host refuses it.
  const uchar flag = e < args.active_count && e < args.endpoint_count ? active[e] : 0;
  if (flag > 1) {
    claims[e] = 0xffffffffu;
    return;
  }
  uint claim = 0;
  if (flag == 1) {
    const ulong s = ulong(sources[e]);
    const ulong t = ulong(targets[e]);
    const uint ms = s < args.node_count ? marks[s] : 0;
    const uint mt = t < args.node_count ? marks[t] : 0;
    if (ms != 0 && mt != 0) {
      // Node ids order as unsigned values.
      claim = ulong(node_ids[t]) < ulong(node_ids[s]) ? mt : ms;
    } else {
      claim = ms != 0 ? ms : mt;
    }
  }
  claims[e] = claim;
}

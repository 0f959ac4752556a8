#include <metal_stdlib>
using namespace metal;

// ---------------------------------------------------------------------------
// The temporal pipeline's history selection: one thread per version of a
// series (the image's column positions, then the kept deltas), no barriers.
// A version is selected when its event time lies in [from, to) and its
// sequence index is at most the read's bound. Each thread writes one word,
// 1 selected or 0 not; the host reads nothing else into a row.
// ---------------------------------------------------------------------------

struct QvTemporalSelectArgs {
  long from;
  long to;
  ulong sequence_bound;
  ulong count;
};

kernel void qv_temporal_select(device const long* times [[buffer(0)]], device const ulong* sequences [[buffer(1)]],
                               device uint* selected [[buffer(2)]], constant QvTemporalSelectArgs& args [[buffer(3)]],
                               uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.count) return;
  const long t = times[gid];
  selected[gid] = (args.from <= t && t < args.to && sequences[gid] <= args.sequence_bound) ? 1u : 0u;
}

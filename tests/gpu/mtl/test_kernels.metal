#include <metal_stdlib>
using namespace metal;

// Threadgroup arrays are declared through this name, so that a native build
// of the text can give them storage shared by the lanes of a group.
#ifndef QV_THREADGROUP_ARRAY
#define QV_THREADGROUP_ARRAY threadgroup
#endif

// Kernels the device tests dispatch.

struct TestArgs {
  ulong count;
  uint factor;
};

kernel void qv_test_scale(device const uint* input [[buffer(0)]],
                          device uint* output [[buffer(1)]],
                          constant TestArgs& args [[buffer(2)]],
                          uint gid [[thread_position_in_grid]]) {
  if (gid >= args.count) {
    return;
  }
  output[gid] = input[gid] * args.factor;
}

// Sum of a group's 256 values by a tree over threadgroup memory.
kernel void qv_test_group_sum(device const uint* input [[buffer(0)]],
                              device uint* output [[buffer(1)]],
                              uint lane [[thread_index_in_threadgroup]],
                              uint group [[threadgroup_position_in_grid]],
                              uint width [[threads_per_threadgroup]]) {
  QV_THREADGROUP_ARRAY uint partial[1024];
  partial[lane] = input[group * width + lane];
  threadgroup_barrier(mem_flags::mem_threadgroup);
  for (uint stride = width / 2; stride > 0; stride /= 2) {
    if (lane < stride) {
      partial[lane] += partial[lane + stride];
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
  }
  if (lane == 0) {
    output[group] = partial[0];
  }
}

// Lanes above the first two leave before the barrier. Each group writes
// its own two words, so groups run side by side touch no word in common.
kernel void qv_test_divergent(device uint* output [[buffer(0)]],
                              uint lane [[thread_index_in_threadgroup]],
                              uint group [[threadgroup_position_in_grid]]) {
  QV_THREADGROUP_ARRAY uint seen[1024];
  if (lane >= 2) {
    return;
  }
  seen[lane] = lane;
  threadgroup_barrier(mem_flags::mem_threadgroup);
  output[group * 2 + lane] = seen[1 - lane];
}

kernel void qv_test_count(device atomic_uint* counter [[buffer(0)]],
                          uint gid [[thread_position_in_grid]]) {
  atomic_fetch_add_explicit(counter, 1u, memory_order_relaxed);
}

// Inclusive prefix sums within each group; `row` and `before` are kept by
// each lane across barriers.
kernel void qv_test_group_scan(device const uint* input [[buffer(0)]],
                               device uint* output [[buffer(1)]],
                               uint lane [[thread_index_in_threadgroup]],
                               uint group [[threadgroup_position_in_grid]],
                               uint width [[threads_per_threadgroup]]) {
  QV_THREADGROUP_ARRAY uint scan[1024];
  uint row = group * width + lane;
  scan[lane] = input[row];
  threadgroup_barrier(mem_flags::mem_threadgroup);
  for (uint offset = 1; offset < width; offset <<= 1) {
    uint before = lane >= offset ? scan[lane - offset] : 0u;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    scan[lane] += before;
    threadgroup_barrier(mem_flags::mem_threadgroup);
  }
  output[row] = scan[lane];
}

// Each group's values reversed, the barrier under a branch every lane takes
// alike.
kernel void qv_test_branch_barrier(device const uint* input [[buffer(0)]],
                                   device uint* output [[buffer(1)]],
                                   uint lane [[thread_index_in_threadgroup]],
                                   uint group [[threadgroup_position_in_grid]],
                                   uint width [[threads_per_threadgroup]]) {
  QV_THREADGROUP_ARRAY uint seen[1024];
  seen[lane] = input[group * width + lane];
  if (width > 1) {
    threadgroup_barrier(mem_flags::mem_threadgroup);
  }
  output[group * width + lane] = seen[width - 1 - lane];
}

inline void qv_test_meet() {
  threadgroup_barrier(mem_flags::mem_threadgroup);
}

// The same reversal, the barrier inside a function.
kernel void qv_test_helper_barrier(device const uint* input [[buffer(0)]],
                                   device uint* output [[buffer(1)]],
                                   uint lane [[thread_index_in_threadgroup]],
                                   uint group [[threadgroup_position_in_grid]],
                                   uint width [[threads_per_threadgroup]]) {
  QV_THREADGROUP_ARRAY uint seen[1024];
  seen[lane] = input[group * width + lane];
  qv_test_meet();
  output[group * width + lane] = seen[width - 1 - lane];
}

// Three rounds of adding the right-hand neighbour's value; the loop's body
// ends in work, not in a barrier.
kernel void qv_test_neighbour_rounds(device const uint* input [[buffer(0)]],
                                     device uint* output [[buffer(1)]],
                                     uint lane [[thread_index_in_threadgroup]],
                                     uint group [[threadgroup_position_in_grid]],
                                     uint width [[threads_per_threadgroup]]) {
  QV_THREADGROUP_ARRAY uint value[1024];
  uint acc = input[group * width + lane];
  value[lane] = acc;
  for (uint round = 0; round < 3; ++round) {
    threadgroup_barrier(mem_flags::mem_threadgroup);
    uint next = value[(lane + 1) % width];
    threadgroup_barrier(mem_flags::mem_threadgroup);
    acc += next;
    value[lane] = acc;
  }
  output[group * width + lane] = acc;
}

// Reverses a tile in place; each lane keeps `mine` across the barrier.
inline void qv_test_reverse_tile(threadgroup uint* tile, uint lane, uint width) {
  uint mine = tile[width - 1 - lane];
  threadgroup_barrier(mem_flags::mem_threadgroup);
  tile[lane] = mine;
  threadgroup_barrier(mem_flags::mem_threadgroup);
}

// The reversal again, through a function whose call follows a barrier.
kernel void qv_test_helper_phases(device const uint* input [[buffer(0)]],
                                  device uint* output [[buffer(1)]],
                                  uint lane [[thread_index_in_threadgroup]],
                                  uint group [[threadgroup_position_in_grid]],
                                  uint width [[threads_per_threadgroup]]) {
  QV_THREADGROUP_ARRAY uint tile[1024];
  uint row = group * width + lane;
  tile[lane] = input[row];
  threadgroup_barrier(mem_flags::mem_threadgroup);
  qv_test_reverse_tile(tile, lane, width);
  output[row] = tile[lane];
}

// Each lane reads a word that another group may have written.
struct RotateArgs {
  ulong count;
  uint shift;
  uint add;
};

kernel void qv_test_rotate(device const uint* input [[buffer(0)]],
                           device uint* output [[buffer(1)]],
                           constant RotateArgs& args [[buffer(2)]],
                           uint gid [[thread_position_in_grid]]) {
  if (gid >= args.count) {
    return;
  }
  output[gid] = input[(gid + args.shift) % args.count] * 3 + args.add;
}

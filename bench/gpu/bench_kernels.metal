#include <metal_stdlib>
using namespace metal;

#ifndef QV_THREADGROUP_ARRAY
#define QV_THREADGROUP_ARRAY threadgroup
#endif

// Kernels the device benchmarks dispatch.

struct BenchArgs {
  ulong count;
};

kernel void qv_bench_scale_u32(device const uint* input [[buffer(0)]],
                               device uint* output [[buffer(1)]],
                               constant BenchArgs& args [[buffer(2)]],
                               uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.count) {
    return;
  }
  output[gid] = input[gid] * 3u + 1u;
}

kernel void qv_bench_group_sum(device const uint* input [[buffer(0)]],
                               device uint* output [[buffer(1)]],
                               uint lane [[thread_index_in_threadgroup]],
                               uint group [[threadgroup_position_in_grid]]) {
  QV_THREADGROUP_ARRAY uint partial[256];
  partial[lane] = input[group * 256 + lane];
  threadgroup_barrier(mem_flags::mem_threadgroup);
  for (uint stride = 128; stride > 0; stride >>= 1) {
    if (lane < stride) {
      partial[lane] += partial[lane + stride];
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
  }
  if (lane == 0) {
    output[group] = partial[0];
  }
}

kernel void qv_bench_touch(device uint* output [[buffer(0)]],
                           uint gid [[thread_position_in_grid]]) {
  output[gid] = gid;
}

#pragma once
// One delta timed on either image: staged into a new device generation, or
// applied to a CPU image pinned afresh each iteration (the pin and the copy
// of the delta untimed), as a commit hands it to each.

#include <benchmark/benchmark.h>

#include "execution/cpu/cpu_backend.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/accelerator/metal_pages/write_pages.h"
#include "gpu/accelerator/resident_delta.h"

namespace qv::bench {

inline void time_stage(benchmark::State& state, const gpu::GpuResident& published,
                       const execution::ResidentProjectDelta& d, const gpu::tensor::Device& device) {
  for (auto _ : state) {
    gpu::metal_pages::write_capture().emplace(false);
    auto staged = gpu::stage_delta(published, d, device);
    gpu::metal_pages::write_capture().reset();
    if (!staged) return state.SkipWithError(staged.error().message().c_str());
    if (!staged->image) return state.SkipWithError(staged->declined.c_str());
    benchmark::DoNotOptimize(staged);
  }
}

inline void time_cpu_apply(benchmark::State& state, execution::CpuBackend& backend,
                           const execution::ResidentProjectDelta& d) {
  for (auto _ : state) {
    state.PauseTiming();
    auto pinned = backend.pin_project(d.project);
    if (!pinned) return state.SkipWithError(pinned.error().message().c_str());
    execution::ResidentProjectDelta copy = d;
    state.ResumeTiming();
    auto applied = (*pinned)->apply_project_delta(std::move(copy));
    if (!applied) return state.SkipWithError(applied.error().message().c_str());
  }
}

}  // namespace qv::bench

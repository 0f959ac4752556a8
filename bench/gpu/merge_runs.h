#pragma once
// One MERGE request run on either backend and checked for publication each
// iteration, as a statement's MERGE is: the figure is the device's program
// with its host check beside the CPU reference's.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench_backends.h"
#include "execution/backend/resident_merge.h"
#include "execution/backend/resident_reference.h"

namespace qv::bench {

// range(0): 0 the device, 1 the CPU reference; range(1): the shape handed to
// `request_of(image, project, shape)`; `rows` the statement's input rows.
template <typename RequestOf>
void run_merge(benchmark::State& state, BackendPair& b, RequestOf&& request_of, std::uint64_t rows) {
  const bool device = state.range(0) == 0;
  execution::ExecutionBackend& backend = device ? *b.metal : static_cast<execution::ExecutionBackend&>(*b.cpu);
  const auto image = device ? backend.row_mutation_image(b.project) : backend.reference_image(b.project);
  if (!image) {
    state.SkipWithError("no image");
    return;
  }
  const execution::ResidentMergeRequest q = request_of(*image, b.project, static_cast<int>(state.range(1)));
  const auto road = device ? execution::ResidentMutationBackend::Metal : execution::ResidentMutationBackend::Cpu;
  types::CancellationToken cancel;
  for (auto _ : state) {
    auto raw = backend.execute_merge(q, cancel);
    if (!raw) {
      state.SkipWithError(raw.error().message().c_str());
      return;
    }
    auto checked = execution::ResidentMergeResult::validate_for_publication(std::move(*raw), q, road, image->node_count,
                                                                            image->edge_count);
    if (!checked) {
      state.SkipWithError(checked.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(checked->outcomes.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}

}  // namespace qv::bench

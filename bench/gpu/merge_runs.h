#pragma once
// One MERGE request run on either backend and checked for publication each
// iteration, as a statement's MERGE is: the figure is the device's program
// with its host check beside the CPU reference's.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "bench_backends.h"
#include "execution/backend/resident_bound_merge_payload.h"
#include "execution/backend/resident_merge.h"
#include "execution/backend/resident_merge_answer.h"
#include "execution/backend/resident_reference.h"
#include "graph/index/device_image.h"
#include "graph/index/index_key.h"

namespace qv::bench {

// An equality index on (label 1, `property`) over `nodes` rows as a capture
// holds it: one posting a node, ascending by key. Row r's key is
// `text_of(r)` with `texts`, else r itself.
template <typename TextOf>
graph::DerivedIndexDeviceImage equality_index_of(std::uint64_t nodes, types::PropertyId property, bool texts,
                                                 TextOf&& text_of) {
  graph::DerivedIndexDeviceImage d;
  d.name = "l_id";
  d.kind = graph::GraphIndexKind::Equality;
  d.label = types::LabelId{1};
  d.properties = {property};
  d.postings.key_offsets.push_back(0);
  d.postings.posting_offsets.push_back(0);
  std::vector<std::uint32_t> rows(nodes);
  for (std::uint64_t r = 0; r < nodes; ++r) rows[r] = static_cast<std::uint32_t>(r);
  if (texts) {
    std::vector<std::string> held(nodes);
    for (std::uint64_t r = 0; r < nodes; ++r) held[r] = text_of(r);
    std::sort(rows.begin(), rows.end(), [&](auto x, auto y) { return held[x] < held[y]; });
  }
  for (const std::uint32_t r : rows) {
    graph::encode_compact_key(d.postings.key_bytes, texts ? graph::IndexKey::string(text_of(r))
                                                          : graph::IndexKey::integer(static_cast<std::int64_t>(r)));
    d.postings.key_offsets.push_back(static_cast<std::uint32_t>(d.postings.key_bytes.size()));
    d.postings.posting_rows.push_back(r);
    d.postings.posting_offsets.push_back(static_cast<std::uint32_t>(d.postings.posting_rows.size()));
  }
  return d;
}

// range(0): 0 the device, 1 the CPU reference; range(1): the shape handed to
// `request_of(image, project, shape)`; `rows` the statement's input rows.
// With `payload`, each answer says the run as the payload too and the
// payload's check holds it first, as the route runs where payloads are
// checked.
template <typename RequestOf>
void run_merge(benchmark::State& state, BackendPair& b, RequestOf&& request_of, std::uint64_t rows,
               bool payload = false) {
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
    auto raw = backend.execute_merge(q, execution::ResidentMergeAsk{payload, false, {}}, cancel);
    if (!raw) {
      state.SkipWithError(raw.error().message().c_str());
      return;
    }
    if (payload) {
      auto said = execution::bound_merge::check_merge_payload(q, std::move(raw->payload), image->node_count,
                                                              image->edge_count, false, {}, nullptr, nullptr,
                                                              std::nullopt, raw->lift ? &*raw->lift : nullptr);
      if (!said) {
        state.SkipWithError(said.error().message().c_str());
        return;
      }
      benchmark::DoNotOptimize(said->data());
    }
    auto checked = execution::ResidentMergeResult::validate_for_publication(std::move(raw->result), q, road,
                                                                            image->node_count, image->edge_count);
    if (!checked) {
      state.SkipWithError(checked.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(checked->outcomes.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}

}  // namespace qv::bench

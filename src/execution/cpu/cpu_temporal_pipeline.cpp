// The temporal pipeline on the CPU backend: a node pipeline, then the samples
// of one integer temporal property of each selected node, in time order,
// optionally once per fixed-window bucket.
//
// The canonical column keeps each entity's samples together, ascending by
// entity, so a node's samples are found by binary search rather than a scan
// per row; the deltas are indexed by entity once per call. Both keep the
// order a full scan would give.

#include <algorithm>

#include "execution/cpu/cpu_backend.h"
#include "execution/backend/resident_temporal_rows.h"
#include "execution/cpu/cpu_pipeline.h"

namespace qv::execution {

using types::ErrorCode;
using types::Result;

Result<ResidentTemporalPipelineResult> CpuBackend::execute_temporal_pipeline(
    const ResidentTemporalPipelineRequest& request, const types::CancellationToken& cancel) const {
  if (request.from >= request.to)
    return types::fail(ErrorCode::TemporalRange, "resident temporal range must be non-empty");
  const std::shared_ptr<const ResidentReference> resident = QV_TRY(require(request.pipeline.project));
  const ResidentReference& r = *resident;
  const ResidentTemporalColumn found = QV_TRY(resident_temporal_column(r, request));
  const graph::TemporalDeviceColumn* column = found.column;
  const std::vector<std::int64_t>& values = *found.values;
  const std::size_t len = column->entity_ids.size();

  if (cancel.is_cancelled()) return types::fail(backend_cancelled());
  QV_CHECK(request.pipeline.validate_mutation());
  if (request.pipeline.mutation)
    return types::fail(ErrorCode::GpuAdmissionFailure, "resident mutation programs are not native on this backend");
  const ResidentNodePipelineResult rows = QV_TRY(run_cpu_node_pipeline(r, governor_, request.pipeline, cancel));
  const std::vector<std::uint32_t>* chosen = QV_TRY(resident_temporal_bound_rows(request, rows));
  ResidentTemporalLayout layout(request, rows, QV_TRY(resident_temporal_buckets(request)));

  const auto in_range = [&](std::int64_t t, std::uint64_t sequence) {
    return request.from <= t && t < request.to && sequence <= request.sequence_bound;
  };
  // Whether the column keeps entities ascending (then a node's samples are
  // one run found by binary search); otherwise every position is tested.
  const bool grouped = std::is_sorted(column->entity_ids.begin(), column->entity_ids.end());
  std::vector<ResidentTemporalDeltaEntry> deltas;
  for (std::uint64_t i = 0; i < r.temporal_deltas.len(); ++i) {
    if (i % 1024 == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
    const auto e = resident_temporal_delta(*r.temporal_deltas.get(i), request);
    if (e && in_range(e->sample.time, e->sample.sequence)) deltas.push_back(*e);
  }
  const auto by_entity = [](const ResidentTemporalDeltaEntry& a, const ResidentTemporalDeltaEntry& b) {
    return a.entity < b.entity;
  };
  std::stable_sort(deltas.begin(), deltas.end(), by_entity);

  std::vector<ResidentTemporalSample> samples;
  for (std::size_t i = 0; i < chosen->size(); ++i) {
    if (i % 1024 == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
    const std::optional<std::uint64_t> entity = resident_temporal_entity(r, (*chosen)[i]);
    if (!entity) return types::fail(ErrorCode::CorruptStorage, "resident temporal binding has no stable node ID");

    samples.clear();
    std::size_t begin = 0, end = len;
    if (grouped) {
      const auto range = std::equal_range(column->entity_ids.begin(), column->entity_ids.end(), *entity);
      begin = static_cast<std::size_t>(range.first - column->entity_ids.begin());
      end = static_cast<std::size_t>(range.second - column->entity_ids.begin());
    }
    for (std::size_t k = begin; k < end; ++k) {
      if (column->entity_ids[k] != *entity) continue;
      const std::int64_t t = column->event_time_nanos[k];
      if (!in_range(t, column->sequence_indexes[k])) continue;
      samples.push_back(ResidentTemporalSample{t, column->sequence_indexes[k], values[k], column->valid[k]});
    }
    ResidentTemporalDeltaEntry key;
    key.entity = *entity;
    const auto run = std::equal_range(deltas.begin(), deltas.end(), key, by_entity);
    for (auto d = run.first; d != run.second; ++d) {
      if (!d->integer)
        return types::fail(ErrorCode::CorruptStorage, "integer temporal column received a non-integer delta");
      samples.push_back(d->sample);
    }
    QV_CHECK(layout.add(i, samples));
  }
  if (cancel.is_cancelled()) return types::fail(backend_cancelled());
  return layout.take();
}

}  // namespace qv::execution

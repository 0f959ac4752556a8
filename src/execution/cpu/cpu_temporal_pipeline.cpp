// The temporal pipeline on the CPU backend: a node pipeline, then the samples
// of one integer temporal property of each selected node, in time order,
// optionally once per fixed-window bucket.
//
// The canonical column keeps each entity's samples together, ascending by
// entity, so a node's samples are found by binary search rather than a scan
// per row; the deltas are indexed by entity once per call. Both keep the
// order a full scan would give.

#include <algorithm>
#include <bit>

#include "execution/cpu/cpu_backend.h"
#include "execution/cpu/cpu_pipeline.h"
#include "graph/temporal/device.h"
#include "graph/temporal/window.h"

namespace qv::execution {

using types::ErrorCode;
using types::Result;

namespace {

struct Sample {
  std::int64_t time = 0;
  std::uint64_t sequence = 0;
  std::int64_t value = 0;
  std::uint8_t present = 0;
};

// A delta that names the request's node series inside its range.
struct DeltaEntry {
  std::uint64_t entity = 0;
  Sample sample;
  bool integer = true;  // false: a non-integer value, an error when gathered
};

}  // namespace

Result<ResidentTemporalPipelineResult> CpuBackend::execute_temporal_pipeline(
    const ResidentTemporalPipelineRequest& request, const types::CancellationToken& cancel) const {
  if (request.from >= request.to)
    return types::fail(ErrorCode::TemporalRange, "resident temporal range must be non-empty");
  const std::shared_ptr<const ResidentReference> resident = QV_TRY(require(request.pipeline.project));
  const ResidentReference& r = *resident;
  const graph::TemporalDeviceColumn* column = nullptr;
  if (r.image) {
    for (const graph::TemporalDeviceColumn& c : r.image->temporal.columns) {
      if (c.entity_kind == graph::entity_kind_code(types::EntityKind::Node) && c.target == request.target.value &&
          c.property == request.property) {
        column = &c;
        break;
      }
    }
  }
  if (column == nullptr)
    return types::fail(ErrorCode::QueryType, "resident temporal property is not declared for the node target");
  if (column->value_type != graph::TemporalType::Integer)
    return types::fail(ErrorCode::GpuAdmissionFailure,
                       "resident temporal pipeline currently requires an integer temporal column");
  using Integers = graph::TemporalDeviceI64s<graph::TemporalType::Integer>;
  const auto* integers = std::get_if<Integers>(&column->values);
  const std::size_t len = column->entity_ids.size();
  if (integers == nullptr || integers->values.size() != len || column->event_time_nanos.size() != len ||
      column->sequence_indexes.size() != len || column->valid.size() != len)
    return types::fail(ErrorCode::CorruptStorage, "resident temporal column lengths differ");

  if (cancel.is_cancelled()) return types::fail(backend_cancelled());
  QV_CHECK(request.pipeline.validate_mutation());
  if (request.pipeline.mutation)
    return types::fail(ErrorCode::GpuAdmissionFailure, "resident mutation programs are not native on this backend");
  const ResidentNodePipelineResult rows = QV_TRY(run_cpu_node_pipeline(r, governor_, request.pipeline, cancel));

  const std::vector<std::uint32_t>* chosen = nullptr;
  switch (request.binding.kind) {
    case ResidentNodeBinding::Kind::Start: chosen = &rows.start_rows; break;
    case ResidentNodeBinding::Kind::Intermediate:
      return types::fail(ErrorCode::GpuAdmissionFailure,
                         "resident temporal pipeline does not support intermediate path bindings");
    case ResidentNodeBinding::Kind::End:
      if (!request.pipeline.expansion)
        return types::fail(ErrorCode::QueryType, "resident temporal pipeline references an absent expansion binding");
      chosen = &rows.end_rows;
      break;
  }

  std::vector<graph::WindowBucket> buckets;
  if (request.window) {
    graph::WindowSpec spec;
    spec.kind = graph::FixedWindow{request.window->width, request.window->every};
    spec.align_nanos = request.window->origin;
    buckets = QV_TRY(graph::window_boundaries(request.from, request.to, spec));
  }

  const auto in_range = [&](std::int64_t t, std::uint64_t sequence) {
    return request.from <= t && t < request.to && sequence <= request.sequence_bound;
  };
  // Whether the column keeps entities ascending (then a node's samples are
  // one run found by binary search); otherwise every position is tested.
  const bool grouped = std::is_sorted(column->entity_ids.begin(), column->entity_ids.end());
  std::vector<DeltaEntry> deltas;
  const std::uint64_t node_kind = graph::entity_kind_code(types::EntityKind::Node);
  for (std::uint64_t i = 0; i < r.temporal_deltas.len(); ++i) {
    if (i % 1024 == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
    const ResidentTemporalDelta& d = *r.temporal_deltas.get(i);
    // Words: target, property, entity, event time, sequence index; the flag
    // is the entity kind.
    if (d.flag != node_kind || d.identity[0] != request.target.value || d.identity[1] != request.property.value)
      continue;
    DeltaEntry e;
    e.entity = d.identity[2];
    e.sample.time = static_cast<std::int64_t>(d.identity[3]);
    e.sample.sequence = d.identity[4];
    if (!in_range(e.sample.time, e.sample.sequence)) continue;
    if (d.value.is_null()) {
      e.sample.present = 0;
    } else if (d.value.kind() == types::ValueKind::Integer) {
      e.sample.value = d.value.as_integer();
      e.sample.present = 1;
    } else {
      e.integer = false;
    }
    deltas.push_back(e);
  }
  std::stable_sort(deltas.begin(), deltas.end(),
                   [](const DeltaEntry& a, const DeltaEntry& b) { return a.entity < b.entity; });

  const graph::GraphSnapshot& g = r.base();
  const bool relationships = request.pipeline.hop_count() > 0 || request.pipeline.correlated_optional.has_value();
  const bool ends = request.pipeline.hop_count() > 0;
  ResidentTemporalPipelineResult out;
  std::vector<Sample> samples;
  const auto append = [&](std::size_t i, const Sample& s, const graph::WindowBucket* bucket) -> Result<void> {
    if (out.start_rows.size() >= request.max_output_rows)
      return types::fail(ErrorCode::ResultBudgetExceeded, "resident temporal pipeline exceeded the result row budget");
    if (i >= rows.start_rows.size() || (relationships && i >= rows.final_relationship_rows.size()) ||
        (ends && i >= rows.end_rows.size()))
      return types::fail(ErrorCode::CorruptStorage, "resident temporal input position is out of bounds");
    out.start_rows.push_back(rows.start_rows[i]);
    if (relationships) out.relationship_rows.push_back(rows.final_relationship_rows[i]);
    if (ends) out.end_rows.push_back(rows.end_rows[i]);
    out.sample_times.push_back(s.time);
    out.sample_values.push_back(s.value);
    out.sample_present.push_back(s.present);
    if (bucket) {
      out.window_starts.push_back(bucket->start_nanos);
      out.window_ends.push_back(bucket->end_nanos);
    }
    return {};
  };
  for (std::size_t i = 0; i < chosen->size(); ++i) {
    if (i % 1024 == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
    const std::uint32_t row = (*chosen)[i];
    std::optional<std::uint64_t> entity;
    if (row != kNullRow) {
      if (const NodeOverlayEntry* e = r.node_overlay.get(overlay_row_key(row))) {
        entity = (*e)->id.value;
      } else if (row < g.node_ids.size()) {
        entity = g.node_ids[row].value;
      }
    }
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
      samples.push_back(Sample{t, column->sequence_indexes[k], integers->values[k], column->valid[k]});
    }
    const auto run = std::equal_range(deltas.begin(), deltas.end(), DeltaEntry{*entity, {}, true},
                                      [](const DeltaEntry& a, const DeltaEntry& b) { return a.entity < b.entity; });
    for (auto d = run.first; d != run.second; ++d) {
      if (!d->integer)
        return types::fail(ErrorCode::CorruptStorage, "integer temporal column received a non-integer delta");
      samples.push_back(d->sample);
    }
    std::stable_sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) {
      return a.time != b.time ? a.time < b.time : a.sequence < b.sequence;
    });
    if (samples.empty()) continue;
    if (!request.window) {
      for (const Sample& s : samples) QV_CHECK(append(i, s, nullptr));
      continue;
    }
    // Buckets ascend by start and, all of one width, by end: the samples of
    // each bucket are one run of the time-ordered samples.
    const std::int64_t first_time = samples.front().time;
    const std::int64_t last_time = samples.back().time;
    auto bucket = std::partition_point(buckets.begin(), buckets.end(),
                                       [&](const graph::WindowBucket& b) { return b.end_nanos <= first_time; });
    std::size_t lo = 0;
    for (; bucket != buckets.end() && bucket->start_nanos <= last_time; ++bucket) {
      while (lo < samples.size() && samples[lo].time < bucket->start_nanos) ++lo;
      for (std::size_t s = lo; s < samples.size() && samples[s].time < bucket->end_nanos; ++s)
        QV_CHECK(append(i, samples[s], &*bucket));
    }
  }
  if (cancel.is_cancelled()) return types::fail(backend_cancelled());
  return out;
}

}  // namespace qv::execution

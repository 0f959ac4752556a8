#include "execution/backend/resident_temporal_rows.h"

#include <algorithm>
#include <utility>
#include <variant>

namespace qv::execution {

using types::ErrorCode;
using types::fail;
using types::Result;

Result<ResidentTemporalColumn> resident_temporal_column(const ResidentReference& r,
                                                        const ResidentTemporalPipelineRequest& request) {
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
    return fail(ErrorCode::QueryType, "resident temporal property is not declared for the node target");
  if (column->value_type != graph::TemporalType::Integer)
    return fail(ErrorCode::GpuAdmissionFailure,
                "resident temporal pipeline currently requires an integer temporal column");
  using Integers = graph::TemporalDeviceI64s<graph::TemporalType::Integer>;
  const auto* integers = std::get_if<Integers>(&column->values);
  const std::size_t len = column->entity_ids.size();
  if (integers == nullptr || integers->values.size() != len || column->event_time_nanos.size() != len ||
      column->sequence_indexes.size() != len || column->valid.size() != len)
    return fail(ErrorCode::CorruptStorage, "resident temporal column lengths differ");
  return ResidentTemporalColumn{column, &integers->values};
}

Result<const std::vector<std::uint32_t>*> resident_temporal_bound_rows(const ResidentTemporalPipelineRequest& request,
                                                                       const ResidentNodePipelineResult& rows) {
  switch (request.binding.kind) {
    case ResidentNodeBinding::Kind::Start: return &rows.start_rows;
    case ResidentNodeBinding::Kind::Intermediate:
      return fail(ErrorCode::GpuAdmissionFailure,
                  "resident temporal pipeline does not support intermediate path bindings");
    case ResidentNodeBinding::Kind::End:
      if (!request.pipeline.expansion)
        return fail(ErrorCode::QueryType, "resident temporal pipeline references an absent expansion binding");
      return &rows.end_rows;
  }
  return fail(ErrorCode::CorruptStorage, "resident temporal binding has an unknown kind");
}

Result<std::vector<graph::WindowBucket>> resident_temporal_buckets(const ResidentTemporalPipelineRequest& request) {
  if (!request.window) return std::vector<graph::WindowBucket>{};
  graph::WindowSpec spec;
  spec.kind = graph::FixedWindow{request.window->width, request.window->every};
  spec.align_nanos = request.window->origin;
  return graph::window_boundaries(request.from, request.to, spec);
}

std::optional<ResidentTemporalDeltaEntry> resident_temporal_delta(const ResidentTemporalDelta& d,
                                                                  const ResidentTemporalPipelineRequest& request) {
  // Words: target, property, entity, event time, sequence index; the flag is
  // the entity kind.
  if (d.flag != graph::entity_kind_code(types::EntityKind::Node) || d.identity[0] != request.target.value ||
      d.identity[1] != request.property.value)
    return std::nullopt;
  ResidentTemporalDeltaEntry e;
  e.entity = d.identity[2];
  e.sample.time = static_cast<std::int64_t>(d.identity[3]);
  e.sample.sequence = d.identity[4];
  if (d.value.is_null()) {
    e.sample.present = 0;
  } else if (d.value.kind() == types::ValueKind::Integer) {
    e.sample.value = d.value.as_integer();
    e.sample.present = 1;
  } else {
    e.integer = false;
  }
  return e;
}

std::optional<std::uint64_t> resident_temporal_entity(const ResidentReference& r, std::uint32_t row) {
  if (row == kNullRow) return std::nullopt;
  if (const NodeOverlayEntry* e = r.node_overlay.get(overlay_row_key(row))) return (*e)->id.value;
  const graph::GraphSnapshot& g = r.base();
  if (row < g.node_ids.size()) return g.node_ids[row].value;
  return std::nullopt;
}

ResidentTemporalLayout::ResidentTemporalLayout(const ResidentTemporalPipelineRequest& request,
                                               const ResidentNodePipelineResult& rows,
                                               std::vector<graph::WindowBucket> buckets)
    : request_(request),
      rows_(rows),
      buckets_(std::move(buckets)),
      relationships_(request.pipeline.hop_count() > 0 || request.pipeline.correlated_optional.has_value()),
      ends_(request.pipeline.hop_count() > 0) {}

Result<void> ResidentTemporalLayout::append(std::size_t i, const ResidentTemporalSample& s,
                                            const graph::WindowBucket* bucket) {
  if (out_.start_rows.size() >= request_.max_output_rows)
    return fail(ErrorCode::ResultBudgetExceeded, "resident temporal pipeline exceeded the result row budget");
  if (i >= rows_.start_rows.size() || (relationships_ && i >= rows_.final_relationship_rows.size()) ||
      (ends_ && i >= rows_.end_rows.size()))
    return fail(ErrorCode::CorruptStorage, "resident temporal input position is out of bounds");
  out_.start_rows.push_back(rows_.start_rows[i]);
  if (relationships_) out_.relationship_rows.push_back(rows_.final_relationship_rows[i]);
  if (ends_) out_.end_rows.push_back(rows_.end_rows[i]);
  out_.sample_times.push_back(s.time);
  out_.sample_values.push_back(s.value);
  out_.sample_present.push_back(s.present);
  if (bucket) {
    out_.window_starts.push_back(bucket->start_nanos);
    out_.window_ends.push_back(bucket->end_nanos);
  }
  return {};
}

Result<void> ResidentTemporalLayout::add(std::size_t i, std::vector<ResidentTemporalSample>& samples) {
  const auto ordered = [](const ResidentTemporalSample& a, const ResidentTemporalSample& b) {
    return a.time != b.time ? a.time < b.time : a.sequence < b.sequence;
  };
  // A series stored in time order needs no sort.
  if (!std::is_sorted(samples.begin(), samples.end(), ordered))
    std::stable_sort(samples.begin(), samples.end(), ordered);
  if (samples.empty()) return {};
  if (!request_.window) {
    for (const ResidentTemporalSample& s : samples) QV_CHECK(append(i, s, nullptr));
    return {};
  }
  // Buckets ascend by start and, all of one width, by end: the samples of
  // each bucket are one run of the time-ordered samples.
  const std::int64_t first_time = samples.front().time;
  const std::int64_t last_time = samples.back().time;
  auto bucket = std::partition_point(buckets_.begin(), buckets_.end(),
                                     [&](const graph::WindowBucket& b) { return b.end_nanos <= first_time; });
  std::size_t lo = 0;
  for (; bucket != buckets_.end() && bucket->start_nanos <= last_time; ++bucket) {
    while (lo < samples.size() && samples[lo].time < bucket->start_nanos) ++lo;
    for (std::size_t s = lo; s < samples.size() && samples[s].time < bucket->end_nanos; ++s)
      QV_CHECK(append(i, samples[s], &*bucket));
  }
  return {};
}

}  // namespace qv::execution

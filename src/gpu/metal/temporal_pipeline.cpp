// The temporal pipeline on the Metal backend, under one hold of the device
// gate: the node pipeline runs on the device; the history selection (which
// versions of the series lie in the read's range and below its sequence
// bound) runs on the device over the column's runs of the rows' nodes
// (each cut to the range first when it ascends by time) and the kept
// deltas together; the host checks every word it reads back and
// lays the selected versions out per row, in time order, optionally once
// per fixed-window bucket, exactly as the CPU backend does. A device image
// of another graph than the host resident's is refused, so the host
// answers.

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "execution/backend/execution_backend.h"
#include "execution/backend/resident_delta.h"
#include "execution/backend/resident_reference.h"
#include "execution/backend/resident_temporal_rows.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/metal/basic_operators.h"
#include "gpu/metal/device_gate.h"
#include "gpu/metal/device_work.h"
#include "gpu/metal/metal_backend.h"
#include "gpu/metal/node_pipeline.h"
#include "gpu/metal/temporal_pipeline.h"
#include "gpu/shaders/temporal_pipeline_pipelines.h"
#include "graph/temporal/device.h"
#include "graph/temporal/window.h"
#include "types/mutex.h"

namespace qv::gpu {

using execution::ResidentTemporalPipelineRequest;
using execution::ResidentTemporalPipelineResult;
using types::ErrorCode;
using types::fail;
using types::Result;

namespace temporal_pipeline_run {

using Sample = execution::ResidentTemporalSample;
// A delta of the request's node series, with its position among the
// selection's versions.
using DeltaEntry = execution::ResidentTemporalDeltaEntry;

// The kernel's argument record; its layout is the shader's.
struct SelectArgs {
  std::int64_t from;
  std::int64_t to;
  std::uint64_t sequence_bound;
  std::uint64_t count;
};

// A node's versions in the column, [begin, end), and the position of the
// first among the versions the device selects from.
struct Span {
  std::size_t begin = 0, end = 0, offset = 0;
};

// Where each entity's versions lie in a column kept in entity order, built
// once per column of an image (the image never changes) in one pass: the
// entities ascending, the first position of each run and one past the last,
// and whether each run ascends by time. A column out of entity order has no
// runs; every version is then tested.
struct RunIndex {
  bool grouped = false;
  std::vector<std::uint64_t> entities;
  std::vector<std::size_t> starts;         // entities.size() + 1
  std::vector<std::uint8_t> time_ordered;  // per run
};

std::shared_ptr<const RunIndex> build_run_index(const graph::TemporalDeviceColumn& column) {
  auto index = std::make_shared<RunIndex>();
  const std::vector<std::uint64_t>& ids = column.entity_ids;
  const std::vector<std::int64_t>& times = column.event_time_nanos;
  index->grouped = true;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    if (k == 0 || ids[k] != ids[k - 1]) {
      if (k != 0 && ids[k] < ids[k - 1]) {
        index->grouped = false;
        index->entities.clear();
        index->starts.clear();
        index->time_ordered.clear();
        return index;
      }
      index->entities.push_back(ids[k]);
      index->starts.push_back(k);
      index->time_ordered.push_back(1);
    } else if (times[k] < times[k - 1]) {
      index->time_ordered.back() = 0;
    }
  }
  index->starts.push_back(ids.size());
  return index;
}

// The indexes of the last few columns read, each with the image it belongs
// to: an entry whose image is gone is dropped, so a later image at the same
// address is never read through an old index.
class RunIndexCache {
 public:
  std::shared_ptr<const RunIndex> get(const std::shared_ptr<const execution::ResidentProjectImage>& image,
                                      const graph::TemporalDeviceColumn& column) {
    {
      types::LockGuard lock(mutex_);
      std::erase_if(entries_, [](const Entry& e) { return e.image.expired(); });
      for (const Entry& e : entries_) {
        if (e.column == &column && e.image.lock() == image) return e.index;
      }
    }
    // Built outside the lock: another read may build the same index, which
    // is only work repeated.
    std::shared_ptr<const RunIndex> index = build_run_index(column);
    types::LockGuard lock(mutex_);
    if (entries_.size() >= kEntries) entries_.erase(entries_.begin());
    entries_.push_back(Entry{image, &column, index});
    return index;
  }

 private:
  static constexpr std::size_t kEntries = 16;
  struct Entry {
    std::weak_ptr<const execution::ResidentProjectImage> image;
    const graph::TemporalDeviceColumn* column = nullptr;
    std::shared_ptr<const RunIndex> index;
  };
  types::Mutex mutex_;
  std::vector<Entry> entries_ QV_GUARDED_BY(mutex_);
};

RunIndexCache& run_index_cache() {
  static RunIndexCache* cache = new RunIndexCache();
  return *cache;
}

// The versions of `entity`'s run, cut to those whose time lies in [from, to)
// when the run ascends by time (a run out of time order is kept whole: the
// device tests each version); empty when the column has no run for it.
Span span_of(const RunIndex& index, std::span<const std::int64_t> times, std::uint64_t entity, std::int64_t from,
             std::int64_t to) {
  const auto at = std::lower_bound(index.entities.begin(), index.entities.end(), entity);
  if (at == index.entities.end() || *at != entity) return Span{};
  const auto run = static_cast<std::size_t>(at - index.entities.begin());
  const std::size_t begin = index.starts[run];
  const std::size_t end = index.starts[run + 1];
  if (index.time_ordered[run] == 0) return Span{begin, end, 0};
  const auto first = times.begin() + static_cast<std::ptrdiff_t>(begin);
  const auto last = times.begin() + static_cast<std::ptrdiff_t>(end);
  const auto lo = std::lower_bound(first, last, from);
  const auto hi = std::lower_bound(lo, last, to);
  return Span{static_cast<std::size_t>(lo - times.begin()), static_cast<std::size_t>(hi - times.begin()), 0};
}

}  // namespace temporal_pipeline_run

Result<std::vector<std::uint8_t>> decode_temporal_selection(std::span<const std::uint32_t> words) {
  std::vector<std::uint8_t> selected(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] > 1)
      return fail(ErrorCode::CorruptStorage, "Metal temporal selection word is neither selected nor unselected");
    selected[i] = static_cast<std::uint8_t>(words[i]);
  }
  return selected;
}

Result<std::vector<std::uint8_t>> run_temporal_selection(const tensor::MetalDevice& device,
                                                         std::span<const TemporalVersionRun> runs, std::int64_t from,
                                                         std::int64_t to, std::uint64_t sequence_bound) {
  std::uint64_t n = 0;
  for (const TemporalVersionRun& run : runs) {
    if (run.times.size() != run.sequences.size())
      return fail(ErrorCode::CorruptStorage, "Metal temporal selection inputs differ in length");
    n += run.times.size();
  }
  if (n == 0) return std::vector<std::uint8_t>{};
  if (n > std::numeric_limits<std::uint32_t>::max())
    return fail(ErrorCode::GpuAdmissionFailure, "Metal temporal selection exceeds u32 thread addressing");
  auto pipelines = shaders::metal_temporal_pipeline_pipelines(device);
  if (!pipelines) return fail(tensor::tensor_error(pipelines.error()));
  DeviceWork work(device);
  // The runs laid end to end, copied once.
  mtl::Rc<mtl::Buffer> time_buffer = QV_TRY(work.scratch(n * sizeof(std::int64_t)));
  mtl::Rc<mtl::Buffer> sequence_buffer = QV_TRY(work.scratch(n * sizeof(std::uint64_t)));
  std::uint64_t at = 0;
  for (const TemporalVersionRun& run : runs) {
    if (run.times.empty()) continue;
    std::memcpy(static_cast<std::int64_t*>(time_buffer->contents()) + at, run.times.data(), run.times.size_bytes());
    std::memcpy(static_cast<std::uint64_t*>(sequence_buffer->contents()) + at, run.sequences.data(),
                run.sequences.size_bytes());
    at += run.times.size();
  }
  mtl::Rc<mtl::Buffer> output = QV_TRY(work.scratch(n * sizeof(std::uint32_t)));
  work.dispatch((*pipelines)[shaders::TemporalPipelineKernel::Select], {time_buffer, sequence_buffer, output},
                temporal_pipeline_run::SelectArgs{from, to, sequence_bound, n}, n);
  QV_CHECK(work.run());
  const auto* words = static_cast<const std::uint32_t*>(output->contents());
  return decode_temporal_selection(std::span(words, n));
}

Result<ResidentTemporalPipelineResult> MetalBackend::execute_temporal_pipeline(
    const ResidentTemporalPipelineRequest& request, const types::CancellationToken& cancel) const {
  using temporal_pipeline_run::DeltaEntry;
  using temporal_pipeline_run::Sample;
  if (request.from >= request.to) return fail(ErrorCode::TemporalRange, "resident temporal range must be non-empty");
  GateHold hold(*gate_);
  const std::shared_ptr<const GpuResident> image = current_device_image(*this, request.pipeline.project);
  if (!image) return fail(project_not_metal_resident(request.pipeline.project));
  // The rows the device selects are the image's; the stable IDs they map
  // to must be of the same graph.
  const std::shared_ptr<const execution::ResidentReference> resident =
      residents_ ? residents_->reference_image(request.pipeline.project) : nullptr;
  if (!resident || resident->graph_revision != image->graph_revision)
    return fail(ErrorCode::GpuAdmissionFailure, "Metal temporal pipeline has no image of the resident graph");
  const execution::ResidentReference& r = *resident;
  const execution::ResidentTemporalColumn found = QV_TRY(execution::resident_temporal_column(r, request));
  const graph::TemporalDeviceColumn* column = found.column;
  const std::vector<std::int64_t>& values = *found.values;
  const std::size_t len = column->entity_ids.size();

  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  QV_CHECK(request.pipeline.validate_mutation());
  if (request.pipeline.mutation)
    return fail(ErrorCode::GpuAdmissionFailure, "resident mutation programs are not native on this backend");
  QV_CHECK(admit_device_node_pipeline(*image, request.pipeline));
  const execution::ResidentNodePipelineResult rows =
      QV_TRY(device_node_pipeline(device_, *image, request.pipeline, cancel, &governor_));

  const std::vector<std::uint32_t>* chosen = QV_TRY(execution::resident_temporal_bound_rows(request, rows));
  execution::ResidentTemporalLayout layout(request, rows, QV_TRY(execution::resident_temporal_buckets(request)));

  // The node of each row, none for a row that has no stable ID (an error
  // once the row is reached, as on the CPU backend).
  const auto entity_of = [&](std::uint32_t row) { return execution::resident_temporal_entity(r, row); };
  // The column's versions the device selects from. When the column keeps
  // entities ascending, only the runs of the rows' nodes, each once, in
  // column order, a run kept in time order cut to the versions whose time
  // lies in the range (the same versions, in the same order, the device
  // would have selected from the whole run); otherwise all of them.
  // `offset` is a run's first flag.
  using Span = temporal_pipeline_run::Span;
  const std::shared_ptr<const temporal_pipeline_run::RunIndex> run_index =
      temporal_pipeline_run::run_index_cache().get(r.image, *column);
  const bool grouped = run_index->grouped;
  std::vector<Span> row_spans(grouped ? chosen->size() : 0);
  std::vector<TemporalVersionRun> runs;
  std::uint64_t column_versions = 0;
  if (grouped) {
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // (begin, row)
    for (std::size_t i = 0; i < chosen->size(); ++i) {
      const std::optional<std::uint64_t> entity = entity_of((*chosen)[i]);
      if (!entity) continue;
      row_spans[i] =
          temporal_pipeline_run::span_of(*run_index, column->event_time_nanos, *entity, request.from, request.to);
      if (row_spans[i].begin != row_spans[i].end) spans.emplace_back(row_spans[i].begin, i);
    }
    std::sort(spans.begin(), spans.end());
    const std::span<const std::int64_t> times(column->event_time_nanos);
    const std::span<const std::uint64_t> sequences(column->sequence_indexes);
    for (std::size_t k = 0; k < spans.size();) {
      const std::size_t begin = spans[k].first;
      const std::size_t size = row_spans[spans[k].second].end - begin;
      for (; k < spans.size() && spans[k].first == begin; ++k) row_spans[spans[k].second].offset = column_versions;
      runs.push_back({times.subspan(begin, size), sequences.subspan(begin, size)});
      column_versions += size;
    }
  } else {
    runs.push_back({column->event_time_nanos, column->sequence_indexes});
    column_versions = len;
  }

  // Then the deltas of this series.
  std::vector<DeltaEntry> deltas;
  std::vector<std::int64_t> delta_times;
  std::vector<std::uint64_t> delta_sequences;
  for (std::uint64_t i = 0; i < r.temporal_deltas.len(); ++i) {
    if (i % 1024 == 0 && cancel.is_cancelled()) return fail(execution::backend_cancelled());
    std::optional<DeltaEntry> found_delta = execution::resident_temporal_delta(*r.temporal_deltas.get(i), request);
    if (!found_delta) continue;
    DeltaEntry& e = *found_delta;
    e.position = column_versions + deltas.size();
    delta_times.push_back(e.sample.time);
    delta_sequences.push_back(e.sample.sequence);
    deltas.push_back(e);
  }
  std::vector<std::uint8_t> selected;
  {
    const std::uint64_t versions = column_versions + deltas.size();
    const std::uint64_t bytes = versions * (sizeof(std::int64_t) + sizeof(std::uint64_t) + sizeof(std::uint32_t));
    // Past what the governor admits, the host answers.
    auto reservation = governor_.reserve_scratch(bytes);
    if (!reservation)
      return fail(ErrorCode::GpuAdmissionFailure, "Metal temporal selection exceeds the scratch budget");
    runs.push_back({delta_times, delta_sequences});
    selected = QV_TRY(run_temporal_selection(device_, runs, request.from, request.to, request.sequence_bound));
    if (selected.size() != versions)
      return fail(ErrorCode::CorruptStorage, "Metal temporal selection answered another number of versions");
  }
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  std::erase_if(deltas, [&](const DeltaEntry& e) { return selected[e.position] == 0; });
  std::stable_sort(deltas.begin(), deltas.end(),
                   [](const DeltaEntry& a, const DeltaEntry& b) { return a.entity < b.entity; });

  std::vector<Sample> samples;
  for (std::size_t i = 0; i < chosen->size(); ++i) {
    if (i % 1024 == 0 && cancel.is_cancelled()) return fail(execution::backend_cancelled());
    const std::optional<std::uint64_t> entity = entity_of((*chosen)[i]);
    if (!entity) return fail(ErrorCode::CorruptStorage, "resident temporal binding has no stable node ID");

    samples.clear();
    const Span span = grouped ? row_spans[i] : Span{0, len, 0};
    for (std::size_t k = span.begin; k < span.end; ++k) {
      if (selected[span.offset + k - span.begin] == 0 || column->entity_ids[k] != *entity) continue;
      samples.push_back(Sample{column->event_time_nanos[k], column->sequence_indexes[k], values[k], column->valid[k]});
    }
    DeltaEntry key;
    key.entity = *entity;
    const auto run = std::equal_range(deltas.begin(), deltas.end(), key,
                                      [](const DeltaEntry& a, const DeltaEntry& b) { return a.entity < b.entity; });
    for (auto d = run.first; d != run.second; ++d) {
      if (!d->integer) return fail(ErrorCode::CorruptStorage, "integer temporal column received a non-integer delta");
      samples.push_back(d->sample);
    }
    QV_CHECK(layout.add(i, samples));
  }
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  return layout.take();
}

}  // namespace qv::gpu

#include "cypher/resident/temporal_plan.h"

#include <utility>
#include <vector>

#include "cypher/resident/decline.h"
#include "cypher/resident/pipeline_plan.h"
#include "cypher/view/graph_read_view.h"
#include "execution/row/binding.h"
#include "execution/row/row.h"

namespace qv::cypher::resident {
namespace {

using execution::BindingValue;
using execution::ResidentNodeBinding;
using execution::ResultValue;
using types::ErrorCode;
using types::ScalarValue;
using Kind = ResidentOutput::Kind;

auto corrupt(const char* message) { return types::fail(ErrorCode::CorruptStorage, message); }

// The host binds a sample as {time, value} and a bucket as {end, start}.
ResultValue sample_map(std::int64_t time, std::optional<std::int64_t> value) {
  std::vector<ResultValue::Map::Entry> entries;
  entries.emplace_back("time", ResultValue(ScalarValue::integer(time)));
  entries.emplace_back("value", value ? ResultValue(ScalarValue::integer(*value)) : ResultValue());
  return ResultValue(ResultValue::Map::from_entries(std::move(entries)));
}

ResultValue window_map(std::int64_t start, std::int64_t end) {
  std::vector<ResultValue::Map::Entry> entries;
  entries.emplace_back("end", ResultValue(ScalarValue::integer(end)));
  entries.emplace_back("start", ResultValue(ScalarValue::integer(start)));
  return ResultValue(ResultValue::Map::from_entries(std::move(entries)));
}

}  // namespace

types::Result<std::optional<ResidentReadOutput>> run_temporal_plan(const PhysicalPlan& plan,
                                                                   const CompiledResidentPlan& compiled,
                                                                   const execution::ExecutionBackend& backend,
                                                                   const ResidentInputs& in,
                                                                   const execution::ResultSink* sink) {
  if (!compiled.temporal) return types::fail(ErrorCode::Internal, "resident temporal request is absent");
  const execution::ResidentTemporalPipelineRequest& request = *compiled.temporal;
  auto ran = backend.execute_temporal_pipeline(request, in.execution->cancellation);
  // A request the backend cannot take is the host's, as for node pipelines.
  if (!ran && ran.error().code() == ErrorCode::GpuAdmissionFailure) return decline(DeclineReason::Budget);
  const execution::ResidentTemporalPipelineResult result = QV_TRY(std::move(ran));
  const std::size_t n = result.start_rows.size();
  const bool expands = request.pipeline.hop_count() > 0;
  const bool windowed = request.window.has_value();
  const auto sized = [&](const auto& column, bool filled) { return column.size() == (filled ? n : 0); };
  if (n > in.row_budget || !sized(result.sample_times, true) || !sized(result.sample_values, true) ||
      !sized(result.sample_present, true) || !sized(result.end_rows, expands) ||
      !sized(result.window_starts, windowed) || !sized(result.window_ends, windowed)) {
    return (corrupt("resident temporal pipeline returned columns with different lengths"));
  }
  QV_CHECK(execution::validate_temporal_pipeline_result(request, result));
  QV_CHECK(types::check_execution(*in.execution));

  // Every node the backend names must be live in the statement's store and
  // its layers, every relationship live, before any row is published.
  GraphReadView view(*in.graph);
  std::vector<std::pair<EntityDependency, std::uint64_t>> reads;
  reads.reserve(result.start_rows.size() + result.end_rows.size());
  for (const auto* column : {&result.start_rows, &result.end_rows}) {
    for (const std::uint32_t row : *column) {
      auto node = view.node_dense(row);
      if (!node) return (corrupt("resident temporal pipeline selected a deleted node"));
      if (!plan.visible_layers.contains(node->layer())) {
        return (corrupt("resident temporal pipeline selected a node outside the query's visible layers"));
      }
      reads.emplace_back(EntityDependency::node(node->id().value), node->revision());
    }
  }
  for (const std::uint32_t row : result.relationship_rows) {
    if (!view.edge_dense(row)) return (corrupt("resident temporal pipeline selected a deleted relationship"));
  }

  const auto nodes = [&](ResidentNodeBinding b) -> const std::vector<std::uint32_t>* {
    if (b.kind == ResidentNodeBinding::Kind::Start) return &result.start_rows;
    if (b.kind == ResidentNodeBinding::Kind::End && expands) return &result.end_rows;
    return nullptr;
  };
  for (const ResidentOutput& o : compiled.outputs) {
    switch (o.kind) {
      case Kind::Node:
      case Kind::IntegerProperty:
      case Kind::NodeProperty:
        if (!nodes(o.binding)) {
          return types::fail(ErrorCode::Internal,
                             "resident temporal pipeline cannot materialize an intermediate path node");
        }
        break;
      case Kind::Relationship:
        if (result.relationship_rows.size() != n) {
          return (corrupt("resident temporal pipeline returned columns with different lengths"));
        }
        break;
      case Kind::Window:
      case Kind::WindowStart:
      case Kind::WindowEnd:
        if (!windowed)
          return types::fail(ErrorCode::Internal,
                             "resident window output reached a temporal pipeline without a window");
        break;
      case Kind::Sample:
      case Kind::SampleTime:
      case Kind::SampleValue: break;
      case Kind::NullTest:
        return types::fail(ErrorCode::Internal, "row Boolean output reached the resident temporal pipeline");
      default: return types::fail(ErrorCode::Internal, "resident grouping output reached the temporal pipeline");
    }
  }

  const execution::Row base;
  execution::RowMaker maker(base, compiled.outputs.size());
  execution::ValueMaker values;
  std::vector<execution::Row> rows;
  rows.reserve(n);
  for (std::size_t r = 0; r < n; ++r) {
    if (r % 4096 == 0) QV_CHECK(types::check_execution(*in.execution));
    const std::optional<std::int64_t> value =
        result.sample_present[r] ? std::optional<std::int64_t>(result.sample_values[r]) : std::nullopt;
    execution::Row row = maker.make();
    for (const ResidentOutput& o : compiled.outputs) {
      BindingValue binding;
      switch (o.kind) {
        case Kind::Node: binding = BindingValue::node((*nodes(o.binding))[r]); break;
        case Kind::Relationship: binding = BindingValue::relationship(result.relationship_rows[r]); break;
        case Kind::IntegerProperty:
        case Kind::NodeProperty: {
          auto node = view.node_dense((*nodes(o.binding))[r]);
          if (!node || !o.property) break;
          auto property = node->property(*o.property);
          if (property) binding = values.make(QV_TRY(ResultValue::from_property(std::move(*property))));
          break;
        }
        case Kind::Sample: binding = values.make(sample_map(result.sample_times[r], value)); break;
        case Kind::SampleTime: binding = values.make(ResultValue(ScalarValue::integer(result.sample_times[r]))); break;
        case Kind::SampleValue:
          if (value) binding = values.make(ResultValue(ScalarValue::integer(*value)));
          break;
        case Kind::Window: binding = values.make(window_map(result.window_starts[r], result.window_ends[r])); break;
        case Kind::WindowStart:
          binding = values.make(ResultValue(ScalarValue::integer(result.window_starts[r])));
          break;
        case Kind::WindowEnd: binding = values.make(ResultValue(ScalarValue::integer(result.window_ends[r]))); break;
        default: break;
      }
      row.insert(o.name, std::move(binding));
    }
    rows.push_back(std::move(row));
  }
  ResidentReadOutput out;
  out.result = QV_TRY(render(rows, compiled, view, in, sink));
  out.dependencies = stamp_dependencies(plan, in);
  out.dependencies.entities = EntityReads::from_pairs(std::move(reads));
  out.family = ResidentFamily::TemporalPipeline;
  return std::optional<ResidentReadOutput>(std::move(out));
}

}  // namespace qv::cypher::resident

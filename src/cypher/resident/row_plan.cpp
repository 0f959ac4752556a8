#include "cypher/resident/row_plan.h"

#include <string_view>

#include "cypher/resident/compiler_helpers.h"
#include "cypher/resident/decline.h"
#include "cypher/resident/pipeline_plan.h"
#include "cypher/resident/row_compile.h"
#include "cypher/view/graph_read_view.h"
#include "cypher/view/render_view.h"
#include "execution/row/binding.h"
#include "execution/row/render.h"
#include "execution/row/row.h"

namespace qv::cypher::resident {
namespace {

using execution::BindingValue;
using execution::ResidentRowColumn;
using execution::ResultValue;
using types::ErrorCode;
using types::ScalarValue;
using Type = execution::ResidentRowValueType;
using Attempt = types::Result<std::optional<ResidentReadOutput>>;

std::string_view range_text(const ResidentRowColumn& c, std::size_t row) {
  return std::string_view(reinterpret_cast<const char*>(c.bytes.data()) + c.offsets[row], c.range_length(row));
}

// Row `row` of a validated column as the host's value of its type.
ResultValue decode(const ResidentRowColumn& c, std::size_t row) {
  if (!c.validity[row]) return ResultValue(ScalarValue::null());
  switch (c.type) {
    case Type::Boolean: return ScalarValue::boolean(c.bytes[row] != 0);
    case Type::Integer: return ScalarValue::integer(c.ints[row]);
    case Type::Float: return ScalarValue::float_(c.floats[row]);
    case Type::String: return ScalarValue::string(range_text(c, row));
    case Type::Date: return ScalarValue::date(c.ints[row]);
    case Type::LocalTime: return ScalarValue::local_time(c.ints[row]);
    case Type::ZonedTime: return ScalarValue::zoned_time(types::ZonedTime{c.ints[row], c.offset_seconds[row]});
    case Type::LocalDateTime: return ScalarValue::local_date_time(types::LocalDateTime{c.ints[row], c.nanos[row]});
    case Type::ZonedDateTime:
      return ScalarValue::zoned_date_time(
          types::ZonedDateTime{c.ints[row], c.nanos[row], types::SharedText::copy_of(range_text(c, row))});
    case Type::List: {
      ResultValue::List items;
      items.reserve(c.range_length(row));
      for (std::uint32_t k = c.offsets[row]; k < c.offsets[row + 1]; ++k)
        items.push_back(c.item_validity[k] ? ResultValue(ScalarValue::integer(c.ints[k]))
                                           : ResultValue(ScalarValue::null()));
      return ResultValue(std::move(items));
    }
  }
  return ResultValue(ScalarValue::null());
}

}  // namespace

Attempt run_resident_row_plan(const PhysicalPlan& plan, const ResidentInputs& in, const execution::ResultSink* sink) {
  if (!in.backend->supports_native_row_program()) return decline(DeclineReason::BackendLacksCapability);
  auto compiled = compile_resident_row(plan, in);
  if (!compiled && leaves_to_host(compiled.error())) return decline(DeclineReason::HostAnswerDiffers);
  auto row_plan = QV_TRY(std::move(compiled));
  if (!row_plan) return decline();
  const auto pinned = QV_TRY(pin_snapshot(in));
  if (!pinned) return decline(DeclineReason::NotTheSnapshot);
  QV_CHECK(types::check_execution(*in.execution));
  const auto& request = row_plan->request;
  auto ran = pinned->execute_row_program(request, in.execution->cancellation);
  if (!ran && leaves_to_host(ran.error())) return decline(DeclineReason::HostAnswerDiffers);
  const auto result =
      QV_TRY(execution::ResidentRowProgramResult::validate(QV_TRY(std::move(ran)), request, pinned->kind()));
  QV_CHECK(types::check_execution(*in.execution));
  const auto& parts = result.parts;
  const std::uint64_t rows = parts.source_positions.size();
  if (rows > in.row_budget) return decline(DeclineReason::Budget);

  // Every column lines up with the rows; every node is live in the plan's layers.
  for (const auto& o : row_plan->outputs) {
    if (o.is_scalar) {
      if (o.column >= parts.projections.size())
        return types::fail(ErrorCode::CorruptStorage, "validated resident typed-row scalar column is absent");
      const auto& c = parts.projections[o.column].column;
      if (c.type != o.value_kind || c.len() != rows)
        return types::fail(ErrorCode::CorruptStorage, "validated resident typed-row scalar column is misaligned");
    } else if (parts.base.start_rows.size() != rows) {
      return types::fail(ErrorCode::CorruptStorage, "validated resident typed-row node column is misaligned");
    }
  }
  GraphReadView view(*in.graph);
  const execution::Row base;
  execution::RowMaker maker(base, row_plan->outputs.size());
  execution::ValueMaker values;
  std::vector<execution::Row> out_rows;
  out_rows.reserve(rows);
  for (std::uint64_t r = 0; r < rows; ++r) {
    if (r % 4096 == 0) QV_CHECK(types::check_execution(*in.execution));
    execution::Row out = maker.make();
    for (const auto& o : row_plan->outputs) {
      BindingValue binding;
      if (o.is_scalar) {
        const auto& c = parts.projections[o.column].column;
        if (c.validity[r]) binding = values.make(decode(c, r));
      } else {
        const std::uint32_t n = parts.base.start_rows[r];
        if (n != execution::kResidentNullRow) {
          const auto node = view.node_dense(n);
          if (!node) {
            return types::fail(ErrorCode::CorruptStorage,
                               "resident typed-row result selected a missing or deleted canonical node");
          }
          if (!plan.visible_layers.contains(node->layer())) {
            return types::fail(ErrorCode::CorruptStorage,
                               "resident typed-row result selected a node outside the query's visible layers");
          }
          binding = BindingValue::node(n);
        }
      }
      out.insert(o.name, std::move(binding));
    }
    out_rows.push_back(std::move(out));
  }
  std::vector<std::string> names;
  names.reserve(row_plan->outputs.size());
  for (const auto& o : row_plan->outputs) names.push_back(o.name);
  RenderView render_view(view);
  ResidentReadOutput output;
  output.result =
      QV_TRY(execution::rows_to_result(out_rows, names, render_view, in.expected_bookmark, execution::WriteStatistics{},
                                       in.batch_rows, sink ? *sink : execution::ResultSink{}));
  output.dependencies = stamp_dependencies(plan, in);
  output.family = ResidentFamily::TypedRow;
  return std::optional<ResidentReadOutput>(std::move(output));
}

}  // namespace qv::cypher::resident

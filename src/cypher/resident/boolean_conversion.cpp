// The toBoolean compiler and its run. The rows come only from literals,
// parameters and UNWINDs of literal lists or list parameters, so the
// compiler builds them itself; the backend converts the one column.

#include "cypher/resident/boolean_conversion.h"
#include "cypher/resident/decline.h"

#include <utility>

#include "cypher/resident/pipeline_plan.h"
#include "cypher/view/graph_read_view.h"
#include "execution/row/binding.h"
#include "execution/row/row.h"
#include "types/ascii.h"

namespace qv::cypher::resident {
namespace {

using execution::ResidentBooleanValue;
using execution::ResidentScalarInput;
using execution::ResultValue;
using Kind = ResidentScalarInput::Kind;

// Row values the compiler lays out at most; larger UNWIND products stay
// with the host, which streams them.
constexpr std::uint64_t kMaxCells = std::uint64_t{1} << 26;

ResidentScalarInput unsupported() { return {Kind::Unsupported, false, {}}; }

ResidentScalarInput input_of(const ResultValue& v) {
  if (const auto* s = v.as_scalar()) return resident_scalar_input_from_scalar(*s);
  return unsupported();
}

// The rows so far, column by column: columns[c][row] is names[c]'s value.
struct Rows {
  std::vector<std::string> names;
  std::vector<std::vector<ResidentScalarInput>> columns;
  std::uint64_t count = 1;

  const ResidentScalarInput* bound(std::string_view name, std::uint64_t row) const {
    for (std::size_t c = 0; c < names.size(); ++c) {
      if (names[c] == name) return &columns[c][row];
    }
    return nullptr;
  }
};

std::optional<ResidentScalarInput> scalar_input(const Expression& e, const Rows& rows, std::uint64_t row,
                                                const Parameters* parameters) {
  switch (e.kind()) {
    case ExpressionKind::Literal: {
      const auto& v = e.get<expr::Literal>()->value;
      switch (v.kind()) {
        case LiteralValue::Kind::Null: return ResidentScalarInput{};
        case LiteralValue::Kind::Boolean: return ResidentScalarInput{Kind::Boolean, v.as_bool(), {}};
        case LiteralValue::Kind::String: return ResidentScalarInput{Kind::String, false, std::string(v.as_string())};
        default: return unsupported();
      }
    }
    case ExpressionKind::Parameter: {
      if (!parameters) return std::nullopt;
      auto it = parameters->find(e.get<expr::Parameter>()->name);
      if (it == parameters->end()) return std::nullopt;
      return input_of(it->second);
    }
    case ExpressionKind::Variable: {
      const auto* v = rows.bound(e.get<expr::Variable>()->name, row);
      if (!v) return std::nullopt;
      return *v;
    }
    // A list or map is refused by its kind, but only once its elements are
    // known not to fail: the host evaluates them first and raises theirs.
    case ExpressionKind::List:
      for (const auto& item : e.get<expr::List>()->items) {
        if (!scalar_input(item, rows, row, parameters)) return std::nullopt;
      }
      return unsupported();
    case ExpressionKind::Map:
      for (const auto& entry : e.get<expr::Map>()->entries) {
        if (!scalar_input(entry.value, rows, row, parameters)) return std::nullopt;
      }
      return unsupported();
    default: return std::nullopt;
  }
}

// The elements an UNWIND list gives in one row.
std::optional<std::vector<ResidentScalarInput>> unwind_elements(const Expression& e, const Rows& rows,
                                                                std::uint64_t row, const Parameters* parameters) {
  std::vector<ResidentScalarInput> out;
  if (const auto* list = e.get<expr::List>()) {
    out.reserve(list->items.size());
    for (const auto& item : list->items) {
      auto v = scalar_input(item, rows, row, parameters);
      if (!v) return std::nullopt;
      out.push_back(std::move(*v));
    }
    return out;
  }
  const auto* p = e.get<expr::Parameter>();
  if (!p || !parameters) return std::nullopt;
  auto it = parameters->find(p->name);
  if (it == parameters->end() || !it->second.as_list()) return std::nullopt;
  out.reserve(it->second.as_list()->size());
  for (const auto& v : *it->second.as_list()) out.push_back(input_of(v));
  return out;
}

// Every row repeated once per element of its list, in order, with `alias`
// bound to the element (replacing an earlier binding of the name).
bool unwind(Rows& rows, const op::Unwind& u, const Parameters* parameters, std::uint64_t row_budget) {
  std::size_t alias = rows.names.size();
  for (std::size_t c = 0; c < rows.names.size(); ++c) {
    if (rows.names[c] == u.variable) alias = c;
  }
  const std::size_t width = std::max(alias + 1, rows.names.size());
  std::vector<std::vector<ResidentScalarInput>> next(width);
  // A parameter's elements are the same in every row.
  std::optional<std::vector<ResidentScalarInput>> shared;
  if (u.expression.get<expr::Parameter>()) {
    shared = unwind_elements(u.expression, rows, 0, parameters);
    if (!shared) return false;
  }
  std::uint64_t count = 0;
  for (std::uint64_t row = 0; row < rows.count; ++row) {
    std::optional<std::vector<ResidentScalarInput>> own;
    if (!shared) {
      own = unwind_elements(u.expression, rows, row, parameters);
      if (!own) return false;
    }
    const auto& elements = shared ? *shared : *own;
    for (const auto& element : elements) {
      if (count >= row_budget || (count + 1) * width > kMaxCells) return false;
      ++count;
      for (std::size_t c = 0; c < width; ++c) {
        next[c].push_back(c == alias ? element : rows.columns[c][row]);
      }
    }
  }
  if (alias == rows.names.size()) rows.names.push_back(u.variable);
  rows.columns = std::move(next);
  rows.count = count;
  return true;
}

const Expression* to_boolean_argument(const Projection& projection) {
  if (projection.distinct || projection.items.size() != 1) return nullptr;
  const auto* f = projection.items[0].expression.get<expr::Function>();
  if (!f || f->distinct || f->name.size() != 1 || f->arguments.size() != 1 ||
      !types::ascii_iequals(f->name[0], "toboolean")) {
    return nullptr;
  }
  return &f->arguments[0];
}

}  // namespace

ResidentScalarInput resident_scalar_input_from_scalar(const types::ScalarValue& value) {
  switch (value.kind()) {
    case types::ValueKind::Null: return {};
    case types::ValueKind::Boolean: return {Kind::Boolean, value.as_boolean(), {}};
    case types::ValueKind::String: return {Kind::String, false, std::string(value.as_string().view())};
    default: return unsupported();
  }
}

std::optional<CompiledResidentToBooleanPlan> compile_scalar(const PhysicalPlan& plan, const Parameters* parameters,
                                                            std::uint64_t row_budget) {
  if (!plan.read_only || plan.at_time || !plan.union_branches.empty()) return std::nullopt;
  // Only UNWINDs and toBoolean projections: checked before any list is
  // unwound, a walk over all of it.
  for (const PhysicalOperator& o : plan.operators) {
    if (o.kind() == PhysicalOperatorKind::CardinalityCheckpoint || o.get<op::Unwind>()) continue;
    const auto* project = o.get<op::Project>();
    if (!project || project->extends_scope || !to_boolean_argument(project->projection)) return std::nullopt;
  }
  Rows rows;
  std::optional<CompiledResidentToBooleanPlan> result;
  for (const PhysicalOperator& o : plan.operators) {
    // The toBoolean projection is the last step.
    if (result) return std::nullopt;
    if (o.kind() == PhysicalOperatorKind::CardinalityCheckpoint) continue;
    if (const auto* u = o.get<op::Unwind>()) {
      if (!unwind(rows, *u, parameters, row_budget)) return std::nullopt;
      continue;
    }
    const auto* project = o.get<op::Project>();
    if (!project || project->extends_scope) return std::nullopt;
    const Expression* argument = to_boolean_argument(project->projection);
    if (!argument || rows.count > row_budget) return std::nullopt;
    CompiledResidentToBooleanPlan out;
    out.column = project->projection.items[0].column_name();
    out.inputs.reserve(rows.count);
    for (std::uint64_t row = 0; row < rows.count; ++row) {
      auto v = scalar_input(*argument, rows, row, parameters);
      if (!v) return std::nullopt;
      out.inputs.push_back(std::move(*v));
    }
    result = std::move(out);
  }
  return result;
}

types::Result<std::optional<ResidentReadOutput>> run_to_boolean_plan(const PhysicalPlan& plan, const ResidentInputs& in,
                                                                     const execution::ResultSink* sink) {
  if (!in.backend || !in.backend->supports_native_to_boolean()) return decline(DeclineReason::BackendLacksCapability);
  if (in.row_budget == 0) return decline(DeclineReason::Budget);
  auto compiled = compile_scalar(plan, in.parameters, in.row_budget);
  if (!compiled) return decline();
  QV_CHECK(types::check_execution(*in.execution));
  execution::ResidentToBooleanRequest request{std::move(compiled->inputs)};
  auto ran = in.backend->execute_to_boolean(request, in.execution->cancellation);
  if (!ran && ran.error().code() == types::ErrorCode::GpuAdmissionFailure) return decline(DeclineReason::Budget);
  const auto values = QV_TRY(std::move(ran));
  if (values.size() != request.inputs.size()) {
    return types::fail(types::ErrorCode::CorruptStorage, "resident toBoolean pipeline returned the wrong row count");
  }
  const std::vector<std::string> columns{compiled->column};
  std::vector<execution::Row> rows;
  rows.reserve(values.size());
  const execution::Row base;
  execution::RowMaker maker(base, 1);
  execution::ValueMaker made;
  const execution::BindingValue truth[2] = {made.make(ResultValue(types::ScalarValue::boolean(false))),
                                            made.make(ResultValue(types::ScalarValue::boolean(true)))};
  for (const ResidentBooleanValue v : values) {
    if (v == ResidentBooleanValue::InvalidArgument) {
      return types::fail(types::ErrorCode::QueryType, "InvalidArgumentValue: toBoolean requires a BOOLEAN or STRING");
    }
    execution::Row row = maker.make();
    execution::BindingValue binding;
    if (v != ResidentBooleanValue::Null) binding = truth[v == ResidentBooleanValue::True];
    row.insert(compiled->column, std::move(binding));
    rows.push_back(std::move(row));
  }
  auto out =
      QV_TRY(publish_resident_rows(plan, in, sink, GraphReadView(*in.graph), rows, columns, ResidentFamily::ToBoolean));
  return std::optional<ResidentReadOutput>(std::move(out));
}

}  // namespace qv::cypher::resident

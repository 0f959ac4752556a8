// The range compiler and its run: RETURN range(...) over integer constants.

#include "cypher/resident/decline.h"
#include "cypher/resident/range_plan.h"

#include "cypher/resident/pipeline_plan.h"
#include "cypher/view/graph_read_view.h"
#include "execution/row/binding.h"
#include "execution/row/row.h"
#include "types/ascii.h"

namespace qv::cypher::resident {
namespace {

// An operand: an integer constant, another constant (a type error when the
// program runs, as on the host), or something the compiler does not take.
// A null operand makes the host's range() null, which the program has no
// way to say: it is not taken.
struct Operand {
  enum class Kind { Integer, Other, Unsupported } kind = Kind::Unsupported;
  std::int64_t value = 0;
};

Operand range_operand_constant(const Expression& e, const Parameters& parameters, std::size_t depth = 0) {
  using K = Operand::Kind;
  if (depth > 128) return {};
  switch (e.kind()) {
    case ExpressionKind::Literal: {
      const auto& v = e.get<expr::Literal>()->value;
      if (v.kind() == LiteralValue::Kind::Integer) return {K::Integer, v.as_int()};
      if (v.kind() == LiteralValue::Kind::Null) return {};
      return {K::Other, 0};
    }
    case ExpressionKind::List:
    case ExpressionKind::Map: return {K::Other, 0};
    case ExpressionKind::Parameter: {
      auto it = parameters.find(e.get<expr::Parameter>()->name);
      if (it == parameters.end()) return {};
      if (it->second.is_null()) return {};
      const auto* s = it->second.as_scalar();
      if (s && s->kind() == types::ValueKind::Integer) return {K::Integer, s->as_integer()};
      return {K::Other, 0};
    }
    case ExpressionKind::Unary: {
      const auto& u = *e.get<expr::Unary>();
      if (u.operation == UnaryOperator::Not) return {};
      const Operand o = range_operand_constant(*u.operand, parameters, depth + 1);
      if (u.operation == UnaryOperator::Positive || o.kind != K::Integer) return o;
      if (o.value == INT64_MIN) return {};
      return {K::Integer, -o.value};
    }
    default: return {};
  }
}

}  // namespace

std::optional<execution::ResidentRangeProgramRequest> compile_range_call(const Expression& e,
                                                                         const Parameters& parameters,
                                                                         std::uint64_t row_budget) {
  const auto* f = e.get<expr::Function>();
  if (!f || f->distinct || f->name.size() != 1 || !types::ascii_iequals(f->name[0], "range")) return std::nullopt;
  if (f->arguments.size() != 2 && f->arguments.size() != 3) return std::nullopt;
  execution::ResidentRangeProgramRequest r;
  std::int64_t* slots[] = {&r.start, &r.end, &r.step};
  for (std::size_t k = 0; k < f->arguments.size(); ++k) {
    const Operand o = range_operand_constant(f->arguments[k], parameters);
    if (o.kind == Operand::Kind::Unsupported) return std::nullopt;
    r.integer_operands[k] = o.kind == Operand::Kind::Integer;
    *slots[k] = o.value;
  }
  r.max_values = row_budget;
  return r;
}

std::optional<CompiledResidentRangePlan> compile_range(const PhysicalPlan& plan, const Parameters& parameters,
                                                       std::uint64_t row_budget) {
  if (!plan.read_only || plan.at_time || !plan.union_branches.empty()) return std::nullopt;
  const op::Project* projection = nullptr;
  for (const auto& o : plan.operators) {
    if (o.kind() == PhysicalOperatorKind::CardinalityCheckpoint) continue;
    const auto* p = o.get<op::Project>();
    if (!p || projection || p->extends_scope) return std::nullopt;
    projection = p;
  }
  if (!projection || projection->projection.distinct || projection->projection.items.size() != 1) return std::nullopt;
  const auto& item = projection->projection.items[0];
  auto request = compile_range_call(item.expression, parameters, row_budget);
  if (!request) return std::nullopt;
  return CompiledResidentRangePlan{item.column_name(), *request};
}

types::Result<std::optional<ResidentReadOutput>> run_range_plan(const PhysicalPlan& plan, const ResidentInputs& in,
                                                                const execution::ResultSink* sink) {
  if (!in.backend || !in.backend->supports_native_range_program())
    return decline(DeclineReason::BackendLacksCapability);
  if (in.row_budget == 0) return decline(DeclineReason::Budget);
  auto compiled = compile_range(plan, *in.parameters, in.row_budget);
  if (!compiled) return decline();
  // A range longer than the device may hold is the host's, under its own
  // bound; the range's other errors are the same on both roads.
  if (const auto counted = compiled->request.value_count();
      !counted && counted.error().code() == types::ErrorCode::ResultBudgetExceeded) {
    return decline(DeclineReason::Budget);
  }
  QV_CHECK(types::check_execution(*in.execution));
  auto ran = in.backend->execute_range_program(compiled->request, in.execution->cancellation);
  // A range past the backend's scratch is the host's to answer; the range's
  // own errors are the host's, word for word.
  if (!ran && ran.error().code() == types::ErrorCode::GpuAdmissionFailure) return decline(DeclineReason::Budget);
  const std::vector<std::int64_t> values = QV_TRY(std::move(ran));
  QV_CHECK(types::check_execution(*in.execution));
  execution::ResultValue::List list;
  list.reserve(values.size());
  for (const std::int64_t v : values) list.emplace_back(types::ScalarValue::integer(v));
  const execution::Row base;
  execution::RowMaker maker(base, 1);
  execution::ValueMaker made;
  execution::Row row = maker.make();
  row.insert(compiled->column, made.make(execution::ResultValue(std::move(list))));
  const std::vector<execution::Row> rows{std::move(row)};
  const std::vector<std::string> columns{compiled->column};
  auto out =
      QV_TRY(publish_resident_rows(plan, in, sink, GraphReadView(*in.graph), rows, columns, ResidentFamily::Range));
  return std::optional<ResidentReadOutput>(std::move(out));
}

}  // namespace qv::cypher::resident

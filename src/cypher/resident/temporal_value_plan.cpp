// The temporal value family on the backend: the compiled program runs, each
// output is checked against the kind its register must have, and the
// outputs become the statement's one row.

#include "cypher/resident/compiler_helpers.h"
#include "cypher/resident/decline.h"
#include "cypher/resident/pipeline_plan.h"
#include "cypher/resident/temporal_value_compile.h"
#include "cypher/view/graph_read_view.h"
#include "execution/row/binding.h"
#include "execution/row/row.h"
#include "execution/temporal/constructors.h"
#include "graph/catalog/name_catalog.h"

namespace qv::cypher::resident {
namespace {

using execution::ResultValue;
using types::ErrorCode;
using types::fail;
using types::ScalarValue;
using Family = execution::ResidentTemporalValueFunction;
using Attempt = types::Result<std::optional<ResidentReadOutput>>;
namespace kind = execution::temporal_kind;
namespace value = execution::temporal_value;

types::Error forged() {
  return types::Error(ErrorCode::CorruptStorage,
                      "resident temporal value program returned a forged output register kind or capacity");
}

std::string_view invalid_argument_message(Family family) {
  switch (family) {
    case Family::Date: return "InvalidArgumentValue: date requires an ISO calendar date string";
    case Family::LocalTime: return "InvalidArgumentValue: localtime requires an ISO local time string";
    case Family::Time: return "InvalidArgumentValue: time requires an ISO time with offset";
    case Family::LocalDateTime: return "InvalidArgumentValue: localdatetime requires an ISO local date-time";
    case Family::DateTime: return "InvalidArgumentValue: datetime requires an ISO-8601 value with an offset";
    case Family::Duration: return "InvalidArgumentValue: duration requires ISO-8601 P notation";
  }
  return "InvalidArgumentValue: duration requires ISO-8601 P notation";
}

bool is_invalid_argument(const execution::ResidentTemporalValue& v) {
  return std::holds_alternative<value::InvalidArgument>(v);
}

// Errors the host meets on the same arguments: it reports its own.
bool host_reports(const types::Error& e) {
  const auto code = e.code();
  return leaves_to_host(e) || code == ErrorCode::QueryType || code == ErrorCode::TemporalRange;
}

}  // namespace

types::Result<ScalarValue> decode_resident_temporal_value(const execution::ResidentTemporalValue& v,
                                                          const execution::ResidentTemporalRegisterKind& k,
                                                          Family family) {
  if (std::holds_alternative<value::Null>(v)) return ScalarValue::null();
  if (is_invalid_argument(v)) return fail(ErrorCode::QueryType, std::string(invalid_argument_message(family)));
  if (std::holds_alternative<kind::Integer>(k)) {
    if (const auto* i = std::get_if<value::Integer>(&v)) return ScalarValue::integer(i->value);
    return fail(forged());
  }
  if (std::holds_alternative<kind::Boolean>(k)) {
    if (const auto* b = std::get_if<value::Boolean>(&v)) return ScalarValue::boolean(b->value);
    return fail(forged());
  }
  if (const auto* s = std::get_if<kind::String>(&k)) {
    const auto* text = std::get_if<value::String>(&v);
    if (!text || text->text.size() > s->capacity_bytes) return fail(forged());
    return ScalarValue::string(text->text);
  }
  const auto& t = std::get<kind::Temporal>(k);
  switch (t.family) {
    case Family::Date:
      if (const auto* d = std::get_if<execution::DateValue>(&v)) return ScalarValue::date(d->days);
      break;
    case Family::LocalTime:
      if (const auto* l = std::get_if<execution::LocalTimeValue>(&v)) return ScalarValue::local_time(l->nanos);
      break;
    case Family::Time:
      if (const auto* z = std::get_if<execution::ZonedTimeValue>(&v))
        return ScalarValue::zoned_time(types::ZonedTime{z->nanos, z->offset_seconds});
      break;
    case Family::LocalDateTime:
      if (const auto* l = std::get_if<execution::LocalDateTimeValue>(&v))
        return ScalarValue::local_date_time(types::LocalDateTime{l->seconds, l->nanos});
      break;
    case Family::DateTime:
      if (const auto* f = std::get_if<value::FixedOffsetDateTime>(&v)) {
        std::string zone = QV_TRY(execution::resident_fixed_offset_timezone(f->offset_seconds));
        return ScalarValue::zoned_date_time(
            types::ZonedDateTime{f->seconds, f->nanos, types::SharedText::copy_of(zone)});
      }
      if (const auto* n = std::get_if<value::NamedDateTime>(&v)) {
        if (n->timezone.size() > t.zone_name_bytes) return fail(forged());
        return ScalarValue::zoned_date_time(
            types::ZonedDateTime{n->seconds, n->nanos, types::SharedText::copy_of(n->timezone)});
      }
      break;
    case Family::Duration:
      if (const auto* d = std::get_if<execution::DurationValue>(&v))
        return ScalarValue::duration(types::Duration{d->months, d->days, d->seconds, d->nanos});
      break;
  }
  return fail(forged());
}

std::optional<KeptTemporalParameters> keep_temporal_parameters(const Parameters& parameters) {
  // A parameter this large is compared on every run and kept as long as the
  // plan: past it the program is compiled afresh each run instead.
  constexpr std::size_t kMemoParameterValues = 1024;
  KeptTemporalParameters kept;
  std::size_t values = 0;
  for (const auto& [name, value] : parameters) {
    values += value_count_up_to(value, kMemoParameterValues);
    if (values > kMemoParameterValues) return std::nullopt;
    kept.emplace_back(name, value);
  }
  return kept;
}

bool same_temporal_parameters(const KeptTemporalParameters& kept, const Parameters& now) {
  if (now.size() != kept.size()) return false;
  auto at = kept.begin();
  for (const auto& [name, value] : now) {
    if (at->first != name || !identical_values(at->second, value)) return false;
    ++at;
  }
  return true;
}

namespace {

// What one compilation of a plan produced, kept in the plan's route memo: the
// projections, every parameter and the catalog it was compiled against, and
// the program with its outputs' registers, kinds and families. The clock's
// invocations are stamped with each run's instant.
struct TemporalValueMemo {
  std::vector<op::Project> projections;
  KeptTemporalParameters parameters;
  graph::Digest catalog{};
  CompiledResidentTemporalValuePlan compiled;
  std::vector<std::uint16_t> registers;
  std::vector<execution::ResidentTemporalRegisterKind> kinds;
  std::vector<std::size_t> clock_invocations;
};

// The projections of a plan the compiler reads, in order; none for a plan
// with any other operator.
std::optional<std::vector<const op::Project*>> projections_of(const PhysicalPlan& plan) {
  if (!plan.read_only || plan.at_time || !plan.union_branches.empty()) return std::nullopt;
  std::vector<const op::Project*> out;
  for (const auto& o : plan.operators) {
    if (o.kind() == PhysicalOperatorKind::CardinalityCheckpoint || o.kind() == PhysicalOperatorKind::Finish) continue;
    const auto* project = o.get<op::Project>();
    if (!project) return std::nullopt;
    out.push_back(project);
  }
  return out;
}

bool memo_fits(const TemporalValueMemo& memo, const PhysicalPlan& plan, const ResidentInputs& in) {
  const auto projections = projections_of(plan);
  if (!projections || projections->size() != memo.projections.size()) return false;
  for (std::size_t k = 0; k < projections->size(); ++k) {
    const auto& kept = memo.projections[k];
    const auto& now = *(*projections)[k];
    if (kept.extends_scope != now.extends_scope || !(kept.projection == now.projection)) return false;
  }
  if (!same_temporal_parameters(memo.parameters, *in.parameters)) return false;
  return memo.catalog == in.names->optimizer_generation();
}

// The memo of a compiled plan, and whether it may be kept: not when a
// parameter is too large to compare on every run.
types::Result<std::pair<TemporalValueMemo, bool>> memo_for(const PhysicalPlan& plan, const ResidentInputs& in,
                                                           CompiledResidentTemporalValuePlan compiled) {
  TemporalValueMemo memo;
  bool keep = true;
  if (const auto projections = projections_of(plan)) {
    for (const auto* p : *projections) memo.projections.push_back(*p);
  } else {
    keep = false;
  }
  if (auto kept = keep_temporal_parameters(*in.parameters)) {
    memo.parameters = std::move(*kept);
  } else {
    keep = false;
  }
  memo.catalog = in.names->optimizer_generation();
  memo.kinds = QV_TRY(execution::output_kinds(compiled.request));
  memo.registers = execution::effective_output_registers(compiled.request);
  for (std::size_t i = 0; i < compiled.request.invocations.size(); ++i)
    if (std::holds_alternative<execution::temporal_input::Current>(compiled.request.invocations[i].input))
      memo.clock_invocations.push_back(i);
  memo.compiled = std::move(compiled);
  return std::pair{std::move(memo), keep};
}

}  // namespace

Attempt run_temporal_value_plan(const PhysicalPlan& plan, const ResidentInputs& in, const execution::ResultSink* sink) {
  if (!in.backend->supports_native_temporal_value_program()) return decline(DeclineReason::BackendLacksCapability);
  std::shared_ptr<const TemporalValueMemo> memo =
      std::static_pointer_cast<const TemporalValueMemo>(load_route_memo(plan, ResidentFamily::TemporalValues));
  if (!memo || !memo_fits(*memo, plan, in)) {
    auto compiling = compile_temporal_values(plan, *in.parameters, in.statement_clock);
    if (!compiling) {
      // A program past its register bounds, or one whose kinds do not check,
      // is the host's to answer.
      if (leaves_to_host(compiling.error())) return decline(DeclineReason::HostAnswerDiffers);
      return std::unexpected(std::move(compiling).error());
    }
    // Only programs are kept: a plan this family does not take may be
    // another family's, whose memo stays.
    if (!*compiling) return decline();
    auto [made, keep] = QV_TRY(memo_for(plan, in, std::move(**compiling)));
    memo = std::make_shared<const TemporalValueMemo>(std::move(made));
    if (keep) store_route_memo(plan, ResidentFamily::TemporalValues, memo);
  }
  const CompiledResidentTemporalValuePlan& compiled = memo->compiled;
  // The clock's invocations read this statement's instant.
  std::optional<execution::ResidentTemporalValueProgramRequest> stamped;
  if (!memo->clock_invocations.empty()) {
    stamped = compiled.request;
    TemporalInstant instant{in.statement_clock, std::nullopt};
    const auto now = instant.get();
    for (const std::size_t i : memo->clock_invocations) stamped->invocations[i].input = now;
  }
  const auto& request = stamped ? *stamped : compiled.request;
  QV_CHECK(types::check_execution(*in.execution));
  // The host fails a budget of no rows with its own error.
  if (in.row_budget == 0) return decline(DeclineReason::Budget);
  auto ran = in.backend->execute_temporal_value_program(request, in.execution->cancellation);
  if (!ran) {
    if (host_reports(ran.error())) return decline();
    return std::unexpected(std::move(ran).error());
  }
  const std::vector<execution::ResidentTemporalValue>& values = *ran;
  const std::vector<std::uint16_t>& registers = memo->registers;
  const auto& kinds = memo->kinds;
  if (values.size() != compiled.columns.size() || registers.size() != values.size() || kinds.size() != values.size()) {
    return fail(ErrorCode::CorruptStorage, "resident temporal value program returned the wrong result column count");
  }
  // An argument the host's functions refuse: the host reports its own error.
  for (const auto& v : values)
    if (is_invalid_argument(v)) return decline();
  // One row: column k's one value is the k-th.
  std::vector<ResultValue> row;
  row.reserve(values.size());
  for (std::size_t k = 0; k < values.size(); ++k) {
    const Family family = compiled.request.invocations[registers[k]].function;
    row.emplace_back(QV_TRY(decode_resident_temporal_value(values[k], kinds[k], family)));
  }
  auto out = QV_TRY(
      publish_resident_columns(plan, in, sink, std::move(row), 1, compiled.columns, ResidentFamily::TemporalValues));
  return std::optional<ResidentReadOutput>(std::move(out));
}

}  // namespace qv::cypher::resident

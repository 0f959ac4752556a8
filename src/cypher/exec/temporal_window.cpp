#include "cypher/exec/temporal_window.h"

#include "cypher/exec/plan_driver.h"

#include "cypher/exec/row_support.h"

namespace qv::cypher::exec {
namespace {

using types::ErrorCode;
using types::ScalarValue;
using types::ValueKind;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

types::Result<std::int64_t> evaluate_elapsed(const Expression& e, const Row& row, const EvalEnv& env) {
  return elapsed_nanos_of(QV_TRY(evaluate_row_value(e, row, env)));
}

}  // namespace

types::Result<std::int64_t> event_time_of(const ResultValue& value) { return instant_of_value(value); }

types::Result<std::int64_t> elapsed_nanos_of(const ResultValue& value) {
  const ScalarValue* s = value.as_scalar();
  if (s && s->kind() == ValueKind::Integer) return s->as_integer();
  if (!s || s->kind() != ValueKind::Duration || s->as_duration().months != 0) {
    return types::fail(ErrorCode::TemporalRange, "fixed WINDOW requires an elapsed duration");
  }
  const auto d = s->as_duration();
  std::int64_t out;
  if (__builtin_mul_overflow(d.days, std::int64_t{86'400}, &out) || __builtin_add_overflow(out, d.seconds, &out) ||
      __builtin_mul_overflow(out, kNanosPerSecond, &out) ||
      __builtin_add_overflow(out, static_cast<std::int64_t>(d.nanos), &out)) {
    return types::fail(ErrorCode::TemporalRange, "duration overflow");
  }
  return out;
}

types::Result<graph::WindowSpec> resolved_window_spec(const WindowClause& clause, const Row& row, ExecutionState& state,
                                                      const ExecutionContext& context) {
  const EvalEnv env = EvalEnv::of(state, context);
  const std::int64_t width = QV_TRY(evaluate_elapsed(clause.width, row, env));
  std::int64_t every = width;
  if (clause.every) every = QV_TRY(evaluate_elapsed(*clause.every, row, env));
  // A tumbling window steps by its width whatever EVERY says.
  if (clause.kind == WindowSyntax::Tumbling) every = width;
  std::int64_t align = 0;
  if (clause.align) align = QV_TRY(event_time_of(QV_TRY(evaluate_row_value(*clause.align, row, env))));
  graph::WindowSpec spec;
  spec.kind = graph::FixedWindow{width, every};
  spec.align_nanos = align;
  spec.timezone = clause.timezone;
  spec.emit_empty = clause.emit_empty;
  spec.aggregates.bits = graph::AggregateSet::kAll;
  return spec;
}

void bind_bucket(Row& row, const std::string& variable, std::int64_t start, std::int64_t end) {
  std::vector<ResultValue::Map::Entry> entries;
  entries.emplace_back("end", ResultValue(ScalarValue::integer(end)));
  entries.emplace_back("start", ResultValue(ScalarValue::integer(start)));
  row.insert(variable, BindingValue(ResultValue(ResultValue::Map::from_entries(std::move(entries)))));
}

ResultValue sample_result(const graph::TemporalSample& sample) {
  std::vector<ResultValue::Map::Entry> entries;
  entries.emplace_back("time", ResultValue(ScalarValue::integer(sample.event_time_nanos)));
  entries.emplace_back("value", ResultValue(sample.value));
  return ResultValue(ResultValue::Map::from_entries(std::move(entries)));
}

types::Result<Rows> temporal_window(Rows rows, const WindowClause& clause, ExecutionState& state,
                                    const ExecutionContext& context) {
  const EvalEnv env = EvalEnv::of(state, context);
  const graph::WindowSpec spec =
      QV_TRY(resolved_window_spec(clause, rows.empty() ? Row() : rows.front(), state, context));
  std::vector<std::int64_t> times;
  times.reserve(rows.size());
  for (const Row& row : rows) {
    times.push_back(QV_TRY(event_time_of(QV_TRY(evaluate_row_value(clause.event_expression, row, env)))));
  }
  if (rows.empty()) return Rows{};
  const std::int64_t from = *std::min_element(times.begin(), times.end());
  std::int64_t to = *std::max_element(times.begin(), times.end());
  if (__builtin_add_overflow(to, std::int64_t{1}, &to)) {
    return types::fail(ErrorCode::TemporalRange, "WINDOW time range overflow");
  }
  const auto buckets = QV_TRY(graph::window_boundaries(from, to, spec));
  Rows out;
  for (const auto& bucket : buckets) {
    bool any = false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (times[i] < bucket.start_nanos || times[i] >= bucket.end_nanos) continue;
      Row copy = rows[i];
      bind_bucket(copy, clause.variable, bucket.start_nanos, bucket.end_nanos);
      out.push_back(std::move(copy));
      any = true;
    }
    if (!any && spec.emit_empty) {
      Row marker;
      bind_bucket(marker, clause.variable, bucket.start_nanos, bucket.end_nanos);
      marker.insert(std::string(kWindowEmptyMarker), BindingValue::absent());
      out.push_back(std::move(marker));
    }
  }
  return out;
}

}  // namespace qv::cypher::exec

#include "cypher/exec/aggregates.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "cypher/view/render_view.h"
#include "execution/result/order.h"
#include "types/ascii.h"
#include "types/float_bits.h"

namespace qv::cypher::exec {
namespace {

using types::ErrorCode;
using types::ScalarValue;
using types::ValueKind;

constexpr const char* kSumNonNumeric = "numeric aggregate received a non-numeric value";
constexpr const char* kNumericRequired = "numeric value required";
constexpr const char* kPercentileRange = "NumberOutOfRange: percentile must be finite and in 0..=1";

ResultValue float_value(double v) { return ResultValue(ScalarValue::float_(types::canonicalize_nan(v))); }

// An integer or float as a float; none for anything else.
std::optional<double> number_of(const ResultValue& v) {
  const ScalarValue* s = v.as_scalar();
  if (!s) return std::nullopt;
  if (s->kind() == ValueKind::Integer) return static_cast<double>(s->as_integer());
  if (s->kind() == ValueKind::Float) return s->as_float();
  return std::nullopt;
}

types::Result<double> percentile_of(const ResultValue& v) {
  auto p = number_of(v);
  if (!p) return types::fail(ErrorCode::QueryType, kNumericRequired);
  if (!std::isfinite(*p) || *p < 0.0 || *p > 1.0) return types::fail(ErrorCode::QueryType, kPercentileRange);
  return *p;
}

// IEEE-754 total order as a signed integer: -NaN < -inf < ... < -0.0 < +0.0
// < ... < +inf < +NaN.
std::int64_t total_order_bits(double x) noexcept {
  auto bits = std::bit_cast<std::int64_t>(x);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// The keys a DISTINCT aggregate has seen. Past some thousands of keys they
// are spread over sets by their hash, so that a set's growth (a rehash of
// every key it holds) stays a small part of the work between two polls.
class SeenKeys {
 public:
  // True when `key` had not been seen (it now has).
  bool insert(std::string_view key) {
    Set& set = spread_.empty() ? one_ : spread_[shard(key)];
    // Looked up first: most keys come again, and a hit then allocates nothing.
    if (set.find(key) != set.end()) return false;
    set.emplace(key);
    if (spread_.empty() && one_.size() > kSpreadAt) spread();
    return true;
  }

 private:
  static constexpr std::size_t kSpreadAt = std::size_t{1} << 16;
  static constexpr std::size_t kShards = 64;
  using Set = std::unordered_set<std::string, KeyHash, std::equal_to<>>;

  // The hash's top bits: the sets' buckets take its residue.
  static std::size_t shard(std::string_view key) noexcept {
    return static_cast<std::size_t>(static_cast<std::uint64_t>(KeyHash{}(key)) >> 58);
  }
  void spread() {
    std::vector<Set> sets(kShards);
    for (Set& set : sets) set.reserve(2 * kSpreadAt / kShards);
    while (!one_.empty()) {
      auto node = one_.extract(one_.begin());
      sets[shard(node.value())].insert(std::move(node));
    }
    spread_ = std::move(sets);
  }

  Set one_;
  std::vector<Set> spread_;
};
static_assert(sizeof(std::size_t) == 8, "the shard takes the top six bits of a 64-bit hash");

bool visible_entity(const BindingValue& binding, const GraphReadView& view) {
  if (const auto* n = binding.as_node()) return view.node_dense(n->row).has_value();
  if (const auto* e = binding.as_relationship()) return view.edge_dense(e->row).has_value();
  return false;
}

}  // namespace

std::optional<AggregateKind> aggregate_kind(const std::vector<std::string>& name) {
  if (name.size() != 1) return std::nullopt;
  static constexpr std::pair<std::string_view, AggregateKind> kNames[] = {
      {"count", AggregateKind::Count},
      {"sum", AggregateKind::Sum},
      {"avg", AggregateKind::Avg},
      {"min", AggregateKind::Min},
      {"max", AggregateKind::Max},
      {"collect", AggregateKind::Collect},
      {"stdev", AggregateKind::Stdev},
      {"stdevp", AggregateKind::StdevP},
      {"variance", AggregateKind::Variance},
      {"variancep", AggregateKind::VarianceP},
      {"percentilecont", AggregateKind::PercentileCont},
      {"percentiledisc", AggregateKind::PercentileDisc},
  };
  for (const auto& [text, kind] : kNames) {
    if (types::ascii_iequals(name[0], text)) return kind;
  }
  return std::nullopt;
}

// ---- over gathered values

types::Result<ResultValue> aggregate_sum(std::span<const ResultValue> values) {
  std::int64_t total = 0;
  bool float_mode = false;
  CompensatedSum sum;
  for (const auto& v : values) {
    const ScalarValue* s = v.as_scalar();
    if (s && s->kind() == ValueKind::Integer && !float_mode) {
      if (__builtin_add_overflow(total, s->as_integer(), &total)) {
        return types::fail(ErrorCode::QueryType, "integer aggregate sum overflow");
      }
      continue;
    }
    auto x = number_of(v);
    if (!x) return types::fail(ErrorCode::QueryType, kSumNonNumeric);
    if (!float_mode) {
      float_mode = true;
      sum.sum = static_cast<double>(total);
    }
    sum.add(*x);
  }
  if (!float_mode) return ResultValue(ScalarValue::integer(total));
  return float_value(sum.value());
}

types::Result<ResultValue> aggregate_average(std::span<const ResultValue> values) {
  if (values.empty()) return ResultValue();
  CompensatedSum sum;
  for (const auto& v : values) {
    auto x = number_of(v);
    if (!x) return types::fail(ErrorCode::QueryType, kNumericRequired);
    sum.add(*x);
  }
  return float_value(sum.value() / static_cast<double>(values.size()));
}

types::Result<ResultValue> aggregate_percentile(std::span<const ResultValue> values, bool continuous, double p) {
  if (!std::isfinite(p) || p < 0.0 || p > 1.0) return types::fail(ErrorCode::QueryType, kPercentileRange);
  if (values.empty()) return ResultValue();
  struct Entry {
    std::int64_t order;
    std::size_t position;
    double value;
  };
  std::vector<Entry> sorted;
  sorted.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto x = number_of(values[i]);
    if (!x) return types::fail(ErrorCode::QueryType, kNumericRequired);
    sorted.push_back({total_order_bits(*x), i, *x});
  }
  // Distinct positions make every pair different, so any sort gives one order.
  std::sort(sorted.begin(), sorted.end(), [](const Entry& a, const Entry& b) {
    return a.order != b.order ? a.order < b.order : a.position < b.position;
  });
  const std::size_t n = sorted.size();
  if (continuous) {
    const double i = p * static_cast<double>(n - 1);
    const auto lo = static_cast<std::size_t>(std::floor(i));
    const auto hi = static_cast<std::size_t>(std::ceil(i));
    const double low = sorted[lo].value;
    return float_value(low + (i - static_cast<double>(lo)) * (sorted[hi].value - low));
  }
  std::size_t k = 0;
  if (p != 0.0) {
    const double rank = std::ceil(p * static_cast<double>(n));
    k = rank >= static_cast<double>(n) ? n - 1 : static_cast<std::size_t>(rank) - 1;
  }
  return values[sorted[k].position];
}

// ---- one call over one group

AggregateCall::AggregateCall(const expr::Function& c) : call(&c), kind(*aggregate_kind(c.name)) {
  if (!c.arguments.empty()) {
    if (c.arguments[0].kind() == ExpressionKind::Star) {
      star = true;
    } else {
      argument = &c.arguments[0];
      if (const auto* v = argument->get<expr::Variable>()) variable.emplace(v->name);
    }
  }
  if ((kind == AggregateKind::PercentileCont || kind == AggregateKind::PercentileDisc) && c.arguments.size() >= 2) {
    percentile = &c.arguments[1];
  }
}

struct AggregateAccumulator::Extra {
  std::optional<types::Error> gather_error;
  std::optional<types::Error> compute_error;
  std::optional<types::Error> percentile_error;
  std::optional<double> p;
  std::optional<ResultValue> best;  // min and max
  std::vector<ResultValue> values;  // percentiles
  BindingValue::List collected;     // collect
  SeenKeys distinct;
  std::string key;
};

AggregateAccumulator::AggregateAccumulator() = default;
AggregateAccumulator::AggregateAccumulator(AggregateAccumulator&&) noexcept = default;
AggregateAccumulator& AggregateAccumulator::operator=(AggregateAccumulator&&) noexcept = default;
AggregateAccumulator::~AggregateAccumulator() = default;

AggregateAccumulator::Extra& AggregateAccumulator::extra() {
  if (!extra_) extra_ = std::make_unique<Extra>();
  return *extra_;
}

void AggregateAccumulator::compute_error(std::string message) {
  auto& e = extra();
  if (!e.compute_error) e.compute_error.emplace(ErrorCode::QueryType, std::move(message));
}

bool AggregateAccumulator::distinct_seen(const ResultValue& value) {
  auto& e = extra();
  e.key.clear();
  equality_key::append_value(e.key, value);
  return !e.distinct.insert(e.key);
}

void AggregateAccumulator::gather(const AggregateCall& call, const ResultValue& value) {
  if (call.call->distinct && distinct_seen(value)) return;
  if (extra_ && extra_->compute_error) return;
  switch (call.kind) {
    case AggregateKind::Count: ++n_; return;
    case AggregateKind::Sum: {
      const ScalarValue* s = value.as_scalar();
      if (s && s->kind() == ValueKind::Integer && !float_mode_) {
        if (__builtin_add_overflow(integer_total_, s->as_integer(), &integer_total_)) {
          compute_error("integer aggregate sum overflow");
        }
        return;
      }
      auto x = number_of(value);
      if (!x) return compute_error(kSumNonNumeric);
      add_float_to_sum(*x);
      return;
    }
    case AggregateKind::Avg: {
      auto x = number_of(value);
      if (!x) return compute_error(kNumericRequired);
      float_sum_.add(*x);
      ++n_;
      return;
    }
    case AggregateKind::Min:
    case AggregateKind::Max: {
      auto& best = extra().best;
      if (!best) {
        best = value;
        return;
      }
      auto c = execution::total_compare(value, *best);
      if (call.kind == AggregateKind::Min ? c < 0 : c > 0) best = value;
      return;
    }
    case AggregateKind::Stdev:
    case AggregateKind::StdevP:
    case AggregateKind::Variance:
    case AggregateKind::VarianceP: {
      auto x = number_of(value);
      if (!x) return compute_error(kNumericRequired);
      ++n_;
      const double d = *x - mean_;
      mean_ = mean_ + d / static_cast<double>(n_);
      m2_ = m2_ + d * (*x - mean_);
      return;
    }
    case AggregateKind::PercentileCont:
    case AggregateKind::PercentileDisc: extra().values.push_back(value); return;
    case AggregateKind::Collect: return;  // gathered as bindings
  }
}

// The numeric kinds straight from a scalar; the rest (and DISTINCT) box it.
void AggregateAccumulator::gather_scalar(const AggregateCall& call, ScalarValue&& value) {
  if (call.call->distinct || (extra_ && extra_->compute_error)) return gather(call, ResultValue(std::move(value)));
  const ValueKind kind = value.kind();
  switch (call.kind) {
    case AggregateKind::Count: ++n_; return;
    case AggregateKind::Sum:
      if (kind == ValueKind::Integer && !float_mode_) {
        if (__builtin_add_overflow(integer_total_, value.as_integer(), &integer_total_)) {
          compute_error("integer aggregate sum overflow");
        }
        return;
      }
      if (kind == ValueKind::Float) {
        add_float_to_sum(value.as_float());
        return;
      }
      break;
    case AggregateKind::Avg:
      if (kind == ValueKind::Integer) {
        float_sum_.add(static_cast<double>(value.as_integer()));
        ++n_;
        return;
      }
      if (kind == ValueKind::Float) {
        float_sum_.add(value.as_float());
        ++n_;
        return;
      }
      break;
    default: break;
  }
  gather(call, ResultValue(std::move(value)));
}

void AggregateAccumulator::assign_exact(const AggregateCall& call, std::uint64_t rows, std::uint64_t values,
                                        std::int64_t total) {
  if (extra_ || stopped_ || float_mode_) types::panic("an exact aggregate state over a group with errors or sets");
  rows_seen_ = true;
  if (call.star) {
    n_ = rows;
    return;
  }
  switch (call.kind) {
    case AggregateKind::Count: n_ = values; return;
    case AggregateKind::Sum: integer_total_ = total; return;
    case AggregateKind::Avg:
      n_ = values;
      float_sum_ = CompensatedSum{static_cast<double>(total), 0.0};
      return;
    default: types::panic("an exact aggregate state for a call that has none");
  }
}

bool AggregateAccumulator::add_copies(const AggregateCall& call, const Row& row, const ScalarValue* value,
                                      std::uint64_t copies) {
  if (stopped_ || call.percentile) return false;
  if ((call.call->distinct || call.kind == AggregateKind::Min || call.kind == AggregateKind::Max) && !call.star &&
      value != nullptr && !(extra_ && extra_->gather_error)) {
    // DISTINCT has seen the value, and a minimum or maximum is already the
    // better of itself and it: the same value again changes nothing.
    rows_seen_ = true;
    return true;
  }
  if (extra_ || call.call->distinct) return false;
  std::uint64_t n = 0;
  if (call.star) {
    if (carries_window_empty_marker(row) || __builtin_add_overflow(n_, copies, &n)) return false;
    n_ = n;
  } else if (value == nullptr) {
    return false;
  } else if (value->is_null()) {
    // Nothing to gather, as for each copy.
  } else if (call.kind == AggregateKind::Count) {
    if (__builtin_add_overflow(n_, copies, &n)) return false;
    n_ = n;
  } else if (call.kind == AggregateKind::Sum && value->kind() == ValueKind::Integer && !float_mode_) {
    // The running totals of one value added over and over move one way, so
    // they all fit when the last one does.
    std::int64_t times = 0;
    std::int64_t product = 0;
    std::int64_t total = 0;
    if (__builtin_add_overflow(copies, 0, &times) || __builtin_mul_overflow(value->as_integer(), times, &product) ||
        __builtin_add_overflow(integer_total_, product, &total)) {
      return false;
    }
    integer_total_ = total;
  } else if (call.kind == AggregateKind::Avg && value->kind() == ValueKind::Integer) {
    // While every running sum is an integer within 2^53, each add is exact
    // and adds zero to the compensation. The sums move one way, so the last
    // one bounds them all.
    constexpr std::int64_t kExact = std::int64_t{1} << 53;
    const double held = float_sum_.sum;
    const std::int64_t x = value->as_integer();
    if (!(std::abs(held) <= static_cast<double>(kExact)) || std::trunc(held) != held || x > kExact || x < -kExact) {
      return false;
    }
    std::int64_t times = 0;
    std::int64_t product = 0;
    std::int64_t total = 0;
    if (__builtin_add_overflow(copies, 0, &times) || __builtin_mul_overflow(x, times, &product) ||
        __builtin_add_overflow(static_cast<std::int64_t>(held), product, &total) || total > kExact || total < -kExact ||
        __builtin_add_overflow(n_, copies, &n)) {
      return false;
    }
    float_sum_.sum = static_cast<double>(total);
    float_sum_.compensation += 0.0;
    n_ = n;
  } else {
    return false;
  }
  rows_seen_ = true;
  return true;
}

void AggregateAccumulator::add_count_slow() {
  rows_seen_ = true;
  if (extra_->compute_error) return;
  ++n_;
}

bool AggregateAccumulator::add_floats(const AggregateCall& call, std::span<const double> values) {
  if (stopped_ || extra_ || call.call->distinct) return false;
  if (call.kind != AggregateKind::Sum && call.kind != AggregateKind::Avg) return false;
  if (values.empty()) return true;
  rows_seen_ = true;
  if (call.kind == AggregateKind::Sum) {
    add_float_to_sum(values.front());
    for (const double x : values.subspan(1)) float_sum_.add(x);
    return true;
  }
  for (const double x : values) float_sum_.add(x);
  n_ += values.size();
  return true;
}

void AggregateAccumulator::add_value_slow(const AggregateCall& call, const LaneValue& v) {
  gather_scalar(call, v.value());
}

void AggregateAccumulator::add_overflow() { compute_error("integer aggregate sum overflow"); }

void AggregateAccumulator::check_percentile(const AggregateCall& call, const Row& row, const EvalEnv& env) {
  if (!call.percentile) return;
  auto& e = extra();
  if (e.percentile_error) return;
  auto fail = [&](types::Error error) { e.percentile_error = std::move(error); };
  auto binding = evaluate_row_binding(*call.percentile, row, env);
  if (!binding) return fail(std::move(binding.error()));
  auto value = execution::binding_to_result(*binding, RenderView(env.view));
  if (!value) return fail(std::move(value.error()));
  auto p = percentile_of(*value);
  if (!p) return fail(std::move(p.error()));
  if (!e.p) {
    e.p = *p;
  } else if (*e.p != *p) {
    fail(types::Error(ErrorCode::QueryType, "percentile argument must be constant within each group"));
  }
}

// collect keeps bindings, so entities keep their identity in the list.
types::Result<void> AggregateAccumulator::collect(const AggregateCall& call, const BindingValue* bound,
                                                  BindingValue& evaluated, const EvalEnv& env) {
  if (!bound || bound->is_absent()) return {};
  if (const ResultValue* plain = bound->as_value(); plain && plain->is_null()) return {};
  if (call.call->distinct) {
    ResultValue value = QV_TRY(execution::binding_to_result(*bound, RenderView(env.view)));
    if (distinct_seen(value)) return {};
  }
  extra().collected.push_back(bound == &evaluated ? std::move(evaluated) : *bound);
  return {};
}

void AggregateAccumulator::add_row(const AggregateCall& call, const Row& row, const EvalEnv& env) {
  if (stopped_) return;
  rows_seen_ = true;
  auto stop = [&](types::Error error) {
    extra().gather_error = std::move(error);
    stopped_ = true;
  };
  if (call.star) {
    if (!carries_window_empty_marker(row)) {
      if (call.call->distinct || (extra_ && extra_->compute_error)) {
        gather(call, ResultValue(ScalarValue::integer(1)));
      } else {
        ++n_;
      }
    }
  } else if (call.argument) {
    if (!call.variable && call.kind != AggregateKind::Collect) {
      // A plain scalar argument is gathered without boxing it as a binding.
      ScalarValue s;
      auto scalar = evaluate_scalar(*call.argument, row, env, s);
      if (!scalar) return stop(std::move(scalar.error()));
      if (*scalar) {
        if (!s.is_null()) gather_scalar(call, std::move(s));
        return check_percentile(call, row, env);
      }
    }
    const BindingValue* bound = nullptr;
    BindingValue evaluated;
    if (call.variable) {
      bound = call.variable->find(row);
    } else {
      auto b = evaluate_row_binding(*call.argument, row, env);
      if (!b) return stop(std::move(b.error()));
      evaluated = std::move(*b);
      bound = &evaluated;
    }
    if (call.kind == AggregateKind::Collect) {
      if (auto r = collect(call, bound, evaluated, env); !r) return stop(std::move(r.error()));
    } else if (bound && !bound->is_absent()) {
      if (const ResultValue* plain = bound->as_value()) {
        if (!plain->is_null()) gather(call, *plain);
      } else if (call.kind == AggregateKind::Count && visible_entity(*bound, env.view)) {
        // count needs only that the value is there, and DISTINCT its key:
        // a visible entity is neither copied nor materialised for that.
        if (call.call->distinct) {
          auto& e = extra();
          e.key.clear();
          if (auto r = append_binding_key(e.key, *bound, env.view); !r) return stop(std::move(r.error()));
          if (!e.distinct.insert(e.key)) return check_percentile(call, row, env);
        }
        ++n_;
      } else {
        auto r = execution::binding_to_result(*bound, RenderView(env.view));
        if (!r) return stop(std::move(r.error()));
        if (!r->is_null()) gather(call, *r);
      }
    }
  }
  check_percentile(call, row, env);
}

void AggregateAccumulator::add_row_evaluated(const AggregateCall& call, const Row& row, const EvalEnv& env,
                                             const types::Result<bool>& scalar, const ScalarValue& value) {
  if (stopped_) return;
  if (!scalar) {
    rows_seen_ = true;
    extra().gather_error = scalar.error();
    stopped_ = true;
    return;
  }
  if (!*scalar) return add_row(call, row, env);
  rows_seen_ = true;
  if (!value.is_null()) gather_scalar(call, ScalarValue(value));
  check_percentile(call, row, env);
}

types::Result<BindingValue> AggregateAccumulator::finish(const AggregateCall& call, const EvalEnv& env) {
  if (extra_ && extra_->gather_error) return std::unexpected(*extra_->gather_error);
  const bool percentile = call.kind == AggregateKind::PercentileCont || call.kind == AggregateKind::PercentileDisc;
  if (percentile) {
    if (!call.percentile) {
      return types::fail(ErrorCode::QueryType, "percentile aggregate requires value and percentile arguments");
    }
    // A group without rows reads its percentile from an empty row.
    if (!rows_seen_) check_percentile(call, Row(), env);
    auto& e = extra();
    if (e.percentile_error) return std::unexpected(*e.percentile_error);
    ResultValue v = QV_TRY(aggregate_percentile(e.values, call.kind == AggregateKind::PercentileCont, *e.p));
    return untrusted_result_binding(std::move(v));
  }
  if (extra_ && extra_->compute_error) return std::unexpected(*extra_->compute_error);
  auto value = [](ResultValue v) { return untrusted_result_binding(std::move(v)); };
  switch (call.kind) {
    case AggregateKind::Count: return value(ScalarValue::integer(static_cast<std::int64_t>(n_)));
    case AggregateKind::Sum:
      return value(float_mode_ ? float_value(float_sum_.value()) : ResultValue(ScalarValue::integer(integer_total_)));
    case AggregateKind::Avg:
      if (n_ == 0) return value(ResultValue());
      return value(float_value(float_sum_.value() / static_cast<double>(n_)));
    case AggregateKind::Min:
    case AggregateKind::Max:
      if (!extra_ || !extra_->best) return value(ResultValue());
      return value(std::move(*extra_->best));
    case AggregateKind::Collect:
      if (!extra_) return BindingValue(BindingValue::List{});
      return BindingValue(std::move(extra_->collected));
    case AggregateKind::Stdev:
    case AggregateKind::StdevP:
    case AggregateKind::Variance:
    case AggregateKind::VarianceP: {
      const bool sample = call.kind == AggregateKind::Stdev || call.kind == AggregateKind::Variance;
      if (n_ == 0 || (sample && n_ == 1)) return value(ResultValue());
      const double divisor = static_cast<double>(sample ? n_ - 1 : n_);
      double variance = m2_ / divisor;
      if (std::isnan(variance) || variance < 0.0) variance = 0.0;
      const bool deviation = call.kind == AggregateKind::Stdev || call.kind == AggregateKind::StdevP;
      return value(float_value(deviation ? std::sqrt(variance) : variance));
    }
    case AggregateKind::PercentileCont:
    case AggregateKind::PercentileDisc: break;
  }
  return types::fail(ErrorCode::Internal, "aggregate dispatch is inconsistent");
}

types::Result<BindingValue> evaluate_aggregate_root(const expr::Function& call, std::span<const Row> rows,
                                                    ExecutionState& state, const ExecutionContext& context) {
  if (!aggregate_kind(call.name)) return types::fail(ErrorCode::Internal, "aggregate dispatch is inconsistent");
  const EvalEnv env = EvalEnv::of(state, context);
  AggregateCall analysed(call);
  AggregateAccumulator accumulator;
  for (const Row& row : rows) accumulator.add_row(analysed, row, env);
  return accumulator.finish(analysed, env);
}

// ---- percentile preflight

types::Result<void> preflight_percentile_arguments(Expression& expression, const ContextFreeTest& context_free,
                                                   const EvalEnv& env) {
  std::vector<Expression*> stack{&expression};
  std::vector<const Expression*> children;
  while (!stack.empty()) {
    Expression* e = stack.back();
    stack.pop_back();
    if (auto* f = e->get<expr::Function>()) {
      // Reserved pattern calls hold encoded patterns, not expressions to fold.
      if (!f->distinct && f->name.size() == 1 &&
          (Expression::pattern_predicate_pattern(*e) || Expression::pattern_comprehension_parts(*e))) {
        continue;
      }
      auto kind = aggregate_kind(f->name);
      if ((kind == AggregateKind::PercentileCont || kind == AggregateKind::PercentileDisc) &&
          f->arguments.size() >= 2 && context_free(f->arguments[1], env.context.parameters)) {
        Expression& argument = f->arguments[1];
        ResultValue value = QV_TRY(evaluate_with_temporal(argument, Row(), env));
        QV_CHECK(percentile_of(value));
        if (argument.kind() != ExpressionKind::Parameter) {
          const ScalarValue& s = *value.as_scalar();
          argument = Expression::literal(s.kind() == ValueKind::Integer ? LiteralValue::integer(s.as_integer())
                                                                        : LiteralValue::real(s.as_float()));
        }
      }
    }
    children.clear();
    append_children(*e, children);
    // The tree is ours to change; the child list only reads it.
    for (std::size_t i = children.size(); i-- > 0;) stack.push_back(const_cast<Expression*>(children[i]));
  }
  return {};
}

}  // namespace qv::cypher::exec

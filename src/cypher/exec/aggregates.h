#pragma once
// The twelve aggregate functions over the values of one group, computed in
// one pass as rows arrive, and the check of constant percentile arguments
// before a plan runs.
//
// Sums and means use compensated (Neumaier) summation and deviations use
// Welford's update; docs/aggregates.md fixes the arithmetic that every other
// route computing these aggregates must reproduce bit for bit.

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cypher/exec/evaluator.h"
#include "cypher/exec/evaluator_rows.h"
#include "cypher/exec/operators.h"
#include "cypher/exec/row_support.h"
#include "types/compensated_sum.h"

namespace qv::cypher::exec {

enum class AggregateKind : std::uint8_t {
  Count,
  Sum,
  Avg,
  Min,
  Max,
  Collect,
  Stdev,
  StdevP,
  Variance,
  VarianceP,
  PercentileCont,
  PercentileDisc,
};

// The aggregate a call names (one name part, ASCII letters in any case).
std::optional<AggregateKind> aggregate_kind(const std::vector<std::string>& name);

using types::CompensatedSum;

// Over gathered values (nulls already skipped), in row order.
types::Result<ResultValue> aggregate_sum(std::span<const ResultValue> values);
types::Result<ResultValue> aggregate_average(std::span<const ResultValue> values);
types::Result<ResultValue> aggregate_percentile(std::span<const ResultValue> values, bool continuous, double p);

// One aggregate call, analysed once for every group it runs over.
struct AggregateCall {
  explicit AggregateCall(const expr::Function& call);

  const expr::Function* call;
  AggregateKind kind;
  bool star = false;                       // count(*): one per row
  const Expression* argument = nullptr;    // the values; none for a call without arguments
  const Expression* percentile = nullptr;  // percentileCont and percentileDisc
  // Set when the argument is a plain variable, read from the row directly.
  mutable std::optional<VariableLookup> variable;
};

// The state of one aggregate call over one group. Rows are added in group
// order; the first error of gathering or computing is kept and reported by
// `finish`, in the order the gathered-then-computed form would meet them.
class AggregateAccumulator {
 public:
  AggregateAccumulator();
  AggregateAccumulator(AggregateAccumulator&&) noexcept;
  AggregateAccumulator& operator=(AggregateAccumulator&&) noexcept;
  ~AggregateAccumulator();

  void add_row(const AggregateCall& call, const Row& row, const EvalEnv& env);
  // The same with the call's argument already tried on the scalar fast path
  // for this row (`scalar` holds whether it answered, or its error), so that
  // calls over one argument evaluate it once.
  void add_row_evaluated(const AggregateCall& call, const Row& row, const EvalEnv& env,
                         const types::Result<bool>& scalar, const types::ScalarValue& value);
  // count(*) (not DISTINCT) of one row that carries no window-empty marker:
  // what add_row counts for it, without a row.
  [[gnu::always_inline]] void count_row() {
    if (stopped_) return;
    if (extra_) return add_count_slow();
    rows_seen_ = true;
    ++n_;
  }
  // A row's argument value from a block lane, for a call that is neither a
  // percentile nor collect and whose argument is not a plain variable: what
  // add_row gathers for that value, the common numeric cases without boxing.
  [[gnu::always_inline]] void add_value(const AggregateCall& call, const LaneValue& v) {
    if (stopped_) return;
    rows_seen_ = true;
    if (v.kind == types::ValueKind::Null) return;
    // Without extra state there is no DISTINCT set and no error yet.
    if (!extra_ && !call.call->distinct) {
      switch (call.kind) {
        case AggregateKind::Count: ++n_; return;
        case AggregateKind::Sum:
          if (v.kind == types::ValueKind::Integer && !float_mode_) {
            if (__builtin_add_overflow(integer_total_, v.i, &integer_total_)) add_overflow();
            return;
          }
          if (v.kind == types::ValueKind::Float) {
            add_float_to_sum(v.f);
            return;
          }
          break;
        case AggregateKind::Avg:
          if (v.kind == types::ValueKind::Integer) {
            float_sum_.add(static_cast<double>(v.i));
            ++n_;
            return;
          }
          if (v.kind == types::ValueKind::Float) {
            float_sum_.add(v.f);
            ++n_;
            return;
          }
          break;
        default: break;
      }
    }
    add_value_slow(call, v);
  }
  // Floats of rows in row order, none null, for sum or avg (not DISTINCT):
  // what add_value leaves for each in turn, the same additions in the same
  // order. False, and nothing changed, for other calls or where an error or
  // DISTINCT state is held.
  bool add_floats(const AggregateCall& call, std::span<const double> values);
  // The state that adding a group's rows one at a time leaves for count(*),
  // or count, sum or avg (not DISTINCT) of integer values, when no sum
  // overflows and every running sum of an average is exact in a double:
  // `rows` rows, `values` of them not null, summing to `total`. Replaces
  // what was added before; no error or DISTINCT state may be held.
  void assign_exact(const AggregateCall& call, std::uint64_t rows, std::uint64_t values, std::int64_t total);
  // `copies` more rows like the last one added, whose argument answered on
  // the scalar fast path with `value` (none for count(*)), in one step: what
  // as many add_row calls leave for count, count(*), an integer sum, min,
  // max, an average of integers (no error yet) and any DISTINCT call. False, and
  // nothing changed, where the rows must be added one at a time: other
  // calls, a product or total past 64 bits, where only the adds in order say
  // whether and where a sum overflows, or an average whose running sums
  // leave the integers a double holds exactly.
  bool add_copies(const AggregateCall& call, const Row& row, const types::ScalarValue* value, std::uint64_t copies);
  // The call's value; collect's list keeps entity references.
  types::Result<BindingValue> finish(const AggregateCall& call, const EvalEnv& env);

 private:
  struct Extra;
  Extra& extra();
  void gather(const AggregateCall& call, const ResultValue& value);
  void gather_scalar(const AggregateCall& call, types::ScalarValue&& value);
  types::Result<void> collect(const AggregateCall& call, const BindingValue* bound, BindingValue& evaluated,
                              const EvalEnv& env);
  void compute_error(std::string message);
  bool distinct_seen(const ResultValue& value);
  void check_percentile(const AggregateCall& call, const Row& row, const EvalEnv& env);
  void add_count_slow();
  void add_value_slow(const AggregateCall& call, const LaneValue& v);
  void add_overflow();
  // A float into a sum: the integers summed so far, if any, become its start.
  void add_float_to_sum(double x) {
    if (!float_mode_) {
      float_mode_ = true;
      float_sum_.sum = static_cast<double>(integer_total_);
    }
    float_sum_.add(x);
  }

  std::uint64_t n_ = 0;
  std::int64_t integer_total_ = 0;
  double mean_ = 0;
  double m2_ = 0;
  CompensatedSum float_sum_;
  bool float_mode_ = false;
  bool stopped_ = false;  // gathering failed: later rows are not read
  bool rows_seen_ = false;
  std::unique_ptr<Extra> extra_;
};

// The value of an aggregate call over a group's rows (collect included).
types::Result<BindingValue> evaluate_aggregate_root(const expr::Function& call, std::span<const Row> rows,
                                                    ExecutionState& state, const ExecutionContext& context);

// Checks and folds constant percentile arguments before a plan runs: the
// second argument of every percentileCont and percentileDisc call that
// `context_free` accepts is evaluated once without a row, must be a number
// in 0..=1, and unless it is a parameter is replaced by its literal.
using ContextFreeTest = std::function<bool(const Expression&, const Parameters&)>;
types::Result<void> preflight_percentile_arguments(Expression& expression, const ContextFreeTest& context_free,
                                                   const EvalEnv& env);

}  // namespace qv::cypher::exec

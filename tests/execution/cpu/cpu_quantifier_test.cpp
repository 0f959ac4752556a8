#include "execution/cpu/cpu_quantifier.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace qv::execution {
namespace {

using types::ErrorCode;
using V = ResidentQuantifierValue;
using E = ResidentQuantifierExpression;
using B = ResidentQuantifierBinary;
using Stage = ResidentQuantifierStage;

E lit(V v) { return E::of_literal(std::move(v)); }
E bin(E a, B op, E b) { return E::of_binary(std::move(a), op, std::move(b)); }
E predicate(ResidentQuantifierKind kind, V list, E body) {
  E e;
  e.kind = E::Kind::Predicate;
  e.quantifier = kind;
  e.slot = 1;
  e.children.push_back(lit(std::move(list)));
  e.children.push_back(std::move(body));
  return e;
}
V ints(std::initializer_list<std::int64_t> xs) {
  std::vector<V> items;
  for (auto x : xs) items.push_back(V::of_integer(x));
  return V::of_list(std::move(items));
}
const double kNaN = std::numeric_limits<double>::quiet_NaN();

ResidentQuantifierProgramRequest request_of(ResidentQuantifierSource source, std::vector<Stage> stages,
                                            ResidentQuantifierSlot output, std::uint64_t max_rows) {
  ResidentQuantifierProgram p;
  p.slot_count = 8;
  p.stages = std::move(stages);
  p.outputs.push_back({"v", output});
  auto r =
      ResidentQuantifierProgramRequest::build_with_source({}, {3, 4}, std::move(source), std::move(p), max_rows, 64, 0);
  EXPECT_TRUE(r) << r.error().message();
  return *r;
}

types::Result<V> evaluate(E e) {
  Stage s;
  s.kind = Stage::Kind::Project;
  s.bindings.push_back({0, std::move(e)});
  types::CancellationToken cancel;
  const auto result = QV_TRY(execute_cpu_quantifier_program(request_of({}, {s}, 0, 1), cancel));
  return result.rows.at(0).at(0);
}

// The host's answers: numbers compare exactly across integer and float, a
// NaN is unordered and equal to nothing, zeros of both signs are equal, null
// propagates, and list predicates are three-valued.
TEST(CpuQuantifier, OperatorsFollowTheHost) {
  const V t = V::of_boolean(true), f = V::of_boolean(false), null = V::null();
  struct Case {
    const char* name;
    E expression;
    V expected;
  };
  const std::int64_t big = (std::int64_t{1} << 53) + 1;
  for (Case& c : std::vector<Case>{
           {"1 = 1.0", bin(lit(V::of_integer(1)), B::Equal, lit(V::of_float(1.0))), t},
           {"0.0 = -0.0", bin(lit(V::of_float(0.0)), B::Equal, lit(V::of_float(-0.0))), t},
           {"NaN = NaN", bin(lit(V::of_float(kNaN)), B::Equal, lit(V::of_float(kNaN))), f},
           {"NaN <> NaN", bin(lit(V::of_float(kNaN)), B::NotEqual, lit(V::of_float(kNaN))), t},
           {"NaN < 1", bin(lit(V::of_float(kNaN)), B::Less, lit(V::of_integer(1))), f},
           {"NaN >= 1", bin(lit(V::of_float(kNaN)), B::GreaterOrEqual, lit(V::of_integer(1))), f},
           {"2^53+1 > 2^53 as a float", bin(lit(V::of_integer(big)), B::Greater, lit(V::of_float(9007199254740992.0))),
            t},
           {"2^53+1 = 2^53 as a float", bin(lit(V::of_integer(big)), B::Equal, lit(V::of_float(9007199254740992.0))),
            f},
           {"1 < 'a'", bin(lit(V::of_integer(1)), B::Less, lit(V::of_string("a"))), null},
           {"1 = 'a'", bin(lit(V::of_integer(1)), B::Equal, lit(V::of_string("a"))), f},
           {"null = null", bin(lit(null), B::Equal, lit(null)), null},
           {"false AND null", bin(lit(f), B::And, lit(null)), f},
           {"true OR null", bin(lit(t), B::Or, lit(null)), t},
           {"true XOR null", bin(lit(t), B::Xor, lit(null)), null},
           {"5.0 / 0", bin(lit(V::of_float(5.0)), B::Divide, lit(V::of_integer(0))),
            V::of_float(std::numeric_limits<double>::infinity())},
           {"-7 % -1", bin(lit(V::of_integer(-7)), B::Modulo, lit(V::of_integer(-1))), V::of_integer(0)},
           {"-7 / 2", bin(lit(V::of_integer(-7)), B::Divide, lit(V::of_integer(2))), V::of_integer(-3)},
           {"null + [1]", bin(lit(null), B::Add, lit(ints({1}))), V::of_list({null, V::of_integer(1)})},
           {"'a' + 'b'", bin(lit(V::of_string("a")), B::Add, lit(V::of_string("b"))), V::of_string("ab")},
           {"1 STARTS WITH 'a'", bin(lit(V::of_integer(1)), B::StartsWith, lit(V::of_string("a"))), null},
           {"any over [1, null] of x = 2",
            predicate(ResidentQuantifierKind::Any, V::of_list({V::of_integer(1), null}),
                      bin(E::of_slot(1), B::Equal, lit(V::of_integer(2)))),
            null},
           {"any over [null, 2] of x = 2",
            predicate(ResidentQuantifierKind::Any, V::of_list({null, V::of_integer(2)}),
                      bin(E::of_slot(1), B::Equal, lit(V::of_integer(2)))),
            t},
           {"single over [2, 2, null]",
            predicate(ResidentQuantifierKind::Single, V::of_list({V::of_integer(2), V::of_integer(2), null}),
                      bin(E::of_slot(1), B::Equal, lit(V::of_integer(2)))),
            f},
           {"all over []", predicate(ResidentQuantifierKind::All, ints({}), lit(f)), t},
           {"none over null", predicate(ResidentQuantifierKind::None, null, lit(t)), null},
       }) {
    SCOPED_TRACE(c.name);
    auto v = evaluate(std::move(c.expression));
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_TRUE(*v == c.expected);
  }
  // NaN arithmetic stores the canonical quiet NaN.
  auto nan = evaluate(bin(lit(V::of_float(0.0)), B::Divide, lit(V::of_float(0.0))));
  ASSERT_TRUE(nan);
  EXPECT_EQ(nan->float_bits, 0x7ff8000000000000ull);
}

// The host's errors, and what the evaluator leaves to the host, fail; a
// decided predicate does not evaluate the elements after the deciding one.
TEST(CpuQuantifier, FailuresAndShortCircuits) {
  struct Case {
    const char* name;
    E expression;
    const char* error;  // null: succeeds
  };
  const E x = E::of_slot(1);
  for (Case& c : std::vector<Case>{
           {"1 / 0", bin(lit(V::of_integer(1)), B::Divide, lit(V::of_integer(0))), "division by zero"},
           {"1 % 0", bin(lit(V::of_integer(1)), B::Modulo, lit(V::of_integer(0))), "modulo by zero"},
           {"max + 1", bin(lit(V::of_integer(INT64_MAX)), B::Add, lit(V::of_integer(1))), "integer addition overflow"},
           {"min / -1", bin(lit(V::of_integer(INT64_MIN)), B::Divide, lit(V::of_integer(-1))),
            "integer arithmetic overflow"},
           {"1 AND true", bin(lit(V::of_integer(1)), B::And, lit(V::of_boolean(true))),
            "predicate expression must be BOOLEAN or NULL"},
           {"[1] = [1]", bin(lit(ints({1})), B::Equal, lit(ints({1}))),
            "resident quantifier evaluation does not reproduce the equality of lists and maps"},
           {"any stops at its first true",
            predicate(ResidentQuantifierKind::Any, ints({2, 0}),
                      bin(bin(lit(V::of_integer(4)), B::Divide, x), B::Equal, lit(V::of_integer(2)))),
            nullptr},
           {"all goes on while true",
            predicate(ResidentQuantifierKind::All, ints({2, 0}),
                      bin(bin(lit(V::of_integer(4)), B::Divide, x), B::Equal, lit(V::of_integer(2)))),
            "division by zero"},
           {"non-Boolean predicate", predicate(ResidentQuantifierKind::Any, ints({1}), x),
            "predicate expression must be BOOLEAN or NULL"},
       }) {
    SCOPED_TRACE(c.name);
    auto v = evaluate(std::move(c.expression));
    if (!c.error) {
      EXPECT_TRUE(v) << v.error().message();
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().message(), c.error);
    }
  }
}

// Range rows through UNWIND, a filter and count(*), with the receipts each
// stage reports, the empty range's one group of zero and the row caps.
TEST(CpuQuantifier, RangeSourceStagesAndCaps) {
  auto range = [](std::int64_t start, std::int64_t end, std::int64_t step, std::uint64_t max_rows) {
    ResidentQuantifierRangeSource s;
    s.request.start = start;
    s.request.end = end;
    s.request.step = step;
    s.request.max_values = max_rows;
    s.output = 0;
    s.obligation = {9, ResidentObligationKind::Expression,
                    ResidentObligationScope::of(ResidentObligationScope::Kind::Expression, 65533)};
    return s;
  };
  Stage odd;
  odd.kind = Stage::Kind::Filter;
  odd.expression = bin(bin(E::of_slot(0), B::Modulo, lit(V::of_integer(2))), B::Equal, lit(V::of_integer(1)));
  Stage count;
  count.kind = Stage::Kind::GroupCount;
  count.count_outputs.push_back(2);
  types::CancellationToken cancel;
  struct Case {
    std::int64_t start, end, step;
    std::int64_t count;
    std::uint64_t filtered_in;
  };
  for (const Case& c : {Case{1, 10, 3, 2, 4}, Case{10, 1, 3, 0, 0}, Case{-5, 5, 1, 3, 11}}) {
    SCOPED_TRACE(c.start);
    const auto q = request_of(range(c.start, c.end, c.step, 16), {odd, count}, 2, 16);
    auto ran = execute_cpu_quantifier_program(q, cancel);
    ASSERT_TRUE(ran) << ran.error().message();
    ASSERT_EQ(ran->rows.size(), 1u);
    EXPECT_TRUE(ran->rows[0][0] == V::of_integer(c.count));
    EXPECT_EQ(ran->receipts[0].output_cardinality, c.filtered_in);
    EXPECT_TRUE(validate_quantifier_result(*ran, q, ResidentDeviceCompletion::CpuReference));
  }
  auto zero = execute_cpu_quantifier_program(request_of(range(1, 10, 0, 16), {odd, count}, 2, 16), cancel);
  ASSERT_FALSE(zero);
  auto past = execute_cpu_quantifier_program(request_of(range(1, 17, 1, 16), {odd, count}, 2, 16), cancel);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().code(), ErrorCode::ResultBudgetExceeded);

  // UNWIND past the row capacity fails even when a later filter would
  // shrink the rows again.
  Stage unwind;
  unwind.kind = Stage::Kind::Unwind;
  unwind.expression = lit(ints({1, 2, 3}));
  unwind.output = 1;
  Stage none;
  none.kind = Stage::Kind::Filter;
  none.expression = lit(V::of_boolean(false));
  auto grown = execute_cpu_quantifier_program(request_of(range(1, 2, 1, 5), {unwind, none, count}, 2, 5), cancel);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().message(), "resident quantifier UNWIND exceeded its admitted row capacity");
}

}  // namespace
}  // namespace qv::execution

#include "execution/cpu/cpu_quantifier.h"
#include "execution/backend/resident_quantifier_eval.h"

#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

namespace qv::execution::cpu_quantifier_test {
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
E call(ResidentQuantifierFunction f, E argument) {
  E e;
  e.kind = E::Kind::Function;
  e.function = f;
  e.children.push_back(std::move(argument));
  return e;
}
E unary(ResidentQuantifierUnary op, E operand) {
  E e;
  e.kind = E::Kind::Unary;
  e.unary = op;
  e.children.push_back(std::move(operand));
  return e;
}
E property(E source, std::string key) {
  E e;
  e.kind = E::Kind::Property;
  e.key = std::move(key);
  e.children.push_back(std::move(source));
  return e;
}
E comprehension(E list) {
  E e;
  e.kind = E::Kind::ListComprehension;
  e.slot = 1;
  e.children.push_back(std::move(list));
  return e;
}
E generic_case(E when, E then) {
  E e;
  e.kind = E::Kind::Case;
  e.children.push_back(std::move(when));
  e.children.push_back(std::move(then));
  return e;
}
V ints(std::initializer_list<std::int64_t> xs) {
  std::vector<V> items;
  for (auto x : xs) items.push_back(V::of_integer(x));
  return V::of_list(std::move(items));
}
const double kNaN = std::numeric_limits<double>::quiet_NaN();

ResidentQuantifierProgramRequest request_of(ResidentQuantifierSource source, std::vector<Stage> stages,
                                            ResidentQuantifierSlot output, std::uint64_t max_rows,
                                            std::uint64_t max_list_items = 64) {
  ResidentQuantifierProgram p;
  p.slot_count = 8;
  p.stages = std::move(stages);
  p.outputs.push_back({"v", output});
  auto r = ResidentQuantifierProgramRequest::build_with_source({}, {3, 4}, std::move(source), std::move(p), max_rows,
                                                               max_list_items, 0);
  EXPECT_TRUE(r) << r.error().message();
  return *r;
}

types::Result<V> evaluate(E e, std::uint64_t max_list_items = 64) {
  Stage s;
  s.kind = Stage::Kind::Project;
  s.bindings.push_back({0, std::move(e)});
  types::CancellationToken cancel;
  const auto result = QV_TRY(execute_cpu_quantifier_program(request_of({}, {s}, 0, 1, max_list_items), cancel));
  return result.rows.at(0)[0];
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
           {"toString(-42)", call(ResidentQuantifierFunction::ToString, lit(V::of_integer(-42))), V::of_string("-42")},
           {"toString(false)", call(ResidentQuantifierFunction::ToString, lit(f)), V::of_string("false")},
           {"toString('a')", call(ResidentQuantifierFunction::ToString, lit(V::of_string("a"))), V::of_string("a")},
           {"toString(null)", call(ResidentQuantifierFunction::ToString, lit(null)), null},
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
            "resident quantifier predicate produced a non-Boolean value"},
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
            "resident quantifier predicate produced a non-Boolean value"},
           // The host's float text and its refusal of lists are the host's to give.
           {"toString(1.5)", call(ResidentQuantifierFunction::ToString, lit(V::of_float(1.5))),
            "resident quantifier evaluation does not reproduce text conversion of this value"},
           {"toString([1])", call(ResidentQuantifierFunction::ToString, lit(ints({1}))),
            "InvalidArgumentValue: toString received an unsupported value type"},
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

// Each operand the operators and functions refuse fails with its own type
// error (the host then answers the statement).
TEST(CpuQuantifier, RefusedOperandsNameTheirOperation) {
  using F = ResidentQuantifierFunction;
  using U = ResidentQuantifierUnary;
  const E one = lit(V::of_integer(1));
  const E text = lit(V::of_string("a"));
  const char* const not_boolean = "resident quantifier predicate produced a non-Boolean value";
  const char* const incompatible = "resident quantifier arithmetic received incompatible values";
  struct Case {
    const char* name;
    E expression;
    const char* error;
  };
  for (Case& c : std::vector<Case>{
           {"NOT 1", unary(U::Not, one), not_boolean},
           {"true XOR 1", bin(lit(V::of_boolean(true)), B::Xor, one), not_boolean},
           {"CASE WHEN 1", generic_case(one, one), not_boolean},
           {"+'a'", unary(U::Positive, text), "unary plus requires a number"},
           {"-'a'", unary(U::Negative, text), "unary minus requires a number"},
           {"'a' + 1", bin(text, B::Add, one), incompatible},
           {"'a' * 1", bin(text, B::Multiply, one), incompatible},
           {"1 - true", bin(one, B::Subtract, lit(V::of_boolean(true))), incompatible},
           {"1.k", property(one, "k"), "resident quantifier property access requires a map or entity handle"},
           {"[x IN 5]", comprehension(lit(V::of_integer(5))), "resident list comprehension requires a list"},
           {"any(x IN 5)", predicate(ResidentQuantifierKind::Any, V::of_integer(5), E::of_slot(1)),
            "resident list predicate requires a list"},
           {"size(true)", call(F::Size, lit(V::of_boolean(true))), "size() requires a list, map, or string"},
           {"head(1)", call(F::Head, one), "head() requires a list"},
           {"tail('a')", call(F::Tail, text), "tail() requires a list"},
           {"reverse(1)", call(F::Reverse, one), "reverse() requires a list or string"},
       }) {
    SCOPED_TRACE(c.name);
    auto v = evaluate(std::move(c.expression));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().code(), ErrorCode::QueryType);
    EXPECT_EQ(v.error().message(), c.error);
  }
}

// A slot the row does not hold, inside or past its width, is a broken
// program, not a null.
TEST(CpuQuantifier, AnAbsentSlotIsCorrupt) {
  const types::CancellationToken cancel;
  for (const ResidentQuantifierSlot slot : {1, 5}) {
    SCOPED_TRACE(slot);
    ResidentQuantifierRow row(2);
    row[0] = V::of_integer(1);
    auto v = resident_quantifier_evaluate(E::of_slot(slot), row, 8, cancel);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().code(), ErrorCode::CorruptStorage);
    EXPECT_EQ(v.error().message(), "quantifier slot is absent");
  }
}

// Every list the evaluator builds stays within the request's list
// capacity, checked where it is built: a list expression before its items,
// a comprehension after each item it keeps, an addition by the list it
// would make.
TEST(CpuQuantifier, ListsStayWithinTheirAdmittedCapacity) {
  const auto list_of = [](std::vector<E> items) {
    E e;
    e.kind = E::Kind::List;
    e.children = std::move(items);
    return e;
  };
  const auto comprehension = [](V list, std::optional<E> where, E projection) {
    E e;
    e.kind = E::Kind::ListComprehension;
    e.slot = 1;
    e.children.push_back(lit(std::move(list)));
    if (where) e.predicate = std::make_unique<E>(std::move(*where));
    e.projection = std::make_unique<E>(std::move(projection));
    return e;
  };
  const E x = E::of_slot(1);
  const E one = lit(V::of_integer(1)), three = lit(V::of_integer(3));
  const E failing = bin(lit(V::of_integer(1)), B::Divide, lit(V::of_integer(0)));
  struct Case {
    const char* name;
    E expression;
    V answer;  // when error is null
    const char* error;
  };
  const char* const literal = "resident quantifier list exceeded its admitted capacity";
  const char* const comprehended = "resident list comprehension exceeded its admitted capacity";
  for (Case& c : std::vector<Case>{
           // Capacity 3 throughout (an answer's list counts as one more
           // value of the output, so the answers hold two items).
           {"[1, 3]", list_of({one, three}), ints({1, 3}), nullptr},
           {"[1, 3, 1, 3]", list_of({one, three, one, three}), V::null(), literal},
           {"[1, 3, 1, 1 / 0]: the size first", list_of({one, three, one, failing}), V::null(), literal},
           {"[1] + [3]", bin(lit(ints({1})), B::Add, lit(ints({3}))), ints({1, 3}), nullptr},
           {"[1, 3] + [1, 3]", bin(lit(ints({1, 3})), B::Add, lit(ints({1, 3}))), V::null(),
            "resident quantifier list addition exceeded its admitted capacity"},
           {"[1] + 3", bin(lit(ints({1})), B::Add, three), ints({1, 3}), nullptr},
           {"[1, 3, 1] + 1", bin(lit(ints({1, 3, 1})), B::Add, one), V::null(),
            "resident quantifier list append exceeded its admitted capacity"},
           {"[1, 3, 1] + null", bin(lit(ints({1, 3, 1})), B::Add, lit(V::null())), V::null(),
            "resident quantifier list append exceeded its admitted capacity"},
           {"3 + [1]", bin(three, B::Add, lit(ints({1}))), ints({3, 1}), nullptr},
           {"1 + [1, 3, 1]", bin(one, B::Add, lit(ints({1, 3, 1}))), V::null(),
            "resident quantifier list prepend exceeded its admitted capacity"},
           {"[x IN [1, 2, 3] WHERE x > 1 | x]", comprehension(ints({1, 2, 3}), bin(x, B::Greater, one), x),
            ints({2, 3}), nullptr},
           {"[x IN [1, 2, 3, 4] | x]", comprehension(ints({1, 2, 3, 4}), std::nullopt, x), V::null(), comprehended},
           // The fourth kept item fails before the fifth is evaluated.
           {"[x IN [1, 2, 3, 4, 0] | 6 / x]",
            comprehension(ints({1, 2, 3, 4, 0}), std::nullopt, bin(lit(V::of_integer(6)), B::Divide, x)), V::null(),
            comprehended},
           // Predicates build no list.
           {"any(x IN [1, 2, 3, 4] WHERE x = 3)",
            predicate(ResidentQuantifierKind::Any, ints({1, 2, 3, 4}), bin(x, B::Equal, three)), V::of_boolean(true),
            nullptr},
       }) {
    SCOPED_TRACE(c.name);
    auto v = evaluate(std::move(c.expression), 3);
    if (!c.error) {
      ASSERT_TRUE(v) << v.error().message();
      EXPECT_TRUE(*v == c.answer);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().code(), ErrorCode::ResultBudgetExceeded);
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
  // Only a list (or null, no rows) unwinds.
  unwind.expression = lit(V::of_integer(7));
  auto scalar = execute_cpu_quantifier_program(request_of(range(1, 2, 1, 5), {unwind, count}, 2, 5), cancel);
  ASSERT_FALSE(scalar);
  EXPECT_EQ(scalar.error().code(), ErrorCode::QueryType);
  EXPECT_EQ(scalar.error().message(), "resident UNWIND requires a list");
}

ResidentQuantifierRangeSource range_rows(std::int64_t start, std::int64_t end, std::int64_t step,
                                         std::uint64_t max_rows) {
  ResidentQuantifierRangeSource s;
  s.request.start = start;
  s.request.end = end;
  s.request.step = step;
  s.request.max_values = max_rows;
  s.output = 0;
  s.obligation = {9, ResidentObligationKind::Expression,
                  ResidentObligationScope::of(ResidentObligationScope::Kind::Expression, 65533)};
  return s;
}

Stage project(bool keep_scope, std::vector<ResidentQuantifierProjection> bindings) {
  Stage s;
  s.kind = Stage::Kind::Project;
  s.keep_scope = keep_scope;
  s.bindings = std::move(bindings);
  return s;
}
Stage filter(E predicate) {
  Stage s;
  s.kind = Stage::Kind::Filter;
  s.expression = std::move(predicate);
  return s;
}
E int_lit(std::int64_t v) { return lit(V::of_integer(v)); }

// Programs of projections and filters (and a final count) run row by row;
// the same program behind an UNWIND of one item runs stage by stage over the
// whole relation. Rows, their order and every stage's receipt must agree.
TEST(CpuQuantifier, RowByRowRunsAnswerAsStageByStage) {
  const E x = E::of_slot(0);
  Stage count;
  count.kind = Stage::Kind::GroupCount;
  count.count_outputs.push_back(6);
  struct Case {
    const char* name;
    std::int64_t start, end, step;
    std::vector<Stage> stages;
    ResidentQuantifierSlot output;
    std::vector<V> expected;  // the output column
  };
  const auto i = [](std::int64_t v) { return V::of_integer(v); };
  for (Case& c : std::vector<Case>{
           {"x * 2 + 1",
            1,
            4,
            1,
            {project(false, {{1, bin(bin(x, B::Multiply, int_lit(2)), B::Add, int_lit(1))}})},
            1,
            {i(3), i(5), i(7), i(9)}},
           {"filter then project",
            1,
            10,
            1,
            {filter(bin(bin(x, B::Modulo, int_lit(3)), B::Equal, int_lit(0))),
             project(false, {{1, bin(x, B::Multiply, int_lit(10))}})},
            1,
            {i(30), i(60), i(90)}},
           // The second binding reads the slot the first one writes: it sees
           // the input row's value, not the new one.
           {"bindings read the input row",
            1,
            3,
            1,
            {project(true, {{1, bin(x, B::Add, int_lit(100))}}),
             project(true, {{1, bin(E::of_slot(1), B::Add, int_lit(1))}, {2, E::of_slot(1)}})},
            2,
            {i(101), i(102), i(103)}},
           {"a null predicate drops the row",
            1,
            4,
            1,
            {filter(bin(x, B::Equal, lit(V::null()))), project(false, {{1, x}})},
            1,
            {}},
           {"count of the filtered rows", -6, 6, 2, {filter(bin(x, B::Greater, int_lit(0))), count}, 6, {i(3)}},
           {"count of no rows", 5, 1, 1, {filter(lit(V::of_boolean(true))), count}, 6, {i(0)}},
           {"descending range, mixed kinds",
            6,
            -3,
            -3,
            {project(false, {{1, bin(x, B::Divide, lit(V::of_float(4.0)))}}),
             project(true, {{2, bin(E::of_slot(1), B::Less, int_lit(0))}})},
            2,
            {V::of_boolean(false), V::of_boolean(false), V::of_boolean(false), V::of_boolean(true)}},
       }) {
    SCOPED_TRACE(c.name);
    types::CancellationToken cancel;
    const auto streamed = request_of(range_rows(c.start, c.end, c.step, 16), c.stages, c.output, 16);
    auto ran = execute_cpu_quantifier_program(streamed, cancel);
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_TRUE(validate_quantifier_result(*ran, streamed, ResidentDeviceCompletion::CpuReference));
    std::vector<V> column;
    for (std::size_t r = 0; r < ran->rows.size(); ++r) column.push_back(ran->rows[r][0]);
    EXPECT_TRUE(column == c.expected);

    Stage one;
    one.kind = Stage::Kind::Unwind;
    one.expression = lit(ints({0}));
    one.output = 7;
    std::vector<Stage> staged_stages{one};
    staged_stages.insert(staged_stages.end(), c.stages.begin(), c.stages.end());
    const auto staged = request_of(range_rows(c.start, c.end, c.step, 16), staged_stages, c.output, 16);
    auto reference = execute_cpu_quantifier_program(staged, cancel);
    ASSERT_TRUE(reference) << reference.error().message();
    ASSERT_EQ(reference->rows.size(), ran->rows.size());
    for (std::size_t r = 0; r < ran->rows.size(); ++r) EXPECT_TRUE(reference->rows[r][0] == ran->rows[r][0]);
    // Receipts: the source's, then one per stage (the staged run has the
    // UNWIND's in between), then the publication's.
    ASSERT_EQ(reference->receipts.size(), ran->receipts.size() + 1);
    auto same = [](const ResidentExecutionReceipt& a, const ResidentExecutionReceipt& b) {
      return a.input_cardinality == b.input_cardinality && a.output_cardinality == b.output_cardinality;
    };
    EXPECT_TRUE(same(ran->receipts[0], reference->receipts[0]));
    for (std::size_t k = 1; k < ran->receipts.size(); ++k) {
      EXPECT_TRUE(same(ran->receipts[k], reference->receipts[k + 1])) << "receipt " << k;
    }
  }
}

// A run that fails reports the error the stage-by-stage order meets first,
// whichever row meets one first.
TEST(CpuQuantifier, RowByRowFailuresAreTheStageOrdersFirst) {
  const E x = E::of_slot(0);
  // Stage one divides by zero at x = 8; stage two has a non-Boolean
  // predicate at x = 3, a row that comes first.
  E not_boolean_at_three;
  not_boolean_at_three.kind = E::Kind::Case;
  not_boolean_at_three.children.push_back(bin(x, B::Equal, int_lit(3)));
  not_boolean_at_three.children.push_back(int_lit(1));
  not_boolean_at_three.default_ = std::make_unique<E>(lit(V::of_boolean(true)));
  struct Case {
    const char* name;
    std::vector<Stage> stages;
    const char* error;
  };
  for (Case& c : std::vector<Case>{
           {"earlier stage, later row",
            {project(true, {{1, bin(int_lit(1), B::Divide, bin(x, B::Subtract, int_lit(8)))}}),
             filter(not_boolean_at_three)},
            "division by zero"},
           {"later stage only",
            {project(true, {{1, x}}), filter(not_boolean_at_three)},
            "resident quantifier predicate produced a non-Boolean value"},
           {"overflow on the last row",
            {project(false, {{1, bin(x, B::Multiply, int_lit(INT64_MAX / 9))}})},
            "integer arithmetic overflow"},
       }) {
    SCOPED_TRACE(c.name);
    types::CancellationToken cancel;
    auto ran = execute_cpu_quantifier_program(request_of(range_rows(1, 10, 1, 16), c.stages, 1, 16), cancel);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message(), c.error);
  }
  // Cancellation is reported as such, not rerun.
  types::CancellationToken cancelled;
  cancelled.cancel();
  auto ran = execute_cpu_quantifier_program(request_of(range_rows(1, 10, 1, 16), {project(false, {{1, x}})}, 1, 16),
                                            cancelled);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().code(), ErrorCode::Cancelled);
}

// Scalar operands take a shorter road than the general values; wrapping an
// operand in head([...]) sends the same operator down the general one. Both
// must give the same value, bit for bit, or the same error, for every pair.
TEST(CpuQuantifier, ScalarOperandsAnswerAsGeneralValues) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<V> values{V::null(),
                              V::of_boolean(true),
                              V::of_boolean(false),
                              V::of_integer(0),
                              V::of_integer(1),
                              V::of_integer(-7),
                              V::of_integer(3),
                              V::of_integer(INT64_MAX),
                              V::of_integer(INT64_MIN),
                              V::of_integer((std::int64_t{1} << 53) + 1),
                              V::of_float(0.0),
                              V::of_float(-0.0),
                              V::of_float(1.5),
                              V::of_float(-2.5),
                              V::of_float(kNaN),
                              V::of_float(inf),
                              V::of_float(9007199254740992.0),
                              V::of_float(3.0)};
  auto general = [](const V& v) { return call(ResidentQuantifierFunction::Head, lit(V::of_list({v}))); };
  auto same = [](const types::Result<V>& a, const types::Result<V>& b) {
    if (a.has_value() != b.has_value()) return false;
    return a ? *a == *b : a.error().code() == b.error().code() && a.error().message() == b.error().message();
  };
  for (std::uint8_t op = 1; op <= static_cast<std::uint8_t>(B::Contains); ++op) {
    for (const V& a : values) {
      for (const V& b : values) {
        const auto o = static_cast<B>(op);
        const auto fast = evaluate(bin(lit(a), o, lit(b)));
        const auto slow = evaluate(bin(general(a), o, general(b)));
        EXPECT_TRUE(same(fast, slow)) << "operator " << int(op) << " over kinds " << int(a.kind) << ", " << int(b.kind)
                                      << ": " << (fast ? "" : fast.error().message());
      }
    }
  }
  for (const V& a : values) {
    for (std::uint8_t op = 1; op <= 3; ++op) {
      E fast, slow;
      fast.kind = slow.kind = E::Kind::Unary;
      fast.unary = slow.unary = static_cast<ResidentQuantifierUnary>(op);
      fast.children.push_back(lit(a));
      slow.children.push_back(general(a));
      EXPECT_TRUE(same(evaluate(std::move(fast)), evaluate(std::move(slow)))) << "unary " << int(op);
    }
    // A simple CASE over every value: the first equal alternative wins.
    for (const V& b : values) {
      auto make = [&](bool scalar) {
        E e;
        e.kind = E::Kind::Case;
        e.operand = std::make_unique<E>(scalar ? lit(a) : general(a));
        e.children.push_back(scalar ? lit(b) : general(b));
        e.children.push_back(lit(V::of_string("hit")));
        e.default_ = std::make_unique<E>(lit(V::of_string("miss")));
        return e;
      };
      EXPECT_TRUE(same(evaluate(make(true)), evaluate(make(false)))) << "CASE " << int(a.kind) << ", " << int(b.kind);
    }
    // A searched CASE whose condition is the value itself.
    auto searched = [&](bool scalar) {
      E e;
      e.kind = E::Kind::Case;
      e.children.push_back(scalar ? lit(a) : general(a));
      e.children.push_back(lit(V::of_integer(1)));
      return e;
    };
    EXPECT_TRUE(same(evaluate(searched(true)), evaluate(searched(false)))) << "searched CASE " << int(a.kind);
  }
}

}  // namespace
}  // namespace qv::execution::cpu_quantifier_test

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "cypher/exec/binary.h"
#include "cypher/exec/evaluator.h"
#include "cypher/syntax/parser.h"
#include "execution/result_builders.h"
#include "graph/store_test_util.h"

namespace qv::cypher::exec::operators_functions_test {
namespace {

using namespace qv::execution::testing;
using types::ErrorCode;
using types::ScalarValue;

class ExpressionTest : public ::testing::Test {
 protected:
  ExpressionTest() {
    row.insert("maxint", BindingValue(int_v(INT64_MAX)));
    row.insert("minint", BindingValue(int_v(INT64_MIN)));
    context.parameters.emplace("p", int_v(5));
  }

  types::Result<ResultValue> eval(std::string_view text) {
    auto q = parser::parse(fmt::format("RETURN {}", text));
    if (!q) return std::unexpected(q.error());
    const auto& body = std::get<stmt::Query>(q->statement).body;
    const Expression& e = std::get<clause::Return>(body.clauses.at(0)).projection.items.at(0).expression;
    return evaluate_with_temporal(e, row, EvalEnv::of(state, context));
  }
  ResultValue ok(std::string_view text) {
    auto r = eval(text);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message());
    return r ? std::move(*r) : ResultValue();
  }
  std::string error(std::string_view text) {
    auto r = eval(text);
    return r ? "<ok>" : r.error().message();
  }

  graph::GraphStore g = graph::store_test::declared_store();
  GraphReadView view{g};
  ExecutionState state{view, nullptr};
  ExecutionContext context;
  Row row;
};

struct Case {
  const char* text;
  ResultValue want;
};

struct ErrorCase {
  const char* text;
  const char* message;
};

TEST_F(ExpressionTest, BinaryOperators) {
  Case cases[] = {
      {"null OR true", bool_v(true)},
      {"null AND false", bool_v(false)},
      {"null XOR true", null_v()},
      {"true XOR false", bool_v(true)},
      {"1 < 'a'", null_v()},
      {"1 < 2.5", bool_v(true)},
      {"0.0 / 0.0 < 1", bool_v(false)},
      {"2 IN []", bool_v(false)},
      {"null IN []", bool_v(false)},
      {"null IN [1]", null_v()},
      {"1 IN null", null_v()},
      {"'abc' STARTS WITH ''", bool_v(true)},
      {"1 STARTS WITH 'a'", null_v()},
      {"'abc' CONTAINS null", null_v()},
      {"'abc' ENDS WITH 'bc'", bool_v(true)},
      {"'abc' =~ 'b'", bool_v(true)},
      {"'abc' =~ '^b$'", bool_v(false)},
      {"'a' || 'b'", str_v("ab")},
      {"[1] || [2]", list_v({int_v(1), int_v(2)})},
      {"'a' || null", null_v()},
      {"[1] + [2]", list_v({int_v(1), int_v(2)})},
      {"1 + [2]", list_v({int_v(1), int_v(2)})},
      {"[1] + null", list_v({int_v(1), null_v()})},
      {"null + [1]", list_v({null_v(), int_v(1)})},
      {"'a' + 'b'", str_v("ab")},
      {"1 + 2.5", float_v(3.5)},
      {"minint % -1", int_v(0)},
      {"7.0 / 0", float_v(std::numeric_limits<double>::infinity())},
      {"-7 / 2", int_v(-3)},
      {"-7 % 2", int_v(-1)},
      {"2 ^ 3", float_v(8.0)},
      {"1 = 1.0", bool_v(true)},
      {"1 <> null", null_v()},
      {"[1, null] = [1, null]", null_v()},
      {"duration({seconds: 0.6}) + duration({seconds: 0.7})",
       ResultValue(ScalarValue::duration({0, 0, 1, 300'000'000}))},
      {"date('2024-01-31') + duration({months: 1})", ResultValue(ScalarValue::date(19782))},
  };
  for (const auto& c : cases) EXPECT_EQ(ok(c.text), c.want) << c.text;
  EXPECT_TRUE(std::isnan(ok("7.5 % 0").as_scalar()->as_float()));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(ok("0.0 / 0.0").as_scalar()->as_float()), 0x7ff8000000000000ull);

  ErrorCase errors[] = {
      {"1 OR true", "predicate expression must be BOOLEAN or NULL"},
      {"true OR 5", "predicate expression must be BOOLEAN or NULL"},
      {"1 IN 1", "IN right operand must be a list"},
      {"1 =~ 'a'", "=~ requires STRING operands"},
      {"[1] || 2", "|| requires two lists or two strings"},
      {"'a' + 1", "numeric value required"},
      {"maxint + 1", "integer addition overflow"},
      {"maxint * 2", "integer arithmetic overflow"},
      {"minint / -1", "integer arithmetic overflow"},
      {"minint - 1", "integer arithmetic overflow"},
      {"7 / 0", "division by zero"},
      {"7 % 0", "modulo by zero"},
      {"'a' ^ 2", "numeric value required"},
      {"duration({days: 1}) % 2", "numeric value required"},
  };
  for (const auto& e : errors) EXPECT_EQ(error(e.text), e.message) << e.text;
  EXPECT_TRUE(error("'a' =~ '('").starts_with("invalid regular expression: ")) << error("'a' =~ '('");
  auto overflow = eval("duration({months: 9223372036854775807}) + duration({months: 1})");
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().code(), ErrorCode::TemporalRange);
}

TEST_F(ExpressionTest, RegexCompiledOncePerStatement) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ok("'abc' =~ 'a.c'"), bool_v(true));
    EXPECT_EQ(ok("'xyz' =~ 'a.c'"), bool_v(false));
  }
  EXPECT_EQ(ok("'abc' =~ 'b'"), bool_v(true));
  EXPECT_EQ(state.regexes.size(), 2u);
}

TEST_F(ExpressionTest, PropertyOperand) {
  auto parse = [](std::string_view text) {
    auto q = parser::parse(fmt::format("RETURN {}", text));
    const auto& body = std::get<stmt::Query>(q->statement).body;
    return std::get<clause::Return>(body.clauses.at(0)).projection.items.at(0).expression;
  };
  Expression subject = parse("n.age");
  auto op = property_operand(subject, parse("$p"), BinaryOperator::GreaterOrEqual, context.parameters);
  ASSERT_TRUE(op);
  EXPECT_EQ(op->variable, "n");
  EXPECT_EQ(op->key, "age");
  EXPECT_EQ(op->comparison, 5);
  EXPECT_EQ(op->constant, 5);
  EXPECT_FALSE(property_operand(subject, parse("$missing"), BinaryOperator::Less, context.parameters));
  EXPECT_FALSE(property_operand(subject, parse("5.0"), BinaryOperator::Less, context.parameters));
  EXPECT_FALSE(property_operand(subject, parse("5"), BinaryOperator::Add, context.parameters));
}

TEST_F(ExpressionTest, Functions) {
  Case cases[] = {
      {"upper(null)", null_v()},
      {"foo(null)", null_v()},
      {"substring(null)", null_v()},
      {"round(2.5)", float_v(3.0)},
      {"round(-2.5)", float_v(-3.0)},
      {"ceil(1)", float_v(1.0)},
      {"sign(-0.0)", int_v(0)},
      {"sign(0.0 / 0.0)", int_v(0)},
      {"sign(-3)", int_v(-1)},
      {"log(0)", float_v(-std::numeric_limits<double>::infinity())},
      {"abs(-3)", int_v(3)},
      {"abs(-2.5)", float_v(2.5)},
      {"atan2(0, 1)", float_v(0.0)},
      {"left('héllo', 2)", str_v("hé")},
      {"right('abc', 10)", str_v("abc")},
      {"right('héllo', 3)", str_v("llo")},
      {"substring('abc', 5)", str_v("")},
      {"substring('abcdef', 1, 3)", str_v("bcd")},
      {"replace('aXbXc', 'X', '--')", str_v("a--b--c")},
      {"replace('ab', '', '-')", str_v("-a-b-")},
      {"split('a,,b', ',')", list_v({str_v("a"), str_v(""), str_v("b")})},
      {"split('', ',')", list_v({str_v("")})},
      {"split('ab', '')", list_v({str_v(""), str_v("a"), str_v("b"), str_v("")})},
      {"upper('straße')", str_v("STRASSE")},
      {"toLower('ÀB')", str_v("àb")},
      {"trim('\u00a0 x \u3000')", str_v("x")},
      {"ltrim('  x ')", str_v("x ")},
      {"rtrim('  x ')", str_v("  x")},
      {"toBoolean('TRUE')", bool_v(true)},
      {"toBoolean(' true')", null_v()},
      {"toInteger(' 42 ')", int_v(42)},
      {"toInteger('1.9')", int_v(1)},
      {"toInteger('-1.9')", int_v(-1)},
      {"toInteger('1e3')", int_v(1000)},
      {"toInteger('abc')", null_v()},
      {"toInteger(1e30)", null_v()},
      {"toInteger(true)", int_v(1)},
      {"toFloat('NaN')", null_v()},
      {"toFloat('2.5')", float_v(2.5)},
      {"toString(1.0)", str_v("1")},
      {"toString(0.1)", str_v("0.1")},
      {"toString(1e21)", str_v("1000000000000000000000")},
      {"toString(-0.0)", str_v("-0")},
      {"toString(date('+10000-01-01'))", str_v("+10000-01-01")},
      {"toString(duration('PT0S'))", str_v("PT0S")},
      {"toString(duration({months: 1}))", str_v("P1M")},
      {"toString(datetime.fromEpoch(0, 0))", str_v("1970-01-01T00:00:00+00:00")},
      {"size('héllo')", int_v(5)},
      {"size({a: 1, b: 2})", int_v(2)},
      {"head([])", null_v()},
      {"tail([])", list_v({})},
      {"tail([1, 2])", list_v({int_v(2)})},
      {"last([1, 2])", int_v(2)},
      {"reverse('abc')", str_v("cba")},
      {"reverse([1, 2])", list_v({int_v(2), int_v(1)})},
      {"isEmpty('')", bool_v(true)},
      {"toList(5)", list_v({int_v(5)})},
      {"toList([1])", list_v({int_v(1)})},
      {"keys({b: 1, a: 2})", list_v({str_v("a"), str_v("b")})},
      {"properties({a: 1})", map_v({{"a", int_v(1)}})},
      {"coalesce(null, null)", null_v()},
      {"coalesce()", null_v()},
      {"coalesce(null, 1, 2)", int_v(1)},
      {"range(1, 3)", list_v({int_v(1), int_v(2), int_v(3)})},
      {"range(5, 1, -2)", list_v({int_v(5), int_v(3), int_v(1)})},
      {"range(1, 0)", list_v({})},
      {"labels(null)", null_v()},
      {"vector.dot([1, 2], [3, 4])", float_v(11.0)},
      {"vector.distance([0, 0], [3, 4])", float_v(5.0)},
      {"vector.normalize([3, 4])", ResultValue(ResultValue::FloatVector{0.6f, 0.8f})},
      {"pi()", float_v(3.141592653589793)},
  };
  for (const auto& c : cases) EXPECT_EQ(ok(c.text), c.want) << c.text;
  for (int i = 0; i < 100; ++i) {
    double r = ok("rand()").as_scalar()->as_float();
    ASSERT_TRUE(r >= 0.0 && r < 1.0);
  }
  auto fe = ok("datetime.fromEpochMillis(-1)");
  ASSERT_TRUE(fe.as_scalar());
  EXPECT_EQ(fe.as_scalar()->as_zoned_date_time().seconds, -1);
  EXPECT_EQ(fe.as_scalar()->as_zoned_date_time().nanos, 999'000'000u);

  ErrorCase errors[] = {
      {"foo(1)", "built-in function has no scalar implementation in this operator"},
      {"toUpper('a')", "built-in function has no scalar implementation in this operator"},
      {"abs(1, 2)", "abs requires 1 arguments but received 2"},
      {"substring('a')", "substring requires two or three arguments but received 1"},
      {"substring('abc', 1, -1)", "substring length must be non-negative"},
      {"substring('abc', -1)", "substring length must be non-negative"},
      {"left('abc', 1.0)", "INTEGER value required"},
      {"left(1, 1)", "STRING argument required"},
      {"abs('a')", "numeric value required"},
      {"abs(-9223372036854775807 - 1)", "integer absolute overflow"},
      {"toBoolean(1)", "InvalidArgumentValue: toBoolean requires a BOOLEAN or STRING"},
      {"toInteger([1])", "InvalidArgumentValue: toInteger requires a BOOLEAN, INTEGER, FLOAT, or STRING"},
      {"toFloat(true)", "InvalidArgumentValue: toFloat requires an INTEGER, FLOAT, or STRING"},
      {"toString([1])", "InvalidArgumentValue: toString received an unsupported value type"},
      {"isEmpty(0)", "isEmpty requires a LIST, MAP, or STRING"},
      {"head(1)", "head/last requires a LIST"},
      {"keys(5)", "keys requires a MAP, node, or relationship"},
      {"size(1)", "size/length received an incompatible value"},
      {"type(1)", "InvalidArgumentValue: type requires a relationship"},
      {"labels(1)", "InvalidArgumentValue: labels requires a node"},
      {"labels(null, 1)", "labels requires 1 arguments but received 2"},
      {"id(1)", "id requires an entity variable"},
      {"coalesce(1, 1 / 0)", "division by zero"},
      {"range(1, 5, 0)", "NumberOutOfRange: range step must not be zero"},
      {"range(1, 'a')", "InvalidArgumentType: range requires INTEGER arguments"},
      {"vector.cosine([0, 0], [1, 1])", "cosine similarity is undefined for a zero vector"},
      {"vector.distance([1], [1, 2])", "vector dimensions differ"},
      {"vector.dot([], [])", "vector function requires finite non-empty vectors"},
      {"vector.dot(['a'], [1])", "numeric value required"},
      {"datetime.fromEpoch(0, 1000000000)", "datetime.fromepoch nanoseconds must be between 0 and 999999999"},
  };
  for (const auto& e : errors) EXPECT_EQ(error(e.text), e.message) << e.text;
  context.row_budget = 10;
  EXPECT_EQ(error("range(1, 11)"), "range exceeds the query row budget");
  EXPECT_EQ(ok("range(1, 10)").as_list()->size(), 10u);
}

}  // namespace
}  // namespace qv::cypher::exec::operators_functions_test

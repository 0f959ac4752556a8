#include "execution/cpu/cpu_segmented_program.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "execution/backend/segmented_builders.h"
#include "execution/backend/resident_reference.h"
#include "execution/backend/resident_quantifier_eval.h"
#include "execution/cpu/cpu_segmented.h"
#include "execution/result/value.h"

namespace qv::execution::cpu_segmented_program_test {
namespace {

using types::ErrorCode;
using Tag = ResidentSegmentedValueTag;
using AK = ResidentSegmentedAggregateKind;
using Expr = ResidentQuantifierExpression;
using Value = ResidentQuantifierValue;
using SK = ResidentObligationScope::Kind;
namespace op = segmented_operation;

Expr slot(ResidentQuantifierSlot s) { return Expr::of_slot(s); }
Expr literal(Value v) { return Expr::of_literal(std::move(v)); }
Expr integers(std::vector<std::optional<std::int64_t>> xs) {
  std::vector<Value> items;
  for (const auto& x : xs) items.push_back(x ? Value::of_integer(*x) : Value::null());
  return literal(Value::of_list(std::move(items)));
}
Expr case_when(Expr when) {
  Expr e;
  e.kind = Expr::Kind::Case;
  e.children.push_back(std::move(when));
  e.children.push_back(Expr::of_literal(Value::of_integer(1)));
  return e;
}
Expr comprehension_over(Expr list) {
  Expr e;
  e.kind = Expr::Kind::ListComprehension;
  e.slot = 7;
  e.children.push_back(std::move(list));
  return e;
}
Expr property_of(Expr source) {
  Expr e;
  e.kind = Expr::Kind::Property;
  e.key = "k";
  e.children.push_back(std::move(source));
  return e;
}
Expr is_not_null(ResidentQuantifierSlot s) {
  Expr e;
  e.kind = Expr::Kind::IsNull;
  e.negated = true;
  e.children.push_back(slot(s));
  return e;
}
ResidentSegmentedAggregationReduction reduce(ResidentQuantifierSlot output, AK kind, std::optional<Expr> input) {
  ResidentSegmentedAggregationReduction r;
  r.output = output;
  r.kind = kind;
  r.input = std::move(input);
  return r;
}
op::Project project(ResidentQuantifierSlot output, Expr e, bool keep = false) {
  op::Project p;
  p.keep_scope = keep;
  p.bindings.push_back({output, std::move(e)});
  return p;
}
op::Order order(ResidentQuantifierSlot s, bool descending, bool nulls_first) {
  return {{{slot(s), descending, nulls_first}}};
}

// A Unit-source program of the given stages; obligations are numbered as
// validation asks, and the request mirrors the last aggregate stage.
ResidentSegmentedAggregationRequest unit_request(std::vector<ResidentSegmentedAggregationOperation> operations,
                                                 std::vector<ResidentQuantifierOutput> outputs,
                                                 std::uint32_t budget = 1000) {
  ResidentSegmentedAggregationProgram p;
  p.slot_count = 16;
  p.maximum_intermediate_rows = budget;
  p.maximum_list_items = 64;
  p.source = segmented_source::Unit{
      {}, {1, ResidentObligationKind::Expression, ResidentObligationScope::of(SK::Expression, kSegmentedSourceScope)}};
  ResidentSegmentedAggregationRequest q = segmented_test::request(segmented_test::relation(0, {}), 0, {});
  q.input = {};
  for (std::size_t i = 0; i < operations.size(); ++i) {
    const auto index = static_cast<std::uint16_t>(i);
    ResidentSegmentedAggregationStage stage{std::move(operations[i]), {}};
    stage.obligation = {10 + i, ResidentObligationKind::Expression, ResidentObligationScope::of(SK::Expression, index)};
    if (std::holds_alternative<op::Filter>(stage.operation)) {
      stage.obligation = {10 + i, ResidentObligationKind::Filter, ResidentObligationScope::of(SK::Filter, index)};
    }
    if (auto* a = std::get_if<op::Aggregate>(&stage.operation)) {
      stage.obligation = {10 + i, ResidentObligationKind::Aggregate, ResidentObligationScope::of(SK::PatternFinal)};
      q.segmentation_obligation = stage.obligation;
      q.grouping_columns.clear();
      q.aggregates.clear();
      q.aggregate_obligations.clear();
      for (std::uint16_t g = 0; g < a->groups.size(); ++g) q.grouping_columns.push_back(g);
      for (std::uint16_t j = 0; j < a->reductions.size(); ++j) {
        auto& r = a->reductions[j];
        r.obligation = segmented_test::aggregate_obligation(1000 + 10 * i + j, j);
        q.aggregates.push_back(
            {r.kind, r.input ? std::optional<std::uint16_t>(0) : std::nullopt, r.distinct, r.percentile});
        q.aggregate_obligations.push_back(r.obligation);
      }
    }
    p.stages.push_back(std::move(stage));
  }
  p.outputs = std::move(outputs);
  q.program = std::move(p);
  q.maximum_output_groups = 64;
  q.maximum_output_cells = 8192;
  q.maximum_output_arena_bytes = 4096;
  return q;
}

// Rows as text, a list cell as [a, b].
std::vector<std::string> rows_of(const ResidentSegmentedRelation& r) {
  auto text = [&](const ResidentSegmentedCell& c) -> std::string {
    switch (c.tag) {
      case Tag::Integer: return std::to_string(static_cast<std::int64_t>(c.payload));
      case Tag::Boolean: return c.payload ? "true" : "false";
      case Tag::String: return std::string(r.arena.begin() + c.payload, r.arena.begin() + c.payload + c.auxiliary);
      default: return "null";
    }
  };
  std::vector<std::string> out;
  for (std::uint64_t row = 0; row < r.row_count; ++row) {
    std::string line;
    for (std::uint64_t c = 0; c < r.column_count; ++c) {
      const auto& cell = r.cells[row * r.column_count + c];
      if (c) line += " ";
      if (cell.tag != Tag::List) {
        line += text(cell);
        continue;
      }
      line += "[";
      for (std::uint64_t e = 0; e < cell.auxiliary; ++e) line += (e ? ", " : "") + text(r.cells[cell.payload + e]);
      line += "]";
    }
    out.push_back(line);
  }
  return out;
}

types::Result<ResidentSegmentedAggregationResult> run(const ResidentSegmentedAggregationRequest& q) {
  const ResidentReference resident{};
  auto r = execute_cpu_segmented_aggregation(resident, q, types::CancellationToken());
  if (!r) return r;
  // Receipts and shape as publication checks them.
  return ResidentSegmentedAggregationResult::validate_for_publication(std::move(*r), q, BackendKind::Cpu);
}

// UNWIND [3, 1, 2, 1, null, 4] AS x WITH x WHERE x IS NOT NULL
// WITH x, x % 2 AS k RETURN k, count(*), sum(x), collect(x) ORDER BY k
TEST(CpuSegmentedProgram, UnitRowsThroughEveryStage) {
  op::Aggregate grouped;
  grouped.groups.push_back({3, slot(2)});
  grouped.reductions.push_back(reduce(4, AK::CountAll, std::nullopt));
  grouped.reductions.push_back(reduce(5, AK::Sum, slot(1)));
  grouped.reductions.push_back(reduce(6, AK::Collect, slot(1)));
  for (const bool descending : {false, true}) {
    SCOPED_TRACE(descending);
    const auto q = unit_request(
        {project(0, integers({3, 1, 2, 1, std::nullopt, 4})), op::Unwind{slot(0), 1}, op::Filter{is_not_null(1)},
         project(2, Expr::of_binary(slot(1), ResidentQuantifierBinary::Modulo, literal(Value::of_integer(2))), true),
         grouped, order(3, descending, false), op::Limit{5}},
        {{"k", 3}, {"n", 4}, {"s", 5}, {"c", 6}});
    auto r = run(q);
    ASSERT_TRUE(r) << r.error().message();
    const std::vector<std::string> ascending{"0 2 6 [2, 4]", "1 3 5 [3, 1, 1]"};
    const std::vector<std::string> reversed{ascending.rbegin(), ascending.rend()};
    EXPECT_EQ(rows_of(r->output), descending ? reversed : ascending);
    EXPECT_TRUE(r->graph_dependencies.empty());
    // Source 1 row; project 1; unwind 6; filter 5; project 5; aggregate
    // 5 -> 2 with its three reductions; order 2; limit 2.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> counts;
    for (const auto& receipt : r->receipts) counts.emplace_back(receipt.input_cardinality, receipt.output_cardinality);
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected{{1, 1}, {1, 1}, {1, 6}, {6, 5}, {5, 5}, {5, 2},
                                                                        {5, 2}, {5, 2}, {5, 2}, {2, 2}, {2, 2}};
    EXPECT_EQ(counts, expected);
  }
}

// Null placement follows `nulls_first` in both directions; equal keys keep
// their input order.
TEST(CpuSegmentedProgram, OrderPlacesNullsAsAsked) {
  struct Case {
    bool descending, nulls_first;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {false, false, {"1 1", "2 2", "null 1"}},
      {false, true, {"null 1", "1 1", "2 2"}},
      {true, false, {"2 2", "1 1", "null 1"}},
      {true, true, {"null 1", "2 2", "1 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("descending {} nulls first {}", c.descending, c.nulls_first));
    op::Aggregate grouped;
    grouped.groups.push_back({2, slot(1)});
    grouped.reductions.push_back(reduce(3, AK::CountAll, std::nullopt));
    auto r = run(unit_request({project(0, integers({2, std::nullopt, 1, 2})), op::Unwind{slot(0), 1}, grouped,
                               order(2, c.descending, c.nulls_first)},
                              {{"x", 2}, {"n", 3}}));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(rows_of(r->output), c.rows);
  }
}

// Groups come in the host's group order, ascending by the bytes of its
// equality keys (null, Booleans, integers as unsigned words so that
// negatives follow, texts by length first); a grouping whose aggregates
// nothing reads stands for a DISTINCT and keeps first appearances.
TEST(CpuSegmentedProgram, GroupsComeInTheHostsOrder) {
  const Expr values = literal(Value::of_list({Value::of_integer(2), Value::of_integer(-1), Value::of_string("b"),
                                              Value::of_string("aa"), Value::null(), Value::of_boolean(true),
                                              Value::of_integer(1), Value::of_integer(-5), Value::of_string("b")}));
  op::Aggregate grouped;
  grouped.groups.push_back({2, slot(1)});
  grouped.reductions.push_back(reduce(3, AK::CountAll, std::nullopt));
  struct Case {
    std::vector<ResidentQuantifierOutput> outputs;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {{{"x", 2}, {"n", 3}}, {"null 1", "true 1", "1 1", "2 1", "-5 1", "-1 1", "b 2", "aa 1"}},
      {{{"x", 2}}, {"2", "-1", "b", "aa", "null", "true", "1", "-5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outputs.size());
    auto r = run(unit_request({project(0, values), op::Unwind{slot(0), 1}, grouped}, c.outputs));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(rows_of(r->output), c.rows);
  }
  // A later stage reading the count orders the groups too: ties of the
  // order keep the host's group order.
  auto r = run(
      unit_request({project(0, values), op::Unwind{slot(0), 1}, grouped, order(3, true, true)}, {{"x", 2}, {"n", 3}}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(rows_of(r->output),
            (std::vector<std::string>{"b 2", "null 1", "true 1", "1 1", "2 1", "-5 1", "-1 1", "aa 1"}));
}

// Arithmetic over number cells, computed without the general evaluator
// where it can be, gives the evaluator's value or error for every pair of
// operands: overflow, division and modulo by zero, INT64_MIN / -1, modulo
// by -1, integers mixed with floats, signed zeros, NaN, infinities, nulls.
TEST(CpuSegmentedProgram, NumberArithmeticIsTheEvaluators) {
  using B = ResidentQuantifierBinary;
  const std::vector<Value> values{
      Value::of_integer(0),  Value::of_integer(1),          Value::of_integer(-1),        Value::of_integer(7),
      Value::of_integer(-7), Value::of_integer(INT64_MAX),  Value::of_integer(INT64_MIN), Value::of_float(2.5),
      Value::of_float(-0.0), Value::of_float(std::nan("")), Value::of_float(HUGE_VAL),    Value::null()};
  const auto cell_text = [](const ResidentSegmentedCell& c) {
    return fmt::format("{} {:x}", static_cast<int>(c.tag), c.payload);
  };
  const auto value_text = [](const Value& v) {
    if (v.kind == Value::Kind::Integer)
      return fmt::format("{} {:x}", static_cast<int>(Tag::Integer), static_cast<std::uint64_t>(v.integer));
    if (v.kind == Value::Kind::Float) return fmt::format("{} {:x}", static_cast<int>(Tag::Float), v.float_bits);
    return fmt::format("{} 0", static_cast<int>(Tag::Null));
  };
  std::vector<std::pair<Expr, Expr>> cases;  // over slots 1 and 3, over literals
  for (const B op : {B::Add, B::Subtract, B::Multiply, B::Divide, B::Modulo}) {
    for (const Value& a : values) {
      for (const Value& b : values) {
        cases.emplace_back(Expr::of_binary(slot(1), op, slot(3)), Expr::of_binary(literal(a), op, literal(b)));
      }
    }
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::size_t pair = i % (values.size() * values.size());
    const Value& a = values[pair / values.size()];
    const Value& b = values[pair % values.size()];
    SCOPED_TRACE(fmt::format("case {}: {} and {}", i, value_text(a), value_text(b)));
    // A nested product: (x op y) * 1 - 0 takes the same path twice more.
    Expr over_slots = Expr::of_binary(Expr::of_binary(cases[i].first, B::Multiply, literal(Value::of_integer(1))),
                                      B::Subtract, literal(Value::of_integer(0)));
    Expr over_literals = Expr::of_binary(Expr::of_binary(cases[i].second, B::Multiply, literal(Value::of_integer(1))),
                                         B::Subtract, literal(Value::of_integer(0)));
    ResidentQuantifierRow row(16);
    auto expected = resident_quantifier_evaluate(over_literals, row, 64, types::CancellationToken());
    op::Aggregate keyed;
    keyed.groups.push_back({4, std::move(over_slots)});
    keyed.reductions.push_back(reduce(5, AK::CountAll, std::nullopt));
    auto r = run(unit_request({project(0, literal(Value::of_list({a}))), op::Unwind{slot(0), 1},
                               project(2, literal(Value::of_list({b})), true), op::Unwind{slot(2), 3}, keyed},
                              {{"v", 4}, {"n", 5}}));
    ASSERT_EQ(r.has_value(), expected.has_value()) << (r ? "" : r.error().message());
    if (!r) {
      EXPECT_EQ(r.error().message(), expected.error().message());
      continue;
    }
    ASSERT_EQ(r->output.row_count, 1u);
    EXPECT_EQ(cell_text(r->output.cells[0]), value_text(*expected));
  }
  // Negation: INT64_MIN overflows, a float flips its sign bit.
  for (const Value& a : values) {
    SCOPED_TRACE(value_text(a));
    Expr negated;
    negated.kind = Expr::Kind::Unary;
    negated.unary = ResidentQuantifierUnary::Negative;
    Expr over_literal = negated;
    negated.children.push_back(slot(1));
    over_literal.children.push_back(literal(a));
    ResidentQuantifierRow row(16);
    auto expected = resident_quantifier_evaluate(over_literal, row, 64, types::CancellationToken());
    op::Aggregate keyed;
    keyed.groups.push_back({4, negated});
    keyed.reductions.push_back(reduce(5, AK::CountAll, std::nullopt));
    auto r = run(
        unit_request({project(0, literal(Value::of_list({a}))), op::Unwind{slot(0), 1}, keyed}, {{"v", 4}, {"n", 5}}));
    ASSERT_EQ(r.has_value(), expected.has_value());
    if (r) {
      EXPECT_EQ(cell_text(r->output.cells[0]), value_text(*expected));
    }
  }
}

TEST(CpuSegmentedProgram, StageFailuresAndDeclines) {
  op::Aggregate count;
  count.reductions.push_back(reduce(5, AK::CountAll, std::nullopt));
  op::Aggregate collected;
  collected.reductions.push_back(reduce(3, AK::Collect, slot(1)));
  const Value nested = Value::of_list({Value::of_list({Value::of_integer(1)})});
  struct Case {
    const char* name;
    std::vector<ResidentSegmentedAggregationOperation> stages;
    std::uint32_t budget;
    ErrorCode code;
    const char* message;  // empty: one row of the count below
    const char* count = "";
  };
  const Case cases[] = {
      {"UNWIND of a number",
       {project(0, literal(Value::of_integer(5))), op::Unwind{slot(0), 1}, count},
       100,
       ErrorCode::QueryType,
       "UNWIND requires a list"},
      {"UNWIND past the row budget",
       {project(0, integers({1, 2, 3, 4})), op::Unwind{slot(0), 1}, count},
       3,
       ErrorCode::ResultBudgetExceeded,
       "sealed segmented UNWIND exceeded its intermediate-row budget"},
      {"UNWIND of null", {project(0, literal(Value::null())), op::Unwind{slot(0), 1}, count}, 100, {}, "", "0"},
      // 100 rows collected into one list, past the 64 items the program
      // admits: its UNWIND would break the receipts' bound.
      {"UNWIND of a list past the program's list items",
       {project(0, integers({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})), op::Unwind{slot(0), 1}, op::Unwind{slot(0), 2},
        collected, op::Unwind{slot(3), 4}, count},
       1000,
       ErrorCode::ResultBudgetExceeded,
       "sealed segmented UNWIND list exceeds its admitted list items"},
      {"a predicate that is a number",
       {op::Filter{literal(Value::of_integer(1))}, count},
       100,
       ErrorCode::QueryType,
       "sealed segmented graph predicate produced a non-Boolean value"},
      // The shared evaluator's type errors, in the program's own words.
      {"a CASE condition that is a number",
       {project(0, case_when(literal(Value::of_integer(1)))), count},
       100,
       ErrorCode::QueryType,
       "sealed segmented graph predicate produced a non-Boolean value"},
      {"a comprehension over a number",
       {project(0, comprehension_over(literal(Value::of_integer(5)))), count},
       100,
       ErrorCode::QueryType,
       "sealed segmented list comprehension requires a list"},
      {"a property of a number",
       {project(0, property_of(literal(Value::of_integer(5)))), count},
       100,
       ErrorCode::QueryType,
       "sealed segmented property access requires a map value"},
      {"text minus a number",
       {project(0, Expr::of_binary(literal(Value::of_string("a")), ResidentQuantifierBinary::Subtract,
                                   literal(Value::of_integer(1)))),
        count},
       100,
       ErrorCode::QueryType,
       "sealed segmented arithmetic requires numeric values"},
      {"count(*) of the Unit row", {count}, 100, {}, "", "1"},
      {"a null predicate drops the row", {op::Filter{literal(Value::null())}, count}, 100, {}, "", "0"},
      {"SKIP past the rows", {op::Skip{10}, count}, 100, {}, "", "0"},
      {"LIMIT 0", {op::Limit{0}, count}, 100, {}, "", "0"},
      {"integer division by zero",
       {project(0, Expr::of_binary(literal(Value::of_integer(1)), ResidentQuantifierBinary::Divide,
                                   literal(Value::of_integer(0)))),
        count},
       100,
       ErrorCode::QueryType,
       "division by zero"},
      // A cell holds no nested list: the compiler must keep such programs away.
      {"a nested list in a row",
       {project(0, literal(nested)), count},
       100,
       ErrorCode::GpuAdmissionFailure,
       "the CPU segmented program executor holds no nested list in a row"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(unit_request(c.stages, {{"n", 5}}, c.budget));
    if (*c.message != '\0') {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), c.code);
      EXPECT_EQ(r.error().message(), c.message);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(rows_of(r->output), std::vector<std::string>{c.count});
  }
}

// Texts that earlier stages made and later ones dropped are left out of the
// relation an aggregate groups, whose cells must tile its arena:
// UNWIND ['a', 'bb', 'a'] AS x WITH x + 'c' AS y [WHERE false] RETURN y, count(*).
TEST(CpuSegmentedProgram, AggregatesOverRewrittenTexts) {
  const Expr words = literal(Value::of_list({Value::of_string("a"), Value::of_string("bb"), Value::of_string("a")}));
  const Expr suffixed = Expr::of_binary(slot(1), ResidentQuantifierBinary::Add, literal(Value::of_string("c")));
  op::Aggregate by_text;
  by_text.groups.push_back({3, slot(2)});
  by_text.reductions.push_back(reduce(4, AK::CountAll, std::nullopt));
  struct Case {
    const char* name;
    bool filtered;
    std::vector<std::string> rows;
  };
  for (const Case& c : {Case{"every row", false, {"ac 2", "bbc 1"}}, Case{"no row", true, {}}}) {
    SCOPED_TRACE(c.name);
    std::vector<ResidentSegmentedAggregationOperation> stages{project(0, words), op::Unwind{slot(0), 1},
                                                              project(2, suffixed)};
    if (c.filtered) stages.push_back(op::Filter{literal(Value::of_boolean(false))});
    stages.push_back(by_text);
    auto r = run(unit_request(stages, {{"y", 3}, {"c", 4}}));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(rows_of(r->output), c.rows);
  }
}

// The stages over one row per item of a list parameter.
ResidentSegmentedAggregationRequest list_request(std::span<const ResultValue> items,
                                                 std::vector<ResidentSegmentedAggregationOperation> operations,
                                                 std::vector<ResidentQuantifierOutput> outputs) {
  auto q = unit_request(std::move(operations), std::move(outputs));
  q.program->source = segmented_source::ParameterList{
      "xs",
      items,
      0,
      {1, ResidentObligationKind::Expression, ResidentObligationScope::of(SK::Expression, kSegmentedSourceScope)}};
  return q;
}

// UNWIND $xs AS x [UNWIND x AS y] ... RETURN aggregates: the items become
// rows as they are, texts and lists of scalars included; what a row cannot
// hold is declined, so the host answers.
TEST(CpuSegmentedProgram, ParameterListItemsAreTheRows) {
  using types::ScalarValue;
  const auto i = [](std::int64_t v) { return ResultValue(ScalarValue::integer(v)); };
  const auto s = [](const char* v) { return ResultValue(ScalarValue::string(v)); };
  const auto list = [](ResultValue::List items) { return ResultValue(std::move(items)); };
  op::Aggregate totals;
  totals.reductions = {reduce(5, AK::CountAll, std::nullopt), reduce(6, AK::Sum, slot(0)),
                       reduce(7, AK::Collect, slot(0))};
  op::Aggregate least;
  least.reductions = {reduce(5, AK::CountAll, std::nullopt), reduce(6, AK::Minimum, slot(0)),
                      reduce(7, AK::Maximum, slot(0))};
  op::Aggregate unwound;
  unwound.reductions = {reduce(5, AK::CountAll, std::nullopt), reduce(6, AK::Sum, slot(2)),
                        reduce(7, AK::Collect, slot(2))};
  const std::vector<ResidentQuantifierOutput> outputs{{"n", 5}, {"a", 6}, {"b", 7}};
  struct Case {
    const char* name;
    ResultValue::List items;
    std::vector<ResidentSegmentedAggregationOperation> stages;
    std::string row;  // empty: declined or failed with `message`
    ErrorCode code = ErrorCode::Internal;
    const char* message = "";
  };
  const Case cases[] = {
      {"integers and nulls", {i(3), ResultValue(), i(2), i(5)}, {totals}, "4 10 [3, 2, 5]"},
      {"no items", {}, {totals}, "0 0 []"},
      {"after a filter", {i(3), ResultValue(), i(2), i(5)}, {op::Filter{is_not_null(0)}, totals}, "3 10 [3, 2, 5]"},
      {"texts", {s("b"), ResultValue(), s("a"), s("ca")}, {least}, "4 a ca"},
      {"lists unwound",
       {list({i(1), i(2)}), list({}), ResultValue(), list({i(3)})},
       {op::Unwind{slot(0), 2}, unwound},
       "3 6 [1, 2, 3]"},
      {"a nested list",
       {list({list({i(1)})})},
       {totals},
       "",
       ErrorCode::GpuAdmissionFailure,
       "the CPU segmented program executor holds no nested list or map of a list parameter in a row"},
      {"a map",
       {ResultValue(ResultValue::Map::from_entries({{"k", i(1)}}))},
       {totals},
       "",
       ErrorCode::GpuAdmissionFailure,
       "the CPU segmented program executor holds no nested list or map of a list parameter in a row"},
      {"a list past the program's list items",
       {list(ResultValue::List(65, ScalarValue::integer(1)))},
       {totals},
       "",
       ErrorCode::ResultBudgetExceeded,
       "sealed segmented parameter list item exceeds its admitted list items"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto q = list_request(c.items, c.stages, outputs);
    auto r = run(q);
    if (c.row.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), c.code);
      EXPECT_EQ(r.error().message(), c.message);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(rows_of(r->output), std::vector<std::string>{c.row});
    // The source's receipt counts the items; publication refuses any other
    // count.
    ASSERT_FALSE(r->receipts.empty());
    EXPECT_EQ(r->receipts[0].input_cardinality, 1u);
    EXPECT_EQ(r->receipts[0].output_cardinality, c.items.size());
    for (const std::uint64_t wrong : {c.items.size() + 1, c.items.size() - 1}) {
      if (c.items.empty() && wrong != 1) continue;
      auto forged = *r;
      forged.receipts[0].output_cardinality = wrong;
      auto checked = ResidentSegmentedAggregationResult::validate_sealed_program_receipts(
          forged, q, *q.program, ResidentDeviceCompletion::CpuReference);
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), "sealed segmented source receipt has an impossible cardinality");
    }
  }
  // The scratch grows with the list.
  const ResultValue::List few(10, ScalarValue::integer(1)), many(1000, ScalarValue::integer(1));
  EXPECT_GT(*ResidentSegmentedAggregationRequest::scratch_bytes(list_request(many, {totals}, outputs)),
            *ResidentSegmentedAggregationRequest::scratch_bytes(list_request(few, {totals}, outputs)));
}

// Programs that break what validation and the compiler guarantee, or that
// reach the bounds the request sets, handed straight to the executor: each
// fails with its own code and words, never a wrong answer.
TEST(CpuSegmentedProgram, ForgedProgramsFailWithTheirWords) {
  const auto list_of = [](std::vector<Expr> items) {
    Expr e;
    e.kind = Expr::Kind::List;
    e.children = std::move(items);
    return e;
  };
  // [v IN l] over l = [1, 1, 2, 2], collected from rows, so that the list
  // itself is not measured against the program's list items.
  Expr comprehension;
  comprehension.kind = Expr::Kind::ListComprehension;
  comprehension.slot = 7;
  comprehension.children.push_back(slot(3));
  // {k: [1, 2, 3]}
  Value map_of_long_list;
  map_of_long_list.kind = Value::Kind::Map;
  map_of_long_list.entries.push_back(
      {"k", Value::of_list({Value::of_integer(1), Value::of_integer(2), Value::of_integer(3)})});
  op::Aggregate collected;
  collected.reductions.push_back(reduce(3, AK::Collect, slot(1)));
  const std::vector<ResidentSegmentedAggregationOperation> collect_then_comprehend{
      project(0, integers({1, 2})), op::Unwind{slot(0), 1}, op::Unwind{slot(0), 2}, collected,
      project(5, comprehension)};
  const auto integer = [](std::int64_t x) { return literal(Value::of_integer(x)); };
  // Every program aggregates; the stages after it see its one row.
  op::Aggregate count;
  count.reductions.push_back(reduce(5, AK::CountAll, std::nullopt));
  op::Aggregate sum_without_input;
  sum_without_input.reductions.push_back(reduce(5, AK::Sum, std::nullopt));
  op::Aggregate grouped;
  grouped.groups.push_back({5, slot(1)});
  grouped.reductions.push_back(reduce(6, AK::CountAll, std::nullopt));
  struct Case {
    const char* name;
    std::vector<ResidentSegmentedAggregationOperation> stages;
    std::uint64_t list_items;
    std::uint32_t groups;
    std::uint32_t arena;
    ErrorCode code;
    const char* message;  // empty: the one row below
    const char* row = "";
  };
  // The entity transforms over slot `input`, into slot 5, after a project
  // that leaves slot 1 alone in the row.
  const auto keys_of = [](ResidentQuantifierSlot input) {
    op::PropertyKeys k;
    k.input = input;
    k.descriptors.push_back({types::PropertyId{1}, "age"});
    k.output = 5;
    return k;
  };
  const auto value_of = [](ResidentQuantifierSlot input, std::optional<types::PropertyId> property) {
    op::PropertyValue v;
    v.input = input;
    v.property = property;
    v.output = 5;
    v.maximum_value_items = v.maximum_list_items = v.maximum_string_bytes = 64;
    return v;
  };
  const Case cases[] = {
      {"property keys of a slot no stage wrote",
       {count, keys_of(9)},
       64,
       64,
       4096,
       ErrorCode::CorruptStorage,
       "sealed property-keys transform references an absent entity slot"},
      {"property keys of an integer",
       {count, project(1, integer(7)), keys_of(1)},
       64,
       64,
       4096,
       ErrorCode::CorruptStorage,
       "sealed property-keys transform received the wrong entity kind"},
      {"a property value of a slot no stage wrote",
       {count, value_of(9, types::PropertyId{1})},
       64,
       64,
       4096,
       ErrorCode::CorruptStorage,
       "sealed property-value transform references an absent entity slot"},
      {"a property value of an integer",
       {count, project(1, integer(7)), value_of(1, types::PropertyId{1})},
       64,
       64,
       4096,
       ErrorCode::CorruptStorage,
       "sealed property-value transform received the wrong entity kind"},
      {"an absent key's value of an integer",
       {count, project(1, integer(7)), value_of(1, std::nullopt)},
       64,
       64,
       4096,
       ErrorCode::CorruptStorage,
       "sealed property-value transform received the wrong entity kind"},
      {"a slot no stage wrote",
       {count, project(5, slot(9))},
       64,
       64,
       4096,
       ErrorCode::CorruptStorage,
       "sealed segmented expression references an absent slot"},
      {"a list expression past the list items",
       {count, project(5, list_of({integer(1), integer(2), integer(3)}))},
       2,
       64,
       4096,
       ErrorCode::ResultBudgetExceeded,
       "sealed segmented list expression exceeded its admitted capacity"},
      {"a list expression at the list items",
       {count, project(5, list_of({integer(1), integer(2)}))},
       2,
       64,
       4096,
       {},
       "",
       "[1, 2]"},
      {"a comprehension past the list items", collect_then_comprehend, 2, 64, 4096, ErrorCode::ResultBudgetExceeded,
       "sealed segmented list comprehension exceeded its admitted capacity"},
      {"a comprehension at the list items", collect_then_comprehend, 4, 64, 4096, {}, "", "[1, 1, 2, 2]"},
      {"a literal list past the list items",
       {count, project(5, integers({1, 2, 3}))},
       2,
       64,
       4096,
       ErrorCode::ResultBudgetExceeded,
       "sealed segmented literal list exceeded its admitted capacity"},
      {"a literal list nested in a map past the list items",
       {count, project(5, literal(map_of_long_list))},
       2,
       64,
       4096,
       ErrorCode::ResultBudgetExceeded,
       "sealed segmented literal list exceeded its admitted capacity"},
      {"a sum without its input",
       {sum_without_input},
       64,
       64,
       4096,
       ErrorCode::Internal,
       "sealed segmented value reduction omitted its input expression"},
      {"a third group past two admitted",
       {project(0, integers({1, 2, 1, 3})), op::Unwind{slot(0), 1}, grouped},
       64,
       2,
       4096,
       ErrorCode::ResultBudgetExceeded,
       "sealed segmented graph grouping exceeded its admitted cardinality"},
      {"two groups of two admitted",
       {project(0, integers({1, 2, 1})), op::Unwind{slot(0), 1}, grouped, count},
       64,
       2,
       4096,
       {},
       "",
       "2"},
      {"a text past the output arena",
       {count, project(5, literal(Value::of_string("abc")))},
       64,
       64,
       2,
       ErrorCode::ResultBudgetExceeded,
       "sealed segmented graph output exceeded its byte arena"},
      {"a text filling the output arena",
       {count, project(5, literal(Value::of_string("abc")))},
       64,
       64,
       3,
       {},
       "",
       "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = unit_request(c.stages, {{"n", 5}});
    q.program->maximum_list_items = c.list_items;
    q.maximum_output_groups = c.groups;
    q.maximum_output_arena_bytes = c.arena;
    const ResidentReference resident{};
    auto r = execute_cpu_segmented_program(resident, q, types::CancellationToken());
    if (*c.message != '\0') {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), c.code);
      EXPECT_EQ(r.error().message(), c.message);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(rows_of(r->output), std::vector<std::string>{c.row});
  }
}

// The output's bounds on one counted row: cells, then width.
TEST(CpuSegmentedProgram, OutputBoundsFailWithTheirWords) {
  op::Aggregate count;
  count.reductions.push_back(reduce(5, AK::CountAll, std::nullopt));
  struct Case {
    std::size_t outputs;
    std::uint32_t cells;
    const char* message;
  };
  const Case cases[] = {
      {2, 1, "sealed segmented graph output exceeded its cell capacity"},
      {65536, 65536, "sealed segmented graph output width exceeds u16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto q = unit_request({count}, std::vector<ResidentQuantifierOutput>(c.outputs, {"n", 5}));
    q.maximum_output_cells = c.cells;
    const ResidentReference resident{};
    auto r = execute_cpu_segmented_program(resident, q, types::CancellationToken());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::ResultBudgetExceeded);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// What the program refuses, in its own words: list ordering keys that hold
// anything but integers, comparisons the evaluator does not reproduce, and
// the values a sum or an average does not take.
TEST(CpuSegmentedProgram, RefusalsInTheProgramsWords) {
  using B = ResidentQuantifierBinary;
  op::Aggregate count;
  count.reductions.push_back(reduce(5, AK::CountAll, std::nullopt));
  const auto aggregate_of = [](std::vector<std::pair<AK, Expr>> inputs) {
    op::Aggregate a;
    ResidentQuantifierSlot out = 5;
    for (auto& [kind, input] : inputs) {
      auto r = reduce(out++, kind, std::move(input));
      if (kind == AK::PercentileDisc) r.percentile = std::bit_cast<std::uint64_t>(0.5);
      a.reductions.push_back(std::move(r));
    }
    return a;
  };
  const Expr text = literal(Value::of_string("a"));
  const Expr one = literal(Value::of_integer(1));
  const auto negation = [](Expr operand) {
    Expr e;
    e.kind = Expr::Kind::Unary;
    e.unary = ResidentQuantifierUnary::Not;
    e.children.push_back(std::move(operand));
    return e;
  };
  struct Case {
    const char* name;
    std::vector<ResidentSegmentedAggregationOperation> stages;
    ErrorCode code;
    const char* message;  // empty: the program runs
  };
  const Case cases[] = {
      {"a list key with a null",
       {project(0, integers({1, std::nullopt})), order(0, false, false), count},
       ErrorCode::QueryType,
       "sealed segmented list ordering requires non-null integer elements"},
      {"a list key with a text",
       {project(0, literal(Value::of_list({Value::of_integer(1), Value::of_string("a")}))), order(0, true, false),
        count},
       ErrorCode::QueryType,
       "sealed segmented list comparison requires homogeneous integer elements"},
      {"a list key with a float",
       {project(0, literal(Value::of_list({Value::of_float(1.0)}))), order(0, false, true), count},
       ErrorCode::QueryType,
       "sealed segmented list comparison requires homogeneous integer elements"},
      {"a list key of integers", {project(0, integers({2, 1})), order(0, false, false), count}, {}, ""},
      {"an empty list key", {project(0, integers({})), order(0, false, false), count}, {}, ""},
      {"the equality of two lists",
       {project(0, Expr::of_binary(integers({1}), B::Equal, integers({1}))), count},
       ErrorCode::GpuAdmissionFailure,
       "sealed segmented graph expression has no complete CPU implementation"},
      {"a list ordered against a number",
       {project(0, Expr::of_binary(integers({1}), B::Less, one)), count},
       ErrorCode::GpuAdmissionFailure,
       "sealed segmented graph expression has no complete CPU implementation"},
      {"NOT of a number", {project(0, negation(one)), count}, ErrorCode::QueryType, "NOT requires a Boolean value"},
      {"NOT of a null", {project(0, negation(literal(Value::null()))), count}, {}, ""},
      // A CASE tests truth too: the evaluator's words cannot tell which.
      {"NOT of a number beside a CASE",
       {project(0, case_when(negation(one))), count},
       ErrorCode::QueryType,
       "sealed segmented graph predicate produced a non-Boolean value"},
      {"the sum of a text",
       {aggregate_of({{AK::Sum, text}})},
       ErrorCode::QueryType,
       "sum and average require numeric segmented input values"},
      {"the average of a text",
       {aggregate_of({{AK::Average, text}})},
       ErrorCode::QueryType,
       "sum and average require numeric segmented input values"},
      // Beside a percentile the grouping's words cannot tell which refused.
      {"the average of a text beside a percentile",
       {aggregate_of({{AK::Average, text}, {AK::PercentileDisc, one}})},
       ErrorCode::QueryType,
       "numeric value required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(unit_request(c.stages, {{"n", 5}}));
    if (*c.message == '\0') {
      ASSERT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// A property value's size: every value node one item, the longest list,
// the bytes of texts and of map names.
TEST(CpuSegmentedProgram, PropertyValueMetrics) {
  const auto scalars = [](std::size_t n) { return Value::of_list(std::vector<Value>(n, Value::of_integer(1))); };
  const auto nested = [](std::size_t depth) {
    Value v = Value::of_integer(1);
    for (std::size_t d = 0; d < depth; ++d) v = Value::of_list({std::move(v)});
    return v;
  };
  Value map;
  map.kind = Value::Kind::Map;
  map.entries.push_back({"ab", Value::of_string("xyz")});
  map.entries.push_back({"c", scalars(3)});
  struct Case {
    const char* name;
    Value value;
    std::uint64_t items_before, bytes_before;
    ErrorCode code;
    const char* message;  // empty: passes with the counts below
    std::uint64_t items = 0, longest = 0, bytes = 0;
  };
  const Case cases[] = {
      {"a scalar", Value::of_integer(7), 0, 0, {}, "", 1, 0, 0},
      {"a text counts its bytes", Value::of_string("h\xc3\xa9"), 0, 0, {}, "", 1, 0, 3},
      {"a map counts its names", map, 0, 0, {}, "", 6, 3, 6},
      {"4095 scalars", scalars(4095), 0, 0, {}, "", 4096, 4095, 0},
      {"4096 scalars", scalars(4096), 0, 0, ErrorCode::GpuAdmissionFailure,
       "sealed segmented property value exceeds the bounded item count"},
      {"innermost at depth 32", nested(32), 0, 0, {}, "", 33, 1, 0},
      {"innermost at depth 33", nested(33), 0, 0, ErrorCode::GpuAdmissionFailure,
       "sealed segmented property value exceeds the bounded nesting depth"},
      {"an item counter at its end", Value::null(), UINT64_MAX, 0, ErrorCode::ResultBudgetExceeded,
       "document item overflow"},
      {"a byte counter past its end", Value::of_string("ab"), 0, UINT64_MAX - 1, ErrorCode::ResultBudgetExceeded,
       "document byte overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t items = c.items_before, longest = 0, bytes = c.bytes_before;
    auto r = cpu_segmented_value_metrics(c.value, 0, items, longest, bytes);
    if (*c.message != '\0') {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), c.code);
      EXPECT_EQ(r.error().message(), c.message);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(items, c.items);
    EXPECT_EQ(longest, c.longest);
    EXPECT_EQ(bytes, c.bytes);
  }
}

// A temporal prelude has no cell form yet: declined, never a wrong answer.
TEST(CpuSegmentedProgram, TemporalPreludeIsDeclined) {
  op::Aggregate count;
  count.reductions.push_back(reduce(5, AK::CountAll, std::nullopt));
  auto q = unit_request({count}, {{"n", 5}});
  auto& unit = std::get<segmented_source::Unit>(q.program->source);
  ResidentSegmentedUnitPrelude::RawTemporalList list;
  list.output = 0;
  unit.prelude.raw_temporal_list = list;
  const ResidentReference resident{};
  auto r = execute_cpu_segmented_program(resident, q, types::CancellationToken());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::GpuAdmissionFailure);
}

}  // namespace
}  // namespace qv::execution::cpu_segmented_program_test

// Batches handed over in the engine's values must be measured and held to the
// caller's limits exactly as their rendered events are: the same JSON text
// (hence length), graph counts and failures value by value, and the same
// budget outcome batch by batch.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "server/protocol/request.h"
#include "server/server/conversion.h"
#include "server/server/render.h"
#include "server/server/typed_measure.h"

namespace qv::server::unrendered_batches_test {
namespace {

using execution::ResultValue;
using types::ScalarValue;

ScalarValue text(std::string_view s) { return ScalarValue::string(s); }

execution::ResultNode node(std::uint64_t id, std::vector<std::string> labels,
                           std::vector<execution::PropertyMap::Entry> properties) {
  execution::ResultNode n;
  n.id = types::NodeId{id};
  n.labels = std::move(labels);
  n.properties = execution::PropertyMap::from_entries(std::move(properties));
  return n;
}

execution::ResultEdge edge(std::uint64_t id, std::uint64_t source, std::uint64_t target, std::string type,
                           std::vector<execution::PropertyMap::Entry> properties) {
  execution::ResultEdge e;
  e.id = types::EdgeId{id};
  e.source = types::NodeId{source};
  e.target = types::NodeId{target};
  e.relationship_type = std::move(type);
  e.properties = execution::PropertyMap::from_entries(std::move(properties));
  return e;
}

ResultValue list(std::vector<ResultValue> items) { return ResultValue(ResultValue::List(std::move(items))); }

ResultValue map(std::vector<ResultValue::Map::Entry> entries) {
  return ResultValue(ResultValue::Map::from_entries(std::move(entries)));
}

// A list or map value as the store holds it: a document scalar.
ScalarValue document(ResultValue value) {
  auto stored = ResultValue::into_property(std::move(value));
  if (!stored) types::panic(stored.error().message());
  return std::move(*stored);
}

ResultValue nested_lists(int levels, ResultValue inner) {
  for (int i = 0; i < levels; ++i) inner = list({std::move(inner)});
  return inner;
}

// Every kind of value a column can hold, at the edges that change its text.
std::vector<std::pair<std::string, ResultValue>> value_table() {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const auto path = [] {
    execution::ResultPath p;
    p.nodes = {node(1, {"A"}, {{"k", ScalarValue::integer(1)}}), node(2, {}, {})};
    p.relationships = {edge(9, 1, 2, "R", {{"w", ScalarValue::float_(0.5)}})};
    return ResultValue(std::move(p));
  };
  return {
      {"null", ResultValue()},
      {"true", ScalarValue::boolean(true)},
      {"false", ScalarValue::boolean(false)},
      {"zero", ScalarValue::integer(0)},
      {"minus one", ScalarValue::integer(-1)},
      {"int64 min", ScalarValue::integer(std::numeric_limits<std::int64_t>::min())},
      {"int64 max", ScalarValue::integer(std::numeric_limits<std::int64_t>::max())},
      {"float zero", ScalarValue::float_(0.0)},
      {"negative zero", ScalarValue::float_(-0.0)},
      {"float", ScalarValue::float_(-1.25)},
      {"float past plain", ScalarValue::float_(1e16)},
      {"float small", ScalarValue::float_(1.5e-7)},
      {"float max", ScalarValue::float_(std::numeric_limits<double>::max())},
      {"float denormal", ScalarValue::float_(std::numeric_limits<double>::denorm_min())},
      {"float longest", ScalarValue::float_(-2.2250738585072014e-308)},
      {"float longest plain", ScalarValue::float_(-1.2345678901234567e-05)},
      {"nan", ScalarValue::float_(kNan)},
      {"infinity", ScalarValue::float_(kInf)},
      {"minus infinity", ScalarValue::float_(-kInf)},
      {"empty string", text("")},
      {"non-ASCII string", text("Zoë 漢字 🙂")},
      {"escapes", text(std::string("q\"b\\t\tn\nc\x01z\x1f", 13))},
      {"bytes", ScalarValue::bytes(std::vector<std::uint8_t>{0, 7, 255})},
      {"empty bytes", ScalarValue::bytes(std::vector<std::uint8_t>{})},
      {"date", ScalarValue::date(-719162)},
      {"local time", ScalarValue::local_time(86'399'999'999'999)},
      {"zoned time", ScalarValue::zoned_time({3'600'000'000'000, -18 * 3600})},
      {"local date time", ScalarValue::local_date_time({-62135596800, 999'999'999})},
      {"zoned date time", ScalarValue::zoned_date_time({1700000000, 5, types::SharedText::copy_of("Europe/Paris")})},
      {"duration", ScalarValue::duration({-14, 3, -59, -999'999'999})},
      {"vector", ResultValue(ResultValue::FloatVector{1.5f, -0.0f, std::nanf(""),
                                                      std::numeric_limits<float>::infinity(), 3e-39f})},
      {"empty vector", ResultValue(ResultValue::FloatVector{})},
      {"vector longest", ResultValue(ResultValue::FloatVector{-1.23456791e-06f, -1.23456791e-38f, 123456792.0f})},
      {"list", list({ScalarValue::integer(1), text("a"), ResultValue(), list({})})},
      {"empty list", list({})},
      {"map", map({{"b", ScalarValue::integer(2)}, {"a", list({text("x")})}, {"é", ResultValue()}})},
      {"empty map", map({})},
      {"list document", document(list({ScalarValue::integer(1), map({{"k", text("v")}})}))},
      {"map document", document(map({{"z", ScalarValue::float_(kNan)}, {"a", list({})}}))},
      {"node", ResultValue(node(42, {"Person", "Émigré"},
                                {{"name", text("Ann \"A\"")},
                                 {"tags", document(list({text("x"), text("y")}))},
                                 {"age", ScalarValue::integer(7)}}))},
      {"relationship",
       ResultValue(edge(5, 1, std::numeric_limits<std::uint64_t>::max(), "KNOWS", {{"since", ScalarValue::date(3)}}))},
      {"untyped relationship", ResultValue(edge(0, 0, 0, "", {}))},
      {"path", path()},
      {"empty path", ResultValue(execution::ResultPath{})},
      {"graph values in a list",
       list({path(), ResultValue(node(3, {"B"}, {})), map({{"r", ResultValue(edge(1, 2, 3, "T", {}))}})})},
      {"nested to the limit", nested_lists(128, ScalarValue::integer(1))},
  };
}

TEST(UnrenderedValues, TextLengthAndCountsAreTheTypedForms) {
  for (const auto& [name, value] : value_table()) {
    SCOPED_TRACE(name);
    auto typed = result_to_typed(value);
    ASSERT_TRUE(typed) << typed.error().message();
    std::string text;
    TypedCounts counts;
    ASSERT_TRUE(append_typed_json(text, value, counts));
    EXPECT_EQ(text, typed->to_json());
    TypedCounts measured_counts;
    auto size = typed_json_size(value, measured_counts);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, typed->serialized_size());
    auto expected_counts = typed_graph_counts(*typed);
    ASSERT_TRUE(expected_counts);
    EXPECT_EQ(counts.nodes, expected_counts->first);
    EXPECT_EQ(counts.relationships, expected_counts->second);
    EXPECT_EQ(measured_counts.nodes, counts.nodes);
    EXPECT_EQ(measured_counts.relationships, counts.relationships);
    // Built in a row's slot, after what the row already holds.
    std::vector<TypedValue> row{TypedValue::integer(-3)};
    ASSERT_TRUE(append_typed(value, row));
    ASSERT_EQ(row.size(), 2u);
    EXPECT_EQ(row[0], TypedValue::integer(-3));
    // By its text, which NaN inside a value does not keep from comparing.
    EXPECT_EQ(row[1].tag(), typed->tag());
    EXPECT_EQ(row[1].to_json(), typed->to_json());
  }
}

// Where the budget has no byte limit a batch may be measured by a bound: it
// must never fall below the text's length, and it counts and fails alike.
TEST(UnrenderedValues, BoundIsAtLeastTheLengthWithTheSameCounts) {
  for (const auto& [name, value] : value_table()) {
    SCOPED_TRACE(name);
    TypedCounts exact_counts;
    auto exact = typed_json_size(value, exact_counts);
    ASSERT_TRUE(exact);
    TypedCounts bound_counts;
    auto bound = typed_json_size_bound(value, bound_counts);
    ASSERT_TRUE(bound);
    EXPECT_GE(*bound, *exact);
    EXPECT_EQ(bound_counts.nodes, exact_counts.nodes);
    EXPECT_EQ(bound_counts.relationships, exact_counts.relationships);
  }
}

TEST(UnrenderedValues, FailuresAreTheTypedConversions) {
  const std::vector<std::pair<std::string, ResultValue>> cases = {
      {"nested one past the limit", nested_lists(129, ScalarValue::integer(1))},
      {"deep list behind a map", map({{"k", nested_lists(200, ResultValue())}})},
      {"deep document", document(nested_lists(129, text("x")))},
      {"deep document property",
       ResultValue(node(1, {}, {{"p", document(nested_lists(128, ScalarValue::integer(1)))}}))},
      {"deep path property",
       [] {
         execution::ResultPath p;
         p.nodes = {node(1, {}, {}), node(2, {}, {})};
         p.relationships = {edge(3, 1, 2, "R", {{"p", document(nested_lists(128, text("x")))}})};
         return nested_lists(1, ResultValue(std::move(p)));
       }()},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    auto typed = result_to_typed(value);
    ASSERT_FALSE(typed);
    std::string text;
    TypedCounts counts;
    auto written = append_typed_json(text, value, counts);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code(), typed.error().code());
    EXPECT_EQ(written.error().message(), typed.error().message());
    auto size = typed_json_size(value, counts);
    ASSERT_FALSE(size);
    EXPECT_EQ(size.error().message(), typed.error().message());
    auto bound = typed_json_size_bound(value, counts);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().code(), typed.error().code());
    EXPECT_EQ(bound.error().message(), typed.error().message());
    std::vector<TypedValue> row{TypedValue::integer(8)};
    auto appended = append_typed(value, row);
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().code(), typed.error().code());
    EXPECT_EQ(appended.error().message(), typed.error().message());
    EXPECT_EQ(row, std::vector<TypedValue>{TypedValue::integer(8)});
  }
}

execution::ResultBatch mixed_batch(std::size_t rows) {
  execution::ResultBatch batch;
  batch.row_count = rows;
  execution::ResultColumn ids{"id", {}, execution::ColumnType::Integer};
  execution::ResultColumn names{"naïve \"name\"", {}, execution::ColumnType::Any};
  execution::ResultColumn graph{"g", {}, execution::ColumnType::Any};
  for (std::size_t i = 0; i < rows; ++i) {
    ids.values.emplace_back(ScalarValue::integer(static_cast<std::int64_t>(i * 999'983) - 5));
    names.values.emplace_back(i % 3 == 0 ? ResultValue() : ResultValue(text(fmt::format("n\t{}é", i))));
    if (i % 2 == 0) {
      execution::ResultPath p;
      p.nodes = {node(i, {"A"}, {}), node(i + 1, {}, {})};
      p.relationships = {edge(i, i, i + 1, "R", {})};
      graph.values.emplace_back(std::move(p));
    } else {
      graph.values.emplace_back(list({ResultValue(node(i, {}, {})), ResultValue(edge(i, 1, 2, "S", {}))}));
    }
  }
  batch.columns = {std::move(ids), std::move(names), std::move(graph)};
  return batch;
}

struct BudgetState {
  std::uint64_t rows, bytes, nodes, relationships;
  friend bool operator==(const BudgetState&, const BudgetState&) = default;
};
BudgetState state_of(const QueryResultBudget& b) {
  return {b.rows_seen(), b.bytes_seen(), b.nodes_seen(), b.relationships_seen()};
}

// Two budgets with the same limits, one fed rendered events and one the
// batches as they are, must agree after every batch: the same refusal with
// the same message, or the same totals. A third, measured by a bound where
// no byte limit is set, must refuse alike with the same totals, but for the
// byte total without a byte limit, which may only be overstated.
TEST(UnrenderedBatches, BudgetAgreesWithTheRenderedEvents) {
  const types::Uuid request_id = types::Uuid(std::array<std::uint8_t, 16>{0x12, 0x34});
  // Sequence numbers whose digits change the event's length.
  const std::vector<std::pair<std::uint64_t, execution::ResultBatch>> batches = {
      {0, mixed_batch(7)}, {9, mixed_batch(1)}, {10, mixed_batch(0)}, {12345, mixed_batch(30)}};
  // The totals the rendered road reaches, to place limits at and around them.
  QueryResultBudget unlimited(QueryLimits{});
  std::vector<BudgetState> reached;
  for (const auto& [sequence, batch] : batches) {
    auto event = render_batch(request_id, batch, sequence);
    ASSERT_TRUE(event);
    ASSERT_TRUE(unlimited.observe(QueryStreamEvent(std::move(*event))));
    reached.push_back(state_of(unlimited));
  }
  std::vector<std::pair<std::string, QueryLimits>> limits = {{"unlimited", QueryLimits{}}};
  for (std::size_t i = 0; i < reached.size(); ++i) {
    for (std::int64_t delta : {-1, 0, 1}) {
      auto at = [&](std::uint64_t v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v) + delta); };
      const std::string where = fmt::format(" after batch {} {:+}", i, delta);
      limits.push_back({"rows" + where, QueryLimits{at(reached[i].rows), kNoLimit, kNoLimit, kNoLimit}});
      limits.push_back({"bytes" + where, QueryLimits{kNoLimit, at(reached[i].bytes), kNoLimit, kNoLimit}});
      limits.push_back({"nodes" + where, QueryLimits{kNoLimit, kNoLimit, at(reached[i].nodes), kNoLimit}});
      limits.push_back(
          {"relationships" + where, QueryLimits{kNoLimit, kNoLimit, kNoLimit, at(reached[i].relationships)}});
    }
  }
  for (const auto& [name, limit] : limits) {
    SCOPED_TRACE(name);
    QueryResultBudget rendered(limit);
    QueryResultBudget unrendered(limit);
    QueryResultBudget bounded(limit);
    for (const auto& [sequence, batch] : batches) {
      auto event = render_batch(request_id, batch, sequence);
      ASSERT_TRUE(event);
      auto expected = rendered.observe(QueryStreamEvent(std::move(*event)));
      auto got = observe_batch(unrendered, request_id, batch, sequence);
      ASSERT_EQ(got.has_value(), expected.has_value());
      if (!expected) {
        EXPECT_EQ(got.error().code(), expected.error().code());
        EXPECT_EQ(got.error().message(), expected.error().message());
      }
      ASSERT_EQ(state_of(unrendered), state_of(rendered));
      auto by_bound = observe_batch(bounded, request_id, batch, sequence, BatchLength::BoundWithoutByteLimit);
      ASSERT_EQ(by_bound.has_value(), expected.has_value());
      if (!expected) {
        EXPECT_EQ(by_bound.error().code(), expected.error().code());
        EXPECT_EQ(by_bound.error().message(), expected.error().message());
      }
      BudgetState bounded_state = state_of(bounded);
      if (limit.bytes == kNoLimit) {
        EXPECT_GE(bounded_state.bytes, rendered.bytes_seen());
        bounded_state.bytes = rendered.bytes_seen();
      } else {
        EXPECT_TRUE(bounded.bytes_exact());
      }
      ASSERT_EQ(bounded_state, state_of(rendered));
    }
  }
}

// Integer and null columns are bounded by their kind, not value by value:
// the figure must still cover the longest integers' text, alone in a batch
// where no other column's overstatement could hide a shortfall.
TEST(UnrenderedBatches, BoundOfIntegerAndNullColumnsCoversTheirText) {
  const types::Uuid request_id = types::Uuid(std::array<std::uint8_t, 16>{0x77});
  const auto column = [](std::vector<ResultValue> values) {
    execution::ResultBatch batch;
    batch.row_count = values.size();
    batch.columns.push_back(execution::ResultColumn{"c", std::move(values), execution::ColumnType::Integer});
    return batch;
  };
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::vector<std::pair<std::string, execution::ResultBatch>> cases = {
      {"longest integers",
       column({ScalarValue::integer(kMin), ScalarValue::integer(kMin), ScalarValue::integer(kMax)})},
      {"short integers", column({ScalarValue::integer(0), ScalarValue::integer(-1), ScalarValue::integer(7)})},
      {"nulls", column({ResultValue(), ResultValue()})},
      {"integers and nulls", column({ResultValue(), ScalarValue::integer(kMin), ResultValue()})},
      {"one longest integer", column({ScalarValue::integer(kMin)})},
  };
  for (const auto& [name, batch] : cases) {
    SCOPED_TRACE(name);
    QueryResultBudget rendered(QueryLimits{});
    auto event = render_batch(request_id, batch, 3);
    ASSERT_TRUE(event);
    ASSERT_TRUE(rendered.observe(QueryStreamEvent(std::move(*event))));
    QueryResultBudget bounded(QueryLimits{});
    ASSERT_TRUE(observe_batch(bounded, request_id, batch, 3, BatchLength::BoundWithoutByteLimit));
    EXPECT_GE(bounded.bytes_seen(), rendered.bytes_seen());
    EXPECT_EQ(bounded.rows_seen(), rendered.rows_seen());
  }
}

// Near the top of the byte total a bound no longer decides whether it
// overflows: the batch is then measured exactly, and refused only where the
// total really overflows.
TEST(UnrenderedBatches, BoundGivesWayToTheExactLengthNearOverflow) {
  const types::Uuid request_id = types::Uuid(std::array<std::uint8_t, 16>{0x5a});
  const execution::ResultBatch batch = mixed_batch(5);
  TypedCounts counts;
  std::uint64_t values = 0;
  std::uint64_t values_bound = 0;
  for (const auto& column : batch.columns) {
    for (const auto& value : column.values) {
      values += *typed_json_size(value, counts);
      values_bound += *typed_json_size_bound(value, counts);
    }
  }
  ASSERT_GT(values_bound, values);
  QueryResultBudget probe(QueryLimits{});
  ASSERT_TRUE(observe_batch(probe, request_id, batch, 0));
  const std::uint64_t exact = probe.bytes_seen() - 1;  // the event's length
  const std::uint64_t slack = values_bound - values;
  struct Case {
    std::string name;
    std::uint64_t room;  // what the total may still grow by
    bool fits;
  };
  const std::vector<Case> cases = {
      {"room for the bound", exact + slack + 1, true},
      {"room for the exact length only", exact + 1, true},
      {"one byte short", exact, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto length : {BatchLength::Exact, BatchLength::BoundWithoutByteLimit}) {
      QueryResultBudget budget(QueryLimits{});
      // An earlier answer's worth of bytes, fed by a bound that decides.
      ASSERT_TRUE(budget.observe_batch_bound(kNoLimit - c.room - 1, MeasuredBatch{}));
      auto got = observe_batch(budget, request_id, batch, 0, length);
      ASSERT_EQ(got.has_value(), c.fits);
      if (!c.fits) {
        EXPECT_EQ(got.error().message(), "query result byte accounting overflow");
        EXPECT_EQ(budget.rows_seen(), 0u);
      } else {
        EXPECT_EQ(budget.rows_seen(), batch.row_count);
      }
    }
  }
  // A bound that cannot decide is not taken, and a byte limit takes none.
  QueryResultBudget budget(QueryLimits{});
  EXPECT_TRUE(budget.bound_decides(kNoLimit - 1));
  EXPECT_FALSE(budget.bound_decides(kNoLimit));
  auto refused = budget.observe_batch_bound(kNoLimit, MeasuredBatch{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), types::ErrorCode::Internal);
  EXPECT_EQ(budget.bytes_seen(), 0u);
  EXPECT_TRUE(budget.bytes_exact());
  QueryResultBudget limited(QueryLimits{kNoLimit, 1u << 20, kNoLimit, kNoLimit});
  EXPECT_FALSE(limited.bound_decides(0));
}

TEST(UnrenderedBatches, ValueThatDoesNotConvertFailsAsRenderingDoes) {
  const types::Uuid request_id = types::Uuid(std::array<std::uint8_t, 16>{7});
  execution::ResultBatch batch = mixed_batch(3);
  // A row limit the batch breaks: the conversion's failure comes first.
  batch.columns[1].values[2] = nested_lists(129, ResultValue());
  QueryResultBudget budget(QueryLimits{1, kNoLimit, kNoLimit, kNoLimit});
  auto rendered = render_batch(request_id, batch, 0);
  ASSERT_FALSE(rendered);
  auto got = observe_batch(budget, request_id, batch, 0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), rendered.error().message());
  EXPECT_EQ(state_of(budget), (BudgetState{0, 0, 0, 0}));
}

}  // namespace
}  // namespace qv::server::unrendered_batches_test

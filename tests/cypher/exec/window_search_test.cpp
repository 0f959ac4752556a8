// WINDOW, HISTORY with WINDOW and SEARCH as the operator loop runs them.
#include <gtest/gtest.h>

#include "cypher/exec/operator_loop.h"
#include "cypher/exec/query_engine.h"
#include "cypher/exec/row_support.h"
#include "engine_fixture.h"
#include "graph/index/vector/vector_column.h"
#include "row_fixture.h"

namespace qv::cypher::exec {
namespace {

using types::ErrorCode;
using testing::RowFixture;

ResultValue I(std::int64_t v) { return ResultValue(types::ScalarValue::integer(v)); }

class WindowOperatorTest : public RowFixture {
 protected:
  WindowOperatorTest() {
    const types::PropertyId p1 = testing::st::P(1);
    EXPECT_TRUE(store.declare({types::EntityKind::Node, 1, p1, graph::TemporalType::Integer, INT64_MAX / 2}, 0));
    EXPECT_TRUE(store.append(0, 1, {1, p1, 5, 1, types::ScalarValue::integer(10)}, 0));
    EXPECT_TRUE(store.append(0, 1, {1, p1, 2, 0, types::ScalarValue::integer(20)}, 0));
  }

  types::Result<Rows> run(PhysicalOperator op, Rows rows) {
    return apply_operator(op, std::move(rows), with_history, context, nullptr);
  }

  static WindowClause window(std::int64_t width, bool emit_empty, Expression event = Expression::integer(0)) {
    WindowClause w;
    w.width = Expression::integer(width);
    w.event_expression = std::move(event);
    w.emit_empty = emit_empty;
    w.variable = "w";
    return w;
  }
  static HistoryClause history(std::string property, std::int64_t to) {
    return HistoryClause{PropertyAccess{"n", std::move(property)}, Expression::integer(0), Expression::integer(to), "h"};
  }
  static std::vector<std::int64_t> starts(const Rows& rows) {
    std::vector<std::int64_t> out;
    for (const Row& r : rows) out.push_back(r.get("w")->as_value()->as_map()->find("start")->as_scalar()->as_integer());
    return out;
  }

  graph::TemporalStore store;
  TemporalReadView temporal{&store};
  ExecutionState with_history{view, &temporal};
};

TEST_F(WindowOperatorTest, HistoryWindowBucketsEachRowsSamples) {
  Rows rows;
  Row n1;
  n1.insert("n", BindingValue::node(0));
  rows.push_back(n1);
  auto out = run(op::HistoryWindow{history("p1", 12), window(4, true)}, rows);
  ASSERT_TRUE(out) << out.error().message();
  // [0, 4) holds t = 2, [4, 8) holds t = 5, [8, 12) is empty.
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ(starts(*out), (std::vector<std::int64_t>{0, 4, 8}));
  EXPECT_EQ((*out)[0].get("h")->as_value()->as_map()->find("value")->as_scalar()->as_integer(), 20);
  EXPECT_EQ((*out)[1].get("h")->as_value()->as_map()->find("value")->as_scalar()->as_integer(), 10);
  EXPECT_FALSE(carries_window_empty_marker((*out)[0]));
  EXPECT_TRUE(carries_window_empty_marker((*out)[2]));
  EXPECT_TRUE((*out)[2].get("h")->is_absent());
  EXPECT_TRUE(with_history.visible.contains("h"));
  EXPECT_TRUE(with_history.visible.contains("w"));

  // Without EMIT EMPTY the empty bucket gives nothing.
  auto plain = run(op::HistoryWindow{history("p1", 12), window(4, false)}, rows);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->size(), 2u);

  testing::expect_error(run(op::HistoryWindow{history("nowhere", 12), window(4, false)}, Rows{}),
                        "temporal property is unknown", ErrorCode::QueryType);
  Rows unbound(1);
  testing::expect_error(run(op::HistoryWindow{history("p1", 12), window(4, false)}, unbound),
                        "HISTORY target is missing", ErrorCode::QueryType);
}

TEST_F(WindowOperatorTest, WindowMakesItsVariableVisible) {
  auto out = run(op::Window{window(10, true, Expression::variable("t"))}, testing::column_rows("t", {I(0), I(5), I(25)}));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(starts(*out), (std::vector<std::int64_t>{0, 0, 10, 20}));
  EXPECT_TRUE(with_history.visible.contains("w"));
}

// ---- SEARCH

class SearchTest : public ::testing::Test {
 protected:
  SearchTest() {
    context.graph = &g;
    context.names = &g.catalog();
    context.write_revision = 8;
    auto column = graph::VectorIndex::new_with_dtype(2, graph::Similarity::Dot, graph::EmbeddingDType::F16);
    EXPECT_TRUE(column);
    // Node 1 scores 1, node 2 scores 2, node 3 scores 2 (tie broken by id),
    // node 4 scores 0.5.
    const std::vector<std::pair<std::uint64_t, std::vector<float>>> vectors = {
        {1, {1.0f, 0.0f}}, {2, {2.0f, 0.0f}}, {3, {0.0f, 2.0f}}, {4, {0.5f, 0.0f}}};
    for (const auto& [id, v] : vectors) {
      auto words = column->quantize(v);
      EXPECT_TRUE(words);
      EXPECT_TRUE(column->upsert_quantized(id, *words, 1));
    }
    graph::VectorSearchSource source;
    source.column = types::Rc<graph::VectorIndex>::make(std::move(*column));
    context.vector_search_sources.emplace("docs", std::move(source));
    context.parameters.emplace("v", ResultValue(ResultValue::FloatVector{1.0f, 1.0f}));
  }

  std::vector<std::string> lines(std::string_view query) {
    auto out = QueryEngine::execute(query, context);
    EXPECT_TRUE(out) << query << ": " << (out ? "" : out.error().message());
    std::vector<std::string> result;
    if (!out) return result;
    for (const auto& batch : out->result.batches) {
      for (std::size_t r = 0; r < batch.row_count; ++r) {
        std::string line;
        for (const auto& column : batch.columns) line += (line.empty() ? "" : ",") + test::value_text(column.values[r]);
        result.push_back(line);
      }
    }
    return result;
  }
  void expect_failure(std::string_view query, std::string_view message, ErrorCode code) {
    auto out = QueryEngine::execute(query, context);
    ASSERT_FALSE(out) << query;
    EXPECT_EQ(out.error().message(), message) << query;
    EXPECT_EQ(out.error().code(), code) << query;
  }

  graph::GraphStore g = test::engine_fixture_store();
  ExecutionContext context;
};

TEST_F(SearchTest, ExactSearchRanksByScoreThenId) {
  EXPECT_EQ(lines("SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 3) SCORE AS s RETURN d.p1, toInteger(s)"),
            (std::vector<std::string>{"2,2", "3,2", "1,1"}));
  EXPECT_EQ(lines("SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 0) SCORE AS s RETURN d"),
            std::vector<std::string>{});
  // A bound variable restricts the search to its entity.
  EXPECT_EQ(lines("MATCH (d {p1: 1}) SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 3) SCORE AS s "
                  "RETURN d.p1, toInteger(s)"),
            (std::vector<std::string>{"1,1"}));
  // Rows that all bind the variable share one search over their entities:
  // LIMIT counts hits, and the rows follow the ranking.
  EXPECT_EQ(lines("MATCH (d) SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 2) SCORE AS s "
                  "RETURN d.p1, toInteger(s)"),
            (std::vector<std::string>{"2,2", "3,2"}));
  EXPECT_EQ(lines("UNWIND [1, 2, 1] AS x MATCH (d {p1: x}) "
                  "SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 5) SCORE AS s RETURN d.p1, toInteger(s)"),
            (std::vector<std::string>{"2,2", "1,1", "1,1"}));
  // A node deleted by the statement is no hit.
  EXPECT_EQ(lines("MATCH (n {p1: 2}) DETACH DELETE n WITH count(*) AS c "
                  "SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 2) SCORE AS s RETURN d.p1"),
            (std::vector<std::string>{"3", "1"}));
}

TEST_F(SearchTest, Errors) {
  expect_failure("SEARCH d IN (EMBEDDING INDEX nope FOR VECTOR $v LIMIT 3) SCORE AS s RETURN d",
                 "vector index is unavailable", ErrorCode::IndexUnavailable);
  expect_failure("SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR [1.0, 1.0] LIMIT 3) SCORE AS s RETURN d",
                 "SEARCH FOR VECTOR requires a vector", ErrorCode::QueryType);
  expect_failure("SEARCH d IN (EMBEDDING INDEX docs FOR TEXT 3 LIMIT 3) SCORE AS s RETURN d",
                 "SEARCH FOR TEXT requires a string", ErrorCode::QueryType);
  expect_failure("SEARCH d IN (EMBEDDING INDEX docs FOR TEXT 'hello' LIMIT 3) SCORE AS s RETURN d",
                 "local embedding artifact is not active", ErrorCode::EmbeddingUnavailable);
  context.parameters["v"] = ResultValue(ResultValue::FloatVector{1.0f, 1.0f, 1.0f});
  expect_failure("SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 3) SCORE AS s RETURN d",
                 "vector dimension or coordinate is incompatible with the embedding profile",
                 ErrorCode::EmbeddingProfileMismatch);
  // No input rows: no search, so an unknown index raises nothing.
  EXPECT_EQ(lines("MATCH (n {p1: 99}) SEARCH d IN (EMBEDDING INDEX nope FOR VECTOR $v LIMIT 3) SCORE AS s RETURN d"),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace qv::cypher::exec

// WINDOW, HISTORY with WINDOW and SEARCH as the operator loop runs them.
#include <gtest/gtest.h>

#include "cypher/exec/operator_loop.h"
#include "cypher/exec/query_engine.h"
#include "cypher/exec/row_support.h"
#include "cypher/exec/vector_search.h"
#include "engine_fixture.h"
#include "execution/cpu/cpu_backend.h"
#include "graph/index/definitions.h"
#include "graph/index/vector/text_embedding.h"
#include "graph/index/vector/vector_column.h"
#include "row_fixture.h"

namespace qv::cypher::exec::window_search_test {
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
    return HistoryClause{PropertyAccess{"n", std::move(property)}, Expression::integer(0), Expression::integer(to),
                         "h"};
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
  auto out =
      run(op::Window{window(10, true, Expression::variable("t"))}, testing::column_rows("t", {I(0), I(5), I(25)}));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(starts(*out), (std::vector<std::int64_t>{0, 0, 10, 20}));
  EXPECT_TRUE(with_history.visible.contains("w"));
}

// ---- SEARCH

// A vector per text: "x" is (1, 0), anything else (0, 1); every text it
// embeds is remembered.
class FakeEncoder final : public graph::TextEmbedding {
 public:
  const graph::EmbeddingProfile& profile() const noexcept override { return profile_; }
  types::Result<std::vector<float>> embed(std::string_view text) const override { return embed_query(text); }
  types::Result<std::vector<float>> embed_query(std::string_view text) const override {
    queries.emplace_back(text);
    if (text == "fail") return types::fail(ErrorCode::EmbeddingUnavailable, "encoder failed");
    return text == "x" ? std::vector<float>{1.0f, 0.0f} : std::vector<float>{0.0f, 1.0f};
  }
  types::Result<std::vector<std::vector<float>>> embed_batch(std::span<const std::string>) const override {
    return std::vector<std::vector<float>>{};
  }
  types::Result<std::vector<std::string>> index_windows(std::string_view) const override {
    return std::vector<std::string>{};
  }
  types::Result<std::vector<std::string>> query_windows(std::string_view) const override {
    return std::vector<std::string>{};
  }
  types::Result<std::vector<std::vector<float>>> embed_batch_cancellable(std::span<const std::string>,
                                                                         const std::function<bool()>&) const override {
    return std::vector<std::vector<float>>{};
  }
  mutable std::vector<std::string> queries;

 private:
  graph::EmbeddingProfile profile_;
};

// A source over `vectors` (entity id, coordinates) with the given owner.
graph::VectorSearchSource vector_source(const std::vector<std::pair<std::uint64_t, std::vector<float>>>& vectors,
                                        std::uint64_t owner, graph::Similarity similarity = graph::Similarity::Dot) {
  auto column = graph::VectorIndex::new_with_dtype(2, similarity, graph::EmbeddingDType::F16);
  EXPECT_TRUE(column);
  for (const auto& [id, v] : vectors) {
    auto words = column->quantize(v);
    EXPECT_TRUE(words);
    EXPECT_TRUE(column->upsert_quantized(id, *words, 1));
  }
  graph::VectorSearchSource source;
  source.column = types::Rc<graph::VectorIndex>::make(std::move(*column));
  source.owner = owner;
  source.profile_hash.fill(0x5a);
  return source;
}

class SearchTest : public ::testing::Test {
 protected:
  SearchTest() {
    context.graph = &g;
    context.names = &g.catalog();
    context.write_revision = 8;
    context.expected_bookmark = types::Bookmark{3, 9};
    // Node 1 scores 1, node 2 scores 2, node 3 scores 2 (tie broken by id),
    // node 4 scores 0.5.
    context.vector_search_sources.emplace(
        "docs", vector_source({{1, {1.0f, 0.0f}}, {2, {2.0f, 0.0f}}, {3, {0.0f, 2.0f}}, {4, {0.5f, 0.0f}}}, 1));
    context.parameters.emplace("v", ResultValue(ResultValue::FloatVector{1.0f, 1.0f}));
  }

  std::vector<std::string> lines(std::string_view query) {
    auto out = QueryEngine::execute(query, context);
    EXPECT_TRUE(out) << query << ": " << (out ? "" : out.error().message());
    if (!out) return {};
    traces = out->vector_search_traces;
    return test::result_lines(out->result);
  }
  void expect_failure(std::string_view query, std::string_view message, ErrorCode code) {
    test::expect_engine_failure(query, context, message, code);
  }

  graph::GraphStore g = test::engine_fixture_store();
  ExecutionContext context;
  std::vector<VectorSearchTrace> traces;
};

// The entity ids of a trace's hits.
std::vector<std::uint64_t> hit_ids(const VectorSearchTrace& trace) {
  std::vector<std::uint64_t> out;
  for (const auto& h : trace.hits) out.push_back(h.entity_id);
  return out;
}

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
  // A cell that asks for the IVF-PQ path of a column without one.
  GraphReadView view(g);
  ExecutionState state(view, nullptr);
  SearchClause clause =
      std::get<clause::Search>(
          testing::parse_clauses("SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 2) SCORE AS s RETURN d").at(0))
          .search;
  testing::expect_error(vector_search_with_selection(Rows(1), clause, SearchPlan{SearchPlan::kDeviceApproximate},
                                                     nullptr, state, context),
                        "physical IVF-PQ access path is unavailable", ErrorCode::IndexUnavailable);
  // With no rows: an unknown index still fails, a known one returns nothing
  // and leaves no trace.
  clause.index = "nope";
  testing::expect_error(vector_search_with_selection(Rows{}, clause, SearchPlan{}, nullptr, state, context),
                        "vector index is unavailable", ErrorCode::IndexUnavailable);
  clause.index = "docs";
  auto none = vector_search_with_selection(Rows{}, clause, SearchPlan{}, nullptr, state, context);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(state.vector_search_traces.empty());
  // No input rows: no search, so an unknown index raises nothing.
  EXPECT_EQ(lines("MATCH (n {p1: 99}) SEARCH d IN (EMBEDDING INDEX nope FOR VECTOR $v LIMIT 3) SCORE AS s RETURN d"),
            std::vector<std::string>{});
}

TEST_F(SearchTest, EverySearchLeavesATraceWithinItsBudget) {
  EXPECT_EQ(lines("SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 3) SCORE AS s RETURN d.p1"),
            (std::vector<std::string>{"2", "3", "1"}));
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].index, "docs");
  EXPECT_EQ(hit_ids(traces[0]), (std::vector<std::uint64_t>{2, 3, 1}));
  EXPECT_FLOAT_EQ(traces[0].hits[0].score, 2.0f);
  EXPECT_EQ(traces[0].profile_hash, context.vector_search_sources.at("docs").profile_hash);
  EXPECT_EQ(traces[0].expected_bookmark, context.expected_bookmark);
  EXPECT_EQ(traces[0].candidate_budget, 0u);
  EXPECT_EQ(traces[0].build_generation, graph::Digest32{});
  EXPECT_FALSE(traces[0].approximate);
  // LIMIT 0 still searches and leaves an empty trace; a hit the row's
  // binding rules out is not in it.
  EXPECT_EQ(lines("SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 0) SCORE AS s RETURN d"),
            std::vector<std::string>{});
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_TRUE(traces[0].hits.empty());
  // One trace per input row: 128 fit, the 129th search fails.
  EXPECT_EQ(lines("UNWIND range(1, 128) AS x SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 1) SCORE AS s "
                  "RETURN count(*)"),
            (std::vector<std::string>{"128"}));
  EXPECT_EQ(traces.size(), 128u);
  expect_failure(
      "UNWIND range(1, 129) AS x SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 1) SCORE AS s "
      "RETURN count(*)",
      "vector evidence trace exceeds its bounded execution budget", ErrorCode::ResultBudgetExceeded);
}

TEST_F(SearchTest, OwnerCodeTellsRelationshipSources) {
  // Any name: the owner code makes it a relationship source.
  context.vector_search_sources.emplace("rels",
                                        vector_source({{100, {1.0f, 0.0f}}, {101, {3.0f, 0.0f}}, {102, {2.0f, 0.0f}}},
                                                      graph::kSemanticRelationshipsProperty.value));
  EXPECT_EQ(lines("SEARCH r IN (EMBEDDING INDEX rels FOR VECTOR $v LIMIT 2) SCORE AS s "
                  "RETURN startNode(r).p1, endNode(r).p1, toInteger(s)"),
            (std::vector<std::string>{"1,3,3", "3,null,2"}));
  EXPECT_EQ(hit_ids(traces.at(0)), (std::vector<std::uint64_t>{101, 102}));
  // A node bound to the variable finds nothing in a relationship source, and
  // searches nothing.
  EXPECT_EQ(lines("MATCH (r {p1: 1}) WITH r, 1 AS one "
                  "SEARCH r IN (EMBEDDING INDEX rels FOR VECTOR $v LIMIT one) SCORE AS s RETURN r"),
            std::vector<std::string>{});
  EXPECT_TRUE(traces.empty());
  // Bound relationships search jointly: one search over their ids.
  EXPECT_EQ(lines("MATCH ()-[r]->() SEARCH r IN (EMBEDDING INDEX rels FOR VECTOR $v LIMIT 2) SCORE AS s "
                  "RETURN toInteger(s)"),
            (std::vector<std::string>{"3", "2"}));
  EXPECT_EQ(traces.size(), 1u);
}

TEST_F(SearchTest, GraphSemanticMergesNodesAndRelationships) {
  context.vector_search_sources.emplace(
      "semantic_nodes", vector_source({{1, {2.0f, 0.0f}}, {2, {1.0f, 0.0f}}}, graph::kSemanticNodesProperty.value));
  context.vector_search_sources.emplace(
      "semantic_relationships",
      vector_source({{100, {2.0f, 0.0f}}, {102, {3.0f, 0.0f}}}, graph::kSemanticRelationshipsProperty.value));
  // 102 scores 3; node 1 and relationship 100 tie at 2 (nodes first).
  EXPECT_EQ(lines("SEARCH e IN (EMBEDDING INDEX graph_semantic FOR VECTOR $v LIMIT 3) SCORE AS s "
                  "RETURN toInteger(s), e:L1"),
            (std::vector<std::string>{"3,false", "2,true", "2,false"}));
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_EQ(traces[0].index, "semantic_nodes");
  EXPECT_EQ(traces[1].index, "semantic_relationships");
}

TEST_F(SearchTest, TextSearchEmbedsThroughTheBoundEncoder) {
  FakeEncoder encoder;
  context.text_embedding = &encoder;
  // "x" is (1, 0): node 2 first (2.0), then node 1 (1.0).
  EXPECT_EQ(lines("SEARCH d IN (EMBEDDING INDEX docs FOR TEXT 'x' LIMIT 2) SCORE AS s RETURN d.p1"),
            (std::vector<std::string>{"2", "1"}));
  EXPECT_EQ(lines("UNWIND ['y', 'x'] AS q SEARCH d IN (EMBEDDING INDEX docs FOR TEXT q LIMIT 1) SCORE AS s "
                  "RETURN q, d.p1"),
            (std::vector<std::string>{"y,3", "x,2"}));
  EXPECT_EQ(encoder.queries, (std::vector<std::string>{"x", "y", "x"}));
  // The encoder's error passes through unchanged.
  expect_failure("SEARCH d IN (EMBEDDING INDEX docs FOR TEXT 'fail' LIMIT 2) SCORE AS s RETURN d", "encoder failed",
                 ErrorCode::EmbeddingUnavailable);
}

// A backend that claims the project's image and answers searches with a
// fixed hit list.
class SearchBackend final : public execution::CpuBackend {
 public:
  SearchBackend() : execution::CpuBackend(execution::DeviceMemoryGovernor(1 << 20, 0)) {}
  std::optional<types::Bookmark> resident_bookmark(const types::ProjectId&) const override { return bookmark; }
  std::optional<std::uint64_t> resident_graph_revision(const types::ProjectId&) const override { return revision; }
  types::Result<execution::ResidentVectorSearchResult> search_vectors(const execution::ResidentVectorQuery& query,
                                                                      const types::CancellationToken&) const override {
    requests.push_back(query);
    return answer;
  }
  std::optional<types::Bookmark> bookmark;
  std::optional<std::uint64_t> revision;
  execution::ResidentVectorSearchResult answer;
  mutable std::vector<execution::ResidentVectorQuery> requests;
};

TEST_F(SearchTest, BackendInStepAnswersAndIsChecked) {
  SearchBackend backend;
  backend.bookmark = context.expected_bookmark;
  backend.revision = g.revision();
  backend.answer.project = context.project_id;
  backend.answer.bookmark = context.expected_bookmark;
  backend.answer.profile.profile_hash = context.vector_search_sources.at("docs").profile_hash;
  backend.answer.hits = {{{4, 9.0f}, {1, 8.0f}}};
  backend.answer.ann_candidate_count = 77;
  context.backend = &backend;
  EXPECT_EQ(lines("SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 2) SCORE AS s RETURN d.p1, toInteger(s)"),
            (std::vector<std::string>{"null,9", "1,8"}));
  ASSERT_EQ(backend.requests.size(), 1u);
  EXPECT_EQ(backend.requests[0].property.value, 1u);
  EXPECT_EQ(backend.requests[0].k, 2u);
  EXPECT_EQ(backend.requests[0].query_count, 1u);
  EXPECT_FALSE(backend.requests[0].approximate);
  EXPECT_FALSE(backend.requests[0].entity_filter);
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].candidate_budget, 77u);

  // An answer that does not match its request is refused.
  backend.answer.profile.profile_hash.fill(1);
  expect_failure("SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 2) SCORE AS s RETURN d",
                 "resident vector evidence differs from its physical query contract", ErrorCode::CorruptStorage);
  backend.answer.profile.profile_hash = context.vector_search_sources.at("docs").profile_hash;
  backend.answer.hits.push_back({});
  expect_failure("SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 2) SCORE AS s RETURN d",
                 "resident vector evidence differs from its physical query contract", ErrorCode::CorruptStorage);

  // An image behind the statement is not used: the host searches.
  backend.revision = g.revision() + 1;
  backend.requests.clear();
  EXPECT_EQ(lines("SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 1) SCORE AS s RETURN d.p1"),
            (std::vector<std::string>{"2"}));
  EXPECT_TRUE(backend.requests.empty());
}

}  // namespace
}  // namespace qv::cypher::exec::window_search_test

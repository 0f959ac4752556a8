#pragma once
// The small graph the whole-statement tests run on, and a short text form of
// result values for their expectation tables.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "cypher/exec/query_engine.h"
#include "execution/result/query_result.h"
#include "execution/result/value.h"
#include "graph/store_test_util.h"

namespace qv::cypher::exec::test {

// Nodes 1 and 2 labelled L1, 3 labelled L2, 4 unlabelled, with p1 = id for
// the first three; relationships 1-T1->2, 1-T1->3, 3-T2->4.
inline graph::GraphStore engine_fixture_store() {
  namespace st = qv::graph::store_test;
  namespace mu = qv::graph::mutation;
  graph::GraphStore g = st::declared_store();
  EXPECT_TRUE(g.apply(mu::InsertNode{st::node(1, {st::L(1)}, {{st::P(1), st::I(1)}})}));
  EXPECT_TRUE(g.apply(mu::InsertNode{st::node(2, {st::L(1)}, {{st::P(1), st::I(2)}})}));
  EXPECT_TRUE(g.apply(mu::InsertNode{st::node(3, {st::L(2)}, {{st::P(1), st::I(3)}})}));
  EXPECT_TRUE(g.apply(mu::InsertNode{st::node(4)}));
  EXPECT_TRUE(g.apply(mu::InsertEdge{st::edge(100, 1, 2, 1)}));
  EXPECT_TRUE(g.apply(mu::InsertEdge{st::edge(101, 1, 3, 1)}));
  EXPECT_TRUE(g.apply(mu::InsertEdge{st::edge(102, 3, 4, 2)}));
  return g;
}

// Integers in decimal, booleans and null as words, strings bare, lists in
// brackets; anything else "?".
inline std::string value_text(const execution::ResultValue& v) {
  if (const auto* items = v.as_list()) {
    std::string out = "[";
    for (std::size_t i = 0; i < items->size(); ++i) out += (i ? "," : "") + value_text((*items)[i]);
    return out + "]";
  }
  const types::ScalarValue* s = v.as_scalar();
  if (!s || s->is_null()) return s ? "null" : "?";
  if (s->kind() == types::ValueKind::Integer) return std::to_string(s->as_integer());
  if (s->kind() == types::ValueKind::String) return std::string(s->as_string().view());
  if (s->kind() == types::ValueKind::Boolean) return s->as_boolean() ? "true" : "false";
  return "?";
}

// Each row of a result as its values joined by ",".
inline std::vector<std::string> result_lines(const execution::QueryResult& result) {
  std::vector<std::string> lines;
  for (const auto& batch : result.batches) {
    for (std::size_t r = 0; r < batch.row_count; ++r) {
      std::string line;
      for (const auto& column : batch.columns) line += (line.empty() ? "" : ",") + value_text(column.values[r]);
      lines.push_back(line);
    }
  }
  return lines;
}

// The statement run through the engine, its rows as result_lines gives them.
inline std::vector<std::string> engine_lines(std::string_view query, ExecutionContext& context) {
  auto out = QueryEngine::execute(query, context);
  EXPECT_TRUE(out) << query << ": " << (out ? "" : out.error().message());
  return out ? result_lines(out->result) : std::vector<std::string>{};
}

inline void expect_engine_failure(std::string_view query, ExecutionContext& context, std::string_view message,
                                  types::ErrorCode code) {
  auto out = QueryEngine::execute(query, context);
  ASSERT_FALSE(out) << query;
  EXPECT_EQ(out.error().message(), message) << query;
  EXPECT_EQ(out.error().code(), code) << query;
}

}  // namespace qv::cypher::exec::test

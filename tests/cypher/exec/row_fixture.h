#pragma once
// A small graph, a statement state over it, and builders for rows and parsed
// clauses, shared by the row operator tests.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cypher/exec/operators.h"
#include "cypher/syntax/parser.h"
#include "cypher/view/render_view.h"
#include "execution/result_builders.h"
#include "graph/store_test_util.h"

namespace qv::cypher::exec::testing {

using namespace qv::execution::testing;
namespace st = qv::graph::store_test;
namespace mu = qv::graph::mutation;

// The clauses of a query; failures are reported against the text.
inline std::vector<Clause> parse_clauses(std::string_view text) {
  auto q = parser::parse(text);
  EXPECT_TRUE(q) << text << ": " << (q ? "" : q.error().message());
  if (!q) return {};
  return std::get<stmt::Query>(q->statement).body.clauses;
}

inline Expression parse_expression(std::string_view text) {
  auto clauses = parse_clauses(fmt::format("RETURN {}", text));
  if (clauses.empty()) return Expression::null();
  return std::get<clause::Return>(clauses.at(0)).projection.items.at(0).expression;
}

// The projection of a RETURN or WITH clause written out in full.
inline Projection parse_projection(std::string_view text) {
  auto clauses = parse_clauses(text);
  if (clauses.empty()) return {};
  if (auto* r = std::get_if<clause::Return>(&clauses.at(0))) return r->projection;
  if (auto* w = std::get_if<clause::With>(&clauses.at(0))) return w->projection;
  ADD_FAILURE() << "no projection in " << text;
  return {};
}

// "RETURN 1 ORDER BY a, b DESC" gives the sort items of its ORDER BY.
inline std::vector<SortItem> parse_sort(std::string_view order_by) {
  auto clauses = parse_clauses(fmt::format("RETURN 1 {}", order_by));
  for (auto& c : clauses) {
    if (auto* o = std::get_if<clause::OrderBy>(&c)) return o->items;
  }
  ADD_FAILURE() << "no ORDER BY in " << order_by;
  return {};
}

// Nodes 1 (L1, p1 = 1), 2 (L1, p1 = 2), 3 (L2) and relationship 100: 1 -> 2.
inline graph::GraphStore small_graph() {
  graph::GraphStore g = st::declared_store();
  EXPECT_TRUE(g.apply(mu::InsertNode{st::node(1, {st::L(1)}, {{st::P(1), st::I(1)}})}));
  EXPECT_TRUE(g.apply(mu::InsertNode{st::node(2, {st::L(1)}, {{st::P(1), st::I(2)}})}));
  EXPECT_TRUE(g.apply(mu::InsertNode{st::node(3, {st::L(2)})}));
  EXPECT_TRUE(g.apply(mu::InsertEdge{st::edge(100, 1, 2, 1)}));
  return g;
}

using Bindings = std::vector<std::pair<std::string, ResultValue>>;

inline Row make_row(const Bindings& bindings) {
  Row row;
  for (const auto& [name, value] : bindings) row.insert(name, BindingValue(value));
  return row;
}

// One row per value, each binding `name`.
inline Rows column_rows(std::string_view name, std::initializer_list<ResultValue> values) {
  Rows rows;
  for (const auto& v : values) rows.push_back(make_row({{std::string(name), v}}));
  return rows;
}

class RowFixture : public ::testing::Test {
 protected:
  // Every row as its (name, value) pairs, entities materialised.
  std::vector<Bindings> render(const Rows& rows) {
    std::vector<Bindings> out;
    for (const Row& row : rows) {
      Bindings b;
      for (const auto& [name, binding] : row) {
        auto v = execution::binding_to_result(binding, RenderView(view));
        EXPECT_TRUE(v) << name;
        b.emplace_back(name, v ? std::move(*v) : ResultValue());
      }
      out.push_back(std::move(b));
    }
    return out;
  }
  // The values one variable holds across the rows (null where unbound).
  std::vector<ResultValue> column(const Rows& rows, std::string_view name) {
    std::vector<ResultValue> out;
    for (const Row& row : rows) {
      const BindingValue* b = row.get(name);
      auto v = b ? execution::binding_to_result(*b, RenderView(view)) : types::Result<ResultValue>(ResultValue());
      EXPECT_TRUE(v) << name;
      out.push_back(v ? std::move(*v) : ResultValue());
    }
    return out;
  }

  graph::GraphStore g = small_graph();
  GraphReadView view{g};
  ExecutionState state{view, nullptr};
  ExecutionContext context;
};

template <typename T>
void expect_error(const types::Result<T>& r, std::string_view message, types::ErrorCode code) {
  ASSERT_FALSE(r.has_value()) << "expected: " << message;
  EXPECT_EQ(r.error().message(), message);
  EXPECT_EQ(r.error().code(), code);
}

}  // namespace qv::cypher::exec::testing

#pragma once
// A small store, a statement over it, and the means to read what a write
// operator produced: its mutations in a compact text form, and the graph they
// give when a copy of the store applies them. Every test also checks that the
// store itself was left alone.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cypher/exec/writes.h"
#include "cypher/syntax/parser.h"
#include "graph/store_test_util.h"

namespace qv::cypher::exec::write_test {

namespace st = qv::graph::store_test;
namespace mu = qv::graph::mutation;
using types::ErrorCode;

// Labels L1..L5 (ids 1..5), properties p1..p5 (1..5), types T1..T3 (1..3).
// Nodes 1 (L1, p1 = 1), 2 (L1 L2, p1 = 2, p2 = "x"), 3 (no label or
// property) and 4, deleted; relationships 100 (1 -T1-> 2, p1 = 5) and
// 101 (2 -T2-> 3).
inline graph::GraphStore write_fixture_store() {
  graph::GraphStore g = st::declared_store();
  EXPECT_TRUE(g.apply(mu::InsertNode{st::node(1, {st::L(1)}, {{st::P(1), st::I(1)}})}));
  EXPECT_TRUE(
      g.apply(mu::InsertNode{st::node(2, {st::L(1), st::L(2)}, {{st::P(1), st::I(2)}, {st::P(2), st::S("x")}})}));
  EXPECT_TRUE(g.apply(mu::InsertNode{st::node(3)}));
  EXPECT_TRUE(g.apply(mu::InsertNode{st::node(4)}));
  EXPECT_TRUE(g.apply(mu::DeleteNode{st::N(4), false, 1}));
  EXPECT_TRUE(g.apply(mu::InsertEdge{st::edge(100, 1, 2, 1, {{st::P(1), st::I(5)}})}));
  EXPECT_TRUE(g.apply(mu::InsertEdge{st::edge(101, 2, 3, 2)}));
  return g;
}

inline std::string show(const ScalarValue& v) {
  switch (v.kind()) {
    case types::ValueKind::Null: return "null";
    case types::ValueKind::Boolean: return v.as_boolean() ? "true" : "false";
    case types::ValueKind::Integer: return std::to_string(v.as_integer());
    case types::ValueKind::Float: return fmt::format("{}f", v.as_float());
    case types::ValueKind::String: return fmt::format("'{}'", v.as_string().view());
    case types::ValueKind::ZonedDateTime: {
      auto t = v.as_zoned_date_time();
      return fmt::format("zdt({},{},{})", t.seconds, t.nanos, t.timezone.view());
    }
    default: return std::string(types::value_kind_name(v.kind()));
  }
}

inline std::string show(std::span<const PropertyPair> properties) {
  std::string out = "{";
  for (const auto& [id, value] : properties) {
    if (out.size() > 1) out += ",";
    out += fmt::format("{}:{}", id.value, show(value));
  }
  return out + "}";
}

inline std::string show(std::span<const LabelId> labels) {
  std::string out = "[";
  for (LabelId l : labels) out += (out.size() > 1 ? "," : "") + std::to_string(l.value);
  return out + "]";
}

// One line per mutation; revisions and layers are left out (checked apart).
inline std::string show(const GraphMutation& mutation) {
  return std::visit(
      [](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, mu::DeclareLabel>) {
          return fmt::format("label {}={}", m.name, m.id.value);
        } else if constexpr (std::is_same_v<T, mu::DeclareProperty>) {
          return fmt::format("property {}={}", m.name, m.id.value);
        } else if constexpr (std::is_same_v<T, mu::DeclareRelationshipType>) {
          return fmt::format("type {}={}", m.name, m.id.value);
        } else if constexpr (std::is_same_v<T, mu::InsertNode>) {
          return fmt::format("node {} {} {}", m.input.id.value, show(m.input.labels), show(m.input.properties));
        } else if constexpr (std::is_same_v<T, mu::InsertEdge>) {
          return fmt::format("edge {} {}-{}->{} {}", m.input.id.value, m.input.source.value,
                             m.input.relationship_type.value, m.input.target.value, show(m.input.properties));
        } else if constexpr (std::is_same_v<T, mu::SetNodeProperty>) {
          return fmt::format("set node {} {}={}", m.node.value, m.property.value, show(m.value));
        } else if constexpr (std::is_same_v<T, mu::SetEdgeProperty>) {
          return fmt::format("set edge {} {}={}", m.edge.value, m.property.value, show(m.value));
        } else if constexpr (std::is_same_v<T, mu::AddNodeLabels>) {
          return fmt::format("add labels {} {}", m.node.value, show(m.labels));
        } else if constexpr (std::is_same_v<T, mu::RemoveNodeLabels>) {
          return fmt::format("remove labels {} {}", m.node.value, show(m.labels));
        } else if constexpr (std::is_same_v<T, mu::DeleteNode>) {
          return fmt::format("{}delete node {}", m.detach ? "detach " : "", m.node.value);
        } else {
          return fmt::format("delete edge {}", m.edge.value);
        }
      },
      mutation);
}

using Lines = std::vector<std::string>;

class WriteTest : public ::testing::Test {
 protected:
  WriteTest() {
    state.write_revision = g.revision() + 1;
    state.next_node_id = 1;
    state.next_edge_id = 1;
  }

  void TearDown() override {
    // The store never changes: everything lives in the statement's overlay.
    EXPECT_EQ(g.revision(), store_revision);
    EXPECT_EQ(g.node_rows(), store_node_rows);
    EXPECT_EQ(g.edge_rows(), store_edge_rows);
  }

  // The clause of type C that ends the query text.
  template <typename C>
  C clause(std::string_view text) {
    auto q = parser::parse(text);
    EXPECT_TRUE(q) << text << ": " << (q ? "" : q.error().message());
    if (!q) return C{};
    const auto& clauses = std::get<stmt::Query>(q->statement).body.clauses;
    const C* c = std::get_if<C>(&clauses.back());
    EXPECT_NE(c, nullptr) << text;
    return c ? *c : C{};
  }

  BindingValue node(std::uint64_t id) const {
    auto n = view.node(NodeId(id));
    EXPECT_TRUE(n) << "node " << id;
    return BindingValue::node(n ? n->dense() : 0);
  }
  BindingValue rel(std::uint64_t id) const {
    auto e = view.edge(EdgeId(id));
    EXPECT_TRUE(e) << "relationship " << id;
    return BindingValue::relationship(e ? e->dense() : 0);
  }
  static BindingValue value(ScalarValue v) { return BindingValue(ResultValue(std::move(v))); }
  static BindingValue null() { return value(ScalarValue::null()); }

  static Row row_of(std::vector<std::pair<std::string, BindingValue>> bindings) {
    Row r;
    for (auto& [name, b] : bindings) r.insert(name, std::move(b));
    return r;
  }

  Lines mutations() const {
    Lines out;
    for (const auto& m : state.graph_mutations) out.push_back(show(m));
    return out;
  }

  std::uint64_t counter(UpdateCounter c) const { return state.counters[static_cast<std::size_t>(c)]; }

  // The store a database would hold after committing the statement.
  graph::GraphStore committed() const {
    graph::GraphStore copy = g;
    for (const auto& m : state.graph_mutations) {
      auto applied = copy.apply(m);
      EXPECT_TRUE(applied) << show(m) << ": " << (applied ? "" : applied.error().message());
    }
    return copy;
  }

  std::vector<std::uint64_t> write_targets() const {
    std::vector<std::uint64_t> out;
    for (const auto& t : state.dependencies.write_targets) {
      out.push_back(t.kind == EntityDependency::Kind::Node ? t.id : 1000 + t.id);
    }
    return out;
  }

  graph::GraphStore g = write_fixture_store();
  std::uint64_t store_revision = g.revision();
  std::uint64_t store_node_rows = g.node_rows();
  std::uint64_t store_edge_rows = g.edge_rows();
  GraphReadView view{g};
  ExecutionState state{view, nullptr};
  ExecutionContext context;
};

// The message of a failed result, or "ok".
template <typename T>
std::string outcome(const types::Result<T>& r) {
  return r ? std::string("ok") : std::string(r.error().message());
}

}  // namespace qv::cypher::exec::write_test

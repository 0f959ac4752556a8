// The sealed publication step of variable-path plans on relations a
// backend could send: each form's rows, and every missing, broken or
// oversized relation refused with its own text, nothing published.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cypher/exec/path_fixture.h"
#include "cypher/resident/variable_path_compile.h"
#include "cypher/resident/variable_path_plan.h"
#include "cypher/view/graph_read_view.h"
#include "execution/row/binding.h"
#include "execution/row/row.h"

namespace qv::cypher::resident::sealed_path_publication_test {
namespace {

using execution::BindingValue;
using Kind = CompiledResidentVariablePathOutput::Kind;
using Relation = execution::ResidentVariablePathFinalRelation;
using types::ErrorCode;
namespace vpr = execution::vpr;

std::string spell(const execution::ResultValue& v) {
  if (const auto* list = v.as_list()) {
    std::string out = "[";
    for (const auto& item : *list) out += (out.size() > 1 ? "," : "") + spell(item);
    return out + "]";
  }
  const auto* s = v.as_scalar();
  if (!s) return "value";
  switch (s->kind()) {
    case types::ValueKind::Null: return "null";
    case types::ValueKind::Boolean: return s->as_boolean() ? "true" : "false";
    case types::ValueKind::Integer: return std::to_string(s->as_integer());
    case types::ValueKind::Float: return fmt::format("{}", s->as_float());
    case types::ValueKind::String: return fmt::format("'{}'", s->as_string().view());
    default: return "scalar";
  }
}

// A binding as the cases spell it: nodes and relationships by dense row.
std::string spell(const BindingValue& b) {
  switch (b.kind()) {
    case BindingValue::Kind::Absent: return "null";
    case BindingValue::Kind::Node: return fmt::format("n{}", b.as_node()->row);
    case BindingValue::Kind::Relationship: return fmt::format("r{}", b.as_relationship()->row);
    case BindingValue::Kind::Path: return fmt::format("path{}", b.as_path()->nodes.size());
    case BindingValue::Kind::List: {
      std::string out = "[";
      for (const auto& item : *b.as_list()) out += (out.size() > 1 ? "," : "") + spell(item);
      return out + "]";
    }
    case BindingValue::Kind::Map: return "map";
    case BindingValue::Kind::Value: return spell(*b.as_value());
  }
  return "?";
}

execution::ResidentVariablePath path(std::vector<std::uint32_t> nodes, std::vector<std::uint32_t> relationships) {
  return {std::move(nodes), std::move(relationships), {}};
}

struct Case {
  const char* name;
  std::vector<Kind> outputs;
  Relation relation;
  std::vector<std::optional<execution::ResidentVariablePath>> publications;
  std::uint64_t budget;
  // Rows, "|" after each, columns in output order; or the error.
  std::string rows;
  std::optional<ErrorCode> code;  // none: published
};

class SealedPublicationTest : public ::testing::Test {
 protected:
  struct Outcome {
    types::Result<bool> made;
    std::string rows;
    bool paths_cleared = false;
  };

  Outcome publish(const Case& c) {
    CompiledResidentVariablePathPlan compiled;
    for (std::size_t i = 0; i < c.outputs.size(); ++i) {
      CompiledResidentVariablePathOutput o;
      o.kind = c.outputs[i];
      o.column = fmt::format("c{}", i);
      compiled.outputs.push_back(std::move(o));
    }
    return publish(compiled, c.relation, c.publications, c.budget, store_);
  }

  Outcome publish(const CompiledResidentVariablePathPlan& compiled, const Relation& relation,
                  const std::vector<std::optional<execution::ResidentVariablePath>>& publications, std::uint64_t budget,
                  const graph::GraphStore& store) {
    execution::ValidatedResidentVariablePathResult result;
    result.final_relation = relation;
    for (const auto& p : publications) result.rows.push_back({p, 0, 0, std::nullopt});
    const GraphReadView view(store);
    const execution::Row base;
    execution::RowMaker maker(base, compiled.outputs.size());
    execution::ValueMaker values;
    std::vector<execution::Row> rows;
    SealedVariablePathPublication in;
    in.result = &result;
    in.compiled = &compiled;
    in.view = &view;
    in.visible_layers = types::LayerMask::all();
    in.row_budget = budget;
    in.execution = &context_;
    in.maker = &maker;
    in.values = &values;
    in.rows = &rows;
    Outcome out{publish_sealed_variable_path(in), {}, result.rows.empty()};
    for (const auto& row : rows) {
      for (std::size_t i = 0; i < compiled.outputs.size(); ++i) {
        const auto* b = row.get(compiled.outputs[i].column);
        out.rows += (i ? " " : "") + (b ? spell(*b) : "unbound");
      }
      out.rows += "|";
    }
    return out;
  }

  graph::GraphStore store_ = exec::path_fixture_store();
  types::ExecutionContext context_;
};

constexpr std::optional<ErrorCode> kPublished;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

TEST_F(SealedPublicationTest, EachFormPublishesItsRelationOrRefusesIt) {
  const std::uint64_t big = 1000;
  const std::vector<Case> cases = {
      // Each form without its relation.
      {"average omitted",
       {Kind::GroupEndNode, Kind::AveragePathLength},
       vpr::Count{},
       {},
       big,
       "sealed grouped terminal-node average omitted its final relation",
       ErrorCode::CorruptStorage},
      {"minimum omitted",
       {Kind::GroupStartProperty, Kind::GroupEndPropertyList, Kind::MinimumPathLength},
       vpr::Count{},
       {},
       big,
       "sealed minimum path-length endpoint list omitted its final relation",
       ErrorCode::CorruptStorage},
      {"groups omitted",
       {Kind::GroupedNodeLists, Kind::GroupPathLength},
       vpr::Count{},
       {},
       big,
       "sealed grouped path-length projection omitted its final relation",
       ErrorCode::CorruptStorage},
      {"mixed omitted",
       {Kind::MixedTypeValue},
       vpr::Count{},
       {},
       big,
       "sealed mixed-type path projection omitted its final relation",
       ErrorCode::CorruptStorage},
      {"nodes omitted",
       {Kind::SealedNodeColumn},
       vpr::Count{},
       {},
       big,
       "sealed variable-path node projection omitted its final relation",
       ErrorCode::CorruptStorage},
      {"integer omitted",
       {Kind::SealedAggregateColumn},
       vpr::Count{},
       {},
       big,
       "sealed variable-path aggregate omitted its nullable integer relation",
       ErrorCode::CorruptStorage},
      {"equality omitted",
       {Kind::SealedBooleanColumn},
       vpr::Count{},
       {},
       big,
       "independent path equality omitted its sealed boolean relation",
       ErrorCode::CorruptStorage},
      {"bound count omitted",
       {Kind::BoundPathCount},
       vpr::NodeSlots{},
       {},
       big,
       "bound-relationship path count omitted its sealed backend relation",
       ErrorCode::CorruptStorage},
      // Averages: finite ones in node id order; any other fails the whole
      // relation, the finite groups before it dropped.
      {"averages",
       {Kind::GroupEndNode, Kind::AveragePathLength},
       vpr::EndNodeAverages{{{1, 2.5}, {0, 1.0}}},
       {},
       big,
       "n0 1|n1 2.5|",
       kPublished},
      {"infinite average",
       {Kind::GroupEndNode, Kind::AveragePathLength},
       vpr::EndNodeAverages{{{0, 1.0}, {1, kInfinity}}},
       {},
       big,
       "grouped terminal-node average is non-finite",
       ErrorCode::CorruptStorage},
      {"negative infinite average",
       {Kind::AveragePathLength, Kind::GroupEndNode},
       vpr::EndNodeAverages{{{1, -kInfinity}}},
       {},
       big,
       "grouped terminal-node average is non-finite",
       ErrorCode::CorruptStorage},
      {"NaN average",
       {Kind::GroupEndNode, Kind::AveragePathLength},
       vpr::EndNodeAverages{{{1, std::nan("")}}},
       {},
       big,
       "grouped terminal-node average is non-finite",
       ErrorCode::CorruptStorage},
      // Bound-relationship counts travel as signed integers.
      {"bound count 0", {Kind::BoundPathCount}, vpr::Count{0}, {}, big, "0|", kPublished},
      {"bound count max",
       {Kind::BoundPathCount},
       vpr::Count{std::uint64_t{INT64_MAX}},
       {},
       0,
       "9223372036854775807|",
       kPublished},
      {"bound count -1",
       {Kind::BoundPathCount},
       vpr::Count{~std::uint64_t{0}},
       {},
       big,
       "sealed bound-relationship path count exceeds INTEGER",
       ErrorCode::CorruptStorage},
      {"bound count min",
       {Kind::BoundPathCount},
       vpr::Count{std::uint64_t{1} << 63},
       {},
       big,
       "sealed bound-relationship path count exceeds INTEGER",
       ErrorCode::CorruptStorage},
      // The nullable integer: one row whatever the budget.
      {"no integer", {Kind::SealedAggregateColumn}, vpr::OptionalInteger{}, {}, 0, "null|", kPublished},
      {"integer", {Kind::SealedAggregateColumn}, vpr::OptionalInteger{-7}, {}, 0, "-7|", kPublished},
      // Budget edges: as many entries as the budget are published, one more
      // exceeds it; the relation's kind is checked first.
      {"nodes at budget", {Kind::SealedNodeColumn}, vpr::NodeSlots{{2, 0, 1}}, {}, 3, "n2|n0|n1|", kPublished},
      {"nodes over budget",
       {Kind::SealedNodeColumn},
       vpr::NodeSlots{{2, 0, 1, 3}},
       {},
       3,
       "sealed variable-path node relation exceeds the result row budget",
       ErrorCode::ResultBudgetExceeded},
      {"nodes omitted at zero budget",
       {Kind::SealedNodeColumn},
       vpr::PairEqualities{{false}},
       {},
       0,
       "sealed variable-path node projection omitted its final relation",
       ErrorCode::CorruptStorage},
      {"node outside the graph",
       {Kind::SealedNodeColumn},
       vpr::NodeSlots{{0, 99}},
       {},
       big,
       "resident variable path selected a node outside the statement's graph",
       ErrorCode::CorruptStorage},
      {"equalities at budget",
       {Kind::SealedBooleanColumn},
       vpr::PairEqualities{{false, false}},
       {},
       2,
       "false|false|",
       kPublished},
      {"equalities over budget",
       {Kind::SealedBooleanColumn},
       vpr::PairEqualities{{false, false}},
       {},
       1,
       "independent path equality exceeds the result row budget",
       ErrorCode::ResultBudgetExceeded},
      {"mixed over budget",
       {Kind::MixedTypeValue},
       vpr::MixedTypeValues{{{5, 0}, {6, 0}}},
       {},
       1,
       "sealed mixed-type path relation exceeds the result row budget",
       ErrorCode::ResultBudgetExceeded},
      {"groups over budget",
       {Kind::GroupedNodeLists, Kind::GroupPathLength},
       vpr::NodeLengthGroups{{{1, {path({0, 1}, {0})}}, {2, {path({0, 2, 1}, {1, 2})}}}},
       {},
       1,
       "grouped path-length relation exceeds the result row budget",
       ErrorCode::ResultBudgetExceeded},
      {"averages over budget",
       {Kind::GroupEndNode, Kind::AveragePathLength},
       vpr::EndNodeAverages{{{0, 1.0}, {1, 2.0}}},
       {},
       1,
       "grouped terminal-node average exceeds the result row budget",
       ErrorCode::ResultBudgetExceeded},
      {"minimums over budget",
       {Kind::GroupStartProperty, Kind::GroupEndPropertyList, Kind::MinimumPathLength},
       vpr::MinimumLengthEndpointGroups{{{1, 0, {1}}, {2, 0, {3}}}},
       {},
       1,
       "minimum path-length endpoint list exceeds the result row budget",
       ErrorCode::ResultBudgetExceeded},
      // Mixed-type values: the entity kinds need a publication with a path
      // of that entity; the constant kinds never look at the index.
      {"mixed entities",
       {Kind::MixedTypeValue},
       vpr::MixedTypeValues{{{1, 0}, {2, 0}, {4, 0}}},
       {path({0, 1}, {0})},
       big,
       "n0|r0|path2|",
       kPublished},
      {"mixed constants",
       {Kind::MixedTypeValue},
       vpr::MixedTypeValues{{{5, 7}, {9, 7}, {200, 7}}},
       {},
       big,
       "null|null|null|",
       kPublished},
      {"mixed foreign",
       {Kind::MixedTypeValue},
       vpr::MixedTypeValues{{{5, 0}, {4, 1}}},
       {path({0, 1}, {0})},
       big,
       "sealed mixed-type path value names a foreign publication",
       ErrorCode::CorruptStorage},
      {"mixed null path",
       {Kind::MixedTypeValue},
       vpr::MixedTypeValues{{{1, 0}}},
       {std::nullopt},
       big,
       "sealed mixed-type path value names a foreign publication",
       ErrorCode::CorruptStorage},
      {"mixed no start",
       {Kind::MixedTypeValue},
       vpr::MixedTypeValues{{{1, 0}}},
       {path({}, {})},
       big,
       "sealed mixed-type node value omitted its path start",
       ErrorCode::CorruptStorage},
      {"mixed no edge",
       {Kind::MixedTypeValue},
       vpr::MixedTypeValues{{{2, 0}}},
       {path({0}, {})},
       big,
       "sealed mixed-type relationship value omitted its one-hop edge",
       ErrorCode::CorruptStorage},
      // Relationship counts need no relation; every publication must be a
      // path of at least one relationship.
      {"no publications", {Kind::CountRows}, vpr::Publications{}, {}, 0, "0|", kPublished},
      {"counted",
       {Kind::CountRows},
       vpr::Publications{},
       {path({0, 1}, {0}), path({0, 2, 1}, {1, 2})},
       0,
       "2|",
       kPublished},
      {"null path counted",
       {Kind::CountRows},
       vpr::Publications{},
       {path({0, 1}, {0}), std::nullopt},
       big,
       "mandatory resident path count published a null path",
       ErrorCode::CorruptStorage},
      {"empty path counted",
       {Kind::CountRows},
       vpr::Publications{},
       {path({0}, {})},
       big,
       "unbounded Match9 relationship count published an empty relationship list",
       ErrorCode::CorruptStorage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = publish(c);
    if (!c.code) {
      ASSERT_TRUE(out.made) << out.made.error().message();
      EXPECT_TRUE(*out.made);
      EXPECT_EQ(out.rows, c.rows);
      EXPECT_TRUE(out.paths_cleared);
    } else {
      ASSERT_FALSE(out.made);
      EXPECT_EQ(out.made.error().code(), *c.code);
      EXPECT_EQ(out.made.error().message(), c.rows);
    }
  }
}

// A path count polls cancellation before each path it counts: a token
// fired at the last poll stops it, one more poll than there are paths
// never happens.
TEST_F(SealedPublicationTest, PathCountsPollBeforeEachPath) {
  const std::vector<std::optional<execution::ResidentVariablePath>> paths = {path({0, 1}, {0}), path({0, 2}, {1}),
                                                                             path({0, 3}, {3})};
  for (const std::size_t cancel_at : {1u, 3u, 4u}) {
    SCOPED_TRACE(cancel_at);
    context_ = types::ExecutionContext{};
    std::size_t polls = 0;
    const types::CancellationToken token = context_.cancellation;
    context_.on_poll = [&polls, token, cancel_at] {
      if (++polls == cancel_at) token.cancel();
    };
    const Outcome out = publish({"count", {Kind::CountRows}, vpr::Publications{}, paths, 10, "", kPublished});
    if (cancel_at <= paths.size()) {
      ASSERT_FALSE(out.made);
      EXPECT_EQ(out.made.error().code(), ErrorCode::Cancelled);
      EXPECT_EQ(polls, cancel_at);
    } else {
      ASSERT_TRUE(out.made) << out.made.error().message();
      EXPECT_EQ(out.rows, "3|");
      EXPECT_EQ(polls, paths.size());
    }
  }
}

// The minimum path-length endpoint lists: every endpoint the relation or
// the paths name must be live; where the compiler proved every candidate
// holds the key as a text, a node without a text is a corrupt result, and
// otherwise its value (or null) is the answer the host groups.
TEST_F(SealedPublicationTest, MinimumLengthEndpointsHoldTheirProvenTexts) {
  namespace st = graph::store_test;
  namespace mu = graph::mutation;
  // Rows 0 to 4: p2 'a', 'b', the integer 7, none, and a deleted node.
  graph::GraphStore store = st::declared_store();
  const std::vector<std::vector<graph::PropertyPair>> properties = {
      {{st::P(2), st::S("a")}}, {{st::P(2), st::S("b")}}, {{st::P(2), st::I(7)}}, {}, {{st::P(2), st::S("e")}}};
  for (std::size_t i = 0; i < properties.size(); ++i) {
    ASSERT_TRUE(store.apply(mu::InsertNode{st::node(i + 1, {}, properties[i])}));
  }
  ASSERT_TRUE(store.apply(mu::DeleteNode{st::N(5), false, 2}));

  struct MinimumCase {
    const char* name;
    bool proven;
    std::vector<vpr::MinimumLengthEndpointGroup> groups;  // {length, start, ends}
    std::vector<std::optional<execution::ResidentVariablePath>> publications;
    std::string rows;  // or the error
    std::optional<ErrorCode> code;
  };
  const auto c = ErrorCode::CorruptStorage;
  const std::vector<MinimumCase> cases = {
      {"texts", true, {{1, 0, {1}}}, {path({0, 1}, {0})}, "'a' ['b'] 1|", kPublished},
      {"start without its key",
       true,
       {{1, 3, {1}}},
       {},
       "minimum path-length endpoint group lost its proven start property",
       c},
      {"start not a text",
       true,
       {{1, 2, {1}}},
       {},
       "minimum path-length endpoint start property changed scalar family",
       c},
      {"terminal without its key",
       true,
       {{1, 0, {1, 3}}},
       {},
       "minimum path-length endpoint group lost its proven terminal property",
       c},
      {"terminal not a text",
       true,
       {{1, 0, {2}}},
       {},
       "minimum path-length endpoint property changed scalar family",
       c},
      {"deleted start",
       false,
       {{1, 4, {1}}},
       {},
       "minimum path-length endpoint group selected a deleted start node",
       c},
      {"start outside the store",
       false,
       {{1, 99, {1}}},
       {},
       "minimum path-length endpoint group selected a deleted start node",
       c},
      {"deleted terminal",
       false,
       {{1, 0, {1, 4}}},
       {},
       "minimum path-length endpoint group selected a deleted terminal node",
       c},
      // The start is checked before its terminals.
      {"start first", true, {{1, 3, {4}}}, {}, "minimum path-length endpoint group lost its proven start property", c},
      // A path the relation does not name is read for the rows too.
      {"published end without its key",
       true,
       {{1, 0, {1}}},
       {path({0, 1}, {0}), path({0, 3}, {1})},
       "minimum path-length endpoint group lost its proven terminal property",
       c},
      {"published deleted end",
       false,
       {{1, 0, {1}}},
       {path({0, 1}, {0}), path({0, 4}, {1})},
       "minimum path-length endpoint group selected a deleted terminal node",
       c},
      // Unproven keys group as the host groups them: a missing key is null
      // and leaves the list, any other value is a value.
      {"unproven missing key", false, {{1, 0, {3}}}, {path({0, 3}, {0})}, "'a' [] 1|", kPublished},
      {"unproven other kind", false, {{1, 2, {0}}}, {path({2, 0}, {0})}, "7 ['a'] 1|", kPublished},
      {"unproven missing start key", false, {{1, 3, {1}}}, {path({3, 1}, {0})}, "null ['b'] 1|", kPublished},
  };
  for (const MinimumCase& m : cases) {
    SCOPED_TRACE(m.name);
    CompiledResidentVariablePathPlan compiled;
    const std::array kinds = {Kind::GroupStartProperty, Kind::GroupEndPropertyList, Kind::MinimumPathLength};
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      CompiledResidentVariablePathOutput o;
      o.kind = kinds[i];
      o.column = fmt::format("c{}", i);
      o.property = st::P(2);
      compiled.outputs.push_back(std::move(o));
    }
    compiled.endpoint_keys_are_texts = m.proven;
    const Outcome out = publish(compiled, vpr::MinimumLengthEndpointGroups{m.groups}, m.publications, 1000, store);
    if (!m.code) {
      ASSERT_TRUE(out.made) << out.made.error().message();
      EXPECT_TRUE(*out.made);
      EXPECT_EQ(out.rows, m.rows);
    } else {
      ASSERT_FALSE(out.made);
      EXPECT_EQ(out.made.error().code(), *m.code);
      EXPECT_EQ(out.made.error().message(), m.rows);
    }
  }
}

// Outputs of the paths themselves make nothing here; a sealed kind beside
// a column of another profile is the compiler's fault.
TEST_F(SealedPublicationTest, OtherProfilesAreNotSealed) {
  Case paths{"paths",   {Kind::WholePath, Kind::PathLength}, vpr::Publications{}, {path({0, 1}, {0})}, 10, "",
             kPublished};
  const Outcome out = publish(paths);
  ASSERT_TRUE(out.made);
  EXPECT_FALSE(*out.made);
  EXPECT_EQ(out.rows, "");
  EXPECT_FALSE(out.paths_cleared);
  for (const auto& outputs : std::vector<std::vector<Kind>>{{Kind::SealedNodeColumn, Kind::WholePath},
                                                            {Kind::AveragePathLength, Kind::PathLength},
                                                            {Kind::GroupPathLength}}) {
    Case mixed{"mixed", outputs, vpr::NodeSlots{}, {}, 10, "", kPublished};
    const Outcome refused = publish(mixed);
    ASSERT_FALSE(refused.made);
    EXPECT_EQ(refused.made.error().code(), ErrorCode::Internal);
  }
}

}  // namespace
}  // namespace qv::cypher::resident::sealed_path_publication_test

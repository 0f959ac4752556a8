#include <map>

#include <gtest/gtest.h>

#include "execution/result_builders.h"
#include "execution/temporal/history_target.h"

namespace qv::execution::temporal_target_test {
namespace {

using namespace testing;
using types::EntityKind;
using types::ErrorCode;
using types::LabelId;
using types::PropertyId;

// A statement view where a row is visible exactly when the test put it in.
class View : public ReadView {
 public:
  std::map<std::uint32_t, ViewNode> nodes;
  std::map<std::uint32_t, ViewEdge> edges;

  std::optional<ViewNode> node_dense(std::uint32_t d) const override {
    auto it = nodes.find(d);
    return it == nodes.end() ? std::nullopt : std::optional<ViewNode>(it->second);
  }
  bool node_dense_was_deleted(std::uint32_t) const override { return false; }
  std::optional<ViewEdge> edge_dense(std::uint32_t d) const override {
    auto it = edges.find(d);
    return it == edges.end() ? std::nullopt : std::optional<ViewEdge>(it->second);
  }
  bool edge_dense_was_deleted(std::uint32_t) const override { return false; }
  std::optional<std::string_view> label_name(LabelId) const override { return std::nullopt; }
  std::optional<std::string_view> property_name(PropertyId) const override { return std::nullopt; }
  std::optional<std::string_view> relationship_type_name(types::RelationshipTypeId) const override {
    return std::nullopt;
  }
};

constexpr PropertyId kTemp{3};
constexpr PropertyId kOther{4};

class TemporalTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Label 10 and relationship type 20 declare `kTemp`; label 11 declares it
    // too, so a node carrying both labels is ambiguous.
    for (auto [kind, target] :
         {std::pair{EntityKind::Node, 10u}, {EntityKind::Node, 11u}, {EntityKind::Relationship, 20u}}) {
      ASSERT_TRUE(store.declare({kind, target, kTemp, graph::TemporalType::Integer, 1'000}, 0).has_value());
    }
    view.nodes[0] = ViewNode{types::NodeId(100), {LabelId(9), LabelId(10)}, {}, 0, {}};
    view.nodes[1] = ViewNode{types::NodeId(101), {LabelId(10), LabelId(11)}, {}, 0, {}};
    view.nodes[2] = ViewNode{types::NodeId(102), {}, {}, 0, {}};
    view.edges[0] =
        ViewEdge{types::EdgeId(200), types::RelationshipTypeId(20), types::NodeId(100), types::NodeId(101), {}, 0, {}};
  }
  graph::TemporalStore store;
  View view;
};

TEST_F(TemporalTargetTest, ResolvesIdKindAndDeclaringTarget) {
  using T = TemporalTarget;
  struct Case {
    BindingValue binding;
    PropertyId property;
    T expected;
  };
  const Case cases[] = {
      {BindingValue::node(0), kTemp, T{100, EntityKind::Node, 10}},
      {BindingValue::node(0), kOther, T{100, EntityKind::Node, std::nullopt}},
      {BindingValue::node(2), kTemp, T{102, EntityKind::Node, std::nullopt}},
      {BindingValue::relationship(0), kTemp, T{200, EntityKind::Relationship, 20}},
  };
  for (const auto& c : cases) {
    auto r = temporal_target_for_binding(c.binding, c.property, view, &store);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.expected.id;
  }
  // Without a temporal store the entity still resolves, with no target.
  EXPECT_EQ(*temporal_target_for_binding(BindingValue::node(0), kTemp, view, nullptr),
            (T{100, EntityKind::Node, std::nullopt}));
}

TEST_F(TemporalTargetTest, Errors) {
  struct Case {
    BindingValue binding;
    const char* message;
  };
  const Case cases[] = {
      {BindingValue::node(1), "temporal property matches more than one entity target"},
      {BindingValue::node(7), "temporal node is deleted"},
      {BindingValue::relationship(7), "temporal relationship is deleted"},
      {BindingValue(PathRefs{{0}, {}}), "temporal target must be a node or relationship"},
      {BindingValue(node_v(100)), "temporal target must be a node or relationship"},
      {BindingValue::absent(), "temporal target must be a node or relationship"},
  };
  for (const auto& c : cases) {
    auto r = temporal_target_for_binding(c.binding, kTemp, view, &store);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().code(), ErrorCode::QueryType);
  }
}

}  // namespace
}  // namespace qv::execution::temporal_target_test

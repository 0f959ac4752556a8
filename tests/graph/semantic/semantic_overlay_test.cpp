#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graph/semantic/overlay.h"
#include "graph/semantic/semantic_texts.h"
#include "types/document.h"

namespace qv::graph::semantic_overlay_tests {

using types::ErrorCode;
using types::LabelId;
using types::PropertyId;
using types::RelationshipTypeId;
using types::ScalarValue;

namespace {

constexpr LabelId kPerson{1}, kEmployee{2}, kCompany{3};
constexpr PropertyId kName{1}, kBirthYear{2}, kId{3}, kTitle{4}, kDescription{5}, kSince{6}, kUpdatedAt{7}, kNote{8};
constexpr RelationshipTypeId kWorksAt{1}, kKnows{2};

ScalarValue S(std::string_view s) { return ScalarValue::string(s); }
ScalarValue I(std::int64_t i) { return ScalarValue::integer(i); }

NodeInput node_input(std::uint64_t id, std::vector<LabelId> labels, std::vector<PropertyPair> props) {
  return NodeInput{NodeId(id), Layer::OBSERVED, 1, std::move(labels), std::move(props)};
}
EdgeInput edge_input(std::uint64_t id, std::uint64_t source, std::uint64_t target, RelationshipTypeId type,
                     std::vector<PropertyPair> props = {}) {
  return EdgeInput{EdgeId(id), NodeId(source), NodeId(target), type, Layer::OBSERVED, 1, std::move(props)};
}

const char* const kNova = "Employee, Person\nbirth Year: 1990\nname: Nova";
const char* const kHarbor = "Company\nname: Harbor";
const char* const kDoctor = "Person\ndescription: likes cats\ntitle: Dr";

// Nodes 1 (Nova), 2 (Harbor), 3 (Dr); relationships 10: 1 works at 2,
// 11: 3 knows 1, 12: 1 knows 3, 13: 3 works at 2.
class SemanticFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<GraphMutation> setup = {
        mutation::DeclareLabel{"Person", kPerson},
        mutation::DeclareLabel{"Employee", kEmployee},
        mutation::DeclareLabel{"Company", kCompany},
        mutation::DeclareProperty{"name", kName},
        mutation::DeclareProperty{"birthYear", kBirthYear},
        mutation::DeclareProperty{"_id", kId},
        mutation::DeclareProperty{"title", kTitle},
        mutation::DeclareProperty{"description", kDescription},
        mutation::DeclareProperty{"since", kSince},
        mutation::DeclareProperty{"updatedAt", kUpdatedAt},
        mutation::DeclareProperty{"_note", kNote},
        mutation::DeclareRelationshipType{"WORKS_AT", kWorksAt},
        mutation::DeclareRelationshipType{"KNOWS", kKnows},
        mutation::InsertNode{
            node_input(1, {kPerson, kEmployee}, {{kName, S("Nova")}, {kBirthYear, I(1990)}, {kId, S("n-1")}})},
        mutation::InsertNode{node_input(2, {kCompany}, {{kName, S("Harbor")}, {kUpdatedAt, I(5)}})},
        mutation::InsertNode{node_input(3, {kPerson}, {{kTitle, S("Dr")}, {kDescription, S("likes cats")}})},
        mutation::InsertEdge{edge_input(10, 1, 2, kWorksAt, {{kSince, I(2020)}})},
        mutation::InsertEdge{edge_input(11, 3, 1, kKnows)},
        mutation::InsertEdge{edge_input(12, 1, 3, kKnows)},
        mutation::InsertEdge{edge_input(13, 3, 2, kWorksAt)},
    };
    for (auto& m : setup) ASSERT_TRUE(store.apply(std::move(m)));
  }

  // Renders the given ids after `batch`.
  SemanticTexts render(const std::vector<GraphMutation>& batch, std::vector<std::uint64_t> nodes,
                       std::vector<std::uint64_t> edges) {
    Overlay overlay(store, {}, batch);
    std::vector<NodeId> n;
    for (auto v : nodes) n.push_back(NodeId(v));
    std::vector<EdgeId> e;
    for (auto v : edges) e.push_back(EdgeId(v));
    auto r = overlay.render(std::move(n), std::move(e));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? std::move(*r) : SemanticTexts{};
  }
  std::optional<std::string> node_text(const std::vector<GraphMutation>& batch, std::uint64_t id) {
    return render(batch, {id}, {}).nodes.at(0).text;
  }
  std::optional<std::string> edge_text(const std::vector<GraphMutation>& batch, std::uint64_t id) {
    return render(batch, {}, {id}).relationships.at(0).text;
  }

  GraphStore store;
};

std::string works_at(const std::string& source, const std::string& target) {
  return "(" + source + ") \u2014 WORKS AT \u2192 (" + target + ")";
}
std::string knows(const std::string& source, const std::string& target) {
  return "(" + source + ") \u2014 KNOWS \u2192 (" + target + ")";
}

using Texts = std::vector<SemanticText>;
SemanticText T(std::uint64_t id, std::optional<std::string> text) { return SemanticText{id, std::move(text)}; }

}  // namespace

TEST_F(SemanticFixture, WholeStoreTexts) {
  ASSERT_TRUE(store.apply(mutation::InsertNode{node_input(4, {kPerson}, {{kName, S("Gone")}})}));
  ASSERT_TRUE(store.apply(mutation::DeleteNode{NodeId(4), false, 1}));
  ASSERT_TRUE(store.apply(mutation::DeleteEdge{EdgeId(13), 1}));
  auto texts = semantic_texts(store);
  ASSERT_TRUE(texts.has_value());
  EXPECT_EQ(texts->nodes, (Texts{T(1, kNova), T(2, kHarbor), T(3, kDoctor)}));
  EXPECT_EQ(texts->relationships,
            (Texts{T(10, works_at("Employee, Person; name: Nova", "Company; name: Harbor") + "\nsince: 2020"),
                   T(11, knows("Person; title: Dr", "Employee, Person; name: Nova")),
                   T(12, knows("Employee, Person; name: Nova", "Person; title: Dr"))}));

  GraphStore empty;
  auto none = semantic_texts(empty);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->nodes.empty());
  EXPECT_TRUE(none->relationships.empty());
}

TEST_F(SemanticFixture, PendingNamesAndLabels) {
  using M = std::vector<GraphMutation>;
  // A pending declaration renames an id the catalog names; the later one wins.
  EXPECT_EQ(node_text(M{mutation::DeclareLabel{"Firm", kCompany}}, 2), "Firm\nname: Harbor");
  EXPECT_EQ(node_text(M{mutation::DeclareLabel{"Firm", kCompany}, mutation::DeclareLabel{"big_firm", kCompany}}, 2),
            "big firm\nname: Harbor");
  // Repeated labels show once; labels without names leave "Node".
  EXPECT_EQ(node_text(M{mutation::AddNodeLabels{NodeId(2), {kPerson}, 1},
                        mutation::AddNodeLabels{NodeId(2), {kPerson, LabelId(77)}, 1}},
                      2),
            "Company, Person\nname: Harbor");
  EXPECT_EQ(node_text(M{mutation::InsertNode{node_input(20, {LabelId(77)}, {})}}, 20), "Node");
  EXPECT_EQ(node_text(M{mutation::InsertNode{node_input(20, {}, {})}}, 20), "Node");
  EXPECT_EQ(node_text(M{mutation::RemoveNodeLabels{NodeId(1), {kEmployee, kCompany}, 1}}, 1),
            "Person\nbirth Year: 1990\nname: Nova");
  // A relationship type nobody names.
  EXPECT_EQ(edge_text(M{mutation::InsertEdge{edge_input(30, 2, 2, RelationshipTypeId(77))}}, 30),
            "(Company; name: Harbor) \u2014 Relationship \u2192 (Company; name: Harbor)");
}

TEST_F(SemanticFixture, PendingNodeChanges) {
  using M = std::vector<GraphMutation>;
  const struct {
    const char* what;
    M batch;
    std::optional<std::string> text;
  } cases[] = {
      {"unmeaningful property", M{mutation::SetNodeProperty{NodeId(1), kNote, S("hello there"), 1}}, kNova},
      {"null removes the line", M{mutation::SetNodeProperty{NodeId(1), kBirthYear, ScalarValue::null(), 1}},
       "Employee, Person\nname: Nova"},
      {"new value", M{mutation::SetNodeProperty{NodeId(1), kName, S("  Nova Prime "), 1}},
       "Employee, Person\nbirth Year: 1990\nname: Nova Prime"},
      {"unknown property id", M{mutation::SetNodeProperty{NodeId(1), PropertyId(99), S("x"), 1}}, kNova},
      {"deleted", M{mutation::DeleteNode{NodeId(1), true, 1}}, std::nullopt},
      {"set after delete",
       M{mutation::DeleteNode{NodeId(1), true, 1}, mutation::SetNodeProperty{NodeId(1), kName, S("Ghost"), 1},
         mutation::AddNodeLabels{NodeId(1), {kCompany}, 1}},
       std::nullopt},
      {"insert after delete",
       M{mutation::DeleteNode{NodeId(1), true, 1},
         mutation::InsertNode{node_input(1, {kCompany}, {{kDescription, S("reborn")}, {kId, S("x")}})}},
       "Company\ndescription: reborn"},
      {"pending property name",
       M{mutation::DeclareProperty{"nickname", PropertyId(50)},
         mutation::SetNodeProperty{NodeId(1), PropertyId(50), S("Nov"), 1}},
       "Employee, Person\nbirth Year: 1990\nname: Nova\nnickname: Nov"},
  };
  for (const auto& c : cases) EXPECT_EQ(node_text(c.batch, 1), c.text) << c.what;
  // Unknown ids render without text, not as errors.
  EXPECT_EQ(render({}, {999}, {999}).relationships, (Texts{T(999, std::nullopt)}));
}

TEST_F(SemanticFixture, PendingRelationshipChanges) {
  using M = std::vector<GraphMutation>;
  const std::string nova = "Employee, Person; name: Nova";
  const std::string harbor = "Company; name: Harbor";
  // An endpoint deleted by the batch leaves the relationship without text.
  EXPECT_EQ(edge_text(M{mutation::DeleteNode{NodeId(2), true, 1}}, 10), std::nullopt);
  EXPECT_EQ(edge_text(M{mutation::SetEdgeProperty{EdgeId(10), kSince, I(2021), 1},
                        mutation::SetEdgeProperty{EdgeId(10), kUpdatedAt, I(1), 1}},
                      10),
            works_at(nova, harbor) + "\nsince: 2021");
  M inserted = {mutation::InsertEdge{edge_input(30, 3, 2, kWorksAt, {{kSince, I(1999)}, {kId, S("e")}})},
                mutation::SetEdgeProperty{EdgeId(30), kDescription, S("part time"), 1}};
  EXPECT_EQ(edge_text(inserted, 30), works_at("Person; title: Dr", harbor) + "\ndescription: part time\nsince: 1999");
  inserted.push_back(mutation::DeleteEdge{EdgeId(30), 1});
  EXPECT_EQ(edge_text(inserted, 30), std::nullopt);
  // Endpoint texts: identity strings only, cut at 256 characters.
  std::string long_name;
  for (int i = 0; i < 300; ++i) long_name += "\u00e9";
  EXPECT_EQ(edge_text(M{mutation::SetNodeProperty{NodeId(1), kName, S(long_name), 1},
                        mutation::SetNodeProperty{NodeId(2), kName, I(7), 1}},
                      10),
            works_at("Employee, Person; name: " + long_name.substr(0, 512), "Company") + "\nsince: 2020");
  // The node with a description and no identity string is its labels alone.
  EXPECT_EQ(edge_text(M{mutation::SetNodeProperty{NodeId(3), kTitle, ScalarValue::null(), 1}}, 11),
            knows("Person", nova));
}

TEST_F(SemanticFixture, RenderOrderAndErrors) {
  auto texts = render({}, {3, 999, 1, 3}, {12, 10, 12});
  EXPECT_EQ(texts.nodes, (Texts{T(1, kNova), T(3, kDoctor), T(999, std::nullopt)}));
  ASSERT_EQ(texts.relationships.size(), 2u);
  EXPECT_EQ(texts.relationships[0].id, 10u);
  EXPECT_EQ(texts.relationships[1].id, 12u);

  // A list value whose document has a map root fails the whole rendering.
  auto map_doc = types::DocumentMap::new_(types::DocumentItemMap()).value();
  std::vector<GraphMutation> batch = {mutation::SetNodeProperty{
      NodeId(3), kDescription, ScalarValue::list(types::DocumentList::from_trusted(map_doc.bytes())), 1}};
  Overlay overlay(store, {}, batch);
  auto r = overlay.render({NodeId(3)}, {EdgeId(10)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::CorruptStorage);
  EXPECT_EQ(r.error().message(), "list document has a non-list root");
}

TEST_F(SemanticFixture, DeltaAfterWrites) {
  using M = std::vector<GraphMutation>;
  auto delta = [&](const M& batch, const M& preceding = {}) {
    auto r = semantic_text_delta(store, preceding, batch);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? std::move(*r) : SemanticTexts{};
  };
  auto ids = [](const Texts& texts) {
    std::vector<std::uint64_t> out;
    for (const auto& t : texts) out.push_back(t.id);
    return out;
  };
  using Ids = std::vector<std::uint64_t>;

  auto empty = delta({});
  EXPECT_TRUE(empty.nodes.empty() && empty.relationships.empty());

  // An identity change re-renders the node and every relationship touching it.
  auto renamed = delta({mutation::SetNodeProperty{NodeId(3), kTitle, S("Prof"), 1}});
  EXPECT_EQ(renamed.nodes, (Texts{T(3, "Person\ndescription: likes cats\ntitle: Prof")}));
  EXPECT_EQ(ids(renamed.relationships), (Ids{11, 12, 13}));
  for (const auto& t : renamed.relationships) {
    ASSERT_TRUE(t.text.has_value());
    EXPECT_NE(t.text->find("Person; title: Prof"), std::string::npos) << *t.text;
  }

  auto described = delta({mutation::SetNodeProperty{NodeId(3), kDescription, S("likes dogs"), 1}});
  EXPECT_EQ(ids(described.nodes), (Ids{3}));
  EXPECT_TRUE(described.relationships.empty());

  for (PropertyId p : {kUpdatedAt, kNote, kId, PropertyId(99)}) {
    auto quiet = delta({mutation::SetNodeProperty{NodeId(3), p, S("whatever text"), 1}});
    EXPECT_TRUE(quiet.nodes.empty() && quiet.relationships.empty()) << p.value;
  }

  auto deleted = delta({mutation::DeleteNode{NodeId(3), true, 1}});
  EXPECT_EQ(deleted.nodes, (Texts{T(3, std::nullopt)}));
  EXPECT_EQ(deleted.relationships, (Texts{T(11, std::nullopt), T(12, std::nullopt), T(13, std::nullopt)}));

  auto relabelled = delta({mutation::AddNodeLabels{NodeId(2), {kPerson}, 1}});
  EXPECT_EQ(ids(relabelled.nodes), (Ids{2}));
  EXPECT_EQ(ids(relabelled.relationships), (Ids{10, 13}));

  auto inserted = delta({mutation::InsertNode{node_input(20, {kCompany}, {{kName, S("Dock")}})},
                         mutation::InsertEdge{edge_input(30, 20, 1, kKnows, {{kSince, I(2001)}})}});
  EXPECT_EQ(inserted.nodes, (Texts{T(20, "Company\nname: Dock")}));
  EXPECT_EQ(inserted.relationships,
            (Texts{T(30, knows("Company; name: Dock", "Employee, Person; name: Nova") + "\nsince: 2001")}));

  auto declared = delta({mutation::DeclareProperty{"subject", PropertyId(50)},
                         mutation::SetNodeProperty{NodeId(2), PropertyId(50), S("shipping"), 1}});
  EXPECT_EQ(declared.nodes, (Texts{T(2, "Company\nname: Harbor\nsubject: shipping")}));
  EXPECT_EQ(ids(declared.relationships), (Ids{10, 13}));

  auto edge_changes =
      delta({mutation::SetEdgeProperty{EdgeId(11), kSince, I(1), 1},
             mutation::SetEdgeProperty{EdgeId(12), kUpdatedAt, I(1), 1}, mutation::DeleteEdge{EdgeId(13), 1}});
  EXPECT_TRUE(edge_changes.nodes.empty());
  EXPECT_EQ(ids(edge_changes.relationships), (Ids{11, 13}));
  EXPECT_EQ(edge_changes.relationships[1].text, std::nullopt);

  // A relationship created before the batch still follows its endpoint.
  auto followed = delta({mutation::SetNodeProperty{NodeId(2), kName, S("Port"), 1}},
                        {mutation::InsertEdge{edge_input(31, 3, 2, kKnows)}});
  EXPECT_EQ(ids(followed.relationships), (Ids{10, 13, 31}));
  EXPECT_EQ(followed.relationships[2].text, knows("Person; title: Dr", "Company; name: Port"));
}

}  // namespace qv::graph::semantic_overlay_tests

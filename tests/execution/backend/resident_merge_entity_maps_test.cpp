// ON CREATE / ON MATCH items copying a matched entity's whole map (`n = m`,
// `n += m`), returned ends of a relationship as stored (`startNode(k)`) and
// returned values computed after the clauses (`WITH n, n.id + 1 AS v RETURN
// v`): the request's rules for each and their place in the fingerprint.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "execution/backend/resident_merge.h"
#include "execution/merge_builders.h"

namespace qv::execution::resident_merge_entity_maps_test {
namespace {

using Command = ResidentRowBoundRelationshipCommand;
using Mode = ResidentRowBoundMergePropertyMode;
using Output = ResidentMergeOutput;
using types::ScalarValue;

struct Case {
  const char* name;
  std::function<void(ResidentMergeRequest&)> change;
  const char* error;  // none: accepted
};

// `MATCH (m:M {id: 1}) MERGE (n:P {id: 2}) MERGE (n)-[k:R]->(m) ON MATCH SET
// n = m`, one empty row.
ResidentMergeRequest request() {
  ResidentMergeRequest q;
  q.inputs.end_row();
  q.property_names = {"id", "x"};
  q.property_ids = {std::nullopt, std::nullopt};
  q.label_names = {"M", "P"};
  q.label_ids = {std::nullopt, std::nullopt};
  q.relationship_type_names = {"R"};
  q.relationship_type_ids = {std::nullopt};
  for (std::uint16_t c = 0; c < 2; ++c) {
    Command k;
    k.slot = c;
    k.kind = c == 0 ? Command::Kind::NodeMatch : Command::Kind::MergeNode;
    k.labels = {c};
    k.keys = {ResidentRowCreateProperty{ResidentRowCreateValueInput::of_literal(ScalarValue::integer(c + 1)), 0}};
    q.commands.push_back(std::move(k));
  }
  Command rel;
  rel.slot = 2;
  rel.kind = Command::Kind::MergeRelationship;
  rel.start = 1;
  rel.end = 0;
  q.commands.push_back(std::move(rel));
  ResidentRowBoundMergePropertySet s;
  s.source = ResidentRowCreateValueInput::of_literal(ScalarValue::null());
  s.trigger = 1;
  s.branch = ResidentRowBoundMergeBranch::OnMatch;
  s.mode = Mode::Replace;
  s.map_entity = 0;
  q.property_sets.push_back(std::move(s));
  merge_test::frame(q);
  return q;
}

TEST(ResidentMergeEntityMaps, AnItemCopiesTheMapOfAnEntityAnEarlierMatchBound) {
  constexpr auto kInvalid = "resident conditional MERGE entity map SET has an invalid trigger, source or place";
  constexpr auto kKeyRead = "resident MERGE entity map SET beside a key read from an entity";
  const auto second = [](ResidentMergeRequest& q, Mode mode, std::uint16_t item) {
    ResidentRowBoundMergePropertySet s = q.property_sets[0];
    s.map_entity.reset();
    s.mode = mode;
    s.item = item;
    s.property = 1;
    s.source = ResidentRowCreateValueInput::of_literal(ScalarValue::integer(7));
    q.property_sets.push_back(std::move(s));
    merge_test::number(q);
  };
  const std::vector<Case> cases = {
      {"a replacing copy of the matched node", [](auto&) {}, nullptr},
      {"a merging copy", [](auto& q) { q.property_sets[0].mode = Mode::MapEntry; }, nullptr},
      {"onto the relationship",
       [](auto& q) {
         q.property_sets[0].trigger = 2;
         merge_test::number(q);
       },
       nullptr},
      {"beside a later single item", [&](auto& q) { second(q, Mode::Assign, 1); }, nullptr},
      {"as a single item", [](auto& q) { q.property_sets[0].mode = Mode::Assign; }, kInvalid},
      {"from the clause's own node", [](auto& q) { q.property_sets[0].map_entity = 1; }, kInvalid},
      {"from a later clause", [](auto& q) { q.property_sets[0].map_entity = 2; }, kInvalid},
      {"from a node a MERGE bound",
       [](auto& q) {
         q.property_sets[0].trigger = 2;
         q.property_sets[0].map_entity = 1;
         merge_test::number(q);
       },
       kInvalid},
      {"with a property", [](auto& q) { q.property_sets[0].property = 1; }, kInvalid},
      {"with a value beside it",
       [](auto& q) { q.property_sets[0].source = ResidentRowCreateValueInput::of_literal(ScalarValue::integer(1)); },
       kInvalid},
      {"with a row entry", [](auto& q) { q.property_sets[0].row_entry = true; }, kInvalid},
      {"with an entity source",
       [](auto& q) {
         q.property_sets[0].entity = ResidentMergeEntitySource{0, 0};
       },
       kInvalid},
      {"sharing its place with an entry", [&](auto& q) { second(q, Mode::Replace, 0); }, kInvalid},
      {"beside a key read from the matched node",
       [](auto& q) {
         q.commands[1].keys[0].value = ResidentRowCreateValueInput::of_literal(ScalarValue::null());
         q.commands[1].key_entities = {ResidentMergeEntitySource{0, 0}};
       },
       kKeyRead},
  };
  merge_test::expect_rules(cases, [] { return request(); });
  // The source joins the fingerprint: another source, or none, hashes
  // otherwise.
  ResidentMergeRequest copied = request(), other = request(), none = request();
  other.property_sets[0].map_entity.reset();
  none.property_sets.clear();
  merge_test::number(none);
  for (auto* q : {&copied, &other, &none}) ASSERT_TRUE(q->seal());
  EXPECT_NE(copied.fingerprint, other.fingerprint);
  EXPECT_NE(copied.fingerprint, none.fingerprint);
}

TEST(ResidentMergeEntityMaps, OutputsReadARelationshipsEndsAsStoredOrAValueComputedAfterTheClauses) {
  constexpr auto kEnd = "resident MERGE returns an end of a relationship clause's relationship";
  constexpr auto kPlace = "resident MERGE computed output has no place of its own";
  constexpr auto kWritten = "resident MERGE computed output reads a property an item writes";
  constexpr auto kUnbound = "resident MERGE computed output reads a value no clause binds";
  const auto end = [](ResidentMergeRequest& q) {
    Output o;
    o.name = "s";
    o.slot = 2;
    o.endpoint = Output::Endpoint::Start;
    o.property = 0;
    q.outputs = {o};
  };
  const auto computed = [](ResidentMergeRequest& q) {
    using E = ResidentQuantifierExpression;
    Output o;
    o.name = "v";
    o.program.emplace();
    o.program->reads = {ResidentMergeKeyRead{ResidentMergeEntitySource{1, 0}, 0}};
    o.program->expression = E::of_binary(E::of_slot(0), ResidentQuantifierBinary::Add,
                                         E::of_literal(ResidentQuantifierValue::of_integer(1)));
    q.outputs = {o};
    q.property_sets.clear();
    merge_test::number(q);
  };
  const std::vector<Case> cases = {
      {"the start's property", end, nullptr},
      {"the end node",
       [&](auto& q) {
         end(q);
         q.outputs[0].endpoint = Output::Endpoint::End;
         q.outputs[0].property.reset();
       },
       nullptr},
      {"an end of a node clause",
       [&](auto& q) {
         end(q);
         q.outputs[0].slot = 1;
       },
       kEnd},
      {"an end beside a type",
       [&](auto& q) {
         end(q);
         q.outputs[0].property.reset();
         q.outputs[0].type = true;
       },
       kEnd},
      {"an end of no kind",
       [&](auto& q) {
         end(q);
         q.outputs[0].endpoint = static_cast<Output::Endpoint>(3);
       },
       kEnd},
      {"a value computed from a node's property", computed, nullptr},
      {"a computed value beside a property",
       [&](auto& q) {
         computed(q);
         q.outputs[0].property = 0;
       },
       kPlace},
      {"a computed value of a clause",
       [&](auto& q) {
         computed(q);
         q.outputs[0].slot = 1;
       },
       kPlace},
      {"reading an unbound slot",
       [&](auto& q) {
         computed(q);
         q.outputs[0].program->reads[0].entity->slot = 3;
       },
       kUnbound},
      {"reading what an item writes",
       [&](auto& q) {
         computed(q);
         ResidentRowBoundMergePropertySet s;
         s.source = ResidentRowCreateValueInput::of_literal(ScalarValue::integer(3));
         s.trigger = 1;
         s.property = 1;
         s.branch = ResidentRowBoundMergeBranch::OnCreate;
         q.property_sets = {s};
         q.outputs[0].program->reads[0].entity->property = 1;
         merge_test::number(q);
       },
       kWritten},
      {"reading what may be copied",
       [&](auto& q) {
         const auto items = q.property_sets;
         computed(q);
         q.property_sets = items;
         merge_test::number(q);
       },
       kWritten},
  };
  merge_test::expect_rules(cases, [] { return request(); });
  // Each joins the fingerprint.
  ResidentMergeRequest start = request(), finish = request(), value = request(), other = request();
  end(start);
  end(finish);
  finish.outputs[0].endpoint = Output::Endpoint::End;
  computed(value);
  computed(other);
  other.outputs[0].program->expression = ResidentQuantifierExpression::of_binary(
      ResidentQuantifierExpression::of_slot(0), ResidentQuantifierBinary::Add,
      ResidentQuantifierExpression::of_literal(ResidentQuantifierValue::of_integer(2)));
  for (auto* q : {&start, &finish, &value, &other}) ASSERT_TRUE(q->seal());
  EXPECT_NE(start.fingerprint, finish.fingerprint);
  EXPECT_NE(value.fingerprint, other.fingerprint);
}

}  // namespace
}  // namespace qv::execution::resident_merge_entity_maps_test

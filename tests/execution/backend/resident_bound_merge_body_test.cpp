#include "execution/backend/resident_bound_merge_body.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>

#include "execution/mutation_builders.h"

namespace qv::execution::resident_bound_merge_body_test {
namespace {

using namespace mutation_test;
using namespace bound_merge;
using types::ErrorCode;
using types::ScalarValue;
using Semantic = ResidentRowBoundRelationshipCommand::Kind;
using Value = ResidentQuantifierValue;
using Expression = ResidentQuantifierExpression;
using Edit = std::function<void(ResidentRowBoundRelationshipMergeBody&)>;

constexpr std::uint64_t kNodes = 10;
constexpr std::uint64_t kRelationships = 4;

ResidentRowBoundRelationshipStage cmd(std::uint16_t c) { return ResidentRowBoundCommandStage{c}; }
ResidentExecutionObligation expression_ob(std::uint64_t id, std::uint16_t stage) {
  return obligation(id, Kind::Expression, Scope::Kind::Expression, stage);
}
ResidentRowBoundRelationshipStage unwind(Expression e, std::uint16_t slot, std::uint64_t id, std::uint16_t stage) {
  return ResidentRowBoundUnwindStage{std::move(e), expression_ob(id, stage), slot};
}
ResidentRowBoundRelationshipStage project(std::vector<std::uint16_t> scope, std::uint64_t id, std::uint16_t stage,
                                          bool retain = false) {
  return ResidentRowBoundProjectStage{std::move(scope), {}, expression_ob(id, stage), retain};
}
Expression list_of(std::vector<std::int64_t> items) {
  std::vector<Value> values;
  for (auto i : items) values.push_back(Value::of_integer(i));
  return Expression::of_literal(Value::of_list(std::move(values)));
}
Expression split(Expression a, Expression b) {
  Expression e;
  e.kind = Expression::Kind::Function;
  e.function = ResidentQuantifierFunction::Split;
  e.children.push_back(std::move(a));
  e.children.push_back(std::move(b));
  return e;
}
Expression text(std::string s) { return Expression::of_literal(Value::of_string(std::move(s))); }

ResidentRowCreateProgram match_merge_program() {
  ResidentRowCreateProgram p;
  p.property_names = {"k", "name"};
  p.property_ids = {types::PropertyId{1}, types::PropertyId{2}};
  p.label_names = {"A", "B"};
  p.label_ids = {types::LabelId{1}, types::LabelId{2}};
  p.relationship_type_names = {"T"};
  p.relationship_type_ids = {types::RelationshipTypeId{1}};
  ResidentRowCreateMatch a, b;
  a.slot = 0;
  b.slot = 1;
  ResidentRowCreateRelationship r;
  r.slot = 2;
  r.start = 0;
  r.end = 1;
  p.commands = {a, b, r};
  p.entity_slots = 3;
  return seal(std::move(p));
}

// MATCH (a), (b) MERGE (a)-[r:T]->(b) RETURN r: one relationship MERGE,
// which the route admits without an exact profile.
ResidentRowBoundRelationshipMergeBody match_merge_body() {
  ResidentRowBoundRelationshipMergeBody b;
  b.program = match_merge_program();
  b.semantics = {ResidentRowBoundRelationshipCommand::node_match(), ResidentRowBoundRelationshipCommand::node_match(),
                 ResidentRowBoundRelationshipCommand::merge_relationship(false)};
  b.candidate_limits = {5, 5, 3};
  b.schedule.stages = {cmd(0), cmd(1), cmd(2)};
  b.outputs = {ResidentRowBoundEntityOutput{"r", 2}};
  return b;
}

// The relationship MERGE keyed by one property, so that bindings have a key.
void keyed(ResidentRowBoundRelationshipMergeBody& b) {
  std::get<ResidentRowCreateRelationship>(b.program.commands[2]).properties = {
      literal_property(0, ScalarValue::string("x"))};
}

ResidentRowBoundRelationshipMergeBody sealed(ResidentRowBoundRelationshipMergeBody b,
                                             const ResidentRowMutationInputs& inputs = {}) {
  auto c = resident_row_bound_derive_scheduled_with_merge_sets(b, inputs, kNodes, kRelationships);
  EXPECT_TRUE(c) << c.error().message();
  if (c) b.capacities = *c;
  return b;
}

ResidentRowBoundMergePropertySet property_set(std::uint16_t trigger, std::uint16_t target, std::uint16_t property,
                                              std::uint64_t id) {
  ResidentRowBoundMergePropertySet s;
  s.apply = obligation(id, Kind::MutationRhs, Scope::Kind::MutationCommand, trigger);
  s.effect = obligation(id + 1, Kind::MutationEffect, Scope::Kind::MutationCommand, trigger);
  s.source = ScalarValue::integer(1);
  s.trigger = trigger;
  s.target = target;
  s.property = property;
  return s;
}

// The MERGE read as a relationship MATCH, and a node CREATE after it so
// that the program still writes.
void match_then_create(ResidentRowBoundRelationshipMergeBody& b, std::vector<std::uint16_t> types) {
  b.semantics[2] = ResidentRowBoundRelationshipCommand::match_relationship(std::move(types), false);
  ResidentRowCreateNode n;
  n.slot = 3;
  b.program.commands.push_back(n);
  b.program.entity_slots = 4;
  b.program = seal(b.program);
  b.semantics.push_back(ResidentRowBoundRelationshipCommand::of(Semantic::CreateNode));
  b.candidate_limits.push_back(1);
  b.schedule.stages.push_back(cmd(3));
}

struct Case {
  const char* what;
  Edit edit;
  const char* message;  // null: accepted
  ErrorCode code = ErrorCode::GpuAdmissionFailure;
};

void expect_case(const Case& c, const types::Result<void>& r) {
  if (c.message == nullptr) {
    EXPECT_TRUE(r) << c.what << ": " << r.error().message();
    return;
  }
  ASSERT_FALSE(r) << c.what;
  EXPECT_EQ(r.error().message(), c.message) << c.what;
  EXPECT_EQ(r.error().code(), c.code) << c.what;
}

TEST(ResidentBoundMergeBody, ProgramRules) {
  const Case cases[] = {
      {"the base body", [](auto&) {}, nullptr},
      {"a semantic too few", [](auto& b) { b.semantics.pop_back(); },
       "resident bound-relationship semantics and candidate bounds must align with one output-free generalized "
       "command stream"},
      {"program outputs",
       [](auto& b) {
         b.program.outputs = {{"x", 2, 0}};
       },
       "resident bound-relationship semantics and candidate bounds must align with one output-free generalized "
       "command stream"},
      {"two property sets equal in every sort key",
       [](auto& b) {
         b.property_sets = {property_set(2, 0, 1, 100), property_set(2, 0, 1, 102)};
       },
       "resident bound-relationship semantics and candidate bounds must align with one output-free generalized "
       "command stream"},
      {"label sets out of order",
       [](auto& b) {
         ResidentRowBoundMergeLabelSet x, y;
         x.trigger = 2, x.labels = {1};
         y.trigger = 2, y.labels = {0};
         b.label_sets = {x, y};
       },
       "resident bound-relationship semantics and candidate bounds must align with one output-free generalized "
       "command stream"},
      {"the program's own rule", [](auto& b) { b.program.entity_slots = 0; },
       "resident row CREATE requires entity slots and at least one command"},
      {"a MERGE with limit 0", [](auto& b) { b.candidate_limits[2] = 0; },
       "resident bound-relationship command candidate limit is incompatible with its semantics"},
      {"a MATCH accepts limit 0", [](auto& b) { b.candidate_limits[0] = 0; }, nullptr},
      {"a CREATE with limit 2",
       [](auto& b) {
         b.semantics[2].kind = Semantic::CreateRelationship;
         b.candidate_limits[2] = 2;
       },
       "resident bound-relationship command candidate limit is incompatible with its semantics"},
      {"a MATCH read as a node CREATE",
       [](auto& b) {
         b.semantics[0] = ResidentRowBoundRelationshipCommand::of(Semantic::CreateNode), b.candidate_limits[0] = 1;
       },
       "resident bound-relationship semantics disagree with the generalized command variant"},
      {"a relationship read as a node MERGE",
       [](auto& b) { b.semantics[2] = ResidentRowBoundRelationshipCommand::of(Semantic::MergeNode); },
       "resident bound-relationship semantics disagree with the generalized command variant"},
      {"an ordered scan of a labelled MATCH",
       [](auto& b) {
         std::get<ResidentRowCreateMatch>(b.program.commands[1]).labels = {0};
         b.semantics[1].kind = Semantic::OrderedNodeScan;
       },
       "resident ordered node MATCH currently admits only an unlabelled property-free read-own-writes scan"},
      {"an ordered scan with keys",
       [](auto& b) {
         b.semantics[1].kind = Semantic::OrderedNodeScan;
         b.semantics[1].keys = {literal_property(0, ScalarValue::integer(1))};
       },
       "resident ordered node MATCH currently admits only an unlabelled property-free read-own-writes scan"},
      {"MATCH keys twice on one property",
       [](auto& b) {
         b.semantics[0].keys = {literal_property(1, ScalarValue::integer(1)),
                                literal_property(1, ScalarValue::integer(2))};
       },
       "resident bound-relationship key properties must be sorted and unique"},
      {"a MATCH key beyond the property names",
       [](auto& b) { b.semantics[0].keys = {literal_property(2, ScalarValue::integer(1))}; },
       "resident bound-relationship property-name slot is out of bounds"},
      {"a MATCH key of an unknown input", [](auto& b) { b.semantics[0].keys = {input_property(0, 0)}; },
       "resident bound-relationship input-key slot is out of bounds"},
      {"a null MERGE key",
       [](auto& b) {
         std::get<ResidentRowCreateRelationship>(b.program.commands[2]).properties = {
             literal_property(0, ScalarValue::null())};
       },
       "MERGE key properties cannot be NULL", ErrorCode::QueryType},
      {"a null MERGE key a binding supplies",
       [](auto& b) {
         b.schedule.value_slots = 1;
         b.schedule.stages = {cmd(0), cmd(1), unwind(list_of({1}), 0, 100, 2), cmd(2)};
         std::get<ResidentRowCreateRelationship>(b.program.commands[2]).properties = {
             literal_property(0, ScalarValue::null())};
         b.schedule.property_bindings = {{ResidentRowBoundValueSource{0}, 2, 0}};
       },
       nullptr},
      {"MATCH types unsorted",
       [](auto& b) {
         match_then_create(b, {0, 0});
       },
       "resident bound-relationship MATCH types must be sorted, unique, and in bounds"},
      {"a MATCH type out of bounds", [](auto& b) { match_then_create(b, {1}); },
       "resident bound-relationship MATCH types must be sorted, unique, and in bounds"},
      {"a SET triggered by a foreign command", [](auto& b) { b.property_sets = {property_set(3, 0, 1, 100)}; },
       "resident conditional MERGE property SET names a foreign trigger command"},
      {"a SET triggered by a MATCH", [](auto& b) { b.property_sets = {property_set(0, 0, 1, 100)}; },
       "resident conditional property SET must target a node or relationship MERGE command"},
      {"a SET of an unknown property", [](auto& b) { b.property_sets = {property_set(2, 0, 2, 100)}; },
       "resident conditional MERGE property SET has an invalid target, property, or identity overlap"},
      {"a SET of the MERGE's own key",
       [](auto& b) {
         keyed(b);
         b.property_sets = {property_set(2, 2, 0, 100)};
       },
       "resident conditional MERGE property SET has an invalid target, property, or identity overlap"},
      {"a SET from an unbound entity",
       [](auto& b) {
         auto s = property_set(2, 0, 1, 100);
         s.source = ResidentRowBoundMergeEntitySource{0, 7, 0};
         b.property_sets = {s};
       },
       "resident conditional MERGE property source names an invalid entity or property"},
      {"a SET no exact profile admits", [](auto& b) { b.property_sets = {property_set(2, 0, 1, 100)}; },
       "resident conditional MERGE property SET requires an exact admitted literal SET profile"},
      {"a label SET triggered by a foreign command",
       [](auto& b) {
         ResidentRowBoundMergeLabelSet s;
         s.trigger = 3, s.labels = {0};
         b.label_sets = {s};
       },
       "resident conditional MERGE label SET names a foreign trigger command"},
      {"a label SET triggered by a relationship MERGE",
       [](auto& b) {
         ResidentRowBoundMergeLabelSet s;
         s.trigger = 2, s.target = 0, s.labels = {0};
         b.label_sets = {s};
       },
       "resident conditional MERGE label SET has an invalid trigger, target, or label stream"},
      {"no MERGE and no exact profile", [](auto& b) { match_then_create(b, {0}); },
       "resident bound-relationship route requires an exact ordered node/relationship CREATE profile, standalone "
       "node MERGE, or one-to-two relationship MERGE profile"},
      {"two outputs of one name",
       [](auto& b) {
         b.outputs.push_back(ResidentRowBoundEntityOutput{"r", 0});
       },
       "resident bound-relationship outputs require unique names and one aggregate mode"},
      {"an empty output name",
       [](auto& b) {
         b.outputs = {ResidentRowBoundEntityOutput{"", 0}};
       },
       "resident bound-relationship outputs require unique names and one aggregate mode"},
      {"a count beside a row output", [](auto& b) { b.outputs.push_back(ResidentRowBoundCountOutput{"n"}); },
       "resident bound-relationship outputs require unique names and one aggregate mode"},
      {"an entity output of no slot",
       [](auto& b) {
         b.outputs = {ResidentRowBoundEntityOutput{"x", 3}};
       },
       "resident bound-relationship output entity is unbound"},
      {"an entity count of no slot",
       [](auto& b) {
         b.outputs = {ResidentRowBoundEntityCountOutput{"x", 3}};
       },
       "resident bound-relationship output entity is unbound"},
      {"an OPTIONAL count from a node to itself",
       [](auto& b) {
         b.outputs = {ResidentRowBoundOptionalRelationshipCountOutput{"c", {}, {}, 0, 0}};
       },
       "resident post-MERGE OPTIONAL relationship count requires two distinct bound node slots"},
      {"an OPTIONAL count to a relationship",
       [](auto& b) {
         b.outputs = {ResidentRowBoundOptionalRelationshipCountOutput{"c", {}, {}, 0, 2}};
       },
       "resident post-MERGE OPTIONAL relationship count requires two distinct bound node slots"},
      {"a property output of an unknown property",
       [](auto& b) {
         b.outputs = {ResidentRowBoundPropertyOutput{"x", 0, 2}};
       },
       "resident bound-relationship property output has an invalid entity or property slot"},
      {"labels of a relationship",
       [](auto& b) {
         b.outputs = {ResidentRowBoundLabelsOutput{"l", 2}};
       },
       "resident bound-relationship labels output requires a bound node"},
      {"a path over no MERGE relationship",
       [](auto& b) {
         b.outputs = {ResidentRowBoundPathOutput{"p", 0, 1, 1}};
       },
       "resident bound-relationship path must resolve an explicit MERGE relationship slot"},
      {"a path with a foreign endpoint",
       [](auto& b) {
         b.outputs = {ResidentRowBoundPathOutput{"p", 0, 2, 0}};
       },
       "resident bound-relationship path must bind one explicit MERGE relationship and its two node endpoints"},
      {"a path in stored order",
       [](auto& b) {
         b.outputs = {ResidentRowBoundPathOutput{"p", 0, 2, 1}};
       },
       nullptr},
      {"a path in reverse order",
       [](auto& b) {
         b.outputs = {ResidentRowBoundPathOutput{"p", 1, 2, 0}};
       },
       nullptr},
      {"no outputs", [](auto& b) { b.outputs.clear(); }, nullptr},
      {"the schedule is checked last", [](auto& b) { b.schedule.stages.pop_back(); },
       "resident bound-relationship schedule omitted one or more structural commands"},
  };
  for (const auto& c : cases) {
    auto b = match_merge_body();
    c.edit(b);
    expect_case(c, b.validate_program());
  }
}

// Called alone, so that the rules behind the route rule are reached too.
TEST(ResidentBoundMergeBody, ScheduleRules) {
  const auto with_value_slot = [](auto& b) { b.schedule.value_slots = 1; };
  const Case cases[] = {
      {"the base schedule", [](auto&) {}, nullptr},
      {"no stages", [](auto& b) { b.schedule.stages.clear(); },
       "resident bound-relationship schedule exceeds its stage or value-slot boundary"},
      {"65 stages",
       [](auto& b) {
         for (std::uint16_t k = 3; k < 65; ++k) b.schedule.stages.push_back(project({0, 1, 2}, 100 + k, k, true));
       },
       "resident bound-relationship schedule exceeds its stage or value-slot boundary"},
      {"64 stages",
       [](auto& b) {
         for (std::uint16_t k = 3; k < 64; ++k) b.schedule.stages.push_back(project({0, 1, 2}, 100 + k, k, true));
       },
       nullptr},
      {"129 value slots", [](auto& b) { b.schedule.value_slots = 129; },
       "resident bound-relationship schedule exceeds its stage or value-slot boundary"},
      {"two bindings of one key",
       [](auto& b) {
         keyed(b);
         b.schedule.value_slots = 1;
         b.schedule.property_bindings = {{ResidentRowBoundValueSource{0}, 2, 0},
                                         {ResidentRowBoundValueSource{0}, 2, 0}};
       },
       "resident bound-relationship dynamic property bindings must be sorted and unique"},
      {"a binding of a foreign command",
       [](auto& b) {
         b.schedule.property_bindings = {{ResidentRowBoundValueSource{0}, 3, 0}};
       },
       "resident bound-relationship dynamic property binding names a foreign command"},
      {"a binding of a MATCH",
       [](auto& b) {
         b.schedule.property_bindings = {{ResidentRowBoundValueSource{0}, 0, 0}};
       },
       "resident bound-relationship dynamic property binding must target MERGE"},
      {"a binding of a property the MERGE has not",
       [](auto& b) {
         b.schedule.property_bindings = {{ResidentRowBoundValueSource{0}, 2, 0}};
       },
       "resident bound-relationship dynamic property binding names an invalid property"},
      {"an entity source with delta 2",
       [](auto& b) {
         keyed(b);
         b.schedule.property_bindings = {{ResidentRowBoundEntitySource{0, 1, 2, 8}, 2, 0}};
       },
       "resident bound-relationship dynamic property binding has an invalid source"},
      {"a value source beyond the value slots",
       [](auto& b) {
         keyed(b);
         b.schedule.property_bindings = {{ResidentRowBoundValueSource{0}, 2, 0}};
       },
       "resident bound-relationship dynamic property binding has an invalid source"},
      {"an entity source of a live node",
       [](auto& b) {
         keyed(b);
         b.schedule.property_bindings = {{ResidentRowBoundEntitySource{0, 1, 1, 8}, 2, 0}};
       },
       nullptr},
      {"a stage obligation reusing the program's",
       [](auto& b) {
         b.schedule.stages.push_back(project({0, 1, 2}, 2, 3, true));
       },
       "resident row CREATE has a missing, duplicate, or mis-scoped obligation"},
      {"one id on two stages",
       [](auto& b) {
         b.schedule.stages.push_back(project({0, 1, 2}, 100, 3, true));
         b.schedule.stages.push_back(project({0, 1, 2}, 100, 4, true));
       },
       "resident row CREATE has a missing, duplicate, or mis-scoped obligation"},
      {"a stage obligation scoped to another stage",
       [](auto& b) {
         b.schedule.stages.push_back(project({0, 1, 2}, 100, 4, true));
       },
       "resident row CREATE has a missing, duplicate, or mis-scoped obligation"},
      {"commands out of order",
       [](auto& b) {
         b.schedule.stages = {cmd(1), cmd(0), cmd(2)};
       },
       "resident bound-relationship schedule must execute every command once in order"},
      {"a command run twice",
       [](auto& b) {
         b.schedule.stages = {cmd(0), cmd(0), cmd(1), cmd(2)};
       },
       "resident bound-relationship schedule must execute every command once in order"},
      {"a command past the last", [](auto& b) { b.schedule.stages.push_back(cmd(3)); },
       "resident bound-relationship schedule names a foreign command"},
      {"an endpoint dropped before the MERGE",
       [](auto& b) {
         b.schedule.stages = {cmd(0), cmd(1), project({0}, 100, 2), cmd(2)};
       },
       "resident bound-relationship schedule dropped a relationship endpoint"},
      {"a binding reading the MERGE's own slot",
       [](auto& b) {
         keyed(b);
         b.schedule.property_bindings = {{ResidentRowBoundEntitySource{2, 1, 0, 8}, 2, 0}};
       },
       "resident bound-relationship dynamic property reads an out-of-scope entity"},
      {"a binding reading a slot no stage filled",
       [](auto& b) {
         keyed(b);
         b.schedule.value_slots = 1;
         b.schedule.property_bindings = {{ResidentRowBoundValueSource{0}, 2, 0}};
       },
       "resident bound-relationship dynamic property reads an out-of-scope value slot"},
      {"a binding reading an UNWIND slot a projection forgot",
       [](auto& b) {
         keyed(b);
         b.schedule.value_slots = 1;
         b.schedule.stages = {unwind(list_of({1}), 0, 100, 0), project({}, 101, 1), cmd(0), cmd(1), cmd(2)};
         b.schedule.property_bindings = {{ResidentRowBoundValueSource{0}, 2, 0}};
       },
       "resident bound-relationship dynamic property reads an out-of-scope value slot"},
      {"a binding reading an UNWIND slot a projection kept",
       [](auto& b) {
         keyed(b);
         b.schedule.value_slots = 1;
         b.schedule.stages = {unwind(list_of({1}), 0, 100, 0), project({}, 101, 1, true), cmd(0), cmd(1), cmd(2)};
         b.schedule.property_bindings = {{ResidentRowBoundValueSource{0}, 2, 0}};
       },
       nullptr},
      {"a SET target bound only later",
       [](auto& b) {
         auto& p = b.program;
         ResidentRowCreateMatch late;
         late.slot = 3;
         p.commands.push_back(late);
         p.entity_slots = 4;
         p = seal(p);
         b.semantics.push_back(ResidentRowBoundRelationshipCommand::of(Semantic::OrderedNodeScan));
         b.candidate_limits.push_back(1);
         b.schedule.stages.push_back(cmd(3));
         b.property_sets = {property_set(2, 3, 1, 100)};
       },
       "resident conditional MERGE property source or target is not live at its trigger"},
      {"a SET with the apply obligation of another kind",
       [](auto& b) {
         auto s = property_set(2, 0, 1, 100);
         s.apply.kind = Kind::Expression;
         b.property_sets = {s};
       },
       "resident row CREATE has a missing, duplicate, or mis-scoped obligation"},
      {"a label SET on a live node",
       [](auto& b) {
         ResidentRowBoundMergeLabelSet s;
         s.trigger = 2, s.target = 0, s.labels = {0};
         s.apply = obligation(100, Kind::MutationRhs, Scope::Kind::MutationCommand, 2);
         s.effect = obligation(101, Kind::MutationEffect, Scope::Kind::MutationCommand, 2);
         b.label_sets = {s};
       },
       nullptr},
      {"a label SET target dropped by projection",
       [](auto& b) {
         ResidentRowBoundMergeLabelSet s;
         s.trigger = 1, s.target = 0, s.labels = {0};
         b.label_sets = {s};
         b.schedule.stages = {cmd(0), project({}, 100, 1), cmd(1), cmd(2)};
       },
       "resident conditional MERGE label target is not live at its trigger"},
      {"an UNWIND into no value slot", [](auto& b) { b.schedule.stages.push_back(unwind(list_of({1}), 0, 100, 3)); },
       "resident bound-relationship UNWIND output slot is out of bounds"},
      {"an UNWIND of an arithmetic expression",
       [=](auto& b) {
         with_value_slot(b);
         b.schedule.stages.push_back(
             unwind(Expression::of_binary(list_of({1}), ResidentQuantifierBinary::Add, list_of({2})), 0, 100, 3));
       },
       "resident bound-relationship schedule admits only literal, slot, and split expressions"},
      {"an UNWIND reading its own slot",
       [=](auto& b) {
         with_value_slot(b);
         b.schedule.stages.push_back(unwind(Expression::of_slot(0), 0, 100, 3));
       },
       "resident bound-relationship expression reads an out-of-scope value slot"},
      {"split() of one argument",
       [=](auto& b) {
         with_value_slot(b);
         auto e = split(text("a"), text(","));
         e.children.pop_back();
         b.schedule.stages.push_back(unwind(std::move(e), 0, 100, 3));
       },
       "split() requires exactly two arguments", ErrorCode::QueryType},
      {"a projection scope out of order",
       [](auto& b) {
         b.schedule.stages.push_back(project({1, 0}, 100, 3));
       },
       "resident bound-relationship projection scope is unsorted, duplicated, or unbound"},
      {"a projection outputs out of order",
       [](auto& b) {
         b.schedule.value_slots = 2;
         ResidentRowBoundProjectStage s{{0, 1, 2}, {}, expression_ob(100, 3), false};
         s.outputs = {{text("a"), 1}, {text("b"), 0}};
         b.schedule.stages.push_back(s);
       },
       "resident bound-relationship projection scope is unsorted, duplicated, or unbound"},
      {"a projection into no value slot",
       [](auto& b) {
         ResidentRowBoundProjectStage s{{0, 1, 2}, {}, expression_ob(100, 3), false};
         s.outputs = {{text("a"), 0}};
         b.schedule.stages.push_back(s);
       },
       "resident bound-relationship projection output slot is out of bounds"},
      {"a DELETE of nothing",
       [](auto& b) {
         b.schedule.stages.push_back(ResidentRowBoundDeleteStage{
             {}, obligation(100, Kind::MutationEffect, Scope::Kind::MutationCommand, 3), false});
       },
       "resident bound-relationship DELETE targets must be non-empty, compact, and live"},
      {"a DELETE of a dropped slot",
       [](auto& b) {
         b.schedule.stages.push_back(project({2}, 100, 3));
         b.schedule.stages.push_back(
             ResidentRowBoundDeleteStage{{{obligation(101, Kind::MutationRhs, Scope::Kind::MutationCommand, 4), 0}},
                                         obligation(102, Kind::MutationEffect, Scope::Kind::MutationCommand, 4),
                                         false});
       },
       "resident bound-relationship DELETE targets must be non-empty, compact, and live"},
      {"a DELETE of a live slot",
       [](auto& b) {
         b.schedule.stages.push_back(
             ResidentRowBoundDeleteStage{{{obligation(101, Kind::MutationRhs, Scope::Kind::MutationCommand, 3), 2}},
                                         obligation(102, Kind::MutationEffect, Scope::Kind::MutationCommand, 3),
                                         true});
       },
       nullptr},
      {"a command left out", [](auto& b) { b.schedule.stages.pop_back(); },
       "resident bound-relationship schedule omitted one or more structural commands"},
      {"an output of a slot a projection dropped",
       [](auto& b) {
         b.schedule.stages.push_back(project({0, 1}, 100, 3));
       },
       "resident bound-relationship output reads an entity dropped by projection"},
      {"an empty projection, then no outputs",
       [](auto& b) {
         b.schedule.stages.push_back(project({}, 100, 3));
         b.outputs.clear();
       },
       nullptr},
      {"a count after an empty projection",
       [](auto& b) {
         b.schedule.stages.push_back(project({}, 100, 3));
         b.outputs = {ResidentRowBoundCountOutput{"n"}};
       },
       nullptr},
      {"an OPTIONAL count with its obligations",
       [](auto& b) {
         b.outputs = {ResidentRowBoundOptionalRelationshipCountOutput{
             "c", obligation(100, Kind::PatternTraversal, Scope::Kind::PatternLeaf, 0),
             obligation(101, Kind::Aggregate, Scope::Kind::PatternFinal), 0, 1}};
       },
       nullptr},
      {"an OPTIONAL count with a traversal of the wrong leaf",
       [](auto& b) {
         b.outputs = {ResidentRowBoundOptionalRelationshipCountOutput{
             "c", obligation(100, Kind::PatternTraversal, Scope::Kind::PatternLeaf, 1),
             obligation(101, Kind::Aggregate, Scope::Kind::PatternFinal), 0, 1}};
       },
       "resident row CREATE has a missing, duplicate, or mis-scoped obligation"},
  };
  for (const auto& c : cases) {
    auto b = match_merge_body();
    c.edit(b);
    expect_case(c, b.validate_schedule());
  }
}

// CREATE (a)-[:T]->(b) with constants only: the graph-free CREATE shape.
ResidentRowBoundRelationshipMergeBody graph_free_create_body() {
  ResidentRowBoundRelationshipMergeBody b;
  auto& p = b.program;
  p.relationship_type_names = {"T"};
  p.relationship_type_ids = {std::nullopt};
  ResidentRowCreateNode a, c;
  a.slot = 0;
  c.slot = 1;
  ResidentRowCreateRelationship r;
  r.slot = 2, r.start = 0, r.end = 1;
  p.commands = {a, c, r};
  p.entity_slots = 3;
  p = seal(p);
  b.semantics = {ResidentRowBoundRelationshipCommand::of(Semantic::CreateNode),
                 ResidentRowBoundRelationshipCommand::of(Semantic::CreateNode),
                 ResidentRowBoundRelationshipCommand::of(Semantic::CreateRelationship)};
  b.candidate_limits = {1, 1, 1};
  b.schedule.stages = {cmd(0), cmd(1), cmd(2)};
  return b;
}

ResidentRowMutationInputs one_empty_row() {
  ResidentRowMutationInputs in;
  in.end_row();
  return in;
}

TEST(ResidentBoundMergeBody, Validate) {
  {
    const auto b = sealed(graph_free_create_body());
    ASSERT_TRUE(b.exact_graph_free_create_profile());
    EXPECT_TRUE(b.validate({})) << "without input rows";
    const auto r = b.validate(one_empty_row());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "resident exact ordered mutation profile cannot consume dynamic input rows");
  }
  {
    // A body no exact profile holds for takes input rows.
    const auto rows = one_empty_row();
    const auto b = sealed(match_merge_body(), rows);
    EXPECT_TRUE(b.validate(rows));
  }
  using C = ResidentRowBoundRelationshipCapacities;
  std::uint64_t C::*const fields[] = {
      &C::node_domain,      &C::relationship_domain, &C::max_rows,           &C::intents,
      &C::property_entries, &C::label_entries,       &C::node_lineage,       &C::relationship_lineage,
      &C::unwind_lineage,   &C::local_relationships, &C::value_slot_entries, &C::value_cells,
      &C::value_items,      &C::value_bytes,         &C::dependencies,       &C::output_values,
      &C::payload_bytes,    &C::scratch_bytes};
  const auto base = sealed(match_merge_body());
  ASSERT_TRUE(base.validate({}));
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    auto b = base;
    b.capacities.*fields[i] += 1;
    const auto r = b.validate({});
    ASSERT_FALSE(r) << "field " << i;
    // The first two are given: a changed domain moves the derived fields.
    if (i < 2) continue;
    EXPECT_EQ(r.error().message(), "resident bound-relationship capacities do not match the immutable command stream")
        << "field " << i;
  }
}

TEST(ResidentBoundMergeBody, CapacitiesFollowTheSchedule) {
  const auto b = sealed(match_merge_body());
  const auto& c = b.capacities;
  // One row; each MATCH multiplies by 5, the MERGE by 3.
  EXPECT_EQ(c.max_rows, 75u);
  EXPECT_EQ(c.intents, 25u);
  EXPECT_EQ(c.node_lineage, 5u + 25u);
  EXPECT_EQ(c.relationship_lineage, 75u);
  EXPECT_EQ(c.local_relationships, 25u);
  EXPECT_EQ(c.output_values, 75u);
  EXPECT_EQ(c.dependencies, kNodes + kRelationships);
  EXPECT_EQ(c.unwind_lineage, 0u);

  // UNWIND split('a,,b', ',') AS v: three rows of one value slot each.
  auto u = match_merge_body();
  keyed(u);
  u.schedule.value_slots = 1;
  u.schedule.stages = {unwind(split(text("a,,b"), text(",")), 0, 100, 0), cmd(0), cmd(1), cmd(2)};
  u.schedule.property_bindings = {{ResidentRowBoundValueSource{0}, 2, 0}};
  u.outputs = {ResidentRowBoundCountOutput{"n"}};
  const auto s = sealed(u).capacities;
  EXPECT_EQ(s.unwind_lineage, 3u);
  EXPECT_EQ(s.max_rows, 3u * 75u);
  EXPECT_EQ(s.value_slot_entries, 3u * 75u);
  EXPECT_EQ(s.output_values, 1u) << "a count is one value whatever the rows";
  // The key's payload: per value row its bytes times its rows ("a" and "b"
  // one byte each, "" none), 25 rows each entering the MERGE.
  EXPECT_EQ(s.payload_bytes, 2u * 25u);

  // UNWIND of a string is a type error of the query.
  u.schedule.stages[0] = unwind(text("ab"), 0, 100, 0);
  const auto bad = resident_row_bound_derive_scheduled_with_merge_sets(u, {}, kNodes, kRelationships);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "UNWIND requires a list or NULL value");
  EXPECT_EQ(bad.error().code(), ErrorCode::QueryType);
}

TEST(ResidentBoundMergeBody, SplitEvaluation) {
  const auto null = Expression::of_literal(Value::null());
  struct Row {
    const char* what;
    Expression e;
    std::optional<Value> want;
    const char* message;
  };
  const Row rows[] = {
      {"empty pieces kept", split(text("a,,b"), text(",")),
       Value::of_list({Value::of_string("a"), Value::of_string(""), Value::of_string("b")}), nullptr},
      {"the empty string", split(text(""), text(",")), Value::of_list({Value::of_string("")}), nullptr},
      {"a longer delimiter", split(text("a--b-c"), text("--")),
       Value::of_list({Value::of_string("a"), Value::of_string("b-c")}), nullptr},
      {"a null text", split(null, text(",")), Value::null(), nullptr},
      {"a null delimiter", split(text("a"), null), Value::null(), nullptr},
      {"an empty delimiter", split(text("a"), text("")), std::nullopt,
       "resident bound-relationship split delimiter must be non-empty"},
      {"an integer text", split(Expression::of_literal(Value::of_integer(1)), text(",")), std::nullopt,
       "split() requires two string arguments"},
  };
  for (const auto& r : rows) {
    const auto got = resident_row_bound_evaluate_expression(r.e, {});
    if (r.want) {
      ASSERT_TRUE(got) << r.what << ": " << got.error().message();
      EXPECT_EQ(*got, *r.want) << r.what;
    } else {
      ASSERT_FALSE(got) << r.what;
      EXPECT_EQ(got.error().message(), r.message) << r.what;
      EXPECT_EQ(got.error().code(), ErrorCode::QueryType) << r.what;
    }
  }
}

TEST(ResidentBoundMergeBody, ExpressionBounds) {
  // 33 nested splits pass the depth; 34 do not.
  const auto nested = [](int depth) {
    Expression e = text("a");
    for (int i = 0; i < depth; ++i) e = split(std::move(e), text(","));
    return e;
  };
  std::uint64_t nodes = 0;
  EXPECT_TRUE(resident_row_bound_validate_expression(nested(32), {}, 0, 0, nodes));
  nodes = 0;
  const auto deep = resident_row_bound_validate_expression(nested(33), {}, 0, 0, nodes);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "resident bound-relationship expression exceeds the bounded depth");
  // A counter already at the budget refuses the next node.
  nodes = 2048;
  const auto many = resident_row_bound_validate_expression(text("a"), {}, 0, 0, nodes);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(), "resident bound-relationship expression exceeds its node budget");
}

TEST(ResidentBoundMergeBody, ValueRowsCoalesce) {
  using Row = ResidentRowBoundCapacityValueRow;
  std::vector<Row> rows = {{{Value::of_integer(2)}, 1}, {{std::nullopt}, 4}, {{Value::of_integer(2)}, 1}};
  const auto out = resident_row_bound_coalesce_capacity_rows(rows);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 2u);
  EXPECT_FALSE((*out)[0].values[0].has_value()) << "an absent slot orders first";
  EXPECT_EQ((*out)[0].multiplicity, 4u);
  EXPECT_EQ((*out)[1].multiplicity, 2u);
  std::vector<Row> overflow = {{{Value::of_integer(1)}, UINT64_MAX}, {{Value::of_integer(1)}, 1}};
  const auto r = resident_row_bound_coalesce_capacity_rows(overflow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "resident bound-relationship value-row multiplicity overflows u64");
}

TEST(ResidentBoundMergeBody, ScheduleObligationsInReceiptOrder) {
  auto b = match_merge_body();
  b.schedule.value_slots = 1;
  b.schedule.stages = {unwind(list_of({1}), 0, 100, 0), cmd(0), cmd(1), cmd(2)};
  b.outputs = {ResidentRowBoundOptionalRelationshipCountOutput{
      "c", obligation(101, Kind::PatternTraversal, Scope::Kind::PatternLeaf, 0),
      obligation(102, Kind::Aggregate, Scope::Kind::PatternFinal), 0, 1}};
  std::vector<std::uint64_t> ids;
  for (const auto& o : b.schedule_obligations()) ids.push_back(o.id);
  // selection, UNWIND, MATCH a, MATCH b, MERGE rhs and effect, the count's
  // two, read set, output.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 100, 2, 3, 4, 5, 101, 102, 6, 7}));
}

TEST(ResidentBoundMergeBody, CandidateRange) {
  EXPECT_TRUE(resident_row_bound_checked_range(UINT64_MAX, 1, "node"));
  EXPECT_TRUE(resident_row_bound_checked_range(UINT64_MAX, 0, "node"));
  const auto r = resident_row_bound_checked_range(UINT64_MAX, 2, "node");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "resident bound-relationship candidate node ID range overflows u64");
  EXPECT_EQ(r.error().code(), ErrorCode::ResultBudgetExceeded);
}

ResidentRowBoundMergeHeader header() {
  ResidentRowBoundMergeHeader h;
  h.execution = {7, 9};
  h.node_id_origin = 100;
  h.relationship_id_origin = 200;
  h.read_layers = 1;
  return h;
}

types::Result<ResidentRowBoundRelationshipMergeRequest> build(const ResidentRowBoundRelationshipMergeBody& b,
                                                              ResidentRowMutationInputs inputs = {}) {
  return build_scheduled_bound_relationship_merge_with_merge_sets(header(), std::move(inputs), b.program, b.semantics,
                                                                  b.candidate_limits, b.schedule, b.property_sets,
                                                                  b.label_sets, b.outputs, kNodes, kRelationships);
}

TEST(ResidentBoundMergeBody, BuilderRoundTrip) {
  const auto body = match_merge_body();
  const auto q = build(body, one_empty_row());
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(q->body.program, body.program);
  EXPECT_EQ(q->body.semantics, body.semantics);
  EXPECT_EQ(q->body.candidate_limits, body.candidate_limits);
  EXPECT_EQ(q->body.schedule, body.schedule);
  EXPECT_EQ(q->body.outputs, body.outputs);
  EXPECT_EQ(q->body.capacities, sealed(body, one_empty_row()).capacities);
  EXPECT_EQ(q->inputs().size(), 1u);
  EXPECT_EQ(q->execution, (ResidentExecutionId{7, 9}));
  EXPECT_TRUE(q->validate());
  EXPECT_EQ(q->obligations(), q->body.schedule_obligations());

  // A failing body builds nothing.
  auto bad = body;
  bad.candidate_limits[2] = 0;
  const auto refused = build(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "resident bound-relationship command candidate limit is incompatible with its semantics");

  // The request's own boundary.
  auto h = header();
  h.relationship_id_origin.reset();
  const auto no_origin = build_scheduled_bound_relationship_merge(
      h, {}, body.program, body.semantics, body.candidate_limits, body.schedule, body.outputs, kNodes, kRelationships);
  ASSERT_FALSE(no_origin);
  EXPECT_EQ(no_origin.error().message(),
            "resident bound-relationship MERGE has an invalid identity, layer, or legacy-payload boundary");
}

TEST(ResidentBoundMergeBody, FingerprintStableAndSensitive) {
  const auto q = build(match_merge_body());
  ASSERT_TRUE(q) << q.error().message();
  const auto again = build(match_merge_body());
  ASSERT_TRUE(again);
  EXPECT_EQ(q->fingerprint, again->fingerprint);
  EXPECT_EQ(*q->compute_fingerprint(), q->fingerprint);

  using Q = ResidentRowBoundRelationshipMergeRequest;
  const std::pair<const char*, std::function<void(Q&)>> edits[] = {
      {"program", [](Q& r) { r.body.program.property_names[1] = "other"; }},
      {"semantic", [](Q& r) { r.body.semantics[2].undirected = true; }},
      {"semantic kind", [](Q& r) { r.body.semantics[1].kind = Semantic::OrderedNodeScan; }},
      {"match key", [](Q& r) { r.body.semantics[0].keys = {literal_property(0, ScalarValue::integer(1))}; }},
      {"candidate limit", [](Q& r) { r.body.candidate_limits[0] = 6; }},
      {"value slots", [](Q& r) { r.body.schedule.value_slots = 1; }},
      {"stage",
       [](Q& r) {
         r.body.schedule.stages.push_back(project({0, 1, 2}, 100, 3));
       }},
      {"binding",
       [](Q& r) {
         r.body.schedule.property_bindings = {{ResidentRowBoundValueSource{0}, 2, 0}};
       }},
      {"property set", [](Q& r) { r.body.property_sets = {property_set(2, 0, 1, 100)}; }},
      {"label set",
       [](Q& r) {
         ResidentRowBoundMergeLabelSet s;
         s.labels = {0};
         r.body.label_sets = {s};
       }},
      {"output name", [](Q& r) { std::get<ResidentRowBoundEntityOutput>(r.body.outputs[0]).name = "s"; }},
      {"output kind",
       [](Q& r) {
         r.body.outputs = {ResidentRowBoundEntityCountOutput{"r", 2}};
       }},
      {"relationship domain", [](Q& r) { r.body.capacities.relationship_domain += 1; }},
      {"scratch bytes", [](Q& r) { r.body.capacities.scratch_bytes += 1; }},
      {"node origin", [](Q& r) { r.node_id_origin += 1; }},
      {"relationship origin", [](Q& r) { r.relationship_id_origin = 201; }},
      {"read layers", [](Q& r) { r.read_layers = 3; }},
      {"execution", [](Q& r) { r.execution.low += 1; }},
  };
  for (const auto& [what, edit] : edits) {
    auto r = *q;
    edit(r);
    const auto f = r.compute_fingerprint();
    ASSERT_TRUE(f) << what << ": " << f.error().message();
    EXPECT_NE(*f, q->fingerprint) << what;
  }
  // A request changed after its fingerprint was taken is refused.
  auto changed = *q;
  changed.node_id_origin += 1;
  const auto r = changed.validate();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "resident row mutation fingerprint does not match its immutable command");
}

TEST(ResidentBoundMergeBody, ExactProfiles) {
  // Each recogniser holds for its shape and not for a shape one field away.
  EXPECT_TRUE(graph_free_create_body().exact_graph_free_create_profile());
  {
    auto b = graph_free_create_body();
    b.program.commands.pop_back();
    b.program.entity_slots = 2;
    b.program = seal(b.program);
    b.semantics.pop_back();
    b.candidate_limits.pop_back();
    b.schedule.stages.pop_back();
    EXPECT_FALSE(b.exact_graph_free_create_profile()) << "nodes only";
  }
  {
    auto b = graph_free_create_body();
    b.schedule.stages = {cmd(0), cmd(1)};
    EXPECT_FALSE(b.exact_graph_free_create_profile()) << "a command without its stage";
  }
  {
    // CREATE (), ()-[:T]... form A of the ordered relationship CREATE: 1 -> 0.
    auto b = graph_free_create_body();
    auto& r = std::get<ResidentRowCreateRelationship>(b.program.commands[2]);
    r.start = 1, r.end = 0;
    EXPECT_TRUE(b.exact_ordered_graph_free_relationship_create_profile());
    b.program.relationship_type_names = {"U"};
    EXPECT_FALSE(b.exact_ordered_graph_free_relationship_create_profile()) << "another type name";
  }
  {
    auto b = match_merge_body();
    EXPECT_FALSE(b.any_exact_profile()) << "a relationship MERGE is no exact profile";
    // A recogniser never fails on a body too small for it.
    b.program.commands.clear();
    b.semantics.clear();
    b.candidate_limits.clear();
    EXPECT_FALSE(b.any_exact_profile());
    EXPECT_FALSE(b.exact_ordered_match_create_star_match_create_node_profile());
  }
}

// MERGE (n) with one node command and stage; the shapes below add to it.
ResidentRowBoundRelationshipMergeBody node_merge_body(std::vector<std::string> property_names,
                                                      std::vector<std::string> label_names,
                                                      std::vector<std::uint16_t> labels) {
  ResidentRowBoundRelationshipMergeBody b;
  auto& p = b.program;
  p.property_names = std::move(property_names);
  p.property_ids.assign(p.property_names.size(), std::nullopt);
  p.label_names = std::move(label_names);
  p.label_ids.assign(p.label_names.size(), std::nullopt);
  ResidentRowCreateNode n;
  n.slot = 0;
  n.labels = std::move(labels);
  p.commands = {n};
  p.entity_slots = 1;
  p = seal(p);
  b.semantics = {ResidentRowBoundRelationshipCommand::of(Semantic::MergeNode)};
  b.candidate_limits = {1};
  b.schedule.stages = {cmd(0)};
  return b;
}

// MATCH (s) MERGE (n:N {x: s.x, y: s.y + 1}) ... three MERGEs keyed by the
// matched node's properties.
ResidentRowBoundRelationshipMergeBody dynamic_merge_body() {
  ResidentRowBoundRelationshipMergeBody b;
  auto& p = b.program;
  p.property_names = {"x", "y"};
  p.property_ids = {std::nullopt, std::nullopt};
  p.label_names = {"N"};
  p.label_ids = {std::nullopt};
  ResidentRowCreateMatch s;
  s.slot = 0;
  p.commands = {s};
  for (std::uint16_t k = 1; k < 4; ++k) {
    ResidentRowCreateNode n;
    n.slot = k;
    n.labels = {0};
    n.properties = {literal_property(0, ScalarValue::null()), literal_property(1, ScalarValue::null())};
    p.commands.push_back(n);
  }
  p.entity_slots = 4;
  p = seal(p);
  b.semantics = {ResidentRowBoundRelationshipCommand::node_match()};
  for (int k = 1; k < 4; ++k) b.semantics.push_back(ResidentRowBoundRelationshipCommand::of(Semantic::MergeNode));
  b.candidate_limits = {1, 1, 1, 1};
  b.schedule.stages = {cmd(0), cmd(1), cmd(2), cmd(3)};
  const std::tuple<std::uint16_t, std::uint16_t, std::int64_t> keys[] = {{1, 0, 0}, {1, 1, 1}, {2, 0, 0},
                                                                         {2, 1, 0}, {3, 0, 1}, {3, 1, 0}};
  for (const auto& [command, property, delta] : keys)
    b.schedule.property_bindings.push_back({ResidentRowBoundEntitySource{0, property, delta, 8}, command, property});
  b.outputs = {ResidentRowBoundPropertyOutput{"x", 0, 0}, ResidentRowBoundPropertyOutput{"y", 0, 1}};
  b.capacities.node_domain = 3;
  return b;
}

TEST(ResidentBoundMergeBody, NodeMergeShapes) {
  struct Shape {
    const char* what;
    std::function<ResidentRowBoundRelationshipMergeBody()> make;
    std::function<bool(const ResidentRowBoundRelationshipMergeBody&)> holds;
    bool want;
  };
  const auto on_create = [](std::string name) {
    auto b = node_merge_body({std::move(name)}, {}, {});
    auto set = property_set(0, 0, 0, 100);
    set.source = ScalarValue::integer(1);
    b.property_sets = {set};
    return b;
  };
  const auto label_on_match = [](std::uint16_t label) {
    auto b = node_merge_body({}, {"L"}, {});
    ResidentRowBoundMergeLabelSet s;
    s.branch = ResidentRowBoundMergeBranch::OnMatch;
    s.labels = {label};
    s.apply = obligation(100, Kind::MutationRhs, Scope::Kind::MutationCommand, 0);
    s.effect = obligation(101, Kind::MutationEffect, Scope::Kind::MutationCommand, 0);
    b.label_sets = {s};
    return b;
  };
  using B = ResidentRowBoundRelationshipMergeBody;
  const Shape shapes[] = {
      {"ON CREATE SET n.created = 1", [=] { return on_create("created"); },
       [](const B& b) { return b.exact_node_merge_property_set_profile(); }, true},
      {"the same SET of another name", [=] { return on_create("Created"); },
       [](const B& b) { return b.exact_node_merge_property_set_profile(); }, false},
      {"ON MATCH SET n:L", [=] { return label_on_match(0); },
       [](const B& b) { return b.exact_node_merge_label_set_profile(); }, true},
      {"MERGE (n:N {var: 42})",
       [] {
         auto b = node_merge_body({"var"}, {"N"}, {0});
         std::get<ResidentRowCreateNode>(b.program.commands[0]).properties = {
             literal_property(0, ScalarValue::integer(42))};
         return b;
       },
       [](const B& b) { return b.exact_constant_with_node_merge_profile(); }, true},
      {"a single node MERGE with a null key",
       [] {
         auto b = node_merge_body({"k"}, {}, {});
         std::get<ResidentRowCreateNode>(b.program.commands[0]).properties = {literal_property(0, ScalarValue::null())};
         b.outputs = {ResidentRowBoundCountOutput{"n"}};
         return b;
       },
       [](const B& b) { return b.exact_single_node_merge_profile(); }, false},
      {"a single node MERGE counted",
       [] {
         auto b = node_merge_body({"k"}, {}, {});
         std::get<ResidentRowCreateNode>(b.program.commands[0]).properties = {
             literal_property(0, ScalarValue::integer(1))};
         b.outputs = {ResidentRowBoundCountOutput{"n"}};
         return b;
       },
       [](const B& b) { return b.exact_single_node_merge_profile(); }, true},
      {"three MERGEs keyed by a matched node", dynamic_merge_body,
       [](const B& b) { return b.exact_dynamic_node_merge_profile(); }, true},
      {"the same with one delta changed",
       [] {
         auto b = dynamic_merge_body();
         std::get<ResidentRowBoundEntitySource>(b.schedule.property_bindings[1].source).delta = 0;
         return b;
       },
       [](const B& b) { return b.exact_dynamic_node_merge_profile(); }, false},
  };
  for (const auto& shape : shapes) {
    const auto b = shape.make();
    EXPECT_EQ(shape.holds(b), shape.want) << shape.what;
    // A shape that holds is a route the program rules admit.
    if (shape.want) {
      const auto r = b.validate_program();
      EXPECT_TRUE(r) << shape.what << ": " << r.error().message();
    }
  }
  // Without its shape, the conditional SET has no route.
  const auto r = on_create("Created").validate_program();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "resident conditional MERGE property SET requires an exact admitted literal SET profile");
  const auto l = label_on_match(0);
  auto two = l;
  two.program.label_names.push_back("M");
  two.program.label_ids.push_back(std::nullopt);
  const auto rl = two.validate_program();
  ASSERT_FALSE(rl);
  EXPECT_EQ(rl.error().message(),
            "resident conditional MERGE label SET requires an exact admitted static-label profile");
}

// MATCH (a {name: 'A'}), (b {name: 'B'}) MERGE (a)-[r:TYPE]->(b)
// ON CREATE SET r.w = 1: the keyed relationship MERGE property-SET shape.
ResidentRowBoundRelationshipMergeBody keyed_relationship_set_body(std::string key_name) {
  auto b = match_merge_body();
  b.program.property_names = {std::move(key_name), "w"};
  b.program.label_names.clear();
  b.program.label_ids.clear();
  b.program.relationship_type_names = {"TYPE"};
  b.semantics[0].keys = {literal_property(0, ScalarValue::string("A"))};
  b.semantics[1].keys = {literal_property(0, ScalarValue::string("B"))};
  b.outputs.clear();
  b.property_sets = {property_set(2, 2, 1, 100)};
  b.capacities.node_domain = kNodes;
  b.capacities.relationship_domain = kRelationships;
  return b;
}

TEST(ResidentBoundMergeBody, RelationshipMergeSetShape) {
  const auto b = keyed_relationship_set_body("name");
  EXPECT_TRUE(b.exact_relationship_merge_property_set_profile());
  EXPECT_TRUE(b.validate_program()) << b.validate_program().error().message();
  // One name away is another statement; its SET has no route.
  const auto other = keyed_relationship_set_body("Name");
  EXPECT_FALSE(other.exact_relationship_merge_property_set_profile());
  const auto r = other.validate_program();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "resident conditional MERGE property SET requires an exact admitted literal SET profile");
  // The shape bounds the MERGE's limit by the relationship rows.
  auto wide = keyed_relationship_set_body("name");
  wide.candidate_limits[2] = kRelationships + 1;
  EXPECT_FALSE(wide.exact_relationship_merge_property_set_profile());
  // Every exact shape refuses input rows.
  auto with_capacities = b;
  with_capacities.capacities =
      *resident_row_bound_derive_scheduled_with_merge_sets(b, one_empty_row(), kNodes, kRelationships);
  const auto rows = with_capacities.validate(one_empty_row());
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(), "resident exact ordered mutation profile cannot consume dynamic input rows");
}

}  // namespace
}  // namespace qv::execution::resident_bound_merge_body_test

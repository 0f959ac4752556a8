#include "execution/backend/resident_mutation.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "execution/backend/resident_row_create_kept.h"
#include "execution/mutation_builders.h"
#include "types/document.h"

namespace qv::execution::resident_mutation_test {
namespace {

using namespace mutation_test;
using types::ErrorCode;
using types::ScalarValue;

// A request's program is shared and never changes: an edit replaces it with
// a changed copy.
template <typename Edit>
void edit_program(ResidentRowMutationRequest& r, Edit edit) {
  ResidentRowCreateProgram p = *r.create.program;
  edit(p);
  r.create.program = std::make_shared<const ResidentRowCreateProgram>(std::move(p));
}

TEST(ResidentRowCreateRequest, CapacitiesOfUnwindRows) {
  auto q = build(person_program(), person_rows(3));
  ASSERT_TRUE(q) << q.error().message();
  const auto& c = q->create.capacities;
  EXPECT_EQ(c.max_rows, 3u);
  EXPECT_EQ(c.intents, 3u);
  EXPECT_EQ(c.property_entries, 6u);
  EXPECT_EQ(c.node_lineage, 0u);
  EXPECT_EQ(c.dependencies, 0u);
  EXPECT_EQ(c.output_values, 3u);
  // "p0".."p2" written once and returned once.
  EXPECT_EQ(c.payload_bytes, 12u);
  EXPECT_EQ(q->obligations().size(), 5u);
  EXPECT_EQ(q->create_scratch_bytes().value(), c.scratch_bytes);

  // No input maps still gives one work row whose inputs read NULL.
  auto none = build(person_program(), {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->create.capacities.max_rows, 1u);
  EXPECT_EQ(none->create.capacities.payload_bytes, 0u);
  EXPECT_TRUE(resident_row_create_input_value({}, 0, 0, person_program().input_keys)->is_null());
}

// A created property may hold a list the store keeps, one literal of the
// program: written and returned on every row, its bytes counted each time.
// A MATCH key may not.
TEST(ResidentRowCreateRequest, CreatedListLiteral) {
  std::vector<types::DocumentItem> items;
  items.emplace_back(ScalarValue::integer(1));
  items.emplace_back(ScalarValue::integer(2));
  const ScalarValue list = ScalarValue::list(types::DocumentList::new_(std::move(items)).value());
  auto p = person_program();
  std::get<ResidentRowCreateNode>(p.commands[0]).properties[1] = literal_property(1, list);
  auto q = build(seal(p), person_rows(3));
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(q->create.capacities.payload_bytes, 6 * list.as_list().bytes().size());
  const auto& written = std::get<ResidentRowCreateNode>(q->create.program->commands[0]).properties[1];
  EXPECT_EQ(resident_row_create_property_value(q->inputs(), *q->create.program, 2, written).value(), list);

  ResidentRowCreateProgram keyed = person_program();
  keyed.commands.insert(keyed.commands.begin(), ResidentRowCreateMatch{{0}, {}, 1, {literal_property(0, list)}});
  keyed.entity_slots = 2;
  expect_error(build(seal(keyed), person_rows(1)), ErrorCode::GpuAdmissionFailure,
               "resident create-node temporal or document scalar bypassed its raw native program");
}

TEST(ResidentRowCreateRequest, MatchesMultiplyWorkRows) {
  ResidentRowCreateProgram p;
  p.label_names = {"A"};
  p.label_ids = {types::LabelId{1}};
  p.commands = {ResidentRowCreateMatch{{0}, {}, 0, {}}, ResidentRowCreateMatch{{}, {}, 1, {}},
                ResidentRowCreateNode{{}, {}, {}, {}, 2}};
  p.entity_slots = 3;
  auto q = build(seal(p), {row({}), row({}), row({})}, 1000);
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(q->create.capacities.max_rows, 3'000'000u);
  EXPECT_EQ(q->create.capacities.node_lineage, 3'000u + 3'000'000u);
  EXPECT_EQ(q->create.capacities.dependencies, 1000u);
  // An empty graph creates nothing.
  auto empty = build(seal(p), {row({})}, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->create.capacities.max_rows, 0u);
  EXPECT_EQ(empty->create.capacities.intents, 0u);
}

TEST(ResidentRowCreateRequest, ProgramRules) {
  using Edit = std::function<void(ResidentRowCreateProgram&)>;
  const ResidentRowCreateNode node_b{{}, {}, {}, {}, 1};
  struct Case {
    const char* name;
    Edit edit;
    ErrorCode code;
    const char* message;
  };
  const Case cases[] = {
      {"match only",
       [](auto& p) {
         p.commands = {ResidentRowCreateMatch{{0}, {}, 0, {}}};
       },
       ErrorCode::GpuAdmissionFailure,
       "resident row CREATE requires a write and exactly one binding for every entity slot"},
      {"match after a write",
       [&](auto& p) {
         p.entity_slots = 2;
         p.commands.push_back(ResidentRowCreateMatch{{0}, {}, 1, {}});
       },
       ErrorCode::GpuAdmissionFailure, "resident row CREATE immutable MATCH commands must precede all writes"},
      {"slot bound twice",
       [&](auto& p) {
         p.entity_slots = 3;
         p.relationship_type_names = {"R"};
         p.relationship_type_ids = {std::nullopt};
         p.commands.push_back(node_b);
         p.commands.push_back(ResidentRowCreateRelationship{{}, {}, {}, 2, 0, 1, 0});
         p.commands.push_back(ResidentRowCreateRelationship{{}, {}, {}, 2, 2, 1, 0});
       },
       ErrorCode::GpuAdmissionFailure, "resident row CREATE command has an out-of-range or duplicate output entity"},
      {"relationship endpoint not a node",
       [&](auto& p) {
         p.entity_slots = 4;
         p.relationship_type_names = {"R"};
         p.relationship_type_ids = {std::nullopt};
         p.commands.push_back(node_b);
         p.commands.push_back(ResidentRowCreateRelationship{{}, {}, {}, 2, 0, 1, 0});
         p.commands.push_back(ResidentRowCreateRelationship{{}, {}, {}, 3, 2, 1, 0});
       },
       ErrorCode::GpuAdmissionFailure, "resident row CREATE relationship has an invalid type or unbound node endpoint"},
      {"labels repeated",
       [](auto& p) {
         std::get<ResidentRowCreateNode>(p.commands[0]).labels = {0, 0};
       },
       ErrorCode::GpuAdmissionFailure, "resident row CREATE created-node labels must be sorted, unique, and in bounds"},
      {"properties unsorted",
       [](auto& p) {
         auto& n = std::get<ResidentRowCreateNode>(p.commands[0]);
         std::swap(n.properties[0], n.properties[1]);
       },
       ErrorCode::GpuAdmissionFailure, "resident row CREATE properties must be sorted and unique"},
      {"input slot out of bounds",
       [](auto& p) { std::get<ResidentRowCreateNode>(p.commands[0]).properties[1].value.input = 2; },
       ErrorCode::GpuAdmissionFailure, "resident row CREATE property input-key slot is out of bounds"},
      {"map document literal",
       [](auto& p) {
         std::get<ResidentRowCreateNode>(p.commands[0]).properties[1] =
             literal_property(1, ScalarValue::map(types::DocumentMap::new_({}).value()));
       },
       ErrorCode::GpuAdmissionFailure,
       "resident create-node temporal or document scalar bypassed its raw native program"},
      // A created list is one the store keeps: no null item, one kind.
      {"list literal the store refuses",
       [](auto& p) {
         std::vector<types::DocumentItem> items;
         items.emplace_back(ScalarValue::integer(1));
         items.emplace_back(ScalarValue::null());
         std::get<ResidentRowCreateNode>(p.commands[0]).properties[1] =
             literal_property(1, ScalarValue::list(types::DocumentList::new_(std::move(items)).value()));
       },
       ErrorCode::GpuAdmissionFailure,
       "resident create-node temporal or document scalar bypassed its raw native program"},
      {"input keys repeated",
       [](auto& p) {
         p.input_keys = {"id", "id"};
       },
       ErrorCode::GpuAdmissionFailure, "resident row CREATE input-key names must be non-empty and unique"},
      {"ids misaligned", [](auto& p) { p.label_ids.clear(); }, ErrorCode::GpuAdmissionFailure,
       "resident row CREATE name and immutable-token tables are misaligned"},
      {"output names repeated", [](auto& p) { p.outputs.push_back(p.outputs[0]); }, ErrorCode::GpuAdmissionFailure,
       "resident row CREATE outputs require unique names and valid property slots"},
      {"output of an unbound slot", [](auto& p) { p.outputs[0].slot = 3; }, ErrorCode::GpuAdmissionFailure,
       "resident row CREATE output references an unbound entity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResidentRowCreateProgram p = person_program();
    c.edit(p);
    expect_error(seal(p).validate(), c.code, c.message);
  }
  // Obligations are checked after sealing: a repeated id or a wrong scope.
  ResidentRowCreateProgram repeated = person_program();
  repeated.output_obligation.id = repeated.selection_obligation.id;
  expect_error(repeated.validate(), ErrorCode::GpuAdmissionFailure,
               "resident row CREATE has a missing, duplicate, or mis-scoped obligation");
  ResidentRowCreateProgram scoped = person_program();
  std::get<ResidentRowCreateNode>(scoped.commands[0]).effect_obligation.scope.index = 1;
  expect_error(scoped.validate(), ErrorCode::GpuAdmissionFailure,
               "resident row CREATE has a missing, duplicate, or mis-scoped obligation");
  // An output of a property the CREATE does not write is valid.
  ResidentRowCreateProgram unwritten = person_program();
  unwritten.property_names.push_back("age");
  unwritten.property_ids.push_back(std::nullopt);
  unwritten.outputs.push_back({"age", 0, 2});
  EXPECT_TRUE(unwritten.validate());
}

// MATCH (a:A {id: r.id}) CREATE (b) SET a.seen = r.v: a MATCH with a key,
// a created node and one SET item on the matched node.
ResidentRowCreateProgram keyed_set_program() {
  ResidentRowCreateProgram p;
  p.input_keys = {"id", "v"};
  p.property_names = {"id", "seen"};
  p.property_ids = {types::PropertyId{1}, std::nullopt};
  p.label_names = {"A"};
  p.label_ids = {types::LabelId{1}};
  ResidentRowCreateMatch match{{0}, {}, 0, {}};
  match.keys = {input_property(0, 0)};
  ResidentRowCreateSetMatched set;
  set.items = {{ResidentRowCreateValueInput::of_input(1), 0, 1}};
  p.commands = {match, ResidentRowCreateNode{{}, {}, {}, {}, 1}, set};
  p.entity_slots = 2;
  return seal(std::move(p));
}

TEST(ResidentRowCreateRequest, KeyedMatchAndSetOfMatchedNodesRules) {
  ASSERT_TRUE(keyed_set_program().validate()) << keyed_set_program().validate().error().message();
  using Edit = std::function<void(ResidentRowCreateProgram&)>;
  const auto set_of = [](ResidentRowCreateProgram& p) -> ResidentRowCreateSetMatched& {
    return std::get<ResidentRowCreateSetMatched>(p.commands[2]);
  };
  struct Case {
    const char* name;
    Edit edit;
    const char* message;
  };
  const Case cases[] = {
      {"keys unsorted",
       [](auto& p) {
         auto& m = std::get<ResidentRowCreateMatch>(p.commands[0]);
         m.keys = {input_property(1, 1), input_property(0, 0)};
       },
       "resident row CREATE properties must be sorted and unique"},
      {"key input out of bounds",
       [](auto& p) { std::get<ResidentRowCreateMatch>(p.commands[0]).keys[0].value.input = 2; },
       "resident row CREATE property input-key slot is out of bounds"},
      {"SET before any write", [](auto& p) { std::swap(p.commands[1], p.commands[2]); },
       "resident row CREATE SET of matched nodes must follow a write and hold 1 to 65,535 items"},
      {"SET without items", [&](auto& p) { set_of(p).items.clear(); },
       "resident row CREATE SET of matched nodes must follow a write and hold 1 to 65,535 items"},
      {"SET items above 65,535", [&](auto& p) { set_of(p).items.assign(65536, set_of(p).items[0]); },
       "resident row CREATE SET of matched nodes must follow a write and hold 1 to 65,535 items"},
      {"SET of a created node", [&](auto& p) { set_of(p).items[0].target = 1; },
       "resident row CREATE SET item names no matched node or an unknown property"},
      {"SET of an unbound slot", [&](auto& p) { set_of(p).items[0].target = 2; },
       "resident row CREATE SET item names no matched node or an unknown property"},
      {"SET of an unknown property", [&](auto& p) { set_of(p).items[0].property = 2; },
       "resident row CREATE SET item names no matched node or an unknown property"},
      {"SET input out of bounds", [&](auto& p) { set_of(p).items[0].value.input = 2; },
       "resident row CREATE property input-key slot is out of bounds"},
      {"SET document literal",
       [&](auto& p) {
         set_of(p).items[0].value =
             ResidentRowCreateValueInput::of_literal(ScalarValue::list(types::DocumentList::new_({}).value()));
       },
       "resident create-node temporal or document scalar bypassed its raw native program"},
      {"CREATE after the SET",
       [](auto& p) {
         p.entity_slots = 3;
         p.commands.push_back(ResidentRowCreateNode{{}, {}, {}, {}, 2});
       },
       "resident row CREATE SET of matched nodes must follow every CREATE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResidentRowCreateProgram p = keyed_set_program();
    c.edit(p);
    expect_error(seal(p).validate(), ErrorCode::GpuAdmissionFailure, c.message);
  }
  // The SET's obligations follow the CREATE's, scoped to its command.
  ResidentRowCreateProgram scoped = keyed_set_program();
  std::get<ResidentRowCreateSetMatched>(scoped.commands[2]).rhs_obligation.scope.index = 1;
  expect_error(scoped.validate(), ErrorCode::GpuAdmissionFailure,
               "resident row CREATE has a missing, duplicate, or mis-scoped obligation");
  EXPECT_EQ(keyed_set_program().obligations().size(), 8u);

  // A SET creates nothing: the capacities are the MATCH's and the node's.
  auto q = build(keyed_set_program(), {row({{"id", ScalarValue::integer(1)}})}, 10);
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(q->create.capacities.max_rows, 10u);
  EXPECT_EQ(q->create.capacities.intents, 10u);
  EXPECT_EQ(q->create.capacities.property_entries, 0u);

  // The fingerprint covers the keys and the items.
  using Change = std::function<void(ResidentRowCreateProgram&)>;
  const Change changes[] = {
      [](auto& p) { std::get<ResidentRowCreateMatch>(p.commands[0]).keys.clear(); },
      [](auto& p) {
        std::get<ResidentRowCreateMatch>(p.commands[0]).keys[0] = literal_property(0, ScalarValue::integer(1));
      },
      [&](auto& p) { set_of(p).items[0].value = ResidentRowCreateValueInput::of_input(0); },
      [&](auto& p) { set_of(p).items[0].property = 0; },
      [&](auto& p) { set_of(p).items.push_back(set_of(p).items[0]); },
  };
  for (const auto& change : changes) {
    ResidentRowCreateProgram p = keyed_set_program();
    change(p);
    auto other = build(seal(p), {row({{"id", ScalarValue::integer(1)}})}, 10);
    ASSERT_TRUE(other) << other.error().message();
    EXPECT_NE(other->fingerprint, q->fingerprint);
  }
}

// MATCH (a:A {id: r.id}) CREATE (a)-[:R {w: a.w}]->(b:B {name: a.name, k: r.id}):
// a relationship and a node each copying a property of the MATCHed node,
// which their commands hold as nulls.
ResidentRowCreateProgram matched_read_program() {
  ResidentRowCreateProgram p;
  p.input_keys = {"id"};
  p.property_names = {"id", "k", "name", "w"};
  p.property_ids = {types::PropertyId{1}, std::nullopt, types::PropertyId{2}, types::PropertyId{3}};
  p.label_names = {"A", "B"};
  p.label_ids = {types::LabelId{1}, types::LabelId{2}};
  p.relationship_type_names = {"R"};
  p.relationship_type_ids = {types::RelationshipTypeId{1}};
  ResidentRowCreateMatch match{{0}, {}, 0, {}};
  match.keys = {input_property(0, 0)};
  ResidentRowCreateNode node;
  node.labels = {1};
  node.properties = {input_property(1, 0), literal_property(2, ScalarValue::null())};
  node.slot = 1;
  ResidentRowCreateRelationship rel;
  rel.properties = {literal_property(3, ScalarValue::null())};
  rel.slot = 2;
  rel.start = 0;
  rel.end = 1;
  p.commands = {match, node, rel};
  p.entity_slots = 3;
  p.matched_reads = {{1, 2, 0, 2}, {2, 3, 0, 3}};
  return seal(std::move(p));
}

TEST(ResidentRowCreateRequest, MatchedReadRules) {
  ASSERT_TRUE(matched_read_program().validate()) << matched_read_program().validate().error().message();
  constexpr const char* kRefused =
      "resident row CREATE matched-node read names no created null property or no matched node";
  using Edit = std::function<void(ResidentRowCreateProgram&)>;
  const auto node_of = [](ResidentRowCreateProgram& p) -> ResidentRowCreateNode& {
    return std::get<ResidentRowCreateNode>(p.commands[1]);
  };
  struct Case {
    const char* name;
    Edit edit;
  };
  const Case cases[] = {
      {"reads out of order", [](auto& p) { std::swap(p.matched_reads[0], p.matched_reads[1]); }},
      {"a read twice", [](auto& p) { p.matched_reads[1] = p.matched_reads[0]; }},
      {"into the MATCH", [](auto& p) { p.matched_reads[0].command = 0; }},
      {"into no command", [](auto& p) { p.matched_reads[1].command = 3; }},
      {"into a property the command does not write", [](auto& p) { p.matched_reads[0].property = 0; }},
      // The value would be the row's, not the node's.
      {"into an input value", [](auto& p) { p.matched_reads[0].property = 1; }},
      {"into a literal that is not null",
       [&](auto& p) {
         node_of(p).properties[1].value = ResidentRowCreateValueInput::of_literal(ScalarValue::integer(1));
       }},
      {"from a created node", [](auto& p) { p.matched_reads[0].source = 1; }},
      {"from the relationship", [](auto& p) { p.matched_reads[0].source = 2; }},
      {"from no slot", [](auto& p) { p.matched_reads[0].source = 3; }},
      {"of an unknown property", [](auto& p) { p.matched_reads[0].read = 4; }},
      // An output would return the null the command holds.
      {"returned",
       [](auto& p) {
         p.outputs = {{"name", 1, 2}};
       }},
      {"read by the continuation",
       [](auto& p) {
         const auto name = ResidentRowCreateProjectionSource::of_property(1, 2);
         p.continuation = ResidentRowCreateContinuation{{ResidentRowCreateProject{{name}}}, {}, {{"out", name}}, {}};
       }},
      {"computed by the continuation",
       [](auto& p) {
         const auto computed = ResidentRowCreateProjectionSource::of_computed(0);
         p.continuation = ResidentRowCreateContinuation{
             {ResidentRowCreateProject{{computed}}},
             {},
             {{"out", computed}},
             {{ResidentRowCreateComputed::Operation::Add, 2, 3, ScalarValue::integer(1), false}}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResidentRowCreateProgram p = matched_read_program();
    c.edit(p);
    expect_error(seal(p).validate(), ErrorCode::GpuAdmissionFailure, kRefused);
  }
  // What reads another property of the entity is the program's as before.
  ResidentRowCreateProgram returned = matched_read_program();
  returned.outputs = {{"k", 1, 1}};
  EXPECT_TRUE(returned.validate());

  // The fingerprint covers every word of every read; a program without
  // reads keeps the digest it always had.
  auto q = build(matched_read_program(), {row({{"id", ScalarValue::integer(1)}})}, 10);
  ASSERT_TRUE(q) << q.error().message();
  using Change = std::function<void(ResidentRowCreateProgram&)>;
  const Change changes[] = {
      [](auto& p) { p.matched_reads.pop_back(); },
      [](auto& p) { p.matched_reads[0].read = 0; },
      [](auto& p) { p.matched_reads[1].read = 2; },
      [](auto& p) {
        p.matched_reads[0].property = 1, p.matched_reads[0].read = 1,
        std::get<ResidentRowCreateNode>(p.commands[1]).properties[0] = literal_property(1, ScalarValue::null());
      },
  };
  for (const auto& change : changes) {
    ResidentRowCreateProgram p = matched_read_program();
    change(p);
    auto other = build(seal(p), {row({{"id", ScalarValue::integer(1)}})}, 10);
    ASSERT_TRUE(other) << other.error().message();
    EXPECT_NE(other->fingerprint, q->fingerprint);
  }
  ResidentRowCreateProgram bare = matched_read_program();
  bare.matched_reads.clear();
  auto without = build(bare, {row({{"id", ScalarValue::integer(1)}})}, 10);
  ASSERT_TRUE(without) << without.error().message();
  EXPECT_NE(without->fingerprint, q->fingerprint);
}

TEST(ResidentRowCreateRequest, KeyedMatchFanoutSizesTheRows) {
  // Three input rows over an image of 1,000 nodes: a keyed MATCH selecting
  // at most two nodes a row sizes six work rows, not 3,000.
  const std::vector<NamedRow> rows = {row({{"id", ScalarValue::integer(1)}}), row({{"id", ScalarValue::integer(2)}}),
                                      row({{"id", ScalarValue::integer(3)}})};
  const auto with = [&](ResidentRowCreateProgram p, std::vector<std::uint64_t> fanout) {
    ResidentRowMutationInputs inputs = inputs_of(p.input_keys, rows);
    return ResidentRowMutationRequest::build_create(target(), ResidentExecutionId{3, 4}, std::move(inputs),
                                                    std::move(p), 100, 500, 7, types::Layer::OBSERVED, 1000, fanout);
  };
  auto bounded = with(keyed_set_program(), {2});
  ASSERT_TRUE(bounded) << bounded.error().message();
  EXPECT_EQ(bounded->create.capacities.max_rows, 6u);
  EXPECT_EQ(bounded->create.capacities.intents, 6u);
  auto unbounded = with(keyed_set_program(), {});
  ASSERT_TRUE(unbounded) << unbounded.error().message();
  EXPECT_EQ(unbounded->create.capacities.max_rows, 3000u);
  EXPECT_LT(bounded->create.capacities.scratch_bytes, unbounded->create.capacities.scratch_bytes);
  // The fanout is part of the request: another one is another fingerprint,
  // and a request whose fanout was changed after it was built is refused.
  auto other = with(keyed_set_program(), {3});
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_NE(other->fingerprint, bounded->fingerprint);
  ResidentRowMutationRequest forged = *bounded;
  forged.create.capacities.match_fanout = {3};
  expect_error(forged.validate(), ErrorCode::GpuAdmissionFailure,
               "resident row CREATE capacities do not match its immutable program and input");

  // A second MATCH without keys may select every node row.
  ResidentRowCreateProgram two = keyed_set_program();
  two.commands.insert(two.commands.begin() + 1, ResidentRowCreateMatch{{0}, {}, 2, {}});
  two.entity_slots = 3;
  two = seal(std::move(two));
  auto mixed = with(two, {2, 1000});
  ASSERT_TRUE(mixed) << mixed.error().message();
  EXPECT_EQ(mixed->create.capacities.max_rows, 6000u);

  const char* outside = "resident row CREATE MATCH fanout is outside its node domain";
  const char* cover = "resident row CREATE MATCH fanouts do not cover every MATCH";
  const std::tuple<const char*, bool, std::vector<std::uint64_t>, const char*> cases[] = {
      {"a keyed MATCH selecting none", false, {0}, outside},
      {"a keyed MATCH above the node rows", false, {1001}, outside},
      {"a MATCH without keys below the node rows", true, {2, 999}, outside},
      {"too few fanouts", true, {2}, cover},
      {"too many fanouts", false, {2, 2}, cover},
  };
  for (const auto& [name, second, fanout, message] : cases) {
    SCOPED_TRACE(name);
    expect_error(with(second ? two : keyed_set_program(), fanout), ErrorCode::GpuAdmissionFailure, message);
  }
}

TEST(ResidentRowCreateRequest, RequestRules) {
  // Input rows: each row's keys strictly ascending slots of the program's
  // two input keys, and the columns in step with each other.
  const char* malformed = "resident row CREATE input rows are malformed or their keys unsorted or out of bounds";
  const std::pair<std::vector<std::uint16_t>, bool> key_cases[] = {{{0, 1}, true},  {{1}, true},  {{1, 0}, false},
                                                                   {{0, 0}, false}, {{2}, false}, {{}, true}};
  for (const auto& [keys, ok] : key_cases) {
    SCOPED_TRACE(::testing::PrintToString(keys));
    ResidentRowMutationInputs m;
    for (std::uint16_t k : keys) m.add(k, ScalarValue::integer(1));
    m.end_row();
    auto q = build_inputs(person_program(), m);
    if (ok) {
      EXPECT_TRUE(q) << q.error().message();
    } else {
      expect_error(q, ErrorCode::GpuAdmissionFailure, malformed);
    }
  }
  using InputsEdit = std::function<void(ResidentRowMutationInputs&)>;
  const std::pair<const char*, InputsEdit> layout_cases[] = {
      {"a value without its key", [](auto& in) { in.values.emplace_back(ScalarValue::integer(1)); }},
      {"a row ends past the entries", [](auto& in) { in.ends.back() += 1; }},
      {"rows out of order", [](auto& in) { std::swap(in.ends[0], in.ends[1]); }},
      {"entries after the last row", [](auto& in) { in.add(0, ScalarValue::integer(1)); }},
      {"entries and no rows", [](auto& in) { in.ends.clear(); }},
  };
  for (const auto& [name, edit] : layout_cases) {
    SCOPED_TRACE(name);
    ResidentRowMutationInputs in = person_inputs(2);
    edit(in);
    expect_error(build_inputs(person_program(), in), ErrorCode::GpuAdmissionFailure, malformed);
  }
  // A row's second key found where the first is missing, and a row of none.
  ResidentRowMutationInputs gaps;
  gaps.add(1, ScalarValue::string("n"));
  gaps.end_row();
  gaps.end_row();
  EXPECT_EQ(resident_row_create_input_value(gaps, 0, 1, person_program().input_keys).value(), ScalarValue::string("n"));
  EXPECT_TRUE(resident_row_create_input_value(gaps, 0, 0, person_program().input_keys)->is_null());
  EXPECT_TRUE(resident_row_create_input_value(gaps, 1, 1, person_program().input_keys)->is_null());

  const char* boundary = "resident row CREATE has an invalid identity, layer, or legacy-payload boundary";
  for (std::uint8_t layers : {std::uint8_t{0}, std::uint8_t{8}}) {
    auto q = ResidentRowMutationRequest::build_create(target(), {0, 1}, person_inputs(1), person_program(), 1, 1,
                                                      layers, types::Layer::OBSERVED, 0);
    expect_error(q, ErrorCode::GpuAdmissionFailure, boundary);
  }
  expect_error(build(person_program(), person_rows(1), 0, 0), ErrorCode::GpuAdmissionFailure, boundary);
  expect_error(ResidentRowMutationRequest::build_create(target(), {0, 0}, person_inputs(1), person_program(), 1, 1, 7,
                                                        types::Layer::OBSERVED, 0),
               ErrorCode::GpuAdmissionFailure, "resident row mutation requires a non-zero execution ID");

  // The last identity may be the largest one, not beyond it.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_TRUE(build(person_program(), person_rows(1), 0, kMax));
  expect_error(build(person_program(), person_rows(2), 0, kMax), ErrorCode::ResultBudgetExceeded,
               "resident row CREATE candidate node ID range overflows u64");

  // A stored capacity or a hashed field changed after building.
  auto q = build(person_program(), person_rows(2));
  ASSERT_TRUE(q);
  auto capacity = *q;
  capacity.create.capacities.scratch_bytes += 1;
  expect_error(capacity.validate(), ErrorCode::GpuAdmissionFailure,
               "resident row CREATE capacities do not match its immutable program and input");
  for (const std::function<void(ResidentRowMutationRequest&)>& edit :
       std::vector<std::function<void(ResidentRowMutationRequest&)>>{
           [](auto& r) { r.write_layer = types::Layer::WORKSPACE; },
           [](auto& r) { edit_program(r, [](auto& p) { p.label_ids[0] = types::LabelId{9}; }); },
           [](auto& r) {
             auto rows = r.inputs();
             rows.values[rows.begin_of(1)] = ScalarValue::integer(9);
             r.shared_inputs = std::make_shared<const ResidentRowMutationInputs>(std::move(rows));
           },
           [](auto& r) { r.expected_graph_revision += 1; },
           [](auto& r) { edit_program(r, [](auto& p) { p.output_obligation.id = 77; }); },
       }) {
    auto changed = *q;
    edit(changed);
    expect_error(changed.validate(), ErrorCode::GpuAdmissionFailure,
                 "resident row CREATE fingerprint does not match its immutable command");
    // A request becomes a checked one only through the full check.
    expect_error(CheckedRowMutationRequest::check(std::move(changed)), ErrorCode::GpuAdmissionFailure,
                 "resident row CREATE fingerprint does not match its immutable command");
  }
  expect_error(CheckedRowMutationRequest::check(capacity), ErrorCode::GpuAdmissionFailure,
               "resident row CREATE capacities do not match its immutable program and input");
  auto bare = *q;
  bare.create.program = nullptr;
  expect_error(bare.validate(), ErrorCode::GpuAdmissionFailure, "resident row CREATE has no program");
  expect_error(CheckedRowMutationRequest::check(std::move(bare)), ErrorCode::GpuAdmissionFailure,
               "resident row CREATE has no program");
  // Equal inputs give equal fingerprints.
  EXPECT_EQ(build(person_program(), person_rows(2))->fingerprint, q->fingerprint);
}

TEST(ResidentRowCreateRequest, PropertyValues) {
  const auto p = person_program();
  const auto inputs = inputs_of(p.input_keys, {row({{"id", ScalarValue::integer(4)}})});
  const auto& props = std::get<ResidentRowCreateNode>(p.commands[0]).properties;
  EXPECT_EQ(resident_row_create_property_value(inputs, p, 0, props[0]).value(), ScalarValue::integer(4));
  EXPECT_TRUE(resident_row_create_property_value(inputs, p, 0, props[1])->is_null());
  expect_error(resident_row_create_property_value(inputs, p, 1, props[0]), ErrorCode::CorruptStorage,
               "resident row CREATE source lineage is outside its immutable input");
  const auto dated = inputs_of(p.input_keys, {row({{"id", ScalarValue::date(1)}})});
  expect_error(resident_row_create_property_value(dated, p, 0, props[0]), ErrorCode::GpuAdmissionFailure,
               "resident create-node temporal or document scalar bypassed its raw native program");
}

// Rows of the pattern program: x = each value.
std::vector<NamedRow> x_rows(std::vector<ScalarValue> xs) {
  std::vector<NamedRow> out;
  for (auto& x : xs) out.push_back(row({{"x", std::move(x)}}));
  return out;
}

using Source = ResidentRowCreateProjectionSource;

TEST(ResidentRowCreateContinuation, ProgramRules) {
  using Stages = std::vector<ResidentRowCreatePostStage>;
  const Source a = Source::of_entity(0);
  const Source av = Source::of_integer_property(0, 0);
  const Source sum = Source::of_aggregate();
  const char* obligation = "resident row CREATE has a missing, duplicate, or mis-scoped obligation";
  const char* shape = "resident row CREATE continuation has an invalid legacy boundary or stage/output shape";
  const char* schedule = "resident row CREATE continuation has an invalid aggregate or divisor schedule";
  using Edit = std::function<void(ResidentRowCreateProgram&)>;
  const Edit none = [](auto&) {};
  struct Case {
    const char* name;
    Stages stages;
    Source output;
    Edit edit;  // after sealing
    const char* message;
  };
  const Case cases[] = {
      {"sum", {ResidentRowCreateSumInteger{0, 0}}, sum, none, nullptr},
      {"sum then project it", {ResidentRowCreateSumInteger{0, 0}, ResidentRowCreateProject{{sum}}}, sum, none, nullptr},
      {"filter, skip, limit, project",
       {ResidentRowCreateModuloFilter{0, 0, 2, 0}, ResidentRowCreateSkip{1}, ResidentRowCreateLimit{2},
        ResidentRowCreateProject{{av, a}}},
       av,
       none,
       nullptr},
      {"direct outputs beside it",
       {ResidentRowCreateProject{{a}}},
       a,
       [](auto& p) {
         p.outputs = {{"v", 0, 0}};
       },
       shape},
      {"no stages", {}, a, none, shape},
      {"two outputs",
       {ResidentRowCreateProject{{a, av}}},
       a,
       [](auto& p) {
         p.continuation->outputs.push_back({"other", Source::of_integer_property(0, 0)});
       },
       shape},
      {"a stage without its obligation",
       {ResidentRowCreateProject{{a}}},
       a,
       [](auto& p) { p.continuation->stage_obligations.clear(); },
       shape},
      {"a stage obligation of another kind",
       {ResidentRowCreateLimit{1}, ResidentRowCreateProject{{a}}},
       a,
       [](auto& p) { p.continuation->stage_obligations[0].kind = Kind::Filter; },
       obligation},
      {"a stage obligation of another stage's scope",
       {ResidentRowCreateLimit{1}, ResidentRowCreateProject{{a}}},
       a,
       [](auto& p) { p.continuation->stage_obligations[1].scope.index = 0; },
       obligation},
      {"a stage obligation reusing a command's id",
       {ResidentRowCreateProject{{a}}},
       a,
       [](auto& p) { p.continuation->stage_obligations[0].id = p.selection_obligation.id; },
       obligation},
      {"empty Project",
       {ResidentRowCreateProject{{}}},
       a,
       none,
       "resident row CREATE continuation Project columns are empty or duplicated"},
      {"a Project column twice",
       {ResidentRowCreateProject{{a, a}}},
       a,
       none,
       "resident row CREATE continuation Project columns are empty or duplicated"},
      {"divisor zero", {ResidentRowCreateModuloFilter{0, 0, 0, 0}, ResidentRowCreateProject{{a}}}, a, none, schedule},
      {"limit after sum", {ResidentRowCreateSumInteger{0, 0}, ResidentRowCreateLimit{1}}, sum, none, schedule},
      {"filter after sum",
       {ResidentRowCreateSumInteger{0, 0}, ResidentRowCreateModuloFilter{0, 0, 2, 0}},
       sum,
       none,
       schedule},
      {"two sums", {ResidentRowCreateSumInteger{0, 0}, ResidentRowCreateSumInteger{0, 0}}, sum, none, schedule},
      {"the sum before it exists",
       {ResidentRowCreateProject{{sum}}},
       sum,
       none,
       "resident row CREATE continuation reads SUM before it is produced"},
      {"a row value after the sum",
       {ResidentRowCreateSumInteger{0, 0}, ResidentRowCreateProject{{av}}},
       av,
       none,
       "resident row CREATE continuation reads a row value after its aggregate"},
      {"a property the CREATE does not write",
       {ResidentRowCreateProject{{Source::of_integer_property(1, 0)}}},
       Source::of_integer_property(1, 0),
       none,
       "resident row CREATE continuation integer source is not a created property"},
      {"a sum of an unbound entity",
       {ResidentRowCreateSumInteger{7, 0}},
       sum,
       none,
       "resident row CREATE output references an unbound entity"},
      {"an entity out of range",
       {ResidentRowCreateProject{{Source::of_entity(9)}}},
       Source::of_entity(9),
       none,
       "resident row CREATE continuation entity source is not statement-local"},
      {"an output the last Project dropped",
       {ResidentRowCreateProject{{a}}, ResidentRowCreateProject{{av}}},
       a,
       none,
       "resident row CREATE continuation output was not retained by its final Project"},
      {"an output after a filter without Project",
       {ResidentRowCreateModuloFilter{0, 0, 2, 0}},
       av,
       none,
       "resident row CREATE continuation output was not retained by its final Project"},
      {"an unnamed output",
       {ResidentRowCreateProject{{a}}},
       a,
       [](auto& p) { p.continuation->outputs[0].name.clear(); },
       "resident row CREATE continuation output names must be non-empty and unique"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResidentRowCreateProgram p = pattern_program(c.stages, c.output);
    c.edit(p);
    if (c.message) {
      expect_error(p.validate(), ErrorCode::GpuAdmissionFailure, c.message);
    } else {
      EXPECT_TRUE(p.validate()) << p.validate().error().message();
    }
  }

  // A matched node is no continuation source: not as an entity, not by its
  // properties.
  ResidentRowCreateProgram matched = pattern_program({ResidentRowCreateProject{{Source::of_entity(3)}}}, a);
  matched.commands.insert(matched.commands.begin(), ResidentRowCreateMatch{{}, {}, 3, {}});
  matched.entity_slots = 4;
  matched = seal(matched);
  expect_error(matched.validate(), ErrorCode::GpuAdmissionFailure,
               "resident row CREATE continuation entity source is not statement-local");
  std::get<ResidentRowCreateProject>(matched.continuation->stages[0]).columns = {Source::of_integer_property(3, 0)};
  expect_error(matched.validate(), ErrorCode::GpuAdmissionFailure,
               "resident row CREATE scalar outputs currently require a statement-local entity");

  // Stage obligations come between the read set and the output, in order.
  const auto p = pattern_program({ResidentRowCreateLimit{1}, ResidentRowCreateProject{{a}}}, a);
  const auto obligations = p.obligations();
  ASSERT_EQ(obligations.size(), 1 + 6 + 1 + 2 + 1u);
  EXPECT_EQ(obligations[8], p.continuation->stage_obligations[0]);
  EXPECT_EQ(obligations[9], p.continuation->stage_obligations[1]);
  EXPECT_EQ(obligations[10], p.output_obligation);
}

TEST(ResidentRowCreateContinuation, Capacities) {
  const auto a = Source::of_entity(0);
  const auto three = x_rows({ScalarValue::integer(1), ScalarValue::integer(2), ScalarValue::integer(3)});
  struct Case {
    const char* name;
    std::vector<ResidentRowCreatePostStage> stages;
    Source output;
    std::uint64_t output_values;
  };
  const Case cases[] = {
      {"limit beyond the rows", {ResidentRowCreateLimit{5}, ResidentRowCreateProject{{a}}}, a, 3},
      {"skip beyond the rows", {ResidentRowCreateSkip{5}, ResidentRowCreateProject{{a}}}, a, 0},
      {"skip then limit", {ResidentRowCreateSkip{1}, ResidentRowCreateLimit{1}, ResidentRowCreateProject{{a}}}, a, 1},
      {"sum", {ResidentRowCreateSumInteger{0, 0}}, Source::of_aggregate(), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = build(pattern_program(c.stages, c.output), three);
    ASSERT_TRUE(q) << q.error().message();
    EXPECT_EQ(q->create.capacities.output_values, c.output_values);
    EXPECT_EQ(q->create_scratch_bytes().value(), q->create.capacities.scratch_bytes);
  }
  // Each stage's kept rows take room in the scratch; a sum's single row does not.
  const auto scratch = [&](std::vector<ResidentRowCreatePostStage> stages, Source output) {
    return build(pattern_program(std::move(stages), output), three)->create.capacities.scratch_bytes;
  };
  const auto one = scratch({ResidentRowCreateProject{{a}}}, a);
  const auto two =
      scratch({ResidentRowCreateProject{{a}}, ResidentRowCreateLimit{2}, ResidentRowCreateProject{{a}}}, a);
  // Two more obligations, 2 + 2 more kept rows, one output value fewer.
  EXPECT_EQ(two - one, 2 * 64 + 4 * 16 - 32u);

  // The properties a continuation reads hold integers or NULL on every row.
  const auto sum = pattern_program({ResidentRowCreateSumInteger{0, 0}}, Source::of_aggregate());
  EXPECT_TRUE(build(sum, x_rows({ScalarValue::integer(1), ScalarValue::null()})));
  EXPECT_TRUE(build(sum, {row({})}));
  for (const ScalarValue& bad : {ScalarValue::string("1"), ScalarValue::float_(1.5), ScalarValue::boolean(true)}) {
    SCOPED_TRACE(::testing::PrintToString(bad.kind()));
    expect_error(build(sum, x_rows({ScalarValue::integer(1), bad})), ErrorCode::GpuAdmissionFailure,
                 "resident row CREATE continuation requires integer-or-null properties");
  }
  // A literal written to the property is checked the same way.
  auto literal = sum;
  std::get<ResidentRowCreateNode>(literal.commands[0]).properties[0] = literal_property(0, ScalarValue::string("s"));
  expect_error(build(literal, three), ErrorCode::GpuAdmissionFailure,
               "resident row CREATE continuation requires integer-or-null properties");
}

TEST(ResidentRowCreateContinuation, FingerprintCoversTheContinuation) {
  const auto a = Source::of_entity(0);
  const auto rows = x_rows({ScalarValue::integer(1), ScalarValue::integer(2)});
  auto q = build(pattern_program({ResidentRowCreateModuloFilter{0, 0, 2, 1}, ResidentRowCreateProject{{a}}}, a), rows);
  ASSERT_TRUE(q) << q.error().message();
  for (const std::function<void(ResidentRowCreateContinuation&)>& edit :
       std::vector<std::function<void(ResidentRowCreateContinuation&)>>{
           [](auto& c) { std::get<ResidentRowCreateModuloFilter>(c.stages[0]).operand = 0; },
           [](auto& c) { std::get<ResidentRowCreateModuloFilter>(c.stages[0]).divisor = 3; },
           [](auto& c) { c.outputs[0].name = "renamed"; },
           [](auto& c) { c.stage_obligations[1].id = 99; },
       }) {
    auto changed = *q;
    edit_program(changed, [&](auto& p) { edit(*p.continuation); });
    expect_error(changed.validate(), ErrorCode::GpuAdmissionFailure,
                 "resident row CREATE fingerprint does not match its immutable command");
  }
  // The same statement without its continuation is another request.
  auto bare = pattern_program({ResidentRowCreateProject{{a}}}, a);
  bare.continuation.reset();
  bare = seal(bare);
  auto without = build(bare, rows);
  ASSERT_TRUE(without) << without.error().message();
  EXPECT_NE(without->fingerprint, q->fingerprint);
}

// A program kept for later runs builds the request the program itself
// builds, field for field; and the digests are the ones requests have
// always had, whether the stream is one chunk or several (many rows), over
// each kind of literal a created property takes.
TEST(ResidentRowCreateRequest, KeptProgramBuildsTheSameRequest) {
  std::vector<types::DocumentItem> items;
  items.emplace_back(ScalarValue::integer(1));
  items.emplace_back(ScalarValue::integer(3));
  const ScalarValue list = ScalarValue::list(types::DocumentList::new_(std::move(items)).value());
  const auto literals = [&] {
    auto p = person_program();
    auto& props = std::get<ResidentRowCreateNode>(p.commands[0]).properties;
    props[1] = literal_property(1, list);
    return seal(p);
  };
  const auto with_literal = [](ScalarValue v) {
    auto p = person_program();
    std::get<ResidentRowCreateNode>(p.commands[0]).properties[1] = literal_property(1, std::move(v));
    return seal(p);
  };
  const auto a = Source::of_entity(0);
  std::vector<NamedRow> keyed_rows;
  for (int i = 0; i < 3; ++i)
    keyed_rows.push_back(row({{"id", ScalarValue::integer(i)}, {"v", ScalarValue::string("v" + std::to_string(i))}}));
  struct Case {
    std::string name;
    ResidentRowCreateProgram program;
    std::vector<NamedRow> rows;
    std::uint64_t node_domain = 0;
    std::vector<std::uint64_t> fanout;
    std::string digest;
  };
  const std::vector<Case> cases = {
      {"one chunk",
       person_program(),
       person_rows(2),
       0,
       {},
       "8be6f467a6536611d873539c2ae1e2adbf540beb9be3c186798d3ef8e30c7610"},
      {"several chunks",
       person_program(),
       person_rows(200),
       0,
       {},
       "71670451582b21990cf453182938d3ebe803629d2dfaf968beabded40144a059"},
      {"list literal",
       literals(),
       person_rows(1),
       0,
       {},
       "1933507f6dbe10f051f431f065a7abac41206089ad4f4bafdbad5b380323797f"},
      {"float literal",
       with_literal(ScalarValue::float_(-0.0)),
       person_rows(1),
       0,
       {},
       "b726bab3edd3f66a4447cd96e4c2a5ffbccda9ff54cd09a4608e3a0374882529"},
      {"boolean literal",
       with_literal(ScalarValue::boolean(true)),
       person_rows(1),
       0,
       {},
       "90b86d16f78cdf8b68c1db326d04a120943c2a6d198c5272951af7cec0c8789c"},
      {"null literal",
       with_literal(ScalarValue::null()),
       {},
       0,
       {},
       "c045c65bb39a8ba9178ed40ca052601a3946d206ff1c4d9a47bcf98093cb5838"},
      {"keyed MATCH",
       keyed_set_program(),
       keyed_rows,
       1000,
       {2},
       "7f3864463507774a5def453968c7160142382fa717aabf38875034034f1e4e92"},
      {"continuation",
       pattern_program({ResidentRowCreateModuloFilter{0, 0, 2, 1}, ResidentRowCreateProject{{a}}}, a),
       x_rows({ScalarValue::integer(1), ScalarValue::integer(2)}),
       0,
       {},
       "1ce3e065623d5e3c311368b54f02de8a2a57fd2be14d85c5df0aa7c1fee94cda"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto built = [&](bool kept) -> types::Result<CheckedRowMutationRequest> {
      ResidentRowMutationInputs inputs = inputs_of(c.program.input_keys, c.rows);
      if (!kept)
        return CheckedRowMutationRequest::build_create(target(), ResidentExecutionId{3, 4}, std::move(inputs),
                                                       c.program, 100, 500, 7, types::Layer::OBSERVED, c.node_domain,
                                                       c.fanout);
      auto program = KeptRowCreateProgram::keep(c.program);
      if (!program) return std::unexpected(program.error());
      return build_kept_row_create(*program, target(), ResidentExecutionId{3, 4},
                                   std::make_shared<const ResidentRowMutationInputs>(std::move(inputs)), 100, 500, 7,
                                   types::Layer::OBSERVED, c.node_domain, c.fanout);
    };
    auto plain = built(false);
    auto kept = built(true);
    ASSERT_TRUE(plain) << plain.error().message();
    ASSERT_TRUE(kept) << kept.error().message();
    const ResidentRowMutationRequest& p = **plain;
    const ResidentRowMutationRequest& k = **kept;
    EXPECT_EQ(k.create, p.create);
    EXPECT_EQ(k.inputs(), p.inputs());
    EXPECT_EQ(k.fingerprint, p.fingerprint);
    EXPECT_TRUE(k.validate()) << "a kept build must pass the full check";
    std::string hex;
    for (std::uint8_t b : p.fingerprint) hex += fmt::format("{:02x}", b);
    EXPECT_EQ(hex, c.digest);
  }
  // A program its validation refuses is not kept.
  auto bad = person_program();
  bad.entity_slots = 0;
  EXPECT_FALSE(KeptRowCreateProgram::keep(bad));
}

// A kept program's requests over the same shared rows, one after another
// as the image's node domain grows or its sums overflow, and then over
// other rows, each take what the program's own build takes: the same
// capacities, or the same error.
TEST(ResidentRowCreateRequest, KeptProgramCapacitiesFollowTheDomainAndTheRows) {
  auto program = KeptRowCreateProgram::keep(person_program());
  ASSERT_TRUE(program) << program.error().message();
  const auto two = std::make_shared<const ResidentRowMutationInputs>(person_inputs(2));
  const auto five = std::make_shared<const ResidentRowMutationInputs>(person_inputs(5));
  struct Step {
    std::string name;
    std::shared_ptr<const ResidentRowMutationInputs> rows;
    std::uint64_t node_domain = 0;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::vector<Step> steps = {
      {"first", two, 10},
      {"a larger domain", two, 10'000},
      {"no nodes", two, 0},
      {"candidate bytes overflow", two, std::uint64_t{1} << 62},
      {"scratch bytes overflow", two, max / 4},
      {"after an overflow", two, 7},
      {"other rows", five, 7},
      {"the first rows again", two, 7},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto plain =
        CheckedRowMutationRequest::build_create(target(), ResidentExecutionId{3, 4}, *step.rows, person_program(), 100,
                                                500, 7, types::Layer::OBSERVED, step.node_domain);
    auto kept = build_kept_row_create(*program, target(), ResidentExecutionId{3, 4}, step.rows, 100, 500, 7,
                                      types::Layer::OBSERVED, step.node_domain);
    ASSERT_EQ(plain.has_value(), kept.has_value()) << (plain ? kept.error().message() : plain.error().message());
    if (!plain) {
      EXPECT_EQ(kept.error().code(), plain.error().code());
      EXPECT_EQ(kept.error().message(), plain.error().message());
      continue;
    }
    EXPECT_EQ((*kept)->create.capacities, (*plain)->create.capacities);
    EXPECT_EQ((*kept)->fingerprint, (*plain)->fingerprint);
    EXPECT_TRUE((*kept)->validate()) << "a kept build must pass the full check";
  }
}

}  // namespace
}  // namespace qv::execution::resident_mutation_test

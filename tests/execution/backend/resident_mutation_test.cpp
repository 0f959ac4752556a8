#include "execution/backend/resident_mutation.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "execution/mutation_builders.h"

namespace qv::execution {
namespace {

using namespace mutation_test;
using types::ErrorCode;
using types::ScalarValue;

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

TEST(ResidentRowCreateRequest, MatchesMultiplyWorkRows) {
  ResidentRowCreateProgram p;
  p.label_names = {"A"};
  p.label_ids = {types::LabelId{1}};
  p.commands = {ResidentRowCreateMatch{{0}, {}, 0}, ResidentRowCreateMatch{{}, {}, 1},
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
         p.commands = {ResidentRowCreateMatch{{0}, {}, 0}};
       },
       ErrorCode::GpuAdmissionFailure,
       "resident row CREATE requires a write and exactly one binding for every entity slot"},
      {"match after a write",
       [&](auto& p) {
         p.entity_slots = 2;
         p.commands.push_back(ResidentRowCreateMatch{{0}, {}, 1});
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
      {"temporal literal",
       [](auto& p) {
         std::get<ResidentRowCreateNode>(p.commands[0]).properties[1] = literal_property(1, ScalarValue::date(3));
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
           [](auto& r) { r.create.program.label_ids[0] = types::LabelId{9}; },
           [](auto& r) { r.inputs.values[r.inputs.begin_of(1)] = ScalarValue::integer(9); },
           [](auto& r) { r.expected_graph_revision += 1; },
           [](auto& r) { r.create.program.output_obligation.id = 77; },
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

}  // namespace
}  // namespace qv::execution

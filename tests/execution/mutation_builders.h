#pragma once
// Row CREATE programs for the mutation record and executor tests: commands
// written without obligations, then sealed with unique ids in receipt order.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "execution/backend/resident_mutation.h"

namespace qv::execution::mutation_test {

using Kind = ResidentObligationKind;
using Scope = ResidentObligationScope;

inline ResidentExecutionObligation obligation(std::uint64_t id, Kind kind, Scope::Kind scope, std::uint16_t index = 0) {
  return {id, kind, Scope::of(scope, index)};
}

// Fills every obligation of the program with the kind and scope it needs.
inline ResidentRowCreateProgram seal(ResidentRowCreateProgram p) {
  std::uint64_t id = 1;
  p.selection_obligation = obligation(id++, Kind::MutationSelect, Scope::Kind::Selection);
  for (std::size_t k = 0; k < p.commands.size(); ++k) {
    const auto index = static_cast<std::uint16_t>(k);
    if (auto* m = std::get_if<ResidentRowCreateMatch>(&p.commands[k])) {
      m->obligation = obligation(id++, Kind::PatternScan, Scope::Kind::MutationCommand, index);
    } else if (auto* n = std::get_if<ResidentRowCreateNode>(&p.commands[k])) {
      n->rhs_obligation = obligation(id++, Kind::Expression, Scope::Kind::MutationCommand, index);
      n->effect_obligation = obligation(id++, Kind::MutationEffect, Scope::Kind::MutationCommand, index);
    } else if (auto* r = std::get_if<ResidentRowCreateRelationship>(&p.commands[k])) {
      r->rhs_obligation = obligation(id++, Kind::Expression, Scope::Kind::MutationCommand, index);
      r->effect_obligation = obligation(id++, Kind::MutationEffect, Scope::Kind::MutationCommand, index);
    } else {
      auto& set = std::get<ResidentRowCreateSetMatched>(p.commands[k]);
      set.rhs_obligation = obligation(id++, Kind::Expression, Scope::Kind::MutationCommand, index);
      set.effect_obligation = obligation(id++, Kind::MutationEffect, Scope::Kind::MutationCommand, index);
    }
  }
  p.read_set_obligation = obligation(id++, Kind::MutationReadSet, Scope::Kind::Selection);
  if (p.continuation) {
    auto& c = *p.continuation;
    static constexpr Kind kinds[] = {Kind::Expression, Kind::Filter, Kind::Sort, Kind::Sort, Kind::Aggregate};
    c.stage_obligations.clear();
    for (std::size_t i = 0; i < c.stages.size(); ++i)
      c.stage_obligations.push_back(
          obligation(id++, kinds[c.stages[i].index()], Scope::Kind::Expression, static_cast<std::uint16_t>(i)));
  }
  p.output_obligation = obligation(id++, Kind::Expression, Scope::Kind::PatternFinal);
  return p;
}

inline ResidentRowCreateProperty input_property(std::uint16_t property, std::uint16_t input) {
  return {ResidentRowCreateValueInput::of_input(input), property};
}
inline ResidentRowCreateProperty literal_property(std::uint16_t property, types::ScalarValue v) {
  return {ResidentRowCreateValueInput::of_literal(std::move(v)), property};
}

// UNWIND $rows AS r CREATE (:Person {id: r.id, name: r.name}) RETURN of name.
inline ResidentRowCreateProgram person_program() {
  ResidentRowCreateProgram p;
  p.input_keys = {"id", "name"};
  p.property_names = {"id", "name"};
  p.property_ids = {types::PropertyId{1}, types::PropertyId{2}};
  p.label_names = {"Person"};
  p.label_ids = {types::LabelId{1}};
  ResidentRowCreateNode node;
  node.labels = {0};
  node.properties = {input_property(0, 0), input_property(1, 1)};
  node.slot = 0;
  p.commands = {node};
  p.outputs = {{"name", 0, 1}};
  p.entity_slots = 1;
  return seal(std::move(p));
}

// UNWIND $xs AS x CREATE (a:P {v: x})-[:R]->(b:Q) and a continuation of
// `stages` returning `output` as "out".
inline ResidentRowCreateProgram pattern_program(std::vector<ResidentRowCreatePostStage> stages,
                                                ResidentRowCreateProjectionSource output) {
  ResidentRowCreateProgram p;
  p.input_keys = {"x"};
  p.property_names = {"v"};
  p.property_ids = {types::PropertyId{1}};
  p.label_names = {"P", "Q"};
  p.label_ids = {types::LabelId{1}, types::LabelId{2}};
  p.relationship_type_names = {"R"};
  p.relationship_type_ids = {types::RelationshipTypeId{1}};
  ResidentRowCreateNode a;
  a.labels = {0};
  a.properties = {input_property(0, 0)};
  a.slot = 0;
  ResidentRowCreateNode b;
  b.labels = {1};
  b.slot = 1;
  ResidentRowCreateRelationship r;
  r.slot = 2;
  r.start = 0;
  r.end = 1;
  p.commands = {a, b, r};
  p.entity_slots = 3;
  p.continuation = ResidentRowCreateContinuation{std::move(stages), {}, {{"out", output}}, {}};
  return seal(std::move(p));
}

// An input row by key names, as a test writes it.
using NamedRow = std::vector<std::pair<std::string, types::ScalarValue>>;
inline NamedRow row(NamedRow entries) { return entries; }

// Named rows as input rows over `keys`: each entry's name becomes its slot
// (rows list their entries in slot order).
inline ResidentRowMutationInputs inputs_of(const std::vector<std::string>& keys, const std::vector<NamedRow>& rows) {
  ResidentRowMutationInputs out;
  for (const auto& r : rows) {
    for (const auto& [key, value] : r) {
      const auto it = std::find(keys.begin(), keys.end(), key);
      if (it == keys.end()) {
        ADD_FAILURE() << "no input key " << key;
        continue;
      }
      out.add(static_cast<std::uint16_t>(it - keys.begin()), value);
    }
    out.end_row();
  }
  return out;
}

inline std::vector<NamedRow> person_rows(int n) {
  std::vector<NamedRow> out;
  for (int i = 0; i < n; ++i)
    out.push_back(
        row({{"id", types::ScalarValue::integer(i)}, {"name", types::ScalarValue::string("p" + std::to_string(i))}}));
  return out;
}
inline ResidentRowMutationInputs person_inputs(int n) { return inputs_of(person_program().input_keys, person_rows(n)); }

inline ResidentRowMutationTarget target(std::uint64_t revision = 1) {
  ResidentRowMutationTarget t;
  t.expected_bookmark = {1, 5};
  t.expected_graph_revision = revision;
  t.catalog_generation[0] = 7;
  return t;
}

inline types::Result<ResidentRowMutationRequest> build_inputs(ResidentRowCreateProgram program,
                                                              ResidentRowMutationInputs inputs,
                                                              std::uint64_t node_domain = 0,
                                                              std::uint64_t node_origin = 100,
                                                              std::uint64_t relationship_origin = 500,
                                                              const ResidentRowMutationTarget& t = target()) {
  return ResidentRowMutationRequest::build_create(t, ResidentExecutionId{3, 4}, std::move(inputs), std::move(program),
                                                  node_origin, relationship_origin, 7, types::Layer::OBSERVED,
                                                  node_domain);
}
// The rows by key names, over the program's input keys.
inline types::Result<ResidentRowMutationRequest> build(ResidentRowCreateProgram program,
                                                       const std::vector<NamedRow>& rows, std::uint64_t node_domain = 0,
                                                       std::uint64_t node_origin = 100,
                                                       std::uint64_t relationship_origin = 500,
                                                       const ResidentRowMutationTarget& t = target()) {
  ResidentRowMutationInputs inputs = inputs_of(program.input_keys, rows);
  return build_inputs(std::move(program), std::move(inputs), node_domain, node_origin, relationship_origin, t);
}

template <typename T>
void expect_error(const types::Result<T>& r, types::ErrorCode code, const std::string& message) {
  ASSERT_FALSE(r) << "accepted; expected: " << message;
  EXPECT_EQ(r.error().code(), code) << r.error().message();
  EXPECT_EQ(r.error().message(), message);
}

}  // namespace qv::execution::mutation_test

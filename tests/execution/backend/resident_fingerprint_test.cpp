// The mutation requests' fingerprints are pinned byte for byte: a request
// sealed by one build must validate under the next, so the streams they hash
// may never move. Each request below carries every kind of field its stream
// feeds (texts, absent ids, label slots, keys from literals and rows, every
// plain scalar kind, obligations).
#include <gtest/gtest.h>

#include <string>

#include "execution/backend/resident_merge.h"
#include "execution/mutation_builders.h"

namespace qv::execution {
namespace {

using namespace mutation_test;
using types::ScalarValue;
using CommandKind = ResidentRowBoundRelationshipCommand::Kind;

std::string hex_of(const ResidentDigest& d) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : d) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::vector<ResidentRowMutationInputMap> mixed_rows() {
  return {row({{"id", ScalarValue::integer(-3)},
               {"name", ScalarValue::string("p\xc3\xa9")},
               {"score", ScalarValue::float_(0.25)},
               {"seen", ScalarValue::boolean(true)}}),
          row({{"id", ScalarValue::integer(9)}, {"name", ScalarValue::null()}})};
}

TEST(ResidentMutationFingerprint, RowCreateStreamIsPinned) {
  ResidentRowCreateProgram p;
  p.input_keys = {"id", "name", "score", "seen"};
  p.property_names = {"id", "name", "score", "blob"};
  p.property_ids = {types::PropertyId{1}, types::PropertyId{2}, std::nullopt, std::nullopt};
  p.label_names = {"Person", "Fresh"};
  p.label_ids = {types::LabelId{1}, std::nullopt};
  p.relationship_type_names = {"KNOWS"};
  p.relationship_type_ids = {std::nullopt};
  ResidentRowCreateMatch match;
  match.labels = {0};
  match.slot = 0;
  const std::uint8_t blob[] = {1, 2, 3};
  ResidentRowCreateNode node;
  node.labels = {0, 1};
  node.properties = {input_property(0, 0), input_property(1, 1), input_property(2, 2),
                     literal_property(3, ScalarValue::bytes(std::span<const std::uint8_t>(blob)))};
  node.slot = 1;
  ResidentRowCreateRelationship rel;
  rel.start = 0;
  rel.end = 1;
  rel.relationship_type = 0;
  rel.properties = {literal_property(0, ScalarValue::integer(7))};
  rel.slot = 2;
  p.commands = {match, node, rel};
  p.outputs = {{"name", 1, 1}};
  p.entity_slots = 3;
  auto q = build(seal(std::move(p)), mixed_rows(), 4);
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(hex_of(q->fingerprint), "e410f7f2f3e31b7158ef3a44fbc4bda091b4dd636f0edaf066d1243575143622");
}

TEST(ResidentMutationFingerprint, MergeStreamIsPinned) {
  ResidentMergeRequest q;
  q.project.uuid = types::Uuid({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  q.expected_bookmark = {2, 11};
  q.expected_graph_revision = 5;
  q.expected_layout_version = 3;
  q.catalog_generation[0] = 9;
  q.catalog_generation[31] = 4;
  q.execution = {6, 8};
  q.inputs = mixed_rows();
  q.input_keys = {"id", "name", "score", "seen"};
  q.property_names = {"id", "name", "seen"};
  q.property_ids = {types::PropertyId{1}, std::nullopt, types::PropertyId{3}};
  q.label_names = {"Person", "City"};
  q.label_ids = {types::LabelId{1}, std::nullopt};
  q.relationship_type_names = {"KNOWS"};
  q.relationship_type_ids = {types::RelationshipTypeId{2}};
  std::uint64_t id = 1;
  const auto next = [&](Kind kind, Scope::Kind scope, std::uint16_t index = 0) {
    return obligation(id++, kind, scope, index);
  };
  q.selection_obligation = next(Kind::MutationSelect, Scope::Kind::Selection);
  ResidentRowBoundRelationshipCommand a;
  a.kind = CommandKind::NodeMatch;
  a.labels = {0, 1};
  a.keys = {literal_property(0, ScalarValue::integer(4))};
  a.slot = 0;
  ResidentRowBoundRelationshipCommand b;
  b.kind = CommandKind::MergeNode;
  b.labels = {0};
  b.keys = {input_property(0, 0), literal_property(2, ScalarValue::integer(-1))};
  b.slot = 1;
  ResidentRowBoundRelationshipCommand r;
  r.kind = CommandKind::MergeRelationship;
  r.relationship_type = 0;
  r.start = 0;
  r.end = 1;
  r.slot = 2;
  q.commands = {a, b, r};
  for (std::uint16_t c = 0; c < 3; ++c) {
    q.commands[c].select_obligation = next(Kind::MutationSelect, Scope::Kind::MutationCommand, c);
    q.commands[c].effect_obligation = next(Kind::MutationEffect, Scope::Kind::MutationCommand, c);
  }
  // Items numbered in their branch's list, as the compiler numbers them.
  const auto item = [&](std::uint16_t trigger, std::uint16_t property, ResidentRowCreateValueInput v,
                        ResidentRowBoundMergeBranch branch, std::uint16_t place = 0) {
    ResidentRowBoundMergePropertySet s;
    s.apply = next(Kind::MutationRhs, Scope::Kind::MutationCommand, trigger);
    s.effect = next(Kind::MutationEffect, Scope::Kind::MutationCommand, trigger);
    s.source = std::move(v);
    s.trigger = trigger;
    s.property = property;
    s.branch = branch;
    s.item = place;
    return s;
  };
  q.property_sets = {
      item(1, 1, ResidentRowCreateValueInput::of_input(1), ResidentRowBoundMergeBranch::OnCreate),
      item(1, 1, ResidentRowCreateValueInput::of_literal(ScalarValue::float_(-0.5)),
           ResidentRowBoundMergeBranch::OnMatch),
      item(2, 2, ResidentRowCreateValueInput::of_literal(ScalarValue::boolean(false)),
           ResidentRowBoundMergeBranch::OnCreate),
      item(2, 1, ResidentRowCreateValueInput::of_literal(ScalarValue::string("x")),
           ResidentRowBoundMergeBranch::OnMatch),
      item(2, 2, ResidentRowCreateValueInput::of_literal(ScalarValue::null()), ResidentRowBoundMergeBranch::OnMatch, 1),
  };
  q.read_set_obligation = next(Kind::MutationReadSet, Scope::Kind::Selection);
  q.output_obligation = next(Kind::Expression, Scope::Kind::PatternFinal);
  q.entity_slots = 3;
  q.node_id_origin = 100;
  q.relationship_id_origin = 500;
  q.read_layers = 5;
  q.write_layer = types::Layer::OBSERVED;
  ASSERT_TRUE(q.seal());
  EXPECT_EQ(hex_of(q.fingerprint), "16caf4bbf3e56995baf5a561dae7c0777d5066951598dd520b547a59bcd2dfa4");
}

}  // namespace
}  // namespace qv::execution

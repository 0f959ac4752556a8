// Map SET items (`x = {...}`, `x = r`, `x += ...`) in a MERGE request: the
// rules that keep the clauses' keys where they matched, the item's entries
// kept together, and the mode and the row's own entries in the fingerprint.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "execution/backend/resident_merge.h"
#include "execution/merge_builders.h"
#include "execution/backend/resident_merge_values.h"

namespace qv::execution::resident_merge_replace_test {
namespace {

using Command = ResidentRowBoundRelationshipCommand;
using Mode = ResidentRowBoundMergePropertyMode;
using types::ErrorCode;
using types::ScalarValue;

ResidentRowCreateValueInput input(std::uint16_t key) { return ResidentRowCreateValueInput::of_input(key); }
ResidentRowCreateValueInput literal(std::int64_t v) {
  return ResidentRowCreateValueInput::of_literal(ScalarValue::integer(v));
}

// One row {a: 1}; `MERGE (n {k: r.a}) MERGE (m {k: 2}) MERGE (n)-[x:T]->(m)`
// with property names k, p, q.
ResidentMergeRequest request() {
  ResidentMergeRequest q;
  q.input_keys = {"a"};
  q.inputs.add(0, ScalarValue::integer(1));
  q.inputs.end_row();
  q.property_names = {"k", "p", "q"};
  q.property_ids = {std::nullopt, std::nullopt, std::nullopt};
  q.relationship_type_names = {"T"};
  q.relationship_type_ids = {std::nullopt};
  for (std::uint16_t c = 0; c < 3; ++c) {
    Command k;
    k.slot = c;
    if (c < 2) {
      k.kind = Command::Kind::MergeNode;
      k.keys = {ResidentRowCreateProperty{c == 0 ? input(0) : literal(2), 0}};
    } else {
      k.kind = Command::Kind::MergeRelationship;
      k.start = 0;
      k.end = 1;
    }
    q.commands.push_back(std::move(k));
  }
  merge_test::frame(q);
  return q;
}

ResidentRowBoundMergePropertySet entry(std::uint16_t trigger, std::uint16_t property, ResidentRowCreateValueInput v,
                                       Mode mode = Mode::Replace, std::uint16_t item = 0) {
  ResidentRowBoundMergePropertySet s;
  s.trigger = trigger;
  s.property = property;
  s.source = std::move(v);
  s.mode = mode;
  s.item = item;
  return s;
}

// Obligations numbered as the compiler numbers them, then sealed.
void number(ResidentMergeRequest& q) {
  merge_test::number(q);
  ASSERT_TRUE(q.seal());
}

TEST(ResidentMergeReplace, KeysStayWhereTheyMatched) {
  using Sets = std::vector<ResidentRowBoundMergePropertySet>;
  struct Case {
    const char* name;
    Sets sets;
    const char* error;  // none: valid
  };
  const char* moves = "resident conditional MERGE replacing SET moves a MERGE key";
  const char* writes_key = "resident conditional MERGE property SET writes a MERGE key";
  const char* invalid = "resident conditional MERGE property SET has an invalid trigger, property or value";
  const auto row_entry = [](ResidentRowBoundMergePropertySet s) {
    s.row_entry = true;
    return s;
  };
  const std::vector<Case> cases = {
      // The node's key written back from the row key it matched by, or the
      // other node's from its literal; a relationship's entries touch no
      // node key.
      {"own key from its input", {entry(0, 0, input(0)), entry(0, 1, literal(5))}, nullptr},
      {"own key from its literal", {entry(1, 0, literal(2)), entry(1, 2, input(0))}, nullptr},
      {"a relationship", {entry(2, 1, literal(1))}, nullptr},
      {"a relationship writing a node key's name", {entry(2, 0, literal(7))}, nullptr},
      // Removing or changing the key would move later rows' matches.
      {"key left out", {entry(0, 1, literal(5))}, moves},
      {"key from another value", {entry(0, 0, literal(1)), entry(0, 1, literal(5))}, moves},
      {"key from the other literal", {entry(1, 0, input(0))}, moves},
      {"key read from an entity",
       [] {
         Sets s{entry(1, 0, ResidentRowCreateValueInput::of_literal(ScalarValue::null()))};
         s[0].entity = ResidentMergeEntitySource{0, 0};
         return s;
       }(),
       moves},
      // An item's entries are of one mode, ascending by name.
      {"entries out of order",
       {entry(0, 1, literal(5)), entry(0, 0, input(0))},
       "resident conditional MERGE property SETs are out of order"},
      {"a map entry in a replacing item",
       {entry(0, 0, input(0)), entry(0, 1, literal(5), Mode::MapEntry)},
       "resident conditional MERGE property SETs are out of order"},
      // An assignment of a key stays refused beside a replacing item.
      {"an assignment of the key after it",
       {entry(0, 0, input(0)), entry(0, 0, input(0), Mode::Assign, 1)},
       "resident conditional MERGE property SET writes a MERGE key"},
      // A merging map may write its own key back with the value it matched
      // by, nothing else.
      {"a map writing its own key back", {entry(0, 0, input(0), Mode::MapEntry)}, nullptr},
      {"a relationship's map writing a node key's name", {entry(2, 0, literal(7), Mode::MapEntry)}, nullptr},
      {"a map writing the key with another value", {entry(0, 0, literal(1), Mode::MapEntry)}, writes_key},
      {"a map writing the other node's key", {entry(0, 0, literal(2), Mode::MapEntry)}, writes_key},
      {"an assignment writing the key back", {entry(0, 0, input(0), Mode::Assign)}, writes_key},
      // An entry of the row's own map reads an input key, in a map item.
      {"a row's entry", {row_entry(entry(0, 0, input(0))), row_entry(entry(0, 1, input(0)))}, nullptr},
      {"a row's entry from a literal", {row_entry(entry(0, 0, input(0))), row_entry(entry(0, 1, literal(1)))}, invalid},
      {"a row's entry assigned", {row_entry(entry(0, 1, input(0), Mode::Assign))}, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResidentMergeRequest q = request();
    q.property_sets = c.sets;
    number(q);
    merge_test::expect_verdict(q.validate(), ErrorCode::GpuAdmissionFailure, c.error);
  }
  // A key of another relationship clause keeps a relationship's replacing
  // item to it too.
  ResidentMergeRequest keyed = request();
  keyed.commands[2].keys = {ResidentRowCreateProperty{literal(3), 1}};
  keyed.property_sets = {entry(2, 2, literal(1))};
  number(keyed);
  auto valid = keyed.validate();
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error().message(), moves);
  keyed.property_sets = {entry(2, 1, literal(3)), entry(2, 2, literal(1))};
  number(keyed);
  EXPECT_TRUE(keyed.validate());
}

TEST(ResidentMergeReplace, TheModeJoinsTheFingerprint) {
  ResidentMergeRequest replacing = request();
  replacing.property_sets = {entry(2, 1, literal(1)), entry(2, 2, literal(2))};
  number(replacing);
  ResidentMergeRequest adding = replacing;
  for (auto& s : adding.property_sets) s.mode = Mode::MapEntry;
  ASSERT_TRUE(adding.seal());
  EXPECT_NE(replacing.fingerprint, adding.fingerprint);
  // A changed mode under the old digest is refused.
  adding.fingerprint = replacing.fingerprint;
  auto valid = adding.validate();
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error().code(), ErrorCode::CorruptStorage);
  // So is an entry turned into one of the row's own map.
  ResidentMergeRequest row = request();
  row.property_sets = {entry(2, 1, input(0))};
  number(row);
  ResidentMergeRequest own = row;
  own.property_sets[0].row_entry = true;
  ASSERT_TRUE(own.seal());
  EXPECT_NE(row.fingerprint, own.fingerprint);
  own.fingerprint = row.fingerprint;
  valid = own.validate();
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error().code(), ErrorCode::CorruptStorage);
}

TEST(ResidentMergeReplace, ARowHoldsTheKeysItWasGiven) {
  ResidentRowMutationInputs inputs;
  inputs.add(0, ScalarValue::integer(1));
  inputs.add(2, ScalarValue::null());
  inputs.end_row();
  inputs.end_row();
  inputs.add(1, ScalarValue::integer(3));
  inputs.end_row();
  const std::vector<std::vector<bool>> holds = {{true, false, true}, {false, false, false}, {false, true, false}};
  for (std::uint64_t row = 0; row < 3; ++row)
    for (std::uint16_t key = 0; key < 3; ++key)
      EXPECT_EQ(resident_merge_row_holds(inputs, row, key), holds[row][key]) << row << " " << key;
}

}  // namespace
}  // namespace qv::execution::resident_merge_replace_test

// A node MERGE key read from the node a MATCH clause bound on the row
// (`MATCH (a:A {k: 1}) MERGE (b:B {k: a.k})`): the request's rules for it and
// its place in the fingerprint.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "execution/backend/resident_merge.h"
#include "execution/merge_builders.h"

namespace qv::execution::resident_merge_key_sources_test {
namespace {

using Command = ResidentRowBoundRelationshipCommand;
using types::ScalarValue;

// One empty row; a MATCH of a node by k = 1, then a node MERGE whose key k
// reads the matched node's k.
ResidentMergeRequest request() {
  ResidentMergeRequest q;
  q.inputs.end_row();
  q.property_names = {"k"};
  q.property_ids = {std::nullopt};
  q.label_names = {"A", "B"};
  q.label_ids = {std::nullopt, std::nullopt};
  for (std::uint16_t c = 0; c < 2; ++c) {
    Command k;
    k.slot = c;
    k.kind = c == 0 ? Command::Kind::NodeMatch : Command::Kind::MergeNode;
    k.labels = {c};
    k.keys = {ResidentRowCreateProperty{
        ResidentRowCreateValueInput::of_literal(c == 0 ? ScalarValue::integer(1) : ScalarValue::null()), 0}};
    if (c == 1) k.key_entities = {ResidentMergeEntitySource{0, 0}};
    q.commands.push_back(std::move(k));
  }
  merge_test::frame(q);
  return q;
}

TEST(ResidentMergeKeySources, AKeyReadsOnlyANodeAnEarlierMatchBound) {
  constexpr auto kNoMatch = "resident bound-relationship dynamic property reads an out-of-scope entity";
  constexpr auto kSource = "resident bound-relationship dynamic property binding has an invalid source";
  struct Case {
    const char* name;
    std::function<void(ResidentMergeRequest&)> change;
    const char* error;  // none: accepted
  };
  const std::vector<Case> cases = {
      {"the matched node's property", [](auto&) {}, nullptr},
      {"no key read", [](auto& q) { q.commands[1].key_entities[0].reset(); },
       "resident MERGE key literal must not be null"},
      {"the clause's own node", [](auto& q) { q.commands[1].key_entities[0]->slot = 1; }, kNoMatch},
      {"a node another MERGE bound", [](auto& q) { q.commands[0].kind = Command::Kind::MergeNode; }, kNoMatch},
      {"a property outside the table", [](auto& q) { q.commands[1].key_entities[0]->property = 1; }, kNoMatch},
      {"a value beside the read",
       [](auto& q) { q.commands[1].keys[0].value = ResidentRowCreateValueInput::of_literal(ScalarValue::integer(1)); },
       kSource},
      {"more reads than keys", [](auto& q) { q.commands[1].key_entities.resize(2); },
       "resident bound-relationship dynamic property binding names an invalid property"},
      {"a read on the MATCH",
       [](auto& q) {
         q.commands[0].key_entities = {ResidentMergeEntitySource{0, 0}};
       },
       "resident bound-relationship dynamic property binding must target MERGE"},
  };
  merge_test::expect_rules(cases, [] { return request(); });
  // The read joins the fingerprint: the same fields without it hash
  // otherwise.
  ResidentMergeRequest read = request();
  ResidentMergeRequest unread = request();
  unread.commands[1].key_entities.clear();
  ASSERT_TRUE(read.seal());
  ASSERT_TRUE(unread.seal());
  EXPECT_NE(read.fingerprint, unread.fingerprint);
}

// The same MERGE with its key computed: `k: a.k * 2 + r.d`.
ResidentMergeRequest computed() {
  ResidentMergeRequest q = request();
  q.input_keys = {"d"};
  q.inputs = {};
  q.inputs.add(0, ScalarValue::integer(5));
  q.inputs.end_row();
  using E = ResidentQuantifierExpression;
  ResidentMergeKeyProgram program;
  program.reads = {ResidentMergeKeyRead{ResidentMergeEntitySource{0, 0}, 0}, ResidentMergeKeyRead{std::nullopt, 0}};
  program.expression = E::of_binary(E::of_binary(E::of_slot(0), ResidentQuantifierBinary::Multiply,
                                                 E::of_literal(ResidentQuantifierValue::of_integer(2))),
                                    ResidentQuantifierBinary::Add, E::of_slot(1));
  q.commands[1].key_entities.clear();
  q.commands[1].key_programs = {std::move(program)};
  merge_test::frame(q);
  return q;
}

TEST(ResidentMergeKeySources, AComputedKeyReadsTheRowAndNodesEarlierMatchesBound) {
  constexpr auto kNoEntity = "resident bound-relationship dynamic property reads an out-of-scope entity";
  constexpr auto kSource = "resident bound-relationship dynamic property binding has an invalid source";
  constexpr auto kArithmetic = "resident MERGE key program admits only arithmetic";
  struct Case {
    const char* name;
    std::function<void(ResidentMergeRequest&)> change;
    const char* error;  // none: accepted
  };
  const std::vector<Case> cases = {
      {"arithmetic over the node and the row", [](auto&) {}, nullptr},
      {"a program on the MATCH", [](auto& q) { q.commands[0].key_programs = {q.commands[1].key_programs[0]}; },
       "resident bound-relationship dynamic property binding must target MERGE"},
      {"more programs than keys", [](auto& q) { q.commands[1].key_programs.resize(2); },
       "resident bound-relationship dynamic property binding names an invalid property"},
      {"a value beside the program",
       [](auto& q) { q.commands[1].keys[0].value = ResidentRowCreateValueInput::of_literal(ScalarValue::integer(1)); },
       kSource},
      {"a read and a program",
       [](auto& q) {
         q.commands[1].key_entities = {ResidentMergeEntitySource{0, 0}};
       },
       kSource},
      {"the clause's own node", [](auto& q) { q.commands[1].key_programs[0]->reads[0].entity->slot = 1; }, kNoEntity},
      {"a node another MERGE bound", [](auto& q) { q.commands[0].kind = Command::Kind::MergeNode; }, kNoEntity},
      {"an input key outside the table", [](auto& q) { q.commands[1].key_programs[0]->reads[1].input = 1; },
       "resident bound-relationship dynamic property reads an out-of-scope value slot"},
      {"a slot no read names",
       [](auto& q) {
         q.commands[1].key_programs[0]->expression.children[1] = ResidentQuantifierExpression::of_slot(2);
       },
       "resident MERGE key program reads a slot it does not name"},
      {"a comparison",
       [](auto& q) { q.commands[1].key_programs[0]->expression.binary = ResidentQuantifierBinary::Equal; },
       kArithmetic},
      {"a list literal",
       [](auto& q) {
         q.commands[1].key_programs[0]->expression.children[1] =
             ResidentQuantifierExpression::of_literal(ResidentQuantifierValue::of_list({}));
       },
       "resident MERGE key program literal is not a plain scalar"},
  };
  merge_test::expect_rules(cases, [] { return computed(); });
  // The program joins the fingerprint, and so does each of its reads.
  ResidentMergeRequest a = computed();
  ResidentMergeRequest b = computed();
  b.commands[1].key_programs[0]->reads[1].input = 0;
  b.commands[1].key_programs[0]->expression.binary = ResidentQuantifierBinary::Subtract;
  ResidentMergeRequest c = computed();
  std::swap(c.commands[1].key_programs[0]->reads[0], c.commands[1].key_programs[0]->reads[1]);
  ASSERT_TRUE(a.seal());
  ASSERT_TRUE(b.seal());
  ASSERT_TRUE(c.seal());
  EXPECT_NE(a.fingerprint, b.fingerprint);
  EXPECT_NE(a.fingerprint, c.fingerprint);
}

}  // namespace
}  // namespace qv::execution::resident_merge_key_sources_test

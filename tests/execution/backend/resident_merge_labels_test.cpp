// Node clauses without keys and label items of a MERGE request: a node
// clause may match by labels alone, and a label item may name a label the
// clauses match by only where its own node carries that label already (a
// SET that changes nothing, so no later row's match moves), or where only
// earlier clauses and later MERGE clauses of nodes (outside the item's own
// path) match by it, known to the catalog or not.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "execution/backend/resident_merge.h"
#include "execution/merge_builders.h"

namespace qv::execution::resident_merge_labels_test {
namespace {

using Command = ResidentRowBoundRelationshipCommand;
using types::ErrorCode;

// One empty row; `MERGE (a:A {k: 1}) MERGE (b:B)`, then the label items a
// case adds (labels A, B and C by slot). With `path`, the first clause is
// the first node of `MERGE (a:A {k: 1})-[:T]->(c:C)` (a, c, then the
// relationship) and the node MERGE of B follows.
ResidentMergeRequest request(const std::vector<ResidentRowBoundMergeLabelSet>& items, bool known = false,
                             bool path = false) {
  ResidentMergeRequest q;
  q.inputs.end_row();
  q.property_names = {"k"};
  q.property_ids = {std::nullopt};
  q.label_names = {"A", "B", "C"};
  q.label_ids = {std::nullopt, std::nullopt, std::nullopt};
  q.relationship_type_names = {"T"};
  q.relationship_type_ids = {std::nullopt};
  if (known) q.label_ids = {types::LabelId(1), types::LabelId(2), types::LabelId(3)};
  const auto node = [&](Command::Kind kind, std::uint16_t label, bool keyed, bool continues) {
    Command k;
    k.slot = static_cast<std::uint16_t>(q.commands.size());
    k.kind = kind;
    k.labels = {label};
    k.continues = continues;
    if (keyed)
      k.keys = {ResidentRowCreateProperty{ResidentRowCreateValueInput::of_literal(types::ScalarValue::integer(1)), 0}};
    q.commands.push_back(std::move(k));
  };
  if (path) {
    node(Command::Kind::PathNode, 0, true, false);
    node(Command::Kind::PathNode, 2, false, true);
    Command r;
    r.slot = 2;
    r.kind = Command::Kind::MergeRelationship;
    r.continues = true;
    r.start = 0;
    r.end = 1;
    q.commands.push_back(std::move(r));
  } else {
    node(Command::Kind::MergeNode, 0, true, false);
  }
  for (const auto& s : items)
    if (s.trigger == 0) q.label_sets.push_back(s);
  node(Command::Kind::MergeNode, 1, false, false);
  for (const auto& s : items)
    if (s.trigger != 0) q.label_sets.push_back(s);
  merge_test::frame(q);
  return q;
}

ResidentRowBoundMergeLabelSet item(std::uint16_t clause, std::vector<std::uint16_t> labels,
                                   ResidentRowBoundMergeBranch branch = ResidentRowBoundMergeBranch::OnMatch) {
  ResidentRowBoundMergeLabelSet s;
  s.trigger = clause;
  s.labels = std::move(labels);
  s.branch = branch;
  return s;
}

TEST(ResidentMergeLabels, AnItemMayNameOnlyItsOwnNodesMatchedLabel) {
  constexpr auto kMoves = "resident conditional MERGE label SET writes a MERGE label";
  struct Case {
    const char* name;
    std::vector<ResidentRowBoundMergeLabelSet> items;
    const char* error;   // none: accepted
    bool known = false;  // the catalog knows the labels
    bool path = false;   // the first clause is a path's first node
  };
  const std::vector<Case> cases = {
      {"no items: a clause without keys", {}, nullptr},
      {"a new label", {item(1, {2})}, nullptr},
      {"the clause's own label on a match", {item(0, {0})}, nullptr},
      {"the keyless clause's own label on a create", {item(1, {1}, ResidentRowBoundMergeBranch::OnCreate)}, nullptr},
      {"its own label beside a new one", {item(1, {2, 1})}, nullptr},
      // A label only earlier clauses, or later node MERGEs, match by: the
      // executor meets it as the host's later clauses do, whether the
      // catalog knows it or not.
      {"the label an earlier clause matches by", {item(1, {0})}, nullptr},
      {"a later clause's label", {item(0, {1})}, nullptr},
      {"its own label beside another clause's", {item(0, {0, 1})}, nullptr},
      {"a known label an earlier clause matches by", {item(1, {0})}, nullptr, true},
      {"a known label a later clause without keys matches by", {item(0, {1})}, nullptr, true},
      // A path's node: a later clause is met as after a node MERGE, but its
      // own path's nodes would meet the label on later rows only.
      {"a path's node naming a later clause's label", {item(0, {1})}, nullptr, false, true},
      {"a path's node naming its path's other node's label", {item(0, {2})}, kMoves, false, true},
      {"a path's node naming its own label", {item(0, {0})}, nullptr, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResidentMergeRequest q = request(c.items, c.known, c.path);
    ASSERT_TRUE(q.seal());
    merge_test::expect_verdict(q.validate(), ErrorCode::GpuAdmissionFailure, c.error);
  }
}

}  // namespace
}  // namespace qv::execution::resident_merge_labels_test

// Node clauses without keys and label items of a MERGE request: a node
// clause may match by labels alone, and a label item may name a label the
// clauses match by only where its own node carries that label already (a
// SET that changes nothing, so no later row's match moves), or where only
// earlier clauses and later node MERGEs with keys match by it.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "execution/backend/resident_merge.h"
#include "execution/merge_builders.h"

namespace qv::execution {
namespace {

using Command = ResidentRowBoundRelationshipCommand;
using types::ErrorCode;

// One empty row; `MERGE (a:A {k: 1}) MERGE (b:B)`, then the label items a
// case adds (labels A, B and C by slot).
ResidentMergeRequest request(const std::vector<ResidentRowBoundMergeLabelSet>& items, bool known = false) {
  ResidentMergeRequest q;
  q.inputs.end_row();
  q.property_names = {"k"};
  q.property_ids = {std::nullopt};
  q.label_names = {"A", "B", "C"};
  q.label_ids = {std::nullopt, std::nullopt, std::nullopt};
  if (known) q.label_ids = {types::LabelId(1), types::LabelId(2), types::LabelId(3)};
  for (std::uint16_t c = 0; c < 2; ++c) {
    Command k;
    k.slot = c;
    k.kind = Command::Kind::MergeNode;
    k.labels = {c};
    if (c == 0)
      k.keys = {ResidentRowCreateProperty{ResidentRowCreateValueInput::of_literal(types::ScalarValue::integer(1)), 0}};
    q.commands.push_back(std::move(k));
    for (const auto& s : items)
      if (s.trigger == c) q.label_sets.push_back(s);
  }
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
  };
  const std::vector<Case> cases = {
      {"no items: a clause without keys", {}, nullptr},
      {"a new label", {item(1, {2})}, nullptr},
      {"the clause's own label on a match", {item(0, {0})}, nullptr},
      {"the keyless clause's own label on a create", {item(1, {1}, ResidentRowBoundMergeBranch::OnCreate)}, nullptr},
      {"its own label beside a new one", {item(1, {2, 1})}, nullptr},
      {"the label another clause matches by", {item(1, {0})}, kMoves},
      {"a later clause's label", {item(0, {1})}, kMoves},
      {"its own label beside another clause's", {item(0, {0, 1})}, kMoves},
      // A known label only earlier clauses, or later node MERGEs with keys,
      // match by: the executor meets it as the host's later clauses do.
      {"a known label an earlier clause matches by", {item(1, {0})}, nullptr, true},
      {"a known label a later clause without keys matches by", {item(0, {1})}, kMoves, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResidentMergeRequest q = request(c.items, c.known);
    ASSERT_TRUE(q.seal());
    merge_test::expect_verdict(q.validate(), ErrorCode::GpuAdmissionFailure, c.error);
  }
}

}  // namespace
}  // namespace qv::execution

// A MATCH with relationship steps before the MERGE clauses, as a resident
// request: the step's clauses only match (a row none of its paths holds is
// dropped, nothing is created), precede every write, and name their types;
// the publication check holds a backend's rows to that.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "execution/backend/resident_merge.h"
#include "execution/merge_builders.h"

namespace qv::execution::resident_merge_steps_test {
namespace {

using Command = ResidentRowBoundRelationshipCommand;
using types::ErrorCode;

// Two empty rows; `MATCH (a:A) MATCH (a)-[:T|U]->(b) MERGE (a)-[:R]->(b)`:
// the node MATCH, the step's own end node, the step, then the MERGE.
ResidentMergeRequest step_request() {
  ResidentMergeRequest q;
  q.inputs.end_row();
  q.inputs.end_row();
  q.label_names = {"A"};
  q.label_ids = {std::nullopt};
  q.relationship_type_names = {"T", "U", "R"};
  q.relationship_type_ids = {std::nullopt, std::nullopt, std::nullopt};
  for (std::uint16_t c = 0; c < 4; ++c) {
    Command k;
    k.slot = c;
    k.start = 0;
    k.end = 1;
    q.commands.push_back(std::move(k));
  }
  q.commands[0].kind = Command::Kind::NodeMatch;
  q.commands[0].labels = {0};
  q.commands[1].kind = Command::Kind::PathNode;
  q.commands[1].matches_only = true;
  q.commands[2].kind = Command::Kind::MergeRelationship;
  q.commands[2].matches_only = true;
  q.commands[2].continues = true;
  q.commands[2].relationship_types = {0, 1};
  q.commands[3].kind = Command::Kind::MergeRelationship;
  q.commands[3].relationship_type = 2;
  merge_test::frame(q);
  EXPECT_TRUE(q.seal());
  return q;
}

TEST(ResidentMergeSteps, RequestRulesAndFingerprint) {
  using Change = std::function<void(ResidentMergeRequest&)>;
  struct Case {
    const char* name;
    Change change;
    const char* error;  // none: accepted
  };
  const char* step = "resident MERGE MATCH step is not a path that only matches";
  const char* typed = "resident bound-relationship MATCH types must be sorted, unique, and in bounds";
  const std::vector<Case> cases = {
      {"the step as written", [](auto&) {}, nullptr},
      {"one type", [](auto& q) { q.commands[2].relationship_types = {0}; }, nullptr},
      {"between two matched nodes",
       [](auto& q) {
         q.commands[1].kind = Command::Kind::NodeMatch;
         q.commands[1].matches_only = false;
         q.commands[2].continues = false;
       },
       nullptr},
      // `MATCH (a:A)-[:T|U]->(b)-[:T|U]->(c)`: the second step continues
      // the path from b to a node of its own.
      {"two steps",
       [](auto& q) {
         Command c = q.commands[1], r = q.commands[2];
         c.slot = 3;
         c.continues = true;
         r.slot = 4;
         r.start = 1;
         r.end = 3;
         q.commands.insert(q.commands.begin() + 3, {c, r});
         q.commands[5].slot = 5;
         merge_test::frame(q);
       },
       nullptr},
      {"a second step continuing from a write",
       [](auto& q) {
         Command c = q.commands[1], r = q.commands[2];
         c.slot = 4;
         c.continues = true;
         r.slot = 5;
         r.start = 1;
         r.end = 4;
         q.commands.insert(q.commands.end(), {c, r});
         merge_test::frame(q);
       },
       "resident MERGE MATCH clauses must precede every write"},
      {"after a write", [](auto& q) { q.commands[0].kind = Command::Kind::MergeNode; },
       "resident MERGE MATCH clauses must precede every write"},
      {"the step's node without its step", [](auto& q) { q.commands[2].continues = false; }, step},
      {"the step's node matched, its relationship merged",
       [](auto& q) {
         q.commands[2].matches_only = false;
         q.commands[2].relationship_types.clear();
       },
       step},
      {"a MERGE continuing the step", [](auto& q) { q.commands[3].continues = true; }, step},
      {"a node clause that only matches", [](auto& q) { q.commands[0].matches_only = true; }, step},
      {"no types", [](auto& q) { q.commands[2].relationship_types.clear(); }, typed},
      {"types descending",
       [](auto& q) {
         q.commands[2].relationship_types = {1, 0};
         q.commands[2].relationship_type = 1;
       },
       typed},
      {"a type twice",
       [](auto& q) {
         q.commands[2].relationship_types = {0, 0};
       },
       typed},
      {"its type not the first", [](auto& q) { q.commands[2].relationship_type = 1; }, typed},
      {"a type past the names",
       [](auto& q) {
         q.commands[2].relationship_types = {0, 3};
       },
       typed},
      {"types on a MERGE", [](auto& q) { q.commands[3].relationship_types = {2}; }, typed},
      {"an item on the step",
       [](auto& q) {
         q.property_names = {"p"};
         q.property_ids = {std::nullopt};
         ResidentRowBoundMergePropertySet s;
         s.trigger = 2;
         s.branch = ResidentRowBoundMergeBranch::OnMatch;
         s.source = ResidentRowCreateValueInput::of_literal(types::ScalarValue::integer(1));
         q.property_sets.push_back(s);
         merge_test::number(q);
       },
       "resident conditional property SET must target a node or relationship MERGE command"},
  };
  merge_test::expect_rules(cases, [] { return step_request(); });
  // A step that only matches is another request than a MERGE of the path,
  // and its types are part of it.
  ResidentMergeRequest merged = step_request();
  merged.commands[1].matches_only = merged.commands[2].matches_only = false;
  merged.commands[2].relationship_types.clear();
  ASSERT_TRUE(merged.seal());
  ResidentMergeRequest one_type = step_request();
  one_type.commands[2].relationship_types = {0};
  ASSERT_TRUE(one_type.seal());
  EXPECT_NE(step_request().fingerprint, merged.fingerprint);
  EXPECT_NE(step_request().fingerprint, one_type.fingerprint);
}

ResidentMergeOutcome stored(std::uint32_t row, std::uint64_t base) { return {false, false, row, base + row}; }
ResidentMergeOutcome created(std::uint64_t identity) { return {false, true, std::nullopt, identity}; }
ResidentMergeOutcome local(std::uint64_t identity) { return {false, false, std::nullopt, identity}; }
constexpr ResidentMergeOutcome kDropped{true, false, std::nullopt, 0};

// The receipts a result implies: a clause meets the rows no MATCH dropped
// before its path (a path's clauses meet the same rows).
void receipt(ResidentMergeResult& r, const ResidentMergeRequest& q) {
  const std::uint64_t rows = r.lineage.empty() ? q.inputs.size() : r.lineage.size();
  r.receipts.clear();
  const auto add = [&](const ResidentExecutionObligation& o, std::uint64_t in, std::uint64_t out) {
    r.receipts.push_back({q.execution, o, in, out, ResidentDeviceCompletion::CpuReference});
  };
  add(q.selection_obligation, q.inputs.size(), rows);
  std::vector<bool> dropped(rows, false);
  std::uint64_t alive = rows;
  for (std::size_t first = 0, last = 0; first < q.commands.size(); first = last) {
    for (last = first + 1; last < q.commands.size() && q.commands[last].continues; ++last) {}
    const std::uint64_t met = alive;
    std::vector<std::uint64_t> made(last - first, 0);
    for (std::uint64_t i = 0; i < rows; ++i)
      for (std::size_t c = first; c < last; ++c) {
        const ResidentMergeOutcome& o = r.outcomes[c * rows + i];
        made[c - first] += o.created ? 1 : 0;
        if (o.absent && !dropped[i]) {
          dropped[i] = true;
          --alive;
        }
      }
    for (std::size_t c = first; c < last; ++c) {
      add(q.commands[c].select_obligation, met, alive - made[c - first]);
      add(q.commands[c].effect_obligation, met, made[c - first]);
    }
  }
  const std::uint64_t reads = merge_test::stored_reads(r, q);
  add(q.read_set_obligation, reads, reads);
  add(q.output_obligation, rows, alive);
}

// Row 0's a (node row 1) reaches b (row 4) by relationship row 7, and the
// MERGE creates R 20; row 1's a (row 2) has no step, which drops the row.
TEST(ResidentMergeSteps, PublicationHoldsAStepToMatchingAlone) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> lineage;
    std::vector<ResidentMergeOutcome> outcomes;  // clause-major over the work rows
    const char* error;                           // none: accepted
    Command::Walk walk = Command::Walk::Outgoing;
  };
  const auto node = [](std::uint32_t row) { return stored(row, 1000); };
  const auto edge = [](std::uint32_t row) { return stored(row, 2000); };
  const char* order = "resident MERGE binds several matches of a row out of the host's order";
  const std::vector<Case> cases = {
      {"a step dropping a row",
       {},
       {node(1), node(2), node(4), kDropped, edge(7), kDropped, created(20), kDropped},
       nullptr},
      {"the step's node created",
       {},
       {node(1), node(2), node(4), created(10), edge(7), kDropped, created(20), kDropped},
       "resident bound-relationship node MATCH has invalid provenance"},
      {"the step's relationship created",
       {},
       {node(1), node(2), node(4), node(5), edge(7), created(21), created(20), kDropped},
       "resident bound-relationship fabricated a relationship despite an eligible match"},
      {"a path dropped at its node alone",
       {},
       {node(1), node(2), node(4), kDropped, edge(7), edge(8), created(20), kDropped},
       "resident bound-relationship lineage is not ordered by parent row"},
      {"a path dropped at its relationship alone",
       {},
       {node(1), node(2), node(4), node(5), edge(7), kDropped, created(20), kDropped},
       "resident MERGE path is neither matched nor created whole"},
      // Row 0's two paths, then the MERGE over each: in path order (the end
      // node's identity, then the relationship's).
      {"two paths of a row, a MERGE over each",
       {0, 0, 1},
       {node(1), node(1), node(2), node(4), node(5), kDropped, edge(9), edge(7), kDropped, created(20), created(21),
        kDropped},
       nullptr},
      // Both work rows join 1 to 4: the second meets what the first made.
      {"one end by two relationships",
       {0, 0, 1},
       {node(1), node(1), node(2), node(4), node(4), kDropped, edge(7), edge(9), kDropped, created(20), local(20),
        kDropped},
       nullptr},
      {"one end by two relationships, the MERGE creating twice",
       {0, 0, 1},
       {node(1), node(1), node(2), node(4), node(4), kDropped, edge(7), edge(9), kDropped, created(20), created(21),
        kDropped},
       "resident bound-relationship fabricated a relationship despite an eligible match"},
      {"two paths out of path order",
       {0, 0, 1},
       {node(1), node(1), node(2), node(5), node(4), kDropped, edge(7), edge(9), kDropped, created(20), created(21),
        kDropped},
       order},
      // A step without a direction meets both ways' relationships; its
      // paths still come in path order.
      {"two paths without a direction",
       {0, 0, 1},
       {node(1), node(1), node(2), node(4), node(5), kDropped, edge(9), edge(7), kDropped, created(20), created(21),
        kDropped},
       nullptr,
       Command::Walk::Undirected},
      {"two paths without a direction out of path order",
       {0, 0, 1},
       {node(1), node(1), node(2), node(5), node(4), kDropped, edge(7), edge(9), kDropped, created(20), created(21),
        kDropped},
       order,
       Command::Walk::Undirected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResidentMergeRequest q = step_request();
    q.commands[2].walk = c.walk;
    ASSERT_TRUE(q.seal());
    ASSERT_TRUE(q.validate()) << q.validate().error().message();
    ResidentMergeResult r = ResidentMergeResult::for_request(q, ResidentDeviceCompletion::CpuReference);
    r.outcomes = c.outcomes;
    r.lineage = c.lineage;
    receipt(r, q);
    merge_test::expect_verdict(
        ResidentMergeResult::validate_for_publication(std::move(r), q, ResidentMutationBackend::Cpu, 10, 10),
        ErrorCode::CorruptStorage, c.error);
  }
}

}  // namespace
}  // namespace qv::execution::resident_merge_steps_test

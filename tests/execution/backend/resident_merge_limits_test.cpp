// A MERGE request's candidate limits: the request's rules for them, the
// fingerprint that covers them, and the publication check that holds a
// backend's matches to them.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "execution/backend/resident_merge.h"
#include "execution/merge_builders.h"
#include "execution/backend/resident_merge_limits.h"

namespace qv::execution::resident_merge_limits_test {
namespace {

using Command = ResidentRowBoundRelationshipCommand;
using types::ErrorCode;

// Three empty rows; `MERGE (a {k: 1}) MERGE (b {k: 2}) MERGE (a)-[:T]->(b)`.
ResidentMergeRequest pair_request(std::vector<std::uint64_t> limits) {
  ResidentMergeRequest q;
  for (int i = 0; i < 3; ++i) q.inputs.end_row();
  q.property_names = {"k"};
  q.property_ids = {std::nullopt};
  q.relationship_type_names = {"T"};
  q.relationship_type_ids = {std::nullopt};
  for (std::uint16_t c = 0; c < 3; ++c) {
    Command k;
    k.slot = c;
    if (c < 2) {
      k.kind = Command::Kind::MergeNode;
      k.keys = {
          ResidentRowCreateProperty{ResidentRowCreateValueInput::of_literal(types::ScalarValue::integer(c + 1)), 0}};
    } else {
      k.kind = Command::Kind::MergeRelationship;
      k.start = 0;
      k.end = 1;
    }
    q.commands.push_back(std::move(k));
  }
  merge_test::frame(q);
  q.candidate_limits = std::move(limits);
  // The image the results below read: 10 node and 10 relationship rows.
  q.capacities.node_domain = 10;
  q.capacities.relationship_domain = 10;
  EXPECT_TRUE(q.seal());
  return q;
}

using merge_test::receipt;

ResidentMergeOutcome node(std::uint32_t row) { return {false, false, row, 1000 + row}; }
ResidentMergeOutcome edge(std::uint32_t row) { return {false, false, row, 2000 + row}; }
ResidentMergeOutcome created(std::uint64_t identity) { return {false, true, std::nullopt, identity}; }
ResidentMergeOutcome local(std::uint64_t identity) { return {false, false, std::nullopt, identity}; }

TEST(ResidentMergeCandidateLimits, RequestRules) {
  struct Case {
    const char* name;
    std::function<void(ResidentMergeRequest&)> change;
    const char* error;  // none: accepted
  };
  const char* unaligned =
      "resident bound-relationship semantics and candidate bounds must align with one output-free generalized command "
      "stream";
  const char* broken = "resident bound-relationship command candidate limit is incompatible with its semantics";
  const std::vector<Case> cases = {
      {"none", [](auto& q) { q.candidate_limits.clear(); }, nullptr},
      {"one per clause", [](auto&) {}, nullptr},
      {"a MATCH that can match nothing",
       [](auto& q) {
         q.commands[0].kind = Command::Kind::NodeMatch;
         q.candidate_limits[0] = 0;
       },
       nullptr},
      {"one short", [](auto& q) { q.candidate_limits.pop_back(); }, unaligned},
      {"one too many", [](auto& q) { q.candidate_limits.push_back(1); }, unaligned},
      // A MERGE may match what the statement created, stored or not.
      {"a node MERGE of none", [](auto& q) { q.candidate_limits[1] = 0; }, broken},
      {"a relationship MERGE of none", [](auto& q) { q.candidate_limits[2] = 0; }, broken},
      {"a CREATE of two",
       [](auto& q) {
         q.commands[2].kind = Command::Kind::CreateRelationship;
         q.candidate_limits[2] = 2;
       },
       broken},
  };
  merge_test::expect_rules(cases, [] { return pair_request({1, 3, 1}); });
}

TEST(ResidentMergeCandidateLimits, FingerprintCoversThem) {
  const ResidentMergeRequest none = pair_request({});
  const ResidentMergeRequest ones = pair_request({1, 1, 1});
  const ResidentMergeRequest more = pair_request({1, 2, 1});
  EXPECT_NE(none.fingerprint, ones.fingerprint);
  EXPECT_NE(ones.fingerprint, more.fingerprint);
  // A request whose limits changed after sealing is refused.
  ResidentMergeRequest moved = ones;
  moved.candidate_limits[1] = 5;
  auto valid = moved.validate();
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error().code(), ErrorCode::CorruptStorage);
}

TEST(ResidentMergeCandidateLimits, PublicationHoldsStoredMatchesToThem) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> limits;
    Command::Walk walk;
    std::vector<ResidentMergeOutcome> outcomes;  // clause-major, three rows
    const char* error;                           // none: accepted
  };
  const char* nodes = "resident bound node MERGE omitted a parent expansion or exceeded its candidate bound";
  const char* relationships = "resident bound-relationship parent exceeded its candidate bound";
  const auto out = Command::Walk::Outgoing;
  const auto both = Command::Walk::Undirected;
  const std::vector<Case> cases = {
      {"one stored node on every row",
       {1, 1, 1},
       out,
       {node(1), node(1), node(1), node(2), node(2), node(2), edge(5), edge(5), edge(5)},
       nullptr},
      {"two stored nodes under a limit of one",
       {1, 1, 2},
       out,
       {node(1), node(3), node(1), node(2), node(2), node(2), edge(5), edge(6), edge(5)},
       nodes},
      {"two stored nodes under a limit of two",
       {2, 1, 2},
       out,
       {node(1), node(3), node(1), node(2), node(2), node(2), edge(5), edge(6), edge(5)},
       nullptr},
      {"two relationships between one pair under a limit of one",
       {1, 1, 1},
       out,
       {node(1), node(1), node(1), node(2), node(2), node(2), edge(5), edge(6), edge(5)},
       relationships},
      {"two relationships between one pair under a limit of two",
       {1, 1, 2},
       out,
       {node(1), node(1), node(1), node(2), node(2), node(2), edge(5), edge(6), edge(5)},
       nullptr},
      {"one relationship for each of two pairs",
       {1, 2, 1},
       out,
       {node(1), node(1), node(1), node(2), node(3), node(2), edge(5), edge(6), edge(5)},
       nullptr},
      // Without a direction (a, b) and (b, a) are one pair of nodes.
      {"a pair met both ways round, directed",
       {2, 2, 1},
       out,
       {node(1), node(2), node(1), node(2), node(1), node(2), edge(5), edge(6), edge(5)},
       nullptr},
      {"a pair met both ways round, undirected",
       {2, 2, 1},
       both,
       {node(1), node(2), node(1), node(2), node(1), node(2), edge(5), edge(6), edge(5)},
       relationships},
      // What the statement created is matched beside the stored entities
      // (a MERGE of constant keys creates on its first row or none, and
      // every later row meets what it made: the relationship here).
      {"created and stored matches",
       {1, 1, 1},
       out,
       {node(1), node(1), node(1), node(2), node(2), node(2), created(20), local(20), edge(5)},
       nullptr},
      {"limits of as many as there are rows",
       {3, 3, 3},
       out,
       {node(1), node(3), node(4), node(2), node(2), node(2), edge(5), edge(6), edge(7)},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResidentMergeRequest q = pair_request(c.limits);
    q.commands[2].walk = c.walk;
    ASSERT_TRUE(q.seal());
    ASSERT_TRUE(q.validate()) << q.validate().error().message();
    ResidentMergeResult r = ResidentMergeResult::for_request(q, ResidentDeviceCompletion::CpuReference);
    r.outcomes = c.outcomes;
    receipt(r, q);
    auto checked = ResidentMergeResult::validate_for_publication(std::move(r), q, ResidentMutationBackend::Cpu, 10, 10);
    if (!c.error) {
      EXPECT_TRUE(checked) << checked.error().message();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().code(), ErrorCode::CorruptStorage);
    EXPECT_EQ(checked.error().message(), c.error);
  }
  // A MATCH that can match nothing refuses a result matching a stored node.
  ResidentMergeRequest q = pair_request({0, 1, 1});
  q.commands[0].kind = Command::Kind::NodeMatch;
  ASSERT_TRUE(q.seal());
  ASSERT_TRUE(q.validate()) << q.validate().error().message();
  ResidentMergeResult r = ResidentMergeResult::for_request(q, ResidentDeviceCompletion::CpuReference);
  r.outcomes = {node(1), node(1), node(1), node(2), node(2), node(2), edge(5), edge(5), edge(5)};
  receipt(r, q);
  const auto matched =
      ResidentMergeResult::validate_for_publication(std::move(r), q, ResidentMutationBackend::Cpu, 10, 10);
  ASSERT_FALSE(matched);
  EXPECT_EQ(matched.error().code(), ErrorCode::CorruptStorage);
  EXPECT_EQ(matched.error().message(),
            "resident bound-relationship node lineage is not stable parent-major unique order");
}

// `UNWIND $rows AS r MATCH (m:A {k: r.a}) MERGE (x:B {k: r.a}) MERGE
// (m)-[e:T]->(x)` over the rows 1 and 2; `second` is x's clause (a MATCH in
// the MERGE's place), `walk` e's.
ResidentMergeRequest matched_pair(Command::Kind second, Command::Walk walk, std::vector<std::uint64_t> limits) {
  std::vector<Command> commands = {merge_test::keyed_node(Command::Kind::NodeMatch, 0, 0, 0),
                                   merge_test::keyed_node(second, 1, 1, 0), merge_test::merge_between(2, 0, 1)};
  commands[2].walk = walk;
  return merge_test::over_two_rows(std::move(commands), std::move(limits));
}

// The replay and the payload's check hold a run's stored matches to the
// request's limits through one rule: over a table of limits and of
// lineages (rows a MATCH splits or drops), both accept, or both refuse
// with the clause's text.
TEST(ResidentMergeCandidateLimits, BothRoadsHoldStoredMatchesToThemAlike) {
  struct Case {
    const char* name;
    Command::Kind second;
    Command::Walk walk;
    std::vector<std::uint64_t> limits;
    std::vector<std::uint64_t> lineage;          // none: one work row per input row
    std::vector<ResidentMergeOutcome> outcomes;  // clause-major over the work rows
    const char* error;                           // none: accepted
  };
  const char* matches = "resident bound-relationship node lineage is not stable parent-major unique order";
  const char* nodes = "resident bound node MERGE omitted a parent expansion or exceeded its candidate bound";
  const char* relationships = "resident bound-relationship parent exceeded its candidate bound";
  const auto merge = Command::Kind::MergeNode;
  const auto match = Command::Kind::NodeMatch;
  const auto out = Command::Walk::Outgoing;
  const auto both = Command::Walk::Undirected;
  const ResidentMergeOutcome gone{true, false, std::nullopt, 0};
  // clang-format off
  const std::vector<Case> cases = {
      {"each row's MATCH binds a stored node of its own", merge, out, {2, 2, 1}, {},
       {node(0), node(2), node(1), node(3), created(20), created(21)}, nullptr},
      {"two stored nodes under a MATCH limit of one", merge, out, {1, 2, 1}, {},
       {node(0), node(2), node(1), node(3), created(20), created(21)}, matches},
      {"one stored node on both rows under a MATCH limit of one", merge, out, {1, 2, 1}, {},
       {node(0), node(0), node(1), node(3), created(20), created(21)}, nullptr},
      {"two stored nodes under a MERGE limit of one", merge, out, {2, 1, 1}, {},
       {node(0), node(2), node(1), node(3), created(20), created(21)}, nodes},
      // The first row's MATCH binds two stored nodes, each on a work row of
      // its own.
      {"a row split by its MATCH, within the limit", merge, out, {3, 2, 1}, {0, 0, 1},
       {node(0), node(2), node(4), node(1), node(1), node(3), created(20), created(21), created(22)}, nullptr},
      {"a row split by its MATCH, past the limit", merge, out, {2, 2, 1}, {0, 0, 1},
       {node(0), node(2), node(4), node(1), node(1), node(3), created(20), created(21), created(22)}, matches},
      // The second MATCH drops a row of the split: its first clause's match
      // still counts.
      {"a split row a later MATCH drops, within the limits", match, out, {3, 2, 1}, {0, 0, 1},
       {node(0), node(2), node(4), node(1), gone, node(3), created(20), gone, created(21)}, nullptr},
      {"a split row a later MATCH drops, past the first's limit", match, out, {2, 2, 1}, {0, 0, 1},
       {node(0), node(2), node(4), node(1), gone, node(3), created(20), gone, created(21)}, matches},
      {"a split row a later MATCH drops, past the second's limit", match, out, {3, 1, 1}, {0, 0, 1},
       {node(0), node(2), node(4), node(1), gone, node(3), created(20), gone, created(21)}, matches},
      {"stored relationships between two pairs under a limit of one", merge, out, {2, 2, 1}, {},
       {node(0), node(2), node(1), node(3), edge(0), edge(1)}, nullptr},
      {"two stored relationships between one pair under a limit of one", merge, out, {1, 1, 1}, {},
       {node(0), node(0), node(1), node(1), edge(0), edge(1)}, relationships},
      {"two stored relationships between one pair under a limit of two", merge, out, {1, 1, 2}, {},
       {node(0), node(0), node(1), node(1), edge(0), edge(1)}, nullptr},
      // Without a direction (m, x) and (x, m) are one pair of nodes.
      {"a pair met both ways round, directed", merge, out, {2, 2, 1}, {},
       {node(0), node(1), node(1), node(0), edge(0), edge(1)}, nullptr},
      {"a pair met both ways round, undirected", merge, both, {2, 2, 1}, {},
       {node(0), node(1), node(1), node(0), edge(0), edge(1)}, relationships},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ResidentMergeRequest q = matched_pair(c.second, c.walk, c.limits);
    ASSERT_TRUE(q.validate()) << q.validate().error().message();
    ResidentMergeResult r = ResidentMergeResult::for_request(q, ResidentDeviceCompletion::CpuReference);
    r.outcomes = c.outcomes;
    r.lineage = c.lineage;
    receipt(r, q);
    merge_test::expect_both_roads(q, r, 8, 4, c.error);
  }
}

}  // namespace
}  // namespace qv::execution::resident_merge_limits_test

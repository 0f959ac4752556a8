// The work rows of a MERGE result whose node clause matched several nodes
// on a row: each match binds a row of its own, in the order the host finds
// them, and only while every clause before it is a MATCH. The publication
// check holds a backend's rows to that.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "execution/backend/resident_merge.h"
#include "execution/merge_builders.h"

namespace qv::execution::resident_merge_rows_test {
namespace {

using Command = ResidentRowBoundRelationshipCommand;
using types::ErrorCode;

// Two empty rows; `MATCH (a:A) MERGE (b:B) MERGE (a)-[:T]->(b)`, the first
// clause a `kind`.
ResidentMergeRequest request(Command::Kind first) {
  ResidentMergeRequest q;
  for (int i = 0; i < 2; ++i) q.inputs.end_row();
  q.label_names = {"A", "B"};
  q.label_ids = {std::nullopt, std::nullopt};
  q.relationship_type_names = {"T"};
  q.relationship_type_ids = {std::nullopt};
  for (std::uint16_t c = 0; c < 3; ++c) {
    Command k;
    k.slot = c;
    k.kind = c == 0 ? first : c == 1 ? Command::Kind::MergeNode : Command::Kind::MergeRelationship;
    if (c < 2) k.labels = {c};
    k.start = 0;
    k.end = 1;
    q.commands.push_back(std::move(k));
  }
  merge_test::frame(q);
  EXPECT_TRUE(q.seal());
  return q;
}

ResidentMergeOutcome node(std::uint32_t row) { return {false, false, row, 1000 + row}; }
ResidentMergeOutcome edge(std::uint32_t row) { return {false, false, row, 2000 + row}; }
ResidentMergeOutcome created(std::uint64_t identity) { return {false, true, std::nullopt, identity}; }
ResidentMergeOutcome local(std::uint64_t identity) { return {false, false, std::nullopt, identity}; }
constexpr ResidentMergeOutcome kDropped{true, false, std::nullopt, 0};

TEST(ResidentMergeWorkRows, PublicationHoldsThemToTheHostsRows) {
  struct Case {
    const char* name;
    Command::Kind first;
    std::vector<std::uint64_t> lineage;
    std::vector<ResidentMergeOutcome> outcomes;  // clause-major over the work rows
    const char* error;                           // none: accepted
  };
  const auto match = Command::Kind::NodeMatch;
  const auto merge = Command::Kind::MergeNode;
  const char* descent = "resident bound-relationship final row lineage is malformed";
  const std::vector<Case> cases = {
      // Row 0 matches A nodes 1 and 2, row 1 node 1; the first work row
      // creates the B node the later ones match.
      {"two matches of the first row",
       match,
       {0, 0, 1},
       {node(1), node(2), node(1), created(10), local(10), local(10), created(20), created(21), local(20)},
       nullptr},
      {"every row once, no lineage",
       match,
       {},
       {node(1), node(2), created(10), local(10), created(20), created(21)},
       nullptr},
      {"a MATCH dropping a row",
       match,
       {0, 0, 1},
       {node(1), node(2), kDropped, created(10), local(10), kDropped, created(20), created(21), kDropped},
       nullptr},
      // A node MERGE first: its matches of a row, the image's before the
      // statement's own.
      {"a MERGE's stored matches ascending",
       merge,
       {0, 0, 1},
       {node(1), node(2), node(1), created(10), local(10), local(10), created(20), created(21), local(20)},
       nullptr},
      {"an input row without a work row",
       match,
       {0, 0, 0},
       {node(1), node(2), node(3), created(10), local(10), local(10), created(20), created(21), created(22)},
       descent},
      {"work rows out of the input's order",
       match,
       {0, 1, 0},
       {node(1), node(1), node(2), created(10), local(10), local(10), created(20), local(20), created(21)},
       descent},
      {"as many work rows as input rows",
       match,
       {0, 1},
       {node(1), node(2), created(10), local(10), created(20), created(21)},
       descent},
      {"matches of a row descending",
       match,
       {0, 0, 1},
       {node(2), node(1), node(1), created(10), local(10), local(10), created(20), created(21), local(20)},
       "resident bound-relationship node lineage is not stable parent-major unique order"},
      {"a work row twice",
       match,
       {0, 0, 1},
       {node(1), node(1), node(2), node(5), node(5), node(5), edge(7), edge(7), edge(8)},
       "resident bound-relationship duplicated one complete match for a parent row"},
      {"a MERGE binding a row the MATCH dropped",
       match,
       {},
       {node(1), kDropped, created(10), local(10), created(20), kDropped},
       "resident bound node MERGE lineage names a foreign parent"},
      {"a MERGE's one stored node twice under two identities",
       merge,
       {0, 0, 1},
       {node(1),
        {false, false, 1u, 7},
        node(1),
        created(10),
        local(10),
        local(10),
        created(20),
        created(21),
        local(20)},
       "resident bound node MERGE duplicated one candidate for a parent row"},
      // Row 0's copies agree on A and differ first where B was created on
      // one and matched on the other: a creation is never one of several
      // matches.
      {"a creation beside a match",
       match,
       {0, 0, 1},
       {node(1), node(1), node(1), created(10), local(10), local(10), created(20), local(20), local(20)},
       "resident bound node MERGE forged zero-match creation leadership"},
      // The relationship clause differs first: after the node MERGE, which
      // writes, it may not bind several.
      {"several relationships of a row after a write",
       match,
       {0, 0, 1},
       {node(1), node(1), node(1), node(5), node(5), node(5), edge(7), edge(8), edge(7)},
       "resident MERGE binds several matches after a clause that writes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ResidentMergeRequest q = request(c.first);
    ASSERT_TRUE(q.validate()) << q.validate().error().message();
    ResidentMergeResult r = ResidentMergeResult::for_request(q, ResidentDeviceCompletion::CpuReference);
    r.outcomes = c.outcomes;
    r.lineage = c.lineage;
    merge_test::receipt(r, q);
    merge_test::expect_verdict(
        ResidentMergeResult::validate_for_publication(std::move(r), q, ResidentMutationBackend::Cpu, 10, 10),
        ErrorCode::CorruptStorage, c.error);
  }
}

// `MATCH (a:A), (b:B) MERGE (a)-[:T]->(b)` over two empty rows, the
// relationship walked `walk`.
ResidentMergeRequest matched_ends(Command::Walk walk) {
  ResidentMergeRequest q = request(Command::Kind::NodeMatch);
  q.commands[1].kind = Command::Kind::NodeMatch;
  q.commands[2].walk = walk;
  merge_test::frame(q);
  EXPECT_TRUE(q.seal());
  return q;
}

// A relationship clause only MATCHes precede binds each of its matches of
// a row on a row of its own, each relationship once; without a direction
// in ascending identity, as the host meets them either way round; never a
// creation beside a match.
TEST(ResidentMergeWorkRows, RelationshipMatchesBindARowEach) {
  const std::vector<ResidentMergeOutcome> ends = {node(1), node(1), node(2), node(5), node(5), node(5)};
  const auto with = [&](std::vector<ResidentMergeOutcome> relationships) {
    std::vector<ResidentMergeOutcome> all = ends;
    all.insert(all.end(), relationships.begin(), relationships.end());
    return all;
  };
  struct Case {
    const char* name;
    Command::Walk walk;
    std::vector<ResidentMergeOutcome> outcomes;
    const char* error;  // none: accepted
  };
  const char* order = "resident MERGE binds several matches of a row out of the host's order";
  const std::vector<Case> cases = {
      {"two relationships of the first row", Command::Walk::Outgoing, with({edge(8), edge(7), edge(9)}), nullptr},
      {"walked from the end", Command::Walk::Incoming, with({edge(7), edge(8), created(20)}), nullptr},
      {"undirected, ascending", Command::Walk::Undirected, with({edge(7), edge(8), edge(9)}), nullptr},
      {"undirected, in the walk's order", Command::Walk::Undirected, with({edge(8), edge(7), edge(9)}), order},
      {"one relationship twice", Command::Walk::Outgoing, with({edge(7), edge(7), edge(9)}),
       "resident bound-relationship duplicated one complete match for a parent row"},
      {"a creation beside a match", Command::Walk::Outgoing, with({edge(7), created(20), edge(9)}),
       "resident bound-relationship MERGE omitted or duplicated its zero-match create row"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ResidentMergeRequest q = matched_ends(c.walk);
    ASSERT_TRUE(q.validate()) << q.validate().error().message();
    ResidentMergeResult r = ResidentMergeResult::for_request(q, ResidentDeviceCompletion::CpuReference);
    r.outcomes = c.outcomes;
    r.lineage = {0, 0, 1};
    merge_test::receipt(r, q);
    merge_test::expect_verdict(
        ResidentMergeResult::validate_for_publication(std::move(r), q, ResidentMutationBackend::Cpu, 10, 10),
        ErrorCode::CorruptStorage, c.error);
  }
}

// `MATCH (a:A) MERGE (a)-[:T]->(b:B)` over two empty rows: the path's own
// node, then its relationship, walked `walk`, after a clause of `first`.
ResidentMergeRequest path(Command::Walk walk, Command::Kind first = Command::Kind::NodeMatch) {
  ResidentMergeRequest q = request(first);
  q.commands[1].kind = Command::Kind::PathNode;
  q.commands[2].continues = true;
  q.commands[2].walk = walk;
  merge_test::frame(q);
  EXPECT_TRUE(q.seal());
  return q;
}

// A path clause only MATCHes precede binds each path it matches on a row
// on a row of its own, in path order: its nodes' identities left to
// right, then its relationships'; never beside a creation, without a
// direction, or after a clause that writes.
TEST(ResidentMergeWorkRows, PathMatchesBindARowEachInPathOrder) {
  struct Case {
    const char* name;
    Command::Walk walk;
    Command::Kind first;
    std::vector<ResidentMergeOutcome> own, relationships;  // the second row's and the first row's two
    const char* error;                                     // none: accepted
  };
  const auto out = Command::Walk::Outgoing;
  const auto match = Command::Kind::NodeMatch;
  const char* order = "resident MERGE binds several matches of a row out of the host's order";
  const char* other = "resident MERGE binds several matches of a clause other than a node's";
  const std::vector<Case> cases = {
      {"nodes before relationships", out, match, {node(4), node(5), node(6)}, {edge(8), edge(7), edge(9)}, nullptr},
      {"one node, relationships ascending",
       out,
       match,
       {node(4), node(4), node(6)},
       {edge(7), edge(8), edge(9)},
       nullptr},
      {"walked from the end",
       Command::Walk::Incoming,
       match,
       {node(4), node(5), node(6)},
       {edge(8), edge(7), edge(9)},
       nullptr},
      {"relationships descending", out, match, {node(4), node(4), node(6)}, {edge(8), edge(7), edge(9)}, order},
      {"nodes descending", out, match, {node(5), node(4), node(6)}, {edge(7), edge(8), edge(9)}, order},
      {"undirected", Command::Walk::Undirected, match, {node(4), node(5), node(6)}, {edge(7), edge(8), edge(9)}, other},
      {"a creation beside a match",
       out,
       match,
       {node(4), created(20), node(6)},
       {edge(7), created(21), edge(9)},
       other},
      {"after a write",
       out,
       Command::Kind::MergeNode,
       {node(4), node(5), node(6)},
       {edge(7), edge(8), edge(9)},
       "resident MERGE binds several matches after a clause that writes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ResidentMergeRequest q = path(c.walk, c.first);
    ASSERT_TRUE(q.validate()) << q.validate().error().message();
    ResidentMergeResult r = ResidentMergeResult::for_request(q, ResidentDeviceCompletion::CpuReference);
    r.outcomes = {node(1), node(1), node(2)};
    r.outcomes.insert(r.outcomes.end(), c.own.begin(), c.own.end());
    r.outcomes.insert(r.outcomes.end(), c.relationships.begin(), c.relationships.end());
    r.lineage = {0, 0, 1};
    merge_test::receipt(r, q);
    merge_test::expect_verdict(
        ResidentMergeResult::validate_for_publication(std::move(r), q, ResidentMutationBackend::Cpu, 10, 10),
        ErrorCode::CorruptStorage, c.error);
  }
}

// A node MERGE after a clause that writes may not bind several matches: the
// copies of a row would write its earlier clause twice.
TEST(ResidentMergeWorkRows, NoCopiesAfterAWrite) {
  const ResidentMergeRequest q = request(Command::Kind::MergeNode);
  ResidentMergeResult r = ResidentMergeResult::for_request(q, ResidentDeviceCompletion::CpuReference);
  r.outcomes = {node(3), node(3), node(3), node(1), node(2), node(1), created(20), created(21), local(20)};
  r.lineage = {0, 0, 1};
  merge_test::receipt(r, q);
  merge_test::expect_verdict(
      ResidentMergeResult::validate_for_publication(std::move(r), q, ResidentMutationBackend::Cpu, 10, 10),
      ErrorCode::CorruptStorage, "resident MERGE binds several matches after a clause that writes");
}

}  // namespace
}  // namespace qv::execution::resident_merge_rows_test

// A MERGE run said as the scheduled body's payload, and the payload's
// publication check: the lift of a run is accepted, and a fault planted in
// any field of the payload (or a request it does not answer) is refused
// with the check's own text. Every resident MERGE the cypher, device and
// Python tests run, on every road, passes the same check beside the replay.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "execution/backend/resident_bound_merge_payload.h"
#include "execution/backend/resident_bound_merge_result.h"
#include "execution/backend/resident_reference.h"
#include "execution/cpu/cpu_fixture.h"
#include "execution/merge_builders.h"

namespace qv::execution::cpu_merge_payload_test {
namespace {

using Clause = ResidentRowBoundRelationshipCommand;
using Delete = bound_merge::ResidentRowBoundDeleteIntent;
using Payload = bound_merge::ResidentRowBoundRelationshipMergeResult;
using testing::EdgeSpec;
using testing::image_of;
using testing::make_snapshot;
using testing::NodeSpec;
using testing::project;
using types::EntityKind;
using types::ScalarValue;

ResidentRowCreateEntity node(std::uint64_t identity, std::optional<std::uint32_t> row) {
  return ResidentRowCreateEntity{std::nullopt, row, identity, EntityKind::Node};
}
ResidentRowCreateEntity made(std::uint16_t command, std::uint64_t sequence, std::uint64_t identity, EntityKind kind) {
  return ResidentRowCreateEntity{ResidentRowCreateEntityOrigin{sequence, command}, std::nullopt, identity, kind};
}
Delete deleted(EntityKind kind, std::uint64_t identity) {
  Delete d;
  d.kind = kind;
  d.identity = identity;
  return d;
}

// `UNWIND $rows AS r MATCH (m:A {k: r.a}) MERGE (x:A {k: r.b}) ON CREATE
// SET x.v = 5 MERGE (y:B {k: r.a}) ON MATCH SET y:C MERGE (x)-[e:T]->(y)
// RETURN x` over two rows.
ResidentMergeRequest request() {
  ResidentMergeRequest q;
  q.input_keys = {"a", "b"};
  for (std::int64_t i : {1, 2}) {
    q.inputs.add(0, ScalarValue::integer(i));
    q.inputs.add(1, ScalarValue::integer(i + 10));
    q.inputs.end_row();
  }
  q.property_names = {"k", "v"};
  q.property_ids = {types::PropertyId{1}, std::nullopt};
  q.label_names = {"A", "B", "C"};
  q.label_ids = {types::LabelId{1}, std::nullopt, std::nullopt};
  q.relationship_type_names = {"T"};
  q.relationship_type_ids = {std::nullopt};
  q.commands.push_back(merge_test::keyed_node(Clause::Kind::NodeMatch, 0, 0, 0));
  q.commands.push_back(merge_test::keyed_node(Clause::Kind::MergeNode, 1, 0, 1));
  q.commands.push_back(merge_test::keyed_node(Clause::Kind::MergeNode, 2, 1, 0));
  q.commands.push_back(merge_test::merge_between(3, 1, 2));
  ResidentRowBoundMergePropertySet set;
  set.trigger = 1;
  set.property = 1;
  set.source = ResidentRowCreateValueInput::of_literal(ScalarValue::integer(5));
  q.property_sets.push_back(set);
  ResidentRowBoundMergeLabelSet labels;
  labels.trigger = 2;
  labels.labels = {2};
  labels.branch = ResidentRowBoundMergeBranch::OnMatch;
  q.label_sets.push_back(labels);
  ResidentMergeOutput x;
  x.name = "x";
  x.slot = 1;
  q.outputs.push_back(x);
  // The MATCH binds two stored nodes, one a row; each MERGE matches one.
  q.candidate_limits = {2, 1, 1, 1};
  merge_test::frame(q);
  q.capacities.node_domain = 8;
  q.capacities.relationship_domain = 4;
  EXPECT_TRUE(q.seal());
  return q;
}

// Row 0 matches stored m (row 0), creates x (node 10), matches stored y
// (row 1) and creates e (relationship 20); row 1 matches stored m (row 2)
// and x (row 3), creates y (node 11) and e (relationship 21).
ResidentMergeResult run(const ResidentMergeRequest& q) {
  ResidentMergeResult r = ResidentMergeResult::for_request(q, ResidentDeviceCompletion::CpuReference);
  const auto stored = [](std::uint32_t row) { return ResidentMergeOutcome{false, false, row, 100u + row}; };
  const auto made = [](std::uint64_t identity) { return ResidentMergeOutcome{false, true, std::nullopt, identity}; };
  r.outcomes = {stored(0), stored(2), made(10), stored(3), stored(1), made(11), made(20), made(21)};
  for (std::uint32_t row : {0u, 1u, 2u, 3u}) r.read_dependencies.push_back({EntityKind::Node, row});
  // Both rows meet every clause: the MATCH binds two, each node MERGE
  // matches one and creates one, the relationship MERGE creates two.
  const auto add = [&](const ResidentExecutionObligation& o, std::uint64_t in, std::uint64_t out) {
    r.receipts.push_back({q.execution, o, in, out, ResidentDeviceCompletion::CpuReference});
  };
  add(q.selection_obligation, 2, 2);
  const std::uint64_t matched[] = {2, 1, 1, 0};
  for (std::size_t c = 0; c < q.commands.size(); ++c)
    for_each_merge_clause_receipt(q, c, 2, matched[c], c == 0 ? 0 : 2 - matched[c], add);
  add(q.read_set_obligation, 4, 4);
  add(q.output_obligation, 2, 2);
  return r;
}

struct Lifted {
  ResidentMergeRequest q = request();
  bound_merge::ResidentMergeLift lift;
  Payload payload;
};
Lifted lifted() {
  Lifted out;
  auto lift = bound_merge::lift(out.q, bound_merge::Sealing::Fingerprint, bound_merge::Rows::AsInputs);
  EXPECT_TRUE(lift) << lift.error().message();
  out.lift = std::move(*lift);
  auto payload = bound_merge::lift_merge_result(out.q, out.lift, run(out.q));
  EXPECT_TRUE(payload) << payload.error().message();
  out.payload = std::move(*payload);
  return out;
}

TEST(CpuMergePayload, TheLiftOfARunIsItsLineageAndTheCheckAcceptsIt) {
  Lifted l = lifted();
  ASSERT_FALSE(l.lift.extension) << "the request is in the body's words";
  const Payload& p = l.payload;
  ASSERT_EQ(p.node_lineage.size(), 3u);
  ASSERT_EQ(p.relationship_lineage.size(), 1u);
  EXPECT_EQ(p.node_lineage[1].entries[0].binding,
            (ResidentRowCreateEntity{ResidentRowCreateEntityOrigin{0, 1}, std::nullopt, 10, EntityKind::Node}));
  EXPECT_EQ(p.node_lineage[2].entries[1].binding,
            (ResidentRowCreateEntity{ResidentRowCreateEntityOrigin{1, 2}, std::nullopt, 11, EntityKind::Node}));
  ASSERT_EQ(p.work_intents.size(), 4u);  // by (command, sequence)
  EXPECT_EQ(p.work_intents[2].source, 10u);
  EXPECT_EQ(p.work_intents[2].target, 101u);
  EXPECT_EQ(p.work_intents[3].source, 103u);
  EXPECT_EQ(p.work_intents[3].target, 11u);
  ASSERT_EQ(p.property_actions.size(), 1u);  // x created on row 0 only
  EXPECT_EQ(p.property_actions[0].target_identity, 10u);
  ASSERT_EQ(p.label_actions.size(), 1u);  // y matched on row 0 only
  EXPECT_EQ(p.label_actions[0].target_identity, 101u);
  // Per final row: the MATCH's stored row, and the bindings of m, x, y, e.
  EXPECT_EQ(p.candidates, (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(p.entities, (std::vector<ResidentRowCreateEntity>{
                            node(100, 0), made(1, 0, 10, EntityKind::Node), node(101, 1),
                            made(3, 0, 20, EntityKind::Relationship), node(102, 2), node(103, 3),
                            made(2, 1, 11, EntityKind::Node), made(3, 1, 21, EntityKind::Relationship)}));
  ASSERT_EQ(p.columns.size(), 1u);
  auto checked = bound_merge::validate_bound_relationship_merge_for_publication(l.payload, l.lift.request, nullptr);
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_EQ(*checked, l.payload);
}

// The request with its last two clauses CREATEs (`... MERGE (x:A {k:
// r.b}) ON CREATE SET x.v = 5 CREATE (x)-[e:T]->(y)`).
ResidentMergeRequest creating_request() {
  ResidentMergeRequest q = request();
  q.commands[2].kind = Clause::Kind::CreateNode;
  q.commands[2].keys.clear();
  q.commands[3].kind = Clause::Kind::CreateRelationship;
  q.label_sets.clear();
  merge_test::number(q);
  EXPECT_TRUE(q.seal());
  return q;
}

// The payload carries the run's receipts, and a forged receipt is refused
// with the replay's own text: each forgery here is checked on both roads,
// which must refuse it alike (or both accept the run as it was).
TEST(CpuMergePayload, AForgedReceiptIsRefusedAsTheReplayRefusesIt) {
  using Receipts = std::vector<ResidentExecutionReceipt>;
  const Lifted l = lifted();
  const ResidentMergeResult ran = run(l.q);
  ASSERT_EQ(l.payload.receipts, ran.receipts);
  // The receipts in order: the source's; per clause its selection's and
  // effect's, then its SET's or label item's RHS and effect; the reads'; the
  // final relation's.
  const std::vector<const char*> cut = {
      "resident bound-relationship source receipt has an invalid cardinality",
      "resident bound-relationship node-MATCH receipt disappeared",
      "resident bound-relationship node-MATCH receipt disappeared",
      "resident bound node MERGE selection receipt disappeared",
      "resident bound node MERGE effect receipt disappeared",
      "resident conditional MERGE SET RHS receipt disappeared",
      "resident conditional MERGE SET effect receipt disappeared",
      "resident bound node MERGE selection receipt disappeared",
      "resident bound node MERGE effect receipt disappeared",
      "resident conditional MERGE label RHS receipt disappeared",
      "resident conditional MERGE label effect receipt disappeared",
      "resident bound-relationship selection receipt disappeared",
      "resident bound-relationship effect receipt disappeared",
      "resident bound-relationship dependency receipt disappeared",
      "resident bound-relationship final relation receipt disappeared",
  };
  ASSERT_EQ(ran.receipts.size(), cut.size());
  struct Case {
    std::string name;
    std::function<void(Receipts&)> edit;
    const char* error;  // null: accepted
  };
  std::vector<Case> cases = {
      {"as run", [](Receipts&) {}, nullptr},
      {"one too many", [](Receipts& r) { r.push_back(r.back()); },
       "resident bound-relationship final relation receipt is malformed"},
      {"two swapped", [](Receipts& r) { std::swap(r[3], r[4]); },
       "resident row mutation result has missing, reordered, or foreign receipts"},
      {"of another execution", [](Receipts& r) { ++r[5].execution.low; },
       "resident row mutation result has missing, reordered, or foreign receipts"},
      {"of another obligation", [](Receipts& r) { ++r[6].obligation.id; },
       "resident row mutation result has missing, reordered, or foreign receipts"},
      {"completed on the device", [](Receipts& r) { r[1].completion = ResidentDeviceCompletion::Metal; },
       "resident row mutation result has missing, reordered, or foreign receipts"},
      {"the source counting another input", [](Receipts& r) { r[0].input_cardinality = 3; },
       "resident bound-relationship source receipt has an invalid cardinality"},
      {"the reads' counting another read in", [](Receipts& r) { r[13].input_cardinality = 5; },
       "resident bound-relationship dependency payload or receipt is malformed"},
      {"the reads' counting another read out", [](Receipts& r) { r[13].output_cardinality = 3; },
       "resident bound-relationship dependency payload or receipt is malformed"},
      {"the final relation counting a row more", [](Receipts& r) { r[14].output_cardinality = 3; },
       "resident bound-relationship final relation receipt is malformed"},
      // A foreign receipt among missing ones is named as the missing one.
      {"one missing, another foreign",
       [](Receipts& r) {
         r.pop_back();
         ++r[2].execution.low;
       },
       "resident bound-relationship final relation receipt disappeared"},
  };
  for (std::size_t n = 0; n < cut.size(); ++n)
    cases.push_back({"only the first " + std::to_string(n), [n](Receipts& r) { r.resize(n); }, cut[n]});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receipts forged = ran.receipts;
    c.edit(forged);
    Payload payload = l.payload;
    payload.receipts = forged;
    ResidentMergeResult result = ran;
    result.receipts = forged;
    const auto said =
        bound_merge::check_merge_payload(l.q, payload, 8, 4, false, {}, nullptr, nullptr, ResidentMutationBackend::Cpu);
    const auto replayed =
        ResidentMergeResult::validate_for_publication(result, l.q, ResidentMutationBackend::Cpu, 8, 4);
    if (!c.error) {
      EXPECT_TRUE(said) << said.error().message();
      EXPECT_TRUE(replayed) << replayed.error().message();
      continue;
    }
    ASSERT_FALSE(said);
    ASSERT_FALSE(replayed);
    EXPECT_EQ(said.error().code(), types::ErrorCode::CorruptStorage);
    EXPECT_EQ(said.error().message(), c.error);
    EXPECT_EQ(replayed.error().message(), c.error);
  }
  // The CREATEs' receipts are named by their own obligations: the same
  // request with its last two clauses CREATEs, receipts cut short.
  const ResidentMergeRequest creates = creating_request();
  const std::vector<const char*> created = {
      "resident bound-relationship node-CREATE expression receipt disappeared",
      "resident bound-relationship node-CREATE effect receipt disappeared",
      "resident bound relationship-CREATE expression receipt disappeared",
      "resident bound relationship-CREATE effect receipt disappeared",
  };
  for (std::size_t i = 0; i < created.size(); ++i) {
    SCOPED_TRACE(created[i]);
    ResidentMergeResult result = ResidentMergeResult::for_request(creates, ResidentDeviceCompletion::CpuReference);
    for (const auto& o : creates.obligations()) {
      if (result.receipts.size() == 7 + i) break;
      result.receipts.push_back({creates.execution, o, 0, 0, ResidentDeviceCompletion::CpuReference});
    }
    Payload payload;
    payload.generation = creates.generation();
    payload.request_fingerprint = creates.fingerprint;
    payload.receipts = result.receipts;
    const auto said = bound_merge::check_merge_payload(creates, payload, 8, 4, false, {}, nullptr, nullptr,
                                                       ResidentMutationBackend::Cpu);
    const auto replayed =
        ResidentMergeResult::validate_for_publication(result, creates, ResidentMutationBackend::Cpu, 8, 4);
    ASSERT_FALSE(said);
    ASSERT_FALSE(replayed);
    EXPECT_EQ(said.error().message(), created[i]);
    EXPECT_EQ(replayed.error().message(), created[i]);
  }
}

// `creating_request`, run: row 0 creates x (10), row 1 matches stored x
// (row 3); each row creates y (11, 12) and e (20, 21).
std::pair<ResidentMergeRequest, ResidentMergeResult> creating_run() {
  ResidentMergeRequest q = creating_request();
  ResidentMergeResult r = ResidentMergeResult::for_request(q, ResidentDeviceCompletion::CpuReference);
  const auto stored = [](std::uint32_t row) { return ResidentMergeOutcome{false, false, row, 100u + row}; };
  const auto made = [](std::uint64_t identity) { return ResidentMergeOutcome{false, true, std::nullopt, identity}; };
  r.outcomes = {stored(0), stored(2), made(10), stored(3), made(11), made(12), made(20), made(21)};
  for (std::uint32_t row : {0u, 2u, 3u}) r.read_dependencies.push_back({EntityKind::Node, row});
  const auto add = [&](const ResidentExecutionObligation& o, std::uint64_t in, std::uint64_t out) {
    r.receipts.push_back({q.execution, o, in, out, ResidentDeviceCompletion::CpuReference});
  };
  add(q.selection_obligation, 2, 2);
  const std::uint64_t matched[] = {2, 1, 0, 0}, made_rows[] = {0, 1, 2, 2};
  for (std::size_t c = 0; c < q.commands.size(); ++c)
    for_each_merge_clause_receipt(q, c, 2, matched[c], made_rows[c], add);
  add(q.read_set_obligation, 3, 3);
  add(q.output_obligation, 2, 2);
  return {std::move(q), std::move(r)};
}

// `UNWIND [1, 2] AS a MATCH (m:A {k: a}) MATCH (n:B {k: a}) MERGE
// (m)-[e:T]->(n)`, run: the first row's MATCH binds two stored nodes (two
// work rows), the second MATCH drops the first of them, and e is created
// on the two rows that stand.
std::pair<ResidentMergeRequest, ResidentMergeResult> split_and_dropped_run() {
  ResidentMergeRequest q = merge_test::over_two_rows(
      {merge_test::keyed_node(Clause::Kind::NodeMatch, 0, 0, 0),
       merge_test::keyed_node(Clause::Kind::NodeMatch, 1, 1, 0), merge_test::merge_between(2, 0, 1)},
      {3, 2, 1});
  ResidentMergeResult r = ResidentMergeResult::for_request(q, ResidentDeviceCompletion::CpuReference);
  const auto stored = [](std::uint32_t row) { return ResidentMergeOutcome{false, false, row, 100u + row}; };
  const auto made = [](std::uint64_t identity) { return ResidentMergeOutcome{false, true, std::nullopt, identity}; };
  const ResidentMergeOutcome gone{true, false, std::nullopt, 0};
  r.lineage = {0, 0, 1};
  r.outcomes = {stored(0), stored(2), stored(4), stored(1), gone, stored(3), made(20), gone, made(21)};
  merge_test::receipt(r, q);
  return {std::move(q), std::move(r)};
}

// Every receipt's counts are the replay's, over its work rows: a count one
// off, in or out, at any receipt is refused on both roads with the text the
// replay gives that receipt. Over runs whose clauses MATCH, MERGE with
// conditional items, CREATE, and split and drop rows by MATCHes.
TEST(CpuMergePayload, AReceiptCountingOtherRowsIsRefusedAsTheReplayRefusesIt) {
  const char* source = "resident bound-relationship source receipt has an invalid cardinality";
  const char* node_match = "resident bound-relationship node receipt disagrees with its lineage";
  const char* node_select = "resident bound node MERGE selection receipt disagrees with its lineage";
  const char* node_effect = "resident bound node MERGE effect receipt changed unique creation cardinality";
  const char* set = "resident conditional MERGE SET receipts changed branch cardinality";
  const char* label = "resident conditional MERGE label receipts changed branch cardinality";
  const char* link_select = "resident bound-relationship selection receipt disagrees with its lineage";
  const char* link_effect = "resident bound-relationship effect receipt changed unique creation cardinality";
  const char* node_create = "resident bound-relationship node-CREATE receipts do not prove one complete effect per row";
  const char* link_create = "resident bound relationship-CREATE receipts do not prove one complete effect per row";
  const char* reads = "resident bound-relationship dependency payload or receipt is malformed";
  const char* final_relation = "resident bound-relationship final relation receipt is malformed";
  struct Run {
    const char* name;
    std::pair<ResidentMergeRequest, ResidentMergeResult> run;
    std::vector<const char*> texts;  // one a receipt, in order
  };
  const Lifted l = lifted();
  const std::vector<Run> runs = {
      {"MATCH, two node MERGEs with items, a relationship MERGE",
       {l.q, run(l.q)},
       {source, node_match, node_match, node_select, node_effect, set, set, node_select, node_effect, label, label,
        link_select, link_effect, reads, final_relation}},
      {"MATCH, a node MERGE with an item, two CREATEs",
       creating_run(),
       {source, node_match, node_match, node_select, node_effect, set, set, node_create, node_create, link_create,
        link_create, reads, final_relation}},
      {"a row split by a MATCH and dropped by the next",
       split_and_dropped_run(),
       {source, node_match, node_match, node_match, node_match, link_select, link_effect, reads, final_relation}},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    const auto& [q, ran] = run.run;
    merge_test::expect_both_roads(q, ran, 8, 4, nullptr);
    ASSERT_EQ(ran.receipts.size(), run.texts.size());
    for (std::size_t n = 0; n < ran.receipts.size(); ++n)
      for (const bool in : {true, false}) {
        SCOPED_TRACE("receipt " + std::to_string(n) + (in ? " in" : " out"));
        ResidentMergeResult forged = ran;
        ++(in ? forged.receipts[n].input_cardinality : forged.receipts[n].output_cardinality);
        merge_test::expect_both_roads(q, forged, 8, 4, run.texts[n]);
      }
  }
}

// `commands` over the rows 1 and 2, each clause allowed four stored
// matches.
ResidentMergeRequest over_two_rows(std::vector<Clause> commands) {
  std::vector<std::uint64_t> limits(commands.size(), 4);
  return merge_test::over_two_rows(std::move(commands), std::move(limits));
}

// A clause that binds several matches of one row, and a static node MERGE
// over its rows, are held on both roads alike: each run below is checked by
// the replay and, said as the payload, by the payload's check.
TEST(CpuMergePayload, SeveralMatchesAndAStaticMergeAreHeldAsTheReplayHoldsThem) {
  const auto stored = [](std::uint32_t row) { return ResidentMergeOutcome{false, false, row, 100u + row}; };
  const auto made = [](std::uint64_t identity) { return ResidentMergeOutcome{false, true, std::nullopt, identity}; };
  const auto local = [](std::uint64_t identity) { return ResidentMergeOutcome{false, false, std::nullopt, identity}; };
  using Kind = Clause::Kind;
  Clause constant = merge_test::keyed_node(Kind::MergeNode, 0, 0, 0);
  constant.keys = {{ResidentRowCreateValueInput::of_literal(ScalarValue::integer(1)), 0}};
  struct Case {
    const char* name;
    std::vector<Clause> commands;
    std::vector<std::uint64_t> lineage;
    std::vector<ResidentMergeOutcome> outcomes;  // clause-major over the work rows
    const char* error;                           // none: both accept
  };
  const std::vector<Case> cases = {
      {"a node MERGE binding two stored nodes of a row, after a MATCH",
       {merge_test::keyed_node(Kind::NodeMatch, 0, 0, 0), merge_test::keyed_node(Kind::MergeNode, 1, 1, 0)},
       {0, 0, 1},
       {stored(0), stored(0), stored(2), stored(1), stored(3), stored(5)},
       nullptr},
      {"a node MERGE binding two stored nodes of a row, after a MERGE that created",
       {merge_test::keyed_node(Kind::MergeNode, 0, 0, 0), merge_test::keyed_node(Kind::MergeNode, 1, 1, 0)},
       {0, 0, 1},
       {made(10), made(10), stored(2), stored(1), stored(3), stored(5)},
       "resident MERGE binds several matches after a clause that writes"},
      {"a MATCH binding two stored nodes of a row, after a CREATE",
       {merge_test::keyed_node(Kind::CreateNode, 0, 0, 0), merge_test::keyed_node(Kind::NodeMatch, 1, 1, 0)},
       {0, 0, 1},
       {made(10), made(10), made(11), stored(1), stored(3), stored(5)},
       "resident MERGE binds several matches after a clause that writes"},
      {"a static node MERGE creating on its first row and matching it after",
       {constant},
       {},
       {made(10), local(10)},
       nullptr},
      {"a static node MERGE creating on two rows",
       {constant},
       {},
       {made(10), made(11)},
       "resident bound node MERGE did not deterministically reuse its zero-match creation"},
      {"a static node MERGE matching a stored node after it created",
       {constant},
       {},
       {made(10), stored(1)},
       "resident bound node MERGE did not deterministically reuse its zero-match creation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ResidentMergeRequest q = over_two_rows(c.commands);
    ResidentMergeResult r = ResidentMergeResult::for_request(q, ResidentDeviceCompletion::CpuReference);
    r.lineage = c.lineage;
    r.outcomes = c.outcomes;
    merge_test::receipt(r, q);
    merge_test::expect_both_roads(q, r, 8, 4, c.error);
  }
}

// No created identity is u64's last (the next one must exist): a creation
// on it is refused on both roads with the text of the clause that made it,
// and one just below it is accepted.
TEST(CpuMergePayload, ACreationOnTheLastIdentityIsRefusedOnBothRoads) {
  constexpr std::uint64_t last = UINT64_MAX;
  const auto stored = [](std::uint32_t row) { return ResidentMergeOutcome{false, false, row, 100u + row}; };
  const auto made = [](std::uint64_t identity) { return ResidentMergeOutcome{false, true, std::nullopt, identity}; };
  using Kind = Clause::Kind;
  const Clause m = merge_test::keyed_node(Kind::NodeMatch, 0, 0, 0);
  const Clause n = merge_test::keyed_node(Kind::NodeMatch, 1, 1, 0);
  Clause create_node = merge_test::keyed_node(Kind::CreateNode, 1, 1, 0);
  Clause create_relationship = merge_test::merge_between(2, 0, 1);
  create_relationship.kind = Kind::CreateRelationship;
  const struct {
    const char* name;
    std::vector<Clause> commands;
    bool relationships;  // the last clause creates relationships
    const char* error;
  } cases[] = {
      {"a node MERGE",
       {m, merge_test::keyed_node(Kind::MergeNode, 1, 1, 0)},
       false,
       "resident bound node MERGE created ID overflows u64"},
      {"a node CREATE", {m, create_node}, false, "resident bound-relationship created node ID overflows u64"},
      {"a relationship MERGE",
       {m, n, merge_test::merge_between(2, 0, 1)},
       true,
       "resident bound-relationship created ID overflows u64"},
      {"a relationship CREATE",
       {m, n, create_relationship},
       true,
       "resident bound relationship-CREATE ID overflows u64"},
  };
  for (const auto& c : cases)
    for (const std::uint64_t below : {1, 2}) {
      SCOPED_TRACE(std::string(c.name) + (below == 1 ? ", the second row on the last identity" : ", below it"));
      ResidentMergeRequest q = over_two_rows(c.commands);
      (c.relationships ? q.relationship_id_origin : q.node_id_origin) = last - below;
      ASSERT_TRUE(q.seal());
      ResidentMergeResult r = ResidentMergeResult::for_request(q, ResidentDeviceCompletion::CpuReference);
      // The MATCHes bind a stored node a row; the last clause creates on each.
      for (std::size_t k = 0; k + 1 < c.commands.size(); ++k)
        for (std::uint32_t row : {0u, 1u}) r.outcomes.push_back(stored(2 * row + static_cast<std::uint32_t>(k)));
      for (std::uint64_t row : {0u, 1u}) r.outcomes.push_back(made(last - below + row));
      merge_test::receipt(r, q);
      merge_test::expect_both_roads(q, r, 8, 4, below == 1 ? c.error : nullptr);
    }
}

// A node clause's several matches of one row out of the host's order. The
// CPU lift says a row's matches in order whatever its outcomes' order, so
// the payload here is forged as the outcomes are (a device's payload is
// what its packets say): the last clause's two matches of the first row
// swapped, on both roads.
TEST(CpuMergePayload, SeveralMatchesOutOfTheHostsOrderAreRefusedOnBothRoads) {
  const auto stored = [](std::uint32_t row, std::uint64_t identity) {
    return ResidentMergeOutcome{false, false, row, identity};
  };
  using Kind = Clause::Kind;
  const struct {
    const char* name;
    std::vector<Clause> commands;
    std::vector<ResidentMergeOutcome> outcomes;  // in the host's order
    const char* error;                           // of the swapped ones
  } cases[] = {
      {"a node MERGE's stored nodes",
       {merge_test::keyed_node(Kind::NodeMatch, 0, 0, 0), merge_test::keyed_node(Kind::MergeNode, 1, 1, 0)},
       {stored(0, 100), stored(0, 100), stored(2, 102), stored(1, 101), stored(3, 103), stored(5, 105)},
       "resident bound node MERGE lineage has invalid order, source, or entity kind"},
      {"a MATCH's stored nodes",
       {merge_test::keyed_node(Kind::NodeMatch, 0, 0, 0), merge_test::keyed_node(Kind::NodeMatch, 1, 1, 0)},
       {stored(0, 100), stored(0, 100), stored(2, 102), stored(1, 101), stored(3, 103), stored(5, 105)},
       "resident bound-relationship node lineage is not stable parent-major unique order"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ResidentMergeRequest q = over_two_rows(c.commands);
    ResidentMergeResult r = ResidentMergeResult::for_request(q, ResidentDeviceCompletion::CpuReference);
    r.lineage = {0, 0, 1};
    r.outcomes = c.outcomes;
    merge_test::receipt(r, q);
    merge_test::expect_both_roads(q, r, 8, 4, nullptr);
    auto said = bound_merge::say_merge_payload(q, r);
    ASSERT_TRUE(said) << said.error().message();
    // The last clause's matches of the first row swapped, in its stage and
    // in the final rows.
    const std::size_t last = q.commands.size() - 1, width = q.commands.size(), rows = r.lineage.size();
    std::swap(r.outcomes[last * rows], r.outcomes[last * rows + 1]);
    auto& stage = said->node_lineage.back();
    std::swap(stage.entries[0].binding, stage.entries[1].binding);
    std::swap(said->entities[last], said->entities[width + last]);
    if (q.commands[last].kind == Kind::NodeMatch) std::swap(said->candidates[last], said->candidates[width + last]);
    {
      SCOPED_TRACE("the replay");
      merge_test::expect_verdict(
          ResidentMergeResult::validate_for_publication(r, q, ResidentMutationBackend::Cpu, 8, 4),
          types::ErrorCode::CorruptStorage, c.error);
    }
    SCOPED_TRACE("the payload");
    merge_test::expect_verdict(bound_merge::check_merge_payload(q, std::move(*said), 8, 4, false, {}, nullptr, nullptr,
                                                                ResidentMutationBackend::Cpu),
                               types::ErrorCode::CorruptStorage, c.error);
  }
}

// A payload claiming more creations, fired items or final values than the
// request was sized for is refused, as the replay refuses the outcomes
// claiming them (both roads are held to each case); a request without
// bounds (scratch 0) holds none.
TEST(CpuMergePayload, APayloadPastTheRequestsCapacitiesIsRefused) {
  const Lifted l = lifted();
  ASSERT_EQ(l.payload.work_intents.size(), 4u);  // two nodes, two relationships
  ASSERT_EQ(l.payload.work_rows.size(), 2u);
  ASSERT_EQ(l.q.outputs.size(), 1u);
  const auto roomy = [&] {
    ResidentMergeRequest q = l.q;
    q.capacities.scratch_bytes = 1;
    q.capacities.intents = 4;
    q.capacities.local_relationships = 2;
    q.capacities.output_values = 2;
    // x's ON CREATE item fires on row 0, y's ON MATCH label item on row 0.
    q.capacities.property_entries = 1;
    q.capacities.label_entries = 1;
    return q;
  };
  const auto at_bounds = bound_merge::check_merge_payload(roomy(), l.payload, 8, 4);
  EXPECT_TRUE(at_bounds) << at_bounds.error().message();
  merge_test::expect_both_roads(roomy(), run(l.q), 8, 4, nullptr);
  const char* creations = "resident bound-relationship creation provenance exceeds its admitted intent capacity";
  const struct {
    const char* name;
    std::function<void(ResidentRowBoundRelationshipCapacities&)> edit;
    const char* error;
  } cases[] = {
      {"one creation past the intents", [](auto& k) { k.intents = 3; }, creations},
      {"one relationship past the local ones", [](auto& k) { k.local_relationships = 1; }, creations},
      {"one row's values past the output values", [](auto& k) { k.output_values = 1; },
       "resident bound-relationship final values exceed their admitted capacity"},
      {"a fired SET item past the property entries", [](auto& k) { k.property_entries = 0; },
       "resident bound-relationship intent properties exceed their admitted capacity"},
      {"a fired label item past the label entries", [](auto& k) { k.label_entries = 0; },
       "resident bound-relationship label actions exceed their admitted capacity"},
      {"no bounds",
       [](auto& k) {
         k = {k.node_domain, k.relationship_domain};
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResidentMergeRequest q = roomy();
    c.edit(q.capacities);
    // The run of the request as it was sized, held to these bounds.
    merge_test::expect_both_roads(q, run(l.q), 8, 4, c.error);
    const auto verdict = bound_merge::check_merge_payload(q, l.payload, 8, 4);
    if (!c.error) {
      EXPECT_TRUE(verdict) << verdict.error().message();
      continue;
    }
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().code(), types::ErrorCode::CorruptStorage);
    EXPECT_EQ(verdict.error().message(), c.error);
  }
}

// The payload names the run that said it: a payload of another generation,
// execution or request, or completed on another road than the one that
// answered, is refused whatever the rest of it says.
TEST(CpuMergePayload, APayloadOfAnotherRunIsRefused) {
  const Lifted l = lifted();
  using Road = ResidentMutationBackend;
  const auto accepted = bound_merge::check_merge_payload(l.q, l.payload, 8, 4, false, {}, nullptr, nullptr, Road::Cpu);
  EXPECT_TRUE(accepted) << accepted.error().message();
  const struct {
    const char* name;
    std::function<void(Payload&)> edit;
    Road road;
  } cases[] = {
      {"another project", [](Payload& p) { p.generation.project = project(2); }, Road::Cpu},
      {"another bookmark", [](Payload& p) { ++p.generation.expected_bookmark.index; }, Road::Cpu},
      {"another graph revision", [](Payload& p) { ++p.generation.expected_graph_revision; }, Road::Cpu},
      {"another layout", [](Payload& p) { ++p.generation.expected_layout_version; }, Road::Cpu},
      {"another catalog", [](Payload& p) { p.generation.catalog_generation[0] ^= 1; }, Road::Cpu},
      {"another execution", [](Payload& p) { ++p.generation.execution.low; }, Road::Cpu},
      {"another request", [](Payload& p) { p.request_fingerprint[31] ^= 1; }, Road::Cpu},
      {"the device's completion on the CPU road", [](Payload& p) { p.completion = ResidentDeviceCompletion::Metal; },
       Road::Cpu},
      {"the CPU's completion on the device road", [](Payload&) {}, Road::Metal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Payload forged = l.payload;
    c.edit(forged);
    const auto verdict = bound_merge::check_merge_payload(l.q, forged, 8, 4, false, {}, nullptr, nullptr, c.road);
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().code(), types::ErrorCode::CorruptStorage);
    EXPECT_EQ(verdict.error().message(),
              "resident row mutation result has foreign generation, execution, fingerprint, or completion provenance");
  }
}

TEST(CpuMergePayload, AFaultInAnyFieldIsRefusedWithItsText) {
  using Edit = std::function<void(Payload&, bound_merge::ResidentRowBoundRelationshipMergeRequest&)>;
  struct Case {
    const char* field;
    Edit edit;
    const char* error;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"request: no relationship origin", [](Payload&, auto& q) { q.relationship_id_origin.reset(); },
       "resident bound-relationship relationship-ID origin disappeared"},
      {"delete_intents: an identity 0", [](Payload& p, auto&) { p.delete_intents.push_back({}); },
       "resident bound-relationship DELETE intents are duplicated, unordered, or null"},
      {"delete_intents: a node before a relationship", [](Payload& p, auto&) {
         p.delete_intents.push_back(deleted(EntityKind::Node, 5));
         p.delete_intents.push_back(deleted(EntityKind::Relationship, 6)); },
       "resident bound-relationship DELETE intents are duplicated, unordered, or null"},
      {"delete_intents: one no DELETE stage made", [](Payload& p, auto&) { p.delete_intents.push_back(deleted(EntityKind::Node, 5)); },
       "resident bound-relationship payload contains an uncompiled lineage stage"},
      {"unwind_lineage: a stage", [](Payload& p, auto&) { p.unwind_lineage.push_back({}); },
       "resident bound-relationship payload contains an uncompiled lineage stage"},
      {"node_lineage: a stage left out", [](Payload& p, auto&) { p.node_lineage.erase(p.node_lineage.begin()); },
       "resident bound-relationship node lineage is missing or reordered"},
      {"node_lineage: a stage too many", [](Payload& p, auto&) { p.node_lineage.push_back(p.node_lineage.back()); },
       "resident bound-relationship payload contains an uncompiled lineage stage"},
      {"node_lineage: MATCH of a foreign parent", [](Payload& p, auto&) { p.node_lineage[0].entries[1].parent = 2; },
       "resident bound-relationship node lineage names a foreign parent"},
      {"node_lineage: MATCH of another source row", [](Payload& p, auto&) { p.node_lineage[0].entries[1].source_row = 0; },
       "resident bound-relationship node lineage is not stable parent-major unique order"},
      {"node_lineage: MATCH of a statement-local node", [](Payload& p, auto&) {
         p.node_lineage[0].entries[0].binding.origin = ResidentRowCreateEntityOrigin{0, 0}; },
       "resident bound-relationship node MATCH has invalid provenance"},
      {"node_lineage: MATCH of a row outside the image", [](Payload& p, auto&) {
         p.node_lineage[0].entries[0].binding.resident_row = 8; },
       "resident bound-relationship node MATCH has invalid provenance"},
      {"node_lineage: MERGE of another source row", [](Payload& p, auto&) { p.node_lineage[1].entries[0].source_row = 1; },
       "resident bound node MERGE lineage has invalid order, source, or entity kind"},
      {"node_lineage: MERGE of a stored row under two identities", [](Payload& p, auto&) {
         p.node_lineage[2].entries[0].binding = node(100, 1); },
       "resident bound node MERGE changed an immutable node identity"},
      {"node_lineage: MERGE creation of a forged identity", [](Payload& p, auto&) {
         p.node_lineage[1].entries[0].binding.identity = 12;
         p.work_intents[0].identity = 12; },
       "resident bound node MERGE forged zero-match creation leadership"},
      {"node_lineage: MERGE creation of a later command", [](Payload& p, auto&) {
         p.node_lineage[1].entries[0].binding.origin->command = 2; },
       "resident bound node MERGE mixed immutable and local provenance"},
      {"node_lineage: MERGE row without a node", [](Payload& p, auto&) { p.node_lineage[2].entries.pop_back(); },
       "resident bound node MERGE omitted a parent expansion or exceeded its candidate bound"},
      {"node_lineage: MERGE candidate twice", [](Payload& p, auto&) {
         auto& entries = p.node_lineage[2].entries;
         entries.insert(entries.begin(), entries.front()); },
       "resident bound node MERGE duplicated one candidate for a parent row"},
      {"relationship_lineage: the stage left out", [](Payload& p, auto&) { p.relationship_lineage.clear(); },
       "resident bound-relationship lineage stage is missing or reordered"},
      {"relationship_lineage: a node", [](Payload& p, auto&) {
         p.relationship_lineage[0].entries[0].binding.kind = EntityKind::Node; },
       "resident bound-relationship lineage has invalid source or entity kind"},
      {"relationship_lineage: a forged identity", [](Payload& p, auto&) {
         p.relationship_lineage[0].entries[1].binding.identity = 30; },
       "resident bound-relationship forged creation leadership or identity"},
      {"relationship_lineage: the same match twice", [](Payload& p, auto&) {
         auto& entries = p.relationship_lineage[0].entries;
         entries.insert(entries.begin() + 1, entries.front()); },
       "resident bound-relationship duplicated one complete match for a parent row"},
      {"relationship_lineage: a second creation for one row", [](Payload& p, auto&) {
         auto& entries = p.relationship_lineage[0].entries;
         entries[1].parent = 0;
         entries[1].source_row = 0; },
       "resident bound-relationship fabricated a relationship despite an eligible match"},
      {"relationship_lineage: a row without its MERGE", [](Payload& p, auto&) {
         p.relationship_lineage[0].entries.pop_back(); },
       "resident bound-relationship MERGE omitted or duplicated its zero-match create row"},
      {"relationship_lineage: an entry past the last row", [](Payload& p, auto&) {
         auto extra = p.relationship_lineage[0].entries.back();
         extra.parent = 7;
         p.relationship_lineage[0].entries.push_back(extra); },
       "resident bound-relationship lineage is not ordered by parent row"},
      {"work_intents: a node creation's left out", [](Payload& p, auto&) { p.work_intents.erase(p.work_intents.begin()); },
       "resident bound dynamic node MERGE creation lost its intent"},
      {"work_intents: a node creation's as a relationship", [](Payload& p, auto&) { p.work_intents[0].relationship = true; },
       "resident bound dynamic node MERGE intent changed effect kind"},
      {"work_intents: a relationship creation's left out", [](Payload& p, auto&) { p.work_intents.pop_back(); },
       "resident bound-relationship intents do not cover unique creations exactly once"},
      {"work_intents: another endpoint", [](Payload& p, auto&) { p.work_intents[3].target = 10; },
       "resident bound-relationship intent changed normalized endpoints or type"},
      {"work_intents: another source row", [](Payload& p, auto&) { p.work_intents[2].source_row = 1; },
       "resident bound-relationship intent changed creation leadership or property cardinality"},
      {"property_actions: left out", [](Payload& p, auto&) { p.property_actions.clear(); },
       "resident conditional MERGE SET actions do not exactly cover eligible branch rows"},
      {"property_actions: another value", [](Payload& p, auto&) { p.property_actions[0].value = ScalarValue::integer(6); },
       "resident conditional MERGE SET action changed branch provenance, target, source, or value bound"},
      {"property_actions: another branch", [](Payload& p, auto&) {
         p.property_actions[0].branch = bound_merge::ResidentRowBoundMergeBranch::OnMatch; },
       "resident conditional MERGE SET action changed branch provenance, target, source, or value bound"},
      {"label_actions: one too many", [](Payload& p, auto&) { p.label_actions.push_back(p.label_actions[0]); },
       "resident conditional MERGE label actions do not exactly cover eligible branch rows"},
      {"label_actions: another target", [](Payload& p, auto&) { p.label_actions[0].target_identity = 11; },
       "resident conditional MERGE label action changed branch provenance, target, or labels"},
      {"read_dependencies: a stored node read left out", [](Payload& p, auto&) {
         p.read_dependencies.erase(p.read_dependencies.begin() + 1); },
       "resident bound-relationship dependency payload or receipt is malformed"},
      {"read_dependencies: out of order", [](Payload& p, auto&) {
         std::swap(p.read_dependencies[0], p.read_dependencies[1]); },
       "resident bound-relationship dependency payload or receipt is malformed"},
      {"work_rows: one left out", [](Payload& p, auto&) { p.work_rows.pop_back(); },
       "resident bound-relationship final work relation changed cardinality"},
      {"work_rows: another source row", [](Payload& p, auto&) { p.work_rows[1].source = 0; },
       "resident bound-relationship final row lineage is malformed"},
      {"candidates: swapped between rows", [](Payload& p, auto&) { std::swap(p.candidates[0], p.candidates[1]); },
       "resident bound-relationship final row lineage is malformed"},
      {"candidates: a row's left out", [](Payload& p, auto&) { p.candidates.pop_back(); },
       "resident bound-relationship final row lineage is malformed"},
      {"entities: a row's slot left out", [](Payload& p, auto&) { p.entities.pop_back(); },
       "resident bound-relationship final row lineage is malformed"},
      {"entities: another stored node", [](Payload& p, auto&) { p.entities[0] = node(102, 2); },
       "resident bound-relationship final row lineage is malformed"},
      {"entities: stored nodes swapped between rows", [](Payload& p, auto&) { std::swap(p.entities[0], p.entities[4]); },
       "resident bound-relationship final row lineage is malformed"},
      {"entities: a created and a stored node swapped between rows", [](Payload& p, auto&) {
         std::swap(p.entities[1], p.entities[5]); },
       "resident bound-relationship final node binding changed statement-local provenance"},
      {"entities: a created node of another sequence", [](Payload& p, auto&) {
         p.entities[6] = made(2, 0, 11, EntityKind::Node); },
       "resident bound-relationship final node binding changed statement-local provenance"},
      {"entities: a stored node said as a created one", [](Payload& p, auto&) {
         p.entities[0] = made(1, 0, 10, EntityKind::Node); },
       "resident bound-relationship final node binding changed statement-local provenance"},
      {"entities: relationships swapped between rows", [](Payload& p, auto&) { std::swap(p.entities[3], p.entities[7]); },
       "resident bound-relationship final relationship binding changed provenance"},
      {"entities: a bound slot said unbound", [](Payload& p, auto&) { p.entities[2] = ResidentRowCreateEntity{}; },
       "resident bound-relationship node mixed immutable and statement-local provenance"},
      {"entities: a stored node under another row's identity", [](Payload& p, auto&) { p.entities[2] = node(101, 3); },
       "resident bound-relationship forged an immutable node binding"},
      {"entities: a slot no command binds", [](Payload& p, auto& q) {
         q.body.program.entity_slots = 5;
         p.entities.insert(p.entities.begin() + 8, ResidentRowCreateEntity{});
         p.entities.insert(p.entities.begin() + 4, ResidentRowCreateEntity{}); },
       "resident bound-relationship final row contains an unbound entity slot"},
      {"columns: left out", [](Payload& p, auto&) { p.columns.clear(); },
       "resident bound-relationship final column count is invalid"},
      {"columns: another binding", [](Payload& p, auto&) {
         std::get<bound_merge::ResidentRowBoundEntitiesColumn>(p.columns[0]).bindings[1] = node(101, 1); },
       "resident bound-relationship entity/path output changed row multiplicity or binding"},
      {"columns: an aggregate", [](Payload& p, auto&) {
         p.columns[0] = bound_merge::ResidentRowBoundAggregateColumn{0, 2}; },
       "resident bound-relationship final column disagrees with its expression"},
  };
  // clang-format on
  const Lifted l = lifted();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    Payload payload = l.payload;
    auto q = l.lift.request;
    c.edit(payload, q);
    const auto checked = bound_merge::validate_bound_relationship_merge_for_publication(payload, q, nullptr);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().code(), types::ErrorCode::CorruptStorage);
    EXPECT_EQ(checked.error().message(), c.error);
  }
  const auto absent =
      bound_merge::validate_bound_relationship_merge_for_publication(std::nullopt, l.lift.request, nullptr);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "successful resident bound-relationship command omitted its sealed payload");
}

// `UNWIND $rows AS r MATCH (m:A {k: r.a}) MERGE (x:A {k: r.b}) ON CREATE
// SET x.v = 5 MERGE (y:B {name: r.s}) ON MATCH SET y.w = x.k MERGE
// (x)-[e:T]->(y) RETURN x.k, x.v, y.name, y.w` over the rows (1, 11, "p")
// and (2, 12, "q"), run as `run` answers: row 0 creates x (10) and matches
// stored y (101), row 1 matches stored x (103) and creates y (11).
ResidentMergeRequest returning_properties() {
  ResidentMergeRequest q;
  q.input_keys = {"a", "b", "s"};
  for (std::int64_t i : {1, 2}) {
    q.inputs.add(0, ScalarValue::integer(i));
    q.inputs.add(1, ScalarValue::integer(i + 10));
    q.inputs.add(2, ScalarValue::string(i == 1 ? "p" : "q"));
    q.inputs.end_row();
  }
  q.property_names = {"k", "v", "name", "w"};
  q.property_ids = {types::PropertyId{1}, std::nullopt, types::PropertyId{2}, std::nullopt};
  q.label_names = {"A", "B"};
  q.label_ids = {types::LabelId{1}, types::LabelId{2}};
  q.relationship_type_names = {"T"};
  q.relationship_type_ids = {std::nullopt};
  q.commands.push_back(merge_test::keyed_node(Clause::Kind::NodeMatch, 0, 0, 0));
  q.commands.push_back(merge_test::keyed_node(Clause::Kind::MergeNode, 1, 0, 1));
  q.commands.push_back(merge_test::keyed_node(Clause::Kind::MergeNode, 2, 1, 2));
  q.commands[2].keys = {{ResidentRowCreateValueInput::of_input(2), 2}};
  q.commands.push_back(merge_test::merge_between(3, 1, 2));
  ResidentRowBoundMergePropertySet five;
  five.trigger = 1;
  five.property = 1;
  five.source = ResidentRowCreateValueInput::of_literal(ScalarValue::integer(5));
  q.property_sets.push_back(five);
  ResidentRowBoundMergePropertySet copied;
  copied.trigger = 2;
  copied.property = 3;
  copied.branch = ResidentRowBoundMergeBranch::OnMatch;
  copied.entity = ResidentMergeEntitySource{1, 0};
  q.property_sets.push_back(copied);
  for (const auto& [name, slot, property] : {std::tuple{"x.k", 1, 0}, {"x.v", 1, 1}, {"y.name", 2, 2}, {"y.w", 2, 3}}) {
    ResidentMergeOutput o;
    o.name = name;
    o.slot = static_cast<std::uint16_t>(slot);
    o.property = static_cast<std::uint16_t>(property);
    q.outputs.push_back(o);
  }
  q.candidate_limits = {1, 1, 1, 1};
  merge_test::frame(q);
  q.capacities.node_domain = 8;
  q.capacities.relationship_domain = 4;
  EXPECT_TRUE(q.seal());
  return q;
}

struct Said {
  std::vector<ScalarValue> values;
  std::vector<std::uint8_t> said;
  friend bool operator==(const Said&, const Said&) = default;
};
Said column(const Payload& p, std::size_t o) {
  const auto& c = std::get<bound_merge::ResidentRowBoundScalarsColumn>(p.columns[o]);
  return {c.values, c.said};
}
bound_merge::ResidentRowBoundScalarsColumn& column_of(Payload& p, std::size_t o) {
  return std::get<bound_merge::ResidentRowBoundScalarsColumn>(p.columns[o]);
}

// What the run itself fixes is said: a created entity's keys and the
// properties it lacks, a stored entity's string key, the literal and the
// copied value a SET wrote. A stored node's integer key (it may hold 12.0)
// and a property no one wrote are left null and not said.
TEST(CpuMergePayload, PropertyColumnsSayTheValuesTheRunFixes) {
  const ResidentMergeRequest q = returning_properties();
  auto lift = bound_merge::lift(q, bound_merge::Sealing::Fingerprint, bound_merge::Rows::AsInputs);
  ASSERT_TRUE(lift) << lift.error().message();
  ASSERT_FALSE(lift->extension) << "the request is in the body's words";
  const auto& set = lift->request.body.property_sets;
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(std::get<bound_merge::ResidentRowBoundMergeEntitySource>(set[1].source).value_bytes, 1u)
      << "an entity-sourced SET's bound is the largest payload the statement writes (the rows' strings)";
  const auto payload = bound_merge::lift_merge_result(q, *lift, run(q));
  ASSERT_TRUE(payload) << payload.error().message();
  const Payload& p = *payload;
  const auto null = ScalarValue::null();
  EXPECT_EQ(column(p, 0), (Said{{ScalarValue::integer(11), null}, {1, 0}}));
  EXPECT_EQ(column(p, 1), (Said{{ScalarValue::integer(5), null}, {1, 0}}));
  EXPECT_EQ(column(p, 2), (Said{{ScalarValue::string("p"), ScalarValue::string("q")}, {1, 1}}));
  EXPECT_EQ(column(p, 3), (Said{{ScalarValue::integer(11), null}, {1, 1}}));
  ASSERT_EQ(p.property_actions.size(), 2u);
  EXPECT_EQ(p.property_actions[1].value, ScalarValue::integer(11));
  EXPECT_TRUE(p.property_actions[1].said);
  const auto checked = bound_merge::validate_bound_relationship_merge_for_publication(p, lift->request, nullptr);
  ASSERT_TRUE(checked) << checked.error().message();

  // A stored x on row 0 too: the copied value is then a stored integer
  // key, not said, and neither are x's columns on that row.
  ResidentMergeResult r = run(q);
  r.outcomes[2] = ResidentMergeOutcome{false, false, 4u, 104u};
  r.outcomes[5] = ResidentMergeOutcome{false, true, std::nullopt, 10};
  r.read_dependencies.push_back({EntityKind::Node, 4});
  const auto stored = bound_merge::lift_merge_result(q, *lift, r);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_FALSE(stored->property_actions[0].said);
  EXPECT_EQ(stored->property_actions[0].value, null);
  EXPECT_EQ(column(*stored, 0), (Said{{null, null}, {0, 0}}));
  EXPECT_EQ(column(*stored, 3), (Said{{null, null}, {0, 1}}));
  EXPECT_TRUE(bound_merge::validate_bound_relationship_merge_for_publication(*stored, lift->request, nullptr));

  // Plain SETs after the clauses: no column value is the request's to say.
  const auto later = bound_merge::lift_merge_result(q, *lift, run(q), true);
  ASSERT_TRUE(later);
  for (std::size_t o = 0; o < 4; ++o) EXPECT_EQ(column(*later, o), (Said{{null, null}, {0, 0}})) << o;
  EXPECT_TRUE(later->property_actions[1].said) << "a SET's source is read before those writes";
  EXPECT_TRUE(bound_merge::validate_bound_relationship_merge_for_publication(*later, lift->request, nullptr, true));
  const auto unsaid = bound_merge::validate_bound_relationship_merge_for_publication(*later, lift->request, nullptr);
  ASSERT_FALSE(unsaid);
  EXPECT_EQ(unsaid.error().message(), "resident bound-relationship final column disagrees with its expression");
}

TEST(CpuMergePayload, AWrongPropertyValueIsRefused) {
  const ResidentMergeRequest q = returning_properties();
  auto lift = bound_merge::lift(q, bound_merge::Sealing::Fingerprint, bound_merge::Rows::AsInputs);
  ASSERT_TRUE(lift);
  const auto lifted = bound_merge::lift_merge_result(q, *lift, run(q));
  ASSERT_TRUE(lifted);
  constexpr const char* kColumn = "resident bound-relationship final column disagrees with its expression";
  constexpr const char* kAction =
      "resident conditional MERGE SET action changed branch provenance, target, source, or value bound";
  struct Case {
    const char* fault;
    std::function<void(Payload&)> edit;
    const char* error;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"a created key's value changed", [](Payload& p) { column_of(p, 0).values[0] = ScalarValue::integer(12); }, kColumn},
      {"the same number of the other kind", [](Payload& p) { column_of(p, 0).values[0] = ScalarValue::float_(11.0); }, kColumn},
      {"values swapped between rows", [](Payload& p) { std::swap(column_of(p, 2).values[0], column_of(p, 2).values[1]); }, kColumn},
      {"a value moved to a row it is not fixed on", [](Payload& p) {
         std::swap(column_of(p, 1).values[0], column_of(p, 1).values[1]);
         std::swap(column_of(p, 1).said[0], column_of(p, 1).said[1]); }, kColumn},
      {"a null said for a set value", [](Payload& p) { column_of(p, 1).values[0] = ScalarValue::null(); }, kColumn},
      {"a set value left unsaid", [](Payload& p) {
         column_of(p, 1).values[0] = ScalarValue::null();
         column_of(p, 1).said[0] = 0; }, kColumn},
      {"a stored integer key said", [](Payload& p) {
         column_of(p, 0).values[1] = ScalarValue::integer(12);
         column_of(p, 0).said[1] = 1; }, kColumn},
      {"a null said for a property no one wrote", [](Payload& p) { column_of(p, 1).said[1] = 1; }, kColumn},
      {"a property a created node lacks said as a value", [](Payload& p) {
         column_of(p, 3).values[1] = ScalarValue::integer(11); }, kColumn},
      {"a row's said mark left out", [](Payload& p) { column_of(p, 3).said.pop_back(); }, kColumn},
      {"a copied value changed", [](Payload& p) { p.property_actions[1].value = ScalarValue::integer(12); }, kAction},
      {"a copied value said as null", [](Payload& p) { p.property_actions[1].value = ScalarValue::null(); }, kAction},
      {"a copied value left unsaid", [](Payload& p) {
         p.property_actions[1].value = ScalarValue::null();
         p.property_actions[1].said = false; }, kAction},
      {"a literal left unsaid", [](Payload& p) { p.property_actions[0].said = false; }, kAction},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    Payload payload = *lifted;
    c.edit(payload);
    const auto checked =
        bound_merge::validate_bound_relationship_merge_for_publication(payload, lift->request, nullptr);
    EXPECT_FALSE(checked);
    if (checked) continue;
    EXPECT_EQ(checked.error().code(), types::ErrorCode::CorruptStorage);
    EXPECT_EQ(checked.error().message(), c.error);
  }
}

// `MATCH (a {k: 1}), (b {k: 2}) MERGE (a)-[e:T]->(b) MERGE (a)-[f:T]->(b)`,
// the second written `(b)-[f:T]-(a)` when `undirected`; not yet sealed.
ResidentMergeRequest two_relationship_merges(bool undirected) {
  ResidentMergeRequest q;
  q.input_keys = {};
  q.inputs.end_row();
  q.property_names = {"k"};
  q.property_ids = {types::PropertyId{1}};
  q.relationship_type_names = {"T"};
  q.relationship_type_ids = {std::nullopt};
  for (std::uint16_t slot : {0, 1}) {
    Clause c;
    c.kind = Clause::Kind::NodeMatch;
    c.slot = slot;
    c.keys = {{ResidentRowCreateValueInput::of_literal(ScalarValue::integer(slot + 1)), 0}};
    q.commands.push_back(c);
  }
  for (std::uint16_t slot : {2, 3}) {
    Clause e;
    e.kind = Clause::Kind::MergeRelationship;
    e.slot = slot;
    e.start = 0;
    e.end = 1;
    if (slot == 3 && undirected) e.walk = Clause::Walk::Undirected;
    q.commands.push_back(e);
  }
  q.candidate_limits = {1, 1, 1, 1};
  merge_test::frame(q);
  q.capacities.node_domain = 8;
  q.capacities.relationship_domain = 4;
  return q;
}

// `MATCH (a {k: 1}), (b {k: 2}) MERGE (a)-[e:T]->(b) MERGE (a)-[f:T]->(b)`,
// the second written `(b)-[f:T]-(a)` when `undirected`: e creates 20, and
// f meets it, as the host's second MERGE meets what the first created.
TEST(CpuMergePayload, ARelationshipMergeMeetsWhatAnEarlierOneCreated) {
  for (const bool undirected : {false, true}) {
    SCOPED_TRACE(undirected ? "undirected" : "directed");
    ResidentMergeRequest q = two_relationship_merges(undirected);
    ASSERT_TRUE(q.seal());
    auto lift = bound_merge::lift(q, bound_merge::Sealing::Fingerprint, bound_merge::Rows::AsInputs);
    ASSERT_TRUE(lift) << lift.error().message();
    ASSERT_FALSE(lift->extension);
    const auto stored = [](std::uint32_t row) { return ResidentMergeOutcome{false, false, row, 100u + row}; };
    const auto verdict = [&](ResidentMergeOutcome f) {
      ResidentMergeResult r = ResidentMergeResult::for_request(q, ResidentDeviceCompletion::CpuReference);
      r.outcomes = {stored(0), stored(1), ResidentMergeOutcome{false, true, std::nullopt, 20}, f};
      r.read_dependencies = {{EntityKind::Node, 0}, {EntityKind::Node, 1}, {EntityKind::Relationship, 0}};
      auto payload = bound_merge::lift_merge_result(q, *lift, r);
      EXPECT_TRUE(payload);
      return bound_merge::validate_bound_relationship_merge_for_publication(*payload, lift->request, nullptr);
    };
    const auto met = verdict(ResidentMergeOutcome{false, false, std::nullopt, 20});
    EXPECT_TRUE(met) << met.error().message();
    const auto again = verdict(ResidentMergeOutcome{false, true, std::nullopt, 21});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(),
              "resident bound-relationship fabricated a relationship despite an eligible match");
    const auto elsewhere = verdict(ResidentMergeOutcome{false, false, 0, 40});
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error().message(), "resident bound-relationship omitted an eligible statement-local match");
  }
}

// `MATCH (a {k: 1}), (b {k: 2}) MERGE (a)-[e:T]->(b) MERGE (a)-[f:T]->(b)`
// over a stored relationship at row 0, beside node a at row 0: every read
// is held to the payload's reads by kind and row, so one kind's read does
// not stand for the other's at the same row.
TEST(CpuMergePayload, EachReadIsHeldToAReadOfItsKindAndRow) {
  ResidentMergeRequest q = two_relationship_merges(false);
  ASSERT_TRUE(q.seal());
  auto lift = bound_merge::lift(q, bound_merge::Sealing::Fingerprint, bound_merge::Rows::AsInputs);
  ASSERT_TRUE(lift) << lift.error().message();
  const auto node_at = [](std::uint32_t row) { return ResidentMergeOutcome{false, false, row, 100u + row}; };
  const ResidentMergeOutcome relationship{false, false, 0, 40};
  using Reads = std::vector<ResidentMutationReadDependency>;
  const ResidentMutationReadDependency a{EntityKind::Node, 0}, b{EntityKind::Node, 1}, e{EntityKind::Relationship, 0};
  const struct {
    const char* name;
    Reads reads;
    bool held;
  } cases[] = {
      {"every read", {a, b, e}, true},
      {"the relationship's left out, the node's at its row said", {a, b}, false},
      {"the node's left out, the relationship's at its row said", {b, e}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResidentMergeResult r = ResidentMergeResult::for_request(q, ResidentDeviceCompletion::CpuReference);
    r.outcomes = {node_at(0), node_at(1), relationship, relationship};
    r.read_dependencies = {a, b, e};
    auto payload = bound_merge::lift_merge_result(q, *lift, r);
    ASSERT_TRUE(payload) << payload.error().message();
    payload->read_dependencies = c.reads;
    const auto checked =
        bound_merge::validate_bound_relationship_merge_for_publication(*payload, lift->request, nullptr);
    if (c.held) {
      EXPECT_TRUE(checked) << checked.error().message();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), "resident bound-relationship dependency payload or receipt is malformed");
  }
}

// The same run with `DELETE e, x` and then `DELETE x` after the clauses:
// each entity's intent is the first attempt that named it (the first stage,
// target by target, row by row), relationships first by identity; the later
// attempts on x find it deleted.
std::vector<bound_merge::ResidentMergeDelete> deletes() { return {{{3, 1}, false}, {{1}, false}}; }
// A fault planted in a payload's DELETE intents, and the check's text.
struct DeleteFault {
  const char* fault;
  std::function<void(std::vector<Delete>&)> edit;
  const char* error;
};
void expect_each_refused(const ResidentMergeRequest& q, const Payload& payload, std::uint64_t relationships,
                         std::span<const bound_merge::ResidentMergeDelete> stages, const ResidentReference* image,
                         const std::vector<DeleteFault>& faults) {
  for (const auto& c : faults) {
    SCOPED_TRACE(c.fault);
    Payload faulty = payload;
    c.edit(faulty.delete_intents);
    auto verdict = bound_merge::check_merge_payload(q, faulty, 8, relationships, false, stages, image);
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().message(), c.error);
  }
}
Delete intent(ResidentRowCreateEntity e, std::uint16_t stage, std::uint16_t target, std::uint64_t row) {
  Delete d;
  d.kind = e.kind;
  d.identity = e.identity;
  d.stage = stage;
  d.target = target;
  d.lineage_row = row;
  d.source_row = row;
  d.binding = e;
  return d;
}

TEST(CpuMergePayload, DeleteIntentsAreEachEntitysFirstAttempt) {
  const ResidentMergeRequest q = request();
  const auto stages = deletes();
  auto lift = bound_merge::lift(q, bound_merge::Sealing::Fingerprint, bound_merge::Rows::AsInputs, stages);
  ASSERT_TRUE(lift) << lift.error().message();
  ASSERT_FALSE(lift->extension) << "the DELETEs are in the body's words";
  const auto& schedule = lift->request.body.schedule.stages;
  ASSERT_EQ(schedule.size(), 6u);
  const auto& first = std::get<bound_merge::ResidentRowBoundDeleteStage>(schedule[4]);
  ASSERT_EQ(first.targets.size(), 2u);
  EXPECT_EQ(first.targets[1].slot, 1u);
  EXPECT_NE(first.targets[0].obligation.id, first.obligation.id);
  // The run form has no DELETE: lowering gives the request back, and the
  // body's fingerprint is not the one without them.
  auto back = bound_merge::lower(*lift);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, q);
  auto plain = bound_merge::lift(q, bound_merge::Sealing::Fingerprint, bound_merge::Rows::AsInputs);
  ASSERT_TRUE(plain);
  EXPECT_NE(plain->request.fingerprint, lift->request.fingerprint);

  auto payload = bound_merge::lift_merge_result(q, *lift, run(q));
  ASSERT_TRUE(payload) << payload.error().message();
  EXPECT_EQ(payload->delete_intents,
            (std::vector<Delete>{intent(made(3, 0, 20, EntityKind::Relationship), 4, 0, 0),
                                 intent(made(3, 1, 21, EntityKind::Relationship), 4, 0, 1),
                                 intent(made(1, 0, 10, EntityKind::Node), 4, 1, 0), intent(node(103, 3), 4, 1, 1)}));
  auto checked = bound_merge::check_merge_payload(q, *payload, 8, 4, false, stages);
  EXPECT_TRUE(checked) << checked.error().message();
  // Without the DELETEs beside it, the same request refuses those intents.
  auto alone = bound_merge::check_merge_payload(q, *payload, 8, 4);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().message(), "resident bound-relationship payload contains an uncompiled lineage stage");

  const char* unmatched = "resident bound-relationship DELETE intent has no matching lexical attempt";
  const std::vector<DeleteFault> cases = {
      {"an entity's intent left out", [](auto& d) { d.erase(d.begin() + 2); }, unmatched},
      {"an entity no attempt named", [](auto& d) { d.push_back(intent(node(107, 7), 4, 1, 1)); },
       "resident bound-relationship payload contains an uncompiled lineage stage"},
      {"relationships out of order", [](auto& d) { std::swap(d[0], d[1]); },
       "resident bound-relationship DELETE intents are duplicated, unordered, or null"},
      {"a later stage's attempt", [](auto& d) { d[2].stage = 5; }, unmatched},
      {"a later target's attempt", [](auto& d) { d[0].target = 1; }, unmatched},
      {"a later row's attempt", [](auto& d) { d[0].lineage_row = 1; }, unmatched},
      {"another source row", [](auto& d) { d[3].source_row = 0; }, unmatched},
      {"another binding", [](auto& d) { d[3].binding.resident_row = 2; }, unmatched},
      {"an incident node without DETACH", [](auto& d) { d[0].incident_node = node(100, 0); }, unmatched},
  };
  expect_each_refused(q, *payload, 4, stages, nullptr, cases);

  // A DETACH of a node deletes relationships no row names: neither the lift
  // nor the check says those, so both refuse.
  const std::vector<bound_merge::ResidentMergeDelete> detach = {{{1}, true}};
  auto detached = bound_merge::lift(q, bound_merge::Sealing::Skip, bound_merge::Rows::AsInputs, detach);
  ASSERT_TRUE(detached);
  auto said = bound_merge::lift_merge_result(q, *detached, run(q));
  ASSERT_FALSE(said);
  EXPECT_EQ(said.error().code(), types::ErrorCode::Internal);
  Payload nodes = *payload;
  nodes.delete_intents = {intent(made(1, 0, 10, EntityKind::Node), 4, 0, 0), intent(node(103, 3), 4, 0, 1)};
  auto refused = bound_merge::check_merge_payload(q, nodes, 8, 4, false, detach);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "resident bound-relationship payload contains an uncompiled lineage stage");
  // A DETACH of relationships alone is a DELETE of them.
  const std::vector<bound_merge::ResidentMergeDelete> edges = {{{3}, true}};
  auto relationships = bound_merge::lift(q, bound_merge::Sealing::Skip, bound_merge::Rows::AsInputs, edges);
  ASSERT_TRUE(relationships);
  auto edge_payload = bound_merge::lift_merge_result(q, *relationships, run(q));
  ASSERT_TRUE(edge_payload) << edge_payload.error().message();
  EXPECT_EQ(edge_payload->delete_intents.size(), 2u);
  EXPECT_TRUE(bound_merge::check_merge_payload(q, *edge_payload, 8, 4, false, edges));
  // A DELETE of a slot no clause binds is refused by the lift.
  const std::vector<bound_merge::ResidentMergeDelete> stray = {{{9}, false}};
  EXPECT_FALSE(bound_merge::lift(q, bound_merge::Sealing::Skip, bound_merge::Rows::AsInputs, stray));
}

// `DETACH DELETE m, x` after the same run, over an image where m's stored
// rows 0 and 2 share relationship 52, row 0 also has 50 (and a dead 54),
// x's stored row 3 a self-loop 51, and 53 touches neither: each node's
// relationships, the image's and the statement's own (20 at the created x,
// 21 at x's row 3), are deleted under the node's attempt and name it; the
// one m's two rows share keeps its first attempt.
Delete detached(ResidentRowCreateEntity e, ResidentRowCreateEntity by, std::uint16_t target, std::uint64_t row) {
  Delete d = intent(e, 4, target, row);
  d.incident_node = by;
  return d;
}
ResidentRowCreateEntity stored_edge(std::uint64_t identity, std::uint32_t row) {
  return ResidentRowCreateEntity{std::nullopt, row, identity, EntityKind::Relationship};
}

TEST(CpuMergePayload, ADetachedNodesRelationshipsAreDeletedUnderItsAttempt) {
  const ResidentMergeRequest q = request();
  std::vector<NodeSpec> nodes;
  for (std::uint64_t id = 100; id < 108; ++id) nodes.push_back({id, {}, {}});
  const auto image = ResidentReference::from_image(image_of(
      make_snapshot(nodes, {{50, 0, 1}, {51, 3, 3}, {52, 2, 0}, {53, 5, 6}, {54, 0, 2, 1, 0}}), project(1), {1, 1}));
  const std::vector<bound_merge::ResidentMergeDelete> stage = {{{0, 1}, true}};
  auto lift = bound_merge::lift(q, bound_merge::Sealing::Skip, bound_merge::Rows::AsInputs, stage);
  ASSERT_TRUE(lift) << lift.error().message();
  auto payload = bound_merge::lift_merge_result(q, *lift, run(q), false, &image);
  ASSERT_TRUE(payload) << payload.error().message();
  const auto m0 = node(100, 0), m2 = node(102, 2), x = made(1, 0, 10, EntityKind::Node), x3 = node(103, 3);
  EXPECT_EQ(payload->delete_intents,
            (std::vector<Delete>{detached(made(3, 0, 20, EntityKind::Relationship), x, 1, 0),
                                 detached(made(3, 1, 21, EntityKind::Relationship), x3, 1, 1),
                                 detached(stored_edge(50, 0), m0, 0, 0), detached(stored_edge(51, 1), x3, 1, 1),
                                 detached(stored_edge(52, 2), m0, 0, 0), intent(x, 4, 1, 0), intent(m0, 4, 0, 0),
                                 intent(m2, 4, 0, 1), intent(x3, 4, 1, 1)}));
  auto checked = bound_merge::check_merge_payload(q, *payload, 8, 5, false, stage, &image);
  ASSERT_TRUE(checked) << checked.error().message();
  // Without the image the check cannot know what the DETACH deleted.
  auto blind = bound_merge::check_merge_payload(q, *payload, 8, 5, false, stage);
  ASSERT_FALSE(blind);
  EXPECT_EQ(blind.error().message(), "resident bound-relationship payload contains an uncompiled lineage stage");

  const char* incident = "resident bound-relationship DETACH intent has invalid incident-edge provenance";
  const std::vector<DeleteFault> cases = {
      {"a stored relationship left out", [](auto& d) { d.erase(d.begin() + 2); }, incident},
      {"a created relationship left out", [](auto& d) { d.erase(d.begin()); }, incident},
      {"the shared one under its second attempt", [&](auto& d) { d[4] = detached(stored_edge(52, 2), m2, 0, 1); },
       incident},
      {"another incident node", [&](auto& d) { d[3].incident_node = m0; }, incident},
      {"no incident node", [](auto& d) { d[2].incident_node.reset(); }, incident},
      {"another target's attempt", [](auto& d) { d[2].target = 1; }, incident},
      {"another binding", [](auto& d) { d[3].binding.resident_row = 3; }, incident},
      {"a relationship no DETACH reaches",
       [&](auto& d) { d.insert(d.begin() + 5, detached(stored_edge(53, 3), m0, 0, 0)); },
       "resident bound-relationship payload contains an uncompiled lineage stage"},
      {"the dead relationship said", [&](auto& d) { d.insert(d.begin() + 5, detached(stored_edge(54, 4), m0, 0, 0)); },
       "resident bound-relationship payload contains an uncompiled lineage stage"},
      {"a node's intent naming an incident node", [&](auto& d) { d[6].incident_node = m0; },
       "resident bound-relationship DELETE intent has no matching lexical attempt"},
  };
  expect_each_refused(q, *payload, 5, stage, &image, cases);

  // A relationship a row names and a DETACH deletes first is the DETACH's;
  // the row's later attempt, and a later DETACH of the same node, find it
  // deleted.
  const std::vector<bound_merge::ResidentMergeDelete> then = {{{1}, true}, {{3}, false}, {{1}, true}};
  auto both = bound_merge::lift(q, bound_merge::Sealing::Skip, bound_merge::Rows::AsInputs, then);
  ASSERT_TRUE(both);
  auto later = bound_merge::lift_merge_result(q, *both, run(q), false, &image);
  ASSERT_TRUE(later) << later.error().message();
  ASSERT_EQ(later->delete_intents.size(), 5u);
  EXPECT_EQ(later->delete_intents[0], detached(made(3, 0, 20, EntityKind::Relationship), x, 0, 0));
  EXPECT_TRUE(bound_merge::check_merge_payload(q, *later, 8, 5, false, then, &image));
}

// The lift's DETACH walks, kept for the check: the payload lifted through
// them is the one lifted without; the check reads them over the image they
// were made of only, so a payload of one image is still held to another.
TEST(CpuMergePayload, TheLiftsDetachWalksServeTheCheckOfTheirImageOnly) {
  const ResidentMergeRequest q = request();
  std::vector<NodeSpec> nodes;
  for (std::uint64_t id = 100; id < 108; ++id) nodes.push_back({id, {}, {}});
  const auto image_with = [&](std::vector<EdgeSpec> edges) {
    return std::make_shared<const ResidentReference>(
        ResidentReference::from_image(image_of(make_snapshot(nodes, edges), project(1), {1, 1})));
  };
  const auto image = image_with({{50, 0, 1}, {51, 3, 3}, {52, 2, 0}, {53, 5, 6}, {54, 0, 2, 1, 0}});
  // Row 0's relationship 50 gone, 52 left.
  const auto moved = image_with({{51, 3, 3}, {52, 2, 0}, {53, 5, 6}});
  const std::vector<bound_merge::ResidentMergeDelete> stage = {{{0, 1}, true}};
  auto lift = bound_merge::lift(q, bound_merge::Sealing::Skip, bound_merge::Rows::AsInputs, stage);
  ASSERT_TRUE(lift) << lift.error().message();
  const auto plain = bound_merge::lift_merge_result(q, *lift, run(q), false, image.get());
  ASSERT_TRUE(plain) << plain.error().message();
  bound_merge::ResidentDetachWalks walks(image);
  const auto walked = bound_merge::lift_merge_result(q, *lift, run(q), false, image.get(), &walks);
  ASSERT_TRUE(walked) << walked.error().message();
  EXPECT_EQ(walked->delete_intents, plain->delete_intents);
  std::vector<ResidentRowCreateEntity> kept;
  ASSERT_TRUE(walks.kept(node(100, 0), kept));
  EXPECT_EQ(kept, (std::vector<ResidentRowCreateEntity>{stored_edge(50, 0), stored_edge(52, 2)}));
  EXPECT_FALSE(walks.kept(node(105, 5), kept)) << "no DETACH reached row 5";
  // Each node's kept walk is its own walk, whatever was walked before it.
  for (const auto& n : {node(102, 2), node(103, 3)}) {
    SCOPED_TRACE(n.identity);
    std::vector<ResidentRowCreateEntity> own, back;
    ASSERT_TRUE(bound_merge::detached_stored_relationships(*image, n, own));
    ASSERT_TRUE(walks.kept(n, back));
    EXPECT_EQ(back, own);
  }
  EXPECT_TRUE(bound_merge::check_merge_payload(q, *walked, 8, 5, false, stage, image.get(), &walks));

  // The same payload against the moved image: refused as the check alone
  // refuses it there, whatever walks it is handed.
  const auto alone = bound_merge::check_merge_payload(q, *walked, 8, 5, false, stage, moved.get());
  ASSERT_FALSE(alone);
  const auto handed = bound_merge::check_merge_payload(q, *walked, 8, 5, false, stage, moved.get(), &walks);
  ASSERT_FALSE(handed);
  EXPECT_EQ(handed.error().message(), alone.error().message());
  // A walk that fails keeps nothing, and fails again for the next reader.
  bound_merge::ResidentDetachWalks outside(image);
  std::vector<ResidentRowCreateEntity> none;
  const auto far = outside.walk(node(199, 99), none);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().message(), "resident DELETE node row is outside the pinned graph");
  EXPECT_FALSE(outside.kept(node(199, 99), none));
}

// The backend's lift, held for the check: read only where it names the
// request checked (its fingerprint and capacities) and the DELETEs checked;
// any other request is lifted again, so the check's verdict is the one it
// gives without the held lift.
TEST(CpuMergePayload, TheBackendsLiftServesTheCheckOfItsRequestOnly) {
  const Lifted l = lifted();
  using Deletes = std::vector<bound_merge::ResidentMergeDelete>;
  const struct {
    const char* name;
    std::function<void(ResidentMergeRequest&)> edit;  // of the request checked
    Deletes held_deletes;                             // the held lift's
    bool trusted;
  } cases[] = {
      {"the same request", [](ResidentMergeRequest&) {}, {}, true},
      {"another row value, sealed again",
       [](ResidentMergeRequest& q) {
         q.inputs.values[1] = ScalarValue::integer(12);
         ASSERT_TRUE(q.seal());
       },
       {},
       false},
      {"fewer node rows, the fingerprint kept",
       [](ResidentMergeRequest& q) { q.capacities.node_domain = 2; },
       {},
       false},
      {"lifted with a DELETE the statement does not run", [](ResidentMergeRequest&) {}, {{{0}, false}}, false},
      {"an unsealed request", [](ResidentMergeRequest& q) { q.fingerprint = {}; }, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResidentMergeRequest q = l.q;
    c.edit(q);
    // The held lift is of the request as checked except where the case
    // changed the request after the backend lifted it.
    const bool unsealed = q.fingerprint == ResidentDigest{};
    auto held = bound_merge::ResidentHeldLift::make(unsealed ? q : l.q, c.held_deletes);
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(held->of(q) != nullptr, c.trusted);
    // The payload names the request checked, so only the rest decides.
    Payload payload = l.payload;
    payload.request_fingerprint = q.fingerprint;
    const auto alone = bound_merge::check_merge_payload(q, payload, 8, 4);
    const auto with =
        bound_merge::check_merge_payload(q, payload, 8, 4, false, {}, nullptr, nullptr, std::nullopt, &*held);
    ASSERT_EQ(with.has_value(), alone.has_value()) << (alone ? with.error().message() : alone.error().message());
    if (alone) {
      ASSERT_EQ(with->size(), alone->size());
      for (std::size_t i = 0; i < alone->size(); ++i) {
        EXPECT_EQ((*with)[i].entity, (*alone)[i].entity);
        EXPECT_EQ((*with)[i].property, (*alone)[i].property);
        EXPECT_EQ((*with)[i].value, (*alone)[i].value);
      }
    } else {
      EXPECT_EQ(with.error().code(), alone.error().code());
      EXPECT_EQ(with.error().message(), alone.error().message());
    }
  }
}

}  // namespace
}  // namespace qv::execution::cpu_merge_payload_test

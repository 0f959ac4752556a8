#include <gtest/gtest.h>

#include "fixture.h"
#include "server/server/deflated_payload.h"
#include "server/server/idempotency.h"
#include "support/result_check.h"

namespace qv::server::apply_test {
namespace {

using testing::bound_database;
using testing::graph_write;
using testing::insert_node;
using testing::request;
using testing::run;

struct ProjectFixture {
  testing::Bound b = bound_database();
  types::ProjectId project;
  ProjectFixture() {
    auto r = run(*b.db, request("CREATE PROJECT p", 1));
    if (!r) types::panic(r.error().message());
    project = *b.db->resolve_project_name("p");
  }
  WriteCommand graph_command(std::vector<graph::GraphMutation> mutations, std::optional<types::Uuid> id = {},
                             types::Bookmark snapshot = {1, 1}) {
    DatabaseMutation m = graph_write(project, snapshot, {}, std::move(mutations));
    return WriteCommand{*encode_database_mutation(m), 0, project, id, 0};
  }
  MutationEntryView entry(const WriteCommand& c, std::uint64_t index) {
    return MutationEntryView{
        {1, index}, c.kind, c.project, c.request_id, 5, c.payload, testing::checksum_of(c.payload, index), true};
  }
};

TEST(MutationApply, GraphWriteThroughTheCommit) {
  ProjectFixture f;
  auto bookmark = f.b.db->commit_from(graph_write(f.project, {1, 1}, {}, {insert_node(41), insert_node(5)}), f.project,
                                      std::nullopt, 7, kCommitTimeout);
  ASSERT_TRUE(bookmark) << bookmark.error().message();
  EXPECT_EQ(*bookmark, (types::Bookmark{1, 2}));
  auto state = f.b.db->state_copy();
  const ProjectState* p = state.project(f.project);
  EXPECT_EQ(p->graph->live_counts().nodes, 2u);
  EXPECT_EQ(p->next_node_id, 42u);
  EXPECT_EQ(p->authority_revision, 2u);
  ASSERT_TRUE(p->graph->node(types::NodeId{41}));
  EXPECT_EQ(p->graph->node(types::NodeId{41})->revision(), 2u);  // revisions are the write index

  // A project with data cannot be dropped without CASCADE.
  auto drop = run(*f.b.db, request("DROP PROJECT p", 9));
  ASSERT_FALSE(drop);
  EXPECT_EQ(drop.error().message(), "project contains data; DROP PROJECT requires CASCADE");
  ASSERT_TRUE(run(*f.b.db, request("DROP PROJECT p CASCADE", 10)));
}

TEST(MutationApply, ReadSetConflictsAtCommit) {
  ProjectFixture f;
  ASSERT_TRUE(f.b.db->commit_from(graph_write(f.project, {1, 1}, {}, {insert_node(3)}), f.project, std::nullopt, 7,
                                  kCommitTimeout));
  TransactionDependencies seen;
  seen.entities[EntityDependency::node(3)] = 1;  // planned when the node had revision 1: it now has 2
  auto r = f.b.db->commit_from(graph_write(f.project, {1, 2}, seen, {}), f.project, std::nullopt, 7, kCommitTimeout);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "transaction entity changed");
  EXPECT_TRUE(r.error().retryable());
  TransactionDependencies ahead;
  ahead.entities[EntityDependency::node(3)] = 9;
  auto bad = f.b.db->commit_from(graph_write(f.project, {1, 2}, ahead, {}), f.project, std::nullopt, 7, kCommitTimeout);
  EXPECT_EQ(test_support::error_of(bad).message(), "mutation dependency revision exceeds its planning snapshot");
  TransactionDependencies absent;
  absent.entities[EntityDependency::node(8)] = 0;
  absent.write_targets.insert(EntityDependency::node(8));
  EXPECT_TRUE(f.b.db->commit_from(graph_write(f.project, {1, 2}, absent, {insert_node(8)}), f.project, std::nullopt, 7,
                                  kCommitTimeout));
  EXPECT_FALSE(f.b.db->stopped());
}

TEST(MutationApply, OrderingAndStopping) {
  ProjectFixture f;  // applied index 1
  auto c = f.graph_command({insert_node(1)});
  auto first = f.b.db->apply_mutation(f.entry(c, 2));
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->replayed);
  auto again = f.b.db->apply_mutation(f.entry(c, 2));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->replayed);
  EXPECT_EQ(again->response, null_response());
  auto old = f.b.db->apply_mutation(f.entry(c, 1));
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->replayed);

  auto gap = f.b.db->apply_mutation(f.entry(c, 4));
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error().message(), "database mutation apply has a local write-index gap");
  EXPECT_TRUE(f.b.db->stopped());
  auto after = f.b.db->apply_mutation(f.entry(f.graph_command({}), 3));
  EXPECT_EQ(test_support::error_of(after).message(), kStoppedMessage);
  EXPECT_EQ(test_support::error_of(run(*f.b.db, request("SHOW PROJECTS", 50))).message(), kStoppedMessage);
}

TEST(MutationApply, SameIndexWithAnotherPayloadStops) {
  ProjectFixture f;
  auto c = f.graph_command({insert_node(1)});
  ASSERT_TRUE(f.b.db->apply_mutation(f.entry(c, 2)));
  auto other = f.graph_command({insert_node(2)});
  auto r = f.b.db->apply_mutation(f.entry(other, 2));
  EXPECT_EQ(test_support::error_of(r).message(), "database mutation differs at an applied local write index");
  EXPECT_TRUE(f.b.db->stopped());
}

TEST(MutationApply, RepeatedRequestIsAnsweredFromItsRetainedResult) {
  ProjectFixture f;
  auto c = f.graph_command({insert_node(1)}, testing::uuid(40));
  ASSERT_TRUE(f.b.db->apply_mutation(f.entry(c, 2)));
  // The same request logged again at a new index: answered, not applied.
  auto repeat = f.b.db->apply_mutation(f.entry(c, 3));
  ASSERT_TRUE(repeat);
  EXPECT_TRUE(repeat->replayed);
  EXPECT_EQ(f.b.db->applied_bookmark().index, 3u);
  EXPECT_EQ(f.b.db->state_copy().project(f.project)->graph->live_counts().nodes, 1u);
  // Another intent under the same id is a broken invariant.
  auto other = f.graph_command({insert_node(2)}, testing::uuid(40));
  EXPECT_EQ(test_support::error_of(f.b.db->apply_mutation(f.entry(other, 4))).message(),
            "committed request ID refers to a different mutation intent");
  EXPECT_TRUE(f.b.db->stopped());
}

// A write committed with a request id keeps the intent digest that the same
// mutation read back from the log gets: logged again, it is answered from
// its retained result, not refused as another intent. A write large enough
// to be logged deflated keeps its CBOR's intent, whichever form the repeat
// is logged in.
TEST(MutationApply, CommittedRequestKeepsTheIntentItsLogEntryHas) {
  struct Case {
    const char* name;
    std::uint64_t nodes;
    bool deflated;
  };
  for (const Case& c : {Case{"small", 2, false}, Case{"bulk", 4000, true}}) {
    SCOPED_TRACE(c.name);
    ProjectFixture f;
    std::vector<graph::GraphMutation> mutations;
    for (std::uint64_t i = 0; i < c.nodes; ++i) mutations.push_back(insert_node(7 + i));
    const DatabaseMutation m = graph_write(f.project, {1, 1}, {}, mutations);
    auto bookmark = f.b.db->commit_from(m, f.project, testing::uuid(50), 7, kCommitTimeout);
    ASSERT_TRUE(bookmark) << bookmark.error().message();
    const WriteCommand& logged = f.b.runtime->log.back();
    EXPECT_EQ(is_deflated_payload(logged.payload), c.deflated);
    const auto state = f.b.db->state_copy();
    const RequestResultRecord* kept = state.request_results->get(testing::uuid(50));
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->intent_digest, *request_intent_digest(m));
    WriteCommand plain = f.graph_command(mutations, testing::uuid(50));
    WriteCommand deflated = plain;
    deflated.payload = deflate_payload_pieces(plain.payload, 4096);
    std::uint64_t index = bookmark->index;
    for (const WriteCommand* repeat : std::initializer_list<const WriteCommand*>{&plain, &deflated, &logged}) {
      auto r = f.b.db->apply_mutation(f.entry(*repeat, ++index));
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(r->replayed);
    }
    EXPECT_EQ(f.b.db->state_copy().project(f.project)->graph->live_counts().nodes, c.nodes);
  }
}

// A load's statements commit one after another, each deflating and encoding
// into memory an earlier one handed back: every logged entry still reads back
// as the mutation committed, and the graph holds every statement's nodes.
TEST(MutationApply, BulkWritesInARowLogTheirOwnMutations) {
  ProjectFixture f;
  std::uint64_t next = 7, total = 0;
  for (std::uint64_t nodes : {4000u, 9000u, 2500u, 9000u, 3u, 6000u}) {
    SCOPED_TRACE(nodes);
    std::vector<graph::GraphMutation> mutations;
    for (std::uint64_t i = 0; i < nodes; ++i) mutations.push_back(insert_node(next + i));
    next += nodes;
    total += nodes;
    const DatabaseMutation m = graph_write(f.project, {1, 1}, {}, std::move(mutations));
    auto bookmark = f.b.db->commit_from(m, f.project, std::nullopt, 7, kCommitTimeout);
    ASSERT_TRUE(bookmark) << bookmark.error().message();
    const WriteCommand& logged = f.b.runtime->log.back();
    EXPECT_EQ(is_deflated_payload(logged.payload), nodes > 3);
    auto back = decode_database_mutation(logged.payload);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, m);
  }
  EXPECT_EQ(f.b.db->state_copy().project(f.project)->graph->live_counts().nodes, total);
}

TEST(CommandPipeline, PipelinedAndOwnedReservations) {
  ProjectFixture f;  // applied index 1
  auto& db = *f.b.db;
  auto c2 = *db.prepare_command(f.graph_command({insert_node(1)}), 10);
  auto c3 = *db.prepare_command(f.graph_command({insert_node(2)}), 10);
  auto r2 = db.reserve_command(c2, 1, 2);
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_TRUE(r2->pipelined);
  auto skip = db.reserve_command(c3, 1, 4);
  ASSERT_FALSE(skip);
  EXPECT_EQ(skip.error().message(), "ordered database state has not reached the next reserved position");
  EXPECT_EQ(skip.error().retry_after_ms(), 1u);
  auto r3 = db.reserve_command(c3, 1, 3);
  ASSERT_TRUE(r3) << r3.error().message();
  // An owned command waits for the staged graph writes.
  DatabaseMutation create = dbm::CreateProject{types::ProjectId{testing::uuid(5)}, "q"};
  WriteCommand owned{*encode_database_mutation(create), 10, types::ProjectId{testing::uuid(5)}, std::nullopt, 5};
  auto refused = db.reserve_command(owned, 1, 4);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "ordered graph mutations are still awaiting local application");

  // Applying takes the staged states.
  ASSERT_TRUE(db.apply_mutation(f.entry(c2, 2)));
  ASSERT_TRUE(db.complete_command_reservation(*r2, false));
  ASSERT_TRUE(db.apply_mutation(f.entry(c3, 3)));
  ASSERT_TRUE(db.complete_command_reservation(*r3, false));
  EXPECT_EQ(db.state_copy().project(f.project)->graph->live_counts().nodes, 2u);
  auto r4 = db.reserve_command(owned, 1, 4);
  ASSERT_TRUE(r4) << r4.error().message();
  EXPECT_FALSE(r4->pipelined);
  ASSERT_TRUE(db.complete_command_reservation(*r4, true));
}

TEST(CommandPipeline, DiscardingAPipelinedReservationDropsItsSuccessors) {
  ProjectFixture f;
  auto& db = *f.b.db;
  auto c2 = *db.prepare_command(f.graph_command({insert_node(1)}), 10);
  auto c3 = *db.prepare_command(f.graph_command({insert_node(2)}), 10);
  auto r2 = *db.reserve_command(c2, 1, 2);
  auto r3 = *db.reserve_command(c3, 1, 3);
  ASSERT_TRUE(db.complete_command_reservation(r2, true));
  // Position 2 is free again, and nothing is staged on top of it.
  auto again = db.reserve_command(c2, 1, 2);
  ASSERT_TRUE(again) << again.error().message();
  // The stale token of the discarded reservation changes nothing.
  ASSERT_TRUE(db.complete_command_reservation(r3, false));
  ASSERT_TRUE(db.apply_mutation(f.entry(c2, 2)));
  EXPECT_FALSE(db.stopped());
}

TEST(CommandPipeline, CommandChecks) {
  ProjectFixture f;
  auto& db = *f.b.db;
  const std::pair<WriteCommand, std::string_view> cases[] = {
      {WriteCommand{{}, 0, f.project, std::nullopt, 0}, "write mutation payload is empty"},
      {WriteCommand{{1}, 0, std::nullopt, std::nullopt, 0}, "project-scoped mutation is missing project ID"},
      {WriteCommand{{1}, 0, f.project, std::nullopt, 3}, "store-wide mutation carries a project ID"},
  };
  for (const auto& [command, message] : cases) {
    EXPECT_EQ(test_support::error_of(db.prepare_command(command, 1)).message(), message);
    EXPECT_EQ(test_support::error_of(db.reserve_command(command, 1, 2)).message(), message);
  }
  auto c = f.graph_command({});
  EXPECT_EQ(test_support::error_of(db.prepare_command(c, INT64_MAX / 1'000'000 + 1)).message(),
            "resolved commit time exceeds nanosecond range");
  WriteCommand lying = c;
  lying.kind = 5;  // a graph payload under the lifecycle kind
  EXPECT_EQ(test_support::error_of(db.validate_command(lying)).message(),
            "database mutation envelope does not match its payload");
}

TEST(Idempotency, PruningBounds) {
  DatabaseState state;
  Checksum digest{};
  digest[0] = 1;
  state.applied = {1, 0};
  ASSERT_TRUE(retain_request_result(state, testing::uuid(1), digest, null_response()));
  state.applied = {1, 1};
  ASSERT_TRUE(retain_request_result(state, testing::uuid(2), digest, null_response()));
  EXPECT_TRUE(retain_request_result(state, testing::uuid(2), digest, null_response()));  // same again: no change
  Checksum other = digest;
  other[1] = 1;
  EXPECT_EQ(test_support::error_of(retain_request_result(state, testing::uuid(2), other, null_response())).message(),
            "idempotency result changed for an existing request ID");
  state.applied = {1, 65537};
  ASSERT_TRUE(prune_request_results(state));
  EXPECT_FALSE(state.request_results->contains(testing::uuid(1)));
  EXPECT_TRUE(state.request_results->contains(testing::uuid(2)));
  state.request_result_bytes = 5;
  EXPECT_EQ(test_support::error_of(validate_request_results(state)).message(),
            "idempotency result byte accounting is inconsistent");
}

}  // namespace
}  // namespace qv::server::apply_test

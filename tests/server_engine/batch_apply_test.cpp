// A writer batch applied as one state: graph writes staged one on another's
// working state, a failing write among good ones, and what callers and
// readers see while the write engine publishes batches.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "server/engine/bootstrap.h"
#include "server/server/cypher_query_engine.h"
#include "server_server/fixture.h"
#include "storage/temp_dir.h"
#include "support/result_check.h"
#include "types/bounded_encoding.h"

namespace qv::server {
namespace {

using testing::bound_database;
using testing::graph_write;
using testing::insert_node;
using testing::request;
using testing::run;

// A standalone node whose state backend is a real database with the CPU
// backend bound, its log replayed.
types::Result<BootstrappedNode> open_node(const std::filesystem::path& dir, std::shared_ptr<Database>& db) {
  StandaloneOptions o;
  o.startup_timeout = Duration::from_millis(60000);
  o.limits.max_record_bytes = 2 << 20;
  o.max_write_bytes = 1 << 20;
  o.request_timeout = Duration::from_millis(30000);
  auto node = open_standalone(o, dir, [&](DatabaseSeed seed) {
    DatabaseOptions options;
    options.store_id = seed.store_id;
    options.max_write_bytes = seed.max_write_bytes;
    db = Database::create(options);
    return types::Result<std::shared_ptr<MutationStateBackend>>(db);
  });
  if (!node) return node;
  QV_CHECK(db->bind_runtime(node->runtime));
  QV_CHECK(node->runtime->replay_standalone_wal());
  QV_CHECK(db->bind_execution_backend(testing::cpu_backend()));
  return node;
}

struct BatchFixture {
  testing::Bound b = bound_database();
  types::ProjectId project;
  BatchFixture() {
    auto r = run(*b.db, request("CREATE PROJECT p", 1));
    if (!r) types::panic(r.error().message());
    project = *b.db->resolve_project_name("p");
  }
  WriteCommand command(std::vector<graph::GraphMutation> mutations, TransactionDependencies deps = {}) {
    DatabaseMutation m = graph_write(project, {1, 1}, std::move(deps), std::move(mutations));
    return *b.db->prepare_command(WriteCommand{*encode_database_mutation(m), 0, project, std::nullopt, 0}, 10);
  }
  MutationEntryView entry(const WriteCommand& c, std::uint64_t index) {
    return MutationEntryView{
        {1, index}, c.kind, c.project, c.request_id, 10, c.payload, testing::checksum_of(c.payload, index), true};
  }
  std::uint64_t nodes() { return b.db->state_copy().project(project)->graph->live_counts().nodes; }
};

TEST(BatchApply, FailingWritesLeaveTheRestOfTheBatch) {
  BatchFixture f;  // applied index 1
  auto& db = *f.b.db;
  const WriteCommand first = f.command({insert_node(1)});
  // Fails half-way: node 10 is inserted in the working state before the
  // second insert finds node 1 there.
  const WriteCommand halfway = f.command({insert_node(10), insert_node(1)});
  // Fails its check before it changes anything.
  TransactionDependencies stale;
  stale.entities[EntityDependency::node(99)] = 1;
  const WriteCommand refused = f.command({insert_node(11)}, stale);
  const WriteCommand second = f.command({insert_node(2)});
  const WriteCommand third = f.command({insert_node(3)});

  db.set_batch_staging(true);
  auto r2 = db.reserve_command(first, 1, 2);
  ASSERT_TRUE(r2) << r2.error().message();
  auto bad = db.reserve_command(halfway, 1, 3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "node ID already exists");
  auto conflict = db.reserve_command(refused, 1, 3);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message(), "transaction entity changed");
  auto r3 = db.reserve_command(second, 1, 3);
  ASSERT_TRUE(r3) << r3.error().message();
  auto r4 = db.reserve_command(third, 1, 4);
  ASSERT_TRUE(r4) << r4.error().message();
  db.set_batch_staging(false);

  // Nothing staged is visible before the batch is applied.
  EXPECT_EQ(f.nodes(), 0u);
  EXPECT_EQ(db.applied_bookmark(), (types::Bookmark{1, 1}));

  const MutationEntryView entries[] = {f.entry(first, 2), f.entry(second, 3), f.entry(third, 4)};
  auto results = db.apply_batch(entries);
  ASSERT_EQ(results.size(), 3u);
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->replayed);
  }
  for (const auto* r : {&*r2, &*r3, &*r4}) EXPECT_TRUE(db.complete_command_reservation(*r, false));
  EXPECT_FALSE(db.stopped());
  EXPECT_EQ(db.applied_bookmark(), (types::Bookmark{1, 4}));

  const DatabaseState state = db.state_copy();
  const ProjectState* p = state.project(f.project);
  EXPECT_EQ(p->graph->live_counts().nodes, 3u);
  EXPECT_FALSE(p->graph->node(types::NodeId{10}));
  EXPECT_FALSE(p->graph->node(types::NodeId{11}));
  for (std::uint64_t id = 1; id <= 3; ++id) {
    ASSERT_TRUE(p->graph->node(types::NodeId{id}));
    EXPECT_EQ(p->graph->node(types::NodeId{id})->revision(), id + 1);
  }
  // Each write of the batch reached the bound backend's image in turn.
  const auto resident = db.with_execution_backend(
      [&](const execution::ExecutionBackend* backend) { return backend->resident_graph_revision(f.project); });
  ASSERT_TRUE(resident);
  EXPECT_EQ(*resident, p->graph->revision());

  // The staged writes were published whole: the next write follows them.
  auto next =
      db.commit_from(graph_write(f.project, {1, 4}, {}, {insert_node(4)}), f.project, std::nullopt, 7, kCommitTimeout);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(*next, (types::Bookmark{1, 5}));
  EXPECT_EQ(f.nodes(), 4u);
}

// A batch's writes fold onto one working state (past its first, when that
// one is large enough that the batch keeps no copy of it); one that fails
// half-way there has the run staged again without it.
TEST(BatchApply, WriteFailingHalfWayAfterFoldedOnesLeavesThem) {
  for (const std::uint64_t extra : {std::uint64_t{0}, std::uint64_t{5000}}) {
    SCOPED_TRACE(extra);
    BatchFixture f;  // applied index 1
    auto& db = *f.b.db;
    std::vector<graph::GraphMutation> first_nodes{insert_node(1)};
    for (std::uint64_t i = 0; i < extra; ++i) first_nodes.push_back(insert_node(1000 + i));
    const WriteCommand first = f.command(std::move(first_nodes));
    EXPECT_EQ(first.payload.size() >= types::kRecycledPayloadMin, extra > 0);
    const WriteCommand second = f.command({insert_node(2)});
    const WriteCommand third = f.command({insert_node(3)});
    const WriteCommand halfway = f.command({insert_node(10), insert_node(2)});
    const WriteCommand fourth = f.command({insert_node(4)});

    db.set_batch_staging(true);
    std::vector<CommandReservation> reserved;
    for (const auto& [command, position] : {std::pair{&first, 2}, {&second, 3}, {&third, 4}}) {
      auto r = db.reserve_command(*command, 1, position);
      ASSERT_TRUE(r) << r.error().message();
      reserved.push_back(*r);
    }
    auto bad = db.reserve_command(halfway, 1, 5);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "node ID already exists");
    auto r5 = db.reserve_command(fourth, 1, 5);
    ASSERT_TRUE(r5) << r5.error().message();
    reserved.push_back(*r5);
    db.set_batch_staging(false);

    const MutationEntryView entries[] = {f.entry(first, 2), f.entry(second, 3), f.entry(third, 4), f.entry(fourth, 5)};
    auto results = db.apply_batch(entries);
    ASSERT_EQ(results.size(), 4u);
    for (const auto& r : results) ASSERT_TRUE(r) << r.error().message();
    for (const CommandReservation& r : reserved) EXPECT_TRUE(db.complete_command_reservation(r, false));
    EXPECT_FALSE(db.stopped());
    EXPECT_EQ(db.applied_bookmark(), (types::Bookmark{1, 5}));

    const DatabaseState state = db.state_copy();
    const ProjectState* p = state.project(f.project);
    EXPECT_EQ(p->graph->live_counts().nodes, 4u + extra);
    EXPECT_FALSE(p->graph->node(types::NodeId{10}));
    for (std::uint64_t id = 1; id <= 4; ++id) {
      ASSERT_TRUE(p->graph->node(types::NodeId{id}));
      EXPECT_EQ(p->graph->node(types::NodeId{id})->revision(), id + 1);
    }
    if (extra > 0) {
      ASSERT_TRUE(p->graph->node(types::NodeId{1000 + extra - 1}));
      EXPECT_EQ(p->graph->node(types::NodeId{1000 + extra - 1})->revision(), 2u);
    }
    const auto resident = db.with_execution_backend(
        [&](const execution::ExecutionBackend* backend) { return backend->resident_graph_revision(f.project); });
    ASSERT_TRUE(resident);
    EXPECT_EQ(*resident, p->graph->revision());
  }
}

TEST(BatchApply, DiscardedBatchStagesAfresh) {
  BatchFixture f;
  auto& db = *f.b.db;
  const WriteCommand first = f.command({insert_node(1)});
  const WriteCommand second = f.command({insert_node(2)});
  db.set_batch_staging(true);
  auto r2 = db.reserve_command(first, 1, 2);
  auto r3 = db.reserve_command(second, 1, 3);
  ASSERT_TRUE(r2 && r3);
  // Position 3 was staged on position 2's state: dropping 2 drops both.
  ASSERT_TRUE(db.complete_command_reservation(*r2, true));
  auto again = db.reserve_command(second, 1, 2);
  ASSERT_TRUE(again) << again.error().message();
  db.set_batch_staging(false);
  const MutationEntryView entries[] = {f.entry(second, 2)};
  auto results = db.apply_batch(entries);
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0]) << results[0].error().message();
  EXPECT_EQ(f.nodes(), 1u);
  EXPECT_FALSE(db.stopped());
}

// The state a batch replaces outlives the batch's apply (the writer answers
// the batch first) and goes at the writer's release.
TEST(BatchApply, TheReplacedStateIsFreedOnRelease) {
  BatchFixture f;
  auto& db = *f.b.db;
  std::weak_ptr<const ProjectState> before = db.state_copy().projects.at(f.project);
  const WriteCommand first = f.command({insert_node(1)});
  db.set_batch_staging(true);
  auto r = db.reserve_command(first, 1, 2);
  db.set_batch_staging(false);
  ASSERT_TRUE(r) << r.error().message();
  const MutationEntryView entries[] = {f.entry(first, 2)};
  auto results = db.apply_batch(entries);
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0]) << results[0].error().message();
  ASSERT_TRUE(db.complete_command_reservation(*r, false));
  EXPECT_EQ(f.nodes(), 1u);
  EXPECT_FALSE(before.expired());
  db.release_replaced();
  EXPECT_TRUE(before.expired());
}

// Through the write engine: eight callers, each on its own project, each
// write inserting one node. Every answered write is visible at once to its
// caller, a reader never sees a state holding only part of a batch (the
// node count always matches the applied index), and the bound backend's
// image follows every write.
TEST(BatchApply, CallersReadTheirWritesAndReadersSeeWholeBatches) {
  storage::test::TempDir tmp;
  std::shared_ptr<Database> db;
  auto node = open_node(tmp.path(), db);
  ASSERT_TRUE(node) << node.error().message();

  constexpr int kCallers = 8;
  constexpr std::uint64_t kWrites = 150;
  std::vector<types::ProjectId> projects;
  for (int c = 0; c < kCallers; ++c) {
    auto created = run(*db, request("CREATE PROJECT p" + std::to_string(c), static_cast<std::uint8_t>(c + 1)));
    ASSERT_TRUE(created) << created.error().message();
    projects.push_back(*db->resolve_project_name("p" + std::to_string(c)));
  }
  const std::uint64_t base = db->applied_bookmark().index;

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> observed{0};
  std::thread reader([&] {
    while (!done.load()) {
      const DatabaseState s = db->state_copy();
      std::uint64_t nodes = 0;
      for (const auto& [id, p] : s.projects) nodes += p->graph->live_counts().nodes;
      if (nodes != s.applied.index - base) torn.fetch_add(1);
      observed.fetch_add(1);
    }
  });
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      const types::ProjectId project = projects[static_cast<std::size_t>(c)];
      for (std::uint64_t i = 0; i < kWrites; ++i) {
        const std::uint64_t id = i + 1;
        auto committed = db->commit_from(graph_write(project, db->applied_bookmark(), {}, {insert_node(id)}), project,
                                         std::nullopt, 100 + static_cast<std::uint64_t>(c), kCommitTimeout);
        if (!committed) {
          failures.fetch_add(1);
          continue;
        }
        // Read-your-writes: the answer comes once the state holding the
        // write is published.
        const DatabaseState s = db->state_copy();
        if (s.applied.index < committed->index || !s.project(project)->graph->node(types::NodeId{id})) {
          failures.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  done.store(true);
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(observed.load(), 0);
  EXPECT_FALSE(db->stopped());
  const DatabaseState s = db->state_copy();
  EXPECT_EQ(s.applied.index, base + kCallers * kWrites);
  for (const auto& id : projects) EXPECT_EQ(s.project(id)->graph->live_counts().nodes, kWrites);
  const auto resident = db->with_execution_backend(
      [&](const execution::ExecutionBackend* backend) { return backend->resident_graph_revision(projects[0]); });
  ASSERT_TRUE(resident);
  EXPECT_EQ(*resident, s.project(projects[0])->graph->revision());
  ASSERT_TRUE(node->runtime->flush_wal());
  ASSERT_TRUE(node->runtime->shutdown());
}

// Statements writing one project from several threads: each caller's
// versions of the project are often replaced by another caller's write while
// it still holds them, so its references are the last ones. Every statement
// still reads its own write, and no replaced version outlives the writes
// for long (they are freed by the writer or the database's periodic thread,
// not kept).
TEST(BatchApply, StatementWritersReleaseReplacedVersions) {
  storage::test::TempDir tmp;
  std::shared_ptr<Database> db;
  auto node = open_node(tmp.path(), db);
  ASSERT_TRUE(node) << node.error().message();
  db->bind_query_engine(std::make_shared<CypherQueryEngine>());
  ASSERT_TRUE(run(*db, request("CREATE PROJECT p", 1)));
  const types::ProjectId project = *db->resolve_project_name("p");

  constexpr int kCallers = 4;
  constexpr int kWrites = 60;
  std::mutex seen_mutex;
  std::vector<std::weak_ptr<const ProjectState>> seen;
  auto remember = [&](const DatabaseState& s) {
    std::lock_guard lock(seen_mutex);
    seen.push_back(s.projects.at(project));
  };
  remember(db->state_copy());
  std::atomic<int> written{0};
  std::atomic<int> failures{0};
  std::atomic<std::uint32_t> next_request{1000};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      std::uint64_t mine = 0;
      for (int i = 0; i < kWrites; ++i) {
        const int id = c * kWrites + i;
        bool ok = false;
        types::Bookmark answered;
        // Writers of one project conflict by design; a refused write is
        // retryable and leaves nothing behind.
        for (int attempt = 0; attempt < 200 && !ok; ++attempt) {
          QueryRequest q = request("USE p CREATE (:P {id: " + std::to_string(id) + "})");
          // A fresh request id per attempt: the id is an idempotency key.
          std::array<std::uint8_t, 16> bytes{0x42};
          const std::uint32_t n = next_request.fetch_add(1);
          for (int b = 0; b < 4; ++b) bytes[12 + b] = static_cast<std::uint8_t>(n >> (8 * b));
          q.request_id = types::Uuid(bytes);
          auto r = run(*db, std::move(q));
          if (r) {
            ok = true;
            for (auto& e : *r) {
              if (auto* summary = e.get_if<SummaryEvent>()) answered = summary->bookmark;
            }
          } else if (!test_support::error_of(r).retryable()) {
            ADD_FAILURE() << test_support::error_of(r).message();
            break;
          }
        }
        if (!ok) {
          failures.fetch_add(1);
          continue;
        }
        written.fetch_add(1);
        ++mine;
        // Read-your-writes: the state is at least the answered one and holds
        // this caller's nodes.
        const DatabaseState s = db->state_copy();
        const ProjectState* after = s.project(project);
        if (answered.index == 0 || s.applied.index < answered.index || !after ||
            after->graph->live_counts().nodes < mine) {
          failures.fetch_add(1);
        }
        remember(s);
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(db->state_copy().project(project)->graph->live_counts().nodes, static_cast<std::uint64_t>(written.load()));
  std::shared_ptr<const ProjectState> current = db->state_copy().projects.at(project);
  auto lingering = [&] {
    std::size_t n = 0;
    for (const auto& w : seen) {
      auto p = w.lock();
      if (p && p != current) ++n;
    }
    return n;
  };
  // However long that takes on a busy machine; one that is never freed holds
  // the test to its time limit.
  while (lingering() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(db->stopped());
  ASSERT_TRUE(node->runtime->flush_wal());
  ASSERT_TRUE(node->runtime->shutdown());
}

}  // namespace
}  // namespace qv::server

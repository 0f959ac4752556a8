#include "embedded/database.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include "server/engine/events.h"
#include "server/server/conversion.h"
#include "server_engine/test_backend.h"
#include "storage/durable_file.h"
#include "storage/mutation_log.h"
#include "storage/sim_disk.h"
#include "storage/temp_dir.h"
#include "support/result_check.h"

namespace qv::embedded::database_test {
namespace {

namespace fs = std::filesystem;
using server::test::request_for;
using server::test::TestBackend;
using types::Bookmark;
using types::ErrorCode;

// The database as the core sees it, over the test state machine. Snapshots
// are text files "snap-<index>" with LATEST naming the newest.
class FakeDatabase final : public CoreDatabase {
 public:
  std::shared_ptr<TestBackend> state = std::make_shared<TestBackend>();
  std::optional<types::Error> snapshot_error;
  std::optional<types::Error> install_error;
  bool bound = false;
  server::Database::PeriodicHost periodic_host;

  types::Result<server::WriteCommand> prepare_command(server::WriteCommand c, std::int64_t t) override {
    return state->prepare_command(std::move(c), t);
  }
  types::Result<void> validate_command(const server::WriteCommand& c) override { return state->validate_command(c); }
  types::Result<server::CommandReservation> reserve_command(const server::WriteCommand& c, std::uint64_t term,
                                                            std::uint64_t position) override {
    return state->reserve_command(c, term, position);
  }
  types::Result<void> complete_command_reservation(const server::CommandReservation& r, bool d) override {
    return state->complete_command_reservation(r, d);
  }
  types::Result<server::MutationApplyResult> apply_mutation(const server::MutationEntryView& e) override {
    return state->apply_mutation(e);
  }
  Bookmark applied_bookmark() override { return state->applied_bookmark(); }
  types::Result<server::DatabaseSnapshot> build_snapshot() override { return state->build_snapshot(); }
  types::Result<void> install_snapshot(const Bookmark& at, const server::DatabaseSnapshot&) override {
    if (install_error) return types::fail(*install_error);
    state->install(at, read_payloads_);
    return {};
  }

  types::Result<void> bind_runtime(std::weak_ptr<server::WriteRuntimePort> runtime,
                                   const server::Database::PeriodicHost& host) override {
    if (bound) return types::fail(ErrorCode::Internal, "database write runtime is already bound");
    bound = !runtime.expired();
    periodic_host = host;
    return {};
  }
  // The kind of the backend bound, and the applied index when it was.
  std::optional<execution::BackendKind> backend;
  std::optional<std::uint64_t> backend_bound_at;
  types::Result<void> bind_execution_backend(std::unique_ptr<execution::ExecutionBackend> b) override {
    saw("backend");
    backend = b->kind();
    backend_bound_at = state->applied_bookmark().index;
    return {};
  }
  // Where start-up and snapshots ran: (step, thread name).
  std::mutex threads_mutex;
  std::vector<std::pair<std::string, std::string>> threads;
  void saw(std::string step) {
    std::lock_guard lock(threads_mutex);
    threads.emplace_back(std::move(step), EmbeddedRuntime::current_thread_name());
  }
  types::Result<std::vector<fs::path>> snapshot_paths_latest_first(const fs::path& dir) override {
    saw("discovery");
    std::vector<fs::path> out;
    if (!fs::exists(dir)) return out;
    std::string latest;
    std::ifstream(dir / "LATEST") >> latest;
    if (!latest.empty() && fs::exists(dir / latest)) out.push_back(dir / latest);
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with("snap-") && e.path().filename() != latest) out.push_back(e.path());
    }
    return out;
  }
  types::Result<server::DatabaseSnapshot> read_snapshot(const fs::path& file) override {
    std::ifstream in(file);
    Bookmark at;
    if (!(in >> at.term >> at.index)) return types::fail(ErrorCode::CorruptStorage, "unreadable snapshot");
    read_payloads_.clear();
    for (std::string p; in >> p;) read_payloads_.push_back(p);
    return server::DatabaseSnapshot{nullptr, at};
  }
  std::atomic<int> snapshots_running{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> snapshots_taken{0};

  types::Result<Bookmark> standalone_snapshot(const fs::path& dir) override {
    saw("snapshot");
    if (snapshots_running.fetch_add(1) != 0) overlapped = true;
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { n.fetch_sub(1); }
    } leave{snapshots_running};
    snapshots_taken.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (snapshot_error) return types::fail(*snapshot_error);
    auto [at, payloads] = state->snapshot();
    fs::create_directories(dir);
    const std::string name = "snap-" + std::to_string(at.index);
    // Through the file-system seam, so that a crash test can cut it short.
    std::string text = std::to_string(at.term) + " " + std::to_string(at.index) + "\n";
    for (const auto& p : payloads) text += p + "\n";
    auto bytes = [](const std::string& t) {
      return std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size());
    };
    QV_CHECK(storage::atomic_write((dir / name).string(), bytes(text), false));
    QV_CHECK(storage::atomic_write((dir / "LATEST").string(), bytes(name), false));
    return at;
  }
  // The first readable snapshot, newest first, below `newest`.
  std::atomic<int> compaction_choices{0};
  types::Result<Bookmark> standalone_wal_compaction_bookmark(const fs::path& dir, const Bookmark& newest) override {
    compaction_choices.fetch_add(1);
    for (const fs::path& file : QV_TRY(snapshot_paths_latest_first(dir))) {
      std::ifstream in(file);
      Bookmark at;
      if (in >> at.term >> at.index && std::tie(at.term, at.index) < std::tie(newest.term, newest.index)) return at;
    }
    return Bookmark{};
  }

  // Queries answer with the scripted events, or the scripted error.
  std::vector<server::QueryStreamEvent> script;
  std::optional<types::Error> query_error;
  std::vector<server::QueryRequest> requests;
  types::Result<void> execute_query(server::QueryRequest request, const server::QueryEventSink& sink) override {
    requests.push_back(request);
    for (const auto& e : script) QV_CHECK(sink(e));
    if (query_error) return types::fail(*query_error);
    return {};
  }
  // Batches in the engine's values, handed over before the scripted events.
  std::vector<execution::ResultBatch> engine_batches;
  types::Result<void> execute_query_batches(server::QueryRequest request, const server::QueryEventSink& sink,
                                            const server::ResultBatchSink& batches) override {
    for (std::size_t i = 0; i < engine_batches.size(); ++i) QV_CHECK(batches(i, engine_batches[i]));
    return execute_query(std::move(request), sink);
  }

 private:
  std::vector<std::string> read_payloads_;
};

struct Fixture : ::testing::Test {
  storage::test::TempDir tmp;
  std::vector<std::shared_ptr<FakeDatabase>> made;
  std::function<void(FakeDatabase&)> prepare = [](FakeDatabase&) {};

  CoreServices services() {
    return CoreServices{[this](server::DatabaseSeed) -> types::Result<std::shared_ptr<CoreDatabase>> {
                          auto db = std::make_shared<FakeDatabase>();
                          prepare(*db);
                          made.push_back(db);
                          return std::shared_ptr<CoreDatabase>(db);
                        },
                        {}};
  }
  EmbeddedOptions options() {
    EmbeddedOptions o;
    o.data_dir = fs::path(tmp.path()) / "db";
    o.load_embeddings = false;
    o.device = DeviceKind::Cpu;
    return o;
  }
  EmbeddedResult<std::unique_ptr<EmbeddedDatabase>> open() { return EmbeddedDatabase::open(options(), services()); }
  void TearDown() override { EXPECT_FALSE(embedded_instance_active().load()); }
};

TEST_F(Fixture, OpenFlushSnapshotCloseAndReopenRecovers) {
  {
    auto db = open();
    ASSERT_TRUE(db) << db.error().display();
    auto st = (*db)->status();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->ready);
    EXPECT_EQ(st->data_dir, fs::path(tmp.path()) / "db");
    EXPECT_EQ(st->max_concurrent_operations, 32u);
    EXPECT_EQ(st->worker_threads, 2u);
    EXPECT_TRUE(made.back()->bound);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE((*db)->core()->runtime()->write(request_for("w" + std::to_string(i))));
    EXPECT_TRUE((*db)->flush());
    auto at = (*db)->snapshot();
    ASSERT_TRUE(at);
    EXPECT_EQ(*at, (Bookmark{1, 3}));
    ASSERT_TRUE((*db)->core()->runtime()->write(request_for("w3")));
    EXPECT_TRUE((*db)->close_inner());
    EXPECT_TRUE((*db)->close_inner());
    auto after = (*db)->status();
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->ready);
    auto flushed = (*db)->flush();
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error().display(), "invalid embedded configuration: database is closed");
    auto snapped = (*db)->snapshot();
    ASSERT_FALSE(snapped);
    EXPECT_EQ(snapped.error().display(), "invalid embedded configuration: database is closed");
  }
  // The final snapshot holds all four writes; the log replays nothing more.
  auto db = open();
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_EQ(made.back()->state->payloads(), (std::vector<std::string>{"w0", "w1", "w2", "w3"}));
}

// The log as close left it: its base and the indexes of its kept entries.
std::pair<Bookmark, std::vector<std::uint64_t>> log_on_disk(const fs::path& data_dir) {
  auto log = storage::DurableLog::open((data_dir / "write" / "standalone.wal").string(), 1 << 20);
  if (!log) types::panic(log.error().message());
  std::vector<std::uint64_t> kept;
  for (const auto& e : log->entries()) kept.push_back(e.index());
  return {log->base(), kept};
}

// Close compacts the log behind its final snapshot, or, as a periodic cycle
// does, behind an older complete snapshot the newest could fall back on.
TEST_F(Fixture, CloseCompactsTheLogBehindItsSnapshots) {
  struct Case {
    std::optional<int> snapshot_after;  // explicit snapshot after this many writes
    Bookmark base;
    std::vector<std::uint64_t> kept;
    int second_close_choices;  // older snapshots looked for by the close after the reopen
  };
  const Case cases[] = {{std::nullopt, {1, 3}, {}, 0}, {2, {1, 2}, {3}, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.snapshot_after.value_or(0));
    fs::remove_all(options().data_dir);
    {
      auto db = open();
      ASSERT_TRUE(db);
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE((*db)->core()->runtime()->write(request_for("c" + std::to_string(i))));
        if (c.snapshot_after == i + 1) {
          ASSERT_TRUE((*db)->snapshot());
        }
      }
      ASSERT_TRUE((*db)->close_inner());
    }
    EXPECT_EQ(log_on_disk(options().data_dir), std::make_pair(c.base, c.kept));
    auto db = open();
    ASSERT_TRUE(db) << db.error().display();
    EXPECT_EQ(made.back()->state->payloads(), (std::vector<std::string>{"c0", "c1", "c2"}));
    // A second close has nothing to compact: the log file stays as it was,
    // and an older snapshot is looked for only while the log holds entries.
    const auto before = fs::last_write_time(options().data_dir / "write" / "standalone.wal");
    ASSERT_TRUE((*db)->close_inner());
    EXPECT_EQ(fs::last_write_time(options().data_dir / "write" / "standalone.wal"), before);
    EXPECT_EQ(made.back()->compaction_choices.load(), c.second_close_choices);
  }
}

// Close rewrites the log only where that frees at least a quarter of it:
// a log kept whole reopens to every write, falls back on the older snapshot
// when the newest is gone, and a later close compacts once enough of it lies
// behind an older snapshot.
TEST_F(Fixture, CloseCompactsTheLogOnlyWhereThatFreesAQuarterOfIt) {
  const std::string big(4000, 'b');
  struct Case {
    std::vector<std::string> before, after;  // writes before and after the explicit snapshot
    bool compacts;
  };
  const Case cases[] = {
      {{"s0"}, {big + "1", big + "2", big + "3"}, false},
      {{big + "0", "s1"}, {big + "2", big + "3"}, true},
      // A quarter of the entries' bytes, short of a quarter of the file by
      // the base record's.
      {{big + "0"}, {big + "1", big + "2", big + "3"}, false},
      {{"s0", "s1"}, {big + "2", big + "3", big + "4", big + "5"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.before.size() << " then " << c.after.size());
    fs::remove_all(options().data_dir);
    std::vector<std::string> all = c.before;
    all.insert(all.end(), c.after.begin(), c.after.end());
    const auto n = static_cast<std::uint64_t>(all.size());
    const auto older = static_cast<std::uint64_t>(c.before.size());
    std::vector<std::uint64_t> every;
    for (std::uint64_t i = 1; i <= n; ++i) every.push_back(i);
    {
      auto db = open();
      ASSERT_TRUE(db);
      for (const auto& p : c.before) ASSERT_TRUE((*db)->core()->runtime()->write(request_for(p)));
      ASSERT_TRUE((*db)->snapshot());
      for (const auto& p : c.after) ASSERT_TRUE((*db)->core()->runtime()->write(request_for(p)));
      ASSERT_TRUE((*db)->close_inner());
    }
    if (c.compacts) {
      EXPECT_EQ(log_on_disk(options().data_dir),
                std::make_pair(Bookmark{1, older}, std::vector<std::uint64_t>(every.begin() + older, every.end())));
      auto db = open();
      ASSERT_TRUE(db) << db.error().display();
      EXPECT_EQ(made.back()->state->payloads(), all);
      ASSERT_TRUE((*db)->close_inner());
      continue;
    }
    EXPECT_EQ(log_on_disk(options().data_dir), std::make_pair(Bookmark{}, every));
    const fs::path snapshots = options().data_dir / "standalone-snapshots";
    {
      // A session that writes nothing leaves the log as it is.
      auto db = open();
      ASSERT_TRUE(db) << db.error().display();
      EXPECT_EQ(made.back()->state->payloads(), all);
      ASSERT_TRUE((*db)->close_inner());
      EXPECT_EQ(log_on_disk(options().data_dir), std::make_pair(Bookmark{}, every));
    }
    // The newest snapshot lost: the older one and the kept log hold it all,
    // and the close after that fallback still finds too little to drop.
    ASSERT_TRUE(fs::remove(snapshots / ("snap-" + std::to_string(n))));
    ASSERT_TRUE(fs::remove(snapshots / "LATEST"));
    {
      auto db = open();
      ASSERT_TRUE(db) << db.error().display();
      EXPECT_EQ(made.back()->state->payloads(), all);
      ASSERT_TRUE((*db)->close_inner());
      EXPECT_EQ(log_on_disk(options().data_dir), std::make_pair(Bookmark{}, every));
    }
    // (The fake lists older snapshots in no order: leave it one.)
    ASSERT_TRUE(fs::remove(snapshots / ("snap-" + std::to_string(older))));
    {
      // A later write: the close's older snapshot is now the one at `n`, so
      // the rewrite drops every earlier entry.
      auto db = open();
      ASSERT_TRUE(db) << db.error().display();
      ASSERT_TRUE((*db)->core()->runtime()->write(request_for("late")));
      ASSERT_TRUE((*db)->close_inner());
    }
    EXPECT_EQ(log_on_disk(options().data_dir), std::make_pair(Bookmark{1, n}, std::vector<std::uint64_t>{n + 1}));
    auto db = open();
    ASSERT_TRUE(db) << db.error().display();
    all.push_back("late");
    EXPECT_EQ(made.back()->state->payloads(), all);
    ASSERT_TRUE((*db)->close_inner());
  }
}

// The process dies before each file-system change of close in turn (nothing
// after it reaches the disk): every directory it leaves opens with every write,
// whether the close rewrites the whole log or leaves it whole behind an older
// snapshot that covers too little of it.
TEST_F(Fixture, ACrashAtEveryStepOfCloseLeavesEveryWrite) {
  struct Case {
    std::vector<std::string> before, after;  // writes before and after an explicit snapshot, if any
  };
  const std::string big(4000, 'b');
  const Case cases[] = {{{}, {"k0", "k1", "k2"}}, {{"k0"}, {big + "1", big + "2", big + "3"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before.size());
    std::vector<std::string> all = c.before;
    all.insert(all.end(), c.after.begin(), c.after.end());
    bool completed = false;
    int n = 1;
    for (; !completed && n < 100; ++n) {
      SCOPED_TRACE("crash before mutating call " + std::to_string(n));
      fs::remove_all(options().data_dir);
      storage::test::FaultyIo faulty(storage::posix_io());
      faulty.crash_at_boundary(n);
      {
        auto db = open();
        ASSERT_TRUE(db);
        for (const auto& p : c.before) ASSERT_TRUE((*db)->core()->runtime()->write(request_for(p)));
        if (!c.before.empty()) {
          ASSERT_TRUE((*db)->snapshot());
        }
        for (const auto& p : c.after) ASSERT_TRUE((*db)->core()->runtime()->write(request_for(p)));
        // Idle persistence: from here on only close touches the log.
        ASSERT_TRUE((*db)->flush());
        storage::ScopedIo scoped(faulty);
        auto closed = (*db)->close_inner();
        completed = !faulty.crashed();
        if (completed) {
          ASSERT_TRUE(closed) << closed.error().display();
        }
      }
      auto db = open();
      ASSERT_TRUE(db) << db.error().display();
      EXPECT_EQ(made.back()->state->payloads(), all);
      ASSERT_TRUE((*db)->close_inner());
    }
    EXPECT_TRUE(completed);
    // The flush before close, the snapshot's files, the rewrite's writes,
    // syncs and rename.
    EXPECT_GT(n, 4);
  }
}

TEST_F(Fixture, OneInstancePerProcess) {
  auto first = open();
  ASSERT_TRUE(first);
  auto second = open();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), EmbeddedError::Kind::AlreadyActive);
  EXPECT_EQ(second.error().display(), "another embedded Quorvanta instance is already active in this process");
  EXPECT_TRUE((*first)->flush());
  ASSERT_TRUE((*first)->close_inner());
  EXPECT_TRUE(open());
}

TEST_F(Fixture, FailedStartLeavesTheFlagClear) {
  fs::create_directories(fs::path(tmp.path()) / "db");
  {
    auto lock = server::DataDirectoryLock::acquire(fs::path(tmp.path()) / "db");
    ASSERT_TRUE(lock);
    auto db = open();
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().display(),
              "database startup or shutdown failed: Io: another database process owns this data directory");
    EXPECT_FALSE(embedded_instance_active().load());
  }
  EXPECT_TRUE(open());
}

TEST_F(Fixture, EmbeddingsOnWithoutAnEncoderFailTheOpen) {
  EmbeddedOptions o = options();
  o.load_embeddings = true;
  auto db = EmbeddedDatabase::open(o, services());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().error()->code(), ErrorCode::EmbeddingUnavailable);
  // The node was stopped and the directory unlocked.
  EXPECT_TRUE(server::DataDirectoryLock::acquire(fs::path(tmp.path()) / "db"));
}

TEST_F(Fixture, UnreadableNewestSnapshotFallsBackToAnOlderOne) {
  {
    auto db = open();
    ASSERT_TRUE(db);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE((*db)->core()->runtime()->write(request_for("a" + std::to_string(i))));
    ASSERT_TRUE((*db)->snapshot());
    ASSERT_TRUE((*db)->core()->runtime()->write(request_for("a2")));
  }
  // The final snapshot (index 3) is LATEST; damage it.
  const fs::path snaps = fs::path(tmp.path()) / "db" / kSnapshotDirectoryName;
  std::ofstream(snaps / "snap-3") << "garbage";
  std::vector<server::Event> events;
  auto previous = server::set_event_receiver([&](const server::Event& e) { events.push_back(e); });
  auto db = open();
  server::set_event_receiver(previous);
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_EQ(made.back()->state->payloads(), (std::vector<std::string>{"a0", "a1", "a2"}));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "standalone snapshot candidate is unreadable; trying previous");
  EXPECT_EQ(events[0].fields[0].second, (snaps / "snap-3").string());
}

TEST_F(Fixture, EveryCandidateRejectedFailsTheOpen) {
  {
    auto db = open();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->core()->runtime()->write(request_for("x")));
  }
  prepare = [](FakeDatabase& d) { d.install_error = types::Error(ErrorCode::CorruptStorage, "bad state"); };
  auto db = open();
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().display(), "database startup or shutdown failed: CorruptStorage: bad state");
}

TEST_F(Fixture, CloseStillStopsEverythingWhenTheFinalSnapshotFails) {
  prepare = [](FakeDatabase& d) { d.snapshot_error = types::Error(ErrorCode::Io, "snapshot disk full"); };
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->core()->runtime()->write(request_for("kept")));
  auto closed = (*db)->close_inner();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().display(), "database startup or shutdown failed: Io: snapshot disk full");
  EXPECT_FALSE(embedded_instance_active().load());
  // The log still has the write: the next open replays it.
  prepare = [](FakeDatabase&) {};
  auto again = open();
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(made.back()->state->payloads(), (std::vector<std::string>{"kept"}));
}

TEST_F(Fixture, ExplicitAndPeriodicSnapshotsNeverOverlap) {
  EmbeddedOptions o = options();
  o.snapshot_interval = Duration{0, 1000000};
  auto db = EmbeddedDatabase::open(o, services());
  ASSERT_TRUE(db);
  // At least 40 rounds, and on until a periodic snapshot has come in between
  // (a tick finds something new only between a write and the explicit
  // snapshot after it), however long a busy machine takes to run one.
  int explicit_snapshots = 0;
  while (explicit_snapshots < 40 || made.back()->snapshots_taken.load() <= explicit_snapshots) {
    ASSERT_TRUE((*db)->core()->runtime()->write(request_for("s" + std::to_string(explicit_snapshots))));
    ASSERT_TRUE((*db)->snapshot());
    ++explicit_snapshots;
  }
  ASSERT_TRUE((*db)->close_inner());
  EXPECT_FALSE(made.back()->overlapped.load());
}

server::BatchColumn int_column(std::vector<std::int64_t> values) {
  server::BatchColumn c{"x", "INTEGER", {}};
  for (auto v : values) c.values.push_back(server::TypedValue::integer(v));
  return c;
}

query::Query cypher(std::string text) {
  query::Query q;
  q.cypher = std::move(text);
  return q;
}

TEST_F(Fixture, QueryFoldsTheEventsInOrder) {
  auto db = open();
  ASSERT_TRUE(db);
  types::Uuid id;
  auto& fake = *made.back();
  fake.script = {server::CatalogEvent{std::nullopt, 4, {"L"}, {}, {}, {}, {}},
                 server::SchemaEvent{id, {server::QueryColumn{"x", "INTEGER", true}}},
                 server::BatchEvent{id, 0, 2, {int_column({1, 2})}}, server::BatchEvent{id, 1, 1, {int_column({3})}},
                 server::SummaryEvent{id, Bookmark{1, 4}, {0, 0, 3, 0, 0, 0}, false, std::nullopt}};
  query::Query q = cypher("USE p MATCH (n) RETURN n.x AS x");
  q.parameters["a"] = 1;
  auto result = (*db)->query_with_options(std::move(q), OperationOptions{std::string("op-1"), 5000});
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->catalog->labels, std::vector<std::string>{"L"});
  ASSERT_EQ(result->rows.size(), 3u);
  EXPECT_EQ(result->rows[2][0], server::TypedValue::integer(3));
  EXPECT_EQ(result->summary.bookmark, (Bookmark{1, 4}));
  EXPECT_EQ(result->summary.statistics.rows, 3u);
  // The request carries the operation's deadline and a token that `cancel`
  // reaches while the operation runs.
  ASSERT_EQ(fake.requests.size(), 1u);
  const auto& request = fake.requests[0];
  EXPECT_EQ(request.parameters.at("a"), 1);
  ASSERT_TRUE(request.deadline);
  EXPECT_GT(*request.deadline, Clock::now());
  EXPECT_LE(*request.deadline, Clock::now() + std::chrono::seconds(5));
  EXPECT_FALSE(request.cancellation.is_cancelled());
  EXPECT_EQ((*db)->status()->active_operations, 0u);
}

// Engine values of one batch: an integer, a text and a map holding a list, a
// node every seventh row; `rows` rows.
execution::ResultBatch engine_batch(std::size_t rows, std::int64_t base) {
  using execution::ResultValue;
  using types::ScalarValue;
  execution::ResultBatch batch;
  batch.row_count = rows;
  batch.columns = {execution::ResultColumn{"i", {}, execution::ColumnType::Integer},
                   execution::ResultColumn{"t", {}, execution::ColumnType::String},
                   execution::ResultColumn{"m", {}, execution::ColumnType::Any}};
  for (std::size_t r = 0; r < rows; ++r) {
    const auto i = base + static_cast<std::int64_t>(r);
    batch.columns[0].values.emplace_back(ScalarValue::integer(i));
    batch.columns[1].values.emplace_back(
        ScalarValue::string("a text long enough to leave the inline buffer " + std::to_string(i)));
    if (r % 7 == 0) {
      execution::ResultNode node;
      node.id = types::NodeId{static_cast<std::uint64_t>(i)};
      node.labels = {"P"};
      batch.columns[2].values.emplace_back(std::move(node));
    } else {
      ResultValue::List list{ResultValue(ScalarValue::integer(i)), ResultValue(ScalarValue::string("x"))};
      batch.columns[2].values.emplace_back(
          ResultValue::Map::from_entries({{"k" + std::to_string(r % 3), ResultValue(std::move(list))}}));
    }
  }
  return batch;
}

std::vector<query::Row> typed_rows(const std::vector<execution::ResultBatch>& batches) {
  std::vector<query::Row> rows;
  for (const auto& batch : batches) {
    for (std::size_t r = 0; r < batch.row_count; ++r) {
      query::Row row;
      for (const auto& column : batch.columns) row.push_back(*server::result_to_typed(column.values[r]));
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

TEST_F(Fixture, EngineBatchesFoldInOrder) {
  auto db = open();
  ASSERT_TRUE(db);
  auto& fake = *made.back();
  fake.engine_batches = {engine_batch(3, 0), engine_batch(5'001, 3), engine_batch(1, 60'000),
                         engine_batch(4'096, 70'000)};
  const std::vector<query::Row> expected = typed_rows(fake.engine_batches);
  auto result = (*db)->query(cypher("RETURN 1"));
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_EQ(result->rows.size(), expected.size());
  EXPECT_TRUE(result->rows == expected);
}

// Batches that say how many rows follow, as the engine cuts them: the same
// rows, held in one block made at the first batch (no row moved as the
// answer grows); a hint that overstates the rows changes no row.
TEST_F(Fixture, EngineBatchesWithTheRowsAheadFoldIntoOneBlock) {
  const auto hinted = [](std::vector<execution::ResultBatch> batches, std::size_t extra) {
    std::size_t after = extra;
    for (auto b = batches.rbegin(); b != batches.rend(); ++b) {
      b->rows_after = after;
      after += b->row_count;
    }
    return batches;
  };
  const std::vector<execution::ResultBatch> batches = {engine_batch(3, 0), engine_batch(5'001, 3),
                                                       engine_batch(1, 60'000), engine_batch(4'096, 70'000)};
  const std::vector<query::Row> expected = typed_rows(batches);
  for (const std::size_t extra : {std::size_t{0}, std::size_t{1'000}}) {
    SCOPED_TRACE(extra);
    auto db = open();
    ASSERT_TRUE(db);
    made.back()->engine_batches = hinted(batches, extra);
    auto result = (*db)->query(cypher("RETURN 1"));
    ASSERT_TRUE(result) << result.error().display();
    ASSERT_EQ(result->rows.size(), expected.size());
    EXPECT_TRUE(result->rows == expected);
    EXPECT_EQ(result->rows.capacity(), expected.size() + extra);
  }
}

// A batch of every value kind, in columns of one kind and in one column
// whose kind changes from row to row; `rows` rows.
execution::ResultBatch every_kind_batch(std::size_t rows) {
  using execution::ResultValue;
  using types::ScalarValue;
  const auto value_of = [](std::size_t kind, std::size_t r) -> ResultValue {
    const auto i = static_cast<std::int64_t>(r);
    switch (kind) {
      case 0: return ResultValue(ScalarValue::null());
      case 1: return ResultValue(ScalarValue::boolean(r % 3 == 0));
      case 2: return ResultValue(ScalarValue::integer(i * 7'919 - 4'000'000));
      case 3: return ResultValue(ScalarValue::float_(static_cast<double>(i) / 7.0));
      case 4: return ResultValue(ScalarValue::string(r % 2 ? "t" + std::to_string(r) : std::string(40, 'a' + r % 26)));
      case 5: return ResultValue(ScalarValue::date(i - 1'000));
      case 6: return ResultValue(ResultValue::List{ResultValue(ScalarValue::integer(i)), ResultValue()});
      case 7: return ResultValue(ResultValue::Map::from_entries({{"k", ResultValue(ScalarValue::integer(i))}}));
      case 8: {
        execution::ResultNode node;
        node.id = types::NodeId{r};
        node.labels = {"P"};
        return ResultValue(std::move(node));
      }
      default: {
        execution::ResultEdge edge;
        edge.id = types::EdgeId{r};
        edge.relationship_type = "K";
        edge.source = types::NodeId{r};
        edge.target = types::NodeId{r + 1};
        return ResultValue(std::move(edge));
      }
    }
  };
  constexpr std::size_t kKinds = 10;
  execution::ResultBatch batch;
  batch.row_count = rows;
  for (std::size_t k = 0; k <= kKinds; ++k) {
    batch.columns.push_back(execution::ResultColumn{"c" + std::to_string(k), {}, execution::ColumnType::Any});
    for (std::size_t r = 0; r < rows; ++r) batch.columns[k].values.push_back(value_of(k < kKinds ? k : r % kKinds, r));
  }
  return batch;
}

// Batches of every value kind, from one row to a full engine batch and a few
// rows past it: every row in its place with every value its own.
TEST_F(Fixture, EngineBatchesOfEveryValueKindFoldRowByRow) {
  auto db = open();
  ASSERT_TRUE(db);
  auto& fake = *made.back();
  for (const std::size_t rows : {std::size_t{1}, std::size_t{100}, std::size_t{4'096}}) {
    SCOPED_TRACE(rows);
    fake.engine_batches = {every_kind_batch(rows), every_kind_batch(rows + 3)};
    const std::vector<query::Row> expected = typed_rows(fake.engine_batches);
    auto result = (*db)->query(cypher("RETURN 1"));
    ASSERT_TRUE(result) << result.error().display();
    ASSERT_EQ(result->rows.size(), expected.size());
    EXPECT_TRUE(result->rows == expected);
  }
}

TEST_F(Fixture, EngineBatchFailsAtTheValueASinglePassMeetsFirst) {
  auto db = open();
  ASSERT_TRUE(db);
  auto& fake = *made.back();
  using execution::ResultValue;
  ResultValue deep;
  for (int i = 0; i < 200; ++i) deep = ResultValue(ResultValue::List{std::move(deep)});
  const ResultValue corrupt(
      types::ScalarValue::list(types::DocumentList::from_trusted(types::SharedText::copy_of("\xff\x01"))));
  const std::string deep_message = server::result_to_typed(deep).error().message();
  const std::string corrupt_message = server::result_to_typed(corrupt).error().message();
  ASSERT_NE(deep_message, corrupt_message);
  struct Fault {
    std::size_t column, row;
    bool corrupt;
  };
  struct Case {
    const char* name;
    std::size_t rows;
    std::vector<Fault> faults;
    bool corrupt_first;  // which fault the statement names
  };
  // Values convert column by column: an earlier column's fault in a later
  // row comes before a later column's in an earlier row.
  const std::vector<Case> cases = {
      {"one fault in the last row", 5'000, {{2, 4'999, true}}, true},
      {"earlier column, later row", 5'000, {{0, 4'000, true}, {1, 2, false}}, true},
      {"two in one column", 5'000, {{2, 3'000, false}, {2, 3'300, true}}, false},
      {"next row, earlier column", 5'000, {{1, 2'001, true}, {2, 2'000, false}}, true},
      // Several faults far apart in one batch: the earliest in column order,
      // then row order, wherever the others are.
      {"one column, near the start and the end", 5'000, {{2, 10, false}, {2, 4'990, true}}, false},
      {"one column, five far apart",
       5'000,
       {{1, 700, true}, {1, 1'300, false}, {1, 2'100, false}, {1, 3'500, false}, {1, 4'700, false}},
       true},
      {"the last row's earlier column", 5'000, {{2, 0, false}, {2, 1, false}, {0, 4'999, true}}, true},
      {"the first value and the last", 4'096, {{0, 0, true}, {2, 4'095, false}}, true},
      {"a short batch", 1'000, {{2, 5, false}, {1, 900, true}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    execution::ResultBatch batch = engine_batch(c.rows, 0);
    for (const auto& f : c.faults) batch.columns[f.column].values[f.row] = f.corrupt ? corrupt : deep;
    fake.engine_batches = {engine_batch(5, 0), std::move(batch)};
    auto failed = (*db)->query(cypher("RETURN 1"));
    ASSERT_FALSE(failed);
    ASSERT_NE(failed.error().error(), nullptr) << failed.error().display();
    EXPECT_EQ(failed.error().error()->message(), c.corrupt_first ? corrupt_message : deep_message);
  }
  // The database answers well again afterwards.
  fake.engine_batches = {engine_batch(2'000, 0)};
  auto again = (*db)->query(cypher("RETURN 1"));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->rows.size(), 2'000u);
}

TEST_F(Fixture, QueryFailures) {
  auto db = open();
  ASSERT_TRUE(db);
  auto& fake = *made.back();
  types::Uuid id;

  auto blank = (*db)->query(cypher(" \u3000\n"));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().kind(), EmbeddedError::Kind::Client);
  EXPECT_EQ(blank.error().display(), "invalid client configuration: Cypher is empty");

  // The operation id is checked before the text.
  auto bad_id = (*db)->query_with_options(cypher(" "), OperationOptions{std::string(""), std::nullopt});
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error().kind(), EmbeddedError::Kind::Configuration);

  auto late = (*db)->query_with_options(cypher("RETURN 1"), OperationOptions{std::nullopt, 0});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().error()->message(), "operation deadline elapsed before dispatch");
  EXPECT_EQ(late.error().error()->code(), ErrorCode::DeadlineExceeded);
  EXPECT_TRUE(fake.requests.empty());

  // An error event after two batches returns only the error.
  fake.script = {server::BatchEvent{id, 0, 1, {int_column({1})}}, server::BatchEvent{id, 1, 1, {int_column({2})}},
                 server::ErrorEvent{id, ErrorCode::QuerySyntax, "unexpected token", false, std::nullopt}};
  auto syntax = (*db)->query(cypher("RETURN"));
  ASSERT_FALSE(syntax);
  ASSERT_TRUE(syntax.error().client_error());
  EXPECT_EQ(syntax.error().client_error()->code(), "QUERY_SYNTAX");
  EXPECT_EQ(syntax.error().display(), "database query failed with QUERY_SYNTAX: unexpected token");

  fake.script = {server::BatchEvent{id, 0, 2, {int_column({1})}}};
  auto malformed = (*db)->query(cypher("RETURN 1"));
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().display(), "query result is malformed: column lengths do not match the batch row count");

  fake.script = {server::SchemaEvent{id, {}}};
  fake.query_error = types::Error(ErrorCode::ProjectNotFound, "project does not exist");
  auto missing = (*db)->query(cypher("MATCH (n) RETURN n"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "database startup or shutdown failed: ProjectNotFound: project does not exist");
  // A full write-admission share keeps its retry flag and hint for callers
  // that read the error, and its text for those that only show it.
  fake.query_error =
      types::Error(ErrorCode::WriteAdmissionFull, "connection write-admission share is full").with_retry_after_ms(25);
  auto full = (*db)->query(cypher("CREATE (:N)"));
  ASSERT_TRUE(test_support::failed(full));
  const types::Error* admission = full.error().error();
  ASSERT_NE(admission, nullptr) << full.error().display();
  EXPECT_EQ(admission->code(), ErrorCode::WriteAdmissionFull);
  EXPECT_TRUE(admission->retryable());
  EXPECT_EQ(admission->retry_after_ms(), 25u);
  EXPECT_EQ(full.error().display(),
            "database startup or shutdown failed: WriteAdmissionFull: connection write-admission share is full");

  // No summary: the default one.
  fake.script = {};
  fake.query_error.reset();
  auto quiet = (*db)->query(cypher("RETURN 1"));
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->summary, query::QuerySummary{});
  EXPECT_EQ((*db)->status()->active_operations, 0u);

  ASSERT_TRUE((*db)->close_inner());
  auto closed = (*db)->query(cypher("RETURN 1"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().display(), "invalid embedded configuration: database is closed");
  EXPECT_EQ((*db)->status()->active_operations, 0u);
}

// The backend is bound after the snapshot is installed and before the log
// replays; "auto" is the CPU while the Metal backend runs no device
// programs, and an unusable choice fails before anything on disk is touched.
TEST_F(Fixture, TheBackendIsBoundAfterRecovery) {
  {
    auto db = open();
    ASSERT_TRUE(db);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE((*db)->core()->runtime()->write(request_for("b" + std::to_string(i))));
    ASSERT_TRUE((*db)->snapshot());
    ASSERT_TRUE((*db)->core()->runtime()->write(request_for("b2")));
    ASSERT_TRUE((*db)->close_inner());
  }
  fs::remove(fs::path(tmp.path()) / "db" / kSnapshotDirectoryName / "snap-3");  // recovery takes snap-2
  EmbeddedOptions o = options();
  o.device = DeviceKind::Auto;
  auto db = EmbeddedDatabase::open(o, services());
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_EQ(made.back()->backend, execution::BackendKind::Cpu);
  EXPECT_EQ(made.back()->backend_bound_at, 2u);
  ASSERT_TRUE((*db)->close_inner());

  // "metal" opens the Metal backend on the software device; there is one.
  const std::tuple<DeviceKind, std::uint32_t, std::string_view> refused[] = {
      {DeviceKind::Metal, 1,
       "database startup or shutdown failed: GpuAdmissionFailure: Metal device ordinal 1 is "
       "unavailable; detected 1 device(s)"},
      {DeviceKind::Cuda, 0, "database startup or shutdown failed: GpuAdmissionFailure: CUDA support is not enabled"},
  };
  for (const auto& [device, ordinal, message] : refused) {
    EmbeddedOptions bad = options();
    bad.device = device;
    bad.device_ordinal = ordinal;
    bad.data_dir = fs::path(tmp.path()) / "untouched";
    auto failed = EmbeddedDatabase::open(bad, services());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), message);
    EXPECT_FALSE(fs::exists(bad.data_dir));
    EXPECT_FALSE(embedded_instance_active().load());
  }
}

// Start-up, snapshots and close run on the facade's own runtime, sized by the
// options; nothing of it is left running once the facade is gone.
TEST_F(Fixture, TheFacadeRunsOnItsOwnRuntime) {
  EmbeddedOptions o = options();
  o.worker_threads = 3;
  o.max_concurrent_operations = 5;
  {
    auto db = EmbeddedDatabase::open(o, services());
    ASSERT_TRUE(db) << db.error().display();
    EXPECT_EQ((*db)->runtime().options().worker_threads, 3u);
    EXPECT_EQ((*db)->runtime().options().max_blocking_threads, 5u);
    EXPECT_EQ((*db)->runtime().options().thread_name, "quorvanta-embedded");
    ASSERT_TRUE((*db)->snapshot());
    ASSERT_TRUE((*db)->flush());
    EXPECT_LE((*db)->runtime().peak_blocking_threads(), 5u);
    ASSERT_TRUE((*db)->close_inner());
  }
  std::lock_guard lock(made.back()->threads_mutex);
  const auto& threads = made.back()->threads;
  ASSERT_GE(threads.size(), 4u);  // discovery, backend, the explicit and the final snapshot
  for (const auto& [step, thread] : threads) EXPECT_EQ(thread, "quorvanta-embedded") << step;
}

TEST(BackendSelection, DeviceTable) {
  EXPECT_EQ(backend_selection(DeviceKind::Auto, 3), (std::pair<std::uint8_t, std::uint32_t>{1, 0}));
  EXPECT_EQ(backend_selection(DeviceKind::Cpu, 3), (std::pair<std::uint8_t, std::uint32_t>{0, 0}));
  EXPECT_EQ(backend_selection(DeviceKind::Metal, 3), (std::pair<std::uint8_t, std::uint32_t>{1, 3}));
  EXPECT_EQ(backend_selection(DeviceKind::Cuda, 3), (std::pair<std::uint8_t, std::uint32_t>{2, 3}));
  EXPECT_EQ(effective_backend_kind(DeviceKind::Auto, 1), 0);
  EXPECT_EQ(effective_backend_kind(DeviceKind::Metal, 1), 1);
}

}  // namespace
}  // namespace qv::embedded::database_test

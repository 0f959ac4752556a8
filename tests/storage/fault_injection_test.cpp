// The log under injected faults and crashes: after each, reopening yields a
// prefix of the successfully appended entries that holds at least every entry
// a successful sync covered, and never a half-written one.

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "storage/mutation_log.h"
#include "storage/sim_disk.h"
#include "storage/temp_dir.h"
#include "support/result_check.h"

namespace qv::storage {
namespace {

using test::Fault;
using test::FaultyIo;
using test::Op;
using test::SimDisk;
using types::ErrorCode;

constexpr std::uint64_t kLimit = 1 << 16;
// Only ever opened on a SimDisk.
const std::string kPath = "/db/write/standalone.wal";

using Rec = std::pair<std::uint64_t, std::vector<std::uint8_t>>;

struct Step {
  enum Kind { Batch, Single, Sync } kind;
  int count = 0;
  bool durable = false;
};

// A group-commit workload as the persistence thread runs it, plus one entry
// that is never synced.
const std::vector<Step> kWorkload = {
    {Step::Batch, 3, false}, {Step::Sync}, {Step::Batch, 4, false},  {Step::Sync}, {Step::Single, 1, true},
    {Step::Batch, 2, false}, {Step::Sync}, {Step::Single, 1, false},
};

struct Outcome {
  std::vector<Rec> appended;   // entries whose append returned success, in order
  std::size_t acked = 0;       // how many of them a successful sync covered
  std::vector<Rec> in_flight;  // entries of the call during which the crash struck
  bool poisoned = false;
  int failures = 0;
  std::optional<types::Error> poison_error;
};

std::vector<std::uint8_t> payload_for(std::uint64_t index) {
  std::vector<std::uint8_t> p(90 + index % 7, static_cast<std::uint8_t>('a' + index % 26));
  p[0] = static_cast<std::uint8_t>(index);
  return p;
}

// Runs the workload through `faulty`, then syncs once more when it can.
Outcome run_workload(FaultyIo& faulty) {
  Outcome run;
  ScopedIo seam(faulty);
  auto log = DurableLog::open(kPath, kLimit);
  if (!log) {
    run.failures = 1;
    return run;
  }
  auto steps = kWorkload;
  steps.push_back({Step::Sync});
  for (const Step& s : steps) {
    const bool was_crashed = faulty.crashed();
    std::vector<MutationEntry> entries;
    std::vector<Rec> recs;
    for (int i = 0; i < s.count; ++i) {
      std::uint64_t index = log->tail().index + 1 + static_cast<std::uint64_t>(i);
      entries.push_back(
          *MutationEntry::new_(1, index, MutationKind::Control, std::nullopt, std::nullopt, 0, payload_for(index)));
      recs.emplace_back(index, payload_for(index));
    }
    types::Result<void> r;
    bool syncs = s.durable;
    switch (s.kind) {
      case Step::Batch: {
        auto b = log->append_batch_with_durability(entries, s.durable);
        if (!b) r = std::unexpected(b.error());
        break;
      }
      case Step::Single: {
        auto b = log->append_with_durability(entries[0], s.durable);
        if (!b) r = std::unexpected(b.error());
        break;
      }
      case Step::Sync:
        r = log->sync();
        syncs = true;
        break;
    }
    if (r) {
      EXPECT_FALSE(run.poisoned) << "a poisoned log accepted a call";
      run.appended.insert(run.appended.end(), recs.begin(), recs.end());
      if (syncs) run.acked = run.appended.size();
    } else {
      ++run.failures;
      if (!was_crashed && faulty.crashed()) run.in_flight = recs;
      if (run.poisoned) {
        EXPECT_EQ(test_support::error_of(r).code(), ErrorCode::Io);
        EXPECT_TRUE(test_support::error_of(r).message().starts_with("mutation log refuses writes after a failed "))
            << test_support::error_of(r).message();
      }
    }
    if (log->poisoned() && !run.poisoned) {
      run.poisoned = true;
      run.poison_error = log->poisoned();
    }
  }
  return run;
}

// Reopens after the power loss and checks what survived.
void check_recovery(SimDisk& disk, const Outcome& run) {
  ScopedIo seam(disk);
  if (!disk.exists(kPath)) {
    // The failure struck before the new log's directory entry was durable.
    EXPECT_EQ(run.acked, 0u);
  }
  auto log = DurableLog::open(kPath, kLimit);
  ASSERT_TRUE(log.has_value()) << log.error().display();
  std::vector<Rec> candidates = run.appended;
  candidates.insert(candidates.end(), run.in_flight.begin(), run.in_flight.end());
  const auto& got = log->entries();
  ASSERT_LE(got.size(), candidates.size());
  EXPECT_GE(got.size(), run.acked) << "a synced entry was lost";
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].index(), candidates[i].first);
    EXPECT_TRUE(std::ranges::equal(got[i].payload(), candidates[i].second)) << "entry " << i;
  }
  // The recovered log takes appends again.
  auto next = MutationEntry::new_(1, log->tail().index + 1, MutationKind::Control, std::nullopt, std::nullopt, 0, {1});
  EXPECT_TRUE(log->append_with_durability(*next, true).has_value());
}

struct FaultCase {
  const char* name;
  std::vector<Fault> faults;
  bool transparent;  // the workload must succeed as if nothing happened
};

using K = Fault::Kind;

const std::vector<FaultCase> kFaultTable = {
    {"no fault", {}, true},
    {"EINTR on writes",
     {{Op::Write, 1, K::Errno, EINTR}, {Op::Write, 3, K::Errno, EINTR}, {Op::Write, 6, K::Errno, EINTR}},
     true},
    {"short writes", {{Op::Write, 1, K::Short, 7}, {Op::Write, 2, K::Short, 1}, {Op::Write, 5, K::Short, 33}}, true},
    {"EIO on the first batch", {{Op::Write, 1, K::Errno, EIO}}, false},
    {"EIO on a single append's payload", {{Op::Write, 4, K::Errno, EIO}}, false},
    {"ENOSPC on the second batch", {{Op::Write, 2, K::Errno, ENOSPC}}, false},
    {"short write then ENOSPC", {{Op::Write, 5, K::Short, 40}, {Op::Write, 6, K::Errno, ENOSPC}}, false},
    {"EIO on a group sync", {{Op::Fsync, 3, K::Errno, EIO}}, false},
    {"ENOSPC on a later group sync", {{Op::Fsync, 4, K::Errno, ENOSPC}}, false},
    {"EINTR on a group sync", {{Op::Fsync, 4, K::Errno, EINTR}}, false},
    {"EIO on a durable append's sync", {{Op::Fsync, 5, K::Errno, EIO}}, false},
    {"EIO on the final sync", {{Op::Fsync, 7, K::Errno, EIO}}, false},
    {"rollback truncate fails", {{Op::Write, 2, K::Errno, ENOSPC}, {Op::Ftruncate, 1, K::Errno, EIO}}, false},
    {"rollback sync fails", {{Op::Write, 2, K::Errno, ENOSPC}, {Op::Fsync, 4, K::Errno, EIO}}, false},
    {"EIO creating the log", {{Op::Open, 1, K::Errno, EIO}}, false},
    {"crash on a batch write", {{Op::Write, 2, K::Crash}}, false},
    {"crash on a group sync", {{Op::Fsync, 4, K::Crash}}, false},
};

TEST(LogFaults, TableOfInjectedFaults) {
  for (const auto& c : kFaultTable) {
    for (auto mode :
         {SimDisk::CrashMode::DropUnsynced, SimDisk::CrashMode::TornUnsynced, SimDisk::CrashMode::KeepAll}) {
      SCOPED_TRACE(fmt::format("{} / crash mode {}", c.name, static_cast<int>(mode)));
      SimDisk disk;
      FaultyIo faulty(disk);
      for (const Fault& f : c.faults) faulty.add(f);
      Outcome run = run_workload(faulty);
      if (c.transparent) {
        EXPECT_EQ(run.failures, 0);
        EXPECT_EQ(run.appended.size(), 11u);
        EXPECT_EQ(run.acked, run.appended.size());
      } else {
        EXPECT_GT(run.failures, 0);
      }
      // A failed sync, or a rollback that could not finish (as in a dying
      // process), poisons the log.
      bool sync_fault = std::ranges::any_of(c.faults, [](const Fault& f) {
        return f.kind == K::Crash || ((f.op == Op::Fsync || f.op == Op::Ftruncate) && f.kind == K::Errno);
      });
      EXPECT_EQ(run.poisoned, sync_fault);
      disk.crash(mode);
      check_recovery(disk, run);
    }
  }
}

TEST(LogFaults, ACrashAtEveryWriteBoundary) {
  int total = 0;
  {
    SimDisk disk;
    FaultyIo counting(disk);
    run_workload(counting);
    total = counting.boundaries();
  }
  ASSERT_GT(total, 15);
  for (int b = 1; b <= total; ++b) {
    for (auto mode :
         {SimDisk::CrashMode::DropUnsynced, SimDisk::CrashMode::TornUnsynced, SimDisk::CrashMode::KeepAll}) {
      SCOPED_TRACE(fmt::format("boundary {} / crash mode {}", b, static_cast<int>(mode)));
      SimDisk disk;
      FaultyIo faulty(disk);
      faulty.crash_at_boundary(b);
      Outcome run = run_workload(faulty);
      EXPECT_TRUE(faulty.crashed());
      disk.crash(mode);
      check_recovery(disk, run);
    }
  }
}

TEST(LogFaults, AFailedSyncIsNeverRetried) {
  SimDisk disk;
  FaultyIo faulty(disk);
  faulty.add({Op::Fsync, 3, K::Errno, EIO});
  ScopedIo seam(faulty);
  auto log = DurableLog::open(kPath, kLimit);
  ASSERT_TRUE(log.has_value());
  auto e1 = MutationEntry::new_(1, 1, MutationKind::Control, std::nullopt, std::nullopt, 0, {1});
  ASSERT_TRUE(log->append_with_durability(*e1, false).has_value());
  auto failed = log->sync();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code(), ErrorCode::Io);
  const std::string refusal =
      "mutation log refuses writes after a failed sync: " + failed.error().message() + "; reopen it";
  auto e2 = MutationEntry::new_(1, 2, MutationKind::Control, std::nullopt, std::nullopt, 0, {2});
  for (int i = 0; i < 2; ++i) {
    auto again = log->sync();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), refusal);
    auto append = log->append_with_durability(*e2, true);
    ASSERT_FALSE(append.has_value());
    EXPECT_EQ(append.error().message(), refusal);
    std::vector<MutationEntry> batch = {*e2};
    EXPECT_FALSE(log->append_batch_with_durability(batch, false).has_value());
    EXPECT_FALSE(log->compact_prefix({1, 1}).has_value());
  }
  // Opening again starts from what the disk holds.
  auto reopened = DurableLog::open(kPath, kLimit);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_FALSE(reopened->poisoned().has_value());
  EXPECT_TRUE(reopened->sync().has_value());
}

// --- Rewrites -------------------------------------------------------------------

// A log of six synced entries on a fresh disk.
void seed_log(SimDisk& disk) {
  ScopedIo seam(disk);
  auto log = DurableLog::open(kPath, kLimit);
  ASSERT_TRUE(log.has_value());
  std::vector<MutationEntry> batch;
  for (std::uint64_t i = 1; i <= 6; ++i) {
    batch.push_back(*MutationEntry::new_(1, i, MutationKind::Control, std::nullopt, std::nullopt, 0, payload_for(i)));
  }
  ASSERT_TRUE(log->append_batch_with_durability(batch, true).has_value());
}

TEST(LogRewrite, FollowsTheDurableSequence) {
  SimDisk disk;
  seed_log(disk);
  FaultyIo faulty(disk);
  ScopedIo seam(faulty);
  auto log = DurableLog::open(kPath, kLimit);
  ASSERT_TRUE(log.has_value());
  ASSERT_TRUE(log->compact_prefix({1, 3}).has_value());
  const auto& t = faulty.trace();
  ASSERT_EQ(t.size(), 5u) << fmt::format("{}", fmt::join(t, "\n"));
  const std::string tmp = test::trace_arg(t[0], "create");
  ASSERT_TRUE(test::is_temporary_sibling(tmp, "/db/write", "standalone.wal")) << t[0];
  EXPECT_EQ(t[1], "write(" + tmp + ")");
  EXPECT_EQ(t[2], "fsync(" + tmp + ")");
  EXPECT_EQ(t[3], "rename(" + tmp + " -> " + kPath + ")");
  EXPECT_EQ(t[4], "fsync(/db/write)");
  // The log goes on in the new file.
  auto e = MutationEntry::new_(1, 7, MutationKind::Control, std::nullopt, std::nullopt, 0, {7});
  ASSERT_TRUE(log->append_with_durability(*e, true).has_value());
  EXPECT_EQ(t.back(), "fsync(" + kPath + ")");
}

TEST(LogRewrite, ACrashAtEveryBoundaryLeavesTheOldOrTheNewLog) {
  for (int b = 1;; ++b) {
    SCOPED_TRACE(fmt::format("boundary {}", b));
    SimDisk disk;
    seed_log(disk);
    FaultyIo faulty(disk);
    faulty.crash_at_boundary(b);
    {
      ScopedIo seam(faulty);
      auto log = DurableLog::open(kPath, kLimit);
      ASSERT_TRUE(log.has_value());
      (void)log->compact_prefix({1, 3});
    }
    const bool crashed = faulty.crashed();
    disk.crash();
    ScopedIo seam(disk);
    auto log = DurableLog::open(kPath, kLimit);
    ASSERT_TRUE(log.has_value()) << log.error().display();
    const bool old_log = log->base() == Bookmark{0, 0} && log->entries().size() == 6;
    const bool new_log = log->base() == Bookmark{1, 3} && log->entries().size() == 3;
    EXPECT_TRUE(old_log || new_log);
    EXPECT_EQ(log->tail(), (Bookmark{1, 6}));
    std::vector<DirEntry> names;
    disk.list_dir("/db/write", &names);
    EXPECT_EQ(names.size(), 1u);  // opening removed an interrupted rewrite's file
    if (!crashed) {
      EXPECT_TRUE(new_log);
      break;
    }
  }
}

TEST(LogRewrite, AFailedTemporarySyncFailsOnlyThatRewrite) {
  SimDisk disk;
  seed_log(disk);
  FaultyIo faulty(disk);
  faulty.add({Op::Fsync, 1, K::Errno, EIO});
  ScopedIo seam(faulty);
  auto log = DurableLog::open(kPath, kLimit);
  ASSERT_TRUE(log.has_value());
  const auto before = disk.contents(kPath);
  auto r = log->compact_prefix({1, 3});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::Io);
  EXPECT_EQ(disk.contents(kPath), before);
  std::vector<DirEntry> names;
  disk.list_dir("/db/write", &names);
  EXPECT_EQ(names.size(), 1u);  // the temporary file is gone
  EXPECT_FALSE(log->poisoned().has_value());
  // The file still holds the dropped entries in front; appending goes on and
  // the next open finds them all.
  auto e = MutationEntry::new_(1, 7, MutationKind::Control, std::nullopt, std::nullopt, 0, {7});
  ASSERT_TRUE(log->append_with_durability(*e, true).has_value());
  auto reopened = DurableLog::open(kPath, kLimit);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->entries().size(), 7u);
}

// A failed truncation leaves the file ahead of memory: appending behind it
// would make a log that no longer opens, so the log refuses until reopened.
TEST(LogRewrite, AFailedTruncationRefusesAppends) {
  SimDisk disk;
  seed_log(disk);
  FaultyIo faulty(disk);
  faulty.add({Op::Fsync, 1, K::Errno, EIO});  // the temporary file's sync
  ScopedIo seam(faulty);
  auto log = DurableLog::open(kPath, kLimit);
  ASSERT_TRUE(log.has_value());
  ASSERT_FALSE(log->truncate_uncommitted(4).has_value());
  auto e = MutationEntry::new_(1, 5, MutationKind::Control, std::nullopt, std::nullopt, 0, {5});
  auto append = log->append_with_durability(*e, true);
  ASSERT_FALSE(append.has_value());
  EXPECT_TRUE(append.error().message().starts_with("mutation log refuses writes after a failed rewrite: "))
      << append.error().message();
  auto reopened = DurableLog::open(kPath, kLimit);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->entries().size(), 6u);
  EXPECT_TRUE(reopened->truncate_uncommitted(4).has_value());
  EXPECT_TRUE(reopened->append_with_durability(*e, true).has_value());
}

TEST(LogRewrite, AFailedDirectorySyncPoisonsTheLog) {
  SimDisk disk;
  seed_log(disk);
  FaultyIo faulty(disk);
  faulty.add({Op::Fsync, 2, K::Errno, EIO});  // after the temporary file's sync
  ScopedIo seam(faulty);
  auto log = DurableLog::open(kPath, kLimit);
  ASSERT_TRUE(log.has_value());
  auto r = log->compact_prefix({1, 3});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(log->base(), (Bookmark{1, 3}));  // the log already uses the new file
  ASSERT_TRUE(log->poisoned().has_value());
  auto e = MutationEntry::new_(1, 7, MutationKind::Control, std::nullopt, std::nullopt, 0, {7});
  auto append = log->append_with_durability(*e, true);
  ASSERT_FALSE(append.has_value());
  EXPECT_TRUE(append.error().message().starts_with("mutation log refuses writes after a failed directory sync: "));
}

}  // namespace
}  // namespace qv::storage

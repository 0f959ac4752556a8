#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "execution/row/deferred_release.h"
#include "execution/row/row.h"

namespace qv::execution::deferred_release_test {
namespace {

// Records where and how often it was destroyed; a moved-from probe records
// nothing, so a copy or a double destruction shows in the count.
struct Probe {
  std::atomic<int>* destroyed;
  std::thread::id* where;
  Probe(std::atomic<int>* d, std::thread::id* w) : destroyed(d), where(w) {}
  Probe(Probe&& other) noexcept : destroyed(std::exchange(other.destroyed, nullptr)), where(other.where) {}
  Probe(const Probe&) = delete;
  ~Probe() {
    if (!destroyed) return;
    *where = std::this_thread::get_id();
    destroyed->fetch_add(1);
  }
};

TEST(DeferredRelease, EachHandedValueIsDestroyedOnceOffTheCallersThread) {
  std::atomic<int> destroyed{0};
  std::thread::id where;
  {
    Probe probe(&destroyed, &where);
    release_later(std::move(probe));
  }
  wait_for_deferred_releases();
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_NE(where, std::this_thread::get_id());
}

TEST(DeferredRelease, HeldRowsLeaveTheCallerEmptyAndSharedValuesIntact) {
  // Rows sharing a boxed path with a row the caller keeps: the released
  // copies only drop their counts.
  const std::vector<std::uint32_t> nodes{1, 2, 3};
  const std::vector<std::uint32_t> relationships{7, 8};
  const BindingValue path = BindingValue::path(nodes, relationships);
  Row kept;
  kept.insert("l", path);
  std::vector<Row> rows(10000, kept);
  std::vector<std::unique_ptr<std::string>> strings;
  for (int i = 0; i < 1000; ++i) strings.push_back(std::make_unique<std::string>(64, 'x'));
  release_later(std::move(rows));
  release_later(std::move(strings));
  EXPECT_TRUE(rows.empty());     // NOLINT(bugprone-use-after-move): moved out, as documented
  EXPECT_TRUE(strings.empty());  // NOLINT(bugprone-use-after-move)
  wait_for_deferred_releases();
  ASSERT_NE(kept.get("l"), nullptr);
  EXPECT_EQ(*kept.get("l"), BindingValue::path(nodes, relationships));
}

TEST(DeferredRelease, AForkedChildDestroysWhereItStands) {
  std::atomic<int> destroyed{0};
  std::thread::id where;
  release_later(Probe(&destroyed, &where));  // the releasing thread is running
  wait_for_deferred_releases();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::atomic<int> mine{0};
    std::thread::id at;
    release_later(Probe(&mine, &at));
    _exit(mine.load() == 1 && at == std::this_thread::get_id() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DeferredRelease, StopsAreCancelAndDeadlineOnly) {
  const struct {
    types::ErrorCode code;
    bool stops;
  } cases[] = {
      {types::ErrorCode::Cancelled, true},
      {types::ErrorCode::DeadlineExceeded, true},
      {types::ErrorCode::ResultBudgetExceeded, false},
      {types::ErrorCode::QueryType, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stops_the_statement(types::Error(c.code, "x")), c.stops) << static_cast<int>(c.code);
  }
}

}  // namespace
}  // namespace qv::execution::deferred_release_test

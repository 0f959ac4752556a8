#include "embedded/operations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>
#include "support/result_check.h"

namespace qv::embedded::operations_test {
namespace {

using types::ErrorCode;

OperationRegistry registry(std::uint64_t max = 32) { return OperationRegistry(Duration{30, 0}, max); }

TEST(OperationRegistry, GeneratedIdsCountUpAndAreNotReused) {
  auto r = registry();
  {
    auto a = r.begin({});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->id(), "internal:0");
  }
  auto b = r.begin({});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->id(), "internal:1");
  // A caller's id equal to a generated one collides like any other.
  auto clash = r.begin({"internal:1", std::nullopt});
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().text(), "operation ID is already active");
}

TEST(OperationRegistry, IdLengthBounds) {
  auto r = registry();
  EXPECT_TRUE(r.begin({std::string(256, 'a'), std::nullopt}));
  for (std::string bad : {std::string(), std::string(257, 'a')}) {
    auto op = r.begin({bad, std::nullopt});
    ASSERT_FALSE(op);
    EXPECT_EQ(op.error().kind(), EmbeddedError::Kind::Configuration);
    EXPECT_EQ(op.error().text(), "operation ID must contain 1 to 256 bytes");
  }
  EXPECT_EQ(r.active(), 0u);
}

TEST(OperationRegistry, SameIdAgainAfterTheFirstEnds) {
  auto r = registry();
  {
    auto a = r.begin({"q", std::nullopt});
    ASSERT_TRUE(a);
    auto b = r.begin({"q", std::nullopt});
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().text(), "operation ID is already active");
    EXPECT_EQ(r.active(), 1u);
  }
  EXPECT_EQ(r.active(), 0u);
  EXPECT_TRUE(r.begin({"q", std::nullopt}));
}

TEST(OperationRegistry, BudgetExhaustedIsBackpressure) {
  auto r = registry(1);
  {
    auto a = r.begin({});
    ASSERT_TRUE(a);
    auto b = r.begin({});
    ASSERT_FALSE(b);
    ASSERT_EQ(b.error().kind(), EmbeddedError::Kind::Database);
    EXPECT_EQ(b.error().error()->code(), ErrorCode::Backpressure);
    EXPECT_EQ(b.error().error()->message(), "embedded concurrency budget exhausted before dispatch");
    EXPECT_FALSE(b.error().error()->retryable());
  }
  EXPECT_TRUE(r.begin({}));
}

// Threads beginning and ending at once: the budget is never exceeded, an id
// is held by one operation at a time, and nothing stays counted.
TEST(OperationRegistry, ConcurrentBeginsKeepTheBudgetAndIds) {
  auto r = registry(3);
  std::atomic<int> held{0}, most{0}, shared_holders{0}, shared_most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Every other begin asks for the one id all threads share.
        const bool shared_id = (t + i) % 2 == 0;
        auto op = shared_id ? r.begin({"shared", std::nullopt}) : r.begin({});
        if (!op) continue;
        const int now = held.fetch_add(1) + 1;
        for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {}
        if (shared_id) {
          const int s = shared_holders.fetch_add(1) + 1;
          for (int m = shared_most.load(); s > m && !shared_most.compare_exchange_weak(m, s);) {}
          shared_holders.fetch_sub(1);
        }
        held.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(shared_most.load(), 1);
  EXPECT_EQ(r.active(), 0u);
}

TEST(OperationRegistry, DeadlinesAndCancellation) {
  auto r = registry();
  auto zero = r.begin({std::nullopt, 0});
  ASSERT_TRUE(zero);
  auto late = zero->check();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().error()->code(), ErrorCode::DeadlineExceeded);
  EXPECT_EQ(late.error().error()->message(), "operation deadline elapsed before dispatch");

  auto huge = r.begin({std::nullopt, UINT64_MAX});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().text(), "operation timeout is too large");

  auto op = r.begin({"c", 60000});
  ASSERT_TRUE(op);
  EXPECT_TRUE(op->check());
  std::thread([&] { EXPECT_TRUE(r.cancel("c")); }).join();
  auto cancelled = op->check();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().error()->code(), ErrorCode::Cancelled);
  EXPECT_EQ(cancelled.error().error()->message(), "operation cancelled before dispatch");
  // Cancellation wins over an elapsed deadline.
  EXPECT_TRUE(r.cancel(zero->id()));
  EXPECT_EQ(test_support::error_of(zero->check()).error()->code(), ErrorCode::Cancelled);
  EXPECT_FALSE(r.cancel("unknown"));
}

TEST(OperationRegistry, CancelAfterTheOperationReturnedIsFalse) {
  auto r = registry();
  { ASSERT_TRUE(r.begin({"gone", std::nullopt})); }
  EXPECT_FALSE(r.cancel("gone"));
}

}  // namespace
}  // namespace qv::embedded::operations_test

#include "types/parallel.h"

#include <atomic>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "types/once_cell.h"

namespace qv::types::parallel_tests {

// Every index once, whatever the split: a range smaller than its grain, one
// index, an uneven split and one wider than the pool.
TEST(Parallel, ForVisitsEveryIndexOnce) {
  struct Case {
    std::size_t size;
    std::size_t grain;
  };
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{5, 16}, Case{7, 1}, Case{1000, 3}}) {
    std::vector<std::atomic<int>> seen(c.size);
    types::parallel_for(tbb::blocked_range<std::size_t>(0, c.size, c.grain),
                        [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t i = r.begin(); i != r.end(); ++i) seen[i].fetch_add(1);
                        });
    for (std::size_t i = 0; i < c.size; ++i) EXPECT_EQ(seen[i].load(), 1) << "size " << c.size << " index " << i;
  }
}

// A body's exception reaches the caller once every body has ended.
TEST(Parallel, ExceptionsReachTheCaller) {
  EXPECT_THROW(types::parallel_for(tbb::blocked_range<int>(0, 64),
                                   [](const tbb::blocked_range<int>& r) {
                                     if (r.begin() == 0) throw std::runtime_error("first piece");
                                   }),
               std::runtime_error);
  EXPECT_THROW(types::parallel_invoke([] {}, [] { throw std::runtime_error("second"); }), std::runtime_error);
}

TEST(Parallel, InvokeRunsEveryFunction) {
  int a = 0, b = 0, c = 0;
  types::parallel_invoke([&] { a = 1; }, [&] { b = 2; }, [&] { c = 3; });
  EXPECT_EQ(a + b + c, 6);
}

// A cell whose computation runs pool work, asked for by many pool tasks at
// once: the thread computing it waits on its own work while it holds the
// cell's lock, and must not take one of the tasks waiting for that lock.
TEST(Parallel, ACellComputedOnThePoolIsAskedForFromThePool) {
  constexpr long kInner = 4096;
  for (int round = 0; round < 20; ++round) {
    types::OnceCell<long> cell;
    std::atomic<int> right{0};
    types::parallel_for(tbb::blocked_range<int>(0, 256, 1), [&](const tbb::blocked_range<int>& r) {
      for (int i = r.begin(); i != r.end(); ++i) {
        const long v = cell.get_or_init([] {
          std::atomic<long> sum{0};
          types::parallel_for(tbb::blocked_range<long>(0, kInner, 1), [&](const tbb::blocked_range<long>& q) {
            for (long k = q.begin(); k != q.end(); ++k) sum.fetch_add(k, std::memory_order_relaxed);
          });
          return sum.load();
        });
        if (v == kInner * (kInner - 1) / 2) right.fetch_add(1);
      }
    });
    ASSERT_EQ(right.load(), 256) << "round " << round;
  }
}

}  // namespace qv::types::parallel_tests

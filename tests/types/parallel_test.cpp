#include "types/parallel.h"

#include <atomic>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace qv::types::parallel_tests

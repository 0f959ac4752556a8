#include "types/first_fault.h"

#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qv::types::first_fault_tests {

// Threads noting faults at once, later positions racing earlier ones: the
// earliest stays, whatever order the notes land in, and positions past it
// are closed.
TEST(FirstFault, TheEarliestNoteStaysUnderRacingNotes) {
  constexpr std::uint64_t kThreads = 8, kPerThread = 20000;
  for (int round = 0; round < 20; ++round) {
    FirstFault fault;
    EXPECT_FALSE(fault.any());
    EXPECT_EQ(fault.at(), FirstFault::kNone);
    std::vector<std::thread> threads;
    // Thread t notes t + kThreads * k, from its last position down, so that
    // high positions land first.
    for (std::uint64_t t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (std::uint64_t k = kPerThread; k-- > 0;) fault.note(1000 + t + kThreads * k);
      });
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(fault.any());
    EXPECT_EQ(fault.at(), 1000u) << "round " << round;
    EXPECT_TRUE(fault.open(999));
    EXPECT_FALSE(fault.open(1000));
    // A later note changes nothing.
    fault.note(1001);
    EXPECT_EQ(fault.at(), 1000u);
  }
}

}  // namespace qv::types::first_fault_tests

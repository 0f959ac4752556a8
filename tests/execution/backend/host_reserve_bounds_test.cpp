// The reserve is kept only where every bound the process meets keeps it: the
// machine's memory, its address-space cap and its control group.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>

#include "execution/backend/host_reserve_bounds.h"

namespace qv::execution {
namespace {

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

TEST(HostReserveBounds, EveryKnownBoundKeepsItsReserve) {
  struct Case {
    const char* what;
    HostMemoryBounds bounds;
    std::uint64_t more;
    bool kept;
  };
  const Case cases[] = {
      {"nothing known", {}, 100 * GiB, true},
      {"machine keeps an eighth", {MemoryBound{16 * GiB, 8 * GiB}, {}, {}}, 5 * GiB, true},
      {"machine short of its eighth", {MemoryBound{16 * GiB, 8 * GiB}, {}, {}}, 6 * GiB + 1, false},
      {"machine exactly at its eighth", {MemoryBound{16 * GiB, 8 * GiB}, {}, {}}, 6 * GiB, true},
      {"small machine keeps 256 MiB", {MemoryBound{1 * GiB, 0}, {}, {}}, 768 * MiB + 1, false},
      {"more than the machine", {MemoryBound{16 * GiB, 0}, {}, {}}, ~std::uint64_t{0}, false},
      {"used past the limit", {MemoryBound{16 * GiB, 17 * GiB}, {}, {}}, 0, false},
      // The machine has plenty; the process's cap does not.
      {"address-space cap short", {MemoryBound{64 * GiB, 1 * GiB}, MemoryBound{3 * GiB, 1 * GiB}, {}}, 2 * GiB, false},
      {"address-space cap keeps", {MemoryBound{64 * GiB, 1 * GiB}, MemoryBound{3 * GiB, 1 * GiB}, {}}, 1 * GiB, true},
      {"control group short", {MemoryBound{64 * GiB, 1 * GiB}, {}, MemoryBound{4 * GiB, 3 * GiB}}, 600 * MiB, false},
      {"control group keeps", {MemoryBound{64 * GiB, 1 * GiB}, {}, MemoryBound{4 * GiB, 3 * GiB}}, 400 * MiB, true},
  };
  for (const auto& c : cases) EXPECT_EQ(keeps_reserve(c.bounds, c.more), c.kept) << c.what;
}

// The cap the probe missed before: set one, and it is read with the
// process's virtual size.
TEST(HostReserveBounds, TheAddressSpaceCapIsRead) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  const auto before = read_host_memory_bounds();
  ASSERT_TRUE(before.machine.has_value());
  // Far above what the process holds (a sanitizer's shadow maps included),
  // so that nothing it does meanwhile meets it.
  std::uint64_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  ASSERT_GT(pages, 0u);
  const std::uint64_t cap = 2 * pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) + (std::uint64_t{1} << 40);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < cap) GTEST_SKIP() << "the hard cap is lower";
  rlimit lowered = saved;
  lowered.rlim_cur = cap;
  ASSERT_EQ(setrlimit(RLIMIT_AS, &lowered), 0);
  const auto bounds = read_host_memory_bounds();
  ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
  ASSERT_TRUE(bounds.address_space.has_value());
  EXPECT_EQ(bounds.address_space->limit, cap);
  EXPECT_GT(bounds.address_space->used, 0u);
  EXPECT_LT(bounds.address_space->used, cap);
  EXPECT_TRUE(keeps_reserve({{}, bounds.address_space, {}}, 1 * GiB));
  EXPECT_FALSE(keeps_reserve({{}, bounds.address_space, {}}, cap - bounds.address_space->used));
}

}  // namespace
}  // namespace qv::execution

#include <gtest/gtest.h>

#include <cstring>

#include "gpu/machvm/machvm.h"

namespace qv::gpu::machvm {
namespace {

std::uint8_t* at(std::uint64_t address) { return reinterpret_cast<std::uint8_t*>(address); }

struct Reservation {
  std::uint64_t address = 0;
  std::uint64_t size = 0;
  explicit Reservation(std::uint64_t bytes) : size(bytes) {
    EXPECT_EQ(allocate(task_self(), &address, bytes, kFlagsAnywhere | k4GbChunk), kSuccess);
  }
  ~Reservation() {
    if (address) {
      EXPECT_EQ(deallocate(task_self(), address, size), kSuccess);
    }
  }
};

KernReturn remap_into(std::uint64_t target, std::uint64_t source, std::uint64_t bytes, bool copy) {
  int cur = 0, max = 0;
  std::uint64_t t = target;
  return remap(task_self(), &t, bytes, 0, kFlagsOverwrite, task_self(), source, copy, &cur, &max, kInheritNone);
}

TEST(MachVm, FreshPagesReadZeroAndHoldWrites) {
  const std::uint64_t ps = page_size();
  ASSERT_GE(ps, 4096u);
  Reservation r(64 * ps);
  ASSERT_NE(r.address, 0u);
  EXPECT_EQ(r.address % ps, 0u);
  for (std::uint64_t i = 0; i < 64 * ps; i += 997) EXPECT_EQ(at(r.address)[i], 0);
  at(r.address)[5] = 7;
  EXPECT_EQ(at(r.address)[5], 7);
}

TEST(MachVm, SharedRemapShowsTheSamePagesBothWays) {
  const std::uint64_t ps = page_size();
  Reservation a(8 * ps), b(8 * ps);
  std::memset(at(a.address), 0x11, 4 * ps);
  ASSERT_EQ(remap_into(b.address, a.address, 4 * ps, false), kSuccess);
  EXPECT_EQ(at(b.address)[3 * ps + 9], 0x11);
  at(a.address)[ps] = 0x22;
  EXPECT_EQ(at(b.address)[ps], 0x22);  // one physical page
  at(b.address)[2 * ps] = 0x33;
  EXPECT_EQ(at(a.address)[2 * ps], 0x33);
  EXPECT_EQ(at(b.address)[5 * ps], 0);  // beyond the remapped prefix: b's own
}

TEST(MachVm, CopyRemapIsPrivateToEachSide) {
  const std::uint64_t ps = page_size();
  Reservation a(4 * ps), b(4 * ps);
  std::memset(at(a.address), 0x44, 4 * ps);
  ASSERT_EQ(remap_into(b.address, a.address, 4 * ps, false), kSuccess);
  ASSERT_EQ(remap_into(b.address + ps, a.address + ps, ps, true), kSuccess);
  EXPECT_EQ(at(b.address)[ps + 1], 0x44);
  at(b.address)[ps + 1] = 0x55;
  EXPECT_EQ(at(a.address)[ps + 1], 0x44);
  at(a.address)[ps + 2] = 0x66;
  EXPECT_EQ(at(b.address)[ps + 2], 0x44);
  at(a.address)[0] = 0x77;  // still shared outside the copied page
  EXPECT_EQ(at(b.address)[0], 0x77);
}

TEST(MachVm, PagesOutliveTheirFirstReservationWhileShown) {
  const std::uint64_t ps = page_size();
  const VmCensus before = census();
  {
    Reservation b(4 * ps);
    {
      Reservation a(4 * ps);
      at(a.address)[0] = 9;
      ASSERT_EQ(remap_into(b.address, a.address, 2 * ps, false), kSuccess);
      Reservation c(4 * ps);
      ASSERT_EQ(remap_into(c.address, b.address, 2 * ps, false), kSuccess);  // a's page through b
      EXPECT_EQ(at(c.address)[0], 9);
    }
    EXPECT_EQ(at(b.address)[0], 9);
    EXPECT_EQ(census().backing_ranges, before.backing_ranges + 2);  // b's own and a's, which b shows
  }
  const VmCensus after = census();
  EXPECT_EQ(after.reservations, before.reservations);
  EXPECT_EQ(after.backing_ranges, before.backing_ranges);
}

TEST(MachVm, RefusesWhatItCannotDo) {
  const std::uint64_t ps = page_size();
  std::uint64_t address = 0;
  EXPECT_EQ(allocate(task_self(), &address, 0, kFlagsAnywhere), kInvalidArgument);
  EXPECT_EQ(allocate(task_self(), &address, ps, kFlagsFixed), kInvalidArgument);
  Reservation a(4 * ps), b(2 * ps);
  EXPECT_EQ(remap_into(b.address, a.address, 3 * ps, false), kInvalidAddress);  // past b's end
  EXPECT_EQ(remap_into(b.address + 1, a.address, ps, false), kInvalidArgument);
  EXPECT_EQ(remap_into(a.address + ps, a.address, 2 * ps, false), kInvalidArgument);  // overlapping
  EXPECT_EQ(remap_into(b.address, 4096, ps, false), kInvalidAddress);
  EXPECT_EQ(deallocate(task_self(), a.address + ps, ps), kInvalidAddress);
}

TEST(MachVm, HostStatisticsCountPages) {
  VmStatistics64 info;
  std::uint32_t count = kVmStatistics64Count;
  ASSERT_EQ(host_statistics64(host_self(), kHostVmInfo64, &info, &count), kSuccess);
  EXPECT_EQ(count, kVmStatistics64Count);
  EXPECT_GT(info.total_count, 0u);
  EXPECT_LE(info.free_count, info.total_count);
  count = 2;
  EXPECT_EQ(host_statistics64(host_self(), kHostVmInfo64, &info, &count), kInvalidArgument);
  port_deallocate(host_self());
}

}  // namespace
}  // namespace qv::gpu::machvm

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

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

std::uint64_t ps_of(std::uint64_t pages) { return pages * page_size(); }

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

// A released reservation is handed to the next of its size with every page
// zero again, whatever it showed: its own pages written, pages it showed from
// another (whose bytes must survive), pages copied in, pages never touched.
TEST(MachVm, AReleasedReservationComesBackZeroAndLeavesOthersAlone) {
  const std::uint64_t ps = page_size();
  struct Case {
    const char* name;
    void (*fill)(std::uint64_t reservation, std::uint64_t other);
    std::uint64_t held_pages;  // file pages the released reservation holds
  };
  const Case cases[] = {
      {"untouched", [](std::uint64_t, std::uint64_t) {}, 0},
      {"own pages written",
       [](std::uint64_t r, std::uint64_t) {
         std::memset(at(r), 0xCD, 3 * page_size());
         at(r)[6 * page_size() + 5] = 1;
       },
       4},
      {"another's pages shown over written ones",
       [](std::uint64_t r, std::uint64_t o) {
         std::memset(at(r), 0xCD, 8 * page_size());
         ASSERT_EQ(remap_into(r + 2 * page_size(), o + 2 * page_size(), 2 * page_size(), false), kSuccess);
         at(r)[2 * page_size()] = 0x5A;  // lands in the other's page
       },
       8},
      {"another's pages shown over holes, one copied in",
       [](std::uint64_t r, std::uint64_t o) {
         ASSERT_EQ(remap_into(r + ps_of(1), o + ps_of(1), ps_of(4), false), kSuccess);
         ASSERT_EQ(remap_into(r + ps_of(6), o + ps_of(6), ps_of(1), true), kSuccess);
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    release_kept();  // a fresh range for each, holding only what the case writes
    Reservation other(8 * ps);
    std::memset(at(other.address), 0xAB, 8 * ps);
    std::uint64_t address = 0;
    ASSERT_EQ(allocate(task_self(), &address, 8 * ps, kFlagsAnywhere), kSuccess);
    const VmCensus before = census();
    c.fill(address, other.address);
    std::vector<std::uint8_t> others(at(other.address), at(other.address) + 8 * ps);
    ASSERT_EQ(deallocate(task_self(), address, 8 * ps), kSuccess);
    const VmCensus released = census();
    EXPECT_EQ(released.reservations, before.reservations - 1);
    EXPECT_EQ(released.backing_ranges, before.backing_ranges - 1);
    EXPECT_EQ(released.kept_ranges, before.kept_ranges + 1);
    EXPECT_EQ(released.kept_bytes, before.kept_bytes + c.held_pages * ps);
    EXPECT_EQ(std::memcmp(others.data(), at(other.address), 8 * ps), 0);

    std::uint64_t again = 0;
    ASSERT_EQ(allocate(task_self(), &again, 8 * ps, kFlagsAnywhere), kSuccess);
    EXPECT_EQ(again, address);  // the kept one
    EXPECT_EQ(census().kept_ranges, before.kept_ranges);
    std::uint64_t nonzero = 0;
    for (std::uint64_t i = 0; i < 8 * ps; ++i) nonzero += at(again)[i] != 0;
    EXPECT_EQ(nonzero, 0u);
    // Its pages are its own again: writes reach no other reservation.
    std::memset(at(again), 0x11, 8 * ps);
    EXPECT_EQ(std::memcmp(others.data(), at(other.address), 8 * ps), 0);
    ASSERT_EQ(deallocate(task_self(), again, 8 * ps), kSuccess);
  }
  release_kept();
  EXPECT_EQ(census().kept_ranges, 0u);
  EXPECT_EQ(census().kept_bytes, 0u);
}

TEST(MachVm, KeepingIsBoundedAndSkipsPagesStillShown) {
  const std::uint64_t ps = page_size();
  release_kept();
  const VmCensus before = census();
  {
    // Pages another reservation still shows are not zeroed for reuse.
    Reservation b(4 * ps);
    {
      Reservation a(4 * ps);
      std::memset(at(a.address), 0x42, 4 * ps);
      ASSERT_EQ(remap_into(b.address, a.address, 2 * ps, false), kSuccess);
    }
    EXPECT_EQ(census().kept_ranges, 0u);
    EXPECT_EQ(at(b.address)[ps + 7], 0x42);
  }
  EXPECT_EQ(census().kept_ranges, 1u);  // b, once nothing showed its pages

  // At most kKeptRanges reservations (sizes no allocation below asks for).
  std::vector<std::uint64_t> addresses(kKeptRanges + 4);
  for (std::uint64_t i = 0; i < addresses.size(); ++i) {
    ASSERT_EQ(allocate(task_self(), &addresses[i], (100 + i) * ps, kFlagsAnywhere), kSuccess);
    at(addresses[i])[0] = 1;
  }
  for (std::uint64_t i = 0; i < addresses.size(); ++i) {
    ASSERT_EQ(deallocate(task_self(), addresses[i], (100 + i) * ps), kSuccess);
  }
  EXPECT_EQ(census().kept_ranges, kKeptRanges);
  release_kept();

  // One holding more than kKeptBytes of pages keeps that many; the rest go
  // back. Handed to a caller that means to use fewer, the pages past those
  // stay counted.
  std::uint64_t big = 0;
  const std::uint64_t big_bytes = kKeptBytes + 2 * ps;
  ASSERT_EQ(allocate(task_self(), &big, big_bytes, kFlagsAnywhere), kSuccess);
  std::memset(at(big), 3, big_bytes);
  ASSERT_EQ(deallocate(task_self(), big, big_bytes), kSuccess);
  EXPECT_EQ(census().kept_ranges, 1u);
  EXPECT_EQ(census().kept_bytes, kKeptBytes);
  std::uint64_t again = 0;
  ASSERT_EQ(allocate_expecting(task_self(), &again, big_bytes, kFlagsAnywhere, 3 * ps - 1), kSuccess);
  EXPECT_EQ(again, big);
  EXPECT_EQ(census().kept_bytes, 0u);
  EXPECT_EQ(census().spare_bytes, kKeptBytes - 3 * ps);
  for (const std::uint64_t page : {std::uint64_t{0}, std::uint64_t{3}, kKeptBytes / ps - 1, kKeptBytes / ps + 1}) {
    EXPECT_EQ(at(again)[page * ps], 0);
    EXPECT_EQ(at(again)[page * ps + ps - 1], 0);
  }
  // While the spare pages are counted only the rest of the bound is kept.
  std::uint64_t small = 0;
  ASSERT_EQ(allocate(task_self(), &small, 4 * ps, kFlagsAnywhere), kSuccess);
  std::memset(at(small), 1, 4 * ps);
  ASSERT_EQ(deallocate(task_self(), small, 4 * ps), kSuccess);
  EXPECT_EQ(census().kept_ranges, 1u);
  EXPECT_EQ(census().kept_bytes, 3 * ps);
  ASSERT_EQ(deallocate(task_self(), again, big_bytes), kSuccess);
  EXPECT_EQ(census().spare_bytes, 0u);
  EXPECT_EQ(census().kept_ranges, 2u);
  EXPECT_EQ(census().kept_bytes, kKeptBytes);
  release_kept();
  EXPECT_EQ(census().kept_ranges, 0u);
  EXPECT_EQ(census().kept_bytes, 0u);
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

#include "types/prefault_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv::types::prefault_pages_tests {

// The VmFlags of the mapping holding `at`, from /proc/self/smaps; empty
// where none is found.
std::vector<std::string> vm_flags(const void* at) {
  const auto a = reinterpret_cast<std::uintptr_t>(at);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t from = 0, to = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> from >> dash >> to && dash == '-') {
      inside = from <= a && a < to;
      continue;
    }
    if (!inside || line.rfind("VmFlags:", 0) != 0) continue;
    std::istringstream flags(line.substr(8));
    std::vector<std::string> out;
    for (std::string f; flags >> f;) out.push_back(f);
    return out;
  }
  return {};
}

bool resident(const char* from, std::size_t bytes) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in((bytes + page - 1) / page);
  if (::mincore(const_cast<char*>(from), bytes, in.data()) != 0) return false;
  return std::all_of(in.begin(), in.end(), [](unsigned char c) { return (c & 1) != 0; });
}

// A prefaulted range is in memory with its bytes unchanged, and asks for
// huge pages only when told to: a range left to the kernel's own pages
// never carries the ask (which lets faults stall to compact memory).
TEST(PrefaultPages, FaultsInTheRangeAndAsksForHugePagesOnlyWhenTold) {
  constexpr std::size_t kHuge = std::size_t{2} << 20, kBytes = 4 * kHuge;
  // Whether this kernel takes the ask at all.
  bool takes_advice = false;
  {
    void* probe = ::mmap(nullptr, 2 * kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(probe, MAP_FAILED);
    takes_advice = ::madvise(probe, kHuge, MADV_HUGEPAGE) == 0;
    ::munmap(probe, 2 * kHuge);
  }
  struct Case {
    PrefaultPages pages;
    bool asks;
  };
  for (const Case c : {Case{PrefaultPages::Huge, takes_advice}, Case{PrefaultPages::Default, false}}) {
    SCOPED_TRACE(c.pages == PrefaultPages::Huge ? "huge" : "default");
    // A mapping of its own, aligned to a huge page, so no other buffer's
    // advice shares its flags.
    void* mapped = ::mmap(nullptr, kBytes + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    char* data = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(mapped) + kHuge - 1) & ~(kHuge - 1));
    // Written bytes on a few pages, which populating must keep.
    for (std::size_t at = 0; at < kBytes; at += kHuge + 4096 * 3) std::memset(data + at, 0x5A, 64);
    prefault_pages(data, kBytes, c.pages);
    EXPECT_TRUE(resident(data, kBytes));
    const auto flags = vm_flags(data + kHuge);
    ASSERT_FALSE(flags.empty());
    EXPECT_EQ(std::find(flags.begin(), flags.end(), "hg") != flags.end(), c.asks);
    for (std::size_t at = 0; at < kBytes; at += kHuge + 4096 * 3) {
      EXPECT_EQ(data[at], 0x5A);
      EXPECT_EQ(data[at + 63], 0x5A);
      EXPECT_EQ(data[at + 64], 0);
    }
    ::munmap(mapped, kBytes + kHuge);
  }
}

}  // namespace qv::types::prefault_pages_tests

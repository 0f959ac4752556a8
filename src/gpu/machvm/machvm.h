#pragma once
// Virtual memory with the call shapes of a task-based VM interface, over one
// process-wide memfd: reservations that read as zero, shared remapping of
// pages into another reservation, private copies of single pages, release.
// Status codes are small integers as such interfaces return them.

#include <cstdint>
#include <vector>

namespace qv::gpu::machvm {

using KernReturn = std::int32_t;
inline constexpr KernReturn kSuccess = 0;
inline constexpr KernReturn kInvalidAddress = 1;
inline constexpr KernReturn kNoSpace = 3;
inline constexpr KernReturn kInvalidArgument = 4;
inline constexpr KernReturn kResourceShortage = 6;

// Allocation flags.
inline constexpr int kFlagsFixed = 0x0;
inline constexpr int kFlagsAnywhere = 0x1;
inline constexpr int k4GbChunk = 0x4;
inline constexpr int kFlagsOverwrite = 0x4000;

inline constexpr int kInheritShare = 0;
inline constexpr int kInheritCopy = 1;
inline constexpr int kInheritNone = 2;

// Only the calling process exists here.
using Task = std::uint32_t;
using Host = std::uint32_t;
Task task_self() noexcept;
Host host_self() noexcept;
// Gives back a port from host_self(); nothing to do here.
void port_deallocate(Host host) noexcept;

// The VM page size, read from the system at each call.
std::uint64_t page_size() noexcept;

// Reserves `size` bytes (rounded up to pages) of zero-filled memory anywhere;
// the address goes to *address. A size of 0 is refused.
KernReturn allocate(Task task, std::uint64_t* address, std::uint64_t size, int flags) noexcept;
// allocate(), told that the caller means to use about the first `expected`
// bytes: of the reservations kept for reuse (see deallocate) it takes the
// one holding the fewest pages past them, else the most below them. The
// pages it holds past them stay with it, zero, and are counted (spare_bytes)
// against the bound on what is kept until it is released.
KernReturn allocate_expecting(Task task, std::uint64_t* address, std::uint64_t size, int flags,
                              std::uint64_t expected) noexcept;

// Maps `size` bytes at `source_address` into an existing reservation at
// *target_address (fixed, with kFlagsOverwrite). With copy false the target
// pages become the very same physical pages as the source's; with copy true
// they get private copies of the source's current bytes. Both ranges must be
// page aligned and lie inside one reservation each.
KernReturn remap(Task target_task, std::uint64_t* target_address, std::uint64_t size, std::uint64_t mask, int flags,
                 Task source_task, std::uint64_t source_address, bool copy, int* current_protection,
                 int* max_protection, int inheritance) noexcept;

// The runs of [address, address + size) that show one backing's pages in
// order, as a region query reports them: each run's length in pages goes to
// *runs, from the range's first page on. The range must be page aligned and
// lie inside one reservation.
KernReturn region_runs(Task task, std::uint64_t address, std::uint64_t size, std::vector<std::uint64_t>* runs);
// Whether every page of [address, address + size) shows the reservation's
// own backing (none is remapped from another): *own. Same range rules.
KernReturn region_own(Task task, std::uint64_t address, std::uint64_t size, bool* own);
// Releases a whole reservation (its address and its rounded size). One
// whose pages no other reservation shows may be kept, zeroed, for the next
// allocation of its size (at most kKeptRanges of them, holding at most
// kKeptBytes of pages between them); the pages past that bound go back.
KernReturn deallocate(Task task, std::uint64_t address, std::uint64_t size) noexcept;
inline constexpr std::uint64_t kKeptRanges = 16;
inline constexpr std::uint64_t kKeptBytes = std::uint64_t{64} << 20;
// Gives back every kept reservation and its pages.
void release_kept() noexcept;

// Host memory statistics in pages.
inline constexpr int kHostVmInfo64 = 4;
struct VmStatistics64 {
  std::uint64_t free_count = 0;
  std::uint64_t active_count = 0;
  std::uint64_t inactive_count = 0;
  std::uint64_t wire_count = 0;
  std::uint64_t total_count = 0;
};
inline constexpr std::uint32_t kVmStatistics64Count = 5;  // 64-bit words
// `count` holds the words the caller has room for and receives the words
// written.
KernReturn host_statistics64(Host host, int flavor, VmStatistics64* info, std::uint32_t* count) noexcept;

// Reservations alive now, ranges of the backing file still backing or shown
// by one, the released reservations kept for reuse with the bytes of file
// pages they hold, and the bytes of pages reservations were handed with past
// what their takers meant to use.
struct VmCensus {
  std::uint64_t reservations = 0;
  std::uint64_t backing_ranges = 0;
  std::uint64_t kept_ranges = 0;
  std::uint64_t kept_bytes = 0;
  std::uint64_t spare_bytes = 0;
};
VmCensus census() noexcept;

}  // namespace qv::gpu::machvm

#pragma once
// Faulting in a large buffer of fresh memory side by side before one thread
// writes it: on one thread, one page fault per 4 KiB is most of the work of
// filling millions of results. In huge pages where the kernel grants them.

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "types/huge_pages.h"
#include "types/parallel.h"

namespace qv::types {

// Below this a range is left to fault in as it is written.
inline constexpr std::size_t kPrefaultBytes = std::size_t{4} << 20;

// Whether a prefaulted range asks for huge pages. The ask lets the kernel
// stall the faulting thread to compact memory for them, which a buffer
// filled once and soon dropped may not win back; `Default` takes the pages
// the kernel has.
enum class PrefaultPages : bool { Huge, Default };

// Faults in the whole pages of [data, data + bytes), memory the caller owns
// and is about to write, side by side. Populating changes no byte, so a
// kernel that refuses the advice changes only the speed.
inline void prefault_pages(const void* data, std::size_t bytes, PrefaultPages pages = PrefaultPages::Huge) {
  constexpr std::uintptr_t kChunk = std::uintptr_t{2} << 20;
  constexpr std::uintptr_t kPage = 4096;
  if (data == nullptr || bytes < kPrefaultBytes) return;
  if (pages == PrefaultPages::Huge) types::advise_huge_pages(const_cast<void*>(data), bytes);
#if defined(MADV_POPULATE_WRITE)
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + kPage - 1) & ~(kPage - 1), end = (start + bytes) & ~(kPage - 1);
  if (end <= begin) return;
  const std::uintptr_t chunks = (end - begin + kChunk - 1) / kChunk;
  types::parallel_for(
      tbb::blocked_range<std::uintptr_t>(0, chunks, 1), [&](const tbb::blocked_range<std::uintptr_t>& range) {
        for (std::uintptr_t c = range.begin(); c != range.end(); ++c) {
          const std::uintptr_t from = begin + c * kChunk;
          (void)::madvise(reinterpret_cast<void*>(from), std::min(kChunk, end - from), MADV_POPULATE_WRITE);
        }
      });
#endif
}

}  // namespace qv::types

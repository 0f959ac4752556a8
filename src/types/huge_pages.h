#pragma once
// Asks for huge pages on the whole 2 MiB pages inside a large buffer that is
// written once from fresh memory: one page fault per 2 MiB instead of one per
// 4 KiB. Only a hint; small pages work too.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace qv::types {

inline void advise_huge_pages(void* data, std::size_t bytes) noexcept {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (bytes < 2 * kHuge) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace qv::types

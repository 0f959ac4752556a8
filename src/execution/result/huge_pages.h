#pragma once
// Large value buffers ask the kernel for huge pages. A list of a million
// result values is over 100 MB: faulting it in 4 KB pages and giving them
// back costs more than filling it.

#include <cstddef>

namespace qv::execution {

// Buffers smaller than this are left as they are.
inline constexpr std::size_t kHugePageAdviceBytes = std::size_t{8} << 20;

// Advises huge pages for the aligned 2 MB runs inside [data, data + bytes)
// when bytes is at least kHugePageAdviceBytes. Only a hint: no byte is read
// or written, and a kernel that refuses changes nothing.
void advise_huge_pages(const void* data, std::size_t bytes) noexcept;

}  // namespace qv::execution

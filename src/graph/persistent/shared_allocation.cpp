#include "graph/persistent/shared_allocation.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace qv::graph {

namespace {
constexpr std::uint64_t kHugePage = std::uint64_t{2} << 20;
constexpr std::uint64_t kHugeFrom = std::uint64_t{4} << 20;
}  // namespace

types::Rc<HostAllocation> HostAllocation::create(std::uint64_t byte_len) {
  void* mapping = nullptr;
  std::uint64_t mapped = 0;
  std::byte* base = nullptr;
  if (byte_len > 0) {
    const bool huge = byte_len >= kHugeFrom && byte_len <= UINT64_MAX - kHugePage;
    mapped = huge ? byte_len + kHugePage : byte_len;
    mapping = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) throw std::bad_alloc();
    base = static_cast<std::byte*>(mapping);
    if (huge) {
      const auto at = reinterpret_cast<std::uintptr_t>(mapping);
      base = reinterpret_cast<std::byte*>((at + kHugePage - 1) & ~(kHugePage - 1));
      (void)::madvise(base, byte_len, MADV_HUGEPAGE);  // a hint: small pages work too
    }
  }
  return types::Rc<HostAllocation>(new HostAllocation(mapping, mapped, base, byte_len));
}

HostAllocation::~HostAllocation() {
  if (mapping_ != nullptr) ::munmap(mapping_, mapped_);
}

}  // namespace qv::graph

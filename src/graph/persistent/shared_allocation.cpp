#include "graph/persistent/shared_allocation.h"

#include <sys/mman.h>

#include <new>

namespace qv::graph {

types::Rc<HostAllocation> HostAllocation::create(std::uint64_t byte_len) {
  std::byte* base = nullptr;
  if (byte_len > 0) {
    void* p = ::mmap(nullptr, byte_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    base = static_cast<std::byte*>(p);
  }
  return types::Rc<HostAllocation>(new HostAllocation(base, byte_len));
}

HostAllocation::~HostAllocation() {
  if (base_ != nullptr) ::munmap(base_, len_);
}

}  // namespace qv::graph

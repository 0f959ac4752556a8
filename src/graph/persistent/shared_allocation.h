#pragma once
// A block of memory shared with the device. Implementations guarantee that
// base_ptr and byte_len never change for the life of the object, that the
// bytes stay readable and in place while any holder exists, and that both
// calls and the final release may happen on any thread.

#include <cstddef>
#include <cstdint>

#include "types/rc.h"

namespace qv::graph {

class SharedAllocation : public types::RefCounted {
 public:
  virtual ~SharedAllocation() = default;
  // The block's first byte; may be null, which views reject.
  virtual const std::byte* base_ptr() const noexcept = 0;
  virtual std::uint64_t byte_len() const noexcept = 0;
};

using SharedAllocationRef = types::Rc<SharedAllocation>;

// The stateless block behind every empty view: address 1, never read through.
class EmptyAllocation final : public SharedAllocation {
 public:
  const std::byte* base_ptr() const noexcept override { return reinterpret_cast<const std::byte*>(1); }
  std::uint64_t byte_len() const noexcept override { return 0; }
};

// A page-aligned, zero-filled anonymous mapping owned by the host: the
// machine's stand-in for a device buffer. The filler writes through data()
// before it hands out views; views never write. Blocks of 4 MiB or more sit
// on 2 MiB boundaries and ask for huge pages: they are written once from
// fresh memory, where 4 KiB faults cost more than the writing.
class HostAllocation final : public SharedAllocation {
 public:
  // Allocation failure ends the process (std::bad_alloc), like any other.
  static types::Rc<HostAllocation> create(std::uint64_t byte_len);
  ~HostAllocation() override;
  HostAllocation(const HostAllocation&) = delete;
  HostAllocation& operator=(const HostAllocation&) = delete;

  const std::byte* base_ptr() const noexcept override { return base_; }
  std::uint64_t byte_len() const noexcept override { return len_; }
  std::byte* data() noexcept { return base_; }

 private:
  HostAllocation(void* mapping, std::uint64_t mapped, std::byte* base, std::uint64_t len) noexcept
      : mapping_(mapping), mapped_(mapped), base_(base), len_(len) {}
  void* mapping_;
  std::uint64_t mapped_;
  std::byte* base_;
  std::uint64_t len_;
};

}  // namespace qv::graph

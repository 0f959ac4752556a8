#pragma once
// Slabs: storage for many equally sized objects made together (a procedure's
// million output rows and their values). One allocation serves a slab of
// objects instead of one allocation each, and the slab is freed when the
// last of them goes. Each object records its slot (1-based; 0 means it was
// allocated alone), from which its slab's header is found: no pointer back
// is stored.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace qv::execution {

class Slabs {
 public:
  // `object_bytes` is a multiple of 16 (objects stay 16-byte aligned).
  explicit Slabs(std::size_t object_bytes);
  ~Slabs();
  Slabs(Slabs&& other) noexcept;
  Slabs(const Slabs&) = delete;
  Slabs& operator=(const Slabs&) = delete;
  Slabs& operator=(Slabs&&) = delete;

  // Uninitialised memory for one object and its slot.
  struct Taken {
    void* memory;
    std::uint32_t slot;
  };
  Taken take();

  // Gives one object's memory back (its destructor has run); frees the
  // slab with its last object.
  static void give_back(void* object, std::uint32_t slot, std::size_t object_bytes) noexcept;

 private:
  struct alignas(16) Header {
    std::atomic<std::uint64_t> live{1};  // objects handed out, plus the maker's hold while open
    std::uint64_t bytes = 0;             // of the whole slab
  };
  static void release(Header* header) noexcept;
  void close() noexcept;

  std::size_t object_bytes_;
  std::uint32_t per_slab_ = 0;  // objects in the open slab
  std::uint32_t largest_ = 0;
  Header* open_ = nullptr;
  std::uint32_t used_ = 0;
};

}  // namespace qv::execution

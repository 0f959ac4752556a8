#pragma once
// Row: the executor's bindings of variable names, kept sorted by name (bytes
// compared unsigned, the shorter name first on a common prefix), names unique.
//
// A row is one pointer to a shared, reference-counted block of entries:
// copying a row copies no entry (a count goes up), and the first change to a
// shared block copies it (the bindings' payloads stay shared). Operators move
// and copy rows by the million, so a row costs eight bytes in a vector and
// its block holds only the entries it has.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "execution/row/binding.h"
#include "execution/row/slab.h"

namespace qv::execution {

class Row {
 public:
  using Entry = std::pair<std::string, BindingValue>;
  using const_iterator = const Entry*;

  Row() noexcept = default;
  Row(const Row& other) noexcept : block_(other.block_) { retain(); }
  Row(Row&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  Row& operator=(const Row& other) noexcept {
    other.retain();
    release();
    block_ = other.block_;
    return *this;
  }
  Row& operator=(Row&& other) noexcept {
    if (this != &other) {
      release();
      block_ = std::exchange(other.block_, nullptr);
    }
    return *this;
  }
  ~Row() { release(); }

  // The binding of name, or null when the row does not bind it.
  const BindingValue* get(std::string_view name) const noexcept;

  // Binds name. When the row already binds it, the old binding is replaced in
  // place and returned (the passed name is dropped); otherwise the entry goes
  // to its sorted position and nothing is returned.
  std::optional<BindingValue> insert(std::string name, BindingValue binding);

  // Where name's entry sits, or none. Rows that are copies of one row with
  // the same names bound after it share positions: an operator that rebinds
  // the same names over and over finds them once and rebinds by position.
  std::optional<std::size_t> position(std::string_view name) const noexcept;

  // Replaces the binding at position i (below size()); the name stays. A
  // block shared with another row is copied first.
  void rebind(std::size_t i, BindingValue binding);

  // Binds name only when the row does not bind it yet.
  void insert_if_absent(std::string name, BindingValue binding);

  // Unbinds name; false when the row did not bind it.
  bool erase(std::string_view name);

  // Makes room for `extra` more entries in a block of this row's own, so
  // that the inserts that follow neither copy nor grow it.
  void reserve(std::size_t extra);

  std::size_t size() const noexcept { return block_ ? block_->size : 0; }
  bool empty() const noexcept { return size() == 0; }
  const_iterator begin() const noexcept { return block_ ? block_->entries() : nullptr; }
  const_iterator end() const noexcept { return block_ ? block_->entries() + block_->size : nullptr; }
  const Entry& operator[](std::size_t i) const noexcept { return block_->entries()[i]; }
  // Whether another row shares this row's entries.
  bool shares_entries() const noexcept { return block_ && block_->refs.load(std::memory_order_acquire) > 1; }

  friend bool operator==(const Row& a, const Row& b);

 private:
  friend class RowMaker;
  struct alignas(16) Block {
    std::atomic<std::uint32_t> refs{1};
    std::uint32_t size = 0;
    std::uint32_t capacity = 0;
    std::uint32_t slot = 0;  // in a RowMaker's slab; 0 when allocated alone
    Entry* entries() noexcept { return reinterpret_cast<Entry*>(this + 1); }
    const Entry* entries() const noexcept { return reinterpret_cast<const Entry*>(this + 1); }
  };
  static_assert(sizeof(Block) % alignof(Entry) == 0);

  void retain() const noexcept {
    if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept;
  static Block* allocate(std::size_t capacity);
  static std::size_t block_bytes(std::size_t capacity) noexcept { return sizeof(Block) + capacity * sizeof(Entry); }
  static void destroy(Block* block) noexcept;
  // Index of name, or of the first entry whose name is greater.
  std::size_t lower_bound(std::string_view name) const noexcept;
  // A block of this row's own with room for `capacity` entries; the new
  // entry slot at `gap` (when given) is left unconstructed and counted.
  void own(std::size_t capacity, std::optional<std::size_t> gap);

  Block* block_ = nullptr;
};

// Makes many rows alike (a procedure's output rows): each starts as a copy
// of `base` with room for `extra` more entries, so the inserts that follow
// allocate nothing, and the entry blocks come from shared slabs instead of
// one allocation per row.
class RowMaker {
 public:
  RowMaker(const Row& base, std::size_t extra);
  // The maker keeps a reference to its base row.
  RowMaker(Row&& base, std::size_t extra) = delete;
  Row make();

 private:
  const Row& base_;
  std::uint32_t capacity_;
  Slabs slabs_;
};

}  // namespace qv::execution

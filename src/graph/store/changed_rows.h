#pragma once
// A set of rows kept as a compressed bitmap. The bitmap's own header is some
// 74k lines with the vector intrinsics it pulls in; the hundreds of units that
// see the journal through graph_types.h never touch its rows, so they see only
// this handle. The bitmap lives inside the handle, without an allocation of
// its own; units that walk the rows include <roaring/roaring.hh> and read it
// through `bitmap()`.

#include <cstddef>
#include <cstdint>

class Roaring;

namespace qv::graph {

class ChangedRows {
 public:
  ChangedRows() noexcept;
  ChangedRows(const ChangedRows& other);
  ChangedRows(ChangedRows&& other) noexcept;
  ChangedRows& operator=(const ChangedRows& other);
  ChangedRows& operator=(ChangedRows&& other) noexcept;
  ~ChangedRows();

  void add(std::uint32_t row);
  bool contains(std::uint32_t row) const noexcept;
  std::uint64_t cardinality() const noexcept;
  // The least and greatest row; meaningless for an empty set.
  std::uint32_t minimum() const noexcept;
  std::uint32_t maximum() const noexcept;

  ::Roaring& bitmap() noexcept;
  const ::Roaring& bitmap() const noexcept;

  // The bitmap's size and alignment on this platform; changed_rows.cpp checks them.
  static constexpr std::size_t kBytes = 40;
  static constexpr std::size_t kAlign = 8;

 private:
  alignas(kAlign) std::byte storage_[kBytes];
};

}  // namespace qv::graph

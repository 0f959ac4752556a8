#include "graph/store/changed_rows.h"

#include <new>
#include <utility>

#include <roaring/roaring.hh>

namespace qv::graph {

static_assert(sizeof(::Roaring) == ChangedRows::kBytes && alignof(::Roaring) <= ChangedRows::kAlign,
              "ChangedRows's storage must match the bitmap's size and alignment");

ChangedRows::ChangedRows() noexcept { new (storage_)::Roaring(); }
ChangedRows::ChangedRows(const ChangedRows& other) { new (storage_)::Roaring(other.bitmap()); }
ChangedRows::ChangedRows(ChangedRows&& other) noexcept { new (storage_)::Roaring(std::move(other.bitmap())); }
ChangedRows& ChangedRows::operator=(const ChangedRows& other) {
  bitmap() = other.bitmap();
  return *this;
}
ChangedRows& ChangedRows::operator=(ChangedRows&& other) noexcept {
  bitmap() = std::move(other.bitmap());
  return *this;
}
ChangedRows::~ChangedRows() { bitmap().~Roaring(); }

void ChangedRows::add(std::uint32_t row) { bitmap().add(row); }
bool ChangedRows::contains(std::uint32_t row) const noexcept { return bitmap().contains(row); }
std::uint64_t ChangedRows::cardinality() const noexcept { return bitmap().cardinality(); }
std::uint32_t ChangedRows::minimum() const noexcept { return bitmap().minimum(); }
std::uint32_t ChangedRows::maximum() const noexcept { return bitmap().maximum(); }

::Roaring& ChangedRows::bitmap() noexcept { return *std::launder(reinterpret_cast<::Roaring*>(storage_)); }
const ::Roaring& ChangedRows::bitmap() const noexcept {
  return *std::launder(reinterpret_cast<const ::Roaring*>(storage_));
}

}  // namespace qv::graph

#pragma once
// Row: the executor's bindings of variable names, kept sorted by name (bytes
// compared unsigned, the shorter name first on a common prefix), names unique.
// Up to eight entries live inside the row itself.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "execution/row/binding.h"

namespace qv::execution {

class Row {
 public:
  using Entry = std::pair<std::string, BindingValue>;
  static constexpr std::size_t kInlineEntries = 8;
  using Entries = boost::container::small_vector<Entry, kInlineEntries>;
  using const_iterator = Entries::const_iterator;

  Row() = default;
  Row(const Row&) = default;
  Row& operator=(const Row&) = default;
  // Entries move without allocating, so a move cannot throw; saying so lets
  // a growing vector of rows move them instead of copying every one.
  Row(Row&&) noexcept = default;
  Row& operator=(Row&&) noexcept = default;

  // The binding of name, or null when the row does not bind it.
  const BindingValue* get(std::string_view name) const noexcept;
  BindingValue* get(std::string_view name) noexcept;

  // Binds name. When the row already binds it, the old binding is replaced in
  // place and returned (the passed name is dropped); otherwise the entry goes
  // to its sorted position and nothing is returned.
  std::optional<BindingValue> insert(std::string name, BindingValue binding);

  // Binds name only when the row does not bind it yet.
  void insert_if_absent(std::string name, BindingValue binding);

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  const Entry& operator[](std::size_t i) const noexcept { return entries_[i]; }
  // Whether the entries still live inside the row.
  bool is_inline() const noexcept { return entries_.capacity() <= kInlineEntries; }

  friend bool operator==(const Row& a, const Row& b) { return a.entries_ == b.entries_; }

 private:
  // Index of name, or of the first entry whose name is greater.
  std::size_t lower_bound(std::string_view name) const noexcept;

  Entries entries_;
};

}  // namespace qv::execution

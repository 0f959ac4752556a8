#pragma once
// Small builders shared by the property-column tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "graph/persistent/shared_allocation.h"
#include "graph/persistent/shared_flat.h"
#include "types/document.h"
#include "types/value.h"

namespace qv::graph::testing {

// A view of shared memory holding the given elements.
template <typename T>
SharedFlat<T> shared_of(const std::vector<T>& items) {
  auto alloc = HostAllocation::create(items.empty() ? 1 : items.size() * sizeof(T));
  if (!items.empty()) std::memcpy(alloc->data(), items.data(), items.size() * sizeof(T));
  auto view = SharedFlat<T>::new_(SharedAllocationRef(alloc), 0, items.size());
  EXPECT_TRUE(view.has_value());
  return std::move(*view);
}

// A view of `count` untouched (zero, never materialised) shared bytes: lets a
// test reach the 32-bit totals without writing gigabytes.
inline SharedFlat<std::uint8_t> huge_shared_bytes(std::uint64_t count) {
  auto alloc = HostAllocation::create(count);
  auto view = SharedFlat<std::uint8_t>::new_(SharedAllocationRef(alloc), 0, count);
  EXPECT_TRUE(view.has_value());
  return std::move(*view);
}

inline std::vector<std::uint8_t> bytes_of(std::initializer_list<int> xs) {
  std::vector<std::uint8_t> out;
  for (int x : xs) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

// A list value of the given scalars (nested items are built by the caller).
inline types::ScalarValue list_value(std::vector<types::DocumentItem> items) {
  auto list = types::DocumentList::new_(std::move(items));
  EXPECT_TRUE(list.has_value());
  return types::ScalarValue::list(std::move(*list));
}

inline types::ScalarValue int_list(std::initializer_list<std::int64_t> xs) {
  std::vector<types::DocumentItem> items;
  for (auto x : xs) items.emplace_back(types::ScalarValue::integer(x));
  return list_value(std::move(items));
}

inline types::ScalarValue map_value(std::initializer_list<std::pair<std::string_view, std::int64_t>> entries) {
  types::DocumentItemMap m;
  for (auto [k, v] : entries) m.insert(k, types::DocumentItem(types::ScalarValue::integer(v)));
  auto doc = types::DocumentMap::new_(std::move(m));
  EXPECT_TRUE(doc.has_value());
  return types::ScalarValue::map(std::move(*doc));
}

inline std::string hex(std::span<const std::uint8_t> bytes) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += d[bytes[i] >> 4];
    out += d[bytes[i] & 15];
  }
  return out;
}

}  // namespace qv::graph::testing

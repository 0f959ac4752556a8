#pragma once
// A hash table over one vector of entries and one of slots (open
// addressing, doubling): the per-statement lookups of a MERGE's payload and
// its check, and the words a device overlay plan rewrites, make no
// allocation per entry. Entries are never removed.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

#include "types/hash_mix.h"

namespace qv::execution {

inline std::uint64_t flat_table_hash(std::uint64_t k) noexcept { return types::mix64(k); }
template <class A, class B>
std::uint64_t flat_table_hash(const std::pair<A, B>& k) noexcept {
  return types::mix64(flat_table_hash(static_cast<std::uint64_t>(k.first)) ^
                      (static_cast<std::uint64_t>(k.second) + 0x9e3779b97f4a7c15ull));
}

template <class Key, class Value>
class FlatTable {
 public:
  explicit FlatTable(std::size_t expected = 0) { reserve(expected); }

  void reserve(std::size_t expected) {
    entries_.reserve(expected);
    const std::size_t want = std::bit_ceil(std::max<std::size_t>(16, 2 * expected));
    if (want > slots_.size()) rehash(want);
  }
  std::size_t size() const noexcept { return entries_.size(); }

  // The value held at `key`, `value` put there first if none was; and
  // whether it was put. The pointer lasts until the next insertion.
  std::pair<Value*, bool> try_emplace(const Key& key, const Value& value) {
    if (2 * (entries_.size() + 1) > slots_.size()) rehash(2 * slots_.size());
    std::size_t at = home(key);
    for (; slots_[at] != 0; at = (at + 1) & (slots_.size() - 1)) {
      auto& held = entries_[slots_[at] - 1];
      if (held.first == key) return {&held.second, false};
    }
    entries_.emplace_back(key, value);
    slots_[at] = static_cast<std::uint32_t>(entries_.size());
    return {&entries_.back().second, true};
  }
  const Value* find(const Key& key) const noexcept {
    if (slots_.empty()) return nullptr;
    for (std::size_t at = home(key);; at = (at + 1) & (slots_.size() - 1)) {
      const std::uint32_t i = slots_[at];
      if (i == 0) return nullptr;
      if (entries_[i - 1].first == key) return &entries_[i - 1].second;
    }
  }
  Value* find(const Key& key) noexcept { return const_cast<Value*>(std::as_const(*this).find(key)); }
  bool contains(const Key& key) const noexcept { return find(key) != nullptr; }
  // Every entry, in the order first put.
  const std::vector<std::pair<Key, Value>>& entries() const noexcept { return entries_; }

 private:
  std::size_t home(const Key& key) const noexcept {
    return static_cast<std::size_t>(flat_table_hash(key)) & (slots_.size() - 1);
  }
  void rehash(std::size_t size) {
    slots_.assign(size, 0);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      std::size_t at = home(entries_[i].first);
      while (slots_[at] != 0) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = static_cast<std::uint32_t>(i + 1);
    }
  }
  std::vector<std::uint32_t> slots_;  // 0 empty, else an index into entries_ plus one
  std::vector<std::pair<Key, Value>> entries_;
};

}  // namespace qv::execution

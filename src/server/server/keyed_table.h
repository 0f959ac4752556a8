#pragma once
// An ordered persistent table for the database state's small keyed records
// (retained request results and their order). Copying one copies a pointer
// and a write copies only its own path, so a write that stages a new state
// on top of the applied one does not copy every retained record.
//
// Keys are mapped onto the radix map's 128-bit keys order-preservingly, so
// iteration yields the same order as an ordered map of the keys would.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>

#include "graph/persistent/radix_map.h"
#include "types/ids.h"

namespace qv::server {

template <typename K>
struct TableKey;

template <>
struct TableKey<std::uint64_t> {
  static graph::MapKey to(std::uint64_t k) noexcept { return graph::map_key(0, k); }
  static std::uint64_t from(graph::MapKey k) noexcept { return graph::key_low(k); }
};

template <>
struct TableKey<types::Uuid> {
  static graph::MapKey to(const types::Uuid& u) noexcept {
    graph::MapKey k = 0;
    for (std::uint8_t b : u.bytes()) k = (k << 8) | b;
    return k;
  }
  static types::Uuid from(graph::MapKey k) noexcept {
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 16; i-- > 0;) {
      bytes[i] = static_cast<std::uint8_t>(k);
      k >>= 8;
    }
    return types::Uuid(bytes);
  }
};

template <typename K, typename V>
class KeyedTable {
 public:
  class Iterator {
   public:
    using value_type = std::pair<K, const V&>;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    explicit Iterator(graph::PersistentMapIter<V> it) : it_(std::move(it)) {}
    std::pair<K, const V&> operator*() const {
      auto [k, v] = *it_;
      return {TableKey<K>::from(k), v};
    }
    Iterator& operator++() {
      ++it_;
      return *this;
    }
    void operator++(int) { ++it_; }
    friend bool operator==(const Iterator& it, std::default_sentinel_t s) noexcept { return it.it_ == s; }

   private:
    graph::PersistentMapIter<V> it_;
  };

  std::size_t size() const noexcept { return static_cast<std::size_t>(map_.len()); }
  bool empty() const noexcept { return map_.empty(); }
  const V* get(const K& key) const noexcept { return map_.get(TableKey<K>::to(key)); }
  bool contains(const K& key) const noexcept { return map_.contains(TableKey<K>::to(key)); }
  void insert_or_assign(const K& key, V value) { (void)map_.insert(TableKey<K>::to(key), std::move(value)); }
  // Changes in place the nodes this table alone holds (a writer's working
  // copy), copying the shared ones.
  bool erase(const K& key) { return map_.remove_cow(TableKey<K>::to(key)).has_value(); }

  // The entry of the least key; the table must not be empty.
  std::pair<K, const V&> front() const noexcept {
    const auto* e = map_.first();
    return {TableKey<K>::from(e->key), e->value};
  }

  Iterator begin() const { return Iterator(map_.iter()); }
  std::default_sentinel_t end() const noexcept { return {}; }

  friend bool operator==(const KeyedTable& a, const KeyedTable& b) {
    if (a.size() != b.size()) return false;
    auto x = a.begin();
    auto y = b.begin();
    for (; x != std::default_sentinel; ++x, ++y) {
      auto [ka, va] = *x;
      auto [kb, vb] = *y;
      if (!(ka == kb) || !(va == vb)) return false;
    }
    return true;
  }

 private:
  graph::PersistentMap<V> map_;
};

}  // namespace qv::server

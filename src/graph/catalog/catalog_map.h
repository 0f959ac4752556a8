#pragma once
// Ordered map from 128-bit keys used by the catalog's name spaces.
#include <cstdint>
#include <map>
#include <optional>

namespace qv::graph::catalog_detail {

using Key = unsigned __int128;
constexpr Key make_key(std::uint64_t high, std::uint64_t low) noexcept {
  return (static_cast<Key>(high) << 64) | low;
}

template <typename V>
class KeyMap {
 public:
  const V* get(Key key) const noexcept {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  std::optional<V> insert(Key key, V value) {
    auto [it, inserted] = map_.try_emplace(key, value);
    if (inserted) return std::nullopt;
    std::optional<V> previous(std::move(it->second));
    it->second = std::move(value);
    return previous;
  }
  std::uint64_t len() const noexcept { return map_.size(); }
  auto begin() const { return map_.begin(); }
  auto end() const { return map_.end(); }

 private:
  std::map<Key, V> map_;
};

}  // namespace qv::graph::catalog_detail

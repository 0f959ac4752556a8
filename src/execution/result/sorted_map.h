#pragma once
// An ordered map from text keys to values held as one sorted vector of
// entries. Keys order byte-wise (unsigned bytes over the common prefix, then
// the shorter first), which is what std::string_view comparison does. A flat
// vector keeps maps of query values compact, cheap to walk in key order and
// easy to take apart without recursion.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::execution {

template <typename V>
class SortedMap {
 public:
  using Entry = std::pair<std::string, V>;
  using const_iterator = typename std::vector<Entry>::const_iterator;

  SortedMap() = default;

  // Sorts the entries stably by key; of entries with the same key the last
  // one wins, as if they had been inserted one after the other.
  static SortedMap from_entries(std::vector<Entry> entries) {
    SortedMap m;
    // Keys already strictly ascending, the usual case, need neither the sort
    // nor the pass over duplicates: one look at each neighbour decides.
    const bool ascending = strictly_ascending(entries);
    if (!ascending && !std::is_sorted(entries.begin(), entries.end(), key_less)) {
      std::stable_sort(entries.begin(), entries.end(), key_less);
    }
    m.entries_ = std::move(entries);
    if (!ascending) m.drop_shadowed_duplicates();
    return m;
  }

  // Entries whose keys the caller has put in strictly ascending order
  // (distinct keys, as from_entries would leave them); nothing is checked.
  static SortedMap from_ascending_unique(std::vector<Entry> entries) noexcept {
    SortedMap m;
    m.entries_ = std::move(entries);
    return m;
  }

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  const Entry& operator[](std::size_t i) const noexcept { return entries_[i]; }
  const std::vector<Entry>& entries() const noexcept { return entries_; }

  const V* find(std::string_view key) const noexcept {
    auto it = lower_bound(key);
    return it != entries_.end() && it->first == key ? &it->second : nullptr;
  }
  V* find(std::string_view key) noexcept {
    auto it = lower_bound(key);
    return it != entries_.end() && it->first == key ? &it->second : nullptr;
  }

  // Binds key to value; returns the value it replaced, if any.
  std::optional<V> insert(std::string key, V value) {
    auto it = lower_bound(key);
    if (it != entries_.end() && it->first == key) {
      std::optional<V> old(std::move(it->second));
      it->second = std::move(value);
      return old;
    }
    entries_.emplace(it, std::move(key), std::move(value));
    return std::nullopt;
  }

  // Values may be changed in place; keys may not, so the order holds.
  V& value_at(std::size_t i) noexcept { return entries_[i].second; }

  // Hands the entries out, leaving the map empty.
  std::vector<Entry> release() && noexcept { return std::move(entries_); }

  friend bool operator==(const SortedMap& a, const SortedMap& b) { return a.entries_ == b.entries_; }

 private:
  static bool key_less(const Entry& a, const Entry& b) noexcept {
    return std::string_view(a.first) < std::string_view(b.first);
  }
  static bool strictly_ascending(const std::vector<Entry>& entries) noexcept {
    for (std::size_t i = 1; i < entries.size(); ++i) {
      if (!key_less(entries[i - 1], entries[i])) return false;
    }
    return true;
  }

  typename std::vector<Entry>::iterator lower_bound(std::string_view key) noexcept {
    return std::lower_bound(entries_.begin(), entries_.end(), key,
                            [](const Entry& e, std::string_view k) { return std::string_view(e.first) < k; });
  }
  const_iterator lower_bound(std::string_view key) const noexcept {
    return std::lower_bound(entries_.begin(), entries_.end(), key,
                            [](const Entry& e, std::string_view k) { return std::string_view(e.first) < k; });
  }

  void drop_shadowed_duplicates() {
    if (entries_.size() < 2) return;
    std::size_t out = 0;
    for (std::size_t i = 1; i < entries_.size(); ++i) {
      if (entries_[i].first == entries_[out].first) {
        entries_[out].second = std::move(entries_[i].second);
      } else if (++out != i) {
        entries_[out] = std::move(entries_[i]);
      }
    }
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(out + 1), entries_.end());
  }

  std::vector<Entry> entries_;
};

}  // namespace qv::execution

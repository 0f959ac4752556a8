#pragma once
// Building a PersistentMap from keys already in order, bottom up, for readers
// that file a million keys at once: no descent per key and no leaf grown one
// entry at a time.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "graph/persistent/map_key.h"
#include "graph/persistent/radix_map.h"
#include "types/error.h"

namespace qv::graph {

namespace radix_detail {

// The subtree at `level` of a run of keys that share the nibbles above it;
// the recursion is bounded by the trie depth.
template <typename V>
RadixRef<V> build_sorted(std::span<RadixEntry<V>> run, std::uint32_t level) {
  if (run.size() <= kRadixLeafMax || level >= kRadixDepth) {
    RadixRef<V> leaf = RadixLeaf<V>::create(static_cast<std::uint32_t>(run.size()));
    for (RadixEntry<V>& e : run) leaf->as_leaf().push_unchecked(std::move(e));
    return leaf;
  }
  auto* branch = new RadixBranch<V>();
  RadixRef<V> ref(branch);
  for (std::size_t i = 0; i < run.size();) {
    const std::uint32_t nibble = key_nibble(run[i].key, level);
    std::size_t j = i + 1;
    while (j < run.size() && key_nibble(run[j].key, level) == nibble) ++j;
    branch->slots[nibble] = build_sorted<V>(run.subspan(i, j - i), level + 1);
    i = j;
  }
  return ref;
}

}  // namespace radix_detail

// The map of `entries`, whose keys strictly ascend, in the shape inserting
// them one by one gives: a subtree of more than kRadixLeafMax keys is a
// branch, the root sits at the least target level of its keys.
template <typename V>
PersistentMap<V> persistent_map_from_sorted(std::vector<RadixEntry<V>> entries) {
  PersistentMap<V> m;
  if (entries.empty()) return m;
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (!(entries[i - 1].key < entries[i].key)) types::panic("persistent map built from keys out of order");
  }
  // The greatest key has the fewest leading zero nibbles.
  const std::uint32_t level = target_level(entries.back().key);
  m.root_mut() = radix_detail::build_sorted<V>(std::span<RadixEntry<V>>(entries), level);
  m.set_root_level(level);
  m.set_len(entries.size());
  return m;
}

}  // namespace qv::graph

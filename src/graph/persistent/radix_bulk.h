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

// Lays `run` (keys strictly ascending, all sharing the nibbles above
// `level`) into the subtree at `ref`, as inserting them one by one would:
// shared nodes on the way are copied, an existing branch stays one, and a
// leaf that ends with more than kRadixLeafMax entries becomes the subtree
// build_sorted gives for its entries. A present key takes the new value and
// hands the old one to `replaced`. Returns the number of keys added. The
// recursion is bounded by the trie depth.
template <typename V, typename Replaced>
std::uint64_t insert_sorted_at(RadixRef<V>& ref, std::uint32_t level, std::span<RadixEntry<V>> run,
                               Replaced& replaced) {
  if (!ref) {
    ref = build_sorted<V>(run, level);
    return run.size();
  }
  RadixNode<V>* n = make_unique_node(ref);
  if (n->is_branch()) {
    if (level >= kRadixDepth) branch_too_deep();
    std::uint64_t added = 0;
    for (std::size_t i = 0; i < run.size();) {
      const std::uint32_t nibble = key_nibble(run[i].key, level);
      std::size_t j = i + 1;
      while (j < run.size() && key_nibble(run[j].key, level) == nibble) ++j;
      added += insert_sorted_at<V>(n->as_branch().slots[nibble], level + 1, run.subspan(i, j - i), replaced);
      i = j;
    }
    return added;
  }
  // The leaf is this map's alone now: its entries are merged with the run
  // by moving.
  RadixLeaf<V>& leaf = n->as_leaf();
  std::vector<RadixEntry<V>> merged;
  merged.reserve(leaf.size() + run.size());
  std::uint64_t added = 0;
  std::span<RadixEntry<V>> old = leaf.entries();
  std::size_t a = 0;
  for (RadixEntry<V>& e : run) {
    while (a < old.size() && old[a].key < e.key) merged.push_back(std::move(old[a++]));
    if (a < old.size() && old[a].key == e.key) {
      replaced(std::move(old[a++].value));
    } else {
      ++added;
    }
    merged.push_back(std::move(e));
  }
  while (a < old.size()) merged.push_back(std::move(old[a++]));
  ref = build_sorted<V>(std::span<RadixEntry<V>>(merged), level);
  return added;
}

}  // namespace radix_detail

// Inserts or replaces every entry of `run`, whose keys strictly ascend,
// leaving the map as inserting them one by one in any order would (the same
// nodes, levels and entries; only a leaf's spare capacity may differ). One
// descent serves every key below a node instead of a descent per key. A
// replaced value is handed to `replaced`; the run's entries are moved from.
template <typename V, typename Replaced>
void insert_sorted(PersistentMap<V>& map, std::span<RadixEntry<V>> run, Replaced&& replaced) {
  if (run.empty()) return;
  for (std::size_t i = 1; i < run.size(); ++i) {
    if (!(run[i - 1].key < run[i].key)) types::panic("persistent map run inserted with keys out of order");
  }
  // The greatest key has the fewest leading zero nibbles.
  const std::uint32_t level = target_level(run.back().key);
  if (!map.root()) {
    map.set_root_level(level);
  } else {
    map.lower_root_to(level);
  }
  const std::uint64_t added = radix_detail::insert_sorted_at<V>(map.root_mut(), map.root_level(), run, replaced);
  map.set_len(map.len() + added);
}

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

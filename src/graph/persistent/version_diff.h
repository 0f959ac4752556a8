#pragma once
// Comparison of two versions of one map by node identity: lists every trie
// position where the versions hold different nodes, skipping shared subtrees,
// so the cost follows the size of the change.

#include <cstdint>
#include <vector>

#include "graph/persistent/radix_map.h"
#include "types/saturating.h"

namespace qv::graph {

struct ChangedPathNode {
  MapKey prefix = 0;              // slot numbers down to the position, zero below
  std::uint8_t depth = 0;         // level of the position, 0 to 32
  std::uint64_t other_bytes = 0;  // footprint of the other version's node here, 0 if none
  std::uint64_t this_bytes = 0;   // footprint of this version's node here, 0 if none

  friend bool operator==(const ChangedPathNode&, const ChangedPathNode&) = default;
};

// Memory a node occupies: a branch with its inline slot table, or a leaf
// header plus one entry slot per entry it holds (length, not capacity).
template <typename V>
std::uint64_t radix_node_footprint(const RadixNode<V>& node) noexcept {
  if (node.is_branch()) return sizeof(RadixBranch<V>);
  return types::sat_add(types::sat_mul(node.as_leaf().size(), sizeof(RadixEntry<V>)), sizeof(RadixLeaf<V>));
}

// Records in pre-order (a position, then its children in ascending slot
// order). `self` is the newer version, `other` the one compared against.
template <typename V>
std::vector<ChangedPathNode> changed_path_nodes(const PersistentMap<V>& self, const PersistentMap<V>& other) {
  struct Visit {
    const RadixNode<V>* a;
    const RadixNode<V>* b;
    std::uint32_t a_level;
    std::uint32_t b_level;
    MapKey prefix;
    std::uint32_t depth;
  };
  std::vector<ChangedPathNode> out;
  std::vector<Visit> stack;
  stack.push_back(Visit{self.root().get(), other.root().get(), self.root_level(), other.root_level(), 0,
                        std::min(self.root_level(), other.root_level())});
  while (!stack.empty()) {
    const Visit v = stack.back();
    stack.pop_back();
    if (v.a == v.b) continue;  // both absent, or one shared subtree
    const bool a_here = v.a != nullptr && v.depth >= v.a_level;
    const bool b_here = v.b != nullptr && v.depth >= v.b_level;
    if (a_here || b_here) {
      out.push_back(ChangedPathNode{v.prefix, static_cast<std::uint8_t>(v.depth),
                                    b_here ? radix_node_footprint(*v.b) : 0, a_here ? radix_node_footprint(*v.a) : 0});
    }
    if (v.depth >= kRadixDepth) continue;

    // Children of one side: its own root in slot 0 while it is still deeper
    // than this position, its slots when it is a branch here, none otherwise.
    auto children = [](const RadixNode<V>* n, bool here, std::uint32_t j) -> const RadixNode<V>* {
      if (n == nullptr) return nullptr;
      if (!here) return j == 0 ? n : nullptr;
      if (n->is_branch()) return n->as_branch().slots[j].get();
      return nullptr;
    };
    const bool a_has = v.a != nullptr && (!a_here || v.a->is_branch());
    const bool b_has = v.b != nullptr && (!b_here || v.b->is_branch());
    if (!a_has && !b_has) continue;
    const std::uint32_t next = v.depth + 1;
    for (std::uint32_t j = 16; j-- > 0;) {
      const MapKey prefix = v.prefix | (static_cast<MapKey>(j) << (124 - 4 * v.depth));
      stack.push_back(Visit{children(v.a, a_here, j), children(v.b, b_here, j), std::max(v.a_level, next),
                            std::max(v.b_level, next), prefix, next});
    }
  }
  return out;
}

}  // namespace qv::graph

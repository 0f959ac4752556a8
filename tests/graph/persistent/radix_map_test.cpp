#include "graph/persistent/radix_map.h"
#include "graph/persistent/radix_bulk.h"

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "graph/persistent/id_rows.h"
#include "graph/persistent/version_diff.h"

namespace qv::graph::radix_map_test {

namespace {

// Collects the map's entries through iteration, in order.
template <typename V>
std::vector<std::pair<MapKey, V>> entries_of(const PersistentMap<V>& m) {
  std::vector<std::pair<MapKey, V>> out;
  for (auto [k, v] : m) out.emplace_back(k, v);
  return out;
}

// Checks the trie invariants of a map: levels, leaf sizes, key placement, len.
template <typename V>
void check_invariants(const PersistentMap<V>& m) {
  if (!m.root()) {
    EXPECT_EQ(m.len(), 0u);
    return;
  }
  ASSERT_LE(m.root_level(), 31u);
  struct Item {
    const RadixNode<V>* n;
    std::uint32_t level;
    MapKey prefix;
  };
  std::vector<Item> stack{{m.root().get(), m.root_level(), 0}};
  std::uint64_t count = 0;
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    if (it.n->is_leaf()) {
      const auto es = it.n->as_leaf().entries();
      ASSERT_FALSE(es.empty());
      if (it.level < 32) {
        ASSERT_LE(es.size(), 8u);
      }
      for (std::size_t i = 0; i < es.size(); ++i) {
        if (i > 0) {
          ASSERT_LT(es[i - 1].key, es[i].key);
        }
        ASSERT_GE(leading_zero_nibbles(es[i].key), m.root_level());
        // The nibbles above the leaf's level are the path's slots.
        for (std::uint32_t l = m.root_level(); l < it.level; ++l)
          ASSERT_EQ(key_nibble(es[i].key, l), key_nibble(it.prefix, l));
      }
      count += es.size();
    } else {
      ASSERT_LT(it.level, 32u);
      bool any = false;
      for (std::uint32_t j = 0; j < 16; ++j) {
        if (const auto& c = it.n->as_branch().slots[j]) {
          any = true;
          stack.push_back({c.get(), it.level + 1, it.prefix | (MapKey(j) << (124 - 4 * it.level))});
        }
      }
      ASSERT_TRUE(any);
    }
  }
  EXPECT_EQ(count, m.len());
}

}  // namespace

TEST(MapKey, NibblesAndLevels) {
  EXPECT_EQ(leading_zero_nibbles(0), 32u);
  EXPECT_EQ(target_level(0), 31u);
  EXPECT_EQ(leading_zero_nibbles(map_key(0, 1)), 31u);
  EXPECT_EQ(leading_zero_nibbles(map_key(1, 0)), 15u);
  EXPECT_EQ(leading_zero_nibbles(map_key(1ull << 63, 0)), 0u);
  EXPECT_EQ(key_nibble(map_key(0x1234000000000000ull, 0), 0), 1u);
  EXPECT_EQ(key_nibble(map_key(0x1234000000000000ull, 0), 3), 4u);
  EXPECT_EQ(key_nibble(map_key(0, 0xa), 31), 0xau);
}

TEST(PersistentMap, KeyZeroAndFirstSplit) {
  PersistentMap<int> m;
  m.insert_cow(0, 100);
  EXPECT_EQ(m.root_level(), 31u);
  for (int k = 1; k <= 8; ++k) m.insert_cow(MapKey(k), k + 100);
  ASSERT_TRUE(m.root()->is_branch());
  EXPECT_EQ(m.root_level(), 31u);
  int children = 0;
  for (const auto& c : m.root()->as_branch().slots) {
    if (!c) continue;
    ++children;
    ASSERT_TRUE(c->is_leaf());
    EXPECT_EQ(c->as_leaf().size(), 1u);
  }
  EXPECT_EQ(children, 9);
  EXPECT_EQ(m.len(), 9u);
  for (int k = 0; k <= 8; ++k) EXPECT_EQ(*m.get(MapKey(k)), k + 100);
  check_invariants(m);
}

TEST(PersistentMap, BranchRootsArePushedForHighKeys) {
  PersistentMap<int> m;
  // Keys that differ only in nibble 30 give a branch root at level 30.
  for (int k = 0; k < 9; ++k) m.insert_cow(MapKey(k) << 4, k);
  ASSERT_TRUE(m.root()->is_branch());
  ASSERT_EQ(m.root_level(), 30u);
  const RadixNode<int>* old_root = m.root().get();
  m.insert_cow(MapKey(1) << 124, 99);
  EXPECT_EQ(m.root_level(), 0u);
  EXPECT_EQ(m.len(), 10u);
  // The chain of pushed branches leads down slot 0 to the untouched old root.
  const RadixNode<int>* n = m.root().get();
  for (int level = 0; level < 30; ++level) {
    ASSERT_TRUE(n->is_branch());
    n = n->as_branch().slots[0].get();
  }
  EXPECT_EQ(n, old_root);
  EXPECT_EQ(*m.get(MapKey(1) << 124), 99);
  check_invariants(m);
}

TEST(PersistentMap, LeafRootLevelIsLoweredAndSplitsAtLevelZero) {
  PersistentMap<int> m;
  for (int k = 0; k < 8; ++k) m.insert_cow(MapKey(k) << 4, k);
  ASSERT_TRUE(m.root()->is_leaf());
  ASSERT_EQ(m.root_level(), 30u);
  m.insert_cow(MapKey(1) << 124, 99);
  EXPECT_EQ(m.root_level(), 0u);
  ASSERT_TRUE(m.root()->is_branch());
  const auto& slots = m.root()->as_branch().slots;
  ASSERT_TRUE(slots[0] && slots[0]->is_leaf());
  EXPECT_EQ(slots[0]->as_leaf().size(), 8u);
  ASSERT_TRUE(slots[1] && slots[1]->is_leaf());
  EXPECT_EQ(slots[1]->as_leaf().size(), 1u);
  check_invariants(m);
}

TEST(PersistentMap, InsertReturnsPreviousValue) {
  PersistentMap<std::string> m;
  EXPECT_FALSE(m.insert(7, "a").has_value());
  EXPECT_EQ(m.insert(7, "b"), std::optional<std::string>("a"));
  EXPECT_EQ(m.len(), 1u);
  m.insert_cow(7, "c");
  EXPECT_EQ(*m.get(7), "c");
  EXPECT_EQ(m.len(), 1u);

  PersistentMap<Unit> set;
  set.insert_cow(5, Unit{});
  EXPECT_TRUE(insert_radix_cow<Unit>(set.root_mut(), set.root_level(), 5, Unit{}).has_value());
  EXPECT_TRUE(set.insert(5, Unit{}).has_value());
  EXPECT_FALSE(set.insert(6, Unit{}).has_value());
  EXPECT_EQ(set.len(), 2u);
}

TEST(PersistentMap, ReplacedValueIsReleased) {
  auto tracker = std::make_shared<int>(0);
  PersistentMap<std::shared_ptr<int>> m;
  m.insert_cow(3, tracker);
  EXPECT_EQ(tracker.use_count(), 2);
  m.insert_cow(3, std::make_shared<int>(1));
  EXPECT_EQ(tracker.use_count(), 1);
}

TEST(PersistentMap, CopiesAreIndependentAndShareUntouchedNodes) {
  PersistentMap<int> a;
  for (int k = 0; k < 2000; ++k) a.insert_cow(map_key(std::uint64_t(k) * 7919, 0), k);
  const PersistentMap<int> before = a;
  const auto snapshot = entries_of(a);
  PersistentMap<int> b = a;
  EXPECT_TRUE(b.root().same(a.root()));

  b.insert_cow(map_key(123456789, 0), -1);
  b.insert_cow(map_key(7919, 0), -2);  // replace
  EXPECT_EQ(entries_of(a), snapshot);
  EXPECT_EQ(a.get(map_key(123456789, 0)), nullptr);
  EXPECT_EQ(*a.get(map_key(7919, 0)), 1);
  EXPECT_EQ(*b.get(map_key(7919, 0)), -2);
  EXPECT_EQ(b.len(), a.len() + 1);

  // Off the write paths the nodes are pointer-identical; on them only the
  // new version's nodes differ.
  const auto diff = changed_path_nodes(b, a);
  EXPECT_FALSE(diff.empty());
  EXPECT_LE(diff.size(), 2u * 33u);
  check_invariants(a);
  check_invariants(b);

  // Removal through a copy leaves the source as it was.
  PersistentMap<int> c = a;
  EXPECT_EQ(c.remove(map_key(7919, 0)), std::optional<int>(1));
  EXPECT_EQ(*a.get(map_key(7919, 0)), 1);
  EXPECT_EQ(entries_of(a), snapshot);
  EXPECT_TRUE(a.root().same(before.root()));
}

TEST(PersistentMap, RemoveKeepsRootLevelAndNeverMerges) {
  PersistentMap<int> m;
  m.insert_cow(map_key(0, 0x50), 1);
  const std::uint32_t level = m.root_level();
  EXPECT_EQ(m.remove(map_key(0, 0x50)), std::optional<int>(1));
  EXPECT_FALSE(m.root());
  EXPECT_EQ(m.len(), 0u);
  EXPECT_EQ(m.root_level(), level);
  EXPECT_FALSE(m.remove(map_key(0, 0x50)).has_value());
  EXPECT_EQ(m.len(), 0u);
  m.insert_cow(map_key(1, 0), 2);
  EXPECT_EQ(m.root_level(), 15u);

  PersistentMap<int> s;
  for (int k = 0; k < 9; ++k) s.insert_cow(MapKey(k), k);
  // A key with fewer leading zero nibbles than the root level is not looked for.
  const RadixNode<int>* root = s.root().get();
  EXPECT_FALSE(s.remove(MapKey(1) << 100).has_value());
  EXPECT_FALSE(s.remove(MapKey(12)).has_value());
  EXPECT_EQ(s.root().get(), root);
  for (int k = 1; k < 9; ++k) EXPECT_EQ(s.remove(MapKey(k)), std::optional<int>(k));
  ASSERT_TRUE(s.root()->is_branch());
  EXPECT_EQ(std::count_if(s.root()->as_branch().slots.begin(), s.root()->as_branch().slots.end(),
                          [](const auto& c) { return bool(c); }),
            1);
  EXPECT_EQ(s.len(), 1u);
  check_invariants(s);
}

TEST(PersistentMap, IterationIsOrderedAcrossHalves) {
  PersistentMap<int> m;
  m.insert_cow(map_key(1, 0), 2);
  m.insert_cow(map_key(0, ~0ull), 1);
  m.insert_cow(map_key(0, 0), 0);
  const auto e = entries_of(m);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].first, map_key(0, 0));
  EXPECT_EQ(e[1].first, map_key(0, ~0ull));
  EXPECT_EQ(e[2].first, map_key(1, 0));
}

TEST(PersistentMap, RandomOperationsMatchStdMap) {
  std::mt19937_64 rng(42);
  PersistentMap<std::uint64_t> m;
  std::map<MapKey, std::uint64_t> model;
  std::vector<std::pair<PersistentMap<std::uint64_t>, std::map<MapKey, std::uint64_t>>> versions;
  for (int step = 0; step < 20000; ++step) {
    // Keys cluster in a few regions so that deep paths, splits and pushes occur.
    const std::uint64_t r = rng();
    MapKey key;
    switch (r % 4) {
      case 0: key = map_key(0, rng() % 300); break;
      case 1: key = map_key(rng() % 300, 0); break;
      case 2: key = map_key(rng(), rng()); break;
      default: key = map_key(0, rng() % 5000) << 40; break;
    }
    if (rng() % 3 == 0) {
      auto got = m.remove(key);
      auto it = model.find(key);
      ASSERT_EQ(got.has_value(), it != model.end());
      if (it != model.end()) {
        ASSERT_EQ(*got, it->second);
        model.erase(it);
      }
    } else {
      const std::uint64_t v = rng();
      auto prev = m.insert(key, v);
      auto it = model.find(key);
      ASSERT_EQ(prev.has_value(), it != model.end());
      model[key] = v;
    }
    if (step % 2000 == 0) versions.emplace_back(m, model);
  }
  ASSERT_EQ(m.len(), model.size());
  check_invariants(m);
  std::vector<std::pair<MapKey, std::uint64_t>> expect(model.begin(), model.end());
  EXPECT_EQ(entries_of(m), expect);
  for (const auto& [version, vmodel] : versions) {
    std::vector<std::pair<MapKey, std::uint64_t>> ve(vmodel.begin(), vmodel.end());
    EXPECT_EQ(entries_of(version), ve);
    for (const auto& [k, v] : vmodel) ASSERT_EQ(*version.get(k), v);
  }
}

// Both removals leave the same trie (empty nodes dropped, nothing merged);
// remove_cow changes in place only what the map alone holds, so the
// versions taken along the way keep their entries.
TEST(PersistentMap, RemoveCowMatchesRemoveAndSparesOtherVersions) {
  std::mt19937_64 rng(7);
  PersistentMap<std::uint64_t> cow;
  PersistentMap<std::uint64_t> plain;
  std::map<MapKey, std::uint64_t> model;
  std::vector<std::pair<PersistentMap<std::uint64_t>, std::map<MapKey, std::uint64_t>>> versions;
  auto shape = [](const PersistentMap<std::uint64_t>& m) {
    // Pre-order kinds and slot numbers: equal shapes give equal strings.
    std::string out;
    std::vector<const RadixNode<std::uint64_t>*> stack;
    if (m.root()) stack.push_back(m.root().get());
    while (!stack.empty()) {
      const auto* n = stack.back();
      stack.pop_back();
      if (n->is_leaf()) {
        out += "L" + std::to_string(n->as_leaf().size());
        continue;
      }
      out += "B";
      for (std::size_t j = 16; j-- > 0;) {
        if (n->as_branch().slots[j]) {
          out += std::to_string(j) + ",";
          stack.push_back(n->as_branch().slots[j].get());
        }
      }
    }
    return out;
  };
  for (int step = 0; step < 20000; ++step) {
    const MapKey key = rng() % 2 == 0 ? map_key(0, rng() % 400) : map_key(rng() % 64, rng());
    if (rng() % 2 == 0) {
      auto got = cow.remove_cow(key);
      auto expect = plain.remove(key);
      ASSERT_EQ(got, expect);
      ASSERT_EQ(got.has_value(), model.erase(key) == 1);
    } else {
      const std::uint64_t v = rng();
      cow.insert(key, v);
      plain.insert(key, v);
      model[key] = v;
    }
    if (step % 1000 == 0) {
      ASSERT_EQ(shape(cow), shape(plain));
      versions.emplace_back(cow, model);
    }
  }
  check_invariants(cow);
  EXPECT_EQ(cow.len(), model.size());
  ASSERT_FALSE(model.empty());
  ASSERT_NE(cow.first(), nullptr);
  EXPECT_EQ(cow.first()->key, model.begin()->first);
  std::vector<std::pair<MapKey, std::uint64_t>> expect(model.begin(), model.end());
  EXPECT_EQ(entries_of(cow), expect);
  for (const auto& [version, vmodel] : versions) {
    std::vector<std::pair<MapKey, std::uint64_t>> ve(vmodel.begin(), vmodel.end());
    EXPECT_EQ(entries_of(version), ve);
    check_invariants(version);
  }

  // A path the map alone holds is changed where it is; a miss changes nothing.
  PersistentMap<int> m;
  for (int k = 0; k < 100; ++k) m.insert_cow(map_key(0, std::uint64_t(k)), k);
  const PersistentMap<int> shared = m;
  EXPECT_FALSE(m.remove_cow(map_key(0, 1000)).has_value());
  EXPECT_TRUE(m.root().same(shared.root()));
  EXPECT_EQ(m.remove_cow(map_key(0, 5)), std::optional<int>(5));
  EXPECT_FALSE(m.root().same(shared.root()));
  EXPECT_EQ(*shared.get(map_key(0, 5)), 5);
  const RadixNode<int>* own_root = m.root().get();
  EXPECT_EQ(m.remove_cow(map_key(0, 6)), std::optional<int>(6));
  EXPECT_EQ(m.root().get(), own_root);
  EXPECT_EQ(shared.len(), 100u);
  EXPECT_EQ(m.len(), 98u);
  ASSERT_NE(m.first(), nullptr);
  EXPECT_EQ(m.first()->key, map_key(0, 0));
  for (int k = 0; k < 100; ++k) (void)m.remove_cow(map_key(0, std::uint64_t(k)));
  EXPECT_EQ(m.first(), nullptr);
  EXPECT_FALSE(m.root());
  EXPECT_EQ(m.len(), 0u);
  check_invariants(shared);
}

TEST(PersistentMap, InsertIntoBranchAtFixedDepthPanics) {
  // A branch at level 32 cannot come from the map's own operations; build one.
  RadixRef<int> node(new RadixBranch<int>());
  EXPECT_THROW((void)insert_radix_cow<int>(node, 32, 0, 1), qv::types::Panic);
  PersistentMap<int> m;
  m.insert_cow(0, 1);
  m.root_mut() = node;
  EXPECT_EQ(m.get(0), nullptr);
  EXPECT_FALSE(m.remove(0).has_value());
}

TEST(PersistentMap, DroppingALargeMapIsShallow) {
  // 200k one-entry leaves under deep branches; destruction must not overflow.
  PersistentMap<Unit> m;
  for (std::uint64_t k = 0; k < 200000; ++k) m.insert_cow(map_key(k, k), Unit{});
  EXPECT_EQ(m.len(), 200000u);
  m = PersistentMap<Unit>();
  EXPECT_EQ(m.len(), 0u);
}

TEST(VersionDiff, IdenticalAndEmpty) {
  PersistentMap<int> a, b;
  EXPECT_TRUE(changed_path_nodes(a, b).empty());
  a.insert_cow(1, 1);
  PersistentMap<int> c = a;
  EXPECT_TRUE(changed_path_nodes(a, c).empty());
  EXPECT_TRUE(changed_path_nodes(a, a).empty());

  const auto d = changed_path_nodes(a, b);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].prefix, MapKey(0));
  EXPECT_EQ(d[0].depth, 31);
  EXPECT_EQ(d[0].other_bytes, 0u);
  EXPECT_EQ(d[0].this_bytes, radix_node_footprint(*a.root()));
  EXPECT_GT(d[0].this_bytes, 0u);
}

TEST(VersionDiff, InsertIntoLeafUnderRootBranch) {
  PersistentMap<int> old;
  for (int k = 0; k < 9; ++k) old.insert_cow(MapKey(k) << 4, k);  // root branch at 30
  ASSERT_EQ(old.root_level(), 30u);
  PersistentMap<int> now = old;
  now.insert_cow((MapKey(3) << 4) | 1, 99);  // joins leaf in slot 3, no split
  const auto d = changed_path_nodes(now, old);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].depth, 30);
  EXPECT_EQ(d[0].prefix, MapKey(0));
  EXPECT_EQ(d[0].this_bytes, sizeof(RadixBranch<int>));
  EXPECT_EQ(d[0].other_bytes, sizeof(RadixBranch<int>));
  EXPECT_EQ(d[1].depth, 31);
  EXPECT_EQ(d[1].prefix, MapKey(3) << 4);
  EXPECT_EQ(d[1].this_bytes, d[1].other_bytes + sizeof(RadixEntry<int>));
}

TEST(VersionDiff, SplitAndPushedRoots) {
  PersistentMap<int> old;
  for (int k = 0; k < 8; ++k) old.insert_cow(MapKey(k) << 8, k);  // one leaf at level 29
  PersistentMap<int> split = old;
  split.insert_cow(MapKey(8) << 8, 8);
  auto d = changed_path_nodes(split, old);
  ASSERT_EQ(d.size(), 10u);
  EXPECT_EQ(d[0].depth, 29);
  EXPECT_EQ(d[0].other_bytes, radix_node_footprint(*old.root()));
  EXPECT_EQ(d[0].this_bytes, sizeof(RadixBranch<int>));
  for (std::size_t i = 1; i < d.size(); ++i) {
    EXPECT_EQ(d[i].depth, 30);
    EXPECT_EQ(d[i].other_bytes, 0u);
    EXPECT_EQ(d[i].prefix, MapKey(i - 1) << 8);
  }

  // Pushing roots: records start at the new root level; the old root, still
  // shared in slot 0 of the chain, yields nothing.
  PersistentMap<int> pushed = split;
  pushed.insert_cow(MapKey(1) << 120, 7);  // target level 1
  ASSERT_EQ(pushed.root_level(), 1u);
  d = changed_path_nodes(pushed, split);
  ASSERT_EQ(d.size(), 29u);
  for (std::uint32_t i = 0; i < 28; ++i) {
    EXPECT_EQ(d[i].depth, i + 1);
    EXPECT_EQ(d[i].other_bytes, 0u);
    EXPECT_EQ(d[i].this_bytes, sizeof(RadixBranch<int>));
  }
  EXPECT_EQ(d[28].depth, 2);
  EXPECT_EQ(d[28].prefix, MapKey(1) << 120);
  EXPECT_EQ(d[28].other_bytes, 0u);
}

TEST(StableIdRow, BothKeyFormsAndPriority) {
  IdRowMap m;
  EXPECT_FALSE(stable_id_row(m, 5).has_value());
  m.insert_cow(map_key(0, 5), 2);
  EXPECT_EQ(stable_id_row(m, 5), std::optional<std::uint32_t>(2));
  m.insert_cow(id_row_key(5), 1);
  EXPECT_EQ(stable_id_row(m, 5), std::optional<std::uint32_t>(1));
  EXPECT_FALSE(stable_id_row(m, 6).has_value());
  m.insert_cow(id_row_key(0), 9);
  EXPECT_EQ(stable_id_row(m, 0), std::optional<std::uint32_t>(9));
}

namespace {

// Whether two tries have the same shape: node kinds, slots and leaf entries.
template <typename V>
bool same_shape(const RadixNode<V>* a, const RadixNode<V>* b) {
  if ((a == nullptr) != (b == nullptr)) return false;
  if (a == nullptr) return true;
  if (a->is_leaf() != b->is_leaf()) return false;
  if (a->is_leaf()) {
    const auto x = a->as_leaf().entries();
    const auto y = b->as_leaf().entries();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (x[i].key != y[i].key || x[i].value != y[i].value) return false;
    }
    return true;
  }
  for (std::size_t s = 0; s < 16; ++s) {
    if (!same_shape<V>(a->as_branch().slots[s].get(), b->as_branch().slots[s].get())) return false;
  }
  return true;
}

}  // namespace

TEST(PersistentMap, BuiltFromSortedKeysIsTheInsertedShape) {
  std::mt19937_64 rng(40);
  const auto random_keys = [&](std::size_t n, int shift) {
    std::vector<MapKey> keys;
    for (std::size_t i = 0; i < n; ++i) keys.push_back(((MapKey(rng()) << 64) | rng()) >> shift);
    return keys;
  };
  const auto range = [](MapKey first, std::size_t n, MapKey step) {
    std::vector<MapKey> keys;
    for (std::size_t i = 0; i < n; ++i) keys.push_back(first + i * step);
    return keys;
  };
  struct Case {
    const char* name;
    std::vector<MapKey> keys;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"key zero alone", {0}},
      {"one leaf", range(MapKey(1) << 100, 8, 1)},
      {"first split", range(0, 9, 1)},
      {"a full last level", range(MapKey(7) << 64, 16, 1)},
      {"shared long prefix, deep split", range((MapKey(0xabcdef) << 100) | (MapKey(1) << 40), 40, MapKey(1) << 8)},
      {"small and high keys (pushed roots)", {0, 16, 32, 48, 64, 80, 96, 112, 128, MapKey(1) << 124}},
      {"dense small integers", range(0, 5000, 1)},
      {"random full width", random_keys(20000, 0)},
      {"random below level 9", random_keys(3000, 37)},
  };
  for (Case& c : cases) {
    std::sort(c.keys.begin(), c.keys.end());
    c.keys.erase(std::unique(c.keys.begin(), c.keys.end()), c.keys.end());
    PersistentMap<std::uint64_t> inserted;
    std::vector<RadixEntry<std::uint64_t>> entries;
    // Inserted in a shuffled order: the shape must not depend on it.
    std::vector<MapKey> shuffled = c.keys;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    for (MapKey k : shuffled) inserted.insert_cow(k, key_low(k) ^ 0x5a5a);
    for (MapKey k : c.keys) entries.push_back({k, key_low(k) ^ 0x5a5a});
    PersistentMap<std::uint64_t> built = persistent_map_from_sorted(std::move(entries));
    EXPECT_EQ(built.len(), inserted.len()) << c.name;
    EXPECT_EQ(built.root_level(), inserted.root_level()) << c.name;
    EXPECT_TRUE(same_shape<std::uint64_t>(built.root().get(), inserted.root().get())) << c.name;
    check_invariants(built);
    // The built map is an ordinary one: writes and copies behave as on the other.
    const PersistentMap<std::uint64_t> before = built;
    for (MapKey k : {MapKey(3), MapKey(1) << 120, (MapKey(0xabcdef) << 100) | 5}) {
      built.insert_cow(k, 1);
      inserted.insert_cow(k, 1);
    }
    if (!c.keys.empty()) {
      EXPECT_EQ(built.remove_cow(c.keys.front()), inserted.remove_cow(c.keys.front())) << c.name;
    }
    EXPECT_TRUE(same_shape<std::uint64_t>(built.root().get(), inserted.root().get())) << c.name;
    EXPECT_EQ(before.len(), c.keys.size()) << c.name;
    for (MapKey k : c.keys) ASSERT_EQ(before.get(k) ? *before.get(k) : 0, key_low(k) ^ 0x5a5a) << c.name;
  }
}

TEST(PersistentMap, BuiltFromKeysOutOfOrderPanics) {
  std::vector<RadixEntry<int>> repeated = {{1, 0}, {1, 1}};
  EXPECT_THROW((void)persistent_map_from_sorted(std::move(repeated)), qv::types::Panic);
  std::vector<RadixEntry<int>> descending = {{2, 0}, {1, 1}};
  EXPECT_THROW((void)persistent_map_from_sorted(std::move(descending)), qv::types::Panic);
}

// A sorted run laid on a map must leave what inserting its keys one by one
// leaves: the same nodes and levels, the same replaced values, the same
// changed positions against the version before (the resident's page
// accounting reads those), and that version untouched.
TEST(PersistentMap, SortedRunInsertsAsOneByOne) {
  const auto range = [](MapKey first, std::size_t n, MapKey step) {
    std::vector<MapKey> keys;
    for (std::size_t i = 0; i < n; ++i) keys.push_back(first + i * step);
    return keys;
  };
  std::mt19937_64 rng(41);
  const auto random_keys = [&](std::size_t n, int shift) {
    std::vector<MapKey> keys;
    for (std::size_t i = 0; i < n; ++i) keys.push_back(((MapKey(rng()) << 64) | rng()) >> shift);
    return keys;
  };
  const auto rows = [](std::uint32_t first, std::size_t n) {
    std::vector<MapKey> keys;
    for (std::size_t i = 0; i < n; ++i) keys.push_back(MapKey(first + i) << 96);
    return keys;
  };
  struct Case {
    const char* name;
    std::vector<MapKey> present;  // inserted first
    std::vector<MapKey> removed;  // then removed, leaving branches behind
    std::vector<MapKey> run;
  };
  std::vector<Case> cases = {
      {"into an empty map", {}, {}, rows(0, 300)},
      {"one key into an empty map", {}, {}, {MapKey(5) << 96}},
      {"after the last row", rows(0, 1000), {}, rows(1000, 700)},
      {"filling a leaf past its size", rows(0, 5), {}, rows(5, 4)},
      {"into a leaf that stays one", range(0, 3, 2), {}, range(1, 3, 2)},
      {"between present keys, some replaced", range(0, 200, 3), {}, range(0, 300, 2)},
      {"every key replaced", rows(0, 64), {}, rows(0, 64)},
      {"under branches a removal emptied", rows(0, 100), rows(0, 95), rows(10, 3)},
      {"a leaf root lowered", range(MapKey(1) << 100, 4, 1), {}, {MapKey(3) << 120}},
      {"branch roots pushed", rows(0, 40), {}, {MapKey(9) << 124, ~MapKey(0)}},
      {"random into random", random_keys(3000, 0), {}, random_keys(2000, 0)},
      {"random below level 9 into rows", rows(0, 500), {}, random_keys(800, 37)},
  };
  for (Case& c : cases) {
    for (auto* keys : {&c.present, &c.run}) {
      std::sort(keys->begin(), keys->end());
      keys->erase(std::unique(keys->begin(), keys->end()), keys->end());
    }
    PersistentMap<std::uint64_t> start;
    for (MapKey k : c.present) start.insert_cow(k, key_low(k) ^ 1);
    for (MapKey k : c.removed) (void)start.remove_cow(k);
    const PersistentMap<std::uint64_t> before = start;
    const auto before_entries = entries_of(before);

    PersistentMap<std::uint64_t> one_by_one = start;
    std::vector<std::uint64_t> replaced_one_by_one;
    for (MapKey k : c.run) {
      if (auto old = one_by_one.insert(k, key_low(k) ^ 2)) replaced_one_by_one.push_back(*old);
    }
    PersistentMap<std::uint64_t> as_run = start;
    std::vector<RadixEntry<std::uint64_t>> run;
    for (MapKey k : c.run) run.push_back({k, key_low(k) ^ 2});
    std::vector<std::uint64_t> replaced;
    insert_sorted(as_run, std::span(run), [&](std::uint64_t&& old) { replaced.push_back(old); });

    EXPECT_EQ(as_run.len(), one_by_one.len()) << c.name;
    EXPECT_EQ(as_run.root_level(), one_by_one.root_level()) << c.name;
    EXPECT_TRUE(same_shape<std::uint64_t>(as_run.root().get(), one_by_one.root().get())) << c.name;
    EXPECT_EQ(replaced, replaced_one_by_one) << c.name;
    EXPECT_EQ(changed_path_nodes(as_run, before), changed_path_nodes(one_by_one, before)) << c.name;
    check_invariants(as_run);
    EXPECT_EQ(entries_of(before), before_entries) << c.name;
  }
}

TEST(PersistentMap, SortedRunOutOfOrderPanics) {
  PersistentMap<int> m;
  std::vector<RadixEntry<int>> repeated = {{1, 0}, {1, 1}};
  EXPECT_THROW(insert_sorted(m, std::span(repeated), [](int&&) {}), qv::types::Panic);
  std::vector<RadixEntry<int>> descending = {{2, 0}, {1, 1}};
  EXPECT_THROW(insert_sorted(m, std::span(descending), [](int&&) {}), qv::types::Panic);
  EXPECT_TRUE(m.empty());
}

// Runs laid generation after generation while some generations stay held
// and others go, so a run meets subtrees another map shows, subtrees this
// map alone holds, and those under a shown parent: every held generation
// reads exactly its entries, each generation has the shape one-by-one
// inserts give, and once every map goes no value is left held.
TEST(PersistentMap, SortedRunsOverHeldAndDroppedGenerations) {
  struct Case {
    const char* name;
    std::size_t hold_every;  // 0: none held
    int shift;               // keys below 128 - shift bits
    std::size_t run;
  };
  const Case cases[] = {
      {"every generation held, sparse keys", 1, 0, 400},
      {"none held, sparse keys", 0, 0, 400},
      {"every third held, keys below level 26", 3, 104, 300},
      {"none held, dense keys (leaves replaced whole)", 0, 116, 900},
      {"every other held, dense keys", 2, 116, 900},
  };
  using Value = std::shared_ptr<const std::uint64_t>;
  using Rows = std::vector<std::pair<MapKey, std::uint64_t>>;
  for (const Case& c : cases) {
    std::mt19937_64 rng(43);
    std::vector<std::weak_ptr<const std::uint64_t>> made;
    {
      PersistentMap<Value> m;
      std::map<MapKey, std::uint64_t> model;
      std::vector<std::pair<PersistentMap<Value>, std::map<MapKey, std::uint64_t>>> held;
      for (std::uint64_t gen = 0; gen < 12; ++gen) {
        std::vector<MapKey> keys;
        for (std::size_t i = 0; i < c.run; ++i) keys.push_back(((MapKey(rng()) << 64) | rng()) >> c.shift);
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        std::vector<RadixEntry<Value>> run;
        PersistentMap<Value> one_by_one = m;
        std::size_t replaced = 0, replaced_one_by_one = 0;
        for (MapKey k : keys) {
          auto v = std::make_shared<const std::uint64_t>(gen << 32 | made.size());
          made.push_back(v);
          model[k] = *v;
          if (one_by_one.insert(k, v)) ++replaced_one_by_one;
          run.push_back({k, std::move(v)});
        }
        insert_sorted(m, std::span(run), [&](Value&& old) { replaced += old != nullptr; });
        EXPECT_EQ(replaced, replaced_one_by_one) << c.name << " generation " << gen;
        EXPECT_TRUE(same_shape<Value>(m.root().get(), one_by_one.root().get())) << c.name << " generation " << gen;
        check_invariants(m);
        Rows read;
        for (const auto& [k, v] : m) read.emplace_back(k, *v);
        ASSERT_EQ(read, Rows(model.begin(), model.end())) << c.name << " generation " << gen;
        if (c.hold_every != 0 && gen % c.hold_every == 0) held.emplace_back(m, model);
        for (const auto& [map, expected] : held) {
          Rows still;
          for (const auto& [k, v] : map) still.emplace_back(k, *v);
          ASSERT_EQ(still, Rows(expected.begin(), expected.end())) << c.name << " generation " << gen;
        }
      }
    }
    EXPECT_TRUE(std::all_of(made.begin(), made.end(), [](const auto& w) { return w.expired(); })) << c.name;
  }
}

}  // namespace qv::graph::radix_map_test

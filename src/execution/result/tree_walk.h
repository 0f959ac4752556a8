#pragma once
// Copy, equality and destruction of value trees without recursion. A tree
// type T offers as_list() and as_map() (null unless it is that container),
// with List = std::vector<T> and Map = SortedMap<T>, and constructors from
// both. The walkers keep pending containers on a heap stack, so nesting depth
// is bounded by memory alone.

#include <cstddef>
#include <utility>
#include <vector>

namespace qv::execution::tree_walk {

// A list or map with at least one child: copying, comparing or destroying it
// the plain way descends one more level.
template <typename T>
bool is_open(const T& v) noexcept {
  if (const auto* l = v.as_list()) return !l->empty();
  if (const auto* m = v.as_map()) return !m->empty();
  return false;
}

template <typename T>
bool has_nested(const T& v) noexcept {
  if (const auto* l = v.as_list()) {
    for (const T& c : *l)
      if (is_open(c)) return true;
  } else if (const auto* m = v.as_map()) {
    for (const auto& e : *m)
      if (is_open(e.second)) return true;
  }
  return false;
}

// Frees a tree without recursion. A list's children are destroyed from the
// back, each right where it is looked at, so a long list of leaves is walked
// once; a child that itself holds an open container is moved onto a heap
// stack first, so each destructor call frees at most two levels. A map's
// values are looked at, then freed with the map.
// Call from T's destructor when v is a list, or has_nested(v).
template <typename T>
void dismantle(T& v) noexcept {
  std::vector<T> pending;
  auto detach = [&pending](T& node) {
    if (auto* l = node.as_list()) {
      while (!l->empty()) {
        T& c = l->back();
        if (is_open(c) && has_nested(c)) pending.push_back(std::move(c));
        l->pop_back();
      }
    } else if (auto* m = node.as_map()) {
      for (std::size_t i = 0; i < m->size(); ++i) {
        T& c = m->value_at(i);
        if (!is_open(c)) continue;
        if (has_nested(c)) {
          pending.push_back(std::move(c));
        } else {
          c = T();
        }
      }
    }
  };
  detach(v);
  while (!pending.empty()) {
    T node = std::move(pending.back());
    pending.pop_back();
    detach(node);
  }
}

// Deep copy of src into dst. copy_leaf(s, d) copies a value that is not an
// open container. Each container is sized in full before pointers into it
// are taken, so the destinations on the stack stay valid.
template <typename T, typename CopyLeaf>
void copy_tree(const T& src, T& dst, CopyLeaf copy_leaf) {
  using List = typename T::List;
  using Map = typename T::Map;
  struct Work {
    const T* src;
    T* dst;
  };
  std::vector<Work> work;
  auto copy_one = [&](const T& s, T& d) {
    if (const List* sl = s.as_list(); sl && !sl->empty()) {
      d = T(List(sl->size()));
      List& dl = *d.as_list();
      for (std::size_t i = 0; i < sl->size(); ++i) {
        if (is_open((*sl)[i])) {
          work.push_back({&(*sl)[i], &dl[i]});
        } else {
          copy_leaf((*sl)[i], dl[i]);
        }
      }
    } else if (const Map* sm = s.as_map(); sm && !sm->empty()) {
      std::vector<typename Map::Entry> entries;
      entries.reserve(sm->size());
      for (const auto& e : *sm) {
        entries.emplace_back(e.first, T());
        if (!is_open(e.second)) copy_leaf(e.second, entries.back().second);
      }
      d = T(Map::from_ascending_unique(std::move(entries)));
      Map& dm = *d.as_map();
      for (std::size_t i = 0; i < sm->size(); ++i)
        if (is_open((*sm)[i].second)) work.push_back({&(*sm)[i].second, &dm.value_at(i)});
    } else {
      copy_leaf(s, d);
    }
  };
  copy_one(src, dst);
  while (!work.empty()) {
    Work w = work.back();
    work.pop_back();
    copy_one(*w.src, *w.dst);
  }
}

// Structural equality. shallow(a, b) compares two values without looking
// into lists and maps, except for their sizes and map keys. Leaves are
// compared on the spot; only nested containers wait on the stack.
template <typename T, typename Shallow>
bool equal_trees(const T& a, const T& b, Shallow shallow) {
  if (!shallow(a, b)) return false;
  if (!is_open(a)) return true;
  std::vector<std::pair<const T*, const T*>> pending;
  auto children_equal = [&](const T& x, const T& y) {
    auto pair_equal = [&](const T& cx, const T& cy) {
      if (!shallow(cx, cy)) return false;
      if (is_open(cx)) pending.emplace_back(&cx, &cy);
      return true;
    };
    if (const auto* lx = x.as_list()) {
      const auto& ly = *y.as_list();
      for (std::size_t i = 0; i < lx->size(); ++i)
        if (!pair_equal((*lx)[i], ly[i])) return false;
    } else if (const auto* mx = x.as_map()) {
      const auto& my = *y.as_map();
      for (std::size_t i = 0; i < mx->size(); ++i)
        if (!pair_equal((*mx)[i].second, my[i].second)) return false;
    }
    return true;
  };
  if (!children_equal(a, b)) return false;
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (!children_equal(*x, *y)) return false;
  }
  return true;
}

// Sizes and, for maps, keys; what shallow comparators check of containers.
template <typename T>
bool same_shape(const T& a, const T& b) noexcept {
  if (const auto* la = a.as_list()) return la->size() == b.as_list()->size();
  const auto& ma = *a.as_map();
  const auto& mb = *b.as_map();
  if (ma.size() != mb.size()) return false;
  for (std::size_t i = 0; i < ma.size(); ++i)
    if (ma[i].first != mb[i].first) return false;
  return true;
}

}  // namespace qv::execution::tree_walk

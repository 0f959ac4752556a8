#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "execution/backend/resident_records.h"
#include "types/error.h"
#include "types/saturating.h"

namespace qv::execution {

// The nodes one hop of a walk reaches and the walks ending at each, in the
// order first reached: a list and an open-addressed index into it, both
// sized by the nodes reached, so a statement's bound touches what its walk
// does, not a table the size of the graph.
class ResidentWalkLevel {
 public:
  std::size_t size() const noexcept { return nodes_.size(); }
  std::uint32_t node(std::size_t i) const noexcept { return nodes_[i]; }
  std::uint64_t weight(std::size_t i) const noexcept { return weights_[i]; }

  // Adds `w` walks ending at `u`.
  void add(std::uint32_t u, std::uint64_t w) {
    if (2 * (nodes_.size() + 1) > slots_.size()) grow();
    std::size_t s = slot_of(u);
    while (slots_[s] != 0) {
      const std::uint32_t at = slots_[s] - 1;
      if (nodes_[at] == u) {
        weights_[at] = types::sat_add(weights_[at], w);
        return;
      }
      s = (s + 1) & (slots_.size() - 1);
    }
    slots_[s] = static_cast<std::uint32_t>(nodes_.size() + 1);
    nodes_.push_back(u);
    weights_.push_back(w);
  }

  // Empties the level, keeping its storage for the next hop.
  void clear() noexcept {
    for (const std::uint32_t u : nodes_) {
      std::size_t s = slot_of(u);
      while (slots_[s] == 0 || nodes_[slots_[s] - 1] != u) s = (s + 1) & (slots_.size() - 1);
      slots_[s] = 0;
    }
    nodes_.clear();
    weights_.clear();
  }

 private:
  std::size_t slot_of(std::uint32_t u) const noexcept {
    return static_cast<std::size_t>((std::uint64_t{u} * 0x9E3779B97F4A7C15ull) >> 32) & (slots_.size() - 1);
  }
  void grow() {
    slots_.assign(slots_.empty() ? 64 : 2 * slots_.size(), 0);
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      std::size_t s = slot_of(nodes_[i]);
      while (slots_[s] != 0) s = (s + 1) & (slots_.size() - 1);
      slots_[s] = static_cast<std::uint32_t>(i + 1);
    }
  }

  std::vector<std::uint32_t> nodes_;
  std::vector<std::uint64_t> weights_;
  std::vector<std::uint32_t> slots_;  // 1 + a position in nodes_, 0 for free
};

// The most rows any hop of `path` can yield from `starts`, as every backend
// admits a walk: walks through the adjacency ignoring types, labels, layers
// and relationship uniqueness (which only remove rows), plus an OPTIONAL last
// hop's null rows. Walks ending at each node are counted hop by hop, so the
// work and the memory are linear in the reached adjacency, not in the walks
// or the graph. `each_neighbor(v, direction, visit)` visits v's neighbours,
// `degree(v, direction)` counts them, and `poll()` is asked every `stride`
// nodes.
template <class EachNeighbor, class Degree, class Poll>
types::Result<std::uint64_t> resident_walk_row_bound(std::span<const std::uint32_t> starts, std::uint64_t node_count,
                                                     std::span<const ResidentExpansion* const> path,
                                                     EachNeighbor&& each_neighbor, Degree&& degree, Poll&& poll,
                                                     std::size_t stride) {
  ResidentWalkLevel live, next;
  for (std::uint32_t s : starts) {
    if (s < node_count) live.add(s, 1);
  }
  std::uint64_t total = 0;
  for (std::size_t h = 0; h + 1 < path.size(); ++h) {
    next.clear();
    std::uint64_t rows = 0;
    for (std::size_t i = 0; i < live.size(); ++i) {
      if (i % stride == 0) QV_CHECK(poll());
      const std::uint64_t w = live.weight(i);
      each_neighbor(live.node(i), path[h]->direction, [&](std::uint32_t u) {
        rows = types::sat_add(rows, w);
        if (u < node_count) next.add(u, w);
      });
    }
    std::swap(live, next);
    total = std::max(total, rows);
  }
  const ResidentExpansion& hop = *path.back();
  std::uint64_t last = 0;
  for (std::size_t i = 0; i < live.size(); ++i) {
    if (i % stride == 0) QV_CHECK(poll());
    const std::uint64_t w = live.weight(i);
    const std::uint64_t rows = types::sat_mul(w, degree(live.node(i), hop.direction));
    last = types::sat_add(last, hop.optional ? types::sat_add(rows, w) : rows);
  }
  return std::max(total, last);
}

}  // namespace qv::execution

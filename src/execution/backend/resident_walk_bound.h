#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "execution/backend/resident_records.h"
#include "types/error.h"
#include "types/saturating.h"

namespace qv::execution {

// The most rows any hop of `path` can yield from `starts`, as every backend
// admits a walk: walks through the adjacency ignoring types, labels, layers
// and relationship uniqueness (which only remove rows), plus an OPTIONAL last
// hop's null rows. Walks ending at each node are counted hop by hop, so the
// work is linear in the reached adjacency, not in the walks.
// `each_neighbor(v, direction, visit)` visits v's neighbours, `degree(v,
// direction)` counts them, and `poll()` is asked every `stride` nodes.
template <class EachNeighbor, class Degree, class Poll>
types::Result<std::uint64_t> resident_walk_row_bound(std::span<const std::uint32_t> starts, std::uint64_t node_count,
                                                     std::span<const ResidentExpansion* const> path,
                                                     EachNeighbor&& each_neighbor, Degree&& degree, Poll&& poll,
                                                     std::size_t stride) {
  std::vector<std::uint64_t> weight(node_count, 0), next(node_count, 0);
  std::vector<std::uint32_t> live, next_live;
  for (std::uint32_t s : starts) {
    if (s >= node_count) continue;
    if (weight[s] == 0) live.push_back(s);
    weight[s] = types::sat_add(weight[s], 1);
  }
  std::uint64_t total = 0;
  for (std::size_t h = 0; h + 1 < path.size(); ++h) {
    next_live.clear();
    std::uint64_t rows = 0;
    for (std::size_t i = 0; i < live.size(); ++i) {
      if (i % stride == 0) QV_CHECK(poll());
      const std::uint32_t v = live[i];
      each_neighbor(v, path[h]->direction, [&](std::uint32_t u) {
        rows = types::sat_add(rows, weight[v]);
        if (u >= node_count) return;
        if (next[u] == 0) next_live.push_back(u);
        next[u] = types::sat_add(next[u], weight[v]);
      });
      weight[v] = 0;
    }
    weight.swap(next);
    live.swap(next_live);
    total = std::max(total, rows);
  }
  const ResidentExpansion& hop = *path.back();
  std::uint64_t last = 0;
  for (std::size_t i = 0; i < live.size(); ++i) {
    if (i % stride == 0) QV_CHECK(poll());
    const std::uint32_t v = live[i];
    const std::uint64_t rows = types::sat_mul(weight[v], degree(v, hop.direction));
    last = types::sat_add(last, hop.optional ? types::sat_add(rows, weight[v]) : rows);
  }
  return std::max(total, last);
}

}  // namespace qv::execution

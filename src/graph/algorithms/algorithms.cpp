#include "graph/algorithms/algorithms.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <utility>

namespace qv::graph {

using types::ErrorCode;
using types::fail;
using types::Result;

namespace algorithms_impl {

constexpr std::uint32_t kUnassigned = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMaxRowOrdinal = std::numeric_limits<std::uint32_t>::max();

std::unexpected<types::Error> neighbor_out_of_bounds() {
  return fail(ErrorCode::InvalidData, "CSR neighbor is out of bounds");
}

std::unexpected<types::Error> node_counts_differ() {
  return fail(ErrorCode::InvalidData, "CSR and CSC node counts differ");
}

std::unexpected<types::Error> component_ids_exhausted() {
  return fail(ErrorCode::ResultBudgetExceeded, "component ID space exhausted");
}

}  // namespace algorithms_impl
using namespace algorithms_impl;

Result<std::vector<std::uint32_t>> dfs_cancellable(const Csr& csr, std::uint32_t source,
                                                   const types::ExecutionContext& context) {
  const CsrView g = csr.view();
  const std::uint64_t n = g.row_count();
  if (source >= n) return fail(ErrorCode::QueryType, "DFS source is out of bounds");

  std::vector<std::uint8_t> visited(n, 0);
  std::vector<std::uint32_t> stack{source};
  std::vector<std::uint32_t> output;
  while (!stack.empty()) {
    const std::uint32_t row = stack.back();
    stack.pop_back();
    if (output.size() % 1024 == 0) QV_CHECK(types::check_execution(context));
    if (visited[row]) continue;
    visited[row] = 1;
    output.push_back(row);
    std::uint32_t b = 0, e = 0;
    if (!g.row_range(row, b, e)) continue;
    // Pushed last to first so that the row's first neighbor is popped next.
    for (std::uint32_t k = e; k > b; --k) {
      const std::uint32_t nb = g.neighbors[k - 1];
      if (nb >= n) return neighbor_out_of_bounds();
      if (!visited[nb]) stack.push_back(nb);
    }
  }
  return output;
}

Result<DijkstraResult> dijkstra_cancellable(const Csr& csr, std::uint32_t source, const EdgeWeightFn& weight,
                                            const types::ExecutionContext& context) {
  const CsrView g = csr.view();
  const std::uint64_t n = g.row_count();
  if (source >= n) return fail(ErrorCode::QueryType, "Dijkstra source is out of bounds");

  DijkstraResult result;
  result.distances.assign(n, std::nullopt);
  result.predecessors.assign(n, std::nullopt);
  auto& dist = result.distances;
  auto& pred = result.predecessors;

  using Item = std::pair<double, std::uint32_t>;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue;
  dist[source] = 0.0;
  queue.emplace(0.0, source);
  std::uint64_t walked = 0;
  while (!queue.empty()) {
    const auto [d, r] = queue.top();
    queue.pop();
    QV_CHECK(types::check_execution(context));
    if (dist[r] && *dist[r] < d) continue;  // stale entry
    std::uint32_t b = 0, e = 0;
    if (!g.row_range(r, b, e)) continue;
    for (std::uint32_t k = b; k < e; ++k) {
      if (walked != std::numeric_limits<std::uint64_t>::max()) ++walked;
      if (walked % 4096 == 0) QV_CHECK(types::check_execution(context));
      const std::uint32_t nb = g.neighbors[k];
      if (nb >= n) return neighbor_out_of_bounds();
      const double w = QV_TRY(weight(g.edges[k]));
      // Checked for every entry walked, even one that leads back to the source.
      if (!std::isfinite(w) || w < 0.0) {
        return fail(ErrorCode::QueryType, "Dijkstra weight must be finite and non-negative");
      }
      if (nb == source) continue;
      const double candidate = d + w;
      if (!dist[nb] || candidate < *dist[nb] || (candidate == *dist[nb] && (!pred[nb] || r < *pred[nb]))) {
        dist[nb] = candidate;
        pred[nb] = r;
        queue.emplace(candidate, nb);
      }
    }
  }
  return result;
}

namespace algorithms_impl {

// PageRank reads every row's entries straight from its offsets, so the whole
// CSR is checked once: offsets must not decrease or pass the neighbor column,
// and every neighbor must be a row.
Result<void> check_page_rank_csr(const CsrView& g, std::uint64_t n) {
  for (std::uint64_t r = 0; r < n; ++r) {
    if (g.offsets[r + 1] < g.offsets[r]) return fail(ErrorCode::InvalidData, "CSR offsets are out of bounds");
  }
  if (g.offsets[n] > g.neighbors.size()) return fail(ErrorCode::InvalidData, "CSR offsets are out of bounds");
  for (std::uint64_t k = g.offsets[0]; k < g.offsets[n]; ++k) {
    if (g.neighbors[k] >= n) return neighbor_out_of_bounds();
  }
  return {};
}

}  // namespace algorithms_impl
using namespace algorithms_impl;

Result<std::vector<double>> page_rank_cancellable(const Csr& csr, const PageRankConfig& config,
                                                  const types::ExecutionContext& context) {
  const double d = config.damping;
  // Written so that NaN fails every comparison and is refused.
  if (!(d >= 0.0 && d < 1.0) || !(std::isfinite(config.tolerance) && config.tolerance > 0.0) ||
      config.max_iterations == 0) {
    return fail(ErrorCode::QueryType, "invalid PageRank configuration");
  }
  const CsrView g = csr.view();
  const std::uint64_t n = g.row_count();
  if (n == 0) return std::vector<double>{};

  const double nd = static_cast<double>(n);
  std::vector<double> rank(n, 1.0 / nd);
  std::vector<double> next(n);
  std::uint64_t iterations = 0;
  for (;;) {
    QV_CHECK(types::check_execution(context));
    if (iterations == 0) QV_CHECK(check_page_rank_csr(g, n));

    double dangling = -0.0;
    for (std::uint64_t i = 0; i < n; ++i) {
      if (g.offsets[i] == g.offsets[i + 1]) dangling += rank[i];
    }
    const double base = ((1.0 - d) / nd) + ((d * dangling) / nd);
    std::fill(next.begin(), next.end(), base);
    ++iterations;

    for (std::uint64_t i = 0; i < n; ++i) {
      if (i % 4096 == 0) QV_CHECK(types::check_execution(context));
      const std::uint32_t b = g.offsets[i];
      const std::uint32_t e = g.offsets[i + 1];
      if (e == b) continue;
      const double s = (d * rank[i]) / static_cast<double>(e - b);
      for (std::uint32_t k = b; k < e; ++k) {
        const std::uint32_t j = g.neighbors[k];
        next[j] = s + next[j];
      }
    }

    double change = -0.0;
    for (std::uint64_t i = 0; i < n; ++i) change += std::fabs(rank[i] - next[i]);
    if (change <= config.tolerance || iterations >= config.max_iterations) return next;
    rank.swap(next);
  }
}

namespace {

// Per-thread scratch of the single-pair searches, stamped with the search's
// epoch: a row is visited when its stamp is the current epoch, so a search
// costs the part of the graph it visits, not arrays cleared per call.
struct PathScratch {
  std::vector<std::uint32_t> stamp;
  std::vector<std::uint32_t> pred;       // valid where the stamp is current
  std::vector<std::uint32_t> pred_edge;  // likewise
  std::vector<std::uint32_t> queue;
  std::uint32_t epoch = 0;
};

// The thread's scratch for `n` rows, with a fresh epoch.
PathScratch& path_scratch(std::uint64_t n) {
  thread_local PathScratch scratch;
  if (scratch.stamp.size() < n) {
    scratch.stamp.assign(static_cast<std::size_t>(n), 0);
    scratch.pred.resize(static_cast<std::size_t>(n));
    scratch.pred_edge.resize(static_cast<std::size_t>(n));
    scratch.epoch = 0;
  }
  if (++scratch.epoch == 0) {
    std::fill(scratch.stamp.begin(), scratch.stamp.end(), 0);
    scratch.epoch = 1;
  }
  return scratch;
}

// Breadth-first from `source` until `target` is first reached: a row's
// predecessor is fixed then, so expanding the rest of the frontier (most of
// the graph at the last level) cannot change the path. `each_entry(row,
// visit)` calls visit(neighbour, relationship) for the row's entries in
// order while visit returns true. The path's rows come with, between each
// pair, the relationship that first reached the later row.
template <typename EachEntry>
Result<std::optional<AdjacencyPath>> first_path(std::uint64_t n, std::uint32_t source, std::uint32_t target,
                                                const types::ExecutionContext& context, EachEntry each_entry) {
  if (source >= n || target >= n) {
    return fail(ErrorCode::QueryType, "shortest-path endpoint is out of bounds");
  }
  PathScratch& scratch = path_scratch(n);
  const std::uint32_t epoch = scratch.epoch;
  std::uint32_t* const stamp = scratch.stamp.data();
  std::uint32_t* const pred = scratch.pred.data();
  std::uint32_t* const pred_edge = scratch.pred_edge.data();
  std::vector<std::uint32_t>& queue = scratch.queue;
  queue.clear();
  queue.push_back(source);
  stamp[source] = epoch;
  bool reached = source == target;
  bool out_of_bounds = false;
  for (std::size_t head = 0; head < queue.size() && !reached; ++head) {
    const std::uint32_t row = queue[head];
    if (row % 1024 == 0) QV_CHECK(types::check_execution(context));
    each_entry(row, [&](std::uint32_t nb, std::uint32_t edge) {
      if (nb >= n) {
        out_of_bounds = true;
        return false;
      }
      if (stamp[nb] == epoch) return true;
      stamp[nb] = epoch;
      pred[nb] = row;
      pred_edge[nb] = edge;
      if (nb == target) {
        reached = true;
        return false;
      }
      queue.push_back(nb);
      return true;
    });
    if (out_of_bounds) return neighbor_out_of_bounds();
  }
  if (!reached) return std::optional<AdjacencyPath>{};
  AdjacencyPath path;
  std::uint32_t cur = target;
  while (cur != source) {
    if (stamp[cur] != epoch || path.rows.size() >= n) {
      return fail(ErrorCode::Internal, "shortest-path predecessor chain is incomplete");
    }
    path.rows.push_back(cur);
    path.edges.push_back(pred_edge[cur]);
    cur = pred[cur];
  }
  path.rows.push_back(source);
  std::reverse(path.rows.begin(), path.rows.end());
  std::reverse(path.edges.begin(), path.edges.end());
  return std::optional<AdjacencyPath>(std::move(path));
}

}  // namespace

Result<std::optional<std::vector<std::uint32_t>>> shortest_path_cancellable(const Csr& csr, std::uint32_t source,
                                                                            std::uint32_t target,
                                                                            const types::ExecutionContext& context) {
  const CsrView g = csr.view();
  auto path = QV_TRY(first_path(g.row_count(), source, target, context, [&](std::uint32_t row, auto&& visit) {
    std::uint32_t b = 0, e = 0;
    if (!g.row_range(row, b, e)) return;
    for (std::uint32_t k = b; k < e && visit(g.neighbors[k], g.edges[k]); ++k) {}
  }));
  if (!path) return std::optional<std::vector<std::uint32_t>>{};
  return std::optional<std::vector<std::uint32_t>>(std::move(path->rows));
}

Result<std::optional<AdjacencyPath>> shortest_path_over_adjacency(const Adjacency& adjacency, std::uint64_t node_rows,
                                                                  std::uint32_t source, std::uint32_t target,
                                                                  const types::ExecutionContext& context) {
  thread_local std::vector<NeighborEdge> entries;
  return first_path(node_rows, source, target, context, [&](std::uint32_t row, auto&& visit) {
    // The row's entries come whole; those after a stop are passed over.
    bool going = true;
    adjacency.for_each(true, row, entries, [&](std::uint32_t nb, std::uint32_t edge) {
      if (going) going = visit(nb, edge);
    });
  });
}

Result<ComponentsResult> weakly_connected_components_cancellable(const Csr& csr, const Csr& transposed,
                                                                 const types::ExecutionContext& context) {
  const CsrView out = csr.view();
  const CsrView in = transposed.view();
  if (out.offsets.size() != in.offsets.size()) return node_counts_differ();
  const std::uint64_t n = out.row_count();

  ComponentsResult result;
  std::vector<std::uint32_t>& comp = result.components;
  comp.assign(n, kUnassigned);
  std::vector<std::uint32_t> queue;
  queue.reserve(n);
  std::uint32_t next_id = 0;
  for (std::uint64_t start = 0; start < n; ++start) {
    if (start % 1024 == 0) QV_CHECK(types::check_execution(context));
    if (comp[start] != kUnassigned) continue;
    // The last id doubles as the unassigned mark, so it is refused before use.
    if (next_id == kUnassigned) return component_ids_exhausted();
    comp[start] = next_id;
    queue.clear();
    queue.push_back(static_cast<std::uint32_t>(start));
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const std::uint32_t row = queue[head];
      if (row % 1024 == 0) QV_CHECK(types::check_execution(context));
      for (const CsrView* side : {&out, &in}) {
        std::uint32_t b = 0, e = 0;
        if (!side->row_range(row, b, e)) continue;
        for (std::uint32_t k = b; k < e; ++k) {
          const std::uint32_t nb = side->neighbors[k];
          if (nb >= n) return neighbor_out_of_bounds();
          if (comp[nb] != kUnassigned) continue;
          comp[nb] = next_id;
          queue.push_back(nb);
        }
      }
    }
    ++next_id;
  }
  result.count = next_id;
  return result;
}

Result<ComponentsResult> strongly_connected_components_cancellable(const Csr& csr, const Csr& transposed,
                                                                   const types::ExecutionContext& context) {
  const CsrView out = csr.view();
  const CsrView in = transposed.view();
  if (out.offsets.size() != in.offsets.size()) return node_counts_differ();
  const std::uint64_t n = out.row_count();
  ComponentsResult result;
  if (n == 0) return result;

  // Pass 1: finish order of an iterative depth-first walk over the CSR.
  std::vector<std::uint32_t> finish;
  finish.reserve(n);
  {
    std::vector<std::uint8_t> visited(n, 0);
    struct Entry {
      std::uint32_t row;
      bool expanded;
    };
    std::vector<Entry> stack;
    for (std::uint64_t j = 0; j < n; ++j) {
      if (j % 1024 == 0) QV_CHECK(types::check_execution(context));
      if (visited[j]) continue;
      stack.push_back({static_cast<std::uint32_t>(j), false});
      while (!stack.empty()) {
        Entry& top = stack.back();
        const std::uint32_t row = top.row;
        if (top.expanded) {
          finish.push_back(row);
          stack.pop_back();
          continue;
        }
        if (visited[row]) {
          stack.pop_back();
          continue;
        }
        visited[row] = 1;
        top.expanded = true;
        std::uint32_t b = 0, e = 0;
        if (!out.row_range(row, b, e)) continue;
        for (std::uint32_t k = e; k > b; --k) {
          const std::uint32_t nb = out.neighbors[k - 1];
          if (nb >= n) return neighbor_out_of_bounds();
          if (!visited[nb]) stack.push_back({nb, false});
        }
      }
    }
  }

  // Pass 2: walk the transposed CSR in reverse finish order.
  std::vector<std::uint32_t>& comp = result.components;
  comp.assign(n, kUnassigned);
  std::uint32_t next_id = 0;
  {
    std::vector<std::uint32_t> stack;
    for (std::size_t f = finish.size(); f > 0; --f) {
      const std::uint32_t start = finish[f - 1];
      if (comp[start] != kUnassigned) continue;
      if (next_id == kUnassigned) return component_ids_exhausted();
      comp[start] = next_id;
      stack.push_back(start);
      while (!stack.empty()) {
        const std::uint32_t row = stack.back();
        stack.pop_back();
        if (row % 1024 == 0) QV_CHECK(types::check_execution(context));
        std::uint32_t b = 0, e = 0;
        if (!in.row_range(row, b, e)) continue;
        for (std::uint32_t k = b; k < e; ++k) {
          const std::uint32_t nb = in.neighbors[k];
          if (nb >= n) return neighbor_out_of_bounds();
          if (comp[nb] != kUnassigned) continue;
          comp[nb] = next_id;
          stack.push_back(nb);
        }
      }
      ++next_id;
    }
  }

  // Renumber so that components count up in order of their smallest row.
  const std::uint32_t count = next_id;
  constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint64_t> smallest(count, kNone);
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i > kMaxRowOrdinal) return fail(ErrorCode::ResultBudgetExceeded, "SCC node ordinal exceeds u32");
    const std::uint32_t id = comp[i];
    if (id >= count) return fail(ErrorCode::Internal, "SCC produced an out-of-range component identifier");
    if (smallest[id] == kNone) smallest[id] = i;
  }
  std::vector<std::pair<std::uint64_t, std::uint32_t>> order;
  order.reserve(count);
  for (std::uint32_t id = 0; id < count; ++id) {
    if (smallest[id] != kNone) order.emplace_back(smallest[id], id);
  }
  std::sort(order.begin(), order.end());
  std::vector<std::uint64_t> renumbered(count, kNone);
  for (std::size_t pos = 0; pos < order.size(); ++pos) renumbered[order[pos].second] = pos;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t id = renumbered[comp[i]];
    if (id == kNone) return fail(ErrorCode::Internal, "SCC canonicalization lost a component identifier");
    comp[i] = static_cast<std::uint32_t>(id);
  }
  result.count = count;
  return result;
}

Result<std::vector<std::vector<std::uint32_t>>> undirected_neighbors(const Csr& outgoing, const Csr& incoming) {
  const CsrView out = outgoing.view();
  const CsrView in = incoming.view();
  if (out.offsets.size() != in.offsets.size()) return node_counts_differ();
  const std::uint64_t n = out.row_count();
  std::vector<std::vector<std::uint32_t>> table(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    std::vector<std::uint32_t>& list = table[i];
    for (const CsrView* side : {&out, &in}) {
      std::uint32_t b = 0, e = 0;
      if (!side->row_range(i, b, e)) continue;
      for (std::uint32_t k = b; k < e; ++k) {
        if (side->neighbors[k] != i) list.push_back(side->neighbors[k]);
      }
    }
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return table;
}

}  // namespace qv::graph

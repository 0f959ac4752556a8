#include "graph/algorithms/community.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <queue>
#include <utility>

namespace qv::graph {

using types::ErrorCode;
using types::fail;
using types::Result;

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

bool contains(const std::vector<std::uint32_t>& sorted, std::uint32_t value) {
  return std::binary_search(sorted.begin(), sorted.end(), value);
}

// The entries of a sorted list above `value`.
std::vector<std::uint32_t>::const_iterator above(const std::vector<std::uint32_t>& sorted, std::uint32_t value) {
  return std::upper_bound(sorted.begin(), sorted.end(), value);
}

using u128 = unsigned __int128;

// A modularity gain m2 * k_in - k * t, kept as its two non-negative parts so
// that comparisons stay exact without signed overflow.
struct Gain {
  u128 plus = 0;
  u128 minus = 0;
};

Gain gain_of(std::uint64_t m2, std::uint64_t k_in, std::uint64_t k, std::uint64_t t) {
  return Gain{static_cast<u128>(m2) * k_in, static_cast<u128>(k) * t};
}

// a.plus - a.minus > b.plus - b.minus, compared as a.plus + b.minus >
// b.plus + a.minus over 129 bits.
bool greater(const Gain& a, const Gain& b) {
  const u128 left = a.plus + b.minus;
  const bool left_carry = left < a.plus;
  const u128 right = b.plus + a.minus;
  const bool right_carry = right < b.plus;
  if (left_carry != right_carry) return left_carry;
  return left > right;
}

bool equal(const Gain& a, const Gain& b) { return !greater(a, b) && !greater(b, a); }

using WeightedLists = std::vector<std::vector<std::pair<std::uint32_t, std::uint64_t>>>;

}  // namespace

Result<BfsResult> bfs_cancellable(const Csr& csr, std::uint32_t source, const types::ExecutionContext& context) {
  const CsrView g = csr.view();
  const std::uint64_t n = g.row_count();
  if (source >= n) return fail(ErrorCode::QueryType, "BFS source is out of bounds");
  std::vector<std::uint8_t> visited(n, 0);
  std::vector<std::uint32_t> distance(n, 0);
  visited[source] = 1;
  std::vector<std::uint32_t> frontier{source}, next;
  std::uint32_t level = 0;
  std::uint32_t walked = 0;
  while (!frontier.empty()) {
    QV_CHECK(types::check_execution(context));
    if (level != kU32Max) ++level;
    next.clear();
    for (const std::uint32_t u : frontier) {
      std::uint32_t b = 0, e = 0;
      if (!g.row_range(u, b, e)) continue;
      for (std::uint32_t k = b; k < e; ++k) {
        if (++walked == 4096) {
          QV_CHECK(types::check_execution(context));
          walked = 0;
        }
        const std::uint32_t v = g.neighbors[k];
        if (v >= n) return fail(ErrorCode::InvalidData, "CSR neighbor is out of bounds");
        if (visited[v]) continue;
        visited[v] = 1;
        distance[v] = level;
        next.push_back(v);
      }
    }
    frontier.swap(next);
  }
  BfsResult out;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (!visited[i]) continue;
    out.rows.push_back(static_cast<std::uint32_t>(i));
    out.distances.push_back(distance[i]);
  }
  return out;
}

Result<std::vector<std::uint32_t>> louvain_cancellable(const NeighborLists& neighbors,
                                                       const types::ExecutionContext& context) {
  const std::size_t n = neighbors.size();
  WeightedLists entries(n);
  std::vector<std::uint8_t> active(n, 0);
  std::uint64_t active_count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    entries[i].reserve(neighbors[i].size());
    for (const std::uint32_t j : neighbors[i]) entries[i].emplace_back(j, 1);
    if (!entries[i].empty()) {
      active[i] = 1;
      ++active_count;
    }
  }
  std::vector<std::uint32_t> membership(n);
  for (std::size_t i = 0; i < n; ++i) membership[i] = static_cast<std::uint32_t>(i);

  std::vector<std::uint32_t> community(n);
  std::vector<std::uint64_t> k(n), tot(n);
  std::vector<std::uint32_t> touched;
  struct Candidate {
    std::uint64_t k_in;
    std::uint32_t stamp;
  };
  std::vector<Candidate> candidate(n, Candidate{0, 0});
  std::uint32_t stamp = 0;
  std::vector<std::uint64_t> dirty;
  std::vector<std::uint32_t> first_member(n), next_member(n), prev_member(n);
  for (;;) {
    QV_CHECK(types::check_execution(context));
    std::uint64_t m2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
      community[i] = static_cast<std::uint32_t>(i);
      std::uint64_t sum = 0;
      for (const auto& [j, w] : entries[i]) {
        if (__builtin_add_overflow(sum, w, &sum)) {
          return fail(ErrorCode::ResultBudgetExceeded, "Louvain neighboring-community weight overflow");
        }
      }
      k[i] = sum;
      tot[i] = sum;
      if (__builtin_add_overflow(m2, sum, &m2)) {
        return fail(ErrorCode::ResultBudgetExceeded, "Louvain coarse edge weight overflow");
      }
    }

    if (m2 > 0) {
      // An index is evaluated again only when something its choice reads has
      // changed since it last chose: a neighbour's community, or the total
      // of its own or a neighbour's community. Any other index would stay
      // where it is, so skipping it leaves every pass as a full pass would.
      // `dirty` holds the indices to evaluate, read in ascending order while
      // the pass sets bits behind and ahead of it, as later indices of a
      // pass see the new state. Members per community are linked lists, so
      // the indices a changed total concerns can be listed.
      dirty.assign((n + 63) / 64, 0);
      for (std::size_t i = 0; i < n; ++i) {
        if (active[i]) dirty[i / 64] |= std::uint64_t{1} << (i % 64);
        next_member[i] = kU32Max;
        first_member[i] = active[i] ? static_cast<std::uint32_t>(i) : kU32Max;
        prev_member[i] = kU32Max;
      }
      std::uint64_t entry_count = 0;
      for (std::size_t i = 0; i < n; ++i) entry_count += entries[i].size();
      auto mark = [&](std::uint32_t v) { dirty[v / 64] |= std::uint64_t{1} << (v % 64); };
      // Marks the members of a community and their neighbours, until the
      // pass's marking has cost more than a pass over every entry; from then
      // on everything is marked instead.
      auto mark_all = [&] {
        for (std::size_t v = 0; v < n; ++v)
          if (active[v]) mark(static_cast<std::uint32_t>(v));
      };
      std::uint64_t marked = 0;
      bool all_marked = false;
      auto mark_around = [&](std::uint32_t x) {
        for (std::uint32_t v = first_member[x]; v != kU32Max && !all_marked; v = next_member[v]) {
          mark(v);
          marked += 1 + entries[v].size();
          for (const auto& [j, w] : entries[v]) mark(j);
          if (marked > entry_count + n) all_marked = true;
        }
      };
      for (;;) {
        std::uint64_t moves = 0;
        marked = 0;
        all_marked = false;
        std::size_t next_check = 0;
        for (std::size_t word = 0; word < dirty.size(); ++word) {
          // Bits set behind the cursor wait for the next pass.
          std::uint64_t ahead = ~std::uint64_t{0};
          while ((dirty[word] & ahead) != 0) {
            const int bit = std::countr_zero(dirty[word] & ahead);
            const std::size_t i = word * 64 + static_cast<std::size_t>(bit);
            dirty[word] &= ~(std::uint64_t{1} << bit);
            ahead = bit == 63 ? 0 : ~std::uint64_t{0} << (bit + 1);
            if (i >= next_check) {
              QV_CHECK(types::check_execution(context));
              next_check = (i / 256 + 1) * 256;
            }
            if (!active[i]) continue;
            const std::uint32_t c = community[i];
            // k_in per candidate community, summed in a dense array (one
            // record per community, valid for this evaluation's stamp): the
            // choice below depends on no order of the candidates.
            if (++stamp == 0) {
              for (auto& a : candidate) a.stamp = 0;
              stamp = 1;
            }
            touched.clear();
            touched.push_back(c);
            candidate[c] = {0, stamp};
            for (const auto& [j, w] : entries[i]) {
              if (j == i) continue;
              const std::uint32_t x = community[j];
              Candidate& a = candidate[x];
              if (a.stamp != stamp) {
                a = {0, stamp};
                touched.push_back(x);
              }
              if (__builtin_add_overflow(a.k_in, w, &a.k_in)) {
                return fail(ErrorCode::ResultBudgetExceeded, "Louvain neighboring-community weight overflow");
              }
            }
            const std::uint64_t tot_without = tot[c] >= k[i] ? tot[c] - k[i] : 0;
            std::uint32_t best = c;
            Gain best_gain = gain_of(m2, 0, k[i], tot_without);
            const std::uint64_t k_in_c = candidate[c].k_in;
            for (const std::uint32_t x : touched) {
              const Gain g = gain_of(m2, candidate[x].k_in, k[i], x == c ? tot_without : tot[x]);
              if (greater(g, best_gain) || (equal(g, best_gain) && x < best)) {
                best = x;
                best_gain = g;
              }
            }
            if (best == c) continue;
            if (!greater(best_gain, gain_of(m2, k_in_c, k[i], tot_without))) continue;
            if (tot[c] < k[i]) return fail(ErrorCode::Internal, "Louvain source community weight underflow");
            tot[c] -= k[i];
            if (__builtin_add_overflow(tot[best], k[i], &tot[best])) {
              return fail(ErrorCode::ResultBudgetExceeded, "Louvain target community weight overflow");
            }
            community[i] = best;
            if (moves == kU64Max) return fail(ErrorCode::ResultBudgetExceeded, "Louvain accepted-move count overflow");
            ++moves;
            // i leaves c's members for best's.
            const std::uint32_t u = static_cast<std::uint32_t>(i);
            if (prev_member[u] != kU32Max) {
              next_member[prev_member[u]] = next_member[u];
            } else {
              first_member[c] = next_member[u];
            }
            if (next_member[u] != kU32Max) prev_member[next_member[u]] = prev_member[u];
            prev_member[u] = kU32Max;
            next_member[u] = first_member[best];
            if (first_member[best] != kU32Max) prev_member[first_member[best]] = u;
            first_member[best] = u;
            // Both totals changed, and i's community: whatever reads them is
            // evaluated again.
            if (!all_marked) {
              for (const auto& [j, w] : entries[i]) mark(j);
              mark_around(c);
              mark_around(best);
              if (all_marked) mark_all();
            }
          }
        }
        if (moves == 0) break;
        // Indices evaluated after everything was marked may have been
        // changed again behind them: the next pass is a full one.
        if (all_marked) mark_all();
      }
    }

    for (auto& m : membership) m = community[m];

    std::vector<std::uint8_t> used(n, 0);
    std::uint64_t used_count = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (active[i] && !used[community[i]]) {
        used[community[i]] = 1;
        ++used_count;
      }
    }
    if (used_count == active_count || used_count < 2) break;

    // One index per used community; weights between communities summed.
    WeightedLists coarse(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (i % 256 == 0) QV_CHECK(types::check_execution(context));
      if (!active[i]) continue;
      auto& list = coarse[community[i]];
      for (const auto& [j, w] : entries[i]) list.emplace_back(community[j], w);
    }
    for (auto& list : coarse) {
      std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      std::size_t merged = 0;
      for (std::size_t a = 0; a < list.size(); ++a) {
        if (merged > 0 && list[merged - 1].first == list[a].first) {
          if (__builtin_add_overflow(list[merged - 1].second, list[a].second, &list[merged - 1].second)) {
            return fail(ErrorCode::ResultBudgetExceeded, "Louvain coarse edge weight overflow");
          }
        } else {
          list[merged++] = list[a];
        }
      }
      list.resize(merged);
    }
    entries.swap(coarse);
    active.swap(used);
    active_count = used_count;
  }

  std::vector<std::uint32_t> ids(n, kU32Max);
  std::vector<std::uint32_t> out(n);
  std::uint64_t given = 0;
  for (std::size_t v = 0; v < n; ++v) {
    std::uint32_t& id = ids[membership[v]];
    if (id == kU32Max) {
      if (given >= kU32Max) return fail(ErrorCode::ResultBudgetExceeded, "community ID space exhausted");
      id = static_cast<std::uint32_t>(given++);
    }
    out[v] = id;
  }
  return out;
}

Result<std::vector<std::uint32_t>> k_core_cancellable(const NeighborLists& neighbors,
                                                      const types::ExecutionContext& context) {
  const std::size_t n = neighbors.size();
  std::vector<std::uint64_t> degree(n);
  std::vector<std::uint8_t> removed(n, 0);
  std::vector<std::uint32_t> core(n, 0);
  using Entry = std::pair<std::uint64_t, std::uint32_t>;
  std::vector<Entry> initial;
  initial.reserve(n);
  for (std::size_t u = 0; u < n; ++u) {
    degree[u] = neighbors[u].size();
    initial.emplace_back(degree[u], static_cast<std::uint32_t>(u));
  }
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap(std::greater<Entry>(), std::move(initial));
  std::uint64_t k = 0;
  while (!heap.empty()) {
    const auto [d, u] = heap.top();
    heap.pop();
    if (u % 1024 == 0) QV_CHECK(types::check_execution(context));
    if (removed[u] || d != degree[u]) continue;
    removed[u] = 1;
    k = std::max(k, d);
    if (k > kU32Max) return fail(ErrorCode::ResultBudgetExceeded, "core number overflow");
    core[u] = static_cast<std::uint32_t>(k);
    for (const std::uint32_t v : neighbors[u]) {
      if (removed[v]) continue;
      if (degree[v] > 0) --degree[v];
      heap.emplace(degree[v], v);
    }
  }
  return core;
}

Result<std::uint64_t> triangle_count_cancellable(const NeighborLists& neighbors,
                                                 const types::ExecutionContext& context) {
  std::uint64_t count = 0;
  for (std::size_t u = 0; u < neighbors.size(); ++u) {
    if (u % 256 == 0) QV_CHECK(types::check_execution(context));
    const auto& nu = neighbors[u];
    for (auto vi = above(nu, static_cast<std::uint32_t>(u)); vi != nu.end(); ++vi) {
      const auto& nv = neighbors[*vi];
      for (auto wi = above(nv, *vi); wi != nv.end(); ++wi) {
        if (!contains(nu, *wi)) continue;
        if (count == kU64Max) return fail(ErrorCode::ResultBudgetExceeded, "triangle count overflow");
        ++count;
      }
    }
  }
  return count;
}

Result<std::vector<double>> clustering_coefficient_cancellable(const NeighborLists& neighbors,
                                                               const types::ExecutionContext& context) {
  std::vector<double> out(neighbors.size(), 0.0);
  for (std::size_t u = 0; u < neighbors.size(); ++u) {
    if (u % 256 == 0) QV_CHECK(types::check_execution(context));
    const auto& nu = neighbors[u];
    const std::uint64_t d = nu.size();
    if (d <= 1) continue;
    std::uint64_t links = 0;
    for (std::size_t a = 0; a < nu.size(); ++a) {
      const auto& na = neighbors[nu[a]];
      for (std::size_t b = a + 1; b < nu.size(); ++b) {
        if (contains(na, nu[b]) && links != kU64Max) ++links;
      }
    }
    std::uint64_t pairs = 0;
    if (__builtin_mul_overflow(d, d - 1, &pairs)) pairs = kU64Max;
    out[u] = static_cast<double>(links) / static_cast<double>(pairs / 2);
  }
  return out;
}

}  // namespace qv::graph

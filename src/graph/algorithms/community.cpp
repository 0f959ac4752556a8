#include "graph/algorithms/community.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <queue>
#include <type_traits>
#include <utility>

namespace qv::graph {

using types::ErrorCode;
using types::fail;
using types::Result;

namespace {

// At most about this many adjacency entries are read between two polls of
// a Louvain pass.
constexpr std::uint64_t kLouvainPollEntries = std::uint64_t{1} << 16;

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

namespace {

// One level's graph. Row r stands for the r-th smallest label of the level
// before, so ascending rows and smaller-label ties decide as the labels
// themselves would. Each row's entries (neighbour row, weight) lie in one
// flat array, sorted by neighbour.
struct LevelGraph {
  std::vector<std::uint64_t> offsets{0};
  std::vector<std::uint32_t> targets;
  std::vector<std::uint64_t> weights;
  std::vector<std::uint8_t> active;  // rows that take part in local moving
  std::uint64_t active_count = 0;
  std::size_t rows() const { return offsets.size() - 1; }
};

// A community's total and, while one row is scored, the sum of that row's
// entries into it: side by side, so the score's read of the total finds the
// line the sum just wrote.
template <typename Acc>
struct CommunitySlot {
  Acc acc = 0;
  Acc tot = 0;
};

// Sums, for row i, the weight of its entries per neighbouring community
// (its self entry left out) into `slots[x].acc`, indexed by community, and lists each
// community it reaches once in `touched`; returns how many. Every entry
// weighs at least 1, so a community is new while its sum is 0. No sum can
// overflow: together they are at most k[i], which was summed with a check.
template <typename Acc>
Result<std::size_t> sum_by_community(const LevelGraph& g, std::size_t i, const std::uint32_t* of,
                                     CommunitySlot<Acc>* slots, std::uint32_t* touched,
                                     const types::ExecutionContext& context) {
  const std::uint32_t* targets = g.targets.data();
  const std::uint64_t* weights = g.weights.data();
  const std::uint64_t begin = g.offsets[i];
  const std::uint64_t end = g.offsets[i + 1];
  std::size_t count = 0;
  // A row of many entries is polled within, once every so many.
  for (std::uint64_t chunk = begin; chunk < end; chunk += kLouvainPollEntries) {
    if (chunk != begin) QV_CHECK(types::check_execution(context));
    const std::uint64_t stop = std::min(end, chunk + kLouvainPollEntries);
    for (std::uint64_t e = chunk; e < stop; ++e) {
      // The community of a row a few entries ahead is fetched while this
      // one sums: on a fine level the communities lie far apart.
      if (e + 8 < stop) __builtin_prefetch(&of[targets[e + 8]]);
      const std::uint32_t j = targets[e];
      if (j == i) continue;
      const std::uint32_t x = of[j];
      // Written always, kept only when new: no branch on the community.
      touched[count] = x;
      count += slots[x].acc == 0 ? 1 : 0;
      slots[x].acc += static_cast<Acc>(weights[e]);
    }
  }
  return count;
}

// Moves each active row to the neighbouring community of greatest gain
// until a pass moves nothing; `community` ends as each row's label. With
// `Narrow` every weight and total is below 2^31: the sums fit 32 bits and
// the gains are exact signed 64-bit values.
template <bool Narrow>
Result<void> move_until_stable(const LevelGraph& g, std::vector<std::uint32_t>& community,
                               const std::vector<std::uint64_t>& degrees, const std::vector<std::uint64_t>& totals,
                               std::uint64_t m2, const types::ExecutionContext& context) {
  using Acc = std::conditional_t<Narrow, std::uint32_t, std::uint64_t>;
  const std::size_t n = g.rows();
  // Degrees and totals in the width of the sums: half the cache on a fine
  // level when narrow.
  const std::vector<Acc> k(degrees.begin(), degrees.end());
  // Per community its total, and the sum of one row's entries into it, 0
  // between rows.
  std::vector<CommunitySlot<Acc>> slots(n);
  for (std::size_t x = 0; x < n; ++x) slots[x].tot = static_cast<Acc>(totals[x]);
  const std::uint64_t entry_count = g.targets.size();
  std::uint64_t widest = 0;
  for (std::size_t i = 0; i < n; ++i) widest = std::max(widest, g.offsets[i + 1] - g.offsets[i]);
  std::vector<std::uint32_t> touched(widest + 1);
  // A row is evaluated again only when something its choice reads has
  // changed since it last chose. `dirty` holds the rows to evaluate, read in
  // ascending order while the pass sets bits behind and ahead of it, as
  // later rows of a pass see the new state; skipping a clean row leaves
  // every pass as a full pass would. Members per community are linked
  // lists, so the rows a changed total concerns can be listed.
  std::vector<std::uint64_t> dirty((n + 63) / 64, 0);
  std::vector<std::uint32_t> first_member(n), next_member(n, kU32Max), prev_member(n, kU32Max);
  for (std::size_t i = 0; i < n; ++i) {
    if (g.active[i]) dirty[i / 64] |= std::uint64_t{1} << (i % 64);
    first_member[i] = g.active[i] ? static_cast<std::uint32_t>(i) : kU32Max;
  }
  auto mark = [&](std::uint32_t v) { dirty[v / 64] |= std::uint64_t{1} << (v % 64); };
  auto mark_all = [&] {
    for (std::size_t v = 0; v < n; ++v)
      if (g.active[v]) mark(static_cast<std::uint32_t>(v));
  };
  // Marking stops once it has cost more than a pass over every entry; from
  // then on everything is marked instead.
  const std::uint64_t mark_budget = entry_count + n;
  std::uint64_t marked = 0;
  bool all_marked = false;
  // Marks per move, as last measured: a pass whose moves would cost more
  // than the budget to mark skips marking and marks everything at once.
  double marks_per_move = 0;
  std::uint64_t last_moves = 0;
  bool ended_all_marked = false;
  // A community that lost weight scores higher for the rows next to it; its
  // own members score their stay higher too, so only its members'
  // neighbours can change their minds.
  auto mark_neighbours_of = [&](std::uint32_t x) {
    for (std::uint32_t v = first_member[x]; v != kU32Max && !all_marked; v = next_member[v]) {
      marked += 1 + (g.offsets[v + 1] - g.offsets[v]);
      for (std::uint64_t e = g.offsets[v]; e < g.offsets[v + 1]; ++e) mark(g.targets[e]);
      if (marked > mark_budget) all_marked = true;
    }
  };
  // A community that gained weight scores lower for everyone: only its
  // members, whose stay it prices, can change their minds.
  auto mark_members_of = [&](std::uint32_t x) {
    for (std::uint32_t v = first_member[x]; v != kU32Max && !all_marked; v = next_member[v]) {
      mark(v);
      if (++marked > mark_budget) all_marked = true;
    }
  };
  for (;;) {
    std::uint64_t moves = 0;
    marked = 0;
    // When the last pass ended with everything marked, every row is marked
    // already: whether this pass marks is only a question of cost.
    all_marked =
        ended_all_marked && marks_per_move * static_cast<double>(last_moves) > static_cast<double>(mark_budget);
    const bool measured = !all_marked;
    std::uint64_t moves_marked = 0;
    std::size_t next_check = 0;
    // Entries read and marks made since the last poll: a row of a coarse
    // level can hold most of the graph's entries.
    std::uint64_t since_poll = 0;
    for (std::size_t word = 0; word < dirty.size(); ++word) {
      // Bits set behind the cursor wait for the next pass.
      std::uint64_t ahead = ~std::uint64_t{0};
      while ((dirty[word] & ahead) != 0) {
        const int bit = std::countr_zero(dirty[word] & ahead);
        const std::size_t i = word * 64 + static_cast<std::size_t>(bit);
        dirty[word] &= ~(std::uint64_t{1} << bit);
        ahead = bit == 63 ? 0 : ~std::uint64_t{0} << (bit + 1);
        if (i >= next_check || since_poll >= kLouvainPollEntries) {
          QV_CHECK(types::check_execution(context));
          next_check = (i / 256 + 1) * 256;
          since_poll = 0;
        }
        if (!g.active[i]) continue;
        const std::uint32_t c = community[i];
        since_poll += g.offsets[i + 1] - g.offsets[i];
        const std::size_t count =
            QV_TRY(sum_by_community(g, i, community.data(), slots.data(), touched.data(), context));
        const Acc ki = k[i];
        const std::uint64_t tot_without = slots[c].tot >= ki ? slots[c].tot - ki : 0;
        const std::uint64_t k_in_c = slots[c].acc;
        // The best of the communities reached, starting from i alone in c;
        // the greatest gain wins and the smaller community among equals, so
        // the order of `touched` decides nothing.
        std::uint32_t best = c;
        bool moves_out = false;
        if constexpr (Narrow) {
          const auto score = [&](std::uint64_t k_in, std::uint64_t t) {
            return static_cast<std::int64_t>(m2 * k_in) - static_cast<std::int64_t>(std::uint64_t{ki} * t);
          };
          std::int64_t best_score = score(0, tot_without);
          for (std::size_t t = 0; t < count; ++t) {
            const std::uint32_t x = touched[t];
            const std::int64_t s = score(slots[x].acc, x == c ? tot_without : slots[x].tot);
            slots[x].acc = 0;
            if (s > best_score || (s == best_score && x < best)) {
              best = x;
              best_score = s;
            }
          }
          moves_out = best != c && best_score > score(k_in_c, tot_without);
        } else {
          Gain best_gain = gain_of(m2, 0, ki, tot_without);
          for (std::size_t t = 0; t < count; ++t) {
            const std::uint32_t x = touched[t];
            const Gain s = gain_of(m2, slots[x].acc, ki, x == c ? tot_without : slots[x].tot);
            slots[x].acc = 0;
            if (greater(s, best_gain) || (equal(s, best_gain) && x < best)) {
              best = x;
              best_gain = s;
            }
          }
          moves_out = best != c && greater(best_gain, gain_of(m2, k_in_c, ki, tot_without));
        }
        if (!moves_out) continue;
        if (slots[c].tot < ki) return fail(ErrorCode::Internal, "Louvain source community weight underflow");
        slots[c].tot -= ki;
        if (__builtin_add_overflow(slots[best].tot, ki, &slots[best].tot)) {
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
        // Both totals changed, and i's community: whatever may now choose
        // otherwise is evaluated again. A gain falls as its community's
        // total grows, and a row stays unless another candidate beats its
        // own community.
        if (!all_marked) {
          const std::uint64_t marked_before = marked;
          for (std::uint64_t e = g.offsets[i]; e < g.offsets[i + 1]; ++e) mark(g.targets[e]);
          mark_neighbours_of(c);
          mark_members_of(best);
          moves_marked = moves;
          if (all_marked) mark_all();
          since_poll += (g.offsets[i + 1] - g.offsets[i]) + (marked - marked_before);
        }
      }
    }
    if (moves == 0) return {};
    if (measured && moves_marked > 0) {
      marks_per_move = static_cast<double>(marked) / static_cast<double>(moves_marked);
    }
    last_moves = moves;
    // Rows evaluated after everything was marked may have been changed
    // again behind them: the next pass is a full one.
    if (all_marked) mark_all();
    ended_all_marked = all_marked;
  }
}

// Moves each active row to the neighbouring community of greatest gain
// until a pass moves nothing; `community` ends as each row's label.
Result<void> local_moving(const LevelGraph& g, std::vector<std::uint32_t>& community, bool allow_narrow,
                          const types::ExecutionContext& context) {
  const std::size_t n = g.rows();
  community.resize(n);
  std::vector<std::uint64_t> k(n), tot(n);
  std::uint64_t m2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    community[i] = static_cast<std::uint32_t>(i);
    std::uint64_t sum = 0;
    for (std::uint64_t e = g.offsets[i]; e < g.offsets[i + 1]; ++e) {
      if (__builtin_add_overflow(sum, g.weights[e], &sum)) {
        return fail(ErrorCode::ResultBudgetExceeded, "Louvain neighboring-community weight overflow");
      }
    }
    k[i] = sum;
    tot[i] = sum;
    if (__builtin_add_overflow(m2, sum, &m2)) {
      return fail(ErrorCode::ResultBudgetExceeded, "Louvain coarse edge weight overflow");
    }
  }
  if (m2 == 0) return {};
  // Degrees, link weights and community totals are all parts of m2 (the
  // totals always sum to it), so below 2^31 no gain needs 128 bits.
  if (allow_narrow && m2 < (std::uint64_t{1} << 31)) return move_until_stable<true>(g, community, k, tot, m2, context);
  return move_until_stable<false>(g, community, k, tot, m2, context);
}

// The next level: one row per label in use (ascending), weights between
// them summed. A label is in use when an active row holds it or an entry
// reaches a row holding it; rows no active row holds stay inactive.
// `row_of` maps each label to its new row (kU32Max when dropped).
Result<LevelGraph> coarsen(const LevelGraph& g, const std::vector<std::uint32_t>& community,
                           std::vector<std::uint32_t>& row_of, const types::ExecutionContext& context) {
  const std::size_t n = g.rows();
  std::vector<std::uint8_t> used(n, 0), kept(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (!g.active[i]) continue;
    used[community[i]] = 1;
    kept[community[i]] = 1;
    for (std::uint64_t e = g.offsets[i]; e < g.offsets[i + 1]; ++e) kept[community[g.targets[e]]] = 1;
  }
  row_of.assign(n, kU32Max);
  LevelGraph out;
  std::uint32_t rows = 0;
  for (std::size_t x = 0; x < n; ++x) {
    if (!kept[x]) continue;
    row_of[x] = rows++;
    out.active.push_back(used[x]);
    out.active_count += used[x];
  }
  // Each row's new row, read once per entry below.
  std::vector<std::uint32_t> new_row(n);
  for (std::size_t i = 0; i < n; ++i) new_row[i] = row_of[community[i]];
  // The active rows grouped by their label's new row, ascending within.
  std::vector<std::uint32_t> member_offsets(rows + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (g.active[i]) ++member_offsets[new_row[i] + 1];
  }
  for (std::uint32_t r = 0; r < rows; ++r) member_offsets[r + 1] += member_offsets[r];
  std::vector<std::uint32_t> members(member_offsets[rows]);
  {
    std::vector<std::uint32_t> cursor(member_offsets.begin(), member_offsets.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
      if (g.active[i]) members[cursor[new_row[i]]++] = static_cast<std::uint32_t>(i);
    }
  }
  // Each new row's weights summed per target in a dense array (every
  // weight is at least 1, so a target is new while its sum is 0); only the
  // distinct targets are sorted.
  std::vector<std::uint64_t> sum(rows, 0);
  std::vector<std::uint32_t> touched;
  out.offsets.assign(rows + 1, 0);
  std::uint64_t since_poll = 0;
  for (std::uint32_t r = 0; r < rows; ++r) {
    if (r % 256 == 0 || since_poll >= kLouvainPollEntries) {
      QV_CHECK(types::check_execution(context));
      since_poll = 0;
    }
    touched.clear();
    for (std::uint32_t m = member_offsets[r]; m < member_offsets[r + 1]; ++m) {
      const std::uint32_t i = members[m];
      since_poll += g.offsets[i + 1] - g.offsets[i];
      for (std::uint64_t e = g.offsets[i]; e < g.offsets[i + 1]; ++e) {
        const std::uint32_t y = new_row[g.targets[e]];
        if (sum[y] == 0) touched.push_back(y);
        if (__builtin_add_overflow(sum[y], g.weights[e], &sum[y])) {
          return fail(ErrorCode::ResultBudgetExceeded, "Louvain coarse edge weight overflow");
        }
      }
    }
    std::sort(touched.begin(), touched.end());
    for (const std::uint32_t y : touched) {
      out.targets.push_back(y);
      out.weights.push_back(sum[y]);
      sum[y] = 0;
    }
    out.offsets[r + 1] = out.targets.size();
  }
  return out;
}

}  // namespace

namespace {

Result<std::vector<std::uint32_t>> louvain_run(const NeighborLists& neighbors, bool allow_narrow,
                                               const types::ExecutionContext& context) {
  const std::size_t n = neighbors.size();
  LevelGraph g;
  for (const auto& list : neighbors) {
    g.targets.insert(g.targets.end(), list.begin(), list.end());
    g.offsets.push_back(g.targets.size());
    g.active.push_back(list.empty() ? 0 : 1);
    g.active_count += list.empty() ? 0 : 1;
  }
  g.weights.assign(g.targets.size(), 1);
  // Each row's label at the current level; kU32Max for a row that no level
  // after the first keeps, which stays a community of its own.
  std::vector<std::uint32_t> membership(n);
  for (std::size_t i = 0; i < n; ++i) membership[i] = static_cast<std::uint32_t>(i);
  std::vector<std::uint32_t> community, row_of;
  for (;;) {
    QV_CHECK(types::check_execution(context));
    QV_CHECK(local_moving(g, community, allow_narrow, context));
    for (auto& m : membership)
      if (m != kU32Max) m = community[m];
    std::uint64_t used_count = 0;
    {
      std::vector<std::uint8_t> used(g.rows(), 0);
      for (std::size_t i = 0; i < g.rows(); ++i) {
        if (g.active[i] && !used[community[i]]) {
          used[community[i]] = 1;
          ++used_count;
        }
      }
    }
    if (used_count == g.active_count || used_count < 2) break;
    LevelGraph next = QV_TRY(coarsen(g, community, row_of, context));
    for (auto& m : membership)
      if (m != kU32Max) m = row_of[m];
    g = std::move(next);
  }

  std::vector<std::uint32_t> ids(g.rows(), kU32Max);
  std::vector<std::uint32_t> out(n);
  std::uint64_t given = 0;
  for (std::size_t v = 0; v < n; ++v) {
    std::uint32_t own = kU32Max;
    std::uint32_t& id = membership[v] == kU32Max ? own : ids[membership[v]];
    if (id == kU32Max) {
      if (given >= kU32Max) return fail(ErrorCode::ResultBudgetExceeded, "community ID space exhausted");
      id = static_cast<std::uint32_t>(given++);
    }
    out[v] = id;
  }
  return out;
}

}  // namespace

Result<std::vector<std::uint32_t>> louvain_cancellable(const NeighborLists& neighbors,
                                                       const types::ExecutionContext& context) {
  return louvain_run(neighbors, true, context);
}

Result<std::vector<std::uint32_t>> detail::louvain_wide_gains_cancellable(const NeighborLists& neighbors,
                                                                          const types::ExecutionContext& context) {
  return louvain_run(neighbors, false, context);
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

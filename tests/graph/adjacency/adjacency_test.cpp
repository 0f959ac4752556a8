#include "graph/adjacency/adjacency.h"
#include "graph/adjacency/csr.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

namespace qv::graph::adjacency_tests {
using qv::types::ErrorCode;

namespace {

// A view of the given words in a fresh host allocation.
SharedFlat<std::uint32_t> shared_words(std::vector<std::uint32_t> words) {
  auto block = HostAllocation::create(words.size() * 4 + 4);
  if (!words.empty()) std::memcpy(block->data(), words.data(), words.size() * 4);
  return SharedFlat<std::uint32_t>::new_(SharedAllocationRef(block.get()), 0, words.size()).value();
}

std::vector<std::uint32_t> vec(std::span<const std::uint32_t> s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(Csr, BuildOwned) {
  const struct {
    std::uint64_t nodes;
    std::vector<EdgeTriple> triples;
    std::vector<std::uint32_t> offsets, neighbors, edges;
  } cases[] = {
      {0, {}, {0}, {}, {}},
      {3, {}, {0, 0, 0, 0}, {}, {}},
      {3, {{1, 2, 7}, {0, 2, 5}, {1, 0, 9}, {1, 0, 3}}, {0, 1, 4, 4}, {2, 0, 0, 2}, {5, 3, 9, 7}},
      // Parallel and identical triples are kept.
      {2, {{0, 1, 4}, {0, 1, 4}, {0, 1, 2}, {1, 1, 0}}, {0, 3, 4}, {1, 1, 1, 1}, {2, 4, 4, 0}},
  };
  for (const auto& c : cases) {
    auto csr = Csr::build_owned(c.nodes, c.triples);
    ASSERT_TRUE(csr.has_value());
    EXPECT_EQ(vec(csr->offsets()), c.offsets);
    EXPECT_EQ(vec(csr->neighbors()), c.neighbors);
    EXPECT_EQ(vec(csr->edges()), c.edges);
    EXPECT_EQ(csr->row_count(), c.nodes);
  }
  const Csr empty;
  EXPECT_TRUE(empty.offsets().empty());
  EXPECT_EQ(empty.row_count(), 0u);
}

// Builds of a million entries and more take the two-pass path (entries
// partitioned by blocks of rows first); each shape must give the same columns
// as sorting all triples.
TEST(Csr, LargeBuildsMatchSortedTriples) {
  std::uint64_t s = 0x9e3779b97f4a7c15ull;
  const auto next = [&s] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  const struct {
    const char* name;
    std::uint32_t nodes;
    std::uint32_t hub_share;     // in 16ths: entries from row 0 rather than a random row
    std::uint32_t edge_modulus;  // repeats edge numbers, so identical triples occur
  } shapes[] = {
      {"uniform", 100'000, 0, 0},
      {"hub", 100'000, 8, 0},
      {"sparse rows", 3'000'000, 0, 0},
      {"few rows", 3, 0, 0},
      {"repeated triples", 1'000, 0, 50'000},
  };
  const std::uint32_t m = (1u << 20) + 12'345;
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::vector<EdgeTriple> triples(m);
    for (std::uint32_t i = 0; i < m; ++i) {
      const std::uint64_t r = next();
      const bool hub = (r & 15) < shape.hub_share;
      triples[i] = {hub ? 0u : static_cast<std::uint32_t>((r >> 4) % shape.nodes),
                    static_cast<std::uint32_t>((r >> 36) % shape.nodes),
                    shape.edge_modulus ? i % shape.edge_modulus : m - i};
    }
    for (const bool reversed : {false, true}) {
      auto csr = Csr::build_from(shape.nodes, triples, reversed);
      ASSERT_TRUE(csr.has_value());
      std::vector<EdgeTriple> sorted = triples;
      if (reversed)
        for (EdgeTriple& t : sorted) std::swap(t.source, t.target);
      std::sort(sorted.begin(), sorted.end(), [](const EdgeTriple& a, const EdgeTriple& b) {
        return std::tie(a.source, a.target, a.edge) < std::tie(b.source, b.target, b.edge);
      });
      const auto offsets = csr->offsets();
      const auto neighbors = csr->neighbors();
      const auto edges = csr->edges();
      ASSERT_EQ(offsets.size(), shape.nodes + 1u);
      ASSERT_EQ(neighbors.size(), m);
      std::uint32_t row = 0;
      for (std::uint32_t i = 0; i < m; ++i) {
        while (offsets[row + 1] <= i) ++row;
        ASSERT_EQ((EdgeTriple{row, neighbors[i], edges[i]}), sorted[i]) << "entry " << i;
      }
      EXPECT_EQ(offsets.back(), m);
    }
  }
}

TEST(Csr, BuildOwnedErrors) {
  const struct {
    std::uint64_t nodes;
    std::vector<EdgeTriple> triples;
    const char* message;
  } cases[] = {
      {3, {{3, 0, 0}}, "adjacency source is out of bounds"},
      {3, {{0, 3, 0}}, "adjacency target is out of bounds"},
      // A bad source is reported even when a bad target comes first.
      {3, {{0, 9, 0}, {5, 0, 1}}, "adjacency source is out of bounds"},
      {0, {{0, 0, 0}}, "adjacency source is out of bounds"},
  };
  for (const auto& c : cases) {
    auto csr = Csr::build_owned(c.nodes, c.triples);
    ASSERT_FALSE(csr.has_value());
    EXPECT_EQ(csr.error().code(), ErrorCode::InvalidData);
    EXPECT_EQ(csr.error().message(), c.message);
  }
  auto huge = Csr::build_owned((std::uint64_t{1} << 32) + 1, {});
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().code(), ErrorCode::ResultBudgetExceeded);
}

// A build of many entries (side by side) reports what the small one does:
// a bad source wherever it is, else a bad target.
TEST(Csr, LargeBuildErrors) {
  constexpr std::uint32_t kNodes = 1'000;
  constexpr std::uint32_t kEntries = (1u << 20) + 777;
  const struct {
    const char* name;
    std::vector<std::pair<std::uint32_t, EdgeTriple>> damage;  // entry, triple put there
    const char* message;
  } cases[] = {
      {"sound", {}, nullptr},
      {"bad source last", {{kEntries - 1, {kNodes, 0, 0}}}, "adjacency source is out of bounds"},
      {"bad target first", {{0, {0, kNodes + 5, 0}}}, "adjacency target is out of bounds"},
      {"bad target before a bad source",
       {{10, {1, kNodes, 0}}, {900'000, {kNodes + 1, 2, 0}}},
       "adjacency source is out of bounds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<EdgeTriple> triples(kEntries);
    for (std::uint32_t i = 0; i < kEntries; ++i) triples[i] = {i % kNodes, (i * 7) % kNodes, i};
    for (const auto& [at, t] : c.damage) triples[at] = t;
    for (const bool reversed : {false, true}) {
      auto csr = Csr::build_from(kNodes, triples, reversed);
      if (c.message == nullptr) {
        EXPECT_TRUE(csr.has_value());
        continue;
      }
      ASSERT_FALSE(csr.has_value());
      EXPECT_EQ(csr.error().code(), ErrorCode::InvalidData);
      // Reversed, sources and targets trade places, and so do their errors.
      const bool source_bad = std::ranges::any_of(
          c.damage, [&](const auto& d) { return (reversed ? d.second.target : d.second.source) >= kNodes; });
      EXPECT_EQ(csr.error().message(),
                source_bad ? "adjacency source is out of bounds" : "adjacency target is out of bounds");
    }
  }
}

TEST(Csr, FromShared) {
  auto csr = Csr::from_shared(shared_words({0, 1, 3}), shared_words({2, 0, 1}), shared_words({7, 8, 9}));
  ASSERT_TRUE(csr.has_value());
  EXPECT_TRUE(csr->offsets_column().is_shared());
  EXPECT_EQ(vec(csr->neighbors()), (std::vector<std::uint32_t>{2, 0, 1}));  // kept as given
  EXPECT_EQ(csr->row_count(), 2u);

  const struct {
    std::vector<std::uint32_t> offsets, neighbors, edges;
  } bad[] = {
      {{}, {}, {}},              // no offsets
      {{1, 1}, {0}, {0}},        // first offset not 0
      {{0, 2, 1}, {0}, {0}},     // decreasing
      {{0, 1}, {0, 1}, {0, 1}},  // last offset short of the entries
      {{0, 2}, {0, 1}, {0}},     // entry columns of different lengths
  };
  for (const auto& c : bad) {
    auto r = Csr::from_shared(shared_words(c.offsets), shared_words(c.neighbors), shared_words(c.edges));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ErrorCode::CorruptStorage);
    EXPECT_EQ(r.error().message(), "shared adjacency columns are structurally inconsistent");
  }
}

TEST(Csr, RebaseOffsetsExtension) {
  const auto base = [] { return *Csr::build_owned(2, {{0, 1, 0}, {1, 0, 1}}); };  // offsets 0, 1, 2
  Csr csr = base();
  ASSERT_TRUE(csr.rebase_cow_offsets_extension(shared_words({0, 1, 2, 2, 2})).has_value());
  EXPECT_EQ(csr.row_count(), 4u);
  EXPECT_TRUE(csr.offsets_column().is_shared());
  EXPECT_EQ(vec(csr.neighbors()), (std::vector<std::uint32_t>{1, 0}));

  const std::vector<std::uint32_t> refused[] = {
      {0, 1, 2, 3},  // an entry put into an added row
      {0, 1},        // shorter than the current offsets
      {0, 1, 3},     // the existing rows end elsewhere
  };
  for (const auto& words : refused) {
    Csr c = base();
    auto r = c.rebase_cow_offsets_extension(shared_words(words));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ErrorCode::CorruptStorage);
    EXPECT_EQ(r.error().message(), "COW adjacency extension changes the empty row boundary");
    EXPECT_EQ(vec(c.offsets()), (std::vector<std::uint32_t>{0, 1, 2}));
  }
  Csr empty;
  auto r = empty.rebase_cow_offsets_extension(shared_words({0}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "cold adjacency offsets are empty");
}

TEST(Csr, RowRangeRefusesMalformedRows) {
  const Csr csr = Csr::from_columns({0, 2, 1, 9}, {1, 2}, {0});
  const CsrView v = csr.view();
  std::uint32_t b = 0, e = 0;
  EXPECT_FALSE(v.row_range(0, b, e));  // past the shorter edges column
  EXPECT_FALSE(v.row_range(1, b, e));  // decreasing
  EXPECT_FALSE(v.row_range(2, b, e));  // past both
  EXPECT_FALSE(v.row_range(3, b, e));  // no end offset
  const Csr ok = Csr::from_columns({0, 1, 2}, {1, 0}, {5, 6});
  ASSERT_TRUE(ok.view().row_range(1, b, e));
  EXPECT_EQ(b, 1u);
  EXPECT_EQ(e, 2u);
}

namespace {

using Entries = std::vector<NeighborEdge>;

Entries out_of(const Adjacency& a, std::uint32_t row) {
  Entries e{{99, 99}};  // expansion clears what it is given
  a.expand_out(row, e);
  return e;
}
Entries in_of(const Adjacency& a, std::uint32_t row) {
  Entries e{{99, 99}};
  a.expand_in(row, e);
  return e;
}

// Rows 0..2 compacted: 0 -> 1 (edge 0), 0 -> 2 (edge 1), 1 -> 2 (edge 2).
Adjacency compacted() {
  Adjacency a;
  const EdgeTriple triples[] = {{0, 1, 0}, {0, 2, 1}, {1, 2, 2}};
  EXPECT_TRUE(a.compact(3, triples).has_value());
  return a;
}

}  // namespace

TEST(Adjacency, EmptyAndCompacted) {
  const Adjacency empty;
  EXPECT_EQ(empty.outgoing().offsets().size(), 0u);
  EXPECT_TRUE(out_of(empty, 0).empty());
  EXPECT_TRUE(empty.delta_rows()->outgoing_rows.len() == 0);

  const Adjacency a = compacted();
  EXPECT_EQ(out_of(a, 0), (Entries{{1, 0}, {2, 1}}));
  EXPECT_EQ(in_of(a, 2), (Entries{{0, 1}, {1, 2}}));
  EXPECT_TRUE(out_of(a, 2).empty());
  EXPECT_TRUE(out_of(a, 7).empty());  // beyond the compacted rows
}

TEST(Adjacency, UnchangedRowKeepsStoredOrder) {
  // A row stored out of (neighbor, edge) order is handed out as stored.
  const Adjacency a(Csr::from_columns({0, 2}, {5, 2}, {1, 3}), Csr(), DeltaLog());
  EXPECT_EQ(out_of(a, 0), (Entries{{5, 1}, {2, 3}}));
}

TEST(Adjacency, LoggedChangesMerge) {
  Adjacency a = compacted();
  a.append_delta(AdjacencyDelta::insert(0, 4, 11));
  EXPECT_EQ(out_of(a, 0), (Entries{{1, 0}, {2, 1}, {4, 11}}));
  EXPECT_EQ(in_of(a, 4), (Entries{{0, 11}}));  // row 4 exists only in the log

  // Delete a compacted pair and insert it again: listed once.
  a.append_delta(AdjacencyDelta::remove(0, 1, 0));
  EXPECT_EQ(out_of(a, 0), (Entries{{2, 1}, {4, 11}}));
  EXPECT_EQ(in_of(a, 1), Entries{});
  a.append_delta(AdjacencyDelta::insert(0, 1, 0));
  EXPECT_EQ(out_of(a, 0), (Entries{{1, 0}, {2, 1}, {4, 11}}));

  // Insert then delete a new pair: gone.
  a.append_delta(AdjacencyDelta::insert(1, 0, 12));
  a.append_delta(AdjacencyDelta::remove(1, 0, 12));
  EXPECT_EQ(out_of(a, 1), (Entries{{2, 2}}));
  EXPECT_EQ(in_of(a, 0), Entries{});

  // A self-loop shows in both directions of its row.
  a.append_delta(AdjacencyDelta::insert(2, 2, 13));
  EXPECT_EQ(out_of(a, 2), (Entries{{2, 13}}));
  EXPECT_EQ(in_of(a, 2), (Entries{{0, 1}, {1, 2}, {2, 13}}));
  EXPECT_EQ(a.deltas().len(), 6u);
}

TEST(Adjacency, IndexBuiltLazilyOrKeptCurrent) {
  // Appends before the first expansion and after it give the same index.
  Adjacency lazy = compacted();
  Adjacency eager = compacted();
  (void)eager.delta_rows();
  const AdjacencyDelta log[] = {AdjacencyDelta::insert(0, 2, 5), AdjacencyDelta::remove(0, 2, 1),
                                AdjacencyDelta::insert(2, 0, 6)};
  for (const auto& d : log) {
    lazy.append_delta(d);
    eager.append_delta(d);
  }
  for (std::uint32_t r = 0; r < 3; ++r) {
    EXPECT_EQ(out_of(lazy, r), out_of(eager, r));
    EXPECT_EQ(in_of(lazy, r), in_of(eager, r));
  }
  EXPECT_EQ(out_of(lazy, 0), (Entries{{1, 0}, {2, 5}}));
}

TEST(Adjacency, CopiesAreIndependent) {
  Adjacency a = compacted();
  (void)a.delta_rows();
  Adjacency b = a;
  b.append_delta(AdjacencyDelta::insert(1, 0, 9));
  EXPECT_EQ(out_of(a, 1), (Entries{{2, 2}}));
  EXPECT_EQ(out_of(b, 1), (Entries{{0, 9}, {2, 2}}));
  EXPECT_EQ(a.deltas().len(), 0u);
}

TEST(Adjacency, MalformedCompactedRowContributesNothing) {
  // Row 0's end offset lies past the neighbor column.
  Adjacency a(Csr::from_columns({0, 3, 3}, {1}, {0}), Csr(), DeltaLog());
  EXPECT_TRUE(out_of(a, 0).empty());
  a.append_delta(AdjacencyDelta::insert(0, 1, 4));
  EXPECT_EQ(out_of(a, 0), (Entries{{1, 4}}));
}

TEST(Adjacency, Compact) {
  Adjacency a = compacted();
  a.append_delta(AdjacencyDelta::insert(2, 0, 3));
  const EdgeTriple remaining[] = {{1, 2, 2}, {2, 0, 3}};
  ASSERT_TRUE(a.compact(3, remaining).has_value());
  EXPECT_EQ(a.deltas().len(), 0u);
  EXPECT_EQ(out_of(a, 0), Entries{});
  EXPECT_EQ(out_of(a, 2), (Entries{{0, 3}}));
  EXPECT_EQ(in_of(a, 0), (Entries{{2, 3}}));
  EXPECT_EQ(vec(a.outgoing().offsets()), (std::vector<std::uint32_t>{0, 0, 1, 2}));

  // A failing build leaves the adjacency as it was.
  const EdgeTriple bad[] = {{5, 0, 0}};
  auto r = a.compact(3, bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "adjacency source is out of bounds");
  EXPECT_EQ(out_of(a, 2), (Entries{{0, 3}}));
}

// The kept figure follows every change of the value it was taken of, and
// of the rows asked about; a copy keeps its own.
TEST(Adjacency, LargestDegreeFollowsChanges) {
  Adjacency a = compacted();  // every row has two entries
  EXPECT_EQ(a.largest_degree(3), 2u);
  EXPECT_EQ(a.largest_degree(0), 0u);
  Adjacency b = a;
  b.append_delta(AdjacencyDelta::insert(0, 2, 5));
  EXPECT_EQ(b.largest_degree(3), 3u);
  EXPECT_EQ(b.largest_degree(2), 3u);
  EXPECT_EQ(a.largest_degree(3), 2u);
  b.append_delta(AdjacencyDelta::insert(2, 2, 6));  // a self-loop counts in both directions
  EXPECT_EQ(b.largest_degree(3), 5u);
  const EdgeTriple remaining[] = {{1, 2, 2}};
  ASSERT_TRUE(b.compact(3, remaining).has_value());
  EXPECT_EQ(b.largest_degree(3), 1u);
}

// Each direction's figure is its own row's most: a row with the most
// outgoing entries need not have the most incoming, nor the most of both.
TEST(Adjacency, LargestDegreesPerDirection) {
  struct Case {
    const char* name;
    std::vector<EdgeTriple> edges;  // (source, target, edge)
    std::uint64_t outgoing, incoming, both;
  };
  const std::vector<Case> cases = {
      {"none", {}, 0, 0, 0},
      {"a star out of row 0", {{0, 1, 0}, {0, 2, 1}, {0, 3, 2}}, 3, 1, 3},
      {"a star into row 3", {{0, 3, 0}, {1, 3, 1}, {2, 3, 2}}, 1, 3, 3},
      // Row 1: one in, two out (3); row 3: three in; row 0: two out.
      {"mixed rows", {{0, 1, 0}, {0, 3, 1}, {1, 2, 2}, {1, 3, 3}, {2, 3, 4}}, 2, 3, 3},
      {"a self-loop counts each way", {{2, 2, 0}, {2, 1, 1}}, 2, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Adjacency a;
    ASSERT_TRUE(a.compact(4, c.edges).has_value());
    const auto d = a.largest_degrees(4);
    EXPECT_EQ(d.outgoing, c.outgoing);
    EXPECT_EQ(d.incoming, c.incoming);
    EXPECT_EQ(d.both, c.both);
    EXPECT_EQ(a.largest_degree(4), c.both);
    // The same through the log of changes.
    Adjacency logged;
    ASSERT_TRUE(logged.compact(4, {}).has_value());
    for (const EdgeTriple& e : c.edges) logged.append_delta(AdjacencyDelta::insert(e.source, e.target, e.edge));
    const auto l = logged.largest_degrees(4);
    EXPECT_EQ(l.outgoing, c.outgoing);
    EXPECT_EQ(l.incoming, c.incoming);
    EXPECT_EQ(l.both, c.both);
  }
}

TEST(DeltaRows, RowsInLogOrderAcrossChunks) {
  // Rows on both sides of a chunk boundary, a far row and a self-loop.
  const std::uint32_t far = 4'000'000'000u;
  const AdjacencyDelta log[] = {
      AdjacencyDelta::insert(255, 256, 1), AdjacencyDelta::insert(256, 255, 2), AdjacencyDelta::insert(255, far, 3),
      AdjacencyDelta::remove(255, 256, 1), AdjacencyDelta::insert(far, far, 4),
  };
  DeltaRows rows;
  for (const auto& d : log) rows.append(d);
  EXPECT_EQ(rows.outgoing_list(255), (std::vector<AdjacencyDelta>{log[0], log[2], log[3]}));
  EXPECT_EQ(rows.incoming_list(256), (std::vector<AdjacencyDelta>{log[0], log[3]}));
  EXPECT_EQ(rows.outgoing_list(256), (std::vector<AdjacencyDelta>{log[1]}));
  EXPECT_EQ(rows.incoming_list(far), (std::vector<AdjacencyDelta>{log[2], log[4]}));
  EXPECT_EQ(rows.outgoing_list(far), (std::vector<AdjacencyDelta>{log[4]}));
  EXPECT_TRUE(rows.outgoing_list(0).empty());
  EXPECT_TRUE(rows.incoming_list(far - 1).empty());
  EXPECT_EQ(rows.outgoing_rows.len(), 3u);
  EXPECT_EQ(rows.incoming_rows.len(), 3u);
}

TEST(DeltaRows, CopiesDoNotSeeEachOthersAppends) {
  DeltaRows a;
  a.append(AdjacencyDelta::insert(1, 2, 0));
  DeltaRows b = a;
  // Same rows, same chunk and same entry page in both versions.
  a.append(AdjacencyDelta::insert(1, 3, 1));
  b.append(AdjacencyDelta::remove(1, 2, 0));
  b.append(AdjacencyDelta::insert(4, 2, 2));
  EXPECT_EQ(a.outgoing_list(1),
            (std::vector<AdjacencyDelta>{AdjacencyDelta::insert(1, 2, 0), AdjacencyDelta::insert(1, 3, 1)}));
  EXPECT_EQ(b.outgoing_list(1),
            (std::vector<AdjacencyDelta>{AdjacencyDelta::insert(1, 2, 0), AdjacencyDelta::remove(1, 2, 0)}));
  EXPECT_TRUE(a.outgoing_list(4).empty());
  EXPECT_EQ(a.incoming_list(2).size(), 1u);
  EXPECT_EQ(b.incoming_list(2).size(), 3u);
  EXPECT_EQ(a.outgoing_rows.len(), 1u);
  EXPECT_EQ(b.outgoing_rows.len(), 2u);
}

namespace {

// Expansion as the log defines it: the compacted row minus deleted pairs plus
// inserted ones, the later change to a pair deciding, sorted when any change
// touched the row.
Entries model_expand(const std::vector<EdgeTriple>& compacted_triples, const std::vector<AdjacencyDelta>& log,
                     bool outgoing, std::uint32_t row) {
  std::map<std::pair<std::uint32_t, std::uint32_t>, bool> last;  // pair -> inserted
  for (const AdjacencyDelta& d : log) {
    if ((outgoing ? d.source : d.target) != row) continue;
    last[{outgoing ? d.target : d.source, d.edge}] = d.kind == AdjacencyDelta::Kind::Insert;
  }
  std::set<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (const EdgeTriple& t : compacted_triples) {
    if ((outgoing ? t.source : t.target) != row) continue;
    pairs.insert({outgoing ? t.target : t.source, t.edge});
  }
  for (const auto& [pair, inserted] : last) {
    if (inserted) {
      pairs.insert(pair);
    } else {
      pairs.erase(pair);
    }
  }
  Entries out;
  for (const auto& [n, e] : pairs) out.push_back({n, e});
  return out;
}

}  // namespace

TEST(Adjacency, MatchesTheLogAcrossCopies) {
  // Random inserts and deletes over a few rows, with copies taken along the
  // way: every version expands as its own log says, whichever version wrote
  // last, and the index read back from a log matches the one kept current.
  const std::vector<EdgeTriple> base = {{0, 1, 0}, {0, 2, 1}, {1, 2, 2}, {3, 3, 3}};
  Adjacency first;
  ASSERT_TRUE(first.compact(5, base).has_value());
  struct Version {
    Adjacency adjacency;
    std::vector<AdjacencyDelta> log;
  };
  std::vector<Version> versions{{first, {}}};
  std::uint64_t s = 0x9e3779b97f4a7c15ull;
  auto next = [&s] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  for (int step = 0; step < 3000; ++step) {
    Version& v = versions[next() % versions.size()];
    if (next() % 50 == 0) {
      Version copy = v;  // copies share the index until one of them writes
      versions.push_back(std::move(copy));
      continue;
    }
    const auto src = static_cast<std::uint32_t>(next() % 6);
    const auto dst = static_cast<std::uint32_t>(next() % 6);
    const auto edge = static_cast<std::uint32_t>(next() % 8);
    const AdjacencyDelta d =
        next() % 3 == 0 ? AdjacencyDelta::remove(src, dst, edge) : AdjacencyDelta::insert(src, dst, edge);
    v.adjacency.append_delta(d);
    v.log.push_back(d);
  }
  ASSERT_GT(versions.size(), 20u);
  for (const Version& v : versions) {
    DeltaLog log;
    for (const auto& d : v.log) log.push(d);
    const Adjacency reread(v.adjacency.outgoing(), v.adjacency.incoming(), log);
    for (std::uint32_t r = 0; r < 7; ++r) {
      EXPECT_EQ(out_of(v.adjacency, r), model_expand(base, v.log, true, r)) << "row " << r;
      EXPECT_EQ(in_of(v.adjacency, r), model_expand(base, v.log, false, r)) << "row " << r;
      EXPECT_EQ(out_of(reread, r), out_of(v.adjacency, r));
      EXPECT_EQ(in_of(reread, r), in_of(v.adjacency, r));
    }
  }
}

TEST(Adjacency, ReadsBetweenAppendsMatchTheLog) {
  // Reads taken while the log grows see the prefix resolved at some earlier
  // read plus the changes since, walked one by one; both must agree with the
  // log, across the rebuilds of that prefix.
  const std::vector<EdgeTriple> base = {{0, 1, 0}, {0, 2, 1}, {1, 2, 2}, {3, 3, 3}, {0, 1, 4}};
  Adjacency a;
  ASSERT_TRUE(a.compact(5, base).has_value());
  std::vector<AdjacencyDelta> log;
  std::uint64_t s = 0x2545f4914f6cdd1dull;
  auto next = [&s] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  for (int step = 0; step < 6000; ++step) {
    const auto src = static_cast<std::uint32_t>(next() % 6);
    const auto dst = static_cast<std::uint32_t>(next() % 6);
    const auto edge = static_cast<std::uint32_t>(next() % 8);
    const AdjacencyDelta d =
        next() % 3 == 0 ? AdjacencyDelta::remove(src, dst, edge) : AdjacencyDelta::insert(src, dst, edge);
    a.append_delta(d);
    log.push_back(d);
    if (step % 37 == 0 || step > 5990) {
      const auto r = static_cast<std::uint32_t>(next() % 7);
      ASSERT_EQ(out_of(a, r), model_expand(base, log, true, r)) << "step " << step << " row " << r;
      ASSERT_EQ(in_of(a, r), model_expand(base, log, false, r)) << "step " << step << " row " << r;
    }
  }
  EXPECT_GT(a.sealed_deltas()->log_len, 1000u);
}

}  // namespace qv::graph::adjacency_tests

namespace qv::graph::adjacency_tests {

TEST(Adjacency, ALongLogReadBackMatchesItRowByRow) {
  // Long enough that its rows are resolved in blocks side by side, over
  // more rows than one block holds; few pairs per row, so most pairs change
  // several times and the last change must decide. Rows past every block
  // boundary and rows the log never names are compared too.
  constexpr std::uint32_t kRows = 10'000;
  const std::vector<EdgeTriple> base = {{0, 1, 0}, {4095, 4096, 1}, {4096, 0, 2}, {kRows - 1, 3, 3}};
  Adjacency written;
  ASSERT_TRUE(written.compact(kRows, base).has_value());
  std::vector<AdjacencyDelta> log;
  DeltaLog stored;
  std::uint64_t s = 0x243f6a8885a308d3ull;
  auto next = [&s] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  for (int step = 0; step < 90'000; ++step) {
    // Every row but the last hundred, whose only pairs are the base's.
    const auto src = static_cast<std::uint32_t>(next() % (kRows - 100));
    const auto dst = static_cast<std::uint32_t>(next() % 4);
    const auto edge = static_cast<std::uint32_t>(next() % 4);
    const AdjacencyDelta d =
        next() % 3 == 0 ? AdjacencyDelta::remove(src, dst, edge) : AdjacencyDelta::insert(src, dst, edge);
    written.append_delta(d);
    stored.push(d);
    log.push_back(d);
  }
  const Adjacency reread(written.outgoing(), written.incoming(), stored);
  std::vector<std::map<std::pair<std::uint32_t, std::uint32_t>, bool>> last_out(kRows), last_in(kRows);
  for (const AdjacencyDelta& d : log) {
    const bool inserted = d.kind == AdjacencyDelta::Kind::Insert;
    last_out[d.source][{d.target, d.edge}] = inserted;
    last_in[d.target][{d.source, d.edge}] = inserted;
  }
  const auto model = [&](bool outgoing, std::uint32_t row) {
    std::set<std::pair<std::uint32_t, std::uint32_t>> pairs;
    for (const EdgeTriple& t : base)
      if ((outgoing ? t.source : t.target) == row) pairs.insert({outgoing ? t.target : t.source, t.edge});
    for (const auto& [pair, inserted] : (outgoing ? last_out : last_in)[row]) {
      if (inserted) {
        pairs.insert(pair);
      } else {
        pairs.erase(pair);
      }
    }
    Entries out;
    for (const auto& [n, e] : pairs) out.push_back({n, e});
    return out;
  };
  for (std::uint32_t r = 0; r < kRows; ++r) {
    ASSERT_EQ(out_of(reread, r), model(true, r)) << "row " << r;
    ASSERT_EQ(in_of(reread, r), model(false, r)) << "row " << r;
    ASSERT_EQ(out_of(written, r), out_of(reread, r)) << "row " << r;
  }
  EXPECT_EQ(reread.sealed_deltas()->log_len, log.size());
}

TEST(Adjacency, LogsThatChangeEachPairOnceOrRepeatAFewReadBackRowByRow) {
  // A load writes each pair once; the read-back must still see the one
  // repeated pair or the one deletion among them, wherever it falls. Short
  // logs are resolved on one thread, long ones in blocks side by side; a
  // few rows are long enough to be sorted apart from the short ones.
  constexpr std::uint32_t kRows = 9'000;
  const std::vector<EdgeTriple> base = {{5, 6, 0}, {8'000, 7, 1}};
  enum class Twist { None, RepeatInsert, RepeatThenDelete, DeleteCompacted, DeleteThenInsert };
  const struct {
    std::uint32_t changes;
    Twist twist;
    bool by_source;  // the log written source row by source row, as a load of sorted input
  } cases[] = {
      {1'000, Twist::None, false},
      {1'000, Twist::RepeatInsert, false},
      {1'000, Twist::RepeatThenDelete, false},
      {1'000, Twist::DeleteCompacted, false},
      {1'000, Twist::DeleteThenInsert, false},
      {80'000, Twist::None, false},
      {80'000, Twist::RepeatInsert, false},
      {80'000, Twist::RepeatThenDelete, false},
      {80'000, Twist::DeleteCompacted, false},
      {80'000, Twist::DeleteThenInsert, false},
      {80'000, Twist::None, true},
      {80'000, Twist::RepeatInsert, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.changes << " changes, twist " << static_cast<int>(c.twist)
                                      << (c.by_source ? ", by source" : ""));
    std::uint64_t s = 0x9e3779b97f4a7c15ull ^ c.changes;
    auto next = [&s] {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      return s;
    };
    std::vector<AdjacencyDelta> log;
    for (std::uint32_t e = 2; e < c.changes + 2; ++e) {
      // Rows 0..2 take one change in eight: rows far past sixteen entries.
      const bool hub = next() % 8 == 0;
      const auto src = static_cast<std::uint32_t>(hub ? next() % 3 : next() % kRows);
      const auto dst = static_cast<std::uint32_t>(hub ? next() % kRows : next() % 3);
      log.push_back(AdjacencyDelta::insert(src, dst, e));
    }
    if (c.by_source) {
      std::stable_sort(log.begin(), log.end(),
                       [](const AdjacencyDelta& a, const AdjacencyDelta& b) { return a.source < b.source; });
    }
    // The twist lands in the middle of the log, on a pair of a hub row.
    const std::size_t mid = log.size() / 2;
    const AdjacencyDelta pick = [&] {
      for (std::size_t i = mid; i < log.size(); ++i)
        if (log[i].source < 3) return log[i];
      return *std::find_if(log.begin(), log.end(), [](const AdjacencyDelta& d) { return d.source < 3; });
    }();
    const auto at = log.begin() + static_cast<std::ptrdiff_t>(mid + 1);
    switch (c.twist) {
      case Twist::None: break;
      case Twist::RepeatInsert: log.insert(at, pick); break;
      case Twist::RepeatThenDelete: log.insert(at, AdjacencyDelta::remove(pick.source, pick.target, pick.edge)); break;
      case Twist::DeleteCompacted: log.insert(at, AdjacencyDelta::remove(5, 6, 0)); break;
      case Twist::DeleteThenInsert:
        log.insert(at, AdjacencyDelta::remove(pick.source, pick.target, pick.edge));
        log.insert(at + 1, pick);
        break;
    }
    Adjacency written;
    ASSERT_TRUE(written.compact(kRows, base).has_value());
    DeltaLog stored;
    std::vector<std::map<std::pair<std::uint32_t, std::uint32_t>, bool>> last_out(kRows), last_in(kRows);
    for (const AdjacencyDelta& d : log) {
      stored.push(d);
      const bool inserted = d.kind == AdjacencyDelta::Kind::Insert;
      last_out[d.source][{d.target, d.edge}] = inserted;
      last_in[d.target][{d.source, d.edge}] = inserted;
    }
    const Adjacency reread(written.outgoing(), written.incoming(), stored);
    const auto model = [&](bool outgoing, std::uint32_t row) {
      std::set<std::pair<std::uint32_t, std::uint32_t>> pairs;
      for (const EdgeTriple& t : base)
        if ((outgoing ? t.source : t.target) == row) pairs.insert({outgoing ? t.target : t.source, t.edge});
      for (const auto& [pair, inserted] : (outgoing ? last_out : last_in)[row]) {
        if (inserted) {
          pairs.insert(pair);
        } else {
          pairs.erase(pair);
        }
      }
      Entries out;
      for (const auto& [n, e] : pairs) out.push_back({n, e});
      return out;
    };
    for (std::uint32_t r = 0; r < kRows; ++r) {
      ASSERT_EQ(out_of(reread, r), model(true, r)) << "row " << r;
      ASSERT_EQ(in_of(reread, r), model(false, r)) << "row " << r;
    }
  }
}

}  // namespace qv::graph::adjacency_tests

namespace qv::graph::adjacency_tests {

namespace {

void expect_same_side(const SealedDeltas::Side& a, const SealedDeltas::Side& b) {
  EXPECT_EQ(a.present, b.present);
  EXPECT_EQ(a.rank, b.rank);
  EXPECT_EQ(a.offsets, b.offsets);
  EXPECT_EQ(a.pairs, b.pairs);
  EXPECT_EQ(a.deleted, b.deleted);
}

}  // namespace

TEST(Adjacency, APrefixCarriedOnIsTheLogResolvedWhole) {
  // The resolution of a prefix carried on by the changes after it must be
  // the whole log's, place for place, wherever the prefix ends: a pair
  // changed on both sides of the end, rows only one side touches, rows past
  // the other side's last, few changes over many rows and long logs.
  const struct {
    std::uint32_t rows;
    std::uint32_t changes;
    std::uint32_t pairs_per_row;  // small: pairs repeat and are deleted again
  } cases[] = {
      {8, 3'000, 4},          // every row many times
      {1'000'000, 3'000, 2},  // a few changes over many rows
      {200'000, 150'000, 2},  // changes past the parallel threshold
      {64, 200, 1},           // rows within one word of the bitmap
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rows << " rows, " << c.changes << " changes");
    std::uint64_t s = 0x9e3779b97f4a7c15ull ^ c.changes;
    auto next = [&s] {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      return s;
    };
    DeltaLog log;
    for (std::uint32_t i = 0; i < c.changes; ++i) {
      // The first third keeps to the lower half of the rows, so that the
      // later changes reach rows past the earlier ones' bitmap.
      const std::uint32_t limit = i < c.changes / 3 ? std::max(1u, c.rows / 2) : c.rows;
      const auto src = static_cast<std::uint32_t>(next() % limit);
      const auto dst = static_cast<std::uint32_t>(next() % c.rows);
      const auto edge = static_cast<std::uint32_t>(next() % c.pairs_per_row);
      log.push(next() % 4 == 0 ? AdjacencyDelta::remove(src, dst, edge) : AdjacencyDelta::insert(src, dst, edge));
    }
    const SealedDeltas whole = SealedDeltas::build(log, log.len());
    const std::uint64_t n = log.len();
    const std::vector<std::vector<std::uint64_t>> ends = {
        {0}, {1}, {n / 3}, {n - 1}, {n}, {n / 10, n / 2, n - 7}, {1'024, 1'281, 1'602, 2'003}};
    for (const auto& chain : ends) {
      SealedDeltas carried = SealedDeltas::build(log, chain[0]);
      for (std::size_t k = 1; k < chain.size(); ++k) carried = SealedDeltas::extend(carried, log, chain[k]);
      carried = SealedDeltas::extend(carried, log, n);
      SCOPED_TRACE(::testing::Message() << "first prefix " << chain[0] << ", " << chain.size() << " steps");
      EXPECT_EQ(carried.log_len, n);
      expect_same_side(carried.outgoing, whole.outgoing);
      expect_same_side(carried.incoming, whole.incoming);
    }
  }
}

TEST(Adjacency, ManySmallCommitsReadBackAsOneLoad) {
  // Commits of a few hundred changes each, every one on a copy of the
  // previous version and read back through the rows it changed (as a
  // commit's delta does), deletions of earlier relationships among them:
  // the resolved prefix is carried on many times. The last version must
  // read as the same changes appended at once and read once, and earlier
  // versions must still read as they did when they were made.
  constexpr std::uint32_t kRows = 5'000;
  const std::vector<EdgeTriple> base = {{0, 1, 0}, {2, 3, 1}, {kRows - 1, 0, 2}};
  std::uint64_t s = 0x243f6a8885a308d3ull;
  auto next = [&s] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  // Each row's current pairs, per direction.
  struct Model {
    std::vector<std::set<std::pair<std::uint32_t, std::uint32_t>>> out, in;
    Entries row(bool outgoing, std::uint32_t r) const {
      Entries e;
      for (const auto& [n, edge] : (outgoing ? out : in)[r]) e.push_back({n, edge});
      return e;
    }
  } model{std::vector<std::set<std::pair<std::uint32_t, std::uint32_t>>>(kRows),
          std::vector<std::set<std::pair<std::uint32_t, std::uint32_t>>>(kRows)};
  Adjacency current;
  ASSERT_TRUE(current.compact(kRows, base).has_value());
  Adjacency once = current;
  std::vector<AdjacencyDelta> log;
  std::vector<AdjacencyDelta> live;
  for (const EdgeTriple& t : base) {
    live.push_back(AdjacencyDelta::insert(t.source, t.target, t.edge));
    model.out[t.source].insert({t.target, t.edge});
    model.in[t.target].insert({t.source, t.edge});
  }
  std::uint32_t edge = 3;
  std::set<std::uint64_t> prefixes;
  std::vector<std::pair<Adjacency, Model>> kept;  // earlier versions as they read then
  for (int commit = 0; commit < 60; ++commit) {
    Adjacency version = current;
    std::set<std::uint32_t> sources, targets;
    const int changes = 50 + static_cast<int>(next() % 400);
    for (int k = 0; k < changes; ++k) {
      AdjacencyDelta d;
      if (next() % 5 == 0 && !live.empty()) {
        const std::size_t at = next() % live.size();
        d = AdjacencyDelta::remove(live[at].source, live[at].target, live[at].edge);
        live[at] = live.back();
        live.pop_back();
        model.out[d.source].erase({d.target, d.edge});
        model.in[d.target].erase({d.source, d.edge});
      } else {
        d = AdjacencyDelta::insert(static_cast<std::uint32_t>(next() % kRows),
                                   static_cast<std::uint32_t>(next() % kRows), edge++);
        live.push_back(d);
        model.out[d.source].insert({d.target, d.edge});
        model.in[d.target].insert({d.source, d.edge});
      }
      version.append_delta(d);
      log.push_back(d);
      sources.insert(d.source);
      targets.insert(d.target);
    }
    for (std::uint32_t r : sources) ASSERT_EQ(out_of(version, r), model.row(true, r)) << "row " << r;
    for (std::uint32_t r : targets) ASSERT_EQ(in_of(version, r), model.row(false, r)) << "row " << r;
    prefixes.insert(version.sealed_deltas()->log_len);
    if (commit % 15 == 0) kept.emplace_back(version, model);
    current = std::move(version);
  }
  EXPECT_GT(prefixes.size(), 5u);  // carried on, not resolved once
  for (const AdjacencyDelta& d : log) once.append_delta(d);
  for (std::uint32_t r = 0; r < kRows; ++r) {
    ASSERT_EQ(out_of(current, r), model.row(true, r)) << "row " << r;
    ASSERT_EQ(in_of(current, r), model.row(false, r)) << "row " << r;
    ASSERT_EQ(out_of(once, r), model.row(true, r)) << "row " << r;
    ASSERT_EQ(in_of(once, r), model.row(false, r)) << "row " << r;
  }
  for (const auto& [version, then] : kept) {
    for (std::uint32_t r = 0; r < kRows; ++r) {
      ASSERT_EQ(out_of(version, r), then.row(true, r)) << "row " << r;
      ASSERT_EQ(in_of(version, r), then.row(false, r)) << "row " << r;
    }
  }
}

}  // namespace qv::graph::adjacency_tests

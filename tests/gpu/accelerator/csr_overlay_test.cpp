#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gpu/accelerator/csr_overlay.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/accelerator/metal_pages/release_queue.h"
#include "gpu/accelerator/metal_pages/write_pages.h"
#include "gpu/accelerator/overlay_row_blocks.h"
#include "gpu/accelerator/resident_delta.h"
#include "gpu/accelerator/resident_image_fixture.h"
#include "graph/persistent/node_pool.h"
#include "graph/persistent/node_pool_ahead.h"

namespace qv::gpu::csr_overlay_test {
namespace {

using structure_delta::OverlayLimits;
using types::ErrorCode;
using Row = graph::AdjacencyRowDeviceDelta;
using Lists = std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>;
using resident_image_testing::host;
using resident_image_testing::strict_metal;

// Four nodes; relationships 0->1, 0->2, 1->2, 2->3 (rows 0 to 3).
types::Rc<graph::GraphSnapshot> small_store() {
  auto g = types::Rc<graph::GraphSnapshot>::make();
  for (std::uint64_t r = 0; r < 4; ++r) {
    g->node_ids.push_back(graph::NodeId{r + 1});
    g->node_layers.push_back(types::Layer::OBSERVED);
    g->node_revisions.push_back(1);
    g->node_live.push_back(1);
    EXPECT_TRUE(g->node_labels.push(std::vector<types::LabelId>{}));
    EXPECT_TRUE(g->node_properties.push_row({}));
  }
  const std::uint32_t ends[4][2] = {{0, 1}, {0, 2}, {1, 2}, {2, 3}};
  std::vector<graph::EdgeTriple> triples;
  for (std::uint32_t i = 0; i < 4; ++i) {
    g->edge_ids.push_back(graph::EdgeId{i + 100});
    g->edge_sources.push_back(ends[i][0]);
    g->edge_targets.push_back(ends[i][1]);
    g->edge_types.push_back(graph::StoreRelationshipTypeId(0));
    g->edge_layers.push_back(types::Layer::OBSERVED);
    g->edge_revisions.push_back(1);
    g->edge_live.push_back(1);
    EXPECT_TRUE(g->edge_properties.push_row({}));
    triples.push_back(graph::EdgeTriple{ends[i][0], ends[i][1], i});
  }
  g->outgoing = *graph::Csr::build_from(4, triples, false);
  g->incoming = *graph::Csr::build_from(4, triples, true);
  return g;
}

// An image's outgoing words and cold CSR, copied to the host once.
struct HostImage {
  std::vector<std::uint32_t> words, offsets, neighbors, edges;
  explicit HostImage(const GpuResident& image)
      : words(host<std::uint32_t>(image.outgoing_overlay.words)),
        offsets(host<std::uint32_t>(image.outgoing_offsets)),
        neighbors(host<std::uint32_t>(image.outgoing_neighbors)),
        edges(host<std::uint32_t>(image.outgoing_edges)) {}
};

// A row as a reader resolves it from the words: through the trie when a
// leaf exists, else the cold row.
Lists resolve(const HostImage& image, std::uint32_t row) {
  const auto& words = image.words;
  if (!words.empty()) {
    EXPECT_EQ(words[0] * 2ull, words.size());
    std::uint64_t link = words[1];
    for (int bit = 31; bit >= 0 && link != 0; --bit) {
      if (link >= words[0]) link = 0;
      else link = words[2 * link + ((row >> bit) & 1)];
    }
    if (link != 0 && link < words[0]) {
      Lists out;
      for (std::uint64_t p = words[2 * link]; p < words[2 * link + 1]; ++p) {
        out.first.push_back(words[2 * p]);
        out.second.push_back(words[2 * p + 1]);
      }
      return out;
    }
  }
  Lists out;
  for (std::uint32_t p = image.offsets[row]; p < image.offsets[row + 1]; ++p)
    out.first.push_back(image.neighbors[p]), out.second.push_back(image.edges[p]);
  return out;
}
Lists resolve(const GpuResident& image, std::uint32_t row) { return resolve(HostImage(image), row); }

Lists lists_of(const CsrOverlayRow& row) {
  return {{row.neighbors.begin(), row.neighbors.end()}, {row.edges.begin(), row.edges.end()}};
}

// A row's payload span (capacity 0 for none, or for a row not replaced).
structure_delta::PayloadSpan span_of(const ResidentCsrOverlay& o, std::uint32_t row) {
  const auto* replaced = o.rows.get(csr_overlay_key(row));
  return replaced != nullptr ? (*replaced)->span : structure_delta::PayloadSpan{};
}

// The leaf's [begin, end) of a replaced row (the trie path must exist).
std::pair<std::uint32_t, std::uint32_t> leaf(const HostImage& image, std::uint32_t row) {
  const auto& words = image.words;
  std::uint64_t link = words.at(1);
  for (int bit = 31; bit >= 0; --bit) link = words.at(2 * link + ((row >> bit) & 1));
  return {words.at(2 * link), words.at(2 * link + 1)};
}
std::pair<std::uint32_t, std::uint32_t> leaf(const GpuResident& image, std::uint32_t row) {
  return leaf(HostImage(image), row);
}

struct Step {
  std::vector<Row> rows;
  bool writes = true;  // whether the plan has word writes
  std::uint64_t pending = 0;
};

struct Case {
  std::string name;
  std::vector<Step> steps;
  OverlayLimits limits;
  // After the last step: none, or the failure of its planning.
  std::optional<std::pair<ErrorCode, std::string>> error;
  std::function<void(const GpuResident&)> check = [](const GpuResident&) {};
};

std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back(
      {"the first degree-3 row", {{{{{0, 1, 2}, {3, 2, 1}, 3}}, true, 1}}, {}, std::nullopt, [](const GpuResident& g) {
         // A header, 32 internal slots, a leaf and a span of 4.
         const auto words = host<std::uint32_t>(g.outgoing_overlay.words);
         EXPECT_EQ(words.size(), 76u);
         EXPECT_EQ(words.at(0), 38u);
         EXPECT_EQ(leaf(g, 3), std::make_pair(34u, 37u));
         EXPECT_EQ(g.outgoing_overlay.rows.len(), 1u);
         EXPECT_EQ(span_of(g.outgoing_overlay, 3), (structure_delta::PayloadSpan{34, 4}));
       }});
  out.push_back({"rows equal to what is read are not planned",
                 {{{{{1, 2}, {0, 1}, 0}}, false, 0},
                  {{{{3}, {2}, 1}, {{3}, {2}, 1}}, true, 1},
                  {{{{3}, {2}, 1}, {{1, 2}, {0, 1}, 0}}, false, 0}},
                 {},
                 std::nullopt,
                 [](const GpuResident& g) {
                   EXPECT_EQ(g.outgoing_overlay.rows.len(), 1u);
                   EXPECT_EQ(host<std::uint32_t>(g.outgoing_overlay.words).at(0), 1u + 33 + 1);
                 }});
  out.push_back({"a row that shrinks keeps its span",
                 {{{{{0, 1, 3}, {1, 2, 3}, 0}}, true, 1}, {{{{3}, {0}, 0}}, true, 1}},
                 {},
                 std::nullopt,
                 [](const GpuResident& g) {
                   EXPECT_EQ(leaf(g, 0), std::make_pair(34u, 35u));
                   EXPECT_EQ(span_of(g.outgoing_overlay, 0), (structure_delta::PayloadSpan{34, 4}));
                   EXPECT_EQ(host<std::uint32_t>(g.outgoing_overlay.words).at(0), 38u);
                 }});
  out.push_back(
      {"a row that grows moves, and its old span is reused",
       {{{{{0, 3}, {1, 0}, 1}}, true, 1}, {{{{0, 3, 1}, {1, 0, 2}, 1}}, true, 1}, {{{{0, 1}, {3, 2}, 2}}, true, 1}},
       {},
       std::nullopt,
       [](const GpuResident& g) {
         // Row 1: 32 trie slots and a leaf at 33, a span of 2 at
         // 34, then one of 4 at 36; row 2 (apart from row 1 from
         // bit 1 on) adds one trie slot and a leaf, and takes the
         // span at 34.
         const auto& o = g.outgoing_overlay;
         EXPECT_EQ(span_of(o, 1), (structure_delta::PayloadSpan{36, 4}));
         EXPECT_EQ(span_of(o, 2), (structure_delta::PayloadSpan{34, 2}));
         EXPECT_EQ(leaf(g, 2), std::make_pair(34u, 36u));
         EXPECT_EQ(host<std::uint32_t>(o.words).at(0), 42u);
         EXPECT_FALSE(o.free_spans[1]);
       }});
  out.push_back({"an empty row keeps a leaf that hides its cold row",
                 {{{{{}, {}, 0}, {{2}, {1}, 1}}, true, 2}, {{{{}, {}, 1}}, true, 1}},
                 {},
                 std::nullopt,
                 [](const GpuResident& g) {
                   EXPECT_EQ(leaf(g, 0), std::make_pair(0u, 0u));
                   EXPECT_EQ(span_of(g.outgoing_overlay, 0).capacity, 0u);
                   const std::uint32_t start = span_of(g.outgoing_overlay, 1).start;
                   EXPECT_EQ(leaf(g, 1), std::make_pair(start, start));
                 }});
  out.push_back({"a row listed twice reads as its last listing",
                 {{{{{1}, {0}, 2}}, true, 1},
                  {{{{3}, {1}, 2}, {{1}, {0}, 2}}, false, 0},
                  {{{{0}, {5}, 1}, {{2, 3}, {6, 7}, 1}, {{3}, {1}, 2}}, true, 2}},
                 {},
                 std::nullopt,
                 [](const GpuResident& g) {
                   EXPECT_EQ(g.outgoing_overlay.rows.len(), 2u);
                   EXPECT_EQ(span_of(g.outgoing_overlay, 1).capacity, 2u);
                   EXPECT_EQ(leaf(g, 2).second - leaf(g, 2).first, 1u);
                 }});
  const auto invalid = std::make_pair(ErrorCode::CorruptStorage, std::string("resident CSR row is invalid"));
  out.push_back({"an invalid listing of a row listed again", {{{{{4}, {0}, 1}, {{1}, {0}, 1}}}}, {}, invalid});
  out.push_back({"a neighbour at node_slots", {{{{{4}, {0}, 0}}}}, {}, invalid});
  out.push_back({"a row at node_slots", {{{{{1}, {0}, 4}}}}, {}, invalid});
  out.push_back({"lists of different lengths", {{{{{1, 2}, {0}, 0}}}}, {}, invalid});
  const auto budget = [](const char* m) { return std::make_pair(ErrorCode::ResultBudgetExceeded, std::string(m)); };
  out.push_back({"a trie slot past the arena",
                 {{{{{1}, {0}, 3}}}},
                 {UINT32_MAX, UINT32_MAX, 30},
                 budget("CSR arena exceeds u32 words")});
  out.push_back({"a span past the arena",
                 {{{{{1, 2, 3}, {0, 1, 2}, 3}}}},
                 {UINT32_MAX, UINT32_MAX, 38},
                 budget("CSR arena exceeds u32 words")});
  out.push_back(
      {"a span that just fits", {{{{{1, 2, 3}, {0, 1, 2}, 3}}, true, 1}}, {UINT32_MAX, UINT32_MAX, 39}, std::nullopt});
  out.push_back({"a degree past the limit",
                 {{{{{1, 2, 3}, {0, 1, 2}, 3}}}},
                 {2, UINT32_MAX, 1ull << 31},
                 budget("CSR replacement degree size exceeds u32")});
  out.push_back({"a capacity past the limit",
                 {{{{{1, 2, 3}, {0, 1, 2}, 3}}}},
                 {UINT32_MAX, 3, 1ull << 31},
                 budget("CSR degree capacity exhausted")});
  return out;
}

TEST(CsrOverlay, PlannedRowsAreWhatReadersResolve) {
  const tensor::Device device = strict_metal();
  auto first = GpuResident::upload(execution::ResidentProjectImage::graph_only(small_store()), device);
  ASSERT_TRUE(first) << first.error().message();
  for (const ResidentCsrOverlay* o : {&first->outgoing_overlay, &first->incoming_overlay}) {
    EXPECT_FALSE(o->words);
    EXPECT_TRUE(o->rows.empty() && o->pending.empty());
  }
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    std::map<std::uint32_t, Lists> expected;
    for (std::uint32_t r = 0; r < 4; ++r) expected[r] = resolve(*first, r);
    // Every generation with what it must keep reading.
    std::vector<std::pair<GpuResident, std::map<std::uint32_t, Lists>>> generations{{*first, expected}};
    for (std::size_t s = 0; s < c.steps.size(); ++s) {
      const Step& step = c.steps[s];
      const GpuResident& cur = generations.back().first;
      auto planned = structure_delta::plan_overlay(cur, true, step.rows, 4, c.limits);
      if (s + 1 == c.steps.size() && c.error) {
        ASSERT_FALSE(planned);
        EXPECT_EQ(planned.error().code(), c.error->first);
        EXPECT_EQ(planned.error().message(), c.error->second);
        EXPECT_TRUE(cur.outgoing_overlay.pending.empty());
        break;
      }
      ASSERT_TRUE(planned) << planned.error().message();
      EXPECT_EQ(planned->words.has_value(), step.writes) << "step " << s;
      EXPECT_EQ(planned->overlay.pending.size(), step.pending) << "step " << s;
      EXPECT_EQ(planned->bitmap.has_value(), step.writes) << "step " << s;
      const auto planned_bitmap = planned->bitmap ? planned->bitmap->writes : decltype(planned->bitmap->writes){};
      if (planned->words) {
        const auto& w = planned->words->writes;
        EXPECT_TRUE(std::adjacent_find(w.begin(), w.end(),
                                       [](const auto& a, const auto& b) { return a.first >= b.first; }) == w.end());
      }
      metal_pages::write_capture().emplace(false);
      auto next = materialise_overlay(cur, true, std::move(*planned), device);
      metal_pages::write_capture().reset();
      ASSERT_TRUE(next) << next.error().message();
      EXPECT_TRUE(next->outgoing_overlay.pending.empty());
      EXPECT_FALSE(next->incoming_overlay.words);
      if (!step.writes) {
        EXPECT_EQ(next->outgoing_overlay.words.has_value(), cur.outgoing_overlay.words.has_value());
        EXPECT_EQ(next->resident_bytes, cur.resident_bytes);
      } else {
        // The words and the bitmap are accounted alike.
        const auto bytes = [](const ResidentCsrOverlay& o) {
          return (o.words ? metal_pages::buffer_bytes(*o.words) : 0) +
                 (o.bitmap ? metal_pages::buffer_bytes(*o.bitmap) : 0);
        };
        EXPECT_EQ(next->resident_bytes,
                  cur.resident_bytes - bytes(cur.outgoing_overlay) + bytes(next->outgoing_overlay));
        const auto& b = planned_bitmap;
        EXPECT_TRUE(std::adjacent_find(b.begin(), b.end(),
                                       [](const auto& x, const auto& y) { return x.first >= y.first; }) == b.end());
      }
      for (const Row& r : step.rows) expected[r.row] = {r.neighbors, r.edges};
      generations.emplace_back(std::move(*next), expected);
    }
    if (!c.error) c.check(generations.back().first);
    // Earlier generations still read their own rows, and each one's bitmap
    // marks exactly its replaced rows.
    for (std::size_t g = 0; g < generations.size(); ++g) {
      const ResidentCsrOverlay& o = generations[g].first.outgoing_overlay;
      EXPECT_EQ(o.bitmap.has_value(), o.words.has_value()) << "generation " << g;
      if (o.bitmap) {
        const std::vector<std::uint32_t> bits = host<std::uint32_t>(o.bitmap);
        ASSERT_EQ(bits.size(), 1u) << "generation " << g;  // four node slots
        for (std::uint32_t row = 0; row < 32; ++row)
          EXPECT_EQ((bits[0] >> row) & 1, o.rows.contains(csr_overlay_key(row)) ? 1u : 0u)
              << "generation " << g << " row " << row;
      }
      for (const auto& [row, lists] : generations[g].second)
        EXPECT_EQ(resolve(generations[g].first, row), lists) << "generation " << g << " row " << row;
    }
  }
}

TEST(CsrOverlay, CloneSharesAndALongFreeListIsReleasedIteratively) {
  ResidentCsrOverlay o;
  o.pending.push_back(Row{{1}, {2}, 3});
  for (std::uint32_t i = 0; i < 1'000'000; ++i)
    o.free_spans[0] = std::make_shared<structure_delta::FreeSpan>(o.free_spans[0], i);
  {
    ResidentCsrOverlay copy = o.clone();
    EXPECT_EQ(copy.free_spans[0].get(), o.free_spans[0].get());
    copy.pending.clear();
    copy.free_spans[0] = copy.free_spans[0]->next;  // a pop in the copy
  }
  EXPECT_EQ(o.pending.size(), 1u);
  EXPECT_EQ(o.free_spans[0]->start, 999'999u);
  EXPECT_EQ(o.free_spans[0]->next->start, 999'998u);
  o.free_spans[0].reset();  // a recursive release would overflow the stack here
}

// Dropped inside a replaced generation's drop, an overlay whose row map no
// other generation shows leaves the map to be dropped after the holds (its
// rows still held once the holds are dropped, freed by a drain); one whose
// map another overlay shows, or one dropped elsewhere, leaves nothing.
TEST(CsrOverlay, AReplacedRowMapIsDroppedAfterTheHolds) {
  struct Case {
    const char* name;
    bool shared;     // another overlay shows the map
    bool as_a_hold;  // dropped through the release queue
  };
  // The pool's pages claimed ahead of its next range: a map dropped after
  // the holds faults in those its successors' nodes will take.
  const auto ahead = [] {
    const graph::node_pool::testing::Window w = graph::node_pool::testing::window();
    return w.populated_to > w.next ? static_cast<std::size_t>(w.populated_to - w.next) : 0;
  };
  std::vector<void*> taken;
  for (const Case& c : {Case{"alone, handed over", false, true}, Case{"shared, handed over", true, true},
                        Case{"alone, dropped here", false, false}}) {
    // Past every page claimed so far, so that only this case's drop can claim more.
    for (std::size_t i = 0; ahead() != 0 && i < (std::size_t{1} << 20); ++i) {
      taken.push_back(graph::node_pool::allocate(1024, 16));
    }
    ASSERT_EQ(ahead(), 0u) << c.name;
    metal_pages::testing::hold_releases(true);
    std::optional<ResidentCsrOverlay> other;
    std::weak_ptr<const structure_delta::RowBlock> row;  // the block holding row 7
    {
      auto o = std::make_shared<ResidentCsrOverlay>();
      for (std::uint32_t r = 0; r < 40; ++r) {
        const std::uint32_t lists[] = {r, r + 1};
        o->put_row(r, lists, lists);
        if (r == 7) row = o->blocks->back();
      }
      if (c.shared) other = o->clone();
      if (c.as_a_hold) {
        metal_pages::release_later(std::move(o));
        metal_pages::wait_for_holds();
      }
    }
    const bool left = c.as_a_hold && !c.shared;
    EXPECT_EQ(metal_pages::testing::deferred_drops(), left ? 1u : 0u) << c.name;
    EXPECT_EQ(row.expired(), !left && !c.shared) << c.name;
    metal_pages::testing::hold_releases(false);
    metal_pages::drain_releases();
    EXPECT_EQ(row.expired(), !c.shared) << c.name;
    other.reset();
    EXPECT_TRUE(row.expired()) << c.name;
    const graph::node_pool::testing::Window w = graph::node_pool::testing::window();
    EXPECT_EQ(ahead() >= std::min<std::size_t>(std::size_t{4} << 20, static_cast<std::size_t>(w.arena_end - w.next)),
              left)
        << c.name;
  }
  for (void* p : taken) graph::node_pool::deallocate(p, 1024, 16);
}

// A plan over an earlier generation's words rewrites them in place: the
// same rows again at their degree (spans reused), rows beside them (trie
// links rewritten, then followed by later rows) and enough of both that
// the rewrites outgrow the planner's first guess more than once. Each row
// then resolves to its newest lists, the writes rise strictly, and the
// earlier generation still reads its own.
TEST(CsrOverlay, RewrittenWordsReadBackAndTheEarlierGenerationKeepsItsOwn) {
  constexpr std::uint32_t kNodes = 3000;
  const tensor::Device device = strict_metal();
  auto first = GpuResident::upload(
      execution::ResidentProjectImage::graph_only(resident_image_testing::base_store(kNodes, 8)), device);
  ASSERT_TRUE(first) << first.error().message();
  auto change = [](std::uint32_t row, std::uint32_t salt) {
    Row r;
    r.row = row;
    for (std::uint32_t k = 0; k < 1 + row % 16; ++k)
      r.neighbors.push_back((row + k + salt) % kNodes), r.edges.push_back(k);
    return r;
  };
  auto generation = [&](const GpuResident& cur, const std::vector<Row>& rows) -> std::optional<GpuResident> {
    auto planned = structure_delta::plan_overlay(cur, true, rows, kNodes);
    if (!planned || !planned->words) {
      ADD_FAILURE() << (planned ? "no words" : planned.error().message());
      return std::nullopt;
    }
    const auto& w = planned->words->writes;
    EXPECT_TRUE(std::adjacent_find(w.begin(), w.end(),
                                   [](const auto& a, const auto& b) { return a.first >= b.first; }) == w.end());
    metal_pages::write_capture().emplace(false);
    auto next = materialise_overlay(cur, true, std::move(*planned), device);
    metal_pages::write_capture().reset();
    if (!next) {
      ADD_FAILURE() << next.error().message();
      return std::nullopt;
    }
    return std::move(*next);
  };
  // Every second row, then every row, from the top down.
  std::vector<Row> even, all;
  for (std::uint32_t r = 0; r < kNodes; r += 2) even.push_back(change(r, 1));
  for (std::uint32_t r = kNodes; r-- > 0;) all.push_back(change(r, 2));
  const std::optional<GpuResident> second = generation(*first, even);
  ASSERT_TRUE(second);
  const std::optional<GpuResident> third = generation(*second, all);
  ASSERT_TRUE(third);
  for (std::uint32_t r = 0; r < kNodes; ++r) {
    const Row then = change(r, 1), now = change(r, 2);
    ASSERT_EQ(resolve(*third, r), Lists(now.neighbors, now.edges)) << "row " << r;
    if (r % 2 == 0) ASSERT_EQ(resolve(*second, r), Lists(then.neighbors, then.edges)) << "row " << r;
    else ASSERT_EQ(resolve(*second, r), resolve(*first, r)) << "row " << r;
  }
}

// Rows in every order the planner meets (ascending, descending, far apart,
// sharing all but the lowest bit, named twice) planned over an empty
// overlay and laid into host words: each row the last change names
// resolves through the trie to its lists, every other row finds no leaf,
// and a plan without its pending copy writes the same words.
TEST(CsrOverlay, EveryOrderOfRowsResolvesToItsLists) {
  constexpr std::uint64_t kSlots = std::uint64_t{1} << 31;
  const std::vector<std::uint32_t> none;
  const structure_delta::ColdCsr cold{none, none, none};  // no cold row: every change is planned
  auto change = [](std::uint32_t row, std::uint32_t degree) {
    Row r;
    r.row = row;
    for (std::uint32_t k = 0; k < degree; ++k) r.neighbors.push_back((row + k) % 1000), r.edges.push_back(row ^ k);
    return r;
  };
  std::vector<std::uint32_t> random;
  for (std::uint64_t x = 0x9E3779B97F4A7C15ULL, i = 0; i < 300; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    random.push_back(static_cast<std::uint32_t>(x % kSlots));
  }
  const std::vector<std::pair<std::string, std::vector<std::uint32_t>>> orders = {
      {"ascending", {0, 1, 2, 3, 64, 65, 1000, 1001, 1 << 20}},
      {"descending", {(1u << 31) - 1, 1 << 20, 1001, 1000, 65, 64, 3, 2, 1, 0}},
      {"far apart in turn", {0, (1u << 31) - 1, 1, (1u << 31) - 2, 1 << 30, 5}},
      {"the lowest bit apart", {6, 7, 6, 7, 4, 5}},
      {"named twice in a row", {9, 9, 9, 8, 9}},
      {"random", random},
  };
  for (const auto& [what, rows] : orders) {
    std::vector<Row> changes;
    std::map<std::uint32_t, Lists> expected;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      changes.push_back(change(rows[i], static_cast<std::uint32_t>(i % 5)));
      expected[rows[i]] = {changes.back().neighbors, changes.back().edges};
    }
    auto kept = structure_delta::plan_overlay(ResidentCsrOverlay{}, cold, changes, kSlots);
    auto bare = structure_delta::plan_overlay(ResidentCsrOverlay{}, cold, changes, kSlots, {}, false);
    ASSERT_TRUE(kept && kept->words) << what;
    ASSERT_TRUE(bare && bare->words) << what;
    EXPECT_TRUE(bare->overlay.pending.empty()) << what;
    EXPECT_FALSE(kept->overlay.pending.empty()) << what;
    EXPECT_EQ(bare->words->writes, kept->words->writes) << what;
    EXPECT_EQ(bare->words->run, kept->words->run) << what;
    EXPECT_EQ(bare->words->word_count, kept->words->word_count) << what;
    EXPECT_EQ(bare->bitmap->writes, kept->bitmap->writes) << what;
    std::vector<std::uint32_t> words(kept->words->word_count, 0);
    for (const auto& [w, v] : kept->words->writes) words.at(w) = v;
    ASSERT_LE(kept->words->run_from + kept->words->run.size(), words.size()) << what;
    std::copy(kept->words->run.begin(), kept->words->run.end(), words.begin() + kept->words->run_from);
    ASSERT_EQ(std::uint64_t{words.at(0)} * 2, words.size()) << what;
    // The leaf's [begin, end) pairs, or none where a link is 0.
    auto resolve = [&](std::uint32_t row) -> std::optional<Lists> {
      std::uint32_t link = words.at(1);
      for (int bit = 31; bit >= 0 && link != 0; --bit) link = words.at(2ull * link + ((row >> bit) & 1));
      if (link == 0) return std::nullopt;
      Lists out;
      for (std::uint32_t s = words.at(2ull * link); s < words.at(2ull * link + 1); ++s) {
        out.first.push_back(words.at(2ull * s)), out.second.push_back(words.at(2ull * s + 1));
      }
      return out;
    };
    for (const auto& [row, lists] : expected) {
      const auto got = resolve(row);
      ASSERT_TRUE(got) << what << " row " << row;
      EXPECT_EQ(*got, lists) << what << " row " << row;
      const auto* host_row = kept->overlay.rows.get(csr_overlay_key(row));
      ASSERT_NE(host_row, nullptr) << what << " row " << row;
      EXPECT_EQ(lists_of(**host_row), lists) << what << " row " << row;
    }
    for (std::uint32_t row : {10u, 1u << 29, (1u << 31) - 3}) {
      if (!expected.contains(row)) {
        EXPECT_FALSE(resolve(row)) << what << " row " << row;
      }
    }
  }
}

// The host row map of a chain of generations, each planned over the one
// before and sharing its map: rows new to the map, rows replaced again
// (growing past their span and shrinking within it), rows listed out of
// order or twice, and rows equal to what is read (left out). Every
// generation's map holds exactly its replaced rows in key order, each with
// its newest lists and the span its leaf reads, and keeps them while later
// generations change theirs; each plan lists exactly the rows that read
// differently. At the larger size a plan's rows are looked up and filed on
// several threads, and write what a plan on one thread writes.
TEST(CsrOverlay, EachGenerationsRowMapHoldsItsReplacedRows) {
  for (const std::uint32_t kNodes : {3000u, 12000u}) {
    SCOPED_TRACE(kNodes);
    const tensor::Device device = strict_metal();
    auto first = GpuResident::upload(
        execution::ResidentProjectImage::graph_only(resident_image_testing::base_store(kNodes, 8)), device);
    ASSERT_TRUE(first) << first.error().message();
    const HostImage cold(*first);
    auto change = [kNodes](std::uint32_t row, std::uint32_t degree, std::uint32_t salt) {
      Row r;
      r.row = row;
      for (std::uint32_t k = 0; k < degree; ++k)
        r.neighbors.push_back((row * 7 + k + salt) % kNodes), r.edges.push_back(k);
      return r;
    };
    std::vector<std::vector<Row>> deltas(4);
    for (std::uint32_t r = 0; r < kNodes; r += 3) deltas[0].push_back(change(r, 1 + r % 5, 0));
    // Descending; every second row of the first delta's listed as it holds.
    for (std::uint32_t r = kNodes - 1; r >= 5; r -= 5)
      deltas[1].push_back(r % 6 == 0 ? change(r, 1 + r % 5, 0) : change(r, 1 + r % 9, 1));
    for (std::uint32_t r = 0; r < kNodes; r += 2) deltas[2].push_back(change(r, r % 3, 2));
    deltas[2].push_back(change(4, 12, 3));  // row 4 listed twice: the last listing holds
    for (std::uint32_t r = 1; r < kNodes; r += 7) deltas[3].push_back(change(r, 6, 4));
    deltas[3].push_back(change(2, 2 % 3, 2));  // equal to what the map holds: left out
    std::vector<GpuResident> generations{*first};
    std::vector<std::map<std::uint32_t, Lists>> expected{{}};
    for (std::size_t d = 0; d < deltas.size(); ++d) {
      // The rows that read differently after the delta (a row's last listing).
      std::map<std::uint32_t, Lists> last;
      for (const Row& r : deltas[d]) last[r.row] = {r.neighbors, r.edges};
      std::size_t differ = 0;
      for (const auto& [row, lists] : last) {
        const auto held = expected.back().find(row);
        differ += (held != expected.back().end() ? held->second : resolve(cold, row)) != lists;
      }
      auto planned = structure_delta::plan_overlay(generations.back(), true, deltas[d], kNodes);
      ASSERT_TRUE(planned && planned->words) << "delta " << d;
      EXPECT_EQ(planned->overlay.pending.size(), differ) << "delta " << d;
      // The plan made on the planning thread alone writes the same words.
      structure_delta::testing::plan_on_one_thread(true);
      auto alone = structure_delta::plan_overlay(generations.back(), true, deltas[d], kNodes);
      structure_delta::testing::plan_on_one_thread(false);
      ASSERT_TRUE(alone && alone->words && alone->bitmap) << "delta " << d;
      EXPECT_EQ(alone->words->writes, planned->words->writes) << "delta " << d;
      EXPECT_EQ(alone->words->run, planned->words->run) << "delta " << d;
      EXPECT_EQ(alone->words->word_count, planned->words->word_count) << "delta " << d;
      EXPECT_EQ(alone->bitmap->writes, planned->bitmap->writes) << "delta " << d;
      EXPECT_EQ(alone->overlay.rows.len(), planned->overlay.rows.len()) << "delta " << d;
      metal_pages::write_capture().emplace(false);
      auto next = materialise_overlay(generations.back(), true, std::move(*planned), device);
      metal_pages::write_capture().reset();
      ASSERT_TRUE(next) << next.error().message();
      std::map<std::uint32_t, Lists> now = expected.back();
      // A row enters the map when it differs from its cold row or is there.
      for (const Row& r : deltas[d]) {
        if (now.contains(r.row) || resolve(cold, r.row) != Lists(r.neighbors, r.edges))
          now[r.row] = {r.neighbors, r.edges};
      }
      generations.push_back(std::move(*next));
      expected.push_back(std::move(now));
    }
    for (std::size_t g = 0; g < generations.size(); ++g) {
      const ResidentCsrOverlay& o = generations[g].outgoing_overlay;
      const HostImage read(generations[g]);
      ASSERT_EQ(o.rows.len(), expected[g].size()) << "generation " << g;
      auto want = expected[g].begin();
      for (const auto& [key, row] : o.rows) {
        ASSERT_NE(want, expected[g].end()) << "generation " << g;
        ASSERT_EQ(key, csr_overlay_key(want->first)) << "generation " << g;
        EXPECT_EQ(lists_of(*row), want->second) << "generation " << g << " row " << want->first;
        const auto [begin, end] = leaf(read, want->first);
        if (!row->neighbors.empty()) {
          EXPECT_EQ(begin, row->span.start) << "generation " << g << " row " << want->first;
        }
        EXPECT_EQ(end - begin, row->neighbors.size()) << "generation " << g << " row " << want->first;
        EXPECT_GE(row->span.capacity, row->neighbors.size()) << "generation " << g << " row " << want->first;
        EXPECT_EQ(resolve(read, want->first), want->second) << "generation " << g << " row " << want->first;
        ++want;
      }
      EXPECT_EQ(want, expected[g].end()) << "generation " << g;
    }
  }
}

// A chain of generations replacing overlapping sets of rows, so that most
// of an earlier plan's rows are replaced while others it filed are still
// shown (the rows of one plan share one block, refiled once more than half
// of it is replaced), with a plan made and dropped in between. Every
// generation, each kept while later ones are planned, reads exactly its
// rows with the spans its leaves read, its words are sound, and the blocks
// it holds are at most twice its live rows.
TEST(CsrOverlay, RowsKeptFromAMostlyReplacedPlanReadAsBefore) {
  constexpr std::uint32_t kNodes = 3000;
  const tensor::Device device = strict_metal();
  auto first = GpuResident::upload(
      execution::ResidentProjectImage::graph_only(resident_image_testing::base_store(kNodes, 8)), device);
  ASSERT_TRUE(first) << first.error().message();
  auto change = [](std::uint32_t row, std::uint32_t degree, std::uint32_t salt) {
    Row r;
    r.row = row;
    for (std::uint32_t k = 0; k < degree; ++k)
      r.neighbors.push_back((row * 13 + k * 5 + salt) % kNodes), r.edges.push_back(k + salt);
    return r;
  };
  std::vector<GpuResident> generations{*first};
  std::vector<std::map<std::uint32_t, Lists>> expected{{}};
  std::uint64_t x = 0x2545F4914F6CDD1DULL;
  auto next_random = [&] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  for (std::uint32_t g = 0; g < 14; ++g) {
    // A window of rows, most of it replaced (some rows grow past their
    // span, some shrink within it), and a few rows equal to what is read.
    std::vector<Row> rows;
    const std::uint32_t from = (g * 397) % (kNodes - 1200);
    for (std::uint32_t r = from; r < from + 1200; ++r) {
      if (next_random() % 100 < 70) rows.push_back(change(r, static_cast<std::uint32_t>(next_random() % 9), g));
    }
    for (const auto& [row, lists] : expected.back()) {
      if (row % 97 == 0) rows.push_back(Row{lists.first, lists.second, row});
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.row < b.row; });
    if (g == 6) {
      // Planned and dropped: its count of replaced rows only refiles sooner.
      auto dropped = structure_delta::plan_overlay(generations.back(), true, rows, kNodes);
      ASSERT_TRUE(dropped) << dropped.error().message();
    }
    auto planned = structure_delta::plan_overlay(generations.back(), true, rows, kNodes);
    ASSERT_TRUE(planned && planned->words) << "generation " << g + 1;
    metal_pages::write_capture().emplace(false);
    auto next = materialise_overlay(generations.back(), true, std::move(*planned), device);
    metal_pages::write_capture().reset();
    ASSERT_TRUE(next) << next.error().message();
    std::map<std::uint32_t, Lists> now = expected.back();
    for (const Row& r : rows) {
      if (now.contains(r.row) || resolve(*first, r.row) != Lists(r.neighbors, r.edges))
        now[r.row] = {r.neighbors, r.edges};
    }
    generations.push_back(std::move(*next));
    expected.push_back(std::move(now));
  }
  for (std::size_t g = 0; g < generations.size(); ++g) {
    SCOPED_TRACE("generation " + std::to_string(g));
    const ResidentCsrOverlay& o = generations[g].outgoing_overlay;
    ASSERT_EQ(o.rows.len(), expected[g].size());
    auto want = expected[g].begin();
    for (const auto& [key, row] : o.rows) {
      ASSERT_EQ(key, csr_overlay_key(want->first));
      EXPECT_EQ(lists_of(*row), want->second) << "row " << want->first;
      const auto [begin, end] = leaf(generations[g], want->first);
      if (!row->neighbors.empty()) {
        EXPECT_EQ(begin, row->span.start) << "row " << want->first;
      }
      EXPECT_EQ(end - begin, row->neighbors.size()) << "row " << want->first;
      EXPECT_GE(row->span.capacity, row->neighbors.size()) << "row " << want->first;
      ++want;
    }
    resident_image_testing::expect_sound_overlay(generations[g], true, "generation " + std::to_string(g));
    const testing::OverlayRowBytes bytes = testing::overlay_row_bytes(o);
    EXPECT_LE(bytes.held, 2 * bytes.live) << bytes.blocks << " blocks";
    // The rows are held by plain pointer: every one shown lies in a block
    // the generation holds, else a dropped generation frees it.
    EXPECT_EQ(bytes.unheld, 0u);
    // Every planned row is found in its plan's block, whichever of the
    // block's runs of rows it is shared in.
    if (o.rows.len() != 0) {
      EXPECT_GE(bytes.blocks, 1u);
    }
  }
  // Without refiling, nearly every generation's block would still show a
  // row here.
  EXPECT_LT(testing::overlay_row_bytes(generations.back().outgoing_overlay).blocks, generations.size() - 4);
  // The newest generation alone: the blocks the others held and it
  // dropped go, and its rows still read their lists.
  generations.erase(generations.begin(), generations.end() - 1);
  auto want = expected.back().begin();
  for (const auto& [key, row] : generations.back().outgoing_overlay.rows) {
    ASSERT_EQ(key, csr_overlay_key(want->first));
    EXPECT_EQ(lists_of(*row), want->second) << "row " << want->first;
    ++want;
  }
}

// A row filed alone holds copies of its lists in its own block, kept after
// the lists it was made from are gone, whatever their lengths (readers
// check unequal ones), and refiling a row leaves the one it replaced held.
TEST(CsrOverlay, ARowFiledAloneHoldsCopiesOfItsLists) {
  const std::vector<std::pair<std::size_t, std::size_t>> lengths = {{0, 0}, {1, 1}, {3, 0}, {0, 2}, {5, 7}, {300, 300}};
  ResidentCsrOverlay o;
  std::vector<Lists> expected;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    Lists lists;
    for (std::size_t k = 0; k < lengths[i].first; ++k) lists.first.push_back(static_cast<std::uint32_t>(1000 * i + k));
    for (std::size_t k = 0; k < lengths[i].second; ++k) lists.second.push_back(static_cast<std::uint32_t>(7 * k + i));
    o.put_row(i, lists.first, lists.second, structure_delta::PayloadSpan{static_cast<std::uint32_t>(i), 4});
    expected.push_back(lists);
    // The lists the row was made from change, then go.
    std::ranges::fill(lists.first, 0xFFFFFFFFu), std::ranges::fill(lists.second, 0xFFFFFFFFu);
  }
  const CsrOverlayRow* first = *o.rows.get(csr_overlay_key(0));
  const ResidentCsrOverlay before = o.clone();
  const std::uint32_t other[] = {9};
  o.put_row(0, other, other);
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    const auto* row = before.rows.get(csr_overlay_key(i));
    ASSERT_NE(row, nullptr) << "row " << i;
    EXPECT_EQ(lists_of(**row), expected[i]) << "row " << i;
    EXPECT_EQ((*row)->span, (structure_delta::PayloadSpan{static_cast<std::uint32_t>(i), 4})) << "row " << i;
    // The lists lie one after the other in the row's block.
    EXPECT_EQ((*row)->neighbors.data() + (*row)->neighbors.size(), (*row)->edges.data()) << "row " << i;
  }
  EXPECT_EQ(lists_of(**o.rows.get(csr_overlay_key(0))), Lists({9}, {9}));
  EXPECT_EQ(testing::overlay_row_bytes(o).unheld, 0u);
  EXPECT_EQ(testing::overlay_row_bytes(before).unheld, 0u);
  ResidentCsrOverlay empty;
  EXPECT_EQ(*first, *empty.put_row(3, {}, {}));
  EXPECT_FALSE(**before.rows.get(csr_overlay_key(4)) == **before.rows.get(csr_overlay_key(5)));
}

}  // namespace
}  // namespace qv::gpu::csr_overlay_test

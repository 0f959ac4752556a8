#include <gtest/gtest.h>

#include "execution/backend/resident_reference.h"
#include "execution/cpu/cpu_variable_path.h"
#include "gpu/metal/device_fixture.h"
#include "gpu/metal/node_selection.h"
#include "gpu/metal/property_filter.h"

namespace qv::gpu::node_selection_test {
namespace {

using execution::CompareOp;
using execution::ResidentTriple;
using types::ErrorCode;
using namespace execution::testing;
using namespace gpu::testing;

// The mask holds 1 exactly at the rows the host reference's scan over the
// same label list returns: conjunction, repeats, unknown labels, layers.
TEST(DeviceNodeSelectionMask, SelectsTheRowsTheReferenceScanReturns) {
  auto g = random_graph(5000, 0, 21);
  Pair p = pair_of(g);
  const auto host = execution::ResidentReference::from_image(image_of(g, p.project, types::Bookmark{1, 1}));
  auto pipelines = shaders::metal_graph_operator_pipelines(p.device);
  ASSERT_TRUE(pipelines) << pipelines.error().display();
  const types::CancellationToken cancel;
  const std::vector<std::vector<types::LabelId>> lists = {{},
                                                          {types::LabelId{1}},
                                                          {types::LabelId{1}, types::LabelId{2}},
                                                          {types::LabelId{2}, types::LabelId{2}},
                                                          {types::LabelId{3}, types::LabelId{1}, types::LabelId{2}},
                                                          {types::LabelId{1}, types::LabelId{9}}};
  for (const auto& labels : lists) {
    for (int layers : {0, 1, 6, 7, 15}) {
      const types::LayerMask mask{static_cast<std::uint8_t>(layers)};
      DeviceWork work(p.device);
      auto bytes = node_selection_mask(work, *pipelines, *p.image, labels, mask);
      ASSERT_TRUE(bytes) << bytes.error().message();
      ASSERT_TRUE(work.run());
      std::vector<std::uint32_t> selected;
      const auto* m = static_cast<const std::uint8_t*>((*bytes)->contents());
      for (std::uint32_t r = 0; r < p.image->node_count; ++r) {
        ASSERT_LE(m[r], 1);
        if (m[r] != 0) selected.push_back(r);
      }
      auto expected = execution::cpu_scan_nodes(host, labels, mask, cancel);
      ASSERT_TRUE(expected);
      EXPECT_EQ(selected, *expected) << labels.size() << " labels, layers " << layers;
    }
  }
}

// The decoder accepts the device's mask and gives the reference scan's rows;
// a byte flipped either way at any row, a byte other than 0 or 1, or a mask
// of another length is corrupt, never another set of rows.
TEST(DeviceNodeSelectionMask, TheDecoderChecksEveryByte) {
  auto g = random_graph(400, 0, 29);
  Pair p = pair_of(g);
  const auto host = execution::ResidentReference::from_image(image_of(g, p.project, types::Bookmark{1, 1}));
  auto pipelines = shaders::metal_graph_operator_pipelines(p.device);
  ASSERT_TRUE(pipelines) << pipelines.error().display();
  const std::vector<std::vector<types::LabelId>> lists = {
      {}, {types::LabelId{1}}, {types::LabelId{1}, types::LabelId{2}}, {types::LabelId{9}}};
  for (const auto& labels : lists) {
    for (int layers : {1, 7}) {
      SCOPED_TRACE(::testing::Message() << labels.size() << " labels, layers " << layers);
      const types::LayerMask mask{static_cast<std::uint8_t>(layers)};
      DeviceWork work(p.device);
      auto view = node_selection_columns(work, *p.image, labels, mask);
      ASSERT_TRUE(view) << view.error().message();
      auto bytes = node_selection_mask(work, *pipelines, *p.image, labels, mask);
      ASSERT_TRUE(bytes) << bytes.error().message();
      ASSERT_TRUE(work.run());
      const auto* m = static_cast<const std::uint8_t*>((*bytes)->contents());
      const std::vector<std::uint8_t> good(m, m + p.image->node_count);
      auto rows = decode_node_selection_mask(view->columns, good);
      ASSERT_TRUE(rows) << rows.error().message();
      EXPECT_EQ(*rows, *execution::cpu_scan_nodes(host, labels, mask, {}));
      const auto corrupt = [&](std::span<const std::uint8_t> bad, const char* what) {
        auto r = decode_node_selection_mask(view->columns, bad);
        ASSERT_FALSE(r) << what;
        EXPECT_EQ(r.error().code(), ErrorCode::CorruptStorage) << what;
      };
      for (std::size_t r = 0; r < good.size(); ++r) {
        auto bad = good;
        bad[r] ^= 1;
        corrupt(bad, "a flipped byte");
        bad[r] = 2;
        corrupt(bad, "a byte of 2");
      }
      corrupt(std::span(good).first(good.size() - 1), "a short mask");
      auto longer = good;
      longer.push_back(0);
      corrupt(longer, "a long mask");
    }
  }
}

// The mask at listed rows (repeats, the null marker, rows past the image)
// equals the reference's visibility of each row, whether the rows are fewer
// than the nodes (the rule applied at each row) or more (the rule applied
// once a node and looked up); a flag or label byte damaged after the proof
// reads 2 exactly where a listed row holds it, and nowhere when no listed
// row does.
TEST(DeviceNodeSelectionMask, AtListedRows) {
  using L = types::LabelId;
  constexpr std::uint32_t kNodes = 3000, kUnlisted = 1, kDamaged = 5;
  auto g = random_graph(kNodes, 0, 23);
  Pair p = pair_of(g);
  const auto host = execution::ResidentReference::from_image(image_of(g, p.project, types::Bookmark{1, 1}));
  auto pipelines = *shaders::metal_graph_operator_pipelines(p.device);
  std::vector<std::uint32_t> few = {0, 5, 5, 2999, UINT32_MAX, 17, kNodes, kNodes + 40};
  for (std::uint32_t r = 0; r < kNodes; r += 7) few.push_back(r);
  std::vector<std::uint32_t> many = {UINT32_MAX, kNodes, 0, kNodes + 40};
  for (std::uint32_t r = 0; r < 2 * kNodes; ++r)
    if ((r * 1237) % kNodes != kUnlisted) many.push_back((r * 1237) % kNodes);
  struct Damage {
    const char* what;
    std::uint8_t* column;
    std::uint32_t row;
  };
  const Damage damages[] = {
      {"none", nullptr, 0},
      {"a listed row's flag", image_byte_column(*p.image->node_active), kDamaged},
      {"a listed row's second label", image_byte_column(p.image->label_bitmaps.at(L{3})), kDamaged},
      {"an unlisted row's flag", image_byte_column(*p.image->node_active), kUnlisted}};
  for (const auto& [list, rows] : {std::pair{"fewer rows than nodes", &few}, std::pair{"more rows than nodes", &many}})
    for (const std::vector<L>& labels : std::vector<std::vector<L>>{{}, {L{2}}, {L{1}, L{3}}, {L{9}}})
      for (int layers : {0, 2, 7})
        for (const Damage& d : damages) {
          SCOPED_TRACE(::testing::Message() << list << ", " << labels.size() << " labels, layers " << layers << ", "
                                            << d.what << " damaged");
          const types::LayerMask mask{static_cast<std::uint8_t>(layers)};
          DeviceWork work(p.device);
          auto listed = *work.upload(std::as_bytes(std::span(*rows)));
          auto bytes = node_selection_mask_for_rows(work, pipelines, *p.image, BoundColumn{listed, 0, rows->size()},
                                                    labels, mask);
          ASSERT_TRUE(bytes) << bytes.error().message();
          const std::uint8_t before = d.column ? d.column[d.row] : 0;
          if (d.column) d.column[d.row] = 2;
          const bool ran = static_cast<bool>(work.run());
          if (d.column) d.column[d.row] = before;
          ASSERT_TRUE(ran);
          // A damaged byte is met where the rule reads it: the flag unless a
          // label no node carries selects nothing, the second label only
          // when asked.
          const bool reads =
              d.column && d.row == kDamaged && (labels.empty() || labels[0] != L{9}) &&
              (std::string_view(d.what) != "a listed row's second label" || (labels.size() > 1 && labels[1] == L{3}));
          const auto* m = static_cast<const std::uint8_t*>((*bytes)->contents());
          for (std::size_t i = 0; i < rows->size(); ++i) {
            const std::uint32_t r = (*rows)[i];
            const int want = reads && r == d.row ? 2 : host.node_is_visible(r, labels, mask.bits) ? 1 : 0;
            ASSERT_EQ(m[i], want) << "row " << r << " at " << i;
          }
        }
}

// The tiles over a range of rows hold the reference scan's rows of that
// range (a full tile read as its own rows, as the readers take it), over
// rows in scattered layers and deleted, and over long runs of live rows
// whose layers and labels change only between runs: every layer read,
// some layers hidden (a tile whose rows all carry both bytes but lie in a
// hidden layer selects none of them), labels covering every row or not.
TEST(DeviceNodeSelectionMask, TilesHoldTheReferenceScansRows) {
  std::vector<NodeSpec> runs;
  for (std::uint64_t r = 0; r < 9000; ++r) {
    NodeSpec n;
    n.id = 1000 + r;
    n.labels.push_back(1);
    if (r < 3000 || r >= 3100) n.labels.push_back(2);
    n.layer = static_cast<types::Layer>(r < 4096 ? 0 : r < 6500 ? 1 : 2);
    runs.push_back(std::move(n));
  }
  const std::vector<std::pair<const char*, types::Rc<graph::GraphSnapshot>>> graphs = {
      {"scattered", random_graph(5000, 0, 31)}, {"runs", make_snapshot(runs, {}, 3)}};
  for (const auto& [name, g] : graphs) {
    Pair p = pair_of(g);
    const auto host = execution::ResidentReference::from_image(image_of(g, p.project, types::Bookmark{1, 1}));
    auto pipelines = shaders::metal_graph_operator_pipelines(p.device);
    ASSERT_TRUE(pipelines) << pipelines.error().display();
    const std::uint64_t n = p.image->node_count;
    const std::vector<std::vector<types::LabelId>> lists = {
        {}, {types::LabelId{1}}, {types::LabelId{2}}, {types::LabelId{2}, types::LabelId{2}}};
    for (const auto& labels : lists) {
      for (int layers : {1, 2, 3, 4, 6, 7}) {
        const types::LayerMask mask{static_cast<std::uint8_t>(layers)};
        const auto scanned = execution::cpu_scan_nodes(host, labels, mask, {});
        ASSERT_TRUE(scanned);
        for (const auto& [begin, end] : {std::pair<std::uint64_t, std::uint64_t>{0, n}, {100, n - 37}}) {
          for (std::uint64_t tile_rows : {64, 2048}) {
            SCOPED_TRACE(::testing::Message() << name << ", " << labels.size() << " labels, layers " << layers
                                              << ", rows " << begin << ".." << end << ", tiles of " << tile_rows);
            const std::uint64_t rows = end - begin, tiles = (rows + tile_rows - 1) / tile_rows;
            DeviceWork work(p.device);
            auto slabs = work.scratch(4 * rows);
            auto counts = work.scratch(8 * tiles);
            ASSERT_TRUE(slabs && counts);
            auto ran = node_selection_tiles_between(work, *pipelines, *p.image, labels, mask, begin, end, true, *slabs,
                                                    *counts, tile_rows, 16);
            ASSERT_TRUE(ran) << ran.error().message();
            ASSERT_TRUE(*ran);
            ASSERT_TRUE(work.run());
            const auto* count = static_cast<const std::uint64_t*>((*counts)->contents());
            const auto* slab = static_cast<const std::uint32_t*>((*slabs)->contents());
            std::vector<std::uint32_t> selected;
            for (std::uint64_t t = 0; t < tiles; ++t) {
              const std::uint64_t first = t * tile_rows, here = std::min(tile_rows, rows - first);
              ASSERT_LE(count[t], here);
              for (std::uint64_t i = 0; i < count[t]; ++i)
                selected.push_back(
                    static_cast<std::uint32_t>(begin + (count[t] == here ? first + i : slab[first + i])));
            }
            std::vector<std::uint32_t> expected;
            for (std::uint32_t r : *scanned)
              if (r >= begin && r < end) expected.push_back(r);
            EXPECT_EQ(selected, expected);
          }
        }
      }
    }
  }
}

// String-set predicates on top of the selection mask select the rows the
// host reference's variable-path scan keeps: visible, and for every
// predicate a string value among its (sorted) values.
TEST(DeviceNodeSelectionMask, VariablePathStringSets) {
  auto g = random_graph(3000, 0, 37);
  Pair p = pair_of(g);
  const auto host = execution::ResidentReference::from_image(image_of(g, p.project, types::Bookmark{1, 1}));
  auto pipelines = *shaders::metal_graph_operator_pipelines(p.device);
  const types::CancellationToken cancel;
  auto set = [](std::uint64_t property, std::vector<std::string> values) {
    std::sort(values.begin(), values.end());
    execution::ResidentVariablePathStringSetPredicate out{types::PropertyId{property}, {}};
    for (const auto& v : values) out.values.push_back(types::SharedText::copy_of(v));
    return out;
  };
  using Sets = std::vector<execution::ResidentVariablePathStringSetPredicate>;
  const std::vector<Sets> cases = {
      {},
      {set(6, {"a", "b"})},
      {set(6, {""}), set(7, {"ab", "Z"})},
      {set(7, {"a\xc3\xa9"
               "b",
               "abc"})},
      {set(6, {})},
      {set(5, {"a"})},
      {set(99, {"a"})},
      {set(6, {"ab", "abc", "bab"}), set(6, {"abc"})},
  };
  for (const Sets& predicates : cases) {
    for (const std::vector<types::LabelId>& labels :
         std::vector<std::vector<types::LabelId>>{{}, {types::LabelId{1}}}) {
      DeviceWork work(p.device);
      auto mask =
          variable_path_node_selection_mask(work, pipelines, *p.image, labels, predicates, types::LayerMask{3}, cancel);
      ASSERT_TRUE(mask) << mask.error().message();
      ASSERT_TRUE(work.run());
      const auto* m = static_cast<const std::uint8_t*>((*mask)->contents());
      for (std::uint32_t r = 0; r < 3000; ++r) {
        const bool expected = host.node_is_visible(r, labels, 3) &&
                              *execution::cpu_variable_path_node_predicates_match(host, r, predicates);
        ASSERT_EQ(m[r], expected ? 1 : 0) << "row " << r << ", " << predicates.size() << " predicates";
      }
    }
  }
  const types::CancellationToken cancelled;
  cancelled.cancel();
  DeviceWork work(p.device);
  auto stopped =
      variable_path_node_selection_mask(work, pipelines, *p.image, {}, cases[1], types::LayerMask{7}, cancelled);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code(), ErrorCode::Cancelled);
}

}  // namespace
}  // namespace qv::gpu::node_selection_test

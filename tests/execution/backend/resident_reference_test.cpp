#include "execution/backend/resident_reference.h"

#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "execution/backend/column_page_tables.h"
#include "execution/cpu/cpu_fixture.h"
#include "graph/columns_test_util.h"
#include "support/result_check.h"

namespace qv::execution::resident_reference_test {
namespace {

using namespace testing;
using types::ErrorCode;
using types::PropertyId;
using types::ScalarValue;

constexpr PropertyId kAge{1};
constexpr PropertyId kName{2};
constexpr PropertyId kNothing{9};

// Rows: 0 live labelled 1 with age 30 and name "a"; 1 deleted; 2 live in the
// knowledge layer with age 5 and no name; 3 live without properties.
ResidentReference small_resident() {
  auto g = make_snapshot(
      {
          {10, {1}, {prop(1, i64(30)), prop(2, ScalarValue::string("a"))}},
          {20, {1, 2}, {prop(1, i64(40))}, 0},
          {30, {2}, {prop(1, i64(5))}, 1, types::Layer::KNOWLEDGE},
          {40, {}, {}},
      },
      {{7, 0, 2}, {8, 2, 2}, {9, 3, 0, 2, 0}});
  return ResidentReference::from_image(image_of(g, project(1), types::Bookmark{1, 4}));
}

TEST(ResidentReference, BuildTakesCountsRevisionAndIdMaps) {
  const auto r = small_resident();
  EXPECT_EQ(r.node_count, 4u);
  EXPECT_EQ(r.edge_count, 3u);
  EXPECT_EQ(r.bookmark, (types::Bookmark{1, 4}));
  EXPECT_EQ(r.graph_revision, 1u);
  EXPECT_EQ(r.node_rows.row(30), 2u);
  EXPECT_EQ(r.edge_rows.row(9), 2u);
  EXPECT_EQ(r.resident_bytes(), r.base_resident_bytes);
  EXPECT_EQ(r.private_bytes(), 0u);
}

// The id filing answers as one map of every row's id would (of repeated ids
// the last row), for runs that ascend, with gaps, broken by a smaller or a
// repeated id, and after rows are filed on top.
TEST(ResidentIdRows, AnswersAsAMapOfEveryId) {
  struct Case {
    std::vector<std::uint64_t> ids;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> filed;  // filed afterwards, as deltas do
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{}, {{5, 0}}},
      {{7}, {}},
      {{10, 11, 12, 13}, {{14, 4}, {2, 5}}},
      {{10, 20, 30, 35}, {{25, 4}}},
      {{10, 20, 5, 30, 31}, {}},
      {{10, 20, 20, 40}, {}},
      {{3, 1, 2}, {{4, 3}}},
      {{UINT64_MAX - 2, UINT64_MAX - 1, UINT64_MAX}, {{0, 3}}},
  };
  for (const Case& c : cases) {
    std::vector<graph::NodeId> ids;
    std::map<std::uint64_t, std::uint32_t> expected;
    for (std::size_t i = 0; i < c.ids.size(); ++i) {
      ids.push_back(graph::NodeId{c.ids[i]});
      expected[c.ids[i]] = static_cast<std::uint32_t>(i);
    }
    ResidentIdRows<graph::NodeId> rows = ResidentIdRows<graph::NodeId>::of(ids);
    const ResidentIdRows<graph::NodeId> before = rows;
    for (const auto& [id, row] : c.filed) {
      ASSERT_EQ(rows.row(id), std::nullopt);
      rows.file(id, row);
      expected[id] = row;
    }
    std::vector<std::uint64_t> probes = {0, 1, UINT64_MAX};
    for (const auto& [id, row] : expected) {
      probes.push_back(id);
      if (id > 0) probes.push_back(id - 1);
      if (id < UINT64_MAX) probes.push_back(id + 1);
    }
    const std::string name = ::testing::PrintToString(c.ids);
    for (std::uint64_t id : probes) {
      const auto it = expected.find(id);
      EXPECT_EQ(rows.row(id), it == expected.end() ? std::nullopt : std::optional<std::uint32_t>(it->second))
          << name << " id " << id;
    }
    EXPECT_EQ(rows.len(), expected.size()) << name;
    // The copy taken before the rows were filed is unchanged.
    for (const auto& [id, row] : c.filed) EXPECT_EQ(before.row(id), std::nullopt) << name << " id " << id;
  }
}

// Whether a run of ids holds none that row() finds: exact for filings in
// the ordered part, the map (ids in the high half or, as some tables file
// them, the low), and both, for runs inside, across and beside the ids, of
// one id to every id from some on. A map of thousands of spaced ids has
// many levels, whose gaps a run falls into.
TEST(ResidentIdRows, NoneInAnswersAsAskingEveryId) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> ordered;    // the base's ids
    std::vector<std::uint64_t> high, low;  // a map's filings, by half
  };
  std::vector<std::uint64_t> spaced;
  for (std::uint64_t k = 0; k < 5000; ++k) spaced.push_back(1000 + 3 * k + (k % 7 == 0 ? 1 : 0));
  const std::vector<Case> cases = {
      {"nothing", {}, {}, {}},
      {"ordered", {10, 11, 12, 20, 40}, {}, {}},
      {"ordered then filed", {10, 11, 12, 20}, {14, 2, 1000000}, {}},
      {"a map", {}, spaced, {}},
      {"low halves", {}, {}, {7, 8, 300, 1ULL << 40}},
      {"both halves", {}, {5, 6, 1ULL << 36}, {9, 70000}},
      {"the ends", {UINT64_MAX - 1, UINT64_MAX}, {0, 1}, {}},
      {"the top filed", {}, {UINT64_MAX}, {UINT64_MAX - 3}},
  };
  for (const Case& c : cases) {
    std::vector<graph::NodeId> ids;
    for (const std::uint64_t id : c.ordered) ids.push_back(graph::NodeId{id});
    ResidentIdRows<graph::NodeId> rows;
    if (c.low.empty()) {
      rows = ResidentIdRows<graph::NodeId>::of(ids);
      for (std::size_t i = 0; i < c.high.size(); ++i) rows.file(c.high[i], static_cast<std::uint32_t>(100 + i));
    } else {
      graph::IdRowMap map;
      for (const std::uint64_t id : c.high) map.insert_cow(graph::map_key(id, 0), 1);
      for (const std::uint64_t id : c.low) map.insert_cow(graph::map_key(0, id), 2);
      rows = ResidentIdRows<graph::NodeId>::of_map(std::move(map));
    }
    std::set<std::uint64_t> held(c.ordered.begin(), c.ordered.end());
    held.insert(c.high.begin(), c.high.end());
    held.insert(c.low.begin(), c.low.end());
    for (const std::uint64_t id : held) ASSERT_TRUE(rows.row(id)) << c.name << " " << id;
    // Runs starting at, before and after each held id (and some others),
    // of several lengths, up to the last id.
    std::vector<std::uint64_t> starts = {0, 1, 2, 100, 999, 1003, UINT64_MAX - 2, UINT64_MAX};
    for (const std::uint64_t id : held) {
      for (const std::uint64_t d : {0, 1, 2, 3})
        if (id >= d) starts.push_back(id - d);
      if (id < UINT64_MAX) starts.push_back(id + 1);
    }
    for (const std::uint64_t first : starts) {
      for (const std::uint64_t count : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3},
                                        std::uint64_t{5}, std::uint64_t{4096}, std::uint64_t{1} << 33, UINT64_MAX}) {
        const std::uint64_t n = std::min(count, UINT64_MAX - first + (first == 0 ? 0 : 1));
        const auto at = held.lower_bound(first);
        const bool none = n == 0 || at == held.end() || *at > first + (n - 1);
        EXPECT_EQ(rows.none_in(first, n), none) << c.name << " from " << first << " for " << n;
      }
    }
  }
}

TEST(ResidentReference, VisibilityFollowsLiveBitLayerAndLabels) {
  auto r = small_resident();
  const std::vector<types::LabelId> none, one{types::LabelId{1}}, both{types::LabelId{1}, types::LabelId{2}};
  EXPECT_TRUE(r.node_is_visible(0, none, 7));
  EXPECT_TRUE(r.node_is_visible(0, one, 1));
  EXPECT_FALSE(r.node_is_visible(0, both, 7));
  EXPECT_FALSE(r.node_is_visible(1, none, 7));  // deleted
  EXPECT_FALSE(r.node_is_visible(2, none, 1));  // knowledge layer outside the mask
  EXPECT_TRUE(r.node_is_visible(2, none, 2));
  EXPECT_FALSE(r.node_is_visible(99, none, 7));
  EXPECT_FALSE(r.node_is_visible(kNullRow, none, 7));
  const std::vector<std::uint64_t> any, type2{2};
  EXPECT_TRUE(r.edge_is_visible(0, any, 1));
  EXPECT_FALSE(r.edge_is_visible(0, type2, 1));
  EXPECT_FALSE(r.edge_is_visible(2, any, 1));  // not live
  // An overlay entry stands for the whole row: a dead entry hides a live
  // base row; a live one shows a row beyond the base columns.
  r.node_overlay.insert_cow(overlay_row_key(0),
                            std::make_shared<const graph::NodeDeviceDelta>(node_delta(10, 0, {}, true, false)));
  auto fresh = node_delta(50, 4, {});
  fresh.labels = {types::LabelId{2}};
  r.node_overlay.insert_cow(overlay_row_key(4), std::make_shared<const graph::NodeDeviceDelta>(fresh));
  r.node_count = 5;
  EXPECT_FALSE(r.node_is_visible(0, none, 7));
  EXPECT_TRUE(r.node_is_visible(4, std::vector<types::LabelId>{types::LabelId{2}}, 1));
}

// A visibility test of no label asks only whether a row has a label list,
// without reading it: the answer is the column's own read of the row, for
// rows of a checked base, replaced and appended rows, a spans base whose
// span runs backwards or past its values, and rows past the column.
TEST(ResidentReference, LabelListPresenceAnswersAsTheColumnsRead) {
  using Lists = graph::PackedLists<types::LabelId>;
  const auto ids = [](std::initializer_list<std::uint64_t> v) {
    std::vector<types::LabelId> out;
    for (const std::uint64_t x : v) out.push_back(types::LabelId{x});
    return out;
  };
  const auto offsets_base = [&] {
    Lists l;
    EXPECT_TRUE(l.rebase_shared(graph::testing::shared_of(std::vector<std::uint32_t>{0, 2, 2, 3}),
                                graph::testing::shared_of(ids({1, 2, 3}))));
    return l;
  };
  const auto spans_base = [&] {
    Lists l;
    l.install_base(
        graph::SharedPackedBase<types::LabelId>{
            graph::testing::shared_of(std::vector<std::uint32_t>{0, 1, 3, 2, 1, 9, 2, 3}),
            graph::testing::shared_of(ids({4, 5, 6})), graph::SharedPackedLayout::Spans},
        3);
    return l;
  };
  struct Case {
    const char* what;
    Lists lists;
  };
  std::vector<Case> cases;
  cases.push_back({"no rows", Lists{}});
  {
    Lists l;
    EXPECT_TRUE(l.push(ids({1})));
    EXPECT_TRUE(l.push(ids({})));
    cases.push_back({"appended rows", std::move(l)});
  }
  cases.push_back({"a checked base", offsets_base()});
  {
    Lists l = offsets_base();
    EXPECT_TRUE(l.replace(1, ids({7, 8})));
    EXPECT_TRUE(l.push(ids({9})));
    cases.push_back({"a checked base with a replaced and an appended row", std::move(l)});
  }
  cases.push_back({"a spans base, one span backwards and one past its values", spans_base()});
  {
    Lists l = spans_base();
    EXPECT_TRUE(l.replace(1, ids({7})));
    EXPECT_TRUE(l.push(ids({})));
    cases.push_back({"a spans base with a broken row replaced and a row appended", std::move(l)});
  }
  for (const Case& c : cases) {
    for (std::uint64_t row = 0; row < c.lists.row_count() + 3; ++row)
      EXPECT_EQ(has_label_list(c.lists, row), c.lists.get(row).has_value()) << c.what << ", row " << row;
  }
}

// The bitmap answers node_is_visible for every row, whatever order the
// labels are asked in, and follows node changes made after it was built.
TEST(ResidentReference, VisibilityBitmapsAnswerAsTheRowTest) {
  auto r = small_resident();
  const types::LabelId l1{1}, l2{2}, l9{9};
  const std::vector<std::vector<types::LabelId>> label_sets{{}, {l1}, {l2}, {l2, l1}, {l1, l2, l1}, {l9}};
  types::CancellationToken cancel;
  const auto agree = [&](const ResidentReference& resident, std::string_view stage) {
    for (const auto& labels : label_sets) {
      for (std::uint8_t layers : {std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{7}}) {
        const auto bits = resident.node_visibility(labels, layers, cancel);
        ASSERT_TRUE(bits && *bits) << stage;
        for (std::uint32_t row : {0u, 1u, 2u, 3u, 4u, 5u, 63u, 64u, kNullRow})
          EXPECT_EQ((*bits)->visible(row), resident.node_is_visible(row, labels, layers))
              << stage << " row " << row << " labels " << labels.size() << " layers " << int(layers);
        EXPECT_EQ(resident.kept_node_visibility(labels, layers), *bits) << stage;
      }
    }
  };
  EXPECT_EQ(r.kept_node_visibility(label_sets[1], 7), nullptr);  // not made before a whole pass asks
  agree(r, "base");
  // {2, 1} and {1, 2, 1} are one set: one bitmap.
  const auto pair = *r.node_visibility(label_sets[3], 7, cancel);
  EXPECT_EQ(r.kept_node_visibility(label_sets[4], 7), pair);

  // A copy with node changes: a dead entry hides base row 0, a new row 4
  // appears, row 2 gains label 1.
  ResidentReference copy = r.clone();
  copy.node_overlay.insert_cow(overlay_row_key(0),
                               std::make_shared<const graph::NodeDeviceDelta>(node_delta(10, 0, {}, true, false)));
  auto fresh = node_delta(50, 4, {});
  fresh.labels = {l2};
  copy.node_overlay.insert_cow(overlay_row_key(4), std::make_shared<const graph::NodeDeviceDelta>(fresh));
  auto relabelled = node_delta(30, 2, {});
  relabelled.labels = {l1, l2};
  relabelled.layer = types::Layer::KNOWLEDGE;
  copy.node_overlay.insert_cow(overlay_row_key(2), std::make_shared<const graph::NodeDeviceDelta>(relabelled));
  copy.node_count = 5;
  // The copy patches the base's kept bitmap without a pass of its own.
  ASSERT_NE(copy.kept_node_visibility(label_sets[3], 7), nullptr);
  agree(copy, "overlay");
  agree(r, "base after the copy");
  // A change on the same resident after its bitmaps were made.
  copy.node_overlay.insert_cow(overlay_row_key(4),
                               std::make_shared<const graph::NodeDeviceDelta>(node_delta(50, 4, {}, true, false)));
  agree(copy, "changed again");
  cancel.cancel();
  auto fresh_resident = small_resident();
  EXPECT_EQ(test_support::error_of(fresh_resident.node_visibility(label_sets[1], 7, cancel)).code(),
            ErrorCode::Cancelled);
}

// The kept counts answer as asking every row, on the base and on copies
// whose changes hide, show or move rows, without one copy's changes
// reaching another's counts.
TEST(ResidentReference, VisibleRowCountsAnswerAsTheRowTests) {
  types::CancellationToken cancel;
  const auto agree = [&](const ResidentReference& resident, std::string_view stage) {
    for (std::uint8_t layers = 0; layers < 8; ++layers) {
      std::uint64_t nodes = 0, edges = 0;
      for (std::uint32_t r = 0; r < resident.node_count; ++r) nodes += resident.node_is_visible(r, {}, layers) ? 1 : 0;
      for (std::uint32_t r = 0; r < resident.edge_count; ++r) edges += resident.edge_is_visible(r, {}, layers) ? 1 : 0;
      const auto counts = resident.visible_row_counts(layers, cancel);
      ASSERT_TRUE(counts) << stage;
      EXPECT_EQ(*counts, std::pair(nodes, edges)) << stage << " layers " << int(layers);
    }
  };
  const auto r = small_resident();
  agree(r, "base");
  ResidentReference copy = r.clone();
  const auto edge = [](std::uint64_t id, std::uint32_t row, bool live, types::Layer layer) {
    graph::EdgeDeviceDelta e;
    e.id = graph::EdgeId{id};
    e.relationship_type = graph::StoreRelationshipTypeId{2};
    e.row = row;
    e.live = live;
    e.layer = layer;
    return std::make_shared<const graph::EdgeDeviceDelta>(e);
  };
  copy.edge_overlay.insert_cow(overlay_row_key(0), edge(7, 0, false, types::Layer::OBSERVED));  // hidden
  copy.edge_overlay.insert_cow(overlay_row_key(2), edge(9, 2, true, types::Layer::KNOWLEDGE));  // shown
  copy.edge_overlay.insert_cow(overlay_row_key(3), edge(11, 3, true, types::Layer::OBSERVED));  // added
  copy.edge_overlay.insert_cow(overlay_row_key(5), edge(12, 5, true, types::Layer::OBSERVED));  // past the count
  copy.edge_count = 4;
  copy.node_overlay.insert_cow(overlay_row_key(0),
                               std::make_shared<const graph::NodeDeviceDelta>(node_delta(10, 0, {}, true, false)));
  copy.node_overlay.insert_cow(overlay_row_key(4),
                               std::make_shared<const graph::NodeDeviceDelta>(node_delta(50, 4, {})));
  copy.node_count = 5;
  agree(copy, "overlay");
  agree(r, "base after the copy");
  ResidentReference shorter = r.clone();
  shorter.edge_count = 2;  // fewer rows than the base columns hold
  agree(shorter, "shorter");
  cancel.cancel();
  EXPECT_EQ(test_support::error_of(small_resident().visible_row_counts(1, cancel)).code(), ErrorCode::Cancelled);
}

TEST(ResidentReference, PropertyResolutionThroughPatchAndCompleteEntries) {
  auto r = small_resident();
  EXPECT_EQ(r.property_value(0, kAge)->value(), i64(30));
  EXPECT_FALSE(r.property_value(3, kAge)->has_value());
  EXPECT_FALSE(r.property_value(kNullRow, kAge)->has_value());
  auto out = r.property_value(4, kAge);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "resident property row is out of bounds");
  EXPECT_TRUE(r.property_value(3, kAge).has_value());  // the last row is read

  // Row 0: a patch setting age and hiding name; row 2: a complete entry
  // without age.
  r.node_overlay.insert_cow(overlay_row_key(0), std::make_shared<const graph::NodeDeviceDelta>(node_delta(
                                                    10, 0, {prop(1, i64(31)), prop(2, ScalarValue::null())}, false)));
  r.node_overlay.insert_cow(overlay_row_key(2), std::make_shared<const graph::NodeDeviceDelta>(
                                                    node_delta(30, 2, {prop(2, ScalarValue::string("z"))})));
  EXPECT_EQ(r.property_value(0, kAge)->value(), i64(31));
  EXPECT_FALSE(r.property_value(0, kName)->has_value());
  EXPECT_FALSE(r.property_value(2, kAge)->has_value());
  EXPECT_EQ(r.property_value(2, kName)->value(), ScalarValue::string("z"));
  // A patch without the property reads the base.
  r.node_overlay.insert_cow(overlay_row_key(0),
                            std::make_shared<const graph::NodeDeviceDelta>(node_delta(10, 0, {}, false)));
  EXPECT_EQ(r.property_value(0, kAge)->value(), i64(30));
}

TEST(ResidentReference, IntegerBatchesAgreeInAnyRowOrder) {
  auto r = small_resident();
  types::CancellationToken cancel;
  const std::vector<std::uint32_t> dense{0, 1, 2, 3}, shuffled{3, 1, kNullRow, 0, 2};
  auto a = *r.integer_values(dense, kAge, cancel);
  EXPECT_EQ(a, (std::vector<std::optional<std::int64_t>>{30, 40, 5, std::nullopt}));
  auto b = *r.integer_values(shuffled, kAge, cancel);
  EXPECT_EQ(b, (std::vector<std::optional<std::int64_t>>{std::nullopt, 40, std::nullopt, 30, 5}));
  EXPECT_EQ(test_support::error_of(r.integer_values(dense, kName, cancel)).message(),
            "resident property is not an integer column");
  EXPECT_EQ(test_support::error_of(r.integer_values(std::vector<std::uint32_t>{4}, kAge, cancel)).message(),
            "resident integer operator row is out of bounds");
  // A property with no column anywhere: only overlay integers are seen.
  r.node_overlay.insert_cow(
      overlay_row_key(1), std::make_shared<const graph::NodeDeviceDelta>(node_delta(20, 1, {prop(9, i64(77))}, false)));
  EXPECT_EQ(*r.integer_values(dense, kNothing, cancel),
            (std::vector<std::optional<std::int64_t>>{std::nullopt, 77, std::nullopt, std::nullopt}));
  // The dense path sees the overlay too.
  r.node_overlay.insert_cow(
      overlay_row_key(0), std::make_shared<const graph::NodeDeviceDelta>(node_delta(10, 0, {prop(1, i64(-1))}, false)));
  EXPECT_EQ((*r.integer_values(dense, kAge, cancel))[0], -1);
  EXPECT_EQ(*r.integer_value(0, kAge), -1);
  cancel.cancel();
  EXPECT_EQ(test_support::error_of(r.integer_values(dense, kAge, cancel)).code(), ErrorCode::Cancelled);
}

TEST(ResidentReference, TypedBatchesCheckTheColumnKindFirst) {
  auto r = small_resident();
  types::CancellationToken cancel;
  const std::vector<std::uint32_t> rows{0, 2, kNullRow};
  auto floats = r.float_values(rows, kAge, cancel);
  ASSERT_FALSE(floats);
  EXPECT_EQ(floats.error().message(), "resident property is not a float column");
  auto names = *r.string_values(rows, kName, cancel);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0]->view(), "a");
  EXPECT_FALSE(names[1].has_value());
  EXPECT_EQ(test_support::error_of(r.boolean_values(rows, kName, cancel)).message(),
            "resident property is not a Boolean column");
  // No base column: an overlay value of another type fails at that row.
  r.node_overlay.insert_cow(
      overlay_row_key(2), std::make_shared<const graph::NodeDeviceDelta>(node_delta(30, 2, {prop(9, i64(1))}, false)));
  EXPECT_EQ(test_support::error_of(r.float_values(rows, kNothing, cancel)).message(),
            "resident property is not a float column");
  EXPECT_EQ(test_support::error_of(r.float_values(std::vector<std::uint32_t>{4}, kNothing, cancel)).message(),
            "resident float operator row is out of bounds");
}

// Float and Boolean batches read typed columns directly; the answers are
// the general property read's, node changes included.
TEST(ResidentReference, TypedFloatAndBooleanBatchesAnswerAsThePropertyRead) {
  constexpr PropertyId kScore{3}, kFlag{4};
  auto g = make_snapshot(
      {
          {10, {1}, {prop(3, ScalarValue::float_(1.5)), prop(4, ScalarValue::boolean(true))}},
          {20, {1}, {prop(4, ScalarValue::boolean(false))}},
          {30, {1}, {prop(3, ScalarValue::float_(-0.0))}},
          {40, {1}, {prop(3, ScalarValue::float_(2.25)), prop(4, ScalarValue::boolean(true))}},
      },
      {});
  auto r = ResidentReference::from_image(image_of(g, project(1), types::Bookmark{1, 1}));
  types::CancellationToken cancel;
  const std::vector<std::uint32_t> rows{3, kNullRow, 0, 1, 2, 0};
  const auto check = [&](std::string_view stage) {
    const auto floats = r.float_values(rows, kScore, cancel);
    const auto flags = r.boolean_values(rows, kFlag, cancel);
    ASSERT_TRUE(floats && flags) << stage;
    ASSERT_EQ(floats->size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto score = *r.property_value(rows[i], kScore);
      const auto flag = *r.property_value(rows[i], kFlag);
      ASSERT_EQ((*floats)[i].has_value(), score.has_value()) << stage << " " << i;
      if (score) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(*(*floats)[i]), std::bit_cast<std::uint64_t>(score->as_float()));
      }
      ASSERT_EQ((*flags)[i].has_value(), flag.has_value()) << stage << " " << i;
      if (flag) {
        EXPECT_EQ(*(*flags)[i], flag->as_boolean());
      }
    }
  };
  check("base");
  EXPECT_EQ((*r.float_values(rows, kScore, cancel))[0], 2.25);
  r.node_overlay.insert_cow(overlay_row_key(1), std::make_shared<const graph::NodeDeviceDelta>(
                                                    node_delta(20, 1, {prop(3, ScalarValue::float_(7.0))}, false)));
  r.node_overlay.insert_cow(overlay_row_key(3), std::make_shared<const graph::NodeDeviceDelta>(node_delta(40, 3, {})));
  check("changed");
  EXPECT_EQ((*r.float_values(rows, kScore, cancel))[3], 7.0);
  // A changed row of another kind fails as the general read does.
  r.node_overlay.insert_cow(overlay_row_key(2), std::make_shared<const graph::NodeDeviceDelta>(
                                                    node_delta(30, 2, {prop(3, ScalarValue::integer(1))}, false)));
  EXPECT_EQ(test_support::error_of(r.float_values(rows, kScore, cancel)).message(),
            "resident property is not a float column");
}

TEST(ResidentReference, MutationReadsAndDeleteEdges) {
  auto r = small_resident();
  EXPECT_EQ(r.mutation_target_id(0, 2)->value(), (std::pair{types::EntityKind::Node, std::uint64_t{30}}));
  EXPECT_EQ(r.mutation_target_id(kRelationshipSide, 1)->value(),
            (std::pair{types::EntityKind::Relationship, std::uint64_t{8}}));
  EXPECT_FALSE(r.mutation_target_id(0, kNullRow)->has_value());
  EXPECT_EQ(test_support::error_of(r.mutation_target_id(kRelationshipSide, 3)).message(),
            "resident mutation relationship target row is out of bounds");
  EXPECT_EQ(*r.mutation_property_value(0, 0, kAge), i64(30));
  EXPECT_EQ(*r.mutation_property_value(0, kNullRow, kAge), ScalarValue::null());
  EXPECT_EQ(*r.mutation_property_value(0, 3, kAge), ScalarValue::null());
  EXPECT_EQ(test_support::error_of(r.mutation_property_value(kRelationshipSide, 3, kAge)).message(),
            "resident mutation relationship row is out of bounds");

  EXPECT_FALSE(r.active_delete_edge(2)->has_value());  // not live
  auto edge = r.active_delete_edge(0)->value();
  EXPECT_EQ(edge, (std::tuple{types::EdgeId{7}, 0u, 2u}));
  EXPECT_EQ(test_support::error_of(r.active_delete_edge(3)).code(), ErrorCode::CorruptStorage);
  // Node 2 has edge 7 (row 0) in and the self-loop 8 (row 1) once.
  auto incident = *r.active_incident_delete_edges(2);
  EXPECT_EQ(incident,
            (std::vector<std::pair<types::EdgeId, std::uint32_t>>{{types::EdgeId{7}, 0}, {types::EdgeId{8}, 1}}));
  EXPECT_EQ(test_support::error_of(r.active_incident_delete_edges(4)).message(),
            "resident DELETE node row is outside the pinned graph");
}

TEST(ResidentReference, VectorColumnsArePagedAndCounted) {
  auto image = image_of(make_snapshot({{1, {}, {}}}, {}), project(1), {});
  graph::VectorDeviceImage v;
  v.property = PropertyId{5};
  v.dimension = 2;
  v.entity_ids = {100, 200};
  v.values = {1, 2, 3, 4};
  v.versions = {1, 1};
  v.active = {1, 0};
  image.indexes.vectors.push_back(v);
  const auto without = image.resident_bytes() - 2 * (8 + 4 + 8 + 1);
  auto r = ResidentReference::from_image(std::move(image));
  EXPECT_TRUE(r.image->indexes.vectors.empty());
  EXPECT_EQ(r.base_resident_bytes, without);
  const auto& c = r.vectors.at(PropertyId{5});
  EXPECT_EQ(*c.rows_by_entity.get(graph::id_row_key(200)), 1u);
  EXPECT_TRUE(c.is_active(0));
  EXPECT_FALSE(c.is_active(1));
  // 16384 + 512·2 + 16896·(1 + 1 + 1 + 1)
  EXPECT_EQ(r.resident_bytes(), without + 16'384 + 1'024 + 16'896 * 4);
}

}  // namespace
}  // namespace qv::execution::resident_reference_test

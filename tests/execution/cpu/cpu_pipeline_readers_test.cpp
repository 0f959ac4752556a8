#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "cpu_fixture.h"
#include "execution/cpu/cpu_pipeline_readers.h"

namespace qv::execution::cpu_pipeline_readers_test {
namespace {

using namespace testing;
using types::ScalarValue;

// Property 1 an integer column with gaps, property 2 a string column.
ResidentReference resident() {
  auto g = make_snapshot(
      {
          {1, {1}, {prop(1, i64(5)), prop(2, ScalarValue::string("a"))}},
          {2, {1}, {}},
          {3, {1}, {prop(1, i64(-3))}},
          {4, {1}, {prop(1, i64(5))}},
          {5, {1}, {prop(1, i64(INT64_MIN))}},
          {6, {1}, {prop(1, i64(INT64_MAX))}},
      },
      {});
  return ResidentReference::from_image(image_of(g, project(1), types::Bookmark{1, 1}));
}

// The pipelines' visibility reader answers as the resident's own row test,
// with or without labels to test, from the base columns, through node
// changes and from a bitmap: rows live and deleted, of the observed and
// the knowledge layers, labelled and not, and rows past the graph.
TEST(NodeVisibilityReader, AnswersAsTheRowTest) {
  auto g = make_snapshot(
      {
          {1, {1}, {}},
          {2, {1, 2}, {}, 0},
          {3, {2}, {}, 1, types::Layer::KNOWLEDGE},
          {4, {}, {}},
          {5, {2, 1}, {}},
      },
      {});
  const ResidentReference base = ResidentReference::from_image(image_of(g, project(1), types::Bookmark{1, 1}));
  ResidentReference changed = base.clone();
  changed.node_overlay.insert_cow(overlay_row_key(0),
                                  std::make_shared<const graph::NodeDeviceDelta>(node_delta(1, 0, {}, true, false)));
  auto fresh = node_delta(6, 5, {});
  fresh.labels = {types::LabelId{1}};
  changed.node_overlay.insert_cow(overlay_row_key(5), std::make_shared<const graph::NodeDeviceDelta>(fresh));
  changed.node_count = 6;
  const types::LabelId l1{1}, l2{2}, l9{9};
  const std::vector<std::vector<types::LabelId>> label_sets{{}, {l1}, {l2, l1}, {l9}};
  types::CancellationToken cancel;
  for (const ResidentReference* r : {&base, static_cast<const ResidentReference*>(&changed)}) {
    for (const auto& labels : label_sets) {
      for (const std::uint8_t layers : {std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{7}}) {
        for (const bool whole : {false, true}) {
          NodeVisibility seen;
          if (whole) ASSERT_TRUE(seen.build_all(*r, labels, layers, cancel));
          else seen.build(*r, labels, layers);
          for (const std::uint32_t row : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 64u, kNullRow})
            EXPECT_EQ(seen.visible(row), r->node_is_visible(row, labels, layers))
                << (r == &base ? "base" : "changed") << (whole ? ", a bitmap" : ", row by row") << ", row " << row
                << ", " << labels.size() << " labels, layers " << int(layers);
        }
      }
    }
  }
}

// The column pass keeps exactly the rows the row reader passes, in their
// order, for every comparison; by position it keeps the entries' positions
// (the null row of an optional hop absent).
TEST(IntegerReaderSelect, KeepsWhatTheRowReaderPasses) {
  const ResidentReference r = resident();
  IntegerReader reader;
  reader.build(r, types::PropertyId{1});
  ASSERT_TRUE(reader.direct());
  const std::vector<std::uint32_t> rows = {5, 0, 1, 3, 2, 4, 0};
  const std::vector<std::uint32_t> path_rows = {5, kNullRow, 0, 1, 3, 2, 4, 0, kNullRow};
  for (const CompareOp op : {CompareOp::Eq, CompareOp::NotEq, CompareOp::Less, CompareOp::LessOrEqual,
                             CompareOp::Greater, CompareOp::GreaterOrEqual}) {
    for (const std::int64_t operand : {std::int64_t{5}, std::int64_t{-3}, std::int64_t{0}, INT64_MIN, INT64_MAX}) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(op) << " " << operand);
      std::vector<std::uint32_t> want = {77};
      for (const std::uint32_t row : rows) {
        std::int64_t v = 0;
        if (reader.read(row, v) == IntegerReader::Present && compare_i64(v, op, operand)) want.push_back(row);
      }
      std::vector<std::uint32_t> got = {77};  // appended to, never replaced
      ASSERT_TRUE(reader.select(rows, op, operand, got));
      EXPECT_EQ(got, want);

      std::vector<std::uint32_t> positions = {77};
      for (std::uint32_t i = 0; i < path_rows.size(); ++i) {
        std::int64_t v = 0;
        if (reader.read(path_rows[i], v) == IntegerReader::Present && compare_i64(v, op, operand))
          positions.push_back(100 + i);
      }
      got = {77};
      ASSERT_TRUE(reader.select_positions(path_rows, 100, op, operand, got));
      EXPECT_EQ(got, positions);
    }
  }
}

// Rows the reader would not answer Present or Absent for, pending changes
// and a column of another kind are left to the row reader.
TEST(IntegerReaderSelect, LeavesWhatItCannotDecide) {
  ResidentReference r = resident();
  IntegerReader reader;
  reader.build(r, types::PropertyId{1});
  std::vector<std::uint32_t> out = {9};
  for (const std::uint32_t bad : {std::uint32_t{6}, kNullRow}) {
    const std::vector<std::uint32_t> rows = {0, bad, 3};
    EXPECT_FALSE(reader.select(rows, CompareOp::Eq, 5, out));
    EXPECT_EQ(out, std::vector<std::uint32_t>{9});
  }
  const std::vector<std::uint32_t> outside = {0, 6, 3};
  EXPECT_FALSE(reader.select_positions(outside, 0, CompareOp::Eq, 5, out));
  EXPECT_EQ(out, std::vector<std::uint32_t>{9});
  // No column at all: every row absent, none kept.
  IntegerReader none;
  none.build(r, types::PropertyId{7});
  const std::vector<std::uint32_t> all = {0, 1, 2};
  EXPECT_TRUE(none.select(all, CompareOp::NotEq, 1, out));
  EXPECT_EQ(out, std::vector<std::uint32_t>{9});

  IntegerReader strings;
  strings.build(r, types::PropertyId{2});
  EXPECT_FALSE(strings.direct());
  EXPECT_FALSE(strings.select(all, CompareOp::Eq, 1, out));

  r.node_overlay.insert_cow(overlay_row_key(1),
                            std::make_shared<const graph::NodeDeviceDelta>(node_delta(2, 1, {prop(1, i64(5))}, false)));
  IntegerReader changed;
  changed.build(r, types::PropertyId{1});
  EXPECT_FALSE(changed.direct());
  EXPECT_FALSE(changed.select(all, CompareOp::Eq, 5, out));
  EXPECT_FALSE(changed.select_positions(all, 0, CompareOp::Eq, 5, out));
  EXPECT_EQ(out, std::vector<std::uint32_t>{9});
}

// The block reads answer as the row reads: a word's bits as is_set for its
// 64 rows (none past the column's end), a run's values as get.
TEST(PageTables, BlockReadsAnswerAsRowReads) {
  const ResidentReference r = resident();
  const auto& column = std::get<graph::IntegerColumn>(r.base().node_properties.column(types::PropertyId{1})->storage());
  ValidityTable validity;
  validity.build(column.validity);
  graph::PagedLookup<std::int64_t> values;
  values.build(column.values);
  for (std::uint64_t w = 0; w < 3; ++w) {
    std::uint64_t want = 0;
    for (std::uint64_t j = 0; j < 64; ++j)
      if (validity.is_set(w * 64 + j)) want |= std::uint64_t{1} << j;
    EXPECT_EQ(validity.bits(w), want) << w;
  }
  for (std::uint64_t i = 0; i < values.len() + 2; ++i) {
    std::uint64_t count = 0;
    const std::int64_t* run = values.run(i, count);
    if (run == nullptr) {
      EXPECT_EQ(count, 0u);
      continue;
    }
    EXPECT_EQ(i + count, values.len()) << i;
    for (std::uint64_t j = 0; j < count; ++j) EXPECT_EQ(run + j, values.get(i + j)) << i << " " << j;
  }
}

}  // namespace
}  // namespace qv::execution::cpu_pipeline_readers_test

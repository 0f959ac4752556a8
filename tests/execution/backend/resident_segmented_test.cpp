#include "execution/backend/resident_segmented.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <functional>
#include <limits>

#include "execution/backend/segmented_builders.h"
#include "execution/nullable_relation_builders.h"
#include "types/blake3_hash.h"
#include "types/document.h"

namespace qv::execution::resident_segmented_test {
namespace {

using namespace segmented_test;
using types::ErrorCode;
using Tag = ResidentSegmentedValueTag;
using AK = ResidentSegmentedAggregateKind;

template <typename T>
void expect_error(const types::Result<T>& r, ErrorCode code, const std::string& message) {
  ASSERT_FALSE(r) << "accepted; expected: " << message;
  EXPECT_EQ(r.error().code(), code);
  EXPECT_EQ(r.error().message(), message);
}

TEST(ResidentSegmentedRelation, ShapeRules) {
  auto one_list = [] {
    ResidentSegmentedRelation r;
    r.row_count = 1;
    r.column_count = 1;
    r.cells = {{Tag::List, 1, 3}, {Tag::Integer, 1, 0}, {Tag::Integer, 2, 0}, {Tag::Integer, 3, 0}};
    return r;
  };
  struct Case {
    const char* name;
    std::function<void(ResidentSegmentedRelation&)> edit;
    bool lists;
    ErrorCode code;
    const char* message;  // empty: valid
  };
  const Case cases[] = {
      {"empty", [](auto& r) { r = {}; }, false, {}, ""},
      {"list of three", [](auto&) {}, true, {}, ""},
      {"empty string at the arena end",
       [](auto& r) {
         r = relation(1, {{std::string("ab")}, {std::string()}});
         r.cells[1].payload = 2;
       },
       false,
       {},
       ""},
      {"negative zero and NaN floats are values",
       [](auto& r) {
         r = relation(1, {{-0.0}, {std::nan("")}, {std::numeric_limits<double>::infinity()}});
       },
       false,
       {},
       ""},
      {"shared string bytes",
       [](auto& r) {
         r = relation(1, {{std::string("ab")}, {std::string("cd")}});
         r.cells[1].payload = 0;
       },
       false, ErrorCode::CorruptStorage, "segmented aggregation byte arena has gaps, aliases, or hidden bytes"},
      {"an unreferenced arena byte", [](auto& r) { r = relation(1, {{std::string("ab")}}), r.arena.push_back('x'); },
       false, ErrorCode::CorruptStorage, "segmented aggregation byte arena contains unreferenced bytes"},
      {"boolean payload 2", [](auto& r) { r = relation(1, {{true}}), r.cells[0].payload = 2; }, false,
       ErrorCode::QueryType, "segmented aggregation relation contains a malformed typed cell"},
      {"null with auxiliary", [](auto& r) { r = relation(1, {{Null{}}}), r.cells[0].auxiliary = 1; }, false,
       ErrorCode::QueryType, "segmented aggregation relation contains a malformed typed cell"},
      {"string past the arena", [](auto& r) { r = relation(1, {{std::string("ab")}}), r.cells[0].auxiliary = 3; },
       false, ErrorCode::QueryType, "segmented aggregation relation contains a malformed typed cell"},
      {"invalid UTF-8", [](auto& r) { r = relation(1, {{std::string("\xff")}}); }, false, ErrorCode::QueryType,
       "segmented aggregation STRING cell is not valid UTF-8"},
      {"list without lists admitted", [](auto&) {}, false, ErrorCode::QueryType,
       "segmented aggregation relation has an invalid top-level cell shape"},
      {"null element", [](auto& r) { r.cells[2] = {}; }, true, ErrorCode::CorruptStorage,
       "segmented flat list aliases, nests, or retains NULL elements"},
      {"nested list element",
       [](auto& r) {
         r.cells[2] = {Tag::List, 3, 1};
       },
       true, ErrorCode::CorruptStorage, "segmented flat list aliases, nests, or retains NULL elements"},
      {"unowned appended cell",
       [](auto& r) {
         r.cells.push_back({Tag::Integer, 4, 0});
       },
       true, ErrorCode::CorruptStorage, "segmented flat list relation contains unreferenced appended cells"},
      {"list starting inside the grid", [](auto& r) { r.cells[0].payload = 0; }, true, ErrorCode::QueryType,
       "segmented aggregation relation contains a malformed typed cell"},
      {"two lists sharing elements",
       [](auto& r) {
         r.row_count = 2;
         r.cells.insert(r.cells.begin() + 1, ResidentSegmentedCell{Tag::List, 2, 3});
         r.cells[0].payload = 2;
       },
       true, ErrorCode::CorruptStorage, "segmented flat list aliases, nests, or retains NULL elements"},
      {"too many columns", [](auto& r) { r = {}, r.column_count = 257; }, false, ErrorCode::ResultBudgetExceeded,
       "segmented aggregation relation exceeds its bounded typed arenas"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResidentSegmentedRelation r = one_list();
    c.edit(r);
    auto result = ResidentSegmentedRelation::validate_shape(r, c.lists);
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(result) << result.error().message();
    } else {
      expect_error(result, c.code, c.message);
    }
  }
  // Without lists any list cell is refused as such, once the cell count fits.
  ResidentSegmentedRelation r;
  r.row_count = 1;
  r.column_count = 1;
  r.cells = {{Tag::List, 0, 0}};
  expect_error(ResidentSegmentedRelation::validate_shape(r, false), ErrorCode::GpuAdmissionFailure,
               "segmented aggregation admits flat lists only as top-level bounded values");
  // MIN/MAX list input takes scalars only.
  ResidentSegmentedRelation nodes = one_list();
  nodes.cells[2] = {Tag::Node, 9, 0};
  expect_error(ResidentSegmentedRelation::validate_flat_scalar_list_input(nodes), ErrorCode::GpuAdmissionFailure,
               "segmented MIN/MAX list input admits only non-null flat scalar children");
}

// Relations large enough to be checked in several blocks at once: the
// error is still the first in cell order, a list still loses to the list
// before it, and texts tile the arena across the blocks' seams.
TEST(ResidentSegmentedRelation, ShapeRulesOverManyBlocks) {
  constexpr std::uint64_t kCells = 100'000;  // some blocks of cells
  constexpr std::uint64_t kSeam = 32'768;    // a block's first cell
  constexpr std::uint64_t kLater = 2 * kSeam + 7;
  // One column of two-byte texts laid out in cell order.
  auto texts = [] {
    ResidentSegmentedRelation r;
    r.row_count = kCells;
    r.column_count = 1;
    for (std::uint64_t i = 0; i < kCells; ++i) {
      r.cells.push_back({Tag::String, 2 * i, 2});
      r.arena.push_back('a');
      r.arena.push_back('b');
    }
    return r;
  };
  // One column of integers with two lists of two, the second in a later
  // block, over the four cells appended after the grid.
  auto lists = [] {
    ResidentSegmentedRelation r;
    r.row_count = kCells;
    r.column_count = 1;
    r.cells.assign(kCells, {Tag::Integer, 5, 0});
    r.cells[1] = {Tag::List, kCells, 2};
    r.cells[kSeam + 3] = {Tag::List, kCells + 2, 2};
    for (std::uint64_t e = 0; e < 4; ++e) r.cells.push_back({Tag::Integer, e, 0});
    return r;
  };
  const ResidentSegmentedCell bad_boolean{Tag::Boolean, 2, 0};
  struct Case {
    const char* name;
    bool texts;
    std::function<void(ResidentSegmentedRelation&)> edit;
    ErrorCode code;
    const char* message;  // empty: valid
  };
  const Case cases[] = {
      {"texts in order", true, [](auto&) {}, {}, ""},
      {"lists in two blocks", false, [](auto&) {}, {}, ""},
      {"a malformed cell in a later block only", true, [&](auto& r) { r.cells[kLater] = bad_boolean; },
       ErrorCode::QueryType, "segmented aggregation relation contains a malformed typed cell"},
      {"the earlier block's error first", true,
       [&](auto& r) {
         r.arena[2 * (kSeam - 1)] = 0xff;
         r.cells[kLater] = bad_boolean;
       },
       ErrorCode::QueryType, "segmented aggregation STRING cell is not valid UTF-8"},
      {"the earlier error first within a block", true,
       [&](auto& r) {
         r.cells[kSeam + 1] = bad_boolean;
         r.arena[2 * (kSeam + 2)] = 0xff;
       },
       ErrorCode::QueryType, "segmented aggregation relation contains a malformed typed cell"},
      {"texts swapped across a seam still tile",
       true,
       [&](auto& r) { std::swap(r.cells[kSeam - 1].payload, r.cells[kSeam].payload); },
       {},
       ""},
      {"a gap at a seam", true,
       [&](auto& r) {
         r.arena.insert(r.arena.begin() + 2 * kSeam, 'x');
         for (std::uint64_t i = kSeam; i < kCells; ++i) ++r.cells[i].payload;
       },
       ErrorCode::CorruptStorage, "segmented aggregation byte arena has gaps, aliases, or hidden bytes"},
      {"a byte left at the end", true, [](auto& r) { r.arena.push_back('x'); }, ErrorCode::CorruptStorage,
       "segmented aggregation byte arena contains unreferenced bytes"},
      {"a later list aliasing an earlier block's", false, [](auto& r) { r.cells[kSeam + 3].payload = kCells + 1; },
       ErrorCode::CorruptStorage, "segmented flat list aliases, nests, or retains NULL elements"},
      {"aliasing before a malformed cell further on", false,
       [&](auto& r) {
         r.cells[kSeam + 3].payload = kCells + 1;
         r.cells[kLater] = bad_boolean;
         r.cells[kCells + 3] = bad_boolean;
       },
       ErrorCode::CorruptStorage, "segmented flat list aliases, nests, or retains NULL elements"},
      {"a malformed cell before the aliasing list", false,
       [&](auto& r) {
         r.cells[kSeam + 3].payload = kCells + 1;
         r.cells[kSeam + 2] = bad_boolean;
       },
       ErrorCode::QueryType, "segmented aggregation relation contains a malformed typed cell"},
      {"a malformed element no list fails first", false, [&](auto& r) { r.cells[kCells + 3] = bad_boolean; },
       ErrorCode::QueryType, "segmented aggregation relation contains a malformed typed cell"},
      {"a later list over a null element", false, [](auto& r) { r.cells[kCells + 3] = {}; }, ErrorCode::CorruptStorage,
       "segmented flat list aliases, nests, or retains NULL elements"},
      {"an element no list owns", false, [](auto& r) { r.cells[kSeam + 3].auxiliary = 1; }, ErrorCode::CorruptStorage,
       "segmented flat list relation contains unreferenced appended cells"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResidentSegmentedRelation r = c.texts ? texts() : lists();
    c.edit(r);
    auto result = ResidentSegmentedRelation::validate_shape(r, true);
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(result) << result.error().message();
    } else {
      expect_error(result, c.code, c.message);
    }
    if (!c.texts) continue;
    // A request over the texts is checked as its hash encodes the cells,
    // in blocks of another size: the same verdict.
    const auto digest = ResidentSegmentedRequestDigest::of(request(r, 1, {agg(AK::CountAll, {})}));
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(digest) << digest.error().message();
    } else {
      expect_error(digest, c.code, c.message);
    }
  }
}

TEST(ResidentSegmentedAggregationRequest, AdmissionRules) {
  const auto base = [] {
    return request(relation(2, {{std::int64_t{1}, std::int64_t{2}}}), 1, {agg(AK::Sum, 1), agg(AK::CountAll, {})});
  };
  ASSERT_TRUE(ResidentSegmentedAggregationRequest::validate(base()));
  struct Case {
    const char* name;
    std::function<void(ResidentSegmentedAggregationRequest&)> edit;
    ErrorCode code;
    const char* message;
  };
  const Case cases[] = {
      {"zero execution, before any count", [](auto& q) { q.execution = {}, q.aggregates.clear(); },
       ErrorCode::GpuAdmissionFailure, "segmented aggregation requires a non-zero execution identity"},
      {"no aggregate", [](auto& q) { q.aggregates.clear(), q.aggregate_obligations.clear(); },
       ErrorCode::GpuAdmissionFailure, "segmented aggregation grouping or reduction count exceeds its bounded ABI"},
      {"an obligation short", [](auto& q) { q.aggregate_obligations.pop_back(); }, ErrorCode::GpuAdmissionFailure,
       "segmented aggregation grouping or reduction count exceeds its bounded ABI"},
      {"grouping column twice",
       [](auto& q) {
         q.grouping_columns = {0, 0};
       },
       ErrorCode::QueryType, "segmented aggregation grouping columns must be unique and in bounds"},
      {"grouping column out of bounds", [](auto& q) { q.grouping_columns = {2}; }, ErrorCode::QueryType,
       "segmented aggregation grouping columns must be unique and in bounds"},
      {"count(*) with a column", [](auto& q) { q.aggregates[1].input_column = 0; }, ErrorCode::QueryType,
       "segmented count(*) cannot carry an input column or DISTINCT"},
      {"sum without a column", [](auto& q) { q.aggregates[0].input_column.reset(); }, ErrorCode::QueryType,
       "segmented value aggregate requires an in-bounds typed input column"},
      {"percentile above 1",
       [](auto& q) {
         q.aggregates[0].kind = AK::PercentileCont,
         q.aggregates[0].percentile = std::bit_cast<std::uint64_t>(1.0000001);
       },
       ErrorCode::QueryType, "NumberOutOfRange: percentile must be finite and in 0..=1"},
      {"percentile on a sum", [](auto& q) { q.aggregates[0].percentile = 0; }, ErrorCode::QueryType,
       "only segmented percentile reductions may carry a percentile payload"},
      {"no groups admitted", [](auto& q) { q.maximum_output_groups = 0; }, ErrorCode::ResultBudgetExceeded,
       "segmented aggregation output capacities exceed the bounded ABI"},
      {"too few cells", [](auto& q) { q.maximum_output_cells = 2; }, ErrorCode::ResultBudgetExceeded,
       "segmented aggregation output cell arena cannot hold its admitted groups and list elements"},
      {"segmentation obligation of another scope",
       [](auto& q) {
         q.segmentation_obligation.scope = ResidentObligationScope::of(ResidentObligationScope::Kind::Filter);
       },
       ErrorCode::QueryType, "segmented aggregation has an invalid segmentation obligation"},
      {"repeated reduction obligation", [](auto& q) { q.aggregate_obligations[1].id = 200; }, ErrorCode::QueryType,
       "segmented aggregation has an invalid or duplicate reduction obligation"},
      {"reduction obligation of the wrong position", [](auto& q) { q.aggregate_obligations[1].scope.index = 0; },
       ErrorCode::QueryType, "segmented aggregation has an invalid or duplicate reduction obligation"},
      {"a list input outside MIN/MAX",
       [](auto& q) {
         q.input.cells.push_back({Tag::Integer, 0, 0});
       },
       ErrorCode::GpuAdmissionFailure, "flat LIST input is admitted only for one global non-DISTINCT MIN or MAX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = base();
    c.edit(q);
    expect_error(ResidentSegmentedAggregationRequest::validate(q), c.code, c.message);
    // The statement's digest checks the cells as it hashes them, the
    // request's other fields after: it refuses alike.
    expect_error(ResidentSegmentedRequestDigest::of(q), c.code, c.message);
  }
  // Bounds of the counts themselves.
  auto wide = base();
  wide.input = relation(32, {std::vector<V>(32, std::int64_t{1})});
  wide.grouping_columns.clear();
  for (std::uint16_t k = 0; k < 32; ++k) wide.grouping_columns.push_back(k);
  wide.aggregates.assign(64, agg(AK::CountAll, {}));
  wide.aggregate_obligations.clear();
  for (std::uint16_t j = 0; j < 64; ++j) wide.aggregate_obligations.push_back(aggregate_obligation(300 + j, j));
  wide.maximum_output_cells = 96;
  EXPECT_TRUE(ResidentSegmentedAggregationRequest::validate(wide));
  wide.aggregates.push_back(agg(AK::CountAll, {}));
  wide.aggregate_obligations.push_back(aggregate_obligation(400, 64));
  expect_error(ResidentSegmentedAggregationRequest::validate(wide), ErrorCode::GpuAdmissionFailure,
               "segmented aggregation grouping or reduction count exceeds its bounded ABI");
}

TEST(ResidentSegmentedAggregationRequest, CollectCellsAndFlatListForm) {
  // 10 groups of 2 keys and 3 aggregates, one a collect, over 100 rows.
  std::vector<std::vector<V>> rows(100, std::vector<V>{std::int64_t{1}, std::int64_t{2}, std::int64_t{3}});
  auto q = request(relation(3, rows), 2, {agg(AK::Collect, 2), agg(AK::CountAll, {}), agg(AK::Sum, 2)});
  q.maximum_output_groups = 10;
  q.maximum_output_cells = 150;
  EXPECT_TRUE(ResidentSegmentedAggregationRequest::validate(q));
  q.maximum_output_cells = 149;
  expect_error(ResidentSegmentedAggregationRequest::validate(q), ErrorCode::ResultBudgetExceeded,
               "segmented aggregation output cell arena cannot hold its admitted groups and list elements");

  // Two list rows of 3 and 5 integers under one MIN.
  ResidentSegmentedRelation lists;
  lists.row_count = 2;
  lists.column_count = 1;
  lists.cells = {{Tag::List, 2, 3}, {Tag::List, 5, 5}};
  for (std::uint64_t i = 0; i < 8; ++i) lists.cells.push_back({Tag::Integer, i, 0});
  auto m = request(lists, 0, {agg(AK::Minimum, 0)});
  auto form = ResidentSegmentedAggregationRequest::flat_list_min_max_items(m);
  ASSERT_TRUE(form);
  EXPECT_EQ(*form, (std::pair<bool, std::uint64_t>{true, 5}));
  for (const auto& edit : std::vector<std::function<void(ResidentSegmentedAggregationRequest&)>>{
           [](auto& x) { x.aggregates[0].distinct = true; },
           [](auto& x) { x.aggregates[0].kind = AK::Sum; },
           [](auto& x) { x.aggregates.push_back(agg(AK::CountAll, {})); },
       }) {
    auto x = m;
    edit(x);
    expect_error(ResidentSegmentedAggregationRequest::flat_list_min_max_items(x), ErrorCode::GpuAdmissionFailure,
                 "flat LIST input is admitted only for one global non-DISTINCT MIN or MAX");
  }
  m.input.cells[3] = {};
  expect_error(ResidentSegmentedAggregationRequest::validate(m), ErrorCode::CorruptStorage,
               "segmented flat list aliases, nests, or retains NULL elements");
}

// The grid is scanned for lists in blocks on the pool: an empty list (no
// elements behind the grid to give it away) in the first, a middle or the
// last (partial) block of 200,000 cells is found, so the flat form applies
// to one MIN and fails another request's admission.
TEST(ResidentSegmentedAggregationRequest, FlatListFormFoundInAnyBlock) {
  constexpr std::uint32_t kRows = 200'000;
  for (const std::uint32_t at : {0u, 70'000u, kRows - 1}) {
    SCOPED_TRACE(at);
    ResidentSegmentedRelation r;
    r.row_count = kRows;
    r.column_count = 1;
    for (std::uint32_t i = 0; i < kRows; ++i) r.cells.push_back({Tag::Integer, i, 0});
    r.cells[at] = {Tag::List, kRows, 0};
    auto m = request(r, 0, {agg(AK::Minimum, 0)});
    m.maximum_output_groups = 1;
    m.maximum_output_cells = 4;
    const auto form = ResidentSegmentedAggregationRequest::flat_list_min_max_items(m);
    ASSERT_TRUE(form) << form.error().message();
    EXPECT_EQ(*form, (std::pair<bool, std::uint64_t>{true, 0}));
    const auto valid = ResidentSegmentedAggregationRequest::validate(m);
    EXPECT_TRUE(valid) << valid.error().message();
    auto counted = m;
    counted.aggregates.push_back(agg(AK::CountAll, {}));
    expect_error(ResidentSegmentedAggregationRequest::flat_list_min_max_items(counted), ErrorCode::GpuAdmissionFailure,
                 "flat LIST input is admitted only for one global non-DISTINCT MIN or MAX");
  }
  ResidentSegmentedRelation plain;
  plain.row_count = kRows;
  plain.column_count = 1;
  for (std::uint32_t i = 0; i < kRows; ++i) plain.cells.push_back({Tag::Integer, i, 0});
  const auto form =
      ResidentSegmentedAggregationRequest::flat_list_min_max_items(request(plain, 0, {agg(AK::Minimum, 0)}));
  ASSERT_TRUE(form);
  EXPECT_EQ(*form, (std::pair<bool, std::uint64_t>{false, 0}));
}

// A request's check walks its cells once, finding on the way whether any is
// a list; its first error is the one of the list test followed by the shape
// check, wherever the list and the malformed cells lie: a list anywhere
// makes it the flat-list form's verdict, before any malformed cell. Over
// several blocks of cells, for a grouped count (lists refused) and a
// global MIN (the flat list form admitted); the statement's digest and the
// scratch with it rule alike.
TEST(ResidentSegmentedAggregationRequest, OneWalkRulesAsTheListTestThenTheShapeCheck) {
  constexpr std::uint32_t kRows = 200'000;
  constexpr std::uint32_t kLater = 2 * 32'768 + 7;  // in a later block of cells
  const ResidentSegmentedCell bad_boolean{Tag::Boolean, 2, 0};
  const ResidentSegmentedCell empty_list{Tag::List, kRows, 0};
  const char* malformed = "segmented aggregation relation contains a malformed typed cell";
  const char* refused = "flat LIST input is admitted only for one global non-DISTINCT MIN or MAX";
  struct Case {
    const char* name;
    std::function<void(ResidentSegmentedRelation&)> edit;
    const char* grouped;  // the grouped count's first error; empty: valid
    const char* minimum;  // the global MIN's
  };
  const Case cases[] = {
      {"plain integers", [](auto&) {}, "", ""},
      {"a malformed cell alone", [&](auto& r) { r.cells[kLater] = bad_boolean; }, malformed, malformed},
      {"a list alone in a later block", [&](auto& r) { r.cells[kLater] = empty_list; }, refused, ""},
      {"a malformed cell, a list in a later block",
       [&](auto& r) {
         r.cells[5] = bad_boolean;
         r.cells[kLater] = empty_list;
       },
       refused, malformed},
      {"a list after a malformed cell in its block",
       [&](auto& r) {
         r.cells[5] = bad_boolean;
         r.cells[9] = empty_list;
       },
       refused, malformed},
      {"a list before a malformed cell",
       [&](auto& r) {
         r.cells[5] = empty_list;
         r.cells[kLater] = bad_boolean;
       },
       refused, malformed},
      {"an appended cell and no list",
       [](auto& r) {
         r.cells.push_back({Tag::Integer, 1, 0});
       },
       refused, "segmented flat list relation contains unreferenced appended cells"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResidentSegmentedRelation r;
    r.row_count = kRows;
    r.column_count = 1;
    for (std::uint32_t i = 0; i < kRows; ++i) r.cells.push_back({Tag::Integer, i, 0});
    c.edit(r);
    for (const bool grouped : {true, false}) {
      SCOPED_TRACE(grouped ? "grouped count" : "global minimum");
      const auto q = grouped ? request(r, 1, {agg(AK::CountAll, {})}) : request(r, 0, {agg(AK::Minimum, 0)});
      const std::string expected = grouped ? c.grouped : c.minimum;
      // The list test, then the shape check, each on its own walk.
      types::Result<void> apart = [&]() -> types::Result<void> {
        const auto form = QV_TRY(ResidentSegmentedAggregationRequest::flat_list_min_max_items(q));
        if (!form.first) QV_CHECK(ResidentSegmentedRelation::validate_shape(q.input, false));
        return {};
      }();
      const auto valid = ResidentSegmentedAggregationRequest::validate(q);
      const auto digest = ResidentSegmentedRequestDigest::of(q);
      const auto scratch = ResidentSegmentedAggregationRequest::scratch_bytes(q);
      if (expected.empty()) {
        ASSERT_TRUE(apart) << apart.error().message();
        EXPECT_TRUE(valid) << valid.error().message();
        ASSERT_TRUE(digest) << digest.error().message();
        ASSERT_TRUE(scratch) << scratch.error().message();
        EXPECT_EQ(ResidentSegmentedAggregationRequest::scratch_bytes(q, &*digest), scratch);
        continue;
      }
      ASSERT_FALSE(apart);
      EXPECT_EQ(apart.error().message(), expected);
      expect_error(valid, apart.error().code(), expected);
      expect_error(digest, apart.error().code(), expected);
      expect_error(scratch, apart.error().code(), expected);
    }
  }
}

// The scratch taken with a digest is the scratch of the request validated
// (the flat list form's longest list counted); a digest of another request
// object stands for nothing, and that request is validated.
TEST(ResidentSegmentedAggregationRequest, ScratchWithTheDigest) {
  ResidentSegmentedRelation listed;
  listed.row_count = 2;
  listed.column_count = 1;
  listed.cells = {{Tag::List, 2, 3},    {Tag::List, 5, 1},    {Tag::Integer, 1, 0},
                  {Tag::Integer, 2, 0}, {Tag::Integer, 3, 0}, {Tag::Integer, 4, 0}};
  auto flat = request(listed, 0, {agg(AK::Minimum, 0)});
  flat.maximum_output_cells += 3;  // the longest list
  const auto grouped = request(relation(2, {{std::int64_t{1}, std::string("a")}, {std::int64_t{1}, std::string("bc")}}),
                               1, {agg(AK::Collect, 1), agg(AK::Sum, 0, true)});
  const ResidentSegmentedAggregationRequest* const requests[] = {&flat, &grouped};
  for (const auto* q : requests) {
    const auto digest = ResidentSegmentedRequestDigest::of(*q);
    ASSERT_TRUE(digest) << digest.error().message();
    const auto scratch = ResidentSegmentedAggregationRequest::scratch_bytes(*q);
    ASSERT_TRUE(scratch) << scratch.error().message();
    EXPECT_EQ(ResidentSegmentedAggregationRequest::scratch_bytes(*q, &*digest), scratch);
    EXPECT_EQ(ResidentSegmentedAggregationRequest::scratch_bytes(*q, nullptr), scratch);
    auto broken = *q;
    broken.execution = {0, 0};
    expect_error(ResidentSegmentedAggregationRequest::scratch_bytes(broken, &*digest), ErrorCode::GpuAdmissionFailure,
                 "segmented aggregation requires a non-zero execution identity");
  }
}

TEST(ResidentSegmentedAggregationRequest, FingerprintAndScratch) {
  auto q = request(relation(1, {{std::string("a")}, {std::string("b")}}), 1, {agg(AK::CountAll, {})});
  const auto base = ResidentSegmentedAggregationRequest::fingerprint(q);
  ASSERT_TRUE(base);
  for (const auto& edit : std::vector<std::function<void(ResidentSegmentedAggregationRequest&)>>{
           [](auto& x) { ++x.maximum_output_arena_bytes; },
           [](auto& x) { x.input.arena[1] = 'c'; },
           [](auto& x) { x.aggregate_obligations[0].id = 999; },
           [](auto& x) { x.execution.low = 3; },
       }) {
    auto x = q;
    edit(x);
    auto f = ResidentSegmentedAggregationRequest::fingerprint(x);
    ASSERT_TRUE(f);
    EXPECT_NE(*f, *base);
  }
  EXPECT_EQ(*ResidentSegmentedAggregationRequest::fingerprint(q), *base);

  // 4 input cells, C = 8, A = 0, G = 2, K = 1, N = 1, one aggregate obligation.
  auto s = request(relation(2, {{std::int64_t{1}, std::int64_t{2}}, {std::int64_t{3}, std::int64_t{4}}}), 1,
                   {agg(AK::Sum, 1)});
  s.maximum_output_groups = 2;
  s.maximum_output_cells = 8;
  s.maximum_output_arena_bytes = 0;
  EXPECT_EQ(ResidentSegmentedAggregationRequest::scratch_bytes(s), std::uint64_t{688});
}

// The fingerprint's byte stream does not change with how the cells are fed
// to the hash: requests of no rows, one row, and rows around and past the
// cells' hashing blocks (16,384 cells), every byte of a cell's payload and
// length distinct, each against the fingerprint the stream gave when every
// cell was fed byte by byte.
TEST(ResidentSegmentedAggregationRequest, FingerprintStreamIsFixed) {
  const auto of_rows = [](std::size_t rows) {
    std::vector<std::vector<V>> data(rows);
    for (std::size_t i = 0; i < rows; ++i) {
      const auto word = static_cast<std::int64_t>((i + 1) * 0x0102030405060709ull);
      V text = std::string(1 + i % 9, static_cast<char>('a' + i % 26));
      data[i] = {i % 5 == 0 ? V{Null{}} : V{word}, i % 3 == 0 ? text : V{static_cast<double>(i) / 3}};
    }
    return request(relation(2, data), 1, {agg(AK::CountAll, {}), agg(AK::Collect, 1)});
  };
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {0, "9be6cb81340796879756299100d543a054384dca69c16a9a6b9611359848431a"},
      {1, "3f794641159f17f10cdc2b6fe615d11803176ffacdb2d2a22d623383f78a1ff1"},
      {8191, "b496f7d4c0a42aa2ffd45d47cef34ad9589a1536d4194fc36b33f79760bc626d"},
      {8192, "7c898b01e84c80df7bba38965ef6fe2c783cbdcf78c8b76fcedc0358e7470072"},
      {8193, "2532d5e3ef5895330a6c12d7e1b2271636caf17bbd725b537a1c5aecf0dfb02f"},
      {20000, "49ff6756abb1458006d0207b3cbbce3bb31c4d11cac6839b5d1e1f23b315643d"},
  };
  for (const auto& [rows, expected] : cases) {
    const auto f = ResidentSegmentedAggregationRequest::fingerprint(of_rows(rows));
    ASSERT_TRUE(f) << rows << " rows: " << f.error().message();
    std::string hex;
    for (const std::uint8_t b : *f) hex += fmt::format("{:02x}", b);
    EXPECT_EQ(hex, expected) << rows << " rows";
  }
}

// The stream a plain request's fingerprint hashes, written out field by
// field: the request's identity and obligations, the input's shape, its
// cells (tag, payload, auxiliary word), its arena, the grouping columns,
// the aggregates and the capacities.
std::vector<std::uint8_t> fingerprint_stream(const ResidentSegmentedAggregationRequest& q) {
  std::vector<std::uint8_t> s;
  const auto le = [&](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  const auto obligation = [&](const ResidentExecutionObligation& o) {
    le(o.id, 8);
    le(static_cast<std::uint8_t>(o.kind) + 1u, 1);
    le(static_cast<std::uint8_t>(o.scope.kind), 1);
    le(ResidentObligationScope::has_index(o.scope.kind) ? o.scope.index : 0, 2);
  };
  le(16, 8);
  s.insert(s.end(), q.project.uuid.bytes().begin(), q.project.uuid.bytes().end());
  for (std::uint64_t v : {q.expected_bookmark.term, q.expected_bookmark.index, q.expected_graph_revision,
                          q.expected_layout_version, q.execution.high, q.execution.low}) {
    le(v, 8);
  }
  obligation(q.segmentation_obligation);
  le(q.aggregate_obligations.size(), 8);
  for (const auto& o : q.aggregate_obligations) obligation(o);
  le(0, 1);
  le(q.input.row_count, 8);
  le(q.input.column_count, 8);
  le(q.input.cells.size(), 8);
  for (const auto& c : q.input.cells) {
    le(static_cast<std::uint8_t>(c.tag), 1);
    le(c.payload, 8);
    le(c.auxiliary, 8);
  }
  le(q.input.arena.size(), 8);
  s.insert(s.end(), q.input.arena.begin(), q.input.arena.end());
  le(q.grouping_columns.size(), 8);
  for (std::uint16_t c : q.grouping_columns) le(c, 2);
  le(q.aggregates.size(), 8);
  for (const auto& a : q.aggregates) {
    le(static_cast<std::uint8_t>(a.kind), 1);
    le(a.distinct ? 1 : 0, 1);
    le(a.input_column ? 1 : 0, 1);
    le(a.input_column.value_or(0), 2);
    le(a.percentile ? 1 : 0, 1);
    le(a.percentile.value_or(0), 8);
  }
  le(q.maximum_output_groups, 4);
  le(q.maximum_output_cells, 4);
  le(q.maximum_output_arena_bytes, 4);
  return s;
}

// Long requests are fingerprinted on the pool, each task encoding its own
// cells: the digest is still the one-core hasher's over the stream above.
// Streams of a given length just below, at and past the pool's threshold,
// of whole tasks' chunks (256 KiB each) and a byte, a chunk, or a chunk and
// a byte past them, with the cells the bulk of the stream (a cell across
// every chunk boundary), or one long text (the arena read as it lies).
TEST(ResidentSegmentedAggregationRequest, FingerprintOnThePoolIsTheOneCoreDigest) {
  constexpr std::size_t kMiB = std::size_t{1} << 20, kTask = 256 * 1024;
  const auto of_rows = [](std::size_t rows, std::size_t last_text) {
    std::vector<std::vector<V>> data(rows);
    for (std::size_t i = 0; i < rows; ++i) {
      const auto word = static_cast<std::int64_t>((i + 1) * 0x0102030405060709ull);
      const std::size_t length = i + 1 == rows ? last_text : i % 4;
      data[i] = {i % 5 == 0 ? V{Null{}} : V{word}, V{std::string(length, static_cast<char>('a' + i % 26))}};
    }
    return request(relation(2, data), 1, {agg(AK::CountAll, {}), agg(AK::Collect, 1)});
  };
  struct Case {
    std::size_t rows, size;
  };
  const Case cases[] = {
      {29000, kMiB - 1},
      {29000, kMiB},
      {29000, kMiB + 1},
      {29000, kMiB + 17},
      {36500, 5 * kTask},
      {36500, 5 * kTask + 1},
      {36500, 5 * kTask + 1024},
      {36500, 5 * kTask + 1025},
      {190000, 27 * kTask - 1},
      {40, 4 * kMiB + 611},
      {40, 8 * kMiB},
      {3, 3 * kMiB + 7 * 1024},
  };
  for (const auto& c : cases) {
    const std::size_t shortest = fingerprint_stream(of_rows(c.rows, 0)).size();
    ASSERT_LE(shortest, c.size) << c.rows << " rows";
    const auto q = of_rows(c.rows, c.size - shortest);
    const auto stream = fingerprint_stream(q);
    ASSERT_EQ(stream.size(), c.size);
    const auto want = types::Blake3::derived_key("quorvanta.resident-segmented-aggregation.v1").update(stream).digest();
    const auto f = ResidentSegmentedAggregationRequest::fingerprint(q);
    ASSERT_TRUE(f) << c.rows << " rows: " << f.error().message();
    EXPECT_EQ(*f, want) << c.rows << " rows, " << c.size << " bytes";
    EXPECT_EQ(ResidentSegmentedAggregationRequest::validated_fingerprint(q), want) << c.rows << " rows";
  }
}

TEST(ResidentSegmentedAggregationResult, PublicationCheck) {
  auto q = request(relation(1, {{std::int64_t{4}}}), 0, {agg(AK::CountAll, {}), agg(AK::Average, 0)});
  auto make = [&](ResidentSegmentedRelation out, ResidentDeviceCompletion completion) {
    std::vector<ResidentExecutionReceipt> receipts;
    for (const auto& o : ResidentSegmentedAggregationRequest::obligations(q)) {
      receipts.push_back({q.execution, o, q.input.row_count, out.row_count, completion});
    }
    return *ResidentSegmentedAggregationResult::completed(q, std::move(out), std::move(receipts));
  };
  const auto good = relation(2, {{std::int64_t{1}, 4.0}});
  EXPECT_TRUE(ResidentSegmentedAggregationResult::validate_for_publication(
      make(good, ResidentDeviceCompletion::CpuReference), q, BackendKind::Cpu));
  struct Case {
    const char* name;
    ResidentSegmentedAggregationResult result;
    BackendKind backend;
    ErrorCode code;
    const char* message;
  };
  auto other = q;
  ++other.maximum_output_groups;
  auto forged = make(good, ResidentDeviceCompletion::CpuReference);
  forged.fingerprint = *ResidentSegmentedAggregationRequest::fingerprint(other);
  const Case cases[] = {
      {"CPU receipts presented as Metal", make(good, ResidentDeviceCompletion::CpuReference), BackendKind::Metal,
       ErrorCode::CorruptStorage, "segmented aggregation result has missing, forged, or wrong-backend receipts"},
      {"unknown backend", make(good, ResidentDeviceCompletion::CpuReference), BackendKind::Cuda,
       ErrorCode::GpuAdmissionFailure, "selected backend has no validated segmented-aggregation completion status"},
      {"another request's fingerprint", forged, BackendKind::Cpu, ErrorCode::CorruptStorage,
       "segmented aggregation result belongs to a different immutable request"},
      {"a row too many",
       make(relation(2, {{std::int64_t{1}, 4.0}, {std::int64_t{1}, 4.0}}), ResidentDeviceCompletion::CpuReference),
       BackendKind::Cpu, ErrorCode::CorruptStorage,
       "segmented aggregation result exceeds or changes its admitted output shape"},
      {"a column too many", make(relation(3, {{std::int64_t{1}, 4.0, 4.0}}), ResidentDeviceCompletion::CpuReference),
       BackendKind::Cpu, ErrorCode::CorruptStorage,
       "segmented aggregation result exceeds or changes its admitted output shape"},
      {"negative count", make(relation(2, {{std::int64_t{-1}, 4.0}}), ResidentDeviceCompletion::CpuReference),
       BackendKind::Cpu, ErrorCode::CorruptStorage,
       "segmented aggregation output tag disagrees with its reduction kind"},
      {"integer average",
       make(relation(2, {{std::int64_t{1}, std::int64_t{4}}}), ResidentDeviceCompletion::CpuReference),
       BackendKind::Cpu, ErrorCode::CorruptStorage,
       "segmented aggregation output tag disagrees with its reduction kind"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ResidentSegmentedAggregationResult::validate_for_publication(c.result, q, c.backend);
    expect_error(r, c.code, c.message);
  }
  using T = ResidentSegmentedValueTag;
  EXPECT_TRUE(resident_segmented_aggregate_output_tag_is_valid(AK::Minimum, 3, T::Node, false));
  EXPECT_FALSE(resident_segmented_aggregate_output_tag_is_valid(AK::Minimum, 0, T::List, false));
  EXPECT_TRUE(resident_segmented_aggregate_output_tag_is_valid(AK::Minimum, 0, T::List, true));
  EXPECT_FALSE(resident_segmented_aggregate_output_tag_is_valid(AK::Collect, 0, T::Null, false));
  EXPECT_FALSE(resident_segmented_aggregate_output_tag_is_valid(AK::Sum, 0, T::String, false));
}

// The statement's digest keeps whether the input is the flat list form; the
// check reading it rules as the check that scans the request again: a
// list-valued MIN is admitted over a flat list input only.
TEST(ResidentSegmentedAggregationResult, PublicationCheckWithTheDigestRulesAlike) {
  ResidentSegmentedRelation listed;
  listed.row_count = 1;
  listed.column_count = 1;
  listed.cells = {{Tag::List, 1, 3}, {Tag::Integer, 1, 0}, {Tag::Integer, 2, 0}, {Tag::Integer, 3, 0}};
  ResidentSegmentedRelation list_out;
  list_out.row_count = 1;
  list_out.column_count = 1;
  list_out.cells = {{Tag::List, 1, 1}, {Tag::Integer, 2, 0}};
  auto flat_minimum = [&] {
    auto q = request(listed, 0, {agg(AK::Minimum, 0)});
    q.maximum_output_cells += 3;  // the longest list
    return q;
  };
  struct Case {
    const char* name;
    ResidentSegmentedAggregationRequest q;
    ResidentSegmentedRelation out;
    bool admitted;
  };
  const Case cases[] = {
      {"flat input, scalar minimum", flat_minimum(), relation(1, {{std::int64_t{1}}}), true},
      {"flat input, list-valued minimum", flat_minimum(), list_out, true},
      {"plain input, scalar minimum", request(relation(1, {{std::int64_t{4}}}), 0, {agg(AK::Minimum, 0)}),
       relation(1, {{std::int64_t{4}}}), true},
      {"plain input, list-valued minimum", request(relation(1, {{std::int64_t{4}}}), 0, {agg(AK::Minimum, 0)}),
       list_out, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ResidentExecutionReceipt> receipts;
    for (const auto& o : ResidentSegmentedAggregationRequest::obligations(c.q)) {
      receipts.push_back(
          {c.q.execution, o, c.q.input.row_count, c.out.row_count, ResidentDeviceCompletion::CpuReference});
    }
    const auto result = ResidentSegmentedAggregationResult::completed_validated(c.q, c.out, std::move(receipts));
    const auto digest = ResidentSegmentedRequestDigest::of(c.q);
    ASSERT_TRUE(digest) << digest.error().message();
    const auto scanned = ResidentSegmentedAggregationResult::validate_for_publication(result, c.q, BackendKind::Cpu);
    const auto kept =
        ResidentSegmentedAggregationResult::validate_for_publication(result, c.q, *digest, BackendKind::Cpu);
    EXPECT_EQ(scanned.has_value(), c.admitted);
    ASSERT_EQ(kept.has_value(), c.admitted);
    if (!c.admitted) {
      EXPECT_EQ(kept.error().code(), scanned.error().code());
      EXPECT_EQ(kept.error().message(), scanned.error().message());
    }
  }
}

ResidentRangeProgramRequest range_of(std::int64_t start, std::int64_t end, std::int64_t step,
                                     std::uint64_t max_values = UINT64_MAX) {
  return {start, end, step, {true, true, true}, max_values};
}

TEST(ResidentSegmentedAggregationRequest, SealedFormAdmission) {
  using Edit = std::function<void(ResidentSegmentedAggregationRequest&)>;
  auto aggregate = [](ResidentSegmentedAggregationRequest& q) -> segmented_operation::Aggregate& {
    return std::get<segmented_operation::Aggregate>(q.program->stages.back().operation);
  };
  struct Case {
    const char* name;
    Edit edit;
    ErrorCode code;
    const char* message;  // empty: valid
  };
  const Case cases[] = {
      {"valid", [](auto&) {}, ErrorCode::Internal, ""},
      {"an invalid program", [](auto& q) { q.program->slot_count = 0; }, ErrorCode::GpuAdmissionFailure,
       "resident segmented program slot count is outside its bounded contract"},
      {"zero execution",
       [](auto& q) {
         q.execution = {0, 0};
       },
       ErrorCode::GpuAdmissionFailure, "segmented aggregation requires a non-zero execution identity"},
      {"a host-built input beside the program", [](auto& q) { q.input = relation(1, {{std::int64_t{1}}}); },
       ErrorCode::GpuAdmissionFailure, "sealed segmented programs cannot carry a host-built input relation"},
      {"another segmentation obligation", [](auto& q) { q.segmentation_obligation.id = 7; },
       ErrorCode::GpuAdmissionFailure, "sealed segmented program disagrees with its transitional aggregate descriptor"},
      {"a reduction obligation missing", [](auto& q) { q.aggregate_obligations.clear(); },
       ErrorCode::GpuAdmissionFailure, "sealed segmented program disagrees with its transitional aggregate descriptor"},
      {"another aggregate kind", [](auto& q) { q.aggregates[0].kind = AK::Average; }, ErrorCode::GpuAdmissionFailure,
       "sealed segmented program disagrees with its transitional aggregate descriptor"},
      {"an input column the reduction lacks", [](auto& q) { q.aggregates[0].input_column.reset(); },
       ErrorCode::GpuAdmissionFailure, "sealed segmented program disagrees with its transitional aggregate descriptor"},
      {"grouping columns out of order",
       [&](auto& q) {
         aggregate(q).groups = {{2, ResidentQuantifierExpression::of_slot(0)},
                                {3, ResidentQuantifierExpression::of_slot(0)}};
         q.program->slot_count = 4;
         q.grouping_columns = {1, 0};
       },
       ErrorCode::GpuAdmissionFailure, "sealed segmented program disagrees with its transitional aggregate descriptor"},
      {"grouping columns in order",
       [&](auto& q) {
         aggregate(q).groups = {{2, ResidentQuantifierExpression::of_slot(0)},
                                {3, ResidentQuantifierExpression::of_slot(0)}};
         q.program->slot_count = 4;
         q.grouping_columns = {0, 1};
         q.maximum_output_groups = 10;
         q.maximum_output_cells = 10;
       },
       ErrorCode::Internal, ""},
      {"no group admitted", [](auto& q) { q.maximum_output_groups = 0; }, ErrorCode::ResultBudgetExceeded,
       "sealed segmented output capacities exceed the bounded ABI"},
      {"cells short of the groups' outputs", [](auto& q) { q.maximum_output_groups = 2; },
       ErrorCode::ResultBudgetExceeded,
       "sealed segmented output cell arena cannot hold its admitted groups and collect elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = range_sum_request(range_of(1, 10, 1), {3});
    c.edit(q);
    auto r = ResidentSegmentedAggregationRequest::validate(q);
    if (*c.message == '\0') {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      expect_error(r, c.code, c.message);
    }
  }
}

TEST(ResidentSegmentedAggregationRequest, SealedFingerprintObligationsAndScratch) {
  const auto q = range_sum_request(range_of(1, 10, 1), {3});
  const auto base = ResidentSegmentedAggregationRequest::fingerprint(q);
  ASSERT_TRUE(base);
  // The same request without its program is another request.
  auto host_built = q;
  host_built.program.reset();
  host_built.input = relation(1, {{std::int64_t{1}}});
  auto edits = std::vector<std::function<void(ResidentSegmentedAggregationRequest&)>>{
      [](auto& x) { x.program->random_seed = 1; },
      [](auto& x) { std::get<segmented_operation::Limit>(x.program->stages[0].operation).rows = 4; },
      [](auto& x) { x.program->outputs[0].name = "t"; },
  };
  for (const auto& edit : edits) {
    auto x = q;
    edit(x);
    auto f = ResidentSegmentedAggregationRequest::fingerprint(x);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_NE(*f, *base);
  }
  ASSERT_TRUE(ResidentSegmentedAggregationRequest::fingerprint(host_built));
  EXPECT_NE(*ResidentSegmentedAggregationRequest::fingerprint(host_built), *base);

  const auto obligations = ResidentSegmentedAggregationRequest::obligations(q);
  EXPECT_EQ(obligations, ResidentSegmentedAggregationProgram::obligations(*q.program));
  ASSERT_EQ(obligations.size(), 4u);  // the source, the LIMIT, the aggregate, its SUM
  EXPECT_EQ(obligations[2], q.segmentation_obligation);
  // 24 C + A + 56 B + 336 with C = 1, A = 0 and four obligations.
  EXPECT_EQ(ResidentSegmentedAggregationRequest::scratch_bytes(q), std::uint64_t{24 + 56 * 4 + 336});
}

TEST(ResidentSegmentedAggregationResult, SealedReceiptChain) {
  using Receipts = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  struct Case {
    const char* name;
    ResidentRangeProgramRequest range;
    Receipts cardinalities;  // source, LIMIT 3, aggregate, SUM
    std::uint32_t rows;      // of the published relation
    ErrorCode code;
    const char* message;  // empty: valid
  };
  const Case cases[] = {
      {"exact", range_of(1, 10, 1), {{1, 10}, {10, 3}, {3, 1}, {3, 1}}, 1, ErrorCode::Internal, ""},
      {"a source short of the range",
       range_of(1, 10, 1),
       {{1, 9}, {9, 3}, {3, 1}, {3, 1}},
       1,
       ErrorCode::CorruptStorage,
       "sealed segmented source receipt has an impossible cardinality"},
      {"a LIMIT that lets one more through",
       range_of(1, 10, 1),
       {{1, 10}, {10, 4}, {4, 1}, {4, 1}},
       1,
       ErrorCode::CorruptStorage,
       "sealed segmented stage receipt has impossible output cardinality"},
      {"a broken chain",
       range_of(1, 10, 1),
       {{1, 10}, {9, 3}, {3, 1}, {3, 1}},
       1,
       ErrorCode::CorruptStorage,
       "sealed segmented stage receipt breaks the cardinality chain"},
      {"a reduction beside its stage",
       range_of(1, 10, 1),
       {{1, 10}, {10, 3}, {3, 1}, {2, 1}},
       1,
       ErrorCode::CorruptStorage,
       "sealed segmented reduction receipt has impossible cardinality"},
      {"a global aggregate of no row",
       range_of(1, 10, 1),
       {{1, 10}, {10, 3}, {3, 0}, {3, 0}},
       0,
       ErrorCode::CorruptStorage,
       "sealed segmented stage receipt has impossible output cardinality"},
      {"a descending range of four", range_of(10, 1, -3), {{1, 4}, {4, 3}, {3, 1}, {3, 1}}, 1, ErrorCode::Internal, ""},
      {"a zero step",
       range_of(1, 5, 0),
       {{1, 0}, {0, 0}, {0, 1}, {0, 1}},
       1,
       ErrorCode::QueryType,
       "NumberOutOfRange: range step must not be zero"},
      {"a range past its values",
       range_of(0, 100, 1, 50),
       {{1, 50}, {50, 3}, {3, 1}, {3, 1}},
       1,
       ErrorCode::ResultBudgetExceeded,
       "range exceeds the query row budget"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto q = range_sum_request(c.range, {3});
    const auto obligations = ResidentSegmentedAggregationRequest::obligations(q);
    std::vector<ResidentExecutionReceipt> receipts;
    for (std::size_t i = 0; i < obligations.size(); ++i) {
      receipts.push_back({q.execution, obligations[i], c.cardinalities[i].first, c.cardinalities[i].second,
                          ResidentDeviceCompletion::CpuReference});
    }
    ResidentSegmentedRelation out;
    out.column_count = 1;
    out.row_count = c.rows;
    out.cells.assign(c.rows, {Tag::Integer, 6, 0});
    auto result = ResidentSegmentedAggregationResult::completed(q, out, receipts);
    ASSERT_TRUE(result) << result.error().message();
    auto checked = ResidentSegmentedAggregationResult::validate_for_publication(*result, q, BackendKind::Cpu);
    if (*c.message == '\0') {
      EXPECT_TRUE(checked) << checked.error().message();
      expect_error(ResidentSegmentedAggregationResult::validate_for_publication(*result, q, BackendKind::Metal),
                   ErrorCode::CorruptStorage, "sealed segmented result has missing, forged, or wrong-backend receipts");
      auto forged = *result;
      forged.graph_dependencies.push_back({ResidentSegmentedGraphDependency::Kind::Node, 1});
      expect_error(ResidentSegmentedAggregationResult::validate_for_publication(forged, q, BackendKind::Cpu),
                   ErrorCode::CorruptStorage, "non-graph segmented source forged graph read dependencies");
      auto text = *result;
      text.output.cells[0] = {Tag::String, 0, 0};  // an empty text
      expect_error(ResidentSegmentedAggregationResult::validate_for_publication(text, q, BackendKind::Cpu),
                   ErrorCode::CorruptStorage, "sealed segmented output tag disagrees with its reduction kind");
    } else {
      expect_error(checked, c.code, c.message);
    }
  }
}

// A graph source's read dependencies, forged each way publication must
// catch: one per (source row, binding), of the kind the binding reads.
TEST(ResidentSegmentedResult, ForgedGraphDependencies) {
  using namespace testing::nullable;
  using D = ResidentSegmentedGraphDependency;
  ResidentSegmentedAggregationProgram p;
  segmented_source::GraphRelation graph;
  graph.request.program.stages = {scan(kMandatory, 0), final_project({entity(0, BK::Node), entity(1, BK::Relationship),
                                                                      property(Src::Variant::IntegerProperty, 0, 7)})};
  graph.bindings = {{0, 0}, {1, 1}, {2, 2}};
  p.source = std::move(graph);
  const D node{D::Kind::Node, 4}, relationship{D::Kind::Relationship, 9}, absent{};
  struct Case {
    const char* name;
    std::vector<D> dependencies;
    std::uint64_t source_rows;
    const char* message;  // empty: accepted
  };
  const Case cases[] = {
      {"two rows of three bindings", {node, relationship, absent, node, absent, absent}, 2, ""},
      {"a property column depends on its entity", {node, relationship, node, absent, absent, absent}, 2, ""},
      {"no rows, no reads", {}, 0, ""},
      {"a row short",
       {node, relationship, absent},
       2,
       "sealed segmented graph result omitted or added row-aligned read dependencies"},
      {"one read too many",
       {node, relationship, absent, node, absent, absent, node},
       2,
       "sealed segmented graph result omitted or added row-aligned read dependencies"},
      {"a node in the relationship column",
       {node, node, absent, node, absent, absent},
       2,
       "sealed segmented graph dependency kind disagrees with its source binding"},
      {"a relationship in the node column, second row",
       {node, relationship, absent, relationship, absent, absent},
       2,
       "sealed segmented graph dependency kind disagrees with its source binding"},
      {"reads without a source row",
       {node, relationship, absent},
       0,
       "sealed segmented graph result omitted or added row-aligned read dependencies"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResidentSegmentedAggregationResult r;
    r.receipts.push_back({{1, 2}, {}, 1, c.source_rows, ResidentDeviceCompletion::CpuReference});
    r.graph_dependencies = c.dependencies;
    auto checked = ResidentSegmentedAggregationResult::validate_sealed_graph_dependencies(r, p);
    if (*c.message == '\0') {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      expect_error(checked, ErrorCode::CorruptStorage, c.message);
    }
  }
  ResidentSegmentedAggregationResult no_receipt;
  expect_error(ResidentSegmentedAggregationResult::validate_sealed_graph_dependencies(no_receipt, p),
               ErrorCode::CorruptStorage, "validated segmented source receipt disappeared");
}

}  // namespace
}  // namespace qv::execution::resident_segmented_test

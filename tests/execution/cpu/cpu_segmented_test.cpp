#include "execution/cpu/cpu_segmented.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "execution/backend/segmented_builders.h"
#include "execution/backend/resident_reference.h"

namespace qv::execution::cpu_segmented_test {
namespace {

using namespace segmented_test;
using types::ErrorCode;
using Tag = ResidentSegmentedValueTag;
using AK = ResidentSegmentedAggregateKind;

ResidentSegmentedAggregationResult run(const ResidentSegmentedAggregationRequest& q) {
  auto r = execute_cpu_segmented_aggregation(q, types::CancellationToken());
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return {};
  auto checked = ResidentSegmentedAggregationResult::validate_for_publication(*r, q, BackendKind::Cpu);
  EXPECT_TRUE(checked) << checked.error().message();
  return *r;
}

// The value of a non-list cell, as the builders spell it.
V value_of(const ResidentSegmentedRelation& r, std::uint64_t i) {
  const auto& c = r.cells[i];
  switch (c.tag) {
    case Tag::Boolean: return c.payload != 0;
    case Tag::Integer: return static_cast<std::int64_t>(c.payload);
    case Tag::Float: return std::bit_cast<double>(c.payload);
    case Tag::String: return std::string(r.arena.begin() + c.payload, r.arena.begin() + c.payload + c.auxiliary);
    default: return Null{};
  }
}

std::string text(const V& v) {
  if (std::holds_alternative<Null>(v)) return "null";
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return fmt::format("{}f", *d);
  return "'" + std::get<std::string>(v) + "'";
}

// Rows as text, a list cell as [a, b].
std::vector<std::string> rows_of(const ResidentSegmentedRelation& r) {
  std::vector<std::string> out;
  for (std::uint64_t row = 0; row < r.row_count; ++row) {
    std::string line;
    for (std::uint64_t c = 0; c < r.column_count; ++c) {
      const std::uint64_t i = row * r.column_count + c;
      if (!line.empty()) line += " ";
      if (r.cells[i].tag != Tag::List) {
        line += text(value_of(r, i));
        continue;
      }
      line += "[";
      for (std::uint64_t e = 0; e < r.cells[i].auxiliary; ++e) {
        line += (e ? ", " : "") + text(value_of(r, r.cells[i].payload + e));
      }
      line += "]";
    }
    out.push_back(line);
  }
  return out;
}

using I = std::int64_t;

// Keys follow the host's equality: 1 and 1.0, 0, 0.0 and -0.0, and every
// NaN fall together; groups come out in first-appearance order and the key
// cell is the first row's.
TEST(CpuSegmentedAggregation, GroupsUnderHostEquality) {
  const double nan = std::nan("");
  const double other_nan = -std::nan("");
  auto q = request(relation(2, {{I{1}, I{10}},
                                {1.0, I{20}},
                                {-0.0, I{1}},
                                {nan, I{2}},
                                {I{0}, I{3}},
                                {other_nan, I{4}},
                                {Null{}, I{5}},
                                {std::string("1"), I{6}},
                                {0.0, I{7}},
                                {Null{}, I{8}},
                                {true, I{9}}}),
                   1, {agg(AK::CountAll, {}), agg(AK::Sum, 1)});
  const auto r = run(q);
  const std::vector<std::string> expected = {"1 2 30", "-0f 3 11", "nanf 2 6", "null 2 13", "'1' 1 6", "true 1 9"};
  EXPECT_EQ(rows_of(r.output), expected);
}

// Hashed equality is the key encoding's: cells whose keys are equal are
// equal and hash alike, and no others are equal (texts of one length that
// differ, a text against its bytes' number, lists element by element).
TEST(CpuSegmentedAggregation, HashedEqualityIsTheKeys) {
  const double nan = std::nan("");
  auto r = relation(1, {{I{1}},
                        {1.0},
                        {-0.0},
                        {I{0}},
                        {nan},
                        {-nan},
                        {Null{}},
                        {true},
                        {I{1}},
                        {std::string("ab")},
                        {std::string("ac")},
                        {std::string("ab")},
                        {std::string("")},
                        {0.5},
                        {1e300}});
  // Two flat lists, [1, 'ab'] and [1.0, 'ab'], and a shorter [1].
  const std::uint64_t base = r.cells.size();
  r.cells.push_back({Tag::List, base + 3, 2});
  r.cells.push_back({Tag::List, base + 5, 2});
  r.cells.push_back({Tag::List, base + 3, 1});
  append(r, I{1});
  append(r, std::string("ab"));
  append(r, 1.0);
  append(r, std::string("ab"));
  r.cells.push_back({Tag::Node, 1, 0});
  r.cells.push_back({Tag::Relationship, 1, 0});
  for (std::uint64_t a = 0; a < r.cells.size(); ++a) {
    for (std::uint64_t b = 0; b < r.cells.size(); ++b) {
      std::string ka, kb;
      cpu_segmented_append_key(ka, r, a);
      cpu_segmented_append_key(kb, r, b);
      SCOPED_TRACE(fmt::format("cells {} and {}", a, b));
      EXPECT_EQ(cpu_segmented_key_equal(r, a, r, b), ka == kb);
      if (ka == kb) {
        EXPECT_EQ(cpu_segmented_key_hash(r, a), cpu_segmented_key_hash(r, b));
      }
    }
  }
}

// Many groups of two keys, with DISTINCT counts and collects per group,
// against a plain reference: the tables grow and probe past collisions.
TEST(CpuSegmentedAggregation, ManyGroupsWithDistinctValues) {
  std::vector<std::vector<V>> rows;
  std::vector<std::string> order;
  std::map<std::string, std::pair<std::set<std::int64_t>, std::vector<std::int64_t>>> reference;
  for (std::int64_t i = 0; i < 20'000; ++i) {
    const std::int64_t a = (i * 7919) % 613;
    const std::string b = (i % 3) ? "x" : "y";
    const std::int64_t v = (i * 31) % 17;
    rows.push_back({I{a}, b, I{v}});
    const std::string key = fmt::format("{} '{}'", a, b);
    auto [it, fresh] = reference.try_emplace(key);
    if (fresh) order.push_back(key);
    if (it->second.first.insert(v).second) it->second.second.push_back(v);
  }
  const auto r = run(request(relation(3, rows), 2, {agg(AK::CountValue, 2, true), agg(AK::Collect, 2, true)}));
  std::vector<std::string> expected;
  for (const auto& key : order) {
    const auto& [set, arrival] = reference[key];
    std::string list;
    for (std::int64_t v : arrival) list += (list.empty() ? "" : ", ") + std::to_string(v);
    expected.push_back(fmt::format("{} {} [{}]", key, set.size(), list));
  }
  EXPECT_EQ(rows_of(r.output), expected);
}

// Every aggregate over groups with nulls, several types and DISTINCT.
TEST(CpuSegmentedAggregation, AggregatesAsTheHostComputesThem) {
  auto q = request(relation(2, {{std::string("a"), I{2}},
                                {std::string("a"), 2.0},
                                {std::string("a"), Null{}},
                                {std::string("a"), I{1}},
                                {std::string("b"), std::string("x")},
                                {std::string("b"), std::string("w")},
                                {std::string("b"), I{7}}}),
                   1,
                   {agg(AK::CountAll, {}), agg(AK::CountValue, 1), agg(AK::CountValue, 1, true), agg(AK::Minimum, 1),
                    agg(AK::Maximum, 1), agg(AK::Collect, 1), agg(AK::Collect, 1, true)});
  const auto r = run(q);
  // Strings order before numbers; MIN over 2 and 2.0 keeps the first.
  const std::vector<std::string> expected = {"'a' 4 3 2 1 2 [2, 2f, 1] [2, 1]",
                                             "'b' 3 3 3 'w' 7 ['x', 'w', 7] ['x', 'w', 7]"};
  EXPECT_EQ(rows_of(r.output), expected);
}

TEST(CpuSegmentedAggregation, SumsAndMeans) {
  struct Case {
    const char* name;
    std::vector<V> values;
    std::string sum;  // or the error message
    std::string average;
  };
  const Case cases[] = {
      {"none", {}, "0", "null"},
      {"nulls only", {Null{}, Null{}}, "0", "null"},
      {"integers", {I{1}, I{2}, Null{}, I{4}}, "7", fmt::format("{}f", 7.0 / 3)},
      {"a float turns the sum", {I{1}, 2.5, I{3}}, "6.5f", "2.1666666666666665f"},
      // Compensated: the host's sum of 1e100, 1.0, -1e100 is 1.
      {"compensated", {1e100, 1.0, -1e100}, "1f", "0.3333333333333333f"},
      // An infinity is a value, not an error; the host's compensation of it
      // is NaN, and so is the answer.
      {"non-finite values are values", {std::numeric_limits<double>::infinity(), 1.0}, "nanf", "nanf"},
      {"running integer overflow",
       {I{INT64_MAX}, I{1}, I{-5}},
       "integer aggregate sum overflow",
       fmt::format("{}f", (static_cast<double>(INT64_MAX) + 1 - 5) / 3)},
      {"a string",
       {I{1}, std::string("x")},
       "numeric aggregate received a non-numeric value",
       "numeric value required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<V>> rows;
    for (const auto& v : c.values) rows.push_back({v});
    for (auto [kind, want] : {std::pair{AK::Sum, c.sum}, std::pair{AK::Average, c.average}}) {
      auto q = request(relation(1, rows), 0, {agg(kind, 0)});
      auto r = execute_cpu_segmented_aggregation(q, types::CancellationToken());
      if (!r) {
        EXPECT_EQ(r.error().code(), ErrorCode::QueryType);
        EXPECT_EQ(r.error().message(), want);
        continue;
      }
      EXPECT_EQ(rows_of(r->output), std::vector<std::string>{want});
    }
  }
}

TEST(CpuSegmentedAggregation, GlobalAggregateOverNoRowsHasOneRow) {
  auto q =
      request(relation(1, {}), 0,
              {agg(AK::CountAll, {}), agg(AK::Sum, 0), agg(AK::Average, 0), agg(AK::Collect, 0), agg(AK::Maximum, 0)});
  EXPECT_EQ(rows_of(run(q).output), std::vector<std::string>{"0 0 null [] null"});
  // Grouped over no rows: no groups.
  EXPECT_EQ(run(request(relation(2, {}), 1, {agg(AK::CountAll, {})})).output.row_count, 0u);
}

TEST(CpuSegmentedAggregation, PercentilesAndFlatListMinimum) {
  auto rows = std::vector<std::vector<V>>{{I{3}}, {I{1}}, {I{4}}, {I{2}}};
  auto disc = agg(AK::PercentileDisc, 0);
  disc.percentile = std::bit_cast<std::uint64_t>(0.5);
  auto cont = agg(AK::PercentileCont, 0);
  cont.percentile = std::bit_cast<std::uint64_t>(0.5);
  auto zero = agg(AK::PercentileDisc, 0);
  zero.percentile = std::bit_cast<std::uint64_t>(0.0);
  EXPECT_EQ(rows_of(run(request(relation(1, rows), 0, {disc, cont, zero})).output),
            std::vector<std::string>{"2 2.5f 1"});

  ResidentSegmentedRelation lists;
  lists.row_count = 2;
  lists.column_count = 1;
  lists.cells = {
      {Tag::List, 2, 2}, {Tag::List, 4, 1}, {Tag::Integer, 5, 0}, {Tag::Integer, 1, 0}, {Tag::Integer, 2, 0}};
  auto q = request(lists, 0, {agg(AK::Minimum, 0)});
  q.maximum_output_cells = 8;
  EXPECT_EQ(rows_of(run(q).output), std::vector<std::string>{"[2]"});
}

TEST(CpuSegmentedAggregation, CapacitiesAndCancellation) {
  auto q = request(relation(1, {{I{1}}, {I{2}}, {I{1}}, {I{3}}}), 1, {agg(AK::CountAll, {})});
  q.maximum_output_groups = 2;
  q.maximum_output_cells = 4;
  auto r = execute_cpu_segmented_aggregation(q, types::CancellationToken());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::ResultBudgetExceeded);
  EXPECT_EQ(r.error().message(), "segmented aggregation exceeded its admitted group cardinality");
  q.input = relation(1, {{I{1}}, {I{2}}, {I{1}}, {I{2}}});
  EXPECT_TRUE(execute_cpu_segmented_aggregation(q, types::CancellationToken()));

  auto text_keys = request(relation(1, {{std::string("abc")}, {std::string("de")}}), 1, {agg(AK::CountAll, {})});
  text_keys.maximum_output_arena_bytes = 4;
  r = execute_cpu_segmented_aggregation(text_keys, types::CancellationToken());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "segmented aggregation exceeded its output byte arena");

  types::CancellationToken cancelled;
  cancelled.cancel();
  r = execute_cpu_segmented_aggregation(q, cancelled);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::Cancelled);
}

// The sealed range-SUM form: the first values of the range after every
// LIMIT, summed as the host sums them.
TEST(CpuSegmentedAggregation, RangeSumProgram) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    ResidentRangeProgramRequest range;
    std::vector<std::uint32_t> limits;
    std::uint32_t budget;
    std::int64_t sum;
    ErrorCode code;
    const char* message;  // empty: the sum
  };
  const std::array<bool, 3> ints{true, true, true};
  const Case cases[] = {
      {"range(1, 10, 3)", {1, 10, 3, ints, UINT64_MAX}, {100}, 1000, 22, {}, ""},
      {"range(1, 10, 3) LIMIT 2", {1, 10, 3, ints, UINT64_MAX}, {2}, 1000, 5, {}, ""},
      {"two LIMITs, the smaller last", {1, 10, 1, ints, UINT64_MAX}, {5, 3}, 1000, 6, {}, ""},
      {"LIMIT 0", {1, 10, 1, ints, UINT64_MAX}, {0}, 1000, 0, {}, ""},
      {"an empty range", {10, 1, 1, ints, UINT64_MAX}, {5}, 1000, 0, {}, ""},
      {"a descending range", {10, 1, -3, ints, UINT64_MAX}, {3}, 1000, 10 + 7 + 4, {}, ""},
      {"a huge range cut by its LIMIT", {0, kMax, 1, ints, UINT64_MAX}, {4}, 1000, 6, {}, ""},
      {"a zero step",
       {1, 5, 0, ints, UINT64_MAX},
       {5},
       1000,
       0,
       ErrorCode::QueryType,
       "NumberOutOfRange: range step must not be zero"},
      {"a float operand",
       {1, 0, 1, {true, false, true}, UINT64_MAX},
       {5},
       1000,
       0,
       ErrorCode::QueryType,
       "InvalidArgumentType: range requires INTEGER arguments"},
      {"more rows than the budget",
       {1, 100, 1, ints, UINT64_MAX},
       {50},
       10,
       0,
       ErrorCode::ResultBudgetExceeded,
       "sealed segmented pre-aggregate rows exceed the configured intermediate row budget"},
      // The host checks the running total: the second value overflows it.
      {"a running total past the integers",
       {kMax - 1, kMax, 1, ints, UINT64_MAX},
       {5},
       1000,
       0,
       ErrorCode::QueryType,
       "integer aggregate sum overflow"},
      {"a running total that leaves and comes back",
       {std::int64_t{1} << 62, -(std::int64_t{1} << 62), -(std::int64_t{1} << 60), ints, UINT64_MAX},
       {100},
       1000,
       0,
       ErrorCode::QueryType,
       "integer aggregate sum overflow"},
  };
  const ResidentReference resident{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto q = range_sum_request(c.range, c.limits, c.budget);
    auto r = execute_cpu_segmented_aggregation(resident, q, types::CancellationToken());
    if (*c.message != '\0') {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), c.code);
      EXPECT_EQ(r.error().message(), c.message);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    auto checked = ResidentSegmentedAggregationResult::validate_for_publication(*r, q, BackendKind::Cpu);
    ASSERT_TRUE(checked) << checked.error().message();
    ASSERT_EQ(checked->output.cells.size(), 1u);
    EXPECT_EQ(checked->output.cells[0].tag, Tag::Integer);
    EXPECT_EQ(static_cast<std::int64_t>(checked->output.cells[0].payload), c.sum);
  }
  const auto q = range_sum_request({1, 10, 1, ints, UINT64_MAX}, {3});
  auto host_built = execute_cpu_segmented_aggregation(q, types::CancellationToken());
  ASSERT_FALSE(host_built);
  EXPECT_EQ(host_built.error().code(), ErrorCode::GpuAdmissionFailure);
  types::CancellationToken cancelled;
  cancelled.cancel();
  auto r = execute_cpu_segmented_aggregation(resident, q, cancelled);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::Cancelled);
}

}  // namespace
}  // namespace qv::execution::cpu_segmented_test

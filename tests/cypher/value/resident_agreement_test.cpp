// The resident executors keep values in their own cell forms, so each has
// its own walk over them; what they must not have is their own semantics.
// Every pair of a table of values that reaches them (null, booleans,
// integers and floats at the edges of exactness, -0.0, NaN, the infinities,
// texts, flat lists) is compared here by the host and by each resident
// comparator: the comparison operators' ordering and equality, ORDER BY's
// total order (min and max), and grouping's equality.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cypher/value/compare.h"
#include "cypher/value/equality_key.h"
#include "execution/backend/resident_scalar.h"
#include "execution/cpu/cpu_pipeline.h"
#include "execution/cpu/cpu_segmented.h"
#include "execution/result/number_compare.h"
#include "execution/result/order.h"
#include "execution/result_builders.h"

namespace qv::cypher::value::resident_agreement_test {
namespace {

using namespace qv::execution::testing;
namespace x = qv::execution;
using types::ValueKind;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kTwo53 = std::int64_t{1} << 53;

std::vector<ResultValue> values() {
  std::vector<ResultValue> v = {null_v(), bool_v(false), bool_v(true)};
  for (std::int64_t i :
       {INT64_MIN, -kTwo53 - 1, std::int64_t{-1}, std::int64_t{0}, std::int64_t{1}, kTwo53, kTwo53 + 1, INT64_MAX})
    v.push_back(int_v(i));
  for (double f : {-kInf, -0x1p63, -0x1p53, -1.5, -0.0, 0.0, 5e-324, 0.5, 1.0, 0x1p53, 0x1p53 + 2, 0x1p63, kInf, kNaN})
    v.push_back(float_v(f));
  for (const char* s : {"", "a", "ab", "b", "\xc3\xa9"}) v.push_back(str_v(s));
  v.push_back(list_v({}));
  v.push_back(list_v({int_v(1)}));
  v.push_back(list_v({float_v(1.0)}));
  v.push_back(list_v({int_v(1), int_v(2)}));
  v.push_back(list_v({null_v()}));
  v.push_back(list_v({float_v(kNaN)}));
  v.push_back(list_v({str_v("a")}));
  v.push_back(list_v({int_v(1), str_v("a")}));
  return v;
}

std::string show(const ResultValue& v) {
  if (const auto* l = v.as_list()) {
    std::string out = "[";
    for (const auto& e : *l) out += show(e) + ",";
    return out + "]";
  }
  const types::ScalarValue& s = *v.as_scalar();
  switch (s.kind()) {
    case ValueKind::Null: return "null";
    case ValueKind::Boolean: return s.as_boolean() ? "true" : "false";
    case ValueKind::Integer: return std::to_string(s.as_integer());
    case ValueKind::Float: {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%a", s.as_float());
      return buf;
    }
    case ValueKind::String: return "'" + std::string(s.as_string().view()) + "'";
    default: return "?";
  }
}

int ordering_code(Ordering o) {
  switch (o) {
    case Ordering::Less: return -1;
    case Ordering::Equal: return 0;
    case Ordering::Greater: return 1;
    case Ordering::Unknown: return 2;
    case Ordering::Unordered: return 3;
  }
  return 9;
}

// The value matrix's values (the relationship-list comparisons).
x::ResidentValueMatrixValue matrix_value(const ResultValue& v) {
  using M = x::ResidentValueMatrixValue;
  if (const auto* l = v.as_list()) {
    std::vector<M> items;
    for (const auto& e : *l) items.push_back(matrix_value(e));
    return M::of_list(std::move(items));
  }
  const types::ScalarValue& s = *v.as_scalar();
  switch (s.kind()) {
    case ValueKind::Boolean: return M::of_boolean(s.as_boolean());
    case ValueKind::Integer: return M::of_integer(s.as_integer());
    case ValueKind::Float: return M::of_float(s.as_float());
    case ValueKind::String: return M::of_string(std::string(s.as_string().view()));
    default: return M::null();
  }
}

int matrix_code(x::ValueMatrixOrdering o) {
  switch (o) {
    case x::ValueMatrixOrdering::Less: return -1;
    case x::ValueMatrixOrdering::Equal: return 0;
    case x::ValueMatrixOrdering::Greater: return 1;
    case x::ValueMatrixOrdering::Incomparable: return 2;
    case x::ValueMatrixOrdering::NanInvolved: return 3;
    case x::ValueMatrixOrdering::TooDeep: return 4;
  }
  return 9;
}

// The scalar programs' cell image (CASE, projections, list predicates).
struct ScalarImage {
  std::vector<x::ResidentScalarCell> cells;
  std::vector<x::ResidentScalarListEntry> lists;
  std::vector<std::uint32_t> offsets{0};
  std::vector<std::uint8_t> bytes;

  std::uint32_t add(const ResultValue& v) {
    x::ResidentScalarCell c;
    if (const auto* l = v.as_list()) {
      std::vector<std::uint16_t> items;
      for (const auto& e : *l) items.push_back(static_cast<std::uint16_t>(add(e)));
      c = {x::kScalarTagList, lists.size(), static_cast<std::uint32_t>(items.size())};
      for (std::uint16_t i : items) lists.push_back({i});
    } else {
      const types::ScalarValue& s = *v.as_scalar();
      switch (s.kind()) {
        case ValueKind::Boolean: c = {x::kScalarTagBoolean, s.as_boolean() ? 1u : 0u, 0}; break;
        case ValueKind::Integer: c = {x::kScalarTagInteger, static_cast<std::uint64_t>(s.as_integer()), 0}; break;
        case ValueKind::Float: c = {x::kScalarTagFloat, std::bit_cast<std::uint64_t>(s.as_float()), 0}; break;
        case ValueKind::String: {
          const std::string_view t = s.as_string().view();
          bytes.insert(bytes.end(), t.begin(), t.end());
          offsets.push_back(static_cast<std::uint32_t>(bytes.size()));
          c = {x::kScalarTagString, offsets.size() - 1, static_cast<std::uint32_t>(t.size())};
          break;
        }
        default: break;
      }
    }
    cells.push_back(c);
    return static_cast<std::uint32_t>(cells.size() - 1);
  }
  x::ResidentScalarView view() const { return {cells, {}, lists, offsets, bytes, 0}; }
};

// The segmented relations' cells (grouping keys, min and max).
struct SegmentedImage {
  x::ResidentSegmentedRelation r;

  std::uint64_t add(const ResultValue& v) {
    using Tag = x::ResidentSegmentedValueTag;
    x::ResidentSegmentedCell c;
    if (const auto* l = v.as_list()) {
      std::vector<x::ResidentSegmentedCell> items;
      for (const auto& e : *l) items.push_back(scalar(e));
      c = {Tag::List, r.cells.size(), items.size()};
      r.cells.insert(r.cells.end(), items.begin(), items.end());
    } else {
      c = scalar(v);
    }
    r.cells.push_back(c);
    return r.cells.size() - 1;
  }

 private:
  x::ResidentSegmentedCell scalar(const ResultValue& v) {
    using Tag = x::ResidentSegmentedValueTag;
    const types::ScalarValue& s = *v.as_scalar();
    switch (s.kind()) {
      case ValueKind::Boolean: return {Tag::Boolean, s.as_boolean() ? 1u : 0u, 0};
      case ValueKind::Integer: return {Tag::Integer, static_cast<std::uint64_t>(s.as_integer()), 0};
      case ValueKind::Float: return {Tag::Float, std::bit_cast<std::uint64_t>(s.as_float()), 0};
      case ValueKind::String: {
        const std::string_view t = s.as_string().view();
        const std::uint64_t at = r.arena.size();
        r.arena.insert(r.arena.end(), t.begin(), t.end());
        return {Tag::String, at, t.size()};
      }
      default: return {};
    }
  }
};

int sign(std::weak_ordering o) { return o < 0 ? -1 : (o > 0 ? 1 : 0); }

TEST(ResidentAgreement, EveryComparatorAnswersAsTheHost) {
  const std::vector<ResultValue> vs = values();
  ScalarImage scalars;
  SegmentedImage segmented;
  std::vector<std::uint32_t> scalar_cell;
  std::vector<std::uint64_t> segmented_cell;
  std::vector<std::string> group_key;
  for (const ResultValue& v : vs) {
    scalar_cell.push_back(scalars.add(v));
    segmented_cell.push_back(segmented.add(v));
    std::string key;
    equality_key::append_value(key, v);
    group_key.push_back(std::move(key));
  }
  const x::ResidentScalarView view = scalars.view();
  for (std::size_t i = 0; i < vs.size(); ++i) {
    for (std::size_t j = 0; j < vs.size(); ++j) {
      const ResultValue& a = vs[i];
      const ResultValue& b = vs[j];
      SCOPED_TRACE(show(a) + " vs " + show(b));
      // <, <=, >, >=.
      const int host = ordering_code(partial_compare(a, b).value());
      EXPECT_EQ(matrix_code(x::cpu_value_matrix_ordering(matrix_value(a), matrix_value(b), 0)), host);
      EXPECT_EQ(x::resident_scalar_program_ordering(view, scalar_cell[i], scalar_cell[j], 0), host);
      // = and <>: 0 unknown, 1 false, 2 true.
      const Truth truth = equal(a, b).value();
      const int want_equal = truth == Truth::Null ? 0 : (truth == Truth::True ? 2 : 1);
      EXPECT_EQ(x::resident_scalar_program_equal(view, scalar_cell[i], scalar_cell[j]), want_equal);
      // ORDER BY, min and max.
      EXPECT_EQ(sign(x::cpu_segmented_compare(segmented.r, segmented_cell[i], segmented.r, segmented_cell[j])),
                sign(x::total_compare(a, b)));
      // Grouping and DISTINCT.
      EXPECT_EQ(x::cpu_segmented_key_equal(segmented.r, segmented_cell[i], segmented.r, segmented_cell[j]),
                group_key[i] == group_key[j]);
    }
  }
}

// Cases at the edges, each with its answer spelled out, run through the host
// and through the scalar programs' comparison.
TEST(ResidentAgreement, ComparisonsAtTheEdges) {
  using enum BinaryOperator;
  struct Case {
    ResultValue left;
    BinaryOperator op;
    ResultValue right;
    Truth want;
  };
  const Case cases[] = {
      {int_v(3), Equal, float_v(3.0), Truth::True},
      {int_v(kTwo53 + 1), Equal, float_v(0x1p53), Truth::False},
      {int_v(kTwo53 + 1), Greater, float_v(0x1p53), Truth::True},
      {float_v(0x1p53), Less, int_v(kTwo53 + 1), Truth::True},
      {float_v(kNaN), Equal, float_v(kNaN), Truth::False},
      {float_v(kNaN), NotEqual, float_v(kNaN), Truth::True},
      {float_v(kNaN), Less, float_v(kNaN), Truth::False},
      {bool_v(true), Equal, int_v(1), Truth::False},
      {bool_v(true), NotEqual, int_v(1), Truth::True},
      {bool_v(true), Less, int_v(1), Truth::Null},
      {null_v(), Equal, int_v(1), Truth::Null},
      {int_v(INT64_MAX), Less, float_v(0x1p63), Truth::True},
      {int_v(INT64_MIN), Equal, float_v(-0x1p63), Truth::True},
      {int_v(INT64_MIN + 1), Greater, float_v(-0x1p63), Truth::True},
      {int_v(kTwo53 + 2), Equal, float_v(static_cast<double>(kTwo53 + 2)), Truth::True},
      {int_v(5), Less, float_v(kInf), Truth::True},
      {int_v(5), Equal, float_v(kInf), Truth::False},
      {int_v(-kTwo53 * 4 - 1), Less, float_v(-0x1p55), Truth::True},
      {bool_v(false), Less, bool_v(true), Truth::True},
      {int_v(2), Less, float_v(2.5), Truth::True},
      {int_v(kTwo53 * 2 + 1), Greater, float_v(0x1p54), Truth::True},
      {int_v(1), LessOrEqual, float_v(kNaN), Truth::False},
      {int_v(0), Equal, float_v(-0.0), Truth::True},
      {null_v(), Less, null_v(), Truth::Null},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    const bool equality = c.op == Equal || c.op == NotEqual;
    Truth host = equality ? equal(c.left, c.right).value() : compare_predicate(c.left, c.right, c.op).value();
    if (c.op == NotEqual && host != Truth::Null) host = host == Truth::True ? Truth::False : Truth::True;
    EXPECT_EQ(host, c.want);
    ScalarImage image;
    const std::uint32_t l = image.add(c.left), r = image.add(c.right);
    Truth resident = Truth::Null;
    if (equality) {
      const std::uint8_t e = x::resident_scalar_program_equal(image.view(), l, r);
      ASSERT_LT(e, 3);
      if (e != 0) resident = truth_of((e == 2) == (c.op == Equal));
    } else {
      const std::int8_t o = x::resident_scalar_program_ordering(image.view(), l, r, 0);
      ASSERT_LT(o, 4);
      if (o == 3) resident = Truth::False;
      else if (o != 2)
        resident = truth_of(c.op == Less ? o < 0 : c.op == LessOrEqual ? o <= 0 : c.op == Greater ? o > 0 : o >= 0);
    }
    EXPECT_EQ(resident, c.want);
  }
}

// The one integer-against-float comparison is exact everywhere: it agrees
// with the number keys, whose order is the mathematical one by construction,
// and a float equals an integer exactly when it is that integer.
TEST(ResidentAgreement, IntegerAgainstFloatIsExact) {
  const std::int64_t ints[] = {INT64_MIN,
                               INT64_MIN + 1,
                               -kTwo53 - 2,
                               -kTwo53 - 1,
                               -kTwo53,
                               -3,
                               -1,
                               0,
                               1,
                               3,
                               kTwo53 - 1,
                               kTwo53,
                               kTwo53 + 1,
                               kTwo53 + 2,
                               (std::int64_t{1} << 62) + 1,
                               INT64_MAX - 1,
                               INT64_MAX};
  const double floats[] = {-kInf,
                           -0x1p64,
                           -0x1p63,
                           -0x1.fffffffffffffp62,
                           -0x1p53 - 2,
                           -0x1p53,
                           -3.5,
                           -1.0,
                           -0.5,
                           -0.0,
                           0.0,
                           5e-324,
                           0.5,
                           1.0,
                           2.5,
                           0x1p53,
                           0x1p53 + 2,
                           0x1p62,
                           0x1.fffffffffffffp62,
                           0x1p63,
                           0x1p64,
                           kInf,
                           kNaN};
  for (std::int64_t i : ints) {
    for (double f : floats) {
      SCOPED_TRACE(std::to_string(i) + " vs " + std::to_string(f));
      const auto want = number_key(i) <=> number_key(f);
      EXPECT_EQ(x::number_compare::integer_vs_float(i, f), sign(std::weak_ordering(want)));
      EXPECT_EQ(x::number_compare::integer_equals_float(i, f), want == 0);
    }
  }
  for (double f : floats) {
    SCOPED_TRACE(f);
    const auto e = x::number_compare::exact_integer(f);
    const bool whole = std::isfinite(f) && f == std::trunc(f) && f >= -0x1p63 && f < 0x1p63;
    ASSERT_EQ(e.has_value(), whole);
    if (e) {
      EXPECT_EQ(number_key(*e), number_key(f));
    }
  }
}

}  // namespace
}  // namespace qv::cypher::value::resident_agreement_test

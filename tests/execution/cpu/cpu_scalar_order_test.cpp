#include "execution/cpu/cpu_scalar_order.h"

#include <cmath>

#include <gtest/gtest.h>

namespace qv::execution::cpu_scalar_order_test {
namespace {

using S = CpuProgramScalar;

TEST(ScalarCompare, Table) {
  constexpr std::int64_t k53 = std::int64_t{1} << 53;
  struct Case {
    S left, right;
    CompareOp op;
    std::optional<bool> want;
  };
  const Case cases[] = {
      {S::integer(3), S::float_(3.0), CompareOp::Eq, true},
      {S::integer(k53 + 1), S::float_(0x1p53), CompareOp::Eq, false},
      {S::integer(k53 + 1), S::float_(0x1p53), CompareOp::Greater, true},
      {S::float_(0x1p53), S::integer(k53 + 1), CompareOp::Less, true},
      {S::float_(NAN), S::float_(NAN), CompareOp::Eq, false},
      {S::float_(NAN), S::float_(NAN), CompareOp::NotEq, true},
      {S::float_(NAN), S::float_(NAN), CompareOp::Less, false},
      {S::boolean(true), S::integer(1), CompareOp::Eq, false},
      {S::boolean(true), S::integer(1), CompareOp::NotEq, true},
      {S::boolean(true), S::integer(1), CompareOp::Less, std::nullopt},
      {S::null(), S::integer(1), CompareOp::Eq, std::nullopt},
      {S::integer(INT64_MAX), S::float_(0x1p63), CompareOp::Less, true},
      {S::integer(INT64_MIN), S::float_(-0x1p63), CompareOp::Eq, true},
      {S::integer(INT64_MIN + 1), S::float_(-0x1p63), CompareOp::Greater, true},
      {S::integer(k53 + 2), S::float_(static_cast<double>(k53 + 2) + 0.0), CompareOp::Eq, true},
      {S::integer(5), S::float_(INFINITY), CompareOp::Less, true},
      {S::integer(5), S::float_(INFINITY), CompareOp::Eq, false},
      {S::integer(-k53 * 4 - 1), S::float_(-0x1p55 - 0.0), CompareOp::Less, true},
      {S::boolean(false), S::boolean(true), CompareOp::Less, true},
      {S::code(UINT64_MAX), S::code(1), CompareOp::Greater, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(scalar_compare(cases[i].left, cases[i].right, cases[i].op), cases[i].want);
  }
  EXPECT_EQ(scalar_value_ordering(S::integer(2), S::float_(2.5)), ScalarOrdering::Less);
  EXPECT_EQ(scalar_value_ordering(S::integer(k53 * 2 + 1), S::float_(0x1p54 + 0.0)), ScalarOrdering::Greater);
  EXPECT_EQ(scalar_value_ordering(S::integer(1), S::float_(NAN)), ScalarOrdering::Unordered);
  EXPECT_EQ(scalar_value_ordering(S::null(), S::null()), ScalarOrdering::Incomparable);
}

}  // namespace
}  // namespace qv::execution::cpu_scalar_order_test

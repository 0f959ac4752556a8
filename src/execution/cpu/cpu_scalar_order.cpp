#include "execution/cpu/cpu_scalar_order.h"

#include <bit>
#include <cmath>

namespace qv::execution {

namespace {

constexpr std::uint32_t kNull = 0, kBoolean = 1, kInteger = 2, kFloat = 3, kCode = 4;

double as_double(const CpuProgramScalar& s) noexcept { return std::bit_cast<double>(s.payload); }
std::int64_t as_int(const CpuProgramScalar& s) noexcept { return static_cast<std::int64_t>(s.payload); }

template <typename T>
ScalarOrdering order_of(T a, T b) noexcept {
  return a < b ? ScalarOrdering::Less : b < a ? ScalarOrdering::Greater : ScalarOrdering::Equal;
}

ScalarOrdering reverse(ScalarOrdering o) noexcept {
  if (o == ScalarOrdering::Less) return ScalarOrdering::Greater;
  if (o == ScalarOrdering::Greater) return ScalarOrdering::Less;
  return o;
}

// Exact: the integer is never rounded.
ScalarOrdering integer_vs_float(std::int64_t i, double f) noexcept {
  if (std::isnan(f)) return ScalarOrdering::Unordered;
  if (f == INFINITY) return ScalarOrdering::Less;
  if (f == -INFINITY) return ScalarOrdering::Greater;
  constexpr std::int64_t k53 = std::int64_t{1} << 53;
  if (i >= -k53 && i <= k53) return order_of(static_cast<double>(i), f);
  const double t = std::trunc(f);
  if (t < -0x1p63) return ScalarOrdering::Greater;
  if (t >= 0x1p63) return ScalarOrdering::Less;
  const auto ti = static_cast<std::int64_t>(t);
  if (i != ti) return order_of(i, ti);
  const double fraction = f - t;
  if (fraction > 0) return ScalarOrdering::Less;
  if (fraction < 0) return ScalarOrdering::Greater;
  return ScalarOrdering::Equal;
}

bool integer_equals_float(std::int64_t i, double f) noexcept {
  if (!std::isfinite(f) || f < -0x1p63 || f >= 0x1p63 || std::trunc(f) != f) return false;
  return static_cast<std::int64_t>(f) == i;
}

}  // namespace

CpuProgramScalar CpuProgramScalar::float_(double f) { return {std::bit_cast<std::uint64_t>(f), 0, kFloat}; }

ScalarOrdering scalar_value_ordering(const CpuProgramScalar& a, const CpuProgramScalar& b) noexcept {
  if (a.kind == kBoolean && b.kind == kBoolean) return order_of(a.payload != 0, b.payload != 0);
  if (a.kind == kInteger && b.kind == kInteger) return order_of(as_int(a), as_int(b));
  if (a.kind == kCode && b.kind == kCode) return order_of(a.payload, b.payload);
  if (a.kind == kFloat && b.kind == kFloat) {
    const double x = as_double(a), y = as_double(b);
    if (std::isnan(x) || std::isnan(y)) return ScalarOrdering::Unordered;
    return order_of(x, y);
  }
  if (a.kind == kInteger && b.kind == kFloat) return integer_vs_float(as_int(a), as_double(b));
  if (a.kind == kFloat && b.kind == kInteger) return reverse(integer_vs_float(as_int(b), as_double(a)));
  return ScalarOrdering::Incomparable;
}

std::optional<bool> scalar_compare(const CpuProgramScalar& a, const CpuProgramScalar& b, CompareOp op) noexcept {
  if (a.kind == kNull || b.kind == kNull) return std::nullopt;
  if (op == CompareOp::Eq || op == CompareOp::NotEq) {
    bool equal = false;
    if (a.kind == b.kind && (a.kind == kBoolean || a.kind == kInteger || a.kind == kCode))
      equal = a.payload == b.payload;
    else if (a.kind == kFloat && b.kind == kFloat) equal = as_double(a) == as_double(b);
    else if (a.kind == kInteger && b.kind == kFloat) equal = integer_equals_float(as_int(a), as_double(b));
    else if (a.kind == kFloat && b.kind == kInteger) equal = integer_equals_float(as_int(b), as_double(a));
    return op == CompareOp::Eq ? equal : !equal;
  }
  const ScalarOrdering o = scalar_value_ordering(a, b);
  if (o == ScalarOrdering::Incomparable) return std::nullopt;
  if (o == ScalarOrdering::Unordered) return false;
  switch (op) {
    case CompareOp::Less: return o == ScalarOrdering::Less;
    case CompareOp::LessOrEqual: return o != ScalarOrdering::Greater;
    case CompareOp::Greater: return o == ScalarOrdering::Greater;
    case CompareOp::GreaterOrEqual: return o != ScalarOrdering::Less;
    default: return std::nullopt;
  }
}

}  // namespace qv::execution

#include "execution/cpu/cpu_row_program.h"

#include "execution/backend/resident_scalar_text.h"
#include "execution/cpu/cpu_row_temporal.h"
#include "execution/result/arithmetic.h"

#include "types/float_bits.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

namespace qv::execution {

using types::ErrorCode;
using types::fail;
using types::Result;
using Code = ResidentRowOperation::Code;
using T = ResidentRowValueType;

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// numeric_binary's selectors, in order.
constexpr arithmetic::Operator kOperators[] = {arithmetic::Operator::Add, arithmetic::Operator::Subtract,
                                               arithmetic::Operator::Multiply, arithmetic::Operator::Modulo};

auto internal(const char* m) { return fail(ErrorCode::Internal, m); }
auto scratch_overflow() { return fail(ErrorCode::ResultBudgetExceeded, "resident row program scratch shape overflow"); }
auto cancelled() { return fail(ErrorCode::Cancelled, "GPU operation cancelled"); }

ResidentRowColumn with_rows(T type, std::uint64_t rows) {
  ResidentRowColumn c = ResidentRowColumn::empty(type);
  c.validity.reserve(rows);
  return c;
}

// Appends one range of `src` (offsets into bytes) to `dst`.
Result<void> append_bytes(std::vector<std::uint8_t>& dst, std::vector<std::uint32_t>& offsets, const std::uint8_t* data,
                          std::size_t size) {
  if (dst.size() + size > kU32Max) return scratch_overflow();
  dst.insert(dst.end(), data, data + size);
  offsets.push_back(static_cast<std::uint32_t>(dst.size()));
  return {};
}

}  // namespace

namespace row_ops {

Result<ResidentRowColumn> boolean_not(const ResidentRowColumn& a) {
  if (a.type != T::Boolean) return internal("validated resident Boolean NOT register changed type");
  ResidentRowColumn c = with_rows(T::Boolean, a.len());
  c.validity = a.validity;
  c.bytes.resize(a.bytes.size());
  for (std::size_t i = 0; i < a.bytes.size(); ++i)
    c.bytes[i] = (i < a.validity.size() && a.validity[i]) ? static_cast<std::uint8_t>(1 - a.bytes[i]) : 0;
  return c;
}

Result<ResidentRowColumn> boolean_and(const ResidentRowColumn& a, const ResidentRowColumn& b) {
  if (a.type != T::Boolean) return internal("validated resident Boolean AND left register changed type");
  if (b.type != T::Boolean) return internal("validated resident Boolean AND right register changed type");
  const std::size_t n = std::min({a.bytes.size(), a.validity.size(), b.bytes.size(), b.validity.size()});
  ResidentRowColumn c = with_rows(T::Boolean, n);
  c.bytes.resize(n);
  c.validity.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const bool lp = a.validity[i], rp = b.validity[i];
    const bool lv = a.bytes[i], rv = b.bytes[i];
    if (lp && !lv) {
      c.validity[i] = 1;  // false AND anything is false
    } else if (lp) {
      c.validity[i] = rp;
      c.bytes[i] = rp && rv;
    } else if (rp && !rv) {
      c.validity[i] = 1;
    }
  }
  return c;
}

Result<ResidentRowColumn> numeric_binary(const ResidentRowColumn& a, const ResidentRowColumn& b, int op, T result) {
  if (a.len() != b.len()) return internal("validated resident numeric registers became misaligned");
  const std::size_t n = a.len();
  ResidentRowColumn c = with_rows(result, n);
  c.validity.resize(n);
  for (std::size_t i = 0; i < n; ++i) c.validity[i] = a.validity[i] & b.validity[i];
  if (result == T::Integer) {
    if (a.type != T::Integer || b.type != T::Integer)
      return internal("validated resident integer arithmetic register changed type");
    c.ints.assign(n, 0);
    const arithmetic::Operator o = kOperators[op >= 0 && op < 3 ? op : 3];
    for (std::size_t i = 0; i < n; ++i) {
      if (!c.validity[i]) continue;
      const arithmetic::Failure f = arithmetic::integer(o, a.ints[i], b.ints[i], c.ints[i]);
      if (f != arithmetic::Failure::None) return fail(ErrorCode::QueryType, arithmetic::message(f));
    }
    return c;
  }
  if (op == 3) return internal("validated resident INTEGER modulo was promoted to FLOAT");
  auto value = [](const ResidentRowColumn& col, std::size_t i) -> Result<double> {
    if (col.type == T::Integer) {
      if (i >= col.ints.size()) return internal("resident integer register row disappeared");
      return static_cast<double>(col.ints[i]);
    }
    if (col.type == T::Float) {
      if (i >= col.floats.size()) return internal("resident float register row disappeared");
      return col.floats[i];
    }
    return internal("validated resident numeric register changed to a non-numeric type");
  };
  c.floats.assign(n, 0.0);
  if (n == 0 && ((a.type != T::Integer && a.type != T::Float) || (b.type != T::Integer && b.type != T::Float)))
    return internal("validated resident numeric register changed to a non-numeric type");
  for (std::size_t i = 0; i < n; ++i) {
    const double l = QV_TRY(value(a, i)), r = QV_TRY(value(b, i));
    if (!c.validity[i]) continue;
    // NaN results are stored canonical, as the host stores them.
    c.floats[i] = types::canonicalize_nan(arithmetic::floating(kOperators[op >= 0 && op < 3 ? op : 3], l, r));
  }
  return c;
}

Result<ResidentRowColumn> numeric_negate(const ResidentRowColumn& a) {
  ResidentRowColumn c = with_rows(a.type, a.len());
  c.validity = a.validity;
  if (a.type == T::Integer) {
    c.ints.assign(a.ints.size(), 0);
    for (std::size_t i = 0; i < a.ints.size(); ++i) {
      if (!a.validity[i]) continue;
      const arithmetic::Failure f = arithmetic::negate(a.ints[i], c.ints[i]);
      if (f != arithmetic::Failure::None) return fail(ErrorCode::QueryType, arithmetic::message(f));
    }
    return c;
  }
  if (a.type == T::Float) {
    c.floats.assign(a.floats.size(), 0.0);
    for (std::size_t i = 0; i < a.floats.size(); ++i)
      if (a.validity[i]) c.floats[i] = std::bit_cast<double>(std::bit_cast<std::uint64_t>(a.floats[i]) ^ (1ULL << 63));
    return c;
  }
  return internal("validated resident numeric negation register changed type");
}

namespace {
template <typename Pick>
Result<ResidentRowColumn> string_rows(const ResidentRowColumn& a, Pick pick) {
  const std::size_t n = a.len();
  ResidentRowColumn c = with_rows(T::String, n);
  c.offsets.reserve(n + 1);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t present = pick(i, c);
    c.validity.push_back(present);
    c.offsets.push_back(static_cast<std::uint32_t>(c.bytes.size()));
    if (c.bytes.size() > kU32Max) return scratch_overflow();
  }
  return c;
}

const std::uint8_t* range_data(const ResidentRowColumn& col, std::size_t i) {
  return col.bytes.data() + col.offsets[i];
}
}  // namespace

Result<ResidentRowColumn> string_concat(const ResidentRowColumn& a, const ResidentRowColumn& b) {
  if (a.type != T::String || b.type != T::String)
    return internal("validated string concatenation register changed type");
  if (a.len() != b.len()) return internal("validated string concatenation registers became misaligned");
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < a.len(); ++i)
    if (a.validity[i] && b.validity[i]) total += a.range_length(i) + b.range_length(i);
  if (total > kU32Max) return scratch_overflow();
  return string_rows(a, [&](std::size_t i, ResidentRowColumn& c) -> std::uint8_t {
    if (!a.validity[i] || !b.validity[i]) return 0;
    c.bytes.insert(c.bytes.end(), range_data(a, i), range_data(a, i) + a.range_length(i));
    c.bytes.insert(c.bytes.end(), range_data(b, i), range_data(b, i) + b.range_length(i));
    return 1;
  });
}

Result<ResidentRowColumn> string_coalesce(const ResidentRowColumn& a, const ResidentRowColumn& b) {
  if (a.type != T::String || b.type != T::String) return internal("validated string coalesce register changed type");
  if (a.len() != b.len()) return internal("validated string coalesce registers became misaligned");
  return string_rows(a, [&](std::size_t i, ResidentRowColumn& c) -> std::uint8_t {
    const ResidentRowColumn* from = a.validity[i] ? &a : b.validity[i] ? &b : nullptr;
    if (!from) return 0;
    c.bytes.insert(c.bytes.end(), range_data(*from, i), range_data(*from, i) + from->range_length(i));
    return 1;
  });
}

Result<ResidentRowColumn> boolean_to_string(const ResidentRowColumn& a) {
  if (a.type != T::Boolean) return internal("validated resident Boolean-to-string register changed type");
  const std::size_t n = a.len();
  std::uint64_t reserve = 0;
  if (__builtin_mul_overflow(std::uint64_t{5}, n, &reserve)) return scratch_overflow();
  ResidentRowColumn c = with_rows(T::String, n);
  c.bytes.reserve(reserve);
  c.offsets.reserve(n + 1);
  static constexpr std::uint8_t kTrue[] = {'t', 'r', 'u', 'e'};
  static constexpr std::uint8_t kFalse[] = {'f', 'a', 'l', 's', 'e'};
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t v = a.bytes[i], present = a.validity[i];
    if ((present && v > 1) || (!present && v != 0))
      return fail(ErrorCode::CorruptStorage, "resident Boolean-to-string operand has a non-canonical payload");
    c.validity.push_back(present);
    if (present) {
      QV_TRY(append_bytes(c.bytes, c.offsets, v ? kTrue : kFalse, v ? 4 : 5));
    } else {
      c.offsets.push_back(static_cast<std::uint32_t>(c.bytes.size()));
    }
  }
  return c;
}

Result<ResidentRowColumn> float_to_string(const ResidentRowColumn& a) {
  if (a.type != T::Float) return internal("validated resident float-to-string register changed type");
  const std::size_t n = a.len();
  ResidentRowColumn c = with_rows(T::String, n);
  c.offsets.reserve(n + 1);
  char text[kResidentFloatTextBytes];
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t present = a.validity[i];
    c.validity.push_back(present);
    if (present) {
      const std::size_t length = resident_float_text(a.floats[i], text);
      QV_TRY(append_bytes(c.bytes, c.offsets, reinterpret_cast<const std::uint8_t*>(text), length));
    } else {
      c.offsets.push_back(static_cast<std::uint32_t>(c.bytes.size()));
    }
  }
  return c;
}

Result<ResidentRowColumn> list_build(const std::vector<const ResidentRowColumn*>& elements, std::uint64_t rows) {
  for (const ResidentRowColumn* e : elements) {
    if (e->type != T::Integer) return internal("validated resident list element register changed type");
    if (e->ints.size() != rows || e->validity.size() != rows)
      return internal("validated resident list element register became misaligned");
  }
  std::uint64_t items = 0;
  if (__builtin_mul_overflow(rows, static_cast<std::uint64_t>(elements.size()), &items)) return scratch_overflow();
  if (items > kU32Max) return scratch_overflow();
  ResidentRowColumn c = with_rows(T::List, rows);
  c.validity.assign(rows, 1);
  c.ints.reserve(items);
  c.item_validity.reserve(items);
  c.offsets.reserve(rows + 1);
  for (std::uint64_t i = 0; i < rows; ++i) {
    for (const ResidentRowColumn* e : elements) {
      c.ints.push_back(e->validity[i] ? e->ints[i] : 0);
      c.item_validity.push_back(e->validity[i]);
    }
    c.offsets.push_back(static_cast<std::uint32_t>(c.ints.size()));
  }
  return c;
}

Result<ResidentRowColumn> list_index(const ResidentRowColumn& list, const ResidentRowColumn& index) {
  if (list.type != T::List) return internal("validated resident list-index source changed type");
  if (index.type != T::Integer) return internal("validated resident list-index index changed type");
  const std::size_t n = list.len();
  if (index.ints.size() != n || index.validity.size() != n)
    return internal("validated resident list-index registers became misaligned");
  ResidentRowColumn c = with_rows(T::Integer, n);
  c.ints.assign(n, 0);
  c.validity.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (!list.validity[i] || !index.validity[i]) continue;
    const std::uint64_t start = list.offsets[i], end = list.offsets[i + 1];
    const std::int64_t k = index.ints[i];
    std::uint64_t at = 0;
    if (k >= 0) {
      if (static_cast<std::uint64_t>(k) >= end - start) continue;
      at = start + static_cast<std::uint64_t>(k);
    } else {
      const std::uint64_t back = static_cast<std::uint64_t>(-(k + 1)) + 1;  // -k without overflow
      if (end - start < back) continue;
      at = end - back;
    }
    if (list.item_validity[at]) {
      c.validity[i] = 1;
      c.ints[i] = list.ints[at];
    }
  }
  return c;
}

Result<ResidentRowColumn> list_concat(const ResidentRowColumn& a, const ResidentRowColumn& b) {
  if (a.type != T::List || b.type != T::List)
    return internal("validated resident list-concatenation register changed type");
  if (a.len() != b.len()) return internal("validated resident list-concatenation registers became misaligned");
  const std::size_t n = a.len();
  ResidentRowColumn c = with_rows(T::List, n);
  c.offsets.reserve(n + 1);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t present = a.validity[i] & b.validity[i];
    c.validity.push_back(present);
    if (present) {
      for (const ResidentRowColumn* from : {&a, &b}) {
        const std::size_t s = from->offsets[i], e = from->offsets[i + 1];
        if (c.ints.size() + (e - s) > kU32Max) return scratch_overflow();
        c.ints.insert(c.ints.end(), from->ints.begin() + s, from->ints.begin() + e);
        c.item_validity.insert(c.item_validity.end(), from->item_validity.begin() + s, from->item_validity.begin() + e);
      }
    }
    c.offsets.push_back(static_cast<std::uint32_t>(c.ints.size()));
  }
  return c;
}

ResidentRowColumn boolean_constant(bool value, std::uint64_t rows) {
  ResidentRowColumn c = with_rows(T::Boolean, rows);
  c.bytes.assign(rows, value ? 1 : 0);
  c.validity.assign(rows, 1);
  return c;
}

ResidentRowColumn integer_constant(std::int64_t value, std::uint64_t rows) {
  ResidentRowColumn c = with_rows(T::Integer, rows);
  c.ints.assign(rows, value);
  c.validity.assign(rows, 1);
  return c;
}

ResidentRowColumn float_constant(std::uint64_t bits, std::uint64_t rows) {
  ResidentRowColumn c = with_rows(T::Float, rows);
  c.floats.assign(rows, std::bit_cast<double>(bits));
  c.validity.assign(rows, 1);
  return c;
}

Result<ResidentRowColumn> string_constant(const std::string& bytes, std::uint64_t rows) {
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(bytes.size()), rows, &total) || total > kU32Max)
    return scratch_overflow();
  ResidentRowColumn c = with_rows(T::String, rows);
  c.validity.assign(rows, 1);
  c.bytes.reserve(total);
  c.offsets.reserve(rows + 1);
  for (std::uint64_t i = 0; i < rows; ++i) {
    c.bytes.insert(c.bytes.end(), bytes.begin(), bytes.end());
    c.offsets.push_back(static_cast<std::uint32_t>(c.bytes.size()));
  }
  return c;
}

}  // namespace row_ops

// ---- ordering ----

namespace {

template <typename V>
int three_way(V a, V b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int compare_bytes(const ResidentRowColumn& c, std::uint64_t p, std::uint64_t q) {
  const std::uint64_t lp = c.range_length(p), lq = c.range_length(q);
  // An empty arena has no data pointer, which memcmp may not be given.
  const std::uint64_t n = std::min(lp, lq);
  const int r = n == 0 ? 0 : std::memcmp(c.bytes.data() + c.offsets[p], c.bytes.data() + c.offsets[q], n);
  if (r != 0) return r < 0 ? -1 : 1;
  return three_way(lp, lq);
}

int compare_present(const ResidentRowColumn& c, std::uint64_t p, std::uint64_t q) {
  switch (c.type) {
    case T::Boolean: return three_way(c.bytes[p], c.bytes[q]);
    case T::Integer:
    case T::Date:
    case T::LocalTime: return three_way(c.ints[p], c.ints[q]);
    case T::Float: {
      const double a = c.floats[p], b = c.floats[q];
      const bool na = std::isnan(a), nb = std::isnan(b);
      if (na || nb) return three_way(na, nb);
      return three_way(a, b);
    }
    case T::String: return compare_bytes(c, p, q);
    case T::List: {
      const std::uint64_t sp = c.offsets[p], sq = c.offsets[q];
      const std::uint64_t lp = c.range_length(p), lq = c.range_length(q);
      for (std::uint64_t k = 0; k < std::min(lp, lq); ++k) {
        const bool vp = c.item_validity[sp + k], vq = c.item_validity[sq + k];
        if (vp != vq) return vp ? -1 : 1;  // a null item after a present one
        if (vp) {
          const int r = three_way(c.ints[sp + k], c.ints[sq + k]);
          if (r != 0) return r;
        }
      }
      return three_way(lp, lq);
    }
    case T::ZonedTime: {
      auto instant = [&](std::uint64_t i) {
        std::int64_t shift = 0, v = 0;
        if (__builtin_mul_overflow(static_cast<std::int64_t>(c.offset_seconds[i]), std::int64_t{1'000'000'000}, &shift))
          shift = c.offset_seconds[i] < 0 ? std::numeric_limits<std::int64_t>::min()
                                          : std::numeric_limits<std::int64_t>::max();
        if (__builtin_sub_overflow(c.ints[i], shift, &v))
          v = shift > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
        return v;
      };
      const int r = three_way(instant(p), instant(q));
      return r != 0 ? r : three_way(c.offset_seconds[p], c.offset_seconds[q]);
    }
    case T::LocalDateTime: {
      const int r = three_way(c.ints[p], c.ints[q]);
      return r != 0 ? r : three_way(c.nanos[p], c.nanos[q]);
    }
    case T::ZonedDateTime: {
      int r = three_way(c.ints[p], c.ints[q]);
      if (r == 0) r = three_way(c.nanos[p], c.nanos[q]);
      return r != 0 ? r : compare_bytes(c, p, q);
    }
  }
  return 0;
}

}  // namespace

int compare_row_positions(const std::vector<ResidentRowSortKey>& keys, const std::vector<ResidentRowColumn>& registers,
                          std::uint64_t p, std::uint64_t q) {
  for (const ResidentRowSortKey& key : keys) {
    const ResidentRowColumn& c = registers[key.reg];
    const bool vp = c.validity[p], vq = c.validity[q];
    if (!vp && !vq) continue;
    if (vp != vq) return (!vp) == key.nulls_first ? -1 : 1;
    int r = compare_present(c, p, q);
    if (key.descending) r = -r;
    if (r != 0) return r;
  }
  return three_way(p, q);
}

namespace {

// Places the first `keep` elements of [first, last) in order; `less` is a
// strict total order (rows tie on no key set, as the row decides last), so
// the page is the same whichever way it is found. Candidates gather at the
// front, a row entering only when it orders before the current cut, and a
// full buffer is cut back to `keep` by selection: linear in the rows
// whatever their order. A heap's partial sort costs a path of the heap a
// row when each row orders before the rows met before it.
template <typename It, typename Less>
void sort_prefix(It first, It last, std::uint64_t keep, Less less) {
  const auto n = static_cast<std::uint64_t>(last - first);
  if (keep >= n) {
    std::sort(first, last, less);
    return;
  }
  if (keep == 0) return;
  const auto k = static_cast<std::ptrdiff_t>(keep);
  const auto room = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(n, keep + std::max<std::uint64_t>(keep, 1024)));
  std::ptrdiff_t held = 0;
  bool cut = false;
  for (It it = first; it != last; ++it) {
    // first[k - 1] is the cut once one is made: every row dropped orders
    // after it, and `keep` rows are at or before it.
    if (cut && !less(*it, first[k - 1])) continue;
    // [first + held, it) holds only dropped rows.
    if (first + held != it) std::iter_swap(first + held, it);
    if (++held == room) {
      std::nth_element(first, first + (k - 1), first + held, less);
      held = k;
      cut = true;
    }
  }
  if (held > k) std::nth_element(first, first + (k - 1), first + held, less);
  std::sort(first, first + k, less);
}

}  // namespace

void sort_row_positions(const std::vector<ResidentRowSortKey>& keys, const std::vector<ResidentRowColumn>& registers,
                        std::vector<std::uint64_t>& positions, std::uint64_t keep) {
  // One signed 64-bit key, the common ORDER BY: sort (value, position) pairs
  // and place the nulls, in position order, before or after them. Same order
  // as the general comparison.
  if (keys.size() == 1) {
    const ResidentRowSortKey& key = keys[0];
    const ResidentRowColumn& c = registers[key.reg];
    if (c.type == T::Integer || c.type == T::Date || c.type == T::LocalTime) {
      std::vector<std::uint64_t> nulls;
      std::vector<std::pair<std::int64_t, std::uint64_t>> present;
      present.reserve(positions.size());
      for (std::uint64_t p : positions) {
        if (c.validity[p]) {
          present.emplace_back(c.ints[p], p);
        } else {
          nulls.push_back(p);
        }
      }
      // The present values needed before `keep` is reached.
      const std::uint64_t before = key.nulls_first ? std::min<std::uint64_t>(keep, nulls.size()) : 0;
      const std::uint64_t wanted = keep - before;
      if (key.descending) {
        sort_prefix(present.begin(), present.end(), wanted, [](const auto& a, const auto& b) {
          return a.first != b.first ? a.first > b.first : a.second < b.second;
        });
      } else {
        sort_prefix(present.begin(), present.end(), wanted, std::less<>());
      }
      std::sort(nulls.begin(), nulls.end());
      positions.clear();
      if (key.nulls_first) positions.insert(positions.end(), nulls.begin(), nulls.end());
      for (const auto& [value, p] : present) positions.push_back(p);
      if (!key.nulls_first) positions.insert(positions.end(), nulls.begin(), nulls.end());
      return;
    }
  }
  sort_prefix(positions.begin(), positions.end(), keep,
              [&](std::uint64_t p, std::uint64_t q) { return compare_row_positions(keys, registers, p, q) < 0; });
}

// ---- gather ----

namespace {

template <typename V>
Result<std::vector<V>> gather_fixed(const std::vector<V>& values, const std::vector<std::uint64_t>& positions,
                                    const char* message) {
  std::vector<V> out;
  out.reserve(positions.size());
  for (std::uint64_t p : positions) {
    if (p >= values.size()) return fail(ErrorCode::CorruptStorage, message);
    out.push_back(values[p]);
  }
  return out;
}

constexpr const char* kSourceOutOfBounds = "resident row source position is out of bounds";
constexpr const char* kProjectionOutOfBounds = "resident row projection position is out of bounds";

Result<void> gather_ranges(const ResidentRowColumn& c, const std::vector<std::uint64_t>& positions,
                           ResidentRowColumn& out) {
  const bool list = c.type == T::List;
  out.offsets.reserve(positions.size() + 1);
  out.validity.reserve(positions.size());
  for (std::uint64_t p : positions) {
    if (p + 1 >= c.offsets.size())
      return fail(ErrorCode::CorruptStorage, list ? "resident row list projection position is out of bounds"
                                                  : "resident row UTF-8 projection position is out of bounds");
    const std::uint32_t s = c.offsets[p], e = c.offsets[p + 1];
    const std::size_t arena = list ? c.ints.size() : c.bytes.size();
    if (e < s || e > arena)
      return fail(ErrorCode::CorruptStorage, list ? "resident row list projection range is out of bounds"
                                                  : "resident row UTF-8 projection range is out of bounds");
    if (list && e > c.item_validity.size())
      return fail(ErrorCode::CorruptStorage, "resident row list element validity range is out of bounds");
    if (p >= c.validity.size())
      return fail(ErrorCode::CorruptStorage, list ? "resident row list projection validity is out of bounds"
                                                  : "resident row UTF-8 projection validity is out of bounds");
    if (list) {
      if (out.ints.size() + (e - s) > kU32Max)
        return fail(ErrorCode::ResultBudgetExceeded, "resident row selected list elements exceed u32");
      out.ints.insert(out.ints.end(), c.ints.begin() + s, c.ints.begin() + e);
      out.item_validity.insert(out.item_validity.end(), c.item_validity.begin() + s, c.item_validity.begin() + e);
      out.offsets.push_back(static_cast<std::uint32_t>(out.ints.size()));
    } else {
      if (out.bytes.size() + (e - s) > kU32Max)
        return fail(ErrorCode::ResultBudgetExceeded, "resident row selected UTF-8 bytes exceed u32");
      out.bytes.insert(out.bytes.end(), c.bytes.begin() + s, c.bytes.begin() + e);
      out.offsets.push_back(static_cast<std::uint32_t>(out.bytes.size()));
    }
    if (c.type != T::ZonedDateTime) out.validity.push_back(c.validity[p]);
  }
  return {};
}

}  // namespace

Result<ResidentRowColumn> gather_row_column(const ResidentRowColumn& c, const std::vector<std::uint64_t>& positions) {
  ResidentRowColumn out = ResidentRowColumn::empty(c.type);
  switch (c.type) {
    case T::Boolean: out.bytes = QV_TRY(gather_fixed(c.bytes, positions, kProjectionOutOfBounds)); break;
    case T::Integer:
    case T::Date:
    case T::LocalTime: out.ints = QV_TRY(gather_fixed(c.ints, positions, kSourceOutOfBounds)); break;
    case T::Float: out.floats = QV_TRY(gather_fixed(c.floats, positions, kSourceOutOfBounds)); break;
    case T::ZonedTime:
      out.ints = QV_TRY(gather_fixed(c.ints, positions, kSourceOutOfBounds));
      out.offset_seconds = QV_TRY(gather_fixed(c.offset_seconds, positions, kSourceOutOfBounds));
      break;
    case T::LocalDateTime:
      out.ints = QV_TRY(gather_fixed(c.ints, positions, kSourceOutOfBounds));
      out.nanos = QV_TRY(gather_fixed(c.nanos, positions, kSourceOutOfBounds));
      break;
    case T::ZonedDateTime:
      out.ints = QV_TRY(gather_fixed(c.ints, positions, kSourceOutOfBounds));
      out.nanos = QV_TRY(gather_fixed(c.nanos, positions, kSourceOutOfBounds));
      QV_TRY(gather_ranges(c, positions, out));
      break;
    case T::String:
    case T::List: QV_TRY(gather_ranges(c, positions, out)); return out;
  }
  out.validity = QV_TRY(gather_fixed(c.validity, positions, kProjectionOutOfBounds));
  return out;
}

Result<void> select_base_rows(ResidentNodePipelineResult& base, const std::vector<std::uint64_t>& positions) {
  auto narrow = [&](std::vector<std::uint32_t>& rows, bool keep_empty) -> Result<void> {
    if (keep_empty && rows.empty()) return {};
    rows = QV_TRY(gather_fixed(rows, positions, kSourceOutOfBounds));
    return {};
  };
  QV_TRY(narrow(base.start_rows, false));
  for (auto& col : base.intermediate_rows) QV_TRY(narrow(col, false));
  for (auto& col : base.relationship_rows) QV_TRY(narrow(col, false));
  QV_TRY(narrow(base.final_relationship_rows, true));
  QV_TRY(narrow(base.end_rows, true));
  QV_TRY(narrow(base.value_matrix_left, true));
  QV_TRY(narrow(base.value_matrix_right, true));
  return {};
}

// ---- interpreter ----

namespace {

// The input rows an evaluation covers, in the order the host meets them:
// the first `count` input rows, or the first `count` of a list of them.
struct RowSelection {
  const std::vector<std::uint64_t>* positions = nullptr;
  std::uint64_t count = 0;
  std::uint64_t at(std::uint64_t j) const { return positions ? (*positions)[j] : j; }
  bool is_prefix_of(std::uint64_t rows) const { return !positions && count == rows; }
  std::vector<std::uint64_t> list() const {
    std::vector<std::uint64_t> out(count);
    for (std::uint64_t j = 0; j < count; ++j) out[j] = at(j);
    return out;
  }
};

std::vector<std::uint64_t> first_positions(std::uint64_t n) {
  std::vector<std::uint64_t> out(n);
  for (std::uint64_t i = 0; i < n; ++i) out[i] = i;
  return out;
}

struct Interpreter {
  const ResidentRowProgramRequest& request;
  const ResidentNodePipelineResult& base;
  const ResidentRowPropertyLoader& loader;
  const types::CancellationToken& token;
  std::uint64_t evaluated = 0;  // instructions run so far, for the cancellation stride

  Result<ResidentRowColumn> evaluate(const ResidentRowInstruction& ins, const std::vector<ResidentRowColumn>& regs,
                                     const std::vector<std::uint8_t>& defined, const RowSelection& sel) const;
  // One whole-column pass of `order` over `sel`: the first failure in
  // instruction order, as the program is written.
  Result<void> run(const std::vector<std::uint16_t>& order, const RowSelection& sel,
                   std::vector<ResidentRowColumn>& regs, std::vector<std::uint8_t>& defined);
  // `order` over `sel` failing as the host's row loop fails: at the first
  // selected row where any of them fails, with that row's first failure.
  Result<void> run_rows(const std::vector<std::uint16_t>& order, const RowSelection& sel,
                        std::vector<ResidentRowColumn>& regs, std::vector<std::uint8_t>& defined);
};

Result<ResidentRowColumn> Interpreter::evaluate(const ResidentRowInstruction& ins,
                                                const std::vector<ResidentRowColumn>& regs,
                                                const std::vector<std::uint8_t>& defined,
                                                const RowSelection& sel) const {
  const ResidentRowOperation& op = ins.operation;
  for (std::uint16_t r : op.operands())
    if (r >= regs.size() || !defined[r])
      return internal("validated resident row register disappeared during execution");
  auto reg = [&](std::uint16_t r) -> const ResidentRowColumn& { return regs[r]; };
  const std::uint64_t rows = sel.count;
  switch (op.code) {
    case Code::Input:
      if (sel.is_prefix_of(op.column.len())) return op.column;
      return gather_row_column(op.column, sel.list());
    case Code::LoadBoolean:
    case Code::LoadInteger:
    case Code::LoadFloat:
    case Code::LoadString:
    case Code::LoadDate:
    case Code::LoadLocalTime:
    case Code::LoadZonedTime:
    case Code::LoadLocalDateTime:
    case Code::LoadZonedDateTime:
    case Code::LoadList:
    case Code::DurationAccessor: {
      const std::vector<std::uint32_t>* dense = QV_TRY(row_binding_rows(base, op.binding));
      ResidentRowPropertyLoad load;
      load.binding = op.binding;
      load.property = op.property;
      if (op.code == Code::DurationAccessor) {
        load.type = T::Integer;
        load.accessor = op.accessor;
      } else {
        load.type = static_cast<T>(static_cast<std::uint8_t>(op.code));
        if (op.code == Code::LoadString || op.code == Code::LoadZonedDateTime || op.code == Code::LoadList)
          load.capacity = op.capacity;
      }
      if (sel.is_prefix_of(dense->size())) return loader(load, *dense, token);
      std::vector<std::uint32_t> chosen;
      chosen.reserve(rows);
      for (std::uint64_t j = 0; j < rows; ++j) {
        const std::uint64_t p = sel.at(j);
        if (p >= dense->size()) return fail(ErrorCode::CorruptStorage, "resident row source position is out of bounds");
        chosen.push_back((*dense)[p]);
      }
      return loader(load, chosen, token);
    }
    case Code::ConstBoolean: return row_ops::boolean_constant(op.boolean, rows);
    case Code::ConstInteger: return row_ops::integer_constant(op.integer, rows);
    case Code::ConstFloat: return row_ops::float_constant(op.float_bits, rows);
    case Code::ConstString: return row_ops::string_constant(op.text, rows);
    case Code::BooleanNot: return row_ops::boolean_not(reg(op.left));
    case Code::BooleanAnd: return row_ops::boolean_and(reg(op.left), reg(op.right));
    case Code::NumericAdd: return row_ops::numeric_binary(reg(op.left), reg(op.right), 0, ins.output_type);
    case Code::NumericSubtract: return row_ops::numeric_binary(reg(op.left), reg(op.right), 1, ins.output_type);
    case Code::NumericMultiply: return row_ops::numeric_binary(reg(op.left), reg(op.right), 2, ins.output_type);
    case Code::IntegerModulo: return row_ops::numeric_binary(reg(op.left), reg(op.right), 3, ins.output_type);
    case Code::NumericNegate: return row_ops::numeric_negate(reg(op.left));
    case Code::StringConcat: return row_ops::string_concat(reg(op.left), reg(op.right));
    case Code::StringCoalesce: return row_ops::string_coalesce(reg(op.left), reg(op.right));
    case Code::BooleanToString: return row_ops::boolean_to_string(reg(op.left));
    case Code::FloatToString: return row_ops::float_to_string(reg(op.left));
    case Code::ListBuild: {
      std::vector<const ResidentRowColumn*> elements;
      elements.reserve(op.elements.size());
      for (std::uint16_t e : op.elements) elements.push_back(&reg(e));
      return row_ops::list_build(elements, rows);
    }
    case Code::ListIndex: return row_ops::list_index(reg(op.left), reg(op.right));
    case Code::ListConcat: return row_ops::list_concat(reg(op.left), reg(op.right));
    case Code::TemporalAddDuration:
      return temporal_add_duration(reg(op.left), op.months, op.days, op.seconds,
                                   static_cast<std::int32_t>(op.duration_nanos), token);
    case Code::TemporalAccessor: return temporal_accessor(reg(op.left), op.accessor, token);
  }
  return fail(ErrorCode::GpuAdmissionFailure, "resident temporal row operations are not native on this backend");
}

Result<void> Interpreter::run(const std::vector<std::uint16_t>& order, const RowSelection& sel,
                              std::vector<ResidentRowColumn>& regs, std::vector<std::uint8_t>& defined) {
  const auto& instructions = request.program.instructions;
  for (const std::uint16_t i : order) {
    if (evaluated++ % 32 == 0 && token.is_cancelled()) return cancelled();
    ResidentRowColumn column = QV_TRY(evaluate(instructions[i], regs, defined, sel));
    QV_TRY(ResidentRowColumn::validate(column, instructions[i].output_type, sel.count));
    regs[i] = std::move(column);
    defined[i] = 1;
  }
  return {};
}

Result<void> Interpreter::run_rows(const std::vector<std::uint16_t>& order, const RowSelection& sel,
                                   std::vector<ResidentRowColumn>& regs, std::vector<std::uint8_t>& defined) {
  const std::vector<std::uint8_t> before = defined;
  auto whole = run(order, sel, regs, defined);
  if (whole || sel.count <= 1 || whole.error().code() == ErrorCode::Cancelled) return whole;
  // Column order met a failure, perhaps of a later row than the host's
  // first. A failure is the row's own, so the rows before the host's first
  // failing row pass and every longer prefix fails: the shortest failing
  // prefix ends at that row, and its pass fails only there.
  types::Error error = whole.error();
  std::uint64_t passes = 0, fails = sel.count;
  while (fails - passes > 1) {
    const std::uint64_t mid = passes + (fails - passes) / 2;
    const std::vector<std::uint64_t> prefix = first_positions(mid);
    std::vector<ResidentRowColumn> local(regs.size());
    std::vector<std::uint8_t> have(regs.size(), 0);
    for (std::size_t r = 0; r < regs.size(); ++r) {
      if (!before[r]) continue;
      local[r] = QV_TRY(gather_row_column(regs[r], prefix));
      have[r] = 1;
    }
    auto attempt = run(order, RowSelection{sel.positions, mid}, local, have);
    if (attempt) {
      passes = mid;
    } else {
      if (attempt.error().code() == ErrorCode::Cancelled) return attempt;
      error = attempt.error();
      fails = mid;
    }
  }
  return std::unexpected(std::move(error));
}

// The instructions the registers need, the registers' own included, in
// program order.
void add_closure(const std::vector<ResidentRowInstruction>& instructions, std::uint16_t reg,
                 std::vector<std::uint8_t>& in, std::vector<std::uint16_t>& out) {
  std::vector<std::uint16_t> stack{reg};
  std::vector<std::uint16_t> found;
  while (!stack.empty()) {
    const std::uint16_t r = stack.back();
    stack.pop_back();
    if (r >= instructions.size() || in[r]) continue;
    in[r] = 1;
    found.push_back(r);
    for (std::uint16_t o : instructions[r].operation.operands()) stack.push_back(o);
  }
  std::sort(found.begin(), found.end());
  out.insert(out.end(), found.begin(), found.end());
}

}  // namespace

Result<ResidentRowProgramResultParts> execute_reference_row_program(const ResidentRowProgramRequest& request,
                                                                    ResidentNodePipelineResult base,
                                                                    std::uint64_t scratch_bytes,
                                                                    const ResidentRowPropertyLoader& loader,
                                                                    const types::CancellationToken& token) {
  if (token.is_cancelled()) return cancelled();
  ResidentRowRegisterCapacities caps;
  QV_TRY(request.validate(&caps));
  const auto [literal, literal_rows] = QV_TRY(request.scalar_input_rows());
  const std::uint64_t rows = literal ? literal_rows : base.start_rows.size();
  QV_TRY(validate_base_rows(request, base, rows));
  if (QV_TRY(request.scratch_bytes_of_validated(rows, caps)) != scratch_bytes)
    return internal("CPU resident row scratch reservation differs from the validated shape");
  if (rows > request.pipeline.max_output_rows)
    return fail(ErrorCode::CorruptStorage, "wrapped resident pipeline returned more rows than admitted");
  const std::uint64_t take = request.take(rows);
  if (take > request.max_output_rows)
    return fail(ErrorCode::ResultBudgetExceeded, "resident row program result exceeds its output budget");
  const std::uint64_t skip = std::min(rows, request.offset);
  std::uint64_t end = 0;
  if (__builtin_add_overflow(skip, take, &end)) return scratch_overflow();

  // The host computes a value only for a row it reads it for, and stops at
  // a row's first failure: the program runs each instruction on those rows
  // alone and fails as that row loop would.
  // - Without ORDER BY the rows up to the page's end are read (a program
  //   that would fail on rows the host never reads is not built).
  // - ORDER BY with a LIMIT: the sort keys are read on every row, key by
  //   key, and the rest only on the rows the sort keeps (the skipped ones
  //   too); a LIMIT of 0 with no SKIP reads nothing.
  // - ORDER BY alone: everything on every row.
  const auto& instructions = request.program.instructions;
  const std::size_t n = instructions.size();
  Interpreter interpreter{request, base, loader, token};
  std::vector<ResidentRowColumn> regs(n);
  std::vector<std::uint8_t> defined(n, 0);
  std::vector<std::uint16_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = static_cast<std::uint16_t>(i);
  std::vector<std::uint64_t> positions;  // the output rows' input positions
  // The registers the projection gathers from, and where each output row is in them.
  std::vector<ResidentRowColumn>* source = &regs;
  std::vector<std::uint8_t>* source_defined = &defined;
  std::vector<std::uint64_t> gathered;
  std::vector<ResidentRowColumn> kept_regs;
  std::vector<std::uint8_t> kept_defined;
  if (request.sort_keys.empty()) {
    QV_TRY(interpreter.run_rows(all, RowSelection{nullptr, end}, regs, defined));
    positions.resize(take);
    for (std::uint64_t i = 0; i < take; ++i) positions[i] = skip + i;
    gathered = positions;
  } else if (request.limit == kResidentNoLimit) {
    QV_TRY(interpreter.run_rows(all, RowSelection{nullptr, rows}, regs, defined));
    positions = first_positions(rows);
    sort_row_positions(request.sort_keys, regs, positions, end);
    positions = std::vector<std::uint64_t>(positions.begin() + static_cast<std::ptrdiff_t>(skip),
                                           positions.begin() + static_cast<std::ptrdiff_t>(end));
    gathered = positions;
  } else if (request.offset == 0 && request.limit == 0) {
    // Nothing is read: every projection is an empty column.
  } else {
    std::vector<std::uint8_t> in_keys(n, 0);
    std::vector<std::uint16_t> key_order;
    for (const ResidentRowSortKey& key : request.sort_keys) add_closure(instructions, key.reg, in_keys, key_order);
    QV_TRY(interpreter.run_rows(key_order, RowSelection{nullptr, rows}, regs, defined));
    std::vector<std::uint64_t> order = first_positions(rows);
    sort_row_positions(request.sort_keys, regs, order, end);
    order.resize(end);
    kept_regs.resize(n);
    kept_defined.assign(n, 0);
    std::vector<std::uint16_t> rest;
    for (std::uint16_t i : all) {
      if (!in_keys[i]) {
        rest.push_back(i);
        continue;
      }
      kept_regs[i] = QV_TRY(gather_row_column(regs[i], order));
      kept_defined[i] = 1;
    }
    QV_TRY(interpreter.run_rows(rest, RowSelection{&order, end}, kept_regs, kept_defined));
    positions.assign(order.begin() + static_cast<std::ptrdiff_t>(skip), order.end());
    gathered.resize(take);
    for (std::uint64_t i = 0; i < take; ++i) gathered[i] = skip + i;
    source = &kept_regs;
    source_defined = &kept_defined;
  }
  if (!literal) QV_TRY(select_base_rows(base, positions));
  ResidentRowProgramResultParts parts;
  parts.projections.reserve(request.projections.size());
  for (std::uint16_t r : request.projections) {
    if (r >= n) return internal("validated resident row register disappeared during execution");
    // A register nothing read is projected at no row.
    if (!(*source_defined)[r]) {
      if (!gathered.empty()) return internal("validated resident row register disappeared during execution");
      parts.projections.push_back({r, ResidentRowColumn::empty(instructions[r].output_type)});
      continue;
    }
    ResidentRowColumn column = QV_TRY(gather_row_column((*source)[r], gathered));
    parts.projections.push_back({r, std::move(column)});
  }
  if (token.is_cancelled()) return cancelled();
  for (const auto& o : request.manifest.instruction_obligations)
    parts.receipts.push_back({request.execution, o, rows, rows, ResidentDeviceCompletion::CpuReference});
  if (request.manifest.sort_obligation)
    parts.receipts.push_back(
        {request.execution, *request.manifest.sort_obligation, rows, take, ResidentDeviceCompletion::CpuReference});
  parts.source_positions = std::move(positions);
  parts.base = std::move(base);
  parts.project = request.project;
  parts.execution = request.execution;
  parts.expected_bookmark = request.expected_bookmark;
  parts.expected_graph_revision = request.expected_graph_revision;
  parts.expected_layout_version = request.expected_layout_version;
  parts.manifest_fingerprint = request.manifest.fingerprint;
  parts.input_rows = rows;
  parts.scratch_bytes = scratch_bytes;
  return parts;
}

}  // namespace qv::execution

#include "cypher/value/compare.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <string_view>
#include <vector>

#include "execution/result/number_compare.h"

namespace qv::cypher::value {

using execution::ResultEdge;
using execution::ResultNode;
using execution::ResultPath;
using types::ErrorCode;
using types::ScalarValue;
using types::ValueKind;

namespace {

// The classes inside which scalars compare; 0 for null and documents.
int scalar_class(ValueKind k) noexcept {
  switch (k) {
    case ValueKind::Integer:
    case ValueKind::Float: return 1;
    case ValueKind::Boolean: return 2;
    case ValueKind::String: return 3;
    case ValueKind::Bytes: return 4;
    case ValueKind::Date: return 5;
    case ValueKind::LocalTime: return 6;
    case ValueKind::ZonedTime: return 7;
    case ValueKind::LocalDateTime: return 8;
    case ValueKind::ZonedDateTime: return 9;
    case ValueKind::Duration: return 10;
    case ValueKind::Null:
    case ValueKind::List:
    case ValueKind::Map: return 0;
  }
  return 0;
}

template <typename T>
Ordering cmp(const T& a, const T& b) noexcept {
  return a < b ? Ordering::Less : (b < a ? Ordering::Greater : Ordering::Equal);
}

Ordering reverse(Ordering o) noexcept {
  if (o == Ordering::Less) return Ordering::Greater;
  if (o == Ordering::Greater) return Ordering::Less;
  return o;
}

Ordering cmp_bytes(std::string_view a, std::string_view b) noexcept {
  int c = a.compare(b);
  return c < 0 ? Ordering::Less : (c > 0 ? Ordering::Greater : Ordering::Equal);
}

bool is_nan_float(const ScalarValue& s) noexcept { return s.kind() == ValueKind::Float && std::isnan(s.as_float()); }

// The instant of a zoned time in nanoseconds, saturated at the i64 bounds.
std::int64_t zoned_time_instant(const types::ZonedTime& t) noexcept {
  std::int64_t offset = static_cast<std::int64_t>(t.offset_seconds) * 1'000'000'000;
  std::int64_t out;
  if (__builtin_sub_overflow(t.nanos, offset, &out)) return offset > 0 ? INT64_MIN : INT64_MAX;
  return out;
}

// Two non-null scalars of one class, neither a NaN float.
Ordering compare_same_scalar(const ScalarValue& a, const ScalarValue& b) noexcept {
  switch (a.kind()) {
    case ValueKind::Integer:
      if (b.kind() == ValueKind::Integer) return cmp(a.as_integer(), b.as_integer());
      return compare_i64_f64(a.as_integer(), b.as_float());
    case ValueKind::Float:
      if (b.kind() == ValueKind::Integer) return reverse(compare_i64_f64(b.as_integer(), a.as_float()));
      return cmp(a.as_float(), b.as_float());
    case ValueKind::Boolean: return cmp(a.as_boolean(), b.as_boolean());
    case ValueKind::String: return cmp_bytes(a.as_string().view(), b.as_string().view());
    case ValueKind::Date: return cmp(a.as_date(), b.as_date());
    case ValueKind::LocalTime: return cmp(a.as_local_time(), b.as_local_time());
    case ValueKind::ZonedTime: {
      auto ta = a.as_zoned_time(), tb = b.as_zoned_time();
      Ordering o = cmp(zoned_time_instant(ta), zoned_time_instant(tb));
      return o != Ordering::Equal ? o : cmp(ta.offset_seconds, tb.offset_seconds);
    }
    case ValueKind::LocalDateTime: {
      auto ta = a.as_local_date_time(), tb = b.as_local_date_time();
      Ordering o = cmp(ta.seconds, tb.seconds);
      return o != Ordering::Equal ? o : cmp(ta.nanos, tb.nanos);
    }
    case ValueKind::ZonedDateTime: {
      auto ta = a.as_zoned_date_time(), tb = b.as_zoned_date_time();
      Ordering o = cmp(ta.seconds, tb.seconds);
      if (o == Ordering::Equal) o = cmp(ta.nanos, tb.nanos);
      return o != Ordering::Equal ? o : cmp_bytes(a.zone_name().view(), b.zone_name().view());
    }
    case ValueKind::Bytes:
    case ValueKind::Duration:
    case ValueKind::Null:
    case ValueKind::List:
    case ValueKind::Map: return Ordering::Unknown;
  }
  return Ordering::Unknown;
}

// Ordering of two scalars that are not documents.
Ordering compare_scalars(const ScalarValue& a, const ScalarValue& b) noexcept {
  if (a.is_null() || b.is_null()) return Ordering::Unknown;
  ValueKind ka = a.kind(), kb = b.kind();
  if (ka == ValueKind::Integer && kb == ValueKind::Float) {
    return std::isnan(b.as_float()) ? Ordering::Unordered : compare_i64_f64(a.as_integer(), b.as_float());
  }
  if (ka == ValueKind::Float && kb == ValueKind::Integer) {
    return std::isnan(a.as_float()) ? Ordering::Unordered : reverse(compare_i64_f64(b.as_integer(), a.as_float()));
  }
  int ca = scalar_class(ka);
  if (ca != scalar_class(kb)) return Ordering::Unknown;
  if (is_nan_float(a) || is_nan_float(b)) return Ordering::Unordered;
  return compare_same_scalar(a, b);
}

// Three-valued equality of two scalars that are not documents.
Truth equal_scalars(const ScalarValue& a, const ScalarValue& b) noexcept {
  if (a.is_null() || b.is_null()) return Truth::Null;
  ValueKind ka = a.kind(), kb = b.kind();
  if (ka == ValueKind::Integer && kb == ValueKind::Float) {
    return truth_of(!std::isnan(b.as_float()) && compare_i64_f64(a.as_integer(), b.as_float()) == Ordering::Equal);
  }
  if (ka == ValueKind::Float && kb == ValueKind::Integer) {
    return truth_of(!std::isnan(a.as_float()) && compare_i64_f64(b.as_integer(), a.as_float()) == Ordering::Equal);
  }
  if (scalar_class(ka) != scalar_class(kb)) return Truth::False;
  if (is_nan_float(a) || is_nan_float(b)) return Truth::False;
  return truth_of(a == b);
}

bool is_document(const ResultValue& v) noexcept {
  const ScalarValue* s = v.as_scalar();
  return s != nullptr && (s->kind() == ValueKind::List || s->kind() == ValueKind::Map);
}

// The value as comparisons see it: a stored document stands for its decoded
// List or Map value, which `holder` then owns.
Result<const ResultValue*> resolve(const ResultValue& v, std::unique_ptr<ResultValue>& holder) {
  if (!is_document(v)) return &v;
  holder = std::make_unique<ResultValue>(QV_TRY(ResultValue::from_property(*v.as_scalar())));
  return holder.get();
}

// One open pair of lists or maps whose elements are walked in order.
struct Frame {
  const ResultValue* list_a = nullptr;
  const ResultValue* list_b = nullptr;
  const ResultValue::Map::Entry* map_a = nullptr;
  const ResultValue::Map::Entry* map_b = nullptr;
  std::size_t next = 0;
  std::size_t count = 0;
  Ordering tail = Ordering::Equal;  // the order once every compared pair was equal
  std::unique_ptr<ResultValue> owned_a;
  std::unique_ptr<ResultValue> owned_b;

  const ResultValue& child_a(std::size_t i) const { return list_a ? list_a[i] : map_a[i].second; }
  const ResultValue& child_b(std::size_t i) const { return list_b ? list_b[i] : map_b[i].second; }
};

// partial_compare over nested lists: the first pair that is not equal decides.
class OrderWalker {
 public:
  Result<Ordering> run(const ResultValue& a, const ResultValue& b) {
    std::optional<Ordering> first = QV_TRY(step(a, b));
    if (first) return *first;
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      if (top.next < top.count) {
        std::size_t i = top.next++;
        const ResultValue& ca = top.child_a(i);
        const ResultValue& cb = top.child_b(i);
        std::optional<Ordering> r = QV_TRY(step(ca, cb));
        if (r && *r != Ordering::Equal) return *r;
        continue;
      }
      Ordering tail = top.tail;
      stack_.pop_back();
      if (tail != Ordering::Equal) return tail;
    }
    return Ordering::Equal;
  }

 private:
  // The outcome of one pair, or nothing when a frame for two lists was opened.
  Result<std::optional<Ordering>> step(const ResultValue& a0, const ResultValue& b0) {
    std::unique_ptr<ResultValue> ha, hb;
    const ResultValue& a = *QV_TRY(resolve(a0, ha));
    const ResultValue& b = *QV_TRY(resolve(b0, hb));
    const ScalarValue* sa = a.as_scalar();
    const ScalarValue* sb = b.as_scalar();
    if (sa && sb) return compare_scalars(*sa, *sb);
    if (sa || sb) return Ordering::Unknown;
    const ResultValue::List* la = a.as_list();
    const ResultValue::List* lb = b.as_list();
    if (!la || !lb) return Ordering::Unknown;
    std::size_t n = std::min(la->size(), lb->size());
    Ordering tail = cmp(la->size(), lb->size());
    if (n == 0) return tail;
    Frame f;
    f.list_a = la->data();
    f.list_b = lb->data();
    f.count = n;
    f.tail = tail;
    f.owned_a = std::move(ha);
    f.owned_b = std::move(hb);
    stack_.push_back(std::move(f));
    return std::optional<Ordering>();
  }

  std::vector<Frame> stack_;
};

bool path_equals_list(const ResultPath& p, const ResultValue::List& l) noexcept {
  if (p.nodes.size() != p.relationships.size() + 1) return false;
  if (l.size() != p.nodes.size() + p.relationships.size()) return false;
  for (std::size_t i = 0; i < l.size(); ++i) {
    if (i % 2 == 0) {
      const ResultNode* n = l[i].as_node();
      if (!n || n->id != p.nodes[i / 2].id) return false;
    } else {
      const ResultEdge* e = l[i].as_relationship();
      if (!e || e->id != p.relationships[i / 2].id) return false;
    }
  }
  return true;
}

bool vectors_equal(const ResultValue::FloatVector& a, const ResultValue::FloatVector& b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) return false;
  }
  return true;
}

// value::equal over nested lists and maps. A false anywhere makes the whole
// comparison false at once, a null anywhere (without a false) makes it null,
// so one flag for the whole walk serves every enclosing container.
class EqualWalker {
 public:
  Result<Truth> run(const ResultValue& a, const ResultValue& b) {
    Truth first = QV_TRY(step(a, b));
    if (first == Truth::False) return Truth::False;
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      if (top.next < top.count) {
        std::size_t i = top.next++;
        const ResultValue& ca = top.child_a(i);
        const ResultValue& cb = top.child_b(i);
        Truth r = QV_TRY(step(ca, cb));
        if (r == Truth::False) return Truth::False;
        continue;
      }
      stack_.pop_back();
    }
    return saw_null_ ? Truth::Null : Truth::True;
  }

 private:
  // False, Null (remembered) or True; True also when a frame was opened.
  Result<Truth> step(const ResultValue& a0, const ResultValue& b0) {
    std::unique_ptr<ResultValue> ha, hb;
    const ResultValue& a = *QV_TRY(resolve(a0, ha));
    const ResultValue& b = *QV_TRY(resolve(b0, hb));
    const ScalarValue* sa = a.as_scalar();
    const ScalarValue* sb = b.as_scalar();
    Truth t = Truth::True;
    if (sa && sb) {
      t = equal_scalars(*sa, *sb);
    } else if (sa || sb) {
      t = (sa ? sa : sb)->is_null() ? Truth::Null : Truth::False;
    } else {
      t = compound(a, b, ha, hb);
    }
    if (t == Truth::Null) saw_null_ = true;
    return t;
  }

  Truth compound(const ResultValue& a, const ResultValue& b, std::unique_ptr<ResultValue>& ha,
                 std::unique_ptr<ResultValue>& hb) {
    using Kind = ResultValue::Kind;
    Kind ka = a.kind(), kb = b.kind();
    if (ka == Kind::Path && kb == Kind::List) return truth_of(path_equals_list(*a.as_path(), *b.as_list()));
    if (ka == Kind::List && kb == Kind::Path) return truth_of(path_equals_list(*b.as_path(), *a.as_list()));
    if (ka != kb) return Truth::False;
    switch (ka) {
      case Kind::Node: return truth_of(a.as_node()->id == b.as_node()->id);
      case Kind::Relationship: return truth_of(a.as_relationship()->id == b.as_relationship()->id);
      case Kind::Path: {
        const ResultPath& pa = *a.as_path();
        const ResultPath& pb = *b.as_path();
        return truth_of(pa.nodes == pb.nodes && pa.relationships == pb.relationships);
      }
      case Kind::Vector: return truth_of(vectors_equal(*a.as_vector(), *b.as_vector()));
      case Kind::List: {
        const auto& la = *a.as_list();
        const auto& lb = *b.as_list();
        if (la.size() != lb.size()) return Truth::False;
        if (la.empty()) return Truth::True;
        Frame f;
        f.list_a = la.data();
        f.list_b = lb.data();
        f.count = la.size();
        f.owned_a = std::move(ha);
        f.owned_b = std::move(hb);
        stack_.push_back(std::move(f));
        return Truth::True;
      }
      case Kind::Map: {
        const auto& ma = *a.as_map();
        const auto& mb = *b.as_map();
        if (ma.size() != mb.size()) return Truth::False;
        for (std::size_t i = 0; i < ma.size(); ++i) {
          if (ma[i].first != mb[i].first) return Truth::False;
        }
        if (ma.empty()) return Truth::True;
        Frame f;
        f.map_a = ma.entries().data();
        f.map_b = mb.entries().data();
        f.count = ma.size();
        f.owned_a = std::move(ha);
        f.owned_b = std::move(hb);
        stack_.push_back(std::move(f));
        return Truth::True;
      }
      case Kind::Scalar: break;
    }
    return Truth::False;
  }

  std::vector<Frame> stack_;
  bool saw_null_ = false;
};

std::uint64_t magnitude(std::int64_t v) noexcept {
  return v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

NumberKey finite_key(bool negative, int e, std::uint64_t mantissa) noexcept {
  NumberKey k;
  if (negative) {
    k.number_class = 2;
    k.exponent = static_cast<std::uint16_t>(static_cast<std::uint32_t>(-1075 - e) & 0xffffu);
    k.mantissa = ~mantissa;
  } else {
    k.number_class = 4;
    k.exponent = static_cast<std::uint16_t>(e + 1074);
    k.mantissa = mantissa;
  }
  return k;
}

}  // namespace

NumberKey number_key(std::int64_t v) noexcept {
  if (v == 0) return NumberKey{3, 0, 0};
  std::uint64_t m = magnitude(v);
  int lz = std::countl_zero(m);
  return finite_key(v < 0, 63 - lz, m << lz);
}

NumberKey number_key(double v) noexcept {
  if (std::isnan(v)) return NumberKey{6, 0, 0};
  if (std::isinf(v)) return NumberKey{static_cast<std::uint8_t>(v < 0 ? 1 : 5), 0, 0};
  if (v == 0.0) return NumberKey{3, 0, 0};
  auto bits = std::bit_cast<std::uint64_t>(v);
  bool negative = (bits >> 63) != 0;
  int biased = static_cast<int>((bits >> 52) & 0x7ff);
  std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  if (biased != 0) return finite_key(negative, biased - 1023, (std::uint64_t{1} << 63) | (fraction << 11));
  int lz = std::countl_zero(fraction);
  return finite_key(negative, -1011 - lz, fraction << lz);
}

Ordering compare_i64_f64(std::int64_t integer, double f) noexcept {
  const int c = execution::number_compare::integer_vs_float(integer, f);
  return c < 0 ? Ordering::Less : (c > 0 ? Ordering::Greater : Ordering::Equal);
}

Ordering compare_plain_scalars(const ScalarValue& left, const ScalarValue& right) noexcept {
  return compare_scalars(left, right);
}

Truth equal_plain_scalars(const ScalarValue& left, const ScalarValue& right) noexcept {
  return equal_scalars(left, right);
}

Result<Ordering> partial_compare(const ResultValue& left, const ResultValue& right) {
  const ScalarValue* sa = left.as_scalar();
  const ScalarValue* sb = right.as_scalar();
  if (sa && sb && !is_document(left) && !is_document(right)) return compare_scalars(*sa, *sb);
  OrderWalker w;
  return w.run(left, right);
}

Result<Truth> compare_predicate(const ResultValue& left, const ResultValue& right, BinaryOperator op) {
  Ordering o = QV_TRY(partial_compare(left, right));
  if (o == Ordering::Unknown) return Truth::Null;
  if (o == Ordering::Unordered) return Truth::False;
  switch (op) {
    case BinaryOperator::Less: return truth_of(o == Ordering::Less);
    case BinaryOperator::LessOrEqual: return truth_of(o != Ordering::Greater);
    case BinaryOperator::Greater: return truth_of(o == Ordering::Greater);
    case BinaryOperator::GreaterOrEqual: return truth_of(o != Ordering::Less);
    default: return types::fail(ErrorCode::Internal, "comparison predicate requires an ordering operator");
  }
}

Result<Truth> equal(const ResultValue& left, const ResultValue& right) {
  const ScalarValue* sa = left.as_scalar();
  const ScalarValue* sb = right.as_scalar();
  if (sa && sb && !is_document(left) && !is_document(right)) return equal_scalars(*sa, *sb);
  EqualWalker w;
  return w.run(left, right);
}

Result<Truth> contains(std::span<const ResultValue> items, const ResultValue& needle) {
  bool saw_null = false;
  for (const ResultValue& item : items) {
    Truth t = QV_TRY(equal(needle, item));
    if (t == Truth::True) return Truth::True;
    if (t == Truth::Null) saw_null = true;
  }
  return saw_null ? Truth::Null : Truth::False;
}

}  // namespace qv::cypher::value

#include "execution/result/order.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "execution/result/number_compare.h"

namespace qv::execution {

using types::ScalarValue;
using types::ValueKind;

namespace {

constexpr std::weak_ordering kLess = std::weak_ordering::less;
constexpr std::weak_ordering kEqual = std::weak_ordering::equivalent;
constexpr std::weak_ordering kGreater = std::weak_ordering::greater;

enum Rank : int {
  kMapRank = 0,
  kNodeRank = 1,
  kRelationshipRank = 2,
  kListRank = 3,
  kPathRank = 4,
  kVectorRank = 5,
  kZonedDateTimeRank = 6,
  kLocalDateTimeRank = 7,
  kDateRank = 8,
  kZonedTimeRank = 9,
  kLocalTimeRank = 10,
  kDurationRank = 11,
  kTextRank = 12,
  kBooleanRank = 13,
  kNumberRank = 14,
  kNullRank = 15,
  kBadListDocumentRank = 16,
  kBadMapDocumentRank = 17,
};

// Documents reaching here failed to decode (decodable ones were replaced by
// their List or Map value first).
int scalar_rank(const ScalarValue& s) noexcept {
  switch (s.kind()) {
    case ValueKind::Null: return kNullRank;
    case ValueKind::Boolean: return kBooleanRank;
    case ValueKind::Integer:
    case ValueKind::Float: return kNumberRank;
    case ValueKind::String:
    case ValueKind::Bytes: return kTextRank;
    case ValueKind::Date: return kDateRank;
    case ValueKind::LocalTime: return kLocalTimeRank;
    case ValueKind::ZonedTime: return kZonedTimeRank;
    case ValueKind::LocalDateTime: return kLocalDateTimeRank;
    case ValueKind::ZonedDateTime: return kZonedDateTimeRank;
    case ValueKind::Duration: return kDurationRank;
    case ValueKind::List: return kBadListDocumentRank;
    case ValueKind::Map: return kBadMapDocumentRank;
  }
  return kNullRank;
}

int rank(const ResultValue& v) noexcept {
  switch (v.kind()) {
    case ResultValue::Kind::Scalar: return scalar_rank(*v.as_scalar());
    case ResultValue::Kind::Node: return kNodeRank;
    case ResultValue::Kind::Relationship: return kRelationshipRank;
    case ResultValue::Kind::Path: return kPathRank;
    case ResultValue::Kind::Vector: return kVectorRank;
    case ResultValue::Kind::List: return kListRank;
    case ResultValue::Kind::Map: return kMapRank;
  }
  return kNullRank;
}

template <typename T>
std::weak_ordering cmp(const T& a, const T& b) noexcept {
  return a < b ? kLess : (b < a ? kGreater : kEqual);
}

std::weak_ordering cmp_bytes(std::string_view a, std::string_view b) noexcept {
  // string_view compares unsigned bytes, then the shorter first.
  int c = a.compare(b);
  return c < 0 ? kLess : (c > 0 ? kGreater : kEqual);
}

// Numeric order; -0.0 equals 0.0; NaN after every number and equal to NaN.
std::weak_ordering cmp_float(double x, double y) noexcept {
  bool nx = std::isnan(x), ny = std::isnan(y);
  if (nx || ny) return nx == ny ? kEqual : (nx ? kGreater : kLess);
  return x < y ? kLess : (x > y ? kGreater : kEqual);
}

// By exact mathematical value, rounding neither side; a NaN after every
// integer.
std::weak_ordering cmp_int_float(std::int64_t i, double f) noexcept {
  const int c = number_compare::integer_vs_float(i, f);
  return c < 0 ? kLess : (c > 0 ? kGreater : kEqual);
}

std::weak_ordering reverse(std::weak_ordering o) noexcept { return 0 <=> o; }

// IEEE 754 totalOrder of binary32: the bits as a signed integer, with the
// value bits inverted when the sign bit is set.
std::int32_t total_order_key(float f) noexcept {
  auto bits = std::bit_cast<std::int32_t>(f);
  return bits < 0 ? bits ^ 0x7fffffff : bits;
}

std::weak_ordering cmp_vectors(const ResultValue::FloatVector& a, const ResultValue::FloatVector& b) noexcept {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto ka = total_order_key(a[i]), kb = total_order_key(b[i]);
    if (ka != kb) return cmp(ka, kb);
  }
  return cmp(a.size(), b.size());
}

// The instant of a zoned time in nanoseconds, saturated at the int64 limits.
std::int64_t zoned_time_key(const types::ZonedTime& t) noexcept {
  std::int64_t offset_nanos = static_cast<std::int64_t>(t.offset_seconds) * 1'000'000'000;
  std::int64_t out;
  if (__builtin_sub_overflow(t.nanos, offset_nanos, &out)) {
    return offset_nanos > 0 ? INT64_MIN : INT64_MAX;
  }
  return out;
}

__int128 duration_nanos(const types::Duration& d) noexcept {
  return static_cast<__int128>(d.months) * 2'629'746'000'000'000LL +
         static_cast<__int128>(d.days) * 86'400'000'000'000LL + static_cast<__int128>(d.seconds) * 1'000'000'000LL +
         d.nanos;
}

// Two scalars of the same rank.
std::weak_ordering cmp_scalars(const ScalarValue& a, const ScalarValue& b, int r) noexcept {
  switch (r) {
    case kZonedDateTimeRank: {
      auto ta = a.as_zoned_date_time(), tb = b.as_zoned_date_time();
      if (ta.seconds != tb.seconds) return cmp(ta.seconds, tb.seconds);
      if (ta.nanos != tb.nanos) return cmp(ta.nanos, tb.nanos);
      return cmp_bytes(a.zone_name().view(), b.zone_name().view());
    }
    case kLocalDateTimeRank: {
      auto ta = a.as_local_date_time(), tb = b.as_local_date_time();
      if (ta.seconds != tb.seconds) return cmp(ta.seconds, tb.seconds);
      return cmp(ta.nanos, tb.nanos);
    }
    case kDateRank: return cmp(a.as_date(), b.as_date());
    case kLocalTimeRank: return cmp(a.as_local_time(), b.as_local_time());
    case kZonedTimeRank: {
      auto ta = a.as_zoned_time(), tb = b.as_zoned_time();
      auto ka = zoned_time_key(ta), kb = zoned_time_key(tb);
      if (ka != kb) return cmp(ka, kb);
      return cmp(ta.offset_seconds, tb.offset_seconds);
    }
    case kDurationRank: return cmp(duration_nanos(a.as_duration()), duration_nanos(b.as_duration()));
    case kTextRank: {
      bool sa = a.kind() == ValueKind::String, sb = b.kind() == ValueKind::String;
      if (sa != sb) return sa ? kLess : kGreater;
      return sa ? cmp_bytes(a.as_string().view(), b.as_string().view())
                : cmp_bytes(a.as_bytes().view(), b.as_bytes().view());
    }
    case kBooleanRank: return cmp(a.as_boolean(), b.as_boolean());
    case kNumberRank: {
      bool ia = a.kind() == ValueKind::Integer, ib = b.kind() == ValueKind::Integer;
      if (ia && ib) return cmp(a.as_integer(), b.as_integer());
      if (!ia && !ib) return cmp_float(a.as_float(), b.as_float());
      if (ia) return cmp_int_float(a.as_integer(), b.as_float());
      return reverse(cmp_int_float(b.as_integer(), a.as_float()));
    }
    default:
      // Null against null, and two undecodable documents of one kind.
      return kEqual;
  }
}

bool is_document(const ResultValue& v) noexcept {
  const ScalarValue* s = v.as_scalar();
  return s != nullptr && (s->kind() == ValueKind::List || s->kind() == ValueKind::Map);
}

// The value as the order sees it: a document that decodes stands for its List
// or Map value, which `holder` then owns; one that fails takes part as it is.
const ResultValue& normalize(const ResultValue& v, std::unique_ptr<ResultValue>& holder) {
  if (!is_document(v)) return v;
  auto decoded = ResultValue::from_property(*v.as_scalar());
  if (!decoded) return v;
  holder = std::make_unique<ResultValue>(std::move(*decoded));
  return *holder;
}

// Walks nested lists and maps with a heap stack of open containers. Any
// unequal pair decides the whole comparison, since every enclosing container
// is at a position where all earlier elements were equal.
class Comparator {
 public:
  std::weak_ordering run(const ResultValue& a, const ResultValue& b) {
    std::optional<std::weak_ordering> first = step(a, b);
    if (first) return *first;
    return drain();
  }

  std::weak_ordering run_maps(const ResultValue::Map& a, const ResultValue::Map& b) {
    std::optional<std::weak_ordering> first = open_maps(a, b, nullptr, nullptr);
    if (first) return *first;
    return drain();
  }

 private:
  struct Frame {
    const ResultValue* list_a = nullptr;
    const ResultValue* list_b = nullptr;
    const ResultValue::Map::Entry* map_a = nullptr;
    const ResultValue::Map::Entry* map_b = nullptr;
    std::size_t next = 0;
    std::size_t count = 0;
    std::weak_ordering tail = kEqual;
    // Decoded documents whose elements this frame walks.
    std::unique_ptr<ResultValue> owned_a;
    std::unique_ptr<ResultValue> owned_b;

    const ResultValue& child_a(std::size_t i) const { return list_a ? list_a[i] : map_a[i].second; }
    const ResultValue& child_b(std::size_t i) const { return list_b ? list_b[i] : map_b[i].second; }
  };

  std::weak_ordering drain() {
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      if (top.next < top.count) {
        std::size_t i = top.next++;
        const ResultValue& ca = top.child_a(i);
        const ResultValue& cb = top.child_b(i);
        // `top` may move when step pushes; it is not used after this.
        std::optional<std::weak_ordering> r = step(ca, cb);
        if (r && *r != 0) return *r;
        continue;
      }
      std::weak_ordering tail = top.tail;
      stack_.pop_back();
      if (tail != 0) return tail;
    }
    return kEqual;
  }

  // Compares two values; opens a frame (and answers nothing) when both are
  // non-empty lists or maps whose order depends on their elements.
  std::optional<std::weak_ordering> step(const ResultValue& a0, const ResultValue& b0) {
    std::unique_ptr<ResultValue> ha, hb;
    const ResultValue& a = normalize(a0, ha);
    const ResultValue& b = normalize(b0, hb);
    int ra = rank(a), rb = rank(b);
    if (ra != rb) return cmp(ra, rb);
    switch (a.kind()) {
      case ResultValue::Kind::Scalar: return cmp_scalars(*a.as_scalar(), *b.as_scalar(), ra);
      case ResultValue::Kind::Node: return cmp(a.as_node()->id.value, b.as_node()->id.value);
      case ResultValue::Kind::Relationship: return cmp(a.as_relationship()->id.value, b.as_relationship()->id.value);
      case ResultValue::Kind::Path: {
        const ResultPath& pa = *a.as_path();
        const ResultPath& pb = *b.as_path();
        return compare_path_ids(pa.nodes, pa.relationships, pb.nodes, pb.relationships);
      }
      case ResultValue::Kind::Vector: return cmp_vectors(*a.as_vector(), *b.as_vector());
      case ResultValue::Kind::List: {
        const auto& la = *a.as_list();
        const auto& lb = *b.as_list();
        std::weak_ordering tail = cmp(la.size(), lb.size());
        std::size_t n = std::min(la.size(), lb.size());
        if (n == 0) return tail;
        Frame f;
        f.list_a = la.data();
        f.list_b = lb.data();
        f.count = n;
        f.tail = tail;
        f.owned_a = std::move(ha);
        f.owned_b = std::move(hb);
        stack_.push_back(std::move(f));
        return std::nullopt;
      }
      case ResultValue::Kind::Map: return open_maps(*a.as_map(), *b.as_map(), &ha, &hb);
    }
    return kEqual;
  }

  std::optional<std::weak_ordering> open_maps(const ResultValue::Map& a, const ResultValue::Map& b,
                                              std::unique_ptr<ResultValue>* ha, std::unique_ptr<ResultValue>* hb) {
    if (a.size() != b.size()) return cmp(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      std::weak_ordering k = cmp_bytes(a[i].first, b[i].first);
      if (k != 0) return k;
    }
    if (a.empty()) return kEqual;
    Frame f;
    f.map_a = a.entries().data();
    f.map_b = b.entries().data();
    f.count = a.size();
    if (ha) f.owned_a = std::move(*ha);
    if (hb) f.owned_b = std::move(*hb);
    stack_.push_back(std::move(f));
    return std::nullopt;
  }

  std::vector<Frame> stack_;
};

}  // namespace

std::weak_ordering total_compare(const ResultValue& a, const ResultValue& b) {
  // Plain scalars compare directly, without the walker.
  const ScalarValue* sa = a.as_scalar();
  const ScalarValue* sb = b.as_scalar();
  if (sa && sb && !is_document(a) && !is_document(b)) return compare_plain_scalars(*sa, *sb);
  Comparator c;
  return c.run(a, b);
}

std::weak_ordering compare_plain_scalars(const ScalarValue& a, const ScalarValue& b) noexcept {
  const int ra = scalar_rank(a), rb = scalar_rank(b);
  if (ra != rb) return cmp(ra, rb);
  return cmp_scalars(a, b, ra);
}

bool is_plain_scalar(const ScalarValue& s) noexcept {
  return s.kind() != ValueKind::List && s.kind() != ValueKind::Map;
}

std::weak_ordering compare_maps(const ResultValue::Map& a, const ResultValue::Map& b) {
  Comparator c;
  return c.run_maps(a, b);
}

namespace {

// Reads a path as node 0, relationship 0, node 1, ... For a path that breaks
// the alternation, the elements that exist follow one another the same way.
class PathIds {
 public:
  PathIds(std::span<const ResultNode> nodes, std::span<const ResultEdge> rels) noexcept
      : nodes_(nodes), rels_(rels), end_(std::max(nodes.size(), rels.size())) {}

  bool next(std::uint64_t& out) noexcept {
    while (i_ < end_) {
      if (!at_rel_) {
        at_rel_ = true;
        if (i_ < nodes_.size()) {
          out = nodes_[i_].id.value;
          return true;
        }
      } else {
        at_rel_ = false;
        std::size_t i = i_++;
        if (i < rels_.size()) {
          out = rels_[i].id.value;
          return true;
        }
      }
    }
    return false;
  }

 private:
  std::span<const ResultNode> nodes_;
  std::span<const ResultEdge> rels_;
  std::size_t end_;
  std::size_t i_ = 0;
  bool at_rel_ = false;
};

}  // namespace

std::weak_ordering compare_path_ids(std::span<const ResultNode> nodes_a, std::span<const ResultEdge> relationships_a,
                                    std::span<const ResultNode> nodes_b, std::span<const ResultEdge> relationships_b) {
  PathIds a(nodes_a, relationships_a), b(nodes_b, relationships_b);
  for (;;) {
    std::uint64_t ia = 0, ib = 0;
    bool more_a = a.next(ia), more_b = b.next(ib);
    if (!more_a || !more_b) return cmp(more_a, more_b);
    if (ia != ib) return cmp(ia, ib);
  }
}

}  // namespace qv::execution

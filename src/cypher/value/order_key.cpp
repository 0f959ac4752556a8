#include "cypher/value/order_key.h"

#include <bit>
#include <memory>
#include <string_view>
#include <vector>

#include "cypher/value/compare.h"

namespace qv::cypher::order_key {

using execution::ResultValue;
using types::ErrorCode;
using types::Result;
using types::ScalarValue;
using types::ValueKind;

namespace {

constexpr char kMap = 0x01;
constexpr char kNode = 0x02;
constexpr char kRelationship = 0x03;
constexpr char kList = 0x04;
constexpr char kPath = 0x05;
constexpr char kVector = 0x06;
constexpr char kZonedDateTime = 0x07;
constexpr char kLocalDateTime = 0x08;
constexpr char kDate = 0x09;
constexpr char kZonedTime = 0x0A;
constexpr char kLocalTime = 0x0B;
constexpr char kDuration = 0x0C;
constexpr char kText = 0x0D;
constexpr char kBoolean = 0x0E;
constexpr char kNumber = 0x0F;
constexpr char kNull = 0x10;
constexpr char kEnd = 0x00;

constexpr std::uint64_t kSign64 = std::uint64_t{1} << 63;
constexpr std::uint32_t kSign32 = std::uint32_t{1} << 31;

// Nibble bytes of the low `width` bytes of v, most significant first.
template <int kWidth>
void put_fixed(KeyBuffer& b, std::uint64_t v) {
  char out[2 * kWidth];
  for (int i = 0; i < kWidth; ++i) {
    auto byte = static_cast<std::uint8_t>(v >> (8 * (kWidth - 1 - i)));
    out[2 * i] = static_cast<char>((byte >> 4) + 1);
    out[2 * i + 1] = static_cast<char>((byte & 15) + 1);
  }
  b.append(out, sizeof out);
}

void put_nibbles(KeyBuffer& b, std::string_view bytes) {
  std::size_t at = b.size();
  b.resize(at + 2 * bytes.size());
  char* out = b.data() + at;
  for (char c : bytes) {
    auto byte = static_cast<std::uint8_t>(c);
    *out++ = static_cast<char>((byte >> 4) + 1);
    *out++ = static_cast<char>((byte & 15) + 1);
  }
}

std::uint64_t flip(std::int64_t v) noexcept { return static_cast<std::uint64_t>(v) ^ kSign64; }

std::int64_t zoned_time_instant(const types::ZonedTime& t) noexcept {
  std::int64_t offset = static_cast<std::int64_t>(t.offset_seconds) * 1'000'000'000;
  std::int64_t out;
  if (__builtin_sub_overflow(t.nanos, offset, &out)) return offset > 0 ? INT64_MIN : INT64_MAX;
  return out;
}

__int128 duration_total(const types::Duration& d) noexcept {
  return static_cast<__int128>(d.months) * 2'629'746'000'000'000LL +
         static_cast<__int128>(d.days) * 86'400'000'000'000LL + static_cast<__int128>(d.seconds) * 1'000'000'000LL +
         d.nanos;
}

std::uint32_t vector_component(float f) noexcept {
  auto x = std::bit_cast<std::uint32_t>(f);
  return (x & kSign32) ? ~x : (x | kSign32);
}

void put_number(KeyBuffer& b, const value::NumberKey& k) {
  b.push_back(kNumber);
  append_number(b, k.number_class, k.exponent, k.mantissa);
}

// Appends a plain scalar (not a document).
void put_scalar(KeyBuffer& b, const ScalarValue& s) {
  switch (s.kind()) {
    case ValueKind::Null: b.push_back(kNull); return;
    case ValueKind::Boolean: {
      char bytes[2] = {kBoolean, static_cast<char>(s.as_boolean() ? 2 : 1)};
      b.append(bytes, 2);
      return;
    }
    case ValueKind::Integer: put_number(b, value::number_key(s.as_integer())); return;
    case ValueKind::Float: put_number(b, value::number_key(s.as_float())); return;
    case ValueKind::String:
    case ValueKind::Bytes: {
      bool text = s.kind() == ValueKind::String;
      char head[2] = {kText, static_cast<char>(text ? 1 : 2)};
      b.append(head, 2);
      put_nibbles(b, text ? s.as_string().view() : s.as_bytes().view());
      b.push_back(kEnd);
      return;
    }
    case ValueKind::Date:
      b.push_back(kDate);
      put_fixed<8>(b, flip(s.as_date()));
      return;
    case ValueKind::LocalTime:
      b.push_back(kLocalTime);
      put_fixed<8>(b, flip(s.as_local_time()));
      return;
    case ValueKind::ZonedTime: {
      auto t = s.as_zoned_time();
      b.push_back(kZonedTime);
      put_fixed<8>(b, flip(zoned_time_instant(t)));
      put_fixed<4>(b, static_cast<std::uint32_t>(t.offset_seconds) ^ kSign32);
      return;
    }
    case ValueKind::LocalDateTime: {
      auto t = s.as_local_date_time();
      b.push_back(kLocalDateTime);
      put_fixed<8>(b, flip(t.seconds));
      put_fixed<4>(b, t.nanos);
      return;
    }
    case ValueKind::ZonedDateTime: {
      auto t = s.as_zoned_date_time();
      b.push_back(kZonedDateTime);
      put_fixed<8>(b, flip(t.seconds));
      put_fixed<4>(b, t.nanos);
      put_nibbles(b, t.timezone.view());
      b.push_back(kEnd);
      return;
    }
    case ValueKind::Duration: {
      auto total =
          static_cast<unsigned __int128>(duration_total(s.as_duration())) ^ (static_cast<unsigned __int128>(1) << 127);
      b.push_back(kDuration);
      put_fixed<8>(b, static_cast<std::uint64_t>(total >> 64));
      put_fixed<8>(b, static_cast<std::uint64_t>(total));
      return;
    }
    case ValueKind::List:
    case ValueKind::Map: types::panic("a stored document reached the scalar order key");
  }
}

bool is_document(const ScalarValue& s) noexcept { return s.kind() == ValueKind::List || s.kind() == ValueKind::Map; }

Result<void> check_path(const execution::ResultPath& p) {
  if (p.nodes.size() != p.relationships.size() + 1) {
    return types::fail(ErrorCode::QueryType, "path result must contain exactly one more node than relationship");
  }
  return {};
}

std::unexpected<types::Error> too_long() {
  return types::fail(ErrorCode::ResultBudgetExceeded, "total-order key length exceeds the addressable result budget");
}

// Walks a value tree with a heap stack. A work item is a value to key, or a
// terminator byte that closes a list.
struct Work {
  const ResultValue* value = nullptr;
};

class Walker {
 public:
  // Writes the key, or with `measure` only adds its length to `length_`.
  template <bool kMeasure>
  Result<void> run(KeyBuffer* b, const ResultValue& root) {
    stack_.push_back({&root});
    while (!stack_.empty()) {
      Work w = stack_.back();
      stack_.pop_back();
      if (!w.value) {
        if constexpr (kMeasure) {
          QV_CHECK(add(1));
        } else {
          b->push_back(kEnd);
        }
        continue;
      }
      QV_CHECK(step<kMeasure>(b, *w.value));
    }
    return {};
  }

  std::uint64_t length() const noexcept { return length_; }

 private:
  Result<void> add(std::uint64_t n) {
    if (__builtin_add_overflow(length_, n, &length_)) return too_long();
    return {};
  }
  // 2 * n + extra, checked.
  Result<void> add_text(std::uint64_t n, std::uint64_t extra) {
    std::uint64_t doubled;
    if (__builtin_mul_overflow(n, std::uint64_t{2}, &doubled)) return too_long();
    QV_CHECK(add(doubled));
    return add(extra);
  }

  template <bool kMeasure>
  Result<void> step(KeyBuffer* b, const ResultValue& v) {
    switch (v.kind()) {
      case ResultValue::Kind::Scalar: {
        const ScalarValue& s = *v.as_scalar();
        if (is_document(s)) {
          owned_.push_back(std::make_unique<ResultValue>(QV_TRY(ResultValue::from_property(s))));
          stack_.push_back({owned_.back().get()});
          return {};
        }
        if constexpr (kMeasure) return add(scalar_len(s));
        put_scalar(*b, s);
        return {};
      }
      case ResultValue::Kind::Node:
        if constexpr (kMeasure) return add(17);
        b->push_back(kNode);
        put_fixed<8>(*b, v.as_node()->id.value);
        return {};
      case ResultValue::Kind::Relationship:
        if constexpr (kMeasure) return add(17);
        b->push_back(kRelationship);
        put_fixed<8>(*b, v.as_relationship()->id.value);
        return {};
      case ResultValue::Kind::Path: {
        const auto& p = *v.as_path();
        QV_CHECK(check_path(p));
        if constexpr (kMeasure) {
          // At most 2^64 / 16 elements fit in memory, so this cannot overflow.
          return add(16 * (p.nodes.size() + p.relationships.size()) + 2);
        }
        b->push_back(kPath);
        for (std::size_t i = 0; i < p.relationships.size(); ++i) {
          put_fixed<8>(*b, p.nodes[i].id.value);
          put_fixed<8>(*b, p.relationships[i].id.value);
        }
        put_fixed<8>(*b, p.nodes.back().id.value);
        b->push_back(kEnd);
        return {};
      }
      case ResultValue::Kind::Vector: {
        const auto& vec = *v.as_vector();
        if constexpr (kMeasure) return add(8 * vec.size() + 2);
        b->push_back(kVector);
        for (float f : vec) put_fixed<4>(*b, vector_component(f));
        b->push_back(kEnd);
        return {};
      }
      case ResultValue::Kind::List: {
        const auto& l = *v.as_list();
        if constexpr (kMeasure) {
          QV_CHECK(add(1));
        } else {
          b->push_back(kList);
        }
        stack_.push_back({nullptr});
        for (std::size_t i = l.size(); i-- > 0;) stack_.push_back({&l[i]});
        return {};
      }
      case ResultValue::Kind::Map: {
        const auto& m = *v.as_map();
        if constexpr (kMeasure) {
          QV_CHECK(add(17));
          for (const auto& e : m) QV_CHECK(add_text(e.first.size(), 1));
        } else {
          b->push_back(kMap);
          put_fixed<8>(*b, m.size());
          for (const auto& e : m) {
            put_nibbles(*b, e.first);
            b->push_back(kEnd);
          }
        }
        for (std::size_t i = m.size(); i-- > 0;) stack_.push_back({&m[i].second});
        return {};
      }
    }
    return {};
  }

 public:
  // Lengths of plain scalars; in-memory strings are far below 2^62 bytes, so
  // doubling cannot overflow, and running totals are checked by add().
  static std::uint64_t scalar_len(const ScalarValue& s) noexcept {
    switch (s.kind()) {
      case ValueKind::Null: return 1;
      case ValueKind::Boolean: return 2;
      case ValueKind::Integer:
      case ValueKind::Float: return 22;
      case ValueKind::String: return 2 * s.as_string().size() + 3;
      case ValueKind::Bytes: return 2 * s.as_bytes().size() + 3;
      case ValueKind::Date:
      case ValueKind::LocalTime: return 17;
      case ValueKind::ZonedTime:
      case ValueKind::LocalDateTime: return 25;
      case ValueKind::ZonedDateTime: return 26 + 2 * s.zone_name().size();
      case ValueKind::Duration: return 33;
      case ValueKind::List:
      case ValueKind::Map: break;
    }
    return 0;
  }

 private:
  std::vector<Work> stack_;
  std::vector<std::unique_ptr<ResultValue>> owned_;
  std::uint64_t length_ = 0;
};

}  // namespace

void append_u32(KeyBuffer& buffer, std::uint32_t v) { put_fixed<4>(buffer, v); }
void append_u64(KeyBuffer& buffer, std::uint64_t v) { put_fixed<8>(buffer, v); }

void append_number(KeyBuffer& buffer, std::uint8_t number_class, std::uint16_t exponent, std::uint64_t mantissa) {
  buffer.push_back(static_cast<char>(number_class));
  put_fixed<2>(buffer, exponent);
  put_fixed<8>(buffer, mantissa);
}

Result<void> append_value(KeyBuffer& buffer, const ResultValue& value) {
  // Plain scalars need no work stack.
  if (const ScalarValue* s = value.as_scalar(); s && !is_document(*s)) {
    put_scalar(buffer, *s);
    return {};
  }
  Walker w;
  return w.run<false>(&buffer, value);
}

Result<std::uint64_t> total_order_key_len(const ResultValue& value) {
  if (const ScalarValue* s = value.as_scalar(); s && !is_document(*s)) return Walker::scalar_len(*s);
  Walker w;
  QV_CHECK(w.run<true>(nullptr, value));
  return w.length();
}

}  // namespace qv::cypher::order_key

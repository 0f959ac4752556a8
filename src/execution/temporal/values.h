#pragma once
// Temporal values as the query value model stores them, and the shapes in
// which the temporal functions see their arguments. The result-value layer
// wraps these: a scalar result holds a `TemporalScalar`'s payload, and an
// argument list converts to `TemporalArg`s.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "types/value.h"

namespace qv::execution {

// The zone text of a zoned date-time: "UTC", a fixed offset text or an IANA
// zone name. Immutable and shared; copies share the bytes.
class ZoneText {
 public:
  ZoneText() : text_(empty()) {}
  explicit ZoneText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  explicit ZoneText(std::string_view text) : ZoneText(std::string(text)) {}
  explicit ZoneText(const char* text) : ZoneText(std::string(text)) {}
  std::string_view view() const noexcept { return *text_; }
  const std::string& str() const noexcept { return *text_; }
  const std::shared_ptr<const std::string>& shared() const noexcept { return text_; }
  friend bool operator==(const ZoneText& a, const ZoneText& b) noexcept {
    return a.text_ == b.text_ || *a.text_ == *b.text_;
  }

 private:
  static const std::shared_ptr<const std::string>& empty() {
    static const auto e = std::make_shared<const std::string>();
    return e;
  }
  std::shared_ptr<const std::string> text_;
};

struct DateValue {
  std::int64_t days = 0;  // since 1970-01-01
  friend bool operator==(const DateValue&, const DateValue&) = default;
};
struct LocalTimeValue {
  std::int64_t nanos = 0;  // since midnight
  friend bool operator==(const LocalTimeValue&, const LocalTimeValue&) = default;
};
struct ZonedTimeValue {
  std::int64_t nanos = 0;  // local time of day since midnight
  std::int32_t offset_seconds = 0;
  friend bool operator==(const ZonedTimeValue&, const ZonedTimeValue&) = default;
};
struct LocalDateTimeValue {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00, no zone
  std::uint32_t nanos = 0;
  friend bool operator==(const LocalDateTimeValue&, const LocalDateTimeValue&) = default;
};
struct ZonedDateTimeValue {
  std::int64_t seconds = 0;  // UTC instant
  std::uint32_t nanos = 0;
  ZoneText timezone;
  friend bool operator==(const ZonedDateTimeValue&, const ZonedDateTimeValue&) = default;
};
struct DurationValue {
  std::int64_t months = 0;
  std::int64_t days = 0;
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;  // 0..999,999,999; the sign lives in `seconds`
  friend bool operator==(const DurationValue&, const DurationValue&) = default;
};

// Stored property value kinds in their fixed order.
enum class ScalarKind : std::uint8_t {
  Null,
  Boolean,
  Integer,
  Float,
  String,
  Bytes,
  Date,
  LocalTime,
  ZonedTime,
  LocalDateTime,
  ZonedDateTime,
  Duration,
  List,
  Map,
};
// The same places as the value kinds of the same names.
#define QV_SCALAR_KIND_STEP(K)                                                                                  \
  static_assert(static_cast<std::uint8_t>(ScalarKind::K) + 0 == static_cast<std::uint8_t>(types::ValueKind::K), \
                "scalar kind " #K " must sit at the place of the value kind of its name");
QV_SCALAR_KIND_STEP(Null)
QV_SCALAR_KIND_STEP(Boolean)
QV_SCALAR_KIND_STEP(Integer)
QV_SCALAR_KIND_STEP(Float)
QV_SCALAR_KIND_STEP(String)
QV_SCALAR_KIND_STEP(Bytes)
QV_SCALAR_KIND_STEP(Date)
QV_SCALAR_KIND_STEP(LocalTime)
QV_SCALAR_KIND_STEP(ZonedTime)
QV_SCALAR_KIND_STEP(LocalDateTime)
QV_SCALAR_KIND_STEP(ZonedDateTime)
QV_SCALAR_KIND_STEP(Duration)
QV_SCALAR_KIND_STEP(List)
QV_SCALAR_KIND_STEP(Map)
#undef QV_SCALAR_KIND_STEP
static_assert(static_cast<std::size_t>(ScalarKind::Map) + 1 == types::kValueKindCount);
// "NULL", "LOCAL TIME", "ZONED DATETIME", ...: the names messages use.
std::string_view scalar_kind_name(ScalarKind kind) noexcept;

struct NullValue {
  friend bool operator==(NullValue, NullValue) = default;
};
struct BoolValue {
  bool value = false;
  friend bool operator==(BoolValue, BoolValue) = default;
};
struct IntValue {
  std::int64_t value = 0;
  friend bool operator==(IntValue, IntValue) = default;
};
struct FloatValue {
  double value = 0;
  friend bool operator==(FloatValue, FloatValue) = default;
};
struct StringValue {
  std::string value;
  friend bool operator==(const StringValue&, const StringValue&) = default;
};
// A bytes value or a list or map document: the temporal functions only name
// its kind.
struct OpaqueValue {
  ScalarKind kind = ScalarKind::Bytes;
  friend bool operator==(OpaqueValue, OpaqueValue) = default;
};

using TemporalScalar =
    std::variant<NullValue, BoolValue, IntValue, FloatValue, StringValue, OpaqueValue, DateValue, LocalTimeValue,
                 ZonedTimeValue, LocalDateTimeValue, ZonedDateTimeValue, DurationValue>;

ScalarKind scalar_kind(const TemporalScalar& v) noexcept;
inline bool is_temporal_kind(ScalarKind k) noexcept { return k >= ScalarKind::Date && k <= ScalarKind::ZonedDateTime; }

// An argument as the temporal functions see a result value: a scalar, a map
// (keys unique, ascending byte order) or any other result value (node,
// relationship, path, vector, list).
struct TemporalArg;
using TemporalArgMap = std::vector<std::pair<std::string, TemporalArg>>;
struct NonScalarArg {};
struct TemporalArg {
  std::variant<TemporalScalar, TemporalArgMap, NonScalarArg> value;

  TemporalArg() : value(TemporalScalar(NullValue{})) {}
  template <typename T>
    requires std::is_constructible_v<TemporalScalar, T>
  TemporalArg(T v) : value(TemporalScalar(std::move(v))) {}
  TemporalArg(TemporalArgMap m) : value(std::move(m)) {}
  TemporalArg(NonScalarArg n) : value(n) {}

  const TemporalScalar* scalar() const { return std::get_if<TemporalScalar>(&value); }
  const TemporalArgMap* map() const { return std::get_if<TemporalArgMap>(&value); }
  bool is_null() const {
    auto s = scalar();
    return s && std::holds_alternative<NullValue>(*s);
  }
};

// Sorts entries into the ascending byte order a map argument has.
TemporalArgMap make_arg_map(std::vector<std::pair<std::string, TemporalArg>> entries);

}  // namespace qv::execution

#pragma once
// The stored property value: a choice among fourteen kinds with a small fixed
// payload. Everything of variable length (text, bytes, zone names, list and map
// documents) lives in a shared immutable buffer, so copying a value never
// allocates and never copies data.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "types/error.h"

namespace qv::types {

namespace cbor {
class Encoder;
}

// An immutable, reference-counted byte string: one allocation holding the count,
// the length and the bytes. The empty string holds no allocation at all.
class SharedBytes {
 public:
  SharedBytes() noexcept = default;
  SharedBytes(const SharedBytes& o) noexcept : h_(o.h_) {
    if (h_) h_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedBytes(SharedBytes&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  SharedBytes& operator=(const SharedBytes& o) noexcept {
    SharedBytes(o).swap(*this);
    return *this;
  }
  SharedBytes& operator=(SharedBytes&& o) noexcept {
    SharedBytes(std::move(o)).swap(*this);
    return *this;
  }
  ~SharedBytes() { release(); }

  static SharedBytes copy_of(const void* data, std::size_t size) {
    SharedBytes b = uninitialized(size);
    if (size != 0) std::memcpy(b.h_->bytes(), data, size);
    return b;
  }
  static SharedBytes copy_of(std::string_view s) { return copy_of(s.data(), s.size()); }
  static SharedBytes copy_of(std::span<const std::uint8_t> s) { return copy_of(s.data(), s.size()); }
  // A buffer of `size` bytes that `fill(std::uint8_t*)` writes before anyone
  // else can see it.
  template <typename Fill>
  static SharedBytes build(std::size_t size, Fill&& fill) {
    SharedBytes b = uninitialized(size);
    if (size != 0) fill(b.h_->bytes());
    return b;
  }

  std::size_t size() const noexcept { return h_ ? h_->size : 0; }
  bool empty() const noexcept { return h_ == nullptr; }
  const std::uint8_t* data() const noexcept { return h_ ? h_->bytes() : nullptr; }
  std::span<const std::uint8_t> span() const noexcept { return {data(), size()}; }
  std::string_view view() const noexcept {
    return h_ ? std::string_view(reinterpret_cast<const char*>(h_->bytes()), h_->size) : std::string_view();
  }
  // Whether both refer to the same buffer (two empty strings always do).
  bool same(const SharedBytes& o) const noexcept { return h_ == o.h_; }
  // Number of holders of the buffer; 0 for the empty string.
  std::uint64_t use_count() const noexcept { return h_ ? h_->refs.load(std::memory_order_relaxed) : 0; }

  void swap(SharedBytes& o) noexcept { std::swap(h_, o.h_); }

  // Content equality; a shared buffer is equal without reading its bytes.
  friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept {
    if (a.h_ == b.h_) return true;
    std::size_t n = a.size();
    return n == b.size() && std::memcmp(a.data(), b.data(), n) == 0;
  }

 private:
  struct Header {
    std::atomic<std::uint64_t> refs;
    std::uint64_t size;
    std::uint8_t* bytes() noexcept { return reinterpret_cast<std::uint8_t*>(this + 1); }
  };

  static SharedBytes uninitialized(std::size_t size) {
    SharedBytes b;
    if (size == 0) return b;
    if (size > SIZE_MAX - sizeof(Header)) throw std::bad_alloc();
    void* mem = ::operator new(sizeof(Header) + size);
    b.h_ = new (mem) Header{{1}, size};
    return b;
  }
  void release() noexcept {
    if (h_ && h_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      h_->~Header();
      ::operator delete(h_);
    }
    h_ = nullptr;
  }

  Header* h_ = nullptr;
};

// Shared text is a shared byte string whose bytes are UTF-8.
using SharedText = SharedBytes;

class DocumentItem;
class DocumentItemMap;

// Which root a canonical document has (the flag is false for a list).
enum class RootKind : bool { List = false, Map = true };

// A list value held as a complete canonical document with a list root. Only
// bytes that the document encoder produced or that the validator accepted with a
// list root are ever wrapped.
class DocumentList {
 public:
  // Encodes the items as a list document.
  static Result<DocumentList> new_(std::vector<DocumentItem> items);
  // Wraps bytes after validating them as a list document.
  static Result<DocumentList> from_bytes(std::span<const std::uint8_t> bytes);
  // Wraps bytes that already were a list document's (taken from a DocumentList
  // before); nothing is checked.
  static DocumentList from_trusted(SharedBytes bytes) noexcept { return DocumentList(std::move(bytes)); }

  // Decodes the document anew on every call.
  Result<std::vector<DocumentItem>> items() const;

  const SharedBytes& bytes() const noexcept { return bytes_; }
  friend bool operator==(const DocumentList&, const DocumentList&) noexcept = default;

 private:
  explicit DocumentList(SharedBytes bytes) noexcept : bytes_(std::move(bytes)) {}
  SharedBytes bytes_;
};

// A map value held as a complete canonical document with a map root.
class DocumentMap {
 public:
  // Encodes a map item (see document::encode) as a map document.
  static Result<DocumentMap> new_(DocumentItemMap entries);
  static Result<DocumentMap> from_bytes(std::span<const std::uint8_t> bytes);
  static DocumentMap from_trusted(SharedBytes bytes) noexcept { return DocumentMap(std::move(bytes)); }

  // Decodes the document anew on every call.
  Result<DocumentItemMap> entries() const;

  const SharedBytes& bytes() const noexcept { return bytes_; }
  friend bool operator==(const DocumentMap&, const DocumentMap&) noexcept = default;

 private:
  explicit DocumentMap(SharedBytes bytes) noexcept : bytes_(std::move(bytes)) {}
  SharedBytes bytes_;
};

// The kind of a value; the number is the kind's position, fixed on every wire.
enum class ValueKind : std::uint8_t {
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

inline constexpr std::size_t kValueKindCount = 14;
static_assert(static_cast<std::size_t>(ValueKind::Map) + 1 == kValueKindCount);

// The lower-snake-case wire name: "null", "boolean", …, "zoned_date_time", "map".
std::string_view value_kind_name(ValueKind kind) noexcept;
// Every kind's wire name, in kind order.
std::span<const std::string_view> value_kind_names() noexcept;

// Nanoseconds since local midnight and the zone's offset east of UTC.
struct ZonedTime {
  std::int64_t nanos = 0;
  std::int32_t offset_seconds = 0;
  friend bool operator==(const ZonedTime&, const ZonedTime&) = default;
};

// Wall-clock seconds since 1970-01-01T00:00:00 and nanoseconds within the second.
struct LocalDateTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  friend bool operator==(const LocalDateTime&, const LocalDateTime&) = default;
};

// The instant as seconds since the epoch in UTC, nanoseconds within the second
// and the zone's name.
struct ZonedDateTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  SharedText timezone;
  friend bool operator==(const ZonedDateTime&, const ZonedDateTime&) = default;
};

// Calendar parts kept apart: a month is not thirty days.
struct Duration {
  std::int64_t months = 0;
  std::int64_t days = 0;
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  friend bool operator==(const Duration&, const Duration&) = default;
};

// A property value. Ranges are not checked: the value keeps what its producer
// gave. Reading a payload of another kind is a programming error (panic).
class ScalarValue {
 public:
  ScalarValue() noexcept { p_.w = {0, 0, 0}; }
  ScalarValue(const ScalarValue& o) noexcept { copy_from(o); }
  ScalarValue(ScalarValue&& o) noexcept {
    std::memcpy(static_cast<void*>(this), &o, sizeof(ScalarValue));
    o.kind_ = ValueKind::Null;
  }
  ScalarValue& operator=(const ScalarValue& o) noexcept {
    if (this != &o) {
      destroy();
      copy_from(o);
    }
    return *this;
  }
  ScalarValue& operator=(ScalarValue&& o) noexcept {
    if (this != &o) {
      destroy();
      std::memcpy(static_cast<void*>(this), &o, sizeof(ScalarValue));
      o.kind_ = ValueKind::Null;
    }
    return *this;
  }
  ~ScalarValue() { destroy(); }

  static ScalarValue null() noexcept { return ScalarValue(); }
  static ScalarValue boolean(bool b) noexcept {
    ScalarValue v(ValueKind::Boolean);
    v.small_ = b ? 1 : 0;
    return v;
  }
  static ScalarValue integer(std::int64_t i) noexcept { return word(ValueKind::Integer, i); }
  static ScalarValue float_(double d) noexcept {
    ScalarValue v(ValueKind::Float);
    v.p_.f = d;
    return v;
  }
  static ScalarValue string(SharedText text) noexcept { return buffer(ValueKind::String, std::move(text)); }
  static ScalarValue string(std::string_view text) { return buffer(ValueKind::String, SharedText::copy_of(text)); }
  static ScalarValue bytes(SharedBytes bytes) noexcept { return buffer(ValueKind::Bytes, std::move(bytes)); }
  static ScalarValue bytes(std::span<const std::uint8_t> bytes) {
    return buffer(ValueKind::Bytes, SharedBytes::copy_of(bytes));
  }
  static ScalarValue date(std::int64_t epoch_day) noexcept { return word(ValueKind::Date, epoch_day); }
  static ScalarValue local_time(std::int64_t nanos) noexcept { return word(ValueKind::LocalTime, nanos); }
  static ScalarValue zoned_time(ZonedTime t) noexcept {
    ScalarValue v = word(ValueKind::ZonedTime, t.nanos);
    v.small_ = static_cast<std::uint32_t>(t.offset_seconds);
    return v;
  }
  static ScalarValue local_date_time(LocalDateTime t) noexcept {
    ScalarValue v = word(ValueKind::LocalDateTime, t.seconds);
    v.small_ = t.nanos;
    return v;
  }
  static ScalarValue zoned_date_time(ZonedDateTime t) noexcept {
    ScalarValue v(ValueKind::ZonedDateTime);
    new (&v.p_.zdt) Zdt{t.seconds, std::move(t.timezone)};
    v.small_ = t.nanos;
    return v;
  }
  static ScalarValue duration(Duration d) noexcept {
    ScalarValue v(ValueKind::Duration);
    v.p_.w = {d.months, d.days, d.seconds};
    v.small_ = static_cast<std::uint32_t>(d.nanos);
    return v;
  }
  static ScalarValue list(DocumentList l) noexcept {
    ScalarValue v(ValueKind::List);
    new (&v.p_.list) DocumentList(std::move(l));
    return v;
  }
  static ScalarValue map(DocumentMap m) noexcept {
    ScalarValue v(ValueKind::Map);
    new (&v.p_.map) DocumentMap(std::move(m));
    return v;
  }

  ValueKind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == ValueKind::Null; }

  bool as_boolean() const {
    expect(ValueKind::Boolean);
    return small_ != 0;
  }
  std::int64_t as_integer() const {
    expect(ValueKind::Integer);
    return p_.w.a;
  }
  double as_float() const {
    expect(ValueKind::Float);
    return p_.f;
  }
  const SharedText& as_string() const {
    expect(ValueKind::String);
    return p_.buf;
  }
  const SharedBytes& as_bytes() const {
    expect(ValueKind::Bytes);
    return p_.buf;
  }
  std::int64_t as_date() const {
    expect(ValueKind::Date);
    return p_.w.a;
  }
  std::int64_t as_local_time() const {
    expect(ValueKind::LocalTime);
    return p_.w.a;
  }
  ZonedTime as_zoned_time() const {
    expect(ValueKind::ZonedTime);
    return {p_.w.a, static_cast<std::int32_t>(small_)};
  }
  LocalDateTime as_local_date_time() const {
    expect(ValueKind::LocalDateTime);
    return {p_.w.a, small_};
  }
  // Copies the zone name's reference; `zone_name` reads it without that.
  ZonedDateTime as_zoned_date_time() const {
    expect(ValueKind::ZonedDateTime);
    return {p_.zdt.seconds, small_, p_.zdt.timezone};
  }
  const SharedText& zone_name() const {
    expect(ValueKind::ZonedDateTime);
    return p_.zdt.timezone;
  }
  Duration as_duration() const {
    expect(ValueKind::Duration);
    return {p_.w.a, p_.w.b, p_.w.c, static_cast<std::int32_t>(small_)};
  }
  const DocumentList& as_list() const {
    expect(ValueKind::List);
    return p_.list;
  }
  const DocumentMap& as_map() const {
    expect(ValueKind::Map);
    return p_.map;
  }

  // Identity of stored values: kinds must match; NaN equals NaN and 0.0 equals
  // -0.0; shared payloads compare by bytes; zones by their exact text.
  friend bool operator==(const ScalarValue& a, const ScalarValue& b) noexcept;

  // Writes the durable CBOR envelope (types/value_serialization.h), so that record
  // writers can pass a value to Encoder::write_field.
  Result<void> encode(cbor::Encoder& enc) const;

 private:
  struct Words {
    std::int64_t a, b, c;
  };
  struct Zdt {
    std::int64_t seconds;
    SharedText timezone;
  };
  union Payload {
    Payload() noexcept {}
    ~Payload() {}
    Words w;
    double f;
    SharedBytes buf;  // String, Bytes
    DocumentList list;
    DocumentMap map;
    Zdt zdt;
  };

  explicit ScalarValue(ValueKind k) noexcept : kind_(k) { p_.w = {0, 0, 0}; }
  static ScalarValue word(ValueKind k, std::int64_t i) noexcept {
    ScalarValue v(k);
    v.p_.w.a = i;
    return v;
  }
  static ScalarValue buffer(ValueKind k, SharedBytes b) noexcept {
    ScalarValue v(k);
    new (&v.p_.buf) SharedBytes(std::move(b));
    return v;
  }

  void expect(ValueKind k) const {
    if (kind_ != k) wrong_kind(k);
  }
  [[noreturn]] void wrong_kind(ValueKind wanted) const;

  void copy_from(const ScalarValue& o) noexcept {
    std::memcpy(static_cast<void*>(this), &o, sizeof(ScalarValue));
    switch (kind_) {
      case ValueKind::String:
      case ValueKind::Bytes: new (&p_.buf) SharedBytes(o.p_.buf); break;
      case ValueKind::List: new (&p_.list) DocumentList(o.p_.list); break;
      case ValueKind::Map: new (&p_.map) DocumentMap(o.p_.map); break;
      case ValueKind::ZonedDateTime: new (&p_.zdt.timezone) SharedText(o.p_.zdt.timezone); break;
      default: break;
    }
  }
  void destroy() noexcept {
    switch (kind_) {
      case ValueKind::String:
      case ValueKind::Bytes: p_.buf.~SharedBytes(); break;
      case ValueKind::List: p_.list.~DocumentList(); break;
      case ValueKind::Map: p_.map.~DocumentMap(); break;
      case ValueKind::ZonedDateTime: p_.zdt.~Zdt(); break;
      default: break;
    }
    kind_ = ValueKind::Null;
  }

  ValueKind kind_ = ValueKind::Null;
  // Boolean; ZonedTime.offset_seconds, the nanos of LocalDateTime,
  // ZonedDateTime and Duration (bit patterns of their own widths).
  std::uint32_t small_ = 0;
  Payload p_;
};

static_assert(sizeof(ScalarValue) == 32);

}  // namespace qv::types

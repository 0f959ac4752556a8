#pragma once
// The CBOR codec (RFC 8949) of every durable record: the write-ahead log,
// snapshots and retained replies.
//
// Writing. One `Encoder` type serves every sink, so a record writer is a plain
// function `Result<void> write(Encoder&, const Record&)`:
//   std::vector<std::uint8_t> out;
//   Encoder enc(out);                        // appends to `out`, never fails
//   QV_CHECK(enc.write_map_head(2));
//   QV_CHECK(enc.write_field("term", b.term));
//   QV_CHECK(enc.write_field("index", b.index));
// `StreamEncoder` writes into a file or any byte consumer through a buffer
// (call `flush()` at the end); `BoundedEncoding` (types/bounded_encoding.h)
// refuses a write that would pass its bound. The writers stop at the first
// failed write and return it; bytes already written stay in the sink.
// Heads take their shortest form, lengths are definite, floats take the
// narrowest width that gives back all 64 bits, and no tag is written except
// the bignum of a 128-bit map key from 2^64 on (`write_u128`).
//
// Reading, two paths:
// - `Decoder` pulls items "by expected kind" from a byte buffer or from a
//   length-limited input stream (`read_u64`, `read_text`, `begin_array` …).
//   It skips tags in front of items, accepts indefinite lengths, spends one
//   level of its nesting budget (256 unless told) per array or map being read
//   and gives it back at the end. `read_fields` reads a record map:
//     std::optional<std::uint64_t> term, index;
//     static constexpr std::string_view kNames[] = {"term", "index"};
//     auto seen = QV_TRY(read_fields(d, kNames, [&](std::size_t f) -> DecodeResult<void> {
//       (f == 0 ? term : index) = QV_TRY(d.read_u64());
//       return {};
//     }));
//     QV_CHECK(require_fields(seen, kNames, 0b11));   // "missing field `term`"
// - `decode_item` decodes a whole buffer into a tree of generic `Item`s
//   first (log records); `item_u64`, `item_fields`, `item_enum` … read
//   records from items with the same messages.
// Failures are `DecodeError`s; their texts follow the usual forms
// ("invalid type: string \"a\", expected u64", "duplicate field `term`",
// "missing field `index`", "unknown variant `x`, expected one of `A`, `B`, `C`").
// An `Error` converts implicitly into a `DecodeError` whose text is the
// error's display form, so `QV_TRY` on a `Result<T>` works inside a reader.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "types/error.h"

namespace qv::types::cbor {

using u128 = unsigned __int128;

enum class Major : std::uint8_t {
  Unsigned = 0,
  Negative = 1,
  Bytes = 2,
  Text = 3,
  Array = 4,
  Map = 5,
  Tag = 6,
  Simple = 7
};

inline constexpr std::uint8_t kFalse = 20;
inline constexpr std::uint8_t kTrue = 21;
inline constexpr std::uint8_t kNull = 22;
inline constexpr std::uint8_t kUndefined = 23;
inline constexpr std::uint64_t kTagBigPos = 2;
inline constexpr std::uint64_t kTagBigNeg = 3;
inline constexpr std::size_t kDefaultNesting = 256;
inline constexpr std::size_t kScratchBytes = 4096;

// A byte sequence written as an array of unsigned integers, one per byte (the
// durable form of payloads, digests and document bytes); never a byte string.
struct ByteArray {
  std::span<const std::uint8_t> bytes;
};

// ---------------------------------------------------------------------------
// Writing

class Encoder {
 public:
  // Appends to `out`; never fails.
  explicit Encoder(std::vector<std::uint8_t>& out) noexcept : out_(&out) {}
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  virtual ~Encoder() = default;

  // One write of n bytes: appended whole or refused whole.
  Result<void> write_raw(const void* data, std::size_t n) {
    if (out_ == nullptr) {
      if (n <= static_cast<std::size_t>(end_ - cur_)) [[likely]] {
        put(data, n);
        return {};
      }
      return overflow(static_cast<const std::uint8_t*>(data), n);
    }
    if (n <= room()) [[likely]] {
      append(data, n);
      return {};
    }
    return overflow(static_cast<const std::uint8_t*>(data), n);
  }
  Result<void> write_raw(std::span<const std::uint8_t> bytes) { return write_raw(bytes.data(), bytes.size()); }

  // A head in shortest form: the initial byte, then its argument bytes (two
  // writes when the sink is nearly full, so a bounded sink keeps the first).
  Result<void> write_head(Major major, std::uint64_t arg) {
    std::uint8_t buf[9];
    std::size_t n = encode_head(buf, major, arg);
    return write_encoded_head(buf, n);
  }
  Result<void> write_uint(std::uint64_t v) { return write_head(Major::Unsigned, v); }
  Result<void> write_int(std::int64_t v) {
    return v >= 0 ? write_head(Major::Unsigned, static_cast<std::uint64_t>(v))
                  : write_head(Major::Negative, ~static_cast<std::uint64_t>(v));
  }
  // A 128-bit unsigned map key: an integer below 2^64, else tag 2 over the
  // big-endian bytes without leading zeros.
  Result<void> write_u128(u128 v);
  Result<void> write_bool(bool b) { return write_simple(b ? kTrue : kFalse); }
  Result<void> write_null() { return write_simple(kNull); }
  Result<void> write_simple(std::uint8_t v) {
    if (v < 24) {
      std::uint8_t b = static_cast<std::uint8_t>(0xE0 | v);
      return write_raw(&b, 1);
    }
    return write_head(Major::Simple, v);
  }
  // Half, single or double precision: the narrowest that gives back all 64 bits.
  Result<void> write_float(double v) {
    std::uint8_t buf[9];
    std::size_t n = encode_float(buf, v);
    return write_encoded_head(buf, n);
  }
  Result<void> write_text(std::string_view s) {
    QV_CHECK(write_head(Major::Text, s.size()));
    if (s.empty()) return {};
    return write_raw(s.data(), s.size());
  }
  // A CBOR byte string (UUIDs); other byte sequences use `write_byte_array`.
  Result<void> write_bytes(std::span<const std::uint8_t> b) {
    QV_CHECK(write_head(Major::Bytes, b.size()));
    if (b.empty()) return {};
    return write_raw(b.data(), b.size());
  }
  // An array head, then each byte as an unsigned integer.
  Result<void> write_byte_array(std::span<const std::uint8_t> b);
  Result<void> write_array_head(std::uint64_t n) { return write_head(Major::Array, n); }
  Result<void> write_map_head(std::uint64_t n) { return write_head(Major::Map, n); }
  Result<void> write_tag(std::uint64_t tag) { return write_head(Major::Tag, tag); }

  // One value by its C++ type: bool, integers (by sign), floating point,
  // text, ByteArray, std::optional (null when empty), std::nullopt, a type
  // with `Result<void> encode(Encoder&) const`, or a callable taking Encoder&.
  template <typename T>
  Result<void> write_value(const T& v);
  // A record field: the key as text, then the value.
  template <typename T>
  Result<void> write_field(std::string_view key, const T& v) {
    QV_CHECK(write_text(key));
    return write_value(v);
  }

  // Byte layout helpers: write into `out` (9 bytes of room), return the length.
  static std::size_t encode_head(std::uint8_t* out, Major major, std::uint64_t arg) noexcept {
    std::uint8_t m = static_cast<std::uint8_t>(static_cast<std::uint8_t>(major) << 5);
    if (arg < 24) {
      out[0] = static_cast<std::uint8_t>(m | arg);
      return 1;
    }
    if (arg <= 0xFF) {
      out[0] = static_cast<std::uint8_t>(m | 24);
      out[1] = static_cast<std::uint8_t>(arg);
      return 2;
    }
    if (arg <= 0xFFFF) {
      out[0] = static_cast<std::uint8_t>(m | 25);
      store_be16(out + 1, static_cast<std::uint16_t>(arg));
      return 3;
    }
    if (arg <= 0xFFFFFFFFu) {
      out[0] = static_cast<std::uint8_t>(m | 26);
      store_be32(out + 1, static_cast<std::uint32_t>(arg));
      return 5;
    }
    out[0] = static_cast<std::uint8_t>(m | 27);
    store_be64(out + 1, arg);
    return 9;
  }
  static std::size_t encode_float(std::uint8_t* out, double v) noexcept;

 protected:
  // For sinks that manage their own vector; `out` must outlive the encoder.
  // With a null `out` the sink manages raw memory instead: writes go to
  // [cur_, end_), and what does not fit there goes to overflow().
  Encoder(std::vector<std::uint8_t>* out, std::uint64_t limit) noexcept : out_(out), limit_(limit) {}
  void set_output(std::vector<std::uint8_t>* out) noexcept { out_ = out; }
  // Called when a write does not fit below the limit.
  virtual Result<void> overflow(const std::uint8_t* data, std::size_t n);
  std::size_t room() const noexcept { return limit_ - out_->size(); }
  void append(const void* data, std::size_t n) {
    auto p = static_cast<const std::uint8_t*>(data);
    if (n == 1) {
      out_->push_back(*p);
    } else {
      out_->insert(out_->end(), p, p + n);
    }
  }

  // Raw mode: n bytes at cur_, the caller has checked the room. Short runs
  // (heads, keys) are copied inline, as two overlapping words where they can.
  void put(const void* data, std::size_t n) noexcept {
    const auto* p = static_cast<const std::uint8_t*>(data);
    if (n >= 8) {
      if (n <= 16) {
        std::uint64_t a, b;
        std::memcpy(&a, p, 8);
        std::memcpy(&b, p + n - 8, 8);
        std::memcpy(cur_, &a, 8);
        std::memcpy(cur_ + n - 8, &b, 8);
      } else {
        std::memcpy(cur_, p, n);
      }
    } else if (n >= 4) {
      std::uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      std::memcpy(cur_, &a, 4);
      std::memcpy(cur_ + n - 4, &b, 4);
    } else {
      for (std::size_t i = 0; i < n; ++i) cur_[i] = p[i];
    }
    cur_ += n;
  }

  std::vector<std::uint8_t>* out_;
  std::uint64_t limit_ = UINT64_MAX;
  std::uint8_t* cur_ = nullptr;
  std::uint8_t* end_ = nullptr;

 private:
  Result<void> write_encoded_head(const std::uint8_t* buf, std::size_t n) {
    if (out_ == nullptr) {
      if (n <= static_cast<std::size_t>(end_ - cur_)) [[likely]] {
        put(buf, n);
        return {};
      }
      QV_CHECK(write_raw(buf, 1));
      if (n == 1) return {};
      return write_raw(buf + 1, n - 1);
    }
    if (n <= room()) [[likely]] {
      append(buf, n);
      return {};
    }
    QV_CHECK(write_raw(buf, 1));
    if (n == 1) return {};
    return write_raw(buf + 1, n - 1);
  }
  static void store_be16(std::uint8_t* p, std::uint16_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
  }
  static void store_be32(std::uint8_t* p, std::uint32_t v) noexcept {
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
  }
  static void store_be64(std::uint8_t* p, std::uint64_t v) noexcept {
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
  }
};

// Writes through a 64 KiB buffer into a byte consumer (a file); its only
// failure is a failed write of the consumer. Call `flush()` when done: the
// destructor discards what was not flushed.
class StreamEncoder final : public Encoder {
 public:
  using WriteFn = std::function<Result<void>(std::span<const std::uint8_t>)>;
  static constexpr std::size_t kBufferBytes = 65536;

  explicit StreamEncoder(WriteFn write);
  // Writes into an open file descriptor; a failed write() is Error::from_errno.
  explicit StreamEncoder(int fd);

  Result<void> flush();
  // Bytes handed to the consumer plus bytes buffered.
  std::uint64_t bytes_written() const noexcept { return flushed_ + buffer_.size(); }

 protected:
  Result<void> overflow(const std::uint8_t* data, std::size_t n) override;

 private:
  WriteFn write_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t flushed_ = 0;
};

// ---------------------------------------------------------------------------
// Decoding errors and messages

class DecodeError {
 public:
  enum class Kind : std::uint8_t {
    Io,            // the input stream failed
    EndOfInput,    // the input ended inside an item
    Syntax,        // a malformed item
    Semantic,      // a well-formed item that the reader does not accept
    NestingLimit,  // the nesting budget is exhausted
  };

  // An Error raised inside a reader: its display form, with no byte position.
  DecodeError(const Error& e) : kind_(Kind::Semantic), message_(e.display()) {}  // NOLINT: implicit on purpose
  DecodeError(Error&& e) : kind_(Kind::Semantic), message_(e.display()) {}       // NOLINT

  static DecodeError io(std::string message) { return DecodeError(Kind::Io, std::move(message), std::nullopt); }
  static DecodeError end_of_input(std::uint64_t offset) {
    return DecodeError(Kind::EndOfInput, "unexpected end of input", offset);
  }
  static DecodeError syntax(std::uint64_t offset, std::string message) {
    return DecodeError(Kind::Syntax, std::move(message), offset);
  }
  static DecodeError semantic(std::string message, std::optional<std::uint64_t> offset = std::nullopt) {
    return DecodeError(Kind::Semantic, std::move(message), offset);
  }
  static DecodeError nesting_limit(std::uint64_t offset) {
    return DecodeError(Kind::NestingLimit, "nesting limit exceeded", offset);
  }

  Kind kind() const noexcept { return kind_; }
  // The bare text: for semantic errors exactly what records quote.
  const std::string& message() const noexcept { return message_; }
  std::optional<std::uint64_t> offset() const noexcept { return offset_; }
  // What a caller quotes as the detail: the message, and for malformed input
  // also where it was found.
  std::string describe() const;

  friend bool operator==(const DecodeError&, const DecodeError&) = default;

 private:
  DecodeError(Kind kind, std::string message, std::optional<std::uint64_t> offset)
      : kind_(kind), message_(std::move(message)), offset_(offset) {}
  Kind kind_;
  std::string message_;
  std::optional<std::uint64_t> offset_;
};

template <typename T>
using DecodeResult = std::expected<T, DecodeError>;

inline std::unexpected<DecodeError> fail_decode(DecodeError e) { return std::unexpected<DecodeError>(std::move(e)); }

// What a reader found, as messages describe it: "integer `5`", "string \"a\"",
// "floating point `1.5`", "boolean `true`", "null", "sequence", "map" …
struct Unexpected {
  enum class Kind : std::uint8_t {
    Bool,
    Unsigned,
    Signed,
    Float,
    Str,
    Bytes,
    Seq,
    Map,
    Null,
    Undefined,
    Unit,
    UnitVariant,
    Other
  };
  Kind kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  bool b = false;
  std::string_view text;  // Str: the text; Other: the description

  static Unexpected boolean(bool v) { return {Kind::Bool, 0, 0, 0, v, {}}; }
  static Unexpected unsigned_(std::uint64_t v) { return {Kind::Unsigned, v, 0, 0, false, {}}; }
  static Unexpected signed_(std::int64_t v) { return {Kind::Signed, 0, v, 0, false, {}}; }
  static Unexpected float_(double v) { return {Kind::Float, 0, 0, v, false, {}}; }
  static Unexpected str(std::string_view s) { return {Kind::Str, 0, 0, 0, false, s}; }
  static Unexpected simple(Kind k) { return {k, 0, 0, 0, false, {}}; }
  static Unexpected other(std::string_view what) { return {Kind::Other, 0, 0, 0, false, what}; }

  std::string to_string() const;
};

// "invalid type: <found>, expected <expected>"
DecodeError invalid_type(const Unexpected& found, std::string_view expected);
// "invalid value: <found>, expected <expected>"
DecodeError invalid_value(const Unexpected& found, std::string_view expected);
// "invalid length <len>, expected <expected>"
DecodeError invalid_length(std::uint64_t len, std::string_view expected);
// "unknown variant `x`, expected `A`" / "`A` or `B`" / "one of `A`, `B`, `C`"
DecodeError unknown_variant(std::string_view name, std::span<const std::string_view> expected);
// "unknown field `x`, expected …" in the same forms
DecodeError unknown_field(std::string_view name, std::span<const std::string_view> expected);
DecodeError duplicate_field(std::string_view name);  // "duplicate field `x`"
DecodeError missing_field(std::string_view name);    // "missing field `x`"
DecodeError custom(std::string message);

// UTF-8 validation (text strings must hold valid UTF-8).
bool valid_utf8(std::string_view s) noexcept;
// Shows bytes as text, invalid UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

// ---------------------------------------------------------------------------
// Stream reader

// One item head as it comes from the input.
struct Header {
  enum class Kind : std::uint8_t { Unsigned, Negative, Bytes, Text, Array, Map, Tag, Simple, Float, Break };
  Kind kind;
  bool indefinite = false;  // Bytes, Text, Array, Map without a length
  std::uint64_t arg = 0;    // the value, length, tag number or simple value
  double f = 0;             // Float

  // How messages describe the item this head starts.
  Unexpected unexpected() const;
};

namespace detail {
struct ItemArena;
}  // namespace detail

// Names of a record's fields or an enumeration's variants, in declaration order.
using Names = std::span<const std::string_view>;
// The fields that came, bit i for field i (records have at most 64 fields).
using FieldMask = std::uint64_t;

class Decoder {
 public:
  // Returns the bytes read into `buf` (fewer at the end, 0 at end of input).
  using ReadFn = std::function<Result<std::size_t>(std::span<std::uint8_t> buf)>;

  // Over a byte buffer that outlives the decoder.
  explicit Decoder(std::span<const std::uint8_t> bytes, std::size_t nesting = kDefaultNesting);
  // The decoder keeps a view: a temporary buffer would dangle.
  explicit Decoder(std::vector<std::uint8_t>&&, std::size_t = kDefaultNesting) = delete;
  // Over an input stream of which at most `limit` bytes are read.
  Decoder(ReadFn read, std::uint64_t limit, std::size_t nesting = kDefaultNesting);
  static Decoder from_fd(int fd, std::uint64_t limit, std::size_t nesting = kDefaultNesting);
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) = delete;
  ~Decoder();

  // Position of the next unread byte from the start of the input.
  std::uint64_t offset() const noexcept { return base_ + static_cast<std::uint64_t>(cur_ - begin_); }
  std::size_t nesting_left() const noexcept { return budget_; }

  // --- Heads
  DecodeResult<Header> pull() {
    // Definite heads with their argument in the window: no call.
    if (!peeked_ && end_ - cur_ >= 9) [[likely]] {
      const std::uint8_t b = *cur_;
      const std::uint8_t info = b & 31;
      const std::uint8_t major = b >> 5;
      if (info < 28 && major < 7) {
        Header h{static_cast<Header::Kind>(major)};
        cur_ += load_arg(cur_, info, h.arg);
        return h;
      }
    }
    return pull_slow();
  }
  // Like pull, but tags are skipped.
  DecodeResult<Header> pull_untagged();
  // Makes `h` the next head that pull returns (one head of look-ahead).
  void push_back(const Header& h);
  DecodeResult<Header> peek();
  // Reads the body of a text or byte string head (definite or indefinite,
  // chunks joined). The view is valid until the next call on the decoder.
  DecodeResult<std::string_view> read_string_body(const Header& h);

  // --- Nesting budget: each array or map being read takes one level.
  DecodeResult<void> enter();
  void leave() noexcept { ++budget_; }

  // --- By expected kind (tags in front are skipped)
  // Integers: unsigned, negative, or a bignum (tag 2/3) of at most 16
  // significant bytes. "unexpected negative integer" for an unsigned type,
  // "integer too large" beyond 64 bits, "invalid value: integer `n`, expected
  // u32" beyond a narrower type; anything else "invalid type: …, expected integer".
  DecodeResult<std::uint64_t> read_u64() { return read_unsigned(UINT64_MAX, "u64"); }
  DecodeResult<std::uint32_t> read_u32() { return narrow<std::uint32_t>(read_unsigned(UINT32_MAX, "u32")); }
  DecodeResult<std::uint16_t> read_u16() { return narrow<std::uint16_t>(read_unsigned(UINT16_MAX, "u16")); }
  DecodeResult<std::uint8_t> read_u8() { return narrow<std::uint8_t>(read_unsigned(UINT8_MAX, "u8")); }
  DecodeResult<std::int64_t> read_i64() { return read_signed(INT64_MIN, INT64_MAX, "i64"); }
  DecodeResult<std::int32_t> read_i32() { return narrow<std::int32_t>(read_signed(INT32_MIN, INT32_MAX, "i32")); }
  DecodeResult<std::int16_t> read_i16() { return narrow<std::int16_t>(read_signed(INT16_MIN, INT16_MAX, "i16")); }
  // A 128-bit unsigned map key.
  DecodeResult<u128> read_u128();
  // Any integer: negative flag and raw argument (value = negative ? -1 - raw : raw).
  DecodeResult<std::pair<bool, u128>> read_integer();
  DecodeResult<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view type) {
    std::uint64_t v;
    std::size_t n = fast_head(0, v);
    if (n && v <= max) [[likely]] {
      cur_ += n;
      return v;
    }
    return read_unsigned_slow(max, type);
  }
  DecodeResult<std::int64_t> read_signed(std::int64_t min, std::int64_t max, std::string_view type) {
    std::uint64_t v;
    if (std::size_t n = fast_head(0, v); n && v <= static_cast<std::uint64_t>(max)) [[likely]] {
      cur_ += n;
      return static_cast<std::int64_t>(v);
    }
    if (std::size_t n = fast_head(1, v); n && v <= static_cast<std::uint64_t>(-1 - min)) {
      cur_ += n;
      return -1 - static_cast<std::int64_t>(v);
    }
    return read_signed_slow(min, max, type);
  }

  DecodeResult<bool> read_bool();   // "expected bool"
  DecodeResult<double> read_f64();  // any float width, exactly widened; else invalid type "float"
  DecodeResult<void> read_null();   // null or undefined; else invalid type "unit"
  // Text (views valid until the next call): "str"; bytes: "bytes";
  // key or name as text or bytes: "str or bytes".
  DecodeResult<std::string_view> read_text() {
    if (const std::string_view v = fast_string(false); v.data() != nullptr) [[likely]]
      return v;
    return read_text_slow();
  }
  DecodeResult<std::string_view> read_bytes();
  DecodeResult<std::string_view> read_str_or_bytes() {
    if (const std::string_view v = fast_string(true); v.data() != nullptr) [[likely]]
      return v;
    return read_str_or_bytes_slow();
  }

  // Arrays and maps: begin takes a nesting level (invalid type "array" /
  // "map" for another item); `next` answers whether an element (entry)
  // follows and gives the level back once the container is done.
  struct Seq {
    std::uint64_t remaining = 0;
    bool indefinite = false;
    bool done = false;
    std::optional<std::uint64_t> size() const {
      return indefinite ? std::nullopt : std::optional<std::uint64_t>(remaining);
    }
  };
  DecodeResult<Seq> begin_array();
  DecodeResult<Seq> begin_map();
  DecodeResult<Seq> begin_container(const Header& h);  // after pulling an Array or Map head
  DecodeResult<bool> next(Seq& s) {
    if (!s.indefinite && s.remaining > 0) [[likely]] {
      --s.remaining;
      return true;
    }
    return next_slow(s);
  }

  // The unread bytes in place, at least `n` of them while the input holds
  // that many (none while a head is pushed back): a reader of one fixed,
  // known form parses them itself and moves past with `advance`, leaving
  // anything else (and every error) to the readers above.
  std::span<const std::uint8_t> window(std::size_t n) {
    if (peeked_) return {};
    (void)ensure(n);
    return {cur_, static_cast<std::size_t>(end_ - cur_)};
  }
  void advance(std::size_t n) noexcept { cur_ += n; }

  // Skips one whole item (without recursion; nested arrays and maps spend
  // the nesting budget while they are skipped).
  DecodeResult<void> skip();
  // The next item as a generic tree.
  DecodeResult<class Item> read_item();
  // Fails unless all input has been read.
  DecodeResult<void> expect_end();

 private:
  // Peeks a definite head of the given major type when it is wholly in the
  // window and nothing is peeked; returns its length (0: not that head).
  // A definite text (or, when asked, byte string) whose head and body are in
  // the window, text in ASCII: taken without a call. A view without data
  // (nothing read) for
  // anything else, which the full reader then handles, errors included.
  std::string_view fast_string(bool bytes_too) {
    if (peeked_ || end_ - cur_ < 9) return {};
    const std::uint8_t b = *cur_;
    const std::uint8_t major = b >> 5;
    const std::uint8_t info = b & 31;
    if ((major != 3 && !(bytes_too && major == 2)) || info > 24) return {};
    const std::size_t head = info < 24 ? 1 : 2;
    const std::size_t n = info < 24 ? info : cur_[1];
    if (static_cast<std::size_t>(end_ - cur_) - head < n) return {};
    const std::uint8_t* body = cur_ + head;
    if (major == 3) {
      std::size_t i = 0;
      for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, body + i, 8);
        if (w & 0x8080808080808080ull) return {};
      }
      for (; i < n; ++i) {
        if (body[i] & 0x80) return {};
      }
    }
    cur_ = body + n;
    return std::string_view(reinterpret_cast<const char*>(body), n);
  }
  DecodeResult<std::string_view> read_text_slow();
  DecodeResult<std::string_view> read_str_or_bytes_slow();

  std::size_t fast_head(std::uint8_t major, std::uint64_t& arg) const {
    if (peeked_ || end_ - cur_ < 9) return 0;
    const std::uint8_t b = *cur_;
    if ((b >> 5) != major || (b & 31) >= 28) return 0;
    return load_arg(cur_, b & 31, arg);
  }
  // The argument of the head at p (all its bytes present); returns the head's length.
  static std::size_t load_arg(const std::uint8_t* p, std::uint8_t info, std::uint64_t& arg) {
    if (info < 24) {
      arg = info;
      return 1;
    }
    switch (info) {
      case 24: arg = p[1]; return 2;
      case 25: arg = (std::uint64_t{p[1]} << 8) | p[2]; return 3;
      case 26: {
        std::uint32_t x;
        std::memcpy(&x, p + 1, 4);
        arg = __builtin_bswap32(x);
        return 5;
      }
      default: {
        std::uint64_t x;
        std::memcpy(&x, p + 1, 8);
        arg = __builtin_bswap64(x);
        return 9;
      }
    }
  }
  DecodeResult<Header> pull_slow();
  DecodeResult<bool> next_slow(Seq& s);
  DecodeResult<std::uint64_t> read_unsigned_slow(std::uint64_t max, std::string_view type);
  DecodeResult<std::int64_t> read_signed_slow(std::int64_t min, std::int64_t max, std::string_view type);
  template <typename T, typename R>
  static DecodeResult<T> narrow(R&& r) {
    if (!r) return std::unexpected(std::move(r).error());
    return static_cast<T>(*r);
  }
  bool ensure(std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) >= n) [[likely]]
      return true;
    return refill(n);
  }
  bool refill(std::size_t n);
  DecodeError eof() const { return io_error_ ? *io_error_ : DecodeError::end_of_input(offset()); }
  DecodeResult<std::string_view> take(std::size_t n);
  DecodeResult<std::pair<bool, u128>> integer_from(Header h);
  // A definite array of n unsigned integers below 256 in the window, packed
  // and built at `out` (raw storage; longer runs in `arena`, or on the heap
  // without one); false (nothing read) when the next n elements are not all such.
  bool read_small_uints(std::uint64_t n, Item* out, detail::ItemArena* arena);

  const std::uint8_t* begin_ = nullptr;
  const std::uint8_t* cur_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  std::uint64_t base_ = 0;  // input offset of begin_
  ReadFn read_;
  std::uint64_t unread_ = 0;  // stream bytes left under the limit
  std::vector<std::uint8_t> window_;
  std::string scratch_;
  std::optional<Header> peeked_;
  std::optional<DecodeError> io_error_;
  std::size_t budget_;
};

// Reads a record map (tags skipped, any length form, keys as text or bytes, in
// any order). For each key that names a field, `on_field(index)` must read the
// value; other keys are skipped with their value; a field given twice fails
// with "duplicate field `x`". Returns the fields that came.
template <typename F>
DecodeResult<FieldMask> read_fields(Decoder& d, Names names, F&& on_field);
// "missing field `x`" for the first field of `required` (in declaration
// order) that is not in `seen`.
DecodeResult<void> require_fields(FieldMask seen, Names names, FieldMask required);
// The index of a variant or field name; "unknown variant …" otherwise.
DecodeResult<std::size_t> variant_index(std::string_view name, Names names);
// Byte sequences in their durable form, an array of unsigned integers 0 to 255
// (elements out of range: "invalid value: integer `256`, expected u8"); the
// stream reader also takes a byte string, definite or indefinite. Room is
// reserved from a declared length for at most 1 MiB.
DecodeResult<std::vector<std::uint8_t>> read_byte_array(Decoder& d);
DecodeResult<std::vector<std::uint8_t>> item_byte_array(const Item& it);  // an array only ("a sequence")

// An externally tagged enumeration: a name (text or bytes) for a variant
// without data, or a map of one entry name → payload. Calls
// `on_variant(index, has_payload)`, which must read the payload when there
// is one. Another item fails with invalid type "enum".
template <typename F>
DecodeResult<void> read_enum(Decoder& d, Names names, F&& on_variant);

// ---------------------------------------------------------------------------
// Buffered items

// A node of the buffered tree: 24 bytes. Scalars and strings of up to 16
// bytes live in the node. A decoded tree keeps everything else (children of
// arrays, maps and tags, longer strings) in one arena that its root owns, so
// it is built without an allocation per container and freed in one pass over
// a few blocks; trees built by hand (`array`, `map`, `tag`) hold one heap
// block per node. An array whose elements are all unsigned integers below 256
// (the durable form of byte sequences) is kept as its bytes; its elements
// read as shared integer items, so readers see the same tree as for any
// other array.
class Item {
 public:
  enum class Kind : std::uint8_t { Integer, Bytes, Text, Array, Map, Tag, Bool, Null, Undefined, Simple, Float };

  // The elements of an array: a view over child items or over packed bytes.
  class Elements {
   public:
    class iterator {
     public:
      using value_type = Item;
      using difference_type = std::ptrdiff_t;
      using reference = const Item&;
      using pointer = const Item*;
      using iterator_category = std::forward_iterator_tag;
      iterator() noexcept = default;
      reference operator*() const noexcept { return packed_ ? Item::small(packed_[i_]) : items_[i_]; }
      pointer operator->() const noexcept { return &**this; }
      iterator& operator++() noexcept {
        ++i_;
        return *this;
      }
      iterator operator++(int) noexcept {
        iterator t = *this;
        ++i_;
        return t;
      }
      friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.i_ == b.i_; }

     private:
      friend class Elements;
      iterator(const Item* items, const std::uint8_t* packed, std::size_t i) noexcept
          : items_(items), packed_(packed), i_(i) {}
      const Item* items_ = nullptr;
      const std::uint8_t* packed_ = nullptr;
      std::size_t i_ = 0;
    };

    Elements() noexcept = default;
    std::size_t size() const noexcept { return n_; }
    bool empty() const noexcept { return n_ == 0; }
    const Item& operator[](std::size_t i) const noexcept { return packed_ ? Item::small(packed_[i]) : items_[i]; }
    const Item& front() const noexcept { return (*this)[0]; }
    const Item& back() const noexcept { return (*this)[n_ - 1]; }
    iterator begin() const noexcept { return {items_, packed_, 0}; }
    iterator end() const noexcept { return {items_, packed_, n_}; }
    // Set when every element is an unsigned integer below 256: their values.
    std::optional<std::span<const std::uint8_t>> packed() const noexcept {
      if (!packed_) return std::nullopt;
      return std::span<const std::uint8_t>(packed_, n_);
    }

   private:
    friend class Item;
    Elements(const Item* items, const std::uint8_t* packed, std::size_t n) noexcept
        : items_(items), packed_(packed), n_(n) {}
    const Item* items_ = nullptr;
    const std::uint8_t* packed_ = nullptr;
    std::size_t n_ = 0;
  };

  constexpr Item() noexcept : kind_(Kind::Null) {}
  constexpr Item(Item&& o) noexcept : u_(o.u_), kind_(o.kind_), flags_(o.flags_), len_(o.len_) { o.reset(); }
  Item& operator=(Item&& o) noexcept {
    if (this == &o) [[unlikely]]
      return *this;
    if (flags_ & kHeap) return assign_over_tree(std::move(o));
    u_ = o.u_;
    kind_ = o.kind_;
    flags_ = o.flags_;
    len_ = o.len_;
    o.reset();
    return *this;
  }
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;
  constexpr ~Item() {
    if (flags_ & kHeap) release();
  }

  static constexpr Item integer(bool negative, u128 raw) noexcept {
    Item it(Kind::Integer);
    it.flags_ = negative ? kNegative : 0;
    it.u_.w = {static_cast<std::uint64_t>(raw), static_cast<std::uint64_t>(raw >> 64)};
    return it;
  }
  static Item uint(std::uint64_t v) noexcept { return integer(false, v); }
  static Item int64(std::int64_t v) noexcept {
    return v >= 0 ? integer(false, static_cast<std::uint64_t>(v)) : integer(true, ~static_cast<std::uint64_t>(v));
  }
  static Item text(std::string_view s) { return string_item(Kind::Text, s); }
  static Item bytes(std::string_view b) { return string_item(Kind::Bytes, b); }
  static Item array(std::vector<Item> elems) { return container(Kind::Array, elems.data(), elems.size()); }
  // Keys and values alternate: k0, v0, k1, v1 …
  static Item map(std::vector<Item> keys_and_values) {
    return container(Kind::Map, keys_and_values.data(), keys_and_values.size());
  }
  static Item tag(std::uint64_t number, Item inner);
  static Item boolean(bool b) noexcept {
    Item it(Kind::Bool);
    it.u_.w.lo = b;
    return it;
  }
  static Item null() noexcept { return Item(Kind::Null); }
  static Item undefined() noexcept { return Item(Kind::Undefined); }
  static Item simple(std::uint8_t v) noexcept {
    Item it(Kind::Simple);
    it.u_.w.lo = v;
    return it;
  }
  static Item float_(double v) noexcept {
    Item it(Kind::Float);
    std::memcpy(&it.u_.w.lo, &v, 8);
    return it;
  }

  Kind kind() const noexcept { return kind_; }
  bool is(Kind k) const noexcept { return kind_ == k; }
  // Integer: value = negative() ? -1 - raw() : raw().
  bool negative() const noexcept { return (flags_ & kNegative) != 0; }
  u128 raw() const noexcept { return (u128(u_.w.hi) << 64) | u_.w.lo; }
  std::string_view str() const noexcept {  // Text or Bytes
    return {reinterpret_cast<const char*>(data()), size()};
  }
  std::span<const std::uint8_t> byte_span() const noexcept { return {data(), size()}; }
  Elements elements() const noexcept {  // Array
    if (flags_ & kPacked) return {nullptr, data(), size()};
    return {kids(), nullptr, kind_ == Kind::Array ? u_.ext.n : 0};
  }
  std::size_t map_size() const noexcept { return kind_ == Kind::Map ? u_.ext.n / 2 : 0; }
  const Item& key(std::size_t i) const noexcept { return kids()[2 * i]; }
  const Item& value(std::size_t i) const noexcept { return kids()[2 * i + 1]; }
  std::uint64_t tag_number() const noexcept { return u_.w.lo; }
  const Item& tagged() const noexcept { return *reinterpret_cast<const Item*>(u_.w.hi); }
  bool boolean_value() const noexcept { return u_.w.lo != 0; }
  std::uint8_t simple_value() const noexcept { return static_cast<std::uint8_t>(u_.w.lo); }
  double float_value() const noexcept {
    double f;
    std::memcpy(&f, &u_.w.lo, 8);
    return f;
  }

  // The children for taking apart: an array's elements, a map's keys and
  // values, a tag's item (packed elements become items first). A decoded
  // tree first gives each node its own blocks (one copy of the tree), so a
  // child moved out owns what it points to.
  std::span<Item> children();

  Unexpected unexpected() const;
  // Writes the item back in CBOR (definite lengths, shortest heads).
  Result<void> encode(Encoder& enc) const;

 private:
  friend class Decoder;
  static constexpr std::uint8_t kNegative = 1;  // Integer
  static constexpr std::uint8_t kHeap = 2;      // owns a heap block (or, with kArena, an arena)
  static constexpr std::uint8_t kInline = 4;    // string or packed bytes in the node
  static constexpr std::uint8_t kPacked = 8;    // Array of bytes
  static constexpr std::uint8_t kArena = 16;    // root of a decoded tree: owns its arena
  // Nodes inside an arena have neither flag: they own nothing.
  static constexpr std::size_t kInlineBytes = 16;

  constexpr explicit Item(Kind k) noexcept : kind_(k) {}
  // The shared items of the integers 0 to 255 that packed elements read as.
  static const Item& small(std::uint8_t v) noexcept { return kSmall[v]; }
  static const std::array<Item, 256> kSmall;

  static Item string_item(Kind k, std::string_view s);
  static Item packed_bytes(const std::uint8_t* p, std::size_t n);
  // Moves n items from p into a new block.
  static Item container(Kind k, Item* p, std::size_t n);
  constexpr void reset() noexcept {
    kind_ = Kind::Null;
    flags_ = 0;
  }
  const std::uint8_t* data() const noexcept {
    return (flags_ & kInline) ? u_.inl : static_cast<const std::uint8_t*>(u_.ext.p);
  }
  std::size_t size() const noexcept { return (flags_ & kInline) ? len_ : u_.ext.n; }
  // A string held in the node that is all ASCII (so valid UTF-8).
  bool ascii_inline() const noexcept {
    return (flags_ & kInline) && ((u_.w.lo | u_.w.hi) & 0x8080808080808080ull) == 0;
  }
  const Item* kids() const noexcept { return static_cast<const Item*>(u_.ext.p); }
  // Frees the heap blocks of this tree without recursion.
  void release() noexcept;
  // The block an arena root points to (its children or tagged item), which
  // the arena's chunk list precedes.
  void* arena_block() const noexcept { return kind_ == Kind::Tag ? reinterpret_cast<void*>(u_.w.hi) : u_.ext.p; }
  static void free_arena(void* block) noexcept;
  // Gives every node of an arena tree blocks of its own, then frees the arena.
  void own_tree();
  // Assignment over an item that owns a tree, which may hold `o`.
  Item& assign_over_tree(Item&& o) noexcept;

  union Payload {
    struct {
      std::uint64_t lo, hi;
    } w;  // integer (low, high word), tag (number, item), bool, simple, float bits
    struct {
      void* p;
      std::size_t n;
    } ext;                           // heap string, packed bytes or children (maps: 2 per entry)
    std::uint8_t inl[kInlineBytes];  // short string or packed bytes
  } u_{.w = {0, 0}};
  Kind kind_;
  std::uint8_t flags_ = 0;
  std::uint8_t len_ = 0;  // length in the node
};
static_assert(sizeof(Item) == 24);

// Decodes one item from the whole buffer; trailing bytes are an error.
DecodeResult<Item> decode_item(std::span<const std::uint8_t> bytes, std::size_t nesting = kDefaultNesting);

// Readers of buffered items, with the stream reader's messages. Tags are not
// skipped here (a tag is refused where a scalar is expected).
DecodeResult<std::uint64_t> item_unsigned(const Item& it, std::uint64_t max, std::string_view type);
DecodeResult<std::int64_t> item_signed(const Item& it, std::int64_t min, std::int64_t max, std::string_view type);
inline DecodeResult<std::uint64_t> item_u64(const Item& it) { return item_unsigned(it, UINT64_MAX, "u64"); }
DecodeResult<std::uint32_t> item_u32(const Item& it);
DecodeResult<std::uint16_t> item_u16(const Item& it);
DecodeResult<std::uint8_t> item_u8(const Item& it);
inline DecodeResult<std::int64_t> item_i64(const Item& it) { return item_signed(it, INT64_MIN, INT64_MAX, "i64"); }
DecodeResult<std::int32_t> item_i32(const Item& it);
DecodeResult<u128> item_u128(const Item& it);
DecodeResult<bool> item_bool(const Item& it);              // invalid type "a boolean"
DecodeResult<double> item_f64(const Item& it);             // a float, or an integer to the nearest double; "f64"
DecodeResult<void> item_null(const Item& it);              // null or undefined; "unit"
DecodeResult<std::string_view> item_text(const Item& it);  // text, or bytes that are UTF-8; "a string"
DecodeResult<std::string_view> item_str_or_bytes(const Item& it);  // "str or bytes"
// The item as an array ("a sequence" otherwise).
DecodeResult<Item::Elements> item_array(const Item& it, std::string_view expected = "a sequence");
// An array of exactly n elements: other lengths fail with "invalid length <len>, expected <expected>".
DecodeResult<Item::Elements> item_tuple(const Item& it, std::size_t n, std::string_view expected);

// Reads a record map from an item: keys as text or bytes (or, with
// `index_keys`, the field's number), any order, unknown keys skipped,
// duplicates refused. A non-map fails with invalid type `expected`; a key of
// another kind with invalid type "field identifier".
template <typename F>
DecodeResult<FieldMask> item_fields(const Item& it, Names names, std::string_view expected, F&& on_field,
                                    bool index_keys = false);
// A variant identifier: a name (text or bytes) or, with `allow_index`, the
// variant's number ("invalid value: integer `n`, expected variant index 0 <= i < N").
DecodeResult<std::size_t> item_variant_identifier(const Item& it, Names names, bool allow_index = true);
// An externally tagged enumeration from buffered content: a name (unit
// variant), or a map of one entry name → payload ("invalid value: map,
// expected map with a single key" for another size; invalid type "string or
// map" for other items).
struct ItemVariant {
  std::size_t index;
  const Item* payload;  // nullptr for a variant given by name alone
};
DecodeResult<ItemVariant> item_enum(const Item& it, Names names);

// ---------------------------------------------------------------------------
// Template definitions

namespace detail {
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename>
inline constexpr bool kAlwaysFalse = false;

inline std::size_t field_of(std::string_view key, Names names) noexcept {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return i;
  }
  return SIZE_MAX;
}
}  // namespace detail

template <typename T>
Result<void> Encoder::write_value(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return write_bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return write_int(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return write_uint(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return write_float(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, ByteArray>) {
    return write_byte_array(v.bytes);
  } else if constexpr (std::is_same_v<T, std::nullopt_t>) {
    return write_null();
  } else if constexpr (detail::is_optional<T>::value) {
    if (!v) return write_null();
    return write_value(*v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return write_text(std::string_view(v));
  } else if constexpr (requires(Encoder& e) { v.encode(e); }) {
    return v.encode(*this);
  } else if constexpr (std::is_invocable_v<const T&, Encoder&>) {
    return v(*this);
  } else {
    static_assert(detail::kAlwaysFalse<T>, "no CBOR form for this type");
  }
}

template <typename F>
DecodeResult<FieldMask> read_fields(Decoder& d, Names names, F&& on_field) {
  if (names.size() > 64) panic("record reader supports at most 64 fields");
  auto seq = QV_TRY(d.begin_map());
  FieldMask seen = 0;
  while (QV_TRY(d.next(seq))) {
    std::size_t f = detail::field_of(QV_TRY(d.read_str_or_bytes()), names);
    if (f == SIZE_MAX) {
      QV_CHECK(d.skip());
      continue;
    }
    if (seen & (FieldMask{1} << f)) return fail_decode(duplicate_field(names[f]));
    seen |= FieldMask{1} << f;
    QV_CHECK(on_field(f));
  }
  return seen;
}

template <typename F>
DecodeResult<void> read_enum(Decoder& d, Names names, F&& on_variant) {
  Header h = QV_TRY(d.pull_untagged());
  if (h.kind == Header::Kind::Text || h.kind == Header::Kind::Bytes) {
    std::size_t v = QV_TRY(variant_index(QV_TRY(d.read_string_body(h)), names));
    return on_variant(v, false);
  }
  if (h.kind == Header::Kind::Map && !h.indefinite && h.arg == 1) {
    auto seq = QV_TRY(d.begin_container(h));
    QV_CHECK(d.next(seq));
    std::size_t v = QV_TRY(variant_index(QV_TRY(d.read_str_or_bytes()), names));
    QV_CHECK(on_variant(v, true));
    if (QV_TRY(d.next(seq))) panic("one-entry map reported a second entry");
    return {};
  }
  return fail_decode(invalid_type(h.unexpected(), "enum"));
}

template <typename F>
DecodeResult<FieldMask> item_fields(const Item& it, Names names, std::string_view expected, F&& on_field,
                                    bool index_keys) {
  if (names.size() > 64) panic("record reader supports at most 64 fields");
  if (!it.is(Item::Kind::Map)) return fail_decode(invalid_type(it.unexpected(), expected));
  FieldMask seen = 0;
  for (std::size_t i = 0; i < it.map_size(); ++i) {
    const Item& k = it.key(i);
    std::size_t f = SIZE_MAX;
    if (k.is(Item::Kind::Text) || k.is(Item::Kind::Bytes)) {
      f = detail::field_of(k.str(), names);
    } else if (index_keys && k.is(Item::Kind::Integer) && !k.negative()) {
      if (k.raw() < names.size()) f = static_cast<std::size_t>(k.raw());
    } else {
      return fail_decode(invalid_type(k.unexpected(), "field identifier"));
    }
    if (f == SIZE_MAX) continue;
    if (seen & (FieldMask{1} << f)) return fail_decode(duplicate_field(names[f]));
    seen |= FieldMask{1} << f;
    QV_CHECK(on_field(f, it.value(i)));
  }
  return seen;
}

}  // namespace qv::types::cbor

template <>
struct fmt::formatter<qv::types::cbor::DecodeError> : fmt::formatter<std::string_view> {
  // Defined in cbor.cpp, so that the units that format no decode error need
  // not see fmt/format.h.
  auto format(const qv::types::cbor::DecodeError& e, format_context& ctx) const -> format_context::iterator;
};

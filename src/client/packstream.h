#pragma once
// PackStream, the binary value encoding of the Bolt protocol: nine kinds
// (null, boolean, integer, float, bytes, string, list, map, structure), each
// behind a marker byte, sizes and numbers big-endian. The writer always picks
// the smallest form; the reader accepts every form, checks every length
// against the bytes actually present and bounds the nesting, so a hostile
// peer can neither overrun a buffer nor exhaust the stack.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qv::client::packstream {

class Value;

using List = std::vector<Value>;
// Entries in the order the peer sent them; keys are not checked for repeats.
using Map = std::vector<std::pair<std::string, Value>>;
using Bytes = std::vector<std::uint8_t>;

struct Structure {
  std::uint8_t tag = 0;
  std::vector<Value> fields;  // at most 15
  friend bool operator==(const Structure&, const Structure&);
};

enum class Kind : std::uint8_t { Null, Boolean, Integer, Float, Bytes, String, List, Map, Structure };

class Value {
 public:
  // Alternatives in `Kind` order.
  using Storage = std::variant<std::monostate, bool, std::int64_t, double, Bytes, std::string, List, Map, Structure>;

  Value() = default;
  Value(std::nullptr_t) {}                                 // NOLINT: values convert implicitly
  Value(bool v) : storage_(v) {}                           // NOLINT
  Value(std::int64_t v) : storage_(v) {}                   // NOLINT
  Value(int v) : storage_(std::int64_t{v}) {}              // NOLINT
  Value(double v) : storage_(v) {}                         // NOLINT
  Value(Bytes v) : storage_(std::move(v)) {}               // NOLINT
  Value(std::string v) : storage_(std::move(v)) {}         // NOLINT
  Value(std::string_view v) : storage_(std::string(v)) {}  // NOLINT
  Value(const char* v) : storage_(std::string(v)) {}       // NOLINT
  Value(List v) : storage_(std::move(v)) {}                // NOLINT
  Value(Map v) : storage_(std::move(v)) {}                 // NOLINT
  Value(Structure v) : storage_(std::move(v)) {}           // NOLINT

  Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }
  const Storage& storage() const noexcept { return storage_; }
  Storage& storage() noexcept { return storage_; }
  template <typename T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&storage_);
  }
  template <typename T>
  T* get_if() noexcept {
    return std::get_if<T>(&storage_);
  }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Storage storage_;
};

std::string_view kind_name(Kind kind) noexcept;

// Nesting of lists, maps and structures a reader accepts, the same bound the
// JSON reader of the query events applies.
inline constexpr std::size_t kMaxDepth = 128;

// Appends the encoding of `value`. Fails only for what PackStream cannot
// express: a size above 2^32 - 1 or a structure of more than 15 fields.
std::expected<void, std::string> encode(std::string& out, const Value& value);

// The headers, for writers that stream their values.
void write_null(std::string& out);
void write_bool(std::string& out, bool v);
void write_int(std::string& out, std::int64_t v);
void write_float(std::string& out, double v);
void write_string(std::string& out, std::string_view v);  // size below 2^32
void write_list_header(std::string& out, std::uint32_t size);
void write_map_header(std::string& out, std::uint32_t size);
void write_struct_header(std::string& out, std::uint8_t tag, std::uint8_t fields);  // fields <= 15

// Reads exactly one value that spans all of `bytes`.
std::expected<Value, std::string> decode(std::span<const std::uint8_t> bytes);
inline std::expected<Value, std::string> decode(std::string_view bytes) {
  return decode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace qv::client::packstream

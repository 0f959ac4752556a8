#pragma once
// Writers of JSON text fragments into a growing buffer: strings with the
// wire's escapes, integers, and floats in their shortest round-trip form.

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::server {

// Stands in for the output buffer where only the length of the text matters
// (a result budget measures every event): it counts, writing nothing.
struct JsonSize {
  std::uint64_t bytes = 0;
  JsonSize& operator+=(char) {
    ++bytes;
    return *this;
  }
  JsonSize& operator+=(std::string_view s) {
    bytes += s.size();
    return *this;
  }
  void append(std::string_view s) { bytes += s.size(); }
  void append(std::size_t n, char) { bytes += n; }
  void append(const char* begin, const char* end) { bytes += static_cast<std::uint64_t>(end - begin); }
};

// Quotation mark and backslash escaped; \b \t \n \f \r; other control
// characters as \u00XX (lower-case hex); everything else byte for byte.
void append_json_string(std::string& out, std::string_view text);
void append_u64(std::string& out, std::uint64_t v);
void append_i64(std::string& out, std::int64_t v);
// Finite values only: the shortest digits that read back as the same value,
// plain between 1e-5 and 1e15 (exponents -5..15), else d.ddde±x.
void append_f64(std::string& out, double v);
// The same for single precision, plain for exponents -6..12.
void append_f32(std::string& out, float v);

// The lengths of the same texts.
void append_json_string(JsonSize& out, std::string_view text);
void append_u64(JsonSize& out, std::uint64_t v);
void append_i64(JsonSize& out, std::int64_t v);
void append_f64(JsonSize& out, double v);
void append_f32(JsonSize& out, float v);

}  // namespace qv::server

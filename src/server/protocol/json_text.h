#pragma once
// Writers of JSON text fragments into a growing buffer: strings with the
// wire's escapes, integers, and floats in their shortest round-trip form.

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::server {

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

}  // namespace qv::server

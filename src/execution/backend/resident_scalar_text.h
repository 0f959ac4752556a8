#pragma once
// The host's rules for the text functions a resident program computes
// (case maps, code point counts, toString of a float, toInteger of a text),
// as plain functions, so that every program that computes them answers as
// the host does. Where the host's answer is not reproduced here (a case map
// beyond ASCII, white space beyond ASCII at an end of a text), the answer
// is none: the statement is the host's.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::execution {

// The host maps case in the root locale, which on ASCII letters is the
// plain mapping; false (with `out` unspecified) for a text with another
// character.
bool resident_ascii_case(std::string_view text, bool upper, std::string& out);

// A text's code points: the bytes that do not continue one.
std::int64_t resident_code_point_count(std::string_view text) noexcept;

// A decimal floating-point text (toFloat's and toInteger's): an optional
// sign, digits, fraction, exponent, or the words for infinity and
// not-a-number, the whole text read; an overflow reads as an infinity.
std::optional<double> resident_parse_float(std::string_view t);

// toString of a float: the shortest digits that read back as the same
// double, without an exponent; NaN and the infinities by name.
std::string resident_float_text(double d);

// The longest such text: a sign, "0.", 307 zeros and 17 digits, and a byte
// to spare.
inline constexpr std::uint32_t kResidentFloatTextBytes = 328;

// A typed-row register's slot for that text: the fewest fraction digits
// need at most a sign, "0.", and 21 digits, a whole value below 2^64 at most
// 21 bytes. A whole value at 2^64 or beyond does not fit; the device leaves
// such a row to the host rather than give every row a slot of the longest.
inline constexpr std::uint32_t kResidentRowFloatTextBytes = 24;

// The same text written into `out`, for loops over many values: its length.
std::size_t resident_float_text(double d, char (&out)[kResidentFloatTextBytes]);

// toInteger of a float: truncated toward zero; none (null) where it is
// not finite or beyond the integers.
std::optional<std::int64_t> resident_float_to_integer(double d) noexcept;

// trim, ltrim (`back` false) and rtrim (`front` false) of a text: a view
// into it. None where white space beyond ASCII ends what is left (the host
// trims Unicode white space, a short fixed list met rarely enough that the
// statement is left to the host).
std::optional<std::string_view> resident_trim(std::string_view text, bool front, bool back);

// toInteger of a text: an integer (after an optional '+'), else a decimal
// float or the words for infinity and not-a-number, truncated, else null
// (the inner none), read after resident_trim of both ends; the outer none
// where that trim is none.
std::optional<std::optional<std::int64_t>> resident_text_to_integer(std::string_view text);

}  // namespace qv::execution

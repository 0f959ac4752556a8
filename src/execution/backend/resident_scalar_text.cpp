#include "execution/backend/resident_scalar_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "types/error.h"

namespace qv::execution {
namespace {

// Unicode white space within ASCII.
bool ascii_white(unsigned char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The UTF-8 forms of Unicode white space beyond ASCII.
bool wide_white(std::string_view cp) noexcept {
  static constexpr std::string_view kWhite[] = {
      "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83",
      "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a",
      "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (std::string_view w : kWhite)
    if (cp == w) return true;
  return false;
}

}  // namespace

bool resident_ascii_case(std::string_view text, bool upper, std::string& out) {
  out.resize(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) return false;
    if (upper && c >= 'a' && c <= 'z') {
      out[i] = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      out[i] = static_cast<char>(c - 'A' + 'a');
    } else {
      out[i] = static_cast<char>(c);
    }
  }
  return true;
}

std::int64_t resident_code_point_count(std::string_view text) noexcept {
  std::int64_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

std::optional<double> resident_parse_float(std::string_view t) {
  if (t.empty()) return std::nullopt;
  bool negative = false;
  std::string_view body = t;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
    if (body.empty() || body[0] == '+' || body[0] == '-') return std::nullopt;
  }
  double d = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), d, std::chars_format::general);
  if (ptr != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as an infinity, underflow as zero, as strtod does.
    d = std::strtod(std::string(body).c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -d : d;
}

std::size_t resident_float_text(double d, char (&out)[kResidentFloatTextBytes]) {
  std::string_view text;
  if (std::isnan(d)) {
    text = "NaN";
  } else if (std::isinf(d)) {
    text = d > 0 ? "inf" : "-inf";
  } else {
    auto [ptr, ec] = std::to_chars(out, out + sizeof out, d, std::chars_format::fixed);
    if (ec != std::errc()) types::panic("float text does not fit its buffer");
    return static_cast<std::size_t>(ptr - out);
  }
  std::copy(text.begin(), text.end(), out);
  return text.size();
}

std::string resident_float_text(double d) {
  char buf[kResidentFloatTextBytes];
  return std::string(buf, resident_float_text(d, buf));
}

std::optional<std::int64_t> resident_float_to_integer(double d) noexcept {
  constexpr double kTwo63 = 9223372036854775808.0;
  if (!std::isfinite(d) || d < -kTwo63 || d >= kTwo63) return std::nullopt;
  return static_cast<std::int64_t>(std::trunc(d));
}

std::optional<std::string_view> resident_trim(std::string_view text, bool front, bool back) {
  std::size_t begin = 0, end = text.size();
  if (front) {
    while (begin < end && ascii_white(static_cast<unsigned char>(text[begin]))) ++begin;
    if (begin < end && static_cast<unsigned char>(text[begin]) >= 0x80) {
      std::size_t next = begin + 1;
      while (next < end && next - begin < 4 && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
      if (wide_white(text.substr(begin, next - begin))) return std::nullopt;
    }
  }
  if (back) {
    while (end > begin && ascii_white(static_cast<unsigned char>(text[end - 1]))) --end;
    if (end > begin && static_cast<unsigned char>(text[end - 1]) >= 0x80) {
      std::size_t at = end - 1;
      while (at > begin && end - at < 4 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
      if (wide_white(text.substr(at, end - at))) return std::nullopt;
    }
  }
  return text.substr(begin, end - begin);
}

std::optional<std::optional<std::int64_t>> resident_text_to_integer(std::string_view text) {
  using Out = std::optional<std::optional<std::int64_t>>;
  const std::optional<std::string_view> trimmed = resident_trim(text, true, true);
  if (!trimmed) return Out();
  const std::string_view t = *trimmed;
  std::string_view digits = t;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  std::int64_t i = 0;
  if (!digits.empty() && digits[0] != '+') {
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
    if (ec == std::errc() && ptr == digits.data() + digits.size()) return Out(i);
  }
  const auto d = resident_parse_float(t);
  if (!d) return Out(std::optional<std::int64_t>());
  return Out(resident_float_to_integer(*d));
}

}  // namespace qv::execution

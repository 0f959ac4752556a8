#include "server/protocol/json_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace qv::server {

namespace {

// Lays out the shortest digits and decimal exponent of a finite non-zero
// value as the wire wants them.
template <typename Out>
void lay_out(Out& out, bool negative, std::string_view digits, int exponent, int plain_min, int plain_max) {
  if (negative) out += '-';
  const int n = static_cast<int>(digits.size());
  if (exponent >= plain_min && exponent <= plain_max) {
    if (exponent >= n - 1) {
      out.append(digits);
      out.append(static_cast<std::size_t>(exponent - n + 1), '0');
      out += ".0";
    } else if (exponent >= 0) {
      out.append(digits.substr(0, static_cast<std::size_t>(exponent + 1)));
      out += '.';
      out.append(digits.substr(static_cast<std::size_t>(exponent + 1)));
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits);
    }
    return;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits.substr(1));
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  char buf[8];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, exponent < 0 ? -exponent : exponent);
  (void)ec;
  out.append(buf, end);
}

template <typename Out, typename F>
void append_float(Out& out, F v, int plain_min, int plain_max) {
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  // Shortest scientific form, e.g. "-1.2345e-07".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  bool negative = false;
  if (sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  char digits[32];
  std::size_t nd = 0;
  for (char c : mantissa) {
    if (c != '.') digits[nd++] = c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  lay_out(out, negative, std::string_view(digits, nd), exponent, plain_min, plain_max);
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0a: out += "\\n"; break;
      case 0x0c: out += "\\f"; break;
      case 0x0d: out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(text.substr(run));
  out += '"';
}

void append_json_string(JsonSize& out, std::string_view text) {
  std::uint64_t n = 2 + text.size();
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    const bool short_form = c == '"' || c == '\\' || c == 0x08 || c == 0x09 || c == 0x0a || c == 0x0c || c == 0x0d;
    n += short_form ? 1 : 5;
  }
  out.bytes += n;
}

void append_u64(JsonSize& out, std::uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

void append_i64(JsonSize& out, std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

void append_f64(JsonSize& out, double v) { append_float(out, v, -5, 15); }
void append_f32(JsonSize& out, float v) { append_float(out, v, -6, 12); }

void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

void append_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

void append_f64(std::string& out, double v) { append_float(out, v, -5, 15); }
void append_f32(std::string& out, float v) { append_float(out, v, -6, 12); }

}  // namespace qv::server

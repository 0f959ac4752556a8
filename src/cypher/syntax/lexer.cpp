#include "cypher/syntax/lexer.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <array>
#include <limits>

#include <locale.h>
#include <unicode/uchar.h>

#include "types/huge_pages.h"

namespace qv::cypher {

using types::ErrorCode;

namespace {

constexpr std::string_view kSymbolTexts[] = {"(",  ")",  "[",  "]", "{",  "}",  ",",  ".",  ":", ";", "$",
                                             "|",  "||", "&",  "!", "+",  "-",  "*",  "/",  "%", "^", "=",
                                             "<>", "<",  "<=", ">", ">=", "=~", "<-", "->", ".."};

constexpr bool is_ascii_letter(char32_t c) noexcept { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
constexpr bool is_ascii_digit(char32_t c) noexcept { return c >= '0' && c <= '9'; }

constexpr std::uint32_t kMaxPosition = std::numeric_limits<std::uint32_t>::max();

// Classes of the ASCII characters, so the common paths test one table entry.
constexpr std::uint8_t kDigit = 1;
constexpr std::uint8_t kNameStart = 2;
constexpr std::uint8_t kNameContinue = 4;
constexpr auto kAsciiClass = [] {
  std::array<std::uint8_t, 128> table{};
  for (char32_t c = 0; c < 128; ++c) {
    if (is_ascii_digit(c)) table[c] |= kDigit | kNameContinue;
    if (is_ascii_letter(c) || c == '_') table[c] |= kNameStart | kNameContinue;
  }
  return table;
}();

bool unicode_alphabetic(char32_t c) noexcept { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

// The C locale, so that float conversion never depends on the process locale.
locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

std::string_view symbol_text(Symbol s) noexcept { return kSymbolTexts[static_cast<int>(s)]; }

Error syntax_error(std::string_view message, std::uint32_t line, std::uint32_t column, std::uint64_t offset) {
  return Error(ErrorCode::QuerySyntax,
               fmt::format("UnexpectedSyntax: {} at {}:{} (byte {})", message, line, column, offset));
}

Error syntax_detail_error(std::string_view classifier, std::string_view detail, std::uint32_t line,
                          std::uint32_t column, std::uint64_t offset) {
  return Error(ErrorCode::QuerySyntax,
               fmt::format("{}: {} at {}:{} (byte {})", classifier, detail, line, column, offset));
}

bool is_cypher_whitespace(char32_t c) noexcept {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_identifier_start(char32_t c) noexcept {
  if (c < 0x80) return c == '_' || is_ascii_letter(c);
  return c >= 0xAA && unicode_alphabetic(c);
}

bool is_identifier_continue(char32_t c) noexcept {
  if (c < 0x80) return c == '_' || is_ascii_letter(c) || is_ascii_digit(c);
  if (unicode_alphabetic(c)) return true;
  auto cat = u_charType(static_cast<UChar32>(c));
  return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

Lexer::Decoded Lexer::peek_at(std::uint64_t at) const noexcept {
  if (at >= text_.size()) return {0, 0, true};
  auto b0 = static_cast<unsigned char>(text_[at]);
  if (b0 < 0x80) return {b0, 1, true};
  std::uint32_t len;
  char32_t c;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1, false};
  }
  if (at + len > text_.size()) return {0xFFFD, 1, false};
  for (std::uint32_t i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(text_[at + i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1, false};
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0xFFFD, 1, false};
  return {c, len, true};
}

std::optional<char32_t> Lexer::bump() {
  if (pos_ >= text_.size()) return std::nullopt;
  auto d = peek_at(pos_);
  pos_ += d.len;
  if (d.c == '\n') new_line();
  else add_columns(1);
  return d.c;
}

void Lexer::add_columns(std::uint64_t n) noexcept {
  std::uint64_t col = std::uint64_t{column_} + n;
  column_ = col > kMaxPosition ? kMaxPosition : static_cast<std::uint32_t>(col);
}

void Lexer::new_line() noexcept {
  if (line_ != kMaxPosition) ++line_;
  column_ = 1;
}

Result<void> Lexer::take_multibyte(std::string* out) {
  auto d = peek_at(pos_);
  if (!d.ok) return std::unexpected(error("query text is not valid UTF-8", mark()));
  if (out) out->append(text_.data() + pos_, d.len);
  pos_ += d.len;
  add_columns(1);
  return {};
}

std::uint64_t Lexer::begin_decoded(std::uint64_t from, std::uint64_t to) {
  const std::uint64_t at = decoded_.size();
  decoded_.append(sizeof(std::uint64_t), '\0');
  decoded_.append(text_.data() + from, to - from);
  return at;
}

void Lexer::finish_decoded(Token& t, std::uint64_t at) noexcept {
  const std::uint64_t length = decoded_.size() - at - sizeof length;
  std::memcpy(decoded_.data() + at, &length, sizeof length);
  t.decoded = true;
  t.value = at;
}

Error Lexer::error(std::string_view message, const Mark& m) const {
  return syntax_error(message, m.line, m.column, m.offset);
}

Error Lexer::detail_error(std::string_view classifier, std::string_view detail, const Mark& m) const {
  return syntax_detail_error(classifier, detail, m.line, m.column, m.offset);
}

Result<void> Lexer::skip_trivia() {
  const std::uint64_t n = text_.size();
  while (pos_ < n) {
    auto b = static_cast<unsigned char>(text_[pos_]);
    if (b == ' ' || b == '\t' || b == '\r' || b == '\v' || b == '\f') {
      ++pos_;
      add_columns(1);
    } else if (b == '\n') {
      ++pos_;
      new_line();
    } else if (b == '/' && pos_ + 1 < n && text_[pos_ + 1] == '/') {
      QV_CHECK(line_comment());
    } else if (b == '/' && pos_ + 1 < n && text_[pos_ + 1] == '*') {
      QV_CHECK(block_comment());
    } else if (b >= 0x80) {
      auto d = peek_at(pos_);
      if (!d.ok || !is_cypher_whitespace(d.c)) return {};
      pos_ += d.len;
      add_columns(1);
    } else {
      return {};
    }
  }
  return {};
}

// Runs to the line feed, which is then skipped as whitespace.
Result<void> Lexer::line_comment() {
  const std::uint64_t n = text_.size();
  while (pos_ < n) {
    std::uint64_t from = pos_;
    while (pos_ < n && static_cast<unsigned char>(text_[pos_]) < 0x80 && text_[pos_] != '\n') ++pos_;
    add_columns(pos_ - from);
    if (pos_ >= n || text_[pos_] == '\n') return {};
    QV_CHECK(take_multibyte(nullptr));
  }
  return {};
}

Result<void> Lexer::block_comment() {
  const std::uint64_t n = text_.size();
  Mark open = mark();
  pos_ += 2;
  add_columns(2);
  std::uint64_t depth = 1;
  while (depth > 0) {
    if (pos_ >= n) return std::unexpected(error("unterminated block comment", open));
    auto b = static_cast<unsigned char>(text_[pos_]);
    if (b == '/' && pos_ + 1 < n && text_[pos_ + 1] == '*') {
      pos_ += 2;
      add_columns(2);
      ++depth;
    } else if (b == '*' && pos_ + 1 < n && text_[pos_ + 1] == '/') {
      pos_ += 2;
      add_columns(2);
      --depth;
    } else if (b == '\n') {
      ++pos_;
      new_line();
    } else if (b < 0x80) {
      ++pos_;
      add_columns(1);
    } else {
      QV_CHECK(take_multibyte(nullptr));
    }
  }
  return {};
}

Result<Token> Lexer::next_token() {
  Result<Token> result(std::in_place);
  if (auto r = scan(*result); !r) result = std::unexpected(std::move(r).error());
  return result;
}

Result<void> Lexer::scan(Token& t) {
  if (!finished_) QV_CHECK(skip_trivia());
  Mark m = mark();
  t.start = pos_;
  t.line = line_;
  t.column = column_;
  if (finished_ || pos_ >= text_.size()) {
    finished_ = true;
    t.kind = TokenKind::End;
    t.end = pos_;
    return {};
  }
  auto b = static_cast<unsigned char>(text_[pos_]);
  if (b < 0x80) {
    switch (b) {
      case '"':
      case '\'': QV_CHECK(string_literal(t, m)); break;
      case '$': QV_CHECK(parameter(t, m)); break;
      case '`': QV_CHECK(quoted_identifier(t, m)); break;
      case '.':
        if (pos_ + 1 < text_.size() && is_ascii_digit(static_cast<unsigned char>(text_[pos_ + 1])))
          QV_CHECK(number(t, m));
        else QV_CHECK(symbol(t, m));
        break;
      default:
        if (kAsciiClass[b] & kDigit) QV_CHECK(number(t, m));
        else if (kAsciiClass[b] & kNameStart) identifier(t);
        else QV_CHECK(symbol(t, m));
    }
  } else {
    auto d = peek_at(pos_);
    if (!d.ok) return std::unexpected(error("query text is not valid UTF-8", m));
    if (is_identifier_start(d.c)) identifier(t);
    else QV_CHECK(symbol(t, m));
  }
  t.end = pos_;
  return {};
}

void Lexer::identifier(Token& t) {
  take_name_characters();
  t.kind = TokenKind::Identifier;
}

Result<void> Lexer::quoted_identifier(Token& t, const Mark& m) {
  const std::uint64_t n = text_.size();
  ++pos_;
  add_columns(1);
  const std::uint64_t content = pos_;
  // The name is its spelling until a doubled backtick; from there on it is
  // decoded into `name`.
  std::string* name = nullptr;
  std::uint64_t decoded_at = 0;
  for (;;) {
    // Plain ASCII runs are taken whole.
    std::uint64_t from = pos_;
    while (pos_ < n) {
      auto b = static_cast<unsigned char>(text_[pos_]);
      if (b >= 0x80 || b == '`' || b == '\n' || b == 0) break;
      ++pos_;
    }
    if (name) name->append(text_.data() + from, pos_ - from);
    add_columns(pos_ - from);
    if (pos_ >= n) return std::unexpected(error("unterminated quoted identifier", m));
    auto b = static_cast<unsigned char>(text_[pos_]);
    if (b == '`') {
      ++pos_;
      add_columns(1);
      if (pos_ < n && text_[pos_] == '`') {
        if (!name) {
          decoded_at = begin_decoded(content, pos_ - 1);
          name = &decoded_;
        }
        ++pos_;
        add_columns(1);
        name->push_back('`');
        continue;
      }
      break;
    }
    if (b == '\n') {
      ++pos_;
      new_line();
      if (name) name->push_back('\n');
    } else if (b == 0) {
      // Internal names start with a zero byte; no query text may spell one.
      return std::unexpected(error("quoted identifier cannot contain U+0000", m));
    } else {
      QV_CHECK(take_multibyte(name));
    }
  }
  t.kind = TokenKind::Identifier;
  if (name) {
    finish_decoded(t, decoded_at);
  } else {
    t.text_front = 1;
    t.text_back = 1;
  }
  return {};
}

Result<void> Lexer::string_literal(Token& t, const Mark& m) {
  const std::uint64_t n = text_.size();
  const char quote = text_[pos_];
  ++pos_;
  add_columns(1);
  const std::uint64_t content = pos_;
  // The value is its spelling until the first escape or doubled quote; from
  // there on it is decoded into `value`.
  std::string* value = nullptr;
  std::uint64_t decoded_at = 0;
  for (;;) {
    // Plain ASCII runs are taken whole.
    std::uint64_t from = pos_;
    while (pos_ < n) {
      auto b = static_cast<unsigned char>(text_[pos_]);
      if (b >= 0x80 || b == static_cast<unsigned char>(quote) || b == '\\' || b == '\n') break;
      ++pos_;
    }
    if (value) value->append(text_.data() + from, pos_ - from);
    add_columns(pos_ - from);
    if (pos_ >= n) return std::unexpected(error("unterminated string literal", m));
    char c = text_[pos_];
    if (c == quote) {
      ++pos_;
      add_columns(1);
      if (pos_ < n && text_[pos_] == quote) {
        if (!value) {
          decoded_at = begin_decoded(content, pos_ - 1);
          value = &decoded_;
        }
        ++pos_;
        add_columns(1);
        value->push_back(quote);
        continue;
      }
      break;
    }
    if (c == '\n') {
      ++pos_;
      new_line();
      if (value) value->push_back('\n');
      continue;
    }
    if (c != '\\') {
      QV_CHECK(take_multibyte(value));
      continue;
    }
    if (!value) {
      decoded_at = begin_decoded(content, pos_);
      value = &decoded_;
    }
    ++pos_;
    add_columns(1);
    if (pos_ >= n) return std::unexpected(error("unterminated string escape", m));
    auto e = static_cast<unsigned char>(text_[pos_]);
    if (e >= 0x80) {
      // No escape letter is outside ASCII; the text must still be UTF-8.
      if (!peek_at(pos_).ok) return std::unexpected(error("query text is not valid UTF-8", mark()));
      return std::unexpected(error("invalid string escape", m));
    }
    if (e == '\n') new_line();
    else add_columns(1);
    ++pos_;
    switch (e) {
      case '"': value->push_back('"'); break;
      case '\'': value->push_back('\''); break;
      case '\\': value->push_back('\\'); break;
      case 'b': value->push_back('\b'); break;
      case 'f': value->push_back('\f'); break;
      case 'n': value->push_back('\n'); break;
      case 'r': value->push_back('\r'); break;
      case 't': value->push_back('\t'); break;
      case 'u': QV_CHECK(unicode_escape(4, *value, m)); break;
      case 'U': QV_CHECK(unicode_escape(8, *value, m)); break;
      default: return std::unexpected(error("invalid string escape", m));
    }
  }
  t.kind = TokenKind::String;
  if (value) {
    finish_decoded(t, decoded_at);
  } else {
    t.text_front = 1;
    t.text_back = 1;
  }
  return {};
}

Result<void> Lexer::unicode_escape(int digits, std::string& out, const Mark& m) {
  std::uint32_t v = 0;
  for (int i = 0; i < digits; ++i) {
    if (pos_ >= text_.size())
      return std::unexpected(detail_error("InvalidUnicodeLiteral", "truncated Unicode escape", m));
    char ch = text_[pos_];
    std::uint32_t dv;
    if (ch >= '0' && ch <= '9') dv = ch - '0';
    else if (ch >= 'a' && ch <= 'f') dv = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F') dv = ch - 'A' + 10;
    else return std::unexpected(detail_error("InvalidUnicodeLiteral", "invalid Unicode escape", m));
    bump();
    v = v * 16 + dv;
  }
  if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
    return std::unexpected(detail_error("InvalidUnicodeLiteral", "Unicode escape is not a scalar value", m));
  append_utf8(out, v);
  return {};
}

Result<void> Lexer::parameter(Token& t, const Mark& m) {
  ++pos_;
  add_columns(1);
  if (pos_ < text_.size() && text_[pos_] == '(') {
    t.kind = TokenKind::Symbol;
    t.symbol = Symbol::Dollar;
    return {};
  }
  std::uint64_t begin = pos_;
  take_name_characters();
  if (pos_ == begin) return std::unexpected(error("parameter name is missing", m));
  t.kind = TokenKind::Parameter;
  t.text_front = 1;
  return {};
}

void Lexer::take_name_characters() noexcept {
  const std::uint64_t n = text_.size();
  std::uint64_t chars = 0;
  while (pos_ < n) {
    auto b = static_cast<unsigned char>(text_[pos_]);
    if (b < 0x80) {
      if (!(kAsciiClass[b] & kNameContinue)) break;
      ++pos_;
    } else {
      auto d = peek_at(pos_);
      if (!d.ok || !is_identifier_continue(d.c)) break;
      pos_ += d.len;
    }
    ++chars;
  }
  // Name characters hold no line feed, so only the column moves.
  add_columns(chars);
}

Result<void> Lexer::radix_integer(unsigned radix, std::string_view name, Token& t, const Mark& m) {
  pos_ += 2;
  add_columns(2);
  std::uint64_t begin = pos_;
  take_name_characters();
  std::string_view digits = text_.substr(begin, pos_ - begin);
  auto invalid = [&] {
    return std::unexpected(detail_error("InvalidNumberLiteral", fmt::format("invalid {} integer literal", name), m));
  };
  bool any = false;
  for (char ch : digits) {
    if (ch == '_') continue;
    any = true;
    bool ok = radix == 16 ? ((ch >= '0' && ch <= '9') || ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'f'))
                          : (ch >= '0' && ch <= '7');
    if (!ok) return invalid();
  }
  if (!any) return invalid();
  std::uint64_t value = 0;
  for (char ch : digits) {
    if (ch == '_') continue;
    unsigned dv = ch <= '9' ? ch - '0' : (ch | 0x20) - 'a' + 10;
    if (value > (std::numeric_limits<std::uint64_t>::max() - dv) / radix)
      return std::unexpected(detail_error("IntegerOverflow", "integer literal is out of range", m));
    value = value * radix + dv;
  }
  t.kind = TokenKind::Integer;
  t.value = value;
  return {};
}

Result<void> Lexer::number(Token& t, const Mark& m) {
  const std::uint64_t n = text_.size();
  if (text_[pos_] == '0' && pos_ + 1 < n) {
    char x = text_[pos_ + 1];
    if (x == 'x' || x == 'X') return radix_integer(16, "hexadecimal", t, m);
    if (x == 'o' || x == 'O') return radix_integer(8, "octal", t, m);
  }
  // Every character of a number is ASCII, so positions and columns move
  // alike; the column is set once at the end.
  auto take_digits = [&] {
    while (pos_ < n && (is_ascii_digit(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_')) ++pos_;
  };
  std::uint64_t begin = pos_;
  take_digits();
  bool is_float = false;
  if (pos_ < n && text_[pos_] == '.' && !(pos_ + 1 < n && text_[pos_ + 1] == '.')) {
    ++pos_;
    take_digits();
    is_float = true;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    take_digits();
    is_float = true;
  }
  add_columns(pos_ - begin);
  std::string_view raw = text_.substr(begin, pos_ - begin);

  if (!is_float) {
    if (pos_ < n) {
      auto b = static_cast<unsigned char>(text_[pos_]);
      bool name_follows = b < 0x80 ? (kAsciiClass[b] & kNameContinue) != 0 : [&] {
        auto d = peek_at(pos_);
        return d.ok && is_identifier_continue(d.c);
      }();
      if (name_follows) return std::unexpected(malformed_integer(m));
    }
    std::uint64_t value = 0;
    for (char ch : raw) {
      if (ch == '_') continue;
      unsigned dv = ch - '0';
      if (value > (std::numeric_limits<std::uint64_t>::max() - dv) / 10)
        return std::unexpected(detail_error("IntegerOverflow", "integer literal is out of range", m));
      value = value * 10 + dv;
    }
    t.kind = TokenKind::Integer;
    t.value = value;
    return {};
  }

  char small[64];
  std::string big;
  char* buf = small;
  std::size_t len = 0;
  if (raw.size() >= sizeof(small)) {
    big.resize(raw.size() + 1);
    buf = big.data();
  }
  for (char ch : raw)
    if (ch != '_') buf[len++] = ch;
  buf[len] = 0;
  double v = 0;
  auto [ptr, ec] = std::from_chars(buf, buf + len, v);
  if (ptr != buf + len || (ec != std::errc() && ec != std::errc::result_out_of_range))
    return std::unexpected(error("invalid floating-point literal", m));
  if (ec == std::errc::result_out_of_range) {
    // Out of range is either an overflow (an error) or an underflow, which
    // reads as the nearest representable value.
    v = strtod_l(buf, nullptr, c_locale());
  }
  if (!std::isfinite(v))
    return std::unexpected(error("FloatingPointOverflow: floating-point literal is not finite", m));
  t.kind = TokenKind::Float;
  t.value = std::bit_cast<std::uint64_t>(v);
  return {};
}

// A decimal integer run straight into name characters: consumes them and
// tells a name that starts with a digit (a label or key follows) from a
// malformed number.
Error Lexer::malformed_integer(const Mark& m) {
  take_name_characters();
  std::uint64_t at = pos_;
  for (;;) {
    auto w = peek_at(at);
    if (at >= text_.size() || !w.ok || !is_cypher_whitespace(w.c)) break;
    at += w.len;
  }
  if (at < text_.size() && text_[at] == ':') return error("a symbolic name cannot start with a decimal digit", m);
  return detail_error("InvalidNumberLiteral", "invalid decimal integer literal", m);
}

Result<void> Lexer::symbol(Token& t, const Mark& m) {
  const char a = text_[pos_];
  const char b = pos_ + 1 < text_.size() ? text_[pos_ + 1] : '\0';
  Symbol s;
  int width = 1;
  // The two-character forms win over their first character.
  auto pair = [&](char second, Symbol two, Symbol one) {
    if (b == second) {
      width = 2;
      return two;
    }
    return one;
  };
  switch (a) {
    case '(': s = Symbol::LeftParen; break;
    case ')': s = Symbol::RightParen; break;
    case '[': s = Symbol::LeftBracket; break;
    case ']': s = Symbol::RightBracket; break;
    case '{': s = Symbol::LeftBrace; break;
    case '}': s = Symbol::RightBrace; break;
    case ',': s = Symbol::Comma; break;
    case '.': s = pair('.', Symbol::DotDot, Symbol::Dot); break;
    case ':': s = Symbol::Colon; break;
    case ';': s = Symbol::Semicolon; break;
    case '$': s = Symbol::Dollar; break;
    case '|': s = pair('|', Symbol::DoublePipe, Symbol::Pipe); break;
    case '&': s = Symbol::Ampersand; break;
    case '!': s = pair('=', Symbol::NotEqual, Symbol::Bang); break;
    case '+': s = Symbol::Plus; break;
    case '-': s = pair('>', Symbol::RightArrow, Symbol::Minus); break;
    case '*': s = Symbol::Star; break;
    case '/': s = Symbol::Slash; break;
    case '%': s = Symbol::Percent; break;
    case '^': s = Symbol::Caret; break;
    case '=': s = pair('~', Symbol::RegexMatch, Symbol::Equal); break;
    case '<':
      if (b == '-') s = Symbol::LeftArrow, width = 2;
      else if (b == '=') s = Symbol::LessOrEqual, width = 2;
      else if (b == '>') s = Symbol::NotEqual, width = 2;
      else s = Symbol::Less;
      break;
    case '>': s = pair('=', Symbol::GreaterOrEqual, Symbol::Greater); break;
    default:
      if (static_cast<unsigned char>(a) < 0x80) return std::unexpected(error("unexpected character", m));
      return std::unexpected(
          detail_error("InvalidUnicodeCharacter", "Unicode character is not valid Cypher punctuation", m));
  }
  pos_ += width;
  add_columns(width);
  t.kind = TokenKind::Symbol;
  t.symbol = s;
  return {};
}

namespace {

using types::advise_huge_pages;

}  // namespace

Result<TokenList> Lexer::collect() && {
  std::vector<Token> tokens;
  // Texts hold at most about one token per two bytes (punctuation-heavy
  // queries about one per three), so one reservation from the text's length
  // serves nearly every text without a regrowth: each one moves every token
  // and faults in a fresh buffer. Only pages the tokens reach become
  // resident; past the cap (640 MB of tokens) the vector grows geometrically.
  tokens.reserve(std::min<std::size_t>(text_.size() / 2 + 2, std::size_t{1} << 24));
  advise_huge_pages(tokens.data(), tokens.capacity() * sizeof(Token));
  for (;;) {
    Token& t = tokens.emplace_back();
    if (auto r = scan(t); !r) return std::unexpected(std::move(r).error());
    if (t.kind == TokenKind::End) return TokenList{std::move(tokens), std::move(decoded_), text_};
  }
}

Result<TokenList> Lexer::collect(std::string_view text) { return Lexer(text).collect(); }

}  // namespace qv::cypher

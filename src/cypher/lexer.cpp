#include "cypher/lexer.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <limits>

#include <locale.h>
#include <unicode/uchar.h>

namespace qv::cypher {

using types::ErrorCode;

namespace {

constexpr std::string_view kSymbolTexts[] = {
    "(", ")", "[", "]", "{", "}", ",", ".", ":", ";", "$", "|", "||", "&", "!", "+",
    "-", "*", "/", "%", "^", "=", "<>", "<", "<=", ">", ">=", "=~", "<-", "->", ".."};

bool is_ascii_letter(char32_t c) noexcept { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool is_ascii_digit(char32_t c) noexcept { return c >= '0' && c <= '9'; }

bool unicode_alphabetic(char32_t c) noexcept {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

// The C locale, so that float conversion never depends on the process locale.
locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

std::string_view symbol_text(Symbol s) noexcept { return kSymbolTexts[static_cast<int>(s)]; }

Error syntax_error(std::string_view message, std::uint32_t line, std::uint32_t column,
                   std::uint64_t offset) {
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
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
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
  if (d.c == '\n') {
    if (line_ != std::numeric_limits<std::uint32_t>::max()) ++line_;
    column_ = 1;
  } else if (column_ != std::numeric_limits<std::uint32_t>::max()) {
    ++column_;
  }
  return d.c;
}

Error Lexer::error(std::string_view message, const Mark& m) const {
  return syntax_error(message, m.line, m.column, m.offset);
}

Error Lexer::detail_error(std::string_view classifier, std::string_view detail,
                          const Mark& m) const {
  return syntax_detail_error(classifier, detail, m.line, m.column, m.offset);
}

Token Lexer::make(TokenKind kind, const Mark& m) const {
  Token t;
  t.kind = kind;
  t.start = m.offset;
  t.end = pos_;
  t.line = m.line;
  t.column = m.column;
  return t;
}

// Query text comes from callers that may hand over arbitrary bytes; names and
// strings must stay valid UTF-8, so a malformed byte is an error where it sits.
Result<void> Lexer::check_utf8_at(const Mark& m) const {
  if (!peek_at(m.offset).ok) return std::unexpected(error("query text is not valid UTF-8", m));
  return {};
}

Result<void> Lexer::skip_trivia() {
  for (;;) {
    if (pos_ >= text_.size()) return {};
    auto b = static_cast<unsigned char>(text_[pos_]);
    if (b == ' ' || b == '\t' || b == '\r') {
      ++pos_;
      if (column_ != std::numeric_limits<std::uint32_t>::max()) ++column_;
      continue;
    }
    if (b >= 0x09 && b <= 0x0D) {
      bump();
      continue;
    }
    if (b == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
      while (pos_ < text_.size() && text_[pos_] != '\n') {
        QV_CHECK(check_utf8_at(mark()));
        bump();
      }
      continue;
    }
    if (b == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '*') {
      Mark open = mark();
      bump();
      bump();
      std::uint64_t depth = 1;
      while (depth > 0) {
        if (pos_ >= text_.size()) return std::unexpected(error("unterminated block comment", open));
        char ch = text_[pos_];
        if (ch == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '*') {
          bump();
          bump();
          ++depth;
        } else if (ch == '*' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
          bump();
          bump();
          --depth;
        } else {
          QV_CHECK(check_utf8_at(mark()));
          bump();
        }
      }
      continue;
    }
    if (b >= 0x80) {
      auto d = peek_at(pos_);
      if (d.ok && is_cypher_whitespace(d.c)) {
        bump();
        continue;
      }
    }
    return {};
  }
}

Result<Token> Lexer::next_token() {
  if (finished_) {
    Token t;
    t.kind = TokenKind::End;
    t.start = t.end = pos_;
    t.line = line_;
    t.column = column_;
    return t;
  }
  QV_CHECK(skip_trivia());
  Mark m = mark();
  if (pos_ >= text_.size()) {
    finished_ = true;
    return make(TokenKind::End, m);
  }
  auto d = peek_at(pos_);
  if (!d.ok) return std::unexpected(error("query text is not valid UTF-8", m));
  char32_t c = d.c;
  if (c == '"' || c == '\'') return string_literal(m);
  if (c == '$') return parameter(m);
  if (c == '.') {
    if (pos_ + 1 < text_.size() && is_ascii_digit(static_cast<unsigned char>(text_[pos_ + 1])))
      return number(m);
    return symbol(m);
  }
  if (is_ascii_digit(c)) return number(m);
  if (c == '`') return quoted_identifier(m);
  if (is_identifier_start(c)) return identifier(m);
  return symbol(m);
}

Result<Token> Lexer::identifier(const Mark& m) {
  std::uint64_t begin = pos_;
  std::uint32_t chars = 0;
  for (;;) {
    if (pos_ >= text_.size()) break;
    auto b = static_cast<unsigned char>(text_[pos_]);
    if (b < 0x80) {
      if (b == '_' || is_ascii_letter(b) || is_ascii_digit(b)) {
        ++pos_;
        ++chars;
        continue;
      }
      break;
    }
    auto d = peek_at(pos_);
    if (!d.ok || !is_identifier_continue(d.c)) break;
    pos_ += d.len;
    ++chars;
  }
  // Identifiers hold no line feed, so only the column moves.
  std::uint64_t col = std::uint64_t{column_} + chars;
  column_ = col > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(col);
  Token t = make(TokenKind::Identifier, m);
  t.text.assign(text_.substr(begin, pos_ - begin));
  return t;
}

Result<Token> Lexer::quoted_identifier(const Mark& m) {
  bump();
  std::string name;
  for (;;) {
    if (pos_ >= text_.size()) return std::unexpected(error("unterminated quoted identifier", m));
    QV_CHECK(check_utf8_at(mark()));
    std::uint64_t at = pos_;
    char32_t c = *bump();
    if (c == '`') {
      if (pos_ < text_.size() && text_[pos_] == '`') {
        bump();
        name.push_back('`');
        continue;
      }
      break;
    }
    // Internal names start with a zero byte; no query text may spell one.
    if (c == 0) return std::unexpected(error("quoted identifier cannot contain U+0000", m));
    name.append(text_.substr(at, pos_ - at));
  }
  Token t = make(TokenKind::Identifier, m);
  t.text = std::move(name);
  return t;
}

Result<Token> Lexer::string_literal(const Mark& m) {
  char32_t quote = *bump();
  std::string value;
  for (;;) {
    if (pos_ >= text_.size()) return std::unexpected(error("unterminated string literal", m));
    QV_CHECK(check_utf8_at(mark()));
    std::uint64_t at = pos_;
    char32_t c = *bump();
    if (c == quote) {
      if (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) == quote) {
        bump();
        value.push_back(static_cast<char>(quote));
        continue;
      }
      break;
    }
    if (c == '\\') {
      if (pos_ >= text_.size()) return std::unexpected(error("unterminated string escape", m));
      QV_CHECK(check_utf8_at(mark()));
      char32_t e = *bump();
      switch (e) {
        case '"': value.push_back('"'); break;
        case '\'': value.push_back('\''); break;
        case '\\': value.push_back('\\'); break;
        case 'b': value.push_back('\b'); break;
        case 'f': value.push_back('\f'); break;
        case 'n': value.push_back('\n'); break;
        case 'r': value.push_back('\r'); break;
        case 't': value.push_back('\t'); break;
        case 'u': QV_CHECK(unicode_escape(4, value, m)); break;
        case 'U': QV_CHECK(unicode_escape(8, value, m)); break;
        default: return std::unexpected(error("invalid string escape", m));
      }
      continue;
    }
    value.append(text_.substr(at, pos_ - at));
  }
  Token t = make(TokenKind::String, m);
  t.text = std::move(value);
  return t;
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
    return std::unexpected(
        detail_error("InvalidUnicodeLiteral", "Unicode escape is not a scalar value", m));
  append_utf8(out, v);
  return {};
}

Result<Token> Lexer::parameter(const Mark& m) {
  if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '(') {
    bump();
    Token t = make(TokenKind::Symbol, m);
    t.symbol = Symbol::Dollar;
    return t;
  }
  bump();
  std::uint64_t begin = pos_;
  while (pos_ < text_.size()) {
    auto d = peek_at(pos_);
    if (!d.ok || !is_identifier_continue(d.c)) break;
    bump();
  }
  if (pos_ == begin) return std::unexpected(error("parameter name is missing", m));
  Token t = make(TokenKind::Parameter, m);
  t.text.assign(text_.substr(begin, pos_ - begin));
  return t;
}

Result<Token> Lexer::radix_integer(unsigned radix, std::string_view name, const Mark& m) {
  bump();
  bump();
  std::uint64_t begin = pos_;
  while (pos_ < text_.size()) {
    auto d = peek_at(pos_);
    if (!d.ok || !is_identifier_continue(d.c)) break;
    bump();
  }
  std::string_view digits = text_.substr(begin, pos_ - begin);
  auto invalid = [&] {
    return std::unexpected(
        detail_error("InvalidNumberLiteral", fmt::format("invalid {} integer literal", name), m));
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
  Token t = make(TokenKind::Integer, m);
  t.integer = value;
  return t;
}

Result<Token> Lexer::number(const Mark& m) {
  if (text_[pos_] == '0' && pos_ + 1 < text_.size()) {
    char x = text_[pos_ + 1];
    if (x == 'x' || x == 'X') return radix_integer(16, "hexadecimal", m);
    if (x == 'o' || x == 'O') return radix_integer(8, "octal", m);
  }
  // Every character of a number is ASCII, so positions and columns move alike.
  auto take_digits = [&] {
    std::uint64_t from = pos_;
    while (pos_ < text_.size() && (is_ascii_digit(static_cast<unsigned char>(text_[pos_])) ||
                                   text_[pos_] == '_'))
      ++pos_;
    std::uint64_t col = std::uint64_t{column_} + (pos_ - from);
    column_ = col > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                             : static_cast<std::uint32_t>(col);
  };
  std::uint64_t begin = pos_;
  take_digits();
  bool is_float = false;
  if (pos_ < text_.size() && text_[pos_] == '.' &&
      !(pos_ + 1 < text_.size() && text_[pos_ + 1] == '.')) {
    bump();
    take_digits();
    is_float = true;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    bump();
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) bump();
    take_digits();
    is_float = true;
  }
  std::string_view raw = text_.substr(begin, pos_ - begin);
  char small[64];
  std::string big;
  char* buf = small;
  std::size_t n = 0;
  if (raw.size() >= sizeof(small)) {
    big.resize(raw.size() + 1);
    buf = big.data();
  }
  for (char ch : raw)
    if (ch != '_') buf[n++] = ch;
  buf[n] = 0;

  if (is_float) {
    double v = 0;
    auto [ptr, ec] = std::from_chars(buf, buf + n, v);
    if (ptr != buf + n || (ec != std::errc() && ec != std::errc::result_out_of_range))
      return std::unexpected(error("invalid floating-point literal", m));
    if (ec == std::errc::result_out_of_range) {
      // Out of range is either an overflow (an error) or an underflow, which
      // reads as the nearest representable value.
      v = strtod_l(buf, nullptr, c_locale());
    }
    if (!std::isfinite(v))
      return std::unexpected(error("FloatingPointOverflow: floating-point literal is not finite", m));
    Token t = make(TokenKind::Float, m);
    t.number = v;
    return t;
  }

  if (pos_ < text_.size()) {
    auto d = peek_at(pos_);
    if (d.ok && is_identifier_continue(d.c)) {
      while (pos_ < text_.size()) {
        auto e = peek_at(pos_);
        if (!e.ok || !is_identifier_continue(e.c)) break;
        bump();
      }
      std::uint64_t at = pos_;
      for (;;) {
        auto w = peek_at(at);
        if (at >= text_.size() || !w.ok || !is_cypher_whitespace(w.c)) break;
        at += w.len;
      }
      if (at < text_.size() && text_[at] == ':')
        return std::unexpected(error("a symbolic name cannot start with a decimal digit", m));
      return std::unexpected(
          detail_error("InvalidNumberLiteral", "invalid decimal integer literal", m));
    }
  }
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned dv = buf[i] - '0';
    if (value > (std::numeric_limits<std::uint64_t>::max() - dv) / 10)
      return std::unexpected(detail_error("IntegerOverflow", "integer literal is out of range", m));
    value = value * 10 + dv;
  }
  Token t = make(TokenKind::Integer, m);
  t.integer = value;
  return t;
}

Result<Token> Lexer::symbol(const Mark& m) {
  static constexpr struct {
    char a, b;
    Symbol s;
  } kTwo[] = {{'<', '-', Symbol::LeftArrow},   {'-', '>', Symbol::RightArrow},
              {'<', '=', Symbol::LessOrEqual}, {'>', '=', Symbol::GreaterOrEqual},
              {'<', '>', Symbol::NotEqual},    {'!', '=', Symbol::NotEqual},
              {'=', '~', Symbol::RegexMatch},  {'|', '|', Symbol::DoublePipe},
              {'.', '.', Symbol::DotDot}};
  char a = text_[pos_];
  bool may_pair = a == '<' || a == '-' || a == '>' || a == '!' || a == '=' || a == '|' || a == '.';
  if (may_pair && pos_ + 1 < text_.size()) {
    char b = text_[pos_ + 1];
    for (const auto& two : kTwo) {
      if (two.a == a && two.b == b) {
        bump();
        bump();
        Token t = make(TokenKind::Symbol, m);
        t.symbol = two.s;
        return t;
      }
    }
  }
  Symbol s;
  switch (a) {
    case '(': s = Symbol::LeftParen; break;
    case ')': s = Symbol::RightParen; break;
    case '[': s = Symbol::LeftBracket; break;
    case ']': s = Symbol::RightBracket; break;
    case '{': s = Symbol::LeftBrace; break;
    case '}': s = Symbol::RightBrace; break;
    case ',': s = Symbol::Comma; break;
    case '.': s = Symbol::Dot; break;
    case ':': s = Symbol::Colon; break;
    case ';': s = Symbol::Semicolon; break;
    case '$': s = Symbol::Dollar; break;
    case '|': s = Symbol::Pipe; break;
    case '&': s = Symbol::Ampersand; break;
    case '!': s = Symbol::Bang; break;
    case '+': s = Symbol::Plus; break;
    case '-': s = Symbol::Minus; break;
    case '*': s = Symbol::Star; break;
    case '/': s = Symbol::Slash; break;
    case '%': s = Symbol::Percent; break;
    case '^': s = Symbol::Caret; break;
    case '=': s = Symbol::Equal; break;
    case '<': s = Symbol::Less; break;
    case '>': s = Symbol::Greater; break;
    default:
      if (static_cast<unsigned char>(a) < 0x80) return std::unexpected(error("unexpected character", m));
      return std::unexpected(detail_error("InvalidUnicodeCharacter",
                                          "Unicode character is not valid Cypher punctuation", m));
  }
  bump();
  Token t = make(TokenKind::Symbol, m);
  t.symbol = s;
  return t;
}

Result<std::vector<Token>> Lexer::collect() && {
  std::vector<Token> tokens;
  tokens.reserve(std::min<std::size_t>(text_.size() / 6 + 2, 4096));
  for (;;) {
    auto t = next_token();
    if (!t) return std::unexpected(std::move(t).error());
    bool end = t->kind == TokenKind::End;
    tokens.push_back(std::move(*t));
    if (end) return tokens;
  }
}

Result<std::vector<Token>> Lexer::collect(std::string_view text) { return Lexer(text).collect(); }

}  // namespace qv::cypher

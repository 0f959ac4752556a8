#pragma once
// Cypher lexer: one forward pass over a query text, producing tokens whose
// numeric kind tags and symbol codes are part of the plan-cache key and so
// never change.

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/error.h"

namespace qv::cypher {

using types::Error;
using types::Result;

enum class TokenKind : std::uint8_t {
  Identifier = 0,
  String = 1,
  Integer = 2,
  Float = 3,
  Parameter = 4,
  Symbol = 5,
  End = 6,
};

enum class Symbol : std::uint8_t {
  LeftParen = 0,
  RightParen = 1,
  LeftBracket = 2,
  RightBracket = 3,
  LeftBrace = 4,
  RightBrace = 5,
  Comma = 6,
  Dot = 7,
  Colon = 8,
  Semicolon = 9,
  Dollar = 10,
  Pipe = 11,
  DoublePipe = 12,
  Ampersand = 13,
  Bang = 14,
  Plus = 15,
  Minus = 16,
  Star = 17,
  Slash = 18,
  Percent = 19,
  Caret = 20,
  Equal = 21,
  NotEqual = 22,
  Less = 23,
  LessOrEqual = 24,
  Greater = 25,
  GreaterOrEqual = 26,
  RegexMatch = 27,
  LeftArrow = 28,
  RightArrow = 29,
  DotDot = 30,
};

std::string_view symbol_text(Symbol s) noexcept;

// One lexical unit: 40 bytes, no owned memory (a text of millions of tokens
// is written once and freed at once). The payload depends on the kind:
// integer() for Integer, number() for Float, symbol for Symbol; the text of
// an Identifier, String or Parameter is read through its TokenList (or the
// Lexer that made it): a range of the query text, or where escapes make it
// differ from its spelling, a decoded copy kept beside the tokens.
struct Token {
  std::uint64_t start = 0;  // byte offsets of the spelling in the query text
  std::uint64_t end = 0;
  // Integer: the value. Float: its bits. Decoded text: its offset among the
  // decoded texts.
  std::uint64_t value = 0;
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  TokenKind kind = TokenKind::End;
  Symbol symbol = Symbol::LeftParen;
  // A text in place: the bytes of the spelling before it (a quote, `$`) and
  // after it (a quote).
  std::uint8_t text_front = 0;
  std::uint8_t text_back = 0;
  bool decoded = false;

  std::uint64_t integer() const noexcept { return value; }
  double number() const noexcept { return std::bit_cast<double>(value); }
  bool has_text() const noexcept {
    return kind == TokenKind::Identifier || kind == TokenKind::String || kind == TokenKind::Parameter;
  }
  bool is_symbol(Symbol s) const noexcept { return kind == TokenKind::Symbol && symbol == s; }
  friend bool operator==(const Token&, const Token&) = default;
};
static_assert(sizeof(Token) == 40);

// The text of a token (empty for kinds without one) given the query text it
// was lexed from and the decoded texts of its lexer. A decoded text is its
// 8-byte length followed by its bytes.
inline std::string_view token_text(const Token& t, std::string_view source, std::string_view decoded) noexcept {
  if (!t.has_text()) return {};
  if (t.decoded) {
    std::uint64_t length = 0;
    std::memcpy(&length, decoded.data() + t.value, sizeof length);
    return decoded.substr(t.value + sizeof length, length);
  }
  return source.substr(t.start + t.text_front, t.end - t.start - t.text_front - t.text_back);
}

// The tokens of one query text, which must outlive the list.
struct TokenList {
  std::vector<Token> tokens;
  std::string decoded;
  std::string_view source;

  std::string_view text(const Token& t) const noexcept { return token_text(t, source, decoded); }
};

// The two syntax error forms shared by the lexer and the parser.
Error syntax_error(std::string_view message, std::uint32_t line, std::uint32_t column, std::uint64_t offset);
Error syntax_detail_error(std::string_view classifier, std::string_view detail, std::uint32_t line,
                          std::uint32_t column, std::uint64_t offset);

// Unicode classes the lexer relies on (public so that tests and other readers
// of Cypher names agree with it).
bool is_cypher_whitespace(char32_t c) noexcept;
bool is_identifier_start(char32_t c) noexcept;
bool is_identifier_continue(char32_t c) noexcept;

class Lexer {
 public:
  explicit Lexer(std::string_view text) noexcept : text_(text) {}

  Result<Token> next_token();
  // The text of a token next_token returned (see token_text).
  std::string_view text(const Token& t) const noexcept { return token_text(t, text_, decoded_); }
  // Every token up to and including the single End token, or the first error.
  static Result<TokenList> collect(std::string_view text);
  Result<TokenList> collect() &&;

  std::uint64_t position() const noexcept { return pos_; }
  std::uint32_t line() const noexcept { return line_; }
  std::uint32_t column() const noexcept { return column_; }

 private:
  struct Mark {
    std::uint64_t offset;
    std::uint32_t line;
    std::uint32_t column;
  };

  // Decodes the character at `at` without moving; 0 bytes at the end, and
  // `ok` false for bytes that are not UTF-8.
  struct Decoded {
    char32_t c;
    std::uint32_t len;
    bool ok;
  };
  Decoded peek_at(std::uint64_t at) const noexcept;
  std::optional<char32_t> bump();
  std::string_view remaining() const noexcept { return text_.substr(pos_); }
  Mark mark() const noexcept { return {pos_, line_, column_}; }
  Error error(std::string_view message, const Mark& m) const;
  Error detail_error(std::string_view classifier, std::string_view detail, const Mark& m) const;

  // Column and line moves; both saturate instead of wrapping.
  void add_columns(std::uint64_t n) noexcept;
  void new_line() noexcept;
  // Consumes the multi-byte character at the position, appending its bytes
  // to `out` when given; malformed UTF-8 is an error where it sits.
  Result<void> take_multibyte(std::string* out);
  // A quoted text whose spelling stops matching its text at `to` (an escape
  // or a doubled quote): starts its decoded copy with the spelling of
  // [from, to) and returns its offset; finish_decoded records its length.
  std::uint64_t begin_decoded(std::uint64_t from, std::uint64_t to);
  void finish_decoded(Token& t, std::uint64_t at) noexcept;

  // Lexes the next token into `t`, a default-constructed token. The steps it
  // dispatches to set the kind and payload; `m` is the token's start.
  Result<void> scan(Token& t);
  Result<void> skip_trivia();
  Result<void> line_comment();
  Result<void> block_comment();
  void identifier(Token& t);
  Result<void> quoted_identifier(Token& t, const Mark& m);
  Result<void> string_literal(Token& t, const Mark& m);
  Result<void> unicode_escape(int digits, std::string& out, const Mark& m);
  Result<void> parameter(Token& t, const Mark& m);
  // Consumes characters while is_identifier_continue holds.
  void take_name_characters() noexcept;
  Result<void> number(Token& t, const Mark& m);
  Result<void> radix_integer(unsigned radix, std::string_view name, Token& t, const Mark& m);
  Error malformed_integer(const Mark& m);
  Result<void> symbol(Token& t, const Mark& m);

  std::string_view text_;
  std::string decoded_;
  std::uint64_t pos_ = 0;
  std::uint32_t line_ = 1;
  std::uint32_t column_ = 1;
  bool finished_ = false;
};

// Appends the UTF-8 encoding of a scalar value.
void append_utf8(std::string& out, char32_t c);

}  // namespace qv::cypher

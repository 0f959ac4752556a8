#include <gtest/gtest.h>

#include "cypher/syntax/lexer.h"
#include "support/result_check.h"

namespace qv::cypher::lexer_test {
namespace {

std::string lex_error(std::string_view text) {
  auto r = Lexer::collect(text);
  if (r) return "<ok>";
  EXPECT_EQ(qv::test_support::error_of(r).code(), types::ErrorCode::QuerySyntax);
  return qv::test_support::error_of(r).message();
}

// The tokens of a text that outlives them, with their texts.
struct Lexed {
  TokenList list;
  const Token& operator[](std::size_t i) const { return list.tokens.at(i); }
  std::size_t size() const { return list.tokens.size(); }
  const Token& back() const { return list.tokens.back(); }
  std::string text(std::size_t i) const { return std::string(list.text(list.tokens.at(i))); }
};

Lexed lex(std::string_view text) {
  auto r = Lexer::collect(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message());
  return Lexed{r ? std::move(*r) : TokenList{}};
}

// A compact rendering of the token stream: kinds and payloads.
std::string shape(std::string_view text) {
  std::string out;
  const Lexed lexed = lex(text);
  for (const auto& t : lexed.list.tokens) {
    if (!out.empty()) out += ' ';
    const std::string value(lexed.list.text(t));
    switch (t.kind) {
      case TokenKind::Identifier: out += "id:" + value; break;
      case TokenKind::String: out += "str:" + value; break;
      case TokenKind::Integer: out += "int:" + std::to_string(t.integer()); break;
      case TokenKind::Float: out += fmt::format("float:{}", t.number()); break;
      case TokenKind::Parameter: out += "param:" + value; break;
      case TokenKind::Symbol: out += std::string(symbol_text(t.symbol)); break;
      case TokenKind::End: out += "END"; break;
    }
  }
  return out;
}

TEST(Lexer, TokenShapes) {
  struct Case {
    const char* text;
    const char* tokens;
  } cases[] = {
      {"", "END"},
      {"  /* a /* b */ c */ RETURN 1", "id:RETURN int:1 END"},
      {"RETURN 1 // comment", "id:RETURN int:1 END"},
      {"'It''s'", "str:It's END"},
      {"\"It's\"", "str:It's END"},
      {"\"a\"\"b\"", "str:a\"b END"},
      {"''", "str: END"},
      {"'\\u00e9'", "str:é END"},
      {"'\\U0001F600'", "str:\xF0\x9F\x98\x80 END"},
      {"'\\uD7FF\\uE000'", "str:\xED\x9F\xBF\xEE\x80\x80 END"},  // the scalars around the surrogates
      {"'a\\tb\\\\'", "str:a\tb\\ END"},
      {"`a``b`", "id:a`b END"},
      {"``", "id: END"},
      {"`MATCH`", "id:MATCH END"},
      {"$name $1 $_x", "param:name param:1 param:_x END"},
      {"$(x)", "$ ( id:x ) END"},
      {"0x1F 0X1f 0x_1_f 0o17 0O17", "int:31 int:31 int:31 int:15 int:15 END"},
      {"0xFFFFFFFFFFFFFFFF", "int:18446744073709551615 END"},
      {"1_000 1_ 010", "int:1000 int:1 int:10 END"},
      {"1. 1.e3 .5 1e-400", "float:1 float:1000 float:0.5 float:0 END"},
      {"1..3", "int:1 .. int:3 END"},
      {"x.5", "id:x float:0.5 END"},
      {"a.b", "id:a . id:b END"},
      {"-1", "- int:1 END"},
      {"a<-1", "id:a <- int:1 END"},
      {"<--", "<- - END"},
      {"a<>b a!=b", "id:a <> id:b id:a <> id:b END"},
      {"1.5abc", "float:1.5 id:abc END"},
      {"ß\u00a0x", "id:ß id:x END"},
      {"=~ || -> >= <=", "=~ || -> >= <= END"},
      // Decoded texts (an escape or doubled quote after plain, multi-byte or
      // line-feed bytes) beside texts read in place, in one list.
      {"'é\\tx' `é``` 'a\nb\\'c' 'ok' `q`", "str:é\tx id:é` str:a\nb'c str:ok id:q END"},
  };
  for (const auto& c : cases) EXPECT_EQ(shape(c.text), c.tokens) << c.text;
}

TEST(Lexer, SymbolCodesAreFixed) {
  EXPECT_EQ(static_cast<int>(Symbol::Dollar), 10);
  EXPECT_EQ(static_cast<int>(Symbol::NotEqual), 22);
  EXPECT_EQ(static_cast<int>(Symbol::DotDot), 30);
  EXPECT_EQ(static_cast<int>(TokenKind::End), 6);
}

TEST(Lexer, Positions) {
  auto tokens = lex("MATCH (n)\n  RETURN n");
  ASSERT_GE(tokens.size(), 5u);
  EXPECT_EQ(tokens.text(4), "RETURN");
  EXPECT_EQ(tokens[4].line, 2u);
  EXPECT_EQ(tokens[4].column, 3u);
  EXPECT_EQ(tokens[4].start, 12u);

  auto t2 = lex("'éé' x");
  EXPECT_EQ(t2[1].column, 6u);
  EXPECT_EQ(t2[1].start, 7u);
  EXPECT_EQ(t2[0].end, 6u);

  auto t3 = lex("a\n/* x\n y */");
  EXPECT_EQ(t3.back().kind, TokenKind::End);
  EXPECT_EQ(t3.back().start, 12u);
  EXPECT_EQ(t3.back().line, 3u);
  EXPECT_EQ(t3.back().column, 6u);

  Lexer l("x 'a\\tb'");
  EXPECT_EQ(l.text(*l.next_token()), "x");
  EXPECT_EQ(l.text(*l.next_token()), "a\tb");
  EXPECT_EQ(l.next_token()->kind, TokenKind::End);
  auto again = l.next_token();
  EXPECT_EQ(again->kind, TokenKind::End);
  EXPECT_EQ(again->start, 8u);
}

TEST(Lexer, Errors) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"/* a /* b */", "UnexpectedSyntax: unterminated block comment at 1:1 (byte 0)"},
      {"RETURN `abc", "UnexpectedSyntax: unterminated quoted identifier at 1:8 (byte 7)"},
      {"RETURN 'abc", "UnexpectedSyntax: unterminated string literal at 1:8 (byte 7)"},
      {"'abc\\", "UnexpectedSyntax: unterminated string escape at 1:1 (byte 0)"},
      {"x '\\x41'", "UnexpectedSyntax: invalid string escape at 1:3 (byte 2)"},
      {"'\\N'", "UnexpectedSyntax: invalid string escape at 1:1 (byte 0)"},
      {"'\\uD83D\\uDE00'", "InvalidUnicodeLiteral: Unicode escape is not a scalar value at 1:1 (byte 0)"},
      {"'\\uD800'", "InvalidUnicodeLiteral: Unicode escape is not a scalar value at 1:1 (byte 0)"},
      {"'\\uDFFF'", "InvalidUnicodeLiteral: Unicode escape is not a scalar value at 1:1 (byte 0)"},
      {"'\\u12'", "InvalidUnicodeLiteral: invalid Unicode escape at 1:1 (byte 0)"},
      {"'\\u12", "InvalidUnicodeLiteral: truncated Unicode escape at 1:1 (byte 0)"},
      {"'\\U00110000'", "InvalidUnicodeLiteral: Unicode escape is not a scalar value at 1:1 (byte 0)"},
      {"$", "UnexpectedSyntax: parameter name is missing at 1:1 (byte 0)"},
      {"$ x", "UnexpectedSyntax: parameter name is missing at 1:1 (byte 0)"},
      {"$`x`", "UnexpectedSyntax: parameter name is missing at 1:1 (byte 0)"},
      {"0x", "InvalidNumberLiteral: invalid hexadecimal integer literal at 1:1 (byte 0)"},
      {"0x_", "InvalidNumberLiteral: invalid hexadecimal integer literal at 1:1 (byte 0)"},
      {"0xG", "InvalidNumberLiteral: invalid hexadecimal integer literal at 1:1 (byte 0)"},
      {"0o8", "InvalidNumberLiteral: invalid octal integer literal at 1:1 (byte 0)"},
      {"0x1FFFFFFFFFFFFFFFF", "IntegerOverflow: integer literal is out of range at 1:1 (byte 0)"},
      {"18446744073709551616", "IntegerOverflow: integer literal is out of range at 1:1 (byte 0)"},
      {"1abc", "InvalidNumberLiteral: invalid decimal integer literal at 1:1 (byte 0)"},
      {"0b101", "InvalidNumberLiteral: invalid decimal integer literal at 1:1 (byte 0)"},
      {"(1n:Person)", "UnexpectedSyntax: a symbolic name cannot start with a decimal digit at 1:2 (byte 1)"},
      {"1n :Person", "UnexpectedSyntax: a symbolic name cannot start with a decimal digit at 1:1 (byte 0)"},
      {"1e", "UnexpectedSyntax: invalid floating-point literal at 1:1 (byte 0)"},
      {"1e+", "UnexpectedSyntax: invalid floating-point literal at 1:1 (byte 0)"},
      {"1e400", "UnexpectedSyntax: FloatingPointOverflow: floating-point literal is not finite at 1:1 (byte 0)"},
      {"#", "UnexpectedSyntax: unexpected character at 1:1 (byte 0)"},
      {"a @", "UnexpectedSyntax: unexpected character at 1:3 (byte 2)"},
      {"?", "UnexpectedSyntax: unexpected character at 1:1 (byte 0)"},
      {"~", "UnexpectedSyntax: unexpected character at 1:1 (byte 0)"},
      {"§", "InvalidUnicodeCharacter: Unicode character is not valid Cypher punctuation at 1:1 (byte 0)"},
      {"→", "InvalidUnicodeCharacter: Unicode character is not valid Cypher punctuation at 1:1 (byte 0)"},
  };
  for (const auto& c : cases) EXPECT_EQ(lex_error(c.text), c.message) << c.text;
}

// Strings, quoted names and comments are scanned a run of plain ASCII at a
// time; lines, columns (in characters) and offsets must still follow every
// character, and the text inside must still be checked for valid UTF-8.
TEST(Lexer, PositionsAfterMultiLineTokens) {
  struct Case {
    const char* text;
    const char* first;  // text of the first token, or null when `x` is first
    std::uint32_t line, column;
    std::uint64_t start;  // of the closing `x`
  } cases[] = {
      {"'a\\nb\\u00e9''c\\\\' x", "a\nb\u00e9'c\\", 1, 19, 18},
      {"'\u00e9\u00e9\\t' x", "\u00e9\u00e9\t", 1, 8, 9},
      {"'a\nb\u00e9' x", "a\nb\u00e9", 2, 5, 8},
      {"\"a\r\nb\" x", "a\r\nb", 2, 4, 7},
      {"`a\n\u00e9` x", "a\n\u00e9", 2, 4, 7},
      {"`\u00e9``\n` x", "\u00e9`\n", 2, 3, 8},
      {"/* \u00e9\n */ x", nullptr, 2, 5, 10},
      {"/* /* \u00e9 */ \n */ x", nullptr, 2, 5, 17},
      {"// \u00e9\r y\nx", nullptr, 2, 1, 9},
  };
  for (const auto& c : cases) {
    auto tokens = lex(c.text);
    ASSERT_GE(tokens.size(), 2u) << c.text;
    if (c.first) {
      EXPECT_EQ(tokens.text(0), c.first) << c.text;
    }
    const Token& x = tokens[tokens.size() - 2];
    EXPECT_EQ(tokens.text(tokens.size() - 2), "x") << c.text;
    EXPECT_EQ(x.line, c.line) << c.text;
    EXPECT_EQ(x.column, c.column) << c.text;
    EXPECT_EQ(x.start, c.start) << c.text;
  }
}

TEST(Lexer, Utf8IsCheckedInsideEveryToken) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"x // \xff", "UnexpectedSyntax: query text is not valid UTF-8 at 1:6 (byte 5)"},
      {"/*\n\xc3(", "UnexpectedSyntax: query text is not valid UTF-8 at 2:1 (byte 3)"},
      {"`\u00e9\xe2\x82`", "UnexpectedSyntax: query text is not valid UTF-8 at 1:3 (byte 3)"},
      {"'ab\xed\xa0\x80'", "UnexpectedSyntax: query text is not valid UTF-8 at 1:4 (byte 3)"},
      {"'\\\xff'", "UnexpectedSyntax: query text is not valid UTF-8 at 1:3 (byte 2)"},
      {"'\\\u00e9'", "UnexpectedSyntax: invalid string escape at 1:1 (byte 0)"},
      {"'a\\\nb'", "UnexpectedSyntax: invalid string escape at 1:1 (byte 0)"},
  };
  for (const auto& c : cases) EXPECT_EQ(lex_error(c.text), c.message) << c.text;
}

// Internal names begin with a zero byte; no query text may produce one.
TEST(Lexer, QuotedIdentifierRejectsNul) {
  std::string text = "RETURN `a";
  text.push_back('\0');
  text += "b`";
  EXPECT_EQ(lex_error(text), "UnexpectedSyntax: quoted identifier cannot contain U+0000 at 1:8 (byte 7)");
}

TEST(Lexer, InvalidUtf8IsAnError) {
  EXPECT_EQ(lex_error("RETURN '\xff'"), "UnexpectedSyntax: query text is not valid UTF-8 at 1:9 (byte 8)");
  EXPECT_EQ(lex_error("\xc3"), "UnexpectedSyntax: query text is not valid UTF-8 at 1:1 (byte 0)");
}

}  // namespace
}  // namespace qv::cypher::lexer_test

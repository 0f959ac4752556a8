#include "client/packstream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qv::client::packstream {
namespace {

std::string hex(std::string_view bytes) {
  std::string out;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string bytes_of(std::string_view hex_text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex_text.size() + 1;) {
    if (hex_text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(hex_text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

Value structure(std::uint8_t tag, List fields) { return Value(Structure{tag, std::move(fields)}); }

// Every value is written in its smallest form and read back equal.
TEST(PackStream, ByteLevelCases) {
  struct Case {
    Value value;
    std::string_view bytes;
  };
  const std::string s15(15, 'a');
  const std::string s16(16, 'a');
  const std::string s256(256, 'a');
  const Case cases[] = {
      {Value(), "C0"},
      {Value(false), "C2"},
      {Value(true), "C3"},
      {Value(0), "00"},
      {Value(1), "01"},
      {Value(127), "7F"},
      {Value(-1), "FF"},
      {Value(-16), "F0"},
      {Value(-17), "C8 EF"},
      {Value(-128), "C8 80"},
      {Value(128), "C9 00 80"},
      {Value(-129), "C9 FF 7F"},
      {Value(32767), "C9 7F FF"},
      {Value(32768), "CA 00 00 80 00"},
      {Value(-32769), "CA FF FF 7F FF"},
      {Value(std::int64_t{2147483648}), "CB 00 00 00 00 80 00 00 00"},
      {Value(std::numeric_limits<std::int64_t>::max()), "CB 7F FF FF FF FF FF FF FF"},
      {Value(std::numeric_limits<std::int64_t>::min()), "CB 80 00 00 00 00 00 00 00"},
      {Value(1.1), "C1 3F F1 99 99 99 99 99 9A"},
      {Value(-0.0), "C1 80 00 00 00 00 00 00 00"},
      {Value(std::numeric_limits<double>::infinity()), "C1 7F F0 00 00 00 00 00 00"},
      {Value(Bytes{}), "CC 00"},
      {Value(Bytes{1, 2, 3}), "CC 03 01 02 03"},
      {Value(""), "80"},
      {Value("A"), "81 41"},
      {Value("\xc3\xa9"), "82 C3 A9"},
      {Value(List{}), "90"},
      {Value(List{1, 2, 3}), "93 01 02 03"},
      {Value(Map{}), "A0"},
      {Value(Map{{"one", "eins"}}), "A1 83 6F 6E 65 84 65 69 6E 73"},
      {structure(0x4E, {}), "B0 4E"},
      {structure(0x44, {Value(-1)}), "B1 44 FF"},
      {Value(List{Value(), Value(List{Value(true)})}), "92 C0 91 C3"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(encode(out, c.value));
    EXPECT_EQ(hex(out), c.bytes);
    auto back = decode(out);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.value) << c.bytes;
  }
  // Size boundaries of the sized forms: headers only.
  struct Header {
    Value value;
    std::string_view head;
  };
  const Header headers[] = {
      {Value(s15), "8F"},
      {Value(s16), "D0 10"},
      {Value(s256), "D1 01 00"},
      {Value(std::string(65536, 'x')), "D2 00 01 00 00"},
      {Value(List(16, Value())), "D4 10"},
      {Value(List(256, Value())), "D5 01 00"},
      {Value(List(65536, Value())), "D6 00 01 00 00"},
      {Value(Bytes(256)), "CD 01 00"},
      {Value(Bytes(65536)), "CE 00 01 00 00"},
  };
  for (const Header& h : headers) {
    std::string out;
    ASSERT_TRUE(encode(out, h.value));
    EXPECT_EQ(hex(out.substr(0, (h.head.size() + 1) / 3)), h.head);
    auto back = decode(out);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, h.value);
  }
  Map big(16);
  for (int i = 0; i < 16; ++i) {
    big[static_cast<std::size_t>(i)].first = std::string(1, static_cast<char>('a' + i));
    big[static_cast<std::size_t>(i)].second = Value(i);
  }
  std::string out;
  ASSERT_TRUE(encode(out, Value(big)));
  EXPECT_EQ(hex(out.substr(0, 2)), "D8 10");
  EXPECT_EQ(*decode(out), Value(big));
}

// Peers may use a wider form than needed; the reader takes every form.
TEST(PackStream, ReaderAcceptsWideForms) {
  struct Case {
    std::string_view bytes;
    Value value;
  };
  const Case cases[] = {
      {"C8 01", Value(1)},
      {"C9 FF FF", Value(-1)},
      {"CA 00 00 00 05", Value(5)},
      {"CB FF FF FF FF FF FF FF F0", Value(-16)},
      {"D0 01 41", Value("A")},
      {"D2 00 00 00 00", Value("")},
      {"D4 01 01", Value(List{1})},
      {"DA 00 00 00 01 81 6B C0", Value(Map{{"k", Value()}})},
      {"A2 81 6B 01 81 6B 02", Value(Map{{"k", 1}, {"k", 2}})},  // repeats kept in order
  };
  for (const Case& c : cases) {
    auto v = decode(bytes_of(c.bytes));
    ASSERT_TRUE(v) << c.bytes << ": " << v.error();
    EXPECT_EQ(*v, c.value) << c.bytes;
  }
  auto nan = decode(bytes_of("C1 7F F8 00 00 00 00 00 00"));
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan->get_if<double>()));
}

TEST(PackStream, MalformedInputIsAnError) {
  struct Case {
    std::string_view bytes;
    std::string_view message;
  };
  const Case cases[] = {
      {"", "PackStream value truncated: 1 more bytes needed at byte 0 of 0"},
      {"C4", "unknown PackStream marker 0xC4 at byte 0"},
      {"91 E0", "unknown PackStream marker 0xE0 at byte 1"},
      {"C9 01", "PackStream value truncated: 2 more bytes needed at byte 1 of 2"},
      {"C1 00 00", "PackStream value truncated: 8 more bytes needed at byte 1 of 3"},
      {"85 41 42", "PackStream value truncated: 5 more bytes needed at byte 1 of 3"},
      {"D2 FF FF FF FF 41", "PackStream value truncated: 4294967295 more bytes needed at byte 5 of 6"},
      {"D6 FF FF FF FF", "PackStream value truncated: 1 more bytes needed at byte 5 of 5"},
      {"A1 01 01", "PackStream map key at byte 1 is a Integer, not a String"},
      {"B3 4E 01", "PackStream value truncated: 1 more bytes needed at byte 3 of 3"},
      {"B0", "PackStream value truncated: 1 more bytes needed at byte 1 of 1"},
      {"01 02", "1 bytes after the PackStream value at byte 1"},
  };
  for (const Case& c : cases) {
    auto v = decode(bytes_of(c.bytes));
    ASSERT_FALSE(v) << c.bytes;
    EXPECT_EQ(v.error(), c.message) << c.bytes;
  }
}

TEST(PackStream, NestingIsBounded) {
  std::string ok(kMaxDepth, static_cast<char>(0x91));
  ok.push_back(static_cast<char>(0xC0));
  EXPECT_TRUE(decode(ok));
  std::string deep(kMaxDepth + 1, static_cast<char>(0x91));
  deep.push_back(static_cast<char>(0xC0));
  auto v = decode(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "PackStream nesting deeper than 128 levels at byte 129");
  // A long run of list headers without their elements stays a plain error.
  EXPECT_FALSE(decode(std::string(1 << 20, static_cast<char>(0x91))));

  Value nested;
  for (std::size_t i = 0; i <= kMaxDepth; ++i) nested = Value(List{std::move(nested)});
  std::string out;
  EXPECT_FALSE(encode(out, nested));
}

}  // namespace
}  // namespace qv::client::packstream

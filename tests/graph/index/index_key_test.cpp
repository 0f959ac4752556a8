#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "graph/index/index_key.h"
#include "graph/index/posting.h"
#include "graph/index/tokenizer.h"
#include "types/document.h"

namespace qv::graph {
namespace index_key_tests {

using types::ScalarValue;

std::array<std::uint8_t, 32> digest_of(std::vector<std::uint8_t> bytes) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  std::array<std::uint8_t, 32> out;
  blake3_hasher_finalize(&h, out.data(), 32);
  return out;
}

std::vector<std::uint8_t> cbor_of(const IndexKey& k) {
  std::vector<std::uint8_t> out;
  cbor::Encoder enc(out);
  EXPECT_TRUE(k.serialize(enc).has_value());
  return out;
}

cbor::DecodeResult<IndexKey> read_key(const std::vector<std::uint8_t>& bytes) {
  cbor::Decoder d(bytes);
  auto k = IndexKey::deserialize(d);
  if (k) {
    EXPECT_TRUE(d.expect_end().has_value());
  }
  return k;
}

IndexKey nan_with(std::uint64_t bits) { return IndexKey::float_(std::bit_cast<double>(bits)); }

TEST(IndexKeyTest, HashStreamsMatchTheFixedLayout) {
  struct Case {
    IndexKey key;
    std::vector<std::uint8_t> stream;
  };
  const Case cases[] = {
      {IndexKey::integer(1), {1, 1, 0, 0, 0, 0, 0, 0, 0}},
      {IndexKey::boolean(true), {0, 1}},
      {IndexKey::boolean(false), {0, 0}},
      {IndexKey::composite({IndexKey::string("ab"), IndexKey::integer(-1)}),
       {0x0B, 0x03, 0x61, 0x62, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {IndexKey::zoned_time(1, 2), {7, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(index_key_hash(c.key), digest_of(c.stream));
  // Streams carry no lengths: these two composites share one digest, yet differ.
  const IndexKey a =
      IndexKey::composite({IndexKey::string(std::string("a\x03"
                                                        "b",
                                                        3))});
  const IndexKey b = IndexKey::composite({IndexKey::string("a"), IndexKey::string("b")});
  EXPECT_EQ(index_key_hash(a), index_key_hash(b));
  EXPECT_NE(a, b);
}

TEST(IndexKeyTest, EqualFloatsShareOneBucket) {
  EXPECT_EQ(IndexKey::float_(-0.0), IndexKey::float_(0.0));
  EXPECT_EQ(index_key_bucket(IndexKey::float_(-0.0)), index_key_bucket(IndexKey::float_(0.0)));
  const IndexKey n1 = nan_with(0x7ff8000000000000ull), n2 = nan_with(0xfff8000000000001ull);
  EXPECT_EQ(n1, n2);
  EXPECT_EQ(index_key_bucket(n1), index_key_bucket(n2));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(n2.as_float()), kCanonicalNanBits);
  // Through conversion as well.
  EXPECT_EQ(index_key_bucket(*IndexKey::try_from(ScalarValue::float_(-0.0))), index_key_bucket(IndexKey::float_(0.0)));
}

TEST(IndexKeyTest, TotalOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  // Each row strictly ascending.
  const std::vector<std::vector<IndexKey>> chains = {
      {IndexKey::boolean(false), IndexKey::boolean(true), IndexKey::integer(-5), IndexKey::integer(1),
       IndexKey::float_(-inf), IndexKey::float_(0.5), IndexKey::float_(inf), nan_with(0x7ff8000000000001ull),
       IndexKey::string(""), IndexKey::string("a"), IndexKey::string("ab")},
      {IndexKey::bytes(std::vector<std::uint8_t>{1, 0}), IndexKey::bytes(std::vector<std::uint8_t>{0xFF})},
      {IndexKey::zoned_time(5, -3600), IndexKey::zoned_time(5, 3600)},
      {IndexKey::zoned_date_time(1, 2, "Europe/Berlin"), IndexKey::zoned_date_time(1, 2, "Europe/Paris")},
      {IndexKey::duration(0, 400, 0, 0), IndexKey::duration(1, 0, 0, 0)},
      {IndexKey::composite({IndexKey::integer(1)}),
       IndexKey::composite({IndexKey::integer(1), IndexKey::boolean(false)}),
       IndexKey::composite({IndexKey::float_(0.0)})},
  };
  for (const auto& chain : chains) {
    for (std::size_t i = 1; i < chain.size(); ++i) {
      EXPECT_LT(chain[i - 1], chain[i]) << i;
      EXPECT_GT(chain[i], chain[i - 1]) << i;
    }
  }
  EXPECT_NE(IndexKey::integer(1), IndexKey::float_(1.0));
  EXPECT_LT(IndexKey::integer(1), IndexKey::float_(0.5));
}

TEST(IndexKeyTest, ConversionRefusals) {
  auto null = IndexKey::try_from(ScalarValue::null());
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().code(), types::ErrorCode::QueryType);
  EXPECT_EQ(null.error().message(), "NULL is not indexed");
  auto list = IndexKey::try_from(ScalarValue::list(*types::DocumentList::new_({})));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "document properties require an explicitly declared document-path index");
  auto zdt = IndexKey::try_from(ScalarValue::zoned_date_time({10, 5, types::SharedText::copy_of("UTC")}));
  ASSERT_TRUE(zdt);
  EXPECT_EQ(zdt->text(), "UTC");
}

TEST(IndexKeyTest, CborForms) {
  struct Case {
    IndexKey key;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {IndexKey::integer(1), {0xA1, 0x67, 'I', 'n', 't', 'e', 'g', 'e', 'r', 0x01}},
      {IndexKey::boolean(true), {0xA1, 0x67, 'B', 'o', 'o', 'l', 'e', 'a', 'n', 0xF5}},
      // −0.0 is canonicalised to 0.0 before it is stored.
      {IndexKey::float_(-0.0), {0xA1, 0x65, 'F', 'l', 'o', 'a', 't', 0xF9, 0x00, 0x00}},
      {IndexKey::float_(0.1),
       {0xA1, 0x65, 'F', 'l', 'o', 'a', 't', 0xFB, 0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A}},
      {IndexKey::bytes(std::vector<std::uint8_t>{1, 0xFF}),
       {0xA1, 0x65, 'B', 'y', 't', 'e', 's', 0x82, 0x01, 0x18, 0xFF}},
      {IndexKey::zoned_time(0, 3600),
       {0xA1, 0x69, 'Z', 'o', 'n', 'e', 'd', 'T', 'i', 'm', 'e', 0x82, 0x00, 0x19, 0x0E, 0x10}},
      {IndexKey::composite({IndexKey::integer(-1), IndexKey::string("a")}),
       {0xA1, 0x69, 'C', 'o', 'm', 'p',  'o',  's',  'i', 't', 'e', 0x82, 0xA1, 0x67, 'I',  'n',
        't',  'e',  'g', 'e', 'r', 0x20, 0xA1, 0x66, 'S', 't', 'r', 'i',  'n',  'g',  0x61, 'a'}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cbor_of(c.key), c.bytes);
    auto back = read_key(c.bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.key);
  }
  // Round trips keep every field.
  const IndexKey all[] = {IndexKey::float_(std::numeric_limits<double>::denorm_min()),
                          IndexKey::local_date_time(-7, 999999999),
                          IndexKey::zoned_date_time(1, 2, "Asia/Tokyo"),
                          IndexKey::duration(-1, 2, -3, -4),
                          IndexKey::date(-1),
                          IndexKey::local_time(42),
                          IndexKey::composite({})};
  for (const IndexKey& k : all) {
    auto back = read_key(cbor_of(k));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, k);
    EXPECT_EQ(cbor_of(*back), cbor_of(k));
  }
}

TEST(IndexKeyTest, CborReaderRefusals) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string message;
  };
  const std::vector<std::uint8_t> duration = {0xA1, 0x68, 'D', 'u', 'r', 'a', 't', 'i', 'o', 'n', 0x82, 0x01, 0x02};
  const Case cases[] = {
      {duration, "invalid length 2, expected tuple variant IndexKey::Duration with 4 elements"},
      {{0xA1, 0x65, 'F', 'l', 'o', 'a', 't', 0x01}, "invalid type: integer `1`, expected float"},
      {{0xA1, 0x67, 'I', 'n', 't', 'e', 'g', 'e', 'r', 0xF9, 0x3C, 0x00},
       "invalid type: floating point `1.0`, expected integer"},
      {{0xA1, 0x67, 'B', 'o', 'o', 'l', 'e', 'a', 'n', 0x01}, "expected bool"},
      {{0xA2, 0x61, 'a', 0x01, 0x61, 'b', 0x02}, "enum"},
      {{0xA1, 0x67, 'i', 'n', 't', 'e', 'g', 'e', 'r', 0x01}, "unknown variant `integer`"},
  };
  for (const Case& c : cases) {
    auto k = read_key(c.bytes);
    ASSERT_FALSE(k) << c.message;
    EXPECT_NE(k.error().message().find(c.message), std::string::npos) << k.error().message();
  }
  // A byte string stands for Bytes; a bare variant name is followed by its payload.
  auto bytes = read_key({0xA1, 0x65, 'B', 'y', 't', 'e', 's', 0x42, 0x01, 0xFF});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, IndexKey::bytes(std::vector<std::uint8_t>{1, 0xFF}));
  auto bare = read_key({0x67, 'I', 'n', 't', 'e', 'g', 'e', 'r', 0x05});
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, IndexKey::integer(5));
}

TEST(IndexKeyTest, CompactEncodingAndEstimates) {
  struct Case {
    IndexKey key;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {IndexKey::integer(1), {1, 2}},
      {IndexKey::integer(-1), {1, 1}},
      {IndexKey::integer(64), {1, 0x80, 1}},
      {IndexKey::boolean(true), {0, 1}},
      {IndexKey::string("abc"), {3, 3, 'a', 'b', 'c'}},
      {IndexKey::composite({IndexKey::boolean(false), IndexKey::integer(0)}), {0x0B, 2, 0, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> out;
    encode_compact_key(out, c.key);
    EXPECT_EQ(out, c.bytes);
  }
  std::vector<std::uint8_t> f;
  encode_compact_key(f, IndexKey::float_(2.5));
  EXPECT_EQ(f.size(), 9u);
  EXPECT_EQ(index_key_estimated_bytes(IndexKey::composite({IndexKey::string("ab"), IndexKey::duration(0, 0, 0, 0)})),
            9u + 11u + 29u);
}

TEST(IndexKeyTest, NumericEqualKeys) {
  EXPECT_EQ(numeric_equal_keys(IndexKey::integer(5)),
            (std::vector<IndexKey>{IndexKey::integer(5), IndexKey::float_(5.0)}));
  EXPECT_EQ(numeric_equal_keys(IndexKey::float_(-0.0)),
            (std::vector<IndexKey>{IndexKey::float_(0.0), IndexKey::integer(0)}));
  EXPECT_EQ(numeric_equal_keys(IndexKey::float_(5.5)).size(), 1u);
  // 2^53 + 1 has no double; 2^63 has no int64.
  EXPECT_EQ(numeric_equal_keys(IndexKey::integer((std::int64_t{1} << 53) + 1)).size(), 1u);
  EXPECT_EQ(numeric_equal_keys(IndexKey::float_(9223372036854775808.0)).size(), 1u);
  EXPECT_TRUE(numeric_equal_keys(IndexKey::float_(std::nan(""))).empty());
  EXPECT_EQ(numeric_equal_keys(IndexKey::composite({IndexKey::integer(1), IndexKey::integer(2)})).size(), 4u);
  EXPECT_EQ(compare_int_double(INT64_MAX, 9223372036854775808.0), std::strong_ordering::less);
  EXPECT_EQ(compare_int_double(-3, -2.5), std::strong_ordering::less);
}

TEST(RowBitmapTest, PortableBytes) {
  RowBitmap rows;
  rows.add(1);
  rows.add(5);
  EXPECT_EQ(row_bitmap_bytes(rows),
            (std::vector<std::uint8_t>{0x3A, 0x30, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0x10, 0, 0, 0, 1, 0, 5, 0}));
  EXPECT_EQ(row_bitmap_bytes(RowBitmap()), (std::vector<std::uint8_t>{0x3A, 0x30, 0, 0, 0, 0, 0, 0}));
  RowBitmap big;
  for (std::uint32_t i = 0; i < 3000; ++i) big.add(i * 2);
  auto back = row_bitmap_from_bytes(row_bitmap_bytes(big));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, big);
  // Unsorted array values and trailing bytes are refused.
  EXPECT_FALSE(row_bitmap_from_bytes(
      std::vector<std::uint8_t>{0x3A, 0x30, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0x10, 0, 0, 0, 5, 0, 1, 0}));
  EXPECT_FALSE(row_bitmap_from_bytes(std::vector<std::uint8_t>{0x3A, 0x30, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(TokenizerTest, Terms) {
  struct Case {
    std::string text;
    std::vector<std::string> terms;
  };
  const Case cases[] = {
      {"Hello, WORLD_2024!", {"hello", "world", "2024"}},
      {"\xEF\xAC\x81le", {"file"}},                       // fi ligature
      {"\xEF\xBC\xA1\xEF\xBC\xA2\xEF\xBC\xA3", {"abc"}},  // full-width ABC
      {" ,.;-' ", {}},
      {"abc123 na\x69\xCC\x88ve", {"abc123", "na\xC3\xAFve"}},  // combining diaeresis composes
      {"\xCE\xA3\xCE\xA3", {"\xCF\x83\xCF\x83"}},               // capital sigma: never the final form
      {"Hello, WORLD hello", {"hello", "world", "hello"}},
  };
  for (const Case& c : cases) EXPECT_EQ(tokenize(c.text), c.terms) << c.text;
  EXPECT_EQ(term_set("Hello, WORLD hello"), (std::vector<std::string>{"hello", "world"}));
}

}  // namespace index_key_tests
}  // namespace qv::graph

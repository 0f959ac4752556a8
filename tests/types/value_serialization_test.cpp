#include "types/value_serialization.h"

#include <bit>
#include <functional>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "types/bounded_encoding.h"
#include "types/document.h"

#include "support/cbor_builder.h"
#include "support/hex.h"
#include "support/result_check.h"

namespace qv::types::value_serialization_tests {

namespace {

using Bytes = std::vector<std::uint8_t>;

using qv::test_support::hex;

Bytes encode(const ScalarValue& v) {
  Bytes out;
  EXPECT_TRUE(serialize(out, v).has_value());
  return out;
}

// Builds CBOR input by hand for the reading cases.
template <typename F>
Bytes build(F&& f) {
  return qv::test_support::cbor_bytes(std::forward<F>(f));
}

std::string stream_read(const Bytes& b, ScalarValue* out = nullptr) {
  cbor::Decoder d(b);
  auto v = deserialize_value(d);
  if (!v) return v.error().message();
  auto end = d.expect_end();
  if (!end) return "trailing: " + end.error().message();
  if (out) *out = *v;
  return "ok";
}

std::string buffered_read(const Bytes& b, ScalarValue* out = nullptr) {
  auto item = cbor::decode_item(b);
  if (!item) return "malformed: " + item.error().message();
  auto v = deserialize_value(*item);
  if (!v) return v.error().message();
  if (out) *out = *v;
  return "ok";
}

std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }

ScalarValue empty_list() { return ScalarValue::list(DocumentList::new_({}).value()); }

constexpr std::string_view kUnknownTail =
    "expected one of `null`, `boolean`, `integer`, `float`, `string`, `bytes`, `date`, `local_time`, "
    "`zoned_time`, `local_date_time`, `zoned_date_time`, `duration`, `list`, `map`";

}  // namespace

TEST(ValueSerialization, ExactBytesAndRoundTrip) {
  const std::string type = "A2 64 74 79 70 65 ";
  const std::string value = " 65 76 61 6C 75 65 ";
  struct Case {
    ScalarValue v;
    std::string bytes;
  };
  const Case cases[] = {
      {ScalarValue(), "A1 64 74 79 70 65 64 6E 75 6C 6C"},
      {ScalarValue::boolean(true), type + "67 62 6F 6F 6C 65 61 6E" + value + "F5"},
      {ScalarValue::integer(5), type + "67 69 6E 74 65 67 65 72" + value + "05"},
      {ScalarValue::integer(-1), type + "67 69 6E 74 65 67 65 72" + value + "20"},
      {ScalarValue::integer(1000), type + "67 69 6E 74 65 67 65 72" + value + "19 03 E8"},
      {ScalarValue::integer(INT64_MIN), type + "67 69 6E 74 65 67 65 72" + value + "3B 7F FF FF FF FF FF FF FF"},
      {ScalarValue::float_(1.5), type + "65 66 6C 6F 61 74" + value + "F9 3E 00"},
      {ScalarValue::float_(100000.0), type + "65 66 6C 6F 61 74" + value + "FA 47 C3 50 00"},
      {ScalarValue::float_(0.1), type + "65 66 6C 6F 61 74" + value + "FB 3F B9 99 99 99 99 99 9A"},
      {ScalarValue::float_(-0.0), type + "65 66 6C 6F 61 74" + value + "F9 80 00"},
      {ScalarValue::float_(std::bit_cast<double>(0x7ff0000000000000ULL)),
       type + "65 66 6C 6F 61 74" + value + "F9 7C 00"},
      {ScalarValue::float_(std::bit_cast<double>(0x7ff8000000000000ULL)),
       type + "65 66 6C 6F 61 74" + value + "F9 7E 00"},
      {ScalarValue::float_(std::bit_cast<double>(0x7ff8000000000001ULL)),
       type + "65 66 6C 6F 61 74" + value + "FB 7F F8 00 00 00 00 00 01"},
      {ScalarValue::string("abc"), type + "66 73 74 72 69 6E 67" + value + "63 61 62 63"},
      {ScalarValue::string(""), type + "66 73 74 72 69 6E 67" + value + "60"},
      {ScalarValue::bytes(hex("01 FF")), "A2 64 74 79 70 65 65 62 79 74 65 73 65 76 61 6C 75 65 82 01 18 FF"},
      {ScalarValue::bytes(Bytes{}), type + "65 62 79 74 65 73" + value + "80"},
      {ScalarValue::date(19000), type + "64 64 61 74 65" + value + "19 4A 38"},
      {ScalarValue::local_time(-2), type + "6A 6C 6F 63 61 6C 5F 74 69 6D 65" + value + "21"},
      {ScalarValue::zoned_time({1, -3600}),
       "A2 64 74 79 70 65 6A 7A 6F 6E 65 64 5F 74 69 6D 65 65 76 61 6C 75 65 A2 65 6E 61 6E 6F 73 01 6E 6F 66 "
       "66 73 65 74 5F 73 65 63 6F 6E 64 73 39 0E 0F"},
      {ScalarValue::local_date_time({-1, 4000000000u}),
       type + "6F 6C 6F 63 61 6C 5F 64 61 74 65 5F 74 69 6D 65" + value +
           "A2 67 73 65 63 6F 6E 64 73 20 65 6E 61 6E 6F 73 1A EE 6B 28 00"},
      {ScalarValue::zoned_date_time({-1, 500, SharedText::copy_of("UTC")}),
       type + "6F 7A 6F 6E 65 64 5F 64 61 74 65 5F 74 69 6D 65" + value +
           "A3 67 73 65 63 6F 6E 64 73 20 65 6E 61 6E 6F 73 19 01 F4 68 74 69 6D 65 7A 6F 6E 65 63 55 54 43"},
      {ScalarValue::duration({1, 2, 3, 4}),
       type + "68 64 75 72 61 74 69 6F 6E" + value +
           "A4 66 6D 6F 6E 74 68 73 01 64 64 61 79 73 02 67 73 65 63 6F 6E 64 73 03 65 6E 61 6E 6F 73 04"},
      {empty_list(), "A2 64 74 79 70 65 64 6C 69 73 74 65 76 61 6C 75 65 8A 03 0D 00 00 00 00 00 00 00 00"},
      {ScalarValue::map(DocumentMap::new_(DocumentItemMap()).value()),
       type + "63 6D 61 70" + value + "8A 03 0E 00 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    std::string what = std::string(value_kind_name(c.v.kind())) + " " + c.bytes;
    Bytes b = encode(c.v);
    EXPECT_EQ(b, hex(c.bytes)) << what;
    ScalarValue s, i;
    ASSERT_EQ(stream_read(b, &s), "ok") << what;
    ASSERT_EQ(buffered_read(b, &i), "ok") << what;
    EXPECT_EQ(s, c.v) << what;
    EXPECT_EQ(i, c.v) << what;
    if (c.v.kind() == ValueKind::Float) {
      EXPECT_EQ(bits(s.as_float()), bits(c.v.as_float())) << what;
      EXPECT_EQ(bits(i.as_float()), bits(c.v.as_float())) << what;
    }
  }
}

TEST(ValueSerialization, NonEmptyDocumentsRoundTrip) {
  DocumentItemMap m;
  m.insert("k", DocumentItem(ScalarValue::string("v")));
  std::vector<DocumentItem> items;
  items.emplace_back(ScalarValue::float_(2.5));
  items.emplace_back(std::move(m));
  ScalarValue v = ScalarValue::list(DocumentList::new_(std::move(items)).value());
  ScalarValue s, i;
  Bytes b = encode(v);
  ASSERT_EQ(stream_read(b, &s), "ok");
  ASSERT_EQ(buffered_read(b, &i), "ok");
  EXPECT_EQ(s, v);
  EXPECT_EQ(i, v);
}

TEST(ValueSerialization, SinksWriteIdenticalBytes) {
  ScalarValue v = ScalarValue::zoned_date_time({1'700'000'000, 12, SharedText::copy_of("Europe/Paris")});
  Bytes vec = encode(v);

  BoundedEncoding bounded(1 << 20);
  ASSERT_TRUE(serialize(bounded, v));
  EXPECT_EQ(bounded.bytes(), vec);

  Bytes streamed;
  cbor::StreamEncoder stream([&](std::span<const std::uint8_t> b) -> Result<void> {
    streamed.insert(streamed.end(), b.begin(), b.end());
    return {};
  });
  ASSERT_TRUE(serialize(stream, v));
  ASSERT_TRUE(stream.flush());
  EXPECT_EQ(streamed, vec);

  // ScalarValue plugs into record writers.
  Bytes field;
  cbor::Encoder enc(field);
  ASSERT_TRUE(enc.write_value(v));
  EXPECT_EQ(field, vec);
}

TEST(ValueSerialization, BoundedSinkRefusesTheLastWrite) {
  for (const ScalarValue& v : {ScalarValue::integer(1000), ScalarValue::bytes(hex("01 FF 02")), ScalarValue()}) {
    std::size_t size = encode(v).size();
    BoundedEncoding exact(size);
    EXPECT_TRUE(serialize(exact, v));
    BoundedEncoding short_by_one(size - 1);
    auto r = serialize(short_by_one, v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::Io);
    EXPECT_EQ(r.error().message(), "bounded encoding limit exceeded");
    EXPECT_TRUE(short_by_one.exceeded());
  }
}

TEST(ValueSerialization, ReadersAcceptAndRefuse) {
  using E = cbor::Encoder;
  auto envelope = [](std::function<void(E&)> body, std::uint64_t entries) {
    return build([&](E& e) {
      (void)e.write_map_head(entries);
      body(e);
    });
  };
  Bytes int_list_doc = encode(empty_list());
  Bytes map_doc = {3, 14, 0, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* what;
    Bytes input;
    std::string stream;  // "ok:<expected value index>" style handled below
    std::string buffered;
  };
  const std::string unknown = "unknown variant `Integer`, " + std::string(kUnknownTail);
  const Case cases[] = {
      {"value before type",
       envelope(
           [](E& e) {
             (void)e.write_field("value", 5);
             (void)e.write_field("type", "integer");
           },
           2),
       "ok", "ok"},
      {"extra key first",
       envelope(
           [](E& e) {
             (void)e.write_field("note", "x");
             (void)e.write_field("type", "integer");
             (void)e.write_field("value", 5);
           },
           3),
       "ok", "ok"},
      {"extra key last",
       envelope(
           [](E& e) {
             (void)e.write_field("type", "integer");
             (void)e.write_field("value", 5);
             (void)e.write_text("note");
             (void)e.write_array_head(1);
             (void)e.write_map_head(0);
           },
           3),
       "ok", "ok"},
      {"byte-string keys",
       envelope(
           [](E& e) {
             (void)e.write_bytes(hex("74 79 70 65"));
             (void)e.write_text("integer");
             (void)e.write_bytes(hex("76 61 6C 75 65"));
             (void)e.write_int(5);
           },
           2),
       "ok", "ok"},
      {"null with null value",
       envelope(
           [](E& e) {
             (void)e.write_field("type", "null");
             (void)e.write_field("value", std::nullopt);
           },
           2),
       "ok", "ok"},
      {"null with 0",
       envelope(
           [](E& e) {
             (void)e.write_field("type", "null");
             (void)e.write_field("value", 0);
           },
           2),
       "invalid type: integer `0`, expected unit variant ScalarValue::Null",
       "invalid type: integer `0`, expected unit variant ScalarValue::Null"},
      {"no value", envelope([](E& e) { (void)e.write_field("type", "integer"); }, 1), "missing field `value`",
       "missing field `value`"},
      {"no type", envelope([](E& e) { (void)e.write_field("value", 5); }, 1), "missing field `type`",
       "missing field `type`"},
      {"wrong case",
       envelope(
           [](E& e) {
             (void)e.write_field("type", "Integer");
             (void)e.write_field("value", 5);
           },
           2),
       unknown, unknown},
      {"type twice",
       envelope(
           [](E& e) {
             (void)e.write_field("type", "integer");
             (void)e.write_field("type", "integer");
             (void)e.write_field("value", 5);
           },
           3),
       "duplicate field `type`", "duplicate field `type`"},
      {"value twice",
       envelope(
           [](E& e) {
             (void)e.write_field("value", 5);
             (void)e.write_field("value", 5);
             (void)e.write_field("type", "integer");
           },
           3),
       "duplicate field `value`", "duplicate field `value`"},
      {"map document under list",
       envelope(
           [&](E& e) {
             (void)e.write_field("type", "list");
             (void)e.write_field("value", cbor::ByteArray{map_doc});
           },
           2),
       "CorruptStorage: document root kind is invalid", "CorruptStorage: document root kind is invalid"},
      {"zoned time keys reversed",
       envelope(
           [](E& e) {
             (void)e.write_field("type", "zoned_time");
             (void)e.write_text("value");
             (void)e.write_map_head(2);
             (void)e.write_field("offset_seconds", -3600);
             (void)e.write_field("nanos", 1);
           },
           2),
       "ok", "ok"},
      {"offset out of i32",
       envelope(
           [](E& e) {
             (void)e.write_field("type", "zoned_time");
             (void)e.write_text("value");
             (void)e.write_map_head(2);
             (void)e.write_field("nanos", 1);
             (void)e.write_field("offset_seconds", 2147483648LL);
           },
           2),
       "invalid value: integer `2147483648`, expected i32", "invalid value: integer `2147483648`, expected i32"},
      {"zoned time without nanos",
       envelope(
           [](E& e) {
             (void)e.write_field("type", "zoned_time");
             (void)e.write_text("value");
             (void)e.write_map_head(1);
             (void)e.write_field("offset_seconds", 0);
           },
           2),
       "missing field `nanos`", "missing field `nanos`"},
      {"duration field twice",
       envelope(
           [](E& e) {
             (void)e.write_field("type", "duration");
             (void)e.write_text("value");
             (void)e.write_map_head(2);
             (void)e.write_field("days", 0);
             (void)e.write_field("days", 0);
           },
           2),
       "duplicate field `days`", "duplicate field `days`"},
      {"duration missing several",
       envelope(
           [](E& e) {
             (void)e.write_field("type", "duration");
             (void)e.write_text("value");
             (void)e.write_map_head(1);
             (void)e.write_field("seconds", 0);
           },
           2),
       "missing field `months`", "missing field `months`"},
      {"struct payload as array",
       envelope(
           [](E& e) {
             (void)e.write_field("type", "local_date_time");
             (void)e.write_text("value");
             (void)e.write_array_head(2);
             (void)e.write_int(1);
             (void)e.write_int(2);
           },
           2),
       "invalid type: sequence, expected struct variant ScalarValue::LocalDateTime",
       "invalid type: sequence, expected struct variant ScalarValue::LocalDateTime"},
      {"struct payload map behind a tag",
       envelope(
           [](E& e) {
             (void)e.write_field("type", "local_date_time");
             (void)e.write_text("value");
             (void)e.write_tag(55799);
             (void)e.write_map_head(2);
             (void)e.write_field("seconds", 1);
             (void)e.write_field("nanos", 2);
           },
           2),
       "invalid type: tag, expected struct variant ScalarValue::LocalDateTime",
       "invalid type: tag, expected struct variant ScalarValue::LocalDateTime"},
      {"field numbers as keys",
       envelope(
           [](E& e) {
             (void)e.write_field("type", "local_date_time");
             (void)e.write_text("value");
             (void)e.write_map_head(2);
             (void)e.write_uint(0);
             (void)e.write_int(1);
             (void)e.write_uint(1);
             (void)e.write_int(2);
           },
           2),
       "invalid type: integer `0`, expected str or bytes", "ok"},
      {"float as integer, type first",
       envelope(
           [](E& e) {
             (void)e.write_field("type", "float");
             (void)e.write_field("value", 3);
           },
           2),
       "invalid type: integer `3`, expected float", "ok"},
      {"float as integer, value first",
       envelope(
           [](E& e) {
             (void)e.write_field("value", 3);
             (void)e.write_field("type", "float");
           },
           2),
       "ok", "ok"},
      {"bytes as byte string, type first",
       envelope(
           [](E& e) {
             (void)e.write_field("type", "bytes");
             (void)e.write_text("value");
             (void)e.write_bytes(hex("01 FF"));
           },
           2),
       "ok", "invalid type: byte array, expected a sequence"},
      {"bytes as byte string, value first",
       envelope(
           [](E& e) {
             (void)e.write_text("value");
             (void)e.write_bytes(hex("01 FF"));
             (void)e.write_field("type", "bytes");
           },
           2),
       "invalid type: byte array, expected a sequence", "invalid type: byte array, expected a sequence"},
      {"list as byte string",
       envelope(
           [&](E& e) {
             (void)e.write_field("type", "list");
             (void)e.write_text("value");
             (void)e.write_bytes(hex("03 0D 00 00 00 00 00 00 00 00"));
           },
           2),
       "ok", "invalid type: byte array, expected canonical document bytes"},
      {"string as byte string",
       envelope(
           [](E& e) {
             (void)e.write_field("type", "string");
             (void)e.write_text("value");
             (void)e.write_bytes(hex("61 62"));
           },
           2),
       "invalid type: byte array, expected str", "ok"},
      {"byte over 255",
       envelope(
           [](E& e) {
             (void)e.write_field("type", "bytes");
             (void)e.write_text("value");
             (void)e.write_array_head(1);
             (void)e.write_uint(256);
           },
           2),
       "invalid value: integer `256`, expected u8", "invalid value: integer `256`, expected u8"},
      {"integer beyond i64",
       envelope(
           [](E& e) {
             (void)e.write_field("type", "integer");
             (void)e.write_field("value", std::uint64_t{1} << 63);
           },
           2),
       "integer too large", "integer too large"},
      {"tagged envelope and payload", build([](E& e) {
         (void)e.write_tag(55799);
         (void)e.write_map_head(2);
         (void)e.write_field("type", "integer");
         (void)e.write_text("value");
         (void)e.write_tag(1);
         (void)e.write_int(5);
       }),
       "ok", "invalid type: tag, expected adjacently tagged enum ScalarValue"},
      {"array form", build([](E& e) {
         (void)e.write_array_head(2);
         (void)e.write_text("integer");
         (void)e.write_int(5);
       }),
       "invalid type: sequence, expected map", "ok"},
      {"array form by number", build([](E& e) {
         (void)e.write_array_head(2);
         (void)e.write_uint(2);
         (void)e.write_int(5);
       }),
       "invalid type: sequence, expected map", "ok"},
      {"array form by byte name", build([](E& e) {
         (void)e.write_array_head(2);
         (void)e.write_bytes(hex("69 6E 74 65 67 65 72"));
         (void)e.write_int(5);
       }),
       "invalid type: sequence, expected map", "ok"},
      {"array form number 14", build([](E& e) {
         (void)e.write_array_head(2);
         (void)e.write_uint(14);
         (void)e.write_int(5);
       }),
       "invalid type: sequence, expected map", "invalid value: integer `14`, expected variant index 0 <= i < 14"},
      {"array form of one", build([](E& e) {
         (void)e.write_array_head(1);
         (void)e.write_text("null");
       }),
       "invalid type: sequence, expected map", "invalid length 1, expected adjacently tagged enum ScalarValue"},
      {"array form of three", build([](E& e) {
         (void)e.write_array_head(3);
         (void)e.write_text("null");
         (void)e.write_null();
         (void)e.write_null();
       }),
       "invalid type: sequence, expected map", "invalid length 3, expected 2 elements in sequence"},
      {"array form variant as float", build([](E& e) {
         (void)e.write_array_head(2);
         (void)e.write_float(1.5);
         (void)e.write_int(5);
       }),
       "invalid type: sequence, expected map", "invalid type: floating point `1.5`, expected variant identifier"},
      {"not a map", build([](E& e) { (void)e.write_int(5); }), "invalid type: integer `5`, expected map",
       "invalid type: integer `5`, expected adjacently tagged enum ScalarValue"},
      // A value kept for a later type is decoded into an item tree whose
      // packed runs once overflowed the arena (found by fuzzing).
      {"value before type, packed runs at the arena's end",
       hex("a2 6576616c7565 9f 424141 97 f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6"
           "91 0000000000000000000000000000000000 91 0000000000000000000000000000000000"
           "91 0000000000000000000000000000000000 ff 6474797065 646c697374"),
       "invalid type: byte array, expected integer", "invalid type: byte array, expected integer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stream_read(c.input), c.stream) << c.what;
    EXPECT_EQ(buffered_read(c.input), c.buffered) << c.what;
  }
  // What the accepting cases read.
  ScalarValue v;
  ASSERT_EQ(buffered_read(cases[0].input, &v), "ok");
  EXPECT_EQ(v, ScalarValue::integer(5));
  ASSERT_EQ(stream_read(cases[12].input, &v), "ok");
  EXPECT_EQ(v, ScalarValue::zoned_time({1, -3600}));
  ASSERT_EQ(buffered_read(cases[19].input, &v), "ok");
  EXPECT_EQ(v, ScalarValue::local_date_time({1, 2}));
  ASSERT_EQ(buffered_read(cases[21].input, &v), "ok");
  EXPECT_EQ(bits(v.as_float()), bits(3.0));
  ASSERT_EQ(stream_read(cases[22].input, &v), "ok");
  EXPECT_EQ(v, ScalarValue::bytes(hex("01 FF")));
  ASSERT_EQ(stream_read(cases[24].input, &v), "ok");
  EXPECT_EQ(v, empty_list());
}

TEST(ValueSerialization, PropertyLists) {
  PropertyList list;
  list.emplace_back(PropertyId(7), ScalarValue::integer(5));
  Bytes out;
  cbor::Encoder enc(out);
  ASSERT_TRUE(serialize_property_list(enc, list));
  Bytes expected = hex("81 82 07");
  Bytes five = encode(ScalarValue::integer(5));
  expected.insert(expected.end(), five.begin(), five.end());
  EXPECT_EQ(out, expected);

  // Order and repeated ids are kept.
  PropertyList many;
  many.emplace_back(PropertyId(9), ScalarValue::string("a"));
  many.emplace_back(PropertyId(2), ScalarValue());
  many.emplace_back(PropertyId(9), ScalarValue::float_(1.0));
  Bytes b;
  cbor::Encoder e2(b);
  ASSERT_TRUE(serialize_property_list(e2, many));
  auto back = deserialize_property_list(cbor::decode_item(b).value()).value();
  ASSERT_EQ(back.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back[i].first, many[i].first);
    EXPECT_EQ(back[i].second, many[i].second);
  }

  auto err = [](const Bytes& b) {
    return test_support::error_of(deserialize_property_list(cbor::decode_item(b).value())).message();
  };
  EXPECT_EQ(err(hex("A0")), "invalid type: map, expected a sequence");
  EXPECT_EQ(err(hex("81 81 07")), "invalid length 1, expected a tuple of size 2");
  EXPECT_EQ(err(hex("81 05")), "invalid type: integer `5`, expected a tuple of size 2");
}

// Each pair is the array head, the id in its shortest head, then the value,
// for ids at every head width; a bounded sink takes the list whole at its
// exact size and refuses it, flagged, at every smaller bound.
TEST(ValueSerialization, PropertyListBytesAtEveryIdWidthAndBound) {
  static constexpr std::uint8_t kTwoBytes[] = {1, 2};
  struct Case {
    std::uint32_t id;
    std::string head;
  };
  const Case cases[] = {{0, "00"},
                        {23, "17"},
                        {24, "18 18"},
                        {255, "18 FF"},
                        {256, "19 01 00"},
                        {65535, "19 FF FF"},
                        {65536, "1A 00 01 00 00"},
                        {UINT32_MAX, "1A FF FF FF FF"}};
  const ScalarValue values[] = {
      ScalarValue(), ScalarValue::boolean(false), ScalarValue::integer(-70000), ScalarValue::float_(0.1),
      ScalarValue::string("p12"), ScalarValue::zoned_date_time({5, 6, SharedText::copy_of("UTC")}),
      // Around the pieces a pair is written in: every
      // head width of a value, texts either side of
      // the short-text length, kinds of other forms.
      ScalarValue::boolean(true), ScalarValue::integer(0), ScalarValue::integer(INT64_MIN),
      ScalarValue::integer(INT64_MAX), ScalarValue::date(-1), ScalarValue::local_time(86'399'999'999'999),
      ScalarValue::float_(1.5), ScalarValue::float_(1e10), ScalarValue::float_(-0.0),
      ScalarValue::float_(std::numeric_limits<double>::quiet_NaN()), ScalarValue::string(""),
      ScalarValue::string(std::string(64, 'x')), ScalarValue::string(std::string(65, 'x')),
      ScalarValue::string(std::string(63, 'x') + "\xc3\xa9"),
      ScalarValue::bytes(std::span<const std::uint8_t>(kTwoBytes)), ScalarValue::duration({1, 2, 3, 4}),
      ScalarValue::duration({-1, INT64_MIN, INT64_MAX, -5}), ScalarValue::zoned_time({-7, -3600}),
      ScalarValue::local_date_time({-86400, 999'999'999}),
      ScalarValue::zoned_date_time({-5, 0, SharedText::copy_of(std::string(64, 'z'))}),
      ScalarValue::zoned_date_time({5, 6, SharedText::copy_of(std::string(65, 'z'))})};
  for (const auto& c : cases) {
    PropertyList list;
    Bytes expected(9);
    expected.resize(cbor::Encoder::encode_head(expected.data(), cbor::Major::Array, std::size(values)));
    for (const ScalarValue& v : values) {
      list.emplace_back(PropertyId(c.id), v);
      Bytes pair = hex("82 " + c.head);
      Bytes value = encode(v);
      expected.insert(expected.end(), pair.begin(), pair.end());
      expected.insert(expected.end(), value.begin(), value.end());
    }
    Bytes out;
    cbor::Encoder enc(out);
    ASSERT_TRUE(serialize_property_list(enc, list)) << c.id;
    EXPECT_EQ(out, expected) << c.id;
    auto back = deserialize_property_list(cbor::decode_item(out).value());
    ASSERT_TRUE(back) << c.id;
    EXPECT_EQ(*back, list) << c.id;

    for (std::size_t bound = 0; bound <= expected.size(); ++bound) {
      BoundedEncoding sink(bound);
      auto r = serialize_property_list(sink, list);
      if (bound == expected.size()) {
        ASSERT_TRUE(r) << c.id;
        EXPECT_EQ(sink.bytes(), expected) << c.id;
        EXPECT_FALSE(sink.exceeded()) << c.id;
      } else {
        ASSERT_FALSE(r) << c.id << " at " << bound;
        EXPECT_TRUE(sink.exceeded()) << c.id << " at " << bound;
        EXPECT_LE(sink.size(), bound) << c.id << " at " << bound;
      }
    }
  }
}

// A text that is not UTF-8 is refused in a list as on its own, short or long.
TEST(ValueSerialization, PropertyListRefusesTextThatIsNotUtf8) {
  for (const std::string& text : {std::string("a\xff"), std::string(70, 'a') + "\xc3"}) {
    for (const ScalarValue& bad :
         {ScalarValue::string(text), ScalarValue::zoned_date_time({1, 2, SharedText::copy_of(text)})}) {
      PropertyList list;
      list.emplace_back(PropertyId(1), ScalarValue::integer(1));
      list.emplace_back(PropertyId(2), bad);
      Bytes out, alone;
      cbor::Encoder enc(out), single(alone);
      auto listed = serialize_property_list(enc, list);
      auto value = serialize(single, bad);
      ASSERT_FALSE(listed);
      ASSERT_FALSE(value);
      EXPECT_EQ(listed.error().message(), value.error().message());
      EXPECT_EQ(listed.error().code(), value.error().code());
    }
  }
}

// A short text is written in one piece only when it is UTF-8: a byte past
// ASCII anywhere in it, at every length around the word the check reads at a
// time, sends it to serialize(), which refuses it or writes it the same way.
TEST(ValueSerialization, PropertyListChecksEveryByteOfAShortText) {
  for (std::size_t n = 1; n <= 20; ++n) {
    for (std::size_t at = 0; at < n; ++at) {
      std::string bad(n, 'a');
      bad[at] = '\xff';
      std::string good(n, 'a');
      good.replace(at, 1, "\xc3\xa9");
      for (const std::string& text : {bad, good}) {
        for (const ScalarValue& v :
             {ScalarValue::string(text), ScalarValue::zoned_date_time({1, 2, SharedText::copy_of(text)})}) {
          PropertyList list;
          list.emplace_back(PropertyId(7), v);
          Bytes listed, alone;
          cbor::Encoder enc(listed), single(alone);
          auto r = serialize_property_list(enc, list);
          auto w = serialize(single, v);
          ASSERT_EQ(r.has_value(), w.has_value()) << n << " " << at;
          if (!w) {
            EXPECT_EQ(r.error().message(), w.error().message()) << n << " " << at;
            continue;
          }
          Bytes expected = hex("81 82 07");
          expected.insert(expected.end(), alone.begin(), alone.end());
          EXPECT_EQ(listed, expected) << n << " " << at;
        }
      }
    }
  }
}

TEST(IdsSerialization, ProjectIdAndBookmark) {
  ProjectId id = ProjectId::parse("67e55044-10b1-426f-9247-bb680e5fe0c8").value();
  Bytes out;
  cbor::Encoder enc(out);
  ASSERT_TRUE(serialize(enc, id));
  EXPECT_EQ(out, hex("50 67 e5 50 44 10 b1 42 6f 92 47 bb 68 0e 5f e0 c8"));
  cbor::Decoder d(out);
  EXPECT_EQ(read_project_id(d).value(), id);
  EXPECT_EQ(project_id_from_item(cbor::decode_item(out).value()).value(), id);

  Bytes fifteen = hex("4F 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  cbor::Decoder d15(fifteen);
  EXPECT_EQ(test_support::error_of(read_project_id(d15)).message(),
            "UUID parsing failed: invalid length: expected 16 bytes, found 15");
  EXPECT_EQ(test_support::error_of(project_id_from_item(cbor::decode_item(fifteen).value())).message(),
            "UUID parsing failed: invalid length: expected 16 bytes, found 15");
  Bytes text = hex("61 61");
  cbor::Decoder dt(text);
  EXPECT_EQ(test_support::error_of(read_project_id(dt)).message(), "invalid type: string, expected bytes");

  Bytes bm;
  cbor::Encoder be(bm);
  ASSERT_TRUE(be.write_value(Bookmark{3, 7}));
  EXPECT_EQ(bm, hex("A2 64 74 65 72 6D 03 65 69 6E 64 65 78 07"));

  struct Case {
    Bytes bytes;
    std::string result;
  };
  const Case cases[] = {
      {bm, "3/7"},
      {hex("A2 65 69 6E 64 65 78 07 64 74 65 72 6D 03"), "3/7"},
      {hex("A3 61 78 80 65 69 6E 64 65 78 07 64 74 65 72 6D 03"), "3/7"},
      {hex("82 03 07"), "3/7"},
      {hex("A1 64 74 65 72 6D 03"), "missing field `index`"},
      {hex("83 03 07 09"), "invalid length 3, expected struct Bookmark with 2 elements"},
      {hex("81 03"), "invalid length 1, expected struct Bookmark with 2 elements"},
      {hex("A2 64 74 65 72 6D 03 64 74 65 72 6D 03"), "duplicate field `term`"},
  };
  for (const auto& c : cases) {
    cbor::Decoder sd(c.bytes);
    auto s = read_bookmark(sd);
    auto i = bookmark_from_item(cbor::decode_item(c.bytes).value());
    auto show = [](const cbor::DecodeResult<Bookmark>& r) {
      return r ? fmt::format("{}/{}", r->term, r->index) : r.error().message();
    };
    EXPECT_EQ(show(s), c.result);
    EXPECT_EQ(show(i), c.result);
  }
}

TEST(IdsSerialization, EnumerationsByExactName) {
  Bytes out;
  cbor::Encoder enc(out);
  ASSERT_TRUE(serialize(enc, Layer::KNOWLEDGE));
  ASSERT_TRUE(serialize(enc, EntityKind::Relationship));
  cbor::Decoder d(out);
  EXPECT_EQ(read_layer(d).value(), Layer::KNOWLEDGE);
  EXPECT_EQ(read_entity_kind(d).value(), EntityKind::Relationship);

  auto layer_stream = [](const Bytes& b) {
    cbor::Decoder d(b);
    auto r = read_layer(d);
    return r ? std::string(layer_name(*r)) : r.error().message();
  };
  auto layer_item = [](const Bytes& b) {
    auto r = layer_from_item(cbor::decode_item(b).value());
    return r ? std::string(layer_name(*r)) : r.error().message();
  };
  Bytes lower = build([](cbor::Encoder& e) { (void)e.write_text("Knowledge"); });
  const std::string unknown = "unknown variant `Knowledge`, expected one of `OBSERVED`, `KNOWLEDGE`, `WORKSPACE`";
  EXPECT_EQ(layer_stream(lower), unknown);
  EXPECT_EQ(layer_item(lower), unknown);
  Bytes as_bytes = build([](cbor::Encoder& e) { (void)e.write_bytes(hex("57 4F 52 4B 53 50 41 43 45")); });
  EXPECT_EQ(layer_stream(as_bytes), "WORKSPACE");
  EXPECT_EQ(layer_item(as_bytes), "WORKSPACE");
  EXPECT_EQ(layer_item(hex("01")), "KNOWLEDGE");
  EXPECT_EQ(layer_item(hex("03")), "invalid value: integer `3`, expected variant index 0 <= i < 3");
  Bytes one_entry = build([](cbor::Encoder& e) {
    (void)e.write_map_head(1);
    (void)e.write_field("OBSERVED", std::nullopt);
  });
  EXPECT_EQ(layer_item(one_entry), "OBSERVED");

  Bytes node = build([](cbor::Encoder& e) { (void)e.write_text("node"); });
  cbor::Decoder dn(node);
  EXPECT_EQ(test_support::error_of(read_entity_kind(dn)).message(),
            "unknown variant `node`, expected `Node` or `Relationship`");
}

TEST(IdsSerialization, CompositeForms) {
  RelationshipNames names{{RelationshipTypeId(9), "c"}, {RelationshipTypeId(2), "a"}, {RelationshipTypeId(5), "b"}};
  Bytes out;
  cbor::Encoder enc(out);
  ASSERT_TRUE(serialize_relationship_names(enc, names));
  EXPECT_EQ(out, hex("A3 02 61 61 05 61 62 09 61 63"));
  cbor::Decoder d(out);
  auto back = read_relationship_names(d).value();
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].first, RelationshipTypeId(2));
  EXPECT_EQ(test_support::error_of(relationship_names_from_item(cbor::decode_item(hex("A2 02 61 61 02 61 62")).value()))
                .message(),
            "duplicate relationship type id 2");

  StreamOffsets offsets{{StreamId(1), 10}, {StreamId(2), 20}};
  std::vector<StreamOffsets> batches{offsets, {}};
  Bytes ob;
  cbor::Encoder oe(ob);
  ASSERT_TRUE(serialize(oe, std::span<const StreamOffsets>(batches)));
  EXPECT_EQ(ob, hex("82 82 82 01 0A 82 02 14 80"));
  cbor::Decoder od(ob);
  EXPECT_EQ(read_stream_offset_batches(od).value(), batches);
  EXPECT_EQ(stream_offset_batches_from_item(cbor::decode_item(ob).value()).value(), batches);
  // Indefinite-length arrays are read too; a short pair is refused.
  Bytes indef_bytes = hex("9F 82 01 0A FF"), short_bytes = hex("81 81 01"), short_indef_bytes = hex("81 9F 01 FF");
  cbor::Decoder indef(indef_bytes);
  EXPECT_EQ(read_stream_offsets(indef).value(), (StreamOffsets{{StreamId(1), 10}}));
  cbor::Decoder short_pair(short_bytes);
  EXPECT_EQ(test_support::error_of(read_stream_offsets(short_pair)).message(),
            "invalid length 1, expected a tuple of size 2");
  cbor::Decoder short_indef(short_indef_bytes);
  EXPECT_EQ(test_support::error_of(read_stream_offsets(short_indef)).message(),
            "invalid length 1, expected a tuple of size 2");

  std::vector<LabelId> labels{LabelId(3), LabelId(1000)};
  Bytes lb;
  cbor::Encoder le(lb);
  ASSERT_TRUE(serialize(le, std::span<const LabelId>(labels)));
  EXPECT_EQ(lb, hex("82 03 19 03 E8"));
  EXPECT_EQ(labels_from_item(cbor::decode_item(lb).value()).value(), labels);

  DeclarationKey key{1, 2, PropertyId(3)};
  Bytes kb;
  cbor::Encoder ke(kb);
  ASSERT_TRUE(serialize(ke, key));
  EXPECT_EQ(kb, hex("83 01 02 03"));
  cbor::Decoder kd(kb);
  EXPECT_EQ(read_declaration_key(kd).value(), key);

  ProjectId id = ProjectId::parse("67e55044-10b1-426f-9247-bb680e5fe0c8").value();
  Bytes pb;
  cbor::Encoder pe(pb);
  ASSERT_TRUE(serialize_project_key(pe, id, "orders"));
  EXPECT_EQ(project_key_from_item(cbor::decode_item(pb).value()).value(), std::pair(id, std::string("orders")));
  cbor::Decoder pd(pb);
  EXPECT_EQ(read_project_key(pd).value(), std::pair(id, std::string("orders")));
}

// Random values of every kind survive both readers bit for bit, alone and in a
// property list read from items.
TEST(ValueSerialization, RandomValuesRoundTripThroughBothReaders) {
  std::mt19937_64 rng(11);
  auto i64 = [&] {
    switch (rng() % 4) {
      case 0: return static_cast<std::int64_t>(rng() % 30) - 15;
      case 1: return static_cast<std::int64_t>(rng() % 100000);
      case 2: return INT64_MIN + static_cast<std::int64_t>(rng() % 3);
      default: return static_cast<std::int64_t>(rng());
    }
  };
  auto text = [&] {
    std::string t;
    for (std::size_t n = rng() % 12; n > 0; --n) t.push_back(static_cast<char>('a' + rng() % 26));
    if (rng() % 3 == 0) t += "\xc3\xa9";
    return t;
  };
  auto random_value = [&]() -> ScalarValue {
    switch (rng() % kValueKindCount) {
      case 0: return ScalarValue();
      case 1: return ScalarValue::boolean(rng() % 2);
      case 2: return ScalarValue::integer(i64());
      case 3: {
        const std::uint64_t specials[] = {0x7ff8000000000000ULL, 0xfff0000000000001ULL, 0x8000000000000000ULL,
                                          0x3ff8000000000000ULL, 0x3810000000000000ULL, rng()};
        return ScalarValue::float_(std::bit_cast<double>(specials[rng() % 6]));
      }
      case 4: return ScalarValue::string(text());
      case 5: {
        Bytes b(rng() % 40);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        return ScalarValue::bytes(b);
      }
      case 6: return ScalarValue::date(i64());
      case 7: return ScalarValue::local_time(i64());
      case 8: return ScalarValue::zoned_time({i64(), static_cast<std::int32_t>(rng())});
      case 9: return ScalarValue::local_date_time({i64(), static_cast<std::uint32_t>(rng())});
      case 10:
        return ScalarValue::zoned_date_time({i64(), static_cast<std::uint32_t>(rng()), SharedText::copy_of(text())});
      case 11: return ScalarValue::duration({i64(), i64(), i64(), static_cast<std::int32_t>(rng())});
      case 12: {
        std::vector<DocumentItem> items;
        for (std::size_t n = rng() % 5; n > 0; --n) items.emplace_back(ScalarValue::integer(i64()));
        return ScalarValue::list(DocumentList::new_(std::move(items)).value());
      }
      default: {
        DocumentItemMap m;
        for (std::size_t n = rng() % 5; n > 0; --n) m.insert(text(), DocumentItem(ScalarValue::string(text())));
        return ScalarValue::map(DocumentMap::new_(std::move(m)).value());
      }
    }
  };
  auto same_bits = [](const ScalarValue& a, const ScalarValue& b) {
    if (a.kind() == ValueKind::Float && b.kind() == ValueKind::Float) return bits(a.as_float()) == bits(b.as_float());
    return a == b;
  };
  PropertyList list;
  for (int i = 0; i < 2000; ++i) {
    ScalarValue v = random_value();
    Bytes b = encode(v);
    ScalarValue s, t;
    ASSERT_EQ(stream_read(b, &s), "ok") << i;
    ASSERT_EQ(buffered_read(b, &t), "ok") << i;
    ASSERT_TRUE(same_bits(s, v)) << i;
    ASSERT_TRUE(same_bits(t, v)) << i;
    list.emplace_back(PropertyId(rng() % 5), std::move(v));
  }
  Bytes lb;
  cbor::Encoder enc(lb);
  ASSERT_TRUE(serialize_property_list(enc, list));
  auto back = deserialize_property_list(cbor::decode_item(lb).value()).value();
  ASSERT_EQ(back.size(), list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(back[i].first, list[i].first);
    EXPECT_TRUE(same_bits(back[i].second, list[i].second)) << i;
  }
}

TEST(ValueSerialization, WriterRefusesTextThatCouldNotBeReadBack) {
  const std::string bad("\xc3\x28", 2);  // a broken two-byte sequence
  for (const ScalarValue& v :
       {ScalarValue::string(bad), ScalarValue::zoned_date_time({0, 0, SharedText::copy_of(bad)})}) {
    Bytes out;
    auto r = serialize(out, v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidData);
    EXPECT_TRUE(out.empty()) << "nothing is written before the refusal";
  }
}

}  // namespace qv::types::value_serialization_tests

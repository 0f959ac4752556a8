#include <gtest/gtest.h>

#include <functional>

#include "graph/columns/property_columns.h"
#include "graph/columns_test_util.h"
#include "support/cbor_builder.h"
#include "types/cbor.h"

namespace qv::graph::columns_serialization_test {
namespace {

namespace cbor = types::cbor;
using testing::hex;
using types::ScalarValue;

template <typename F>
std::vector<std::uint8_t> encode(F&& write) {
  return test_support::cbor_bytes(std::forward<F>(write));
}

std::vector<std::uint8_t> table_bytes(const PropertyColumns& t) {
  auto out = encode([&](cbor::Encoder& e) { return t.serialize(e, "k"); });
  // Drop the one-letter text key (0x61 'k').
  return std::vector<std::uint8_t>(out.begin() + 2, out.end());
}

cbor::DecodeResult<PropertyColumns> read_table(std::span<const std::uint8_t> bytes) {
  cbor::Decoder d(bytes);
  return PropertyColumns::deserialize(d);
}

cbor::DecodeResult<TypedColumn> read_column(std::span<const std::uint8_t> bytes) {
  cbor::Decoder d(bytes);
  return TypedColumn::deserialize(d);
}

std::vector<std::uint8_t> column_bytes(const TypedColumn& c) {
  return encode([&](cbor::Encoder& e) { return c.serialize(e); });
}

PropertyId P(std::uint64_t v) { return PropertyId(v); }
std::vector<PropertyPair> row(std::initializer_list<PropertyPair> pairs) { return pairs; }

TEST(ColumnsSerialization, EmptyTableBytes) {
  PropertyColumns t;
  EXPECT_EQ(hex(table_bytes(t)),
            "A3 64 72 6F 77 73 00 67 63 6F 6C 75 6D 6E 73 A0 67 73 74 72 69 6E 67 73 A3 66 76 61 6C 75 65 73 80 66 "
            "6C 6F 6F 6B 75 70 A0 6D 6C 6F 6F 6B 75 70 5F 64 65 6C 74 61 73 A0");
  auto back = read_table(table_bytes(t));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->rows(), 0u);
}

TEST(ColumnsSerialization, BooleanColumnBytes) {
  Dictionary d;
  auto c = TypedColumn::with_nulls(types::ValueKind::Boolean, 0).value();
  ASSERT_TRUE(c.push(ScalarValue::boolean(true), d));
  ASSERT_TRUE(c.push_null());
  const auto bytes = column_bytes(c);
  EXPECT_EQ(hex(bytes),
            "A1 67 42 6F 6F 6C 65 61 6E A2 66 76 61 6C 75 65 73 82 F5 F4 68 76 61 6C 69 64 69 74 79 A2 65 77 6F 72 64 "
            "73 81 01 63 6C 65 6E 02");
  auto back = read_column(bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(back->get(0, d)->as_boolean());
  EXPECT_TRUE(back->get(1, d)->is_null());

  auto empty = column_bytes(TypedColumn::with_nulls(types::ValueKind::Boolean, 0).value());
  EXPECT_EQ(hex(empty),
            "A1 67 42 6F 6F 6C 65 61 6E A2 66 76 61 6C 75 65 73 80 68 76 61 6C 69 64 69 74 79 A2 65 77 6F "
            "72 64 73 80 63 6C 65 6E 00");
}

TEST(ColumnsSerialization, ShortestNumbers) {
  Dictionary d;
  auto f = TypedColumn::with_nulls(types::ValueKind::Float, 0).value();
  ASSERT_TRUE(f.push(ScalarValue::float_(1.5), d));
  EXPECT_NE(hex(column_bytes(f)).find("81 F9 3E 00"), std::string::npos);
  auto i = TypedColumn::with_nulls(types::ValueKind::Integer, 0).value();
  ASSERT_TRUE(i.push(ScalarValue::integer(-1), d));
  EXPECT_NE(hex(column_bytes(i)).find("81 20"), std::string::npos);
}

// Every kind, NULL rows included, survives a table round trip.
TEST(ColumnsSerialization, EveryKindRoundTrips) {
  PropertyColumns t;
  const std::vector<ScalarValue> values = {
      ScalarValue::boolean(true),
      ScalarValue::integer(-42),
      ScalarValue::float_(0.1),
      ScalarValue::string("héllo"),
      ScalarValue::bytes(testing::bytes_of({0, 1, 255})),
      ScalarValue::date(-719162),
      ScalarValue::local_time(86399999999999),
      ScalarValue::zoned_time({5, -3600}),
      ScalarValue::local_date_time({-1, 999999999}),
      ScalarValue::zoned_date_time({1700000000, 7, types::SharedText::copy_of("Europe/Paris")}),
      ScalarValue::duration({1, 2, 3, -1}),
      testing::int_list({1, 2, 3}),
      testing::map_value({{"a", 1}}),
  };
  std::vector<PropertyPair> full;
  for (std::size_t i = 0; i < values.size(); ++i) full.emplace_back(P(i + 1), values[i]);
  ASSERT_TRUE(t.push_row({}));
  ASSERT_TRUE(t.push_row(full));
  ASSERT_TRUE(t.push_row(row({{P(100), ScalarValue::integer(1)}})));
  ASSERT_TRUE(t.push_row(row({{P(100), ScalarValue::string("now mixed")}})));
  const auto bytes = table_bytes(t);
  auto back = read_table(bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->rows(), 4u);
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_FALSE(back->get(0, P(i + 1)).has_value());
    EXPECT_EQ(*back->get(1, P(i + 1)), values[i]) << i;
    EXPECT_EQ(back->payload_bytes(P(i + 1)), t.payload_bytes(P(i + 1))) << i;
  }
  EXPECT_TRUE(back->is_mixed(P(100)));
  EXPECT_EQ(back->get(2, P(100))->as_integer(), 1);
  EXPECT_EQ(back->get(3, P(100))->as_string().view(), "now mixed");
  // Writing twice gives the same bytes; the live table shows no marker.
  EXPECT_EQ(table_bytes(t), bytes);
  EXPECT_EQ(table_bytes(*back), bytes);
  EXPECT_TRUE(t.validate());
}

TEST(ColumnsSerialization, MixedMarkers) {
  struct Case {
    int rows;
    std::string validity_hex;  // the record after the "validity" key
  };
  const Case cases[] = {
      {3, "A2 65 77 6F 72 64 73 81 1B 80 00 00 00 00 00 00 05 63 6C 65 6E 03"},
      {64, "A2 65 77 6F 72 64 73 82 1B FF FF FF FF FF FF FF FF 1B 4D 49 58 45 44 5F 43 4F 63 6C 65 6E 18 40"},
      {0, "A2 65 77 6F 72 64 73 81 1B 4D 49 58 45 44 5F 43 4F 63 6C 65 6E 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    // A property with integers at even rows (all rows for 64), then turned
    // mixed by a set.
    PropertyColumns t;
    for (int r = 0; r < c.rows; ++r) {
      const bool present = c.rows == 64 || r % 2 == 0;
      ASSERT_TRUE(t.push_row(present ? row({{P(1), ScalarValue::integer(r)}}) : row({})));
    }
    if (c.rows == 0) {
      auto bytes = TypedColumn::with_nulls(types::ValueKind::Bytes, 0).value();
      std::vector<PropertyColumns::ColumnEntry> cols{{P(1), types::Rc<TypedColumn>::make(std::move(bytes))}};
      t = PropertyColumns::from_parts(types::Rc<Dictionary>::make(), 0, std::move(cols), {P(1)});
    } else {
      ASSERT_TRUE(t.set(0, P(1), ScalarValue::string("z")));
    }
    ASSERT_TRUE(t.is_mixed(P(1)));
    const auto bytes = table_bytes(t);
    EXPECT_NE(hex(bytes).find("76 61 6C 69 64 69 74 79 " + c.validity_hex), std::string::npos) << hex(bytes);
    // The live column keeps a canonical bitmap.
    EXPECT_TRUE(t.columns()[0].second->validity().check_canonical());
    auto back = read_table(bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(back->is_mixed(P(1)));
    EXPECT_EQ(back->columns()[0].second->validity().words().len(), static_cast<std::uint64_t>((c.rows + 63) / 64));
    if (c.rows > 0) {
      EXPECT_EQ(back->get(0, P(1))->as_string().view(), "z");
    }
  }
}

TEST(ColumnsSerialization, PlainBytesPropertyStaysPlain) {
  PropertyColumns t;
  ASSERT_TRUE(t.push_row(row({{P(1), ScalarValue::bytes(testing::bytes_of({1, 2}))}})));
  auto back = read_table(table_bytes(t));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->is_mixed(P(1)));
  EXPECT_EQ(back->get(0, P(1))->as_bytes().size(), 2u);
}

TEST(ColumnsSerialization, MixedSetOnIntegerColumnFailsToWrite) {
  std::vector<PropertyColumns::ColumnEntry> cols{
      {P(1), types::Rc<TypedColumn>::make(TypedColumn::with_nulls(types::ValueKind::Integer, 0).value())}};
  auto t = PropertyColumns::from_parts(types::Rc<Dictionary>::make(), 0, std::move(cols), {P(1)});
  std::vector<std::uint8_t> out;
  cbor::Encoder enc(out);
  auto r = t.serialize(enc, "k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mixed property is not backed by a tagged byte column");
  EXPECT_EQ(t.columns()[0].second->kind(), ColumnKind::Integer);
}

TEST(ColumnsSerialization, DictionaryForm) {
  PropertyColumns t;
  ASSERT_TRUE(t.push_row(row({{P(1), ScalarValue::string("b")}})));
  ASSERT_TRUE(t.push_row(row({{P(1), ScalarValue::string("a")}})));
  const std::string h = hex(table_bytes(t));
  // "values" ["b", "a"], "lookup" {"a": 1, "b": 0}
  EXPECT_NE(h.find("66 76 61 6C 75 65 73 82 61 62 61 61 66 6C 6F 6F 6B 75 70 A2 61 61 01 61 62 00"), std::string::npos)
      << h;
}

// A hand-built table record: rows, one String column, and a dictionary record
// given by the caller.
std::vector<std::uint8_t> table_with_strings(const std::function<types::Result<void>(cbor::Encoder&)>& strings,
                                             std::uint32_t id) {
  return encode([&](cbor::Encoder& e) -> types::Result<void> {
    QV_CHECK(e.write_map_head(4));
    QV_CHECK(e.write_text("extra"));
    QV_CHECK(e.write_array_head(0));
    QV_CHECK(e.write_text("strings"));
    QV_CHECK(strings(e));
    QV_CHECK(e.write_text("columns"));
    QV_CHECK(e.write_map_head(1));
    QV_CHECK(e.write_uint(5));
    QV_CHECK(e.write_map_head(1));
    QV_CHECK(e.write_text("String"));
    QV_CHECK(e.write_map_head(2));
    QV_CHECK(e.write_text("validity"));
    QV_CHECK(e.write_map_head(2));
    QV_CHECK(e.write_text("len"));
    QV_CHECK(e.write_uint(1));
    QV_CHECK(e.write_text("words"));
    QV_CHECK(e.write_array_head(1));
    QV_CHECK(e.write_uint(1));
    QV_CHECK(e.write_text("values"));
    QV_CHECK(e.write_array_head(1));
    QV_CHECK(e.write_uint(id));
    QV_CHECK(e.write_text("rows"));
    return e.write_uint(1);
  });
}

TEST(ColumnsSerialization, DictionaryIsRebuiltFromValuesAlone) {
  auto strings = [](std::vector<std::string_view> values, bool wrong_lookup, bool deltas) {
    return [=](cbor::Encoder& e) -> types::Result<void> {
      QV_CHECK(e.write_map_head(deltas ? 3 : 2));
      QV_CHECK(e.write_text("lookup"));
      QV_CHECK(e.write_map_head(1));
      QV_CHECK(e.write_text(wrong_lookup ? "zzz" : "a"));
      QV_CHECK(e.write_uint(wrong_lookup ? 7 : 0));
      if (deltas) {
        QV_CHECK(e.write_text("lookup_deltas"));
        QV_CHECK(e.write_map_head(1));
        QV_CHECK(e.write_uint(3));
        QV_CHECK(e.write_array_head(1));
        QV_CHECK(e.write_array_head(2));
        QV_CHECK(e.write_text("q"));
        QV_CHECK(e.write_uint(9));
      }
      QV_CHECK(e.write_text("values"));
      QV_CHECK(e.write_array_head(values.size()));
      for (auto v : values) QV_CHECK(e.write_text(v));
      return {};
    };
  };
  for (bool wrong : {false, true}) {
    for (bool deltas : {false, true}) {
      auto t = read_table(table_with_strings(strings({"a", "b"}, wrong, deltas), 1));
      ASSERT_TRUE(t) << t.error().message();
      EXPECT_EQ(t->get(0, P(5))->as_string().view(), "b");
    }
  }
  // An id past the dictionary is refused by the validation.
  auto bad = read_table(table_with_strings(strings({"a"}, false, false), 1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "CorruptStorage: string property references an unknown dictionary entry");
  // A repeated text would shift the ids of the texts after it.
  auto repeated = read_table(table_with_strings(strings({"a", "a", "b"}, false, false), 1));
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().message(), "CorruptStorage: string dictionary repeats a string");
}

// Many texts, keyed in parallel when read: every text gets its own id back
// and the read dictionary answers lookups and goes on interning as the
// written one does.
TEST(ColumnsSerialization, ManyTextsReadBackUnderTheirIds) {
  PropertyColumns t;
  std::vector<std::string> texts;
  for (int i = 0; i < 20000; ++i)
    texts.push_back(i % 7 ? "p" + std::to_string(i) : "a longer name, " + std::to_string(i));
  texts.push_back("");
  for (const std::string& text : texts) ASSERT_TRUE(t.push_row(row({{P(3), ScalarValue::string(text)}})));
  auto back = read_table(table_bytes(t));
  ASSERT_TRUE(back) << back.error().message();
  const Dictionary& written = t.strings();
  Dictionary read = back->strings();
  ASSERT_EQ(read.size(), written.size());
  EXPECT_EQ(read.index_entries(), written.index_entries());
  for (std::size_t r = 0; r < texts.size(); ++r) {
    ASSERT_EQ(back->get(r, P(3))->as_string().view(), texts[r]) << r;
    ASSERT_EQ(read.id(texts[r]), written.id(texts[r])) << r;
  }
  EXPECT_FALSE(read.id("p20000").has_value());
  EXPECT_EQ(read.intern("p20000").value(), written.size());
  EXPECT_EQ(read.intern(texts[19999]).value(), 19999u);
}

TEST(ColumnsSerialization, RepeatedColumnIdIsCorrupt) {
  auto bytes = encode([](cbor::Encoder& e) -> types::Result<void> {
    QV_CHECK(e.write_map_head(3));
    QV_CHECK(e.write_text("rows"));
    QV_CHECK(e.write_uint(0));
    QV_CHECK(e.write_text("columns"));
    QV_CHECK(e.write_map_head(2));
    for (int i = 0; i < 2; ++i) {
      QV_CHECK(e.write_uint(7));
      QV_CHECK(TypedColumn::with_nulls(types::ValueKind::Integer, 0).value().serialize(e));
    }
    QV_CHECK(e.write_text("strings"));
    QV_CHECK(e.write_map_head(2));
    QV_CHECK(e.write_text("values"));
    QV_CHECK(e.write_array_head(0));
    QV_CHECK(e.write_text("lookup"));
    return e.write_map_head(0);
  });
  auto r = read_table(bytes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "CorruptStorage: property table repeats a column id");
}

TEST(ColumnsSerialization, MissingTableFieldsFail) {
  auto bytes = encode([](cbor::Encoder& e) -> types::Result<void> {
    QV_CHECK(e.write_map_head(1));
    QV_CHECK(e.write_text("rows"));
    return e.write_uint(0);
  });
  auto r = read_table(bytes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "missing field `columns`");
}

TEST(ColumnsSerialization, PayloadTotalsAreRecomputed) {
  PropertyColumns t;
  ASSERT_TRUE(t.push_row(row({{P(1), ScalarValue::string("abc")}})));
  ASSERT_TRUE(t.push_row({}));
  auto back = read_table(table_bytes(t));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->payload_bytes(P(1)).value(), 4u);

  // Every plain kind over several bitmap words with gaps, repeated texts and
  // an empty one, a column that starts late and rows past every value.
  PropertyColumns wide;
  for (std::int64_t r = 0; r < 150; ++r) {
    std::vector<PropertyPair> pairs;
    if (r % 3 == 0) pairs.emplace_back(P(1), ScalarValue::boolean(r % 2 == 0));
    if (r % 5 != 0) pairs.emplace_back(P(2), ScalarValue::integer(r));
    if (r % 7 == 0) pairs.emplace_back(P(3), ScalarValue::float_(0.5 * static_cast<double>(r)));
    if (r % 2 == 0) pairs.emplace_back(P(4), ScalarValue::string(std::string(static_cast<std::size_t>(r % 11), 'x')));
    if (r >= 70 && r < 130) pairs.emplace_back(P(5), ScalarValue::integer(-r));
    ASSERT_TRUE(wide.push_row(pairs));
  }
  for (int r = 0; r < 9; ++r) ASSERT_TRUE(wide.push_row({}));
  auto wide_back = read_table(table_bytes(wide));
  ASSERT_TRUE(wide_back) << wide_back.error().message();
  for (std::uint64_t p = 1; p <= 5; ++p) {
    ASSERT_TRUE(wide.payload_bytes(P(p))) << p;
    EXPECT_EQ(wide_back->payload_bytes(P(p)), wide.payload_bytes(P(p))) << p;
  }
}

TEST(ColumnsSerialization, SharedAndLayeredColumnsWriteLikeOwned) {
  PackedLists<std::uint8_t> pushed;
  ASSERT_TRUE(pushed.push(testing::bytes_of({1, 2})));
  ASSERT_TRUE(pushed.push(testing::bytes_of({3})));
  PackedLists<std::uint8_t> shared;
  ASSERT_TRUE(shared.rebase_shared(testing::shared_of(std::vector<std::uint32_t>{0, 2}),
                                   testing::shared_of(testing::bytes_of({1, 9}))));
  ASSERT_TRUE(shared.replace(0, testing::bytes_of({1, 2})));
  ASSERT_TRUE(shared.push(testing::bytes_of({3})));
  auto a = encode([&](cbor::Encoder& e) { return pushed.serialize(e); });
  auto b = encode([&](cbor::Encoder& e) { return shared.serialize(e); });
  EXPECT_EQ(hex(a), hex(b));

  Validity owned = Validity::nulls(64);
  ASSERT_TRUE(owned.set(3, true));
  Validity rebased = Validity::nulls(64);
  ASSERT_TRUE(rebased.rebase_shared_words(testing::shared_of(std::vector<std::uint64_t>{8})));
  EXPECT_EQ(hex(encode([&](cbor::Encoder& e) { return owned.serialize(e); })),
            hex(encode([&](cbor::Encoder& e) { return rebased.serialize(e); })));
}

TEST(ColumnsSerialization, PackedListRecords) {
  auto record = [](const std::vector<std::uint32_t>& offsets, std::size_t values) {
    return encode([&](cbor::Encoder& e) -> types::Result<void> {
      QV_CHECK(e.write_map_head(3));
      QV_CHECK(e.write_text("values"));
      QV_CHECK(e.write_array_head(values));
      for (std::size_t i = 0; i < values; ++i) QV_CHECK(e.write_uint(i));
      QV_CHECK(e.write_text("other"));
      QV_CHECK(e.write_null());
      QV_CHECK(e.write_text("offsets"));
      QV_CHECK(e.write_array_head(offsets.size()));
      for (auto o : offsets) QV_CHECK(e.write_uint(o));
      return {};
    });
  };
  auto read = [](std::span<const std::uint8_t> bytes) {
    cbor::Decoder d(bytes);
    return PackedLists<std::uint64_t>::deserialize(d);
  };
  auto zero = read(record({0}, 0));
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->row_count(), 0u);
  auto two = read(record({0, 2, 3}, 3));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->row_count(), 2u);
  EXPECT_EQ(two->get(1)->front(), 2u);
  for (const auto& [offsets, n] : std::vector<std::pair<std::vector<std::uint32_t>, std::size_t>>{
           {{}, 0}, {{1, 2}, 2}, {{0, 2, 1}, 2}, {{0, 1}, 2}}) {
    auto r = read(record(offsets, n));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "packed-list offsets are invalid");
  }
  // Bytes may come as a byte string.
  auto as_bytes = encode([](cbor::Encoder& e) -> types::Result<void> {
    QV_CHECK(e.write_map_head(2));
    QV_CHECK(e.write_text("offsets"));
    QV_CHECK(e.write_bytes(testing::bytes_of({0, 2})));
    QV_CHECK(e.write_text("values"));
    return e.write_bytes(testing::bytes_of({7, 8}));
  });
  cbor::Decoder d(as_bytes);
  auto u8 = PackedLists<std::uint8_t>::deserialize(d);
  ASSERT_TRUE(u8);
  EXPECT_EQ(u8->get(0)->size(), 2u);
}

TEST(ColumnsSerialization, ByteRowArrays) {
  auto read = [](const std::function<types::Result<void>(cbor::Encoder&)>& w) {
    auto bytes = encode(w);
    cbor::Decoder d(bytes);
    return ByteValues::deserialize(d);
  };
  auto rows = read([](cbor::Encoder& e) -> types::Result<void> {
    QV_CHECK(e.write_array_head(2));
    QV_CHECK(e.write_bytes(testing::bytes_of({1, 2})));
    return e.write_byte_array(testing::bytes_of({1, 2}));
  });
  ASSERT_TRUE(rows);
  EXPECT_EQ(hex(rows->get(0)->bytes()), "01 02");
  EXPECT_EQ(hex(rows->get(1)->bytes()), "01 02");
  auto big = read([](cbor::Encoder& e) -> types::Result<void> {
    QV_CHECK(e.write_array_head(1));
    QV_CHECK(e.write_array_head(1));
    return e.write_uint(256);
  });
  EXPECT_FALSE(big);
  auto none = read([](cbor::Encoder& e) { return e.write_bytes({}); });
  ASSERT_TRUE(none);
  EXPECT_EQ(none->row_count(), 0u);
  EXPECT_FALSE(read([](cbor::Encoder& e) { return e.write_bytes(testing::bytes_of({1})); }));
}

TEST(ColumnsSerialization, ColumnReaderForms) {
  Dictionary dict;
  auto boolean_record = [](bool validity_first, bool extra, bool twice, bool drop_validity) {
    return encode([=](cbor::Encoder& e) -> types::Result<void> {
      QV_CHECK(e.write_map_head(1));
      QV_CHECK(e.write_bytes(testing::bytes_of("Boolean")));
      const int n = 2 + (extra ? 1 : 0) + (twice ? 1 : 0) - (drop_validity ? 1 : 0);
      QV_CHECK(e.write_map_head(n));
      auto values = [&]() -> types::Result<void> {
        QV_CHECK(e.write_text("values"));
        QV_CHECK(e.write_array_head(1));
        return e.write_bool(true);
      };
      auto validity = [&]() -> types::Result<void> {
        QV_CHECK(e.write_text("validity"));
        QV_CHECK(e.write_map_head(2));
        QV_CHECK(e.write_text("words"));
        QV_CHECK(e.write_array_head(1));
        QV_CHECK(e.write_uint(1));
        QV_CHECK(e.write_text("len"));
        return e.write_uint(1);
      };
      if (validity_first && !drop_validity) QV_CHECK(validity());
      QV_CHECK(values());
      if (twice) QV_CHECK(values());
      if (extra) {
        QV_CHECK(e.write_text("unknown"));
        QV_CHECK(e.write_array_head(0));
      }
      if (!validity_first && !drop_validity) QV_CHECK(validity());
      return {};
    });
  };
  auto ok1 = read_column(boolean_record(true, true, false, false));
  ASSERT_TRUE(ok1) << ok1.error().message();
  EXPECT_TRUE(ok1->get(0, dict)->as_boolean());
  auto dup = read_column(boolean_record(false, false, true, false));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "duplicate field `values`");
  auto missing = read_column(boolean_record(false, false, false, true));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `validity`");

  // Positional record, and one too short.
  auto positional = [](int fields) {
    return encode([=](cbor::Encoder& e) -> types::Result<void> {
      QV_CHECK(e.write_map_head(1));
      QV_CHECK(e.write_text("Boolean"));
      QV_CHECK(e.write_array_head(fields));
      QV_CHECK(e.write_array_head(1));
      QV_CHECK(e.write_bool(false));
      if (fields == 2) {
        QV_CHECK(e.write_map_head(2));
        QV_CHECK(e.write_text("words"));
        QV_CHECK(e.write_array_head(1));
        QV_CHECK(e.write_uint(1));
        QV_CHECK(e.write_text("len"));
        QV_CHECK(e.write_uint(1));
      }
      return {};
    });
  };
  auto pos = read_column(positional(2));
  ASSERT_TRUE(pos) << pos.error().message();
  EXPECT_FALSE(pos->get(0, dict)->as_boolean());
  EXPECT_FALSE(read_column(positional(1)));

  auto with_kind = [](const std::function<types::Result<void>(cbor::Encoder&)>& kind, int entries) {
    return encode([&](cbor::Encoder& e) -> types::Result<void> {
      QV_CHECK(e.write_map_head(entries));
      for (int i = 0; i < entries; ++i) {
        QV_CHECK(kind(e));
        QV_CHECK(TypedColumn::with_nulls(types::ValueKind::Integer, 0).value().serialize(e));
      }
      return {};
    });
  };
  EXPECT_FALSE(read_column(with_kind([](cbor::Encoder& e) { return e.write_text("integer"); }, 1)));
  EXPECT_FALSE(read_column(with_kind([](cbor::Encoder& e) { return e.write_uint(1); }, 1)));
  EXPECT_FALSE(read_column(with_kind([](cbor::Encoder& e) { return e.write_text("Integer"); }, 0)));
  auto two_entries = encode([](cbor::Encoder& e) -> types::Result<void> {
    QV_CHECK(e.write_map_head(2));
    QV_CHECK(e.write_text("Integer"));
    return e.write_null();
  });
  EXPECT_FALSE(read_column(two_entries));
}

TEST(ColumnsSerialization, ElementRanges) {
  auto string_column = [](const std::function<types::Result<void>(cbor::Encoder&)>& element, const char* kind) {
    return encode([&](cbor::Encoder& e) -> types::Result<void> {
      QV_CHECK(e.write_map_head(1));
      QV_CHECK(e.write_text(kind));
      QV_CHECK(e.write_map_head(2));
      QV_CHECK(e.write_text("values"));
      QV_CHECK(e.write_array_head(1));
      QV_CHECK(element(e));
      QV_CHECK(e.write_text("validity"));
      QV_CHECK(e.write_map_head(2));
      QV_CHECK(e.write_text("words"));
      QV_CHECK(e.write_array_head(1));
      QV_CHECK(e.write_uint(0));
      QV_CHECK(e.write_text("len"));
      return e.write_uint(1);
    });
  };
  EXPECT_FALSE(read_column(string_column([](cbor::Encoder& e) { return e.write_uint(1ULL << 32); }, "String")));
  EXPECT_FALSE(read_column(string_column([](cbor::Encoder& e) { return e.write_int(-1); }, "String")));
  EXPECT_FALSE(read_column(string_column([](cbor::Encoder& e) { return e.write_uint(2); }, "Float")));
  EXPECT_TRUE(read_column(string_column([](cbor::Encoder& e) { return e.write_float(2.0); }, "Float")));
  // A short "Date" array reads, and the table validation refuses it.
  auto short_date = encode([](cbor::Encoder& e) -> types::Result<void> {
    QV_CHECK(e.write_map_head(3));
    QV_CHECK(e.write_text("rows"));
    QV_CHECK(e.write_uint(2));
    QV_CHECK(e.write_text("columns"));
    QV_CHECK(e.write_map_head(1));
    QV_CHECK(e.write_uint(1));
    QV_CHECK(e.write_map_head(1));
    QV_CHECK(e.write_text("Date"));
    QV_CHECK(e.write_map_head(2));
    QV_CHECK(e.write_text("values"));
    QV_CHECK(e.write_array_head(1));
    QV_CHECK(e.write_int(3));
    QV_CHECK(e.write_text("validity"));
    QV_CHECK(e.write_map_head(2));
    QV_CHECK(e.write_text("words"));
    QV_CHECK(e.write_array_head(1));
    QV_CHECK(e.write_uint(3));
    QV_CHECK(e.write_text("len"));
    QV_CHECK(e.write_uint(2));
    QV_CHECK(e.write_text("strings"));
    QV_CHECK(e.write_map_head(2));
    QV_CHECK(e.write_text("values"));
    QV_CHECK(e.write_array_head(0));
    QV_CHECK(e.write_text("lookup"));
    return e.write_map_head(0);
  });
  auto r = read_table(short_date);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "CorruptStorage: date values and validity have different row counts");
}

// Creation stamps come a batch at a time: the column holds them as runs, a
// SET in the middle of one reads back as written, and a read-back table
// holds runs again and writes the same bytes.
TEST(ColumnsSerialization, ZonedStampsInBatchesReadBackAsWritten) {
  const auto stamp = [](std::int64_t s, const char* zone) {
    return ScalarValue::zoned_date_time({s, 5, types::SharedText::copy_of(zone)});
  };
  PropertyColumns t;
  std::vector<std::optional<ScalarValue>> want;
  for (std::int64_t b = 0; b < 6; ++b) {
    for (int i = 0; i < 700; ++i) {
      const bool null = b == 2 && i >= 600;  // NULL rows hold 0: a run of their own
      std::vector<PropertyPair> pairs;
      if (!null) pairs.emplace_back(P(1), stamp(1'700'000'000 + b, b % 2 == 0 ? "UTC" : "Europe/Paris"));
      pairs.emplace_back(P(2), ScalarValue::integer(i));
      ASSERT_TRUE(t.push_row(pairs));
      want.push_back(null ? std::nullopt : std::optional<ScalarValue>(pairs.front().second));
    }
  }
  const auto& stamps = std::get<ZonedDateTimeColumn>(t.column(P(1))->storage());
  EXPECT_TRUE(stamps.seconds.holds_runs());
  EXPECT_LE(stamps.seconds.run_count(), 7u);

  ASSERT_TRUE(t.set(1000, P(1), stamp(1, "Asia/Tokyo")));
  want[1000] = stamp(1, "Asia/Tokyo");
  const auto bytes = table_bytes(t);
  auto back = read_table(bytes);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_TRUE(back->validate());
  EXPECT_TRUE(std::get<ZonedDateTimeColumn>(back->column(P(1))->storage()).timezones.holds_runs());
  for (const PropertyColumns* table : {&t, &*back}) {
    for (std::uint64_t r = 0; r < want.size(); ++r) {
      ASSERT_EQ(table->get(r, P(1)), want[r]) << r;
    }
  }
  EXPECT_EQ(table_bytes(*back), bytes);
}

// A stamp whose zone is not in the dictionary is found wherever it sits in
// its run, on either side of NULL rows.
TEST(ColumnsSerialization, ZonedStampWithAnUnknownZoneIsCorrupt) {
  for (const std::uint64_t bad_row : {std::uint64_t{0}, std::uint64_t{1500}, std::uint64_t{2999}}) {
    SCOPED_TRACE(bad_row);
    auto dict = types::Rc<Dictionary>::make();
    const std::uint32_t utc = dict.make_mut().intern("UTC").value();
    auto col = TypedColumn::with_nulls(types::ValueKind::ZonedDateTime, 0).value();
    for (std::uint64_t r = 0; r < 3000; ++r) {
      const bool null = (r / 100) % 2 == 1 && r != bad_row;
      const std::uint32_t zone = r == bad_row ? utc + 1000 : utc;
      if (null) {
        ASSERT_TRUE(col.push_null());
      } else {
        ASSERT_TRUE(col.push_interned(ScalarValue::zoned_date_time({7, 0, types::SharedText::copy_of("UTC")}), zone));
      }
    }
    ASSERT_TRUE(std::get<ZonedDateTimeColumn>(col.storage()).timezones.holds_runs());
    std::vector<PropertyColumns::ColumnEntry> cols;
    cols.emplace_back(P(1), types::Rc<TypedColumn>::make(std::move(col)));
    const PropertyColumns t = PropertyColumns::from_parts(dict, 3000, std::move(cols), {});
    auto r = t.validate();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("unknown timezone"), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace qv::graph::columns_serialization_test

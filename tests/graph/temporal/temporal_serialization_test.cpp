#include <gtest/gtest.h>

#include <sstream>

#include "graph/temporal/serialization.h"
#include "types/value_serialization.h"

#include "support/hex.h"
#include "support/result_check.h"

namespace qv::graph::temporal_serialization_test {
namespace {

namespace cbor = types::cbor;

using qv::test_support::hex;

template <typename T>
std::vector<std::uint8_t> encode(const T& v) {
  std::vector<std::uint8_t> out;
  cbor::Encoder enc(out);
  EXPECT_TRUE(serialize(enc, v).has_value());
  return out;
}

std::string read_error(const std::vector<std::uint8_t>& bytes) {
  cbor::Decoder d(bytes);
  auto r = read_temporal_store(d);
  return r ? "" : r.error().message();
}

TEST(TemporalSerialization, StoreBytes) {
  TemporalStore store;
  EXPECT_EQ(encode(store), hex("A3 6C 64 65 63 6C 61 72 61 74 69 6F 6E 73 A0 67 63 6F 6C 75 6D 6E 73 A0 67 72 6F 6C "
                               "6C 75 70 73 A0"));
  ASSERT_TRUE(store.declare({EntityKind::Node, 7, PropertyId(3), TemporalType::Integer, 86'400'000'000'000}, 0));
  auto bytes = hex(
      "A3 6C 64 65 63 6C 61 72 61 74 69 6F 6E 73 A1 83 00 07 03 A5 6B 65 6E 74 69 74 79 5F 6B 69 6E 64 64 4E 6F 64 "
      "65 66 74 61 72 67 65 74 07 68 70 72 6F 70 65 72 74 79 03 6A 76 61 6C 75 65 5F 74 79 70 65 67 49 6E 74 65 67 "
      "65 72 6F 72 65 74 65 6E 74 69 6F 6E 5F 6E 61 6E 6F 73 1B 00 00 4E 94 91 4F 00 00 67 63 6F 6C 75 6D 6E 73 A1 "
      "83 00 07 03 A3 64 62 61 73 65 80 65 64 65 6C 74 61 80 67 63 75 72 72 65 6E 74 A0 67 72 6F 6C 6C 75 70 73 A0");
  EXPECT_EQ(encode(store), bytes);
  // The series key as a byte string reads the same.
  auto as_bytes = bytes;
  as_bytes.erase(as_bytes.begin() + 15, as_bytes.begin() + 19);
  std::vector<std::uint8_t> key_bytes = {0x43, 0x00, 0x07, 0x03};
  as_bytes.insert(as_bytes.begin() + 15, key_bytes.begin(), key_bytes.end());
  cbor::Decoder d(as_bytes);
  auto back = read_temporal_store(d);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->declarations().begin()->first, (TemporalSeriesKey{0, 7, 3}));
}

TEST(TemporalSerialization, RollupBytes) {
  MaterializedRollup r;
  r.definition.name = "r";
  r.definition.target = 7;
  r.definition.property = PropertyId(3);
  r.definition.window.kind = FixedWindow{60'000'000'000, 60'000'000'000};
  r.definition.window.aggregates = AggregateSet{31};
  r.definition.aggregates = AggregateSet{31};
  auto buckets = types::Rc<MaterializedRollup::SharedBuckets>::make();
  buckets->map[{5, 0}] = RollupBucket{0, 60'000'000'000, 2, 3.5, 1.5, 2.0, 1.75};
  r.buckets = types::Rc<const MaterializedRollup::SharedBuckets>(buckets.get());
  auto bytes =
      hex("A2 6A 64 65 66 69 6E 69 74 69 6F 6E A6 64 6E 61 6D 65 61 72 6B 65 6E 74 69 74 79 5F 6B 69 6E 64 64 4E 6F 64 "
          "65 66 74 61 72 67 65 74 07 68 70 72 6F 70 65 72 74 79 03 66 77 69 6E 64 6F 77 A5 64 6B 69 6E 64 A1 65 46 69 "
          "78 65 64 A2 6B 77 69 64 74 68 5F 6E 61 6E 6F 73 1B 00 00 00 0D F8 47 58 00 6B 65 76 65 72 79 5F 6E 61 6E 6F "
          "73 1B 00 00 00 0D F8 47 58 00 6B 61 6C 69 67 6E 5F 6E 61 6E 6F 73 00 68 74 69 6D 65 7A 6F 6E 65 F6 6A 65 6D "
          "69 74 5F 65 6D 70 74 79 F4 6A 61 67 67 72 65 67 61 74 65 73 18 1F 6A 61 67 67 72 65 67 61 74 65 73 18 1F 67 "
          "62 75 63 6B 65 74 73 A1 82 05 00 A7 6B 73 74 61 72 74 5F 6E 61 6E 6F 73 00 69 65 6E 64 5F 6E 61 6E 6F 73 1B "
          "00 00 00 0D F8 47 58 00 65 63 6F 75 6E 74 02 63 73 75 6D F9 43 00 63 6D 69 6E F9 3E 00 63 6D 61 78 F9 40 00 "
          "63 61 76 67 F9 3F 00");
  EXPECT_EQ(bytes.size(), 259u);
  EXPECT_EQ(encode(r), bytes);
  cbor::Decoder d(bytes);
  auto back = read_rollup(d);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ((*back)->definition.window, r.definition.window);
  EXPECT_TRUE(same_bits((*back)->buckets->map.at({5, 0}), r.buckets->map.at({5, 0})));

  WindowSpec month;
  month.kind = CalendarWindow{1, 0};
  auto kind = encode(month);
  auto want = hex("A1 68 43 61 6C 65 6E 64 61 72 A2 66 6D 6F 6E 74 68 73 01 64 64 61 79 73 00");
  EXPECT_EQ(std::vector<std::uint8_t>(kind.begin() + 6, kind.begin() + 6 + static_cast<long>(want.size())), want);
}

TEST(TemporalSerialization, WindowReaderRefusals) {
  struct Case {
    const char* hex;
    const char* message;
  } cases[] = {
      // {"kind": "Fixed", ...}: a bare name has no body.
      {"A2 64 6B 69 6E 64 65 46 69 78 65 64 6B 61 6C 69 67 6E 5F 6E 61 6E 6F 73 00", "invalid type"},
      // aggregates 32
      {"A4 64 6B 69 6E 64 A1 65 46 69 78 65 64 82 01 01 6B 61 6C 69 67 6E 5F 6E 61 6E 6F 73 00 6A 65 6D 69 74 5F 65 "
       "6D 70 74 79 F4 6A 61 67 67 72 65 67 61 74 65 73 18 20",
       "invalid temporal aggregate bitset"},
      // missing emit_empty
      {"A3 64 6B 69 6E 64 A1 65 46 69 78 65 64 82 01 01 6B 61 6C 69 67 6E 5F 6E 61 6E 6F 73 00 6A 61 67 67 72 65 67 "
       "61 74 65 73 01",
       "missing field `emit_empty`"},
      // Fixed body array of one element
      {"A1 64 6B 69 6E 64 A1 65 46 69 78 65 64 81 01", "struct variant WindowKind::Fixed with 2 elements"},
      // unknown variant
      {"A1 64 6B 69 6E 64 A1 65 46 69 78 65 65 82 01 01", "unknown variant"},
  };
  for (const auto& c : cases) {
    auto bytes = hex(c.hex);
    cbor::Decoder d(bytes);
    auto r = read_window_spec(d);
    ASSERT_FALSE(r.has_value()) << c.hex;
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error().message();
  }
}

TEST(TemporalSerialization, StoreRoundTripRebuildsDerivedState) {
  TemporalStore store;
  PropertyId p(3);
  ASSERT_TRUE(store.declare({EntityKind::Node, 7, p, TemporalType::Float, INT64_MAX}, 0));
  ASSERT_TRUE(store.declare({EntityKind::Relationship, 2, p, TemporalType::String, 100}, 0));
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(store.append(0, 7,
                             {std::uint64_t(i % 4), p, i * 1000 - 7000, std::uint64_t(i % 3),
                              i % 9 ? ScalarValue::float_(i * 0.1) : ScalarValue::null()},
                             0));
    ASSERT_TRUE(store.append(1, 2, {std::uint64_t(i % 2), p, -i, 0, ScalarValue::string("s")}, 0));
  }
  TemporalRollupDefinition def;
  def.name = "m";
  def.target = 7;
  def.property = p;
  def.window.kind = CalendarWindow{0, 1};
  def.window.timezone = "Europe/Berlin";
  def.aggregates = AggregateSet{AggregateSet::kSum};
  ASSERT_TRUE(store.create_rollup(def));
  ASSERT_TRUE(store.append(0, 7, {9, p, 5, 0, ScalarValue::float_(2.5)}, 0));  // only incremental

  auto bytes = encode(store);
  cbor::Decoder d(bytes);
  auto back = read_temporal_store(d);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  ASSERT_TRUE(back->validate_and_rebuild_derived().has_value());
  EXPECT_EQ(back->declarations(), store.declarations());
  for (const auto& [key, col] : store.columns()) {
    const TemporalColumn& other = *back->columns().at(key);
    EXPECT_EQ(other.samples(), col->samples());
    EXPECT_EQ(other.current_entries(), col->current_entries());
  }
  // The rebuilt rollup holds what appends had folded in.
  auto before = store.rollups().at("m")->merged_buckets();
  auto after = back->rollups().at("m")->merged_buckets();
  ASSERT_EQ(before.size(), after.size());
  for (auto a = before.begin(), b = after.begin(); a != before.end(); ++a, ++b)
    EXPECT_TRUE(same_bits(*a->second, *b->second));
  // And it writes the same bytes again, now that every bucket is stored.
  auto settled = encode(*back);
  cbor::Decoder d2(settled);
  auto again = read_temporal_store(d2);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(encode(*again), settled);
}

TEST(TemporalSerialization, StoreReaderRefusals) {
  auto empty =
      hex("A3 6C 64 65 63 6C 61 72 61 74 69 6F 6E 73 A0 67 63 6F 6C 75 6D 6E 73 A0 67 72 6F 6C 6C 75 70 73 A0");
  EXPECT_EQ(read_error(empty), "");
  auto no_rollups = hex("A2 6C 64 65 63 6C 61 72 61 74 69 6F 6E 73 A0 67 63 6F 6C 75 6D 6E 73 A0");
  EXPECT_EQ(read_error(no_rollups), "missing field `rollups`");
  auto no_columns = hex("A1 6C 64 65 63 6C 61 72 61 74 69 6F 6E 73 A0");
  EXPECT_EQ(read_error(no_columns), "missing field `columns`");
  // A short byte-string key.
  auto short_key = hex("A1 6C 64 65 63 6C 61 72 61 74 69 6F 6E 73 A1 42 00 07 A0");
  EXPECT_NE(read_error(short_key).find("invalid length"), std::string::npos);
  // Two samples of different properties in one column.
  TemporalSample a{1, PropertyId(3), 0, 0, ScalarValue::integer(1)};
  TemporalSample b{1, PropertyId(4), 0, 0, ScalarValue::integer(1)};
  std::vector<std::uint8_t> out;
  cbor::Encoder enc(out);
  ASSERT_TRUE(enc.write_map_head(3));
  ASSERT_TRUE(enc.write_text("declarations"));
  ASSERT_TRUE(enc.write_map_head(0));
  ASSERT_TRUE(enc.write_text("rollups"));
  ASSERT_TRUE(enc.write_map_head(0));
  ASSERT_TRUE(enc.write_text("columns"));
  ASSERT_TRUE(enc.write_map_head(1));
  ASSERT_TRUE(enc.write_array_head(3));
  for (int v : {0, 7, 3}) ASSERT_TRUE(enc.write_uint(v));
  ASSERT_TRUE(enc.write_map_head(3));
  ASSERT_TRUE(enc.write_text("current"));
  ASSERT_TRUE(enc.write_map_head(0));
  ASSERT_TRUE(enc.write_text("delta"));
  ASSERT_TRUE(enc.write_array_head(0));
  ASSERT_TRUE(enc.write_text("base"));
  ASSERT_TRUE(enc.write_array_head(2));
  ASSERT_TRUE(serialize(enc, a));
  ASSERT_TRUE(serialize(enc, b));
  EXPECT_EQ(read_error(out), "CorruptStorage: temporal sample targets the wrong flat column");
}

TEST(TemporalSerialization, SampleRecord) {
  TemporalSample s{7, PropertyId(3), 1000, 2, ScalarValue::integer(-5)};
  auto bytes = encode(s);
  EXPECT_EQ(bytes.size(), 85u);
  EXPECT_EQ(bytes.back(), 0x24);
  cbor::Decoder d(bytes);
  auto back = read_temporal_sample(d);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
  // The buffered reader takes the positional form; the stream reader does not.
  std::vector<std::uint8_t> arr;
  cbor::Encoder enc(arr);
  ASSERT_TRUE(enc.write_array_head(5));
  for (int v : {7, 3, 1000, 2}) ASSERT_TRUE(enc.write_uint(v));
  ASSERT_TRUE(types::serialize(enc, s.value));
  cbor::Decoder item_reader(arr);
  auto item = item_reader.read_item();
  ASSERT_TRUE(item.has_value());
  auto from_item = temporal_sample_from_item(*item);
  ASSERT_TRUE(from_item.has_value()) << from_item.error().message();
  EXPECT_EQ(*from_item, s);
  cbor::Decoder stream(arr);
  EXPECT_FALSE(read_temporal_sample(stream).has_value());
  auto missing = hex("A1 68 70 72 6F 70 65 72 74 79 03");
  cbor::Decoder m(missing);
  EXPECT_EQ(test_support::error_of(read_temporal_sample(m)).message(), "missing field `entity_id`");
}

}  // namespace
}  // namespace qv::graph::temporal_serialization_test

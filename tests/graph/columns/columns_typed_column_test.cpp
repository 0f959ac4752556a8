#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "graph/columns/typed_column.h"
#include "graph/columns_test_util.h"
#include "support/cbor_builder.h"

namespace qv::graph::columns_typed_column_test {
namespace {

using types::ErrorCode;
using types::ScalarValue;
using types::ValueKind;

TEST(ColumnsValidity, PushFillsWordsSixtyFourRowsAtATime) {
  Validity v;
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(v.push(i % 2 == 0));
  EXPECT_EQ(v.expected_words(), 1u);
  EXPECT_EQ(*v.word(0), 0x5555555555555555u);
  ASSERT_TRUE(v.push(true));
  EXPECT_EQ(v.expected_words(), 2u);
  EXPECT_EQ(*v.word(1), 1u);
  ASSERT_TRUE(v.push(false));
  EXPECT_EQ(*v.word(1), 1u);
  EXPECT_EQ(v.word(2), nullptr);
  EXPECT_EQ(v.len(), 66u);
  EXPECT_TRUE(v.is_set(64));
  EXPECT_FALSE(v.is_set(65));
  EXPECT_FALSE(v.is_set(1000));

  auto r = v.set(66, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "column row is out of bounds");
}

// Versions of one bitmap, forked from each other at random and written at
// random, each checked against its own model: rows, whole words, the byte
// mask, and the stored form, which must equal that of a bitmap built from the
// model's words; the mixed marker goes on and off a private copy without
// touching the live bitmap. Starts empty, all NULL, and as read from storage.
TEST(ColumnsValidity, ForkedVersionsKeepTheirOwnBits) {
  auto words_of = [](const std::vector<bool>& bits) {
    std::vector<std::uint64_t> out((bits.size() + 63) / 64, 0);
    for (std::size_t r = 0; r < bits.size(); ++r)
      if (bits[r]) out[r / 64] |= std::uint64_t{1} << (r % 64);
    return out;
  };
  auto stored = [&](const std::vector<bool>& bits) {
    PagedVec<std::uint64_t> words;
    for (std::uint64_t w : words_of(bits)) words.push(w);
    return Validity(std::move(words), bits.size());
  };
  auto bytes = [](const Validity& v) {
    return test_support::cbor_bytes([&](types::cbor::Encoder& e) { return v.serialize(e); });
  };
  std::mt19937_64 rng(7);
  for (int start = 0; start < 3; ++start) {
    std::vector<bool> first;
    Validity base;
    if (start == 1) {
      first.assign(70, false);
      base = Validity::nulls(70);
    } else if (start == 2) {
      for (int r = 0; r < 131; ++r) first.push_back(r % 3 == 0);
      base = stored(first);
    }
    std::vector<std::pair<Validity, std::vector<bool>>> versions{{base, first}};
    for (int step = 0; step < 3000; ++step) {
      auto& [v, bits] = versions[rng() % versions.size()];
      const std::uint64_t op = rng() % 10;
      if (op == 0 && versions.size() < 12) {
        std::pair<Validity, std::vector<bool>> fork{v, bits};
        versions.push_back(std::move(fork));
      } else if (op == 1 && !bits.empty()) {
        const std::uint64_t row = rng() % bits.size();
        const bool present = rng() % 2 == 0;
        ASSERT_TRUE(v.set(row, present));
        bits[row] = present;
      } else {
        const bool present = rng() % 3 != 0;
        ASSERT_TRUE(v.push(present));
        bits.push_back(present);
      }
    }
    for (auto& [v, bits] : versions) {
      ASSERT_EQ(v.len(), bits.size());
      for (std::size_t r = 0; r < bits.size() + 3; ++r) ASSERT_EQ(v.is_set(r), r < bits.size() && bits[r]) << r;
      const auto words = words_of(bits);
      for (std::size_t w = 0; w < words.size(); ++w) {
        ASSERT_NE(v.word(w), nullptr) << w;
        ASSERT_EQ(*v.word(w), words[w]) << w;
      }
      EXPECT_EQ(v.word(words.size()), nullptr);
      const auto mask = v.to_byte_mask();
      for (std::size_t r = 0; r < bits.size(); ++r) ASSERT_EQ(mask[r], bits[r] ? 1 : 0) << r;
      EXPECT_TRUE(v.check_canonical());
      EXPECT_EQ(bytes(v), bytes(stored(bits)));
      Validity marked = v;
      ASSERT_TRUE(marked.put_mixed_serialized_marker());
      EXPECT_NE(bytes(marked), bytes(v));
      EXPECT_TRUE(*marked.take_mixed_serialized_marker());
      EXPECT_EQ(bytes(marked), bytes(v));
      EXPECT_EQ(bytes(v), bytes(stored(bits)));
    }
  }
}

TEST(ColumnsValidity, MissingActiveWordIsCorrupt) {
  Validity v(PagedVec<std::uint64_t>(), 3);
  auto r = v.push(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::CorruptStorage);
  EXPECT_EQ(r.error().message(), "validity bitmap is missing its active word");
}

TEST(ColumnsValidity, ByteMaskAndSharedWords) {
  Validity v = Validity::nulls(70);
  ASSERT_TRUE(v.set(0, true));
  ASSERT_TRUE(v.set(69, true));
  auto mask = v.to_byte_mask();
  ASSERT_EQ(mask.size(), 70u);
  for (std::size_t i = 0; i < mask.size(); ++i) EXPECT_EQ(mask[i], (i == 0 || i == 69) ? 1 : 0) << i;

  Validity w = Validity::nulls(64);
  auto bad = w.rebase_shared_words(testing::shared_of(std::vector<std::uint64_t>{1, 2}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "shared validity word count does not match its row count");
  ASSERT_TRUE(w.rebase_shared_words(testing::shared_of(std::vector<std::uint64_t>{0x5})));
  auto m = w.to_byte_mask();
  EXPECT_EQ(m[0], 1);
  EXPECT_EQ(m[1], 0);
  EXPECT_EQ(m[2], 1);
  ASSERT_TRUE(w.set(1, true));  // copies the page out of shared memory
  EXPECT_TRUE(w.is_set(1));
}

TEST(ColumnsTypedColumn, WithNulls) {
  auto null_kind = TypedColumn::with_nulls(ValueKind::Null, 3);
  ASSERT_FALSE(null_kind);
  EXPECT_EQ(null_kind.error().code(), ErrorCode::QueryType);
  EXPECT_EQ(null_kind.error().message(), "a property column type cannot be inferred from NULL");

  Dictionary dict;
  auto col = TypedColumn::with_nulls(ValueKind::String, 5).value();
  EXPECT_EQ(col.kind(), ColumnKind::String);
  EXPECT_EQ(col.rows(), 5u);
  for (int r = 0; r < 5; ++r) {
    EXPECT_EQ(*std::get<StringColumn>(col.storage()).values.get(r), 0u);
    EXPECT_TRUE(col.get(r, dict)->is_null());
  }
}

// One value of every kind, appended, read back, nulled and rewritten.
TEST(ColumnsTypedColumn, EveryKindRoundTrips) {
  const std::vector<ScalarValue> values = {
      ScalarValue::boolean(true),
      ScalarValue::integer(-42),
      ScalarValue::float_(std::bit_cast<double>(0x7ff4000000000123ULL)),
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
  for (const ScalarValue& v : values) {
    SCOPED_TRACE(std::string(types::value_kind_name(v.kind())));
    Dictionary dict;
    auto col = TypedColumn::with_nulls(v.kind(), 2).value();
    ASSERT_TRUE(col.push(v, dict));
    ASSERT_TRUE(col.push_null());
    EXPECT_EQ(col.rows(), 4u);
    EXPECT_TRUE(col.get(0, dict)->is_null());
    EXPECT_EQ(*col.get(2, dict), v);
    EXPECT_TRUE(col.get(3, dict)->is_null());
    EXPECT_TRUE(col.get(99, dict)->is_null());

    ASSERT_TRUE(col.set(2, ScalarValue::null(), dict));
    EXPECT_TRUE(col.get(2, dict)->is_null());
    ASSERT_TRUE(col.set(0, v, dict));
    EXPECT_EQ(*col.get(0, dict), v);
    // The kind check runs before anything is written.
    const ScalarValue other = v.kind() == ValueKind::Integer ? ScalarValue::float_(1.0) : ScalarValue::integer(1);
    auto r = col.push(other, dict);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::QueryType);
    EXPECT_EQ(r.error().message(), "property value does not match column type");
    EXPECT_EQ(col.rows(), 4u);
    auto s = col.set(4, v, dict);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "column row is out of bounds");
  }
}

TEST(ColumnsTypedColumn, FloatBitsAreKept) {
  Dictionary dict;
  auto col = TypedColumn::with_nulls(ValueKind::Float, 0).value();
  for (std::uint64_t bits : {0x8000000000000000ULL, 0xfff8000000000001ULL}) {
    ASSERT_TRUE(col.push(ScalarValue::float_(std::bit_cast<double>(bits)), dict));
  }
  EXPECT_EQ(std::bit_cast<std::uint64_t>(col.get(0, dict)->as_float()), 0x8000000000000000ULL);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(col.get(1, dict)->as_float()), 0xfff8000000000001ULL);
}

TEST(ColumnsTypedColumn, NullingKeepsFixedWidthButEmptiesPayloads) {
  Dictionary dict;
  auto ints = TypedColumn::with_nulls(ValueKind::Integer, 0).value();
  ASSERT_TRUE(ints.push(ScalarValue::integer(9), dict));
  ASSERT_TRUE(ints.set(0, ScalarValue::null(), dict));
  EXPECT_EQ(*std::get<IntegerColumn>(ints.storage()).values.get(0), 9);

  auto bytes = TypedColumn::with_nulls(ValueKind::Bytes, 0).value();
  ASSERT_TRUE(bytes.push(ScalarValue::bytes(testing::bytes_of({1, 2, 3})), dict));
  ASSERT_TRUE(bytes.set(0, ScalarValue::null(), dict));
  EXPECT_EQ(std::get<BytesColumn>(bytes.storage()).values.byte_count(), 0u);
  EXPECT_EQ(std::get<BytesColumn>(bytes.storage()).values.get(0)->size(), 0u);

  auto lists = TypedColumn::with_nulls(ValueKind::List, 0).value();
  ASSERT_TRUE(lists.push(testing::int_list({1}), dict));
  ASSERT_TRUE(lists.set(0, ScalarValue::null(), dict));
  EXPECT_EQ(std::get<ListColumn>(lists.storage()).values.value_count(), 0u);
}

TEST(ColumnsTypedColumn, StringsAndZonesShareTheDictionary) {
  Dictionary dict;
  auto zdt = TypedColumn::with_nulls(ValueKind::ZonedDateTime, 0).value();
  auto str = TypedColumn::with_nulls(ValueKind::String, 0).value();
  ASSERT_TRUE(zdt.push(ScalarValue::zoned_date_time({0, 0, types::SharedText::copy_of("UTC")}), dict));
  ASSERT_TRUE(str.push(ScalarValue::string("UTC"), dict));
  EXPECT_EQ(dict.size(), 1u);
  EXPECT_EQ(*std::get<StringColumn>(str.storage()).values.get(0), 0u);
}

TEST(ColumnsTypedColumn, ClonesAreIndependent) {
  Dictionary dict;
  auto a = TypedColumn::with_nulls(ValueKind::Integer, 3).value();
  TypedColumn b = a;
  ASSERT_TRUE(b.set(1, ScalarValue::integer(5), dict));
  ASSERT_TRUE(b.push(ScalarValue::integer(6), dict));
  EXPECT_TRUE(a.get(1, dict)->is_null());
  EXPECT_EQ(a.rows(), 3u);
  EXPECT_EQ(b.get(1, dict)->as_integer(), 5);
}

TEST(ColumnsTypedColumn, ReplacePagedMaterialisesOnePage) {
  auto vec = PagedVec<std::int64_t>::repeat(6000, 0);
  ASSERT_TRUE(replace_paged(vec, 5000, std::int64_t{77}));
  EXPECT_EQ(*vec.get(5000), 77);
  EXPECT_EQ(*vec.get(4096), 0);
  EXPECT_EQ(*vec.get(10), 0);
  auto r = replace_paged(vec, 6000, std::int64_t{1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::CorruptStorage);
  EXPECT_EQ(r.error().message(), "paged vector index is out of bounds");
}

TEST(ColumnsTypedColumn, EstimatedBytes) {
  EXPECT_EQ(TypedColumn::with_nulls(ValueKind::Boolean, 0).value().estimated_bytes(), 0u);
  EXPECT_EQ(TypedColumn::with_nulls(ValueKind::Duration, 10).value().estimated_bytes(), 282u);
}

}  // namespace
}  // namespace qv::graph::columns_typed_column_test

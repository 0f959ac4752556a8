#include "execution/backend/resident_records.h"

#include <gtest/gtest.h>

#include "execution/backend/sort_scratch.h"

namespace qv::execution::resident_records_test {
namespace {

using types::ErrorCode;

ResidentOrderColumn column(std::vector<std::uint32_t> offsets, std::size_t bytes, std::vector<std::uint8_t> present) {
  return ResidentOrderColumn{std::move(offsets), std::vector<std::uint8_t>(bytes, 7), std::move(present)};
}

ResidentSortRequest request(std::uint64_t rows, std::vector<ResidentSortSource> sources) {
  ResidentSortRequest r;
  r.row_count = rows;
  for (auto& s : sources) r.keys.push_back(ResidentSortKey{std::move(s), false, false});
  return r;
}

ResidentNodePropertySource property_rows(std::size_t n) {
  return ResidentNodePropertySource{std::vector<std::uint32_t>(n, 0), types::PropertyId(3)};
}

TEST(ResidentOrderColumn, ShapeChecksAndWidestKey) {
  struct Case {
    const char* name;
    ResidentOrderColumn column;
    std::uint64_t rows;
    std::optional<std::uint64_t> widest;
  };
  const Case cases[] = {
      {"empty stream", column({0}, 0, {}), 0, 0},
      {"non-decreasing offsets", column({0, 3, 3, 5}, 5, {1, 0, 1}), 3, 3},
      {"decreasing offsets", column({0, 3, 2, 5}, 5, {1, 1, 1}), 3, std::nullopt},
      {"present byte 2", column({0, 1}, 1, {2}), 1, std::nullopt},
      {"first offset not 0", column({1, 2}, 2, {1}), 1, std::nullopt},
      {"last offset short of bytes", column({0, 1}, 2, {1}), 1, std::nullopt},
      {"too few offsets", column({0}, 0, {1}), 1, std::nullopt},
      {"too few present", column({0, 1}, 1, {}), 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto widest = ResidentOrderColumn::validate(c.column, c.rows);
    if (c.widest) {
      ASSERT_TRUE(widest.has_value()) << widest.error().message();
      EXPECT_EQ(*widest, *c.widest);
    } else {
      ASSERT_FALSE(widest.has_value());
      EXPECT_EQ(widest.error().code(), ErrorCode::QueryType);
      EXPECT_EQ(widest.error().message(), "materialized resident sort column has an invalid shape");
    }
  }
}

TEST(ResidentSortRequest, Validation) {
  EXPECT_TRUE(request(0, {property_rows(0)}).validate().has_value());
  EXPECT_TRUE(request(0, {column({0}, 0, {})}).validate().has_value());

  auto no_keys = request(2, {}).validate();
  ASSERT_FALSE(no_keys);
  EXPECT_EQ(no_keys.error().message(), "resident sort requires keys and a u32-addressable row stream");
  auto too_many = request(std::uint64_t{1} << 32, {column({0}, 0, {})}).validate();
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(), "resident sort requires keys and a u32-addressable row stream");

  auto short_rows = request(3, {property_rows(2)}).validate();
  ASSERT_FALSE(short_rows);
  EXPECT_EQ(short_rows.error().code(), ErrorCode::QueryType);
  EXPECT_EQ(short_rows.error().message(), "resident property sort key row count differs from the query stream");

  // The second key is checked too.
  auto bad_second = request(1, {property_rows(1), column({0, 1}, 1, {3})}).validate();
  ASSERT_FALSE(bad_second);
  EXPECT_EQ(bad_second.error().message(), "materialized resident sort column has an invalid shape");
}

TEST(ResidentSortRequest, SingleNodeProperty) {
  auto one = request(2, {property_rows(2)});
  auto accepted = one.single_node_property();
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(std::get<1>(*accepted), types::PropertyId(3));
  EXPECT_EQ(std::get<0>(*accepted)->size(), 2u);

  auto two = request(2, {property_rows(2), property_rows(2)}).single_node_property();
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().code(), ErrorCode::GpuAdmissionFailure);
  EXPECT_EQ(two.error().message(), "execution backend does not yet support multi-key resident sorting");

  auto materialized = request(1, {column({0, 1}, 1, {1})}).single_node_property();
  ASSERT_FALSE(materialized);
  EXPECT_EQ(materialized.error().code(), ErrorCode::GpuAdmissionFailure);
  EXPECT_EQ(materialized.error().message(), "execution backend does not yet support materialized resident sorting");

  // Validation comes first.
  auto invalid = request(2, {property_rows(1)}).single_node_property();
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().code(), ErrorCode::QueryType);
}

// Each buffer the device sort holds at once, at its page-rounded length.
TEST(MetalSortScratch, IntegerFormula) {
  // Top-k: gathered keys (8n) and validity (n) beside the larger of the
  // gather's row upload (4n) and two rounds (980 then 10 positions).
  EXPECT_EQ(*metal_i64_sort_scratch_bytes(100'000, 10), 802'816u + 102'400 + 401'408);
  // Radix: keys and validity, three position columns, tile counts and
  // offsets, digit totals, chunk counts, digits, key bits and two carried
  // key and validity columns: a page each at one row.
  EXPECT_EQ(*metal_i64_sort_scratch_bytes(1, 1), 15u * 4096);
  // A kept count of every row sorts by radix, not by top-k rounds.
  EXPECT_EQ(*metal_i64_sort_scratch_bytes(3, 3), 15u * 4096);
  EXPECT_EQ(
      *metal_i64_sort_scratch_bytes(100'000, 100'000),
      802'816u + 102'400 + 3 * 802'816 + 102'400 + 200'704 + 4096 + 8192 + 102'400 + 4096 + 2 * 802'816 + 2 * 102'400);
  EXPECT_EQ(*metal_i64_sort_scratch_bytes(0, 5), 0u);
}

TEST(MetalSortScratch, RequestFormula) {
  // A single property key takes the integer formula with k = limit (capped at n).
  auto limited = request(100'000, {property_rows(100'000)});
  limited.limit = 10;
  EXPECT_EQ(*metal_sort_scratch_bytes(limited), *metal_i64_sort_scratch_bytes(100'000, 10));
  limited.limit = 1'000'000;
  EXPECT_EQ(*metal_sort_scratch_bytes(limited), *metal_i64_sort_scratch_bytes(100'000, 100'000));

  auto mixed = metal_sort_scratch_bytes(request(1, {property_rows(1), column({0, 1}, 1, {1})}));
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().code(), ErrorCode::GpuAdmissionFailure);
  EXPECT_EQ(mixed.error().message(), "Metal sort request mixes unsupported resident key sources");

  EXPECT_EQ(*metal_sort_scratch_bytes(request(0, {column({0}, 0, {}), column({0}, 0, {})})), 0u);

  // Two keys of 3 rows: a page for each of a key's offsets, bytes and
  // validity; two position columns, tile counts and offsets, digit totals,
  // chunk counts and digits a page each.
  EXPECT_EQ(
      *metal_sort_scratch_bytes(request(3, {column({0, 1, 2, 3}, 3, {1, 1, 1}), column({0, 0, 0, 0}, 0, {0, 0, 0})})),
      3u * 4096 + 7 * 4096);
  // The widest upload counts, not the sum.
  auto big = column({0, 0, 0, 10'000}, 10'000, {1, 1, 1});
  EXPECT_EQ(*metal_sort_scratch_bytes(request(3, {big, column({0, 1, 2, 3}, 3, {1, 1, 1})})),
            (4096u + 12'288 + 4096) + 7 * 4096);
  // A longer key ending in a zero byte is uploaded with a mark before every
  // byte: twice its bytes.
  std::vector<std::uint8_t> bytes(5'000, 7);
  ResidentOrderColumn plain{{0, 1, 5'000}, bytes, {1, 1}};
  bytes.back() = 0;
  ResidentOrderColumn marked{{0, 1, 5'000}, bytes, {1, 1}};
  EXPECT_FALSE(order_column_needs_prefix_marks(plain));
  EXPECT_TRUE(order_column_needs_prefix_marks(marked));
  EXPECT_EQ(*metal_sort_scratch_bytes(request(2, {plain})), (4096u + 8192 + 4096) + 7 * 4096);
  EXPECT_EQ(*metal_sort_scratch_bytes(request(2, {marked})), (4096u + 12'288 + 4096) + 7 * 4096);
}

TEST(ResidentRecords, ObligationEqualityFollowsScopeIndex) {
  using S = ResidentObligationScope;
  ResidentExecutionObligation a{1, ResidentObligationKind::Filter, S::of(S::Kind::Filter, 1)};
  ResidentExecutionObligation b{1, ResidentObligationKind::Filter, S::of(S::Kind::Filter, 2)};
  EXPECT_FALSE(a == b);
  ResidentExecutionObligation c{1, ResidentObligationKind::Sort, S::of(S::Kind::Selection, 4)};
  ResidentExecutionObligation d{1, ResidentObligationKind::Sort, S::of(S::Kind::Selection, 9)};
  EXPECT_TRUE(c == d);
  EXPECT_EQ(debug_string(a.scope), "Filter(1)");
  EXPECT_EQ(debug_string(ResidentDeviceCompletion::Metal), "Metal");
  EXPECT_EQ(debug_string(ResidentDeviceCompletion::CpuReference), "CpuReference");
}

TEST(ResidentRecords, ReceiptRule) {
  using S = ResidentObligationScope;
  const auto id = ResidentExecutionId::random();
  EXPECT_FALSE(id.high == 0 && id.low == 0);
  std::vector<ResidentExecutionObligation> obligations = {
      {1, ResidentObligationKind::Filter, S::of(S::Kind::Filter, 0)},
      {2, ResidentObligationKind::Sort, S::of(S::Kind::Selection)},
  };
  std::vector<ResidentExecutionReceipt> receipts;
  for (const auto& o : obligations) receipts.push_back({id, o, 4, 2, ResidentDeviceCompletion::CpuReference});
  EXPECT_TRUE(receipts_match(id, obligations, receipts, ResidentDeviceCompletion::CpuReference));
  EXPECT_FALSE(receipts_match(id, obligations, receipts, ResidentDeviceCompletion::Metal));
  auto swapped = receipts;
  std::swap(swapped[0], swapped[1]);
  EXPECT_FALSE(receipts_match(id, obligations, swapped, ResidentDeviceCompletion::CpuReference));
  auto other = receipts;
  other[1].execution.low ^= 1;
  EXPECT_FALSE(receipts_match(id, obligations, other, ResidentDeviceCompletion::CpuReference));
  receipts.pop_back();
  EXPECT_FALSE(receipts_match(id, obligations, receipts, ResidentDeviceCompletion::CpuReference));
}

}  // namespace
}  // namespace qv::execution::resident_records_test

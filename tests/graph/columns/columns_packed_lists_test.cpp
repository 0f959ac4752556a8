#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "graph/columns/packed_lists.h"
#include "graph/columns_test_util.h"
#include "types/ids.h"

namespace qv::graph::columns_packed_lists_test {
namespace {

using testing::shared_of;
using U8Lists = PackedLists<std::uint8_t>;
using LabelLists = PackedLists<std::uint64_t>;

std::vector<std::uint8_t> row_of(const U8Lists& lists, std::uint64_t r) {
  auto row = lists.get(r);
  EXPECT_TRUE(row.has_value()) << "row " << r;
  return row ? std::vector<std::uint8_t>(row->begin(), row->end()) : std::vector<std::uint8_t>{};
}

template <typename T>
std::vector<T> vec(std::span<const T> s) {
  return std::vector<T>(s.begin(), s.end());
}

TEST(ColumnsPackedLists, DefaultAndEmptyRows) {
  U8Lists empty;
  EXPECT_EQ(empty.row_count(), 0u);
  EXPECT_FALSE(empty.get(0).has_value());
  EXPECT_TRUE(empty.values().empty());
  EXPECT_EQ(vec(empty.offsets()), std::vector<std::uint32_t>({0}));

  U8Lists three = U8Lists::empty_rows(3);
  EXPECT_EQ(three.row_count(), 3u);
  for (int r = 0; r < 3; ++r) EXPECT_TRUE(row_of(three, r).empty());
  EXPECT_FALSE(three.get(3).has_value());
  EXPECT_EQ(vec(three.offsets()), std::vector<std::uint32_t>({0, 0, 0, 0}));
}

TEST(ColumnsPackedLists, PushReplaceAndFlatten) {
  LabelLists labels;
  ASSERT_TRUE(labels.push(std::vector<std::uint64_t>{7, 9}));
  ASSERT_TRUE(labels.push(std::vector<std::uint64_t>{}));
  ASSERT_TRUE(labels.push(std::vector<std::uint64_t>{1ULL << 40}));
  EXPECT_EQ(labels.value_count(), 3u);
  EXPECT_EQ(vec(labels.offsets()), std::vector<std::uint32_t>({0, 2, 2, 3}));
  EXPECT_EQ(vec(labels.values()), std::vector<std::uint64_t>({7, 9, 1ULL << 40}));

  ASSERT_TRUE(labels.replace(0, std::vector<std::uint64_t>{5}));
  EXPECT_EQ(labels.value_count(), 2u);
  EXPECT_EQ(labels.delta_value_count(), 2u);
  EXPECT_EQ(vec(labels.offsets()), std::vector<std::uint32_t>({0, 1, 1, 2}));

  auto err = labels.replace(3, std::vector<std::uint64_t>{1});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().code(), types::ErrorCode::InvalidData);
  EXPECT_EQ(err.error().message(), "packed-list row is out of bounds");
}

TEST(ColumnsPackedLists, CopyOfAFilledCacheStartsEmpty) {
  U8Lists a;
  ASSERT_TRUE(a.push(testing::bytes_of({1, 2})));
  (void)a.values();
  ASSERT_TRUE(a.flat_cached());
  U8Lists b = a;
  EXPECT_FALSE(b.flat_cached());
  U8Lists c;
  c = a;
  EXPECT_FALSE(c.flat_cached());
  EXPECT_EQ(vec(b.values()), vec(a.values()));
}

TEST(ColumnsPackedLists, CloneSharesRowsButNotCacheOrChanges) {
  U8Lists a;
  ASSERT_TRUE(a.push(testing::bytes_of({1, 2})));
  U8Lists b = a;
  (void)b.values();  // fills b's cache only
  EXPECT_TRUE(b.flat_cached());
  EXPECT_FALSE(a.flat_cached());
  ASSERT_TRUE(b.push(testing::bytes_of({3})));
  ASSERT_TRUE(b.replace(0, testing::bytes_of({})));
  EXPECT_EQ(a.row_count(), 1u);
  EXPECT_EQ(row_of(a, 0), testing::bytes_of({1, 2}));
  EXPECT_EQ(b.row_count(), 2u);
  EXPECT_TRUE(row_of(b, 0).empty());
}

TEST(ColumnsPackedLists, RebaseSharedRejectsBadOffsets) {
  const std::vector<std::vector<std::uint32_t>> bad = {{0, 2, 1}, {1, 3}, {}, {0, 2, 4}};
  for (const auto& offsets : bad) {
    U8Lists lists;
    ASSERT_TRUE(lists.push(testing::bytes_of({9})));
    auto r = lists.rebase_shared(shared_of(offsets), shared_of(testing::bytes_of({1, 2, 3})));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), types::ErrorCode::CorruptStorage);
    EXPECT_EQ(r.error().message(), "shared packed-list offsets are invalid");
    EXPECT_EQ(lists.row_count(), 1u);  // unchanged
    EXPECT_EQ(row_of(lists, 0), testing::bytes_of({9}));
  }
}

TEST(ColumnsPackedLists, SharedBaseIsZeroCopyUntilChanged) {
  U8Lists lists;
  ASSERT_TRUE(lists.push(testing::bytes_of({42})));
  auto values = shared_of(testing::bytes_of({1, 2, 3, 4, 5}));
  const std::uint8_t* base = values.data();
  ASSERT_TRUE(lists.rebase_shared(shared_of(std::vector<std::uint32_t>{0, 2, 5}), std::move(values)));
  EXPECT_EQ(lists.row_count(), 2u);
  EXPECT_EQ(lists.values().data(), base);
  EXPECT_EQ(lists.delta_value_count(), 0u);

  ASSERT_TRUE(lists.push(testing::bytes_of({6})));
  EXPECT_NE(lists.values().data(), base);
  EXPECT_EQ(vec(lists.offsets()), std::vector<std::uint32_t>({0, 2, 5, 6}));

  // Replacing a base row twice counts only the latest replacement; the base
  // keeps its values.
  ASSERT_TRUE(lists.replace(0, testing::bytes_of({7, 7, 7})));
  ASSERT_TRUE(lists.replace(0, testing::bytes_of({8})));
  EXPECT_EQ(lists.delta_value_count(), 2u);
  EXPECT_EQ(lists.value_count(), 5u);
  EXPECT_EQ(row_of(lists, 0), testing::bytes_of({8}));
  EXPECT_EQ(base[0], 1);
}

TEST(ColumnsPackedLists, SpansBaseAndBrokenSpans) {
  // Spans (4,6) and (0,2) over 6 values, then a span past the end.
  U8Lists lists;
  lists.install_base(
      SharedPackedBase<std::uint8_t>{shared_of(std::vector<std::uint32_t>{4, 6, 0, 2, 3, 9}),
                                     shared_of(testing::bytes_of({10, 11, 12, 13, 14, 15})), SharedPackedLayout::Spans},
      4);
  EXPECT_EQ(lists.row_count(), 3u);
  EXPECT_EQ(row_of(lists, 0), testing::bytes_of({14, 15}));
  EXPECT_EQ(row_of(lists, 1), testing::bytes_of({10, 11}));
  EXPECT_FALSE(lists.get(2).has_value());
  EXPECT_EQ(vec(lists.values()), testing::bytes_of({14, 15, 10, 11}));
  EXPECT_EQ(vec(lists.offsets()), std::vector<std::uint32_t>({0, 2, 4, 4}));
}

TEST(ColumnsPackedLists, ValueCountLimit) {
  constexpr std::uint64_t kMax = 4294967295ULL;
  U8Lists lists;
  ASSERT_TRUE(lists.rebase_shared(shared_of(std::vector<std::uint32_t>{0, static_cast<std::uint32_t>(kMax - 1)}),
                                  testing::huge_shared_bytes(kMax - 1)));
  ASSERT_TRUE(lists.push(testing::bytes_of({1})));  // exactly the limit
  EXPECT_EQ(lists.value_count(), kMax);
  auto r = lists.push(testing::bytes_of({1}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), types::ErrorCode::ResultBudgetExceeded);
  EXPECT_EQ(r.error().message(), "packed list exhausted");
  EXPECT_EQ(lists.row_count(), 2u);
  ASSERT_TRUE(lists.push(testing::bytes_of({})));  // empty rows still fit
  auto grow = lists.replace(2, testing::bytes_of({1}));
  ASSERT_FALSE(grow);
  EXPECT_EQ(grow.error().message(), "packed list exhausted");
}

}  // namespace
}  // namespace qv::graph::columns_packed_lists_test

namespace qv::graph::columns_packed_lists_test {
namespace {

// Readers of one shared column fill its flattened copy once and all see it.
TEST(ColumnsPackedLists, ConcurrentReadersShareOneFlattenedCopy) {
  PackedLists<std::uint8_t> lists;
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(lists.push(testing::bytes_of({i & 0xFF, 1})));
  const PackedLists<std::uint8_t>& shared = lists;
  std::vector<const std::uint32_t*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] { seen[t] = shared.offsets().data(); });
  }
  for (auto& th : threads) th.join();
  for (int t = 1; t < 8; ++t) EXPECT_EQ(seen[t], seen[0]);
  EXPECT_EQ(shared.offsets().size(), 5001u);
  EXPECT_EQ(shared.offsets().back(), 10000u);
}

}  // namespace
}  // namespace qv::graph::columns_packed_lists_test

namespace qv::graph::columns_packed_lists_test {
namespace {

// The node label lists travel as a packed-list record of label ids.
TEST(ColumnsPackedLists, LabelIdRecordRoundTrip) {
  using types::LabelId;
  PackedLists<LabelId> labels;
  ASSERT_TRUE(labels.push(std::vector<LabelId>{LabelId(3), LabelId(1ULL << 40)}));
  ASSERT_TRUE(labels.push(std::vector<LabelId>{}));
  std::vector<std::uint8_t> out;
  types::cbor::Encoder enc(out);
  ASSERT_TRUE(labels.serialize(enc));
  types::cbor::Decoder dec(out);
  auto back = PackedLists<LabelId>::deserialize(dec);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->row_count(), 2u);
  EXPECT_EQ((*back->get(0))[1], LabelId(1ULL << 40));
  EXPECT_TRUE(back->get(1)->empty());
}

}  // namespace
}  // namespace qv::graph::columns_packed_lists_test

namespace qv::graph::columns_packed_lists_test {
namespace {

// Empty rows and runs of equal lists share one stored list; a later change
// of one row leaves the others as they were.
TEST(ColumnsPackedLists, EqualNeighboursShareStorage) {
  PackedLists<std::uint8_t> lists;
  ASSERT_TRUE(lists.push(testing::bytes_of({1, 2})));
  ASSERT_TRUE(lists.push(testing::bytes_of({1, 2})));
  ASSERT_TRUE(lists.push(testing::bytes_of({})));
  ASSERT_TRUE(lists.push(testing::bytes_of({})));
  EXPECT_EQ(lists.get(0)->data(), lists.get(1)->data());
  EXPECT_EQ(lists.value_count(), 4u);
  ASSERT_TRUE(lists.replace(1, testing::bytes_of({3})));
  EXPECT_EQ(row_of(lists, 0), testing::bytes_of({1, 2}));
  EXPECT_EQ(row_of(lists, 1), testing::bytes_of({3}));
  EXPECT_EQ(vec(lists.offsets()), std::vector<std::uint32_t>({0, 2, 3, 3, 3}));
}

}  // namespace
}  // namespace qv::graph::columns_packed_lists_test

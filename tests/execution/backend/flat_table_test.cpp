// The flat table the MERGE payload and its check look entities up in: every
// key stays found across the table's growth, the first value of a key
// stays, and keys never put there are absent.

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "execution/backend/flat_table.h"

namespace qv::execution {
namespace {

TEST(FlatTable, KeysStayFoundAcrossGrowthAndTheFirstValueStays) {
  struct Case {
    const char* name;
    std::size_t expected;  // what the table is sized for
    std::uint64_t step;    // between keys: dense identities, and keys sharing low bits
  };
  const Case cases[] = {{"sized for none", 0, 1}, {"sized for all", 5'000, 1}, {"strided keys", 3, 1u << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlatTable<std::uint64_t, std::uint32_t> t(c.expected);
    constexpr std::uint32_t kKeys = 5'000;
    for (std::uint32_t i = 0; i < kKeys; ++i) {
      const auto [value, put] = t.try_emplace(1 + i * c.step, i);
      ASSERT_TRUE(put) << i;
      ASSERT_EQ(*value, i);
    }
    for (std::uint32_t i = 0; i < kKeys; ++i) {
      const auto [value, put] = t.try_emplace(1 + i * c.step, i + 1);
      EXPECT_FALSE(put) << i;
      EXPECT_EQ(*value, i) << i;
      const std::uint32_t* found = t.find(1 + i * c.step);
      ASSERT_NE(found, nullptr) << i;
      EXPECT_EQ(*found, i) << i;
    }
    EXPECT_EQ(t.size(), kKeys);
    EXPECT_FALSE(t.contains(0));
    EXPECT_FALSE(t.contains(1 + kKeys * c.step));
  }
}

TEST(FlatTable, PairKeysAreToldApartByEitherPart) {
  FlatTable<std::pair<std::uint64_t, std::uint64_t>, int> t;
  t.try_emplace({1, 2}, 12);
  t.try_emplace({2, 1}, 21);
  t.try_emplace({1, 1}, 11);
  ASSERT_NE(t.find({1, 2}), nullptr);
  EXPECT_EQ(*t.find({1, 2}), 12);
  EXPECT_EQ(*t.find({2, 1}), 21);
  EXPECT_EQ(*t.find({1, 1}), 11);
  EXPECT_FALSE(t.contains({2, 2}));
}

}  // namespace
}  // namespace qv::execution

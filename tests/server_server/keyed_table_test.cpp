// The retained-results table: the order of an ordered map of the same keys
// (snapshots write the records in that order), and copies that stay apart.

#include "server/server/keyed_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace qv::server::keyed_table_test {
namespace {

types::Uuid uuid_from(std::mt19937_64& rng) {
  std::array<std::uint8_t, 16> bytes{};
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return types::Uuid(bytes);
}

TEST(KeyedTable, IteratesInTheOrderOfAnOrderedMap) {
  std::mt19937_64 rng(7);
  KeyedTable<types::Uuid, std::uint64_t> table;
  std::map<types::Uuid, std::uint64_t> expected;
  for (std::uint64_t i = 0; i < 2000; ++i) {
    types::Uuid id = uuid_from(rng);
    if (i % 7 == 0) {  // neighbours that differ in the last byte only
      auto bytes = id.bytes();
      bytes[15] ^= 1;
      table.insert_or_assign(types::Uuid(bytes), i);
      expected[types::Uuid(bytes)] = i;
    }
    table.insert_or_assign(id, i);
    expected[id] = i;
  }
  for (auto it = expected.begin(); it != expected.end();) {
    if (it->second % 3 == 0) {
      EXPECT_TRUE(table.erase(it->first));
      it = expected.erase(it);
    } else {
      ++it;
    }
  }
  EXPECT_FALSE(table.erase(types::Uuid()));
  ASSERT_EQ(table.size(), expected.size());
  auto want = expected.begin();
  for (const auto& [key, value] : table) {
    ASSERT_NE(want, expected.end());
    EXPECT_EQ(key, want->first);
    EXPECT_EQ(value, want->second);
    ++want;
  }
  EXPECT_EQ(want, expected.end());

  KeyedTable<std::uint64_t, int> order;
  for (std::uint64_t k : {UINT64_MAX, std::uint64_t{0}, std::uint64_t{1} << 40, std::uint64_t{5}})
    order.insert_or_assign(k, 1);
  std::vector<std::uint64_t> keys;
  for (const auto& [k, v] : order) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::uint64_t>{0, 5, std::uint64_t{1} << 40, UINT64_MAX}));
}

TEST(KeyedTable, CopiesChangeIndependently) {
  KeyedTable<std::uint64_t, std::string> a;
  for (std::uint64_t i = 0; i < 100; ++i) a.insert_or_assign(i, std::to_string(i));
  KeyedTable<std::uint64_t, std::string> b = a;
  b.insert_or_assign(3, "three");
  b.erase(4);
  b.insert_or_assign(1000, "new");
  EXPECT_EQ(*a.get(3), "3");
  EXPECT_NE(a.get(4), nullptr);
  EXPECT_EQ(a.get(1000), nullptr);
  EXPECT_EQ(a.size(), 100u);
  EXPECT_EQ(*b.get(3), "three");
  EXPECT_EQ(b.get(4), nullptr);
  EXPECT_EQ(b.size(), 100u);
  EXPECT_FALSE(a == b);
  b.insert_or_assign(3, "3");
  b.insert_or_assign(4, "4");
  b.erase(1000);
  EXPECT_TRUE(a == b);
}

}  // namespace
}  // namespace qv::server::keyed_table_test

#include "execution/cpu/cpu_read_keys.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv::execution::cpu_read_keys_test {
namespace {

using types::EntityKind;

// `n` reads drawn from `rows` rows of both kinds (or nodes alone), so that
// repeats are common where n is near rows.
std::vector<std::uint64_t> drawn(std::size_t n, std::uint64_t rows, std::uint32_t base, bool both, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> keys;
  for (std::size_t i = 0; i < n; ++i) {
    const auto kind = both && rng() % 2 == 0 ? EntityKind::Relationship : EntityKind::Node;
    keys.push_back(read_key(kind, base + static_cast<std::uint32_t>(rng() % rows)));
  }
  return keys;
}

// The radix sort agrees with a comparison sort on each side of its
// threshold, over rows that fill every digit (up to 2^32 - 1), over rows
// sharing their high digits (passes skipped), and with either kind alone.
TEST(CpuReadKeys, SortsAndDropsRepeatsAsAComparisonSort) {
  struct Case {
    std::string name;
    std::vector<std::uint64_t> keys;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"one", {read_key(EntityKind::Relationship, 7)}},
      {"repeats only", std::vector<std::uint64_t>(300, read_key(EntityKind::Node, 3))},
      {"below the threshold", drawn(255, 100, 0, true, 1)},
      {"at the threshold", drawn(256, 100, 0, true, 2)},
      {"past the threshold", drawn(257, 1000, 0, true, 3)},
      {"the top rows", drawn(5'000, 4'000, UINT32_MAX - 4'000, true, 4)},
      {"high digits shared", drawn(5'000, 1'000, 0x7ff00000u, false, 5)},
      {"relationships alone", drawn(5'000, 1'000, 0, false, 6)},
      {"many, every digit", drawn(100'000, std::uint64_t{1} << 32, 0, true, 7)},
  };
  std::vector<std::uint64_t> scratch;
  for (const Case& c : cases) {
    std::vector<std::uint64_t> want = c.keys;
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    std::vector<std::uint64_t> got = c.keys;
    sort_unique_read_keys(got, scratch);
    EXPECT_EQ(got, want) << c.name;
  }
}

// The words order as the read records do: every node before every
// relationship, rows ascending within a kind.
TEST(CpuReadKeys, RecordsComeInTheirOwnOrder) {
  std::vector<std::uint64_t> keys = {read_key(EntityKind::Relationship, 0), read_key(EntityKind::Node, UINT32_MAX),
                                     read_key(EntityKind::Node, 5), read_key(EntityKind::Relationship, 2),
                                     read_key(EntityKind::Node, 5)};
  std::vector<ResidentMutationReadDependency> records;
  for (std::uint64_t k : keys)
    records.push_back({static_cast<EntityKind>(k >> 32), static_cast<std::uint32_t>(k & 0xffffffffu)});
  std::sort(records.begin(), records.end());
  records.erase(std::unique(records.begin(), records.end()), records.end());
  std::vector<std::uint64_t> scratch;
  sort_unique_read_keys(keys, scratch);
  EXPECT_EQ(read_dependencies_of(keys), records);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].kind, EntityKind::Node);
  EXPECT_EQ(records[0].row, 5u);
  EXPECT_EQ(records[1].row, UINT32_MAX);
  EXPECT_EQ(records[3].kind, EntityKind::Relationship);
}

}  // namespace
}  // namespace qv::execution::cpu_read_keys_test

#include "execution/cpu/cpu_index_lookup.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "execution/cpu/cpu_fixture.h"
#include "graph/index/index_key.h"

namespace qv::execution::cpu_index_lookup_test {
namespace {

using testing::i64;
using testing::NodeSpec;
using testing::prop;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// One posting of the index: a key and the rows it lists.
struct Posting {
  graph::IndexKey key;
  std::vector<std::uint32_t> rows;
};

// A resident whose rows hold `values` (none: the row has no value) under
// property 1, all labelled 1, with an equality index on (1, 1) whose
// postings are `postings` (ascending by key, as a captured index holds them).
ResidentReference resident(const std::vector<std::optional<std::int64_t>>& values,
                           const std::vector<Posting>& postings) {
  std::vector<NodeSpec> nodes;
  for (std::size_t i = 0; i < values.size(); ++i) {
    NodeSpec n{i + 1, {1}, {}};
    if (values[i]) n.properties.push_back(prop(1, i64(*values[i])));
    nodes.push_back(std::move(n));
  }
  ResidentProjectImage image = testing::image_of(testing::make_snapshot(nodes, {}), testing::project(1), {0, 1});
  graph::DerivedIndexDeviceImage d;
  d.kind = graph::GraphIndexKind::Equality;
  d.label = types::LabelId{1};
  d.properties = {types::PropertyId{1}};
  d.postings.key_offsets.push_back(0);
  d.postings.posting_offsets.push_back(0);
  for (const Posting& p : postings) {
    graph::encode_compact_key(d.postings.key_bytes, p.key);
    d.postings.key_offsets.push_back(static_cast<std::uint32_t>(d.postings.key_bytes.size()));
    d.postings.posting_rows.insert(d.postings.posting_rows.end(), p.rows.begin(), p.rows.end());
    d.postings.posting_offsets.push_back(static_cast<std::uint32_t>(d.postings.posting_rows.size()));
  }
  image.indexes.indexes.push_back(std::move(d));
  return ResidentReference::from_image(std::move(image));
}

// The rows a lookup of `key` must give, found the slow way: every posting
// of that Integer key, kept where the row's value is the key, ascending,
// each once.
std::vector<std::uint32_t> expected_rows(const std::vector<std::optional<std::int64_t>>& values,
                                         const std::vector<Posting>& postings, std::int64_t key) {
  std::vector<std::uint32_t> out;
  for (const Posting& p : postings) {
    if (p.key != graph::IndexKey::integer(key)) continue;
    for (std::uint32_t row : p.rows)
      if (row < values.size() && values[row] == key) out.push_back(row);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Postings of an index over `values`: each value's rows under its key.
std::vector<Posting> postings_of(const std::vector<std::optional<std::int64_t>>& values) {
  std::vector<std::int64_t> keys;
  for (const auto& v : values)
    if (v) keys.push_back(*v);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<Posting> out;
  for (std::int64_t k : keys) {
    Posting p{graph::IndexKey::integer(k), {}};
    for (std::size_t row = 0; row < values.size(); ++row)
      if (values[row] == k) p.rows.push_back(static_cast<std::uint32_t>(row));
    out.push_back(std::move(p));
  }
  return out;
}

void expect_lookups(const std::vector<std::optional<std::int64_t>>& values, const std::vector<Posting>& postings,
                    std::vector<std::int64_t> queries, const std::string& name) {
  std::sort(queries.begin(), queries.end());
  const ResidentReference r = resident(values, postings);
  const std::vector<types::LabelId> labels{types::LabelId{1}};
  CpuIndexedI64Lookup lookup;
  auto resolved = lookup.resolve(r, labels, types::PropertyId{1}, queries);
  ASSERT_TRUE(resolved.has_value()) << name << ": " << resolved.error().message();
  ASSERT_TRUE(*resolved) << name;
  std::vector<std::uint32_t> rows;
  for (std::size_t k = 0; k < queries.size(); ++k) {
    ASSERT_TRUE(lookup.rows(r, k, rows).has_value()) << name;
    EXPECT_EQ(rows, expected_rows(values, postings, queries[k])) << name << ", key " << queries[k];
  }
}

TEST(CpuIndexedI64Lookup, EveryKeyOfABatchFindsItsRows) {
  std::vector<std::optional<std::int64_t>> dense, sparse, extremes, clustered;
  for (std::int64_t i = 0; i < 300; ++i) dense.push_back(i);
  // Gaps growing by powers of two: an even spread guesses far from the key.
  for (int b = 0; b < 62; ++b) sparse.push_back(std::int64_t{1} << b);
  for (std::int64_t i = -5; i <= 5; ++i) sparse.push_back(i);
  extremes = {kMin, kMin + 1, -1, 0, 1, kMax - 1, kMax};
  // Most keys packed at one end, a few far away, repeats sharing a key.
  for (std::int64_t i = 0; i < 200; ++i) clustered.push_back(1'000'000 + i % 150);
  clustered.push_back(kMin / 2);
  clustered.push_back(kMax / 3);
  clustered.push_back(std::nullopt);
  const struct Case {
    const char* name;
    std::vector<std::optional<std::int64_t>> values;
    std::vector<std::int64_t> queries;  // any order; looked up ascending
  } cases[] = {
      {"dense, present, absent and repeated", dense, {-1, 0, 0, 1, 150, 150, 151, 298, 299, 300, kMax, kMin}},
      {"growing gaps", sparse, {-6, -5, 0, 3, 4, 1 << 20, (1 << 20) + 1, std::int64_t{1} << 61, kMax, kMin}},
      {"the integer extremes", extremes, {kMin, kMin + 1, kMin + 2, -1, 0, 1, 2, kMax - 2, kMax - 1, kMax}},
      {"clustered with outliers", clustered, {kMin / 2, 999'999, 1'000'000, 1'000'149, 1'000'150, kMax / 3}},
      {"one key", {{7}}, {6, 7, 7, 8}},
      {"a key the batch never asks", dense, {}},
  };
  for (const Case& c : cases) expect_lookups(c.values, postings_of(c.values), c.queries, c.name);
}

TEST(CpuIndexedI64Lookup, RandomBatchesAgreeWithEveryPosting) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 40; ++round) {
    const std::size_t n = 1 + rng() % 400;
    // Round by round: narrow ranges full of repeats, wide ranges, skewed.
    const std::uint64_t width = round % 3 == 0 ? 50 : (round % 3 == 1 ? 1'000'000 : 0);
    std::vector<std::optional<std::int64_t>> values;
    for (std::size_t i = 0; i < n; ++i) {
      std::int64_t v = width ? static_cast<std::int64_t>(rng() % width) - 25
                             : static_cast<std::int64_t>(rng() >> (rng() % 64)) * ((rng() & 1) ? 1 : -1);
      values.push_back(v);
    }
    std::vector<std::int64_t> queries;
    for (int q = 0; q < 60; ++q) {
      const auto& from = values[rng() % values.size()];
      queries.push_back(rng() % 2 ? *from : *from + static_cast<std::int64_t>(rng() % 3) - 1);
    }
    expect_lookups(values, postings_of(values), queries, "round " + std::to_string(round));
  }
}

TEST(CpuIndexedI64Lookup, OnlyIntegerKeysThatTheColumnHoldsAnswer) {
  const std::vector<std::optional<std::int64_t>> values{10, 20, 30, 40, std::nullopt};
  const struct Case {
    const char* name;
    std::vector<Posting> postings;
  } cases[] = {
      // Kinds sort before and after the Integer keys: never an answer.
      {"other kinds around",
       {{graph::IndexKey::boolean(false), {0}},
        {graph::IndexKey::boolean(true), {1}},
        {graph::IndexKey::integer(10), {0}},
        {graph::IndexKey::integer(30), {2}},
        {graph::IndexKey::float_(20.0), {1}},
        {graph::IndexKey::string("40"), {3}}}},
      {"no Integer key", {{graph::IndexKey::boolean(true), {0}}, {graph::IndexKey::string("x"), {1}}}},
      // A posting the column no longer agrees with, one past the rows, one
      // repeated and out of order: the column decides.
      {"stale postings", {{graph::IndexKey::integer(10), {3, 0, 0, 4, 9}}, {graph::IndexKey::integer(40), {3, 1}}}},
      {"empty index", {}},
  };
  for (const Case& c : cases) expect_lookups(values, c.postings, {5, 10, 20, 30, 40, 50}, c.name);
}

TEST(CpuIndexedI64Lookup, NoIndexAndBrokenIndexes) {
  const std::vector<std::optional<std::int64_t>> values{1, 2};
  CpuIndexedI64Lookup lookup;
  const std::vector<std::int64_t> keys{1, 2};
  {
    const ResidentReference r = resident(values, postings_of(values));
    const std::vector<types::LabelId> other{types::LabelId{2}};
    auto none = lookup.resolve(r, other, types::PropertyId{1}, keys);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(*none);
  }
  // Key offsets past the bytes, and a key that is not a key.
  const auto broken = [&](auto&& spoil) {
    std::vector<NodeSpec> nodes{{1, {1}, {prop(1, i64(1))}}, {2, {1}, {prop(1, i64(2))}}};
    ResidentProjectImage image = testing::image_of(testing::make_snapshot(nodes, {}), testing::project(1), {0, 1});
    graph::DerivedIndexDeviceImage d;
    d.label = types::LabelId{1};
    d.properties = {types::PropertyId{1}};
    d.postings.key_offsets = {0};
    d.postings.posting_offsets = {0};
    for (std::int64_t k : keys) {
      graph::encode_compact_key(d.postings.key_bytes, graph::IndexKey::integer(k));
      d.postings.key_offsets.push_back(static_cast<std::uint32_t>(d.postings.key_bytes.size()));
      d.postings.posting_rows.push_back(static_cast<std::uint32_t>(k - 1));
      d.postings.posting_offsets.push_back(static_cast<std::uint32_t>(d.postings.posting_rows.size()));
    }
    spoil(d.postings);
    image.indexes.indexes.push_back(std::move(d));
    const ResidentReference r = ResidentReference::from_image(std::move(image));
    const std::vector<types::LabelId> labels{types::LabelId{1}};
    return lookup.resolve(r, labels, types::PropertyId{1}, keys);
  };
  const struct Case {
    const char* name;
    void (*spoil)(graph::ScalarPostingImage&);
  } cases[] = {
      {"offset past the bytes", [](graph::ScalarPostingImage& p) { p.key_offsets.back() += 9; }},
      {"offsets and postings of different lengths", [](graph::ScalarPostingImage& p) { p.posting_offsets.pop_back(); }},
      {"an unterminated varint", [](graph::ScalarPostingImage& p) { p.key_bytes.back() |= 0x80; }},
      {"a posting past the rows", [](graph::ScalarPostingImage& p) { p.posting_offsets.back() += 5; }},
  };
  for (const Case& c : cases) {
    auto r = broken(c.spoil);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().code(), types::ErrorCode::CorruptStorage) << c.name;
  }
}

}  // namespace
}  // namespace qv::execution::cpu_index_lookup_test

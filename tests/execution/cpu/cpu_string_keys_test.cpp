#include "execution/cpu/cpu_string_keys.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "graph/index/index_key.h"

namespace qv::execution {
namespace {

// A posting image of `keys` (ascending, as a captured index holds them), key
// i posting rows {i, i + 1000}.
graph::ScalarPostingImage postings_of(const std::vector<graph::IndexKey>& keys) {
  graph::ScalarPostingImage p;
  p.key_offsets.push_back(0);
  p.posting_offsets.push_back(0);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    graph::encode_compact_key(p.key_bytes, keys[i]);
    p.key_offsets.push_back(static_cast<std::uint32_t>(p.key_bytes.size()));
    p.posting_rows.push_back(static_cast<std::uint32_t>(i));
    p.posting_rows.push_back(static_cast<std::uint32_t>(i + 1000));
    p.posting_offsets.push_back(static_cast<std::uint32_t>(p.posting_rows.size()));
  }
  return p;
}

// The range a walk through the keys finds: the first String key equal to
// the text.
PostingRange expected_range(const std::vector<graph::IndexKey>& keys, const graph::ScalarPostingImage& p,
                            const std::string& text) {
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == graph::IndexKey::string(text)) return {p.posting_offsets[i], p.posting_offsets[i + 1]};
  return {0, 0};
}

void expect_ranges(const std::vector<graph::IndexKey>& keys, const std::vector<std::string>& texts, const char* name) {
  SCOPED_TRACE(name);
  const graph::ScalarPostingImage p = postings_of(keys);
  types::CancellationToken cancel;
  auto table = CpuStringKeyTable::build(p, cancel);
  ASSERT_TRUE(table.has_value()) << table.error().message();
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  std::vector<PostingRange> out;
  ASSERT_TRUE(table->ranges(p, views, out).has_value());
  ASSERT_EQ(out.size(), texts.size());
  for (std::size_t q = 0; q < texts.size(); ++q) EXPECT_EQ(out[q], expected_range(keys, p, texts[q])) << texts[q];
}

TEST(CpuStringKeyTable, FindsWhatTheSortedWalkFinds) {
  const std::string long_text(300, 'x');
  const std::vector<std::uint8_t> a_bytes{'a'};
  // Other kinds around the String keys, one of them a Bytes key with a
  // string key's bytes; the empty text; prefixes of one another.
  const std::vector<graph::IndexKey> mixed{
      graph::IndexKey::boolean(true), graph::IndexKey::integer(5),        graph::IndexKey::float_(1.5),
      graph::IndexKey::string(""),    graph::IndexKey::string("a"),       graph::IndexKey::string("ab"),
      graph::IndexKey::string("b"),   graph::IndexKey::string(long_text), graph::IndexKey::bytes(a_bytes)};
  expect_ranges(mixed, {"a", "", "ab", "abc", long_text, long_text + "y", "b", "5", "a", "zz"}, "mixed kinds");
  expect_ranges({graph::IndexKey::integer(1), graph::IndexKey::bytes(a_bytes)}, {"a", ""}, "no String key");
  expect_ranges({}, {"a"}, "empty index");
  // Enough keys for long probe runs, and a batch longer than the stages'
  // look-ahead, with repeats and misses.
  std::vector<std::string> names;
  for (int i = 0; i < 5000; ++i) names.push_back("k" + std::to_string(i));
  std::sort(names.begin(), names.end());
  std::vector<graph::IndexKey> many;
  for (const auto& n : names) many.push_back(graph::IndexKey::string(n));
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) texts.push_back("k" + std::to_string((i * 7919) % 6000));
  texts.push_back("k1");
  texts.push_back("k1");
  expect_ranges(many, texts, "many keys");
}

TEST(CpuStringKeyTable, InconsistentImagesFail) {
  const auto corrupt = [](graph::ScalarPostingImage p, const char* name) {
    SCOPED_TRACE(name);
    auto table = CpuStringKeyTable::build(p, types::CancellationToken());
    ASSERT_FALSE(table.has_value());
    EXPECT_EQ(table.error().code(), types::ErrorCode::CorruptStorage);
  };
  const graph::ScalarPostingImage good = postings_of({graph::IndexKey::string("a"), graph::IndexKey::string("b")});
  auto p = good;
  p.key_offsets.back() = 1000;
  corrupt(p, "key past the bytes");
  p = good;
  p.key_bytes[p.key_offsets[1] + 1] = 9;  // b's length runs past its key
  corrupt(p, "not a key");
  p = good;
  p.posting_offsets.pop_back();
  corrupt(p, "offsets disagree");
  p = good;
  p.key_offsets.clear();
  corrupt(p, "no offsets");
  // A posting range past the rows fails where it is looked up.
  p = good;
  p.posting_offsets.back() = 99;
  auto table = CpuStringKeyTable::build(p, types::CancellationToken());
  ASSERT_TRUE(table.has_value());
  std::vector<PostingRange> out;
  const std::vector<std::string_view> texts{"b"};
  auto looked = table->ranges(p, texts, out);
  ASSERT_FALSE(looked.has_value());
  EXPECT_EQ(looked.error().code(), types::ErrorCode::CorruptStorage);
}

TEST(CpuStringKeyTables, MadeOncePerPostingsAndRetriedAfterCancel) {
  const graph::ScalarPostingImage p = postings_of({graph::IndexKey::string("a")});
  const graph::ScalarPostingImage q = postings_of({graph::IndexKey::string("b")});
  CpuStringKeyTables tables;
  types::CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_FALSE(tables.of(p, cancelled).has_value());
  types::CancellationToken cancel;
  auto first = tables.of(p, cancel);
  ASSERT_TRUE(first.has_value());
  auto again = tables.of(p, cancelled);  // kept: nothing to cancel
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(first->get(), again->get());
  auto other = tables.of(q, cancel);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(first->get(), other->get());
  EXPECT_EQ((*other)->keys(), 1u);
}

}  // namespace
}  // namespace qv::execution

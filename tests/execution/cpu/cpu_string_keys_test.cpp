#include "execution/cpu/cpu_string_keys.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "cpu_fixture.h"
#include "execution/cpu/cpu_delta_peak.h"
#include "graph/index/index_key.h"

namespace qv::execution::cpu_string_keys_test {
namespace {

using graph::IndexKey;

// A posting image of `keys` (sorted as a captured index holds them), key i
// posting rows {i, i + 1000}.
graph::ScalarPostingImage postings_of(std::vector<IndexKey> keys) {
  std::sort(keys.begin(), keys.end());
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

// The range a scan of the keys finds: the String key equal to the text.
PostingRange expected_range(std::vector<IndexKey> keys, const graph::ScalarPostingImage& p, const std::string& text) {
  std::sort(keys.begin(), keys.end());
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == IndexKey::string(text)) return {p.posting_offsets[i], p.posting_offsets[i + 1]};
  return {0, 0};
}

// Hashes that make texts collide: one slot and one tag for every text; one
// tag over different slots; one slot under different tags.
std::uint64_t same_hash(std::string_view) noexcept { return 42; }
std::uint64_t same_tag(std::string_view t) noexcept { return (std::uint64_t{7} << 32) | (t.size() * 3); }
std::uint64_t same_slot(std::string_view t) noexcept { return (std::uint64_t{t.size() + 1} << 32) | 5; }

// The table (under each hash) and the search of the sorted keys find what
// the scan finds.
void expect_ranges(const std::vector<IndexKey>& keys, const std::vector<std::string>& texts, const char* name) {
  SCOPED_TRACE(name);
  const graph::ScalarPostingImage p = postings_of(keys);
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  std::vector<PostingRange> expected;
  for (const auto& t : texts) expected.push_back(expected_range(keys, p, t));
  std::vector<PostingRange> out;
  ASSERT_TRUE(sorted_string_ranges(p, views, out).has_value());
  EXPECT_EQ(out, expected) << "sorted search";
  for (const StringKeyHash hash : {&string_key_hash, &same_hash, &same_tag, &same_slot}) {
    auto table = StringKeyTable::build(p, types::CancellationToken(), hash);
    ASSERT_TRUE(table.has_value()) << table.error().message();
    ASSERT_TRUE(table->ranges(p, views, out).has_value());
    EXPECT_EQ(out, expected) << "table";
  }
}

TEST(StringKeyTable, FindsWhatTheScanFinds) {
  const std::string long_text(300, 'x');
  const std::vector<std::uint8_t> a_bytes{'a'};
  const std::string nul("a\0b", 3);
  // Other kinds around the String keys (an integer 5 beside the text "5", a
  // Bytes key with a String key's bytes), the empty text, prefixes of one
  // another, a NUL inside a text, and texts in several scripts (a composed
  // and a decomposed é are different texts).
  const std::vector<IndexKey> mixed{
      IndexKey::boolean(true),        IndexKey::integer(5),          IndexKey::float_(1.5),
      IndexKey::string(""),           IndexKey::string("a"),         IndexKey::string("ab"),
      IndexKey::string("b"),          IndexKey::string(long_text),   IndexKey::bytes(a_bytes),
      IndexKey::string(nul),          IndexKey::string("caf\u00e9"), IndexKey::string("\u540d\u524d"),
      IndexKey::string("\U0001F600"), IndexKey::string("5x")};
  expect_ranges(mixed,
                {"a", "", "ab", "abc", long_text, long_text + "y", "b", "5", "a", "zz", nul, "a", "caf\u00e9",
                 "cafe\u0301", "\u540d\u524d", "\u540d", "\U0001F600", "\U0001F601", std::string(1, '\0')},
                "mixed kinds");
  expect_ranges({IndexKey::integer(1), IndexKey::bytes(a_bytes)}, {"a", ""}, "no String key");
  expect_ranges({IndexKey::string("")}, {"", "a"}, "the empty text alone");
  expect_ranges({}, {"a"}, "empty index");
  expect_ranges({IndexKey::string("a")}, {}, "no texts");
  // Enough keys for long probe runs, and a batch longer than the stages'
  // look-ahead, with repeats and misses.
  std::vector<IndexKey> many{IndexKey::integer(-3), IndexKey::bytes(a_bytes)};
  for (int i = 0; i < 3000; ++i) many.push_back(IndexKey::string("k" + std::to_string(i)));
  std::vector<std::string> texts;
  for (int i = 0; i < 1500; ++i) texts.push_back("k" + std::to_string((i * 7919) % 4000));
  texts.push_back("k1");
  texts.push_back("k1");
  expect_ranges(many, texts, "many keys");
}

TEST(StringKeyTable, InconsistentImagesFail) {
  const auto expect_corrupt = [](const auto& result, const char* name) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code(), types::ErrorCode::CorruptStorage);
  };
  const graph::ScalarPostingImage good = postings_of({IndexKey::string("a"), IndexKey::string("b")});
  const std::vector<std::string_view> texts{"b"};
  std::vector<PostingRange> out;
  const auto corrupt = [&](const graph::ScalarPostingImage& p, const char* name) {
    expect_corrupt(StringKeyTable::build(p, types::CancellationToken()), name);
    expect_corrupt(sorted_string_ranges(p, texts, out), name);
  };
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
  auto table = StringKeyTable::build(p, types::CancellationToken());
  ASSERT_TRUE(table.has_value());
  expect_corrupt(table->ranges(p, texts, out), "posting past the rows, table");
  expect_corrupt(sorted_string_ranges(p, texts, out), "posting past the rows, search");
}

TEST(StringKeyTables, MadeOncePerPostingsAndAdmittedByTheGovernor) {
  const graph::ScalarPostingImage p = postings_of({IndexKey::integer(3), IndexKey::string("a")});
  const graph::ScalarPostingImage q = postings_of({IndexKey::string("b"), IndexKey::string("c")});
  const graph::ScalarPostingImage none = postings_of({IndexKey::integer(3)});
  const DeviceMemoryGovernor governor(std::uint64_t{1} << 30, 0);
  const auto graph_bytes = [&] {
    return governor.ledger_snapshot().shared_bytes[static_cast<std::size_t>(SharedMemoryClass::GraphMemory)];
  };
  {
    StringKeyTables tables(governor);
    types::CancellationToken cancelled;
    cancelled.cancel();
    EXPECT_FALSE(tables.of(p, cancelled).has_value());
    EXPECT_EQ(graph_bytes(), 0u);
    types::CancellationToken cancel;
    auto first = tables.of(p, cancel);
    ASSERT_TRUE(first.has_value());
    ASSERT_NE(*first, nullptr);
    EXPECT_EQ((*first)->keys(), 1u);
    EXPECT_EQ(graph_bytes(), (*first)->bytes());
    auto again = tables.of(p, cancelled);  // kept: nothing to cancel
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(first->get(), again->get());
    auto other = tables.of(q, cancel);
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(first->get(), other->get());
    EXPECT_EQ(graph_bytes(), (*first)->bytes() + (*other)->bytes());
    auto empty = tables.of(none, cancel);  // no String key, no table
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, nullptr);
    // Dropped for room, a table's bytes go back once its last user lets it go.
    EXPECT_TRUE(tables.drop());
    EXPECT_FALSE(tables.drop());
    EXPECT_EQ(graph_bytes(), (*first)->bytes() + (*other)->bytes());
    first->reset();
    again->reset();
    other->reset();
    EXPECT_EQ(graph_bytes(), 0u);
    auto remade = tables.of(p, cancel);
    ASSERT_TRUE(remade.has_value());
    EXPECT_NE(*remade, nullptr);
  }
  EXPECT_EQ(graph_bytes(), 0u);
}

TEST(StringKeyTables, RefusedOrWithoutAGovernorTheSortedKeysAnswer) {
  const graph::ScalarPostingImage p =
      postings_of({IndexKey::integer(1), IndexKey::string(""), IndexKey::string("a"), IndexKey::string("b")});
  const std::vector<std::string_view> texts{"b", "", "c", "a"};
  const std::vector<PostingRange> expected{{6, 8}, {2, 4}, {0, 0}, {4, 6}};
  StringKeyTables unmanaged;
  StringKeyTables refused(DeviceMemoryGovernor(64, 0));  // less than one table
  StringKeyTables admitted(DeviceMemoryGovernor(std::uint64_t{1} << 30, 0));
  for (StringKeyTables* tables : {&unmanaged, &refused, &admitted}) {
    std::vector<PostingRange> out;
    ASSERT_TRUE(tables->ranges(p, texts, out, types::CancellationToken()).has_value());
    EXPECT_EQ(out, expected);
  }
  EXPECT_EQ(*unmanaged.of(p, types::CancellationToken()), nullptr);
  EXPECT_EQ(*refused.of(p, types::CancellationToken()), nullptr);
  EXPECT_NE(*admitted.of(p, types::CancellationToken()), nullptr);
}

// A backend resident over two labelled nodes named "a" and "b", with an
// equality index on the name: the table is made on the first lookup, once
// for the image, shared by every copy of the resident over it (a pinned
// view, a delta's), held as graph memory, and let go for the room a delta
// needs.
TEST(StringKeyTables, OnePerImageSharedByItsCopies) {
  CpuBackend backend(DeviceMemoryGovernor(std::uint64_t{1} << 40, 0));
  const auto admit = [&](std::uint64_t index) {
    ResidentProjectImage image =
        testing::image_of(testing::make_snapshot({{1, {1}, {}}, {2, {1}, {}}}, {}), testing::project(1), {1, index});
    graph::DerivedIndexDeviceImage d;
    d.kind = graph::GraphIndexKind::Equality;
    d.label = types::LabelId{1};
    d.properties = {types::PropertyId{1}};
    d.postings = postings_of({IndexKey::string("a"), IndexKey::string("b")});
    image.indexes.indexes.push_back(std::move(d));
    ASSERT_TRUE(backend.admit_project(std::move(image)).has_value());
  };
  const auto graph_bytes = [&] {
    return backend.governor().ledger_snapshot().shared_bytes[static_cast<std::size_t>(SharedMemoryClass::GraphMemory)];
  };
  const auto lookup = [](const ResidentReference& r) {
    const std::vector<std::string_view> texts{"b", "c"};
    std::vector<PostingRange> out;
    EXPECT_TRUE(r.string_keys->ranges(r.image->indexes.indexes[0].postings, texts, out, types::CancellationToken()));
    EXPECT_EQ(out, (std::vector<PostingRange>{{2, 4}, {0, 0}}));
  };
  const std::uint64_t table = StringKeyTable::bytes_for(2);
  admit(1);
  auto first = backend.resident(testing::project(1));
  EXPECT_EQ(graph_bytes(), 0u);
  lookup(*first);
  EXPECT_EQ(graph_bytes(), table);
  auto view = backend.pin_project(testing::project(1));
  ASSERT_TRUE(view.has_value());
  auto pinned = dynamic_cast<const CpuBackend&>(**view).resident(testing::project(1));
  EXPECT_EQ(pinned->string_keys, first->string_keys);
  lookup(*pinned);
  ResidentProjectDelta delta;
  delta.project = testing::project(1);
  delta.bookmark = types::Bookmark{1, 2};
  delta.graph_revision = 2;
  delta.node_count = 2;
  ASSERT_TRUE(backend.apply_project_delta(delta).has_value());
  EXPECT_EQ(backend.resident(testing::project(1))->string_keys, first->string_keys);
  lookup(*backend.resident(testing::project(1)));
  EXPECT_EQ(graph_bytes(), table);
  // A new image makes its own table; the old one goes with its last holder.
  view->reset();
  admit(3);
  auto second = backend.resident(testing::project(1));
  lookup(*second);
  EXPECT_NE(second->string_keys, first->string_keys);
  EXPECT_EQ(graph_bytes(), 2 * table);
  first.reset();
  EXPECT_EQ(graph_bytes(), 2 * table);  // the pinned copy holds it still
  pinned.reset();
  EXPECT_EQ(graph_bytes(), table);
  second.reset();
  // A delta with room for its peak only once the table is gone.
  delta.bookmark = types::Bookmark{1, 4};
  delta.graph_revision = 4;
  delta.nodes.push_back(testing::node_delta(1, 0, {}));
  const std::uint64_t peak =
      cpu_delta_peak_bytes(*backend.resident(testing::project(1)), std::span(&delta, 1), false, false);
  const auto& g = backend.governor();
  ASSERT_TRUE(g.cap_limit(g.limit() - g.available_scratch_bytes() + peak - 1));
  ASSERT_TRUE(backend.apply_project_delta(delta).has_value());
  EXPECT_EQ(graph_bytes(), 0u);
  lookup(*backend.resident(testing::project(1)));
  ASSERT_TRUE(backend.evict_project(testing::project(1)).has_value());
  EXPECT_EQ(graph_bytes(), 0u);
}

}  // namespace
}  // namespace qv::execution::cpu_string_keys_test

#include <gtest/gtest.h>

#include <vector>

#include "graph/index/posting.h"
#include "graph/index/runtime_index.h"
#include "types/cbor.h"

namespace qv::graph {
namespace {

RowBitmap rows_of(std::initializer_list<std::uint32_t> rows) {
  RowBitmap r;
  for (auto row : rows) r.add(row);
  return r;
}

std::vector<std::uint32_t> probe(const PostingMap<IndexKey>& map, const IndexKey& key) {
  std::vector<std::uint32_t> out{7};  // rows are appended after what is there
  map.append_rows(key, out);
  return out;
}

// A probe answers exactly the posting's rows whether the table alone answers
// it (an integer key with one row) or the entry does (several rows, other
// kinds), and nothing for absent keys, among them a float equal to a stored
// integer and an integer whose table hash differs only in the key's kind.
TEST(PostingMapProbe, AnswersEveryPostingFromTheTableOrTheEntry) {
  std::vector<PostingMap<IndexKey>::Entry> entries;
  entries.push_back({IndexKey::integer(-5), rows_of({4})});
  entries.push_back({IndexKey::integer(0), rows_of({0xFFFFFFFFu})});  // the last row stays answerable
  entries.push_back({IndexKey::integer(3), rows_of({9, 2, 40})});
  for (std::int64_t i = 10; i < 2000; ++i)
    entries.push_back({IndexKey::integer(i), rows_of({static_cast<std::uint32_t>(i * 3)})});
  entries.push_back({IndexKey::float_(2.5), rows_of({11})});
  entries.push_back({IndexKey::string("a"), rows_of({12})});
  entries.push_back({IndexKey::date(10), rows_of({13})});
  PostingMap<IndexKey> map(std::move(entries));

  struct Case {
    IndexKey key;
    std::vector<std::uint32_t> rows;
  };
  const Case cases[] = {
      {IndexKey::integer(-5), {7, 4}},       {IndexKey::integer(0), {7, 0xFFFFFFFFu}},
      {IndexKey::integer(3), {7, 2, 9, 40}}, {IndexKey::integer(10), {7, 30}},
      {IndexKey::integer(1999), {7, 5997}},  {IndexKey::integer(2000), {7}},
      {IndexKey::float_(10.0), {7}},         {IndexKey::float_(2.5), {7, 11}},
      {IndexKey::string("a"), {7, 12}},      {IndexKey::string("b"), {7}},
      {IndexKey::date(10), {7, 13}},         {IndexKey::date(11), {7}},
  };
  for (const Case& c : cases) EXPECT_EQ(probe(map, c.key), c.rows);
  EXPECT_EQ(probe(PostingMap<IndexKey>(), IndexKey::integer(1)), std::vector<std::uint32_t>{7});
}

// The guess a caller reads ahead with names a one-row key's row or nothing:
// never another key's row for a stored key, and nothing for a key of several
// rows or an empty map.
TEST(PostingMapProbe, LikelyRowIsTheOnlyRowOrNothing) {
  std::vector<PostingMap<IndexKey>::Entry> entries;
  entries.push_back({IndexKey::integer(3), rows_of({9, 2, 40})});
  for (std::int64_t i = 10; i < 3000; ++i)
    entries.push_back({IndexKey::integer(i), rows_of({static_cast<std::uint32_t>(i * 3)})});
  entries.push_back({IndexKey::string("a"), rows_of({12})});
  PostingMap<IndexKey> map(std::move(entries));
  std::size_t guessed = 0;
  for (const auto& e : map.entries()) {
    const auto row = map.likely_single(table_hash_of(e.key));
    map.prefetch_slot(table_hash_of(e.key));
    if (e.rows.cardinality() != 1) {
      EXPECT_FALSE(row);
      continue;
    }
    if (row) {
      EXPECT_EQ(*row, e.rows.minimum());
      ++guessed;
    }
  }
  // Most keys sit in the slot they hash to.
  EXPECT_GT(guessed, map.size() / 2);
  EXPECT_FALSE(PostingMap<IndexKey>().likely_single(table_hash_of(IndexKey::integer(1))));
}

// A stored equality index reads back key for key and row for row at lengths
// around the bound up to which a stated length is trusted ahead of its
// entries, past which the entries grow to the stated length.
TEST(PostingMapDecode, ReadsBackEveryKeyAroundTheTrustedLength) {
  for (const std::size_t n : {std::size_t{1}, std::size_t{3}, (std::size_t{1} << 20) + 1}) {
    SCOPED_TRACE(n);
    std::vector<PostingMap<IndexKey>::Entry> entries;
    entries.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      RowBitmap rows;
      rows.add(static_cast<std::uint32_t>(n - i));
      if (i % 1000 == 7) rows.add(static_cast<std::uint32_t>(n + i));  // a few postings of two rows
      entries.push_back({IndexKey::integer(static_cast<std::int64_t>(i) * 2 - 9), std::move(rows)});
    }
    ScalarPostings p;
    p.postings = PostingMapRef<IndexKey>::make(std::move(entries));
    const auto stored = RuntimeIndex::equality(std::move(p));
    std::vector<std::uint8_t> bytes;
    types::cbor::Encoder enc(bytes);
    ASSERT_TRUE(stored->serialize(enc));
    types::cbor::Decoder d{std::span<const std::uint8_t>(bytes)};
    auto back = RuntimeIndex::deserialize(d);
    ASSERT_TRUE(back);
    const auto& want = stored->scalar().postings->entries();
    const auto& got = (*back)->scalar().postings->entries();
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (!(got[i].key == want[i].key) || got[i].rows != want[i].rows) FAIL() << "entry " << i;
    }
    EXPECT_EQ(probe(*(*back)->scalar().postings, IndexKey::integer(static_cast<std::int64_t>(n - 1) * 2 - 9)),
              (std::vector<std::uint32_t>{7, 1}));
  }
}

}  // namespace
}  // namespace qv::graph

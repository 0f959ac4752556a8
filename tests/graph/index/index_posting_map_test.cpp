#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "graph/index/runtime_index.h"
// runtime_index.h first: it names the index kinds the device image uses.
#include "graph/index/device_image.h"
#include "graph/index/posting.h"
#include "types/cbor.h"

namespace qv::graph::index_posting_map_test {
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
  IndexKey scratch;
  for (std::size_t i = 0; i < map.size(); ++i) {
    const IndexKey& key = map.key(i, scratch);
    const auto row = map.likely_single(table_hash_of(key));
    map.prefetch_slot(table_hash_of(key));
    if (map.rows(i).cardinality() != 1) {
      EXPECT_FALSE(row);
      continue;
    }
    if (row) {
      EXPECT_EQ(*row, map.rows(i).to_bitmap().minimum());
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
    const auto& want = *stored->scalar().postings;
    const auto& got = *(*back)->scalar().postings;
    ASSERT_EQ(got.size(), want.size());
    IndexKey got_key, want_key;
    for (std::size_t i = 0; i < n; ++i) {
      if (!(got.key(i, got_key) == want.key(i, want_key)) || !(got.rows(i) == want.rows(i))) FAIL() << "entry " << i;
    }
    EXPECT_EQ(probe(*(*back)->scalar().postings, IndexKey::integer(static_cast<std::int64_t>(n - 1) * 2 - 9)),
              (std::vector<std::uint32_t>{7, 1}));
  }
}

// A one-row posting kept in place is written exactly as the bitmap library
// writes the set of that row, and only those bytes are read in place: a
// one-row set of another container kind keeps its bitmap (and its bytes).
TEST(PostingRowsBytes, OneRowInPlaceOnlyForTheLibrarysOwnBytes) {
  for (const std::uint32_t row : {0u, 1u, 65535u, 65536u, 0x12345678u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(row);
    const std::vector<std::uint8_t> library = row_bitmap_bytes(rows_of({row}));
    const auto ours = single_row_bytes(row);
    EXPECT_EQ(std::vector<std::uint8_t>(ours.begin(), ours.end()), library);
    EXPECT_EQ(single_row_of_bytes(library), row);
    EXPECT_EQ(PostingRows(rows_of({row})).single(), row);
  }
  // One row left in a run container: the same set, other bytes.
  RowBitmap run;
  run.addRange(10, 200);
  run.runOptimize();
  for (std::uint32_t r = 11; r < 200; ++r) run.remove(r);
  ASSERT_EQ(run.cardinality(), 1u);
  const std::vector<std::uint8_t> run_bytes = row_bitmap_bytes(run);
  ASSERT_NE(run_bytes, row_bitmap_bytes(rows_of({10})));
  const PostingRows kept(run);
  EXPECT_FALSE(kept.single());
  EXPECT_EQ(kept.cardinality(), 1u);
  EXPECT_TRUE(kept.contains(10));
  EXPECT_FALSE(single_row_of_bytes(run_bytes));

  // Bytes that differ from a one-row set's anywhere are not read in place.
  const auto good = single_row_bytes(70000);
  for (const std::size_t at : {0u, 4u, 10u, 12u}) {
    auto bad = good;
    bad[at] ^= 1;
    EXPECT_FALSE(single_row_of_bytes(bad)) << at;
  }
  std::vector<std::uint8_t> longer(good.begin(), good.end());
  longer.push_back(0);
  EXPECT_FALSE(single_row_of_bytes(longer));
  EXPECT_FALSE(single_row_of_bytes(std::span<const std::uint8_t>(good).first(17)));
}

// The bytes an index was stored in before postings were kept in place: each
// posting's bitmap as the library writes it.
std::vector<std::uint8_t> bitmap_stored_form(const std::vector<std::pair<IndexKey, RowBitmap>>& entries) {
  std::vector<std::uint8_t> out;
  types::cbor::Encoder enc(out);
  EXPECT_TRUE(enc.write_map_head(1));
  EXPECT_TRUE(enc.write_text("Equality"));
  EXPECT_TRUE(enc.write_map_head(2));
  EXPECT_TRUE(enc.write_text("postings"));
  EXPECT_TRUE(enc.write_map_head(entries.size()));
  for (const auto& [key, rows] : entries) {
    EXPECT_TRUE(key.serialize(enc));
    EXPECT_TRUE(write_row_bitmap(enc, rows));
  }
  EXPECT_TRUE(enc.write_text("deltas"));
  EXPECT_TRUE(enc.write_map_head(0));
  return out;
}

std::vector<std::uint8_t> stored_form(const RuntimeIndex& index) {
  std::vector<std::uint8_t> out;
  types::cbor::Encoder enc(out);
  EXPECT_TRUE(index.serialize(enc));
  return out;
}

// Whatever shape a map has (integer ids, several rows a key, mixed kinds, a
// one-row set in a run container), its stored bytes are those written from
// its bitmaps, and reading them back and writing again gives them unchanged.
TEST(PostingMapStoredForm, BytesAreThoseOfTheBitmaps) {
  RowBitmap run;
  run.addRange(5, 100);
  run.runOptimize();
  for (std::uint32_t r = 6; r < 100; ++r) run.remove(r);
  RowBitmap dense;
  dense.addRange(1000, 9000);
  dense.runOptimize();
  RowBitmap sparse = rows_of({3, 70000, 0xFFFFFFFFu});

  struct Case {
    const char* name;
    std::vector<std::pair<IndexKey, RowBitmap>> entries;
  };
  std::vector<Case> cases;
  {
    Case ids{"integer ids", {}};
    for (std::int64_t i = -3; i < 3000; ++i)
      ids.entries.push_back({IndexKey::integer(i * 5), rows_of({static_cast<std::uint32_t>(i + 3) * 11})});
    ids.entries.push_back({IndexKey::integer(1 << 20), rows_of({0xFFFFFFFFu})});
    cases.push_back(std::move(ids));
  }
  cases.push_back({"several rows a key",
                   {{IndexKey::integer(-1), sparse},
                    {IndexKey::integer(0), dense},
                    {IndexKey::integer(4), run},
                    {IndexKey::integer(9), rows_of({8})}}});
  cases.push_back({"mixed kinds",
                   {{IndexKey::boolean(true), rows_of({1, 2})},
                    {IndexKey::integer(7), rows_of({3})},
                    {IndexKey::integer(8), run},
                    {IndexKey::float_(7.0), rows_of({4})},
                    {IndexKey::string("a"), rows_of({5})},
                    {IndexKey::string("b"), dense},
                    {IndexKey::composite({IndexKey::integer(1), IndexKey::string("x")}), rows_of({6})}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PostingMap<IndexKey>::Entry> entries;
    for (const auto& [key, rows] : c.entries) entries.push_back({key, rows});
    ScalarPostings p;
    p.postings = PostingMapRef<IndexKey>::make(std::move(entries));
    const std::vector<std::uint8_t> want = bitmap_stored_form(c.entries);
    EXPECT_EQ(stored_form(*RuntimeIndex::equality(p)), want);

    types::cbor::Decoder d{std::span<const std::uint8_t>(want)};
    auto back = RuntimeIndex::deserialize(d);
    ASSERT_TRUE(back);
    EXPECT_EQ(stored_form(**back), want);
    const PostingMap<IndexKey>& map = *(*back)->scalar().postings;
    ASSERT_EQ(map.size(), c.entries.size());
    IndexKey scratch;
    for (std::size_t i = 0; i < map.size(); ++i) {
      EXPECT_TRUE(map.key(i, scratch) == c.entries[i].first) << i;
      EXPECT_TRUE(map.rows(i).to_bitmap() == c.entries[i].second) << i;
    }
  }
}

// A stored map read back whatever its order: keys out of order are sorted, a
// repeated key keeps its later posting, empty postings are dropped, and an
// integer map that meets a key of another kind midway keeps every key.
TEST(PostingMapDecode, ReordersRepeatsAndSwitchesKeyKinds) {
  struct Case {
    const char* name;
    std::vector<std::pair<IndexKey, RowBitmap>> stored;
    std::vector<std::pair<IndexKey, RowBitmap>> want;
  };
  const Case cases[] = {
      {"ascending integers with an empty posting",
       {{IndexKey::integer(1), rows_of({1})},
        {IndexKey::integer(2), RowBitmap()},
        {IndexKey::integer(3), rows_of({3, 4})}},
       {{IndexKey::integer(1), rows_of({1})}, {IndexKey::integer(3), rows_of({3, 4})}}},
      {"integers out of order, one repeated",
       {{IndexKey::integer(9), rows_of({1})},
        {IndexKey::integer(2), rows_of({2})},
        {IndexKey::integer(9), rows_of({5, 6})}},
       {{IndexKey::integer(2), rows_of({2})}, {IndexKey::integer(9), rows_of({5, 6})}}},
      {"a string after integers",
       {{IndexKey::integer(1), rows_of({1})},
        {IndexKey::integer(2), rows_of({2})},
        {IndexKey::string("s"), rows_of({3})}},
       {{IndexKey::integer(1), rows_of({1})},
        {IndexKey::integer(2), rows_of({2})},
        {IndexKey::string("s"), rows_of({3})}}},
      {"a boolean after integers, out of order",
       {{IndexKey::integer(4), rows_of({1})},
        {IndexKey::boolean(false), rows_of({2})},
        {IndexKey::integer(3), rows_of({7})}},
       {{IndexKey::boolean(false), rows_of({2})},
        {IndexKey::integer(3), rows_of({7})},
        {IndexKey::integer(4), rows_of({1})}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> bytes = bitmap_stored_form(c.stored);
    types::cbor::Decoder d{std::span<const std::uint8_t>(bytes)};
    auto back = RuntimeIndex::deserialize(d);
    ASSERT_TRUE(back);
    EXPECT_EQ(stored_form(**back), bitmap_stored_form(c.want));
    const ScalarPostings& p = (*back)->scalar();
    for (const auto& [key, rows] : c.want) EXPECT_TRUE(p.get_exact(key) == rows);
    EXPECT_FALSE(p.get_exact(IndexKey::integer(100)));
  }
  // A bitmap's bytes that are wrong still fail, read in place or not.
  for (const std::vector<std::uint8_t>& wrong :
       {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>(18, 0), std::vector<std::uint8_t>{1, 2, 3}}) {
    std::vector<std::uint8_t> bytes;
    types::cbor::Encoder enc(bytes);
    ASSERT_TRUE(enc.write_map_head(1));
    ASSERT_TRUE(enc.write_text("Equality"));
    ASSERT_TRUE(enc.write_map_head(1));
    ASSERT_TRUE(enc.write_text("postings"));
    ASSERT_TRUE(enc.write_map_head(2));
    ASSERT_TRUE(IndexKey::integer(1).serialize(enc));
    ASSERT_TRUE(enc.write_bytes(single_row_bytes(4)));
    ASSERT_TRUE(IndexKey::integer(2).serialize(enc));
    ASSERT_TRUE(enc.write_bytes(wrong));
    types::cbor::Decoder d{std::span<const std::uint8_t>(bytes)};
    EXPECT_FALSE(RuntimeIndex::deserialize(d)) << wrong.size();
  }
}

// Every reader of a posting map against a model of key → rows, on maps of
// integer ids, of several rows a key and of mixed kinds, with pending
// changes that grow a one-row posting, empty one, shrink one to a row and
// add keys.
TEST(PostingMapReaders, AnswerAsAModelOfKeysAndRows) {
  using Model = std::map<IndexKey, std::set<std::uint32_t>>;
  struct Change {
    IndexKey key;
    std::uint32_t row;
    bool add;
  };
  struct Case {
    const char* name;
    Model base;
    std::vector<Change> changes;
  };
  std::vector<Case> cases;
  {
    Case ids{"integer ids", {}, {}};
    for (std::int64_t i = 0; i < 500; ++i) ids.base[IndexKey::integer(i * 2)] = {static_cast<std::uint32_t>(i)};
    ids.changes = {{IndexKey::integer(4), 900, true},    // a second row
                   {IndexKey::integer(6), 3, false},     // its only row gone
                   {IndexKey::integer(7), 901, true},    // a new key
                   {IndexKey::float_(8.0), 902, true},   // equal to integer 8
                   {IndexKey::integer(10), 77, false}};  // not its row
    cases.push_back(std::move(ids));
  }
  cases.push_back({"several rows a key",
                   {{IndexKey::integer(-5), {1, 2, 3}}, {IndexKey::integer(0), {4}}, {IndexKey::integer(5), {5, 6}}},
                   {{IndexKey::integer(5), 5, false}, {IndexKey::integer(0), 7, true}}});
  cases.push_back({"mixed kinds",
                   {{IndexKey::boolean(true), {1}},
                    {IndexKey::integer(2), {2}},
                    {IndexKey::integer(3), {3, 4}},
                    {IndexKey::float_(2.0), {5}},
                    {IndexKey::float_(2.5), {6}},
                    {IndexKey::string("a"), {7}},
                    {IndexKey::string("c"), {8, 9}}},
                   {{IndexKey::string("b"), 10, true}, {IndexKey::integer(3), 3, false}}});

  const auto value = [](const IndexKey& k) {
    return k.kind() == IndexKeyKind::Integer ? static_cast<double>(k.word_a()) : k.as_float();
  };
  struct Range {
    RangeBound lower, upper;
  };
  const Range ranges[] = {
      {{IndexKey(), BoundKind::Unbounded}, {IndexKey(), BoundKind::Unbounded}},
      {{IndexKey::integer(2), BoundKind::Inclusive}, {IndexKey::integer(8), BoundKind::Exclusive}},
      {{IndexKey::float_(1.5), BoundKind::Exclusive}, {IndexKey(), BoundKind::Unbounded}},
      {{IndexKey(), BoundKind::Unbounded}, {IndexKey::float_(2.0), BoundKind::Inclusive}},
      {{IndexKey::string("a"), BoundKind::Exclusive}, {IndexKey::string("z"), BoundKind::Inclusive}},
  };
  const auto admits = [&](const Range& r, const IndexKey& k) {
    const RangeBound* bounds[] = {&r.lower, &r.upper};
    for (int side = 0; side < 2; ++side) {
      const RangeBound& b = *bounds[side];
      if (b.kind == BoundKind::Unbounded) continue;
      std::strong_ordering c = std::strong_ordering::equal;
      if (b.key.is_numeric()) {
        if (!k.is_numeric()) return false;
        const double x = value(k), y = value(b.key);
        c = x < y ? std::strong_ordering::less : x > y ? std::strong_ordering::greater : std::strong_ordering::equal;
      } else {
        if (k.kind() != b.key.kind()) return false;
        c = k <=> b.key;
      }
      if (side == 0 && !(c > 0 || (c == 0 && b.kind == BoundKind::Inclusive))) return false;
      if (side == 1 && !(c < 0 || (c == 0 && b.kind == BoundKind::Inclusive))) return false;
    }
    return true;
  };
  const auto bitmap = [](const std::set<std::uint32_t>& rows) {
    RowBitmap b;
    for (auto r : rows) b.add(r);
    return b;
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PostingMap<IndexKey>::Entry> entries;
    for (const auto& [key, rows] : c.base) entries.push_back({key, bitmap(rows)});
    ScalarPostings p;
    p.postings = PostingMapRef<IndexKey>::make(std::move(entries));
    Model model = c.base;
    for (const Change& ch : c.changes) {
      p.append(ch.key, ch.row, ch.add);
      if (ch.add) {
        model[ch.key].insert(ch.row);
      } else if (auto it = model.find(ch.key); it != model.end()) {
        it->second.erase(ch.row);
        if (it->second.empty()) model.erase(it);
      }
    }

    std::vector<IndexKey> probes;
    for (const auto& [key, rows] : c.base) probes.push_back(key);
    for (const Change& ch : c.changes) probes.push_back(ch.key);
    probes.push_back(IndexKey::integer(-1000));
    probes.push_back(IndexKey::string("zz"));
    for (const IndexKey& key : probes) {
      const auto it = model.find(key);
      const std::set<std::uint32_t> exact = it == model.end() ? std::set<std::uint32_t>{} : it->second;
      std::set<std::uint32_t> equal = exact;
      if (auto twin = numeric_twin(key); twin && model.count(*twin))
        equal.insert(model[*twin].begin(), model[*twin].end());
      EXPECT_EQ(p.exact_cardinality(key), exact.size());
      EXPECT_EQ(p.cardinality(key), equal.size());
      EXPECT_TRUE(p.get(key).value_or(RowBitmap()) == bitmap(equal));
      std::vector<std::uint32_t> appended;
      p.append_rows(key, appended);
      EXPECT_EQ(appended, std::vector<std::uint32_t>(equal.begin(), equal.end()));
    }
    for (const Range& r : ranges) {
      std::set<std::uint32_t> want;
      for (const auto& [key, rows] : model) {
        if (admits(r, key)) want.insert(rows.begin(), rows.end());
      }
      EXPECT_TRUE(p.between(r.lower, r.upper) == bitmap(want));
    }
    const ScalarPostingShape shape = p.shape();
    EXPECT_EQ(shape.distinct_keys, model.size());
    std::uint64_t total = 0, most = 0;
    for (const auto& [key, rows] : model) {
      total += rows.size();
      most = std::max<std::uint64_t>(most, rows.size());
    }
    EXPECT_EQ(shape.total_postings, total);
    EXPECT_EQ(shape.max_postings, most);

    const PostingMapRef<IndexKey> folded = p.materialized();
    ASSERT_EQ(folded->size(), model.size());
    auto img = posting_device_image(*folded);
    ASSERT_TRUE(img);
    std::size_t i = 0;
    IndexKey scratch;
    for (const auto& [key, rows] : model) {
      EXPECT_TRUE(folded->key(i, scratch) == key) << i;
      EXPECT_TRUE(folded->rows(i).to_bitmap() == bitmap(rows)) << i;
      const std::vector<std::uint32_t> flat(img->posting_rows.begin() + img->posting_offsets[i],
                                            img->posting_rows.begin() + img->posting_offsets[i + 1]);
      EXPECT_EQ(flat, std::vector<std::uint32_t>(rows.begin(), rows.end())) << i;
      ++i;
    }
    // Unique when no key, nor an integer and its equal float, holds two rows.
    bool unique = true;
    for (const auto& [key, rows] : model) {
      if (rows.size() > 1) unique = false;
      if (key.kind() == IndexKeyKind::Integer && model.count(IndexKey::float_(static_cast<double>(key.word_a()))))
        unique = false;
    }
    EXPECT_EQ(validate_unique_runtime(*RuntimeIndex::equality(p)).has_value(), unique);
  }
}

// An id map without its duplicate: the one row that makes a uniqueness
// check fail is found among keys kept as bare words.
TEST(PostingMapReaders, UniquenessSeesOneRepeatedIdAmongMany) {
  std::vector<PostingMap<IndexKey>::Entry> entries;
  for (std::int64_t i = 0; i < 5000; ++i)
    entries.push_back({IndexKey::integer(i), rows_of({static_cast<std::uint32_t>(i)})});
  ScalarPostings p;
  p.postings = PostingMapRef<IndexKey>::make(std::move(entries));
  EXPECT_TRUE(validate_unique_runtime(*RuntimeIndex::equality(p)));
  p.append(IndexKey::integer(4321), 9999, true);
  EXPECT_FALSE(validate_unique_runtime(*RuntimeIndex::equality(p)));
  ScalarPostings twin = p;
  twin.append(IndexKey::integer(4321), 9999, false);
  twin.append(IndexKey::float_(17.0), 9998, true);
  EXPECT_FALSE(validate_unique_runtime(*RuntimeIndex::equality(twin)));
}

}  // namespace
}  // namespace qv::graph::index_posting_map_test

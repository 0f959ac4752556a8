#include <gtest/gtest.h>

#include <blake3.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "graph/columns/byte_values.h"
#include "graph/columns/dictionary.h"
#include "graph/columns/typed_column.h"
#include "graph/columns_test_util.h"

namespace qv::graph::columns_dictionary_bytes_test {
namespace {

using testing::bytes_of;
using testing::shared_of;

std::vector<std::uint8_t> row_bytes(const ByteValues& store, std::uint64_t r) {
  auto row = store.get(r);
  EXPECT_TRUE(row.has_value()) << "row " << r;
  if (!row) return {};
  auto b = row->bytes();
  return std::vector<std::uint8_t>(b.begin(), b.end());
}

TEST(ColumnsDictionary, InternsOnceInOrderOfFirstUse) {
  Dictionary d;
  EXPECT_EQ(d.intern("alpha").value(), 0u);
  const auto filed_before = d.index_entries();
  EXPECT_EQ(d.intern("alpha").value(), 0u);
  EXPECT_EQ(d.size(), 1u);
  EXPECT_EQ(d.index_entries(), filed_before);
  EXPECT_EQ(d.intern("beta").value(), 1u);
  EXPECT_EQ(d.intern("").value(), 2u);
  EXPECT_EQ(d.resolve(2).value(), "");
  EXPECT_EQ(d.resolve(1).value(), "beta");
  EXPECT_FALSE(d.resolve(3).has_value());
  EXPECT_EQ(d.id("beta").value(), 1u);
  EXPECT_FALSE(d.id("gamma").has_value());
}

TEST(ColumnsDictionary, HashKeyCoversDomainSeparator) {
  auto key_of = [](std::string_view bytes) {
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, bytes.data(), bytes.size());
    std::uint8_t out[16];
    blake3_hasher_finalize(&h, out, 16);
    std::uint64_t lo = 0, hi = 0;
    for (int i = 7; i >= 0; --i) {
      lo = (lo << 8) | out[i];
      hi = (hi << 8) | out[8 + i];
    }
    return map_key(hi, lo);
  };
  using namespace std::string_view_literals;
  EXPECT_EQ(dictionary_hash_key("abc"), key_of("dictionary\0abc"sv));
  // Every length around the one block that a text and the domain fill (53
  // bytes of text), bytes of every value among them.
  for (std::size_t n = 0; n <= 130; ++n) {
    std::string text(n, '\0');
    for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>((i * 37 + n * 11) & 0xff);
    EXPECT_EQ(dictionary_hash_key(text), key_of(std::string("dictionary", 11) + text)) << n;
  }
  EXPECT_NE(dictionary_hash_key("abc"), key_of("abc"));
  EXPECT_NE(dictionary_hash_key("abc"), key_of("dictionaryabc"));
}

TEST(ColumnsDictionary, CollidingKeysShareABucket) {
  Dictionary d;
  const MapKey key = map_key(1, 2);
  EXPECT_EQ(d.intern_with_key("one", key).value(), 0u);
  EXPECT_EQ(d.intern_with_key("two", key).value(), 1u);
  EXPECT_EQ(d.index_entries(), 2u);
  EXPECT_EQ(d.id_with_key("one", key).value(), 0u);
  EXPECT_EQ(d.id_with_key("two", key).value(), 1u);
  EXPECT_EQ(d.intern_with_key("two", key).value(), 1u);
}

// Texts past the first under one key live apart from the lookup's entry;
// each version of the dictionary keeps its own, and a text that can never
// match (broken UTF-8) in front of a key's texts hides none of them.
TEST(ColumnsDictionary, SharedKeysKeepEveryVersionApart) {
  const MapKey key = map_key(7, 9);
  struct Case {
    const char* what;
    std::vector<std::string> before;  // interned under `key`, then the dictionary is copied
    std::string in_copy, in_original;
  };
  const Case cases[] = {
      {"second text after the copy", {"one"}, "two", "deux"},
      {"third text after the copy", {"one", "two"}, "three", "trois"},
      {"a broken text first", {"\xff", "ok"}, "also ok", "aussi"},
      {"the same new text on both sides", {"one", "two"}, "same", "same"},
  };
  for (const Case& c : cases) {
    Dictionary original;
    for (std::size_t i = 0; i < c.before.size(); ++i) ASSERT_EQ(original.intern_with_key(c.before[i], key).value(), i);
    Dictionary copy = original;
    const auto next = static_cast<std::uint32_t>(c.before.size());
    EXPECT_EQ(copy.intern_with_key(c.in_copy, key).value(), next) << c.what;
    EXPECT_EQ(original.intern_with_key(c.in_original, key).value(), next) << c.what;
    for (const Dictionary* d : {&original, &copy}) {
      const std::string& mine = d == &copy ? c.in_copy : c.in_original;
      const std::string& theirs = d == &copy ? c.in_original : c.in_copy;
      // Both versions file into the one index they share.
      EXPECT_EQ(d->index_entries(), c.before.size() + 2) << c.what;
      EXPECT_EQ(d->id_with_key(mine, key), next) << c.what;
      if (theirs != mine) {
        EXPECT_FALSE(d->id_with_key(theirs, key)) << c.what;
      }
      for (std::size_t i = 0; i < c.before.size(); ++i) {
        const bool broken = c.before[i] == "\xff";
        EXPECT_EQ(d->id_with_key(c.before[i], key),
                  broken ? std::nullopt : std::optional<std::uint32_t>(static_cast<std::uint32_t>(i)))
            << c.what << ", " << i;
      }
    }
  }
}

TEST(ColumnsDictionary, RepeatedTextsAnswerLikeTheKeyedLookup) {
  // Far more distinct texts than recent slots, short and long (past the
  // inline head), in an order that revisits them: every intern must give the
  // id of first use, as the keyed lookup does, also through a copy taken
  // midway that goes on interning on its own.
  Dictionary d;
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) {
    texts.push_back(i % 3 == 0 ? "t" + std::to_string(i) : "a longer text than sixteen bytes " + std::to_string(i));
  }
  texts.push_back("");
  std::map<std::string, std::uint32_t> first;
  std::optional<Dictionary> copy;
  std::map<std::string, std::uint32_t> copy_first;
  for (int step = 0; step < 5000; ++step) {
    const std::string& t = texts[(step * 7 + step / 13) % texts.size()];
    const std::uint32_t id = d.intern(t).value();
    auto [it, inserted] = first.emplace(t, id);
    ASSERT_EQ(id, it->second) << t;
    if (inserted) {
      ASSERT_EQ(id, first.size() - 1);
    }
    ASSERT_EQ(d.id(t), id);
    if (step == 2000) {
      copy = d;
      copy_first = first;
    }
    if (copy) {
      for (const std::string& u : {"copy only " + std::to_string(step % 50), t}) {
        const std::uint32_t cid = copy->intern(u).value();
        auto [cit, cinserted] = copy_first.emplace(u, cid);
        ASSERT_EQ(cid, cit->second) << u;
        if (cinserted) {
          ASSERT_EQ(cid, copy_first.size() - 1);
        }
      }
    }
  }
  EXPECT_EQ(d.size(), first.size());
  for (const auto& [t, id] : first) EXPECT_EQ(d.resolve(id).value(), t);
  EXPECT_FALSE(d.id("copy only 1").has_value());
  const std::uint64_t size = d.size();
  EXPECT_EQ(d.intern("copy only 1").value(), size);

  // A text the keyed lookup never finds (broken UTF-8) is appended again
  // each time, with or without the recent slots.
  Dictionary broken;
  const std::string bad = "\xff\xfe";
  EXPECT_EQ(broken.intern(bad).value(), 0u);
  EXPECT_EQ(broken.intern(bad).value(), 1u);
  EXPECT_EQ(broken.intern("ok").value(), 2u);
  EXPECT_EQ(broken.intern("ok").value(), 2u);
}

TEST(ColumnsByteValues, PushReplaceAndCounts) {
  ByteValues store = ByteValues::empty_rows(2);
  ASSERT_TRUE(store.push(bytes_of({1, 2, 3})));
  EXPECT_EQ(store.byte_count(), 3u);
  ASSERT_TRUE(store.replace(2, bytes_of({1, 2, 3, 4, 5})));
  EXPECT_EQ(store.byte_count(), 5u);
  EXPECT_EQ(row_bytes(store, 2), bytes_of({1, 2, 3, 4, 5}));
  auto r = store.replace(3, bytes_of({1}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), types::ErrorCode::InvalidData);
  EXPECT_EQ(r.error().message(), "byte row is out of bounds");
  EXPECT_EQ(std::vector<std::uint32_t>(store.offsets().begin(), store.offsets().end()),
            std::vector<std::uint32_t>({0, 0, 0, 5}));
}

TEST(ColumnsByteValues, ByteCountLimit) {
  constexpr std::uint64_t kMax = 4294967295ULL;
  ByteValues store;
  ASSERT_TRUE(store.rebase_shared_spans(shared_of(std::vector<std::uint32_t>{0, static_cast<std::uint32_t>(kMax - 1)}),
                                        testing::huge_shared_bytes(kMax - 1)));
  EXPECT_EQ(store.byte_count(), kMax - 1);
  ASSERT_TRUE(store.push(bytes_of({7})));
  EXPECT_EQ(store.byte_count(), kMax);
  auto r = store.push(bytes_of({7}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), types::ErrorCode::ResultBudgetExceeded);
  EXPECT_EQ(r.error().message(), "byte column exhausted");
  EXPECT_EQ(store.row_count(), 2u);
  EXPECT_EQ(store.byte_count(), kMax);
}

TEST(ColumnsByteValues, RebaseSharedSpans) {
  struct Case {
    std::vector<std::uint32_t> spans;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {{0, 2, 2}, "shared row spans have an odd descriptor count"},
      {{3, 2}, "shared row span is outside its payload"},
      {{0, 6}, "shared row span is outside its payload"},
      {{0, 2, 2, 5}, nullptr},
  };
  for (const Case& c : cases) {
    ByteValues store;
    ASSERT_TRUE(store.push(bytes_of({9})));
    auto r = store.rebase_shared_spans(shared_of(c.spans), shared_of(bytes_of({1, 2, 3, 4, 5})));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(store.row_count(), 1u);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(store.row_count(), 2u);
      EXPECT_EQ(store.byte_count(), 5u);
      EXPECT_EQ(row_bytes(store, 1), bytes_of({3, 4, 5}));
    }
  }
}

class ColumnsMixedStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto col = TypedColumn::with_nulls(types::ValueKind::Integer, 0).value();
    ASSERT_TRUE(col.push(types::ScalarValue::integer(7), dict));
    ASSERT_TRUE(col.push_null());
    ASSERT_TRUE(col.push(types::ScalarValue::integer(-1), dict));
    mixed = TypedColumn::into_mixed(col, dict, 18);
  }
  const ByteValues& store() const { return std::get<BytesColumn>(mixed.storage()).values; }
  Dictionary dict;
  TypedColumn mixed;
};

TEST_F(ColumnsMixedStore, SourceRowsReadEncodedUntilReplaced) {
  auto r0 = store().get(0);
  ASSERT_TRUE(r0);
  EXPECT_TRUE(r0->owned());
  EXPECT_EQ(row_bytes(store(), 0), bytes_of({2, 7, 0, 0, 0, 0, 0, 0, 0}));
  auto r1 = store().get(1);
  ASSERT_TRUE(r1);  // a NULL source row is an empty string, not nothing
  EXPECT_EQ(r1->size(), 0u);

  auto& bytes = std::get<BytesColumn>(mixed.storage_mut()).values;
  ASSERT_TRUE(bytes.replace(0, bytes_of({4, 'a'})));
  EXPECT_EQ(bytes.byte_count(), 18u - 9u + 2u);
  EXPECT_FALSE(bytes.get(0)->owned());
  EXPECT_EQ(row_bytes(bytes, 0), bytes_of({4, 'a'}));
  EXPECT_EQ(row_bytes(bytes, 2), bytes_of({2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(ColumnsMixedStore, FlattenedCopyCoversEveryRow) {
  EXPECT_EQ(std::vector<std::uint32_t>(store().offsets().begin(), store().offsets().end()),
            std::vector<std::uint32_t>({0, 9, 9, 18}));
  EXPECT_EQ(store().values().size(), 18u);
}

TEST_F(ColumnsMixedStore, RebaseEndsTheTypedSource) {
  auto& bytes = std::get<BytesColumn>(mixed.storage_mut()).values;
  ASSERT_TRUE(bytes.rebase_shared_spans(shared_of(std::vector<std::uint32_t>{0, 1, 1, 1, 1, 3}),
                                        shared_of(bytes_of({1, 2, 3}))));
  EXPECT_FALSE(bytes.typed_base());
  EXPECT_EQ(row_bytes(bytes, 0), bytes_of({1}));
  EXPECT_EQ(row_bytes(bytes, 2), bytes_of({2, 3}));
}

// A source row that cannot be read still gets an (empty) offsets entry, so
// the flattened copy always has one entry per row.
TEST(ColumnsByteValues, UnreadableSourceRowKeepsItsOffset) {
  Dictionary dict;
  auto col = TypedColumn::with_nulls(types::ValueKind::String, 0).value();
  ASSERT_TRUE(col.push(types::ScalarValue::string("x"), dict));
  ASSERT_TRUE(col.push(types::ScalarValue::string("y"), dict));
  Dictionary empty;  // ids do not resolve here
  TypedColumn mixed = TypedColumn::into_mixed(col, empty, 0);
  const ByteValues& store = std::get<BytesColumn>(mixed.storage()).values;
  EXPECT_FALSE(store.get(0).has_value());
  EXPECT_EQ(store.offsets().size(), 3u);
  EXPECT_EQ(store.values().size(), 0u);
}

}  // namespace
}  // namespace qv::graph::columns_dictionary_bytes_test

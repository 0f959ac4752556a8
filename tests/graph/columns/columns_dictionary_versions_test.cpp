#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "graph/columns/dictionary.h"
#include "types/document.h"

namespace qv::graph::columns_dictionary_versions_test {
namespace {

// What a dictionary must answer, kept the plain way: ids are positions in
// the list of texts, a valid text is found at its first position, and a
// broken one is never found, so interning it again appends it again.
struct Model {
  std::vector<std::string> texts;

  std::optional<std::uint32_t> id(const std::string& t) const {
    if (!types::document::is_valid_utf8(t)) return std::nullopt;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (texts[i] == t) return static_cast<std::uint32_t>(i);
    }
    return std::nullopt;
  }
  std::uint32_t intern(const std::string& t) {
    if (auto found = id(t)) return *found;
    texts.push_back(t);
    return static_cast<std::uint32_t>(texts.size() - 1);
  }
};

// `key` gives the key a text is filed under.
template <typename Key>
void expect_same(const Dictionary& d, const Model& m, const std::vector<std::string>& pool, Key&& key,
                 const char* what) {
  ASSERT_EQ(d.size(), m.texts.size()) << what;
  for (std::size_t i = 0; i < m.texts.size(); ++i) {
    const bool valid = types::document::is_valid_utf8(m.texts[i]);
    EXPECT_EQ(d.resolve(static_cast<std::uint32_t>(i)),
              valid ? std::optional<std::string_view>(m.texts[i]) : std::nullopt)
        << what << ", id " << i;
  }
  for (const std::string& t : pool) {
    EXPECT_EQ(d.id_with_key(t, key(t)), m.id(t)) << what << ", " << t;
    if (key(t) == dictionary_hash_key(t)) {
      EXPECT_EQ(d.id(t), m.id(t)) << what << ", " << t;
    }
  }
}

// A random mix of new and known texts, short and long, broken UTF-8 and two
// texts forced under one key, through every way in (intern, the lookup and
// its follow-up, the keyed calls), with copies taken along the way that go
// on alone or are dropped, as a refused write is, so that their ids are
// handed out again to other texts. Every version must answer as its model.
TEST(ColumnsDictionaryVersions, VersionsAnswerAsTheirOwnTexts) {
  std::mt19937_64 rng(49);
  std::vector<std::string> pool;
  for (int i = 0; i < 3000; ++i) {
    switch (i % 5) {
      case 0: pool.push_back("t" + std::to_string(i)); break;
      case 1: pool.push_back("a text longer than the sixteen inline bytes " + std::to_string(i)); break;
      case 2: pool.push_back(std::string(1 + i % 7, 'x') + std::to_string(i)); break;
      case 3: pool.push_back("caf\xc3\xa9 " + std::to_string(i)); break;
      default: pool.push_back(i % 50 == 4 ? "\xff broken " + std::to_string(i) : "n" + std::to_string(i)); break;
    }
  }
  pool.push_back("");
  const MapKey shared = map_key(3, 4);
  const auto forced = [&](const std::string& t) { return t == pool[7] || t == pool[8]; };
  const auto key = [&](const std::string& t) { return forced(t) ? shared : dictionary_hash_key(t); };

  struct Version {
    Dictionary dict;
    Model model;
  };
  std::vector<Version> live(1);
  for (int step = 0; step < 40000; ++step) {
    Version& v = live[rng() % live.size()];
    const std::string& t = pool[rng() % pool.size()];
    const std::uint32_t want = v.model.intern(t);
    std::uint32_t got = 0;
    if (forced(t)) {
      got = v.dict.intern_with_key(t, shared).value();
      EXPECT_EQ(v.dict.id_with_key(t, shared), v.model.id(t)) << t;
    } else if (step % 3 == 0) {
      const Dictionary::TextLookup found = v.dict.lookup(t);
      got = found.id ? *found.id : v.dict.intern_missing(t, found).value();
    } else {
      got = v.dict.intern(t).value();
    }
    ASSERT_EQ(got, want) << "step " << step << ", " << t;
    const std::uint64_t r = rng() % 1000;
    if (r < 4 && live.size() < 6) {
      live.push_back(live[rng() % live.size()]);  // a write begins on a copy
    } else if (r < 8 && live.size() > 1) {
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(rng() % live.size()));  // a write is refused
    }
  }
  for (const Version& v : live) expect_same(v.dict, v.model, pool, key, "a live version");
  ASSERT_FALSE(HasFailure());
  // Read back from its texts, as a reopen does: the same answers, and the
  // next texts take the same ids.
  for (Version& v : live) {
    std::vector<std::string_view> texts;
    std::vector<MapKey> keys;
    for (const std::string& t : v.model.texts) {
      texts.push_back(t);
      keys.push_back(key(t));
    }
    auto read = Dictionary::from_keyed_texts(texts, keys);
    ASSERT_TRUE(read) << read.error().message();
    expect_same(*read, v.model, pool, key, "read back");
    for (const char* t : {"after one", "after two", "after one"}) {
      EXPECT_EQ(read->intern(t).value(), v.model.intern(t)) << t;
      EXPECT_EQ(v.dict.intern(t).value(), read->id(t).value()) << t;
    }
  }
}

// A refused write's ids are handed out again to other texts by the next
// write: neither the refused texts nor the new are mistaken for each other,
// in the version that refused nothing and in the next one.
TEST(ColumnsDictionaryVersions, RefusedWritesIdsGoToOtherTexts) {
  Dictionary published;
  for (const char* t : {"a", "b"}) ASSERT_TRUE(published.intern(t));
  {
    Dictionary refused = published;
    EXPECT_EQ(refused.intern("gone").value(), 2u);
    EXPECT_EQ(refused.intern("also gone").value(), 3u);
  }
  Dictionary next = published;
  EXPECT_FALSE(published.id("gone"));
  EXPECT_FALSE(next.id("gone"));
  EXPECT_EQ(next.intern("kept").value(), 2u);
  EXPECT_FALSE(next.id("gone"));
  EXPECT_FALSE(next.id("also gone"));
  EXPECT_EQ(next.intern("gone").value(), 3u);
  EXPECT_EQ(next.intern("also gone").value(), 4u);
  EXPECT_EQ(next.id("kept"), 2u);
  EXPECT_FALSE(published.id("kept"));
  EXPECT_EQ(published.size(), 2u);
}

// The follow-up to a miss skips the second search only while nothing was
// filed since: a text interned in between (an earlier value of the same row,
// or a copy's text) is found, not added twice.
TEST(ColumnsDictionaryVersions, InternAfterAMissFindsWhatCameBetween) {
  Dictionary d;
  ASSERT_TRUE(d.intern("x"));
  const Dictionary::TextLookup first = d.lookup("new");
  const Dictionary::TextLookup second = d.lookup("new");
  ASSERT_FALSE(first.id);
  EXPECT_EQ(d.intern_missing("new", first).value(), 1u);
  EXPECT_EQ(d.intern_missing("new", second).value(), 1u);
  EXPECT_EQ(d.size(), 2u);

  // The miss on the published version, the interning on its copy.
  const Dictionary published = d;
  const Dictionary::TextLookup missed = published.lookup("later");
  Dictionary copy = published;
  EXPECT_EQ(copy.intern_missing("later", missed).value(), 2u);
  EXPECT_EQ(copy.id("later"), 2u);
  EXPECT_FALSE(published.id("later"));
}

// Readers of older versions run while the writer goes on filing texts into
// copies of them, tens of thousands of them: each reader finds exactly its
// own version's texts, under their ids, and none of the later ones.
TEST(ColumnsDictionaryVersions, ReadersOfOldVersionsWhileTheWriterFilesMore) {
  const auto text = [](int i) { return (i % 2 ? "reader text " : "r") + std::to_string(i); };
  Dictionary writer;
  std::vector<Dictionary> versions;
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(writer.intern(text(i)));
  versions.push_back(writer);
  for (int i = 40; i < 200; ++i) ASSERT_TRUE(writer.intern(text(i)));
  versions.push_back(writer);
  for (int i = 200; i < 5000; ++i) ASSERT_TRUE(writer.intern(text(i)));
  versions.push_back(writer);
  constexpr int kTotal = 60000;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::vector<int> faults(versions.size(), 0);
  for (std::size_t r = 0; r < versions.size(); ++r) {
    readers.emplace_back([&, r] {
      const Dictionary& v = versions[r];
      const int own = static_cast<int>(v.size());
      // At least one pass, then on until the writer is done.
      do {
        for (int i = 0; i < own + 400; i += 1 + i % 3) {
          const std::optional<std::uint32_t> id = v.id(text(i));
          if (id != (i < own ? std::optional<std::uint32_t>(i) : std::nullopt)) ++faults[r];
        }
      } while (!done.load(std::memory_order_acquire));
    });
  }
  // The writer goes on in copies, each published version dropped as the
  // next is made, as the store does; one copy in ten is refused.
  Dictionary current = writer;
  std::vector<std::string> refused_texts;
  for (int i = 5000, attempt = 0; i < kTotal; ++attempt) {
    Dictionary next = current;
    const int batch = 1 + attempt % 97;
    const bool refuse = attempt % 10 == 3;
    for (int k = 0; k < batch && i + k < kTotal; ++k) {
      if (refuse) refused_texts.push_back("refused " + std::to_string(i + k));
      ASSERT_TRUE(next.intern(refuse ? refused_texts.back() : text(i + k)));
    }
    if (!refuse) {
      i += batch;
      current = std::move(next);
    }
  }
  done.store(true, std::memory_order_release);
  for (std::thread& t : readers) t.join();
  for (std::size_t r = 0; r < versions.size(); ++r) EXPECT_EQ(faults[r], 0) << "reader " << r;
  for (int i = 0; i < kTotal; i += 7) ASSERT_EQ(current.id(text(i)), static_cast<std::uint32_t>(i)) << i;
  ASSERT_FALSE(refused_texts.empty());
  for (const std::string& t : refused_texts) ASSERT_FALSE(current.id(t)) << t;
}

}  // namespace
}  // namespace qv::graph::columns_dictionary_versions_test

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "graph/columns/dictionary.h"
#include "types/document.h"

namespace qv::graph::columns_dictionary_utf8_test {
namespace {

// Texts are checked for UTF-8 once, as they come in: a broken one keeps its
// id (later ids stay positions) but never resolves, never matches a lookup,
// in the dictionary and in its copies, and whatever way it came in.
TEST(ColumnsDictionary, BrokenTextsNeverResolve) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Enough texts for the one-pass filing to sort on the pool.
  std::vector<std::string> many;
  for (int i = 0; i < 70000; ++i) many.push_back("t" + std::to_string(i));
  std::vector<std::string> many_repeat = many;
  many_repeat.push_back("t123");
  std::vector<Case> cases = {
      {"plain", true},       {"\xff\xfe", false}, {"", true},
      {"caf\xc3\xa9", true}, {"caf\xc3", false},  {"\xed\xa0\x80", false},  // a lone surrogate
      {"last one", true},
  };
  Dictionary d;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Every other text through the keyed path the recent slots bypass.
    const auto id =
        i % 2 ? d.intern(cases[i].text) : d.intern_with_key(cases[i].text, dictionary_hash_key(cases[i].text));
    ASSERT_TRUE(id);
    ASSERT_EQ(*id, i);
  }
  const Dictionary copy = d;
  for (const Dictionary* dict : {static_cast<const Dictionary*>(&d), &copy}) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto id = static_cast<std::uint32_t>(i);
      EXPECT_EQ(dict->resolve(id), cases[i].valid ? std::optional<std::string_view>(cases[i].text) : std::nullopt) << i;
      EXPECT_EQ(dict->id(cases[i].text), cases[i].valid ? std::optional<std::uint32_t>(id) : std::nullopt) << i;
    }
    EXPECT_FALSE(dict->resolve(static_cast<std::uint32_t>(cases.size())));
  }

  // Rows changed behind the dictionary's back are checked when read.
  Dictionary raw;
  ASSERT_TRUE(raw.intern("fine"));
  ASSERT_TRUE(raw.values_mut().push(text_bytes("\xc0\x80")));
  ASSERT_TRUE(raw.values_mut().push(text_bytes("also fine")));
  EXPECT_EQ(raw.resolve(0), "fine");
  EXPECT_FALSE(raw.resolve(1));
  EXPECT_EQ(raw.resolve(2), "also fine");
  ASSERT_EQ(raw.intern("\xff").value(), 3u);
  EXPECT_FALSE(raw.resolve(3));
  EXPECT_EQ(raw.intern("fine").value(), 0u);
}

}  // namespace
// A dictionary filed in one pass answers as interning the same texts under
// the same keys one by one: every id, every lookup (texts sharing a key,
// broken texts, the empty text), the text added after it, and the refusal of a
// repeated text wherever it comes.
TEST(ColumnsDictionary, FiledInOnePassAsInterned) {
  struct Case {
    const char* what;
    std::vector<std::string> texts;
    // Texts whose index is listed here share one key (a forced collision).
    std::vector<std::size_t> shared_key;
  };
  // Enough texts for the one-pass filing to sort on the pool.
  std::vector<std::string> many;
  for (int i = 0; i < 70000; ++i) many.push_back("t" + std::to_string(i));
  std::vector<std::string> many_repeat = many;
  many_repeat.push_back("t123");
  std::vector<Case> cases = {
      {"distinct", {"a", "b", "", "caf\xc3\xa9", "z"}, {}},
      {"none", {}, {}},
      {"a shared key", {"x", "y", "z", "w"}, {0, 2, 3}},
      {"a repeat", {"p", "q", "p"}, {}},
      {"a repeat under a shared key", {"p", "q", "p"}, {0, 1, 2}},
      {"a repeat after a shared key", {"k", "m", "n", "m"}, {0, 1}},
      {"broken texts repeated", {"\xff", "ok", "\xff", "\xff"}, {}},
      {"a repeat of the empty text", {"", "e", ""}, {}},
      {"two repeats", {"a", "b", "b", "a"}, {}},
      {"many", many, {}},
      {"many, a late repeat", many_repeat, {}},
      {"many, a shared key", many, {5, 40000, 69999}},
  };
  const MapKey shared = dictionary_hash_key("shared");
  for (const Case& c : cases) {
    std::vector<std::string_view> texts(c.texts.begin(), c.texts.end());
    std::vector<MapKey> keys;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const bool in_shared = std::find(c.shared_key.begin(), c.shared_key.end(), i) != c.shared_key.end();
      keys.push_back(in_shared ? shared : dictionary_hash_key(texts[i]));
    }
    Dictionary one_by_one;
    std::optional<std::string> refused;
    for (std::size_t i = 0; i < texts.size() && !refused; ++i) {
      auto id = one_by_one.intern_with_key(texts[i], keys[i]);
      ASSERT_TRUE(id) << c.what;
      if (*id != i) refused = "string dictionary repeats a string";
    }
    auto filed = Dictionary::from_keyed_texts(texts, keys);
    if (refused) {
      ASSERT_FALSE(filed) << c.what;
      EXPECT_EQ(filed.error().message(), *refused) << c.what;
      EXPECT_EQ(filed.error().code(), types::ErrorCode::CorruptStorage) << c.what;
      continue;
    }
    ASSERT_TRUE(filed) << c.what << ": " << filed.error().message();
    Dictionary& d = *filed;
    ASSERT_EQ(d.size(), one_by_one.size()) << c.what;
    EXPECT_EQ(d.index_entries(), one_by_one.index_entries()) << c.what;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const auto id = static_cast<std::uint32_t>(i);
      EXPECT_EQ(d.resolve(id), one_by_one.resolve(id)) << c.what << ", " << i;
      EXPECT_EQ(d.id_with_key(texts[i], keys[i]), one_by_one.id_with_key(texts[i], keys[i])) << c.what << ", " << i;
      EXPECT_EQ(d.id(texts[i]), one_by_one.id(texts[i])) << c.what << ", " << i;
    }
    // The next text takes the next id in both, and is found again.
    auto next = d.intern("after");
    ASSERT_TRUE(next) << c.what;
    EXPECT_EQ(*next, *one_by_one.intern("after")) << c.what;
    EXPECT_EQ(d.id("after"), next.value()) << c.what;
  }
}

}  // namespace qv::graph::columns_dictionary_utf8_test

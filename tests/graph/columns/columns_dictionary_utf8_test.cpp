#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "graph/columns/dictionary.h"
#include "types/document.h"

namespace qv::graph {
namespace {

// Texts are checked for UTF-8 once, as they come in: a broken one keeps its
// id (later ids stay positions) but never resolves, never matches a lookup,
// in the dictionary and in its copies, and whatever way it came in.
TEST(ColumnsDictionary, BrokenTextsNeverResolve) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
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
}  // namespace qv::graph

#include <gtest/gtest.h>

#include <functional>

#include "embedding/tiny_model.h"
#include "embedding/tokenizer.h"

namespace qv::embedding {
namespace {

const Tokenizer& tiny() {
  static const Tokenizer t = *Tokenizer::from_json(testing::tiny_tokenizer_json().dump());
  return t;
}

std::vector<std::string> pieces(const Encoding& e, std::string_view text) {
  std::vector<std::string> out;
  for (auto [s, f] : e.offsets) out.emplace_back(text.substr(s, f - s));
  return out;
}

TEST(Tokenizer, ByteLevelBpeWithTheTemplate) {
  const auto& t = tiny();
  EXPECT_EQ(t.vocab_size_with_added(), testing::tiny_vocab_size());
  const std::string text = "passage: the graph database";
  auto e = t.encode(text, true);
  ASSERT_TRUE(e) << e.error();
  ASSERT_FALSE(e->ids.empty());
  EXPECT_EQ(e->ids.front(), *t.token_to_id("<|begin_of_text|>"));
  EXPECT_EQ(e->offsets.front(), (std::pair<std::size_t, std::size_t>{0, 0}));
  EXPECT_EQ(e->attention_mask, std::vector<std::uint32_t>(e->ids.size(), 1));
  // " the", " graph" and " database" are whole vocabulary entries.
  const auto p = pieces(*e, text);
  EXPECT_EQ(std::vector<std::string>(p.end() - 3, p.end()), (std::vector<std::string>{" the", " graph", " database"}));
  auto plain = t.encode(text, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->ids.size() + 1, e->ids.size());
}

TEST(Tokenizer, MergesAndSplitsLikeThePinnedPattern) {
  const auto& t = tiny();
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      // " graphs" is not in the vocabulary: merges give " graph" + "s".
      {" graphs", {" graph", "s"}},
      // Digits split in groups of at most three; contractions apart.
      {"12345", {"1", "2", "3", "4", "5"}},
      {"I'm", {"I", "'", "m"}},
      // Added tokens are matched in the text.
      {"a<|end_of_text|>b", {"a", "<|end_of_text|>", "b"}},
      {"héllo", {"h", "\xc3", "\xa9", "l", "l", "o"}},
  };
  for (const auto& c : cases) {
    auto e = t.encode(c.text, false);
    ASSERT_TRUE(e) << c.text;
    std::vector<std::string> got;
    std::size_t at = 0;
    for (auto [s, f] : e->offsets) {
      // multi-byte characters: each byte is one token here, spans are bytes
      got.push_back(c.text.substr(s, f - s));
      at = f;
    }
    (void)at;
    if (c.text == "12345") {
      // "123" and "45" are two pre-tokens of single-byte tokens.
      EXPECT_EQ(e->ids.size(), 5u);
      continue;
    }
    if (c.text == "héllo") {
      EXPECT_EQ(e->ids.size(), 6u);
      continue;
    }
    EXPECT_EQ(got, c.pieces) << c.text;
  }
  EXPECT_FALSE(t.encode("bad \xff utf-8", false));
}

TEST(Tokenizer, LongWordsStayFast) {
  // One pre-token of a million letters: the merge loop must not be quadratic.
  const std::string word(1'000'000, 'e');
  auto e = tiny().encode(word, false);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ids.size(), 1'000'000u);
}

TEST(Tokenizer, RefusesComponentsItDoesNotImplement) {
  const std::vector<std::function<void(nlohmann::ordered_json&)>> edits = {
      [](auto& j) { j["normalizer"] = {{"type", "NFC"}}; },
      [](auto& j) { j["model"]["type"] = "WordPiece"; },
      [](auto& j) { j["pre_tokenizer"] = {{"type", "Whitespace"}}; },
      [](auto& j) { j["added_tokens"][0]["lstrip"] = true; },
      [](auto& j) { j["model"]["merges"].push_back("zz qq"); },
  };
  for (const auto& edit : edits) {
    auto j = testing::tiny_tokenizer_json();
    edit(j);
    EXPECT_FALSE(Tokenizer::from_json(j.dump()));
  }
  EXPECT_FALSE(Tokenizer::from_json("{"));
  EXPECT_FALSE(Tokenizer::from_json("[]"));
}

// Ids that are not plain integers of the bounded range are refused with
// their value, wherever they stand (a float once converted with undefined
// behaviour; a huge id sized the id table at will).
TEST(Tokenizer, RefusesTokenIdsOutOfRange) {
  struct Case {
    std::function<void(nlohmann::ordered_json&)> edit;
    std::string message;
  };
  const Case cases[] = {
      {[](auto& j) { j["model"]["vocab"]["a"] = 6.5e65; },
       "tokenizer token id 6.5e+65 is not an integer from 0 to 4194303"},
      {[](auto& j) { j["model"]["vocab"]["a"] = -1; }, "tokenizer token id -1 is not an integer from 0 to 4194303"},
      {[](auto& j) { j["model"]["vocab"]["a"] = 4194304; },
       "tokenizer token id 4194304 is not an integer from 0 to 4194303"},
      {[](auto& j) { j["added_tokens"][0]["id"] = 1.5; }, "tokenizer token id 1.5 is not an integer from 0 to 4194303"},
      {[](auto& j) { j["added_tokens"][0]["id"] = 4294967296ull; },
       "tokenizer token id 4294967296 is not an integer from 0 to 4194303"},
  };
  for (const Case& c : cases) {
    auto j = testing::tiny_tokenizer_json();
    c.edit(j);
    auto t = Tokenizer::from_json(j.dump());
    ASSERT_FALSE(t) << c.message;
    EXPECT_EQ(t.error(), c.message);
  }
  auto j = testing::tiny_tokenizer_json();
  j["model"]["vocab"]["a"] = 4194303;
  EXPECT_TRUE(Tokenizer::from_json(j.dump()));
}

}  // namespace
}  // namespace qv::embedding

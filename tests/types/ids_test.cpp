#include "types/ids.h"
#include "types/ids_json.h"

#include <unordered_set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include "support/result_check.h"

namespace qv::types::ids_tests {
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

template <typename T>
std::string error_of(const Result<T>& r) {
  return r ? "ok" : r.error().message();
}

}  // namespace

TEST(ProjectId, AcceptsTheFourTextForms) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (std::string_view text : {"67E55044-10B1-426F-9247-BB680E5FE0C8", "67e55044-10b1-426f-9247-bb680e5fe0c8",
                                "67E5504410B1426F9247BB680E5FE0C8", "{67e55044-10B1-426f-9247-bb680e5fe0c8}",
                                "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8"}) {
    auto id = ProjectId::parse(text);
    ASSERT_TRUE(id) << text << ": " << error_of(id);
    EXPECT_EQ(id->to_string(), canonical);
    EXPECT_EQ(json(*id), json(canonical));
    EXPECT_EQ(fmt::format("{}", *id), canonical);
  }
  auto id = ProjectId::parse(canonical).value();
  EXPECT_EQ(id.uuid.bytes()[0], 0x67);
  EXPECT_EQ(id.uuid.bytes()[15], 0xc8);
  EXPECT_EQ(id.debug(), "ProjectId(" + canonical + ")");
}

TEST(ProjectId, RefusesOtherTextWithTheDefect) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"",
       "UUID parsing failed: invalid length: expected 32 hexadecimal digits or 36 characters with "
       "hyphens, found 0"},
      {"67e5504410b1426f9247bb680e5fe0c",
       "UUID parsing failed: invalid length: expected 32 hexadecimal "
       "digits or 36 characters with hyphens, found 31"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg",
       "UUID parsing failed: invalid character: expected [0-9a-fA-F-], found `g` at 35"},
      {"67e55044-10b1-426f-9247bb680e5fe0c8", "UUID parsing failed: invalid group count: expected 5, found 4"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8",
       "UUID parsing failed: invalid group length in group 1: expected 8, found 7"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8",
       "UUID parsing failed: invalid character: expected `}` at the end, found `8` at 36"},
      {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8", "UUID parsing failed: invalid group count: expected 5, found 1"},
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
       "UUID parsing failed: invalid character: expected [0-9a-fA-F-], found `U` at 0"},
      {" 67e55044-10b1-426f-9247-bb680e5fe0c8",
       "UUID parsing failed: invalid character: expected [0-9a-fA-F-], found ` ` at 0"},
  };
  for (const auto& c : cases) {
    auto r = ProjectId::parse(c.text);
    EXPECT_EQ(error_of(r), c.message) << c.text;
    if (!r) {
      EXPECT_EQ(test_support::error_of(r).code(), ErrorCode::InvalidData);
    }
  }
}

TEST(ProjectId, BytesAndOrder) {
  std::vector<std::uint8_t> fifteen(15, 1);
  EXPECT_EQ(error_of(ProjectId::from_bytes(fifteen)),
            "UUID parsing failed: invalid length: expected 16 bytes, found 15");
  std::vector<std::uint8_t> sixteen(16, 0);
  sixteen[15] = 0xff;
  auto low = ProjectId::from_bytes(sixteen).value();
  sixteen[0] = 0x01;
  sixteen[15] = 0;
  auto high = ProjectId::from_bytes(sixteen).value();
  EXPECT_LT(low, high);  // big-endian: the first byte is most significant
  EXPECT_EQ(high.to_string(), "01000000-0000-0000-0000-000000000000");
  std::unordered_set<ProjectId> set{low, high, low};
  EXPECT_EQ(set.size(), 2u);
}

TEST(NumericIds, DistinctOrderedHashable) {
  static_assert(!std::is_convertible_v<LabelId, PropertyId>);
  static_assert(!std::is_convertible_v<std::uint64_t, NodeId>);
  EXPECT_EQ(PropertyId(12).debug(), "PropertyId(12)");
  EXPECT_EQ(RelationshipTypeId(0).debug(), "RelationshipTypeId(0)");
  EXPECT_EQ(NodeId(UINT64_MAX).debug(), "NodeId(18446744073709551615)");
  EXPECT_LT(EdgeId(2), EdgeId(UINT64_MAX));
  EXPECT_EQ(std::hash<StreamId>()(StreamId(5)), std::hash<std::uint64_t>()(5));
}

TEST(Bookmark, DebugAndApplied) {
  Bookmark b{3, 7};
  EXPECT_EQ(b.debug(), "Bookmark { term: 3, index: 7 }");
  EXPECT_TRUE(b.applied_by(Bookmark{1, 7}));  // smaller term, equal index
  EXPECT_TRUE(b.applied_by(Bookmark{0, 9}));
  EXPECT_FALSE(b.applied_by(Bookmark{9, 6}));
}

TEST(Bookmark, JsonForms) {
  EXPECT_EQ(ordered_json(Bookmark{3, 7}).dump(), R"({"term":3,"index":7})");
  EXPECT_EQ(optional_to_json<ordered_json>(std::optional<Bookmark>()).dump(), "null");
  EXPECT_EQ(optional_to_json<json>(std::optional<ProjectId>()).dump(), "null");

  struct Case {
    const char* text;
    const char* result;  // "term/index" or the error
  };
  const Case cases[] = {
      {R"({"term":3,"index":7})", "3/7"},
      {R"({"index":7,"term":3})", "3/7"},
      {R"({"note":"x","index":7,"term":3})", "3/7"},
      {R"([3,7])", "3/7"},
      {R"({"term":18446744073709551615,"index":0})", "18446744073709551615/0"},
      {R"({"term":3})", "missing field `index`"},
      {R"({"index":3})", "missing field `term`"},
      {R"([3,7,9])", "invalid length 3, expected struct Bookmark with 2 elements"},
      {R"([3])", "invalid length 1, expected struct Bookmark with 2 elements"},
      {R"({"term":-1,"index":0})", "invalid value: integer `-1`, expected u64"},
      {R"({"term":1.5,"index":0})", "invalid type: floating point `1.5`, expected u64"},
      {R"("x")", "invalid type: string \"x\", expected struct Bookmark"},
  };
  for (const auto& c : cases) {
    for (int ordered = 0; ordered < 2; ++ordered) {
      auto r = ordered ? bookmark_from_json(ordered_json::parse(c.text)) : bookmark_from_json(json::parse(c.text));
      std::string got = r ? fmt::format("{}/{}", r->term, r->index) : r.error().message();
      EXPECT_EQ(got, c.result) << c.text;
    }
  }
  EXPECT_EQ(optional_bookmark_from_json(json(nullptr)).value(), std::nullopt);
  EXPECT_EQ(optional_bookmark_from_json(json::parse("[1,2]")).value(), (Bookmark{1, 2}));
}

TEST(ProjectId, JsonReaders) {
  EXPECT_EQ(project_id_from_json(json("67E5504410B1426F9247BB680E5FE0C8")).value().to_string(),
            "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(error_of(project_id_from_json(json(5))), "invalid type: integer `5`, expected UUID text");
  EXPECT_EQ(optional_project_id_from_json(json(nullptr)).value(), std::nullopt);
}

TEST(Enumerations, NamesAreExact) {
  EXPECT_EQ(layer_from_name("KNOWLEDGE"), Layer::KNOWLEDGE);
  EXPECT_EQ(layer_from_name("Knowledge"), std::nullopt);
  EXPECT_EQ(layer_name(Layer::WORKSPACE), "WORKSPACE");
  EXPECT_EQ(static_cast<int>(Layer::OBSERVED), 0);
  EXPECT_EQ(entity_kind_from_name("Node"), EntityKind::Node);
  EXPECT_EQ(entity_kind_from_name("node"), std::nullopt);
  EXPECT_EQ(entity_kind_name(EntityKind::Relationship), "Relationship");

  EXPECT_EQ(unknown_variant_message("Knowledge", layer_names()),
            "unknown variant `Knowledge`, expected one of `OBSERVED`, `KNOWLEDGE`, `WORKSPACE`");
  EXPECT_EQ(unknown_variant_message("node", entity_kind_names()),
            "unknown variant `node`, expected `Node` or `Relationship`");
  EXPECT_EQ(unknown_variant_message("x", commit_acknowledgement_names()), "unknown variant `x`, expected `PUBLISHED`");
}

TEST(CommitAcknowledgement, JsonForms) {
  EXPECT_EQ(json(CommitAcknowledgement::PUBLISHED).dump(), R"("PUBLISHED")");
  EXPECT_EQ(commit_acknowledgement_from_json(json("PUBLISHED")).value(), CommitAcknowledgement::PUBLISHED);
  EXPECT_EQ(commit_acknowledgement_from_json(json::parse(R"({"PUBLISHED":null})")).value(),
            CommitAcknowledgement::PUBLISHED);
  EXPECT_EQ(error_of(commit_acknowledgement_from_json(json("published"))),
            "unknown variant `published`, expected `PUBLISHED`");
  EXPECT_FALSE(commit_acknowledgement_from_json(json::parse(R"({"PUBLISHED":1})")));
}

}  // namespace qv::types::ids_tests

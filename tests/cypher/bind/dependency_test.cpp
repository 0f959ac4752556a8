#include <gtest/gtest.h>

#include "cypher/bind/dependency.h"

namespace qv::cypher::dependency_test {
namespace {

namespace cbor = types::cbor;

std::vector<std::uint8_t> encode(const std::function<types::Result<void>(cbor::Encoder&)>& write) {
  std::vector<std::uint8_t> out;
  cbor::Encoder enc(out);
  EXPECT_TRUE(write(enc));
  return out;
}

cbor::DecodeResult<DependencyStamp> read_stamp(const std::vector<std::uint8_t>& bytes) {
  auto item = cbor::decode_item(bytes);
  if (!item) return std::unexpected(item.error());
  return read_dependency_stamp(*item);
}

TEST(DependencyStamp, OrderIsKindThenBytes) {
  DependencyStamp star{DependencyKind::Label, "*"};
  DependencyStamp a{DependencyKind::Label, "A"};
  DependencyStamp lower{DependencyKind::Label, "person"};
  DependencyStamp upper{DependencyKind::Label, "Person"};
  DependencyStamp prefix{DependencyKind::Label, "Pers"};
  EXPECT_LT(star, a);
  EXPECT_NE(lower, upper);
  EXPECT_LT(upper, lower);
  EXPECT_LT(prefix, upper);
  EXPECT_LT((DependencyStamp{DependencyKind::RelationshipType, "ZZZ"}),
            (DependencyStamp{DependencyKind::Property, "age"}));
}

TEST(DependencyStamp, WrittenFormAndLenientReaders) {
  DependencyStamp knows{DependencyKind::RelationshipType, "KNOWS"};
  auto bytes = encode([&](cbor::Encoder& e) { return knows.encode(e); });
  // {"kind": "RelationshipType", "name": "KNOWS"}
  auto expected = encode([](cbor::Encoder& e) -> types::Result<void> {
    QV_CHECK(e.write_map_head(2));
    QV_CHECK(e.write_field("kind", "RelationshipType"));
    return e.write_field("name", "KNOWS");
  });
  EXPECT_EQ(bytes, expected);
  auto back = read_stamp(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, knows);

  auto array = encode([](cbor::Encoder& e) -> types::Result<void> {
    QV_CHECK(e.write_array_head(2));
    QV_CHECK(e.write_text("RelationshipType"));
    return e.write_text("KNOWS");
  });
  auto positions = encode([](cbor::Encoder& e) -> types::Result<void> {
    QV_CHECK(e.write_map_head(2));
    QV_CHECK(e.write_uint(1));
    QV_CHECK(e.write_text("KNOWS"));
    QV_CHECK(e.write_uint(0));
    return e.write_text("RelationshipType");
  });
  auto byte_kind = encode([](cbor::Encoder& e) -> types::Result<void> {
    QV_CHECK(e.write_map_head(3));
    QV_CHECK(e.write_text("extra"));
    QV_CHECK(e.write_uint(5));
    const std::string_view kind = "RelationshipType";
    QV_CHECK(e.write_bytes({reinterpret_cast<const std::uint8_t*>("kind"), 4}));
    QV_CHECK(e.write_bytes({reinterpret_cast<const std::uint8_t*>(kind.data()), kind.size()}));
    return e.write_field("name", "KNOWS");
  });
  for (const auto& form : {array, positions, byte_kind}) {
    auto r = read_stamp(form);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, knows);
  }
}

TEST(DependencyStamp, ReaderErrors) {
  auto capital = encode([](cbor::Encoder& e) -> types::Result<void> {
    QV_CHECK(e.write_map_head(2));
    QV_CHECK(e.write_field("Kind", "Label"));
    return e.write_field("name", "x");
  });
  auto r = read_stamp(capital);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "missing field `kind`");

  auto lower_kind = encode([](cbor::Encoder& e) -> types::Result<void> {
    QV_CHECK(e.write_map_head(2));
    QV_CHECK(e.write_field("kind", "label"));
    return e.write_field("name", "x");
  });
  r = read_stamp(lower_kind);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("unknown variant `label`"), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("`ProjectCatalog`"), std::string::npos);

  auto short_array = encode([](cbor::Encoder& e) -> types::Result<void> {
    QV_CHECK(e.write_array_head(1));
    return e.write_text("Label");
  });
  r = read_stamp(short_array);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("struct DependencyStamp with 2 elements"), std::string::npos);
}

TEST(DependencyStamp, VersionMapRoundTrips) {
  StampVersions versions{{{DependencyKind::Property, "age"}, 3},
                         {{DependencyKind::FullNodeScan, "*"}, 1},
                         {{DependencyKind::Label, "Person"}, UINT64_MAX}};
  auto bytes = encode([&](cbor::Encoder& e) { return write_stamp_versions(e, versions); });
  auto item = cbor::decode_item(bytes);
  ASSERT_TRUE(item);
  auto back = read_stamp_versions(*item);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, versions);
  // Written in ascending stamp order.
  ASSERT_EQ(item->map_size(), 3u);
  EXPECT_EQ(*read_dependency_stamp(item->key(0)), (DependencyStamp{DependencyKind::FullNodeScan, "*"}));

  // A later duplicate replaces an earlier one.
  auto dup = encode([](cbor::Encoder& e) -> types::Result<void> {
    QV_CHECK(e.write_map_head(2));
    QV_CHECK((DependencyStamp{DependencyKind::Label, "A"}).encode(e));
    QV_CHECK(e.write_uint(1));
    QV_CHECK((DependencyStamp{DependencyKind::Label, "A"}).encode(e));
    return e.write_uint(2);
  });
  auto dup_item = cbor::decode_item(dup);
  ASSERT_TRUE(dup_item);
  auto merged = read_stamp_versions(*dup_item);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->size(), 1u);
  EXPECT_EQ(merged->begin()->second, 2u);
}

}  // namespace
}  // namespace qv::cypher::dependency_test

#include "cypher/bind/dependency.h"

#include <array>

namespace qv::cypher {

namespace cbor = types::cbor;

namespace {

constexpr std::array<std::string_view, kDependencyKindCount> kKindNames = {
    "FullNodeScan", "FullRelationshipScan", "Label",    "RelationshipType", "Property",
    "Index",        "Constraint",           "Temporal", "ProjectCatalog",
};

constexpr std::array<std::string_view, 2> kStampFields = {"kind", "name"};

}  // namespace

std::string_view dependency_kind_name(DependencyKind kind) noexcept {
  return kKindNames[static_cast<std::size_t>(kind)];
}

std::optional<DependencyKind> dependency_kind_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == name) return static_cast<DependencyKind>(i);
  }
  return std::nullopt;
}

types::Result<void> DependencyStamp::encode(cbor::Encoder& enc) const {
  QV_CHECK(enc.write_map_head(2));
  QV_CHECK(enc.write_field("kind", dependency_kind_name(kind)));
  return enc.write_field("name", name);
}

cbor::DecodeResult<DependencyKind> read_dependency_kind(const cbor::Item& item) {
  // Unit variants only: a payload after the name is not part of any kind.
  if (item.is(cbor::Item::Kind::Text) || item.is(cbor::Item::Kind::Bytes)) {
    auto index = QV_TRY(cbor::variant_index(item.str(), kKindNames));
    return static_cast<DependencyKind>(index);
  }
  auto variant = QV_TRY(cbor::item_enum(item, kKindNames));
  if (variant.payload) QV_CHECK(cbor::item_null(*variant.payload));
  return static_cast<DependencyKind>(variant.index);
}

cbor::DecodeResult<DependencyStamp> read_dependency_stamp(const cbor::Item& item) {
  DependencyStamp stamp;
  if (item.is(cbor::Item::Kind::Array)) {
    auto elements = QV_TRY(cbor::item_tuple(item, 2, "struct DependencyStamp with 2 elements"));
    stamp.kind = QV_TRY(read_dependency_kind(elements[0]));
    stamp.name = std::string(QV_TRY(cbor::item_text(elements[1])));
    return stamp;
  }
  auto seen = QV_TRY(cbor::item_fields(
      item, kStampFields, "struct DependencyStamp",
      [&](std::size_t field, const cbor::Item& value) -> cbor::DecodeResult<void> {
        if (field == 0) {
          stamp.kind = QV_TRY(read_dependency_kind(value));
        } else {
          stamp.name = std::string(QV_TRY(cbor::item_text(value)));
        }
        return {};
      },
      /*index_keys=*/true));
  QV_CHECK(cbor::require_fields(seen, kStampFields, 0b11));
  return stamp;
}

types::Result<void> write_stamp_versions(cbor::Encoder& enc, const StampVersions& versions) {
  QV_CHECK(enc.write_map_head(versions.size()));
  for (const auto& [stamp, version] : versions) {
    QV_CHECK(stamp.encode(enc));
    QV_CHECK(enc.write_uint(version));
  }
  return {};
}

cbor::DecodeResult<StampVersions> read_stamp_versions(const cbor::Item& item) {
  if (!item.is(cbor::Item::Kind::Map)) {
    return cbor::fail_decode(cbor::invalid_type(item.unexpected(), "a map"));
  }
  StampVersions out;
  for (std::size_t i = 0; i < item.map_size(); ++i) {
    auto stamp = QV_TRY(read_dependency_stamp(item.key(i)));
    auto version = QV_TRY(cbor::item_u64(item.value(i)));
    out.insert_or_assign(std::move(stamp), version);
  }
  return out;
}

}  // namespace qv::cypher

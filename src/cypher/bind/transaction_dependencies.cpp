#include "cypher/bind/transaction_dependencies.h"

#include <array>

#include "types/prefault_pages.h"

namespace qv::cypher {

namespace cbor = types::cbor;

void EntityTargets::reserve(std::size_t count) {
  if (count <= sorted_.capacity()) return;
  sorted_.reserve(count);
  types::prefault_pages(sorted_.data() + sorted_.size(), (sorted_.capacity() - sorted_.size()) * sizeof(sorted_[0]));
}

namespace {

constexpr std::array<std::string_view, 3> kFields = {"entities", "predicates", "write_targets"};
constexpr std::array<std::string_view, 2> kEntityVariants = {"Node", "Relationship"};

types::Result<void> write_entity(cbor::Encoder& enc, const EntityDependency& e) {
  QV_CHECK(enc.write_map_head(1));
  QV_CHECK(enc.write_text(kEntityVariants[static_cast<std::size_t>(e.kind)]));
  return enc.write_uint(e.id);
}

// {"Node": id} or {"Relationship": id}; the variant also by its index.
cbor::DecodeResult<EntityDependency> read_entity(const cbor::Item& item) {
  auto variant = QV_TRY(cbor::item_enum(item, kEntityVariants));
  if (!variant.payload) {
    return cbor::fail_decode(
        cbor::invalid_type(cbor::Unexpected::simple(cbor::Unexpected::Kind::UnitVariant), "newtype variant"));
  }
  const std::uint64_t id = QV_TRY(cbor::item_u64(*variant.payload));
  return EntityDependency{static_cast<EntityDependency::Kind>(variant.index), id};
}

cbor::DecodeResult<EntityReads> read_entities(const cbor::Item& item) {
  if (!item.is(cbor::Item::Kind::Map)) return cbor::fail_decode(cbor::invalid_type(item.unexpected(), "a map"));
  std::vector<EntityReads::value_type> pairs;
  pairs.reserve(item.map_size());
  for (std::size_t i = 0; i < item.map_size(); ++i) {
    const EntityDependency key = QV_TRY(read_entity(item.key(i)));
    const std::uint64_t revision = QV_TRY(cbor::item_u64(item.value(i)));
    pairs.emplace_back(key, revision);
  }
  return EntityReads::from_pairs(std::move(pairs));  // the last occurrence wins
}

cbor::DecodeResult<EntityTargets> read_targets(const cbor::Item& item) {
  auto elements = QV_TRY(cbor::item_array(item));
  EntityTargets out;
  for (const auto& e : elements) out.insert(QV_TRY(read_entity(e)));
  return out;
}

}  // namespace

types::Result<void> TransactionDependencies::serialize(cbor::Encoder& enc) const {
  QV_CHECK(enc.write_map_head(3));
  QV_CHECK(enc.write_text(kFields[0]));
  QV_CHECK(enc.write_map_head(entities.size()));
  for (const auto& [entity, revision] : entities) {
    QV_CHECK(write_entity(enc, entity));
    QV_CHECK(enc.write_uint(revision));
  }
  QV_CHECK(enc.write_text(kFields[1]));
  QV_CHECK(write_stamp_versions(enc, predicates));
  QV_CHECK(enc.write_text(kFields[2]));
  QV_CHECK(enc.write_array_head(write_targets.size()));
  for (const auto& target : write_targets) QV_CHECK(write_entity(enc, target));
  return {};
}

cbor::DecodeResult<TransactionDependencies> TransactionDependencies::deserialize(const cbor::Item& item) {
  TransactionDependencies out;
  auto read_field = [&](std::size_t field, const cbor::Item& value) -> cbor::DecodeResult<void> {
    switch (field) {
      case 0: out.entities = QV_TRY(read_entities(value)); break;
      case 1: out.predicates = QV_TRY(read_stamp_versions(value)); break;
      default: out.write_targets = QV_TRY(read_targets(value)); break;
    }
    return {};
  };
  if (item.is(cbor::Item::Kind::Array)) {
    auto elements = QV_TRY(cbor::item_tuple(item, 3, "struct TransactionDependencies with 3 elements"));
    for (std::size_t i = 0; i < 3; ++i) QV_CHECK(read_field(i, elements[i]));
    return out;
  }
  auto seen =
      QV_TRY(cbor::item_fields(item, kFields, "struct TransactionDependencies", read_field, /*index_keys=*/true));
  QV_CHECK(cbor::require_fields(seen, kFields, 0b111));
  return out;
}

}  // namespace qv::cypher

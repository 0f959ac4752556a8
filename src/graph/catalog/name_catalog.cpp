#include "graph/catalog/name_catalog.h"

#include <cstring>
#include <limits>

#include "types/blake3_hash.h"

namespace qv::graph {

using types::ErrorCode;
using types::fail;

namespace catalog_impl {

constexpr std::uint64_t kNoId = std::numeric_limits<std::uint64_t>::max();

// Tags include their terminating zero byte.
constexpr char kLeafTag[] = "schema-name-leaf-v2";
constexpr char kBranchTag[] = "schema-name-branch-v2";
constexpr char kGenerationTag[] = "schema-generation-v2";
static_assert(sizeof(kLeafTag) == 20 && sizeof(kBranchTag) == 22 && sizeof(kGenerationTag) == 21);

void put_u64_le(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t prefix_at(std::uint64_t id, std::uint64_t level) {
  if (level == 0) return 0;
  if (level >= SchemaNames::kDigestLevels) return id;
  return id >> (64 - 4 * level);
}

Digest leaf_digest(std::uint64_t id, std::string_view name) {
  types::Blake3 h;
  h.update(kLeafTag, sizeof(kLeafTag));
  std::uint8_t numbers[16];
  put_u64_le(numbers, id);
  put_u64_le(numbers + 8, name.size());
  h.update(numbers, sizeof(numbers));
  h.update(name.data(), name.size());
  Digest out;
  h.finalize(out);
  return out;
}

std::unexpected<types::Error> conflict(std::string_view kind) {
  return fail(ErrorCode::TransactionConflict, "{} name or ID is already assigned", kind);
}

}  // namespace catalog_impl
using namespace catalog_impl;

NameKey schema_name_key(std::string_view name) noexcept {
  NameKey key = 0;
  if (name.size() <= 15) {
    for (std::size_t i = 0; i < name.size(); ++i) {
      key |= static_cast<NameKey>(static_cast<std::uint8_t>(name[i])) << (8 * (15 - i));
    }
    return key | name.size();
  }
  std::uint8_t hash[16];
  types::Blake3 h;
  h.update(name.data(), name.size());
  h.finalize(hash);
  for (int i = 0; i < 16; ++i) key |= static_cast<NameKey>(hash[i]) << (8 * i);
  return key;
}

std::optional<std::uint64_t> SchemaNames::get(std::string_view name) const noexcept {
  const types::Rc<Bucket>* bucket = names_by_key_.get(schema_name_key(name));
  if (bucket == nullptr) return std::nullopt;
  for (const auto& [stored, id] : (*bucket)->pairs) {
    if (*stored == name) return id;
  }
  return std::nullopt;
}

std::optional<std::string_view> SchemaNames::name(std::uint64_t id) const noexcept {
  const SharedName* n = names_by_id_.get(map_key(id, 0));
  if (n == nullptr) return std::nullopt;
  return std::string_view(**n);
}

types::Result<void> SchemaNames::declare(std::uint64_t& next_id, std::string name, std::uint64_t id,
                                         std::string_view kind) {
  const std::optional<std::uint64_t> bound_id = get(name);
  if (bound_id && *bound_id != id) return conflict(kind);
  const SharedName* bound_name = names_by_id_.get(map_key(id, 0));
  if (bound_name != nullptr && **bound_name != name) return conflict(kind);
  if (id == kNoId) return fail(ErrorCode::ResultBudgetExceeded, "{} ID space exhausted", kind);
  if (bound_name != nullptr) {
    next_id = std::max(next_id, id + 1);
    return {};
  }

  const NameKey key = schema_name_key(name);
  auto shared = std::make_shared<const std::string>(std::move(name));
  // A bucket is copied rather than changed, so a catalog copy sharing it is
  // untouched; the names in it stay shared.
  auto bucket = types::Rc<Bucket>::make();
  if (const types::Rc<Bucket>* old = names_by_key_.get(key)) bucket->pairs = (*old)->pairs;
  bucket->pairs.emplace_back(shared, id);
  names_by_key_.insert(key, std::move(bucket));
  names_by_id_.insert(map_key(id, 0), shared);

  digests_.insert(map_key(kDigestLevels, id), leaf_digest(id, *shared));
  static constexpr Digest kZero{};
  for (std::uint64_t level = kDigestLevels; level-- > 0;) {
    const std::uint64_t prefix = prefix_at(id, level);
    types::Blake3 h;
    h.update(kBranchTag, sizeof(kBranchTag));
    const std::uint8_t level_byte = static_cast<std::uint8_t>(level);
    h.update(&level_byte, 1);
    for (std::uint64_t c = 0; c < 16; ++c) {
      const Digest* child = digests_.get(map_key(level + 1, 16 * prefix + c));
      h.update((child ? *child : kZero).data(), 32);
    }
    Digest out;
    h.finalize(out);
    digests_.insert(map_key(level, prefix), out);
  }
  next_id = std::max(next_id, id + 1);
  return {};
}

std::vector<std::pair<std::uint64_t, std::string_view>> SchemaNames::iter() const {
  std::vector<std::pair<std::uint64_t, std::string_view>> out;
  out.reserve(names_by_id_.len());
  for (auto&& [key, name] : names_by_id_) out.emplace_back(key_high(key), *name);
  return out;
}

std::optional<Digest> SchemaNames::root_digest() const noexcept { return digest(0, 0); }

std::optional<Digest> SchemaNames::digest(std::uint64_t level, std::uint64_t prefix) const noexcept {
  const Digest* d = digests_.get(map_key(level, prefix));
  if (d == nullptr) return std::nullopt;
  return *d;
}

types::Result<void> NameCatalog::declare_label(std::string name, LabelId id) {
  invalidate_generation();
  return labels_.declare(next_label_, std::move(name), id.value, "label");
}

types::Result<void> NameCatalog::declare_property(std::string name, PropertyId id) {
  invalidate_generation();
  return properties_.declare(next_property_, std::move(name), id.value, "property");
}

types::Result<void> NameCatalog::declare_relationship_type(std::string name, RelationshipTypeId id) {
  invalidate_generation();
  return relationship_types_.declare(next_relationship_type_, std::move(name), id.value, "relationship type");
}

types::Result<PropertyId> NameCatalog::intern_property(std::string_view name) {
  if (std::optional<std::uint64_t> id = properties_.get(name)) return PropertyId(*id);
  const PropertyId id(next_property_);
  QV_CHECK(declare_property(std::string(name), id));
  return id;
}

const Digest& NameCatalog::optimizer_generation() const {
  return generation_.get_or_init([this] {
    static constexpr Digest kZero{};
    types::Blake3 h;
    h.update(kGenerationTag, sizeof(kGenerationTag));
    for (const SchemaNames* space : {&labels_, &properties_, &relationship_types_}) {
      const std::optional<Digest> root = space->root_digest();
      h.update((root ? *root : kZero).data(), 32);
    }
    Digest out;
    h.finalize(out);
    return out;
  });
}

}  // namespace qv::graph

#pragma once
// The name catalog: label names, property keys and relationship type names
// bound to 64-bit identifiers, one name space each, with a Merkle tree of
// BLAKE3 digests per space and a generation digest over all three that keys
// whatever is derived from the catalog (plans, compiled programs, statistics).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/persistent/map_key.h"
#include "graph/persistent/radix_map.h"
#include "types/once_cell.h"
#include "types/error.h"
#include "types/ids.h"
#include "types/rc.h"

namespace qv::graph {

using types::LabelId;
using types::PropertyId;
using types::RelationshipTypeId;

using Digest = std::array<std::uint8_t, 32>;
using SharedName = std::shared_ptr<const std::string>;
using NameKey = MapKey;

// Names of up to 15 bytes are their own key (bytes, zero padding, length in
// the last byte, read big-endian); longer names use the first 16 bytes of
// their BLAKE3 hash, read little-endian.
NameKey schema_name_key(std::string_view name) noexcept;

// One name space: names by key (in buckets, for the rare long names whose
// hashes share a key), names by identifier, and the digest tree: a 16-ary
// tree over the identifier space, levels 0 (root) to 16 (one leaf per id).
class SchemaNames {
 public:
  static constexpr std::uint64_t kDigestLevels = 16;

  std::optional<std::uint64_t> get(std::string_view name) const noexcept;
  std::optional<std::string_view> name(std::uint64_t id) const noexcept;

  // Binds the name to the identifier, or confirms the same binding, and
  // raises next_id past the identifier. Checks everything before changing
  // anything; `kind` ("label", "property", "relationship type") starts the
  // error messages.
  types::Result<void> declare(std::uint64_t& next_id, std::string name, std::uint64_t id, std::string_view kind);

  // (identifier, name) in ascending identifier order.
  std::vector<std::pair<std::uint64_t, std::string_view>> iter() const;

  std::uint64_t size() const noexcept { return names_by_id_.len(); }
  // The root digest; none for an empty space.
  std::optional<Digest> root_digest() const noexcept;
  // The digest stored for the node at (level, prefix), for inspection.
  std::optional<Digest> digest(std::uint64_t level, std::uint64_t prefix) const noexcept;

 private:
  struct Bucket final : types::RefCounted {
    std::vector<std::pair<SharedName, std::uint64_t>> pairs;
  };

  PersistentMap<types::Rc<Bucket>> names_by_key_;
  PersistentMap<SharedName> names_by_id_;
  PersistentMap<Digest> digests_;
};

class NameCatalog {
 public:
  types::Result<void> declare_label(std::string name, LabelId id);
  types::Result<void> declare_property(std::string name, PropertyId id);
  types::Result<void> declare_relationship_type(std::string name, RelationshipTypeId id);

  // The identifier bound to the name, or the next free one after binding it.
  types::Result<PropertyId> intern_property(std::string_view name);

  std::optional<LabelId> label_id(std::string_view name) const noexcept { return typed<LabelId>(labels_.get(name)); }
  std::optional<PropertyId> property_id(std::string_view name) const noexcept {
    return typed<PropertyId>(properties_.get(name));
  }
  std::optional<RelationshipTypeId> relationship_type_id(std::string_view name) const noexcept {
    return typed<RelationshipTypeId>(relationship_types_.get(name));
  }

  std::optional<std::string_view> label_name(LabelId id) const noexcept { return labels_.name(id.value); }
  std::optional<std::string_view> property_name(PropertyId id) const noexcept { return properties_.name(id.value); }
  std::optional<std::string_view> relationship_type_name(RelationshipTypeId id) const noexcept {
    return relationship_types_.name(id.value);
  }

  // (identifier, name) pairs in ascending identifier order.
  std::vector<std::pair<LabelId, std::string_view>> labels() const { return typed_pairs<LabelId>(labels_); }
  std::vector<std::pair<PropertyId, std::string_view>> properties() const {
    return typed_pairs<PropertyId>(properties_);
  }
  std::vector<std::pair<RelationshipTypeId, std::string_view>> relationship_types() const {
    return typed_pairs<RelationshipTypeId>(relationship_types_);
  }

  const SchemaNames& label_names() const noexcept { return labels_; }
  const SchemaNames& property_names() const noexcept { return properties_; }
  const SchemaNames& relationship_type_names() const noexcept { return relationship_types_; }

  std::uint64_t next_label() const noexcept { return next_label_; }
  std::uint64_t next_property() const noexcept { return next_property_; }
  std::uint64_t next_relationship_type() const noexcept { return next_relationship_type_; }

  // Computed once per catalog state and cached; safe to call from many
  // threads on a shared catalog.
  const Digest& optimizer_generation() const;
  // Empties the generation cache; every declaration does so first.
  void invalidate_generation() noexcept { generation_.reset(); }
  // The stored counters of a catalog read back from a snapshot; its reader
  // has checked that none is below the counter its declarations reached.
  void restore_next_ids(std::uint64_t label, std::uint64_t property, std::uint64_t relationship_type) noexcept {
    next_label_ = label;
    next_property_ = property;
    next_relationship_type_ = relationship_type;
  }

 private:
  template <typename Id>
  static std::optional<Id> typed(std::optional<std::uint64_t> id) noexcept {
    if (!id) return std::nullopt;
    return Id(*id);
  }
  template <typename Id>
  static std::vector<std::pair<Id, std::string_view>> typed_pairs(const SchemaNames& space) {
    std::vector<std::pair<Id, std::string_view>> out;
    for (const auto& [id, name] : space.iter()) out.emplace_back(Id(id), name);
    return out;
  }

  SchemaNames labels_;
  SchemaNames properties_;
  SchemaNames relationship_types_;
  std::uint64_t next_label_ = 0;
  std::uint64_t next_property_ = 0;
  std::uint64_t next_relationship_type_ = 0;
  types::OnceCell<Digest> generation_;
};

}  // namespace qv::graph

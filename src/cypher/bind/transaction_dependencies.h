#pragma once
// The read and write set of one write statement: the entities it read with
// their revisions, the schema-level facts its plan relied on with their
// versions, and the existing entities its effects target. The database
// validates a write against it before the write commits.

#include <compare>
#include <cstdint>
#include <map>
#include <set>

#include "cypher/bind/dependency.h"
#include "types/cbor.h"
#include "types/error.h"

namespace qv::cypher {

// A node or relationship by stable id; every node sorts before every
// relationship.
struct EntityDependency {
  enum class Kind : std::uint8_t { Node, Relationship };
  Kind kind = Kind::Node;
  std::uint64_t id = 0;

  static EntityDependency node(std::uint64_t id) noexcept { return {Kind::Node, id}; }
  static EntityDependency relationship(std::uint64_t id) noexcept { return {Kind::Relationship, id}; }
  friend auto operator<=>(const EntityDependency&, const EntityDependency&) = default;
};

struct TransactionDependencies {
  std::map<EntityDependency, std::uint64_t> entities;  // revision as read
  StampVersions predicates;
  std::set<EntityDependency> write_targets;

  bool empty() const noexcept { return entities.empty() && predicates.empty() && write_targets.empty(); }
  TransactionDependencies clone() const { return *this; }
  friend bool operator==(const TransactionDependencies&, const TransactionDependencies&) = default;

  types::Result<void> serialize(types::cbor::Encoder& enc) const;
  static types::cbor::DecodeResult<TransactionDependencies> deserialize(const types::cbor::Item& item);
};

}  // namespace qv::cypher

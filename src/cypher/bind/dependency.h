#pragma once
// The schema objects a statement depends on. The executor records each stamp
// with the version it observed, and a project keeps the current version of
// every stamp, so a later validation can tell what changed since.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "types/cbor.h"
#include "types/error.h"

namespace qv::cypher {

// Declared order is the comparison order and part of the durable form.
enum class DependencyKind : std::uint8_t {
  FullNodeScan,
  FullRelationshipScan,
  Label,
  RelationshipType,
  Property,
  Index,
  Constraint,
  Temporal,
  ProjectCatalog,
};

inline constexpr std::size_t kDependencyKindCount = 9;

std::string_view dependency_kind_name(DependencyKind kind) noexcept;
std::optional<DependencyKind> dependency_kind_from_name(std::string_view name) noexcept;

struct DependencyStamp {
  DependencyKind kind = DependencyKind::FullNodeScan;
  // As written in the query (case kept), or "*" for any object of the kind.
  std::string name;

  // Kind first, then the name byte by byte (a prefix sorts first).
  friend std::strong_ordering operator<=>(const DependencyStamp& a, const DependencyStamp& b) noexcept {
    if (auto c = a.kind <=> b.kind; c != 0) return c;
    return std::string_view(a.name).compare(b.name) <=> 0;
  }
  friend bool operator==(const DependencyStamp&, const DependencyStamp&) = default;

  // The map {"kind": <name>, "name": <text>}.
  types::Result<void> encode(types::cbor::Encoder& enc) const;
};

using StampVersions = std::map<DependencyStamp, std::uint64_t>;

// Readers accept more than the writers produce: a kind as text, bytes or a
// one-entry enumeration map; a stamp as a map keyed by names (text or bytes)
// or field positions, or as a two-element array.
types::cbor::DecodeResult<DependencyKind> read_dependency_kind(const types::cbor::Item& item);
types::cbor::DecodeResult<DependencyStamp> read_dependency_stamp(const types::cbor::Item& item);

// A map of definite length in ascending stamp order, values unsigned.
types::Result<void> write_stamp_versions(types::cbor::Encoder& enc, const StampVersions& versions);
// A later duplicate key replaces an earlier one.
types::cbor::DecodeResult<StampVersions> read_stamp_versions(const types::cbor::Item& item);

}  // namespace qv::cypher

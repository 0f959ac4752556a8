#pragma once
// Identifiers and the small enumerations that name things everywhere: projects,
// catalog entries, graph elements, broker streams and messages, log positions,
// layers and entity kinds. All are plain values copied by their bits.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "types/error.h"

namespace qv::types {

// A UUID in the standard byte order. Orders as its 16 bytes taken as one
// big-endian number, which is the order of its text form.
class Uuid {
 public:
  constexpr Uuid() = default;
  explicit constexpr Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // Reads 32 hexadecimal digits, the hyphenated 8-4-4-4-12 form, that form in
  // braces, or that form after "urn:uuid:"; digits of either case. On failure
  // returns the description of the defect.
  static std::expected<Uuid, std::string> parse(std::string_view text);
  // Exactly 16 bytes, else "invalid length: expected 16 bytes, found N".
  static std::expected<Uuid, std::string> from_bytes(std::span<const std::uint8_t> bytes);

  const std::array<std::uint8_t, 16>& bytes() const noexcept { return bytes_; }
  // The 36-character lower-case hyphenated form.
  std::string to_string() const;

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

// A project (tenant).
struct ProjectId {
  Uuid uuid;

  // Parses UUID text; fails (InvalidData) with "UUID parsing failed: " and the
  // defect.
  static Result<ProjectId> parse(std::string_view text);
  // Exactly 16 bytes; fails (InvalidData) with "UUID parsing failed: invalid
  // length: expected 16 bytes, found N".
  static Result<ProjectId> from_bytes(std::span<const std::uint8_t> bytes);

  std::string to_string() const { return uuid.to_string(); }
  // "ProjectId(" + the hyphenated form + ")"
  std::string debug() const;
  // CBOR form (types/value_serialization.h): a byte string of the 16 bytes.
  template <typename Encoder>
  Result<void> encode(Encoder& enc) const {
    return enc.write_bytes(uuid.bytes());
  }

  friend constexpr auto operator<=>(const ProjectId&, const ProjectId&) = default;
};

// A distinct type per numeric identifier, so that one kind of id cannot be
// passed where another is expected. Equality, order and hash are the number's.
template <typename Tag>
class NumericId {
 public:
  constexpr NumericId() = default;
  explicit constexpr NumericId(std::uint64_t v) : value(v) {}

  // Debug form: the type name and the decimal number, "PropertyId(12)".
  std::string debug() const { return fmt::format("{}({})", Tag::kName, value); }
  // CBOR form: the bare unsigned integer.
  template <typename Encoder>
  Result<void> encode(Encoder& enc) const {
    return enc.write_uint(value);
  }

  friend constexpr auto operator<=>(const NumericId&, const NumericId&) = default;

  std::uint64_t value = 0;
};

struct PropertyIdTag {
  static constexpr std::string_view kName = "PropertyId";
};
struct LabelIdTag {
  static constexpr std::string_view kName = "LabelId";
};
struct RelationshipTypeIdTag {
  static constexpr std::string_view kName = "RelationshipTypeId";
};
struct NodeIdTag {
  static constexpr std::string_view kName = "NodeId";
};
struct EdgeIdTag {
  static constexpr std::string_view kName = "EdgeId";
};
struct StreamIdTag {
  static constexpr std::string_view kName = "StreamId";
};
struct MessageIdTag {
  static constexpr std::string_view kName = "MessageId";
};

using PropertyId = NumericId<PropertyIdTag>;
using LabelId = NumericId<LabelIdTag>;
using RelationshipTypeId = NumericId<RelationshipTypeIdTag>;
using NodeId = NumericId<NodeIdTag>;
using EdgeId = NumericId<EdgeIdTag>;
using StreamId = NumericId<StreamIdTag>;
using MessageId = NumericId<MessageIdTag>;

// A position in the mutation log.
struct Bookmark {
  std::uint64_t term = 0;
  std::uint64_t index = 0;

  // Read-your-writes compares the index alone: a node whose applied index is
  // not below this bookmark's has applied it, whatever the terms.
  bool applied_at(std::uint64_t applied_index) const noexcept { return applied_index >= index; }
  bool applied_by(const Bookmark& applied) const noexcept { return applied_at(applied.index); }

  // "Bookmark { term: 3, index: 7 }"
  std::string debug() const;
  // CBOR form: a map of "term" then "index".
  template <typename Encoder>
  Result<void> encode(Encoder& enc) const {
    QV_CHECK(enc.write_map_head(2));
    QV_CHECK(enc.write_field("term", term));
    return enc.write_field("index", index);
  }

  friend constexpr bool operator==(const Bookmark&, const Bookmark&) = default;
};

// The layer a graph element belongs to; device code reads the byte directly.
enum class Layer : std::uint8_t { OBSERVED = 0, KNOWLEDGE = 1, WORKSPACE = 2 };
inline constexpr std::size_t kLayerCount = 3;

enum class EntityKind : std::uint8_t { Node = 0, Relationship = 1 };
inline constexpr std::size_t kEntityKindCount = 2;

// The acknowledgement level of a query ("consistency" of a request).
enum class CommitAcknowledgement : std::uint8_t { PUBLISHED = 0 };
inline constexpr std::size_t kCommitAcknowledgementCount = 1;

// Wire names, read back by exact, case-sensitive match.
std::string_view layer_name(Layer layer) noexcept;
std::optional<Layer> layer_from_name(std::string_view name) noexcept;
std::string_view entity_kind_name(EntityKind kind) noexcept;
std::optional<EntityKind> entity_kind_from_name(std::string_view name) noexcept;
std::string_view commit_acknowledgement_name(CommitAcknowledgement ack) noexcept;
std::optional<CommitAcknowledgement> commit_acknowledgement_from_name(std::string_view name) noexcept;

// The message for a name that is not one of `expected`: "unknown variant
// `x`, expected `A`", "… expected `A` or `B`", "… expected one of `A`, `B`, `C`".
std::string unknown_variant_message(std::string_view name, std::span<const std::string_view> expected);
// The names of every variant, in variant order.
std::span<const std::string_view> layer_names() noexcept;
std::span<const std::string_view> entity_kind_names() noexcept;
std::span<const std::string_view> commit_acknowledgement_names() noexcept;

// The JSON forms live in types/ids_json.h. Without it nlohmann would write an
// acknowledgement as its number; this makes that a compile error instead.
template <typename Json>
void to_json(Json& j, CommitAcknowledgement ack) = delete;

}  // namespace qv::types

template <>
struct std::hash<qv::types::Uuid> {
  std::size_t operator()(const qv::types::Uuid& u) const noexcept {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (std::uint8_t b : u.bytes()) h = (h ^ b) * 0x100000001b3ULL;
    return static_cast<std::size_t>(h);
  }
};
template <>
struct std::hash<qv::types::ProjectId> {
  std::size_t operator()(const qv::types::ProjectId& p) const noexcept { return std::hash<qv::types::Uuid>()(p.uuid); }
};
template <typename Tag>
struct std::hash<qv::types::NumericId<Tag>> {
  std::size_t operator()(const qv::types::NumericId<Tag>& id) const noexcept {
    return std::hash<std::uint64_t>()(id.value);
  }
};

// Display form of a project id: the hyphenated lower-case text.
template <>
struct fmt::formatter<qv::types::ProjectId> : fmt::formatter<std::string_view> {
  auto format(const qv::types::ProjectId& p, format_context& ctx) const -> format_context::iterator;
};

#include "types/ids.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "types/error_json.h"
#include "types/ids_json.h"

namespace qv::types {
namespace {

constexpr std::array<std::string_view, kLayerCount> kLayerNames{"OBSERVED", "KNOWLEDGE", "WORKSPACE"};
constexpr std::array<std::string_view, kEntityKindCount> kEntityKindNames{"Node", "Relationship"};
constexpr std::array<std::string_view, kCommitAcknowledgementCount> kAckNames{"PUBLISHED"};

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string show_char(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return std::string(1, c);
  return fmt::format("\\x{:02x}", u);
}

std::string invalid_char(std::string_view expected, char found, std::size_t pos) {
  return fmt::format("invalid character: expected {}, found `{}` at {}", expected, show_char(found), pos);
}

std::unexpected<Error> uuid_failure(std::string_view description) {
  return fail(ErrorCode::InvalidData, "UUID parsing failed: {}", description);
}

}  // namespace

// ---------------------------------------------------------------- UUID

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  std::string_view body = text;
  std::size_t offset = 0;
  bool decorated = false;
  if (body.starts_with(kUrn)) {
    body.remove_prefix(kUrn.size());
    offset = kUrn.size();
    decorated = true;
  } else if (body.starts_with('{')) {
    if (!body.ends_with('}') || body.size() < 2) {
      return std::unexpected(
          body.size() < 2 ? fmt::format("invalid length: expected 38 characters in braces, found {}", text.size())
                          : invalid_char("`}` at the end", body.back(), text.size() - 1));
    }
    body = body.substr(1, body.size() - 2);
    offset = 1;
    decorated = true;
  }
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (hex_digit(body[i]) < 0 && body[i] != '-')
      return std::unexpected(invalid_char("[0-9a-fA-F-]", body[i], offset + i));
  }
  std::array<std::uint8_t, 16> bytes{};
  auto fill = [&bytes](std::string_view digits) {
    for (std::size_t i = 0; i < 16; ++i)
      bytes[i] = static_cast<std::uint8_t>(hex_digit(digits[2 * i]) * 16 + hex_digit(digits[2 * i + 1]));
  };
  if (body.find('-') == std::string_view::npos) {
    if (decorated || body.size() != 32) {
      return std::unexpected(decorated ? fmt::format("invalid group count: expected 5, found 1")
                                       : fmt::format("invalid length: expected 32 hexadecimal digits or 36 characters "
                                                     "with hyphens, found {}",
                                                     body.size()));
    }
    fill(body);
    return Uuid(bytes);
  }
  constexpr std::array<std::size_t, 5> kGroupLengths{8, 4, 4, 4, 12};
  std::size_t groups = 1;
  for (char c : body) groups += c == '-';
  if (groups != 5) return std::unexpected(fmt::format("invalid group count: expected 5, found {}", groups));
  std::string digits;
  std::size_t start = 0;
  for (std::size_t g = 0; g < 5; ++g) {
    std::size_t end = g == 4 ? body.size() : body.find('-', start);
    if (end - start != kGroupLengths[g]) {
      return std::unexpected(
          fmt::format("invalid group length in group {}: expected {}, found {}", g + 1, kGroupLengths[g], end - start));
    }
    digits.append(body.substr(start, end - start));
    start = end + 1;
  }
  fill(digits);
  return Uuid(bytes);
}

std::expected<Uuid, std::string> Uuid::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 16)
    return std::unexpected(fmt::format("invalid length: expected 16 bytes, found {}", bytes.size()));
  std::array<std::uint8_t, 16> b{};
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return Uuid(b);
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes_[i] >> 4]);
    out.push_back(kHex[bytes_[i] & 15]);
  }
  return out;
}

Result<ProjectId> ProjectId::parse(std::string_view text) {
  auto u = Uuid::parse(text);
  if (!u) return uuid_failure(u.error());
  return ProjectId{*u};
}

Result<ProjectId> ProjectId::from_bytes(std::span<const std::uint8_t> bytes) {
  auto u = Uuid::from_bytes(bytes);
  if (!u) return uuid_failure(u.error());
  return ProjectId{*u};
}

std::string ProjectId::debug() const { return fmt::format("ProjectId({})", uuid.to_string()); }

std::string Bookmark::debug() const { return fmt::format("Bookmark {{ term: {}, index: {} }}", term, index); }

// ---------------------------------------------------------------- names

std::string_view layer_name(Layer layer) noexcept {
  auto i = static_cast<std::size_t>(layer);
  return i < kLayerNames.size() ? kLayerNames[i] : std::string_view("?");
}
std::optional<Layer> layer_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kLayerNames.size(); ++i)
    if (kLayerNames[i] == name) return static_cast<Layer>(i);
  return std::nullopt;
}
std::string_view entity_kind_name(EntityKind kind) noexcept {
  auto i = static_cast<std::size_t>(kind);
  return i < kEntityKindNames.size() ? kEntityKindNames[i] : std::string_view("?");
}
std::optional<EntityKind> entity_kind_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kEntityKindNames.size(); ++i)
    if (kEntityKindNames[i] == name) return static_cast<EntityKind>(i);
  return std::nullopt;
}
std::string_view commit_acknowledgement_name(CommitAcknowledgement ack) noexcept {
  auto i = static_cast<std::size_t>(ack);
  return i < kAckNames.size() ? kAckNames[i] : std::string_view("?");
}
std::optional<CommitAcknowledgement> commit_acknowledgement_from_name(std::string_view name) noexcept {
  if (name == kAckNames[0]) return CommitAcknowledgement::PUBLISHED;
  return std::nullopt;
}

std::span<const std::string_view> layer_names() noexcept { return kLayerNames; }
std::span<const std::string_view> entity_kind_names() noexcept { return kEntityKindNames; }
std::span<const std::string_view> commit_acknowledgement_names() noexcept { return kAckNames; }

std::string unknown_variant_message(std::string_view name, std::span<const std::string_view> expected) {
  std::string out = fmt::format("unknown variant `{}`, ", name);
  if (expected.empty()) {
    out += "there are no variants";
  } else if (expected.size() == 1) {
    out += fmt::format("expected `{}`", expected[0]);
  } else if (expected.size() == 2) {
    out += fmt::format("expected `{}` or `{}`", expected[0], expected[1]);
  } else {
    out += "expected one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i != 0) out += ", ";
      out += fmt::format("`{}`", expected[i]);
    }
  }
  return out;
}

// ---------------------------------------------------------------- JSON

namespace {

template <typename Json>
std::unexpected<Error> invalid_type(const Json& j, std::string_view expected) {
  return fail(ErrorCode::InvalidData, "invalid type: {}, expected {}", describe_json_value(j), expected);
}

template <typename Json>
Result<std::uint64_t> json_u64(const Json& j) {
  if (j.is_number_unsigned()) return j.template get<std::uint64_t>();
  if (j.is_number_integer()) {
    std::int64_t v = j.template get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
    return fail(ErrorCode::InvalidData, "invalid value: integer `{}`, expected u64", v);
  }
  return invalid_type(j, "u64");
}

template <typename Json>
void bookmark_to(Json& j, const Bookmark& b) {
  j = Json::object();
  j["term"] = b.term;
  j["index"] = b.index;
}

}  // namespace

void to_json(nlohmann::json& j, const ProjectId& id) { j = id.to_string(); }
void to_json(nlohmann::json& j, const Bookmark& b) { bookmark_to(j, b); }
void to_json(nlohmann::json& j, CommitAcknowledgement ack) { j = std::string(commit_acknowledgement_name(ack)); }
void to_json(nlohmann::ordered_json& j, const ProjectId& id) { j = id.to_string(); }
void to_json(nlohmann::ordered_json& j, const Bookmark& b) { bookmark_to(j, b); }
void to_json(nlohmann::ordered_json& j, CommitAcknowledgement ack) {
  j = std::string(commit_acknowledgement_name(ack));
}

template <typename Json>
Json optional_to_json(const std::optional<ProjectId>& id) {
  return id ? Json(*id) : Json(nullptr);
}

template <typename Json>
Json optional_to_json(const std::optional<Bookmark>& b) {
  return b ? Json(*b) : Json(nullptr);
}

template <typename Json>
Result<ProjectId> project_id_from_json(const Json& j) {
  if (!j.is_string()) return invalid_type(j, "UUID text");
  return ProjectId::parse(j.template get_ref<const std::string&>());
}

template <typename Json>
Result<std::optional<ProjectId>> optional_project_id_from_json(const Json& j) {
  if (j.is_null()) return std::optional<ProjectId>();
  return std::optional<ProjectId>(QV_TRY(project_id_from_json(j)));
}

template <typename Json>
Result<Bookmark> bookmark_from_json(const Json& j) {
  if (j.is_array()) {
    if (j.size() != 2) {
      return fail(ErrorCode::InvalidData, "invalid length {}, expected struct Bookmark with 2 elements", j.size());
    }
    Bookmark b;
    b.term = QV_TRY(json_u64(j[0]));
    b.index = QV_TRY(json_u64(j[1]));
    return b;
  }
  if (!j.is_object()) return invalid_type(j, "struct Bookmark");
  std::optional<std::uint64_t> term, index;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() == "term") {
      term = QV_TRY(json_u64(it.value()));
    } else if (it.key() == "index") {
      index = QV_TRY(json_u64(it.value()));
    }
  }
  if (!term) return fail(ErrorCode::InvalidData, "missing field `term`");
  if (!index) return fail(ErrorCode::InvalidData, "missing field `index`");
  return Bookmark{*term, *index};
}

template <typename Json>
Result<std::optional<Bookmark>> optional_bookmark_from_json(const Json& j) {
  if (j.is_null()) return std::optional<Bookmark>();
  return std::optional<Bookmark>(QV_TRY(bookmark_from_json(j)));
}

template <typename Json>
Result<CommitAcknowledgement> commit_acknowledgement_from_json(const Json& j) {
  const std::string* name = nullptr;
  if (j.is_string()) {
    name = &j.template get_ref<const std::string&>();
  } else if (j.is_object() && j.size() == 1 && j.begin().value().is_null()) {
    name = &j.begin().key();
  } else {
    return invalid_type(j, "enum CommitAcknowledgement");
  }
  if (auto ack = commit_acknowledgement_from_name(*name)) return *ack;
  return fail(ErrorCode::InvalidData, unknown_variant_message(*name, kAckNames));
}

#define QV_IDS_JSON_INSTANTIATE(Json)                                                   \
  template Json optional_to_json<Json>(const std::optional<ProjectId>&);                \
  template Json optional_to_json<Json>(const std::optional<Bookmark>&);                 \
  template Result<ProjectId> project_id_from_json(const Json&);                         \
  template Result<std::optional<ProjectId>> optional_project_id_from_json(const Json&); \
  template Result<Bookmark> bookmark_from_json(const Json&);                            \
  template Result<std::optional<Bookmark>> optional_bookmark_from_json(const Json&);    \
  template Result<CommitAcknowledgement> commit_acknowledgement_from_json(const Json&);
QV_IDS_JSON_INSTANTIATE(nlohmann::json)
QV_IDS_JSON_INSTANTIATE(nlohmann::ordered_json)
#undef QV_IDS_JSON_INSTANTIATE

}  // namespace qv::types

auto fmt::formatter<qv::types::ProjectId>::format(const qv::types::ProjectId& p, format_context& ctx) const
    -> format_context::iterator {
  return fmt::formatter<std::string_view>::format(p.to_string(), ctx);
}

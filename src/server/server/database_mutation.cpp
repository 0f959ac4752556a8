#include "server/server/database_mutation.h"

#include <array>

#include "graph/store/mutation_serialization.h"
#include "server/server/compact_broker_forms.h"
#include "server/server/deflated_payload.h"
#include "types/bounded_encoding.h"

namespace qv::server {

using types::ErrorCode;
using types::Result;
namespace cbor = types::cbor;
using cbor::DecodeResult;
using cbor::Item;

namespace {

// The logged variant names, in variant order.
constexpr std::array<std::string_view, 7> kMutationNames = {
    "create_project", "rename_project", "drop_project", "graph", "broker", "embedding_profile", "security"};

constexpr std::array<std::string_view, 2> kProjectFields = {"id", "display_name"};
constexpr std::array<std::string_view, 2> kDropFields = {"id", "cascade"};
// The order the graph variant is written in (and positional keys count in).
constexpr std::array<std::string_view, 6> kGraphOrder = {"project",  "validation", "graph",
                                                         "temporal", "vectors",    "administrative"};
constexpr std::array<std::string_view, 2> kValidationFields = {"snapshot", "dependencies"};
constexpr std::array<std::string_view, 2> kBookmarkFields = {"term", "index"};
constexpr std::array<std::string_view, 4> kTemporalFields = {"entity_kind", "target", "sample", "uses_commit_time"};
constexpr std::array<std::string_view, 2> kEntityKinds = {"Node", "Relationship"};

// Administrative records in their logged variant order.
constexpr std::array<std::string_view, 9> kAdminTags = {"initialize_semantic", "create_index",      "rebuild_index",
                                                        "drop_index",          "create_constraint", "drop_constraint",
                                                        "declare_temporal",    "create_rollup",     "create_embedding"};
// The logged variant index of each alternative of AdministrativeMutation.
constexpr std::array<std::size_t, 9> kAdminTagOfAlternative = {1, 2, 3, 4, 5, 0, 6, 7, 8};

constexpr std::array<std::string_view, 2> kInitializeSemanticFields = {"profile", "graph_revision"};
constexpr std::array<std::string_view, 4> kCreateIndexFields = {"name", "kind", "label", "properties"};
constexpr std::array<std::string_view, 1> kRebuildIndexFields = {"name"};
constexpr std::array<std::string_view, 2> kDropFieldsAdmin = {"name", "if_exists"};
constexpr std::array<std::string_view, 3> kCreateConstraintFields = {"name", "label", "property"};
constexpr std::array<std::string_view, 5> kDeclareTemporalFields = {"entity_kind", "label_or_type", "property",
                                                                    "scalar_type", "retention_nanos"};
constexpr std::array<std::string_view, 9> kCreateRollupFields = {
    "name", "label", "property", "hopping", "width_nanos", "every_nanos", "align_nanos", "timezone", "aggregates"};
constexpr std::array<std::string_view, 7> kCreateEmbeddingFields = {
    "name", "label", "source_property", "target_property", "model", "profile", "rows"};

constexpr std::array<cbor::Names, 9> kAdminFields = {
    kInitializeSemanticFields, kCreateIndexFields,      kRebuildIndexFields,
    kDropFieldsAdmin,          kCreateConstraintFields, kDropFieldsAdmin,
    kDeclareTemporalFields,    kCreateRollupFields,     kCreateEmbeddingFields};
constexpr std::array<std::string_view, 9> kAdminStructs = {
    "struct variant AdministrativeMutation::InitializeSemantic with 2 elements",
    "struct variant AdministrativeMutation::CreateIndex with 4 elements",
    "struct variant AdministrativeMutation::RebuildIndex with 1 element",
    "struct variant AdministrativeMutation::DropIndex with 2 elements",
    "struct variant AdministrativeMutation::CreateConstraint with 3 elements",
    "struct variant AdministrativeMutation::DropConstraint with 2 elements",
    "struct variant AdministrativeMutation::DeclareTemporal with 5 elements",
    "struct variant AdministrativeMutation::CreateRollup with 9 elements",
    "struct variant AdministrativeMutation::CreateEmbedding with 7 elements"};

std::span<const std::uint8_t> uuid_bytes(const types::ProjectId& id) { return id.uuid.bytes(); }

Result<void> write_bookmark(cbor::Encoder& enc, const types::Bookmark& b) {
  QV_CHECK(enc.write_map_head(2));
  QV_CHECK(enc.write_field("term", b.term));
  return enc.write_field("index", b.index);
}

Result<void> write_temporal(cbor::Encoder& enc, const PersistedTemporalMutation& t) {
  QV_CHECK(enc.write_map_head(4));
  QV_CHECK(enc.write_field("entity_kind", types::entity_kind_name(t.entity_kind)));
  QV_CHECK(enc.write_field("target", t.target));
  QV_CHECK(enc.write_text("sample"));
  QV_CHECK(graph::serialize(enc, t.sample));
  return enc.write_field("uses_commit_time", t.uses_commit_time);
}

Result<void> write_text_list(cbor::Encoder& enc, const std::vector<std::string>& list) {
  QV_CHECK(enc.write_array_head(list.size()));
  for (const auto& s : list) QV_CHECK(enc.write_text(s));
  return {};
}

Result<void> write_admin_record(cbor::Encoder& enc, const AdministrativeMutation& a) {
  const std::size_t tag = kAdminTagOfAlternative[a.index()];
  QV_CHECK(enc.write_map_head(kAdminFields[tag].size() + 1));
  QV_CHECK(enc.write_field("type", kAdminTags[tag]));
  return std::visit(
      [&](const auto& r) -> Result<void> {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, admin::InitializeSemantic>) {
          QV_CHECK(enc.write_field("profile", r.profile));
          return enc.write_field("graph_revision", r.graph_revision);
        } else if constexpr (std::is_same_v<T, admin::CreateIndex>) {
          QV_CHECK(enc.write_field("name", r.name));
          QV_CHECK(enc.write_field("kind", r.kind));
          QV_CHECK(enc.write_field("label", r.label));
          QV_CHECK(enc.write_text("properties"));
          return write_text_list(enc, r.properties);
        } else if constexpr (std::is_same_v<T, admin::RebuildIndex>) {
          return enc.write_field("name", r.name);
        } else if constexpr (std::is_same_v<T, admin::DropIndex> || std::is_same_v<T, admin::DropConstraint>) {
          QV_CHECK(enc.write_field("name", r.name));
          return enc.write_field("if_exists", r.if_exists);
        } else if constexpr (std::is_same_v<T, admin::CreateConstraint>) {
          QV_CHECK(enc.write_field("name", r.name));
          QV_CHECK(enc.write_field("label", r.label));
          return enc.write_field("property", r.property);
        } else if constexpr (std::is_same_v<T, admin::DeclareTemporal>) {
          QV_CHECK(enc.write_field("entity_kind", types::entity_kind_name(r.entity_kind)));
          QV_CHECK(enc.write_field("label_or_type", r.label_or_type));
          QV_CHECK(enc.write_field("property", r.property));
          QV_CHECK(enc.write_field("scalar_type", r.scalar_type));
          return enc.write_field("retention_nanos", r.retention_nanos);
        } else if constexpr (std::is_same_v<T, admin::CreateRollup>) {
          QV_CHECK(enc.write_field("name", r.name));
          QV_CHECK(enc.write_field("label", r.label));
          QV_CHECK(enc.write_field("property", r.property));
          QV_CHECK(enc.write_field("hopping", r.hopping));
          QV_CHECK(enc.write_field("width_nanos", r.width_nanos));
          QV_CHECK(enc.write_field("every_nanos", r.every_nanos));
          QV_CHECK(enc.write_field("align_nanos", r.align_nanos));
          QV_CHECK(enc.write_field("timezone", r.timezone));
          QV_CHECK(enc.write_text("aggregates"));
          return write_text_list(enc, r.aggregates);
        } else {
          QV_CHECK(enc.write_field("name", r.name));
          QV_CHECK(enc.write_field("label", r.label));
          QV_CHECK(enc.write_field("source_property", r.source_property));
          QV_CHECK(enc.write_field("target_property", r.target_property));
          QV_CHECK(enc.write_field("model", r.model));
          QV_CHECK(enc.write_field("profile", r.profile));
          QV_CHECK(enc.write_text("rows"));
          QV_CHECK(enc.write_array_head(r.rows.size()));
          for (const auto& row : r.rows) {
            QV_CHECK(enc.write_array_head(3));
            QV_CHECK(enc.write_uint(row.node));
            QV_CHECK(enc.write_array_head(row.words.size()));
            for (std::uint16_t w : row.words) QV_CHECK(enc.write_uint(w));
            QV_CHECK(enc.write_uint(row.version));
          }
          return {};
        }
      },
      a);
}

// ---- reading ----

// A UUID as its 16-byte string, or as UUID text.
DecodeResult<types::ProjectId> read_uuid(const Item& it) {
  if (it.is(Item::Kind::Bytes)) {
    auto id = types::ProjectId::from_bytes(it.byte_span());
    if (!id) return cbor::fail_decode(cbor::custom(id.error().message()));
    return *id;
  }
  if (it.is(Item::Kind::Text)) {
    auto id = types::ProjectId::parse(it.str());
    if (!id) return cbor::fail_decode(cbor::custom(id.error().message()));
    return *id;
  }
  return cbor::fail_decode(cbor::invalid_type(it.unexpected(), "a UUID"));
}

DecodeResult<types::EntityKind> read_entity_kind(const Item& it) {
  auto index = QV_TRY(cbor::item_variant_identifier(it, kEntityKinds));
  return index == 0 ? types::EntityKind::Node : types::EntityKind::Relationship;
}

DecodeResult<types::Bookmark> read_bookmark(const Item& it) {
  types::Bookmark b;
  auto seen = QV_TRY(cbor::item_fields(it, kBookmarkFields, "struct Bookmark",
                                       [&](std::size_t f, const Item& v) -> DecodeResult<void> {
                                         (f == 0 ? b.term : b.index) = QV_TRY(cbor::item_u64(v));
                                         return {};
                                       }));
  QV_CHECK(cbor::require_fields(seen, kBookmarkFields, 0b11));
  return b;
}

// Record maps whose unknown keys are skipped (validation, temporal samples).
DecodeResult<Validation> read_validation(const Item& it) {
  Validation v;
  auto seen = QV_TRY(cbor::item_fields(it, kValidationFields, "struct MutationValidation",
                                       [&](std::size_t f, const Item& value) -> DecodeResult<void> {
                                         if (f == 0) {
                                           v.snapshot = QV_TRY(read_bookmark(value));
                                         } else {
                                           v.dependencies = QV_TRY(TransactionDependencies::deserialize(value));
                                         }
                                         return {};
                                       }));
  QV_CHECK(cbor::require_fields(seen, kValidationFields, 0b11));
  return v;
}

DecodeResult<PersistedTemporalMutation> read_temporal(const Item& it) {
  PersistedTemporalMutation t;
  auto seen = QV_TRY(cbor::item_fields(it, kTemporalFields, "struct PersistedTemporalMutation",
                                       [&](std::size_t f, const Item& v) -> DecodeResult<void> {
                                         switch (f) {
                                           case 0: t.entity_kind = QV_TRY(read_entity_kind(v)); break;
                                           case 1: t.target = QV_TRY(cbor::item_u64(v)); break;
                                           case 2: t.sample = QV_TRY(graph::temporal_sample_from_item(v)); break;
                                           default: t.uses_commit_time = QV_TRY(cbor::item_bool(v)); break;
                                         }
                                         return {};
                                       }));
  QV_CHECK(cbor::require_fields(seen, kTemporalFields, 0b1111));
  return t;
}

DecodeResult<std::vector<PersistedTemporalMutation>> read_temporal_list(const Item& it) {
  auto elements = QV_TRY(cbor::item_array(it));
  std::vector<PersistedTemporalMutation> out;
  out.reserve(std::min<std::size_t>(elements.size(), 4096));
  for (const auto& e : elements) out.push_back(QV_TRY(read_temporal(e)));
  return out;
}

// The entries of a strict variant map other than "type", matched to `names`
// by key (text, bytes or position); unknown keys and repeats fail.
struct TaggedRecord {
  const Item* tag = nullptr;
  std::vector<const Item*> fields;  // by field index; null when absent
  const Item* array = nullptr;      // the positional form
};

DecodeResult<TaggedRecord> split_tagged(const Item& it, std::string_view expected) {
  TaggedRecord out;
  if (it.is(Item::Kind::Array)) {
    auto elements = QV_TRY(cbor::item_array(it));
    if (elements.empty()) return cbor::fail_decode(cbor::missing_field("type"));
    out.tag = &elements[0];
    out.array = &it;
    return out;
  }
  if (!it.is(Item::Kind::Map)) return cbor::fail_decode(cbor::invalid_type(it.unexpected(), expected));
  for (std::size_t i = 0; i < it.map_size(); ++i) {
    const Item& k = it.key(i);
    if ((k.is(Item::Kind::Text) || k.is(Item::Kind::Bytes)) && k.str() == "type") {
      if (out.tag) return cbor::fail_decode(cbor::duplicate_field("type"));
      out.tag = &it.value(i);
    }
  }
  if (!out.tag) return cbor::fail_decode(cbor::missing_field("type"));
  return out;
}

// Matches the non-tag entries of `it` (a map) to `names`.
DecodeResult<std::vector<const Item*>> strict_fields(const Item& it, cbor::Names names) {
  std::vector<const Item*> out(names.size(), nullptr);
  for (std::size_t i = 0; i < it.map_size(); ++i) {
    const Item& k = it.key(i);
    std::size_t f = SIZE_MAX;
    if (k.is(Item::Kind::Text) || k.is(Item::Kind::Bytes)) {
      if (k.str() == "type") continue;
      for (std::size_t n = 0; n < names.size(); ++n) {
        if (names[n] == k.str()) f = n;
      }
      if (f == SIZE_MAX) return cbor::fail_decode(cbor::unknown_field(cbor::lossy_utf8(k.str()), names));
    } else if (k.is(Item::Kind::Integer) && !k.negative()) {
      if (k.raw() >= names.size()) {
        return cbor::fail_decode(
            cbor::invalid_value(k.unexpected(), fmt::format("field index 0 <= i < {}", names.size())));
      }
      f = static_cast<std::size_t>(k.raw());
    } else {
      return cbor::fail_decode(cbor::invalid_type(k.unexpected(), "field identifier"));
    }
    if (out[f]) return cbor::fail_decode(cbor::duplicate_field(names[f]));
    out[f] = &it.value(i);
  }
  return out;
}

// The fields of a tagged record in `names` order, from its map or its
// positional array (exactly as many elements as fields).
DecodeResult<std::vector<const Item*>> tagged_fields(const TaggedRecord& rec, const Item& it, cbor::Names names,
                                                     std::string_view positional) {
  if (!rec.array) return strict_fields(it, names);
  auto elements = QV_TRY(cbor::item_array(*rec.array));
  const std::size_t present = elements.size() - 1;
  if (present < names.size()) return cbor::fail_decode(cbor::invalid_length(present, positional));
  if (present > names.size()) {
    return cbor::fail_decode(cbor::invalid_length(
        present, fmt::format("{} element{} in sequence", names.size(), names.size() == 1 ? "" : "s")));
  }
  std::vector<const Item*> out;
  for (std::size_t i = 1; i < elements.size(); ++i) out.push_back(&elements[i]);
  return out;
}

DecodeResult<void> require(const std::vector<const Item*>& fields, cbor::Names names, std::uint64_t optional_mask = 0) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!fields[i] && !(optional_mask & (std::uint64_t{1} << i))) {
      return cbor::fail_decode(cbor::missing_field(names[i]));
    }
  }
  return {};
}

DecodeResult<std::string> text_of(const Item& it) { return std::string(QV_TRY(cbor::item_text(it))); }

DecodeResult<std::vector<std::string>> text_list(const Item& it) {
  auto elements = QV_TRY(cbor::item_array(it));
  std::vector<std::string> out;
  for (const auto& e : elements) out.push_back(QV_TRY(text_of(e)));
  return out;
}

DecodeResult<EmbeddingRow> read_row(const Item& it) {
  auto t = QV_TRY(cbor::item_tuple(it, 3, "a tuple of size 3"));
  EmbeddingRow row;
  row.node = QV_TRY(cbor::item_u64(t[0]));
  auto words = QV_TRY(cbor::item_array(t[1]));
  row.words.reserve(words.size());
  for (const auto& w : words) row.words.push_back(QV_TRY(cbor::item_u16(w)));
  row.version = QV_TRY(cbor::item_u64(t[2]));
  return row;
}

template <typename T>
DecodeResult<std::optional<T>> optional_of(const Item* it, DecodeResult<T> (*read)(const Item&)) {
  if (!it || it->is(Item::Kind::Null) || it->is(Item::Kind::Undefined)) return std::optional<T>();
  return std::optional<T>(QV_TRY(read(*it)));
}

// An i64 field: a value past its range names the type.
DecodeResult<std::int64_t> i64_of(const Item& it) {
  if (it.is(Item::Kind::Integer) && !it.negative() && it.raw() > static_cast<cbor::u128>(INT64_MAX) &&
      it.raw() <= static_cast<cbor::u128>(UINT64_MAX)) {
    return cbor::fail_decode(
        cbor::invalid_value(cbor::Unexpected::unsigned_(static_cast<std::uint64_t>(it.raw())), "i64"));
  }
  return cbor::item_i64(it);
}

}  // namespace

std::string_view administrative_tag(const AdministrativeMutation& a) noexcept {
  return kAdminTags[kAdminTagOfAlternative[a.index()]];
}

Result<void> write_administrative_entry(cbor::Encoder& enc, const std::optional<AdministrativeMutation>& a) {
  QV_CHECK(enc.write_text("administrative"));
  if (!a) return enc.write_null();
  return write_admin_record(enc, *a);
}

DecodeResult<AdministrativeMutation> read_administrative(const Item& it) {
  auto rec = QV_TRY(split_tagged(it, "internally tagged enum AdministrativeMutation"));
  const std::size_t tag = QV_TRY(cbor::item_variant_identifier(*rec.tag, kAdminTags));
  auto f = QV_TRY(tagged_fields(rec, it, kAdminFields[tag], kAdminStructs[tag]));
  const std::uint64_t optional_mask = tag == 7 ? ((1u << 5) | (1u << 7)) : 0;  // every_nanos, timezone
  QV_CHECK(require(f, kAdminFields[tag], optional_mask));
  switch (tag) {
    case 0: {
      admin::InitializeSemantic r;
      r.profile = QV_TRY(graph::EmbeddingProfile::from_item(*f[0]));
      r.graph_revision = QV_TRY(cbor::item_u64(*f[1]));
      return r;
    }
    case 1: {
      admin::CreateIndex r;
      r.name = QV_TRY(text_of(*f[0]));
      r.kind = QV_TRY(text_of(*f[1]));
      r.label = QV_TRY(text_of(*f[2]));
      r.properties = QV_TRY(text_list(*f[3]));
      return r;
    }
    case 2: {
      admin::RebuildIndex r;
      r.name = QV_TRY(text_of(*f[0]));
      return r;
    }
    case 3:
    case 5: {
      std::string name = QV_TRY(text_of(*f[0]));
      const bool if_exists = QV_TRY(cbor::item_bool(*f[1]));
      if (tag == 3) return admin::DropIndex{std::move(name), if_exists};
      return admin::DropConstraint{std::move(name), if_exists};
    }
    case 4: {
      admin::CreateConstraint r;
      r.name = QV_TRY(text_of(*f[0]));
      r.label = QV_TRY(text_of(*f[1]));
      r.property = QV_TRY(text_of(*f[2]));
      return r;
    }
    case 6: {
      admin::DeclareTemporal r;
      r.entity_kind = QV_TRY(read_entity_kind(*f[0]));
      r.label_or_type = QV_TRY(text_of(*f[1]));
      r.property = QV_TRY(text_of(*f[2]));
      r.scalar_type = QV_TRY(text_of(*f[3]));
      r.retention_nanos = QV_TRY(i64_of(*f[4]));
      return r;
    }
    case 7: {
      admin::CreateRollup r;
      r.name = QV_TRY(text_of(*f[0]));
      r.label = QV_TRY(text_of(*f[1]));
      r.property = QV_TRY(text_of(*f[2]));
      r.hopping = QV_TRY(cbor::item_bool(*f[3]));
      r.width_nanos = QV_TRY(i64_of(*f[4]));
      r.every_nanos = QV_TRY(optional_of<std::int64_t>(f[5], &i64_of));
      r.align_nanos = QV_TRY(i64_of(*f[6]));
      r.timezone = QV_TRY(optional_of<std::string>(f[7], &text_of));
      r.aggregates = QV_TRY(text_list(*f[8]));
      return r;
    }
    default: {
      admin::CreateEmbedding r;
      r.name = QV_TRY(text_of(*f[0]));
      r.label = QV_TRY(cbor::item_u64(*f[1]));
      r.source_property = QV_TRY(cbor::item_u64(*f[2]));
      r.target_property = QV_TRY(cbor::item_u64(*f[3]));
      r.model = QV_TRY(text_of(*f[4]));
      r.profile = QV_TRY(graph::EmbeddingProfile::from_item(*f[5]));
      auto rows = QV_TRY(cbor::item_array(*f[6]));
      r.rows.reserve(std::min<std::size_t>(rows.size(), 4096));
      for (const auto& row : rows) r.rows.push_back(QV_TRY(read_row(row)));
      return r;
    }
  }
}

// ---- embedding-profile commands

namespace {

constexpr std::array<std::string_view, 4> kProfileCommandTags = {"begin", "acknowledge", "activate", "abort"};
constexpr std::array<std::string_view, 2> kBeginFields = {"project", "profile"};
constexpr std::array<std::string_view, 2> kHashFields = {"project", "profile_hash"};

Result<void> write_hash(cbor::Encoder& enc, const graph::Digest32& hash) {
  QV_CHECK(enc.write_array_head(hash.size()));
  for (std::uint8_t b : hash) QV_CHECK(enc.write_uint(b));
  return {};
}

DecodeResult<graph::Digest32> read_hash(const Item& it) {
  auto elements = QV_TRY(cbor::item_array(it));
  if (elements.size() != 32) return cbor::fail_decode(cbor::invalid_length(elements.size(), "an array of length 32"));
  graph::Digest32 out{};
  for (std::size_t i = 0; i < 32; ++i) out[i] = QV_TRY(cbor::item_u8(elements[i]));
  return out;
}

DecodeResult<types::ProjectId> read_project_bytes(const Item& it) {
  if (!it.is(Item::Kind::Bytes)) return cbor::fail_decode(cbor::invalid_type(it.unexpected(), "a UUID"));
  return read_uuid(it);
}

}  // namespace

Result<void> write_embedding_profile_command(cbor::Encoder& enc, const EmbeddingProfileCommand& c) {
  QV_CHECK(enc.write_map_head(3));
  QV_CHECK(enc.write_field("type", kProfileCommandTags[static_cast<std::size_t>(c.kind)]));
  QV_CHECK(enc.write_text("project"));
  QV_CHECK(enc.write_bytes(uuid_bytes(c.project)));
  if (c.kind == EmbeddingProfileCommand::Kind::Begin) return enc.write_field("profile", c.profile);
  QV_CHECK(enc.write_text("profile_hash"));
  return write_hash(enc, c.profile_hash);
}

DecodeResult<EmbeddingProfileCommand> read_embedding_profile_command(const Item& it) {
  auto rec = QV_TRY(split_tagged(it, "internally tagged enum EmbeddingProfileCommand"));
  const std::size_t tag = QV_TRY(cbor::item_variant_identifier(*rec.tag, kProfileCommandTags));
  EmbeddingProfileCommand out;
  out.kind = static_cast<EmbeddingProfileCommand::Kind>(tag);
  if (tag == 0) {
    auto f =
        QV_TRY(tagged_fields(rec, it, kBeginFields, "struct variant EmbeddingProfileCommand::Begin with 2 elements"));
    QV_CHECK(require(f, kBeginFields));
    out.project = QV_TRY(read_project_bytes(*f[0]));
    out.profile = QV_TRY(graph::EmbeddingProfile::from_item(*f[1]));
    return out;
  }
  static constexpr std::array<std::string_view, 4> kStructs = {
      "", "struct variant EmbeddingProfileCommand::Acknowledge with 2 elements",
      "struct variant EmbeddingProfileCommand::Activate with 2 elements",
      "struct variant EmbeddingProfileCommand::Abort with 2 elements"};
  auto f = QV_TRY(tagged_fields(rec, it, kHashFields, kStructs[tag]));
  QV_CHECK(require(f, kHashFields));
  out.project = QV_TRY(read_project_bytes(*f[0]));
  out.profile_hash = QV_TRY(read_hash(*f[1]));
  return out;
}

// The logged variant of each alternative of DatabaseMutation.
constexpr std::array<std::size_t, 7> kVariantOfAlternative = {0, 1, 2, 3, 4, 6, 5};

std::string_view mutation_name(const DatabaseMutation& m) noexcept {
  return kMutationNames[kVariantOfAlternative[m.index()]];
}

std::optional<types::ProjectId> mutation_project(const DatabaseMutation& m) {
  return std::visit(
      [](const auto& v) -> std::optional<types::ProjectId> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, dbm::Graph>) {
          return v.project;
        } else if constexpr (std::is_same_v<T, dbm::Broker>) {
          return v.command.project();
        } else if constexpr (std::is_same_v<T, dbm::Security> || std::is_same_v<T, dbm::EmbeddingProfile>) {
          return std::nullopt;
        } else {
          return v.id;
        }
      },
      m);
}

WriteClass mutation_class(const DatabaseMutation& m) noexcept {
  if (std::holds_alternative<dbm::Graph>(m)) return WriteClass::Graph;
  if (std::holds_alternative<dbm::Security>(m)) return WriteClass::Security;
  if (std::holds_alternative<dbm::EmbeddingProfile>(m)) return WriteClass::EmbeddingProfile;
  if (std::holds_alternative<dbm::Broker>(m)) return WriteClass::Broker;
  return WriteClass::ProjectLifecycle;
}

Result<void> encode_mutation(cbor::Encoder& enc, const DatabaseMutation& m) {
  return std::visit(
      [&](const auto& v) -> Result<void> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, dbm::Graph>) {
          QV_CHECK(enc.write_map_head(7));
          QV_CHECK(enc.write_field("type", "graph"));
          QV_CHECK(enc.write_text("project"));
          QV_CHECK(enc.write_bytes(uuid_bytes(v.project)));
          QV_CHECK(enc.write_text("validation"));
          QV_CHECK(enc.write_map_head(2));
          QV_CHECK(enc.write_text("snapshot"));
          QV_CHECK(write_bookmark(enc, v.validation.snapshot));
          QV_CHECK(enc.write_text("dependencies"));
          QV_CHECK(v.validation.dependencies.serialize(enc));
          QV_CHECK(enc.write_text("graph"));
          QV_CHECK(graph::serialize_mutation_list(enc, v.mutations));
          QV_CHECK(enc.write_text("temporal"));
          QV_CHECK(enc.write_array_head(v.temporal.size()));
          for (const auto& t : v.temporal) QV_CHECK(write_temporal(enc, t));
          QV_CHECK(graph::write_vector_mutations(enc, v.vectors));
          return write_administrative_entry(enc, v.administrative);
        } else if constexpr (std::is_same_v<T, dbm::Broker>) {
          QV_CHECK(enc.write_map_head(2));
          QV_CHECK(enc.write_field("type", "broker"));
          QV_CHECK(enc.write_text("command"));
          return v.command.encode(enc);
        } else if constexpr (std::is_same_v<T, dbm::EmbeddingProfile>) {
          QV_CHECK(enc.write_map_head(2));
          QV_CHECK(enc.write_field("type", "embedding_profile"));
          QV_CHECK(enc.write_text("command"));
          return write_embedding_profile_command(enc, v.command);
        } else if constexpr (std::is_same_v<T, dbm::Security>) {
          QV_CHECK(enc.write_map_head(2));
          QV_CHECK(enc.write_field("type", "security"));
          QV_CHECK(enc.write_text("command"));
          return write_security_command(enc, v.command);
        } else {
          QV_CHECK(enc.write_map_head(3));
          QV_CHECK(enc.write_field("type", mutation_name(m)));
          QV_CHECK(enc.write_text("id"));
          QV_CHECK(enc.write_bytes(uuid_bytes(v.id)));
          if constexpr (std::is_same_v<T, dbm::DropProject>) {
            return enc.write_field("cascade", v.cascade);
          } else {
            return enc.write_field("display_name", v.display_name);
          }
        }
      },
      m);
}

DecodeResult<DatabaseMutation> read_database_mutation(const Item& it) {
  auto rec = QV_TRY(split_tagged(it, "internally tagged enum DatabaseMutation"));
  const Item& tag = *rec.tag;
  if (!tag.is(Item::Kind::Text) && !tag.is(Item::Kind::Bytes)) {
    return cbor::fail_decode(cbor::invalid_type(tag.unexpected(), "variant identifier"));
  }
  const std::size_t variant = QV_TRY(cbor::variant_index(tag.str(), kMutationNames));
  switch (variant) {
    case 0:
    case 1: {
      auto f = QV_TRY(tagged_fields(rec, it, kProjectFields,
                                    variant == 0 ? "struct variant DatabaseMutation::CreateProject with 2 elements"
                                                 : "struct variant DatabaseMutation::RenameProject with 2 elements"));
      QV_CHECK(require(f, kProjectFields));
      const types::ProjectId id = QV_TRY(read_uuid(*f[0]));
      std::string name = QV_TRY(text_of(*f[1]));
      if (variant == 0) return dbm::CreateProject{id, std::move(name)};
      return dbm::RenameProject{id, std::move(name)};
    }
    case 2: {
      auto f =
          QV_TRY(tagged_fields(rec, it, kDropFields, "struct variant DatabaseMutation::DropProject with 2 elements"));
      QV_CHECK(require(f, kDropFields));
      const types::ProjectId id = QV_TRY(read_uuid(*f[0]));
      const bool cascade = QV_TRY(cbor::item_bool(*f[1]));
      return dbm::DropProject{id, cascade};
    }
    case 3: {
      auto f = QV_TRY(tagged_fields(rec, it, kGraphOrder, "struct variant DatabaseMutation::Graph with 6 elements"));
      QV_CHECK(require(f, kGraphOrder, /*administrative*/ 1u << 5));
      dbm::Graph g;
      g.project = QV_TRY(read_uuid(*f[0]));
      g.validation = QV_TRY(read_validation(*f[1]));
      g.mutations = QV_TRY(graph::deserialize_mutation_list(*f[2]));
      g.temporal = QV_TRY(read_temporal_list(*f[3]));
      g.vectors = QV_TRY(graph::read_vector_mutations(*f[4]));
      if (f[5] && !f[5]->is(Item::Kind::Null)) g.administrative = QV_TRY(read_administrative(*f[5]));
      return g;
    }
    case 4: {
      static constexpr std::array<std::string_view, 1> kCommandField = {"command"};
      auto f = QV_TRY(tagged_fields(rec, it, kCommandField, "struct variant DatabaseMutation::Broker with 1 element"));
      QV_CHECK(require(f, kCommandField));
      broker::BrokerCommand command = QV_TRY(broker::read_broker_command(*f[0]));
      return dbm::Broker{std::move(command)};
    }
    case 5: {
      static constexpr std::array<std::string_view, 1> kCommandField = {"command"};
      auto f = QV_TRY(
          tagged_fields(rec, it, kCommandField, "struct variant DatabaseMutation::EmbeddingProfile with 1 element"));
      QV_CHECK(require(f, kCommandField));
      EmbeddingProfileCommand command = QV_TRY(read_embedding_profile_command(*f[0]));
      return dbm::EmbeddingProfile{std::move(command)};
    }
    case 6: {
      static constexpr std::array<std::string_view, 1> kCommandField = {"command"};
      auto f =
          QV_TRY(tagged_fields(rec, it, kCommandField, "struct variant DatabaseMutation::Security with 1 element"));
      QV_CHECK(require(f, kCommandField));
      SecurityCommand command = QV_TRY(read_security_command(*f[0]));
      return dbm::Security{std::move(command)};
    }
    default:
      return cbor::fail_decode(
          cbor::custom(fmt::format("{} mutations are not supported by this database", kMutationNames[variant])));
  }
}

Result<Bytes> encode_database_mutation_bounded(const DatabaseMutation& m, std::uint64_t limit) {
  if (const auto* b = std::get_if<dbm::Broker>(&m)) {
    if (auto compact = encode_compact_broker_command(b->command)) {
      if (!*compact) return std::unexpected(std::move(*compact).error());
      // Written unbounded in one pass; the bound is tested on the whole.
      if ((*compact)->size() > limit) {
        return std::unexpected(
            types::Error(ErrorCode::WriteAdmissionFull, "encoded mutation exceeds write-admission bytes")
                .with_retry_after_ms(25));
      }
      return std::move(**compact);
    }
  }
  return types::encode_database_value_bounded([&](cbor::Encoder& enc) { return encode_mutation(enc, m); }, "mutation",
                                              limit);
}

Result<Bytes> encode_database_mutation(const DatabaseMutation& m) {
  Bytes out;
  cbor::Encoder enc(out);
  QV_CHECK(encode_mutation(enc, m));
  return out;
}

Result<DatabaseMutation> decode_database_mutation(std::span<const std::uint8_t> payload) {
  if (is_deflated_payload(payload)) {
    const Bytes inner = QV_TRY(inflate_logged_payload(payload));
    return decode_database_mutation(inner);  // never deflated again: checked
  }
  if (is_compact_broker_payload(payload)) {
    broker::BrokerCommand command = QV_TRY(decode_compact_broker_command(payload));
    return dbm::Broker{std::move(command)};
  }
  cbor::Decoder d(payload, cbor::kDefaultNesting);
  auto read = [&]() -> DecodeResult<DatabaseMutation> {
    Item root = QV_TRY(d.read_item());
    return read_database_mutation(root);
  };
  auto m = read();
  if (!m) {
    return types::fail(ErrorCode::CorruptStorage, "database mutation payload is invalid: {}", m.error().describe());
  }
  return std::move(*m);
}

void resolve_broker_time(DatabaseMutation& m, std::int64_t commit_time_ms) noexcept {
  if (auto* b = std::get_if<dbm::Broker>(&m)) {
    if (std::int64_t* t = b->command.resolved_time_ms()) *t = commit_time_ms;
  }
}

Result<void> validate_database_envelope(std::uint8_t kind, const std::optional<types::ProjectId>& project,
                                        const DatabaseMutation& m) {
  const auto own = mutation_project(m);
  bool ok = kind == static_cast<std::uint8_t>(mutation_class(m)) && project == own;
  if (!ok) return types::fail(ErrorCode::CorruptStorage, "database mutation envelope does not match its payload");
  return {};
}

}  // namespace qv::server

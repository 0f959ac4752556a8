#include "graph/index/catalog.h"

#include "graph/index/runtime_index.h"

namespace qv::graph {

using types::LabelId;
using types::PropertyId;
using types::Rc;
using types::Result;

namespace {

template <typename F>
cbor::DecodeResult<void> read_map_entries(cbor::Decoder& d, F&& on_entry) {
  const cbor::Header h = QV_TRY(d.pull_untagged());
  if (h.kind != cbor::Header::Kind::Map) return cbor::fail_decode(cbor::invalid_type(h.unexpected(), "map"));
  cbor::Decoder::Seq seq = QV_TRY(d.begin_container(h));
  while (QV_TRY(d.next(seq))) QV_CHECK(on_entry());
  return {};
}

cbor::DecodeResult<std::size_t> read_unit_enum(cbor::Decoder& d, cbor::Names names) {
  std::size_t out = 0;
  QV_CHECK(cbor::read_enum(d, names, [&](std::size_t v, bool has_payload) -> cbor::DecodeResult<void> {
    out = v;
    if (has_payload) QV_CHECK(d.skip());
    return {};
  }));
  return out;
}

// Null or undefined (untagged) standing for an absent optional value.
cbor::DecodeResult<bool> take_absent(cbor::Decoder& d) {
  const cbor::Header h = QV_TRY(d.peek());
  if (h.kind == cbor::Header::Kind::Simple && (h.arg == cbor::kNull || h.arg == cbor::kUndefined)) {
    QV_CHECK(d.read_null());
    return true;
  }
  return false;
}

Result<void> write_definition(cbor::Encoder& enc, const GraphIndexDefinition& def) {
  QV_CHECK(enc.write_map_head(5));
  QV_CHECK(enc.write_field("name", def.name));
  QV_CHECK(enc.write_field("kind", graph_index_kind_name(def.kind)));
  QV_CHECK(enc.write_field("label", def.label.value));
  QV_CHECK(enc.write_text("properties"));
  QV_CHECK(enc.write_array_head(def.properties.size()));
  for (PropertyId p : def.properties) QV_CHECK(enc.write_uint(p.value));
  return enc.write_field("unique", def.unique);
}

cbor::DecodeResult<GraphIndexDefinition> read_definition(cbor::Decoder& d) {
  static constexpr std::string_view kNames[] = {"name", "kind", "label", "properties", "unique"};
  GraphIndexDefinition def;
  const cbor::FieldMask seen = QV_TRY(cbor::read_fields(d, kNames, [&](std::size_t f) -> cbor::DecodeResult<void> {
    switch (f) {
      case 0: def.name = std::string(QV_TRY(d.read_text())); break;
      case 1: def.kind = static_cast<GraphIndexKind>(QV_TRY(read_unit_enum(d, types::kGraphIndexKindNames))); break;
      case 2: def.label = LabelId(QV_TRY(d.read_u64())); break;
      case 3: {
        cbor::Decoder::Seq seq = QV_TRY(d.begin_array());
        while (QV_TRY(d.next(seq))) def.properties.emplace_back(QV_TRY(d.read_u64()));
        break;
      }
      default: def.unique = QV_TRY(d.read_bool()); break;
    }
    return {};
  }));
  QV_CHECK(cbor::require_fields(seen, kNames, 0b01111));
  return def;
}

cbor::DecodeResult<IndexEntryRef> read_entry(cbor::Decoder& d) {
  static constexpr std::string_view kNames[] = {"definition", "state", "diagnostic", "runtime"};
  auto entry = IndexEntryRef::make();
  const cbor::FieldMask seen = QV_TRY(cbor::read_fields(d, kNames, [&](std::size_t f) -> cbor::DecodeResult<void> {
    switch (f) {
      case 0: entry->definition = QV_TRY(read_definition(d)); break;
      case 1: entry->state = static_cast<DerivedIndexState>(QV_TRY(read_unit_enum(d, kDerivedIndexStateNames))); break;
      case 2:
        if (!QV_TRY(take_absent(d))) entry->diagnostic = std::string(QV_TRY(d.read_text()));
        break;
      default:
        if (!QV_TRY(take_absent(d))) entry->runtime = QV_TRY(RuntimeIndex::deserialize(d));
        break;
    }
    return {};
  }));
  QV_CHECK(cbor::require_fields(seen, kNames, 0b0011));
  return entry;
}

cbor::DecodeResult<EmbeddingIndexDefinition> read_embedding(cbor::Decoder& d) {
  static constexpr std::string_view kNames[] = {"name", "label", "source_property", "target_property", "model"};
  EmbeddingIndexDefinition e;
  const cbor::FieldMask seen = QV_TRY(cbor::read_fields(d, kNames, [&](std::size_t f) -> cbor::DecodeResult<void> {
    switch (f) {
      case 0: e.name = std::string(QV_TRY(d.read_text())); break;
      case 1: e.label = LabelId(QV_TRY(d.read_u64())); break;
      case 2: e.source_property = PropertyId(QV_TRY(d.read_u64())); break;
      case 3: e.target_property = PropertyId(QV_TRY(d.read_u64())); break;
      default: e.model = std::string(QV_TRY(d.read_text())); break;
    }
    return {};
  }));
  QV_CHECK(cbor::require_fields(seen, kNames, 0b11111));
  return e;
}

}  // namespace

Result<void> IndexCatalog::serialize(cbor::Encoder& enc) const {
  QV_CHECK(enc.write_map_head(5));
  QV_CHECK(enc.write_text("entries"));
  QV_CHECK(enc.write_map_head(entries_.size()));
  for (const auto& [name, e] : entries_) {
    QV_CHECK(enc.write_text(name));
    QV_CHECK(enc.write_map_head(4));
    QV_CHECK(enc.write_text("definition"));
    QV_CHECK(write_definition(enc, e->definition));
    QV_CHECK(enc.write_field("state", derived_index_state_name(e->state)));
    QV_CHECK(enc.write_field("diagnostic", e->diagnostic));
    QV_CHECK(enc.write_text("runtime"));
    if (e->runtime) {
      QV_CHECK(e->runtime->serialize(enc));
    } else {
      QV_CHECK(enc.write_null());
    }
  }
  QV_CHECK(enc.write_text("embeddings"));
  QV_CHECK(enc.write_map_head(embeddings_.size()));
  for (const auto& [name, em] : embeddings_) {
    QV_CHECK(enc.write_text(name));
    QV_CHECK(enc.write_map_head(5));
    QV_CHECK(enc.write_field("name", em.name));
    QV_CHECK(enc.write_field("label", em.label.value));
    QV_CHECK(enc.write_field("source_property", em.source_property.value));
    QV_CHECK(enc.write_field("target_property", em.target_property.value));
    QV_CHECK(enc.write_field("model", em.model));
  }
  QV_CHECK(enc.write_text("profile"));
  if (profile_) {
    QV_CHECK(profile_->encode(enc));
  } else {
    QV_CHECK(enc.write_null());
  }
  QV_CHECK(enc.write_text("vector_columns"));
  QV_CHECK(enc.write_map_head(vector_columns_.size()));
  for (const auto& [p, col] : vector_columns_) {
    QV_CHECK(enc.write_uint(p.value));
    QV_CHECK(col->encode(enc));
  }
  QV_CHECK(enc.write_text("semantic_built_slots"));
  QV_CHECK(enc.write_map_head(semantic_built_slots_.size()));
  for (const auto& [p, n] : semantic_built_slots_) {
    QV_CHECK(enc.write_uint(p.value));
    QV_CHECK(enc.write_uint(n));
  }
  return {};
}

cbor::DecodeResult<IndexCatalog> IndexCatalog::deserialize(cbor::Decoder& d) {
  static constexpr std::string_view kNames[] = {"entries", "embeddings", "profile", "vector_columns",
                                                "semantic_built_slots"};
  IndexCatalog c;
  const cbor::FieldMask seen = QV_TRY(cbor::read_fields(d, kNames, [&](std::size_t f) -> cbor::DecodeResult<void> {
    switch (f) {
      case 0:
        return read_map_entries(d, [&]() -> cbor::DecodeResult<void> {
          std::string name(QV_TRY(d.read_text()));
          c.entries_.insert_or_assign(std::move(name), QV_TRY(read_entry(d)));
          return {};
        });
      case 1:
        return read_map_entries(d, [&]() -> cbor::DecodeResult<void> {
          std::string name(QV_TRY(d.read_text()));
          c.embeddings_.insert_or_assign(std::move(name), QV_TRY(read_embedding(d)));
          return {};
        });
      case 2:
        if (!QV_TRY(take_absent(d))) c.profile_ = QV_TRY(EmbeddingProfile::decode(d));
        return {};
      case 3:
        return read_map_entries(d, [&]() -> cbor::DecodeResult<void> {
          const PropertyId p(QV_TRY(d.read_u64()));
          c.vector_columns_.insert_or_assign(p, Rc<VectorIndex>::make(QV_TRY(VectorIndex::decode(d))));
          return {};
        });
      default:
        return read_map_entries(d, [&]() -> cbor::DecodeResult<void> {
          const PropertyId p(QV_TRY(d.read_u64()));
          c.semantic_built_slots_.insert_or_assign(p, QV_TRY(d.read_u64()));
          return {};
        });
    }
  }));
  QV_CHECK(cbor::require_fields(seen, kNames, 0b01011));
  return c;
}

}  // namespace qv::graph

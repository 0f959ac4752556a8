#include "graph/index/vector/embedding_profile.h"

#include <optional>

#include "types/blake3_hash.h"
#include "graph/index/vector/vector_column.h"

namespace qv::graph {

namespace cbor = types::cbor;
using types::ErrorCode;

namespace {

void push_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

constexpr std::string_view kProfileFields[] = {"model_hash", "tokenizer_hash", "dimension",   "dtype",
                                               "normalized", "similarity",     "profile_hash"};
constexpr cbor::FieldMask kAllProfileFields = 0x7F;

cbor::DecodeResult<Digest32> digest_from(std::vector<std::uint8_t> bytes) {
  if (bytes.size() != 32) return cbor::fail_decode(cbor::invalid_length(bytes.size(), "an array of length 32"));
  Digest32 out;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Strips the tags in front of a buffered item.
const cbor::Item& untagged(const cbor::Item& it) {
  const cbor::Item* p = &it;
  while (p->is(cbor::Item::Kind::Tag)) p = &p->tagged();
  return *p;
}

template <typename E, std::size_t N>
cbor::DecodeResult<E> stream_unit_enum(cbor::Decoder& d, const std::string_view (&names)[N]) {
  const cbor::Header h = QV_TRY(d.pull_untagged());
  if (h.kind == cbor::Header::Kind::Text) {
    const std::size_t v = QV_TRY(cbor::variant_index(QV_TRY(d.read_string_body(h)), names));
    return static_cast<E>(v);
  }
  if (h.kind == cbor::Header::Kind::Map) {
    // {name: item}: the form of a variant with content; the content is dropped.
    cbor::Decoder::Seq seq = QV_TRY(d.begin_container(h));
    if (QV_TRY(d.next(seq))) {
      const std::size_t v = QV_TRY(cbor::variant_index(QV_TRY(d.read_str_or_bytes()), names));
      QV_CHECK(d.skip());
      if (!QV_TRY(d.next(seq))) return static_cast<E>(v);
    }
    return cbor::fail_decode(
        cbor::invalid_value(cbor::Unexpected::simple(cbor::Unexpected::Kind::Map), "map with a single key"));
  }
  return cbor::fail_decode(cbor::invalid_type(h.unexpected(), "enum"));
}

template <typename E, std::size_t N>
cbor::DecodeResult<E> item_unit_enum(const cbor::Item& raw, const std::string_view (&names)[N]) {
  const cbor::Item& it = untagged(raw);
  if (it.is(cbor::Item::Kind::Text)) return static_cast<E>(QV_TRY(cbor::variant_index(it.str(), names)));
  if (!it.is(cbor::Item::Kind::Map)) return cbor::fail_decode(cbor::invalid_type(it.unexpected(), "string or map"));
  const cbor::ItemVariant v = QV_TRY(cbor::item_enum(it, names));
  return static_cast<E>(v.index);
}

}  // namespace

types::Result<void> write_enum(cbor::Encoder& enc, EmbeddingDType t) { return enc.write_text(name_of(t)); }
types::Result<void> write_enum(cbor::Encoder& enc, Similarity s) { return enc.write_text(name_of(s)); }
cbor::DecodeResult<EmbeddingDType> read_dtype(cbor::Decoder& d) {
  return stream_unit_enum<EmbeddingDType>(d, kEmbeddingDTypeNames);
}
cbor::DecodeResult<Similarity> read_similarity(cbor::Decoder& d) {
  return stream_unit_enum<Similarity>(d, kSimilarityNames);
}
cbor::DecodeResult<EmbeddingDType> item_dtype(const cbor::Item& it) {
  return item_unit_enum<EmbeddingDType>(it, kEmbeddingDTypeNames);
}
cbor::DecodeResult<Similarity> item_similarity(const cbor::Item& it) {
  return item_unit_enum<Similarity>(it, kSimilarityNames);
}

Digest32 embedding_profile_digest(const EmbeddingProfile& p) {
  std::vector<std::uint8_t> input;
  input.reserve(71);
  input.insert(input.end(), p.model_hash.begin(), p.model_hash.end());
  input.insert(input.end(), p.tokenizer_hash.begin(), p.tokenizer_hash.end());
  push_varint(input, p.dimension);
  input.push_back(static_cast<std::uint8_t>(p.dtype));
  input.push_back(p.normalized ? 1 : 0);
  input.push_back(static_cast<std::uint8_t>(p.similarity));
  types::Blake3 h;
  h.update(input.data(), input.size());
  Digest32 out;
  h.finalize(out);
  return out;
}

types::Result<EmbeddingProfile> EmbeddingProfile::new_(const Digest32& model_hash, const Digest32& tokenizer_hash,
                                                       std::uint32_t dimension, EmbeddingDType dtype, bool normalized,
                                                       Similarity similarity) {
  if (dimension == 0) return types::fail(ErrorCode::EmbeddingProfileMismatch, "embedding dimension must be positive");
  EmbeddingProfile p{model_hash, tokenizer_hash, dimension, dtype, normalized, similarity, {}};
  p.profile_hash = embedding_profile_digest(p);
  return p;
}

types::Result<void> EmbeddingProfile::validate() const {
  const EmbeddingProfile fresh = QV_TRY(new_(model_hash, tokenizer_hash, dimension, dtype, normalized, similarity));
  if (fresh.profile_hash != profile_hash)
    return types::fail(ErrorCode::EmbeddingProfileMismatch, "embedding profile hash is invalid");
  return {};
}

types::Result<std::vector<std::uint16_t>> EmbeddingProfile::quantize(std::span<const float> coordinates) const {
  QV_CHECK(validate());
  const VectorIndex column = QV_TRY(VectorIndex::new_with_dtype(dimension, similarity, dtype));
  return column.quantize(coordinates);
}

types::Result<void> EmbeddingProfile::encode(cbor::Encoder& enc) const {
  QV_CHECK(enc.write_map_head(7));
  QV_CHECK(enc.write_field("model_hash", cbor::ByteArray{model_hash}));
  QV_CHECK(enc.write_field("tokenizer_hash", cbor::ByteArray{tokenizer_hash}));
  QV_CHECK(enc.write_field("dimension", dimension));
  QV_CHECK(enc.write_text("dtype"));
  QV_CHECK(write_enum(enc, dtype));
  QV_CHECK(enc.write_field("normalized", normalized));
  QV_CHECK(enc.write_text("similarity"));
  QV_CHECK(write_enum(enc, similarity));
  return enc.write_field("profile_hash", cbor::ByteArray{profile_hash});
}

cbor::DecodeResult<EmbeddingProfile> EmbeddingProfile::decode(cbor::Decoder& d) {
  EmbeddingProfile p;
  const cbor::FieldMask seen =
      QV_TRY(cbor::read_fields(d, kProfileFields, [&](std::size_t f) -> cbor::DecodeResult<void> {
        switch (f) {
          case 0: p.model_hash = QV_TRY(digest_from(QV_TRY(cbor::read_byte_array(d)))); break;
          case 1: p.tokenizer_hash = QV_TRY(digest_from(QV_TRY(cbor::read_byte_array(d)))); break;
          case 2: p.dimension = QV_TRY(d.read_u32()); break;
          case 3: p.dtype = QV_TRY(read_dtype(d)); break;
          case 4: p.normalized = QV_TRY(d.read_bool()); break;
          case 5: p.similarity = QV_TRY(read_similarity(d)); break;
          default: p.profile_hash = QV_TRY(digest_from(QV_TRY(cbor::read_byte_array(d)))); break;
        }
        return {};
      }));
  QV_CHECK(cbor::require_fields(seen, kProfileFields, kAllProfileFields));
  return p;
}

namespace {

cbor::DecodeResult<void> profile_field_from_item(EmbeddingProfile& p, std::size_t f, const cbor::Item& raw) {
  const cbor::Item& v = untagged(raw);
  switch (f) {
    case 0: p.model_hash = QV_TRY(digest_from(QV_TRY(cbor::item_byte_array(v)))); break;
    case 1: p.tokenizer_hash = QV_TRY(digest_from(QV_TRY(cbor::item_byte_array(v)))); break;
    case 2: p.dimension = QV_TRY(cbor::item_u32(v)); break;
    case 3: p.dtype = QV_TRY(item_dtype(v)); break;
    case 4:
      if (!v.is(cbor::Item::Kind::Bool)) return cbor::fail_decode(cbor::custom("expected bool"));
      p.normalized = v.boolean_value();
      break;
    case 5: p.similarity = QV_TRY(item_similarity(v)); break;
    default: p.profile_hash = QV_TRY(digest_from(QV_TRY(cbor::item_byte_array(v)))); break;
  }
  return {};
}

}  // namespace

cbor::DecodeResult<EmbeddingProfile> EmbeddingProfile::from_item(const cbor::Item& raw) {
  const cbor::Item& it = untagged(raw);
  EmbeddingProfile p;
  if (it.is(cbor::Item::Kind::Array)) {
    const auto elems = QV_TRY(cbor::item_tuple(it, 7, "struct EmbeddingProfile with 7 elements"));
    for (std::size_t f = 0; f < 7; ++f) QV_CHECK(profile_field_from_item(p, f, elems[f]));
    return p;
  }
  const cbor::FieldMask seen = QV_TRY(cbor::item_fields(
      it, kProfileFields, "struct EmbeddingProfile",
      [&](std::size_t f, const cbor::Item& v) { return profile_field_from_item(p, f, v); }, true));
  QV_CHECK(cbor::require_fields(seen, kProfileFields, kAllProfileFields));
  return p;
}

// ---------------------------------------------------------------------------
// Vector change lists

namespace {

constexpr std::string_view kMutationVariants[] = {"Upsert", "Remove"};
constexpr std::string_view kUpsertFields[] = {"property", "entity_id", "coordinates", "revision"};
constexpr std::string_view kRemoveFields[] = {"property", "entity_id", "revision"};

cbor::DecodeResult<std::vector<std::uint16_t>> item_words(const cbor::Item& raw) {
  const auto elems = QV_TRY(cbor::item_array(untagged(raw)));
  std::vector<std::uint16_t> out;
  out.reserve(elems.size());
  for (const cbor::Item& e : elems) out.push_back(QV_TRY(cbor::item_u16(untagged(e))));
  return out;
}

cbor::DecodeResult<ResolvedVectorMutation> mutation_body(ResolvedVectorMutation::Kind kind, const cbor::Item& raw) {
  const cbor::Item& it = untagged(raw);
  ResolvedVectorMutation m;
  m.kind = kind;
  const bool upsert = kind == ResolvedVectorMutation::Kind::Upsert;
  const cbor::Names names = upsert ? cbor::Names(kUpsertFields) : cbor::Names(kRemoveFields);
  auto field = [&](std::size_t f, const cbor::Item& rawv) -> cbor::DecodeResult<void> {
    const cbor::Item& v = untagged(rawv);
    const std::string_view name = names[f];
    if (name == "property") {
      m.property = types::PropertyId(QV_TRY(cbor::item_u64(v)));
    } else if (name == "entity_id") {
      m.entity_id = QV_TRY(cbor::item_u64(v));
    } else if (name == "coordinates") {
      m.coordinates = QV_TRY(item_words(v));
    } else {
      m.revision = QV_TRY(cbor::item_u64(v));
    }
    return {};
  };
  if (it.is(cbor::Item::Kind::Array)) {
    const auto elems =
        QV_TRY(cbor::item_tuple(it, names.size(),
                                upsert ? "struct variant ResolvedVectorMutation::Upsert with 4 elements"
                                       : "struct variant ResolvedVectorMutation::Remove with 3 elements"));
    for (std::size_t f = 0; f < names.size(); ++f) QV_CHECK(field(f, elems[f]));
    return m;
  }
  const cbor::FieldMask seen = QV_TRY(cbor::item_fields(
      it, names,
      upsert ? "struct variant ResolvedVectorMutation::Upsert" : "struct variant ResolvedVectorMutation::Remove", field,
      true));
  QV_CHECK(cbor::require_fields(seen, names, upsert ? 0xF : 0x7));
  return m;
}

}  // namespace

types::Result<void> write_vector_mutations(cbor::Encoder& enc, std::span<const ResolvedVectorMutation> list) {
  QV_CHECK(enc.write_text("vectors"));
  QV_CHECK(enc.write_array_head(list.size()));
  for (const ResolvedVectorMutation& m : list) {
    QV_CHECK(enc.write_map_head(1));
    if (m.kind == ResolvedVectorMutation::Kind::Upsert) {
      QV_CHECK(enc.write_text("Upsert"));
      QV_CHECK(enc.write_map_head(4));
      QV_CHECK(enc.write_field("property", m.property.value));
      QV_CHECK(enc.write_field("entity_id", m.entity_id));
      QV_CHECK(enc.write_text("coordinates"));
      QV_CHECK(enc.write_array_head(m.coordinates.size()));
      for (const std::uint16_t w : m.coordinates) QV_CHECK(enc.write_uint(w));
    } else {
      QV_CHECK(enc.write_text("Remove"));
      QV_CHECK(enc.write_map_head(3));
      QV_CHECK(enc.write_field("property", m.property.value));
      QV_CHECK(enc.write_field("entity_id", m.entity_id));
    }
    QV_CHECK(enc.write_field("revision", m.revision));
  }
  return {};
}

cbor::DecodeResult<std::vector<ResolvedVectorMutation>> read_vector_mutations(const cbor::Item& raw) {
  const auto elems = QV_TRY(cbor::item_array(untagged(raw)));
  std::vector<ResolvedVectorMutation> out;
  out.reserve(elems.size());
  for (const cbor::Item& e : elems) {
    const cbor::Item& it = untagged(e);
    if (!it.is(cbor::Item::Kind::Map))
      return cbor::fail_decode(cbor::invalid_type(it.unexpected(), "enum ResolvedVectorMutation"));
    const cbor::ItemVariant v = QV_TRY(cbor::item_enum(it, kMutationVariants));
    if (v.payload == nullptr)
      return cbor::fail_decode(
          cbor::invalid_type(cbor::Unexpected::simple(cbor::Unexpected::Kind::UnitVariant), "struct variant"));
    out.push_back(QV_TRY(mutation_body(static_cast<ResolvedVectorMutation::Kind>(v.index), *v.payload)));
  }
  return out;
}

}  // namespace qv::graph

#include "graph/index/vector/vector_column.h"

#include <cmath>

#include "graph/persistent/map_key.h"

namespace qv::graph {

namespace cbor = types::cbor;
using types::ErrorCode;

namespace {

// The words [first, end) of a row, when they lie inside the stored words.
bool row_range(std::uint64_t row, std::uint64_t dimension, std::uint64_t words, std::uint64_t& first,
               std::uint64_t& end) noexcept {
  return !__builtin_mul_overflow(row, dimension, &first) && !__builtin_add_overflow(first, dimension, &end) &&
         end <= words;
}

}  // namespace

types::Result<void> normalize_cosine(std::span<float> v) {
  float sum = -0.0f;
  for (const float c : v) {
    const float sq = c * c;
    sum += sq;
  }
  const float norm = std::sqrt(sum);
  if (!(norm > 1.1920929e-7f)) return types::fail(ErrorCode::EmbeddingProfileMismatch, "cosine vector has zero norm");
  for (float& c : v) c = c / norm;
  return {};
}

types::Result<VectorIndex> VectorIndex::new_with_dtype(std::uint64_t dimension, Similarity similarity,
                                                       EmbeddingDType dtype) {
  if (dimension == 0) return types::fail(ErrorCode::EmbeddingProfileMismatch, "vector dimension must be positive");
  return VectorIndex(dimension, similarity, dtype);
}

types::Result<std::vector<std::uint16_t>> VectorIndex::quantize(std::span<const float> coordinates) const {
  bool ok = coordinates.size() == dimension_;
  for (const float c : coordinates) ok = ok && is_finite_f32(c);
  if (!ok)
    return types::fail(ErrorCode::EmbeddingProfileMismatch,
                       "vector dimension or coordinate is incompatible with the embedding profile");
  std::vector<float> v(coordinates.begin(), coordinates.end());
  if (similarity_ == Similarity::Cosine) QV_CHECK(normalize_cosine(v));
  std::vector<std::uint16_t> words;
  words.reserve(v.size());
  for (const float c : v) words.push_back(f32_to_word(dtype_, c));
  return words;
}

std::optional<std::uint64_t> VectorIndex::row_of(std::uint64_t entity_id) const noexcept {
  const std::uint64_t* r = rows_.get(map_key(0, entity_id));
  if (r == nullptr) return std::nullopt;
  return *r;
}

types::Result<void> VectorIndex::upsert_quantized(std::uint64_t entity_id, std::span<const std::uint16_t> words,
                                                  std::uint64_t version) {
  bool ok = words.size() == dimension_;
  for (const std::uint16_t w : words) ok = ok && word_is_finite(dtype_, w);
  if (!ok)
    return types::fail(ErrorCode::EmbeddingProfileMismatch,
                       "quantized vector is incompatible with the embedding profile");
  if (const std::optional<std::uint64_t> row = row_of(entity_id)) {
    std::uint64_t offset = 0;
    std::uint64_t end = 0;
    if (__builtin_mul_overflow(*row, dimension_, &offset) || __builtin_add_overflow(offset, dimension_, &end))
      return types::fail(ErrorCode::ResultBudgetExceeded, "vector offset overflow");
    if (end > values_.len() || *row >= versions_.len() || *row >= active_.len())
      return types::fail(ErrorCode::Internal, "vector row points outside its matrix");
    for (std::uint64_t i = 0; i < dimension_; ++i) {
      if (!values_.replace(offset + i, words[i]))
        return types::fail(ErrorCode::Internal, "vector row points outside its matrix");
    }
    (void)versions_.replace(*row, version);
    (void)active_.replace(*row, true);
    return {};
  }
  const std::uint64_t row = entity_ids_.len();
  entity_ids_.push(entity_id);
  for (const std::uint16_t w : words) values_.push(w);
  versions_.push(version);
  active_.push(true);
  rows_.insert_cow(map_key(0, entity_id), row);
  return {};
}

void VectorIndex::remove(std::uint64_t entity_id, std::uint64_t version) {
  const std::optional<std::uint64_t> row = row_of(entity_id);
  if (!row) return;
  (void)active_.replace(*row, false);
  (void)versions_.replace(*row, version);
}

std::uint64_t VectorIndex::len() const {
  std::uint64_t n = 0;
  for (const bool a : active_) n += a ? 1 : 0;
  return n;
}

const std::uint16_t* VectorIndex::row_words(std::uint64_t row) const noexcept {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  if (dimension_ == 0 || !row_range(row, dimension_, values_.len(), first, end)) return nullptr;
  if (first % PagedVec<std::uint16_t>::kPageCapacity + dimension_ > PagedVec<std::uint16_t>::kPageCapacity)
    return nullptr;
  const std::uint16_t* w0 = values_.get(first);
  // Stored words are contiguous within their page; a fill value is not.
  if (w0 == nullptr || values_.get(end - 1) != w0 + (dimension_ - 1)) return nullptr;
  return w0;
}

void VectorIndex::widen(const std::uint16_t* w, float* out) const noexcept {
  if (dtype_ == EmbeddingDType::F16) {
    for (std::uint64_t i = 0; i < dimension_; ++i) out[i] = f16_to_f32(w[i]);
  } else {
    for (std::uint64_t i = 0; i < dimension_; ++i) out[i] = bf16_to_f32(w[i]);
  }
}

bool VectorIndex::vector_into(std::uint64_t row, float* out) const {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  if (!row_range(row, dimension_, values_.len(), first, end)) return false;
  if (dimension_ == 0) return true;
  if (const std::uint16_t* w = row_words(row)) {
    widen(w, out);
    return true;
  }
  for (std::uint64_t i = 0; i < dimension_; ++i) {
    const std::uint16_t* w = values_.get(first + i);
    if (w == nullptr) return false;
    out[i] = word_to_f32(dtype_, *w);
  }
  return true;
}

std::optional<std::vector<float>> VectorIndex::vector(std::uint64_t row) const {
  // The stored words bound the allocation, not a dimension read from storage.
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  if (!row_range(row, dimension_, values_.len(), first, end)) return std::nullopt;
  std::vector<float> out(dimension_);
  if (!vector_into(row, out.data())) return std::nullopt;
  return out;
}

types::Result<void> VectorIndex::encode(cbor::Encoder& enc) const {
  QV_CHECK(enc.write_map_head(8));
  QV_CHECK(enc.write_field("dimension", dimension_));
  QV_CHECK(enc.write_text("similarity"));
  QV_CHECK(write_enum(enc, similarity_));
  QV_CHECK(enc.write_text("dtype"));
  QV_CHECK(write_enum(enc, dtype_));
  QV_CHECK(enc.write_field("entity_ids", entity_ids_));
  QV_CHECK(enc.write_field("values", values_));
  QV_CHECK(enc.write_field("versions", versions_));
  QV_CHECK(enc.write_field("active", active_));
  return enc.write_field("rows", rows_);
}

cbor::DecodeResult<VectorIndex> VectorIndex::decode(cbor::Decoder& d) {
  static constexpr std::string_view kOrder[] = {"dimension", "similarity", "dtype",  "entity_ids",
                                                "values",    "versions",   "active", "rows"};
  VectorIndex v(1, Similarity::Cosine, EmbeddingDType::F16);
  const cbor::FieldMask seen = QV_TRY(cbor::read_fields(d, kOrder, [&](std::size_t f) -> cbor::DecodeResult<void> {
    switch (f) {
      case 0: v.dimension_ = QV_TRY(d.read_u64()); break;
      case 1: v.similarity_ = QV_TRY(read_similarity(d)); break;
      case 2: v.dtype_ = QV_TRY(read_dtype(d)); break;
      case 3: v.entity_ids_ = QV_TRY(PagedVec<std::uint64_t>::deserialize(d)); break;
      case 4: v.values_ = QV_TRY(PagedVec<std::uint16_t>::deserialize(d)); break;
      case 5: v.versions_ = QV_TRY(PagedVec<std::uint64_t>::deserialize(d)); break;
      case 6: v.active_ = QV_TRY(PagedVec<bool>::deserialize(d)); break;
      default: v.rows_ = QV_TRY(PersistentMap<std::uint64_t>::deserialize(d)); break;
    }
    return {};
  }));
  QV_CHECK(cbor::require_fields(seen, kOrder, 0xFF));
  return v;
}

}  // namespace qv::graph

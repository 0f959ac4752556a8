#include "gpu/accelerator/index_upload.h"

#include <bit>

#include "graph/index/definitions.h"
#include "graph/index/vector/vector_types.h"
#include "types/saturating.h"

namespace qv::gpu {

using types::ErrorCode;
using types::fail;
using types::Result;

namespace {

types::Error corrupt(std::string_view message) { return types::Error(ErrorCode::CorruptStorage, std::string(message)); }

// Uploaded and let go at once: only its bytes stay counted (and, off a
// paged Metal device, the tensor in the owner list).
template <typename T>
Result<void> counted(TensorUpload& up, std::span<const T> data, tensor::DType dtype, bool required = false) {
  OptTensor t = QV_TRY(up.optional<T>(data, dtype));
  if (required && !t) return fail(corrupt("required resident tensor cannot be empty"));
  return {};
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The words of every block of kVectorBlockRows rows coordinate by
// coordinate, the block's rows side by side (rows past the last one zero),
// so that a kernel scoring a block reads each coordinate of all its rows
// in one run.
std::vector<std::uint16_t> interleaved_vector_words(const std::vector<std::uint16_t>& words, std::uint64_t rows,
                                                    std::uint64_t d) {
  constexpr std::uint64_t B = kVectorBlockRows;
  std::vector<std::uint16_t> out(interleaved_vector_word_count(rows, d), 0);
  for (std::uint64_t r = 0; r < rows; ++r) {
    std::uint16_t* to = out.data() + r / B * d * B + r % B;
    const std::uint16_t* from = words.data() + r * d;
    for (std::uint64_t t = 0; t < d; ++t) to[t * B] = from[t];
  }
  return out;
}

Result<VectorColumn> upload_vector_column(TensorUpload& up, const graph::VectorDeviceImage& v,
                                          const graph::EmbeddingProfile& profile, const graph::IdRowMap& node_rows,
                                          const graph::IdRowMap& edge_rows) {
  const std::uint64_t rows = v.entity_ids.size();
  std::uint64_t words = 0;
  if (__builtin_mul_overflow(rows, v.dimension, &words)) return fail(corrupt("canonical vector image shape overflow"));
  bool ok = v.dimension != 0 && v.values.size() == words && v.versions.size() == rows && v.active.size() == rows &&
            v.dimension == profile.dimension && v.dtype == profile.dtype && v.similarity == profile.similarity;
  for (std::uint8_t a : v.active) ok = ok && a <= 1;
  if (!ok) return fail(corrupt("canonical vector image is structurally inconsistent with its profile"));
  VectorColumn c;
  for (std::uint64_t r = 0; r < rows; ++r) {
    if (r > UINT32_MAX) return fail(ErrorCode::ResultBudgetExceeded, "vector row exceeds u32");
    c.positions.insert_cow(graph::id_row_key(v.entity_ids[r]), static_cast<std::uint32_t>(r));
  }
  if (c.positions.len() != rows) return fail(corrupt("canonical vector image contains duplicate entity IDs"));
  c.order_keys = QV_TRY(up.u64_order_keys(std::span<const std::uint64_t>(v.entity_ids)));
  const graph::IdRowMap& map = v.property == graph::kSemanticRelationshipsProperty ? edge_rows : node_rows;
  std::vector<std::uint32_t> entity_rows(rows);
  std::vector<std::uint8_t> present(rows);
  for (std::uint64_t r = 0; r < rows; ++r) {
    if (auto row = graph::stable_id_row(map, v.entity_ids[r])) entity_rows[r] = *row, present[r] = 1;
  }
  c.entity_rows = QV_TRY(up.optional<std::uint32_t>(entity_rows, tensor::DType::U32));
  c.present = QV_TRY(up.optional<std::uint8_t>(present, tensor::DType::U8));
  const tensor::DType word_type = v.dtype == graph::EmbeddingDType::F16 ? tensor::DType::F16 : tensor::DType::BF16;
  c.values = QV_TRY(up.optional<std::uint16_t>(interleaved_vector_words(v.values, rows, v.dimension), word_type));
  std::vector<float> norms(rows);
  for (std::uint64_t r = 0; r < rows; ++r) {
    float sum = -0.0f;
    for (std::uint64_t k = 0; k < v.dimension; ++k) {
      const float x = graph::word_to_f32(v.dtype, v.values[r * v.dimension + k]);
      sum += x * x;
    }
    norms[r] = sum;
  }
  c.squared_norms = QV_TRY(up.optional<float>(norms, tensor::DType::F32));
  c.versions = QV_TRY(up.u64_bits(v.versions));
  c.active = QV_TRY(up.optional<std::uint8_t>(v.active, tensor::DType::U8));
  c.dimension = v.dimension;
  c.rows = rows;
  c.similarity = static_cast<std::uint8_t>(v.similarity);
  c.dtype = static_cast<std::uint8_t>(v.dtype);
  return c;
}

Result<AnnIndex> upload_ann(TensorUpload& up, const graph::IvfPqDeviceImage& p,
                            const graph::VectorDeviceImage& column) {
  const graph::IvfPqConfig& cfg = p.config;
  const std::uint64_t d = p.dimension, m = cfg.subquantizers;
  const std::uint64_t lists = d == 0 ? 0 : p.coarse_values.size() / d;
  const std::uint64_t n = p.rows.size();
  std::uint64_t coarse = 0;
  bool ok = d == column.dimension && p.similarity == column.similarity && cfg.size_class_version == 1 && lists != 0 &&
            lists == cfg.coarse_centroids && m >= 1 && m <= d && cfg.bits_per_code >= 1 && cfg.bits_per_code <= 8 &&
            cfg.probes >= 1 && cfg.probes <= lists && cfg.candidate_budget != 0 && cfg.iterations != 0 &&
            p.codebook_offsets.size() == m + 1 && p.list_offsets.size() == lists + 1 && p.built_versions.size() == n &&
            !__builtin_mul_overflow(lists, d, &coarse) && coarse == p.coarse_values.size();
  if (!ok) return fail(corrupt("resident IVF-PQ image is structurally inconsistent"));
  std::uint64_t code_count = 0;
  if (__builtin_mul_overflow(n, m, &code_count)) return fail(corrupt("resident PQ code shape overflow"));
  if (p.codes.size() != code_count) return fail(corrupt("resident IVF-PQ image is structurally inconsistent"));
  const auto& so = p.codebook_offsets;
  const auto& co = p.centroid_offsets;
  ok = co.size() == (so.empty() ? 1 : std::uint64_t{so.back()} + 1) && !co.empty() &&
       p.centroid_values.size() == co.back() && p.list_positions.size() == p.list_offsets.back();
  for (std::uint64_t i = 0; ok && i < n; ++i) {
    ok = p.rows[i] < column.entity_ids.size() && (i == 0 || p.rows[i - 1] < p.rows[i]);
  }
  for (std::uint32_t pos : p.list_positions) ok = ok && pos < n;
  if (!ok) return fail(corrupt("resident IVF-PQ offsets or row references are invalid"));
  for (std::uint64_t j = 0; j < m; ++j) {
    const std::uint64_t width = types::sat_mul(d, j + 1) / m - types::sat_mul(d, j) / m;
    bool shape = so[j] < so[j + 1];
    for (std::uint64_t k = so[j]; shape && k < so[j + 1]; ++k) {
      shape = k + 1 < co.size() && (co[k + 1] > co[k] ? co[k + 1] - co[k] : 0) == width;
    }
    if (!shape) return fail(corrupt("resident PQ codebook has an invalid subspace shape"));
    for (std::uint64_t i = 0; i < n; ++i) {
      if (p.codes[i * m + j] >= so[j + 1] - so[j])
        return fail(corrupt("resident PQ code references an invalid centroid"));
    }
  }
  AnnIndex a;
  a.coarse_centroids = QV_TRY(up.optional<float>(p.coarse_values, tensor::DType::F32));
  QV_CHECK(counted<std::uint32_t>(up, so, tensor::DType::U32, true));
  QV_CHECK(counted<std::uint32_t>(up, co, tensor::DType::U32, true));
  a.subspace_offsets = so;
  a.codebook_offsets = co;
  a.codebooks = QV_TRY(up.optional<float>(p.centroid_values, tensor::DType::F32));
  a.row_references = QV_TRY(up.optional<std::uint32_t>(p.rows, tensor::DType::U32));
  a.row_versions = QV_TRY(up.u64_bits(p.built_versions));
  a.codes = QV_TRY(up.optional<std::uint8_t>(p.codes, tensor::DType::U8));
  a.list_offsets = QV_TRY(up.optional<std::uint32_t>(p.list_offsets, tensor::DType::U32));
  a.list_positions = QV_TRY(up.optional<std::uint32_t>(p.list_positions, tensor::DType::U32));
  // Active rows the index does not hold at their current version.
  for (std::uint64_t r = 0; r < column.active.size(); ++r) {
    if (!column.active[r]) continue;
    if (r > UINT32_MAX) return fail(ErrorCode::ResultBudgetExceeded, "stale vector row exceeds u32");
    a.stale_rows.insert(static_cast<std::uint32_t>(r));
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint32_t r = p.rows[i];
    if (r < column.versions.size() && p.built_versions[i] == column.versions[r]) a.stale_rows.erase(r);
  }
  const std::vector<std::uint32_t> stale(a.stale_rows.begin(), a.stale_rows.end());
  a.stale_positions = QV_TRY(up.optional<std::uint32_t>(stale, tensor::DType::U32));
  a.config = cfg;
  a.dimension = d;
  a.trained_lists = lists;
  a.build_generation = p.build_generation;
  return a;
}

}  // namespace

Result<UploadedIndexes> upload_indexes(TensorUpload& up, const execution::ResidentProjectImage& image,
                                       const graph::IdRowMap& node_rows, const graph::IdRowMap& edge_rows) {
  const graph::IndexDeviceImage& indexes = image.indexes;
  UploadedIndexes out;
  if (indexes.profile) {
    const graph::EmbeddingProfile& given = *indexes.profile;
    graph::EmbeddingProfile fresh = QV_TRY(graph::EmbeddingProfile::new_(
        given.model_hash, given.tokenizer_hash, given.dimension, given.dtype, given.normalized, given.similarity));
    if (fresh.profile_hash != given.profile_hash) {
      return fail(ErrorCode::EmbeddingProfileMismatch, "embedding profile hash is invalid");
    }
    QV_CHECK(counted<std::uint8_t>(up, given.model_hash, tensor::DType::U8));
    QV_CHECK(counted<std::uint8_t>(up, given.tokenizer_hash, tensor::DType::U8));
    QV_CHECK(counted<std::uint8_t>(up, given.profile_hash, tensor::DType::U8));
    const std::uint32_t dimension[] = {given.dimension};
    QV_CHECK(counted<std::uint32_t>(up, dimension, tensor::DType::U32));
  } else if (!indexes.vectors.empty()) {
    return fail(corrupt("canonical vector columns require one active embedding profile"));
  }
  std::map<types::PropertyId, const graph::VectorDeviceImage*> columns;
  for (const graph::VectorDeviceImage& v : indexes.vectors) {
    VectorColumn c = QV_TRY(upload_vector_column(up, v, *indexes.profile, node_rows, edge_rows));
    if (!out.vector_columns.emplace(v.property, std::move(c)).second) {
      return fail(corrupt("resident image contains duplicate canonical vector properties"));
    }
    columns.emplace(v.property, &v);
  }
  for (const graph::DerivedIndexDeviceImage& d : indexes.indexes) {
    QV_CHECK(counted<std::uint8_t>(up, bytes_of(d.name), tensor::DType::U8));
    if (d.kind != types::GraphIndexKind::Vector) {
      QV_CHECK(counted<std::uint32_t>(up, d.postings.key_offsets, tensor::DType::U32, true));
      QV_CHECK(counted<std::uint8_t>(up, d.postings.key_bytes, tensor::DType::U8));
      QV_CHECK(counted<std::uint32_t>(up, d.postings.posting_offsets, tensor::DType::U32, true));
      QV_CHECK(counted<std::uint32_t>(up, d.postings.posting_rows, tensor::DType::U32));
      continue;
    }
    if (!d.approximate) continue;
    auto column = columns.find(d.property);
    if (column == columns.end()) return fail(corrupt("ANN index has no canonical vector column"));
    AnnIndex a = QV_TRY(upload_ann(up, *d.approximate, *column->second));
    if (!out.ann_indexes.emplace(d.property, std::move(a)).second) {
      return fail(corrupt("resident image contains duplicate ANN vector properties"));
    }
  }
  return out;
}

}  // namespace qv::gpu

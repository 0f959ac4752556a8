#include "graph/semantic/semantic_vectors.h"

#include <algorithm>
#include <cmath>

namespace qv::graph {

using types::ErrorCode;
using types::Result;

namespace {

// Embeds the texts of one group and appends removals, then upserts.
Result<void> resolve_group(std::span<const SemanticText> group, types::PropertyId property, const TextEmbedding& model,
                           const VectorIndex& shape, std::uint64_t stamp, std::vector<ResolvedVectorMutation>& out) {
  std::vector<std::string> texts;
  std::vector<std::uint64_t> ids;
  for (const SemanticText& t : group) {
    if (!t.text) {
      out.push_back(ResolvedVectorMutation::remove(property, t.id, stamp));
    } else {
      texts.push_back(*t.text);
      ids.push_back(t.id);
    }
  }
  if (texts.empty()) return {};
  std::vector<std::vector<float>> vectors = QV_TRY(embed_complete_texts(model, texts));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    out.push_back(ResolvedVectorMutation::upsert(property, ids[i], QV_TRY(shape.quantize(vectors[i])), stamp));
  }
  return {};
}

Result<VectorIndex> quantizer_of(const EmbeddingProfile& profile) {
  QV_CHECK(profile.validate());
  return VectorIndex::new_with_dtype(profile.dimension, profile.similarity, profile.dtype);
}

}  // namespace

Result<std::vector<std::vector<float>>> embed_complete_texts(const TextEmbedding& model,
                                                             std::span<const std::string> texts) {
  const std::uint64_t dimension = model.profile().dimension;
  std::vector<std::string> windows;
  std::vector<std::size_t> ends;  // one past each text's last window
  ends.reserve(texts.size());
  for (const std::string& text : texts) {
    std::vector<std::string> own = QV_TRY(model.index_windows(text));
    if (own.empty()) {
      windows.push_back(text);
    } else {
      for (std::string& w : own) windows.push_back(std::move(w));
    }
    ends.push_back(windows.size());
  }
  if (windows.empty()) return std::vector<std::vector<float>>{};
  const std::vector<std::vector<float>> vectors = QV_TRY(model.embed_batch(windows));
  const bool shaped = vectors.size() == windows.size() &&
                      std::all_of(vectors.begin(), vectors.end(), [&](const auto& v) { return v.size() == dimension; });
  if (!shaped)
    return types::fail(ErrorCode::EmbeddingProfileMismatch, "embedding output shape differs from the active profile");

  std::vector<std::vector<float>> out;
  out.reserve(texts.size());
  std::vector<double> sum(dimension);
  std::size_t begin = 0;
  for (const std::size_t end : ends) {
    std::fill(sum.begin(), sum.end(), 0.0);
    for (std::size_t w = begin; w < end; ++w) {
      for (std::size_t k = 0; k < dimension; ++k) sum[k] += static_cast<double>(vectors[w][k]);
    }
    const double count = static_cast<double>(end - begin);
    std::vector<float> mean(dimension);
    for (std::size_t k = 0; k < dimension; ++k) mean[k] = static_cast<float>(sum[k] / count);
    if (model.profile().normalized) {
      double squared = 0.0;
      for (const float c : mean) squared += static_cast<double>(c) * static_cast<double>(c);
      if (squared > 0.0) {
        const double norm = std::sqrt(squared);
        for (float& c : mean) c = static_cast<float>(static_cast<double>(c) / norm);
      }
    }
    out.push_back(std::move(mean));
    begin = end;
  }
  return out;
}

Result<std::vector<ResolvedVectorMutation>> resolve_semantic_texts(const SemanticTexts& texts,
                                                                   const TextEmbedding& model, std::uint64_t stamp) {
  const VectorIndex shape = QV_TRY(quantizer_of(model.profile()));
  std::vector<ResolvedVectorMutation> out;
  QV_CHECK(resolve_group(texts.nodes, kSemanticNodesProperty, model, shape, stamp, out));
  QV_CHECK(resolve_group(texts.relationships, kSemanticRelationshipsProperty, model, shape, stamp, out));
  return out;
}

Result<std::vector<EmbeddingRow>> embedding_rows(const IndexGraph& graph, types::LabelId label,
                                                 types::PropertyId source, const TextEmbedding& model,
                                                 std::uint64_t stamp) {
  const VectorIndex shape = QV_TRY(quantizer_of(model.profile()));
  std::vector<std::uint64_t> ids;
  std::vector<std::string> texts;
  const std::uint64_t rows = std::min<std::uint64_t>(graph.node_rows(), std::uint64_t{1} << 32);
  for (std::uint64_t r = 0; r < rows; ++r) {
    const auto row = static_cast<std::uint32_t>(r);
    if (graph.node_is_deleted(row)) continue;
    const std::vector<types::LabelId> labels = graph.node_labels(row);
    if (std::find(labels.begin(), labels.end(), label) == labels.end()) continue;
    const std::optional<types::ScalarValue> v = graph.node_property(row, source);
    if (!v || v->is_null()) continue;
    if (v->kind() != types::ValueKind::String)
      return types::fail(ErrorCode::QueryType, "embedding source property contains a non-string value");
    ids.push_back(graph.node_id(row).value);
    texts.emplace_back(v->as_string().view());
  }
  const std::vector<std::vector<float>> vectors = QV_TRY(embed_complete_texts(model, texts));
  std::vector<EmbeddingRow> out;
  out.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto quantized = QV_TRY(shape.quantize(vectors[i]));
    out.push_back({ids[i], std::move(quantized), stamp});
  }
  return out;
}

}  // namespace qv::graph

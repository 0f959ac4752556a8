#include "graph/index/catalog.h"

#include <algorithm>

#include "graph/index/catalog_internal.h"

namespace qv::graph {

using catalog_detail::has_label;
using catalog_detail::reserved_name;
using types::ErrorCode;
using types::LabelId;
using types::PropertyId;
using types::Rc;
using types::Result;

namespace {

bool is_default_model(std::string_view model) noexcept {
  static constexpr std::string_view kDefault = "default";
  if (model.size() != kDefault.size()) return false;
  for (std::size_t i = 0; i < model.size(); ++i) {
    char c = model[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kDefault[i]) return false;
  }
  return true;
}

}  // namespace

bool IndexCatalog::embedding_profile_is_mutable() const noexcept {
  if (!embeddings_.empty() || !vector_columns_.empty()) return false;
  for (const auto& [name, e] : entries_) {
    if (e->definition.kind == GraphIndexKind::Vector) return false;
  }
  return true;
}

Result<void> IndexCatalog::activate_profile(const EmbeddingProfile& profile) {
  QV_CHECK(profile.validate());
  if (!profile_) {
    invalidate_optimizer_generation();
    profile_ = profile;
    return {};
  }
  if (*profile_ == profile) return {};
  if (!embedding_profile_is_mutable())
    return types::fail(ErrorCode::EmbeddingProfileImmutable,
                       "project embedding profile is fixed by vector data or an index");
  invalidate_optimizer_generation();
  profile_ = profile;
  return {};
}

Result<void> IndexCatalog::initialize_semantic(const EmbeddingProfile& profile) {
  QV_CHECK(activate_profile(profile));
  static constexpr std::pair<std::string_view, PropertyId> kAutomatic[] = {
      {kSemanticNodes, kSemanticNodesProperty}, {kSemanticRelationships, kSemanticRelationshipsProperty}};
  for (const auto& [name, property] : kAutomatic) {
    if (const IndexEntry* e = entry(name)) {
      if (e->definition.properties.size() != 1 || e->definition.properties[0] != property)
        return types::fail(ErrorCode::QueryType, "automatic semantic index name is reserved");
      continue;
    }
    VectorIndex column = QV_TRY(VectorIndex::new_with_dtype(profile.dimension, profile.similarity, profile.dtype));
    vector_columns_.insert_or_assign(property, Rc<VectorIndex>::make(std::move(column)));
    auto e = IndexEntryRef::make();
    e->definition = {std::string(name), GraphIndexKind::Vector, LabelId(UINT64_MAX), {property}, false};
    e->state = DerivedIndexState::Populating;
    entries_.emplace(std::string(name), std::move(e));
  }
  invalidate_optimizer_generation();
  return {};
}

Result<void> IndexCatalog::create_embedding_with_vector_population(const IndexGraph& graph,
                                                                   EmbeddingIndexDefinition def,
                                                                   const EmbeddingProfile& profile,
                                                                   std::vector<EmbeddingRow> rows, bool populate) {
  if (reserved_name(def.name)) return types::fail(ErrorCode::QueryType, "automatic semantic index name is reserved");
  QV_CHECK(activate_profile(profile));
  if (entries_.contains(def.name)) return types::fail(ErrorCode::TransactionConflict, "index already exists");
  invalidate_optimizer_generation();
  if (!is_default_model(def.model))
    return types::fail(ErrorCode::EmbeddingProfileMismatch, "only the active project embedding model is supported");
  if (!graph.label_name(def.label) || !graph.property_name(def.source_property) ||
      !graph.property_name(def.target_property))
    return types::fail(ErrorCode::QueryType, "embedding definition references unknown schema IDs");
  QV_CHECK(ensure_vector_property_available(def.target_property));
  auto col = vector_columns_.find(def.target_property);
  if (col == vector_columns_.end()) {
    VectorIndex fresh = QV_TRY(VectorIndex::new_with_dtype(profile.dimension, profile.similarity, profile.dtype));
    col = vector_columns_.emplace(def.target_property, Rc<VectorIndex>::make(std::move(fresh))).first;
  }
  VectorIndex& column = col->second.make_mut();
  for (const EmbeddingRow& row : rows) {
    const std::optional<std::uint32_t> r = graph.node_row(types::NodeId(row.entity_id));
    if (!r || graph.node_is_deleted(*r))
      return types::fail(ErrorCode::QueryType, "embedding row references a missing node");
    if (!has_label(graph.node_labels(*r), def.label))
      return types::fail(ErrorCode::QueryType, "embedding row does not match the declared label");
    QV_CHECK(column.upsert_quantized(row.entity_id, row.words, row.version));
  }
  auto e = IndexEntryRef::make();
  e->definition = {def.name, GraphIndexKind::Vector, def.label, {def.target_property}, false};
  e->state = DerivedIndexState::Populating;
  const std::string name = def.name;
  embeddings_.insert_or_assign(name, std::move(def));
  entries_.emplace(name, std::move(e));
  if (populate) return rebuild(graph, name);
  return {};
}

Result<void> IndexCatalog::rebind_shared_vectors(std::vector<SharedVectorBacking> backings) {
  if (backings.size() != vector_columns_.size())
    return types::fail(ErrorCode::CorruptStorage, "shared vector backing set is incomplete");
  // Every backing is checked before any column is re-pointed, so a refused
  // set leaves the catalog as it was.
  std::vector<decltype(vector_columns_)::iterator> targets;
  targets.reserve(backings.size());
  for (const SharedVectorBacking& b : backings) {
    auto col = vector_columns_.find(b.property);
    if (col == vector_columns_.end())
      return types::fail(ErrorCode::CorruptStorage, "shared vector backing targets an unknown property");
    const VectorIndex& current = *col->second;
    if (current.dimension() != b.dimension || current.entity_ids().len() != b.entity_ids.len() ||
        current.values().len() != b.values.len() || current.versions().len() != b.versions.len() ||
        current.active().len() != b.active.len())
      return types::fail(ErrorCode::CorruptStorage, "shared vector backing does not match the canonical vector column");
    // A column given twice leaves another without a backing.
    if (std::find(targets.begin(), targets.end(), col) != targets.end())
      return types::fail(ErrorCode::CorruptStorage, "shared vector backing set is incomplete");
    targets.push_back(col);
  }
  for (std::size_t i = 0; i < backings.size(); ++i) {
    SharedVectorBacking& b = backings[i];
    targets[i]->second.make_mut().rebind_rows(std::move(b.entity_ids), std::move(b.values), std::move(b.versions),
                                              std::move(b.active));
  }
  return {};
}

Result<void> IndexCatalog::apply_vector_mutations(std::span<const ResolvedVectorMutation> mutations) {
  for (const ResolvedVectorMutation& m : mutations) {
    VectorIndex* column = vector_column_mut(m.property);
    if (column == nullptr)
      return types::fail(ErrorCode::EmbeddingProfileMismatch, "resolved vector targets an undeclared vector property");
    if (m.kind == ResolvedVectorMutation::Kind::Remove) {
      column->remove(m.entity_id, m.revision);
    } else {
      QV_CHECK(column->upsert_quantized(m.entity_id, m.coordinates, m.revision));
    }
  }
  return {};
}

}  // namespace qv::graph

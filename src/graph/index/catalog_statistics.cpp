#include "graph/index/catalog.h"

#include "graph/index/runtime_index.h"

namespace qv::graph {

using types::ErrorCode;
using types::LabelId;
using types::PropertyId;
using types::Result;

namespace {

bool applies(const IndexEntry& e, LabelId label, const IndexBindings& bindings) {
  if (e.state != DerivedIndexState::Online || e.definition.label != label) return false;
  if (e.definition.kind != GraphIndexKind::Equality && e.definition.kind != GraphIndexKind::Range) return false;
  for (PropertyId p : e.definition.properties) {
    if (!bindings.contains(p)) return false;
  }
  return true;
}

Result<const ScalarPostings*> scalar_runtime(const IndexEntry& e) {
  if (!e.runtime) return types::fail(ErrorCode::CorruptStorage, "ONLINE scalar index has no physical runtime");
  if (e.runtime->kind() != e.definition.kind || !e.runtime->is_scalar())
    return types::fail(ErrorCode::CorruptStorage, "scalar index definition and runtime kind differ");
  return &e.runtime->scalar();
}

Result<std::vector<std::uint32_t>> rows_of(const IndexEntry& e, const std::optional<IndexKey>& key) {
  if (!key) return std::vector<std::uint32_t>{};
  const ScalarPostings* p = QV_TRY(scalar_runtime(e));
  std::vector<std::uint32_t> rows;
  p->append_rows(*key, rows);
  return rows;
}

}  // namespace

Result<CandidateRows> IndexCatalog::equality_candidates(LabelId label, const IndexBindings& bindings) const {
  CandidateRows best;
  for (const auto& [name, ref] : entries_) {
    if (!applies(*ref, label, bindings)) continue;
    std::optional<IndexKey> key = QV_TRY(scalar_lookup_key(ref->definition.properties, bindings));
    std::vector<std::uint32_t> rows = QV_TRY(rows_of(*ref, key));
    if (!best || rows.size() < best->size()) best = std::move(rows);
  }
  return best;
}

Result<CandidateRows> IndexCatalog::equality_candidates_named(std::string_view name, LabelId label,
                                                              const IndexBindings& bindings) const {
  const IndexEntry* e = entry(name);
  if (e == nullptr || !applies(*e, label, bindings)) return CandidateRows();
  std::optional<IndexKey> key = QV_TRY(scalar_lookup_key(e->definition.properties, bindings));
  return CandidateRows(QV_TRY(rows_of(*e, key)));
}

Result<std::optional<std::pair<std::string, std::uint64_t>>> IndexCatalog::equality_candidate_estimate(
    LabelId label, const IndexBindings& bindings) const {
  std::optional<std::pair<std::string, std::uint64_t>> best;
  for (const auto& [name, ref] : entries_) {
    if (!applies(*ref, label, bindings)) continue;
    std::optional<IndexKey> key = QV_TRY(scalar_lookup_key(ref->definition.properties, bindings));
    std::uint64_t n = 0;
    if (key) {
      const ScalarPostings* p = QV_TRY(scalar_runtime(*ref));
      n = p->cardinality(*key);
    }
    if (!best || n < best->second) best = std::make_pair(name, n);
  }
  return best;
}

std::optional<OptimizerIndexStatistics> IndexCatalog::optimizer_statistics_of(std::string_view name) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return entry_statistics(it->first, *it->second);
}

std::vector<OptimizerIndexStatistics> IndexCatalog::optimizer_statistics() const {
  std::vector<OptimizerIndexStatistics> out;
  for (const auto& [name, ref] : entries_) {
    if (auto s = entry_statistics(name, *ref)) out.push_back(std::move(*s));
  }
  return out;
}

std::optional<OptimizerIndexStatistics> IndexCatalog::entry_statistics(const std::string& name,
                                                                       const IndexEntry& e) const {
  {
    if (e.state != DerivedIndexState::Online || !e.runtime) return std::nullopt;
    OptimizerIndexStatistics s;
    s.name = name;
    s.properties = e.definition.properties;
    s.label = e.definition.label;
    s.kind = e.definition.kind;
    switch (e.runtime->kind()) {
      case GraphIndexKind::Equality:
      case GraphIndexKind::Range:
      case GraphIndexKind::Text: {
        const ScalarPostingShape shape =
            e.runtime->is_scalar() ? e.runtime->scalar().shape() : e.runtime->text().shape();
        s.distinct_keys = shape.distinct_keys;
        s.total_postings = shape.total_postings;
        s.max_postings = shape.max_postings;
        s.estimated_bytes = shape.estimated_bytes;
        break;
      }
      case GraphIndexKind::Vector: {
        const VectorRuntime& v = e.runtime->vector();
        if (auto col = vector_columns_.find(v.property); col != vector_columns_.end())
          s.vector_count = col->second->len();
        s.candidate_budget = v.approximate ? v.approximate->config().candidate_budget : 0;
        // 17 bytes of row bookkeeping plus one 16-bit word per coordinate.
        const std::uint64_t per = profile_ ? 17 + 2 * std::uint64_t{profile_->dimension} : 17;
        std::uint64_t bytes = 0;
        s.estimated_bytes = __builtin_mul_overflow(s.vector_count, per, &bytes) ? UINT64_MAX : bytes;
        break;
      }
    }
    return s;
  }
}

std::optional<VectorSearchSource> IndexCatalog::vector_search_source(std::string_view name) const {
  const IndexEntry* e = entry(name);
  if (e == nullptr || e->state != DerivedIndexState::Online || !e->runtime ||
      e->runtime->kind() != GraphIndexKind::Vector)
    return std::nullopt;
  auto col = vector_columns_.find(e->runtime->vector().property);
  if (col == vector_columns_.end()) return std::nullopt;
  VectorSearchSource source{col->second, e->runtime->vector().approximate};
  source.owner = e->runtime->vector().property.value;
  if (profile_) source.profile_hash = profile_->profile_hash;
  return source;
}

Result<std::vector<ConstraintDescription>> IndexCatalog::constraint_definitions(const IndexGraph& graph) const {
  std::vector<ConstraintDescription> out;
  for (const auto& [name, e] : entries_) {
    if (!e->definition.unique) continue;
    const std::optional<std::string_view> label = graph.label_name(e->definition.label);
    if (!label) return types::fail(ErrorCode::CorruptStorage, "constraint label is missing");
    std::optional<std::string_view> property;
    if (!e->definition.properties.empty()) property = graph.property_name(e->definition.properties[0]);
    if (!property) return types::fail(ErrorCode::CorruptStorage, "constraint property is missing");
    out.push_back({e->definition.name, std::string(*label), std::string(*property)});
  }
  return out;
}

}  // namespace qv::graph

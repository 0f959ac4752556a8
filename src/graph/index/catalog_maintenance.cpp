#include "graph/index/catalog.h"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "graph/index/catalog_internal.h"

namespace qv::graph {

using catalog_detail::has_label;
using types::ErrorCode;
using types::LabelId;
using types::PropertyId;
using types::Rc;
using types::Result;

namespace {

// One property's key stands alone; several make a composite key.
std::optional<IndexKey> key_of_parts(std::vector<IndexKey> keys) {
  if (keys.size() == 1) return std::move(keys[0]);
  return IndexKey::composite(std::move(keys));
}

}  // namespace

Result<std::optional<IndexKey>> composite_key(const IndexGraph& graph, std::uint32_t row,
                                              std::span<const PropertyId> properties) {
  // One property's key is that value's: no list of parts is built for it,
  // on every write of a node an index covers.
  if (properties.size() == 1) {
    std::optional<types::ScalarValue> v = graph.node_property(row, properties[0]);
    if (!v || v->is_null()) return std::optional<IndexKey>();
    return std::optional<IndexKey>(QV_TRY(IndexKey::try_from(*v)));
  }
  std::vector<IndexKey> keys;
  keys.reserve(properties.size());
  for (PropertyId p : properties) {
    std::optional<types::ScalarValue> v = graph.node_property(row, p);
    if (!v || v->is_null()) return std::optional<IndexKey>();
    keys.push_back(QV_TRY(IndexKey::try_from(*v)));
  }
  return key_of_parts(std::move(keys));
}

Result<std::optional<IndexKey>> scalar_lookup_key(std::span<const PropertyId> properties,
                                                  const IndexBindings& bindings) {
  std::vector<IndexKey> keys;
  keys.reserve(properties.size());
  if (bindings.empty()) return types::fail(ErrorCode::Internal, "index value disappeared");
  for (PropertyId p : properties) {
    auto it = bindings.find(p);
    if (it == bindings.end()) return types::fail(ErrorCode::Internal, "index value disappeared");
    if (it->second.is_null()) return std::optional<IndexKey>();
    keys.push_back(QV_TRY(IndexKey::try_from(it->second)));
  }
  return key_of_parts(std::move(keys));
}

Result<Rc<RuntimeIndex>> IndexCatalog::build_runtime(const IndexGraph& graph, const GraphIndexDefinition& def) const {
  const std::uint64_t rows = std::min<std::uint64_t>(graph.node_rows(), std::uint64_t{1} << 32);
  auto covered = [&](std::uint64_t r) {
    const auto row = static_cast<std::uint32_t>(r);
    return !graph.node_is_deleted(row) && graph.node_has_label(row, def.label);
  };
  switch (def.kind) {
    case GraphIndexKind::Equality:
    case GraphIndexKind::Range: {
      // Rows are visited in ascending order, so each key's rows arrive sorted.
      // Integer keys (ids, mostly) are collected as bare words and sorted as
      // such: moving and comparing whole keys was most of a build's time.
      // Integer keys sort after Boolean keys and before every other kind.
      std::vector<std::pair<std::int64_t, std::uint32_t>> words;
      std::vector<std::pair<IndexKey, std::uint32_t>> filed;
      const bool single = def.properties.size() == 1;
      for (std::uint64_t r = 0; r < rows; ++r) {
        if (!covered(r)) continue;
        const auto row = static_cast<std::uint32_t>(r);
        if (single) {
          std::optional<types::ScalarValue> v = graph.node_property(row, def.properties[0]);
          if (!v || v->is_null()) continue;
          if (v->kind() == types::ValueKind::Integer) {
            words.emplace_back(v->as_integer(), row);
            continue;
          }
          filed.emplace_back(QV_TRY(IndexKey::try_from(*v)), row);
          continue;
        }
        std::optional<IndexKey> key = QV_TRY(composite_key(graph, row, def.properties));
        if (key) filed.emplace_back(std::move(*key), row);
      }
      // Rows are distinct, so sorting by (word, row) keeps each key's rows in order.
      std::sort(words.begin(), words.end());
      std::stable_sort(filed.begin(), filed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      std::size_t distinct = 0;
      for (std::size_t i = 0; i < words.size(); ++i) distinct += i == 0 || words[i - 1].first != words[i].first;
      for (std::size_t i = 0; i < filed.size(); ++i) distinct += i == 0 || !(filed[i - 1].first == filed[i].first);
      // Each key's rows, one kept in place, more as a run-optimised bitmap.
      const auto posting_of = [](auto first, auto last, auto row_of) {
        if (last - first == 1) return PostingRows::one(row_of(*first));
        RowBitmap rows;
        for (auto it = first; it != last; ++it) rows.add(row_of(*it));
        rows.runOptimize();
        return PostingRows(std::move(rows));
      };
      const auto word_row = [](const std::pair<std::int64_t, std::uint32_t>& w) { return w.second; };
      ScalarPostings p;
      if (filed.empty()) {
        // Integer keys alone: kept as bare words.
        std::vector<std::int64_t> keys;
        std::vector<PostingRows> rows;
        keys.reserve(distinct);
        rows.reserve(distinct);
        for (std::size_t i = 0, j; i < words.size(); i = j) {
          for (j = i + 1; j < words.size() && words[j].first == words[i].first;) ++j;
          keys.push_back(words[i].first);
          rows.push_back(posting_of(words.begin() + static_cast<std::ptrdiff_t>(i),
                                    words.begin() + static_cast<std::ptrdiff_t>(j), word_row));
        }
        p.postings = PostingMapRef<IndexKey>::make(IntegerKeys{}, std::move(keys), std::move(rows));
      } else {
        std::vector<PostingMap<IndexKey>::Entry> entries;
        entries.reserve(distinct);
        const auto filed_row = [](const std::pair<IndexKey, std::uint32_t>& f) { return f.second; };
        auto file_keys = [&](std::size_t from, std::size_t to) {
          for (std::size_t i = from, j; i < to; i = j) {
            for (j = i + 1; j < to && filed[j].first == filed[i].first;) ++j;
            entries.push_back(
                {std::move(filed[i].first), posting_of(filed.begin() + static_cast<std::ptrdiff_t>(i),
                                                       filed.begin() + static_cast<std::ptrdiff_t>(j), filed_row)});
          }
        };
        const std::size_t booleans = static_cast<std::size_t>(
            std::partition_point(filed.begin(), filed.end(),
                                 [](const auto& f) { return f.first.kind() < IndexKeyKind::Integer; }) -
            filed.begin());
        file_keys(0, booleans);
        for (std::size_t i = 0, j; i < words.size(); i = j) {
          for (j = i + 1; j < words.size() && words[j].first == words[i].first;) ++j;
          entries.push_back({IndexKey::integer(words[i].first),
                             posting_of(words.begin() + static_cast<std::ptrdiff_t>(i),
                                        words.begin() + static_cast<std::ptrdiff_t>(j), word_row)});
        }
        file_keys(booleans, filed.size());
        p.postings = PostingMapRef<IndexKey>::make(std::move(entries));
      }
      return def.kind == GraphIndexKind::Equality ? RuntimeIndex::equality(std::move(p))
                                                  : RuntimeIndex::range(std::move(p));
    }
    case GraphIndexKind::Text: {
      TextIndex building;
      for (std::uint64_t r = 0; r < rows; ++r) {
        if (!covered(r)) continue;
        std::optional<types::ScalarValue> v = graph.node_property(static_cast<std::uint32_t>(r), def.properties[0]);
        if (!v || v->is_null()) continue;
        if (v->kind() != types::ValueKind::String)
          return types::fail(ErrorCode::QueryType, "text index encountered a non-string value");
        building.upsert(static_cast<std::uint32_t>(r), v->as_string().view());
      }
      return RuntimeIndex::text(fold_text_build(building));
    }
    case GraphIndexKind::Vector: {
      auto col = vector_columns_.find(def.properties[0]);
      if (col == vector_columns_.end())
        return types::fail(ErrorCode::EmbeddingProfileMismatch, "vector property has no canonical matrix");
      const VectorIndex& column = *col->second;
      Rc<IvfPqIndex> approximate;
      if (column.len() > 0) {
        IvfPqIndex built = QV_TRY(IvfPqIndex::build_with_kernel(column, ivf_config(column), cpu_ivfpq_build_kernel()));
        approximate = Rc<IvfPqIndex>::make(std::move(built));
      }
      return RuntimeIndex::vector(VectorRuntime{def.properties[0], std::move(approximate)});
    }
  }
  types::panic("index kind out of range");
}

Result<void> IndexCatalog::rebuild(const IndexGraph& graph, std::string_view name) {
  const IndexEntry* found = entry(name);
  if (found == nullptr) return types::fail(ErrorCode::IndexUnavailable, "index does not exist");
  const GraphIndexDefinition def = found->definition;
  invalidate_optimizer_generation();
  if (def.unique) {
    Rc<RuntimeIndex> runtime = QV_TRY(build_runtime(graph, def));
    QV_CHECK(validate_unique_runtime(*runtime));
    IndexEntry& e = entry_mut(name);
    e.runtime = std::move(runtime);
    e.state = DerivedIndexState::Online;
    e.diagnostic.reset();
    return {};
  }
  {
    IndexEntry& e = entry_mut(name);
    e.state = DerivedIndexState::Populating;
    e.diagnostic.reset();
    e.runtime.reset();
  }
  Result<Rc<RuntimeIndex>> built = build_runtime(graph, def);
  IndexEntry& e = entry_mut(name);
  if (!built) {
    e.state = DerivedIndexState::Failed;
    e.diagnostic = built.error().display();
    return {};
  }
  const PropertyId p = def.properties.empty() ? PropertyId() : def.properties[0];
  if (p == kSemanticNodesProperty || p == kSemanticRelationshipsProperty) {
    if (auto col = vector_columns_.find(p); col != vector_columns_.end())
      semantic_built_slots_[p] = col->second->row_count();
  }
  e.runtime = std::move(*built);
  e.state = DerivedIndexState::Online;
  return {};
}

Result<void> IndexCatalog::rebuild_deferred(const IndexGraph& graph, std::string_view name) {
  if (name == kGraphSemantic) {
    QV_CHECK(rebuild_deferred(graph, kSemanticNodes));
    return rebuild_deferred(graph, kSemanticRelationships);
  }
  const IndexEntry* found = entry(name);
  if (found == nullptr) return types::fail(ErrorCode::IndexUnavailable, "index does not exist");
  if (found->definition.kind != GraphIndexKind::Vector) return rebuild(graph, name);
  invalidate_optimizer_generation();
  IndexEntry& e = entry_mut(name);
  e.state = DerivedIndexState::Populating;
  e.diagnostic.reset();
  return {};
}

void IndexCatalog::retry_failed_vectors() {
  for (auto& [name, e] : entries_) {
    if (e->definition.kind == GraphIndexKind::Vector && e->state == DerivedIndexState::Failed) {
      IndexEntry& m = e.make_mut();
      m.state = DerivedIndexState::Populating;
      m.diagnostic.reset();
    }
  }
  invalidate_optimizer_generation();
}

bool IndexCatalog::publish_vector_build(std::string_view name, PropertyId source, Rc<IvfPqIndex> approximate) {
  if (entry(name) == nullptr) return false;
  invalidate_optimizer_generation();
  IndexEntry& e = entry_mut(name);
  e.runtime = RuntimeIndex::vector(VectorRuntime{source, std::move(approximate)});
  e.state = DerivedIndexState::Online;
  e.diagnostic.reset();
  if (source == kSemanticNodesProperty || source == kSemanticRelationshipsProperty) {
    if (auto col = vector_columns_.find(source); col != vector_columns_.end())
      semantic_built_slots_[source] = col->second->row_count();
  }
  return true;
}

bool IndexCatalog::record_vector_build_failure(std::string_view name, std::string diagnostic) {
  if (entry(name) == nullptr) return false;
  invalidate_optimizer_generation();
  IndexEntry& e = entry_mut(name);
  e.state = e.runtime ? DerivedIndexState::Online : DerivedIndexState::Failed;
  e.diagnostic = std::move(diagnostic);
  return true;
}

std::optional<std::pair<NodeWriteKind, types::NodeId>> node_write_of(const GraphMutation& mutation) noexcept {
  using Out = std::optional<std::pair<NodeWriteKind, types::NodeId>>;
  return std::visit(
      [](const auto& m) -> Out {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, mutation::InsertNode>) {
          return std::pair{NodeWriteKind::Insert, m.input.id};
        } else if constexpr (std::is_same_v<M, mutation::SetNodeProperty> ||
                             std::is_same_v<M, mutation::AddNodeLabels> ||
                             std::is_same_v<M, mutation::RemoveNodeLabels>) {
          return std::pair{NodeWriteKind::Change, m.node};
        } else if constexpr (std::is_same_v<M, mutation::DeleteNode>) {
          return std::pair{NodeWriteKind::Delete, m.node};
        } else {
          return std::nullopt;
        }
      },
      mutation);
}

Result<void> IndexCatalog::before_graph_apply(const IndexGraph& graph, const GraphMutation& mutation) {
  const auto write = node_write_of(mutation);
  return write ? before_graph_apply(graph, write->first, write->second) : Result<void>();
}

Result<void> IndexCatalog::after_graph_apply(const IndexGraph& graph, const GraphMutation& mutation) {
  const auto write = node_write_of(mutation);
  return write ? after_graph_apply(graph, write->first, write->second) : Result<void>();
}

Result<void> IndexCatalog::before_graph_apply(const IndexGraph& graph, NodeWriteKind kind, types::NodeId node) {
  if (kind == NodeWriteKind::Insert) return {};
  const std::optional<std::uint32_t> row = graph.node_row(node);
  if (!row || graph.node_is_deleted(*row)) return {};
  return remove_node(graph, *row, kind == NodeWriteKind::Delete);
}

Result<void> IndexCatalog::after_graph_apply(const IndexGraph& graph, NodeWriteKind kind, types::NodeId node) {
  // Without indexes a written node files nothing: a bulk load would
  // otherwise look each new node up and copy its labels for no reader.
  if (kind == NodeWriteKind::Delete || entries_.empty()) return {};
  const std::optional<std::uint32_t> row = graph.node_row(node);
  if (!row || graph.node_is_deleted(*row)) return {};
  return insert_node(graph, *row);
}

Result<void> IndexCatalog::remove_node(const IndexGraph& graph, std::uint32_t row, bool vectors) {
  const std::vector<LabelId> labels = graph.node_labels(row);
  for (auto& [name, ref] : entries_) {
    const IndexEntry& e = *ref;
    if (e.state != DerivedIndexState::Online || !e.runtime || !has_label(labels, e.definition.label)) continue;
    if (e.runtime->kind() == GraphIndexKind::Vector) continue;
    if (e.runtime->kind() == GraphIndexKind::Text) {
      ref.make_mut().runtime.make_mut().text_mut().remove(row);
      continue;
    }
    std::optional<IndexKey> key = QV_TRY(composite_key(graph, row, e.definition.properties));
    if (key) ref.make_mut().runtime.make_mut().scalar_mut().append(std::move(*key), row, false);
  }
  if (vectors) {
    // The row's id and revision as they stand before the deletion.
    const std::uint64_t entity = graph.node_id(row).value;
    const std::uint64_t version = graph.node_revision(row);
    for (const auto& [name, em] : embeddings_) {
      if (!has_label(labels, em.label)) continue;
      if (VectorIndex* column = vector_column_mut(em.target_property)) column->remove(entity, version);
    }
  }
  return {};
}

Result<void> IndexCatalog::insert_node(const IndexGraph& graph, std::uint32_t row) {
  const std::vector<LabelId> labels = graph.node_labels(row);
  for (auto& [name, ref] : entries_) {
    const IndexEntry& e = *ref;
    if (e.state != DerivedIndexState::Online || !e.runtime || !has_label(labels, e.definition.label)) continue;
    const GraphIndexKind kind = e.runtime->kind();
    if (kind == GraphIndexKind::Vector) continue;
    if (kind == GraphIndexKind::Text) {
      std::optional<types::ScalarValue> v = graph.node_property(row, e.definition.properties[0]);
      auto& text = ref.make_mut().runtime.make_mut().text_mut();
      if (v && v->kind() == types::ValueKind::String) {
        text.upsert(row, v->as_string().view());
      }
      continue;
    }
    std::optional<IndexKey> key = QV_TRY(composite_key(graph, row, e.definition.properties));
    if (!key) continue;
    if (kind == GraphIndexKind::Equality && e.definition.unique) {
      // Integer n and Float n.0 are one value for the constraint.
      if (std::optional<RowBitmap> rows = e.runtime->scalar().get(*key)) {
        for (std::uint32_t other : *rows) {
          if (other != row)
            return types::fail(ErrorCode::TransactionConflict, "node property uniqueness constraint was violated");
        }
      }
    }
    ref.make_mut().runtime.make_mut().scalar_mut().append(std::move(*key), row, true);
  }
  return {};
}

}  // namespace qv::graph

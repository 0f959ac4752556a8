#pragma once
// Installs catalog contents as they are, unchecked, for tests that need a
// catalog in a state the commands would refuse to build or take long to.

#include <optional>
#include <utility>

#include "graph/index/catalog.h"

namespace qv::graph {

struct IndexCatalogTestAccess {
  static void set_profile(IndexCatalog& c, std::optional<EmbeddingProfile> profile) {
    c.profile_ = std::move(profile);
    c.invalidate_optimizer_generation();
  }
  static void set_vector_column(IndexCatalog& c, types::PropertyId property, types::Rc<VectorIndex> column) {
    c.vector_columns_[property] = std::move(column);
  }
  static void put_entry(IndexCatalog& c, IndexEntryRef entry) {
    c.invalidate_optimizer_generation();
    std::string name = entry->definition.name;
    c.entries_.insert_or_assign(std::move(name), std::move(entry));
  }
  static void put_embedding(IndexCatalog& c, EmbeddingIndexDefinition embedding) {
    c.invalidate_optimizer_generation();
    std::string name = embedding.name;
    c.embeddings_.insert_or_assign(std::move(name), std::move(embedding));
  }
};

}  // namespace qv::graph

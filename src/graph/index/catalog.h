#pragma once
// IndexCatalog: a project's indexes and uniqueness constraints, their build
// states and runtimes, embedding definitions, the embedding profile and the
// vector columns. A plain copy-on-write value: copies share entries and vector
// columns, and a writer copies the one entry it changes.
//
// The implementation is split by concern: catalog.cpp (copies, generation,
// definitions), catalog_maintenance.cpp (population and the write hooks),
// catalog_vectors.cpp (embedding profile, embedding definitions, automatic
// semantic indexes, vector columns), catalog_statistics.cpp (lookups,
// estimates, planner statistics), catalog_device_image.cpp and
// catalog_serialization.cpp.
// Stored form, byte by byte: docs/formats/index-catalog.md.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph/index/definitions.h"
#include "graph/index/device_image.h"
#include "graph/index/index_graph.h"
#include "graph/index/vector/embedding_profile.h"
#include "graph/index/vector/vector_column.h"
#include "graph/index/vector/vector_shared.h"
#include "types/error.h"
#include "types/ids.h"
#include "types/mutex.h"
#include "types/rc.h"

namespace qv::graph {

class IndexCatalog {
 public:
  IndexCatalog() = default;
  // Shares entries and vector columns; keeps a computed generation.
  IndexCatalog(const IndexCatalog& o);
  IndexCatalog& operator=(const IndexCatalog& o);
  IndexCatalog clone() const { return *this; }

  const std::map<std::string, IndexEntryRef, std::less<>>& entries() const noexcept { return entries_; }
  const std::map<std::string, EmbeddingIndexDefinition, std::less<>>& embeddings() const noexcept {
    return embeddings_;
  }
  const std::optional<EmbeddingProfile>& profile() const noexcept { return profile_; }
  const std::map<types::PropertyId, types::Rc<VectorIndex>>& vector_columns() const noexcept { return vector_columns_; }
  const std::map<types::PropertyId, std::uint64_t>& semantic_built_slots() const noexcept {
    return semantic_built_slots_;
  }
  const IndexEntry* entry(std::string_view name) const;

  // --- Definitions
  types::Result<void> create_with_vector_population(const IndexGraph& graph, GraphIndexDefinition definition,
                                                    bool populate);
  types::Result<void> drop_index(std::string_view name);
  types::Result<void> remove_definition(std::string_view name);
  types::Result<void> ensure_vector_property_available(types::PropertyId property) const;
  std::vector<IndexStatus> statuses() const;

  // --- Generation
  std::array<std::uint8_t, 32> optimizer_generation() const;
  void invalidate_optimizer_generation() noexcept { generation_ready_.store(false, std::memory_order_relaxed); }

  // --- Population and maintenance
  types::Result<types::Rc<RuntimeIndex>> build_runtime(const IndexGraph& graph,
                                                       const GraphIndexDefinition& definition) const;
  types::Result<void> rebuild(const IndexGraph& graph, std::string_view name);
  types::Result<void> rebuild_deferred(const IndexGraph& graph, std::string_view name);
  void retry_failed_vectors();
  // A finished build of a Vector entry: its runtime becomes {source, the
  // approximate index (null for an empty column)}, Online, no diagnostic; an
  // automatic semantic column's row count is recorded as built. False when
  // the entry is gone.
  bool publish_vector_build(std::string_view name, types::PropertyId source, types::Rc<IvfPqIndex> approximate);
  // A failed build: Online while a runtime of an earlier build still serves,
  // else Failed; the diagnostic says why. False when the entry is gone.
  bool record_vector_build_failure(std::string_view name, std::string diagnostic);
  // Around every graph mutation: before_graph_apply with the graph as it was,
  // then GraphStore::apply, then after_graph_apply with the graph as it is
  // (a GraphStore is read through StoreIndexGraph). The first error stops the
  // write; the caller then discards its working copies of store and catalog,
  // since the hooks do not undo what they did.
  types::Result<void> before_graph_apply(const IndexGraph& graph, const GraphMutation& mutation);
  types::Result<void> after_graph_apply(const IndexGraph& graph, const GraphMutation& mutation);
  // The same for a node write already classified (graphs that are not a
  // GraphStore, such as the test stand-ins).
  types::Result<void> before_graph_apply(const IndexGraph& graph, NodeWriteKind kind, types::NodeId node);
  types::Result<void> after_graph_apply(const IndexGraph& graph, NodeWriteKind kind, types::NodeId node);
  types::Result<void> remove_node(const IndexGraph& graph, std::uint32_t row, bool vectors);
  types::Result<void> insert_node(const IndexGraph& graph, std::uint32_t row);

  // --- Embedding profile, embedding definitions, automatic semantic indexes
  // Checks the profile's digest, then installs it unless the catalog's profile
  // is already fixed by vector data or a vector index.
  types::Result<void> activate_profile(const EmbeddingProfile& profile);
  // False once an embedding definition, a vector column or a Vector entry exists.
  bool embedding_profile_is_mutable() const noexcept;
  // Activates the profile and creates "semantic_nodes" and
  // "semantic_relationships" (Populating, with empty columns) when missing.
  types::Result<void> initialize_semantic(const EmbeddingProfile& profile);
  // CREATE EMBEDDING INDEX: registers the definition and its Vector entry
  // after writing the initial rows into the target column. A failure keeps
  // what earlier steps did (the caller works on a copy).
  types::Result<void> create_embedding_with_vector_population(const IndexGraph& graph,
                                                              EmbeddingIndexDefinition definition,
                                                              const EmbeddingProfile& profile,
                                                              std::vector<EmbeddingRow> rows, bool populate);
  // Points every vector column at memory published for the device, one
  // backing per column; the contents are trusted to be the column's.
  types::Result<void> rebind_shared_vectors(std::vector<SharedVectorBacking> backings);
  // Applies a write's resolved vector changes to their columns, in order
  // (copying a shared column first); the first failure stops and is returned.
  types::Result<void> apply_vector_mutations(std::span<const ResolvedVectorMutation> mutations);

  // --- Lookups and estimates
  types::Result<CandidateRows> equality_candidates(types::LabelId label, const IndexBindings& bindings) const;
  types::Result<CandidateRows> equality_candidates_named(std::string_view name, types::LabelId label,
                                                         const IndexBindings& bindings) const;
  types::Result<std::optional<std::pair<std::string, std::uint64_t>>> equality_candidate_estimate(
      types::LabelId label, const IndexBindings& bindings) const;
  std::vector<OptimizerIndexStatistics> optimizer_statistics() const;
  // The same for one entry by name: none when it is absent or not Online.
  std::optional<OptimizerIndexStatistics> optimizer_statistics_of(std::string_view name) const;
  // None unless the entry is Online with a Vector runtime whose column exists.
  std::optional<VectorSearchSource> vector_search_source(std::string_view name) const;
  types::Result<std::vector<ConstraintDescription>> constraint_definitions(const IndexGraph& graph) const;

  // --- Device image
  types::Result<IndexDeviceImage> device_image() const;

  // --- Stored form
  types::Result<void> serialize(cbor::Encoder& enc) const;
  static cbor::DecodeResult<IndexCatalog> deserialize(cbor::Decoder& d);

  // The column of a property made private to this catalog (copy on write), so
  // the write path can apply vector changes; null when there is none.
  VectorIndex* vector_column_mut(types::PropertyId property);

 private:
  // Installs entries, embeddings, profiles and columns as they are, unchecked.
  friend struct IndexCatalogTestAccess;

  IndexEntry& entry_mut(std::string_view name);
  std::optional<OptimizerIndexStatistics> entry_statistics(const std::string& name, const IndexEntry& e) const;
  std::array<std::uint8_t, 32> compute_generation() const;

  std::map<std::string, IndexEntryRef, std::less<>> entries_;
  std::map<std::string, EmbeddingIndexDefinition, std::less<>> embeddings_;
  std::optional<EmbeddingProfile> profile_;
  std::map<types::PropertyId, types::Rc<VectorIndex>> vector_columns_;
  std::map<types::PropertyId, std::uint64_t> semantic_built_slots_;

  // Computed once on first read after a change. The mutex serialises the
  // computation only: `generation_` is published through `generation_ready_`,
  // and readers take no lock.
  mutable types::Mutex generation_mutex_;
  mutable std::atomic<bool> generation_ready_{false};
  mutable std::array<std::uint8_t, 32> generation_{};
};

}  // namespace qv::graph

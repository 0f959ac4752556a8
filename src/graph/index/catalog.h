#pragma once
// IndexCatalog: a project's indexes and uniqueness constraints, their build
// states and runtimes, embedding definitions, the embedding profile and the
// vector columns. A plain copy-on-write value: copies share entries and vector
// columns, and a writer copies the one entry it changes.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "graph/index/index_graph.h"
#include "graph/index/runtime_index.h"
#include "graph/index/vector/embedding_profile.h"
#include "graph/index/vector/ivfpq_index.h"
#include "graph/index/vector/vector_column.h"
#include "graph/index/vector/vector_shared.h"
#include "graph/index/vector/vector_image.h"
#include "graph/store/graph_types.h"
#include "types/error.h"
#include "types/ids.h"
#include "types/rc.h"

namespace qv::graph {

enum class DerivedIndexState : std::uint8_t { Populating, Online, Failed, Dropping };
std::string_view derived_index_state_name(DerivedIndexState state) noexcept;

inline constexpr std::string_view kSemanticNodes = "semantic_nodes";
inline constexpr std::string_view kSemanticRelationships = "semantic_relationships";
inline constexpr std::string_view kGraphSemantic = "graph_semantic";
inline constexpr std::uint64_t kSemanticNodesProperty = UINT64_MAX - 1;
inline constexpr std::uint64_t kSemanticRelationshipsProperty = UINT64_MAX - 2;

struct GraphIndexDefinition {
  std::string name;
  GraphIndexKind kind = GraphIndexKind::Equality;
  types::LabelId label;
  std::vector<types::PropertyId> properties;
  bool unique = false;
  friend bool operator==(const GraphIndexDefinition&, const GraphIndexDefinition&) = default;
};

struct IndexEntry final : types::RefCounted {
  GraphIndexDefinition definition;
  DerivedIndexState state = DerivedIndexState::Populating;
  std::optional<std::string> diagnostic;
  types::Rc<RuntimeIndex> runtime;  // null when none was built
};
using IndexEntryRef = types::Rc<IndexEntry>;

struct EmbeddingIndexDefinition {
  std::string name;
  types::LabelId label;
  types::PropertyId source_property;
  types::PropertyId target_property;
  std::string model;
  friend bool operator==(const EmbeddingIndexDefinition&, const EmbeddingIndexDefinition&) = default;
};

struct IndexStatus {
  std::string name;
  GraphIndexKind kind;
  DerivedIndexState state;
  std::optional<std::string> diagnostic;
  friend bool operator==(const IndexStatus&, const IndexStatus&) = default;
};

struct OptimizerIndexStatistics {
  std::string name;
  std::vector<types::PropertyId> properties;
  types::LabelId label;
  std::uint64_t distinct_keys = 0;
  std::uint64_t total_postings = 0;
  std::uint64_t max_postings = 0;
  std::uint64_t vector_count = 0;  // live vectors of a vector index's column
  std::uint64_t candidate_budget = 0;
  std::uint64_t estimated_bytes = 0;
  GraphIndexKind kind = GraphIndexKind::Equality;
  friend bool operator==(const OptimizerIndexStatistics&, const OptimizerIndexStatistics&) = default;
};

struct ConstraintDescription {
  std::string name;
  std::string label;
  std::string property;
  friend bool operator==(const ConstraintDescription&, const ConstraintDescription&) = default;
};

// Property values a pattern fixes.
using IndexBindings = std::map<types::PropertyId, types::ScalarValue>;
// Ascending node rows; none: no index applies.
using CandidateRows = std::optional<std::vector<std::uint32_t>>;

// The key of one row for one index: none when a property is absent or NULL.
types::Result<std::optional<IndexKey>> composite_key(const IndexGraph& graph, std::uint32_t row,
                                                     std::span<const types::PropertyId> properties);
// The key of a lookup: "index value disappeared" (Internal) for a property
// without a binding; none for a NULL binding.
types::Result<std::optional<IndexKey>> scalar_lookup_key(std::span<const types::PropertyId> properties,
                                                         const IndexBindings& bindings);

// What a graph write does to one node, as the index hooks see it.
enum class NodeWriteKind : std::uint8_t {
  Insert,  // InsertNode
  Change,  // SetNodeProperty, AddNodeLabels, RemoveNodeLabels
  Delete,  // DeleteNode
};
// The node a graph mutation writes and how; none for declarations and
// relationship mutations, which leave every index untouched.
std::optional<std::pair<NodeWriteKind, types::NodeId>> node_write_of(const GraphMutation& mutation) noexcept;

// One initial vector of an embedding definition, as the database resolved it:
// the node's stable id, its coordinates quantized to the profile's dtype, and
// the version stamped on the row.
struct EmbeddingRow {
  std::uint64_t entity_id = 0;
  std::vector<std::uint16_t> words;
  std::uint64_t version = 0;
  friend bool operator==(const EmbeddingRow&, const EmbeddingRow&) = default;
};

// One scalar or text index flattened for the device.
struct ScalarPostingImage {
  std::vector<std::uint32_t> key_offsets;
  std::vector<std::uint8_t> key_bytes;
  std::vector<std::uint32_t> posting_offsets;
  std::vector<std::uint32_t> posting_rows;
};
struct DerivedIndexDeviceImage {
  std::string name;
  GraphIndexKind kind = GraphIndexKind::Equality;
  // Equality and Range: keys; Text: terms (key_offsets/key_bytes hold the terms).
  ScalarPostingImage postings;
  // Vector: the column's property and, when the runtime has one, the flat
  // approximate index.
  types::PropertyId property;
  std::optional<IvfPqDeviceImage> approximate;
  // Bytes of the flat arrays, saturating; the vector columns are not counted.
  std::uint64_t resident_bytes() const noexcept;
};
struct IndexDeviceImage {
  std::vector<VectorDeviceImage> vectors;  // one per vector column, ascending property
  std::vector<DerivedIndexDeviceImage> indexes;  // one per Online entry, ascending name
  std::optional<EmbeddingProfile> profile;
};

// What a vector search reads: the column and, when one was built, the
// approximate index over it. Both are shared, so the source stays valid while
// the catalog moves on.
struct VectorSearchSource {
  types::Rc<VectorIndex> column;
  types::Rc<IvfPqIndex> approximate;  // null when none was built
};
// Flattens a folded posting map; fails with the "index key bytes" or
// "index postings" limit error.
types::Result<ScalarPostingImage> posting_device_image(const PostingMap<IndexKey>& postings);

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
  const std::map<types::PropertyId, types::Rc<VectorIndex>>& vector_columns() const noexcept {
    return vector_columns_;
  }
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
  // None unless the entry is Online with a Vector runtime whose column exists.
  std::optional<VectorSearchSource> vector_search_source(std::string_view name) const;
  types::Result<std::vector<ConstraintDescription>> constraint_definitions(const IndexGraph& graph) const;

  // --- Device image
  types::Result<IndexDeviceImage> device_image() const;

  // --- Stored form
  types::Result<void> serialize(cbor::Encoder& enc) const;
  static cbor::DecodeResult<IndexCatalog> deserialize(cbor::Decoder& d);

  // Installs a profile as it is, unchecked (the embedding-profile commands
  // check it first; tests).
  void set_profile(std::optional<EmbeddingProfile> profile) {
    profile_ = std::move(profile);
    invalidate_optimizer_generation();
  }
  void set_vector_column(types::PropertyId property, types::Rc<VectorIndex> column) {
    vector_columns_[property] = std::move(column);
  }
  // The column of a property made private to this catalog (copy on write), so
  // the write path can apply vector changes; null when there is none.
  VectorIndex* vector_column_mut(types::PropertyId property);
  // Installs an entry as it is (the vector module's population, tests).
  void put_entry(IndexEntryRef entry);
  // Installs an embedding definition as it is (tests; creation checks belong
  // to the embedding commands).
  void put_embedding(EmbeddingIndexDefinition embedding);

 private:
  IndexEntry& entry_mut(std::string_view name);
  std::array<std::uint8_t, 32> compute_generation() const;

  std::map<std::string, IndexEntryRef, std::less<>> entries_;
  std::map<std::string, EmbeddingIndexDefinition, std::less<>> embeddings_;
  std::optional<EmbeddingProfile> profile_;
  std::map<types::PropertyId, types::Rc<VectorIndex>> vector_columns_;
  std::map<types::PropertyId, std::uint64_t> semantic_built_slots_;

  // Computed once on first read after a change.
  mutable std::mutex generation_mutex_;
  mutable std::atomic<bool> generation_ready_{false};
  mutable std::array<std::uint8_t, 32> generation_{};
};

}  // namespace qv::graph

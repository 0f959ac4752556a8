#pragma once
// What the index catalog holds and answers with: index and embedding
// definitions, build states, statuses and statistics rows, and the keys an
// index files a row or a lookup under.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/index/index_graph.h"
#include "graph/index/index_key.h"
#include "graph/index/vector/ivfpq_index.h"
#include "graph/index/vector/vector_column.h"
#include "graph/store/graph_types.h"
#include "types/error.h"
#include "types/ids.h"
#include "types/index_kind.h"
#include "types/rc.h"

namespace qv::graph {

using types::GraphIndexKind;
using types::graph_index_kind_name;

// graph/index/runtime_index.h; its postings pull in the bitmap library, which
// most units that see the catalog never touch.
class RuntimeIndex;

enum class DerivedIndexState : std::uint8_t { Populating, Online, Failed, Dropping };
inline constexpr std::size_t kDerivedIndexStateCount = 4;
static_assert(static_cast<std::size_t>(DerivedIndexState::Dropping) + 1 == kDerivedIndexStateCount);
// The states' names, indexed by the enum's value, as the stored form spells them.
inline constexpr std::string_view kDerivedIndexStateNames[kDerivedIndexStateCount] = {"Populating", "Online", "Failed",
                                                                                      "Dropping"};
inline constexpr std::string_view derived_index_state_name(DerivedIndexState state) noexcept {
  return kDerivedIndexStateNames[static_cast<std::size_t>(state)];
}

inline constexpr std::string_view kSemanticNodes = "semantic_nodes";
inline constexpr std::string_view kSemanticRelationships = "semantic_relationships";
inline constexpr std::string_view kGraphSemantic = "graph_semantic";
// The vector columns of the automatic semantic indexes sit at property ids
// no declared property reaches.
inline constexpr types::PropertyId kSemanticNodesProperty{UINT64_MAX - 1};
inline constexpr types::PropertyId kSemanticRelationshipsProperty{UINT64_MAX - 2};

struct GraphIndexDefinition {
  std::string name;
  GraphIndexKind kind = GraphIndexKind::Equality;
  types::LabelId label;
  std::vector<types::PropertyId> properties;
  bool unique = false;
  friend bool operator==(const GraphIndexDefinition&, const GraphIndexDefinition&) = default;
};

struct IndexEntry final : types::RefCounted {
  // Out of line: they copy and release the runtime, whose type is incomplete here.
  IndexEntry();
  IndexEntry(const IndexEntry& other);
  IndexEntry(IndexEntry&& other) noexcept;
  IndexEntry& operator=(const IndexEntry& other);
  IndexEntry& operator=(IndexEntry&& other) noexcept;
  ~IndexEntry();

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

// What a vector search reads: the column and, when one was built, the
// approximate index over it. Both are shared, so the source stays valid while
// the catalog moves on.
struct VectorSearchSource {
  types::Rc<VectorIndex> column;
  types::Rc<IvfPqIndex> approximate;  // null when none was built
  // Whose vectors the column holds: kSemanticRelationshipsProperty for
  // relationships, kSemanticNodesProperty for the semantic node source, else
  // the indexed property of a user index (node owners).
  std::uint64_t owner = 0;
  // The catalog's embedding profile digest; all zero without a profile.
  Digest32 profile_hash{};
};
}  // namespace qv::graph

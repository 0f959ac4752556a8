#pragma once
// The create-nodes family: a write whose only writes are standalone CREATEs
// of single nodes (`CREATE (n:L {k: 1, born: date('1990-01-01')}) RETURN n,
// n.k`) becomes one create-node request per node, run on the statement's
// pinned CPU backend and checked before the executor publishes the nodes
// (docs/resident-mutations.md).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cypher/resident/dispatch.h"
#include "execution/backend/resident_create_node.h"

namespace qv::cypher::resident {

// The value one name holds after the CREATEs: a created node, a property of
// one (`present` false where the node sets no property of that name), or a
// map of such values (never an output column itself).
struct ResidentCreateOverlayBinding {
  enum class Kind : std::uint8_t { Node, NodeProperty, Map };
  Kind kind = Kind::Node;
  std::uint64_t request = 0;
  bool present = false;
  std::uint16_t property = 0;
  struct Entry;
  std::vector<Entry> entries;  // Map, in key order
};

// A map binding's entry: its key and the value under it.
struct ResidentCreateOverlayBinding::Entry {
  std::string first;
  ResidentCreateOverlayBinding second;
};

struct CompiledResidentCreateNodePlan {
  std::vector<execution::ResidentCreateNodeRequest> requests;
  std::vector<std::pair<std::string, ResidentCreateOverlayBinding>> output_columns;
  std::uint64_t next_node_id = 0;
  // Per request, its label and property indexes in the order the pattern
  // writes them: the host interns names in that order, and a first use
  // declares a name in the catalog.
  std::vector<std::vector<std::uint16_t>> written_labels;
  std::vector<std::vector<std::uint16_t>> written_properties;
  // Per request, its scratch figure (`scratch_bytes` of the request).
  std::vector<std::uint64_t> scratch_bytes;
};

// The checked answers of every request, for the executor to publish.
struct ResidentCreateNodesWrite {
  CompiledResidentCreateNodePlan plan;
  std::vector<execution::ValidatedResidentCreateNode> results;  // one per request, in order
  // The ids the catalog holds for the written labels and keys (per request,
  // in written order; none for a name it lacks, which each run declares
  // again) and the catalog state they were read from (its generation): a
  // later run of this write over the same state takes them instead of
  // looking the names up again.
  struct Interned {
    bool valid = false;
    std::array<std::uint8_t, 32> generation{};
    std::vector<std::vector<std::optional<types::LabelId>>> labels;
    std::vector<std::vector<std::optional<types::PropertyId>>> properties;
  };
  Interned interned;
};

// None declines: the plan has no resident CREATE form. `first_node_id` is
// the lowest identity the statement may hand out; `execution` the base
// execution identity (never zero).
types::Result<std::optional<CompiledResidentCreateNodePlan>> compile_create_nodes(
    const PhysicalPlan& plan, const types::ProjectId& project, const graph::GraphStore& graph,
    const Parameters& parameters, std::int64_t statement_clock, types::Bookmark bookmark, std::uint64_t graph_revision,
    std::uint64_t layout_version, execution::ResidentExecutionId execution, std::uint64_t first_node_id);

// The family's place in the dispatcher: compile, run every request on the
// pinned CPU backend, check each answer. None declines.
types::Result<std::optional<std::shared_ptr<ResidentCreateNodesWrite>>> run_create_nodes_plan(const PhysicalPlan& plan,
                                                                                              const ResidentInputs& in);

}  // namespace qv::cypher::resident

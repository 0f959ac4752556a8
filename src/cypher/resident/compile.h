#pragma once
// The basic resident compiler: a read plan of one fixed-length MATCH path
// (with an optional later OPTIONAL MATCH hop or correlated join), WHERE
// filters over node properties, one projection (plain, DISTINCT or
// aggregating), ORDER BY, SKIP and LIMIT becomes one node pipeline request,
// with group pipeline requests around it for aggregates, and the result
// columns. Any other plan has no resident form.
//
// Like every resident compiler it answers a compiled plan, none (the shape is
// not its own; the dispatcher tries the next family) or an error (a
// recognised shape that cannot become a valid request). It reads the plan,
// the catalog, the parameters and the store's property column kinds, and
// nothing else, so equal inputs give equal requests.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cypher/plan/physical_plan.h"
#include "cypher/resident/dispatch.h"
#include "execution/backend/resident_pipeline.h"

namespace qv::cypher::resident {

// One result column of a compiled plan (or, without a name, what a bound
// name stands for while the plan is compiled).
struct ResidentOutput {
  enum class Kind : std::uint8_t {
    NullTest,         // binding, property (none: unknown key, always null), negated
    Node,             // binding
    Relationship,     // relationship column `index` (hops in path order, then a join's)
    IntegerProperty,  // binding, property
    Sample,
    SampleTime,
    SampleValue,
    Window,
    WindowStart,
    WindowEnd,
    GroupKey,
    Aggregate,       // index: 0 the group request's, i the (i - 1)-th additional one's
    NodeProperty,    // binding, property: read through the statement's view
    NodeId,          // binding: id(x) of a node
    RelationshipId,  // id(r) of relationship column `index`
    // property (none: a key the catalog does not know, always null) of
    // relationship column `index`: read through the statement's view
    RelationshipProperty,
  };
  Kind kind = Kind::Node;
  std::string name;
  execution::ResidentNodeBinding binding;
  std::optional<types::PropertyId> property;
  bool negated = false;
  std::uint16_t index = 0;
  friend bool operator==(const ResidentOutput&, const ResidentOutput&) = default;
};

struct CompiledResidentPlan {
  std::optional<execution::ResidentTemporalPipelineRequest> temporal;
  execution::ResidentNodePipelineRequest pipeline;
  std::optional<execution::ResidentNodeGroupPipelineRequest> group;
  std::vector<execution::ResidentNodeGroupPipelineRequest> additional_groups;
  std::vector<ResidentOutput> outputs;
};

struct CompileInputs {
  types::ProjectId project;
  const graph::NameCatalog* catalog = nullptr;
  const graph::GraphStore* graph = nullptr;
  const graph::TemporalStore* temporal_store = nullptr;  // none: HISTORY has no resident form
  const Parameters* parameters = nullptr;
  std::uint64_t sequence_bound = 0;
  std::uint64_t row_budget = UINT64_MAX;
};

types::Result<std::optional<CompiledResidentPlan>> compile(const PhysicalPlan& plan, const CompileInputs& inputs);

// The plan rewritten when it counts the matches of one identity scan joined
// to itself by equality (MATCH (a) WITH a MATCH (b) WHERE a = b RETURN
// count(b)): the single scan with count(a). None for any other plan.
std::optional<PhysicalPlan> collapse_identity_self_join(const PhysicalPlan& plan);

}  // namespace qv::cypher::resident

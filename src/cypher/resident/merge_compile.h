#pragma once
// The MERGE family: `[UNWIND $rows AS r] MERGE (x:L {k: v, ...}) [ON CREATE
// SET x.p = v] [ON MATCH SET x.p = v] ... MERGE (x)-[:T]->(y) ...` with
// nothing after it becomes a resident MERGE request: node clauses keyed by
// integers or strings (literals, parameters, keys of the unwound row or
// values computed from them) or by labels alone, and relationship clauses
// between nodes of earlier clauses, run on the
// statement's pinned CPU backend and checked before the executor publishes
// it (docs/resident-mutations.md).

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cypher/resident/dispatch.h"
#include "execution/backend/resident_merge.h"

namespace qv::cypher::resident {

// None declines: the shape is not this family's, the answer could differ
// from the host's, or the backend cannot serve the rows as asked.
types::Result<std::optional<ResidentMergeWrite>> run_merge_plan(const PhysicalPlan& plan, const ResidentInputs& in);

// One DELETE clause after the clauses of a MERGE statement: the entity
// slots it names, in written order, and whether it detaches.
struct MergeDeleteStage {
  std::vector<std::uint16_t> slots;
  bool detach = false;
  friend bool operator==(const MergeDeleteStage&, const MergeDeleteStage&) = default;
};

// The plan's DELETE clauses, each variable read as the request's clause
// that binds it (the clauses walked in the plan's order, as the family
// numbers them); none when the plan's clauses are not the request's or a
// DELETE names anything else.
std::optional<std::vector<MergeDeleteStage>> merge_delete_stages(const PhysicalPlan& plan,
                                                                 const execution::ResidentMergeRequest& q);

// Each entity variable of the plan's clauses (not a path's name), read as
// the request's clause that binds it; none when the plan's clauses are not
// the request's.
using MergeBoundEntities = std::map<std::string, std::uint16_t, std::less<>>;
std::optional<MergeBoundEntities> merge_bound_entities(const PhysicalPlan& plan,
                                                       const execution::ResidentMergeRequest& q);

}  // namespace qv::cypher::resident

#pragma once
// A MERGE request's candidate limits (resident_merge_limits.h), counted over
// the graph the request runs on: per clause, at most how many stored
// entities one row of it can match. Only a key whose value is a non-null
// literal narrows the count; a key the rows give does not.
//   - a node clause (MATCH, MERGE, a path's own node): the live nodes with
//     every label of the clause and every literal key's value; a MERGE at
//     least 1;
//   - a relationship clause: the most live relationships of its type and
//     literal keys between one pair of nodes (either way round for a clause
//     without a direction), at least 1. Where one of its ends is a node
//     clause whose stored nodes an equality index lists from the rows' keys
//     (or a created node), only the pairs at those nodes count, read from
//     their adjacency; otherwise every pair;
//   - a CREATE: 1.
// The counts take the store's label counts and the equality indexes where
// they answer, and otherwise read the rows.

#include <cstdint>
#include <vector>

#include "execution/backend/resident_merge.h"
#include "graph/index/catalog.h"
#include "graph/store/graph_store.h"
#include "types/error.h"

namespace qv::cypher::resident {

types::Result<std::vector<std::uint64_t>> merge_candidate_limits(const graph::GraphStore& graph,
                                                                 const graph::IndexCatalog* indexes,
                                                                 const execution::ResidentMergeRequest& q);

}  // namespace qv::cypher::resident

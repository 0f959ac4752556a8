#pragma once
// SEARCH: the nearest stored vectors of a query vector (or of a text through
// the text-embedding service) per input row: on the attached backend when it
// holds the project's image in step with the statement, else on the host by
// the IVF-PQ index or an exact scan of the vector column. Every search leaves
// a trace of the hits it returned.

#include <cstdint>
#include <span>
#include <vector>

#include "cypher/exec/operators.h"

namespace qv::cypher::exec {

// The SEARCH operator of the operator loop.
types::Result<Rows> vector_search(Rows rows, const op::Search& search, ExecutionState& state,
                                  const ExecutionContext& context);

// The search itself over `rows` with a copy of the plan's access-path cell;
// `candidates` (ascending) restricts rows that leave the variable unbound.
types::Result<Rows> vector_search_with_selection(const Rows& rows, const SearchClause& clause, SearchPlan cell,
                                                 const std::vector<std::uint64_t>* candidates, ExecutionState& state,
                                                 const ExecutionContext& context);

// The SEARCH operator over rows that each bind its variable to one of
// `nodes` (dense rows of live nodes, no two alike) and nothing else, as a
// MATCH of one node pattern gives them: the operator's rows, without
// building the input rows where the search reads none of them.
types::Result<Rows> vector_search_nodes(std::span<const std::uint32_t> nodes, const op::Search& search,
                                        ExecutionState& state, const ExecutionContext& context);

}  // namespace qv::cypher::exec

#pragma once
// The planner: a nearly literal translation of a bound statement into
// operator sequences, clause by clause, with no cost decisions. Three clause
// pairs are rewritten on the way (a projection followed by ORDER BY, WITH
// followed by WHERE, HISTORY followed by WINDOW).

#include <string>
#include <vector>

#include "cypher/bind/binder.h"
#include "cypher/plan/physical_plan.h"

namespace qv::cypher {

types::Result<PhysicalPlan> plan(BoundQuery bound);

// Cannot fail; also used for subquery bodies.
OperatorSequence lower(const std::vector<Clause>& clauses);

// Re-reads every projected column by name (stars are kept); distinct false.
Projection projection_binding_projection(const std::vector<ProjectionItem>& items);

// U+0000 then "order_" and the sort item's position: no query can spell it.
std::string hidden_sort_column_name(std::size_t position);

}  // namespace qv::cypher

#pragma once
// EXISTS bodies planned as small read-only queries. The planner plans every
// body it finds in a statement only to report errors early; the executor
// plans a body again when it evaluates it.

#include "cypher/plan/physical_plan.h"

namespace qv::cypher {

types::Result<ExistentialSubqueryPlan> plan_existential_subquery(const QueryBody& body);

types::Result<void> validate_expression_existential_subqueries(const Expression& e);
types::Result<void> validate_operator_existential_subqueries(const OperatorSequence& operators);
types::Result<void> validate_pattern_existential_subqueries(const Pattern& pattern);
types::Result<void> validate_set_item_existential_subqueries(const SetItem& item);
types::Result<void> validate_window_existential_subqueries(const WindowClause& window);

// "InvalidClauseComposition: existential subqueries are read-only" when any
// clause of the body or its union branches writes.
types::Result<void> check_existential_subquery_read_only(const QueryBody& body);

}  // namespace qv::cypher

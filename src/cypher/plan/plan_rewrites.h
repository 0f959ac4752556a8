#pragma once
// Plan-level rewrites for the Metal backend: each recognises one exact plan
// shape and replaces it by a cheaper equivalent; anything else is left as is.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cypher/plan/physical_plan.h"
#include "types/value.h"

namespace qv::cypher {

void remove_unique_entity_distinct(OperatorSequence& ops);
bool collect_relationship_type_disjunction(const Expression& predicate, std::string_view relationship,
                                           std::vector<std::string>& out);
void fold_relationship_type_predicate(OperatorSequence& ops);
OperatorSequence collapse_complete_identity_projection(OperatorSequence ops);
void collapse_static_entity_list_property(OperatorSequence& ops);
std::optional<std::pair<std::string, std::vector<types::ScalarValue>>> static_single_column_union_branch(
    const OperatorSequence& ops);
void deduplicate_static_union_values(std::vector<types::ScalarValue>& values);
// Whole-plan rewrites; `row_budget` bounds the values they inline.
void rewrite_static_union_values(PhysicalPlan& plan, std::uint64_t row_budget);
void canonicalize_metal_static_distinct_top_one(PhysicalPlan& plan, std::uint64_t row_budget);

// The union column variable: a zero byte no query can spell, then "union_value".
std::string union_value_variable();

}  // namespace qv::cypher

#pragma once
// Ordering the patterns of one MATCH, preparing them (node constraint order,
// reversal, recognised predicates) and choosing how each finds its start
// nodes.

#include <optional>
#include <vector>

#include "cypher/plan/cardinality.h"
#include "cypher/plan/expression_analysis.h"

namespace qv::cypher {

// Cheapest left-deep order for two to ten patterns (subset search), greedy
// otherwise or when the search cannot place every pattern.
std::vector<Pattern> order_patterns(std::vector<Pattern> patterns, const VariableSet& bound_before, LayerMask mask,
                                    const OptimizerContext& context);

struct PropertyComparison {
  std::string variable;
  std::string property;
  BinaryOperator operator_ = BinaryOperator::Equal;
  Expression value;
};

void reorder_node_constraints(NodePattern& node, LayerMask mask, const graph::StatisticsSnapshot& statistics,
                              const graph::NameCatalog& catalog);
std::optional<PropertyComparison> simple_property_comparison(const Expression& e);
std::optional<Expression> stable_id_lookup(const Expression& e, std::string_view variable);
Pattern reverse_pattern(Pattern pattern);

// Reverses the pattern when it is cheaper (or id-seekable) from its last node.
Pattern choose_pattern_direction(Pattern pattern, const std::vector<Expression>& predicates, LayerMask mask,
                                 const graph::StatisticsSnapshot& statistics, const graph::NameCatalog& catalog);
ScanAccessPath choose_access_path(const Pattern& pattern, const std::vector<Expression>& predicates,
                                  const VariableSet& scope, LayerMask mask, const OptimizerContext& context);

// The MATCH run pass and the cyclic join pass of the sequence rewriter.
OperatorSequence rewrite_match_runs(OperatorSequence ops, LayerMask mask, const OptimizerContext& context,
                                    bool checkpoints_enabled);
OperatorSequence detect_cyclic_joins(OperatorSequence ops);

}  // namespace qv::cypher

#pragma once
// The lowering of query expressions into the expression form that quantifier
// and segmented programs evaluate. The structure (properties, lists, maps,
// operators, IS NULL, function calls) is lowered here once; each family says
// which operators and functions its evaluator answers as the host does, and
// reads the leaves itself (literals, parameters, variables, expressions it has
// already computed into slots) together with any form only it lowers.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <vector>

#include "cypher/syntax/ast.h"
#include "cypher/syntax/builtin.h"
#include "execution/backend/resident_quantifier.h"

namespace qv::cypher::resident {

struct ProgramLoweringRules {
  // AND, OR and XOR.
  bool connectives = false;
  // STARTS WITH, ENDS WITH and CONTAINS.
  bool string_predicates = false;
  // CASE, both forms.
  bool case_expressions = false;
  // The built-ins lowered as calls (any of size, head, tail, reverse,
  // coalesce and toString); any other call is refused.
  std::vector<BuiltinFunction> functions;
};

// A family's reading of one node before the shared lowering looks at it.
struct OwnLowering {
  // False: not the family's; the shared lowering reads the node.
  bool handled = false;
  // When handled: the node's program form, or none to refuse the expression.
  std::optional<execution::ResidentQuantifierExpression> form;

  static OwnLowering shared() { return {}; }
  static OwnLowering of(std::optional<execution::ResidentQuantifierExpression> form) { return {true, std::move(form)}; }
};

// Called for every node, children included, with the node's depth.
using OwnLoweringHook = std::function<OwnLowering(const Expression&, std::size_t)>;

// The program form of `e`; none where a node is refused, by the rules, by the
// hook, or for a kind neither lowers (the hook must take the leaves: a
// literal, parameter or variable the hook leaves is refused). Depth past 32
// is refused.
std::optional<execution::ResidentQuantifierExpression> lower_program_expression(const Expression& e,
                                                                                const ProgramLoweringRules& rules,
                                                                                const OwnLoweringHook& own,
                                                                                std::size_t depth = 0);

}  // namespace qv::cypher::resident

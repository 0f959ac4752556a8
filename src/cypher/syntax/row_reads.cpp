#include "cypher/syntax/row_reads.h"

#include <vector>

#include "cypher/syntax/expression_rules.h"

namespace qv::cypher::expression {

bool reads_row(const Expression& root) {
  std::vector<const Expression*> stack{&root};
  while (!stack.empty()) {
    const Expression* e = stack.back();
    stack.pop_back();
    switch (e->kind()) {
      case ExpressionKind::Variable:
      case ExpressionKind::ListComprehension:
      case ExpressionKind::Reduce:
      case ExpressionKind::ListPredicate:
      case ExpressionKind::ExistentialSubquery:
      case ExpressionKind::MapProjection:
      case ExpressionKind::Star: return true;
      default: break;
    }
    for (const Expression* child : children(*e)) stack.push_back(child);
  }
  return false;
}

}  // namespace qv::cypher::expression

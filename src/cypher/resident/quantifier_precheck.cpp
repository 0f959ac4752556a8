#include "cypher/resident/quantifier_precheck.h"
#include "cypher/syntax/walk_stack.h"

#include <vector>

#include "cypher/syntax/builtin.h"
#include "types/ascii.h"

namespace qv::cypher::resident {
namespace {

// The calls the quantifier lowering takes: list functions, coalesce, toString, a range
// as the first UNWIND's source and count(*) as the whole last projection.
bool lowered_call(const expr::Function& f) {
  if (f.distinct) return false;
  switch (f.builtin != BuiltinFunction::Unresolved ? f.builtin : resolve_builtin(f.name)) {
    case BuiltinFunction::Size:
    case BuiltinFunction::Head:
    case BuiltinFunction::Tail:
    case BuiltinFunction::Reverse:
    case BuiltinFunction::Coalesce:
    case BuiltinFunction::ToString:
    case BuiltinFunction::Range: return true;
    default: return f.name.size() == 1 && types::ascii_iequals(f.name[0], "count");
  }
}

// A call of range() with two or three arguments.
bool is_range_call(const Expression& e) {
  const auto* f = e.get<expr::Function>();
  if (!f || f->distinct || (f->arguments.size() != 2 && f->arguments.size() != 3)) return false;
  return (f->builtin != BuiltinFunction::Unresolved ? f->builtin : resolve_builtin(f->name)) == BuiltinFunction::Range;
}

bool walked_verdict(const PhysicalPlan& plan) {
  if (!plan.read_only || plan.at_time || !plan.union_branches.empty()) return false;
  thread_local std::vector<const Expression*> stack;
  const ReusedWalkStack reuse(stack);
  bool any = false;
  // A leading UNWIND of range(...) or of a parameter is a row source, and
  // its rows are the program's work even without a list form.
  bool range_source = false;
  for (const auto& o : plan.operators) {
    switch (o.kind()) {
      case PhysicalOperatorKind::CardinalityCheckpoint: continue;
      case PhysicalOperatorKind::Unwind:
        if (!any) {
          const Expression& e = o.get<op::Unwind>()->expression;
          range_source = is_range_call(e) || e.kind() == ExpressionKind::Parameter;
        }
        stack.push_back(&o.get<op::Unwind>()->expression);
        break;
      case PhysicalOperatorKind::Filter: stack.push_back(&o.get<op::Filter>()->predicate); break;
      case PhysicalOperatorKind::Project:
        for (const auto& item : o.get<op::Project>()->projection.items) stack.push_back(&item.expression);
        break;
      default: return false;
    }
    any = true;
  }
  bool list_form = false;
  while (!stack.empty()) {
    const Expression& e = *stack.back();
    stack.pop_back();
    switch (e.kind()) {
      case ExpressionKind::ListComprehension:
      case ExpressionKind::ListPredicate: list_form = true; break;
      case ExpressionKind::Function:
        if (!lowered_call(*e.get<expr::Function>())) return false;
        break;
      case ExpressionKind::Literal:
      case ExpressionKind::Parameter:
      case ExpressionKind::Variable:
      case ExpressionKind::Property:
      case ExpressionKind::List:
      case ExpressionKind::Map:
      case ExpressionKind::Case:
      case ExpressionKind::Unary:
      case ExpressionKind::Binary:
      case ExpressionKind::IsNull:
      case ExpressionKind::Star: break;
      default: return false;
    }
    append_children(e, stack);
  }
  return any && (list_form || range_source);
}

}  // namespace

bool may_be_quantifier_plan(const PhysicalPlan& plan) {
  // The verdict is the plan's alone, and a plan's identity is never another
  // plan's: the plan this thread looked at last is answered without a walk.
  thread_local std::uint64_t last_plan = 0;
  thread_local bool last_verdict = false;
  if (plan.identity.value() != last_plan) {
    last_verdict = walked_verdict(plan);
    last_plan = plan.identity.value();
  }
  return last_verdict;
}

}  // namespace qv::cypher::resident

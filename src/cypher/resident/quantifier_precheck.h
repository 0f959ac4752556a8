#pragma once
// A look at a plan's operators and expression kinds, without lowering
// anything or reading parameters, that tells the quantifier compiler when a
// plan can never be its own. Most reads the dispatcher offers the family
// (CASE, arithmetic, literal sorts) hold no list predicate or comprehension;
// lowering them fully only to decline cost a visible share of their run.

#include "cypher/plan/physical_plan.h"

namespace qv::cypher::resident {

// False when compile_quantifier would give no plan whatever the parameters:
// a write, a time override or a UNION; an operator other than UNWIND,
// WHERE, a projection and pass-throughs; an expression kind or function the
// lowering does not take; or no list predicate or comprehension anywhere
// and no leading UNWIND of range(...).
// True says only that the compiler must look.
bool may_be_quantifier_plan(const PhysicalPlan& plan);

}  // namespace qv::cypher::resident

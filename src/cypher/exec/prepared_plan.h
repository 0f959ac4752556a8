#pragma once
// One query text to an optimised plan through the process-wide plan cache:
// probed first with the exact text (no lexing), then after planning with the
// token stream, so texts differing only in spacing or comments share a plan.

#include <memory>
#include <string_view>

#include "cypher/bind/binder.h"
#include "cypher/exec/execution_context.h"
#include "cypher/plan/physical_plan.h"
#include "cypher/plan/plan_cache_key.h"

namespace qv::cypher::exec {

struct PreparedPlan {
  // Shared with the plan cache when it came from there: nobody changes it,
  // and a run copies it only when it must settle something in it.
  std::shared_ptr<const PhysicalPlan> plan;
  // Run on the host with no backend visible.
  bool host = false;
  // The exact-text key the plan is cached under, when it is.
  std::optional<EarlyPlanCacheKey> cache_key;
};

// With stored procedure definitions the cache is neither probed nor filled.
types::Result<PreparedPlan> prepared_plan(std::string_view text, const ExecutionContext& context,
                                          const ProcedureDefinitions* procedures = nullptr);

}  // namespace qv::cypher::exec

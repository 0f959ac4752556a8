#pragma once
// Pattern predicates: `MATCH (n) WHERE <condition> RETURN n`, where the
// condition combines, with NOT, AND and OR, patterns from n of one step
// (`(n)-[:R]->()`, `(n)-[*1..]-()`, `(n)<-[*2..2]-()`) and one-hop EXISTS
// subqueries. The backend keeps the visible nodes the condition holds for.

#include <functional>
#include <optional>
#include <string_view>

#include "cypher/resident/compiler_helpers.h"
#include "cypher/resident/dispatch.h"
#include "cypher/resident/pipeline_plan.h"
#include "execution/backend/resident_pattern.h"
#include "execution/backend/execution_backend.h"
#include "graph/catalog/name_catalog.h"

namespace qv::cypher::resident {

// The relationship types a pattern names as a filter: unknown names are
// dropped; names given and none known match nothing.
execution::ResidentPatternTypeFilter resident_pattern_type_filter(const std::vector<std::string>& types,
                                                                  const graph::NameCatalog& names);
execution::ResidentDirection resident_pattern_direction(Direction d);

// The condition over the outer variable as a program; none when a part of
// it has no form here, an error (GpuAdmissionFailure) past the program's
// bounds.
types::Result<std::optional<execution::ResidentPatternPredicateProgram>> compile_pattern_predicate_expression(
    const Expression& condition, std::string_view outer, const graph::NameCatalog& names,
    execution::ResidentExecutionId execution);

// A pattern family's compiled plan: none where the backend is not the CPU
// (only it evaluates patterns yet) or the compiler leaves the shape to the
// host.
template <typename Compile>
auto compile_pattern_plan(const ResidentInputs& in, Compile compile) -> decltype(compile()) {
  using Out = typename decltype(compile())::value_type;
  if (!in.backend->supports_native_pattern_predicate()) return Out();
  auto compiled = compile();
  if (!compiled && leaves_to_host(compiled.error())) return Out();
  return compiled;
}

// A pattern request run on the pinned snapshot, its answer checked:
// none where the backend does not serve it (the host answers).
template <typename Result, typename Validated = Result, typename Request, typename Execute>
types::Result<std::optional<Validated>> run_pattern_request(const ResidentInputs& in, const Request& request,
                                                            Execute execute) {
  using Out = std::optional<Validated>;
  const auto pinned = QV_TRY(pin_snapshot(in));
  if (!pinned) return Out();
  QV_CHECK(types::check_execution(*in.execution));
  auto ran = std::invoke(execute, *pinned, request, in.execution->cancellation);
  if (!ran && leaves_to_host(ran.error())) return Out();
  auto result = QV_TRY(Result::validate(QV_TRY(std::move(ran)), request, pinned->kind()));
  QV_CHECK(types::check_execution(*in.execution));
  return Out(std::move(result));
}

types::Result<std::optional<ResidentReadOutput>> run_pattern_predicate_plan(const PhysicalPlan& plan,
                                                                            const ResidentInputs& inputs,
                                                                            const execution::ResultSink* sink);

}  // namespace qv::cypher::resident

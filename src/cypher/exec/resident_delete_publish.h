#pragma once
// Publication of a resident DELETE (docs/resident-mutations.md).

#include <functional>
#include <span>
#include <string_view>

#include "cypher/exec/operators.h"
#include "cypher/exec/plan_driver.h"
#include "cypher/resident/delete_compile.h"

namespace qv::cypher::exec {

// The statement a resident write publishes into, opened as the host opens
// one (the statement's graph and temporal views, its state started), with
// what the backend read filed at the revisions the statement sees before it
// writes. A read outside the plan's visible layers or newer than
// `pinned_revision` (the generation the request was compiled against), of a
// row the statement's graph does not hold, or stamped otherwise than that
// row, is CorruptStorage (`family` names the write in the error). `publish`
// writes and gives the rows; the output is the statement's.
// A family may name the faults of its reads in words of its own (`texts`);
// none names them by `family`.
using ResidentStatementPublish = std::function<types::Result<Rows>(GraphReadView& view, ExecutionState& state)>;
struct ResidentReadTexts {
  const char* missing_node;
  const char* missing_relationship;
  const char* outside_node;  // outside the pinned generation, or another version of the row
  const char* outside_relationship;
};
types::Result<ExecutionOutput> publish_resident_statement(
    const PhysicalPlan& plan, ExecutionContext& context, const execution::ResultSink* sink,
    std::span<const execution::ResidentMutationReadDependency> reads, std::uint64_t pinned_revision,
    std::string_view family, const ResidentStatementPublish& publish, const ResidentReadTexts* texts = nullptr);

// The statement's output from a checked DELETE: each explicitly claimed
// relationship, then each node, is deleted through the host's write
// primitives, so the mutations, counters (a DETACH counts the relationships
// it takes along) and the read and write set are those a host DELETE yields.
types::Result<ExecutionOutput> publish_resident_delete(const PhysicalPlan& plan,
                                                       const resident::ResidentDeleteWrite& write,
                                                       ExecutionContext& context, const execution::ResultSink* sink);

}  // namespace qv::cypher::exec

#pragma once
// Variable-length path plans run on the backend: compiled, sized to what the
// backend's governor can admit, run on the pinned backend, validated against
// the request and the statement's store, put in the host's row order and
// published.

#include <optional>
#include <vector>

#include "cypher/resident/dispatch.h"
#include "execution/backend/resident_variable_path.h"

namespace qv::execution {
class Row;
class RowMaker;
class ValueMaker;
}  // namespace qv::execution

namespace qv::cypher {
class GraphReadView;
}

namespace qv::cypher::resident {

struct CompiledResidentVariablePathPlan;

// The host's path order: length, node ids, relationship ids, then (for
// paths with the same trail split differently between steps) the earlier
// segment ends first, as its depth-first walk meets them. Null rows last.
void order_as_host(std::vector<execution::ResidentVariablePathPublicationRow>& rows, const GraphReadView& view);

// The largest capacity, up to the row budget, whose scratch the backend can
// admit now; false when not even one path fits.
types::Result<bool> size_variable_path_to_backend(execution::ResidentVariablePathRequest& request, std::uint64_t budget,
                                                  const execution::ExecutionBackend& backend);

// What the sealed publication step reads and writes: the rows go to `rows`,
// made by `maker` and `values`.
struct SealedVariablePathPublication {
  execution::ValidatedResidentVariablePathResult* result = nullptr;
  const CompiledResidentVariablePathPlan* compiled = nullptr;
  const GraphReadView* view = nullptr;
  types::LayerMask visible_layers;
  std::uint64_t row_budget = 0;
  const types::ExecutionContext* execution = nullptr;
  execution::RowMaker* maker = nullptr;
  execution::ValueMaker* values = nullptr;
  std::vector<execution::Row>* rows = nullptr;
};

// The rows of the backend's sealed final relation when the outputs are one
// of the sealed profiles (the result's paths are then cleared); false, with
// nothing made, when the paths themselves answer. A missing or broken
// relation is corrupt; one larger than the row budget exceeds it.
types::Result<bool> publish_sealed_variable_path(const SealedVariablePathPublication& in);

namespace testing {
// Counts of path rows published and counted by the plan (true), as before
// they were counted inside the program; for measuring the two side by side.
void publish_variable_path_counts(bool published);
}  // namespace testing

types::Result<std::optional<ResidentReadOutput>> run_variable_path_plan(const PhysicalPlan& plan,
                                                                        const ResidentInputs& inputs,
                                                                        const execution::ResultSink* sink);

}  // namespace qv::cypher::resident

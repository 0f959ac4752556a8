#pragma once
// CALL of a stored table-backed procedure as a typed selection: the table's
// column form, the call's arguments normalised to its input fields and the
// outputs the statement publishes; the selection runs on the backend and the
// selected rows become the statement's rows.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cypher/procedure/table_selection.h"
#include "cypher/resident/dispatch.h"

namespace qv::cypher::resident {

struct ResidentProcedureTableOutput {
  std::string column;
  std::size_t field_index = 0;  // among the table's outputs
  friend bool operator==(const ResidentProcedureTableOutput&, const ResidentProcedureTableOutput&) = default;
};

struct CompiledResidentProcedureTablePlan {
  std::shared_ptr<const ResidentProcedureTable> table;  // validated
  std::vector<execution::ResultValue> arguments;        // one per input field, normalised
  std::vector<ResidentProcedureTableOutput> outputs;    // YIELD order, or field order
};

// The outputs a CALL publishes: its YIELD items, every field for YIELD * or
// a standalone CALL, none otherwise.
types::Result<std::vector<ResidentProcedureTableOutput>> resident_procedure_selected_outputs(
    const CallClause& call, const ResidentProcedureTable& table);

// An error of the call's validation, table or arguments; none for a call
// that is not of a stored table procedure, or whose arguments are not
// literals or parameters.
types::Result<std::optional<CompiledResidentProcedureTablePlan>> compile_procedure_table_invocation(
    const CallClause& call, const ProcedureDefinitions& procedures, const Parameters& parameters);

// A read that is one CALL of a stored table followed by projections that
// carry its outputs on, or `CALL ... WITH count(*) AS n CALL ... RETURN *`
// of one call twice.
struct CompiledProcedureTableRead {
  CompiledResidentProcedureTablePlan call;
  // The published columns; the repeated count's column has kCountColumn.
  std::vector<ResidentProcedureTableOutput> outputs;
};
inline constexpr std::size_t kCountColumn = SIZE_MAX;
types::Result<std::optional<CompiledProcedureTableRead>> compile_procedure_table_read(
    const PhysicalPlan& plan, const ProcedureDefinitions& procedures, const Parameters& parameters);

// A plan whose one CALL is of a stored procedure with no fields and one
// declared row, made before anything else runs (so it sees the statement's
// single starting row): that call passes its row on unchanged, so the plan
// without it answers the same. None for any other plan (after an earlier
// clause the call would meet the row budget on rows the rest may fold
// away); the call's own validation error is returned.
types::Result<std::optional<PhysicalPlan>> erase_in_query_unit_procedure(const PhysicalPlan& plan,
                                                                         const ProcedureDefinitions& procedures,
                                                                         const Parameters& parameters,
                                                                         std::uint64_t row_budget);

// Whether the plan holds a CALL anywhere.
bool plan_has_call(const PhysicalPlan& plan);

types::Result<std::optional<ResidentReadOutput>> run_procedure_table_plan(const PhysicalPlan& plan,
                                                                          const ResidentInputs& inputs,
                                                                          const execution::ResultSink* sink);

}  // namespace qv::cypher::resident

#pragma once
// A typed selection of a procedure table's rows by their inputs, as a
// backend runs it: the request (table, arguments in their canonical form,
// admitted output rows, identity and obligation), its CPU reference run, and
// the checks of an answer before its rows are published. The table's type
// lives with the procedures, above the backends, so the CPU run is here and
// not behind the backend interface.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "cypher/procedure/resident_table.h"
#include "execution/backend/backend_kind.h"
#include "execution/backend/resident_records.h"
#include "execution/backend/execution_backend.h"
#include "execution/backend/resident_procedure_table.h"
#include "types/execution_context.h"

namespace qv::cypher {

// The table's normalisation, then every top-level float made canonical
// (+0.0 for either zero, the one quiet NaN); nested floats stay as they are.
types::Result<std::vector<execution::ResultValue>> normalize_resident_procedure_arguments(
    const ResidentProcedureTable& table, std::vector<execution::ResultValue> arguments);

// Same length and every pair exactly equal: floats by their bits, anything
// else by value equality.
bool resident_procedure_arguments_exact(std::span<const execution::ResultValue> left,
                                        std::span<const execution::ResultValue> right) noexcept;

// "PROC" in the high half, 1 in the low half.
inline constexpr std::uint64_t kProcedureObligationId = 0x50524F4300000001ULL;

// The native column ABI and the arenas a selection may bind: a request past
// one of them is refused before any scratch is reserved.
inline constexpr std::size_t kProcedureTableMaxInputFields = 256;
inline constexpr std::size_t kProcedureTableMaxColumns = 512;
inline constexpr std::uint64_t kProcedureTableStringArenaBytes = 0x4000000;
inline constexpr std::uint64_t kProcedureArgumentArenaBytes = 0x1000000;
inline constexpr std::uint64_t kProcedureTableScratchBytes = 0x20000000;

struct ResidentProcedureTableRequest {
  std::shared_ptr<const ResidentProcedureTable> table;
  std::vector<execution::ResultValue> arguments;  // canonical
  execution::ResidentExecutionObligation obligation;
  execution::ResidentExecutionId execution;
  // The table's fingerprint when the request was made: a table swapped
  // underneath the request no longer matches it.
  Fingerprint table_fingerprint{};
  std::uint32_t output_capacity = 0;

  // Stores the arguments in their canonical form, then validates.
  static types::Result<ResidentProcedureTableRequest> make(std::shared_ptr<const ResidentProcedureTable> table,
                                                           std::vector<execution::ResultValue> arguments,
                                                           execution::ResidentExecutionId execution,
                                                           execution::ResidentExecutionObligation obligation,
                                                           std::uint64_t output_capacity);
  types::Result<void> validate() const;
  // Validates first; the digest every answer must name.
  types::Result<Fingerprint> fingerprint() const;
  // What the selection binds: a fixed header, the input fields, the
  // arguments, the input columns, the string arguments, a byte a row and
  // the selected row indices.
  types::Result<std::uint64_t> scratch_bytes_unvalidated() const;
};

struct ResidentProcedureTableResult {
  std::vector<std::uint32_t> rows;  // ascending source rows
  std::vector<execution::ResidentExecutionReceipt> receipts;
  execution::ResidentExecutionId execution;
  Fingerprint table_fingerprint{};
  Fingerprint request_fingerprint{};
  std::uint32_t source_cardinality = 0;
  std::uint64_t output_cardinality = 0;
  bool status = false;
  execution::ResidentDeviceCompletion completion = execution::ResidentDeviceCompletion::CpuReference;

  // A completed answer to `request`, stamped with its identity.
  static types::Result<ResidentProcedureTableResult> completed(
      const ResidentProcedureTableRequest& request, std::vector<std::uint32_t> rows,
      execution::ResidentDeviceCompletion completion, std::vector<execution::ResidentExecutionReceipt> receipts);

  // The selected rows once the answer is shown to be the request's: its
  // identity, the completion the backend kind gives, cardinalities within
  // the table and the capacity, rows ascending, and one receipt for the
  // request's obligation and execution.
  types::Result<std::span<const std::uint32_t>> validate_for_publication(const ResidentProcedureTableRequest& request,
                                                                         execution::BackendKind kind) const;
};

// The selection computed from the table itself, not from a backend's views
// of it: the reference every backend's answer is held against. The
// request's scratch is admitted by the backend's governor for the call.
types::Result<ResidentProcedureTableResult> execute_cpu_procedure_table(const execution::ExecutionBackend& backend,
                                                                        const ResidentProcedureTableRequest& request,
                                                                        const types::CancellationToken& cancel);

// The request as it crosses the backend interface: views of the table's
// columns (which the request's table keeps alive) and of its arguments.
struct ResidentProcedureTableSelectionViews {
  std::vector<execution::ResidentProcedureTableColumnView> columns;
  std::vector<std::uint32_t> inputs;
  execution::ResidentProcedureTableSelection selection;  // over the two above
  ResidentProcedureTableSelectionViews() = default;
  ResidentProcedureTableSelectionViews(const ResidentProcedureTableSelectionViews&) = delete;
  ResidentProcedureTableSelectionViews(ResidentProcedureTableSelectionViews&&) = default;
};
types::Result<ResidentProcedureTableSelectionViews> procedure_table_selection(
    const ResidentProcedureTableRequest& request);

// The selection on the backend: the CPU backend's beside the table, any
// other backend's through its own operation over views of the table's
// columns, its answer stamped with the completion its receipt names.
types::Result<ResidentProcedureTableResult> execute_procedure_table(const execution::ExecutionBackend& backend,
                                                                    const ResidentProcedureTableRequest& request,
                                                                    const types::CancellationToken& cancel);

}  // namespace qv::cypher

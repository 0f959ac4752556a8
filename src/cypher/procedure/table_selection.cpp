#include "cypher/procedure/table_selection.h"

#include <bit>
#include <cmath>

#include "types/float_bits.h"

namespace qv::cypher {
namespace {

using execution::ResultValue;
using types::ErrorCode;
using types::Result;

const types::ScalarValue* float_scalar(const ResultValue& v) noexcept {
  const auto* s = v.as_scalar();
  return s && s->kind() == types::ValueKind::Float ? s : nullptr;
}

auto cancelled() { return types::fail(ErrorCode::Cancelled, "GPU operation cancelled"); }

auto refused(std::string_view what) {
  return types::fail(ErrorCode::CorruptStorage, "procedure-table result {}", what);
}

}  // namespace

Result<std::vector<ResultValue>> normalize_resident_procedure_arguments(const ResidentProcedureTable& table,
                                                                        std::vector<ResultValue> arguments) {
  arguments = QV_TRY(table.normalize_arguments(std::move(arguments)));
  for (auto& a : arguments) {
    const auto* s = float_scalar(a);
    if (!s) continue;
    const double d = s->as_float();
    if (d == 0.0) {
      a = ResultValue(types::ScalarValue::float_(0.0));
    } else if (std::isnan(d)) {
      a = ResultValue(types::ScalarValue::float_(types::canonical_nan()));
    }
  }
  return arguments;
}

bool resident_procedure_arguments_exact(std::span<const ResultValue> left,
                                        std::span<const ResultValue> right) noexcept {
  if (left.size() != right.size()) return false;
  for (std::size_t i = 0; i < left.size(); ++i) {
    const auto* l = float_scalar(left[i]);
    const auto* r = float_scalar(right[i]);
    if (l && r) {
      if (std::bit_cast<std::uint64_t>(l->as_float()) != std::bit_cast<std::uint64_t>(r->as_float())) return false;
    } else if (!(left[i] == right[i])) {
      return false;
    }
  }
  return true;
}

Result<ResidentProcedureTableRequest> ResidentProcedureTableRequest::make(
    std::shared_ptr<const ResidentProcedureTable> table, std::vector<ResultValue> arguments,
    execution::ResidentExecutionId execution, execution::ResidentExecutionObligation obligation,
    std::uint32_t output_capacity) {
  if (!table) return types::fail(ErrorCode::Internal, "resident procedure-table request has no table");
  ResidentProcedureTableRequest r;
  r.arguments = QV_TRY(normalize_resident_procedure_arguments(*table, std::move(arguments)));
  r.table = std::move(table);
  r.execution = execution;
  r.obligation = obligation;
  r.output_capacity = output_capacity;
  QV_CHECK(r.validate());
  return r;
}

Result<void> ResidentProcedureTableRequest::validate() const {
  auto invalid = [](std::string_view what) {
    return types::fail(ErrorCode::InvalidData, "resident procedure-table request {}", what);
  };
  if (!table) return invalid("has no table");
  QV_CHECK(table->validate());
  if (execution == execution::ResidentExecutionId{}) return invalid("has a zero execution id");
  if (obligation.kind != execution::ResidentObligationKind::Procedure) return invalid("carries a foreign obligation");
  if (output_capacity > table->row_count) return invalid("admits more output rows than its table holds");
  const auto canonical = QV_TRY(normalize_resident_procedure_arguments(*table, arguments));
  if (!resident_procedure_arguments_exact(canonical, arguments)) return invalid("arguments are not canonical");
  return {};
}

Result<std::uint64_t> ResidentProcedureTableRequest::scratch_bytes_unvalidated() const {
  if (!table) return types::fail(ErrorCode::InvalidData, "resident procedure-table request has no table");
  std::uint64_t bytes = 0;
  auto add = [&](std::uint64_t n) -> Result<void> {
    if (__builtin_add_overflow(bytes, n, &bytes)) {
      return types::fail(ErrorCode::GpuAdmissionFailure, "resident procedure-table scratch accounting overflow");
    }
    return {};
  };
  for (const auto& field : table->inputs) {
    if (field.source_ordinal >= table->columns.size()) continue;
    QV_CHECK(std::visit(
        [&](const auto& c) -> Result<void> {
          QV_CHECK(add(c.validity.size()));
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, ResidentProcedureColumn::Number>) {
            QV_CHECK(add(c.kinds.size()));
            QV_CHECK(add(c.integers.size() * 8));
            QV_CHECK(add(c.floats.size() * 8));
          } else if constexpr (std::is_same_v<C, ResidentProcedureColumn::String>) {
            QV_CHECK(add(c.offsets.size() * 4));
            QV_CHECK(add(c.arena.size()));
          } else {
            QV_CHECK(add(c.values.size() * sizeof(c.values[0])));
          }
          return {};
        },
        table->columns[field.source_ordinal].data));
  }
  // The selected row indices.
  QV_CHECK(add(std::uint64_t{table->row_count} * 4));
  return bytes;
}

Result<std::span<const std::uint32_t>> ResidentProcedureTableResult::validate_for_publication(
    const ResidentProcedureTableRequest& request, execution::BackendKind kind) const {
  QV_CHECK(request.validate());
  const auto expected = kind == execution::BackendKind::Cpu ? execution::ResidentDeviceCompletion::CpuReference
                                                            : execution::ResidentDeviceCompletion::Metal;
  if (completion != expected) return refused("reports another backend's completion");
  if (receipts.size() != 1) return refused("must carry exactly one receipt");
  const auto& receipt = receipts[0];
  if (receipt.execution != request.execution || receipt.obligation != request.obligation ||
      receipt.completion != completion) {
    return refused("receipt belongs to another execution");
  }
  if (receipt.input_cardinality != request.table->row_count || receipt.output_cardinality != rows.size()) {
    return refused("receipt cardinalities disagree with its rows");
  }
  if (rows.size() > request.output_capacity) return refused("exceeds its admitted output row capacity");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] >= request.table->row_count || (i > 0 && rows[i] <= rows[i - 1])) {
      return refused("rows are duplicate, unordered or out of bounds");
    }
  }
  return std::span<const std::uint32_t>(rows);
}

Result<ResidentProcedureTableResult> execute_cpu_procedure_table(const execution::CpuBackend& backend,
                                                                 const ResidentProcedureTableRequest& request,
                                                                 const types::CancellationToken& cancel) {
  QV_CHECK(request.validate());
  const std::uint64_t scratch = QV_TRY(request.scratch_bytes_unvalidated());
  const auto reservation = QV_TRY(backend.governor().reserve_scratch(scratch));
  if (cancel.is_cancelled()) return cancelled();
  ResidentProcedureTableResult out;
  out.rows = QV_TRY(request.table->matching_rows_reference(request.arguments));
  if (cancel.is_cancelled()) return cancelled();
  if (out.rows.size() > request.output_capacity) {
    return types::fail(ErrorCode::ResultBudgetExceeded,
                       "procedure-table selection exceeded its admitted output row capacity");
  }
  out.completion = execution::ResidentDeviceCompletion::CpuReference;
  out.receipts.push_back({request.execution, request.obligation, request.table->row_count, out.rows.size(),
                          execution::ResidentDeviceCompletion::CpuReference});
  return out;
}

}  // namespace qv::cypher

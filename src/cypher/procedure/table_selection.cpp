#include "cypher/procedure/table_selection.h"

#include <bit>
#include <cmath>

#include "execution/backend/resident_fingerprint_feed.h"
#include "execution/backend/resident_procedure_table.h"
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

constexpr std::uint64_t kBelowTwoTo32 = std::uint64_t{1} << 32;

// The bytes of one column as the selection binds them: its null flags, then
// its values.
std::uint64_t column_bytes(const ResidentProcedureColumn& column, bool& overflow) {
  std::uint64_t bytes = 0;
  auto add = [&](std::uint64_t n) { overflow |= __builtin_add_overflow(bytes, n, &bytes); };
  auto add_times = [&](std::uint64_t n, std::uint64_t width) {
    std::uint64_t product = 0;
    overflow |= __builtin_mul_overflow(n, width, &product);
    add(product);
  };
  std::visit(
      [&](const auto& c) {
        add(c.validity.size());
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, ResidentProcedureColumn::Number>) {
          add(c.kinds.size());
          add_times(c.integers.size(), 8);
          add_times(c.floats.size(), 8);
        } else if constexpr (std::is_same_v<C, ResidentProcedureColumn::String>) {
          add_times(c.offsets.size(), 4);
          add(c.arena.size());
        } else {
          add_times(c.values.size(), sizeof(c.values[0]));
        }
      },
      column.data);
  return bytes;
}

bool normalized_scalar(const ResultValue& v) noexcept {
  const auto* s = v.as_scalar();
  if (!s) return false;
  switch (s->kind()) {
    case types::ValueKind::Null:
    case types::ValueKind::Boolean:
    case types::ValueKind::Integer:
    case types::ValueKind::Float:
    case types::ValueKind::String: return true;
    default: return false;
  }
}

// The request digest of a request already validated.
Result<Fingerprint> fingerprint_of(const ResidentProcedureTableRequest& r) {
  execution::ResidentFingerprintFeed h(types::Blake3::derived_key("quorvanta.resident-procedure-table-request.v1"));
  h.raw(r.table_fingerprint.data(), r.table_fingerprint.size());
  h.u64(r.execution.high);
  h.u64(r.execution.low);
  h.obligation(r.obligation);
  h.u32(r.output_capacity);
  h.u64(r.arguments.size());
  for (const auto& a : r.arguments) {
    const auto* s = a.as_scalar();
    if (!s) {
      return types::fail(ErrorCode::QueryType, "procedure-table request fingerprint received a non-scalar argument");
    }
    h.scalar(*s);
  }
  return h.digest();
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
    std::uint64_t output_capacity) {
  if (output_capacity >= kBelowTwoTo32) {
    return types::fail(ErrorCode::ResultBudgetExceeded, "procedure-table output capacity exceeds u32");
  }
  if (!table) return types::fail(ErrorCode::Internal, "resident procedure-table request has no table");
  QV_CHECK(table->validate());
  ResidentProcedureTableRequest r;
  r.arguments = QV_TRY(normalize_resident_procedure_arguments(*table, std::move(arguments)));
  r.table_fingerprint = table->fingerprint;
  r.table = std::move(table);
  r.execution = execution;
  r.obligation = obligation;
  r.output_capacity = static_cast<std::uint32_t>(output_capacity);
  QV_CHECK(r.validate());
  return r;
}

Result<void> ResidentProcedureTableRequest::validate() const {
  if (!table) return types::fail(ErrorCode::Internal, "resident procedure-table request has no table");
  QV_CHECK(table->validate());
  if (table_fingerprint != table->fingerprint) {
    return types::fail(ErrorCode::GpuAdmissionFailure,
                       "procedure-table request fingerprint does not identify its immutable table");
  }
  if (execution == execution::ResidentExecutionId{}) {
    return types::fail(ErrorCode::GpuAdmissionFailure,
                       "procedure-table selection requires a non-zero execution identity");
  }
  if (obligation.id == 0 || obligation.kind != execution::ResidentObligationKind::Procedure ||
      obligation.scope.kind != execution::ResidentObligationScope::Kind::Expression ||
      obligation.scope.index != 0xFFFF) {
    return types::fail(ErrorCode::QueryType,
                       "procedure-table selection requires one non-zero Procedure/ProcedureTable obligation");
  }
  if (table->inputs.size() > kProcedureTableMaxInputFields || table->columns.size() > kProcedureTableMaxColumns) {
    return types::fail(ErrorCode::GpuAdmissionFailure, "procedure table exceeds the native column ABI");
  }
  if (output_capacity > table->row_count) {
    return types::fail(ErrorCode::ResultBudgetExceeded,
                       "procedure-table output capacity exceeds its immutable source cardinality");
  }
  const auto canonical = normalize_resident_procedure_arguments(*table, arguments);
  if (!canonical || !resident_procedure_arguments_exact(*canonical, arguments)) {
    return types::fail(ErrorCode::QueryType, "procedure-table arguments are not in their canonical normalized form");
  }
  std::uint64_t table_strings = 0;
  for (const auto& column : table->columns) {
    const auto* s = std::get_if<ResidentProcedureColumn::String>(&column.data);
    if (!s) continue;
    if (s->arena.size() >= kBelowTwoTo32) {
      return types::fail(ErrorCode::GpuAdmissionFailure, "procedure-table string arena exceeds u32");
    }
    if (__builtin_add_overflow(table_strings, s->arena.size(), &table_strings)) {
      return types::fail(ErrorCode::ResultBudgetExceeded, "procedure-table string arena accounting overflow");
    }
  }
  if (table_strings > kProcedureTableStringArenaBytes) {
    return types::fail(ErrorCode::GpuAdmissionFailure, "procedure table exceeds the bounded immutable string arena");
  }
  std::uint64_t argument_strings = 0;
  for (const auto& a : arguments) {
    if (!normalized_scalar(a)) {
      return types::fail(ErrorCode::QueryType, "procedure-table arguments must be normalized scalar values");
    }
    if (a.as_scalar()->kind() != types::ValueKind::String) continue;
    const std::uint64_t size = a.as_scalar()->as_string().size();
    if (size >= kBelowTwoTo32) {
      return types::fail(ErrorCode::GpuAdmissionFailure, "procedure-table argument string exceeds u32");
    }
    if (__builtin_add_overflow(argument_strings, size, &argument_strings)) {
      return types::fail(ErrorCode::ResultBudgetExceeded, "procedure-table argument string accounting overflow");
    }
  }
  if (argument_strings > kProcedureArgumentArenaBytes) {
    return types::fail(ErrorCode::GpuAdmissionFailure, "procedure-table arguments exceed the bounded UTF-8 arena");
  }
  if (QV_TRY(scratch_bytes_unvalidated()) > kProcedureTableScratchBytes) {
    return types::fail(ErrorCode::GpuAdmissionFailure,
                       "procedure-table selection exceeds the bounded native scratch ABI");
  }
  return {};
}

Result<Fingerprint> ResidentProcedureTableRequest::fingerprint() const {
  QV_CHECK(validate());
  return fingerprint_of(*this);
}

Result<std::uint64_t> ResidentProcedureTableRequest::scratch_bytes_unvalidated() const {
  if (!table) return types::fail(ErrorCode::Internal, "resident procedure-table request has no table");
  bool overflow = false;
  std::uint64_t bytes = 280;
  auto add = [&](std::uint64_t n) { overflow |= __builtin_add_overflow(bytes, n, &bytes); };
  add(std::uint64_t{64} * table->inputs.size());
  add(std::uint64_t{32} * arguments.size());
  for (const auto& field : table->inputs) {
    if (field.source_ordinal >= table->columns.size()) {
      return types::fail(ErrorCode::CorruptStorage,
                         "procedure-table input column disappeared during scratch accounting");
    }
    add(column_bytes(table->columns[field.source_ordinal], overflow));
  }
  for (const auto& a : arguments) {
    const auto* s = a.as_scalar();
    if (s && s->kind() == types::ValueKind::String) add(s->as_string().size());
  }
  add(table->row_count);
  add(std::uint64_t{4} * output_capacity);
  if (overflow) return types::fail(ErrorCode::ResultBudgetExceeded, "procedure-table scratch accounting overflow");
  return bytes;
}

Result<ResidentProcedureTableResult> ResidentProcedureTableResult::completed(
    const ResidentProcedureTableRequest& request, std::vector<std::uint32_t> rows,
    execution::ResidentDeviceCompletion completion, std::vector<execution::ResidentExecutionReceipt> receipts) {
  ResidentProcedureTableResult out;
  out.request_fingerprint = QV_TRY(request.fingerprint());
  out.output_cardinality = rows.size();
  out.rows = std::move(rows);
  out.receipts = std::move(receipts);
  out.execution = request.execution;
  out.table_fingerprint = request.table_fingerprint;
  out.source_cardinality = request.table->row_count;
  out.status = true;
  out.completion = completion;
  return out;
}

Result<std::span<const std::uint32_t>> ResidentProcedureTableResult::validate_for_publication(
    const ResidentProcedureTableRequest& request, execution::BackendKind kind) const {
  QV_CHECK(request.validate());
  execution::ResidentDeviceCompletion expected;
  if (kind == execution::BackendKind::Cpu) {
    expected = execution::ResidentDeviceCompletion::CpuReference;
  } else if (kind == execution::BackendKind::Metal) {
    expected = execution::ResidentDeviceCompletion::Metal;
  } else {
    return types::fail(ErrorCode::GpuAdmissionFailure,
                       "selected backend has no validated native procedure-table completion status");
  }
  auto corrupt = [](std::string_view what) {
    return types::fail(ErrorCode::CorruptStorage, "procedure-table result {}", what);
  };
  if (execution != request.execution || table_fingerprint != request.table_fingerprint ||
      request_fingerprint != QV_TRY(fingerprint_of(request))) {
    return corrupt("belongs to a different immutable request");
  }
  if (!status || completion != expected || source_cardinality != request.table->row_count ||
      output_cardinality != rows.size() || output_cardinality > source_cardinality ||
      output_cardinality > request.output_capacity) {
    return corrupt("is truncated or has invalid backend/cardinality metadata");
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] >= source_cardinality || (i > 0 && rows[i] <= rows[i - 1])) {
      return corrupt("contains duplicate, unordered, or out-of-range source rows");
    }
  }
  if (receipts.size() != 1) return corrupt("omitted or duplicated its execution receipt");
  const auto& receipt = receipts[0];
  if (receipt.execution != request.execution || receipt.obligation != request.obligation ||
      receipt.input_cardinality != source_cardinality || receipt.output_cardinality != output_cardinality ||
      receipt.completion != expected) {
    return corrupt("has a forged or wrong-backend execution receipt");
  }
  return std::span<const std::uint32_t>(rows);
}

Result<ResidentProcedureTableResult> execute_cpu_procedure_table(const execution::ExecutionBackend& backend,
                                                                 const ResidentProcedureTableRequest& request,
                                                                 const types::CancellationToken& cancel) {
  QV_CHECK(request.validate());
  const std::uint64_t scratch = QV_TRY(request.scratch_bytes_unvalidated());
  const auto reservation = QV_TRY(backend.reserve_query_scratch(scratch));
  if (cancel.is_cancelled()) return cancelled();
  auto rows = QV_TRY(request.table->matching_rows_reference(request.arguments));
  if (cancel.is_cancelled()) return cancelled();
  if (rows.size() > request.output_capacity) {
    return types::fail(ErrorCode::ResultBudgetExceeded,
                       "procedure-table selection exceeded its admitted output row capacity");
  }
  std::vector<execution::ResidentExecutionReceipt> receipts{{request.execution, request.obligation,
                                                             request.table->row_count, rows.size(),
                                                             execution::ResidentDeviceCompletion::CpuReference}};
  return ResidentProcedureTableResult::completed(
      request, std::move(rows), execution::ResidentDeviceCompletion::CpuReference, std::move(receipts));
}

Result<ResidentProcedureTableSelectionViews> procedure_table_selection(const ResidentProcedureTableRequest& request) {
  QV_CHECK(request.validate());
  using View = execution::ResidentProcedureTableColumnView;
  ResidentProcedureTableSelectionViews out;
  out.columns.reserve(request.table->columns.size());
  for (const auto& column : request.table->columns) {
    View v;
    std::visit(
        [&](const auto& c) {
          using C = std::decay_t<decltype(c)>;
          v.validity = c.validity;
          if constexpr (std::is_same_v<C, ResidentProcedureColumn::Boolean>) {
            v.type = View::Type::Boolean;
            v.booleans = c.values;
          } else if constexpr (std::is_same_v<C, ResidentProcedureColumn::Integer>) {
            v.type = View::Type::Integer;
            v.integers = c.values;
          } else if constexpr (std::is_same_v<C, ResidentProcedureColumn::Float>) {
            v.type = View::Type::Float;
            v.floats = c.values;
          } else if constexpr (std::is_same_v<C, ResidentProcedureColumn::Number>) {
            v.type = View::Type::Number;
            v.kinds = c.kinds;
            v.integers = c.integers;
            v.floats = c.floats;
          } else {
            v.type = View::Type::String;
            v.offsets = c.offsets;
            v.bytes = c.arena;
          }
        },
        column.data);
    out.columns.push_back(v);
  }
  out.inputs.reserve(request.table->inputs.size());
  for (const auto& field : request.table->inputs) out.inputs.push_back(field.source_ordinal);
  auto& selection = out.selection;
  selection.row_count = request.table->row_count;
  selection.columns = out.columns;
  selection.input_columns = out.inputs;
  selection.arguments = request.arguments;
  selection.obligation = request.obligation;
  selection.execution = request.execution;
  selection.table_fingerprint = request.table_fingerprint;
  selection.request_fingerprint = QV_TRY(request.fingerprint());
  selection.output_capacity = request.output_capacity;
  selection.scratch_bytes = QV_TRY(request.scratch_bytes_unvalidated());
  return out;
}

Result<ResidentProcedureTableResult> execute_procedure_table(const execution::ExecutionBackend& backend,
                                                             const ResidentProcedureTableRequest& request,
                                                             const types::CancellationToken& cancel) {
  const auto views = QV_TRY(procedure_table_selection(request));
  auto selected = QV_TRY(backend.execute_procedure_table(views.selection, cancel));
  const auto completion = selected.receipt.completion;
  std::vector<execution::ResidentExecutionReceipt> receipts{selected.receipt};
  return ResidentProcedureTableResult::completed(request, std::move(selected.rows), completion, std::move(receipts));
}

}  // namespace qv::cypher

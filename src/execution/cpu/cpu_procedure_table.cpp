#include <cmath>
#include <cstring>

#include "execution/backend/resident_procedure_table.h"
#include "execution/cpu/cpu_backend.h"
#include "execution/result/value.h"

namespace qv::execution {

using types::ErrorCode;
using types::fail;
using types::Result;
using types::ValueKind;

namespace {

// Exact: an integral finite float inside int64's range, never the integer
// rounded to a float.
bool float_equals_integer(double f, std::int64_t i) {
  if (!std::isfinite(f) || std::trunc(f) != f) return false;
  if (f < -9223372036854775808.0 || f >= 9223372036854775808.0) return false;
  return static_cast<std::int64_t>(f) == i;
}

double float_of(std::uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

bool float_matches(double cell, const types::ScalarValue& a) {
  if (a.kind() == ValueKind::Float) return cell == a.as_float();
  if (a.kind() == ValueKind::Integer) return float_equals_integer(cell, a.as_integer());
  return false;
}

bool integer_matches(std::int64_t cell, const types::ScalarValue& a) {
  if (a.kind() == ValueKind::Integer) return cell == a.as_integer();
  if (a.kind() == ValueKind::Float) return float_equals_integer(a.as_float(), cell);
  return false;
}

// One cell against one canonical argument, as the table's reference match
// does: two nulls match, a null matches nothing else, numbers compare by
// exact value across kinds, other kinds only their own.
bool cell_matches(const ResidentProcedureTableColumnView& c, std::uint32_t r, const types::ScalarValue& a) {
  using T = ResidentProcedureTableColumnView::Type;
  const bool present = c.validity[r] != 0 && !(c.type == T::Number && c.kinds[r] == 0);
  if (!present || a.is_null()) return !present && a.is_null();
  switch (c.type) {
    case T::Boolean: return a.kind() == ValueKind::Boolean && (c.booleans[r] != 0) == a.as_boolean();
    case T::Integer: return integer_matches(c.integers[r], a);
    case T::Float: return float_matches(float_of(c.floats[r]), a);
    case T::Number:
      return c.kinds[r] == 1 ? integer_matches(c.integers[r], a) : float_matches(float_of(c.floats[r]), a);
    case T::String:
      return a.kind() == ValueKind::String &&
             c.bytes.substr(c.offsets[r], c.offsets[r + 1] - c.offsets[r]) == a.as_string().view();
  }
  return false;
}

}  // namespace

Result<ResidentProcedureTableSelected> CpuBackend::execute_procedure_table(
    const ResidentProcedureTableSelection& request, const types::CancellationToken& cancel) const {
  if (request.input_columns.size() != request.arguments.size()) {
    return fail(ErrorCode::Internal, "procedure-table request pairs {} input fields with {} arguments",
                request.input_columns.size(), request.arguments.size());
  }
  std::vector<const types::ScalarValue*> arguments;
  arguments.reserve(request.arguments.size());
  for (const auto& argument : request.arguments) {
    const auto* s = argument.as_scalar();
    if (!s) return fail(ErrorCode::QueryType, "procedure-table request contains a non-scalar argument");
    arguments.push_back(s);
  }
  std::vector<const ResidentProcedureTableColumnView*> inputs;
  inputs.reserve(request.input_columns.size());
  for (const std::uint32_t column : request.input_columns) {
    if (column >= request.columns.size() ||
        !procedure_table_column_shaped(request.columns[column], request.row_count)) {
      return fail(ErrorCode::CorruptStorage, "procedure-table input column does not hold one entry a row");
    }
    inputs.push_back(&request.columns[column]);
  }
  const ScratchReservation scratch = QV_TRY(reserve_query_scratch(request.scratch_bytes));
  if (cancel.is_cancelled()) return fail(backend_cancelled());
  ResidentProcedureTableSelected out;
  for (std::uint32_t r = 0; r < request.row_count; ++r) {
    if ((r & 0xFFFFu) == 0 && r != 0 && cancel.is_cancelled()) return fail(backend_cancelled());
    bool match = true;
    for (std::size_t i = 0; i < inputs.size() && match; ++i) match = cell_matches(*inputs[i], r, *arguments[i]);
    if (!match) continue;
    if (out.rows.size() == request.output_capacity) {
      return fail(ErrorCode::ResultBudgetExceeded,
                  "procedure-table selection exceeded its admitted output row capacity");
    }
    out.rows.push_back(r);
  }
  out.receipt = {request.execution, request.obligation, request.row_count, out.rows.size(),
                 ResidentDeviceCompletion::CpuReference};
  return out;
}

}  // namespace qv::execution

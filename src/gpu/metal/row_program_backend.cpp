// The Metal backend's typed-row operation: the request's checks in the
// order the CPU reference makes them, the scratch reservation, and the run
// on the device.

#include <algorithm>
#include <string_view>

#include "execution/backend/resident_row.h"
#include "execution/cpu/cpu_resident.h"
#include "graph/columns/property_columns.h"
#include "graph/store/graph_snapshot.h"
#include "gpu/metal/metal_backend.h"
#include "gpu/metal/row_program.h"

namespace qv::gpu {

using types::ErrorCode;
using types::fail;
using types::Result;
using types::ValueKind;
using Type = execution::ResidentRowValueType;

namespace {

// A Boolean, integer, float or string property of the bound entities as the
// reference reads it: the canonical column's kind must be the load's (any
// other shape fails, and the caller leaves it to the host), then one value
// a row, null where the entity has none.
Result<execution::ResidentRowColumn> load_graph_row_property(const execution::CpuResident& resident,
                                                             const GraphRowLoad& load,
                                                             const std::vector<std::uint32_t>& rows,
                                                             const types::CancellationToken& token) {
  const bool edge = load.binding.kind == execution::ResidentEntityBinding::Kind::Relationship;
  const graph::PropertyColumns& table = edge ? resident.base().edge_properties : resident.base().node_properties;
  graph::ColumnKind kind = graph::ColumnKind::Boolean;
  ValueKind want = ValueKind::Boolean;
  switch (load.type) {
    case Type::Boolean: break;
    case Type::Integer:
      kind = graph::ColumnKind::Integer;
      want = ValueKind::Integer;
      break;
    case Type::Float:
      kind = graph::ColumnKind::Float;
      want = ValueKind::Float;
      break;
    case Type::String:
      kind = graph::ColumnKind::String;
      want = ValueKind::String;
      break;
    default: return fail(ErrorCode::GpuAdmissionFailure, "Metal graph-property load of another kind");
  }
  if (table.is_mixed(load.property)) return fail(ErrorCode::QueryType, "property of a mixed shape");
  if (const graph::TypedColumn* column = table.column(load.property); column && column->kind() != kind)
    return fail(ErrorCode::QueryType, "property of another kind");
  const std::uint16_t side = edge ? execution::kRelationshipSide : 0;
  execution::ResidentRowColumn out = execution::ResidentRowColumn::empty(load.type);
  out.validity.reserve(rows.size());
  std::uint64_t widest = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i % 4096 == 0 && token.is_cancelled()) return fail(execution::backend_cancelled());
    const types::ScalarValue v = QV_TRY(resident.mutation_property_value(side, rows[i], load.property));
    const bool present = v.kind() != ValueKind::Null;
    if (present && v.kind() != want) return fail(ErrorCode::QueryType, "value of another kind");
    out.validity.push_back(present ? 1 : 0);
    if (load.type == Type::Boolean) out.bytes.push_back(present && v.as_boolean() ? 1 : 0);
    if (load.type == Type::Integer) out.ints.push_back(present ? v.as_integer() : 0);
    if (load.type == Type::Float) out.floats.push_back(present ? v.as_float() : 0.0);
    if (load.type == Type::String) {
      const std::string_view text = present ? v.as_string().view() : std::string_view();
      if (out.bytes.size() + text.size() > 0xFFFFFFFFULL)
        return fail(ErrorCode::ResultBudgetExceeded, "resident string row bytes exceed u32");
      widest = std::max<std::uint64_t>(widest, text.size());
      out.bytes.insert(out.bytes.end(), text.begin(), text.end());
      out.offsets.push_back(static_cast<std::uint32_t>(out.bytes.size()));
    }
  }
  // The register's slots are the declared width wide, as the reference
  // lays them out only when it is the widest value it reads.
  if (load.type == Type::String && widest != load.capacity)
    return fail(ErrorCode::GpuAdmissionFailure, "string width differs from the declared one");
  return out;
}

}  // namespace

Result<execution::ResidentRowProgramResultParts> MetalBackend::execute_row_program(
    const execution::ResidentRowProgramRequest& request, const types::CancellationToken& cancel) const {
  GateHold hold(*gate_);
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  QV_CHECK(request.validate());
  const std::shared_ptr<const execution::CpuResident> resident = residents_->reference_image(request.project);
  if (!resident) return fail(not_resident(request.project));
  if (!(resident->bookmark == request.expected_bookmark) ||
      resident->graph_revision != request.expected_graph_revision ||
      resident->layout_version != request.expected_layout_version) {
    return fail(ErrorCode::GpuAdmissionFailure,
                "resident typed-row program expected a different bookmark, graph revision, or layout version");
  }
  QV_CHECK(device_row_program_supported(request));
  const auto [literal, literal_rows] = QV_TRY(request.scalar_input_rows());
  if (literal) {
    const std::uint64_t scratch = QV_TRY(request.scratch_bytes_of_validated(literal_rows));
    const execution::ScratchReservation reservation = QV_TRY(governor_.reserve_scratch(scratch));
    return run_device_row_program(device_, request, scratch, cancel);
  }
  execution::ResidentNodePipelineResult base = QV_TRY(execute_node_pipeline(request.pipeline, cancel));
  const std::uint64_t rows = base.start_rows.size();
  const std::uint64_t scratch = QV_TRY(request.scratch_bytes_of_validated(rows));
  const execution::ScratchReservation reservation = QV_TRY(governor_.reserve_scratch(scratch));
  QV_CHECK(execution::validate_base_rows(request, base, rows));
  const GraphRowLoader loader = [&](const GraphRowLoad& load, const std::vector<std::uint32_t>& entity_rows,
                                    const types::CancellationToken& token) {
    return load_graph_row_property(*resident, load, entity_rows, token);
  };
  return run_device_graph_row_program(device_, request, std::move(base), scratch, loader, cancel);
}

}  // namespace qv::gpu

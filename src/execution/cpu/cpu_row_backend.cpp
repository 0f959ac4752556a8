// The CPU backend's typed row operation: the property loader over the pinned
// image and the run of the reference interpreter under a scratch
// reservation.

#include <limits>

#include "execution/cpu/cpu_backend.h"
#include "execution/backend/resident_reference.h"
#include "execution/cpu/cpu_row_program.h"
#include "execution/cpu/cpu_row_loader.h"
#include "execution/temporal/result_bridge.h"
#include "types/document.h"

namespace qv::execution {
namespace {

using types::ErrorCode;
using types::fail;
using types::Result;
using types::ScalarValue;
using types::ValueKind;
using Type = ResidentRowValueType;

constexpr std::uint64_t kPollStride = 4096;
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

types::Error query_type(std::string_view m) { return types::Error(ErrorCode::QueryType, std::string(m)); }

// The column kind a typed load of `type` reads; none for the kinds no load reads.
std::optional<graph::ColumnKind> column_of(Type type) {
  switch (type) {
    case Type::Boolean: return graph::ColumnKind::Boolean;
    case Type::Integer: return graph::ColumnKind::Integer;
    case Type::Float: return graph::ColumnKind::Float;
    case Type::String: return graph::ColumnKind::String;
    case Type::Date: return graph::ColumnKind::Date;
    case Type::LocalTime: return graph::ColumnKind::LocalTime;
    case Type::ZonedTime: return graph::ColumnKind::ZonedTime;
    case Type::LocalDateTime: return graph::ColumnKind::LocalDateTime;
    case Type::ZonedDateTime: return graph::ColumnKind::ZonedDateTime;
    case Type::List: return graph::ColumnKind::List;
  }
  return std::nullopt;
}

ValueKind value_kind_of(Type type) {
  switch (type) {
    case Type::Boolean: return ValueKind::Boolean;
    case Type::Integer: return ValueKind::Integer;
    case Type::Float: return ValueKind::Float;
    case Type::String: return ValueKind::String;
    case Type::Date: return ValueKind::Date;
    case Type::LocalTime: return ValueKind::LocalTime;
    case Type::ZonedTime: return ValueKind::ZonedTime;
    case Type::LocalDateTime: return ValueKind::LocalDateTime;
    case Type::ZonedDateTime: return ValueKind::ZonedDateTime;
    case Type::List: return ValueKind::List;
  }
  return ValueKind::Null;
}

std::string_view wrong_value_message(Type type) {
  switch (type) {
    case Type::Boolean: return "resident Boolean property load encountered a non-Boolean value";
    case Type::Integer: return "resident integer property load encountered a non-integer value";
    case Type::Float: return "resident float property load encountered a non-float value";
    case Type::String: return "resident string property load encountered a non-string value";
    case Type::Date: return "resident date property load encountered a non-date value";
    case Type::LocalTime: return "resident local-time property load encountered a non-local-time value";
    case Type::ZonedTime: return "resident zoned-time property load encountered a non-zoned-time value";
    case Type::LocalDateTime: return "resident local-datetime property load encountered a non-local-datetime value";
    case Type::ZonedDateTime: return "resident zoned-datetime property load encountered a non-zoned-datetime value";
    case Type::List: return "resident list property load encountered a non-list value";
  }
  return "resident typed-row property load does not match the canonical property shape";
}

Result<void> append_bytes(std::vector<std::uint8_t>& arena, std::vector<std::uint32_t>& offsets, std::string_view s,
                          std::string_view overflow) {
  if (arena.size() + s.size() > kU32Max) return fail(ErrorCode::ResultBudgetExceeded, std::string(overflow));
  arena.insert(arena.end(), s.begin(), s.end());
  offsets.push_back(static_cast<std::uint32_t>(arena.size()));
  return {};
}

// The width the load's rows actually need: the longest string, zone name or list.
Result<std::uint64_t> row_width(Type type, const ScalarValue& v) {
  if (type == Type::String) return v.as_string().view().size();
  if (type == Type::ZonedDateTime) return v.as_zoned_date_time().timezone.view().size();
  return QV_TRY(v.as_list().items()).size();
}

// A component of a duration property, row by row through the host's own
// accessor, so every value and range error is the host's.
Result<ResidentRowColumn> load_duration_components(const ResidentReference& resident,
                                                   const ResidentRowPropertyLoad& load,
                                                   const std::vector<std::uint32_t>& rows,
                                                   const types::CancellationToken& token) {
  if (load.capacity)
    return fail(ErrorCode::Internal, "fixed-width resident property load has a variable-width declaration");
  const auto component = static_cast<ResidentTemporalAccessor>(load.accessor);
  const std::uint16_t side = load.binding.kind == ResidentEntityBinding::Kind::Relationship ? kRelationshipSide : 0;
  const std::size_t n = rows.size();
  ResidentRowColumn out = ResidentRowColumn::empty(Type::Integer);
  out.validity.reserve(n);
  out.ints.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i % kPollStride == 0 && token.is_cancelled()) return fail(backend_cancelled());
    const ScalarValue v = QV_TRY(resident.mutation_property_value(side, rows[i], load.property));
    if (v.kind() == ValueKind::Null) {
      out.validity.push_back(0);
      out.ints.push_back(0);
      continue;
    }
    if (v.kind() != ValueKind::Duration)
      return fail(query_type("resident duration accessor encountered a non-DURATION value"));
    const ScalarValue got = QV_TRY(evaluate_temporal_accessor(v, component));
    if (got.kind() != ValueKind::Integer)
      return fail(ErrorCode::Internal, "duration accessor returned a non-integer scalar");
    out.validity.push_back(1);
    out.ints.push_back(got.as_integer());
  }
  return out;
}

}  // namespace

Result<ResidentRowColumn> load_cpu_row_property(const ResidentReference& resident, const ResidentRowPropertyLoad& load,
                                                const std::vector<std::uint32_t>& rows,
                                                const types::CancellationToken& token) {
  const bool edge = load.binding.kind == ResidentEntityBinding::Kind::Relationship;
  const graph::PropertyColumns& table = edge ? resident.base().edge_properties : resident.base().node_properties;
  const bool accessor = load.accessor != 0;
  // 1. The canonical shape of the property.
  if (table.is_mixed(load.property)) {
    return fail(query_type(accessor ? "resident duration accessor does not match the canonical property shape"
                                    : "resident typed-row property load does not match the canonical property shape"));
  }
  if (const graph::TypedColumn* column = table.column(load.property)) {
    const bool fits = accessor ? column->kind() == graph::ColumnKind::Duration : column_of(load.type) == column->kind();
    if (!fits) {
      return fail(query_type(accessor
                                 ? "resident duration accessor does not match the canonical property shape"
                                 : "resident typed-row property load does not match the canonical property shape"));
    }
  }
  if (accessor) return load_duration_components(resident, load, rows, token);
  // 2. Width declarations.
  const bool variable = load.type == Type::String || load.type == Type::ZonedDateTime || load.type == Type::List;
  if (variable && !load.capacity) {
    if (load.type == Type::String)
      return fail(ErrorCode::Internal, "resident string property load has no maximum UTF-8 width");
    if (load.type == Type::ZonedDateTime)
      return fail(ErrorCode::Internal, "resident zoned-datetime property load has no maximum timezone width");
    return fail(ErrorCode::Internal, "resident list property load has no maximum element count");
  }
  if (!variable && load.capacity)
    return fail(ErrorCode::Internal, "fixed-width resident property load has a variable-width declaration");

  // 3-5. The values, in row order.
  const std::uint16_t side = edge ? kRelationshipSide : 0;
  const std::size_t n = rows.size();
  ResidentRowColumn out = ResidentRowColumn::empty(load.type);
  out.validity.reserve(n);
  switch (load.type) {
    case Type::Boolean: out.bytes.reserve(n); break;
    case Type::Float: out.floats.reserve(n); break;
    case Type::String: out.offsets.reserve(n + 1); break;
    case Type::List: out.offsets.reserve(n + 1); break;
    case Type::ZonedDateTime:
      out.ints.reserve(n);
      out.nanos.reserve(n);
      out.offsets.reserve(n + 1);
      break;
    case Type::ZonedTime:
      out.ints.reserve(n);
      out.offset_seconds.reserve(n);
      break;
    case Type::LocalDateTime:
      out.ints.reserve(n);
      out.nanos.reserve(n);
      break;
    default: out.ints.reserve(n); break;
  }
  std::uint64_t widest = 0;
  const ValueKind want = value_kind_of(load.type);
  for (std::size_t i = 0; i < n; ++i) {
    if (i % kPollStride == 0 && token.is_cancelled()) return fail(backend_cancelled());
    const ScalarValue v = QV_TRY(resident.mutation_property_value(side, rows[i], load.property));
    const bool present = v.kind() != ValueKind::Null;
    if (present && v.kind() != want) return fail(query_type(wrong_value_message(load.type)));
    out.validity.push_back(present ? 1 : 0);
    if (present && variable) widest = std::max(widest, QV_TRY(row_width(load.type, v)));
    switch (load.type) {
      case Type::Boolean: out.bytes.push_back(present && v.as_boolean() ? 1 : 0); break;
      case Type::Integer: out.ints.push_back(present ? v.as_integer() : 0); break;
      case Type::Float: out.floats.push_back(present ? v.as_float() : 0.0); break;
      case Type::Date: out.ints.push_back(present ? v.as_date() : 0); break;
      case Type::LocalTime: out.ints.push_back(present ? v.as_local_time() : 0); break;
      case Type::ZonedTime: {
        const types::ZonedTime t = present ? v.as_zoned_time() : types::ZonedTime{};
        out.ints.push_back(t.nanos);
        out.offset_seconds.push_back(t.offset_seconds);
        break;
      }
      case Type::LocalDateTime: {
        const types::LocalDateTime t = present ? v.as_local_date_time() : types::LocalDateTime{};
        out.ints.push_back(t.seconds);
        out.nanos.push_back(t.nanos);
        break;
      }
      case Type::ZonedDateTime: {
        out.ints.push_back(present ? v.as_zoned_date_time().seconds : 0);
        out.nanos.push_back(present ? v.as_zoned_date_time().nanos : 0);
        QV_CHECK(append_bytes(out.bytes, out.offsets, present ? v.as_zoned_date_time().timezone.view() : "",
                              "resident zoned-datetime timezone bytes exceed u32"));
        break;
      }
      case Type::String:
        QV_CHECK(append_bytes(out.bytes, out.offsets, present ? v.as_string().view() : "",
                              "resident string row bytes exceed u32"));
        break;
      case Type::List: {
        if (present) {
          const auto items = QV_TRY(v.as_list().items());
          if (out.ints.size() + items.size() > kU32Max)
            return fail(ErrorCode::ResultBudgetExceeded, "resident list row elements exceed u32");
          for (const types::DocumentItem& item : items) {
            if (!item.is_scalar() || item.scalar().kind() != ValueKind::Integer)
              return fail(query_type("resident list property load encountered a non-INTEGER element"));
            out.ints.push_back(item.scalar().as_integer());
            out.item_validity.push_back(1);
          }
        }
        out.offsets.push_back(static_cast<std::uint32_t>(out.ints.size()));
        break;
      }
    }
  }
  // The declared width is the widest value of exactly these rows, so that a
  // device lays out the same register slots as this backend.
  if (variable && widest != *load.capacity) {
    if (load.type == Type::String)
      return fail(ErrorCode::GpuAdmissionFailure,
                  "resident row string property maximum UTF-8 width does not match the resident dictionary");
    if (load.type == Type::ZonedDateTime)
      return fail(ErrorCode::GpuAdmissionFailure,
                  "resident row zoned-datetime maximum timezone width does not match the resident dictionary");
    return fail(ErrorCode::GpuAdmissionFailure,
                "resident row list maximum element count does not match the canonical property column");
  }
  return out;
}

Result<ResidentRowProgramResultParts> execute_cpu_row_program(const CpuBackend& backend,
                                                              const ResidentRowProgramRequest& request,
                                                              const types::CancellationToken& cancel) {
  if (cancel.is_cancelled()) return fail(backend_cancelled());
  ResidentRowRegisterCapacities caps;
  QV_CHECK(request.validate(&caps));
  const std::shared_ptr<const ResidentReference> resident = backend.resident(request.project);
  if (!resident) return fail(project_not_resident(request.project));
  if (!(resident->bookmark == request.expected_bookmark) ||
      resident->graph_revision != request.expected_graph_revision ||
      resident->layout_version != request.expected_layout_version) {
    return fail(ErrorCode::GpuAdmissionFailure,
                "resident typed-row program expected a different bookmark, graph revision, or layout version");
  }
  const auto [literal, literal_rows] = QV_TRY(request.scalar_input_rows());
  ResidentNodePipelineResult base;
  std::uint64_t rows = literal_rows;
  if (!literal) {
    base = QV_TRY(backend.execute_node_pipeline(request.pipeline, cancel));
    rows = base.start_rows.size();
  }
  const std::uint64_t scratch = QV_TRY(request.scratch_bytes_of_validated(rows, caps));
  const ScratchReservation reservation = QV_TRY(backend.governor().reserve_scratch(scratch));
  const ResidentRowPropertyLoader loader =
      [&](const ResidentRowPropertyLoad& load, const std::vector<std::uint32_t>& entity_rows,
          const types::CancellationToken& token) { return load_cpu_row_property(*resident, load, entity_rows, token); };
  return execute_reference_row_program(request, std::move(base), scratch, loader, cancel);
}

}  // namespace qv::execution

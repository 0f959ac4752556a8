// The Metal backend's typed-row operation: the request's checks in the
// order the CPU reference makes them, the scratch reservation, and the run
// on the device.

#include <memory>

#include "execution/backend/resident_row.h"
#include "execution/backend/resident_reference.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/metal/basic_operators.h"
#include "gpu/metal/metal_backend.h"
#include "gpu/metal/row_program.h"

namespace qv::gpu {

using types::ErrorCode;
using types::fail;
using types::Result;
using tensor::DType;
using Type = execution::ResidentRowValueType;

namespace {

types::Error shape_mismatch() {
  return types::Error(ErrorCode::QueryType,
                      "resident typed-row property load does not match the canonical property shape");
}

template <typename Map>
bool holds(const Map& map, types::PropertyId p) {
  return map.find(p) != map.end();
}

// Whether a column of another kind than the load's holds the property.
bool other_kind(const UploadedPropertyColumns& t, types::PropertyId p, Type type) {
  if (holds(t.mixed, p) || t.composite_properties.count(p) != 0) return true;
  if (type != Type::Boolean && holds(t.booleans, p)) return true;
  if (type != Type::Integer && holds(t.integers, p)) return true;
  if (type != Type::Float && holds(t.floats, p)) return true;
  if (type != Type::String && holds(t.strings, p)) return true;
  if (type != Type::Date && holds(t.dates, p)) return true;
  if (type != Type::LocalTime && holds(t.local_times, p)) return true;
  if (type != Type::LocalDateTime && holds(t.local_date_times, p)) return true;
  if (type != Type::ZonedDateTime && holds(t.zoned_date_times, p)) return true;
  if (type != Type::ZonedTime && holds(t.zoned_times, p)) return true;
  return holds(t.durations, p) || holds(t.lists, p) || holds(t.maps, p) || holds(t.bytes, p);
}

// The resident column a load reads on the device (a temporal one's second
// and third parts, and a duration's other components, beside it), as the
// reference reads it: a property of
// another shape fails, one without a column is null on every row, and a
// string load's declared width must be its column's widest value, so that
// every value fits the register's slots. A row of 0xFFFFFFFF binds no entity.
Result<DeviceGraphColumn> device_graph_column(const GpuResident& image, const GraphRowLoad& load,
                                              const std::vector<std::uint32_t>& rows) {
  const bool edge = load.binding.kind == execution::ResidentEntityBinding::Kind::Relationship;
  const UploadedPropertyColumns& t = edge ? image.edge_properties : image.node_properties;
  const std::uint64_t entities = edge ? image.edge_count : image.node_count;
  for (const std::uint32_t r : rows) {
    if (r != 0xFFFFFFFFU && r >= entities)
      return fail(ErrorCode::QueryType, edge ? "resident mutation relationship row is out of bounds"
                                             : "resident mutation node row is out of bounds");
  }
  DeviceGraphColumn out;
  if (load.accessor != 0) {
    // A duration component reads the property's four duration columns; a
    // property of another or of mixed kinds fails on the reference.
    const types::PropertyId p = load.property;
    const auto it = t.durations.find(p);
    if (holds(t.mixed, p) || (it == t.durations.end() && (other_kind(t, p, Type::Integer) || holds(t.integers, p))))
      return fail(shape_mismatch());
    if (it == t.durations.end()) return out;
    const DurationColumn& d = it->second;
    if (!d.validity || !d.months || !d.days || !d.seconds || !d.nanos) {
      if (d.rows != 0) return fail(ErrorCode::Internal, "validated resident property column disappeared");
      return out;
    }
    for (const OptTensor* c : {&d.months, &d.days, &d.seconds, &d.nanos})
      if ((*c)->dtype() != DType::I64 || (*c)->elem_count() < d.rows)
        return fail(ErrorCode::CorruptStorage, "resident property column has an invalid shape");
    if (d.validity->dtype() != DType::U8 || d.validity->elem_count() < d.rows)
      return fail(ErrorCode::CorruptStorage, "resident property column has an invalid shape");
    out.values = *d.months;
    out.components = {*d.days, *d.seconds, *d.nanos};
    out.validity = *d.validity;
    out.column_rows = d.rows;
    out.width = 8;
    return out;
  }
  if (other_kind(t, load.property, load.type)) return fail(shape_mismatch());
  auto take = [&](const OptTensor& values, const OptTensor& validity, std::uint64_t column_rows, DType value_type,
                  std::uint32_t width) -> Result<void> {
    if (!values || !validity) {
      if (column_rows != 0) return fail(ErrorCode::Internal, "validated resident property column disappeared");
      return {};
    }
    if (values->dtype() != value_type || validity->dtype() != DType::U8 || values->elem_count() < column_rows ||
        validity->elem_count() < column_rows)
      return fail(ErrorCode::CorruptStorage, "resident property column has an invalid shape");
    out.values = *values;
    out.validity = *validity;
    out.column_rows = column_rows;
    out.width = width;
    return {};
  };
  const types::PropertyId p = load.property;
  switch (load.type) {
    case Type::Boolean:
      if (const auto it = t.booleans.find(p); it != t.booleans.end())
        QV_CHECK(take(it->second.values, it->second.validity, it->second.rows, DType::U8, 1));
      break;
    case Type::Integer:
      if (const auto it = t.integers.find(p); it != t.integers.end())
        QV_CHECK(take(it->second.values, it->second.validity, it->second.rows, DType::I64, 8));
      break;
    case Type::Float:
      if (const auto it = t.floats.find(p); it != t.floats.end())
        QV_CHECK(take(it->second.values, it->second.validity, it->second.rows, DType::I64, 8));
      break;
    case Type::Date:
      if (const auto it = t.dates.find(p); it != t.dates.end())
        QV_CHECK(take(it->second.values, it->second.validity, it->second.rows, DType::I64, 8));
      break;
    case Type::LocalTime:
      if (const auto it = t.local_times.find(p); it != t.local_times.end())
        QV_CHECK(take(it->second.values, it->second.validity, it->second.rows, DType::I64, 8));
      break;
    case Type::ZonedTime:
      if (const auto it = t.zoned_times.find(p); it != t.zoned_times.end()) {
        const ZonedTimeColumn& c = it->second;
        QV_CHECK(take(c.nanos, c.validity, c.rows, DType::I64, 8));
        if (out.values) {
          if (!c.offsets || c.offsets->dtype() != DType::I64 || c.offsets->elem_count() < c.rows)
            return fail(ErrorCode::CorruptStorage, "resident property column has an invalid shape");
          out.components[0] = *c.offsets;
        }
      }
      break;
    case Type::LocalDateTime:
      if (const auto it = t.local_date_times.find(p); it != t.local_date_times.end()) {
        const LocalDateTimeColumn& c = it->second;
        QV_CHECK(take(c.seconds, c.validity, c.rows, DType::I64, 8));
        if (out.values) {
          if (!c.nanos || c.nanos->dtype() != DType::U32 || c.nanos->elem_count() < c.rows)
            return fail(ErrorCode::CorruptStorage, "resident property column has an invalid shape");
          out.components[0] = *c.nanos;
        }
      }
      break;
    case Type::ZonedDateTime: {
      // The zone names are the side's dictionary entries; the declared
      // width must be the widest, as a string load's.
      const auto it = t.zoned_date_times.find(p);
      const std::uint64_t widest = it == t.zoned_date_times.end() ? 0 : it->second.max_timezone_bytes;
      if (widest != load.capacity)
        return fail(ErrorCode::GpuAdmissionFailure,
                    "resident row zoned-datetime timezone width does not match the resident dictionary");
      if (it != t.zoned_date_times.end()) {
        const ZonedDateTimeColumn& c = it->second;
        if (!t.dictionary) return fail(ErrorCode::Internal, "resident string dictionary is absent");
        QV_CHECK(take(c.seconds, c.validity, c.rows, DType::I64, 8));
        if (out.values) {
          for (const OptTensor* lane : {&c.nanos, &c.timezones})
            if (!*lane || (*lane)->dtype() != DType::U32 || (*lane)->elem_count() < c.rows)
              return fail(ErrorCode::CorruptStorage, "resident property column has an invalid shape");
          out.components[0] = *c.nanos;
          out.components[1] = *c.timezones;
        }
      }
      break;
    }
    case Type::String: {
      const auto it = t.strings.find(p);
      const std::uint64_t widest = it == t.strings.end() ? 0 : it->second.max_bytes;
      if (widest != load.capacity)
        return fail(ErrorCode::GpuAdmissionFailure,
                    "resident row string property maximum UTF-8 width does not match the resident dictionary");
      if (it != t.strings.end()) {
        if (!t.dictionary) return fail(ErrorCode::Internal, "resident string dictionary is absent");
        QV_CHECK(take(it->second.ids, it->second.validity, it->second.rows, DType::U32, 4));
      }
      break;
    }
    default: return fail(ErrorCode::GpuAdmissionFailure, "Metal graph-property load of another kind");
  }
  return out;
}

DeviceStringTable device_strings(const UploadedPropertyColumns& t) {
  DeviceStringTable out;
  if (!t.dictionary || t.dictionary->offsets.elem_count() == 0) return out;
  out.offsets = t.dictionary->offsets;
  out.entries = t.dictionary->offsets.elem_count() - 1;
  if (t.dictionary->bytes) {
    out.bytes = *t.dictionary->bytes;
    out.byte_count = t.dictionary->bytes->elem_count();
  }
  return out;
}

}  // namespace

Result<execution::ResidentRowProgramResultParts> MetalBackend::execute_row_program(
    const execution::ResidentRowProgramRequest& request, const types::CancellationToken& cancel) const {
  GateHold hold(*gate_);
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  execution::ResidentRowRegisterCapacities caps;
  QV_CHECK(request.validate(&caps));
  const std::shared_ptr<const execution::ResidentReference> resident = residents_->reference_image(request.project);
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
    const std::uint64_t scratch = QV_TRY(request.scratch_bytes_of_validated(literal_rows, caps));
    const execution::ScratchReservation reservation = QV_TRY(governor_.reserve_scratch(scratch));
    return run_device_row_program(device_, request, scratch, cancel, std::nullopt, &caps);
  }
  execution::ResidentNodePipelineResult base = QV_TRY(execute_node_pipeline(request.pipeline, cancel));
  const std::uint64_t rows = base.start_rows.size();
  const std::uint64_t scratch = QV_TRY(request.scratch_bytes_of_validated(rows, caps));
  const execution::ScratchReservation reservation = QV_TRY(governor_.reserve_scratch(scratch));
  QV_CHECK(execution::validate_base_rows(request, base, rows));
  // The loads read the device image the pipeline ran on.
  const std::shared_ptr<const GpuResident> image = current_device_image(*this, request.project);
  if (!image) return fail(not_resident(request.project));
  const DeviceGraphLoader loader = [&](const GraphRowLoad& load, const std::vector<std::uint32_t>& entity_rows) {
    return device_graph_column(*image, load, entity_rows);
  };
  return run_device_image_row_program(device_, request, std::move(base), scratch, loader,
                                      device_strings(image->node_properties), device_strings(image->edge_properties),
                                      cancel);
}

}  // namespace qv::gpu

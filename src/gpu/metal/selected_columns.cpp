#include "gpu/metal/selected_columns.h"

namespace qv::gpu {

using shaders::GraphOperatorKernel;
using types::ErrorCode;
using types::fail;
using types::Result;

namespace {

// Argument records as the kernels declare them (natural alignment).
struct GatherArgs {
  std::uint64_t count, value_count, validity_count;
  std::uint32_t use_values;
};
struct TruthArgs {
  std::uint64_t count;
  std::uint32_t op;
};

// The messages of one column kind.
struct Kind {
  std::string_view not_column, values_absent, validity_absent;
};
constexpr Kind kInteger{"resident property is not an integer column", "integer column values are absent",
                        "integer column validity is absent"};
constexpr Kind kBoolean{"resident property is not a Boolean column", "Boolean column values are absent",
                        "Boolean column validity is absent"};
constexpr Kind kFloat{"resident property is not a float column", "float order-key column is absent",
                      "float column validity is absent"};
constexpr Kind kString{"resident property is not a string column", "string column values are absent",
                       "string column validity is absent"};

Result<SelectedColumn> gather(DeviceWork& work, const shaders::MetalGraphOperatorPipelines& pipelines,
                              const OptTensor& values, const OptTensor& validity, tensor::DType dtype,
                              const BoundColumn& rows, const Kind& kind) {
  const std::uint64_t n = rows.count;
  const std::uint64_t width = tensor::dtype_width(dtype);
  SelectedColumn out;
  out.count = n;
  out.values = QV_TRY(work.scratch(width * n));
  out.validity = QV_TRY(work.scratch(n));
  if (n == 0) return out;
  if (!values) return fail(ErrorCode::Internal, std::string(kind.values_absent));
  if (!validity) return fail(ErrorCode::Internal, std::string(kind.validity_absent));
  const BoundColumn v = QV_TRY(work.column(values, dtype));
  const BoundColumn valid = QV_TRY(work.column(validity, tensor::DType::U8));
  const GraphOperatorKernel k = dtype == tensor::DType::U8    ? GraphOperatorKernel::GatherU8
                                : dtype == tensor::DType::U32 ? GraphOperatorKernel::GatherU32
                                                              : GraphOperatorKernel::GatherI64;
  work.dispatch(pipelines[k], {rows, v, valid, out.values, out.validity}, GatherArgs{n, v.count, valid.count, 1}, n);
  return out;
}

template <typename Column>
Result<const Column*> entry(const std::map<types::PropertyId, Column>& columns, types::PropertyId property,
                            const Kind& kind) {
  auto it = columns.find(property);
  if (it == columns.end()) return fail(ErrorCode::QueryType, std::string(kind.not_column));
  return &it->second;
}

}  // namespace

Result<SelectedColumn> selected_integer_column_tensor(DeviceWork& work,
                                                      const shaders::MetalGraphOperatorPipelines& pipelines,
                                                      const std::map<types::PropertyId, IntegerColumn>& columns,
                                                      types::PropertyId property, const BoundColumn& rows) {
  const IntegerColumn* c = QV_TRY(entry(columns, property, kInteger));
  return gather(work, pipelines, c->values, c->validity, tensor::DType::I64, rows, kInteger);
}

Result<SelectedColumn> selected_boolean_column_tensor(DeviceWork& work,
                                                      const shaders::MetalGraphOperatorPipelines& pipelines,
                                                      const std::map<types::PropertyId, BooleanColumn>& columns,
                                                      types::PropertyId property, const BoundColumn& rows) {
  const BooleanColumn* c = QV_TRY(entry(columns, property, kBoolean));
  return gather(work, pipelines, c->values, c->validity, tensor::DType::U8, rows, kBoolean);
}

Result<SelectedColumn> selected_float_order_key_tensor(DeviceWork& work,
                                                       const shaders::MetalGraphOperatorPipelines& pipelines,
                                                       const std::map<types::PropertyId, FloatColumn>& columns,
                                                       types::PropertyId property, const BoundColumn& rows) {
  const FloatColumn* c = QV_TRY(entry(columns, property, kFloat));
  return gather(work, pipelines, c->order_keys, c->validity, tensor::DType::I64, rows, kFloat);
}

Result<SelectedColumn> selected_string_column_tensor(DeviceWork& work,
                                                     const shaders::MetalGraphOperatorPipelines& pipelines,
                                                     const std::map<types::PropertyId, StringColumn>& columns,
                                                     types::PropertyId property, const BoundColumn& rows) {
  const StringColumn* c = QV_TRY(entry(columns, property, kString));
  return gather(work, pipelines, c->ids, c->validity, tensor::DType::U32, rows, kString);
}

Result<SelectedColumn> selected_integer_column(DeviceWork& work, const shaders::MetalGraphOperatorPipelines& pipelines,
                                               const GpuResident& image, types::PropertyId property,
                                               std::span<const std::uint32_t> rows) {
  const IntegerColumn* c = QV_TRY(entry(image.node_properties.integers, property, kInteger));
  for (std::uint32_t r : rows) {
    if (r >= c->rows) return fail(ErrorCode::QueryType, "resident integer operator row is out of bounds");
  }
  mtl::Rc<mtl::Buffer> uploaded = QV_TRY(work.upload(std::as_bytes(rows)));
  return selected_integer_column_tensor(work, pipelines, image.node_properties.integers, property,
                                        BoundColumn{uploaded, 0, rows.size()});
}

Result<mtl::Rc<mtl::Buffer>> selected_property_validity_tensor(DeviceWork& work,
                                                               const shaders::MetalGraphOperatorPipelines& pipelines,
                                                               const GpuResident& image, types::PropertyId property,
                                                               const BoundColumn& rows) {
  return selected_property_validity_tensor(work, pipelines, image.node_properties, property, rows);
}

Result<mtl::Rc<mtl::Buffer>> selected_property_validity_tensor(DeviceWork& work,
                                                               const shaders::MetalGraphOperatorPipelines& pipelines,
                                                               const UploadedPropertyColumns& c,
                                                               types::PropertyId property, const BoundColumn& rows) {
  const std::uint64_t n = rows.count;
  mtl::Rc<mtl::Buffer> out = QV_TRY(work.scratch(n));
  if (n == 0) return out;
  const OptTensor* validity = nullptr;
  auto look = [&](const auto& map) {
    if (validity != nullptr) return;
    auto it = map.find(property);
    if (it != map.end() && it->second.validity) validity = &it->second.validity;
  };
  look(c.integers);
  look(c.booleans);
  look(c.floats);
  look(c.strings);
  look(c.mixed);
  // The host reference's presence reads every kind's validity.
  look(c.dates);
  look(c.local_times);
  look(c.zoned_times);
  look(c.local_date_times);
  look(c.zoned_date_times);
  look(c.durations);
  look(c.lists);
  look(c.maps);
  look(c.bytes);
  // No column: the property is null at every row, which the gather of an
  // empty validity writes.
  const BoundColumn valid = QV_TRY(work.column(validity ? *validity : OptTensor(), tensor::DType::U8));
  work.dispatch(pipelines[GraphOperatorKernel::GatherU8], {rows, valid, valid, out, out},
                GatherArgs{n, 0, valid.count, 0}, n);
  return out;
}

Result<mtl::Rc<mtl::Buffer>> truth_column(DeviceWork& work, const shaders::MetalGraphOperatorPipelines& pipelines,
                                          TruthOp op, const mtl::Rc<mtl::Buffer>& left,
                                          const mtl::Rc<mtl::Buffer>& right, std::uint64_t count) {
  mtl::Rc<mtl::Buffer> out = QV_TRY(work.scratch(count));
  work.dispatch(pipelines[GraphOperatorKernel::Truth], {left, right, out},
                TruthArgs{count, static_cast<std::uint32_t>(op)}, count);
  return out;
}

}  // namespace qv::gpu

#pragma once
// Typed property columns of a resident image read at the rows of a
// pipeline (a row column of u32 node rows, 4294967295 marking a row without
// a node, which reads as absent), their validity, and the three-valued
// truth bytes (0 null, 1 false, 2 true) the property filters combine.
// Every buffer lives as long as the batch that made it.

#include <cstdint>
#include <span>

#include "gpu/accelerator/gpu_resident.h"
#include "gpu/metal/device_work.h"
#include "gpu/shaders/graph_operator_pipelines.h"

namespace qv::gpu {

// One value and one 0/1 validity byte per row; a value at an invalid row is
// whatever the gather found there.
struct SelectedColumn {
  mtl::Rc<mtl::Buffer> values;
  mtl::Rc<mtl::Buffer> validity;
  std::uint64_t count = 0;
};

// i64 values.
types::Result<SelectedColumn> selected_integer_column_tensor(DeviceWork& work,
                                                             const shaders::MetalGraphOperatorPipelines& pipelines,
                                                             const std::map<types::PropertyId, IntegerColumn>& columns,
                                                             types::PropertyId property, const BoundColumn& rows);
// u8 0/1 values.
types::Result<SelectedColumn> selected_boolean_column_tensor(DeviceWork& work,
                                                             const shaders::MetalGraphOperatorPipelines& pipelines,
                                                             const std::map<types::PropertyId, BooleanColumn>& columns,
                                                             types::PropertyId property, const BoundColumn& rows);
// i64 float order keys.
types::Result<SelectedColumn> selected_float_order_key_tensor(DeviceWork& work,
                                                              const shaders::MetalGraphOperatorPipelines& pipelines,
                                                              const std::map<types::PropertyId, FloatColumn>& columns,
                                                              types::PropertyId property, const BoundColumn& rows);
// u32 dictionary ids.
types::Result<SelectedColumn> selected_string_column_tensor(DeviceWork& work,
                                                            const shaders::MetalGraphOperatorPipelines& pipelines,
                                                            const std::map<types::PropertyId, StringColumn>& columns,
                                                            types::PropertyId property, const BoundColumn& rows);
// The integer column at host rows, each below the column's row count.
types::Result<SelectedColumn> selected_integer_column(DeviceWork& work,
                                                      const shaders::MetalGraphOperatorPipelines& pipelines,
                                                      const GpuResident& image, types::PropertyId property,
                                                      std::span<const std::uint32_t> rows);
// The property's 0/1 validity at the rows, from the first of its integer,
// Boolean, float, string, mixed and then temporal and composite columns
// that has one; 0 everywhere for a property no column holds.
types::Result<mtl::Rc<mtl::Buffer>> selected_property_validity_tensor(
    DeviceWork& work, const shaders::MetalGraphOperatorPipelines& pipelines, const GpuResident& image,
    types::PropertyId property, const BoundColumn& rows);
// The same of a table of node or relationship columns (rows past its
// columns, the null row among them, read 0).
types::Result<mtl::Rc<mtl::Buffer>> selected_property_validity_tensor(
    DeviceWork& work, const shaders::MetalGraphOperatorPipelines& pipelines, const UploadedPropertyColumns& columns,
    types::PropertyId property, const BoundColumn& rows);

enum class TruthOp : std::uint32_t { IsNull, IsNotNull, And, Or, Not };
// IS NULL / IS NOT NULL of a validity column (`right` unused), Kleene's AND
// and OR of two truth columns, NOT of `left` (3, a failed row, wins every
// combination); `count` bytes.
types::Result<mtl::Rc<mtl::Buffer>> truth_column(DeviceWork& work,
                                                 const shaders::MetalGraphOperatorPipelines& pipelines, TruthOp op,
                                                 const mtl::Rc<mtl::Buffer>& left, const mtl::Rc<mtl::Buffer>& right,
                                                 std::uint64_t count);

}  // namespace qv::gpu

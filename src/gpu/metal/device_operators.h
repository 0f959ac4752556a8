#pragma once
// The Metal backend's row sorting, integer equality join, integer grouping
// and sorted node-set intersection over a project's device image. Each
// reserves its scratch from the governor, runs on the device and copies
// back only its result, which equals the host reference's element for
// element and in the same order. `image` is null when the project has no
// device image (refused at the step the operation looks it up).

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "execution/backend/execution_backend.h"
#include "execution/backend/memory_governor.h"
#include "gpu/tensor/tensor.h"

namespace qv::gpu {

struct GpuResident;

struct DeviceOperatorScope {
  const tensor::MetalDevice& device;
  const execution::DeviceMemoryGovernor& governor;
  const types::ProjectId& project;
  std::shared_ptr<const GpuResident> image;
};

types::Result<std::vector<std::uint32_t>> device_sort_rows(const DeviceOperatorScope& scope,
                                                           const execution::ResidentSortRequest& request,
                                                           const types::CancellationToken& cancel);
types::Result<std::vector<execution::ResidentJoinPair>> device_join_node_i64(
    const DeviceOperatorScope& scope, const execution::ResidentIntegerJoinRequest& request,
    const types::CancellationToken& cancel);
types::Result<std::vector<execution::ResidentGroup>> device_group_node_i64(
    const DeviceOperatorScope& scope, const execution::ResidentIntegerGroupRequest& request,
    const types::CancellationToken& cancel);
// The same grouping over key and value columns given in stream order, one
// entry a row (i64 values, u8 0/1 validity); the caller reserves the
// scratch. With `float_values` the values are doubles' bits and fold in
// the host's float forms: a sum, minimum or maximum over them is a float,
// and a group without values sums to the integer 0, as on the host.
// With `further_keys` (values, validity) the rows group by the tuple of the
// key and those keys, listed in its order with the integers of each group's
// further keys.
types::Result<std::vector<execution::ResidentGroup>> device_group_i64_columns(
    const tensor::MetalDevice& device, tensor::Tensor key_values, tensor::Tensor key_validity,
    tensor::Tensor value_values, tensor::Tensor value_validity, execution::ResidentGroupAggregate aggregate,
    bool standard_deviation, const types::CancellationToken& cancel, bool float_values = false,
    std::vector<std::pair<tensor::Tensor, tensor::Tensor>> further_keys = {});
// The grouping above split at its key: the rows' stable order by the key
// tuple and the groups it gives (keys and row counts, no values), which
// several values over the same key columns and rows fold in turn.
struct DeviceKeyGroups {
  tensor::Tensor order;   // i64 row positions, group by group
  tensor::Tensor starts;  // u32, each group's first place in `order`
  std::vector<execution::ResidentGroup> groups;
  std::uint64_t rows = 0;
};
types::Result<DeviceKeyGroups> device_key_groups(
    const tensor::MetalDevice& device, tensor::Tensor key_values, tensor::Tensor key_validity,
    const types::CancellationToken& cancel, std::vector<std::pair<tensor::Tensor, tensor::Tensor>> further_keys = {});
// One value column (in stream order) folded over those groups: the
// grouping above's groups and values, errors included.
types::Result<std::vector<execution::ResidentGroup>> device_fold_key_groups(
    const tensor::MetalDevice& device, const DeviceKeyGroups& keys, const tensor::Tensor& value_values,
    const tensor::Tensor& value_validity, execution::ResidentGroupAggregate aggregate, bool standard_deviation,
    const types::CancellationToken& cancel, bool float_values = false);
// The values of groups whose rows are already in group order, each group's
// rows in stream order (as the grouping above sorts them): `starts` (u32)
// each group's first row, `groups` their keys and row counts, in order.
// Each group's value is the grouping above's, errors included.
types::Result<void> device_fold_ordered_groups(const tensor::MetalDevice& device, const tensor::Tensor& values,
                                               const tensor::Tensor& validity, const tensor::Tensor& starts,
                                               std::vector<execution::ResidentGroup>& groups,
                                               execution::ResidentGroupAggregate aggregate, bool standard_deviation,
                                               const types::CancellationToken& cancel, bool float_values);
types::Result<std::vector<std::uint32_t>> device_intersect_sorted_node_sets(
    const DeviceOperatorScope& scope, const execution::ResidentMultiwayIntersectionRequest& request,
    const types::CancellationToken& cancel);

}  // namespace qv::gpu

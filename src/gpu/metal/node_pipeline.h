#pragma once
// Node pipelines on the device: the resident form of one MATCH over a
// labelled start node and a chain of hops (out, in or both ways, the last
// perhaps OPTIONAL), with its WHERE, ORDER BY, SKIP, LIMIT and integer and
// IS [NOT] NULL projections, run over a project's device image with the
// host reference's rows, order and errors. The selection is compacted
// into ascending rows tile by tile, the start predicates keep each tile's
// rows in place, each hop lists its candidates in the host's path order
// and keeps those its relationship and end tests pass, the property
// filters keep the rows they find true, the keys are applied from the
// least significant as stable device sorts (a page of an integer key found
// from each tile's first rows), and only the window's rows and columns
// travel back.
// Group pipelines select their rows so and fold them by the device's
// integer grouping.
//
// A request of a shape the device does not carry (an OPTIONAL hop before
// the last, joins, relationship property maps, value matrices, writes,
// float or string aggregate values, columns it cannot read as the host
// does) is refused with GpuAdmissionFailure before any device work, so
// that the host answers it.

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "execution/backend/memory_governor.h"
#include "execution/backend/resident_pipeline.h"
#include "gpu/tensor/tensor.h"
#include "types/error.h"

namespace qv::gpu {

struct GpuResident;
struct UploadedPropertyColumns;

// How the image holds a node property. Ordinal: a date or a local time
// column, one integer per value whose order is the values' (the day, the
// nanoseconds of the day). Parted: a local datetime, zoned time, zoned
// datetime or duration column, whose order takes several parts. None: no
// column (every value absent).
enum class HeldProperty : std::uint8_t { None, Integer, Boolean, Float, String, Mixed, Ordinal, Parted, Other };
HeldProperty held_property(const GpuResident& image, types::PropertyId p);
HeldProperty held_property(const UploadedPropertyColumns& table, types::PropertyId p);

// The refusal of a request the device does not carry; success otherwise.
types::Result<void> admit_device_node_pipeline(const GpuResident& image,
                                               const execution::ResidentNodePipelineRequest& request);
types::Result<void> admit_device_node_group_pipeline(const GpuResident& image,
                                                     const execution::ResidentNodeGroupPipelineRequest& request);

// The scratch the request may take over an image of `node_rows` nodes and
// `relationship_rows` relationships, checked in u64.
types::Result<std::uint64_t> device_node_pipeline_scratch_bytes(const execution::ResidentNodePipelineRequest& request,
                                                                std::uint64_t node_rows,
                                                                std::uint64_t relationship_rows);
// The same for a request whose path holds at most `rows` rows.
types::Result<std::uint64_t> device_node_pipeline_scratch_bytes_for(
    const execution::ResidentNodePipelineRequest& request, std::uint64_t node_rows, std::uint64_t rows);
// The same for group requests sharing one selection, `max_groups` the
// largest result row budget among them.
types::Result<std::uint64_t> device_node_group_scratch_bytes(const execution::ResidentNodePipelineRequest& pipeline,
                                                             std::uint64_t node_rows, std::uint64_t relationship_rows,
                                                             std::uint64_t max_groups);

// What a selection without hops passed on: the rows its start pass kept
// (labels, layers and every start predicate), then per property filter in
// turn the rows it read and the rows it kept.
struct DeviceFilterCounts {
  std::uint64_t selection_input = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> property_filters;
};

// Runs the request on the device (the caller holds the gate). The request
// is admitted first. With a governor the scratch is reserved from it: for
// a walk, once the start rows are known, from the walks they can take.
// `counts`, when given, receives the filter counts of a request without
// hops (a walk is refused). `starts`, when given, are ascending node rows
// an index found for one start predicate's key: the device tests them as
// it tests every node row, and reads no other row for the start.
types::Result<execution::ResidentNodePipelineResult> device_node_pipeline(
    const tensor::MetalDevice& device, const GpuResident& image, const execution::ResidentNodePipelineRequest& request,
    const types::CancellationToken& cancel, const execution::DeviceMemoryGovernor* governor = nullptr,
    DeviceFilterCounts* counts = nullptr, const std::vector<std::uint32_t>* starts = nullptr);

// The groups of each request, over one selection of their shared pipeline
// (the requests' pipelines differ at most in their projections); every
// request is admitted first. The integer grouping reserves its own scratch
// from `governor`. `starts` as for device_node_pipeline.
types::Result<std::vector<std::vector<execution::ResidentGroup>>> device_node_group_pipelines(
    const tensor::MetalDevice& device, const execution::DeviceMemoryGovernor& governor,
    const std::shared_ptr<const GpuResident>& image,
    std::span<const execution::ResidentNodeGroupPipelineRequest* const> requests,
    const types::CancellationToken& cancel, const std::vector<std::uint32_t>* starts = nullptr);

}  // namespace qv::gpu

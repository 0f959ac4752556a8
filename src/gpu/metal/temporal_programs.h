#pragma once
// Temporal value programs on the device: the independent rows of a program
// (constructors of dates, times, datetimes and durations from maps of
// components, and of dates, times and datetimes from ISO text) are sorted
// into one batch per constructor and one of texts, each batch runs its kernel
// (datetimes in named zones, from maps or texts, with one table of the
// program's zones' offsets), then the field reads of durations in earlier registers
// run on the records the device wrote, then toString of them into texts,
// and every record read back is checked before it is decoded. The answers
// are the CPU reference's. A program the device does not answer (conversions
// between registers, clocks, zones in truncations, toString of fields,
// truths or texts, wall clocks the zone table cannot place, epochs,
// fractional durations, durations past 64-bit sums) is refused with
// `GpuAdmissionFailure`, so the host answers it. Internal to gpu/metal.

#include <span>
#include <string_view>
#include <vector>

#include "execution/backend/resident_temporal_value.h"
#include "gpu/tensor/tensor.h"
#include "types/error.h"
#include "types/execution_context.h"

namespace qv::gpu {

// Whether the device's text kernel answers a constructor's text: it reads the
// shared grammar itself, datetimes in named zones through the zone table, so
// every text (a duration whose sums leave 64 bits it refuses when it meets
// one, and the host answers).
bool device_reads_temporal_text(execution::ResidentTemporalValueFunction function, std::string_view text);

// The values of a validated program's outputs, in output order.
types::Result<std::vector<execution::ResidentTemporalValue>> device_temporal_value_program(
    const tensor::MetalDevice& device, const execution::ResidentTemporalValueProgramRequest& request,
    const types::CancellationToken& cancel);

// One batch of independent rows through the map kernel of `function`: null rows stay null, maps of that constructor are built,
// every other row is an invalid argument. One value per invocation.
types::Result<std::vector<execution::ResidentTemporalValue>> device_temporal_map_batch(
    const tensor::MetalDevice& device, std::span<const execution::ResidentTemporalValueInvocation> invocations,
    execution::ResidentTemporalValueFunction function, const types::CancellationToken& cancel);

// One batch of texts through the text kernel: null rows stay null, texts of
// dates, times and datetimes (in named zones too) are read as the host reads them, every other
// row is an invalid argument. One value per invocation.
types::Result<std::vector<execution::ResidentTemporalValue>> device_temporal_text_batch(
    const tensor::MetalDevice& device, std::span<const execution::ResidentTemporalValueInvocation> invocations,
    const types::CancellationToken& cancel);

// One batch of truncations of values built from maps or read from texts,
// each to its invocation's target. One value per invocation.
types::Result<std::vector<execution::ResidentTemporalValue>> device_temporal_truncate_batch(
    const tensor::MetalDevice& device, std::span<const execution::ResidentTemporalValueInvocation> invocations,
    const types::CancellationToken& cancel);

}  // namespace qv::gpu

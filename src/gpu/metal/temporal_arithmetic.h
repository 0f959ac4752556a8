#pragma once
// Temporal arithmetic programs on the device: rows from a range or a list
// parameter, from one label scan of the image's nodes (the device selects
// the nodes and gathers their properties, datetimes with a zone map of
// their zone texts), or the one row of a statement without rows, constant
// sources built by the device's map kernels, the rows' items, and `+`, `-`
// of temporal values and durations, `*` and `/` of a duration by a number
// (floats in software binary64, as the host rounds them), datetimes moved
// by durations (in named zones through the zone table), the durations
// between two registers (`duration.between`, `inMonths`, `inDays`,
// `inSeconds`), truncations, the integer fields of temporal values,
// conversions between temporal kinds, constructors of maps whose integer
// values vary by row, one kernel a register, and conversions of a node's
// text property to a date, a time, a local datetime, a datetime or a
// duration (each distinct text of the rows read once by the device's text
// kernel, named zones through its zone table, the rows' ids gathered on the
// host). The host reads back every register, checks each record word by
// word, and gives the CPU reference's result: values, receipts and the
// first failing obligation. A program the kernels do not compute (wall
// clocks the zone table does not cover, mixed properties, the fields of
// durations, datetime maps of row values, map entries other than integers,
// a step past 64 bits whose 128-bit answer could still fit) is refused with
// `GpuAdmissionFailure`, so the host answers it. Internal to gpu/metal.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "execution/backend/resident_temporal_arithmetic.h"
#include "gpu/tensor/tensor.h"
#include "types/error.h"
#include "types/execution_context.h"

namespace qv::gpu {

struct GpuResident;

// Eight words a row: the tag, then the value's words, the rest zero.
inline constexpr std::size_t kTemporalArithmeticRecordWords = 8;

// What one record of a register holds.
struct TemporalArithmeticCell {
  // Absent: a list item of another type, which the host writes, never a kernel.
  enum class State : std::uint8_t { Value, TypeError, RangeError, Refused, Absent };
  State state = State::Value;
  execution::ResidentTemporalValue value;  // Value: null, a temporal value, a duration or an integer
};

// One record as the device wrote it; a record no kernel writes (an unknown
// tag, a word out of range, a reserved word set) is corrupt storage.
// `zones`: the names a named datetime's zone index reads.
types::Result<TemporalArithmeticCell> decode_temporal_arithmetic_record(
    std::span<const std::uint32_t, kTemporalArithmeticRecordWords> words, std::span<const std::string> zones = {});

// The node rows a scan's selection mask (one byte a node row, as the device
// wrote it) selects, ascending; a byte other than 0 or 1 is corrupt storage.
types::Result<std::vector<std::uint32_t>> decode_temporal_arithmetic_selection(std::span<const std::uint8_t> mask);

// The run of a validated request whose generation the caller checked;
// `image` is the request's graph (none: a request with scans is refused).
types::Result<execution::ResidentTemporalArithmeticResult> device_temporal_arithmetic(
    const tensor::MetalDevice& device, const GpuResident* image,
    const execution::ResidentTemporalArithmeticRequest& request, const types::CancellationToken& cancel);
types::Result<execution::ResidentTemporalArithmeticResult> device_temporal_arithmetic(
    const tensor::MetalDevice& device, const execution::ResidentTemporalArithmeticRequest& request,
    const types::CancellationToken& cancel);

}  // namespace qv::gpu

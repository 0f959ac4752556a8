#pragma once
// Quantifier programs on the device: a program whose stages are
// projections, filters and UNWINDs (with at most a closing count of all
// rows) runs as postfix code, a thread per block of rows, a pass per UNWIND, over
// values held in a read-only image of literals and source items and in
// the arena a pass builds lists in. The answers are the CPU reference's,
// errors included. A program the device does not answer (grouping,
// comprehensions, maps, lists built in a predicate's body or carried past
// an UNWIND, texts joined, lists compared or added, functions past size,
// coalesce and head) is refused
// with `GpuAdmissionFailure`, so the host answers it. Internal to gpu/metal.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "execution/backend/resident_quantifier.h"
#include "gpu/tensor/tensor.h"
#include "types/error.h"
#include "types/execution_context.h"

namespace qv::execution {
class DeviceMemoryGovernor;
}

namespace qv::gpu {

// The code one pass over a relation runs: stages `first_stage` up to an
// UNWIND (`unwind_stage`, whose rows the host expands for the next pass) or
// to the end.
struct QuantifierSegment {
  std::uint32_t code_begin = 0;
  std::uint32_t code_end = 0;
  std::uint64_t first_stage = 0;
  std::uint64_t unwind_stage = UINT64_MAX;  // none: the last pass
  std::uint16_t unwind_output = 0;
};

// The program image: code, value cells (two words each), text bytes, and
// where the source's rows and the program's outputs are.
struct QuantifierDeviceImage {
  std::vector<std::uint32_t> code;
  std::vector<std::uint64_t> cells;
  std::vector<std::uint8_t> bytes;
  std::uint64_t row_count = 0;
  std::uint64_t source_kind = 0;  // 0 one empty row, 1 a range, 2 image cells
  std::uint64_t range_start = 0;
  std::uint64_t range_step = 0;
  std::uint64_t source_cell = 0;
  std::uint64_t source_slot = 0;
  std::uint64_t row_stages = 0;  // stages each row runs
  bool counts = false;           // a closing count of all rows
  std::uint64_t output_count = 0;
  std::uint64_t arena_per_row = 0;  // cells of the lists a row builds
  std::vector<QuantifierSegment> segments;
};

// The image of a validated request, or the refusal of one the device does
// not answer; the range source's own errors are the host's.
types::Result<QuantifierDeviceImage> build_quantifier_image(const execution::ResidentQuantifierProgramRequest& request);

// The rows one pass over `rows` rows runs at a time: a block of a range
// that no UNWIND follows (a million rows, whose dispatch costs little
// beside its work, in a packet of some 24 MiB for a count), else all of them.
inline constexpr std::uint64_t kQuantifierPassRows = std::uint64_t{1} << 20;
std::uint64_t quantifier_pass_rows(const QuantifierDeviceImage& image, std::uint64_t rows,
                                   std::uint64_t block = kQuantifierPassRows);

// Device bytes the image, its passes and their output packets take at the
// most, a pass after an UNWIND at `max_rows` rows.
std::uint64_t quantifier_device_bytes(const QuantifierDeviceImage& image, std::uint64_t max_rows,
                                      std::uint16_t slot_count);

// Words of the output packet: a header ("QVQUANR1", rows, outputs), a
// status word per row, then two words per output of every row.
inline constexpr std::uint64_t kQuantifierPacketHeaderWords = 3;
std::uint64_t quantifier_packet_words(const QuantifierDeviceImage& image);
// Words of the arena the rows build lists in: two per cell.
std::uint64_t quantifier_arena_words(const QuantifierDeviceImage& image);

// The answer a packet and the arena give: every word checked against the
// image before anything is decoded; a corrupt packet is an error.
types::Result<execution::ResidentQuantifierProgramResult> decode_quantifier_packet(
    const execution::ResidentQuantifierProgramRequest& request, const QuantifierDeviceImage& image,
    std::span<const std::uint64_t> packet, std::span<const std::uint64_t> arena);

// `block`: the rows of a range a pass runs (a test sets fewer).
types::Result<execution::ResidentQuantifierProgramResult> device_quantifier_program(
    const tensor::MetalDevice& device, const execution::ResidentQuantifierProgramRequest& request,
    const QuantifierDeviceImage& image, const types::CancellationToken& cancel,
    std::uint64_t block = kQuantifierPassRows);

// A one-output value program run for a column of `rows` values: its scratch
// reserved, run, and its checked rows. A program the device does not build
// or that fails on a row (an overflow, a type error) is no column; the
// caller leaves those to the host, which raises the error itself. `what`
// names the program in a corrupt result's error.
struct DeviceValueColumn {
  enum class Outcome : std::uint8_t { Ran, NotBuilt, Failed };
  Outcome outcome = Outcome::Ran;
  std::vector<execution::ResidentQuantifierValue> values;
};
types::Result<DeviceValueColumn> device_value_column(const tensor::MetalDevice& device,
                                                     const execution::DeviceMemoryGovernor& governor,
                                                     const execution::ResidentQuantifierProgramRequest& request,
                                                     std::uint64_t rows, const types::CancellationToken& cancel,
                                                     std::string_view what);

}  // namespace qv::gpu

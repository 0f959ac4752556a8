#pragma once
// Typed-row programs on the Metal device: the literal input image and the
// instruction descriptors the evaluation kernels read, the evaluation in
// the passes the host reference reads its rows in, the ORDER BY positions
// from the device sorts, and the result packet with its decoding. Shapes
// the device does not reproduce exactly are refused (GpuAdmissionFailure)
// before any device work, so the host answers them.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "execution/backend/resident_row.h"
#include "gpu/tensor/tensor.h"
#include "types/error.h"
#include "types/execution_context.h"

namespace qv::gpu {

// The result packet's words: docs/formats/row-result-packet.md.
inline constexpr std::uint64_t kRowPacketMagic = 0x5156524F57505247ULL;  // "QVROWPRG"

// Whether the device runs the program: Boolean, integer, float, string,
// date and local-time registers, over literal rows or graph rows with
// property loads of those kinds; their literals, logic, arithmetic, the
// string instructions, the components of dates and local times and a
// constant duration added to them. Refusal is GpuAdmissionFailure naming
// what is missing.
types::Result<void> device_row_program_supported(const execution::ResidentRowProgramRequest& request);

// The property loads the device reads as lanes of their bound entities:
// Boolean, integer, float, string, date and local-time ones, and the
// components of durations.
bool device_graph_load(execution::ResidentRowOperation::Code code);

// Runs a validated, supported request over its literal rows on the device;
// with `graph_rows`, over that many graph rows whose loads the caller has
// already turned into input columns. `capacities`, when given, are the
// register capacities the request's validation gave, not computed again.
types::Result<execution::ResidentRowProgramResultParts> run_device_row_program(
    const tensor::MetalDevice& device, const execution::ResidentRowProgramRequest& request, std::uint64_t scratch_bytes,
    const types::CancellationToken& cancel, std::optional<std::uint64_t> graph_rows = std::nullopt,
    const execution::ResidentRowRegisterCapacities* capacities = nullptr);

// The rows the last page's select on this process left to the sort (0
// when it sorted every row): what the select cut is seen only here, since
// the sort and the proof make every answer the same.
std::uint64_t row_sort_candidates_for_testing() noexcept;
// Whether a short string page takes the tiles' own select (default) or the
// histogram select every page took before it (tests).
void set_row_page_select_for_testing(bool enabled) noexcept;
// The bound past which the literal columns an image writes whole go out as
// streaming stores (tests set it to 0 to stream every image), and its default.
void set_row_image_streamed_bytes_for_testing(std::uint64_t bytes) noexcept;
std::uint64_t row_image_streamed_bytes_default() noexcept;

// One property of the entities a graph row binds, as a typed column in
// their order (null where an entity has no value); an error when the
// property's kind is not the load's, or when a string load's declared
// width is not the widest of these values.
struct GraphRowLoad {
  execution::ResidentEntityBinding binding;
  types::PropertyId property;
  execution::ResidentRowValueType type = execution::ResidentRowValueType::Integer;
  std::uint32_t capacity = 0;  // a string load's declared maximum UTF-8 width
  std::uint8_t accessor = 0;   // a duration component's id; 0 for a plain load
};
using GraphRowLoader = std::function<types::Result<execution::ResidentRowColumn>(
    const GraphRowLoad& load, const std::vector<std::uint32_t>& entity_rows, const types::CancellationToken& cancel)>;

// Runs a validated, supported request over the rows of its wrapped
// pipeline (`base`, checked against the request) whose property columns
// are on the host: `loader` gives each load's column of every entity row
// (0 to the largest bound), which is uploaded and gathered on the device
// as a resident column is. A load that fails is refused, since the host
// fails it at the first row it reads it for.
types::Result<execution::ResidentRowProgramResultParts> run_device_graph_row_program(
    const tensor::MetalDevice& device, const execution::ResidentRowProgramRequest& request,
    execution::ResidentNodePipelineResult base, std::uint64_t scratch_bytes, const GraphRowLoader& loader,
    const types::CancellationToken& cancel);

// One graph property column of the resident image as the device gathers
// it: `width` bytes a value (little-endian) and one validity byte a row for
// its first `column_rows` entity rows. Without `values` the property has no
// column, and every row is null.
struct DeviceGraphColumn {
  std::optional<tensor::Tensor> values, validity;
  std::uint64_t column_rows = 0;
  std::uint32_t width = 8;
  // A duration's days, seconds and nanoseconds (i64 each) beside its months
  // in `values`.
  std::array<std::optional<tensor::Tensor>, 3> components;
};
// A side's string dictionary on the device: `entries` + 1 u32 offsets and
// `byte_count` bytes (absent when there are none).
struct DeviceStringTable {
  std::optional<tensor::Tensor> offsets, bytes;
  std::uint64_t entries = 0, byte_count = 0;
};
// The column a load reads, checked against the entity rows it reads it at;
// an error refuses the program, so the host answers.
using DeviceGraphLoader = std::function<types::Result<DeviceGraphColumn>(
    const GraphRowLoad& load, const std::vector<std::uint32_t>& entity_rows)>;

// Runs a validated, supported request over the rows of its wrapped
// pipeline (`base`, checked against the request), each property load
// gathered on the device from the column `loader` names, and string loads
// read from the side's dictionary.
types::Result<execution::ResidentRowProgramResultParts> run_device_image_row_program(
    const tensor::MetalDevice& device, const execution::ResidentRowProgramRequest& request,
    execution::ResidentNodePipelineResult base, std::uint64_t scratch_bytes, const DeviceGraphLoader& loader,
    const DeviceStringTable& node_strings, const DeviceStringTable& edge_strings,
    const types::CancellationToken& cancel);

// The device proof of output positions over an evaluated register file
// (1 + (2I + 1) x rows words, a validity word a register and row, which the
// device holds as a byte): CorruptStorage unless every position is an
// input row, none is twice, and they follow the request's order (without
// sort keys: the rows from `first_row` on; `complete`: every row).
types::Result<void> prove_row_positions(const tensor::MetalDevice& device,
                                        const execution::ResidentRowProgramRequest& request,
                                        std::span<const std::int64_t> evaluated, std::uint64_t rows,
                                        const std::vector<std::int64_t>& positions, std::uint64_t first_row,
                                        bool complete);

// Words of the result packet for `output_rows` rows.
types::Result<std::uint64_t> row_packet_words(const execution::ResidentRowProgramRequest& request,
                                              std::uint64_t output_rows);

struct DecodedRowPacket {
  std::vector<std::uint64_t> source_positions;
  std::vector<execution::ResidentRowProjectedColumn> projections;
  std::vector<execution::ResidentExecutionReceipt> receipts;
  std::uint64_t input_rows = 0;
  std::uint64_t scratch_bytes = 0;
};
// Checks a packet read back from the device against its request;
// `capacities`, when given, are the request's register capacities.
types::Result<DecodedRowPacket> decode_row_packet(std::span<const std::int64_t> packet,
                                                  const execution::ResidentRowProgramRequest& request,
                                                  const execution::ResidentRowRegisterCapacities* capacities = nullptr);

}  // namespace qv::gpu

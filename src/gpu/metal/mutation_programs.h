#pragma once
// Mutation programs on the device. They compute intents and never change the
// store: a CREATE of one node is packed into word packets, the device's
// intent kernel echoes what it accepts into an output packet and completes
// the receipts, and the decoder here accepts the output only after every
// word it relies on matched what the request admitted. The caller then runs
// the publication checks and the write engine publishes, as for the host.

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "types/default_init_allocator.h"
#include "types/error.h"

namespace qv::types {
class CancellationToken;
}
namespace qv::gpu::tensor {
class MetalDevice;
}
namespace qv::execution {
struct ResidentReference;
struct ResidentCreateNodeRequest;
struct ResidentCreateNodeResult;
struct ResidentNodePipelineRequest;
struct ResidentNodePipelineResult;
class DeviceMemoryGovernor;
namespace node_mutation {
struct ResidentMutationContinuation;
struct ResidentMutationProgram;
struct ResidentMutationProgramResult;
}  // namespace node_mutation
}  // namespace qv::execution

namespace qv::gpu {

struct GpuResident;

// The CREATE node packets' first word: the four-letter tag, its first letter
// the most significant byte of the low half, and the version in the high half.
consteval std::uint64_t create_node_abi_word(const char (&tag)[5], std::uint32_t version) {
  std::uint32_t low = 0;
  for (int i = 0; i < 4; ++i) low = (low << 8) | static_cast<std::uint8_t>(tag[i]);
  return (std::uint64_t{version} << 32) | low;
}
inline constexpr std::uint64_t kCreateNodeAbiWord = create_node_abi_word("GCCN", 3);
static_assert(kCreateNodeAbiWord == 0x000000034743434eULL);

// The intent kernel's constant arguments, word for word as it reads them.
struct MetalCreateNodeArgs {
  std::uint32_t label_count = 0;
  std::uint32_t property_count = 0;
  std::uint32_t receipt_count = 0;
  std::uint32_t label_name_count = 0;
  std::uint32_t property_name_count = 0;
  std::uint32_t input_payload_bytes = 0;
  std::uint32_t output_label_capacity = 0;
  std::uint32_t output_property_capacity = 0;
  std::uint32_t output_payload_capacity = 0;
  std::uint32_t receipt_record_capacity = 0;
  std::uint32_t execution_high_low = 0;
  std::uint32_t execution_high_high = 0;
  std::uint32_t execution_low_low = 0;
  std::uint32_t execution_low_high = 0;
  std::uint32_t flags = 0;
  std::uint32_t reserved = 0;
  std::uint32_t temporal_value_count = 0;
  std::uint32_t expression_count = 0;
};
static_assert(sizeof(MetalCreateNodeArgs) == 72);

// The input packets of one CREATE of a node. Every list holds at least one
// word (byte), the sentinel of an empty section.
struct MetalCreateNodePacket {
  std::array<std::uint64_t, 8> header{};
  std::vector<std::uint64_t> labels;
  std::vector<std::uint64_t> properties;  // eight words per property
  std::vector<std::uint8_t> payload;
  std::vector<std::uint64_t> receipts;  // nine words per obligation
  MetalCreateNodeArgs args;
};

// Packs a validated request. Values the device does not build yet
// (temporal values and lists of them) are refused with GpuAdmissionFailure,
// before any device work, so that the host answers them.
types::Result<MetalCreateNodePacket> encode_metal_create_node(const execution::ResidentCreateNodeRequest& request,
                                                              const std::array<std::uint8_t, 32>& fingerprint);

// The output packet's length in bytes: header, labels, property records and
// a payload of max(capacity, 1) bytes.
types::Result<std::uint64_t> metal_create_node_output_bytes(std::uint64_t labels, std::uint64_t properties,
                                                            std::uint64_t payload_capacity);

// The error of a kernel status other than success.
types::Error metal_create_node_error(std::uint64_t status);

// Accepts the device's output (`output`, the whole packet; `receipts`, the
// receipt records after the run) only when every word is what `packet`, the
// request's input, admits; fills `out` with the intent, the Metal receipts
// and the request's stamps. A corrupt output is an error, never repaired.
types::Result<void> decode_metal_create_node_output(const execution::ResidentCreateNodeRequest& request,
                                                    const std::array<std::uint8_t, 32>& fingerprint,
                                                    const MetalCreateNodePacket& packet,
                                                    std::span<const std::uint8_t> output,
                                                    std::span<const std::uint64_t> receipts,
                                                    execution::ResidentCreateNodeResult& out);

// Runs one validated request on the device over `image`, the project's
// image of the request's generation.
types::Result<void> execute_metal_create_node(const tensor::MetalDevice& device,
                                              const execution::ResidentReference& image,
                                              const execution::ResidentCreateNodeRequest& request,
                                              const std::array<std::uint8_t, 32>& fingerprint,
                                              const types::CancellationToken& cancel,
                                              execution::ResidentCreateNodeResult& out);

// Typed SET property intents: `SET n.p = <value>` and `REMOVE n.p` over
// the start nodes a node pipeline selected, each value a constant, a read
// of a start-node property or an addition of such (a REMOVE runs as a SET
// of null, which changes a property exactly where the REMOVE does). The host gathers every value the program
// reads as the image holds it; the device evaluates the commands row by row
// and decides each SET's effect; the decoder accepts the intents only when
// every word matches what the packet admitted.
inline constexpr std::uint64_t kMutationTypedMagic = 0x51564d5554595045ULL;  // "QVMUTYPE"

// The kernel's constant arguments, word for word as it reads them.
struct MetalTypedMutationArgs {
  std::uint64_t execution_high = 0;
  std::uint64_t execution_low = 0;
  std::uint64_t row_count = 0;
  std::uint64_t command_count = 0;
  std::uint64_t value_count = 0;
  std::uint64_t pool_words = 0;
  std::uint64_t input_words = 0;
  std::uint64_t program_words = 0;
  std::uint64_t output_words = 0;
  std::uint64_t slot_words = 0;
};
static_assert(sizeof(MetalTypedMutationArgs) == 80);

// What the selection before the program passed on: the rows that entered
// its first row filter, and per filter stage (in the program's stage order)
// the rows it read and the rows it kept. Without filter stages the
// selection reads the rows it keeps.
struct MetalMutationSelection {
  std::uint64_t input = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> stages;
};

struct MetalTypedMutationPacket {
  // Per row: target id, then a cell per value and per command. The encoder
  // writes every word, so sizing it does not zero it first.
  std::vector<std::uint64_t, types::DefaultInitAllocator<std::uint64_t>> inputs;
  std::vector<std::uint64_t> pool;     // string bytes, one a word
  std::vector<std::uint64_t> program;  // commands, then value registers
  std::vector<std::uint64_t> targets;  // per row the start node's stable id
  MetalMutationSelection selection;    // the selection's receipts
  MetalTypedMutationArgs args;
};

// Programs the kernel does not carry (operations other than a property SET
// or REMOVE, other value kinds, another entity, or a continuation it does
// not carry) are GpuAdmissionFailure.
types::Result<void> admit_metal_typed_mutation(const execution::node_mutation::ResidentMutationProgram& program);

// Packs the program over `rows` (dense start rows of `image`, in selection
// order); a value the kernel cannot carry is GpuAdmissionFailure. A program
// with filter stages needs `selection`, the counts of the stages that chose
// `rows`; counts that do not chain into `rows` are an internal error.
types::Result<MetalTypedMutationPacket> encode_metal_typed_mutation(
    const execution::node_mutation::ResidentMutationProgram& program, const execution::ResidentReference& image,
    std::span<const std::uint32_t> rows, const MetalMutationSelection* selection = nullptr);

// The kernel's output, word for word.
types::Result<std::vector<std::uint64_t>> run_metal_typed_mutation(const tensor::MetalDevice& device,
                                                                   const MetalTypedMutationPacket& packet);

// The intents and receipts (Metal-stamped) of an output the packet admits;
// a status the host answers instead (types the device does not compute, an
// overflow, a value past its arena) is GpuAdmissionFailure, a corrupt
// output CorruptStorage.
types::Result<execution::node_mutation::ResidentMutationProgramResult> decode_metal_typed_mutation(
    const execution::node_mutation::ResidentMutationProgram& program, const MetalTypedMutationPacket& packet,
    std::span<const std::uint64_t> output);

// Runs the packet and decodes the output where the device wrote it.
types::Result<execution::node_mutation::ResidentMutationProgramResult> run_and_decode_metal_typed_mutation(
    const tensor::MetalDevice& device, const execution::node_mutation::ResidentMutationProgram& program,
    const MetalTypedMutationPacket& packet, const types::CancellationToken& cancel);

// Admits, packs, runs and decodes; the read after the writes, if any, is
// run_metal_mutation_continuation's, on the result.
types::Result<execution::node_mutation::ResidentMutationProgramResult> execute_metal_typed_mutation(
    const tensor::MetalDevice& device, const execution::ResidentReference& image,
    const execution::node_mutation::ResidentMutationProgram& program, std::span<const std::uint32_t> rows,
    const types::CancellationToken& cancel);

// The read after the writes: paging, a count, a sum, a modulo filter, and
// the start node, its properties and values computed from one of them as
// the writes left them. Reads of other entities, property counts, values
// over the graph and values of several reads are GpuAdmissionFailure.
types::Result<void> admit_metal_mutation_continuation(
    const execution::node_mutation::ResidentMutationContinuation& continuation);

// Runs the program's continuation over `rows` after its intents were
// decoded into `out` (every attempt, in row-major order): each row value
// runs on the device as a value program over the row's reads. Appends the
// continuation's receipts and completion to `out`; what the reference
// leaves to the host (an overflowing sum or row value, a value it cannot
// carry) is GpuAdmissionFailure.
types::Result<void> run_metal_mutation_continuation(const tensor::MetalDevice& device,
                                                    const execution::DeviceMemoryGovernor& governor,
                                                    const execution::ResidentReference& image,
                                                    const execution::node_mutation::ResidentMutationProgram& program,
                                                    std::span<const std::uint32_t> rows,
                                                    const types::CancellationToken& cancel,
                                                    execution::node_mutation::ResidentMutationProgramResult& out);

// A node pipeline carrying a typed SET or REMOVE program over `image`, the
// device image of `reference`'s generation: the start-node selection on the
// device (it reads the node columns alone, so it proves only the nodes' part
// of the image), then the program over its rows and the read after the
// writes, the scratch reserved from `governor`. A selection with hops,
// OPTIONAL parts or paging, and an image of another generation, are
// GpuAdmissionFailure.
types::Result<execution::ResidentNodePipelineResult> execute_metal_node_mutation(
    const tensor::MetalDevice& device, const execution::DeviceMemoryGovernor& governor, const GpuResident& image,
    const execution::ResidentReference& reference, const execution::ResidentNodePipelineRequest& request,
    const types::CancellationToken& cancel);

}  // namespace qv::gpu

#pragma once
// The row CREATE of nodes and of relationships between them on the device
// (`UNWIND $rows AS r CREATE (a:L {k: r.k, ...})-[:T {...}]->(b:M)` and the
// like). The device computes intents and never changes the store: one
// thread per work row gives each created entity its identity, each
// relationship the identities of its row's endpoint nodes, and each
// property its value, naming the literal or the row's input entry the value
// came from. The decoder here accepts the output only when every
// word is what the request and its input rows imply, and builds the result
// the CPU reference builds (Metal-stamped); the caller then runs the
// publication check and the write engine publishes, as for the host.

#include <cstdint>
#include <span>
#include <vector>

#include "execution/backend/resident_mutation.h"
#include "types/error.h"

namespace qv::types {
class CancellationToken;
}
namespace qv::gpu::tensor {
class MetalDevice;
}
namespace qv::execution {
class DeviceMemoryGovernor;
struct ResidentReference;
struct ResidentRowCreateProgram;
struct ResidentRowMutationInputs;
struct ResidentRowMutationRequest;
struct ResidentRowMutationResult;
class CheckedRowMutationRequest;
}  // namespace qv::execution

namespace qv::gpu {

struct GpuResident;

// The kernels' constant arguments, word for word as they read them.
struct MetalRowCreateArgs {
  std::uint64_t row_count = 0;  // work rows: the input rows, or one without any
  std::uint64_t entry_count = 0;
  std::uint64_t command_count = 0;
  std::uint64_t property_count = 0;  // over every command
  std::uint64_t literal_count = 0;
  std::uint64_t key_count = 0;
  std::uint64_t node_origin = 0;
  std::uint64_t rows_present = 0;  // 0: no input rows, every input reads NULL
  std::uint64_t row_words = 0;     // output words per work row
  std::uint64_t execution_high = 0;
  std::uint64_t execution_low = 0;
  std::uint64_t receipt_count = 0;
  std::uint64_t relationship_origin = 0;
  std::uint64_t match_count = 0;  // MATCH commands, each binding one node a work row
  std::uint64_t input_rows = 0;   // the rows' count, which a work row's input row lies below
};
static_assert(sizeof(MetalRowCreateArgs) == 120);

// Output words: per work row, per MATCH its node's identity and the work
// row's input row; per created entity an intent (identity, work row;
// a relationship then its source and target node identities), then per
// property of the command a record (source, tag | property << 16 | state
// << 40, payload). The source is 0 for an input key the row lacks, 1 + the
// input entry, or kMetalRowCreateLiteral | the literal's index.
inline constexpr std::uint64_t kMetalRowCreateIntentWords = 2;
inline constexpr std::uint64_t kMetalRowCreateRelationshipIntentWords = 4;
// Program words per command: its first property and property count, its
// kind (0 node, 1 relationship, 2 a MATCHed node, 3 a SET of MATCHed nodes,
// which the publisher writes and which takes no output words), its place
// among the commands of its kind
// (its identities are the kind's origin + place * rows + the work row),
// and a relationship's start and end commands (0 for a node).
inline constexpr std::uint64_t kMetalRowCreateCommandWords = 6;
inline constexpr std::uint64_t kMetalRowCreateRelationshipCommand = 1;
inline constexpr std::uint64_t kMetalRowCreateMatchCommand = 2;
inline constexpr std::uint64_t kMetalRowCreateSetCommand = 3;
inline constexpr std::uint64_t kMetalRowCreateMatchWords = 2;
inline constexpr std::uint64_t kMetalRowCreatePropertyWords = 3;
inline constexpr std::uint64_t kMetalRowCreateReceiptWords = 9;
inline constexpr std::uint64_t kMetalRowCreateLiteral = 0x8000000000000000ULL;

// The packet of one request apart from its input rows: the program words
// (per command its kMetalRowCreateCommandWords; per property its slot, source kind and
// index; per literal its tag and payload) and the receipt records
// before the run (id, metadata and the counts' role each).
struct MetalRowCreatePacket {
  MetalRowCreateArgs args;
  std::vector<std::uint64_t> program;
  std::vector<std::uint64_t> receipts;
};

// The nodes each input row's key selects, per MATCH, from the device's
// checked key lookup: input row i binds nodes[starts[i] .. starts[i + 1]),
// each its dense row and identity, ascending. A MATCH without keys
// (`every`) binds every row to all of `nodes`, the device's checked scan of
// its labels, and has no starts.
struct MetalRowCreateKeyed {
  std::vector<std::uint64_t> starts;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> nodes;
  std::uint64_t most = 0;  // the most nodes one input row binds
  bool every = false;
};
struct MetalRowCreateLookups {
  std::vector<MetalRowCreateKeyed> matches;  // one per MATCH, in command order
};

// The work rows the MATCHes make, in the reference's order (each work row
// times its nodes, parent-major), with what the result records of them.
struct MetalRowCreateMatched {
  std::uint64_t matches = 0;
  std::vector<std::uint64_t> sources;                           // per work row, its input row
  std::vector<std::uint64_t> identities;                        // per work row, per MATCH
  std::vector<std::uint32_t> rows;                              // per work row, per MATCH: the node's row
  std::vector<std::pair<std::uint64_t, std::uint64_t>> counts;  // per MATCH, rows in and out
  std::vector<execution::ResidentRowCreateMatchLineageStage> lineage;
  std::vector<execution::ResidentMutationReadDependency> dependencies;  // stamped, ascending
  std::uint64_t dependency_input = 0;
};

// Programs the kernels do not carry (a relationship to a node neither created nor
// MATCHed before it, a map literal, a continuation or returned value over
// MATCHed nodes) are GpuAdmissionFailure.
types::Result<void> admit_metal_row_create(const execution::ResidentRowCreateProgram& program);

// The packet of an admitted, valid request; identities past u64 are
// ResultBudgetExceeded.
types::Result<MetalRowCreatePacket> encode_metal_row_create(const execution::ResidentRowMutationRequest& request,
                                                            const MetalRowCreateMatched* matched = nullptr);

// Whether the program has a MATCH.
bool metal_row_create_matches(const execution::ResidentRowCreateProgram& program) noexcept;

// The work rows of an admitted program's MATCHes over `image` from
// `lookups`, bounded by the request's admitted fanouts and rows.
types::Result<MetalRowCreateMatched> expand_metal_row_create_matches(
    const execution::ResidentRowMutationRequest& request, const execution::ResidentReference& image,
    const MetalRowCreateLookups& lookups, const types::CancellationToken& cancel);

// Two words per input entry (the value's tag and payload: a Boolean as 0 or
// 1, numbers by their bits, a text or bytes by its length) into `cells`,
// which holds 2 * max(1, entries) words; a value other than a plain scalar
// is GpuAdmissionFailure, as the reference has it.
types::Result<void> encode_metal_row_create_cells(const execution::ResidentRowMutationInputs& inputs,
                                                  std::span<std::uint64_t> cells);

// The result of the device's output (`output`, every work row's words;
// `receipts`, the records after the run) when every word is what `packet`,
// the request's, and the request's input rows admit. A corrupt output is
// CorruptStorage, never repaired.
types::Result<execution::ResidentRowMutationResult> decode_metal_row_create(
    const execution::ResidentRowMutationRequest& request, const MetalRowCreatePacket& packet,
    std::span<const std::uint64_t> output, std::span<const std::uint64_t> receipts,
    const MetalRowCreateMatched* matched = nullptr);

// Runs one checked request on the device over `image`, the image it was
// built against. A taken identity is TransactionConflict. The read after
// the writes, if any, is run_metal_row_create_continuation's, on the result.
types::Result<execution::ResidentRowMutationResult> execute_metal_row_create(
    const tensor::MetalDevice& device, const execution::ResidentReference& image,
    const execution::CheckedRowMutationRequest& request, const types::CancellationToken& cancel,
    const MetalRowCreateMatched* matched = nullptr);
// The same with the request's packet already encoded (as the admission
// sized it), so that a statement encodes once.
types::Result<execution::ResidentRowMutationResult> execute_metal_row_create(
    const tensor::MetalDevice& device, const execution::ResidentReference& image,
    const execution::CheckedRowMutationRequest& request, const MetalRowCreatePacket& packet,
    const types::CancellationToken& cancel, const MetalRowCreateMatched* matched = nullptr);

// The read after the writes (paging, a modulo filter, a sum, the created
// entities and their properties, and a value computed from one of them,
// which runs on the device as a value program) over a result the decoder
// accepted: the continuation's lineage, final relation and stage receipts,
// the output's receipt after them. What the reference leaves to the host
// (an overflow, a division by zero, an operand of another kind, texts
// joined) is GpuAdmissionFailure; an overflowing sum is the host's error.
types::Result<void> run_metal_row_create_continuation(const tensor::MetalDevice& device,
                                                      const execution::DeviceMemoryGovernor& governor,
                                                      const execution::ResidentRowMutationRequest& request,
                                                      const types::CancellationToken& cancel,
                                                      execution::ResidentRowMutationResult& result);

// The scratch a run of the request holds: its packet and output buffers.
types::Result<std::uint64_t> metal_row_create_scratch_bytes(const execution::ResidentRowMutationRequest& request,
                                                            const MetalRowCreateMatched* matched = nullptr);
// The same from the request's packet.
std::uint64_t metal_row_create_scratch_bytes(const MetalRowCreatePacket& packet) noexcept;

// The nodes every MATCH of an admitted program binds on each input row,
// looked up on the device over `image` (the device image of `reference`);
// a MATCH without keys takes every visible node of its labels, which the
// device's selection mask gives. A key the device cannot compare as the
// reference does (a stored key of another kind than integer, float or
// text, or of several, an input key that is no plain scalar) is
// GpuAdmissionFailure. Keys a captured index of the labels answers are
// searched among its keys on the device instead (merge_programs::
// indexed_node_keys), in time of the keys rather than of the node rows.
types::Result<MetalRowCreateLookups> lookup_metal_row_create_matches(
    const tensor::MetalDevice& device, const execution::DeviceMemoryGovernor& governor, const GpuResident& image,
    const execution::ResidentReference& reference, const execution::ResidentRowCreateProgram& program,
    const execution::ResidentRowMutationInputs& inputs, std::uint8_t read_layers,
    const types::CancellationToken& cancel);

}  // namespace qv::gpu

#pragma once
// A procedure table's selection on the device: the table's input columns
// and the call's arguments are laid into one word packet and a byte arena,
// one kernel marks the rows whose inputs equal the arguments, the stable
// selection compacts the marks into ascending rows, and one thread publishes
// them with the request's identity and a receipt. The host trusts nothing of
// the publication before its status reads success, and then checks every
// word it echoes. The answer equals the CPU reference's rows bit for bit.

#include <cstdint>
#include <span>
#include <vector>

#include "execution/backend/resident_procedure_table.h"
#include "gpu/tensor/tensor.h"
#include "types/error.h"
#include "types/execution_context.h"

namespace qv::gpu {

inline constexpr std::uint64_t kProcedureTableAbi = 0x0000000147435054ULL;
inline constexpr std::uint64_t kProcedureTableHeaderWords = 17;
inline constexpr std::uint64_t kProcedureTableDescriptorWords = 10;
inline constexpr std::uint64_t kProcedureTablePublicationHeaderWords = 25;

// The packet and arena of a selection, as the match and publish kernels
// read them. The arena is never empty (one zero byte stands in), while
// `arena_bytes` keeps the length the descriptors were laid out against.
struct ProcedureTablePacket {
  std::vector<std::uint64_t> words;
  std::vector<std::uint8_t> arena;
  std::uint64_t arena_bytes = 0;
};
types::Result<ProcedureTablePacket> encode_procedure_table_packet(
    const execution::ResidentProcedureTableSelection& request);

// The selected rows of a publication once every word the host relies on
// is shown to be the request's; `selected` is the count the host passed.
types::Result<std::vector<std::uint32_t>> decode_procedure_table_publication(
    std::span<const std::uint8_t> publication, const execution::ResidentProcedureTableSelection& request,
    std::uint64_t selected);

// The whole selection on the device, on the calling thread (which holds the
// device's gate and the request's scratch).
types::Result<execution::ResidentProcedureTableSelected> execute_metal_procedure_table(
    const tensor::MetalDevice& device, const execution::ResidentProcedureTableSelection& request,
    const types::CancellationToken& cancel);

}  // namespace qv::gpu

#pragma once
// The final rows of a device MERGE as words, in the order the payload
// holds them (a row's source lineage, its matched node rows, then one lane
// per entity slot), and the decoder that turns those words into the
// payload's work rows, candidates and entities. The words are trusted only
// once the decoder has held every lane to its provenance rules: a lane is a
// stored entity (a dense row inside the image) or a statement-local one (a
// creation origin), never both or neither, and a bound slot has an
// identity.

#include <cstdint>
#include <span>
#include <vector>

#include "execution/backend/resident_mutation.h"
#include "types/error.h"

namespace qv::execution {
struct ResidentMergeRequest;
struct ResidentMergeResult;
}  // namespace qv::execution

namespace qv::gpu {

// A word that names no row, no candidate or no origin.
inline constexpr std::uint32_t kMergeFinalNone = 0xffffffffu;
// Words a row spends before its candidates (its source lineage, low word
// first) and words of one entity lane: identity (two words), kind, dense
// row, origin command, origin sequence (two words).
inline constexpr std::uint64_t kMergeFinalLineageWords = 2;
inline constexpr std::uint64_t kMergeFinalLaneWords = 7;

// What the request fixes about the packet: the final rows, the node reads
// per row (NodeMatch and OrderedNodeScan commands), the entity slots per
// row, the commands an origin may name, and the image's rows a lane or
// candidate may name.
struct MergeFinalRowsShape {
  std::uint64_t rows = 0;
  std::uint64_t reads = 0;
  std::uint64_t slots = 0;
  std::uint64_t commands = 0;
  std::uint64_t node_rows = 0;
  std::uint64_t relationship_rows = 0;
};

// The payload's final rows: row r's candidates are
// candidates[r * reads, (r + 1) * reads), its entities
// entities[r * slots, (r + 1) * slots).
struct MergeFinalRows {
  std::vector<execution::ResidentRowCreateWorkRow> work_rows;
  std::vector<std::uint32_t> candidates;
  std::vector<execution::ResidentRowCreateEntity> entities;
  friend bool operator==(const MergeFinalRows&, const MergeFinalRows&) = default;
};

// The words the shape holds, or ResultBudgetExceeded past u64.
types::Result<std::uint64_t> merge_final_row_words(const MergeFinalRowsShape& shape);

// The words of `rows` (as many candidates and entities as the shape says;
// work row r must be index r): what the device writes. Anything else is
// Internal.
types::Result<std::vector<std::uint32_t>> write_merge_final_rows(const MergeFinalRowsShape& shape,
                                                                 const MergeFinalRows& rows);

// The final rows the words say, when the words are as many as the shape
// holds and every row and lane keeps the rules above; the first word that
// does not is CorruptStorage, never repaired. The packet is canonical: the
// words of an accepted decode are what `write_merge_final_rows` writes for
// it.
types::Result<MergeFinalRows> decode_merge_final_rows(const MergeFinalRowsShape& shape,
                                                      std::span<const std::uint32_t> words);

// The shape of `request`'s packet with `rows` final rows over an image of
// `node_rows` nodes and `relationship_rows` relationships: its node reads
// and entity slots as the request's body counts them.
types::Result<MergeFinalRowsShape> merge_final_rows_shape(const execution::ResidentMergeRequest& request,
                                                          std::uint64_t rows, std::uint64_t node_rows,
                                                          std::uint64_t relationship_rows);

// The final rows of a device MERGE's answer as its packet says them: the
// answer said in the payload's words, written as the packet and decoded.
types::Result<MergeFinalRows> metal_merge_final_rows(const execution::ResidentMergeRequest& request,
                                                     const execution::ResidentMergeResult& result,
                                                     std::uint64_t node_rows, std::uint64_t relationship_rows);

}  // namespace qv::gpu

#pragma once
// The final rows of a device MERGE as words, in the order the payload
// holds them (a row's source lineage, its matched node rows, then one lane
// per entity slot), and the decoder that turns those words into the
// payload's work rows, candidates and entities; then the values its
// property outputs said, and the payload's columns made from both. The words are trusted only
// once the decoder has held every lane to its provenance rules: a lane is a
// stored entity (a dense row inside the image) or a statement-local one (a
// creation origin), never both or neither, and a bound slot has an
// identity.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "execution/backend/resident_bound_merge_body.h"
#include "execution/backend/resident_bound_merge_lowering.h"
#include "execution/backend/resident_mutation.h"
#include "gpu/tensor/tensor.h"
#include "types/error.h"

namespace qv::execution {
class DeviceMemoryGovernor;
struct ResidentMergeRequest;
struct ResidentMergeResult;
struct ResidentReference;
}  // namespace qv::execution

namespace qv::execution::bound_merge {
class ResidentDetachWalks;
}

namespace qv::gpu {

struct MergeDetachColumns;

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

// An entity's lane as every MERGE packet says it, and the lane the words
// say under the shape's lane rules (its identity, kind, and a dense row
// inside the image or an origin naming a command, never both or neither),
// or the first rule they break.
void put_merge_lane(std::vector<std::uint32_t>& out, const execution::ResidentRowCreateEntity& entity);
types::Result<execution::ResidentRowCreateEntity> decode_merge_lane(const MergeFinalRowsShape& shape,
                                                                    const std::uint32_t* words);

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

// --- the output columns ------------------------------------------------------

// Words of one row's value of a property output: said (0 or 1), the
// value's kind (MergeValueTag), its payload's low and high words (a text's
// offset into the texts and its length).
inline constexpr std::uint64_t kMergeValueWords = 4;
enum class MergeValueTag : std::uint32_t { Null = 0, Boolean = 1, Integer = 2, Float = 3, String = 4 };

// What one output reads from the final rows: a count of them, the entity
// of a slot on each, or a property of a slot's entity on each (its values
// from the value words).
struct MergeOutputShape {
  enum class Kind : std::uint8_t { Count, Entities, Values };
  Kind kind = Kind::Count;
  std::uint16_t slot = 0;
  friend bool operator==(const MergeOutputShape&, const MergeOutputShape&) = default;
};
// Whether a value word says `value`'s kind.
bool merge_value_has_words(const types::ScalarValue& value) noexcept;

// A 64-bit field as two words, low first, as every MERGE packet says it.
inline std::uint64_t merge_wide(std::uint32_t lo, std::uint32_t hi) noexcept {
  return static_cast<std::uint64_t>(lo) | static_cast<std::uint64_t>(hi) << 32;
}
inline void put_merge_wide(std::vector<std::uint32_t>& out, std::uint64_t v) {
  out.push_back(static_cast<std::uint32_t>(v));
  out.push_back(static_cast<std::uint32_t>(v >> 32));
}

// Appends a value's tag word and two payload words to `words`, a text's
// bytes to `texts`; nullptr, or what stopped it (a kind no word says, texts
// past u32), for the caller's own text.
const char* put_merge_value(std::vector<std::uint32_t>& words, std::vector<std::uint8_t>& texts,
                            const types::ScalarValue& value);

std::vector<MergeOutputShape> merge_output_shapes(
    std::span<const execution::bound_merge::ResidentRowBoundRelationshipOutput> outputs);

// The value words and texts of the property columns among `columns` (one
// per output, each with a value and a mark per final row): what the device
// writes. A value of a kind no word says, or columns not the outputs', is
// Internal.
struct MergeValueWords {
  std::vector<std::uint32_t> words;
  std::vector<std::uint8_t> texts;
};
types::Result<MergeValueWords> write_merge_values(
    std::span<const MergeOutputShape> outputs, std::uint64_t rows,
    std::span<const execution::bound_merge::ResidentRowBoundRelationshipColumn> columns);

// The payload's columns, in output order, over the decoded final rows:
// counts, entity columns, and property columns from the value words, read
// in output order and row order, each text right after the one before; the
// first output or word that does not hold is an error, never repaired.
types::Result<std::vector<execution::bound_merge::ResidentRowBoundRelationshipColumn>> decode_merge_columns(
    std::span<const MergeOutputShape> outputs, const MergeFinalRowsShape& shape, const MergeFinalRows& rows,
    std::span<const std::uint32_t> words, std::span<const std::uint8_t> texts);

// --- the read set ------------------------------------------------------------

// The rows a run read: the node rows ascending, each once, then the
// relationship rows likewise; the first `nodes` are node rows. Layers and
// revisions are not words: the image stamps them on the host.
struct MergeReadWords {
  std::uint64_t nodes = 0;
  std::vector<std::uint32_t> rows;
  friend bool operator==(const MergeReadWords&, const MergeReadWords&) = default;
};
// The words of `reads` (ascending, nodes first, each once, as the payload
// holds them); anything else is Internal.
types::Result<MergeReadWords> write_merge_reads(std::span<const execution::ResidentMutationReadDependency> reads);
// The reads the words say (unstamped), when the node rows are at most the
// rows, no more rows than `admitted`, each part ascending without repeats
// and inside the image; else the first rule broken, never repaired.
types::Result<std::vector<execution::ResidentMutationReadDependency>> decode_merge_reads(
    const MergeReadWords& words, std::uint64_t node_rows, std::uint64_t relationship_rows, std::uint64_t admitted);

// --- the lineage stages --------------------------------------------------------

// One entry of a node or relationship lineage stage: its parent row and
// source row (two words each, i64 as the device holds them), then its
// binding as an entity lane.
inline constexpr std::uint64_t kMergeLineageEntryWords = 4 + kMergeFinalLaneWords;
enum class MergeLineageKind : std::uint8_t { NodeMatch, NodeMerge, Relationship };
// A stage's command and kind, the rows the stage before it left (its
// parents), and what a lane may name.
struct MergeLineageShape {
  MergeLineageKind kind = MergeLineageKind::NodeMatch;
  std::uint16_t stage = 0;
  std::uint64_t parents = 0;
  std::uint64_t commands = 0;
  std::uint64_t node_rows = 0;
  std::uint64_t relationship_rows = 0;
};
// The words of `stage`; an entry past i64 is Internal.
types::Result<std::vector<std::uint32_t>> write_merge_lineage(
    const execution::bound_merge::ResidentRowBoundNodeLineageStage& stage);
// The stage the words say, when they are whole entries, each parent and
// source non-negative, parents inside the stage before and in order, and
// every binding a lane of the stage's kind that keeps the lane rules; else
// the first rule broken, with the stage kind's texts.
types::Result<execution::bound_merge::ResidentRowBoundNodeLineageStage> decode_merge_lineage(
    const MergeLineageShape& shape, std::span<const std::uint32_t> words);

// The shape of `request`'s packet with `rows` final rows over an image of
// `node_rows` nodes and `relationship_rows` relationships: its node reads
// and entity slots as the request's body counts them.
types::Result<MergeFinalRowsShape> merge_final_rows_shape(const execution::ResidentMergeRequest& request,
                                                          std::uint64_t rows, std::uint64_t node_rows,
                                                          std::uint64_t relationship_rows);

// The reads, lineage stages, final rows and columns of a device MERGE's
// answer as its packets say them (the reads held to the request's dependency
// bound), decoded: the read set, the lineage stages and the final rows as
// `device`'s kernels write them from the run's outcomes (merge_lineage.h),
// the columns' values from the answer said in the payload's words.
// No columns where a property output said a value of a kind no value word
// says (temporal values, lists, maps, bytes). The reads are unstamped.
struct MergeFinalAnswer {
  std::vector<execution::ResidentMutationReadDependency> reads;
  std::vector<execution::bound_merge::ResidentRowBoundNodeLineageStage> node_lineage, relationship_lineage;
  MergeFinalRows rows;
  std::optional<std::vector<execution::bound_merge::ResidentRowBoundRelationshipColumn>> columns;
  // The DELETE intents' words the kernels wrote (merge_lineage.h), or
  // `deletes_left` where the host says them.
  std::vector<std::uint32_t> delete_intents;
  bool deletes_left = false;
};
types::Result<MergeFinalAnswer> metal_merge_final_answer(const tensor::MetalDevice& device,
                                                         const execution::DeviceMemoryGovernor& governor,
                                                         const execution::ResidentMergeRequest& request,
                                                         const execution::ResidentMergeResult& result,
                                                         std::uint64_t node_rows, std::uint64_t relationship_rows);

// A device MERGE's answer as the payload the backend hands on: the reads
// (stamped by `reference`, the image the run read), lineage stages, final
// rows, columns, work intents and conditional actions as its packets say
// them, decoded (the reads, lineage, final rows, intents and, where every
// item's value is its own, the conditional actions written by the device's
// kernels). The host lifts the answer into the payload's words only where
// a part needs it: a property column whose values the run fixes, or an
// action whose value follows the statement's writes. `deletes`: the
// statement's DELETEs after the clauses, whose intents the payload says;
// `detach`, the image's relationship columns (merge_lineage.h), lets the
// kernels say a DETACH of a node's, else the host's lift over `reference`
// says them. A refusal of any packet is the answer's error. `lifted`: the
// request's lift with `deletes`, where the caller made it (else it is made
// here); `walks`, over `reference`, keeps the host lift's DETACH walks.
types::Result<execution::bound_merge::ResidentRowBoundRelationshipMergeResult> metal_merge_payload(
    const tensor::MetalDevice& device, const execution::DeviceMemoryGovernor& governor,
    const execution::ResidentMergeRequest& request, const execution::ResidentMergeResult& result,
    const execution::ResidentReference& reference, bool later_writes,
    std::span<const execution::bound_merge::ResidentMergeDelete> deletes = {},
    const MergeDetachColumns* detach = nullptr, const execution::bound_merge::ResidentMergeLift* lifted = nullptr,
    execution::bound_merge::ResidentDetachWalks* walks = nullptr);

}  // namespace qv::gpu

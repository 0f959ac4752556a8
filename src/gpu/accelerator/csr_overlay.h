#pragma once
// The device image's replaced adjacency rows, one overlay per direction
// beside the canonical CSR, which a delta never rewrites. The rows live in
// one u32 word column: slot s is words 2s and 2s+1; slot 0 holds the slot
// count and the root link of a binary trie over the 32 bits of the row
// (most significant first); a leaf holds a row's [begin, end) payload
// slots, and a payload slot a (neighbour row, relationship row) pair. Slots
// never move, so a link stays valid in every later generation; words change
// in new pages or a spare no reader holds, so older generations keep theirs.

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "gpu/accelerator/property_upload.h"
#include "graph/persistent/radix_map.h"
#include "graph/store/graph_types.h"

namespace qv::gpu {

struct GpuResident;

namespace structure_delta {

// Where a replaced row's payload lies: a start slot and a power-of-two
// capacity in slots.
struct PayloadSpan {
  std::uint32_t start = 0;
  std::uint32_t capacity = 0;
  friend bool operator==(const PayloadSpan&, const PayloadSpan&) = default;
};

// One entry of a persistent stack of free payload spans: a push makes a new
// head over the old list, so generations share tails. Released without
// recursion, so a long list cannot exhaust the stack.
struct FreeSpan {
  std::shared_ptr<FreeSpan> next;
  std::uint32_t start = 0;

  FreeSpan(std::shared_ptr<FreeSpan> next_entry, std::uint32_t start_slot) noexcept
      : next(std::move(next_entry)), start(start_slot) {}
  FreeSpan(const FreeSpan&) = delete;
  FreeSpan& operator=(const FreeSpan&) = delete;
  ~FreeSpan();
};
using FreeSpanList = std::shared_ptr<FreeSpan>;

}  // namespace structure_delta

namespace structure_delta {
struct RowBlock;
}  // namespace structure_delta

// A replaced row: neighbour rows and relationship rows, of equal length,
// and where its payload lies in the word column (capacity 0: nowhere, as
// for a row replaced by an empty one that never had a payload). The span
// rides with the row so a delta updates one map a row, not two. The lists
// live in the block of the plan that filed the row (or a block of its own,
// ResidentCsrOverlay::put_row), which `block` names; a row is never copied.
struct CsrOverlayRow {
  std::span<const std::uint32_t> neighbors;
  std::span<const std::uint32_t> edges;
  structure_delta::PayloadSpan span{};
  const structure_delta::RowBlock* block = nullptr;

  CsrOverlayRow() = default;
  CsrOverlayRow(const CsrOverlayRow&) = delete;
  CsrOverlayRow& operator=(const CsrOverlayRow&) = delete;
  // Rows are equal when they read the same; where the payload lies is the
  // arena's business.
  friend bool operator==(const CsrOverlayRow& a, const CsrOverlayRow& b) {
    return std::ranges::equal(a.neighbors, b.neighbors) && std::ranges::equal(a.edges, b.edges);
  }
};

constexpr graph::MapKey csr_overlay_key(std::uint64_t row) noexcept { return graph::map_key(row, 0); }

// The row blocks a generation's rows lie in, each under one count: the row
// map holds its rows by plain pointer, so copying a leaf of it counts
// nothing and freeing one frees no row. Shared by generations until a plan
// adds its block or drops one none of its rows lies in any more.
using CsrOverlayBlocks = std::vector<std::shared_ptr<const structure_delta::RowBlock>>;

struct ResidentCsrOverlay {
  // Host copy of every replaced row, with its payload span, by row; the
  // rows lie in `blocks`.
  graph::PersistentMap<const CsrOverlayRow*> rows;
  // Every block a row of `rows` lies in (none while `rows` is empty).
  std::shared_ptr<const CsrOverlayBlocks> blocks;
  // Absent until the direction's first row is replaced.
  OptTensor words;
  // One bit per node row (u32 words, row r is bit r % 32 of word r / 32),
  // set for a replaced row, so that a reader walks the trie only for those;
  // absent while `words` is.
  OptTensor bitmap;
  // List k: free payload spans of capacity 2^k slots.
  std::array<structure_delta::FreeSpanList, 32> free_spans;
  // Rows planned in the current delta and not yet written; empty in every
  // published generation.
  std::vector<graph::AdjacencyRowDeviceDelta> pending;

  ResidentCsrOverlay() = default;
  ResidentCsrOverlay(const ResidentCsrOverlay&) = default;
  ResidentCsrOverlay(ResidentCsrOverlay&&) noexcept = default;
  ResidentCsrOverlay& operator=(const ResidentCsrOverlay&) = default;
  ResidentCsrOverlay& operator=(ResidentCsrOverlay&&) noexcept = default;
  // Dropped with a replaced generation in the background, a row map no
  // other generation shows goes after the generation's buffers.
  ~ResidentCsrOverlay();

  // `pending` copied; the row map, its blocks, the word column and the free
  // lists shared.
  ResidentCsrOverlay clone() const { return *this; }
  // Files row `row`'s replacement, holding copies of the lists (of any
  // lengths, so that readers' checks can be shown a corrupt one) in a block
  // of its own; a row it replaces stays held. For rows filed one at a time:
  // plans file theirs in blocks.
  const CsrOverlayRow* put_row(std::uint64_t row, std::span<const std::uint32_t> neighbors,
                               std::span<const std::uint32_t> edges, structure_delta::PayloadSpan span = {});
};

namespace structure_delta {

// The arena's bounds; lowered only by tests.
struct OverlayLimits {
  std::uint64_t degree_max = UINT32_MAX;    // longest replacement row
  std::uint64_t capacity_max = UINT32_MAX;  // largest span capacity
  std::uint64_t arena_slots = 1ull << 31;   // slots the words may address
};

// The word writes of one planned overlay: (word index, value) by ascending
// index, then the dense run of words from `run_from` on (the slots the plan
// allocates, a word it leaves unwritten being 0), and the word count after
// them. Every write's index is below `run_from`.
struct OverlayWords {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> writes;
  std::uint64_t run_from = 0;
  std::vector<std::uint32_t> run;
  std::uint64_t word_count = 0;
};

struct PlannedOverlay {
  ResidentCsrOverlay overlay;
  std::optional<OverlayWords> words;  // none: no row changed, nothing written
  // The bitmap's word writes and its word count (covering the node slots),
  // present whenever `words` is.
  std::optional<OverlayWords> bitmap;
};

// One direction's canonical CSR as the host reads it.
struct ColdCsr {
  std::span<const std::uint32_t> offsets, neighbors, edges;
};

// The overlay after a delta's changed rows of one direction (in delta
// order): rows equal to what a reader already sees are skipped, the rest
// planned into `pending` with their word writes. The current overlay is
// left as it was, also on failure. A caller that writes the words at once
// passes `keep_pending` false and gets `pending` empty (no copy of each row).
types::Result<PlannedOverlay> plan_overlay(const ResidentCsrOverlay& current, const ColdCsr& cold,
                                           std::span<const graph::AdjacencyRowDeviceDelta> changes,
                                           std::uint64_t node_slots, const OverlayLimits& limits = {},
                                           bool keep_pending = true);
// The same over one direction of an image whose CSR and words are in shared
// buffers.
types::Result<PlannedOverlay> plan_overlay(const GpuResident& image, bool outgoing,
                                           std::span<const graph::AdjacencyRowDeviceDelta> changes,
                                           std::uint64_t node_slots, const OverlayLimits& limits = {});

namespace testing {
// Plans look their rows up and file them on the calling thread alone
// instead of on all cores (benchmarks compare the two); the plans are the
// same either way.
void plan_on_one_thread(bool one);
}  // namespace testing

}  // namespace structure_delta

// One adjacency row as readers see it: the overlay's replacement when the
// row was replaced, else the cold CSR row. The spans live as long as the
// overlay's generation (or the cold columns).
struct CsrRowView {
  std::span<const std::uint32_t> neighbors, edges;
  bool overlay = false;
};

// None when the row is not replaced and has no well-formed cold row (past
// the offsets, begin above end, or end past either entry column). Inline:
// host walks call it per row, and with no replaced row it must cost what
// reading the offsets costs.
inline std::optional<CsrRowView> csr_row(const ResidentCsrOverlay& overlay, const structure_delta::ColdCsr& cold,
                                         std::uint64_t row) {
  if (!overlay.rows.empty()) {
    if (const auto* replaced = overlay.rows.get(csr_overlay_key(row))) {
      return CsrRowView{(*replaced)->neighbors, (*replaced)->edges, true};
    }
  }
  if (row + 1 >= cold.offsets.size()) return std::nullopt;
  const std::uint32_t begin = cold.offsets[row], end = cold.offsets[row + 1];
  if (begin > end || end > cold.neighbors.size() || end > cold.edges.size()) return std::nullopt;
  return CsrRowView{cold.neighbors.subspan(begin, end - begin), cold.edges.subspan(begin, end - begin), false};
}
// The same over one direction of an image whose CSR is in shared buffers.
types::Result<std::optional<CsrRowView>> csr_row(const GpuResident& image, bool outgoing, std::uint64_t row);
// One direction's canonical CSR of an image, read from its shared buffers.
types::Result<structure_delta::ColdCsr> cold_csr(const GpuResident& image, bool outgoing);

}  // namespace qv::gpu

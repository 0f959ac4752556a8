#pragma once
// The stored relationships of one type between bound node pairs, on the
// device: per row, one thread walks the adjacency of the row's first node
// (its outgoing relationships, or its incoming ones for a pattern written
// right to left; a replaced row through the direction's overlay) and writes
// three words: how many visible relationships of the type it holds, how many
// of them reach the row's other node, and the adjacency position of the
// first that does (a cold entry, or the overlay's payload slot). The relationship MERGE between
// bound endpoints asks here which relationships each row meets.
//
// The device's words are trusted only after the decoder has checked each
// against the image's columns: it walks the same adjacency on the host,
// which it must anyway to name what each row read, and refuses any word
// that is not what the columns imply.

#include <cstdint>
#include <span>
#include <vector>

#include "types/error.h"

namespace qv::types {
class CancellationToken;
}
namespace qv::gpu::tensor {
class MetalDevice;
}
namespace qv::execution {
class DeviceMemoryGovernor;
}

namespace qv::gpu {

struct GpuResident;
struct ResidentCsrOverlay;

inline constexpr std::uint32_t kPairEdgeNone = 0xffffffffu;
// A row's first word when the device's walk met a relationship flag other
// than 0 or 1 or a live relationship's layer past the last.
inline constexpr std::uint32_t kPairEdgeDamaged = 0xfffffffeu;
// A row's first word when its first node's adjacency row did not resolve on
// the device: an overlay link out of range, or a row outside its bound.
inline constexpr std::uint32_t kPairEdgeBadRow = 0xfffffffdu;
// Output words per row.
inline constexpr std::uint64_t kPairEdgeWords = 3;

// One walk direction of the image, as host views (a view may be shorter
// than the rows: a row beyond it reads as absent), and the direction's
// overlay of replaced rows (none: no row is replaced).
struct PairEdgeColumns {
  std::uint64_t node_count = 0;
  std::uint8_t read_layers = 0;
  std::int64_t type = 0;  // the catalog type asked
  std::span<const std::uint32_t> offsets, neighbors, edges;
  std::span<const std::uint8_t> active, layers;
  std::span<const std::int64_t> types;
  const ResidentCsrOverlay* overlay = nullptr;
};

// Per row the relationship rows it met: `reaching` of them reach its other
// node, the first `first` (kPairEdgeNone for none); over every row in turn,
// each visible relationship of the type at its first node with the node at
// its other end, in adjacency order: what the row reads; and, likewise,
// those that reach the row's other node (`reaching[i]` of them for row i);
// per row how many it reads (`visible`).
struct PairEdgeAnswers {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> reaching;
  std::vector<std::uint32_t> read_edges, read_nodes;
  std::vector<std::uint32_t> reached;
  std::vector<std::uint32_t> visible;
  friend bool operator==(const PairEdgeAnswers&, const PairEdgeAnswers&) = default;
};

// The answers when every word of `words` (kPairEdgeWords a row) is what the
// columns imply for rows `from` (a first node's row, or kPairEdgeNone for a
// row without a stored one) and `to` (likewise); a word that is not is
// CorruptStorage, never repaired; so is a damage or bad row mark, a damaged
// flag or layer the host's walk meets, a malformed cold row, or a replaced
// row whose lists differ in length or that has entries but no payload span.
// A `from` row outside the image is Internal: the caller names the rows.
types::Result<PairEdgeAnswers> decode_pair_edges(const PairEdgeColumns& columns, std::span<const std::uint32_t> from,
                                                 std::span<const std::uint32_t> to,
                                                 std::span<const std::uint32_t> words);

// Runs the walk on the device over `image`'s outgoing (or incoming)
// adjacency and decodes it; its output is reserved from `governor`.
types::Result<PairEdgeAnswers> find_pair_edges(const tensor::MetalDevice& device,
                                               const execution::DeviceMemoryGovernor& governor,
                                               const GpuResident& image, bool outgoing, std::int64_t type,
                                               std::uint8_t read_layers, std::span<const std::uint32_t> from,
                                               std::span<const std::uint32_t> to,
                                               const types::CancellationToken& cancel);

}  // namespace qv::gpu

// The words of the device's walk of bound pairs' relationships (per row the
// visible relationships of the type at its first node, how many reach its
// other node, where the first of them sits), read back by the host's
// decoder against fixed columns. The input after its first byte is XORed
// over the right words of the chosen columns (an input of zeros gives them
// back), so the fuzzer starts beside the answer; bit 0 of the first byte
// takes the rows' first nodes from the input ahead of that, bit 1 drops the
// last word, and bits 2..4 choose the columns: sound, node 0's row replaced
// through an overlay, a damaged relationship flag, a damaged layer, a
// replaced row whose host copy is damaged, or the overlay's words damaged
// on the device (which marks the rows it could not resolve). Any input
// gives answers or an error, never a crash; answers hold what the columns
// hold, and damaged columns are refused.

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "fuzz_check.h"
#include "gpu/accelerator/csr_overlay.h"
#include "gpu/metal/pair_edge_lookup.h"

namespace {

using namespace qv;
using gpu::kPairEdgeNone;

constexpr std::uint32_t kD = gpu::kPairEdgeDamaged, kBad = gpu::kPairEdgeBadRow;
// Row 0's replacement: 0 -> 2 (relationship 4), 0 -> 1 (relationship 0),
// in payload slots 5 and 6.
constexpr std::uint32_t kSpanStart = 5;

struct Columns {
  // Rows 0..3: 0 -> 1 (type 1), 0 -> 2 (type 2), 0 -> 1 (type 1, dead),
  // 1 -> 2 (type 1, layer 1), 2 -> 2 (type 1).
  std::vector<std::uint32_t> offsets{0, 3, 4, 5, 5}, neighbors{1, 2, 1, 2, 2}, edges{0, 1, 2, 3, 4};
  std::vector<std::uint8_t> active{1, 1, 0, 1, 1}, layers{0, 0, 0, 1, 0};
  std::vector<std::int64_t> types{1, 2, 1, 1, 1};
  std::optional<gpu::ResidentCsrOverlay> overlay;
  std::vector<std::uint32_t> words{1, 1, 0, 1, 0, kPairEdgeNone, 0, 0, kPairEdgeNone,
                                   1, 1, 4, 0, 0, kPairEdgeNone, 0, 0, kPairEdgeNone};
  bool damaged = false;  // the host's walk of the fixed rows meets damage, whatever the words
  bool marked = false;   // the right words mark rows the device could not resolve

  gpu::PairEdgeColumns view() const {
    gpu::PairEdgeColumns c{4, 0x01, 1, offsets, neighbors, edges, active, layers, types};
    if (overlay) c.overlay = &*overlay;
    return c;
  }
  // Node f's row as a reader sees it: its entries and the position the
  // device names the first by.
  std::uint64_t base(std::uint32_t f) const {
    return overlay && overlay->rows.get(gpu::csr_overlay_key(f)) ? kSpanStart : offsets[f];
  }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> entry(std::uint32_t f, std::uint64_t k) const {
    if (overlay)
      if (const auto* row = overlay->rows.get(gpu::csr_overlay_key(f)))
        return k < (*row)->edges.size() ? std::optional{std::pair{(*row)->edges[k], (*row)->neighbors[k]}}
                                        : std::nullopt;
    if (offsets[f] + k >= offsets[f + 1]) return std::nullopt;
    return std::pair{edges[offsets[f] + k], neighbors[offsets[f] + k]};
  }
};

gpu::ResidentCsrOverlay overlay_of(std::vector<std::uint32_t> neighbors, std::vector<std::uint32_t> edges) {
  gpu::ResidentCsrOverlay o;
  o.put_row(0, neighbors, edges, gpu::structure_delta::PayloadSpan{kSpanStart, 2});
  return o;
}

constexpr std::size_t kSets = 6;

const Columns& columns(std::size_t set) {
  static const std::vector<Columns> all = [] {
    std::vector<Columns> v(kSets);
    // Node 0 replaced: both its rows read two relationships.
    v[1].overlay = overlay_of({2, 1}, {4, 0});
    for (std::size_t w = 0; w < 6; ++w) v[1].words[w] = std::vector<std::uint32_t>{2, 1, 6, 2, 1, 5}[w];
    // Relationship 0's flag, relationship 3's layer: the device marks the
    // rows that meet them.
    v[2].active[0] = 2;
    v[2].words[0] = v[2].words[3] = kD;
    v[2].words[1] = v[2].words[4] = 0;
    v[2].words[2] = v[2].words[5] = kPairEdgeNone;
    v[3].layers[3] = 3;
    v[3].words[6] = kD;
    for (std::size_t s : {2, 3}) v[s].damaged = true;
    // The host's copy of node 0's replacement has lists of two lengths.
    v[4] = v[1];
    v[4].overlay = overlay_of({2, 1}, {4});
    v[4].damaged = true;
    // The overlay's words lead node 0's walk out of the trie.
    v[5] = v[1];
    v[5].words[0] = v[5].words[3] = kBad;
    v[5].words[1] = v[5].words[4] = 0;
    v[5].words[2] = v[5].words[5] = kPairEdgeNone;
    v[5].marked = true;
    return v;
  }();
  return all[set];
}

const std::vector<std::uint32_t> kFrom{0, 0, 1, 2, kPairEdgeNone, 3}, kTo{1, 2, 2, 2, 1, kPairEdgeNone};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const Columns& c = columns((flags >> 2) % kSets);
  ++data, --size;
  std::vector<std::uint32_t> from = kFrom;
  if (flags & 1) {
    const std::size_t n = std::min(size / 4, from.size());
    std::memcpy(from.data(), data, n * 4);
    data += n * 4;
    size -= n * 4;
  }
  std::vector<std::uint32_t> words = c.words;
  for (std::size_t b = 0; b < size && b < words.size() * 4; ++b)
    reinterpret_cast<std::uint8_t*>(words.data())[b] ^= data[b];
  if (flags & 2) words.pop_back();
  auto decoded = gpu::decode_pair_edges(c.view(), from, kTo, words);
  // Damage the fixed rows meet, or the device's marks of it, is refused;
  // the right words of sound columns are taken.
  if (from == kFrom && (c.damaged || (c.marked && words == c.words))) QV_FUZZ_CHECK(!decoded);
  if (from == kFrom && !c.damaged && !c.marked && words == c.words) QV_FUZZ_CHECK(decoded.has_value());
  if (!decoded) return 0;
  QV_FUZZ_CHECK(decoded->first.size() == from.size() && decoded->reaching.size() == from.size());
  QV_FUZZ_CHECK(decoded->read_edges.size() == decoded->read_nodes.size());
  for (std::size_t i = 0; i < from.size(); ++i) {
    const std::uint32_t* w = words.data() + i * gpu::kPairEdgeWords;
    QV_FUZZ_CHECK(w[1] <= w[0] && decoded->reaching[i] == w[1]);
    QV_FUZZ_CHECK((w[1] == 0) == (decoded->first[i] == kPairEdgeNone));
    if (w[1] == 0) continue;
    // The first named is an entry of the row's first node that reaches its
    // other node.
    const std::uint64_t at = c.base(from[i]);
    QV_FUZZ_CHECK(w[2] >= at);
    const auto e = c.entry(from[i], w[2] - at);
    QV_FUZZ_CHECK(e && e->first == decoded->first[i] && e->second == kTo[i]);
  }
  std::uint64_t reached = 0;
  for (const std::uint32_t n : decoded->reaching) reached += n;
  QV_FUZZ_CHECK(decoded->reached.size() == reached);
  for (const std::uint32_t rel : decoded->read_edges)
    QV_FUZZ_CHECK(rel < c.types.size() && c.types[rel] == 1 && c.active[rel] == 1 && c.layers[rel] == 0);
  return 0;
}

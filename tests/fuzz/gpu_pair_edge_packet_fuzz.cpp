// The words of the device's walk of bound pairs' relationships (per row the
// visible relationships of the type at its first node, how many reach its
// other node, where the first of them sits), read back by the host's
// decoder against fixed columns. The input after its first byte is XORed
// over the right words (an input of zeros gives them back), so the fuzzer
// starts beside the answer; bit 0 of the first byte takes the rows' first
// nodes from the input ahead of that, and bit 1 drops the last word. Any
// input gives answers or an error, never a crash; answers hold what the
// columns hold.

#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "gpu/metal/pair_edge_lookup.h"

namespace {

using namespace qv;
using gpu::kPairEdgeNone;

// Rows 0..3: 0 -> 1 (type 1), 0 -> 2 (type 2), 0 -> 1 (type 1, dead),
// 1 -> 2 (type 1, layer 1), 2 -> 2 (type 1).
const std::vector<std::uint32_t> kOffsets{0, 3, 4, 5, 5}, kNeighbors{1, 2, 1, 2, 2}, kEdges{0, 1, 2, 3, 4};
const std::vector<std::uint8_t> kActive{1, 1, 0, 1, 1}, kLayers{0, 0, 0, 1, 0};
const std::vector<std::int64_t> kTypes{1, 2, 1, 1, 1};
const std::vector<std::uint32_t> kFrom{0, 0, 1, 2, kPairEdgeNone, 3}, kTo{1, 2, 2, 2, 1, kPairEdgeNone};
const std::vector<std::uint32_t> kWords{1, 1, 0, 1, 0, kPairEdgeNone, 0, 0, kPairEdgeNone,
                                        1, 1, 4, 0, 0, kPairEdgeNone, 0, 0, kPairEdgeNone};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  ++data, --size;
  std::vector<std::uint32_t> from = kFrom;
  if (flags & 1) {
    const std::size_t n = std::min(size / 4, from.size());
    std::memcpy(from.data(), data, n * 4);
    data += n * 4;
    size -= n * 4;
  }
  std::vector<std::uint32_t> words = kWords;
  for (std::size_t b = 0; b < size && b < words.size() * 4; ++b)
    reinterpret_cast<std::uint8_t*>(words.data())[b] ^= data[b];
  if (flags & 2) words.pop_back();
  const gpu::PairEdgeColumns columns{4, 0x01, 1, kOffsets, kNeighbors, kEdges, kActive, kLayers, kTypes};
  auto decoded = gpu::decode_pair_edges(columns, from, kTo, words);
  if (!decoded) return 0;
  QV_FUZZ_CHECK(decoded->first.size() == from.size() && decoded->reaching.size() == from.size());
  QV_FUZZ_CHECK(decoded->read_edges.size() == decoded->read_nodes.size());
  for (std::size_t i = 0; i < from.size(); ++i) {
    const std::uint32_t* w = words.data() + i * gpu::kPairEdgeWords;
    QV_FUZZ_CHECK(w[1] <= w[0] && decoded->reaching[i] == w[1]);
    QV_FUZZ_CHECK((w[1] == 0) == (decoded->first[i] == kPairEdgeNone));
    if (w[1] != 0)
      QV_FUZZ_CHECK(w[2] < kEdges.size() && kEdges[w[2]] == decoded->first[i] && kNeighbors[w[2]] == kTo[i]);
  }
  std::uint64_t reached = 0;
  for (const std::uint32_t n : decoded->reaching) reached += n;
  QV_FUZZ_CHECK(decoded->reached.size() == reached);
  for (const std::uint32_t rel : decoded->read_edges)
    QV_FUZZ_CHECK(rel < kTypes.size() && kTypes[rel] == 1 && kActive[rel] == 1 && kLayers[rel] == 0);
  return 0;
}

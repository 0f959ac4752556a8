// A node selection mask as the device writes it, read back by the host's
// decoder against fixed image columns: 61 node rows (some dead, of every
// layer and a layer byte past them, two label bitmaps, one shorter than the
// rows). The first input byte picks the asked labels (bits 0 and 1: the
// first and the second bitmap, bit 2: a label no node carries) and the
// layers read (its high bits); with bit 3 of the second byte the rule's own
// mask is taken and the byte at the third byte's position set to the
// fourth's, so that the fuzzer reaches near misses; otherwise the rest is
// the mask. Any input gives rows or an error, never a crash; rows are
// exactly the ones the rule selects.

#include <array>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "gpu/metal/node_selection.h"

namespace {

using namespace qv;

constexpr std::size_t kRows = 61;

struct Columns {
  std::array<std::uint8_t, kRows> active{}, layers{}, first{};
  std::array<std::uint8_t, kRows - 7> second{};  // the rows past it carry no second label
};

const Columns& columns() {
  static const Columns c = [] {
    Columns c;
    for (std::size_t r = 0; r < kRows; ++r) {
      c.active[r] = static_cast<std::uint8_t>(r % 5 == 4 ? 0 : (r % 11 == 3 ? 3 : 1));
      c.layers[r] = static_cast<std::uint8_t>(r % 13 == 12 ? 9 : r % 3);
      c.first[r] = static_cast<std::uint8_t>(r % 2 == 0 ? 1 : 0);
      if (r < c.second.size()) c.second[r] = static_cast<std::uint8_t>(r % 3 == 0 ? 0 : 2);
    }
    return c;
  }();
  return c;
}

bool selected(const gpu::NodeSelectionColumns& c, std::size_t r) {
  if ((c.active[r] & 1) == 0 || c.layer_bytes[r] >= 8 || ((c.layers.bits >> c.layer_bytes[r]) & 1u) == 0) return false;
  for (const auto& bitmap : c.labels)
    if (r >= bitmap.size() || bitmap[r] == 0) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Columns& c = columns();
  gpu::NodeSelectionColumns in;
  in.node_count = kRows;
  in.layers = types::LayerMask{static_cast<std::uint8_t>(data[0] >> 4)};
  in.active = c.active;
  in.layer_bytes = c.layers;
  if (data[0] & 1) in.labels.emplace_back(c.first);
  if (data[0] & 2) in.labels.emplace_back(c.second);
  if (data[0] & 4) in.labels.emplace_back();
  std::vector<std::uint8_t> mask;
  if (size >= 4 && (data[1] & 8)) {
    for (std::size_t r = 0; r < kRows; ++r) mask.push_back(selected(in, r) ? 1 : 0);
    mask[data[2] % kRows] = data[3];
  } else {
    mask.assign(data + 1, data + size);
  }
  auto rows = gpu::decode_node_selection_mask(in, mask);
  if (!rows) return 0;
  QV_FUZZ_CHECK(mask.size() == kRows);
  std::size_t next = 0;
  for (std::size_t r = 0; r < kRows; ++r) {
    if (!selected(in, r)) continue;
    QV_FUZZ_CHECK(next < rows->size() && (*rows)[next] == r);
    ++next;
  }
  QV_FUZZ_CHECK(next == rows->size());
  return 0;
}

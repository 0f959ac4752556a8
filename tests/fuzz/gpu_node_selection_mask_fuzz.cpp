// A node selection mask as the device writes it, read back by the host's
// decoder against fixed image columns: 61 node rows (some dead, of every
// layer, two label bitmaps, one shorter than the rows). The first input
// byte picks the asked labels (bits 0 and 1: the first and the second
// bitmap, bit 2: a label no node carries) and the layers read (its high
// bits); with bit 3 of the second byte the rule's own mask is taken and the
// byte at the third byte's position set to the fourth's, so that the fuzzer
// reaches near misses; otherwise the rest is the mask. With bit 4 of the
// second byte the columns carry damage (a flag of 3, a layer of 9, label
// bytes of 2), which no mask may get past. Any input gives rows or an
// error, never a crash; rows are exactly the ones the rule selects.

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

Columns make_columns(bool damaged) {
  Columns c;
  for (std::size_t r = 0; r < kRows; ++r) {
    c.active[r] = static_cast<std::uint8_t>(r % 5 == 4 ? 0 : (damaged && r % 11 == 3 ? 3 : 1));
    c.layers[r] = static_cast<std::uint8_t>(damaged && r % 13 == 12 ? 9 : r % 3);
    c.first[r] = static_cast<std::uint8_t>(r % 2 == 0 ? 1 : 0);
    if (r < c.second.size()) c.second[r] = static_cast<std::uint8_t>(r % 3 == 0 ? 0 : (damaged ? 2 : 1));
  }
  return c;
}

const Columns& columns(bool damaged) {
  static const Columns clean = make_columns(false), broken = make_columns(true);
  return damaged ? broken : clean;
}

// 1 selected, 0 not, 2 a damaged byte read.
int selected(const gpu::NodeSelectionColumns& c, std::size_t r) {
  if (c.active[r] > 1 || c.layer_bytes[r] > 2) return 2;
  bool keep = c.active[r] == 1 && ((c.layers.bits >> c.layer_bytes[r]) & 1u) != 0;
  for (const auto& bitmap : c.labels) {
    const int marked = r < bitmap.size() ? bitmap[r] : 0;
    if (marked > 1) return 2;
    keep = keep && marked == 1;
  }
  return keep ? 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Columns& c = columns(size >= 2 && (data[1] & 16));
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
    for (std::size_t r = 0; r < kRows; ++r) mask.push_back(static_cast<std::uint8_t>(selected(in, r)));
    mask[data[2] % kRows] = data[3];
  } else {
    mask.assign(data + 1, data + size);
  }
  auto rows = gpu::decode_node_selection_mask(in, mask);
  if (!rows) return 0;
  QV_FUZZ_CHECK(mask.size() == kRows);
  std::size_t next = 0;
  for (std::size_t r = 0; r < kRows; ++r) {
    QV_FUZZ_CHECK(selected(in, r) != 2);
    if (selected(in, r) != 1) continue;
    QV_FUZZ_CHECK(next < rows->size() && (*rows)[next] == r);
    ++next;
  }
  QV_FUZZ_CHECK(next == rows->size());
  return 0;
}

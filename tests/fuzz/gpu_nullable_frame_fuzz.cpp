// Nullable relation frames as the device's publish kernel writes them, read
// back by the host's decoder against a shape the first input byte picks
// (rows and outputs of either kind over a small image). Any words give row
// lists or an error, never a crash; decoded lists hold the shape's rows and
// only rows of the image or the null marker.

#include <cstring>

#include "fuzz_check.h"
#include "gpu/metal/nullable_relation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Kind = qv::execution::ResidentNullableRelationBindingKind;
  if (size == 0) return 0;
  qv::gpu::NullableFrameShape shape;
  shape.rows = data[0] & 7;
  for (int c = 0; c < ((data[0] >> 3) & 3); ++c)
    shape.kinds.push_back((data[0] >> (5 + c)) & 1 ? Kind::Node : Kind::Relationship);
  shape.node_count = 5;
  shape.edge_count = 4;
  std::vector<std::uint32_t> words((size - 1) / 4);
  if (!words.empty()) std::memcpy(words.data(), data + 1, words.size() * 4);
  const auto decoded = qv::gpu::decode_metal_nullable_relation_frame(words, shape);
  if (!decoded) return 0;
  QV_FUZZ_CHECK(decoded->size() == shape.kinds.size());
  for (std::size_t c = 0; c < decoded->size(); ++c) {
    QV_FUZZ_CHECK((*decoded)[c].size() == shape.rows);
    const std::uint64_t limit = shape.kinds[c] == Kind::Node ? shape.node_count : shape.edge_count;
    for (const auto row : (*decoded)[c]) QV_FUZZ_CHECK(row == qv::execution::kNullableNullRow || row < limit);
  }
  return 0;
}

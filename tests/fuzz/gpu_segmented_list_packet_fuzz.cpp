// Key-value list output words as the device writes them, read back by the
// host's decoder for a fixed list of three rows and two names. The input
// is a count of words, the words (row words, totals and elements), then
// the bytes. Any input gives lists or an error, never a crash; lists hold each
// row's elements once, in order, within the bytes.

#include <cstring>

#include "execution/backend/resident_segmented.h"
#include "fuzz_check.h"
#include "gpu/metal/segmented_graph_programs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const qv::gpu::SegmentedKeyValueList list{{"a", "b"}, "->", {0, 1}, {0, 1}};
  constexpr std::uint64_t kRows = 3;
  // Row words, two totals, then the elements the totals name.
  if (size == 0) return 0;
  std::vector<std::uint64_t> words(std::min<std::size_t>(data[0], (size - 1) / 8));
  if (!words.empty()) std::memcpy(words.data(), data + 1, words.size() * 8);
  const std::size_t used = 1 + words.size() * 8;
  const std::span<const std::uint8_t> bytes(data + used, size - used);
  const std::span<const std::uint64_t> all(words);
  if (all.size() < kRows * 4 + 2) return 0;
  const auto rows = all.first(kRows * 4);
  const auto totals = all.subspan(kRows * 4, 2);
  const auto elements = all.subspan(kRows * 4 + 2);
  const auto decoded = qv::gpu::decode_segmented_list_packet(list, kRows, rows, totals, elements, bytes);
  if (!decoded) return 0;
  QV_FUZZ_CHECK(decoded->lists.size() == kRows);
  QV_FUZZ_CHECK(decoded->arena.size() == bytes.size());
  std::uint64_t next = 0, cursor = 0;
  for (const auto& l : decoded->lists) {
    QV_FUZZ_CHECK(l.payload == next && l.auxiliary <= list.names.size());
    next += l.auxiliary;
  }
  QV_FUZZ_CHECK(next == decoded->elements.size());
  for (const auto& e : decoded->elements) {
    if (e.tag == qv::execution::ResidentSegmentedValueTag::Null) continue;
    QV_FUZZ_CHECK(e.tag == qv::execution::ResidentSegmentedValueTag::String && e.payload == cursor);
    cursor += e.auxiliary;
  }
  QV_FUZZ_CHECK(cursor == bytes.size());
  return 0;
}

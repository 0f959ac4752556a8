// Property values gathered on the device for grouped rows, read back by the
// host's decoder for three entity rows (the second one null): the input is
// the words. Any input gives values or an error, never a crash; a row
// holds a value only where its held word is 1, never for a null entity.

#include <array>
#include <cstring>

#include "execution/backend/resident_nullable_relation.h"
#include "fuzz_check.h"
#include "gpu/metal/segmented_graph_programs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::array<std::uint32_t, 3> kEntities = {2, qv::execution::kNullableNullRow, 0};
  std::vector<std::uint64_t> words(size / 8);
  if (!words.empty()) std::memcpy(words.data(), data, words.size() * 8);
  const auto decoded = qv::gpu::decode_segmented_gathered_values(words, kEntities);
  if (!decoded) return 0;
  QV_FUZZ_CHECK(decoded->size() == kEntities.size() && words.size() == 2 * kEntities.size());
  for (std::size_t r = 0; r < kEntities.size(); ++r) {
    QV_FUZZ_CHECK(words[2 * r] <= 1);
    QV_FUZZ_CHECK((*decoded)[r].has_value() == (words[2 * r] == 1));
    QV_FUZZ_CHECK(!(*decoded)[r] || *(*decoded)[r] == words[2 * r + 1]);
    QV_FUZZ_CHECK(!(*decoded)[r] || kEntities[r] != qv::execution::kNullableNullRow);
  }
  return 0;
}

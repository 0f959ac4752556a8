// Property key presence bytes as the device writes them, read back by the
// host's decoder for four entity rows (the second one null) and a key
// count the first byte gives. Any input gives counts or an error, never a
// crash; counts are each row's held keys, and a null entity holds none.

#include <array>

#include "execution/backend/resident_nullable_relation.h"
#include "fuzz_check.h"
#include "gpu/metal/segmented_graph_programs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::array<std::uint32_t, 4> kEntities = {3, qv::execution::kNullableNullRow, 0, 9};
  if (size == 0) return 0;
  const std::uint64_t keys = data[0] % 16;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  const auto decoded = qv::gpu::decode_segmented_key_presence(bytes, kEntities, keys);
  if (!decoded) return 0;
  QV_FUZZ_CHECK(decoded->size() == kEntities.size());
  QV_FUZZ_CHECK(bytes.size() == kEntities.size() * keys);
  for (std::size_t r = 0; r < kEntities.size(); ++r) {
    std::uint32_t held = 0;
    for (std::uint64_t k = 0; k < keys; ++k) held += bytes[r * keys + k];
    QV_FUZZ_CHECK((*decoded)[r] == held && held <= keys);
    QV_FUZZ_CHECK(kEntities[r] != qv::execution::kNullableNullRow || held == 0);
  }
  return 0;
}

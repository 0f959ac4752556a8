// Integer arithmetic the device computed for grouped rows, read back by the
// host's decoder for two rows of two computed columns: the input is the
// words. Any input gives cells or an error, never a crash; cells come only
// from a packet without failures, each an integer of its payload or null.

#include <cstring>

#include "fuzz_check.h"
#include "gpu/metal/segmented_graph_programs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint64_t> words(size / 8);
  if (!words.empty()) std::memcpy(words.data(), data, words.size() * 8);
  const auto decoded = qv::gpu::decode_segmented_arithmetic(words, 2, 2);
  if (!decoded) return 0;
  QV_FUZZ_CHECK(decoded->size() == 4 && words.size() == 12);
  for (std::size_t i = 0; i < 4; ++i) {
    QV_FUZZ_CHECK(words[3 * i] == 0);
    const auto& c = (*decoded)[i];
    if (c.tag == qv::execution::ResidentSegmentedValueTag::Integer) {
      QV_FUZZ_CHECK(words[3 * i + 1] == 2 && c.payload == words[3 * i + 2] && c.auxiliary == 0);
    } else {
      QV_FUZZ_CHECK(c.tag == qv::execution::ResidentSegmentedValueTag::Null && words[3 * i + 1] == 0 &&
                    words[3 * i + 2] == 0);
    }
  }
  return 0;
}

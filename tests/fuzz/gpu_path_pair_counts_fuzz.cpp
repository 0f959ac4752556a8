// The summary words of the device's one-hop path equalities (status,
// starts, secondary paths, pairs sharing a relationship, marker), read back
// by the host's decoder against fixed bounds (20 node slots, 6 rows, 10
// secondary paths). Any words give counts or an error, never a crash;
// decoded counts stay within the bounds.

#include <cstring>

#include "fuzz_check.h"
#include "gpu/metal/variable_path.h"

namespace {

using namespace qv::execution;

const vp::IndependentOneHopPathEquality& projection() {
  static const auto* p = [] {
    auto* q = new vp::IndependentOneHopPathEquality();
    q->secondary_start_label = qv::types::LabelId{1};
    q->maximum_secondary_paths = 10;
    q->maximum_pair_rows = 100;
    return q;
  }();
  return *p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint64_t> words(size / 8);
  if (!words.empty()) std::memcpy(words.data(), data, words.size() * 8);
  const auto decoded = qv::gpu::decode_metal_path_pair_counts(words, 20, 6, projection());
  if (!decoded) return 0;
  QV_FUZZ_CHECK(decoded->selected_starts <= 20);
  QV_FUZZ_CHECK(decoded->secondary_paths <= projection().maximum_secondary_paths);
  QV_FUZZ_CHECK(decoded->kept_pairs <= 6 * decoded->secondary_paths);
  return 0;
}

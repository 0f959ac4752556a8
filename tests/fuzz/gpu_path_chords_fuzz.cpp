// The device's per-row chord counts behind four-hop cycles (each row's
// chords, then each row's kept chords), read back by the host's decoder
// against three fixed cycle rows and a bound of 8. Any words give the kept
// ends or an error, never a crash; decoded ends are the rows' fourth nodes,
// within the bound.

#include <cstring>

#include "fuzz_check.h"
#include "gpu/metal/variable_path.h"

namespace {

using namespace qv::execution;

const std::vector<ResidentVariablePathPublicationRow>& rows() {
  static const auto* r = [] {
    auto* out = new std::vector<ResidentVariablePathPublicationRow>(3);
    for (std::uint32_t k = 0; k < 3; ++k) {
      ResidentVariablePath path;
      path.nodes = {0, 1, 2, 3 + k, 0};
      path.relationships = {0, 1, 2, 3};
      path.segment_lineage = {1, 2, 3, 4};
      (*out)[k].path = path;
    }
    return out;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint64_t> words(size / 8);
  if (!words.empty()) std::memcpy(words.data(), data, words.size() * 8);
  const auto decoded = qv::gpu::decode_metal_path_chords(words, rows(), 8);
  if (!decoded) return 0;
  QV_FUZZ_CHECK(decoded->nodes.nodes.size() <= 8 && decoded->traversal <= 8);
  for (const std::uint32_t node : decoded->nodes.nodes) QV_FUZZ_CHECK(node >= 3 && node <= 5);
  return 0;
}

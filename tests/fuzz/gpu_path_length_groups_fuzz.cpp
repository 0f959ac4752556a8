// The length groups a device pass writes behind a path frame, read back by
// the host's decoder against fixed publication rows (paths of lengths 2, 1,
// 2 and 3 over a trail of 3). Any words give groups or an error, never a
// crash; decoded groups take every row once, in ascending lengths, each
// row's length its group's.

#include <cstring>

#include "fuzz_check.h"
#include "gpu/metal/variable_path.h"

namespace {

using namespace qv::execution;

const std::vector<ResidentVariablePathPublicationRow>& rows() {
  static const auto* r = [] {
    auto* out = new std::vector<ResidentVariablePathPublicationRow>();
    for (const std::uint32_t length : {2u, 1u, 2u, 3u}) {
      ResidentVariablePath path;
      for (std::uint32_t k = 0; k <= length; ++k) path.nodes.push_back(k);
      for (std::uint32_t k = 0; k < length; ++k) path.relationships.push_back(k);
      path.segment_lineage = {length};
      ResidentVariablePathPublicationRow row;
      row.parent_row = 0;
      row.path = std::move(path);
      out->push_back(std::move(row));
    }
    return out;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint64_t> words(size / 8);
  if (!words.empty()) std::memcpy(words.data(), data, words.size() * 8);
  const auto decoded = qv::gpu::decode_metal_path_length_groups(words, rows(), 3);
  if (!decoded) return 0;
  std::size_t members = 0;
  std::uint32_t previous = 0;
  for (const auto& group : decoded->groups) {
    QV_FUZZ_CHECK(group.length > previous && group.length <= 3);
    for (const auto& path : group.paths) QV_FUZZ_CHECK(path.relationships.size() == group.length);
    members += group.paths.size();
    previous = group.length;
  }
  QV_FUZZ_CHECK(members == rows().size());
  return 0;
}

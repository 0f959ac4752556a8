#include "types/blake3_hash.h"

#include <algorithm>

#include "types/blake3_chunk.h"

namespace qv::types {

// Fills the stage and hands it over whole, then hands whole stages of the
// piece over as they lie: every handover is the same aligned run of chunks,
// and a long piece (a file's read-ahead) is not copied through the stage.
void Blake3::update_past_stage(const void* data, std::size_t size) noexcept {
  const auto* p = static_cast<const std::uint8_t*>(data);
  if (staged_ != 0) {
    const std::size_t n = kStage - staged_;
    std::memcpy(stage_ + staged_, p, n);
    staged_ = kStage;
    flush();
    p += n;
    size -= n;
  }
  if (const std::size_t whole = size - size % kStage; whole != 0) {
    blake3_hasher_update(&h_, p, whole);
    fed_ = true;
    p += whole;
    size -= whole;
  }
  std::memcpy(stage_, p, size);
  staged_ = size;
}

void Blake3::finalize(std::span<std::uint8_t> out) const noexcept {
  if (!fed_ && staged_ <= BLAKE3_CHUNK_LEN && out.size() == 32) {
    const auto digest = blake3_one_chunk(h_, stage_, staged_);
    std::copy(digest.begin(), digest.end(), out.begin());
    return;
  }
  flush();
  blake3_hasher_finalize(&h_, out.data(), out.size());
}

}  // namespace qv::types

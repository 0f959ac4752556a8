#include "gpu/accelerator/metal_pages/fresh_bytes.h"

#include <algorithm>
#include <cstring>

#include <sys/mman.h>

#include "gpu/machvm/machvm.h"
#include "types/parallel.h"

namespace qv::gpu::metal_pages {

namespace {

// Sixteen pages a piece: enough pieces for the cores at a delta's few
// megabytes, few enough that the pool's hand-offs stay below the faults.
constexpr std::uint64_t kPiece = std::uint64_t{1} << 16;
constexpr std::uint64_t kSerialBelow = 4 * kPiece;

// The whole pages of [at, at + bytes) faulted in by one call: a fault a
// page costs an exception entry each, and fresh pages are all written.
void populate(std::uint8_t* at, std::uint64_t bytes) {
  const std::uint64_t ps = machvm::page_size();
  const auto begin = (reinterpret_cast<std::uintptr_t>(at) + ps - 1) / ps * ps;
  const auto end = (reinterpret_cast<std::uintptr_t>(at) + bytes) / ps * ps;
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

template <typename Body>
void in_pieces(std::uint64_t bytes, const Body& body) {
  if (bytes == 0) return;
  if (bytes < kSerialBelow) {
    body(0, bytes);
    return;
  }
  types::parallel_for(
      tbb::blocked_range<std::uint64_t>(0, (bytes + kPiece - 1) / kPiece),
      [&](const tbb::blocked_range<std::uint64_t>& r) { body(r.begin() * kPiece, std::min(bytes, r.end() * kPiece)); });
}

}  // namespace

void copy_fresh(std::uint8_t* to, const std::uint8_t* from, std::uint64_t bytes) {
  in_pieces(bytes, [&](std::uint64_t begin, std::uint64_t end) {
    populate(to + begin, end - begin);
    std::memcpy(to + begin, from + begin, end - begin);
  });
}

void zero_fresh(std::uint8_t* to, std::uint64_t bytes) {
  in_pieces(bytes, [&](std::uint64_t begin, std::uint64_t end) {
    populate(to + begin, end - begin);
    std::memset(to + begin, 0, end - begin);
  });
}

}  // namespace qv::gpu::metal_pages

#pragma once
// What the replaced adjacency rows of an overlay hold on the host, for
// tests: the rows a plan files share one block, which the overlay holds
// while any of its rows is shown.

#include <cstdint>

namespace qv::gpu {

struct ResidentCsrOverlay;

namespace testing {

struct OverlayRowBytes {
  std::uint64_t live = 0;    // the rows the overlay shows
  std::uint64_t held = 0;    // the blocks the overlay holds, replaced rows included
  std::uint64_t blocks = 0;  // the blocks it holds
  std::uint64_t unheld = 0;  // rows shown whose block it does not hold
};
OverlayRowBytes overlay_row_bytes(const ResidentCsrOverlay& overlay);

}  // namespace testing
}  // namespace qv::gpu

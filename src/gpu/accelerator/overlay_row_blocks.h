#pragma once
// What the replaced adjacency rows of an overlay hold on the host, for
// tests: the rows a plan files share one block, which stays while any of
// its rows is shown.

#include <cstdint>

namespace qv::gpu {

struct ResidentCsrOverlay;

namespace testing {

struct OverlayRowBytes {
  std::uint64_t live = 0;    // the rows the overlay shows
  std::uint64_t held = 0;    // the blocks holding them, replaced rows included
  std::uint64_t blocks = 0;  // distinct blocks
};
OverlayRowBytes overlay_row_bytes(const ResidentCsrOverlay& overlay);

}  // namespace testing
}  // namespace qv::gpu

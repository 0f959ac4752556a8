#pragma once
// The last holds of replaced generations, dropped on a background thread:
// freeing a generation (its row maps' nodes counted down one by one, its
// private pages unmapped) is work the committing thread need not wait for.
// A generation handed over is never read again through the queue, so a
// reader that pins it keeps seeing it exactly as before; the queue only
// moves where the last drop happens.
//
// At most kPendingReleases holds wait at once: a hold handed over beyond
// that is dropped on the caller's thread, so memory waiting to be freed
// stays bounded whatever the rate of commits.

#include <cstdint>
#include <memory>

namespace qv::gpu::metal_pages {

inline constexpr std::uint64_t kPendingReleases = 2;

// Hands `held` over to be dropped in the background (an empty one is
// ignored).
void release_later(std::shared_ptr<const void> held);
// Drops every hold handed over and not yet dropped, on this thread, and
// waits for the one the background thread is dropping: afterwards nothing
// handed over before the call is held by the queue.
void drain_releases();
// Whether a hold handed over has not been dropped yet.
bool releases_pending();

namespace testing {
// Stops (true) or lets (false) the background thread take holds off the
// queue; drain_releases() still drops them on its caller's thread.
void hold_releases(bool held);
// Holds waiting on the queue (not counting one being dropped).
std::uint64_t queued_releases();
}  // namespace testing

}  // namespace qv::gpu::metal_pages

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
//
// A drop may leave host memory (no buffer, no mapping) to be dropped after
// it (`drop_after_hold`, at most kDeferredDrops at once), so that a staging
// waiting for a replaced generation's buffers (`wait_for_holds`) does not
// also wait for its host structures to be counted down.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qv::gpu::metal_pages {

inline constexpr std::uint64_t kPendingReleases = 2;
inline constexpr std::uint64_t kDeferredDrops = 4;

// Hands `held` over to be dropped in the background (an empty one is
// ignored).
void release_later(std::shared_ptr<const void> held);
// Drops every hold handed over and not yet dropped, on this thread, and
// waits for the one the background thread is dropping: afterwards nothing
// handed over before the call is held by the queue, nor anything their
// drops left behind.
void drain_releases();
// The same for the holds alone: what their drops leave to be dropped after
// them may still be waiting (host memory only).
void wait_for_holds();
// Whether a hold handed over, or host memory a drop left, has not been
// dropped yet.
bool releases_pending();

// Whether this thread is dropping a hold handed over (the background
// thread, or `wait_for_holds`): a destructor asks before it allocates.
bool dropping_a_hold() noexcept;
// Called while dropping a hold: takes `host`, which must hold no buffer
// or mapping, to be dropped after it, on the background thread. False
// (`host` left to the caller) on any other thread or when kDeferredDrops
// already wait.
bool drop_after_hold(std::shared_ptr<const void>& host);
// The same, for a drop whose memory the next generation's row maps will
// take again from the node pool: once `host` (which may be empty) is
// dropped, the pool's next kPoolAhead bytes are faulted in there, where
// nothing waits, since a fresh huge page costs milliseconds at its first
// touch (a pair MERGE's commit of 5,000 relationships grows the row maps by
// about 1-1.5 MB). False (`host` left to the caller, nothing faulted in)
// where drop_after_hold would refuse, or without memory for the hand-over.
inline constexpr std::size_t kPoolAhead = std::size_t{4} << 20;
bool drop_after_hold_then_fault_pool(std::shared_ptr<const void>& host) noexcept;

namespace testing {
// Stops (true) or lets (false) the background thread take holds off the
// queue; drain_releases() still drops them on its caller's thread.
void hold_releases(bool held);
// Holds waiting on the queue (not counting one being dropped).
std::uint64_t queued_releases();
// Host memory left by drops, waiting to be dropped.
std::uint64_t deferred_drops();
}  // namespace testing

}  // namespace qv::gpu::metal_pages

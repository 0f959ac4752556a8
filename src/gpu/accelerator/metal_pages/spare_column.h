#pragma once
// Columns a spread write would copy whole, kept as two buffers that take
// turns: a generation's column and the buffer of the generation before it
// (its spare). The next write brings the spare up to date at the rows the
// last one wrote, writes its own rows there and publishes it, so a write
// spread over the column costs its rows, not a copy of the column. The
// spare is written only while nothing but its slot holds it (no reader of
// the generation before, no mapping showing its pages), so every reader of
// an older generation keeps seeing its own values.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "gpu/accelerator/metal_pages/mapping.h"

namespace qv::gpu::metal_pages {

struct SpareSlot {
  BufferRef column;                 // the buffer the spare lags behind
  std::uint64_t column_copies = 0;  // mappings made from the column's when it was made
  BufferRef spare;                  // none until the column's second generation
  std::uint64_t spare_copies = 0;
  std::vector<std::uint64_t> lag;  // the elements where the spare differs from the column
  // And the elements from the column's length before the last write on.
  std::uint64_t grown_from = 0;
  std::atomic<bool> taken{false};  // a staging took the spare (at most one ever does)
};

// A generation's slots by their column's contents address.
using SpareSlots = std::map<std::uintptr_t, std::shared_ptr<SpareSlot>>;

// What a patch by this road made.
struct SparePatch {
  tensor::Tensor column;
  // Buffer bytes the slots hold beyond the generation's columns, before and
  // after: the caller's account moves by the difference.
  std::uint64_t spare_bytes_before = 0, spare_bytes_after = 0;
  bool in_place = false;
};

// The column with the updates (strictly ascending rows inside it, at least
// one), when it keeps its length and the ordinary copy-on-write would copy
// most of its pages; none otherwise (the caller patches it as before).
// `slots` are the next generation's, copied from the current one: the
// column's slot is replaced by the new column's. Instances: u8, u32, i64.
template <typename T>
Result<std::optional<SparePatch>> patch_with_spare(const tensor::Tensor& source,
                                                   const std::vector<std::pair<std::uint64_t, T>>& updates,
                                                   SpareSlots& slots, const tensor::Device& device);
// The same grown to n elements (at least the source's): the updates
// (strictly ascending, below n, at least one below the source's length),
// then the dense run `tail` at [from, from + tail.size()), from at or past
// the source's length; the grown elements nothing writes are zero. A spare
// too short for n is lengthened over its own mapping.
template <typename T>
Result<std::optional<SparePatch>> patch_with_spare(const tensor::Tensor& source,
                                                   const std::vector<std::pair<std::uint64_t, T>>& updates,
                                                   std::uint64_t from, std::span<const T> tail, std::uint64_t n,
                                                   SpareSlots& slots, const tensor::Device& device);

// Drops the slots whose column is none of `kept` (contents addresses, sorted)
// and returns the spare bytes they held.
std::uint64_t prune_spare_slots(SpareSlots& slots, const std::vector<std::uintptr_t>& kept);

namespace testing {
// The fewest pages from the lowest written one that this road takes on this
// thread (0: the default, 64).
void spare_pages(std::uint64_t pages);
// Patches this thread wrote into a spare in place.
std::uint64_t spare_writes();
}  // namespace testing

}  // namespace qv::gpu::metal_pages

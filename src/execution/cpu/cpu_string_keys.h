#pragma once
// Hashed lookups of a captured index's String keys. The image holds its keys
// sorted and compact, so finding a text there walks the sorted keys (a
// cache miss a step); a hash table over them finds a key in a line or two.
// It is made once per image, on the first lookup that needs it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "execution/cpu/cpu_index_lookup.h"
#include "graph/index/device_image.h"
#include "types/error.h"
#include "types/execution_context.h"

namespace qv::execution {

// Open addressing over the String keys of one posting image.
class CpuStringKeyTable {
 public:
  // Files every String key of `postings`; fails when the image is
  // inconsistent or `cancel` fires.
  static types::Result<CpuStringKeyTable> build(const graph::ScalarPostingImage& postings,
                                                const types::CancellationToken& cancel);

  // For each text, the posting range of its String key in `postings` (the
  // image the table was built from), empty when there is none: what a walk
  // through the sorted keys finds. The batch is probed a stage at a time,
  // so the misses of different texts overlap.
  types::Result<void> ranges(const graph::ScalarPostingImage& postings, std::span<const std::string_view> texts,
                             std::vector<PostingRange>& out) const;

  std::uint64_t keys() const noexcept { return keys_; }
  std::uint64_t bytes() const noexcept { return slots_.size() * sizeof(std::uint64_t); }

 private:
  // The key index of `text` (its hash `h`), or none.
  types::Result<std::optional<std::uint32_t>> find(const graph::ScalarPostingImage& postings, std::string_view text,
                                                   std::uint64_t h) const;

  // Each slot: the hash's high half, then the key's index plus one; 0 empty.
  std::vector<std::uint64_t> slots_;
  std::uint64_t mask_ = 0;
  std::uint64_t keys_ = 0;
};

// The tables of one image's posting images, each made on first use. Shared
// by every copy of a resident over the same image; the image outlives it.
class CpuStringKeyTables {
 public:
  // The table of `postings`, one of the image's posting images, made now
  // when missing (a concurrent caller waits for it).
  types::Result<std::shared_ptr<const CpuStringKeyTable>> of(const graph::ScalarPostingImage& postings,
                                                             const types::CancellationToken& cancel);

 private:
  struct Entry {
    const graph::ScalarPostingImage* postings = nullptr;
    std::mutex build;
    std::shared_ptr<const CpuStringKeyTable> table;
  };
  std::mutex mutex_;
  std::vector<std::unique_ptr<Entry>> entries_;
};

}  // namespace qv::execution

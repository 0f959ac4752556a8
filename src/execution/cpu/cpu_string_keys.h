#pragma once
// Hashed lookups of a captured index's String keys. The image holds its keys
// sorted and compact, so finding a text there walks the sorted keys (a
// cache miss a step); a hash table over them finds a key in a line or two.
// It is made once per image, on the first lookup that needs it, and its
// bytes are held as graph memory while it lives; where the governor
// refuses them, lookups search the sorted keys instead.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "execution/backend/memory_governor.h"
#include "execution/cpu/cpu_index_lookup.h"
#include "graph/index/device_image.h"
#include "types/error.h"
#include "types/execution_context.h"
#include "types/mutex.h"

namespace qv::execution {

using StringKeyHash = std::uint64_t (*)(std::string_view) noexcept;

std::uint64_t string_key_hash(std::string_view text) noexcept;

// The String keys of a posting image are one run (keys sort kind first):
// its first key and one past its last. Fails when the image is
// inconsistent.
types::Result<std::pair<std::uint32_t, std::uint32_t>> string_key_run(const graph::ScalarPostingImage& postings);

// For each text, the posting range of its String key in `postings`, empty
// when there is none, by a binary search of the String keys: what the
// table finds, with no memory of its own.
types::Result<void> sorted_string_ranges(const graph::ScalarPostingImage& postings,
                                         std::span<const std::string_view> texts, std::vector<PostingRange>& out);

// Open addressing over the String keys of one posting image.
class StringKeyTable {
 public:
  // The bytes a table of `keys` String keys takes.
  static std::uint64_t bytes_for(std::uint64_t keys) noexcept;

  // Files every String key of `postings`; fails when the image is
  // inconsistent or `cancel` fires. `hash` is for tests that need texts to
  // collide.
  static types::Result<StringKeyTable> build(const graph::ScalarPostingImage& postings,
                                             const types::CancellationToken& cancel,
                                             StringKeyHash hash = string_key_hash);

  // For each text, the posting range of its String key in `postings` (the
  // image the table was built from), empty when there is none. The batch is
  // probed a stage at a time, so the misses of different texts overlap.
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
  StringKeyHash hash_ = string_key_hash;
};

// The tables of one image's posting images, each made on first use. Shared
// by every copy of a resident over the same image; the image outlives it.
class StringKeyTables {
 public:
  // Without a governor no table is made: lookups search the sorted keys.
  StringKeyTables() = default;
  // The governor is the root one: a pinned one would keep its generation
  // pinned for as long as a table lives.
  explicit StringKeyTables(DeviceMemoryGovernor governor) : governor_(std::move(governor)) {}
  StringKeyTables(const StringKeyTables&) = delete;
  StringKeyTables& operator=(const StringKeyTables&) = delete;

  // For each text, the posting range of its String key in `postings`, one
  // of the image's posting images: through its table, made now when
  // missing (a concurrent caller waits for it), or, when the governor
  // refuses the table's bytes, by a search of the sorted keys.
  types::Result<void> ranges(const graph::ScalarPostingImage& postings, std::span<const std::string_view> texts,
                             std::vector<PostingRange>& out, const types::CancellationToken& cancel);

  // The table of `postings`, made now when missing; none when there is no
  // governor or it refuses the bytes.
  types::Result<std::shared_ptr<const StringKeyTable>> of(const graph::ScalarPostingImage& postings,
                                                          const types::CancellationToken& cancel);

  // Lets every table go (for room); the next lookup makes it again.
  // Lookups using one keep it, and its bytes, until they return. True when
  // one was kept.
  bool drop();

 private:
  struct Entry {
    const graph::ScalarPostingImage* postings = nullptr;
    // Taken before the tables' mutex.
    types::Mutex build;
    std::shared_ptr<const StringKeyTable> table;  // under the tables' mutex
  };
  std::optional<DeviceMemoryGovernor> governor_;
  types::Mutex mutex_;
  std::vector<std::unique_ptr<Entry>> entries_ QV_GUARDED_BY(mutex_);
};

}  // namespace qv::execution

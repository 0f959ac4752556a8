#include "execution/cpu/cpu_string_keys.h"

#include <algorithm>
#include <array>
#include <bit>
#include <functional>

#include "execution/backend/execution_backend.h"
#include "graph/index/index_key.h"

namespace qv::execution {
namespace {

using types::ErrorCode;
using types::Result;

constexpr std::uint64_t kPollKeys = 4096;
// How many keys a build hashes before it files them (a divisor of kPollKeys).
constexpr std::uint32_t kBuildBatch = 64;
// How many texts ahead of the one being probed a stage asks for its lines.
constexpr std::size_t kAhead = 16;
constexpr std::uint64_t kTagMask = ~std::uint64_t{0xFFFFFFFF};

std::unexpected<types::Error> corrupt() {
  return types::fail(ErrorCode::CorruptStorage, "resident index image is inconsistent");
}

// One LEB128 varint of a compact key at `at`; false when it runs past the
// key or past 64 bits.
bool read_varint(std::span<const std::uint8_t> bytes, std::size_t& at, std::uint64_t& out) {
  out = 0;
  for (unsigned shift = 0; at < bytes.size() && shift <= 63; shift += 7) {
    const std::uint8_t b = bytes[at++];
    out |= std::uint64_t{b & 0x7Fu} << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

Result<std::span<const std::uint8_t>> key_bytes(const graph::ScalarPostingImage& postings, std::size_t i) {
  const auto& keys = postings.key_offsets;
  if (i + 1 >= keys.size() || keys[i] > keys[i + 1] || keys[i + 1] > postings.key_bytes.size()) return corrupt();
  return std::span<const std::uint8_t>(postings.key_bytes).subspan(keys[i], keys[i + 1] - keys[i]);
}

constexpr auto kString = static_cast<std::uint64_t>(graph::IndexKeyKind::String);

Result<std::uint64_t> key_kind(const graph::ScalarPostingImage& postings, std::size_t i) {
  const auto bytes = QV_TRY(key_bytes(postings, i));
  std::size_t at = 0;
  std::uint64_t kind = 0;
  if (!read_varint(bytes, at, kind)) return corrupt();
  return kind;
}

// Key i's text when it is a String key, none when it is of another kind;
// fails when the bytes are not a key.
Result<std::optional<std::string_view>> key_text(const graph::ScalarPostingImage& postings, std::size_t i) {
  const auto bytes = QV_TRY(key_bytes(postings, i));
  std::size_t at = 0;
  std::uint64_t kind = 0, length = 0;
  if (!read_varint(bytes, at, kind)) return corrupt();
  if (kind != kString) return std::optional<std::string_view>();
  if (!read_varint(bytes, at, length) || length != bytes.size() - at) return corrupt();
  return std::optional<std::string_view>(
      std::string_view(reinterpret_cast<const char*>(bytes.data() + at), static_cast<std::size_t>(length)));
}

// Key i's text, which the String run holds.
Result<std::string_view> run_text(const graph::ScalarPostingImage& postings, std::size_t i) {
  const auto text = QV_TRY(key_text(postings, i));
  if (!text) return corrupt();
  return *text;
}

Result<PostingRange> posting_range(const graph::ScalarPostingImage& postings, std::uint32_t key) {
  const auto& offsets = postings.posting_offsets;
  if (std::size_t{key} + 1 >= offsets.size()) return corrupt();
  const std::uint32_t begin = offsets[key], end = offsets[key + 1];
  if (begin > end || end > postings.posting_rows.size()) return corrupt();
  return PostingRange{begin, end};
}

// At most half full, so a probe mostly reads one slot.
std::uint64_t capacity_for(std::uint64_t keys) noexcept {
  return keys == 0 ? 0 : std::bit_ceil(std::max<std::uint64_t>(16, 2 * keys));
}

}  // namespace

std::uint64_t string_key_hash(std::string_view text) noexcept { return std::hash<std::string_view>{}(text); }

Result<std::pair<std::uint32_t, std::uint32_t>> string_key_run(const graph::ScalarPostingImage& postings) {
  const auto& keys = postings.key_offsets;
  if (keys.empty() || keys.size() != postings.posting_offsets.size()) return corrupt();
  const std::size_t n = keys.size() - 1;
  if (n >= UINT32_MAX) return corrupt();
  // The first key whose kind is past `kind`'s predecessors.
  const auto first_at_least = [&](std::uint64_t kind) -> Result<std::size_t> {
    std::size_t lo = 0, hi = n;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (QV_TRY(key_kind(postings, mid)) < kind) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  };
  const std::size_t first = QV_TRY(first_at_least(kString));
  const std::size_t last = QV_TRY(first_at_least(kString + 1));
  return std::pair{static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(std::max(first, last))};
}

Result<void> sorted_string_ranges(const graph::ScalarPostingImage& postings, std::span<const std::string_view> texts,
                                  std::vector<PostingRange>& out) {
  out.assign(texts.size(), {0, 0});
  const auto [first, last] = QV_TRY(string_key_run(postings));
  for (std::size_t q = 0; q < texts.size(); ++q) {
    std::uint32_t lo = first, hi = last;
    while (lo < hi) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      if (QV_TRY(run_text(postings, mid)) < texts[q]) lo = mid + 1;
      else hi = mid;
    }
    if (lo < last && QV_TRY(run_text(postings, lo)) == texts[q]) out[q] = QV_TRY(posting_range(postings, lo));
  }
  return {};
}

std::uint64_t StringKeyTable::bytes_for(std::uint64_t keys) noexcept {
  return capacity_for(keys) * sizeof(std::uint64_t);
}

Result<StringKeyTable> StringKeyTable::build(const graph::ScalarPostingImage& postings,
                                             const types::CancellationToken& cancel, StringKeyHash hash) {
  const auto [first, last] = QV_TRY(string_key_run(postings));
  StringKeyTable t;
  t.hash_ = hash;
  t.keys_ = last - first;
  const std::uint64_t capacity = capacity_for(t.keys_);
  if (capacity == 0) return t;
  t.slots_.assign(capacity, 0);
  t.mask_ = capacity - 1;
  // Filed in key order, so of two equal keys a probe meets the first, as
  // the search of the sorted keys does; a batch of keys is hashed and its
  // slots asked for before any of them is filed.
  std::array<std::uint64_t, kBuildBatch> hashes{};
  for (std::uint64_t at = first; at < last; at += kBuildBatch) {
    if ((at - first) % kPollKeys == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
    const std::uint64_t end = std::min<std::uint64_t>(last, at + kBuildBatch);
    for (std::uint64_t i = at; i < end; ++i) {
      hashes[i - at] = hash(QV_TRY(run_text(postings, i)));
      __builtin_prefetch(&t.slots_[hashes[i - at] & t.mask_], 1);
    }
    for (std::uint64_t i = at; i < end; ++i) {
      const std::uint64_t h = hashes[i - at];
      std::uint64_t s = h & t.mask_;
      while (t.slots_[s] != 0) s = (s + 1) & t.mask_;
      t.slots_[s] = (h & kTagMask) | (i + 1);
    }
  }
  return t;
}

Result<std::optional<std::uint32_t>> StringKeyTable::find(const graph::ScalarPostingImage& postings,
                                                          std::string_view text, std::uint64_t h) const {
  const std::uint64_t tag = h & kTagMask;
  for (std::uint64_t s = h & mask_;; s = (s + 1) & mask_) {
    const std::uint64_t slot = slots_[s];
    if (slot == 0) return std::optional<std::uint32_t>();
    if ((slot & kTagMask) != tag) continue;
    const auto key = static_cast<std::uint32_t>((slot & 0xFFFFFFFF) - 1);
    if (QV_TRY(run_text(postings, key)) == text) return std::optional<std::uint32_t>(key);
  }
}

Result<void> StringKeyTable::ranges(const graph::ScalarPostingImage& postings, std::span<const std::string_view> texts,
                                    std::vector<PostingRange>& out) const {
  const std::size_t count = texts.size();
  out.assign(count, {0, 0});
  if (slots_.empty()) return {};
  std::vector<std::uint64_t> hashes(count);
  for (std::size_t q = 0; q < count; ++q) hashes[q] = hash_(texts[q]);
  // Stage one: each text's first slot whose tag matches (its key's index
  // plus one, 0 none), the slots asked for ahead.
  std::vector<std::uint32_t> found(count, 0);
  for (std::size_t q = 0; q < count; ++q) {
    if (q + kAhead < count) __builtin_prefetch(&slots_[hashes[q + kAhead] & mask_]);
    const std::uint64_t tag = hashes[q] & kTagMask;
    for (std::uint64_t s = hashes[q] & mask_;; s = (s + 1) & mask_) {
      const std::uint64_t slot = slots_[s];
      if (slot == 0) break;
      if ((slot & kTagMask) == tag) {
        found[q] = static_cast<std::uint32_t>(slot & 0xFFFFFFFF);
        break;
      }
    }
  }
  // Stage two: the keys' offsets asked for ahead of stage three.
  const auto& keys = postings.key_offsets;
  const auto& offsets = postings.posting_offsets;
  for (std::size_t q = 0; q < count; ++q) {
    if (found[q] == 0 || found[q] >= keys.size() || found[q] >= offsets.size()) continue;
    __builtin_prefetch(&keys[found[q] - 1]);
    __builtin_prefetch(&offsets[found[q] - 1]);
  }
  // Stage three: each key's bytes asked for ahead, then compared; a key
  // that differs (two texts with one tag) is found by a probe of its own.
  for (std::size_t q = 0; q < count; ++q) {
    if (q + kAhead < count) {
      const std::uint32_t ahead = found[q + kAhead];
      if (ahead != 0 && ahead < keys.size() && keys[ahead - 1] < postings.key_bytes.size())
        __builtin_prefetch(&postings.key_bytes[keys[ahead - 1]]);
    }
    if (found[q] == 0) continue;
    std::optional<std::uint32_t> key = found[q] - 1;
    if (QV_TRY(run_text(postings, *key)) != texts[q]) key = QV_TRY(find(postings, texts[q], hashes[q]));
    if (key) out[q] = QV_TRY(posting_range(postings, *key));
  }
  return {};
}

Result<void> StringKeyTables::ranges(const graph::ScalarPostingImage& postings, std::span<const std::string_view> texts,
                                     std::vector<PostingRange>& out, const types::CancellationToken& cancel) {
  const auto table = QV_TRY(of(postings, cancel));
  if (table) return table->ranges(postings, texts, out);
  return sorted_string_ranges(postings, texts, out);
}

Result<std::shared_ptr<const StringKeyTable>> StringKeyTables::of(const graph::ScalarPostingImage& postings,
                                                                  const types::CancellationToken& cancel) {
  if (!governor_) return nullptr;
  Entry* entry = nullptr;
  {
    types::LockGuard lock(mutex_);
    for (const auto& e : entries_)
      if (e->postings == &postings) entry = e.get();
    if (entry == nullptr) {
      entries_.push_back(std::make_unique<Entry>());
      entry = entries_.back().get();
      entry->postings = &postings;
    }
    if (entry->table) return entry->table;
  }
  // One build at a time per table; a refused, failed or cancelled one is
  // tried again by the next caller.
  types::LockGuard build(entry->build);
  {
    types::LockGuard lock(mutex_);
    if (entry->table) return entry->table;
  }
  const auto [first, last] = QV_TRY(string_key_run(postings));
  const std::uint64_t bytes = StringKeyTable::bytes_for(last - first);
  if (bytes == 0) return nullptr;  // no String key: the search answers at once
  auto reservation = governor_->reserve_shared(SharedMemoryClass::GraphMemory, bytes);
  if (!reservation) return nullptr;
  // Declared after the reservation, the table is freed before its bytes go back.
  struct Kept {
    SharedMemoryReservation reservation;
    StringKeyTable table;
  };
  StringKeyTable table = QV_TRY(StringKeyTable::build(postings, cancel));
  auto whole = std::make_shared<const Kept>(Kept{std::move(*reservation), std::move(table)});
  std::shared_ptr<const StringKeyTable> made(whole, &whole->table);
  types::LockGuard lock(mutex_);
  entry->table = made;
  return made;
}

bool StringKeyTables::drop() {
  std::vector<std::shared_ptr<const StringKeyTable>> gone;
  {
    types::LockGuard lock(mutex_);
    for (const auto& e : entries_)
      if (e->table) gone.push_back(std::move(e->table));
  }
  return !gone.empty();
}

}  // namespace qv::execution

#include "execution/cpu/cpu_string_keys.h"

#include <algorithm>
#include <bit>
#include <functional>

#include "execution/backend/execution_backend.h"
#include "graph/index/index_key.h"

namespace qv::execution {
namespace {

using types::ErrorCode;
using types::Result;

constexpr std::uint64_t kPollKeys = 4096;
// How many texts ahead of the one being probed a stage asks for its lines.
constexpr std::size_t kAhead = 16;

std::unexpected<types::Error> corrupt() {
  return types::fail(ErrorCode::CorruptStorage, "resident index image is inconsistent");
}

std::uint64_t hash_text(std::string_view text) noexcept { return std::hash<std::string_view>{}(text); }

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

// Key i's text when it is a String key, none when it is of another kind;
// fails when the bytes are not a key.
Result<std::optional<std::string_view>> key_text(const graph::ScalarPostingImage& postings, std::size_t i) {
  const auto& keys = postings.key_offsets;
  if (i + 1 >= keys.size() || keys[i] > keys[i + 1] || keys[i + 1] > postings.key_bytes.size()) return corrupt();
  const auto bytes = std::span<const std::uint8_t>(postings.key_bytes).subspan(keys[i], keys[i + 1] - keys[i]);
  std::size_t at = 0;
  std::uint64_t kind = 0, length = 0;
  if (!read_varint(bytes, at, kind)) return corrupt();
  if (kind != static_cast<std::uint64_t>(graph::IndexKeyKind::String)) return std::optional<std::string_view>();
  if (!read_varint(bytes, at, length) || length != bytes.size() - at) return corrupt();
  return std::optional<std::string_view>(
      std::string_view(reinterpret_cast<const char*>(bytes.data() + at), static_cast<std::size_t>(length)));
}

Result<PostingRange> posting_range(const graph::ScalarPostingImage& postings, std::uint32_t key) {
  const auto& offsets = postings.posting_offsets;
  if (std::size_t{key} + 1 >= offsets.size()) return corrupt();
  const std::uint32_t begin = offsets[key], end = offsets[key + 1];
  if (begin > end || end > postings.posting_rows.size()) return corrupt();
  return PostingRange{begin, end};
}

}  // namespace

Result<CpuStringKeyTable> CpuStringKeyTable::build(const graph::ScalarPostingImage& postings,
                                                   const types::CancellationToken& cancel) {
  const auto& keys = postings.key_offsets;
  if (keys.empty() || keys.size() != postings.posting_offsets.size()) return corrupt();
  const std::size_t n = keys.size() - 1;
  if (n >= UINT32_MAX) return corrupt();
  // Keys sort kind first: the String keys are one run, found by its ends.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> filed;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % kPollKeys == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
    const auto text = QV_TRY(key_text(postings, i));
    if (text) filed.emplace_back(hash_text(*text), static_cast<std::uint32_t>(i));
  }
  CpuStringKeyTable t;
  t.keys_ = filed.size();
  // At most half full, so a probe mostly reads one slot.
  const std::uint64_t capacity = std::bit_ceil(std::max<std::uint64_t>(16, 2 * filed.size()));
  t.slots_.assign(capacity, 0);
  t.mask_ = capacity - 1;
  // Filed in key order, so of two equal keys a probe meets the first, as
  // the walk through the sorted keys does.
  for (const auto& [h, i] : filed) {
    std::uint64_t s = h & t.mask_;
    while (t.slots_[s] != 0) s = (s + 1) & t.mask_;
    t.slots_[s] = (h & ~std::uint64_t{0xFFFFFFFF}) | (std::uint64_t{i} + 1);
  }
  return t;
}

Result<std::optional<std::uint32_t>> CpuStringKeyTable::find(const graph::ScalarPostingImage& postings,
                                                             std::string_view text, std::uint64_t h) const {
  const std::uint64_t tag = h & ~std::uint64_t{0xFFFFFFFF};
  for (std::uint64_t s = h & mask_;; s = (s + 1) & mask_) {
    const std::uint64_t slot = slots_[s];
    if (slot == 0) return std::optional<std::uint32_t>();
    if ((slot & ~std::uint64_t{0xFFFFFFFF}) != tag) continue;
    const auto key = static_cast<std::uint32_t>((slot & 0xFFFFFFFF) - 1);
    const auto filed = QV_TRY(key_text(postings, key));
    if (!filed) return corrupt();
    if (*filed == text) return std::optional<std::uint32_t>(key);
  }
}

Result<void> CpuStringKeyTable::ranges(const graph::ScalarPostingImage& postings,
                                       std::span<const std::string_view> texts, std::vector<PostingRange>& out) const {
  const std::size_t count = texts.size();
  out.assign(count, {0, 0});
  if (slots_.empty()) return {};
  std::vector<std::uint64_t> hashes(count);
  for (std::size_t q = 0; q < count; ++q) hashes[q] = hash_text(texts[q]);
  // Stage one: each text's first slot whose tag matches (its key's index
  // plus one, 0 none), the slots asked for ahead.
  std::vector<std::uint32_t> found(count, 0);
  for (std::size_t q = 0; q < count; ++q) {
    if (q + kAhead < count) __builtin_prefetch(&slots_[hashes[q + kAhead] & mask_]);
    const std::uint64_t tag = hashes[q] & ~std::uint64_t{0xFFFFFFFF};
    for (std::uint64_t s = hashes[q] & mask_;; s = (s + 1) & mask_) {
      const std::uint64_t slot = slots_[s];
      if (slot == 0) break;
      if ((slot & ~std::uint64_t{0xFFFFFFFF}) == tag) {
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
    const auto filed = QV_TRY(key_text(postings, *key));
    if (!filed) return corrupt();
    if (*filed != texts[q]) key = QV_TRY(find(postings, texts[q], hashes[q]));
    if (key) out[q] = QV_TRY(posting_range(postings, *key));
  }
  return {};
}

Result<std::shared_ptr<const CpuStringKeyTable>> CpuStringKeyTables::of(const graph::ScalarPostingImage& postings,
                                                                        const types::CancellationToken& cancel) {
  Entry* entry = nullptr;
  {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_)
      if (e->postings == &postings) entry = e.get();
    if (entry == nullptr) {
      entries_.push_back(std::make_unique<Entry>());
      entry = entries_.back().get();
      entry->postings = &postings;
    }
  }
  // One build at a time per table; a failed or cancelled one is tried again
  // by the next caller.
  std::lock_guard lock(entry->build);
  if (!entry->table)
    entry->table = std::make_shared<const CpuStringKeyTable>(QV_TRY(CpuStringKeyTable::build(postings, cancel)));
  return entry->table;
}

}  // namespace qv::execution

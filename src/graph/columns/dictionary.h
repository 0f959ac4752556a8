#pragma once
// The string dictionary of one property table: every text of its String
// columns and every zone name of its ZonedDateTime columns, interned once
// under a dense 32-bit id handed out from 0 in order of first use.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "graph/columns/packed_lists.h"
#include "graph/persistent/map_key.h"
#include "graph/persistent/radix_map.h"
#include "types/error.h"
#include "types/rc.h"

namespace qv::graph {

// The 128-bit lookup key of a text: the first 16 bytes of
// BLAKE3("dictionary" 0x00 text), read little-endian.
MapKey dictionary_hash_key(std::string_view text);

// The bytes of a text as packed-list items, and back.
inline std::span<const std::uint8_t> text_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view bytes_text(std::span<const std::uint8_t> bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The hash index from texts to ids that every version of one dictionary
// shares (defined with the dictionary's code).
class DictionaryIndex;

class Dictionary final : public types::RefCounted {
 public:
  Dictionary() noexcept;
  Dictionary(const Dictionary&) noexcept;
  Dictionary(Dictionary&&) noexcept;
  Dictionary& operator=(const Dictionary&) noexcept;
  Dictionary& operator=(Dictionary&&) noexcept;
  ~Dictionary();

  // Texts interned lately, by a cheap hash of their bytes, so that a text
  // seen again skips the BLAKE3 key (most of an intern of a known text). An
  // entry only records what a keyed lookup found, and ids never change their
  // text, so a hit is exactly what the keyed lookup would answer; copies of
  // the dictionary may share the entries.
  struct RecentText {
    std::uint64_t hash = 0;
    std::uint32_t id = 0;
    std::uint32_t len = UINT32_MAX;  // UINT32_MAX: empty slot
    char head[16] = {};              // the text when it is this short
  };
  static constexpr std::size_t kRecentTexts = 64;

  std::optional<std::uint32_t> id(std::string_view text) const;
  types::Result<std::uint32_t> intern(std::string_view text);

  // A text's id, or none with the key its keyed lookup used: interning the
  // text after a miss takes the lookup, so that a new text is hashed once,
  // and looked for once while the dictionary has not grown since.
  struct TextLookup {
    std::optional<std::uint32_t> id;
    MapKey key{};
    std::uint64_t size = 0;                  // the dictionary's size at the miss
    const DictionaryIndex* index = nullptr;  // the index the miss probed
  };
  TextLookup lookup(std::string_view text) const;
  // `intern` after `lookup(text)` on this dictionary (or the one it was
  // copied from) found nothing; a text interned since (an earlier value of
  // the same row) is found again.
  types::Result<std::uint32_t> intern_missing(std::string_view text, const TextLookup& missed);
  // The text of an id; none for an unknown id or for bytes that are not
  // UTF-8 (kept so that ids stay positions, never handed out as text).
  std::optional<std::string_view> resolve(std::uint32_t id) const {
    auto row = values_.get(id);
    if (!row) [[unlikely]]
      return std::nullopt;
    const std::string_view text = bytes_text(*row);
    if (id >= checked_ || !invalid_.empty()) [[unlikely]] {
      if (!valid_text(id, text)) return std::nullopt;
    }
    return text;
  }

  // Number of interned texts.
  std::uint64_t size() const noexcept { return values_.row_count(); }
  const PackedLists<std::uint8_t>& values() const noexcept { return values_; }
  // Rows changed through this are checked again when read.
  PackedLists<std::uint8_t>& values_mut() noexcept {
    recent_ = {};
    checked_ = 0;
    invalid_.clear();
    return values_;
  }
  // Entries of the shared index: one per text filed by this dictionary or
  // by any version that shares its index (a refused write's texts stay
  // filed; their ids are checked against the text before they answer).
  std::uint64_t index_entries() const noexcept;

  // The dictionary that interning `texts` in order under `keys` (each text's
  // dictionary_hash_key) builds, with the lookup filed in one pass from the
  // keys in order instead of a descent per text. Fails with
  // "string dictionary repeats a string" at a text already interned (or with
  // the error interning would give first, at an earlier text).
  static types::Result<Dictionary> from_keyed_texts(std::span<const std::string_view> texts,
                                                    std::span<const MapKey> keys);

  // Interning under a key chosen by the caller; lets tests give two texts
  // one bucket.
  types::Result<std::uint32_t> intern_with_key(std::string_view text, MapKey key);
  std::optional<std::uint32_t> id_with_key(std::string_view text, MapKey key) const;

 private:
  std::optional<std::uint32_t> recent_id(std::string_view text, std::uint64_t hash) const;
  void remember(std::string_view text, std::uint64_t hash, std::uint32_t id) noexcept;
  types::Result<std::uint32_t> intern_keyed(std::string_view text, std::uint64_t hash, MapKey key);
  // The id of `text` among the ids this dictionary filed under its key.
  std::optional<std::uint32_t> find_filed(std::string_view text, MapKey key) const;
  // Adds a text the keyed lookup did not find.
  types::Result<std::uint32_t> append_text(std::string_view text, MapKey key);
  bool valid_text(std::uint32_t id, std::string_view text) const noexcept;

  // Texts by key, shared with every copy: ids are dense, handed out in order
  // and never change their text, so the index only grows, and a version
  // reads the entries below its own size whose text is the one asked for
  // (a refused write's ids are handed out again to other texts). Null until
  // the first text.
  types::Rc<DictionaryIndex> index_;
  PackedLists<std::uint8_t> values_;
  std::array<RecentText, kRecentTexts> recent_{};
  // Texts are checked for UTF-8 once, as they come in: ids below `checked_`
  // were, and the ones that failed are in `invalid_` (ascending; almost
  // always empty). Ids from `checked_` on are checked at each read.
  std::uint64_t checked_ = 0;
  std::vector<std::uint32_t> invalid_;
};

}  // namespace qv::graph

#pragma once
// Canonical documents (format version 3): the one byte encoding of a list or map
// value. Every value tree has exactly one encoding, so stored lists and maps are
// equal exactly when their bytes are. Nothing here recurses over the tree: the
// encoder, decoder, validator, destructor, clone and equality all keep their own
// stacks on the heap, so nesting depth is bounded by memory alone.
// Stored form, byte by byte: docs/formats/canonical-documents.md.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "types/error.h"
#include "types/value.h"

namespace qv::types {

class DocumentItem;

// The entries of a map item, kept in ascending key order (bytes compared
// unsigned, a proper prefix first), without duplicate keys.
class DocumentItemMap {
 public:
  using Entry = std::pair<SharedText, DocumentItem>;

  DocumentItemMap() = default;
  DocumentItemMap(DocumentItemMap&&) noexcept = default;
  DocumentItemMap& operator=(DocumentItemMap&&) noexcept = default;
  DocumentItemMap(const DocumentItemMap&) = delete;
  DocumentItemMap& operator=(const DocumentItemMap&) = delete;

  // Inserts when the key is absent; returns false (and keeps the old value)
  // when it is present. Keys arriving in ascending order are appended in O(1).
  bool insert(SharedText key, DocumentItem value);
  bool insert(std::string_view key, DocumentItem value);
  // Inserts or replaces.
  void insert_or_assign(SharedText key, DocumentItem value);

  const DocumentItem* find(std::string_view key) const noexcept;
  DocumentItem* find(std::string_view key) noexcept;

  // Defined below DocumentItem: their bodies need the entry type complete.
  std::size_t size() const noexcept;
  bool empty() const noexcept;
  void reserve(std::size_t n);
  std::vector<Entry>::const_iterator begin() const noexcept;
  std::vector<Entry>::const_iterator end() const noexcept;
  const Entry& operator[](std::size_t i) const noexcept;
  // The value of the i-th entry, for changing in place (keys never change).
  DocumentItem& value_at(std::size_t i) noexcept;

 private:
  friend class DocumentItem;
  friend bool operator==(const DocumentItem& a, const DocumentItem& b) noexcept;
  std::size_t lower_bound(std::string_view key) const noexcept;
  std::vector<Entry> entries_;
};

// A node of a decoded document: a scalar (any kind but List and Map when it is
// to be encoded), a list of items or a map of items. Move-only: copying a tree is
// explicit (`clone`) because it walks the whole tree.
class DocumentItem {
 public:
  enum class Kind : std::uint8_t { Scalar, List, Map };

  DocumentItem() noexcept = default;  // the scalar Null
  explicit DocumentItem(ScalarValue v) noexcept : v_(std::move(v)) {}
  explicit DocumentItem(std::vector<DocumentItem> items) noexcept : v_(std::move(items)) {}
  explicit DocumentItem(DocumentItemMap entries) noexcept : v_(std::move(entries)) {}
  DocumentItem(DocumentItem&&) noexcept = default;
  DocumentItem& operator=(DocumentItem&& o) noexcept;
  DocumentItem(const DocumentItem&) = delete;
  DocumentItem& operator=(const DocumentItem&) = delete;
  ~DocumentItem();

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_scalar() const noexcept { return v_.index() == 0; }
  bool is_list() const noexcept { return v_.index() == 1; }
  bool is_map() const noexcept { return v_.index() == 2; }

  // Reading another kind is a programming error (panic).
  const ScalarValue& scalar() const;
  const std::vector<DocumentItem>& list() const;
  std::vector<DocumentItem>& list();
  const DocumentItemMap& map() const;
  DocumentItemMap& map();

  // A deep copy; shared text and bytes are shared, not copied.
  DocumentItem clone() const;

  // Structural equality; scalars compare as stored values (NaN equals NaN).
  friend bool operator==(const DocumentItem& a, const DocumentItem& b) noexcept;

 private:
  void dismantle() noexcept;
  std::variant<ScalarValue, std::vector<DocumentItem>, DocumentItemMap> v_;
};

inline std::size_t DocumentItemMap::size() const noexcept { return entries_.size(); }
inline bool DocumentItemMap::empty() const noexcept { return entries_.empty(); }
inline void DocumentItemMap::reserve(std::size_t n) { entries_.reserve(n); }
inline std::vector<DocumentItemMap::Entry>::const_iterator DocumentItemMap::begin() const noexcept {
  return entries_.cbegin();
}
inline std::vector<DocumentItemMap::Entry>::const_iterator DocumentItemMap::end() const noexcept {
  return entries_.cend();
}
inline const DocumentItemMap::Entry& DocumentItemMap::operator[](std::size_t i) const noexcept { return entries_[i]; }

namespace document {

inline constexpr std::uint8_t kFormatVersion = 3;
inline constexpr std::uint8_t kListTag = 13;
inline constexpr std::uint8_t kMapTag = 14;

// Byte range [start, end) of a key's text within the document.
struct KeyRange {
  std::size_t start = 0;
  std::size_t end = 0;
};

// A read position in document bytes; reads map keys with their order check.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes, std::size_t pos = 0) noexcept : bytes_(bytes), pos_(pos) {}

  std::size_t position() const noexcept { return pos_; }
  std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }

  // Reads the key at the position, checks its UTF-8 and that it ranks strictly
  // after `previous`, and moves past it.
  Result<KeyRange> map_key_range(std::optional<KeyRange> previous);
  // As map_key_range, and also returns the key as new shared text.
  Result<std::pair<SharedText, KeyRange>> map_key(std::optional<KeyRange> previous);

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_;
};

// Encodes a tree (consumed) whose root is a list item for RootKind::List or a
// map item for RootKind::Map, into a new shared buffer of exactly its length.
Result<SharedBytes> encode(DocumentItem root, RootKind root_kind);

// Decodes canonical bytes; the root is a list item or a map item as root_kind says.
Result<DocumentItem> decode(std::span<const std::uint8_t> bytes, RootKind root_kind);

// Succeeds when the bytes are exactly one canonical document with that root,
// else fails with the error decode would report. Builds nothing.
Result<void> validate_canonical(std::span<const std::uint8_t> bytes, RootKind root_kind);

// Strict UTF-8 (no overlong forms, surrogates or code points above U+10FFFF):
// the check CBOR text strings pass, so both formats accept the same text.
bool is_valid_utf8(const std::uint8_t* data, std::size_t size) noexcept;
inline bool is_valid_utf8(std::string_view s) noexcept {
  return is_valid_utf8(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

}  // namespace document
}  // namespace qv::types

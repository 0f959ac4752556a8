#pragma once
// The per-row byte strings of a Bytes column. The same store carries the
// tagged rows of a mixed column, which may read rows lazily from the typed
// column it replaced (its typed source) until they are written again.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "graph/columns/packed_lists.h"
#include "graph/persistent/radix_map.h"
#include "graph/persistent/shared_flat.h"
#include "types/cbor.h"
#include "types/error.h"
#include "types/once_cell.h"
#include "types/rc.h"

namespace qv::graph {

struct MixedTypedBase;

// A row's bytes: borrowed from the store, or owned when encoded from a typed
// source.
class ByteRow {
 public:
  explicit ByteRow(std::span<const std::uint8_t> borrowed) noexcept : view_(borrowed) {}
  explicit ByteRow(std::vector<std::uint8_t> owned) noexcept : owned_(std::move(owned)), is_owned_(true) {}
  std::span<const std::uint8_t> bytes() const noexcept {
    return is_owned_ ? std::span<const std::uint8_t>(owned_) : view_;
  }
  bool owned() const noexcept { return is_owned_; }
  std::size_t size() const noexcept { return bytes().size(); }

 private:
  std::span<const std::uint8_t> view_;
  std::vector<std::uint8_t> owned_;
  bool is_owned_ = false;
};

// The limit of every byte store: offsets of its flattened form are 32-bit.
inline constexpr std::uint64_t kMaxByteCount = 4294967295ULL;

class ByteValues {
 public:
  ByteValues();
  ByteValues(const ByteValues&);
  ByteValues(ByteValues&&) noexcept;
  ByteValues& operator=(const ByteValues&);
  ByteValues& operator=(ByteValues&&) noexcept;
  ~ByteValues();

  // n empty rows (a new Bytes column of NULLs).
  static ByteValues empty_rows(std::uint64_t n);
  // The store of a mixed column converted from a typed column.
  static ByteValues with_typed_base(types::Rc<MixedTypedBase> base, std::uint64_t rows, std::uint64_t byte_count);

  std::optional<ByteRow> get(std::uint64_t row) const;
  types::Result<void> push(std::span<const std::uint8_t> bytes);
  types::Result<void> replace(std::uint64_t row, std::span<const std::uint8_t> bytes);

  std::span<const std::uint8_t> values() const;
  std::span<const std::uint32_t> offsets() const;
  const FlatLists<std::uint8_t>& flattened() const;

  types::Result<void> rebase_shared_spans(SharedFlat<std::uint32_t> spans, SharedFlat<std::uint8_t> bytes);

  std::uint64_t byte_count() const noexcept { return byte_count_; }
  std::uint64_t row_count() const noexcept { return payload_.row_count(); }
  const PackedLists<std::uint8_t>& payload() const noexcept { return payload_; }
  const types::Rc<MixedTypedBase>& typed_base() const noexcept { return typed_base_; }
  std::uint64_t overridden_len() const noexcept { return overridden_rows_.len(); }

  // Whether n more bytes fit the store's totals (the 32-bit byte count and
  // its payload's value count).
  bool can_push(std::uint64_t n) const noexcept {
    return byte_count_ <= kMaxByteCount && n <= kMaxByteCount - byte_count_ && payload_.can_push(n);
  }
  // The byte-row array: one array of byte values per row, as get() reads it.
  types::Result<void> serialize(types::cbor::Encoder& enc) const;
  static types::cbor::DecodeResult<ByteValues> deserialize(types::cbor::Decoder& dec);

  // Memory estimate: the payload plus the typed source's columns.
  std::uint64_t estimated_bytes() const noexcept;

 private:
  bool reads_source(std::uint64_t row) const;

  std::uint64_t byte_count_ = 0;
  types::Rc<MixedTypedBase> typed_base_;
  PersistentMap<Unit> overridden_rows_;
  types::OnceCache<FlatLists<std::uint8_t>> flat_;
  PackedLists<std::uint8_t> payload_;
};

}  // namespace qv::graph

#pragma once
// The presence bitmap of a property column: 64 rows per word, bit r mod 64 of
// word r / 64 set when row r holds a value. Trailing bits stay zero.

#include <cstdint>
#include <vector>

#include "graph/persistent/paged_vec.h"
#include "graph/persistent/shared_flat.h"
#include "types/cbor.h"
#include "types/error.h"

namespace qv::graph {

class Validity {
 public:
  Validity() = default;
  Validity(PagedVec<std::uint64_t> words, std::uint64_t len) : words_(std::move(words)), len_(len) {}

  // n NULL rows; stores no page.
  static Validity nulls(std::uint64_t n);

  std::uint64_t len() const noexcept { return len_; }
  const PagedVec<std::uint64_t>& words() const noexcept { return words_; }
  PagedVec<std::uint64_t>& words_mut() noexcept { return words_; }
  void set_words(PagedVec<std::uint64_t> words) { words_ = std::move(words); }

  // Whether a row is present; rows past the end and unreadable words read NULL.
  bool is_set(std::uint64_t row) const noexcept;

  types::Result<void> push(bool present);
  types::Result<void> set(std::uint64_t row, bool present);
  std::vector<std::uint8_t> to_byte_mask() const;
  types::Result<void> rebase_shared_words(SharedFlat<std::uint64_t> shared);

  // ceil(len / 64): the word count of a canonical bitmap.
  std::uint64_t expected_words() const noexcept { return len_ / 64 + (len_ % 64 != 0 ? 1 : 0); }

  // Removes the mixed-property marker of the serialised form; true when it
  // was there.
  types::Result<bool> take_mixed_serialized_marker();
  // Places the marker on this (private) bitmap; it must be canonical.
  types::Result<void> put_mixed_serialized_marker();

  // Writes the key "validity", then the record {"words", "len"}.
  types::Result<void> serialize(types::cbor::Encoder& enc) const;
  // Reads a record without checking it against itself.
  static types::cbor::DecodeResult<Validity> deserialize(types::cbor::Decoder& dec);

 private:
  PagedVec<std::uint64_t> words_;
  std::uint64_t len_ = 0;
};

// "MIXED_CO" read as a big-endian 64-bit number.
inline constexpr std::uint64_t kMixedSerializedMarker = 0x4d495845445f434fULL;

}  // namespace qv::graph

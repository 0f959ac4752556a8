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
  // `words` holds every word of the rows, a partial last one included (the
  // stored form).
  Validity(PagedVec<std::uint64_t> words, std::uint64_t len) : words_(std::move(words)), len_(len) {}

  // n NULL rows; stores no page.
  static Validity nulls(std::uint64_t n);

  std::uint64_t len() const noexcept { return len_; }
  // The word holding rows [64 w, 64 w + 64): null at and past the end, or
  // where nothing is stored. Readers of whole words come here: a partial last
  // word may live outside the paged vector.
  const std::uint64_t* word(std::uint64_t w) const noexcept {
    if (w >= expected_words()) return nullptr;
    if (split_ && w == words_.len()) return &tail_;
    return words_.get(w);
  }
  // The words kept in the paged vector: every word, or, once this bitmap has
  // been appended to, the complete ones (the partial last one is `word`'s).
  const PagedVec<std::uint64_t>& words() const noexcept { return words_; }

  // Whether a row is present; rows past the end and unreadable words read NULL.
  bool is_set(std::uint64_t row) const noexcept;

  types::Result<void> push(bool present);
  types::Result<void> set(std::uint64_t row, bool present);
  std::vector<std::uint8_t> to_byte_mask() const;
  types::Result<void> rebase_shared_words(SharedFlat<std::uint64_t> shared);

  // ceil(len / 64): the word count of a canonical bitmap.
  std::uint64_t expected_words() const noexcept { return len_ / 64 + (len_ % 64 != 0 ? 1 : 0); }
  // The stored form's checks: the word count, and no bit set past the end.
  types::Result<void> check_canonical() const;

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
  // Moves a partial last word out of the paged vector into `tail_`, so that
  // appends set bits there instead of copying the shared page that holds it
  // (every version of a bitmap shares its last page). Done once: copies of
  // this bitmap stay split.
  types::Result<void> split();
  // Puts a partial last word back into the paged vector.
  void unsplit();

  PagedVec<std::uint64_t> words_;
  std::uint64_t len_ = 0;
  // While split: words_ holds the len / 64 complete words, and tail_ the
  // rows past them (zero when len is a multiple of 64), bits past the end
  // zero. Otherwise words_ holds every word and tail_ is zero.
  std::uint64_t tail_ = 0;
  bool split_ = false;
};

// "MIXED_CO" read as a big-endian 64-bit number.
inline constexpr std::uint64_t kMixedSerializedMarker = 0x4d495845445f434fULL;

}  // namespace qv::graph

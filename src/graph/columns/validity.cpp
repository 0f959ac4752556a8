#include "graph/columns/validity.h"

namespace qv::graph {

using types::ErrorCode;

namespace {
std::unexpected<types::Error> validity_index_error() {
  return types::fail(ErrorCode::CorruptStorage, "paged vector index is out of bounds");
}
}  // namespace

Validity Validity::nulls(std::uint64_t n) {
  return Validity(PagedVec<std::uint64_t>::repeat(n / 64 + (n % 64 != 0 ? 1 : 0), 0), n);
}

bool Validity::is_set(std::uint64_t row) const noexcept {
  if (row >= len_) return false;
  const std::uint64_t* w = word(row / 64);
  return w != nullptr && ((*w >> (row % 64)) & 1) != 0;
}

types::Result<void> Validity::split() {
  if (split_) return {};
  if (len_ % 64 == 0) {
    if (words_.len() != len_ / 64)
      return types::fail(ErrorCode::CorruptStorage, "validity bitmap is missing its active word");
  } else {
    const std::uint64_t* last = words_.len() == expected_words() ? words_.get(len_ / 64) : nullptr;
    if (last == nullptr) return types::fail(ErrorCode::CorruptStorage, "validity bitmap is missing its active word");
    tail_ = *last & ((std::uint64_t{1} << (len_ % 64)) - 1);
    words_.pop_back();
  }
  split_ = true;
  return {};
}

void Validity::unsplit() {
  if (!split_) return;
  if (len_ % 64 != 0) words_.push(tail_);
  tail_ = 0;
  split_ = false;
}

types::Result<void> Validity::push(bool present) {
  if (!split_) QV_CHECK(split());
  if (present) tail_ |= std::uint64_t{1} << (len_ % 64);
  ++len_;
  if (len_ % 64 == 0) {
    // The word is complete: it joins the paged vector, in the slot past the
    // shared page's last claimed one, so nothing is copied.
    words_.push(tail_);
    tail_ = 0;
  }
  return {};
}

types::Result<void> Validity::set(std::uint64_t row, bool present) {
  if (row >= len_) return types::fail(ErrorCode::InvalidData, "column row is out of bounds");
  const std::uint64_t bit = std::uint64_t{1} << (row % 64);
  if (split_ && row / 64 == words_.len()) {
    tail_ = present ? tail_ | bit : tail_ & ~bit;
    return {};
  }
  const std::uint64_t* current = words_.get(row / 64);
  if (current == nullptr) {
    return types::fail(ErrorCode::CorruptStorage, "validity bitmap row has no backing word");
  }
  // A bit that already has the wanted state costs no page copy.
  if (((*current & bit) != 0) == present) return {};
  std::uint64_t* w = words_.get_mut(row / 64);
  if (w == nullptr) return validity_index_error();
  if (present) {
    *w |= bit;
  } else {
    *w &= ~bit;
  }
  return {};
}

std::vector<std::uint8_t> Validity::to_byte_mask() const {
  std::vector<std::uint8_t> out(len_, 0);
  for (std::uint64_t w = 0, row = 0; row < len_; ++w, row += 64) {
    const std::uint64_t* bits = word(w);
    if (bits == nullptr) continue;
    const std::uint64_t take = len_ - row < 64 ? len_ - row : 64;
    std::uint64_t b = *bits;
    for (std::uint64_t j = 0; j < take; ++j) {
      out[row + j] = static_cast<std::uint8_t>(b & 1);
      b >>= 1;
    }
  }
  return out;
}

types::Result<void> Validity::check_canonical() const {
  const std::uint64_t stored = split_ ? words_.len() + (len_ % 64 != 0 ? 1 : 0) : words_.len();
  if (stored != expected_words()) {
    return types::fail(ErrorCode::CorruptStorage, "validity word count does not match its row count");
  }
  if (len_ % 64 != 0) {
    const std::uint64_t* last = word(len_ / 64);
    if (last != nullptr && (*last >> (len_ % 64)) != 0) {
      return types::fail(ErrorCode::CorruptStorage, "validity contains non-canonical trailing bits");
    }
  }
  return {};
}

types::Result<void> Validity::rebase_shared_words(SharedFlat<std::uint64_t> shared) {
  if (shared.len() != expected_words()) {
    return types::fail(ErrorCode::CorruptStorage, "shared validity word count does not match its row count");
  }
  auto rebuilt = PagedVec<std::uint64_t>::from_shared(std::move(shared));
  if (!rebuilt) return std::unexpected(rebuilt.error().to_error(ErrorCode::CorruptStorage));
  words_ = std::move(*rebuilt);
  tail_ = 0;
  split_ = false;
  return {};
}

types::Result<bool> Validity::take_mixed_serialized_marker() {
  unsplit();
  const std::uint64_t count = words_.len();
  if (len_ % 64 != 0) {
    if (count != len_ / 64 + 1) return false;
    const std::uint64_t* word = words_.get(len_ / 64);
    if (word == nullptr) {
      return types::fail(ErrorCode::CorruptStorage, "mixed validity marker has no backing word");
    }
    if ((*word >> 63) == 0) return false;
    std::uint64_t* w = words_.get_mut(len_ / 64);
    if (w == nullptr) return validity_index_error();
    *w &= ~(std::uint64_t{1} << 63);
    return true;
  }
  if (count != len_ / 64 + 1) return false;
  const std::uint64_t* word = words_.get(len_ / 64);
  if (word == nullptr || *word != kMixedSerializedMarker) return false;
  PagedVec<std::uint64_t> kept;
  std::uint64_t i = 0;
  const std::uint64_t keep = len_ / 64;
  for (const std::uint64_t& w : words_) {
    if (i++ >= keep) break;
    kept.push(w);
  }
  words_ = std::move(kept);
  return true;
}

types::Result<void> Validity::put_mixed_serialized_marker() {
  unsplit();
  if (words_.len() != expected_words()) {
    return types::fail(ErrorCode::CorruptStorage, "validity word count does not match its row count");
  }
  if (len_ % 64 == 0) {
    words_.push(kMixedSerializedMarker);
    return {};
  }
  const std::uint64_t* word = words_.get(len_ / 64);
  if (word == nullptr) return types::fail(ErrorCode::CorruptStorage, "mixed validity marker has no backing word");
  if ((*word >> (len_ % 64)) != 0) {
    return types::fail(ErrorCode::CorruptStorage, "validity contains non-canonical trailing bits");
  }
  std::uint64_t* w = words_.get_mut(len_ / 64);
  if (w == nullptr) return validity_index_error();
  *w |= std::uint64_t{1} << 63;
  return {};
}

}  // namespace qv::graph

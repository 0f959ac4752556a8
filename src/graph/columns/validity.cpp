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
  const std::uint64_t* word = words_.get(row / 64);
  return word != nullptr && ((*word >> (row % 64)) & 1) != 0;
}

types::Result<void> Validity::push(bool present) {
  if (len_ % 64 == 0) {
    words_.push(present ? 1 : 0);
  } else {
    const std::uint64_t n = words_.len();
    // Writable access finds nothing exactly where a read finds nothing, so a
    // present bit needs one lookup.
    if (present) {
      std::uint64_t* word = n == 0 ? nullptr : words_.get_mut(n - 1);
      if (word == nullptr) return types::fail(ErrorCode::CorruptStorage, "validity bitmap is missing its active word");
      *word |= std::uint64_t{1} << (len_ % 64);
    } else if (n == 0 || words_.get(n - 1) == nullptr) {
      return types::fail(ErrorCode::CorruptStorage, "validity bitmap is missing its active word");
    }
  }
  ++len_;
  return {};
}

types::Result<void> Validity::set(std::uint64_t row, bool present) {
  if (row >= len_) return types::fail(ErrorCode::InvalidData, "column row is out of bounds");
  const std::uint64_t* current = words_.get(row / 64);
  if (current == nullptr) {
    return types::fail(ErrorCode::CorruptStorage, "validity bitmap row has no backing word");
  }
  const std::uint64_t bit = std::uint64_t{1} << (row % 64);
  // A bit that already has the wanted state costs no page copy.
  if (((*current & bit) != 0) == present) return {};
  std::uint64_t* word = words_.get_mut(row / 64);
  if (word == nullptr) return validity_index_error();
  if (present) {
    *word |= bit;
  } else {
    *word &= ~bit;
  }
  return {};
}

std::vector<std::uint8_t> Validity::to_byte_mask() const {
  std::vector<std::uint8_t> out(len_, 0);
  std::uint64_t row = 0;
  for (const std::uint64_t& word : words_) {
    if (row >= len_) break;
    const std::uint64_t take = len_ - row < 64 ? len_ - row : 64;
    std::uint64_t w = word;
    for (std::uint64_t j = 0; j < take; ++j) {
      out[row + j] = static_cast<std::uint8_t>(w & 1);
      w >>= 1;
    }
    row += take;
  }
  return out;
}

types::Result<void> Validity::rebase_shared_words(SharedFlat<std::uint64_t> shared) {
  if (shared.len() != expected_words()) {
    return types::fail(ErrorCode::CorruptStorage, "shared validity word count does not match its row count");
  }
  auto rebuilt = PagedVec<std::uint64_t>::from_shared(std::move(shared));
  if (!rebuilt) return std::unexpected(rebuilt.error().to_error(ErrorCode::CorruptStorage));
  words_ = std::move(*rebuilt);
  return {};
}

types::Result<bool> Validity::take_mixed_serialized_marker() {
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

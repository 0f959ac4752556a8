#include "execution/backend/resident_document_equality.h"

#include <cstring>
#include <vector>

#include "execution/backend/resident_pipeline.h"
#include "types/document.h"

namespace qv::execution {

namespace {

using types::ErrorCode;

constexpr std::uint8_t kNull = 0, kInteger = 3, kFloat = 4;

constexpr const char* kMalformed = "resident list or map value is malformed";

// One document's read position.
struct Reader {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;

  bool has(std::size_t n) const noexcept { return n <= bytes.size() && at <= bytes.size() - n; }
  std::uint64_t word(std::size_t offset) const noexcept {
    std::uint64_t w = 0;
    for (std::size_t k = 0; k < 8; ++k) w |= std::uint64_t{bytes[at + offset + k]} << (8 * k);
    return w;
  }
};

// The bytes a scalar of `tag` takes after its tag, or none for a
// container or an unknown tag.
bool scalar_size(const Reader& r, std::uint8_t tag, std::size_t& size) noexcept {
  switch (tag) {
    case 0:
    case 1:
    case 2: size = 0; return true;
    case 3:
    case 4:
    case 7:
    case 8: size = 8; return true;
    case 9:
    case 10: size = 12; return true;
    case 12: size = 28; return true;
    case 5:
    case 6:
      // A length past the bytes is malformed, and cannot wrap the size.
      if (!r.has(9) || r.word(1) > r.bytes.size()) return false;
      size = 8 + r.word(1);
      return true;
    case 11:
      if (!r.has(21) || r.word(13) > r.bytes.size()) return false;
      size = 20 + r.word(13);
      return true;
    default: return false;
  }
}

// The integer a float's bits hold exactly, if any.
bool float_integer(std::uint64_t bits, std::int64_t& out) noexcept {
  const std::uint64_t magnitude = bits & 0x7fffffffffffffffULL;
  const bool negative = (bits >> 63) != 0;
  if (magnitude == 0) {
    out = 0;
    return true;
  }
  const int exponent = static_cast<int>(magnitude >> 52) - 1023;
  if (exponent < 0) return false;
  if (exponent >= 63) {
    // Only -2^63 fits; infinities and NaNs have exponent 1024.
    if (negative && magnitude == 0x43e0000000000000ULL) {
      out = INT64_MIN;
      return true;
    }
    return false;
  }
  const std::uint64_t mantissa = (magnitude & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  std::uint64_t value;
  if (exponent >= 52) {
    value = mantissa << (exponent - 52);
  } else {
    const std::uint64_t low = (std::uint64_t{1} << (52 - exponent)) - 1;
    if ((mantissa & low) != 0) return false;
    value = mantissa >> (52 - exponent);
  }
  out = negative ? static_cast<std::int64_t>(std::uint64_t{0} - value) : static_cast<std::int64_t>(value);
  return true;
}

bool is_nan(std::uint64_t bits) noexcept { return (bits & 0x7fffffffffffffffULL) > 0x7ff0000000000000ULL; }

struct Level {
  std::uint64_t remaining = 0;
  bool map = false;
};

// Moves past one map key; false where it runs past the bytes.
bool skip_key(Reader& r) noexcept {
  if (!r.has(8)) return false;
  const std::uint64_t n = r.word(0);
  if (n > r.bytes.size()) return false;
  r.at += 8;
  if (!r.has(n)) return false;
  r.at += n;
  return true;
}

// Moves past one item, containers whole.
bool skip_item(Reader& r, std::vector<Level>& stack) {
  stack.clear();
  for (;;) {
    if (!r.has(1)) return false;
    const std::uint8_t tag = r.bytes[r.at];
    if (tag == types::document::kListTag || tag == types::document::kMapTag) {
      if (!r.has(9)) return false;
      const std::uint64_t count = r.word(1);
      r.at += 9;
      if (count != 0) stack.push_back({count, tag == types::document::kMapTag});
    } else {
      std::size_t size = 0;
      if (!scalar_size(r, tag, size) || !r.has(1 + size)) return false;
      r.at += 1 + size;
    }
    for (;;) {
      if (stack.empty()) return true;
      if (stack.back().remaining == 0) {
        stack.pop_back();
        continue;
      }
      --stack.back().remaining;
      if (stack.back().map && !skip_key(r)) return false;
      break;
    }
  }
}

}  // namespace

types::Result<std::uint8_t> resident_document_equal(std::span<const std::uint8_t> a_bytes,
                                                    std::span<const std::uint8_t> b_bytes) {
  if (a_bytes.empty() || b_bytes.empty() || a_bytes[0] != types::document::kFormatVersion ||
      b_bytes[0] != types::document::kFormatVersion)
    return types::fail(ErrorCode::CorruptStorage, kMalformed);
  Reader a{a_bytes, 1}, b{b_bytes, 1};
  std::vector<Level> stack, skip;
  bool saw_null = false;
  for (;;) {
    // The pair of items at a and b.
    if (!a.has(1) || !b.has(1)) return types::fail(ErrorCode::CorruptStorage, kMalformed);
    const std::uint8_t ta = a.bytes[a.at], tb = b.bytes[b.at];
    const bool ca = ta == types::document::kListTag || ta == types::document::kMapTag;
    const bool cb = tb == types::document::kListTag || tb == types::document::kMapTag;
    if (ca && cb) {
      if (ta != tb) return kFilterFalse;
      if (!a.has(9) || !b.has(9)) return types::fail(ErrorCode::CorruptStorage, kMalformed);
      const std::uint64_t count = a.word(1);
      if (count != b.word(1)) return kFilterFalse;
      a.at += 9, b.at += 9;
      if (count != 0) stack.push_back({count, ta == types::document::kMapTag});
    } else if (ca || cb) {
      // A scalar beside a container: NULL for a null, else unequal.
      Reader& scalar = ca ? b : a;
      Reader& container = ca ? a : b;
      if ((ca ? tb : ta) != kNull) return kFilterFalse;
      saw_null = true;
      scalar.at += 1;
      if (!skip_item(container, skip)) return types::fail(ErrorCode::CorruptStorage, kMalformed);
    } else {
      std::size_t sa = 0, sb = 0;
      if (!scalar_size(a, ta, sa) || !scalar_size(b, tb, sb) || !a.has(1 + sa) || !b.has(1 + sb))
        return types::fail(ErrorCode::CorruptStorage, kMalformed);
      if (ta == kNull || tb == kNull) {
        saw_null = true;
      } else if (ta == kInteger && tb == kFloat) {
        std::int64_t i = 0;
        if (!float_integer(b.word(1), i) || i != static_cast<std::int64_t>(a.word(1))) return kFilterFalse;
      } else if (ta == kFloat && tb == kInteger) {
        std::int64_t i = 0;
        if (!float_integer(a.word(1), i) || i != static_cast<std::int64_t>(b.word(1))) return kFilterFalse;
      } else if (ta != tb || sa != sb) {
        return kFilterFalse;
      } else if (ta == kFloat && is_nan(a.word(1))) {
        return kFilterFalse;
      } else if (sa != 0 && std::memcmp(&a.bytes[a.at + 1], &b.bytes[b.at + 1], sa) != 0) {
        return kFilterFalse;
      }
      a.at += 1 + sa, b.at += 1 + sb;
    }
    // On to the next pair: the first open container with items left.
    for (;;) {
      if (stack.empty()) {
        if (a.at != a.bytes.size() || b.at != b.bytes.size()) return types::fail(ErrorCode::CorruptStorage, kMalformed);
        return saw_null ? kFilterNull : kFilterTrue;
      }
      if (stack.back().remaining == 0) {
        stack.pop_back();
        continue;
      }
      --stack.back().remaining;
      if (stack.back().map) {
        if (!a.has(8) || !b.has(8)) return types::fail(ErrorCode::CorruptStorage, kMalformed);
        const std::uint64_t n = a.word(0);
        if (n != b.word(0)) return kFilterFalse;
        if (n > a.bytes.size() || n > b.bytes.size() || !a.has(8 + n) || !b.has(8 + n))
          return types::fail(ErrorCode::CorruptStorage, kMalformed);
        if (n != 0 && std::memcmp(&a.bytes[a.at + 8], &b.bytes[b.at + 8], n) != 0) return kFilterFalse;
        a.at += 8 + n, b.at += 8 + n;
      }
      break;
    }
  }
}

}  // namespace qv::execution

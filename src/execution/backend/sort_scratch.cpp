#include "execution/backend/sort_scratch.h"

#include <bit>
#include <optional>

namespace qv::execution {

namespace {

constexpr std::uint64_t kPage = 4096;

// x rounded up to a multiple of 4096.
std::optional<std::uint64_t> round_page(std::uint64_t x) {
  if (x > UINT64_MAX - (kPage - 1)) return std::nullopt;
  return (x + kPage - 1) / kPage * kPage;
}

// The larger of 4096 and the smallest power of two not below x.
std::optional<std::uint64_t> pow2_page(std::uint64_t x) {
  if (x <= kPage) return kPage;
  if (x > (std::uint64_t{1} << 63)) return std::nullopt;
  return std::bit_ceil(x);
}

// x rounded up to a multiple of 1024.
std::optional<std::uint64_t> round_tile(std::uint64_t x) {
  if (x > UINT64_MAX - 1023) return std::nullopt;
  return (x + 1023) / 1024 * 1024;
}

std::optional<std::uint64_t> add(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
  if (!a || !b) return std::nullopt;
  std::uint64_t r;
  if (__builtin_add_overflow(*a, *b, &r)) return std::nullopt;
  return r;
}

types::Result<std::uint64_t> overflow(std::string_view message) {
  return types::fail(types::ErrorCode::ResultBudgetExceeded, std::string(message));
}

}  // namespace

types::Result<std::uint64_t> metal_i64_sort_scratch_bytes(std::uint64_t n, std::uint64_t k) {
  if (n == 0 || k == 0) return std::uint64_t{0};
  if (n >= (std::uint64_t{1} << 62)) return overflow("Metal sort row shape overflow");
  const std::uint64_t four_n = 4 * n;
  if (four_n > UINT64_MAX - kPage) return overflow("Metal shared sort-buffer shape overflow");
  if (n >= (std::uint64_t{1} << 61)) return overflow("Metal sort value shape overflow");
  auto private_buffer = pow2_page(8 * n);
  if (!private_buffer) return overflow("Metal private sort-buffer shape overflow");
  std::optional<std::uint64_t> candidates;
  if (k > 256) {
    auto tiles = round_tile(n);
    auto radix = tiles ? pow2_page(*tiles) : std::nullopt;
    auto doubled = radix ? add(radix, radix) : std::nullopt;
    candidates = add(pow2_page(four_n), doubled);
    if (!candidates) return overflow("Metal radix scratch shape overflow");
  } else {
    std::optional<std::uint64_t> m;
    std::uint64_t kept_rows;
    if (!__builtin_mul_overflow(n / 1024, k, &kept_rows)) m = add(kept_rows, std::min(k, n % 1024));
    std::optional<std::uint64_t> four_m;
    if (m && *m <= UINT64_MAX / 4) four_m = *m * 4;
    candidates = four_m ? pow2_page(*four_m) : std::nullopt;
    if (!candidates) return overflow("Metal integer sort scratch shape overflow");
  }
  auto shared = round_page(four_n);
  auto total = add(add(add(add(shared, private_buffer), pow2_page(n)), shared), candidates);
  if (!total || *total > UINT64_MAX - kPage) return overflow("Metal integer sort scratch shape overflow");
  return *total + kPage;
}

}  // namespace qv::execution

#include "execution/backend/sort_scratch.h"

#include "execution/backend/resident_records.h"

#include <algorithm>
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

// Every buffer the sort holds at its high-water, each at its page-rounded
// length. The gather's row upload (4 bytes a row) is freed before the sort
// starts: it counts where it outweighs the top-k rounds.
types::Result<std::uint64_t> metal_i64_sort_scratch_bytes(std::uint64_t n, std::uint64_t k) {
  if (n == 0 || k == 0) return std::uint64_t{0};
  if (n >= (std::uint64_t{1} << 59)) return overflow("Metal sort row shape overflow");
  k = std::min(k, n);
  // The gathered keys and their validity, held by either path.
  auto total = add(round_page(8 * n), round_page(n));
  if (k <= 256 && k < n) {
    // Top-k rounds: each keeps `k` of every tile of the last round's
    // candidates; two rounds are live at once.
    const auto kept = [k](std::uint64_t c) { return k * (c / 1024) + std::min(k, c % 1024); };
    const std::uint64_t first = kept(n);
    auto rounds = round_page(8 * first);
    if (first > k) rounds = add(rounds, round_page(8 * kept(first)));
    if (rounds) rounds = std::max(*rounds, *round_page(4 * n));
    if (rounds && n >= 64 * 1024 && k >= 17) {
      // Past 64Ki rows (from a limit of 17) a sample's least rows (one of
      // every 256) and its own rounds come first, freed before the rounds
      // above.
      const std::uint64_t sample = (n + 255) / 256, page = kept(sample);
      std::uint64_t bound = *round_page(8 * sample) + *round_page(8 * page);
      if (page > k) bound += *round_page(8 * kept(page));
      rounds = std::max(*rounds, bound);
    }
    total = add(total, rounds);
  } else {
    // The radix passes: initial positions and two position columns taken in
    // turn, per-tile digit counts (u32) and offsets (i64), the digit totals
    // and each chunk of 32 tiles' counts (i64), each row's digit, the
    // per-block key bits that skip shared bytes, and the keys (i64) and
    // validity carried from pass to pass, two columns of each taken in turn.
    const std::uint64_t tiles = (n + 1023) / 1024, blocks = (n + 4095) / 4096, chunks = (tiles + 31) / 32;
    for (std::uint64_t bytes : {8 * n, 8 * n, 8 * n, tiles * 256 * 4, tiles * 256 * 8, std::uint64_t{256 * 8},
                                chunks * 256 * 8, n, blocks * 16, 8 * n, 8 * n, n, n})
      total = add(total, round_page(bytes));
  }
  if (!total) return overflow("Metal integer sort scratch shape overflow");
  return *total;
}

bool order_column_needs_prefix_marks(const ResidentOrderColumn& column) {
  const std::uint64_t n = column.present.size();
  std::uint64_t shortest = UINT64_MAX;
  for (std::uint64_t r = 0; r < n; ++r) {
    if (column.present[r] != 0) shortest = std::min<std::uint64_t>(shortest, column.offsets[r + 1] - column.offsets[r]);
  }
  for (std::uint64_t r = 0; r < n; ++r) {
    const std::uint32_t b = column.offsets[r], e = column.offsets[r + 1];
    if (column.present[r] != 0 && e > b && e - b > shortest && column.bytes[e - 1] == 0) return true;
  }
  return false;
}

}  // namespace qv::execution

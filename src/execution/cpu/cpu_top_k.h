#pragma once
// The first rows of a labelled node scan by its ORDER BY keys, chosen in one
// pass over the node rows without listing the rows that pass.

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "execution/backend/resident_pipeline.h"
#include "execution/backend/resident_reference.h"
#include "types/execution_context.h"
#include "types/error.h"

namespace qv::execution {

// Sort codes: one unsigned number a value whose order agrees with the
// key's wherever two codes differ; equal codes leave the pair to the exact
// order. Values map to codes in their own order (-0.0 as 0.0, NaN the
// greatest, a text by its first eight bytes); a descending key inverts
// them; nulls take 0 or the top code.
inline std::uint64_t sort_integer_code(std::int64_t v) noexcept {
  return static_cast<std::uint64_t>(v) ^ (std::uint64_t{1} << 63);
}
inline std::uint64_t sort_float_code(double x) noexcept {
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  if (std::isnan(x)) return UINT64_MAX;
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(x == 0.0 ? 0.0 : x);
  return (bits & kSign) != 0 ? ~bits : bits | kSign;
}
inline std::uint64_t sort_text_code(std::string_view t) noexcept {
  unsigned char bytes[8] = {};
  if (!t.empty()) std::memcpy(bytes, t.data(), t.size() < 8 ? t.size() : 8);
  std::uint64_t v = 0;
  for (unsigned char b : bytes) v = (v << 8) | b;
  return v;
}
inline std::uint64_t sort_null_code(bool nulls_first) noexcept { return nulls_first ? 0 : UINT64_MAX; }

struct CpuTopK {
  std::vector<std::uint32_t> rows;  // the page, SKIP rows dropped, in order
  std::uint64_t kept = 0;           // rows before the page's SKIP: min(passing, SKIP + LIMIT)
};

// For a labelled start without hops, programs or pending node changes,
// ordered by typed columns of the start node, with a small page: the rows
// the staged pipeline would keep, in its order (the keys, then the row).
// None where the pass cannot answer exactly as the staged pipeline would
// (another shape, a mixed column, a read it cannot make): the caller runs
// the staged pipeline, which answers or reports the error.
types::Result<std::optional<CpuTopK>> cpu_label_top_k(const ResidentReference& r, const ResidentNodePipelineRequest& q,
                                                      const types::CancellationToken& cancel);

}  // namespace qv::execution

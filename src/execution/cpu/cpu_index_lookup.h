#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "execution/cpu/cpu_resident.h"
#include "graph/columns/typed_column.h"
#include "graph/index/device_image.h"
#include "types/error.h"

namespace qv::execution {

// The postings of a captured equality or range index on one of `labels`
// and `property` alone; null when no such index applies.
const graph::ScalarPostingImage* cpu_node_postings(const CpuResident& r, std::span<const types::LabelId> labels,
                                                   types::PropertyId property);

// A range [begin, end) of a posting image's posting_rows.
using PostingRange = std::pair<std::uint32_t, std::uint32_t>;

// For each of `count` ascending queries, the posting range of its key in
// `postings`, empty when the index has no such key. `order(bytes, q)` says
// where the compact key `bytes` sorts against query q: negative before it,
// 0 the key itself, positive after it; none when the bytes are not a key.
// One walk forward through the sorted keys, galloping from the previous
// answer, so a batch of lookups reads the key arrays mostly in order
// instead of one binary search from the top per lookup.
template <class Order>
types::Result<void> cpu_posting_ranges(const graph::ScalarPostingImage& postings, std::size_t count, Order&& order,
                                       std::vector<PostingRange>& out) {
  const auto corrupt = [] {
    return types::fail(types::ErrorCode::CorruptStorage, "resident index image is inconsistent");
  };
  const auto& keys = postings.key_offsets;
  const auto& offsets = postings.posting_offsets;
  out.assign(count, {0, 0});
  if (keys.empty() || keys.size() != offsets.size()) return corrupt();
  const std::size_t n = keys.size() - 1;
  const auto at = [&](std::size_t i, std::size_t q) -> types::Result<int> {
    if (keys[i] > keys[i + 1] || keys[i + 1] > postings.key_bytes.size()) return corrupt();
    const std::optional<int> o =
        order(std::span<const std::uint8_t>(postings.key_bytes).subspan(keys[i], keys[i + 1] - keys[i]), q);
    if (!o) return corrupt();
    return *o;
  };
  std::size_t lo = 0;  // every key before it sorts before the current query
  for (std::size_t q = 0; q < count; ++q) {
    // Gallop: the first key at or after the query lies in [left, right).
    std::size_t bound = 1;
    while (lo + bound <= n && QV_TRY(at(lo + bound - 1, q)) < 0) bound *= 2;
    std::size_t left = lo + bound / 2, right = std::min(lo + bound, n);
    while (left < right) {
      const std::size_t mid = left + (right - left) / 2;
      if (QV_TRY(at(mid, q)) < 0) left = mid + 1;
      else right = mid;
    }
    lo = left;
    if (left == n || QV_TRY(at(left, q)) != 0) continue;
    const std::uint32_t begin = offsets[left], end = offsets[left + 1];
    if (begin > end || end > postings.posting_rows.size()) return corrupt();
    out[q] = {begin, end};
  }
  return {};
}

// The base rows a captured integer equality index holds for a batch of
// keys, looked up at once. The column decides, as a scan does: the index
// only narrows the rows.
class CpuIndexedI64Lookup {
 public:
  // Finds the index on one of `labels` and `property` and the postings of
  // every key in `ascending`. False when no index applies.
  types::Result<bool> resolve(const CpuResident& r, std::span<const types::LabelId> labels, types::PropertyId property,
                              std::span<const std::int64_t> ascending);
  // The base rows whose column holds `ascending[k]`, ascending, each once,
  // into `out` (a caller probing per row reuses one buffer).
  types::Result<void> rows(const CpuResident& r, std::size_t k, std::vector<std::uint32_t>& out) const;

 private:
  const graph::ScalarPostingImage* postings_ = nullptr;
  const graph::IntegerColumn* column_ = nullptr;  // null: no row holds an integer
  std::vector<std::int64_t> keys_;
  std::vector<PostingRange> ranges_;
};

}  // namespace qv::execution

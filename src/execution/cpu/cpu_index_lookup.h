#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "execution/backend/resident_reference.h"
#include "graph/columns/typed_column.h"
#include "graph/index/device_image.h"
#include "types/error.h"

namespace qv::execution {

// The postings of a captured equality or range index on one of `labels`
// and `property` alone; null when no such index applies.
const graph::ScalarPostingImage* cpu_node_postings(const ResidentReference& r, std::span<const types::LabelId> labels,
                                                   types::PropertyId property);

// A range [begin, end) of a posting image's posting_rows.
using PostingRange = std::pair<std::uint32_t, std::uint32_t>;

// The base rows a captured integer equality index holds for a batch of
// keys, looked up at once. The column decides, as a scan does: the index
// only narrows the rows.
class CpuIndexedI64Lookup {
 public:
  // Finds the index on one of `labels` and `property` and the postings of
  // every key in `ascending`. False when no index applies.
  types::Result<bool> resolve(const ResidentReference& r, std::span<const types::LabelId> labels,
                              types::PropertyId property, std::span<const std::int64_t> ascending);
  // The base rows whose column holds `ascending[k]`, ascending, each once,
  // into `out` (a caller probing per row reuses one buffer).
  types::Result<void> rows(const ResidentReference& r, std::size_t k, std::vector<std::uint32_t>& out) const;
  // Asks for the lines rows(k) reads, ahead of it: with `near` the first
  // posting row (asked for before) is read and its column value asked for,
  // and the row returned for the caller's own reads of it; else the posting
  // rows themselves. None when there is no row.
  std::optional<std::uint32_t> prefetch(std::size_t k, bool near) const noexcept;

 private:
  const graph::ScalarPostingImage* postings_ = nullptr;
  const graph::IntegerColumn* column_ = nullptr;  // null: no row holds an integer
  std::vector<std::int64_t> keys_;
  std::vector<PostingRange> ranges_;
};

}  // namespace qv::execution

#pragma once
// Values deltas wrote to rows of a resident column that no kernel reads
// (the node and relationship revisions), kept beside the column instead of
// a copy of it: a spread write touches most pages of a 10M-row column, so
// even a copy of the changed pages copies nearly all of it. Sorted runs,
// the newest last and winning on a row both hold; a new run merges with
// the one before it while that one is no longer (a binary counter's
// carry), so there are few runs and a row is merged a logarithmic number
// of times. Runs are immutable once made: generations share them.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace qv::gpu {

class ResidentRowValues {
 public:
  // Rows strictly ascending, one value each.
  struct Run {
    std::vector<std::uint32_t> rows;
    std::vector<std::int64_t> values;
  };

  bool empty() const noexcept { return runs_.empty(); }
  // Entries over every run; a row several runs hold counts in each.
  std::uint64_t entries() const noexcept { return entries_; }
  std::size_t run_count() const noexcept { return runs_.size(); }
  std::uint64_t bytes() const noexcept { return entries_ * (sizeof(std::uint32_t) + sizeof(std::int64_t)); }

  // The newest value written to the row, or none.
  std::optional<std::int64_t> find(std::uint64_t row) const noexcept;
  // These values and one more run on top (the given one wins its rows).
  ResidentRowValues with(Run run) const;
  // Every row once with its newest value, by ascending row.
  std::vector<std::pair<std::uint64_t, std::int64_t>> flattened() const;
  // The values written over a copy of the column; rows past it are skipped.
  void lay_on(std::span<std::int64_t> column) const;

 private:
  std::vector<std::shared_ptr<const Run>> runs_;  // oldest first
  std::uint64_t entries_ = 0;
};

}  // namespace qv::gpu

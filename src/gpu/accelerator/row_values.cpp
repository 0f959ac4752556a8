#include "gpu/accelerator/row_values.h"

#include <algorithm>

namespace qv::gpu {

namespace {

// One run of both, the newer's value kept where both hold a row.
ResidentRowValues::Run merged(const ResidentRowValues::Run& older, const ResidentRowValues::Run& newer) {
  ResidentRowValues::Run out;
  out.rows.reserve(older.rows.size() + newer.rows.size());
  out.values.reserve(older.rows.size() + newer.rows.size());
  std::size_t i = 0, j = 0;
  while (i < older.rows.size() || j < newer.rows.size()) {
    if (j == newer.rows.size() || (i < older.rows.size() && older.rows[i] < newer.rows[j])) {
      out.rows.push_back(older.rows[i]);
      out.values.push_back(older.values[i++]);
      continue;
    }
    if (i < older.rows.size() && older.rows[i] == newer.rows[j]) ++i;
    out.rows.push_back(newer.rows[j]);
    out.values.push_back(newer.values[j++]);
  }
  return out;
}

}  // namespace

std::optional<std::int64_t> ResidentRowValues::find(std::uint64_t row) const noexcept {
  for (auto run = runs_.rbegin(); run != runs_.rend(); ++run) {
    const auto& rows = (*run)->rows;
    const auto it = std::lower_bound(rows.begin(), rows.end(), row);
    if (it != rows.end() && *it == row) return (*run)->values[static_cast<std::size_t>(it - rows.begin())];
  }
  return std::nullopt;
}

ResidentRowValues ResidentRowValues::with(Run run) const {
  ResidentRowValues out = *this;
  if (run.rows.empty()) return out;
  auto top = std::make_shared<const Run>(std::move(run));
  while (!out.runs_.empty() && out.runs_.back()->rows.size() <= top->rows.size()) {
    top = std::make_shared<const Run>(merged(*out.runs_.back(), *top));
    out.runs_.pop_back();
  }
  out.runs_.push_back(std::move(top));
  out.entries_ = 0;
  for (const auto& r : out.runs_) out.entries_ += r->rows.size();
  return out;
}

std::vector<std::pair<std::uint64_t, std::int64_t>> ResidentRowValues::flattened() const {
  Run all;
  for (const auto& run : runs_) all = merged(all, *run);
  std::vector<std::pair<std::uint64_t, std::int64_t>> out;
  out.reserve(all.rows.size());
  for (std::size_t i = 0; i < all.rows.size(); ++i) out.emplace_back(all.rows[i], all.values[i]);
  return out;
}

void ResidentRowValues::lay_on(std::span<std::int64_t> column) const {
  for (const auto& run : runs_) {
    for (std::size_t i = 0; i < run->rows.size(); ++i) {
      if (run->rows[i] < column.size()) column[run->rows[i]] = run->values[i];
    }
  }
}

}  // namespace qv::gpu

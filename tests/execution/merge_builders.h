#pragma once
// MERGE requests' receipts for the record tests: what a backend's outcomes
// imply when no row is dropped and nothing is read.

#include <cstdint>

#include "execution/backend/resident_merge.h"

namespace qv::execution::merge_test {

inline void receipt(ResidentMergeResult& r, const ResidentMergeRequest& q) {
  const std::uint64_t rows = q.inputs.size();
  r.receipts.clear();
  const auto add = [&](const ResidentExecutionObligation& o, std::uint64_t in, std::uint64_t out) {
    r.receipts.push_back({q.execution, o, in, out, ResidentDeviceCompletion::CpuReference});
  };
  add(q.selection_obligation, rows, rows);
  for (std::size_t c = 0; c < q.commands.size(); ++c) {
    std::uint64_t created = 0;
    for (std::uint64_t i = 0; i < rows; ++i) created += r.outcomes[c * rows + i].created ? 1 : 0;
    add(q.commands[c].select_obligation, rows, rows - created);
    add(q.commands[c].effect_obligation, rows, created);
  }
  add(q.read_set_obligation, 0, 0);
  add(q.output_obligation, rows, rows);
}

}  // namespace qv::execution::merge_test

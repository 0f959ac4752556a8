#pragma once
// MERGE record tests' helpers: the receipts a backend's outcomes imply when
// no row is dropped and nothing is read, and a table case's verdict.

#include <gtest/gtest.h>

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

// A check against a table case: no `error` means the check accepts; otherwise
// it refuses with `code` and exactly that message.
template <class R>
void expect_verdict(const R& checked, types::ErrorCode code, const char* error) {
  if (!error) {
    EXPECT_TRUE(checked) << checked.error().message();
    return;
  }
  if (checked) {
    ADD_FAILURE() << "accepted; expected: " << error;
    return;
  }
  EXPECT_EQ(checked.error().code(), code);
  EXPECT_EQ(checked.error().message(), error);
}

}  // namespace qv::execution::merge_test

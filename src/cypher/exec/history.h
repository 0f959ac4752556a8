#pragma once
// The temporal history operator of the host interpreter.

#include <cstdint>
#include <vector>

#include "cypher/exec/operators.h"
#include "cypher/view/render_view.h"

namespace qv::cypher::exec {

// One row's HISTORY range and the samples of its target in it.
struct HistoryRowSamples {
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::vector<graph::TemporalSample> samples;
};

// Evaluates the range of `history` for `row` and reads the target's samples
// in it; the property, render view and temporal view are resolved once per
// application by the caller.
types::Result<HistoryRowSamples> history_samples_for_row(const HistoryClause& history, types::PropertyId property,
                                                         const Row& row, const EvalEnv& env, const RenderView& render,
                                                         const TemporalReadView* temporal, const ExecutionState& state);

// One copy of each row per sample of the target property in [from, to), the
// sample bound as a map of "time" (nanoseconds) and "value".
types::Result<Rows> history_rows(Rows rows, const HistoryClause& history, ExecutionState& state,
                                 const ExecutionContext& context);

}  // namespace qv::cypher::exec

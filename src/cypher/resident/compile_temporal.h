#pragma once
// The resident form of HISTORY (and HISTORY with WINDOW) over the basic
// compiler's node pipeline: which node's temporal property is sampled, over
// which constant range, in which fixed windows.
//
// Every clause whose resident answer could differ from the host's has no
// resident form (none), errors included: the host evaluates the range and
// the window once per input row, so a bad range is its error only when some
// row reaches it, and an empty match answers no rows.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "cypher/plan/physical_plan.h"
#include "cypher/resident/compile.h"
#include "execution/backend/resident_pipeline.h"

namespace qv::cypher::resident {

struct TemporalSpecInputs {
  // What the target variable stands for; none when it is not bound.
  const ResidentOutput* target = nullptr;
  std::span<const types::LabelId> start_labels;
  // The first MATCH's hops in order; an End target samples the last one's
  // end node.
  std::span<const execution::ResidentExpansion> hops;
  const graph::TemporalStore* temporal_store = nullptr;
  const graph::NameCatalog* catalog = nullptr;
  const Parameters* parameters = nullptr;
  std::uint64_t sequence_bound = 0;
  std::uint64_t row_budget = UINT64_MAX;
};

// The temporal request without its pipeline (the caller copies in the
// finished node pipeline), or none.
std::optional<execution::ResidentTemporalPipelineRequest> temporal_spec(const HistoryClause& history,
                                                                        const WindowClause* window,
                                                                        const TemporalSpecInputs& in);

// Nanoseconds since the epoch of an integer, local or zoned date-time
// literal or parameter; none for anything else or on overflow.
std::optional<std::int64_t> timestamp_constant(const Expression& e, const Parameters& parameters);
// Nanoseconds of an integer, a duration without months (a parameter, or
// duration() of a string literal); none for anything else or on overflow.
std::optional<std::int64_t> duration_constant(const Expression& e, const Parameters& parameters);
// Whether the window's event expression is `sample`.time.
bool window_event_is_sample_time(const WindowClause& window, std::string_view sample);

// Whether a temporal plan can publish every output: nodes of the start or
// end, the last relationship, node properties, samples and windows.
bool temporal_outputs_supported(std::span<const ResidentOutput> outputs);

}  // namespace qv::cypher::resident

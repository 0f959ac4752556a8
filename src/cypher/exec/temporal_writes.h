#pragma once
// The temporal samples a statement appended to its temporal view, in the
// form its write logs them.

#include <vector>

#include "cypher/exec/query_engine.h"
#include "cypher/view/temporal_read_view.h"

namespace qv::cypher::exec {

std::vector<PreparedTemporalMutation> prepared_temporal_mutations(const TemporalReadView& view);

}  // namespace qv::cypher::exec

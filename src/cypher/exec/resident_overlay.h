#pragma once
// The statement-local resident overlay: the statement's own resident backend
// is brought up to the transaction's and the statement's pending writes
// before a read that may ask it.

#include "cypher/exec/execution_context.h"

namespace qv::cypher::exec {

// Replays the pending graph mutations on a copy of the transaction's base
// store and lays the resulting change, with the statement's temporal samples
// that the overlay does not hold yet, over the overlay backend. Free when
// nothing changed since the last refresh, and a no-op without an overlay
// backend. On an error the counts stay, so the next refresh tries again.
types::Result<void> refresh_resident_overlay(ExecutionState& state, const ExecutionContext& context);

}  // namespace qv::cypher::exec

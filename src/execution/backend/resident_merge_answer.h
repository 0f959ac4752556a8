#pragma once
// What a backend answers a MERGE with: the run's outcomes, and, where the
// caller asks for it, the run said as the scheduled body's payload in the
// backend's own words (the CPU reference's lift of its outcomes, the
// device's decoded packets), which the caller holds to the payload's
// publication check as given.

#include <optional>
#include <vector>

#include "execution/backend/resident_bound_merge_body.h"
#include "execution/backend/resident_bound_merge_lowering.h"
#include "execution/backend/resident_bound_merge_payload.h"
#include "execution/backend/resident_bound_merge_result.h"
#include "execution/backend/resident_merge.h"

namespace qv::execution {

struct ResidentMergeAsk {
  // Say the run as the payload as well.
  bool payload = false;
  // The statement writes after the request's clauses (plain SETs, REMOVEs,
  // DELETEs), which change what the columns read: the payload says no
  // column value.
  bool later_writes = false;
  // The statement's DELETEs after the clauses, whose intents the payload
  // says (the publisher still runs them through the host's DELETE).
  std::vector<bound_merge::ResidentMergeDelete> deletes;
};

struct ResidentMergeAnswer {
  ResidentMergeResult result;
  // Present exactly where the ask wanted it.
  std::optional<bound_merge::ResidentRowBoundRelationshipMergeResult> payload;
  // Where the payload's DELETEs DETACH stored nodes: the walks the lift made
  // over the image it read, which the caller's check reads when it checks
  // against that same image, so each node's adjacency is walked once.
  std::optional<bound_merge::ResidentDetachWalks> walks;
  // The request's lift the payload was said from, which the caller's check
  // reads where it names the request and DELETEs checked, so the request is
  // lifted once.
  std::optional<bound_merge::ResidentHeldLift> lift;
};

}  // namespace qv::execution

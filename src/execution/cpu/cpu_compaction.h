#pragma once
// Compaction of a CPU resident fed by deltas: its overlay of row changes is
// folded into a new base captured from the project, so that reads meet the
// base's columns instead of one overlay entry a row.

#include "execution/backend/resident_image.h"
#include "execution/cpu/cpu_backend.h"
#include "types/error.h"

namespace qv::execution {

// Replaces the base of the project's resident with `image`, a capture of the
// project at a graph revision between the resident's base and its current
// one, and lays on it, as one delta, the node and relationship rows whose
// revision passed the capture's and the adjacency rows that differ from the
// capture's: every row answers as before. False, with nothing changed, where
// the resident cannot take it: not resident, temporal samples or vector
// columns (their changes carry no revision), a capture older than the base,
// newer than the resident or of another layout. The caller keeps every
// other user of the backend out meanwhile (the admission and the delta are
// two steps); a failure of the delta leaves the capture's image, behind the
// project, and is returned.
types::Result<bool> compact_cpu_project(CpuBackend& backend, ResidentProjectImage image);

}  // namespace qv::execution

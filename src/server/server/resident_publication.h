#pragma once
// Keeps the execution backend's resident images in step with the database:
// what an applied mutation means for its project's image, the building of
// pending vector indexes, and the publication of each applied entry.
//
// Publication never fails a write: the canonical state is committed whether
// or not the device follows, and a failure only leaves the image behind
// until it is republished.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "execution/backend/execution_backend.h"
#include "server/server/database_mutation.h"
#include "server/server/database_state.h"
#include "types/error.h"
#include "types/ids.h"

namespace qv::server {

inline constexpr std::string_view kResidentPublicationFailed =
    "resident publication failed; canonical mutation committed and off-path rebuild queued";

// What an applied mutation means for its project's resident image.
struct DeviceImpact {
  enum class Kind : std::uint8_t { NoImpact, Created, Rebuild, Delta, Dropped };
  Kind kind = Kind::NoImpact;
  types::ProjectId project;  // every kind but NoImpact
  // Delta only: the entry's temporal samples (commit-time samples stamped)
  // and vector changes, both at the write index.
  std::vector<execution::ResidentTemporalDelta> temporal;
  std::vector<graph::ResolvedVectorMutation> vectors;
  bool graph_changed = false;
};

// Delta publications of plain graph writes, held back per project and laid on
// the image together: a run of writes then copies the image once, not once a
// write, off the writer's round trip. Meanwhile the image keeps its content
// from before the run while the bookmark it reports moves on; whoever reads
// the image settles the project's run first (the database does so before it
// lets a statement decide whether the image is in step), and any other change
// to the image settles or forgets the run before it. A run that cannot be laid
// on is reported as a publication failure and leaves the image behind, as
// such a delta always has. Thread-safe.
class DeferredDeltas {
 public:
  // A run is laid on once it holds this many deltas or bytes of them.
  static constexpr std::size_t kMaxRun = 32;
  static constexpr std::uint64_t kMaxRunBytes = 4ull << 20;

  // The graph revision of the project's last held delta; none when none is
  // held.
  std::optional<std::uint64_t> held_revision(const types::ProjectId& project) const;
  // Holds `delta` behind the project's run, laying the run on when it is full.
  void hold(execution::ExecutionBackend& backend, execution::ResidentProjectDelta delta);
  // Lays the project's run (every project's) on the image.
  void settle(execution::ExecutionBackend& backend, const types::ProjectId& project);
  void settle_all(execution::ExecutionBackend& backend);
  // Forgets the project's run (every run): its image is being replaced.
  void drop(const types::ProjectId& project);
  void drop_all();

 private:
  struct Run {
    std::vector<execution::ResidentProjectDelta> deltas;
    std::uint64_t bytes = 0;
  };
  mutable std::mutex mutex_;
  std::map<types::ProjectId, Run, ProjectIdLess> runs_;
  // Whether any run is held: readers look without the lock.
  std::atomic<bool> any_{false};
};

// The impact of the decoded mutation of the entry at `index`. Without
// `with_changes` a Delta carries no copies of the samples and vector changes
// (nothing is bound that would read them).
DeviceImpact device_impact(const DatabaseMutation& mutation, std::uint64_t index, std::int64_t commit_nanos,
                           bool with_changes);

// Builds the project's Vector entries that are Populating, in name order, on
// `backend`; the project and its catalog are copied first when shared. A
// failed build is recorded in its entry and the others go on; an entry,
// source property or column that is missing fails the whole. With
// `retry_failed`, Failed entries are moved back to Populating first.
types::Result<void> build_pending_vectors(std::shared_ptr<ProjectState>& project,
                                          const execution::ExecutionBackend& backend, bool retry_failed);

// The population of a Rebuild: the impact's project in `next` is brought up
// to date, on `backend` or, with none bound, on a CPU backend of its own.
// Other impacts change nothing.
types::Result<void> populate_vectors(DatabaseState& next, const DeviceImpact& impact,
                                     const execution::ExecutionBackend* backend);

// Re-points the project's graph, temporal and vector columns at the memory
// the backend shares for it, then refreshes its planner statistics; nothing
// happens when the backend shares nothing. The caller owns `projects`
// exclusively. On failure the project is left as it was.
types::Result<void> rebind_shared_project(ProjectMap& projects,
                                          execution::ExecutionBackend& backend, const types::ProjectId& project);

// Makes the state's projects the backend's whole resident set, at the
// state's applied bookmark, and rebinds the projects it shares.
types::Result<void> replace_resident_projects(execution::ExecutionBackend& backend, DatabaseState& state);

// The project of a Delta whose current state no reader holds: its image may
// be changed in place. None otherwise.
std::optional<types::ProjectId> exclusive_project(const DatabaseState& current, const DeviceImpact& impact);

// Publishes the entry at `entry` to the bound backend (none: nothing to do).
// `current` is the state before the entry, `next` the one it leads to.
// `exclusive` names the project whose image no reader can still hold. A
// failure is reported as the warning event and otherwise absorbed.
// `held`, when given, holds a plain delta back (see DeferredDeltas) and is
// settled or forgotten before any other change to the project's image.
void publish_resident(execution::ExecutionBackend* backend, const DeviceImpact& impact, const DatabaseState& current,
                      DatabaseState& next, types::Bookmark entry, const std::optional<types::ProjectId>& exclusive,
                      DeferredDeltas* held = nullptr);
// The same, given the project's graph revision before the entry (none: the
// project did not exist) instead of the state before it.
void publish_resident(execution::ExecutionBackend* backend, const DeviceImpact& impact,
                      std::optional<std::uint64_t> before_revision, DatabaseState& next, types::Bookmark entry,
                      const std::optional<types::ProjectId>& exclusive, DeferredDeltas* held = nullptr);

// A Delta entry's publication, taken from the state right after it: for an
// entry of a batch whose state later entries go on to change in place.
struct PreparedDelta {
  types::ProjectId project;
  std::optional<std::uint64_t> before_revision;
  // None: too large a change for the write path (left to a rebuild), or the
  // project is gone.
  types::Result<std::optional<execution::ResidentProjectDelta>> request = std::nullopt;
  types::Bookmark entry;
};
PreparedDelta prepare_delta(const DeviceImpact& impact, std::optional<std::uint64_t> before_revision,
                            const DatabaseState& after, types::Bookmark entry);
// Publishes a prepared Delta, in entry order, as `publish_resident` would have.
void publish_prepared(execution::ExecutionBackend* backend, PreparedDelta& prepared,
                      const std::optional<types::ProjectId>& exclusive, DeferredDeltas* held = nullptr);

}  // namespace qv::server

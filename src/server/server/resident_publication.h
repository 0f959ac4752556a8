#pragma once
// Keeps the execution backend's resident images in step with the database:
// what an applied mutation means for its project's image, the building of
// pending vector indexes, and the publication of each applied entry.
//
// Publication never fails a write: the canonical state is committed whether
// or not the device follows, and a failure only leaves the image behind
// until it is republished.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "execution/backend/execution_backend.h"
#include "server/server/database_mutation.h"
#include "server/server/database_state.h"
#include "types/error.h"
#include "types/ids.h"
#include "types/mutex.h"

namespace qv::server {

inline constexpr std::string_view kResidentPublicationFailed =
    "resident publication failed; canonical mutation committed and off-path rebuild queued";

// Reports a failed publication or rebuild as the warning event, with the
// write index it concerns.
void report_publication_failure(const types::Error& error, types::Bookmark entry);

// Rebuilds of the resident images that publication left behind (a stale
// image, a large write, a failure), run one project at a time on a thread of
// their own, off the writer's path. Requests for a project coalesce: one
// rebuild, which images the project's state as it is when it starts, catches
// up with every write asked for before. A project stays owed from its
// request until a republication lands its current state, so that reads
// meanwhile leave its image alone (its revision alone does not show a lost
// temporal or vector change).
//
// A bulk load's statements past the delta bound each leave the image behind,
// and each would throw away the rebuild the one before it started. Once a
// project's rebuild has been overtaken so, its next one waits until no write
// past the bound has come for as long as its last rebuild took; a rebuild
// that is kept ends the wait, so that a lone large write gets its image back
// at once. Other requests and other projects are not held back.
// Thread-safe; its mutex is a leaf.
class ResidentRebuilds {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Rebuilds one project; true when it must be rebuilt again (its state
  // moved on, or the backend was out of its slot, meanwhile).
  using Rebuild = std::function<bool(const types::ProjectId&)>;
  // Compacts one project's image; run once a request, never queued again.
  using Compaction = std::function<void(const types::ProjectId&)>;

  ResidentRebuilds() = default;
  ResidentRebuilds(const ResidentRebuilds&) = delete;
  ResidentRebuilds& operator=(const ResidentRebuilds&) = delete;
  ~ResidentRebuilds();

  // Starts the thread (once; later calls change nothing).
  void start(Rebuild rebuild, Compaction compaction = {});
  // Stops the thread after the rebuild it runs, and joins it; what is
  // queued is dropped.
  void stop();
  // The project's image misses a change: owed, and queued for a rebuild.
  // `past_bound`: the change was a write past the delta bound.
  void request(const types::ProjectId& project, bool past_bound = false);
  // The project's image holds many row changes over its base: queued for a
  // compaction, after every rebuild that is due and after its project's
  // own. The image is not owed anything.
  void request_compaction(const types::ProjectId& project);
  // A write was laid on (or held back for) the project's image: a
  // compaction asked for waits until such writes have paused for
  // `compaction_pause`, unless it is asked for again meanwhile (the writes
  // laid on doubled once more), so that the writes a fold must catch up
  // with stay bounded. Set the pause before `start`; zero: no wait.
  void note_write(const types::ProjectId& project);
  void set_compaction_pause(std::chrono::steady_clock::duration pause);
  // Whether the project's image misses a change.
  bool owed(const types::ProjectId& project) const;
  // The project's image (every image) holds its current state: the caller
  // holds the apply lock, which orders this after every request it meets.
  void settled(const types::ProjectId& project);
  void settled_all();
  // The project is gone: nothing is owed for it.
  void forget(const types::ProjectId& project);
  // While a bulk writer runs (a dataset import), the project's rebuilds wait:
  // each would image a state its next statement leaves behind. Requests are
  // kept and the project stays owed; `resume` queues what was asked for.
  // Calls nest.
  void defer(const types::ProjectId& project);
  void resume(const types::ProjectId& project);
  // Until every queued rebuild has run (queued ones stay while held).
  void wait_idle();
  // For tests of the writer's path: while held, queued rebuilds wait.
  void hold(bool held);
  // For tests: the clock rebuilds are timed and paced by (the steady clock
  // unless set; set it before `start`), a wake once it has been moved, and
  // a wait until no rebuild runs and none is due by it.
  void set_clock_for_testing(Clock clock);
  void clock_moved_for_testing();
  void wait_parked_for_testing();

 private:
  // A project's rebuilds, timed.
  struct Pacing {
    std::chrono::steady_clock::duration last{};  // how long its last rebuild took
    std::chrono::steady_clock::time_point last_past_bound{};
    bool overtaken = false;  // a write past the bound came while its last rebuild ran
  };
  void run();
  // When the queued rebuild of `project` may start.
  std::chrono::steady_clock::time_point due_at_locked(const types::ProjectId& project) const QV_REQUIRES(mutex_);
  // The queued rebuild (else compaction) that may start at `now`: the first
  // is a rebuild, the second a compaction; none when nothing is due, with
  // the time the next deferred rebuild is due, if any.
  struct Next {
    std::optional<types::ProjectId> rebuild;
    std::optional<types::ProjectId> compaction;
    std::optional<std::chrono::steady_clock::time_point> wake;
  };
  Next next_locked(std::chrono::steady_clock::time_point now) const QV_REQUIRES(mutex_);
  // Keeps the process-wide count of busy queues in step with this one.
  void note_busy_locked() QV_REQUIRES(mutex_);

  // Taken before the process-wide count of busy queues, and after a
  // `DeferredDeltas`' mutex (a failed run asks for its rebuild under it).
  mutable types::Mutex mutex_;
  types::CondVar wake_;
  types::CondVar idle_;
  std::set<types::ProjectId, ProjectIdLess> owed_ QV_GUARDED_BY(mutex_);
  std::set<types::ProjectId, ProjectIdLess> queued_ QV_GUARDED_BY(mutex_);
  std::set<types::ProjectId, ProjectIdLess> compactions_ QV_GUARDED_BY(mutex_);
  // Per project: its last write, and compactions asked for again while one
  // waited for a pause (those start at once).
  std::map<types::ProjectId, std::chrono::steady_clock::time_point, ProjectIdLess> last_write_ QV_GUARDED_BY(mutex_);
  std::set<types::ProjectId, ProjectIdLess> pressed_ QV_GUARDED_BY(mutex_);
  std::atomic<std::chrono::steady_clock::rep> compaction_pause_{0};  // in the steady clock's ticks
  // Deferred projects (with their nesting) and the rebuilds they were asked for.
  std::map<types::ProjectId, std::uint32_t, ProjectIdLess> deferred_ QV_GUARDED_BY(mutex_);
  std::set<types::ProjectId, ProjectIdLess> parked_ QV_GUARDED_BY(mutex_);
  std::map<types::ProjectId, Pacing, ProjectIdLess> pacing_ QV_GUARDED_BY(mutex_);
  std::optional<types::ProjectId> rebuilding_ QV_GUARDED_BY(mutex_);
  // Set before the thread starts, then only read.
  Clock clock_ = [] { return std::chrono::steady_clock::now(); };
  std::atomic<bool> any_owed_{false};
  Rebuild rebuild_;
  Compaction compaction_;
  bool running_ QV_GUARDED_BY(mutex_) = false;  // a rebuild is under way
  bool stopping_ QV_GUARDED_BY(mutex_) = false;
  bool held_ QV_GUARDED_BY(mutex_) = false;
  bool counted_busy_ QV_GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

// Until every database's queued rebuilds have run; a test-only hook for
// callers that do not reach the database itself.
void wait_for_resident_rebuilds_for_testing();

// The most entities a write may change and still be laid on the image as a
// delta (16,384 unless a test sets another bound); returns the previous one.
std::uint64_t set_resident_delta_entities_for_testing(std::uint64_t entities);
// The same for a write whose inserted nodes the delta takes from its
// mutation, reading no row back (65,536 unless a test sets another bound).
std::uint64_t set_resident_taken_delta_entities_for_testing(std::uint64_t entities);
// The entities laid on a project's image as deltas after which its first
// compaction is asked for (131,072 unless a test sets another bound); each
// later one comes when the entities laid on since the image was admitted
// have doubled, so that the work of compactions stays proportional to the
// rows written. Returns the previous bound.
std::uint64_t set_resident_compaction_entities_for_testing(std::uint64_t entities);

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
  // Delta only: the nodes of a write that only declares names and inserts
  // nodes, taken from its mutation once the store applied it (see
  // `take_inserted_nodes`), rows unset. The one delta built from the impact
  // takes them in turn, where they are the rows the store changed; without
  // them it reads the rows back from the store.
  mutable std::vector<graph::NodeDeviceDelta> inserted_nodes;
};

// Delta publications of plain graph writes, held back per project and laid on
// the image together: a run of writes then copies the image once, not once a
// write, off the writer's round trip. Meanwhile the image keeps its content
// from before the run while the bookmark it reports moves on; whoever reads
// the image settles the project's run first (the database does so before it
// lets a statement decide whether the image is in step), and any other change
// to the image settles or forgets the run before it. A run that cannot be laid
// on is reported as a publication failure and leaves the image behind, as
// such a delta always has.
//
// A run that holds many entries (a bulk load's statement) is laid on ahead,
// on a thread of its own, as soon as it is held: beside the caller's next
// statement rather than at its start. It is laid on under the same mutex as
// any settle, so a reader that settles meanwhile waits for it and then finds
// nothing held; whichever takes the run first lays it, once. Small runs wait
// for a reader, as before: laying each alone would copy the image a write.
// Thread-safe.
class DeferredDeltas {
 public:
  // A run is laid on once it holds this many deltas or bytes of them.
  static constexpr std::size_t kMaxRun = 32;
  static constexpr std::uint64_t kMaxRunBytes = 4ull << 20;
  // A run of at least this many entries is laid on ahead.
  static constexpr std::uint64_t kAheadEntries = 1'024;
  // Lays a project's run on ahead: `settle` takes what the caller guards the
  // backend with and calls `settle` on this. Until it is given, and after
  // `stop_ahead`, runs wait for a reader.
  using SettleAhead = std::function<void(const types::ProjectId&)>;

  DeferredDeltas() = default;
  DeferredDeltas(const DeferredDeltas&) = delete;
  DeferredDeltas& operator=(const DeferredDeltas&) = delete;
  ~DeferredDeltas();
  // Given once, before the first delta is held; the thread starts with the
  // first run laid on ahead.
  void set_settle_ahead(SettleAhead settle) { ahead_.settle = std::move(settle); }
  // Waits for the run being laid on ahead, if any, and joins the thread;
  // what is queued stays held, for a reader to settle. Later runs wait for
  // a reader.
  void stop_ahead();
  // For tests: while held, runs queued to be laid on ahead wait; and a wait
  // until none is queued or being laid on (queued ones stay while held).
  void hold_ahead_for_testing(bool held);
  void wait_ahead_for_testing();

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
  // Where a run that cannot be laid on asks for its project's rebuild, and
  // an image with many row changes over its base for its compaction.
  void set_rebuilds(ResidentRebuilds* rebuilds) { rebuilds_ = rebuilds; }
  // Counts `entries` laid on (or held back for) the project's image;
  // past the bound, asks for its compaction.
  void note_laid(const types::ProjectId& project, std::uint64_t entries);

 private:
  struct Run {
    std::vector<execution::ResidentProjectDelta> deltas;
    std::uint64_t bytes = 0;
    std::uint64_t entries = 0;
  };
  // The thread that lays runs on ahead. Its mutex is a leaf, taken under
  // mutex_.
  struct Ahead {
    types::Mutex mutex;
    types::CondVar wake;
    types::CondVar idle;
    std::set<types::ProjectId, ProjectIdLess> queued QV_GUARDED_BY(mutex);
    bool running QV_GUARDED_BY(mutex) = false;
    bool stopping QV_GUARDED_BY(mutex) = false;
    bool held QV_GUARDED_BY(mutex) = false;
    std::thread thread;  // started and joined under `mutex`
    SettleAhead settle;  // set before the first hold, then only read
  };
  Ahead ahead_;
  // Queues the project's run to be laid on ahead, starting the thread.
  void queue_ahead(const types::ProjectId& project);
  void run_ahead();
  // Taken before the rebuild queue's.
  mutable types::Mutex mutex_;
  // A project's entry stays once its run is laid on, for the next run.
  std::map<types::ProjectId, Run, ProjectIdLess> runs_ QV_GUARDED_BY(mutex_);
  // Per project: entries laid on since its image was admitted, and the
  // count at which its next compaction is asked for.
  struct Laid {
    std::uint64_t entries = 0;
    std::uint64_t next = 0;
  };
  std::map<types::ProjectId, Laid, ProjectIdLess> laid_ QV_GUARDED_BY(mutex_);
  // Whether any run is held: readers look without the lock.
  std::atomic<bool> any_{false};
  ResidentRebuilds* rebuilds_ = nullptr;
  // The run's deltas, leaving it empty; `any_` is put in step by
  // `note_held_locked` once they are laid on (or forgotten).
  std::vector<execution::ResidentProjectDelta> take_locked(Run& run) QV_REQUIRES(mutex_);
  void note_held_locked() QV_REQUIRES(mutex_);
  // A run that could not be laid on asks for its project's rebuild under
  // mutex_, so that a reader who then finds nothing held finds the project
  // owed; the error is handed back to be reported after the lock.
  types::Error failed_locked(types::Error error, const types::ProjectId& project) QV_REQUIRES(mutex_);
};

// The impact of the decoded mutation of the entry at `index`. Without
// `with_changes` a Delta carries no copies of the samples and vector changes
// (nothing is bound that would read them).
DeviceImpact device_impact(const DatabaseMutation& mutation, std::uint64_t index, std::int64_t commit_nanos,
                           bool with_changes);

// Once the store applied `applied` (the mutation `impact` was made from):
// moves the nodes of a write that only declares names and inserts nodes
// into `impact.inserted_nodes`, labels and properties as the store sorted
// them and nulls left out, for a delta that then need not read each row's
// values back from the columns. The store copied out what it keeps, so the
// mutation is left only to be freed. Nothing is taken from a write with
// another mutation, a value of a kind the typed columns do not hold as
// given, or more nodes than a delta may lay on.
void take_inserted_nodes(DeviceImpact& impact, DatabaseMutation& applied);

// The graph rows the entry at `index` changed, as the backend applies them:
// the impact's inserted nodes where they are exactly the rows the store
// changed at that revision, in row order (taken from the impact), else read
// back from the store. A graph whose journal is at another revision had no
// row changed by the entry: the delta is empty, at the graph's revision and
// row counts.
types::Result<graph::GraphDeviceDelta> graph_delta(const graph::GraphStore& graph, std::uint64_t index,
                                                   const DeviceImpact& impact);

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
types::Result<void> rebind_shared_project(ProjectMap& projects, execution::ExecutionBackend& backend,
                                          const types::ProjectId& project);

// Makes the state's projects the backend's whole resident set, at the
// state's applied bookmark, and rebinds the projects it shares.
types::Result<void> replace_resident_projects(execution::ExecutionBackend& backend, DatabaseState& state);

// Whether the entry that led to `after` changed more entities of the
// impact's project than a delta may lay on the image.
bool past_delta_bound(const DeviceImpact& impact, const DatabaseState& after);

// The project of a Delta whose current state no reader holds: its image may
// be changed in place. None otherwise.
std::optional<types::ProjectId> exclusive_project(const DatabaseState& current, const DeviceImpact& impact);

// Publishes the entry at `entry` to the bound backend (none: nothing to do).
// `current` is the state before the entry, `next` the one it leads to.
// `exclusive` names the project whose image no reader can still hold. A
// failure is reported as the warning event and otherwise absorbed.
// `held`, when given, holds a plain delta back (see DeferredDeltas) and is
// settled or forgotten before any other change to the project's image.
// The answer is false when the image did not follow the entry (left behind:
// stale, too large a change, or a failure) and needs a rebuild.
[[nodiscard]] bool publish_resident(execution::ExecutionBackend* backend, const DeviceImpact& impact,
                                    const DatabaseState& current, DatabaseState& next, types::Bookmark entry,
                                    const std::optional<types::ProjectId>& exclusive, DeferredDeltas* held = nullptr);
// The same, given the project's graph revision before the entry (none: the
// project did not exist) instead of the state before it.
[[nodiscard]] bool publish_resident(execution::ExecutionBackend* backend, const DeviceImpact& impact,
                                    std::optional<std::uint64_t> before_revision, DatabaseState& next,
                                    types::Bookmark entry, const std::optional<types::ProjectId>& exclusive,
                                    DeferredDeltas* held = nullptr);

// A Delta entry's publication, taken from the state right after it: for an
// entry of a batch whose state later entries go on to change in place.
struct PreparedDelta {
  types::ProjectId project;
  std::optional<std::uint64_t> before_revision;
  // None: too large a change for the write path (left to a rebuild), or the
  // project is gone.
  types::Result<std::optional<execution::ResidentProjectDelta>> request = std::nullopt;
  types::Bookmark entry;
  bool past_bound = false;  // too large a change
};
PreparedDelta prepare_delta(const DeviceImpact& impact, std::optional<std::uint64_t> before_revision,
                            const DatabaseState& after, types::Bookmark entry);
// Publishes a prepared Delta, in entry order, as `publish_resident` would
// have; the same answer.
[[nodiscard]] bool publish_prepared(execution::ExecutionBackend* backend, PreparedDelta& prepared,
                                    const std::optional<types::ProjectId>& exclusive, DeferredDeltas* held = nullptr);

}  // namespace qv::server

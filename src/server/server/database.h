#pragma once
// The node's one state machine over all projects: it answers statements,
// sequences and applies writes for the write engine, and keeps the
// idempotency results of requests.
//
// Not for remote callers as it stands: it checks no caller identity or
// access right, so it may only serve the in-process facade.

#include <atomic>
#include <chrono>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cypher/syntax/ast.h"
#include "execution/backend/execution_backend.h"
#include "execution/result/query_result.h"
#include "graph/index/vector/text_embedding.h"
#include "server/protocol/request.h"
#include "server/broker/reply.h"
#include "server/server/database_mutation.h"
#include "server/server/database_state.h"
#include "server/server/render.h"
#include "server/server/resident_publication.h"
#include "server/server/write_path.h"
#include "storage/segment_store.h"
#include "types/adaptive_mutex.h"
#include "types/mutex.h"
#include "types/thread_annotations.h"

namespace qv::server {

inline constexpr std::string_view kStoppedMessage = "database state machine stopped after an invariant violation";

// The write budget. The storage layer's admission controller stands behind
// it; the permit, while alive, holds the write's share.
class WriteAdmission {
 public:
  using Permit = std::shared_ptr<void>;
  virtual ~WriteAdmission() = default;
  virtual types::Result<Permit> try_admit(std::uint64_t connection, std::uint8_t admission_class, std::uint64_t bytes,
                                          types::MonotonicInstant deadline) = 0;
};

struct Capabilities {
  bool write = false;
  bool schema = false;
  bool knowledge_write = false;
  bool workspace_write = false;
  static Capabilities all() { return {true, true, true, true}; }
};

// One statement as the query engine runs it on a captured project.
struct EngineCall {
  const cypher::Query* query = nullptr;
  std::string_view text;
  const QueryRequest* request = nullptr;
  std::shared_ptr<const ProjectState> project;
  types::Bookmark snapshot;           // the read position; the result's bookmark
  std::uint64_t execution_index = 0;  // the log index a write is planned for
  std::size_t batch_size = 4096;
  // The bound backend, only when its image of the project is exactly at the
  // snapshot; the caller keeps it bound (and the image unchanged) meanwhile.
  execution::ExecutionBackend* backend = nullptr;
  // A write's image of the project pinned at the snapshot on the first
  // call, for the resident write families; none when the image is not
  // there. The caller holds the pinned image until the statement ends.
  std::function<execution::ExecutionBackend*()> write_backend = {};
  // The bound backend whose governor admits the host memory the statement's
  // rows hold, whether or not its image is at the snapshot; none when no
  // backend was ever bound.
  const execution::ExecutionBackend* memory_backend = nullptr;
  // The request's parameters when the caller needs them no more: the engine
  // takes them apart as it converts them and leaves the map empty. Null: it
  // reads those of `request`.
  std::map<std::string, nlohmann::json>* parameters = nullptr;
};

struct EngineOutput {
  execution::QueryResult result;
  std::vector<graph::GraphMutation> mutations;
  std::vector<PersistedTemporalMutation> temporal;  // samples the statement wrote
  TransactionDependencies dependencies;
  std::optional<cypher::Statement> statement;  // handed back for schema statements
};

// The query engine as the database uses it (binding, planning, execution).
class QueryEngine {
 public:
  virtual ~QueryEngine() = default;
  // Binds against the project's schema; the answer is the read-only flag, or
  // the binder's error (for example a missing capability).
  virtual types::Result<bool> bind(const cypher::Query& query, const ProjectState& project, Capabilities caps) = 0;
  // Runs a statement; with a sink, batches stream to it as they are produced
  // (reads only).
  virtual types::Result<EngineOutput> execute(const EngineCall& call, const execution::ResultSink* stream) = 0;
};

// A broker command's outcome once committed and applied.
struct BrokerSubmission {
  types::Bookmark bookmark;
  broker::BrokerReply reply;
};

// A bounded read of one stream partition.
struct PartitionReadRequest {
  std::string topic;
  types::ProjectId project;
  std::uint64_t start_offset = 0;
  std::uint64_t max_bytes = 0;
  std::uint64_t max_records = 0;
  std::int32_t partition = 0;
};
struct PartitionReadRecord {
  std::uint64_t offset = 0;
  broker::SharedPayloadRecord payload;  // shared with the loader, never copied
};
struct PartitionReadResult {
  std::uint64_t next_offset = 0;
  std::vector<PartitionReadRecord> records;
};

struct DatabaseOptions {
  std::array<std::uint8_t, 16> store_id{};
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(30);
  std::uint64_t max_write_bytes = 64ull << 20;
  std::shared_ptr<WriteAdmission> write_admission;  // none: every write is admitted
  // Where broker message bodies live; none: broker commands fail to apply.
  std::shared_ptr<const storage::SegmentStore> segments;
};

// Three kinds of thread run it. The callers' statement path (execute, dispatch,
// the query engine's run, project lifecycle, SHOW; database_statements.cpp
// and the files of its subjects) reads the published state under a shared
// lock and hands its writes to the write runtime through the commits. The
// writer's pipeline (prepare, validate, reserve, apply; database.cpp) runs on
// the write engine's writer thread: it stages writes on copies of the state
// and publishes each result by a swap under the exclusive lock. The rebuild
// thread (`ResidentRebuilds`, started by the backend's binding) republishes
// the images that publication left behind, as any caller of
// `republish_resident_project` does: it builds and admits holding no lock.
//
// Lock order. A lock is taken only while no lock below it is held:
//   1. semantic_mutex_: a project's automatic semantic set-up (callers);
//   2. apply_mutex_: the writer's pipeline, snapshot installation, the
//      quiesced view of snapshot capture;
//   3. backend_mutex_: the bound execution backend (shared: its readers and
//      staging; exclusive: publication, binding, snapshot installation);
//   4. overlay_mutex_: the staged states with their reservations;
//   5. state_mutex_: the published state;
//   6. the leaves, which never wait for another lock while held:
//      binding_mutex_, embedding_mutex_, decoded_mutex_, parsed_mutex_ and
//      the retired versions' mutex, DeferredDeltas' own and, below it,
//      ResidentRebuilds' own.
// The published state changes only under apply_mutex_ or backend_mutex_
// held exclusively, with state_mutex_ exclusive for the swap itself; so the
// writer reads it under either of the first two without state_mutex_.
class Database final : public MutationStateBackend,
                       public QueryExecutor,
                       public std::enable_shared_from_this<Database> {
 public:
  static std::shared_ptr<Database> create(DatabaseOptions options, DatabaseState state = {});
  ~Database() override;

  // ---- binding
  // Where periodic background work runs: `host(period, tick)` calls `tick`
  // once a period until it returns false. Without a host, a thread of the
  // database's own does.
  using PeriodicHost = std::function<void(std::chrono::milliseconds, std::function<bool()>)>;
  types::Result<void> bind_runtime(std::weak_ptr<WriteRuntimePort> runtime, const PeriodicHost& host = {});
  void bind_query_engine(std::shared_ptr<QueryEngine> engine);

  // ---- the execution backend (execution_binding.cpp)
  // Binds the backend for good, once: pending vector indexes are built on
  // it, every project is made resident and re-pointed at the memory the
  // backend shares, and the device limit of transaction pins is fixed. A
  // second binding is refused before anything changes.
  types::Result<void> bind_execution_backend(std::unique_ptr<execution::ExecutionBackend> backend);
  // Admits the project's current image when its graph is still at
  // `graph_revision`; false when there was nothing to do (no such project,
  // another revision, no backend).
  types::Result<bool> republish_resident_project(const types::ProjectId& project, std::uint64_t graph_revision);
  // Until the rebuilds queued for images that publication left behind have
  // run (each rebuild republishes its project's state as it then is).
  void wait_for_resident_publication();
  // For tests of the writer's path: while held, queued rebuilds wait, so an
  // image left behind stays behind.
  void hold_resident_rebuilds_for_testing(bool held);
  // For tests of the held deltas laid on ahead: while held, they wait for a
  // reader; and a wait until none is queued or being laid on.
  void hold_settle_ahead_for_testing(bool held) { deferred_.hold_ahead_for_testing(held); }
  void wait_settle_ahead_for_testing() { deferred_.wait_ahead_for_testing(); }
  // For tests that pace the rebuilds by a clock of their own.
  ResidentRebuilds& resident_rebuilds_for_testing() { return rebuilds_; }
  // The kind of the first backend ever bound.
  std::optional<execution::BackendKind> backend_kind() const;
  std::uint64_t transaction_device_limit() const;
  // Runs `f` with the bound backend (null when none) while no write can
  // change it.
  template <typename F>
  decltype(auto) with_execution_backend(F&& f) const {
    types::SharedLock lock(backend_mutex_);
    if (backend_) deferred_.settle_all(*backend_);
    return f(static_cast<const execution::ExecutionBackend*>(backend_.get()));
  }

  // ---- statements (the callers' threads; database_statements.cpp)
  types::Result<void> execute_autocommit(QueryRequest request, const QueryEventSink& sink);
  types::Result<void> execute(QueryRequest request, const QueryEventSink& sink) override;
  // The same for an in-process caller that converts the rows itself: the
  // batches of a statement's answer go to `batches` in the engine's values
  // (the result budget accounts each as its rendered event), every other
  // event to `sink`.
  types::Result<void> execute(QueryRequest request, const QueryEventSink& sink, const ResultBatchSink& batches);
  types::Result<types::ProjectId> resolve_project(std::string_view reference) override;
  // The same for a statement already parsed: no second parse.
  types::Result<types::ProjectId> resolve_parsed_project(const std::optional<types::ProjectId>& requested,
                                                         const cypher::Query& query);
  types::Result<types::ProjectId> resolve_statement_project(const std::optional<types::ProjectId>& requested,
                                                            std::string_view query);
  types::Result<types::ProjectId> resolve_project_name(std::string_view name);
  // IMPORT DATASET: fills the dataset's own project through auto-commit
  // statements (dataset_loader.cpp).
  types::Result<void> import_example_dataset(const QueryRequest& request, std::string_view name,
                                             const QueryEventSink& sink);

  // ---- the local text-embedding model and embedding-profile activation
  // (embedding_activation.cpp)
  // Binds the model; rebinding is accepted only with an equal profile.
  types::Result<void> bind_text_embedding(graph::TextEmbeddingRef model);
  graph::TextEmbeddingRef text_embedding() const;
  types::Result<std::optional<EmbeddingActivation>> pending_embedding_profile();
  types::Result<std::optional<graph::EmbeddingProfile>> project_embedding_profile(const types::ProjectId& project);
  types::Result<void> validate_embedding_profile_readiness(const types::ProjectId& project,
                                                           const graph::EmbeddingProfile& profile);
  // Acknowledges and activates a pending activation of the bound model's
  // profile; true when this node took part in one.
  types::Result<bool> maintain_local_artifact_readiness();
  // Makes the bound model's profile the project's, through the log.
  types::Result<void> ensure_embedding_profile_activated(const types::ProjectId& project);
  // With a model bound: the project's automatic semantic indexes exist and
  // hold every node's and relationship's text vector.
  types::Result<void> ensure_automatic_semantic(const types::ProjectId& project);
  // Commits one activation step under a fresh connection identity.
  types::Result<types::Bookmark> commit_control(EmbeddingProfileCommand command, const types::Uuid& request_id);

  // ---- commits (block until the write has an outcome)
  types::Result<CommittedWrite> commit_scoped_with_timeout_from(DatabaseMutation mutation, WriteClass kind,
                                                                std::optional<types::ProjectId> project,
                                                                std::optional<types::Uuid> request_id,
                                                                std::uint8_t admission_class,
                                                                std::chrono::nanoseconds timeout,
                                                                std::uint64_t connection);
  types::Result<types::Bookmark> commit_from(DatabaseMutation mutation, types::ProjectId project,
                                             std::optional<types::Uuid> request_id, std::uint64_t connection,
                                             std::chrono::nanoseconds timeout);

  // ---- the message broker (broker_access.cpp)
  // Commits one broker command as a broker write without a request ID under a
  // fresh connection identity; `timeout_ms` is raised to at least 1.
  types::Result<BrokerSubmission> submit_with_timeout(broker::BrokerCommand command, std::uint32_t timeout_ms);
  types::Result<BrokerSubmission> submit_with_timeout_from(std::uint64_t connection, broker::BrokerCommand command,
                                                           std::uint32_t timeout_ms);
  // A broker administration statement: the command is committed, its reply
  // is not shown; the answer is an empty schema and a summary of 1 update.
  types::Result<void> execute_broker_admin(const QueryRequest& request, broker::BrokerCommand command,
                                           const QueryEventSink& sink);
  types::Result<void> show_queues(const types::ProjectId& project, const types::Uuid& request_id,
                                  const QueryEventSink& sink);
  types::Result<void> show_topics(const types::ProjectId& project, const types::Uuid& request_id,
                                  const QueryEventSink& sink);
  types::Result<void> show_exchanges(const types::ProjectId& project, const types::Uuid& request_id,
                                     const QueryEventSink& sink);
  types::Result<void> show_consumer_lag(const types::ProjectId& project, const types::Uuid& request_id,
                                        const QueryEventSink& sink);
  // Reads stored records of one partition from an offset within both bounds,
  // under one shared hold of the state, segment reads included.
  types::Result<PartitionReadResult> fetch_partition_bounded(const PartitionReadRequest& request);

  // ---- the writer's pipeline (the write engine's writer thread; database.cpp)
  types::Result<WriteCommand> prepare_command(WriteCommand command, std::int64_t commit_time_ms) override;
  types::Result<void> validate_command(const WriteCommand& command) override;
  types::Result<CommandReservation> reserve_command(const WriteCommand& command, std::uint64_t term,
                                                    std::uint64_t position) override;
  types::Result<void> complete_command_reservation(const CommandReservation& reservation, bool discard) override;
  types::Result<MutationApplyResult> apply_mutation(const MutationEntryView& entry) override;
  // A batch's graph writes are staged on one working state: each page
  // another version shares is copied once per batch, not once per write.
  void set_batch_staging(bool on) override;
  // A run of staged graph writes is published as one state, under one
  // exclusive section; anything else is applied entry by entry.
  std::vector<types::Result<MutationApplyResult>> apply_batch(std::span<const MutationEntryView> entries) override;
  // Frees the state the last `apply_batch` replaced and what statements
  // retired since.
  void release_replaced() override;
  types::Bookmark applied_bookmark() override;
  types::Result<DatabaseSnapshot> build_snapshot() override;
  types::Result<void> install_snapshot(const types::Bookmark& bookmark, const DatabaseSnapshot& snapshot) override;

  // ---- inspection
  bool stopped() const noexcept { return stopped_.load(std::memory_order_acquire); }
  // A consistent copy of the current state (shares everything it can).
  DatabaseState state_copy() const;
  const std::array<std::uint8_t, 16>& store_id() const noexcept { return options_.store_id; }
  const std::shared_ptr<const storage::SegmentStore>& segment_store() const noexcept { return options_.segments; }

  // ---- persistence (snapshot_database.cpp)
  // Runs `f` with no mutation able to apply or stage meanwhile: the commit
  // mutex, the overlay, then the state lock for reading. `f` sees the live
  // state and the staged states of ordered commands; it must not block on
  // the write path.
  using QuiescedStateFn = std::function<types::Result<void>(const DatabaseState& live,
                                                            const std::map<std::uint64_t, DatabaseState>& staged)>;
  types::Result<void> with_quiesced_state(const QuiescedStateFn& f);
  std::uint64_t max_write_bytes() const noexcept { return options_.max_write_bytes; }

 private:
  explicit Database(DatabaseOptions options, DatabaseState state);

  struct OrderedReservation {
    types::Uuid token;
    std::optional<Checksum> payload_digest;
    std::optional<Checksum> intent_digest;  // of a staged command with a request id
    std::uint8_t kind = 0;
    std::optional<types::ProjectId> project;
    // Of a staged graph command: what its apply publishes.
    std::shared_ptr<const DeviceImpact> impact;
    // Of a staged graph command, for the batch apply:
    types::Bookmark staged_at;
    std::optional<std::uint64_t> before_revision;  // its project's graph revision before it
    std::shared_ptr<const Bytes> response;         // its answer
    bool replayed = false;                         // answered from a committed request's record
    // Its staged state went on into the next position's (batch staging);
    // its device publication was taken from it first.
    bool folded = false;
    std::optional<PreparedDelta> publication;
    // Kept while batch staging, to stage the run again after a write that
    // failed half-way through the shared working state.
    std::optional<WriteCommand> command;
  };
  static void recycle_kept_command(OrderedReservation& r) noexcept;
  struct StageOutcome {
    std::optional<std::uint64_t> before_revision;
    bool replayed = false;
  };
  // Mutations whose payloads are on their way to the writer thread, or that
  // it decoded last, so that it does not decode them again. Bounded: callers
  // whose writes never arrive (refused on the way) fall out, oldest first.
  static constexpr std::size_t kDecodedSlots = 64;
  struct DecodedPayload {
    Checksum digest{};
    std::shared_ptr<DatabaseMutation> mutation;
    bool from_caller = false;  // built on a committing caller's thread
  };
  types::Result<std::shared_ptr<const DatabaseMutation>> decode_cached(std::span<const std::uint8_t> payload,
                                                                       const Checksum& digest);
  // The cached decoding of this payload, taken out of the cache (or decoded):
  // reserving a graph command is its last reader, and may consume it.
  // `from_caller` tells whether a committing caller built it.
  types::Result<std::shared_ptr<DatabaseMutation>> take_decoded(std::span<const std::uint8_t> payload,
                                                                const Checksum& digest, bool& from_caller);

  // statement handlers (the callers' threads)
  // The parsed form of a statement's text, kept by text (up to kParsedTexts
  // texts of at most kParsedTextBytes) so that a repeated statement is parsed
  // once; a failure to parse is not kept.
  types::Result<std::shared_ptr<const cypher::Query>> parsed_statement(std::string_view text);
  // A statement's entry, for `execute` (with the caller's result budget) and
  // `execute_autocommit` (without): request checks, the parse, the bookmark
  // check, then the dispatch.
  types::Result<void> enter(QueryRequest& request, const QueryEventSink& sink, QueryResultBudget* budget,
                            const ResultBatchSink* batches = nullptr);
  types::Result<void> dispatch(QueryRequest& request, const cypher::Query& query, const QueryEventSink& sink,
                               QueryResultBudget* budget, types::Bookmark entry_bookmark,
                               const ResultBatchSink* batches);
  types::Result<void> create_project(const QueryRequest& request, const std::string& name, bool if_not_exists,
                                     const QueryEventSink& sink, QueryResultBudget* budget);
  types::Result<void> rename_project(const QueryRequest& request, const std::string& name, const std::string& new_name,
                                     const QueryEventSink& sink, QueryResultBudget* budget);
  types::Result<void> drop_project(const QueryRequest& request, const std::string& name, bool if_exists, bool cascade,
                                   const QueryEventSink& sink, QueryResultBudget* budget);
  types::Result<void> show_projects(types::Bookmark entry_bookmark, const types::Uuid& request_id,
                                    const QueryEventSink& sink);
  types::Result<void> show_indexes(const types::ProjectId& project, types::Bookmark entry_bookmark,
                                   const types::Uuid& request_id, const QueryEventSink& sink);
  types::Result<void> show_constraints(const types::ProjectId& project, types::Bookmark entry_bookmark,
                                       const types::Uuid& request_id, const QueryEventSink& sink);
  types::Result<void> check_read_only(const QueryRequest& request, const QueryEventSink& sink);
  // The broker listings and administration statements.
  types::Result<void> dispatch_broker(const QueryRequest& request, const cypher::Statement& statement,
                                      const QueryEventSink& sink);
  types::Result<void> run_query(QueryRequest& request, const cypher::Query& query, bool writes,
                                const QueryEventSink& sink, QueryResultBudget* budget, types::Bookmark entry,
                                const ResultBatchSink* batches);
  types::Result<types::Bookmark> commit_lifecycle(const QueryRequest& request, DatabaseMutation mutation,
                                                  types::ProjectId project);
  types::Result<void> emit_lifecycle_answer(const types::Uuid& request_id, types::Bookmark bookmark,
                                            const QueryEventSink& sink);
  types::Result<void> applied_read_check(types::Bookmark entry, types::Bookmark read);
  types::Result<std::chrono::nanoseconds> remaining_write_time(const QueryRequest& request) const;

  // pipeline and apply (the writer thread)
  types::Result<DatabaseMutation> validate_resolved(const DatabaseState& state, const WriteCommand& command,
                                                    std::uint64_t position);
  // `commit_ms`: the entry's time, which a credential command is checked at.
  // `trial_administrative` false leaves out the trial run of a schema change
  // that has no graph or temporal writes beside it: for a caller that applies
  // it to this very state next, where it fails in the same way.
  types::Result<void> validate_sequencer_mutation(const DatabaseState& state, const DatabaseMutation& mutation,
                                                  std::uint64_t position, std::int64_t commit_ms,
                                                  bool trial_administrative = true);
  // Stages on `state` in place; `touched` is set once `state` may have
  // changed (a failure before that leaves it as it was).
  // The mutation is applied where it lies (see apply_mutation_inner).
  types::Result<StageOutcome> stage_onto(DatabaseState& state, const WriteCommand& command, DatabaseMutation& mutation,
                                         std::uint64_t term, std::uint64_t position,
                                         const std::optional<Checksum>& digest, bool& touched)
      QV_REQUIRES_SHARED(backend_mutex_);
  // The staged state at `last` built again: from the state before its run
  // of folded positions, each of them staged anew from its command.
  types::Result<DatabaseState> restage_run(std::uint64_t last) QV_REQUIRES(overlay_mutex_)
      QV_REQUIRES_SHARED(state_mutex_, backend_mutex_);
  // Whether the staged state at `position` may go on into the next write's.
  bool foldable(std::uint64_t position, const DatabaseState& staged) const QV_REQUIRES(overlay_mutex_)
      QV_REQUIRES_SHARED(backend_mutex_);
  // `response`, when given, receives a broker command's reply (CBOR). The
  // mutation is read in place (its lists may be left sorted, its names and
  // commands moved out), so its owner frees the rest where it chooses.
  types::Result<void> apply_mutation_inner(DatabaseState& state, DatabaseMutation& mutation, std::uint64_t index,
                                           std::int64_t commit_nanos, Bytes* response = nullptr);
  types::Result<MutationApplyResult> apply_locked(const MutationEntryView& entry, DatabaseMutation mutation,
                                                  const std::optional<Checksum>& digest) QV_REQUIRES(apply_mutex_);
  template <typename T>
  types::Result<T> stop_with(types::Error error);
  // An entry the image missed because a republication had lent the backend
  // out of its slot.
  bool lent_backend_missed(const DeviceImpact& impact) const QV_REQUIRES_SHARED(backend_mutex_);
  // The rebuild thread's work for one project: its current state
  // republished; true when it must be tried again.
  bool rebuild_resident_image(const types::ProjectId& project);
  // The rebuild thread's compaction of one project's image: a capture of
  // its state, built holding no lock, becomes the image's base if the image
  // can take it; tried once, whatever happens.
  void compact_resident_image(const types::ProjectId& project);
  // The published state as the writer's pipeline reads it: it changes only
  // under apply_mutex_ (or backend_mutex_ exclusive) with state_mutex_
  // exclusive for the swap, so a holder of apply_mutex_ reads it without
  // state_mutex_, which the analysis cannot express.
  const DatabaseState& published_state() const QV_REQUIRES(apply_mutex_) QV_NO_THREAD_SAFETY_ANALYSIS { return state_; }
  // The state for a holder of state_mutex_, where it is read in a lambda
  // (the analysis does not carry the held locks into one).
  const DatabaseState& locked_state() const QV_REQUIRES_SHARED(state_mutex_) QV_NO_THREAD_SAFETY_ANALYSIS {
    return state_;
  }

  DatabaseOptions options_;
  // Images publication left behind, and the thread that rebuilds them
  // (started when a backend is bound; stopped first when the database goes).
  ResidentRebuilds rebuilds_;
  // Resident deltas held back from the writer's round trip; settled by
  // readers of the image (under the backend lock, shared).
  mutable DeferredDeltas deferred_;
  mutable types::SharedMutex state_mutex_;
  DatabaseState state_ QV_GUARDED_BY(state_mutex_);
  types::Mutex apply_mutex_ QV_ACQUIRED_BEFORE(backend_mutex_);
  types::Mutex overlay_mutex_ QV_ACQUIRED_BEFORE(state_mutex_);
  std::map<std::uint64_t, DatabaseState> staged_states_ QV_GUARDED_BY(overlay_mutex_);
  std::map<std::uint64_t, OrderedReservation> reservations_ QV_GUARDED_BY(overlay_mutex_);
  bool batch_staging_ QV_GUARDED_BY(overlay_mutex_) = false;
  // The state the last staged batch replaced, kept until the writer has
  // answered the batch's callers.
  std::optional<DatabaseState> replaced_ QV_GUARDED_BY(overlay_mutex_);
  types::AdaptiveMutex decoded_mutex_;
  std::deque<DecodedPayload> decoded_ QV_GUARDED_BY(decoded_mutex_);
  static constexpr std::size_t kParsedTexts = 256;
  static constexpr std::size_t kParsedTextBytes = 4096;
  types::AdaptiveMutex parsed_mutex_;
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, std::shared_ptr<const cypher::Query>, TextHash, std::equal_to<>> parsed_
      QV_GUARDED_BY(parsed_mutex_);
  // Project versions whose last reference a statement held: freed by the
  // writer after its next publication, not on the caller's thread, where
  // freeing pages the writer allocated queued on the writer's malloc arena.
  // Shared with the periodic task on a host's timers, which empties it
  // without holding the database alive.
  struct RetiredVersions {
    static constexpr std::size_t kMax = 256;
    types::AdaptiveMutex mutex;
    std::vector<std::shared_ptr<const ProjectState>> versions QV_GUARDED_BY(mutex);
    void free();
    // Statement mutations the writer applied, left for committing callers
    // (or the periodic task) to free: a caller's thread allocated their
    // lists, and freeing them on the writer puts each block back into that
    // thread's malloc arena from outside, which costs both threads.
    std::vector<DatabaseMutation> spent QV_GUARDED_BY(mutex);
    // False when kMax wait already: the writer frees `mutation` itself.
    bool keep_spent(DatabaseMutation& mutation);
    void free_spent();
  };
  std::shared_ptr<RetiredVersions> retired_ = std::make_shared<RetiredVersions>();
  void retire(std::shared_ptr<const ProjectState>& project);
  void free_retired() { retired_->free(); }
  void remember_decoded(const Checksum& digest, std::shared_ptr<DatabaseMutation> mutation, bool from_caller = false);
  std::atomic<bool> stopped_{false};
  types::AdaptiveMutex binding_mutex_;
  std::weak_ptr<WriteRuntimePort> runtime_ QV_GUARDED_BY(binding_mutex_);
  bool runtime_bound_ QV_GUARDED_BY(binding_mutex_) = false;
  std::shared_ptr<QueryEngine> engine_ QV_GUARDED_BY(binding_mutex_);
  mutable types::AdaptiveMutex embedding_mutex_;
  graph::TextEmbeddingRef text_embedding_ QV_GUARDED_BY(embedding_mutex_);
  // Held across a project's automatic semantic set-up, so that it runs once.
  types::Mutex semantic_mutex_ QV_ACQUIRED_BEFORE(apply_mutex_);
  // The bound execution backend (see the lock order above).
  mutable types::SharedMutex backend_mutex_ QV_ACQUIRED_BEFORE(state_mutex_, overlay_mutex_);
  std::unique_ptr<execution::ExecutionBackend> backend_ QV_GUARDED_BY(backend_mutex_);
  std::optional<execution::BackendKind> backend_kind_ QV_GUARDED_BY(backend_mutex_);
  // The backend bound, also while it is lent to a republication: the backend
  // lives as long as the database, and its governor admits statements' rows
  // under the governor's own lock.
  const execution::ExecutionBackend* memory_backend_ QV_GUARDED_BY(backend_mutex_) = nullptr;
  std::uint64_t transaction_device_limit_ QV_GUARDED_BY(backend_mutex_) = 0;
  // Last, so that it stops (and its thread is joined) before anything else
  // goes: a thread left running past the database would outlive it.
  struct TransactionReaper;
  std::unique_ptr<TransactionReaper> reaper_;
};

// The vector changes a statement's graph mutations need: the automatic
// semantic indexes' delta, then each embedding definition's removals and
// upserts for the nodes it touches, stamped with `stamp`.
types::Result<std::vector<graph::ResolvedVectorMutation>> resolve_embedding_mutations(
    const ProjectState& project, std::span<const graph::GraphMutation> mutations, const graph::TextEmbedding* model,
    std::uint64_t stamp);

// An embedding-profile command checked against the state and, on success,
// carried out on it (callers pass a copy when only checking).
types::Result<void> staged_embedding_profile_command(DatabaseState& state, const EmbeddingProfileCommand& command);

}  // namespace qv::server

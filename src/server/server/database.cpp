#include "server/server/database.h"

#include <condition_variable>
#include <thread>

#include "types/blake3_hash.h"

#include "cypher/syntax/parser.h"
#include "graph/store_index/store_index_graph.h"
#include "server/broker/reply_codec.h"
#include "server/server/administration.h"
#include "server/server/conversion.h"
#include "server/server/database_internal.h"
#include "server/server/deflated_payload.h"
#include "types/dcheck.h"
#include "types/fresh_ids.h"
#include "server/server/idempotency.h"
#include "server/server/render.h"
#include "server/server/state_serialization.h"
#include "types/bounded_encoding.h"
#include "types/mutex.h"

namespace qv::server {

using types::Bookmark;
using types::Error;
using types::ErrorCode;
using types::fail;
using types::ProjectId;
using types::Result;

namespace {

// A payload's identity within this process (the decoding cache, reservations
// against the entries they became); never stored. It is the request-intent
// hash, so that a graph write with a request id, whose intent digest hashes
// exactly its payload, hashes the payload once for both.
Checksum payload_digest(std::span<const std::uint8_t> payload) { return intent_keyed_digest(payload); }

// The digest the caller already computed and sent along, else computed here.
template <typename Carrier>
Checksum carried_digest(const Carrier& c) {
  return c.payload_digest ? *c.payload_digest : payload_digest(c.payload);
}

Result<void> command_checks(const WriteCommand& command) {
  if (command.payload.empty()) return fail(ErrorCode::InvalidData, "write mutation payload is empty");
  const auto kind = static_cast<WriteClass>(command.kind);
  const bool project_scoped =
      kind == WriteClass::Graph || kind == WriteClass::Broker || kind == WriteClass::ProjectLifecycle;
  const bool store_wide = kind == WriteClass::Security || kind == WriteClass::EmbeddingProfile;
  if (project_scoped && !command.project) {
    return fail(ErrorCode::InvalidData, "project-scoped mutation is missing project ID");
  }
  if (store_wide && command.project) {
    return fail(ErrorCode::InvalidData, "store-wide mutation carries a project ID");
  }
  return {};
}

Result<std::int64_t> commit_nanos(std::int64_t commit_ms) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(commit_ms, std::int64_t{1'000'000}, &out)) {
    return fail(ErrorCode::InvalidData, "resolved commit time exceeds nanosecond range");
  }
  return out;
}

// The dependency check of a graph write against the project it will change.
Result<void> validate_dependencies(const TransactionDependencies& deps, const ProjectState& project,
                                   std::uint64_t planning_index) {
  for (const auto& [key, observed] : deps.entities) {
    std::optional<std::uint64_t> current;
    if (key.kind == EntityDependency::Kind::Node) {
      if (auto n = project.graph->node(types::NodeId{key.id})) current = n->revision();
    } else {
      if (auto e = project.graph->edge(types::EdgeId{key.id})) current = e->revision();
    }
    bool ok = current ? *current == observed : deps.write_targets.contains(key);
    if (!ok) {
      return fail(Error(ErrorCode::TransactionConflict, "transaction entity changed").with_retryable());
    }
  }
  for (const auto& [stamp, observed] : deps.predicates) {
    auto it = project.predicate_versions->find(stamp);
    bool ok =
        it != project.predicate_versions->end() ? it->second == observed : planning_index >= project.authority_revision;
    if (!ok) return fail(Error(ErrorCode::TransactionConflict, "transaction predicate changed").with_retryable());
  }
  return {};
}

Result<bool> project_has_data(const DatabaseState& state, const ProjectId& id) {
  const ProjectState* p = state.project(id);
  if (!p) return fail(ErrorCode::ProjectNotFound, "project does not exist");
  auto counts = p->graph->live_counts();
  if (counts.nodes > 0 || counts.relationships > 0) return true;
  if (!p->temporal->declarations().empty() || !p->temporal->columns().empty() || !p->temporal->rollups().empty()) {
    return true;
  }
  const auto& idx = *p->indexes;
  if (!idx.entries().empty() || !idx.embeddings().empty() || idx.profile() || !idx.vector_columns().empty()) {
    return true;
  }
  return !state.broker.project_is_empty(id);
}

void set_revision(graph::GraphMutation& m, std::uint64_t index) {
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, graph::mutation::InsertNode> ||
                      std::is_same_v<T, graph::mutation::InsertEdge>) {
          v.input.revision = index;
        } else if constexpr (requires { v.revision; }) {
          v.revision = index;
        }
      },
      m);
}

std::uint64_t saturating_next(std::uint64_t id) { return id == UINT64_MAX ? id : id + 1; }

}  // namespace

// ---------------------------------------------------------------------------
// Construction and binding

// The transaction reaper: no statement opens an explicit transaction, so the
// registry stays empty; the task only watches that the write runtime is
// alive. It belongs to the database and is joined when the database goes.
struct Database::TransactionReaper {
  types::Mutex mutex;
  types::CondVar wake;
  bool stopping QV_GUARDED_BY(mutex) = false;
  std::thread thread;

  // `tick` runs every period; it frees what statements retired, so that
  // nothing retired waits long for a write that may never come.
  TransactionReaper(std::weak_ptr<WriteRuntimePort> runtime, std::function<void()> tick)
      : thread([this, runtime = std::move(runtime), tick = std::move(tick)] {
          types::UniqueLock lock(mutex);
          while (!wake.wait_for(lock, std::chrono::milliseconds(50), [&]() QV_REQUIRES(mutex) { return stopping; })) {
            if (runtime.expired()) return;
            tick();
          }
        }) {}
  ~TransactionReaper() {
    {
      types::LockGuard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    thread.join();
  }
};

Database::Database(DatabaseOptions options, DatabaseState state)
    : options_(std::move(options)), state_(std::move(state)) {
  deferred_.set_rebuilds(&rebuilds_);
  // Under the backend's shared lock, as a reader settles: the backend cannot
  // be swapped or lent out meanwhile, and a publication waits for it.
  deferred_.set_settle_ahead([this](const ProjectId& project) {
    types::SharedLock backend_lock(backend_mutex_);
    if (backend_) deferred_.settle(*backend_, project);
  });
}

// The threads go first: they run on this database's members (the one that
// lays held deltas on ahead may ask for a rebuild).
Database::~Database() {
  deferred_.stop_ahead();
  rebuilds_.stop();
}

std::shared_ptr<Database> Database::create(DatabaseOptions options, DatabaseState state) {
  return std::shared_ptr<Database>(new Database(std::move(options), std::move(state)));
}

Result<void> Database::bind_runtime(std::weak_ptr<WriteRuntimePort> runtime, const PeriodicHost& host) {
  auto strong = runtime.lock();
  if (!strong) return fail(ErrorCode::Cancelled, "write runtime is unavailable");
  if (strong->store_id() != options_.store_id) {
    return fail(ErrorCode::AuthenticationFailed, "database and write-runtime store identities do not match");
  }
  {
    types::LockGuard lock(binding_mutex_);
    if (runtime_bound_) return fail(ErrorCode::InvalidData, "database write runtime is already bound");
    runtime_ = runtime;
    runtime_bound_ = true;
  }
  if (host) {
    // On the host's timers: the task holds neither end alive and ends at the
    // first tick that finds either gone.
    std::weak_ptr<Database> self = weak_from_this();
    host(std::chrono::milliseconds(50), [self, runtime, retired = retired_] {
      retired->free();
      retired->free_spent();
      return !self.expired() && !runtime.expired();
    });
    return {};
  }
  reaper_ = std::make_unique<TransactionReaper>(runtime, [this] {
    free_retired();
    retired_->free_spent();
  });
  return {};
}

void Database::bind_query_engine(std::shared_ptr<QueryEngine> engine) {
  types::LockGuard lock(binding_mutex_);
  engine_ = std::move(engine);
}

DatabaseState Database::state_copy() const {
  types::SharedLock lock(state_mutex_);
  return state_.clone();
}

// ---------------------------------------------------------------------------
// Commits

Result<CommittedWrite> Database::commit_scoped_with_timeout_from(
    DatabaseMutation mutation, WriteClass kind, std::optional<ProjectId> project, std::optional<types::Uuid> request_id,
    std::uint8_t admission_class, std::chrono::nanoseconds timeout, std::uint64_t connection) {
  if (stopped()) return fail(stopped_error());
  Bytes payload = QV_TRY(encode_database_mutation_bounded(mutation, options_.max_write_bytes));
  std::optional<Checksum> digest;
  std::optional<Checksum> intent;
  const bool graph = std::holds_alternative<dbm::Graph>(mutation);
  // A graph write's intent digest is its CBOR's, deflated or not.
  if (graph && request_id) intent = payload_digest(payload);
  payload = deflate_logged_payload(std::move(payload));
  if (graph) {
    // The writer would decode exactly this mutation from the payload (the
    // encoding round-trips): hand it over so that it is not decoded again,
    // and the digests with the command so that it hashes nothing again.
    digest = intent && !is_deflated_payload(payload) ? intent : payload_digest(payload);
    remember_decoded(*digest, std::make_shared<DatabaseMutation>(std::move(mutation)), true);
  }
  const auto deadline = types::MonotonicClock::now() + timeout;
  WriteAdmission::Permit permit;
  if (options_.write_admission) {
    permit = QV_TRY(
        options_.write_admission->try_admit(connection, admission_class, admitted_payload_bytes(payload), deadline));
  }
  std::shared_ptr<WriteRuntimePort> runtime;
  {
    types::LockGuard lock(binding_mutex_);
    if (!runtime_bound_) return fail(ErrorCode::Cancelled, "database write runtime is not bound");
    runtime = runtime_.lock();
  }
  if (!runtime) return fail(ErrorCode::Cancelled, "write runtime is shutting down");
  const auto count = timeout.count() < 0 ? 0 : timeout.count();
  const std::uint64_t timeout_ms = static_cast<std::uint64_t>(count) / 1'000'000;
  WriteRequest request;
  request.command =
      WriteCommand{std::move(payload), 0, project, request_id, static_cast<std::uint8_t>(kind), digest, intent};
  request.timeout_ms = timeout_ms;
  request.connection = connection;
  request.admission_class = admission_class;
  Result<CommittedWrite> committed = runtime->write(std::move(request));
  // The writer answers after reserving, so this write's own mutation is
  // among those freed here.
  retired_->free_spent();
  return committed;
}

Result<Bookmark> Database::commit_from(DatabaseMutation mutation, ProjectId project,
                                       std::optional<types::Uuid> request_id, std::uint64_t connection,
                                       std::chrono::nanoseconds timeout) {
  auto committed = QV_TRY(commit_scoped_with_timeout_from(std::move(mutation), WriteClass::Graph, project, request_id,
                                                          kAdmitStatement, timeout, connection));
  return committed.bookmark;
}

// ---------------------------------------------------------------------------
// Command pipeline

void Database::remember_decoded(const Checksum& digest, std::shared_ptr<DatabaseMutation> mutation, bool from_caller) {
  std::shared_ptr<DatabaseMutation> evicted;  // freed outside the lock
  types::LockGuard lock(decoded_mutex_);
  for (auto& slot : decoded_) {
    if (slot.digest == digest) {
      evicted = std::exchange(slot.mutation, std::move(mutation));
      slot.from_caller = from_caller;
      return;
    }
  }
  if (decoded_.size() == kDecodedSlots) {
    evicted = std::move(decoded_.front().mutation);
    decoded_.pop_front();
  }
  decoded_.push_back(DecodedPayload{digest, std::move(mutation), from_caller});
}

Result<std::shared_ptr<const DatabaseMutation>> Database::decode_cached(std::span<const std::uint8_t> payload,
                                                                        const Checksum& digest) {
  {
    types::LockGuard lock(decoded_mutex_);
    for (const auto& slot : decoded_) {
      if (slot.digest == digest) return slot.mutation;
    }
  }
  auto mutation = std::make_shared<DatabaseMutation>(QV_TRY(decode_database_mutation(payload)));
  remember_decoded(digest, mutation);
  return mutation;
}

Result<std::shared_ptr<DatabaseMutation>> Database::take_decoded(std::span<const std::uint8_t> payload,
                                                                 const Checksum& digest, bool& from_caller) {
  from_caller = false;
  {
    types::LockGuard lock(decoded_mutex_);
    for (auto it = decoded_.begin(); it != decoded_.end(); ++it) {
      if (it->digest == digest) {
        auto mutation = std::move(it->mutation);
        from_caller = it->from_caller;
        decoded_.erase(it);
        return mutation;
      }
    }
  }
  return std::make_shared<DatabaseMutation>(QV_TRY(decode_database_mutation(payload)));
}

Result<WriteCommand> Database::prepare_command(WriteCommand command, std::int64_t commit_time_ms) {
  QV_CHECK(command_checks(command));
  if (!command.payload_digest) command.payload_digest = payload_digest(command.payload);
  auto decoded = QV_TRY(decode_cached(command.payload, *command.payload_digest));
  QV_CHECK(commit_nanos(commit_time_ms));
  // A broker command that carries a time takes the commit time, so that
  // applying it (now or on replay) reads no clock. Other variants carry no
  // such field: their payload stands.
  if (const auto* b = std::get_if<dbm::Broker>(decoded.get()); b && b->command.resolved_time_ms()) {
    DatabaseMutation resolved = *decoded;
    resolve_broker_time(resolved, commit_time_ms);
    command.payload = QV_TRY(encode_database_mutation(resolved));
    command.payload_digest = payload_digest(command.payload);
    command.intent_digest.reset();
  }
  command.commit_time_ms = static_cast<std::uint64_t>(commit_time_ms);
  QV_CHECK(command_checks(command));
  return command;
}

Result<void> Database::validate_sequencer_mutation(const DatabaseState& state, const DatabaseMutation& mutation,
                                                   std::uint64_t position, std::int64_t commit_ms,
                                                   bool trial_administrative) {
  return std::visit(
      [&](const auto& m) -> Result<void> {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, dbm::Security>) {
          // Checked on a copy; the registry that results is dropped.
          QV_CHECK(staged_security_command(*state.security, m.command, position, commit_ms));
          return {};
        } else if constexpr (std::is_same_v<T, dbm::CreateProject>) {
          QV_CHECK(check_project_name(m.display_name));
          if (state.projects.contains(m.id) || state.names.contains(project_name_key(m.display_name))) {
            return fail(ErrorCode::TransactionConflict, "project already exists");
          }
          return {};
        } else if constexpr (std::is_same_v<T, dbm::RenameProject>) {
          QV_CHECK(check_project_name(m.display_name));
          auto it = state.names.find(project_name_key(m.display_name));
          if (it != state.names.end() && it->second != m.id) {
            return fail(ErrorCode::TransactionConflict, "project name already exists");
          }
          if (!state.projects.contains(m.id)) return fail(ErrorCode::ProjectNotFound, "project does not exist");
          return {};
        } else if constexpr (std::is_same_v<T, dbm::DropProject>) {
          if (!state.projects.contains(m.id)) return fail(ErrorCode::ProjectNotFound, "project does not exist");
          if (!m.cascade && QV_TRY(project_has_data(state, m.id))) {
            return fail(ErrorCode::TransactionConflict, "project contains data; DROP PROJECT requires CASCADE");
          }
          return {};
        } else if constexpr (std::is_same_v<T, dbm::Broker>) {
          if (!state.projects.contains(m.command.project())) {
            return fail(ErrorCode::ProjectFenced, "broker mutation references a missing project");
          }
          return state.broker.validate_command(m.command);
        } else if constexpr (std::is_same_v<T, dbm::EmbeddingProfile>) {
          // Checked on a copy; the staged result is dropped.
          DatabaseState copy = state.clone();
          return staged_embedding_profile_command(copy, m.command);
        } else {
          const auto& deps = m.validation.dependencies;
          const std::uint64_t snapshot = m.validation.snapshot.index;
          for (const auto& [k, revision] : deps.entities) {
            if (revision > snapshot) {
              return fail(ErrorCode::ProtocolViolation, "mutation dependency revision exceeds its planning snapshot");
            }
          }
          for (const auto& [k, version] : deps.predicates) {
            if (version > snapshot) {
              return fail(ErrorCode::ProtocolViolation, "mutation dependency revision exceeds its planning snapshot");
            }
          }
          if (snapshot > state.applied.index) {
            return fail(Error(ErrorCode::TransactionConflict, "mutation planning snapshot is ahead of ordered state")
                            .with_retryable());
          }
          const ProjectState* project = state.project(m.project);
          if (!project) return fail(ErrorCode::ProjectFenced, "project does not exist");
          QV_CHECK(validate_dependencies(deps, *project, snapshot));
          const std::int64_t commit = QV_TRY(commit_nanos(commit_ms));
          for (const auto& t : m.temporal) {
            graph::TemporalSample sample = t.sample;
            if (t.uses_commit_time) sample.event_time_nanos = commit;
            QV_CHECK(
                project->temporal->validate_append(graph::entity_kind_code(t.entity_kind), t.target, sample, commit));
          }
          if (m.administrative && (trial_administrative || !m.mutations.empty() || !m.temporal.empty())) {
            // The record may name what the write's own mutations declare
            // (CREATE EMBEDDING's new target property): it is checked on the
            // graph as the write leaves it.
            ProjectState copy = project->clone();
            if (!m.mutations.empty()) {
              auto& graph = make_unique_shared(copy.graph);
              for (const auto& gm : m.mutations) QV_CHECK(graph.apply(gm));
            }
            QV_CHECK(apply_administrative(copy, *m.administrative, commit));
          }
          return {};
        }
      },
      mutation);
}

Result<DatabaseMutation> Database::validate_resolved(const DatabaseState& state, const WriteCommand& command,
                                                     std::uint64_t position) {
  QV_CHECK(command_checks(command));
  auto mutation = QV_TRY(decode_database_mutation(command.payload));
  QV_CHECK(validate_database_envelope(command.kind, command.project, mutation));
  if (state.applied.index == kNoIndex || position != state.applied.index + 1) {
    return fail(Error(ErrorCode::WriteAdmissionFull,
                      "database state is not the predecessor of the reserved local write position")
                    .with_retry_after_ms(1));
  }
  auto digest = QV_TRY(request_intent_digest(mutation));
  if (command.request_id) {
    if (const RequestResultRecord* it = state.request_results->get(*command.request_id)) {
      if (it->intent_digest == digest) return mutation;
      return fail(ErrorCode::ProtocolViolation,
                  "request ID was already committed for a different mutation: the request ID is an idempotency "
                  "key, and every new mutation needs its own fresh UUID (a reused or nil ID fails every write "
                  "after the first)");
    }
  }
  QV_CHECK(commit_nanos(static_cast<std::int64_t>(command.commit_time_ms)));
  QV_CHECK(validate_sequencer_mutation(state, mutation, position, static_cast<std::int64_t>(command.commit_time_ms)));
  return mutation;
}

Result<void> Database::validate_command(const WriteCommand& command) {
  if (stopped()) return fail(stopped_error());
  types::LockGuard apply(apply_mutex_);
  types::SharedLock lock(state_mutex_);
  if (state_.applied.index == kNoIndex) return fail(ErrorCode::Internal, "local write index exhausted");
  QV_CHECK(validate_resolved(state_, command, state_.applied.index + 1));
  return {};
}

Result<Database::StageOutcome> Database::stage_onto(DatabaseState& copy, const WriteCommand& command,
                                                    DatabaseMutation& mutation, std::uint64_t term,
                                                    std::uint64_t position, const std::optional<Checksum>& digest,
                                                    bool& touched) {
  touched = false;
  const auto* graph_write = std::get_if<dbm::Graph>(&mutation);
  if (!graph_write) {
    return fail(ErrorCode::Internal, "only graph and broker mutations may enter the ordered pending-state overlay");
  }
  if (copy.applied.index == kNoIndex || position != copy.applied.index + 1) {
    return fail(Error(ErrorCode::WriteAdmissionFull, "ordered database state is not the reservation predecessor")
                    .with_retry_after_ms(1));
  }
  StageOutcome outcome;
  if (const ProjectState* p = copy.project(graph_write->project)) outcome.before_revision = p->graph->revision();
  if (command.request_id) {
    if (const RequestResultRecord* it = copy.request_results->get(*command.request_id)) {
      if (digest && it->intent_digest == *digest) {
        touched = true;
        copy.applied = Bookmark{term, position};
        copy.last_payload_checksum.reset();
        copy.last_response = it->response;
        QV_CHECK(prune_request_results(copy));
        outcome.replayed = true;
        return outcome;
      }
      return fail(ErrorCode::ProtocolViolation,
                  "request ID was already reserved for a different mutation: the request ID is an idempotency key, "
                  "and every new mutation needs its own fresh UUID (a reused or nil ID fails every write after the "
                  "first)");
    }
  }
  const std::int64_t nanos = QV_TRY(commit_nanos(static_cast<std::int64_t>(command.commit_time_ms)));
  // The staged apply below runs a lone schema change on this same copy, so
  // it is not tried twice (an index build is the costly part).
  QV_CHECK(
      validate_sequencer_mutation(copy, mutation, position, static_cast<std::int64_t>(command.commit_time_ms), false));
  DeviceImpact impact = device_impact(mutation, position, nanos, false);
  touched = true;
  QV_CHECK(apply_mutation_inner(copy, mutation, position, nanos));
  QV_CHECK(populate_vectors(copy, impact, backend_.get()));
  copy.applied = Bookmark{term, position};
  copy.last_payload_checksum.reset();
  copy.last_response = shared_null_response();
  if (command.request_id && digest)
    QV_CHECK(retain_request_result(copy, *command.request_id, *digest, null_response()));
  QV_CHECK(prune_request_results(copy));
  return outcome;
}

bool Database::foldable(std::uint64_t position, const DatabaseState& staged) const {
  auto r = reservations_.find(position);
  if (r == reservations_.end() || !r->second.payload_digest || !r->second.impact || r->second.folded ||
      r->second.impact->kind != DeviceImpact::Kind::Delta || !r->second.command) {
    return false;
  }
  const types::ProjectId& project = r->second.impact->project;
  const ProjectState* p = staged.project(project);
  if (!p) return false;
  // A semantic index may turn its publication into a rebuild from the state
  // at this very position, and a backend that shares the project's memory
  // is re-pointed at that state: both need the state itself.
  if (p->indexes->entry(graph::kSemanticNodes)) return false;
  return !backend_ || !backend_->shared_project_backing(project);
}

Result<DatabaseState> Database::restage_run(std::uint64_t last) {
  std::uint64_t first = last;
  while (first > 0) {
    auto r = reservations_.find(first - 1);
    if (r == reservations_.end() || !r->second.folded) break;
    --first;
  }
  DatabaseState work;
  if (auto s = staged_states_.find(first - 1); first > 0 && s != staged_states_.end()) {
    work = s->second.clone();
  } else if (state_.applied.index != kNoIndex && state_.applied.index + 1 == first) {
    work = state_.clone();
  } else {
    return fail(ErrorCode::CorruptStorage, "ordered graph reservations lost the state their run started from");
  }
  for (std::uint64_t position = first; position <= last; ++position) {
    auto r = reservations_.find(position);
    if (r == reservations_.end() || !r->second.command) {
      return fail(ErrorCode::CorruptStorage, "ordered graph reservation lost its command");
    }
    const WriteCommand& command = *r->second.command;
    DatabaseMutation mutation = QV_TRY(decode_database_mutation(command.payload));
    bool touched = false;
    QV_CHECK(stage_onto(work, command, mutation, r->second.staged_at.term, position, r->second.intent_digest, touched));
  }
  return work;
}

Result<CommandReservation> Database::reserve_command(const WriteCommand& command, std::uint64_t term,
                                                     std::uint64_t position) {
  if (stopped()) return fail(stopped_error());
  QV_CHECK(command_checks(command));
  const Checksum digest_of_payload = carried_digest(command);
  bool from_caller = false;
  auto decoded = QV_TRY(take_decoded(command.payload, digest_of_payload, from_caller));
  const DatabaseMutation& mutation = *decoded;
  QV_CHECK(commit_nanos(static_cast<std::int64_t>(command.commit_time_ms)));
  QV_CHECK(validate_database_envelope(command.kind, command.project, mutation));

  types::LockGuard apply(apply_mutex_);
  types::SharedLock backend(backend_mutex_);  // staging builds pending vector indexes on it
  types::LockGuard overlay(overlay_mutex_);
  types::SharedLock lock(state_mutex_);
  if (reservations_.contains(position)) {
    return fail(ErrorCode::CorruptStorage, "local write position already has an ordered command reservation");
  }
  if (std::holds_alternative<dbm::Graph>(mutation)) {
    const DatabaseState& predecessor = staged_states_.empty() ? state_ : staged_states_.rbegin()->second;
    if (predecessor.applied.index == kNoIndex || predecessor.applied.index + 1 != position) {
      return fail(
          Error(ErrorCode::WriteAdmissionFull, "ordered database state has not reached the next reserved position")
              .with_retry_after_ms(1));
    }
    std::optional<Checksum> digest;
    if (command.request_id) {
      // A graph write's intent digest is its CBOR payload's.
      if (command.intent_digest) {
        digest = *command.intent_digest;
      } else if (is_deflated_payload(command.payload)) {
        digest = QV_TRY(request_intent_digest(mutation));
      } else {
        digest = digest_of_payload;
      }
    }
    // The impact reads the mutation, so it comes before staging consumes it.
    const std::int64_t nanos = *commit_nanos(static_cast<std::int64_t>(command.commit_time_ms));
    auto impact = std::make_shared<DeviceImpact>(device_impact(mutation, position, nanos, true));
    // Nothing else holds the decoding now, so staging consumes it.
    const bool hand_back = from_caller && decoded.use_count() == 1;
    DatabaseMutation owned = decoded.use_count() == 1 ? std::move(*decoded) : DatabaseMutation(*decoded);
    decoded.reset();
    OrderedReservation reservation;
    reservation.token = types::fresh_uuid();
    reservation.payload_digest = digest_of_payload;
    reservation.intent_digest = digest;
    reservation.kind = command.kind;
    reservation.project = command.project;
    reservation.impact = impact;
    reservation.staged_at = Bookmark{term, position};
    // Kept for a later write of the batch to fold onto this one. A batch's
    // first write keeps none when it is large: such a batch is mostly that
    // one write (a client's bulk load), and a second one stages on a copy of
    // its state instead; small writes come many to a batch.
    if (batch_staging_ && !staged_states_.empty()) {
      // Into a recycled buffer, handed back when the reservation goes: a
      // fresh copy of a large payload faults on every page it writes.
      Bytes kept = types::payload_buffer(command.payload.size());
      kept.assign(command.payload.begin(), command.payload.end());
      reservation.command =
          WriteCommand{std::move(kept), command.commit_time_ms, command.project,      command.request_id,
                       command.kind,    command.payload_digest, command.intent_digest};
    }
    const bool fold = batch_staging_ && term != 0 && impact->kind == DeviceImpact::Kind::Delta &&
                      !staged_states_.empty() &&
                      foldable(staged_states_.rbegin()->first, staged_states_.rbegin()->second);
    if (!fold) {
      DatabaseState staged = predecessor.clone();
      bool touched = false;
      StageOutcome outcome = QV_TRY(stage_onto(staged, command, owned, term, position, digest, touched));
      if (term == 0) return fail(ErrorCode::InvalidData, "pipelined command reservation has no write term");
      if (!outcome.replayed) take_inserted_nodes(*impact, owned);
      reservation.before_revision = outcome.before_revision;
      reservation.replayed = outcome.replayed;
      reservation.response = staged.last_response;
      staged_states_.insert_or_assign(position, std::move(staged));
    } else {
      // The previous write's state goes on as this one's: its publication is
      // taken from it now, before this write changes it.
      auto previous = std::prev(staged_states_.end());
      const std::uint64_t previous_position = previous->first;
      OrderedReservation& before = reservations_.at(previous_position);
      DatabaseState work = std::move(previous->second);
      staged_states_.erase(previous);
      before.publication = prepare_delta(*before.impact, before.before_revision, work, before.staged_at);
      bool touched = false;
      Result<StageOutcome> outcome = stage_onto(work, command, owned, term, position, digest, touched);
      if (!outcome) {
        before.publication.reset();
        if (touched) {
          // Failed half-way: the working state is rebuilt without it.
          Result<DatabaseState> rebuilt = restage_run(previous_position);
          if (!rebuilt) return stop_with<CommandReservation>(rebuilt.error());
          work = std::move(*rebuilt);
        }
        staged_states_.emplace(previous_position, std::move(work));
        return fail(std::move(outcome).error());
      }
      before.folded = true;
      if (!outcome->replayed) take_inserted_nodes(*impact, owned);
      reservation.before_revision = outcome->before_revision;
      reservation.replayed = outcome->replayed;
      reservation.response = work.last_response;
      staged_states_.emplace(position, std::move(work));
    }
    const auto token = reservation.token;
    reservations_.insert_or_assign(position, std::move(reservation));
    if (hand_back) (void)retired_->keep_spent(owned);
    return CommandReservation{term, position, token, true};
  }
  if (!reservations_.empty()) {
    return fail(Error(ErrorCode::WriteAdmissionFull, "ordered graph mutations are still awaiting local application")
                    .with_retry_after_ms(1));
  }
  QV_CHECK(validate_resolved(state_, command, position));
  if (term == 0) return fail(ErrorCode::InvalidData, "owned command reservation has no write term");
  const auto token = types::fresh_uuid();
  OrderedReservation owned;
  owned.token = token;
  owned.kind = command.kind;
  owned.project = command.project;
  reservations_.insert_or_assign(position, std::move(owned));
  return CommandReservation{term, position, token, false};
}

Result<void> Database::complete_command_reservation(const CommandReservation& reservation, bool discard) {
  if (!reservation.token) return {};
  types::LockGuard apply(apply_mutex_);
  types::LockGuard overlay(overlay_mutex_);
  auto it = reservations_.find(reservation.position);
  if (it == reservations_.end() || it->second.token != *reservation.token) return {};
  if (discard && reservation.pipelined) {
    // Every later staged command builds on the discarded one.
    for (auto& kept : reservations_) recycle_kept_command(kept.second);
    reservations_.clear();
    staged_states_.clear();
  } else {
    recycle_kept_command(it->second);
    reservations_.erase(it);
    staged_states_.erase(reservation.position);
  }
  return {};
}

Result<void> Database::with_quiesced_state(const QuiescedStateFn& f) {
  types::LockGuard apply(apply_mutex_);
  types::LockGuard overlay(overlay_mutex_);
  types::SharedLock lock(state_mutex_);
  return f(state_, staged_states_);
}

Bookmark Database::applied_bookmark() {
  types::SharedLock lock(state_mutex_);
  return state_.applied;
}

// ---------------------------------------------------------------------------
// Effects by kind

Result<void> Database::apply_mutation_inner(DatabaseState& state, DatabaseMutation& mutation, std::uint64_t index,
                                            std::int64_t commit_time_nanos, Bytes* response) {
  return std::visit(
      [&](auto& m) -> Result<void> {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, dbm::Broker>) {
          if (!state.projects.contains(m.command.project())) {
            return fail(ErrorCode::ProjectFenced, "broker mutation references a missing project");
          }
          if (!options_.segments) {
            return fail(ErrorCode::Internal, "broker payload segment store is not configured");
          }
          broker::BrokerReply reply = QV_TRY(state.broker.apply(std::move(m.command), *options_.segments));
          if (response) *response = broker::encode_broker_reply(reply);
          return {};
        } else if constexpr (std::is_same_v<T, dbm::EmbeddingProfile>) {
          return staged_embedding_profile_command(state, m.command);
        } else if constexpr (std::is_same_v<T, dbm::Security>) {
          // The entry's time in milliseconds, truncated toward zero.
          CredentialRegistry registry =
              QV_TRY(staged_security_command(*state.security, m.command, index, commit_time_nanos / 1'000'000));
          state.security = std::make_shared<const SecurityState>(SecurityState{std::move(registry)});
          return {};
        } else if constexpr (std::is_same_v<T, dbm::CreateProject>) {
          QV_CHECK(check_project_name(m.display_name));
          auto key = project_name_key(m.display_name);
          if (state.projects.contains(m.id) || state.names.contains(key)) {
            return fail(ErrorCode::TransactionConflict, "project already exists");
          }
          auto project = std::make_shared<ProjectState>();
          project->id = m.id;
          project->display_name = m.display_name;
          project->authority_revision = index;
          state.names.emplace(std::move(key), m.id);
          state.projects.emplace(m.id, std::move(project));
          return {};
        } else if constexpr (std::is_same_v<T, dbm::RenameProject>) {
          QV_CHECK(check_project_name(m.display_name));
          auto key = project_name_key(m.display_name);
          auto taken = state.names.find(key);
          if (taken != state.names.end() && taken->second != m.id) {
            return fail(ErrorCode::TransactionConflict, "project name already exists");
          }
          ProjectState* project = state.project_mut(m.id);
          if (!project) return fail(ErrorCode::ProjectNotFound, "project does not exist");
          state.names.erase(project_name_key(project->display_name));
          project->display_name = m.display_name;
          state.names.insert_or_assign(std::move(key), m.id);
          return {};
        } else if constexpr (std::is_same_v<T, dbm::DropProject>) {
          if (!m.cascade) {
            if (QV_TRY(project_has_data(state, m.id))) {
              return fail(ErrorCode::CorruptStorage, "committed non-cascade project drop targets non-empty data");
            }
          }
          auto it = state.projects.find(m.id);
          if (it == state.projects.end()) return fail(ErrorCode::ProjectNotFound, "project does not exist");
          QV_CHECK(state.broker.drop_project(m.id));
          state.names.erase(project_name_key(it->second->display_name));
          state.projects.erase(it);
          return {};
        } else {
          ProjectState* project = state.project_mut(m.project);
          if (!project) return fail(ErrorCode::ProjectFenced, "project does not exist");
          auto& graph = make_unique_shared(project->graph);
          graph::IndexCatalog* indexes = nullptr;
          for (auto& gm : m.mutations) {
            set_revision(gm, index);
            if (auto* insert = std::get_if<graph::mutation::InsertNode>(&gm)) {
              project->next_node_id = std::max(project->next_node_id, saturating_next(insert->input.id.value));
            } else if (auto* edge = std::get_if<graph::mutation::InsertEdge>(&gm)) {
              project->next_edge_id = std::max(project->next_edge_id, saturating_next(edge->input.id.value));
            }
            if (!indexes) indexes = &make_unique_shared(project->indexes);
            // The indexes need only the node a mutation writes; the store
            // reads the mutation in place and leaves it to its owner.
            const auto node_write = graph::node_write_of(gm);
            if (node_write) {
              QV_CHECK(
                  indexes->before_graph_apply(graph::StoreIndexGraph(graph), node_write->first, node_write->second));
            }
            QV_CHECK(graph.apply_in_place(gm));
            if (node_write) {
              QV_CHECK(
                  indexes->after_graph_apply(graph::StoreIndexGraph(graph), node_write->first, node_write->second));
            }
          }
          if (!m.temporal.empty()) {
            auto& temporal = make_unique_shared(project->temporal);
            for (auto& t : m.temporal) {
              t.sample.sequence_index = index;
              if (t.uses_commit_time) t.sample.event_time_nanos = commit_time_nanos;
              QV_CHECK(temporal.append(graph::entity_kind_code(t.entity_kind), t.target, t.sample, commit_time_nanos));
            }
          }
          if (m.administrative) {
            if (auto* embedding = std::get_if<admin::CreateEmbedding>(&*m.administrative)) {
              for (auto& row : embedding->rows) row.version = index;
            }
            QV_CHECK(apply_administrative(*project, *m.administrative, commit_time_nanos));
          }
          if (!m.vectors.empty()) {
            for (auto& v : m.vectors) v.revision = index;
            QV_CHECK(make_unique_shared(project->indexes).apply_vector_mutations(m.vectors));
          }
          if (!project->predicate_versions->empty()) {
            for (auto& [stamp, version] : make_unique_shared(project->predicate_versions)) version = index;
          }
          project->authority_revision = index;
          refresh_optimizer_statistics(*project);
          return {};
        }
      },
      mutation);
}

// ---------------------------------------------------------------------------
// Apply

template <typename T>
Result<T> Database::stop_with(Error error) {
  stopped_.store(true, std::memory_order_release);
  return fail(std::move(error));
}

Result<MutationApplyResult> Database::apply_mutation(const MutationEntryView& entry) {
  if (stopped()) return fail(stopped_error());
  // A command staged under this exact payload was decoded, checked and run
  // when it was reserved; its staged state is installed without decoding.
  const Checksum digest_of_payload = carried_digest(entry);
  {
    types::LockGuard apply(apply_mutex_);
    std::optional<std::optional<Checksum>> staged_intent;
    {
      types::LockGuard overlay(overlay_mutex_);
      auto r = reservations_.find(entry.bookmark.index);
      if (r != reservations_.end() && r->second.payload_digest == digest_of_payload && r->second.kind == entry.kind &&
          r->second.project == entry.project && staged_states_.contains(entry.bookmark.index)) {
        staged_intent = r->second.intent_digest;
      }
    }
    if (staged_intent && commit_nanos(entry.commit_time_ms)) {
      return apply_locked(entry, DatabaseMutation{}, *staged_intent);
    }
  }
  auto mutation = QV_TRY(decode_database_mutation(entry.payload));
  QV_CHECK(commit_nanos(entry.commit_time_ms));
  std::optional<Checksum> digest;
  if (entry.request_id) digest = QV_TRY(request_intent_digest(mutation));
  QV_CHECK(validate_database_envelope(entry.kind, entry.project, mutation));

  types::LockGuard apply(apply_mutex_);
  return apply_locked(entry, std::move(mutation), digest);
}

Result<MutationApplyResult> Database::apply_locked(const MutationEntryView& entry, DatabaseMutation mutation,
                                                   const std::optional<Checksum>& digest) {
  types::UniqueLock backend(backend_mutex_);
  // Taken before the state's lock, as everywhere, though only the staged
  // state below reads what it guards.
  types::UniqueLock overlay(overlay_mutex_);
  types::UniqueLock lock(state_mutex_);
  const std::uint64_t index = entry.bookmark.index;
  const std::uint64_t applied = state_.applied.index;
  if (index < applied) {
    if (entry.request_id) {
      if (const RequestResultRecord* it = state_.request_results->get(*entry.request_id)) {
        return MutationApplyResult{*it->response, true};
      }
    }
    return MutationApplyResult{null_response(), true};
  }
  if (index == applied) {
    if (state_.last_payload_checksum != entry.checksum) {
      return stop_with<MutationApplyResult>(
          Error(ErrorCode::CorruptStorage, "database mutation differs at an applied local write index"));
    }
    return MutationApplyResult{*state_.last_response, true};
  }
  if (index != (applied == kNoIndex ? applied : applied + 1)) {
    return stop_with<MutationApplyResult>(
        Error(ErrorCode::CorruptStorage, "database mutation apply has a local write-index gap"));
  }
  static constexpr Checksum kZeroDigest{};
  const Checksum intent = digest.value_or(kZeroDigest);
  if (entry.request_id) {
    if (const RequestResultRecord* it = state_.request_results->get(*entry.request_id)) {
      if (it->intent_digest != intent) {
        return stop_with<MutationApplyResult>(
            Error(ErrorCode::CorruptStorage, "committed request ID refers to a different mutation intent"));
      }
      Bytes response = *it->response;
      state_.applied = entry.bookmark;
      if (backend_) backend_->advance_bookmark(entry.bookmark);
      state_.last_payload_checksum = entry.checksum;
      state_.last_response = std::make_shared<const Bytes>(response);
      if (auto pruned = prune_request_results(state_); !pruned) return stop_with<MutationApplyResult>(pruned.error());
      return MutationApplyResult{std::move(response), true};
    }
  }
  // A state staged ahead for this index.
  std::optional<DatabaseState> staged;
  std::shared_ptr<const DeviceImpact> staged_impact;
  {
    auto r = reservations_.find(index);
    if (r != reservations_.end() && r->second.payload_digest) {
      if (*r->second.payload_digest != payload_digest(entry.payload)) {
        return stop_with<MutationApplyResult>(
            Error(ErrorCode::CorruptStorage, "ordered graph reservation differs from committed mutation intent"));
      }
      auto s = staged_states_.find(index);
      if (s == staged_states_.end()) {
        return stop_with<MutationApplyResult>(
            Error(ErrorCode::CorruptStorage, "ordered graph reservation lost its staged canonical state"));
      }
      if (s->second.applied != entry.bookmark) {
        return stop_with<MutationApplyResult>(
            Error(ErrorCode::CorruptStorage, "ordered graph reservation bookmark differs from committed mutation"));
      }
      staged = std::move(s->second);
      staged_states_.erase(s);
      staged_impact = r->second.impact;
    }
  }
  overlay.unlock();
  // Both callers refused an entry whose time does not convert.
  QV_DCHECK(commit_nanos(entry.commit_time_ms).has_value());
  const std::int64_t nanos = *commit_nanos(entry.commit_time_ms);
  if (!staged) QV_CHECK(validate_sequencer_mutation(state_, mutation, index, nanos / 1'000'000));
  DeviceImpact computed;
  if (!staged_impact) computed = device_impact(mutation, index, nanos, backend_ != nullptr);
  const DeviceImpact& impact = staged_impact ? *staged_impact : computed;
  const std::optional<ProjectId> exclusive = exclusive_project(state_, impact);

  // The apply step: any failure from here on is a broken invariant. It runs
  // under the locks held here, which the analysis does not follow into it.
  const DatabaseState& current = locked_state();
  execution::ExecutionBackend* const bound = backend_.get();
  auto step = [&]() -> Result<DatabaseState> {
    DatabaseState next;
    Bytes response;
    if (staged) {
      next = std::move(*staged);
      response = *next.last_response;
    } else {
      next = current.clone();
      response = null_response();
      QV_CHECK(apply_mutation_inner(next, mutation, index, nanos, &response));
      QV_CHECK(populate_vectors(next, impact, bound));
    }
    if (response.size() > kMaxDurableResponse) {
      return fail(ErrorCode::CorruptStorage, "committed mutation response exceeds the durable result bound");
    }
    next.applied = entry.bookmark;
    next.last_payload_checksum = entry.checksum;
    next.last_response = std::make_shared<const Bytes>(response);
    if (!staged && entry.request_id) QV_CHECK(retain_request_result(next, *entry.request_id, intent, response));
    QV_CHECK(prune_request_results(next));
    return next;
  };
  auto next = types::catch_panic(step);
  if (!next) return stop_with<MutationApplyResult>(next.error());
  Bytes response = *next->last_response;
  if (!publish_resident(backend_.get(), impact, state_, *next, entry.bookmark, exclusive, &deferred_) ||
      lent_backend_missed(impact)) {
    rebuilds_.request(impact.project, past_delta_bound(impact, *next));
  }
  // The replaced version is freed after the locks are released: readers
  // wait for this section, not for the pages it drops.
  DatabaseState replaced = std::exchange(state_, std::move(*next));
  lock.unlock();
  backend.unlock();
  free_retired();
  return MutationApplyResult{std::move(response), false};
}

void Database::retire(std::shared_ptr<const ProjectState>& project) {
  // Only the sole owner can know that dropping it frees the version; a count
  // above one may be stale, and then whoever drops last frees it as before.
  if (!project || project.use_count() != 1) {
    project.reset();
    return;
  }
  types::UniqueLock lock(retired_->mutex);
  if (retired_->versions.size() >= RetiredVersions::kMax) {
    lock.unlock();
    project.reset();
    return;
  }
  retired_->versions.push_back(std::move(project));
}

void Database::RetiredVersions::free() {
  std::vector<std::shared_ptr<const ProjectState>> dropped;
  {
    types::LockGuard lock(mutex);
    dropped.swap(versions);
  }
}

bool Database::RetiredVersions::keep_spent(DatabaseMutation& mutation) {
  types::LockGuard lock(mutex);
  if (spent.size() >= kMax) return false;
  spent.push_back(std::move(mutation));
  return true;
}

void Database::RetiredVersions::free_spent() {
  std::vector<DatabaseMutation> dropped;
  {
    types::LockGuard lock(mutex);
    if (spent.empty()) return;
    dropped.swap(spent);
  }
}

void Database::recycle_kept_command(OrderedReservation& r) noexcept {
  if (r.command) types::recycle_payload(std::move(r.command->payload));
}

void Database::set_batch_staging(bool on) {
  types::LockGuard overlay(overlay_mutex_);
  batch_staging_ = on;
}

std::vector<Result<MutationApplyResult>> Database::apply_batch(std::span<const MutationEntryView> entries) {
  std::vector<Result<MutationApplyResult>> out;
  if (entries.empty()) return out;
  auto fail_all = [&](const Error& e) {
    out.clear();
    for (std::size_t i = 0; i < entries.size(); ++i) out.push_back(fail(e));
    return out;
  };
  auto stop_all = [&](std::string_view message) {
    stopped_.store(true, std::memory_order_release);
    return fail_all(Error(ErrorCode::CorruptStorage, std::string(message)));
  };
  if (stopped()) return fail_all(stopped_error());
  std::vector<Checksum> digests;
  digests.reserve(entries.size());
  for (const MutationEntryView& e : entries) digests.push_back(carried_digest(e));

  types::UniqueLock apply(apply_mutex_);
  // A run staged by consecutive reservations is published as one state;
  // anything else (owned commands, entries staged apart) entry by entry.
  bool staged_run = true;
  bool any_folded = false;
  {
    types::LockGuard overlay(overlay_mutex_);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const MutationEntryView& e = entries[i];
      auto r = reservations_.find(e.bookmark.index);
      const bool staged = r != reservations_.end() && r->second.payload_digest == digests[i] &&
                          r->second.kind == e.kind && r->second.project == e.project && r->second.response &&
                          r->second.staged_at == e.bookmark && !e.request_id == !r->second.intent_digest &&
                          (r->second.folded || staged_states_.contains(e.bookmark.index)) &&
                          commit_nanos(e.commit_time_ms).has_value();
      if (r != reservations_.end() && r->second.folded) any_folded = true;
      if (!staged || (i > 0 && e.bookmark.index != entries[i - 1].bookmark.index + 1)) staged_run = false;
    }
    if (staged_run && reservations_.at(entries.back().bookmark.index).folded) staged_run = false;
  }
  if (!staged_run) {
    // A folded reservation has no state of its own to apply alone.
    if (any_folded) {
      return stop_all("ordered graph reservation lost its staged canonical state");
    }
    apply.unlock();
    return MutationStateBackend::apply_batch(entries);
  }

  // The published state changes only under the apply lock or the backend's
  // exclusive lock, both held here, so it is read without its own lock; that
  // is taken for the swap alone. Readers that hold it meanwhile delay nothing,
  // and writers' brief looks at it do not park behind the publication.
  types::UniqueLock backend(backend_mutex_);
  types::UniqueLock overlay(overlay_mutex_);
  const DatabaseState& published = published_state();
  if (published.applied.index == kNoIndex || entries.front().bookmark.index != published.applied.index + 1) {
    return stop_all("database mutation apply has a local write-index gap");
  }
  const std::uint64_t last = entries.back().bookmark.index;
  auto final_state = staged_states_.find(last);
  // A staged run ends in a reservation that was not folded, so its state is kept.
  QV_DCHECK(final_state != staged_states_.end());
  if (final_state->second.applied != entries.back().bookmark) {
    return stop_all("ordered graph reservation bookmark differs from committed mutation");
  }
  out.reserve(entries.size());
  for (const MutationEntryView& e : entries) {
    OrderedReservation& r = reservations_.at(e.bookmark.index);
    if (r.response->size() > kMaxDurableResponse) {
      return stop_all("committed mutation response exceeds the durable result bound");
    }
    out.push_back(MutationApplyResult{*r.response, r.replayed});
    const DeviceImpact& impact = *r.impact;
    if (!backend_) {
      if (lent_backend_missed(impact)) {
        rebuilds_.request(impact.project, r.folded ? r.publication && r.publication->past_bound
                                                   : past_delta_bound(impact, staged_states_.at(e.bookmark.index)));
      }
      continue;
    }
    // Whether a reader may still hold the project's image is decided against
    // the published state.
    const std::optional<types::ProjectId> exclusive = exclusive_project(published, impact);
    bool followed = true;
    bool past_bound = false;
    if (r.folded) {
      // A folded write without a publication taken from it is missing from
      // the image.
      followed = r.publication && publish_prepared(backend_.get(), *r.publication, exclusive, &deferred_);
      past_bound = r.publication && r.publication->past_bound;
    } else {
      DatabaseState& staged = staged_states_.at(e.bookmark.index);
      followed = publish_resident(backend_.get(), impact, r.before_revision, staged, e.bookmark, exclusive, &deferred_);
      past_bound = !followed && past_delta_bound(impact, staged);
    }
    if (!followed) rebuilds_.request(impact.project, past_bound);
  }
  DatabaseState next = std::move(final_state->second);
  next.last_payload_checksum = entries.back().checksum;
  for (const MutationEntryView& e : entries) {
    if (auto r = reservations_.find(e.bookmark.index); r != reservations_.end()) {
      recycle_kept_command(r->second);
      reservations_.erase(r);
    }
    staged_states_.erase(e.bookmark.index);
  }
  // The replaced version waits for `release_replaced`: the writer calls it
  // once the batch is answered, so freeing it is off every caller's round
  // trip. One left from a batch nobody released goes now, after the locks.
  types::UniqueLock lock(state_mutex_);
  std::optional<DatabaseState> older = std::exchange(replaced_, std::exchange(state_, std::move(next)));
  lock.unlock();
  overlay.unlock();
  backend.unlock();
  return out;
}

void Database::release_replaced() {
  std::optional<DatabaseState> replaced;
  {
    types::LockGuard overlay(overlay_mutex_);
    replaced.swap(replaced_);
  }
  replaced.reset();
  free_retired();
}

Result<DatabaseSnapshot> Database::build_snapshot() {
  types::SharedLock lock(state_mutex_);
  return DatabaseSnapshot{std::make_shared<const DatabaseState>(state_.clone()), state_.applied};
}

Result<void> Database::install_snapshot(const Bookmark& bookmark, const DatabaseSnapshot& snapshot) {
  if (!snapshot.state) return fail(ErrorCode::InvalidData, "snapshot has no state");
  if (snapshot.state->applied != bookmark || snapshot.bookmark != bookmark) {
    return fail(ErrorCode::CorruptStorage, "database checkpoint state length or bookmark is invalid");
  }
  if (!snapshot.validated) QV_CHECK(validate_database_state(*snapshot.state));
  types::LockGuard apply(apply_mutex_);
  {
    // A state already past the snapshot stays: installing would lose writes.
    types::SharedLock current(state_mutex_);
    if (state_.applied.index > bookmark.index) return {};
  }
  {
    // Staged states were built on the state being replaced.
    types::LockGuard overlay(overlay_mutex_);
    if (!reservations_.empty()) {
      return fail(ErrorCode::CorruptStorage, "cannot install a snapshot over ordered command reservations");
    }
    staged_states_.clear();
  }
  {
    types::LockGuard decoded(decoded_mutex_);
    decoded_.clear();
  }
  types::UniqueLock backend(backend_mutex_);
  types::UniqueLock lock(state_mutex_);
  DatabaseState next = snapshot.state->clone();
  deferred_.drop_all();
  if (backend_) {
    QV_CHECK(replace_resident_projects(*backend_, next));
    rebuilds_.settled_all();
  }
  state_ = std::move(next);
  return {};
}

}  // namespace qv::server

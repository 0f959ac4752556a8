#include "server/server/database.h"

#include <condition_variable>
#include <thread>

#include <blake3.h>

#include "cypher/syntax/parser.h"
#include "graph/store_index/store_index_graph.h"
#include "server/broker/reply_codec.h"
#include "server/server/administration.h"
#include "server/server/conversion.h"
#include "server/server/fresh_ids.h"
#include "server/server/idempotency.h"
#include "server/server/render.h"
#include "server/server/state_serialization.h"
#include "types/bounded_encoding.h"
#include "types/variant_index.h"

namespace qv::server {

using types::Bookmark;
using types::Error;
using types::ErrorCode;
using types::fail;
using types::ProjectId;
using types::Result;

namespace {

constexpr std::uint64_t kNoIndex = UINT64_MAX;

Error stopped_error() { return Error(ErrorCode::CorruptStorage, std::string(kStoppedMessage)); }

Checksum payload_digest(std::span<const std::uint8_t> payload) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, payload.data(), payload.size());
  Checksum out{};
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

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

namespace st = cypher::stmt;

// Adding a statement or clause kind must be a decision here, in dispatch and in
// dispatch_broker: whether it writes, and where it runs.
static_assert(std::variant_size_v<cypher::Statement> == 33, "route the new statement kind");
static_assert(std::variant_size_v<cypher::Clause> == 21, "decide whether the new clause kind writes");

bool clauses_write(const std::vector<cypher::Clause>& clauses) {
  for (const auto& c : clauses) {
    const bool writes = std::visit(
        [](const auto& clause) {
          using T = std::decay_t<decltype(clause)>;
          namespace cl = cypher::clause;
          return types::is_one_of<T, cl::Create, cl::Merge, cl::Set, cl::Remove, cl::Delete>;
        },
        c);
    if (writes) return true;
  }
  return false;
}

// Every statement kind writes except the read-only listings and checks; a
// query writes when one of its clauses does.
bool statement_writes(const cypher::Query& query) {
  return std::visit(
      [](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, st::Query>) {
          if (clauses_write(s.body.clauses)) return true;
          for (const auto& u : s.body.unions) {
            if (clauses_write(u.body)) return true;
          }
          return false;
        } else {
          return !types::is_one_of<T, st::ShowProjects, st::ShowTopics, st::ShowQueues, st::ShowExchanges,
                                   st::ShowConsumerLag, st::CheckReadOnly, st::ShowIndexes, st::ShowConstraints>;
        }
      },
      query.statement);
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
    bool ok = it != project.predicate_versions->end() ? it->second == observed
                                                      : planning_index >= project.authority_revision;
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
        if constexpr (std::is_same_v<T, graph::mutation::InsertNode> || std::is_same_v<T, graph::mutation::InsertEdge>) {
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
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::thread thread;

  // `tick` runs every period; it frees what statements retired, so that
  // nothing retired waits long for a write that may never come.
  TransactionReaper(std::weak_ptr<WriteRuntimePort> runtime, std::function<void()> tick)
      : thread([this, runtime = std::move(runtime), tick = std::move(tick)] {
          std::unique_lock lock(mutex);
          while (!wake.wait_for(lock, std::chrono::milliseconds(50), [&] { return stopping; })) {
            if (runtime.expired()) return;
            tick();
          }
        }) {}
  ~TransactionReaper() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    thread.join();
  }
};

Database::Database(DatabaseOptions options, DatabaseState state)
    : options_(std::move(options)), state_(std::move(state)) {}

Database::~Database() = default;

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
    std::lock_guard lock(binding_mutex_);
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
      return !self.expired() && !runtime.expired();
    });
    return {};
  }
  reaper_ = std::make_unique<TransactionReaper>(runtime, [this] { free_retired(); });
  return {};
}

void Database::bind_query_engine(std::shared_ptr<QueryEngine> engine) {
  std::lock_guard lock(binding_mutex_);
  engine_ = std::move(engine);
}

DatabaseState Database::state_copy() const {
  std::shared_lock lock(state_mutex_);
  return state_.clone();
}

// ---------------------------------------------------------------------------
// Commits

Result<CommittedWrite> Database::commit_scoped_with_timeout_from(DatabaseMutation mutation, WriteClass kind,
                                                                 std::optional<ProjectId> project,
                                                                 std::optional<types::Uuid> request_id,
                                                                 std::uint8_t admission_class,
                                                                 std::chrono::nanoseconds timeout,
                                                                 std::uint64_t connection) {
  if (stopped()) return fail(stopped_error());
  Bytes payload = QV_TRY(encode_database_mutation_bounded(mutation, options_.max_write_bytes));
  std::optional<Checksum> digest;
  std::optional<Checksum> intent;
  if (std::holds_alternative<dbm::Graph>(mutation)) {
    // The writer would decode exactly this mutation from the payload (the
    // encoding round-trips): hand it over so that it is not decoded again,
    // and the digests with the command so that it hashes nothing again.
    digest = payload_digest(payload);
    if (request_id) intent = QV_TRY(request_intent_digest(mutation, payload));
    remember_decoded(*digest, std::make_shared<DatabaseMutation>(std::move(mutation)));
  }
  const auto deadline = types::MonotonicClock::now() + timeout;
  WriteAdmission::Permit permit;
  if (options_.write_admission) {
    permit = QV_TRY(options_.write_admission->try_admit(connection, admission_class, payload.size(), deadline));
  }
  std::shared_ptr<WriteRuntimePort> runtime;
  {
    std::lock_guard lock(binding_mutex_);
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
  return runtime->write(std::move(request));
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

void Database::remember_decoded(const Checksum& digest, std::shared_ptr<DatabaseMutation> mutation) {
  std::shared_ptr<DatabaseMutation> evicted;  // freed outside the lock
  std::lock_guard lock(decoded_mutex_);
  for (auto& slot : decoded_) {
    if (slot.digest == digest) {
      evicted = std::exchange(slot.mutation, std::move(mutation));
      return;
    }
  }
  if (decoded_.size() == kDecodedSlots) {
    evicted = std::move(decoded_.front().mutation);
    decoded_.pop_front();
  }
  decoded_.push_back(DecodedPayload{digest, std::move(mutation)});
}

Result<std::shared_ptr<const DatabaseMutation>> Database::decode_cached(std::span<const std::uint8_t> payload,
                                                                      const Checksum& digest) {
  {
    std::lock_guard lock(decoded_mutex_);
    for (const auto& slot : decoded_) {
      if (slot.digest == digest) return slot.mutation;
    }
  }
  auto mutation = std::make_shared<DatabaseMutation>(QV_TRY(decode_database_mutation(payload)));
  remember_decoded(digest, mutation);
  return mutation;
}

Result<std::shared_ptr<DatabaseMutation>> Database::take_decoded(std::span<const std::uint8_t> payload,
                                                               const Checksum& digest) {
  {
    std::lock_guard lock(decoded_mutex_);
    for (auto it = decoded_.begin(); it != decoded_.end(); ++it) {
      if (it->digest == digest) {
        auto mutation = std::move(it->mutation);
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
            QV_CHECK(project->temporal->validate_append(graph::entity_kind_code(t.entity_kind), t.target, sample,
                                                        commit));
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
  std::lock_guard apply(apply_mutex_);
  std::shared_lock lock(state_mutex_);
  if (state_.applied.index == kNoIndex) return fail(ErrorCode::Internal, "local write index exhausted");
  QV_CHECK(validate_resolved(state_, command, state_.applied.index + 1));
  return {};
}

Result<Database::StageOutcome> Database::stage_onto(DatabaseState& copy, const WriteCommand& command,
                                                   DatabaseMutation mutation, std::uint64_t term,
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
  QV_CHECK(validate_sequencer_mutation(copy, mutation, position, static_cast<std::int64_t>(command.commit_time_ms),
                                       false));
  DeviceImpact impact = device_impact(mutation, position, nanos, false);
  touched = true;
  QV_CHECK(apply_mutation_inner(copy, std::move(mutation), position, nanos));
  QV_CHECK(populate_vectors(copy, impact, backend_.get()));
  copy.applied = Bookmark{term, position};
  copy.last_payload_checksum.reset();
  copy.last_response = shared_null_response();
  if (command.request_id && digest) QV_CHECK(retain_request_result(copy, *command.request_id, *digest, null_response()));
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
    QV_CHECK(stage_onto(work, command, std::move(mutation), r->second.staged_at.term, position,
                        r->second.intent_digest, touched));
  }
  return work;
}

Result<CommandReservation> Database::reserve_command(const WriteCommand& command, std::uint64_t term,
                                                     std::uint64_t position) {
  if (stopped()) return fail(stopped_error());
  QV_CHECK(command_checks(command));
  const Checksum digest_of_payload = carried_digest(command);
  auto decoded = QV_TRY(take_decoded(command.payload, digest_of_payload));
  const DatabaseMutation& mutation = *decoded;
  QV_CHECK(commit_nanos(static_cast<std::int64_t>(command.commit_time_ms)));
  QV_CHECK(validate_database_envelope(command.kind, command.project, mutation));

  std::lock_guard apply(apply_mutex_);
  std::shared_lock backend(backend_mutex_);  // staging builds pending vector indexes on it
  std::shared_lock lock(state_mutex_);
  std::lock_guard overlay(overlay_mutex_);
  if (reservations_.contains(position)) {
    return fail(ErrorCode::CorruptStorage, "local write position already has an ordered command reservation");
  }
  if (std::holds_alternative<dbm::Graph>(mutation)) {
    const DatabaseState& predecessor = staged_states_.empty() ? state_ : staged_states_.rbegin()->second;
    if (predecessor.applied.index == kNoIndex || predecessor.applied.index + 1 != position) {
      return fail(Error(ErrorCode::WriteAdmissionFull,
                        "ordered database state has not reached the next reserved position")
                      .with_retry_after_ms(1));
    }
    std::optional<Checksum> digest;
    if (command.request_id) {
      digest = command.intent_digest ? *command.intent_digest : QV_TRY(request_intent_digest(mutation, command.payload));
    }
    // The impact reads the mutation, so it comes before staging consumes it.
    const std::int64_t nanos = *commit_nanos(static_cast<std::int64_t>(command.commit_time_ms));
    auto impact = std::make_shared<const DeviceImpact>(device_impact(mutation, position, nanos, true));
    // Nothing else holds the decoding now, so staging consumes it.
    DatabaseMutation owned = decoded.use_count() == 1 ? std::move(*decoded) : DatabaseMutation(*decoded);
    OrderedReservation reservation;
    reservation.token = fresh_uuid();
    reservation.payload_digest = digest_of_payload;
    reservation.intent_digest = digest;
    reservation.kind = command.kind;
    reservation.project = command.project;
    reservation.impact = impact;
    reservation.staged_at = Bookmark{term, position};
    if (batch_staging_) {
      // Into a recycled buffer, handed back when the reservation goes: a
      // fresh copy of a large payload faults on every page it writes.
      Bytes kept = types::payload_buffer(command.payload.size());
      kept.assign(command.payload.begin(), command.payload.end());
      reservation.command = WriteCommand{std::move(kept), command.commit_time_ms, command.project, command.request_id,
                                         command.kind, command.payload_digest, command.intent_digest};
    }
    const bool fold = batch_staging_ && term != 0 && impact->kind == DeviceImpact::Kind::Delta &&
                      !staged_states_.empty() &&
                      foldable(staged_states_.rbegin()->first, staged_states_.rbegin()->second);
    if (!fold) {
      DatabaseState staged = predecessor.clone();
      bool touched = false;
      StageOutcome outcome = QV_TRY(stage_onto(staged, command, std::move(owned), term, position, digest, touched));
      if (term == 0) return fail(ErrorCode::InvalidData, "pipelined command reservation has no write term");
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
      Result<StageOutcome> outcome = stage_onto(work, command, std::move(owned), term, position, digest, touched);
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
      reservation.before_revision = outcome->before_revision;
      reservation.replayed = outcome->replayed;
      reservation.response = work.last_response;
      staged_states_.emplace(position, std::move(work));
    }
    const auto token = reservation.token;
    reservations_.insert_or_assign(position, std::move(reservation));
    return CommandReservation{term, position, token, true};
  }
  if (!reservations_.empty()) {
    return fail(Error(ErrorCode::WriteAdmissionFull, "ordered graph mutations are still awaiting local application")
                    .with_retry_after_ms(1));
  }
  QV_CHECK(validate_resolved(state_, command, position));
  if (term == 0) return fail(ErrorCode::InvalidData, "owned command reservation has no write term");
  const auto token = fresh_uuid();
  OrderedReservation owned;
  owned.token = token;
  owned.kind = command.kind;
  owned.project = command.project;
  reservations_.insert_or_assign(position, std::move(owned));
  return CommandReservation{term, position, token, false};
}

Result<void> Database::complete_command_reservation(const CommandReservation& reservation, bool discard) {
  if (!reservation.token) return {};
  std::lock_guard apply(apply_mutex_);
  std::lock_guard overlay(overlay_mutex_);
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
  std::lock_guard apply(apply_mutex_);
  std::lock_guard overlay(overlay_mutex_);
  std::shared_lock lock(state_mutex_);
  return f(state_, staged_states_);
}

Bookmark Database::applied_bookmark() {
  std::shared_lock lock(state_mutex_);
  return state_.applied;
}

// ---------------------------------------------------------------------------
// Effects by kind

Result<void> Database::apply_mutation_inner(DatabaseState& state, DatabaseMutation mutation, std::uint64_t index,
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
          CredentialRegistry registry = QV_TRY(staged_security_command(*state.security, m.command, index,
                                                                       commit_time_nanos / 1'000'000));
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
            // The indexes need only the node a mutation writes, so the
            // mutation itself moves into the store.
            const auto node_write = graph::node_write_of(gm);
            if (node_write) {
              QV_CHECK(indexes->before_graph_apply(graph::StoreIndexGraph(graph), node_write->first, node_write->second));
            }
            QV_CHECK(graph.apply(std::move(gm)));
            if (node_write) {
              QV_CHECK(indexes->after_graph_apply(graph::StoreIndexGraph(graph), node_write->first, node_write->second));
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
    std::lock_guard apply(apply_mutex_);
    std::optional<std::optional<Checksum>> staged_intent;
    {
      std::lock_guard overlay(overlay_mutex_);
      auto r = reservations_.find(entry.bookmark.index);
      if (r != reservations_.end() && r->second.payload_digest == digest_of_payload &&
          r->second.kind == entry.kind && r->second.project == entry.project &&
          staged_states_.contains(entry.bookmark.index)) {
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

  std::lock_guard apply(apply_mutex_);
  return apply_locked(entry, std::move(mutation), digest);
}

Result<MutationApplyResult> Database::apply_locked(const MutationEntryView& entry, DatabaseMutation mutation,
                                                   const std::optional<Checksum>& digest) {
  std::unique_lock backend(backend_mutex_);
  std::unique_lock lock(state_mutex_);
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
    std::lock_guard overlay(overlay_mutex_);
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
  const std::int64_t nanos = *commit_nanos(entry.commit_time_ms);
  if (!staged) QV_CHECK(validate_sequencer_mutation(state_, mutation, index, nanos / 1'000'000));
  DeviceImpact computed;
  if (!staged_impact) computed = device_impact(mutation, index, nanos, backend_ != nullptr);
  const DeviceImpact& impact = staged_impact ? *staged_impact : computed;
  const std::optional<ProjectId> exclusive = exclusive_project(state_, impact);

  // The apply step: any failure from here on is a broken invariant.
  auto step = [&]() -> Result<DatabaseState> {
    DatabaseState next;
    Bytes response;
    if (staged) {
      next = std::move(*staged);
      response = *next.last_response;
    } else {
      next = state_.clone();
      response = null_response();
      QV_CHECK(apply_mutation_inner(next, std::move(mutation), index, nanos, &response));
      QV_CHECK(populate_vectors(next, impact, backend_.get()));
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
  publish_resident(backend_.get(), impact, state_, *next, entry.bookmark, exclusive, &deferred_);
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
  std::unique_lock lock(retired_->mutex);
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
    std::lock_guard lock(mutex);
    dropped.swap(versions);
  }
}

void Database::recycle_kept_command(OrderedReservation& r) noexcept {
  if (r.command) types::recycle_payload(std::move(r.command->payload));
}

void Database::set_batch_staging(bool on) {
  std::lock_guard overlay(overlay_mutex_);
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

  std::unique_lock apply(apply_mutex_);
  // A run staged by consecutive reservations is published as one state;
  // anything else (owned commands, entries staged apart) entry by entry.
  bool staged_run = true;
  bool any_folded = false;
  {
    std::lock_guard overlay(overlay_mutex_);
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
  std::unique_lock backend(backend_mutex_);
  std::unique_lock overlay(overlay_mutex_);
  if (state_.applied.index == kNoIndex || entries.front().bookmark.index != state_.applied.index + 1) {
    return stop_all("database mutation apply has a local write-index gap");
  }
  const std::uint64_t last = entries.back().bookmark.index;
  auto final_state = staged_states_.find(last);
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
    if (!backend_) continue;
    // Whether a reader may still hold the project's image is decided against
    // the published state.
    const DeviceImpact& impact = *r.impact;
    const std::optional<types::ProjectId> exclusive = exclusive_project(state_, impact);
    if (r.folded) {
      if (r.publication) publish_prepared(backend_.get(), *r.publication, exclusive, &deferred_);
    } else {
      publish_resident(backend_.get(), impact, r.before_revision, staged_states_.at(e.bookmark.index), e.bookmark,
                       exclusive, &deferred_);
    }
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
  std::unique_lock lock(state_mutex_);
  std::optional<DatabaseState> older = std::exchange(replaced_, std::exchange(state_, std::move(next)));
  lock.unlock();
  overlay.unlock();
  backend.unlock();
  return out;
}

void Database::release_replaced() {
  std::optional<DatabaseState> replaced;
  {
    std::lock_guard overlay(overlay_mutex_);
    replaced.swap(replaced_);
  }
  replaced.reset();
  free_retired();
}

Result<DatabaseSnapshot> Database::build_snapshot() {
  std::shared_lock lock(state_mutex_);
  return DatabaseSnapshot{std::make_shared<const DatabaseState>(state_.clone()), state_.applied};
}

Result<void> Database::install_snapshot(const Bookmark& bookmark, const DatabaseSnapshot& snapshot) {
  if (!snapshot.state) return fail(ErrorCode::InvalidData, "snapshot has no state");
  if (snapshot.state->applied != bookmark || snapshot.bookmark != bookmark) {
    return fail(ErrorCode::CorruptStorage, "database checkpoint state length or bookmark is invalid");
  }
  if (!snapshot.validated) QV_CHECK(validate_database_state(*snapshot.state));
  std::lock_guard apply(apply_mutex_);
  {
    // A state already past the snapshot stays: installing would lose writes.
    std::shared_lock current(state_mutex_);
    if (state_.applied.index > bookmark.index) return {};
  }
  {
    // Staged states were built on the state being replaced.
    std::lock_guard overlay(overlay_mutex_);
    if (!reservations_.empty()) {
      return fail(ErrorCode::CorruptStorage, "cannot install a snapshot over ordered command reservations");
    }
    staged_states_.clear();
  }
  {
    std::lock_guard decoded(decoded_mutex_);
    decoded_.clear();
  }
  std::unique_lock backend(backend_mutex_);
  std::unique_lock lock(state_mutex_);
  DatabaseState next = snapshot.state->clone();
  deferred_.drop_all();
  if (backend_) QV_CHECK(replace_resident_projects(*backend_, next));
  state_ = std::move(next);
  return {};
}

// ---------------------------------------------------------------------------
// Statements

Result<void> Database::execute(QueryRequest request, const QueryEventSink& sink) {
  QueryResultBudget budget(request.limits);
  QueryEventSink wrapped = [&](QueryStreamEvent event) -> Result<void> {
    QV_CHECK(budget.observe(event));
    if (auto* summary = event.get_if<SummaryEvent>()) budget.finish_summary(*summary);
    return sink(std::move(event));
  };
  QV_CHECK(request.validate());
  const auto query = QV_TRY(parsed_statement(request.query));
  if (stopped()) return fail(stopped_error());
  Bookmark entry = applied_bookmark();
  if (request.bookmark && request.bookmark->index > entry.index) {
    return fail(Error(ErrorCode::StaleLocalRead, "required bookmark is not applied on the receiving node").with_retryable());
  }
  return dispatch(request, *query, wrapped, &budget, entry);
}

Result<void> Database::execute_autocommit(QueryRequest request, const QueryEventSink& sink) {
  QV_CHECK(request.validate());
  const auto query = QV_TRY(parsed_statement(request.query));
  if (stopped()) return fail(stopped_error());
  Bookmark entry = applied_bookmark();
  if (request.bookmark && request.bookmark->index > entry.index) {
    return fail(Error(ErrorCode::StaleLocalRead, "required bookmark is not applied on the receiving node").with_retryable());
  }
  return dispatch(request, *query, sink, nullptr, entry);
}

Result<std::shared_ptr<const cypher::Query>> Database::parsed_statement(std::string_view text) {
  const bool keep = text.size() <= kParsedTextBytes;
  if (keep) {
    std::lock_guard lock(parsed_mutex_);
    if (auto it = parsed_.find(text); it != parsed_.end()) return it->second;
  }
  // Parsed outside the lock: other statements need not wait for it.
  auto query = std::make_shared<const cypher::Query>(QV_TRY(cypher::parser::parse(text)));
  if (keep) {
    std::lock_guard lock(parsed_mutex_);
    // Dropped whole when full: a workload of more distinct texts pays one
    // parse per statement, as it would without the cache.
    if (parsed_.size() >= kParsedTexts) parsed_.clear();
    parsed_.emplace(std::string(text), query);
  }
  return query;
}

Result<ProjectId> Database::resolve_project_name(std::string_view name) {
  std::shared_lock lock(state_mutex_);
  auto it = state_.names.find(project_name_key(name));
  if (it == state_.names.end()) return fail(ErrorCode::ProjectNotFound, "project does not exist");
  return it->second;
}

Result<ProjectId> Database::resolve_statement_project(const std::optional<ProjectId>& requested,
                                                      std::string_view text) {
  if (requested) {
    std::shared_lock lock(state_mutex_);
    if (!state_.projects.contains(*requested)) return fail(ErrorCode::ProjectNotFound, "project does not exist");
    return *requested;
  }
  auto query = QV_TRY(cypher::parser::parse(text));
  if (!query.project) return fail(ErrorCode::ProjectNotFound, "query does not select a project");
  return resolve_project_name(*query.project);
}

Result<ProjectId> Database::resolve_parsed_project(const std::optional<ProjectId>& requested,
                                                   const cypher::Query& query) {
  if (requested) {
    std::shared_lock lock(state_mutex_);
    if (!state_.projects.contains(*requested)) return fail(ErrorCode::ProjectNotFound, "project does not exist");
    return *requested;
  }
  if (!query.project) return fail(ErrorCode::ProjectNotFound, "query does not select a project");
  return resolve_project_name(*query.project);
}

Result<ProjectId> Database::resolve_project(std::string_view reference) {
  if (stopped()) return fail(stopped_error());
  if (auto id = types::Uuid::parse(reference)) {
    std::shared_lock lock(state_mutex_);
    if (state_.projects.contains(ProjectId{*id})) return ProjectId{*id};
  }
  return resolve_project_name(reference);
}

Result<void> Database::dispatch(QueryRequest& request, const cypher::Query& query, const QueryEventSink& sink,
                                QueryResultBudget* budget, Bookmark entry) {
  const bool writes = statement_writes(query);
  auto& statement = query.statement;
  return std::visit(
      [&](const auto& s) -> Result<void> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (types::is_one_of<T, st::Query, st::CreateIndex, st::CreateConstraint, st::RebuildIndex,
                                       st::DropIndex, st::DropConstraint, st::AlterTemporalProperty,
                                       st::CreateRollup, st::CreateEmbedding>) {
          return run_query(request, query, writes, sink, budget, entry);
        } else if constexpr (std::is_same_v<T, st::CreateProject>) {
          return create_project(request, s.name, s.if_not_exists, sink, budget);
        } else if constexpr (std::is_same_v<T, st::ShowProjects>) {
          return show_projects(entry, request.request_id, sink);
        } else if constexpr (std::is_same_v<T, st::ImportDataset>) {
          return import_example_dataset(request, s.name, sink);
        } else if constexpr (std::is_same_v<T, st::CheckReadOnly>) {
          return check_read_only(request, sink);
        } else if constexpr (std::is_same_v<T, st::ShowIndexes>) {
          const ProjectId project = QV_TRY(resolve_statement_project(request.project_id, request.query));
          QV_CHECK(ensure_automatic_semantic(project));
          return show_indexes(project, entry, request.request_id, sink);
        } else if constexpr (std::is_same_v<T, st::ShowConstraints>) {
          return show_constraints(QV_TRY(resolve_statement_project(request.project_id, request.query)), entry,
                                  request.request_id, sink);
        } else if constexpr (std::is_same_v<T, st::RenameProject>) {
          return rename_project(request, s.name, s.new_name, sink, budget);
        } else if constexpr (std::is_same_v<T, st::DropProject>) {
          return drop_project(request, s.name, s.if_exists, s.cascade, sink, budget);
        } else {
          static_assert(types::is_one_of<T, st::ShowTopics, st::ShowQueues, st::ShowExchanges, st::ShowConsumerLag,
                                         st::CreateTopic, st::AlterTopicRetention, st::DropTopic, st::ClearTopic,
                                         st::CreateQueue, st::AlterQueueRetention, st::DropQueue, st::PurgeQueue,
                                         st::CreateExchange, st::DropExchange, st::BindQueue, st::UnbindQueue>,
                        "route the new statement kind");
          return dispatch_broker(request, statement, sink);
        }
      },
      statement);
}

Result<std::chrono::nanoseconds> Database::remaining_write_time(const QueryRequest& request) const {
  if (request.cancellation.is_cancelled()) {
    return fail(ErrorCode::Cancelled, "query was cancelled before write admission");
  }
  if (!request.deadline) return options_.request_timeout;
  auto now = types::MonotonicClock::now();
  if (*request.deadline <= now) {
    return fail(Error(ErrorCode::DeadlineExceeded, "query deadline expired before write admission").with_retryable());
  }
  return std::min<std::chrono::nanoseconds>(*request.deadline - now, options_.request_timeout);
}

Result<Bookmark> Database::commit_lifecycle(const QueryRequest& request, DatabaseMutation mutation, ProjectId project) {
  auto timeout = QV_TRY(remaining_write_time(request));
  auto committed = QV_TRY(commit_scoped_with_timeout_from(std::move(mutation), WriteClass::ProjectLifecycle, project,
                                                          request.request_id, kAdmitStatement, timeout,
                                                          request.connection));
  return committed.bookmark;
}

namespace {

SummaryEvent lifecycle_summary(const types::Uuid& request_id, Bookmark bookmark) {
  SummaryEvent s;
  s.request_id = request_id;
  s.bookmark = bookmark;
  s.statistics.updates = 1;
  return s;
}

// A write's answer must fit the caller's limits before the write commits:
// the answer is measured with the largest bookmark it could carry.
Result<void> precheck_lifecycle_answer(const QueryResultBudget* budget, const types::Uuid& request_id) {
  if (!budget) return {};
  QueryResultBudget probe = *budget;
  QV_CHECK(probe.observe(SchemaEvent{request_id, {}}));
  return probe.observe(lifecycle_summary(request_id, Bookmark{UINT64_MAX, UINT64_MAX}));
}

// A failure after the commit says that the write took effect, so that the
// caller does not run it again.
Error committed_anyway(const Error& e, Bookmark bookmark) {
  Error out(e.code(), fmt::format("{}; the write was committed at bookmark (term {}, index {})", e.message(),
                                  bookmark.term, bookmark.index));
  if (e.retry_after_ms()) return std::move(out).with_retry_after_ms(*e.retry_after_ms());
  return std::move(out).with_retryable(e.retryable());
}

}  // namespace

Result<void> Database::emit_lifecycle_answer(const types::Uuid& request_id, Bookmark bookmark,
                                             const QueryEventSink& sink) {
  QV_CHECK(sink(SchemaEvent{request_id, {}}));
  return sink(lifecycle_summary(request_id, bookmark));
}

Result<void> Database::create_project(const QueryRequest& request, const std::string& name, bool if_not_exists,
                                      const QueryEventSink& sink, QueryResultBudget* budget) {
  const auto key = project_name_key(name);
  {
    std::shared_lock lock(state_mutex_);
    if (state_.names.contains(key)) {
      if (!if_not_exists) return fail(ErrorCode::TransactionConflict, "project name already exists");
      Bookmark applied = state_.applied;
      lock.unlock();
      return emit_lifecycle_answer(request.request_id, applied, sink);
    }
  }
  const ProjectId id = derive_project_id(options_.store_id, request.request_id);
  QV_CHECK(precheck_lifecycle_answer(budget, request.request_id));
  auto bookmark = QV_TRY(commit_lifecycle(request, dbm::CreateProject{id, name}, id));
  if (auto r = emit_lifecycle_answer(request.request_id, bookmark, sink); !r) return fail(committed_anyway(r.error(), bookmark));
  return {};
}

Result<void> Database::rename_project(const QueryRequest& request, const std::string& name,
                                      const std::string& new_name, const QueryEventSink& sink,
                                      QueryResultBudget* budget) {
  ProjectId id;
  {
    std::shared_lock lock(state_mutex_);
    auto it = state_.names.find(project_name_key(name));
    if (it == state_.names.end()) return fail(ErrorCode::ProjectNotFound, "project does not exist");
    id = it->second;
    if (state_.names.contains(project_name_key(new_name))) {
      return fail(ErrorCode::TransactionConflict, "project name already exists");
    }
  }
  QV_CHECK(precheck_lifecycle_answer(budget, request.request_id));
  auto bookmark = QV_TRY(commit_lifecycle(request, dbm::RenameProject{id, new_name}, id));
  if (auto r = emit_lifecycle_answer(request.request_id, bookmark, sink); !r) return fail(committed_anyway(r.error(), bookmark));
  return {};
}

Result<void> Database::drop_project(const QueryRequest& request, const std::string& name, bool if_exists,
                                    bool cascade, const QueryEventSink& sink, QueryResultBudget* budget) {
  std::optional<ProjectId> id;
  {
    std::shared_lock lock(state_mutex_);
    auto it = state_.names.find(project_name_key(name));
    if (it != state_.names.end()) id = it->second;
  }
  if (!id) {
    if (!if_exists) return fail(ErrorCode::ProjectNotFound, "project does not exist");
    return emit_lifecycle_answer(request.request_id, applied_bookmark(), sink);
  }
  QV_CHECK(precheck_lifecycle_answer(budget, request.request_id));
  auto bookmark = QV_TRY(commit_lifecycle(request, dbm::DropProject{*id, cascade}, *id));
  if (auto r = emit_lifecycle_answer(request.request_id, bookmark, sink); !r) return fail(committed_anyway(r.error(), bookmark));
  return {};
}

Result<void> Database::applied_read_check(Bookmark entry, Bookmark read) {
  if (std::pair(read.term, read.index) <= std::pair(entry.term, entry.index)) return {};
  if (stopped()) return fail(stopped_error());
  if (applied_bookmark().index < read.index) {
    return fail(Error(ErrorCode::StaleLocalRead, "required bookmark is not applied on the receiving node")
                    .with_retry_after_ms(10));
  }
  return {};
}

Result<void> Database::show_projects(Bookmark entry, const types::Uuid& request_id, const QueryEventSink& sink) {
  std::vector<TypedValue> ids;
  std::vector<TypedValue> names;
  Bookmark read;
  {
    std::shared_lock lock(state_mutex_);
    for (const auto& [id, project] : state_.projects) {
      ids.emplace_back(id.to_string());
      names.emplace_back(project->display_name);
    }
    read = state_.applied;
  }
  QV_CHECK(applied_read_check(entry, read));
  QV_CHECK(sink(SchemaEvent{request_id, {QueryColumn{"project_id", "STRING", false},
                                         QueryColumn{"display_name", "STRING", false}}}));
  const std::uint64_t rows = ids.size();
  QV_CHECK(sink(BatchEvent{request_id, 0, rows,
                           {BatchColumn{"project_id", "STRING", std::move(ids)},
                            BatchColumn{"display_name", "STRING", std::move(names)}}}));
  SummaryEvent summary;
  summary.request_id = request_id;
  summary.bookmark = read;
  summary.statistics.rows = rows;
  return sink(std::move(summary));
}

namespace {

// The backend a read may use: only one whose image of the project is at the
// snapshot's bookmark and graph revision, so a stale image is never read.
execution::ExecutionBackend* resident_in_step(execution::ExecutionBackend* backend, const types::ProjectId& id,
                                              const ProjectState& project, Bookmark snapshot) {
  if (!backend) return nullptr;
  const auto bookmark = backend->resident_bookmark(id);
  if (!bookmark || bookmark->term != snapshot.term || bookmark->index != snapshot.index) return nullptr;
  const auto revision = backend->resident_graph_revision(id);
  if (!revision || *revision != project.graph->revision()) return nullptr;
  return backend;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Result<void> Database::show_indexes(const ProjectId& project_id, Bookmark entry, const types::Uuid& request_id,
                                    const QueryEventSink& sink) {
  std::vector<graph::IndexStatus> rows;
  Bookmark read;
  {
    std::shared_lock lock(state_mutex_);
    const ProjectState* project = state_.project(project_id);
    if (!project) return fail(ErrorCode::ProjectNotFound, "project does not exist");
    rows = project->indexes->statuses();
    read = state_.applied;
  }
  QV_CHECK(applied_read_check(entry, read));
  QV_CHECK(sink(SchemaEvent{request_id,
                            {QueryColumn{"name", "STRING", false}, QueryColumn{"kind", "STRING", false},
                             QueryColumn{"state", "STRING", false}, QueryColumn{"diagnostic", "STRING", true}}}));
  BatchColumn names{"name", "STRING", {}}, kinds{"kind", "STRING", {}}, states{"state", "STRING", {}},
      diagnostics{"diagnostic", "STRING", {}};
  for (auto& row : rows) {
    names.values.emplace_back(std::move(row.name));
    kinds.values.emplace_back(upper(graph::graph_index_kind_name(row.kind)));
    states.values.emplace_back(upper(graph::derived_index_state_name(row.state)));
    diagnostics.values.push_back(row.diagnostic ? TypedValue(std::move(*row.diagnostic)) : TypedValue());
  }
  const std::uint64_t count = rows.size();
  QV_CHECK(sink(BatchEvent{request_id, 0, count, {std::move(names), std::move(kinds), std::move(states),
                                                  std::move(diagnostics)}}));
  SummaryEvent summary;
  summary.request_id = request_id;
  summary.bookmark = read;
  summary.statistics.rows = count;
  return sink(std::move(summary));
}

Result<void> Database::show_constraints(const ProjectId& project_id, Bookmark entry, const types::Uuid& request_id,
                                        const QueryEventSink& sink) {
  std::vector<graph::ConstraintDescription> rows;
  Bookmark read;
  {
    std::shared_lock lock(state_mutex_);
    const ProjectState* project = state_.project(project_id);
    if (!project) return fail(ErrorCode::ProjectNotFound, "project does not exist");
    rows = QV_TRY(project->indexes->constraint_definitions(graph::StoreIndexGraph(*project->graph)));
    read = state_.applied;
  }
  QV_CHECK(applied_read_check(entry, read));
  QV_CHECK(sink(SchemaEvent{request_id,
                            {QueryColumn{"name", "STRING", false}, QueryColumn{"label", "STRING", false},
                             QueryColumn{"property", "STRING", false}}}));
  BatchColumn names{"name", "STRING", {}}, labels{"label", "STRING", {}}, properties{"property", "STRING", {}};
  for (auto& row : rows) {
    names.values.emplace_back(std::move(row.name));
    labels.values.emplace_back(std::move(row.label));
    properties.values.emplace_back(std::move(row.property));
  }
  const std::uint64_t count = rows.size();
  QV_CHECK(sink(BatchEvent{request_id, 0, count, {std::move(names), std::move(labels), std::move(properties)}}));
  SummaryEvent summary;
  summary.request_id = request_id;
  summary.bookmark = read;
  summary.statistics.rows = count;
  return sink(std::move(summary));
}

Result<void> Database::check_read_only(const QueryRequest& request, const QueryEventSink& sink) {
  auto it = request.parameters.find("statement");
  if (it == request.parameters.end() || !it->second.is_string()) {
    return fail(ErrorCode::InvalidData, "CHECK READ ONLY requires string parameter $statement");
  }
  const auto& text = it->second.get_ref<const std::string&>();
  auto project_id = QV_TRY(resolve_statement_project(request.project_id, text));
  std::shared_ptr<QueryEngine> engine;
  {
    std::lock_guard lock(binding_mutex_);
    engine = engine_;
  }
  std::shared_ptr<const ProjectState> project;
  Bookmark bookmark;
  {
    std::shared_lock lock(state_mutex_);
    auto p = state_.projects.find(project_id);
    if (p == state_.projects.end()) return fail(ErrorCode::ProjectNotFound, "project does not exist");
    project = p->second;
    bookmark = state_.applied;
  }
  auto checked = QV_TRY(cypher::parser::parse(text));
  if (!engine) return fail(ErrorCode::Internal, "query engine is not bound");
  bool read_only = QV_TRY(engine->bind(checked, *project, Capabilities{}));
  if (!read_only) return fail(ErrorCode::InvalidData, "statement is not read-only");
  QV_CHECK(sink(SchemaEvent{request.request_id, {}}));
  SummaryEvent summary;
  summary.request_id = request.request_id;
  summary.bookmark = bookmark;
  return sink(std::move(summary));
}

Result<void> Database::run_query(QueryRequest& request, const cypher::Query& query, bool writes,
                                 const QueryEventSink& sink, QueryResultBudget* budget, Bookmark entry) {
  const ProjectId project_id = QV_TRY(resolve_parsed_project(request.project_id, query));
  QV_CHECK(ensure_automatic_semantic(project_id));
  if (std::holds_alternative<cypher::stmt::CreateEmbedding>(query.statement)) {
    QV_CHECK(ensure_embedding_profile_activated(project_id));
  }
  std::shared_ptr<QueryEngine> engine;
  {
    std::lock_guard lock(binding_mutex_);
    engine = engine_;
  }
  if (!engine) return fail(ErrorCode::Internal, "query engine is not bound");

  if (!writes) {
    // A read keeps the backend and the state shared until it ends, so the
    // writer cannot change the project or its resident image under it.
    std::shared_lock backend_lock(backend_mutex_);
    std::shared_lock lock(state_mutex_);
    auto p = state_.projects.find(project_id);
    if (p == state_.projects.end()) return fail(ErrorCode::ProjectNotFound, "project does not exist");
    std::shared_ptr<const ProjectState> project = p->second;
    const Bookmark snapshot = state_.applied;
    const bool read_only = QV_TRY(engine->bind(query, *project, Capabilities::all()));
    if (read_only) {
      if (stopped()) return fail(stopped_error());
      QV_CHECK(emit_catalog(project_id, snapshot.index, project->graph->catalog(), *project->indexes, sink));
      StreamCounters counters;
      execution::ResultSink stream = [&](execution::ExecutionStreamItem item) -> Result<void> {
        if (auto* schema = std::get_if<execution::Schema>(&item)) return emit_schema(request.request_id, *schema, sink);
        return emit_batch(request.request_id, std::get<execution::ResultBatch>(item), counters, sink);
      };
      EngineCall call{&query, request.query, &request, project, snapshot, snapshot.index, kBatchRows};
      call.parameters = &request.parameters;
      if (backend_) deferred_.settle(*backend_, project_id);
      call.backend = resident_in_step(backend_.get(), project_id, *project, snapshot);
      auto output = QV_TRY(engine->execute(call, &stream));
      output.result.bookmark = snapshot;
      return sink(query_summary(request.request_id, output.result, counters.rows));
    }
  }

  // Write execution: no lock is held while the statement runs or commits.
  std::shared_ptr<const ProjectState> project;
  Bookmark snapshot;
  {
    std::shared_lock lock(state_mutex_);
    auto p = state_.projects.find(project_id);
    if (p == state_.projects.end()) return fail(ErrorCode::ProjectNotFound, "project does not exist");
    project = p->second;
    snapshot = state_.applied;
  }
  (void)entry;
  if (snapshot.index == kNoIndex) return fail(ErrorCode::Internal, "log index exhausted");
  EngineCall call{&query, request.query, &request, project, snapshot, snapshot.index + 1, kBatchRows};
  call.parameters = &request.parameters;
  auto output = QV_TRY(engine->execute(call, nullptr));
  const graph::TextEmbeddingRef model = text_embedding();
  std::optional<AdministrativeMutation> administrative;
  if (output.statement) {
    administrative = QV_TRY(
        administrative_mutation(*output.statement, *project, output.mutations, model.get(), call.execution_index));
  }
  auto vectors = QV_TRY(resolve_embedding_mutations(*project, output.mutations, model.get(), call.execution_index));
  if (administrative) {
    // A schema change answers with one update, whatever the engine counted.
    output.result.statistics = {};
    output.result.statistics[0] = 1;
  }
  dbm::Graph mutation;
  mutation.project = project_id;
  mutation.validation.snapshot = snapshot;
  mutation.validation.dependencies = std::move(output.dependencies);
  mutation.mutations = std::move(output.mutations);
  mutation.temporal = std::move(output.temporal);
  mutation.vectors = std::move(vectors);
  mutation.administrative = std::move(administrative);
  retire(project);
  auto timeout = QV_TRY(remaining_write_time(request));

  // The answer must fit the caller's limits before the write commits.
  if (budget) {
    QueryResultBudget probe = *budget;
    auto measure = [&](QueryStreamEvent e) { return probe.observe(e); };
    execution::QueryResult& result = output.result;
    result.bookmark = Bookmark{UINT64_MAX, UINT64_MAX};
    std::shared_ptr<const ProjectState> current;
    {
      std::shared_lock lock(state_mutex_);
      if (auto p = state_.projects.find(project_id); p != state_.projects.end()) current = p->second;
    }
    if (current) {
      QV_CHECK(emit_result(request.request_id, result, current->graph->catalog(), *current->indexes, measure));
    } else {
      QV_CHECK(emit_result(request.request_id, result, graph::NameCatalog(), graph::IndexCatalog(), measure));
    }
    retire(current);
  }

  retire(call.project);
  auto committed = QV_TRY(commit_from(std::move(mutation), project_id, request.request_id, request.connection, timeout));
  output.result.bookmark = committed;
  // The answer is written from a held reference to the project, without the
  // state lock: the writer's next publication must not wait for the sink.
  std::shared_ptr<const ProjectState> after;
  {
    std::shared_lock lock(state_mutex_);
    if (auto p = state_.projects.find(project_id); p != state_.projects.end()) after = p->second;
  }
  if (!after) return fail(committed_anyway(Error(ErrorCode::Internal, "committed project disappeared"), committed));
  auto r = emit_result(request.request_id, output.result, after->graph->catalog(), *after->indexes, sink);
  retire(after);
  if (!r) return fail(committed_anyway(r.error(), committed));
  return {};
}

}  // namespace qv::server

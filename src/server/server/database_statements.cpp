// The callers' statement path: a statement's entry (request checks, the
// parse, the bookmark wait), its dispatch by kind, the project lifecycle
// statements, the SHOW listings and the query engine's run. It runs on the
// callers' threads; its writes reach the writer's pipeline (database.cpp)
// through the commits.

#include <nlohmann/json.hpp>

#include "cypher/resident/decline.h"
#include "cypher/syntax/parser.h"
#include "graph/store_index/store_index_graph.h"
#include "server/broker/reply_codec.h"
#include "server/server/administration.h"
#include "server/server/conversion.h"
#include "server/server/database.h"
#include "server/server/database_internal.h"
#include "types/fresh_ids.h"
#include "server/server/idempotency.h"
#include "server/server/render.h"
#include "server/server/state_serialization.h"
#include "types/variant_index.h"

namespace qv::server {

using types::Bookmark;
using types::Error;
using types::ErrorCode;
using types::fail;
using types::ProjectId;
using types::Result;

namespace {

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

}  // namespace

// ---------------------------------------------------------------------------
// Statements

Result<void> Database::execute(QueryRequest request, const QueryEventSink& sink) {
  QueryResultBudget budget(request.limits);
  QueryEventSink wrapped = [&](QueryStreamEvent event) -> Result<void> {
    QV_CHECK(budget.observe(event));
    if (auto* summary = event.get_if<SummaryEvent>()) budget.finish_summary(*summary);
    return sink(std::move(event));
  };
  return enter(request, wrapped, &budget);
}

Result<void> Database::execute(QueryRequest request, const QueryEventSink& sink, const ResultBatchSink& batches) {
  QueryResultBudget budget(request.limits);
  QueryEventSink wrapped = [&](QueryStreamEvent event) -> Result<void> {
    QV_CHECK(budget.observe(event));
    if (auto* summary = event.get_if<SummaryEvent>()) budget.finish_summary(*summary);
    return sink(std::move(event));
  };
  const types::Uuid request_id = request.request_id;
  ResultBatchSink measured = [&](std::uint64_t sequence, execution::ResultBatch batch) -> Result<void> {
    QV_CHECK(observe_batch(budget, request_id, batch, sequence, BatchLength::BoundWithoutByteLimit));
    return batches(sequence, std::move(batch));
  };
  return enter(request, wrapped, &budget, &measured);
}

Result<void> Database::execute_autocommit(QueryRequest request, const QueryEventSink& sink) {
  return enter(request, sink, nullptr);
}

Result<void> Database::enter(QueryRequest& request, const QueryEventSink& sink, QueryResultBudget* budget,
                             const ResultBatchSink* batches) {
  QV_CHECK(request.validate());
  const auto query = QV_TRY(parsed_statement(request.query));
  if (stopped()) return fail(stopped_error());
  Bookmark entry = applied_bookmark();
  if (request.bookmark && request.bookmark->index > entry.index) {
    return fail(
        Error(ErrorCode::StaleLocalRead, "required bookmark is not applied on the receiving node").with_retryable());
  }
  return dispatch(request, *query, sink, budget, entry, batches);
}

Result<std::shared_ptr<const cypher::Query>> Database::parsed_statement(std::string_view text) {
  const bool keep = text.size() <= kParsedTextBytes;
  if (keep) {
    types::LockGuard lock(parsed_mutex_);
    if (auto it = parsed_.find(text); it != parsed_.end()) return it->second;
  }
  // Parsed outside the lock: other statements need not wait for it.
  auto query = std::make_shared<const cypher::Query>(QV_TRY(cypher::parser::parse(text)));
  if (keep) {
    types::LockGuard lock(parsed_mutex_);
    // Dropped whole when full: a workload of more distinct texts pays one
    // parse per statement, as it would without the cache.
    if (parsed_.size() >= kParsedTexts) parsed_.clear();
    parsed_.emplace(std::string(text), query);
  }
  return query;
}

Result<ProjectId> Database::resolve_project_name(std::string_view name) {
  types::SharedLock lock(state_mutex_);
  auto it = state_.names.find(project_name_key(name));
  if (it == state_.names.end()) return fail(ErrorCode::ProjectNotFound, "project does not exist");
  return it->second;
}

Result<ProjectId> Database::resolve_statement_project(const std::optional<ProjectId>& requested,
                                                      std::string_view text) {
  if (requested) {
    types::SharedLock lock(state_mutex_);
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
    types::SharedLock lock(state_mutex_);
    if (!state_.projects.contains(*requested)) return fail(ErrorCode::ProjectNotFound, "project does not exist");
    return *requested;
  }
  if (!query.project) return fail(ErrorCode::ProjectNotFound, "query does not select a project");
  return resolve_project_name(*query.project);
}

Result<ProjectId> Database::resolve_project(std::string_view reference) {
  if (stopped()) return fail(stopped_error());
  if (auto id = types::Uuid::parse(reference)) {
    types::SharedLock lock(state_mutex_);
    if (state_.projects.contains(ProjectId{*id})) return ProjectId{*id};
  }
  return resolve_project_name(reference);
}

Result<void> Database::dispatch(QueryRequest& request, const cypher::Query& query, const QueryEventSink& sink,
                                QueryResultBudget* budget, Bookmark entry, const ResultBatchSink* batches) {
  const bool writes = statement_writes(query);
  auto& statement = query.statement;
  return std::visit(
      [&](const auto& s) -> Result<void> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (types::is_one_of<T, st::Query, st::CreateIndex, st::CreateConstraint, st::RebuildIndex,
                                       st::DropIndex, st::DropConstraint, st::AlterTemporalProperty, st::CreateRollup,
                                       st::CreateEmbedding>) {
          return run_query(request, query, writes, sink, budget, entry, batches);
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
  auto committed =
      QV_TRY(commit_scoped_with_timeout_from(std::move(mutation), WriteClass::ProjectLifecycle, project,
                                             request.request_id, kAdmitStatement, timeout, request.connection));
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
    types::SharedLock lock(state_mutex_);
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
  if (auto r = emit_lifecycle_answer(request.request_id, bookmark, sink); !r)
    return fail(committed_anyway(r.error(), bookmark));
  return {};
}

Result<void> Database::rename_project(const QueryRequest& request, const std::string& name, const std::string& new_name,
                                      const QueryEventSink& sink, QueryResultBudget* budget) {
  ProjectId id;
  {
    types::SharedLock lock(state_mutex_);
    auto it = state_.names.find(project_name_key(name));
    if (it == state_.names.end()) return fail(ErrorCode::ProjectNotFound, "project does not exist");
    id = it->second;
    if (state_.names.contains(project_name_key(new_name))) {
      return fail(ErrorCode::TransactionConflict, "project name already exists");
    }
  }
  QV_CHECK(precheck_lifecycle_answer(budget, request.request_id));
  auto bookmark = QV_TRY(commit_lifecycle(request, dbm::RenameProject{id, new_name}, id));
  if (auto r = emit_lifecycle_answer(request.request_id, bookmark, sink); !r)
    return fail(committed_anyway(r.error(), bookmark));
  return {};
}

Result<void> Database::drop_project(const QueryRequest& request, const std::string& name, bool if_exists, bool cascade,
                                    const QueryEventSink& sink, QueryResultBudget* budget) {
  std::optional<ProjectId> id;
  {
    types::SharedLock lock(state_mutex_);
    auto it = state_.names.find(project_name_key(name));
    if (it != state_.names.end()) id = it->second;
  }
  if (!id) {
    if (!if_exists) return fail(ErrorCode::ProjectNotFound, "project does not exist");
    return emit_lifecycle_answer(request.request_id, applied_bookmark(), sink);
  }
  QV_CHECK(precheck_lifecycle_answer(budget, request.request_id));
  auto bookmark = QV_TRY(commit_lifecycle(request, dbm::DropProject{*id, cascade}, *id));
  if (auto r = emit_lifecycle_answer(request.request_id, bookmark, sink); !r)
    return fail(committed_anyway(r.error(), bookmark));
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
    types::SharedLock lock(state_mutex_);
    for (const auto& [id, project] : state_.projects) {
      ids.emplace_back(id.to_string());
      names.emplace_back(project->display_name);
    }
    read = state_.applied;
  }
  QV_CHECK(applied_read_check(entry, read));
  QV_CHECK(sink(SchemaEvent{
      request_id, {QueryColumn{"project_id", "STRING", false}, QueryColumn{"display_name", "STRING", false}}}));
  const std::uint64_t rows = ids.size();
  QV_CHECK(sink(BatchEvent{
      request_id,
      0,
      rows,
      {BatchColumn{"project_id", "STRING", std::move(ids)}, BatchColumn{"display_name", "STRING", std::move(names)}}}));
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
    types::SharedLock lock(state_mutex_);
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
  QV_CHECK(sink(BatchEvent{
      request_id, 0, count, {std::move(names), std::move(kinds), std::move(states), std::move(diagnostics)}}));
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
    types::SharedLock lock(state_mutex_);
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
  std::string text;
  if (request.resolved) {
    auto it = request.resolved->values.find("statement");
    const types::ScalarValue* s = it != request.resolved->values.end() ? it->second.as_scalar() : nullptr;
    if (s == nullptr || s->kind() != types::ValueKind::String) {
      return fail(ErrorCode::InvalidData, "CHECK READ ONLY requires string parameter $statement");
    }
    text = s->as_string().view();
  } else {
    auto it = request.parameters.find("statement");
    if (it == request.parameters.end() || !it->second.is_string()) {
      return fail(ErrorCode::InvalidData, "CHECK READ ONLY requires string parameter $statement");
    }
    text = it->second.get_ref<const std::string&>();
  }
  auto project_id = QV_TRY(resolve_statement_project(request.project_id, text));
  std::shared_ptr<QueryEngine> engine;
  {
    types::LockGuard lock(binding_mutex_);
    engine = engine_;
  }
  std::shared_ptr<const ProjectState> project;
  Bookmark bookmark;
  {
    types::SharedLock lock(state_mutex_);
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
                                 const QueryEventSink& sink, QueryResultBudget* budget, Bookmark entry,
                                 const ResultBatchSink* batches) {
  const ProjectId project_id = QV_TRY(resolve_parsed_project(request.project_id, query));
  QV_CHECK(ensure_automatic_semantic(project_id));
  if (std::holds_alternative<cypher::stmt::CreateEmbedding>(query.statement)) {
    QV_CHECK(ensure_embedding_profile_activated(project_id));
  }
  std::shared_ptr<QueryEngine> engine;
  {
    types::LockGuard lock(binding_mutex_);
    engine = engine_;
  }
  if (!engine) return fail(ErrorCode::Internal, "query engine is not bound");

  if (!writes) {
    // A read keeps the backend and the state shared until it ends, so the
    // writer cannot change the project or its resident image under it.
    types::SharedLock backend_lock(backend_mutex_);
    types::SharedLock lock(state_mutex_);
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
        return emit_batch(request.request_id, std::move(std::get<execution::ResultBatch>(item)), counters, sink,
                          batches);
      };
      EngineCall call{&query, request.query, &request, project, snapshot, snapshot.index, kBatchRows};
      call.parameters = &request.parameters;
      call.memory_backend = memory_backend_;
      if (backend_) deferred_.settle(*backend_, project_id);
      // An image owed a rebuild misses a change its revision may not show:
      // the read is the host's, counted as such.
      if (rebuilds_.owed(project_id)) {
        cypher::resident::count_host_placement(cypher::resident::DeclineReason::ImageLags);
      } else {
        call.backend = resident_in_step(backend_.get(), project_id, *project, snapshot);
      }
      auto output = QV_TRY(engine->execute(call, &stream));
      output.result.bookmark = snapshot;
      return sink(query_summary(request.request_id, output.result, counters.rows));
    }
  }

  // Write execution: no lock is held while the statement runs or commits.
  std::shared_ptr<const ProjectState> project;
  Bookmark snapshot;
  {
    types::SharedLock lock(state_mutex_);
    auto p = state_.projects.find(project_id);
    if (p == state_.projects.end()) return fail(ErrorCode::ProjectNotFound, "project does not exist");
    project = p->second;
    snapshot = state_.applied;
  }
  (void)entry;
  if (snapshot.index == kNoIndex) return fail(ErrorCode::Internal, "log index exhausted");
  EngineCall call{&query, request.query, &request, project, snapshot, snapshot.index + 1, kBatchRows};
  call.parameters = &request.parameters;
  {
    types::SharedLock backend_lock(backend_mutex_);
    call.memory_backend = memory_backend_;
  }
  // Pinned on demand, so the write runs against the image with no lock
  // held; a project whose image is not at the snapshot writes on the host.
  std::unique_ptr<execution::ExecutionBackend> pinned;
  bool asked = false;
  bool lagging = false;
  call.write_backend = [&]() -> execution::ExecutionBackend* {
    if (!asked) {
      asked = true;
      types::SharedLock backend_lock(backend_mutex_);
      if (backend_) {
        deferred_.settle(*backend_, project_id);
        // The pin is the image the write runs against, so it is the pin that
        // must be at the snapshot (nothing changes the image in between: the
        // writer publishes under the backend's exclusive lock).
        lagging = rebuilds_.owed(project_id);
        if (!lagging) {
          auto p = backend_->pin_project(project_id);
          if (p && resident_in_step(p->get(), project_id, *project, snapshot)) pinned = std::move(*p);
        }
      } else {
        lagging = rebuilds_.owed(project_id);  // lent to the rebuild that catches it up
      }
    }
    // Each family that takes the shape and finds no image says why.
    if (lagging) cypher::resident::note_decline(cypher::resident::DeclineReason::ImageLags);
    return pinned.get();
  };
  auto output = QV_TRY(engine->execute(call, nullptr));
  pinned.reset();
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
      types::SharedLock lock(state_mutex_);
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
  auto committed =
      QV_TRY(commit_from(std::move(mutation), project_id, request.request_id, request.connection, timeout));
  output.result.bookmark = committed;
  // The answer is written from a held reference to the project, without the
  // state lock: the writer's next publication must not wait for the sink.
  std::shared_ptr<const ProjectState> after;
  {
    types::SharedLock lock(state_mutex_);
    if (auto p = state_.projects.find(project_id); p != state_.projects.end()) after = p->second;
  }
  if (!after) return fail(committed_anyway(Error(ErrorCode::Internal, "committed project disappeared"), committed));
  auto r = emit_result(request.request_id, output.result, after->graph->catalog(), *after->indexes, sink, batches);
  retire(after);
  if (!r) return fail(committed_anyway(r.error(), committed));
  return {};
}

}  // namespace qv::server

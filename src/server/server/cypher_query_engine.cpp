#include "server/server/cypher_query_engine.h"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "cypher/bind/binder.h"
#include "cypher/exec/query_engine.h"
#include "cypher/plan/cardinality.h"
#include "graph/store_index/store_index_graph.h"
#include "server/server/conversion.h"
#include "types/mutex.h"

namespace qv::server {

using types::ErrorCode;
using types::fail;
using types::Result;

namespace {

cypher::QueryCapabilities capabilities(Capabilities caps) noexcept {
  return cypher::QueryCapabilities{caps.write, caps.schema, caps.knowledge_write, caps.workspace_write};
}

// Nanoseconds since the Unix epoch, as a statement's clock.
Result<std::int64_t> wall_clock_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (nanos < 0) return fail(ErrorCode::InvalidData, "time precedes epoch");
  return static_cast<std::int64_t>(nanos);
}

// The rows one statement may produce, whichever backend is attached.
constexpr std::uint64_t kHostRowBudget = 4294967295ull;

// Rows a device plan may hold in scratch: a Metal backend's free scratch at
// 5,368 bytes a row; the host (and the CPU backend) is not bounded here.
std::uint64_t device_row_budget(const execution::ExecutionBackend* backend) {
  constexpr std::uint64_t kUnbounded = kHostRowBudget;
  constexpr std::uint64_t kScratchBytesPerRow = 5368;
  if (!backend || backend->kind() != execution::BackendKind::Metal) return kUnbounded;
  return std::max<std::uint64_t>(backend->available_query_scratch_bytes() / kScratchBytesPerRow, 1);
}

}  // namespace

Result<bool> CypherQueryEngine::bind(const cypher::Query& query, const ProjectState&, Capabilities caps) {
  auto bound = QV_TRY(cypher::bind_internal(query, nullptr, nullptr, capabilities(caps), false));
  return bound.read_only;
}

std::shared_ptr<const graph::StatisticsSnapshot> CypherQueryEngine::statistics_for(const ProjectState& project) {
  if (project.statistics) return project.statistics;
  {
    types::LockGuard lock(statistics_mutex_);
    auto it = statistics_.find(project.id);
    if (it != statistics_.end() && it->second.graph.lock() == project.graph &&
        it->second.indexes.lock() == project.indexes) {
      return it->second.statistics;
    }
  }
  // Computed outside the lock: statements of other projects need not wait.
  auto computed = std::make_shared<const graph::StatisticsSnapshot>(graph::StatisticsSnapshot::count_summary(
      graph::StoreIndexGraph(*project.graph), project.indexes->optimizer_generation()));
  types::LockGuard lock(statistics_mutex_);
  // Entries of replaced states go as their project is next used; dropped
  // projects' entries are cheap and bounded by the projects ever queried.
  statistics_[project.id] = StatisticsEntry{project.graph, project.indexes, computed};
  return computed;
}

std::shared_ptr<const graph::StatisticsSnapshot> CypherQueryEngine::planning_statistics(
    const ProjectState& project, std::shared_ptr<const graph::StatisticsSnapshot> now) {
  std::shared_ptr<const graph::StatisticsSnapshot> planned;
  {
    types::LockGuard lock(statistics_mutex_);
    auto it = planning_.find(project.id);
    if (it != planning_.end()) planned = it->second;
  }
  // Compared outside the lock; a race only decides which of two current
  // snapshots is kept.
  if (planned && cypher::cost_equivalent(*planned, *now)) return planned;
  types::LockGuard lock(statistics_mutex_);
  planning_[project.id] = now;
  return now;
}

Result<EngineOutput> CypherQueryEngine::execute(const EngineCall& call, const execution::ResultSink* stream) {
  if (!call.project || !call.request) return fail(ErrorCode::Internal, "query engine call without project or request");
  const ProjectState& project = *call.project;
  const QueryRequest& request = *call.request;

  cypher::exec::ExecutionContext context;
  context.cancellation = request.cancellation;
  context.deadline = request.deadline;
  if (request.resolved) {
    // Converted by an in-process caller; taken whole when it needs them no more.
    if (call.parameters) {
      context.parameters = std::move(request.resolved->values);
      request.resolved->values.clear();
    } else {
      context.parameters = request.resolved->values;
    }
  } else if (call.parameters) {
    // Each batch of rows is freed as it is converted, while still in cache.
    for (auto& [name, value] : *call.parameters) {
      context.parameters.emplace(name, QV_TRY(parameter_to_result(name, std::move(value))));
    }
    call.parameters->clear();
  } else {
    for (const auto& [name, value] : request.parameters) {
      context.parameters.emplace(name, QV_TRY(parameter_to_result(name, value)));
    }
  }
  context.graph = project.graph.get();
  context.names = &project.graph->catalog();
  context.temporal_store = project.temporal.get();
  context.index_catalog = project.indexes.get();
  auto statistics = planning_statistics(project, statistics_for(project));
  context.statistics = statistics.get();
  context.project_id = project.id;
  for (const auto& [name, entry] : project.indexes->entries()) {
    if (auto source = project.indexes->vector_search_source(name)) context.vector_search_sources.emplace(name, *source);
  }
  // Held for the whole statement, whatever start-up binds meanwhile.
  const graph::TextEmbeddingRef embedding = text_embedding();
  context.text_embedding = embedding.get();
  // A stamp without a version of its own reads at the statement's bookmark.
  context.dependency_versions = *project.predicate_versions;
  context.expected_bookmark = call.snapshot;
  context.write_revision = call.execution_index;
  context.next_node_id = project.next_node_id;
  context.next_edge_id = project.next_edge_id;
  context.statement_clock = QV_TRY(wall_clock_nanos());
  context.backend = call.backend;
  // A write that runs as a read (it cannot apply) reads the image pinned
  // for it, whose scratch bounds that read's rows as a read's own image
  // bounds them.
  if (call.write_backend) {
    context.resident_write_backend = [&context, pin = call.write_backend]() -> execution::ExecutionBackend* {
      execution::ExecutionBackend* pinned = pin();
      if (pinned) context.device_row_budget = device_row_budget(pinned);
      return pinned;
    };
  }
  context.memory_backend = call.memory_backend ? call.memory_backend : call.backend;
  context.row_budget = kHostRowBudget;
  context.device_row_budget = device_row_budget(call.backend);
  context.result_batch_rows = call.batch_size;
  context.capabilities = cypher::QueryCapabilities::all();
  context.gpu_execution_class = false;

  // The token carries the deadline while the statement runs, so that every
  // loop that polls only the token (the resident executors among them) stops
  // at it; what then reads as cancelled is the deadline's error.
  struct Deadline {
    const types::CancellationToken& token;
    ~Deadline() { token.clear_deadline(); }
  } armed{context.cancellation};
  if (context.deadline) context.cancellation.expire_at(*context.deadline);
  auto executed = stream ? cypher::exec::QueryEngine::execute_streaming(call.text, context, *stream)
                         : cypher::exec::QueryEngine::execute(call.text, context);
  if (!executed) {
    if (executed.error().code() == ErrorCode::Cancelled && context.cancellation.expired()) {
      return fail(ErrorCode::DeadlineExceeded, "query execution deadline exceeded");
    }
    return std::unexpected(std::move(executed).error());
  }
  cypher::exec::ExecutionOutput& output = *executed;
  EngineOutput out;
  out.result = std::move(output.result);
  out.mutations = std::move(output.graph_mutations);
  out.temporal.reserve(output.temporal_mutations.size());
  for (auto& t : output.temporal_mutations) {
    out.temporal.push_back(PersistedTemporalMutation{t.entity_kind, t.target, std::move(t.sample), t.uses_commit_time});
  }
  out.dependencies = std::move(output.dependencies);
  out.statement = std::move(output.statement);
  return out;
}

void CypherQueryEngine::bind_text_embedding(graph::TextEmbeddingRef model) {
  types::LockGuard lock(embedding_mutex_);
  text_embedding_ = std::move(model);
}

graph::TextEmbeddingRef CypherQueryEngine::text_embedding() const {
  types::LockGuard lock(embedding_mutex_);
  return text_embedding_;
}

}  // namespace qv::server

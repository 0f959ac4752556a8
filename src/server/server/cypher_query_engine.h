#pragma once
// The database's query engine over the Cypher engine: it fills one execution
// context per statement from the captured project (graph, names, temporal
// store, indexes, planner statistics, id counters, read position) and the
// request (parameters, cancellation, deadline), runs the statement and hands
// the rendered result, the graph writes and the read set back to the
// database.

#include <map>
#include <memory>
#include <mutex>

#include "server/server/database.h"

namespace qv::server {

class CypherQueryEngine final : public QueryEngine {
 public:
  types::Result<bool> bind(const cypher::Query& query, const ProjectState& project, Capabilities caps) override;
  types::Result<EngineOutput> execute(const EngineCall& call, const execution::ResultSink* stream) override;

 private:
  // The counts-only planner statistics of a project state, computed once per
  // graph and index catalog and shared by every statement that reads them.
  std::shared_ptr<const graph::StatisticsSnapshot> statistics_for(const ProjectState& project);

  struct StatisticsEntry {
    std::weak_ptr<graph::GraphStore> graph;
    std::weak_ptr<graph::IndexCatalog> indexes;
    std::shared_ptr<const graph::StatisticsSnapshot> statistics;
  };
  std::mutex statistics_mutex_;
  std::map<types::ProjectId, StatisticsEntry> statistics_;
};

}  // namespace qv::server

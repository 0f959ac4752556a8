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

#include "graph/index/vector/text_embedding.h"
#include "server/server/database.h"
#include "types/adaptive_mutex.h"

namespace qv::server {

class CypherQueryEngine final : public QueryEngine {
 public:
  types::Result<bool> bind(const cypher::Query& query, const ProjectState& project, Capabilities caps) override;
  types::Result<EngineOutput> execute(const EngineCall& call, const execution::ResultSink* stream) override;

  // The text-embedding service statements use from now on (start-up binds it
  // once the encoder is loaded and warmed).
  void bind_text_embedding(graph::TextEmbeddingRef model);
  graph::TextEmbeddingRef text_embedding() const;

 private:
  // The counts-only planner statistics of a project state, computed once per
  // graph and index catalog and shared by every statement that reads them.
  std::shared_ptr<const graph::StatisticsSnapshot> statistics_for(const ProjectState& project);
  // What the planner is given: the snapshot last handed out for the project
  // while the project's statistics stay cost-equivalent to it, so that the
  // statistics revision in the plan cache's keys moves only when the counts
  // do by a margin (or the schema, indexes or samples change), not with every
  // write.
  std::shared_ptr<const graph::StatisticsSnapshot> planning_statistics(
      const ProjectState& project, std::shared_ptr<const graph::StatisticsSnapshot> now);

  struct StatisticsEntry {
    std::weak_ptr<graph::GraphStore> graph;
    std::weak_ptr<graph::IndexCatalog> indexes;
    std::shared_ptr<const graph::StatisticsSnapshot> statistics;
  };
  types::AdaptiveMutex statistics_mutex_;
  std::map<types::ProjectId, StatisticsEntry> statistics_ QV_GUARDED_BY(statistics_mutex_);
  std::map<types::ProjectId, std::shared_ptr<const graph::StatisticsSnapshot>> planning_
      QV_GUARDED_BY(statistics_mutex_);
  mutable types::AdaptiveMutex embedding_mutex_;
  graph::TextEmbeddingRef text_embedding_ QV_GUARDED_BY(embedding_mutex_);
};

}  // namespace qv::server

// Rendering of results into stream events, and the database side of writes
// (commit, pipeline and apply through an inline write runtime, no fsync).

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "server/server/conversion.h"
#include "server/server/render.h"
#include "server_server/fixture.h"

namespace qv::server {
namespace {

execution::ResultBatch mixed_batch(std::size_t rows) {
  execution::ResultBatch batch;
  batch.row_count = rows;
  execution::ResultColumn ints{"id", {}, execution::ColumnType::Integer};
  execution::ResultColumn names{"name", {}, execution::ColumnType::String};
  execution::ResultColumn scores{"score", {}, execution::ColumnType::Float};
  execution::ResultColumn flags{"active", {}, execution::ColumnType::Boolean};
  for (std::size_t i = 0; i < rows; ++i) {
    ints.values.emplace_back(types::ScalarValue::integer(static_cast<std::int64_t>(i * 7919)));
    names.values.emplace_back(types::ScalarValue::string("person-" + std::to_string(i)));
    scores.values.emplace_back(types::ScalarValue::float_(static_cast<double>(i) * 0.37));
    flags.values.emplace_back(types::ScalarValue::boolean(i % 2 == 0));
  }
  batch.columns = {std::move(ints), std::move(names), std::move(scores), std::move(flags)};
  return batch;
}

// Result values of one batch to a typed batch event and its NDJSON line.
void BM_RenderBatchToNdjson(benchmark::State& state) {
  const auto batch = mixed_batch(kBatchRows);
  std::string line;
  for (auto _ : state) {
    auto event = render_batch(types::Uuid(), batch, 0);
    line.clear();
    QueryStreamEvent(std::move(*event)).serialize_into(line);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatchRows * 4));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_RenderBatchToNdjson);

// A whole 10,000-row write answer through the result budget, as the facade
// receives it.
void BM_EmitResult10k(benchmark::State& state) {
  execution::QueryResult result;
  result.schema = {{"id", execution::ColumnType::Integer},
                   {"name", execution::ColumnType::String},
                   {"score", execution::ColumnType::Float},
                   {"active", execution::ColumnType::Boolean}};
  for (std::size_t start = 0; start < 10000; start += kBatchRows) {
    result.batches.push_back(mixed_batch(std::min<std::size_t>(kBatchRows, 10000 - start)));
  }
  graph::NameCatalog names;
  graph::IndexCatalog indexes;
  std::size_t bytes = 0;
  for (auto _ : state) {
    QueryResultBudget budget(QueryLimits{});
    std::vector<QueryStreamEvent> events;
    QueryEventSink sink = [&](QueryStreamEvent e) -> types::Result<void> {
      QV_CHECK(budget.observe(e));
      events.push_back(std::move(e));
      return {};
    };
    auto r = emit_result(types::Uuid(), result, names, indexes, sink);
    if (!r) state.SkipWithError(r.error().message().c_str());
    bytes = budget.bytes_seen();
    benchmark::DoNotOptimize(events.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 40000));
  state.counters["ndjson_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EmitResult10k)->Unit(benchmark::kMillisecond);

struct WriteFixture {
  testing::Bound b = testing::bound_database();
  types::ProjectId project;
  std::uint64_t next = 1;
  WriteFixture() {
    auto r = testing::run(*b.db, testing::request("CREATE PROJECT p", 1));
    if (!r) types::panic(r.error().message());
    project = *b.db->resolve_project_name("p");
  }
  types::Result<types::Bookmark> write_nodes(std::size_t n) {
    dbm::Graph g;
    g.project = project;
    g.validation.snapshot = b.db->applied_bookmark();
    for (std::size_t i = 0; i < n; ++i) {
      graph::mutation::InsertNode m;
      m.input.id = types::NodeId{next++};
      g.mutations.push_back(m);
    }
    return b.db->commit_from(std::move(g), project, std::nullopt, 7, std::chrono::seconds(10));
  }
};

// One single-node write: encode, admit, prepare, reserve (staged), apply.
void BM_CommitOneNode(benchmark::State& state) {
  WriteFixture f;
  for (auto _ : state) {
    auto r = f.write_nodes(1);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_CommitOneNode)->Unit(benchmark::kMicrosecond);

// 10,000 nodes in one write.
void BM_CommitTenThousandNodes(benchmark::State& state) {
  WriteFixture f;
  for (auto _ : state) {
    auto r = f.write_nodes(10000);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 10000));
}
BENCHMARK(BM_CommitTenThousandNodes)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::server

namespace qv::server {
namespace {

// Answers every read with one integer row, as a point lookup would.
class OneRowEngine final : public QueryEngine {
 public:
  types::Result<bool> bind(const cypher::Query&, const ProjectState&, Capabilities) override { return true; }
  types::Result<EngineOutput> execute(const EngineCall&, const execution::ResultSink* stream) override {
    EngineOutput out;
    out.result.schema = {{"n", execution::ColumnType::Integer}};
    execution::ResultBatch batch;
    batch.row_count = 1;
    batch.columns.push_back(
        execution::ResultColumn{"n", {types::ScalarValue::integer(42)}, execution::ColumnType::Integer});
    QV_CHECK((*stream)(out.result.schema));
    QV_CHECK((*stream)(std::move(batch)));
    return out;
  }
};

// A read statement below the facade without the engine's own work: request
// checks, parse, dispatch, project resolution, catalog/schema/batch/summary
// events through the result budget.
void BM_ReadStatementWithoutEngine(benchmark::State& state) {
  WriteFixture f;
  f.b.db->bind_query_engine(std::make_shared<OneRowEngine>());
  std::size_t events = 0;
  for (auto _ : state) {
    auto r = testing::request("USE p MATCH (n:Person {id: $id}) RETURN n.id", 2);
    r.parameters["id"] = 42;
    auto out = f.b.db->execute(std::move(r), [&](QueryStreamEvent) -> types::Result<void> {
      ++events;
      return {};
    });
    if (!out) state.SkipWithError(out.error().message().c_str());
  }
  benchmark::DoNotOptimize(events);
}
BENCHMARK(BM_ReadStatementWithoutEngine)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv::server

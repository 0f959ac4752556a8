// A whole statement whose WHERE stands on the MATCH:
// `MATCH (n:Person) WHERE n.age > 30 AND n.name STARTS WITH 'A' RETURN
// count(*)` over 1,000,000 Person nodes (age i % 60, names cycling through
// Alice, Bob, Anna, Carl: a quarter of the rows pass), and the same MATCH
// counted without the WHERE, so that building the MATCH rows and the filter
// can be told apart. Reports rows/s (input rows) and allocs_per_row on the
// calling thread.

#include <benchmark/benchmark.h>

#include "graph/store/graph_store.h"
#include "statement_runs.h"

namespace {

using namespace qv::graph;
using qv::types::LabelId;
using qv::types::Layer;
using qv::types::NodeId;
using qv::types::PropertyId;
using qv::types::ScalarValue;

constexpr std::uint32_t kPeople = 1'000'000;

const GraphStore& people() {
  static const GraphStore g = [] {
    GraphStore s;
    (void)s.apply(mutation::DeclareLabel{"Person", LabelId(1)});
    (void)s.apply(mutation::DeclareProperty{"age", PropertyId(1)});
    (void)s.apply(mutation::DeclareProperty{"name", PropertyId(2)});
    const char* names[] = {"Alice", "Bob", "Anna", "Carl"};
    for (std::uint32_t i = 0; i < kPeople; ++i) {
      NodeInput in{NodeId(i + 1),
                   Layer::OBSERVED,
                   1,
                   {LabelId(1)},
                   {{PropertyId(1), ScalarValue::integer(static_cast<std::int64_t>(i % 60))},
                    {PropertyId(2), ScalarValue::string(names[i % 4])}}};
      if (!s.insert_node(std::move(in))) std::abort();
    }
    if (!s.compact()) std::abort();
    return s;
  }();
  return g;
}

void run(benchmark::State& state, const char* text) {
  qv::bench::run_counted_statement(state, people(), text, kPeople);
}

void BM_StatementMatchWhere(benchmark::State& state) {
  run(state, "MATCH (n:Person) WHERE n.age > 30 AND n.name STARTS WITH 'A' RETURN count(*) AS c");
}
BENCHMARK(BM_StatementMatchWhere)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_StatementMatchOnly(benchmark::State& state) { run(state, "MATCH (n:Person) WITH n RETURN count(*) AS c"); }
BENCHMARK(BM_StatementMatchOnly)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

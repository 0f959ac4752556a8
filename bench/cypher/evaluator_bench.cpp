// The host expression evaluator over bound rows: `n.age > 30 AND n.name
// STARTS WITH 'A'` with n bound to a node reference of a store of 100,000
// nodes, one row per node in turn. Reports rows/s and allocations per row.

#include <benchmark/benchmark.h>

#include "cypher/exec/evaluator.h"
#include "cypher/syntax/parser.h"


namespace {

using namespace qv;
using namespace qv::graph;
using namespace qv::cypher;
using namespace qv::cypher::exec;

constexpr std::uint32_t kNodes = 100'000;

const GraphStore& people() {
  static const GraphStore g = [] {
    GraphStore s;
    (void)s.apply(mutation::DeclareLabel{"Person", LabelId(1)});
    (void)s.apply(mutation::DeclareProperty{"age", PropertyId(1)});
    (void)s.apply(mutation::DeclareProperty{"name", PropertyId(2)});
    const char* names[] = {"Alice", "Bob", "Anna", "Carl"};
    for (std::uint32_t i = 0; i < kNodes; ++i) {
      NodeInput in{NodeId(i + 1), Layer::OBSERVED, 1, {LabelId(1)},
                   {{PropertyId(1), ScalarValue::integer(static_cast<std::int64_t>(i % 60))},
                    {PropertyId(2), ScalarValue::string(names[i % 4])}}};
      (void)s.apply(mutation::InsertNode{std::move(in)});
    }
    return s;
  }();
  return g;
}

Expression expression_of(std::string_view text) {
  auto q = parser::parse(fmt::format("RETURN {}", text));
  const auto& body = std::get<stmt::Query>(q->statement).body;
  return std::get<clause::Return>(body.clauses.at(0)).projection.items.at(0).expression;
}

void BM_EvaluateFilter(benchmark::State& state) {
  const GraphStore& g = people();
  GraphReadView view(g);
  ExecutionState st(view, nullptr);
  ExecutionContext context;
  EvalEnv env = EvalEnv::of(st, context);
  Expression e = expression_of("n.age > 30 AND n.name STARTS WITH 'A'");
  Row row;
  row.insert("n", BindingValue::node(0));
  std::uint32_t i = 0;
  std::int64_t kept = 0;
  for (auto _ : state) {
    row.insert("n", BindingValue::node(i));
    i = i + 1 == kNodes ? 0 : i + 1;
    auto r = evaluate_with_temporal(e, row, env);
    kept += r && !r->is_null() && r->as_scalar()->as_boolean() ? 1 : 0;
  }
  benchmark::DoNotOptimize(kept);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvaluateFilter);

}  // namespace

// Built-in function calls, one evaluation per iteration with literal
// arguments: BM_BuiltinCall evaluates the call as the parser made it (its
// built-in resolved once, when the node was made); BM_BuiltinCallByName the
// same call with the resolution cleared, so every evaluation lower-cases the
// name and looks it up, as every call did before calls were resolved. The
// functions range from the first the dispatcher knew to the last.

#include <benchmark/benchmark.h>

#include "cypher/exec/evaluator.h"
#include "cypher/syntax/builtin.h"
#include "cypher/syntax/parser.h"
#include "graph/store/graph_store.h"

namespace {

using namespace qv;
using namespace qv::cypher;
using namespace qv::cypher::exec;

Expression expression_of(std::string_view text) {
  auto q = parser::parse(fmt::format("RETURN {}", text));
  const auto& body = std::get<stmt::Query>(q->statement).body;
  return std::get<clause::Return>(body.clauses.at(0)).projection.items.at(0).expression;
}

void run_call(benchmark::State& state, std::string_view text, bool resolved) {
  graph::GraphStore store;
  GraphReadView view(store);
  ExecutionState st(view, nullptr);
  ExecutionContext context;
  EvalEnv env = EvalEnv::of(st, context);
  Expression e = expression_of(text);
  if (!resolved) e.get<expr::Function>()->builtin = BuiltinFunction::Unresolved;
  Row row;
  for (auto _ : state) {
    auto r = evaluate_with_temporal(e, row, env);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BuiltinCall(benchmark::State& state, std::string_view text) { run_call(state, text, true); }
void BM_BuiltinCallByName(benchmark::State& state, std::string_view text) { run_call(state, text, false); }

#define QV_CALL_BENCH(name, text)                \
  BENCHMARK_CAPTURE(BM_BuiltinCall, name, text); \
  BENCHMARK_CAPTURE(BM_BuiltinCallByName, name, text)

QV_CALL_BENCH(abs, "abs(-3)");
QV_CALL_BENCH(tolower, "toLower('Abc')");
QV_CALL_BENCH(size, "size([1, 2, 3])");
QV_CALL_BENCH(tail, "tail([1, 2])");
QV_CALL_BENCH(vector_normalize, "vector.normalize([3.0, 4.0])");

}  // namespace

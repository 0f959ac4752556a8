#include <benchmark/benchmark.h>

#include "cypher/bind/binder.h"
#include "cypher/plan/optimizer.h"
#include "cypher/plan/plan_cache.h"
#include "cypher/plan/planner.h"
#include "cypher/syntax/parser.h"
#include "graph/catalog/name_catalog.h"
#include "graph/index/statistics.h"

namespace {

using namespace qv::cypher;
using qv::execution::ResultValue;
using qv::types::ScalarValue;

// A two-hop read with a WHERE and an ORDER BY ... LIMIT.
constexpr std::string_view kTwoHop =
    "MATCH (p:Person {name: $name})-[:KNOWS]->(f:Person)-[:LIVES_IN]->(c:City) "
    "WHERE f.age >= 18 AND c.name STARTS WITH 'Ber' "
    "RETURN f.name AS friend, c.name AS city ORDER BY friend LIMIT 10";

struct Env {
  qv::graph::NameCatalog catalog;
  qv::graph::StatisticsSnapshot statistics;
  Parameters parameters{{"name", ResultValue(ScalarValue::string("Ada"))}};
  Env() {
    (void)catalog.declare_label("Person", qv::types::LabelId{1});
    (void)catalog.declare_label("City", qv::types::LabelId{2});
    (void)catalog.declare_relationship_type("KNOWS", qv::types::RelationshipTypeId{1});
    (void)catalog.declare_relationship_type("LIVES_IN", qv::types::RelationshipTypeId{2});
    (void)catalog.declare_property("name", qv::types::PropertyId{1});
    (void)catalog.declare_property("age", qv::types::PropertyId{2});
    statistics.node_counts = {100'000, 0, 0};
  }
  OptimizerContext context() const {
    OptimizerContext c;
    c.statistics = &statistics;
    c.catalog = &catalog;
    c.parameters = &parameters;
    c.row_budget = 1'000'000;
    return c;
  }
  PlanCacheInputs inputs() const {
    PlanCacheInputs in;
    in.catalog = &catalog;
    in.parameters = &parameters;
    in.row_budget = 1'000'000;
    in.binder_flags = binder_flags(QueryCapabilities::all(), false);
    return in;
  }
};

PhysicalPlan prepare(Query parsed, const Env& env) {
  auto bound = bind_internal(std::move(parsed), nullptr, &env.parameters, QueryCapabilities::all(), false);
  auto planned = plan(std::move(*bound));
  return optimize(std::move(*planned), env.context()).plan;
}

// Bind, plan and optimise a statement that is already parsed (the parsed
// tree is copied per iteration, as bind takes it over).
void BM_BindPlanOptimizeTwoHop(benchmark::State& state) {
  Env env;
  auto parsed = *parser::parse(kTwoHop);
  for (auto _ : state) {
    auto p = prepare(parsed, env);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_BindPlanOptimizeTwoHop);

void BM_ParseBindPlanOptimizeTwoHop(benchmark::State& state) {
  Env env;
  for (auto _ : state) {
    auto p = prepare(*parser::parse(kTwoHop), env);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_ParseBindPlanOptimizeTwoHop);

// What a repeated query costs: the exact-source key (text copy, parameter
// shapes, hash) and the probe with the deep copy of the cached plan.
void BM_PlanCacheHitTwoHop(benchmark::State& state) {
  Env env;
  auto in = env.inputs();
  auto p = prepare(*parser::parse(kTwoHop), env);
  auto early = early_plan_cache_key(kTwoHop, in);
  auto key = *plan_cache_key(early, in.statistics_revision, p);
  plan_cache::insert(early, key, p, false, {});
  for (auto _ : state) {
    auto k = early_plan_cache_key(kTwoHop, in);
    auto hit = plan_cache::get_exact_source(k, env.parameters);
    benchmark::DoNotOptimize(hit);
  }
}
BENCHMARK(BM_PlanCacheHitTwoHop);

void BM_PlanCacheFullKeyTwoHop(benchmark::State& state) {
  Env env;
  auto in = env.inputs();
  auto p = prepare(*parser::parse(kTwoHop), env);
  for (auto _ : state) {
    auto k = plan_cache_key(kTwoHop, in, p);
    benchmark::DoNotOptimize(k);
  }
}
BENCHMARK(BM_PlanCacheFullKeyTwoHop);

// Concurrent hits: the lock covers only the lookup, not the copy.
void BM_PlanCacheHitContended(benchmark::State& state) {
  static Env env;
  static auto in = env.inputs();
  if (state.thread_index() == 0) {
    auto p = prepare(*parser::parse(kTwoHop), env);
    auto early = early_plan_cache_key(kTwoHop, in);
    auto key = *plan_cache_key(early, in.statistics_revision, p);
    plan_cache::insert(early, key, p, false, {});
  }
  for (auto _ : state) {
    auto k = early_plan_cache_key(kTwoHop, in);
    auto hit = plan_cache::get_exact_source(k, env.parameters);
    benchmark::DoNotOptimize(hit);
  }
}
BENCHMARK(BM_PlanCacheHitContended)->Threads(1)->Threads(3)->Threads(8);

}  // namespace

#include "cypher/plan/pattern_order.h"

namespace {

// The exhaustive join-order search at its limit of ten patterns: a chain,
// so every step has connected candidates, plus labels for varied estimates.
void BM_OrderTenPatterns(benchmark::State& state) {
  Env env;
  std::string text = "MATCH ";
  for (int i = 0; i < 10; ++i) {
    if (i) text += ", ";
    text += "(v" + std::to_string(i) + (i % 3 == 0 ? ":Person" : "") + ")-[:KNOWS]->(v" + std::to_string(i + 1) + ")";
  }
  text += " RETURN 1";
  auto q = *parser::parse(text);
  auto& patterns = std::get<clause::Match>(std::get<stmt::Query>(q.statement).body.clauses[0]).patterns;
  auto ctx = env.context();
  for (auto _ : state) {
    auto ordered = order_patterns(patterns, {}, qv::graph::LayerMask::authority(), ctx);
    benchmark::DoNotOptimize(ordered);
  }
}
BENCHMARK(BM_OrderTenPatterns)->Unit(benchmark::kMicrosecond);

// Ten independent patterns: every extension is a cartesian product.
void BM_OrderTenIndependentPatterns(benchmark::State& state) {
  Env env;
  std::string text = "MATCH ";
  for (int i = 0; i < 10; ++i) {
    if (i) text += ", ";
    text += "(v" + std::to_string(i) + (i % 2 == 0 ? ":Person" : ":City") + ")";
  }
  text += " RETURN 1";
  auto q = *parser::parse(text);
  auto& patterns = std::get<clause::Match>(std::get<stmt::Query>(q.statement).body.clauses[0]).patterns;
  auto ctx = env.context();
  for (auto _ : state) {
    auto ordered = order_patterns(patterns, {}, qv::graph::LayerMask::authority(), ctx);
    benchmark::DoNotOptimize(ordered);
  }
}
BENCHMARK(BM_OrderTenIndependentPatterns)->Unit(benchmark::kMicrosecond);

}  // namespace

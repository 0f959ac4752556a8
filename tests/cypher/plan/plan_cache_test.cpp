#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <set>
#include <thread>
#include <vector>

#include "cypher/plan/plan_cache.h"
#include "cypher/plan/planner.h"
#include "cypher/syntax/parser.h"
#include "graph/catalog/name_catalog.h"

namespace qv::cypher::plan_cache_test {
namespace {

using execution::ResultValue;
using types::ScalarValue;

std::vector<std::uint8_t> shape(const ResultValue& v) {
  std::string out;
  append_value_shape(out, v, 0);
  return {out.begin(), out.end()};
}

ResultValue integer(std::int64_t i) { return ResultValue(ScalarValue::integer(i)); }
ResultValue real(double d) { return ResultValue(ScalarValue::float_(d)); }
ResultValue text(std::string_view s) { return ResultValue(ScalarValue::string(s)); }

TEST(PlanCacheKey, ValueShapes) {
  using B = std::vector<std::uint8_t>;
  EXPECT_EQ(shape(integer(5)), (B{3, 3, 2, 0}));
  EXPECT_EQ(shape(integer(9)), shape(integer(5)));
  EXPECT_EQ(shape(integer(16)), (B{3, 3, 2, 1}));
  EXPECT_EQ(shape(integer(15)), (B{3, 3, 2, 0}));
  EXPECT_EQ(shape(integer(-5)), (B{3, 3, 0, 0}));
  EXPECT_EQ(shape(integer(0)), (B{3, 3, 1, 0}));
  EXPECT_EQ(shape(integer(INT64_MIN)), (B{3, 3, 0, 15}));

  EXPECT_EQ(shape(real(1.5)), (B{4, 4, 4, 0, 63}));
  EXPECT_EQ(shape(real(0.5)), shape(real(1.5)));
  EXPECT_EQ(shape(real(3.0)), (B{4, 4, 4, 0, 64}));
  EXPECT_EQ(shape(real(1000.0)), shape(real(3.0)));
  EXPECT_EQ(shape(real(65536.0)), shape(real(3.0)));
  EXPECT_NE(shape(real(-2.0)), shape(real(2.0)));
  EXPECT_EQ(shape(real(0.0)), (B{4, 4, 3, 0, 0}));
  EXPECT_EQ(shape(real(-0.0)), (B{4, 4, 3, 1, 0}));
  EXPECT_EQ(shape(real(std::nan(""))), (B{4, 4, 0, 0, 0}));
  EXPECT_EQ(shape(real(-std::nan(""))), (B{4, 4, 0, 0, 0}));
  EXPECT_EQ(shape(real(-INFINITY)), (B{4, 4, 1, 0, 0}));

  EXPECT_EQ(shape(text("abcde")), (B{5, 3}));
  EXPECT_EQ(shape(text("abcdefg")), shape(text("abcde")));
  EXPECT_EQ(shape(text("abcdefgh")), (B{5, 4}));
  EXPECT_EQ(shape(text("")), (B{5, 0}));
  EXPECT_EQ(shape(ResultValue()), (B{1, 0}));
  EXPECT_EQ(shape(ResultValue(ScalarValue::boolean(true))), (B{2, 2}));
}

TEST(PlanCacheKey, ListsAndNestingAreBounded) {
  ResultValue::List items;
  for (int i = 0; i < 20; ++i) items.push_back(integer(1));
  auto a = shape(ResultValue(items));
  ASSERT_EQ(a.size(), 2u + 16 * 4);
  EXPECT_EQ(a[1], 5);  // bit length of 20
  items[16] = text("changed beyond the visited items");
  EXPECT_EQ(shape(ResultValue(items)), a);
  items[15] = text("x");
  EXPECT_NE(shape(ResultValue(items)), a);

  // 16 levels below the parameter: one 0xFF byte; 15 levels: still a tag.
  auto nested = [](int levels) {
    ResultValue v = integer(1);
    for (int i = 0; i < levels; ++i) v = ResultValue(ResultValue::List{v});
    return v;
  };
  auto deep = shape(nested(16));
  EXPECT_EQ(deep.back(), 0xFF);
  EXPECT_EQ(deep.size(), 16u * 2 + 1);
  auto shallow = shape(nested(15));
  EXPECT_EQ(shallow.size(), 15u * 2 + 4);
}

TEST(PlanCacheKey, ParameterOrderAndNames) {
  Parameters a{{"x", integer(1)}, {"y", text("a")}};
  Parameters b{{"y", text("b")}, {"x", integer(2)}};
  Parameters renamed{{"z", integer(1)}, {"y", text("a")}};
  EXPECT_EQ(parameter_shape_digest(&a), parameter_shape_digest(&b));
  EXPECT_NE(parameter_shape_digest(&a), parameter_shape_digest(&renamed));
  Parameters empty;
  EXPECT_EQ(parameter_shape_digest(&empty), parameter_shape_digest(nullptr));
}

struct Fixture {
  graph::NameCatalog catalog;
  PlanCacheInputs inputs() const {
    PlanCacheInputs in;
    in.catalog = &catalog;
    in.row_budget = 1000;
    return in;
  }
};

PhysicalPlan plan_of(std::string_view text) {
  auto q = parser::parse(text);
  EXPECT_TRUE(q) << text;
  BoundQuery b;
  b.query = std::move(*q);
  auto p = plan(std::move(b));
  EXPECT_TRUE(p) << text;
  return std::move(*p);
}

TEST(PlanCacheKey, KeysFromContexts) {
  Fixture f;
  const char* a = "MATCH (n) RETURN n";
  const char* b = "MATCH  (n)\n// comment\nRETURN n";
  auto in = f.inputs();
  auto p = plan_of(a);
  EXPECT_NE(early_plan_cache_key(a, in), early_plan_cache_key(b, in));
  EXPECT_EQ(*plan_cache_key(a, in, p), *plan_cache_key(b, in, p));
  EXPECT_NE(*plan_cache_key("match (n) RETURN n", in, p), *plan_cache_key(a, in, p));
  EXPECT_EQ(*plan_cache_key("RETURN 0x10", in, p), *plan_cache_key("RETURN 16", in, p));

  auto k = early_plan_cache_key(a, in);
  EXPECT_EQ(k.common.index_generation, Digest32{});
  EXPECT_EQ(k.common.backend_kind, 0);
  EXPECT_EQ(k.common.backend_features, 1791u);
  EXPECT_EQ(k.scratch_bytes, UINT64_MAX);
  in.backend_kind = 1;
  EXPECT_EQ(early_plan_cache_key(a, in).common.backend_features, 2047u);

  auto full = f.inputs();
  full.binder_flags = binder_flags(QueryCapabilities::all(), false);
  auto without_workspace = f.inputs();
  without_workspace.binder_flags = binder_flags({true, true, true, false}, false);
  EXPECT_EQ(full.binder_flags, 0b01111);
  EXPECT_NE(early_plan_cache_key(a, full), early_plan_cache_key(a, without_workspace));

  EXPECT_EQ(plan_class(plan_of("MATCH (n) HISTORY n.p FROM 0 TO 1 AS h RETURN h")), 2);
  EXPECT_EQ(plan_class(plan_of("MATCH (n) RETURN n")), 0);
}

std::pair<EarlyPlanCacheKey, PlanCacheKey> keys_for(const Fixture& f, std::string text, const PhysicalPlan& p) {
  auto in = f.inputs();
  auto early = early_plan_cache_key(text, in);
  auto key = *plan_cache_key(early, in.statistics_revision, p);
  return {std::move(early), std::move(key)};
}

PlanCache::SharedPlan shared(PhysicalPlan p) { return std::make_shared<const PhysicalPlan>(std::move(p)); }

// A cache at its entry bound: the keys of 513 texts, the first 512 cached in
// that order.
struct FullCache {
  Fixture f;
  PlanCache cache;
  PhysicalPlan p = plan_of("RETURN 1");
  std::vector<std::pair<EarlyPlanCacheKey, PlanCacheKey>> keys;
  FullCache() {
    for (int i = 0; i < 513; ++i) keys.push_back(keys_for(f, "RETURN " + std::to_string(i), p));
    for (int i = 0; i < 512; ++i) cache.insert(keys[i].first, keys[i].second, shared(p), false, {});
  }
};

TEST(PlanCacheStore, EvictsLeastRecentlyUsed) {
  FullCache full;
  auto& [f, cache, p, keys] = full;
  const Parameters none;
  EXPECT_EQ(cache.size(), 512u);
  // Touch the oldest: the next oldest goes instead.
  ASSERT_TRUE(cache.get(keys[0].second, none));
  cache.insert(keys[512].first, keys[512].second, shared(p), false, {});
  EXPECT_EQ(cache.size(), 512u);
  EXPECT_TRUE(cache.contains(keys[0].second));
  EXPECT_FALSE(cache.contains(keys[1].second));
  // Its early entry went with it.
  std::uint64_t tick = cache.tick();
  EXPECT_FALSE(cache.get_exact_source(keys[1].first, none));
  EXPECT_EQ(cache.tick(), tick);
  EXPECT_EQ(cache.early_size(), 512u);
  // A full-key miss still advances the tick.
  EXPECT_FALSE(cache.get(keys[1].second, none));
  EXPECT_EQ(cache.tick(), tick + 1);
}

// Lookups share the lock: every one of them counts a use, and the entries
// they touched outlive the one nobody looked up.
TEST(PlanCacheStore, ConcurrentLookupsCountEveryUse) {
  FullCache full;
  auto& [f, cache, p, keys] = full;
  const Parameters none;
  const std::uint64_t before = cache.tick();
  constexpr int kThreads = 8;
  constexpr int kLookups = 4000;
  std::atomic<int> misses{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLookups; ++i) {
        // Every entry but the first is looked up; odd lookups by early key.
        const auto& [early, key] = keys[1 + (t * kLookups + i) % 511];
        const bool hit =
            i % 2 == 0 ? cache.get(key, none).has_value() : cache.get_exact_source(early, none).has_value();
        if (!hit) misses.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(misses.load(), 0);
  EXPECT_EQ(cache.tick(), before + kThreads * kLookups);
  cache.insert(keys[512].first, keys[512].second, shared(p), false, {});
  EXPECT_FALSE(cache.contains(keys[0].second));
  for (int i = 1; i <= 512; ++i) EXPECT_TRUE(cache.contains(keys[i].second)) << i;
}

// The process cache under lookups and inserts from several threads at once.
TEST(PlanCacheStore, ProcessCacheServesThreadsWhileItChanges) {
  Fixture f;
  auto p = plan_of("RETURN 1");
  std::vector<std::pair<EarlyPlanCacheKey, PlanCacheKey>> keys;
  for (int i = 0; i < 64; ++i) keys.push_back(keys_for(f, "RETURN 1 + " + std::to_string(i), p));
  for (int i = 0; i < 32; ++i) plan_cache::insert(keys[i].first, keys[i].second, p, false, {});
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const auto& [early, key] = keys[(t * 7 + i) % 32];
        auto hit = plan_cache::get_exact_source(early, {});
        if (hit && hit->plan.operators.size() != p.operators.size()) wrong.fetch_add(1);
      }
    });
  }
  threads.emplace_back([&] {
    for (int round = 0; round < 20; ++round) {
      for (int i = 32; i < 64; ++i) plan_cache::insert(keys[i].first, keys[i].second, p, false, {});
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(plan_cache::get(keys[63].second, {}).has_value());
}

TEST(PlanCacheStore, ByteBudget) {
  Fixture f;
  auto small = plan_of("RETURN 1");
  auto [early, key] = keys_for(f, "RETURN 1", small);
  const std::uint64_t base = estimate_plan_cache_bytes(small, early, key);
  EXPECT_EQ(base, 1024u + 344 + 4 * key.query_tokens->size() + 560 * 1 + 8);

  // A plan of exactly 16 MiB is accepted; one byte more is not, and the
  // cache is left exactly as it was. Only the text length differs.
  auto padded = [&](std::uint64_t target) {
    auto [e, k] = keys_for(f, "RETURN 1", small);
    e.query_text = std::make_shared<const std::string>(target - base + 8, ' ');
    return std::make_pair(std::move(e), std::move(k));
  };
  PlanCache cache;
  auto [e1, k1] = padded(kPlanCacheMaxBytes);
  EXPECT_EQ(estimate_plan_cache_bytes(small, e1, k1), kPlanCacheMaxBytes);
  cache.insert(e1, k1, shared(small), false, {});
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.total_bytes(), kPlanCacheMaxBytes);

  PlanCache other;
  auto [e2, k2] = padded(kPlanCacheMaxBytes + 1);
  other.insert(e2, k2, shared(small), false, {});
  EXPECT_EQ(other.size(), 0u);
  EXPECT_EQ(other.tick(), 0u);

  // A second plan that does not fit beside the first evicts it and stays.
  auto [e3, k3] = keys_for(f, "RETURN 2", small);
  cache.insert(e3, k3, shared(small), false, {});
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.contains(k3));
  EXPECT_EQ(cache.total_bytes(), estimate_plan_cache_bytes(small, e3, k3));

  // Replacing under the same key adjusts the total by the difference.
  auto bigger = plan_of("MATCH (n) WHERE n.x = 1 RETURN n");
  cache.insert(e3, k3, shared(bigger), false, {});
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.total_bytes(), estimate_plan_cache_bytes(bigger, e3, k3));
}

TEST(PlanCacheStore, KeysAndParameterValues) {
  Fixture f;
  PlanCache cache;
  auto p = plan_of("RETURN $x");
  auto [early, key] = keys_for(f, "RETURN $x", p);
  Parameters seven{{"x", integer(7)}};
  Parameters eight{{"x", integer(8)}};
  cache.insert(early, key, shared(p), true, seven);
  auto hit = cache.get_exact_source(early, seven);
  ASSERT_TRUE(hit);
  EXPECT_TRUE(hit->host_execution);
  EXPECT_FALSE(cache.get_exact_source(early, eight));
  cache.insert(early, key, shared(p), false, eight);
  EXPECT_TRUE(cache.get(key, eight));
  EXPECT_FALSE(cache.get(key, seven));

  // Another text with the same tokens misses its exact-source probe and hits
  // the full key.
  auto [other_early, other_key] = keys_for(f, "RETURN   $x", p);
  EXPECT_FALSE(cache.get_exact_source(other_early, eight));
  EXPECT_TRUE(cache.get(other_key, eight));

  // An early key that moves to another full key leaves the old entry
  // reachable only through its full key.
  auto q = plan_of("RETURN $x AS y");
  auto [_, key2] = keys_for(f, "RETURN $x AS y", q);
  cache.insert(early, key2, shared(q), false, {});
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.early_size(), 1u);
  EXPECT_TRUE(cache.get(key, eight));
}

TEST(PlanCacheStore, HitsCarryTheirOwnTextsColumnNames) {
  Fixture f;
  const char* first = "MATCH (n) RETURN n.a+1, n.b ORDER BY n.a+1";
  const char* second = "MATCH (n) RETURN n.a + 1, n.b ORDER BY n.a + 1";
  auto p = plan_of(first);
  auto [early, key] = keys_for(f, first, p);
  auto [early2, key2] = keys_for(f, second, p);
  ASSERT_EQ(key, key2);
  plan_cache::insert(early, key, p, false, {});
  auto parsed = parser::parse(second);
  ASSERT_TRUE(parsed);
  auto hit = plan_cache::get_for_query(key2, {}, *parsed);
  ASSERT_TRUE(hit);
  auto* project = hit->plan.operators[1].get<op::Project>();
  ASSERT_NE(project, nullptr);
  EXPECT_EQ(project->projection.items[0].column_name(), "n.a + 1");
  EXPECT_EQ(project->projection.items[1].column_name(), "n.b");
  auto* order = hit->plan.operators[2].get<op::OrderBy>();
  ASSERT_NE(order, nullptr);
  EXPECT_EQ(order->items[0].expression, Expression::variable("n.a + 1"));
  // The cached plan itself keeps the names of the text it was planned from.
  auto again = plan_cache::get_exact_source(early, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->plan.operators[1].get<op::Project>()->projection.items[0].column_name(), "n.a+1");

  // With a hidden sort column the last projection re-reads it under the new name.
  const char* third = "MATCH (n) RETURN n.a+1 ORDER BY n.b";
  const char* fourth = "MATCH (n) RETURN n.a +1 ORDER BY n.b";
  auto hidden = plan_of(third);
  ASSERT_EQ(hidden.operators.size(), 4u);
  auto parsed4 = parser::parse(fourth);
  ASSERT_TRUE(parsed4);
  align_plan_columns(hidden, *parsed4);
  auto* last = hidden.operators[3].get<op::Project>();
  EXPECT_EQ(last->projection.items[0].column_name(), "n.a +1");
  EXPECT_EQ(last->projection.items[0].expression, Expression::variable("n.a+1"));
}

// What a route keeps under a plan's identity must answer that object only:
// a copy, a move and an assignment each get a number no plan had before, and
// a plan changed in place can take a new one.
TEST(PlanIdentity, CopiesMovesAndAssignmentsAreNewPlans) {
  PhysicalPlan a;
  PhysicalPlan b = a;
  PhysicalPlan c = std::move(b);
  PhysicalPlan d;
  const std::uint64_t d_before = d.identity.value();
  d = a;
  const std::set<std::uint64_t> seen = {a.identity.value(), b.identity.value(), c.identity.value(), d_before,
                                        d.identity.value()};
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen.count(0), 0u);
  const std::uint64_t kept = a.identity.value();
  a.identity.renew();
  EXPECT_NE(a.identity.value(), kept);
  EXPECT_EQ(seen.count(a.identity.value()), 0u);
}

}  // namespace
}  // namespace qv::cypher::plan_cache_test

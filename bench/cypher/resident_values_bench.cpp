// Expression reads over constants, through the engine on the host (resident
// route declined) and resident on a CPU backend, in one run: scalar value
// programs of several shapes (CASE among them), Boolean programs (over
// UNWIND inputs too, and aggregates of them), range programs, toBoolean, and 1,000,000-row reads
// over UNWIND: of a Boolean and of a string parameter list, which the
// Boolean and toBoolean families take, and of range(...) and an integer
// parameter list through arithmetic, CASE, comparisons, toString, filters
// and aggregates (the resident half of a shape no family takes is skipped).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "resident_runs.h"
#include "cypher/exec/query_engine.h"
#include "execution/cpu/cpu_backend.h"
#include "graph/store/graph_store.h"

namespace {

using namespace qv;

struct Fixture {
  graph::GraphStore store;
  std::unique_ptr<execution::CpuBackend> backend;
  execution::ResultValue list;
  execution::ResultValue flags;  // true, false, null, ...
  execution::ResultValue words;  // "true", "False", "x", ...
};

const Fixture& fixture() {
  static const std::unique_ptr<Fixture> made = [] {
    auto f = std::make_unique<Fixture>();
    f->backend = std::make_unique<execution::CpuBackend>(execution::DeviceMemoryGovernor(8ULL << 30, 0));
    auto snapshot = f->store.snapshot();
    if (snapshot) {
      (void)f->backend->admit_project(
          execution::ResidentProjectImage::graph_only(types::Rc<graph::GraphSnapshot>::make(std::move(*snapshot))));
    }
    execution::ResultValue::List items;
    items.reserve(1'000'000);
    for (std::int64_t i = 0; i < 1'000'000; ++i) items.emplace_back(types::ScalarValue::integer(i));
    f->list = execution::ResultValue(std::move(items));
    execution::ResultValue::List flags, words;
    flags.reserve(1'000'000);
    words.reserve(1'000'000);
    for (std::int64_t i = 0; i < 1'000'000; ++i) {
      flags.push_back(i % 3 == 2 ? execution::ResultValue()
                                 : execution::ResultValue(types::ScalarValue::boolean(i % 3 == 0)));
      words.emplace_back(types::ScalarValue::string(i % 3 == 0 ? "true" : i % 3 == 1 ? "False" : "x"));
    }
    f->flags = execution::ResultValue(std::move(flags));
    f->words = execution::ResultValue(std::move(words));
    return f;
  }();
  return *made;
}

void run(benchmark::State& state, const char* text, bool resident) {
  const Fixture& f = fixture();
  cypher::exec::ExecutionContext context;
  context.graph = &f.store;
  context.names = &f.store.catalog();
  context.expected_bookmark = {0, f.store.revision()};
  context.backend = f.backend.get();
  // Only the statement that reads the 1,000,000-element list gets it: a
  // copy per benchmark run would swamp the others' profiles.
  if (std::string_view(text).find("$xs") != std::string_view::npos) context.parameters.emplace("xs", f.list);
  if (std::string_view(text).find("$flags") != std::string_view::npos) context.parameters.emplace("flags", f.flags);
  if (std::string_view(text).find("$words") != std::string_view::npos) context.parameters.emplace("words", f.words);
  context.parameters.emplace("p", execution::ResultValue(types::ScalarValue::integer(12)));
  bench::run_resident_statement(state, context, text, resident);
}

// The resident half of a statement the family leaves to the host is
// skipped with "the resident route declined the statement".
#define QV_VALUES_BENCH(name, text)                                              \
  void BM_##name##_Host(benchmark::State& state) { run(state, text, false); }    \
  BENCHMARK(BM_##name##_Host)->Unit(benchmark::kMicrosecond);                    \
  void BM_##name##_Resident(benchmark::State& state) { run(state, text, true); } \
  BENCHMARK(BM_##name##_Resident)->Unit(benchmark::kMicrosecond)

QV_VALUES_BENCH(Constant, "RETURN 1 + 2 AS three");
QV_VALUES_BENCH(Parameter, "RETURN $p * 2 AS twice");
QV_VALUES_BENCH(StringFunction, "RETURN toString($p) AS s");
QV_VALUES_BENCH(Arithmetic, "RETURN 1 + 2 * 3 - 4 / 2 AS a, 2.5 * $p AS b, $p % 5 AS c");
QV_VALUES_BENCH(Comparisons, "RETURN 1 = 1.0 AS a, 'a' < 'b' AS b, $p > 10 AS c, 2 IN [1, 2, 3] AS d");
QV_VALUES_BENCH(ListsAndMaps, "RETURN [1, 2] + [3] AS l, {a: {b: [1, 2]}}.a.b[1] AS x, [1, 2, 3, 4][1..3] AS s");
QV_VALUES_BENCH(ListOperations, "RETURN [1, 2] + [3] AS l, [1, 2, 3, 4][1..3] AS s");
QV_VALUES_BENCH(MapAccess, "RETURN {a: {b: [1, 2]}}.a.b[1] AS x");
QV_VALUES_BENCH(Comprehension, "RETURN [x IN [1, 2, 3, 4, 5, 6, 7, 8] | x * 2] AS doubled");
QV_VALUES_BENCH(Case, "RETURN CASE $p WHEN 1 THEN 'a' WHEN 12 THEN 'b' ELSE 'c' END AS c");
QV_VALUES_BENCH(SearchedCase, "RETURN CASE WHEN $p < 5 THEN 'small' WHEN $p < 20 THEN 'medium' ELSE 'large' END AS c");
QV_VALUES_BENCH(CaseOfEight,
                "RETURN CASE $p WHEN 1 THEN 1 WHEN 2 THEN 2 WHEN 3 THEN 3 WHEN 4 THEN 4 WHEN 5 THEN 5 "
                "WHEN 6 THEN 6 WHEN 7 THEN 7 WHEN 12 THEN 8 END AS c");
QV_VALUES_BENCH(BooleanLogic, "RETURN $p > 10 AND NOT $p > 20 AS a, true XOR $p = 12 AS b, null OR $p < 0 AS c");
QV_VALUES_BENCH(BooleanMembership, "RETURN $p IN [1, 5, 12, 20] AND true AS a, 3 IN [1, null] OR false AS b");
QV_VALUES_BENCH(BooleanListPredicates,
                "RETURN any(x IN [1, 2, 3, 4] WHERE x > 3) AND all(x IN [1, 2] WHERE x > 0) AS a, "
                "size([1, 2, 3]) = 3 AND {k: 1}.k = 1 AS b");
QV_VALUES_BENCH(BooleanWhere, "WITH $p AS x WHERE x > 10 AND x < 20 RETURN x % 2 = 0 AND true AS even");
QV_VALUES_BENCH(BooleanUnwind,
                "UNWIND [true, false, null] AS a UNWIND [true, null] AS b RETURN a AND b AS x, a OR b AS y");
QV_VALUES_BENCH(BooleanUnwindWhere, "UNWIND [true, false, null] AS a WITH a WHERE a IS NOT NULL RETURN NOT a AS n");
QV_VALUES_BENCH(BooleanUnwindMillion, "UNWIND $flags AS a RETURN a XOR true AS x");
QV_VALUES_BENCH(BooleanAggregate,
                "UNWIND [true, null, false] AS a UNWIND [true, false] AS b WITH collect(a AND b) AS xs, "
                "collect(a OR b) AS ys RETURN all(y IN ys WHERE y) AND NOT any(x IN xs WHERE x) AS r");
QV_VALUES_BENCH(
    BooleanAggregateMillion,
    "UNWIND $flags AS a WITH collect(a) AS xs RETURN any(x IN xs WHERE x) AS a, single(x IN xs WHERE x) AS s");
QV_VALUES_BENCH(ToBooleanOne, "RETURN toBoolean('TRUE') AS b");
QV_VALUES_BENCH(ToBooleanUnwind, "UNWIND ['true', 'FALSE', 'x', null, true] AS v RETURN toBoolean(v) AS b");
QV_VALUES_BENCH(ToBooleanMillion, "UNWIND $words AS v RETURN toBoolean(v) AS b");
QV_VALUES_BENCH(RangeSmall, "RETURN range(1, 100, 3) AS r");
QV_VALUES_BENCH(RangeMillion, "RETURN range(1, 1000000) AS r");
QV_VALUES_BENCH(Conversions, "RETURN toInteger('42') AS i, toFloat('1.5') AS f, toString($p) AS s");
QV_VALUES_BENCH(WithChain, "WITH $p AS x WITH x * 2 AS y, x WITH y + x AS z RETURN z, z > 30 AS big");
QV_VALUES_BENCH(UnwindRange, "UNWIND range(1, 1000000) AS x RETURN x * 2 + 1 AS y");
QV_VALUES_BENCH(UnwindParameter, "UNWIND $xs AS x RETURN x % 7 = 3 AS hit");
// Expressions over 1,000,000 input rows: a range and the integer parameter
// list, through arithmetic, CASE, comparisons, toString, a filter and an
// aggregate of them.
QV_VALUES_BENCH(UnwindRangeCase,
                "UNWIND range(1, 1000000) AS x RETURN CASE x % 3 WHEN 0 THEN 'a' WHEN 1 THEN 'b' ELSE 'c' END AS c");
QV_VALUES_BENCH(UnwindRangeComparisons,
                "UNWIND range(1, 1000000) AS x RETURN x > 500000 AS a, x % 7 = 3 AS b, x <> 10 AS c");
QV_VALUES_BENCH(UnwindRangeToString, "UNWIND range(1, 1000000) AS x RETURN toString(x) AS s");
QV_VALUES_BENCH(UnwindRangeFilter, "UNWIND range(1, 1000000) AS x WITH x WHERE x % 7 = 3 RETURN x * 2 AS y");
QV_VALUES_BENCH(UnwindRangeSum, "UNWIND range(1, 1000000) AS x RETURN sum(x * 2 + 1) AS s");
QV_VALUES_BENCH(UnwindRangeSumOfRenamed, "UNWIND range(1, 1000000) AS x WITH x * 2 + 1 AS y RETURN sum(y) AS s");
QV_VALUES_BENCH(UnwindRangeFilterCount, "UNWIND range(1, 1000000) AS x WITH x WHERE x % 7 = 3 RETURN count(*) AS n");
QV_VALUES_BENCH(UnwindSmallRangeFilterCount, "UNWIND range(1, 1000) AS x WITH x WHERE x % 7 = 3 RETURN count(*) AS n");
QV_VALUES_BENCH(UnwindParameterArithmetic, "UNWIND $xs AS x RETURN x * 2 + 1 AS y");
QV_VALUES_BENCH(UnwindParameterCase, "UNWIND $xs AS x RETURN CASE WHEN x < 500000 THEN 'low' ELSE 'high' END AS c");
QV_VALUES_BENCH(UnwindParameterToString, "UNWIND $xs AS x RETURN toString(x) AS s");
QV_VALUES_BENCH(UnwindParameterFilterCount, "UNWIND $xs AS x WITH x WHERE x % 7 = 3 RETURN count(*) AS n");
QV_VALUES_BENCH(UnwindParameterComparisons, "UNWIND $xs AS x RETURN x > 500000 AS a, x % 7 = 3 AS b, x <> 10 AS c");
QV_VALUES_BENCH(UnwindParameterFilter, "UNWIND $xs AS x WITH x WHERE x % 7 = 3 RETURN x * 2 AS y");
QV_VALUES_BENCH(UnwindParameterFilterPlain, "UNWIND $xs AS x WITH x WHERE x % 3 = 0 RETURN x");
QV_VALUES_BENCH(UnwindParameterSum, "UNWIND $xs AS x RETURN sum(x * 2 + 1) AS s");
// Aggregates over the parameter list: global, filtered, grouped by a key
// computed from each item, and a collect.
QV_VALUES_BENCH(UnwindParameterPlainSum, "UNWIND $xs AS x RETURN sum(x) AS s");
QV_VALUES_BENCH(UnwindParameterAggregates,
                "UNWIND $xs AS x RETURN count(x) AS c, min(x) AS lo, max(x) AS hi, avg(x) AS a");
QV_VALUES_BENCH(UnwindParameterFilteredSum, "UNWIND $xs AS x WITH x WHERE x % 7 = 3 RETURN sum(x) AS s");
QV_VALUES_BENCH(UnwindParameterGroupedSum, "UNWIND $xs AS x RETURN x % 10 AS k, count(*) AS n, sum(x) AS s");
QV_VALUES_BENCH(UnwindParameterCollect, "UNWIND $xs AS x WITH x WHERE x % 100 = 0 RETURN collect(x) AS xs");
// Comprehensions over the 1,000,000-element parameter list.
QV_VALUES_BENCH(ComprehensionMillion, "RETURN [x IN $xs WHERE x % 2 = 0 | x * 2] AS ys");
QV_VALUES_BENCH(ComprehensionSizeMillion, "RETURN size([x IN $xs WHERE x % 2 = 0]) AS n");
QV_VALUES_BENCH(ReduceMillion, "RETURN reduce(s = 0, x IN $xs | s + x) AS s");
QV_VALUES_BENCH(ComprehensionFilterMillion, "RETURN [x IN $xs WHERE x % 2 = 0] AS ys");
QV_VALUES_BENCH(ComprehensionMapMillion, "RETURN [x IN $xs | x * 2] AS ys");
QV_VALUES_BENCH(ComprehensionRangeMillion, "RETURN size([x IN range(1, 1000000) WHERE x % 2 = 0]) AS n");
QV_VALUES_BENCH(ReduceRangeMillion, "RETURN reduce(s = 0, x IN range(1, 1000000) | s + x) AS s");
QV_VALUES_BENCH(AllMillion, "RETURN all(x IN $xs WHERE x >= 0) AS a");
QV_VALUES_BENCH(AnyMillion, "RETURN any(x IN $xs WHERE x < 0) AS a");
QV_VALUES_BENCH(AllRangeMillion, "RETURN all(x IN range(1, 1000000) WHERE x > 0) AS a");
QV_VALUES_BENCH(NoneMillion, "RETURN none(x IN $xs WHERE x < 0 OR x IS NULL) AS a");
QV_VALUES_BENCH(SingleMillion, "RETURN single(x IN $xs WHERE x = 999999) AS a");
QV_VALUES_BENCH(ComprehensionSizeProjectedMillion, "RETURN size([x IN $xs WHERE x % 2 = 0 | x * 2]) AS n");
QV_VALUES_BENCH(ComprehensionFilterRangeMillion, "RETURN [x IN range(1, 1000000) WHERE x % 2 = 0] AS ys");
QV_VALUES_BENCH(ComprehensionMapRangeMillion, "RETURN [x IN range(1, 1000000) | x * 2] AS ys");
QV_VALUES_BENCH(ReduceProductMillion, "RETURN reduce(s = 0, x IN $xs | s + x * $p - 1) AS s");
QV_VALUES_BENCH(AnyRangeMillion, "RETURN any(x IN range(1, 1000000) WHERE x < 0) AS a");
QV_VALUES_BENCH(ComprehensionNestedMillion, "RETURN [x IN [y IN $xs | y * 2] WHERE x % 3 = 0 | x + 1] AS ys");
QV_VALUES_BENCH(ComprehensionChainMillion, "RETURN [x IN $xs | x * 3 - $p + 1] AS ys");
QV_VALUES_BENCH(ComprehensionMapRangeThreeMillion, "RETURN [x IN range(1, 3000000) | x * 2] AS ys");
QV_VALUES_BENCH(ComprehensionFloatMillion, "RETURN [x IN $xs | x * 0.5] AS ys");
QV_VALUES_BENCH(ComprehensionWordsMillion, "RETURN [w IN $words WHERE w <> 'x'] AS ys");
QV_VALUES_BENCH(ComprehensionIndexedMillion, "WITH [x IN $xs | x * 2] AS l RETURN l[500000] AS v, size(l) AS n");
QV_VALUES_BENCH(ReduceFourMillion, "RETURN reduce(s = 0, x IN $xs | (s + x * 3) % 1000003 - 1) AS s");
// A small comprehension per row: the form's set-up once per row.
QV_VALUES_BENCH(ComprehensionPerRow, "UNWIND range(1, 100000) AS i RETURN [x IN [i, 1, 2] WHERE x > 1 | x + i] AS ys");
QV_VALUES_BENCH(ReducePerRow, "UNWIND range(1, 100000) AS i RETURN reduce(s = i, x IN [1, 2, 3] | s * x) AS s");
QV_VALUES_BENCH(SortSmall, "UNWIND [3, 1, 2, 5, 4] AS x RETURN x ORDER BY x");
QV_VALUES_BENCH(SortMixed, "UNWIND [1, 'a', true, [1], {k: 1}, null, 0.5, -2] AS x RETURN x ORDER BY x DESC");
QV_VALUES_BENCH(SortTwoKeys, "UNWIND [1, 0, 1, 2] AS k UNWIND ['b', 'a', 'c'] AS n RETURN k, n ORDER BY k DESC, n");
QV_VALUES_BENCH(SortTopKMillion, "UNWIND $xs AS x RETURN x ORDER BY x DESC LIMIT 10");
QV_VALUES_BENCH(SortMillion, "UNWIND $xs AS x RETURN x ORDER BY x DESC");
QV_VALUES_BENCH(SortStringsMillion, "UNWIND $words AS w RETURN w ORDER BY w SKIP 10 LIMIT 10");

}  // namespace

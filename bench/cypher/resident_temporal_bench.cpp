// HISTORY and WINDOW reads through the engine on the host (resident route
// declined) and on a CPU backend holding a current image of the same graph
// and temporal store, in one run. N Sensor nodes (the argument: 10,000 or
// 100,000) with an integer id, each with eight samples of the integer
// temporal property level at times 1000k + id mod 100 (k < 8).
//
// Then temporal values computed from constants, one row each, on the host
// and as temporal value programs: ISO texts, maps with a named zone,
// truncation, durations between values and their components, comparisons
// and toString. Last, temporal arithmetic per node and over constants.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "resident_runs.h"
#include "execution/cpu/cpu_backend.h"
#include "graph/index/catalog.h"
#include "graph/store/graph_store.h"
#include "graph/temporal/store.h"

namespace {

using namespace qv;

struct Fixture {
  graph::GraphStore store;
  graph::TemporalStore temporal;
  std::unique_ptr<execution::CpuBackend> backend;
};

const Fixture& fixture(std::uint64_t nodes) {
  static std::map<std::uint64_t, std::unique_ptr<Fixture>> made;
  auto& slot = made[nodes];
  if (slot) return *slot;
  slot = std::make_unique<Fixture>();
  graph::GraphStore& s = slot->store;
  using types::LabelId;
  using types::PropertyId;
  using types::ScalarValue;
  (void)s.apply(graph::mutation::DeclareLabel{"Sensor", LabelId(1)});
  (void)s.apply(graph::mutation::DeclareProperty{"id", PropertyId(1)});
  (void)s.apply(graph::mutation::DeclareProperty{"level", PropertyId(2)});
  (void)slot->temporal.declare(
      graph::TemporalDeclaration{types::EntityKind::Node, 1, PropertyId(2), graph::TemporalType::Integer, INT64_MAX},
      0);
  const std::uint8_t node = graph::entity_kind_code(types::EntityKind::Node);
  for (std::uint64_t i = 0; i < nodes; ++i) {
    graph::NodeInput in{types::NodeId(i + 1),
                        types::Layer::OBSERVED,
                        1,
                        {LabelId(1)},
                        {{PropertyId(1), ScalarValue::integer(static_cast<std::int64_t>(i))}}};
    (void)s.apply(graph::mutation::InsertNode{std::move(in)});
    for (std::int64_t k = 0; k < 8; ++k) {
      graph::TemporalSample sample{i + 1, PropertyId(2), 1000 * k + static_cast<std::int64_t>(i % 100), 1,
                                   ScalarValue::integer(k * 7 + static_cast<std::int64_t>(i % 13))};
      (void)slot->temporal.append(node, 1, sample, 0);
    }
  }
  slot->backend = std::make_unique<execution::CpuBackend>(execution::DeviceMemoryGovernor(64ULL << 30, 0));
  auto image = execution::ResidentProjectImage::build(types::ProjectId{}, types::Bookmark{0, s.revision()}, s,
                                                      slot->temporal, graph::IndexCatalog{});
  if (image) (void)slot->backend->admit_project(std::move(*image));
  return *slot;
}

void run(benchmark::State& state, const char* text, bool resident) {
  const Fixture& f = fixture(static_cast<std::uint64_t>(state.range(0)));
  cypher::exec::ExecutionContext context;
  context.graph = &f.store;
  context.names = &f.store.catalog();
  context.temporal_store = &f.temporal;
  context.expected_bookmark = {0, f.store.revision()};
  context.backend = f.backend.get();
  bench::run_resident_statement(state, context, text, resident);
}

#define QV_TEMPORAL_BENCH(name, text)                                                    \
  void BM_##name##_Host(benchmark::State& state) { run(state, text, false); }            \
  BENCHMARK(BM_##name##_Host)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond); \
  void BM_##name##_Resident(benchmark::State& state) { run(state, text, true); }         \
  BENCHMARK(BM_##name##_Resident)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)

QV_TEMPORAL_BENCH(HistoryAll, "MATCH (s:Sensor) HISTORY s.level FROM 0 TO 100000 AS h RETURN s.id, h.time, h.value");
QV_TEMPORAL_BENCH(HistoryFiltered,
                  "MATCH (s:Sensor) WHERE s.id < 1000 HISTORY s.level FROM 2000 TO 6000 AS h RETURN h.value AS v");
QV_TEMPORAL_BENCH(HistoryWindowHopping,
                  "MATCH (s:Sensor) HISTORY s.level FROM 0 TO 8000 AS h WINDOW HOPPING 2000 EVERY 1000 ON h.time AS w "
                  "RETURN s.id, w.start, h.value");

// The temporal value statements read no graph: an empty store with an image.
void run_values(benchmark::State& state, const char* text, bool resident) {
  static const graph::GraphStore store;
  static const std::unique_ptr<execution::CpuBackend> backend = bench::backend_with_graph(store, 8ULL << 30);
  cypher::exec::ExecutionContext context;
  context.graph = &store;
  context.names = &store.catalog();
  context.expected_bookmark = {0, store.revision()};
  context.backend = backend.get();
  context.statement_clock = 1'715'941'230'500'000'000;
  context.parameters.emplace("day", execution::ResultValue(types::ScalarValue::string("2024-02-29")));
  bench::run_resident_statement(state, context, text, resident);
}

#define QV_TEMPORAL_VALUES_BENCH(name, text)                                            \
  void BM_##name##_Host(benchmark::State& state) { run_values(state, text, false); }    \
  BENCHMARK(BM_##name##_Host)->Unit(benchmark::kMicrosecond);                           \
  void BM_##name##_Resident(benchmark::State& state) { run_values(state, text, true); } \
  BENCHMARK(BM_##name##_Resident)->Unit(benchmark::kMicrosecond)

QV_TEMPORAL_VALUES_BENCH(IsoTexts,
                         "RETURN date('2024-05-17') AS d, datetime('2024-03-31T03:30+02:00[Europe/Paris]') AS z, "
                         "duration('P1Y2M3DT4H') AS p");
QV_TEMPORAL_VALUES_BENCH(NamedZoneMap,
                         "RETURN datetime({year: 2024, month: 3, day: 10, hour: 2, timezone: 'Europe/Paris'}) AS d");
QV_TEMPORAL_VALUES_BENCH(Truncation,
                         "RETURN date.truncate('month', date($day)) AS m, "
                         "datetime.truncate('hour', datetime('2021-03-28T12:34+02:00[Europe/Paris]')) AS h");
QV_TEMPORAL_VALUES_BENCH(DurationBetween,
                         "RETURN duration.between(date('2024-01-31'), date()).days AS days, "
                         "duration.inSeconds(datetime('2024-01-01T00:00Z'), datetime()).seconds AS seconds");
QV_TEMPORAL_VALUES_BENCH(CompareAndText,
                         "WITH date($day) AS d RETURN d < date() AS past, toString(d) AS text, date(d) AS again");

// Temporal arithmetic per node: N Task nodes (the argument) with a duration
// property lead of i days and i minutes, a date start (i mod 1000 days
// after 2024-01-01), a zoned date-time at (every third in Asia/Tokyo,
// the others at +09:00), the texts of start and at (iso, stamp) and the
// integer parts of start (y, m, d) and a duration text wait (i mod 400
// days, i mod 60 minutes); and one row over constants.
struct ArithmeticFixture {
  graph::GraphStore store;
  std::unique_ptr<execution::CpuBackend> backend;
};

const ArithmeticFixture& arithmetic_fixture(std::uint64_t nodes) {
  static std::map<std::uint64_t, std::unique_ptr<ArithmeticFixture>> made;
  auto& slot = made[nodes];
  if (slot) return *slot;
  slot = std::make_unique<ArithmeticFixture>();
  graph::GraphStore& s = slot->store;
  (void)s.apply(graph::mutation::DeclareLabel{"Task", types::LabelId(1)});
  (void)s.apply(graph::mutation::DeclareProperty{"lead", types::PropertyId(1)});
  (void)s.apply(graph::mutation::DeclareProperty{"start", types::PropertyId(2)});
  (void)s.apply(graph::mutation::DeclareProperty{"at", types::PropertyId(3)});
  (void)s.apply(graph::mutation::DeclareProperty{"iso", types::PropertyId(4)});
  (void)s.apply(graph::mutation::DeclareProperty{"stamp", types::PropertyId(5)});
  for (const auto& [name, id] : {std::pair{"y", 6}, {"m", 7}, {"d", 8}, {"wait", 9}})
    (void)s.apply(graph::mutation::DeclareProperty{name, types::PropertyId(id)});
  for (std::uint64_t i = 0; i < nodes; ++i) {
    const auto n = static_cast<std::int64_t>(i);
    const char* zone = i % 3 == 0 ? "Asia/Tokyo" : "+09:00";
    // 2024-01-01 plus i mod 1000 days, by month lengths of the two years.
    std::int64_t day = n % 1000, year = 2024, month = 1;
    for (;;) {
      static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
      const std::int64_t length = kDays[month - 1] + (month == 2 && year % 4 == 0 ? 1 : 0);
      if (day < length) break;
      day -= length;
      if (++month == 13) month = 1, ++year;
    }
    const std::string iso = fmt::format("{:04}-{:02}-{:02}", year, month, day + 1);
    const std::string stamp =
        fmt::format("{}T{:02}:{:02}:00{}", iso, n / 60 % 24, n % 60, i % 3 == 0 ? "+09:00[Asia/Tokyo]" : "+09:00");
    graph::NodeInput in{types::NodeId(i + 1),
                        types::Layer::OBSERVED,
                        1,
                        {types::LabelId(1)},
                        {{types::PropertyId(1), types::ScalarValue::duration(types::Duration{0, n % 400, n * 60, 0})},
                         {types::PropertyId(2), types::ScalarValue::date(19723 + n % 1000)},
                         {types::PropertyId(3), types::ScalarValue::zoned_date_time(types::ZonedDateTime{
                                                    1'711'846'800 + n * 60, 0, types::SharedText::copy_of(zone)})},
                         {types::PropertyId(4), types::ScalarValue::string(iso)},
                         {types::PropertyId(5), types::ScalarValue::string(stamp)},
                         {types::PropertyId(6), types::ScalarValue::integer(year)},
                         {types::PropertyId(7), types::ScalarValue::integer(month)},
                         {types::PropertyId(8), types::ScalarValue::integer(day + 1)},
                         {types::PropertyId(9), types::ScalarValue::string(fmt::format("P{}DT{}M", n % 400, n % 60))}}};
    (void)s.apply(graph::mutation::InsertNode{std::move(in)});
  }
  slot->backend = bench::backend_with_graph(s, 64ULL << 30);
  return *slot;
}

void run_arithmetic(benchmark::State& state, const char* text, bool resident,
                    cypher::resident::ResidentFamily family = cypher::resident::ResidentFamily::TemporalArithmetic) {
  const ArithmeticFixture& f = arithmetic_fixture(static_cast<std::uint64_t>(state.range(0)));
  cypher::exec::ExecutionContext context;
  context.graph = &f.store;
  context.names = &f.store.catalog();
  context.expected_bookmark = {0, f.store.revision()};
  context.backend = f.backend.get();
  context.statement_clock = 1'715'941'230'500'000'000;
  bench::run_resident_statement(state, context, text, resident, resident ? std::optional(family) : std::nullopt);
}

#define QV_TEMPORAL_ARITHMETIC_BENCH(name, text, ...)                                       \
  void BM_##name##_Host(benchmark::State& state) { run_arithmetic(state, text, false); }    \
  BENCHMARK(BM_##name##_Host)->Args({__VA_ARGS__})->Unit(benchmark::kMicrosecond);          \
  void BM_##name##_Resident(benchmark::State& state) { run_arithmetic(state, text, true); } \
  BENCHMARK(BM_##name##_Resident)->Args({__VA_ARGS__})->Unit(benchmark::kMicrosecond)

QV_TEMPORAL_ARITHMETIC_BENCH(ConstantMonthEnd, "RETURN date('2024-01-31') + duration('P1M') AS d", 1);
QV_TEMPORAL_ARITHMETIC_BENCH(ConstantScaled, "RETURN duration('P1M1DT1.5S') * 3 AS a", 1);
QV_TEMPORAL_ARITHMETIC_BENCH(ConstantClock, "WITH datetime() AS now RETURN now - duration('PT1H') AS d", 1);
QV_TEMPORAL_ARITHMETIC_BENCH(ConstantZoned,
                             "RETURN datetime('2024-10-27T01:30+02:00[Europe/Paris]') + duration('PT1H') AS d", 1);
QV_TEMPORAL_ARITHMETIC_BENCH(ConstantThreeColumns,
                             "RETURN date('2024-01-31') + duration('P1M') AS a, duration('P1D') * 3 AS b, "
                             "localtime('23:00') - duration('PT90M') AS c",
                             1);

// Per node: 10,000 and 1,000,000 Task nodes.
#define QV_TEMPORAL_ROWS_BENCH(name, text, family)                                                  \
  void BM_##name##_Host(benchmark::State& state) { run_arithmetic(state, text, false); }            \
  BENCHMARK(BM_##name##_Host)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);          \
  void BM_##name##_Resident(benchmark::State& state) { run_arithmetic(state, text, true, family); } \
  BENCHMARK(BM_##name##_Resident)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)

constexpr auto kArithmetic = cypher::resident::ResidentFamily::TemporalArithmetic;
constexpr auto kTypedRow = cypher::resident::ResidentFamily::TypedRow;

QV_TEMPORAL_ROWS_BENCH(StartPlusLead, "MATCH (t:Task) RETURN t.start + t.lead AS due", kArithmetic);
QV_TEMPORAL_ROWS_BENCH(StartPlusMonth, "MATCH (t:Task) RETURN t.start + duration('P1M') AS due", kArithmetic);
QV_TEMPORAL_ROWS_BENCH(ZonedAtMinusLead, "MATCH (t:Task) RETURN t.at - t.lead AS begun", kArithmetic);
QV_TEMPORAL_ROWS_BENCH(DatePlusLead, "MATCH (t:Task) RETURN date('2024-01-31') + t.lead AS due", kArithmetic);
QV_TEMPORAL_ROWS_BENCH(ScaledLead, "MATCH (t:Task) RETURN t.lead * 2 AS twice, t.lead / 3 AS third", kArithmetic);
QV_TEMPORAL_ROWS_BENCH(ZonedPlusLead,
                       "MATCH (t:Task) RETURN datetime('2024-03-30T12:00+09:00[Asia/Tokyo]') + t.lead AS at",
                       kArithmetic);
QV_TEMPORAL_ROWS_BENCH(ClockMinusLead, "WITH datetime() AS now MATCH (t:Task) RETURN now - t.lead AS begun",
                       kArithmetic);
// The host's temporal functions over each node's values, in the same
// programs: truncations (a date, a date-time in named and fixed zones),
// conversions, durations between values and components of them.
QV_TEMPORAL_ROWS_BENCH(TruncateMonth, "MATCH (t:Task) RETURN date.truncate('month', t.start) AS m", kArithmetic);
QV_TEMPORAL_ROWS_BENCH(TruncateZonedHour, "MATCH (t:Task) RETURN datetime.truncate('hour', t.at) AS h", kArithmetic);
QV_TEMPORAL_ROWS_BENCH(ConvertZoned, "MATCH (t:Task) RETURN date(t.at) AS d, localdatetime(t.at) AS l", kArithmetic);
QV_TEMPORAL_ROWS_BENCH(BetweenDates, "MATCH (t:Task) RETURN duration.between(t.start, date('2026-01-01')) AS d",
                       kArithmetic);
QV_TEMPORAL_ROWS_BENCH(BetweenZoned,
                       "MATCH (t:Task) RETURN duration.inSeconds(t.at, datetime('2026-01-01T00:00Z')) AS s",
                       kArithmetic);
QV_TEMPORAL_ROWS_BENCH(BetweenDays,
                       "MATCH (t:Task) RETURN duration.inDays(t.start, date('2026-01-01')).days AS d, "
                       "date.truncate('week', t.start).dayOfWeek AS w",
                       kArithmetic);
// Components per node through the typed-row programs: a date's, a zoned
// date-time's in a named zone (the zone's rules travel with the program)
// and one after a constant duration was added.
// Texts parsed per row, alone and under truncation, arithmetic and a
// duration between values.
QV_TEMPORAL_ROWS_BENCH(DateOfText, "MATCH (t:Task) RETURN date(t.iso) AS d", kArithmetic);
QV_TEMPORAL_ROWS_BENCH(DateTimeOfText, "MATCH (t:Task) RETURN datetime(t.stamp) AS z", kArithmetic);
QV_TEMPORAL_ROWS_BENCH(TruncateText, "MATCH (t:Task) RETURN date.truncate('month', date(t.iso)) AS m", kArithmetic);
QV_TEMPORAL_ROWS_BENCH(TextPlusMonth, "MATCH (t:Task) RETURN date(t.iso) + duration('P1M') AS d", kArithmetic);
QV_TEMPORAL_ROWS_BENCH(DurationOfText, "MATCH (t:Task) RETURN t.start + duration(t.wait) AS due", kArithmetic);
QV_TEMPORAL_ROWS_BENCH(BetweenTexts, "MATCH (t:Task) RETURN duration.between(date(t.iso), datetime(t.stamp)) AS d",
                       kArithmetic);

// Constructors of maps whose values vary by row.
QV_TEMPORAL_ROWS_BENCH(DateOfParts, "MATCH (t:Task) RETURN date({year: t.y, month: t.m, day: t.d}) AS d", kArithmetic);
QV_TEMPORAL_ROWS_BENCH(LocalDateTimeOfParts,
                       "MATCH (t:Task) RETURN localdatetime({day: t.d, month: t.m, year: t.y, hour: 12, minute: t.d}) "
                       "AS l",
                       kArithmetic);
QV_TEMPORAL_ROWS_BENCH(StartPlusDays, "MATCH (t:Task) RETURN t.start + duration({days: t.d, hours: 2}) AS due",
                       kArithmetic);
QV_TEMPORAL_ROWS_BENCH(TruncatedParts,
                       "MATCH (t:Task) RETURN date.truncate('week', date({year: t.y, month: t.m, day: t.d})) AS w",
                       kArithmetic);

// Rows from a list: UNWIND range(1, $n) or UNWIND of a list parameter of
// N items (10,000 and 1,000,000): date texts, zoned date-time texts in a
// named and a fixed zone, and dates; no graph is read.
const cypher::exec::Parameters& list_parameters(std::uint64_t n) {
  static std::map<std::uint64_t, std::unique_ptr<cypher::exec::Parameters>> made;
  auto& slot = made[n];
  if (slot) return *slot;
  slot = std::make_unique<cypher::exec::Parameters>();
  execution::ResultValue::List texts, stamps, dates;
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto k = static_cast<std::int64_t>(i);
    const std::int64_t month = k % 12 + 1, day = k % 28 + 1;
    const std::string iso = fmt::format("{:04}-{:02}-{:02}", 1990 + k % 40, month, day);
    texts.push_back(types::ScalarValue::string(iso));
    stamps.push_back(types::ScalarValue::string(
        fmt::format("{}T{:02}:{:02}:00{}", iso, k / 60 % 24, k % 60, i % 3 == 0 ? "+09:00[Asia/Tokyo]" : "+01:00")));
    dates.push_back(types::ScalarValue::date(7000 + k % 15000));
  }
  slot->emplace("n", execution::ResultValue(types::ScalarValue::integer(static_cast<std::int64_t>(n))));
  slot->emplace("xs", execution::ResultValue(std::move(texts)));
  slot->emplace("zs", execution::ResultValue(std::move(stamps)));
  slot->emplace("ds", execution::ResultValue(std::move(dates)));
  return *slot;
}

void run_list(benchmark::State& state, const char* text, bool resident) {
  static const graph::GraphStore store;
  static const std::unique_ptr<execution::CpuBackend> backend = bench::backend_with_graph(store, 64ULL << 30);
  cypher::exec::ExecutionContext context;
  context.graph = &store;
  context.names = &store.catalog();
  context.expected_bookmark = {0, store.revision()};
  context.backend = backend.get();
  context.statement_clock = 1'715'941'230'500'000'000;
  context.parameters = list_parameters(static_cast<std::uint64_t>(state.range(0)));
  bench::run_resident_statement(state, context, text, resident, resident ? std::optional(kArithmetic) : std::nullopt);
}

#define QV_TEMPORAL_LIST_BENCH(name, text)                                                 \
  void BM_##name##_Host(benchmark::State& state) { run_list(state, text, false); }         \
  BENCHMARK(BM_##name##_Host)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond); \
  void BM_##name##_Resident(benchmark::State& state) { run_list(state, text, true); }      \
  BENCHMARK(BM_##name##_Resident)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)

QV_TEMPORAL_LIST_BENCH(
    RangeDayOffsets, "UNWIND range(1, $n) AS i RETURN date({year: 2000, month: 1, day: 1}) + duration({days: i}) AS d");
QV_TEMPORAL_LIST_BENCH(RangeTruncatedMonths,
                       "UNWIND range(1, $n) AS i RETURN date.truncate('month', date('2024-01-31') + "
                       "duration({days: i})) AS m");
QV_TEMPORAL_LIST_BENCH(RangeLocalDateTimes,
                       "UNWIND range(1, $n) AS i RETURN localdatetime({year: 2024, month: 3, day: 31, hour: 1}) + "
                       "duration({minutes: i}) AS l");
QV_TEMPORAL_LIST_BENCH(ListDateTexts, "UNWIND $xs AS s RETURN date(s) AS d");
QV_TEMPORAL_LIST_BENCH(ListZonedTexts, "UNWIND $zs AS s RETURN datetime(s) AS z");
QV_TEMPORAL_LIST_BENCH(ListBetween, "UNWIND $xs AS s RETURN duration.between(date(s), date('2026-01-01')) AS b");
QV_TEMPORAL_LIST_BENCH(ListDatesPlusMonth, "UNWIND $ds AS d RETURN d + duration('P1M') AS later");

QV_TEMPORAL_ROWS_BENCH(StartYear, "MATCH (t:Task) RETURN t.start.year AS y, t.start.week AS w", kTypedRow);
QV_TEMPORAL_ROWS_BENCH(ZonedHour, "MATCH (t:Task) RETURN t.at.hour AS h, t.at.offsetSeconds AS o", kTypedRow);
QV_TEMPORAL_ROWS_BENCH(ZonedPlusHourDay, "MATCH (t:Task) RETURN (t.at + duration('PT20H')).day AS d", kTypedRow);

}  // namespace

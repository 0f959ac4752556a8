// Standalone CREATEs of nodes through the engine, resident against the
// host's own answer on the same store: mutations in order, reads and writes,
// counters, columns and rows; and what the family leaves to the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "cypher/exec/resident_writes.h"
#include "cypher/resident/create_nodes_compile.h"
#include "cypher/resident/planned_statement.h"
#include "execution/cpu/cpu_create_node.h"
#include "cypher/resident_write_run.h"

namespace qv::cypher::resident::create_nodes_test {
namespace {

using execution::ResultValue;
using types::LabelId;
using types::PropertyId;
using types::ScalarValue;

// Nodes 100 and 102 exist, so that fresh identities (from 100) skip them;
// labels and keys the statements write are partly declared already.
struct Graph : test_support::WriteGraph {
  Graph() {
    declare({"Person", "Known"}, {"name", "age"});
    node(100, {LabelId(1)}, {{PropertyId(1), ScalarValue::string("held")}});
    node(102, {LabelId(2)}, {});
    hold_image();
  }
  types::Result<exec::ExecutionOutput> run(const std::string& text, bool resident) {
    exec::Parameters parameters;
    parameters.emplace("name", ResultValue(ScalarValue::string("from a parameter")));
    parameters.emplace("n", ResultValue(ScalarValue::integer(7)));
    parameters.emplace("list", ResultValue(ResultValue::List{ResultValue(ScalarValue::integer(1))}));
    return WriteGraph::run(text, resident, std::move(parameters));
  }
};

std::uint64_t answered() {
  return resident_route_counts_for_testing()[static_cast<std::size_t>(ResidentFamily::CreateNodes)];
}

void expect_hosts_answer(const std::string& text, bool taken, bool host_may_fail = false) {
  Graph g;
  test_support::expect_hosts_answer(
      text, [&](bool resident) { return g.run(text, resident); }, answered, taken, host_may_fail);
}

TEST(ResidentCreateNodes, AnswersAreTheHosts) {
  const std::vector<std::string> taken = {
      "CREATE (n)",
      "CREATE (n) RETURN n",
      "CREATE (:Person {name: 'a', age: 3})",
      // Labels and keys in another order than byte order, new names among
      // them: interned where the host interns them.
      "CREATE (n:Zeta:Person:Alpha {zz: 1, name: 'b', aa: true}) RETURN n, n.zz, n.aa AS a, n.name",
      "CREATE (n:Person {name: $name, age: $n, score: 1.5, none: null}) RETURN n.none, n.score, n.missing, n.name",
      "CREATE (a:Person {name: 'x'}) CREATE (b:Known {age: 2}) RETURN b.age, a.name, a, b",
      "CREATE (a:Person), (b:Person) RETURN a, b",
      "CREATE (n:Person {name: 'w'}) WITH n, n.name AS name RETURN name, n",
      "CREATE (n:Person {name: 'm'}) WITH {inner: n, v: n.name} AS m RETURN m.inner AS node, m.v AS v",
      "CREATE (n:Person {name: 'star'}) RETURN *",
      // Nodes no column returns beside ones a column returns, new names
      // declared by either, values read back without the node, a stamp
      // given by the statement.
      "CREATE (a:Person {name: 'x'}), (b:Known {age: 2}) RETURN b",
      "CREATE (a:Fresh {name: 'x'}) CREATE (b {age: 1, created_at: 5}) RETURN a.name, b.age, b.created_at",
      "CREATE (:Person {name: 'x'}), (:Zeta {zz: 1}), (:Person {age: 3, zz: 'y'})",
      "CREATE (a:Person), (b:Zeta {zz: 2}), (c) RETURN c, b.zz",
      // Temporal values, alone and in lists with nulls.
      "CREATE (n:Event {on: date('2020-01-02'), at: localtime('12:30'), t: time('10:00+02:00')}) RETURN n.on, n.at, "
      "n.t",
      "CREATE (n:Event {ldt: localdatetime('2020-01-02T03:04:05'), d: DURATION('P1Y2M3DT4H')}) RETURN n",
      "CREATE (n:Event {z: datetime({year: 2020, month: 1, day: 2, hour: 3, timezone: 'Europe/Berlin'}), "
      "o: datetime('2020-01-02T03:04:05+01:00')}) RETURN n.z, n.o",
      "CREATE (n:Event {days: [date('2020-01-01'), date({year: 2021, month: 2, day: 3})]}) RETURN n.days",
      "CREATE (n:Event {now: datetime(), today: date()}) RETURN n.now, n.today",
  };
  for (const auto& text : taken) expect_hosts_answer(text, true);
}

TEST(ResidentCreateNodes, ShapesAndValuesTheProgramDoesNotHoldAreTheHosts) {
  const std::vector<std::string> declined = {
      // A label or key written twice, a relationship, a path, a later clause.
      "CREATE (n:Person:Person)",
      "CREATE (n {a: 1, a: 2})",
      "CREATE (a)-[:T]->(b)",
      "CREATE p = (n:Person)",
      "CREATE (n:Person) SET n.age = 1",
      "CREATE (n:Person) RETURN n ORDER BY n.name",
      "CREATE (n:Person) RETURN n LIMIT 1",
      "CREATE (n:Person {name: 'a'}) RETURN n.name + 'b' AS x",
      "CREATE (n:Person) RETURN {a: n} AS m",
      "CREATE (n:Person) RETURN n.name, n.name",
      "CREATE (n), (n)",
      // Values with no program form: lists of plain values, a list
      // parameter, a temporal list of one kind mixed with another, all nulls.
      "CREATE (n {xs: [1, 2]})",
      "CREATE (n {xs: $list})",
      "CREATE (n {xs: [date('2020-01-01'), datetime('2020-01-01T00:00Z')]})",
      "CREATE (n {xs: [null, null]})",
      // The store keeps no list with a null in it: the host's error.
      "CREATE (n {xs: [date('2020-01-01'), null]})",
      "CREATE (n {x: 1 + 2})",
      // A value the host refuses: its own error.
      "CREATE (n {on: date('not a date')})",
      "CREATE (n {on: $missing})",
      "MATCH (m) CREATE (n)",
  };
  for (const auto& text : declined) expect_hosts_answer(text, false, true);
}

// One statement run again and again keeps its compiled requests: every run
// must still see its own parameters, its own clock and the store's taken
// identities, as the host does.
TEST(ResidentCreateNodes, LaterRunsOfAStatementSeeTheirOwnValuesClockAndIdentities) {
  constexpr std::int64_t kDay = 86'400'000'000'000;
  constexpr std::int64_t kClock = 1'700'000'000'000'000'000;
  struct Step {
    ScalarValue name;
    const char* day;
    const char* zone;
    std::int64_t clock;
    std::vector<std::uint64_t> taken;  // nodes the store holds before the run, past 100 and 102
  };
  const std::vector<Step> steps = {
      {ScalarValue::string("first"), "2020-01-02", "UTC", kClock, {}},
      {ScalarValue::string("second, longer"), "2021-03-04", "America/Argentina/Buenos_Aires", kClock + kDay, {101}},
      {ScalarValue::integer(5), "2019-12-31", "Europe/Berlin", kClock + 40 * kDay, {103, 104}},
      {ScalarValue::null(), "2020-01-02", "UTC", kClock - kDay, {105}},
  };
  const std::string text =
      "CREATE (a:Person {name: $name, today: date(), on: date($day), "
      "at: datetime({year: 2020, month: 1, day: 2, timezone: $zone}), fixed: 'kept', "
      "days: [date($day), date({year: 2022, month: 2, day: 3})]}), (b:Known {now: datetime(), n: $name}) "
      "RETURN a, b, a.name, a.today, a.on, a.at, a.days, b.now, b.n";
  Graph g;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.day);
    for (auto id : step.taken) g.node(id, {}, {});
    if (!step.taken.empty()) g.hold_image();
    const auto run = [&](bool resident) {
      exec::Parameters parameters;
      parameters.emplace("name", ResultValue(step.name));
      parameters.emplace("day", ResultValue(ScalarValue::string(step.day)));
      parameters.emplace("zone", ResultValue(ScalarValue::string(step.zone)));
      return g.WriteGraph::run(text, resident, std::move(parameters), step.clock);
    };
    test_support::expect_hosts_answer(text, run, answered, true);
  }
}

// The requests a run of one plan object hands out are those a fresh compile
// of the same inputs makes, run after run: values from the run's
// parameters and clock, identities past what the store holds now.
TEST(ResidentCreateNodes, EachRunOfOnePlanHasTheRequestsOfAFreshCompile) {
  constexpr std::int64_t kDay = 86'400'000'000'000;
  constexpr std::int64_t kClock = 1'700'000'000'000'000'000;
  struct Step {
    ScalarValue name;
    const char* day;
    const char* zone;
    std::int64_t clock;
    std::vector<std::uint64_t> taken;
  };
  const std::vector<Step> steps = {
      {ScalarValue::string("first"), "2020-01-02", "UTC", kClock, {}},
      {ScalarValue::string("second, longer"), "2021-03-04", "America/Argentina/Buenos_Aires", kClock + kDay, {}},
      {ScalarValue::integer(5), "2019-12-31", "Europe/Berlin", kClock + 40 * kDay, {101}},
      {ScalarValue::null(), "2020-01-02", "UTC", kClock - kDay, {103, 104}},
      {ScalarValue::boolean(true), "2020-01-02", "UTC", kClock - kDay, {}},
  };
  auto planned = test::planned(
      "CREATE (a:Person {name: $name, today: date(), on: date($day), "
      "at: datetime({year: 2020, month: 1, day: 2, timezone: $zone}), fixed: 'kept', "
      "days: [date($day), date({year: 2022, month: 2, day: 3})], born: date('1990-05-06'), "
      "fixedDays: [date('2000-01-01'), date({year: 2001, month: 2, day: 3})], local: localtime()}), "
      "(b:Known {now: datetime(), n: $name, zoned: datetime({year: 2020, month: 1, day: 2, timezone: "
      "'Europe/Berlin'})}) "
      "RETURN a, b.n");
  ASSERT_TRUE(planned);
  const PhysicalPlan plan = std::move(*planned);
  Graph g;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.day);
    for (auto id : step.taken) g.node(id, {}, {});
    if (!step.taken.empty()) g.hold_image();
    Parameters parameters;
    parameters.emplace("name", ResultValue(step.name));
    parameters.emplace("day", ResultValue(ScalarValue::string(step.day)));
    parameters.emplace("zone", ResultValue(ScalarValue::string(step.zone)));
    types::ExecutionContext execution;
    ResidentInputs in;
    in.execution = &execution;
    in.graph = &g.store;
    in.names = &g.store.catalog();
    in.parameters = &parameters;
    in.expected_bookmark = {0, g.store.revision()};
    in.statement_clock = step.clock;
    in.backend = g.backend.get();
    in.write_backend = [&] { return static_cast<execution::ExecutionBackend*>(g.backend.get()); };
    in.next_node_id = 100;
    auto write = run_create_nodes_plan(plan, in);
    ASSERT_TRUE(write) << write.error().message();
    ASSERT_TRUE(*write);
    const auto& got = (**write)->plan;
    ASSERT_EQ(got.requests.size(), 2u);
    const auto& first = got.requests[0];
    auto want =
        compile_create_nodes(plan, in.project, g.store, parameters, step.clock, in.expected_bookmark,
                             first.expected_graph_revision, first.expected_layout_version, first.execution, 100);
    ASSERT_TRUE(want) << want.error().message();
    ASSERT_TRUE(*want);
    EXPECT_EQ(got.requests, (*want)->requests);
    EXPECT_EQ(got.next_node_id, (*want)->next_node_id);
    EXPECT_EQ(got.written_properties, (*want)->written_properties);
    EXPECT_EQ(got.written_labels, (*want)->written_labels);
    // The scratch figures and the backend's answers too: from the third run
    // on they are written into the storage of an earlier run's.
    ASSERT_EQ(got.scratch_bytes.size(), 2u);
    ASSERT_EQ((**write)->results.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(got.scratch_bytes[i], (*want)->requests[i].scratch_bytes().value());
      auto answer = execution::execute_cpu_create_node((*want)->requests[i], execution.cancellation);
      ASSERT_TRUE(answer) << answer.error().message();
      EXPECT_EQ((**write)->results[i].result, *answer);
    }
  }
}

// Plans that share one route memo (as a plan's copies share it) but hold
// other CREATEs: each run gets the requests of its own plan's compile,
// whichever plan the memo was made from, and the plan object the memo was
// made from keeps getting them on later runs.
TEST(ResidentCreateNodes, PlansSharingAMemoEachGetTheirOwnRequests) {
  auto one = test::planned("CREATE (a:Person {name: $name, n: 1}) RETURN a.n");
  auto two = test::planned("CREATE (a:Person {name: $name, n: 2}) RETURN a.n");
  ASSERT_TRUE(one && two);
  two->route_memo = one->route_memo;
  Graph g;
  Parameters parameters;
  parameters.emplace("name", ResultValue(ScalarValue::string("shared")));
  types::ExecutionContext execution;
  ResidentInputs in;
  in.execution = &execution;
  in.graph = &g.store;
  in.names = &g.store.catalog();
  in.parameters = &parameters;
  in.expected_bookmark = {0, g.store.revision()};
  in.backend = g.backend.get();
  in.write_backend = [&] { return static_cast<execution::ExecutionBackend*>(g.backend.get()); };
  in.next_node_id = 100;
  for (const auto& [plan, n] : std::vector<std::pair<const PhysicalPlan*, std::int64_t>>{
           {&*one, 1}, {&*two, 2}, {&*one, 1}, {&*one, 1}, {&*two, 2}, {&*two, 2}}) {
    SCOPED_TRACE(n);
    auto write = run_create_nodes_plan(*plan, in);
    ASSERT_TRUE(write) << write.error().message();
    ASSERT_TRUE(*write);
    const auto& got = (**write)->plan;
    ASSERT_EQ(got.requests.size(), 1u);
    const auto& q = got.requests[0];
    auto want = compile_create_nodes(*plan, in.project, g.store, parameters, 0, in.expected_bookmark,
                                     q.expected_graph_revision, q.expected_layout_version, q.execution, 100);
    ASSERT_TRUE(want && *want);
    EXPECT_EQ(got.requests, (*want)->requests);
    ASSERT_EQ((**write)->results.size(), 1u);
    const auto& properties = (**write)->results[0].result.intent.properties;
    ASSERT_EQ(properties.size(), 2u);
    EXPECT_EQ(properties[0].value, ScalarValue::integer(n));  // "n" sorts before "name"
  }
}

// One plan run over stores whose catalogs bind its names to other ids, or
// lack some of them: each run writes the ids of its own store's catalog and
// declares the names that catalog lacks, whatever an earlier run over
// another catalog read.
TEST(ResidentCreateNodes, EachRunTakesTheIdsOfItsOwnCatalog) {
  auto planned = test::planned("CREATE (n:Person:Known {name: $name, age: 1}) RETURN n.age");
  ASSERT_TRUE(planned);
  const PhysicalPlan plan = std::move(*planned);
  struct Store : test_support::WriteGraph {
    Store(std::vector<std::string> labels, std::vector<std::string> properties) {
      declare(labels, properties);
      hold_image();
    }
  };
  Store same({"Person", "Known"}, {"name", "age"});
  Store swapped({"Known", "Person"}, {"age", "name"});
  Store lacking({"Known"}, {"other", "name"});
  for (Store* g : {&same, &same, &swapped, &swapped, &same, &lacking, &lacking, &swapped}) {
    exec::ExecutionContext context;
    context.graph = &g->store;
    context.names = &g->store.catalog();
    context.expected_bookmark = types::Bookmark{0, g->store.revision()};
    context.write_revision = g->store.revision() + 1;
    context.next_node_id = 100;
    context.parameters.emplace("name", ResultValue(ScalarValue::string("x")));
    ResidentInputs in;
    in.execution = &context;
    in.graph = &g->store;
    in.names = &g->store.catalog();
    in.parameters = &context.parameters;
    in.expected_bookmark = context.expected_bookmark;
    in.write_backend = [&] { return static_cast<execution::ExecutionBackend*>(g->backend.get()); };
    in.next_node_id = 100;
    auto write = run_create_nodes_plan(plan, in);
    ASSERT_TRUE(write) << write.error().message();
    ASSERT_TRUE(*write);
    auto out = exec::publish_resident_create_nodes(plan, ***write, context, nullptr);
    ASSERT_TRUE(out) << out.error().message();
    // The names the catalog lacks are declared with the next free ids, as
    // the host declares them; every id written is the catalog's or those.
    std::map<std::string, std::uint64_t> labels, properties;
    for (const auto& [id, name] : g->store.catalog().labels()) labels[std::string(name)] = id.value;
    for (const auto& [id, name] : g->store.catalog().properties()) properties[std::string(name)] = id.value;
    std::size_t declared = 0;
    const graph::NodeInput* inserted = nullptr;
    for (const auto& m : out->graph_mutations) {
      if (const auto* d = std::get_if<graph::mutation::DeclareLabel>(&m)) {
        EXPECT_FALSE(labels.contains(d->name)) << d->name;
        labels[d->name] = d->id.value;
        ++declared;
      } else if (const auto* d = std::get_if<graph::mutation::DeclareProperty>(&m)) {
        EXPECT_FALSE(properties.contains(d->name)) << d->name;
        properties[d->name] = d->id.value;
        ++declared;
      } else if (const auto* insert = std::get_if<graph::mutation::InsertNode>(&m)) {
        inserted = &insert->input;
      }
    }
    EXPECT_EQ(declared, g == &lacking ? 2u : 0u);
    ASSERT_NE(inserted, nullptr);
    std::vector<std::uint64_t> got_labels;
    for (auto l : inserted->labels) got_labels.push_back(l.value);
    std::sort(got_labels.begin(), got_labels.end());
    std::vector<std::uint64_t> want_labels = {labels.at("Person"), labels.at("Known")};
    std::sort(want_labels.begin(), want_labels.end());
    EXPECT_EQ(got_labels, want_labels);
    std::map<std::uint64_t, ScalarValue> got_properties;
    for (const auto& [id, value] : inserted->properties) got_properties.emplace(id.value, value);
    EXPECT_EQ(got_properties, (std::map<std::uint64_t, ScalarValue>{{properties.at("name"), ScalarValue::string("x")},
                                                                    {properties.at("age"), ScalarValue::integer(1)}}));
  }
}

// Compiled requests: identities skip what the store holds, execution
// identities count from the base, labels and keys by byte order.
TEST(ResidentCreateNodes, RequestsFollowTheirRules) {
  Graph g;
  auto parsed = test::planned("CREATE (a:B:A {y: 1, x: 'v'}), (b) RETURN a, b.x");
  ASSERT_TRUE(parsed);
  const Parameters parameters;
  auto compiled = compile_create_nodes(*parsed, types::ProjectId{}, g.store, parameters, 0, types::Bookmark{0, 1}, 1, 1,
                                       execution::ResidentExecutionId{1, UINT64_MAX}, 100);
  ASSERT_TRUE(compiled) << compiled.error().message();
  ASSERT_TRUE(*compiled);
  const auto& plan = **compiled;
  ASSERT_EQ(plan.requests.size(), 2u);
  const auto& a = plan.requests[0];
  EXPECT_EQ(a.label_names, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(a.labels, (std::vector<std::uint16_t>{0, 1}));
  EXPECT_EQ(a.property_names, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(plan.written_labels[0], (std::vector<std::uint16_t>{1, 0}));
  EXPECT_EQ(plan.written_properties[0], (std::vector<std::uint16_t>{1, 0}));
  EXPECT_EQ(a.node_id, 101u);  // 100 is the store's
  EXPECT_EQ(plan.requests[1].node_id, 103u);
  EXPECT_EQ(plan.next_node_id, 104u);
  EXPECT_EQ(a.execution, (execution::ResidentExecutionId{1, UINT64_MAX}));
  // The second request's identity carries into the high word.
  EXPECT_EQ(plan.requests[1].execution, (execution::ResidentExecutionId{2, 0}));
  EXPECT_EQ(a.selection_obligation.id, 1u);
  EXPECT_EQ(a.rhs_obligation.id, 2u);
  ASSERT_EQ(plan.output_columns.size(), 2u);
  EXPECT_EQ(plan.output_columns[1].second.kind, ResidentCreateOverlayBinding::Kind::NodeProperty);
  EXPECT_FALSE(plan.output_columns[1].second.present);  // b sets no x

  auto exhausted = compile_create_nodes(*parsed, types::ProjectId{}, g.store, parameters, 0, types::Bookmark{0, 1}, 1,
                                        1, execution::ResidentExecutionId{UINT64_MAX, UINT64_MAX}, 100);
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().message(), "resident CREATE execution identity space exhausted");
}

}  // namespace
}  // namespace qv::cypher::resident::create_nodes_test

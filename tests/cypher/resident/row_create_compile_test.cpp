// Row CREATEs: what the compiler makes of a statement's clauses, what its
// programs yield on the CPU, and through the engine the host's own answer on
// the same store for the statements the family takes or leaves.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "cypher/resident/planned_statement.h"
#include "cypher/resident/row_create_compile.h"
#include "cypher/resident_write_run.h"
#include "execution/cpu/cpu_mutation.h"

namespace qv::cypher::resident::row_create_compile_test {
namespace {

using execution::ResidentRowCreateMatch;
using execution::ResidentRowCreateNode;
using execution::ResidentRowCreateRelationship;
using execution::ResultValue;
using Source = execution::ResidentRowCreateProjectionSource;
using Kind = execution::ResidentObligationKind;
using Scope = execution::ResidentObligationScope;
using types::LabelId;
using types::PropertyId;
using types::ScalarValue;

// Person nodes 1..3 (name, age), a Known node 4; names partly declared.
struct Graph : test_support::WriteGraph {
  Graph() {
    declare({"Person", "Known"}, {"name", "age", "v"}, {"R"});
    for (std::uint64_t i = 1; i <= 3; ++i)
      node(i, {LabelId(1)},
           {{PropertyId(1), ScalarValue::string("p" + std::to_string(i))},
            {PropertyId(2), ScalarValue::integer(static_cast<std::int64_t>(10 * i))}});
    node(4, {LabelId(2)}, {});
    hold_image();
  }
  static Parameters parameters() {
    Parameters p;
    p.emplace("n", ResultValue(ScalarValue::integer(7)));
    p.emplace("text", ResultValue(ScalarValue::string("t")));
    p.emplace("two", ResultValue(ScalarValue::integer(2)));
    p.emplace("xs", ResultValue(
                        ResultValue::List{ResultValue(ScalarValue::integer(4)), ResultValue(ScalarValue::integer(5))}));
    std::vector<ResultValue::Map::Entry> a, b;
    a.emplace_back("id", ResultValue(ScalarValue::integer(1)));
    a.emplace_back("name", ResultValue(ScalarValue::string("a")));
    b.emplace_back("id", ResultValue(ScalarValue::integer(2)));
    p.emplace("rows", ResultValue(ResultValue::List{ResultValue(ResultValue::Map::from_entries(std::move(a))),
                                                    ResultValue(ResultValue::Map::from_entries(std::move(b)))}));
    return p;
  }
  types::Result<exec::ExecutionOutput> run(const std::string& text, bool resident) {
    return WriteGraph::run(text, resident, parameters());
  }
};

std::uint64_t answered() {
  return resident_route_counts_for_testing()[static_cast<std::size_t>(ResidentFamily::RowMutation)];
}

void expect_hosts_answer(const std::string& text, bool taken, bool host_may_fail = false) {
  Graph g;
  test_support::expect_hosts_answer(
      text, [&](bool resident) { return g.run(text, resident); }, answered, taken, host_may_fail);
}

types::Result<std::optional<CompiledRowCreate>> compile(const std::string& text) {
  static Graph g;
  auto plan = test::planned(text);
  if (!plan) return types::fail(types::ErrorCode::Internal, "no plan");
  return compile_row_create(*plan, Graph::parameters(), g.store.catalog());
}

TEST(ResidentRowCreate, AnswersAreTheHosts) {
  const std::vector<std::string> taken = {
      "UNWIND [1, 2, 3] AS x CREATE (:Person {v: x})",
      // range() of constants: every step, either direction, one value.
      "UNWIND range(1, 5) AS i CREATE (n:Person {v: i, w: i * 2}) RETURN n.w",
      "UNWIND RANGE($two, -7, -3) AS i CREATE (a:Person {v: i})-[:R {w: i}]->(b)",
      "UNWIND range(9223372036854775806, 9223372036854775807) AS i CREATE (n:Person {v: i}) RETURN n.v",
      "UNWIND range(3, 3, 5) AS i CREATE (n:Person {v: i}) WITH n LIMIT 1 RETURN n.v",
      // Values computed from the row.
      "UNWIND [1] AS x CREATE (n:Person {v: x + 1})",
      "UNWIND $rows AS r CREATE (n:Person {v: r.id * -3, w: r.name + $text}) RETURN n.v, n.w",
      // Direct outputs of any plain value, a key the CREATE does not write.
      "UNWIND [1, null, 'a', 2.5] AS x CREATE (n:Person {v: x}) RETURN n.v, n.missing",
      "UNWIND $xs AS x CREATE (n:Person:Fresh {v: x, k: $n, s: $text, t: true}) RETURN n, n.k AS k, n.s",
      "UNWIND $rows AS r CREATE (n:Person {id: r.id, name: r.name}) RETURN n.name, n",
      // One row: several clauses and commands keep the host's identities.
      "UNWIND [7] AS x CREATE (a:Person {v: x}) CREATE (b:Known {w: x}) RETURN a.v, b.w",
      "UNWIND [7] AS x CREATE (a:Person {v: x}), (b:Fresh), (c {v: 'c'})",
      // Several clauses and several nodes and relationships a clause over
      // many rows: the host's creation order and identities.
      "UNWIND [1, 2] AS x CREATE (a:Person {v: x}) CREATE (b:Known)",
      "UNWIND [1, 2] AS x CREATE (a:Person {v: x})-[r:R {w: x}]->(b:Known) RETURN a, r, b.v, r.w",
      "UNWIND [1, 2] AS x CREATE (a {v: x})-[:R]->(b)-[:S]->(c:Fresh)",
      "CREATE (a)-[:R]->(b) RETURN a.x",
      "CREATE (a:Person)-[:R]->(b:Known)<-[:S {n: $n}]-(c) RETURN b, c.v",
      // MATCHed nodes, alone and in a Cartesian product, none at all.
      "MATCH (a:Person) CREATE (a)-[:R]->(b:Known {v: 1})",
      "MATCH (a:Person) CREATE (a)<-[r:R]-(b:Known {v: 1}) RETURN a, r, b.v",
      "MATCH (a:Person) MATCH (k:Known) CREATE (a)-[:R {w: 2}]->(k)",
      "MATCH (a) CREATE (a)-[:R]->(:Fresh)",
      "MATCH (a:Nobody) CREATE (a)-[:R]->(b) RETURN b",
      "UNWIND $rows AS r MATCH (a:Person) CREATE (a)-[:R {id: r.id}]->(:Fresh {name: r.name})",
      // Continuations: a sum, a filter and a returned entity.
      "UNWIND [1, 2] AS x CREATE (a:Person {v: x})-[:R]->(b:Known) RETURN sum(a.v) AS s",
      "UNWIND [1, 2] AS x CREATE (n:Person {v: x}) WITH n WHERE n.v % 2 = 0 RETURN n",
      // Continuations reading texts, floats and temporal values, and values
      // computed from them.
      "UNWIND ['a', 'b', null] AS x CREATE (n:Person {v: x}) WITH n SKIP 1 RETURN n.v",
      "UNWIND ['a'] AS x CREATE (n:Person {v: x}) WITH n RETURN n.v",
      "UNWIND [1.5, null, 2, -0.0] AS x CREATE (n:Person {f: x})-[:R]->(:Known) RETURN n.f * 2 AS g",
      "UNWIND [1, 2] AS x CREATE (n:Person {v: x}) RETURN n.v + 1 AS w",
      "UNWIND [7, -7] AS x CREATE (n:Person {v: x}) WITH n.v % 4 AS w RETURN w",
      "UNWIND [7, 8] AS x CREATE (n:Person {v: x}) RETURN 1.5 / n.v AS w",
      "UNWIND ['a', null] AS x CREATE (n:Person {v: x}) RETURN n.v + $text AS s",
      "MATCH (a:Person) CREATE (a)-[r:R {w: 2.5}]->(:Known) WITH r LIMIT 2 RETURN r.w",
      // Temporal and folded constants as created values.
      "UNWIND [1] AS x CREATE (n:Person {v: date('2020-01-01')})",
      "UNWIND [1, 2] AS x CREATE (n:Person {d: date('2024-02-29'), t: localtime('12:30:01.5'), "
      "z: datetime('2024-01-01T10:00:00+01:00'), k: 1 + 2, m: -(2 * 3.5), s: 'a' + 'b', q: 7 / 2, v: x}) "
      "RETURN n.d, n.t, n.z, n.k, n.m, n.s, n.q",
      "UNWIND [1, 2] AS x CREATE (n:Person {d: localdatetime('2024-01-01T10:00')}) WITH n LIMIT 1 RETURN n.d",
  };
  for (const auto& text : taken) expect_hosts_answer(text, true);
}

TEST(ResidentRowCreate, StatementsLeftToTheHost) {
  const std::vector<std::string> declined = {
      // No rows to unwind, a nested value, a value no program holds.
      "UNWIND [] AS x CREATE (n:Person {v: x})",
      "UNWIND [[1]] AS x CREATE (n:Person {v: x})",
      // range() of no values, or one the host refuses.
      "UNWIND range(1, 0) AS x CREATE (n:Person {v: x})",
      "UNWIND range(1, null) AS x CREATE (n:Person {v: x})",
      "UNWIND range(1, 5, 0) AS x CREATE (n:Person {v: x})",
      "UNWIND range(1, 2.5) AS x CREATE (n:Person {v: x})",
      "UNWIND range(1, $text) AS x CREATE (n:Person {v: x})",
      "UNWIND [1] AS x CREATE (n:Person {v: x.k})",
      // Constants the host refuses, or one that reads the statement's clock.
      "UNWIND [1] AS x CREATE (n:Person {v: 1 / 0})",
      "UNWIND [1] AS x CREATE (n:Person {v: 'a' + 1})",
      "UNWIND [1] AS x CREATE (n:Person {v: date()})",
      // Computed values the host refuses: found in the rows, or only by the
      // arithmetic at run time.
      "UNWIND ['a'] AS x CREATE (n:Person {v: x}) RETURN n.v * 2 AS w",
      "UNWIND ['a'] AS x CREATE (n:Person {v: x}) WITH n RETURN n.v + 1 AS w",
      "UNWIND [9223372036854775807] AS x CREATE (n:Person {v: x}) RETURN n.v * 2 AS w",
      "UNWIND [1] AS x CREATE (n:Person {v: x}) RETURN n.v % 0 AS w",
      // Two properties, one the CREATE does not write.
      "UNWIND [1] AS x CREATE (n:Person {v: x}) RETURN n.v + n.v AS w",
      "UNWIND [1] AS x CREATE (n:Person {v: x}) RETURN n.w * 2 AS w",
      // A label or key written twice, the row's own variable as a node.
      "UNWIND [1] AS x CREATE (n:Person:Person)",
      "UNWIND [1] AS x CREATE (n {a: 1, a: 2})",
      "UNWIND [1] AS x CREATE (x)",
      // A RETURN the program does not hold.
      "UNWIND [1, 2] AS x CREATE (n:Person {v: x}) RETURN DISTINCT n.v",
      "UNWIND [1, 2] AS x CREATE (n:Person {v: x}) RETURN n.v ORDER BY n.v",
      "UNWIND [1, 2] AS x CREATE (n:Person {v: x}) RETURN x",
      // Standalone nodes without rows are another family's.
      "CREATE (n:Person) RETURN n.x",
      // A property of a MATCHed node.
      "MATCH (a:Person) CREATE (a)-[:R]->(b) RETURN a.name",
  };
  for (const auto& text : declined) expect_hosts_answer(text, false, true);

  // Past the program's 16-bit property slots (65,537 names): the host's answer, not the
  // program's limit error.
  std::string properties;
  for (int i = 0; i < 65537; ++i) properties += (i ? ", p" : "p") + std::to_string(i) + ": x";
  expect_hosts_answer("UNWIND [1] AS x CREATE (n:Person {" + properties + "}) RETURN n.p65536 AS v", false);
}

// A folded SET's mutations come in another order than the host's (its
// inserts carry what the host's SET writes after them): the same counters,
// columns and rows, or the same error, the same reads and write targets,
// and the same nodes once applied.
void expect_hosts_answer_after_set(const std::string& text, bool taken) {
  SCOPED_TRACE(text);
  Graph g;
  auto host = g.run(text, false);
  const std::uint64_t before = answered();
  auto resident = g.run(text, true);
  EXPECT_EQ(answered(), before + (taken ? 1 : 0));
  ASSERT_EQ(host.has_value(), resident.has_value()) << (host ? resident.error() : host.error()).message();
  if (!host) {
    EXPECT_EQ(resident.error().code(), host.error().code());
    EXPECT_EQ(resident.error().message(), host.error().message());
    return;
  }
  EXPECT_EQ(resident->result.statistics, host->result.statistics);
  EXPECT_EQ(resident->result.schema, host->result.schema);
  EXPECT_EQ(resident->result.batches, host->result.batches);
  EXPECT_EQ(resident->dependencies.entities, host->dependencies.entities);
  EXPECT_EQ(resident->dependencies.predicates, host->dependencies.predicates);
  EXPECT_EQ(resident->dependencies.write_targets, host->dependencies.write_targets);
  const auto applied = [](const exec::ExecutionOutput& out) {
    Graph after;
    for (const auto& m : out.graph_mutations) EXPECT_TRUE(after.store.apply(m));
    using Node = std::tuple<std::uint64_t, std::vector<graph::StoreLabelId>, std::vector<graph::PropertyPair>>;
    std::vector<Node> nodes;
    for (std::uint64_t id = 100; id < 120; ++id) {
      const auto node = after.store.node(types::NodeId(id));
      if (!node) continue;
      const auto labels = node->labels();
      nodes.emplace_back(id, std::vector<graph::StoreLabelId>(labels.begin(), labels.end()), node->properties());
    }
    return nodes;
  };
  const auto nodes = applied(*host);
  EXPECT_FALSE(nodes.empty());
  EXPECT_EQ(applied(*resident), nodes);
}

// SETs computing from what the CREATE and earlier items wrote, with
// functions, and RETURNs of keys() and labels(): taken where the host's
// answer is reproduced, else the host's answer or error.
TEST(ResidentRowCreate, ValuesComputedFromCreatedEntities) {
  const std::vector<std::string> taken = {
      "UNWIND $rows AS r CREATE (n:Person {id: r.id}) SET n.y = n.id * 2, n.z = n.y + n.id RETURN n.y, n.z",
      "UNWIND $rows AS r CREATE (a:Person {id: r.id})-[e:R {w: r.id}]->(b) SET b.w = e.w - a.id * 3 RETURN b.w",
      "UNWIND $rows AS r CREATE (n:Person {name: r.name}) SET n.s = toString(n.name), n.u = upper(n.name), "
      "n.c = coalesce(n.name, toString(r.id)), n.k = size(coalesce(n.name, '')) RETURN n",
      "UNWIND [-3, 2] AS x CREATE (n:Person {v: x}) SET n.a = abs(n.v), n.t = toString(n.v / 2.0), "
      "n.i = toInteger(toString(n.v) + '.9') RETURN n",
      "CREATE (a:Person {v: 1})-[:R]->(b) SET b.v = toInteger(true) + a.v RETURN b.v",
      "UNWIND $rows AS r CREATE (n:Person {id: r.id}) SET n:Fresh, n.x = 1 RETURN keys(n), labels(n), n.x",
      "MATCH (a:Person) CREATE (a)-[e:R]->(b:Known) SET e.w = 1 RETURN keys(e), labels(a), keys(a)",
  };
  for (const auto& text : taken) expect_hosts_answer_after_set(text, true);
  const std::vector<std::string> declined = {
      // The host's errors.
      "UNWIND $rows AS r CREATE (n:Person {name: r.name}) SET n.y = n.name * 2",
      "UNWIND $rows AS r CREATE (n:Person {id: r.id}) SET n.y = lower(n.id)",
      "UNWIND $rows AS r CREATE (n:Person {id: r.id}) SET n.y = size(n.id)",
      "UNWIND [-9223372036854775807] AS x CREATE (n:Person {v: x - 1}) SET n.a = abs(n.v)",
      "UNWIND $rows AS r CREATE (a:Person)-[e:R]->(b) RETURN labels(e)",
      // Answers not reproduced: a case map beyond ASCII, a MATCHed node's
      // value, a function of the clock.
      "UNWIND $rows AS r CREATE (n:Person {id: r.id}) SET n.y = lower('\xc3\x89')",
      "MATCH (a:Person) CREATE (a)-[:R]->(b) SET b.n = toString(a.age)",
      "UNWIND $rows AS r CREATE (n:Person {id: r.id}) SET n.t = toString(timestamp())",
  };
  for (const auto& text : declined) expect_hosts_answer_after_set(text, false);
}

// The host's SET and REMOVE on a just-created entity write after its insert,
// and that entity is then a write target, unless the items changed nothing on
// it. The resident route folds those writes into the insert and must file the
// same targets.
TEST(ResidentRowCreate, FoldedWritesFileTheHostsWriteTargets) {
  const std::vector<std::string> taken = {
      "UNWIND $rows AS r CREATE (n:Person {id: r.id}) SET n.y = 1",
      "UNWIND $rows AS r CREATE (n:Person {id: r.id}) SET n.y = r.name",  // null on one row: that node unchanged
      "UNWIND $rows AS r CREATE (n:Person {id: r.id}) SET n:Known",
      "UNWIND $rows AS r CREATE (n:Person {id: r.id}) SET n += {z: 2}",
      "UNWIND $rows AS r CREATE (n:Person {id: r.id}) SET n += r",
      "UNWIND $rows AS r CREATE (n:Person {id: r.id}) SET n = r",
      "UNWIND $rows AS r CREATE (a:Person {id: r.id})-[e:R]->(b) SET e.w = 1, b.v = 2",
      "UNWIND $rows AS r CREATE (a:Person {id: r.id})-[e:R {w: r.id}]->(b) SET e += {k: r.id}",
      "MATCH (a:Person) CREATE (a)-[e:R]->(b:Known) SET e.w = 1",
      "MATCH (a:Person) CREATE (a)-[e:R]->(b:Known) SET b:Fresh RETURN b",
      "UNWIND $rows AS r CREATE (n:Person {id: r.id}) SET n.y = 1 REMOVE n.y",
      "UNWIND $rows AS r CREATE (n:Person {id: r.id}) SET n.y = 1 REMOVE n.id",
      "UNWIND $rows AS r CREATE (n:Person {id: r.id})-[:R]->(m) SET m.y = r.id REMOVE n:Person",
      "UNWIND $rows AS r CREATE (n:Person {id: r.id}) SET n:Known REMOVE n:Known",
      "UNWIND $rows AS r CREATE (n:Person {id: r.id}) SET n.y = n.id * 2 RETURN n.y",
  };
  for (const auto& text : taken) expect_hosts_answer_after_set(text, true);
}

// The program's commands, continuation and obligations for a statement.
TEST(ResidentRowCreate, ProgramsOfStatements) {
  {
    // The worked example: two input rows; a, b, then the relationship; the
    // sum's obligation between the read set's and the final one.
    auto c = compile("UNWIND [1, 2] AS x CREATE (a:P {v: x})-[:R]->(b:Q) RETURN sum(a.v) AS s");
    ASSERT_TRUE(c && *c) << (c ? "declined" : c.error().message());
    const auto& p = (*c)->program;
    EXPECT_EQ(p.input_keys, std::vector<std::string>{"x"});
    EXPECT_EQ((*c)->inputs.size(), 2u);
    ASSERT_EQ(p.commands.size(), 3u);
    const auto& a = std::get<ResidentRowCreateNode>(p.commands[0]);
    EXPECT_EQ(a.slot, 0);
    ASSERT_EQ(a.properties.size(), 1u);
    EXPECT_EQ(a.properties[0].value, execution::ResidentRowCreateValueInput::of_input(0));
    EXPECT_EQ(std::get<ResidentRowCreateNode>(p.commands[1]).slot, 1);
    const auto& r = std::get<ResidentRowCreateRelationship>(p.commands[2]);
    EXPECT_EQ(r.slot, 2);
    EXPECT_EQ(r.start, 0);
    EXPECT_EQ(r.end, 1);
    EXPECT_EQ(r.effect_obligation.id, 7u);
    EXPECT_EQ(p.read_set_obligation.id, 8u);
    ASSERT_TRUE(p.continuation);
    ASSERT_EQ(p.continuation->stages.size(), 1u);
    EXPECT_EQ(std::get<execution::ResidentRowCreateSumInteger>(p.continuation->stages[0]),
              (execution::ResidentRowCreateSumInteger{0, 0}));
    EXPECT_EQ(p.continuation->stage_obligations[0],
              (execution::ResidentExecutionObligation{9, Kind::Aggregate, Scope::of(Scope::Kind::Expression, 0)}));
    EXPECT_EQ(p.output_obligation.id, 10u);
    EXPECT_EQ(p.continuation->outputs[0].name, "s");
    EXPECT_EQ(p.continuation->outputs[0].source, Source::of_aggregate());
    EXPECT_TRUE(p.validate());
  }
  {
    // A matched node is reused by the CREATE; a relationship written right
    // to left runs from b to a.
    auto c = compile("MATCH (a:Person) CREATE (a)<-[:R]-(b:Known) RETURN b.v");
    ASSERT_TRUE(c && *c);
    const auto& p = (*c)->program;
    ASSERT_EQ(p.commands.size(), 3u);
    EXPECT_EQ(std::get<ResidentRowCreateMatch>(p.commands[0]).slot, 0);
    const auto& r = std::get<ResidentRowCreateRelationship>(p.commands[2]);
    EXPECT_EQ(r.start, 1);
    EXPECT_EQ(r.end, 0);
    ASSERT_EQ(p.outputs.size(), 1u);
    EXPECT_EQ(p.outputs[0].slot, 1);
  }
  // Continuation stages, the same for an alias of the same things.
  using Stages = std::vector<execution::ResidentRowCreatePostStage>;
  using execution::ResidentRowCreateLimit;
  using execution::ResidentRowCreateModuloFilter;
  using execution::ResidentRowCreateProject;
  using execution::ResidentRowCreateSkip;
  using execution::ResidentRowCreateSumInteger;
  const Source n = Source::of_entity(0);
  const Source nv = Source::of_property(0, 0);
  const std::uint64_t minus_one = static_cast<std::uint64_t>(std::int64_t{-1});
  const std::pair<std::string, Stages> shapes[] = {
      {"UNWIND [1, 2] AS x CREATE (n:L {v: x}) WITH n WHERE n.v % 2 = 0 RETURN n",
       {ResidentRowCreateProject{{n}}, ResidentRowCreateModuloFilter{0, 0, 2, 0}, ResidentRowCreateProject{{n}}}},
      {"UNWIND [1, 2] AS x CREATE (n:L {v: x}) WITH n AS m WHERE 1 = m.v % $two RETURN m",
       {ResidentRowCreateProject{{n}}, ResidentRowCreateModuloFilter{0, 0, 2, 1}, ResidentRowCreateProject{{n}}}},
      {"UNWIND [1, 2] AS x CREATE (n:L {v: x}) WITH n.v AS v WHERE v % 3 = -1 RETURN v",
       {ResidentRowCreateProject{{nv}}, ResidentRowCreateModuloFilter{0, 0, 3, minus_one},
        ResidentRowCreateProject{{nv}}}},
      {"UNWIND [1, 2] AS x CREATE (n:L {v: x}) WITH n RETURN n", {ResidentRowCreateProject{{n}}}},
      {"UNWIND [1, 2] AS x CREATE (n:L {v: x}) RETURN n SKIP 1 LIMIT $two",
       {ResidentRowCreateProject{{n}}, ResidentRowCreateSkip{1}, ResidentRowCreateLimit{2}}},
      {"UNWIND [1, 2] AS x CREATE (n:L {v: x}) WITH sum(n.v) AS s RETURN s",
       {ResidentRowCreateSumInteger{0, 0}, ResidentRowCreateProject{{Source::of_aggregate()}}}},
      {"CREATE (n:L {v: 1}) RETURN SUM(n.v)", {ResidentRowCreateSumInteger{0, 0}}},
  };
  for (const auto& [text, stages] : shapes) {
    SCOPED_TRACE(text);
    auto c = compile(text);
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE(*c);
    ASSERT_TRUE((*c)->program.continuation);
    EXPECT_EQ((*c)->program.continuation->stages, stages);
    EXPECT_TRUE((*c)->program.validate());
  }
  {
    // A value computed from a created property, the constant on either side.
    auto c = compile("UNWIND [1.5] AS x CREATE (n:L {v: x}) WITH n SKIP 1 RETURN 2 * n.v AS w");
    ASSERT_TRUE(c && *c) << (c ? "declined" : c.error().message());
    const auto& continuation = *(*c)->program.continuation;
    EXPECT_EQ(continuation.stages, (Stages{ResidentRowCreateProject{{n}}, ResidentRowCreateSkip{1},
                                           ResidentRowCreateProject{{Source::of_computed(0)}}}));
    using Op = execution::ResidentRowCreateComputed::Operation;
    EXPECT_EQ(continuation.computed,
              (std::vector<execution::ResidentRowCreateComputed>{{Op::Multiply, 0, 0, ScalarValue::integer(2), true}}));
  }
  {
    // Values computed from the row: input keys of their own after the keys
    // read from the row (in byte order), one value a row, none where it is
    // null (no `name` on the second row).
    auto c = compile("UNWIND $rows AS r CREATE (n:L {w: r.name + '!', v: r.id * 2, id: r.id})");
    ASSERT_TRUE(c && *c) << (c ? "declined" : c.error().message());
    const auto& p = (*c)->program;
    EXPECT_EQ(p.input_keys, (std::vector<std::string>{"id", "=0", "=1"}));
    const auto& node = std::get<ResidentRowCreateNode>(p.commands.at(0));
    std::vector<std::uint16_t> inputs;
    for (const auto& property : node.properties) inputs.push_back(property.value.input);
    EXPECT_EQ(inputs, (std::vector<std::uint16_t>{1, 2, 0}));  // w, v, id
    const auto& in = (*c)->inputs;
    EXPECT_EQ(in.ends, (std::vector<std::uint64_t>{3, 5}));
    EXPECT_EQ(in.keys, (std::vector<std::uint16_t>{0, 1, 2, 0, 2}));
    EXPECT_EQ(in.values,
              (std::vector<ScalarValue>{ScalarValue::integer(1), ScalarValue::string("a!"), ScalarValue::integer(2),
                                        ScalarValue::integer(2), ScalarValue::integer(4)}));
    EXPECT_TRUE(p.validate());
  }
  {
    // range() makes no more rows than the row budget allows (the host
    // fails beyond it).
    static Graph g;
    auto plan = test::planned("UNWIND range(1, 3) AS i CREATE (n:L {v: i}) RETURN n.v");
    ASSERT_TRUE(plan);
    auto within = compile_row_create(*plan, Graph::parameters(), g.store.catalog(), 3);
    ASSERT_TRUE(within && *within);
    EXPECT_EQ((*within)->inputs.size(), 3u);
    auto beyond = compile_row_create(*plan, Graph::parameters(), g.store.catalog(), 2);
    ASSERT_TRUE(beyond);
    EXPECT_FALSE(*beyond);
  }
  {
    // Constants folded as the host computes them.
    auto c = compile(
        "UNWIND [1] AS x CREATE (n:L {d: date('2024-01-01'), k: 1 + 2 * 3, m: -(2.5), s: 'a' + $text, q: -7 % 4})");
    ASSERT_TRUE(c && *c) << (c ? "declined" : c.error().message());
    const auto& node = std::get<ResidentRowCreateNode>((*c)->program.commands.at(0));
    std::vector<ScalarValue> values;
    for (const auto& property : node.properties) values.push_back(property.value.literal);
    EXPECT_EQ(values,
              (std::vector<ScalarValue>{ScalarValue::date(19723), ScalarValue::integer(7), ScalarValue::float_(-2.5),
                                        ScalarValue::string("at"), ScalarValue::integer(-3)}));
  }
}

TEST(ResidentRowCreate, ShapesTheCompilerDeclines) {
  const std::vector<std::string> declined = {
      "UNWIND [1] AS x CREATE p = (a)-[:R]->(b)",
      "CREATE (a)-[:R]->(b {v: date()})",
      // A MATCH's keys are equalities of row values, each key once.
      "MATCH (a:Person) WHERE a.name <> 'p1' CREATE (a)-[:R]->(b)",
      "MATCH (a:Person {name: 'p1'}) WHERE a.name = 'p2' CREATE (a)-[:R]->(b)",
      "MATCH (a:Person)-[:R]->(c) CREATE (a)-[:R]->(b)",
      "OPTIONAL MATCH (a:Person) CREATE (b)-[:R]->(c)",
      "CREATE (b)-[:R]->(c) WITH b MATCH (a) RETURN a",
      // The continuation reads only created integer properties.
      "MATCH (a:Person) CREATE (a)-[:R]->(b) RETURN a.age",
      "UNWIND [1] AS x CREATE (n:L {v: 'text'}) RETURN sum(n.v)",
      "UNWIND [1] AS x CREATE (n:L {v: 1.5}) RETURN sum(n.v)",
      "UNWIND [1] AS x CREATE (n:L {v: 1.5}) WITH n WHERE n.v % 2 = 1 RETURN n",
      "UNWIND [1] AS x CREATE (n:L {v: x}) WITH n WHERE n.v % 0 = 0 RETURN n",
      "UNWIND [1] AS x CREATE (n:L {v: x}) WITH n WHERE n.v % 2 > 0 RETURN n",
      "UNWIND [1] AS x CREATE (n:L {v: x}) WITH sum(n.v) AS s SKIP 1 RETURN s",
      "UNWIND [1] AS x CREATE (n:L {v: x}) RETURN sum(DISTINCT n.v)",
      "UNWIND [1] AS x CREATE (n:L {v: x}) WITH n, n.v AS v RETURN v",
      "UNWIND [1] AS x CREATE (n:L {v: x}) WITH n FINISH",
  };
  for (const auto& text : declined) {
    SCOPED_TRACE(text);
    auto c = compile(text);
    EXPECT_TRUE(c && !*c) << (c ? "compiled" : c.error().message());
  }
}

// A CREATE of nodes alone, without input rows, is the create-nodes family's;
// a projection carried on after it, input rows or a relationship keep it here.
TEST(ResidentRowCreate, NodesAloneAreLeftToTheCreateNodesFamily) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"CREATE (:P {v: 1})", false},
      {"CREATE (a:P), (b:Q {v: 2})", false},
      {"CREATE (a:P) CREATE (b:Q)", false},
      {"CREATE (a:P) FINISH", false},
      {"CREATE (n:P {v: 1}) RETURN n, n.v", false},
      {"CREATE (a:P), (b:Q) RETURN b", false},
      {"CREATE (n) WITH n RETURN n", true},
      {"CREATE (n:P {v: 1}) WITH n RETURN n.v", true},
      {"UNWIND [1] AS x CREATE (:P {v: x})", true},
      {"CREATE (a)-[:R]->(b)", true},
  };
  for (const auto& [text, compiled] : cases) {
    SCOPED_TRACE(text);
    auto c = compile(text);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->has_value(), compiled);
  }
}

// Compiled programs run on the CPU and pass the publication check with the
// host's values.
TEST(ResidentRowCreate, CompiledProgramsRunOnTheCpu) {
  Graph g;
  auto snapshot = g.store.snapshot();
  ASSERT_TRUE(snapshot);
  const auto image = execution::ResidentReference::from_image(
      execution::ResidentProjectImage::graph_only(types::Rc<graph::GraphSnapshot>::make(std::move(*snapshot))));
  struct Case {
    const char* text;
    std::vector<ScalarValue> values;  // of the returned column
    std::size_t intents;
  };
  const Case cases[] = {
      {"UNWIND [1, 2] AS x CREATE (a:P {v: x})-[:R]->(b:Q) RETURN sum(a.v) AS s", {ScalarValue::integer(3)}, 6},
      {"MATCH (a:Person) CREATE (a)-[:R]->(b:Q {v: 5}) RETURN sum(b.v) AS s", {ScalarValue::integer(15)}, 6},
      {"MATCH (a:Person) MATCH (k:Known) CREATE (a)-[r:R {w: 2}]->(k) RETURN sum(r.w) AS s",
       {ScalarValue::integer(6)},
       3},
      {"UNWIND $xs AS x CREATE (n:L {v: x}) WITH n WHERE n.v % 2 = 1 RETURN n.v", {ScalarValue::integer(5)}, 2},
      {"UNWIND [1, 2, 3] AS x CREATE (n:L {v: x}) RETURN n.v SKIP 1 LIMIT 1", {ScalarValue::integer(2)}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto compiled = compile(c.text);
    ASSERT_TRUE(compiled) << compiled.error().message();
    ASSERT_TRUE(*compiled);
    auto q = execution::ResidentRowMutationRequest::build_create({}, {1, 2}, std::move((*compiled)->inputs),
                                                                 std::move((*compiled)->program), 100, 100, 7,
                                                                 types::Layer::OBSERVED, image.node_count);
    ASSERT_TRUE(q) << q.error().message();
    auto raw = execution::execute_cpu_row_create(*q, image, {});
    ASSERT_TRUE(raw) << raw.error().message();
    auto checked = execution::ResidentRowMutationResult::validate_for_publication(
        std::move(*raw), *q, execution::ResidentMutationBackend::Cpu);
    ASSERT_TRUE(checked) << checked.error().message();
    EXPECT_EQ(checked->work_intents.size(), c.intents);
    ASSERT_TRUE(checked->final_relation);
    // A sum is an integer column; a returned property holds its values.
    const auto& column = checked->final_relation->columns[0];
    std::vector<ScalarValue> values = column.scalars;
    for (std::size_t i = 0; i < column.values.size(); ++i)
      values.push_back(column.validity[i] ? ScalarValue::integer(column.values[i]) : ScalarValue::null());
    EXPECT_EQ(values, c.values);
  }
}

}  // namespace
}  // namespace qv::cypher::resident::row_create_compile_test

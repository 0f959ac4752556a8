// Publication of row CREATEs with MATCHed nodes and relationships: requests
// written by hand, run on the CPU backend, checked and published, against the
// host's own answer to the same statement (mutations in order, reads and
// writes, counters, columns, rows); and the claims the publisher refuses.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cypher/exec/resident_writes.h"
#include "cypher/planned_statement.h"
#include "cypher/resident_write_run.h"
#include "execution/backend/resident_row_create_kept.h"
#include "execution/cpu/cpu_mutation.h"
#include "execution/mutation_builders.h"
#include "cypher/resident/pipeline_plan.h"
#include "cypher/resident/row_create_compile.h"

namespace qv::cypher::exec::row_create_publish_test {
namespace {

using execution::ResidentRowCreateMatch;
using execution::ResidentRowCreateNode;
using execution::ResidentRowCreateProgram;
using execution::ResidentRowCreateRelationship;
using execution::ResidentRowCreateResult;
using execution::ResidentRowMutationInputs;
using execution::mutation_test::input_property;
using execution::mutation_test::literal_property;
using types::ErrorCode;
using types::LabelId;
using types::PropertyId;
using types::ScalarValue;

// Nodes 1..4: 1 and 3 carry A, 2 carries B, 4 carries A in the workspace
// layer (hidden from the default reads); relationship 7 runs 1 -> 2. Fresh
// identities start at 100, clear of all of them.
struct Graph : test_support::WriteGraph {
  Graph() {
    declare({"A", "B"}, {"v", "w"}, {"R"});
    node(1, {LabelId(1)}, {{PropertyId(1), ScalarValue::integer(10)}});
    node(2, {LabelId(2)}, {});
    node(3, {LabelId(1)}, {{PropertyId(1), ScalarValue::integer(30)}});
    (void)store.apply(
        graph::mutation::InsertNode{graph::NodeInput{types::NodeId(4), types::Layer::WORKSPACE, 1, {LabelId(1)}, {}}});
    edge(7, 1, 2, {});
    hold_image();
  }
};

exec::Parameters rows_parameter(const std::vector<std::int64_t>& values) {
  execution::ResultValue::List rows;
  for (std::int64_t v : values) {
    std::vector<execution::ResultValue::Map::Entry> entries;
    entries.emplace_back("v", execution::ResultValue(ScalarValue::integer(v)));
    rows.emplace_back(execution::ResultValue::Map::from_entries(std::move(entries)));
  }
  exec::Parameters out;
  out.emplace("rows", execution::ResultValue(std::move(rows)));
  return out;
}

ResidentRowMutationInputs input_rows(const std::vector<std::int64_t>& values) {
  ResidentRowMutationInputs out;
  for (std::int64_t v : values) {
    out.add(0, ScalarValue::integer(v));
    out.end_row();
  }
  return out;
}

// Fills the catalog ids of the program's names and its obligations.
ResidentRowCreateProgram sealed(ResidentRowCreateProgram p, const graph::NameCatalog& names) {
  p.label_ids.clear();
  p.property_ids.clear();
  p.relationship_type_ids.clear();
  for (const auto& n : p.label_names) p.label_ids.push_back(names.label_id(n));
  for (const auto& n : p.property_names) p.property_ids.push_back(names.property_id(n));
  for (const auto& n : p.relationship_type_names) p.relationship_type_ids.push_back(names.relationship_type_id(n));
  return execution::mutation_test::seal(std::move(p));
}

// The request for `text` as the store's image holds it, run on the CPU
// backend and checked; `tamper` may then forge the checked claims before
// they are published.
using Tamper = std::function<void(ResidentRowCreateResult&)>;
types::Result<ExecutionOutput> publish_by_hand(Graph& g, const std::string& text, ResidentRowCreateProgram program,
                                               ResidentRowMutationInputs inputs, exec::Parameters parameters,
                                               const Tamper& tamper = {}, const execution::ResultSink* sink = nullptr) {
  auto plan = test_support::planned(text);
  if (!plan) return types::fail(ErrorCode::Internal, "no plan");
  const auto resident = g.backend->resident(types::ProjectId{});
  if (!resident) return types::fail(ErrorCode::Internal, "no image");
  execution::ResidentRowMutationTarget target;
  target.expected_bookmark = types::Bookmark{0, g.store.revision()};
  target.expected_graph_revision = resident->graph_revision;
  target.expected_layout_version = resident->layout_version;
  target.catalog_generation = g.store.catalog().optimizer_generation();
  auto request = execution::CheckedRowMutationRequest::build_create(
      target, execution::ResidentExecutionId{1, 2}, std::move(inputs), sealed(std::move(program), g.store.catalog()),
      100, 100, plan->visible_layers.bits, plan->write_layer, resident->node_count);
  if (!request) return types::fail(request.error());
  auto raw = execution::execute_cpu_row_mutation(*g.backend, *request, types::CancellationToken());
  if (!raw) return types::fail(raw.error());
  resident::ResidentWriteOutput write;
  write.create = QV_TRY(execution::ResidentRowMutationResult::validate_for_publication(
      std::move(*raw), *request, execution::ResidentMutationBackend::Cpu));
  write.request = request->shared();
  if (tamper) tamper(write.create);

  ExecutionContext context;
  context.graph = &g.store;
  context.names = &g.store.catalog();
  context.expected_bookmark = types::Bookmark{0, g.store.revision()};
  context.write_revision = g.store.revision() + 1;
  context.next_node_id = 100;
  context.next_edge_id = 100;
  context.statement_clock = 1'700'000'000'000'000'000;
  context.parameters = std::move(parameters);
  return publish_resident_row_create(*plan, write, context, sink);
}

struct Case {
  std::string text;
  ResidentRowCreateProgram program;
  std::vector<std::int64_t> rows;  // the $rows values of key v; none without an UNWIND
};

ResidentRowCreateNode created(std::vector<std::uint16_t> labels, std::vector<execution::ResidentRowCreateProperty> p,
                              std::uint16_t slot) {
  return {std::move(labels), std::move(p), {}, {}, slot};
}
ResidentRowCreateRelationship related(std::vector<execution::ResidentRowCreateProperty> p, std::uint16_t slot,
                                      std::uint16_t start, std::uint16_t end, std::uint16_t type = 0) {
  return {std::move(p), {}, {}, slot, start, end, type};
}

std::vector<Case> host_cases() {
  std::vector<Case> out;
  const auto program = [](std::vector<std::string> labels, std::vector<std::string> properties,
                          std::vector<execution::ResidentRowCreateCommand> commands, std::uint16_t slots,
                          bool unwound) {
    ResidentRowCreateProgram p;
    if (unwound) p.input_keys = {"v"};
    p.label_names = std::move(labels);
    p.property_names = std::move(properties);
    p.relationship_type_names = {"R"};
    p.commands = std::move(commands);
    p.entity_slots = slots;
    return p;
  };
  // Every A-node once, and a new B with a relationship to it.
  out.push_back({"MATCH (a:A) CREATE (a)-[:R {w: 1}]->(b:B)",
                 program({"A", "B"}, {"w"},
                         {ResidentRowCreateMatch{{0}, {}, 0, {}}, created({1}, {}, 1),
                          related({literal_property(0, ScalarValue::integer(1))}, 2, 0, 1)},
                         3, false),
                 {}});
  // Input rows times matched nodes, parent-major; the relationship points
  // into the matched node.
  out.push_back(
      {"UNWIND $rows AS r MATCH (a:A) CREATE (a)<-[:R]-(b:B {v: r.v})",
       program({"A", "B"}, {"v"},
               {ResidentRowCreateMatch{{0}, {}, 0, {}}, created({1}, {input_property(0, 0)}, 1), related({}, 2, 1, 0)},
               3, true),
       {5, 6}});
  // Two created nodes a row: the host numbers them row by row.
  out.push_back({"UNWIND $rows AS r CREATE (a:P {v: r.v})-[:R]->(b:Q)",
                 program({"P", "Q"}, {"v"},
                         {created({0}, {input_property(0, 0)}, 0), created({1}, {}, 1), related({}, 2, 0, 1)}, 3, true),
                 {1, 2, 3}});
  // Two CREATE clauses: the first over every row before the second.
  out.push_back({"UNWIND $rows AS r CREATE (a:P {v: r.v}) CREATE (a)-[:R]->(b:Q)",
                 program({"P", "Q"}, {"v"},
                         {created({0}, {input_property(0, 0)}, 0), created({1}, {}, 1), related({}, 2, 0, 1)}, 3, true),
                 {1, 2}});
  // Labels and keys written in another order than the program's sorted
  // one, new names among them: inserted and declared as the host writes
  // them.
  out.push_back(
      {"UNWIND $rows AS r CREATE (a:P {w: r.v, v: 2})-[:R {w: 3, v: r.v}]->(b:Q:P {w: 'x', v: null})",
       program({"P", "Q"}, {"w", "v"},
               {created({0}, {input_property(0, 0), literal_property(1, ScalarValue::integer(2))}, 0),
                created({0, 1},
                        {literal_property(0, ScalarValue::string("x")), literal_property(1, ScalarValue::null())}, 1),
                related({literal_property(0, ScalarValue::integer(3)), input_property(1, 0)}, 2, 0, 1)},
               3, true),
       {4}});
  // A RETURN of the matched node, the relationship and the created node.
  out.push_back({"MATCH (a:A) CREATE (a)-[r:R]->(b:B {v: 9}) RETURN a, r, b",
                 program({"A", "B"}, {"v"},
                         {ResidentRowCreateMatch{{0}, {}, 0, {}},
                          created({1}, {literal_property(0, ScalarValue::integer(9))}, 1), related({}, 2, 0, 1)},
                         3, false),
                 {}});
  // Two patterns of one CREATE, each over every row in turn; a RETURN of a
  // relationship's property beside the entities.
  out.push_back({"MATCH (a:A) CREATE (a)-[r:R {w: 5}]->(b:B), (c:C) RETURN r.w, c, a",
                 [&] {
                   auto p =
                       program({"A", "B", "C"}, {"w"},
                               {ResidentRowCreateMatch{{0}, {}, 0, {}}, created({1}, {}, 1),
                                related({literal_property(0, ScalarValue::integer(5))}, 2, 0, 1), created({2}, {}, 3)},
                               4, false);
                   p.outputs = {{"r.w", 2, 0}};
                   return p;
                 }(),
                 {}});
  // A returned relationship and a node returned past one that is not: the
  // view holds what the columns render (and a returned relationship's
  // ends), the rest is recorded as it is, the same mutations either way.
  out.push_back({"UNWIND $rows AS r CREATE (a:P {v: r.v})-[r2:R]->(b:Q) RETURN r2",
                 program({"P", "Q"}, {"v"},
                         {created({0}, {input_property(0, 0)}, 0), created({1}, {}, 1), related({}, 2, 0, 1)}, 3, true),
                 {1, 2}});
  out.push_back({"MATCH (a:A) CREATE (a)-[:R]->(b:B)-[:R]->(c:C) RETURN c",
                 program({"A", "B", "C"}, {},
                         {ResidentRowCreateMatch{{0}, {}, 0, {}}, created({1}, {}, 1), related({}, 2, 0, 1),
                          created({2}, {}, 3), related({}, 4, 1, 3)},
                         5, false),
                 {}});
  // Two MATCHes multiply; a relationship between two matched nodes.
  out.push_back(
      {"MATCH (a:A) MATCH (b:B) CREATE (a)-[:R]->(b)",
       program({"A", "B"}, {},
               {ResidentRowCreateMatch{{0}, {}, 0, {}}, ResidentRowCreateMatch{{1}, {}, 1, {}}, related({}, 2, 0, 1)},
               3, false),
       {}});
  // A MATCH of nothing: no rows, nothing written, no name declared.
  out.push_back({"MATCH (a:Missing) CREATE (a)-[:S]->(b:New)",
                 [&] {
                   auto p = program({"Missing", "New"}, {},
                                    {ResidentRowCreateMatch{{0}, {}, 0, {}}, created({1}, {}, 1), related({}, 2, 0, 1)},
                                    3, false);
                   p.relationship_type_names = {"S"};
                   return p;
                 }(),
                 {}});
  return out;
}

// A continuation of `stages` returning `source` as `name`.
ResidentRowCreateProgram continued(ResidentRowCreateProgram p,
                                   std::vector<execution::ResidentRowCreatePostStage> stages, std::string name,
                                   execution::ResidentRowCreateProjectionSource source) {
  p.continuation = execution::ResidentRowCreateContinuation{std::move(stages), {}, {{std::move(name), source}}, {}};
  return p;
}

std::vector<Case> continuation_cases() {
  using Source = execution::ResidentRowCreateProjectionSource;
  using execution::ResidentRowCreateLimit;
  using execution::ResidentRowCreateModuloFilter;
  using execution::ResidentRowCreateProject;
  using execution::ResidentRowCreateSkip;
  using execution::ResidentRowCreateSumInteger;
  // UNWIND $rows AS r CREATE (a:P {v: r.v})-[r2:R]->(b:Q), with its
  // continuation.
  const auto path = [](std::vector<execution::ResidentRowCreatePostStage> stages, std::string name, Source source,
                       std::uint16_t input = 0) {
    ResidentRowCreateProgram p;
    p.input_keys = {"v", "w"};
    p.label_names = {"P", "Q"};
    p.property_names = {"v"};
    p.relationship_type_names = {"R"};
    p.commands = {created({0}, {input_property(0, input)}, 0), created({1}, {}, 1), related({}, 2, 0, 1)};
    p.entity_slots = 3;
    return continued(std::move(p), std::move(stages), std::move(name), source);
  };
  const auto sum = [](std::uint16_t slot) {
    return std::vector<execution::ResidentRowCreatePostStage>{ResidentRowCreateSumInteger{slot, 0},
                                                              ResidentRowCreateProject{{Source::of_aggregate()}}};
  };
  std::vector<Case> out;
  out.push_back({"UNWIND $rows AS r CREATE (a:P {v: r.v})-[r2:R]->(b:Q) RETURN sum(a.v) AS s",
                 path(sum(0), "s", Source::of_aggregate()),
                 {3, -1, 40}});
  // Values no row carries: the sum of nothing is 0.
  out.push_back({"UNWIND $rows AS r CREATE (a:P {v: r.w})-[r2:R]->(b:Q) RETURN sum(a.v) AS s",
                 path(sum(0), "s", Source::of_aggregate(), 1),
                 {3, 4}});
  out.push_back({"UNWIND $rows AS r CREATE (a:P {v: r.v})-[r2:R]->(b:Q) RETURN a.v SKIP 1 LIMIT 2",
                 path({ResidentRowCreateProject{{Source::of_integer_property(0, 0)}}, ResidentRowCreateSkip{1},
                       ResidentRowCreateLimit{2}},
                      "a.v", Source::of_integer_property(0, 0)),
                 {1, 2, 3, 4}});
  out.push_back({"UNWIND $rows AS r CREATE (a:P {v: r.v})-[r2:R]->(b:Q) WITH a, r2 WHERE a.v % 2 = 1 RETURN r2",
                 path({ResidentRowCreateProject{{Source::of_entity(0), Source::of_entity(2)}},
                       ResidentRowCreateModuloFilter{0, 0, 2, 1}, ResidentRowCreateProject{{Source::of_entity(2)}}},
                      "r2", Source::of_entity(2)),
                 {1, 2, 3, 5}});
  // After a MATCH: the created node returned, and a sum over no rows at all.
  ResidentRowCreateProgram matched;
  matched.label_names = {"A", "B"};
  matched.property_names = {"v"};
  matched.relationship_type_names = {"R"};
  matched.commands = {ResidentRowCreateMatch{{0}, {}, 0, {}},
                      created({1}, {literal_property(0, ScalarValue::integer(9))}, 1), related({}, 2, 0, 1)};
  matched.entity_slots = 3;
  out.push_back({"MATCH (a:A) CREATE (a)-[:R]->(b:B {v: 9}) WITH b RETURN b",
                 continued(matched, {ResidentRowCreateProject{{Source::of_entity(1)}}}, "b", Source::of_entity(1)),
                 {}});
  matched.label_names = {"Missing", "B"};
  out.push_back({"MATCH (a:Missing) CREATE (a)-[:R]->(b:B {v: 9}) RETURN sum(b.v) AS s",
                 continued(matched, sum(1), "s", Source::of_aggregate()),
                 {}});
  return out;
}

TEST(RowCreatePublish, AnswersAreTheHosts) {
  auto cases = host_cases();
  for (auto& c : continuation_cases()) cases.push_back(std::move(c));
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    Graph g;
    const auto parameters = c.rows.empty() ? exec::Parameters{} : rows_parameter(c.rows);
    auto host = g.run(c.text, false, parameters);
    ASSERT_TRUE(host) << host.error().message();
    auto resident = publish_by_hand(g, c.text, c.program,
                                    c.rows.empty() ? ResidentRowMutationInputs{} : input_rows(c.rows), parameters);
    ASSERT_TRUE(resident) << resident.error().message();
    test_support::expect_same_write(*resident, *host);
  }
}

TEST(RowCreatePublish, ForgedClaimsAreRefused) {
  // MATCH (a:A) CREATE (a)-[:R {w: 1}]->(b:B {v: 2}): two work rows (nodes 1
  // and 3), intents b then the relationship on each.
  const std::string text = "MATCH (a:A) CREATE (a)-[:R {w: 1}]->(b:B {v: 2})";
  ResidentRowCreateProgram p;
  p.label_names = {"A", "B"};
  p.property_names = {"v", "w"};
  p.relationship_type_names = {"R"};
  p.commands = {ResidentRowCreateMatch{{0}, {}, 0, {}}, created({1}, {literal_property(0, ScalarValue::integer(2))}, 1),
                related({literal_property(1, ScalarValue::integer(1))}, 2, 0, 1)};
  p.entity_slots = 3;
  using Entity = execution::ResidentRowCreateEntity;
  // Row w's entity in slot s.
  const auto entity = [](ResidentRowCreateResult& r, std::size_t w, std::size_t s) -> Entity& {
    return r.entities[w * 3 + s];
  };
  struct Forgery {
    const char* name;
    Tamper tamper;
    ErrorCode code;
    const char* message;
  };
  const std::vector<Forgery> forgeries = {
      {"a relationship read", [](auto& r) { r.dependencies[0].kind = types::EntityKind::Relationship; },
       ErrorCode::CorruptStorage, "resident row CREATE returned a non-node immutable dependency"},
      {"a read past the generation", [](auto& r) { r.dependencies[1].row = 9; }, ErrorCode::CorruptStorage,
       "resident row CREATE dependency names a missing node"},
      {"a read of another revision", [](auto& r) { r.dependencies[0].revision = 0; }, ErrorCode::CorruptStorage,
       "resident row CREATE dependency is outside its immutable visible generation"},
      {"a read of a hidden layer",
       [](auto& r) {
         r.dependencies[1] = {types::EntityKind::Node, 3, types::Layer::WORKSPACE, 1};
       },
       ErrorCode::CorruptStorage, "resident row CREATE dependency is outside its immutable visible generation"},
      {"a matched node of another identity", [&](auto& r) { entity(r, 0, 0).identity = 3; }, ErrorCode::CorruptStorage,
       "resident row CREATE MATCH entity has a wrong identity or missing dependency"},
      {"a matched node that was not read", [](auto& r) { r.dependencies.pop_back(); }, ErrorCode::CorruptStorage,
       "resident row CREATE MATCH entity has a wrong identity or missing dependency"},
      {"a matched node past the generation", [&](auto& r) { entity(r, 1, 0).resident_row = 40; },
       ErrorCode::CorruptStorage, "resident row CREATE MATCH entity disappeared"},
      {"a matched node that is statement-local", [&](auto& r) { entity(r, 0, 0).origin = entity(r, 0, 1).origin; },
       ErrorCode::CorruptStorage, "resident row CREATE entity mixed immutable and statement-local provenance"},
      {"a created node with a dense row", [&](auto& r) { entity(r, 0, 1).resident_row = 0; }, ErrorCode::CorruptStorage,
       "resident row CREATE entity mixed immutable and statement-local provenance"},
      {"a created relationship with a dense row", [&](auto& r) { entity(r, 1, 2).resident_row = 0; },
       ErrorCode::CorruptStorage, "resident row CREATE entity mixed immutable and statement-local provenance"},
      {"a created node the store holds", [&](auto& r) { entity(r, 1, 1).identity = 2; }, ErrorCode::TransactionConflict,
       "resident row CREATE node identity already exists or is duplicated"},
      {"one created node twice", [&](auto& r) { entity(r, 1, 1).identity = entity(r, 0, 1).identity; },
       ErrorCode::TransactionConflict, "resident row CREATE node identity already exists or is duplicated"},
      {"one created node twice outside the statement's range",
       [&](auto& r) { entity(r, 0, 1).identity = entity(r, 1, 1).identity = 900; }, ErrorCode::TransactionConflict,
       "resident row CREATE node identity already exists or is duplicated"},
      {"a created relationship the store holds", [&](auto& r) { entity(r, 0, 2).identity = 7; },
       ErrorCode::TransactionConflict, "resident row CREATE relationship identity already exists or is duplicated"},
      {"one created relationship twice", [&](auto& r) { entity(r, 0, 2).identity = entity(r, 1, 2).identity; },
       ErrorCode::TransactionConflict, "resident row CREATE relationship identity already exists or is duplicated"},
      {"a relationship intent for another entity", [](auto& r) { r.work_intents[1].identity = 555; },
       ErrorCode::CorruptStorage, "resident row CREATE relationship intent has a foreign identity or endpoint"},
      {"a relationship from a foreign node", [](auto& r) { r.work_intents[3].source = 2; }, ErrorCode::CorruptStorage,
       "resident row CREATE relationship intent has a foreign identity or endpoint"},
      {"a node intent for another entity", [](auto& r) { r.work_intents[2].identity = 100; }, ErrorCode::CorruptStorage,
       "resident row CREATE node intent does not name exactly one created entity"},
      {"an intent left out", [](auto& r) { r.work_intents.pop_back(); }, ErrorCode::CorruptStorage,
       "resident row CREATE intents do not cover every statement-local entity exactly once"},
      {"a foreign relationship type", [](auto& r) { r.work_intents[1].relationship_type = 1; },
       ErrorCode::CorruptStorage, "resident row CREATE relationship type disappeared"},
      {"a node property of no name", [](auto& r) { r.property_entries[0].property = 9; }, ErrorCode::CorruptStorage,
       "resident row CREATE node property name disappeared"},
      {"a relationship property of no name", [](auto& r) { r.property_entries[1].property = 9; },
       ErrorCode::CorruptStorage, "resident row CREATE relationship property name disappeared"},
  };
  for (const auto& f : forgeries) {
    SCOPED_TRACE(f.name);
    Graph g;
    auto out = publish_by_hand(g, text, p, {}, {}, f.tamper);
    ASSERT_FALSE(out) << "a forged claim was published";
    EXPECT_EQ(out.error().code(), f.code);
    EXPECT_EQ(out.error().message(), f.message);
  }
  // The genuine claims publish.
  Graph g;
  auto genuine = publish_by_hand(g, text, p, {}, {});
  ASSERT_TRUE(genuine) << genuine.error().message();
  EXPECT_EQ(genuine->result.statistics[static_cast<std::size_t>(UpdateCounter::NodesCreated)], 2u);
  EXPECT_EQ(genuine->result.statistics[static_cast<std::size_t>(UpdateCounter::RelationshipsCreated)], 2u);
}

}  // namespace
}  // namespace qv::cypher::exec::row_create_publish_test

namespace qv::cypher::exec::row_create_publish_test {
namespace {

TEST(RowCreatePublish, ForgedFinalRelationsAreRefused) {
  using Source = execution::ResidentRowCreateProjectionSource;
  // MATCH (a:A) CREATE (a)-[:R]->(b:B {v: 9}) WITH b RETURN b over nodes 1
  // and 3: two final rows, work rows 0 and 1.
  const std::string text = "MATCH (a:A) CREATE (a)-[:R]->(b:B {v: 9}) WITH b RETURN b";
  ResidentRowCreateProgram p;
  p.label_names = {"A", "B"};
  p.property_names = {"v"};
  p.relationship_type_names = {"R"};
  p.commands = {ResidentRowCreateMatch{{0}, {}, 0, {}}, created({1}, {literal_property(0, ScalarValue::integer(9))}, 1),
                related({}, 2, 0, 1)};
  p.entity_slots = 3;
  p = continued(std::move(p), {execution::ResidentRowCreateProject{{Source::of_entity(1)}}}, "b", Source::of_entity(1));
  using Column = execution::ResidentRowCreateContinuationColumn;
  struct Forgery {
    const char* name;
    Tamper tamper;
    const char* message;
  };
  const std::vector<Forgery> forgeries = {
      {"no final relation", [](auto& r) { r.final_relation.reset(); },
       "validated resident row CREATE continuation lost its final relation"},
      {"a value column for an entity output",
       [](auto& r) {
         auto& c = r.final_relation->columns[0];
         c.kind = Column::Kind::Value;
         c.values = {1, 2};
         c.validity = {1, 1};
       },
       "resident row CREATE continuation changed its validated output type"},
      {"a final row of no work row", [](auto& r) { r.final_relation->lineage[1] = 2; },
       "resident row CREATE result work row disappeared"},
      {"a final row more than the lineage", [](auto& r) { ++r.final_relation->row_count; },
       "resident row CREATE final columns have different cardinalities"},
  };
  for (const auto& f : forgeries) {
    SCOPED_TRACE(f.name);
    Graph g;
    auto out = publish_by_hand(g, text, p, {}, {}, f.tamper);
    ASSERT_FALSE(out) << "a forged relation was published";
    EXPECT_EQ(out.error().code(), ErrorCode::CorruptStorage);
    EXPECT_EQ(out.error().message(), f.message);
  }
  // An integer column: an invalid row is null whatever its value.
  Graph g;
  auto nulled =
      publish_by_hand(g, "UNWIND $rows AS r CREATE (a:P {v: r.v})-[r2:R]->(b:Q) RETURN sum(a.v) AS s",
                      continuation_cases()[0].program, input_rows({1, 2}), rows_parameter({1, 2}), [](auto& r) {
                        r.final_relation->columns[0].values = {77};
                        r.final_relation->columns[0].validity = {0};
                      });
  ASSERT_TRUE(nulled) << nulled.error().message();
  ASSERT_EQ(nulled->result.batches.size(), 1u);
  ASSERT_EQ(nulled->result.batches[0].columns.size(), 1u);
  EXPECT_EQ(nulled->result.batches[0].columns[0].values, std::vector<execution::ResultValue>{execution::ResultValue()});
}

// The backend's run over the image the statement took: the same claims as
// the run that pins the image itself, and a request whose generation or
// node-slot domain is not that image's is left to the host, as it is there.
TEST(RowCreatePublish, RunOverTheHeldImageChecksItsGeneration) {
  Graph g;
  const auto image = g.backend->resident(types::ProjectId{});
  ASSERT_TRUE(image);
  const auto plan = test_support::planned("UNWIND $rows AS r CREATE (a:P {v: r.v})-[:R]->(b:Q)");
  ASSERT_TRUE(plan);
  ResidentRowCreateProgram program;
  program.input_keys = {"v"};
  program.label_names = {"P", "Q"};
  program.property_names = {"v"};
  program.relationship_type_names = {"R"};
  program.commands = {created({0}, {input_property(0, 0)}, 0), created({1}, {}, 1), related({}, 2, 0, 1)};
  program.entity_slots = 3;
  program = sealed(std::move(program), g.store.catalog());
  const auto request = [&](const std::function<void(execution::ResidentRowMutationTarget&)>& change,
                           std::uint64_t node_domain) {
    execution::ResidentRowMutationTarget target;
    target.expected_bookmark = types::Bookmark{0, g.store.revision()};
    target.expected_graph_revision = image->graph_revision;
    target.expected_layout_version = image->layout_version;
    target.catalog_generation = g.store.catalog().optimizer_generation();
    if (change) change(target);
    return execution::CheckedRowMutationRequest::build_create(
        target, execution::ResidentExecutionId{1, 2}, input_rows({4, 5}), program, 100, 100, plan->visible_layers.bits,
        plan->write_layer, node_domain);
  };
  const auto claims = [](const execution::ResidentRowCreateResult& r) {
    std::vector<std::uint64_t> out;
    for (const auto& intent : r.work_intents) out.push_back(intent.identity);
    for (const auto& e : r.property_entries) out.push_back(static_cast<std::uint64_t>(e.value.as_integer()));
    return out;
  };
  const auto good = request({}, image->node_count);
  ASSERT_TRUE(good) << good.error().message();
  auto held = execution::execute_cpu_row_mutation(*g.backend, *good, *image, types::CancellationToken());
  auto pinned = execution::execute_cpu_row_mutation(*g.backend, *good, types::CancellationToken());
  ASSERT_TRUE(held) << held.error().message();
  ASSERT_TRUE(pinned) << pinned.error().message();
  ASSERT_TRUE(execution::check_row_create_result_in_place(*held, *good, execution::ResidentMutationBackend::Cpu));
  ASSERT_TRUE(held->create && pinned->create);
  EXPECT_EQ(claims(*held->create), claims(*pinned->create));
  EXPECT_EQ(claims(*held->create).size(), 8u);  // six intents, two values

  constexpr const char* kStale = "resident row mutation targets a stale resident graph generation";
  struct Stale {
    const char* what;
    std::function<void(execution::ResidentRowMutationTarget&)> change;
    std::uint64_t extra_domain;
    const char* message;
  };
  const std::vector<Stale> stale = {
      {"bookmark", [](auto& t) { t.expected_bookmark.index += 1; }, 0, kStale},
      {"graph revision", [](auto& t) { t.expected_graph_revision += 1; }, 0, kStale},
      {"layout version", [](auto& t) { t.expected_layout_version += 1; }, 0, kStale},
      {"node-slot domain", {}, 1, "CPU row CREATE targets a stale resident node-slot domain"},
  };
  for (const auto& c : stale) {
    SCOPED_TRACE(c.what);
    const auto q = request(c.change, image->node_count + c.extra_domain);
    ASSERT_TRUE(q) << q.error().message();
    for (const bool own_pin : {false, true}) {
      auto run = own_pin ? execution::execute_cpu_row_mutation(*g.backend, *q, types::CancellationToken())
                         : execution::execute_cpu_row_mutation(*g.backend, *q, *image, types::CancellationToken());
      ASSERT_FALSE(run);
      EXPECT_EQ(run.error().code(), ErrorCode::GpuAdmissionFailure);
      EXPECT_EQ(run.error().message(), c.message);
    }
  }
  types::CancellationToken cancelled;
  cancelled.cancel();
  auto run = execution::execute_cpu_row_mutation(*g.backend, *good, *image, cancelled);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().code(), ErrorCode::Cancelled);
}

// A request runs only while it still describes its statement: each change
// of the statement (or of how the catalog resolves a recorded name) leaves
// it to the host with the one message; a pinned image of another
// generation, or none, likewise with its own.
TEST(RowCreatePublish, RequestsStillDescribeTheirStatement) {
  Graph g;
  const auto image = g.backend->resident(types::ProjectId{});
  ASSERT_TRUE(image);
  const auto plan = test_support::planned("UNWIND $rows AS r CREATE (a:P {v: r.v})-[:R]->(b:A)");
  ASSERT_TRUE(plan);
  // P is not in the catalog yet, A and R are.
  ResidentRowCreateProgram base;
  base.input_keys = {"v"};
  base.label_names = {"P", "A"};
  base.property_names = {"v"};
  base.relationship_type_names = {"R"};
  base.commands = {created({0}, {input_property(0, 0)}, 0), created({1}, {}, 1), related({}, 2, 0, 1)};
  base.entity_slots = 3;
  base = sealed(std::move(base), g.store.catalog());
  ASSERT_FALSE(base.label_ids[0]);
  ASSERT_TRUE(base.label_ids[1]);
  const auto request = [&](const ResidentRowCreateProgram& program) {
    execution::ResidentRowMutationTarget target;
    target.expected_bookmark = types::Bookmark{0, g.store.revision()};
    target.expected_graph_revision = image->graph_revision;
    target.expected_layout_version = image->layout_version;
    target.catalog_generation = g.store.catalog().optimizer_generation();
    return execution::CheckedRowMutationRequest::build_create(
        target, execution::ResidentExecutionId{1, 2}, input_rows({4}), program, 100, 100, plan->visible_layers.bits,
        plan->write_layer, image->node_count);
  };
  resident::RowMutationStatement statement;
  statement.bookmark = types::Bookmark{0, g.store.revision()};
  statement.graph_revision = g.store.revision();
  statement.layout_version = g.store.layout_version();
  statement.names = &g.store.catalog();
  statement.visible_layers = plan->visible_layers.bits;
  statement.write_layer = plan->write_layer;
  const auto good = request(base);
  ASSERT_TRUE(good) << good.error().message();
  ASSERT_TRUE(resident::check_canonical_row_mutation(**good, statement));

  graph::NameCatalog other_catalog;
  constexpr const char* kChanged =
      "resident row mutation compiler generation or catalog no longer matches the canonical statement";
  using Program = std::function<void(ResidentRowCreateProgram&)>;
  using Statement = std::function<void(resident::RowMutationStatement&)>;
  struct Case {
    const char* name;
    Statement statement;
    Program program;  // recorded otherwise than the catalog resolves
  };
  const std::vector<Case> cases = {
      {"another project", [](auto& s) { s.project.uuid = types::Uuid(std::array<std::uint8_t, 16>{1}); }, {}},
      {"another bookmark term", [](auto& s) { s.bookmark.term += 1; }, {}},
      {"another bookmark index", [](auto& s) { s.bookmark.index += 1; }, {}},
      {"another graph revision", [](auto& s) { s.graph_revision += 1; }, {}},
      {"another dense layout", [](auto& s) { s.layout_version += 1; }, {}},
      {"another catalog", [&](auto& s) { s.names = &other_catalog; }, {}},
      {"no catalog", [](auto& s) { s.names = nullptr; }, {}},
      {"other visible layers", [](auto& s) { s.visible_layers ^= 2; }, {}},
      {"another write layer", [](auto& s) { s.write_layer = types::Layer::WORKSPACE; }, {}},
      {"an absent label recorded", {}, [](auto& p) { p.label_ids[0] = LabelId(9); }},
      {"a known label recorded absent", {}, [](auto& p) { p.label_ids[1].reset(); }},
      {"a label recorded with another id", {}, [](auto& p) { p.label_ids[1] = LabelId(2); }},
      {"a property recorded with another id", {}, [](auto& p) { p.property_ids[0] = PropertyId(2); }},
      {"a type recorded absent", {}, [](auto& p) { p.relationship_type_ids[0].reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resident::RowMutationStatement s = statement;
    if (c.statement) c.statement(s);
    ResidentRowCreateProgram p = base;
    if (c.program) c.program(p);
    const auto q = request(execution::mutation_test::seal(std::move(p)));
    ASSERT_TRUE(q) << q.error().message();
    const auto checked = resident::check_canonical_row_mutation(**q, s);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().code(), ErrorCode::GpuAdmissionFailure);
    EXPECT_EQ(checked.error().message(), kChanged);
  }

  constexpr const char* kNotOwned = "pinned row-mutation backend does not own the requested immutable generation";
  const types::Bookmark bookmark{2, 9};
  struct Held {
    const char* name;
    std::optional<types::Bookmark> bookmark;
    std::optional<std::uint64_t> revision;
    bool owned;
  };
  const std::vector<Held> held = {
      {"the statement's generation", bookmark, 5, true}, {"no image", std::nullopt, std::nullopt, false},
      {"no bookmark", std::nullopt, 5, false},           {"no graph revision", bookmark, std::nullopt, false},
      {"another term", types::Bookmark{3, 9}, 5, false}, {"another index", types::Bookmark{2, 8}, 5, false},
      {"another graph revision", bookmark, 6, false},
  };
  for (const auto& h : held) {
    SCOPED_TRACE(h.name);
    const auto owned = resident::check_pinned_generation(h.bookmark, h.revision, bookmark, 5, kNotOwned);
    ASSERT_EQ(owned.has_value(), h.owned);
    if (h.owned) continue;
    EXPECT_EQ(owned.error().code(), ErrorCode::GpuAdmissionFailure);
    EXPECT_EQ(owned.error().message(), kNotOwned);
  }
}

// A write that reached the read-only streaming entry is a fault: nothing of
// it is published.
TEST(RowCreatePublish, TheReadOnlyStreamingEntryIsRefused) {
  Graph g;
  ResidentRowCreateProgram program;
  program.label_names = {"P"};
  program.commands = {created({0}, {}, 0)};
  program.entity_slots = 1;
  const execution::ResultSink sink = [](execution::ExecutionStreamItem) { return types::Result<void>(); };
  auto out = publish_by_hand(g, "CREATE (:P)", program, {}, {}, {}, &sink);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code(), ErrorCode::Internal);
  EXPECT_EQ(out.error().message(), "resident row mutation cannot enter the read-only streaming API");
  auto published = publish_by_hand(g, "CREATE (:P)", program, {}, {});
  ASSERT_TRUE(published) << published.error().message();
}

}  // namespace
}  // namespace qv::cypher::exec::row_create_publish_test

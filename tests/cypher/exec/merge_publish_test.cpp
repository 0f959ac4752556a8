// Publication of a resident MERGE holds the checked request and outcomes to
// the statement's graph once more as it writes them: a request or outcome
// changed after the check (one element each) is refused with the fault it
// is, and nothing is published; the unchanged ones publish the host's
// answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cypher/exec/resident_merge_publish.h"
#include "cypher/planned_statement.h"
#include "cypher/resident/merge_compile.h"
#include "cypher/resident_write_run.h"
#include "execution/backend/resident_bound_merge_payload.h"
#include "execution/backend/resident_merge_answer.h"

namespace qv::cypher::exec::merge_publish_test {
namespace {

using execution::ResidentMergeRequest;
using execution::ValidatedResidentMergeResult;
using types::ErrorCode;
using types::LabelId;
using types::PropertyId;
using types::ScalarValue;

// Node 1 (:A {k: 1}), node 2 (:B {k: 2}), relationship 7 (1)-[:T {k: 5}]->(2).
struct Graph : test_support::WriteGraph {
  Graph() {
    declare({"A", "B"}, {"k", "v"}, {"T"});
    node(1, {LabelId(1)}, {{PropertyId(1), ScalarValue::integer(1)}});
    node(2, {LabelId(2)}, {{PropertyId(1), ScalarValue::integer(2)}});
    edge(7, 1, 2, {{PropertyId(1), ScalarValue::integer(5)}});
    hold_image();
  }
};

using Forge = std::function<void(ResidentMergeRequest&, ValidatedResidentMergeResult&)>;
using SaidForge = std::function<void(execution::bound_merge::ResidentMergeSaidValues&)>;

// `text` compiled and run on the CPU backend and checked, as the resident
// route runs it, its fresh identities from the origins given; `forge` then
// changes the checked request or outcomes before they are published.
types::Result<ExecutionOutput> publish_forged(Graph& g, const std::string& text, const Forge& forge,
                                              std::uint64_t node_origin = 100, std::uint64_t edge_origin = 100,
                                              Parameters parameters = {}, const SaidForge& forge_said = {}) {
  auto plan = test_support::planned(text);
  if (!plan) return types::fail(ErrorCode::Internal, "no plan");
  ExecutionContext context;
  context.parameters = std::move(parameters);
  context.graph = &g.store;
  context.names = &g.store.catalog();
  context.expected_bookmark = types::Bookmark{0, g.store.revision()};
  context.write_revision = g.store.revision() + 1;
  context.next_node_id = node_origin;
  context.next_edge_id = edge_origin;
  context.statement_clock = 1'700'000'000'000'000'000;
  resident::ResidentInputs in;
  in.execution = &context;
  in.graph = &g.store;
  in.names = &g.store.catalog();
  in.parameters = &context.parameters;
  in.expected_bookmark = context.expected_bookmark;
  in.dependency_versions = &context.dependency_versions;
  in.statement_clock = context.statement_clock;
  in.write_backend = [&g] { return static_cast<execution::ExecutionBackend*>(g.backend.get()); };
  in.next_node_id = context.next_node_id;
  in.next_edge_id = context.next_edge_id;
  auto write = resident::run_merge_plan(*plan, in);
  if (!write) return types::fail(write.error());
  if (!*write) return types::fail(ErrorCode::Internal, "the MERGE family declined");
  auto request = std::make_shared<ResidentMergeRequest>(*(*write)->request);
  if (forge) forge(*request, (*write)->result);
  (*write)->request = std::move(request);
  if (forge_said) {
    if (!(*write)->said) return types::fail(ErrorCode::Internal, "the payload was not checked");
    auto said = std::make_shared<execution::bound_merge::ResidentMergeSaidValues>(*(*write)->said);
    forge_said(*said);
    (*write)->said = std::move(said);
  }
  return publish_resident_merge(*plan, **write, context, nullptr);
}

struct Forgery {
  const char* name;
  Forge forge;
  const char* message;
  ErrorCode code = ErrorCode::CorruptStorage;
};

void expect_refusals(const std::string& text, const std::vector<Forgery>& forgeries,
                     const Parameters& parameters = {}) {
  SCOPED_TRACE(text);
  {
    // Unchanged, the resident answer is the host's.
    Graph g;
    auto host = g.run(text, false, parameters);
    ASSERT_TRUE(host) << host.error().message();
    auto resident = publish_forged(g, text, {}, 100, 100, parameters);
    ASSERT_TRUE(resident) << resident.error().message();
    test_support::expect_same_write(*resident, *host);
  }
  for (const auto& f : forgeries) {
    SCOPED_TRACE(f.name);
    Graph g;
    auto out = publish_forged(g, text, f.forge, 100, 100, parameters);
    ASSERT_FALSE(out) << "a forged claim was published";
    EXPECT_EQ(out.error().code(), f.code);
    EXPECT_EQ(out.error().message(), f.message);
  }
}

// The first read of an entity of `kind`.
execution::ResidentMutationReadDependency& read_of(ValidatedResidentMergeResult& r, types::EntityKind kind) {
  for (auto& read : r.read_dependencies)
    if (read.kind == kind) return read;
  ADD_FAILURE() << "no read of that kind";
  return r.read_dependencies.front();
}
constexpr auto kNode = types::EntityKind::Node;
constexpr auto kRelationship = types::EntityKind::Relationship;

// Clause c's outcome on the one work row.
execution::ResidentMergeOutcome& outcome(ValidatedResidentMergeResult& r, std::size_t c) {
  return r.outcomes[c * r.rows];
}

TEST(ResidentMergePublish, MatchedBindingsAreHeldToTheStatementsGraph) {
  // a, b and r are clauses 0, 1 and 2; r matches relationship 7.
  expect_refusals(
      "MATCH (a:A {k: 1}), (b:B {k: 2}) MERGE (a)-[r:T {k: 5}]->(b) ON MATCH SET r.v = a.k RETURN a.k AS x, labels(b) "
      "AS l",
      {
          {"a node row past the image", [](auto&, auto& r) { outcome(r, 0).resident_row = 99; },
           "bound relationship MERGE node binding disappeared"},
          {"a node of another identity", [](auto&, auto& r) { outcome(r, 1).identity = 1; },
           "bound relationship MERGE node binding has a wrong identity or dependency"},
          {"a relationship row past the image", [](auto&, auto& r) { outcome(r, 2).resident_row = 99; },
           "bound relationship MERGE relationship binding disappeared"},
          {"a relationship of another identity", [](auto&, auto& r) { outcome(r, 2).identity = 8; },
           "bound relationship MERGE relationship binding has a wrong identity or dependency"},
          {"a relationship of another type",
           [](auto& q, auto&) {
             q.relationship_type_names.push_back("U");
             q.relationship_type_ids.push_back(std::nullopt);
             q.commands[2].relationship_type = 1;
           },
           "bound relationship MERGE selected an immutable relationship with wrong direction, endpoints, or type"},
          {"a relationship the other way round",
           [](auto& q, auto&) { std::swap(q.commands[2].start, q.commands[2].end); },
           "bound relationship MERGE selected an immutable relationship with wrong direction, endpoints, or type"},
          {"a relationship key of another value",
           [](auto& q, auto&) {
             q.commands[2].keys[0].value = execution::ResidentRowCreateValueInput::of_literal(ScalarValue::integer(6));
           },
           "bound relationship MERGE selected an immutable relationship with a non-exact key property"},
          {"a SET item of no name", [](auto& q, auto&) { q.property_sets[0].property = 99; },
           "bound MERGE property name disappeared"},
          {"a SET source no clause binds", [](auto& q, auto&) { q.property_sets[0].entity->slot = 9; },
           "bound MERGE property source entity disappeared"},
          {"a SET source property of no name", [](auto& q, auto&) { q.property_sets[0].entity->property = 99; },
           "bound MERGE source property name disappeared"},
          {"a node read past the image", [](auto&, auto& r) { read_of(r, kNode).row = 99; },
           "bound relationship MERGE dependency names a missing node"},
          {"a relationship read past the image", [](auto&, auto& r) { read_of(r, kRelationship).row = 99; },
           "bound relationship MERGE dependency names a missing relationship"},
          {"a node read in a hidden layer", [](auto&, auto& r) { read_of(r, kNode).layer = types::Layer::WORKSPACE; },
           "bound relationship MERGE node dependency is outside the pinned generation"},
          {"a relationship read of a later revision", [](auto&, auto& r) { read_of(r, kRelationship).revision = 99; },
           "bound relationship MERGE relationship dependency is outside the pinned generation"},
          {"a node read of another version", [](auto&, auto& r) { read_of(r, kNode).revision = 0; },
           "bound relationship MERGE node dependency is outside the pinned generation"},
          {"labels of a relationship", [](auto& q, auto&) { q.outputs[1].slot = 2; },
           "bound relationship labels output changed entity kind"},
          {"more clauses than 16 bits name", [](auto& q, auto&) { q.commands.resize(65537, q.commands.back()); },
           "bound relationship MERGE command index exceeds u16"},
      });
}

TEST(ResidentMergePublish, CreationsAreHeldToTheStatementsGraph) {
  // b (clause 1) and r (clause 2) are created; b gets a label on creation.
  expect_refusals(
      "MATCH (a:A {k: 1}) MERGE (b:B {k: 3}) ON CREATE SET b:C MERGE (a)-[r:T {v: 9}]->(b) RETURN b.k",
      {
          {"a created node of a stored identity", [](auto&, auto& r) { outcome(r, 1).identity = 2; },
           "bound relationship MERGE created node identity already exists or changed provenance",
           ErrorCode::TransactionConflict},
          {"a created node with an image row", [](auto&, auto& r) { outcome(r, 1).resident_row = 0; },
           "bound relationship MERGE entity mixed immutable and statement-local provenance"},
          {"a created node label of no name", [](auto& q, auto&) { q.commands[1].labels = {99}; },
           "bound relationship MERGE CREATE label name disappeared"},
          {"a created node key of no name", [](auto& q, auto&) { q.commands[1].keys[0].property = 99; },
           "bound relationship MERGE CREATE node property name disappeared"},
          {"a created node key twice", [](auto& q, auto&) { q.commands[1].keys.push_back(q.commands[1].keys[0]); },
           "bound relationship MERGE CREATE node duplicated a property"},
          {"a created relationship of a stored identity", [](auto&, auto& r) { outcome(r, 2).identity = 7; },
           "bound relationship MERGE created identity already exists or changed provenance",
           ErrorCode::TransactionConflict},
          {"a created relationship type of no name", [](auto& q, auto&) { q.commands[2].relationship_type = 5; },
           "bound relationship MERGE type name disappeared"},
          {"a created relationship key of no name", [](auto& q, auto&) { q.commands[2].keys[0].property = 99; },
           "bound relationship MERGE property name disappeared"},
          {"a created relationship key twice",
           [](auto& q, auto&) { q.commands[2].keys.push_back(q.commands[2].keys[0]); },
           "bound relationship MERGE CREATE relationship duplicated a property"},
          {"a label item of no name", [](auto& q, auto&) { q.label_sets[0].labels = {99}; },
           "bound MERGE label name disappeared"},
      });
}

TEST(ResidentMergePublish, AnIdentityTheStatementMadeIsMadeOnce) {
  // b and c (clauses 1 and 2) are created, then r (clause 3) between them;
  // r2 (clause 4) joins a to b.
  expect_refusals("MATCH (a:A {k: 1}) MERGE (b:B {k: 3}) MERGE (c:B {k: 4}) MERGE (b)-[r:T]->(c) MERGE (a)-[r2:T]->(b)",
                  {
                      {"a second node of the first one's identity",
                       [](auto&, auto& r) { outcome(r, 2).identity = outcome(r, 1).identity; },
                       "bound relationship MERGE CREATE node reused a canonical identity"},
                      {"a second relationship of the first one's identity",
                       [](auto&, auto& r) { outcome(r, 4).identity = outcome(r, 3).identity; },
                       "bound relationship MERGE CREATE relationship reused an identity or lost an endpoint"},
                  });
}

TEST(ResidentMergePublish, MatchesOfTheStatementsOwnRelationshipsAreHeldToTheirClause) {
  // Clause 3 matches the relationship clause 2 made.
  expect_refusals(
      "MATCH (a:A {k: 1}), (b:B {k: 2}) MERGE (a)-[:U {k: 1}]->(b) MERGE (a)-[r:U {k: 1}]->(b) RETURN a.k AS x",
      {
          {"the statement's relationship the other way round",
           [](auto& q, auto&) { std::swap(q.commands[3].start, q.commands[3].end); },
           "bound relationship MERGE selected a statement-local relationship with wrong provenance, direction, "
           "endpoints, or type"},
          {"the statement's relationship by another key value",
           [](auto& q, auto&) {
             q.commands[3].keys[0].value = execution::ResidentRowCreateValueInput::of_literal(ScalarValue::integer(2));
           },
           "bound relationship MERGE selected a statement-local relationship with a non-exact key property"},
      });
}

// An image that moved on under the statement holds an identity the run was
// to create: a conflict, for the caller to retry. The compiled request is
// run again with its origins moved onto the image's identities.
TEST(ResidentMergePublish, ACreationOfAnIdentityTheImageHoldsConflicts) {
  struct Case {
    const char* text;
    std::uint64_t node_origin, edge_origin;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"MERGE (b:B {k: 3})", 2, 100, "CPU bound node MERGE identity already exists"},
      {"MATCH (a:A {k: 1}), (b:B {k: 2}) MERGE (a)-[:U]->(b)", 100, 7,
       "CPU bound relationship identity already exists"},
      {"MATCH (a:A {k: 1}) MERGE (b:B {k: 3}) CREATE (a)-[:T]->(b)", 100, 7,
       "CPU bound relationship CREATE identity already exists"},
      {"MATCH (a:A {k: 1}) MERGE (b:B {k: 2}) CREATE (c:C)", 1, 100, "CPU bound node CREATE identity already exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Graph g;
    std::shared_ptr<const ResidentMergeRequest> compiled;
    auto honest =
        publish_forged(g, c.text, [&](auto& q, auto&) { compiled = std::make_shared<ResidentMergeRequest>(q); });
    ASSERT_TRUE(honest) << honest.error().message();
    ASSERT_TRUE(compiled);
    ResidentMergeRequest q = *compiled;
    q.node_id_origin = c.node_origin;
    q.relationship_id_origin = c.edge_origin;
    ASSERT_TRUE(q.seal());
    auto run = g.backend->execute_merge(q, execution::ResidentMergeAsk{}, types::CancellationToken());
    ASSERT_FALSE(run) << "a creation over a stored identity was claimed";
    EXPECT_EQ(run.error().code(), ErrorCode::TransactionConflict);
    EXPECT_EQ(run.error().message(), c.message);
  }
}

TEST(ResidentMergePublish, ACountBeyondIntegerIsRefused) {
  expect_refusals(
      "MATCH (a:A {k: 1}), (b:B {k: 2}) MERGE (a)-[r:T]->(b) RETURN count(*) AS n",
      {
          {"a count past the largest integer", [](auto&, auto& r) { r.output_rows = std::uint64_t{INT64_MAX} + 1; },
           "bound relationship MERGE count exceeds INTEGER", ErrorCode::ResultBudgetExceeded},
      });
}

}  // namespace
}  // namespace qv::cypher::exec::merge_publish_test

namespace qv::cypher::exec::merge_publish_test {
namespace {

// A row the outcomes keep binds every clause: a relationship joins two
// node clauses the row binds, a CREATE binds no stored relationship, and a
// returned property or path reads only clauses the row binds.
TEST(ResidentMergePublish, RowsReadOnlyTheClausesTheyBind) {
  const auto unbound = [](std::size_t c) { return [c](auto&, auto& r) { outcome(r, c).absent = true; }; };
  // a, b and r are clauses 0, 1 and 2.
  expect_refusals("MATCH (a:A {k: 1}), (b:B {k: 2}) MERGE (a)-[r:T {k: 5}]->(b) RETURN r.k AS x",
                  {{"the source unbound", unbound(0), "bound relationship MERGE source endpoint disappeared"},
                   {"the target unbound", unbound(1), "bound relationship MERGE target endpoint disappeared"},
                   {"a source that is a relationship clause", [](auto& q, auto&) { q.commands[2].start = 2; },
                    "bound relationship MERGE source endpoint disappeared"},
                   {"a target that is a relationship clause", [](auto& q, auto&) { q.commands[2].end = 2; },
                    "bound relationship MERGE target endpoint disappeared"}});
  // A later clause keeps the row when r is unbound.
  expect_refusals(
      "MATCH (a:A {k: 1}), (b:B {k: 2}) MERGE (a)-[r:T {k: 5}]->(b) MERGE (b)-[:T]->(a) RETURN r.k AS x",
      {{"the property's relationship unbound", unbound(2), "bound relationship MERGE property entity disappeared"}});
  expect_refusals(
      "MATCH (a:A {k: 1}), (b:B {k: 2}) MERGE p = (a)-[:T {k: 5}]->(b) MERGE (b)-[:T]->(a) RETURN p",
      {{"the path's relationship unbound", unbound(2), "bound relationship MERGE path relationship disappeared"}});
  expect_refusals(
      "MERGE p = (a:A {k: 1}) MERGE (b:B {k: 3}) RETURN p",
      {{"the node path's node unbound", unbound(0), "bound relationship MERGE path start node disappeared"}});
  expect_refusals("MATCH (a:A {k: 1}) MERGE (b:B {k: 3}) CREATE (a)-[:T]->(b)",
                  {{"a CREATE binding the stored relationship",
                    [](auto&, auto& r) {
                      auto& o = outcome(r, r.outcomes.size() / r.rows - 1);
                      o.created = false;
                      o.resident_row = 0;
                      o.identity = 7;
                    },
                    "ordered relationship CREATE reused an immutable relationship"}});
}

// An ON CREATE or ON MATCH item fires on the MERGE clause it follows: one
// naming no clause, a MATCH or a CREATE (or, for labels, a relationship) is
// refused before anything is written.
TEST(ResidentMergePublish, ItemsFireOnTheirMergeClause) {
  const auto property_on = [](std::uint16_t c) { return [c](auto& q, auto&) { q.property_sets.at(0).trigger = c; }; };
  const auto label_on = [](std::uint16_t c) { return [c](auto& q, auto&) { q.label_sets.at(0).trigger = c; }; };
  // a is a MATCH (clause 0), b a node MERGE (1), r a relationship MERGE (2).
  expect_refusals(
      "MATCH (a:A {k: 1}) MERGE (b:B {k: 3}) ON CREATE SET b:C MERGE (a)-[r:T {v: 9}]->(b) RETURN b.k",
      {{"a label item on no clause", label_on(9), "bound MERGE label action lost its trigger command"},
       {"a label item on a MATCH", label_on(0), "bound MERGE label action escaped node MERGE"},
       {"a label item on a relationship MERGE", label_on(2), "bound MERGE label action escaped node MERGE"}});
  expect_refusals(
      "MATCH (a:A {k: 1}), (b:B {k: 2}) MERGE (a)-[r:T {k: 5}]->(b) ON MATCH SET r.v = 1",
      {{"a property item on no clause", property_on(9), "bound MERGE property action lost its trigger command"},
       {"a property item on a MATCH", property_on(1), "bound MERGE property action escaped node/relationship MERGE"}});
  expect_refusals(
      "MATCH (a:A {k: 1}) MERGE (b:B {k: 3}) ON CREATE SET b.v = 1 CREATE (a)-[:T]->(b)",
      {{"a property item on a CREATE", property_on(2), "bound MERGE property action escaped node/relationship MERGE"}});
}

}  // namespace
}  // namespace qv::cypher::exec::merge_publish_test

namespace qv::cypher::exec::merge_publish_test {
namespace {

// `$xs` bound to a list of integers.
Parameters xs(std::vector<std::int64_t> values) {
  ResultValue::List list;
  for (std::int64_t v : values) list.emplace_back(ScalarValue::integer(v));
  Parameters p;
  p.emplace("xs", ResultValue(std::move(list)));
  return p;
}

// Clause c's outcome on work row w, claimed a creation of a fresh identity.
Forge created_at(std::size_t c, std::uint64_t w = 0) {
  return [c, w](auto&, auto& r) {
    auto& o = r.outcomes[c * r.rows + w];
    o.created = true;
    o.resident_row.reset();
    o.identity = 500;
  };
}
constexpr const char* kOmitted = "resident bound-relationship omitted an eligible statement-local match";

// A relationship MERGE meets every relationship the statement made before
// it of its type between its nodes (either way round without a direction)
// that holds its keys: a row claiming a creation beside one, or matches
// that leave one out, is refused; a relationship of another type, the other
// way round, between other nodes or with another key makes none eligible.
TEST(ResidentMergePublish, ARelationshipMergeMeetsTheRelationshipsTheStatementMade) {
  struct Case {
    const char* name;
    const char* text;
    Forge forge;  // none: the honest run alone
  };
  const std::string pair = "MATCH (a:A {k: 1}), (b:B {k: 2}) ";
  // Clauses 0 and 1 are a and b, then the CREATE or MERGEs in order; an
  // UNWIND before the MATCH gives the rows 1 and 2.
  const std::vector<Case> cases = {
      {"one of the type made just before", "MERGE (a)-[:U]->(b) MERGE (a)-[r:U]->(b)", created_at(3)},
      {"one with the clause's key", "MERGE (a)-[:U {k: 1}]->(b) MERGE (a)-[r:U {k: 1}]->(b)", created_at(3)},
      {"one the other way round, without a direction", "MERGE (b)-[:U]->(a) MERGE (a)-[r:U]-(b)", created_at(3)},
      {"one made two clauses before", "MERGE (a)-[:U]->(b) MERGE (b)-[:V]->(a) MERGE (a)-[r:U]->(b)", created_at(4)},
      {"one a CREATE made", "CREATE (a)-[:U]->(b) MERGE (a)-[r:U]->(b)", created_at(3)},
      {"one an earlier row of the clause made", "UNWIND $xs AS x MATCH (a:A {k: 1}), (b:B {k: 2}) MERGE (a)-[r:U]->(b)",
       created_at(2, 1)},
      {"one of another type", "MERGE (a)-[:V]->(b) MERGE (a)-[r:U]->(b)", {}},
      {"one the other way round, with a direction", "MERGE (b)-[:U]->(a) MERGE (a)-[r:U]->(b)", {}},
      {"one with another key", "MERGE (a)-[:U {k: 1}]->(b) MERGE (a)-[r:U {k: 2}]->(b)", {}},
      {"one between other nodes", "MERGE (a)-[:U]->(a) MERGE (a)-[r:U]->(b)", {}},
      {"one an earlier row made with another key",
       "UNWIND $xs AS x MATCH (a:A {k: 1}), (b:B {k: 2}) MERGE (a)-[r:U {k: x}]->(b)",
       {}},
      {"one an earlier row made the other way round, without a direction",
       "UNWIND $xs AS x MATCH (a {k: x}), (b {k: 3 - x}) MERGE (a)-[r:U]-(b)", created_at(2, 1)},
      {"one an earlier row made the other way round, with a direction",
       "UNWIND $xs AS x MATCH (a {k: x}), (b {k: 3 - x}) MERGE (a)-[r:U]->(b)",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = std::string(c.text).starts_with("UNWIND") ? c.text : pair + c.text;
    if (c.forge) {
      expect_refusals(text, {{"a creation beside it", c.forge, kOmitted}}, xs({1, 2}));
    } else {
      expect_refusals(text, {}, xs({1, 2}));
    }
  }
}

}  // namespace
}  // namespace qv::cypher::exec::merge_publish_test

namespace qv::cypher::exec::merge_publish_test {
namespace {

using Said = execution::bound_merge::ResidentMergeSaidValues;

// A statement whose checked payload `forge` changed before publication is
// refused as corrupt, with `message`.
void expect_forgery_refused(const char* name, const std::string& text, const SaidForge& forge, const char* message) {
  SCOPED_TRACE(name);
  Graph g;
  auto out = publish_forged(g, text, {}, 100, 100, {}, forge);
  ASSERT_FALSE(out) << "a forged payload was published";
  EXPECT_EQ(out.error().code(), ErrorCode::CorruptStorage);
  EXPECT_EQ(out.error().message(), message);
}

// Each statement published from its checked payload, and with `unsaid`
// taking what the payload said away (the road taken where payloads are not
// checked), is the host's: the same write, or the host's error.
void expect_hosts_with_and_without(const std::vector<std::string>& texts, const SaidForge& unsaid,
                                   const char* unsaid_name) {
  for (const auto& text : texts) {
    for (const SaidForge* forge : {static_cast<const SaidForge*>(nullptr), &unsaid}) {
      SCOPED_TRACE(text + (forge ? unsaid_name : ""));
      Graph g;
      auto host = g.run(text, false, {});
      auto resident = publish_forged(g, text, {}, 100, 100, {}, forge ? *forge : SaidForge{});
      ASSERT_EQ(host.has_value(), resident.has_value()) << (host ? resident.error() : host.error()).message();
      if (!host) {
        EXPECT_EQ(resident.error().code(), host.error().code());
        EXPECT_EQ(resident.error().message(), host.error().message());
        continue;
      }
      test_support::expect_same_write(*resident, *host);
    }
  }
}

// A statement asks for the payload only where payloads are checked (the
// suites run with QV_CHECK_MERGE_PAYLOADS=1): a test of publication from
// the payload has nothing to publish from without it.
constexpr const char* kUnchecked = "payloads are not checked in this run";

// The DELETEs after the clauses are published from the checked payload's
// intents, clause by clause as the host deletes: the same mutations,
// dependencies and counters, and the host's error where the host fails.
TEST(ResidentMergePublish, DeletesFromThePayloadAreTheHosts) {
  if (!execution::bound_merge::checks_merge_payloads()) GTEST_SKIP() << kUnchecked;
  const std::vector<std::string> texts = {
      "MATCH (a:A {k: 1}), (b:B {k: 2}) MERGE (a)-[r:T {k: 5}]->(b) DELETE r, a",
      "MATCH (a:A {k: 1}), (b:B {k: 2}) MERGE (a)-[r:T {k: 5}]->(b) DELETE r DELETE a, b",
      // Still connected: to a relationship a later clause deletes, or one
      // the statement made.
      "MATCH (a:A {k: 1}), (b:B {k: 2}) MERGE (a)-[r:T {k: 5}]->(b) DELETE a DELETE r",
      "MERGE (c:C {k: 3}) MERGE (a:A {k: 1}) MERGE (c)-[r:U]->(c) DELETE c",
      // A DETACH takes stored and made relationships; a later clause then
      // finds one missing.
      "MATCH (a:A {k: 1}) MERGE (b:B {k: 2}) DETACH DELETE a DELETE b",
      "MERGE (c:C {k: 3}) MERGE (a:A {k: 1}) MERGE (c)-[r:U]->(a) DETACH DELETE a",
      "MATCH (a:A {k: 1}), (b:B {k: 2}) MERGE (a)-[r:T {k: 5}]->(b) DETACH DELETE b DELETE r",
      "MERGE (c:C {k: 3}) MERGE (c)-[r:U]->(c) DETACH DELETE c DELETE c",
      // What the statement made, deleted.
      "UNWIND [1, 2, 1] AS i MERGE (c:C {k: i}) MERGE (a:A {k: 1}) MERGE (c)-[r:U]->(a) DELETE r, c",
  };
  // Where no payload was checked, publication runs the host's DELETE
  // clauses over the rows: the same answer.
  const SaidForge unsaid = [](Said& s) { s.delete_stages.clear(); };
  expect_hosts_with_and_without(texts, unsaid, " (no DELETEs said)");
}

// A DETACH takes the node's relationships of every layer, as the host's
// does, a layer the statement does not read among them.
TEST(ResidentMergePublish, ADetachTakesRelationshipsOfEveryLayer) {
  Graph g;
  (void)g.store.apply(graph::mutation::InsertEdge{graph::EdgeInput{types::EdgeId(8),
                                                                   types::NodeId(2),
                                                                   types::NodeId(1),
                                                                   types::RelationshipTypeId(1),
                                                                   types::Layer::WORKSPACE,
                                                                   1,
                                                                   {}}});
  g.hold_image();
  for (const std::string text :
       {"MATCH (a:A {k: 1}) MERGE (b:B {k: 2}) DETACH DELETE a", "MATCH (a:A {k: 1}) MERGE (b:B {k: 2}) DELETE b"}) {
    SCOPED_TRACE(text);
    auto host = g.run(text, false, {});
    auto resident = publish_forged(g, text, {});
    ASSERT_EQ(host.has_value(), resident.has_value()) << (host ? resident.error() : host.error()).message();
    if (!host) {
      EXPECT_EQ(resident.error().message(), host.error().message());
      continue;
    }
    test_support::expect_same_write(*resident, *host);
  }
}

// A checked payload's DELETEs changed before publication (one element
// each) are refused with the fault they are.
TEST(ResidentMergePublish, DeleteIntentsAreHeldToTheStatementsGraph) {
  if (!execution::bound_merge::checks_merge_payloads()) GTEST_SKIP() << kUnchecked;
  struct Case {
    const char* name;
    const char* text;
    SaidForge forge;
    const char* message;
  };
  constexpr const char* kStored = "MATCH (a:A {k: 1}), (b:B {k: 2}) MERGE (a)-[r:T {k: 5}]->(b) DELETE r, a";
  constexpr const char* kDetach = "MATCH (a:A {k: 1}) MERGE (b:B {k: 2}) DETACH DELETE a";
  // The intents of kStored are relationship 7, then node 1.
  const auto rel = [](Said& s) -> auto& { return s.delete_intents.front(); };
  const auto node = [](Said& s) -> auto& { return s.delete_intents.back(); };
  const auto drop_read = [](types::EntityKind kind) {
    return [kind](Said& s) { std::erase_if(s.reads, [&](const auto& r) { return r.kind == kind; }); };
  };
  const std::vector<Case> cases = {
      {"a stage past the schedule", kStored, [&](Said& s) { rel(s).stage = static_cast<std::uint16_t>(s.stage_count); },
       "bound relationship DELETE intent names a missing schedule stage"},
      {"a command's stage", kStored, [&](Said& s) { rel(s).stage = 0; },
       "bound relationship DELETE intent names a non-DELETE schedule stage"},
      {"a target past the stage's", kStored, [&](Said& s) { node(s).target = 2; },
       "bound relationship DELETE intent names a missing target expression"},
      {"a target's slot past the rows", kStored,
       [](Said& s) { s.delete_stages[0].slots[1] = static_cast<std::uint16_t>(s.width); },
       "bound relationship DELETE intent changed its immutable entity provenance"},
      {"a node before a relationship", kStored, [](Said& s) { std::swap(s.delete_intents[0], s.delete_intents[1]); },
       "bound relationship DELETE intents are not unique relationship-first stable IDs"},
      {"a node twice", kStored, [&](Said& s) { s.delete_intents.push_back(node(s)); },
       "bound relationship DELETE intents are not unique relationship-first stable IDs"},
      {"a stored relationship with an origin", kStored,
       [&](Said& s) { rel(s).binding.origin = execution::ResidentRowCreateEntityOrigin{}; },
       "bound relationship DELETE intent mixed immutable and statement-local provenance"},
      {"a binding of another identity", kStored, [&](Said& s) { node(s).binding.identity = 2; },
       "bound relationship DELETE node target changed identity or dependency"},
      {"a relationship row past the image", kStored, [&](Said& s) { rel(s).binding.resident_row = 99; },
       "bound relationship DELETE relationship target disappeared"},
      {"a relationship of another identity", kStored, [&](Said& s) { rel(s).identity = rel(s).binding.identity = 8; },
       "bound relationship DELETE relationship target changed identity or dependency"},
      {"a relationship not read", kStored, drop_read(kRelationship),
       "bound relationship DELETE relationship target changed identity or dependency"},
      {"a node row past the image", kStored, [&](Said& s) { node(s).binding.resident_row = 99; },
       "bound relationship DELETE node target disappeared"},
      {"a node at another row", kStored, [&](Said& s) { node(s).binding.resident_row = 1; },
       "bound relationship DELETE node target changed identity or dependency"},
      {"a node not read", kStored, drop_read(kNode),
       "bound relationship DELETE node target changed identity or dependency"},
      {"a named entity without its intent", kStored, [](Said& s) { s.delete_intents.pop_back(); },
       "bound relationship DELETE target has no intent"},
      {"a node no row names", kStored,
       [](Said& s) {
         auto other = s.delete_intents.back();
         other.identity = other.binding.identity = 2;
         other.binding.resident_row = 1;
         s.delete_intents.push_back(other);
       },
       "bound relationship DELETE intent names no row's entity"},
      {"a made node the graph held", "MERGE (c:C {k: 3}) DELETE c",
       [&](Said& s) { node(s).identity = node(s).binding.identity = 2; },
       "bound relationship DELETE statement-local node changed creation provenance"},
      {"a made relationship the graph held", "MERGE (c:C {k: 3}) MERGE (c)-[r:U]->(c) DELETE r, c",
       [&](Said& s) { rel(s).identity = rel(s).binding.identity = 7; },
       "bound relationship DELETE statement-local relationship changed creation provenance"},
      // A DETACH's relationship is read through its node.
      {"a detached relationship without its node", kDetach, [&](Said& s) { rel(s).incident_node.reset(); },
       "bound relationship DELETE relationship target changed identity or dependency"},
      {"a detached relationship of another node", kDetach, [&](Said& s) { rel(s).incident_node->identity = 2; },
       "bound relationship DELETE relationship target changed identity or dependency"},
  };
  for (const auto& c : cases) expect_forgery_refused(c.name, c.text, c.forge, c.message);
}

}  // namespace
}  // namespace qv::cypher::exec::merge_publish_test

namespace qv::cypher::exec::merge_publish_test {
namespace {

using Said = execution::bound_merge::ResidentMergeSaidValues;

// The creations and the ON CREATE / ON MATCH actions are published from
// the checked payload's intents and actions in the host's order (clause by
// clause, each row's creation before its items): the same mutations,
// dependencies and counters as the host's, and the same where no payload
// says them (the road taken where payloads are not checked).
TEST(ResidentMergePublish, CreationsAndActionsFromThePayloadAreTheHosts) {
  if (!execution::bound_merge::checks_merge_payloads()) GTEST_SKIP() << kUnchecked;
  const std::vector<std::string> texts = {
      "MERGE (b:B {k: 3}) ON CREATE SET b.v = 1, b:C ON MATCH SET b.v = 2",
      "MERGE (b:B {k: 2}) ON CREATE SET b.v = 1 ON MATCH SET b.v = 2, b:C:B",
      // A later row matches what an earlier row made: its ON MATCH fires.
      "UNWIND [2, 3, 3] AS x MERGE (b:B {k: x}) ON CREATE SET b.v = 1 ON MATCH SET b.v = 2, b:C",
      "MATCH (a:A {k: 1}), (b:B {k: 2}) MERGE (a)-[r:U {k: 1}]->(b) ON CREATE SET r.v = a.k RETURN r.v",
      "MATCH (a:A {k: 1}), (b:B {k: 2}) MERGE (a)-[r:T {k: 5}]->(b) ON MATCH SET r.v = b.k, r.w = 6",
      "MATCH (a:A {k: 1}) MERGE (b:B {k: 3}) MERGE (a)-[r:T]->(b) CREATE (b)-[:U]->(a)",
      "MATCH (a:A {k: 1}) MERGE (b:B {k: 3}) MERGE (b)-[r:T]-(a) MERGE (a)-[s:T]-(b) RETURN r, s",
      // One node matched from two rows, each writing another value: the
      // last row's stays.
      "MATCH (n) MERGE (b:B {k: 2}) ON MATCH SET b.v = n.k",
      "MATCH (n) MERGE (b:C {k: 4}) ON CREATE SET b.v = n.k ON MATCH SET b.w = n.k",
      "MERGE (b:B {k: 3}) ON CREATE SET b = {k: 3, v: 4}",
      // A path's items fire together; a statement run once keeps the
      // walk's own items.
      "MERGE (a:A {k: 1})-[:T]->(c:C {k: 9}) ON CREATE SET c.v = 1",
      "UNWIND [1, 2] AS x MERGE (c:C {k: 9}) ON CREATE SET c.v = x ON MATCH SET c.w = x",
  };
  const SaidForge unsaid = [](Said& s) { s.creations_said = s.property_actions_said = s.label_actions_said = false; };
  expect_hosts_with_and_without(texts, unsaid, " (nothing said)");
}

// A checked payload's creations and actions changed before publication
// (one element each) are refused with the fault they are.
TEST(ResidentMergePublish, CreationsAndActionsAreHeldToThePayload) {
  if (!execution::bound_merge::checks_merge_payloads()) GTEST_SKIP() << kUnchecked;
  // a (clause 0) is matched; b (1) and r (2) are created.
  constexpr const char* kText =
      "MATCH (a:A {k: 1}) MERGE (b:B {k: 3}) ON CREATE SET b:C MERGE (a)-[r:T]->(b) ON CREATE SET r.v = 7, r.w = b.k";
  const auto node = [](Said& s) -> auto& {
    return *std::find_if(s.work_intents.begin(), s.work_intents.end(), [](const auto& w) { return !w.relationship; });
  };
  const auto rel = [](Said& s) -> auto& {
    return *std::find_if(s.work_intents.begin(), s.work_intents.end(), [](const auto& w) { return w.relationship; });
  };
  // r's two actions, by the value each said: the literal's and the one
  // b.k gives (what b was made with).
  const auto of = [](std::int64_t value) {
    return [value](Said& s) -> auto& {
      const auto it = std::find_if(s.property_actions.begin(), s.property_actions.end(),
                                   [&](const auto& a) { return a.said && a.value == ScalarValue::integer(value); });
      if (it == s.property_actions.end()) throw std::logic_error("no such action");
      return *it;
    };
  };
  const auto literal = of(7), sourced = of(3);
  constexpr const char* kCover =
      "bound relationship MERGE intents do not cover unique node and relationship creations "
      "exactly once";
  constexpr const char* kProperty = "bound MERGE property action changed its sealed descriptor identity";
  constexpr const char* kLabel = "bound MERGE label action changed its sealed descriptor identity";
  struct Case {
    const char* name;
    SaidForge forge;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"a node's intent left out", [&](Said& s) { std::erase(s.work_intents, node(s)); }, kCover},
      {"a relationship's intent left out", [&](Said& s) { std::erase(s.work_intents, rel(s)); }, kCover},
      {"an intent said twice", [&](Said& s) { s.work_intents.push_back(node(s)); }, kCover},
      {"an intent no clause made",
       [&](Said& s) { s.work_intents.push_back(node(s)), s.work_intents.back().identity = 900; }, kCover},
      {"a node's intent of another clause", [&](Said& s) { node(s).command = 0; },
       "bound relationship MERGE node intent duplicated or changed creation leadership"},
      {"a node's intent of another row", [&](Said& s) { node(s).source_row = 1; },
       "bound relationship MERGE node intent duplicated or changed creation leadership"},
      {"a relationship's intent of another clause", [&](Said& s) { rel(s).command = 1; },
       "bound relationship MERGE relationship intent duplicated or changed creation leadership"},
      {"a relationship's intent the other way round", [&](Said& s) { std::swap(rel(s).source, rel(s).target); },
       "bound relationship MERGE intent endpoints disagree with their bound row"},
      {"a relationship's intent of another type", [&](Said& s) { rel(s).relationship_type = 1; },
       "bound relationship MERGE selected a statement-local relationship with wrong provenance, direction, endpoints, "
       "or type"},
      {"a literal item's value", [&](Said& s) { literal(s).value = ScalarValue::integer(2); },
       "bound MERGE property action changed its sealed scalar source"},
      {"an entity-sourced item's value", [&](Said& s) { sourced(s).value = ScalarValue::integer(2); },
       "bound MERGE property action changed its sealed scalar source"},
      {"a property action left out", [&](Said& s) { std::erase(s.property_actions, literal(s)); }, kProperty},
      {"a property action on another target", [&](Said& s) { literal(s).target_identity = 2; }, kProperty},
      {"a property action of the other branch",
       [&](Said& s) { sourced(s).branch = execution::bound_merge::ResidentRowBoundMergeBranch::OnMatch; }, kProperty},
      {"a property action of another property", [&](Said& s) { literal(s).property = sourced(s).property; }, kProperty},
      {"a property action no row fires",
       [&](Said& s) { s.property_actions.push_back(literal(s)), s.property_actions.back().source_row = 5; },
       "resident conditional MERGE SET actions do not exactly cover eligible branch rows"},
      {"a label action left out", [](Said& s) { s.label_actions.clear(); }, kLabel},
      {"a label action of other labels",
       [](Said& s) {
         s.label_actions[0].labels.push_back(static_cast<std::uint16_t>(s.label_actions[0].labels.back() + 1));
       },
       kLabel},
      {"a label action no row fires",
       [](Said& s) { s.label_actions.push_back(s.label_actions[0]), s.label_actions.back().target_identity = 1; },
       "resident conditional MERGE label actions do not exactly cover eligible branch rows"},
  };
  {
    // The statement's creations and actions are the payload's to say.
    Graph g;
    bool said = false;
    auto out = publish_forged(g, kText, {}, 100, 100, {}, [&](Said& s) {
      said = s.creations_said && s.property_actions_said && s.label_actions_said && s.work_intents.size() == 2 &&
             s.property_actions.size() == 2 && s.label_actions.size() == 1;
    });
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_TRUE(said);
  }
  for (const auto& c : cases) expect_forgery_refused(c.name, kText, c.forge, c.message);
}

}  // namespace
}  // namespace qv::cypher::exec::merge_publish_test

namespace qv::cypher::exec::merge_publish_test {
namespace {

// The relationships the payload's rows select are held to the statement's
// graph and to the creations before anything is written, and the walk binds
// exactly those.
TEST(ResidentMergePublish, SelectedRelationshipsAreHeldToThePayload) {
  if (!execution::bound_merge::checks_merge_payloads()) GTEST_SKIP() << kUnchecked;
  using Said = execution::bound_merge::ResidentMergeSaidValues;
  using Entity = execution::ResidentRowCreateEntity;
  // r selects the stored relationship 7 from a (node 1) to b (node 2).
  constexpr const char* kStored = "MATCH (a:A {k: 1}), (b:B {k: 2}) MERGE (a)-[r:T {k: 5}]->(b) RETURN r.k AS x";
  // r selects the relationship the clause before it made.
  constexpr const char* kMade = "MATCH (a:A {k: 1}), (b:B {k: 2}) MERGE (a)-[:U]->(b) MERGE (a)-[r:U]->(b)";
  // The last binding of row 0 with the identity.
  const auto bound = [](Said& s, std::uint64_t identity, types::EntityKind kind) -> Entity& {
    for (std::size_t e = s.width; e-- > 0;)
      if (s.entities[e].identity == identity && s.entities[e].kind == kind) return s.entities[e];
    throw std::logic_error("no such binding");
  };
  const auto rel = [&](Said& s) -> Entity& { return bound(s, 7, types::EntityKind::Relationship); };
  const auto made = [&](Said& s) -> Entity& { return bound(s, 100, types::EntityKind::Relationship); };
  const auto node = [&](std::uint64_t identity) {
    return [&bound, identity](Said& s) -> Entity& { return bound(s, identity, types::EntityKind::Node); };
  };
  const auto a = node(1), b = node(2);
  constexpr const char* kStoredShape =
      "bound relationship MERGE selected an immutable relationship with wrong direction, endpoints, or type";
  struct Case {
    const char* name;
    const char* text;
    SaidForge forge;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"the relationship unbound", kStored, [&](Said& s) { rel(s).identity = 0; },
       "bound relationship MERGE output entity slot disappeared"},
      {"its source unbound", kStored, [&](Said& s) { a(s).identity = 0; },
       "bound relationship MERGE source endpoint disappeared"},
      {"its target a relationship", kStored, [&](Said& s) { b(s).kind = types::EntityKind::Relationship; },
       "bound relationship MERGE target endpoint disappeared"},
      {"a stored one with a creation too", kStored,
       [&](Said& s) {
         rel(s).origin = {{0, 2}};
       },
       "bound relationship MERGE selected a relationship with mixed provenance"},
      {"a stored row past the image", kStored, [&](Said& s) { rel(s).resident_row = 99; },
       "bound relationship MERGE existing edge disappeared"},
      {"a stored row of another identity", kStored, [&](Said& s) { rel(s).identity = 8; },
       "bound relationship MERGE relationship binding has a wrong identity or dependency"},
      {"its ends the other way round", kStored, [&](Said& s) { std::swap(a(s), b(s)); }, kStoredShape},
      {"selected on another input row", kStored, [](Said& s) { s.row_sources[0] = 1; },
       "bound relationship MERGE bound a relationship the payload did not select"},
      {"a row publication never binds", kStored,
       [](Said& s) {
         s.entities.insert(s.entities.end(), s.entities.begin(),
                           s.entities.begin() + static_cast<std::ptrdiff_t>(s.width));
         s.row_sources.push_back(3);
       },
       "bound relationship MERGE payload selected a relationship publication did not bind"},
      {"a made one without a creation", kMade, [&](Said& s) { made(s).origin.reset(); },
       "bound relationship MERGE selected a relationship with mixed provenance"},
      {"a made one of another clause", kMade, [&](Said& s) { made(s).origin->command = 0; },
       "bound relationship MERGE statement-local match lost its creation intent"},
      {"a made one of another work row", kMade, [&](Said& s) { made(s).origin->sequence = 5; },
       "bound relationship MERGE selected a statement-local relationship with wrong provenance, direction, endpoints, "
       "or type"},
      {"a made one of another type", kMade,
       [&](Said& s) {
         for (auto& w : s.work_intents)
           if (w.relationship) w.relationship_type = 1;
       },
       "bound relationship MERGE selected a statement-local relationship with wrong provenance, direction, endpoints, "
       "or type"},
  };
  for (const char* text : {kStored, kMade}) {
    // Unchanged, the payload's selections publish the host's answer.
    SCOPED_TRACE(text);
    Graph g;
    auto host = g.run(text, false, {});
    ASSERT_TRUE(host) << host.error().message();
    bool selects = false;
    auto resident = publish_forged(g, text, {}, 100, 100, {}, [&](Said& s) {
      selects = s.width > 0 && s.row_sources.size() == s.entities.size() / s.width;
    });
    ASSERT_TRUE(resident) << resident.error().message();
    ASSERT_TRUE(selects);
    test_support::expect_same_write(*resident, *host);
  }
  for (const auto& c : cases) expect_forgery_refused(c.name, c.text, c.forge, c.message);
}

}  // namespace
}  // namespace qv::cypher::exec::merge_publish_test

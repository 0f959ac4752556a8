// Every MERGE request the resident route compiles while this test program
// runs (the MERGE statements of every test here: merge_compile_test's
// tables, the publication and device-step tests, and the statements below)
// lifts to the scheduled body and lowers back to exactly itself, and so
// does the record the compiler makes of it; a body said alone is accepted
// by the builder or refused for one of the listed reasons. A request that
// does not fails the test whose statement compiled it. At the end the
// program says what share the body said alone, what the builder said of
// those, and what the extension carried for the rest.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cypher/resident/merge_observer.h"
#include "cypher/resident_write_run.h"
#include "execution/backend/resident_bound_merge_lowering.h"

namespace qv::cypher::resident::merge_lowering_test {
namespace {

using execution::ResidentMergeRequest;
using Clause = execution::ResidentRowBoundRelationshipCommand;
using types::LabelId;
using types::PropertyId;
using types::ScalarValue;

struct Tally {
  std::uint64_t requests = 0;
  std::uint64_t extended = 0;
  std::map<std::string, std::uint64_t> carried;  // per extension field, the requests carrying it
  // Of the requests the body says alone, what the builder says of the
  // record's body: accepted, or one of the listed refusals.
  std::map<std::string, std::uint64_t> body_verdicts;
  std::string last_verdict;  // the latest request's; empty when it carries an extension
};

// Why the builder may refuse a body the compiler's request lifts to alone;
// such a request keeps the run form as compiled. Any other refusal fails
// the test whose statement compiled it.
constexpr const char* kListedRefusals[] = {
    // The route rule: a body without one or two relationship MERGEs must
    // be one of the exact shapes, and so must one with conditional SETs.
    ("resident bound-relationship route requires an exact ordered node/relationship CREATE profile, standalone node "
     "MERGE, or one-to-two relationship MERGE profile"),
    "resident conditional MERGE property SET requires an exact admitted literal SET profile",
    "resident conditional MERGE label SET requires an exact admitted static-label profile",
    // Rows of more than one value: a value slot holds one, and the body's
    // expressions read no map entry, so the node MERGE keys stay row reads.
    "resident bound node MERGE requires compiler-authored constant scalar keys",
    // Labels and keys in the order the statement writes them, which the run
    // form keeps.
    "resident row CREATE created-node labels must be sorted, unique, and in bounds",
    "resident row CREATE properties must be sorted and unique",
};

std::mutex tally_mutex;
Tally& tally() {
  static Tally t;
  return t;
}

// Why the extension keeps a clause as the run form says it.
std::string clause_reason(const Clause& c) {
  if (c.kind == Clause::Kind::PathNode) return "clause: a path's node";
  if (c.continues) return "clause: a path's later step";
  for (const auto& p : c.key_programs)
    if (p) return "clause: a computed key";
  if (c.walk == Clause::Walk::Incoming) return "clause: a right-to-left walk";
  if (c.scans_labelled) return "clause: a scan of labelled nodes";
  return "clause: other";
}

std::vector<std::string> carried(const execution::bound_merge::ResidentMergeBodyExtension& x) {
  std::vector<std::string> out;
  for (const auto& c : x.clauses)
    if (c) out.push_back(clause_reason(*c));
  if (x.property_sets) {
    for (const auto& s : *x.property_sets) {
      using Mode = execution::ResidentRowBoundMergePropertyMode;
      if (s.program) out.push_back("property_sets: a computed value");
      else if (s.map_entity) out.push_back("property_sets: an entity's map");
      else if (s.row_entry) out.push_back("property_sets: the row's map");
      else if (s.mode == Mode::MapEntry) out.push_back("property_sets: a map entry");
      else if (!s.entity && s.source.kind == execution::ResidentRowCreateValueInput::Kind::Input)
        out.push_back("property_sets: a row's value");
    }
    out.push_back("property_sets");
  }
  if (x.label_sets) out.push_back("label_sets");
  if (x.outputs) out.push_back("outputs");
  if (x.unwound) out.push_back("unwound");
  if (x.once_clauses != 0) out.push_back("once_clauses");
  if (x.candidate_limits) out.push_back("candidate_limits");
  return out;
}

void observe(const ResidentMergeRequest& q) {
  std::lock_guard lock(tally_mutex);
  auto& t = tally();
  ++t.requests;
  auto lifted = execution::bound_merge::lift(q);
  if (!lifted) {
    ADD_FAILURE() << "a compiled MERGE request does not lift: " << lifted.error().message();
    return;
  }
  auto back = execution::bound_merge::lower(*lifted);
  if (!back) {
    ADD_FAILURE() << "a lifted MERGE request does not lower: " << back.error().message();
    return;
  }
  EXPECT_EQ(*back, q) << "a compiled MERGE request lowers to another";
  if (!lifted->extension) {
    // The record the compiler makes: the body through the builder.
    auto record = execution::bound_merge::build_record(q);
    if (!record) {
      ADD_FAILURE() << "a compiled MERGE request has no record: " << record.error().message();
      return;
    }
    auto lowered = execution::bound_merge::lower(record->lifted);
    EXPECT_TRUE(lowered && *lowered == q) << "a compiled MERGE record lowers to another request";
    t.last_verdict = record->refusal ? record->refusal->message() : std::string("accepted");
    ++t.body_verdicts[t.last_verdict];
    if (record->refusal) {
      const auto& why = record->refusal->message();
      EXPECT_TRUE(std::any_of(std::begin(kListedRefusals), std::end(kListedRefusals),
                              [&](const char* listed) { return why == listed; }))
          << "the builder refuses a compiled MERGE body for an unlisted reason: " << why;
    }
    return;
  }
  ++t.extended;
  t.last_verdict.clear();
  auto fields = carried(*lifted->extension);
  std::sort(fields.begin(), fields.end());
  fields.erase(std::unique(fields.begin(), fields.end()), fields.end());
  for (const auto& f : fields) ++t.carried[f];
}

class Observing : public testing::Environment {
 public:
  void SetUp() override { set_merge_request_observer_for_testing(observe); }
  void TearDown() override {
    set_merge_request_observer_for_testing({});
    const auto& t = tally();
    if (t.requests == 0) return;
    std::printf("MERGE requests lifted and lowered: %llu, said by the body alone: %llu (%.1f%%)\n",
                static_cast<unsigned long long>(t.requests), static_cast<unsigned long long>(t.requests - t.extended),
                100.0 * static_cast<double>(t.requests - t.extended) / static_cast<double>(t.requests));
    for (const auto& [field, n] : t.carried)
      std::printf("  extension carries %s: %llu\n", field.c_str(), static_cast<unsigned long long>(n));
    for (const auto& [verdict, n] : t.body_verdicts)
      std::printf("  body alone, its rules: %s: %llu\n", verdict.c_str(), static_cast<unsigned long long>(n));
  }
};
[[maybe_unused]] testing::Environment* const observing = testing::AddGlobalTestEnvironment(new Observing);

// Person nodes 1..3 {id: i}, a KNOWS from 1 to 2.
struct Graph : test_support::WriteGraph {
  Graph() {
    declare({"Person", "City"}, {"id", "name", "w"}, {"KNOWS"});
    for (std::int64_t i = 1; i <= 3; ++i)
      node(static_cast<std::uint64_t>(i), {LabelId(1)}, {{PropertyId(1), ScalarValue::integer(i)}});
    edge(5, 1, 2, {});
    hold_image();
  }
};

// The observer is live here too, whichever tests run: each statement the
// route takes is one request seen, and a statement the body can say alone
// lifts without an extension while one of the run form's own forms does not.
TEST(ResidentMergeLowering, CompiledRequestsLiftAndLowerToThemselves) {
  using execution::ResultValue;
  const auto row = [](std::vector<std::pair<std::string, ResultValue>> entries) {
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ResultValue::Map::Entry> out;
    for (auto& [k, v] : entries) out.emplace_back(k, std::move(v));
    return ResultValue(ResultValue::Map::from_entries(std::move(out)));
  };
  const auto text = [](const char* s) { return ResultValue(ScalarValue::string(s)); };
  const auto integer = [](std::int64_t i) { return ResultValue(ScalarValue::integer(i)); };
  const auto list = [](std::vector<ResultValue> items) { return ResultValue(ResultValue::List(std::move(items))); };
  exec::Parameters parameters;
  parameters.emplace("codes",
                     list({row({{"c", text("a")}, {"s", text("x")}}), row({{"c", text("a")}, {"s", text("x")}}),
                           row({{"c", text("a")}, {"s", text("y")}})}));
  parameters.emplace("tags", list({row({{"src", integer(1)}, {"tags", list({integer(2), integer(70), integer(70)})}}),
                                   row({{"src", integer(2)}, {"tags", list({})}}), row({{"src", integer(3)}})}));
  parameters.emplace("ids", list({integer(5), integer(3), integer(96), integer(1)}));
  struct Case {
    const char* text;
    bool extended;
    bool accepted = false;  // the builder accepts the body said alone
  };
  const std::vector<Case> cases = {
      {"MERGE (n:Person {id: 7})", false},
      {"MATCH (a:Person {id: 1}), (b:Person {id: 3}) MERGE (a)-[:KNOWS]->(b)", false, true},
      // Keys read from the rows: the body unwinds the rows' values, under
      // any name.
      {"UNWIND $ids AS id MATCH (a:Person {id: 1}) MERGE (b:Person {id: id}) MERGE (a)-[:KNOWS]->(b)", false, true},
      {"UNWIND $ids AS x MERGE (b:City {id: x}) MERGE (c:Person {w: x}) MERGE (b)-[r:KNOWS]-(c) RETURN r", false, true},
      {"MATCH (a:Person {id: 1}) MERGE (a)-[:KNOWS]->(b:Person {id: 9})", true},
      {"MATCH (a:Person {id: 1}), (b:Person {id: 2}) MERGE (a)<-[:KNOWS]-(b)", true},
      {"MERGE (n:Person {id: 2}) WITH n, n.id + 1 AS v RETURN v", true},
      // Forms of the Python MERGE tests: a path of two new nodes, an UNWIND
      // of the row's own list, sorted and cut rows, a path from a new node.
      {"UNWIND $codes AS r MERGE (c:Country {code: r.c})-[:HAS]->(s:State {code: r.s}) RETURN c.code, s.code", true},
      {"UNWIND $tags AS r UNWIND r.tags AS t MERGE (g:City {id: t}) ON CREATE SET g.by = r.src", true},
      {"UNWIND $ids AS id MERGE (n:Person {id: id}) RETURN n.id ORDER BY n.id SKIP 1 LIMIT 2", false},
      {"MATCH (a:Person {id: 3}) MERGE (b:Person {id: 2})-[k:KNOWS]->(a) ON MATCH SET k.back = true RETURN b.name",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Graph g;
    std::uint64_t before = 0, extended_before = 0;
    {
      std::lock_guard lock(tally_mutex);
      before = tally().requests;
      extended_before = tally().extended;
    }
    auto out = g.run(c.text, true, parameters);
    ASSERT_TRUE(out) << out.error().message();
    std::lock_guard lock(tally_mutex);
    ASSERT_EQ(tally().requests, before + 1) << "the route did not take the statement";
    EXPECT_EQ(tally().extended, extended_before + (c.extended ? 1 : 0));
    if (!c.extended) {
      EXPECT_EQ(tally().last_verdict == "accepted", c.accepted) << tally().last_verdict;
    }
  }
}

}  // namespace
}  // namespace qv::cypher::resident::merge_lowering_test

// Publication of a resident SET/REMOVE holds each checked intent to the row
// the pipeline selected once more as it writes: an intent changed after the
// check (one field each) is refused with the fault it is, and nothing is
// published; the unchanged ones publish the host's answer.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cypher/exec/resident_writes.h"
#include "cypher/planned_statement.h"
#include "cypher/resident/mutation_compile.h"
#include "cypher/resident_write_run.h"

namespace qv::cypher::exec {
namespace {

using types::ErrorCode;
using types::LabelId;
using types::PropertyId;
using types::ScalarValue;

// Nodes 1 and 3 (:A), node 2 (:B); relationships 7 (1)-[:T]->(2) and
// 8 (3)-[:T]->(2).
struct Graph : test_support::WriteGraph {
  Graph() {
    declare({"A", "B"}, {"v"}, {"T"});
    node(1, {LabelId(1)}, {{PropertyId(1), ScalarValue::integer(1)}});
    node(2, {LabelId(2)}, {});
    node(3, {LabelId(1)}, {{PropertyId(1), ScalarValue::integer(3)}});
    edge(7, 1, 2, {});
    edge(8, 3, 2, {});
    hold_image();
  }
};

using Forge = std::function<void(resident::ResidentWriteOutput&)>;

// `text` compiled and run on the CPU backend and checked, as the resident
// route runs it; `forge` then changes the checked claims before they are
// published.
types::Result<ExecutionOutput> publish_forged(Graph& g, const std::string& text, const Forge& forge) {
  auto plan = test_support::planned(text);
  if (!plan) return types::fail(ErrorCode::Internal, "no plan");
  ExecutionContext context;
  context.graph = &g.store;
  context.names = &g.store.catalog();
  context.expected_bookmark = types::Bookmark{0, g.store.revision()};
  context.write_revision = g.store.revision() + 1;
  context.next_node_id = 100;
  context.next_edge_id = 100;
  resident::ResidentInputs in;
  in.execution = &context;
  in.graph = &g.store;
  in.names = &g.store.catalog();
  in.parameters = &context.parameters;
  in.expected_bookmark = context.expected_bookmark;
  in.dependency_versions = &context.dependency_versions;
  in.write_backend = [&g] { return static_cast<execution::ExecutionBackend*>(g.backend.get()); };
  in.next_node_id = context.next_node_id;
  in.next_edge_id = context.next_edge_id;
  auto write = resident::run_node_mutation_plan(*plan, in);
  if (!write) return types::fail(write.error());
  if (!*write) return types::fail(ErrorCode::Internal, "the SET family declined");
  if (forge) forge(**write);
  return publish_resident_node_mutation(*plan, **write, context, nullptr);
}

TEST(ResidentNodeMutationPublish, IntentsAreHeldToTheirSelectedRows) {
  struct Forgery {
    const char* name;
    Forge forge;
    const char* message;
  };
  struct Case {
    const char* text;
    std::vector<Forgery> forgeries;
  };
  const auto first = [](resident::ResidentWriteOutput& w) -> execution::node_mutation::ResidentMutationIntent& {
    return w.mutation_result.intents.front();
  };
  const std::vector<Case> cases = {
      {"MATCH (n:A) SET n.v = 7",
       {
           {"an intent past the selected rows", [&](auto& w) { first(w).row = 9; },
            "resident mutation emitted an intent for a null or absent selected target"},
           {"a node binding claiming a relationship", [&](auto& w) { first(w).relationship = true; },
            "resident mutation node binding produced a relationship target"},
           {"another row's node", [&](auto& w) { first(w).target = 3; },
            "resident mutation target node differs from its selected-row binding"},
           {"a node no row selected", [&](auto& w) { first(w).target = 2; },
            "resident mutation target node differs from its selected-row binding"},
       }},
      {"MATCH (n:A)-[r:T]->(m) SET r.v = 7",
       {
           {"a relationship binding claiming a node", [&](auto& w) { first(w).relationship = false; },
            "resident mutation relationship binding produced a node target"},
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    {
      Graph g;
      auto host = g.run(c.text, false, {});
      ASSERT_TRUE(host) << host.error().message();
      auto resident = publish_forged(g, c.text, {});
      ASSERT_TRUE(resident) << resident.error().message();
      test_support::expect_same_write(*resident, *host);
    }
    for (const auto& f : c.forgeries) {
      SCOPED_TRACE(f.name);
      Graph g;
      auto out = publish_forged(g, c.text, f.forge);
      ASSERT_FALSE(out) << "a forged intent was published";
      EXPECT_EQ(out.error().code(), ErrorCode::CorruptStorage);
      EXPECT_EQ(out.error().message(), f.message);
    }
  }
}

}  // namespace
}  // namespace qv::cypher::exec

// Publication of a resident SET/REMOVE holds each checked intent to the row
// the pipeline selected once more as it writes: an intent changed after the
// check (one field each) is refused with the fault it is, and nothing is
// published; the unchanged ones publish the host's answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cypher/exec/resident_writes.h"
#include "cypher/planned_statement.h"
#include "cypher/resident/mutation_compile.h"
#include "cypher/resident_write_run.h"
#include "execution/backend/resident_reference.h"

namespace qv::cypher::exec::node_mutation_publish_test {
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
// `bookmark` is the statement's, the image's own where none; with `sink`
// the write is published as through the read-only streaming entry.
types::Result<ExecutionOutput> publish_forged(Graph& g, const std::string& text, const Forge& forge,
                                              std::optional<types::Bookmark> bookmark = std::nullopt,
                                              const execution::ResultSink* sink = nullptr) {
  auto plan = test_support::planned(text);
  if (!plan) return types::fail(ErrorCode::Internal, "no plan");
  ExecutionContext context;
  context.graph = &g.store;
  context.names = &g.store.catalog();
  context.expected_bookmark = bookmark.value_or(types::Bookmark{0, g.store.revision()});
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
  return publish_resident_node_mutation(*plan, **write, context, sink);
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

// The family runs only on the statement's own generation: a pinned image
// at another bookmark leaves the statement to the host, and a write that
// reached the read-only streaming entry is a fault, refused before any
// intent is published.
TEST(ResidentNodeMutationPublish, EntryChecks) {
  constexpr const char* kText = "MATCH (n:A) SET n.v = 7";
  {
    Graph g;
    const types::Bookmark held{0, g.store.revision()};
    for (const types::Bookmark other :
         {types::Bookmark{held.term + 1, held.index}, types::Bookmark{held.term, held.index + 1}}) {
      auto out = publish_forged(g, kText, {}, other);
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), "the SET family declined");
    }
  }
  Graph g;
  const execution::ResultSink sink = [](execution::ExecutionStreamItem) { return types::Result<void>(); };
  auto out = publish_forged(g, kText, {}, std::nullopt, &sink);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code(), ErrorCode::Internal);
  EXPECT_EQ(out.error().message(), "resident mutation execution cannot enter the read-only streaming API");
}

// The program's bounds: the selection row bound within u32, the read
// dependencies within u64, the intents (rows × commands) within u32; each
// past its width leaves the statement to the host.
TEST(ResidentNodeMutationPublish, ProgramBoundsStayWithinTheirWidths) {
  using execution::node_mutation::ResidentMutationProgram;
  execution::ResidentReference image;
  image.bookmark = types::Bookmark{3, 4};
  image.graph_revision = 5;
  image.layout_version = 6;
  struct Case {
    const char* name;
    std::uint64_t rows;
    std::uint64_t reads_per_row;
    std::size_t commands;
    const char* message;  // none: bounded
  };
  constexpr std::uint64_t kU32 = 0xFFFFFFFFull;
  const std::vector<Case> cases = {
      {"no rows", 0, 1, 1, nullptr},
      {"the widest selection", kU32, 1, 1, nullptr},
      {"reads at u64", kU32, (std::uint64_t{1} << 32) + 1, 1, nullptr},
      {"a selection past u32", kU32 + 1, 1, 1, "resident mutation selection domain exceeds its compact row ABI"},
      {"reads past u64", kU32, std::uint64_t{1} << 33, 1, "resident mutation read-dependency capacity overflow"},
      {"intents at u32", kU32 / 3, 1, 3, nullptr},
      {"intents past u32", (kU32 / 3) + 1, 1, 3, "resident mutation intent capacity overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResidentMutationProgram program;
    program.commands.resize(c.commands);
    program.continuation.emplace();
    program.continuation->outputs.resize(2);
    const auto bounded = resident::bound_mutation_program(program, image, c.rows, c.reads_per_row);
    if (!c.message) {
      ASSERT_TRUE(bounded) << bounded.error().message();
      EXPECT_EQ(program.max_intents, c.rows * c.commands);
      EXPECT_EQ(program.continuation->maximum_read_dependencies, c.rows * c.reads_per_row);
      EXPECT_EQ(program.continuation->maximum_output_rows, std::max<std::uint64_t>(c.rows, 1));
      EXPECT_EQ(program.continuation->maximum_output_cells, 2 * std::max<std::uint64_t>(c.rows, 1));
      EXPECT_EQ(program.continuation->expected_graph_revision, 5u);
      continue;
    }
    ASSERT_FALSE(bounded);
    EXPECT_EQ(bounded.error().code(), ErrorCode::ResultBudgetExceeded);
    EXPECT_EQ(bounded.error().message(), c.message);
  }
}

}  // namespace
}  // namespace qv::cypher::exec::node_mutation_publish_test

namespace qv::cypher::exec::node_mutation_publish_test {
namespace {

// The executor's own check of the selection, before any intent is
// published: each forgery changes one claim (a column, a receipt, an
// intent, a returned entity or a read) and is refused with the fault it
// is; the unchanged run publishes the host's answer.
TEST(ResidentNodeMutationPublish, ClaimsAreHeldToTheSelectionTheyCameFrom) {
  using Write = resident::ResidentWriteOutput;
  using Read = execution::ResidentMutationReadDependency;
  constexpr std::uint32_t kNull = execution::kResidentNullRow;
  struct Forgery {
    const char* name;
    Forge forge;
    const char* message;
  };
  struct Case {
    const char* text;
    std::vector<Forgery> forgeries;
  };
  // A node row the selection did not yield (the graph has three nodes).
  const auto unselected = [](const Write& w) {
    for (std::uint32_t v = 0;; ++v)
      if (std::find(w.selected.begin(), w.selected.end(), v) == w.selected.end()) return v;
  };
  const auto entity_column = [](Write& w) -> execution::node_mutation::ResidentMutationRelationColumn& {
    return w.mutation_result.completion->columns.at(0);
  };
  const std::vector<Case> cases = {
      {"MATCH (n) SET n.v = 7",
       {
           {"no program", [](Write& w) { w.mutation.reset(); }, "resident mutation result has no mutation program"},
           {"the selection receipt removed",
            [](Write& w) {
              auto& r = w.mutation_result.receipts;
              std::erase_if(r, [&](const auto& x) { return x.obligation == w.mutation->selection_obligation; });
            },
            "validated resident mutation batch lost its selection receipt"},
           {"the selection receipt counting a row more",
            [](Write& w) { ++w.mutation_result.receipts.front().output_cardinality; },
            "resident mutation pipeline returned an inconsistent selected-row boundary"},
           {"a selected row removed", [](Write& w) { w.selected.pop_back(); },
            "resident mutation pipeline returned an inconsistent selected-row boundary"},
           {"more rows than the request admits", [](Write& w) { w.max_selected_rows = 2; },
            "resident mutation pipeline returned an inconsistent selected-row boundary"},
           {"an end column on a selection without hops", [](Write& w) { w.selection.end_rows = w.selected; },
            "resident mutation pipeline returned an inconsistent selected-row boundary"},
           {"a projection the selection does not ask for", [](Write& w) { w.selection.value_matrix_left.push_back(0); },
            "resident mutation pipeline returned an inconsistent selected-row boundary"},
           {"an intent repeated",
            [](Write& w) {
              auto& i = w.mutation_result.intents;
              i.insert(i.begin() + 1, i.front());
            },
            "resident mutation effect intent is not aligned in row-major order"},
           {"two intents swapped",
            [](Write& w) { std::swap(w.mutation_result.intents[0], w.mutation_result.intents[1]); },
            "resident mutation effect intent is not aligned in row-major order"},
           {"an intent on a row the selection left null", [](Write& w) { w.selected[1] = kNull; },
            "resident mutation emitted an effect for a null selected target"},
           {"a selected row past the graph's nodes", [](Write& w) { w.selected[0] = 99; },
            "resident mutation target node does not exist"},
           {"a relationship claimed by a node's intent",
            [](Write& w) { w.mutation_result.intents.back().relationship = true; },
            "resident mutation node binding produced a relationship target"},
           {"returned rows without a RETURN", [](Write& w) { w.mutation_result.completion.emplace(); },
            "resident mutation final relation has no compiled continuation"},
       }},
      {"MATCH (n:A)-[r:T]->(m) SET r.v = 7",
       {
           {"the relationship column removed", [](Write& w) { w.selection.final_relationship_rows.clear(); },
            "resident mutation pipeline returned an inconsistent selected-row boundary"},
           {"a path one hop longer", [](Write& w) { w.hops = 2; },
            "resident mutation pipeline returned an inconsistent selected-row boundary"},
           {"the rows' relationships swapped",
            [](Write& w) {
              auto& f = w.selection.final_relationship_rows;
              std::swap(f[0], f[1]);
            },
            "resident mutation target relationship differs from its selected-row binding"},
           {"a relationship past the graph's", [](Write& w) { w.selection.final_relationship_rows[0] = 99; },
            "resident mutation target relationship does not exist"},
           {"a command bound past the path's hops",
            [](Write& w) {
              auto program = std::make_shared<execution::node_mutation::ResidentMutationProgram>(*w.mutation);
              program->commands[0].operation.target = execution::ResidentEntityBinding::relationship(1);
              w.mutation = program;
            },
            "resident mutation relationship binding is outside the selected row"},
       }},
      {"MATCH (n:A) SET n.v = 7 RETURN n",
       {
           {"no final relation", [](Write& w) { w.mutation_result.completion.reset(); },
            "resident mutation continuation omitted its final relation"},
           {"a returned node no row selected", [&](Write& w) { entity_column(w).slots[0] = unselected(w); },
            "resident mutation final entity is outside its selected binding domain"},
           {"a returned null the selection never held", [&](Write& w) { entity_column(w).slots[0] = kNull; },
            "resident mutation final entity is outside its selected binding domain"},
           {"a returned node past the graph's",
            [&](Write& w) {
              w.selected[0] = 99;
              entity_column(w).slots[0] = 99;
            },
            "resident mutation final relation contains an invalid dense entity ID"},
           {"a selected node left out of the read set",
            [](Write& w) {
              auto& reads = w.mutation_result.completion->read_set;
              reads.erase(
                  std::find_if(reads.begin(), reads.end(), [&](const Read& r) { return r.row == w.selected.front(); }));
            },
            "resident mutation read set omitted a selected node"},
           {"a read of a node past the graph's",
            [](Write& w) {
              w.mutation_result.completion->read_set.push_back({types::EntityKind::Node, 99});
            },
            "resident mutation read set names a missing node"},
           {"a read of a relationship past the graph's",
            [](Write& w) {
              w.mutation_result.completion->read_set.push_back({types::EntityKind::Relationship, 99});
            },
            "resident mutation read set names a missing relationship"},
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
      ASSERT_FALSE(out) << "a forged claim was published";
      EXPECT_EQ(out.error().code(), ErrorCode::CorruptStorage);
      EXPECT_EQ(out.error().message(), f.message);
    }
  }
}

}  // namespace
}  // namespace qv::cypher::exec::node_mutation_publish_test

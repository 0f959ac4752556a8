// The DELETE compiler on planned statements: the requests it builds and the
// shapes it leaves to the host.

#include "cypher/resident/delete_compile.h"

#include <gtest/gtest.h>

#include "cypher/planned_statement.h"
#include "graph/store_test_util.h"

namespace qv::cypher::resident {
namespace {

namespace st = qv::graph::store_test;
namespace mu = qv::graph::mutation;
using execution::CompareOp;
using execution::ResidentEntityBinding;
using execution::ResidentNodeBinding;

class DeleteCompileTest : public ::testing::Test {
 protected:
  DeleteCompileTest() : store(st::declared_store()) {
    EXPECT_TRUE(store.apply(mu::InsertNode{st::node(1, {st::L(1)}, {{st::P(1), st::I(1)}})}));
    EXPECT_TRUE(store.apply(mu::InsertNode{st::node(2, {st::L(1)}, {{st::P(1), st::I(2)}})}));
    parameters.emplace("i", execution::ResultValue(types::ScalarValue::integer(3)));
    parameters.emplace("s", execution::ResultValue(types::ScalarValue::string("x")));
  }

  types::Result<std::optional<execution::ResidentDeleteRequest>> compiled(std::string_view text) {
    auto p = test_support::planned(text);
    if (!p) return std::optional<execution::ResidentDeleteRequest>();
    CompileInputs in;
    in.catalog = &store.catalog();
    in.graph = &store;
    in.parameters = &parameters;
    execution::ResidentWriteGeneration target;
    target.expected_bookmark = {1, 1};
    target.expected_graph_revision = 1;
    target.expected_layout_version = 1;
    target.execution = {1, 1};
    return compile_delete(*p, in, target);
  }

  graph::GraphStore store;
  Parameters parameters;
};

TEST_F(DeleteCompileTest, ShapesLeftToTheHost) {
  for (const char* text : {
           "MATCH (n:L1) DELETE n DELETE n",
           "MATCH (n:L1) DELETE n RETURN n",
           "MATCH (n:L1) DELETE n RETURN count(DISTINCT n)",
           // A count of what the DELETE may remove fails on the host.
           "MATCH (n:L1) DELETE n RETURN count(n)",
           "MATCH (a:L1)-[r]->(b) DELETE r RETURN count(r)",
           "MATCH (a:L1)-[r]->(b) DETACH DELETE b RETURN count(r)",
           "MATCH (a:L1)-[r]->(b) DELETE r, b RETURN count(a)",
           "MATCH (n:L1) DELETE n RETURN count(n.p1)",
           "MATCH (n:L1) DELETE n RETURN count(*), 1",
           "MATCH (n:L1) DELETE n RETURN DISTINCT count(*)",
           "MATCH (n:L1) DELETE n RETURN count(*) LIMIT 1",
           "OPTIONAL MATCH (n:L1) DELETE n",
           "MATCH p = (a)-[r]->(b) DELETE p",
           "MATCH (a)-[r]->(b)-[s]->(c) DELETE a",
           "MATCH (a)-[*1..2]->(b) DELETE a",
           "MATCH (n:L1) WITH n DELETE n",
           "MATCH (n:L1) DELETE n.p1",
           "MATCH (n:L1) SET n.p1 = 1 DELETE n",
           "MATCH (n:L1) WHERE n.p1 % 0 = 0 DELETE n",
           "MATCH (n:L1) RETURN n",
       }) {
    auto c = compiled(text);
    ASSERT_TRUE(c) << text << ": " << c.error().message();
    EXPECT_FALSE(*c) << text;
  }
}

// Counts of the deleted rows after the DELETE: the request is the plain
// DELETE's, and the columns are the RETURN's.
TEST_F(DeleteCompileTest, CountsOfTheDeletedRows) {
  using Columns = std::vector<std::string>;
  for (const auto& [text, columns] : std::vector<std::pair<const char*, Columns>>{
           {"MATCH (n:L1) DELETE n RETURN count(*)", {"count(*)"}},
           {"MATCH (n:L1) WHERE n.p1 > 1 DETACH DELETE n RETURN count(*) AS gone", {"gone"}},
           {"MATCH (n:L1) DELETE n RETURN count(*) AS a, COUNT(*) AS b", {"a", "b"}},
           {"MATCH (a:L1)-[r]->(b) DELETE r RETURN count(a), count(b) AS ends", {"count(a)", "ends"}},
           {"MATCH (a:L1)-[r]->(b) DELETE a, b RETURN count(r)", {"count(r)"}},
       }) {
    auto c = compiled(text);
    ASSERT_TRUE(c) << text << ": " << c.error().message();
    EXPECT_TRUE(*c) << text;
    auto p = test_support::planned(text);
    ASSERT_TRUE(p);
    EXPECT_EQ(deleted_rows_count_columns(*p), columns) << text;
  }
  auto p = test_support::planned("MATCH (n:L1) DELETE n");
  ASSERT_TRUE(p);
  EXPECT_TRUE(deleted_rows_count_columns(*p).empty());
}

TEST_F(DeleteCompileTest, DetachDeleteOfFilteredNodes) {
  auto c = compiled("MATCH (n:L1) WHERE n.p1 % 10 = 0 AND $i > n.p1 DETACH DELETE n");
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(*c);
  const auto& q = **c;
  EXPECT_EQ(q.selection.labels, std::vector<types::LabelId>{st::L(1)});
  ASSERT_EQ(q.commands.size(), 1u);
  EXPECT_TRUE(q.commands[0].detach);
  EXPECT_EQ(q.commands[0].target, ResidentEntityBinding::of_node(ResidentNodeBinding::start()));
  ASSERT_EQ(q.selection_filters.size(), 2u);
  EXPECT_EQ(q.selection_filters[0].modulus, 10);
  EXPECT_EQ(q.selection_filters[0].operation, CompareOp::Eq);
  EXPECT_EQ(q.selection_filters[0].operand, 0);
  // `3 > n.p1` is `n.p1 < 3`.
  EXPECT_EQ(q.selection_filters[1].modulus, std::nullopt);
  EXPECT_EQ(q.selection_filters[1].operation, CompareOp::Less);
  EXPECT_EQ(q.selection_filters[1].operand, 3);
  // Intents bounded by the rows plus the relationships a DETACH may take.
  EXPECT_GE(q.maximum_delete_intents, 2u);
  EXPECT_TRUE(q.validate());
}

TEST_F(DeleteCompileTest, OneHopTargetsInOrder) {
  auto c = compiled("MATCH (a:L1)-[r]->(b) DELETE r, b, a");
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(*c);
  const auto& q = **c;
  ASSERT_EQ(q.commands.size(), 3u);
  EXPECT_EQ(q.commands[0].target, ResidentEntityBinding::relationship(0));
  EXPECT_EQ(q.commands[1].target, ResidentEntityBinding::of_node(ResidentNodeBinding::end()));
  EXPECT_EQ(q.commands[2].target, ResidentEntityBinding::of_node(ResidentNodeBinding::start()));
  EXPECT_FALSE(q.commands[0].detach);
  // A string filter stays with the selection; the program compares integers.
  auto s = compiled("MATCH (n:L1) WHERE n.p1 = $s DELETE n");
  ASSERT_TRUE(s);
  if (*s) {
    EXPECT_TRUE((*s)->selection_filters.empty());
  }
}

}  // namespace
}  // namespace qv::cypher::resident

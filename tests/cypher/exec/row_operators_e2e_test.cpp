// The row operators through the query engine: statements end to end over a
// small graph.
#include <gtest/gtest.h>

#include "cypher/exec/query_engine.h"
#include "execution/result_builders.h"
#include "graph/store_test_util.h"

namespace qv::cypher::exec::row_operators_e2e_test {
namespace {

using namespace qv::execution::testing;
namespace st = qv::graph::store_test;
namespace mu = qv::graph::mutation;
using types::ErrorCode;

class RowOperatorsEndToEndTest : public ::testing::Test {
 protected:
  RowOperatorsEndToEndTest() {
    for (std::uint64_t id = 1; id <= 4; ++id) {
      EXPECT_TRUE(
          g.apply(mu::InsertNode{st::node(id, {st::L(1)}, {{st::P(1), st::I(static_cast<std::int64_t>(id % 2))}})}));
    }
    context.graph = &g;
    context.names = &g.catalog();
    context.expected_bookmark = {1, 7};
  }

  // Every value of every row, row by row.
  std::vector<std::vector<ResultValue>> rows(std::string_view text) {
    auto out = QueryEngine::execute(text, context);
    EXPECT_TRUE(out) << text << ": " << (out ? "" : out.error().message());
    std::vector<std::vector<ResultValue>> table;
    if (!out) return table;
    for (const auto& batch : out->result.batches) {
      for (std::size_t r = 0; r < batch.row_count; ++r) {
        std::vector<ResultValue> row;
        for (const auto& column : batch.columns) row.push_back(column.values.at(r));
        table.push_back(std::move(row));
      }
    }
    return table;
  }

  graph::GraphStore g = st::declared_store();
  ExecutionContext context;
};

using Table = std::vector<std::vector<ResultValue>>;

TEST_F(RowOperatorsEndToEndTest, Statements) {
  struct Case {
    const char* text;
    Table want;
  };
  const Case cases[] = {
      // range() of a null argument is null, with a LIMIT's demand as without.
      {"UNWIND range(null, 3) AS x RETURN x LIMIT 1", {}},
      {"UNWIND range(null, 3) AS x RETURN x", {}},
      {"UNWIND range(1, 1000000000000) AS x RETURN x LIMIT 2", {{int_v(1)}, {int_v(2)}}},
      {"UNWIND [3, 1, 2, 1] AS x RETURN x ORDER BY x DESC LIMIT 2", {{int_v(3)}, {int_v(2)}}},
      {"UNWIND [3, null, 1] AS x RETURN x ORDER BY x", {{int_v(1)}, {int_v(3)}, {null_v()}}},
      {"UNWIND [1, 1.0, 2] AS x RETURN count(DISTINCT x) AS c", {{int_v(2)}}},
      {"UNWIND [1, 1.0, 2] AS x RETURN DISTINCT x", {{int_v(1)}, {int_v(2)}}},
      {"UNWIND [2, -1, 1, 0] AS k RETURN k, count(*) AS c",
       {{int_v(0), int_v(1)}, {int_v(1), int_v(1)}, {int_v(2), int_v(1)}, {int_v(-1), int_v(1)}}},
      {"MATCH (n:L1) RETURN n.p1 AS k, count(n) AS c ORDER BY k", {{int_v(0), int_v(2)}, {int_v(1), int_v(2)}}},
      {"MATCH (n:L1) WHERE n.p1 = 1 RETURN count(*) AS c", {{int_v(2)}}},
      {"UNWIND [1, 2, 3, 4] AS x WITH x WHERE x % 2 = 0 RETURN sum(x) AS s, avg(x) AS a", {{int_v(6), float_v(3.0)}}},
      {"UNWIND [10, 20, 30, 40] AS x RETURN percentileCont(x, 0.5) AS c, percentileDisc(x, 0.5) AS d",
       {{float_v(25.0), int_v(20)}}},
      {"RETURN count(*) AS c", {{int_v(1)}}},
      {"UNWIND [] AS x RETURN count(*) AS c, sum(x) AS s, collect(x) AS l", {{int_v(0), int_v(0), list_v({})}}},
  };
  for (const auto& c : cases) EXPECT_EQ(rows(c.text), c.want) << c.text;
}

// ORDER BY ... LIMIT after a row-wise projection keeps its rows before
// projecting: the rows must be those of projecting everything and then
// sorting, ties in input order, hidden sort columns and SKIP included.
TEST_F(RowOperatorsEndToEndTest, TopKBeforeProjection) {
  struct Case {
    const char* text;
    Table want;
  };
  const Case cases[] = {
      {"UNWIND [3, 1, 2, 1] AS x RETURN x * 10 AS y ORDER BY y DESC LIMIT 2", {{int_v(30)}, {int_v(20)}}},
      {"UNWIND [3, 1, 2, 1] AS x RETURN x * 10 AS y, x AS z ORDER BY y SKIP 1 LIMIT 2",
       {{int_v(10), int_v(1)}, {int_v(20), int_v(2)}}},
      // Sorted by a value the projection does not carry; ties keep input order.
      {"UNWIND [[1, 'a'], [0, 'b'], [1, 'c'], [0, 'd']] AS p RETURN p[1] AS name ORDER BY p[0] LIMIT 3",
       {{str_v("b")}, {str_v("d")}, {str_v("a")}}},
      {"UNWIND [[1, 'a'], [0, 'b'], [1, 'c']] AS p WITH p[1] AS name, p[0] AS k ORDER BY k DESC, name LIMIT 2 "
       "RETURN name",
       {{str_v("a")}, {str_v("c")}}},
      // An alias that shadows an input variable sorts by the aliased value.
      {"MATCH (n:L1) RETURN n.p1 AS n ORDER BY n DESC, n LIMIT 3", {{int_v(1)}, {int_v(1)}, {int_v(0)}}},
      {"MATCH (n:L1) RETURN id(n) AS i ORDER BY n.p1, i DESC LIMIT 3", {{int_v(4)}, {int_v(2)}, {int_v(3)}}},
      {"UNWIND [2, 1] AS x RETURN x ORDER BY x LIMIT 0", {}},
      // Only the kept rows are projected: the dropped row's division by
      // zero is never evaluated.
      {"UNWIND [1, 0] AS x RETURN 10 / x AS y ORDER BY x DESC LIMIT 1", {{int_v(10)}}},
  };
  for (const auto& c : cases) EXPECT_EQ(rows(c.text), c.want) << c.text;
  // A sort key read from rand() must be the value returned: evaluated once.
  auto sorted = rows("UNWIND range(1, 50) AS x RETURN rand() AS r ORDER BY r LIMIT 5");
  ASSERT_EQ(sorted.size(), 5u);
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    EXPECT_LE(sorted[i - 1][0].as_scalar()->as_float(), sorted[i][0].as_scalar()->as_float());
  }
}

// ORDER BY a variable the projection keeps only under another name sorts by
// that column: the variable itself is no longer in scope after it.
TEST_F(RowOperatorsEndToEndTest, SortByARenamedVariable) {
  struct Case {
    const char* text;
    Table want;
  };
  const Case cases[] = {
      {"UNWIND [2, 1, 3] AS x RETURN x AS y ORDER BY x", {{int_v(1)}, {int_v(2)}, {int_v(3)}}},
      {"UNWIND [2, 1, 3] AS x RETURN x AS y ORDER BY x DESC LIMIT 2", {{int_v(3)}, {int_v(2)}}},
      {"UNWIND [2, 1, 3] AS x WITH x AS y ORDER BY x DESC RETURN y", {{int_v(3)}, {int_v(2)}, {int_v(1)}}},
      {"UNWIND [2, 1, 3] AS x RETURN DISTINCT x AS y ORDER BY x", {{int_v(1)}, {int_v(2)}, {int_v(3)}}},
      {"UNWIND [2, 1, 2] AS x RETURN x AS y, count(*) AS c ORDER BY x", {{int_v(1), int_v(1)}, {int_v(2), int_v(2)}}},
      {"UNWIND [2, 1, 3] AS x RETURN x AS y, x ORDER BY x SKIP 1", {{int_v(2), int_v(2)}, {int_v(3), int_v(3)}}},
  };
  for (const auto& c : cases) EXPECT_EQ(rows(c.text), c.want) << c.text;
}

TEST_F(RowOperatorsEndToEndTest, Errors) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"UNWIND 5 AS x RETURN x", "UNWIND expression must be a list"},
      {"UNWIND [1] AS x WITH x WHERE x RETURN x", "predicate expression must be BOOLEAN or NULL"},
      {"UNWIND [1, 2] AS x RETURN percentileDisc(x, 1.5) AS p",
       "NumberOutOfRange: percentile must be finite and in 0..=1"},
      {"UNWIND [9223372036854775807, 1] AS x RETURN sum(x) AS s", "integer aggregate sum overflow"},
  };
  for (const auto& c : cases) {
    auto out = QueryEngine::execute(c.text, context);
    ASSERT_FALSE(out) << c.text;
    EXPECT_EQ(out.error().message(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace qv::cypher::exec::row_operators_e2e_test

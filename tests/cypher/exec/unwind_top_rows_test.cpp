// ORDER BY ... LIMIT after an UNWIND ranks the unwound rows as they are
// made and holds only the rows it keeps (its memory and polls are checked in
// statement_polling_test.cpp): the rows are the first of the full sort, and
// so are the errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cypher/exec/query_engine.h"
#include "graph/store_test_util.h"
#include "support/result_check.h"

namespace qv::cypher::exec::unwind_top_rows_test {
namespace {

namespace st = qv::graph::store_test;

using Table = std::vector<std::vector<execution::ResultValue>>;

Table table_of(const ExecutionOutput& out) {
  Table rows;
  for (const auto& batch : out.result.batches) {
    for (std::size_t r = 0; r < batch.row_count; ++r) {
      std::vector<execution::ResultValue> row;
      for (const auto& column : batch.columns) row.push_back(column.values.at(r));
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

struct TopCase {
  const char* body;  // up to the ORDER BY's items
  std::size_t skip;
  std::size_t limit;
};

// Each statement with `SKIP s LIMIT n` against the same statement sorted
// whole (no LIMIT, so nothing is ranked on the way), then cut in the test.
TEST(UnwindTopRows, RowsAreTheFirstOfTheFullSort) {
  graph::GraphStore g = st::declared_store();
  ExecutionContext context;
  context.graph = &g;
  context.names = &g.catalog();
  const TopCase cases[] = {
      {"UNWIND range(1, 5000) AS i RETURN i ORDER BY i % 7 DESC", 0, 5},
      // Ties keep the list's order, across the pieces the rows come in.
      {"UNWIND range(1, 5000) AS i RETURN i % 3 AS k, i ORDER BY k", 2, 1500},
      {"UNWIND range(1, 5000) AS i WITH i WHERE i % 5 = 0 RETURN i * 2 AS v ORDER BY -v", 10, 7},
      {"UNWIND range(1, 300) AS i UNWIND range(1, i % 9) AS j RETURN i, j ORDER BY j DESC, i", 0, 40},
      {"UNWIND range(1, 3000) AS i WITH i, toString(i) AS s RETURN s ORDER BY s", 3, 20},
      {"UNWIND [3, null, 1, 'x', 2.5, [1], null] AS x RETURN x ORDER BY x", 1, 4},
      {"UNWIND range(1, 100) AS i RETURN i ORDER BY i", 0, 0},
      {"UNWIND range(1, 10) AS i RETURN i ORDER BY i DESC", 4, 100},
      {"UNWIND [] AS i RETURN i ORDER BY i", 0, 3},
  };
  for (const TopCase& c : cases) {
    const std::string whole(c.body);
    const std::string top = whole + " SKIP " + std::to_string(c.skip) + " LIMIT " + std::to_string(c.limit);
    auto sorted = QueryEngine::execute(whole, context);
    auto ranked = QueryEngine::execute(top, context);
    ASSERT_TRUE(sorted.has_value()) << whole << ": " << sorted.error().message();
    ASSERT_TRUE(ranked.has_value()) << top << ": " << ranked.error().message();
    Table want = table_of(*sorted);
    want.erase(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(std::min(c.skip, want.size())));
    if (want.size() > c.limit) want.resize(c.limit);
    EXPECT_EQ(table_of(*ranked), want) << top;
    // (Without rows a column's type is unknown, on either form.)
    if (!want.empty()) {
      EXPECT_EQ(ranked->result.schema, sorted->result.schema) << top;
    }
  }
}

// A key that fails on an early row and a filter that fails on a later one,
// pieces apart: one by one the filter meets every row before a key is read,
// so its error is the statement's, as it is for the full sort.
TEST(UnwindTopRows, ErrorsAreThoseOfTheFullSort) {
  graph::GraphStore g = st::declared_store();
  ExecutionContext context;
  context.graph = &g;
  context.names = &g.catalog();
  const char* cases[] = {
      "UNWIND range(1, 5000) AS i WITH i WHERE i < 4000 OR i / (i - 4000) > 0 "
      "RETURN i ORDER BY CASE WHEN i = 2 THEN -'a' ELSE i END",
      "UNWIND range(1, 5000) AS i RETURN i ORDER BY CASE WHEN i = 4500 THEN -'a' ELSE i END",
      "UNWIND range(1, 5000) AS i WITH i WHERE i / (i - 4000) > 0 RETURN i ORDER BY i",
  };
  for (const char* whole : cases) {
    const std::string top = std::string(whole) + " LIMIT 3";
    auto sorted = QueryEngine::execute(whole, context);
    auto ranked = QueryEngine::execute(top, context);
    ASSERT_FALSE(sorted.has_value()) << whole;
    ASSERT_FALSE(ranked.has_value()) << top;
    EXPECT_EQ(ranked.error().code(), sorted.error().code()) << top;
    EXPECT_EQ(ranked.error().message(), sorted.error().message()) << top;
  }
}

}  // namespace
}  // namespace qv::cypher::exec::unwind_top_rows_test

#include "cypher/resident/mutation_continuation_compile.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cypher/syntax/parser.h"

namespace qv::cypher::resident::mutation_continuation_compile_test {
namespace {

Expression parse_expression(const std::string& text) {
  auto q = parser::parse("RETURN " + text);
  EXPECT_TRUE(q) << text;
  const auto& body = std::get<stmt::Query>(q->statement).body;
  return std::get<clause::Return>(body.clauses.at(0)).projection.items.at(0).expression;
}

// Renaming the names a MATCH binds: all at once, not inside a scope that
// hides a name, and never where a scope would capture a renamed read or a
// pattern holds names no expression carries.
TEST(RenameVariables, RenamesFreeReadsOnly) {
  using Renames = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string text;
    Renames renames;
    std::optional<std::string> expected;  // none: declined
  };
  const std::vector<Case> cases = {
      {"n.x + 1", {{"n", "m"}}, "m.x + 1"},
      {"a.x = b.y", {{"a", "b"}, {"b", "a"}}, "b.x = a.y"},
      {"coalesce(n.a, k.b) > 0", {{"n", "m"}}, "coalesce(m.a, k.b) > 0"},
      {"n:Done AND NOT n:X:Y", {{"n", "m"}}, "m:Done AND NOT m:X:Y"},
      // A scope of an old name hides it; outside it the name is renamed.
      {"size([n IN [1, 2] WHERE n > 1 | n]) = n.x", {{"n", "m"}}, "size([n IN [1, 2] WHERE n > 1 | n]) = m.x"},
      {"any(x IN [1] WHERE x = n.x)", {{"n", "m"}}, "any(x IN [1] WHERE x = m.x)"},
      // A scope of a new name would capture the renamed read.
      {"any(m IN [1] WHERE m = n.x)", {{"n", "m"}}, std::nullopt},
      {"[m IN [1] | m + n.x]", {{"n", "m"}}, std::nullopt},
      // A pattern's names are no expressions; reduce and map projections
      // are forms the walk does not take.
      {"size([(n)-->(o) | o.x]) > 0", {{"n", "m"}}, std::nullopt},
      {"reduce(s = 0, x IN [1] | s + n.x) > 0", {{"n", "m"}}, std::nullopt},
      {"n {.x} = {x: 1}", {{"n", "m"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto out = rename_variables(parse_expression(c.text), c.renames);
    ASSERT_EQ(out.has_value(), c.expected.has_value());
    if (out) {
      EXPECT_EQ(debug_string(*out), debug_string(parse_expression(*c.expected)));
    }
  }
}

}  // namespace
}  // namespace qv::cypher::resident::mutation_continuation_compile_test

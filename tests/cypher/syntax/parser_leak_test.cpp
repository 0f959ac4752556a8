// Errors deep inside a clause must free everything parsed before them. A
// fallible part evaluated inside a braced initialiser once returned early with
// the members before it built and never destroyed.

#include <gtest/gtest.h>

#include "cypher/syntax/parser.h"

#include "support/counting_new.h"

namespace qv::cypher::parser_leak_test {
namespace {

TEST(Parser, ErrorsInsideClausesFreeWhatWasParsed) {
  // Names longer than the small-string buffer live on the heap.
  const char* const cases[] = {
      "MATCH (n) SET abcdefghijklmnopq:1",
      "MATCH (n) SET abcdefghijklmnopq IS 1",
      "MATCH (n) SET abcdefghijklmnopq += )",
      "MATCH (n) SET abcdefghijklmnopq = )",
      "MATCH (n) SET abcdefghijklmnopq. 1",
      "MATCH (n) REMOVE abcdefghijklmnopq:1",
      "MATCH (n) REMOVE abcdefghijklmnopq IS 1",
      "MATCH (n) REMOVE abcdefghijklmnopq. 1",
      "UNWIND [abcdefghijklmnopq] AS )",
      "FOR abcdefghijklmnopq IN ) RETURN 1",
      "LET abcdefghijklmnopq = ) RETURN 1",
      "MATCH (abcdefghijklmnopq) ORDER BY ) RETURN 1",
      "RETURN EXISTS { (abcdefghijklmnopq) WHERE ) }",
      "ALTER PROJECT abcdefghijklmnopq RENAME TO )",
      "ALTER TOPIC abcdefghijklmnopq RETENTION )",
      "ALTER QUEUE abcdefghijklmnopq RETENTION )",
  };
  for (const char* text : cases) {
    (void)parser::parse(text);  // first use may fill lasting caches
    qv::test_support::AllocationCounter counter;
    {
      auto r = parser::parse(text);
      ASSERT_FALSE(r.has_value()) << text;
    }
    EXPECT_EQ(counter.live(), 0) << text;
  }
}

}  // namespace
}  // namespace qv::cypher::parser_leak_test

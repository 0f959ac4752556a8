// Resident writes through the engine against the host's own answer for the
// same statement on the same graph: the graph mutations in order, the read
// and write set, the counters and the rows must be equal, and the resident
// route must have answered.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "cypher/resident_write_run.h"

namespace qv::cypher::resident::mutation_compile_test {
namespace {

using execution::ResultValue;
using types::LabelId;
using types::PropertyId;
using types::ScalarValue;

// Six Person nodes {id: i, age: i % 3, name: "p<i>"}, the last also Senior,
// and one City; the backend holds the store's image.
struct Graph : test_support::WriteGraph {
  Graph() {
    declare({"Person", "Senior", "City"}, {"id", "age", "name"});
    for (std::int64_t i = 1; i <= 6; ++i) {
      std::vector<LabelId> labels{LabelId(1)};
      if (i == 6) labels.push_back(LabelId(2));
      node(static_cast<std::uint64_t>(i), labels,
           {{PropertyId(1), ScalarValue::integer(i)},
            {PropertyId(2), ScalarValue::integer(i % 3)},
            {PropertyId(3), ScalarValue::string("p" + std::to_string(i))}});
    }
    node(7, {LabelId(3)}, {});
    hold_image();
  }

  types::Result<exec::ExecutionOutput> run(const std::string& text, bool resident, ResultValue rows = {}) {
    exec::Parameters parameters;
    parameters.emplace("rows", std::move(rows));
    parameters.emplace("name", ResultValue(ScalarValue::string("renamed")));
    return WriteGraph::run(text, resident, std::move(parameters));
  }
};

std::uint64_t answered() {
  const auto counts = resident_route_counts_for_testing();
  return counts[static_cast<std::size_t>(ResidentFamily::Mutation)] +
         counts[static_cast<std::size_t>(ResidentFamily::RowMutation)];
}

// Runs `text` on a fresh graph both ways: the same mutations, reads and
// writes, counters, columns and rows, and the resident route answered (or,
// where `on_resident` is false, left it to the host).
void expect_hosts_answer(const std::string& text, const ResultValue& unwound, bool on_resident = true) {
  Graph g;
  test_support::expect_hosts_answer(
      text, [&](bool resident) { return g.run(text, resident, unwound); }, answered, on_resident);
}

TEST(ResidentWrites, MutationsReadsAndCountersAreTheHosts) {
  ResultValue::List rows;
  for (std::int64_t i = 0; i < 3; ++i) {
    std::vector<ResultValue::Map::Entry> entries;
    entries.emplace_back("id", ResultValue(ScalarValue::integer(i)));
    rows.emplace_back(ResultValue::Map::from_entries(std::move(entries)));
  }
  const ResultValue unwound(std::move(rows));
  const std::vector<std::string> statements = {
      "MATCH (n:Person) WHERE n.age = 1 SET n.age = 1, n.name = $name, n.score = n.id + 10",
      "MATCH (n:Person) WHERE n.id > 3 SET n:Senior:Senior:Fresh REMOVE n.name",
      "MATCH (n:Senior) REMOVE n:Senior, n:Nobody, n.nothing",
      "MATCH (n:Person {id: 2}) SET n += {age: 5, extra: null}, n.id = n.id",
      "MATCH (n:Person) WHERE n.id < 3 SET n = {id: n.id, kept: true}",
      "MATCH (n:City) SET n.name = 'x' SET n:Person",
      "UNWIND $rows AS r CREATE (:Person:Fresh {id: r.id, note: 'new'})",
  };
  for (const auto& text : statements) expect_hosts_answer(text, unwound);
}

// A RETURN of created properties: the rows, columns and their types are the
// host's, for every kind of value a row carries (and a key it lacks).
TEST(ResidentWrites, ReturnAfterCreateIsTheHosts) {
  ResultValue::List rows;
  for (std::int64_t i = 0; i < 4; ++i) {
    std::vector<ResultValue::Map::Entry> entries;
    entries.emplace_back("id", ResultValue(ScalarValue::integer(i)));
    if (i != 2) entries.emplace_back("name", ResultValue(ScalarValue::string("n" + std::to_string(i))));
    entries.emplace_back("score", i == 3 ? ResultValue(ScalarValue::null())
                                         : ResultValue(ScalarValue::float_(0.5 * static_cast<double>(i))));
    rows.emplace_back(ResultValue::Map::from_entries(std::move(entries)));
  }
  const ResultValue unwound(std::move(rows));
  const std::vector<std::string> resident_statements = {
      "UNWIND $rows AS r CREATE (n:Person {id: r.id, name: r.name}) RETURN n.name",
      "UNWIND $rows AS r CREATE (n:Person:Fresh {score: r.score, id: r.id, tag: 'x'}) "
      "RETURN n.id AS id, n.score AS score, n.tag AS tag, n.id AS again",
      // The created node itself, alone and between its properties.
      "UNWIND $rows AS r CREATE (n:Person {id: r.id, name: r.name}) RETURN n",
      "UNWIND $rows AS r CREATE (n:Person:Fresh {id: r.id}) RETURN n.id AS id, n AS node, n.id",
      // A key the pattern does not write reads NULL.
      "UNWIND $rows AS r CREATE (n:Person {id: r.id}) RETURN n.name",
      // A value computed from a created property and a constant.
      "UNWIND $rows AS r CREATE (n:Person {id: r.id}) RETURN n.id + 1 AS x",
  };
  for (const auto& text : resident_statements) expect_hosts_answer(text, unwound);
  // What the program does not hold is the host's: DISTINCT, an ORDER BY,
  // the row's own value.
  const std::vector<std::string> declined = {
      "UNWIND $rows AS r CREATE (n:Person {id: r.id}) RETURN DISTINCT n.id",
      "UNWIND $rows AS r CREATE (n:Person {id: r.id}) RETURN n.id ORDER BY n.id",
      "UNWIND $rows AS r CREATE (n:Person {id: r.id}) RETURN r.id",
  };
  for (const auto& text : declined) expect_hosts_answer(text, unwound, false);
}

// A RETURN after SET or REMOVE reads the nodes as the writes left them:
// rows, columns, column types, mutations, reads and counters are the host's.
TEST(ResidentWrites, ReturnAfterSetIsTheHosts) {
  const std::vector<std::string> resident_statements = {
      "MATCH (n:Person) WHERE n.age = 1 SET n.age = 2, n:Fresh, n.name = 'x' RETURN n",
      "MATCH (n:Person) SET n.score = n.id + 10 RETURN n.score",
      "MATCH (n:Person) SET n.id = n.id + 1 RETURN n.id AS id SKIP 1 LIMIT 3",
      "MATCH (n:Person) SET n.age = 2 RETURN n LIMIT 0",
      "MATCH (n:Person) SET n.age = 2 RETURN n SKIP 9",
      "MATCH (n:Person {id: 3}) SET n.age = n.nothing RETURN n.age",
      "MATCH (n:Person) SET n.age = n.age + 1 WITH n WHERE n.age % 3 = 0 RETURN n.id",
      "MATCH (n:Person) SET n.v = n.id + -7 WITH n AS m WHERE m.v % 3 = -1 RETURN m.v AS v",
      "MATCH (n:Person) SET n.age = 7 RETURN sum(n.age) AS s",
      "MATCH (n:Person) SET n.x = n.id WITH sum(n.x) AS s RETURN s",
      "MATCH (n:Person) WHERE n.id > 99 SET n.age = 7 RETURN sum(n.age) AS s",
      "MATCH (n:Person) WHERE n.id > 3 REMOVE n.age RETURN n.age IS NOT NULL AS kept",
      "MATCH (n:Person) REMOVE n.nothing RETURN n.id",
      "MATCH (n:Senior) REMOVE n:Senior RETURN n",
      // Several items, in the RETURN's order, through a WITH's names too.
      "MATCH (n:Person) SET n.age = 1 RETURN n.age, n.id",
      "MATCH (n:Person) WHERE n.id > 2 SET n.age = n.id + 1, n:Fresh RETURN n, n.age AS age, n.id SKIP 1 LIMIT 2",
      "MATCH (n:Person) SET n.x = n.id + 1 WITH n.x AS x, n RETURN n, x, n.id",
      "MATCH (n:Person) SET n.x = n.id WITH n WHERE n.x % 2 = 0 RETURN n.x AS x, n.age",
      "MATCH (n:Person) WHERE n.id > 3 REMOVE n.age RETURN n.id, n.age IS NOT NULL AS kept",
      // Property counts after REMOVEs: per row, summed, a REMOVE repeated
      // or of nothing, a node holding no property, no row at all.
      "MATCH (n:Person) WHERE n.id > 3 REMOVE n.age RETURN size(keys(n)) AS c",
      "MATCH (n:Person) REMOVE n.age, n.age, n.nothing RETURN n.id, SIZE(KEYS(n))",
      "MATCH (n:Person) REMOVE n.name RETURN sum(size(keys(n))) AS total",
      "MATCH (n) REMOVE n.age RETURN sum(size(keys(n))) AS total",
      "MATCH (n:Person) WHERE n.id > 99 REMOVE n.age RETURN sum(size(keys(n))) AS total",
      "MATCH (n:Person) REMOVE n.age WITH n, size(keys(n)) AS c RETURN c, n.id SKIP 2",
      "MATCH (n:Person) REMOVE n.id WITH n AS m RETURN size(keys(m)) AS c",
      // Values each row computes after its writes: a text or float read
      // back, a text written beside an integer returned, arithmetic and a
      // null test on what the write left, a null written and read back.
      "MATCH (n:Person) SET n.age = 1 RETURN n.name",
      "MATCH (n:Person) SET n.name = 'x' RETURN n.id",
      "MATCH (n:Person) SET n.f = 1.5 RETURN n.f",
      "MATCH (n:Person) SET n.age = 1 RETURN n.id, n.name",
      "MATCH (n:Person) SET n.age = 1 RETURN n.age + 1 AS x",
      "MATCH (n:Person) SET n.age = 1 RETURN n.age IS NOT NULL",
      "MATCH (n:Person {id: 3}) SET n.age = null RETURN n.age",
      // Counts after any write: of the rows, of the values, of each row's
      // properties as its writes left them (a null written removes one, a
      // new name adds one, a text written under a count).
      "MATCH (n:Person) SET n.x = 1 RETURN size(keys(n))",
      "MATCH (n:Senior) REMOVE n:Senior RETURN sum(size(keys(n))) AS c",
      "MATCH (n:Person) SET n.age = null, n.fresh = 'x' RETURN n.id, size(keys(n)) AS c",
      "MATCH (n:Person) SET n.name = 'x' RETURN count(*) AS c",
      "MATCH (n:Person) WHERE n.id > 99 SET n.x = 1 RETURN count(n)",
      "MATCH (n:Person) SET n.x = n.age + 1 RETURN count(n.x) AS c",
      "MATCH (n:Person) SET n.x = n.id WITH n WHERE n.x % 2 = 0 RETURN COUNT(*) AS c",
      "MATCH (n:Person) SET n.x = 1 WITH n SKIP 2 RETURN count(n.name + '!') AS c",
      // Texts joined by a SET.
      "MATCH (n:Person) SET n.name = n.name + '!' RETURN n.name",
      // Reads after a map SET: a merge keeps what the map does not name, a
      // replacement leaves it null.
      "MATCH (n:Person) SET n += {age: 1} RETURN n",
      "MATCH (n:Person) SET n += {name: 'z'} RETURN n.name, n.age",
      "MATCH (n:Person) SET n = {name: 'q', c: 1} RETURN n.c, n.age, size(keys(n)) AS k",
      "MATCH (n:Person) SET n += {c: 5} RETURN sum(n.c) AS s",
      "MATCH (n:Person) SET n = {c: 2} RETURN sum(n.age) AS s",
      // A label the catalog does not know: no row, nothing read or written.
      "MATCH (n:Nope) SET n.age = 1 RETURN sum(n.age) AS s",
      "MATCH (n:Person:Nope) REMOVE n.age, n:Person RETURN count(*) AS c",
      "MATCH (n:Nope {id: 1}) SET n:Fresh RETURN n",
  };
  for (const auto& text : resident_statements) expect_hosts_answer(text, {});
  // What the continuation cannot give as the host does is the host's: a
  // sum beside another item (it groups), DISTINCT, ORDER BY, a sum then
  // LIMIT.
  const std::vector<std::string> declined = {
      "MATCH (n:Person) SET n.age = 1 RETURN n.age, sum(n.id)",
      "MATCH (n:Person) SET n.age = 1 RETURN DISTINCT n.age",
      "MATCH (n:Person) SET n.age = 1 RETURN n.age ORDER BY n.age",
      "MATCH (n:Person) SET n.age = 1 RETURN sum(n.age) AS s LIMIT 1",
      // A distinct count or sum, a count beside another item (it groups).
      "MATCH (n:Person) REMOVE n.age RETURN sum(DISTINCT size(keys(n))) AS c",
      "MATCH (n:Person) SET n.age = 1 RETURN count(DISTINCT n.age) AS c",
      "MATCH (n:Person) SET n.age = 1 RETURN n.age, count(*) AS c",
  };
  for (const auto& text : declined) expect_hosts_answer(text, {}, false);
}

// coalesce in a SET's value: the first argument that is not null, every
// argument evaluated first as on the host, so that one the host fails on
// fails the statement even after an argument that is not null (the host
// answers, with its error).
TEST(ResidentWrites, CoalescedValuesAreTheHosts) {
  struct Case {
    const char* text;
    bool resident;
  };
  const std::vector<Case> cases = {
      {"MATCH (n) SET n.x = coalesce(n.nothing, n.id, 0)", true},
      {"MATCH (n) SET n.v = coalesce(n.age * 1.5, 'none'), n.w = coalesce(null, n.v, n.id) RETURN n.w", true},
      {"MATCH (n:Person) SET n.age = coalesce(n.age + 1, n.id), n.name = coalesce(n.name, $name)", true},
      {"MATCH (n) SET n.name = coalesce(n.name, $name), n.y = coalesce(n.y, n.name) RETURN n.y, n.id", true},
      {"MATCH (n) SET n.k = coalesce(n.id, -1) RETURN sum(n.k) AS s", true},
      {"MATCH (n) SET n.k = coalesce(n.missing, null), n.id = coalesce(n.id)", true},
      {"MATCH (n:Person) WHERE n.id < 3 SET n += {a: coalesce(n.nothing, n.age), b: coalesce(n.name, 1)}", true},
      {"MATCH (n) SET n.x = COALESCE(n.id, 7) WITH n WHERE n.x % 2 = 1 RETURN n.x", true},
      // An argument the host fails on, after one that is not null.
      {"MATCH (n:Person) SET n.x = coalesce(n.id, n.name + 1)", false},
      {"MATCH (n:Person) SET n.x = coalesce(n.id, 9223372036854775807 + n.id)", false},
      {"MATCH (n) SET n.x = coalesce(n.id, n.id / 0)", false},
      // A list argument is the host's.
      {"MATCH (n) SET n.x = coalesce(n.id, [1])", false},
  };
  for (const auto& c : cases) {
    Graph g;
    test_support::expect_hosts_answer(
        c.text, [&](bool resident) { return g.run(c.text, resident, {}); }, answered, c.resident,
        /*host_may_fail=*/true);
  }
}

// Text, floats and computed values after a write: the host's answer (its
// value or its error), never a failure of the resident route's own.
TEST(ResidentWrites, ComputedAndNonIntegerValuesAfterWritesAreTheHosts) {
  ResultValue::List rows;
  for (std::int64_t i = 0; i < 3; ++i) {
    std::vector<ResultValue::Map::Entry> entries;
    entries.emplace_back("id", ResultValue(ScalarValue::integer(i)));
    entries.emplace_back("f", ResultValue(ScalarValue::float_(0.5 + static_cast<double>(i))));
    rows.emplace_back(ResultValue::Map::from_entries(std::move(entries)));
  }
  const ResultValue unwound(std::move(rows));
  struct Case {
    const char* text;
    bool resident;
  };
  const std::vector<Case> cases = {
      // Created text and float values come back as the rows held them.
      {"UNWIND $rows AS r CREATE (n:Person {id: r.id, f: r.f}) RETURN n.f, n.id", true},
      // Keys read out of their byte order, one twice and one no row holds.
      {"UNWIND $rows AS r CREATE (n:Person {z: r.id, a: r.f, b: r.nothing, c: r.id}) RETURN n.a, n.z, n.b, n.c", true},
      // A literal list's text returned as it was written; a computed value
      // after the CREATE.
      {"UNWIND ['a'] AS x CREATE (n:L {v: x}) RETURN n.v", true},
      {"UNWIND $rows AS r CREATE (n:Person {f: r.f}) RETURN n.f * 2 AS x", true},
      {"UNWIND $rows AS r CREATE (n:Person {id: r.id}) RETURN n.id + 'a' AS x", false},
      // A text or float read back after a SET, a text or float written and
      // read back, values computed from them; arithmetic on text is the
      // host's error.
      {"MATCH (n:Person) SET n.x = 1 RETURN n.name", true},
      {"MATCH (n:Person) SET n.x = 0.25 RETURN n.x", true},
      {"MATCH (n:Person) SET n.x = n.id + 0.5 RETURN n.x", true},
      {"MATCH (n:Person) SET n.x = n.id RETURN n.x + n.age AS s", true},
      {"MATCH (n:Person) SET n.x = n.id * 2.5 - n.id RETURN n.x, n.name + '!' AS t", true},
      {"MATCH (n:Person) SET n.x = 'a' + 1 RETURN n.x", false},
      {"MATCH (n:Person) SET n.x = 'a' + 1", false},
      {"MATCH (n:Person) SET n.x = n.name + 1 RETURN n", false},
      {"MATCH (n:Person) SET n.x = n.name * 2", false},
      {"MATCH (n:Person) SET n.x = 1 RETURN n.name * 2 AS x", false},
      // The host's own error: a sum over text.
      {"MATCH (n:Person) SET n.x = 1 RETURN sum(n.name) AS s", false},
  };
  for (const auto& c : cases) {
    Graph g;
    test_support::expect_hosts_answer(
        c.text, [&](bool resident) { return g.run(c.text, resident, unwound); }, answered, c.resident,
        /*host_may_fail=*/true);
  }
}

// `SET n.p = <list or map>` then `RETURN n.p`: one value program returns the
// document on every row; the rows, their column type, the writes and the
// counters are the host's. A list under a tail that reads nothing of it is
// resident too; a list the store refuses (null items, nesting) is the
// host's, and so is any other shape that reads a document back.
TEST(ResidentWrites, ReturnedDocumentsAreTheHosts) {
  ResultValue::List items;
  for (std::int64_t i = 0; i < 3; ++i) items.emplace_back(ScalarValue::integer(i * 7));
  const ResultValue list(std::move(items));
  struct Case {
    const char* text;
    bool resident;
  };
  const std::vector<Case> cases = {
      {"MATCH (n:Person) SET n.tags = [1, 2, 3] RETURN n.tags", true},
      {"MATCH (n:Person) WHERE n.id > 2 SET n.doc = {b: [true, 'x', -0.5], a: 1} RETURN n.doc AS d", true},
      {"MATCH (n:Person) SET n.tags = $rows RETURN n.tags AS t", true},
      {"MATCH (n:Person) SET n.tags = [] RETURN n.tags", true},
      {"MATCH (n:Person) WHERE n.id > 99 SET n.tags = [1] RETURN n.tags", true},
      {"MATCH (n:Person) SET n.tags = [[1, 2], [-3]] RETURN n.tags", false},
      {"MATCH (n:Person) SET n.tags = [1, null] RETURN n.tags", false},
      // Items given as parameters, nested.
      {"MATCH (n:Person) SET n.tags = ['x', $name] RETURN n.tags", true},
      {"MATCH (n:Person) SET n.tags = [[1], $rows] RETURN n.tags", false},
      // A value computed from the document, as the host computes it from
      // what it reads back: functions, list forms, arithmetic, a map key,
      // the read shadowed inside a list form, the host's error.
      {"MATCH (n:Person) SET n.tags = [1, 2, 3] RETURN size(n.tags) AS s", true},
      {"MATCH (n:Person) WHERE n.id > 3 SET n.tags = [1, 2, 3] RETURN [t IN n.tags WHERE t > 1 | t * 2] AS x", true},
      {"MATCH (n:Person) SET n.tags = ['a', 'b', null] RETURN tail(n.tags), any(t IN n.tags WHERE t IS NULL)", false},
      {"MATCH (n:Person) SET n.tags = ['a', 'b', null] RETURN tail(n.tags) AS t", false},
      {"MATCH (n:Person) SET n.tags = [0.5, -1.25] RETURN [t IN n.tags | t * 3] AS t", true},
      {"MATCH (n:Person) SET n.tags = [2, 4] RETURN any(t IN n.tags WHERE t % 2 = 1) AS odd", true},
      {"MATCH (n:Person) SET n.tags = [1, 2] RETURN n.tags + n.tags AS twice", true},
      {"MATCH (n:Person) SET n.doc = {b: 1, a: [2.5]} RETURN n.doc.a AS a", true},
      {"MATCH (n:Person) SET n.tags = [1, 2] RETURN [n IN n.tags | n + 1] AS up", true},
      {"MATCH (n:Person) SET n.tags = [1, 2] RETURN CASE WHEN size(n.tags) > 1 THEN 'many' ELSE 'few' END AS c", true},
      {"MATCH (n:Person) WHERE n.id > 99 SET n.tags = [1] RETURN size(n.tags) AS s", true},
      {"MATCH (n:Person) SET n.tags = ['a'] RETURN [t IN n.tags | t * 2] AS x", false},
      // Another read of the node beside the document, paging, a second
      // item, reduce; nothing of the document read at all is resident.
      {"MATCH (n:Person) SET n.tags = [1] RETURN size(n.tags) + n.id AS x", false},
      {"MATCH (n:Person) SET n.tags = [1] RETURN [n.tags, n] AS x", false},
      {"MATCH (n:Person) SET n.tags = [1] RETURN size(n.tags) AS s LIMIT 1", false},
      {"MATCH (n:Person) SET n.tags = [1] RETURN size(n.tags) AS s, n.tags", false},
      {"MATCH (n:Person) SET n.tags = [1, 2] RETURN reduce(s = 0, t IN n.tags | s + t) AS s", false},
      {"MATCH (n:Person) SET n.tags = [1] RETURN 1 + 1 AS x", true},
      // Written alone (resident), beside another item, returned beside
      // another column, paged, a computed list, another property returned
      // (resident), a text.
      {"MATCH (n:Person) SET n.tags = [1, 2]", true},
      {"MATCH (n:Person) SET n.tags = [1], n.age = 1 RETURN n.tags", false},
      {"MATCH (n:Person) SET n.tags = [1] RETURN n.tags, n.id", false},
      {"MATCH (n:Person) SET n.tags = [1] RETURN n.tags LIMIT 2", false},
      {"MATCH (n:Person) SET n.tags = [n.id] RETURN n.tags", false},
      {"MATCH (n:Person) SET n.tags = [1] RETURN n.age", true},
      {"MATCH (n:Person) SET n.doc = {a: 1}", false},
      {"MATCH (n:Person) SET n.tags = [1, 'a']", false},
      {"MATCH (n:Person) SET n.name = 'x' RETURN n.name", true},
      {"MATCH (n:Person) SET n.tags = {a: 1, a: 2} RETURN n.tags", false},
  };
  for (const auto& c : cases) {
    Graph g;
    test_support::expect_hosts_answer(
        c.text, [&](bool resident) { return g.run(c.text, resident, list); }, answered, c.resident,
        /*host_may_fail=*/true);
  }
  // A document holding an infinite float, whole or as an item, is the
  // host's: the value programs carry finite floats alone.
  const ResultValue infinite(
      ResultValue::List{ResultValue(ScalarValue::float_(1.5)), ResultValue(ScalarValue::float_(INFINITY))});
  for (const char* text : {"MATCH (n:Person) SET n.tags = $rows RETURN n.tags",
                           "MATCH (n:Person) SET n.tags = [$rows] RETURN size(n.tags) AS s"}) {
    Graph g;
    test_support::expect_hosts_answer(
        text, [&](bool resident) { return g.run(text, resident, infinite); }, answered, false,
        /*host_may_fail=*/true);
  }
}

// The matched nodes collected, one value of them read, unwound again and
// each given one text: the writes, the counters, both columns and the rows
// in the MATCH's order are the host's. A list holding a node without the
// property, and any other shape around it, is the host's.
TEST(ResidentWrites, CollectedTextSetsAreTheHosts) {
  struct Case {
    const char* text;
    bool resident;
  };
  const std::vector<Case> cases = {
      {"MATCH (a:Person) WITH collect(a) AS nodes WITH nodes, [x IN nodes | x.name] AS old "
       "UNWIND nodes AS u SET u.name = 'newName' RETURN u.name, old",
       true},
      {"MATCH (a:Person) WITH collect(a) AS nodes WITH nodes, [x IN nodes WHERE x.name = 'p2'] AS hits "
       "UNWIND nodes AS u SET u.name = 'newName' RETURN u.name, size(hits)",
       true},
      // Other names, a filter, another property read than written, a
      // parameter, the text on the left, no match at all.
      {"MATCH (n:Person) WHERE n.id > 2 WITH collect(n) AS ns WITH ns, [y IN ns | y.id] AS ids "
       "UNWIND ns AS m SET m.tag = $name RETURN m.tag AS t, ids AS before",
       true},
      {"MATCH (n:Person) WITH collect(n) AS ns WITH ns, [y IN ns WHERE 'p4' = y.name] AS f "
       "UNWIND ns AS m SET m.name = $name RETURN m.name AS t, size(f) AS c",
       true},
      {"MATCH (n:Person) WITH collect(n) AS ns WITH ns, [y IN ns WHERE y.name = 'nobody'] AS f "
       "UNWIND ns AS m SET m.name = 'z' RETURN m.name, size(f)",
       true},
      // Inline keys, a text some nodes hold already (no write for them), a
      // count beside a filter.
      {"MATCH (a:Person {age: 1}) WITH collect(a) AS c WITH c, [x IN c | x.name] AS old "
       "UNWIND c AS u SET u.name = 'p1' RETURN u.name, old",
       true},
      {"MATCH (a:Person) WHERE a.id <> 3 WITH collect(a) AS c WITH c, [x IN c WHERE x.name = 'p1'] AS f "
       "UNWIND c AS u SET u.name = 'p1' RETURN u.name, size(f)",
       true},
      // Each pair of items the other way round.
      {"MATCH (n:Person) WITH collect(n) AS ns WITH [y IN ns | y.name] AS old, ns "
       "UNWIND ns AS m SET m.name = 'z' RETURN old, m.name",
       true},
      {"MATCH (n:Person) WHERE n.id > 99 WITH collect(n) AS ns WITH ns, [y IN ns | y.name] AS old "
       "UNWIND ns AS m SET m.name = 'z' RETURN m.name, old",
       true},
      // A node without the property (City), a property no node has, a
      // number written, another item returned, the list unwound but not
      // the nodes, a text written without the read.
      {"MATCH (a) WITH collect(a) AS nodes WITH nodes, [x IN nodes | x.name] AS old "
       "UNWIND nodes AS u SET u.name = 'newName' RETURN u.name, old",
       false},
      {"MATCH (a:Person) WITH collect(a) AS nodes WITH nodes, [x IN nodes | x.missing] AS old "
       "UNWIND nodes AS u SET u.name = 'newName' RETURN u.name, old",
       false},
      {"MATCH (a:Person) WITH collect(a) AS nodes WITH nodes, [x IN nodes | x.name] AS old "
       "UNWIND nodes AS u SET u.name = 1 RETURN u.name, old",
       false},
      {"MATCH (a:Person) WITH collect(a) AS nodes WITH nodes, [x IN nodes | x.name] AS old "
       "UNWIND nodes AS u SET u.name = 'n' RETURN u.name, old, u.id",
       false},
      {"MATCH (a:Person) WITH collect(a) AS nodes WITH nodes, [x IN nodes | x.name] AS old "
       "UNWIND nodes AS u SET u.name = 'n' RETURN u.name, size(old)",
       false},
      {"MATCH (n:Person) SET n.name = 'x' RETURN n.name", true},
      {"MATCH (a:Person) WITH collect(DISTINCT a) AS nodes WITH nodes, [x IN nodes | x.name] AS old "
       "UNWIND nodes AS u SET u.name = 'n' RETURN u.name, old",
       false},
  };
  for (const auto& c : cases) {
    Graph g;
    test_support::expect_hosts_answer(
        c.text, [&](bool resident) { return g.run(c.text, resident); }, answered, c.resident);
  }
}

// A node MERGE naming its path returns the path of that one node: created
// or matched, under any names, keys and labels, beside the node or counted.
TEST(ResidentWrites, NodeOnlyMergePathsAreTheHosts) {
  ResultValue::List rows;
  for (std::int64_t i : {2, 9}) {
    std::vector<ResultValue::Map::Entry> entries;
    entries.emplace_back("id", ResultValue(ScalarValue::integer(i)));
    rows.emplace_back(ResultValue::Map::from_entries(std::move(entries)));
  }
  const ResultValue unwound(std::move(rows));
  struct Case {
    const char* text;
    bool resident;
  };
  const std::vector<Case> cases = {
      {"MERGE p = (a {num: 1}) RETURN p", true},
      {"MERGE p = (a:Person {id: 3}) RETURN p", true},
      {"MERGE q = (n:Person:Senior {name: 'p6'}) RETURN q AS path, n", true},
      {"UNWIND $rows AS r MERGE p = (n:Person {id: r.id}) ON CREATE SET n.age = 0 RETURN p", true},
      {"MERGE p = (n:Person {id: 4}) RETURN count(p)", true},
      // The path's name reused as the node's, and a path in an expression.
      {"MERGE p = (n:Person {id: 4}) RETURN nodes(p)", false},
  };
  for (const auto& c : cases) {
    Graph g;
    test_support::expect_hosts_answer(
        c.text, [&](bool resident) { return g.run(c.text, resident, unwound); }, answered, c.resident);
  }
}

// Persons 1..6 and a City 7 joined by KNOWS: a chain 1->2->3->4, a shortcut
// 1->3, 5->3 (so 3 is reached three ways), a loop on 4 and 6->7; some
// relationships carry w.
struct PathGraph : test_support::WriteGraph {
  PathGraph() {
    declare({"Person", "Known", "City"}, {"id", "w", "name"}, {"KNOWS"});
    for (std::int64_t i = 1; i <= 6; ++i)
      node(static_cast<std::uint64_t>(i), {LabelId(1)},
           {{PropertyId(1), ScalarValue::integer(i)}, {PropertyId(3), ScalarValue::string("p" + std::to_string(i))}});
    node(7, {LabelId(3)}, {});
    edge(11, 1, 2, {{PropertyId(2), ScalarValue::integer(1)}});
    edge(12, 2, 3, {{PropertyId(2), ScalarValue::integer(2)}});
    edge(13, 3, 4, {});
    edge(14, 1, 3, {{PropertyId(2), ScalarValue::integer(5)}, {PropertyId(3), ScalarValue::string("x")}});
    edge(15, 5, 3, {{PropertyId(2), ScalarValue::integer(2)}});
    edge(16, 4, 4, {{PropertyId(2), ScalarValue::integer(0)}});
    edge(17, 6, 7, {});
    hold_image();
  }
};

// SET and REMOVE on the relationships and the other nodes of a matched path:
// the mutations in order, the reads (every node and relationship the MATCH
// walks), the counters and the rows are the host's. An entity met on
// several rows is written row after row in the host's order, each row
// reading what the rows before left; where the host reports an error, the
// host answers.
TEST(ResidentWrites, WritesAlongPathsAreTheHosts) {
  struct Case {
    const char* text;
    bool resident;
  };
  const std::vector<Case> cases = {
      {"MATCH (a:Person)-[r:KNOWS]->(b) SET r.w = 10", true},
      {"MATCH (a)-[r:KNOWS]->(b) SET r.w = r.w + 1, r.seen = true", true},
      {"MATCH (a)-[r:KNOWS]->(b) SET r.w = null", true},
      {"MATCH (a)-[r:KNOWS]->(b) REMOVE r.w, r.name, r.nothing", true},
      {"MATCH (a:Person)-[r:KNOWS]->(b) SET r += {w: 3, z: null}", true},
      {"MATCH (a)-[r:KNOWS]->(b) SET r = {k: r.w}", true},
      // Reads of another binding that no row writes.
      {"MATCH (a)-[r:KNOWS]->(b) SET r.from = a.id, r.to = b.id + 0", true},
      // Node 3 reached three times: one label, one value, each counted once.
      {"MATCH (a:Person)-[r:KNOWS]->(b:Person) WHERE a.id < 3 SET r.seen = true, b:Known", true},
      {"MATCH (a:Person)-[r:KNOWS]->(b) SET b.in = 1", true},
      {"MATCH (a:Person)<-[r:KNOWS]-(b) SET a.hub = true, a:Known", true},
      {"MATCH (a:Person)-[r:KNOWS]->(b:Person) WHERE b.id < 4 AND a.id > 1 SET a.hub = true", true},
      {"MATCH (a:Person)-[r:KNOWS {w: 2}]->(b) SET r.hub = true, b.hub = true", true},
      // A WHERE over a relationship's property, read from the row's
      // relationship.
      {"MATCH (a:Person)-[r:KNOWS]->(b:Person) WHERE r.w > 1 AND b.id < 4 SET a.hub = true", true},
      {"MATCH (a {id: 1})-[r:KNOWS]-(b) SET r.u = 1", true},
      // Longer chains: the middle node and the middle relationship, met on
      // several rows.
      {"MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(c) SET b.mid = b.id + 1", true},
      {"MATCH (a)-[r1:KNOWS]->(b)-[r2:KNOWS]->(c)-[r3:KNOWS]->(d) SET r2.mid = true", true},
      {"MATCH (a:Person {id: 2})-[:KNOWS]->(b)-[:KNOWS]->(c) WHERE c.id > 1 SET c.deep = true, b.mid = b.id", true},
      {"MATCH (a)-[r:KNOWS]->(b) WHERE b.id = 99 SET r.w = 1", true},
      // Where the host's row order decides the value (3 gets three ids),
      // where one node is a on one row and b on another, where an
      // undirected step meets a relationship from both ends with other
      // values, where a node written on one row is read on another, and
      // undirected steps meeting node 3 on four rows each way.
      {"MATCH (a)-[r:KNOWS]->(b) SET b.x = a.id", true},
      {"MATCH (a)-[:KNOWS]->(b) SET a.x = 1, b.x = 2", true},
      {"MATCH (a)-[r:KNOWS]-(b) SET r.u = a.id", true},
      {"MATCH (a)-[r:KNOWS]->(b) SET r.x = b.x, a.x = 1", true},
      {"MATCH (a)-[r:KNOWS]-(b) SET b.x = a.id, a.y = b.x", true},
      {"MATCH (a)-[r:KNOWS]-(b) SET a.n = coalesce(a.n, 0) + 1", true},
      {"MATCH (a)-[r:KNOWS]->(b) SET r.w = coalesce(r.w, b.w, a.id), b.w = coalesce(b.w, r.w) RETURN b.w", true},
      {"MATCH (a)-[r:KNOWS]-(b) SET a.w = b.w + 1, r.w = a.w", true},
      // A node named again closes a loop: only the self-loop on node 4
      // matches, its walk reading every relationship out of each node.
      {"MATCH (a)-[r:KNOWS]->(a) SET a.loop = true", true},
      {"MATCH (a:Person)-[r:KNOWS]-(a) SET r.w = a.id RETURN a.id, r.w", true},
      {"MATCH (a)-[:KNOWS]->(b)-[r:KNOWS]->(b) SET b.end = a.id", true},
      // A variable length, labels on a relationship (the host's error), a
      // relationship named twice.
      {"MATCH (a)-[r:KNOWS*1..2]->(b) SET b.x = 1", false},
      {"MATCH (a)-[r:KNOWS]->(b) SET r:Known", false},
      {"MATCH (a)-[r:KNOWS]->(b)-[r:KNOWS]->(c) SET b.x = 1", false},
  };
  for (const auto& c : cases) {
    PathGraph g;
    test_support::expect_hosts_answer(
        c.text, [&](bool resident) { return g.run(c.text, resident, {}); }, answered, c.resident,
        /*host_may_fail=*/true);
  }
}

// Several SET and REMOVE clauses along a path, and a RETURN after them. The
// host runs each clause over every row before the next: an entity met on
// several rows stays resident where no clause touches one of its names on
// a later row than a later clause writes it. The RETURN
// reads each entity as every row left it (node 3, reached three times, is
// read on each of its rows after all of them wrote it).
TEST(ResidentWrites, ClausesAndReturnsAlongPathsAreTheHosts) {
  struct Case {
    const char* text;
    bool resident;
  };
  const std::vector<Case> cases = {
      {"MATCH (a)-[r:KNOWS]->(b) SET r.w = 1 REMOVE b.name", true},
      {"MATCH (a:Person)-[r:KNOWS]->(b) SET r.seen = true SET b:Known REMOVE r.w", true},
      // One clause's write read by the next on the same row only.
      {"MATCH (a {id: 1})-[r:KNOWS]->(b) SET b.x = 1 SET b.x = b.x + 1, r.w = b.x", true},
      {"MATCH (a)-[:KNOWS]->(b)-[s:KNOWS]->(c) SET s.mid = 1 SET c.far = 2", true},
      // Two clauses writing x of node 3 on three rows, and x of a node that
      // is b on one row and a on a later one: the host's clause order, each
      // clause over every row before the next.
      {"MATCH (a)-[r:KNOWS]->(b) SET b.x = 1 SET b.x = 2", true},
      {"MATCH (a)-[:KNOWS]->(b) SET a.x = 1 SET b.x = 2", true},
      {"MATCH (a)-[:KNOWS]->(b) SET b.x = a.id SET a.id = 0", true},
      // Node 3's id, read by the first clause on two rows, the second
      // writes on the first of them.
      {"MATCH (a)-[:KNOWS]->(b) SET a.x = b.id SET b.id = 0", true},
      // Three clauses, a label the second adds and the third tests by a
      // write, a relationship read after a later row wrote it.
      {"MATCH (a)-[r:KNOWS]-(b) SET a.x = r.w SET r.w = b.id SET b.y = r.w + a.x RETURN a.x, b.y, r.w", true},
      {"MATCH (a:Person)-[:KNOWS]->(b) SET a:Known REMOVE b:Known SET a.k = a.id, b.k = 0", true},
      {"MATCH (a)-[r:KNOWS]->(b) SET b = {z: a.id} SET a.z = coalesce(a.z, 0) + 1", true},
      // Two clauses writing different names of node 3; a node that is b on
      // one row and a on the next, other names; a loop whose a and b two
      // clauses write on one row.
      {"MATCH (a:Person)-[r:KNOWS]->(b) SET b:Known SET b.in = 1", true},
      {"MATCH (a:Person)-[:KNOWS]->(b) SET a.x = 1 SET b.y = 2", true},
      {"MATCH (a)-[r:KNOWS]->(b) WHERE a.id = 4 SET a.x = 1 SET b.x = 2", true},

      {"MATCH (a:Person)-[r:KNOWS]->(b) SET r.w = 7 RETURN r.w", true},
      {"MATCH (a)-[r:KNOWS]->(b) SET r.w = r.w + 1 RETURN sum(r.w) AS total", true},
      {"MATCH (a:Person)-[r:KNOWS]->(b) SET b.in = 1 RETURN b.id, b.in, r.w AS w", true},
      {"MATCH (a:Person)-[r:KNOWS]->(b:Person) WHERE a.id < 3 SET b:Known RETURN b, a.id", true},
      {"MATCH (a)-[r:KNOWS]->(b) SET r.w = 3 WITH a, b WHERE b.id % 2 = 1 RETURN a.id, b.id", true},
      {"MATCH (a:Person)-[r:KNOWS]->(b) SET r.w = 1 SET b.in = 2 RETURN b.in, r.w", true},
      {"MATCH (a)-[:KNOWS]->(b)-[s:KNOWS]->(c) SET s.mid = 1 RETURN b.id, s.mid, c", true},
      {"MATCH (a:Person)-[r:KNOWS]->(b) SET r.w = 2 RETURN b.id, r.w SKIP 1 LIMIT 3", true},
      {"MATCH (a)-[r:KNOWS]->(b) SET r.w = 1, r.seen = true RETURN r, b", true},
      {"MATCH (a:Person)-[r]->(b) WHERE a.id < 3 SET r.w = a.id RETURN r.w, r", true},
      // Walked against its direction, or either way: rendered with its own
      // start and end. (Either way, a node's rows come in another order than
      // the host's, which no ORDER BY fixes; here each node has one.)
      {"MATCH (b)<-[r:KNOWS]-(a) SET r.w = 4 RETURN r, a.id", true},
      {"MATCH (a:City)-[r]-(b) SET r.u = 1 RETURN r, b", true},
      {"MATCH (a)-[r:KNOWS]->(b) SET r.w = 1 RETURN b.name", true},
      // Counts read what every row left: rows a filter drops, node 3 written
      // on three rows and counted on each, a relationship's properties, a
      // null written, values counted where they are not null.
      {"MATCH (a)-[r:KNOWS]->(b) SET r.w = 1 RETURN count(*)", true},
      {"MATCH (a)-[r:KNOWS]->(b) SET r.w = a.id WITH r WHERE r.w % 2 = 1 RETURN count(r) AS c", true},
      {"MATCH (a:Person)-[r:KNOWS]->(b) SET b.in = 1 RETURN b.id, size(keys(b)) AS k", true},
      {"MATCH (a)-[r:KNOWS]->(b) SET r.w = null, r.z = 'x' RETURN size(keys(r)) AS k, size(keys(a))", true},
      {"MATCH (a:Person)-[r:KNOWS]->(b) REMOVE b.name RETURN sum(size(keys(b))) AS total", true},
      {"MATCH (a)-[r:KNOWS]->(b) SET a.seen = true RETURN count(r.w) AS c", true},
      {"MATCH (a)-[r:KNOWS]->(b) SET r.t = 'x' RETURN count(b.name + r.t) AS c", true},
      {"MATCH (a)-[r:KNOWS]->(b) SET r.w = 2 WITH r SKIP 2 RETURN count(*) AS c", true},
      {"MATCH (a)-[r:KNOWS]->(b) WHERE a.id > 90 SET r.w = 2 RETURN count(*) AS c", true},
      // A count the host fails on: its error.
      {"MATCH (a)-[r:KNOWS]->(b) SET r.w = 1 RETURN count(b.name * 2) AS c", false},
      {"MATCH (a)-[r:KNOWS]->(b) SET r.w = 1 RETURN count(DISTINCT b) AS c", false},
      // Texts joined along a path.
      {"MATCH (a)-[r:KNOWS]->(b) SET r.tag = a.name + '>' RETURN r.tag", true},
  };
  for (const auto& c : cases) {
    PathGraph g;
    test_support::expect_hosts_answer(
        c.text, [&](bool resident) { return g.run(c.text, resident, {}); }, answered, c.resident,
        /*host_may_fail=*/true);
  }
}

// The WHERE of an OPTIONAL MATCH nulls the optional names of a row no match
// passes, as the pattern's own tests do: equalities with constants on the
// reached node or the walked relationship take the route the inline map
// takes, with the host's reads (a WHERE on the relationship reads every
// relationship walked, the inline map only those it keeps).
TEST(ResidentWrites, OptionalMatchWhereIsThePatternsTest) {
  struct Case {
    const char* text;
    bool resident;
  };
  const std::vector<Case> cases = {
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) WHERE b.id = 3 SET a.to3 = b.id", true},
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b {id: 3}) SET a.to3 = b.id", true},
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[r:KNOWS]->(b) WHERE 2 = r.w SET a.x = r.w, b.y = a.id", true},
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[r:KNOWS {w: 2}]->(b) SET a.x = r.w, b.y = a.id", true},
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[r:KNOWS]-(b:Person) WHERE b.id = 3 AND r.w = 2 AND true "
       "SET r.seen = true RETURN a.id, b",
       true},
      {"MATCH (a:Person) WHERE a.id < 3 OPTIONAL MATCH (a)<-[r]-(b) WHERE true SET a.from = b.id", true},
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) WHERE b:Known SET a.k = b.id", true},
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]-(b) WHERE b:Person:City SET a.k = b.id", true},
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) WHERE b:Nope SET a.k = b.id", true},
      // Counts of the optional names: the rows that bind them.
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) SET a.x = 1 RETURN count(b)", true},
      {"MATCH (a:Person) OPTIONAL MATCH (a)<-[r:KNOWS]-(b) SET b.x = a.id WITH r RETURN count(r) AS c", true},
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[r:KNOWS]-(b) WHERE r.w = 2 SET a.x = 2 WITH b AS m RETURN COUNT(m)", true},
      {"MATCH (a:City) OPTIONAL MATCH (a)-[:KNOWS]->(b) SET a.x = 1 RETURN count(b) AS c", true},
      // Items on the names of a part that matches nothing, left out before
      // later clauses' writes.
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b:Missing) SET b.x = 1 SET a.x = 3 REMOVE b.y SET a.y = 4",
       true},
      // No row passes: every optional name is null.
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[r:KNOWS]->(b) WHERE r.w = 99 SET a.none = 1, b.none = 1", true},
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b:City) WHERE b.id = 7 SET a.c = b.id", true},
      // Further OPTIONAL MATCH parts that match nothing on any row (by the
      // catalog's names or on the image): null names, beside the part the
      // pipeline walks, whichever comes first.
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) OPTIONAL MATCH (a)-[:NOPE]->(c) SET a.x = b.id, c.y = 1",
       true},
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b:Missing) OPTIONAL MATCH (a)<-[r:KNOWS]-(c) "
       "SET a.from = coalesce(c.id, b.id, 0) RETURN count(c) AS n",
       true},
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) OPTIONAL MATCH (a)-[:KNOWS]->(c:City) WHERE c.id = 99 "
       "SET a.x = 1, c.x = 2 RETURN a.id, c",
       true},
      {"MATCH (a:Person) WHERE a.id > 2 OPTIONAL MATCH (a)-[:NOPE]->(b) OPTIONAL MATCH (a)-[:KNOWS]->(c:Missing) "
       "SET a.x = 1, b.x = 2 SET c.x = 3",
       true},
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b:City) WHERE b.id = 99 OPTIONAL MATCH (a)<-[:KNOWS]-(c) "
       "SET a.x = c.id, b.y = 1 RETURN count(c) AS n",
       true},
      // A further part that matches on some row, or walks from another name.
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) OPTIONAL MATCH (a)-[:KNOWS]->(c:City) SET a.x = 1", false},
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) OPTIONAL MATCH (a)<-[:KNOWS]-(c) SET a.x = c.id", false},
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) OPTIONAL MATCH (b)-[:NOPE]->(c) SET a.x = 1", false},
      // A test on the start, a range, a value read from the row: the host's.
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) WHERE a.id = 1 SET a.x = b.id", false},
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) WHERE b.id > 2 SET a.x = b.id", false},
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) WHERE b.id = a.id + 1 SET a.x = b.id", false},
  };
  for (const auto& c : cases) {
    PathGraph g;
    test_support::expect_hosts_answer(
        c.text, [&](bool resident) { return g.run(c.text, resident, {}); }, answered, c.resident);
  }
}

// Relationships, and with `shuffled_nodes` nodes too, whose store rows do
// not hold their ids in ascending order (node ids 9, 2, 14, 5, 1, 8 in row
// order, relationship ids 30, 21, 25, 22). The host matches in id order,
// the pipelines select in row order: the writes would come in another
// order, and where one node is written on several rows another value would
// be left (node 14 is b beside a = 9, 2 and 1). Those are the host's to
// answer; a node-only statement over nodes in id order stays resident.
struct ShuffledGraph : test_support::WriteGraph {
  explicit ShuffledGraph(bool shuffled_nodes) {
    declare({"Person", "Known", "Tag"}, {"id", "w", "name", "x"}, {"KNOWS"});
    const std::vector<std::int64_t> ids =
        shuffled_nodes ? std::vector<std::int64_t>{9, 2, 14, 5, 1, 8} : std::vector<std::int64_t>{1, 2, 5, 8, 9, 14};
    for (std::int64_t i : ids)
      node(static_cast<std::uint64_t>(i), i == 5 ? std::vector{LabelId(1), LabelId(3)} : std::vector{LabelId(1)},
           {{PropertyId(1), ScalarValue::integer(i)}, {PropertyId(3), ScalarValue::string("p" + std::to_string(i))}});
    edge(30, 9, 14, {{PropertyId(2), ScalarValue::integer(1)}});
    edge(21, 14, 5, {});
    edge(25, 2, 14, {{PropertyId(2), ScalarValue::integer(3)}});
    edge(22, 1, 14, {});
    hold_image();
  }
};

TEST(ResidentWrites, RowsOutOfIdOrderAreTheHosts) {
  struct Case {
    const char* text;
    bool node_only;
  };
  const std::vector<Case> cases = {
      {"MATCH (n:Person) SET n:Tag", true},
      {"MATCH (n:Person) REMOVE n:Tag", true},
      {"MATCH (n:Person) SET n.w = 1", true},
      {"MATCH (n:Person) WHERE n.id > 4 SET n.w = n.id + 1, n:Known REMOVE n.name", true},
      {"MATCH (n:Person) SET n += {a: 1, name: null}", true},
      {"MATCH (n:Person) WHERE n.id < 9 SET n = {k: n.id}", true},
      {"MATCH (a:Person) WITH collect(a) AS ns WITH ns, [x IN ns | x.name] AS old "
       "UNWIND ns AS u SET u.name = 'renamed' RETURN u.name, old",
       true},
      {"MATCH (a:Person)-[r:KNOWS]->(b) SET b.x = a.id", false},
      {"MATCH (a:Person)-[r:KNOWS]->(b) SET r.w = a.id, b:Known", false},
      {"MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(c) SET c.deep = b.id", false},
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) SET a.x = b.id", false},
  };
  for (const bool shuffled_nodes : {true, false}) {
    SCOPED_TRACE(shuffled_nodes ? "nodes and relationships out of id order" : "relationships out of id order");
    for (const auto& c : cases) {
      ShuffledGraph g(shuffled_nodes);
      test_support::expect_hosts_answer(
          c.text, [&](bool resident) { return g.run(c.text, resident, {}); }, answered, c.node_only && !shuffled_nodes);
    }
  }
}

// The same stores under a CREATE or a MERGE after a MATCH: the created
// entities join the matched ones in the host's id order, so these are the
// host's too (before, five of them wrote otherwise on the first store).
TEST(ResidentWrites, CreatesAndMergesOverRowsOutOfIdOrderAreTheHosts) {
  const std::vector<const char*> cases = {
      "MATCH (a:Person) CREATE (a)-[:KNOWS]->(:Tag)",
      "MATCH (a:Person) CREATE (b:Tag {w: 1}) SET a.x = 1",
      "UNWIND [1, 2] AS i MATCH (a:Person) CREATE (a)-[:KNOWS]->(:Tag)",
      "MATCH (a:Person) MERGE (a)-[:KNOWS]->(t:Tag)",
      "MATCH (a:Person) MERGE (t:Tag {id: 1}) MERGE (a)-[:KNOWS]->(t)",
      "MATCH (a:Person)-[:KNOWS]->(b) MERGE (b)-[:KNOWS]->(t:Tag)",
  };
  for (const bool shuffled_nodes : {true, false}) {
    SCOPED_TRACE(shuffled_nodes ? "nodes and relationships out of id order" : "relationships out of id order");
    for (const char* text : cases) {
      ShuffledGraph g(shuffled_nodes);
      test_support::expect_hosts_answer(
          text, [&](bool resident) { return g.run(text, resident, {}); }, answered, false);
    }
  }
}

// Five thousand nodes, ids ascending with the rows, two of every three
// Person and the third City: the matched rows run over several pages of the
// store's columns with gaps, and their reads (ids and revisions) are filed
// as the host files them.
struct ManyPagesGraph : test_support::WriteGraph {
  ManyPagesGraph() {
    declare({"Person", "City", "Tag"}, {"id", "w"});
    for (std::int64_t i = 1; i <= 5000; ++i)
      node(static_cast<std::uint64_t>(i), {i % 3 == 0 ? LabelId(2) : LabelId(1)},
           {{PropertyId(1), ScalarValue::integer(i)}});
    hold_image();
  }
};

TEST(ResidentWrites, ReadsOverManyPagesAreTheHosts) {
  const std::vector<std::string> statements = {
      "MATCH (n:Person) SET n:Tag",
      "MATCH (n:Person) WHERE n.id % 7 = 3 SET n.w = n.id",
      "MATCH (n:City) REMOVE n:City",
      "MATCH (n) WHERE n.id % 1000 = 999 SET n.w = 1",
  };
  for (const auto& text : statements) {
    ManyPagesGraph g;
    test_support::expect_hosts_answer(
        text, [&](bool resident) { return g.run(text, resident, {}); }, answered, true);
  }
}

// A program names its commands, values, property and label names by 16-bit
// indices, so a statement past 65,535 of any of them could never pass the
// publication check: the compiler leaves it to the host, which answers it.
TEST(ResidentWrites, StatementsPastTheProgramsIndexWidthsGoToTheHost) {
  const auto items = [](std::size_t count, auto item) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += (i ? ", " : "") + item(i);
    return text;
  };
  const std::size_t past = 65536;
  const std::vector<std::string> statements = {
      // one property written 65,536 times: commands and values
      "MATCH (n:Person) WHERE n.id = 1 SET " + items(past, [](std::size_t i) { return "n.p = " + std::to_string(i); }),
      // 65,536 property names
      "MATCH (n:Person) WHERE n.id = 2 SET " +
          items(past, [](std::size_t i) { return "n.p" + std::to_string(i) + " = 1"; }),
      // 65,536 label names
      "MATCH (n:Person) WHERE n.id = 3 SET n" +
          [&] {
            std::string labels;
            for (std::size_t i = 0; i < past; ++i) labels += ":L" + std::to_string(i);
            return labels;
          }(),
  };
  for (const auto& text : statements) expect_hosts_answer(text, ResultValue(ResultValue::List{}), false);
  // Just below the widths the same shape stays resident.
  expect_hosts_answer("MATCH (n:Person) WHERE n.id = 4 SET " +
                          items(1000, [](std::size_t i) { return "n.q" + std::to_string(i) + " = 1"; }),
                      ResultValue(ResultValue::List{}));
}

// Writes that cannot apply run as the read without them under a write
// image, with no read image offered: the read family named answers, and the
// mutations (none), reads and writes, counters and rows are the host's.
// Writes that do apply, or whose target the data decides, are not rewritten.
TEST(ResidentWrites, WritesThatCannotApplyRunAsTheReadWithoutThem) {
  struct Case {
    const char* text;
    std::optional<ResidentFamily> read;  // none: not rewritten
  };
  const Case cases[] = {
      {"MATCH (n) SET n += {} RETURN n", ResidentFamily::NodePipeline},
      {"MATCH (p:Person {age: 1}) SET p += {} RETURN p AS person", ResidentFamily::NodePipeline},
      {"OPTIONAL MATCH (n:Nowhere) SET n.x = 1 RETURN n", ResidentFamily::NullableRelation},
      {"OPTIONAL MATCH (n:Person:Nowhere) SET n = {a: 1, b: null} RETURN n", ResidentFamily::NullableRelation},
      {"OPTIONAL MATCH (n:Nowhere) REMOVE n.age RETURN n", ResidentFamily::NullableRelation},
      {"MATCH (n:Person) SET n += {age: 4} RETURN n", std::nullopt},
      {"OPTIONAL MATCH (n:Senior) SET n.age = 9 RETURN n", std::nullopt},
      {"OPTIONAL MATCH (n:Nowhere) SET n:Other RETURN n", std::nullopt},
      {"MATCH (n) SET n += {} RETURN n.id AS id", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Graph g;
    auto host = g.run(c.text, false);
    ASSERT_TRUE(host) << host.error().message();
    reset_resident_route_counts_for_testing();
    auto resident = g.run(c.text, true);
    ASSERT_TRUE(resident) << resident.error().message();
    test_support::expect_same_write(*resident, *host);
    if (!c.read) continue;
    EXPECT_TRUE(resident->graph_mutations.empty());
    const auto counts = resident_route_counts_for_testing();
    for (std::size_t f = 0; f < kResidentFamilies; ++f)
      EXPECT_EQ(counts[f], f == static_cast<std::size_t>(*c.read) ? 1u : 0u) << resident_family_name(ResidentFamily(f));
  }
}

}  // namespace
}  // namespace qv::cypher::resident::mutation_compile_test

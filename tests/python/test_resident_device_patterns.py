"""Existential pattern predicates, paired predicates and pattern counts
answer on the Metal device exactly as on the host and on the CPU resident
programs, and the device takes them."""

from conftest import open_db
from resident_compare import compare_reads

# Predicates over every node and over a match's rows: one hop of each
# direction, typed and untyped, two hops, one or more hops, and NOT, AND and
# OR over them. The first read lets the device image come up.
PATTERN_READS = [
    "MATCH (p:Person) RETURN p.name",
    "MATCH (a) WHERE (a)-[:KNOWS]->() RETURN a.name",
    "MATCH (a) WHERE (a)<-[:KNOWS]-() AND NOT (a)-[*2..2]->() RETURN a.name",
    "MATCH (a:Person) WHERE (a)-[:LIKES]->() OR NOT (a)<-[:KNOWS]-() RETURN a.name",
    "MATCH (a:Person) WHERE (a)-[:KNOWS|LIKES]-() RETURN a.name ORDER BY a.name",
    "MATCH (a:Person) WHERE NOT (a)--() RETURN a.name",
    "MATCH (a:Person) WHERE (a)-[:KNOWS*]->() AND (a)<-[:LIKES]-() RETURN a.name",
    "MATCH (a:Person) WHERE (a)-[:HATES]->() RETURN a.name",
    "MATCH (a:Person) WHERE NOT (a)-[:HATES]->() RETURN count(*) AS n",
    "MATCH (a:Person)-[:KNOWS]->(b) WHERE (b)-[:KNOWS]->() RETURN a.name, b.name",
    "MATCH (a:Person)-[:KNOWS]->(b) WHERE NOT (b)-[:LIKES]->() AND (b)<-[:KNOWS]-() RETURN a.name, b.name",
    "MATCH (a:Person)--(b) WHERE (b)-[:KNOWS]-() OR (b)-[:LIKES]-() RETURN a.name, b.name",
]

# Pairs of nodes one pattern joins: one hop, two hops and paths of one or
# more hops (a cycle pairs a node with itself), each way.
PAIR_READS = [
    "MATCH (a), (b) WHERE (a)-[:KNOWS]->(b) RETURN a, b",
    "MATCH (a), (b) WHERE (a)<-[:KNOWS]-(b) RETURN a, b",
    "MATCH (a), (b) WHERE (a)-[*]-(b) RETURN a, b",
    "MATCH (a), (b) WHERE (a)-[:KNOWS*]->(b) RETURN a, b",
    "MATCH (a), (b) WHERE (a)-[:LIKES]->(b) RETURN a, b",
]

# Per-node counts of one hop: typed, untyped, over two types, a type no
# relationship has, whether any relationship either way (the self-loop met
# once), the number of nodes with a path, and a label no node has.
COUNT_READS = [
    "MATCH (a:Person) RETURN size([(a)-[:KNOWS]->() | 1]) AS c",
    "MATCH (a:Person) RETURN size([(a)-->() | 1]) AS c",
    "MATCH (a:Person) RETURN size([(a)-[:KNOWS|LIKES]->() | 1]) AS c",
    "MATCH (a:Person) RETURN size([(a)-[:HATES]->() | 1]) AS c",
    "MATCH (a:Person) RETURN a, size([(a)--() | 1]) > 0 AS linked",
    "MATCH (a:Person) RETURN count([p = (a)-[:KNOWS]->() | p]) AS c",
    "MATCH (a:Ghost) RETURN size([(a)-->() | 1]) AS c",
]


def test_pattern_predicates_answer_as_the_host_on_each_road(tmp_path):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    # A chain with a fork and a cycle, parallel relationships, a self-loop,
    # a node without relationships, and a deleted node leaving a hole in
    # the node slots.
    db.query("USE demo CREATE (:Person {name: 'Gone'})")
    db.query("USE demo UNWIND range(0, 9) AS i CREATE (:Person {name: 'p' + toString(i)})")
    db.query("USE demo MATCH (a:Person), (b:Person) WITH a, b, toInteger(substring(a.name, 1)) AS x, "
             "toInteger(substring(b.name, 1)) AS y WHERE y = x + 1 AND x < 6 OR (x = 6 AND y = 2) "
             "CREATE (a)-[:KNOWS]->(b)")
    db.query("USE demo MATCH (a:Person {name: 'p1'}), (b:Person {name: 'p2'}) CREATE (a)-[:KNOWS]->(b)")
    db.query("USE demo MATCH (a:Person {name: 'p4'}) CREATE (a)-[:LIKES]->(a)")
    db.query("USE demo MATCH (a:Person {name: 'p7'}), (b:Person {name: 'p3'}) CREATE (a)-[:LIKES]->(b)")
    db.query("USE demo MATCH (g:Person {name: 'Gone'}) DETACH DELETE g")
    reads = PATTERN_READS + PAIR_READS + COUNT_READS
    _, tallies = compare_reads(tmp_path / "db", open_db, [f"USE demo {t}" for t in reads], db=db)
    taken = {road: tally.counts for road, tally in tallies.items()}
    print("statements each family answered per road:", {road: dict(t) for road, t in taken.items()})
    assert taken["metal"]["pattern_predicate"] > 0, taken["metal"]
    assert taken["metal"]["pattern_pair_predicate"] > 0, taken["metal"]
    assert taken["metal"]["pattern_count"] > 0, taken["metal"]
    # Every predicate, pair and count the CPU programs answer, the device
    # answers too.
    for family in ("pattern_predicate", "pattern_pair_predicate", "pattern_count"):
        assert taken["metal"][family] == taken["cpu"][family], (family, taken)


# Counts of the paths a pattern comprehension projects over every node,
# beside other columns: each direction, one type and two, a node with none,
# a self-loop (once an undirected step, as the host counts it), parallel
# relationships, two hops (no relationship twice), a named path, constants
# other than 1, a projection that reads the path, and the NULL node an
# OPTIONAL MATCH leaves. Each with the host's answer:
# every road falls back to the host for these, so comparing roads alone
# would not catch a fault of the host's own.
N = "MATCH (a:Person) "
OPTIONAL_LIKES = "MATCH (a:Person) OPTIONAL MATCH (a)-[:LIKES]->(b) "
COUNT_WITH_COLUMNS = [
    (N + "RETURN a.name AS a, size([(a)-[:KNOWS]->() | 1]) AS n ORDER BY a",
     [["p0", 2], ["p1", 2], ["p2", 0], ["p3", 0]]),
    (N + "RETURN a.name AS a, size([(a)<-[:KNOWS]-() | 1]) AS n ORDER BY a",
     [["p0", 1], ["p1", 2], ["p2", 1], ["p3", 0]]),
    (N + "RETURN a.name AS a, size([(a)-[:KNOWS|LIKES]-() | 1]) AS n ORDER BY a",
     [["p0", 5], ["p1", 4], ["p2", 2], ["p3", 0]]),
    (N + "RETURN a.name AS a, size([(a)-[:LIKES]->() | 'x']) AS n, a.name + '!' AS b ORDER BY a",
     [["p0", 2, "p0!"], ["p1", 0, "p1!"], ["p2", 0, "p2!"], ["p3", 0, "p3!"]]),
    (N + "RETURN a.name AS a, [(a)-[:LIKES]->() | [1, $k]] AS l ORDER BY a",
     [["p0", [[1, 7], [1, 7]]], ["p1", []], ["p2", []], ["p3", []]]),
    (N + "RETURN a.name AS a, [(a)-[:KNOWS]->(b) | b.name] AS l ORDER BY a",
     [["p0", ["p1", "p2"]], ["p1", ["p0", "p1"]], ["p2", []], ["p3", []]]),
    (N + "RETURN a.name AS a, size([(a)-[:KNOWS]->()-[:KNOWS]->() | 1]) AS n ORDER BY a",
     [["p0", 2], ["p1", 3], ["p2", 0], ["p3", 0]]),
    (N + "RETURN a.name AS a, size([p = (a)-[:KNOWS]->() | -1]) AS n ORDER BY a",
     [["p0", 2], ["p1", 2], ["p2", 0], ["p3", 0]]),
    (N + "RETURN a.name AS a, size([(a)-[:KNOWS]->() WHERE true | 1]) AS n ORDER BY a",
     [["p0", 2], ["p1", 2], ["p2", 0], ["p3", 0]]),
    (N + "RETURN a.name AS a, size([(a)-[:KNOWS]->(b) WHERE b.name <> 'p1' | 1]) AS n ORDER BY a",
     [["p0", 1], ["p1", 1], ["p2", 0], ["p3", 0]]),
    (OPTIONAL_LIKES + "RETURN a.name AS a, b.name AS b, size([(b)-->() | 1]) AS n ORDER BY a, b",
     [["p0", "p1", 2], ["p0", "p2", 0], ["p1", None, 0], ["p2", None, 0], ["p3", None, 0]]),
    (OPTIONAL_LIKES + "RETURN a.name AS a, [(b)<-[:LIKES]-() | 2] AS l ORDER BY a, l",
     [["p0", [2]], ["p0", [2]], ["p1", []], ["p2", []], ["p3", []]]),
]

# Errors the projection raises where a path exists, and none where none
# does: the value is evaluated for the paths there are.
COUNT_ERRORS = [
    (N + "RETURN size([(a)-[:KNOWS]->() | 1 / 0]) AS n", "QueryType: division by zero"),
    (N + "WHERE a.name = 'p3' RETURN size([(a)-[:KNOWS]->() | 1 / 0]) AS n", None),
]


def _plain(value):
    """A tagged result value as the Python value it stands for."""
    if isinstance(value, list):
        return [_plain(v) for v in value]
    if isinstance(value, dict) and "type" in value:
        kind, inner = value["type"], value.get("value")
        if kind == "null":
            return None
        if kind == "integer":
            return int(inner)
        return _plain(inner)
    return value


def _pattern_count_graph(tmp_path):
    """p0 knows p1 and p2 and likes them too; p1 knows p0 and itself; p3
    has nothing."""
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    db.query("USE demo UNWIND range(0, 3) AS i CREATE (:Person {name: 'p' + toString(i)})")
    for a, r, b in [(0, "KNOWS", 1), (0, "KNOWS", 2), (0, "LIKES", 1), (0, "LIKES", 2), (1, "KNOWS", 0),
                    (1, "KNOWS", 1)]:
        db.query(f"USE demo MATCH (a:Person {{name: 'p{a}'}}), (b:Person {{name: 'p{b}'}}) CREATE (a)-[:{r}]->(b)")
    return db


def test_pattern_counts_beside_other_columns_answer_as_the_host(tmp_path):
    db = _pattern_count_graph(tmp_path)
    reads = [text for text, _ in COUNT_WITH_COLUMNS] + [text for text, _ in COUNT_ERRORS]
    host, tallies = compare_reads(tmp_path / "db", open_db, [f"USE demo {t}" for t in reads], {"k": 7}, db=db)
    print("statements each family answered per road:", {road: dict(t.counts) for road, t in tallies.items()})
    # The count family answers a count alone or a node beside a non-zero
    # test; these, beside other columns, are the host's on every road.
    for road, tally in tallies.items():
        assert tally.counts["pattern_count"] == 0, (road, dict(tally.counts))
    for (text, rows), got in zip(COUNT_WITH_COLUMNS, host):
        assert got.ok, (text, got)
        assert _plain(got.rows) == rows, (text, _plain(got.rows))
    for (text, message), got in zip(COUNT_ERRORS, host[len(COUNT_WITH_COLUMNS):]):
        if message is None:
            assert got.ok and _plain(got.rows) == [[0]], (text, got)
        else:
            assert not got.ok and message in got.message, (text, got)

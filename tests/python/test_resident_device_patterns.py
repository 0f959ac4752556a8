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

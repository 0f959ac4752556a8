"""Pattern comprehensions answer on the Metal device exactly as on the host
and on the CPU resident programs: each matched node's list of one outgoing
step, in the host's order, with its duplicates (parallel relationships),
its nulls (an end node or relationship without the property) and the empty
list of a node without such a step; their lists ordered by a key or grouped
with a count, in the CPU programs' order; per path the labelled outgoing
relationships of its nodes; and the device takes the shapes
the CPU programs run on the device's path program."""

from conftest import open_db
from resident_compare import compare_reads

# One hop from every node or from a label's nodes: typed, untyped, a type or
# label no entity has, a label on the end node, an end node's property of
# several kinds, a relationship's property, and the whole path. The first
# read lets the device image come up.
DEVICE_READS = [
    "MATCH (p:Person) RETURN p.name",
    "MATCH (a:Person) RETURN [(a)-[:KNOWS]->(b) | b.name] AS known",
    "MATCH (a) RETURN [(a)-->(b) | b.name] AS names",
    "MATCH (a:Person) RETURN [(a)-[:KNOWS]->(b) | b.age] AS ages",
    "MATCH (a:Person) RETURN [(a)-[:KNOWS]->(b) | b.score] AS scores",
    "MATCH (a:Person) RETURN [(a)-[:KNOWS]->(b) | b.tags] AS tags",
    "MATCH (a:Person) RETURN [(a)-->(b:Robot) | b.name] AS robots",
    "MATCH (a:Person) RETURN [(a)-->(b:Ghost) | b.name] AS none",
    "MATCH (a:Person) RETURN [(a)-[:HATES]->(b) | b.name] AS none",
    "MATCH (a:Person) RETURN [(a)-[r:KNOWS]->() | r.since] AS since",
    "MATCH (a) RETURN [(a)-[r]->() | r.weight] AS weights",
    "MATCH (a) RETURN [p = (a)-->() | p] AS paths",
    "MATCH (a:Person) RETURN [p = (a)-[:LIKES]->() | p] AS liked",
    "MATCH (a:Robot) RETURN [(a)-->(b) | b.name] AS names",
]

# Lists the CPU programs order or group behind the paths: the device runs
# the paths and the host orders or groups its lists as the CPU stage does.
# Ordered by an integer key with ties (`rank`), distinct keys (`age`) and a
# key no node has (every tie); grouped with a count of either node or rows
# after a one-hop MATCH, of one source's parents, typed or over a variable
# length, through a WITH.
FINISHED_READS = [
    "MATCH (a) WITH [p = (a)--() | p] AS paths, a.age AS k ORDER BY k RETURN paths",
    "MATCH (a) WITH [p = (a)--() | p] AS paths, a.rank AS k ORDER BY k RETURN paths",
    "MATCH (a) WITH [p = (a)--() | p] AS paths, a.nothing AS k ORDER BY k RETURN paths",
    "MATCH (a)-->(b) RETURN [q = (a)-->() | q] AS x, count(b) AS y",
    "MATCH (a)-[:KNOWS]->(b) RETURN [q = (a)-[:KNOWS]->() | q] AS x, count(*) AS y",
    "MATCH (a)-[:KNOWS]->(b) WITH [q = (a)-[:KNOWS]->() | q] AS x, count(a) AS y RETURN x, y",
    "MATCH (a:Person) RETURN [p = (a)-[:KNOWS]->() | p] AS paths, count(a) AS c",
    "MATCH (a) RETURN [p = (a)<--() | p] AS paths, count(*) AS c",
    "MATCH (a:Person) RETURN [p = (a)-[:KNOWS*1..2]->() | p] AS paths, count(a) AS c",
]

# Between two sources: the device runs each start's paths to any end and
# the host pairs them with the other source's nodes, in the host's order
# (either source first, the comprehension from either), to labelled ends;
# their lists grouped with a count of either source or of rows, either way,
# over a variable length.
TWO_SOURCE_READS = [
    "MATCH (a:Person), (b) RETURN [(a)-[:KNOWS]->(b) | b.name] AS known",
    "MATCH (b), (a:Person) RETURN [(a)-[:KNOWS]->(b) | b.name] AS known",
    "MATCH (b:Person), (a) RETURN [p = (a)-->(b) | p] AS paths",
    "MATCH (a:Person), (b) RETURN [p = (a)-[*]->(b) | p] AS paths, count(a) AS c",
    "MATCH (a:Person), (b:Person) RETURN [p = (a)-[:KNOWS*1..2]-(b) | p] AS paths, count(b) AS c",
    "MATCH (b:Robot), (a) WITH [p = (a)<--(b) | p] AS paths, count(*) AS c RETURN paths, c",
]

# A comprehension nested in a list over a one-hop path's nodes: per path the
# two nodes' outgoing relationships to an end label's nodes (or any), the
# outer step either way, typed or not, from a label's nodes or every node,
# with parallel relationships, a self-loop and a node without any. The
# device runs the paths and counts each node's relationships.
NESTED_READS = [
    "MATCH p = (a:Person)-->() RETURN a, [n IN nodes(p) | size([(n)-[]->(:Person) | 1])] AS c",
    "MATCH p = (a:Person)-[:KNOWS]->() RETURN a, [n IN nodes(p) | size([(n)-->(:Robot) | 'x'])] AS c",
    "MATCH p = (a)<--() RETURN a, [n IN nodes(p) | size([(n)-->() | 0])] AS c",
    "MATCH p = (x:Robot)-[:KNOWS]->() RETURN x, [m IN nodes(p) | size([(m)-->(:Person) | null])] AS counts",
    "MATCH p = (a:Person)<-[:LIKES]-() RETURN a, [n IN nodes(p) | size([(n)-->(:Person) | 1])] AS c",
]

# Refused on both resident roads: ordered by a FLOAT key; a relationship's
# property towards a named end; a terminal label no node has.
REFUSED_READS = [
    "MATCH (a), (b:Robot) RETURN [(a)-[r]->(b) | r.weight] AS weights",
    "MATCH (a:Person), (b:Ghost) RETURN [(a)-->(b) | b.name] AS none",
    "MATCH (a) WITH [p = (a)--() | p] AS paths, a.score AS k ORDER BY k RETURN paths",
]

# A source label no node has, an inner end label no node has: the host's on
# every road.
NOWHERE_READS = [
    "MATCH (a:Ghost) RETURN [(a)-->(b) | b.name] AS names",
    "MATCH p = (a:Person)-->() RETURN a, [n IN nodes(p) | size([(n)-->(:Ghost) | 1])] AS c",
]


def test_pattern_comprehensions_answer_as_the_host_on_each_road(tmp_path):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    # A chain with a fork, parallel relationships, a self-loop, a node
    # without relationships, end nodes without some properties, and a
    # deleted node leaving a hole in the node slots.
    db.query("USE demo CREATE (:Person {name: 'Gone'})")
    db.query("USE demo UNWIND range(0, 7) AS i CREATE (:Person {name: 'p' + toString(i), age: i * 10, "
             "rank: (7 - i) % 3, score: i / 4.0, tags: ['t', toString(i)]})")
    db.query("USE demo CREATE (:Robot {name: 'r0'}), (:Robot)")
    db.query("USE demo MATCH (a:Person), (b:Person) WITH a, b, toInteger(substring(a.name, 1)) AS x, "
             "toInteger(substring(b.name, 1)) AS y WHERE y = x + 1 AND x < 5 OR (x = 5 AND y = 1) "
             "CREATE (a)-[:KNOWS {since: x, weight: 0.5 * y}]->(b)")
    db.query("USE demo MATCH (a:Person {name: 'p1'}), (b:Person {name: 'p2'}) CREATE (a)-[:KNOWS]->(b)")
    db.query("USE demo MATCH (a:Person {name: 'p3'}) CREATE (a)-[:LIKES {weight: 2}]->(a)")
    db.query("USE demo MATCH (a:Person {name: 'p2'}), (r:Robot) CREATE (a)-[:LIKES]->(r)")
    db.query("USE demo MATCH (r:Robot {name: 'r0'}), (b:Person {name: 'p0'}) CREATE (r)-[:KNOWS]->(b)")
    db.query("USE demo MATCH (g:Person {name: 'Gone'}) DETACH DELETE g")
    reads = DEVICE_READS + FINISHED_READS + TWO_SOURCE_READS + NESTED_READS + REFUSED_READS + NOWHERE_READS
    host, tallies = compare_reads(tmp_path / "db", open_db, [f"USE demo {t}" for t in reads], db=db)
    for text, got in zip(reads, host):
        assert got.ok, (text, got)
    taken = {road: tally.counts for road, tally in tallies.items()}
    print("statements each family answered per road:", {road: dict(t) for road, t in taken.items()})
    comprehensions = len(DEVICE_READS) - 1 + len(FINISHED_READS) + len(TWO_SOURCE_READS) + len(NESTED_READS)
    assert taken["cpu"]["pattern_comprehension"] == comprehensions, taken["cpu"]
    assert taken["metal"]["pattern_comprehension"] == comprehensions, taken["metal"]

"""OPTIONAL MATCH chains (nullable relations) answer on the Metal device
exactly as on the host and on the CPU resident programs: which rows become
null, how many and in what order; and the device takes the shapes it runs."""

from conftest import open_db
from resident_compare import assert_same, compare_reads, on_host, on_resident

# Shapes the device runs: one optional hop each way and undirected (the
# self-loop met once), typed, over two types and a type nothing has, with
# labels at either end, a path; two optional hops (one atomic group), two
# optional clauses in a row (the second from a null source), a mandatory hop
# before an optional one, a hop back to a bound node, parallel relationships
# inside a two-hop chain, an optional node scan that finds nothing, and
# integer and float properties of nodes and relationships (null where the
# entity is).
DEVICE_READS = [
    "MATCH (a:Person) OPTIONAL MATCH (a)-[r:KNOWS]->(b) RETURN a, r, b",
    "MATCH (a:Person) OPTIONAL MATCH (a)<-[r:KNOWS]-(b) RETURN a, b",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[r]-(b) RETURN a, r, b",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS|LIKES]->(b:Person) RETURN a, b",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:HATES]->(b) RETURN a, b",
    "MATCH (a) OPTIONAL MATCH (a:Person)-[:LIKES]->(b) RETURN a, b",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b:Robot) RETURN a, b",
    "MATCH (a:Person) OPTIONAL MATCH p = (a)-[:LIKES]->(b) RETURN a, p",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(c) RETURN a, b, c",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[r1:KNOWS]->(b)-[r2:KNOWS]->(c) RETURN a, r1, b, r2, c",
    "MATCH (a:Person) OPTIONAL MATCH (a)--(b)--(c) RETURN a, b, c",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) OPTIONAL MATCH (b)-[:LIKES]->(c) RETURN a, b, c",
    "MATCH (a:Person)-[:KNOWS]->(b) OPTIONAL MATCH (b)-[:KNOWS]->(c) RETURN a, b, c",
    "MATCH (a:Person)-[:KNOWS]->(b) OPTIONAL MATCH (b)-[:KNOWS]->(a) RETURN a, b",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[r:KNOWS]->(b) RETURN a, id(b), type(r)",
    "OPTIONAL MATCH (n:Ghost) RETURN n",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) RETURN a.rank, b.rank",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[r:KNOWS]->(b) RETURN b.score, toFloat(b.rank), r.w",
    # Row filters after a MATCH stage: null tests under NOT, AND and OR,
    # one that holds for no row, and constant true and null.
    "MATCH (a:Person)-[r:KNOWS]->(b) WHERE r IS NOT NULL OPTIONAL MATCH (b)-[:KNOWS]->(c) RETURN a, b, c",
    "MATCH (a:Person)-[r:KNOWS]->(b) WHERE b IS NOT NULL AND NOT r IS NULL OPTIONAL MATCH (b)-[:KNOWS]->(c) "
    "RETURN a, c",
    "MATCH (a:Person)-[r]-(b) WHERE r IS NULL OR b IS NOT NULL OPTIONAL MATCH (b)-[s:LIKES]->(c) RETURN a, s, c",
    "MATCH (a:Person)-[r:KNOWS]->(b) WHERE NOT (r IS NULL OR b IS NULL) OPTIONAL MATCH (b)-[:KNOWS]->(c) "
    "RETURN a, b, c",
    "MATCH (a:Person) WHERE a IS NOT NULL OPTIONAL MATCH (a)-[:KNOWS]->(b) RETURN a, b",
    "MATCH (a:Person) WHERE a IS NULL OPTIONAL MATCH (a)-[:KNOWS]->(b) RETURN a, b",
    "MATCH (a:Person)-[:KNOWS]->(b) WHERE true OPTIONAL MATCH (b)-[:KNOWS]->(c) RETURN a, c",
    "MATCH (a:Person)-[:KNOWS]->(b) WHERE null OPTIONAL MATCH (b)-[:KNOWS]->(c) RETURN a, c",
    # An OPTIONAL MATCH's own WHERE judges its candidates (a row none passes
    # is null-extended), a multi-hop one its whole chains; integer
    # properties, label tests and the presence of a property in them and in
    # row filters.
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) WHERE b IS NOT NULL RETURN a, b",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[r:KNOWS]->(b) WHERE r IS NULL RETURN a, b",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) WHERE b.rank > 3 RETURN a, b",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[r]-(b) WHERE b.rank >= a.rank AND NOT b.score IS NULL RETURN a, r, b",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[r:KNOWS {w: 3}]->(b) RETURN a, b",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(c) WHERE c.rank < 5 OR b.rank = 1 RETURN a, b, c",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) WHERE b.name IS NULL RETURN a, b",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) WHERE b:Robot RETURN a, b",
    "MATCH (a:Person) OPTIONAL MATCH (a)--(b)--(c) WHERE c:Person AND NOT b:Robot AND c.rank > b.rank RETURN a, b, c",
    "MATCH (a:Person)-[:KNOWS]->(b) WHERE NOT b:Person OPTIONAL MATCH (b)-[:LIKES]->(c) RETURN a, b, c",
    "OPTIONAL MATCH (n:Person) WHERE n.rank = 42 RETURN n",
    "OPTIONAL MATCH (n:Person) WHERE n.rank = 4 OPTIONAL MATCH (n)-[:KNOWS]->(m) RETURN n, m",
    "MATCH (a:Person)-[:KNOWS]->(b) WHERE b.rank > 4 OPTIONAL MATCH (b)-[:KNOWS]->(c) RETURN a, b, c",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[r:KNOWS]->(b) WHERE r.w > 2 RETURN a, r, b",
]

# Text comparisons by their bytes in the same places: against a text on
# either side, in property maps, two texts of nodes, a relationship's text,
# an optional scan's, and a row filter's.
TEXT_READS = [
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) WHERE b.name = 'p2' RETURN a, b",
    "OPTIONAL MATCH (n:Person {name: 'p3'}) OPTIONAL MATCH (n)-[:KNOWS]->(m) RETURN n, m",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[r]-(b) WHERE b.name < a.name OR 'p5' <= b.name RETURN a, r, b",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(c) WHERE c.name <> b.name AND a.name >= 'p3' "
    "RETURN a, b, c",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[r:LIKES {tag: 'self'}]->(b) RETURN a, b",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[r]->(b) WHERE r.tag > 'r' OR NOT b.name = 'p4' RETURN a, r, b",
    "OPTIONAL MATCH (n:Robot) WHERE n.name = 'r0' RETURN n",
    "OPTIONAL MATCH (n:Person) WHERE n.name = 'nobody' OPTIONAL MATCH (n)-[:KNOWS]->(m) RETURN n, m",
    "MATCH (a:Person)-[:KNOWS]->(b) WHERE b.name > 'p4' OPTIONAL MATCH (b)-[:KNOWS]->(c) RETURN a, b, c",
]

# WITH scopes between the clauses: a stable LIMIT (also of no rows) of the
# scan, of an optional hop's rows (null ones among them) and of a mandatory
# hop's, a renaming, and a scope's own WHERE.
SCOPE_READS = [
    "MATCH (a:Person) WITH a LIMIT 3 OPTIONAL MATCH (a)-->(b) RETURN a, b",
    "MATCH (a:Person) WITH a LIMIT 0 OPTIONAL MATCH (a)-->(b) RETURN a, b",
    "MATCH (a:Person) WITH a AS x OPTIONAL MATCH (x)-[:LIKES]->(y) RETURN x, y",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[r:KNOWS]->(b) WITH a, r, b LIMIT 5 OPTIONAL MATCH (b)-[s]-(c) "
    "RETURN a, r, b, s, c",
    "MATCH (a:Person)-[:KNOWS]->(b) WITH b LIMIT 4 OPTIONAL MATCH (b)-[:KNOWS]->(c) RETURN b, c",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) WITH a, b WHERE b.name > 'p3' OR b IS NULL "
    "OPTIONAL MATCH (b)-[:KNOWS]->(c) RETURN a, b, c",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) WITH b, a WHERE b.rank > a.rank RETURN a, b",
]

# Shapes the device refuses and the host answers: a node's text compared
# with a relationship's, and text properties (with ordering over them).
HOST_READS = [
    "MATCH (a:Person) OPTIONAL MATCH (a)-[r]->(b) WHERE b.name = r.tag RETURN a, b",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) RETURN a.name, b.name ORDER BY a.name, b.name",
]


def build(db):
    db.query("CREATE PROJECT demo")
    # A chain with a fork and a cycle, parallel relationships, a self-loop,
    # a node without relationships, a node of another label, and a deleted
    # node leaving a hole in the node slots.
    db.query("USE demo CREATE (:Person {name: 'Gone'})")
    db.query("USE demo UNWIND range(0, 9) AS i CREATE (:Person {name: 'p' + toString(i), rank: i})")
    db.query("USE demo CREATE (:Robot {name: 'r0'})")
    db.query("USE demo MATCH (a:Person), (b:Person) WITH a, b, toInteger(substring(a.name, 1)) AS x, "
             "toInteger(substring(b.name, 1)) AS y WHERE y = x + 1 AND x < 6 OR (x = 6 AND y = 2) "
             "CREATE (a)-[:KNOWS]->(b)")
    db.query("USE demo MATCH (a:Person {name: 'p1'}), (b:Person {name: 'p2'}) CREATE (a)-[:KNOWS]->(b)")
    db.query("USE demo MATCH (a:Person {name: 'p4'}) CREATE (a)-[:LIKES]->(a)")
    db.query("USE demo MATCH (a:Person {name: 'p7'}), (b:Person {name: 'p3'}) CREATE (a)-[:LIKES]->(b)")
    db.query("USE demo MATCH (a:Person {name: 'p8'}), (b:Robot) CREATE (a)-[:KNOWS]->(b)")
    db.query("USE demo MATCH (g:Person {name: 'Gone'}) DETACH DELETE g")
    db.query("USE demo MATCH (a:Person) WHERE a.rank % 3 <> 1 SET a.score = a.rank * 0.5")
    db.query("USE demo MATCH (a:Person)-[r:KNOWS]->() WHERE a.rank <> 2 SET r.w = a.rank")
    db.query("USE demo MATCH (a)-[r:LIKES]->(b) SET r.tag = CASE WHEN a = b THEN 'self' ELSE 'other' END")


def test_optional_match_answers_as_the_host_on_each_road(tmp_path):
    db = open_db(tmp_path / "db")
    build(db)
    reads = ["MATCH (p:Person) RETURN p.name"] + DEVICE_READS + TEXT_READS + SCOPE_READS + HOST_READS
    _, tallies = compare_reads(tmp_path / "db", open_db, [f"USE demo {t}" for t in reads], db=db)
    taken = {road: tally.counts for road, tally in tallies.items()}
    print("statements each family answered per road:", {road: dict(t) for road, t in taken.items()})
    # The device answers every device shape; the CPU programs also answer
    # the filters and text properties the device refuses (with the device
    # chosen those go to the host or another family).
    device = len(DEVICE_READS) + len(TEXT_READS) + len(SCOPE_READS)
    assert taken["metal"]["nullable_relation"] == device, taken["metal"]
    assert taken["cpu"]["nullable_relation"] > device, taken["cpu"]


def test_optional_match_over_a_patched_image_answers_as_the_host(tmp_path):
    # Relationships added and removed while the device image is up: each
    # write patches the image, whose adjacency rows then join later slots to
    # earlier nodes and leave holes; texts set after it came up, a new one
    # and one another node already holds, and one removed; every read is the
    # host's on the same database, and the device takes it.
    db = open_db(tmp_path / "db", device="metal")
    try:
        build(db)
        reads = DEVICE_READS[:4] + DEVICE_READS[8:12] + TEXT_READS + SCOPE_READS[3:]
        on_resident(db, "USE demo MATCH (p:Person) RETURN p.name")
        db.query("USE demo MATCH (a:Person {name: 'p9'}), (b:Person {name: 'p0'}) CREATE (a)-[:KNOWS]->(b)")
        db.query("USE demo MATCH (a:Person {name: 'p3'}), (b:Person {name: 'p0'}) CREATE (a)-[:KNOWS]->(b)")
        db.query("USE demo MATCH (a:Person {name: 'p3'})-[r:KNOWS]->(b:Person {name: 'p4'}) DELETE r")
        db.query("USE demo MATCH (a:Person {name: 'p0'}), (b:Person {name: 'p5'}) CREATE (b)-[:KNOWS]->(a)")
        db.query("USE demo MATCH (a:Person {name: 'p6'}) SET a.name = 'p2'")
        db.query("USE demo MATCH (a:Person {name: 'p1'}) SET a.name = 'p10'")
        db.query("USE demo MATCH (a:Person {name: 'p7'}) REMOVE a.name")
        db.query("USE demo MATCH (a:Person {name: 'p3'})-[r:KNOWS]->() SET r.tag = 'zz'")
        taken = 0
        for text in reads:
            host = on_host(db, f"USE demo {text}")
            got, families = on_resident(db, f"USE demo {text}")
            assert_same(host, got, text, "metal")
            taken += families.get("nullable_relation", 0)
        assert taken == len(reads), taken
    finally:
        db.close()

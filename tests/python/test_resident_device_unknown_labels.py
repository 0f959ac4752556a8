"""Label tests of a label the catalog does not know answer on the Metal
device as on the host and on the CPU resident programs: the label is on no
node, so the test is FALSE on every row (NOT of it TRUE), alone, beside
other tests, of a hop's end and under a grouping. Each read names the
family that answers it on each road; None: the host answers on both (an
unknown start label, a null test of the label test)."""

from conftest import open_db
from resident_compare import RESIDENT_ROADS, assert_same, on_host, on_resident

# (statement, the family that answers it on both resident roads)
UNKNOWN_LABEL_READS = [
    ("MATCH (p) WHERE p:Unknown RETURN p.name", "node_pipeline"),
    ("MATCH (p) WHERE p:Unknown OR p.born > 1800 RETURN p.name", "node_pipeline"),
    ("MATCH (p) WHERE NOT p:Unknown RETURN p.name", "node_pipeline"),
    ("MATCH (p) WHERE p:Person:Unknown RETURN p.name", "node_pipeline"),
    ("MATCH (p:Person) WHERE p:Unknown AND p.born > 1 RETURN p.name", "node_pipeline"),
    ("MATCH (a)-[:KNOWS]->(b) WHERE b:Unknown RETURN a.name", "node_pipeline"),
    ("MATCH (a)-[:KNOWS]->(b) WHERE a:Unknown OR b.born > 1795 RETURN a.name, b.name", "node_pipeline"),
    ("MATCH (a)-[:KNOWS]->(b) WHERE NOT b:Unknown AND NOT a:Unknown RETURN a.name, b.name", "node_pipeline"),
    ("MATCH (p) WHERE p:Unknown RETURN p.name ORDER BY p.name LIMIT 1", "node_pipeline"),
    ("MATCH (p) WHERE p:Unknown RETURN count(*) AS c", "grouping"),
    ("MATCH (p:Nothing) RETURN p.name", None),
    ("MATCH (p) WHERE p:Unknown IS NULL RETURN p.name", None),
]


def test_unknown_labels_answer_as_the_host_on_every_road(tmp_path):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    db.query("USE demo CREATE (:Person {name: 'Ada', born: 1815})-[:KNOWS]->(:Person:Retired {name: 'Charles', "
             "born: 1791})-[:KNOWS]->(:Person {name: 'Mary', born: 1797})-[:KNOWS]->(:City {name: 'X'})")
    db.close()
    for road in RESIDENT_ROADS:
        db = open_db(tmp_path / "db", device=road)
        try:
            for text, family in UNKNOWN_LABEL_READS:
                host = on_host(db, f"USE demo {text}")
                got, taken = on_resident(db, f"USE demo {text}")
                assert got.ok, (text, got)
                assert_same(host, got, text, road)
                assert dict(taken) == ({family: 1} if family else {}), (road, text, dict(taken))
        finally:
            db.close()

"""Property reads of a group's entity after a segmented aggregate, gathered
on the Metal device from the image's columns: texts (the empty one,
non-ASCII ones), integers, floats (NaN, infinities, both zeros), a property
some entities lack and one no entity holds, of nodes and relationships,
then ordered, filtered and picked; the answers are the host's and the CPU
road's, over the graph as written and after writes the image takes as
deltas, and the device takes every one."""

from conftest import open_db
from resident_compare import assert_same, compare_reads, on_host, on_resident

READS = [
    "MATCH (a:P)-[:R]->(b) WITH a, count(*) AS c RETURN a.t AS t, c ORDER BY c DESC, t",
    "MATCH (a:P)-[:R]->(b) WITH a, count(*) AS c RETURN a.v AS v, c ORDER BY v, c",
    "MATCH (a)-[:R]->(b) WITH b AS k, max(a.v) AS m RETURN k.f AS f, m",
    "MATCH (a:P)-[:R]->(b) WITH b, sum(a.v) AS s RETURN b.t AS t, b.v AS v, s ORDER BY s DESC, v LIMIT 7",
    "MATCH (a:P)-[r:R]->(b) WITH r, count(*) AS c RETURN r.w AS w, r.note AS note, c ORDER BY w",
    "MATCH (a:P)-[:R]->(b) WITH a, count(*) AS c RETURN a.nope AS x, a.t AS t, c ORDER BY t",
    "MATCH (a:P)-[:R]->(b) WITH a, count(*) AS c WHERE c > 1 RETURN a.t AS t, c ORDER BY t DESC",
]

GRAPH = [
    "UNWIND range(0, 89) AS i CREATE (:P {i: i, v: i * 37 % 101 - 50, "
    "t: CASE i % 5 WHEN 0 THEN '' WHEN 1 THEN '\u00e9t\u00e9' WHEN 2 THEN 'Z' WHEN 3 THEN 'a' + toString(i) END, "
    "f: toFloat(i) / 4.0 - 3.3})",
    "WITH [0.0 / 0.0, 1.0 / 0.0, -1.0 / 0.0, -0.0, 0.0] AS specials UNWIND range(0, 4) AS j "
    "MATCH (n:P) WHERE n.i = j * 7 SET n.f = specials[j]",
    "MATCH (n:P) WHERE n.i % 6 = 0 REMOVE n.v",
    "MATCH (a:P), (b:P) WHERE b.i = (a.i * 7 + 3) % 90 OR b.i = (a.i + 11) % 90 "
    "CREATE (a)-[:R {w: a.i * 3 % 17, note: CASE WHEN a.i % 4 = 0 THEN 'n' + toString(a.i % 3) END}]->(b)",
]


def build(db):
    db.query("CREATE PROJECT demo")
    for statement in GRAPH:
        db.query(f"USE demo {statement}")


def test_property_reads_after_the_aggregate_answer_as_the_cpu_road(tmp_path):
    db = open_db(tmp_path / "db")
    build(db)
    host, tallies = compare_reads(tmp_path / "db", open_db, [f"USE demo {t}" for t in READS], db=db)
    for text, answer in zip(READS, host):
        assert answer.ok, (text, answer)
        assert answer.rows, text
    texts = {c.get("value") for row in host[0].rows for c in row if c.get("type") == "string"}
    assert {"", "\u00e9t\u00e9", "Z"} <= texts, texts
    assert any(row[0] == {"type": "null"} or row[0].get("value") is None for row in host[1].rows), host[1].rows[:3]
    floats = [row[0].get("value") for row in host[2].rows]
    assert any("nan" in repr(v).lower() for v in floats), floats
    assert all(row[0].get("value") is None for row in host[5].rows), host[5].rows[:3]
    taken = {road: tally.counts for road, tally in tallies.items()}
    print("statements each family answered per road:", {road: dict(t) for road, t in taken.items()})
    assert taken["cpu"]["segmented_aggregation"] == len(READS), taken
    assert taken["metal"]["segmented_aggregation"] == len(READS), taken


# Writes the image takes while it is up: a text new to the dictionary, one
# another node holds, a value removed, a float set; each read is the
# host's, and the device takes it.
WRITES = [
    "MATCH (n:P) WHERE n.i % 7 = 1 SET n.t = '\u00fcber'",
    "MATCH (n:P) WHERE n.i % 11 = 2 SET n.t = 'Z'",
    "MATCH (n:P) WHERE n.i % 13 = 3 REMOVE n.t",
    "MATCH (n:P) WHERE n.i % 3 = 0 SET n.f = -0.0, n.v = 9",
]


def test_property_reads_follow_writes_on_the_device(tmp_path):
    db = open_db(tmp_path / "db", device="metal")
    try:
        build(db)
        on_resident(db, f"USE demo {READS[0]}")
        texts = set()
        for write in WRITES:
            db.query(f"USE demo {write}")
            for text in READS[:4]:
                host = on_host(db, f"USE demo {text}")
                got, families = on_resident(db, f"USE demo {text}")
                assert_same(host, got, text, "metal")
                assert families.get("segmented_aggregation", 0) == 1, (write, text, families)
                texts |= {c.get("value") for row in host.rows for c in row if c.get("type") == "string"}
        assert "\u00fcber" in texts, texts
    finally:
        db.close()

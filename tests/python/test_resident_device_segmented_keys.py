"""UNWIND keys(n) before the aggregate, with the property keys each entity
holds read on the Metal device: the distinct keys of nodes and of
relationships answer as on the host and on the CPU resident programs, in
the CPU road's order (the order keys first appear: entity after entity,
each one's keys in ascending byte order of their names), over the graph as
written and after writes the image takes as deltas; and the device takes
the shapes it runs."""

import pytest

from conftest import open_db
from resident_compare import assert_same, compare_reads, on_host, on_resident

READS = [
    "MATCH (n) UNWIND keys(n) AS k RETURN DISTINCT k",
    "MATCH (n) UNWIND KEYS(n) AS key RETURN DISTINCT key AS name",
    "MATCH ()-[r:T]-() UNWIND keys(r) AS k RETURN DISTINCT k",
    "MATCH ()-[r:Missing]-() UNWIND keys(r) AS k RETURN DISTINCT k",
]

# Graphs the keys are read over. Names that sort apart by their bytes
# (upper case before lower, non-ASCII last, a prefix before its
# extensions), entities holding none, some or all keys, keys whose values
# are texts, integers, floats, truth values, lists and temporal values, and
# relationships of one type with their own keys; the device reads the
# presence of every one of these. Every entity is stamped with its creation
# time unless it is given a null one; the first node holds only that and
# `i`, so the keys first appear out of byte order.
GRAPHS = {
    "kinds": "UNWIND range(0, 199) AS i CREATE (a:P {i: i}) "
             "SET a.b = CASE WHEN i % 3 = 1 THEN 'x' END, a.B = CASE WHEN i % 5 = 2 THEN i * 0.5 END, "
             "a.ab = CASE WHEN i % 7 = 3 THEN true END, a.`\u00e9t\u00e9` = CASE WHEN i % 11 = 4 THEN [i] END, "
             "a.`a b` = CASE WHEN i % 13 = 5 THEN date('2020-01-01') END "
             "CREATE (a)-[:T {w: CASE WHEN i % 2 = 1 THEN i END, Z: CASE WHEN i % 9 = 2 THEN 'z' END}]->(:Q)",
    "bare": "CREATE (:P {created_at: null}), (:P {created_at: null})-[:T {created_at: null}]->(:P {created_at: null}), "
            "(:Q {only: 1, created_at: null})",
    # One property holding integers and texts: its presence is not a typed
    # column's, so the device leaves the node reads to the host.
    "mixed": "CREATE (:P {m: 1, created_at: null}), (:P {m: 'x', n: 2, created_at: null})-[:T {created_at: null}]->"
             "(:P {created_at: null})",
}
# Per graph, the reads the device takes.
DEVICE_TAKES = {"kinds": len(READS), "bare": len(READS), "mixed": 2}


@pytest.mark.parametrize("graph", sorted(GRAPHS))
def test_distinct_keys_answer_as_the_cpu_road_on_the_device(tmp_path, graph):
    path = tmp_path / graph
    db = open_db(path)
    db.query("CREATE PROJECT demo")
    db.query(f"USE demo {GRAPHS[graph]}")
    host, tallies = compare_reads(path, open_db, [f"USE demo {t}" for t in READS], db=db, ordered=True)
    for text, answer in zip(READS, host):
        assert answer.ok, (text, answer)
    keys = [row[0]["value"] for row in host[0].rows]
    if graph == "kinds":
        assert keys[:2] == ["created_at", "i"], keys
        assert sorted(keys) == ["B", "a b", "ab", "b", "created_at", "i", "\u00e9t\u00e9"], keys
        assert keys != sorted(keys), keys
        assert sorted(row[0]["value"] for row in host[2].rows) == ["Z", "created_at", "w"], host[2]
    elif graph == "bare":
        assert keys == ["only"], keys
        assert host[2].rows == [], host[2]
    else:
        assert keys == ["m", "n"], keys
    assert host[3].rows == [], host[3]
    taken = {road: tally.counts for road, tally in tallies.items()}
    print(graph, "statements each family answered per road:", {road: dict(t) for road, t in taken.items()})
    assert taken["cpu"]["segmented_aggregation"] == len(READS), taken
    assert taken["metal"]["segmented_aggregation"] == DEVICE_TAKES[graph], taken


# Writes the image takes while it is up: a key new to the catalog, a key
# removed from every entity that held it, a key set to null on some, and
# keys of an entity created since; each read is the host's and the device's
# alike, and the device takes it.
WRITES = [
    "MATCH (n:P) WHERE n.i = 4 SET n.fresh = 1",
    "MATCH (n:P) REMOVE n.ab",
    "MATCH (n:P) WHERE n.i % 2 = 1 SET n.b = null",
    "CREATE (:R {late: 'x', A: 2})",
    "MATCH ()-[r:T]->() WHERE r.w = 5 SET r.extra = 'e'",
]


def test_distinct_keys_follow_writes_on_the_device(tmp_path):
    db = open_db(tmp_path / "db", device="metal")
    try:
        db.query("CREATE PROJECT demo")
        db.query(f"USE demo {GRAPHS['kinds']}")
        on_resident(db, f"USE demo {READS[0]}")
        seen = []
        for write in WRITES:
            db.query(f"USE demo {write}")
            for text in READS[:3]:
                host = on_host(db, f"USE demo {text}", ordered=True)
                got, families = on_resident(db, f"USE demo {text}", ordered=True)
                assert_same(host, got, text, "metal")
                assert families.get("segmented_aggregation", 0) == 1, (write, text, families)
                seen.append([row[0]["value"] for row in host.rows])
        assert "fresh" in seen[0] and "ab" not in seen[3] and "late" in seen[9] and "extra" in seen[14], seen
    finally:
        db.close()

"""Undirected hops, and paths that reach a node by several relationships,
answer in the host's order on the resident route: the host lists a start's
paths by their nodes, then by their relationships (an undirected self-loop
once), so rows cut by SKIP or LIMIT without ORDER BY, collect() lists, float
aggregates and writes along such paths are the host's."""

import pytest

from conftest import open_db
from resident_compare import assert_same, on_host, on_resident, wait_for_publication
from resident_writes import compare_routes

# Relationships in id order, outgoing and incoming interleaved at node 0,
# both ways between 0 and 1 and 1 and 2, two self-loops and two parallel
# relationships 0 -> 1.
PAIRS = [(0, 1), (2, 0), (0, 0), (3, 0), (0, 2), (1, 0), (4, 0), (0, 3), (2, 1), (1, 2), (0, 1), (2, 2)]
SETUP = [
    ("UNWIND range(0, 4) AS i CREATE (:N {id: i, f: [0.1, 1e16, -0.0, 3.3, -1e16][i], g: [1, 7, 4, 9, 2][i]})", None),
    ("UNWIND $pairs AS p MATCH (a:N {id: p[0]}), (b:N {id: p[1]}) CREATE (a)-[:R {w: 10 * p[0] + p[1]}]->(b)",
     {"pairs": [list(p) for p in PAIRS]}),
]

READS = [
    ("MATCH (a:N)-[r:R]-(b) RETURN a.id, b.id, id(r) LIMIT 9", "node_pipeline"),
    ("MATCH (a:N)-[:R]-(b) RETURN a.id, b.id SKIP 4 LIMIT 6", "node_pipeline"),
    ("MATCH (a:N)-[:R]-(b) WITH a, b SKIP 3 LIMIT 5 RETURN a.id, b.id", "node_pipeline"),
    ("MATCH (a:N {id: 2})-[r]-(b) RETURN r, b", "node_pipeline"),
    ("MATCH (a:N) OPTIONAL MATCH (a)-[:R]-(b) RETURN a.id, b.id LIMIT 8", "node_pipeline"),
    ("MATCH (a:N)-[r:R]-(b)-[s:R]-(c) RETURN a.id, id(r), id(s), c.id LIMIT 20", "node_pipeline"),
    ("MATCH (a:N)-[r:R]->(b)-[s:R]->(c) RETURN a.id, id(r), id(s), c.id", "node_pipeline"),
    ("MATCH (a:N)-[r:R]-(b)<-[s:R]-(c) RETURN a.id, id(r), id(s), c.id LIMIT 15", "node_pipeline"),
    ("MATCH (a:N)-[:R]-(b) RETURN collect(b.id) AS ids", "segmented_aggregation"),
    ("MATCH (a:N)-[r:R]-(b) RETURN a.id, collect(r.w) AS ws", "segmented_aggregation"),
    ("MATCH (a:N)-[:R]-(b)-[:R]-(c) RETURN collect(c.id) AS ids", "segmented_aggregation"),
    ("MATCH (a:N)-[:R]-(b) RETURN a.id, sum(b.f) AS s, stdevp(b.f) AS p, avg(b.g) AS m, stdev(b.g) AS d",
     "grouping"),
    ("MATCH (a:N)-[:R]-(b)-[:R]-(c) RETURN a.id, sum(c.f) AS s, variance(c.f) AS v", "grouping"),
    ("MATCH (a:N {id: 1})-[:R*1..2]-(b) RETURN b.id LIMIT 7", "variable_path"),
]


def _compare_reads(path, setup, reads, reopen):
    db = open_db(path)
    try:
        db.query("CREATE PROJECT demo")
        for text, params in setup:
            db.query(f"USE demo {text}", parameters=params)
        if reopen:
            db.close()
            db = open_db(path)
        else:
            wait_for_publication()
        for text, family in reads:
            # Rows in their order: no ORDER BY, yet one answer.
            host = on_host(db, f"USE demo {text}", ordered=True)
            assert host.ok, (text, host)
            resident, taken = on_resident(db, f"USE demo {text}", ordered=True)
            assert_same(host, resident, text)
            assert taken[family] == 1, text
    finally:
        db.close()


@pytest.mark.parametrize("reopen", [True, False], ids=["reopened", "rebuilt"])
def test_reads_along_undirected_hops_answer_in_the_hosts_order(tmp_path, reopen):
    _compare_reads(tmp_path / "db", SETUP, READS, reopen)


def test_writes_along_undirected_hops_agree_with_the_host(tmp_path):
    compare_routes(tmp_path / "db", SETUP, [
        ("MATCH (a:N {id: 0})-[r:R]-(b) SET b.seen = true RETURN b.id, r.w", None, True),
        ("MATCH (a:N {id: 0})-[r:R]-(b) SET r.x = 2 RETURN b.id LIMIT 5", None, True),
        ("MATCH (a:N)-[:R]-(b)-[s:R]-(c) WHERE a.id = 1 SET s.y = 1 RETURN s.w, c.id", None, True),
        # A relationship added since the image: the node's rows come from the overlay.
        ("MATCH (a:N {id: 3}), (b:N {id: 0}) CREATE (a)-[:R {w: 99}]->(b)", None, None),
        ("MATCH (a:N {id: 0})-[r:R]-(b) RETURN b.id, r.w LIMIT 8", None, None),
        ("MATCH (a:N {id: 0})-[r:R]-(b) SET b.last = true RETURN b.id, r.w", None, True),
    ], "mutation")
    compare_routes(tmp_path / "delete", SETUP, [
        ("MATCH (a:N {id: 1})-[r:R]-(b) DELETE r", None, True),
        ("MATCH (a:N {id: 2})-[r:R]-(b) DELETE r", None, True),
    ], "delete")


# Relationships of another type beside R, and some of each deleted: a hop's
# type list and the deleted rows decide which relationships it follows, from
# a reopened image's base rows and from the changes of a rebuilt one.
MIXED_SETUP = SETUP + [
    ("UNWIND $pairs AS p MATCH (a:N {id: p[0]}), (b:N {id: p[1]}) CREATE (a)-[:S {w: p[0] - p[1]}]->(b)",
     {"pairs": [[1, 0], [0, 4], [4, 4], [2, 3], [0, 1]]}),
    ("MATCH ()-[r]->() WHERE r.w IN [1, 20, 4, -3] DELETE r", None),
]
MIXED_READS = [
    ("MATCH (a:N)-[r:R]-(b) RETURN a.id, b.id, id(r)", "node_pipeline"),
    ("MATCH (a:N)-[r:S]-(b) RETURN a.id, b.id, id(r)", "node_pipeline"),
    ("MATCH (a:N)-[r:R|S]-(b) RETURN a.id, b.id, id(r)", "node_pipeline"),
    ("MATCH (a:N)-[r]-(b)-[s:S]-(c) RETURN a.id, id(r), id(s), c.id", "node_pipeline"),
    ("MATCH (a:N {id: 0})<-[r]-(b) RETURN b.id, id(r)", "node_pipeline"),
]


@pytest.mark.parametrize("reopen", [True, False], ids=["reopened", "rebuilt"])
def test_hops_follow_only_visible_relationships_of_their_types(tmp_path, reopen):
    _compare_reads(tmp_path / "db", MIXED_SETUP, MIXED_READS, reopen)

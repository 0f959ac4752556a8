"""Variable-length paths from a selection of starts, on a graph with more
node rows than a small device's row budget: the device holds only the
trails its start rows can make, so it answers them as the host and the CPU
programs do; what it cannot hold it declines, and the host answers it."""

import functools

import pytest

from conftest import open_db
from resident_compare import RESIDENT_ROADS, assert_same, decline_counts, on_host, on_resident

# Device scratch for some thousand rows at the device's bytes a row, below
# the graph's node rows.
SMALL_DEVICE = {"device_memory_limit_bytes": 256 << 20, "device_reserved_bytes": 0}
PERSONS = 20_000
POSTS = 2_000

BOTH = {"cpu": "variable_path", "metal": "variable_path"}
# The device cannot hold these trails: it declines with `budget`.
CPU_ONLY = {"cpu": "variable_path", "metal": None}
# A count the path rows alone cannot give (distinct ends, a property, a
# filter on the end, a column beside it, nulls OPTIONAL adds): no resident
# family answers, whatever the reason it declines.
HOST = {"cpu": "host", "metal": "host"}

# Starts by label (one person in 1,000), by an indexed key, each way, with
# and without types, from zero hops, to a labelled end, two segments,
# OPTIONAL, the paths themselves and their lengths, whole node rows; each with the family
# that answers it per road.
READS = [
    ("MATCH (a:Start)-[:KNOWS*1..2]->(b) RETURN count(*) AS n", BOTH),
    ("MATCH (a:Start)-[:KNOWS*1..3]->(b) RETURN count(*) AS n", BOTH),
    ("MATCH (a:Start)-[*1..3]-(b) RETURN count(*) AS n", BOTH),
    ("MATCH (a:Start)-[:KNOWS*1..2]->(b) RETURN a.id AS a, b.id AS b", BOTH),
    ("MATCH (a:Start)<-[:KNOWS*2..2]-(b) RETURN a.id AS a, b.id AS b", BOTH),
    ("MATCH (a:Start)-[*0..2]->(b:Start) RETURN a.id AS a, b.id AS b", BOTH),
    ("MATCH (a:Start)-[:KNOWS*1..2]->(b)-[:LIKES*1..1]->(c) RETURN a.id AS a, c.id AS c", BOTH),
    ("MATCH p = (a:Start)-[:KNOWS*1..3]->(b) RETURN a.id AS a, length(p) AS hops", BOTH),
    ("MATCH p = (a:Start)-[:KNOWS*1..2]->(b) RETURN p", BOTH),
    ("MATCH (a:Person {id: 7})-[:KNOWS*1..3]->(b) RETURN b.id AS b", BOTH),
    ("MATCH (a:Start) OPTIONAL MATCH (a)-[:LIKES*1..2]->(b) RETURN a.id AS a, b.id AS b", BOTH),
    # A count publishes one row: its trails are held to the program's
    # scratch, not to the device's row budget; their rows are not.
    ("MATCH (a:Start)-[*1..4]-(b) RETURN count(*) AS n", BOTH),
    ("MATCH (a:Start)-[*1..4]-(b) RETURN a.id AS a, b.id AS b", CPU_ONLY),
    ("MATCH (a:Start)-[*1..5]-(b) RETURN count(*) AS n", CPU_ONLY),
    ("MATCH (a:Person)-[:KNOWS*1..1]->(b) RETURN count(*) AS n", BOTH),
    ("MATCH (a:Person)-[:KNOWS*1..1]->(b) RETURN b.id AS b", CPU_ONLY),
]

# Counts of the paths from the starts: what counts one per path row, and
# what reads more of the row than that.
COUNTS = [
    ("MATCH (a:Start)-[:KNOWS*1..2]->(b) RETURN count(b) AS n", BOTH),
    ("MATCH p = (a:Start)-[:KNOWS*1..3]->(b) RETURN count(p) AS n", BOTH),
    ("MATCH (a:Start)-[:KNOWS*1..2]->(b:Start) RETURN count(*) AS n", BOTH),
    ("MATCH (a:Start)-[:KNOWS*0..2]->(b) RETURN count(*) AS n", BOTH),
    ("MATCH (a:Start)-[:LIKES*0..1]-(b) RETURN count(*) AS n", BOTH),
    ("MATCH (a:Start) OPTIONAL MATCH (a)-[:LIKES*1..2]->(b) RETURN count(*) AS n", BOTH),
    ("MATCH (a:Start) OPTIONAL MATCH (a)-[:LIKES*1..2]->(b) RETURN count(b) AS n", HOST),
    ("MATCH (a:Start)-[:KNOWS*1..3]->(b) RETURN count(DISTINCT b) AS n", HOST),
    ("MATCH (a:Start)-[:KNOWS*1..2]->(b) RETURN count(b.age) AS n", HOST),
    ("MATCH (a:Start)-[:KNOWS*1..2]->(b) WHERE b.id % 2 = 0 RETURN count(*) AS n", HOST),
    ("MATCH (a:Start)-[:KNOWS*1..2]->(b) RETURN count(*) AS n, count(b) AS m", HOST),
    ("MATCH (a:Start)-[:KNOWS*1..2]->(b) RETURN a.id AS a, count(*) AS n", HOST),
]

# Past the statement's own row budget: the host's error on every road.
ERRORS = [
    "MATCH (a:Start)-[:KNOWS*1..2]->(b) UNWIND range(1, 5000000000) AS x RETURN count(*) AS n",
    "MATCH (a:Start)-[:KNOWS*1..2]->(b) RETURN size(range(1, 5000000000)) AS n",
]


@pytest.fixture(scope="module")
def graph(tmp_path_factory):
    path = tmp_path_factory.mktemp("path_starts") / "db"
    db = open_db(path, device="cpu", budgets=SMALL_DEVICE)
    try:
        db.query("CREATE PROJECT s")
        db.query(f"USE s UNWIND range(0, {PERSONS - 1}) AS i CREATE (:Person {{id: i}})")
        db.query(f"USE s UNWIND range(0, {POSTS - 1}) AS i CREATE (:Post {{id: i}})")
        db.query("USE s CREATE INDEX person_id FOR (p:Person) ON (p.id)")
        db.query("USE s CREATE INDEX post_id FOR (q:Post) ON (q.id)")
        # Four KNOWS a person to scattered persons (self-loops and parallel
        # relationships among them); a LIKES from two persons in three.
        db.query(f"USE s UNWIND range(0, {4 * PERSONS - 1}) AS i MATCH (a:Person {{id: i / 4}}), "
                 f"(b:Person {{id: (i * 7919) % {PERSONS}}}) CREATE (a)-[:KNOWS]->(b)")
        db.query(f"USE s UNWIND range(0, {PERSONS - 1}) AS i WITH i WHERE i % 3 <> 0 "
                 f"MATCH (a:Person {{id: i}}), (q:Post {{id: (i * 31) % {POSTS}}}) CREATE (a)-[:LIKES]->(q)")
        db.query("USE s MATCH (a:Person) WHERE a.id % 1000 = 0 SET a:Start")
    finally:
        db.close()
    return path


def answers_as_the_table_gives(path, road, reads, errors=()):
    db = open_db(path, device=road, budgets=SMALL_DEVICE)
    try:
        for text, families in reads:
            text = f"USE s {text}"
            host = on_host(db, text)
            budget = decline_counts().get("variable_path", {}).get("budget", 0)
            got, taken = on_resident(db, text)
            assert got.ok, (text, got)
            assert_same(host, got, text, road)
            expected = families[road]
            if expected == "host":
                assert dict(taken) == {}, (road, text, dict(taken))
                continue
            assert dict(taken) == ({expected: 1} if expected else {}), (road, text, dict(taken))
            if not expected:
                assert decline_counts()["variable_path"]["budget"] == budget + 1, (road, text)
        for text in errors:
            text = f"USE s {text}"
            host = on_host(db, text)
            assert not host.ok and "row budget" in host.message, (text, host)
            got, _ = on_resident(db, text)
            assert_same(host, got, text, road)
    finally:
        db.close()


@pytest.mark.parametrize("road", RESIDENT_ROADS)
def test_paths_from_starts_answer_on_the_road_the_table_gives(graph, road):
    answers_as_the_table_gives(graph, road, READS, ERRORS)


@pytest.mark.parametrize("road", RESIDENT_ROADS)
def test_counts_of_paths_from_starts_answer_on_the_road_the_table_gives(graph, road):
    answers_as_the_table_gives(graph, road, COUNTS)


# A hub: every person KNOWS it, so a hop into it or either way may branch
# by thousands, a hop out of a person by one. The trails a hop makes are
# bounded by the degree in its own direction.
HUB_PERSONS = 3_000
HUB_READS = [
    ("MATCH (a:Start)-[:KNOWS*1..3]->(b) RETURN a.id AS a, b.id AS b", BOTH),
    ("MATCH (a:Start)-[*1..2]->(b) RETURN count(*) AS n", BOTH),
    ("MATCH (h:Hub)<-[:KNOWS*1..3]-(b) RETURN count(*) AS n", CPU_ONLY),
    ("MATCH (a:Start)-[:KNOWS*1..3]-(b) RETURN count(*) AS n", CPU_ONLY),
]


@pytest.fixture(scope="module")
def hub(tmp_path_factory):
    path = tmp_path_factory.mktemp("path_hub") / "db"
    db = open_db(path, device="cpu", budgets=SMALL_DEVICE)
    try:
        db.query("CREATE PROJECT s")
        db.query("USE s CREATE (:Hub {id: -1})")
        db.query(f"USE s UNWIND range(0, {HUB_PERSONS - 1}) AS i CREATE (:Person {{id: i}})")
        db.query("USE s MATCH (a:Person), (h:Hub) CREATE (a)-[:KNOWS]->(h)")
        db.query("USE s MATCH (a:Person) WHERE a.id % 150 = 0 SET a:Start")
    finally:
        db.close()
    return path


@pytest.mark.parametrize("road", RESIDENT_ROADS)
def test_each_hop_is_bounded_by_its_own_direction(hub, road):
    answers_as_the_table_gives(hub, road, HUB_READS)

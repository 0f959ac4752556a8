"""Counts of variable-length paths on a small graph of cycles, self-loops
and parallel relationships, after writes the resident image holds as
deltas (a relationship deleted, one created, a label moved): each road
gives the host's answer, and the count shapes are the variable-path
family's on both resident roads, counted inside the program where every
path row is a row the host counts."""

import pytest

from conftest import open_db
from resident_compare import RESIDENT_ROADS, assert_same, on_host, on_resident

PATHS = "variable_path"

# (statement, the family that answers it on each resident road; none: the
# host answers it)
COUNTS = [
    ("MATCH (a:Start)-[:KNOWS*1..2]->(b) RETURN count(*) AS n", PATHS),
    ("MATCH (x:Start)-[:KNOWS*1..3]->(y) RETURN count(y) AS c", PATHS),
    ("MATCH p = (a:Start)-[:KNOWS*1..3]->(b) RETURN count(p) AS n", PATHS),
    ("MATCH (a:Start)-[r:KNOWS*1..3]->(b) RETURN count(r) AS n", PATHS),
    ("MATCH (a:Start)-[:KNOWS*1..2]->(b:Start) RETURN count(*) AS n", PATHS),
    ("MATCH (a:Start)-[:KNOWS*0..2]->(b) RETURN count(*) AS n", PATHS),
    ("MATCH (a:Start)-[:LIKES*0..1]-(b) RETURN count(*) AS n", PATHS),
    ("MATCH (a:Start)-[*1..2]-(b) RETURN count(*) AS n", PATHS),
    ("MATCH (a:Start)<-[:KNOWS*2..3]-(b) RETURN count(a) AS n", PATHS),
    ("MATCH (a:Start {id: 0})-[:KNOWS*1..5]->(b) RETURN count(*) AS n", PATHS),
    # Long trails both ways over the cycles, self-loops and parallel
    # relationships, which repeat a relationship at any hop, the last one
    # included; and trails back to their start.
    ("MATCH (a:Start)-[*1..5]-(b) RETURN count(*) AS n", PATHS),
    ("MATCH (a:Start)-[:KNOWS*0..4]-(b) RETURN count(*) AS n", PATHS),
    ("MATCH (a:Start)-[:KNOWS*1..4]->(a) RETURN count(*) AS n", PATHS),
    ("MATCH (a:Start)-[:KNOWS*1..2]->(b) RETURN count(*) AS n LIMIT 0", PATHS),
    ("MATCH (a:Start) OPTIONAL MATCH (a)-[:LIKES*1..2]->(b) RETURN count(*) AS n", PATHS),
    ("MATCH (a:Start) OPTIONAL MATCH (a)-[:LIKES*1..2]->(b) RETURN count(a) AS n", PATHS),
    # OPTIONAL where no start has a path: every row is a null row.
    ("MATCH (a:Start) OPTIONAL MATCH (a)-[:LIKES*1..2]->(b:Start) RETURN count(*) AS n", PATHS),
    # The host drops rows by a relationship's or a node's property: the
    # paths are published and the plan counts what it keeps.
    ("MATCH (a:Start)-[:KNOWS*1..2 {w: 1}]->(b) RETURN count(*) AS n", PATHS),
    ("MATCH (a:Start)-[:KNOWS*1..2]->(b {id: 1}) RETURN count(*) AS n", PATHS),
    # Not a count of the rows: the host's.
    ("MATCH (a:Start)-[:KNOWS*1..3]->(b) RETURN count(DISTINCT b) AS n", None),
]

# Past the statement's row budget: the host's error on every road.
ERRORS = [
    "MATCH (a:Start)-[:KNOWS*1..2]->(b) UNWIND range(1, 5000000000) AS x RETURN count(*) AS n",
]


def build(db):
    db.query("CREATE PROJECT s")
    db.query("USE s UNWIND range(0, 9) AS i CREATE (:Person {id: i})")
    db.query("USE s MATCH (a:Person) WHERE a.id IN [0, 1, 2, 9] SET a:Start")
    # A cycle 0 → 1 → 2 → 0, self-loops on 0 and 1, two parallel 0 → 1, a
    # tail 1 → 3 → 4; node 9 has no relationship.
    for a, b, w in [(0, 1, 1), (1, 2, 1), (2, 0, 2), (0, 0, 1), (1, 1, 2), (0, 1, 2), (1, 3, 1), (3, 4, 1),
                    (1, 2, 2)]:
        db.query(f"USE s MATCH (a:Person {{id: {a}}}), (b:Person {{id: {b}}}) CREATE (a)-[:KNOWS {{w: {w}}}]->(b)")
    for a, b in [(0, 6), (1, 6), (1, 6), (2, 2), (6, 7)]:
        db.query(f"USE s MATCH (a:Person {{id: {a}}}), (b:Person {{id: {b}}}) CREATE (a)-[:LIKES]->(b)")


def write(db):
    # Written after the image was made: one of the parallel 1 → 2 goes, a
    # relationship back to a start comes.
    db.query("USE s MATCH (:Person {id: 1})-[r:KNOWS {w: 2}]->(:Person {id: 2}) DELETE r")
    db.query("USE s MATCH (a:Person {id: 4}), (b:Person {id: 0}) CREATE (a)-[:KNOWS {w: 1}]->(b)")
    # And a start's label moves: the labelled ends are the written ones.
    db.query("USE s MATCH (a:Person {id: 2}) REMOVE a:Start")
    db.query("USE s MATCH (a:Person {id: 4}) SET a:Start")


@pytest.mark.parametrize("road", RESIDENT_ROADS)
def test_path_counts_answer_as_the_host(tmp_path, road):
    db = open_db(tmp_path / "db", device=road)
    try:
        build(db)
        for phase in ("built", "written"):
            if phase == "written":
                write(db)
            for text, family in COUNTS:
                text = f"USE s {text}"
                host = on_host(db, text)
                got, taken = on_resident(db, text)
                assert got.ok, (phase, text, got)
                assert_same(host, got, f"{phase}: {text}", road)
                assert dict(taken) == ({family: 1} if family else {}), (phase, road, text, dict(taken))
            for text in ERRORS:
                text = f"USE s {text}"
                host = on_host(db, text)
                assert not host.ok and "row budget" in host.message, (text, host)
                got, _ = on_resident(db, text)
                assert_same(host, got, text, road)
    finally:
        db.close()

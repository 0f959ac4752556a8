"""Statements of every class that would run for minutes unless stopped, over
a small graph, shared by the deadline test and the lateness measurement
(bench/python/deadline_lateness.py)."""

SETUP = (
    "CREATE PROJECT p",
    # A complete graph of 20 nodes: variable-length paths over it explode.
    "USE p UNWIND range(1, 20) AS i CREATE (:Y {i: i})",
    "USE p MATCH (a:Y), (b:Y) WHERE a.i <> b.i CREATE (a)-[:K]->(b)",
    "USE p UNWIND range(1, 3000) AS i CREATE (:X {i: i})",
)

CLASSES = (
    # A count of the range's own values alone is taken as the range is
    # generated, in milliseconds: the filter makes every row count.
    ("unwind count", "UNWIND range(1, 4000000000) AS i WITH i WHERE i > 0 RETURN count(i) AS c"),
    ("unwind filter count", "UNWIND range(1, 4000000000) AS x WITH x WHERE x % 7 = 0 RETURN count(*) AS c"),
    ("unwind grouping", "UNWIND range(1, 4000000000) AS i RETURN i % 10 AS k, count(*) AS c"),
    ("product count", "MATCH (a:X), (b:X), (c:X) RETURN count(*) AS c"),
    ("product filter", "MATCH (a:X), (b:X), (c:X) WHERE a.i + b.i = c.i RETURN count(*) AS c"),
    ("variable-length count", "MATCH (a:Y)-[:K*1..12]->(b) RETURN count(*) AS c"),
    ("unbounded variable-length", "MATCH (a:Y)-[:K*]->(b:Y) RETURN count(*) AS c"),
    ("long write", "UNWIND range(1, 4000000000) AS i WITH i WHERE i % 1000000000 = 0 CREATE (:T {i: i})"),
    ("row create over a long list", "UNWIND range(1, 10000000) AS i CREATE (:T {i: i})"),
)


def open_with_graph(open_db, path):
    db = open_db(path)
    for statement in SETUP:
        db.query(statement)
    return db

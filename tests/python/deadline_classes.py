"""Statements of every class that would run for minutes unless stopped, over
a small graph, shared by the deadline test and the lateness measurement
(bench/python/deadline_lateness.py)."""

SETUP = (
    "CREATE PROJECT p",
    # A complete graph of 20 nodes: variable-length paths over it explode.
    "USE p UNWIND range(1, 20) AS i CREATE (:Y {i: i})",
    "USE p MATCH (a:Y), (b:Y) WHERE a.i <> b.i CREATE (a)-[:K]->(b)",
    "USE p UNWIND range(1, 3000) AS i CREATE (:X {i: i})",
    # A sparse graph of 100,000 nodes and 500,000 relationships (each node
    # five out-neighbours spread over the nodes), on which one procedure call
    # runs for a noticeable fraction of a second.
    "USE p UNWIND range(0, 99999) AS i CREATE (:G {i: i})",
    "USE p CREATE INDEX g_i FOR (n:G) ON (n.i)",
    # In pieces: one write of every relationship exceeds a write's bytes.
    *(f"USE p MATCH (a:G) WHERE a.i >= {lo} AND a.i < {lo + 20000} UNWIND range(1, 5) AS k "
      "MATCH (b:G {i: (a.i * 7919 + k * 104729) % 100000}) CREATE (a)-[:R]->(b)" for lo in range(0, 100000, 20000)),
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
    ("variable-length over a sparse graph", "MATCH (a:G)-[:R*1..5]->(b) RETURN count(*) AS c"),
    ("sort", "UNWIND range(1, 3000000) AS i RETURN i ORDER BY -i SKIP 2999999"),
    ("top rows", "UNWIND range(1, 4000000000) AS i RETURN i ORDER BY i % 1000 DESC, i LIMIT 3"),
    ("grouped aggregates", "UNWIND range(1, 4000000000) AS i RETURN i % 1000 AS k, sum(i) AS s, max(i) AS m"),
    ("distinct count", "UNWIND range(1, 4000000000) AS i RETURN count(DISTINCT i % 1000000) AS c"),
    # Each call takes a good part of a second: the stop lands inside one.
    ("louvain", "UNWIND range(1, 1000000) AS k CALL graph.louvain() YIELD node, community RETURN count(*) AS c"),
    ("shortest paths",
     "UNWIND range(1, 100000000) AS k MATCH (a:G {i: k % 100000}), (b:G {i: (k * 7919) % 100000}) "
     "CALL graph.shortestpath(a, b) YIELD cost RETURN count(cost) AS c"),
    ("long write", "UNWIND range(1, 4000000000) AS i WITH i WHERE i % 1000000000 = 0 CREATE (:T {i: i})"),
    ("row create over a long list", "UNWIND range(1, 10000000) AS i CREATE (:T {i: i})"),
)


def open_with_graph(open_db, path):
    db = open_db(path)
    for statement in SETUP:
        db.query(statement)
    return db

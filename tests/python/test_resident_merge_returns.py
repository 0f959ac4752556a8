"""What a MERGE statement returns beyond its clauses' entities: the ends of
an undirected MERGE's relationship as stored (either way round, row by row)
and values a WITH computes after the clauses, on both routes: answers,
counters, errors and graphs must agree, and survive a reopen."""

from resident_writes import compare_routes

SETUP = [
    ("UNWIND range(1, 6) AS i CREATE (:P {id: i, name: 'p' + toString(i)})", {}),
    ("CREATE INDEX p_id FOR (n:P) ON (n.id)", {}),
    # Stored right to left (2 to 1) and left to right (3 to 4), a loop on 5.
    ("MATCH (a:P {id: 2}), (b:P {id: 1}) CREATE (a)-[:R {w: 21}]->(b)", {}),
    ("MATCH (a:P {id: 3}), (b:P {id: 4}) CREATE (a)-[:R {w: 34}]->(b)", {}),
    ("MATCH (a:P {id: 5}) CREATE (a)-[:R {w: 55}]->(a)", {}),
]

# (statement, parameters, taken by the resident route; None: not checked)
ENDS = [
    # Matched the other way round: the stored start is the pattern's right.
    ("MATCH (a:P {id: 1}) MERGE (a)-[r:R]-(b:P {id: 2}) RETURN startNode(r).id, endNode(r).name, r.w", {}, True),
    ("MATCH (a:P {id: 1}), (b:P {id: 2}) MERGE (a)-[r:R]-(b) RETURN startNode(r).name, endNode(r).id", {}, True),
    ("MATCH (a:P {id: 3}), (b:P {id: 4}) MERGE (b)-[r:R]-(a) RETURN startNode(r).id, endNode(r).id", {}, True),
    # Created as written, left to right; a loop's ends are its one node.
    ("MATCH (a:P {id: 1}) MERGE (a)-[r:R]-(b:P {id: 6}) RETURN startNode(r).id, endNode(r).id, b.id", {}, True),
    ("MATCH (a:P {id: 5}) MERGE (a)-[r:R]-(a) RETURN startNode(r).id, endNode(r).id, r.w", {}, True),
    # Row by row: each row's relationship is stored its own way round.
    ("UNWIND $rows AS x MATCH (a:P {id: x.a}), (b:P {id: x.b}) MERGE (a)-[r:R]-(b) "
     "RETURN startNode(r).id AS s, endNode(r).id AS e, r.w ORDER BY s, e",
     {"rows": [{"a": 1, "b": 2}, {"a": 4, "b": 3}, {"a": 2, "b": 6}]}, True),
    ("UNWIND $rows AS x MATCH (a:P {id: x.a}), (b:P {id: x.b}) MERGE (a)-[r:R]-(b) ON CREATE SET r.w = 0 "
     "RETURN startNode(r).id AS s, endNode(r).id AS e, r.w ORDER BY s, e",
     {"rows": [{"a": 1, "b": 2}, {"a": 4, "b": 3}, {"a": 6, "b": 5}]}, True),
    # An end whose property an item of the statement writes reads as written.
    ("MATCH (a:P {id: 2}) MERGE (a)-[r:R]-(b:P {id: 1}) ON MATCH SET b.seen = true "
     "RETURN startNode(r).seen, endNode(r).seen", {}, True),
]


def test_ends_of_an_undirected_merge_read_as_stored_agree_with_the_host(tmp_path):
    compare_routes(tmp_path / "db", SETUP, ENDS, "row_mutation")


COMPUTED_SETUP = [
    ("UNWIND range(1, 4) AS i CREATE (:V {id: i, name: 'v' + toString(i), w: i * 1.5})", {}),
    ("CREATE (:V {id: 9223372036854775807, name: 'max'})", {}),
    ("CREATE INDEX v_id FOR (n:V) ON (n.id)", {}),
]

COMPUTED = [
    # Values computed from what each row's node holds, matched or created.
    ("UNWIND $rows AS r MERGE (n:V {id: r}) WITH n, n.id + 1 AS v RETURN v", {"rows": [1, 2, 7]}, True),
    ("UNWIND $rows AS r MERGE (n:V {id: r}) WITH n, n.id * 10 AS v, n.name + '!' AS s RETURN s, v, n.id "
     "ORDER BY v DESC", {"rows": [3, 8, 1]}, True),
    ("MERGE (n:V {id: 2}) WITH n, n.w / 2 AS half RETURN half", {}, True),
    ("MATCH (m:V {id: 1}) MERGE (n:V {id: 4}) MERGE (m)-[k:R]->(n) WITH k, m, n, m.id - n.id AS gap "
     "RETURN gap, type(k)", {}, True),
    # A property the node lacks reads null, and null + 1 is null.
    ("MERGE (n:V {id: 20}) WITH n, n.name + 1 AS v RETURN v", {}, True),
    # Where the host fails (an overflow, a division by zero, a text plus a
    # number) the statement is the host's, with its error.
    ("MERGE (n:V {id: 9223372036854775807}) WITH n, n.id + 1 AS v RETURN v", {}, None),
    ("UNWIND $rows AS r MERGE (n:V {id: r}) WITH n, 10 / (n.id - 2) AS v RETURN v", {"rows": [1, 2]}, None),
    ("MERGE (n:V {id: 3}) WITH n, n.name + 1 AS v RETURN v", {}, None),
    ("MERGE (n:V {id: 3}) WITH n, n.name - 1 AS v RETURN v", {}, None),
    # A computed value the RETURN leaves out, a WITH that renames, one after
    # an item writing what it reads, and a DISTINCT one are the host's.
    ("MERGE (n:V {id: 3}) WITH n, n.id / 0 AS bad RETURN n.name", {}, False),
    ("MERGE (n:V {id: 3}) WITH n AS x, n.id + 1 AS v RETURN v", {}, False),
    ("MERGE (n:V {id: 3}) ON MATCH SET n.name = 'z' WITH n, n.name + '!' AS v RETURN v", {}, False),
    ("MERGE (n:V {id: 30}) ON CREATE SET n.w = 2 WITH n, n.w + 1 AS v RETURN v", {}, False),
    ("UNWIND $rows AS r MERGE (n:V {id: r}) WITH DISTINCT n, n.id % 2 AS v RETURN v", {"rows": [1, 2, 3]}, False),
]


def test_values_a_with_computes_after_the_clauses_agree_with_the_host(tmp_path):
    compare_routes(tmp_path / "db", COMPUTED_SETUP, COMPUTED, "row_mutation")

"""DELETE and DETACH DELETE on the resident route and on the host: the same
graph is built in two projects of one database, the same deletes run on each
(one with the resident route declined), and after each delete both graphs,
the answers, the counters and any error must agree; the resident route must
have answered the deletes it takes, and what they left survives a reopen."""

from resident_writes import compare_routes

INT64_MIN = -(2 ** 63)

SETUP = [
    ("UNWIND $rows AS r CREATE (:Person {id: r})", {"rows": list(range(200))}),
    ("MATCH (a:Person), (b:Person) WHERE b.id = a.id + 1 CREATE (a)-[:KNOWS {w: a.id % 10}]->(b)", {}),
    ("MATCH (a:Person), (b:Person) WHERE b.id = a.id + 7 AND a.id % 3 = 0 CREATE (a)-[:LIKES]->(b)", {}),
    ("UNWIND range(1, 5) AS i CREATE (:Loner {id: i})", {}),
    ("UNWIND range(1, 4) AS i CREATE (:Pair {id: i})-[:T {w: i}]->(:Pair {id: -i})", {}),
    ("UNWIND $rows AS r CREATE (:Edge {v: r})", {"rows": [INT64_MIN, -1, 7, 2 ** 63 - 1]}),
    ("UNWIND [1.0, 2.0, 2.5] AS v CREATE (:Mixed {v: v})", {}),
    ("CREATE (n:Self {id: 1}) CREATE (n)-[:LOOP]->(n)", {}),
]

# (statement, parameters, taken by the resident route)
DELETES = [
    ("MATCH (n:Loner) DELETE n", {}, True),
    ("MATCH (n:Person) WHERE n.id % 10 = 0 DETACH DELETE n", {}, True),
    ("MATCH (a:Person)-[r:KNOWS]->(b) WHERE r.w >= 8 DELETE r", {}, True),
    ("MATCH (n:Person) WHERE n.id % 10 = 1 DELETE n", {}, True),  # still connected: the host's error
    ("MATCH (a:Pair)-[r:T]->(b) WHERE $w > r.w DELETE r, a, b", {"w": 3}, True),
    ("MATCH (a:Pair)-[r:T]->(b) DELETE a", {}, True),  # still connected
    ("MATCH (a:Person)-[r:LIKES]->(b:Person) WHERE a.id % 2 = 1 DETACH DELETE a, b", {}, True),
    ("MATCH (n:Edge) WHERE n.v % -1 = 0 AND n.v < 0 DETACH DELETE n", {}, True),
    ("MATCH (n:Mixed {v: 1}) DELETE n", {}, True),  # an integer against floats, as the host compares them
    ("MATCH (n:Mixed) WHERE n.v % 2 = 0 DELETE n", {}, False),
    ("MATCH (n:Self) DETACH DELETE n", {}, True),
    ("MATCH (n:Missing) DETACH DELETE n", {}, None),
    ("MATCH (n:Person) WHERE n.id % 10 = 5 DETACH DELETE n", {}, True),
    # A count of the deleted rows, none included.
    ("MATCH (n:Person) WHERE n.id % 10 = 7 DETACH DELETE n RETURN count(*) AS gone", {}, True),
    ("MATCH (n:Person) WHERE n.id % 10 = 7 DETACH DELETE n RETURN COUNT(*)", {}, True),
    # Several counts, of rows and of entities the DELETE keeps; a count of
    # a deleted entity is the host's error on both routes.
    ("MATCH (n:Person) WHERE n.id % 10 = 9 DETACH DELETE n RETURN count(*) AS n, count(*) AS rows", {}, True),
    ("MATCH (a:Person)-[r:KNOWS]->(b) WHERE r.w = 3 DELETE r RETURN count(*), count(a) AS a, count(b)", {}, True),
    ("MATCH (a:Person)-[r:KNOWS]->(b) WHERE r.w = 4 DELETE r RETURN count(r)", {}, False),
]


def test_deletes_agree_with_the_host_and_survive_reopen(tmp_path):
    compare_routes(tmp_path / "db", SETUP, DELETES, "delete")

"""DELETE and DETACH DELETE on the resident route and on the host: the same
graph is built in two projects of one database, the same deletes run on each
(one with the resident route declined), and after each delete both graphs,
the answers, the counters and any error must agree; the resident route must
have answered the deletes it takes, and what they left survives a reopen."""

from quorvanta import _native

from conftest import open_db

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
]


def _graph(db, project):
    nodes = db.query(f"USE {project} MATCH (n) RETURN id(n) AS id, labels(n) AS labels, properties(n) AS props "
                     "ORDER BY id")["rows"]
    for row in nodes:
        row[2]["value"].pop("created_at", None)
    edges = db.query(f"USE {project} MATCH (a)-[r]->(b) RETURN id(r) AS id, type(r) AS t, id(a) AS a, id(b) AS b, "
                     "r.w AS w ORDER BY id")["rows"]
    return nodes, edges


def _statistics(result):
    stats = dict((result.get("summary") or {}).get("statistics") or {})
    return {k: v for k, v in stats.items() if not k.startswith("elapsed")}


def _answer(db, text, params):
    try:
        result = db.query(text, parameters=params)
    except Exception as e:  # the error is part of the answer
        return ("error", type(e).__name__, str(e))
    return ("ok", _statistics(result), result.get("columns"), result.get("rows"))


def test_deletes_agree_with_the_host_and_survive_reopen(tmp_path):
    db = open_db(tmp_path / "db")
    try:
        for project in ("resident", "host"):
            db.query(f"CREATE PROJECT {project}")
            _native._testing_decline_resident_route(True)
            try:
                for text, params in SETUP:
                    db.query(f"USE {project} {text}", parameters=params)
            finally:
                _native._testing_decline_resident_route(False)
        assert _graph(db, "resident") == _graph(db, "host")
        for text, params, taken in DELETES:
            _native._testing_wait_for_resident_publication()
            before = _native._testing_resident_route_counts()["delete"]
            on_resident = _answer(db, f"USE resident {text}", params)
            taken_now = _native._testing_resident_route_counts()["delete"] - before
            _native._testing_decline_resident_route(True)
            try:
                on_host = _answer(db, f"USE host {text}", params)
            finally:
                _native._testing_decline_resident_route(False)
            assert on_resident == on_host, text
            if taken is not None and on_resident[0] == "ok":
                assert taken_now == (1 if taken else 0), text
            assert _graph(db, "resident") == _graph(db, "host"), text
        expected = _graph(db, "host")
        assert len(expected[0]) > 0 and len(expected[1]) > 0
    finally:
        db.close()
    db = open_db(tmp_path / "db")
    try:
        assert _graph(db, "resident") == expected
        assert _graph(db, "host") == expected
    finally:
        db.close()

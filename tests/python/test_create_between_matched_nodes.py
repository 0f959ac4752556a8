"""Relationships created between matched nodes by the host, in statements
that end with the CREATE and in statements that read the graph after it:
each answer, counter and the graph left (also after a reopen) must be what
the statement asks, whether or not anything reads the new relationships
back."""

from conftest import open_db
from resident_compare import declined
from resident_writes import graph

SEED = "UNWIND range(1, 40) AS i CREATE (:P {id: i})"

ROWS = {"rows": [{"a": i, "b": (i * 7) % 40 + 1, "w": i % 3} for i in range(1, 41)]}

# (statement, parameters, expected rows (values as the result spells them),
# relationships created)
CASES = [
    # Nothing after the CREATE: a bulk load's shape.
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}), (b:P {id: r.b}) CREATE (a)-[:R {w: r.w}]->(b)", ROWS, [], 40),
    # A WITH and a filter before it, a relationship variable nothing reads.
    ("UNWIND $rows AS r WITH r WHERE r.w = 0 MATCH (a:P {id: r.a}), (b:P {id: r.b}) CREATE (b)<-[x:S]-(a)",
     ROWS, [], 13),
    # A created endpoint beside matched ones.
    ("MATCH (a:P) WHERE a.id <= 5 CREATE (a)-[:T]->(:Q {v: a.id})-[:T]->(a)", {}, [], 10),
    # Reads after the CREATE must see what it created.
    ("MATCH (a:P {id: 1}), (b:P {id: 2}) CREATE (a)-[:U]->(b) WITH a MATCH (a)-[:U]->(x) RETURN count(x) AS c",
     {}, [["1"]], 1),
    ("MATCH (a:P {id: 3}), (b:P {id: 4}) CREATE (a)-[:U]->(b) CREATE (a)-[:U]->(b) "
     "WITH DISTINCT a MATCH (a)-[u:U]->() RETURN count(u) AS c", {}, [["2"]], 2),
    ("MATCH (a:P {id: 5}), (b:P {id: 6}) CREATE (a)-[r:U]->(b) RETURN type(r) AS t, r.w IS NULL AS s",
     {}, [["U", True]], 1),
]


def _plain(rows):
    return [[v["value"] for v in row] for row in rows]


def _relationships(db):
    return int(_plain(db.query("USE b MATCH ()-[r]->() RETURN count(r) AS c")["rows"])[0][0])


def test_relationships_between_matched_nodes_are_written_and_read_back(tmp_path):
    db = open_db(tmp_path / "db")
    try:
        db.query("CREATE PROJECT b")
        with declined():
            db.query(f"USE b {SEED}")
            db.query("USE b CREATE INDEX p_id FOR (p:P) ON (p.id)")
            total = 0
            for text, params, rows, created in CASES:
                result = db.query(f"USE b {text}", parameters=params)
                assert _plain(result["rows"]) == rows, text
                total += created
                assert _relationships(db) == total, text
            weights = _plain(db.query("USE b MATCH (a:P)-[r:R]->(b:P) RETURN a.id, b.id, r.w ORDER BY a.id")["rows"])
            assert weights == [[str(i), str((i * 7) % 40 + 1), str(i % 3)] for i in range(1, 41)]
            ids = _plain(db.query("USE b MATCH ()-[r]->() RETURN id(r) AS i")["rows"])
            assert len({i for [i] in ids}) == total
        expected = graph(db, "b")
    finally:
        db.close()
    db = open_db(tmp_path / "db")
    try:
        assert graph(db, "b") == expected
    finally:
        db.close()


# A CREATE whose own values read the graph: each row's value sees the
# relationships the rows before it created, whatever follows the CREATE.
READING_CREATES = [
    "UNWIND range(1, 3) AS i MATCH (a:P {id: 1}), (b:P {id: 2}) "
    "CREATE (a)-[:V {d: size([(a)-[:V]->() | 1])}]->(b)",
    "UNWIND range(1, 3) AS i MATCH (a:P {id: 1}), (b:P {id: 2}) "
    "CREATE (a)-[:V {d: size([(a)-[:V]->() | 1])}]->(b) RETURN count(*) AS c",
    "UNWIND range(1, 3) AS i MATCH (a:P {id: 1}), (b:P {id: 2}) "
    "CREATE (a)-[:V {d: CASE WHEN EXISTS { MATCH (a)-[:V]->() } THEN 1 ELSE 0 END}]->(b)",
    "UNWIND range(1, 3) AS i MATCH (a:P {id: 1}), (b:P {id: 2}) "
    "CREATE (a)-[:V {d: CASE WHEN EXISTS { (a)-[:V]->() } THEN 1 ELSE 0 END}]->(b)",
]


def test_a_create_reading_the_graph_sees_what_earlier_rows_created(tmp_path):
    db = open_db(tmp_path / "db")
    try:
        db.query("CREATE PROJECT b")
        with declined():
            db.query("USE b UNWIND range(1, 2) AS i CREATE (:P {id: i})")
            for text in READING_CREATES:
                db.query(f"USE b {text}")
                values = _plain(db.query("USE b MATCH ()-[v:V]->() RETURN v.d ORDER BY v.d")["rows"])
                counted = "size(" in text
                assert values == ([["0"], ["1"], ["2"]] if counted else [["0"], ["1"], ["1"]]), text
                db.query("USE b MATCH ()-[v:V]->() DELETE v")
    finally:
        db.close()

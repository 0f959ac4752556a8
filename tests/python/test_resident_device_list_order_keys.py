"""ORDER BY over list-valued properties answers on the Metal device as on
the host and on the CPU resident programs: element by element in the order
across kinds (lists of texts, numbers, Booleans and temporal values side
by side), a list before its extensions, 1 and 1.0 tied (the stream's order
kept), NaN after every number, texts by their bytes (a prefix first); ASC, DESC,
pages, beside other keys and on the end node of a hop; lists beside
values of other kinds (a mixed column) before every other kind. A map
beside them is left to the host."""

import collections

from conftest import open_db
from resident_compare import RESIDENT_ROADS, assert_same, on_host, on_resident

LONG = "'" + "k" * 300 + "'"

# Cypher literals of the list property, created in this order (the
# stream's order).
LISTS = [
    "[3, 1]",
    "[1, 2, 3]",
    "[]",
    "[1, 2]",
    "null",
    "[1.0, 2.0]",
    "[1.0, 2.5]",
    "[1, 9223372036854775807]",
    "['b']",
    "['a', 'b']",
    "['a']",
    "['ab']",
    "['a\\u0000']",
    "['a\\u0001']",
    "['', 'a']",
    "[true, false]",
    "[false]",
    "[-0.0, 5.0]",
    "[0, 5]",
    "[0.0/0.0]",
    "[1e300]",
    "[9223372036854775807]",
    "[1e19]",
    "[-9223372036854775808]",
    "[-1e19]",
    "[date('2020-01-02'), date('2020-01-01')]",
    "[date('2020-01-02')]",
    "[localtime('10:00')]",
    "[datetime('2020-01-02T10:00:00Z')]",
    "[datetime('2020-01-02T11:00:00+01:00')]",
    "[datetime('2020-01-02T11:00:00[Europe/Paris]')]",
    "[localdatetime('2020-01-02T10:00:00')]",
    "[time('10:00:00+01:00')]",
    "[time('09:00:00Z')]",
    "[duration('P1D')]",
    "[duration('PT24H')]",
    "[duration('P1M')]",
    "[3, 1]",
    "[1, 2]",
    f"[{LONG} + 'b', 'x']",
    f"[{LONG} + 'a', 'y']",
    f"[{LONG}, 'z']",
    f"[{LONG} + 'a', 'x']",
    "[-2, -1]",
    "[-1.5]",
    "[1.5, 0.5]",
]

# (statement, whether the device's node pipeline takes it)
READS = [
    ("MATCH (p:Person) RETURN p.name, p.xs ORDER BY p.xs", True),
    ("MATCH (p:Person) RETURN p.name ORDER BY p.xs DESC", True),
    ("MATCH (p:Person) RETURN p.name ORDER BY p.xs, p.name DESC", True),
    ("MATCH (p:Person) RETURN p.name ORDER BY p.team, p.xs DESC", True),
    ("MATCH (p:Person) RETURN p.name ORDER BY p.xs LIMIT 3", True),
    ("MATCH (p:Person) RETURN p.name ORDER BY p.xs SKIP 9 LIMIT 5", True),
    ("MATCH (p:Person) RETURN p.name ORDER BY p.xs DESC SKIP 4 LIMIT 6", True),
    ("MATCH (p:Person) WHERE p.team = 1 RETURN p.name ORDER BY p.xs DESC LIMIT 2", True),
    ("MATCH (a:Person)-[:KNOWS]->(b) RETURN a.name, b.name ORDER BY b.xs, a.name LIMIT 12", True),
    ("MATCH (a:Person)-[:KNOWS]->(b) RETURN a.name, b.name ORDER BY b.xs DESC", True),
    ("MATCH (q:Other) RETURN q.name ORDER BY q.ys", True),
    ("MATCH (q:Other) RETURN q.name ORDER BY q.ys DESC LIMIT 3", True),
    ("MATCH (q:Other) RETURN q.name ORDER BY q.zs", False),
]


def fill(tmp_path):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    for i, xs in enumerate(LISTS):
        db.query(f"USE demo CREATE (:Person {{name: 'p{i:02d}', team: {i % 3}, xs: {xs}}})")
    db.query("USE demo MATCH (a:Person), (b:Person) WHERE a.name < b.name AND a.team = b.team "
             "CREATE (a)-[:KNOWS]->(b)")
    beside = ["[2]", "5", "[1]", "'a'", "[1.0]", "date('2020-01-02')", "['a']", "[]", "true", "null", "2.5"]
    for i, ys in enumerate(beside):
        zs = "{a: 1}" if i == 4 else ys
        db.query(f"USE demo CREATE (:Other {{name: 'q{i:02d}', ys: {ys}, zs: {zs}}})")
    return db


def test_list_order_keys_order_on_the_device_as_on_the_host(tmp_path):
    db = fill(tmp_path)
    host = []
    taken = {}
    for r, road in enumerate(RESIDENT_ROADS):
        if r > 0:
            db = open_db(tmp_path / "db", device=road)
        try:
            for n, (text, _) in enumerate(READS):
                statement = f"USE demo {text}"
                if r == 0:
                    host.append(on_host(db, statement))
                got, families = on_resident(db, statement)
                assert_same(host[n], got, statement, road)
                taken[(road, text)] = families
        finally:
            db.close()
    for answer in host:
        assert answer.ok, answer.message
    for road in RESIDENT_ROADS:
        total = sum((taken[(road, t)] for t, _ in READS), collections.Counter())
        print(f"of {len(READS)} reads, {road} answered {sum(total.values())}: {dict(total)}")
    for text, device in READS:
        assert (sum(taken[("metal", text)].values()) == 1) == device, (text, taken[("metal", text)])
    # The fixture reaches the cases that matter: a prefix first, 1 and 1.0
    # tied in the stream's order, texts past the first window of key bytes.
    names = [row[0]["value"] for row in host[0].rows]
    assert names.index("p03") < names.index("p05") < names.index("p38") < names.index("p01") < names.index("p06")
    assert names.index("p41") < names.index("p42") < names.index("p40") < names.index("p39")


def test_a_list_written_into_a_column_of_several_kinds_orders_on_the_device(tmp_path):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    for i, v in enumerate(["3", "'a'", "2.5", "true", "null", "'b'"]):
        db.query(f"USE demo CREATE (:Person {{name: 'p{i}', v: {v}}})")
    db.close()
    db = open_db(tmp_path / "db", device="metal")
    try:
        read = "USE demo MATCH (p:Person) RETURN p.name ORDER BY p.v DESC, p.name"
        for write in [None, "CREATE (:Person {name: 'p6', v: [2, 1]})", "CREATE (:Person {name: 'p7', v: [2]})"]:
            if write:
                db.query(f"USE demo {write}")
            got, families = on_resident(db, read)
            assert_same(on_host(db, read), got, read, "metal")
            assert sum(families.values()) == 1, (write, families)
    finally:
        db.close()

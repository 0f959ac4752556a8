"""ORDER BY over a property of several kinds whose texts run past the
device's first window of key bytes (256) answers on the Metal device as on
the host and on the CPU resident programs: texts in the byte order of their
UTF-8, a prefix before its extensions, whatever prefix they share (256,
300, 1000 bytes); equal texts in the stream's order; DESC; pages; nulls;
the long key first, last or on the end node of a hop."""

import collections

from conftest import open_db
from resident_compare import RESIDENT_ROADS, assert_same, on_host, on_resident

A = "a" * 256
B = "b" * 300
C = "c" * 1000

# Cypher literals, created in this order (the stream's order).
VALUES = [
    f"'{C}b'",
    f"'{A}x'",
    "3",
    f"'{B}y' + '{'q' * 500}'",
    f"'{A}'",
    f"'{C}a'",
    "null",
    f"'{B}z'",
    f"'{A[:-1]}b'",
    f"'{C}\u00e9'",
    "'short'",
    f"'{B}y'",
    f"'{C}a'",
    f"'{A}a'",
    "true",
    f"'{B}'",
    f"'{C}\u20ac' + '{'a' * 300}'",
    f"'{C[:-1]}'",
    "date('2020-01-02')",
    f"'{B}y'",
    "2.5",
    f"'{C}a'",
    "''",
    f"'{A}\u00e9'",
    f"'{C}\u20ac' + '{'a' * 299}'",
    "null",
    f"'{B}y' + '{'q' * 500}'",
]

# (statement, whether the device's node pipeline takes it)
READS = [
    ("MATCH (p:Person) RETURN p.name, p.t ORDER BY p.t", True),
    ("MATCH (p:Person) RETURN p.name ORDER BY p.t DESC", True),
    ("MATCH (p:Person) RETURN p.name, p.t ORDER BY p.t, p.name DESC", True),
    ("MATCH (p:Person) RETURN p.name ORDER BY p.team, p.t DESC", True),
    ("MATCH (p:Person) RETURN p.name ORDER BY p.t LIMIT 3", True),
    ("MATCH (p:Person) RETURN p.name ORDER BY p.t SKIP 9 LIMIT 5", True),
    ("MATCH (p:Person) RETURN p.name ORDER BY p.t DESC SKIP 4 LIMIT 6", True),
    ("MATCH (p:Person) WHERE p.team = 1 RETURN p.name ORDER BY p.t DESC LIMIT 2", True),
    ("MATCH (a:Person)-[:KNOWS]->(b) RETURN a.name, b.name ORDER BY b.t, a.name LIMIT 12", True),
    ("MATCH (a:Person)-[:KNOWS]->(b) RETURN a.name, b.name ORDER BY b.t DESC", True),
]


def fill(tmp_path):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    for i, t in enumerate(VALUES):
        db.query(f"USE demo CREATE (:Person {{name: 'p{i:02d}', team: {i % 3}, t: {t}}})")
    db.query("USE demo MATCH (a:Person), (b:Person) WHERE a.name < b.name AND a.team = b.team "
             "CREATE (a)-[:KNOWS]->(b)")
    return db


def test_long_texts_of_a_mixed_column_order_on_the_device_as_on_the_host(tmp_path):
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
        if device:
            assert sum(taken[("metal", text)].values()) == 1, (text, taken[("metal", text)])
    # The fixture reaches the ties past the first window: texts sharing
    # 300 and 1000 bytes ordered by the bytes after them, equal ones in
    # the stream's order, a prefix before its extensions.
    texts = [row[1].get("value") for row in host[0].rows]
    names = [row[0]["value"] for row in host[0].rows]
    long_texts = [t for t in texts if isinstance(t, str) and len(t.encode()) > 256]
    assert long_texts == sorted(long_texts, key=lambda t: t.encode())
    assert names.index("p05") < names.index("p12") < names.index("p21")
    assert names.index("p11") < names.index("p19") < names.index("p03") < names.index("p26")
    assert names.index("p24") < names.index("p16") and names.index("p17") < names.index("p05")

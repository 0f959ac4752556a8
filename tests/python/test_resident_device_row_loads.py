"""Graph-row reads whose property loads the device gathers from its own
image answer as the host does on every road: nodes without the property,
labels sharing a property, strings of several widths (multi-byte ones
among them), floats with signed zeros and infinities, dates and local
times, and a property that holds two kinds. With device="metal" the device
takes the typed-row reads whose loads read one kind; the host answers the
others."""

from conftest import open_db
from resident_compare import compare_reads, wait_for_publication

# Each read, and whether the device takes it.
READS = [
    ("MATCH (n:A) RETURN n.i + 0 AS i, n.s + '' AS s ORDER BY i, s", True),
    ("MATCH (n:A) RETURN n.s + '|' + n.s AS s ORDER BY s DESC LIMIT 9", True),
    ("MATCH (n:A) RETURN n.f * 1.0 AS f, n.i * 2 AS j ORDER BY f DESC, j SKIP 3 LIMIT 20", True),
    ("MATCH (n:A) RETURN NOT n.b AS b, n.i - 1 AS i ORDER BY b, i DESC", True),
    ("MATCH (n:A) RETURN n.i % 4 AS m, -n.f AS f ORDER BY m, f LIMIT 50", True),
    # A property no node holds is no typed-row load on any road.
    ("MATCH (n:A) RETURN n.gone + 1 AS g, n.i + 0 AS i ORDER BY i LIMIT 5", False),
    # A plain scan without ORDER BY runs on the device too.
    ("MATCH (n:A) RETURN n.i + 1 AS i", True),
    # B nodes lack most of A's properties and hold the widest string.
    ("MATCH (n:B) RETURN n.i + 0 AS i, n.s + '' AS s ORDER BY s, i", True),
    ("MATCH (n:B) RETURN n.f + 1.0 AS f ORDER BY f", True),
    # Dates and local times, nulls among them.
    ("MATCH (n:T) RETURN n.d AS d, n.i + 1 AS i ORDER BY d DESC, i LIMIT 20", True),
    ("MATCH (n:T) RETURN n.t AS t, n.i + 0 AS i ORDER BY t SKIP 3", True),
    ("MATCH (n:T) RETURN n.i * 2 AS j, n.d AS d, n.t AS t ORDER BY j", True),
    # toString of a float property and of a computed float: signed zeros,
    # an infinity, fractions; below 2^-16 the device leaves it to the host.
    ("MATCH (n:A) RETURN toString(n.f) AS s, n.i + 0 AS i ORDER BY i, s", True),
    ("MATCH (n:A) RETURN toString(n.f * 3.0) AS s ORDER BY s DESC LIMIT 40", True),
    ("MATCH (n:A) RETURN toString(n.f * 0.000001) AS s, n.i + 0 AS i ORDER BY i, s", False),
    # Whole values below 2^64 the device writes; from 2^64 on it leaves them.
    ("MATCH (n:A) RETURN toString(n.f * 1.0e19) AS s ORDER BY s", True),
    ("MATCH (n:A) RETURN toString(n.f * 1.0e20) AS s ORDER BY s", False),
    # m holds integers on some nodes and strings on others.
    ("MATCH (n:M) RETURN n.m + 1 AS m ORDER BY m", False),
]


def test_graph_row_loads_agree_on_every_road(tmp_path):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    db.query(
        "USE demo UNWIND range(0, 299) AS k CREATE (:A {i: CASE WHEN k % 13 = 0 THEN null ELSE (k * 41) % 37 - 18 END, "
        "f: CASE k % 10 WHEN 0 THEN null WHEN 1 THEN -0.0 WHEN 2 THEN 0.0 WHEN 3 THEN 1.0 / 0.0 "
        "ELSE toFloat((k * 7) % 19) / 8.0 - 1.0 END, "
        "b: CASE WHEN k % 9 = 0 THEN null ELSE k % 2 = 0 END, "
        "s: CASE k % 7 WHEN 0 THEN null WHEN 1 THEN '' WHEN 2 THEN '\u00e9\u00e9' ELSE 'a' + toString(k % 5) END})"
    )
    db.query(
        "USE demo UNWIND range(0, 19) AS k CREATE (:B {s: CASE WHEN k = 4 THEN 'longest\u00e9' ELSE toString(k) END})"
    )
    db.query(
        "USE demo UNWIND range(0, 59) AS k CREATE (:T {i: k % 17, "
        "d: CASE WHEN k % 8 = 0 THEN null ELSE date('1969-12-25') + duration({days: (k * 37) % 41}) END, "
        "t: CASE WHEN k % 6 = 0 THEN null ELSE localtime({hour: k % 24, minute: (k * 7) % 60, nanosecond: k}) END})"
    )
    db.query("USE demo UNWIND range(0, 9) AS k CREATE (:M {m: CASE WHEN k % 3 = 0 THEN 'x' ELSE k END})")
    wait_for_publication()
    texts = [f"USE demo {t}" for t, _ in READS]
    host, tallies = compare_reads(tmp_path / "db", open_db, texts, db=db)
    for (text, taken), answer in zip(READS, host):
        if taken:
            assert answer.ok, (text, answer)
    counts = {road: t.counts["typed_row"] for road, t in tallies.items()}
    print("graph-row reads taken per road:", counts)
    assert counts["metal"] == sum(1 for _, taken in READS if taken)
    # The reference leaves to the host the string loads whose declared width
    # (the widest over every node) is not the widest of the rows it reads.
    assert counts["cpu"] == 14

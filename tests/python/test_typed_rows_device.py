"""Typed-row programs answer alike on the host and on both resident roads.
With device="metal" the device takes those over literal rows of Boolean,
integer, float and string registers, and graph rows whose property loads
are Boolean, integer, float or string ones; the host answers the others
(temporal and list registers and loads), and the failures are the host's."""

import random

from conftest import open_db
from resident_compare import compare_reads, wait_for_publication

random.seed(3)
PARAMETERS = {
    "xs": [None if random.random() < 0.1 else random.randint(-30, 30) for _ in range(700)],
    "ms": [1, -2**63, 7],
    "bs": [None if random.random() < 0.2 else random.random() < 0.5 for _ in range(50)],
    "sp": [0.0, -0.0, None, float("inf"), -float("inf"), float("nan"), 2.5, -0.0, 5e-324],
    "fs": [None if random.random() < 0.1 else random.uniform(-1e6, 1e6) for _ in range(500)],
}

# Each read, and whether the device takes it.
READS = [
    ("UNWIND $xs AS x RETURN x + 1 AS y, x % 7 AS m ORDER BY m DESC, y LIMIT 300", True),
    ("UNWIND $xs AS x RETURN x * 3 AS y ORDER BY y DESC SKIP 20 LIMIT 40", True),
    ("UNWIND $xs AS x RETURN x * 3 AS y, -x AS z ORDER BY y SKIP 650", True),
    ("UNWIND $bs AS b RETURN NOT b AS n, b AS c ORDER BY n, c", True),
    ("UNWIND $bs AS b RETURN b AND true AS n ORDER BY n DESC", True),
    ("UNWIND [3, 1, null, 2, 1] AS x RETURN x + 1 AS y ORDER BY y", True),
    ("UNWIND [3, 1, null, 2, 1] AS x RETURN x * 2 AS y, x % 2 AS z ORDER BY z DESC, y LIMIT 3", True),
    ("UNWIND $xs AS x RETURN x AS v, 'n' + 'm' AS t ORDER BY v DESC LIMIT 3", True),
    ("UNWIND $bs AS b RETURN toString(b) AS t, b AS c ORDER BY c", True),
    ("UNWIND ['\u00e9t\u00e9', 'b', null, '', 'ab'] AS s RETURN s + '!' AS t, s AS u ORDER BY u", True),
    ("UNWIND ['b', null, 'a', ''] AS s RETURN s + 'x' AS t ORDER BY t DESC LIMIT 2", True),
    ("UNWIND [1.5, 0.5] AS x RETURN x + 1 AS y ORDER BY y", True),
    ("UNWIND $fs AS f RETURN f * 1.5 AS y, f - 2 AS z, -f AS n ORDER BY y DESC, z LIMIT 40", True),
    ("UNWIND $fs AS f RETURN f + 0.1 AS y ORDER BY y SKIP 10", True),
    ("UNWIND $sp AS f RETURN f * 1.0 AS y, f AS g ORDER BY y, g DESC", True),
    ("UNWIND [9007199254740993, 3] AS i RETURN i + 0.0 AS y, i * 0.5 AS z ORDER BY z DESC", True),
    ("UNWIND ['b', 'a'] AS s RETURN s + 'x' AS t ORDER BY t", True),
    ("MATCH (n:P) RETURN n.v + 1 AS w ORDER BY w", True),
    ("MATCH (n:G) RETURN n.i + 0 AS i, n.f * 1.0 AS f ORDER BY i DESC, f LIMIT 25", True),
    ("MATCH (n:G) RETURN n.f AS f, n.i * 2 AS j ORDER BY f SKIP 7 LIMIT 30", True),
    ("MATCH (n:G) RETURN n.f + n.i AS s ORDER BY s DESC LIMIT 10", True),
    ("MATCH (n:G) RETURN NOT n.b AS b, n.i - 1 AS i ORDER BY b, i DESC LIMIT 40", True),
    ("MATCH (n:G) RETURN n.i % 5 AS m, -n.f AS f ORDER BY m, f", True),
    ("MATCH (n:G) RETURN n.i + 1 AS i ORDER BY i LIMIT 0", True),
    ("MATCH (n:G) RETURN n.i + 1 AS i ORDER BY i SKIP 500", True),
    ("MATCH (n:G) RETURN n.i * 3 AS p, n.f - 0.5 AS q", True),
    ("MATCH (n:G) RETURN n.s + '!' AS s ORDER BY s LIMIT 3", True),
    ("MATCH (n:G) RETURN n.s + n.s AS s, n.i + 1 AS i ORDER BY s DESC, i SKIP 3 LIMIT 20", True),
    ("MATCH (n:W) RETURN n.t + '' AS t, n.k + 0 AS k ORDER BY t, k", True),
    ("MATCH (n:W) RETURN n.k + 0 AS k, n.t + '' AS t ORDER BY k LIMIT 3", True),
]
FAILURES = [
    ("UNWIND [9223372036854775807, 1] AS x RETURN x + 1 AS y ORDER BY y", "integer addition overflow"),
    ("UNWIND [1, 0] AS x RETURN 5 % x AS y ORDER BY y", "modulo by zero"),
    ("UNWIND $ms AS x RETURN x * 1 AS z, -x AS y ORDER BY z DESC LIMIT 2", None),
    ("MATCH (n:H) RETURN n.i + 1 AS y ORDER BY y", "integer addition overflow"),
    ("MATCH (n:H) RETURN n.j * 2 AS y, n.i % n.j AS z ORDER BY y LIMIT 1", "modulo by zero"),
    ("MATCH (n:H) RETURN n.j * 2 AS y, n.i % n.j AS z ORDER BY y DESC LIMIT 2", None),
]


def test_typed_rows_agree_on_every_road_and_the_device_takes_its_shapes(tmp_path):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    db.query("USE demo UNWIND range(1, 5) AS i CREATE (:P {v: i})")
    db.query(
        "USE demo UNWIND range(0, 199) AS k CREATE (:G {i: CASE WHEN k % 11 = 0 THEN null ELSE (k * 37) % 23 - 11 END, "
        "f: CASE WHEN k % 13 = 0 THEN null WHEN k % 17 = 0 THEN -0.0 ELSE toFloat((k * 53) % 29) / 4.0 - 3.0 END, "
        "b: CASE WHEN k % 7 = 0 THEN null ELSE k % 3 = 0 END, s: 'v' + toString(k % 9)})"
    )
    db.query(
        "USE demo UNWIND range(0, 40) AS k CREATE (:W {k: k, t: CASE k % 6 WHEN 0 THEN null WHEN 1 THEN '' "
        "WHEN 2 THEN '\u00e9t\u00e9' WHEN 3 THEN 'b' ELSE 'ab' + toString(k % 4) END})"
    )
    db.query("USE demo UNWIND [1, 9223372036854775807, -4] AS i CREATE (:H {i: i, j: CASE WHEN i = 1 THEN 0 ELSE 3 END})")
    wait_for_publication()
    texts = [f"USE demo {t}" for t, _ in READS] + [f"USE demo {t}" for t, _ in FAILURES]
    host, tallies = compare_reads(tmp_path / "db", open_db, texts, PARAMETERS, db=db)
    for (text, _), answer in zip(READS, host):
        assert answer.ok, (text, answer)
    for (text, message), answer in zip(FAILURES, host[len(READS):]):
        if message is None:
            assert answer.ok, (text, answer)
        else:
            assert not answer.ok and answer.message.endswith(message), (text, answer)
    print("typed rows taken per road:", {road: t.counts["typed_row"] for road, t in tallies.items()})
    assert tallies["cpu"].counts["typed_row"] == len(READS) + 1
    assert tallies["metal"].counts["typed_row"] == sum(1 for _, taken in READS if taken) + 1

"""ORDER BY and IN over properties whose values are temporal or of several
kinds, temporal values and bytes among them, answer on the Metal device as
on the host and on the CPU resident programs. ORDER BY sorts zoned
datetimes (by instant, then zone name), local datetimes, dates, zoned
times (by instant, then offset), local times, durations (by their length,
a month as 2629746 seconds), texts, Booleans, numbers; ties in the
stream's order. A column of dates or local times sorts on the device too,
and so do pages of one such key and a column of zoned datetimes. A list
among the values sorts before every other kind. In an IN list of constants
a temporal value equals no item: FALSE, or NULL beside a null item; a list
among the values leaves the test to the host."""

import collections

from conftest import open_db
from resident_compare import RESIDENT_ROADS, assert_same, on_host, on_resident

# (statement, whether the device's node pipeline takes it)
ORDER_READS = [
    ("MATCH (p:Person) RETURN p.name, p.t ORDER BY p.t, p.name", True),
    ("MATCH (p:Person) RETURN p.name, p.t ORDER BY p.t DESC, p.name", True),
    ("MATCH (p:Person) RETURN p.name ORDER BY p.t", True),
    ("MATCH (p:Person) RETURN p.name ORDER BY p.t LIMIT 3", True),
    ("MATCH (p:Person) RETURN p.name ORDER BY p.t DESC LIMIT 1", True),
    ("MATCH (p:Person) RETURN p.name, p.t ORDER BY p.t DESC SKIP 2 LIMIT 4", True),
    ("MATCH (p:Person) RETURN p.name ORDER BY p.tie LIMIT 5", True),
    ("MATCH (p:Person) RETURN p.name ORDER BY p.tie DESC, p.name LIMIT 5", True),
    ("MATCH (p:Person) RETURN p.name, p.d ORDER BY p.d, p.name", True),
    ("MATCH (p:Person) RETURN p.name ORDER BY p.d DESC LIMIT 3", True),
    ("MATCH (p:Person) RETURN p.name, p.lt ORDER BY p.lt LIMIT 2", True),
    ("MATCH (a:Person)-[:KNOWS]->(b) RETURN a.name, b.name ORDER BY b.t, a.name, b.name", True),
    # A column of zoned datetimes: the typed-row programs take it on both
    # roads.
    ("MATCH (p:Person) RETURN p.name, p.z ORDER BY p.z DESC, p.name", True),
    ("MATCH (p:Person) RETURN p.name ORDER BY p.z LIMIT 2", True),
    # A list among the values: lists sort before every other kind.
    ("MATCH (p:Person) RETURN p.name ORDER BY p.l, p.name", True),
]

# IN lists of constants over the same properties.
IN_READS = [
    ("MATCH (p:Person) WHERE p.t IN [2, 'one', true] RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE p.t IN [2, null] RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE NOT p.t IN [1.5, null] RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE NOT p.t IN [] RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE p.t IN $items OR p.team = 1 RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE p.tie IN [3, 'x'] RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE NOT p.d IN [1, null] RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE NOT p.z IN ['a', 2] RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE p.lt IN $items RETURN count(*) AS c", True),
    ("MATCH (a:Person)-[:KNOWS]->(b) WHERE NOT b.t IN [2, 'one'] RETURN a.name, b.name ORDER BY a.name, b.name",
     True),
    # Answered elsewhere: a list among the values.
    ("MATCH (p:Person) WHERE p.l IN [1, 2] RETURN p.name ORDER BY p.name", False),
]

PARAMETERS = {"items": [2, "one", None]}

T_VALUES = [
    "datetime('2020-01-02T10:00:00[Europe/Paris]')",
    "datetime('2020-01-02T09:00:00Z')",
    "datetime('2020-01-02T09:00:00+00:00')",
    "datetime('1969-12-31T23:59:59.5Z')",
    "localdatetime('2020-01-02T10:00:00')",
    "localdatetime('2020-01-02T10:00:00.000000001')",
    "date('2020-01-02')",
    "date('1900-03-04')",
    "time('10:00:00+01:00')",
    "time('09:00:00Z')",
    "time('23:00:00-05:00')",
    "localtime('10:00:00')",
    "localtime('00:00:00')",
    "duration('P1M')",
    "duration('PT2629746S')",
    "duration('P30D')",
    "duration('-PT1S')",
    "'one'",
    "''",
    "true",
    "2",
    "1.5",
    "null",
]

# Most rows tie on the kind and the instant.
TIE_VALUES = [
    "datetime('2021-05-06T07:08:09[Europe/Berlin]')",
    "datetime('2021-05-06T07:08:09[Europe/Berlin]')",
    "datetime('2021-05-06T05:08:09[Europe/London]')",
    "3",
]


def fill(tmp_path):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    for i, t in enumerate(T_VALUES):
        tie = TIE_VALUES[i % len(TIE_VALUES)]
        d = "null" if i % 5 == 4 else f"date('2020-01-01') + duration({{days: {(i * 7) % 11}}})"
        lt = f"localtime('12:00:00') + duration({{minutes: {(i * 5) % 13}}})"
        lst = "[1, 2]" if i == 3 else str(i % 4)
        z = f"datetime('2020-01-01T00:00:00Z') + duration({{hours: {(i * 3) % 7}}})"
        db.query(f"USE demo CREATE (:Person {{name: 'p{i:02d}', team: {i % 3}, t: {t}, tie: {tie}, d: {d}, "
                 f"lt: {lt}, l: {lst}, z: {z}}})")
    db.query("USE demo MATCH (a:Person), (b:Person) WHERE a.name < b.name AND a.team = b.team "
             "CREATE (a)-[:KNOWS]->(b)")
    return db


def compare_on_each_road(tmp_path, db, reads):
    """The host's answers, each road's the same, and per (road, read) the
    families that answered it."""
    host = []
    taken = {}
    for r, road in enumerate(RESIDENT_ROADS):
        if r > 0:
            db = open_db(tmp_path / "db", device=road)
        try:
            for n, (text, _) in enumerate(reads):
                statement = f"USE demo {text}"
                if r == 0:
                    host.append(on_host(db, statement, PARAMETERS))
                got, families = on_resident(db, statement, PARAMETERS)
                assert_same(host[n], got, statement, road)
                taken[(road, text)] = families
        finally:
            db.close()
    for answer in host:
        assert answer.ok, answer.message
    for road in RESIDENT_ROADS:
        total = sum((taken[(road, t)] for t, _ in reads), collections.Counter())
        print(f"of {len(reads)} reads, {road} answered {sum(total.values())}: {dict(total)}")
    for text, device in reads:
        if device:
            assert sum(taken[("metal", text)].values()) == 1, (text, taken[("metal", text)])
    return host, taken


def test_orders_across_temporal_kinds_answer_as_the_host_on_each_road(tmp_path):
    host, _ = compare_on_each_road(tmp_path, fill(tmp_path), ORDER_READS)
    # The fixture reaches the order across kinds: the zoned datetimes first,
    # three of them at one instant (then by zone name), and the texts after
    # the durations.
    names = [row[0]["value"] for row in host[0].rows]
    assert names[0] == "p03" and sorted(names[1:4]) == ["p00", "p01", "p02"], names
    assert names.index("p16") < names.index("p18") < names.index("p17"), names


def test_in_lists_over_temporal_values_answer_as_the_host_on_each_road(tmp_path):
    host, taken = compare_on_each_road(tmp_path, fill(tmp_path), IN_READS)
    # A temporal value is FALSE, or NULL beside a null item: NOT keeps it in
    # the first case only.
    names = {text: [row[0]["value"] for row in a.rows] for (text, _), a in zip(IN_READS, host)}
    assert names[IN_READS[0][0]] == ["p17", "p19", "p20"]
    assert names[IN_READS[2][0]] == []
    assert len(names[IN_READS[3][0]]) == len(T_VALUES)
    # The CPU road answers them too.
    for text, device in IN_READS:
        if device:
            assert sum(taken[("cpu", text)].values()) == 1, (text, taken[("cpu", text)])

"""Comparisons of a property whose values are of several kinds (integers
beside floats, texts, Booleans, lists and none) answer on the Metal device
as on the host and on the CPU resident programs: integers and floats
compare exactly (also past 2^53), -0.0 equals 0.0, NaN satisfies only `<>`,
a value of another kind is FALSE to `=`, TRUE to `<>` and NULL to an
ordering; IN is three-valued (a null item gives NULL where no item
equals); ORDER BY sorts texts, then Booleans, then numbers by exact
value, a list before them all. The device takes them (its node pipeline
and grouping)."""

from conftest import open_db
from resident_compare import RESIDENT_ROADS, assert_same, on_host, on_resident

# (statement, whether the device's node pipeline takes it)
MIXED_READS = [
    ("MATCH (p:Person) WHERE p.v = 1 RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE p.v = 1.0 RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE p.v <> 1 RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE p.v < 1.5 RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE p.v <= 0 RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE p.v > -0.0 RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE p.v >= 0.0 RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE p.v = 9007199254740992.0 RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE p.v > 9007199254740992.0 RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE p.v >= 9007199254740992 RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE p.v = true RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE p.v <> false RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE p.v < true RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE NOT p.v = 1 RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE NOT p.v < 2 RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE p.v >= 1 AND p.team = 1 RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE p.v IS NULL RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE p.v >= 1 RETURN count(*) AS c", True),
    ("MATCH (p:Person) WHERE p.w > 0 RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE NOT p.w <= 1 RETURN p.name ORDER BY p.name", True),
    ("MATCH (a:Person)-[:KNOWS]->(b) WHERE b.v > 0 RETURN a.name, b.name ORDER BY a.name, b.name", True),
    # Texts against the column by order and substring: a value of another
    # kind is NULL.
    ("MATCH (p:Person) WHERE p.v < 'p' RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE p.v >= '' RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE NOT p.v STARTS WITH 'o' RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE p.w > 'a' OR p.w < 2 RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE p.w CONTAINS 'b' RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE NOT p.w <= 'a' RETURN p.name ORDER BY p.name", True),
    # Texts by equality: a value of another kind is FALSE to `=`, TRUE to
    # `<>` (a list and a date too).
    ("MATCH (p:Person) WHERE p.v > 0 OR p.v = 'one' RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE p.w = 2 OR p.w = 'b' RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE p.v <> 'one' RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE NOT 'b' = p.w RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE p.u = '' OR p.u = true RETURN p.name ORDER BY p.name", True),
    ("MATCH (a:Person)-[:KNOWS]->(b) WHERE b.w <> 'a' RETURN a.name, b.name ORDER BY a.name, b.name", True),
    # Integers past 2^53, exactly against integers and floats.
    ("MATCH (p:Person) WHERE p.v = 9007199254740993 RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE p.v < 9007199254740993 RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE p.u >= 9007199254740993 RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE 9007199254740995 > p.u RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE NOT p.u <= 9223372036854775807 RETURN p.name ORDER BY p.name", True),
    # IN lists, three-valued: a null item makes NULL where nothing equals.
    ("MATCH (p:Person) WHERE p.u IN [1, 2.5, 'one'] RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE p.u IN [9007199254740993, 0, false] RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE NOT p.u IN [1.0, null] RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE p.u IN [] OR p.u IN [null] RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE p.u IN ['', 'one', 'p', 'b', 2, 9007199254740992.0] RETURN p.name ORDER BY p.name",
     True),
    ("MATCH (p:Person) WHERE p.w IN $items RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE NOT p.w IN $with_null RETURN p.name ORDER BY p.name", True),
    ("MATCH (a:Person)-[:KNOWS]->(b) WHERE b.u IN [1, 'one'] RETURN a.name, b.name ORDER BY a.name, b.name",
     True),
    # The same tests of typed columns: integers and texts.
    ("MATCH (p:Person) WHERE p.team IN [0, 2.0] RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE p.name IN ['p01', 'p03', null] RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE NOT p.team IN $items RETURN p.name ORDER BY p.name", True),
    ("MATCH (p:Person) WHERE p.team = 'one' OR p.name IN [] RETURN p.name ORDER BY p.name", True),
    # An IN list over the column holding a list and a date: the list is
    # unequal to every scalar item, the date equals no item.
    ("MATCH (p:Person) WHERE p.v IN [1, 2.5, 'one'] RETURN p.name ORDER BY p.name", True),
    # ORDER BY's order across kinds (a list first, texts, Booleans,
    # numbers by exact value, NaN last), not WHERE's comparison.
    ("MATCH (p:Person) RETURN p.name, p.v ORDER BY p.v, p.name", True),
    ("MATCH (p:Person) RETURN p.name, p.u ORDER BY p.u, p.name", True),
    ("MATCH (p:Person) RETURN p.name, p.u ORDER BY p.u DESC, p.name", True),
    ("MATCH (p:Person) RETURN p.name ORDER BY p.u LIMIT 4", True),
    ("MATCH (p:Person) RETURN p.name, p.w ORDER BY p.w DESC SKIP 2 LIMIT 5", True),
    ("MATCH (a:Person)-[:KNOWS]->(b) RETURN a.name, b.name ORDER BY b.u, a.name, b.name", True),
]

# Values of one property of several kinds, one a person, and people without.
V_VALUES = [
    "1",
    "1.0",
    "-1",
    "2",
    "2.5",
    "9007199254740993",
    "9007199254740992.0",
    "9007199254740992",
    "-0.0",
    "0.0",
    "0",
    "0.0 / 0.0",
    "1.0 / 0.0",
    "'one'",
    "''",
    "true",
    "false",
    "[1, 2]",
    "date('2020-01-02')",
    "null",
    "'p0'",
]


# Values of a property of numbers, texts and Booleans only.
U_VALUES = [
    "9007199254740993",
    "9007199254740992.0",
    "9007199254740994.0",
    "1",
    "1.0",
    "'one'",
    "''",
    "true",
    "false",
    "null",
    "-0.0",
    "0.0 / 0.0",
    "9223372036854775807",
    "2.5",
    "'b'",
]

PARAMETERS = {"items": [2, "b", 3.0], "with_null": ["a", None, 1]}


def test_mixed_comparisons_answer_as_the_host_on_each_road(tmp_path):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    for i, v in enumerate(V_VALUES):
        w = [3, "'b'", 1, "'a'", 2, "null"][i % 6]
        u = U_VALUES[i % len(U_VALUES)]
        db.query(f"USE demo CREATE (:Person {{name: 'p{i:02d}', team: {i % 3}, v: {v}, w: {w}, u: {u}}})")
    db.query("USE demo MATCH (a:Person), (b:Person) WHERE a.name < b.name AND a.team = b.team "
             "CREATE (a)-[:KNOWS]->(b)")
    host = []
    taken = {}
    for r, road in enumerate(RESIDENT_ROADS):
        if r > 0:
            db = open_db(tmp_path / "db", device=road)
        try:
            for n, (text, _) in enumerate(MIXED_READS):
                statement = f"USE demo {text}"
                if r == 0:
                    host.append(on_host(db, statement, PARAMETERS))
                got, families = on_resident(db, statement, PARAMETERS)
                assert_same(host[n], got, statement, road)
                taken[(road, text)] = families
        finally:
            db.close()
    # The fixture reaches the exact order: 1 equals 1.0, 2^53 + 1 is not
    # 2^53 as a float, -0.0 is 0.0.
    names = {text: [row[0]["value"] for row in a.rows] for (text, _), a in zip(MIXED_READS, host) if a.ok}
    assert names[MIXED_READS[0][0]] == ["p00", "p01"]
    assert names[MIXED_READS[7][0]] == ["p06", "p07"]
    assert names[MIXED_READS[6][0]][:4] == ["p00", "p01", "p03", "p04"]
    print("families per statement on metal:", {t: dict(taken[("metal", t)]) for t, _ in MIXED_READS})
    for text, device in MIXED_READS:
        if device:
            assert sum(taken[("metal", text)].values()) == 1, (text, taken[("metal", text)])

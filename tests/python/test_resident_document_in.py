"""IN lists over properties that hold lists or maps, and IN lists holding
lists or maps, answer on the CPU resident programs and on the Metal device
as on the host: a list or map item meets a stored list or map with the
host's equality (items pairwise, 1 = 1.0 exactly, a null inside makes NULL
unless some pair is unequal, maps by their keys whatever the literal's key
order), a scalar item is unequal to a list or map (NULL when it is null),
and a list or map item is unequal to a scalar (NULL beside a null value).
Each read records which resident roads answered it."""

from conftest import open_db
from resident_compare import RESIDENT_ROADS, assert_same, on_host, on_resident

BOTH = {"cpu": True, "metal": True}
CPU_ONLY = {"cpu": True, "metal": False}
NEITHER = {"cpu": False, "metal": False}

# (statement, per road whether the resident route answers it)
DOCUMENT_READS = [
    # A list column against list items.
    ("MATCH (p:Person) WHERE p.tags IN [[1, 2], [3]] RETURN p.name ORDER BY p.name", BOTH),
    ("MATCH (p:Person) WHERE p.tags IN [[1.0, 2.0]] RETURN p.name ORDER BY p.name", BOTH),
    ("MATCH (p:Person) WHERE p.tags IN [[2, 1], [1]] RETURN p.name ORDER BY p.name", BOTH),
    ("MATCH (p:Person) WHERE p.tags IN [[9007199254740992.0]] RETURN p.name ORDER BY p.name", BOTH),
    ("MATCH (p:Person) WHERE p.tags IN [[9007199254740993]] RETURN p.name ORDER BY p.name", BOTH),
    ("MATCH (p:Person) WHERE p.tags IN [['a', 'b'], [true], []] RETURN p.name ORDER BY p.name", BOTH),
    ("MATCH (p:Person) WHERE p.tags IN [[0.0]] OR p.tags IN [[-0.0, 1]] RETURN p.name ORDER BY p.name", BOTH),
    ("MATCH (p:Person) WHERE p.tags IN [[1.5, 2.0]] RETURN p.name ORDER BY p.name", BOTH),
    # A null inside a list item: NULL where no pair is unequal.
    ("MATCH (p:Person) WHERE NOT p.tags IN [[1, null]] RETURN p.name ORDER BY p.name", BOTH),
    ("MATCH (p:Person) WHERE NOT p.tags IN [[2, null], [3]] RETURN p.name ORDER BY p.name", BOTH),
    ("MATCH (p:Person) WHERE NOT p.tags IN [[null]] RETURN p.name ORDER BY p.name", BOTH),
    # Scalar items beside the lists, a null item, an empty list, a map item.
    ("MATCH (p:Person) WHERE p.tags IN [[3], 5, 'x'] RETURN p.name ORDER BY p.name", BOTH),
    ("MATCH (p:Person) WHERE NOT p.tags IN [[1, 2], null] RETURN p.name ORDER BY p.name", BOTH),
    ("MATCH (p:Person) WHERE NOT p.tags IN [null] RETURN p.name ORDER BY p.name", BOTH),
    ("MATCH (p:Person) WHERE NOT p.tags IN [5] RETURN p.name ORDER BY p.name", BOTH),
    ("MATCH (p:Person) WHERE NOT p.tags IN [] RETURN p.name ORDER BY p.name", BOTH),
    ("MATCH (p:Person) WHERE NOT p.tags IN [{a: 1}] RETURN p.name ORDER BY p.name", BOTH),
    ("MATCH (p:Person) WHERE p.tags IN $lists RETURN p.name ORDER BY p.name", BOTH),
    ("MATCH (p:Person) WHERE NOT p.tags IN $with_null RETURN p.name ORDER BY p.name", BOTH),
    # A map column: keys whatever their literal order, nested values.
    ("MATCH (p:Person) WHERE p.m IN [{a: 1}] RETURN p.name ORDER BY p.name", BOTH),
    ("MATCH (p:Person) WHERE p.m IN [{b: 'x', a: 1.0}] RETURN p.name ORDER BY p.name", BOTH),
    ("MATCH (p:Person) WHERE p.m IN [{a: [1, 2.0]}, {}] RETURN p.name ORDER BY p.name", BOTH),
    ("MATCH (p:Person) WHERE p.m IN [{a: {b: 2.0}}] RETURN p.name ORDER BY p.name", BOTH),
    ("MATCH (p:Person) WHERE NOT p.m IN [{a: null}] RETURN p.name ORDER BY p.name", BOTH),
    ("MATCH (p:Person) WHERE NOT p.m IN [{a: [1, null]}] RETURN p.name ORDER BY p.name", BOTH),
    ("MATCH (p:Person) WHERE NOT p.m IN [{a: 1, c: 2}, [1]] RETURN p.name ORDER BY p.name", BOTH),
    ("MATCH (p:Person) WHERE p.m IN $maps RETURN p.name ORDER BY p.name", BOTH),
    ("MATCH (p:Person) WHERE p.m IN [{b: 1}, {c: 2, b: 1}] RETURN p.name ORDER BY p.name", BOTH),
    # Scalar columns against lists and maps only: FALSE, NULL where no value.
    ("MATCH (p:Person) WHERE NOT p.team IN [[1], {a: 1}] RETURN p.name ORDER BY p.name", BOTH),
    ("MATCH (p:Person) WHERE NOT p.name IN [[1]] RETURN p.name ORDER BY p.name", BOTH),
    ("MATCH (p:Person) WHERE p.name IN [['p01'], 'p01'] RETURN p.name ORDER BY p.name", BOTH),
    ("MATCH (p:Person) WHERE NOT p.u IN [[1], 'one'] RETURN p.name ORDER BY p.name", BOTH),
    # In a pipeline: after a hop, in a grouping, with the other filters.
    ("MATCH (a:Person)-[:KNOWS]->(b) WHERE b.tags IN [[1, 2], [3]] RETURN a.name, b.name ORDER BY a.name, b.name",
     BOTH),
    ("MATCH (p:Person) WHERE p.tags IN [[1, 2], [3], []] RETURN p.team, count(*) AS c ORDER BY p.team", BOTH),
    ("MATCH (p:Person) WHERE p.team = 1 AND NOT p.m IN [{a: 1}] RETURN count(*) AS c", BOTH),
    # A column of several kinds holding lists beside scalars.
    ("MATCH (p:Person) WHERE p.v IN [[1, 2], 'one'] RETURN p.name ORDER BY p.name", BOTH),
    ("MATCH (p:Person) WHERE NOT p.v IN [[1.0, null], 2.5] RETURN p.name ORDER BY p.name", BOTH),
    ("MATCH (p:Person) WHERE NOT p.v IN [1] RETURN p.name ORDER BY p.name", BOTH),
    # Maps nested past the device's depth.
    ("MATCH (p:Person) WHERE p.deep IN [$deep] RETURN p.name ORDER BY p.name", CPU_ONLY),
    # A reversed list is not the stored one: the host answers.
    ("MATCH (p:Person) WHERE reverse(p.tags) IN [[2, 1]] RETURN p.name ORDER BY p.name", NEITHER),
]

TAGS = ["[1, 2]", "[3]", "[]", "['a', 'b']", "[1.5, 2.0]", "[true]", None, "[9007199254740993]", "[0.0, 1.0]",
        "[2, 1]", "[1]"]
MAPS = ["{a: 1}", "{a: 1, b: 'x'}", "{b: 'x', a: 1}", "{a: [1, 2]}", "{}", "{a: {b: 2}}", None, "{a: 'y'}",
        "{c: 2, a: 1}"]
V_VALUES = ["[1, 2]", "1", "'one'", None, "2.5"]
U_VALUES = ["1", "'one'", "1.5", None, "true"]


def nested(depth):
    value = {"z": 1}
    for _ in range(depth):
        value = {"a": value}
    return value


PARAMETERS = {
    "lists": [[3], ["a", "b"], [1.0, 2]],
    "with_null": [[1, None], 7],
    "maps": [{"b": "x", "a": 1}, {"a": {"b": 2}}],
    "deep": nested(40),
}


def test_document_in_lists_answer_as_the_host_on_each_road(tmp_path):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    for i in range(22):
        props = [f"name: 'p{i:02d}'", f"team: {i % 3}"]
        for key, values in (("tags", TAGS), ("m", MAPS), ("v", V_VALUES), ("u", U_VALUES)):
            value = values[i % len(values)]
            if value is not None:
                props.append(f"{key}: {value}")
        db.query(f"USE demo CREATE (:Person {{{', '.join(props)}}})")
    for i in (0, 5):
        db.query("USE demo MATCH (p:Person {name: $name}) SET p.deep = $deep",
                 parameters={"name": f"p{i:02d}", "deep": nested(40)})
    db.query("USE demo MATCH (p:Person) WHERE p.name = 'p07' SET p.deep = $deep", parameters={"deep": nested(3)})
    db.query("USE demo MATCH (a:Person), (b:Person) WHERE a.name < b.name AND a.team = b.team "
             "CREATE (a)-[:KNOWS]->(b)")
    host = []
    taken = {}
    for r, road in enumerate(RESIDENT_ROADS):
        if r > 0:
            db = open_db(tmp_path / "db", device=road)
        try:
            for n, (text, _) in enumerate(DOCUMENT_READS):
                statement = f"USE demo {text}"
                if r == 0:
                    host.append(on_host(db, statement, PARAMETERS))
                got, families = on_resident(db, statement, PARAMETERS)
                assert_same(host[n], got, statement, road)
                taken[(road, text)] = sum(families.values())
        finally:
            db.close()
    answers = {text: [row[0]["value"] for row in a.rows] for (text, _), a in zip(DOCUMENT_READS, host) if a.ok}
    assert all(a.ok for a in host), [a for a in host if not a.ok]
    # The fixture reaches the cases: 1 = 1.0 inside lists, a map's keys in
    # any order, NULL inside a list apart from FALSE, 2^53 + 1 exactly.
    assert answers[DOCUMENT_READS[1][0]] == ["p00", "p11"]
    assert answers[DOCUMENT_READS[20][0]] == ["p01", "p02", "p10", "p11", "p19", "p20"]
    assert "p00" not in answers[DOCUMENT_READS[8][0]] and "p01" in answers[DOCUMENT_READS[8][0]]
    assert answers[DOCUMENT_READS[4][0]] == ["p07", "p18"]
    assert answers[DOCUMENT_READS[3][0]] == []
    assert answers[DOCUMENT_READS[38][0]] == ["p00", "p05"]
    for text, roads in DOCUMENT_READS:
        for road in RESIDENT_ROADS:
            assert taken[(road, text)] == (1 if roads[road] else 0), (road, text, taken[(road, text)])

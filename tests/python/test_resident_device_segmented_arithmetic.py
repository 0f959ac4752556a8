"""Grouping keys and aggregate inputs that compute integer arithmetic
(+ - * / % and signs over properties and integer literals), and min and max
of texts, in the segmented aggregation family on every road: the answers and
errors are the host's, and the road table says which the Metal device
takes. Negative division and modulo, nulls from missing values, texts with
equal prefixes and non-ASCII ones; the least and largest integers for the
host's overflow errors."""

import pytest

from conftest import open_db
from resident_compare import compare_reads

GRAPH = [
    "UNWIND range(1, 60) AS i CREATE (:Person {i: i, "
    "age: CASE WHEN i % 9 = 0 THEN null ELSE i * 37 % 41 - 20 END, "
    "city: CASE i % 6 WHEN 0 THEN '' WHEN 1 THEN 'K\u00f6ln' WHEN 2 THEN '\u6771\u4eac' WHEN 3 THEN 'Ulm' "
    "WHEN 4 THEN 'Ulm an der Donau' ELSE null END, score: toFloat(i) / 8.0})",
    "MATCH (a:Person), (b:Person) WHERE b.i = a.i % 7 + 1 CREATE (a)-[:KNOWS]->(b)",
    "CREATE (:Extreme {v: 9223372036854775807, w: 1}), (:Extreme {v: 0, w: 0}), "
    "(:Extreme {v: -9223372036854775807 - 1, w: -1})",
]

# (read, whether the device answers it, the host's error or None).
ROADS = [
    ("MATCH (p:Person) RETURN p.age % 3 AS k, min(p.city) AS lo, max(p.city) AS hi, count(DISTINCT p.city) AS d "
     "ORDER BY k", True, None),
    ("MATCH (p:Person) RETURN p.age / -3 AS q, p.age % -4 AS r, count(*) AS c ORDER BY q, r", True, None),
    ("MATCH (p:Person) RETURN -p.age + 2 * p.i AS k, sum(p.age % 5) AS s, max(p.i - p.age) AS m ORDER BY k",
     True, None),
    ("MATCH (a:Person)-[:KNOWS]->(b) RETURN a.age % 4 AS x, b.age - a.age AS y, min(b.city) AS c "
     "ORDER BY x, y", True, None),
    ("MATCH (p:Person) WITH p.i % 5 AS k, max(p.city) AS hi RETURN k, hi ORDER BY hi, k", True, None),
    ("MATCH (p:Person) RETURN p.score * 2 AS k, count(*) AS c ORDER BY k", False, None),
    ("MATCH (e:Extreme) RETURN e.v % -1 AS k, e.v / 1 AS d, count(*) AS c ORDER BY d", True, None),
    ("MATCH (e:Extreme) RETURN e.v + 1 AS k, count(*) AS c", False, "integer addition overflow"),
    ("MATCH (e:Extreme) RETURN -e.v AS k, count(*) AS c", False, "integer negation overflow"),
    ("MATCH (e:Extreme) RETURN e.v / e.w AS k, count(*) AS c", False, "division by zero"),
    ("MATCH (e:Extreme) RETURN e.v - 1 AS x, e.v + 1 AS y, count(*) AS c", False, "integer addition overflow"),
]


@pytest.fixture(scope="module")
def answered(tmp_path_factory):
    path = tmp_path_factory.mktemp("arithmetic") / "db"
    db = open_db(path)
    db.query("CREATE PROJECT demo")
    for statement in GRAPH:
        db.query(f"USE demo {statement}")
    out = []
    for text, _, _ in ROADS:
        host, tallies = compare_reads(path, open_db, [f"USE demo {text}"], db=db)
        db = None
        out.append((host[0], {road: tally.counts for road, tally in tallies.items()}))
    return out


@pytest.mark.parametrize("n", range(len(ROADS)), ids=[r[0][:60] for r in ROADS])
def test_arithmetic_groups_answer_alike_on_every_road(answered, n):
    text, on_device, error = ROADS[n]
    host, taken = answered[n]
    if error is None:
        assert host.ok, (text, host)
        assert host.rows, text
    else:
        assert not host.ok and error in repr(host), (text, host)
    print("statements each family answered per road:", text, {road: dict(t) for road, t in taken.items()})
    assert taken["metal"].get("segmented_aggregation", 0) == (1 if on_device else 0), (text, taken)
    # Whatever the device takes, the CPU road takes too; errors are the host's.
    assert taken["cpu"].get("segmented_aggregation", 0) == (0 if error else 1), (text, taken)

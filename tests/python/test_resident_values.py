"""Reads that compute their rows from literals and parameters run as value
programs on a current resident image and answer exactly as the host does,
errors included; those no family takes (string concatenation) are the
host's on both routes."""

from conftest import open_db
from resident_compare import answer, assert_same, declined, route_counts

PARAMETERS = {"n": 12, "xs": [1, 2, 3], "name": "Ada", "m": {"k": [1.5, None]}, "flags": [True, None, False]}

READS = [
    "RETURN 1 + 2 AS three, 2.5 * 2 AS five, 7 % 3 AS one",
    "RETURN $n * 2 AS twice, $xs[1] AS second, $xs + [4] AS more, $m.k AS k, $name AS who",
    "WITH $n AS x WITH x + 1 AS y, $xs AS xs RETURN y, 2 IN xs AS has_two, xs[0..2] AS head",
    "RETURN [x IN [1, 2, 3] | x * 10] AS tens, keys({b: 1, a: 2}) AS ks",
    "RETURN 1 = 1.0 AS eq, 'a' < 'b' AS lt, [1, null] = [1, null] AS unknown, {a: 1}['b'] AS missing",
    "RETURN toFloat('1.5') AS f, toInteger('42') AS i, toString(7) AS s, toString(1 < 2) AS t, toFloat(null) AS nf",
    "RETURN CASE $n WHEN 12 THEN 'twelve' ELSE 'other' END AS c",
    "RETURN $n > 10 AND NOT $name IS NULL AS a, 2 IN [1, null] OR false AS b, any(x IN $xs WHERE x > 2) XOR true AS c",
    "RETURN 9223372036854775807 + 1 AS overflow",
    "RETURN 'a' + 'b' AS ab",
    "UNWIND $xs AS x RETURN x * 2 AS y",
    "UNWIND [true, false, null] AS a UNWIND $flags AS b WITH a, b WHERE a OR b RETURN a AND b AS x, a XOR b AS y",
    "UNWIND $flags AS a RETURN a IS NULL AS z, a = true AS t",
    "UNWIND ['TRUE', 'x', null, false] AS v RETURN toBoolean(v) AS b",
    "UNWIND $flags AS v RETURN toBoolean(v) AS b",
    "UNWIND [true, 1] AS v RETURN toBoolean(v) AS b",
    "UNWIND [true, null, false] AS a UNWIND $flags AS b WITH collect(a AND b) AS xs, collect(a OR b) AS ys "
    "RETURN all(y IN ys WHERE y) AND NOT any(x IN xs WHERE x) AS r, single(x IN xs WHERE x) AS s",
    "UNWIND [] AS a WITH collect(a) AS xs RETURN all(x IN xs WHERE x) AS t, any(x IN xs WHERE x) AS f",
    "UNWIND $xs AS x RETURN x ORDER BY x DESC",
    "UNWIND [1, 'a', true, [1], {k: 1}, null, 0.5, -0.0, 0.0] AS x RETURN x ORDER BY x SKIP 1 LIMIT 7",
    "UNWIND $xs AS x UNWIND ['b', 'a'] AS s RETURN s, x ORDER BY x DESC, s",
    "UNWIND range(1, 20000) AS x RETURN x * 2 + 1 AS y, CASE x % 3 WHEN 0 THEN 'a' ELSE 'b' END AS c, "
    "toString(x) AS s, x > 9000 AND x % 7 = 3 AS hit",
    "UNWIND range($n, 100, 3) AS x WITH x WHERE x % 7 = 3 RETURN count(*) AS n",
    "UNWIND range(1, 5) AS x RETURN x / (x - 3) AS q",
    "RETURN range(1, 10, 3) AS r",
    "RETURN range($n, -$n, -5) AS down",
    "RETURN range(1, 10, 0) AS zero_step",
    "MATCH p = (a:Person {born: 1815})-[r:KNOWS]->(b) WITH [a, r, p, b, 1, 'x', 2.5, [1, 2], $name] AS values "
    "UNWIND range(0, size(values) - 1) AS i UNWIND range(0, size(values) - 1) AS j "
    "WITH values[i] AS lhs, values[j] AS rhs WHERE i <> j WITH lhs, rhs, lhs < rhs AS result WHERE result "
    "RETURN lhs, rhs",
]


def _answer(db, text, parameters=PARAMETERS):
    # Rows in their order, as the host gives them.
    return answer(db, f"USE demo {text}", parameters, ordered=True)


def test_literal_reads_agree_on_both_routes(tmp_path):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    db.query("USE demo CREATE (:Person {name: 'Ada', born: 1815})-[:KNOWS]->(:Person {name: 'Mary', born: 1797})")
    db.close()
    # Reopened, the project's image is current, so reads reach the backend.
    db = open_db(tmp_path / "db")
    try:
        before = route_counts()
        for text in READS:
            with declined():
                host = _answer(db, text)
            assert_same(host, _answer(db, text), text)
        after = route_counts()
        assert _answer(db, "RETURN toFloat('1.5') AS f").rows == [[{"type": "float", "value": 1.5}]]
    finally:
        db.close()
    # The first seven, the CASE among them, the Boolean reads, toBoolean and
    # the Boolean aggregates, the literal sorts, the two range reads that
    # succeed, the value matrix and the range programs.
    assert after["scalar_values"] - before["scalar_values"] >= 7
    assert after["boolean"] - before["boolean"] >= 3
    assert after["to_boolean"] - before["to_boolean"] >= 2
    assert after["boolean_aggregate"] - before["boolean_aggregate"] >= 2
    assert after["literal_sort"] - before["literal_sort"] >= 3
    assert after["value_matrix"] - before["value_matrix"] == 1
    assert after["quantifier"] - before["quantifier"] >= 2
    # The two ranges with a step; a zero step is the host's error on both.
    assert after["range"] - before["range"] >= 2


# UNWIND of a list parameter: the quantifier program reads the list where
# the query holds it. Every kind of list, a null and a non-list parameter,
# and 1,000,000 integers answer as on the host.
LIST_READS = [
    ("UNWIND $xs AS x RETURN x * 2 + 1 AS y", {"xs": []}, True),
    ("UNWIND $xs AS x RETURN x * 2 + 1 AS y", {"xs": None}, True),
    ("UNWIND $xs AS x RETURN x * 2 + 1 AS y", {"xs": 5}, False),
    (
        "UNWIND $xs AS x RETURN x AS v, x IS NULL AS n, coalesce(x, 0) AS c, size([y IN [x] | y]) AS s",
        {"xs": [1, 2.5, "a", True, None, [1, [2]], {"k": 1}]},
        True,
    ),
    (
        "UNWIND $xs AS x RETURN x AS v, x * 2 AS d, x < 1 AS lt, -x AS n",
        {"xs": [1.5, float("nan"), -0.0, 0.0, float("inf"), None]},
        True,
    ),
    ("UNWIND $xs AS x UNWIND x AS y RETURN y", {"xs": [[1, 2], [], None, [3]]}, True),
    ("UNWIND $xs AS x RETURN x + 1 AS y", {"xs": [9223372036854775807]}, False),
    ("UNWIND $xs AS x WITH x WHERE x % 7 = 3 RETURN count(*) AS n", {"xs": list(range(1_000_000))}, True),
    (
        "UNWIND $xs AS x RETURN CASE WHEN x < 500000 THEN 'low' ELSE 'high' END AS c, x % 7 = 3 AS hit",
        {"xs": list(range(1_000_000))},
        True,
    ),
]


def test_parameter_lists_agree_on_both_routes(tmp_path):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    db.query("USE demo CREATE (:Person {name: 'Ada'})")
    db.close()
    db = open_db(tmp_path / "db")
    try:
        for text, parameters, resident in LIST_READS:
            with declined():
                host = _answer(db, text, parameters)
            before = route_counts()["quantifier"]
            assert_same(host, _answer(db, text, parameters), text)
            after = route_counts()["quantifier"]
            assert after - before == (1 if resident else 0), text
    finally:
        db.close()


# Aggregations over UNWIND of a list parameter: a segmented program whose
# rows are the list's items, read in place; every kind of list answers as
# on the host, and what the program does not hold stays the host's.
AGGREGATE_LIST_READS = [
    ("UNWIND $xs AS x RETURN sum(x) AS s, count(*) AS n", {"xs": []}, True),
    ("UNWIND $xs AS x RETURN sum(x) AS s, count(*) AS n", {"xs": None}, True),
    ("UNWIND $xs AS x RETURN sum(x) AS s", {"xs": 5}, False),
    (
        "UNWIND $xs AS x RETURN count(x) AS c, min(x) AS lo, max(x) AS hi, collect(x) AS xs",
        {"xs": [1, 2.5, "a", True, None, "b"]},
        True,
    ),
    (
        "UNWIND $xs AS x RETURN sum(x) AS s, avg(x) AS a, min(x) AS lo, max(x) AS hi",
        {"xs": [1.5, float("nan"), -0.0, 0.0, float("inf"), None]},
        True,
    ),
    ("UNWIND $xs AS x RETURN sum(x) AS s", {"xs": [9223372036854775807, 1]}, False),
    ("UNWIND $xs AS x UNWIND x AS y RETURN sum(y) AS s, collect(y) AS ys", {"xs": [[1, 2], [], None, [3]]}, True),
    ("UNWIND $xs AS x RETURN count(*) AS n, collect(x) AS xs", {"xs": [{"k": 1}]}, False),
    (
        "UNWIND $xs AS x WITH x WHERE x % 7 = 3 RETURN x % 10 AS k, count(*) AS n, sum(x) AS s ORDER BY k",
        {"xs": list(range(1_000_000))},
        True,
    ),
    ("UNWIND $xs AS x RETURN sum(x * 2 + 1) AS s, avg(x) AS a", {"xs": list(range(1_000_000))}, True),
]


def test_aggregates_over_parameter_lists_agree_on_both_routes(tmp_path):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    db.query("USE demo CREATE (:Person {name: 'Ada'})")
    db.close()
    db = open_db(tmp_path / "db")
    try:
        for text, parameters, resident in AGGREGATE_LIST_READS:
            with declined():
                host = _answer(db, text, parameters)
            before = route_counts()["segmented_aggregation"]
            assert_same(host, _answer(db, text, parameters), text)
            after = route_counts()["segmented_aggregation"]
            assert after - before == (1 if resident else 0), text
    finally:
        db.close()

"""Rows made into Python values straight from the engine's values must be the
ones the typed road makes: every kind of value (compared by repr, so that NaN,
-0.0 and str-versus-int count), the whole result dictionary, and the result
budget's refusals at the same limits with the same messages."""

import re

import pytest

from quorvanta import _native_testing as testing


def through_both_roads(run, text, **kwargs):
    """(typed road, engine-value road) outcomes of one statement: the result
    dictionary without its elapsed times, or the error's arguments."""
    outcomes = []
    for rendered in (True, False):
        testing.render_result_batches(rendered)
        try:
            result = run(text, **kwargs)
            statistics = result["summary"]["statistics"]
            statistics["elapsed_ms"] = statistics["elapsed_us"] = 0
            outcomes.append(("answer", repr(result)))
        except RuntimeError as e:
            outcomes.append(("error", e.args))
        finally:
            testing.render_result_batches(False)
    return outcomes


def assert_same(direct, typed):
    """Equal outcomes; else the first place where they part (the whole texts
    would be too long to show)."""
    if direct == typed:
        return
    a, b = repr(direct), repr(typed)
    at = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
    pytest.fail(f"the roads part at {at}: direct ...{a[max(0, at - 200):at + 200]}... "
                f"typed ...{b[max(0, at - 200):at + 200]}...")


@pytest.fixture
def graph(project):
    db, run = project
    run("CREATE (:P {i: 1, tags: ['a', 'b'], name: 'Zoë'})-[:R {w: 0.5, since: date('2020-01-02')}]->"
        "(:P {i: 2, raw: $raw, scores: [1.5, -0.0]})-[:R {w: -0.0}]->(:P:Q {i: 3})",
        parameters={"raw": b"\x00\xff"})
    return db, run


def deep(n):
    v = 1
    for _ in range(n):
        v = [v]
    return v


PARAMETERS = [
    0, -1, 2 ** 63 - 1, -2 ** 63, 2 ** 53 + 1, 0.0, -0.0, 1.5, 1e16, 1.5e-7, 1e308, 5e-324,
    float("nan"), float("inf"), float("-inf"), "", "Zoë 漢字 🙂 \x00\"\\\n\x1f\x7f", b"", b"\x00\x7f\xff", None,
    True, False, [1, "a", None, [2.5, [True]]], [], {"b": 1, "a": {"c": [None]}, "": None, "é": 2}, {},
    deep(127), {"$quorvanta_type": "date", "days": -719162},
    {"$quorvanta_type": "local_time", "nanos": 86_399_999_999_999},
    {"$quorvanta_type": "zoned_time", "nanos": 5, "offset_seconds": -64800},
    {"$quorvanta_type": "local_datetime", "seconds": -62135596800, "nanos": 999_999_999},
    {"$quorvanta_type": "zoned_datetime", "seconds": 1_700_000_000, "nanos": 1, "timezone": "Europe/Paris"},
    {"$quorvanta_type": "duration", "months": -14, "days": 3, "seconds": -59, "nanos": -999_999_999},
    [{"$quorvanta_type": "bytes", "value": [1, 2]}, {"k": {"$quorvanta_type": "date", "days": 0}}],
]


@pytest.mark.parametrize("value", PARAMETERS, ids=range(len(PARAMETERS)))
def test_every_kind_of_value_is_the_typed_roads(project, value):
    _, run = project
    typed, direct = through_both_roads(run, "RETURN $p AS v, [$p, $p] AS l, {k: $p} AS m", parameters={"p": value})
    assert typed[0] == "answer"
    assert_same(direct, typed)


STATEMENTS = [
    "MATCH (n:P) RETURN n, n.i AS i, n.tags AS tags, n.raw AS raw, n.scores AS scores ORDER BY i",
    "MATCH (a)-[r:R]->(b) RETURN r, a.i AS a, b.i AS b, r.w AS w ORDER BY a",
    "MATCH p = (:P {i: 1})-[:R*1..2]->(b) RETURN p, b.i AS i, nodes(p) AS ns, relationships(p) AS rs ORDER BY i",
    "MATCH (n:P) RETURN collect(n) AS everyone, count(*) AS c, {first: min(n.i), names: collect(n.name)} AS m",
    "RETURN date('2024-02-29') AS d, datetime('2024-03-31T03:30+02:00[Europe/Paris]') AS z, "
    "duration('P1Y2M3DT4H5M6.7S') AS du, localtime('12:00') AS lt, 0.0 / 0.0 AS nan, -0.0 AS nz",
    "UNWIND range(1, 10000) AS i RETURN i, toString(i) AS s, i * 0.5 AS f, CASE WHEN i % 7 = 0 THEN null ELSE [i] "
    "END AS l",
    "UNWIND [] AS i RETURN i",
    "SHOW INDEXES",
    # Failures: nesting past what the wire carries, and an error midway.
    "RETURN " + "[" * 130 + "1" + "]" * 130 + " AS deep",
    "UNWIND [1, 2, 0] AS x RETURN 10 / x AS q",
]


@pytest.mark.parametrize("text", STATEMENTS, ids=range(len(STATEMENTS)))
def test_statements_answer_as_on_the_typed_road(graph, text):
    _, run = graph
    typed, direct = through_both_roads(run, text)
    assert_same(direct, typed)


def test_a_write_returns_the_typed_roads_rows(project):
    _, run = project
    answers = []
    for rendered in (True, False):
        testing.render_result_batches(rendered)
        try:
            result = run("UNWIND range(1, 5000) AS i CREATE (n:W {i: i, f: i / 3.0}) RETURN n, i")
        finally:
            testing.render_result_batches(False)
        # Each write commits anew, so node ids, creation times and the
        # bookmark move on.
        rows = []
        for n, i in result["rows"]:
            properties = {k: v for k, v in n["value"]["properties"].items() if k != "created_at"}
            rows.append([{**n, "value": {**n["value"], "id": None, "properties": properties}}, i])
        statistics = {k: v for k, v in result["summary"]["statistics"].items() if not k.startswith("elapsed")}
        answers.append(repr((result["columns"], rows, statistics)))
    assert_same(answers[1], answers[0])


LIMITED = {
    "rows": "UNWIND range(1, 10000) AS i RETURN i, 'é' + toString(i) AS s",
    "bytes": "UNWIND range(1, 10000) AS i RETURN i, 'é' + toString(i) AS s",
    "nodes": "MATCH p = (:P)-[:R]->(b) UNWIND range(1, 3000) AS k RETURN p, b",
    "relationships": "MATCH p = (:P)-[r:R]->() UNWIND range(1, 3000) AS k RETURN p, [r] AS rs",
}


@pytest.mark.parametrize("limit", list(LIMITED))
def test_limits_refuse_at_the_same_point(graph, limit):
    """Walks every point where the typed road's total passes a limit: just
    below, at and just above each, both roads refuse (or answer) alike,
    naming the same totals."""
    _, run = graph
    pattern = re.compile(rf"exceeds the caller's {limit} limit \((\d+)/\d+\)")
    key = "edges" if limit == "relationships" else limit
    at, walked = 1, 0
    while True:
        reached = None
        for bound in (at - 1, at, at + 1) if at > 1 else (at, at + 1):
            typed, direct = through_both_roads(run, LIMITED[limit], query_options={"limits": {key: bound}})
            assert_same(direct, typed)
            if bound == at and typed[0] == "error":
                match = pattern.search(typed[1][0])
                assert match, typed
                reached = int(match.group(1))
        if reached is None:
            break
        assert reached > at
        at, walked = reached, walked + 1
    assert walked >= 2  # the limits fell within the answer more than once

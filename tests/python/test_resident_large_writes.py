"""A bulk node load in batches past the delta bound of writes whose rows are
read back (but within the bound of writes whose inserted nodes the delta
takes from the mutation), with reads and other writes between the batches
and no wait for the image anywhere: on each road every statement answers as
the host does and is the resident route's, and no statement finds the image
lagging. The bounds are set small, so the batches are too."""

import contextlib

import pytest
import quorvanta._native_testing as testing

from conftest import open_db
from resident_compare import answer, counts_since, declined, decline_counts, route_counts, wait_for_publication
from resident_writes import graph

BOUND = 8
TAKEN_BOUND = 32


@contextlib.contextmanager
def delta_bounds(entities, taken):
    previous = testing.resident_delta_entities(entities)
    previous_taken = testing.resident_taken_delta_entities(taken)
    try:
        yield
    finally:
        testing.resident_delta_entities(previous)
        testing.resident_taken_delta_entities(previous_taken)


def lag_declines():
    return sum(reasons["image_lags"] for reasons in decline_counts().values())


def people(lo, hi):
    return {"rows": [{"id": i, "name": f"p{i}", "age": i % 90, "score": i * 0.25, "city": f"city-{i % 7}"}
                     for i in range(lo, hi)]}


LOAD = "UNWIND $rows AS r CREATE (:Person {id: r.id, name: r.name, age: r.age, score: r.score, city: r.city})"
BY_KEY = "MATCH (n:Person) WHERE n.id >= $lo RETURN n.id AS k, n.name AS s, n.age AS a ORDER BY k"
TOTALS = "MATCH (n:Person) WHERE n.age >= 0 RETURN count(n) AS c, sum(n.id) AS s, sum(n.score) AS t"

STATEMENTS = [
    (LOAD, people(0, 30)),
    (TOTALS, {}),
    (LOAD, people(30, 62)),  # the taken bound exactly
    (BY_KEY, {"lo": 25}),
    (LOAD, people(62, 80)),
    ("MATCH (n:Person) WHERE n.id < 5 SET n.age = n.age + 100", {}),
    (BY_KEY, {"lo": 0}),
    ("UNWIND $rows AS r CREATE (:Person {id: r.id, age: r.age})", people(80, 110)),
    (TOTALS, {}),
]


def run(path, road):
    """Answers, the route's count a statement and the lag declines over the
    statements on `road` ("host": the CPU backend, the route declined), and
    the graph after them and after a reopen."""
    db = open_db(path, device="cpu" if road == "host" else road)
    answers, taken = [], []
    try:
        db.query("CREATE PROJECT p")
        wait_for_publication()
        lagged = lag_declines()
        for text, params in STATEMENTS:
            before = route_counts()
            with declined(road == "host"):
                answers.append(answer(db, f"USE p {text}", params, ordered=True))
            taken.append(sum(counts_since(before).values()))
        lagged = lag_declines() - lagged
        written = graph(db, "p")
    finally:
        db.close()
    db = open_db(path, device="cpu" if road == "host" else road)
    try:
        reopened = graph(db, "p")
    finally:
        db.close()
    return answers, taken, lagged, written, reopened


@pytest.mark.parametrize("road", ["cpu", "metal"])
def test_large_node_batches_keep_the_image_current(tmp_path, road):
    with delta_bounds(BOUND, TAKEN_BOUND):
        host = run(tmp_path / "host", "host")
        got = run(tmp_path / road, road)
    answers, taken, lagged, written, reopened = got
    for (text, _), expected, on_road, n in zip(STATEMENTS, host[0], answers, taken):
        assert on_road.ok, (text, on_road)
        assert on_road == expected, text
        assert n == 1, f"{road}: {text} answered {n} times on the route"
    assert lagged == 0
    assert written == reopened == host[3] == host[4]
    assert len(written[0]) == 110

"""Bulk node loads whose deltas are laid on the image beside the next
statement rather than at its start: each statement right after a load (a
read of what it wrote, a SET of it, another load) answers as the host does
on every road, the graph is the host's after each, and a database closed
right after a load reopens with all of it."""

import pytest

from conftest import open_db
from resident_compare import RESIDENT_ROADS, answer, declined
from resident_writes import graph

LOAD = "UNWIND $rows AS r CREATE (:Person {id: r.id, name: r.name, age: r.age, score: r.score, city: r.city})"


def rows(lo, hi):
    # New texts in every load, sorting below, among and above the earlier ones.
    return {"rows": [{"id": i, "name": f"p{(i * 7919) % 10007}", "age": i % 90, "score": i * 0.25,
                      "city": f"city-{i % 37}" if i % 5 else None} for i in range(lo, hi)]}


STATEMENTS = [
    (LOAD, rows(0, 1500)),
    ("MATCH (n:Person) RETURN count(n) AS c, sum(n.id) AS s, count(n.city) AS k", None),
    (LOAD, rows(1500, 3500)),
    ("MATCH (n:Person) WHERE n.name >= 'p5' AND n.name < 'p51' RETURN n.id AS i, n.name AS s ORDER BY s, i", None),
    (LOAD, rows(3500, 5000)),
    (LOAD, rows(5000, 6200)),
    ("MATCH (n:Person) WHERE n.age = 17 SET n.age = n.age + 100", None),
    ("MATCH (n:Person) RETURN n.age AS a, count(n) AS c ORDER BY a DESC LIMIT 5", None),
    (LOAD, rows(6200, 7400)),
    ("MATCH (n:Person) WHERE n.id % 500 = 0 RETURN n.id AS i, n.city AS c, n.score AS f ORDER BY i", None),
]


def run_road(path, road):
    device = "cpu" if road == "host" else road
    db = open_db(path, device=device)
    answers, graphs = [], []
    try:
        db.query("CREATE PROJECT p")
        with declined(road == "host"):
            for text, params in STATEMENTS:
                answers.append(answer(db, f"USE p {text}", params, ordered=True))
                graphs.append(graph(db, "p"))
            # Closed right after a load, with nothing read since.
            db.query(f"USE p {LOAD}", parameters=rows(7400, 8600))
    finally:
        db.close()
    db = open_db(path, device=device)
    try:
        reopened = graph(db, "p")
    finally:
        db.close()
    return answers, graphs, reopened


@pytest.fixture(scope="module")
def host(tmp_path_factory):
    return run_road(tmp_path_factory.mktemp("host") / "db", "host")


@pytest.mark.parametrize("road", RESIDENT_ROADS)
def test_bulk_loads_laid_on_beside_the_next_statement_answer_as_the_host(tmp_path, host, road):
    answers, graphs, reopened = run_road(tmp_path / "db", road)
    for i, (text, _) in enumerate(STATEMENTS):
        assert answers[i].ok, (text, answers[i].message)
        assert answers[i] == host[0][i], text
        assert graphs[i] == host[1][i], text
    assert len(reopened[0]) == 8600
    assert reopened == host[2]

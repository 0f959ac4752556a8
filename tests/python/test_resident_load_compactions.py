"""A node load in many small statements with the compaction bound set low, so
that the image's compactions race the load's next statements: with reads
between the statements, on the Metal road with compactions staged as soon as
they are asked for and with them waiting for a pause of the writes, every
statement answers as the host does, after the load (once the compactions
have run) as well, and the graph is the host's after a reopen. Each fold
the device staged is published or freed."""

import contextlib

import pytest
import quorvanta._native_testing as testing

from conftest import open_db
from resident_compare import answer, declined, wait_for_publication
from resident_writes import graph


@contextlib.contextmanager
def compaction_settings(entities, pause_ms):
    previous = testing.resident_compaction_entities(entities)
    previous_pause = testing.metal_compaction_pause_ms(pause_ms)
    try:
        yield
    finally:
        testing.resident_compaction_entities(previous)
        testing.metal_compaction_pause_ms(previous_pause)


def people(lo, hi):
    return {"rows": [{"id": i, "name": f"p{i % 13}" if i % 3 else f"new{i}", "age": i % 90, "score": i * 0.5}
                     for i in range(lo, hi)]}


LOAD = "UNWIND $rows AS r CREATE (:Person {id: r.id, name: r.name, age: r.age, score: r.score})"
READS = [
    ("MATCH (n:Person) WHERE n.age >= 0 RETURN count(n) AS c, sum(n.id) AS s, sum(n.score) AS t", {}),
    ("MATCH (n:Person) WHERE n.id >= $lo RETURN n.id AS k, n.name AS s ORDER BY k", {"lo": 0}),
    ("MATCH (n:Person) WHERE n.name = 'p5' RETURN count(n) AS c", {}),
]

# Statements of 3 to 9 rows; a read after every other one, a SET now and then.
STATEMENTS = []
_lo = 0
for _k in range(60):
    _n = 3 + _k % 7
    STATEMENTS.append((LOAD, people(_lo, _lo + _n)))
    _lo += _n
    if _k % 2:
        STATEMENTS.append(READS[_k % len(READS)])
    if _k % 17 == 16:
        STATEMENTS.append(("MATCH (n:Person) WHERE n.id < $hi SET n.age = n.age + 1", {"hi": _lo // 3}))
NODES = _lo


def run(path, road):
    db = open_db(path, device="cpu" if road == "host" else road)
    try:
        db.query("CREATE PROJECT p")
        wait_for_publication()
        testing.metal_fold_counts()
        answers = []
        with declined(road == "host"):
            for text, params in STATEMENTS:
                answers.append(answer(db, f"USE p {text}", params, ordered=True))
            wait_for_publication()
            after = [answer(db, f"USE p {text}", params, ordered=True) for text, params in READS]
        folds = testing.metal_fold_counts()
        written = graph(db, "p")
    finally:
        db.close()
    db = open_db(path, device="cpu" if road == "host" else road)
    try:
        reopened = graph(db, "p")
    finally:
        db.close()
    return answers, after, folds, written, reopened


@pytest.mark.parametrize("pause_ms", [0, 250])
def test_compactions_racing_a_load_leave_the_hosts_answers(tmp_path, pause_ms):
    with compaction_settings(24, pause_ms):
        host = run(tmp_path / "host", "host")
        answers, after, folds, written, reopened = run(tmp_path / "metal", "metal")
    for (text, _), expected, got in zip(STATEMENTS, host[0], answers):
        assert got.ok, (text, got)
        assert got == expected, text
    assert after == host[1]
    assert after[0].ok
    # Every compaction has run: each fold staged was published or freed.
    assert folds["staged"] > 0
    assert folds["staged"] == folds["published"] + folds["dropped"]
    assert written == reopened == host[3] == host[4]
    assert len(written[0]) == NODES

"""Statements that stop when told and stay within memory: a deadline and a
cancel end a count that would run for minutes, and rows beyond the memory
the governor admits are refused with the module's error while a streaming
count over as many rows needs none of it."""

import re
import threading

import pytest

from conftest import open_db
from quorvanta import _native_testing as testing

# Four billion rows, within the row budget: minutes of work unless stopped.
# (A count of the range's own values is taken as the range is generated, a
# few milliseconds for all of them: the filter makes every row count.)
LONG_COUNT = "UNWIND range(1, 4000000000) AS i WITH i WHERE i > 0 RETURN count(i) AS c"


def test_a_deadline_ends_a_long_count(project):
    _, run = project
    # Whether the deadline passes before the statement is dispatched or while
    # it counts, it ends the statement.
    with pytest.raises(RuntimeError, match="query execution deadline exceeded|operation deadline elapsed"):
        run(LONG_COUNT, operation_options={"timeout_ms": 200})


def test_cancel_ends_a_long_count(project):
    db, run = project
    outcome = {}

    def count():
        try:
            outcome["rows"] = run(LONG_COUNT, operation_options={"operation_id": "long-count"})["rows"]
        except RuntimeError as e:
            outcome["error"] = str(e)

    worker = threading.Thread(target=count)
    worker.start()
    # Retried until the statement is running under its id.
    while worker.is_alive() and not db.cancel("long-count"):
        pass
    worker.join()
    assert "rows" not in outcome
    # The cancel may reach the statement while it counts or, once its id is
    # registered, just before it is dispatched: either way it ends it.
    assert re.search("query execution cancelled|operation cancelled before dispatch", outcome["error"])


def test_rows_beyond_the_admitted_memory_are_refused(data_dir):
    db = open_db(data_dir, budgets={"device_memory_limit_bytes": 64 << 20, "device_reserved_bytes": 0})
    try:
        db.query("CREATE PROJECT p")
        with pytest.raises(RuntimeError, match="insufficient admitted query scratch"):
            db.query("USE p UNWIND range(1, 2000000) AS i RETURN i")
        counted = db.query("USE p UNWIND range(1, 2000000) AS i RETURN count(i) AS c")
        assert counted["rows"] == [[{"type": "integer", "value": "2000000"}]]
    finally:
        db.close()


# With the device's image resident, the host still answers a count over
# more paths than the device's row budget (its free scratch at some
# kilobytes a row), and over a product of a label with itself: both stream.
def test_pattern_aggregates_answer_past_the_device_row_budget(data_dir):
    budgets = {"device_memory_limit_bytes": 128 << 20, "device_reserved_bytes": 0}
    db = open_db(data_dir, device="metal", budgets=budgets)
    try:
        db.query("CREATE PROJECT p")
        for _ in range(8):
            db.query("USE p UNWIND range(1, 5000) AS i CREATE (:Person)-[:KNOWS]->(:Person)")
        db.query("USE p UNWIND range(1, 100) AS i CREATE (:X {v: i % 10})")
    finally:
        db.close()
    db = open_db(data_dir, device="metal", budgets=budgets)
    try:
        def one(cypher):
            return db.query(f"USE p {cypher}")["rows"][0][0]["value"]

        assert one("MATCH (:Person)-[r:KNOWS]->(:Person) RETURN count(r)") == "40000"
        assert one("MATCH (a:X), (b:X), (c:X) RETURN count(*)") == "1000000"
        assert one("MATCH (a:X), (b:X), (c:X) RETURN a.v + b.v + c.v AS k, count(*) AS n ORDER BY k LIMIT 1") == "0"
    finally:
        db.close()


# A child under a 4 GiB address-space limit: parameters past the request's
# 16 MiB are refused before anything is built per element, and the process
# goes on answering. Each parameter is made only when it is sent, so that the
# child's own Python objects stay well inside the limit.
OVERSIZED_PARAMETERS = r"""
import resource, sys, tempfile
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
from quorvanta import EmbeddedDatabase
db = EmbeddedDatabase(tempfile.mkdtemp(), load_embeddings=False)
db.query("CREATE PROJECT p")
makers = (lambda: b"x" * (32 << 20), lambda: list(range(20_000_000)), lambda: ["y" * 100] * 200_000,
          lambda: {"k": [[1] * 1000] * 10_000})
for make in makers:
    p = make()
    try:
        db.query("USE p RETURN size($p) AS c", parameters={"p": p})
        print("answered")
    except RuntimeError as e:
        print(e)
    del p
print(db.query("USE p RETURN size($p) AS c", parameters={"p": b"x" * (1 << 20)})["rows"][0][0]["value"])
db.close()
"""


def test_oversized_parameters_are_refused_without_taking_the_process():
    import os
    import subprocess
    import sys
    # glibc reserves address space per thread arena, as many as the threads
    # that ran at once: two keep the child's address space the same on any
    # machine and load.
    out = subprocess.run([sys.executable, "-P", "-c", OVERSIZED_PARAMETERS],
                         env={**os.environ, "MALLOC_ARENA_MAX": "2"}, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[:4] == ["database startup or shutdown failed: InvalidData: query parameters exceed 16 MiB"] * 4
    assert lines[4] == str(1 << 20)


# A child whose main thread is interrupted (SIGINT, as Ctrl-C sends it) while
# a long count and then a long write run: each call raises KeyboardInterrupt,
# the write leaves nothing, and the database goes on answering. Without the
# interrupt either call would run for minutes, past the parent's wait.
INTERRUPTED_CALLS = r"""
import os, signal, sys, tempfile, threading
from quorvanta import EmbeddedDatabase
db = EmbeddedDatabase(tempfile.mkdtemp(), load_embeddings=False)
db.query("CREATE PROJECT p")
calls = ("USE p UNWIND range(1, 4000000000) AS i WITH i WHERE i > 0 RETURN count(i) AS c",
         "USE p UNWIND range(1, 4000000000) AS i WITH i WHERE i % 1000000000 = 0 CREATE (:T {i: i})")
for cypher in calls:
    threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
    try:
        db.query(cypher, operation_options={"timeout_ms": 3600000})
        print("answered")
    except KeyboardInterrupt:
        print("interrupted")
print(db.query("USE p MATCH (t:T) RETURN count(t) AS c")["rows"][0][0]["value"])
db.close()
"""


def test_ctrl_c_interrupts_a_running_call():
    import subprocess
    import sys
    out = subprocess.run([sys.executable, "-P", "-c", INTERRUPTED_CALLS], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["interrupted", "interrupted", "0"]


from deadline_classes import CLASSES, open_with_graph  # noqa: E402


@pytest.fixture(scope="module", params=["host", "cpu", "metal"])
def graph_db(request, tmp_path_factory):
    # The host road declines the resident route: the host interpreter answers all.
    road = request.param
    db = open_with_graph(lambda path: open_db(path, device="cpu" if road == "host" else road),
                         tmp_path_factory.mktemp("classes") / "db")
    testing.decline_resident_route(road == "host")
    yield db
    testing.decline_resident_route(False)
    db.close()


@pytest.mark.parametrize("cypher", [c for _, c in CLASSES], ids=[n for n, _ in CLASSES])
def test_every_class_stops_at_its_deadline_and_at_a_cancel(graph_db, cypher):
    # How late each stops is measured by bench/python/deadline_lateness.py;
    # here only that each stops, with the right error, and leaves nothing.
    with pytest.raises(RuntimeError, match="DeadlineExceeded"):
        graph_db.query(f"USE p {cypher}", operation_options={"timeout_ms": 200})
    outcome = {}

    def run():
        try:
            graph_db.query(f"USE p {cypher}", operation_options={"operation_id": "class", "timeout_ms": 3600000})
        except RuntimeError as e:
            outcome["error"] = str(e)

    worker = threading.Thread(target=run)
    worker.start()
    while worker.is_alive() and not graph_db.cancel("class"):
        pass
    worker.join()
    assert "Cancelled" in outcome["error"]
    assert graph_db.query("USE p MATCH (t:T) RETURN count(t) AS c")["rows"] == [[{"type": "integer", "value": "0"}]]


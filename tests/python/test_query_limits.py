"""Statements that stop when told and stay within memory: a deadline and a
cancel end a count that would run for minutes, and rows beyond the memory
the governor admits are refused with the module's error while a streaming
count over as many rows needs none of it."""

import re
import threading

import pytest

from conftest import open_db

# Four billion rows, within the row budget: minutes of work unless stopped.
LONG_COUNT = "UNWIND range(1, 4000000000) AS i RETURN count(i) AS c"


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

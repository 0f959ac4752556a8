import os
import pathlib
import signal

import pytest

# Every resident MERGE's payload is also checked beside its replay (the
# module reads this once; subprocesses a test starts inherit it).
os.environ.setdefault("QV_CHECK_MERGE_PAYLOADS", "1")

from quorvanta import EmbeddedDatabase
from quorvanta import _native_testing as testing

# Statements that hold rows are refused while the host is short of free
# memory; on a shared, busy machine that comes and goes with the other
# processes, so the suite counts the host as having enough. (Subprocesses
# started by a test read the host again.)
testing.host_keeps_reserve(True)


def open_db(path, **kwargs):
    kwargs.setdefault("load_embeddings", False)  # the pinned model cannot be downloaded here
    budgets = kwargs.get("budgets")
    if budgets is None or isinstance(budgets, dict):
        # Deadlines that no test meets on a slow, busy machine; a test about
        # deadlines sets its own.
        kwargs["budgets"] = {"request_timeout_ms": 600000, "startup_timeout_ms": 600000, **(budgets or {})}
    return EmbeddedDatabase(str(path), **kwargs)


def kill_reporting_child(child):
    """SIGKILLs a child that reports its durable writes a line each, and
    returns the whole lines it wrote that were not read yet: each was durable
    before the kill, so only the write after the last of them may be in
    flight."""
    child.send_signal(signal.SIGKILL)
    child.wait()
    late = child.stdout.read()
    child.stdout.close()
    child.stderr.close()
    return [line for line in late.splitlines(keepends=True) if line.endswith("\n")]


@pytest.fixture
def data_dir(tmp_path) -> pathlib.Path:
    return tmp_path / "db"


@pytest.fixture
def db(data_dir):
    database = open_db(data_dir)
    try:
        yield database
    finally:
        database.close()


@pytest.fixture
def project(db):
    """A database holding the project `demo`; yields (db, run) where run
    executes a statement in that project and returns the result."""
    db.query("CREATE PROJECT demo")

    def run(cypher, **kwargs):
        return db.query(f"USE demo {cypher}", **kwargs)

    return db, run

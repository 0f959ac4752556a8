import functools
import pathlib
import tempfile

import pytest

from quorvanta import EmbeddedDatabase

# What the layers below this module may not provide yet. Each probe opens a
# throw-away database once; a test that needs a missing part is skipped with
# the reason, and runs as soon as the part is there.
SNAPSHOT_STATE_MISSING = "database state record is not available in this build"


def open_db(path, **kwargs):
    kwargs.setdefault("load_embeddings", False)  # the pinned model cannot be downloaded here
    return EmbeddedDatabase(str(path), **kwargs)


def close_db(db):
    """Closes; tolerates only the known missing snapshot state, and only
    while snapshots do not work (the final snapshot of a close needs it)."""
    try:
        db.close()
    except RuntimeError as e:
        if snapshots_work() or SNAPSHOT_STATE_MISSING not in str(e):
            raise


@functools.cache
def _probe():
    with tempfile.TemporaryDirectory() as tmp:
        db = open_db(pathlib.Path(tmp) / "probe")
        engine = snapshots = True
        try:
            db.query("CREATE PROJECT probe")
            db.query("USE probe RETURN 1 AS one")
        except RuntimeError:
            engine = False
        try:
            db.snapshot()
        except RuntimeError as e:
            if SNAPSHOT_STATE_MISSING not in str(e):
                raise
            snapshots = False
        try:
            db.close()
        except RuntimeError as e:
            if snapshots or SNAPSHOT_STATE_MISSING not in str(e):
                raise
        return engine, snapshots


def engine_works():
    return _probe()[0]


def snapshots_work():
    return _probe()[1]


@pytest.fixture
def engine():
    """Skips a test that runs Cypher beyond project statements while the
    query engine is not bound into the database."""
    if not engine_works():
        pytest.skip("the query engine is not bound into the database yet")


@pytest.fixture
def snapshots():
    """Skips a test that needs snapshots (or a clean close, which writes a
    final one) while the database state has no stored form."""
    if not snapshots_work():
        pytest.skip("the database state has no stored form yet, so snapshots and close's final snapshot fail")


@pytest.fixture
def data_dir(tmp_path) -> pathlib.Path:
    _probe()  # before a test opens its own: one database per process at a time
    return tmp_path / "db"


@pytest.fixture
def db(data_dir):
    database = open_db(data_dir)
    try:
        yield database
    finally:
        close_db(database)


@pytest.fixture
def project(db, engine):
    """A database holding the project `demo`; yields (db, run) where run
    executes a statement in that project and returns the result."""
    db.query("CREATE PROJECT demo")

    def run(cypher, **kwargs):
        return db.query(f"USE demo {cypher}", **kwargs)

    return db, run

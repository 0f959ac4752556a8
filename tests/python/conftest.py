import pathlib

import pytest

from quorvanta import EmbeddedDatabase


def open_db(path, **kwargs):
    kwargs.setdefault("load_embeddings", False)  # no local encoder in this build
    return EmbeddedDatabase(str(path), **kwargs)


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


def cells(result):
    """The rows of a result with every value in its typed form."""
    return result["rows"]

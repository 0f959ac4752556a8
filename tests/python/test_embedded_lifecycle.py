"""Opening, status, flush, snapshot and closing of EmbeddedDatabase."""

import collections.abc
import inspect
import os
import pathlib
import threading

import pytest

from quorvanta import EmbeddedDatabase
from conftest import open_db

PROJECT = "018f41b4-86a6-86bc-be6e-dd0d00d06657"
FETCH = {"project_id": PROJECT, "topic": "t", "partition": 0, "offset": 0, "max_records": 1, "max_bytes": 1024}
APPEND = {"project_id": PROJECT, "topic": "t", "partition": 0, "records": [{"value": b"x"}]}
CLOSED_LONG = "embedded database is closed"
CLOSED_SHORT = "database is closed"


def test_status_flush_and_cancel(data_dir):
    db = open_db(data_dir, budgets={"max_concurrent_operations": 7, "worker_threads": 3})
    try:
        assert db.status() == {
            "data_dir": str(data_dir),
            "ready": True,
            "active_operations": 0,
            "max_concurrent_operations": 7,
            "worker_threads": 3,
            "write_error": None,
        }
        assert list(db.status()) == ["data_dir", "ready", "active_operations", "max_concurrent_operations",
                                     "worker_threads", "write_error"]
        assert db.flush() is None
        assert db.cancel("nothing-runs-under-this-id") is False
    finally:
        db.close()
    assert db.close() is None  # closing a closed instance does nothing


def test_snapshot_and_close(data_dir):
    db = open_db(data_dir)
    db.query("CREATE PROJECT demo")
    mark = db.snapshot()
    assert list(mark) == ["term", "index"]
    assert all(isinstance(v, int) for v in mark.values()) and mark["index"] >= 1
    assert db.close() is None
    assert db.close() is None


@pytest.mark.parametrize("call, message", [
    (lambda db: db.query("RETURN 1"), CLOSED_LONG),
    (lambda db: db.snapshot(), CLOSED_LONG),
    (lambda db: db.flush(), CLOSED_SHORT),
    (lambda db: db.status(), CLOSED_SHORT),
    (lambda db: db.cancel("x"), CLOSED_SHORT),
    (lambda db: db.stream_append(APPEND), CLOSED_SHORT),
    (lambda db: db.stream_fetch(FETCH, options={"operation_id": "f"}), CLOSED_SHORT),
])
def test_calls_after_close_raise_the_closed_text(data_dir, call, message):
    db = open_db(data_dir)
    db.close()
    with pytest.raises(RuntimeError) as info:
        call(db)
    assert info.value.args == (message,)


def test_with_statement_closes_and_does_not_swallow(data_dir):
    with open_db(data_dir) as db:
        assert isinstance(db, EmbeddedDatabase)
        assert db.status()["ready"] is True
    with pytest.raises(RuntimeError, match=CLOSED_LONG):
        db.query("RETURN 1")
    # The directory is free again, and an exception inside the block
    # propagates after closing.
    with pytest.raises(KeyError):
        with open_db(data_dir) as again:
            raise KeyError("inside")
    with pytest.raises(RuntimeError, match=CLOSED_LONG):
        again.query("RETURN 1")
    # Entering a closed instance returns it; leaving closes nothing.
    with again as same:
        assert same is again
    assert again.__exit__(None, None, None) is False


def test_one_instance_per_process(data_dir, tmp_path):
    first = open_db(data_dir)
    try:
        with pytest.raises(RuntimeError) as info:
            open_db(tmp_path / "other")
        assert info.value.args == ("another embedded Quorvanta instance is already active in this process",)
        assert first.status()["ready"] is True
    finally:
        first.close()
    open_db(tmp_path / "other").close()


def test_data_dir_accepts_path_like_objects(tmp_path):
    for make in (lambda: EmbeddedDatabase(tmp_path / "a", load_embeddings=False),
                 lambda: EmbeddedDatabase(data_dir=pathlib.PurePosixPath(tmp_path / "b"), load_embeddings=False)):
        db = make()
        assert db.status()["data_dir"].startswith(str(tmp_path))
        db.close()


def test_relative_data_dir_is_made_absolute(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    db = open_db("rel")
    try:
        assert db.status()["data_dir"] == os.path.join(str(tmp_path), "rel")
    finally:
        db.close()


def test_budgets_none_entries_and_arrays_are_accepted(data_dir):
    for budgets in ([None] * 8, {"max_concurrent_operations": None, "max_write_bytes": 1048576}):
        db = open_db(data_dir, budgets=budgets)
        try:
            assert db.status()["max_concurrent_operations"] == 32
        finally:
            db.close()


def test_close_waits_for_running_calls(data_dir):
    db = open_db(data_dir)
    db.query("CREATE PROJECT p")
    errors = []

    def writer():
        try:
            for i in range(50):
                db.query("USE p CREATE (:N {i: $i})", parameters={"i": i})
        except RuntimeError as e:  # closed under it: only the closed text
            errors.append(str(e))

    t = threading.Thread(target=writer)
    t.start()
    db.close()
    t.join()
    assert set(errors) <= {CLOSED_LONG}


class RepeatingMapping(collections.abc.Mapping):
    """A mapping whose iteration names one key twice, as a hand-written one can."""

    def __init__(self, items):
        self._items = items

    def __getitem__(self, key):
        return dict(self._items)[key]

    def __iter__(self):
        return iter(k for k, _ in self._items)

    def __len__(self):
        return len(self._items)


STREAM_REQUESTS = [
    # (method, request, options, the conversion's message)
    ("stream_fetch", {k: v for k, v in FETCH.items() if k != "max_bytes"}, None, "missing field `max_bytes`"),
    ("stream_fetch", dict(FETCH, project_id="zz"), None,
     "UUID parsing failed: invalid character: expected [0-9a-fA-F-], found `z` at 0"),
    ("stream_fetch", dict(FETCH, offset=-1), None, "invalid value: `offset` is out of range"),
    ("stream_fetch", [FETCH], None, "invalid type: list, expected a mapping or a dataclass instance"),
    ("stream_append", dict(APPEND, records=[{"headers": None}]), None, "invalid type: None, expected a mapping"),
    ("stream_append", dict(APPEND, records=[{"key": [256]}]), None, "invalid value: `key` is out of range"),
    ("stream_append", dict(APPEND, records=[{"bogus": 1}]), None,
     "unknown field `bogus`, expected one of `key`, `headers`, `value`, `create_time_ms`"),
    ("stream_append", dict(APPEND, partition=2 ** 31), None, "invalid value: `partition` is out of range"),
    ("stream_append", APPEND, {"timeout": 1}, "unknown field `timeout`, expected `operation_id` or `timeout_ms`"),
    ("stream_fetch", FETCH, RepeatingMapping([("operation_id", "a"), ("operation_id", "a")]),
     "duplicate field `operation_id`"),
]


@pytest.mark.parametrize("method, request_, options, message", STREAM_REQUESTS)
def test_stream_requests_are_read_before_anything_else(data_dir, method, request_, options, message):
    db = open_db(data_dir)
    db.close()  # conversion comes first, even on a closed instance
    with pytest.raises(RuntimeError) as info:
        getattr(db, method)(request_, options=options)
    assert info.value.args == (message,)


def test_status_of_a_directory_whose_name_is_not_utf8(tmp_path):
    db = EmbeddedDatabase(os.fsencode(str(tmp_path)) + b"/db-\xff", load_embeddings=False)
    try:
        with pytest.raises(RuntimeError) as info:
            db.status()
        assert info.value.args == ("path contains invalid UTF-8 characters",)
    finally:
        db.close()

"""The EmbeddedDatabase class itself and the constructor's refusals, which
come before anything is opened."""

import inspect

import pytest

from quorvanta import EmbeddedDatabase
from conftest import open_db


def test_class_shape_and_text_signatures():
    assert EmbeddedDatabase.__name__ == "EmbeddedDatabase"
    assert str(inspect.signature(EmbeddedDatabase)) == (
        "(data_dir, *, device='auto', device_ordinal=0, load_embeddings=True, budgets=None)")
    assert str(inspect.signature(EmbeddedDatabase.query)) == (
        "(self, /, cypher, *, project_id=None, parameters=None, query_options=None, operation_options=None)")
    assert str(inspect.signature(EmbeddedDatabase.__exit__)) == (
        "(self, /, _exception_type, _exception, _traceback)")
    with pytest.raises(TypeError):
        type("Sub", (EmbeddedDatabase,), {})


@pytest.mark.parametrize("kwargs, error, message", [
    ({"device": "Metal"}, RuntimeError, "device must be auto, cpu, metal, or cuda"),
    ({"device": "gpu", "budgets": {"bogus": 1}}, RuntimeError, "device must be auto, cpu, metal, or cuda"),
    ({"budgets": {"worker_threads": 0}}, RuntimeError,
     "invalid embedded configuration: operation and worker budgets must be positive"),
    ({"budgets": {"max_write_bytes": 1048575}}, RuntimeError,
     "invalid embedded configuration: maximum write bytes must be at least 1 MiB"),
    ({"budgets": {"snapshot_interval_ms": 0}}, RuntimeError,
     "invalid embedded configuration: embedded timeouts and snapshot interval must be positive"),
    ({"budgets": {"maximum_write_bytes": 1}}, RuntimeError,
     "invalid embedded configuration: unknown field `maximum_write_bytes`, expected one of "
     "`device_memory_limit_bytes`, `device_reserved_bytes`, `max_write_bytes`, `max_concurrent_operations`, "
     "`worker_threads`, `request_timeout_ms`, `startup_timeout_ms`, `snapshot_interval_ms`"),
    ({"budgets": [None] * 7}, RuntimeError, None),
    ({"budgets": {"worker_threads": 2 ** 64}}, RuntimeError, "JSON number out of range"),
    ({"load_embeddings": 1}, TypeError, None),
    ({"device": 3}, TypeError, None),
    ({"device_ordinal": 2 ** 32}, OverflowError, None),
    ({"device_ordinal": -1}, OverflowError, None),
    ({"unknown": 1}, TypeError, None),
])
def test_constructor_refusals(data_dir, kwargs, error, message):
    with pytest.raises(error) as info:
        open_db(data_dir, **kwargs)
    if message is not None:
        assert info.value.args == (message,)
    assert not data_dir.exists()  # refused before anything was created


def test_metal_device_opens_and_answers_on_the_host(data_dir):
    # "metal" opens the Metal backend on the software device; it answers as
    # the CPU backend would. Ordinal 1 does not exist.
    db = open_db(data_dir, device="metal")
    try:
        db.query("CREATE PROJECT p")
        db.query("USE p CREATE (:N {v: 1}), (:N {v: 2})")
        rows = db.query("USE p MATCH (n:N) RETURN n.v AS v ORDER BY v")["rows"]
        assert [r[0]["value"] for r in rows] == ["1", "2"]
    finally:
        db.close()
    with pytest.raises(RuntimeError) as info:
        open_db(data_dir.parent / "other", device="metal", device_ordinal=1)
    assert "Metal device ordinal 1 is unavailable; detected 1 device(s)" in info.value.args[0]

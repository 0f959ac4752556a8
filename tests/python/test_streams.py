"""Message streams through the embedded database: append, fetch, errors,
and records that outlive close/reopen, snapshots and log compaction."""

import os
import subprocess
import sys

import pytest

from conftest import open_db


def project_id(db, name="demo"):
    db.query(f"CREATE PROJECT {name}")
    for pid, display in db.query("SHOW PROJECTS")["rows"]:
        if display["value"] == name:
            return pid["value"]
    raise AssertionError("project not listed")


def create_topic(db, pid, text="CREATE TOPIC events PARTITIONS 2"):
    result = db.query(text, project_id=pid)
    assert result["summary"]["statistics"]["updates"] == 1


def append(db, pid, records, partition=0, topic="events"):
    return db.stream_append({"project_id": pid, "topic": topic, "partition": partition, "records": records})


def fetch(db, pid, offset=0, max_records=100, max_bytes=1 << 20, partition=0, topic="events"):
    return db.stream_fetch({"project_id": pid, "topic": topic, "partition": partition, "offset": offset,
                            "max_records": max_records, "max_bytes": max_bytes})


def values(page):
    return [(offset, bytes(record["payload"])) for offset, record in page["records"]]


def test_append_then_fetch(db):
    pid = project_id(db)
    create_topic(db, pid)
    first = append(db, pid, [{"value": b"a", "key": b"k", "headers": {"h": b"1"}, "create_time_ms": 7}, {}])
    assert first["first_offset"] == 0 and first["record_count"] == 2
    assert set(first["bookmark"]) == {"term", "index"}
    second = append(db, pid, [{"value": b"c"}])
    assert second["first_offset"] == 2
    assert second["bookmark"]["index"] > first["bookmark"]["index"]

    page = fetch(db, pid)
    assert values(page) == [(0, b"a"), (1, b""), (2, b"c")]
    assert page["high_watermark"] == 3 and page["next_offset"] == 3 and page["truncated"] is False
    offset, record = page["records"][0]
    assert list(record) == ["id", "resolved_time_ms", "ingress", "payload", "checksum"]
    assert record["ingress"] == {"kind": "kafka", "create_time_ms": 7, "key": list(b"k"), "headers": {"h": [49]},
                                 "value_is_null": False}
    assert isinstance(record["checksum"], tuple) and len(record["checksum"]) == 32
    # A record without a value is stored empty and marked null.
    assert page["records"][1][1]["ingress"]["value_is_null"] is True

    one = fetch(db, pid, offset=1, max_records=1)
    assert values(one) == [(1, b"")]
    assert one["next_offset"] == 2 and one["truncated"] is True
    end = fetch(db, pid, offset=3)
    assert end["records"] == [] and end["next_offset"] == 3 and end["truncated"] is False
    # The other partition is untouched.
    assert fetch(db, pid, partition=1)["high_watermark"] == 0


def test_the_measure_bounds_a_page(db):
    pid = project_id(db)
    create_topic(db, pid)
    append(db, pid, [{"value": b"\x01\x02\x03"}, {"value": b"\x01\x02\x03"}])
    offset, record = fetch(db, pid, max_records=1)["records"][0]
    # The compact JSON rendering of [offset, record] is the record's measure.
    import json
    size = len(json.dumps([offset, {**record, "checksum": list(record["checksum"])}], separators=(",", ":")))
    page = fetch(db, pid, max_bytes=size)
    assert len(page["records"]) == 1 and page["truncated"] is True
    with pytest.raises(RuntimeError, match="first stream record exceeds"):
        fetch(db, pid, max_bytes=size - 1)


@pytest.mark.parametrize("call, message", [
    (lambda db, pid: append(db, pid, []), "stream append requires at least one record"),
    (lambda db, pid: append(db, pid, [{"value": b"x"}], topic="missing"), "topic partition does not exist"),
    (lambda db, pid: append(db, pid, [{"value": b"x"}], partition=5), "topic partition does not exist"),
    (lambda db, pid: append(db, "00000000-0000-4000-8000-000000000001", [{"value": b"x"}]),
     "broker mutation references a missing project"),
    (lambda db, pid: fetch(db, pid, topic="missing"), "topic partition does not exist"),
    (lambda db, pid: fetch(db, "00000000-0000-4000-8000-000000000001"), "project does not exist"),
    (lambda db, pid: fetch(db, pid, max_records=0),
     "stream fetch requires positive bounds and max_bytes no greater than max_write_bytes"),
    (lambda db, pid: fetch(db, pid, max_bytes=0),
     "stream fetch requires positive bounds and max_bytes no greater than max_write_bytes"),
    (lambda db, pid: append(db, pid, [{"value": bytes(64 << 20)}]),
     "stream append exceeds the configured write budget before dispatch"),
])
def test_refusals(db, call, message):
    pid = project_id(db)
    create_topic(db, pid)
    with pytest.raises(RuntimeError, match=message):
        call(db, pid)
    assert fetch(db, pid)["high_watermark"] == 0


def test_a_write_only_the_reserve_could_hold_is_refused_as_full(data_dir):
    # 1 MiB budget, 64 KiB of it reserved: a 1,000,000-byte append fits the
    # budget but not what an ordinary write may use. The retryable refusal is
    # the same for a statement and an append.
    db = open_db(data_dir, budgets={"max_write_bytes": 1 << 20})
    try:
        pid = project_id(db)
        create_topic(db, pid)
        with pytest.raises(RuntimeError, match="WriteAdmissionFull: write-admission capacity is full"):
            append(db, pid, [{"value": bytes(1_000_000)}])
        with pytest.raises(RuntimeError, match="WriteAdmissionFull: write-admission capacity is full"):
            db.query("USE demo CREATE (:N {s: $s})", parameters={"s": "x" * 1_000_000})
        append(db, pid, [{"value": bytes(900_000)}])
        append(db, pid, [{"value": b"x"}])
        assert fetch(db, pid, offset=1)["high_watermark"] == 2
    finally:
        db.close()


def test_records_survive_reopen_snapshots_and_compaction(data_dir):
    db = open_db(data_dir)
    pid = project_id(db)
    create_topic(db, pid)
    append(db, pid, [{"value": b"before"}])
    db.snapshot()
    append(db, pid, [{"value": b"between"}])
    db.snapshot()  # the log up to the first snapshot may now be compacted
    append(db, pid, [{"value": b"after"}])
    db.close()

    db = open_db(data_dir)
    try:
        page = fetch(db, pid)
        assert values(page) == [(0, b"before"), (1, b"between"), (2, b"after")]
        assert append(db, pid, [{"value": b"again"}])["first_offset"] == 3
    finally:
        db.close()


CRASHING_APPENDER = r"""
import os, sys
from quorvanta import EmbeddedDatabase
db = EmbeddedDatabase(sys.argv[1], load_embeddings=False, budgets={"snapshot_interval_ms": 600000})
db.query("CREATE PROJECT demo")
[[pid, _]] = db.query("SHOW PROJECTS")["rows"]
db.query("CREATE TOPIC t PARTITIONS 1", project_id=pid["value"])
for i in range(5):
    db.stream_append({"project_id": pid["value"], "topic": "t", "partition": 0, "records": [{"value": bytes([i])}]})
db.flush()
sys.stdout.write(pid["value"] + "\n")
sys.stdout.flush()
os._exit(0)  # no close: recovery replays the log
"""


def test_appends_replay_from_the_log(data_dir):
    env = dict(os.environ)
    out = subprocess.run([sys.executable, "-c", CRASHING_APPENDER, str(data_dir)], capture_output=True, text=True,
                         env=env)
    assert out.returncode == 0, out.stderr
    pid = out.stdout.strip()
    db = open_db(data_dir)
    try:
        page = fetch(db, pid, topic="t")
        assert values(page) == [(i, bytes([i])) for i in range(5)]
    finally:
        db.close()

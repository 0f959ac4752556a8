"""Several threads at once, and data that outlives the process."""

import os
import subprocess
import sys
import threading
import time

import pytest

from conftest import open_db


def count(db, label="N"):
    [[cell]] = db.query(f"USE demo MATCH (n:{label}) RETURN count(n)")["rows"]
    return int(cell["value"])


def test_readers_run_while_a_writer_writes(db):
    db.query("CREATE PROJECT demo")
    writes = 60
    failures = []
    seen = {}
    done = threading.Event()

    def writer():
        try:
            for i in range(writes):
                db.query("USE demo CREATE (:N {i: $i})", parameters={"i": i})
        except BaseException as e:  # noqa: BLE001 - reported below
            failures.append(repr(e))
        finally:
            done.set()

    def reader(k):
        counts = []
        try:
            while not done.is_set() or len(counts) < 5:
                counts.append(count(db))
        except BaseException as e:  # noqa: BLE001
            failures.append(repr(e))
        seen[k] = counts

    def watcher():
        # status and cancel keep the interpreter lock; they must not wait on
        # the running queries.
        while not done.is_set():
            db.status()
            db.cancel("nobody")
            time.sleep(0.001)

    threads = [threading.Thread(target=writer), threading.Thread(target=watcher)]
    threads += [threading.Thread(target=reader, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()  # a stuck thread holds the run to its own time limit
    assert failures == []
    for counts in seen.values():
        assert counts == sorted(counts)  # a reader never sees writes go away
        assert all(0 <= c <= writes for c in counts)
    assert count(db) == writes
    assert db.status()["active_operations"] == 0


def test_close_and_reopen_keeps_the_data(data_dir):
    db = open_db(data_dir)
    db.query("CREATE PROJECT demo")
    db.query("USE demo UNWIND range(1, 25) AS i CREATE (:N {i: i, name: 'n' + toString(i)})")
    db.query("USE demo MATCH (a:N {i: 1}), (b:N {i: 2}) CREATE (a)-[:NEXT {w: 0.5}]->(b)")
    before = db.query("USE demo MATCH (a:N)-[r:NEXT]->(b:N) RETURN a.name, r.w, b.name")["rows"]
    assert len(before) == 1
    db.close()

    db = open_db(data_dir)
    try:
        assert count(db) == 25
        assert db.query("USE demo MATCH (a:N)-[r:NEXT]->(b:N) RETURN a.name, r.w, b.name")["rows"] == before
        # Still writable after recovery.
        db.query("USE demo CREATE (:N {i: 26})")
        assert count(db) == 26
    finally:
        db.close()


# Budgets under which a project's image finds no room on the device, and the
# writes that take the database there: every write is committed (the host
# answers for the project), so every later open must start again.
NO_ROOM = [
    pytest.param({"device_memory_limit_bytes": 1 << 30}, 1, id="reserve-above-limit"),
    pytest.param({"device_memory_limit_bytes": 1 << 20, "device_reserved_bytes": 0}, 20000, id="image-outgrows-limit"),
]


@pytest.mark.parametrize("budgets, nodes", NO_ROOM)
def test_a_project_without_room_on_the_device_opens_again(data_dir, budgets, nodes):
    db = open_db(data_dir, budgets=budgets)
    db.query("CREATE PROJECT demo")
    db.query("USE demo UNWIND range(1, $n) AS i CREATE (:N {i: i, name: 'node ' + toString(i)})",
             parameters={"n": nodes})
    db.close()
    for written in (nodes, nodes + 1):
        db = open_db(data_dir, budgets=budgets)
        try:
            assert count(db) == written
            [[total]] = db.query("USE demo MATCH (n:N) RETURN sum(n.i)")["rows"]
            assert int(total["value"]) == written * (written + 1) // 2
            if written == nodes:
                db.query("USE demo CREATE (:N {i: $i, name: 'late'})", parameters={"i": nodes + 1})
        finally:
            db.close()


def test_a_close_after_a_read_only_session_writes_no_snapshot(data_dir):
    db = open_db(data_dir)
    db.query("CREATE PROJECT demo")
    db.query("USE demo UNWIND range(1, 25) AS i CREATE (:N {i: i})")
    db.snapshot()
    snapshots = data_dir / "standalone-snapshots"

    def snapshot_files():
        return {p.name: (p.stat().st_ino, p.stat().st_mtime_ns, p.stat().st_size)
                for p in snapshots.iterdir() if p.name.startswith("snapshot-")}

    written = snapshot_files()
    assert len(written) == 1
    # A session that wrote the snapshot itself, then one that opened from it.
    for _ in range(2):
        assert count(db) == 25
        db.close()
        assert snapshot_files() == written
        db = open_db(data_dir)
    try:
        assert count(db) == 25
    finally:
        db.close()


CRASHING_WRITER = r"""
import os, sys
from quorvanta import EmbeddedDatabase
db = EmbeddedDatabase(sys.argv[1], load_embeddings=False, budgets={"snapshot_interval_ms": 600000})
db.query("CREATE PROJECT demo")
for i in range(20):
    db.query("USE demo CREATE (:N {i: $i})", parameters={"i": i})
if len(sys.argv) > 2:  # a snapshot, then writes only the log holds
    db.snapshot()
    for i in range(int(sys.argv[2])):
        db.query("USE demo CREATE (:N {i: $i})", parameters={"i": 20 + i})
db.flush()
sys.stdout.write("flushed\n")
sys.stdout.flush()
os._exit(0)  # no close: no final snapshot, threads die with the process
"""


def test_flushed_writes_survive_a_process_that_never_closes(data_dir):
    env = dict(os.environ)
    out = subprocess.run([sys.executable, "-P", "-c", CRASHING_WRITER, str(data_dir)], env=env,
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "flushed\n"
    db = open_db(data_dir)
    try:
        assert count(db) == 20
    finally:
        db.close()


def crash_after_writes(data_dir, *args):
    out = subprocess.run([sys.executable, "-P", "-c", CRASHING_WRITER, str(data_dir), *map(str, args)],
                         env=dict(os.environ), capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return data_dir / "write" / "standalone.wal"


def test_zeros_after_the_last_log_record_are_a_torn_tail(data_dir):
    # Some file systems leave the new length of a file without its data after
    # a power loss: zeros where the last appends were.
    wal = crash_after_writes(data_dir)
    with open(wal, "ab") as f:
        f.write(bytes(4096))
    db = open_db(data_dir)
    try:
        assert count(db) == 20
    finally:
        db.close()
    assert not wal.read_bytes().endswith(bytes(4096))  # cut away


@pytest.mark.parametrize("after_snapshot", [(), (60,)], ids=["no snapshot", "beside a snapshot"])
def test_a_lost_log_fails_the_open(data_dir, after_snapshot):
    wal = crash_after_writes(data_dir, *after_snapshot)
    wal.unlink()
    # Opening without the log would drop the writes it holds: all 20 when no
    # snapshot was taken, the 60 after the snapshot otherwise.
    shows = "holds snapshots" if after_snapshot else "shows the directory held a database"
    for _ in range(2):
        with pytest.raises(RuntimeError, match=f"durable state is missing its log: .*standalone.wal.*{shows}"):
            open_db(data_dir)
    assert not wal.exists()


def record_starts(log):
    # Each record: a 32-byte header, its payload's length at bytes 12..19.
    starts, at = [], 0
    while at < len(log):
        starts.append(at)
        at += 32 + int.from_bytes(log[at + 12:at + 20], "little")
    return starts


@pytest.mark.parametrize("where", ["payload", "header"])
def test_a_damaged_log_tail_names_the_file_and_the_record(data_dir, where):
    wal = crash_after_writes(data_dir)
    log = bytearray(wal.read_bytes())
    last = record_starts(log)[-1]
    # A flipped bit in the last record is damage, not a torn tail: the open
    # refuses it, cuts nothing, and says where to look.
    log[len(log) - 1 if where == "payload" else last + 14] ^= 0x08
    wal.write_bytes(log)
    what = "framed payload checksum mismatch" if where == "payload" else "framed header checksum mismatch"
    for _ in range(2):
        with pytest.raises(RuntimeError, match=f"CorruptStorage.*{what} at byte offset {last} in .*standalone.wal"):
            open_db(data_dir)
    assert wal.read_bytes() == log


def test_close_rewrites_the_log_only_where_that_frees_a_quarter_of_it(data_dir):
    # The snapshot taken early covers a small part of the log: the close's
    # compaction behind it would free little, so the log is left as it is.
    # What is left reopens to every write, from the newest snapshot or, with
    # that lost, from the older one and the log; once a close's older
    # snapshot lies past most of the log, the close rewrites it.
    budgets = {"snapshot_interval_ms": 600000}
    wal = data_dir / "write" / "standalone.wal"
    snapshots = data_dir / "standalone-snapshots"

    def log_file():
        return wal.stat().st_ino, wal.stat().st_size

    def check(db, written):
        assert count(db) == written
        [[total]] = db.query("USE demo MATCH (n:N) RETURN sum(n.i)")["rows"]
        assert int(total["value"]) == written * (written - 1) // 2

    db = open_db(data_dir, budgets=budgets)
    db.query("CREATE PROJECT demo")
    db.query("USE demo CREATE (:N {i: 0})")
    db.snapshot()
    for lo in range(1, 4001, 500):
        db.query("USE demo UNWIND range($lo, $lo + 499) AS i CREATE (:N {i: i, s: 'value ' + toString(i)})",
                 parameters={"lo": lo})
    db.flush()
    kept = log_file()
    db.close()
    assert log_file() == kept
    # A read-only session, a torn tail on the kept log, the newest snapshot
    # lost: each reopen answers alike and leaves the log's records in place.
    for damage in ("none", "torn tail", "newest snapshot lost"):
        if damage == "torn tail":
            with open(wal, "ab") as f:
                f.write(bytes(4096))
        elif damage == "newest snapshot lost":
            newest = max(p for p in snapshots.iterdir() if p.name.startswith("snapshot-") and p.suffix == ".qvdb")
            newest.unlink()
        db = open_db(data_dir, budgets=budgets)
        try:
            check(db, 4001)
        finally:
            db.close()
        assert log_file()[1] == kept[1], damage
    db = open_db(data_dir, budgets=budgets)
    try:
        db.query("USE demo CREATE (:N {i: 4001})")
    finally:
        db.close()
    assert log_file()[0] != kept[0] and log_file()[1] < kept[1] // 4
    db = open_db(data_dir, budgets=budgets)
    try:
        check(db, 4002)
    finally:
        db.close()

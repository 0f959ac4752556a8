"""Open, close and load of an embedded database at scale, through the Python API.

Loads N Person nodes and K*N KNOWS relationships (K = 10 unless given) in
20,000-row UNWIND statements, closes (final snapshot), reopens, runs a read-only session and
closes again, then reopens once more. Prints seconds per step and the load
rate; the data directory is removed at the end. With "two" as the third
argument a snapshot is also taken between the nodes and the relationships,
as the periodic ones are in a long load: close then keeps two snapshots and
compacts the log behind the older one.

    PYTHONPATH=build/python taskset -c 2-14 /usr/bin/python3 -P bench/embedded/lifecycle_bench.py 200000 [K] [two]

With "--keep DIR" the data directory is DIR and stays; "--reopen DIR [RUNS]"
then only opens it (each run in a process of its own, so that builds can be
compared on one directory) and prints the open's seconds, the resident and
peak memory after it, the first query's seconds and where the resident bytes are after that query
(anonymous against file-backed, the allocator's bytes in use and free but held, malloc_trim's effect). "--device cpu|metal"
(anywhere) chooses the execution backend the database binds; without it the
default ("auto") is used.
"""

import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
import time

from quorvanta import EmbeddedDatabase

BATCH = 20_000


def timed(label, fn):
    start = time.perf_counter()
    out = fn()
    print(f"{label}: {time.perf_counter() - start:.2f} s", flush=True)
    return out


def rss_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def snapshot_bytes(data_dir):
    total = 0
    for root, _, files in os.walk(os.path.join(data_dir, "standalone-snapshots")):
        total += sum(os.path.getsize(os.path.join(root, f)) for f in files)
    return total


def tree_bytes(path):
    return sum(os.path.getsize(os.path.join(root, f)) for root, _, files in os.walk(path) for f in files)


def listing(data_dir):
    """The data directory's entries with their sizes, largest first (snapshot files one by one)."""
    rows = []
    for name in os.listdir(data_dir):
        path = os.path.join(data_dir, name)
        if name == "standalone-snapshots" and os.path.isdir(path):
            for f in os.listdir(path):
                p = os.path.join(path, f)
                rows.append((tree_bytes(p) if os.path.isdir(p) else os.path.getsize(p), f"{name}/{f}"))
        else:
            rows.append((tree_bytes(path) if os.path.isdir(path) else os.path.getsize(path), name))
    return ", ".join(f"{n} {b / 2**20:.0f} MiB" for b, n in sorted(rows, reverse=True) if b >= 2**20)


OPTS = dict(load_embeddings=False, budgets={"snapshot_interval_ms": 3_600_000})


def take_device(argv):
    """Moves "--device NAME" from argv into OPTS, and returns the arguments to pass on to a child."""
    if "--device" not in argv:
        return []
    at = argv.index("--device")
    OPTS["device"] = argv[at + 1]
    del argv[at:at + 2]
    return ["--device", OPTS["device"]]


def peak_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def memory_breakdown():
    """Where the resident bytes are: anonymous against file-backed pages (a mapped snapshot), the allocator's
    bytes in use and free but held (mallinfo2, every arena), and what malloc_trim gives back."""
    fields = {}
    with open("/proc/self/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                fields[parts[0][:-1]] = int(parts[1]) / 1024
    libc = ctypes.CDLL("libc.so.6")
    libc.mallinfo2.restype = _Mallinfo2
    info = libc.mallinfo2()
    in_use = (info.uordblks + info.hblkhd) / 2**20
    held_free = info.fordblks / 2**20
    before = rss_mib()
    libc.malloc_trim(0)
    after = rss_mib()
    return (f"anonymous {fields.get('Anonymous', 0):.0f} MiB, file-backed "
            f"{fields.get('Rss', 0) - fields.get('Anonymous', 0):.0f} MiB; allocator in use {in_use:.0f} MiB "
            f"(of it mapped blocks {info.hblkhd / 2**20:.0f}), free but held {held_free:.0f} MiB; "
            f"malloc_trim {before:.0f} -> {after:.0f} MiB")


def reopen_once(data_dir):
    start = time.perf_counter()
    db = EmbeddedDatabase(data_dir, **OPTS)
    opened = time.perf_counter() - start
    resident, peak = rss_mib(), peak_mib()
    start = time.perf_counter()
    db.query("USE bench MATCH (p:Person) WHERE p.age > 40 RETURN count(p)")
    first = time.perf_counter() - start
    breakdown = memory_breakdown()
    db.close()
    print(f"reopen: {opened:.2f} s; resident after open {resident:.0f} MiB, peak {peak:.0f} MiB; "
          f"first query {first:.3f} s", flush=True)
    print(f"  after the query: {breakdown}", flush=True)


def main():
    device_args = take_device(sys.argv)
    if len(sys.argv) > 2 and sys.argv[1] == "--reopen-once":
        reopen_once(sys.argv[2])
        return
    if len(sys.argv) > 2 and sys.argv[1] == "--reopen":
        for _ in range(int(sys.argv[3]) if len(sys.argv) > 3 else 3):
            subprocess.run([sys.executable, "-P", os.path.abspath(__file__), "--reopen-once", sys.argv[2], *device_args],
                           check=True)
        return
    keep = None
    if "--keep" in sys.argv:
        at = sys.argv.index("--keep")
        keep = sys.argv[at + 1]
        del sys.argv[at:at + 2]
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    per_person = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    mid_load_snapshot = len(sys.argv) > 3 and sys.argv[3] == "two"
    if keep:
        os.makedirs(keep)
        data_dir = keep
    else:
        data_dir = tempfile.mkdtemp(prefix="qv-lifecycle-")
    opts = OPTS
    try:
        db = EmbeddedDatabase(data_dir, **opts)
        db.query("CREATE PROJECT bench")
        start = time.perf_counter()
        rows = 0
        for lo in range(0, n, BATCH):
            batch = [{"id": i, "name": f"p{i}", "age": i % 90} for i in range(lo, min(n, lo + BATCH))]
            db.query("USE bench UNWIND $rows AS r CREATE (:Person {id: r.id, name: r.name, age: r.age})",
                     parameters={"rows": batch})
            rows += len(batch)
        nodes_s = time.perf_counter() - start
        print(f"nodes: {rows} rows in {nodes_s:.2f} s ({rows / nodes_s:,.0f} rows/s); "
              f"resident {rss_mib():.0f} MiB", flush=True)
        db.query("USE bench CREATE INDEX person_id FOR (p:Person) ON (p.id)")
        if mid_load_snapshot:
            timed("snapshot after the nodes", db.snapshot)
        start = time.perf_counter()
        edges = 0
        for lo in range(0, per_person * n, BATCH):
            batch = [{"a": i // per_person, "b": (i * 7919) % n} for i in range(lo, min(per_person * n, lo + BATCH))]
            db.query("USE bench UNWIND $rows AS r MATCH (a:Person {id: r.a}), (b:Person {id: r.b}) "
                     "CREATE (a)-[:KNOWS]->(b)", parameters={"rows": batch})
            edges += len(batch)
        edges_s = time.perf_counter() - start
        print(f"relationships: {edges} rows in {edges_s:.2f} s ({edges / edges_s:,.0f} rows/s); "
              f"resident {rss_mib():.0f} MiB; peak while loading {peak_mib():.0f} MiB", flush=True)
        timed("close after the load", db.close)
        print(f"snapshot directory: {snapshot_bytes(data_dir) / 2**20:.0f} MiB; "
              f"data directory: {tree_bytes(data_dir) / 2**20:.0f} MiB", flush=True)
        print(f"  of which: {listing(data_dir)}", flush=True)
        db = timed("reopen", lambda: EmbeddedDatabase(data_dir, **opts))
        print(f"resident after open: {rss_mib():.0f} MiB", flush=True)
        timed("read-only query", lambda: db.query("USE bench MATCH (p:Person) WHERE p.age > 40 RETURN count(p)"))
        timed("close after a read-only session", db.close)
        db = timed("reopen again", lambda: EmbeddedDatabase(data_dir, **opts))
        timed("close again", db.close)
        print(f"snapshot directory: {snapshot_bytes(data_dir) / 2**20:.0f} MiB; "
              f"data directory: {tree_bytes(data_dir) / 2**20:.0f} MiB", flush=True)
    finally:
        if not keep:
            shutil.rmtree(data_dir, ignore_errors=True)


if __name__ == "__main__":
    main()

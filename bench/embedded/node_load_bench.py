"""Node load rate through the Python API, for several row shapes and both routes.

Loads N nodes in `UNWIND $rows AS r CREATE (:Person {...})` statements of
BATCH rows (10,000 by default) into a fresh database and prints rows/s for
each shape (two, three and six properties, two integer properties, and two
properties under two labels) and route: "host" with the resident route
declined, "resident" with it allowed (the share of statements it answered is printed beside). Also printed: the CPU time of the statement
(calling) thread, which the machine's load disturbs less than the wall time,
of the writer thread over the whole load, and of the whole process during
the statements (writer and background threads included). The statement
thread and the writer take turns, so their sum is what the wall time
follows. Run it with PYTHONPATH pointing at the build; each data
directory is removed at the end.

    PYTHONPATH=build/python taskset -c 4-14 /usr/bin/python3 -P bench/embedded/node_load_bench.py \\
        200000 [--batch 10000] [--routes host,resident] [--repeat 1] [shape ...]

With --repeat the routes take turns that many times, so that both see the
same minutes of the machine's load.
"""

import argparse
import collections
import os
import shutil
import tempfile
import time

from quorvanta import EmbeddedDatabase
from quorvanta import _native_testing as testing

# name: (labels, properties, row)
SHAPES = {
    "two": (":Person", "id: r.id, name: r.name", lambda i: {"id": i, "name": f"p{i}"}),
    "three": (":Person", "id: r.id, name: r.name, age: r.age", lambda i: {"id": i, "name": f"p{i}", "age": i % 90}),
    "ints": (":Person", "id: r.id, age: r.age", lambda i: {"id": i, "age": i % 90}),
    "six": (":Person", "id: r.id, name: r.name, age: r.age, score: r.score, city: r.city, active: r.active",
            lambda i: {"id": i, "name": f"p{i}", "age": i % 90, "score": i * 0.25,
                       "city": f"city-{i % 1000}", "active": i % 2 == 0}),
    "labels": (":Person:Customer", "id: r.id, name: r.name", lambda i: {"id": i, "name": f"p{i}"}),
}


def thread_cpu():
    """CPU seconds of this process's threads by name (Linux; empty elsewhere)."""
    out = collections.Counter()
    tick = os.sysconf("SC_CLK_TCK")
    try:
        tids = os.listdir("/proc/self/task")
    except OSError:
        return out
    for tid in tids:
        try:
            with open(f"/proc/self/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/self/task/{tid}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        out[name] += (int(fields[11]) + int(fields[12])) / tick  # utime + stime
    return out


def resident_taken():
    return sum(testing.resident_route_counts().values())


def load(n, shape, batch_rows, route):
    labels, props, make = SHAPES[shape]
    data_dir = tempfile.mkdtemp(prefix="qv-nodeload-")
    testing.decline_resident_route(route == "host")
    try:
        db = EmbeddedDatabase(data_dir, load_embeddings=False, budgets={"snapshot_interval_ms": 3_600_000})
        db.query("CREATE PROJECT bench")
        text = f"USE bench UNWIND $rows AS r CREATE ({labels} {{{props}}})"
        spent = cpu = process = 0.0
        statements = taken = 0
        for lo in range(0, n, batch_rows):
            batch = [make(i) for i in range(lo, min(n, lo + batch_rows))]
            before = resident_taken()
            start, start_cpu, start_process = time.perf_counter(), time.thread_time(), time.process_time()
            db.query(text, parameters={"rows": batch})
            spent += time.perf_counter() - start
            cpu += time.thread_time() - start_cpu
            process += time.process_time() - start_process
            statements += 1
            taken += resident_taken() > before
        threads = thread_cpu()
        db.close()
        writer = sum(v for k, v in threads.items() if k.startswith("quorvanta-wal-w"))
        return spent, cpu, process, writer, taken / statements
    finally:
        testing.decline_resident_route(False)
        shutil.rmtree(data_dir, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("n", type=int, nargs="?", default=200_000)
    parser.add_argument("shapes", nargs="*")
    parser.add_argument("--batch", type=int, default=10_000)
    parser.add_argument("--routes", default="host,resident")
    parser.add_argument("--repeat", type=int, default=1)
    args = parser.parse_args()
    for shape in args.shapes or list(SHAPES):
        for route in [r for _ in range(args.repeat) for r in args.routes.split(",")]:
            spent, cpu, process, writer, share = load(args.n, shape, args.batch, route)
            n = args.n
            print(f"{shape}, {n} nodes, {args.batch}-row statements, {route}: {spent:.2f} s "
                  f"({n / spent:,.0f} rows/s), CPU a row: statement thread {cpu / n * 1e6:.2f} us, "
                  f"writer {writer / n * 1e6:.2f} us, process {process / n * 1e6:.2f} us; "
                  f"resident share {share:.2f}", flush=True)


if __name__ == "__main__":
    main()

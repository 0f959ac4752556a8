"""Node load rate through the Python API, for several row shapes.

Loads N nodes in 20,000-row `UNWIND $rows AS r CREATE (:Person {...})`
statements into a fresh database and prints rows/s for each shape
(two, three and six properties), with the CPU time of the statement
(calling) thread, which the machine's load disturbs less than the wall
time. Run it with PYTHONPATH pointing at the
build to measure; the data directory is removed at the end.

    PYTHONPATH=build/python taskset -c 4-14 /usr/bin/python3 -P bench/embedded/node_load_bench.py 200000 [shape ...]
"""

import shutil
import sys
import tempfile
import time

from quorvanta import EmbeddedDatabase

BATCH = 20_000

SHAPES = {
    "two": ("id: r.id, name: r.name", lambda i: {"id": i, "name": f"p{i}"}),
    "three": ("id: r.id, name: r.name, age: r.age", lambda i: {"id": i, "name": f"p{i}", "age": i % 90}),
    "six": ("id: r.id, name: r.name, age: r.age, score: r.score, city: r.city, active: r.active",
            lambda i: {"id": i, "name": f"p{i}", "age": i % 90, "score": i * 0.25,
                       "city": f"city-{i % 1000}", "active": i % 2 == 0}),
}


def load(n, shape):
    props, make = SHAPES[shape]
    data_dir = tempfile.mkdtemp(prefix="qv-nodeload-")
    try:
        db = EmbeddedDatabase(data_dir, load_embeddings=False, budgets={"snapshot_interval_ms": 3_600_000})
        db.query("CREATE PROJECT bench")
        text = f"USE bench UNWIND $rows AS r CREATE (:Person {{{props}}})"
        spent = cpu = 0.0
        for lo in range(0, n, BATCH):
            batch = [make(i) for i in range(lo, min(n, lo + BATCH))]
            start, start_cpu = time.perf_counter(), time.thread_time()
            db.query(text, parameters={"rows": batch})
            spent += time.perf_counter() - start
            cpu += time.thread_time() - start_cpu
        db.close()
        return spent, cpu
    finally:
        shutil.rmtree(data_dir, ignore_errors=True)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    for shape in sys.argv[2:] or list(SHAPES):
        spent, cpu = load(n, shape)
        print(f"{shape} properties, {n} nodes: {spent:.2f} s in the statements ({n / spent:,.0f} rows/s), "
              f"statement thread CPU {cpu:.2f} s ({cpu / n * 1e6:.2f} us a row)", flush=True)


if __name__ == "__main__":
    main()

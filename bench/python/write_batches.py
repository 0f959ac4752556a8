"""Committed writes in batches through EmbeddedDatabase, per device: node
CREATE with one and three properties, relationship CREATE between existing
nodes, and SET of one property on existing nodes; each batch is one
UNWIND of $rows. Prints the median and the slowest batch time per shape,
batch size and device. Usage:
write_batches.py [sizes=1000,10000,50000] [devices=cpu,metal] [batches=8]
(docs/perf/gpu.md, the device image's committed deltas)."""

import statistics
import sys
import tempfile
import time

from quorvanta import EmbeddedDatabase
from quorvanta import _native_testing as testing

testing.host_keeps_reserve(True)
SIZES = [int(s) for s in (sys.argv[1] if len(sys.argv) > 1 else "1000,10000,50000").split(",")]
DEVICES = (sys.argv[2] if len(sys.argv) > 2 else "cpu,metal").split(",")
BATCHES = int(sys.argv[3]) if len(sys.argv) > 3 else 8

SHAPES = {
    "create 1 prop": ("UNWIND $rows AS r CREATE (:P {k: r.k})", lambda b, i: {"k": b * 1_000_000 + i}),
    "create 3 props": (
        "UNWIND $rows AS r CREATE (:P {k: r.k, name: r.name, score: r.score})",
        lambda b, i: {"k": b * 1_000_000 + i, "name": f"n{i % 977}", "score": i * 0.5},
    ),
    # Endpoints among the nodes the setup made (keys 0..size-1).
    "create rel": (
        "UNWIND $rows AS r MATCH (a:Q {k: r.a}), (b:Q {k: r.b}) CREATE (a)-[:R {w: r.w}]->(b)",
        None,
    ),
    "set 1 prop": ("UNWIND $rows AS r MATCH (n:Q {k: r.k}) SET n.v = r.v", None),
}


def open_db(device):
    db = EmbeddedDatabase(tempfile.mkdtemp() + "/db", device=device, load_embeddings=False,
                          budgets={"request_timeout_ms": 600000})
    db.query("CREATE PROJECT p")
    return db


def run(device, shape, size):
    db = open_db(device)
    text, make = SHAPES[shape]
    if make is None:
        db.query("USE p UNWIND range(0, $n - 1) AS k CREATE (:Q {k: k, v: 0})", parameters={"n": size})
        db.query("USE p CREATE INDEX q_k FOR (n:Q) ON (n.k)")
    testing.wait_for_resident_publication()
    times = []
    for b in range(BATCHES):
        if shape == "create rel":
            rows = [{"a": i, "b": (i * 7 + b) % size, "w": b} for i in range(size)]
        elif shape == "set 1 prop":
            rows = [{"k": i, "v": b + 1} for i in range(size)]
        else:
            rows = [make(b, i) for i in range(size)]
        start = time.perf_counter()
        db.query("USE p " + text, parameters={"rows": rows})
        times.append((time.perf_counter() - start) * 1000)
    db.close()
    return statistics.median(times), max(times)


def main():
    for shape in SHAPES:
        for size in SIZES:
            cells = []
            for device in DEVICES:
                median, worst = run(device, shape, size)
                cells.append(f"{device} {median:7.1f} ms (max {worst:7.1f})")
            print(f"{shape:15} {size:6}  " + "  ".join(cells), flush=True)


if __name__ == "__main__":
    main()

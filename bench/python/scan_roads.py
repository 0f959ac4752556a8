"""Single-node scans (a label scan, a property comparison, label tests,
with and without a LIMIT) over N nodes through EmbeddedDatabase, per
device, each on the resident route and with it declined (the host): wall
time (median of 5) and the resident family that answered. Usage:
scan_roads.py [N] [cpu,metal] (docs/perf/gpu.md)."""

import statistics
import sys
import tempfile
import time

from quorvanta import EmbeddedDatabase
from quorvanta import _native_testing as testing

N = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
ROADS = sys.argv[2].split(",") if len(sys.argv) > 2 else ["cpu", "metal"]
STATEMENTS = [
    "MATCH (p:P) WHERE p.v < 5000 RETURN p.v AS v",
    "MATCH (p:P) WHERE p.v < 5000 RETURN p.name AS name",
    "MATCH (p) WHERE NOT p:Q RETURN p.k AS k LIMIT 1000",
    "MATCH (p:P) WHERE p:Q RETURN p.k AS k",
    "MATCH (p:P) WHERE p.name STARTS WITH 'n1' RETURN p.v AS v",
]
BUDGETS = {"request_timeout_ms": 600000}


def main():
    path = tempfile.mkdtemp() + "/db"
    db = EmbeddedDatabase(path, device="cpu", load_embeddings=False, budgets=BUDGETS)
    db.query("CREATE PROJECT p")
    for start in range(0, N, 100_000):
        db.query(f"USE p UNWIND range({start}, {min(N, start + 100_000) - 1}) AS i "
                 "CREATE (:P {v: (i * 7919) % 1000000, k: i % 100, name: 'n' + toString(i % 1000)})")
    db.query(f"USE p MATCH (p:P) WHERE p.k < 10 SET p:Q")
    db.close()
    for road in ROADS:
        db = EmbeddedDatabase(path, device=road, load_embeddings=False, budgets=BUDGETS)
        testing.wait_for_resident_publication()
        for text in STATEMENTS:
            for host in (False, True):
                testing.decline_resident_route(host)
                times = []
                for _ in range(5):
                    before = testing.resident_route_counts()
                    start = time.perf_counter()
                    rows = db.query("USE p " + text)["rows"]
                    times.append(time.perf_counter() - start)
                    after = testing.resident_route_counts()
                testing.decline_resident_route(False)
                family = [k for k, v in after.items() if v != before.get(k, 0)]
                print(f"{road:5} {'host' if host else 'route':5} {statistics.median(times) * 1000:9.1f} ms "
                      f"{len(rows):8} rows {family or ['host']} {text}", flush=True)
        db.close()


if __name__ == "__main__":
    main()

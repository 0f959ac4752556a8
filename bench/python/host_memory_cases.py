#!/usr/bin/env python3
"""Peak memory of the statements that once took the machine's memory, and the
relationship count of a large graph, on one road:
bench/python/host_memory_cases.py host|cpu|metal pairs|filtered|rels|walks|walksums [nodes degree]
(walks: [device_memory_limit_bytes in MiB]).
The host road declines the resident route, so the host interpreter answers.
RSS is sampled every 20 ms from another thread; each line prints the time,
the RSS before the statement and its peak. Figures: docs/perf/robustness.md.
Run with PYTHONPATH=<build>/python, and with a watch on the process's memory."""

import sys
import tempfile
import threading
import time

from quorvanta import EmbeddedDatabase
from quorvanta import _native_testing as testing


def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1]) // 1024
    return 0


def main():
    road, case = sys.argv[1], sys.argv[2]
    budgets = {"request_timeout_ms": 600000}
    if case == "walks" and len(sys.argv) > 3:
        budgets.update(device_memory_limit_bytes=int(sys.argv[3]) << 20, device_reserved_bytes=0)
    db = EmbeddedDatabase(tempfile.mkdtemp(), device="cpu" if road == "host" else road, load_embeddings=False,
                          budgets=budgets)

    def measure(statement, **options):
        start, before = time.perf_counter(), rss_mb()
        peak, done = [before], threading.Event()

        def watch():
            while not done.is_set():
                peak[0] = max(peak[0], rss_mb())
                time.sleep(0.02)

        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            out = str(db.query(f"USE p {statement}", **options)["rows"])[:80]
        except RuntimeError as e:
            out = str(e)[:300]
        done.set()
        watcher.join()
        print(f"{road}: {time.perf_counter() - start:8.2f} s, RSS {before} -> {peak[0]} MB: {statement} -> {out}",
              flush=True)

    def related(label, relationship, n, degree):
        # Each node `degree` out-neighbours spread over the nodes, in pieces a
        # write admits.
        for lo in range(0, n, 200000):
            db.query(f"USE p UNWIND range({lo}, {min(n, lo + 200000) - 1}) AS i CREATE (:{label} {{i: i}})")
        db.query(f"USE p CREATE INDEX {label.lower()}_i FOR (n:{label}) ON (n.i)")
        step = max(1, 200000 // degree)
        for lo in range(0, n, step):
            db.query(f"USE p MATCH (a:{label}) WHERE a.i >= {lo} AND a.i < {lo + step} "
                     f"UNWIND range(1, {degree}) AS k MATCH (b:{label} {{i: (a.i * 7919 + k * 104729) % {n}}}) "
                     f"CREATE (a)-[:{relationship}]->(b)")

    db.query("CREATE PROJECT p")
    if case == "pairs":
        db.query("USE p UNWIND range(1, 3000) AS i CREATE (:X {i: i})")
        testing.decline_resident_route(road == "host")
        measure("MATCH (a:X), (b:X) RETURN count(*) AS c")
        measure("MATCH (a:X), (b:X) WHERE a.i < b.i RETURN count(*) AS c")
        measure("MATCH (a:X), (b:X) RETURN a.i % 10 AS k, count(*) AS c")
    elif case == "filtered":
        related("G", "R", 100000, 5)
        testing.decline_resident_route(road == "host")
        measure("MATCH (a:G), (b:G) WHERE a.i + b.i = 7 RETURN count(*) AS c", operation_options={"timeout_ms": 30000})
    elif case == "walks":
        # Out-degree 5 over 2,000 nodes: 7.8M paths of 1..5 hops, 39M of 1..6.
        related("G", "R", 2000, 5)
        testing.decline_resident_route(road == "host")
        testing.wait_for_resident_publication()
        measure("MATCH (a:G)-[:R*1..5]->(b) RETURN count(*) AS c")
        measure("MATCH (a:G)-[r:R*1..6]->(b:G) RETURN count(r) AS c")
        measure("MATCH (a:G)-[:R*1..5]->(b) WHERE b.i >= 0 RETURN count(*) AS c")
    elif case == "walksums":
        # 100,000 people of out-degree 5: 15.5M paths of 1..3 hops. The last
        # statement holds the paths' rows (the general walk, as before the
        # start's aggregates streamed).
        related("Person", "KNOWS", 100000, 5)
        db.query("USE p MATCH (a:Person) SET a.age = a.i % 100")
        testing.decline_resident_route(road == "host")
        testing.wait_for_resident_publication()
        measure("MATCH (a:Person)-[:KNOWS*1..3]->(b) RETURN sum(a.age) AS s")
        measure("MATCH (a:Person)-[:KNOWS*1..3]->(b) RETURN a.age % 10 AS k, avg(a.age) AS m, max(a.age) AS hi")
        measure("MATCH (a:Person)-[:KNOWS*1..3]->(b) WITH a, b RETURN sum(a.age) AS s")
    elif case == "rels":
        n, degree = int(sys.argv[3]), int(sys.argv[4])
        start = time.perf_counter()
        related("Person", "KNOWS", n, degree)
        print(f"load {n} nodes, {n * degree} relationships: {time.perf_counter() - start:.1f} s, RSS {rss_mb()} MB")
        testing.decline_resident_route(road == "host")
        testing.wait_for_resident_publication()
        before = dict(testing.resident_route_counts())
        for _ in range(2):
            measure("MATCH (:Person)-[r:KNOWS]->(:Person) RETURN count(r) AS c")
        measure("MATCH (a:Person)-[r:KNOWS]->(b:Person) WHERE a.i < b.i RETURN count(r) AS c")
        after = testing.resident_route_counts()
        print("resident route answered:", {k: v - before.get(k, 0) for k, v in after.items() if v != before.get(k, 0)})
    db.close()


if __name__ == "__main__":
    main()

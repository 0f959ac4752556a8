"""Counts, a sum, a filtered count and a projection over an UNWIND of
range(1, N) through EmbeddedDatabase, each on the resident route and with
it declined (the host), per device: wall time, peak RSS so far and the
resident family that answered. Usage: range_roads.py [N] [cpu,metal]
(docs/perf/robustness.md)."""

import resource
import sys
import tempfile
import time

from quorvanta import EmbeddedDatabase
from quorvanta import _native_testing as testing

testing.host_keeps_reserve(True)
N = int(sys.argv[1]) if len(sys.argv) > 1 else 50_000_000
ROADS = sys.argv[2].split(",") if len(sys.argv) > 2 else ["cpu", "metal"]
STATEMENTS = [
    f"UNWIND range(1, {N}) AS x RETURN count(*) AS c",
    f"UNWIND range(1, {N}) AS x RETURN count(x) AS c",
    f"UNWIND range(1, {N}) AS x RETURN sum(x) AS s",
    f"UNWIND range(1, {N}) AS x WITH x WHERE x % 7 = 0 RETURN count(*) AS c",
    # Every row is returned: fewer of them.
    f"UNWIND range(1, {min(N, 2_000_000)}) AS x RETURN x * 2 AS y",
]


def main():
    for road in ROADS:
        db = EmbeddedDatabase(tempfile.mkdtemp() + "/db", device=road, load_embeddings=False,
                              budgets={"request_timeout_ms": 600000})
        db.query("CREATE PROJECT p")
        testing.wait_for_resident_publication()
        for text in STATEMENTS:
            for host in (False, True):
                testing.decline_resident_route(host)
                before = testing.resident_route_counts()
                start = time.perf_counter()
                try:
                    rows = db.query("USE p " + text)["rows"]
                    answer = rows[0] if len(rows) == 1 else (len(rows), rows[-1])
                except Exception as e:  # the error is the answer
                    answer = f"{type(e).__name__}: {e}"[:120]
                elapsed = time.perf_counter() - start
                after = testing.resident_route_counts()
                families = {k: v - before.get(k, 0) for k, v in after.items() if v != before.get(k, 0)}
                rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024
                print(f"{road:5} {'host' if host else 'resident'} {elapsed * 1000:8.0f} ms peak {rss} MB "
                      f"{families} {answer} {text}", flush=True)
        testing.decline_resident_route(False)
        db.close()


if __name__ == "__main__":
    main()

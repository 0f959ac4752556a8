"""MERGE of 5,000-row batches side by side: kuzu (kuzu_merge.mjs, one
thread, with the statement and with its MATCH-then-MERGE form) against
quorvanta with the resident route on and declined, the same batches of
random (src, dst) pairs of existing Person ids run one statement each:
`UNWIND $rows AS r MERGE (a:Person {id: r.src}) MERGE (b:Person {id: r.dst})
MERGE (a)-[:KNOWS]->(b)`, every batch twice (new pairs, then the same pairs
stored). Prints each side's median batch time per pass and the
relationships each side ends with (equal on every side). `--kuzu-threads 1,8`
runs each kuzu form once per thread count (a road is form/threads).
`--statement create --forms ''` runs quorvanta alone on a plain relationship
load instead, `UNWIND $rows AS r MATCH (a:Person {id: r.src}), (b:Person
{id: r.dst}) CREATE (a)-[:KNOWS]->(b)`: both passes create every pair.
`--device metal` opens quorvanta's database on the device backend (`cpu`
by default; one embedded database a process, so compare the two in
alternate runs). `--sources 100` draws every pair's source from ids 0-99,
so a batch meets each source some fifty times.

    /usr/bin/python3 merge.py --nodes 1000000 --batches 7 --build ../../../build
"""

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

STATEMENTS = {
    "merge": "UNWIND $rows AS r MERGE (a:Person {id: r.src}) MERGE (b:Person {id: r.dst}) MERGE (a)-[:KNOWS]->(b)",
    "create": "UNWIND $rows AS r MATCH (a:Person {id: r.src}), (b:Person {id: r.dst}) CREATE (a)-[:KNOWS]->(b)",
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=1_000_000)
    ap.add_argument("--batch", type=int, default=5_000)
    ap.add_argument("--batches", type=int, default=7)
    ap.add_argument("--build", default="../../../build")
    ap.add_argument("--kuzu-only", action="store_true", help="run and print kuzu's half alone")
    ap.add_argument("--forms", default="merge3,match_merge", help="kuzu's statement forms to run; empty for none")
    ap.add_argument("--kuzu-threads", default="1", help="kuzu's execution threads, comma-separated: one run each")
    ap.add_argument("--statement", default="merge", choices=sorted(STATEMENTS), help="quorvanta's statement")
    ap.add_argument("--routes", default="route,host",
                    help="quorvanta's routes, comma-separated: route (resident on), host (declined); one alone "
                         "gives that route's own peak memory")
    ap.add_argument("--sources", type=int, default=0,
                    help="draw the pairs' sources from the first N ids only (0: every node), so sources repeat")
    ap.add_argument("--device", default="cpu", choices=("cpu", "metal"), help="quorvanta's backend")
    args = ap.parse_args()
    if not args.routes or any(p not in ("route", "host") for p in args.routes.split(",")):
        ap.error(f"--routes takes route and host, not {args.routes!r}")
    sys.path.insert(0, os.path.join(os.path.abspath(args.build), "python"))
    from quorvanta import _native_testing as testing
    import quorvanta

    rng = random.Random(50)
    sources = args.sources or args.nodes
    batches = [[{"src": rng.randrange(sources), "dst": rng.randrange(args.nodes)} for _ in range(args.batch)]
               for _ in range(args.batches)]
    # The database of both routes is a few hundred megabytes at 1M nodes:
    # removed at the end, whatever the run's outcome.
    work = tempfile.mkdtemp(prefix="merge-peer-")
    try:
        compare(args, batches, work, testing, quorvanta)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def compare(args, batches, work, testing, quorvanta):
    with open(os.path.join(work, "batches.json"), "w") as f:
        json.dump(batches, f)
    here = os.path.dirname(os.path.abspath(__file__))
    kuzu = {}
    for form in filter(None, args.forms.split(",")):
        for threads in args.kuzu_threads.split(","):
            kuzu[f"{form}/{threads}"] = json.loads(
                subprocess.run(["node", os.path.join(here, "kuzu_merge.mjs"), str(args.nodes),
                                os.path.join(work, "batches.json"), form, threads],
                               check=True, capture_output=True, text=True, cwd=here).stdout)
    n = len(batches)
    for road, r in kuzu.items():
        print(f"kuzu {road:12} median new pairs {statistics.median(r['ms'][:n]):8.1f} ms  stored pairs "
              f"{statistics.median(r['ms'][n:]):8.1f} ms  relationships {r['relationships']}", flush=True)
    if args.kuzu_only:
        return

    db = quorvanta.EmbeddedDatabase(os.path.join(work, "db"), load_embeddings=False, device=args.device,
                                    budgets={"request_timeout_ms": 600000, "startup_timeout_ms": 600000})
    routes = [(project, project == "host") for project in args.routes.split(",")]
    try:
        for project, declined in routes:
            db.query(f"CREATE PROJECT {project}")
            for start in range(0, args.nodes, 100_000):
                db.query(f"USE {project} UNWIND range($a, $b) AS i CREATE (:Person {{id: i}})",
                         parameters={"a": start, "b": min(start + 100_000, args.nodes) - 1})
            db.query(f"USE {project} CREATE INDEX person_id FOR (n:Person) ON (n.id)")
        # The routes take turns batch by batch, so a change in the machine's
        # load falls on both. The batches run twice: the first pass creates
        # every pair, the second finds every pair stored.
        out = {project: {"ms": [], "resident": 0} for project, _ in routes}
        for rows in batches + batches:
            for project, declined in routes:
                testing.wait_for_resident_publication()
                before = sum(testing.resident_route_counts().values())
                testing.decline_resident_route(declined)
                start = time.perf_counter()
                db.query(f"USE {project} {STATEMENTS[args.statement]}", parameters={"rows": rows})
                out[project]["ms"].append((time.perf_counter() - start) * 1e3)
                testing.decline_resident_route(False)
                out[project]["resident"] += sum(testing.resident_route_counts().values()) - before
        for project, _ in routes:
            count = db.query(f"USE {project} MATCH ()-[k:KNOWS]->() RETURN count(k) AS n")["rows"][0][0]["value"]
            out[project]["relationships"] = int(count)
    finally:
        db.close()
    first, second = ("new pairs", "stored pairs") if args.statement == "merge" else ("first pass", "second pass")
    for project, _ in routes:
        r = out[project]
        print(f"{project:17} median {first} {statistics.median(r['ms'][:n]):8.1f} ms  {second} "
              f"{statistics.median(r['ms'][n:]):8.1f} ms  relationships {r['relationships']}  "
              f"resident statements {r['resident']}/{2 * n}")


if __name__ == "__main__":
    main()

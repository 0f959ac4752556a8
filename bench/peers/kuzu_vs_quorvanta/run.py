"""Side-by-side timings of quorvanta and kuzu on one generated graph.

Generates the graph, runs the kuzu half (kuzu_side.mjs, Node.js) and the
quorvanta half (the built Python module) with the same query classes, and
prints a table of median milliseconds and the ratio kuzu / quorvanta.
"""

import argparse
import json
import os
import pathlib
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent

# The same query in both dialects where they differ (kuzu needs the table
# names; quorvanta has graph.shortestpath as a procedure).
QUERIES = {
    "point lookup": ("MATCH (p:Person) WHERE p.id = 4242 RETURN p.age",
                     "MATCH (p:Person) WHERE p.id = 4242 RETURN p.age"),
    "1-hop expand": ("MATCH (p:Person)-[:KNOWS]->(q:Person) WHERE p.id = 4242 RETURN q.id",
                     "MATCH (p:Person)-[:KNOWS]->(q:Person) WHERE p.id = 4242 RETURN q.id"),
    "2-hop count": ("MATCH (p:Person)-[:KNOWS]->(:Person)-[:KNOWS]->(r:Person) WHERE p.id = 4242 RETURN count(r)",
                    "MATCH (p:Person)-[:KNOWS]->(:Person)-[:KNOWS]->(r:Person) WHERE p.id = 4242 RETURN count(r)"),
    "group by": ("MATCH (p:Person) RETURN p.age % 100 AS bucket, count(*) AS c, avg(p.age) AS a",
                 "MATCH (p:Person) RETURN p.age % 100 AS bucket, count(*) AS c, avg(p.age) AS a"),
    "order by limit": ("MATCH (p:Person) RETURN p.id, p.age ORDER BY p.age DESC, p.id LIMIT 10",
                       "MATCH (p:Person) RETURN p.id, p.age ORDER BY p.age DESC, p.id LIMIT 10"),
    "shortest path": ("MATCH (a:Person {id: 1}), (b:Person {id: 4242}) "
                      "MATCH p = (a)-[:KNOWS* SHORTEST 1..12]->(b) RETURN length(p)",
                      "MATCH (a:Person {id: 1}), (b:Person {id: 4242}) "
                      "CALL graph.shortestpath(a, b) YIELD cost RETURN cost"),
}


def generate(nodes, degree, seed=11):
    rng = random.Random(seed)
    node_rows = [[i, rng.randrange(0, 100_000)] for i in range(nodes)]
    edges = [[i, rng.randrange(nodes)] for i in range(nodes) for _ in range(degree)]
    return {"nodes": node_rows, "edges": edges}


def run_kuzu(graph_file, queries_file):
    out = subprocess.run(["node", str(HERE / "kuzu_side.mjs"), str(graph_file), str(queries_file)],
                         cwd=HERE, check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def settle(window=1.0, quiet=0.10, stretch=31.0, limit=300.0):
    """Waits until this process (all its threads: the database runs inside
    it) has used under `quiet` of one core in every `window` for `stretch`
    seconds; returns the share of a core over that stretch. The stretch is
    longer than the periodic snapshot's interval (30 s by default): after
    `snapshot()` the next periodic cycle still checks that snapshot by
    reading it back whole, about 15 s of CPU at 300K nodes / 3M
    relationships."""
    deadline = time.monotonic() + limit
    quiet_since, quiet_cpu = time.monotonic(), time.process_time()
    while time.monotonic() < deadline:
        cpu, wall = time.process_time(), time.monotonic()
        time.sleep(window)
        now = time.monotonic()
        if (time.process_time() - cpu) / (now - wall) >= quiet:
            quiet_since, quiet_cpu = now, time.process_time()
        elif now - quiet_since >= stretch:
            break
    return (time.process_time() - quiet_cpu) / max(time.monotonic() - quiet_since, 1e-9)


def load_graph(run, graph, create_nodes, batch=2_000):
    """Writes the graph through `run` (a statement runner of one project):
    the nodes by `create_nodes` over $rows, the index on id, then the
    relationships."""
    for i in range(0, len(graph["nodes"]), batch):
        run(create_nodes, parameters={"rows": graph["nodes"][i:i + batch]})
    run("CREATE INDEX person_id FOR (p:Person) ON (p.id)")
    for i in range(0, len(graph["edges"]), batch):
        run("UNWIND $rows AS r MATCH (a:Person {id: r[0]}), (b:Person {id: r[1]}) CREATE (a)-[:KNOWS]->(b)",
            parameters={"rows": graph["edges"][i:i + batch]})


def run_quorvanta(build, graph):
    sys.path.insert(0, str(pathlib.Path(build) / "python"))
    from quorvanta import EmbeddedDatabase  # noqa: E402

    data = tempfile.mkdtemp(prefix="qv-peer-")
    db = EmbeddedDatabase(data, load_embeddings=False)
    try:
        db.query("CREATE PROJECT peer")

        def run(text, **kwargs):
            return db.query(f"USE peer {text}", operation_options={"timeout_ms": 600_000}, **kwargs)

        load_start = time.perf_counter()
        load_graph(run, graph, "UNWIND $rows AS r CREATE (:Person {id: r[0], age: r[1]})")
        # Timed on a settled database: the snapshot of the loaded graph (it
        # waits for a maintenance snapshot already running) and the log's
        # flush are part of the load, and so is any work still going after
        # them, until the process is idle.
        loaded = time.perf_counter()
        db.snapshot()
        db.flush()
        flushed = time.perf_counter()
        idle = settle()
        timings = {"load (s)": time.perf_counter() - load_start, "idle cpu %": idle * 100,
                   "snapshot and flush (s)": flushed - loaded, "settling (s)": time.perf_counter() - flushed}
        for name, (_, text) in QUERIES.items():
            runs = []
            for i in range(6):
                start = time.perf_counter()
                run(text)
                if i:
                    runs.append((time.perf_counter() - start) * 1000)
            timings[name] = statistics.median(runs)
        return timings
    finally:
        db.close()
        shutil.rmtree(data, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--degree", type=int, default=5)
    parser.add_argument("--build", default=str(HERE.parents[2] / "build"))
    args = parser.parse_args()

    graph = generate(args.nodes, args.degree)
    with tempfile.TemporaryDirectory(prefix="peer-") as tmp:
        graph_file = pathlib.Path(tmp) / "graph.json"
        queries_file = pathlib.Path(tmp) / "queries.json"
        graph_file.write_text(json.dumps(graph))
        queries_file.write_text(json.dumps({name: pair[0] for name, pair in QUERIES.items()}))
        kuzu = run_kuzu(graph_file, queries_file)
    load_before = os.getloadavg()
    ours = run_quorvanta(args.build, graph)

    print(f"nodes {args.nodes}, relationships {len(graph['edges'])}, "
          f"load average {load_before[0]:.1f} before / {os.getloadavg()[0]:.1f} after the quorvanta half")
    print(f"quorvanta's load: snapshot and flush {ours['snapshot and flush (s)']:.1f} s, settling "
          f"{ours['settling (s)']:.1f} s (both included); idle before its timings: "
          f"{ours['idle cpu %']:.1f} % of a core")
    print(f"{'query':<16}{'kuzu ms':>12}{'quorvanta ms':>15}{'kuzu/quorvanta':>16}")
    for name in ["load (s)", *QUERIES]:
        k, q = kuzu.get(name), ours.get(name)
        ratio = f"{k / q:.2f}" if k and q else "-"
        print(f"{name:<16}{k:>12.2f}{q:>15.2f}{ratio:>16}")


if __name__ == "__main__":
    main()

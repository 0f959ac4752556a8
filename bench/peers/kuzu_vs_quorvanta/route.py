"""The read classes of quorvanta's resident route side by side with kuzu.

One generated graph (Person nodes with integer id, age 0..99, city 0..999
and a string team of 100 values; `degree` KNOWS relationships a node to
random targets), loaded into kuzu (Node.js, kuzu_route.mjs) and into
quorvanta (the built Python module). Each query runs five times after a
warm-up on every side: kuzu with 1 and with 8 execution threads, quorvanta
with the resident route on and, for reference, declined (the host
interpreter). kuzu's times end when its result is ready, before its rows
become JavaScript values (one run with them is printed as "kuzu rows");
quorvanta's end when its rows are Python values. Every side's answer must equal the others' (rows compared as
multisets where the query does not order them); the run stops on a
difference. quorvanta's half also reports which resident family answered
each class (none: the route declined it and the host answered).

    /usr/bin/python3 route.py --nodes 100000 --degree 10 --build ../../../build [--classes count] [--kuzu-threads 1]

With --typed-road, quorvanta also runs every class on the resident route with
its rows made into Python values through the typed values of the remote road
(the module's earlier way), as a third side ("typed").
"""

import argparse
import gc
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

from run import load_graph, settle

HERE = pathlib.Path(__file__).resolve().parent

QUERIES = {
    "label scan": "MATCH (p:Person) RETURN p.id",
    "filter, 3 predicates": "MATCH (p:Person) WHERE p.age > 90 AND p.city < 500 AND p.id >= 1000 RETURN p.id",
    "count, 1 predicate": "MATCH (p:Person) WHERE p.age > 90 RETURN count(*)",
    "count, 2 predicates": "MATCH (p:Person) WHERE p.age > 90 AND p.city < 500 RETURN count(*)",
    "count, 3 predicates": "MATCH (p:Person) WHERE p.age > 90 AND p.city < 500 AND p.id >= 1000 RETURN count(*)",
    "count, 3 with equality": "MATCH (p:Person) WHERE p.age > 20 AND p.city < 900 AND p.age = 42 RETURN count(*)",
    "count, 5 predicates": "MATCH (p:Person) WHERE p.age > 10 AND p.age < 90 AND p.city >= 100 AND p.city <= 900 "
                           "AND p.id <> 7 RETURN count(*)",
    "count, unselective": "MATCH (p:Person) WHERE p.age >= 0 AND p.city >= 0 AND p.id >= 0 RETURN count(*)",
    "count, text and integer": "MATCH (p:Person) WHERE p.age > 50 AND p.team = 'team42' RETURN count(*)",
    "one hop": "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.id < 1000 RETURN b.id",
    "two hops": "MATCH (a:Person)-[:KNOWS]->(:Person)-[:KNOWS]->(c:Person) WHERE a.id = 4242 RETURN c.id",
    "order by limit, aliases": "MATCH (p:Person) WITH p.age AS a, p.id AS i RETURN i, a ORDER BY a DESC, i LIMIT 10",
    "group by integer": "MATCH (p:Person) RETURN p.city AS city, count(*) AS c",
    "group by string": "MATCH (p:Person) RETURN p.team AS team, count(*) AS c",
    "aggregate: string key, avg": "MATCH (p:Person) RETURN p.team, count(*), avg(p.age)",
    "aggregate: integer key, avg": "MATCH (p:Person) RETURN p.city AS city, count(*) AS c, avg(p.age) AS a",
    "aggregate: string key, order by": "MATCH (p:Person) RETURN p.team AS t, count(*) AS c, avg(p.age) AS a "
                                       "ORDER BY c DESC, t LIMIT 10",
    "aggregate: distinct string": "MATCH (p:Person) RETURN count(DISTINCT p.team)",
    "aggregate: distinct integer": "MATCH (p:Person) RETURN count(DISTINCT p.city) AS d",
    "aggregate: distinct per key": "MATCH (p:Person) RETURN p.age AS a, count(DISTINCT p.team) AS d",
    "quantifier: all, 1M rows": "UNWIND range(1, 1000000) AS x WITH x WHERE all(d IN [2, 3, 5] WHERE x % d <> 0) "
                                "RETURN count(*) AS n",
    "quantifier: none, 1M rows": "UNWIND range(1, 1000000) AS x WITH x WHERE none(d IN [7, 11, 13] WHERE x % d = 0) "
                                 "RETURN count(*) AS n",
    "quantifier: filter, 1M list": "RETURN size([x IN range(1, 1000000) WHERE x % 7 = 3]) AS n",
    "quantifier: any, 1M list": "RETURN any(x IN range(1, 1000000) WHERE x = 999999) AS a",
    # Aggregations after hops: keyed by the start, aggregating the start or the
    # end, by an integer and a text key, one and two hops, ordered and not.
    "hop aggregate: integer key, count": "MATCH (p:Person)-[:KNOWS]->(f:Person) RETURN p.city AS city, count(*) AS c",
    "hop aggregate: integer key, avg": "MATCH (p:Person)-[:KNOWS]->(f:Person) RETURN p.city, avg(f.age)",
    "hop aggregate: string key, avg": "MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN a.team AS t, count(*) AS n, "
                                      "avg(b.age) AS m",
    "hop aggregate: string key, order by": "MATCH (p:Person)-[:KNOWS]->(f:Person) RETURN p.team AS t, "
                                           "count(*) AS c ORDER BY c DESC, t LIMIT 10",
    "hop aggregate: integer key, sum, order by": "MATCH (p:Person)-[:KNOWS]->(f:Person) RETURN p.city AS k, "
                                                 "sum(f.age) AS s ORDER BY s DESC, k LIMIT 10",
    "two-hop aggregate: integer key": "MATCH (p:Person)-[:KNOWS]->(:Person)-[:KNOWS]->(f:Person) "
                                      "RETURN p.city AS city, count(*) AS c",
    "two-hop aggregate: string key, avg, order by": "MATCH (p:Person)-[:KNOWS]->(:Person)-[:KNOWS]->(f:Person) "
                                                    "RETURN p.team AS t, avg(f.age) AS a ORDER BY t LIMIT 10",
}
# kuzu's own text where it differs: its list filter for a comprehension, and
# for a predicate over a list of a million items (its all/any over such a
# list ends the process in 0.11.3), which answer the same over these lists.
KUZU_TEXTS = {
    "quantifier: filter, 1M list": "RETURN size(list_filter(range(1, 1000000), x -> x % 7 = 3)) AS n",
    "quantifier: any, 1M list": "RETURN size(list_filter(range(1, 1000000), x -> x = 999999)) > 0 AS a",
}
KUZU_THREADS = [1, 8]  # --kuzu-threads replaces it


def generate(nodes, degree, seed=11):
    rng = random.Random(seed)
    node_rows = [[i, rng.randrange(100), rng.randrange(1000), f"team{rng.randrange(100)}"] for i in range(nodes)]
    # No self-loops: kuzu's patterns may walk one relationship twice
    # (a self-loop followed by itself), Cypher's may not, so two-hop counts
    # would differ on them.
    edges = [[i, t + (t >= i)] for i in range(nodes) for t in (rng.randrange(nodes - 1) for _ in range(degree))]
    return {"nodes": node_rows, "edges": edges}


def plain(value):
    """quorvanta's typed value ({"type": ..., "value": ...}) as plain JSON."""
    if isinstance(value, dict) and "type" in value:
        kind, v = value["type"], value.get("value")
        if kind == "integer":
            return int(v)
        if kind == "float":
            return float(v)
        return v
    return value


def canonical(name, rows):
    rows = [[plain(v) for v in r] for r in rows]
    return rows if "order by" in name else sorted(rows, key=lambda r: json.dumps(r))


def same_rows(got, expected):
    """Equal rows, floats within a relative 1e-12: kuzu sums floats in
    another order than quorvanta, whose sums every road shares bit for bit."""
    if len(got) != len(expected):
        return False
    for a, b in zip(got, expected):
        if len(a) != len(b):
            return False
        for x, y in zip(a, b):
            if isinstance(x, float) and isinstance(y, (int, float)):
                if abs(x - y) > 1e-12 * max(abs(x), abs(y), 1.0):
                    return False
            elif x != y:
                return False
    return True


def run_kuzu(graph_file, queries_file):
    out = subprocess.run(["node", str(HERE / "kuzu_route.mjs"), str(graph_file), str(queries_file),
                          ",".join(map(str, KUZU_THREADS))],
                         cwd=HERE, check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def declines(before, after):
    """The families that declined a statement for another reason than its
    shape, as family:reason."""
    out = []
    for family, reasons in after.items():
        for reason, n in reasons.items():
            if reason != "not_this_shape" and n != before.get(family, {}).get(reason, 0):
                out.append(f"none (host; {family}: {reason})")
    return out


def load_quorvanta(build, graph, data, device):
    """Writes the graph into a fresh database at `data`; returns the seconds
    the load, its snapshot and its flush took."""
    sys.path.insert(0, str(pathlib.Path(build) / "python"))
    from quorvanta import EmbeddedDatabase  # noqa: E402

    load_start = time.perf_counter()
    db = EmbeddedDatabase(data, load_embeddings=False, device=device)
    try:
        db.query("CREATE PROJECT peer")
        load_graph(lambda text, **kwargs: db.query(f"USE peer {text}", operation_options={"timeout_ms": 600_000},
                                                   **kwargs),
                   graph, "UNWIND $rows AS r CREATE (:Person {id: r[0], age: r[1], city: r[2], team: r[3]})")
        db.snapshot()
        db.flush()
    finally:
        db.close()
    return time.perf_counter() - load_start


def run_quorvanta(build, data, load, sides, device):
    sys.path.insert(0, str(pathlib.Path(build) / "python"))
    from quorvanta import EmbeddedDatabase  # noqa: E402
    from quorvanta import _native_testing as testing

    # A reopened database serves reads from a current resident image.
    db = EmbeddedDatabase(data, load_embeddings=False, device=device)
    try:
        def run(text, **kwargs):
            return db.query(f"USE peer {text}", operation_options={"timeout_ms": 600_000}, **kwargs)

        idle = settle()
        out = {"load": load, "idle": idle, "family": {}, "answers": {}, **{side: {} for side in sides}}
        for name, text in QUERIES.items():
            # The two routes take turns, each run after a collection with no
            # earlier answer alive, so that neither pays alone for growing
            # the Python heap under a million result rows.
            runs = {side: [] for side in sides}
            took = None
            for i in range(6):
                for side in sides:
                    out["answers"].pop((name, side), None)
                    gc.collect()
                    testing.decline_resident_route(side == "host")
                    testing.render_result_batches(side == "typed")
                    try:
                        before = testing.resident_route_counts()
                        declined = testing.resident_decline_counts()
                        start = time.perf_counter()
                        rows = run(text)["rows"]
                        ms = (time.perf_counter() - start) * 1000
                        after = testing.resident_route_counts()
                        reasons = declines(declined, testing.resident_decline_counts())
                    finally:
                        testing.decline_resident_route(False)
                        testing.render_result_batches(False)
                    if i:
                        runs[side].append(ms)
                    if side == "route":
                        took = [f for f, n in after.items() if n != before.get(f, 0)] or reasons
                    out["answers"][(name, side)] = canonical(name, rows)
                    del rows
            for side in runs:
                out[side][name] = statistics.median(runs[side])
            out["family"][name] = ",".join(took) or "none (host)"
        return out
    finally:
        db.close()


def report(args, graph, kuzu, device, load, data, sides):
    """Times every class on `device` and prints the table beside kuzu's;
    returns the answers that differ from kuzu's."""
    load_before = os.getloadavg()
    ours = run_quorvanta(args.build, data, load, sides, device)

    mismatches = []
    for name in QUERIES:
        expected = canonical(name, kuzu["answers"][name])
        for side in sides:
            got = ours["answers"][(name, side)]
            if not same_rows(got, expected):
                first = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b), min(len(got), len(expected)))
                mismatches.append(f"{name}: quorvanta {side} differs from kuzu ({len(got)} / {len(expected)} rows; "
                                  f"row {first}: {got[first:first + 1]} / {expected[first:first + 1]})")

    print(f"device {device}, nodes {args.nodes}, relationships {len(graph['edges'])}, load average {load_before[0]:.1f} before / "
          f"{os.getloadavg()[0]:.1f} after the quorvanta half; quorvanta idle before its timings: "
          f"{ours['idle'] * 100:.1f} % of a core")
    print(f"load: kuzu {kuzu['load']:.1f} s, quorvanta {ours['load']:.1f} s")
    head = "".join(f"{f'kuzu {t}t':>11}" for t in KUZU_THREADS)
    typed = "typed" in sides
    print(f"{'class':<26}{head}{'kuzu rows':>11}{'route':>11}{'host':>11}" + (f"{'typed':>11}" if typed else "") +
          f"{'kuzu1t/route':>14}{f'kuzu{KUZU_THREADS[-1]}t/route':>14}  resident family")
    for name in QUERIES:
        k = "".join(f"{kuzu['timings'][str(t)][name]:>11.2f}" for t in KUZU_THREADS)
        k += f"{kuzu['withRows'][name]:>11.2f}"
        r, h = ours["route"][name], ours["host"].get(name, float("nan")) if "host" in ours else float("nan")
        ratio = kuzu["timings"][str(KUZU_THREADS[0])][name] / r if r else float("nan")
        wide = kuzu["timings"][str(KUZU_THREADS[-1])][name] / r if r else float("nan")
        t = f"{ours['typed'][name]:>11.2f}" if typed else ""
        print(f"{name:<26}{k}{r:>11.2f}{h:>11.2f}{t}{ratio:>14.2f}{wide:>14.2f}  {ours['family'][name]}")
    print("answers:", "all equal" if not mismatches else "; ".join(mismatches))
    return mismatches


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--degree", type=int, default=10)
    parser.add_argument("--build", default=str(HERE.parents[2] / "build"))
    parser.add_argument("--classes", default="", help="run only the classes whose name contains this text")
    parser.add_argument("--kuzu-threads", default="1,8", help="kuzu's execution thread counts, comma separated")
    parser.add_argument("--device", default="cpu",
                        help="the backends quorvanta's resident route runs on, comma separated (cpu, metal), "
                             "each in turn on the same loaded graph")
    parser.add_argument("--typed-road", action="store_true",
                        help="also time quorvanta's rows made through typed values (side \"typed\")")
    parser.add_argument("--no-host", action="store_true",
                        help="leave out the host side (the hop classes' host runs take minutes at a million)")
    args = parser.parse_args()
    devices = args.device.split(",")
    if any(d not in ("cpu", "metal") for d in devices):
        parser.error(f"--device: cpu or metal, comma separated, not {args.device!r}")
    sides = ("route", "host", "typed") if args.typed_road else ("route", "host")
    if args.no_host:
        sides = tuple(s for s in sides if s != "host")
    KUZU_THREADS[:] = [int(t) for t in args.kuzu_threads.split(",")]
    for name in [n for n in QUERIES if args.classes not in n]:
        del QUERIES[name]

    graph = generate(args.nodes, args.degree)
    with tempfile.TemporaryDirectory(prefix="route-") as tmp:
        graph_file = pathlib.Path(tmp) / "graph.json"
        queries_file = pathlib.Path(tmp) / "queries.json"
        graph_file.write_text(json.dumps(graph))
        queries_file.write_text(json.dumps({name: KUZU_TEXTS.get(name, text) for name, text in QUERIES.items()}))
        kuzu = run_kuzu(graph_file, queries_file)
    data = tempfile.mkdtemp(prefix="qv-route-")
    mismatches = []
    try:
        load = load_quorvanta(args.build, graph, data, devices[0])
        for device in devices:
            mismatches += report(args, graph, kuzu, device, load, data, sides)
    finally:
        shutil.rmtree(data, ignore_errors=True)
    sys.exit(1 if mismatches else 0)


if __name__ == "__main__":
    main()

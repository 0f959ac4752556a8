"""A social graph at a million persons, side by side with kuzu: load, memory,
disk, close, reopen and the whole-label read classes.

The graph: P Person (id, name, age 0..99, city one of 1,000 strings, score
0..9,999), P/2 Post (id, score), 8P KNOWS (Person to Person), 2P LIKES
(Person to Post) in project `social`, and an algorithm graph of P Node and 5P
LINK in project `algo`. quorvanta loads it through the public Python API in
20,000-row UNWIND statements (maps as rows, an index on each id before the
relationships); kuzu loads the same CSV files by COPY. Every phase is its own
process, so that each can run under its own memory lock:

    W=/tmp/scale; B=../../../build
    python3 scale.py gen    --work $W --persons 1000000
    python3 scale.py load   --work $W --build $B     # quorvanta: load, close
    python3 scale.py query  --work $W --build $B     # quorvanta: reopen, reads, close, reopen
    python3 scale.py kuzu   --work $W                # kuzu: COPY, close; reopen, reads on 1 and 8 threads
    python3 scale.py report --work $W                # the table; exit 1 if any answer differs
    python3 scale.py disk   --work $W                # bytes by file, and each snapshot's by section
    python3 scale.py spin   --work $W --build $B --class "count" --seconds 20   # for a profiler

`--device metal` opens quorvanta's database on the device backend (`cpu` by
default) in load, query and spin; `--classes TEXT` keeps only the read
classes whose name contains TEXT (query, kuzu and report take the same).
The algorithm graph's classes (components, PageRank, breadth-first search,
shortest path, degree) say which road answered each CALL.

`query` opens the directory in a fresh process (the open's time and the
resident memory after it), waits until the process is idle (see run.py's
`settle`), times each class (median of five after a warm-up, rows made into
Python values included; kuzu's times end before its rows become JavaScript
values), closes after that read-only session, and opens and closes once more
in another process. Every answer is compared with kuzu's: rows as multisets
unless the query orders them, averages to 1e-9 relative.
"""

import argparse
import csv
import json
import os
import pathlib
import random
import statistics
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
BATCH = 20_000
CITIES = 1000

# name -> (text, project); kuzu runs the same text unless KUZU gives its own.
QUERIES = {
    # whole-label filters counted
    "count": ("MATCH (p:Person) RETURN count(*) AS c", "social"),
    "filter: equality and range, count":
        ("MATCH (p:Person) WHERE p.age = 42 AND p.score > 5000 RETURN count(*) AS c", "social"),
    "filter: string equality and range, count":
        ("MATCH (p:Person) WHERE p.city = 'city42' AND p.age >= 30 RETURN count(*) AS c", "social"),
    "filter: four predicates, count":
        ("MATCH (p:Person) WHERE p.age > 20 AND p.age < 60 AND p.score >= 1000 AND p.city <> 'city7' "
         "RETURN count(*) AS c", "social"),
    "filter: equality and range, rows":
        ("MATCH (p:Person) WHERE p.age = 42 AND p.score > 9000 RETURN p.id AS id, p.name AS name", "social"),
    # whole-label groupings
    "group: string key, count and avg":
        ("MATCH (p:Person) RETURN p.city AS city, count(*) AS c, avg(p.age) AS a ORDER BY city", "social"),
    "group: integer key, count and avg":
        ("MATCH (p:Person) RETURN p.age AS age, count(*) AS c, avg(p.score) AS s ORDER BY age", "social"),
    "group: string key by count, top 20":
        ("MATCH (p:Person) RETURN p.city AS city, count(*) AS c ORDER BY c DESC, city LIMIT 20", "social"),
    "group: filtered, string key":
        ("MATCH (p:Person) WHERE p.score >= 5000 RETURN p.city AS city, avg(p.score) AS s, count(*) AS c "
         "ORDER BY city", "social"),
    "group: distinct strings, count":
        ("MATCH (p:Person) RETURN count(DISTINCT p.city) AS d", "social"),
    "group: integer key, distinct strings":
        ("MATCH (p:Person) RETURN p.age AS a, count(DISTINCT p.city) AS d ORDER BY a", "social"),
    # whole-label top 10
    "top 10: two integer aliases":
        ("MATCH (p:Person) RETURN p.id AS id, p.score AS s ORDER BY s DESC, id LIMIT 10", "social"),
    "top 10: aliases from WITH":
        ("MATCH (p:Person) WITH p.age AS a, p.id AS i RETURN i, a ORDER BY a, i DESC LIMIT 10", "social"),
    "top 10: integer then string":
        ("MATCH (p:Person) RETURN p.name AS n, p.age AS a ORDER BY a DESC, n LIMIT 10", "social"),
    "top 10: posts":
        ("MATCH (q:Post) RETURN q.id AS id, q.score AS s ORDER BY s, id LIMIT 10", "social"),
    # the algorithm graph
    "weakly connected components":
        ("CALL graph.wcc() YIELD node, component RETURN count(DISTINCT component) AS k", "algo"),
    "PageRank, 20 iterations":
        ("CALL graph.pagerank(0.85, 1e-300, 20) YIELD node, score RETURN count(*) AS k", "algo"),
    "breadth-first search":
        ("MATCH (a:Node {id: 0}) CALL graph.bfs(a) YIELD node, distance RETURN count(*) AS k, max(distance) AS d",
         "algo"),
    "shortest path":
        ("MATCH (a:Node {id: 0}), (b:Node {id: 4242}) CALL graph.shortestpath(a, b) YIELD path, cost "
         "RETURN length(path) AS l", "algo"),
    "degree":
        ("CALL graph.degree() YIELD node, degree RETURN max(degree) AS m, sum(degree) AS s", "algo"),
}
KUZU = {
    "weakly connected components":
        "CALL weakly_connected_components('algo') RETURN count(DISTINCT group_id) AS k",
    "PageRank, 20 iterations":
        "CALL page_rank('algo', dampingFactor := 0.85, maxIterations := 20, tolerance := 0.0) RETURN count(*) AS k",
    # Every node the search reaches, the start with it, and the farthest.
    "breadth-first search":
        "MATCH p = (a:Node {id: 0})-[:LINK* SHORTEST 1..30]->(b:Node) RETURN count(*) + 1 AS k, max(length(p)) AS d",
    "shortest path":
        "MATCH p = (a:Node {id: 0})-[:LINK* SHORTEST 1..30]->(b:Node {id: 4242}) RETURN length(p) AS l",
    "degree":
        "MATCH (n:Node) OPTIONAL MATCH (n)-[r:LINK]-() WITH n, count(r) AS d RETURN max(d) AS m, sum(d) AS s",
}
# Untimed answers compared beside a class's own (component sizes, not only their number).
CHECKS = {
    "weakly connected components":
        ("CALL graph.wcc() YIELD node, component WITH component, count(*) AS s RETURN s, count(*) AS k ORDER BY s",
         "CALL weakly_connected_components('algo') WITH group_id, count(*) AS s RETURN s, count(*) AS k ORDER BY s"),
}
OPTIONS = {"timeout_ms": 3_600_000}
# The class timed once right after a fresh open, before anything else has read the store: what the
# first query waits for when the open leaves part of the decoding to first use.
FIRST = "filter: equality and range, count"
# The backend quorvanta's resident route and procedures run on (--device).
DEVICE = "cpu"
CLASSES = ""


def rss_mib(field="VmRSS"):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


def tree_bytes(path):
    return sum(os.path.getsize(os.path.join(root, f)) for root, _, files in os.walk(path) for f in files)


def load_average():
    return round(os.getloadavg()[0], 1)


def write_json(path, value):
    pathlib.Path(path).write_text(json.dumps(value, indent=1))


# ---- gen ---------------------------------------------------------------------------------------

def gen(work, persons, seed=11):
    rng = random.Random(seed)
    posts, nodes = persons // 2, persons
    work.mkdir(parents=True, exist_ok=True)

    def table(name, header, rows):
        with open(work / f"{name}.csv", "w", newline="") as f:
            out = csv.writer(f)
            out.writerow(header)
            out.writerows(rows)

    table("person", ["id", "name", "age", "city", "score"],
          ((i, f"p{i}", rng.randrange(100), f"city{rng.randrange(CITIES)}", rng.randrange(10_000))
           for i in range(persons)))
    table("post", ["id", "score"], ((i, rng.randrange(10_000)) for i in range(posts)))
    table("knows", ["a", "b"], ((i // 8, rng.randrange(persons)) for i in range(8 * persons)))
    table("likes", ["a", "b"], ((i // 2, rng.randrange(posts)) for i in range(2 * persons)))
    table("node", ["id"], ((i,) for i in range(nodes)))
    # Five a node, three in ten of them ending among the first quarter of the nodes: one large
    # component and the nodes no link reaches (149 components at a million nodes).
    table("link", ["a", "b"], ((rng.randrange(nodes), rng.randrange(nodes // 4) if rng.random() < 0.3
                                else rng.randrange(nodes)) for _ in range(5 * nodes)))
    write_json(work / "gen.json", {"persons": persons})


# ---- quorvanta ---------------------------------------------------------------------------------

def open_module(build):
    sys.path.insert(0, str(pathlib.Path(build) / "python"))
    import quorvanta  # noqa: E402
    return quorvanta


# (phase, project, csv, statement, row maker)
PHASES = [
    ("Person", "social", "person",
     "UNWIND $rows AS r CREATE (:Person {id: r.id, name: r.name, age: r.age, city: r.city, score: r.score})",
     lambda r: {"id": int(r[0]), "name": r[1], "age": int(r[2]), "city": r[3], "score": int(r[4])}),
    ("Post", "social", "post", "UNWIND $rows AS r CREATE (:Post {id: r.id, score: r.score})",
     lambda r: {"id": int(r[0]), "score": int(r[1])}),
    ("index", "social", None, "CREATE INDEX person_id FOR (p:Person) ON (p.id)", None),
    ("index", "social", None, "CREATE INDEX post_id FOR (q:Post) ON (q.id)", None),
    ("KNOWS", "social", "knows",
     "UNWIND $rows AS r MATCH (a:Person {id: r.a}), (b:Person {id: r.b}) CREATE (a)-[:KNOWS]->(b)",
     lambda r: {"a": int(r[0]), "b": int(r[1])}),
    ("LIKES", "social", "likes",
     "UNWIND $rows AS r MATCH (a:Person {id: r.a}), (b:Post {id: r.b}) CREATE (a)-[:LIKES]->(b)",
     lambda r: {"a": int(r[0]), "b": int(r[1])}),
    ("Node", "algo", "node", "UNWIND $rows AS r CREATE (:Node {id: r.id})", lambda r: {"id": int(r[0])}),
    ("index", "algo", None, "CREATE INDEX node_id FOR (n:Node) ON (n.id)", None),
    ("LINK", "algo", "link",
     "UNWIND $rows AS r MATCH (a:Node {id: r.a}), (b:Node {id: r.b}) CREATE (a)-[:LINK]->(b)",
     lambda r: {"a": int(r[0]), "b": int(r[1])}),
]


def load(work, build):
    qv = open_module(build)
    data = work / "quorvanta"
    db = qv.EmbeddedDatabase(str(data), load_embeddings=False, device=DEVICE)
    out = {"phases": {}, "load average": [load_average()]}
    db.query("CREATE PROJECT social")
    db.query("CREATE PROJECT algo")
    start = time.perf_counter()
    statements_s = 0.0
    for phase, project, source, text, make in PHASES:
        if source is None:
            t = time.perf_counter()
            db.query(f"USE {project} {text}", operation_options=OPTIONS)
            took = time.perf_counter() - t
            statements_s += took
            out["phases"].setdefault("indexes", {"rows": 0, "s": 0.0})["s"] += took
            continue
        rows, spent, batches = 0, 0.0, []
        with open(work / f"{source}.csv", newline="") as f:
            reader = csv.reader(f)
            next(reader)
            while True:
                batch = [make(r) for _, r in zip(range(BATCH), reader)]
                if not batch:
                    break
                t = time.perf_counter()
                db.query(f"USE {project} {text}", parameters={"rows": batch}, operation_options=OPTIONS)
                took = time.perf_counter() - t
                spent += took
                rows += len(batch)
                batches.append(took)
        statements_s += spent
        tenth = max(1, len(batches) // 10)
        out["phases"][phase] = {
            "rows": rows, "s": spent, "rows/s": rows / spent,
            "first tenth rows/s": tenth * BATCH / sum(batches[:tenth]),
            "last tenth rows/s": tenth * BATCH / sum(batches[-tenth:]),
            "resident MiB": rss_mib(),
        }
        print(phase, json.dumps(out["phases"][phase]), flush=True)
    out["load wall s"] = time.perf_counter() - start
    out["statements s"] = statements_s
    out["rows"] = sum(p["rows"] for p in out["phases"].values())
    out["resident after load MiB"] = rss_mib()
    out["disk after load"] = tree_bytes(data)
    out["load average"].append(load_average())
    t = time.perf_counter()
    db.close()
    out["close after load s"] = time.perf_counter() - t
    out["peak resident MiB"] = rss_mib("VmHWM")
    out["disk after close"] = tree_bytes(data)
    out["load average"].append(load_average())
    write_json(work / "load.json", out)
    print(json.dumps({k: v for k, v in out.items() if k != "phases"}), flush=True)


def plain(value):
    if isinstance(value, dict) and "type" in value:
        kind, v = value["type"], value.get("value")
        if kind == "integer":
            return int(v)
        if kind == "float":
            return float(v)
        return v
    return value


def session(work, build):
    """One read-only session in this (fresh) process."""
    sys.path.insert(0, str(HERE))
    from run import settle
    qv = open_module(build)
    data = work / "quorvanta"
    out = {"load average": [load_average()], "device": DEVICE}
    t = time.perf_counter()
    db = qv.EmbeddedDatabase(str(data), load_embeddings=False, device=DEVICE)
    out["open s"] = time.perf_counter() - t
    out["resident after open MiB"] = rss_mib()
    out["idle share"] = settle()
    out["resident after settling MiB"] = rss_mib()
    out["load average"].append(load_average())
    out["timings"], out["answers"], out["family"] = {}, {}, {}
    import quorvanta._native_testing as testing
    for name, (text, project) in QUERIES.items():
        runs = []
        before = testing.resident_route_counts()
        calls_before = testing.graph_procedure_road_counts()
        for i in range(6):
            start = time.perf_counter()
            rows = db.query(f"USE {project} {text}", operation_options=OPTIONS)["rows"]
            ms = (time.perf_counter() - start) * 1000
            if i:
                runs.append(ms)
            if i == 0:
                out["answers"][name] = [[plain(v) for v in r] for r in rows]
            del rows
        after = testing.resident_route_counts()
        calls = testing.graph_procedure_road_counts()
        # A CALL counts on the road that answered it (host, cpu or metal).
        roads = [f"{p} on {r}" for p, c in calls.items() for r, n in c.items() if n != calls_before[p][r]]
        out["family"][name] = ",".join([f for f, n in after.items() if n != before.get(f, 0)] + roads) or "host"
        out["timings"][name] = statistics.median(runs)
        if name in CHECKS:
            rows = db.query(f"USE {project} {CHECKS[name][0]}", operation_options=OPTIONS)["rows"]
            out["answers"][name + " (check)"] = [[plain(v) for v in r] for r in rows]
        print(f"{name}: {out['timings'][name]:.1f} ms ({out['family'][name]})", file=sys.stderr, flush=True)
    out["resident after queries MiB"] = rss_mib()
    out["load average"].append(load_average())
    t = time.perf_counter()
    db.close()
    out["close after a read-only session s"] = time.perf_counter() - t
    out["disk after that close"] = tree_bytes(data)
    return out


def reopen(work, build):
    qv = open_module(build)
    t = time.perf_counter()
    db = qv.EmbeddedDatabase(str(work / "quorvanta"), load_embeddings=False, device=DEVICE)
    out = {"reopen s": time.perf_counter() - t, "resident after reopen MiB": rss_mib()}
    text, project = QUERIES.get(FIRST, (None, None))
    if text is not None:
        t = time.perf_counter()
        db.query(f"USE {project} {text}", operation_options=OPTIONS)
        out["first query after reopen s"] = time.perf_counter() - t
        out["resident after the first query MiB"] = rss_mib()
    t = time.perf_counter()
    db.close()
    out["close right after reopen s"] = time.perf_counter() - t
    return out


def spin(work, build, names, seconds):
    """Opens the directory, settles, then runs each class (names separated by ";") over
    and over for `seconds` (for a profiler attached to this process: its id, "ready"
    and the class go to stderr before each)."""
    sys.path.insert(0, str(HERE))
    from run import settle
    qv = open_module(build)
    db = qv.EmbeddedDatabase(str(work / "quorvanta"), load_embeddings=False, device=DEVICE)
    settle()
    for one in names.split(";"):
        text, project = QUERIES[one]
        db.query(f"USE {project} {text}", operation_options=OPTIONS)
        print(f"{os.getpid()} ready {one}", file=sys.stderr, flush=True)
        runs, end = 0, time.monotonic() + seconds
        while time.monotonic() < end:
            db.query(f"USE {project} {text}", operation_options=OPTIONS)
            runs += 1
        print(f"{os.getpid()} done {one}: {runs} runs", file=sys.stderr, flush=True)
    db.close()


def child(step, work, build):
    out = subprocess.run([sys.executable, "-P", __file__, step, "--work", str(work), "--build", str(build),
                          "--device", DEVICE, "--classes", CLASSES],
                         cwd=HERE, capture_output=True, text=True)
    sys.stderr.write(out.stderr)
    if out.returncode:
        sys.exit(f"{step} failed with exit status {out.returncode}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def query(work, build):
    out = child("_session", work, build)
    out.update(child("_reopen", work, build))
    write_json(work / "query.json", out)


# ---- kuzu --------------------------------------------------------------------------------------

def kuzu(work, threads):
    def node(*args):
        # The node binding may crash at exit after a close; what was printed before it counts.
        run = subprocess.run(["node", str(HERE / "kuzu_scale.mjs"), *args], cwd=HERE,
                             capture_output=True, text=True)
        lines = run.stdout.strip().splitlines()
        if not lines or not lines[-1].startswith("{"):
            sys.exit(f"kuzu {args[0]} failed ({run.returncode}): {run.stderr[-2000:]}")
        return json.loads(lines[-1])

    queries = {}
    for name, (text, _) in QUERIES.items():
        queries[name] = {"kuzu": KUZU.get(name, text)}
        if name in CHECKS:
            queries[name]["check"] = {"kuzu": CHECKS[name][1]}
    write_json(work / "queries.json", {"first": FIRST if FIRST in queries else None, "queries": queries})
    before = load_average()
    out = {"load": node("load", str(work))}
    out["query"] = node("query", str(work), threads)
    out["load average"] = [before, load_average()]
    write_json(work / "kuzu.json", out)


# ---- disk --------------------------------------------------------------------------------------

def cbor_item(data, at):
    """One CBOR item of a snapshot's manifest (definite lengths, as the writer spells them; tags
    skipped) and the offset after it."""
    head = data[at]
    major, info, at = head >> 5, head & 31, at + 1
    if info < 24:
        arg = info
    elif info <= 27:
        width = 1 << (info - 24)
        arg, at = int.from_bytes(data[at:at + width], "big"), at + width
    else:
        raise ValueError(f"CBOR head {head:#x} at {at - 1} is not read here")
    if major in (0, 1):
        return (arg if major == 0 else -1 - arg), at
    if major in (2, 3):
        raw = data[at:at + arg]
        return (raw if major == 2 else raw.decode()), at + arg
    if major == 4:
        out = []
        for _ in range(arg):
            v, at = cbor_item(data, at)
            out.append(v)
        return out, at
    if major == 5:
        out = {}
        for _ in range(arg):
            k, at = cbor_item(data, at)
            out[k], at = cbor_item(data, at)
        return out, at
    if major == 6:
        return cbor_item(data, at)
    return {20: False, 21: True, 22: None}.get(arg), at


def snapshot_sections(path):
    """The state item's bytes and each listed section's (project, field, bytes) of one snapshot file."""
    with open(path, "rb") as f:
        head = f.read(12)
        manifest, _ = cbor_item(f.read(int.from_bytes(head[8:12], "big")), 0)
    sections = manifest.get("sections", [])
    item = sections[0]["offset"] if sections else manifest["state_bytes"]
    return head[:8].decode(), item, [(s["project"].hex()[:8], s["field"], s["bytes"]) for s in sections]


def disk(work):
    """Bytes on disk by file under quorvanta's directory (and kuzu's), and each snapshot's by
    section: which stored structure holds the bytes."""
    mib = 2 ** 20
    for name in ("quorvanta", "kuzu"):
        root = work / name
        if not root.exists():
            continue
        files = sorted((p for p in root.rglob("*") if p.is_file()), key=lambda p: -p.stat().st_size)
        print(f"{name}: {tree_bytes(root) / mib:,.1f} MiB in {len(files)} files")
        for p in files:
            if p.stat().st_size >= mib:
                print(f"  {p.relative_to(root)}: {p.stat().st_size / mib:,.1f} MiB")
        for p in (p for p in files if p.suffix == ".qvdb"):
            magic, item, sections = snapshot_sections(p)
            print(f"  {p.name} ({magic}): state item {item / mib:,.1f} MiB")
            by_field = {}
            for project, field, size in sections:
                by_field.setdefault(field, {})[project] = size
            for field, sizes in sorted(by_field.items(), key=lambda kv: -sum(kv[1].values())):
                parts = ", ".join(f"{pr} {v / mib:,.1f}" for pr, v in sorted(sizes.items()))
                print(f"    {field:<18}{sum(sizes.values()) / mib:>10,.1f} MiB  ({parts})")


# ---- report ------------------------------------------------------------------------------------

def same(a, b):
    if isinstance(a, float) or isinstance(b, float):
        return a is not None and b is not None and abs(a - b) <= 1e-9 * max(1.0, abs(a), abs(b))
    return a == b


def rows_equal(name, got, expected):
    ordered = "ORDER BY" in QUERIES.get(name.removesuffix(" (check)"), ("",))[0] or name.endswith("(check)")
    if not ordered:
        got, expected = sorted(got, key=json.dumps), sorted(expected, key=json.dumps)
    return len(got) == len(expected) and all(len(g) == len(e) and all(same(x, y) for x, y in zip(g, e))
                                             for g, e in zip(got, expected))


def report(work):
    gen_info = json.loads((work / "gen.json").read_text())
    ld = json.loads((work / "load.json").read_text())
    q = json.loads((work / "query.json").read_text())
    k = json.loads((work / "kuzu.json").read_text())
    mib = 2 ** 20
    print(f"persons {gen_info['persons']:,}; load averages: quorvanta load {ld['load average']}, "
          f"quorvanta session {q['load average']}, kuzu {k['load average']}")
    print(f"{'phase':<10}{'rows':>12}{'s':>9}{'rows/s':>11}{'first 10%':>11}{'last 10%':>11}{'RSS MiB':>9}"
          f"{'kuzu COPY s':>13}")
    for phase, p in ld["phases"].items():
        kc = k["load"]["phases"].get(phase.lower())
        if "rows/s" not in p:
            print(f"{phase:<10}{'':>12}{p['s']:>9.1f}")
            continue
        print(f"{phase:<10}{p['rows']:>12,}{p['s']:>9.1f}{p['rows/s']:>11,.0f}{p['first tenth rows/s']:>11,.0f}"
              f"{p['last tenth rows/s']:>11,.0f}{p['resident MiB']:>9,.0f}{kc if kc is None else round(kc, 2):>13}")
    print(f"load: {ld['rows']:,} rows, statements {ld['statements s']:.1f} s ({ld['rows'] / ld['statements s']:,.0f} "
          f"rows/s), wall {ld['load wall s']:.1f} s; kuzu COPY {k['load']['copy']:.1f} s + CHECKPOINT "
          f"{k['load']['checkpoint']:.1f} s")
    print(f"resident: quorvanta after load {ld['resident after load MiB']:,.0f} MiB, peak in the loading process "
          f"{ld['peak resident MiB']:,.0f} MiB, after open {q['resident after open MiB']:,.0f} MiB, after settling "
          f"{q['resident after settling MiB']:,.0f}, after the reads {q['resident after queries MiB']:,.0f}, after "
          f"the last reopen {q['resident after reopen MiB']:,.0f}; kuzu loading {k['load']['rssLoading']:,.0f}, "
          f"after open {k['query']['rssAfterOpen']:,.0f}, after the reads {k['query']['rssAfterQueries']:,.0f}")
    print(f"disk: quorvanta after load {ld['disk after load'] / mib:,.0f} MiB, after close "
          f"{ld['disk after close'] / mib:,.0f}, after the read-only session {q['disk after that close'] / mib:,.0f}; "
          f"kuzu after load {k['load']['diskAfterLoad'] / mib:,.0f}, after close "
          f"{k['load']['diskAfterClose'] / mib:,.0f}")
    print(f"close: quorvanta after the load {ld['close after load s']:.2f} s, after a read-only session "
          f"{q['close after a read-only session s']:.2f} s, right after a reopen {q['close right after reopen s']:.2f} "
          f"s; kuzu after the load {k['load']['close']:.2f} s, after its reads {k['query']['close']:.2f} s")
    print(f"open (fresh process): quorvanta {q['open s']:.2f} s, again {q['reopen s']:.2f} s; kuzu "
          f"{k['query']['open']:.2f} s; quorvanta idle before its reads {q['idle share'] * 100:.1f} % of a core")
    if "first query after reopen s" in q and "firstQuery" in k["query"]:
        print(f"first query after a fresh open ({FIRST}): quorvanta {q['first query after reopen s'] * 1000:.1f} ms "
              f"(resident after it {q['resident after the first query MiB']:,.0f} MiB); kuzu "
              f"{k['query']['firstQuery'] * 1000:.1f} ms")
    threads = sorted(k["query"]["timings"], key=int)
    head = "".join(f"{f'kuzu {t}t':>10}" for t in threads)
    widest = threads[-1]
    print(f"device {q.get('device', 'cpu')}")
    print(f"{'class':<44}{'ms':>10}{head}{'1t/ours':>9}{f'{widest}t/ours':>9}  family")
    mismatches = []
    for name in QUERIES:
        ours = q["timings"][name]
        ks = "".join(f"{k['query']['timings'][t][name]:>10.2f}" for t in threads)
        one = k["query"]["timings"].get("1", {}).get(name)
        ratio = f"{one / ours:>9.2f}" if one else f"{'':>9}"
        wide = f"{k['query']['timings'][widest][name] / ours:>9.2f}"
        print(f"{name:<44}{ours:>10.2f}{ks}{ratio}{wide}  {q['family'][name]}")
    for name, expected in k["query"]["answers"].items():
        got = q["answers"].get(name)
        if got is None or not rows_equal(name, got, expected):
            mismatches.append(f"{name}: {len(got or [])} / {len(expected)} rows; first {(got or [])[:2]} / "
                              f"{expected[:2]}")
    print("answers:", "all equal" if not mismatches else "; ".join(mismatches))
    return 1 if mismatches else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("step", choices=["gen", "load", "query", "kuzu", "report", "disk", "spin", "_session",
                                           "_reopen"])
    parser.add_argument("--work", required=True)
    parser.add_argument("--persons", type=int, default=1_000_000)
    parser.add_argument("--build", default=str(HERE.parents[2] / "build"))
    parser.add_argument("--kuzu-threads", default="1,8")
    parser.add_argument("--class", dest="cls", default="count", help="spin: the classes to run, separated by ;")
    parser.add_argument("--seconds", type=float, default=20.0, help="spin: how long")
    parser.add_argument("--device", default="cpu", choices=("cpu", "metal"), help="quorvanta's backend")
    parser.add_argument("--classes", default="", help="query, kuzu: only the classes whose name contains this text")
    args = parser.parse_args()
    global DEVICE, CLASSES
    DEVICE, CLASSES = args.device, args.classes
    for name in [n for n in QUERIES if args.classes not in n]:
        del QUERIES[name]
    work = pathlib.Path(args.work).resolve()
    if args.step == "gen":
        gen(work, args.persons)
    elif args.step == "load":
        load(work, args.build)
    elif args.step == "query":
        query(work, args.build)
    elif args.step == "kuzu":
        kuzu(work, args.kuzu_threads)
    elif args.step == "report":
        sys.exit(report(work))
    elif args.step == "disk":
        disk(work)
    elif args.step == "spin":
        spin(work, args.build, args.cls, args.seconds)
    elif args.step == "_session":
        print(json.dumps(session(work, args.build)))
    else:
        print(json.dumps(reopen(work, args.build)))


if __name__ == "__main__":
    main()

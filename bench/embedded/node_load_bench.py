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
        200000 [--batch 10000] [--routes host,resident] [--repeat 1] [--devices cpu,metal] \\
        [--taken-bounds 65536,16384] [--prebuilt] [shape ...]

With --repeat the routes take turns that many times, so that both see the
same minutes of the machine's load. --devices runs each load on each backend
in turn; --taken-bounds on each bound in turn of the entities a write that
only inserts nodes may change and still be laid on the image as a delta (the
test hook; 16,384 is the bound of writes whose rows are read back, so it
measures the road where such a write is left to a rebuild). Beside each figure
the statements the resident route answered, of all, and the declines
counted for an image that lags (`image_lags`). The rate is of the statements'
time; beside it the rate over the whole loop, the making of each statement's
rows included (work the database may overlap with its own). --prebuilt makes
every statement's rows before the load, so that nothing but the loop lies
between two statements. --fold-catch-up 1,0 runs each load with the Metal
backend patching the deltas laid on while a compaction's fold was staged
onto it (1) and without (0, a fold published only onto the generation it
was staged from), in turn; beside each metal figure what became of the
folds staged during the load. --compaction-pauses 250,0 does the same for
the pause of the writes (ms) the Metal backend has a compaction wait for (0:
each compaction staged as soon as it is asked for). --fold-gated 1,0 does the
same for a fold's upload holding the device gate throughout (1, the load's
statements waiting for it) or not (0); beside it the folds' upload time.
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
    "five": (":Person", "id: r.id, name: r.name, age: r.age, score: r.score, city: r.city",
             lambda i: {"id": i, "name": f"p{i}", "age": i % 90, "score": i * 0.25, "city": f"city-{i % 1000}"}),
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


def lag_declines():
    """Declines of the statements that found their image owed a rebuild."""
    return sum(reasons.get("image_lags", 0) for reasons in testing.resident_decline_counts().values())


def load(n, shape, batch_rows, route, device="cpu", taken_bound=None, prebuilt=False, catch_up=None, pause=None,
         gated=None):
    labels, props, make = SHAPES[shape]
    batches = [[make(i) for i in range(lo, min(n, lo + batch_rows))] for lo in range(0, n, batch_rows)] \
        if prebuilt else None
    data_dir = tempfile.mkdtemp(prefix="qv-nodeload-")
    testing.decline_resident_route(route == "host")
    previous_bound = testing.resident_taken_delta_entities(taken_bound) if taken_bound else None
    if catch_up is not None:
        testing.metal_fold_catch_up(catch_up)
    previous_pause = testing.metal_compaction_pause_ms(pause) if pause is not None else None
    if gated is not None:
        testing.metal_fold_staging_gated(gated)
    testing.metal_fold_counts()
    try:
        db = EmbeddedDatabase(data_dir, load_embeddings=False, device=device,
                              budgets={"snapshot_interval_ms": 3_600_000})
        db.query("CREATE PROJECT bench")
        text = f"USE bench UNWIND $rows AS r CREATE ({labels} {{{props}}})"
        spent = cpu = process = 0.0
        statements = taken = 0
        lagged = lag_declines()
        whole = time.perf_counter()
        for number, lo in enumerate(range(0, n, batch_rows)):
            batch = batches[number] if prebuilt else [make(i) for i in range(lo, min(n, lo + batch_rows))]
            before = resident_taken()
            start, start_cpu, start_process = time.perf_counter(), time.thread_time(), time.process_time()
            db.query(text, parameters={"rows": batch})
            spent += time.perf_counter() - start
            cpu += time.thread_time() - start_cpu
            process += time.process_time() - start_process
            statements += 1
            taken += resident_taken() > before
        whole = time.perf_counter() - whole
        threads = thread_cpu()
        lagged = lag_declines() - lagged
        db.close()
        folds = testing.metal_fold_counts()
        writer = sum(v for k, v in threads.items() if k.startswith("quorvanta-wal-w"))
        return spent, whole, cpu, process, writer, taken, statements, lagged, folds
    finally:
        testing.metal_fold_catch_up(True)
        testing.metal_fold_staging_gated(False)
        if previous_pause is not None:
            testing.metal_compaction_pause_ms(previous_pause)
        if previous_bound is not None:
            testing.resident_taken_delta_entities(previous_bound)
        testing.decline_resident_route(False)
        shutil.rmtree(data_dir, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("n", type=int, nargs="?", default=200_000)
    parser.add_argument("shapes", nargs="*")
    parser.add_argument("--batch", type=int, default=10_000)
    parser.add_argument("--routes", default="host,resident")
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--devices", default="cpu")
    parser.add_argument("--taken-bounds", default="")
    parser.add_argument("--prebuilt", action="store_true")
    parser.add_argument("--fold-catch-up", default="")
    parser.add_argument("--compaction-pauses", default="")
    parser.add_argument("--fold-gated", default="")
    args = parser.parse_args()
    bounds = [int(b) for b in args.taken_bounds.split(",") if b] or [None]
    catch_ups = [c != "0" for c in args.fold_catch_up.split(",") if c] or [None]
    pauses = [int(p) for p in args.compaction_pauses.split(",") if p] or [None]
    gatings = [g != "0" for g in args.fold_gated.split(",") if g] or [None]
    for shape in args.shapes or list(SHAPES):
        for _ in range(args.repeat):
            for bound, catch_up, pause, gated, device in ((b, c, p, g, d) for b in bounds for c in catch_ups
                                                          for p in pauses for g in gatings
                                                          for d in args.devices.split(",")):
                if device != "metal" and (catch_up is False or pause not in (None, pauses[0]) or
                                          gated not in (None, gatings[0])):
                    continue  # the switches reach the Metal backend only
                for route in args.routes.split(","):
                    spent, whole, cpu, process, writer, taken, statements, lagged, folds = load(
                        args.n, shape, args.batch, route, device, bound, args.prebuilt, catch_up, pause, gated)
                    n = args.n
                    on = f"{device}" + (f", taken bound {bound}" if bound else "")
                    if device == "metal":
                        on += (f", fold catch-up {int(catch_up)}" if catch_up is not None else "") + \
                            (f", compaction pause {pause} ms" if pause is not None else "") + \
                            (f", fold upload gated {int(gated)}" if gated is not None else "") + \
                            f", folds staged {folds['staged']} published {folds['published']} " \
                            f"(caught up {folds['caught_up']}) dropped {folds['dropped']}, " \
                            f"upload {folds['upload_us'] / 1000:.0f} ms"
                    print(f"{shape}, {n} nodes, {args.batch}-row statements, {on}, {route}: {spent:.2f} s "
                          f"({n / spent:,.0f} rows/s; {n / whole:,.0f} with the rows' making), CPU a row: statement thread {cpu / n * 1e6:.2f} us, "
                          f"writer {writer / n * 1e6:.2f} us, process {process / n * 1e6:.2f} us; "
                          f"resident {taken}/{statements}, declined for the lag {lagged}; load {os.getloadavg()[0]:.1f}", flush=True)


if __name__ == "__main__":
    main()

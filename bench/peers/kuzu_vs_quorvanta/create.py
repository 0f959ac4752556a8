"""Node load side by side: kuzu (kuzu_create.mjs) against quorvanta with the
resident route on and declined, each creating N Person nodes by `UNWIND
$rows AS r CREATE (:Person {id: r.id, name: r.name})` in statements of
BATCH rows (10,000 by default), each statement one committed write, on a
fresh database. quorvanta's half is bench/embedded/node_load_bench.py's
`two` shape, through the Python module, so its figures include the Python
call and the conversion of the rows; kuzu's include its JavaScript call.
Prints nodes/s for each road (the kuzu roads: 1 thread, and each count in
--kuzu-threads); the quorvanta routes take turns --repeat times.

    taskset -c 1 /usr/bin/python3 create.py --nodes 200000 --build ../../../build
"""

import argparse
import json
import os
import subprocess
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=200_000)
    ap.add_argument("--batch", type=int, default=10_000)
    ap.add_argument("--build", default="../../../build")
    ap.add_argument("--kuzu-threads", default="1", help="kuzu's execution threads, comma-separated: one run each")
    ap.add_argument("--repeat", type=int, default=1)
    args = ap.parse_args()
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, os.path.join(os.path.abspath(args.build), "python"))
    sys.path.insert(0, os.path.join(here, "..", "..", "embedded"))
    import node_load_bench

    for threads in filter(None, args.kuzu_threads.split(",")):
        r = json.loads(subprocess.run(["node", os.path.join(here, "kuzu_create.mjs"), str(args.nodes), str(args.batch),
                                       threads], check=True, capture_output=True, text=True, cwd=here).stdout)
        seconds = sum(r["ms"]) / 1e3
        print(f"kuzu, {threads} thread(s): {seconds:.2f} s ({r['nodes'] / seconds:,.0f} nodes/s), "
              f"nodes {r['nodes']}", flush=True)
    for _ in range(args.repeat):
        for route in ("host", "resident"):
            spent, cpu, process, writer, taken, statements, _ = node_load_bench.load(args.nodes, "two", args.batch,
                                                                                     route)
            share = taken / statements
            n = args.nodes
            print(f"quorvanta {route}: {spent:.2f} s ({n / spent:,.0f} nodes/s), CPU a node: statement thread "
                  f"{cpu / n * 1e6:.2f} us, writer {writer / n * 1e6:.2f} us, process {process / n * 1e6:.2f} us; "
                  f"resident share {share:.2f}", flush=True)


if __name__ == "__main__":
    main()

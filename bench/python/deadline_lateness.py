#!/usr/bin/env python3
"""How late each class of long statement stops after a 200 ms deadline and
after a cancel sent 200 ms in: bench/python/deadline_lateness.py [--runs N]
[--road host|cpu|metal] [--only NAME,...] [--deadlines MS,...]. With
--deadlines, each named class is stopped by each of those deadlines instead
(one column a deadline, median of N runs), and no cancel is sent. The host road declines the resident
route, so the host interpreter answers every statement.
Prints a Markdown table (median and worst lateness of N runs); the figures
are in docs/perf/robustness.md. Run with PYTHONPATH=<build>/python."""

import argparse
import os
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "python"))
from deadline_classes import CLASSES, open_with_graph  # noqa: E402
from quorvanta import EmbeddedDatabase  # noqa: E402
from quorvanta import _native_testing as testing  # noqa: E402

DEADLINE_S = 0.2


def opener(device):
    def open_db(path):
        return EmbeddedDatabase(str(path), device=device, load_embeddings=False,
                                budgets={"request_timeout_ms": 600000})
    return open_db


def deadline_lateness(db, cypher, deadline_s=DEADLINE_S):
    start = time.perf_counter()
    try:
        db.query(f"USE p {cypher}", operation_options={"timeout_ms": int(deadline_s * 1000)})
        print(f"answered before its deadline: {cypher}", file=sys.stderr)
    except RuntimeError as e:
        if "DeadlineExceeded" not in str(e):
            print(f"{cypher}: {e}", file=sys.stderr)
    return time.perf_counter() - start - deadline_s


def cancel_lateness(db, cypher):
    done = threading.Event()

    def run():
        try:
            db.query(f"USE p {cypher}", operation_options={"operation_id": "late", "timeout_ms": 3600000})
            print(f"answered before its cancel: {cypher}", file=sys.stderr)
        except RuntimeError as e:
            if "Cancelled" not in str(e):
                print(f"{cypher}: {e}", file=sys.stderr)
        done.set()

    worker = threading.Thread(target=run)
    worker.start()
    time.sleep(DEADLINE_S)
    sent = time.perf_counter()
    while not db.cancel("late") and not done.is_set():
        time.sleep(0.001)
    done.wait()
    late = time.perf_counter() - sent
    worker.join()
    return late


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--road", choices=("host", "cpu", "metal"), default="cpu")
    parser.add_argument("--only", default="")
    parser.add_argument("--deadlines", default="")
    args = parser.parse_args()
    runs = args.runs
    only = set(filter(None, args.only.split(",")))
    db = open_with_graph(opener("cpu" if args.road == "host" else args.road), tempfile.mkdtemp())
    testing.decline_resident_route(args.road == "host")
    if args.deadlines:
        sweep = [int(ms) for ms in args.deadlines.split(",")]
        print("| class | " + " / ".join(f"{ms:,}" for ms in sweep) + " ms: ms late |")
        print("|---|---|")
        for name, cypher in CLASSES:
            if only and name not in only:
                continue
            late = [statistics.median([deadline_lateness(db, cypher, ms / 1000) * 1000 for _ in range(runs)])
                    for ms in sweep]
            print(f"| {name} | " + " / ".join(f"{v:.0f}" for v in late) + " |")
        db.close()
        return
    print("| class | deadline: median / worst ms late | cancel: median / worst ms late |")
    print("|---|---|---|")
    for name, cypher in CLASSES:
        if only and name not in only:
            continue
        d = [deadline_lateness(db, cypher) * 1000 for _ in range(runs)]
        c = [cancel_lateness(db, cypher) * 1000 for _ in range(runs)]
        print(f"| {name} | {statistics.median(d):.0f} / {max(d):.0f} | {statistics.median(c):.0f} / {max(c):.0f} |")
    db.close()


if __name__ == "__main__":
    main()

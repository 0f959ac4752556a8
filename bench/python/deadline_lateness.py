#!/usr/bin/env python3
"""How late each class of long statement stops after a 200 ms deadline and
after a cancel sent 200 ms in: bench/python/deadline_lateness.py [--runs N].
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

DEADLINE_S = 0.2


def open_db(path):
    return EmbeddedDatabase(str(path), load_embeddings=False)


def deadline_lateness(db, cypher):
    start = time.perf_counter()
    try:
        db.query(f"USE p {cypher}", operation_options={"timeout_ms": int(DEADLINE_S * 1000)})
    except RuntimeError:
        pass
    return time.perf_counter() - start - DEADLINE_S


def cancel_lateness(db, cypher):
    done = threading.Event()

    def run():
        try:
            db.query(f"USE p {cypher}", operation_options={"operation_id": "late", "timeout_ms": 3600000})
        except RuntimeError:
            pass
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
    runs = parser.parse_args().runs
    db = open_with_graph(open_db, tempfile.mkdtemp())
    print("| class | deadline: median / worst ms late | cancel: median / worst ms late |")
    print("|---|---|---|")
    for name, cypher in CLASSES:
        d = [deadline_lateness(db, cypher) * 1000 for _ in range(runs)]
        c = [cancel_lateness(db, cypher) * 1000 for _ in range(runs)]
        print(f"| {name} | {statistics.median(d):.0f} / {max(d):.0f} | {statistics.median(c):.0f} / {max(c):.0f} |")
    db.close()


if __name__ == "__main__":
    main()

"""Single-row writes from concurrent callers, side by side with kuzu.

Each of C callers runs 1,000 single-row CREATE statements at once with the
others, for several rounds. quorvanta's callers are threads of this process
on one `EmbeddedDatabase` (the module releases the GIL while a statement
runs), each writing to a project of its own and then calling `flush()`, as
the group-commit benchmark does, and again all to one shared project.
kuzu's callers are connections of one database (kuzu_commits.mjs), each
statement its own auto-commit transaction; kuzu runs one write transaction
at a time and refuses the others, which are retried. Writers to one shared
quorvanta project are refused with a retryable conflict when another write
replaced the version they planned against, and are retried too (both
counts are printed).
Durability differs: a kuzu commit is durable when it returns, a quorvanta
write when the `flush()` after it returns.
"""

import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent


def run_kuzu(callers, per_caller, rounds):
    out = subprocess.run(["node", str(HERE / "kuzu_commits.mjs"), str(callers), str(per_caller), str(rounds)],
                         cwd=HERE, check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def run_quorvanta(build, callers, per_caller, rounds, shared):
    sys.path.insert(0, str(pathlib.Path(build) / "python"))
    from quorvanta import EmbeddedDatabase  # noqa: E402

    data = tempfile.mkdtemp(prefix="qv-commits-")
    db = EmbeddedDatabase(data, load_embeddings=False)
    try:
        projects = ["g"] if shared else [f"g{c}" for c in range(callers)]
        for p in projects:
            db.query(f"CREATE PROJECT {p}")
        rates, errors = [], []
        retries = [0] * callers
        for r in range(rounds):
            barrier = threading.Barrier(callers + 1)

            def caller(c, first):
                text = f"USE {projects[0 if shared else c]} CREATE (:K {{i: $i, c: $c}})"
                barrier.wait()
                try:
                    for k in range(per_caller):
                        while True:
                            try:
                                db.query(text, parameters={"i": first + k, "c": c})
                                break
                            except RuntimeError as e:
                                # Writers to one project that planned against
                                # a version another write has since replaced
                                # are refused as retryable conflicts.
                                if "TransactionConflict" not in str(e):
                                    raise
                                retries[c] += 1
                    db.flush()
                except Exception as e:  # reported after the round
                    errors.append(e)

            threads = [threading.Thread(target=caller, args=(c, (r * callers + c) * per_caller))
                       for c in range(callers)]
            for t in threads:
                t.start()
            barrier.wait()
            start = time.perf_counter()
            for t in threads:
                t.join()
            rates.append(callers * per_caller / (time.perf_counter() - start))
            if errors:
                raise errors[0]
        rows = sum(int(db.query(f"USE {p} MATCH (k:K) RETURN count(k) AS n")["rows"][0][0]["value"])
                   for p in projects)
        if rows != callers * per_caller * rounds:
            raise RuntimeError(f"{rows} rows written, {callers * per_caller * rounds} expected")
        return {"writes/s": rates, "rows": rows, "failed": sum(retries)}
    finally:
        db.close()
        shutil.rmtree(data, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--callers", type=int, nargs="+", default=[1, 8])
    parser.add_argument("--per-caller", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--build", default=str(HERE.parents[2] / "build"))
    args = parser.parse_args()

    print(f"load average {os.getloadavg()[0]:.1f}; {args.per_caller} single-row CREATEs a caller, "
          f"{args.rounds} rounds, median writes/s")
    print(f"{'callers':>8}{'kuzu':>10}{'retries':>10}{'quorvanta':>11}{'one project':>13}{'retries':>10}{'q/kuzu':>9}")
    for callers in args.callers:
        kuzu = run_kuzu(callers, args.per_caller, args.rounds)
        ours = run_quorvanta(args.build, callers, args.per_caller, args.rounds, shared=False)
        one = run_quorvanta(args.build, callers, args.per_caller, args.rounds, shared=True)
        if kuzu["rows"] != callers * args.per_caller * args.rounds:
            raise RuntimeError(f"kuzu wrote {kuzu['rows']} rows")
        k, q, s = (statistics.median(x["writes/s"]) for x in (kuzu, ours, one))
        print(f"{callers:>8}{k:>10.0f}{kuzu['failed']:>10}{q:>11.0f}{s:>13.0f}{one['failed']:>10}{q / k:>9.1f}")


if __name__ == "__main__":
    main()

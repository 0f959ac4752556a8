#!/usr/bin/python3
"""Vector SEARCH side by side: this system's SEARCH operator (exact scan and
IVF-PQ) against faiss (IndexFlatL2 and IndexIVFPQ) on the same data.

Writes a seeded Gaussian-mixture data set (default 100k x 128 base vectors,
1000 queries) rounded to float16, so both sides search the same numbers (the
vector column stores F16 words), computes exact neighbours with faiss, then
runs each side once, one after the other: faiss with one thread and one
query at a time (as a SEARCH statement asks), then ours through the Google
Benchmark binary qv_bench_cypher (BM_FileSearch*, configure with
-DQV_BUILD_BENCH=ON), which loads the same files into an in-memory store and
column and writes the nodes it found. faiss IndexIVFPQ gets the list count,
subquantizers and probes of our index's default configuration for this
shape (1024 lists, 16 x 8 bits, 24 probes). Build times are printed apart.

Needs the Debian packages python3-faiss and python3-numpy (benchmark only,
never tests or CI).
Usage: bench/peers/vector_search/run.py [n d nq [path/to/qv_bench_cypher]]
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import faiss
import numpy as np

NLIST, M, NBITS, NPROBE = 1024, 16, 8, 24


def make_data(rng, n, d, nq, clusters=1000):
    centers = rng.standard_normal((clusters, d)).astype(np.float32) * 4.0

    def draw(count):
        c = rng.integers(0, clusters, count)
        return (centers[c] + rng.standard_normal((count, d)).astype(np.float32)).astype(np.float16).astype(np.float32)
    return draw(n), draw(nq)


def recall_at_10(found, gt):
    return float(np.mean([len(set(f) & set(g)) / 10.0 for f, g in zip(found, gt)]))


def one_at_a_time(index, queries):
    t0 = time.perf_counter()
    found = np.vstack([index.search(queries[i:i + 1], 10)[1] for i in range(len(queries))])
    return len(queries) / (time.perf_counter() - t0), found


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    d = int(sys.argv[2]) if len(sys.argv) > 2 else 128
    nq = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
    bench = sys.argv[4] if len(sys.argv) > 4 else os.path.join(
        os.path.dirname(__file__), "..", "..", "..", "build", "bench", "qv_bench_cypher")
    faiss.omp_set_num_threads(1)
    rng = np.random.default_rng(42)
    base, queries = make_data(rng, n, d, nq)
    with tempfile.TemporaryDirectory() as data:
        base.tofile(os.path.join(data, "base.f32"))
        queries.tofile(os.path.join(data, "query.f32"))
        with open(os.path.join(data, "shape.txt"), "w") as f:
            f.write(f"{n} {d} {nq}\n")

        flat = faiss.IndexFlatL2(d)
        flat.add(base)
        flat_qps, gt = one_at_a_time(flat, queries)

        quantizer = faiss.IndexFlatL2(d)
        ivf = faiss.IndexIVFPQ(quantizer, d, NLIST, M, NBITS)
        t0 = time.perf_counter()
        ivf.train(base)
        ivf.add(base)
        ivf_build = time.perf_counter() - t0
        ivf.nprobe = NPROBE
        ivf_qps, ivf_found = one_at_a_time(ivf, queries)

        out = subprocess.run([bench, "--benchmark_filter=^BM_FileSearch", "--benchmark_format=json"],
                             env=dict(os.environ, QV_SEARCH_DATA=data), check=True, capture_output=True,
                             text=True).stdout
        ours = {b["name"].split("/")[0]: b for b in json.loads(out)["benchmarks"]}
        for b in ours.values():
            if b.get("error_occurred"):
                raise RuntimeError(b.get("error_message"))

        def found(name):
            return np.fromfile(os.path.join(data, name), dtype=np.uint32).reshape(nq, 10)

        load = os.getloadavg()
        print(f"{n} x {d} base vectors, {nq} queries, k = 10, one thread, one query at a time; "
              f"load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
        print(f"{'system':<44}{'queries/s':>11}{'recall@10':>11}")
        rows = [
            ("faiss IndexFlatL2", flat_qps, 1.0),
            ("ours, exact SEARCH statement (engine)", ours["BM_FileSearchExactStatement"]["items_per_second"],
             recall_at_10(found("exact_statement.u32"), gt)),
            ("ours, exact SEARCH operator", ours["BM_FileSearchExact"]["items_per_second"],
             recall_at_10(found("exact.u32"), gt)),
            (f"faiss IndexIVFPQ (build {ivf_build:.1f} s)", ivf_qps, recall_at_10(ivf_found, gt)),
            ("ours, IVF-PQ SEARCH operator", ours["BM_FileSearchIvfPq"]["items_per_second"],
             recall_at_10(found("ivfpq.u32"), gt)),
        ]
        for label, qps, recall in rows:
            print(f"{label:<44}{qps:>11.0f}{recall:>11.3f}")


if __name__ == "__main__":
    main()

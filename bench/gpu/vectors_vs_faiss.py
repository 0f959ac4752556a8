#!/usr/bin/python3
"""Exact vector search: faiss IndexFlatL2 beside BM_ExactVectorSearch.

The shapes of BM_ExactVectorSearch (bench/gpu/vectors_bench.cpp): one query
over n vectors of d coordinates, k nearest by Euclidean distance. The
coordinates are drawn from the same grid (multiples of 1/1000 in [-1, 1])
and rounded to float16, as the vector column stores them; the draw is
numpy's, not the benchmark's generator, so the vectors are not the same
ones (an exact search's time does not depend on them). Alternates faiss
with the benchmark binary (device and CPU backend) for each shape, a few
rounds, and prints medians in ms.

Needs the Debian package python3-faiss (benchmark only):
    apt-get install python3-faiss
Usage: bench/gpu/vectors_vs_faiss.py [path/to/qv_bench_gpu] [threads]
"""
import json
import os
import statistics
import subprocess
import sys
import time

import faiss
import numpy as np

SHAPES = [(100_000, 32, 10), (100_000, 128, 10), (1_000_000, 64, 1), (1_000_000, 64, 100)]
ROUNDS = 3


def faiss_ms(base, query, k, runs=20):
    index = faiss.IndexFlatL2(base.shape[1])
    index.add(base)
    index.search(query, k)
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        index.search(query, k)
        times.append((time.perf_counter() - start) * 1000.0)
    return statistics.median(times)


def ours_ms(binary, n, d, k, device):
    name = f"BM_ExactVectorSearch/n:{n}/d:{d}/k:{k}/device:{device}/real_time"
    out = subprocess.run([binary, f"--benchmark_filter=^{name}$", "--benchmark_format=json",
                          "--benchmark_min_time=0.5"], check=True, capture_output=True, text=True).stdout
    runs = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
    if not runs or runs[0].get("error_occurred"):
        raise SystemExit(f"{name}: no result")
    return runs[0]["real_time"]


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join("build", "bench", "qv_bench_gpu")
    threads = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    faiss.omp_set_num_threads(threads)
    rng = np.random.default_rng(85)
    print(f"faiss {faiss.__version__}, {threads} threads; load {os.getloadavg()[0]:.1f}")
    print("n d k | faiss flat | device | CPU backend (ms, medians)")
    for n, d, k in SHAPES:
        grid = rng.integers(0, 2001, size=(n, d))
        base = (grid / 1000.0 - 1.0).astype(np.float16).astype(np.float32)
        query = (rng.integers(0, 2001, size=(1, d)) / 1000.0 - 1.0).astype(np.float32)
        f, dev, cpu = [], [], []
        for _ in range(ROUNDS):
            f.append(faiss_ms(base, query, k))
            dev.append(ours_ms(binary, n, d, k, 1))
            cpu.append(ours_ms(binary, n, d, k, 0))
        print(f"{n} {d} {k} | {statistics.median(f):.2f} | {statistics.median(dev):.2f} | "
              f"{statistics.median(cpu):.2f}")
    print(f"load {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()

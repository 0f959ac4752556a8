#!/usr/bin/python3
"""IVF-PQ: this system's index against faiss IndexIVFPQ on the same data.

Writes a seeded Gaussian-mixture data set (100k x 128 base vectors, 1000
queries), rounded to float16 so both sides index the same numbers (the vector
column stores F16 words), computes exact neighbours, runs faiss IndexIVFPQ
with the same list count, subquantizers and probes (1024, 16 x 8 bits, 24),
then alternates the two systems in one run, faiss and ours (the Google
Benchmark binary, on the same files) one after the other for each setting,
over a few rounds, so that both see the same machine load; prints medians.

Needs the Debian package python3-faiss (benchmark only):
    apt-get install python3-faiss
Usage: bench/graph/ivfpq_vs_faiss.py [path/to/qv_bench_graph]
"""
import json
import statistics
import os
import subprocess
import sys
import tempfile
import time

import faiss
import numpy as np

N, D, NQ, CLUSTERS = 100_000, 128, 1000, 1000
NLIST, M, NBITS, NPROBE = 1024, 16, 8, 24


def make_data(rng):
    centers = rng.standard_normal((CLUSTERS, D)).astype(np.float32) * 4.0
    def draw(n):
        c = rng.integers(0, CLUSTERS, n)
        return (centers[c] + rng.standard_normal((n, D)).astype(np.float32)).astype(np.float16).astype(np.float32)
    return draw(N), draw(NQ)


def recall_at_10(found, gt):
    return float(np.mean([len(set(f) & set(g)) / 10.0 for f, g in zip(found, gt)]))


def faiss_run(base, queries, gt, threads):
    faiss.omp_set_num_threads(threads)
    quantizer = faiss.IndexFlatL2(D)
    index = faiss.IndexIVFPQ(quantizer, D, NLIST, M, NBITS)
    t0 = time.perf_counter()
    index.train(base)
    index.add(base)
    build = time.perf_counter() - t0
    index.nprobe = NPROBE
    t0 = time.perf_counter()
    if threads == 1:
        found = np.vstack([index.search(queries[i:i + 1], 10)[1] for i in range(NQ)])
    else:
        found = index.search(queries, 10)[1]
    elapsed = time.perf_counter() - t0
    return build, NQ / elapsed, recall_at_10(found, gt)


def main():
    bench = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(__file__), "..", "..", "build", "bench", "qv_bench_graph")
    rng = np.random.default_rng(42)
    base, queries = make_data(rng)
    flat = faiss.IndexFlatL2(D)
    flat.add(base)
    gt = flat.search(queries, 10)[1].astype(np.uint32)

    rounds = 3
    with tempfile.TemporaryDirectory() as tmp:
        base.tofile(os.path.join(tmp, "base.f32"))
        queries.tofile(os.path.join(tmp, "query.f32"))
        gt.tofile(os.path.join(tmp, "gt.u32"))
        with open(os.path.join(tmp, "shape.txt"), "w") as f:
            f.write(f"{N} {D} {NQ}\n")

        def ours(pattern):
            out = subprocess.run([bench, f"--benchmark_filter={pattern}", "--benchmark_format=json"],
                                 env=dict(os.environ, QV_IVFPQ_DATA=tmp), check=True,
                                 capture_output=True, text=True).stdout
            return {b["name"]: b for b in json.loads(out)["benchmarks"]}

        runs = {key: [] for key in ("faiss1", "ours1", "repeated", "faiss8", "ours8")}
        for _ in range(rounds):
            runs["faiss1"].append(faiss_run(base, queries, gt, 1))
            r = ours("^BM_IvfPq(Build/iterations:1|Search|SearchRepeatedQuery)/real_time$")
            runs["ours1"].append((r["BM_IvfPqBuild/iterations:1/real_time"]["real_time"] / 1000.0,
                                  r["BM_IvfPqSearch/real_time"]["items_per_second"],
                                  r["BM_IvfPqSearch/real_time"]["recall_at_10"]))
            runs["repeated"].append(r["BM_IvfPqSearchRepeatedQuery/real_time"]["items_per_second"])
            runs["faiss8"].append(faiss_run(base, queries, gt, 8))
            r = ours("^BM_IvfPqSearch/real_time/threads:8$")
            s8 = r["BM_IvfPqSearch/real_time/threads:8"]
            runs["ours8"].append((None, s8["items_per_second"], s8["recall_at_10"]))

    def med(key, i):
        return statistics.median(run[i] for run in runs[key])

    build = med("ours1", 0)
    print(f"medians of {rounds} rounds, the two systems alternating")
    print(f"{'system':<30}{'build s':>10}{'queries/s':>12}{'recall@10':>11}")
    print(f"{'faiss, 1 thread, one query':<30}{med('faiss1', 0):>10.2f}{med('faiss1', 1):>12.0f}{med('faiss1', 2):>11.3f}")
    print(f"{'quorvanta, 1 thread':<30}{build:>10.2f}{med('ours1', 1):>12.0f}{med('ours1', 2):>11.3f}")
    print(f"{'quorvanta, 1 query repeated':<30}{build:>10.2f}{statistics.median(runs['repeated']):>12.0f}{'':>11}")
    print(f"{'faiss, 8 threads, batch':<30}{med('faiss8', 0):>10.2f}{med('faiss8', 1):>12.0f}{med('faiss8', 2):>11.3f}")
    print(f"{'quorvanta, 8 threads':<30}{build:>10.2f}{med('ours8', 1):>12.0f}{med('ours8', 2):>11.3f}")

if __name__ == "__main__":
    main()

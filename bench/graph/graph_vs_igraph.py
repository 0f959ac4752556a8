#!/usr/bin/python3
"""Graph kernels: this system's CPU algorithms against igraph on one graph.

Writes a seeded uniform random directed graph (default 1M nodes, 10M
relationships; the last node has no relationships, so a search for it
explores everything reachable from node 0), then runs each kernel on both
sides in turn, igraph first and ours right after it, for a few rounds, so that
the two see the same machine load. Ours is the Google Benchmark binary's
BM_File* benchmarks, which read the same files (QV_GRAPH_DATA) and write what
they computed; every answer is checked against igraph's before a time is
printed.

Needs the Debian packages python3-igraph and python3-numpy (benchmark only):
    apt-get install python3-igraph python3-numpy
Usage: bench/graph/graph_vs_igraph.py [nodes edges [path/to/qv_bench_graph]]
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import igraph as ig
import numpy as np

ROUNDS = 3


def canonical(labels):
    """Component labels renumbered by first appearance, so partitions compare."""
    _, first, inverse = np.unique(np.asarray(labels), return_index=True, return_inverse=True)
    order = np.argsort(np.argsort(first))
    return order[inverse]


def ours(bench, data, name):
    out = subprocess.run([bench, f"--benchmark_filter=^{name}(/|$)", "--benchmark_format=json",
                          "--benchmark_min_time=0"], env=dict(os.environ, QV_GRAPH_DATA=data),
                         check=True, capture_output=True, text=True).stdout
    b = json.loads(out)["benchmarks"][0]
    return b["real_time"] / 1000.0  # milliseconds to seconds


def timed(f):
    t0 = time.perf_counter()
    r = f()
    return time.perf_counter() - t0, r


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    m = int(sys.argv[2]) if len(sys.argv) > 2 else 10_000_000
    bench = sys.argv[3] if len(sys.argv) > 3 else os.path.join(
        os.path.dirname(__file__), "..", "..", "build", "bench", "qv_bench_graph")
    rng = np.random.default_rng(42)
    edges = rng.integers(0, n - 1, size=(m, 2), dtype=np.uint32)
    weights = 1.0 + (np.arange(m) & 7)

    with tempfile.TemporaryDirectory() as data:
        edges.tofile(os.path.join(data, "edges.u32"))
        with open(os.path.join(data, "shape.txt"), "w") as f:
            f.write(f"{n} {m}\n")
        build_s, g = timed(lambda: ig.Graph(n=n, edges=edges.astype(np.int64), directed=True))
        print(f"graph: {n} nodes, {m} relationships (igraph construction from Python {build_s:.1f} s)")

        def check_pagerank():
            mine = np.fromfile(os.path.join(data, "pagerank.f64"))
            diff = float(np.max(np.abs(mine - np.asarray(theirs["pagerank"]))))
            assert diff < 1e-6, f"PageRank differs by {diff}"

        def check_bfs():
            mine = int(np.fromfile(os.path.join(data, "bfs.i64"), dtype=np.int64)[0])
            d = theirs["bfs"][0][0]
            assert (mine == -1 and d == float("inf")) or mine == d, f"BFS {mine} != {d}"

        def check_dijkstra():
            mine = np.fromfile(os.path.join(data, "dijkstra.f64"))
            d = np.asarray(theirs["dijkstra"][0])
            d[np.isinf(d)] = -1.0
            assert np.array_equal(mine, d), "Dijkstra distances differ"

        def check_components(file, key):
            mine = np.fromfile(os.path.join(data, file), dtype=np.uint32)
            assert np.array_equal(canonical(mine), canonical(theirs[key].membership)), f"{key} differ"

        theirs = {}
        kernels = [
            ("PageRank", "BM_FilePageRank",
             lambda: g.pagerank(directed=True, damping=0.85), "pagerank", check_pagerank),
            ("BFS 0 -> last (unreachable)", "BM_FileBfs",
             lambda: g.distances(source=0, target=n - 1, mode="out"), "bfs", check_bfs),
            ("Dijkstra from 0", "BM_FileDijkstra",
             lambda: g.distances(source=0, weights=weights_list, mode="out"), "dijkstra", check_dijkstra),
            ("weakly connected components", "BM_FileWeaklyConnected",
             lambda: g.connected_components(mode="weak"), "weak",
             lambda: check_components("weak.u32", "weak")),
            ("strongly connected components", "BM_FileStronglyConnected",
             lambda: g.connected_components(mode="strong"), "strong",
             lambda: check_components("strong.u32", "strong")),
        ]
        weights_list = weights.tolist()
        print(f"{'kernel':<32}{'igraph s':>10}{'ours s':>10}{'speed-up':>10}  (medians of {ROUNDS} alternating rounds)")
        for label, name, run, key, check in kernels:
            t_igraph, t_ours = [], []
            for _ in range(ROUNDS):
                t, r = timed(run)
                t_igraph.append(t)
                if key is not None:
                    theirs[key] = r
                t_ours.append(ours(bench, data, name))
            if check is not None:
                check()
            ti, to = statistics.median(t_igraph), statistics.median(t_ours)
            print(f"{label:<32}{ti:>10.3f}{to:>10.3f}{ti / to:>9.1f}x")
        # igraph builds its index while it constructs the graph from Python
        # objects, which is no like-for-like peer; ours alone.
        csr = statistics.median(ours(bench, data, "BM_FileCsrBuild") for _ in range(ROUNDS))
        print(f"CSR build, both directions (ours): {csr:.3f} s, {2 * m / csr / 1e6:.1f} M edges/s")


if __name__ == "__main__":
    main()

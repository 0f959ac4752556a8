#!/usr/bin/python3
"""Graph procedures side by side: CALL graph.* through this system's query
engine against igraph and networkx on the same generated graph.

Writes a seeded uniform random directed graph (nodes, relationships), then
for each kernel runs igraph, networkx (skipped above --networkx-max
relationships: it keeps every edge as Python dictionaries and needs several
GB at 10M) and ours once each, one after the other, so that all see the same
machine load. Ours is the Google Benchmark binary qv_bench_cypher
(BM_FileCall/<i>, configure with -DQV_BUILD_BENCH=ON), which loads the same
files into an in-memory store, runs the statement through
QueryEngine::execute (results rendered) and writes what it returned; every
answer is checked against igraph's before its time is printed. Our times
exclude loading the store; the peers' exclude building their graph.

Times are CPU seconds of the kernel alone (every side runs it on one
thread), with wall seconds beside them: the machine is shared.

Needs the Debian packages python3-igraph, python3-networkx, python3-numpy
(benchmark only, never tests or CI).
Usage: bench/peers/procedures/run.py [nodes edges [path/to/qv_bench_cypher]]
           [--kernels pagerank,wcc,bfs,shortest,louvain,triangles]
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import igraph as ig
import networkx as nx
import numpy as np
# nx.pagerank needs SciPy, which Debian ships apart; the pure-Python form is
# what networkx runs without it.
from networkx.algorithms.link_analysis.pagerank_alg import _pagerank_python as nx_pagerank

NETWORKX_MAX_EDGES = 2_000_000
# networkx's Louvain did not finish within 30 minutes at 1M relationships.
NETWORKX_LOUVAIN_MAX_EDGES = 200_000


def timed(f):
    """(CPU seconds, wall seconds, result)."""
    c0, t0 = time.process_time(), time.perf_counter()
    r = f()
    return time.process_time() - c0, time.perf_counter() - t0, r


def ours(bench, data, index):
    out = subprocess.run([bench, f"--benchmark_filter=^BM_FileCall/{index}/", "--benchmark_format=json"],
                         env=dict(os.environ, QV_GRAPH_DATA=data), check=True, capture_output=True,
                         text=True).stdout
    b = json.loads(out)["benchmarks"][0]
    if b.get("error_occurred"):
        raise RuntimeError(b.get("error_message"))
    return b["cpu_time"] / 1000.0, b["real_time"] / 1000.0  # milliseconds to seconds


def canonical(labels):
    """Partition labels renumbered by first appearance, so partitions compare."""
    _, first, inverse = np.unique(np.asarray(labels), return_index=True, return_inverse=True)
    order = np.argsort(np.argsort(first))
    return order[inverse]


KERNEL_KEYS = ["pagerank", "wcc", "bfs", "shortest", "louvain", "triangles"]


def main():
    argv = sys.argv[1:]
    wanted = set(KERNEL_KEYS)
    if "--kernels" in argv:
        i = argv.index("--kernels")
        wanted = set(argv[i + 1].split(","))
        del argv[i:i + 2]
        unknown = wanted - set(KERNEL_KEYS)
        if unknown:
            sys.exit(f"unknown kernels: {sorted(unknown)}")
    n = int(argv[0]) if len(argv) > 0 else 100_000
    m = int(argv[1]) if len(argv) > 1 else 1_000_000
    bench = argv[2] if len(argv) > 2 else os.path.join(
        os.path.dirname(__file__), "..", "..", "..", "build", "bench", "qv_bench_cypher")
    rng = np.random.default_rng(42)
    # The last node has no relationships of its own: the shortest path to it
    # explores everything reachable from node 0.
    edges = rng.integers(0, n - 1, size=(m, 2), dtype=np.uint32)
    with tempfile.TemporaryDirectory() as data:
        edges.tofile(os.path.join(data, "edges.u32"))
        with open(os.path.join(data, "shape.txt"), "w") as f:
            f.write(f"{n} {m}\n")
        g = ig.Graph(n=n, edges=edges.astype(np.int64), directed=True)
        needs_undirected = bool(wanted & {"louvain", "triangles"})
        und = g.as_undirected() if needs_undirected else None
        simple = None
        if "triangles" in wanted:
            simple = und.copy()
            simple.simplify()
        run_nx = m <= NETWORKX_MAX_EDGES
        if run_nx:
            nxg = nx.DiGraph()
            nxg.add_nodes_from(range(n))
            nxg.add_edges_from(edges.tolist())
            if needs_undirected:
                nxu = nx.Graph(nxg)
                nxu.remove_edges_from(nx.selfloop_edges(nxu))

        def mine(name):
            return np.fromfile(os.path.join(data, name))

        def check_pagerank(r):
            diff = float(np.max(np.abs(mine("pagerank.f64") - np.asarray(r))))
            assert diff < 1e-6, f"PageRank differs by {diff}"

        def check_wcc(r):
            assert np.array_equal(canonical(mine("wcc.f64")), canonical(r.membership)), "components differ"

        def check_bfs(r):
            d = np.asarray(r[0], dtype=np.float64)
            d[np.isinf(d)] = -1.0
            assert np.array_equal(mine("bfs.f64"), d), "BFS distances differ"

        def check_shortest(r):
            d = r[0][0]
            assert mine("shortest.f64")[0] == (-1.0 if d == float("inf") else d), "shortest path differs"

        notes = []

        def check_pagerank_noted(r):
            check_pagerank(r)
            diff = float(np.max(np.abs(mine("pagerank.f64") - np.asarray(r))))
            c, t, default = timed(lambda: g.pagerank(directed=True, damping=0.85))
            check_pagerank(default)
            notes.append(f"PageRank: largest difference from igraph {diff:.2e}; igraph's default "
                         f"(PRPACK) took {c:.3f} s CPU ({t:.3f} s wall)")

        def check_wcc_noted(r):
            check_wcc(r)
            notes.append(f"WCC: {len(r)} components on both sides")

        def check_bfs_noted(r):
            check_bfs(r)
            reached = int(np.sum(mine("bfs.f64") >= 0))
            notes.append(f"BFS: {reached} nodes reached on both sides, distances equal")

        def check_shortest_noted(r):
            check_shortest(r)
            notes.append(f"shortest path: {mine('shortest.f64')[0]:.0f} on both sides (-1: unreachable)")

        def check_louvain(r):
            labels = canonical(mine("louvain.f64"))
            ours_q = und.modularity(labels.tolist())
            notes.append(f"Louvain: igraph {len(r)} communities, modularity {r.modularity:.4f}; "
                         f"ours {int(labels.max()) + 1} communities, modularity {ours_q:.4f}")

        def check_triangles(r):
            assert int(mine("triangles.f64")[0]) == r, f"triangles {mine('triangles.f64')[0]} != {r}"
            notes.append(f"triangles: {r} on both sides")

        kernels = [
            # igraph's default PageRank (PRPACK) spends about 4 s of fixed cost
            # per call in Debian's build, whatever the graph; ARPACK is its
            # fast form here (PRPACK is timed too, in the notes).
            ("PageRank", "pagerank", 0, lambda: g.pagerank(directed=True, damping=0.85, implementation="arpack"),
             lambda: nx_pagerank(nxg, alpha=0.85, tol=1e-10), check_pagerank_noted),
            ("weakly connected components", "wcc", 1, lambda: g.connected_components(mode="weak"),
             lambda: list(nx.weakly_connected_components(nxg)), check_wcc_noted),
            ("BFS from node 0", "bfs", 2, lambda: g.distances(source=0, mode="out"),
             lambda: nx.single_source_shortest_path_length(nxg, 0), check_bfs_noted),
            ("shortest path 0 -> last", "shortest", 3, lambda: g.distances(source=0, target=n - 1, mode="out"),
             lambda: nx.has_path(nxg, 0, n - 1) and nx.shortest_path_length(nxg, 0, n - 1), check_shortest_noted),
            ("Louvain", "louvain", 4, lambda: und.community_multilevel(),
             (lambda: nx.community.louvain_communities(nxu, seed=1)) if m <= NETWORKX_LOUVAIN_MAX_EDGES else None,
             check_louvain),
            ("triangle count", "triangles", 5, lambda: len(simple.list_triangles()),
             lambda: sum(nx.triangles(nxu).values()) // 3, check_triangles),
        ]
        load = os.getloadavg()
        print(f"graph: {n} nodes, {m} relationships; load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
        print("CPU seconds (wall seconds)")
        print(f"{'kernel':<30}{'igraph':>18}{'networkx':>20}{'ours':>18}{'igraph/ours CPU':>17}")
        for label, key, index, run_ig, run_nx_kernel, check in kernels:
            if key not in wanted:
                continue
            c_ig, t_ig, r = timed(run_ig)
            nx_t = timed(run_nx_kernel)[:2] if run_nx and run_nx_kernel is not None else None
            c_ours, t_ours = ours(bench, data, index)
            check(r)
            nx_text = f"{nx_t[0]:>10.3f} ({nx_t[1]:.3f})" if nx_t is not None else f"{'-':>20}"
            print(f"{label:<30}{c_ig:>9.3f} ({t_ig:.3f}){nx_text:>20}{c_ours:>9.3f} ({t_ours:.3f})"
                  f"{c_ig / c_ours:>16.2f}x", flush=True)
        load = os.getloadavg()
        print(f"load average after: {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
        for line in notes:
            print("  " + line)


if __name__ == "__main__":
    main()

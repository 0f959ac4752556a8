"""The built-in graph procedures answer alike on the host and on both
resident roads: a small graph (which the host answers on every road) and one
large enough for the device to take graph.degree."""

import pytest

import quorvanta._native_testing as testing
from conftest import open_db
from resident_compare import answer, assert_same, compare_reads, on_host, on_resident, wait_for_publication

READS = [
    "CALL graph.degree() YIELD node, outDegree, inDegree, degree RETURN node.i AS i, outDegree, inDegree, degree",
    "CALL graph.pagerank() YIELD node, score RETURN node.i AS i, score",
    "CALL graph.pagerank(0.5, 1e-12, 30) YIELD node, score RETURN node.i AS i, score",
    "CALL graph.wcc() YIELD node, component RETURN node.i AS i, component",
    "CALL graph.scc() YIELD node, component RETURN node.i AS i, component",
    "CALL graph.louvain() YIELD node, community RETURN node.i AS i, community",
    "MATCH (s:N {i: 5}) CALL graph.bfs(s) YIELD node, distance RETURN node.i AS i, distance",
    "CALL graph.kcore() YIELD node, core RETURN node.i AS i, core",
    "MATCH (s:M {i: 3}) CALL graph.dfs(s) YIELD node, order RETURN node.i AS i, order",
    "MATCH (s:M {i: 3}), (t:N {i: 9}) CALL graph.shortestpath(s, t) YIELD path, cost RETURN length(path), cost",
    "MATCH (s:M {i: 3}) CALL graph.dijkstra(s) YIELD node, cost, predecessor RETURN node.i AS i, cost, predecessor.i",
    "CALL graph.trianglecount() YIELD triangleCount RETURN triangleCount",
    "CALL graph.clusteringcoefficient() YIELD node, coefficient RETURN node.i AS i, coefficient",
    "CALL graph.pagerank(1.0, 1e-9, 10) YIELD node, score RETURN score",
]


def _build(path, size):
    db = open_db(path)
    db.query("CREATE PROJECT demo")
    db.query(f"USE demo UNWIND range(1, {size}) AS i CREATE (:N {{i: i}})-[:R]->(:M {{i: i}})")
    db.query("USE demo MATCH (a:N {i: 5}), (b:M) WHERE b.i < 40 CREATE (b)-[:R]->(a)")
    db.query("USE demo MATCH (a:N {i: 5}), (b:N) WHERE b.i > 3 AND b.i < 12 CREATE (a)-[:R]->(b)")
    db.query("USE demo MATCH (n:N {i: 7}) DETACH DELETE n")
    wait_for_publication()
    return db


@pytest.mark.parametrize("size", [60, 5200], ids=["host", "device"])
def test_graph_procedures_agree_on_every_road(tmp_path, size):
    db = _build(tmp_path / "db", size)
    host, _ = compare_reads(tmp_path / "db", open_db, [f"USE demo {t}" for t in READS], db=db)
    for text, got in zip(READS[:-1], host):
        assert got.ok, (text, got)
    assert not host[-1].ok and "invalid PageRank configuration" in host[-1].message
    degrees = {tuple(int(cell["value"]) for cell in row) for row in host[0].rows}
    assert len(host[0].rows) == 2 * size - 1
    assert len(host[3].rows) == len(host[4].rows) == 2 * size - 1
    assert (5, 8, 40, 48) in degrees and (5, 1, 1, 2) in degrees


def test_undirected_procedures_on_a_graph_the_device_takes(tmp_path):
    # 100,100 nodes: enough for the device to take k-core, triangle count,
    # clustering coefficients and strong components with device="metal"
    # (which had no device road for the first three before and refused the
    # statement).
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    db.query("USE demo UNWIND range(1, 50050) AS i CREATE (:N {i: i})-[:R]->(:M {i: i})")
    db.query("USE demo MATCH (a:N), (b:N) WHERE a.i < 12 AND b.i < 12 AND a.i < b.i CREATE (a)-[:R]->(b)")
    db.query("USE demo MATCH (a:N {i: 3}), (b:M) WHERE b.i < 20 CREATE (b)-[:R]->(a)")
    wait_for_publication()
    reads = [
        "USE demo CALL graph.kcore() YIELD node, core RETURN node.i AS i, core",
        "USE demo CALL graph.trianglecount() YIELD triangleCount RETURN triangleCount",
        "USE demo CALL graph.clusteringcoefficient() YIELD node, coefficient RETURN node.i AS i, coefficient",
        "USE demo CALL graph.scc() YIELD node, component RETURN count(DISTINCT component) AS c, count(*) AS n",
    ]
    host, _ = compare_reads(tmp_path / "db", open_db, reads, db=db)
    assert all(answer.ok for answer in host), host
    # N3 -> Ni -> Mi -> N3 for i from 4 to 11, and N3 <-> M3: one strong
    # component of 18 nodes; every other node is one alone.
    assert [int(cell["value"]) for cell in host[3].rows[0]] == [100_100 - 17, 100_100]
    # The clique of N1..N11 holds C(11, 3) = 165 triangles; each Mi of the
    # clique's other ten rows closes one more with Ni and N3.
    assert int(host[1].rows[0][0]["value"]) == 175


def _roads_since(before, procedure):
    """{road: CALLs} of the roads that answered `procedure` since `before`
    (a graph_procedure_road_counts() reading)."""
    after = testing.graph_procedure_road_counts()[procedure]
    return {road: n - before[procedure][road] for road, n in after.items() if n != before[procedure][road]}


# Each procedure, a read that calls it once, and the road that answers it
# with device="metal" on 100,100 nodes. The CPU backend has no graph
# procedure programs, so with device="cpu" the host answers every call, as
# it does on the device road for a graph of 60 nodes.
ROADS = [
    ("graph.degree", "CALL graph.degree() YIELD node, outDegree, inDegree RETURN node.i AS i, outDegree, inDegree",
     "metal"),
    ("graph.bfs", "MATCH (s:N {i: 3}) CALL graph.bfs(s) YIELD node, distance RETURN node.i AS i, distance", "metal"),
    ("graph.wcc", "CALL graph.wcc() YIELD node, component RETURN labels(node)[0] AS l, node.i AS i, component",
     "metal"),
    ("graph.scc", "CALL graph.scc() YIELD node, component RETURN labels(node)[0] AS l, node.i AS i, component",
     "metal"),
    ("graph.kcore", "CALL graph.kcore() YIELD node, core RETURN labels(node)[0] AS l, node.i AS i, core", "metal"),
    ("graph.trianglecount", "CALL graph.trianglecount() YIELD triangleCount RETURN triangleCount", "metal"),
    ("graph.clusteringcoefficient",
     "CALL graph.clusteringcoefficient() YIELD node, coefficient RETURN labels(node)[0] AS l, node.i AS i, coefficient",
     "metal"),
    ("graph.dijkstra",
     "MATCH (s:M {i: 3}) CALL graph.dijkstra(s) YIELD node, cost, predecessor RETURN node.i AS i, cost, predecessor.i",
     "metal"),
    ("graph.dijkstra",
     "MATCH (s:M {i: 3}) CALL graph.dijkstra(s, 'w') YIELD node, cost, predecessor "
     "RETURN node.i AS i, cost, predecessor.i", "metal"),
    ("graph.dfs", "MATCH (s:M {i: 3}) CALL graph.dfs(s) YIELD node, order RETURN node.i AS i, order", "metal"),
    ("graph.shortestpath",
     "MATCH (s:M {i: 3}), (t:N {i: 9}) CALL graph.shortestpath(s, t) YIELD path, cost RETURN length(path), cost",
     "metal"),
    ("graph.pagerank", "CALL graph.pagerank() YIELD node, score RETURN labels(node)[0] AS l, node.i AS i, score",
     "host"),
    ("graph.louvain",
     "CALL graph.louvain() YIELD node, community RETURN labels(node)[0] AS l, node.i AS i, community", "host"),
]


def test_each_procedure_is_answered_on_its_road(tmp_path):
    db = open_db(tmp_path / "db")
    try:
        for project, pairs in (("small", 30), ("large", 50_050)):
            db.query(f"CREATE PROJECT {project}")
            db.query(f"USE {project} UNWIND range(1, {pairs}) AS i "
                     "CREATE (:N {i: i})-[:R {w: i % 3 + 1}]->(:M {i: i})")
            db.query(f"USE {project} MATCH (a:N), (b:N) WHERE a.i < 12 AND b.i < 12 AND a.i < b.i "
                     "CREATE (a)-[:R {w: b.i - a.i}]->(b)")
            db.query(f"USE {project} MATCH (a:N {{i: 3}}), (b:M) WHERE b.i < 20 CREATE (b)-[:R {{w: 4}}]->(a)")
        wait_for_publication()
        host = {}
        for project in ("small", "large"):
            for procedure, text, _ in ROADS:
                before = testing.graph_procedure_road_counts()
                host[project, text] = on_host(db, f"USE {project} {text}")
                assert host[project, text].ok, (project, text, host[project, text])
                assert _roads_since(before, procedure) == {"host": 1}, (project, text)
    finally:
        db.close()
    for road in ("cpu", "metal"):
        db = open_db(tmp_path / "db", device=road)
        try:
            for project in ("small", "large"):
                for procedure, text, large_road in ROADS:
                    expected = large_road if road == "metal" and project == "large" else "host"
                    wait_for_publication()
                    before = testing.graph_procedure_road_counts()
                    got = answer(db, f"USE {project} {text}")
                    assert _roads_since(before, procedure) == {expected: 1}, (road, project, text)
                    assert_same(host[project, text], got, text, road)
        finally:
            db.close()


WCC_ROWS = "USE demo CALL graph.wcc() YIELD node, component RETURN labels(node)[0] AS l, node.i AS i, component"


def _components(got):
    """{(label, i): component} of a WCC_ROWS answer."""
    return {(row[0]["value"], int(row[1]["value"])): int(row[2]["value"]) for row in got.rows}


@pytest.mark.parametrize("road", ["cpu", "metal"])
def test_wcc_twice_across_a_write(tmp_path, road):
    # 100,100 nodes, past the size from which device="metal" offers
    # graph.wcc to the device; the second call must see the write whether or not the image has been
    # brought up to it, and number the components as the host does.
    db = open_db(tmp_path / "db", device=road)
    try:
        db.query("CREATE PROJECT demo")
        db.query("USE demo UNWIND range(1, 50050) AS i CREATE (:N {i: i})-[:R]->(:M {i: i})")
        wait_for_publication()
        # The CPU backend has no graph procedure programs: the host answers
        # that road.
        answered_by = {"cpu": "host", "metal": "metal"}[road]
        before = testing.graph_procedure_road_counts()
        first, _ = on_resident(db, WCC_ROWS)
        assert _roads_since(before, "graph.wcc") == {answered_by: 1}
        before = testing.graph_procedure_road_counts()
        assert_same(on_host(db, WCC_ROWS), first, WCC_ROWS, road)
        assert _roads_since(before, "graph.wcc") == {"host": 1}
        assert len(set(_components(first).values())) == 50_050

        # Pairs 1..10 joined into one component, pair 20 split in two and a
        # new node alone: 50,050 - 9 + 1 + 1 components.
        db.query("USE demo UNWIND range(1, 9) AS i MATCH (a:N {i: i}), (b:N {i: i + 1}) CREATE (a)-[:R]->(b)")
        db.query("USE demo MATCH (:N {i: 20})-[r:R]->(:M {i: 20}) DELETE r")
        db.query("USE demo CREATE (:N {i: 0})")
        for settled in (False, True):
            if settled:
                before = testing.graph_procedure_road_counts()
                second, _ = on_resident(db, WCC_ROWS)
                assert _roads_since(before, "graph.wcc") == {answered_by: 1}
            else:
                second = answer(db, WCC_ROWS)
            assert_same(on_host(db, WCC_ROWS), second, WCC_ROWS, road)
            found = _components(second)
            assert len(found) == 100_101 and len(set(found.values())) == 50_043
            assert len({found[("N", i)] for i in range(1, 11)}) == 1
            # Canonical ids, each component numbered by its first node row:
            # the joined pairs keep the first pair's id, the split pair's
            # ends take two ids in a row, and the new node (the last row)
            # the last id.
            assert found[("N", 1)] == 0 and found[("N", 10)] == 0
            assert found[("M", 20)] == found[("N", 20)] + 1
            assert found[("N", 0)] == 50_042
    finally:
        db.close()


def test_a_deep_search_is_the_devices_with_the_hosts_answer(tmp_path):
    # A chain of 100,000 nodes (the size the device takes graph.bfs from) is
    # 99,999 levels deep; the device's search walks each reached row once,
    # however deep, so it answers, with the host's answer.
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    db.query("USE demo UNWIND range(1, 100000) AS i CREATE (:C {i: i})")
    db.query("USE demo CREATE INDEX c_i FOR (c:C) ON (c.i)")
    db.query("USE demo UNWIND range(1, 99999) AS i MATCH (a:C {i: i}), (b:C {i: i + 1}) CREATE (a)-[:R]->(b)")
    wait_for_publication()
    text = "USE demo MATCH (s:C {i: 1}) CALL graph.bfs(s) YIELD node, distance RETURN count(*) AS n, max(distance) AS d"
    expected = on_host(db, text)
    db.close()
    assert expected.ok and [int(cell["value"]) for cell in expected.rows[0]] == [100_000, 99_999], expected
    db = open_db(tmp_path / "db", device="metal")
    try:
        wait_for_publication()
        before = testing.graph_procedure_road_counts()
        got = answer(db, text)
        assert _roads_since(before, "graph.bfs") == {"metal": 1}
        assert_same(expected, got, text, "metal")
    finally:
        db.close()


DIJKSTRA_ROWS = ("USE demo MATCH (s:P {i: 0}) CALL graph.dijkstra(s) YIELD node, cost, predecessor "
                 "RETURN node.i AS i, cost, predecessor.i AS p")


def _costs(got):
    """{i: (cost, predecessor i)} of a DIJKSTRA_ROWS answer."""
    def cost(cell):  # a zero comes as its bits (resident_compare.canonical)
        return 0.0 if isinstance(cell["value"], (tuple, list)) else float(cell["value"])

    def pred(cell):
        return None if cell.get("value") is None else int(cell["value"])

    return {int(row[0]["value"]): (cost(row[1]), pred(row[2])) for row in got.rows}


def _hashed_graph(db):
    # 12,000 nodes, past the size from which the device answers these
    # procedures, with three links out of each node to hashed targets.
    db.query("CREATE PROJECT demo")
    db.query("USE demo UNWIND range(0, 11999) AS i CREATE (:P {i: i})")
    db.query("USE demo CREATE INDEX p_i FOR (p:P) ON (p.i)")
    db.query("USE demo UNWIND range(0, 35999) AS k MATCH (a:P {i: k % 12000}), (b:P {i: k * 7919 % 11987}) "
             "CREATE (a)-[:R]->(b)")


def test_unweighted_dijkstra_on_the_device_across_a_write(tmp_path):
    # 12,000 nodes, past the size from which device="metal" gives an
    # unweighted graph.dijkstra to the device; three links out of each node
    # to hashed targets (several shortest paths to most nodes, so the
    # predecessor chosen among them counts). The answer after a write must
    # be the host's whether or not the image has caught up with it.
    db = open_db(tmp_path / "db", device="metal")
    try:
        _hashed_graph(db)
        wait_for_publication()
        before = testing.graph_procedure_road_counts()
        first, _ = on_resident(db, DIJKSTRA_ROWS)
        assert _roads_since(before, "graph.dijkstra") == {"metal": 1}
        assert_same(on_host(db, DIJKSTRA_ROWS), first, DIJKSTRA_ROWS, "metal")
        costs = _costs(first)
        far = max(costs, key=lambda i: (costs[i][0], i))
        assert costs[0] == (0.0, None) and costs[far][0] >= 3

        # A shortcut to the farthest node and a node's links cut away.
        db.query(f"USE demo MATCH (a:P {{i: 0}}), (b:P {{i: {far}}}) CREATE (a)-[:R]->(b)")
        db.query("USE demo MATCH (:P {i: 1})-[r:R]->() DELETE r")
        for settled in (False, True):
            if settled:
                before = testing.graph_procedure_road_counts()
                second, _ = on_resident(db, DIJKSTRA_ROWS)
                assert _roads_since(before, "graph.dijkstra") == {"metal": 1}
            else:
                second = answer(db, DIJKSTRA_ROWS)
            assert_same(on_host(db, DIJKSTRA_ROWS), second, DIJKSTRA_ROWS, "metal")
            assert _costs(second)[far] == (1.0, 0)
    finally:
        db.close()


DEGREE_ROWS = "USE demo CALL graph.degree() YIELD node, outDegree, inDegree RETURN node.i AS i, outDegree, inDegree"


def test_procedures_after_each_kind_of_write_are_the_hosts(tmp_path):
    # The device keeps what it marks visible with the image it marked; each
    # write below publishes a new image (or, rolled back, none), and the next
    # calls must see exactly what the host sees: a relationship hidden, a
    # write that failed, a node deleted with its links, a node added, and
    # property writes on a node and on relationships (whose next image may
    # keep what was marked).
    db = open_db(tmp_path / "db", device="metal")
    try:
        _hashed_graph(db)
        writes = [
            None,
            "USE demo MATCH (:P {i: 0})-[r:R]->() WITH r LIMIT 1 DELETE r",
            "USE demo MATCH (a:P {i: 0}) CREATE (a)-[:R]->(:P {i: -1}) WITH a RETURN 1 / 0",
            "USE demo MATCH (p:P {i: 5}) DETACH DELETE p",
            "USE demo MATCH (a:P {i: 0}) CREATE (a)-[:R]->(:P {i: 12000})",
            "USE demo MATCH (p:P {i: 7}) SET p.i = 7007, p.w = 1",
            "USE demo MATCH (:P {i: 1})-[r:R]->() SET r.w = 2",
        ]
        answers = []
        for write in writes:
            if write is not None:
                result = answer(db, write)
                assert result.ok == ("1 / 0" not in write), (write, result)
            for procedure, text in (("graph.degree", DEGREE_ROWS), ("graph.dijkstra", DIJKSTRA_ROWS)):
                wait_for_publication()
                before = testing.graph_procedure_road_counts()
                got = answer(db, text)
                assert _roads_since(before, procedure) == {"metal": 1}, (write, text)
                assert_same(on_host(db, text), got, text, "metal")
                answers.append(got)
        degree = [{int(row[0]["value"]): int(row[1]["value"]) for row in a.rows} for a in answers[::2]]
        assert degree[1][0] == degree[0][0] - 1
        assert answers[4] == answers[2] and answers[5] == answers[3]  # the failed write left nothing
        assert 5 not in degree[3] and -1 not in degree[2] and degree[4][12000] == 0
        assert 7 not in degree[5] and degree[5][7007] == degree[4][7] and degree[6] == degree[5]
    finally:
        db.close()


# Aggregations over a CALL's rows: each statement (whose rows go straight
# into the groups) against the same with `WITH *` where the "|" is (the
# CALL's rows made whole, then aggregated). Several input rows, a group's
# first row read outside its aggregates, collected lists, DISTINCT, an
# empty input, an error, an aggregating WITH, floats: each answer must be
# the twin's and the host's on every road.
AGGREGATES = [
    "MATCH (s:N) WHERE s.i IN [3, 5, 40000] CALL graph.bfs(s) YIELD node, distance | "
    "RETURN s.i AS s, count(*) AS n, max(distance) AS d, sum(distance) AS t ORDER BY s",
    "MATCH (s:N {i: 3}) CALL graph.bfs(s) YIELD node, distance | "
    "RETURN distance, count(*) AS n, collect(node.i)[0..4] AS first ORDER BY distance",
    "MATCH (s:N {i: 3}) CALL graph.bfs(s) YIELD node, distance | RETURN count(*) AS n, max(distance) AS d, "
    "min(distance) AS m, sum(distance) AS t, avg(distance) AS a, count(distance) AS c",
    "MATCH (s:N) WHERE s.i IN [3, 5, 40000] CALL graph.bfs(s) YIELD distance | "
    "RETURN count(*) AS n, sum(distance) AS t, max(distance) + count(*) AS x",
    "CALL graph.kcore() YIELD node, core | RETURN max(core) AS c, count(*) AS n",
    "CALL graph.kcore() YIELD node, core | RETURN count(DISTINCT core) AS c, sum(DISTINCT core) AS s, "
    "avg(DISTINCT core) AS a, min(DISTINCT core) AS m, count(core) AS n",
    "MATCH (s:N) WHERE s.i IN [3, 5] CALL graph.bfs(s) YIELD distance | "
    "RETURN count(DISTINCT distance) AS c, sum(DISTINCT distance) AS t, max(DISTINCT distance) AS m",
    "CALL graph.degree() YIELD node, inDegree, degree | "
    "RETURN inDegree, count(*) * 10 + inDegree AS x, min(degree) AS m ORDER BY inDegree",
    "CALL graph.degree() YIELD degree | WITH degree % 4 AS k, count(*) AS c RETURN k, c ORDER BY k",
    "CALL graph.degree() YIELD node, degree | RETURN sum(node) AS s",
    "CALL graph.wcc() YIELD node, component | RETURN count(DISTINCT component) AS c, count(*) AS n",
    "CALL graph.wcc() YIELD component | RETURN component, count(*) AS c ORDER BY c DESC, component LIMIT 3",
    "CALL graph.kcore() YIELD node, core | RETURN core, count(*) AS n, max(node.i) AS top ORDER BY core",
    "CALL graph.pagerank() YIELD node, score | RETURN max(score) AS m, sum(score) AS s, avg(score) AS a",
    "MATCH (s:M {i: 3}) CALL graph.dijkstra(s) YIELD node, cost | RETURN count(*) AS n, max(cost) AS c",
    "CALL graph.trianglecount() YIELD triangleCount | RETURN sum(triangleCount) AS t, count(*) AS n",
    "MATCH (s:N {i: -1}) CALL graph.bfs(s) YIELD node | RETURN count(*) AS n",
]


def test_aggregates_over_a_call_are_its_rows_aggregated(tmp_path):
    db = open_db(tmp_path / "db")
    try:
        db.query("CREATE PROJECT demo")
        db.query("USE demo UNWIND range(1, 50050) AS i CREATE (:N {i: i})-[:R]->(:M {i: i})")
        db.query("USE demo MATCH (a:N), (b:N) WHERE a.i < 12 AND b.i < 12 AND a.i < b.i CREATE (a)-[:R]->(b)")
        db.query("USE demo MATCH (a:N {i: 3}), (b:M) WHERE b.i < 2000 CREATE (b)-[:R]->(a)")
        wait_for_publication()
        host = {}
        for text in AGGREGATES:
            fused, made = (f"USE demo {text.replace('| ', w)}" for w in ("", "WITH * "))
            host[text] = on_host(db, fused)
            assert_same(on_host(db, made), host[text], fused, "host, rows made")
        errors = [t for t in AGGREGATES if not host[t].ok]
        assert errors == [t for t in AGGREGATES if "sum(node)" in t], errors
        # From N3: itself, N4..N11, M3, then the 1,998 other M rows that link
        # to it are not reached (their links point at N3).
        assert [int(c["value"]) for c in host[AGGREGATES[1]].rows[0][:2]] == [0, 1]
    finally:
        db.close()
    for road in ("cpu", "metal"):
        db = open_db(tmp_path / "db", device=road)
        try:
            for text in AGGREGATES:
                fused, made = (f"USE demo {text.replace('| ', w)}" for w in ("", "WITH * "))
                procedure = text.split("CALL ")[1].split("(")[0]
                # A CALL counts once whatever its input rows, an empty input
                # not at all; the device takes all but PageRank at this size.
                expected = {} if "-1" in text else {
                    "metal" if road == "metal" and "pagerank" not in text else "host": 1}
                wait_for_publication()
                before = testing.graph_procedure_road_counts()
                assert_same(host[text], answer(db, fused), fused, road)
                assert _roads_since(before, procedure) == expected, (road, fused)
                assert_same(host[text], answer(db, made), made, f"{road}, rows made")
        finally:
            db.close()

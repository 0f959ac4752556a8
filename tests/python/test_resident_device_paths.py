"""Variable-length paths answer on the Metal device exactly as on the host
and on the CPU resident programs, and the device takes them."""

import random

from conftest import open_db
from resident_compare import RESIDENT_ROADS, assert_same, compare_reads, decline_counts, on_host, on_resident

# Paths of one to three hops each way, bounded and open ranges, from zero,
# typed, to a labelled or named end, back to the start, two steps, OPTIONAL
# and a LIMIT; the path, its length, its nodes and a count of them. The
# first read lets the device image come up.
PATH_READS = [
    "MATCH (p:Person) RETURN p.name",
    "MATCH (a:Person)-[*1..3]->(b) RETURN a.name, b.name",
    "MATCH (a:Person)-[*1..3]->(b) RETURN count(*) AS n",
    "MATCH (a:Person)<-[:KNOWS*1..2]-(b) RETURN a.name, b.name",
    "MATCH (a:Person)-[*1..3]-(b) RETURN a.name, b.name",
    "MATCH (a:Person)-[:KNOWS|LIKES*2..2]->(b:Person) RETURN a.name, b.name",
    "MATCH (a:Person)-[*0..2]->(b) RETURN a.name, b.name",
    "MATCH p = (a:Person)-[:KNOWS*1..3]->(b) RETURN p",
    "MATCH p = (a:Person)-[*1..3]->(b) RETURN a.name, length(p) AS hops ORDER BY hops DESC, a.name LIMIT 5",
    "MATCH p = (a:Person)-[*1..4]-(a) RETURN a.name, length(p) AS hops",
    "MATCH (a:Person)-[*1..2]->(b {name: 'p3'}) RETURN a.name",
    "MATCH (a:Person)-[:KNOWS*1..2]->(b)-[:LIKES*1..1]->(c) RETURN a.name, b.name, c.name",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:LIKES*1..2]->(b) RETURN a.name, b.name",
    "MATCH (a:Person)-[*1..3]->(b) RETURN b.name LIMIT 4",
    "MATCH (a:Person)-[:HATES*1..3]->(b) RETURN count(*) AS n",
]

# Open ranges from one start: the trails may be as long as the graph has
# relationships. The device answers them when the trails its start rows can
# make fit its rows, else declines them for its budget and the host answers.
OPEN_READS = [
    "MATCH (a:Person {name: 'p0'})-[:KNOWS*]->(b) RETURN b.name",
]


def build(db, seed=None):
    db.query("CREATE PROJECT demo")
    db.query("USE demo CREATE (:Person {name: 'Gone'})")
    db.query("USE demo UNWIND range(0, 9) AS i CREATE (:Person {name: 'p' + toString(i)})")
    if seed is None:
        # A chain with a fork and a cycle, parallel relationships, a
        # self-loop, a node without relationships and a hole in the slots.
        db.query("USE demo MATCH (a:Person), (b:Person) WITH a, b, toInteger(substring(a.name, 1)) AS x, "
                 "toInteger(substring(b.name, 1)) AS y WHERE y = x + 1 AND x < 6 OR (x = 6 AND y = 2) "
                 "CREATE (a)-[:KNOWS]->(b)")
        db.query("USE demo MATCH (a:Person {name: 'p1'}), (b:Person {name: 'p2'}) CREATE (a)-[:KNOWS]->(b)")
        db.query("USE demo MATCH (a:Person {name: 'p4'}) CREATE (a)-[:LIKES]->(a)")
        db.query("USE demo MATCH (a:Person {name: 'p7'}), (b:Person {name: 'p3'}) CREATE (a)-[:LIKES]->(b)")
    else:
        rng = random.Random(seed)
        for _ in range(18):
            x, y = rng.randrange(10), rng.randrange(10)
            kind = rng.choice(["KNOWS", "KNOWS", "LIKES"])
            db.query(f"USE demo MATCH (a:Person {{name: 'p{x}'}}), (b:Person {{name: 'p{y}'}}) "
                     f"CREATE (a)-[:{kind}]->(b)")
    db.query("USE demo MATCH (g:Person {name: 'Gone'}) DETACH DELETE g")


def run_roads(tmp_path, seed=None):
    db = open_db(tmp_path / "db")
    build(db, seed)
    _, tallies = compare_reads(tmp_path / "db", open_db, [f"USE demo {t}" for t in PATH_READS], db=db)
    taken = {road: tally.counts for road, tally in tallies.items()}
    print("statements each family answered per road:", {road: dict(t) for road, t in taken.items()})
    # Every bounded path read the CPU programs answer, the device answers
    # too.
    assert taken["metal"]["variable_path"] > 0, taken["metal"]
    assert taken["metal"]["variable_path"] == taken["cpu"]["variable_path"], taken
    budget = decline_counts().get("variable_path", {}).get("budget", 0)
    _, tallies = compare_reads(tmp_path / "db", open_db, [f"USE demo {t}" for t in OPEN_READS])
    opened = {road: tally.counts["variable_path"] for road, tally in tallies.items()}
    declined = decline_counts().get("variable_path", {}).get("budget", 0) - budget
    print("open reads the device took, declined:", opened, declined)
    assert opened["cpu"] == len(OPEN_READS), opened
    assert opened["metal"] + declined == len(OPEN_READS), (opened, declined)
    return taken


def test_variable_paths_answer_as_the_host_on_each_road(tmp_path):
    run_roads(tmp_path)


def test_variable_paths_on_random_graphs(tmp_path):
    for seed in (11, 12):
        run_roads(tmp_path / str(seed), seed)


# Paths grouped by their length (`collect(nodes(p))` beside `length(p)`,
# ordered by the length): the device walks the paths and groups them. Each
# read with the family that answers it per road; None: the host (a typed
# step is not the shape on either road). The graphs are small: an open
# range's worst case over the whole graph past a few relationships is over
# the device's row budget.
LENGTH_GROUP_READS = [
    ("MATCH p = (a:Person {name: 'a'})-[*]->(b) RETURN collect(nodes(p)) AS x, length(p) AS y ORDER BY y",
     {"cpu": "variable_path", "metal": "variable_path"}),
    ("MATCH p = (a:Person {name: 'b'})-[*]->(b) RETURN length(p) AS y, collect(nodes(p)) AS x ORDER BY y DESC",
     {"cpu": "variable_path", "metal": "variable_path"}),
    ("MATCH p = (a:Person)-[*]->(b) RETURN collect(nodes(p)) AS x, length(p) AS y ORDER BY y LIMIT 2",
     {"cpu": "variable_path", "metal": "variable_path"}),
    ("MATCH p = (a)-[*]->(b) RETURN collect(nodes(p)) AS x, length(p) AS y ORDER BY y",
     {"cpu": "variable_path", "metal": "variable_path"}),
    ("MATCH p = (a:Person {name: 'd'})-[*]->(b) RETURN collect(nodes(p)) AS x, length(p) AS y ORDER BY y",
     {"cpu": "variable_path", "metal": "variable_path"}),
    ("MATCH p = (a:Person {name: 'a'})-[:R*]->(b) RETURN collect(nodes(p)) AS x, length(p) AS y ORDER BY y",
     {"cpu": None, "metal": None}),
]

# A cycle with a chord and a fork, parallel relationships, a self-loop and
# a node without outgoing relationships ('d').
LENGTH_GROUP_GRAPHS = [
    "CREATE (a:Person {name: 'a'})-[:R]->(b:Person {name: 'b'})-[:R]->(c:Person {name: 'c'})-[:S]->(a), "
    "(b)-[:S]->(:Person {name: 'd'})<-[:R]-(c)",
    "CREATE (a:Person {name: 'a'})-[:R]->(b:Person {name: 'b'}), (a)-[:S]->(b), (b)-[:R]->(b), "
    "(b)-[:R]->(:Person {name: 'd'}), (:Thing {name: 'e'})-[:R]->(a)",
]


def test_length_groups_answer_as_the_host_on_the_roads_the_table_gives(tmp_path):
    for n, graph in enumerate(LENGTH_GROUP_GRAPHS):
        path = tmp_path / str(n)
        db = open_db(path)
        db.query("CREATE PROJECT demo")
        db.query(f"USE demo {graph}")
        db.close()
        for road in RESIDENT_ROADS:
            db = open_db(path, device=road)
            try:
                for text, families in LENGTH_GROUP_READS:
                    host = on_host(db, f"USE demo {text}")
                    got, taken = on_resident(db, f"USE demo {text}")
                    assert_same(host, got, text, road)
                    assert got.ok, (text, got)
                    expected = families[road]
                    assert dict(taken) == ({expected: 1} if expected else {}), (graph, road, text, dict(taken))
            finally:
                db.close()


# One-hop paths compared with every one-hop path into a node of the label
# (`p = q`; a pair sharing its relationship is no row): the device walks
# both and counts the pairs. Per graph of LENGTH_GROUP_GRAPHS, each read
# with the family that answers it on both roads; None: the host (a label
# the catalog does not know, a typed step: not the shape on either road).
PAIR_READS = [
    (0, "MATCH p = (:Person)-->(), q = (:Person)<--() RETURN p = q", "variable_path"),
    (0, "MATCH q = (:Person)<--(), p = (:Person)-->() RETURN q = p AS same", "variable_path"),
    (0, "MATCH p = (:Thing)-->(), q = (:Thing)<--() RETURN p = q", None),
    (0, "MATCH p = (:Person)-[:R]->(), q = (:Person)<-[:R]-() RETURN p = q", None),
    (1, "MATCH p = (:Person)-->(), q = (:Person)<--() RETURN p = q", "variable_path"),
    (1, "MATCH q = (:Person)<--(), p = (:Person)-->() RETURN q = p AS same", "variable_path"),
    (1, "MATCH p = (:Thing)-->(), q = (:Thing)<--() RETURN p = q", "variable_path"),
    (1, "MATCH p = (:Robot)-->(), q = (:Robot)<--() RETURN p = q", None),
]


def test_path_equalities_answer_as_the_host_on_the_roads_the_table_gives(tmp_path):
    for n, graph in enumerate(LENGTH_GROUP_GRAPHS):
        path = tmp_path / str(n)
        db = open_db(path)
        db.query("CREATE PROJECT demo")
        db.query(f"USE demo {graph}")
        db.close()
        for road in RESIDENT_ROADS:
            db = open_db(path, device=road)
            try:
                for g, text, family in PAIR_READS:
                    if g != n:
                        continue
                    host = on_host(db, f"USE demo {text}")
                    got, taken = on_resident(db, f"USE demo {text}")
                    assert got.ok, (text, got)
                    assert_same(host, got, text, road)
                    assert dict(taken) == ({family: 1} if family else {}), (graph, road, text, dict(taken))
            finally:
                db.close()


# Four-hop cycles with a chord between their second and fourth nodes, kept
# where the first and third hold two integers: the device walks the cycles
# and counts the chords. Each read with the family that answers it on both
# roads; None: the host (a text or another projection: not the shape).
CHORD_GRAPH = (
    "CREATE (a:P {name: 'a', born: 1}), (b:P {name: 'b', born: 2}), (c:P {name: 'c', born: 3}), "
    "(d:P {name: 'd', born: 4}), (e:P {name: 'e', born: 5}), (a)-[:R]->(b), (b)-[:R]->(c), (c)-[:R]->(d), "
    "(d)-[:R]->(a), (b)-[:R]->(d), (d)-[:S]->(b), (c)-[:R]->(e), (e)-[:R]->(a), (b)-[:R]->(e)")
CHORD_READS = [
    ("MATCH (a)--(b)--(c)--(d)--(a), (b)--(d) WHERE a.born = 1 AND c.born = 3 RETURN d", "variable_path"),
    ("MATCH (a)--(b)--(c)--(d)--(a), (b)--(d) WHERE c.born = 3 AND a.born = 1 RETURN d", "variable_path"),
    ("MATCH (w)--(x)--(y)--(z)--(w), (x)--(z) WHERE w.born = 2 AND y.born = 4 RETURN z", "variable_path"),
    ("MATCH (a)--(b)--(c)--(d)--(a), (b)--(d) WHERE a.born = 1 AND c.born = 9 RETURN d", "variable_path"),
    ("MATCH (a)--(b)--(c)--(d)--(a), (b)--(d) WHERE a.born = 1 AND c.born = 3 RETURN d.name", None),
    ("MATCH (a)--(b)--(c)--(d)--(a), (b)--(d) WHERE a.name = 'a' AND c.born = 3 RETURN d", None),
]


def test_cycle_chords_answer_as_the_host_on_the_roads_the_table_gives(tmp_path):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    db.query(f"USE demo {CHORD_GRAPH}")
    db.close()
    for road in RESIDENT_ROADS:
        db = open_db(tmp_path / "db", device=road)
        try:
            for text, family in CHORD_READS:
                host = on_host(db, f"USE demo {text}")
                got, taken = on_resident(db, f"USE demo {text}")
                assert got.ok, (text, got)
                assert_same(host, got, text, road)
                assert dict(taken) == ({family: 1} if family else {}), (road, text, dict(taken))
        finally:
            db.close()


# Pairs of nodes kept where the first holds an integer and has a typed hop
# to the second, or a walk of that type reaches the second carrying a
# label: the device walks each start's hops once for every terminal and
# decides each pair's reachability. Each read with the family that answers
# it on both roads; None: the host (another projection, or a float the
# integer column cannot hold: not the shape).
CORRELATED_GRAPH = (
    "CREATE (a:P {name: 'a', born: 1}), (b:P {name: 'b', born: 2}), (c:P {name: 'c', born: 1}), "
    "(d:Q {name: 'd', born: 1}), (e:P {name: 'e'}), (f {name: 'f', born: 1}), (a)-[:R]->(b), (b)-[:R]->(a), "
    "(c)-[:R]->(d), (d)-[:S]->(e), (c)-[:R]->(e), (e)-[:R]->(e), (f)-[:R]->(c), (f)-[:S]->(a), (d)-[:R]->(f)")
CORRELATED_READS = [
    ("MATCH (a), (b) WHERE (a.born = 1 AND (a)-[:R]->(b:P)) OR (a)-[:R*]->(b:P) RETURN DISTINCT b", "variable_path"),
    ("MATCH (x), (y) WHERE (x)-[:R*]->(y:P) OR ((x)-[:R]->(y:P) AND 1 = x.born) RETURN DISTINCT y", "variable_path"),
    ("MATCH (a), (b) WHERE (a.born = 1 AND (a)-[:R]->(b:Q)) OR (a)-[:R*]->(b:P) RETURN DISTINCT b", "variable_path"),
    ("MATCH (a), (b) WHERE (a.born = 2 AND (a)-[:R]->(b:P)) OR (a)-[:R*]->(b:Q) RETURN DISTINCT b", "variable_path"),
    ("MATCH (a), (b) WHERE (a.born = 1 AND (a)-[:S]->(b:P)) OR (a)-[:S*]->(b:P) RETURN DISTINCT b", "variable_path"),
    ("MATCH (a), (b) WHERE (a.born = 1 AND (a)-[:R]->(b:P)) OR (a)-[:R*]->(b:Robot) RETURN DISTINCT b",
     "variable_path"),
    ("MATCH (a), (b) WITH a, b WHERE (a.born = 9 AND (a)-[:R]->(b:P)) OR (a)-[:R*]->(b:P) RETURN DISTINCT b",
     "variable_path"),
    ("MATCH (a), (b) WHERE (a.born = 1 AND (a)-[:R]->(b:P)) OR (a)-[:R*]->(b:P) RETURN DISTINCT b.name", None),
    ("MATCH (a), (b) WHERE (a.born = 1.0 AND (a)-[:R]->(b:P)) OR (a)-[:R*]->(b:P) RETURN DISTINCT b", None),
]


def test_correlated_path_disjunctions_answer_as_the_host_on_the_roads_the_table_gives(tmp_path):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    db.query(f"USE demo {CORRELATED_GRAPH}")
    db.close()
    for road in RESIDENT_ROADS:
        db = open_db(tmp_path / "db", device=road)
        try:
            for text, family in CORRELATED_READS:
                host = on_host(db, f"USE demo {text}")
                got, taken = on_resident(db, f"USE demo {text}")
                assert got.ok, (text, got)
                assert_same(host, got, text, road)
                assert dict(taken) == ({family: 1} if family else {}), (road, text, dict(taken))
        finally:
            db.close()

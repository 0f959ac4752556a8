"""MERGE of row-bound nodes on the three roads: the host interpreter (the
resident route declined), the CPU resident programs (device="cpu") and the
device programs (device="metal") give the same answers, counters and errors
and leave the same graph after each statement, and the same graph again
after a reopen. The device answers node MERGEs by integer, float or text
keys, from the rows or constant, with conditional SETs, comparing numbers
as the host does (a whole float equals its integer, -0.0 equals 0, a NaN
equals nothing), over key columns of one kind or several, and keys an
index answers (the index then answers the later statements on the other
roads, so it must hold what the device created); what it would answer
otherwise (a NaN key) is left to the host."""

import math
import os
import subprocess
import sys

import pytest

from conftest import kill_reporting_child, open_db
from resident_compare import answer, counts_since, declined, route_counts, wait_for_publication
from resident_writes import assert_writes_as_the_host, graph, writes_on_a_road

PROJECT = "demo"
INT64_MIN = -9223372036854775808
INT64_MAX = 9223372036854775807

# :P nodes with id 0..59 and k = id % 4 (INT64_MIN and INT64_MAX among the
# ids); :Q nodes sharing ids with :P; two :Dup nodes of one id; :Mixed
# nodes whose v holds an integer and a float; :S nodes whose name is a text;
# :I nodes whose id an index answers, :J nodes whose code a text index
# answers; :T nodes whose names are prefixes of
# each other, differ by a trailing space or a case, are empty, are not
# ASCII, or are two nodes'.
SETUP = [
    ("UNWIND range(0, 59) AS i CREATE (:P {id: CASE i WHEN 58 THEN $min WHEN 59 THEN $max ELSE i END, k: i % 4})",
     {"min": INT64_MIN, "max": INT64_MAX}),
    ("UNWIND range(0, 9) AS i CREATE (:Q {id: i})", {}),
    ("CREATE (:Dup {id: 1}), (:Dup {id: 1}), (:Dup {id: 2})", {}),
    ("CREATE (:Mixed {v: 1.5}), (:Mixed {v: 2})", {}),
    ("UNWIND range(0, 3) AS i CREATE (:S {name: toString(i)})", {}),
    ("UNWIND range(0, 9) AS i CREATE (:I {id: i})", {}),
    ("CREATE INDEX i_id FOR (n:I) ON (n.id)", {}),
    ("UNWIND range(0, 4) AS i CREATE (:J {code: 'j' + toString(i)})", {}),
    ("CREATE INDEX j_code FOR (n:J) ON (n.code)", {}),
    ("CREATE (:B {on: true, k: 1}), (:B {on: false, k: 1}), (:B {on: true, k: 2})", {}),
    ("UNWIND ['ann', 'anna', 'annabel', '', 'Zo\u00eb', '\u65e5\u672c', 'ann ', 'Ann', 'twin', 'twin'] AS name "
     "CREATE (:T {name: name})", {}),
]
NAMES = [{"name": n, "i": i} for i, n in enumerate(
    ["ann", "anna", "an", "", "Zo\u00eb", "Zoe", "\u65e5\u672c", "\u65e5", "ann ", "ANN", "twin", "nobody", "nobody",
     "annabel"])]

ROWS = [{"id": 3, "name": "three", "seen": 1}, {"id": 100, "name": "hundred", "seen": 2},
        {"id": 100, "name": "again", "seen": 3}, {"id": 101, "seen": 4}, {"id": INT64_MIN, "name": "min", "seen": 5},
        {"id": 7, "name": None, "seen": None}]
PAIRS = [{"id": 5, "k": 1}, {"id": 5, "k": 2}, {"id": 5, "k": 2}, {"id": 6, "k": 2}, {"id": 300, "k": 0},
         {"id": 300, "k": 1}, {"id": 300, "k": 0}]

# (statement, parameters, answered by the CPU resident programs, answered
# by the device).
MERGES = [
    # Stored keys, new ones, a key two rows of the batch create once, the
    # integer edges.
    ("UNWIND $rows AS r MERGE (n:P {id: r.id})", {"rows": ROWS}, True, True),
    ("UNWIND $rows AS r MERGE (n:P {id: r.id}) ON CREATE SET n.name = r.name, n.fresh = true "
     "ON MATCH SET n.seen = r.seen", {"rows": ROWS + [{"id": INT64_MAX, "seen": 9}, {"id": 102, "seen": 10}]},
     True, True),
    ("UNWIND $ids AS id MERGE (n:P {id: id}) ON CREATE SET n.from = 'ids' SET n.touched = id",
     {"ids": [1, 2, 900, 900, 901]}, True, True),
    # Several keys: a stored node of the first key only creates; a later row
    # meets what an earlier one created.
    ("UNWIND $rows AS r MERGE (n:P {id: r.id, k: r.k}) ON CREATE SET n.pair = true", {"rows": PAIRS}, True, True),
    # Two labels; a label no node carries yet; constant keys.
    ("UNWIND $rows AS r MERGE (n:P:Q {id: r.id})", {"rows": [{"id": 4}, {"id": 40}, {"id": 40}]}, True, True),
    ("UNWIND $rows AS r MERGE (n:Fresh {id: r.id}) ON CREATE SET n.made = r.id",
     {"rows": [{"id": 1}, {"id": 1}, {"id": 2}]}, True, True),
    ("MERGE (n:P {id: 5}) ON MATCH SET n.hit = 1, n.hit = 2", {}, True, True),
    ("MERGE (n:P {id: 7777}) ON CREATE SET n.by = 'constant'", {}, True, True),
    # Several stored matches bind a row each (the constant key above
    # matched two :P nodes too).
    ("UNWIND $rows AS r MERGE (n:Dup {id: r.id}) ON MATCH SET n.seen = r.id",
     {"rows": [{"id": 1}, {"id": 2}, {"id": 1}]}, True, True),
    # Without labels: every visible node of the key whatever its labels (a
    # :P, a :Q and an :I node of one id bind a row each), a key no node
    # holds created once for two rows, without labels; texts alike.
    ("UNWIND $rows AS r MERGE (n {id: r.id}) ON CREATE SET n.bare = r.id ON MATCH SET n.met = r.id",
     {"rows": [{"id": 3}, {"id": 555}, {"id": 555}, {"id": 2.0}]}, True, True),
    ("UNWIND $rows AS r MERGE (n {name: r.name}) ON MATCH SET n.named = r.i",
     {"rows": [{"name": "twin", "i": 1}, {"name": "bare", "i": 2}, {"name": "bare", "i": 3}]}, True, True),
    # A key of another kind than the stored ones creates, a whole float
    # matches its integer; over a column of mixed kinds each key meets its
    # equal (2 the integer, 1.5 the float, 2.0 the integer), a text of a
    # number's digits none.
    ("UNWIND $rows AS r MERGE (n:P {id: r.id})", {"rows": [{"id": "5"}, {"id": 5.0}]}, True, True),
    ("UNWIND $rows AS r MERGE (n:Mixed {v: r.v}) ON MATCH SET n.hit = r.i",
     {"rows": [{"v": 2, "i": 0}, {"v": 3, "i": 1}, {"v": 1.5, "i": 2}, {"v": 2.0, "i": 3}, {"v": "2", "i": 4},
               {"v": "2", "i": 5}]}, True, True),
    ("UNWIND $rows AS r MERGE (n:S {name: r.name})", {"rows": [{"name": "1"}, {"name": "9"}]}, True, True),
    # Text keys: stored once or twice, absent (twice: created once), a byte
    # or a case away from a stored one.
    ("UNWIND $rows AS r MERGE (n:T {name: r.name}) ON CREATE SET n.new = r.i ON MATCH SET n.hit = r.i",
     {"rows": NAMES}, True, True),
    ("UNWIND $rows AS r MERGE (n:T {name: r.name, k: r.k})",
     {"rows": [{"name": "twin", "k": 1}, {"name": "twin", "k": 1}, {"name": "", "k": 2}]}, True, True),
    ("MERGE (n:T {name: 'Zo\u00eb'}) ON MATCH SET n.constant = true", {}, True, True),
    # Boolean keys: a stored one on two nodes (a row each), the other, a
    # second key telling them apart, one a later row meets once created.
    ("UNWIND $rows AS r MERGE (n:B {on: r.on}) ON MATCH SET n.hit = r.i",
     {"rows": [{"on": True, "i": 1}, {"on": False, "i": 2}, {"on": True, "i": 3}]}, True, True),
    ("UNWIND $rows AS r MERGE (n:B {on: r.on, k: r.k}) ON CREATE SET n.new = r.i",
     {"rows": [{"on": True, "k": 2, "i": 1}, {"on": False, "k": 2, "i": 2}, {"on": False, "k": 2, "i": 3}]},
     True, True),
    # Keys an index answers: stored, new (twice), then, in later
    # statements, the new ones again (the other roads find them through the
    # index, which the publication kept), a read through the index, a text
    # index, a second label beside the indexed one, a second key.
    ("UNWIND $rows AS r MERGE (n:I {id: r.id}) ON CREATE SET n.new = true",
     {"rows": [{"id": 3}, {"id": 30}, {"id": 30}, {"id": 31}]}, True, True),
    ("UNWIND $rows AS r MERGE (n:I {id: r.id}) ON CREATE SET n.later = true ON MATCH SET n.again = r.id",
     {"rows": [{"id": 30}, {"id": 31}, {"id": 32}, {"id": 4.0}]}, True, True),
    ("MATCH (n:I {id: 30}) RETURN n.id AS id, n.new AS new, n.again AS again", {}, None, None),
    # A stored key moved and a node deleted since the index was captured:
    # the moved node is met by its new key alone, the deleted one by none.
    ("MATCH (n:I {id: 5}) SET n.id = 50", {}, None, None),
    ("MATCH (n:I {id: 6}) DELETE n", {}, None, None),
    ("UNWIND $rows AS r MERGE (n:I {id: r.id}) ON CREATE SET n.after = r.id ON MATCH SET n.moved = r.id",
     {"rows": [{"id": 50}, {"id": 5}, {"id": 6}, {"id": 7}]}, True, True),
    ("UNWIND $rows AS r MERGE (n:J {code: r.code}) ON CREATE SET n.made = r.i ON MATCH SET n.hit = r.i",
     {"rows": [{"code": "j1", "i": 0}, {"code": "j9", "i": 1}, {"code": "j9", "i": 2}, {"code": "J1", "i": 3}]},
     True, True),
    ("UNWIND $rows AS r MERGE (n:J {code: r.code}) ON MATCH SET n.twice = r.i",
     {"rows": [{"code": "j9", "i": 4}]}, True, True),
    ("UNWIND $rows AS r MERGE (n:I:Q {id: r.id, k: r.k})",
     {"rows": [{"id": 3, "k": 1}, {"id": 33, "k": 1}, {"id": 33, "k": 1}]}, True, True),
    # An integer key where only texts are stored equals none: the node is
    # created, and the names then mix kinds: each key meets its own kind's
    # equal, a Boolean one is created and met by a later row.
    ("UNWIND $rows AS r MERGE (n:T {name: r.name})", {"rows": [{"name": 5}, {"name": 5}]}, True, True),
    ("UNWIND $rows AS r MERGE (n:T {name: r.name})", {"rows": [{"name": "ann"}]}, True, True),
    ("UNWIND $rows AS r MERGE (n:T {name: r.name}) ON CREATE SET n.made = r.i ON MATCH SET n.met = r.i",
     {"rows": [{"name": 5.0, "i": 0}, {"name": "5", "i": 1}, {"name": True, "i": 2}, {"name": True, "i": 3},
               {"name": "twin", "i": 4}, {"name": 6, "i": 5}]}, True, True),
    # Items that compute, from the row and from the node as matched or
    # created: a later row meets what an earlier one created, whose key
    # reads as the row wrote it and whose other properties are null; texts
    # joined; INT64_MIN % -1 as the host computes it.
    ("UNWIND $rows AS r MERGE (n:P {id: r.id}) ON CREATE SET n.tenfold = r.seen * 10 "
     "ON MATCH SET n.sum = n.id + n.k * 2 + r.seen",
     {"rows": [{"id": 3, "seen": 1}, {"id": 880, "seen": 2}, {"id": 880, "seen": 3}, {"id": 2.0, "seen": 4}]},
     True, True),
    ("UNWIND $rows AS r MERGE (n:T {name: r.name}) ON CREATE SET n.shout = r.name + '!' "
     "ON MATCH SET n.echo = n.name + '/' + r.name",
     {"rows": [{"name": "ann"}, {"name": "zed"}, {"name": "zed"}, {"name": "twin"}]}, True, True),
    ("MERGE (n:P {id: 9}) ON MATCH SET n.neg = -n.k", {}, True, True),
    ("UNWIND $rows AS r MERGE (n:P {id: r.id}) ON MATCH SET n.rem = n.id % r.m",
     {"rows": [{"id": INT64_MIN, "m": -1}]}, None, None),
]
# MERGEs that fail alike on every road, leaving the graph as it was: a null
# key; an item dividing by zero on a matched row.
ERRORS = [
    ("UNWIND $rows AS r MERGE (n:P {id: r.id})", {"rows": [{"id": 1}, {"id": None}]}),
    ("MERGE (n:P {id: $id})", {"id": None}),
    ("UNWIND $rows AS r MERGE (n:P {id: r.id}) ON MATCH SET n.ratio = n.k / r.z",
     {"rows": [{"id": 1, "z": 1}, {"id": 2, "z": 0}]}),
]
ERRORS_AT = 2


def _statements():
    out = [(t, p, c, m) for t, p, c, m in MERGES[:ERRORS_AT]]
    out += [(t, p, False, False) for t, p in ERRORS]
    out += [(t, p, c, m) for t, p, c, m in MERGES[ERRORS_AT:]]
    return out


def _road(path, device):
    """Per statement the answer, the graph after it and whether the
    resident route answered it, then the graph after a reopen."""
    statements = [(text, params) for text, params, _, _ in _statements()]
    answers, graphs, reopened, taken = writes_on_a_road(path, device, PROJECT, SETUP, statements)
    return answers, graphs, reopened, [t["row_mutation"] for t in taken]


@pytest.fixture(scope="module")
def host(tmp_path_factory):
    return _road(tmp_path_factory.mktemp("host") / "db", "host")


@pytest.mark.parametrize("device", ["cpu", "metal"])
def test_merges_leave_the_hosts_graph_on_each_road(tmp_path, host, device):
    assert_writes_as_the_host(device, _statements(), host, _road(tmp_path / "db", device), ERRORS)

INF = math.inf
# :F nodes whose f is a float alone: whole ones (1.0, -0.0, 0.0, 2^53, the
# integer range's floor -2^63), fractions (0.5 twice), the infinities, a
# NaN and a float past the integer range.
FLOAT_SETUP = [
    ("UNWIND $fs AS f CREATE (:F {f: f})", {"fs": [1.0, -0.0, 0.0, 0.5, 0.5, 2.5, 2.0 ** 53, 1e300, -2.0 ** 63]}),
    # The infinities and a NaN, which parameters do not carry.
    ("CREATE (:F {f: 1.0 / 0.0}), (:F {f: -1.0 / 0.0}), (:F {f: 0.0 / 0.0})", {}),
]
# (statement, parameters, answered by the CPU resident programs, answered
# by the device).
FLOAT_MERGES = [
    # An integer key matches the whole float of its value, a whole float
    # key its own; 0 and -0.0 match both zeros; a fraction matches its two
    # nodes; a new fraction asked twice is created once.
    ("UNWIND $rows AS r MERGE (n:F {f: r.f}) ON CREATE SET n.new = r.i ON MATCH SET n.hit = r.i",
     {"rows": [{"f": f, "i": i} for i, f in enumerate([1, 1.0, 0, -0.0, 0.5, 2.5, 2 ** 53, 7.5, 7.5, 2.0])]},
     True, True),
    # A float past the integer range, the range's floor asked as an
    # integer (the CPU programs leave whole floats past 2^53 to the host);
    # the infinities, which only a list in the statement carries (the host
    # answers an UNWIND of one).
    ("UNWIND $rows AS r MERGE (n:F {f: r.f}) ON MATCH SET n.far = r.i",
     {"rows": [{"f": f, "i": i} for i, f in enumerate([1e300, -(2 ** 63), -1e300, 2.0 ** 63])]}, False, True),
    ("UNWIND [1.0 / 0.0, -1.0 / 0.0, 1.0 / 0.0] AS f MERGE (n:F {f: f}) ON MATCH SET n.infinite = true", {}, False,
     False),
    ("MERGE (n:F {f: 0.5}) ON MATCH SET n.constant = true", {}, True, True),
    # A NaN key equals no node, not even the one it creates.
    ("UNWIND [0.0 / 0.0, 0.0 / 0.0] AS f MERGE (n:F {f: f}) ON CREATE SET n.nan = true", {}, False, False),
    # 2^53 + 1 is not the float 2^53: a new node of an integer key, after
    # which the column mixes kinds (the infinities and the NaN among them).
    ("UNWIND $rows AS r MERGE (n:F {f: r.f}) ON CREATE SET n.odd = true", {"rows": [{"f": 2 ** 53 + 1}]}, True,
     True),
    ("UNWIND $rows AS r MERGE (n:F {f: r.f}) ON MATCH SET n.mixed = true",
     {"rows": [{"f": 1}, {"f": 2 ** 53 + 1}, {"f": 0.5}, {"f": 2 ** 53}]}, True, True),
]


def typed(value):
    """`value` with every number tagged by its kind (and a float by its
    repr), so that 1 and 1.0, or 0.0 and -0.0, differ."""
    if isinstance(value, bool):
        return value
    if isinstance(value, float):
        return ("float", repr(value))
    if isinstance(value, int):
        return ("int", value)
    if isinstance(value, dict):
        return {k: typed(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [typed(v) for v in value]
    return value


def _typed_road(path, device, setup, table):
    """`_road` over `table`'s statements after `setup`, the graphs typed."""
    statements = [(text, params) for text, params, _, _ in table]
    answers, graphs, reopened, taken = writes_on_a_road(path, device, PROJECT, setup, statements)
    return answers, typed(graphs), typed(reopened), [t["row_mutation"] for t in taken]


def _float_road(path, device):
    return _typed_road(path, device, FLOAT_SETUP, FLOAT_MERGES)


@pytest.mark.parametrize("device", ["cpu", "metal"])
def test_float_key_merges_leave_the_hosts_graph_on_each_road(tmp_path, device):
    host = _float_road(tmp_path / "host", "host")
    assert_writes_as_the_host(device, FLOAT_MERGES, host, _float_road(tmp_path / device, device), [])


CHILD = r"""
import sys
from quorvanta import EmbeddedDatabase
from quorvanta import _native_testing as testing

db = EmbeddedDatabase(sys.argv[1], load_embeddings=False, device="metal",
                      budgets={"request_timeout_ms": 600000, "startup_timeout_ms": 600000})
i = 0
while True:
    testing.wait_for_resident_publication()
    before = testing.resident_route_counts()["row_mutation"]
    # One stored key (touched) and one new key a statement.
    db.query("USE p UNWIND $rows AS r MERGE (n:N {i: r.i}) ON CREATE SET n.name = r.name "
             "ON MATCH SET n.hits = r.j",
             parameters={"rows": [{"i": i % 50, "name": "old", "j": i},
                                  {"i": 1000 + i, "name": "n" + str(i), "j": i}]})
    taken = testing.resident_route_counts()["row_mutation"] - before
    # Reported once durable: flush returns when every answered write is.
    db.flush()
    print(i, taken, flush=True)
    i += 1
"""


@pytest.mark.parametrize("indexed", [False, True])
def test_device_merges_survive_kill(tmp_path, indexed):
    """A child merges one stored and one new node a statement on the device
    and reports each once flushed; killed with SIGKILL while in its next
    MERGE, the reopened database holds every acknowledged node whole, at
    most the one in flight beside them, and the stored nodes once each;
    with an index on the key, the reopened index finds every node."""
    path = tmp_path / "db"
    db = open_db(path, device="metal")
    try:
        db.query("CREATE PROJECT p")
        db.query("USE p UNWIND range(0, 49) AS i CREATE (:N {i: i, name: 'old'})")
        if indexed:
            db.query("USE p CREATE INDEX n_i FOR (n:N) ON (n.i)")
    finally:
        db.close()
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(path)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=dict(os.environ))
    acknowledged, on_device = [], 0
    try:
        while len(acknowledged) < 40 or on_device < 5:
            line = child.stdout.readline()
            assert line, f"the child stopped merging: {child.stderr.read()}"
            i, taken = (int(x) for x in line.split())
            acknowledged.append(i)
            on_device += taken
            assert len(acknowledged) < 400
    finally:
        late = kill_reporting_child(child)
    acknowledged.extend(int(line.split()[0]) for line in late)
    db = open_db(path, device="cpu")
    try:
        rows = db.query("USE p MATCH (n:N) RETURN n.i AS i, n.name AS name ORDER BY i")["rows"]
        # Each node once through the key's lookup (the index's, when there
        # is one).
        keyed = [int(db.query("USE p MATCH (n:N {i: $i}) RETURN count(n) AS c", parameters={"i": int(r[0]["value"])})
                     ["rows"][0][0]["value"]) for r in rows]
    finally:
        db.close()
    found = [(int(r[0]["value"]), r[1]["value"]) for r in rows]
    assert keyed == [1] * len(rows)
    first = len(acknowledged)
    assert acknowledged == list(range(first))
    stored = [(i, "old") for i in range(50)]
    made = [(1000 + i, f"n{i}") for i in range(first)]
    assert found in (stored + made, stored + made + [(1000 + first, f"n{first}")])


# :P nodes with id 0..9 and two of id 20 (no index); KNOWS 0->1, 1->2 and
# twice 3->4, LIKES 0->2, a KNOWS loop at 5; :Q nodes sharing ids with :P;
# :X nodes whose xid an index answers.
PAIR_SETUP = [
    ("UNWIND range(0, 9) AS i CREATE (:P {id: i})", {}),
    ("UNWIND range(0, 3) AS i CREATE (:Q {id: i})", {}),
    ("UNWIND [[0, 1], [1, 2], [3, 4], [3, 4], [5, 5]] AS p MATCH (a:P {id: p[0]}), (b:P {id: p[1]}) "
     "CREATE (a)-[:KNOWS {w: p[0] * 10 + p[1]}]->(b)", {}),
    ("MATCH (a:P {id: 0}), (b:P {id: 2}) CREATE (a)-[:LIKES]->(b)", {}),
    ("CREATE (:P {id: 20}), (:P {id: 20})", {}),
    ("UNWIND range(0, 5) AS i CREATE (:X {xid: i})", {}),
    ("CREATE INDEX x_xid FOR (n:X) ON (n.xid)", {}),
]
# A stored pair, its reverse, a new pair twice (the second row meets the
# first's relationship), a missing node (the row is dropped), the loop, a
# pair joined by another type only, a null key (dropped by the MATCH).
PAIR_ROWS = [{"a": a, "b": b, "i": i} for i, (a, b) in enumerate(
    [(0, 1), (1, 0), (2, 6), (2, 6), (0, 99), (5, 5), (0, 2), (None, 1), (7, 7)])]
NEW_PAIRS = [{"a": a, "b": b, "i": i} for i, (a, b) in enumerate(
    [(100, 101), (100, 101), (101, 100), (1, 2), (1, 100), (6, 6)])]

# (statement, parameters, answered by the CPU resident programs, answered
# by the device).
PAIR_MERGES = [
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}), (b:P {id: r.b}) MERGE (a)-[k:KNOWS]->(b) "
     "ON CREATE SET k.new = r.i ON MATCH SET k.hit = r.i", {"rows": PAIR_ROWS}, True, True),
    # Written right to left: the walk starts at the end node.
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}), (b:P {id: r.b}) MERGE (a)<-[k:KNOWS]-(b) ON CREATE SET k.back = true",
     {"rows": PAIR_ROWS}, True, True),
    # Node MERGEs first: new nodes, a node an earlier row or clause created.
    ("UNWIND $rows AS r MERGE (a:P {id: r.a}) MERGE (b:P {id: r.b}) MERGE (a)-[k:KNOWS]->(b) "
     "ON CREATE SET k.made = r.i", {"rows": NEW_PAIRS}, True, True),
    ("UNWIND $rows AS r MERGE (a:Q {id: r.a}) MERGE (b:P {id: r.b}) MERGE (b)-[:OWNS]->(a)",
     {"rows": [{"a": 1, "b": 1}, {"a": 50, "b": 1}, {"a": 50, "b": 1}]}, True, True),
    # MATCHes without labels, of constant keys and from the rows (a :Q node
    # shares its id with a :P one: two nodes bind a row each).
    ("MATCH (a {id: 6}), (b {id: 7}) MERGE (a)-[k:KNOWS]->(b) ON CREATE SET k.bare = true", {}, True, True),
    ("UNWIND $rows AS r MATCH (a {id: r.a}), (b {id: r.b}) MERGE (a)-[k:NEAR]->(b)",
     {"rows": [{"a": 6, "b": 7}, {"a": 1, "b": 8}, {"a": 6, "b": 7}]}, True, True),
    # A node MERGE without labels meets any node of its keys, a labelled
    # one its own labels: a node the first clause created without labels is
    # not the second's :P, and the second clause meets what the first made.
    ("UNWIND $rows AS r MERGE (a {id: r.a}) MERGE (b:P {id: r.b}) MERGE (a)-[:BARE]->(b)",
     {"rows": [{"a": 7, "b": 8}, {"a": 700, "b": 8}, {"a": 700, "b": 8}, {"a": 701, "b": 700}]}, True, True),
    ("UNWIND $rows AS r MERGE (a:P {id: r.a}) MERGE (b {id: r.b}) MERGE (a)-[:BARE]->(b)",
     {"rows": [{"a": 900, "b": 900}, {"a": 8, "b": 701}]}, True, True),
    # Constant keys, one row; a type the catalog does not know yet.
    ("MATCH (a:P {id: 0}), (b:P {id: 1}) MERGE (a)-[k:KNOWS]->(b) ON MATCH SET k.constant = true", {}, True, True),
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}), (b:P {id: r.b}) MERGE (a)-[:FRESH]->(b)",
     {"rows": [{"a": 1, "b": 2}, {"a": 1, "b": 2}, {"a": 2, "b": 1}]}, True, True),
    # Two stored relationships of one pair bind a row each after the
    # MATCHes; after node MERGEs the host answers on every road.
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}), (b:P {id: r.b}) MERGE (a)-[k:KNOWS]->(b) ON MATCH SET k.twice = r.a",
     {"rows": [{"a": 3, "b": 4}, {"a": 0, "b": 1}]}, True, True),
    ("UNWIND $rows AS r MERGE (a:P {id: r.a}) MERGE (b:P {id: r.b}) MERGE (a)-[k:KNOWS]->(b) "
     "ON MATCH SET k.merged = r.a", {"rows": [{"a": 3, "b": 4}]}, False, False),
    # Without a direction: a pair joined the other way round, the loop
    # (met once), a new pair met the other way round on a later row.
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}), (b:P {id: r.b}) MERGE (a)-[k:KNOWS]-(b) ON MATCH SET k.either = r.a",
     {"rows": [{"a": 2, "b": 1}, {"a": 7, "b": 7}, {"a": 8, "b": 9}, {"a": 9, "b": 8}]}, True, True),
    # Two nodes of one key bind a row each, each merging its relationship;
    # a later row meets what they created.
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}), (b:P {id: r.b}) MERGE (a)-[k:KNOWS]->(b) ON CREATE SET k.dup = r.i",
     {"rows": [{"a": 20, "b": 1, "i": 0}, {"a": 20, "b": 1, "i": 1}, {"a": 1, "b": 20, "i": 2}]}, True, True),
    # A pair joined both ways round (the second by an earlier statement):
    # each binds a row, by identity.
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}), (b:P {id: r.b}) MERGE (a)-[k:KNOWS]-(b) ON MATCH SET k.both = r.a",
     {"rows": [{"a": 1, "b": 0}]}, True, True),
    # With a key: a stored one (a whole float matching it too), two stored
    # relationships of one key, a new key twice, a key of another kind.
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}), (b:P {id: r.b}) MERGE (a)-[k:KNOWS {w: r.w}]->(b) "
     "ON CREATE SET k.keyed = r.i ON MATCH SET k.found = r.i",
     {"rows": [{"a": 0, "b": 1, "w": 1, "i": 0}, {"a": 0, "b": 1, "w": 1.0, "i": 1}, {"a": 3, "b": 4, "w": 34, "i": 2},
               {"a": 8, "b": 9, "w": 2, "i": 3}, {"a": 8, "b": 9, "w": 2, "i": 4}, {"a": 1, "b": 2, "w": "12", "i": 5}]},
     True, True),
    ("UNWIND $rows AS r MERGE (a:P {id: r.a}) MERGE (b:P {id: r.b}) MERGE (a)-[k:LIKES {since: r.s}]->(b)",
     {"rows": [{"a": 0, "b": 2, "s": 1}, {"a": 0, "b": 2, "s": 1}, {"a": 0, "b": 2, "s": 2}]}, True, True),
    # Keys an index answers: stored and new nodes (a new pair twice), then
    # MATCHes of the nodes made (the other roads find them through the
    # index, which the publication kept).
    ("UNWIND $rows AS r MERGE (a:X {xid: r.a}) MERGE (b:X {xid: r.b}) MERGE (a)-[k:KNOWS]->(b) "
     "ON CREATE SET k.made = r.i ON MATCH SET k.hit = r.i",
     {"rows": [{"a": 0, "b": 1, "i": 0}, {"a": 0, "b": 1, "i": 1}, {"a": 1, "b": 50, "i": 2},
               {"a": 50, "b": 51, "i": 3}]}, True, True),
    ("UNWIND $rows AS r MATCH (a:X {xid: r.a}), (b:X {xid: r.b}) MERGE (a)-[k:KNOWS]->(b) ON MATCH SET k.again = r.i",
     {"rows": [{"a": 0, "b": 1, "i": 0}, {"a": 50, "b": 51, "i": 1}, {"a": 2, "b": 3, "i": 2},
               {"a": 99, "b": 1, "i": 3}]}, True, True),
    # Texts beside the integers make the indexed column mix kinds: a text
    # of a number's digits is a node of its own, met again by a later row.
    ("UNWIND $rows AS r MERGE (a:X {xid: r.a}) MERGE (b:X {xid: r.b}) MERGE (a)-[k:NEAR]->(b) "
     "ON CREATE SET k.made = r.i",
     {"rows": [{"a": "0", "b": 0, "i": 0}, {"a": 0, "b": "0", "i": 1}, {"a": "0", "b": 1.0, "i": 2}]}, True, True),
    ("UNWIND $rows AS r MERGE (a:X {xid: r.a}) MERGE (b:X {xid: r.b}) MERGE (a)-[k:NEAR]->(b) "
     "ON MATCH SET k.met = r.i",
     {"rows": [{"a": "0", "b": 0, "i": 0}, {"a": 1, "b": "1", "i": 1}]}, True, True),
]
# A null key of a node MERGE fails alike on every road.
PAIR_ERRORS = [
    ("UNWIND $rows AS r MERGE (a:P {id: r.a}) MERGE (b:P {id: r.b}) MERGE (a)-[:KNOWS]->(b)",
     {"rows": [{"a": 1, "b": 2}, {"a": 1, "b": None}]}),
]


def _pair_statements():
    return PAIR_MERGES[:3] + [(t, p, False, False) for t, p in PAIR_ERRORS] + PAIR_MERGES[3:]


def _pair_road(path, device):
    return _typed_road(path, device, PAIR_SETUP, _pair_statements())


@pytest.mark.parametrize("device", ["cpu", "metal"])
def test_relationship_merges_leave_the_hosts_graph_on_each_road(tmp_path, device):
    host = _pair_road(tmp_path / "host", "host")
    assert_writes_as_the_host(device, _pair_statements(), host, _pair_road(tmp_path / device, device), PAIR_ERRORS)


PAIR = "UNWIND $rows AS r MERGE (a:Person {id: r.src}) MERGE (b:Person {id: r.dst}) MERGE (a)-[:KNOWS]->(b)"
# Batches of pairs (a pair twice, a loop), run twice: new pairs, then the
# same pairs stored.
PAIR_BATCHES = [[{"src": s, "dst": d} for s, d in batch]
                for batch in ([(0, 1), (2, 3), (0, 1), (4, 4)], [(1, 0), (5, 6), (2, 3), (7, 8)])] * 2
# (project, batch, offered to the resident route, graphs read after it):
# project a's statements on the route with a commit of project b's between
# each two, first answered by the host (b's route declined, as the merge
# bench runs it), then on the route too. A read of a project lays its held
# commits on its image: read after each step, a's image is current when b
# commits; read after b's steps only, a's own commit is still held then.
TWO_PROJECT_STEPS = [step for i, rows in enumerate(PAIR_BATCHES)
                     for step in (("a", rows, True, i % 2 == 0), ("b", rows, i >= 2, True))]


def _two_project_road(path, device):
    """Per step the answer and the row programs' count, and the graphs of
    both projects where the step reads them: every step through the host on
    the "host" road."""
    db = open_db(path, device="cpu" if device == "host" else device)
    answers, graphs, taken = [], [], []
    try:
        for project in ("a", "b"):
            db.query(f"CREATE PROJECT {project}")
            with declined():
                db.query(f"USE {project} UNWIND range(0, 9) AS i CREATE (:Person {{id: i}})")
                db.query(f"USE {project} CREATE INDEX person_id FOR (n:Person) ON (n.id)")
        for project, rows, offered, read in TWO_PROJECT_STEPS:
            wait_for_publication()
            before = route_counts()
            with declined(device == "host" or not offered):
                answers.append(answer(db, f"USE {project} {PAIR}", {"rows": rows}, ordered=True))
            taken.append(counts_since(before)["row_mutation"])
            graphs.append((graph(db, "a"), graph(db, "b")) if read else None)
    finally:
        db.close()
    return answers, graphs, taken


@pytest.mark.parametrize("device", ["cpu", "metal"])
def test_pair_merges_beside_another_projects_commits_answer_on_each_road(tmp_path, device):
    """Another project's commit leaves a project's resident image as it
    was: its pair MERGEs stay on the route, answering as the host does."""
    host = _two_project_road(tmp_path / "host", "host")
    answers, graphs, taken = _two_project_road(tmp_path / device, device)
    for i, (project, _, offered, _) in enumerate(TWO_PROJECT_STEPS):
        assert answers[i] == host[0][i], f"{device}: step {i}"
        assert graphs[i] == host[1][i], f"{device}: step {i}"
        assert taken[i] == int(offered), f"{device}: step {i} ({project}) answered {taken[i]} times"
    assert host[1][1] != host[1][-1]


PAIR_CHILD = r"""
import sys
from quorvanta import EmbeddedDatabase
from quorvanta import _native_testing as testing

db = EmbeddedDatabase(sys.argv[1], load_embeddings=False, device="metal",
                      budgets={"request_timeout_ms": 600000, "startup_timeout_ms": 600000})
i = 0
while True:
    testing.wait_for_resident_publication()
    before = testing.resident_route_counts()["row_mutation"]
    # One stored pair (touched) and one new pair a statement.
    db.query("USE p UNWIND $rows AS r MATCH (a:N {i: r.a}), (b:N {i: r.b}) MERGE (a)-[k:R]->(b) "
             "ON CREATE SET k.n = r.n ON MATCH SET k.hits = r.n",
             parameters={"rows": [{"a": 0, "b": 1, "n": i}, {"a": 2 + i % 40, "b": 1000 + i, "n": i}]})
    taken = testing.resident_route_counts()["row_mutation"] - before
    db.flush()
    print(i, taken, flush=True)
    i += 1
"""


def test_device_pair_merges_survive_kill(tmp_path):
    """A child merges one stored and one new relationship a statement on
    the device and reports each once flushed; killed with SIGKILL while in
    its next MERGE, the reopened database holds every acknowledged
    relationship once, at most the one in flight beside them, and the stored
    one once."""
    path = tmp_path / "db"
    db = open_db(path, device="metal")
    try:
        db.query("CREATE PROJECT p")
        db.query("USE p UNWIND range(0, 41) AS i CREATE (:N {i: i})")
        db.query("USE p UNWIND range(1000, 1799) AS i CREATE (:N {i: i})")
        db.query("USE p MATCH (a:N {i: 0}), (b:N {i: 1}) CREATE (a)-[:R {n: -1}]->(b)")
    finally:
        db.close()
    child = subprocess.Popen([sys.executable, "-c", PAIR_CHILD, str(path)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=dict(os.environ))
    acknowledged, on_device = [], 0
    try:
        while len(acknowledged) < 40 or on_device < 5:
            line = child.stdout.readline()
            assert line, f"the child stopped merging: {child.stderr.read()}"
            i, taken = (int(x) for x in line.split())
            acknowledged.append(i)
            on_device += taken
            assert len(acknowledged) < 400
    finally:
        late = kill_reporting_child(child)
    acknowledged.extend(int(line.split()[0]) for line in late)
    db = open_db(path, device="cpu")
    try:
        rows = db.query("USE p MATCH (a:N)-[k:R]->(b:N) RETURN a.i AS a, b.i AS b, k.n AS n ORDER BY b")["rows"]
    finally:
        db.close()
    found = [(int(r[0]["value"]), int(r[1]["value"]), int(r[2]["value"])) for r in rows]
    first = len(acknowledged)
    assert acknowledged == list(range(first))
    stored = [(0, 1, -1)]
    made = [(2 + i % 40, 1000 + i, i) for i in range(first)]
    assert found in (stored + made, stored + made + [(2 + first % 40, 1000 + first, first)])


# :P nodes with id 0..9, a city for all but 9 (Oslo, Rome or Pisa by id % 3)
# and k = id % 3; two :Dup nodes of one id told apart by k; a :C of k 1;
# :I nodes whose id an index answers; a KNOWS from 0 to 1.
CLAUSE_SETUP = [
    ("UNWIND range(0, 9) AS i CREATE (:P {id: i, k: i % 3, city: CASE WHEN i = 9 THEN null "
     "ELSE ['Oslo', 'Rome', 'Pisa'][i % 3] END})", {}),
    ("CREATE (:Dup {id: 1, k: 1}), (:Dup {id: 1, k: 2})", {}),
    ("CREATE (:C {k: 1})", {}),
    ("UNWIND range(0, 4) AS i CREATE (:I {id: i})", {}),
    ("CREATE INDEX clause_i_id FOR (n:I) ON (n.id)", {}),
    ("MATCH (a:P {id: 0}), (b:P {id: 1}) CREATE (a)-[:KNOWS]->(b)", {}),
]
# (statement, parameters, answered by the CPU resident programs, answered
# by the device).
CLAUSE_MERGES = [
    # Returned columns: properties, labels, a count, an order and a page.
    ("UNWIND $ids AS id MERGE (n:P {id: id}) ON CREATE SET n:New ON MATCH SET n:Old RETURN n.id, labels(n)",
     {"ids": [1, 50, 50]}, True, True),
    ("UNWIND $ids AS id MERGE (n:P {id: id}) RETURN count(*) AS c", {"ids": [1, 2, 51]}, True, True),
    ("UNWIND $ids AS id MERGE (n:P {id: id}) RETURN n.id ORDER BY n.id DESC SKIP 1 LIMIT 2",
     {"ids": [3, 52, 0, 52]}, True, True),
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}), (b:P {id: r.b}) MERGE (a)-[k:KNOWS]-(b) "
     "RETURN startNode(k).id AS s, endNode(k).id AS e, type(k) ORDER BY s, e",
     {"rows": [{"a": 1, "b": 0}, {"a": 2, "b": 3}, {"a": 3, "b": 2}]}, True, True),
    # Node clauses alone: a MATCH (a missing node drops its row) before a
    # node MERGE, whose later rows meet what earlier ones created; two node
    # MERGEs, the second meeting stored and created nodes.
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}) MERGE (b:Q {id: r.b}) ON CREATE SET b.by = r.a RETURN a.id, b.id, b.by",
     {"rows": [{"a": 1, "b": 7}, {"a": 99, "b": 8}, {"a": 2, "b": 7}, {"a": 3, "b": 9}]}, True, True),
    ("UNWIND $rows AS r MERGE (a:P {id: r.a}) MERGE (b:Q {id: r.b}) ON MATCH SET b.seen = r.a",
     {"rows": [{"a": 1, "b": 7}, {"a": 60, "b": 61}, {"a": 60, "b": 61}, {"a": 4, "b": 9}]}, True, True),
    # Several stored matches of a MATCH each bind a row of the MERGE after it.
    ("UNWIND $ids AS id MATCH (d:Dup {id: id}) MERGE (q:Q {id: d.k}) ON MATCH SET q.dup = d.k RETURN q.id",
     {"ids": [1, 1]}, True, True),
    # A label item on the node clause the relationship ends at; one a later
    # node clause would meet by its label is the host's on the device.
    ("UNWIND $rows AS r MERGE (a:P {id: r.a}) MERGE (b:P {id: r.b}) ON CREATE SET b:Fresh "
     "MERGE (a)-[k:KNOWS]->(b) RETURN a.id, b.id, labels(b)",
     {"rows": [{"a": 0, "b": 1}, {"a": 0, "b": 70}, {"a": 0, "b": 70}]}, True, True),
    ("UNWIND $ids AS id MERGE (n:P {id: id}) ON CREATE SET n:Q MERGE (q:Q {id: id}) ON MATCH SET q.seen = id "
     "RETURN n.id, q.id, q.seen", {"ids": [5, 80, 80]}, True, True),
    # Later node clauses meet the nodes by the labels items gave them: a
    # stored node and a created one, by keys or without keys, a label the
    # catalog does not know yet, a later path's node.
    ("UNWIND $ids AS id MERGE (n:P {id: id}) ON MATCH SET n:Tagged MERGE (t:Tagged {id: id}) "
     "ON CREATE SET t.made = id ON MATCH SET t.m = id RETURN n.id, t.id, t.made, t.m", {"ids": [1, 2, 95, 95]}, True,
     True),
    ("MERGE (n:P {id: 4}) ON MATCH SET n:Lone MERGE (s:Lone) ON MATCH SET s.seen = true RETURN s.id, s.seen", {},
     True, True),
    ("UNWIND $ids AS id MERGE (n:P {id: id}) ON CREATE SET n:Single MERGE (s:Single) ON MATCH SET s.hits = id "
     "RETURN s.id, s.hits", {"ids": [96]}, True, True),
    ("UNWIND $ids AS id MERGE (n:P {id: id}) ON MATCH SET n:Owned MERGE (a:A {name: 'a'}) "
     "MERGE (a)-[:OWNS]->(o:Owned {id: id}) RETURN o.id", {"ids": [1, 2]}, True, True),
    ("UNWIND $ids AS id MATCH (a:P {id: 0}) MERGE (n:P {id: id}) ON MATCH SET n:Near "
     "MERGE (a)-[:KNOWS]->(o:Near {id: id}) RETURN o.id", {"ids": [1, 3]}, True, True),
    # Computed keys: from the rows (a row pair making one key twice), a
    # constant expression, a text; a whole float as its integer.
    ("UNWIND $rows AS r MERGE (n:P {id: r.a * 2 - r.b}) ON CREATE SET n.made = r.a RETURN n.id, n.made",
     {"rows": [{"a": 3, "b": 1}, {"a": 50, "b": 0}, {"a": 51, "b": 2}, {"a": 2.5, "b": 0}]}, True, True),
    ("MERGE (n:P {id: 1 + 2}) ON MATCH SET n.three = true", {}, True, True),
    ("UNWIND $rows AS r MERGE (c:City {name: r.city + '-' + toString(r.n)}) RETURN c.name",
     {"rows": [{"city": "Oslo", "n": 1}, {"city": "Oslo", "n": 1}, {"city": "Rome", "n": 2}]}, True, True),
    # Keys read from the node a MATCH bound, or computed from it: texts (the
    # second row meets what the first created), an integer key a row
    # computes twice, the key an index answers, and then the relationship
    # from the MATCHed node.
    ("UNWIND $rows AS r MATCH (p:P {id: r.id}) MERGE (c:City {name: p.city}) ON MATCH SET c.seen = r.id "
     "RETURN p.id, c.name", {"rows": [{"id": 0}, {"id": 3}, {"id": 1}, {"id": 77}]}, True, True),
    ("UNWIND $rows AS r MATCH (p:P {id: r.id}) MERGE (q:P {id: p.id + 100}) ON CREATE SET q.from = r.id "
     "RETURN p.id, q.id, q.from", {"rows": [{"id": 1}, {"id": 2}, {"id": 1}]}, True, True),
    ("UNWIND $rows AS r MATCH (p:P {id: r.id}) MERGE (i:I {id: p.k + r.d}) ON CREATE SET i.made = r.id "
     "ON MATCH SET i.met = r.id", {"rows": [{"id": 1, "d": 0}, {"id": 2, "d": 40}, {"id": 5, "d": 38}]}, True, True),
    ("UNWIND $rows AS r MATCH (p:P {id: r.id}) MERGE (c:City {name: p.city}) MERGE (p)-[l:LIVES]->(c) "
     "ON CREATE SET l.since = r.id", {"rows": [{"id": 4}, {"id": 4}, {"id": 5}]}, True, True),
    ("UNWIND [1, 1] AS i MATCH (d:Dup {id: i}) MERGE (c:C {k: d.k * 10}) ON CREATE SET c.new = d.k RETURN c.k, c.new",
     {}, True, True),
    # MATCHes without keys bind every node of their labels, a row each (none
    # for a label no node carries); a MATCH whose keys filter a scan of its
    # labelled nodes, before a node MERGE and a relationship.
    ("MATCH (d:Dup), (c:C) MERGE (d)-[n:NEAR]->(c) ON CREATE SET n.made = true RETURN d.k, c.k", {}, True, True),
    ("MATCH (d:Dup) MERGE (q:Q {id: d.k + 1000}) ON CREATE SET q.from = d.k RETURN q.id ORDER BY q.id", {}, True,
     True),
    ("MATCH (a:Nobody) MERGE (b:Q {id: 1}) RETURN b.id", {}, True, True),
    ("MATCH (p:P) WHERE p.id = 2 MERGE (c:City {name: p.city}) RETURN c.name", {}, True, True),
    ("UNWIND $rows AS r MATCH (p:P) WHERE p.id = r.id MERGE (t:Q {id: r.t}) MERGE (p)-[k:TAGGED]->(t) "
     "ON CREATE SET k.r = r.t", {"rows": [{"id": 3, "t": 200}, {"id": 3, "t": 200}, {"id": 99, "t": 201}]}, True,
     True),
    # One step to a node of the path's own: a stored step (P4 lives in
    # Rome since above), a new one twice (a second Oslo, met again by the
    # later row), a dropped row; written right to left; a node without
    # labels or keys; from a node a MERGE created, met again by a later
    # row. Two stored steps after MATCHes bind a row each on the CPU road
    # and are the host's on the device.
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}) MERGE (a)-[l:LIVES]->(c:City {name: r.c}) ON CREATE SET l.new = r.a "
     "ON MATCH SET c.met = r.a RETURN a.id, c.name",
     {"rows": [{"a": 4, "c": "Rome"}, {"a": 4, "c": "Oslo"}, {"a": 4, "c": "Oslo"}, {"a": 1, "c": "Rome"},
               {"a": 99, "c": "Rome"}]}, True, True),
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}) MERGE (a)<-[:FROM]-(t:Town {k: r.k}) RETURN t.k",
     {"rows": [{"a": 1, "k": 1}, {"a": 1, "k": 1}, {"a": 2, "k": 1}]}, True, True),
    ("MATCH (a:P {id: 2}) MERGE (a)-[:KNOWS]->(b) RETURN b.id", {}, True, True),
    ("UNWIND $rows AS r MERGE (a:P {id: r.a}) MERGE (a)-[:OWNS]->(x:Item {k: r.k}) RETURN a.id, x.k",
     {"rows": [{"a": 300, "k": 1}, {"a": 300, "k": 1}, {"a": 300, "k": 2}, {"a": 1, "k": 1}]}, True, True),
    ("MATCH (a:P {id: 0}) MERGE (a)-[:KNOWS]->(b) RETURN b.id ORDER BY b.id", {}, True, True),
    # Values computed after the writes, from what the clauses bound or
    # created: one failing on a row (a text plus an integer of a created
    # node's null name) is the host's on every road.
    ("UNWIND $ids AS id MERGE (n:P {id: id}) WITH n, n.id + 1 AS v RETURN v", {"ids": [1, 90]}, True, True),
    ("UNWIND $ids AS id MERGE (n:P {id: id}) WITH n, n.id * 10 AS v, n.city + '!' AS s RETURN s, v, n.id "
     "ORDER BY v DESC", {"ids": [1, 91, 91]}, True, True),
    ("MATCH (m:P {id: 1}) MERGE (n:P {id: 4}) MERGE (m)-[k:NEAR2]->(n) WITH k, m, n, m.id - n.id AS gap "
     "RETURN gap, type(k)", {}, True, True),
    ("UNWIND $ids AS id MERGE (n:P {id: id}) WITH n, n.k / 0 AS v RETURN v", {"ids": [1]}, False, False),
    # A MATCH of two keys before a relationship: a node holding the first
    # key and not the second drops its row.
    ("UNWIND $rows AS r MATCH (a:P {id: r.a, k: r.k}), (b:P {id: r.b}) MERGE (a)-[t:TWO]->(b) RETURN a.id, b.id",
     {"rows": [{"a": 1, "k": 1, "b": 2}, {"a": 2, "k": 0, "b": 3}, {"a": 5, "k": 2, "b": 6}]}, True, True),
    # Copies of a property no SET writes: a stored value the run never
    # compared, a creation's own key met again by a later row; and of one a
    # SET writes.
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}) MERGE (q:Q {id: r.q}) ON CREATE SET q.from = a.city "
     "ON MATCH SET q.again = a.city RETURN a.id, q.id ORDER BY a.id, q.id",
     {"rows": [{"a": 1, "q": 70}, {"a": 9, "q": 71}, {"a": 2, "q": 70}]}, True, True),
    ("UNWIND $names AS x MERGE (n:Named {name: x}) ON CREATE SET n.made = n.name ON MATCH SET n.met = n.name "
     "RETURN n.name", {"names": ["x", "y", "x"]}, True, True),
    ("UNWIND $ids AS id MATCH (p:P {id: id}) MERGE (s:Copied {id: id}) ON CREATE SET s.from = p.k "
     "ON MATCH SET s.seen = p.id RETURN s.id", {"ids": [1, 2, 1]}, True, True),
    ("UNWIND $ids AS id MATCH (p:P {id: id}) MERGE (s:Copied2 {id: id}) ON CREATE SET s.k = p.k "
     "ON MATCH SET s.seen = p.k RETURN s.id", {"ids": [1, 2, 1]}, True, True),
    # A column its clause's SETs write: each node's last write.
    ("UNWIND $ids AS id MERGE (s:Stated {id: id}) ON CREATE SET s.state = 'new' ON MATCH SET s.state = 'again' "
     "RETURN s.id, s.state", {"ids": [1, 2, 1]}, True, True),
    ("UNWIND $ids AS id MATCH (p:P {id: id}) MERGE (s:Stated2 {id: id}) ON MATCH SET s.state = true "
     "RETURN p.k, s.state", {"ids": [1, 1, 3]}, True, True),
    # Items valued from a node a clause before made, met again by a later
    # row; one node met from two rows, each writing its own value (the
    # last stays); label items of both branches where a later row meets
    # what an earlier one made.
    ("UNWIND $ids AS id MERGE (a:Made {id: id}) MERGE (b:Q {id: id + 500}) ON CREATE SET b.from = a.id "
     "ON MATCH SET b.again = a.id RETURN b.id, b.from, b.again", {"ids": [1, 2, 1]}, True, True),
    ("MATCH (d:Dup) MERGE (c:C {k: 1}) ON MATCH SET c.last = d.k RETURN c.last", {}, True, True),
    ("UNWIND $ids AS id MERGE (n:Twice {id: id}) ON CREATE SET n:Born ON MATCH SET n:Met RETURN n.id, labels(n)",
     {"ids": [1, 1, 2]}, True, True),
]
# Keys that fail alike on every road: read as a null from the MATCHed
# node, a computed key dividing by zero.
CLAUSE_ERRORS = [
    ("UNWIND $rows AS r MATCH (p:P {id: r.id}) MERGE (c:City {name: p.city})", {"rows": [{"id": 0}, {"id": 9}]}),
    ("UNWIND $rows AS r MERGE (n:P {id: 10 / r.z})", {"rows": [{"z": 5}, {"z": 0}]}),
]


def _clause_statements():
    return CLAUSE_MERGES[:4] + [(t, p, False, False) for t, p in CLAUSE_ERRORS] + CLAUSE_MERGES[4:]


def _clause_road(path, device):
    return _typed_road(path, device, CLAUSE_SETUP, _clause_statements())


@pytest.mark.parametrize("device", ["cpu", "metal"])
def test_clause_merges_leave_the_hosts_graph_on_each_road(tmp_path, device):
    """Returned columns, label items, node clauses without a relationship,
    MATCHes without keys or over a scan, keys computed or read from a
    MATCHed node, and one step of a path to a node of its own."""
    host = _clause_road(tmp_path / "host", "host")
    assert_writes_as_the_host(device, _clause_statements(), host, _clause_road(tmp_path / device, device),
                              CLAUSE_ERRORS)


# DELETEs after the clauses: nodes a MERGE created, one named by several
# rows; relationships named by repeated rows; a relationship and its node
# in one clause; a node two clauses delete; a DETACH of a stored node with
# relationships and of a relationship; a MATCHed node every row names; a
# node that still has a relationship, which fails alike on every road; and
# DETACHes of nodes with stored relationships and ones the statement made
# (shared by two detached nodes, a self-loop also named by its row).
DELETE_SETUP = [
    ("UNWIND range(0, 5) AS i CREATE (:P {id: i})", {}),
    ("MATCH (a:P {id: 0}), (b:P {id: 1}) CREATE (a)-[:KNOWS]->(b)", {}),
    ("MATCH (a:P {id: 4}), (b:P {id: 5}) CREATE (a)-[:KNOWS]->(b), (b)-[:KNOWS]->(a)", {}),
    ("CREATE (a:S {id: 1})-[:LINK]->(b:S {id: 2})-[:LINK]->(:S {id: 3}), (b)-[:LINK]->(b)", {}),
    ("CREATE (:Q {id: 1})-[:QK]->(:Q {id: 2}), (:Q {id: 3})-[:QK]->(:Q {id: 4}), (:Q {id: 5}), (:Q {id: 6})", {}),
]
DELETE_MERGES = [
    ("UNWIND $ids AS id MERGE (n:Gone {id: id}) DELETE n", {"ids": [1, 2, 1]}, True, True),
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}), (b:P {id: r.b}) MERGE (a)-[k:TEMP]->(b) DELETE k",
     {"rows": [{"a": 2, "b": 3}, {"a": 3, "b": 2}, {"a": 2, "b": 3}]}, True, True),
    ("UNWIND $ids AS id MATCH (a:P {id: 0}) MERGE (b:Leaf {id: id}) MERGE (a)-[k:LEAF]->(b) DELETE k, b",
     {"ids": [7, 8, 7]}, True, True),
    ("UNWIND $ids AS id MERGE (n:Twice {id: id}) DELETE n DELETE n", {"ids": [1, 2]}, True, True),
    ("MATCH (a:P {id: 2}), (b:P {id: 3}) MERGE (a)-[k:TMP2]->(b) DETACH DELETE k", {}, True, True),
    ("UNWIND $ids AS id MERGE (n:P {id: id}) DETACH DELETE n", {"ids": [4, 9]}, True, True),
    ("MATCH (a:P {id: 0}) MERGE (b:P {id: 1}) DELETE b", {}, None, None),
    ("UNWIND $ids AS id MERGE (n:P {id: id}) DELETE n", {"ids": [2, 3, 2]}, True, True),
    ("UNWIND $ids AS id MATCH (a:P {id: 5}) MERGE (b:Fresh {id: id}) DELETE a", {"ids": [1, 2]}, True, True),
    ("UNWIND $ids AS id MATCH (a:P {id: 0}) MERGE (b:P {id: id}) MERGE (a)-[k:NEW]->(b) DETACH DELETE b",
     {"ids": [1, 1, 6]}, True, True),
    ("UNWIND $ids AS id MERGE (a:Hub {id: 0}) MERGE (b:Spoke {id: id}) MERGE (a)-[:TO]->(b) "
     "MERGE (b)-[:BACK]->(a) DETACH DELETE b, a", {"ids": [1, 2, 1]}, True, True),
    ("MATCH (a:P {id: 0}) MERGE (a)-[k:SELF]->(a) DETACH DELETE k, a", {}, True, True),
    # Relationships a DELETE names before a DETACH reaches them, and stored
    # nodes sharing a relationship, a self-loop among them.
    ("UNWIND $ids AS id MERGE (a:R {id: 0}) MERGE (b:R {id: id}) MERGE (a)-[k:PAIR]->(b) DELETE k DETACH DELETE a",
     {"ids": [1, 2, 1]}, True, True),
    ("UNWIND $ids AS id MERGE (a:S {id: id}) DETACH DELETE a", {"ids": [2, 1, 2]}, True, True),
    # DELETE clauses in turn, each its relationships then its nodes: one a
    # DETACH took is missing to a later clause, a node is still connected
    # to a relationship a later clause deletes or the statement made, and
    # a relationship deleted first frees its nodes; a created node with an
    # ON CREATE item, detached with the relationship made to it.
    ("MATCH (a:Q {id: 1}) MERGE (b:Q {id: 2}) MERGE (a)-[k:QK]->(b) DETACH DELETE a DELETE k", {}, True, True),
    ("MATCH (a:Q {id: 1}) MERGE (b:Q {id: 2}) MERGE (a)-[k:QK]->(b) DELETE a DELETE k", {}, True, True),
    ("MATCH (a:Q {id: 5}) MERGE (b:Q {id: 6}) MERGE (a)-[k:MADE]->(b) DELETE a", {}, True, True),
    ("MATCH (a:Q {id: 5}) MERGE (b:Q {id: 6}) MERGE (a)-[k:MADE]->(b) DELETE k DELETE a", {}, True, True),
    ("MATCH (a:Q {id: 3}) MERGE (b:Q {id: 4}) MERGE (a)-[k:QK]->(b) DELETE k DELETE a, b", {}, True, True),
    ("UNWIND $ids AS id MERGE (x:Q {id: id}) ON CREATE SET x.made = id MERGE (y:Q {id: 6}) MERGE (x)-[k:QK]->(y) "
     "DETACH DELETE x", {"ids": [7, 8, 7]}, True, True),
]
DELETE_ERRORS = [
    ("MATCH (a:P {id: 0}) MERGE (b:P {id: 1}) DELETE b", {}),
    ("UNWIND $ids AS id MERGE (n:Twice {id: id}) DELETE n DELETE n", {"ids": [1, 2]}),
    ("MATCH (a:Q {id: 1}) MERGE (b:Q {id: 2}) MERGE (a)-[k:QK]->(b) DETACH DELETE a DELETE k", {}),
    ("MATCH (a:Q {id: 1}) MERGE (b:Q {id: 2}) MERGE (a)-[k:QK]->(b) DELETE a DELETE k", {}),
    ("MATCH (a:Q {id: 5}) MERGE (b:Q {id: 6}) MERGE (a)-[k:MADE]->(b) DELETE a", {}),
]


def _delete_road(path, device):
    return _typed_road(path, device, DELETE_SETUP, DELETE_MERGES)


@pytest.mark.parametrize("device", ["cpu", "metal"])
def test_merges_then_deletes_leave_the_hosts_graph_on_each_road(tmp_path, device):
    host = _delete_road(tmp_path / "host", "host")
    assert_writes_as_the_host(device, DELETE_MERGES, host, _delete_road(tmp_path / device, device), DELETE_ERRORS)

# Node MERGEs without keys: one stored node of the labels, none (the first
# row creates it, later rows meet it), several (a row each), a label the
# catalog does not know, no labels at all; beside other clauses: after a
# MATCH (a missing node drops its row), before a relationship MERGE, after
# a keyed MERGE whose created node it meets, after MATCHes each binding a
# row; items that compute on one clause, and one failing on a row (the
# host's error on every road).
KEYLESS_SETUP = [
    ("CREATE (:A {id: 1, name: 'a'}), (:B {name: 'b', n: 2}), (:Multi {i: 1}), (:Multi {i: 2})", {}),
    ("CREATE (:Solo:Extra {i: 3})", {}),
    ("UNWIND range(1, 4) AS i CREATE (:P {id: i})", {}),
]
KEYLESS_MERGES = [
    ("MERGE (n:B) RETURN n.name", {}, True, True),
    ("MERGE (n:Solo:Extra) ON MATCH SET n.both = 1 RETURN n.i, labels(n)", {}, True, True),
    ("UNWIND $ids AS id MERGE (n:Fresh) ON CREATE SET n.by = id ON MATCH SET n.hit = id RETURN n.by, n.hit",
     {"ids": [1, 2, 3]}, True, True),
    ("MERGE (n:Multi) ON MATCH SET n.m = 1 RETURN n.i ORDER BY n.i", {}, True, True),
    ("UNWIND $ids AS id MERGE (n:Multi) ON MATCH SET n.last = id RETURN count(*) AS c", {"ids": [1, 2]}, True, True),
    ("UNWIND $ids AS id MERGE (n:Unheard:Of) ON CREATE SET n.made = id RETURN n.made", {"ids": [5, 6]}, True, True),
    ("MERGE (n) RETURN count(*) AS c", {}, True, True),
    ("UNWIND $rows AS r MERGE (n:B) ON MATCH SET n.tenfold = n.n * 10 + r.k", {"rows": [{"k": 1}, {"k": 2}]}, True,
     True),
    ("UNWIND $rows AS r MERGE (n:Counter) ON CREATE SET n.c = r.k * 2 ON MATCH SET n.seen = r.k + 1 "
     "RETURN n.c, n.seen", {"rows": [{"k": 4}, {"k": 5}]}, True, True),
    ("UNWIND $ids AS id MATCH (p:P {id: id}) MERGE (b:Box) ON CREATE SET b.from = id ON MATCH SET b.met = id "
     "RETURN p.id, b.from, b.met", {"ids": [1, 99, 2]}, True, True),
    ("UNWIND $ids AS id MATCH (p:P {id: id}) MERGE (s:Solo) MERGE (p)-[k:IN]->(s) ON CREATE SET k.at = id "
     "RETURN p.id, s.i", {"ids": [3, 3, 4]}, True, True),
    ("UNWIND $ids AS id MERGE (q:Tag {id: id}) MERGE (t:Tag) ON MATCH SET t.hit = id RETURN q.id, t.id",
     {"ids": [7]}, True, True),
    ("MATCH (p:P) MERGE (h:Hub) MERGE (p)-[:AT]->(h) RETURN p.id ORDER BY p.id", {}, True, True),
    ("MATCH (m:Multi) MERGE (s:Solo) ON MATCH SET s.multi = m.i RETURN m.i, s.multi", {}, True, True),
    # Several stored matches after a MERGE: the host's on both roads.
    ("MERGE (a:A {id: 1}) MERGE (m:Multi) RETURN m.i", {}, False, False),
]
KEYLESS_ERRORS = [
    ("UNWIND $rows AS r MERGE (n:B) ON MATCH SET n.ratio = n.n / r.z", {"rows": [{"z": 1}, {"z": 0}]}),
]


def _keyless_statements():
    return KEYLESS_MERGES[:3] + [(t, p, False, False) for t, p in KEYLESS_ERRORS] + KEYLESS_MERGES[3:]


def _keyless_road(path, device):
    return _typed_road(path, device, KEYLESS_SETUP, _keyless_statements())


@pytest.mark.parametrize("device", ["cpu", "metal"])
def test_keyless_merges_leave_the_hosts_graph_on_each_road(tmp_path, device):
    """Node MERGEs without keys, alone and beside other clauses."""
    host = _keyless_road(tmp_path / "host", "host")
    assert_writes_as_the_host(device, _keyless_statements(), host, _keyless_road(tmp_path / device, device),
                              KEYLESS_ERRORS)


# SET items that compute beside other clauses: on a relationship MERGE
# (reading its stored key, or none on one it created), on a node MERGE after
# a MATCH, on a path's relationship and node, reading the row and every
# clause's entity (a created node holds the keys its row wrote, a computed
# one as its row computed it). One dividing by zero on a matched row fails
# on every road.
ITEM_MERGES = [
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}), (b:P {id: r.b}) MERGE (a)-[k:KNOWS]->(b) "
     "ON CREATE SET k.made = r.i * 10 ON MATCH SET k.next = k.w + r.i RETURN k.w, k.made, k.next",
     {"rows": [{"a": 0, "b": 1, "i": 1}, {"a": 1, "b": 2, "i": 2}, {"a": 6, "b": 7, "i": 3}, {"a": 6, "b": 7, "i": 4}]},
     True, True),
    ("UNWIND $rows AS r MERGE (a:P {id: r.a}) MERGE (b:P {id: r.b}) MERGE (a)-[k:KNOWS]->(b) "
     "ON CREATE SET k.sum = a.id + b.id ON MATCH SET k.diff = b.id - a.id",
     {"rows": [{"a": 0, "b": 1}, {"a": 200, "b": 201}, {"a": 200, "b": 201}, {"a": 1, "b": 200}]}, True, True),
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}) MERGE (q:Q {id: r.q}) ON CREATE SET q.from = a.id * 100 + r.q "
     "ON MATCH SET q.gap = q.id - a.id RETURN a.id, q.id, q.from, q.gap",
     {"rows": [{"a": 1, "q": 2}, {"a": 2, "q": 40}, {"a": 99, "q": 41}, {"a": 3, "q": 40}]}, True, True),
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}) MERGE (a)-[l:HAS]->(c:Q {id: r.c}) "
     "ON CREATE SET l.at = r.c * 2 ON MATCH SET l.again = c.id + a.id",
     {"rows": [{"a": 1, "c": 60}, {"a": 1, "c": 60}, {"a": 2, "c": 60}]}, True, True),
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}), (b:P {id: r.b}) MERGE (a)-[k:KNOWS {w: r.w}]->(b) "
     "ON MATCH SET k.w2 = k.w * k.w ON CREATE SET k.neg = -r.w",
     {"rows": [{"a": 3, "b": 4, "w": 34}, {"a": 8, "b": 9, "w": 5}, {"a": 8, "b": 9, "w": 5}]}, True, True),
    ("UNWIND $rows AS r MERGE (n:P {id: r.a + 1000}) ON MATCH SET n.twice = n.id * 2",
     {"rows": [{"a": 1}, {"a": 1}]}, True, True),
    ("UNWIND $rows AS r MERGE (n:P {id: r.a + 2000}) MERGE (m:Q {id: r.a}) ON CREATE SET m.from = n.id * 2",
     {"rows": [{"a": 1}, {"a": 2}]}, True, True),
    ("UNWIND $rows AS r MATCH (p:P {id: r.a}) MERGE (q:Q {id: p.id + 300}) MERGE (p)-[k:TO]->(q) "
     "ON CREATE SET k.w = q.id * 2", {"rows": [{"a": 1}, {"a": 1}, {"a": 2}]}, True, True),
    ("UNWIND $rows AS r MERGE (n:P {id: r.a + 1}) ON MATCH SET n.twice = n.id * 2 ON CREATE SET n.c = r.a * 3",
     {"rows": [{"a": 1}, {"a": 500}]}, True, True),
    # Relationship keys computed from the row or read from, or computed
    # from, the MATCHed nodes: a stored key, two stored relationships of
    # one key (a row each), a new key twice (the later row meets the
    # first's), a dropped row, a whole float as its integer, a key of one
    # pair differing by row; a key read from a node MERGE is the host's on
    # both roads. A computed key dividing by zero fails on every road.
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}), (b:P {id: r.b}) MERGE (a)-[k:KNOWS {w: r.a * 10 + r.b}]->(b) "
     "ON CREATE SET k.made = r.i ON MATCH SET k.met = r.i RETURN k.w, k.made, k.met",
     {"rows": [{"a": 0, "b": 1, "i": 0}, {"a": 3, "b": 4, "i": 1}, {"a": 2, "b": 6, "i": 2}, {"a": 2, "b": 6, "i": 3},
               {"a": 99, "b": 1, "i": 4}, {"a": 0.0, "b": 1, "i": 5}]}, True, True),
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}), (b:P {id: r.b}) MERGE (a)-[k:NEAR {d: b.id - a.id, by: a.id}]->(b) "
     "ON CREATE SET k.made = r.i RETURN k.d, k.by, k.made",
     {"rows": [{"a": 1, "b": 4, "i": 0}, {"a": 1, "b": 4, "i": 1}, {"a": 4, "b": 1, "i": 2}]}, True, True),
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}), (b:P {id: r.b}) MERGE (a)-[k:KNOWS {w: a.id * 10 + b.id}]->(b) "
     "ON CREATE SET k.made = r.i ON MATCH SET k.hit = r.i RETURN a.id, b.id, k.made, k.hit",
     {"rows": [{"a": 0, "b": 1, "i": 0}, {"a": 3, "b": 4, "i": 1}, {"a": 1, "b": 2, "i": 2}, {"a": 5, "b": 6, "i": 3},
               {"a": 5, "b": 6, "i": 4}]}, True, True),
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}), (b:P {id: r.b}) MERGE (a)-[k:KNOWS {w: a.id + r.d}]->(b) "
     "ON CREATE SET k.made = r.i RETURN k.w, k.made",
     {"rows": [{"a": 0, "b": 1, "d": 1, "i": 0}, {"a": 0, "b": 1, "d": 5, "i": 1}, {"a": 0, "b": 1, "d": 5, "i": 2},
               {"a": 0, "b": 1, "d": 1.0, "i": 3}]}, True, True),
    ("UNWIND $rows AS r MERGE (a:P {id: r.a}) MERGE (b:P {id: r.b}) MERGE (a)-[k:KNOWS {w: r.a * 10 + r.b}]->(b)",
     {"rows": [{"a": 0, "b": 1}, {"a": 400, "b": 401}, {"a": 400, "b": 401}]}, True, True),
    ("UNWIND $rows AS r MERGE (a:P {id: r.a}) MERGE (b:P {id: r.b}) MERGE (a)-[k:NEAR {by: a.id}]->(b)",
     {"rows": [{"a": 1, "b": 4}]}, False, False),
]
ITEM_ERRORS = [
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}), (b:P {id: r.b}) MERGE (a)-[k:KNOWS]->(b) ON MATCH SET k.q = k.w / r.z",
     {"rows": [{"a": 0, "b": 1, "z": 1}, {"a": 1, "b": 2, "z": 0}]}),
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}), (b:P {id: r.b}) MERGE (a)-[k:KNOWS {w: 10 / r.z}]->(b)",
     {"rows": [{"a": 0, "b": 1, "z": 10}, {"a": 1, "b": 2, "z": 0}]}),
]


def _item_statements():
    return ITEM_MERGES[:2] + [(t, p, False, False) for t, p in ITEM_ERRORS] + ITEM_MERGES[2:]


def _item_road(path, device):
    return _typed_road(path, device, PAIR_SETUP, _item_statements())


@pytest.mark.parametrize("device", ["cpu", "metal"])
def test_item_merges_leave_the_hosts_graph_on_each_road(tmp_path, device):
    """SET items that compute after several clauses and on relationships,
    and relationship keys computed or read from the MATCHed nodes."""
    host = _item_road(tmp_path / "host", "host")
    assert_writes_as_the_host(device, _item_statements(), host, _item_road(tmp_path / device, device), ITEM_ERRORS)


# SET items copying a bound entity's whole map (`n = m`, `n += m`, onto a
# relationship too): the device runs the clauses and holds each clause's
# rows to the reference's own checks, so it answers what the CPU road
# answers and leaves the host what the CPU road leaves it: a row meeting a
# key an earlier row's copy moved a node from or to, a later clause
# matching by a key a copy moved, a copy onto a node another clause made,
# a relationship whose key a copy removed met again by a later row.
COPY_SETUP = [
    ("CREATE (:M {id: 1, name: 'one', w: 2.5}), (:M {id: 2, tag: 'two'}), (:M {k: 3}), (:M {id: 4, flag: true})", {}),
    ("CREATE (:Twin {i: 1}), (:Twin {i: 2})", {}),
] + [(f"UNWIND range(1, 3) AS i CREATE (:C{n} {{id: i, old: 'p' + toString(i)}})", {}) for n in range(1, 14)] + [
    ("MATCH (a:C9 {id: 1}), (b:C9 {id: 2}) CREATE (a)-[:R {seen: 1}]->(b)", {}),
]
COPY_MERGES = [
    ("MATCH (m:M {id: 1}) MERGE (n:C1 {id: $k}) ON MATCH SET n = m RETURN n.id, n.name, n.w, n.old", {"k": 3}, True,
     True),
    ("MATCH (m:M {id: 2}) MERGE (n:C2 {id: $k}) ON CREATE SET n = m RETURN n.id, n.tag, n.old", {"k": 40}, True,
     True),
    ("MATCH (m:M {id: 4}) MERGE (n:C2 {id: 2}) ON CREATE SET n = m ON MATCH SET n += m, n.after = 1 "
     "RETURN n.id, n.flag, n.after, n.old", {}, True, True),
    ("UNWIND $rows AS r MATCH (m:M {id: r.m}) MERGE (n:C3 {id: r.k}) ON CREATE SET n = m ON MATCH SET n += m "
     "RETURN n.id, n.name, n.tag, n.old ORDER BY n.id",
     {"rows": [{"m": 1, "k": 10}, {"m": 2, "k": 3}, {"m": 4, "k": 12}]}, True, True),
    ("UNWIND $rows AS r MATCH (m:M {id: r.m}) MERGE (n:C4 {id: r.k}) ON CREATE SET n = m RETURN n.id, n.name",
     {"rows": [{"m": 2, "k": 20}, {"m": 1, "k": 2}]}, False, False),
    ("UNWIND $rows AS r MATCH (m:M {id: r.m}) MERGE (n:C5 {id: r.k}) ON CREATE SET n = m RETURN n.id, n.name",
     {"rows": [{"m": 1, "k": 21}, {"m": 2, "k": 21}]}, False, False),
    ("UNWIND $rows AS r MATCH (m:M {id: 1}) MERGE (n:C6 {id: 1}) ON MATCH SET n += m, n.hits = r "
     "RETURN n.id, n.hits, n.old", {"rows": [1, 2, 3]}, True, True),
    ("MATCH (m:M {id: 2}), (a:C9 {id: 1}), (b:C9 {id: 2}) MERGE (a)-[r:R]->(b) ON MATCH SET r = m "
     "RETURN r.tag, r.seen, r.id", {}, True, True),
    ("MATCH (m:M {id: 1}), (a:C9 {id: 1}), (b:C9 {id: 3}) MERGE (a)-[r:R]->(b) ON CREATE SET r += m "
     "RETURN r.id, r.name, r.w", {}, True, True),
    ("UNWIND $rows AS r MATCH (m:M {id: r.m}) MERGE (a:C8 {id: r.a}) MERGE (b:C8 {id: r.b}) "
     "MERGE (a)-[s:S {n: r.n}]->(b) ON CREATE SET s = m RETURN s.n, s.tag, s.flag",
     {"rows": [{"m": 2, "a": 1, "b": 2, "n": 1}, {"m": 4, "a": 2, "b": 30, "n": 2}]}, True, True),
    ("UNWIND $rows AS r MATCH (m:M {id: r.m}) MERGE (a:C8 {id: r.a}) MERGE (b:C8 {id: r.b}) "
     "MERGE (a)-[s:S2 {n: r.n}]->(b) ON CREATE SET s = m RETURN s.n, s.tag",
     {"rows": [{"m": 2, "a": 1, "b": 2, "n": 1}, {"m": 2, "a": 1, "b": 2, "n": 1}]}, False, False),
    ("MATCH (m:M {id: 1}) MERGE (n:C10 {id: 50}) ON CREATE SET n = m MERGE (x:C10 {id: 1}) RETURN n.id, x.old", {},
     False, False),
    ("MATCH (m:M {k: 3}) MERGE (n:C11 {id: 50}) ON CREATE SET n = m MERGE (x:C11 {id: 50}) RETURN n.k, n.id, x.id",
     {}, False, False),
    ("MATCH (m:M {id: 2}) MERGE (a:C13 {id: 7}) MERGE (b:C13 {id: 7}) ON MATCH SET b = m RETURN a.id, b.tag", {},
     False, False),
    ("MATCH (m:M {id: 2}) MERGE (n:Twin) ON MATCH SET n += m RETURN n.tag, n.i ORDER BY n.i", {}, True, True),
    ("UNWIND [1, 2] AS k MATCH (m:M {id: k}) MERGE (n:C12 {v: 1}) ON CREATE SET n += m ON MATCH SET n = m "
     "RETURN n.id, n.v", {}, True, True),
]


def _copy_road(path, device):
    return _typed_road(path, device, COPY_SETUP, COPY_MERGES)


@pytest.mark.parametrize("device", ["cpu", "metal"])
def test_map_copy_merges_leave_the_hosts_graph_on_each_road(tmp_path, device):
    """Items copying a whole map: each road answers or leaves to the host
    the same statements, with the host's answers and graphs."""
    host = _copy_road(tmp_path / "host", "host")
    assert_writes_as_the_host(device, COPY_MERGES, host, _copy_road(tmp_path / device, device), [])


# CREATE patterns beside node and relationship MERGEs: after the last MERGE
# (nothing meets what they made), and before a MERGE that meets the nodes
# and relationships they made, by keys, labels, type and direction, beside
# the stored ones. :P nodes with id 0..9; a KNOWS from 0 to 1.
CREATE_SETUP = [
    ("UNWIND range(0, 9) AS i CREATE (:P {id: i, name: 'p' + toString(i)})", {}),
    ("MATCH (a:P {id: 0}), (b:P {id: 1}) CREATE (a)-[:KNOWS {w: 1}]->(b)", {}),
]
CREATE_MERGES = [
    # After the MERGEs: a node and a relationship per row, rows meeting a
    # node an earlier row created; several patterns and a property left
    # out as null; after a MATCH that drops a row.
    ("UNWIND $ids AS id MERGE (n:P {id: id}) CREATE (n)-[:OWNS]->(x:Item:Box {id: id}) RETURN count(x) AS c",
     {"ids": [1, 50, 50]}, True, True),
    ("UNWIND $rows AS r MERGE (a:P {id: r.a}) MERGE (b:P {id: r.b}) "
     "CREATE (a)-[:MET {y: r.y}]->(b)<-[:SEEN]-(:Witness {y: r.y, gone: null}), (:Log {y: r.y}) RETURN a.id, b.id",
     {"rows": [{"a": 1, "b": 2, "y": 7}, {"a": 60, "b": 2, "y": 8}, {"a": 60, "b": 61, "y": 9}]}, True, True),
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}) MERGE (b:Stop {id: r.b}) CREATE (a)-[:RODE {y: r.y}]->(b) "
     "RETURN a.id, b.id", {"rows": [{"a": 1, "b": 5, "y": 1}, {"a": 99, "b": 5, "y": 2}, {"a": 2, "b": 5, "y": 3}]},
     True, True),
    ("MATCH (a:P {id: 0})-[:KNOWS]->(b) MERGE (c:Hub {id: 1}) CREATE (b)-[:AT]->(c) RETURN b.id", {}, True, True),
    # Before a relationship MERGE between the nodes they made: new, met as
    # made (by type, keys and either way without a direction), or not met
    # (another type, another key, the other way).
    ("CREATE (a:X {id: 1}) CREATE (b:X {id: 2}) MERGE (a)-[r:R]->(b) RETURN startNode(r).id, endNode(r).id", {},
     True, True),
    ("CREATE (a:X {id: 15})-[:R {w: 1}]->(b:X {id: 16}) MERGE (a)-[r:R]->(b) RETURN r.w, startNode(r).id", {},
     True, True),
    ("CREATE (a:X {id: 17})-[:R {w: 1}]->(b:X {id: 18}) MERGE (a)-[r:R {w: 1}]->(b) ON MATCH SET r.met = true "
     "RETURN r.w, r.met", {}, True, True),
    ("CREATE (a:X {id: 19})-[:R {w: 1}]->(b:X {id: 20}) MERGE (a)-[r:R {w: 2}]->(b) RETURN r.w", {}, True, True),
    ("CREATE (a:X {id: 35})-[:R]->(b:X {id: 36}) MERGE (a)-[k:K]->(b) RETURN type(k)", {}, True, True),
    ("CREATE (a:X {id: 21})<-[:R]-(b:X {id: 22}) MERGE (a)-[k:K]->(b) MERGE (a)-[j:R]->(b) RETURN type(j)", {},
     True, True),
    ("CREATE (a:X {id: 23})<-[:R]-(b:X {id: 24}) MERGE (a)-[k:R]->(b) RETURN startNode(k).id, endNode(k).id", {},
     True, True),
    ("CREATE (a:X {id: 25})<-[:R]-(b:X {id: 26}) MERGE (a)-[k:R]-(b) RETURN startNode(k).id, endNode(k).id", {},
     True, True),
    ("CREATE (a:X {id: 27}), (b:X {id: 28}) MERGE (a)-[r:R]-(b) RETURN count(*)", {}, True, True),
    ("CREATE (a:X {id: 29}) MERGE (a)-[r:SELF]->(a) RETURN startNode(r).id, endNode(r).id", {}, True, True),
    # Row by row: each row's pattern before the next, the MERGE meeting
    # what an earlier row's CREATE made (a repeated pair).
    ("UNWIND $rows AS row CREATE (a:W {id: row.a}) CREATE (b:W {id: row.b}) MERGE (b)<-[k:R]-(a) "
     "RETURN startNode(k).id, endNode(k).id", {"rows": [{"a": 1, "b": 2}, {"a": 3, "b": 4}]}, True, True),
    # A node MERGE meeting what a CREATE made: by key (a whole float as its
    # integer), without keys, beside a stored node; then the relationship.
    ("CREATE (a:X {id: 30}) MERGE (b:X {id: 30}) MERGE (a)-[r:R]->(b) RETURN endNode(r).id", {}, True, True),
    ("CREATE (a:X {id: 31.0}) MERGE (b:X {id: 31}) ON MATCH SET b.met = true RETURN b.id, b.met", {}, True, True),
    ("CREATE (a:Z) MERGE (b:Z) ON MATCH SET b.hit = 1 MERGE (a)-[r:R]->(b) RETURN count(*)", {}, True, True),
    ("UNWIND $rows AS r CREATE (:D {v: r.v}) MERGE (d:D {v: r.w}) RETURN d.v",
     {"rows": [{"v": 1, "w": 2}, {"v": 2, "w": 2}, {"v": 3, "w": 9}]}, True, True),
    ("MATCH (p:P {id: 1}) CREATE (a:X {id: 32}) MERGE (p)-[r:R]->(a) RETURN startNode(r).name, endNode(r).id", {},
     True, True),
    ("MATCH (p:P {id: 99}) CREATE (a:X {id: 33}) MERGE (p)-[r:R]->(a) RETURN count(*) AS c", {}, True, True),
    # Two relationship MERGEs, the second meeting what the first made.
    ("CREATE (a:X {id: 40}), (b:X {id: 41}) MERGE (a)-[r:R]->(b) ON CREATE SET r.made = true "
     "MERGE (a)-[s:R]->(b) ON MATCH SET s.again = true RETURN r.made, s.again, endNode(s).id", {}, True, True),
    ("UNWIND $ids AS i CREATE (a:X {id: i}) CREATE (b:Y {id: i * 10}) MERGE (a)-[r:R]->(b) MERGE (b)-[:BACK]->(a) "
     "RETURN a.id, endNode(r).id", {"ids": [50, 51]}, True, True),
    # A MERGE of a path's own node after a CREATE of its type is the host's
    # on the device; of another type, or after nodes alone, it answers.
    ("MATCH (a:P {id: 3}) CREATE (a)-[:R]->(:X {id: 34}) MERGE (a)-[k:R]->(c:X {id: 34}) RETURN c.id", {}, True,
     False),
    ("MATCH (a:P {id: 4}) CREATE (a)-[:S]->(:X {id: 36}) MERGE (a)-[k:R]->(c:X {id: 36}) RETURN c.id", {}, True,
     True),
    # Patterns before the UNWIND create once, every row binding what they
    # made: later MERGEs meet those nodes, keys from the unwound items.
    ("CREATE (a:A {id: 1}) CREATE (b:B {id: 2}) WITH a, b UNWIND ['x,y', 'z,w', 'x,q'] AS s "
     "WITH a, b, split(s, ',') AS parts MERGE (c:C {k: parts[0]}) RETURN a.id, b.id, c.k", {}, True, True),
    ("CREATE (a:A {id: 9}) WITH a UNWIND ['x,y', 'z,w', 'x,v'] AS s WITH a, split(s, ',') AS parts "
     "MERGE (c:J {k: parts[0]}) MERGE (a)-[:T]->(c) RETURN a.id, c.k", {}, True, True),
    ("CREATE (a:A {id: 1}) CREATE (b:B {id: 2}) WITH a, b UNWIND ['x,y', 'v,w', 'x,q'] AS s "
     "WITH a, b, split(s, ',') AS parts MERGE (a)-[:R]->(c:C {k: parts[0]}) RETURN count(*)", {}, True, True),
    ("CREATE (a:A {id: 3})-[:HAS]->(b:B {id: 4}) WITH a, b UNWIND ['m,n', 'o,p'] AS s "
     "WITH a, b, split(s, ',') AS parts MERGE (b)-[:R]->(c:Seen {k: parts[0]}) RETURN a.id, c.k", {}, True, True),
    ("CREATE (a:A {id: 12}) WITH a UNWIND [1, 2, 1] AS i MERGE (c:K {k: i}) ON CREATE SET c.from = a.id "
     "RETURN a.id, c.k, c.from", {}, True, True),
    ("CREATE (a:A {id: 13}) WITH a UNWIND [1, 2] AS i CREATE (b:B {i: i}) MERGE (b)-[:T]->(a) RETURN count(*)", {},
     True, True),
    ("CREATE (a:A {id: 14}) WITH a UNWIND [3, 3] AS i MERGE (a)-[:SELF {i: i}]->(a) RETURN count(*)", {}, True,
     True),
    # A path after a relationship MERGE of its type: its step would have to
    # meet the relationship that MERGE made, which the device's walk does
    # not; the host's on the device.
    ("MATCH (a:P {id: 3}), (x:P {id: 4}) MERGE (a)-[:TAGS]->(x) MERGE (a)-[:TAGS]->(b:P {id: 4}) "
     "RETURN count(*) AS n", {}, True, False),
]


def _create_road(path, device):
    return _typed_road(path, device, CREATE_SETUP, CREATE_MERGES)


@pytest.mark.parametrize("device", ["cpu", "metal"])
def test_create_beside_merges_leaves_the_hosts_graph_on_each_road(tmp_path, device):
    """CREATE patterns after the MERGEs and before the MERGEs that meet
    what they made: each road answers or leaves to the host the same
    statements, with the host's answers and graphs."""
    host = _create_road(tmp_path / "host", "host")
    assert_writes_as_the_host(device, CREATE_MERGES, host, _create_road(tmp_path / device, device), [])


# MATCHes with one relationship step before the MERGEs: to a node of the
# step's own (its labels and keys tested where the walk meets it) or
# between bound nodes, each way, of several types or keys, a row matching
# none dropped and several (after MATCHes alone) binding a row each, in
# path order. :P 1..6; KNOWS 1->2 (w 1), 1->3 (w 2), 2->3, 3->1, 4->4 (w 5),
# 4->5 (w true);
# LIKES 1->4 (w 1), 5->1; KNOWS 1->4 (w 3); a KNOWS from 1 to a :Q.
STEP_SETUP = [
    ("UNWIND range(1, 6) AS i CREATE (:P {id: i, name: 'p' + toString(i)})", {}),
    ("UNWIND [[1, 2, 1], [1, 3, 2], [2, 3, null], [3, 1, null], [4, 4, 5], [4, 5, true]] AS e "
     "MATCH (a:P {id: e[0]}), (b:P {id: e[1]}) CREATE (a)-[:KNOWS {w: e[2]}]->(b)", {}),
    ("MATCH (a:P {id: 1}), (b:P {id: 4}) CREATE (a)-[:LIKES {w: 1}]->(b)", {}),
    ("MATCH (a:P {id: 5}), (b:P {id: 1}) CREATE (a)-[:LIKES]->(b)", {}),
    ("MATCH (a:P {id: 1}), (b:P {id: 4}) CREATE (a)-[:KNOWS {w: 3}]->(b)", {}),
    ("MATCH (a:P {id: 1}) CREATE (a)-[:KNOWS]->(:Q {id: 9})", {}),
]
STEP_MERGES = [
    ("MATCH (a:P {id: 1})-[:KNOWS]->(b) MERGE (b)-[:R]->(a) RETURN count(*) AS c", {}, True, True),
    ("MATCH (a:P {id: 1})-[:KNOWS]->(b:P) MERGE (a)-[:R]->(b) RETURN b.id", {}, True, True),
    ("MATCH (a:P {id: 1})-[k:KNOWS]->(b) MERGE (b)-[:R]->(a) RETURN b.id, k.w", {}, True, True),
    ("MATCH (a:P {id: 1})-[:KNOWS {w: 2}]->(b) MERGE (a)-[:W2]->(b) RETURN b.id", {}, True, True),
    ("MATCH (a:P {id: 1})<-[:KNOWS]-(b) MERGE (a)-[:BACK]->(b) RETURN b.id", {}, True, True),
    ("MATCH (a:P {id: 1})-[:KNOWS]-(b) MERGE (a)-[:ANY]->(b) RETURN b.id ORDER BY b.id", {}, True, True),
    ("MATCH (a:P {id: 4})-[:KNOWS]-(b) MERGE (a)-[:LOOP]->(b) RETURN b.id", {}, True, True),
    ("MATCH (a:P {id: 1})-[:KNOWS|LIKES]->(b) MERGE (a)-[t:T]->(b) RETURN count(*)", {}, True, True),
    ("MATCH (a:P {id: 1})-[]-(b:P) MERGE (b)-[:SEEN]->(a) RETURN b.id ORDER BY b.id", {}, True, True),
    ("MATCH (a:P)-[:KNOWS]->(b:P {id: 3}) MERGE (b)-[:FROM]->(a) RETURN a.id, b.id", {}, True, True),
    ("MATCH (a:P {id: 1}), (b:P {id: 3}) MATCH (a)-[:KNOWS]->(b) MERGE (a)-[:PAIR]->(b) RETURN count(*)", {},
     True, True),
    ("MATCH (a:P {id: 6})-[:KNOWS]->(b) MERGE (a)-[:NONE]->(b) RETURN count(*)", {}, True, True),
    ("MATCH (a:P {id: 1})-[:NOPE]->(b) MERGE (a)-[:R]->(b) RETURN count(*)", {}, True, True),
    ("MATCH (a:P {id: 1}), (b:P {id: 4}) MATCH (a)-[k:KNOWS|LIKES]->(b) MERGE (b)-[:BACK2]->(a) "
     "RETURN type(k), k.w", {}, True, True),
    ("MATCH (a:P {id: 1}), (b:P {id: 4}) MATCH (a)-[k:KNOWS|LIKES]-(b) MERGE (b)-[:BACK3]->(a) "
     "RETURN type(k), k.w", {}, True, True),
    ("MATCH (a:P {id: 4}) MATCH (a)-[k:KNOWS]-(a) MERGE (a)-[:SEEN]->(a) RETURN k.w", {}, True, True),
    ("UNWIND $rows AS r MATCH (a:P {id: r.a})-[k:KNOWS {w: r.w}]->(b) MERGE (a)-[:M]->(b) RETURN a.id, b.id, k.w",
     {"rows": [{"a": 1, "w": 1}, {"a": 1, "w": None}, {"a": 2, "w": 1}, {"a": 1, "w": 2.0}, {"a": 4, "w": True},
               {"a": 4, "w": 1}, {"a": 1, "w": True}]}, True, True),
    ("UNWIND $rows AS r MATCH (a:P {id: r.a})-[:KNOWS]->(b) MERGE (t:Tag {id: r.n}) ON CREATE SET t.b = b.id "
     "RETURN t.id, t.b", {"rows": [{"a": 1, "n": 1}, {"a": 2, "n": 1}, {"a": 6, "n": 2}]}, True, True),
    ("MATCH (a:P {id: 1})-[:KNOWS]->(b) MERGE (b)-[:OWNS]->(c:Item {k: 1}) RETURN b.id", {}, True, True),
    ("MATCH (a:P {id: 1})-[:KNOWS]->(b) MERGE (x:Hub {id: 1}) ON CREATE SET x.by = b.id RETURN b.id, x.by", {},
     True, True),
    # A relationship MERGE before another clause: one reading its
    # relationship, one node MERGE, one of the same type the other way.
    ("MATCH (a:P {id: 1}), (b:P {id: 2}) MERGE (a)-[r:KNOWS]-(b) MERGE (b)-[s:SEEN]->(a) "
     "ON CREATE SET s.first = r.w ON MATCH SET s.last = r.w RETURN r.w, s.first, s.last", {}, True, True),
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}), (b:P {id: r.b}) MERGE (a)-[k:KNOWS]->(b) MERGE (h:Hub2 {id: r.h}) "
     "RETURN count(*)", {"rows": [{"a": 2, "b": 3, "h": 1}, {"a": 2, "b": 4, "h": 1}, {"a": 9, "b": 4, "h": 2}]},
     True, True),
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}), (b:P {id: r.b}) MERGE (a)-[k:KNOWS]->(b) MERGE (b)-[j:KNOWS]->(a) "
     "RETURN startNode(j).id", {"rows": [{"a": 5, "b": 6}, {"a": 6, "b": 5}]}, True, True),
    # Two steps, every path a work row.
    ("MATCH (a:P {id: 1})-[:KNOWS]->(b)-[:KNOWS]->(c) MERGE (a)-[:FAR]->(c) RETURN b.id, c.id", {}, True, True),
]


def _step_road(path, device):
    return _typed_road(path, device, STEP_SETUP, STEP_MERGES)


@pytest.mark.parametrize("device", ["cpu", "metal"])
def test_match_steps_before_merges_leave_the_hosts_graph_on_each_road(tmp_path, device):
    """A MATCH's relationship step before the MERGEs: each road answers or
    leaves to the host the same statements, with the host's answers and
    graphs."""
    host = _step_road(tmp_path / "host", "host")
    assert_writes_as_the_host(device, STEP_MERGES, host, _step_road(tmp_path / device, device), [])


# MATCH paths of several steps over STEP_SETUP's graph, each path a work
# row in path order.
MATCH_PATHS = [
    # Own nodes, several types, keys from the rows (a null, a whole float,
    # a Boolean), written right to left, three steps, a step of any type.
    ("MATCH (a:P {id: 4})-[:KNOWS]->(b)-[k:KNOWS|LIKES]->(c) MERGE (c)-[:R4]->(a) RETURN b.id, c.id, k.w", {},
     True, True),
    ("UNWIND $rows AS r MATCH (a:P {id: r.a})-[:KNOWS]->(b)-[k:KNOWS {w: r.w}]->(c) MERGE (a)-[:KW]->(c) "
     "RETURN a.id, b.id, c.id, k.w",
     {"rows": [{"a": 1, "w": 5}, {"a": 1, "w": None}, {"a": 1, "w": 5.0}, {"a": 4, "w": True}, {"a": 2, "w": 1},
               {"a": 9, "w": 1}]}, True, True),
    ("MATCH (c:P {id: 3})<-[j:KNOWS]-(b)<-[:KNOWS]-(a) MERGE (a)-[:R5]->(c) RETURN a.id, b.id, j.w", {}, True, True),
    ("MATCH (a:P {id: 1})-[:KNOWS]->(b)-[:KNOWS]->(c)-[:KNOWS]->(d) MERGE (d)-[:R7]->(a) RETURN b.id, c.id, d.id",
     {}, True, True),
    ("MATCH (a:P {id: 1})-[:LIKES]->(b)-[x]->(c) MERGE (c)-[:R8]->(a) RETURN type(x), c.id", {}, True, True),
    # To a bound node: one bound before, the walk's own start; the path's
    # node of labels and keys, of a label the catalog does not know.
    ("MATCH (a:P {id: 1}), (c:P {id: 3}) MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(c) MERGE (a)-[:R6]->(c) RETURN b.id",
     {}, True, True),
    ("MATCH (a:P {id: 1})-[k:KNOWS]->(b)-[j:KNOWS]->(a) MERGE (b)-[:BACK9]->(a) RETURN b.id, k.w, j.w", {}, True,
     True),
    ("MATCH (a:P {id: 1})-[:KNOWS]->(b:P {id: 3})-[:KNOWS]->(c:P) MERGE (c)-[:R10]->(b) RETURN c.id", {}, True, True),
    ("MATCH (a:P {id: 1})-[:KNOWS]->(b)-[:KNOWS]->(c:Nope) MERGE (c)-[:R11]->(b) RETURN count(*)", {}, True, True),
    # Without a direction: one path (no relationship taken twice); several
    # are the host's on both roads.
    ("MATCH (a:P {id: 5})-[:LIKES]-(b)-[:LIKES]-(c) MERGE (a)-[:U1]->(c) RETURN b.id, c.id", {}, True, True),
    ("MATCH (a:P {id: 2})-[:KNOWS]-(b)-[:KNOWS]-(c) MERGE (a)-[:U2]->(c) RETURN c.id", {}, False, False),
    # A later clause reading the path's node.
    ("MATCH (a:P {id: 1})-[:KNOWS]->(b)-[:KNOWS]->(c) MERGE (x:Hub3 {id: 1}) ON CREATE SET x.by = c.id "
     "RETURN c.id, x.by", {}, True, True),
]


def _match_path_road(path, device):
    return _typed_road(path, device, STEP_SETUP, MATCH_PATHS)


@pytest.mark.parametrize("device", ["cpu", "metal"])
def test_match_paths_before_merges_leave_the_hosts_graph_on_each_road(tmp_path, device):
    """A MATCH path of several steps before the MERGEs: each road answers
    or leaves to the host the same statements, with the host's answers and
    graphs."""
    host = _match_path_road(tmp_path / "host", "host")
    assert_writes_as_the_host(device, MATCH_PATHS, host, _match_path_road(tmp_path / device, device), [])


# Items reading a key of a node an earlier row created, the key read from
# a MATCHed node or computed: each reads the value as the creating row
# wrote it (a float stays one).
CREATED_KEYS = [
    ("UNWIND $rows AS r MATCH (m:P) WHERE m.id = r.a MERGE (f:Fh {id: m.id * 1.0}) ON MATCH SET f.h = f.id / 4 "
     "RETURN f.id, f.h", {"rows": [{"a": 2}, {"a": 2}, {"a": 3}, {"a": 9}]}, True, True),
    ("UNWIND $rows AS r MATCH (m:P {id: r.a}) MERGE (f:Fe {id: m.id}) ON MATCH SET f.h = f.id * 10 "
     "RETURN f.id, f.h", {"rows": [{"a": 2}, {"a": 3}, {"a": 2}]}, True, True),
    ("UNWIND $rows AS r MATCH (m:P {id: r.a}) MERGE (f:Fi {id: m.id + r.b}) ON MATCH SET f.h = f.id % 3 "
     "RETURN f.id, f.h", {"rows": [{"a": 2, "b": 3}, {"a": 4, "b": 1}, {"a": 1, "b": 1}]}, True, True),
    # A float key's product past the integers is a float, no overflow.
    ("UNWIND [2, 2] AS a MATCH (m:P {id: a}) MERGE (f:Fo {id: m.id * 1.0}) "
     "ON MATCH SET f.h = f.id * 9223372036854775807 RETURN f.h", {}, True, True),
]


def _created_keys_road(path, device):
    return _typed_road(path, device, STEP_SETUP, CREATED_KEYS)


@pytest.mark.parametrize("device", ["cpu", "metal"])
def test_items_reading_created_keys_leave_the_hosts_graph_on_each_road(tmp_path, device):
    """An item reading a computed key of a node an earlier row created:
    each road answers the same statements, with the host's answers and
    graphs."""
    host = _created_keys_road(tmp_path / "host", "host")
    assert_writes_as_the_host(device, CREATED_KEYS, host, _created_keys_road(tmp_path / device, device), [])


# Persons 1-4; tags 1, 2 and two of id 3; TAGS 1->P1, 2->P1, both 3s->P4;
# OTHER 1->P2; a TAGS from P3 to tag 1; a SELF loop at tag 2; HOLDS P3->A;
# a Holder; STEPs of w 0 and 1 from P2 to two Stops of id 1; ROAD P1->P2,
# TRAIL P2->P3, two ROADs P1->P3.
OWN_SETUP = [
    ("UNWIND range(1, 4) AS i CREATE (:Person {id: i})", {}),
    ("UNWIND [1, 2, 3, 3] AS i CREATE (:Tag {id: i})", {}),
    ("UNWIND [[1, 1], [2, 1], [3, 4]] AS e MATCH (t:Tag {id: e[0]}), (p:Person {id: e[1]}) CREATE (t)-[:TAGS]->(p)",
     {}),
    ("MATCH (t:Tag {id: 1}), (p:Person {id: 2}) CREATE (t)-[:OTHER]->(p)", {}),
    ("MATCH (t:Tag {id: 1}), (p:Person {id: 3}) CREATE (p)-[:TAGS]->(t)", {}),
    ("MATCH (t:Tag {id: 2}) CREATE (t)-[:SELF]->(t)", {}),
    ("MATCH (p:Person {id: 3}) CREATE (p)-[:HOLDS]->(:A {name: 'a'}), (:Holder {id: 7})", {}),
    ("MATCH (p:Person {id: 2}) CREATE (p)-[:STEP {w: 0}]->(:Stop {id: 1}), (p)-[:STEP {w: 1}]->(:Stop {id: 1})", {}),
    ("MATCH (a:Person {id: 1}), (b:Person {id: 2}), (c:Person {id: 3}) "
     "CREATE (a)-[:ROAD]->(b), (b)-[:TRAIL]->(c), (a)-[:ROAD]->(c), (a)-[:ROAD]->(c)", {}),
]
OWN_MERGES = [
    # A path after a relationship MERGE of its type that made the path's
    # step: the host's on the device.
    ("MATCH (a:Person {id: 1}), (x:Tag {id: 2}) MERGE (a)-[:TAGS]->(x) MERGE (a)-[:TAGS]->(b:Tag {id: 2}) "
     "RETURN count(*) AS n", {}, True, False),
    # Without a direction: met either way, made on an earlier row, new; a
    # loop met once; several paths.
    ("UNWIND $rows AS r MATCH (a:Person {id: r.p}) MERGE (a)-[k:TAGS]-(t:Tag {id: r.t}) ON MATCH SET k.u = r.t "
     "RETURN t.id, startNode(k).id, k.u",
     {"rows": [{"p": 1, "t": 1}, {"p": 3, "t": 1}, {"p": 2, "t": 1}, {"p": 2, "t": 1}, {"p": 1, "t": 9}]}, True, True),
    ("MATCH (a:Tag {id: 2}) MERGE (a)-[k:SELF]-(t:Tag {id: 2}) ON MATCH SET k.u = true RETURN k.u", {}, True, True),
    ("MATCH (a:Person {id: 1}) MERGE (a)-[:TAGS]-(t:Tag) RETURN t.id", {}, None, False),
    # Met, a tag without the step, the one an earlier row made, a step the
    # wrong way round, a new tag, a person no MATCH finds.
    ("UNWIND $rows AS r MATCH (a:Person {id: r.p}) MERGE (t:Tag {id: r.t})-[:TAGS]->(a) "
     "ON CREATE SET t.made = r.p ON MATCH SET t.seen = r.p RETURN t.id, t.made, t.seen",
     {"rows": [{"p": 1, "t": 1}, {"p": 2, "t": 1}, {"p": 2, "t": 1}, {"p": 3, "t": 1}, {"p": 1, "t": 9},
               {"p": 9, "t": 1}]}, True, True),
    # Written right to left: the walk is the other way.
    ("UNWIND $rows AS r MATCH (a:Person {id: r.p}) MERGE (t:Tag {id: r.t})<-[k:TAGS]-(a) "
     "ON MATCH SET k.hit = r.t RETURN t.id, k.hit, startNode(k).id",
     {"rows": [{"p": 3, "t": 1}, {"p": 3, "t": 2}, {"p": 3, "t": 2}, {"p": 1, "t": 1}]}, True, True),
    # A second key no stored tag holds; a label and a type the catalog
    # does not know; a key computed from the MATCHed node; a loop.
    ("MATCH (a:Person {id: 1}) MERGE (t:Tag {id: 1, name: 'x'})-[:TAGS]->(a) RETURN t.name", {}, True, True),
    ("MATCH (a:Person {id: 1}) MERGE (t:Nope {id: 1})-[:TAGS]->(a) RETURN t.id", {}, True, True),
    ("MATCH (a:Person {id: 1}) MERGE (t:Tag {id: 1})-[:NEWTYPE]->(a) RETURN t.id", {}, True, True),
    ("MATCH (a:Person {id: 2}) MERGE (t:Tag {id: a.id - 1})-[k:OTHER]->(a) ON MATCH SET k.seen = true "
     "RETURN t.id, k.seen", {}, True, True),
    ("MATCH (a:Tag {id: 2}) MERGE (t:Tag {id: 2})-[k:SELF]->(a) ON MATCH SET k.twice = true RETURN k.twice", {},
     True, True),
    # Stored nodes a label item labelled meet the path's node.
    ("UNWIND $ids AS id MERGE (n:Person {id: id}) ON MATCH SET n:Holder MERGE (a:A {name: 'a'}) "
     "MERGE (o:Holder {id: id})-[:HOLDS]->(a) RETURN o.id", {"ids": [3, 2, 2]}, True, True),
    # Several paths after MATCHes: a work row each, in path order, beside
    # a row making one and a row meeting what it made.
    ("UNWIND $rows AS r MATCH (a:Person {id: r.p}) MERGE (t:Tag {id: r.t})-[k:TAGS]->(a) ON MATCH SET k.n = r.n "
     "RETURN t.id, k.n", {"rows": [{"p": 4, "t": 3, "n": 1}, {"p": 1, "t": 5, "n": 2}, {"p": 1, "t": 5, "n": 3}]},
     True, True),
    ("MATCH (a:Person {id: 1}) MERGE (a)<-[k:TAGS]-(t) ON MATCH SET k.seen = t.id RETURN t.id, k.seen", {}, True,
     True),
    # Keys on the step: each met, new, made on an earlier row, of another
    # kind; computed from the bound node.
    ("UNWIND $rows AS r MATCH (a:Person {id: r.p}) MERGE (a)-[k:STEP {w: r.w}]->(b:Stop {id: r.s}) "
     "ON MATCH SET k.hit = r.w RETURN b.id, k.w, k.hit",
     {"rows": [{"p": 2, "w": 0, "s": 1}, {"p": 2, "w": 1, "s": 1}, {"p": 2, "w": 2, "s": 1}, {"p": 2, "w": 2, "s": 1},
               {"p": 2, "w": "x", "s": 1}]}, True, True),
    ("MATCH (a:Person {id: 2}) MERGE (a)-[k:STEP {w: a.id % 2}]->(b:Stop {id: a.id / 2}) ON MATCH SET k.c = true "
     "RETURN b.id, k.w, k.c", {}, True, True),
    # Paths of steps between bound nodes: met, new, made on an earlier row,
    # half met; one relationship never taken twice (two paths then, a
    # work row each); after node MERGEs; a step without a direction.
    ("UNWIND $rows AS r MATCH (a:Person {id: r.a}), (b:Person {id: r.b}), (c:Person {id: r.c}) "
     "MERGE (a)-[x:ROAD]->(b)-[y:TRAIL]->(c) ON CREATE SET x.m = r.n ON MATCH SET y.h = r.n RETURN x.m, y.h",
     {"rows": [{"a": 1, "b": 2, "c": 3, "n": 1}, {"a": 2, "b": 1, "c": 3, "n": 2}, {"a": 2, "b": 1, "c": 3, "n": 3},
               {"a": 1, "b": 2, "c": 4, "n": 4}]}, True, True),
    ("MATCH (a:Person {id: 1}), (b:Person {id: 2}) MERGE (a)-[x:ROAD]->(b)<-[y:ROAD]-(a) "
     "ON MATCH SET x.first = true RETURN x.m, y.m, x.first, y.first", {}, True, True),
    ("MATCH (a:Person {id: 1}), (c:Person {id: 3}) MERGE (a)-[x:ROAD]->(c)-[y:BACK]->(a) RETURN count(*) AS n", {},
     True, True),
    ("MATCH (a:Person {id: 1}), (c:Person {id: 3}) MERGE (a)-[x:ROAD]->(c)<-[y:ROAD]-(a) RETURN count(*) AS n", {},
     True, True),
    ("UNWIND $rows AS r MERGE (a:Person {id: r.a}) MERGE (b:Person {id: r.b}) MERGE (c:Person {id: r.c}) "
     "MERGE (a)-[x:ROAD]->(b)-[y:TRAIL]->(c) RETURN x.m",
     {"rows": [{"a": 2, "b": 1, "c": 3}, {"a": 5, "b": 6, "c": 7}, {"a": 5, "b": 6, "c": 7}]}, True, True),
    ("MATCH (a:Person {id: 1}), (b:Person {id: 2}) MERGE (a)-[:ROAD]-(b)-[:TRAIL]->(a) RETURN count(*) AS n", {},
     None, False),
    # After a relationship MERGE of the path's type its walk would have to
    # meet what that made (either way round; the first statement has one).
    ("MATCH (a:Person {id: 2}), (b:Tag {id: 2}) MERGE (b)-[:TAGS]->(a) MERGE (t:Tag {id: 2})-[:TAGS]->(a) "
     "RETURN t.id", {}, None, False),
    # Written from its own node without keys: every node of its labels a
    # candidate (stored, given by an earlier clause's label item, made by
    # an earlier row), without labels every node, a label the catalog does
    # not know.
    ("UNWIND $ids AS id MATCH (a:A {name: 'a'}) MERGE (h:Holder)-[k:HOLDS]->(a) ON CREATE SET h.made = id "
     "ON MATCH SET k.hit = id RETURN h.id, h.made, k.hit", {"ids": [1, 2]}, True, True),
    ("UNWIND $ids AS id MERGE (n:Person {id: id}) ON MATCH SET n:Owner MERGE (a:A {name: 'a'}) "
     "MERGE (o:Owner)-[:HOLDS]->(a) ON CREATE SET o.made = id RETURN o.id, o.made", {"ids": [3, 3, 8]}, True,
     True),
    ("MATCH (a:A {name: 'a'}) MERGE (o)-[k:HOLDS]->(a) ON MATCH SET k.any = true RETURN k.any", {}, True, True),
    ("MATCH (a:A {name: 'a'}) MERGE (o:Nope2)-[:HOLDS]->(a) ON CREATE SET o.made = 1 RETURN o.made", {}, True,
     True),
]


# MERGE paths of nodes of their own beyond one step (OWN_SETUP's graph).
GENERAL_PATHS = [
    # A node of its own between bound ones: met; of keys from the rows, made
    # and met by later rows, either way round, a loop back to the start.
    ("MATCH (a:Person {id: 1}), (c:Person {id: 3}) MERGE (a)-[x:ROAD]->(b)-[y:TRAIL]->(c) RETURN b.id", {},
     True, True),
    ("UNWIND $rows AS r MATCH (a:Person {id: r.a}), (c:Person {id: r.c}) "
     "MERGE (a)-[:PAIR]->(b:Mid {k: r.k})-[:PAIR]->(c) "
     "ON CREATE SET b.made = r.n ON MATCH SET b.seen = r.n RETURN b.k, b.made, b.seen",
     {"rows": [{"a": 1, "c": 3, "k": 1, "n": 1}, {"a": 1, "c": 3, "k": 1, "n": 2}, {"a": 1, "c": 3, "k": 2, "n": 3},
               {"a": 3, "c": 1, "k": 1, "n": 4}, {"a": 1, "c": 1, "k": 1, "n": 5},
               {"a": 1, "c": 1, "k": 1, "n": 6}]}, True, True),
    ("UNWIND [1, 2] AS i MATCH (a:Person {id: 2}) MERGE (a)-[k:LOOP2]->(b)-[l:LOOP2]->(a) ON MATCH SET k.n = i "
     "RETURN k.n, l.n", {}, True, True),
    ("UNWIND [1, 2] AS i MATCH (a:Person {id: 2}) MERGE (a)-[k:STEP]->(b)-[:NEXT]->(c:Stop2 {id: 1}) "
     "ON MATCH SET c.n = i RETURN b.id, c.id, c.n", {}, True, True),
    # From its own node to another: made and met by later rows, then met
    # stored (a key each row asks on the step).
    ("UNWIND $rows AS r MERGE (c:Country {code: r.c})-[:HAS]->(s:State {code: r.s}) RETURN c.code, s.code",
     {"rows": [{"c": "a", "s": "x"}, {"c": "a", "s": "x"}, {"c": "a", "s": "y"}, {"c": "b", "s": "x"}]},
     True, True),
    ("UNWIND $rows AS r MERGE (c:Country {code: r.c})-[k:HAS]->(s:State {code: r.s}) ON MATCH SET k.hit = r.n "
     "RETURN c.code, s.code, k.hit",
     {"rows": [{"c": "b", "s": "x", "n": 1}, {"c": "b", "s": "z", "n": 2}, {"c": "b", "s": "z", "n": 3}]},
     True, True),
    # A node of its own with a key between bound ones, the second step
    # written right to left: made, met, met stored.
    ("UNWIND [1, 2] AS i MATCH (a:Person {id: 3}) MATCH (b:Person {id: 4}) "
     "MERGE (a)-[k:R]->(c:X {id: 32})<-[j:S]-(b) RETURN startNode(j).id, endNode(j).id, startNode(k).id, c.id",
     {}, True, True),
    ("MATCH (a:Person {id: 3}) MATCH (b:Person {id: 4}) MERGE (a)-[k:R]->(c:X {id: 32})<-[j:S]-(b) "
     "ON MATCH SET c.again = true RETURN c.again", {}, True, True),
    # Several paths after MATCHes: a work row each, in path order; without
    # a direction, or after a node MERGE, the host's on both roads.
    ("MATCH (p:Person {id: 2}) MERGE (p)-[k:STEP]->(s:Stop {id: 1})<-[j:STEP]-(p) RETURN k.w, j.w", {}, True, True),
    ("MATCH (p:Person {id: 2}) MERGE (p)-[k:STEP]-(s:Stop {id: 1})-[j:STEP]-(p) RETURN k.w, j.w", {}, False, False),
    ("MERGE (p:Person {id: 2}) MERGE (p)-[k:STEP]->(s:Stop {id: 1})<-[j:STEP]-(p) RETURN k.w, j.w", {}, False, False),
    # Keys on the steps, from the rows; without a direction.
    ("UNWIND $rows AS r MATCH (p:Person {id: 2}) "
     "MERGE (p)-[k:STEP {w: r.w}]->(s:Stop {id: 1})-[:NEXT {n: r.n}]->(t:Stop3) RETURN k.w, t.id",
     {"rows": [{"w": 0, "n": 1}, {"w": 0, "n": 1}, {"w": 0, "n": 2}, {"w": 1, "n": 1}, {"w": 5, "n": 1}]},
     True, True),
    ("UNWIND $rows AS r MATCH (a:Person {id: r.a}) MERGE (a)-[:ROAD]-(b)-[:ROAD]-(c:Person {id: r.c}) RETURN b.id",
     {"rows": [{"a": 2, "c": 3}, {"a": 4, "c": 1}, {"a": 4, "c": 1}]}, False, False),
    ("UNWIND [1, 2] AS i MATCH (a:Person {id: 4}), (c:Person {id: 1}) MERGE (a)-[k:U3]-(b)-[:U3]-(c) "
     "ON MATCH SET k.n = i RETURN k.n", {}, True, True),
    # A path before later clauses, which meet what it made: its node by
    # the label an item gave it (stored, made, made and met again), a
    # relationship from the node it made, an item reading its node.
    ("MATCH (a:A {name: 'a'}), (p:Person {id: 2}) CREATE (a)-[:OWNS]->(p)", {}, None, None),
    ("UNWIND $ids AS id MATCH (a:A {name: 'a'}) MERGE (a)-[:OWNS]->(p:Person {id: id}) ON MATCH SET p:Kept "
     "ON CREATE SET p:Kept, p.made = id MERGE (k:Kept {id: id}) ON MATCH SET k.hit = id RETURN k.id, k.made, k.hit",
     {"ids": [2, 1, 9, 9]}, True, True),
    ("UNWIND [1, 2] AS i MATCH (a:Person {id: 2}) MERGE (a)-[:STEP]->(s:Stop {id: 9}) MERGE (s)-[k:BACKTO]->(a) "
     "ON MATCH SET k.n = i RETURN k.n", {}, True, True),
    ("MATCH (a:Person {id: 1}), (c:Person {id: 3}) MERGE (a)-[:ROAD]->(b)-[:TRAIL]->(c) MERGE (h:Hub9 {id: 1}) "
     "ON CREATE SET h.b = b.id RETURN h.b", {}, True, True),
    # A later relationship clause of the path's type: the host's on the
    # device.
    ("UNWIND [1, 2] AS i MATCH (a:Person {id: 2}) MERGE (a)-[:STEP]->(s:Stop {id: 8}) MERGE (s)-[k:STEP]->(a) "
     "RETURN count(*)", {}, True, False),
]


def _path_road(path, device):
    return _typed_road(path, device, OWN_SETUP, OWN_MERGES)


@pytest.mark.parametrize("device", ["cpu", "metal"])
def test_path_steps_leave_the_hosts_graph_on_each_road(tmp_path, device):
    """A path MERGE written from its own node to a bound one, or without a
    direction: each road
    answers or leaves to the host the same statements, with the host's
    answers and graphs."""
    host = _path_road(tmp_path / "host", "host")
    assert_writes_as_the_host(device, OWN_MERGES, host, _path_road(tmp_path / device, device), [])


def _general_road(path, device):
    return _typed_road(path, device, OWN_SETUP, GENERAL_PATHS)


@pytest.mark.parametrize("device", ["cpu", "metal"])
def test_paths_of_own_nodes_leave_the_hosts_graph_on_each_road(tmp_path, device):
    """A MERGE path with nodes of its own in the middle or at both ends:
    each road answers or leaves to the host the same statements, with the
    host's answers and graphs."""
    host = _general_road(tmp_path / "host", "host")
    assert_writes_as_the_host(device, GENERAL_PATHS, host, _general_road(tmp_path / device, device), [])

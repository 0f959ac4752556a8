"""DELETE on the three roads: the host interpreter (the resident route
declined), the CPU resident programs (device="cpu") and the device programs
(device="metal") give the same answers, counters and errors and leave the
same graph after each statement, and the same graph again after a reopen.
The device answers the DELETE and DETACH DELETE of a node scan's rows under
integer filters; the rest is left to the host when the device is chosen."""

import os
import subprocess
import sys

import pytest

from conftest import kill_reporting_child, open_db
from resident_writes import assert_writes_as_the_host, writes_on_a_road

PROJECT = "demo"
INT64_MIN = -9223372036854775808

# Nodes :L with id 0..39 (k: id, null every seventh, INT64_MIN for id 13),
# a chain and a ring of relationships among them with a self-loop and a
# relationship both of whose ends are deleted together; isolated :Iso
# nodes; :F nodes whose x holds integers and floats.
SETUP = [
    ("UNWIND range(0, 39) AS i CREATE (:L {id: i, k: CASE WHEN i % 7 = 3 THEN null "
     "WHEN i = 13 THEN $min ELSE i END})", {"min": INT64_MIN}),
    ("MATCH (a:L), (b:L) WHERE b.id = a.id + 1 AND a.id % 3 = 0 CREATE (a)-[:R {w: a.id}]->(b)", {}),
    ("MATCH (a:L), (b:L) WHERE a.id % 5 = 0 AND b.id = (a.id + 10) % 40 CREATE (a)-[:S]->(b)", {}),
    ("MATCH (a:L {id: 20}) CREATE (a)-[:LOOP]->(a)", {}),
    ("UNWIND range(0, 5) AS i CREATE (:Iso {id: i, k: i * 2})", {}),
    ("UNWIND range(0, 5) AS i CREATE (:F {id: i, x: CASE WHEN i % 2 = 0 THEN i ELSE i + 0.5 END})", {}),
    ("CREATE (:M {v: $min}), (:M {v: -7}), (:M {v: 7}), (:M)", {"min": INT64_MIN}),
]

# (statement, parameters, answered by the CPU resident programs, answered
# by the device).
DELETES = [
    # DETACH DELETE under a modulo filter: the relationships of deleted
    # nodes, one of them shared by two deleted nodes, go with them.
    ("MATCH (n:L) WHERE n.id % 10 = 0 DETACH DELETE n", {}, True, True),
    # The remainder takes the dividend's sign, and INT64_MIN % -1 is 0.
    ("MATCH (n:M) WHERE n.v % -1 = 0 DETACH DELETE n", {}, True, True),
    # A disjunction over a remainder (of INT64_MIN too): the device's
    # selection computes the remainder in its filter.
    ("MATCH (n:L) WHERE n.k % 3 = -1 OR n.k = 1 DETACH DELETE n", {}, True, True),
    ("MATCH (n:L) WHERE n.k % 4 = 1 AND n.id > 20 DETACH DELETE n", {}, True, True),
    # A null property never passes; INT64_MIN passes a comparison.
    ("MATCH (n:L) WHERE n.k < 0 DETACH DELETE n", {}, True, True),
    # Plain DELETE of nodes without relationships, and of none at all.
    ("MATCH (n:Iso) WHERE n.k >= 4 DELETE n", {}, True, True),
    ("MATCH (n:Iso) WHERE n.k > 100 DELETE n", {}, True, True),
    ("MATCH (n:Nobody) DETACH DELETE n", {}, True, True),
    # A test of a property of mixed kinds is the host's.
    ("MATCH (n:F) WHERE n.x >= 2 DELETE n", {}, False, False),
    # An OPTIONAL selection binds null; a count after the DELETE reads on:
    # the device leaves both to the host.
    ("OPTIONAL MATCH (n:Nobody) DELETE n", {}, True, False),
    ("MATCH (n:Iso) DETACH DELETE n RETURN count(*) AS c", {}, True, False),
    # A relationship delete walks a hop: the device leaves it to the host.
    ("MATCH (a:L)-[r:R]->(b:L) WHERE a.id = 3 DELETE r", {}, True, False),
    ("MATCH (n:L) DETACH DELETE n", {}, True, True),
]
# Deletes that fail alike on every road, leaving the graph as it was: a
# node deleted without DETACH that keeps a relationship.
ERRORS = [
    ("MATCH (n:L) WHERE n.id = 21 DELETE n", {}),
    ("MATCH (n:L) WHERE n.id % 2 = 1 DELETE n", {}),
]
# Where the errors run: after the first statements, while :L still has
# relationships.
ERRORS_AT = 3


def _statements():
    out = [(t, p, c, m) for t, p, c, m in DELETES[:ERRORS_AT]]
    out += [(t, p, False, False) for t, p in ERRORS]
    out += [(t, p, c, m) for t, p, c, m in DELETES[ERRORS_AT:]]
    return out


def _road(path, device):
    """Per statement the answer, the graph after it and what the resident
    DELETE answered, then the graph after a reopen."""
    statements = [(text, params) for text, params, _, _ in _statements()]
    answers, graphs, reopened, taken = writes_on_a_road(path, device, PROJECT, SETUP, statements)
    return answers, graphs, reopened, [t["delete"] for t in taken]


@pytest.fixture(scope="module")
def host(tmp_path_factory):
    return _road(tmp_path_factory.mktemp("host") / "db", "host")


@pytest.mark.parametrize("device", ["cpu", "metal"])
def test_deletes_leave_the_hosts_graph_on_each_road(tmp_path, host, device):
    assert_writes_as_the_host(device, _statements(), host, _road(tmp_path / "db", device), ERRORS)

CHILD = r"""
import sys
from quorvanta import EmbeddedDatabase
from quorvanta import _native_testing as testing

db = EmbeddedDatabase(sys.argv[1], load_embeddings=False, device="metal",
                      budgets={"request_timeout_ms": 600000, "startup_timeout_ms": 600000})
i = 0
while True:
    testing.wait_for_resident_publication()
    before = testing.resident_route_counts()["delete"]
    db.query("USE p MATCH (n:N) WHERE n.i = $i DETACH DELETE n", parameters={"i": i})
    taken = testing.resident_route_counts()["delete"] - before
    # Reported once durable: flush returns when every answered write is.
    db.flush()
    print(i, taken, flush=True)
    i += 1
"""


def test_device_deletes_survive_kill(tmp_path):
    """A child deletes one node (and its relationship) a statement on the
    device and reports each once flushed; killed with SIGKILL while in its
    next delete, the reopened database lacks every acknowledged node and
    relationship, and holds every other node whole but at most the one in
    flight."""
    path = tmp_path / "db"
    total = 400
    db = open_db(path, device="metal")
    try:
        db.query("CREATE PROJECT p")
        db.query("USE p UNWIND range(0, $n - 1) AS i CREATE (:N {i: i, name: 'n' + toString(i)})",
                 parameters={"n": total})
        db.query("USE p MATCH (a:N), (b:N) WHERE b.i = a.i + 1 CREATE (a)-[:NEXT]->(b)")
    finally:
        db.close()
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(path)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=dict(os.environ))
    acknowledged, on_device = [], 0
    try:
        while len(acknowledged) < 40 or on_device < 5:
            line = child.stdout.readline()
            assert line, f"the child stopped deleting: {child.stderr.read()}"
            i, taken = (int(x) for x in line.split())
            acknowledged.append(i)
            on_device += taken
            assert len(acknowledged) < total
    finally:
        late = kill_reporting_child(child)
    acknowledged.extend(int(line.split()[0]) for line in late)
    db = open_db(path, device="cpu")
    try:
        rows = db.query("USE p MATCH (n:N) RETURN n.i AS i, n.name AS name ORDER BY i")["rows"]
        edges = db.query("USE p MATCH (a:N)-[:NEXT]->(b:N) RETURN a.i AS a, b.i AS b ORDER BY a")["rows"]
    finally:
        db.close()
    found = [(int(r[0]["value"]), r[1]["value"]) for r in rows]
    ids = [f[0] for f in found]
    first = len(acknowledged)
    assert acknowledged == list(range(first))
    # Every acknowledged node is gone; the one in flight may be too.
    assert ids in (list(range(first, total)), list(range(first + 1, total)))
    assert all(name == f"n{i}" for i, name in found)
    assert [(int(a["value"]), int(b["value"])) for a, b in edges] == [(i, i + 1) for i in ids[:-1]]

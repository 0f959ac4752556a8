"""Writes on the three roads: the host interpreter (the resident route
declined), the CPU resident programs (device="cpu") and the device programs
(device="metal") leave the same graph, answers, counters and errors after
each statement, and the same graph again after a reopen. The device answers
every write of the families it builds: CREATE of nodes, the row CREATE of
nodes and of relationships between them, and SET of a node's properties."""

import os
import subprocess
import sys

import pytest

from conftest import kill_reporting_child, open_db
from resident_writes import assert_writes_as_the_host, writes_on_a_road
from test_resident_mutations import _scrub_stamps

PROJECT = "demo"

# (statement, parameters, family the device answers it in, or None where the
# device leaves it to the host).
WRITES = [
    ("CREATE (:Person {name: 'a', age: 3})", {}, "create_nodes"),
    ("CREATE (n:Zeta:Person {zz: 1, name: $name, score: 0.5, none: null}) RETURN n, n.zz AS zz, n.missing",
     {"name": "Ωmega"}, "create_nodes"),
    ("CREATE (a:City {name: 'Paris'}), (b:City {name: 'Zürich'}) RETURN a.name, b.name, b", {}, "create_nodes"),
    ("CREATE ()", {}, "create_nodes"),
    ("CREATE (:Flag {on: true, off: false, big: 9223372036854775807, e: '', f: 1.5e300})", {}, "create_nodes"),
    ("CREATE (:Person {name: $name, tags: $tags})", {"name": "b", "tags": None}, "create_nodes"),
    # Values the device does not build yet: the host writes them.
    ("CREATE (:Event {on: date('2020-01-02'), at: localtime('12:30')})", {}, None),
    ("CREATE (:Event {days: [date('2021-01-01'), null]})", {}, None),
    ("CREATE (:Person {xs: [1, 2, 3]})", {}, None),
    ("CREATE (:P {m: {a: 1}})", {}, None),
    ("CREATE (:Flag {f: -0.0, blob: $blob})", {"blob": b"\x00\xff\x00"}, None),
    # The row CREATE of nodes: values of every plain kind from the rows (a
    # row lacking a key writes nothing for it), literals and parameters,
    # several nodes a row, labels.
    ("UNWIND $rows AS r CREATE (:Person {name: r.name, age: r.age, score: r.score, ok: r.ok})",
     {"rows": [{"name": "Ωmega", "age": 7, "score": -0.0, "ok": True},
               {"name": "", "age": -9223372036854775808, "score": 1.5e300, "ok": False},
               {"age": None, "extra": 1}, {}]}, "row_mutation"),
    ("UNWIND $rows AS r CREATE (:City:Person {name: r.name, kind: 'x', n: $n}), (:Flag {name: r.name, on: true})",
     {"rows": [{"name": "Lyon"}, {"name": "Zürich"}, {"name": None}], "n": 2.5}, "row_mutation"),
    ("UNWIND range(1, 3) AS i CREATE (:Person {age: i})", {}, "row_mutation"),
    ("UNWIND $rows AS r CREATE (:Nobody {k: r.k})", {"rows": []}, None),
    # Relationships between the nodes a row creates: properties from the
    # rows (some lacking them) and literals, backwards, onto the same node,
    # two between one pair, and a type and a key the graph has not seen.
    ("UNWIND $rows AS r CREATE (:Person {k: r.k})-[:KNOWS]->(:Person)", {"rows": [{"k": 1}, {"k": 2}]},
     "row_mutation"),
    ("UNWIND $rows AS r CREATE (a:Person {name: r.name})-[:LIVES {since: r.since, w: 0.5, by: $by}]->"
     "(b:City {name: r.city})",
     {"rows": [{"name": "Ωmega", "since": 1999, "city": "Lyon"}, {"name": "b", "city": None},
               {"since": -0.0}, {}], "by": "form"}, "row_mutation"),
    ("UNWIND $rows AS r CREATE (a:Person {k: r.k})<-[:LIKES {k: r.k}]-(b:Flag), (a)-[:SELF]->(a)",
     {"rows": [{"k": True}, {"k": "x"}, {"k": 3}]}, "row_mutation"),
    ("UNWIND $rows AS r CREATE (a:Person {k: r.k}), (b:Person), (a)-[:PAIR {n: 1}]->(b), (b)-[:PAIR {n: 2}]->(a)",
     {"rows": [{"k": 10}, {"k": 11}]}, "row_mutation"),
    ("UNWIND range(1, 2) AS i CREATE (:Person {age: i})-[:NEXT {fresh_key: i}]->(:Nobody)", {}, "row_mutation"),
    # Temporal and list literals, on nodes and relationships.
    ("UNWIND $rows AS r CREATE (:Event {k: r.k, on: date('2020-01-02')})", {"rows": [{"k": 1}]}, "row_mutation"),
    ("UNWIND $rows AS r CREATE (:Event {k: r.k, xs: [1, 2]})", {"rows": [{"k": 1}]}, "row_mutation"),
    ("UNWIND $rows AS r CREATE (:Person {k: r.k})-[:AT {on: date('2020-01-02')}]->(:Event)", {"rows": [{"k": 1}]},
     "row_mutation"),
    ("UNWIND $rows AS r CREATE (:Event {k: r.k, at: localtime('12:30:00.000000001'), t: time('23:59+09:30'), "
     "l: localdatetime('1969-12-31T23:59:59.5'), z: datetime('2024-10-27T02:30+01:00[Europe/Paris]'), "
     "o: datetime('2024-03-31T02:30+02:00'), names: ['é', ''], xs: [1.5, -0.0], days: [date('2020-01-01')]})",
     {"rows": [{"k": 1}, {}]}, "row_mutation"),
    # Created properties returned: set from the rows and literals, and ones
    # their command does not set; the created node itself.
    ("UNWIND $rows AS r CREATE (n:Person {k: r.k}) RETURN n.k AS k", {"rows": [{"k": 1}, {"k": 2}]},
     "row_mutation"),
    ("UNWIND $rows AS r CREATE (n:Person {k: r.k})-[e:T {w: r.w, c: 'x'}]->(m) RETURN e.w AS w, n.k, n.gone, m.k, e.c",
     {"rows": [{"k": 1, "w": 0.5}, {"w": "z"}, {}]}, "row_mutation"),
    ("UNWIND $rows AS r CREATE (n:Person {k: r.k}) RETURN n", {"rows": [{"k": 1}, {"k": 2}]}, "row_mutation"),
    # A MATCH of a label binds every row to each of its nodes on the device,
    # and a value read from the MATCHed node is copied into what it creates.
    ("UNWIND $rows AS r MATCH (c:City) CREATE (:Person {k: r.k})-[:IN]->(c)", {"rows": [{"k": 1}]}, "row_mutation"),
    ("UNWIND $rows AS r MATCH (c:City) CREATE (:Person {k: r.k, c: c.name})", {"rows": [{"k": 1}]}, "row_mutation"),
    # Reads after a row CREATE: values computed from a created property (on
    # the device), a sum, paging, the created nodes.
    ("UNWIND $rows AS r CREATE (n:Person {k: r.k}) RETURN n.k + 1 AS k",
     {"rows": [{"k": 1}, {"k": None}, {}, {"k": -9223372036854775807}]}, "row_mutation"),
    ("UNWIND $rows AS r CREATE (n:Person {k: r.k}) RETURN 2.5 * n.k AS a",
     {"rows": [{"k": 1}, {"k": 1.5e300}, {"k": -0.0}]}, "row_mutation"),
    ("UNWIND $rows AS r CREATE (n:Person {k: r.k}) RETURN n.k % 3 AS m SKIP 1 LIMIT 2",
     {"rows": [{"k": 7}, {"k": -7}, {"k": 8}, {"k": 9}]}, "row_mutation"),
    ("UNWIND $rows AS r CREATE (n:Person {k: r.k}) RETURN sum(n.k) AS s", {"rows": [{"k": 4}, {"k": 5}, {}]},
     "row_mutation"),
    ("UNWIND $rows AS r CREATE (n:Person {k: r.k})-[:T]->(m:City) RETURN m LIMIT 1", {"rows": [{"k": 1}, {"k": 2}]},
     "row_mutation"),
    ("UNWIND $rows AS r CREATE (n:Person {k: r.k})-[e:T {w: r.w}]->(m:City) RETURN e.w AS w SKIP 1",
     {"rows": [{"k": 1, "w": "a"}, {"k": 2, "w": "b"}]}, "row_mutation"),
    # Texts joined after a row CREATE: the host computes them.
    ("UNWIND $rows AS r CREATE (n:Person {name: r.name}) RETURN n.name + '!' AS t", {"rows": [{"name": "a"}]},
     None),
    # SETs of constants, reads and integer additions over each node's own
    # properties: the same value again, another kind, null, -0.0 and texts.
    ("MATCH (n:Person) SET n.age = 40", {}, "mutation"),
    ("MATCH (n:Person) SET n.age = n.age + 1, n.seen = true, n.name = 'Zoë', n.again = n.age + n.age", {}, "mutation"),
    ("MATCH (n:Flag) SET n.f = 1.5e300, n.on = false, n.e = n.e, n.nothing = n.missing + 1", {}, "mutation"),
    ("MATCH (n:Flag) SET n.f = 0.0", {}, "mutation"),
    ("MATCH (n:City) SET n.alias = n.name, n.copy = n.alias, n.name = 'Zürich'", {}, "mutation"),
    ("MATCH (n:Person) SET n.score = $s, n.none = null, n.tags = null", {"s": 0.25}, "mutation"),
    ("MATCH (n:Nobody) SET n.x = 1", {}, "mutation"),
    # REMOVE of a held property, of one never set and of an unknown key,
    # beside SETs that read what it left.
    ("MATCH (n:Person) REMOVE n.seen, n.none, n.never_known", {}, "mutation"),
    ("MATCH (n:City) REMOVE n.alias SET n.copy = n.alias, n.back = n.name", {}, "mutation"),
    # What the device does not compute (float and text arithmetic, other
    # operators, a list already held): the host answers.
    ("MATCH (n:Flag) SET n.g = n.f + 1", {}, None),
    ("MATCH (n:Person) SET n.age = n.age - 1", {}, None),
    ("MATCH (n:City) SET n.name = n.name + '!'", {}, None),
    ("MATCH (n:Person) SET n.xs = 1", {}, None),
    # A filter of the selected nodes: the device selects and writes.
    ("MATCH (n:Person) WHERE n.age > 3 SET n.old = true", {}, "mutation"),
    # Reads after the SET: written and unwritten properties, values computed
    # from one of them (on the device), paging, counts and sums, the node.
    ("MATCH (n:Person) SET n.k = 1 RETURN n.k AS k", {}, "mutation"),
    ("MATCH (n:Person) SET n.k = n.k + 1 RETURN n.k * 3 AS k3, n.k AS k, n.gone + 1 AS g", {}, "mutation"),
    ("MATCH (n:Person) SET n.w = 1 RETURN n.w - 5 AS a SKIP 1 LIMIT 3", {}, "mutation"),
    ("MATCH (n:Person) SET n.k = 4 RETURN count(*) AS c", {}, "mutation"),
    ("MATCH (n:Person) SET n.k = 5 RETURN sum(n.k) AS s", {}, "mutation"),
    ("MATCH (n:City) SET n.tag = 'x' RETURN n, n.tag AS t", {}, "mutation"),
    ("MATCH (n:Person) SET n.k = 6 RETURN count(n.name) AS c", {}, "mutation"),
    # A value of two reads, and texts joined (the device's value programs do
    # not join them): the host computes them.
    ("MATCH (n:City) SET n.tag = 'y' RETURN n.tag + '!' AS t", {}, None),
    ("MATCH (n:Person) SET n.k = 7 RETURN n.k + n.w AS s", {}, None),
]
# Writes that fail alike on every road, leaving the graph as it was.
ERRORS = [
    ("CREATE (:P {x: 1 / 0})", {}),
    ("CREATE (:P {x: $missing})", {}),
    ("MATCH (n:Flag) SET n.big = n.big + 1", {}),
    ("MATCH (n:City) SET n.name = n.name + 1", {}),
    # An overflow in the read after the SET: nothing is written.
    ("MATCH (n:Flag) SET n.w = 2 RETURN n.big + n.w * 0 + 1 AS b", {}),
    ("MATCH (n:Flag) SET n.w = 3 RETURN n.big * 2 AS b", {}),
    # The same after a row CREATE: an overflow, a division by zero, a sum
    # that overflows.
    ("UNWIND $rows AS r CREATE (n:Person {k: r.k}) RETURN n.k * 2 AS k",
     {"rows": [{"k": 1}, {"k": 9223372036854775807}]}),
    ("UNWIND $rows AS r CREATE (n:Person {k: r.k}) RETURN n.k / 0 AS k", {"rows": [{"k": 1}]}),
    ("UNWIND $rows AS r CREATE (n:Person {k: r.k}) RETURN sum(n.k) AS total",
     {"rows": [{"k": 9223372036854775807}, {"k": 1}]}),
]


def _road(path, device):
    """Per statement the answer and the graph after it, the graph after a
    reopen, and per family the statements the resident route answered."""
    statements = [(text, params) for text, params, _ in WRITES] + ERRORS
    answers, graphs, reopened, taken = writes_on_a_road(path, device, PROJECT, [], statements, scrub=_scrub_stamps)
    return answers, graphs, reopened, {text: t for (text, _), t in zip(statements, taken)}


@pytest.fixture(scope="module")
def host(tmp_path_factory):
    return _road(tmp_path_factory.mktemp("host") / "db", "host")


@pytest.mark.parametrize("device", ["cpu", "metal"])
def test_writes_leave_the_hosts_graph_on_each_road(tmp_path, host, device):
    answers, graphs, reopened, taken = _road(tmp_path / "db", device)
    texts = [w[0] for w in WRITES] + [e[0] for e in ERRORS]
    for i, text in enumerate(texts):
        assert answers[i] == host[0][i], f"{device}: {text}"
        assert graphs[i] == host[1][i], f"{device}: {text}"
    for text, _ in ERRORS:
        assert not answers[texts.index(text)].ok, text
    assert reopened == host[2] == host[1][-1]
    assert len(reopened[0]) > 0
    # The device counts per family: every write of a built family answered.
    device_counts = {}
    for text, _, family in WRITES:
        if family is not None:
            device_counts[family] = device_counts.get(family, 0) + taken[text][family]
            assert taken[text][family] == 1, f"{device}: {text} was not answered by {family}"
        elif device == "metal":
            assert sum(taken[text].values()) == 0, f"{text} should be left to the host on the device"
    assert all(n > 0 for n in device_counts.values()), device_counts


# Nodes :S with a text name (some empty, some missing), a small integer k
# (null every fifth) and an id; :K nodes whose k holds integers, floats, a
# text and a Boolean in one column.
FILTER_SETUP = [
    ("UNWIND range(0, 29) AS i CREATE (:S {id: i, name: CASE i % 4 WHEN 0 THEN 'Ada' WHEN 1 THEN 'Zoë' "
     "WHEN 2 THEN '' ELSE null END, k: CASE WHEN i % 5 = 0 THEN null ELSE i % 6 END, "
     "big: CASE WHEN i = 7 THEN 9223372036854775807 ELSE i END})", {}),
    ("UNWIND [1, 2.0, 'x', 0.0, 5, true, 5.0, -0.0] AS v CREATE (:K {k: v})", {}),
]
# SETs of the nodes a property map or WHERE keeps: (statement, parameters,
# answered by the CPU resident programs, answered by the device).
FILTERED_SETS = [
    # A text key, an integer key, both, an empty text, a key or value no
    # node holds.
    ("MATCH (n:S {name: 'Ada'}) SET n.seen = true", {}, True, True),
    ("MATCH (n:S {k: 3}) SET n.k = n.k + 10, n.tag = 'k3'", {}, True, True),
    ("MATCH (n:S {name: 'Zoë', k: 1}) SET n.both = n.id", {}, True, True),
    ("MATCH (n:S {name: ''}) SET n.empty = n.id", {}, True, True),
    ("MATCH (n:S {name: 'nobody'}) SET n.x = 1", {}, True, True),
    # A key the catalog does not know is the host's on both roads.
    ("MATCH (n:S {gone: 1}) SET n.x = 1", {}, False, False),
    ("MATCH (n:S {name: $name}) SET n.p = $v", {"name": "Zoë", "v": 2.5}, True, True),
    # A column of mixed kinds: 5 is 5 and 5.0, 0 is 0.0 and -0.0, a
    # Boolean equals only itself; a text against it is the host's on both
    # roads.
    ("MATCH (m:K {k: 5}) SET m.k = 7", {}, True, True),
    ("MATCH (m:K {k: 0}) SET m.zero = true", {}, True, True),
    ("MATCH (m:K {k: true}) SET m.b = 1", {}, True, True),
    ("MATCH (m:K {k: 'x'}) SET m.t = 1", {}, False, False),
    # WHERE with and without a map, and reads after the writes.
    ("MATCH (n:S {name: 'Ada'}) WHERE n.id > 10 SET n.late = n.id RETURN n.late AS l", {}, True, True),
    ("MATCH (n:S) WHERE n.k >= 4 AND n.id < 25 SET n.high = true RETURN count(*) AS c", {}, True, True),
    ("MATCH (n:S {k: 2}) SET n.k = n.k + 1 RETURN n.k AS k, n.name AS name", {}, True, True),
    # A SET of the filter's own key: the next statement selects by the
    # written value.
    ("MATCH (n:S {name: 'Ada'}) SET n.name = 'Eve'", {}, True, True),
    ("MATCH (n:S {name: 'Eve'}) SET n.renamed = n.id + 100", {}, True, True),
    ("MATCH (n:S {name: 'Ada'}) SET n.stale = true", {}, True, True),
    # REMOVE of the kept nodes' properties, read after.
    ("MATCH (n:S {name: 'Zoë'}) REMOVE n.k", {}, True, True),
    ("MATCH (n:S) WHERE n.id < 6 REMOVE n.name, n.big RETURN n.name AS name, n.id AS id", {}, True, True),
    ("MATCH (n:S {name: ''}) REMOVE n.empty RETURN n.empty IS NULL AS gone, n.k IS NOT NULL AS kept", {}, True,
     True),
]
# A filtered SET that fails alike on every road: an overflow on the one
# node kept.
FILTER_ERRORS = [("MATCH (n:S {id: 7}) SET n.big = n.big + 1", {})]


def _filtered_statements():
    return [*FILTERED_SETS[:3], *((t, p, False, False) for t, p in FILTER_ERRORS), *FILTERED_SETS[3:]]


def _filtered_road(path, device):
    statements = [(text, params) for text, params, _, _ in _filtered_statements()]
    answers, graphs, reopened, taken = writes_on_a_road(path, device, PROJECT, FILTER_SETUP, statements)
    return answers, graphs, reopened, [t["mutation"] for t in taken]


@pytest.fixture(scope="module")
def filtered_host(tmp_path_factory):
    return _filtered_road(tmp_path_factory.mktemp("filtered_host") / "db", "host")


@pytest.mark.parametrize("device", ["cpu", "metal"])
def test_filtered_sets_leave_the_hosts_graph_on_each_road(tmp_path, filtered_host, device):
    assert_writes_as_the_host(device, _filtered_statements(), filtered_host, _filtered_road(tmp_path / "db", device),
                              FILTER_ERRORS)


CHILD = r"""
import sys
from quorvanta import EmbeddedDatabase
from quorvanta import _native_testing as testing

db = EmbeddedDatabase(sys.argv[1], load_embeddings=False, device="metal",
                      budgets={"request_timeout_ms": 600000, "startup_timeout_ms": 600000})
family, per, linked, matched = sys.argv[2], int(sys.argv[3]), sys.argv[4] == "linked", sys.argv[4] == "matched"
i = 0
while True:
    testing.wait_for_resident_publication()
    before = testing.resident_route_counts()[family]
    if family == "create_nodes":
        db.query("USE p CREATE (:N {i: $i, name: $name, half: $half})",
                 parameters={"i": i, "name": f"n{i}", "half": i / 2})
    else:
        rows = [{"i": j, "name": f"n{j}", "half": j / 2} for j in range(i, i + per)]
        tail = "-[:TO {i: r.i}]->(:M {i: r.i})" if linked else ""
        db.query("USE p UNWIND $rows AS r CREATE (:N {i: r.i, name: r.name, half: r.half})" + tail,
                 parameters={"rows": rows})
        if matched:
            # The relationships to the nodes just written, MATCHed by key:
            # the device's count is this statement's alone.
            testing.wait_for_resident_publication()
            before = testing.resident_route_counts()[family]
            db.query("USE p UNWIND $rows AS r MATCH (n:N {i: r.i}) CREATE (n)-[:TO {i: r.i}]->(:M {i: r.i})",
                     parameters={"rows": rows})
    taken = testing.resident_route_counts()[family] - before
    # Reported once durable: flush returns when every answered write is.
    db.flush()
    print(i + per - 1, taken, flush=True)
    i += per
"""


@pytest.mark.parametrize("family, per, shape",
                         [("create_nodes", 1, "nodes"), ("row_mutation", 3, "nodes"), ("row_mutation", 3, "linked"),
                          ("row_mutation", 3, "matched")])
def test_device_creates_survive_kill(tmp_path, family, per, shape):
    """A child writes `per` nodes a statement on the device (linked: each
    with a relationship to a node of its own) and reports each statement
    once flushed (matched: then a relationship to each, MATCHed by its key,
    in a second statement); killed with SIGKILL while in its next write, the
    reopened database holds every acknowledged node whole, and nothing else
    but at most the whole write in flight."""
    path = tmp_path / "db"
    db = open_db(path, device="metal")
    try:
        db.query("CREATE PROJECT p")
    finally:
        db.close()
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(path), family, str(per), shape], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=dict(os.environ))
    acknowledged, on_device = [], 0
    try:
        while len(acknowledged) < 40 or on_device < 5:
            line = child.stdout.readline()
            assert line, f"the child stopped writing: {child.stderr.read()}"
            last, taken = (int(x) for x in line.split())
            acknowledged.extend(range(last - per + 1, last + 1))
            on_device += taken
    finally:
        late = kill_reporting_child(child)
    for line in late:
        last = int(line.split()[0])
        acknowledged.extend(range(last - per + 1, last + 1))
    db = open_db(path, device="metal")
    try:
        rows = db.query("USE p MATCH (n:N) RETURN n.i AS i, n.name AS name, n.half AS half ORDER BY i")["rows"]
        links = db.query("USE p MATCH (n:N)-[t:TO]->(m:M) RETURN n.i AS i, t.i AS t, m.i AS m ORDER BY i")["rows"]
        others = db.query("USE p MATCH (m:M) RETURN count(m) AS c")["rows"][0][0]["value"]
    finally:
        db.close()
    found = [(int(r[0]["value"]), r[1]["value"], r[2]["value"]) for r in rows]
    ids = [f[0] for f in found]
    assert ids[:len(acknowledged)] == acknowledged
    assert len(ids) in (len(acknowledged), len(acknowledged) + per)
    assert ids == list(range(len(ids)))
    for i, name, half in found:
        assert name == f"n{i}" and half == i / 2
    # Each node's relationship and its end node are there with it, or none.
    got = [tuple(int(c["value"]) for c in r) for r in links]
    if shape == "matched":
        # Every acknowledged node's relationship; the nodes in flight have
        # all of theirs or none.
        linked_ids = [g[0] for g in got]
        assert linked_ids in (ids, acknowledged)
        want = [(i, i, i) for i in linked_ids]
    else:
        want = [(i, i, i) for i in ids] if shape == "linked" else []
    assert got == want
    assert int(others) == len(want)


# Writes that cannot apply run as the read without them on the resident
# roads: an empty map merge of the matched nodes, and a SET or REMOVE of a
# node an OPTIONAL MATCH of an undeclared label leaves null whatever the
# data. (statement, family the read is answered in on both resident roads;
# None where the statement is no such write and runs as before.)
NOOP_SETUP = [("CREATE (:A {v: 1, s: 'x'}), (:A:B {v: 2}), (:C)", {})]
NOOP_WRITES = [
    ("MATCH (n) SET n += {} RETURN n", "node_pipeline"),
    ("MATCH (m:A) SET m += {} RETURN m", "node_pipeline"),
    ("MATCH (n:A {v: 2}) SET n += {} RETURN n AS node", "node_pipeline"),
    ("OPTIONAL MATCH (n:Nowhere) SET n.x = 1 RETURN n", "nullable_relation"),
    ("OPTIONAL MATCH (x:A:Nowhere) SET x += {k: 'v'} RETURN x", "nullable_relation"),
    ("OPTIONAL MATCH (n:Nowhere) SET n = {k: 2, j: null} RETURN n", "nullable_relation"),
    ("OPTIONAL MATCH (n:Nowhere) REMOVE n.v RETURN n", "nullable_relation"),
    # Writes that apply, or whose null target the data decides: written.
    ("MATCH (n:A) SET n += {w: 3} RETURN n", None),
    ("OPTIONAL MATCH (n:B) SET n.y = 1 RETURN n", None),
    ("OPTIONAL MATCH (n:Nowhere) SET n.x = 1 / 0 RETURN n", None),
    ("MATCH (n:A) SET n += {} RETURN n.v AS v", None),
]


@pytest.fixture(scope="module")
def noop_host(tmp_path_factory):
    statements = [(text, {}) for text, _ in NOOP_WRITES]
    return writes_on_a_road(tmp_path_factory.mktemp("noop") / "db", "host", PROJECT, NOOP_SETUP, statements,
                            scrub=_scrub_stamps)


@pytest.mark.parametrize("device", ["cpu", "metal"])
def test_writes_that_cannot_apply_run_as_reads_on_each_road(tmp_path, noop_host, device):
    statements = [(text, {}) for text, _ in NOOP_WRITES]
    answers, graphs, reopened, taken = writes_on_a_road(tmp_path / "db", device, PROJECT, NOOP_SETUP, statements,
                                                        scrub=_scrub_stamps)
    for i, (text, family) in enumerate(NOOP_WRITES):
        assert answers[i] == noop_host[0][i], f"{device}: {text}"
        assert graphs[i] == noop_host[1][i], f"{device}: {text}"
        if family is not None:
            assert answers[i].ok, f"{device}: {text}"
            assert dict(+taken[i]) == {family: 1}, f"{device}: {text} answered by {dict(+taken[i])}"
    assert reopened == noop_host[2] == noop_host[1][-1]
    # The writes that apply did write.
    assert noop_host[1][0] != noop_host[1][-1]

"""The row CREATE of relationships whose endpoints a MATCH binds by the
row's keys (`UNWIND $rows AS r MATCH (a:P {id: r.a}), (b:P {id: r.b})
CREATE (a)-[:R {w: r.w}]->(b)`, and one endpoint matched, the other
created) on the three roads: the host interpreter, the CPU resident
programs and the device. Each road leaves the same graph, answers and
counters after each statement and the same graph after a reopen, whatever
the keys' kinds: a row whose key matches no node creates nothing, a key
held by several nodes multiplies the row, a NULL key or a key of another
kind matches nothing, a whole float matches the integer of its value.

The device does not run these yet: its road leaves them to the host, and
the test says so, so that the day it does the table's column changes with
it."""

import pytest

from conftest import open_db
from resident_compare import answer, counts_since, declined, route_counts, wait_for_publication
from resident_writes import graph
from test_resident_mutations import _scrub_stamps

PROJECT = "demo"

SETUP = [
    "UNWIND range(1, 6) AS i CREATE (:P {id: i, name: 'p' + toString(i)})",
    # Two nodes hold id 7, a text id and a float id, a node of another label
    # with an id the P nodes hold too.
    "CREATE (:P {id: 7, name: 'a'}), (:P {id: 7, name: 'b'}), (:P {id: 'x'}), (:P {id: 2.5}), (:Q {id: 1})",
]

# (statement, parameters, family the CPU road answers it in, family the
# device road answers it in; None where that road leaves it to the host).
WRITES = [
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}), (b:P {id: r.b}) CREATE (a)-[:R {w: r.w}]->(b)",
     {"rows": [{"a": 1, "b": 2, "w": 0.5}, {"a": 2, "b": 3}, {"a": 3, "b": 3, "w": "self"}]},
     "row_mutation", None),
    # No match, a NULL key, a missing key, a key of another kind, a whole
    # float: the rows without both endpoints create nothing.
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}), (b:P {id: r.b}) CREATE (a)-[:R {w: r.w}]->(b)",
     {"rows": [{"a": 1, "b": 99, "w": 1}, {"a": None, "b": 2, "w": 2}, {"b": 2, "w": 3}, {"a": "1", "b": 2, "w": 4},
               {"a": 1.0, "b": 4, "w": 5}, {"a": True, "b": 4, "w": 6}]},
     "row_mutation", None),
    # Several matches multiply the row; a text and a float key.
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}), (b:P {id: r.b}) CREATE (a)-[:R {w: r.w}]->(b)",
     {"rows": [{"a": 7, "b": 1, "w": 7}, {"a": 7, "b": 7, "w": 8}, {"a": "x", "b": 2.5, "w": 9}]},
     "row_mutation", None),
    # One endpoint matched, the other created, in either direction.
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}) CREATE (a)-[:OWNS {w: r.w}]->(:Item {k: r.k})",
     {"rows": [{"a": 1, "k": 10, "w": 1}, {"a": 99, "k": 11}, {"a": 7, "k": 12}, {"a": None, "k": 13}]},
     "row_mutation", None),
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}) CREATE (:Item {k: r.k})-[:OF]->(a)",
     {"rows": [{"a": 2, "k": 20}, {"a": "x", "k": 21}]}, "row_mutation", None),
    # Two keys, and a returned value of the created relationship.
    ("UNWIND $rows AS r MATCH (a:P {id: r.a, name: r.n}), (b:P {id: r.b}) CREATE (a)-[e:R {w: r.w}]->(b) "
     "RETURN e.w AS w",
     {"rows": [{"a": 7, "n": "b", "b": 1, "w": 30}, {"a": 7, "n": "c", "b": 1, "w": 31}]}, "row_mutation", None),
    # No rows at all.
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}), (b:P {id: r.b}) CREATE (a)-[:R]->(b)", {"rows": []}, None, None),
]


def _road(path, device):
    """Per statement the answer and the graph after it, the graph after a
    reopen, and per statement the families the resident route answered it
    in."""
    db = open_db(path, device="cpu" if device == "host" else device)
    answers, graphs, taken = [], [], []
    try:
        db.query(f"CREATE PROJECT {PROJECT}")
        for text in SETUP:
            with declined():
                db.query(f"USE {PROJECT} {text}")
        for text, params, _, _ in WRITES:
            wait_for_publication()
            before = route_counts()
            if device == "host":
                with declined():
                    got = answer(db, f"USE {PROJECT} {text}", params, ordered=True, scrub=_scrub_stamps)
            else:
                got = answer(db, f"USE {PROJECT} {text}", params, ordered=True, scrub=_scrub_stamps)
            taken.append(counts_since(before))
            answers.append(got)
            graphs.append(graph(db, PROJECT))
    finally:
        db.close()
    db = open_db(path, device="cpu" if device == "host" else device)
    try:
        reopened = graph(db, PROJECT)
    finally:
        db.close()
    return answers, graphs, reopened, taken


@pytest.fixture(scope="module")
def host(tmp_path_factory):
    return _road(tmp_path_factory.mktemp("host") / "db", "host")


@pytest.mark.parametrize("device", ["cpu", "metal"])
def test_bound_endpoints_leave_the_hosts_graph_on_each_road(tmp_path, host, device):
    answers, graphs, reopened, taken = _road(tmp_path / "db", device)
    for i, (text, params, cpu_family, metal_family) in enumerate(WRITES):
        assert answers[i].ok, f"{device}: {text} {params}"
        assert answers[i] == host[0][i], f"{device}: {text} {params}"
        assert graphs[i] == host[1][i], f"{device}: {text} {params}"
        family = cpu_family if device == "cpu" else metal_family
        if family is None:
            assert sum(taken[i].values()) == 0, f"{device}: {text} {params} should be left to the host"
        else:
            assert taken[i][family] == 1, f"{device}: {text} {params} was not answered by {family}"
    assert reopened == host[2] == host[1][-1]
    # The statements created relationships, and the rows without endpoints
    # created none.
    assert len(reopened[1]) > 0

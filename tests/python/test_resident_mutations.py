"""Row CREATE, SET and REMOVE writes on the resident route and on the host: the same writes
go to two projects of one database, one of them with the resident route
declined, and after each write both graphs (ids, labels, properties) and the
writes' answers must agree; the resident route must have answered the
writes, and what they wrote survives a reopen."""

import math

from conftest import open_db
from resident_compare import answer, declined, route_counts, wait_for_publication
from resident_writes import compare_routes

WRITES = [
    ("UNWIND $rows AS r CREATE (:Person {id: r.id, name: r.name})",
     {"rows": [{"id": i, "name": f"p{i}"} for i in range(300)]}),
    # Missing and null keys, a float, a literal, two labels, a key the
    # catalog has not seen, a row key nothing reads.
    ("UNWIND $rows AS r CREATE (:Person:Friend {id: r.id, score: r.score, tag: 'x', fresh: r.fresh})",
     {"rows": [{"id": 1, "score": 1.5, "other": [1, 2]}, {"id": 2}, {"id": 3, "score": None, "fresh": True}]}),
    ("UNWIND $rows AS r CREATE (:City {name: r.name})", {"rows": [{"name": "Paris"}, {"name": ""}, {"name": "Zürich"}]}),
    ("UNWIND $rows AS r CREATE (:Empty)", {"rows": [{}, {}]}),
    # A RETURN of the created properties: strings, floats, a key a row lacks.
    ("UNWIND $rows AS r CREATE (n:Person {id: r.id, name: r.name, score: r.score}) "
     "RETURN n.name AS name, n.score, n.id",
     {"rows": [{"id": 500, "name": "a", "score": 0.1}, {"id": 501, "score": -2.5}, {"id": 502, "name": "Ωmega"}]}),
    # The created node itself, beside a property.
    ("UNWIND $rows AS r CREATE (n:Person:Fresh {id: r.id}) RETURN n, n.id AS id",
     {"rows": [{"id": 600}, {"id": 601}]}),
    # Values computed from the row, null where the row lacks the key.
    ("UNWIND $rows AS r CREATE (:L {v: r.v + 1, w: -r.v * 2.5})", {"rows": [{"v": 1}, {}, {"v": -4}]}),
]


def _graph(db, project):
    rows = db.query(f"USE {project} MATCH (n) RETURN id(n) AS id, labels(n) AS labels, properties(n) AS props "
                    "ORDER BY id")["rows"]
    for row in rows:
        # The creation stamp is each statement's own clock.
        row[2]["value"].pop("created_at", None)
    return rows


def _scrub_stamps(result):
    """Drops the creation stamps of returned nodes and relationships, which
    are each project's own seed clock."""
    for row in result.get("rows") or []:
        for cell in row:
            if cell.get("type") in ("node", "relationship"):
                cell["value"]["properties"].pop("created_at", None)


def _on_both_projects(db, text, params=None):
    """The write's answer on the project `resident` (once the queued image
    rebuilds have run) and on the project `host` with the route declined,
    rows in their order."""
    wait_for_publication()
    on_resident = answer(db, f"USE resident {text}", params, ordered=True, scrub=_scrub_stamps)
    with declined():
        on_host = answer(db, f"USE host {text}", params, ordered=True, scrub=_scrub_stamps)
    return on_resident, on_host


def _agree_and_survive_reopen(tmp_path, writes, family, seed=None, graph=None):
    """Runs each write on both projects and compares after each (`graph`
    reads what a project holds); the resident route must answer every
    write, and what they wrote survives a reopen."""
    graph = graph or _graph
    db = open_db(tmp_path / "db")
    try:
        db.query("CREATE PROJECT resident")
        db.query("CREATE PROJECT host")
        if seed:
            db.query(f"USE resident {seed}")
            db.query(f"USE host {seed}")
        before = route_counts()[family]
        for text, params in writes:
            on_resident, on_host = _on_both_projects(db, text, params)
            assert on_resident.ok, (text, on_resident)
            assert on_resident == on_host, text
            assert graph(db, "resident") == graph(db, "host"), text
        assert route_counts()[family] - before == len(writes)
        expected = graph(db, "host")
    finally:
        db.close()
    db = open_db(tmp_path / "db")
    try:
        assert graph(db, "resident") == expected
        assert graph(db, "host") == expected
    finally:
        db.close()


def test_row_creates_agree_with_the_host_and_survive_reopen(tmp_path):
    _agree_and_survive_reopen(tmp_path, WRITES, "row_mutation")


def test_row_creates_the_route_leaves_to_the_host(tmp_path):
    db = open_db(tmp_path / "db")
    try:
        db.query("CREATE PROJECT demo")
        before = route_counts()["row_mutation"]
        for text, params in [
            # A value the records do not carry, no rows.
            ("UNWIND $rows AS r CREATE (:L {v: r.v})", {"rows": [{"v": [1, 2]}]}),
            ("UNWIND $rows AS r CREATE (:L {v: r.v})", {"rows": []}),
            # A RETURN of what the program does not hold.
            ("UNWIND $rows AS r CREATE (n:L {v: r.v}) RETURN n.v + n.v AS w", {"rows": [{"v": 1}]}),
        ]:
            wait_for_publication()
            db.query(f"USE demo {text}", parameters=params)
        assert route_counts()["row_mutation"] == before
        assert db.query("USE demo MATCH (n:L) RETURN count(n) AS c")["rows"] == [[{"type": "integer", "value": "2"}]]
    finally:
        db.close()


# CREATE then SET of the created nodes: the SET's properties and labels
# land on the created nodes and count as the host counts them (a value
# that is null on a row sets nothing there).
CREATE_THEN_SET = [
    ("UNWIND $rows AS r CREATE (n:L {id: r.id}) SET n.x = r.v RETURN n.x",
     {"rows": [{"id": 1, "v": 2}, {"id": 2, "v": None}, {"id": 3}, {"id": 4, "v": "s"}]}),
    ("CREATE (n:L) SET n.x = 1, n:M RETURN n", None),
    # A property two items set, each write a change.
    ("UNWIND $rows AS r CREATE (n:L {id: r.id}) SET n.x = 1, n.x = 2", {"rows": [{"id": 1}, {"id": 2}]}),
    # += of map rows: keys some rows lack, one the CREATE writes from the
    # same key, a CREATE literal the rows do not name.
    ("UNWIND $rows AS r CREATE (n:L {id: r.id, tag: 't'}) SET n += r",
     {"rows": [{"id": 10, "v": 2}, {"id": 11, "w": False}, {"v": 3.5, "w": "x"}]}),
    # A constant replacing what the CREATE wrote; labels of two items; a
    # SET on the second node of a pattern, read back by a sum.
    ("UNWIND $rows AS r CREATE (a:L {id: r.id, k: 1})-[:R]->(b:L) SET a.k = 7, b.y = r.k, a:M, b:N:O "
     "RETURN sum(b.y) AS s",
     {"rows": [{"id": 20, "k": 1}, {"id": 21}, {"id": 22, "k": 5}]}),
    ("UNWIND [1, 2, 3] AS i CREATE (n:L {id: i}) SET n.sq = i, n.t = $t RETURN n, n.sq",
     {"t": "tag"}),
    # Labels new to the catalog on the last node a row creates (labels
    # order by their ids, which new names take as they are declared).
    ("UNWIND [1, 2] AS i CREATE (a:Q2 {i: i})-[:R]->(b:Q3) SET b:Q1, a:L RETURN a, b", None),
    # A created node beside a MATCHed one.
    ("UNWIND [5, 6] AS i MATCH (a:M) CREATE (a)-[:R]->(b:L) SET b.i = i, b:K RETURN b, a", None),
    # += of the row after another write of its keys, and again: each map
    # counts every key the row holds.
    ("UNWIND $rows AS r CREATE (n:L {id: r.id}) SET n.v = r.id, n += r SET n += r RETURN n",
     {"rows": [{"id": 5, "v": -1}, {"id": 6, "v": 7}]}),
]


def _graph_with_relationships_of(db, project):
    edges = db.query(f"USE {project} MATCH (a)-[r]->(b) RETURN id(a), type(r), id(b), properties(r) ORDER BY id(a)")
    for row in edges["rows"]:
        row[3]["value"].pop("created_at", None)
    return _graph(db, project) + edges["rows"]


def test_create_then_set_agrees_with_the_host_and_survives_reopen(tmp_path):
    _agree_and_survive_reopen(tmp_path, CREATE_THEN_SET, "row_mutation", graph=_graph_with_relationships_of)


def test_create_then_set_the_route_leaves_to_the_host(tmp_path):
    rows = {"rows": [{"id": 1, "v": 2}, {"id": 2, "v": None}]}
    _left_to_the_host(tmp_path, None, [
        # A value that may be null replacing what the CREATE wrote (it
        # would remove it, and count, only where the CREATE wrote one).
        "UNWIND $rows AS r CREATE (n:L {id: r.id}) SET n.id = r.v",
        "UNWIND $rows AS r CREATE (n:L {id: r.id}) SET n.id = null",
        # A row value replaced by a constant, and a constant by itself
        # (the host counts a property set only where its value changes).
        "UNWIND $rows AS r CREATE (n:L {id: r.id}) SET n.id = 1",
        "UNWIND $rows AS r CREATE (n:L {id: 1}) SET n.id = 1",
        # A property set again to its value, a label the node has, the
        # creation stamp, a whole-map replacement by a row holding a null.
        "UNWIND $rows AS r CREATE (n:L {id: r.id}) SET n.x = 1, n.x = 1",
        "UNWIND $rows AS r CREATE (n:L {id: r.id}) SET n:L",
        "UNWIND $rows AS r CREATE (n:L {id: r.id}) SET n.created_at = r.v",
        "UNWIND $rows AS r CREATE (n:L {id: r.id}) SET n = r",
        # += where a row lacks the key the CREATE writes from another
        # value, and of a row holding a null (the host counts it as set).
        "UNWIND $rows AS r CREATE (n:L {id: r.v}) SET n += r",
        "UNWIND $rows AS r CREATE (n:L) SET n += r",
    ], family="row_mutation", parameters=rows, graph=_graph_with_relationships_of)
    # A key of `+= r` written again by something else than the row: the
    # host counts the map's write and the later one.
    _left_to_the_host(tmp_path / "again", None, [
        "UNWIND $rows AS r CREATE (n:L {id: r.id}) SET n += r, n.v = r.id",
        "UNWIND $rows AS r CREATE (n:L) SET n += r, n.id = r.v RETURN n",
        "UNWIND $rows AS r CREATE (n:L {id: r.id, v: r.v}) SET n += r SET n += {v: 3}",
        "UNWIND $rows AS r CREATE (n:L {id: r.id}) SET n += r, n.v = 9",
    ], family="row_mutation", parameters={"rows": [{"id": 5, "v": -1}, {"id": 6, "v": 7}]},
        graph=_graph_with_relationships_of)


SEED = ("UNWIND range(1, 40) AS i CREATE (:Person {id: i, name: 'p' + toString(i), age: i % 7, "
        "score: toFloat(i) / 4.0, zero: 0.0, tag: CASE WHEN i % 3 = 0 THEN 'x' ELSE null END})")

# Each write runs on both projects in turn; after each the graphs and the
# answers must agree. Counters are the point: a value written over itself, a
# label added twice or already there, a null over nothing, a removal of what
# is absent.
SET_REMOVE_WRITES = [
    ("MATCH (n:Person) WHERE n.id > 20 SET n.age = 3", {}),
    # Its own value again (counts nothing), -0.0 over 0.0 (counts), a null over
    # an absent and over a present property.
    ("MATCH (n:Person) SET n.age = n.age, n.zero = -0.0, n.missing = null, n.tag = null", {}),
    ("MATCH (n:Person {age: 3}) SET n.next = n.id + 1, n.name = $name, n.flag = true", {"name": "renamed"}),
    ("MATCH (n:Person) WHERE n.id > 30 SET n:Senior:Senior, n:Person", {}),
    ("MATCH (n:Person) WHERE n.id > 35 SET n:Senior:Fresh", {}),
    ("MATCH (n:Person) WHERE n.id <= 5 REMOVE n.age, n.nothing, n:Senior, n:Unknown", {}),
    ("MATCH (n:Senior) REMOVE n:Senior, n.score", {}),
    ("MATCH (n:Person) WHERE n.id < 10 SET n += {b: 2, a: n.id, c: null}", {}),
    ("MATCH (n:Person) WHERE n.id > 36 SET n = {id: n.id, only: 'kept'}", {}),
    # A value written by one item and read by the next, then removed.
    ("MATCH (n:Person) WHERE n.id < 4 SET n.age = 1, n.age = n.age + 1, n.copy = n.age REMOVE n.age", {}),
    # Nothing matches.
    ("MATCH (n:Person) WHERE n.id > 1000 SET n.never = 1", {}),
]


def test_set_and_remove_agree_with_the_host_and_survive_reopen(tmp_path):
    _agree_and_survive_reopen(tmp_path, SET_REMOVE_WRITES, "mutation", seed=SEED)


# A RETURN after the writes reads the nodes as they left them.
SET_RETURN_WRITES = [
    ("MATCH (n:Person) WHERE n.id > 30 SET n.age = n.age + 1, n:Later RETURN n", {}),
    ("MATCH (n:Person) SET n.next = n.id + 2 WITH n WHERE n.next % 4 = 1 RETURN n.next AS next", {}),
    ("MATCH (n:Person) WHERE n.id < 10 SET n.age = $age RETURN n.age SKIP 2 LIMIT 3", {"age": 9}),
    ("MATCH (n:Person) SET n.age = 1 RETURN sum(n.age) AS total", {}),
    ("MATCH (n:Person) WHERE n.id > 20 REMOVE n.tag RETURN n.tag IS NOT NULL AS tagged", {}),
    # Several items, through a WITH's names too.
    ("MATCH (n:Person) WHERE n.id > 32 SET n.age = n.id + 1, n:Multi RETURN n, n.age AS age, n.id", {}),
    ("MATCH (n:Person) SET n.rank = n.id + 3 WITH n.rank AS rank, n RETURN n.id, rank SKIP 30", {}),
    ("MATCH (n:Person) WHERE n.id < 6 REMOVE n.next RETURN n.id, n.next IS NOT NULL AS had", {}),
]


# A map SET of a parameter: its entries written in key order (new keys
# interned in that order), a null entry removing, every entry counted, a
# replacement nulling the rest; a later item reads what it wrote. A map
# holding a list, or a value that is no map, is the host's (its error
# included).
SET_PARAMETER_MAP_WRITES = [
    ("MATCH (n:Person) WHERE n.id < 5 SET n += $m",
     {"m": {"zb": 2, "za": "x", "tag": None, "age": 1.5, "name": "renamed"}}, True),
    ("MATCH (n:Person) WHERE n.id > 35 SET n = $m", {"m": {"kept": True, "zero": -0.0}}, True),
    ("MATCH (n:Person) WHERE n.id = 7 SET n += $m", {"m": {}}, True),
    ("MATCH (n:Person) WHERE n.id = 8 SET n = $m", {"m": {}}, True),
    ("MATCH (n:Person) WHERE n.id > 10 AND n.id < 14 SET n += $m, n.total = n.zb + n.id SET n.za = 'y'",
     {"m": {"zb": 10, "zc": None}}, True),
    ("MATCH (a:Person)-[:KNOWS]->(b) SET b += $m, a = $n", {"m": {"from": 1}, "n": {"to": 2}}, True),
    ("MATCH (n:Person) WHERE n.id = 20 SET n += $m", {"m": {"xs": [1, 2]}}, False),
    ("MATCH (n:Person) WHERE n.id = 20 SET n = $m", {"m": 3}, False),
]


def test_set_of_a_parameter_map_agrees_with_the_host_and_survives_reopen(tmp_path):
    compare_routes(tmp_path / "db", [(SEED, {}), ("MATCH (a:Person {id: 1}), (b:Person {id: 2}) "
                                                  "CREATE (a)-[:KNOWS]->(b)", {})],
                   SET_PARAMETER_MAP_WRITES, "mutation")


def test_set_then_return_agrees_with_the_host_and_survives_reopen(tmp_path):
    _agree_and_survive_reopen(tmp_path, SET_RETURN_WRITES, "mutation", seed=SEED)


def test_set_and_remove_the_route_leaves_to_the_host(tmp_path):
    db = open_db(tmp_path / "db")
    try:
        db.query("CREATE PROJECT demo")
        db.query(f"USE demo {SEED}")
        db.query("USE demo MATCH (n:Person) WHERE n.id = 5 SET n.xs = [1, 2]")
        before = route_counts()["mutation"]
        for text, params in [
            # An integer added to a list: the host's list.
            ("MATCH (n:Person) WHERE n.id = 5 SET n.ys = n.xs + 3", {}),
            # A RETURN that reads the node itself, or a float's text.
            ("MATCH (n:Person) WHERE n.id = 4 SET n.x = 1 RETURN labels(n) AS l", {}),
            ("MATCH (n:Person) WHERE n.id = 4 SET n.x = 2 RETURN toString(n.score) AS s", {}),
            # A removal of a key the statement itself declares.
            ("MATCH (n:Person) WHERE n.id = 6 SET n.fresh = 1 REMOVE n.fresh", {}),
        ]:
            wait_for_publication()
            db.query(f"USE demo {text}", parameters=params)
        assert route_counts()["mutation"] == before
        # An integer overflow fails the statement with the host's words on
        # both routes, and writes nothing.
        errors = []
        for host_road in (False, True):
            with declined(host_road):
                errors.append(answer(db, "USE demo MATCH (n:Person) WHERE n.id = 3 SET n.big = $big + n.id",
                                     {"big": 2**63 - 2}))
        assert not errors[0].ok and errors[0] == errors[1]
        assert db.query("USE demo MATCH (n:Person {id: 3}) RETURN n.big AS b")["rows"] == [[{"type": "null"}]]
        # So does a text plus a number.
        errors = []
        for host_road in (False, True):
            with declined(host_road):
                errors.append(answer(db, "USE demo MATCH (n:Person) WHERE n.id < 4 SET n.name = n.name + n.id"))
        assert not errors[0].ok and errors[0] == errors[1]
        assert db.query("USE demo MATCH (n:Person {id: 1}) RETURN n.name AS n")["rows"] == [
            [{"type": "string", "value": "p1"}]]
        # So does a division by zero.
        errors = []
        for host_road in (False, True):
            with declined(host_road):
                errors.append(answer(db, "USE demo MATCH (n:Person) WHERE n.id < 4 SET n.q = n.id / (n.id - 2)"))
        assert not errors[0].ok and errors[0] == errors[1]
        assert db.query("USE demo MATCH (n:Person) WHERE n.q IS NOT NULL RETURN count(n) AS c")["rows"] == [
            [{"type": "integer", "value": "0"}]]
        # A RETURN the host fails after the writes: the same failure on both
        # routes, and nothing written.
        errors = []
        for host_road in (False, True):
            with declined(host_road):
                errors.append(answer(db, "USE demo MATCH (n:Person) WHERE n.id < 3 SET n.w = 1 "
                                     "RETURN n.name * 2 AS bad"))
        assert not errors[0].ok and errors[0] == errors[1]
        assert db.query("USE demo MATCH (n:Person) WHERE n.w IS NOT NULL RETURN count(n) AS c")["rows"] == [
            [{"type": "integer", "value": "0"}]]
    finally:
        db.close()


# Values a RETURN computes after the writes: property counts after REMOVEs
# (the earlier writes leave pending changes on the image that the counts
# read through), and values computed from a written document.
SET_COMPUTED_RETURN_WRITES = [
    ("MATCH (n:Person) WHERE n.id > 30 SET n.extra = n.id + 1", {}),
    ("MATCH (n:Person) WHERE n.id > 25 REMOVE n.tag, n.nothing RETURN n.id, size(keys(n)) AS keys", {}),
    ("MATCH (n:Person) REMOVE n.extra RETURN sum(size(keys(n))) AS total", {}),
    ("MATCH (n:Person) WHERE n.id < 8 SET n.tags = [1, $p, 3] RETURN size(n.tags) AS size", {"p": 2}),
    ("MATCH (n:Person) WHERE n.id > 35 SET n.tags = [3, 1, 2] "
     "RETURN [t IN n.tags WHERE t > 1 | t * 10] AS big", {}),
    ("MATCH (n:Person) WHERE n.id > 37 SET n.doc = {k: 'v', n: [1.5]} RETURN n.doc.n AS n", {}),
]


# List values written by SET, with and without a RETURN that does not read
# them back: literals, parameters and items given as parameters, a list over
# an equal one (counts), over a scalar, an empty list, the lists of each
# scalar kind, beside scalar items. A list the store refuses (a null item,
# mixed kinds, nesting) is the host's, its error included, as is a RETURN
# that reads a list back beside another write.
SET_LIST_WRITES = [
    ("MATCH (n:Person) SET n.p = [1, 2]", {}, True),
    ("MATCH (n:Person) WHERE n.id < 10 SET n.p = [1, 2]", {}, True),
    ("MATCH (n:Person) WHERE n.id > 30 SET n.p = $l", {"l": [3, 4, 5]}, True),
    ("MATCH (n:Person) WHERE n.id % 4 = 0 SET n.q = [1, $v, 3] RETURN n.id", {"v": 2}, True),
    ("MATCH (n:Person) WHERE n.id < 6 SET n.name = ['a', 'b'], n.age = n.age + 1 RETURN n.id, n.age", {}, True),
    ("MATCH (n:Person) WHERE n.id > 35 SET n.score = [-1.5, 0.0, 2.0], n.f = [true, false], n.e = [] "
     "RETURN n.id, size(keys(n)) AS keys", {}, True),
    ("MATCH (n:Person) SET n.e = $l RETURN count(*) AS c", {"l": []}, True),
    ("MATCH (n:Person) WHERE n.id < 20 SET n.p = [7] RETURN sum(n.age) AS s", {}, True),
    ("MATCH (n:Person) WHERE n.id < 20 SET n.p = $l RETURN n.id SKIP 3 LIMIT 4", {"l": ["x", "y"]}, True),
    ("MATCH (n:Person) WHERE n.id = 99 SET n.p = [1, 2]", {}, True),
    ("MATCH (n:Person) SET n.p = [1, 'a']", {}, False),
    ("MATCH (n:Person) SET n.p = [1, null]", {}, False),
    ("MATCH (n:Person) SET n.p = [[1], [2]]", {}, False),
    ("MATCH (n:Person) SET n.p = [1, $v, 3] RETURN n.id", {"v": "b"}, False),
    ("MATCH (n:Person) SET n.p = $l", {"l": [1, None]}, False),
    ("MATCH (n:Person) SET n.p = $l", {"l": [1.5, 2]}, False),
    ("MATCH (n:Person) WHERE n.id = 99 SET n.p = [1, 'a']", {}, False),
    ("MATCH (n:Person) WHERE n.id < 3 SET n.p = [1, 2.5] RETURN n.p", {}, False),
    ("MATCH (n:Person) WHERE n.id < 3 SET n.p = [5, 6], n.x = 1 RETURN n.p", {}, False),
    ("MATCH (n:Person) WHERE n.id < 3 SET n.p = [5, 6] RETURN n.id, n.p", {}, False),
    ("MATCH (n:Person) WHERE n.id < 3 SET n.p = [5, 6] RETURN size(n.p) AS s", {}, True),
    # Along a path, where one node is met on several rows.
    ("MATCH (a:Person)-[:KNOWS]->(b) SET a.p = [1, 2], b.p = ['x'] RETURN a.id, b.id", {}, True),
    ("MATCH (a:Person)-[:KNOWS]->(b) SET b.q = $l, a.q = [true]", {"l": [2.5]}, True),
    ("MATCH (a:Person)-[:KNOWS]->(b) SET a.p = [3] RETURN a.p", {}, False),
    ("MATCH (a:Person)-[:KNOWS]->(b) SET a.p = [3, null]", {}, False),
]


def test_set_of_a_list_agrees_with_the_host_and_survives_reopen(tmp_path):
    compare_routes(tmp_path / "db", [(SEED, {}), ("MATCH (a:Person), (b:Person) WHERE a.id < 4 AND b.id = a.id + 1 "
                                                  "CREATE (a)-[:KNOWS]->(b)", {})],
                   SET_LIST_WRITES, "mutation")


# Reads after a map SET: after `+=` a property the map names reads the
# map's value and any other the stored one; after `=` the map's value or
# null. Through sums, counts of keys, filters and paging; with null entries
# (a removal), parameter maps, later items of the statement, and along a
# path where one node is met on several rows.
SET_MAP_RETURN_WRITES = [
    ("MATCH (n:Person) WHERE n.id < 6 SET n += {name: 'z'} RETURN n.name, n.age", {}, True),
    ("MATCH (n:Person) WHERE n.id > 30 SET n = {name: 'q', c: 1} RETURN n.c, n.name, n.age, n.id", {}, True),
    ("MATCH (n:Person) SET n += {c: 5} RETURN sum(n.c) AS s", {}, True),
    ("MATCH (n:Person) WHERE n.id < 20 SET n += {tag: null, c: n.id} RETURN n.tag, size(keys(n)) AS k", {}, True),
    ("MATCH (n:Person) WHERE n.id > 32 SET n = {} RETURN n.id, size(keys(n)) AS k", {}, True),
    ("MATCH (n:Person) WHERE n.id < 20 SET n += $m WITH n WHERE n.c % 2 = 0 RETURN n.c, n.age SKIP 1 LIMIT 5",
     {"m": {"age": 9}}, True),
    ("MATCH (n:Person) WHERE n.id < 10 SET n = $m, n.d = n.age + 1 RETURN n.d, n.name, count(*) AS c",
     {"m": {"age": 2.5}}, False),
    ("MATCH (n:Person) WHERE n.id < 10 SET n = $m, n.d = n.age + 1 RETURN n.d, n.name", {"m": {"age": 2.5}}, True),
    ("MATCH (n:Person) WHERE n.id > 10 AND n.id < 25 SET n += {age: 'old'} RETURN sum(n.age) AS s", {}, None),
    ("MATCH (n:Person) WHERE n.id > 24 SET n += {age: 'old'} RETURN n.age + 1 AS bad", {}, None),
    ("MATCH (a:Person)-[:KNOWS]->(b) SET b += {seen: a.id}, a = {name: 'src'} RETURN a.name, b.seen, b.id", {}, True),
    ("MATCH (a:Person)-[:KNOWS]->(b) SET a = {name: 'x', n: a.id} SET b += {seen: a.n} "
     "RETURN a.name, b.name, b.seen, b.n, size(keys(b)) AS k", {}, True),
]


def test_map_set_then_return_agrees_with_the_host_and_survives_reopen(tmp_path):
    compare_routes(tmp_path / "db", [(SEED, {}), ("MATCH (a:Person), (b:Person) WHERE a.id < 4 AND b.id = a.id + 1 "
                                                  "CREATE (a)-[:KNOWS]->(b)", {})],
                   SET_MAP_RETURN_WRITES, "mutation")


def test_set_then_computed_return_agrees_with_the_host_and_survives_reopen(tmp_path):
    _agree_and_survive_reopen(tmp_path, SET_COMPUTED_RETURN_WRITES, "mutation", seed=SEED)


# coalesce in a SET's value: the first argument that is not null, each
# evaluated, in single assignments, map entries and under a RETURN.
SET_COALESCE_WRITES = [
    ("MATCH (n:Person) SET n.t = coalesce(n.tag, n.name, 'none')", {}),
    ("MATCH (n:Person) WHERE n.id > 30 SET n.a = coalesce(n.nothing, n.age * $k, n.id) RETURN n.a", {"k": 2}),
    ("MATCH (n:Person) SET n.tag = coalesce(n.tag, null), n.u = coalesce(null, n.score / 2, 0) "
     "RETURN sum(n.age) AS s", {}),
    ("MATCH (n:Person) WHERE n.id < 10 SET n += {c: coalesce(n.tag, $c), d: coalesce(n.zero, 1)}", {"c": "c"}),
    ("MATCH (n:Person) SET n.age = coalesce(n.age, 0) + 1 WITH n WHERE n.age % 2 = 0 RETURN count(*) AS c", {}),
]


def test_set_with_coalesce_agrees_with_the_host_and_survives_reopen(tmp_path):
    _agree_and_survive_reopen(tmp_path, SET_COALESCE_WRITES, "mutation", seed=SEED)


# Values each row computes after its writes: texts, floats, nulls and
# booleans read back, arithmetic on what the writes left (integers, floats,
# mixed, infinities and NaN), functions and list forms over them, through
# a WITH's names and paging.
SET_ROW_VALUE_WRITES = [
    ("MATCH (n:Person) WHERE n.id < 10 SET n.x = 1 RETURN n.name", {}),
    ("MATCH (n:Person) WHERE n.id > 30 SET n.f = 1.5 RETURN n.f * 2 AS f2, n.score, n.tag", {}),
    ("MATCH (n:Person) SET n.s = 'a' RETURN n.s, n.id", {}),
    ("MATCH (n:Person) SET n.x = n.id * 2 RETURN n.x", {}),
    ("MATCH (n:Person) WHERE n.id < 20 SET n.y = n.x + 1 RETURN n.y, n.x - n.id AS d, n.y > 10 AS big", {}),
    ("MATCH (n:Person) WHERE n.id > 35 SET n.score = n.score * -1.5, n.mix = n.id - n.score "
     "RETURN n.score, n.mix, toString(n.id) + '!' AS text", {}),
    ("MATCH (n:Person) WHERE n.id > 36 SET n.inf = $inf * n.id, n.neg = n.zero * -1.0 "
     "RETURN n.inf, n.inf * 0 AS nan, n.neg, -n.inf AS ninf", {"inf": float("inf")}),
    ("MATCH (n:Person) SET n.t = n.name WITH n, n.score AS s RETURN n.t, s, coalesce(n.tag, 'none') AS tag "
     "SKIP 3 LIMIT 5", {}),
    ("MATCH (n:Person) WHERE n.id < 5 SET n.k = 7 RETURN n.k, [x IN [1, 2] | x * n.id] AS xs, "
     "CASE WHEN n.id % 2 = 0 THEN n.name ELSE null END AS even", {}),
    ("MATCH (n:Person) WHERE n.id > 38 SET n.age = n.age - 100, n.flag = false RETURN n.age, n.flag, n.nothing", {}),
    ("MATCH (n:Person) WHERE n.id > 30 SET n.tag = null RETURN n.tag IS NULL AS untagged, n.s IS NOT NULL AS s", {}),
    # Quotients and remainders: integer truncation, a float's, -1 divisors.
    ("MATCH (n:Person) SET n.q = n.id / 3, n.r = (0 - n.id) % 4, n.fq = n.score / 2, n.m = n.id % -1 "
     "RETURN n.q, n.r, n.fq, n.m, n.score % 0.5 AS fm", {}),
    # Texts joined, a null beside a text, an empty text.
    ("MATCH (n:Person) WHERE n.id < 6 SET n.name = n.name + '-' + $s, n.e = '' + n.tag, n.t2 = n.tag + n.tag "
     "RETURN n.name, n.e, n.t2", {"s": "Ω"}),
    # Counts after any write: the rows, the values that are not null, each
    # row's properties as its writes left them (a null written removes one).
    ("MATCH (n:Person) WHERE n.id > 30 SET n.tag = null, n.fresh = 'y' RETURN n.id, size(keys(n)) AS k", {}),
    ("MATCH (n:Person) SET n.c = n.id % 4 WITH n WHERE n.c % 4 = 1 RETURN count(*) AS c", {}),
    ("MATCH (n:Person) SET n.w = 'text' RETURN count(n.tag) AS c", {}),
    ("MATCH (n:Person) WHERE n.id > 38 SET n.name = 'z' RETURN sum(size(keys(n))) AS k", {}),
]


def test_set_then_row_values_agree_with_the_host_and_survive_reopen(tmp_path):
    _agree_and_survive_reopen(tmp_path, SET_ROW_VALUE_WRITES, "mutation", seed=SEED)


def _graph_with_relationships(db, project):
    nodes = _graph(db, project)
    relationships = db.query(f"USE {project} MATCH (a)-[r]->(b) RETURN id(r) AS id, type(r) AS t, id(a) AS a, "
                             "id(b) AS b, properties(r) AS props ORDER BY id")["rows"]
    for row in relationships:
        row[-1]["value"].pop("created_at", None)
    return nodes, relationships


# A ring of 20 people, each also knowing the one three further on.
PATH_SEED = ("UNWIND range(1, 20) AS i CREATE (:Person {id: i, name: 'p' + toString(i)}) WITH count(*) AS made "
             "MATCH (a:Person), (b:Person) WHERE b.id = a.id % 20 + 1 OR b.id = (a.id + 2) % 20 + 1 "
             "CREATE (a)-[:KNOWS {w: a.id}]->(b)")

# SET and REMOVE on the relationships and the far nodes of matched paths.
PATH_WRITES = [
    ("MATCH (a:Person)-[r:KNOWS]->(b) WHERE a.id < 8 SET r.w = r.w + 100, r.seen = true", {}),
    ("MATCH (a:Person)-[r:KNOWS]->(b:Person) WHERE b.id > 15 SET b:Popular, b.reached = 1", {}),
    ("MATCH (a)-[r:KNOWS {seen: true}]->(b) WHERE a.id > 4 REMOVE r.seen", {}),
    ("MATCH (a:Person)-[r:KNOWS]->(b) SET r += {from: a.id, note: $note}", {"note": "n"}),
    ("MATCH (a:Person {id: 3})-[:KNOWS]->(b)-[s:KNOWS]->(c) SET s.second = true, c.far = true", {}),
]


def test_path_set_and_remove_agree_with_the_host_and_survive_reopen(tmp_path):
    _agree_and_survive_reopen(tmp_path, PATH_WRITES, "mutation", seed=PATH_SEED, graph=_graph_with_relationships)


# Several clauses along paths, and a RETURN after them: every node of the
# ring is reached by two relationships, and one clause writes it.
PATH_CLAUSE_WRITES = [
    ("MATCH (a:Person)-[r:KNOWS]->(b) WHERE a.id < 12 SET r.w = r.w + 1 REMOVE b.reached", {}),
    ("MATCH (a:Person)-[:KNOWS]->(b)-[s:KNOWS]->(c) WHERE a.id = 2 SET s.mid = 1 SET c.far = 2", {}),
    ("MATCH (a:Person)-[r:KNOWS]->(b) WHERE a.id > 10 SET r.w = 5 RETURN sum(r.w) AS total", {}),
    ("MATCH (a:Person)-[r:KNOWS]->(b) SET b.hit = 3 SET r.w = r.w + 2 RETURN b.id AS id, b.hit, r.w", {}),
    ("MATCH (a:Person)-[r:KNOWS]->(b) WHERE a.id < 5 SET b:Seen RETURN b, a.id AS a", {}),
    ("MATCH (a:Person)-[r:KNOWS]->(b) WHERE a.id > 15 SET r.flag = true, r.w = 1 RETURN r, a", {}),
    ("MATCH (a:Person)-[r:KNOWS]->(b) SET r.w = 0 WITH a, b WHERE b.id % 3 = 1 RETURN a.id, b.id", {}),
    # Texts and computed values of any entity of the path, as the last row
    # left it.
    ("MATCH (a:Person)-[r:KNOWS]->(b) WHERE a.id < 6 SET r.tag = a.name, r.f = r.w * 0.5 "
     "RETURN b.name, r.tag, r.f - 1 AS g", {}),
]


# Counts and any value returned after writes along paths: every node is
# reached on two rows, so a count of rows counts it twice and its properties
# are counted on both, as every row left them; rows a filter or paging drops
# are not counted.
PATH_COUNT_WRITES = [
    ("MATCH (a:Person)-[r:KNOWS]->(b) SET r.w = r.w + 1 RETURN count(*) AS c", {}),
    ("MATCH (a:Person)-[r:KNOWS]->(b) SET b.seen = true WITH b WHERE b.id % 3 = 1 RETURN count(b) AS c", {}),
    ("MATCH (a:Person)-[r:KNOWS]->(b) WHERE a.id < 9 SET b.x = 1, r.z = 'z' REMOVE r.w "
     "RETURN b.id, size(keys(b)) AS kb, size(keys(r)) AS kr", {}),
    ("MATCH (a:Person)-[r:KNOWS]->(b) SET r.label = b.name + '<' + a.name RETURN sum(size(keys(r))) AS k", {}),
    ("MATCH (a:Person)-[r:KNOWS]->(b) WHERE a.id > 12 SET r.w = null RETURN count(r.w) AS c", {}),
    ("MATCH (a:Person)-[r:KNOWS]->(b) SET a.f = 0.5 WITH a, b SKIP 7 RETURN count(b.seen) AS c", {}),
    ("MATCH (a:Person)-[r:KNOWS]->(b) WHERE a.id < 5 SET r.t = 'x', b.v = true "
     "RETURN r.t, b.v, b.f, b.nothing, r.label, [x IN [1, 2] | x + r.w] AS l", {}),
    ("MATCH (a:Person)-[:KNOWS]->(b)-[s:KNOWS]->(c) WHERE a.id = 4 SET s.mid = 'm' RETURN count(*) AS c", {}),
]


def test_path_counts_and_values_agree_with_the_host_and_survive_reopen(tmp_path):
    _agree_and_survive_reopen(tmp_path, PATH_COUNT_WRITES, "mutation", seed=PATH_SEED,
                              graph=_graph_with_relationships)


def test_path_clauses_and_returns_agree_with_the_host_and_survive_reopen(tmp_path):
    _agree_and_survive_reopen(tmp_path, PATH_CLAUSE_WRITES, "mutation", seed=PATH_SEED,
                              graph=_graph_with_relationships)


def test_path_clauses_the_route_leaves_to_the_host(tmp_path):
    db = open_db(tmp_path / "db")
    try:
        db.query("CREATE PROJECT resident")
        db.query("CREATE PROJECT host")
        db.query(f"USE resident {PATH_SEED}")
        db.query(f"USE host {PATH_SEED}")
        before = route_counts()["mutation"]
        for text in [
            # A count beside another item groups by it.
            "MATCH (a:Person)-[r:KNOWS]->(b) SET r.w = 1 RETURN b.id AS id, count(*) AS c",
        ]:
            on_resident, on_host = _on_both_projects(db, text)
            assert on_resident.ok, (text, on_resident)
            assert on_resident == on_host, text
        assert route_counts()["mutation"] == before
        assert _graph_with_relationships(db, "resident") == _graph_with_relationships(db, "host")
    finally:
        db.close()


# A chain of twelve people (each one NEXT the following one), and five of
# them pointing TO the first: along NEXT a node starts one row and ends the
# one before it; along TO the first person ends five rows.
CHAIN_SEED = ("UNWIND range(1, 12) AS i CREATE (:Person {id: i, v: i * 10, name: 'c' + toString(i)}) "
              "WITH count(*) AS made MATCH (a:Person), (b:Person) WHERE b.id = a.id + 1 "
              "CREATE (a)-[:NEXT {w: a.id}]->(b) WITH count(*) AS linked "
              "MATCH (a:Person), (h:Person {id: 1}) WHERE a.id > 7 CREATE (a)-[:TO]->(h)")

# Values read from other entities of the path, where no row writes what
# another row reads: the host's row order cannot change the answer.
CHAIN_WRITES = [
    ("MATCH (a:Person)-[:NEXT]->(b:Person) SET a.next_v = b.v", {}),
    ("MATCH (a:Person)-[r:NEXT]->(b) WHERE a.id > 2 SET a.x = b.v + r.w, b.y = a.id "
     "RETURN a.id AS id, a.x, b.y", {}),
    ("MATCH (a:Person)-[:TO]->(h) SET a.hub = h.name, a:Linked", {}),
    ("MATCH (a:Person)-[:NEXT]->(b) SET b.prev = a.name REMOVE a.hub", {}),
    ("MATCH (a:Person)-[:NEXT]->(b) SET a.z = b.id * 2 RETURN sum(a.z) AS s", {}),
    ("MATCH (a:Person)-[r:NEXT]->(b) SET r.w = r.w + 1, r.from = a.name, b.seen = true "
     "RETURN count(*) AS c", {}),
]


def test_path_reads_of_other_entities_agree_with_the_host_and_survive_reopen(tmp_path):
    _agree_and_survive_reopen(tmp_path, CHAIN_WRITES, "mutation", seed=CHAIN_SEED, graph=_graph_with_relationships)


def _left_to_the_host(tmp_path, seed, writes, family="mutation", parameters=None, graph=None):
    """Runs each write (with `parameters`) on a resident-route project and on
    a host project seeded alike: the same counters, columns, rows and graph
    (`graph` reads it), and no write taken by `family`."""
    graph = graph or _graph_with_relationships
    db = open_db(tmp_path / "db")
    try:
        db.query("CREATE PROJECT resident")
        db.query("CREATE PROJECT host")
        if seed:
            db.query(f"USE resident {seed}")
            db.query(f"USE host {seed}")
        before = route_counts()[family]
        for text in writes:
            on_resident, on_host = _on_both_projects(db, text, parameters)
            assert on_resident.ok, (text, on_resident)
            assert on_resident == on_host, text
        assert route_counts()[family] == before
        assert graph(db, "resident") == graph(db, "host")
    finally:
        db.close()


# Values one row writes and another reads: the host's SET writes row after
# row in the MATCH's order, each reading what the rows before it left (a
# value carried down the chain, a hub written from five rows, the last one
# staying), and runs each clause over every row before the next.
CHAIN_ORDER_WRITES = [
    ("MATCH (a:Person)-[:NEXT]->(b) SET a.v = b.v", {}),
    ("MATCH (a:Person)-[:NEXT]->(b) SET b.v = a.v + 1 RETURN b.v", {}),
    ("MATCH (a:Person)<-[:NEXT]-(b) SET b.y = a.id, a.y = b.y RETURN a.id, a.y", {}),
    ("MATCH (a:Person)-[:TO]->(h) SET h.last = a.id, h.v = h.v + a.id", {}),
    ("MATCH (a:Person)-[:NEXT]->(b) SET b.w = b.w + 1, a.w = 0", {}),
    ("MATCH (a:Person)-[:NEXT]-(b) WHERE a.id < 5 SET b.z = a.id", {}),
    # Two clauses that meet each node in the same order either way.
    ("MATCH (a:Person)-[:NEXT]->(b) SET b.v = a.v + 1 SET a.seen = b.v RETURN sum(a.seen) AS s", {}),
    ("MATCH (a:Person)-[:NEXT]->(b) SET a.x = b.v SET b.v = 7", {}),
]


def test_path_writes_read_by_later_rows_agree_with_the_host_and_survive_reopen(tmp_path):
    _agree_and_survive_reopen(tmp_path, CHAIN_ORDER_WRITES, "mutation", seed=CHAIN_SEED,
                              graph=_graph_with_relationships)


# Clauses whose order against the rows decides the answer: the host runs
# each clause over every row before the next, and so does the route.
CHAIN_CLAUSE_ORDER_WRITES = [
    # The first clause reads on a later row what the second writes on an
    # earlier one.
    ("MATCH (a:Person)-[:NEXT]->(b) SET b.x = a.v SET b.v = 7", {}),
    # Both clauses write each middle node, on different rows; the hub on
    # five rows of each.
    ("MATCH (a:Person)-[:NEXT]->(b) SET a.x = 1 SET b.x = 2", {}),
    ("MATCH (a:Person)-[:NEXT]->(b) SET a.name = 'x' REMOVE b.name", {}),
    ("MATCH (a:Person)-[r:TO]->(h) SET h.k = a.id SET a.k = h.k, r.k = h.k RETURN a.id, a.k, r.k", {}),
    # Three clauses over the same names, a map replacement among them.
    ("MATCH (a:Person)-[r:NEXT]->(b) SET b.v = a.v + r.w SET a = {v: b.v} SET r.w = coalesce(b.v, a.v, 0)",
     {}),
    ("MATCH (a:Person)-[:NEXT]->(b)-[:NEXT]->(c) SET c.n = coalesce(c.n, 0) + 1 SET a.n = b.n, b.n = 0", {}),
]


def test_path_clauses_the_row_order_decides_agree_with_the_host_and_survive_reopen(tmp_path):
    _agree_and_survive_reopen(tmp_path, CHAIN_CLAUSE_ORDER_WRITES, "mutation", seed=CHAIN_SEED,
                              graph=_graph_with_relationships)


# Ten people knowing the next one, and a label the catalog knows that no
# node holds.
OPTIONAL_SEED = ("CREATE (e:Empty) DELETE e WITH count(*) AS gone "
                 "UNWIND range(1, 10) AS i CREATE (:Person {id: i, v: i * 3}) WITH count(*) AS made "
                 "MATCH (a:Person), (b:Person) WHERE b.id = a.id + 1 CREATE (a)-[:KNOWS {w: a.id}]->(b)")

# An OPTIONAL MATCH that matches nothing on any row (a label or a type the
# catalog does not know, a label no node holds, no such neighbour): its
# names are null on every row, an item on them writes nothing and a read of
# them is null.
OPTIONAL_WRITES = [
    ("MATCH (n:Person) OPTIONAL MATCH (n)-[:KNOWS]->(m:Missing) SET n.x = 1", {}),
    ("MATCH (n:Person) WHERE n.id > 3 OPTIONAL MATCH (n)-[r:KNOWS]->(m:Missing) "
     "SET n.y = n.id + 1, m.y = 5 RETURN n.y", {}),
    ("MATCH (n:Person) OPTIONAL MATCH (n)-[r:NOPE]-(m) SET n.seen = true, n.v = m.v, n.w = r.w, r.w = 1", {}),
    ("MATCH (n:Person) OPTIONAL MATCH (n)-[:KNOWS]->(m:Empty) SET n:Alone REMOVE m.x, m:Person "
     "RETURN count(*) AS c", {}),
    ("MATCH (n:Person) WHERE n.id < 4 OPTIONAL MATCH (n)<-[:KNOWS]-(m:Person {id: 99}) "
     "SET n += {from: m.id, k: $k}, m = {}", {"k": 2}),
    ("MATCH (n:Person) OPTIONAL MATCH (n)-[:KNOWS]->(m:Empty) SET n.k = n.id * $k, n.from = m.id "
     "RETURN sum(n.k) AS s", {"k": 3}),
    # A RETURN naming the null names.
    ("MATCH (n:Person) OPTIONAL MATCH (n)-[:KNOWS]->(m:Missing) SET n.x = 2 RETURN n.id, m, m.v AS v", {}),
    ("MATCH (n:Person) OPTIONAL MATCH (n)-[r:NOPE]->(m) SET n.z = 3 RETURN count(m) AS c", {}),
    ("MATCH (n:Person) OPTIONAL MATCH (n)-[:KNOWS]->(m:Missing) SET n.w = n.id WITH n, m RETURN n.w, m", {}),
    # Items left out (on the null names) before a later clause's writes.
    ("MATCH (n:Person) OPTIONAL MATCH (n)-[:KNOWS]->(m:Missing) SET m.x = 1 SET n.x = 3", {}),
    ("MATCH (n:Person) WHERE n.id < 5 OPTIONAL MATCH (n)-[r:NOPE]->(m) SET m.x = 1, n.y = 2 REMOVE r.w, n.x "
     "SET m:Gone SET n.z = coalesce(m.v, n.y) RETURN n.z", {}),
]


def test_set_beside_an_empty_optional_match_agrees_with_the_host_and_survives_reopen(tmp_path):
    _agree_and_survive_reopen(tmp_path, OPTIONAL_WRITES, "mutation", seed=OPTIONAL_SEED,
                              graph=_graph_with_relationships)


# An OPTIONAL MATCH that matches on some rows and not on others: the last
# person knows nobody, the first is known by nobody, every other one has a
# neighbour on each side. Where the optional part misses, an item on its
# names writes nothing and a read of them is null (a null written removes
# the property); a node two rows reach takes the same items on both.
OPTIONAL_SOME_WRITES = [
    ("MATCH (n:Person) OPTIONAL MATCH (n)-[:KNOWS]->(m:Person) SET n.next = m.v", {}),
    ("MATCH (n:Person) OPTIONAL MATCH (n)<-[:KNOWS]-(m) SET n.next = m.id, n.seen = true", {}),
    ("MATCH (n:Person) OPTIONAL MATCH (n)-[r:KNOWS]-(m) SET m.x = 1, r.seen = true", {}),
    ("MATCH (n:Person) WHERE n.id > 5 OPTIONAL MATCH (n)-[r:KNOWS]->(m:Person) "
     "SET r.w = r.w + n.id, m:Reached REMOVE n.v", {}),
    ("MATCH (n:Person) OPTIONAL MATCH (n)-[:KNOWS]->(m) SET m += {from: n.id}, n.k = $k SET m.y = m.from * 2",
     {"k": 1}),
    ("MATCH (n:Person) OPTIONAL MATCH (n)-[:KNOWS]->(m:Reached) REMOVE m.x, m:Reached SET n.z = m.id", {}),
    # Each middle person written on two rows from two others: the last row
    # stays, as on the host.
    ("MATCH (n:Person) OPTIONAL MATCH (n)-[:KNOWS]-(m) SET n.last = m.id", {}),
    # The optional part matches nothing on any row, and only its names are
    # written: every item writes nothing.
    ("MATCH (n:Person) OPTIONAL MATCH (n)-[:KNOWS]->(m:Empty) SET m.x = 1", {}),
    ("MATCH (n:Person) OPTIONAL MATCH (n)-[:KNOWS]->(m:Empty) SET m.x = 1 SET n.q = 3", {}),
]


def test_set_beside_an_optional_match_agrees_with_the_host_and_survives_reopen(tmp_path):
    _agree_and_survive_reopen(tmp_path, OPTIONAL_SOME_WRITES, "mutation", seed=OPTIONAL_SEED,
                              graph=_graph_with_relationships)


# A RETURN after them names the optional part's names: null where it
# missed.
OPTIONAL_RETURN_WRITES = [
    ("MATCH (n:Person) OPTIONAL MATCH (n)-[:KNOWS]->(m) SET n.x = 2 RETURN n.id, m", {}),
    ("MATCH (n:Person) OPTIONAL MATCH (n)<-[r:KNOWS]-(m) SET m.t = 'x' RETURN n.id AS id, m.t, r, m.v + 1 AS w",
     {}),
    ("MATCH (n:Person) WHERE n.id > 6 OPTIONAL MATCH (n)-[:KNOWS]->(m) SET n.y = m.id RETURN sum(m.v) AS s", {}),
    ("MATCH (n:Person) OPTIONAL MATCH (n)-[:KNOWS]->(m) SET n.c = 1 RETURN count(*) AS c", {}),
    ("MATCH (n:Person) OPTIONAL MATCH (n)-[:KNOWS]->(m) SET m.c = 2 RETURN count(m.c) AS c", {}),
    ("MATCH (n:Person) OPTIONAL MATCH (n)-[:KNOWS]->(m) SET n.c = 3 WITH n, m WHERE n.id % 3 = 1 "
     "RETURN n.id, m LIMIT 3", {}),
    ("MATCH (n:Person) OPTIONAL MATCH (n)-[:KNOWS]->(m:Empty) SET m.x = 1 RETURN n.id, m.x, m", {}),
    # Counts of the optional names: the rows that bind them.
    ("MATCH (n:Person) OPTIONAL MATCH (n)-[:KNOWS]->(m) SET n.x = 4 RETURN count(m) AS c", {}),
    ("MATCH (n:Person) WHERE n.id > 5 OPTIONAL MATCH (n)<-[r:KNOWS]-(m) SET m.y = n.id WITH r AS k "
     "RETURN count(k)", {}),
    ("MATCH (n:Person) OPTIONAL MATCH (n)-[:KNOWS]-(m:Empty) SET n.z = 1 RETURN count(m) AS c", {}),
]


def test_set_beside_an_optional_match_then_return_agrees_with_the_host_and_survives_reopen(tmp_path):
    _agree_and_survive_reopen(tmp_path, OPTIONAL_RETURN_WRITES, "mutation", seed=OPTIONAL_SEED,
                              graph=_graph_with_relationships)


# The OPTIONAL MATCH's own WHERE: a row no match passes keeps its person
# with null optional names, as under the same test in the pattern.
OPTIONAL_WHERE_WRITES = [
    ("MATCH (n:Person) OPTIONAL MATCH (n)-[:KNOWS]->(m) WHERE m.v = 9 SET n.to9 = m.id", {}),
    ("MATCH (n:Person) OPTIONAL MATCH (n)-[r:KNOWS]-(m:Person) WHERE r.w = $w AND 12 = m.v "
     "SET m.hit = true, n.z = r.w RETURN n.id, m", {"w": 4}),
    ("MATCH (n:Person) WHERE n.id > 2 OPTIONAL MATCH (n)<-[r:KNOWS]-(m) WHERE true SET n.prev = m.id", {}),
    ("MATCH (n:Person) OPTIONAL MATCH (n)-[:KNOWS]->(m) WHERE m.v = 99 SET n.q = m.id, m.q = 1 "
     "RETURN count(*) AS c", {}),
    ("MATCH (n:Person) OPTIONAL MATCH (n)-[:KNOWS]-(m) WHERE m:Person AND m.id = 4 SET n.near4 = true", {}),
]


# Further OPTIONAL MATCH parts before the writes that match nothing on any
# row: their names are null on every row, beside the part that matches on
# some, whichever comes first.
OPTIONAL_MORE_WRITES = [
    ("MATCH (n:Person) OPTIONAL MATCH (n)-[:KNOWS]->(m) OPTIONAL MATCH (n)-[:NOPE]-(k) "
     "SET n.next = m.id, k.x = 1 RETURN n.id, k", {}),
    ("MATCH (n:Person) OPTIONAL MATCH (n)-[:KNOWS]->(m:Empty) OPTIONAL MATCH (n)<-[r:KNOWS]-(p) "
     "SET n.prev = p.v, m.x = 1 RETURN count(p) AS c", {}),
    ("MATCH (n:Person) WHERE n.id > 3 OPTIONAL MATCH (n)-[:KNOWS]->(m:Missing) OPTIONAL MATCH (n)-[:KNOWS]-(p:Empty) "
     "SET n.z = coalesce(m.v, p.v, n.id)", {}),
    ("MATCH (n:Person) OPTIONAL MATCH (n)-[r:KNOWS]->(m) WHERE m.v = 6 AND true OPTIONAL MATCH (n)-[s:KNOWS]->(p) "
     "WHERE p.id = 99 SET r.w = coalesce(s.w, r.w + 1) SET n.seen = true", {}),
]


# Every item names an optional part the catalog cannot match (a label or a
# type it lacks): the host skips each item without evaluating it (a value
# that would fail included) and declares none of the names the items write,
# which the later label items' order by id shows. No command is left, so no
# program: the host answers on both routes (the resident route once failed
# such a statement at run time instead).
OPTIONAL_NOTHING_LEFT_WRITES = [
    ("MATCH (n:Person) OPTIONAL MATCH (n)-[:KNOWS]->(m:Missing) SET m.x = 1", {}, False),
    ("MATCH (n:Person) OPTIONAL MATCH (n)-[:KNOWS]->(m:Missing) SET m:Fresh, m.fresh = n.id / 0 RETURN n.id, m",
     {}, False),
    ("MATCH (n:Person) WHERE n.id > 6 OPTIONAL MATCH (n)-[r:NOPE]->(m) REMOVE m:Person, r.w, m:Gone "
     "SET m = {a: $a} SET r.w = 2 RETURN count(*) AS c", {"a": 1}, False),
    ("MATCH (n:Person) WHERE n.id < 4 OPTIONAL MATCH (n)-[r:NOPE]->(m) SET m += {z: 1}, r.y = m.v "
     "RETURN n.id AS id, m.z AS z, r", {}, False),
    ("MATCH (n:Person) OPTIONAL MATCH (n)<-[:KNOWS]-(m:Missing) OPTIONAL MATCH (n)-[k:NOPE]-(p) "
     "SET m.x = 1, k.x = 2, p:Fresh RETURN count(m) AS c", {}, False),
    ("MATCH (n:Person) WHERE n.id > 100 OPTIONAL MATCH (n)-[:KNOWS]->(m:Missing) SET m.never = 1", {}, False),
    # A further part that matches on some rows, its items none.
    ("MATCH (n:Person) OPTIONAL MATCH (n)-[r:NOPE]->(m) OPTIONAL MATCH (n)-[:KNOWS]->(p) SET r.last = 1 "
     "RETURN n.id AS i", {}, False),
    # Names the catalog knows, on a part that matches on no row (a label no
    # node holds, no such neighbour).
    ("MATCH (n:Person) OPTIONAL MATCH (n)-[:KNOWS]->(m) OPTIONAL MATCH (n)-[:KNOWS]->(p:Empty) SET p.x = n.id "
     "RETURN n.id AS i, m.id AS j", {}, False),
    ("MATCH (n:Person) OPTIONAL MATCH (n)-[:KNOWS]->(m) OPTIONAL MATCH (n)<-[r:KNOWS]-(q {id: 99}) "
     "SET q.x = 1, r.w = 0", {}, False),
    # The names the skipped items named, now written: their ids follow
    # this statement's order on both routes.
    ("MATCH (n:Person) WHERE n.id < 3 SET n:Other, n:Fresh, n.y = 1, n.fresh = 2, n.x = 3", {}, True),
]


def test_set_of_nothing_but_parts_the_catalog_lacks_agrees_with_the_host_and_survives_reopen(tmp_path):
    compare_routes(tmp_path / "db", [(OPTIONAL_SEED, {})], OPTIONAL_NOTHING_LEFT_WRITES, "mutation")


# A WITH between the MATCH and the writes that passes on every name the
# MATCH binds, as itself (any order, its own WHERE, one after another):
# the statement without it. A WITH that renames, drops a name, pages or is
# DISTINCT is the host's; a WHERE after it that fails fails alike.
WITH_PASSING_WRITES = [
    ("MATCH (n:Person) WITH n WHERE n.id > 3 SET n.m = 1", {}, True),
    ("MATCH (n:Person) WHERE n.id < 5 WITH n AS n WHERE n.v > 3 SET n.m = n.v + 1 RETURN sum(n.m) AS s", {}, True),
    ("MATCH (a:Person)-[r:KNOWS]->(b) WITH b, a, r WHERE b.id % 2 = 0 SET b.m = a.id, r.m = 1 RETURN a.id, r.m",
     {}, True),
    ("MATCH (n:Person) WITH n WITH n WHERE n.id = 2 SET n.z = 4 RETURN n.z", {}, True),
    ("MATCH (n:Person) WITH n SET n.z = 5 RETURN n.id, n.z", {}, True),
    ("MATCH (a:Person)-[r:KNOWS]->(b) WITH a, b SET a.q = b.v", {}, False),
    ("MATCH (n:Person) WITH DISTINCT n SET n.z = 2", {}, False),
    ("MATCH (n:Person) WITH n LIMIT 2 SET n.z = 3", {}, False),
    ("MATCH (n:Person) WITH n WHERE n.id / (n.id - 3) > 0 SET n.y = 1", {}, None),
    # Before OPTIONAL MATCH parts: the same as without it.
    ("MATCH (n:Person) WITH n WHERE n.id > 2 OPTIONAL MATCH (n)-[:KNOWS]->(m) SET m.o = n.id", {}, True),
    ("MATCH (n:Person) WITH n OPTIONAL MATCH (n)-[:KNOWS]->(m:Missing) SET n.p = 1, m.o = 1 RETURN n.id, m", {},
     True),
    # Every item on the part the catalog cannot match: no program.
    ("MATCH (n:Person) WITH n WHERE n.id < 3 OPTIONAL MATCH (n)-[r:NOPE]->(m) SET m.o = 1 RETURN count(*) AS c", {},
     False),
    # After them a WITH is no part of the MATCH.
    ("MATCH (n:Person) WITH n OPTIONAL MATCH (n)-[:KNOWS]->(m) WITH n, m SET n.q = m.id", {}, False),
]


def test_set_after_a_with_passing_every_name_agrees_with_the_host_and_survives_reopen(tmp_path):
    compare_routes(tmp_path / "db", [(OPTIONAL_SEED, {})], WITH_PASSING_WRITES, "mutation")


# A WITH that passes on every name the MATCH binds once, some renamed: the
# MATCH part binds the new names. A swap, backticks, a WHERE and a map
# reading the renamed names, the WITH's own WHERE, OPTIONAL MATCH parts
# after it. A list form whose variable is a new name, a swap before the
# WITH's own WHERE and a second renaming WITH stay the host's.
WITH_RENAMING_WRITES = [
    ("MATCH (n:Person) WITH n AS m SET m.z = 1", {}, True),
    ("MATCH (n:Person) WHERE n.id > 5 WITH n AS `m` SET m.z = m.v + 1 RETURN m.id, m.z", {}, True),
    ("MATCH (n:Person {id: 3}) WITH `n` AS m SET m:Seen, m.y = 2 RETURN count(*) AS c", {}, True),
    ("MATCH (a:Person)-[r:KNOWS]->(b) WHERE a.id < b.v WITH b AS a, a AS b, r AS s "
     "SET a.from = b.id, s.seen = a.id RETURN a.id, b.id, s.seen", {}, True),
    ("MATCH (a:Person)-[r:KNOWS]->(b {id: 4}) WITH a AS x, r, b AS y SET x.q = y.id", {}, True),
    ("MATCH (n:Person) WHERE n.v % 2 = 0 AND NOT n:Seen WITH n AS m "
     "OPTIONAL MATCH (m)-[:KNOWS]->(o) SET m.o = o.id", {}, True),
    ("MATCH (n:Person) WHERE any(m IN [3, 6] WHERE m = n.v) WITH n AS m SET m.w = 1", {}, False),
    ("MATCH (n:Person) WHERE any(x IN [3, 6] WHERE x = n.v) WITH n AS m SET m.w = 2", {}, None),
    # The WITH's own WHERE reads the old names and the new ones.
    ("MATCH (n:Person) WITH n AS m WHERE m.id < 3 SET m.w = 3", {}, True),
    ("MATCH (n:Person) WHERE n.id > 1 WITH n AS m WHERE n.id < 6 AND m.v > 3 SET m.w = m.v RETURN m.id, m.w", {},
     True),
    ("MATCH (a:Person)-[r:KNOWS]->(b) WITH a AS x, r AS s, b AS y WHERE a.id < 4 AND y.v > 3 SET y.z = x.id, s.z = 1",
     {}, True),
    ("MATCH (a:Person)-[r:KNOWS]->(b) WITH b AS a, a AS b, r WHERE a.id < 4 SET a.u = b.id", {}, None),
    ("MATCH (n:Person) WITH n AS m WITH m AS k SET k.w = 4", {}, None),
    ("MATCH (a:Person)-[r:KNOWS]->(b) WITH a AS b, b AS a SET a.t = 1", {}, None),
]


def test_set_after_a_with_renaming_the_matched_names_agrees_with_the_host_and_survives_reopen(tmp_path):
    compare_routes(tmp_path / "db", [(OPTIONAL_SEED, {})], WITH_RENAMING_WRITES, "mutation")


# A variable written in backticks in a WITH is that variable: the names
# after it stay bound (the host once passed `n` on under its quoted text).
WITH_BACKTICKED_WRITES = [
    ("MATCH (n:Person) WITH `n` SET n.y = 5", {}, True),
    ("MATCH (`n`:Person) WITH `n` SET `n`.z = 4 RETURN n.id AS i", {}, True),
    ("MATCH (`n`:Person)-[r:KNOWS]->(`o`) WITH `n`, r AS e, `o` SET `n`.z = -1, e.k = o.id", {}, True),
    ("MATCH (n:Person) WITH `n` RETURN n.id AS i, `n`.v AS v", {}, None),
]


def test_set_after_a_with_of_backticked_names_agrees_with_the_host_and_survives_reopen(tmp_path):
    compare_routes(tmp_path / "db", [(OPTIONAL_SEED, {})], WITH_BACKTICKED_WRITES, "mutation")
    db = open_db(tmp_path / "columns")
    try:
        db.query("CREATE PROJECT p")
        columns = db.query("USE p WITH 1 AS `n` RETURN `n`, `n` + 1")["columns"]
        assert [c["name"] for c in columns] == ["n", "`n` + 1"]
    finally:
        db.close()


def test_set_beside_several_optional_matches_agrees_with_the_host_and_survives_reopen(tmp_path):
    _agree_and_survive_reopen(tmp_path, OPTIONAL_MORE_WRITES, "mutation", seed=OPTIONAL_SEED,
                              graph=_graph_with_relationships)


def test_set_beside_an_optional_match_where_agrees_with_the_host_and_survives_reopen(tmp_path):
    _agree_and_survive_reopen(tmp_path, OPTIONAL_WHERE_WRITES, "mutation", seed=OPTIONAL_SEED,
                              graph=_graph_with_relationships)


def test_set_beside_an_optional_match_the_route_leaves_to_the_host(tmp_path):
    _left_to_the_host(tmp_path, OPTIONAL_SEED, [
        # A further optional part that matches on some row.
        "MATCH (n:Person) OPTIONAL MATCH (n)-[:KNOWS]->(m) OPTIONAL MATCH (n)<-[:KNOWS]-(p) SET n.x = p.id",
        # A count of the optional entities' keys: null on some rows.
        "MATCH (n:Person) OPTIONAL MATCH (n)-[:KNOWS]->(m) SET n.x = 5 RETURN size(keys(m)) AS k",
    ])


# One label item of several names new to the catalog: the host applies its
# names sorted and each once, so their ids (and labels(n), ordered by id) follow
# byte order, not the order written; separate items keep theirs.
LABEL_ORDER_SETUP = [("CREATE (:B {id: 1})-[:R]->(:B {id: 2})", {})]
LABEL_ORDER_SETS = [
    ("MATCH (n:B {id: 1}) SET n:Q:P:Z:A", {}, True),
    ("MATCH (n:B) SET n:Nb:Na, n:Ma", {}, True),
    ("MATCH (n:B {id: 2}) SET n:Yb:Ya:Yb", {}, True),
    ("MATCH (a:B)-[:R]->(b) SET b:Xb:Xa, a:Xc", {}, True),
    ("MATCH (n:B) REMOVE n:Q SET n:Wb:Wa:Q", {}, True),
]
LABEL_ORDER_ROW_WRITES = [
    ("CREATE (n:B {id: 3}) SET n:Vb:Va", {}, True),
    ("UNWIND [4, 5] AS x CREATE (n:B {id: x}) SET n:Ub:Ua:Ub", {}, True),
    ("MERGE (n:B {id: 6}) ON CREATE SET n:Tb:Ta", {}, True),
    ("MERGE (n:B {id: 6}) ON MATCH SET n:Sb:Sa", {}, True),
]


def test_label_items_of_new_names_take_the_hosts_ids(tmp_path):
    compare_routes(tmp_path / "sets", LABEL_ORDER_SETUP, LABEL_ORDER_SETS, "mutation")
    compare_routes(tmp_path / "rows", LABEL_ORDER_SETUP, LABEL_ORDER_ROW_WRITES, "row_mutation")


# Label tests in the WHERE before the writes: a node's labels, negated, in
# a disjunction, several at once, on a path's node, and a label the catalog
# does not know (no node carries it; once a statement declares it, a later
# test reads it). A label test on a relationship is a type test.
LABEL_TEST_SETUP = [
    (OPTIONAL_SEED, {}),
    ("MATCH (n:Person) WHERE n.id % 3 = 0 SET n:Tagged", {}),
    ("MATCH (n:Person) WHERE n.id % 4 = 0 SET n:Old", {}),
]
LABEL_TEST_WRITES = [
    ("MATCH (n:Person) WHERE NOT n:Tagged SET n.a = n.id", {}, True),
    ("MATCH (n:Person) WHERE n:Tagged SET n.b = 1 RETURN n.id, n.b", {}, True),
    ("MATCH (n:Person) WHERE n:Tagged:Old SET n.c = 1 RETURN count(*) AS c", {}, True),
    ("MATCH (n:Person) WHERE NOT n:Tagged:Old AND n.id > 2 SET n.d = 1", {}, True),
    ("MATCH (n:Person) WHERE n:Tagged OR n.v = 6 SET n.e = 2 REMOVE n:Old", {}, True),
    ("MATCH (n) WHERE NOT n:Person SET n.f = 1", {}, True),
    ("MATCH (n:Person) WHERE n:Done SET n.g = 1", {}, True),
    ("MATCH (n:Person) WHERE NOT n:Done AND n.id < 4 SET n:Done", {}, True),
    ("MATCH (n:Person) WHERE NOT n:Done SET n:Done RETURN n.id", {}, True),
    ("MATCH (n:Person) WHERE NOT n:Done SET n:Done", {}, True),
    ("MATCH (n:Person) WHERE NOT (n:Tagged OR n:Never) SET n.h = n.v", {}, True),
    ("MATCH (a:Person)-[r:KNOWS]->(b) WHERE NOT b:Tagged SET b.i = a.id, r.i = 1", {}, True),
    ("MATCH (a:Person)-[r:KNOWS]->(b) WHERE a:Tagged AND NOT b:Old SET a.j = b.id", {}, True),
    ("MATCH (a:Person)-[r]->(b) WHERE r:KNOWS SET r.k = 1", {}, None),
    # A label the catalog does not know on a path's end, which no row
    # holds null.
    ("MATCH (a:Person)-[r:KNOWS]->(b) WHERE NOT b:Never SET b.n = a.id RETURN b.id, b.n", {}, True),
    ("MATCH (a:Person)-[r:KNOWS]->(b) WHERE b:Never OR a.id = 2 SET b.o = 1", {}, True),
    # A label of a node a path binds that the catalog does not know: a null
    # end would test null, so the host answers.
    ("MATCH (n:Person) OPTIONAL MATCH (n)-[:KNOWS]->(m) WHERE NOT m:Never SET n.l = 1", {}, None),
    # A test the host fails before a label test: the same error, nothing
    # written.
    ("MATCH (n:Person) WHERE n.id / (n.id - 4) > 0 AND NOT n:Tagged SET n.m = 1", {}, None),
]


def test_label_tests_before_the_writes_agree_with_the_host_and_survive_reopen(tmp_path):
    compare_routes(tmp_path / "db", LABEL_TEST_SETUP, LABEL_TEST_WRITES, "mutation")


# A sign in a SET value: -x and +x of integers, floats (-0.0, the
# infinities), nulls and parameters; a text, a Boolean and -INT64_MIN fail
# with the host's error and write nothing.
SIGN_SETUP = [
    (OPTIONAL_SEED, {}),
    ("MATCH (n:Person) SET n.f = toFloat(n.id) / 4.0, n.zero = 0.0, n.nz = -0.0, n.t = 'x', n.b = true", {}),
    ("MATCH (n:Person {id: 1}) SET n.inf = 1.0 / 0.0, n.min = -9223372036854775807 - 1", {}),
]
SIGN_WRITES = [
    ("MATCH (n:Person) SET n.a = -n.v, n.b2 = -n.f, n.c = +n.v, n.d = +n.f RETURN n.a, n.b2, n.c, n.d", {}, True),
    ("MATCH (n:Person) WHERE n.id < 4 SET n.e = -n.zero, n.g = -n.nz, n.h = -(-n.zero), n.i = -n.missing", {}, True),
    ("MATCH (n:Person) WHERE n.id > 5 SET n.j = -$p * n.v, n.k = -(n.v + 1) - n.id", {"p": 2}, True),
    ("MATCH (n:Person) WHERE n.id > 5 SET n.l = -$p", {"p": -0.0}, True),
    ("MATCH (n:Person {id: 1}) SET n.m = -n.inf, n.o = +n.inf", {}, True),
    ("MATCH (n:Person {id: 1}) SET n.s = -n.min", {}, None),
    ("MATCH (n:Person) WHERE n.id < 3 SET n.u = -n.t", {}, None),
    ("MATCH (n:Person) WHERE n.id < 3 SET n.w = +n.b", {}, None),
    ("MATCH (a:Person)-[r:KNOWS]->(b) SET r.x = -r.w, b.y = -a.f", {}, True),
]


def test_signs_in_set_values_agree_with_the_host_and_survive_reopen(tmp_path):
    compare_routes(tmp_path / "db", SIGN_SETUP, SIGN_WRITES, "mutation")


def test_sign_of_a_nan_in_a_set_value_is_the_hosts(tmp_path):
    # The host flips a NaN's sign bit for -x and keeps it for +x; a product
    # gives the canonical NaN. Python sees the sign bit; a NaN fails the
    # graph comparison, so the values are compared here.
    db = open_db(tmp_path / "db")
    try:
        answers = []
        for host_road in (False, True):
            project = "host" if host_road else "resident"
            db.query(f"CREATE PROJECT {project}")
            db.query(f"USE {project} CREATE (:A {{z: 0.0}})")
            db.query(f"USE {project} MATCH (n:A) SET n.nan = n.z / n.z")
            wait_for_publication()
            before = route_counts()["mutation"]
            with declined(host_road):
                stats = db.query(f"USE {project} MATCH (n:A) SET n.p = -n.nan, n.q = +n.nan, n.r = n.nan * -1, "
                                 "n.s = -(-n.nan)")["summary"]["statistics"]["updates"]
            # A NaN in a product leaves the statement to the host.
            assert route_counts()["mutation"] == before
            row = db.query(f"USE {project} MATCH (n:A) RETURN n.p, n.q, n.r, n.s")["rows"][0]
            assert all(math.isnan(cell["value"]) for cell in row)
            answers.append((stats, [math.copysign(1.0, cell["value"]) for cell in row]))
        assert answers[0] == answers[1]
        assert answers[0][1] == [-1.0, 1.0, 1.0, 1.0]
    finally:
        db.close()


# A MATCH on a label the catalog does not know selects nothing: no write, a
# sum of 0 and a count of 0 over no rows, no rows for anything else. The
# label beside a known one, with a WHERE or an inline map, the same; a later
# statement that declares the label by writing it makes it known.
UNKNOWN_LABEL_SEED = [
    ("UNWIND range(1, 4) AS i CREATE (:P {id: i, name: 'p' + toString(i)})", {}),
    ("MATCH (a:P {id: 1}), (b:P {id: 2}) CREATE (a)-[:R {w: 1}]->(b)", {}),
]
UNKNOWN_LABEL_WRITES = [
    ("MATCH (n:Nope) SET n.x = 1 RETURN sum(n.x) AS s", {}, True),
    ("MATCH (n:Nope) SET n.x = 1 RETURN count(*) AS c", {}, True),
    ("MATCH (n:Nope) SET n.x = 1", {}, True),
    ("MATCH (n:Nope) REMOVE n.name", {}, True),
    ("MATCH (n:Nope) SET n:X RETURN n", {}, True),
    ("MATCH (n:Nope) REMOVE n:P RETURN n.id", {}, True),
    ("MATCH (n:Nope) SET n += {a: 1}", {}, True),
    ("MATCH (n:Nope) SET n = {a: 1, b: 'x'}", {}, True),
    ("MATCH (n:P:Nope) SET n.y = n.id RETURN sum(n.y) AS s", {}, True),
    ("MATCH (n:Nope {id: 1}) WHERE n.id > 0 SET n.z = 2 RETURN n.z", {}, True),
    ("MATCH (n:Nope) WHERE n.name STARTS WITH $s SET n.z = 2", {"s": "p"}, True),
    # The label becomes known, and the next MATCH on it writes.
    ("MATCH (n:P {id: 3}) SET n:Nope", {}, True),
    ("MATCH (n:Nope) SET n.x = 7 RETURN sum(n.x) AS s", {}, True),
]


def test_set_on_a_label_the_catalog_does_not_know_agrees_with_the_host_and_survives_reopen(tmp_path):
    compare_routes(tmp_path / "db", UNKNOWN_LABEL_SEED, UNKNOWN_LABEL_WRITES, "mutation")


# Self-loops matched by a pattern that names its start node again: only the
# loops match, one row per loop (two loops on one node give two rows, in
# either direction or undirected), a relationship to another node none.
SELF_LOOP_SEED = [
    ("UNWIND range(1, 4) AS i CREATE (:P {id: i, name: 'p' + toString(i)})", {}),
    ("MATCH (a:P {id: 1}) CREATE (a)-[:R {w: 1}]->(a), (a)-[:R {w: 5}]->(a)", {}),
    ("MATCH (a:P {id: 1}), (b:P {id: 2}) CREATE (a)-[:R {w: 2}]->(b)", {}),
    ("MATCH (a:P {id: 3}) CREATE (a)-[:R {w: 3}]->(a)", {}),
    ("MATCH (a:P {id: 2}), (b:P {id: 3}) CREATE (a)-[:S {w: 4}]->(a), (a)-[:R {w: 6}]->(b)", {}),
]
SELF_LOOP_WRITES = [
    ("MATCH (a:P)-[r:R]->(a) SET a.self = 1 RETURN a.id", {}, True),
    ("MATCH (a:P)-[r:R]->(a) SET a.n = coalesce(a.n, 0) + r.w RETURN a.id, a.n", {}, True),
    ("MATCH (a:P)-[r:R]->(a) SET r.v = a.id", {}, True),
    ("MATCH (a:P)<-[r:R]-(a) SET r.back = true RETURN count(*) AS c", {}, True),
    ("MATCH (a:P)-[r]-(a) SET a.u = r.w RETURN a.id, r.w", {}, True),
    ("MATCH (a)-[r]->(a) SET a.any = 1 RETURN sum(r.w) AS s", {}, True),
    ("MATCH (a:P {id: 1})-[r:R]->(a) WHERE r.w > 1 REMOVE a.name RETURN a.id, r.w", {}, True),
    ("MATCH (a:P)-[r:R]->(a) SET a:Looped RETURN a.id", {}, True),
    ("MATCH (a:P)-[:R]->(b)-[s]->(b) SET b.loop = s.w RETURN a.id, b.id", {}, True),
    ("MATCH (a:P {id: 4})-[r:R]->(a) SET a.none = 1 RETURN count(*) AS c", {}, True),
]


def test_set_along_a_self_loop_agrees_with_the_host_and_survives_reopen(tmp_path):
    compare_routes(tmp_path / "db", SELF_LOOP_SEED, SELF_LOOP_WRITES, "mutation")

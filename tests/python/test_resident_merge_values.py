"""MERGE keys of every scalar kind, null MATCH keys, empty row lists, label
items read back by labels(), and keys a WITH computes from matched nodes, on
both routes: answers, counters, errors and graphs must agree, and survive a
reopen. Floats are compared as the host compares them: a whole one equals the
integer of its value, another one only the same float; a Boolean equals a
Boolean alone."""

import math

from conftest import open_db
from resident_compare import answer, declined, route_counts, wait_for_publication
from resident_writes import compare_routes, graph

# Each statement merges nodes of a label of its own (B1, B2, ... and Q1,
# Q2, ...), so that what one writes is not the next one's graph.
MERGED = range(1, 8)
SETUP = [
    ("UNWIND range(1, 5) AS i CREATE (:A {k: i, s: toString(i)})", {}),
    ("CREATE INDEX a_k FOR (n:A) ON (n.k)", {}),
    ("CREATE (:Flag {on: true}), (:Flag {on: false})", {}),
]
for n in MERGED:
    # Keys of other kinds beside the ones the rows ask for: a Boolean, an
    # integer 1 and a text 'true', none of which equals another.
    SETUP.append((f"CREATE (:B{n} {{m: 3}}), (:B{n} {{m: true}}), (:B{n} {{m: 1}}), (:B{n} {{m: 'true'}})", {}))
    SETUP.append((f"UNWIND range(1, 3) AS i CREATE (:Q{n} {{id: i, name: 'q' + toString(i)}})", {}))


def match_merge(n):
    return (f"UNWIND $rows AS row MATCH (a:A {{k: row.x}}) MERGE (b:B{n} {{m: row.y}}) MERGE (a)<-[:T]-(b) "
            "RETURN b.m ORDER BY b.m")


def node_merge(n):
    return f"UNWIND $rows AS row MERGE (n:Q{n} {{id: row.id}}) SET n.name = row.name RETURN n.id, n.name"



# Floats and their signs as the graph holds them (a float 0.0 and -0.0 are
# equal values, so only their text tells them apart).
KINDS = ("MATCH (n) WHERE NOT n:A AND NOT n:Flag RETURN labels(n) AS l, "
         "[k IN keys(n) WHERE k <> 'created_at' | k + '=' + toString(n[k])] AS p ORDER BY toString(l), toString(p)")

# (statement, parameters, taken by the resident route; None: not checked)
VALUE_MERGES = [
    # Floats that are not whole and Booleans: created once, then matched by
    # the later rows; true matches the stored Boolean, not 1 or 'true'.
    (match_merge(1), {"rows": [{"x": 1, "y": 2.5}, {"x": 2, "y": True}, {"x": 3, "y": 2.5}, {"x": 4, "y": False},
                               {"x": 5, "y": False}]}, True),
    # A whole float matches the integer of its value, through the index
    # (MATCH) and by a scan (MERGE); 1.5 matches no integer.
    (match_merge(2), {"rows": [{"x": 1.0, "y": 3}, {"x": 2.0, "y": 3.0}, {"x": 1.5, "y": 3}, {"x": 4, "y": 1.0}]},
     True),
    # A null MATCH key matches nothing: its row is dropped, nothing fails.
    (match_merge(3), {"rows": [{"x": None, "y": 3}, {"x": 2, "y": 40}, {"y": 41}]}, True),
    (match_merge(3), {"rows": []}, True),
    # -0.0 equals the 0 an earlier row created; a new -0.0 keeps its sign.
    (match_merge(4), {"rows": [{"x": 1, "y": 0}, {"x": 2, "y": -0.0}]}, True),
    ("UNWIND $rows AS row MERGE (c:C {v: row.v}) RETURN c.v", {"rows": [{"v": -0.0}, {"v": 0}, {"v": 0.0}]}, True),
    # The host compares these itself: infinities, a whole float past 2^53,
    # a null MERGE key (its error).
    (match_merge(5), {"rows": [{"x": 1, "y": math.inf}, {"x": 2, "y": -math.inf}, {"x": 3, "y": math.inf}]}, False),
    (match_merge(6), {"rows": [{"x": 1, "y": 1e300}]}, False),
    (match_merge(7), {"rows": [{"x": 1, "y": 3}, {"x": 2, "y": None}]}, False),
    # The node-only form: whole floats against stored and created integers,
    # a created float matched by its integer, Booleans and halves.
    (node_merge(1), {"rows": [{"id": 1.0, "name": "a"}, {"id": 1, "name": "b"}, {"id": 7.0, "name": "c"},
                              {"id": 7, "name": "d"}, {"id": 0.5, "name": "e"}, {"id": True, "name": "f"},
                              {"id": True, "name": "g"}, {"id": 0.5}, {"id": False, "name": "h"}]}, True),
    # Over a column of texts alone no stored node equals a Boolean or a float.
    ("UNWIND $rows AS r MERGE (n:Q5 {name: r.name}) RETURN n.id, n.name",
     {"rows": [{"name": True}, {"name": 2.5}, {"name": "q1"}, {"name": True}, {"name": 2.5}]}, True),
    (node_merge(2), {"rows": []}, True),
    ("UNWIND $rows AS r MERGE (n:Q2 {id: r.id}) RETURN count(*) AS c", {"rows": []}, True),
    (node_merge(2), {"rows": [{"id": 2, "name": "x"}, {"id": None, "name": "y"}]}, False),
    # Keys of relationships, read from a matched node, computed, and met
    # again after a CREATE of the same values.
    ("UNWIND $rows AS r MATCH (a:A {k: r.x}) MERGE (b:B2 {m: 3}) MERGE (a)<-[t:T {w: r.w}]-(b) "
     "ON CREATE SET t.made = r.n ON MATCH SET t.again = r.n RETURN t.w, t.made, t.again",
     {"rows": [{"x": 1, "w": 2.5, "n": 1}, {"x": 1, "w": 2.5, "n": 2}, {"x": 1, "w": True, "n": 3},
               {"x": 1, "w": True, "n": 4}, {"x": 2, "w": 1.0, "n": 5}, {"x": 2, "w": 1, "n": 6}]}, True),
    ("MATCH (f:Flag) MERGE (b:B3 {m: f.on}) ON CREATE SET b.from = 'flag' RETURN b.m, b.from", {}, True),
    ("UNWIND $rows AS r MATCH (a:A {k: r.x}) MERGE (q:Q3 {id: a.k / 4.0}) RETURN q.id",
     {"rows": [{"x": 2}, {"x": 4}, {"x": 2}, {"x": 1}]}, True),
    ("UNWIND $rows AS r CREATE (:D {v: r.v}) MERGE (d:D {v: r.w}) RETURN d.v",
     {"rows": [{"v": True, "w": True}, {"v": 2.5, "w": 2.5}, {"v": 8.0, "w": 8}]}, True),
    ("UNWIND $rows AS row MERGE (n:Q4 {id: row.id}) ON CREATE SET n.kind = 'new' ON MATCH SET n.kind = 'old' "
     "RETURN n.id, n.kind", {"rows": [{"id": 2.0}, {"id": 2.25}, {"id": 2.25}, {"id": False}]}, True),
    (KINDS, {}, None),
]


def test_merge_keys_of_every_scalar_kind_agree_with_the_host_and_survive_reopen(tmp_path):
    compare_routes(tmp_path / "db", SETUP, VALUE_MERGES, "row_mutation")


def test_nan_merge_keys_are_the_hosts(tmp_path):
    # A NaN equals nothing, not even itself: the key merges a node per row,
    # and the answers and graphs compare the stored NaNs bit for bit.
    db = open_db(tmp_path / "db")
    try:
        text = "UNWIND $rows AS r MERGE (c:N {v: r.z / 0.0}) ON CREATE SET c.n = r.n ON MATCH SET c.again = r.n"
        params = {"rows": [{"z": 0, "n": 1}, {"z": 0, "n": 2}, {"z": 1, "n": 3}]}
        answers = []
        for project, host_road in (("resident", False), ("host", True)):
            db.query(f"CREATE PROJECT {project}")
            wait_for_publication()
            before = route_counts()["row_mutation"]
            with declined(host_road):
                answers.append((answer(db, f"USE {project} {text}", params, ordered=True), graph(db, project)))
            assert route_counts()["row_mutation"] == before
        assert answers[0] == answers[1]
        assert "nan" in repr(answers[0])
    finally:
        db.close()


LABEL_SETUP = [
    ("UNWIND range(1, 4) AS i CREATE (:P {id: i, name: 'p' + toString(i)})", {}),
    ("CREATE (:L {id: 1})-[:R]->(:L {id: 3, x: 'old'})", {}),
]
# labels() reads each node once every item is in; a label written twice,
# or one the node carries, is added once or not at all.
LABEL_MERGES = [
    ("MERGE (n:L {id: 9}) ON CREATE SET n:A:A RETURN labels(n)", {}, True),
    ("MERGE (n:L {id: 1}) ON CREATE SET n:A:A RETURN labels(n)", {}, True),
    ("MERGE (n:L {id: 1}) ON MATCH SET n:Z:A:Z, n:L RETURN labels(n) AS l, n.id", {}, True),
    ("UNWIND $ids AS i MERGE (n:L {id: i}) ON CREATE SET n:New ON MATCH SET n:Old RETURN labels(n), n.id",
     {"ids": [1, 20, 1, 3, 20]}, True),
    ("UNWIND $ids AS i MATCH (p:P {id: i}) MERGE (n:L {id: i}) ON CREATE SET n:Fresh RETURN labels(p), labels(n)",
     {"ids": [2, 1, 2]}, True),
]


def test_label_items_read_back_by_labels_agree_with_the_host(tmp_path):
    compare_routes(tmp_path / "db", LABEL_SETUP, LABEL_MERGES, "row_mutation")


# Keys and item values a WITH between the MATCH and the MERGE computes from
# the matched node, with the row's values too; a null one (a missing
# property) fails on the host, and a MATCH by such a value is the host's.
WITH_MERGES = [
    ("MATCH (m:P {id: 2}) WITH m.id + 1 AS v MERGE (n:L {id: v}) RETURN n.id", {}, True),
    ("MATCH (m:P {id: 2}) WITH m.id AS v MERGE (n:L {id: v}) RETURN n.id", {}, True),
    ("MATCH (m:P) WITH m.id * 2 AS v MERGE (n:L {id: v}) ON CREATE SET n.src = v ON MATCH SET n.hit = v + 100 "
     "RETURN n.id, n.src, n.hit", {}, True),
    ("MATCH (m:P) WITH m.id AS v, m MERGE (n:L {id: v + 10}) ON CREATE SET n.name = m.name RETURN n.id, n.name", {},
     True),
    ("MATCH (m:P) WITH m.name AS v MERGE (n:L {k: v}) RETURN n.k", {}, True),
    ("MATCH (m:P) WITH m.id / 2.0 AS v MERGE (n:Half {id: v}) RETURN n.id", {}, True),
    ("UNWIND $ids AS i MATCH (m:P {id: i}) WITH m.id + i AS v MERGE (n:L {id: v}) RETURN n.id",
     {"ids": [1, 9, 1, 3]}, True),
    # A relationship's key and item, a WITH over a WITH's value, a text.
    ("MATCH (m:P {id: 1}) WITH m, m.id + 1 AS v MATCH (b:P {id: 3}) MERGE (m)-[r:R {w: v}]->(b) "
     "ON CREATE SET r.c = v * 10 RETURN r.w, r.c", {}, True),
    ("MATCH (m:P) WITH m.id AS v WITH v + 20 AS w MERGE (n:L {id: w}) RETURN n.id", {}, True),
    ("MATCH (m:P) WITH toString(m.id) AS v MERGE (n:L {k: v}) RETURN n.k", {}, True),
    # A RETURN of the WITH's value itself is the host's.
    ("MATCH (m:P {id: 2}) WITH m.id + 1 AS v MERGE (n:L {id: v}) RETURN n.id, v", {}, False),
    ("MATCH (m:P) WITH m.missing AS v MERGE (n:L {id: v}) RETURN n.id", {}, False),
    ("MATCH (m:P {id: 1}) WITH m.id + 1 AS v MATCH (o:P {id: v}) MERGE (n:L {id: o.id}) RETURN n.id", {}, False),
]


def test_keys_a_with_computes_from_matched_nodes_agree_with_the_host(tmp_path):
    compare_routes(tmp_path / "db", LABEL_SETUP, WITH_MERGES, "row_mutation")


# Stored floats under the keys: a whole one equals the integer of its
# value, another only the same float; an infinity is the host's to compare.
# Parallel relationships between a stored whole float's node and another,
# and enough others that the candidate count lists the rows' nodes.
STORED_SETUP = [
    ("UNWIND range(1, 5) AS i CREATE (:A {k: i})", {}),
    ("CREATE INDEX a_k FOR (n:A) ON (n.k)", {}),
    ("CREATE (:B {m: 3}), (:B {m: 2.5}), (:B {m: 4.0}), (:B {m: true})", {}),
    ("CREATE INDEX b_m FOR (n:B) ON (n.m)", {}),
    ("CREATE (:M {v: 1.0}), (:M {v: 2}), (:M {v: 'x'}), (:Inf {v: 1e308 * 10})", {}),
    ("MATCH (a:A {k: 1}), (b:B) WHERE b.m = 4 CREATE (b)-[:T {n: 1, w: 1.0}]->(a), (b)-[:T {n: 2, w: 2.5}]->(a), "
     "(b)-[:T {n: 3}]->(a), (b)-[:T {n: 4, w: 1}]->(a)", {}),
    ("UNWIND range(1, 1000) AS i CREATE (:X)-[:T]->(:X)", {}),
]
STORED_MERGES = [
    ("UNWIND $rows AS row MATCH (a:A {k: row.x}) MERGE (b:B {m: row.y}) MERGE (a)<-[:S]-(b) RETURN b.m ORDER BY b.m",
     {"rows": [{"x": 1, "y": 2.5}, {"x": 2, "y": 4}, {"x": 3, "y": 4.0}, {"x": 4, "y": 3.0}, {"x": 5, "y": 7.5},
               {"x": 5, "y": 7.5}]}, True),
    ("UNWIND $rows AS r MERGE (n:M {v: r.v}) RETURN n.v", {"rows": [{"v": 1}, {"v": 2.0}, {"v": "x"}, {"v": 1.5}]},
     True),
    ("MATCH (a:A {k: 1}), (b:B {m: 4}) MERGE (a)<-[t:T]-(b) RETURN t.n", {}, True),
    ("UNWIND $rows AS r MATCH (a:A {k: 1}), (b:B {m: r.m}) MERGE (a)<-[t:T]-(b) ON MATCH SET t.seen = r.m RETURN t.n",
     {"rows": [{"m": 4}, {"m": 4.0}]}, True),
    ("UNWIND $rows AS r MATCH (a:A {k: 1}), (b:B {m: 4}) MERGE (a)<-[t:T {w: r.w}]-(b) RETURN t.n, t.w",
     {"rows": [{"w": 1}, {"w": 2.5}, {"w": 1.0}, {"w": 0.5}]}, True),
    ("MATCH (b:B) MERGE (c:C {v: b.m}) RETURN c.v ORDER BY c.v", {}, True),
    # A stored infinity, NaN and whole float past 2^53 meet keys as the
    # host compares numbers: the infinity and NaN equal no integer, the
    # big float the integer of its value.
    ("MERGE (n:Inf {v: 1}) RETURN n.v", {}, True),
    ("CREATE (:Inf {v: 0.0 / 0.0}), (:Inf {v: toFloat(2 ^ 60)})", {}, None),
    ("UNWIND $rows AS r MERGE (n:Inf {v: r}) RETURN n.v", {"rows": [1, 1152921504606846976, 2, 1]}, True),
    ("UNWIND $rows AS r MATCH (a:A {k: r}) MERGE (a)-[:U]->(n:Inf {v: 1152921504606846976}) RETURN n.v",
     {"rows": [1, 2]}, True),
    # Literals, parameters and WITH values are keys as the rows' values are;
    # the count of candidates meets a float either way round.
    ("MERGE (b:B {m: 2.5}) ON MATCH SET b.hit = 1 RETURN b.m, b.hit", {}, True),
    ("MERGE (b:B {m: $x}) ON CREATE SET b.new = true RETURN b.m, b.new", {"x": False}, True),
    ("WITH 4 AS v MERGE (b:B {m: v}) RETURN b.m", {}, True),
    ("MATCH (a:A {k: 1.0}), (b:B {m: 4}) MERGE (a)<-[t:T {w: 1}]-(b) RETURN t.n, t.w", {}, True),
    ("MATCH (a:A {k: 1}), (b:B {m: 4}) MERGE (a)<-[t:T {w: 1.0}]-(b) RETURN t.n, t.w", {}, True),
    ("MATCH (a:A {k: 1}), (b:B {m: 4.0}) MERGE (a)<-[t:T {w: 2.5}]-(b) RETURN t.n, t.w", {}, True),
    ("MERGE (b:B {m: null})", {}, False),
    (KINDS, {}, None),
]


def test_stored_float_keys_agree_with_the_host(tmp_path):
    compare_routes(tmp_path / "db", STORED_SETUP, STORED_MERGES, "row_mutation")


# Keys of other kinds than the index's several rows into a batch: the run
# looks ahead at later rows' candidates, and a fraction or a Boolean key,
# which only the pending rows answer, has no postings to look at.
AHEAD_SETUP = [
    ("UNWIND range(1, 4) AS i CREATE (:P {id: i, name: 'p' + toString(i)})", {}),
    ("CREATE (m:M) SET m = $m", {"m": {"mid": 3, "id": 5}}),
    ("CREATE INDEX pid FOR (n:P) ON (n.id)", {}),
    ("MATCH (a:P {id: 1}), (b:P {id: 2}) CREATE (a)-[:R]->(b)", {}),
]
AHEAD_ROWS = [{"m": 3, "k": 1}, {"m": 9, "k": 1}, {"m": 9, "k": 1}, {"m": 9, "k": 1}, {"m": 3, "k": 3.5},
              {"m": 3, "k": True}, {"m": 3, "k": 2}, {"m": 3, "k": "p1"}, {"m": 3, "k": 4.0}]
AHEAD_MERGES = [
    ("UNWIND $rows AS r MATCH (m:M {mid: r.m}) MERGE (a:P {id: r.k}) ON CREATE SET a.z = m.id "
     "MERGE (o:P {id: r.k + 1})", {"rows": AHEAD_ROWS[:5]}, True),
    ("UNWIND $rows AS r MERGE (a:P {id: r.k}) RETURN a.id, a.name", {"rows": AHEAD_ROWS}, True),
]


def test_keys_of_other_kinds_later_in_a_batch_agree_with_the_host(tmp_path):
    compare_routes(tmp_path / "db", AHEAD_SETUP, AHEAD_MERGES, "row_mutation")

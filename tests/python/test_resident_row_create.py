"""Row CREATEs of relationships, after a MATCH or over unwound rows, on the
resident route and on the host: the same writes go to two projects of one
database, one of them with the resident route declined; after each write
both graphs (nodes and relationships with their ids, labels, types,
endpoints and properties) and the writes' answers must agree, the resident
route must have answered every write, and what they wrote survives a
reopen."""

from resident_writes import compare_routes
from test_resident_mutations import _agree_and_survive_reopen, _left_to_the_host

SEED = "UNWIND range(1, 30) AS i CREATE (:P {id: i})"

WRITES = [
    # Every matched node gets a new node and a relationship to it.
    ("MATCH (a:P) CREATE (a)-[:R {w: 1}]->(:Q {v: 2})", {}),
    # Unwound rows times matched nodes; the relationship points into the
    # matched node.
    ("UNWIND $rows AS r MATCH (a:Q) CREATE (a)<-[:S]-(:T {v: r.v})", {"rows": [{"v": 1}, {"v": 2}]}),
    # Two new nodes a row, numbered as the host numbers them; a key no row
    # carries, labels and keys in another order than first seen.
    ("UNWIND $rows AS r CREATE (:U:P {v: r.v, w: r.missing})-[:R {v: r.v}]->(:Q:U {w: 'x', v: r.v})",
     {"rows": [{"v": i} for i in range(50)]}),
    # Two CREATE clauses, the second reusing the first's node.
    ("UNWIND $rows AS r CREATE (a:V {v: r.v}) CREATE (a)-[:R]->(:W)", {"rows": [{"v": 7}, {"v": 8}, {"v": 9}]}),
    # Relationships between matched nodes only, with properties.
    ("MATCH (w:W) MATCH (v:V) CREATE (v)<-[:S {w: 2, k: 'x'}]-(w)", {}),
    # Returned entities whose neighbours on the path are not returned.
    ("UNWIND $rows AS r CREATE (a:X {v: r.v})-[r2:R {v: r.v}]->(b:Y) RETURN r2", {"rows": [{"v": 1}, {"v": 2}]}),
    ("MATCH (a:V) CREATE (a)-[:R]->(b:B)-[:R]->(c:C {v: 1}) RETURN c", {}),
    # A RETURN of the created entities and the sum of a created value.
    ("UNWIND $rows AS r CREATE (a:X {v: r.v})-[r2:R]->(b:Y) RETURN sum(a.v) AS s",
     {"rows": [{"v": i} for i in range(1, 11)]}),
    ("MATCH (a:V) CREATE (a)-[r:R]->(b:Z {v: 3}) RETURN b", {}),
    # A MATCH of nothing: nothing written, one row of the sum.
    ("MATCH (a:Nothing) CREATE (a)-[:R]->(b:Z {v: 1}) RETURN sum(b.v) AS s", {}),
    # Continuations reading texts and floats, and values computed from them.
    ("UNWIND ['a', 'b', null] AS x CREATE (n:L {v: x}) WITH n SKIP 1 RETURN n.v", {}),
    ("UNWIND $rows AS r CREATE (n:F {f: r.f})-[:R]->(:Q) RETURN n.f * 2 AS g",
     {"rows": [{"f": 1.5}, {}, {"f": 3}, {"f": -0.25}]}),
    ("UNWIND $rows AS r CREATE (n:S {name: r.name}) RETURN n.name + '!' AS s",
     {"rows": [{"name": "a"}, {"name": ""}, {}]}),
    ("MATCH (a:P) CREATE (a)-[:R]->(b:Q {w: 0.5}) WITH b LIMIT 3 RETURN b.w", {}),
    # Temporal and folded constants as created values.
    ("UNWIND [1, 2] AS x CREATE (n:T {d: date('2024-01-01'), z: datetime('2024-01-01T10:00:00+01:00'), "
     "k: 1 + 2, m: -(2 * 3.5), v: x})-[:R]->(:Q) RETURN n.d, n.k", {}),
    ("UNWIND [1, 2] AS x CREATE (n:T {t: localtime('12:30')})-[:R]->(:Q) WITH n LIMIT 1 RETURN n.t", {}),
    # range() of constants, a LIMIT after the CREATE (which still creates
    # every row's).
    ("UNWIND range(1, 10) AS i CREATE (n:G {v: i}) RETURN n.v LIMIT 2", {}),
    ("UNWIND range($hi, 0, -4) AS i CREATE (:G {v: i * 2})-[:R {w: i}]->(:Q)", {"hi": 9}),
    # A property taking values of every plain kind, in turn and back, on
    # nodes and relationships: the publication checks a value of fixed
    # size once for its property and kind, each text by itself.
    ("UNWIND $rows AS r CREATE (n:K {v: r.v, w: r.v})-[:R {v: r.v}]->(:Q {v: 7})",
     {"rows": [{"v": v} for v in (1, "x", 2.5, True, None, 3, "y", -1.0, False, 1)] + [{}]}),
]


def _graph(db, project):
    nodes = db.query(f"USE {project} MATCH (n) RETURN id(n) AS id, labels(n) AS labels, properties(n) AS props "
                     "ORDER BY id")["rows"]
    relationships = db.query(f"USE {project} MATCH (a)-[r]->(b) RETURN id(r) AS id, type(r) AS t, id(a) AS a, "
                             "id(b) AS b, properties(r) AS props ORDER BY id")["rows"]
    for row in nodes + relationships:
        # The creation stamp is each statement's own clock.
        row[-1]["value"].pop("created_at", None)
    return nodes, relationships


def test_row_creates_of_relationships_agree_with_the_host_and_survive_reopen(tmp_path):
    _agree_and_survive_reopen(tmp_path, WRITES, "row_mutation", seed=SEED, graph=_graph)


# CREATE then SET shapes folded into the CREATE: replaced row values, whole
# map replacements, several SET clauses, created relationships, labels new
# to the catalog on a node created before another.
ROWS = {"rows": [{"id": 1, "v": 2, "name": "a"}, {"id": 2, "late": 5}, {"id": 3, "v": 4}]}
CREATE_THEN_SET = [
    ("UNWIND $rows AS r CREATE (n:L {id: r.id, x: r.v}) SET n.x = r.id RETURN n.x", ROWS),
    ("UNWIND $rows AS r CREATE (n:L {id: r.v}) SET n += r RETURN n", ROWS),
    ("UNWIND $rows AS r CREATE (n:L {id: r.id}) SET n = r RETURN n", ROWS),
    ("UNWIND $rows AS r CREATE (n:L)-[:R]->(m:M) SET n = r, m:Fresh RETURN n, m", ROWS),
    ("UNWIND $rows AS r CREATE (n:L {id: r.id}) SET n.a = 1 SET n.b = r.v, n:Q RETURN n.b", ROWS),
    ("UNWIND $rows AS r CREATE (a:L), (b:L) SET a.p = r.late SET b.q = 1", ROWS),
    ("UNWIND $rows AS r CREATE (a:L {id: r.id})-[e:R]->(b:N) SET e.w = r.v, e.k = 1 RETURN e.w", ROWS),
    ("UNWIND $rows AS r CREATE (a:L)-[e:R {id: r.id}]->(b) SET e += r RETURN e", ROWS),
    ("UNWIND $rows AS r MATCH (p:P) CREATE (p)-[e:S]->(b) SET e = r, b.k = 2", ROWS),
    ("UNWIND $rows AS r CREATE (a:P2)-[:R]->(b:P3) SET a:P1, a.fresh = r.v RETURN a, b", ROWS),
    # Values read from created entities, after earlier items wrote them.
    ("UNWIND $rows AS r CREATE (n:L {id: r.id}) SET n.y = n.id", ROWS),
    ("UNWIND $rows AS r CREATE (a:L {id: r.id})-[e:R {w: r.v}]->(b) SET b.id = 5, a.peer = b.id, b.w = e.w "
     "RETURN a.peer", ROWS),
    # REMOVE of what the CREATE wrote, and of what nothing wrote.
    ("UNWIND $rows AS r CREATE (n:L:Tmp {id: r.id, x: r.v}) SET n.y = n.x REMOVE n.x, n:Tmp, n.none RETURN n",
     ROWS),
    ("UNWIND $rows AS r CREATE (a:L)-[e:R {w: r.v, k: 1}]->(b:N) REMOVE e.k, b:Gone RETURN e", ROWS),
    # Map literals and map parameters as the items they spell out, values
    # computed from the row.
    ("UNWIND $rows AS r CREATE (n:L {id: r.id}) SET n += {y: r.id, x: r.id * 2} RETURN n", ROWS),
    ("UNWIND range(0, 20, 3) AS i CREATE (n:L {v: i}) SET n.k = i % 2, n:Odd RETURN n.k", {}),
    # A property written again, a REMOVE of what a SET wrote, a REMOVE
    # before the SET that writes the key.
    ("UNWIND $rows AS r CREATE (n:L) SET n.x = 1 SET n.x = 2, n += {y: r.id}, n.y = r.id + 1 RETURN n", ROWS),
    ("UNWIND $rows AS r CREATE (n:L) SET n:Tmp, n.t = r.v REMOVE n:Tmp, n.t RETURN n", ROWS),
    ("UNWIND $rows AS r CREATE (a:L)-[e:R]->(b) REMOVE e.w, b:Late SET e.w = r.id, b:Late RETURN e, b", ROWS),
    ("UNWIND $rows AS r CREATE (n:L)-[:R]->(m:M) SET n = $m, m.c = $m.a * r.id RETURN n, m",
     {**ROWS, "m": {"b": "x", "a": 7}}),
    ("UNWIND $rows AS r CREATE (a:L {id: r.id - 1})-[e:R {w: r.id / 2.0}]->(b) SET e += $m, b.s = r.name + '!' "
     "RETURN e", {**ROWS, "m": {"k": 1.5}}),
]


def test_create_then_set_shapes_agree_with_the_host_and_survive_reopen(tmp_path):
    _agree_and_survive_reopen(tmp_path, CREATE_THEN_SET, "row_mutation", seed=SEED, graph=_graph)


def test_create_then_set_counts_that_would_differ_go_to_the_host(tmp_path):
    _left_to_the_host(tmp_path, None, [
        # The same value again (the host counts nothing), a null over a
        # value (the host counts the removal).
        "UNWIND $rows AS r CREATE (n:L {x: r.id}) SET n.x = r.id",
        "UNWIND $rows AS r CREATE (n:L {x: r.v}) SET n.x = r.late",
        "UNWIND $rows AS r CREATE (n:L {v: r.id}) SET n += r",
        # A key `= row` removes where a row lacks it; a replaced node
        # written again; a property written again to the same value or to a
        # null where the last value was not.
        "UNWIND $rows AS r CREATE (n:L {tag: 't'}) SET n = r",
        "UNWIND $rows AS r CREATE (n:L) SET n = r SET n.x = 1",
        "UNWIND $rows AS r CREATE (n:L) SET n.x = 1 SET n.x = 1",
        "UNWIND $rows AS r CREATE (n:L) SET n.x = r.id, n.x = r.v",
        # A write after a REMOVE of it, a RETURN of a removed value.
        "UNWIND $rows AS r CREATE (n:L) SET n:Tmp REMOVE n:Tmp SET n:Tmp",
        "UNWIND $rows AS r CREATE (n:L {x: r.v}) REMOVE n.x RETURN n.x",
        # A map item's null: the host counts the key though it sets
        # nothing.
        "UNWIND $rows AS r CREATE (n:L {id: r.id}) SET n += {x: r.late}",
    ], family="row_mutation", parameters=ROWS, graph=_graph)


# Values a SET computes from what earlier items and the CREATE wrote, with
# functions the host's results are reproduced for, and RETURNs of keys() and
# labels() after the SETs.
COMPUTED_SETS = [
    ("UNWIND $rows AS r CREATE (n:L {id: r.id}) SET n.y = n.id * 2 RETURN n.y", ROWS),
    # Reading what an earlier item of the same clause wrote; a null operand.
    ("UNWIND $rows AS r CREATE (n:L {id: r.id}) SET n.y = n.id + r.v, n.w = n.y * n.id SET n.q = -n.w RETURN n", ROWS),
    ("UNWIND $rows AS r CREATE (a:L {id: r.id})-[e:R {w: r.v}]->(b) SET e.k = e.w - a.id, "
     "b.s = toString(a.id) + '!' RETURN e, b", ROWS),
    ("UNWIND $rows AS r CREATE (n:L {id: r.id, name: r.name}) SET n.s = toString(r.v * 1.5), "
     "n.i = toInteger(toString(n.id) + '7'), n.a = abs(r.id - 3), n.z = size(n.name), "
     "n.u = upper(coalesce(n.name, 'none')), n.l = toLower('AbC'), n.b = toString(coalesce(r.late, r.v) / 2) RETURN n", ROWS),
    ("UNWIND $rows AS r CREATE (n:L {id: r.id}) SET n += {h: n.id * 10, t: toString(n.id)} RETURN n", ROWS),
    ("UNWIND $rows AS r CREATE (n:L {s: toString(r.id), u: upper(coalesce(r.name, 'x'))})-[:R]->(:Q) RETURN n.s",
     ROWS),
    # Without input rows the computed values are constants.
    ("CREATE (n:L {id: 5})-[:R]->(m:M) SET m.y = abs(n.id - 9), n.t = toString(-0.5) RETURN n, m", {}),
    ("UNWIND ['12', ' 7 ', '+4', '-3.9', 'x', '1e3', '99999999999999999999', null] AS s "
     "CREATE (n:T {s: s})-[:R]->(:Q) SET n.i = toInteger(n.s), n.len = length(n.s) RETURN n.i, n.len", {}),
    ("UNWIND [1.0, -2.5, 1e300, 0.1] AS f CREATE (n:T {f: f})-[:R]->(:Q) SET n.s = toString(n.f), "
     "n.i = toInteger(n.f), n.a = abs(n.f) RETURN n.s, n.i", {}),
    # keys() and labels() of created, folded and MATCHed entities.
    ("UNWIND $rows AS r CREATE (n:L {id: r.id}) SET n += r, n:M RETURN keys(n), labels(n), n.v", ROWS),
    ("UNWIND $rows AS r CREATE (a:L)-[e:R {w: r.v}]->(b) SET e.k = 1 REMOVE e.w RETURN keys(e), labels(b), e.k",
     ROWS),
    ("MATCH (p:P) CREATE (p)-[e:S]->(b:B) SET b.k = 2 RETURN keys(p), labels(b), b.k", {}),
]


def test_values_computed_from_created_entities_agree_with_the_host_and_survive_reopen(tmp_path):
    _agree_and_survive_reopen(tmp_path, COMPUTED_SETS, "row_mutation", seed=SEED, graph=_graph)


ZERO = {"zero": [{"id": 1}, {"id": 0}, {"id": 2}]}


def test_computed_set_values_the_host_refuses_or_computes_otherwise_are_the_hosts(tmp_path):
    setup = [(SEED, {}), ("MATCH (p:P {id: 1}) CREATE (p)-[:R]->(:Q)", {})]
    compare_routes(tmp_path / "db", setup, [
        # The host's errors: a text times a number, abs of a text, upper of
        # a number, a zero divisor on one row, an overflow, labels() of a
        # relationship.
        ("UNWIND $rows AS r CREATE (n:L {name: r.name}) SET n.y = n.name * 2", ROWS, None),
        ("UNWIND $rows AS r CREATE (n:L {id: r.id}) SET n.y = abs(toString(n.id))", ROWS, None),
        ("UNWIND $rows AS r CREATE (n:L {id: r.id}) SET n.y = upper(n.id)", ROWS, None),
        ("UNWIND $rows AS r CREATE (n:L {id: r.id}) SET n.t = toString(n.id), n.z = n.id / (n.id - 2)", ROWS, None),
        ("UNWIND [9223372036854775807] AS x CREATE (n:L {v: x})-[:R]->() SET n.w = n.v + 1", {}, None),
        ("UNWIND $rows AS r CREATE (a:L)-[e:R]->(b) SET e.k = r.id RETURN labels(e)", ROWS, None),
        # Answers the host computes in ways not reproduced: a case map
        # beyond ASCII, a text with white space beyond ASCII, a clock.
        ("UNWIND $rows AS r CREATE (n:L {id: r.id}) SET n.s = upper('\u00e9' + toString(n.id))", ROWS, False),
        ("UNWIND $rows AS r CREATE (n:L {id: r.id}) SET n.i = toInteger('\u00a07')", ROWS, False),
        ("UNWIND $rows AS r CREATE (n:L {id: r.id}) SET n.i = toInteger(n.id) RETURN n.i", ROWS, True),
        # A computed value replacing what the CREATE wrote: taken where it
        # changes on every row (the host counts only a change), else the
        # host's; a value read after a REMOVE of it reads null.
        ("UNWIND $zero AS r CREATE (n:L {x: r.id}) SET n.x = n.x * 2 RETURN n.x", ZERO, False),
        ("UNWIND $zero AS r CREATE (n:L {x: r.id}) SET n.x = n.x + 10 RETURN n.x, keys(n)", ZERO, True),
        ("UNWIND $rows AS r CREATE (n:L {x: r.v}) SET n.y = coalesce(n.x, r.late, -1), n.x = toString(n.y) "
         "RETURN n.x, n.y", ROWS, True),
        ("UNWIND $rows AS r CREATE (n:L {x: r.v}) REMOVE n.x SET n.y = coalesce(n.x, 7) RETURN n.y", ROWS, True),
    ], "row_mutation")


# MATCHes before the UNWIND: each matched row unwinds the list, so the host
# creates match row after match row; identities, returned rows and folded
# SETs follow its order. Unwound maps, scalars, two MATCHes, a path of new
# nodes between matched ends, a RETURN of created and matched entities.
MATCHES_FIRST = [
    ("MATCH (a:P) UNWIND $xs AS x CREATE (a)-[:R {x: x}]->(:Q {v: x})", {"xs": [3, 1, 2]}),
    ("MATCH (a:P) UNWIND $rows AS r CREATE (b:M {v: r.v}) RETURN b, b.v, a", {"rows": [{"v": 1}, {"v": 2}, {}]}),
    ("MATCH (a:P) MATCH (c:M) UNWIND [1, 2] AS x CREATE (a)-[:S {x: x}]->(:N)-[:T]->(c)", {}),
    ("MATCH (a:Q) UNWIND range(1, 3) AS i CREATE (a)<-[:U]-(b:V {i: i}) SET b.j = i * 2, b:W RETURN b.i, keys(b)", {}),
    ("MATCH (a:Nothing) UNWIND [1, 2] AS x CREATE (a)-[:R]->(:Q)", {}),
]


def test_matches_before_the_unwind_agree_with_the_host_and_survive_reopen(tmp_path):
    _agree_and_survive_reopen(tmp_path, MATCHES_FIRST, "row_mutation", seed=SEED, graph=_graph)


def test_matches_before_the_unwind_the_program_orders_otherwise_are_the_hosts(tmp_path):
    _left_to_the_host(tmp_path, SEED, [
        # A continuation's SKIP, LIMIT and sum run in the program's row
        # order; a MATCH after the UNWIND nests the rows otherwise again.
        "MATCH (a:P) UNWIND [1, 2] AS x CREATE (a)-[:R]->(b:Q {v: x}) WITH b SKIP 3 RETURN b.v",
        "MATCH (a:P) UNWIND [1, 2] AS x MATCH (c:P) CREATE (a)-[:R {x: x}]->(c)",
    ], family="row_mutation", graph=_graph)

# SETs of MATCHed nodes after the CREATE, and MATCHes by keys of the row
# (`{id: r.id}`, `WHERE a.id = r.id`): rows that bind a node twice, none, or
# by a key of another kind; a value the node holds already (the host counts
# nothing), a null over a value (it counts the removal), a null of a name
# nobody declared (it declares nothing); names new to the catalog on a
# MATCHed node and a created one in one clause.
KEYED = {"rows": [{"id": 1, "v": 10}, {"id": 2}, {"id": 1, "v": 11}, {"id": "3", "v": 12}, {"v": 13},
                  {"id": 99, "v": 14}, {"id": 4, "v": 15}]}
MATCHED_SETS = [
    ("MATCH (a:P) CREATE (b:M) SET a.x = 1", {}),
    ("MATCH (a:P) CREATE (b:M) SET a.x = 1", {}),
    ("UNWIND $rows AS r MATCH (a:P {id: r.id}) CREATE (a)-[:R]->(b:M) SET a.seen = r.v, b.y = 2", KEYED),
    ("UNWIND $rows AS r MATCH (a:P) WHERE a.id = r.id CREATE (a)-[:R {v: r.v}]->(:Q) SET a.w = r.v RETURN a", KEYED),
    ("UNWIND $rows AS r MATCH (a:P {id: r.id}) CREATE (:N {v: r.v}) SET a.x = r.v SET a.x = 2, a.fresh = r.id "
     "RETURN a", KEYED),
    ("UNWIND $rows AS r MATCH (a:P {id: r.id}) CREATE (a)-[:S {v: r.v}]->(:Q)", KEYED),
    ("MATCH (a:P {id: 3}) CREATE (a)-[:R]->(:Q) SET a.k = 'x', a.x = null, a.never = null", {}),
    ("UNWIND $rows AS r MATCH (a:P {id: r.id}) CREATE (b:M) SET a.first_new = r.v, b.second_new = 1 RETURN b",
     KEYED),
    ("UNWIND $rows AS r MATCH (a:P) WHERE r.id = a.id CREATE (a)-[:T]->(:Q) SET a.t = 1.5", KEYED),
    ("UNWIND range(1, 5) AS i MATCH (a:P {id: i}), (b:P {id: i + 1}) CREATE (a)-[:U]->(b) SET a.n = i, b.m = i",
     {}),
    # A CREATE copying the MATCHed node's value, then a SET of that node.
    ("MATCH (a:P) CREATE (b:M {k: a.id}) SET a.x = 1", {}),
    # The MATCH before the UNWIND: the SET runs in the host's match-major order.
    ("MATCH (a:P {id: 5}), (c:P) UNWIND $rows AS r CREATE (c)-[:R]->(b:M {v: r.v}) SET a.last = r.v, c.last = r.id "
     "RETURN b", KEYED),
]


def test_sets_of_matched_nodes_and_keyed_matches_agree_with_the_host_and_survive_reopen(tmp_path):
    _agree_and_survive_reopen(tmp_path, MATCHED_SETS, "row_mutation", seed=SEED, graph=_graph)


def test_sets_of_matched_nodes_the_program_cannot_express_are_the_hosts(tmp_path):
    _left_to_the_host(tmp_path, SEED, [
        # Values read from the MATCHed node by a SET item, labels and maps
        # on it.
        "MATCH (a:P) CREATE (b:M) SET a.x = a.id + 1",
        "MATCH (a:P) CREATE (b:M) SET a:Seen",
        "MATCH (a:P) CREATE (b:M) SET a += {x: 1}",
        # A WHERE that is not equalities of a MATCHed node's property.
        "UNWIND $rows AS r MATCH (a:P) WHERE a.id > r.id CREATE (a)-[:R]->(:Q)",
        "UNWIND $rows AS r MATCH (a:P) WHERE a.id = r.id OR a.id = 2 CREATE (a)-[:R]->(:Q)",
        # A constant equality the plan scans by: an access path the program
        # does not follow.
        "UNWIND $rows AS r MATCH (a:P) WHERE r.id = a.id AND a.x = 2 CREATE (a)-[:T]->(:Q)",
    ], family="row_mutation", parameters=KEYED, graph=_graph)


# Keyed MATCHes over an index on the key: the captured postings, then the
# rows changed since (a key moved to another value, new nodes, a deleted
# node), a column holding texts beside integers (integer keys scan, texts
# take the index), and a stored whole float, which the integer key meets as
# the host compares numbers (the column then scans).
INDEXED = {"rows": [{"id": 2, "v": 1}, {"id": 2, "v": 2}, {"id": 200, "v": 3}, {"id": 7, "v": 4},
                    {"id": 500, "v": 5}, {"id": "k1", "v": 6}, {"id": "2", "v": 7}, {"id": 31, "v": 8}]}
INDEXED_CREATE = "UNWIND $rows AS r MATCH (a:P {id: r.id}) CREATE (a)-[:R {v: r.v}]->(:Q) SET a.seen = r.v"


def test_keyed_matches_through_an_index_agree_with_the_host_and_survive_reopen(tmp_path):
    setup = [(SEED, {}), ("CREATE INDEX p_id FOR (n:P) ON (n.id)", {}), ("CREATE (:P {id: 2})", {})]
    compare_routes(tmp_path / "db", setup, [
        (INDEXED_CREATE, INDEXED, True),
        ("MATCH (a:P {id: 3}) SET a.id = 200", {}, None),
        ("MATCH (a:P {id: 7}) DETACH DELETE a", {}, None),
        ("CREATE (:P {id: 500}), (:P {id: 31})", {}, None),
        (INDEXED_CREATE, INDEXED, True),
        ("UNWIND $rows AS r MATCH (a:P {id: r.id}), (b:P {id: r.v}) CREATE (a)-[:S]->(b)", INDEXED, True),
        ("CREATE (:P {id: 'k1'})", {}, None),
        (INDEXED_CREATE, INDEXED, True),
        ("CREATE (:P {id: 2.0})", {}, None),
        (INDEXED_CREATE, INDEXED, True),
    ], "row_mutation")


# Boolean keys, of an UNWIND, a pattern map and map rows, over stored
# Booleans, integers, whole floats, texts and missing keys: a Boolean equals
# only the same Boolean, never 1 or 0, and a null key matches nothing. With
# and without an index, then after changes the image holds as pending (a
# key turned Boolean, a new Boolean node, one turned from a Boolean to an
# integer).
BOOLEAN_ROWS = {"rows": [{"k": True, "v": 1}, {"k": False, "v": 2}, {"k": 1, "v": 3}, {"k": None, "v": 4},
                         {"k": 0, "v": 5}, {"v": 6}, {"k": True, "v": 7}, {"k": "true", "v": 8}]}
BOOLEAN_PAIRS = {"rows": [{"k": True, "f": True}, {"k": True, "f": 1}, {"k": 1, "f": True}, {"k": 1, "f": 1.0},
                          {"k": False, "f": None}]}
BOOLEAN_CREATES = [
    ("UNWIND [true] AS x MATCH (a:P) WHERE a.id = x CREATE (a)-[:R]->(:Q)", {}, True),
    ("UNWIND [true, false, null, 1, 0, true] AS x MATCH (a:P) WHERE a.id = x CREATE (a)-[:R {x: x}]->(:Q)", {},
     True),
    ("MATCH (a:P {flag: true}) CREATE (a)-[:R]->(:Q)", {}, True),
    ("MATCH (a:P {flag: false}) CREATE (a)-[:S]->(:Q)", {}, True),
    ("UNWIND $rows AS r MATCH (a:P {id: r.k}) CREATE (a)-[:R {v: r.v}]->(:Q) SET a.seen = r.v", BOOLEAN_ROWS, True),
    ("UNWIND $rows AS r MATCH (a:P) WHERE a.id = r.k AND a.flag = r.f CREATE (a)-[:T]->(a)", BOOLEAN_PAIRS, True),
]
BOOLEAN_SEED = ("UNWIND [[true, true], [false, false], [1, 1], [0, 0], [1.0, 1.0], ['true', 'true'], [null, null]] "
                "AS p CREATE (:P {id: p[0], flag: p[1]})")


def test_boolean_keys_agree_with_the_host_and_survive_reopen(tmp_path):
    changes = [
        ("MATCH (a:P {id: 0}) SET a.id = true", {}, None),
        ("CREATE (:P {id: false, flag: true})", {}, None),
        ("MATCH (a:P {id: 1.0}) SET a.id = false", {}, None),
        ("MATCH (a:P) WHERE a.id = true WITH a LIMIT 1 SET a.id = 1", {}, None),
    ]
    writes = BOOLEAN_CREATES + changes + BOOLEAN_CREATES
    compare_routes(tmp_path / "scan", [(BOOLEAN_SEED, {})], writes, "row_mutation")
    indexed = [(BOOLEAN_SEED, {}), ("CREATE INDEX p_id FOR (n:P) ON (n.id)", {})]
    compare_routes(tmp_path / "index", indexed, writes, "row_mutation")
    # A column of integers alone under the index: a Boolean key meets only
    # the rows changed since the image was captured.
    integers = [("UNWIND range(0, 9) AS i CREATE (:P {id: i, flag: i % 2 = 0})", {}),
                ("CREATE INDEX p_id FOR (n:P) ON (n.id)", {})]
    compare_routes(tmp_path / "integers", integers, BOOLEAN_CREATES + changes + BOOLEAN_CREATES, "row_mutation")


# Rows asking two keys whose first key is the same: each row's own second
# key decides, through a scan and through the index.
SHARED_FIRST = {"rows": [{"id": 0, "k": 2, "v": 1}, {"id": 0, "k": "a", "v": 2}, {"id": 0, "k": "b", "v": 3},
                         {"id": 1, "k": "a", "v": 4}]}


def test_keyed_matches_whose_rows_share_a_first_key_agree_with_the_host(tmp_path):
    setup = [("CREATE (:L {id: 0, k: 'a'}), (:L {id: 0, k: 2}), (:L {id: 1, k: 'a'})", {})]
    writes = [
        ("UNWIND $rows AS r MATCH (a:L {id: r.id, k: r.k}) CREATE (a)-[:T]->(a) SET a.seen = r.v", SHARED_FIRST, True),
        ("UNWIND $rows AS r MATCH (a:L) WHERE a.id = r.id AND a.k = r.k CREATE (a)-[:U {v: r.v}]->(:Q)", SHARED_FIRST,
         True),
    ]
    compare_routes(tmp_path / "scan", setup, writes, "row_mutation")
    compare_routes(tmp_path / "index", setup + [("CREATE INDEX l_id FOR (n:L) ON (n.id)", {})], writes, "row_mutation")


# Lists written by the CREATE and joined by a SET of the created entity,
# `n.p + [..]` either way round: the joined list is one constant, stored
# and returned as the host stores and returns it (counted as the host
# counts it: the CREATE's write and the SET's). Lists the store refuses, a
# join that changes nothing, and values that are not lists on both sides
# are the host's, with its errors.
LIST_APPENDS = [
    ("CREATE (n {p: [1]}) SET n.p = n.p + [2] RETURN n.p", {}, True),
    ("CREATE (n {p: [1]}) SET n.p = [2] + n.p RETURN n.p", {}, True),
    ("CREATE (m:L {p: ['a']}) SET m.p = m.p + ['b', 'c'] RETURN m.p AS q", {}, True),
    ("CREATE (n:L {id: 1, p: [1]}) SET n.p = n.p + $l RETURN n.p", {"l": [3, 4]}, True),
    ("CREATE (n {p: []}) SET n.p = n.p + [1] RETURN n.p", {}, True),
    ("CREATE (n {p: $l}) SET n.q = 1 RETURN n.p, n.q", {"l": []}, True),
    ("CREATE (n {p: [1]}) SET n.p = n.p + [2]", {}, True),
    ("CREATE (n:F {p: [1.5]}) SET n.p = n.p + [-2.5, 1e300] RETURN n.p", {}, True),
    ("CREATE (n {p: [true]}) SET n.p = n.p + [false], n.p = [true] + n.p RETURN n.p", {}, True),
    ("CREATE (n {p: [date('2020-01-01')]}) SET n.p = n.p + [date('2021-02-03')] RETURN n.p", {}, True),
    ("CREATE (n {p: ['\u00e9', '\u00df']}) SET n.p = n.p + ['\u65e5\u672c'] RETURN n.p", {}, True),
    ("CREATE (a:A {p: [1]})-[r:R {w: [1]}]->(b:B) SET r.w = r.w + [2], a.p = [0] + a.p RETURN r.w, a.p", {}, True),
    ("UNWIND $rows AS r CREATE (n:L {id: r.id, p: ['x']}) SET n.p = ['w'] + n.p RETURN n.id, n.p",
     {"rows": [{"id": 1}, {"id": 2}]}, True),
    ("UNWIND range(1, 3) AS i CREATE (n:L {i: i, p: [i]}) SET n.q = [1] + [2] RETURN n.q", {}, False),
    ("UNWIND range(1, 3) AS i CREATE (n:L {i: i, p: [7]}) SET n.p = n.p + [8] RETURN n.i, n.p", {}, True),
    ("CREATE (n {q: 1}) SET n += {p: [1, 2]}, n.r = n.p + n.p RETURN n.r", {}, True),
    ("CREATE (n {p: [1]}) SET n.q = n.p, n.p = n.p + [2] RETURN n.q, n.p", {}, True),
    ("CREATE (n {p: [1]}) SET n.p = n.p + [2] WITH n RETURN n.p", {}, True),
    ("MATCH (m:P {id: 1}) CREATE (m)-[:R]->(n:N {p: [1]}) SET n.p = n.p + [2] RETURN n.p", {}, True),
    # The store's refusals, on the host with its words.
    ("CREATE (n {p: [1]}) SET n.p = n.p + ['a'] RETURN n.p", {}, None),
    ("CREATE (n {p: [1]}) SET n.p = n.p + [null] RETURN n.p", {}, None),
    ("CREATE (n {p: [1]}) SET n.p = n.p + [[2]] RETURN n.p", {}, None),
    ("CREATE (n {p: [1]}) SET n.p = n.p + [2.5] RETURN n.p", {}, None),
    ("CREATE (n {p: $l}) SET n.q = 1 RETURN n.p", {"l": [1, None]}, None),
    ("CREATE (n {p: $l}) SET n.q = 1 RETURN n.p", {"l": [{"a": 1}]}, None),
    ("CREATE (n {p: [1]}) SET n.p = n.p + $missing RETURN n.p", {}, None),
    # Unchanged (the host counts nothing), a null or a scalar operand, a
    # list per row, a list written to a MATCHed node.
    ("CREATE (n {p: [1]}) SET n.p = n.p + [] RETURN n.p", {}, False),
    ("CREATE (n {p: [1]}) SET n.p = n.q + [2] RETURN n.p", {}, False),
    ("CREATE (n {p: [1]}) SET n.p = n.p + 2 RETURN n.p", {}, False),
    ("UNWIND [1, 2] AS i CREATE (n {i: i, p: [1]}) SET n.p = n.p + [i] RETURN n.p", {}, False),
    ("MATCH (m:P {id: 2}) CREATE (m)-[:R]->(n:N {p: [1]}) SET m.l = n.p RETURN m.l", {}, False),
]


def test_created_lists_joined_by_a_set_agree_with_the_host_and_survive_reopen(tmp_path):
    setup = [(SEED, {}), ("MATCH (p:P {id: 3}) CREATE (p)-[:R]->(:Q)", {})]
    compare_routes(tmp_path / "db", setup, LIST_APPENDS, "row_mutation")


# One text run again and again: a run with other parameter values, after the
# names it writes were declared by an earlier run, or with a parameter gone
# or added, answers for itself and not as an earlier run did.
REPEATED_RUNS = [
    ("CREATE (n:P {p: $v}) SET n.p = n.p + 1 RETURN n.p", {"v": 1}, True),
    ("CREATE (n:P {p: $v}) SET n.p = n.p + 1 RETURN n.p", {"v": 1}, True),
    ("CREATE (n:P {p: $v}) SET n.p = n.p + 1 RETURN n.p", {"v": 2}, True),
    ("CREATE (n:P {p: $v}) SET n.p = n.p + 1 RETURN n.p", {"v": 2, "w": 5}, True),
    ("CREATE (n:P {p: $v}) SET n.p = n.p + 1 RETURN n.p", {"v": 2.5}, True),
    ("CREATE (n:P {p: $v}) SET n.p = n.p + 1 RETURN n.p", {}, None),
    ("CREATE (n:P {p: $v}) SET n.p = n.p + 1 RETURN n.p", {"v": 7}, True),
    ("CREATE (n:Fresh {k: 1}) SET n.k = n.k + 1, n:Later RETURN n.k", {}, True),
    ("CREATE (n:Fresh {k: 1}) SET n.k = n.k + 1, n:Later RETURN n.k", {}, True),
    ("CREATE (n {p: $l}) SET n.p = n.p + [3] RETURN n.p", {"l": [1]}, True),
    ("CREATE (n {p: $l}) SET n.p = n.p + [3] RETURN n.p", {"l": [2, 2]}, True),
    ("CREATE (n {p: $l}) SET n.p = n.p + [3] RETURN n.p", {"l": []}, True),
    ("UNWIND $rows AS r CREATE (n:L {id: r.id}) SET n.q = n.id * 2 RETURN n.q", {"rows": [{"id": 1}]}, True),
    ("UNWIND $rows AS r CREATE (n:L {id: r.id}) SET n.q = n.id * 2 RETURN n.q",
     {"rows": [{"id": 1}, {"id": 4}]}, True),
    ("UNWIND $rows AS r CREATE (n:L {id: r.id}) SET n.q = n.id * 2 RETURN n.q",
     {"rows": [{"id": i} for i in range(100)]}, True),
    ("UNWIND $rows AS r CREATE (n:L {id: r.id}) SET n.q = n.id * 2 RETURN n.q",
     {"rows": [{"id": i} for i in range(100)]}, True),
    # A map parameter's keys lay out the written properties: another map is
    # another layout, the first one again the first.
    ("CREATE (n:M) SET n += $m RETURN n.a, n.b", {"m": {"a": 1}}, True),
    ("CREATE (n:M) SET n += $m RETURN n.a, n.b", {"m": {"a": 1}}, True),
    ("CREATE (n:M) SET n += $m RETURN n.a, n.b", {"m": {"b": 2, "a": 3}}, True),
    ("CREATE (n:M) SET n += $m RETURN n.a, n.b", {"m": {"b": 4}}, True),
    ("CREATE (n:M) SET n += $m RETURN n.a, n.b", {"m": {"a": 1}}, True),
    ("MATCH (p:P {id: $id}) CREATE (p)-[e:R {w: $w}]->(q:Q) RETURN e.w", {"id": 3, "w": 1}, True),
    ("MATCH (p:P {id: $id}) CREATE (p)-[e:R {w: $w}]->(q:Q) RETURN e.w", {"id": 3, "w": 1}, True),
    ("MATCH (p:P {id: $id}) CREATE (p)-[e:R {w: $w}]->(q:Q) RETURN e.w", {"id": 4, "w": 1}, True),
    ("MATCH (p:P {id: $id}) CREATE (p)-[e:R {w: $w}]->(q:Q) RETURN e.w", {"id": 99, "w": 1}, True),
]


def test_a_text_run_again_answers_for_its_own_parameters_and_names(tmp_path):
    setup = [(SEED, {}), ("MATCH (p:P {id: 3}) CREATE (p)-[:R]->(:Q)", {})]
    compare_routes(tmp_path / "db", setup, REPEATED_RUNS, "row_mutation")


# A list the CREATE or an earlier SET writes into an indexed property: the
# host's index refuses it at that step, though a later SET or REMOVE takes
# it off again, and nothing is written. A list no index covers is written.
INDEXED_LISTS = [
    "CREATE (a:L {a: $v}) REMOVE a.a RETURN keys(a) AS k",
    "CREATE (a:L {a: $v}) SET a.a = 1",
    "CREATE (a:L) SET a.a = $v REMOVE a.a",
    "CREATE (a:L) SET a.a = $v, a.a = 2",
    "CREATE (a:L {a: $v}) REMOVE a:L",
    "CREATE (a:L {a: $v}) SET a:M REMOVE a.a",
    "UNWIND [1] AS x CREATE (a:L {a: $v}) REMOVE a.a",
    "CREATE (a:L {a: $v})-[:R]->(:Q)",
    "CREATE (a:L {b: $v}) REMOVE a.b RETURN keys(a) AS k",
    "CREATE (a:M {a: $v}) SET a.a = 1",
]


def test_lists_an_index_refuses_before_a_later_set_or_remove_are_the_hosts(tmp_path):
    setup = [("CREATE (:L {a: 0})-[:R]->(:L {a: 1})", {}), ("CREATE INDEX la FOR (n:L) ON (n.a)", {})]
    writes = [(text, {"v": v}, None) for text in INDEXED_LISTS for v in ([1, 2], [], ["a"])]
    compare_routes(tmp_path / "db", setup, writes, "row_mutation")


# Lists written and taken off again beside indexes that may or may not
# refuse them: (statement, whether the resident route answers). An index
# refuses a list only on a node of its label under one of its properties; a
# text index refuses none. A composite index is given the statement though
# it files nothing while its first property is absent.
LISTS_BESIDE_INDEXES = [
    # A list under the index's property on a node of its label: refused.
    ("CREATE (a:L {a: $v}) REMOVE a.a", None),
    ("CREATE (a:L) SET a.a = $v, a.a = 2", None),
    ("CREATE (a:M {a: $v}) SET a:L REMOVE a.a", None),
    # Another label, another property, a relationship: nothing refuses.
    ("CREATE (a:M {a: $v}) SET a.a = 1", True),
    ("CREATE (a:L {b: $v}) REMOVE a.b RETURN keys(a) AS k", True),
    ("CREATE (a:L {b: $v}) SET a.b = 2, a.a = 3", True),
    ("UNWIND [1, 2] AS x CREATE (a:L {b: $v, a: x}) SET a.b = x", True),
    ("CREATE (a:L)-[r:R {a: $v}]->(b:L) REMOVE r.a", True),
    ("CREATE (a:T {t: $v}) REMOVE a.t", True),
    # The composite index's second property.
    ("CREATE (a:K {c: $v}) SET a.c = 1", False),
    ("CREATE (a:K {a: 1, c: $v}) REMOVE a.c", None),
]


def test_lists_only_an_index_that_may_refuse_them_leave_to_the_host(tmp_path):
    setup = [
        ("CREATE (:L {a: 0})-[:R]->(:K {a: 1, c: 2})-[:R]->(:T {t: 'x'})", {}),
        ("CREATE INDEX la FOR (n:L) ON (n.a)", {}),
        ("CREATE INDEX kac FOR (n:K) ON (n.a, n.c)", {}),
        ("CREATE TEXT INDEX tt FOR (n:T) ON (n.t)", {}),
    ]
    writes = [(text, {"v": v}, taken) for text, taken in LISTS_BESIDE_INDEXES for v in ([1, 2], ["a"])]
    compare_routes(tmp_path / "db", setup, writes, "row_mutation")


# A uniqueness constraint refuses a value a step of the statement gives a
# node, though a later SET or REMOVE changes it again: (statement, whether
# the resident route answers).
UNIQUE_STEPS = [
    ("CREATE (n:L {a: 1}) SET n.a = 2", None),
    ("CREATE (n:L {a: 1}) REMOVE n.a", None),
    ("CREATE (n:L {a: 1}) REMOVE n:L", None),
    ("CREATE (n:M {a: 1}) SET n:L, n.a = 3", None),
    ("CREATE (n:L {a: 2}) SET n.a = 1", None),
    # Given to the host though no step collides: a constrained property of
    # a constrained label is written.
    ("CREATE (n:L {a: 5}) SET n.b = 2", False),
    # Another label, another property, no SET or REMOVE.
    ("CREATE (n:M {a: 1}) SET n.a = 2", True),
    ("CREATE (n:L {b: 1}) SET n.b = 2", True),
    ("CREATE (n:L {a: 7})-[:R]->(:M)", True),
]


def test_a_value_a_uniqueness_constraint_refuses_at_some_step_is_the_hosts(tmp_path):
    setup = [("CREATE (:L {a: 1, b: 0})-[:R]->(:M {a: 1})", {}),
             ("CREATE CONSTRAINT lu FOR (n:L) REQUIRE n.a IS UNIQUE", {})]
    writes = [(text, {}, taken) for text, taken in UNIQUE_STEPS]
    compare_routes(tmp_path / "db", setup, writes, "row_mutation")

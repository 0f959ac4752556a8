"""The row CREATE of relationships whose endpoints a MATCH binds by the
row's keys (`UNWIND $rows AS r MATCH (a:P {id: r.a}), (b:P {id: r.b})
CREATE (a)-[:R {w: r.w}]->(b)`, and one endpoint matched, the other
created) on the three roads: the host interpreter, the CPU resident
programs and the device. Each road leaves the same graph, answers and
counters after each statement and the same graph after a reopen, whatever
the keys' kinds: a row whose key matches no node creates nothing, a key
held by several nodes multiplies the row, a NULL key or a key of another
kind matches nothing, a whole float matches the integer of its value.

The device looks a MATCH's first key up among stored integers, stored
floats, stored texts, stored Booleans or several of those kinds in one
column (further keys are compared on the host): over a graph whose keys
are of those kinds it answers every shape, and the tables say which road
took each. Numbers compare as the host compares them (a whole float equals
its integer, -0.0 equals 0, a NaN equals nothing), a text only the same
text (never the number of its digits), a Boolean only itself, and the
graphs are compared with each number's kind.

A CREATE may copy a MATCHed node's values (`MATCH (c:C) CREATE (:N {name:
c.name})`): each row writes what its node holds, of any kind, as the node
stood before the statement's SETs; what would read such a value back is
the host's on both roads."""

import pytest

from resident_writes import writes_on_a_road
from test_resident_device_merge import typed
from test_resident_mutations import _scrub_stamps

PROJECT = "demo"

SETUP = [
    "UNWIND range(1, 6) AS i CREATE (:P {id: i, name: 'p' + toString(i)})",
    # Two nodes hold id 7, a text id and a float id, a node of another label
    # with an id the P nodes hold too.
    "CREATE (:P {id: 7, name: 'a'}), (:P {id: 7, name: 'b'}), (:P {id: 'x'}), (:P {id: 2.5}), (:Q {id: 1})",
    # A Boolean id, a text of an integer's digits, a whole float beside the
    # integer of its value.
    "CREATE (:P {id: true, name: 't'}), (:P {id: '1', name: 's'}), (:P {id: 5.0, name: 'f'})",
]

# (statement, parameters, family the CPU road answers it in, family the
# device road answers it in; None where that road leaves it to the host).
# The stored ids mix integers, floats, texts and a Boolean; the device takes
# them as the CPU road does.
WRITES = [
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}), (b:P {id: r.b}) CREATE (a)-[:R {w: r.w}]->(b)",
     {"rows": [{"a": 1, "b": 2, "w": 0.5}, {"a": 2, "b": 3}, {"a": 3, "b": 3, "w": "self"}]},
     "row_mutation", "row_mutation"),
    # No match, a NULL key, a missing key, a key of another kind, a whole
    # float: the rows without both endpoints create nothing.
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}), (b:P {id: r.b}) CREATE (a)-[:R {w: r.w}]->(b)",
     {"rows": [{"a": 1, "b": 99, "w": 1}, {"a": None, "b": 2, "w": 2}, {"b": 2, "w": 3}, {"a": "1", "b": 2, "w": 4},
               {"a": 1.0, "b": 4, "w": 5}, {"a": True, "b": 4, "w": 6}]},
     "row_mutation", "row_mutation"),
    # Several matches multiply the row (5 meets 5 and 5.0); a text, a float
    # and a Boolean key; false and the text 'X' meet none.
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}), (b:P {id: r.b}) CREATE (a)-[:R {w: r.w}]->(b)",
     {"rows": [{"a": 7, "b": 1, "w": 7}, {"a": 7, "b": 7, "w": 8}, {"a": "x", "b": 2.5, "w": 9},
               {"a": 5, "b": True, "w": 10}, {"a": "1", "b": 5.0, "w": 11}, {"a": False, "b": 1, "w": 12},
               {"a": "X", "b": 1, "w": 13}]},
     "row_mutation", "row_mutation"),
    # One endpoint matched, the other created, in either direction.
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}) CREATE (a)-[:OWNS {w: r.w}]->(:Item {k: r.k})",
     {"rows": [{"a": 1, "k": 10, "w": 1}, {"a": 99, "k": 11}, {"a": 7, "k": 12}, {"a": None, "k": 13}]},
     "row_mutation", "row_mutation"),
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}) CREATE (:Item {k: r.k})-[:OF]->(a)",
     {"rows": [{"a": 2, "k": 20}, {"a": "x", "k": 21}]}, "row_mutation", "row_mutation"),
    # Two keys, and a returned value of the created relationship.
    ("UNWIND $rows AS r MATCH (a:P {id: r.a, name: r.n}), (b:P {id: r.b}) CREATE (a)-[e:R {w: r.w}]->(b) "
     "RETURN e.w AS w",
     {"rows": [{"a": 7, "n": "b", "b": 1, "w": 30}, {"a": 7, "n": "c", "b": 1, "w": 31}]}, "row_mutation", "row_mutation"),
    # Every row's key a text, and a literal text key: no key asks the
    # device's integer table, yet the stored text id matches on every road.
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}), (b:P {id: r.b}) CREATE (a)-[:R {w: r.w}]->(b)",
     {"rows": [{"a": "x", "b": "x", "w": 40}]}, "row_mutation", "row_mutation"),
    ("MATCH (a:P {id: 'x'}) CREATE (a)-[:SELF]->(a)", {}, "row_mutation", "row_mutation"),
    # No rows at all.
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}), (b:P {id: r.b}) CREATE (a)-[:R]->(b)", {"rows": []}, None, None),
]


# Integer ids alone (two nodes share id 7, one node of another label holds
# id 1, one P node has no id): the device takes every MATCH of one key.
INTEGER_SETUP = [
    "UNWIND range(1, 6) AS i CREATE (:P {id: i, name: 'p' + toString(i)})",
    "CREATE (:P {id: 7, name: 'a'}), (:P {id: 7, name: 'b'}), (:P {name: 'none'}), (:Q {id: 1})",
]

INTEGER_WRITES = [
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}), (b:P {id: r.b}) CREATE (a)-[:R {w: r.w}]->(b)",
     {"rows": [{"a": 1, "b": 2, "w": 0.5}, {"a": 2, "b": 3}, {"a": 3, "b": 3, "w": "self"}]},
     "row_mutation", "row_mutation"),
    # No match, a NULL key, a missing key, a text, a whole float, a float
    # with a fraction, a Boolean: only the rows with both endpoints create.
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}), (b:P {id: r.b}) CREATE (a)-[:R {w: r.w}]->(b)",
     {"rows": [{"a": 1, "b": 99, "w": 1}, {"a": None, "b": 2, "w": 2}, {"b": 2, "w": 3}, {"a": "1", "b": 2, "w": 4},
               {"a": 1.0, "b": 4, "w": 5}, {"a": 1.5, "b": 4, "w": 6}, {"a": True, "b": 4, "w": 7}]},
     "row_mutation", "row_mutation"),
    # Several matches multiply the row, in the order of the nodes; the
    # second MATCH's several matches inside the first's.
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}), (b:P {id: r.b}) CREATE (a)-[:R {w: r.w}]->(b)",
     {"rows": [{"a": 7, "b": 1, "w": 7}, {"a": 7, "b": 7, "w": 8}, {"a": 2, "b": 7, "w": 9}]},
     "row_mutation", "row_mutation"),
    # One endpoint matched, the other created, in either direction, with a
    # literal property.
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}) CREATE (a)-[:OWNS {w: r.w, c: 'lit'}]->(:Item {k: r.k})",
     {"rows": [{"a": 1, "k": 10, "w": 1}, {"a": 99, "k": 11}, {"a": 7, "k": 12}, {"a": None, "k": 13}]},
     "row_mutation", "row_mutation"),
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}) CREATE (:Item {k: r.k})-[:OF]->(a)",
     {"rows": [{"a": 2, "k": 20}, {"a": 7, "k": 21}]}, "row_mutation", "row_mutation"),
    # Relationships onto the relationships' own nodes and a created node
    # between two matched ones.
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}), (b:P {id: r.b}) "
     "CREATE (a)-[:R {w: r.w}]->(m:Mid {w: r.w})-[:R]->(b), (b)-[:BACK]->(a)",
     {"rows": [{"a": 4, "b": 5, "w": 40}, {"a": 5, "b": 7, "w": 41}]}, "row_mutation", "row_mutation"),
    # A returned value of the created relationship.
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}), (b:P {id: r.b}) CREATE (a)-[e:R {w: r.w}]->(b) RETURN e.w AS w",
     {"rows": [{"a": 7, "b": 1, "w": 30}, {"a": 6, "b": 1, "w": 31}]}, "row_mutation", "row_mutation"),
    # SETs of the MATCHed nodes after the CREATE, row after row: a node
    # bound twice keeps the last row's value, a NULL takes the property
    # off, one node set on both sides of a relationship.
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}) CREATE (a)-[:HAS]->(:Item {k: r.k}) SET a.w = r.w, a.seen = true",
     {"rows": [{"a": 1, "k": 1, "w": 60}, {"a": 7, "k": 2, "w": 61}, {"a": 1, "k": 3, "w": 62}, {"a": 2, "k": 4},
               {"a": 99, "k": 5, "w": 63}]},
     "row_mutation", "row_mutation"),
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}), (b:P {id: r.b}) CREATE (a)-[:R]->(b) SET a.out = r.w SET b.in = r.w",
     {"rows": [{"a": 3, "b": 4, "w": 70}, {"a": 4, "b": 4, "w": "self"}, {"a": 7, "b": 3, "w": 0.5}]},
     "row_mutation", "row_mutation"),
    # No row matches: nothing is created.
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}) CREATE (a)-[:R]->(:Item)",
     {"rows": [{"a": 100}, {"a": None}]}, "row_mutation", "row_mutation"),
    # Two keys in one MATCH: the second compared on the host, a text, a
    # NULL and an integer against a text.
    ("UNWIND $rows AS r MATCH (a:P {id: r.a, name: r.n}), (b:P {id: r.b}) CREATE (a)-[:R {w: r.w}]->(b)",
     {"rows": [{"a": 7, "n": "b", "b": 1, "w": 50}, {"a": 7, "n": "c", "b": 1, "w": 51}, {"a": 7, "b": 1, "w": 52},
               {"a": 1, "n": 1, "b": 1, "w": 53}, {"a": 1, "n": "p1", "b": 7, "w": 54}]},
     "row_mutation", "row_mutation"),
]

# Text names alone: names that are prefixes of each other or differ by a
# trailing space or a case, an empty name, names not ASCII, two nodes of one
# name, a node without one and a node of another label with a stored name.
TEXT_SETUP = [
    "UNWIND ['ann', 'anna', 'annabel', '', 'Zo\u00eb', '\u65e5\u672c', 'ann ', 'Ann'] AS n "
    "CREATE (:Person {name: n, age: size(n)})",
    "CREATE (:Person {name: 'twin', age: 1}), (:Person {name: 'twin', age: 2}), (:Person {age: 3}), "
    "(:Other {name: 'ann'})",
]

TEXT_WRITES = [
    ("UNWIND $rows AS r MATCH (a:Person {name: r.a}), (b:Person {name: r.b}) CREATE (a)-[:KNOWS]->(b)",
     {"rows": [{"a": "ann", "b": "anna"}, {"a": "anna", "b": "annabel"}, {"a": "", "b": "Zo\u00eb"},
               {"a": "\u65e5\u672c", "b": "ann "}, {"a": "Ann", "b": "ann"}]},
     "row_mutation", "row_mutation"),
    # A name no node holds, a prefix of a stored one, another case, a NULL,
    # a missing key, a number, a Boolean: only the rows with both endpoints
    # create.
    ("UNWIND $rows AS r MATCH (a:Person {name: r.a}), (b:Person {name: r.b}) CREATE (a)-[:KNOWS {w: r.w}]->(b)",
     {"rows": [{"a": "nobody", "b": "ann", "w": 1}, {"a": "an", "b": "ann", "w": 2}, {"a": "ANN", "b": "ann", "w": 3},
               {"a": None, "b": "ann", "w": 4}, {"b": "ann", "w": 5}, {"a": 1, "b": "ann", "w": 6},
               {"a": True, "b": "ann", "w": 7}, {"a": "Zo\u00eb", "b": "\u65e5", "w": 8}]},
     "row_mutation", "row_mutation"),
    # Two nodes of one name multiply the row, on either side.
    ("UNWIND $rows AS r MATCH (a:Person {name: r.a}), (b:Person {name: r.b}) CREATE (a)-[:KNOWS {w: r.w}]->(b)",
     {"rows": [{"a": "twin", "b": "ann", "w": 10}, {"a": "twin", "b": "twin", "w": 11}]},
     "row_mutation", "row_mutation"),
    # One endpoint matched, the other created; a second key compared on the
    # host; a literal text key.
    ("UNWIND $rows AS r MATCH (a:Person {name: r.a}) CREATE (a)-[:OWNS]->(:Item {k: r.k})",
     {"rows": [{"a": "annabel", "k": 1}, {"a": "x", "k": 2}, {"a": "twin", "k": 3}]},
     "row_mutation", "row_mutation"),
    ("UNWIND $rows AS r MATCH (a:Person {name: r.a, age: r.age}), (b:Person {name: 'ann'}) "
     "CREATE (a)-[:KNOWS {w: r.w}]->(b)",
     {"rows": [{"a": "twin", "age": 2, "w": 20}, {"a": "twin", "age": 3, "w": 21}, {"a": "", "age": 0, "w": 22}]},
     "row_mutation", "row_mutation"),
    # No row asks a text: the stored texts still answer on the device.
    ("UNWIND $rows AS r MATCH (a:Person {name: r.a}) CREATE (a)-[:R]->(:Item)",
     {"rows": [{"a": 5}, {"a": None}]}, "row_mutation", "row_mutation"),
]

# Float ids alone: whole ones (two zeros of either sign, 2^53, the integer
# range's floor), fractions (0.5 twice), one past the integer range, the
# infinities, a NaN, a node without one and a node of another label.
FLOAT_SETUP = [
    "UNWIND [1.0, -0.0, 0.0, 0.5, 0.5, 2.5, 9007199254740992.0, 1e300, -9223372036854775808.0] AS f "
    "CREATE (:P {id: f})",
    "CREATE (:P {id: 1.0 / 0.0}), (:P {id: -1.0 / 0.0}), (:P {id: 0.0 / 0.0}), (:P {name: 'none'}), (:Q {id: 1.0})",
]

FLOAT_WRITES = [
    # An integer or a whole float matches a whole float of its value; 0 and
    # -0.0 match both zeros; a fraction its two nodes; 2^53 + 1 is not the
    # float 2^53; a text, a Boolean, a NULL and a fraction no node holds
    # match nothing; the integer range's floor matches as an integer.
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}), (b:P {id: r.b}) CREATE (a)-[:R {w: r.w}]->(b)",
     {"rows": [{"a": 1, "b": 1.0, "w": 1}, {"a": 0, "b": -0.0, "w": 2}, {"a": 0.5, "b": 2.5, "w": 3},
               {"a": 2 ** 53, "b": 2 ** 53 + 1, "w": 4}, {"a": 9007199254740992.0, "b": 1, "w": 5},
               {"a": "1", "b": 1, "w": 6}, {"a": True, "b": 1, "w": 7}, {"a": None, "b": 1, "w": 8},
               {"a": 1.5, "b": 1, "w": 9}, {"a": -(2 ** 63), "b": 1e300, "w": 10}, {"a": 2.0 ** 63, "b": 1, "w": 11}]},
     "row_mutation", "row_mutation"),
    # One endpoint matched, the other created.
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}) CREATE (a)-[:OWNS]->(:Item {k: r.k})",
     {"rows": [{"a": 0.5, "k": 1}, {"a": 0, "k": 2}, {"a": 7, "k": 3}, {"a": -1e300, "k": 4}]},
     "row_mutation", "row_mutation"),
    # Literal keys: an infinity, a NaN (which matches nothing) and a whole
    # float.
    ("MATCH (a:P {id: 1.0 / 0.0}) CREATE (a)-[:SELF]->(a)", {}, "row_mutation", "row_mutation"),
    ("MATCH (a:P {id: 0.0 / 0.0}) CREATE (a)-[:SELF]->(a)", {}, "row_mutation", "row_mutation"),
    ("MATCH (a:P {id: 2.0}) CREATE (a)-[:SELF]->(a)", {}, "row_mutation", "row_mutation"),
]

# MATCHes without keys, alone or beside keyed ones: every visible node of
# the labels (not a deleted one; one of several labels, a node without
# labels among them) binds every row, in the order of the nodes, and
# several MATCHes multiply each other.
SCAN_SETUP = [
    "UNWIND range(1, 4) AS i CREATE (:P {id: i})",
    "CREATE (:Q {q: 1}), (:Q {q: 2}), (:P:Q {id: 5}), (), (:Gone)",
    "MATCH (g:Gone) DELETE g",
    "MATCH (p:P {id: 3}) DELETE p",
]

SCAN_WRITES = [
    ("MATCH (a:P), (b:Q) CREATE (a)-[:R]->(b)", {}, "row_mutation", "row_mutation"),
    ("MATCH (a:P:Q) CREATE (a)-[:SELF {w: 1}]->(a)", {}, "row_mutation", "row_mutation"),
    ("MATCH (a:Q), (b:Q) CREATE (a)-[:QQ]->(b)", {}, "row_mutation", "row_mutation"),
    # A label no node carries binds nothing, before or after another MATCH.
    ("MATCH (a:Missing), (b:P) CREATE (a)-[:R]->(b)", {}, "row_mutation", "row_mutation"),
    ("MATCH (a:P), (b:Gone) CREATE (a)-[:R]->(b)", {}, "row_mutation", "row_mutation"),
    # Input rows times the label's nodes, with the row's values.
    ("UNWIND $rows AS r MATCH (a:Q) CREATE (a)-[:OWNS {w: r.w}]->(:Item {k: r.k})",
     {"rows": [{"w": 1, "k": 10}, {"k": 11}, {"w": "x", "k": 12}]}, "row_mutation", "row_mutation"),
    # A keyed MATCH beside one without keys, in either order.
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}), (b:Q) CREATE (a)-[:R {w: r.w}]->(b)",
     {"rows": [{"a": 1, "w": 20}, {"a": 3, "w": 21}, {"a": 5, "w": 22}, {"a": None, "w": 23}]},
     "row_mutation", "row_mutation"),
    ("UNWIND $rows AS r MATCH (b:Q), (a:P {id: r.a}) CREATE (a)-[:R {w: r.w}]->(b)",
     {"rows": [{"a": 2, "w": 30}, {"a": 99, "w": 31}]}, "row_mutation", "row_mutation"),
    # Every node, the created ones among them, and a returned value of a
    # created relationship.
    ("MATCH (a) CREATE (a)-[:ANY]->(:Leaf)", {}, "row_mutation", "row_mutation"),
    ("MATCH (a:P), (b:Q) CREATE (a)-[e:R {w: 2}]->(b) RETURN e.w AS w", {}, "row_mutation", "row_mutation"),
    # SETs after a scan: every node of the label, on every row.
    ("MATCH (a:Q) CREATE (a)-[:TAG]->(:Tag) SET a.tagged = true, a.q = null", {}, "row_mutation", "row_mutation"),
    ("UNWIND $rows AS r MATCH (a:P), (b:Q) CREATE (a)-[:R]->(b) SET a.last = r.w, b.last = r.w",
     {"rows": [{"w": 1}, {"w": 2}]}, "row_mutation", "row_mutation"),
    ("UNWIND $rows AS r MATCH (a:P) CREATE (a)-[:R]->(:Item)", {"rows": []}, None, None),
]

# Integer ids beside float ids (and nothing else) in one column: whole
# floats, both zeros, a fraction, 2^53 as a float, a NaN, two nodes of
# integer 2, a node without one and a node of another label.
NUMBER_SETUP = [
    "UNWIND range(1, 4) AS i CREATE (:P {id: i})",
    "CREATE (:P {id: 2.5}), (:P {id: 5.0}), (:P {id: -0.0}), (:P {id: 0.0 / 0.0}), (:P {id: 2}), "
    "(:P {id: 9007199254740992.0}), (:P {name: 'none'}), (:Q {id: 1})",
]

NUMBER_WRITES = [
    # An integer meets a whole float of its value and a whole float an
    # integer; 0 meets -0.0; two nodes of 2 multiply the row; 2^53 + 1 is
    # not the float 2^53; a text, a NULL, a Boolean and a NaN meet nothing.
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}), (b:P {id: r.b}) CREATE (a)-[:R {w: r.w}]->(b)",
     {"rows": [{"a": 1, "b": 2.5, "w": 1}, {"a": 5, "b": 5.0, "w": 2}, {"a": 0, "b": 2, "w": 3},
               {"a": 3.0, "b": 4, "w": 4}, {"a": 2 ** 53, "b": 2 ** 53 + 1, "w": 5}, {"a": 2 ** 53, "b": 1, "w": 6},
               {"a": "1", "b": 1, "w": 7}, {"a": None, "b": 1, "w": 8}, {"a": True, "b": 1, "w": 9},
               {"a": float("nan"), "b": 1, "w": 10}, {"a": 2.5, "b": -0.0, "w": 11}]},
     "row_mutation", "row_mutation"),
    # One endpoint created; a literal key; SETs of the MATCHed nodes.
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}) CREATE (a)-[:OWNS]->(:Item {k: r.k})",
     {"rows": [{"a": 2.5, "k": 1}, {"a": 4, "k": 2}, {"a": 1e300, "k": 3}, {"a": 0.0, "k": 4}]},
     "row_mutation", "row_mutation"),
    ("MATCH (a:P {id: 5}) CREATE (a)-[:SELF]->(a)", {}, "row_mutation", "row_mutation"),
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}) CREATE (a)-[:HAS]->(:Item) SET a.seen = r.w",
     {"rows": [{"a": 2, "w": 1}, {"a": 2.0, "w": 2}, {"a": 9007199254740992, "w": 3}]}, "row_mutation", "row_mutation"),
]

# :P nodes whose on is a Boolean (true on two), one without, a :Q node.
BOOLEAN_SETUP = [
    "CREATE (:P {on: true, i: 1}), (:P {on: false, i: 2}), (:P {on: true, i: 3}), (:P {i: 4}), (:Q {on: false})",
]

BOOLEAN_WRITES = [
    # A Boolean meets the nodes of its value (two nodes of true multiply the
    # row); an integer, a text and a NULL meet none.
    ("UNWIND $rows AS r MATCH (a:P {on: r.a}), (b:P {on: r.b}) CREATE (a)-[:R {w: r.w}]->(b)",
     {"rows": [{"a": True, "b": False, "w": 1}, {"a": False, "b": False, "w": 2}, {"a": 1, "b": True, "w": 3},
               {"a": "true", "b": True, "w": 4}, {"a": None, "b": True, "w": 5}, {"a": False, "b": 0, "w": 6}]},
     "row_mutation", "row_mutation"),
    ("UNWIND $rows AS r MATCH (a:P {on: r.a}) CREATE (a)-[:OWNS]->(:Item {k: r.k}) SET a.seen = r.k",
     {"rows": [{"a": False, "k": 1}, {"a": True, "k": 2}]}, "row_mutation", "row_mutation"),
]

# :C nodes holding values of every kind a node keeps (a name that is a
# text on three and an integer on one, a mixed column), one without any, a
# :D node; the CREATEs copy MATCHed nodes' values.
READ_SETUP = [
    "CREATE (:C {id: 1, name: 'ada', n: 7, f: 2.5, b: true, l: [1, 2], s: ['x'], d: date('2020-01-02')}), "
    "(:C {id: 2, name: 'bob', n: 8, f: -0.0, b: false, l: [3]}), (:C {id: 3}), (:C {id: 4, name: 5, n: 9.0}), "
    "(:D {id: 1, name: 'dee'})",
]

READ_WRITES = [
    # Every C node's name, NULL where it holds none (no property set).
    ("MATCH (c:C) CREATE (:N {name: c.name})", {}, "row_mutation", "row_mutation"),
    # Values of every kind, beside a literal and a row's value; a name no
    # node holds and one the catalog does not know read NULL.
    ("MATCH (c:C) CREATE (:K {n: c.n, f: c.f, b: c.b, l: c.l, s: c.s, d: c.d, k: 'lit', z: c.z, u: c.unheard})",
     {}, "row_mutation", "row_mutation"),
    # Keyed MATCHes: a row without a match creates nothing, a whole float
    # meets 1, two MATCHes read each other's node.
    ("UNWIND $rows AS r MATCH (c:C {id: r.id}) CREATE (:M {name: c.name, n: c.n, k: r.k})",
     {"rows": [{"id": 1, "k": 1}, {"id": 99, "k": 2}, {"id": 4, "k": 3}, {"id": None, "k": 4}, {"id": 1.0, "k": 5}]},
     "row_mutation", "row_mutation"),
    ("UNWIND $rows AS r MATCH (a:C {id: r.a}), (b:D {id: r.b}) CREATE (a)-[:R {from: a.name, to: b.name, w: r.w}]->(b)",
     {"rows": [{"a": 1, "b": 1, "w": 10}, {"a": 3, "b": 1, "w": 11}, {"a": 2, "b": 2, "w": 12}]},
     "row_mutation", "row_mutation"),
    # A created node and a relationship both read the MATCHed node, with
    # the node returned.
    ("MATCH (c:C {id: 2}) CREATE (c)-[:HAS {n: c.n}]->(i:Item {name: c.name, l: c.l}) RETURN i",
     {}, "row_mutation", "row_mutation"),
    # The MATCHes before the UNWIND: the host's rows run match-major.
    ("MATCH (c:C {id: 1}) UNWIND [1, 2] AS i CREATE (:U {name: c.name, i: i})", {}, "row_mutation", "row_mutation"),
    # A SET of the MATCHed node after the CREATE: the copies keep the value
    # the node held before it, on every row, and the SET counts.
    ("UNWIND $rows AS r MATCH (c:C {id: r.id}) CREATE (:Copy {n: c.n, k: r.k}) SET c.n = r.k",
     {"rows": [{"id": 1, "k": 100}, {"id": 1, "k": 101}, {"id": 2, "k": 102}]}, "row_mutation", "row_mutation"),
    # A SET of another property of the created node is folded as before.
    ("MATCH (c:C {id: 1}) CREATE (x:X {name: c.name}) SET x.k = 1, x:Y", {}, "row_mutation", "row_mutation"),
    # What would read the copied value back (a returned property, a SET of
    # it, a value computed from it) is the host's on both roads.
    ("MATCH (c:C {id: 1}) CREATE (x:X {name: c.name}) RETURN x.name AS name", {}, None, None),
    ("MATCH (c:C {id: 1}) CREATE (x:X {name: c.name}) SET x.name = 'other'", {}, None, None),
    ("MATCH (c:C {id: 1}) CREATE (x:X {name: c.name}) SET x.m = x.name", {}, None, None),
    ("MATCH (c:C {id: 2}) CREATE (:X {name: c.name + '!'})", {}, None, None),
    # A MATCHed node's value returned after the CREATE: a row CREATE's
    # outputs are its created entities' values, so the host answers.
    ("MATCH (c:C {id: $k}) CREATE (c)-[:HAS]->(:D) RETURN c.name AS name", {"k": 2}, None, None),
]

# Keyed MATCHes through an index on the key: integer ids (two nodes of one
# id, a whole float, a text of digits, NULL), text names over a column that
# also holds a date (only the index answers a text there; a number key
# scans, and the scan leaves the date to the host), one key of a parameter,
# then keys changed, nodes created and one deleted since the image was
# captured.
INDEXED_SETUP = [
    "UNWIND range(1, 40) AS i CREATE (:P {id: i, name: 'p' + toString(i)})",
    "CREATE (:P {id: 7, name: 'twin'}), (:P {id: 8, name: 'twin'}), (:P {id: 9, name: date('2020-01-01')}), "
    "(:Q {id: 1, name: 'p1'})",
    "CREATE INDEX p_id FOR (n:P) ON (n.id)",
    "CREATE INDEX p_name FOR (n:P) ON (n.name)",
]
INDEXED_BY_ID = "UNWIND $rows AS r MATCH (a:P {id: r.k}) CREATE (a)-[:R {w: r.w}]->(:Item {n: a.name})"
INDEXED_BY_NAME = "UNWIND $rows AS r MATCH (a:P {name: r.k}) CREATE (a)-[:R {w: r.w}]->(:Item {n: a.id})"
INDEXED_IDS = {"rows": [{"k": 1, "w": 1}, {"k": 7, "w": 2}, {"k": 99, "w": 3}, {"k": None, "w": 4}, {"k": 2.0, "w": 5},
                        {"k": "3", "w": 6}, {"k": 3, "w": 7}, {"k": 300, "w": 8}, {"k": 41, "w": 9}]}
INDEXED_NAMES = {"rows": [{"k": "p1", "w": 1}, {"k": "twin", "w": 2}, {"k": "nobody", "w": 3}, {"k": "p", "w": 4},
                          {"k": "p3", "w": 5}, {"k": "moved", "w": 6}, {"k": "p41", "w": 7}, {"k": "p5", "w": 8}]}
INDEXED_WRITES = [
    (INDEXED_BY_ID, INDEXED_IDS, "row_mutation", "row_mutation"),
    (INDEXED_BY_NAME, INDEXED_NAMES, "row_mutation", "row_mutation"),
    ("UNWIND $rows AS r MATCH (a:P {name: r.k}) CREATE (a)-[:S]->(:Item)", {"rows": [{"k": "p2"}, {"k": 2}]},
     "row_mutation", None),
    ("MATCH (a:P {id: $k}) CREATE (a)-[:S]->(:Item {n: a.name})", {"k": 8}, "row_mutation", "row_mutation"),
    ("MATCH (a:P {name: $k}) CREATE (a)-[:S]->(:Item {n: a.id})", {"k": "twin"}, "row_mutation", "row_mutation"),
    ("MATCH (a:P {id: 3}) SET a.id = 300, a.name = 'moved'", {}, "mutation", "mutation"),
    ("CREATE (:P {id: 41, name: 'p41'}), (:P {id: 1, name: 'p5'})", {}, "create_nodes", "create_nodes"),
    ("MATCH (a:P {id: 5}) DETACH DELETE a", {}, "delete", "delete"),
    (INDEXED_BY_ID, INDEXED_IDS, "row_mutation", "row_mutation"),
    (INDEXED_BY_NAME, INDEXED_NAMES, "row_mutation", "row_mutation"),
]

GRAPHS = {"read": (READ_SETUP, READ_WRITES), "boolean": (BOOLEAN_SETUP, BOOLEAN_WRITES), "mixed": (SETUP, WRITES), "number": (NUMBER_SETUP, NUMBER_WRITES), "integer": (INTEGER_SETUP, INTEGER_WRITES), "text": (TEXT_SETUP, TEXT_WRITES),
          "float": (FLOAT_SETUP, FLOAT_WRITES), "scan": (SCAN_SETUP, SCAN_WRITES),
          "indexed": (INDEXED_SETUP, INDEXED_WRITES)}


def _road(path, device, kind):
    """Per statement the answer and the graph after it, the graph after a
    reopen, and per statement the families the resident route answered it
    in."""
    setup_texts, writes = GRAPHS[kind]
    setup = [(text, None) for text in setup_texts]
    statements = [(text, params) for text, params, _, _ in writes]
    answers, graphs, reopened, taken = writes_on_a_road(path, device, PROJECT, setup, statements, scrub=_scrub_stamps)
    return answers, typed(graphs), typed(reopened), taken


@pytest.fixture(scope="module")
def hosts(tmp_path_factory):
    return {kind: _road(tmp_path_factory.mktemp("host") / "db", "host", kind) for kind in GRAPHS}


@pytest.mark.parametrize("kind", sorted(GRAPHS))
@pytest.mark.parametrize("device", ["cpu", "metal"])
def test_bound_endpoints_leave_the_hosts_graph_on_each_road(tmp_path, hosts, device, kind):
    host = hosts[kind]
    answers, graphs, reopened, taken = _road(tmp_path / "db", device, kind)
    for i, (text, params, cpu_family, metal_family) in enumerate(GRAPHS[kind][1]):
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

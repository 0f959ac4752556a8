"""Keyed lookups over stored numbers: a bulk DELETE by the keys of an
UNWIND's list and a row CREATE's MATCH by key meet stored integers, floats,
texts and nulls as the host compares them (a whole float equals the integer
of its value exactly, -0.0 equals 0, a NaN equals nothing, a text equals no
number), with the index on the key and without, over the captured values and
over pending changes, on both routes, and after a reopen."""

import math

from resident_writes import compare_routes

BIG = 2 ** 60
# Ids by v: 0-29 hold a float (v % 3 = 0), an integer (1) or a text (2) of
# v; then a NaN, -0.0, 2.5, infinity, a float and an integer near 2^60, a
# Boolean, a huge float and a node without one.
NUMBERS_SETUP = [
    ("UNWIND range(0, 29) AS i CREATE (:K {id: CASE i % 3 WHEN 0 THEN toFloat(i) WHEN 1 THEN i ELSE toString(i) END, "
     "v: i})", {}),
    ("UNWIND $ids AS x CREATE (:K {id: x, v: 100 + size([y IN $ids WHERE y < x OR y IS NULL])})",
     {"ids": [math.nan, -0.0, 2.5, math.inf, float(BIG), BIG + 1, 1e300]}),
    ("CREATE (:K {id: true, v: 200}), (:K {v: 201})", {}),
    ("MATCH (a:K), (b:K) WHERE b.v = a.v + 1 CREATE (a)-[:N]->(b)", {}),
    # A column of integers alone, which the index answers for integers.
    ("UNWIND range(0, 19) AS i CREATE (:I {id: i})", {}),
    ("MATCH (a:I), (b:I) WHERE b.id = a.id + 1 CREATE (a)-[:N]->(b)", {}),
]
DELETE = "UNWIND $ids AS i MATCH (n:{label} {{id: i}}) DETACH DELETE n"
DELETE_WHERE = "UNWIND $ids AS i MATCH (n:{label}) WHERE n.id = i DETACH DELETE n"
NUMBER_DELETES = [
    (DELETE.format(label="K"), {"ids": [0, 3.0, 4, 5, "8", 2.5, None, math.nan]}, True),
    (DELETE.format(label="K"), {"ids": [BIG, BIG + 1.0, 10.0, 11.5, "11", True]}, True),
    (DELETE.format(label="K"), {"ids": [math.inf, 1e300, -math.inf, 7, 7.0]}, True),
    (DELETE_WHERE.format(label="K"), {"ids": [12, 13.0, "14", 15.5]}, True),
    ("MATCH (n:K) WHERE n.id IN $ids DETACH DELETE n", {"ids": [16.0, 17, "17", None]}, True),
    (DELETE.format(label="I"), {"ids": [1, 2.0, 2.5, "3", True, None, math.nan]}, True),
    # Writes the image then holds as pending changes: keys turned into a
    # float, a text, a Boolean, a NaN and -0.0, a node created with one.
    ("MATCH (n:I {id: 4}) SET n.id = 4.0", {}, None),
    ("MATCH (n:I {id: 5}) SET n.id = 5.5", {}, None),
    ("MATCH (n:I {id: 6}) SET n.id = '6'", {}, None),
    ("MATCH (n:I {id: 7}) SET n.id = true", {}, None),
    ("MATCH (n:I {id: 8}) SET n.id = 0.0 / 0.0", {}, None),
    ("MATCH (n:I {id: 9}) SET n.id = -0.0", {}, None),
    ("MATCH (n:K {v: 18}) SET n.id = 1e300", {}, None),
    ("CREATE (:I {id: 30.0}), (:I {id: 31})", {}, None),
    (DELETE.format(label="I"), {"ids": [4, 5.5, "6", True, math.nan, 0, 30, 31.0, 10]}, True),
    (DELETE_WHERE.format(label="I"), {"ids": [6, 5, 11.0]}, True),
    (DELETE.format(label="K"), {"ids": [1e300, 19.0, 20, 21]}, True),
    # A connected node without DETACH: the host's error, nothing deleted.
    ("UNWIND $ids AS i MATCH (n:K {id: i}) DELETE n", {"ids": [22, 24.0]}, True),
]


def test_keyed_deletes_over_stored_numbers_agree_with_the_host(tmp_path):
    compare_routes(tmp_path / "db", NUMBERS_SETUP, NUMBER_DELETES, "delete")


def test_keyed_deletes_over_stored_numbers_through_the_index_agree_with_the_host(tmp_path):
    indexes = [("CREATE INDEX k_id FOR (n:K) ON (n.id)", {}), ("CREATE INDEX i_id FOR (n:I) ON (n.id)", {})]
    compare_routes(tmp_path / "db", NUMBERS_SETUP + indexes, NUMBER_DELETES, "delete")


# A row CREATE's MATCH by key over the same numbers: each row binds the
# nodes its key equals, a literal key or a row's; a null or a NaN key binds
# nothing; then a MERGE after such a MATCH, and a MERGE by such keys.
CREATE_ROWS = [0, 3.0, 4, 2.5, None, math.nan, "5", BIG, float(BIG + 1), math.inf, -0.0, 1e300]
NUMBER_CREATES = [
    ("MATCH (a:K {id: 3.0}) CREATE (a)-[:R]->(:M)", {}, True),
    ("MATCH (a:K {id: 4.0}) CREATE (a)-[:R]->(:M {k: a.v})", {}, None),
    ("MATCH (a:K {id: 2.5}) CREATE (a)-[:R]->(:M)", {}, True),
    ("UNWIND $rows AS r MATCH (a:K {id: r}) CREATE (a)-[:R]->(:M)", {"rows": CREATE_ROWS}, True),
    ("UNWIND $rows AS r MATCH (a:K) WHERE a.id = r CREATE (a)-[:S]->(:M)", {"rows": CREATE_ROWS}, True),
    ("UNWIND $rows AS r MATCH (a:I {id: r}) CREATE (a)-[:R]->(:M)", {"rows": [1, 2.0, 2.5, "3", 19.0]}, True),
    ("MATCH (n:I {id: 4}) SET n.id = 4.5", {}, None),
    ("MATCH (n:I {id: 5}) SET n.id = 5.0", {}, None),
    ("UNWIND $rows AS r MATCH (a:I {id: r}) CREATE (a)-[:R]->(:M)", {"rows": [4, 4.5, 5, 6.0]}, True),
    ("UNWIND $rows AS r MATCH (a:K {id: r}) MERGE (a)-[:T]->(:M {k: 1})", {"rows": [6.0, 7, 2.5, BIG]}, True),
    ("UNWIND $rows AS r MERGE (n:K {id: r}) RETURN n.v", {"rows": [9.0, BIG + 1, 2.5, "11"]}, True),
]


def test_keyed_matches_of_row_creates_over_stored_numbers_agree_with_the_host(tmp_path):
    compare_routes(tmp_path / "db", NUMBERS_SETUP, NUMBER_CREATES, "row_mutation")


def test_keyed_matches_of_row_creates_over_stored_numbers_through_the_index_agree_with_the_host(tmp_path):
    indexes = [("CREATE INDEX k_id FOR (n:K) ON (n.id)", {}), ("CREATE INDEX i_id FOR (n:I) ON (n.id)", {})]
    compare_routes(tmp_path / "db", NUMBERS_SETUP + indexes, NUMBER_CREATES, "row_mutation")

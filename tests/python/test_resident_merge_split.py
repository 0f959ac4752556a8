"""MERGE keyed by an item of a split text, after CREATE patterns that come
before the UNWIND: the host creates those once, on the statement's one row,
then merges on each unwound row. Answers, counters, errors and graphs must
agree on both routes, and survive a reopen."""

from resident_writes import compare_routes

SETUP = [
    ("CREATE (:C {k: 'z'}), (:Seen {k: 'm'}), (:Dup {k: 'd'}), (:Dup {k: 'd'})", {}),
]

PREFIX = "CREATE (a:A {id: 1}) CREATE (b:B {id: 2}) WITH a, b "

# (statement, parameters, taken by the resident route; None: not checked)
SPLIT_MERGES = [
    (PREFIX + "UNWIND ['x,y', 'z,w'] AS s WITH a, b, split(s, ',') AS parts MERGE (c:C {k: parts[0]}) "
     "RETURN count(*)", {}, True),
    # Again: a and b are new, every key is stored now.
    (PREFIX + "UNWIND ['x,y', 'z,w'] AS s WITH a, b, split(s, ',') AS parts MERGE (c:C {k: parts[0]}) "
     "RETURN count(*)", {}, True),
    # Another delimiter, label and item; a text of three pieces; a
    # delimiter of two characters and an empty piece.
    (PREFIX + "UNWIND ['p;q', 'r;s;t'] AS s WITH a, b, split(s, ';') AS parts MERGE (c:D {k: parts[1]}) "
     "RETURN count(*)", {}, True),
    (PREFIX + "UNWIND ['u, v', 'w, , x'] AS s WITH a, b, split(s, ', ') AS parts MERGE (c:D {k: parts[2]}) "
     "RETURN c.k", {}, False),
    (PREFIX + "UNWIND ['u, , v', 'w, , x'] AS s WITH a, b, split(s, ', ') AS parts MERGE (c:D {k: parts[1]}) "
     "RETURN a.id, b.id, c.k", {}, True),
    # The same key twice: the second row matches what the first created.
    (PREFIX + "UNWIND ['k,1', 'k,2', 'j,3'] AS s WITH a, b, split(s, ',') AS parts MERGE (c:E {k: parts[0]}) "
     "ON CREATE SET c.first = true ON MATCH SET c.again = true RETURN a.id, c.k, c.first, c.again", {}, True),
    # A MERGE that names a node made before the UNWIND: one path a row.
    (PREFIX + "UNWIND ['x,y', 'v,w', 'x,q'] AS s WITH a, b, split(s, ',') AS parts "
     "MERGE (a)-[:R]->(c:C {k: parts[0]}) RETURN count(*)", {}, True),
    (PREFIX + "UNWIND ['x,y', 'x,w'] AS s WITH a, b, split(s, ',') AS parts "
     "MERGE (a)-[r:PAIR {k: parts[0]}]->(b) RETURN r.k", {}, True),
    # An item read by a SET item, and an operator over an item.
    (PREFIX + "UNWIND ['n,1', 'n,2', 'o,3'] AS s WITH a, b, split(s, ',') AS parts MERGE (c:G {k: parts[0]}) "
     "ON CREATE SET c.rest = parts[1] ON MATCH SET c.more = parts[1] RETURN c.k, c.rest, c.more", {}, True),
    (PREFIX + "UNWIND ['x,y', 'v,w'] AS s WITH a, b, split(s, ',') AS parts MERGE (c:G {k: parts[0] + '!'}) "
     "RETURN c.k", {}, True),
    ("CREATE (a:A {id: 3})-[:HAS]->(b:B {id: 4}) WITH a, b UNWIND ['m,n', 'o,p'] AS s "
     "WITH a, b, split(s, ',') AS parts MERGE (b)-[:R]->(c:Seen {k: parts[0]}) RETURN a.id, c.k", {}, True),
    # A second WITH; a CREATE after the MERGE meeting a node made before
    # the UNWIND; a list of maps bound as a parameter.
    ("CREATE (a:A {id: 9}) WITH a UNWIND ['x,y', 'z,w'] AS s WITH a, split(s, ',') AS parts WITH a, parts "
     "MERGE (c:J {k: parts[0]}) MERGE (a)-[:T]->(c) RETURN a.id, c.k", {}, True),
    ("CREATE (a:A {id: 10}) WITH a UNWIND ['x,y', 'q,w'] AS s WITH a, split(s, ',') AS parts "
     "MERGE (c:J {k: parts[0]}) CREATE (c)-[:BY]->(a) RETURN count(*)", {}, True),
    ("CREATE (a:A {id: 11}) WITH a UNWIND $rows AS r WITH a, split(r.t, '/') AS parts "
     "MERGE (c:H {k: parts[1]}) RETURN a.id, c.k", {"rows": [{"t": "1/2"}, {"t": "3/4"}, {"t": "5"}, {"t": "6/2"}]},
     False),
    ("CREATE (a:A {id: 11}) WITH a UNWIND $rows AS r WITH a, split(r.t, '/') AS parts "
     "MERGE (c:H {k: parts[1]}) RETURN a.id, c.k", {"rows": [{"t": "1/2"}, {"t": "3/4"}, {"t": "6/2"}]}, True),
    # Without split(): a key of the row itself, an item reading a, a
    # CREATE after the UNWIND on every row, a DELETE of a after the clauses
    # (the host's DELETE, over every row that binds it).
    ("CREATE (a:A {id: 12}) WITH a UNWIND [1, 2, 1] AS i MERGE (c:K {k: i}) ON CREATE SET c.from = a.id "
     "RETURN a.id, c.k, c.from", {}, True),
    ("CREATE (a:A {id: 13}) WITH a UNWIND [1, 2] AS i CREATE (b:B {i: i}) MERGE (b)-[:T]->(a) RETURN count(*)", {},
     True),
    ("CREATE (a:A {id: 14}) WITH a UNWIND [3, 4] AS i MERGE (c:K {k: i}) MERGE (c)-[:OF]->(a) DETACH DELETE a", {},
     True),
    # Two stored nodes of one key: the host binds each on a row of its own.
    (PREFIX + "UNWIND ['d,1'] AS s WITH a, b, split(s, ',') AS parts MERGE (c:Dup {k: parts[0]}) RETURN count(*)",
     {}, False),
    # A plain SET after the clauses meets a on every row, as the host's does.
    (PREFIX + "UNWIND ['x,y', 'v,w'] AS s WITH a, b, split(s, ',') AS parts MERGE (c:C {k: parts[1]}) "
     "SET a.rows = coalesce(a.rows, 0) + 1 RETURN a.rows, c.k", {}, True),
    # The list bound as a parameter; the item read without a WITH; no
    # CREATE before the UNWIND.
    ("CREATE (a:A {id: 5}) WITH a UNWIND $items AS s WITH a, split(s, '-') AS parts MERGE (c:F {k: parts[0]}) "
     "RETURN count(*)", {"items": ["u-v", "w-x", "u-y"]}, True),
    (PREFIX + "UNWIND ['g,h', 'i,j'] AS s MERGE (c:F {k: split(s, ',')[1]}) RETURN c.k", {}, True),
    ("UNWIND ['g,h', 'l,m'] AS s WITH split(s, ',') AS parts MERGE (c:F {k: parts[0]}) RETURN c.k", {}, True),
    # An item past the end is null: the host's MERGE fails on it. So does a
    # negative index, which counts from no end; an index of another kind
    # fails on the host.
    (PREFIX + "UNWIND ['x,y', 'z,w'] AS s WITH a, b, split(s, ',') AS parts MERGE (c:C {k: parts[5]}) "
     "RETURN count(*)", {}, False),
    (PREFIX + "UNWIND ['x,y'] AS s WITH a, b, split(s, ',') AS parts MERGE (c:C {k: parts[-1]}) RETURN count(*)",
     {}, False),
    (PREFIX + "UNWIND ['x,y'] AS s WITH a, b, split(s, ',') AS parts MERGE (c:C {k: parts['0']}) RETURN count(*)",
     {}, False),
    # split() of a row that is not a text fails on the host, even where no
    # clause reads the value; an empty delimiter splits by characters there.
    (PREFIX + "UNWIND ['x,y', 7] AS s WITH a, b, split(s, ',') AS parts MERGE (c:C {k: 'x'}) RETURN count(*)",
     {}, False),
    (PREFIX + "UNWIND ['xy'] AS s WITH a, b, split(s, '') AS parts MERGE (c:C {k: parts[0]}) RETURN count(*)",
     {}, False),
    # No row: the host still creates a and b.
    (PREFIX + "UNWIND [] AS s WITH a, b, split(s, ',') AS parts MERGE (c:C {k: parts[0]}) RETURN count(*)",
     {}, False),
    ("CREATE (a:A {id: 6}) WITH a UNWIND $items AS s WITH a, split(s, '-') AS parts MERGE (c:F {k: parts[0]}) "
     "RETURN count(*)", {"items": []}, False),
    # A name a WITH left out, bound afresh by the MERGE.
    ("CREATE (a:A {id: 7}) CREATE (b:B {id: 8}) WITH a UNWIND ['x,y'] AS s WITH a, split(s, ',') AS parts "
     "MERGE (b:C {k: parts[0]}) RETURN b.k", {}, False),
]


def test_merges_keyed_by_split_items_after_creates_agree_with_the_host(tmp_path):
    compare_routes(tmp_path / "db", SETUP, SPLIT_MERGES, "row_mutation")

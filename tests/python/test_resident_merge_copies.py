"""ON CREATE / ON MATCH items copying a matched entity's whole map (`n = m`,
`n += m`, a relationship's too), on both routes: answers, counters, errors and
graphs must agree, and survive a reopen. A copy may rewrite the key its
MERGE matched by, so a later row looking for either key is the host's."""

from resident_writes import compare_routes

COPY_SETUP = [
    ("CREATE (:M {id: 1, name: 'one', w: 2.5}), (:M {id: 2, tag: 'two'}), (:M {k: 3}), (:M {id: 4, flag: true})", {}),
    ("MATCH (a:M {id: 1}), (b:M {id: 2}) CREATE (a)-[:LINK {w: 7, why: 'x'}]->(b)", {}),
]
# Each statement merges nodes of a label of its own (P1, P2, ...), with ids
# 1 to 3 and a property `old`, so that what one copies is not the next
# one's graph.
for n in range(1, 17):
    COPY_SETUP.append((f"UNWIND range(1, 3) AS i CREATE (:P{n} {{id: i, old: 'p' + toString(i)}})", {}))
    COPY_SETUP.append((f"CREATE INDEX p{n}_id FOR (n:P{n}) ON (n.id)", {}))
COPY_SETUP.append(("MATCH (a:P12 {id: 1}), (b:P12 {id: 2}) CREATE (a)-[:R {seen: 1}]->(b)", {}))
COPY_SETUP.append(("CREATE (:Twin {i: 1}), (:Twin {i: 2})", {}))

# (statement, parameters, taken by the resident route; None: not checked)
COPIES = [
    # A matched node's map replaces the merged node's: its key becomes m's
    # (id 1), its own `old` is removed; a created one is made, then copied.
    ("MATCH (m:M {id: 1}) MERGE (n:P1 {id: $k}) ON MATCH SET n = m RETURN n.id, n.name, n.w, n.old", {"k": 3}, True),
    ("MATCH (m:M {id: 2}) MERGE (n:P2 {id: $k}) ON CREATE SET n = m RETURN n.id, n.tag, n.old", {"k": 40}, True),
    # Merged in: kept where m lacks a key, overwritten where it has one.
    ("MATCH (m:M {id: 2}) MERGE (n:P3 {id: $k}) ON MATCH SET n += m RETURN n.id, n.tag, n.old", {"k": 3}, True),
    # A copy without the key removes it; the node is then found by no key.
    ("MATCH (m:M {k: 3}) MERGE (n:P4 {id: 2}) ON MATCH SET n = m RETURN n.id, n.k, n.old", {}, True),
    ("MATCH (n:P4) RETURN n.id, n.k ORDER BY n.id", {}, None),
    # Both branches, a single item after the copy, a copy of itself.
    ("MATCH (m:M {id: 4}) MERGE (n:P5 {id: 2}) ON CREATE SET n = m ON MATCH SET n += m, n.after = 1 "
     "RETURN n.id, n.flag, n.after, n.old", {}, True),
    ("MATCH (m:P6 {id: 2}) MERGE (n:P6 {id: 2}) ON MATCH SET n = m RETURN n.id, n.old", {}, True),
    # Over rows: each row copies its own node; keys the copies move are
    # never asked again, so the rows run resident.
    ("UNWIND $rows AS r MATCH (m:M {id: r.m}) MERGE (n:P7 {id: r.k}) ON CREATE SET n = m ON MATCH SET n += m "
     "RETURN n.id, n.name, n.tag, n.old ORDER BY n.id",
     {"rows": [{"m": 1, "k": 10}, {"m": 2, "k": 3}, {"m": 4, "k": 12}]}, True),
    # A later row asks for the key an earlier copy moved a node to (1) or
    # from (20): the host looks it up in what the copy left.
    ("UNWIND $rows AS r MATCH (m:M {id: r.m}) MERGE (n:P8 {id: r.k}) ON CREATE SET n = m RETURN n.id, n.name",
     {"rows": [{"m": 2, "k": 20}, {"m": 1, "k": 2}]}, False),
    ("UNWIND $rows AS r MATCH (m:M {id: r.m}) MERGE (n:P9 {id: r.k}) ON CREATE SET n = m RETURN n.id, n.name",
     {"rows": [{"m": 1, "k": 21}, {"m": 2, "k": 21}]}, False),
    # A copy that keeps the key moves nothing: later rows meet the node.
    ("UNWIND $rows AS r MATCH (m:M {id: 1}) MERGE (n:P10 {id: 1}) ON MATCH SET n += m, n.hits = r "
     "RETURN n.id, n.hits, n.old", {"rows": [1, 2, 3]}, True),
    # A relationship's map onto a node, a node's onto a relationship.
    ("MATCH (a:M {id: 1})-[l:LINK]->(b:M) MERGE (n:P11 {id: 30}) ON CREATE SET n = l RETURN n.id, n.w, n.why", {},
     True),
    ("MATCH (m:M {id: 2}), (a:P12 {id: 1}), (b:P12 {id: 2}) MERGE (a)-[r:R]->(b) ON MATCH SET r = m "
     "RETURN r.tag, r.seen, r.id", {}, True),
    ("MATCH (m:M {id: 1}), (a:P12 {id: 1}), (b:P12 {id: 3}) MERGE (a)-[r:R]->(b) ON CREATE SET r += m "
     "RETURN r.id, r.name, r.w", {}, True),
    # A later clause matching by a key a copy moves is the host's.
    ("MATCH (m:M {id: 1}) MERGE (n:P13 {id: 50}) ON CREATE SET n = m MERGE (x:P13 {id: 1}) RETURN n.id, x.old", {},
     False),
    # A created node whose copy removes the key it was created with: a later
    # clause asking for that key finds nothing on the host and creates.
    ("MATCH (m:M {k: 3}) MERGE (n:P14 {id: 50}) ON CREATE SET n = m MERGE (x:P14 {id: 50}) RETURN n.k, n.id, x.id",
     {}, False),
    ("MATCH (m:M {id: 2}) MERGE (n:P15 {id: 51}) ON CREATE SET n = m MERGE (x:P15 {id: 51}) RETURN count(*)", {},
     False),
    # Several matches of one row, each copied.
    ("MATCH (m:M {id: 2}) MERGE (n:Twin) ON MATCH SET n += m RETURN n.tag, n.i ORDER BY n.i", {}, True),
]


def test_copies_of_a_matched_entitys_map_agree_with_the_host(tmp_path):
    compare_routes(tmp_path / "db", COPY_SETUP, COPIES, "row_mutation")


# A copy beside the statement's other parts: a label item a later clause
# matches by, a plain SET, a DELETE and a CREATE after, a later path whose
# node a copy's key would move (the host's), a keyless MERGE whose later
# row's copy removes the key it was created with.
AROUND_SETUP = [
    ("CREATE (:M {id: 1, name: 'a'}), (:M {id: 2, name: 'b'}), (:M {k: 3})", {}),
]
for n in range(1, 7):
    AROUND_SETUP.append((f"UNWIND range(1, 6) AS i CREATE (:A{n} {{id: i, name: 'p' + toString(i)}})", {}))

AROUND = [
    ("MATCH (m:M {id: 1}) MERGE (n:A1 {id: 1}) ON MATCH SET n = m, n:Seen MERGE (x:Seen {id: 1}) "
     "RETURN x.name, labels(x)", {}, True),
    ("MATCH (m:M {id: 2}) MERGE (n:A2 {id: 2}) ON MATCH SET n += m SET n.after = n.name RETURN n.after", {}, True),
    ("MATCH (m:M {id: 2}) MERGE (n:A3 {id: 3}) ON MATCH SET n = m DETACH DELETE n", {}, True),
    ("MATCH (m:M {k: 3}) MERGE (n:A4 {id: 4}) ON MATCH SET n = m CREATE (n)-[:C]->(y:Y {v: 1}) RETURN y.v, n.k",
     {}, True),
    ("MATCH (m:M {id: 1}) MERGE (n:A5 {id: 5}) ON MATCH SET n += m MERGE (n)-[:K]->(z:A5 {id: 1}) "
     "RETURN z.name, n.id", {}, False),
    ("UNWIND [1, 2] AS k MATCH (m:M {id: k}) MERGE (n:A6 {v: 1}) ON CREATE SET n += m ON MATCH SET n = m "
     "RETURN n.id, n.v", {}, True),
]


def test_copies_beside_labels_sets_deletes_creates_and_paths_agree_with_the_host(tmp_path):
    compare_routes(tmp_path / "db", AROUND_SETUP, AROUND, "row_mutation")

"""MERGE on the resident route and on the host: the same graph is built in two
projects of one database, the same MERGE statements run on each (one with the
resident route declined), and after each both graphs, the answers, the
counters and any error must agree; the resident route must have answered the
statements it takes, and what they wrote survives a reopen."""

from resident_writes import compare_routes

SETUP = [
    ("UNWIND $rows AS r CREATE (:Person {id: r, name: 'p' + toString(r)})", {"rows": list(range(50))}),
    ("CREATE INDEX person_id FOR (n:Person) ON (n.id)", {}),
    ("MATCH (a:Person), (b:Person) WHERE b.id = a.id + 1 AND a.id < 20 CREATE (a)-[:KNOWS {w: a.id}]->(b)", {}),
    ("UNWIND range(1, 5) AS i CREATE (:Tag {id: i})", {}),
    ("CREATE (:Dup {id: 1}), (:Dup {id: 1})", {}),
    ("CREATE (:Mixed {v: 1.0}), (:Mixed {v: 2})", {}),
]

ROWS = [{"id": 3, "name": "three", "seen": 1}, {"id": 100, "name": "hundred", "seen": 2},
        {"id": 100, "name": "again", "seen": 3}, {"id": 101, "seen": 4}, {"id": 7, "name": None, "seen": None}]
PAIRS = [{"src": 1, "dst": 2, "y": 1}, {"src": 1, "dst": 3, "y": 2}, {"src": 1, "dst": 3, "y": 3},
         {"src": 200, "dst": 201, "y": 4}, {"src": 201, "dst": 200, "y": 5}, {"src": 202, "dst": 202, "y": 6},
         {"src": 2, "dst": 200, "y": 7}, {"src": 200, "dst": 201, "y": 8}]

# Pairs joined one way at most by the time the undirected MERGE runs (a pair
# joined both ways is two matches, which the host binds and the route leaves
# to it).
APART = [{"src": 5, "dst": 6}, {"src": 6, "dst": 5}, {"src": 7, "dst": 30}, {"src": 30, "dst": 7}, {"src": 3, "dst": 4},
         {"src": 4, "dst": 700}, {"src": 700, "dst": 4}]
NAMES = [{"name": "p1", "n": 1}, {"name": "zz", "n": 2}, {"name": "zz", "n": 3}, {"name": "", "n": 4}]

# (statement, parameters, taken by the resident route; None: not checked)
MERGES = [
    ("UNWIND $rows AS r MERGE (n:Person {id: r.id}) ON CREATE SET n.name = r.name, n.fresh = true "
     "ON MATCH SET n.seen = r.seen", {"rows": ROWS}, True),
    ("MERGE (n:Person {id: 5}) ON MATCH SET n.hit = 1, n.hit = 2", {}, True),
    ("MERGE (n:Person {id: $id}) ON CREATE SET n.by = $by", {"id": 300, "by": "param"}, True),
    ("UNWIND $rows AS r MERGE (n:Tag {id: r.id}) ON CREATE SET n.new = r.id", {"rows": [{"id": 2}, {"id": 9}]}, True),
    ("UNWIND $rows AS r MERGE (n:Person:Admin {id: r.id, k: r.k})",
     {"rows": [{"id": 600, "k": 1}, {"id": 600, "k": 1}, {"id": 400, "k": 2}]}, True),
    ("UNWIND $rows AS r MERGE (a:Person {id: r.src}) MERGE (b:Person {id: r.dst}) MERGE (a)-[:KNOWS]->(b)",
     {"rows": PAIRS}, True),
    ("UNWIND $rows AS r MERGE (a:Person {id: r.src}) MERGE (b:Person {id: r.dst}) MERGE (a)-[k:KNOWS]->(b) "
     "ON CREATE SET k.since = r.y ON MATCH SET k.again = r.y", {"rows": PAIRS}, True),
    ("UNWIND $rows AS r MERGE (a:Fresh {id: r.src}) MERGE (b:Fresh {id: r.dst}) MERGE (a)-[:LINK]->(b)",
     {"rows": PAIRS}, True),
    ("MATCH (a:Person {id: 10}), (b:Person {id: 12}) MERGE (a)-[k:KNOWS]->(b) ON CREATE SET k.made = 1", {}, True),
    ("UNWIND $rows AS r MATCH (a:Person {id: r.src}), (b:Person {id: r.dst}) MERGE (a)-[:KNOWS]->(b)",
     {"rows": PAIRS + [{"src": 999, "dst": 1}]}, True),
    # String keys, label and map items, both other directions, RETURN (of
    # properties: an entity carries its creation stamp, which differs per
    # project).
    ("UNWIND $rows AS r MERGE (n:Person {name: r.name}) ON CREATE SET n:Named, n += {src: r.n, a: null} "
     "ON MATCH SET n:Seen, n.m = r.n RETURN n.name AS name, n.id", {"rows": NAMES}, True),
    ("UNWIND $rows AS r MERGE (a:Person {id: r.src}) MERGE (b:Person {id: r.dst}) MERGE (a)<-[k:KNOWS]-(b) "
     "ON MATCH SET k += {back: r.y} RETURN a.id, b.id", {"rows": PAIRS}, True),
    ("UNWIND $rows AS r MERGE (a:Person {id: r.src}) MERGE (b:Person {id: r.dst}) MERGE (a)-[k:KNOWS]-(b) "
     "ON CREATE SET k.either = true", {"rows": APART}, True),
    # Relationship keys: matched on the image (w set by the setup), created,
    # and matched again by a later row.
    ("UNWIND $rows AS r MERGE (a:Person {id: r.src}) MERGE (b:Person {id: r.dst}) "
     "MERGE (a)-[k:KNOWS {w: r.src}]->(b) ON CREATE SET k.new = r.y RETURN k.w, b.id", {"rows": PAIRS}, True),
    ("UNWIND $rows AS r MATCH (a:Person {id: r.src}), (b:Person {id: r.dst}) MERGE (a)-[:KNOWS {w: r.src}]-(b)",
     {"rows": APART}, True),
    # An unwound list of values (bound, or split from a string), WITHs that
    # name the row's values, an item read from an earlier clause's node,
    # counts.
    ("UNWIND $ids AS id MERGE (n:Person {id: id}) ON CREATE SET n.fresh = id RETURN count(*) AS c",
     {"ids": [4, 800, 800]}, True),
    ("UNWIND split($names, ',') AS name MERGE (n:Person {name: name}) ON CREATE SET n.split = true",
     {"names": "p2,,new1,new1"}, True),
    ("UNWIND $rows AS r WITH r.src AS s, r.dst AS d MERGE (a:Person {id: s}) MERGE (b:Person {id: d}) "
     "ON CREATE SET b.from = a.name MERGE (a)-[:NAMED]->(b) RETURN count(b)", {"rows": PAIRS}, True),
    # Paths of several relationships between bound nodes: created whole
    # where only part exists, matched whole by later rows, in either
    # direction; a path matched twice binds a row for each match.
    ("UNWIND $rows AS r MERGE (a:Person {id: r.src}) MERGE (b:Person {id: r.dst}) MERGE (c:Person {id: r.y}) "
     "MERGE (a)-[:ROAD]->(b)-[:TRAIL]->(c)", {"rows": PAIRS}, True),
    ("UNWIND $rows AS r MATCH (a:Person {id: r.src}), (b:Person {id: r.dst}) "
     "MERGE (b)<-[:ROAD]-(a)-[:SIDE]->(b) RETURN count(*) AS c",
     {"rows": [{"src": 5, "dst": 6}, {"src": 5, "dst": 6}, {"src": 7, "dst": 8}]}, True),
    ("MATCH (a:Person {id: 1}), (b:Person {id: 3}), (c:Person {id: 3}) MERGE (a)-[:ROAD]->(b)-[:TRAIL]->(c)", {},
     True),
    ("UNWIND $rows AS r MATCH (a:Person {id: r.src}), (b:Person {id: r.dst}) "
     "MERGE (a)-[s:SIDE2]->(b)<-[t:ROAD2]-(a) ON CREATE SET t.made = r.src, s.made = r.dst ON MATCH SET s.again = true",
     {"rows": [{"src": 9, "dst": 10}, {"src": 9, "dst": 10}, {"src": 11, "dst": 12}]}, True),
    # A relationship to a node the pattern binds itself: matched by its
    # labels and keys at the other end, created with its relationship, met
    # again by later rows, either direction; two such nodes are the host's.
    ("UNWIND $rows AS r MATCH (a:Person {id: r.src}) MERGE (a)-[l:LIVES]->(c:City {k: r.y}) "
     "ON CREATE SET c.made = r.src, l.made = true ON MATCH SET c.seen = r.src RETURN c.k",
     {"rows": [{"src": 1, "y": 1}, {"src": 1, "y": 1}, {"src": 2, "y": 1}, {"src": 999, "y": 1}]}, True),
    ("UNWIND $rows AS r MATCH (a:Person {id: r.src}) MERGE (a)<-[:FROM]-(c:Town:Old {k: r.y}) RETURN count(c) AS n",
     {"rows": [{"src": 3, "y": 5}, {"src": 3, "y": 5}, {"src": 3, "y": 6}]}, True),
    ("UNWIND $rows AS r MATCH (a:Person {id: r.src}) MERGE (a)-[:LIVES]->(c:City {k: r.y})",
     {"rows": [{"src": 1, "y": 1}]}, True),
    ("MATCH (a:Person {id: 19}) MERGE (a)-[:KNOWS]->(b) ON MATCH SET b.known = true", {}, True),
    ("MATCH (a:Person {id: 40}) MERGE (a)-[:KNOWS]->(b) ON CREATE SET b.made = true", {}, True),
    ("MATCH (a:Person {id: 2}) MERGE (a)-[:KNOWS]-(b)", {}, False),
    # A pattern whose first node the pattern binds itself: the walk starts
    # at each candidate of that node (by index or by label), the statement's
    # own among them; every node of the pattern its own; several paths are
    # the host's.
    ("UNWIND $rows AS r MATCH (a:Person {id: r.src}) MERGE (t:Tag {id: r.y})-[:TAGS]->(a) "
     "ON CREATE SET t.made = r.src ON MATCH SET t.seen = r.src RETURN t.id",
     {"rows": [{"src": 1, "y": 1}, {"src": 1, "y": 1}, {"src": 2, "y": 1}, {"src": 999, "y": 1},
               {"src": 3, "y": 80}]}, True),
    ("UNWIND $rows AS r MATCH (a:Tag {id: r.t}) MERGE (p:Person {id: r.p})-[:LIKES]->(a) RETURN p.id",
     {"rows": [{"t": 3, "p": 900}, {"t": 3, "p": 900}, {"t": 4, "p": 900}, {"t": 4, "p": 901}]}, True),
    ("MATCH (a:Person {id: 3}) MERGE (b:Person {id: 2})-[k:KNOWS]->(a) ON MATCH SET k.back = true RETURN b.name", {},
     True),
    ("UNWIND $rows AS r MERGE (c:Country {code: r.c})-[:HAS]->(s:State {code: r.s}) RETURN c.code, s.code",
     {"rows": [{"c": "a", "s": "x"}, {"c": "a", "s": "x"}, {"c": "a", "s": "y"}]}, True),
    ("MATCH (a:Person {id: 3}) MERGE (b)-[:KNOWS]-(a)", {}, False),
    # A second UNWIND of a list each row holds.
    ("UNWIND $rows AS r UNWIND r.tags AS t MERGE (g:Tag {id: t}) ON CREATE SET g.by = r.src",
     {"rows": [{"src": 1, "tags": [2, 70, 70]}, {"src": 2, "tags": []}, {"src": 3}]}, True),
    # Of a list of maps: each item's fields read as `i.f`; an item that is
    # not a map is the host's.
    ("UNWIND $rows AS r UNWIND r.items AS i MERGE (g:Tag {id: i.id}) ON CREATE SET g.note = i.note "
     "ON MATCH SET g.hit = r.src RETURN g.id",
     {"rows": [{"src": 1, "items": [{"id": 3, "note": "n"}, {"id": 90}, {"id": 90, "note": "again"}]},
               {"src": 2, "items": []}, {"src": 3}, {"src": 4, "items": None}]}, True),
    ("UNWIND $rows AS r UNWIND r.items AS i MERGE (g:Tag {id: i.id})", {"rows": [{"src": 1, "items": [{"id": 3}, 4]}]},
     False),
    # CREATE patterns after the MERGE clauses: between merged nodes, to new
    # nodes with properties (a null one left out), a second pattern; after
    # MATCHes, which drop rows (ids as the host's, clause after clause).
    ("UNWIND $rows AS r MERGE (a:Person {id: r.src}) MERGE (b:Person {id: r.dst}) "
     "CREATE (a)-[:MET {y: r.y}]->(b)<-[:SEEN]-(:Witness {y: r.y, gone: null}), (:Log {y: r.y}) "
     "RETURN a.id, b.id", {"rows": PAIRS}, True),
    ("UNWIND $ids AS id MERGE (n:Person {id: id}) CREATE (n)-[:OWNS]->(x:Item:Box {id: id}) RETURN count(x) AS c",
     {"ids": [4, 850, 850]}, True),
    ("MATCH (a:Person {id: 1}) MERGE (b:Person {id: 2}) CREATE (a)-[:MET]->(b)", {}, True),
    ("UNWIND $rows AS r MATCH (a:Person {id: r.src}) MERGE (b:Stop {id: r.dst}) ON CREATE SET b.by = r.src "
     "CREATE (a)-[:RODE {y: r.y}]->(b), (:Ticket {y: r.y}) MERGE (a)-[:LIKES]->(b) RETURN b.id, a.id",
     {"rows": PAIRS}, True),
    # A stored whole float equals the integer key of its value.
    ("MERGE (n:Mixed {v: 1}) ON MATCH SET n.m = true", {}, True),
    # The host's answers: a null key fails, a SET of a key moves later
    # matches; a second match binds a row of its own.
    ("UNWIND $rows AS r MERGE (n:Person {id: r.id})", {"rows": [{"id": 1}, {"other": 2}]}, False),
    ("MERGE (n:Person {id: $missing})", {}, False),
    ("MERGE (n:Dup {id: 1}) ON MATCH SET n.m = 2", {}, True),
    ("UNWIND $rows AS r MERGE (a:Person {id: r.src}) MERGE (b:Person {id: r.dst}) MERGE (a)-[:KNOWS]->(b)",
     {"rows": [{"src": 600, "dst": 1}]}, True),
    ("MERGE (n:Person:Admin {id: 1, k: 1})", {}, True),
    ("UNWIND $rows AS r MERGE (a:Person {id: r.src}) MERGE (a)-[:KNOWS]->(a)", {"rows": [{"src": 1}]}, True),
    ("MERGE (n:Person {name: 'p4'}) ON MATCH SET n.m = 3", {}, True),
    ("UNWIND $rows AS r MERGE (n:Person {id: r.id}) ON CREATE SET n.id = r.id + 1", {"rows": [{"id": 500}]}, False),
    # No rows: nothing matched or written, on the resident route too.
    ("UNWIND $rows AS r MERGE (n:Person {id: r.id})", {"rows": []}, True),
    # DELETE after the clauses: what the statement merged or created, DETACH
    # counting the relationships it takes along; a node keeping one fails; a
    # node whose last relationship an earlier DETACH DELETE took goes; after
    # a MATCH, which drops rows.
    ("UNWIND $rows AS r MERGE (a:Person {id: r.src}) MERGE (b:Person {id: r.dst}) MERGE (a)-[k:OWES]->(b) DELETE k",
     {"rows": [{"src": 5, "dst": 6}, {"src": 5, "dst": 6}, {"src": 890, "dst": 5}, {"src": 891, "dst": 891}]}, True),
    ("UNWIND $ids AS id MERGE (n:Person {id: id}) CREATE (n)-[:OWNS]->(x:Junk {id: id}) DETACH DELETE x",
     {"ids": [4, 860, 860]}, True),
    ("UNWIND $ids AS id MERGE (n:Person {id: id}) DETACH DELETE n", {"ids": [15, 870, 15]}, True),
    ("MERGE (n:Person {id: 17}) DELETE n", {}, None),
    ("MERGE (a:Person {id: 880}) MERGE (b:Person {id: 881}) MERGE (a)-[:KNOWS]->(b) DETACH DELETE b DELETE a", {},
     True),
    ("MATCH (a:Person {id: 46}) MERGE (b:Person {id: 47}) DETACH DELETE b", {}, True),
    # A CREATE between MERGE clauses: the later clauses meet what it made.
    ("UNWIND $ids AS id MERGE (n:Person {id: id}) CREATE (n)-[:HOLDS]->(:Crate {id: id}) "
     "MERGE (c:Crate {id: id}) ON MATCH SET c.found = true MERGE (n)-[h:HOLDS]->(c) ON MATCH SET h.seen = true "
     "RETURN c.id", {"ids": [20, 21, 895]}, True),
    # Replacing SETs: the map's entries (a null one counted), every other
    # property removed; a key moved, or no entries, the host's.
    ("UNWIND $rows AS r MERGE (n:Person {id: r.id}) ON CREATE SET n = r ON MATCH SET n = r, n.again = true",
     {"rows": ROWS}, True),
    ("UNWIND $rows AS r MATCH (a:Person {id: r.src}) MERGE (a)-[k:RATES]->(b:Person {id: r.dst}) "
     "ON CREATE SET k = {y: r.y, by: a.name} ON MATCH SET k = {seen: r.y}, b = {id: r.dst, hit: r.y}",
     {"rows": [{"src": 9, "dst": 10, "y": 1}, {"src": 9, "dst": 10, "y": 2}, {"src": 11, "dst": 990, "y": 3},
               {"src": 990, "dst": 9, "y": 4}, {"src": 11, "dst": 990, "y": 5}]}, True),
    ("MERGE (n:Person {id: 8}) ON MATCH SET n = {x: 1}", {}, False),
    ("MERGE (n:Person {id: 8}) ON MATCH SET n = {}", {}, False),
    # Merging the row's map: its own entries (none where it lacks the key),
    # the key written back; the key with another value the host's.
    ("UNWIND $rows AS r MERGE (n:Person {id: r.id}) ON CREATE SET n += r ON MATCH SET n += r, n.back = true",
     {"rows": ROWS + [{"id": 3, "extra": "x"}]}, True),
    ("UNWIND $rows AS r MERGE (n:Person {id: r.id}) ON MATCH SET n += {id: r.seen}", {"rows": ROWS}, False),
    # A plain SET after the clauses, on every row created or matched, once
    # every clause ran: a later row's match is not moved by an earlier row's
    # SET, even of a key or a label a clause matches by; a RETURN reads what
    # the last row wrote; the host's error for a value no property holds.
    ("UNWIND $rows AS r MERGE (n:Person {id: r.id}) SET n.z = r.seen", {"rows": ROWS}, True),
    ("UNWIND $rows AS r MERGE (n:Person {id: r.id}) SET n += r", {"rows": ROWS + [{"id": 3, "extra": "x"}]}, True),
    ("UNWIND $rows AS r MERGE (n:Person {id: r.id}) SET n:Upserted, n:Person", {"rows": ROWS}, True),
    ("UNWIND $rows AS r MERGE (n:Person {id: r.id}) ON CREATE SET n.new = true SET n.z = r.seen, n.z2 = n.z "
     "RETURN n.id, n.z", {"rows": ROWS}, True),
    ("UNWIND $rows AS r MERGE (n:Moved {id: r.id}) SET n.id = r.seen", {"rows": ROWS[:3] + [{"id": 1, "seen": 9}]}, True),
    ("UNWIND $rows AS r MERGE (n:Flip {id: r.id}) SET n:Flip, n = {id: r.seen}",
     {"rows": [{"id": 1, "seen": 2}, {"id": 2, "seen": 1}, {"id": 1, "seen": 5}]}, True),
    ("UNWIND $ids AS id MERGE (n:Person {id: id}) SET n.seen = id * 2 RETURN count(*) AS c", {"ids": [44, 810, 810]},
     True),
    ("UNWIND $rows AS r MERGE (a:Person {id: r.src}) MERGE (b:Person {id: r.dst}) MERGE (a)-[k:UPSERT]->(b) "
     "SET k.y = r.y, b.from = a.id SET a.out = k.y RETURN a.id, b.id, k.y",
     {"rows": [{"src": 30, "dst": 31, "y": 1}, {"src": 30, "dst": 31, "y": 2}, {"src": 31, "dst": 930, "y": 3},
               {"src": 930, "dst": 30, "y": 4}]}, True),
    ("UNWIND $rows AS r MATCH (a:Person {id: r.src}) MERGE (a)-[k:PLAIN]->(b:Person {id: r.dst}) SET b += {hit: r.y}",
     {"rows": [{"src": 32, "dst": 33, "y": 1}, {"src": 32, "dst": 33, "y": 2}, {"src": 999, "dst": 32, "y": 3},
               {"src": 33, "dst": 940, "y": 4}]}, True),
    ("UNWIND $rows AS r MERGE (n:Person {id: r.id}) SET n.bad = r", {"rows": ROWS[:2]}, True),
    ("UNWIND $ids AS id MERGE (n:Person {id: id}) SET n.gone = true DETACH DELETE n", {"ids": [16, 875]}, True),
    # ORDER BY of the returned rows, by the host's sort: mixed kinds and
    # nulls, descending, a key the RETURN does not carry, an alias, after a
    # SET, ties kept in row order; a MATCH that drops a row.
    ("UNWIND $rows AS r MERGE (n:Person {id: r.id}) ON CREATE SET n.v = r.name RETURN n.id ORDER BY n.id",
     {"rows": ROWS}, True),
    ("UNWIND $rows AS r MERGE (n:Sorted {id: r.id}) SET n.v = r.v RETURN n.v AS v, n.id ORDER BY v DESC",
     {"rows": [{"id": 1, "v": "b"}, {"id": 2, "v": 3}, {"id": 3, "v": None}, {"id": 4, "v": 2.5}, {"id": 5, "v": "a"},
               {"id": 6, "v": True}, {"id": 7, "v": -1}, {"id": 1, "v": "z"}]}, True),
    ("UNWIND $rows AS r MERGE (n:Sorted {id: r.id}) RETURN n.id ORDER BY n.v, n.id DESC",
     {"rows": [{"id": 3}, {"id": 1}, {"id": 7}, {"id": 2}, {"id": 4}]}, True),
    ("UNWIND $rows AS r MERGE (n:Person {id: r.id}) SET n.z = r.seen RETURN n.id, n.z ORDER BY n.z DESC",
     {"rows": ROWS}, True),
    ("UNWIND $rows AS row MATCH (a:Person {id: row.x}) MERGE (b:B {m: row.y}) MERGE (a)<-[:T]-(b) RETURN b.m "
     "ORDER BY b.m", {"rows": [{"x": 5, "y": "q"}, {"x": 6, "y": "a"}, {"x": 999, "y": "c"}, {"x": 5, "y": 2}]}, True),
    ("UNWIND $ids AS id MERGE (n:Person {id: id}) RETURN count(*) AS c ORDER BY c", {"ids": [44, 45, 44]}, True),
    # What the publisher cannot bind as the host does: a name a WITH gave,
    # a path, a label returned by labels().
    ("UNWIND $rows AS r WITH r.id AS i MERGE (n:Person {id: i}) SET n.w = i", {"rows": ROWS}, False),
    ("UNWIND $ids AS id MERGE p = (n:Person {id: id}) SET n.len = length(p)", {"ids": [4]}, False),
    ("UNWIND $ids AS id MERGE (n:Person {id: id}) SET n:Tagged RETURN labels(n)", {"ids": [4, 5]}, False),
]


def test_merges_agree_with_the_host_and_survive_reopen(tmp_path):
    compare_routes(tmp_path / "db", SETUP, MERGES, "row_mutation")


# Names through an index on them: shared names, the empty name, long ones,
# names in several scripts (a composed and a decomposed é are two names), a
# name stored as an integer, a node without one.
UNICODE_NAMES = ["caf\u00e9", "\u540d\u524d", "\U0001F600", "a\u0000b"]
NAME_SETUP = [
    ("UNWIND $rows AS r CREATE (:Person {id: r, name: 'n' + toString(r % 40)})", {"rows": list(range(60))}),
    ("UNWIND $names AS name CREATE (:Person {name: name})", {"names": ["", "x" * 300, "n1x"] + UNICODE_NAMES}),
    ("CREATE (:Person {name: 7})-[:KNOWS]->(:Person {id: -1}), (:Other {name: 'n3'})", {}),
    ("CREATE INDEX person_name FOR (n:Person) ON (n.name)", {}),
]
NAME_MERGES = [
    ("UNWIND $names AS name MERGE (n:Person {name: name}) ON CREATE SET n.fresh = true ON MATCH SET n.seen = true "
     "RETURN n.name AS name, n.id",
     {"names": ["n25", "n45", "n30", "", "x" * 300, "x" * 299, "n1x", "new", "new", "n33"]}, True),
    ("UNWIND $rows AS r MERGE (n:Person {name: r.name, id: r.id}) RETURN n.name, n.id",
     {"rows": [{"name": "n2", "id": 42}, {"name": "n2", "id": 99}, {"name": "new", "id": 1}]}, True),
    ("UNWIND $names AS name MERGE (n:Person {name: name})", {"names": ["n21", "7"]}, True),
    ("UNWIND $names AS name MERGE (n:Person {name: name}) ON MATCH SET n.seen = 2 RETURN n.name AS name",
     {"names": UNICODE_NAMES + ["cafe\u0301", "\u540d", "\U0001F601", "a", "a\u0000b"]}, True),
    # Two people hold n5: a row for each, as the host binds both.
    ("UNWIND $names AS name MERGE (n:Person {name: name}) RETURN n.id ORDER BY n.id", {"names": ["n5"]}, True),
    ("UNWIND $names AS name MERGE (n:Person {name: name}) ON MATCH SET n.hit = name RETURN n.id",
     {"names": ["n6", "n7", "n6"]}, True),
    ("UNWIND $names AS name MERGE (n:Person {name: name})", {"names": [7]}, None),
]


def test_merges_on_indexed_names_agree_with_the_host(tmp_path):
    compare_routes(tmp_path / "db", NAME_SETUP, NAME_MERGES, "row_mutation")



# Node clauses without keys (one node of a label, none, several), items
# whose properties the RETURN reads, label items of the clause's own label
# or of later clauses' labels, and SKIP and LIMIT of the sorted rows.
KEYLESS_SETUP = [
    ("CREATE (:A {id: 1, name: 'a'}), (:B {name: 'b'}), (:Multi {i: 1}), (:Multi {i: 2}), (:Solo:Extra {i: 3})", {}),
    ("UNWIND range(1, 6) AS i CREATE (:P {id: i, name: 'p' + toString(i % 3)})", {}),
    ("CREATE INDEX p_id FOR (n:P) ON (n.id)", {}),
]
KEYLESS_MERGES = [
    ("MERGE (n:B)", {}, True),
    ("MERGE (n:B) RETURN n.name", {}, True),
    ("MERGE (n:Solo) ON CREATE SET n.x = 1 ON MATCH SET n.hit = true RETURN n.i, n.hit", {}, True),
    ("MERGE (n:Solo:Extra) ON MATCH SET n.both = 1", {}, True),
    # Created by the first row, matched by the later ones.
    ("UNWIND $ids AS id MERGE (n:Fresh) ON CREATE SET n.by = id ON MATCH SET n.hit = id RETURN n.by, n.hit",
     {"ids": [1, 2, 3]}, True),
    ("MERGE (n:Fresh2) ON CREATE SET n.x = 1", {}, True),
    ("MATCH (a:A), (b:B) MERGE (a)-[:R]->(b)", {}, True),
    ("MATCH (a:A), (b:B) MERGE (a)-[r:R]->(b) ON MATCH SET r.again = true", {}, True),
    ("MATCH (a:A {id: 1}), (b:B) MERGE (a)-[r:R]->(b) RETURN count(r)", {}, True),
    ("MATCH (a:A {id: 1}), (b:B) MERGE (a)-[r:S]->(b) RETURN count(r) AS n", {}, True),
    ("MATCH (a:A), (b:Missing) MERGE (a)-[:R]->(b)", {}, True),
    ("UNWIND $ids AS id MATCH (a:A) MERGE (p:P {id: id}) MERGE (a)-[:OWNS]->(p) RETURN p.id",
     {"ids": [2, 40, 40]}, True),
    # Several matches bind a row each, as the host binds every one.
    ("MERGE (n:Multi) ON MATCH SET n.m = 1 RETURN n.i ORDER BY n.i", {}, True),
    ("MATCH (a:A), (m:Multi) MERGE (a)-[:R]->(m)", {}, True),
    ("MERGE (n) RETURN count(*) AS c", {}, True),
    # The RETURN reads what the items wrote, once every row ran: a node
    # created by one row and matched by a later one reads the later write
    # on both rows.
    ("MERGE (n:L {id: 1}) ON CREATE SET n.x = 2 RETURN n.x", {}, True),
    ("UNWIND $ids AS id MERGE (n:L {id: id}) ON CREATE SET n.c = 1 ON MATCH SET n.c = n.c + 1 RETURN n.id, n.c",
     {"ids": [1, 5, 5, 5]}, False),
    ("UNWIND $ids AS id MERGE (n:L {id: id}) ON CREATE SET n.c = id ON MATCH SET n.c = 0 RETURN n.id, n.c",
     {"ids": [7, 8, 7]}, True),
    ("UNWIND $rows AS r MERGE (n:L {id: r.id}) ON CREATE SET n = r ON MATCH SET n += {y: r.y} RETURN n.id, n.x, n.y",
     {"rows": [{"id": 20, "x": 1}, {"id": 20, "y": 2}, {"id": 21, "y": 3}]}, True),
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}) MERGE (a)-[k:LIKES]->(b:P {id: r.b}) ON CREATE SET k.w = r.w, b.by = a.id "
     "ON MATCH SET k.w = r.w, k.again = true RETURN k.w, b.by, k.again",
     {"rows": [{"a": 1, "b": 50, "w": 1}, {"a": 1, "b": 50, "w": 2}, {"a": 3, "b": 90, "w": 3}]}, True),
    # A label item of the clause's own label writes nothing; another
    # clause's label: an earlier clause is not moved, a later node MERGE
    # with keys meets every node the item labelled (created or stored),
    # several of them after the write, or a later one without keys, are the
    # host's.
    ("UNWIND $ids AS id MERGE (n:P {id: id}) ON MATCH SET n:P ON CREATE SET n:P, n:New RETURN n.id",
     {"ids": [1, 95, 95]}, True),
    ("MERGE (n:Solo:Extra) ON MATCH SET n:Extra, n:Seen", {}, True),
    ("MERGE (n:B) ON CREATE SET n:B ON MATCH SET n:B", {}, True),
    ("MERGE (a:P {id: 1}) MERGE (b:Q {id: 200}) ON CREATE SET b:P", {}, True),
    ("UNWIND $ids AS id MERGE (n:P {id: id}) ON CREATE SET n:Q MERGE (q:Q {id: id}) ON MATCH SET q.seen = id "
     "RETURN n.id, q.id, q.seen", {"ids": [4, 300, 300, 301]}, True),
    ("UNWIND $ids AS id MERGE (n:P {id: id}) ON MATCH SET n:A MERGE (a:A {id: id}) ON CREATE SET a.made = id "
     "ON MATCH SET a.m = id RETURN n.id, a.id, a.made, a.m", {"ids": [2, 3, 2, 310]}, True),
    ("UNWIND $ids AS id MERGE (n:P {id: id}) ON MATCH SET n:A MERGE (a:A {id: id}) RETURN a.id", {"ids": [1]}, False),
    ("UNWIND $ids AS id MERGE (n:P {id: id}) ON CREATE SET n:B MERGE (b:B) RETURN count(*) AS c", {"ids": [320]},
     False),
    # Labels the catalog does not know yet are on the item's nodes alone;
    # later clauses without keys, and later paths' nodes (where the walk
    # starts, or where it reaches them), meet the labelled nodes too.
    ("UNWIND $ids AS id MERGE (n:P {id: id}) ON MATCH SET n:Tagged MERGE (t:Tagged {id: id}) ON CREATE SET t.made = id "
     "ON MATCH SET t.m = id RETURN n.id, t.id, t.made, t.m", {"ids": [2, 330, 330, 3]}, True),
    ("MERGE (n:P {id: 4}) ON MATCH SET n:Lone MERGE (s:Lone) ON MATCH SET s.seen = true RETURN s.id, s.seen", {}, True),
    ("UNWIND $ids AS id MERGE (n:P {id: id}) ON CREATE SET n:Single MERGE (s:Single) ON MATCH SET s.hits = id "
     "RETURN s.id, s.hits", {"ids": [340, 340]}, True),
    ("UNWIND $ids AS id MERGE (n:P {id: id}) ON MATCH SET n:Owned MERGE (a:A {name: 'a'}) "
     "MERGE (a)-[:OWNS]->(o:Owned {id: id}) RETURN o.id", {"ids": [2, 40, 5, 5]}, True),
    ("UNWIND $ids AS id MERGE (n:P {id: id}) ON MATCH SET n:Owner MERGE (a:A {name: 'a'}) "
     "MERGE (o:Owner)-[:HOLDS]->(a) ON CREATE SET o.made = id RETURN o.id, o.made", {"ids": [6, 6]}, True),
    ("UNWIND $ids AS id MERGE (n:P {id: id}) ON MATCH SET n:Holder MERGE (a:A {name: 'a'}) "
     "MERGE (o:Holder {id: id})-[:HOLDS]->(a) RETURN o.id", {"ids": [1, 2, 2]}, True),
    # A path's node labels what later clauses match by; its own path's
    # nodes would meet the label row by row, which is the host's.
    ("UNWIND $ids AS id MATCH (a:A {name: 'a'}) MERGE (a)-[:OWNS]->(p:P {id: id}) ON MATCH SET p:Kept "
     "ON CREATE SET p:Kept, p.made = id MERGE (k:Kept {id: id}) ON MATCH SET k.hit = id RETURN k.id, k.made, k.hit",
     {"ids": [2, 40, 350, 350]}, True),
    ("UNWIND $ids AS id MERGE (x:P {id: id})-[:MARKS]->(b:Marked {k: id}) ON CREATE SET x:Marked RETURN b.k",
     {"ids": [3, 3, 360]}, False),
    # SKIP and LIMIT of the sorted rows, the planner's fused sort among them,
    # a count from a parameter, a negative one failing as on the host.
    ("UNWIND $ids AS id MERGE (n:P {id: id}) RETURN n.id ORDER BY n.id SKIP 1 LIMIT 2", {"ids": [5, 3, 96, 1]}, True),
    ("UNWIND $ids AS id MERGE (n:P {id: id}) RETURN n.id AS i, n.name ORDER BY n.name DESC, i LIMIT 3",
     {"ids": [5, 3, 4, 1, 2]}, True),
    ("UNWIND $ids AS id MERGE (n:P {id: id}) RETURN n.id ORDER BY n.name, n.id SKIP $s", {"ids": [1, 2, 3, 4], "s": 2},
     True),
    ("UNWIND $ids AS id MERGE (n:P {id: id}) ON CREATE SET n.v = id RETURN n.id ORDER BY n.v SKIP 5 LIMIT 1",
     {"ids": [1, 2, 97]}, True),
    ("UNWIND $ids AS id MERGE (n:P {id: id}) RETURN n.id ORDER BY n.id SKIP -1", {"ids": [1, 98]}, True),
    ("UNWIND $ids AS id MERGE (n:P {id: id}) RETURN count(*) AS c ORDER BY c LIMIT 0", {"ids": [1, 99]}, True),
]


def test_merges_without_keys_and_of_written_properties_agree_with_the_host(tmp_path):
    compare_routes(tmp_path / "db", KEYLESS_SETUP, KEYLESS_MERGES, "row_mutation")


# Keys and item values computed from the row with operators, once per row
# before the run (or once, from constants alone), with the host's value
# semantics; a null, a float or a failing computation is the host's.
COMPUTED_SETUP = [
    ("UNWIND range(1, 8) AS i CREATE (:P {id: i, name: 'p' + toString(i)})", {}),
    ("CREATE INDEX p_id FOR (n:P) ON (n.id)", {}),
    ("CREATE (:Person {id: 1, bornIn: 'Oslo'}), (:Person {id: 2, bornIn: 'Rome'}), (:Person {id: 3, bornIn: 2.5}), "
     "(:Person {id: 4})", {}),
    ("CREATE INDEX person_id FOR (n:Person) ON (n.id)", {}),
]
CROWS = [{"id": 1, "a": 3, "b": 1, "name": "x", "city": "Oslo", "n": 1},
         {"id": 1, "a": 4, "b": 3, "name": "y", "city": "Oslo", "n": 1},
         {"id": 9, "a": 5, "b": 0, "name": "z", "city": "Bergen", "n": 2, "tags": [1, 2]}]
COMPUTED_MERGES = [
    ("UNWIND $rows AS r MERGE (n:P {id: r.id + 1}) RETURN n.id, n.name", {"rows": CROWS}, True),
    ("UNWIND $rows AS r MERGE (n:P {id: r.a * 2 - r.b}) ON CREATE SET n.s = r.name + '!' ON MATCH SET n.hit = r.a % 3 "
     "RETURN n.id, n.s, n.hit", {"rows": CROWS}, True),
    ("MERGE (n:P {id: $x + 1}) ON CREATE SET n.w = $x * 10 RETURN n.w", {"x": 41}, True),
    ("UNWIND $rows AS r WITH r AS row, 2 AS k MERGE (n:P {id: row.id * k}) RETURN n.id", {"rows": CROWS}, True),
    ("UNWIND $rows AS r MERGE (c:City {name: r.city + '-' + toString(r.n)}) ON CREATE SET c.n = -r.n RETURN c.name",
     {"rows": CROWS}, True),
    ("UNWIND $rows AS r MERGE (a:P {id: r.a}) MERGE (b:P {id: r.a + 1}) MERGE (a)-[k:NEXT {w: r.a * 10}]->(b) "
     "RETURN k.w", {"rows": CROWS}, True),
    # Keys read from the node a MATCH bound: created once, matched by the
    # later rows (several people matched, or a missing or float property,
    # are the host's: below).
    ("MATCH (p:Person {id: 1}) MERGE (c:City {name: p.bornIn}) ON CREATE SET c.n = p.id RETURN c.name, c.n", {},
     True),
    ("UNWIND $rows AS r MATCH (p:Person {id: r.id}) MERGE (c:City {name: p.bornIn}) ON CREATE SET c.by = p.id "
     "ON MATCH SET c.seen = r.a RETURN c.name, c.by, c.seen",
     {"rows": [{"id": 2, "a": 1}, {"id": 1, "a": 2}, {"id": 2, "a": 3}, {"id": 99, "a": 4}]}, True),
    ("UNWIND $rows AS r MATCH (p:Person {id: r.id}) MERGE (t:P {id: p.id, name: r.name}) RETURN t.id, t.name",
     {"rows": [{"id": 1, "name": "p1"}, {"id": 2, "name": "new"}]}, True),
    # Keys computed from the node a MATCH bound, for a node, a relationship
    # and a path's own node; a failing or float value is the host's.
    ("UNWIND $rows AS r MATCH (p:P {id: r.id}) MERGE (q:P {id: p.id + 1}) ON CREATE SET q.by = r.n "
     "RETURN p.id, q.id, q.name, q.by", {"rows": [{"id": 1, "n": 1}, {"id": 8, "n": 2}, {"id": 99, "n": 3},
                                                  {"id": 8, "n": 4}]}, True),
    ("MATCH (p:Person) MERGE (c:Code {k: p.id * 10 - $x, n: -p.id}) RETURN p.id, c.k, c.n", {"x": 3}, True),
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}), (b:P {id: r.b}) MERGE (a)-[k:LINK {w: a.id * 100 + b.id}]->(b) "
     "ON MATCH SET k.again = true RETURN a.id, b.id, k.w, k.again",
     {"rows": [{"a": 3, "b": 1}, {"a": 4, "b": 3}, {"a": 3, "b": 1}]}, True),
    ("MATCH (a:P {id: 2}) MERGE (a)-[:STEP {w: a.id % 2}]->(b:Stop {id: a.id / 2, name: a.name + '/2'}) "
     "RETURN b.id, b.name", {}, True),
    ("MATCH (p:P {id: 8}) MERGE (q:P {id: p.id * $big})", {"big": 4611686018427387904}, False),
    ("MATCH (p:P {id: 8}) MERGE (q:P {id: p.id / (p.id - 8)})", {}, False),
    # A whole float equals the integer of its value; another float equals
    # the same float alone.
    ("MATCH (p:Person {id: 3}) MERGE (q:P {id: p.bornIn * 2}) RETURN q.id, q.name", {}, True),
    ("MATCH (p:Person {id: 3}) MERGE (q:Q {id: p.bornIn * 3})", {}, True),
    ("MATCH (p:Person) MERGE (q:P {name: 'p' + toString(p.id)}) ON MATCH SET q.hit = p.id RETURN q.id, q.hit", {},
     True),
    ("MATCH (p:Person {id: 1}) MERGE (c:City {name: p.bornIn + p.id})", {}, False),
    # A WHERE of key equalities the index seek answers is the pattern's keys,
    # however it is spelled; a row's value is not sought (the host scans and
    # reads every person, and so does the route).
    ("MATCH (p:Person) WHERE p.id = 1 MERGE (c:City {name: p.bornIn}) ON CREATE SET c.n = p.id RETURN c.name, c.n",
     {}, True),
    ("MATCH (p:Person) WHERE 2 = p.id MERGE (c:City {name: p.bornIn}) RETURN c.name", {}, True),
    ("MATCH (p:Person) WHERE p.id = $x MERGE (c:City {name: p.bornIn}) RETURN c.name", {"x": 1}, True),
    ("MATCH (p:Person) WHERE p.id = 2 AND p.bornIn = 'Rome' MERGE (c:Town {name: p.bornIn}) RETURN c.name", {},
     True),
    # The bornIn column holds a float: whichever key comes first, the route
    # looks the node up by the indexed one.
    ("MATCH (p:Person) WHERE p.bornIn = 'Rome' AND p.id = 2 MERGE (c:Town {name: p.bornIn}) RETURN c.name", {},
     True),
    ("MATCH (p:Person {bornIn: 'Oslo', id: 1}) MERGE (c:Town {name: p.bornIn}) RETURN c.name", {}, True),
    ("UNWIND $rows AS r MATCH (p:Person {bornIn: r.c, id: r.id}) MERGE (c:Town {name: p.bornIn}) RETURN c.name",
     {"rows": [{"id": 2, "c": "Rome"}, {"id": 1, "c": "Rome"}, {"id": 1, "c": "Oslo"}]}, True),
    ("UNWIND $rows AS r MATCH (p:Person) WHERE p.id = r.id MERGE (c:Town {name: p.bornIn}) RETURN c.name",
     {"rows": [{"id": 2}, {"id": 1}, {"id": 99}]}, True),
    # Of a bound list of values: the value itself beside what is computed
    # from it, a plain SET reading it after; a list the statement writes
    # is the host's.
    ("UNWIND $ids AS id MERGE (n:P {id: id + 1})", {"ids": [60, 61, 60]}, True),
    ("UNWIND $ids AS id MERGE (n:P {id: id * 10}) ON CREATE SET n.half = id / 2, n.id0 = id RETURN n.id, n.half",
     {"ids": [3, 7, 3]}, True),
    ("UNWIND $ids AS id MERGE (n:P {id: id + 1}) SET n.z = id RETURN n.z", {"ids": [80, 81, 61]}, True),
    ("UNWIND [1, 2] AS id MERGE (n:P {id: id + 100})", {}, False),
    # A null key fails on the host; a division by zero and an overflow
    # fail. A float key that is not whole equals no integer.
    ("UNWIND $rows AS r MERGE (n:P {id: r.missing + 1})", {"rows": CROWS}, False),
    ("UNWIND $rows AS r MERGE (n:P {id: r.id + 0.5})", {"rows": CROWS}, True),
    ("UNWIND $rows AS r MERGE (n:P {id: r.id / r.b})", {"rows": CROWS}, False),
    ("UNWIND $rows AS r MERGE (n:P {id: r.id + $big})", {"rows": CROWS, "big": 9223372036854775807}, False),
    # A float read from the matched node is a key as a row's float is.
    ("MATCH (p:Person {id: 3}) MERGE (c:City {name: p.bornIn})", {}, True),
    # Several people matched and a missing property (a null key) are the
    # host's.
    ("MATCH (p:Person) MERGE (c:City {name: p.bornIn})", {}, False),
    ("MATCH (p:Person {id: 4}) MERGE (c:City {name: p.bornIn})", {}, False),
]


def test_merges_of_computed_values_agree_with_the_host(tmp_path):
    compare_routes(tmp_path / "db", COMPUTED_SETUP, COMPUTED_MERGES, "row_mutation")


# Several matches of a MATCH, or of a node MERGE that only MATCHes precede,
# on a row: a row for each, in the host's order (rows compared in order,
# unsorted too), the clauses after it running over every one.
FAN_SETUP = [
    ("UNWIND range(1, 12) AS i CREATE (:Voter {id: i, bornIn: 'c' + toString(i % 4)})", {}),
    ("CREATE INDEX voter_born FOR (n:Voter) ON (n.bornIn)", {}),
    ("CREATE (:Box {k: 1}), (:Box {k: 2}), (:Box {k: 3})", {}),
    ("MATCH (a:Voter {id: 1}), (b:Voter {id: 2}) CREATE (a)-[:PAIR {n: 1}]->(b), (b)-[:PAIR {n: 2}]->(a), "
     "(a)-[:PAIR {n: 3}]->(b)", {}),
    # The relationship to the later node first, so that the walk meets the
    # paths out of their order.
    ("MATCH (a:Voter {id: 3}), (b:Voter {id: 9}) CREATE (a)-[:OWN {n: 1}]->(b)", {}),
    ("MATCH (a:Voter {id: 3}), (b:Voter {id: 5}) CREATE (a)-[:OWN {n: 2}]->(b), (b)-[:OWN {n: 3}]->(a)", {}),
    ("MATCH (b:Voter {id: 2}), (c:Voter {id: 7}), (d:Voter {id: 6}) CREATE (b)-[:STEP]->(c), (b)-[:STEP]->(d)", {}),
]
FAN_MERGES = [
    ("MATCH (p:Voter) MERGE (c:City {name: p.bornIn}) ON CREATE SET c.first = p.id ON MATCH SET c.last = p.id "
     "RETURN p.id, c.name, c.first, c.last", {}, True),
    ("MATCH (p:Voter) MERGE (c:City {name: p.bornIn}) RETURN count(*) AS n", {}, True),
    ("MATCH (p:Voter) MERGE (c:City {name: p.bornIn}) RETURN c.name ORDER BY c.name DESC", {}, True),
    ("MATCH (a:Voter), (b:Box) MERGE (a)-[r:IN]->(b) ON CREATE SET r.w = b.k RETURN a.id, b.k", {}, True),
    ("MATCH (a:Voter), (b:Box) MERGE (a)-[r:IN]->(b) ON MATCH SET r.again = true RETURN count(*) AS n", {}, True),
    ("MERGE (b:Box) ON MATCH SET b.seen = true RETURN b.k", {}, True),
    ("UNWIND $ids AS id MERGE (b:Box) ON MATCH SET b.last = id RETURN b.k, b.last", {"ids": [1, 2]}, True),
    ("UNWIND $rows AS r MATCH (p:Voter {bornIn: r.c}) MERGE (t:Tag {id: p.id}) ON CREATE SET t.by = r.n "
     "RETURN t.id, t.by", {"rows": [{"c": "c1", "n": 1}, {"c": "c9", "n": 2}, {"c": "c1", "n": 3}]}, True),
    ("MATCH (p:Voter) WHERE p.bornIn = 'c2' MERGE (b:Box) MERGE (p)-[:HAS]->(b) RETURN p.id, b.k", {}, True),
    # DISTINCT keeps each row's first occurrence, then the sort and paging.
    ("MATCH (p:Voter) MERGE (c:City {name: p.bornIn}) RETURN DISTINCT c.name LIMIT 2", {}, True),
    ("MATCH (a:Voter), (b:Box) MERGE (a)-[:IN]->(b) RETURN DISTINCT b.k ORDER BY b.k DESC SKIP 1", {}, True),
    ("MATCH (p:Voter) MERGE (c:City {name: p.bornIn}) RETURN DISTINCT c.name, p.bornIn AS b SKIP 1", {}, True),
    # Paged without a sort: the rows in the host's order, a bad count the
    # host's error.
    ("MATCH (p:Voter) MERGE (c:City {name: p.bornIn}) RETURN p.id, c.name SKIP 3 LIMIT 4", {}, True),
    ("UNWIND $ids AS id MATCH (p:Voter {id: id}) MERGE (b:Box) RETURN p.id, b.k SKIP $s", {"ids": [3, 1], "s": 2}, True),
    ("MATCH (a:Voter), (b:Box) MERGE (a)-[:IN]->(b) RETURN a.id, b.k LIMIT 5", {}, True),
    ("MERGE (b:Box) RETURN b.k LIMIT -1", {}, True),
    # Several relationships between the bound ends: a row each, in the
    # walk's order; without a direction by identity, either way round.
    ("MATCH (a:Voter {id: 1}), (b:Voter {id: 2}) MERGE (a)-[k:PAIR]->(b) ON MATCH SET k.seen = true RETURN k.n", {},
     True),
    ("MATCH (a:Voter {id: 1}), (b:Voter {id: 2}) MERGE (a)-[k:PAIR]-(b) RETURN k.n, k.seen", {}, True),
    ("MATCH (a:Voter {id: 2}), (b:Voter {id: 1}) MERGE (a)<-[k:PAIR]-(b) RETURN k.n", {}, True),
    ("UNWIND $ids AS i MATCH (a:Voter {id: i}), (b:Voter) WHERE b.id = 2 MERGE (a)-[k:PAIR]->(b) "
     "ON CREATE SET k.n = 10 + i RETURN a.id, k.n", {"ids": [1, 3, 1]}, None),
    ("MATCH (a:Voter), (b:Voter {id: 2}) MERGE (a)-[k:PAIR]->(b) RETURN count(*) AS n", {}, True),
    # Several paths of a path clause: a row each, in path order (node
    # identities, then relationships), their items on each, the clauses
    # after it over every one; without a direction, the host's.
    ("MATCH (a:Voter {id: 3}) MERGE (a)-[k:OWN]->(b) ON MATCH SET k.seen = b.id RETURN b.id, k.n, k.seen", {}, True),
    ("MATCH (a:Voter {id: 1}) MERGE (a)-[k:PAIR]->(b)-[l:PAIR]->(a) RETURN k.n, l.n, b.id", {}, True),
    # Every node of a path before its relationships: the walk's order is not
    # the host's.
    ("MATCH (a:Voter {id: 1}) MERGE (a)-[k:PAIR]->(b)-[:STEP]->(c) ON MATCH SET c.last = k.n RETURN k.n, c.id, c.last",
     {}, True),
    ("MATCH (a:Voter {id: 1}), (b:Voter {id: 2}) MERGE (b)<-[k:PAIR]-(a)<-[l:PAIR]-(b) ON MATCH SET k.both = l.n "
     "RETURN k.n, l.n", {}, True),
    ("UNWIND $ids AS i MATCH (a:Voter {id: i}) MERGE (a)-[k:OWN]->(b:Voter) ON CREATE SET k.n = 100 + i "
     "MERGE (t:Tally {id: b.id}) ON CREATE SET t.first = k.n ON MATCH SET t.again = k.n RETURN a.id, b.id, k.n, t.id",
     {"ids": [3, 4, 3, 5]}, True),
    ("MATCH (a:Voter {id: 3}) MERGE (a)-[k:OWN]->(b) RETURN b.id SKIP 1", {}, True),
    ("MATCH (a:Voter {id: 3}) MERGE (a)-[k:OWN]-(b) RETURN b.id, k.n", {}, False),
    # Several after a clause that writes are the host's.
    ("MATCH (a:Voter {id: 1}) MERGE (x:Box {k: 1}) MERGE (y:Box) RETURN y.k", {}, False),
    ("MERGE (a:Voter {id: 1}) MERGE (b:Voter {id: 2}) MERGE (a)-[k:PAIR]->(b) RETURN k.n", {}, False),
]


def test_merges_binding_several_matches_agree_with_the_host_and_survive_reopen(tmp_path):
    compare_routes(tmp_path / "db", FAN_SETUP, FAN_MERGES, "row_mutation")


# A MATCH whose keys a WHERE tests after its scan (a row's value is never
# sought: the host reads every labelled node, with an index on the key
# too), and ON CREATE / ON MATCH values computed from the entities bound so
# far; what the host fails on, or an item writing what another reads, is
# the host's.
SCAN_SETUP = [
    ("UNWIND range(1, 30) AS i CREATE (:Member {id: i, team: i % 3, name: 'm' + toString(i)})", {}),
    ("UNWIND range(1, 5) AS i CREATE (:Club {id: i})", {}),
    ("CREATE INDEX club_id FOR (n:Club) ON (n.id)", {}),
    ("MATCH (a:Member), (b:Member) WHERE b.id = a.id + 1 AND a.id < 10 CREATE (a)-[:NEXT {w: a.id}]->(b)", {}),
    ("CREATE (:Member {id: 100, score: 1.5})", {}),
]
JOINS = [{"id": 3, "c": 1, "y": 1}, {"id": 4, "c": 1, "y": 2}, {"id": 3, "c": 1, "y": 3}, {"id": 77, "c": 2, "y": 4},
         {"id": 5, "c": 9, "y": 5}]
STEPS = [{"a": 1, "b": 2}, {"a": 2, "b": 3}, {"a": 20, "b": 21}, {"a": 20, "b": 21}, {"a": 99, "b": 1}]
SCAN_MERGES = [
    ("UNWIND $rows AS r MATCH (m:Member) WHERE m.id = r.id MERGE (c:Club {id: r.c}) MERGE (m)-[j:JOINED]->(c) "
     "ON CREATE SET j.since = r.y ON MATCH SET j.again = r.y RETURN m.name, c.id", {"rows": JOINS}, True),
    ("UNWIND $rows AS r MATCH (c:Club) WHERE r.c = c.id MATCH (m:Member) WHERE m.team = r.y % 3 "
     "MERGE (m)-[:IN]->(c) RETURN count(*) AS n", {"rows": JOINS}, True),
    ("UNWIND $rows AS r MATCH (a:Member) WHERE a.id = r.a MATCH (b:Member) WHERE b.id = r.b "
     "MERGE (a)-[k:NEXT]->(b) ON MATCH SET k.seen = k.w * 10 ON CREATE SET k.made = a.id * 100 + b.id "
     "RETURN a.id, b.id, k.seen, k.made", {"rows": STEPS}, True),
    ("MERGE (m:Member {id: 4}) ON MATCH SET m += {double: m.id * 2, tag: m.name + '/' + m.team}", {}, True),
    ("MATCH (m:Member {id: 100}) MERGE (m)-[k:NEXT]->(n:Member {id: 101}) ON CREATE SET k.w = m.score * 2, "
     "n.name = 'new' RETURN k.w, n.name", {}, True),
    ("UNWIND $rows AS r MATCH (m:Member) WHERE m.id = r.id MERGE (t:Tally {id: r.c}) "
     "ON CREATE SET t.first = m.id + r.y ON MATCH SET t.last = r.y - m.id RETURN t.id, t.first, t.last",
     {"rows": JOINS}, True),
    ("MERGE (m:Member {id: 5}) ON MATCH SET m.bad = m.name / 2", {}, False),
    ("MERGE (m:Member {id: 6}) ON MATCH SET m.name = 'z', m.copy = m.name + '!'", {}, False),
    ("UNWIND $rows AS r MATCH (m:Member) WHERE m.id > r.id MERGE (c:Club {id: r.c})", {"rows": JOINS[:1]}, False),
    # A constant WHERE without an index (compared in the host's scan): an
    # integer, a parameter, a text, one matching nothing.
    ("MATCH (m:Member) WHERE m.id = 4 MERGE (m)-[:OWNS]->(x:Badge {k: 1}) ON CREATE SET x.by = m.id "
     "ON MATCH SET x.again = m.id RETURN m.name, x.by, x.again", {}, True),
    ("MATCH (m:Member) WHERE m.id = $id MERGE (m)-[:OWNS]->(x:Badge {k: 1}) RETURN x.by", {"id": 4}, True),
    ("UNWIND $rows AS r MATCH (m:Member) WHERE m.name = 'm5' MERGE (m)-[j:JOINED]->(c:Club {id: r.c}) "
     "ON CREATE SET j.y = r.y RETURN m.id, c.id, j.y", {"rows": JOINS}, True),
    ("MATCH (m:Member) WHERE m.team = 2 MERGE (c:Club {id: 7}) MERGE (m)-[:IN]->(c) RETURN count(*) AS n", {}, True),
    ("MATCH (m:Member) WHERE m.id = 999 MERGE (c:Club {id: 8}) RETURN c.id", {}, True),
    # A whole-float key is created as a float and read so by the items, on
    # the row that creates it and on a later row that matches it; toString()
    # of a float is the host's.
    ("UNWIND $rows AS r MATCH (m:Member) WHERE m.id = r.a MERGE (f:Fl {id: m.id * 1.0}) "
     "ON CREATE SET f.s = toString(f.id) ON MATCH SET f.t = toString(f.id) RETURN f.id, f.s, f.t",
     {"rows": [STEPS[0], STEPS[0]]}, False),
    ("UNWIND $rows AS r MATCH (a:Member) WHERE a.id = r.a MATCH (c:Club {id: 1}) MERGE (a)-[e:W {w: a.id * 1.0}]->(c) "
     "ON MATCH SET e.s = toString(e.w) RETURN e.w, e.s", {"rows": [STEPS[1], STEPS[1]]}, False),
    ("UNWIND $rows AS r MATCH (m:Member) WHERE m.id = r.a MERGE (f:Fh {id: m.id * 1.0}) "
     "ON MATCH SET f.h = f.id / 4 RETURN f.id, f.h", {"rows": [STEPS[0], STEPS[0]]}, True),
]


def test_merges_after_scans_and_of_computed_items_agree_with_the_host(tmp_path):
    compare_routes(tmp_path / "db", SCAN_SETUP, SCAN_MERGES, "row_mutation")


# A relationship MERGE after CREATE patterns: between nodes the statement
# created (always a new relationship, then a later MERGE matches it), from a
# matched node to a created one, after a created relationship of the same
# type, with the ends read back through startNode() and endNode() (stored
# ends, whichever way the pattern was written). An undirected MERGE may
# match a relationship stored either way round: its ends are read as stored.
CREATED_SETUP = [
    ("UNWIND range(1, 6) AS i CREATE (:P {id: i, name: 'p' + toString(i)})", {}),
    ("CREATE (:X {id: 0})", {}),
    ("CREATE INDEX x_id FOR (n:X) ON (n.id)", {}),
    ("MATCH (a:P {id: 1}), (b:P {id: 2}) CREATE (a)-[:R]->(b)", {}),
]

CREATED_MERGES = [
    ("CREATE (a:X {id: 1}) CREATE (b:X {id: 2}) MERGE (a)-[r:R]->(b) RETURN count(*)", {}, True),
    ("CREATE (a:X {id: 1}) CREATE (b:X {id: 2}) MERGE (a)-[r:R]->(b) RETURN a.id, b.id", {}, True),
    ("CREATE (a:X {id: 1}) CREATE (b:X {id: 2}) MERGE (a)-[r:R]->(b) RETURN startNode(r).id, endNode(r).id", {},
     True),
    ("CREATE (s:Item:Box {id: 'k', n: 2}) CREATE (e {id: 3, gone: null}) MERGE (e)<-[k:LINK {w: 1}]-(s) "
     "RETURN startNode(k).id AS first, endNode(k).n AS n, e.id", {}, True),
    ("CREATE (a:X {id: 4}), (b:X {id: $b}) MERGE (a)-[r:R]->(b) ON CREATE SET r.made = true "
     "MERGE (a)-[s:R]->(b) ON MATCH SET s.again = true RETURN r.made, s.again, endNode(s).id", {"b": 5}, True),
    ("CREATE (a:X {id: 7}) MERGE (a)-[r:SELF]->(a) RETURN startNode(r).id, endNode(r).id", {}, True),
    ("UNWIND $ids AS i CREATE (a:X {id: i}) CREATE (b:Y {id: i * 10}) MERGE (a)-[r:R]->(b) "
     "MERGE (b)-[:BACK]->(a) RETURN a.id, endNode(r).id", {"ids": [8, 9, 9]}, True),
    ("UNWIND $rows AS row CREATE (a:X {id: row.a}) CREATE (b:X {id: row.b}) MERGE (b)<-[k:R]-(a) "
     "RETURN startNode(k).id, endNode(k).id", {"rows": [{"a": 10, "b": 11}, {"a": 10, "b": 11}, {"a": 12, "b": 12}]},
     True),
    ("MATCH (p:P {id: 1}) CREATE (a:X {id: 13}) MERGE (p)-[r:R]->(a) RETURN startNode(r).name, endNode(r).id", {},
     True),
    ("MATCH (p:P {id: 99}) CREATE (a:X {id: 14}) MERGE (p)-[r:R]->(a) RETURN count(*) AS c", {}, True),
    ("CREATE (a:X {id: 15})-[:R {w: 1}]->(b:X {id: 16}) MERGE (a)-[r:R]->(b) RETURN r.w, startNode(r).id", {}, True),
    ("CREATE (a:X {id: 17}) MERGE (b:X {id: 17}) MERGE (a)-[r:R]->(b) RETURN startNode(r).id, count(*)", {}, None),
    ("CREATE (a:X {id: 18}) MERGE (b:X {id: 18}) MERGE (a)-[r:R]->(b) RETURN endNode(r).id", {}, True),
    ("CREATE (a:X {id: 1}), (b:X {id: 2}) MERGE (a)-[r:R]-(b) RETURN count(*)", {}, True),
    ("CREATE (a:X {id: 1}), (b:X {id: 2}) MERGE (a)-[r:R]-(b) RETURN startNode(r).id", {}, True),
    ("MATCH (a:P {id: 2}), (b:P {id: 1}) MERGE (a)-[r:R]-(b) RETURN startNode(r).id, endNode(r).id", {}, True),
    ("CREATE (a:X {id: 19}) MERGE (a)-[r:R {w: null}]->(a)", {}, None),
    # Node MERGEs after a CREATE meet what it made: by key, by label alone,
    # two created nodes; SET and DELETE after.
    ("CREATE (a:X {id: 20}) MERGE (b:X {id: 20}) ON MATCH SET b.m = true RETURN b.m", {}, True),
    ("CREATE (a:Z) MERGE (b:Z) ON MATCH SET b.hit = 1 MERGE (a)-[r:R]->(b) RETURN count(*)", {}, True),
    ("CREATE (a:X {id: 21}) CREATE (b:X {id: 21}) MERGE (c:X {id: 21}) ON MATCH SET c.n = 2 RETURN count(*)", {},
     None),
    ("CREATE (a:X {id: 23}) CREATE (b:X {id: 24}) MERGE (a)-[r:R]->(b) SET r.k = 2, a.k = 1 RETURN r.k", {}, True),
    ("CREATE (a:X {id: 25}) CREATE (b:X {id: 26}) MERGE (a)-[r:R]->(b) DELETE a", {}, None),
    ("CREATE (a:X {id: 27}) CREATE (b:X {id: 28}) MERGE (a)-[r:R]->(b) DETACH DELETE b", {}, True),
    # The stored ends of a relationship written right to left, created or
    # merged, alone or in a path, matched or made.
    ("CREATE (a:X {id: 29})<-[r:R]-(b:X {id: 30}) MERGE (a)-[k:K]->(b) "
     "RETURN startNode(r).id, endNode(r).id, startNode(k).id", {}, True),
    ("MATCH (a:P {id: 3}) MERGE (a)<-[k:R]-(c:X {id: 31}) RETURN startNode(k).id, endNode(k).id", {}, True),
    ("MATCH (a:P {id: 3}) MERGE (c:X {id: 31})<-[k:R]-(a) RETURN startNode(k).id, endNode(k).id", {}, True),
    ("MATCH (a:P {id: 3}) MATCH (b:P {id: 4}) MERGE (a)-[k:R]->(c:X {id: 32})<-[j:S]-(b) "
     "RETURN startNode(j).id, endNode(j).id, startNode(k).id, endNode(k).id", {}, True),
    ("MATCH (a:P {id: 2}) MATCH (b:P {id: 1}) MERGE (a)<-[k:R]-(b) ON MATCH SET k.seen = 1 "
     "RETURN startNode(k).name, endNode(k).name, k.seen", {}, True),
    # Last: a stored float under X's key leaves later lookups by it to the
    # host.
    ("CREATE (a:X {id: 22.0}) MERGE (b:X {id: 22}) MERGE (a)-[r:R]->(b) RETURN count(*)", {}, None),
]


def test_relationship_merges_after_creates_agree_with_the_host(tmp_path):
    compare_routes(tmp_path / "db", CREATED_SETUP, CREATED_MERGES, "row_mutation")


# A WITH renaming matched nodes between the MATCHes and the MERGE, and a
# MATCH naming alone a node an earlier MATCH bound: the same rows, under the
# WITH's names (a node it leaves out may be bound afresh, two names may
# stand for one node). A SET or DELETE after a renaming WITH, and a WHERE
# after it, are the host's.
RENAMED_SETUP = [
    ("UNWIND range(1, 6) AS i CREATE (:P {id: i, name: 'p' + toString(i)})", {}),
    ("CREATE INDEX p_id FOR (n:P) ON (n.id)", {}),
    ("MATCH (a:P {id: 1}), (b:P {id: 2}) CREATE (a)-[:R]->(b)", {}),
]

RENAMED_MERGES = [
    ("MATCH (a:P {id: 1}) WITH a AS x MATCH (b:P {id: 2}) MERGE (x)-[:R]->(b) RETURN x.id", {}, True),
    ("MATCH (a:P {id: 1}) MATCH (b:P {id: 3}) WITH a AS x, b AS y MERGE (x)-[:R]->(y) RETURN count(*)", {}, True),
    ("MATCH (a:P {id: 1}) WITH a AS x MERGE (x)-[:R]->(x) RETURN count(*)", {}, True),
    ("MATCH (a:P {id: 1}) MATCH (a) MATCH (b:P {id: 2}) MERGE (a)-[:R]->(b) RETURN count(*)", {}, True),
    ("MATCH (n:P {id: 4}) WITH n AS x MATCH (n:P {id: 5}) MERGE (x)-[k:T]->(n) RETURN startNode(k).id, endNode(k).id",
     {}, True),
    ("MATCH (a:P {id: 1}) MATCH (b:P {id: 2}) WITH b AS a, a AS b MERGE (a)-[k:R]->(b) "
     "RETURN a.id, b.id, startNode(k).id", {}, True),
    ("MATCH (a:P {id: 3}) WITH a AS x, a AS y MERGE (x)<-[k:LOOP]-(y) RETURN x.name, count(k) AS c", {}, None),
    ("MATCH (a:P {id: 3}) WITH a AS x, a AS y MERGE (x)<-[k:LOOP]-(y) RETURN count(k) AS c", {}, True),
    ("MATCH (a:P) WITH a AS x MERGE (x)-[k:TAG]->(q:Q {id: 1}) RETURN x.id, q.id", {}, True),
    ("UNWIND $ids AS i MATCH (a:P {id: i}) WITH a AS x, i MATCH (x) MERGE (x)-[k:AT {i: i}]->(x) RETURN x.id, k.i",
     {"ids": [2, 99, 2, 6]}, True),
    ("MATCH (a:P {id: 99}) WITH a AS x MERGE (x)-[:R]->(x) RETURN count(*) AS c", {}, True),
    ("UNWIND $rows AS r WITH r.src AS s, r.dst AS d MATCH (a:P {id: s}) WITH a AS x, d MATCH (b:P {id: d}) "
     "MERGE (x)-[k:PAIR]->(b) RETURN x.id, endNode(k).id",
     {"rows": [{"src": 1, "dst": 2}, {"src": 2, "dst": 1}, {"src": 1, "dst": 2}, {"src": 5, "dst": 77}]}, True),
    ("UNWIND $rows AS r MATCH (a:P {id: r.src}) WITH a AS x, r AS row MATCH (b:P {id: row.dst}) "
     "MERGE (x)-[k:W {w: row.w}]->(b) ON CREATE SET k.by = row.src RETURN x.id, k.w, k.by",
     {"rows": [{"src": 1, "dst": 3, "w": 1}, {"src": 1, "dst": 3, "w": 1}, {"src": 4, "dst": 99, "w": 2},
               {"src": 3, "dst": 1, "w": None}]}, None),
    ("UNWIND $rows AS r MATCH (a:P {id: r.src}) WITH a AS x, r AS row MATCH (b:P {id: row.dst}) "
     "MERGE (x)-[k:W {w: row.w}]->(b) ON CREATE SET k.by = row.src RETURN x.id, k.w, k.by",
     {"rows": [{"src": 1, "dst": 3, "w": 1}, {"src": 1, "dst": 3, "w": 1}, {"src": 4, "dst": 99, "w": 2}]}, True),
    ("UNWIND $ids AS i MATCH (a:P {id: i}) WITH a AS i, i AS n MERGE (i)-[k:SELF {n: n}]->(i) RETURN i.id, k.n",
     {"ids": [2, 3, 2]}, True),
    ("MATCH (a:P {id: 1}) MATCH (a) MERGE (a)-[k:SEEN]->(a) SET a.seen = true, k.n = 1 RETURN count(*)", {}, True),
    ("MATCH (a:P {id: 1}) WITH a AS x MERGE (x)-[k:SEEN]->(x) SET x.again = true", {}, False),
    ("MATCH (a:P {id: 1}) WITH a AS x MERGE (x)-[k:GONE]->(x) DELETE k", {}, False),
    ("MATCH (a:P) WITH a AS x WHERE x.id = 2 MERGE (x)-[:R]->(x) RETURN count(*)", {}, False),
]


def test_merges_after_renaming_withs_agree_with_the_host(tmp_path):
    compare_routes(tmp_path / "db", RENAMED_SETUP, RENAMED_MERGES, "row_mutation")


# An undirected relationship MERGE over ends joined both ways: every
# relationship between them, either way round, binds a row of its own in
# ascending identity, as the host meets them, with the items, the clauses
# after it, the sort and the paging over those rows. The relationship to P1
# is stored first, against the walk, which meets the outgoing ones first.
BOTH_WAYS_SETUP = [
    ("UNWIND range(1, 5) AS i CREATE (:P {id: i})", {}),
    ("CREATE (:Hub {id: 0})", {}),
    ("MATCH (a:P {id: 2}), (b:P {id: 1}) CREATE (a)-[:R {w: 1}]->(b)", {}),
    ("MATCH (a:P {id: 1}), (b:P {id: 2}) CREATE (a)-[:R {w: 2}]->(b), (a)-[:R {w: 3}]->(b)", {}),
    ("MATCH (a:P {id: 2}), (b:P {id: 1}) CREATE (a)-[:R {w: 4}]->(b)", {}),
    ("MATCH (a:P {id: 3}), (b:P {id: 4}) CREATE (a)-[:R {w: 5}]->(b), (b)-[:S {w: 6}]->(a)", {}),
    ("MATCH (a:P {id: 1}) CREATE (a)-[:R {w: 7}]->(a)", {}),
    ("MATCH (h:Hub), (a:P {id: 1}), (c:P {id: 3}) CREATE (h)-[:R {w: 8}]->(c), (a)-[:R {w: 9}]->(h), "
     "(h)-[:R {w: 10}]->(a)", {}),
]
PAIRS = [{"a": 1, "b": 2}, {"a": 3, "b": 4}, {"a": 4, "b": 3}, {"a": 2, "b": 5}, {"a": 5, "b": 2}, {"a": 9, "b": 1}]
BOTH_WAYS_MERGES = [
    ("MATCH (a:P {id: 1}), (b:P {id: 2}) MERGE (a)-[r:R]-(b) RETURN count(*)", {}, True),
    ("MATCH (a:P {id: 2}), (b:P {id: 1}) MERGE (a)-[r:R]-(b) RETURN r.w, a.id", {}, True),
    ("MATCH (a:P {id: 1}), (b:P {id: 2}) MERGE (b)-[r:R]-(a) ON MATCH SET r.seen = a.id RETURN r.w, r.seen", {},
     True),
    ("MATCH (a:P {id: 1}), (b:P {id: 2}) MERGE (a)-[r:R {w: 4}]-(b) RETURN r.w", {}, True),
    ("MATCH (a:P {id: 1}), (b:P {id: 2}) MERGE p = (a)-[r:R]-(b) RETURN count(p) AS c, count(r) AS d", {}, True),
    # Rows creating one way and a later row matching it the other way.
    ("UNWIND $rows AS r MATCH (a:P {id: r.a}), (b:P {id: r.b}) MERGE (a)-[k:R]-(b) ON CREATE SET k.made = r.a "
     "RETURN a.id, b.id, k.w, k.made", {"rows": PAIRS}, True),
    # Every matched node, then every relationship of each pair, and a clause
    # after them over every row.
    ("MATCH (a:P), (b:Hub) MERGE (a)-[r:R]-(b) ON CREATE SET r.w = 100 + a.id RETURN a.id, r.w", {}, True),
    ("MATCH (a:P {id: 1}), (b:P {id: 2}) MERGE (a)-[r:R]-(b) MERGE (b)-[s:SEEN]->(a) ON CREATE SET s.first = r.w "
     "ON MATCH SET s.last = r.w RETURN r.w, s.first, s.last", {}, True),
    ("MATCH (a:P {id: 1}), (b:P {id: 2}) MERGE (a)-[r:R]-(b) RETURN r.w ORDER BY r.w DESC LIMIT 3", {}, True),
    ("MATCH (a:P {id: 2}), (b:P {id: 1}) MERGE (a)-[r:R]-(b) RETURN r.w SKIP 1 LIMIT 2", {}, True),
    ("MATCH (a:P {id: 3}), (b:P {id: 4}) MERGE (a)-[r:S]-(b) RETURN r.w", {}, True),
    # The stored ends of what an undirected MERGE matched, and a loop, are
    # the host's.
    ("MATCH (a:P {id: 1}), (b:P {id: 2}) MERGE (a)-[r:R]-(b) RETURN startNode(r).id, r.w", {}, None),
    ("MATCH (a:P {id: 1}), (b:P {id: 1}) MERGE (a)-[r:R]-(b) RETURN r.w", {}, None),
    ("MATCH (a:Hub), (b:P {id: 1}) MERGE (a)-[r:R]-(b) DELETE r", {}, True),
]


def test_undirected_relationship_merges_over_both_ways_agree_with_the_host(tmp_path):
    compare_routes(tmp_path / "db", BOTH_WAYS_SETUP, BOTH_WAYS_MERGES, "row_mutation")


# A MATCH with a relationship step before the MERGE clauses: its paths bind
# the rows, each in path order (the start, the end, the relationship), one
# type or several, either direction, from a node the MATCH binds or one an
# earlier MATCH bound, to a fresh node or a bound one; a row without a path
# is dropped, and the MERGE runs once per row. The parallel KNOWS to P3 and
# the relationship to P2 stored after them meet the walk out of path order.
STEP_SETUP = [
    ("UNWIND range(1, 6) AS i CREATE (:P {id: i, name: 'p' + toString(i)})", {}),
    ("CREATE INDEX p_id FOR (n:P) ON (n.id)", {}),
    ("MATCH (a:P {id: 1}), (b:P {id: 3}) CREATE (a)-[:KNOWS {w: 1}]->(b), (a)-[:KNOWS {w: 2}]->(b), "
     "(a)-[:LIKES {w: 3}]->(b)", {}),
    ("MATCH (a:P {id: 1}), (b:P {id: 2}) CREATE (a)-[:KNOWS {w: 4}]->(b)", {}),
    ("MATCH (a:P {id: 4}), (b:P {id: 1}) CREATE (a)-[:KNOWS {w: 5}]->(b)", {}),
    ("MATCH (a:P {id: 2}), (b:P {id: 5}) CREATE (a)-[:KNOWS {w: 6}]->(b)", {}),
]
STEP_ROWS = [{"a": 1, "n": 1}, {"a": 6, "n": 2}, {"a": 2, "n": 3}, {"a": 99, "n": 4}, {"a": 1, "n": 5}]
STEP_MERGES = [
    ("MATCH (a:P {id: 1})-[:KNOWS]->(b) MERGE (b)-[:R]->(a) RETURN count(*) AS c", {}, True),
    ("MATCH (a:P {id: 1})-[:KNOWS]->(b) MERGE (a)-[:R]->(b) RETURN b.id", {}, True),
    ("MATCH (a:P {id: 1}) MATCH (a)-[:KNOWS]->(b) MERGE (a)-[r:R2]->(b) ON CREATE SET r.n = b.id "
     "ON MATCH SET r.again = b.id RETURN b.name, r.n, r.again", {}, True),
    ("MATCH (a:P {id: 1})-[:KNOWS|LIKES]->(b) MERGE (a)-[:T]->(b) RETURN count(*)", {}, True),
    ("MATCH (a:P {id: 1})-[:LIKES|KNOWS]->(b) MERGE (b)-[t:T]->(a) RETURN b.id", {}, True),
    ("MATCH (a:P {id: 1})<-[:KNOWS]-(b) MERGE (a)-[:BACK]->(b) RETURN b.id", {}, True),
    ("MATCH (a:P)-[:KNOWS]->(b:P {id: 3}) MERGE (b)-[:SEEN]->(a) RETURN a.id, b.id", {}, True),
    ("MATCH (a:P {id: 1})-[k:KNOWS]->(b) MERGE (b)-[:R]->(a) RETURN b.id, k.w", {}, True),
    ("MATCH (a:P {id: 1})-[:KNOWS {w: 2}]->(b) MERGE (a)-[:W2]->(b) RETURN b.id", {}, True),
    ("MATCH (a:P {id: 1}), (b:P {id: 3}) MATCH (a)-[:KNOWS]->(b) MERGE (a)-[:PAIR]->(b) RETURN count(*)", {}, True),
    ("UNWIND $rows AS r MATCH (a:P {id: r.a})-[:KNOWS]->(b) MERGE (a)-[:U]->(b) RETURN a.id, b.id",
     {"rows": STEP_ROWS}, True),
    ("UNWIND $rows AS r MATCH (a:P {id: r.a})-[:KNOWS]->(b) MERGE (t:Tag {id: r.n}) ON CREATE SET t.b = b.id "
     "RETURN t.id, t.b", {"rows": STEP_ROWS}, True),
    ("MATCH (a:P {id: 1})-[:KNOWS]->(b) MERGE (x:Hub {id: 1}) ON CREATE SET x.by = b.id ON MATCH SET x.last = b.id "
     "RETURN b.id, x.by, x.last", {}, True),
    ("MATCH (a:P {id: 1})-[:KNOWS]->(b) MERGE (b)-[:OWNS]->(c:Item {k: 1}) RETURN b.id", {}, True),
    ("MATCH (a:P {id: 5})-[:KNOWS]->(b) MERGE (a)-[:R]->(b) RETURN count(*)", {}, True),
    ("MATCH (a:P {id: 1})-[:NOPE]->(b) MERGE (a)-[:R]->(b) RETURN count(*)", {}, True),
    ("MATCH (a:P {id: 1})-[:KNOWS]->(b) MERGE (a)-[:R]->(b) RETURN b.id ORDER BY b.id DESC LIMIT 2", {}, True),
    ("MATCH (a:P {id: 1})-[:KNOWS]->(b) MERGE (a)-[r:R3]->(b) SET b.hit = true RETURN b.id, b.hit", {}, True),
    ("MATCH (a:P {id: 2})-[:KNOWS]->(b) MERGE (a)-[r:GONE]->(b) DELETE r", {}, True),
    # Several steps: the path's nodes, then its relationships, in path order.
    ("MATCH (a:P {id: 1})-[:KNOWS]->(b)-[:KNOWS]->(c) MERGE (a)-[:R]->(c) RETURN b.id, c.id", {}, True),
    ("MATCH (a:P {id: 4})-[:KNOWS]->(b)-[k:KNOWS|LIKES]->(c) MERGE (c)-[:R4]->(a) RETURN b.id, c.id, k.w", {},
     True),
    ("MATCH (c:P {id: 3})<-[j:KNOWS]-(b)<-[:KNOWS]-(a) MERGE (a)-[:R5]->(c) RETURN a.id, b.id, j.w", {}, True),
    ("MATCH (a:P {id: 1}), (c:P {id: 5}) MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(c) MERGE (a)-[:R6]->(c) RETURN b.id",
     {}, True),
    ("MATCH (a:P {id: 4})-[:KNOWS]->(b)-[:KNOWS]->(c)-[:KNOWS]->(d) MERGE (d)-[:R7]->(a) RETURN c.id, d.id", {},
     True),
    # A WHERE over the paths, a variable-length step, several paths of a
    # longer one without a direction: the host's.
    ("MATCH (a:P {id: 1})-[:KNOWS]->(b) WHERE b.id > 2 MERGE (a)-[:R]->(b) RETURN b.id", {}, False),
    ("MATCH (a:P {id: 1})-[:KNOWS*1..2]->(b) MERGE (a)-[:R]->(b) RETURN b.id", {}, False),
    ("MATCH (a:P {id: 1})-[:KNOWS]-(b)-[:KNOWS]-(c) MERGE (a)-[:R]->(c) RETURN c.id", {}, False),
    # Without a direction: each relationship either way round, in path order.
    ("MATCH (a:P {id: 1})-[:KNOWS]-(b) MERGE (a)-[:R]->(b) RETURN b.id", {}, True),
    ("MATCH (a:P {id: 4})-[:KNOWS]-(b) MERGE (a)-[:R]->(b) RETURN b.id", {}, True),
]


def test_merges_after_a_match_with_a_relationship_step_agree_with_the_host(tmp_path):
    compare_routes(tmp_path / "db", STEP_SETUP, STEP_MERGES, "row_mutation")


# An undirected MERGE from a node to itself meets each loop once, as it
# leaves, in ascending identity; none makes one, which later rows meet.
LOOP_SETUP = [
    ("UNWIND range(1, 4) AS i CREATE (:P {id: i})", {}),
    ("MATCH (a:P {id: 1}), (b:P {id: 2}) CREATE (a)-[:R {w: 1}]->(a), (a)-[:R {w: 2}]->(b), (b)-[:R {w: 3}]->(a), "
     "(a)-[:R {w: 4}]->(a)", {}),
]
LOOP_MERGES = [
    ("MATCH (a:P {id: 1}) MERGE (a)-[r:R]-(a) RETURN r.w", {}, True),
    ("MATCH (a:P {id: 1}), (b:P {id: 1}) MERGE (a)-[r:R]-(b) ON MATCH SET r.seen = true RETURN r.w, r.seen", {}, True),
    ("UNWIND [1, 2, 3] AS x MATCH (a:P {id: 3}) MERGE (a)-[r:S]-(a) ON CREATE SET r.by = x ON MATCH SET r.last = x "
     "RETURN r.by, r.last", {}, True),
    ("MATCH (a:P) MERGE (a)-[r:R]-(a) RETURN a.id, r.w", {}, True),
    ("MATCH (a:P {id: 2})<-[:R]-(b) MERGE (b)-[k:R]-(b) RETURN b.id, k.w", {}, True),
    ("MATCH (a:P {id: 2})-[:R]-(b) MERGE (b)-[k:R]-(b) RETURN b.id, k.w", {}, True),
    ("MATCH (a:P {id: 1}) MATCH (a)-[k:R]-(a) MERGE (a)-[:SEEN]->(a) RETURN k.w", {}, True),
]


def test_undirected_merges_of_loops_agree_with_the_host(tmp_path):
    compare_routes(tmp_path / "db", LOOP_SETUP, LOOP_MERGES, "row_mutation")


# A MATCH step's keys from the rows, of every scalar kind, compared as the
# host compares them (a whole float equals the integer, a null nothing and
# drops the row), either way round; a step and a MERGE of loops.
STEP_KEY_SETUP = [
    ("UNWIND range(1, 5) AS i CREATE (:P {id: i})", {}),
    ("CREATE INDEX p_id FOR (n:P) ON (n.id)", {}),
    ("MATCH (a:P {id: 1}), (b:P {id: 2}) CREATE (a)-[:K {w: 1}]->(b), (a)-[:K {w: 2.5}]->(b), "
     "(a)-[:K {w: true}]->(b), (b)-[:K {w: 1.0}]->(a)", {}),
    ("MATCH (a:P {id: 3}) CREATE (a)-[:K {w: 1}]->(a)", {}),
]
STEP_KEY_ROWS = [{"a": 1, "w": 1}, {"a": 1, "w": 2.5}, {"a": 1, "w": True}, {"a": 1, "w": None}, {"a": 2, "w": 1},
                 {"a": 3, "w": 1}, {"a": 1, "w": 1.0}]
STEP_KEY_MERGES = [
    ("UNWIND $rows AS r MATCH (a:P {id: r.a})-[k:K {w: r.w}]->(b) MERGE (a)-[:M]->(b) RETURN a.id, b.id, k.w",
     {"rows": STEP_KEY_ROWS}, True),
    ("UNWIND $rows AS r MATCH (a:P {id: r.a})-[k:K {w: r.w}]-(b) MERGE (b)-[:N]->(a) RETURN a.id, b.id, k.w",
     {"rows": STEP_KEY_ROWS}, True),
    ("MATCH (a:P)-[k:K]-(b) MERGE (a)-[:Q]-(b) RETURN a.id, b.id, k.w", {}, True),
    ("MATCH (a:P {id: 3})-[k:K]-(a) MERGE (a)-[:Q3]-(a) RETURN k.w", {}, True),
    ("MATCH (a:P {id: 1})-[:K]->(b) WITH b AS x MERGE (x)-[:Q4]->(x) RETURN x.id", {}, True),
]


def test_merges_after_match_steps_keyed_by_every_kind_agree_with_the_host(tmp_path):
    compare_routes(tmp_path / "db", STEP_KEY_SETUP, STEP_KEY_MERGES, "row_mutation")

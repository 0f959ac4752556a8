"""DELETE and DETACH DELETE on the resident route and on the host: the same
graph is built in two projects of one database, the same deletes run on each
(one with the resident route declined), and after each delete both graphs,
the answers, the counters and any error must agree; the resident route must
have answered the deletes it takes, and what they left survives a reopen."""

from resident_writes import compare_routes

INT64_MIN = -(2 ** 63)

SETUP = [
    ("UNWIND $rows AS r CREATE (:Person {id: r})", {"rows": list(range(200))}),
    ("MATCH (a:Person), (b:Person) WHERE b.id = a.id + 1 CREATE (a)-[:KNOWS {w: a.id % 10}]->(b)", {}),
    ("MATCH (a:Person), (b:Person) WHERE b.id = a.id + 7 AND a.id % 3 = 0 CREATE (a)-[:LIKES]->(b)", {}),
    ("UNWIND range(1, 5) AS i CREATE (:Loner {id: i})", {}),
    ("UNWIND range(1, 4) AS i CREATE (:Pair {id: i})-[:T {w: i}]->(:Pair {id: -i})", {}),
    ("UNWIND $rows AS r CREATE (:Edge {v: r})", {"rows": [INT64_MIN, -1, 7, 2 ** 63 - 1]}),
    ("UNWIND [1.0, 2.0, 2.5] AS v CREATE (:Mixed {v: v})", {}),
    ("CREATE (n:Self {id: 1}) CREATE (n)-[:LOOP]->(n)", {}),
    ("UNWIND range(1, 3) AS i CREATE (:Solo {id: i})", {}),
    ("UNWIND range(1, 2) AS i CREATE (:Opt {id: i})", {}),
    ("UNWIND range(0, 59) AS i CREATE (:W {id: i, v: i % 7})", {}),
    ("MATCH (a:W), (b:W) WHERE b.id = a.id + 1 CREATE (a)-[:N]->(b)", {}),
    ("UNWIND [1.5, 2.5] AS v CREATE (:Fl {v: v})", {}),
    ("UNWIND range(1, 6) AS i CREATE (:Hub {id: i})", {}),
    ("MATCH (h:Hub) WHERE h.id % 2 = 0 UNWIND range(1, 2) AS j CREATE (h)-[:R {w: j}]->(:Leaf {id: h.id * 10 + j})",
     {}),
    ("MATCH (h:Hub {id: 6}), (l:Leaf {id: 21}) CREATE (h)-[:R {w: 9}]->(l)", {}),
    ("MATCH (h:Hub {id: 4}) CREATE (:Src)-[:S]->(h)", {}),
    ("UNWIND range(1, 8) AS i CREATE (:Root {id: i})-[:C {w: i % 3}]->(:Kid {id: i})", {}),
    ("MATCH (k:Kid) WHERE k.id % 2 = 0 CREATE (k)-[:C {w: 9}]->(:Kid {id: k.id * 10})", {}),
    ("MATCH (r:Root {id: 3}), (k:Kid {id: 5}) CREATE (k)-[:L]->(r)", {}),
    ("UNWIND range(1, 6) AS i CREATE (:Ch {id: i})-[:S]->(:Mid {id: i})", {}),
    ("MATCH (m:Mid) WHERE m.id % 2 = 0 UNWIND range(1, m.id / 2) AS j CREATE (m)-[:R2 {w: j}]->(:Tip {id: m.id * 10 + j})",
     {}),
    ("MATCH (m:Mid {id: 3}), (c:Ch {id: 5}) CREATE (m)-[:R2 {w: 0}]->(c)", {}),
]

# (statement, parameters, taken by the resident route)
DELETES = [
    ("MATCH (n:Loner) DELETE n", {}, True),
    ("MATCH (n:Person) WHERE n.id % 10 = 0 DETACH DELETE n", {}, True),
    ("MATCH (a:Person)-[r:KNOWS]->(b) WHERE r.w >= 8 DELETE r", {}, True),
    ("MATCH (n:Person) WHERE n.id % 10 = 1 DELETE n", {}, True),  # still connected: the host's error
    ("MATCH (a:Pair)-[r:T]->(b) WHERE $w > r.w DELETE r, a, b", {"w": 3}, True),
    ("MATCH (a:Pair)-[r:T]->(b) DELETE a", {}, True),  # still connected
    ("MATCH (a:Person)-[r:LIKES]->(b:Person) WHERE a.id % 2 = 1 DETACH DELETE a, b", {}, True),
    ("MATCH (n:Edge) WHERE n.v % -1 = 0 AND n.v < 0 DETACH DELETE n", {}, True),
    ("MATCH (n:Mixed {v: 1}) DELETE n", {}, True),  # an integer against floats, as the host compares them
    ("MATCH (n:Mixed) WHERE n.v % 2 = 0 DELETE n", {}, False),
    ("MATCH (n:Self) DETACH DELETE n", {}, True),
    ("MATCH (n:Missing) DETACH DELETE n", {}, None),
    ("MATCH (n:Person) WHERE n.id % 10 = 5 DETACH DELETE n", {}, True),
    ("MATCH (n:Person) WHERE n.id % 20 = 12 DETACH DELETE n FINISH", {}, True),
    # A count of the deleted rows, none included.
    ("MATCH (n:Person) WHERE n.id % 10 = 7 DETACH DELETE n RETURN count(*) AS gone", {}, True),
    ("MATCH (n:Person) WHERE n.id % 10 = 7 DETACH DELETE n RETURN COUNT(*)", {}, True),
    # Several counts, of rows and of entities the DELETE keeps; a count of
    # a deleted entity is the host's error on both routes.
    ("MATCH (n:Person) WHERE n.id % 10 = 9 DETACH DELETE n RETURN count(*) AS n, count(*) AS rows", {}, True),
    ("MATCH (a:Person)-[r:KNOWS]->(b) WHERE r.w = 3 DELETE r RETURN count(*), count(a) AS a, count(b)", {}, True),
    ("MATCH (a:Person)-[r:KNOWS]->(b) WHERE r.w = 4 DELETE r RETURN count(r)", {}, True),  # no rows left: 0
    ("MATCH (a:Person)-[r:KNOWS]->(b) WHERE r.w = 2 DELETE r RETURN count(*), count(r)", {}, None),
    # Paths and longer patterns: every entity of the path, the nodes and
    # relationships of each hop.
    ("MATCH p = (a:Pair)-[r:T]->(b) WHERE a.id = 4 DELETE p", {}, True),
    ("MATCH (a:Person)-[r:KNOWS]->(b)-[s:KNOWS]->(c) WHERE a.id = 33 DELETE r, s", {}, True),
    ("MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c) WHERE a.id = 52 DELETE b", {}, True),  # still connected
    ("MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c) WHERE a.id = 12 DETACH DELETE b RETURN count(*) AS rows", {},
     True),
    # Values read before the DELETE, paged, filtered and summed after it.
    ("MATCH (n:Person) WHERE n.id % 10 = 3 WITH n, n.id AS v DETACH DELETE n RETURN v SKIP 2 LIMIT 5", {}, True),
    ("MATCH (n:Person) WHERE n.id % 10 = 4 WITH n, n.id AS v DETACH DELETE n RETURN sum(v) AS s", {}, True),
    ("MATCH (n:Person) WHERE n.id % 10 = 6 WITH n, n.id AS v DETACH DELETE n WITH v WHERE v % 4 = $o RETURN v",
     {"o": 2}, True),
    ("MATCH (n:Person) WHERE n.id % 10 = 8 AND n.id > 150 DETACH DELETE n RETURN 7 AS seven", {}, True),
    ("MATCH ()-[r:LIKES]->() DELETE r RETURN type(r) AS t SKIP 1 LIMIT 3", {}, True),
    ("MATCH (n:Mixed) WITH n, n.v AS v DELETE n RETURN v", {}, False),  # floats: the host's to return
    ("MATCH (a:Person)-[r:KNOWS]->(b) WHERE a.id % 10 = 2 WITH a, r, b, r.w AS w DELETE r RETURN w", {}, True),
    ("MATCH p = (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c) WHERE a.id = 62 DETACH DELETE p RETURN count(*) AS c", {},
     True),
    ("MATCH (n:Person) WHERE n.id > 190 WITH n AS m DETACH DELETE m RETURN count(*)", {}, True),
    ("MATCH (n:Person) WHERE n.id > 180 WITH n, n.id AS v DETACH DELETE n WITH count(*) AS c RETURN c", {}, True),
    # Targets inside a collected list or a one-entry map.
    ("MATCH (n:Person) WHERE n.id % 10 = 8 WITH collect(n) AS ns DETACH DELETE ns[1]", {}, True),
    ("MATCH p = (a:Person)-[:KNOWS]->(b) WHERE a.id = 42 WITH collect(p) AS ps DETACH DELETE ps[0]", {}, True),
    ("MATCH (n:Person) WITH collect(n) AS ns DETACH DELETE ns[$i]", {"i": 100000}, True),  # past the end
    ("MATCH (n:Solo) WITH {k: n} AS m DELETE m.k", {}, True),
    # An OPTIONAL pattern: its null row deletes nothing; a name the catalog
    # does not know matches nothing, so the deleted entity returned is null.
    ("OPTIONAL MATCH (n:Opt) DELETE n", {}, True),
    ("OPTIONAL MATCH (n:Opt) DELETE n", {}, True),
    ("OPTIONAL MATCH (n:Missing) DETACH DELETE n RETURN n AS gone", {}, True),
    ("OPTIONAL MATCH ()-[r:MISSING]->() DELETE r RETURN r", {}, True),
    ("OPTIONAL MATCH p = (a:Pair)-[:T]->(b) DELETE p", {}, True),
    ("OPTIONAL MATCH (n:Person) DETACH DELETE n RETURN n", {}, False),  # may return a deleted node
    # A WHERE after a WITH, over what the WITH passed on or read.
    ("MATCH (n:W) WITH n WHERE n.id % 10 = 0 DETACH DELETE n", {}, True),
    ("MATCH (n:W) WITH n, n.v AS v WHERE v > 3 DELETE n", {}, True),  # still connected
    ("MATCH (n:W) WITH n, n.v AS v WHERE v > 4 DETACH DELETE n RETURN sum(v) AS s", {}, True),
    ("MATCH (a:W)-[r:N]->(b) WITH r, b AS a, a AS b WHERE a.id % 3 = 1 DELETE r RETURN count(*) AS c", {}, True),
    ("MATCH (n:W) WITH n AS m WHERE m.id > $k WITH m, m.v AS v WHERE v % 2 = 0 DETACH DELETE m", {"k": 40}, True),
    ("MATCH (n:W) WITH n WHERE abs(n.id) = 59 DETACH DELETE n", {}, False),  # a call: the host's
    ("MATCH (n:Fl) WITH n, n.v AS v WHERE v > 2 DELETE n", {}, False),  # floats: the host compares them
    # An OPTIONAL MATCH after the first: its null rows delete nothing.
    ("MATCH (a:Hub) WHERE a.id <= 2 OPTIONAL MATCH (a)-[r:R]->() DELETE r", {}, True),
    ("MATCH (a:Hub) OPTIONAL MATCH (a)-[r:R]->(b) WITH a, r, b WHERE b.id % 2 = 1 DELETE r RETURN count(*) AS c", {},
     True),
    ("MATCH (a:Hub) WHERE a.id = 4 OPTIONAL MATCH (a)-[r:R]->(b) DELETE r, a", {}, True),  # still connected
    ("MATCH (a:Hub) OPTIONAL MATCH (a)-[r:R]->(b) WHERE b.id > 0 DELETE r", {}, False),  # its own WHERE
    ("MATCH (a:Hub) OPTIONAL MATCH (a)-[r:R]->(b) DELETE r RETURN count(r) AS c", {}, False),  # skips nulls
    ("MATCH (a:Hub) OPTIONAL MATCH (a)<-[r]-(b) DELETE r, b", {}, True),
    ("MATCH (a:Hub) OPTIONAL MATCH (a)-[r:R]->(b:Leaf {id: 62}) DELETE r RETURN count(*) AS c", {}, True),
    ("MATCH (a:Hub) OPTIONAL MATCH (a)-[r:R]->(b) WITH a, r, r.w AS w DELETE r RETURN w", {}, True),
    ("MATCH (a:Hub) WHERE a.id > 3 OPTIONAL MATCH (a)-[r:R]->() DETACH DELETE a RETURN count(*) AS rows", {},
     True),
    ("MATCH (a:Hub) OPTIONAL MATCH (a)-[r:R]->() DETACH DELETE a", {}, True),
    ("MATCH (a:Leaf) OPTIONAL MATCH (a)-[r:MISSING]->() DELETE a", {}, None),
    # A later MATCH walking on from the first MATCH's node.
    ("MATCH (a:Root) WHERE a.id % 4 = 1 MATCH (a)-[r:C]->(b) WHERE r.w <> 0 DELETE r", {}, True),
    ("MATCH (a:Root {id: 2}), (a)-[:C]->(b)-[:C]->(c) DETACH DELETE b, c RETURN count(*) AS c", {}, True),
    ("MATCH (a:Root) MATCH (a)<-[r:L]-(b) WHERE b.id = 5 DELETE a", {}, True),  # still connected
    ("MATCH (a:Root) MATCH (a)-[r:C]-(b) WHERE a.id = 4 WITH r AS gone DELETE gone", {}, True),
    ("MATCH (a:Kid) MATCH (a)-[:C]->(b) WHERE b.id % 3 = 0 DETACH DELETE a RETURN count(*) AS rows", {}, True),
    ("MATCH (a:Root)-[:C]->(b) MATCH (b)-[r:C]->(c) WHERE a.id = 8 DELETE r", {}, False),
    # The start's WHERE before the walk runs first: the walk reads the kept
    # starts' hops only; after the walk it judges every start's rows.
    ("MATCH (a:Root) MATCH (a)-[r:C]->(b) WHERE a.id % 4 = 2 DELETE r", {}, True),
    ("MATCH (a:Kid) WHERE a.id % 4 = 0 OPTIONAL MATCH (a)-[r:C]->(b) DELETE r RETURN count(*) AS c", {}, True),
    ("MATCH (a:Kid) OPTIONAL MATCH (a)-[r:C]->(b) WITH a, r WHERE a.id % 3 = 0 DELETE r", {}, False),
    # A WITH before the walk passes the node on, renamed or not.
    ("MATCH (a:Root) WITH a AS x WHERE x.id % 4 = 3 OPTIONAL MATCH (x)-[r:C]->(b) DELETE r RETURN count(*) AS c", {},
     True),
    ("MATCH (a:Kid) WITH a MATCH (a)<-[r:C]-(b) WHERE b.id % 2 = 1 DELETE r", {}, True),
    ("MATCH (a:Root) WITH a AS x MATCH (x)-[r]->(a) DELETE r", {}, False),  # `a` is a new name there
    # Float starts without any hop: the WHERE still judges each, on the host.
    ("MATCH (n:Fl) WHERE n.v % 2 = 1 MATCH (n)-[r]->() DELETE r", {}, False),
    # A first MATCH's node nothing after names only repeats the rows.
    ("MATCH (e:Edge), (m:Mid) WHERE m.id % 3 = 0 OPTIONAL MATCH (m)-[r:R2]->(t) DELETE r", {}, True),  # two guards
    # A guard of a label the catalog does not know: no row, nothing read.
    ("MATCH (s:Nothing), (m:Mid) OPTIONAL MATCH (m)-[r:R2]->(t) DELETE r", {}, True),
    # No guard node of labels the catalog knows: the host's.
    ("MATCH (s:Edge:Mid), (m:Mid) OPTIONAL MATCH (m)-[r:R2]->(t) DELETE r", {}, False),
    # Their count, counts and a sum: the rest's, once per guard node.
    ("MATCH (e:Edge), (k:Kid) OPTIONAL MATCH (k)-[r:C]->() DELETE r RETURN count(*) AS a, count(*) AS b", {}, True),
    ("MATCH (e:Edge), (m:Mid) OPTIONAL MATCH (m)-[r:R2]->(t) DETACH DELETE t RETURN count(*) AS c", {}, True),
    ("MATCH (e:Edge) MATCH (n:W) WHERE n.id % 10 = 3 WITH n, n.v AS v DETACH DELETE n RETURN sum(v) AS s", {}, True),
    # Their values: the rest's once per guard node, then paged.
    ("MATCH (e:Edge), (n:W) WITH n, n.id AS v DETACH DELETE n RETURN v LIMIT 3", {}, True),
    ("MATCH (e:Edge), (n:Root) WITH n, n.id AS v DETACH DELETE n RETURN v SKIP $s LIMIT 9", {"s": 6}, True),
    # An OPTIONAL MATCH from the end of the first MATCH's hop: a row whose
    # end has no such hop keeps it null and deletes nothing there.
    ("MATCH (c:Ch)-[:S]->(m) OPTIONAL MATCH (m)-[r:R2]->(t) DELETE t", {}, True),  # still connected
    ("MATCH (c:Ch)-[:S]->(m) WHERE c.id % 2 = 1 OPTIONAL MATCH (m)-[r:R2]->(t) DETACH DELETE t RETURN count(*) AS c",
     {}, True),
    ("MATCH (c:Ch)-[:S]->(m) WHERE m.id > 4 OPTIONAL MATCH (m)-[r:R2]->(t:Tip) DELETE r", {}, True),
    ("MATCH (c:Ch)-[:S]->(m) OPTIONAL MATCH (m)-[r:R2]->(t) WITH r, t WHERE t.id % 2 = 1 DETACH DELETE t", {}, True),
    ("MATCH (c:Ch)-[:S]->(m) WHERE c.id = 6 OPTIONAL MATCH (m)<-[r]-(t) DELETE r", {}, False),  # walks S back
    # Untyped, or of the chain's type, but no row's chain leaves its end
    # that way: the host's rows.
    ("MATCH (c:Ch)-[:S]->(m) WHERE c.id < 4 OPTIONAL MATCH (m)-[r]->(t) DETACH DELETE t RETURN count(*) AS c", {},
     True),
    ("MATCH (c:Ch)-[:S]->(m) OPTIONAL MATCH (m)-[r:S|R2]->(t) DELETE r", {}, True),
    ("MATCH (c:Ch)-[:S]->(m) OPTIONAL MATCH (m)-[r]-(t) DELETE r", {}, False),  # could walk S back
    ("MATCH (c:Ch)-[:S]->(m) OPTIONAL MATCH (m)-[r:R2]->(t) DETACH DELETE m, t", {}, True),
]

# A relationship's property against an endpoint's, as the host compares
# them across kinds; counts of entities the DELETE removed on some rows.
COMPARED_SETUP = [
    ("UNWIND range(0, 11) AS i CREATE (:K {id: i, v: CASE i % 4 WHEN 0 THEN i WHEN 1 THEN toFloat(i) "
     "WHEN 2 THEN toString(i) ELSE null END})", {}),
    ("MATCH (a:K), (b:K) WHERE b.id = (a.id + 1) % 12 OR b.id = (a.id * 5) % 12 CREATE (a)-[:E {w: a.id % 5}]->(b)",
     {}),
    ("MATCH (a:K {id: 3}) CREATE (a)-[:E {w: 2.5}]->(a), (a)-[:E {w: 'x'}]->(:K {id: 20, v: 2.5})", {}),
    ("MATCH (a:K {id: 6}) CREATE (a)-[:E {w: -0.0}]->(:K {id: 21, v: 0})", {}),
]
COMPARED_DELETES = [
    ("MATCH (a:K)-[r:E]->(b) WHERE r.w > b.v DELETE r", {}, True),
    ("MATCH (a:K)-[r:E]->(b) WHERE a.v = r.w DETACH DELETE b RETURN count(*) AS c", {}, True),
    ("MATCH (a:K)-[r:E]->(b) WHERE r.w <> b.v DELETE r", {}, True),
    ("MATCH (a:K)-[r:E]->(b) WHERE b.v <= r.w WITH r AS x DELETE x", {}, True),
    ("MATCH (a:K)-[r:E]->(b) WHERE r.w = r.w DELETE r RETURN count(*) AS kept", {}, True),
    ("MATCH (a:K) WHERE a.id < 4 WITH a, a.id AS v DETACH DELETE a RETURN v ORDER BY v DESC SKIP 1", {}, True),
    ("MATCH (a:K)-[r:E]->(b) WHERE a.id > 8 DETACH DELETE b RETURN count(a) AS c", {}, None),
    ("MATCH (a:K)-[r:E]->(b) DETACH DELETE b RETURN count(a)", {}, None),
    ("MATCH (a:K)-[r:E]->(b) WITH b DETACH DELETE b RETURN count(b)", {}, None),
    ("MATCH (a:K)-[r:E]->(b) WITH b DETACH DELETE b RETURN count(b)", {}, True),  # no rows left: 0
    ("CREATE (:K {id: 30})-[:E {w: 1}]->(:K {id: 31, v: 0})", {}, None),
]

# Every undirected path between two nodes, both ends detached: a small
# graph, as the host enumerates each path.
PATH_SETUP = [
    ("UNWIND range(0, 5) AS i CREATE (:V {id: i})", {}),
    ("MATCH (a:V), (b:V) WHERE b.id = a.id + 1 AND a.id <> 2 CREATE (a)-[:E]->(b)", {}),
    ("MATCH (a:V {id: 0}), (b:V {id: 1}) CREATE (a)-[:E]->(b)", {}),
    ("CREATE (:V {id: 9})", {}),
]
PATH_DELETES = [
    ("MATCH (a)-[*]-(b) DETACH DELETE a, b RETURN count(*) AS c", {}, True),
    ("MATCH (a)-[*]-(b) DETACH DELETE a, b RETURN count(*) AS c", {}, True),  # nothing connected is left
    ("CREATE (:V {id: 10})-[:E]->(:V {id: 11})", {}, None),
]


# Trails through cycles, a loop, parallel relationships and a star, walked
# both ways: each is a row of the host's, each endpoint deleted once.
TRAIL_SETUP = [
    ("UNWIND range(0, 11) AS i CREATE (:V {id: i})", {}),
    ("MATCH (a:V), (b:V) WHERE (a.id < 3 AND b.id = (a.id + 1) % 3) OR (a.id = 3 AND b.id IN [4, 5, 6]) "
     "CREATE (a)-[:E]->(b)", {}),
    ("MATCH (a:V {id: 7}), (b:V {id: 8}) CREATE (a)-[:E]->(b), (b)-[:F]->(a), (a)-[:E]->(b)", {}),
    ("MATCH (a:V {id: 9}) CREATE (a)-[:L]->(a)", {}),
    ("MATCH (a:V {id: 10}), (b:V {id: 0}) CREATE (a)-[:E]->(b)", {}),
]
TRAIL_DELETES = [
    ("MATCH (a)-[*]-(b) DETACH DELETE a, b RETURN count(*) AS c", {}, True),
    ("CREATE (:V {id: 12})-[:E]->(:V {id: 13})-[:E]->(:V {id: 14})", {}, None),
    ("MATCH (x)-[*]-(y) DETACH DELETE x, y RETURN count(*)", {}, True),
    ("CREATE (:V {id: 15})-[:E]->(:V {id: 16})<-[:E]-(:V {id: 17})", {}, None),
    # The end named first deletes the same nodes with the same counts.
    ("MATCH (x)-[*]-(y) DETACH DELETE y, x RETURN count(*) AS n", {}, True),
    ("CREATE (:V {id: 20})-[:E]->(:V {id: 21})", {}, None),
]


# Trails of one step's direction, types and bounds, one endpoint or both,
# with or without a count after them (or DETACH: the host's error).
STEP_SETUP = [
    ("UNWIND range(0, 9) AS i CREATE (:V {id: i})", {}),
    ("MATCH (a:V), (b:V) WHERE a.id < 4 AND b.id = a.id + 1 CREATE (a)-[:E]->(b)", {}),
    ("MATCH (a:V), (b:V) WHERE [a.id, b.id] IN [[4, 2], [3, 1], [6, 7]] CREATE (a)-[:F]->(b)", {}),
    ("MATCH (a:V), (b:V) WHERE [a.id, b.id] IN [[7, 8], [8, 6], [5, 5]] CREATE (a)-[:E]->(b)", {}),
    ("MATCH (v:V {id: 9}) CREATE (:W {id: 20})-[:E]->(v)", {}),
]
STEP_DELETES = [
    ("MATCH (a)<-[*..2]-(b) DELETE a", {}, True),  # still connected: the host's error
    ("MATCH (a)-[:NOPE*]->(b) DETACH DELETE a", {}, True),
    ("MATCH (a)-[*]-(b:Nope) DETACH DELETE a", {}, True),
    ("MATCH (a:W)-[:E*0..1]->(b) DETACH DELETE b RETURN count(*) AS c", {}, True),
    ("MATCH (a:V)-[:E*2..3]->(b) DETACH DELETE b RETURN count(*) AS c", {}, True),
    # A count of an entity the DELETE removed on every row: the host's
    # error, or 0 over no rows; a WITH or a `true` WHERE changes no trail.
    ("MATCH (a:V)-[:E*1..2]->(b) DETACH DELETE b RETURN count(b)", {}, None),
    ("MATCH (a:W)-[:F*]->(b) DETACH DELETE a, b RETURN count(*) AS n, count(a) AS c", {}, True),
    ("MATCH (a:V)-[:F*1..2]->(b) WITH b AS x DETACH DELETE x", {}, True),
    ("MATCH (a)-[:E*2]-(b) WHERE true DETACH DELETE a RETURN count(*)", {}, True),
    ("MATCH (a)-[:E|F*]-(b:W) DETACH DELETE a", {}, True),
    ("CREATE (:V {id: 30})-[:E]->(:V {id: 31})-[:F]->(:V {id: 32})-[:E]->(:V {id: 33})", {}, None),
    ("MATCH (a:V)-[:F*]->(b) DETACH DELETE a FINISH", {}, True),
    ("MATCH (a)-[*]->(b) DETACH DELETE a, b", {}, True),
    ("CREATE (:V {id: 40})-[:E]->(:V {id: 41})<-[:E]-(:V {id: 42})", {}, None),
    ("MATCH (a)-[:E*]-(b) DETACH DELETE b, a RETURN count(*)", {}, True),
    ("CREATE (:V {id: 50})-[:F]->(:V {id: 51})", {}, None),
]


# Trails judged by a WHERE of their endpoints, along relationships that
# match a map, deleted whole through a path; a float or a text where the
# route compares integers leaves the statement to the host. Each label is
# a chain of its own (w = id % 3, v = id % 4), with a branch and a cycle.
JUDGED_SETUP = [
    (f"UNWIND range(0, 7) AS i CREATE (:{label} {{id: i, v: i % 4}})", {}) for label in "ABCDQR"
] + [
    (f"MATCH (a:{label}), (b:{label}) WHERE b.id = a.id + 1 AND a.id < 5 OR [a.id, b.id] IN [[4, 0], [2, 6]] "
     "CREATE (a)-[:E {w: a.id % 3}]->(b)", {}) for label in "ABCDQR"
] + [
    ("MATCH (a:R {id: 6}), (b:R {id: 7}) CREATE (a)-[:S]->(b)", {}),
    ("MATCH (a:A {id: 7}), (b:B {id: 7}) CREATE (a)-[:F {w: 1.0}]->(b), (b)-[:F {w: 'x'}]->(a)", {}),
    ("CREATE (:X {id: 20, v: 0.5})-[:E {w: 1}]->(:X {id: 21, v: 1})", {}),
    ("CREATE (:Q {id: 10, v: 2})-[:E {w: 1}]->(:Q {id: 11, v: 3})-[:E {w: 2}]->(:Q {id: 12, v: 0})", {}),
]
JUDGED_DELETES = [
    ("MATCH (a)-[:F*1..2 {w: 1}]-(b) DETACH DELETE a", {}, False),  # 1.0 and 'x'
    ("MATCH (a:X)-[:E*]->(b) WHERE a.v > 0 DETACH DELETE b", {}, False),  # 0.5
    ("MATCH (a:A)-[:E*1..2]->(b) WHERE b.v = 3 DETACH DELETE b RETURN count(*) AS c", {}, True),
    ("MATCH (a:B)-[:E*]-(b:B) WHERE a.id % 2 = 0 AND b.id > $k DETACH DELETE a", {"k": 4}, True),
    ("MATCH (a:C)-[:E* {w: 1}]->(b) DETACH DELETE b", {}, True),
    ("MATCH (a:C)-[:E*0.. {w: 2, nope: 1}]->(b) DETACH DELETE b RETURN count(*) AS c", {}, True),
    ("MATCH (a:D)-[r:E*2..]-(b) WITH b WHERE b.v <> 1 DETACH DELETE b", {}, True),
    ("MATCH p = (a:A)-[:E*1..2 {w: $w}]->(b) DETACH DELETE p RETURN count(*)", {"w": 2}, True),
    ("MATCH p = (a:Q)-[:E*]->(b) WHERE a.id = 10 DELETE p", {}, True),
    ("MATCH p = (a:R)-[:E*]->(b) DELETE p", {}, True),  # still connected: the host's error
    ("MATCH p = (a:R)-[:E*]->(b) WHERE b.id = 6 DETACH DELETE p", {}, True),
    ("MATCH (a:Nope)-[:E*]->(b) DETACH DELETE a RETURN count(*) AS c", {}, True),
]


def test_compared_properties_and_counted_entities_agree_with_the_host(tmp_path):
    compare_routes(tmp_path / "db", COMPARED_SETUP, COMPARED_DELETES, "delete")


def test_trails_judged_matched_and_deleted_whole_agree_with_the_host(tmp_path):
    compare_routes(tmp_path / "db", JUDGED_SETUP, JUDGED_DELETES, "delete")


def test_trails_of_one_step_agree_with_the_host(tmp_path):
    compare_routes(tmp_path / "db", STEP_SETUP, STEP_DELETES, "delete")


def test_trail_deletes_agree_with_the_host(tmp_path):
    compare_routes(tmp_path / "db", TRAIL_SETUP, TRAIL_DELETES, "delete")


def test_deletes_agree_with_the_host_and_survive_reopen(tmp_path):
    compare_routes(tmp_path / "db", SETUP, DELETES, "delete")


def test_variable_length_path_deletes_agree_with_the_host(tmp_path):
    compare_routes(tmp_path / "db", PATH_SETUP, PATH_DELETES, "delete")


# A count of a relationship no target names, where another column's target
# is that relationship on another row (the chain's middle hop is r of one
# row and s of the next), and a WHERE test that fails before a filter the
# request would run ahead of an optional hop: the host's error, nothing
# written, on both routes. A chain of three has one row and no such alias.
ALIASED_SETUP = [
    ("CREATE (:A {id: 1})-[:R]->(:A {id: 2})-[:R]->(:A {id: 3})-[:R]->(:A {id: 4})", {}),
    ("CREATE (:C {id: 1})-[:R]->(:C {id: 2})-[:R]->(:C {id: 3})", {}),
    ("UNWIND range(0, 7) AS i CREATE (:G {id: i, age: i % 3})", {}),
    ("MATCH (a:G {id: 1}), (b:G {id: 2}) CREATE (a)-[:S]->(b)", {}),
    ("CREATE (:T {id: 1, age: 5})-[:R {w: 1}]->(:T {id: 2, w: 9}), (:T {id: 3, age: 5})-[:R {w: 't'}]->(:T {id: 4, w: 9})",
     {}),
]
ALIASED_DELETES = [
    ("MATCH (a:A)-[r:R]->(b)-[s:R]->(c) DELETE s RETURN count(r)", {}, None),
    ("MATCH (a:A)-[r:R]->(b)-[s:R]->(c) DELETE r RETURN count(s)", {}, None),
    ("MATCH (a:A)-[r:R]->(b)-[s:R]->(c) WITH r, s DELETE s RETURN count(r)", {}, None),
    ("MATCH (a:G) WHERE a.id % a.age = 0 AND a.w < 3 OPTIONAL MATCH (a)<-[r:S]-(b) DELETE r RETURN count(*)", {}, None),
    ("MATCH (a:G) WHERE a.id % a.age = 0 AND a.w % 3 < 3 OPTIONAL MATCH (a)<-[r:S]-(b) DELETE r", {}, None),
    ("MATCH (a:G) WHERE a.w < 3 AND a.id % a.age = 0 OPTIONAL MATCH (a)<-[r:S]-(b) DELETE r", {}, True),
    ("MATCH (a:C)-[r:R]->(b)-[s:R]->(c) DELETE s RETURN count(r)", {}, True),
    # A remainder written before a test the pipeline runs meets a text.
    ("MATCH (a:T)-[s:R]->(c) WHERE s.w % 3 <> 0 AND c.w <= a.age DELETE s", {}, None),
    ("MATCH (a:T)-[s:R]->(c) WHERE c.w <= a.age AND s.w % 3 <> 0 DELETE s", {}, True),
]


def test_entities_another_target_removes_and_failing_tests_agree_with_the_host(tmp_path):
    compare_routes(tmp_path / "db", ALIASED_SETUP, ALIASED_DELETES, "delete")


# A relationship's test guarding a later test of a relationship's and a
# node's properties that may fail (a remainder by zero, of a text): the host
# tests a MATCH's WHERE conjunct by conjunct in written order, so the guard
# keeps the failing rows from the later test; one WHERE after a WITH it
# judges whole, each test on every row.
GUARDED_SETUP = [
    (f"UNWIND range(0, 11) AS i CREATE (:{label} {{id: i, age: 3 + i % 2}})", {}) for label in "ACD"
] + [
    (f"MATCH (a:{label}), (b:{label}) WHERE b.id = (a.id + 1) % 12 CREATE (a)-[:R {{w: a.id % 4}}]->(b)", {})
    for label in "ACD"
] + [
    ("UNWIND range(0, 4) AS i CREATE (:B {id: i, age: 3})-[:R {w: [0, 'x', 1.5, null, 2][i]}]->(:B {id: 10 + i})", {}),
    ("CREATE (:T {id: 1, age: 5})-[:R {w: 1}]->(:T {id: 2, v: 9}), (:T {id: 3, age: 5})-[:R {w: 't'}]->(:T {id: 4, v: 9})",
     {}),
    ("CREATE (:T {id: 5, age: 5})-[:R {w: 2}]->(:T {id: 6, v: 1})", {}),
]
GUARDED_DELETES = [
    ("MATCH (a:A)-[r:R]->(b) WHERE a.id % r.w = 0 AND r.w > 0 DELETE r", {}, None),  # modulo by zero
    ("MATCH (a:A)-[r:R]->(b) WHERE r.w > 0 AND a.id % r.w = 0 DELETE r", {}, True),
    ("MATCH (a:C)-[r:R]->(b) WHERE r.w > 1 AND b.id % r.w = 1 AND r.w < 3 DELETE r RETURN count(*) AS c", {}, True),
    ("MATCH (a:D)-[r:R]->(b) WHERE r.w <> 0 AND a.id % a.age = 1 AND b.id % r.w = 0 DETACH DELETE b", {}, True),
    # A text compares as null and is dropped; a float divides as a float.
    ("MATCH (a:B)-[r:R]->(b) WHERE r.w > 0 AND b.id % r.w = 0 DELETE r", {}, True),
    # A remainder beside another test in one WHERE meets every row that
    # test meets: the text fails the statement on both routes.
    ("MATCH (a:T)-[s:R]->(c) WITH a, s, c WHERE c.v <= a.age AND s.w % 3 <> 0 DELETE s", {}, None),
    ("MATCH (a:T)-[s:R]->(c) WHERE c.v <= a.age WITH a, s, c WHERE s.w % 3 <> 0 DELETE s", {}, True),
]


def test_relationship_guards_of_failing_tests_agree_with_the_host(tmp_path):
    compare_routes(tmp_path / "db", GUARDED_SETUP, GUARDED_DELETES, "delete")


# After the DELETE: a WHERE comparing the values read before it (nulls
# dropped, either side, several conjuncts), and after a first MATCH's node
# nothing names, SKIP and LIMIT over the repeated rows before their count
# or sum (a sum that overflows on the way is the host's error).
CONTINUED_SETUP = [
    (f"UNWIND range(0, 19) AS i CREATE (:{label} {{id: i, v: CASE WHEN i % 5 = 0 THEN null ELSE i % 7 END}})", {})
    for label in "LMNPRQSTU"
] + [
    ("MATCH (a:L), (b:L) WHERE b.id = a.id + 1 CREATE (a)-[:N {w: a.id % 3}]->(b)", {}),
    ("UNWIND range(1, 3) AS i CREATE (:G {id: i})", {}),
    ("UNWIND [9223372036854775807, 1, -5, -9223372036854775808] AS v CREATE (:E {v: v})", {}),
    ("UNWIND [9223372036854775807, 1, -5] AS v CREATE (:F {v: v}), (:W {v: v})", {}),
    ("CREATE (:Kept)-[:K]->(:Kept)", {}),
]
CONTINUED_DELETES = [
    ("MATCH (n:L) WITH n, n.v AS v DETACH DELETE n WITH v WHERE v > 3 RETURN v", {}, True),
    ("MATCH (n:M) WITH n, n.v AS v DETACH DELETE n WITH v WHERE 3 >= v AND v <> 1 RETURN v ORDER BY v DESC LIMIT 4",
     {}, True),
    ("MATCH (n:N) WITH n, n.v AS v DELETE n WITH v WHERE v > $k AND v % 2 = 0 RETURN sum(v) AS s", {"k": 2}, True),
    ("MATCH (n:E) WITH n, n.v AS v DELETE n WITH v WHERE v < 0 RETURN v", {}, True),
    ("MATCH (g:G), (n:P) WITH n, n.v AS v DELETE n WITH v WHERE v >= 4 RETURN v", {}, True),
    ("MATCH (g:G), (n:R) WITH n, n.v AS v DELETE n WITH v WHERE v < 2 RETURN count(*) AS c", {}, True),
    ("MATCH (g:G), (n:Q) WITH n, n.v AS v DELETE n WITH v SKIP 3 LIMIT 25 RETURN sum(v) AS s", {}, True),
    ("MATCH (g:G), (n:S) WITH n, n.v AS v DELETE n WITH v SKIP 41 RETURN count(*) AS c", {}, True),
    ("MATCH (g:G), (n:T) WITH n, n.v AS v DELETE n WITH v WHERE v > 2 WITH v LIMIT $l RETURN sum(v) AS s", {"l": 9},
     True),
    ("MATCH (g:G), (n:U) WITH n, n.v AS v DELETE n WITH v SKIP 100 WITH sum(v) AS s RETURN 9 AS nine", {}, True),
    ("MATCH (g:G), (n:F) WITH n, n.v AS v DELETE n WITH v SKIP 1 LIMIT 3 RETURN sum(v) AS s", {}, True),
    ("MATCH (g:G), (n:W) WITH n, n.v AS v DELETE n WITH v LIMIT 2 RETURN sum(v) AS s", {}, None),  # overflow
]


def test_filters_and_paged_aggregates_after_the_delete_agree_with_the_host(tmp_path):
    compare_routes(tmp_path / "db", CONTINUED_SETUP, CONTINUED_DELETES, "delete")


# A WHERE over the one row an aggregate after the DELETE leaves: kept or
# dropped as the host's (none of its tests can fail on an integer), after a
# first MATCH's node nothing names has scaled it, and a constant returned
# for a row it keeps. A float operand stays with the host.
AGGREGATE_FILTERED_SETUP = [
    (f"UNWIND range(0, 9) AS i CREATE (:{label} {{id: i, v: CASE WHEN i = 4 THEN null ELSE i END}})", {})
    for label in "ABCDEFHJ"
] + [
    ("MATCH (a:A), (b:A) WHERE b.id = a.id + 1 CREATE (a)-[:N]->(b)", {}),
    ("UNWIND range(1, 3) AS i CREATE (:G {id: i})", {}),
    ("UNWIND [9223372036854775807, 1] AS v CREATE (:O {v: v})", {}),
    ("UNWIND [-9223372036854775807, -1] AS v CREATE (:M {v: v})", {}),
    ("CREATE (:Kept)-[:K]->(:Kept)", {}),
]
AGGREGATE_FILTERED_DELETES = [
    ("MATCH (n:A) WHERE n.id < 5 DETACH DELETE n WITH count(*) AS c WHERE c > 2 RETURN c", {}, True),
    ("MATCH (n:B) DETACH DELETE n WITH count(*) AS c WHERE c > 10 RETURN c", {}, True),  # no row
    ("MATCH (n:C) WITH n, n.v AS v DELETE n WITH sum(v) AS s WHERE s % 2 = 1 AND $k <= s RETURN s", {"k": 41}, True),
    ("MATCH (n:D) WITH n, n.v AS v DELETE n WITH sum(v) AS s WHERE s % 2 = 0 RETURN s", {}, True),  # 41: none
    ("MATCH (n:E) DELETE n WITH count(*) AS c WHERE 3 < c RETURN 7 AS seven", {}, True),
    ("MATCH (n:Nope) DELETE n WITH count(*) AS c WHERE c = 0 RETURN c", {}, None),
    # Scaled by the three guard nodes first: 30 rows, not 10.
    ("MATCH (g:G), (n:F) DELETE n WITH count(*) AS c WHERE c > 20 RETURN c", {}, True),
    ("MATCH (g:G), (n:H) WITH n, n.v AS v DELETE n WITH sum(v) AS s WHERE s < 100 RETURN s", {}, True),  # 123: none
    ("MATCH (n:M) WITH n, n.v AS v DELETE n WITH sum(v) AS s WHERE s % -1 = 0 RETURN s", {}, True),  # INT64_MIN
    ("MATCH (n:O) WITH n, n.v AS v DELETE n WITH sum(v) AS s WHERE s > 0 RETURN s", {}, None),  # overflow
    ("MATCH (n:J) DELETE n WITH count(*) AS c WHERE c > 2.5 RETURN c", {}, False),
]


def test_filters_after_an_aggregate_after_the_delete_agree_with_the_host(tmp_path):
    compare_routes(tmp_path / "db", AGGREGATE_FILTERED_SETUP, AGGREGATE_FILTERED_DELETES, "delete")


# Trails between endpoint maps of integers (literals or parameters): the
# start's map picks the starts, the end's judges each trail; a float where
# the route compares integers leaves the statement to the host. Each label
# is a chain of its own (w = id % 3, k = id % 4), with a branch and a cycle.
MAPPED_SETUP = [
    (f"UNWIND range(0, 7) AS i CREATE (:{label} {{id: i, k: i % 4}})", {}) for label in "ABCDEF"
] + [
    (f"MATCH (a:{label}), (b:{label}) WHERE b.id = a.id + 1 AND a.id < 5 OR [a.id, b.id] IN [[4, 0], [2, 6]] "
     "CREATE (a)-[:E {w: a.id % 3}]->(b)", {}) for label in "ABCDEF"
] + [
    ("CREATE (:X {id: 20, m: 1})-[:E {w: 1}]->(:X {id: 21, m: 1.0})", {}),
]
MAPPED_DELETES = [
    ("MATCH (a:A)-[:E*1..3]->(b {k: 3}) DETACH DELETE b RETURN count(*) AS c", {}, True),
    ("MATCH (a:B {id: 1})-[:E*]->(b) DETACH DELETE b", {}, True),
    ("MATCH (a:C {id: $i})-[:E*]-(b:C {k: $k}) DETACH DELETE a, b RETURN count(*)", {"i": 2, "k": 0}, True),
    ("MATCH p = (a:D {k: 0})-[:E* {w: 1}]->(b {id: 2}) DETACH DELETE p", {}, True),
    ("MATCH (a:E)-[:E*0..]->(b {nope: 1}) DETACH DELETE a", {}, True),
    ("MATCH (a:F {id: 3})-[:E*1..2]->(b {k: 1}) DELETE a", {}, True),  # still connected: the host's error
    ("MATCH (a:X)-[:E*]->(b {m: 1}) DETACH DELETE a", {}, False),  # 1.0
    ("MATCH (a:X {m: 1})-[:E*]->(b) DETACH DELETE b", {}, False),  # the store holds m as floats too
    ("MATCH (a:X {id: 20})-[:E*]->(b {m: 1.0}) DETACH DELETE a", {}, False),
]


def test_trails_between_endpoint_maps_agree_with_the_host(tmp_path):
    compare_routes(tmp_path / "db", MAPPED_SETUP, MAPPED_DELETES, "delete")


# ORDER BY, SKIP and LIMIT before the DELETE: the rows the host's sort and
# paging keep, whatever order the nodes were made in. Equal keys across an
# end of the window (which rows are kept is then the host's order), a null
# in it, a key of another kind, or no ORDER BY at all (the host keeps the
# rows its scan meets first) leave the statement to the host; so does a
# RETURN that reads the rows (they come in the selection's order).
SHUFFLED = [5, 2, 9, 0, 7, 3, 8, 1, 6, 4]
PAGED_SETUP = [
    (f"UNWIND $ids AS i CREATE (:{label} {{id: i, v: i / 3, u: CASE WHEN i % 4 = 1 THEN null ELSE i END}})",
     {"ids": SHUFFLED}) for label in "ABCDEHJKLM"
] + [
    ("MATCH (a:A), (b:A) WHERE b.id = a.id + 1 CREATE (a)-[:N]->(b)", {}),
    ("UNWIND $ids AS i CREATE (:F {id: i})-[:R {w: 10 - i}]->(:F {id: 100 + i})", {"ids": SHUFFLED}),
    ("MATCH (a:J), (b:J) WHERE b.id = a.id + 1 CREATE (a)-[:N]->(b)", {}),
    ("UNWIND [1, 2.5, 3] AS v CREATE (:X {v: v})", {}),
]
PAGED_DELETES = [
    ("MATCH (n:A) WITH n ORDER BY n.id LIMIT 5 DETACH DELETE n", {}, True),
    ("MATCH (n:B) WITH n ORDER BY n.id DESC SKIP 2 LIMIT 3 DETACH DELETE n RETURN count(*) AS c", {}, True),
    ("MATCH (n:C) WHERE n.id % 2 = 0 WITH n ORDER BY n.id SKIP $s LIMIT $l DELETE n", {"s": 1, "l": 2}, True),
    ("MATCH (n:D) WITH n ORDER BY n.v LIMIT 4 DELETE n", {}, False),  # v 1 at the 4th and 5th
    ("MATCH (n:L) WITH n ORDER BY n.v LIMIT 3 DELETE n", {}, True),  # v 0 0 0, then 1
    ("MATCH (n:E) WITH n ORDER BY n.u LIMIT 4 WITH n AS m DETACH DELETE m", {}, True),  # nulls last
    ("MATCH (n:M) WITH n ORDER BY n.u DESC LIMIT 2 DETACH DELETE n", {}, False),  # nulls first
    ("MATCH (n:H) WITH n LIMIT 3 DETACH DELETE n", {}, True),  # in node id order
    ("MATCH (a:F)-[r:R]->(b) WITH r ORDER BY r.w LIMIT 2 DELETE r", {}, True),
    ("MATCH (a:F)-[r:R]->(b) WITH a, r ORDER BY a.id DESC LIMIT 3 DETACH DELETE a", {}, True),
    ("MATCH (n:H) WITH n ORDER BY n.id SKIP 100 DETACH DELETE n RETURN count(*) AS c", {}, True),
    ("MATCH (n:J) WITH n ORDER BY n.id DESC LIMIT 2 DELETE n", {}, True),  # still connected: the host's error
    ("MATCH (n:K) WITH n, n.id AS k ORDER BY k LIMIT 3 DETACH DELETE n RETURN sum(k) AS s", {}, False),
    ("MATCH (n:X) WITH n ORDER BY n.v LIMIT 1 DELETE n", {}, False),  # 2.5
    ("MATCH (n:K) WITH n ORDER BY n.id LIMIT 0 DELETE n", {}, True),
]


def test_paging_before_the_delete_agrees_with_the_host(tmp_path):
    compare_routes(tmp_path / "db", PAGED_SETUP, PAGED_DELETES, "delete")


# A trail's length compared with an integer: the fewest hops raised, or a
# test every trail its longest admits passes. The host tests a remainder of
# the same WHERE first on every trail, so beside one the statement stays
# with the host, which fails on the short trail's text.
LENGTH_SETUP = [
    (f"UNWIND range(0, 7) AS i CREATE (:{label} {{id: i}})", {}) for label in "ABCD"
] + [
    (f"MATCH (a:{label}), (b:{label}) WHERE b.id = a.id + 1 AND a.id < 6 OR [a.id, b.id] IN [[2, 7], [5, 1]] "
     "CREATE (a)-[:E]->(b)", {}) for label in "ABCD"
] + [
    ("CREATE (:T {id: 1})-[:E]->(:T {id: 'x'})-[:E]->(:T {id: 4})", {}),
]
LENGTH_DELETES = [
    ("MATCH p = (a:A)-[:E*]->(b) WHERE length(p) >= 3 DETACH DELETE b RETURN count(*) AS c", {}, True),
    ("MATCH (a:B)-[r:E*1..4]-(b) WHERE $k < size(r) AND a.id = 0 DETACH DELETE b", {"k": 2}, True),
    ("MATCH p = (a:C)-[:E*1..2]->(b) WHERE length(p) <= 2 AND b.id > 3 DETACH DELETE p", {}, True),
    ("MATCH p = (a:D)-[:E*1..3]->(b) WHERE length(p) = 2 DETACH DELETE b", {}, False),
    ("MATCH p = (a:T)-[:E*1..2]->(b) WHERE length(p) > 1 AND b.id % 2 = 0 DETACH DELETE b", {}, None),
    ("MATCH p = (a:T)-[:E*1..2]->(b) WHERE length(p) > 1 DETACH DELETE b", {}, True),
]


def test_trails_of_a_length_agree_with_the_host(tmp_path):
    compare_routes(tmp_path / "db", LENGTH_SETUP, LENGTH_DELETES, "delete")


# A test of every relationship of a trail (`all(x IN r WHERE ...)`, also
# over `relationships(p)`) judges each trail after the walk; a trail of no
# hops passes; so does `none` of one comparison. A float or a text where
# the route compares integers, or `any`, leaves the statement to the host.
EVERY_SETUP = [
    (f"UNWIND range(0, 7) AS i CREATE (:{label} {{id: i}})", {}) for label in "ABCDEF"
] + [
    (f"MATCH (a:{label}), (b:{label}) WHERE b.id = a.id + 1 AND a.id < 6 OR [a.id, b.id] IN [[2, 7], [5, 1]] "
     "CREATE (a)-[:E {w: CASE WHEN a.id = 3 THEN null ELSE a.id % 3 END}]->(b)", {}) for label in "ABCDEF"
] + [
    ("CREATE (:X {id: 1})-[:E {w: 1}]->(:X {id: 2})-[:E {w: 1.0}]->(:X {id: 3})", {}),
]
EVERY_DELETES = [
    ("MATCH (a:A)-[r:E*]->(b) WHERE all(x IN r WHERE x.w > 0) DETACH DELETE b RETURN count(*) AS c", {}, True),
    ("MATCH p = (a:B)-[:E*0..3]-(b) WHERE all(x IN relationships(p) WHERE x.w % 2 = $o) AND a.id < 3 "
     "DETACH DELETE p", {"o": 1}, True),
    ("MATCH (a:C)-[r:E*1..2]->(b) WHERE all(x IN r WHERE x.w <> 1 AND 2 >= x.w) DETACH DELETE a", {}, True),
    ("MATCH (a:D)-[r:E*]->(b) WHERE any(x IN r WHERE x.w = 2) DETACH DELETE b", {}, False),
    ("MATCH (a:X)-[r:E*]->(b) WHERE all(x IN r WHERE x.w = 1) DETACH DELETE b", {}, False),  # 1.0
    # `none` of one comparison: a null makes it null, and the trail drops.
    ("MATCH (a:E)-[r:E*1..3]->(b) WHERE none(x IN r WHERE x.w = 2) DETACH DELETE b RETURN count(*) AS c", {}, True),
    ("MATCH (a:F)-[r:E*]->(b) WHERE none(x IN r WHERE x.w > 0 AND x.w < 2) DETACH DELETE b", {}, False),
]


def test_trails_whose_every_relationship_passes_agree_with_the_host(tmp_path):
    compare_routes(tmp_path / "db", EVERY_SETUP, EVERY_DELETES, "delete")


# Bulk deletes by the keys of an UNWIND's list: per key the nodes whose
# property equals it as the host compares (an integral float equals the
# integer; a text, a Boolean, a null, a list equal none), each deleted once
# whichever keys meet it; with the key in the pattern or in a WHERE, with
# the index on the key and without, and after writes the image holds as
# pending changes (a key moved, a label given, nodes created, a key turned
# into a float or a text).
KEYED_SETUP = [
    ("UNWIND range(0, 59) AS i CREATE (:K {id: i, v: i % 4})", {}),
    ("MATCH (a:K), (b:K) WHERE b.id = a.id + 1 CREATE (a)-[:N]->(b)", {}),
    ("MATCH (a:K) WHERE a.id % 5 = 0 CREATE (a)-[:N]->(a)", {}),
    ("UNWIND [1, 2.0, 2.5, 'x', true] AS k CREATE (:M {key: k})", {}),
    ("CREATE (:M {key: 2})-[:N]->(:K {id: 1000})", {}),
]
KEYED_DELETES = [
    ("UNWIND $ids AS i MATCH (n:K {id: i}) DETACH DELETE n", {"ids": [3, 3, 7, -1, 400]}, True),
    ("UNWIND $ids AS i MATCH (n:K {id: i}) DETACH DELETE n", {"ids": [8.0, 9.5, "10", None, True, [11], 12]}, True),
    ("UNWIND $ids AS i MATCH (n:K {id: i}) DETACH DELETE n", {"ids": []}, True),
    ("UNWIND $ids AS i MATCH (n:K) WHERE n.id = i DETACH DELETE n", {"ids": [13, 14, 14]}, True),
    ("UNWIND $ids AS i MATCH (n:K) WHERE i = n.id DETACH DELETE n FINISH", {"ids": [15, "16"]}, True),
    ("UNWIND [17, 18.0] AS i MATCH (n:K {id: i}) DETACH DELETE n", {}, True),
    ("UNWIND $ids AS i MATCH (n:K {v: 1, id: i}) DETACH DELETE n", {"ids": [20, 21, 22]}, True),
    ("UNWIND $ids AS i MATCH (n {id: i}) DETACH DELETE n", {"ids": [23, 1000]}, True),
    ("UNWIND $ids AS i MATCH (n:M {key: i}) DETACH DELETE n", {"ids": [2, "x", 2.5]}, True),
    # Rows of maps: a field each (missing, of another kind), in the pattern
    # or a WHERE; a row that is not a map is the host's (its error).
    ("UNWIND $rows AS r MATCH (n:K {id: r.id}) DETACH DELETE n",
     {"rows": [{"id": 24}, {"id": 25.0}, {"key": 26}, {"id": "27"}, {"id": 24}]}, True),
    ("UNWIND $rows AS r MATCH (n:K) WHERE r.id = n.id DETACH DELETE n", {"rows": [{"id": 28}], "x": 1}, True),
    ("UNWIND $rows AS r MATCH (n:K {id: r.id}) DETACH DELETE n", {"rows": [{"id": 29}, 5]}, None),
    # A connected node without DETACH: the host's error, nothing deleted.
    ("UNWIND $ids AS i MATCH (n:K {id: i}) DELETE n", {"ids": [30, 31]}, True),
    # A label the catalog does not know matches nothing, on both routes.
    ("UNWIND $ids AS i MATCH (n:Nope {id: i}) DETACH DELETE n", {"ids": [1]}, True),
    ("UNWIND $ids AS i MATCH (n:K {id: i}) DETACH DELETE n RETURN count(*) AS c", {"ids": [32, 32]}, False),
    # Writes the image then holds as pending changes, and keys over them.
    ("MATCH (n:K {id: 40}) SET n.id = 4000", {}, None),
    ("MATCH (n:K {id: 41}) SET n:Z", {}, None),
    ("UNWIND [5000, 5001] AS i CREATE (:K {id: i})", {}, None),
    ("UNWIND $ids AS i MATCH (n:K {id: i}) DETACH DELETE n", {"ids": [40, 4000, 41, 5000, 42]}, True),
    ("UNWIND $ids AS i MATCH (n:Z {id: i}) DETACH DELETE n", {"ids": [41]}, True),
    ("MATCH (n:K {id: 43}) SET n.id = 44.0", {}, None),
    ("MATCH (n:K {id: 45}) SET n.id = '45'", {}, None),
    ("UNWIND $ids AS i MATCH (n:K {id: i}) DETACH DELETE n", {"ids": [44, 45, '45', 5001]}, None),
    ("UNWIND $ids AS i MATCH (n:K) WHERE n.id = i DETACH DELETE n", {"ids": [46, 47]}, None),
]


def test_keyed_bulk_deletes_agree_with_the_host(tmp_path):
    compare_routes(tmp_path / "db", KEYED_SETUP, KEYED_DELETES, "delete")


def test_keyed_bulk_deletes_through_the_index_agree_with_the_host(tmp_path):
    indexes = [("CREATE INDEX k_id FOR (n:K) ON (n.id)", {}), ("CREATE INDEX m_key FOR (n:M) ON (n.key)", {})]
    compare_routes(tmp_path / "db", KEYED_SETUP + indexes, KEYED_DELETES, "delete")


# The nodes without a hop of a pattern (`WHERE NOT (n)-[:R]->()`), of any
# direction, types and far labels, after writes the image holds as pending
# changes (a relationship deleted or created, a label given); without
# DETACH a node the pattern's type or direction leaves connected is the
# host's error.
ABSENT_SETUP = [
    ("UNWIND range(0, 29) AS i CREATE (:A {id: i})", {}),
    ("MATCH (a:A), (b:A) WHERE b.id = a.id + 1 AND a.id % 3 = 0 CREATE (a)-[:R]->(b)", {}),
    ("MATCH (a:A), (b:A) WHERE b.id = a.id + 2 AND a.id % 7 = 1 CREATE (a)-[:S]->(b)", {}),
    ("MATCH (a:A {id: 5}) CREATE (a)-[:R]->(a)", {}),
    ("UNWIND range(1, 3) AS i CREATE (:B {id: i})", {}),
    ("MATCH (a:A {id: 9}), (b:B {id: 1}) CREATE (a)-[:R]->(b)", {}),
    ("CREATE (:C)-[:R]->(:B {id: 9})", {}),
]
ABSENT_DELETES = [
    ("MATCH (n:A) WHERE NOT (n)-[:S]-() DELETE n", {}, True),  # connected by R: the host's error
    ("MATCH (n:A {id: 29}) WHERE NOT (n)--() DELETE n", {}, True),
    ("MATCH (n:A) WHERE NOT (n)<-[:R]-() AND n.id > 100 DETACH DELETE n", {}, False),
    # Writes the image then holds as pending changes.
    ("MATCH (a:A {id: 26}), (b:A {id: 27}) CREATE (a)-[:T]->(b)", {}, None),
    ("MATCH (a:A {id: 3})-[r:R]->() DELETE r", {}, None),
    ("MATCH (n:A {id: 20}) SET n:B", {}, None),
    ("MATCH (n:A) WHERE NOT (n)-[:R|T]->() AND NOT (n)<-[:S]-() DETACH DELETE n", {}, False),
    ("MATCH (n:A) WHERE NOT (n)-[:R|T]->(:A) DETACH DELETE n FINISH", {}, True),
    ("MATCH (n) WHERE NOT (n)--() DELETE n", {}, True),
    ("MATCH (n:A) WHERE NOT (n)-[:R]->(:B) DETACH DELETE n", {}, True),
    ("MATCH (n:A) WHERE NOT (n)-[:Nope]->() DETACH DELETE n", {}, False),
    ("MATCH (n) WHERE NOT (n)--() DETACH DELETE n", {}, True),
]


def test_nodes_without_a_hop_agree_with_the_host(tmp_path):
    compare_routes(tmp_path / "db", ABSENT_SETUP, ABSENT_DELETES, "delete")


# SKIP and LIMIT without an ORDER BY before the DELETE: the host's MATCH of
# one node yields its rows in node id order, whatever order they were
# created or stored in (nodes deleted before leave gaps, later ones come
# after), and keeps the window of them; a pattern of hops, or a count of the
# window's rows after the DELETE, stays with the host.
SCAN_PAGED_SETUP = [
    ("UNWIND $ids AS i CREATE (:S {id: i})", {"ids": SHUFFLED}),
    ("MATCH (a:S), (b:S) WHERE b.id = a.id + 1 CREATE (a)-[:N]->(b)", {}),
    ("MATCH (n:S) WHERE n.id % 5 = 2 DETACH DELETE n", {}),
    ("UNWIND range(100, 104) AS i CREATE (:S {id: i})", {}),
    ("CREATE (:Kept)-[:K]->(:Kept)", {}),
]
SCAN_PAGED_DELETES = [
    ("MATCH (n:S) WITH n LIMIT 3 DETACH DELETE n", {}, True),
    ("MATCH (n:S) WITH n SKIP 2 LIMIT 2 DETACH DELETE n", {}, True),
    ("MATCH (n:S) WHERE n.id % 2 = 1 WITH n SKIP $s LIMIT $l DETACH DELETE n", {"s": 1, "l": 2}, True),
    ("MATCH (n:S) WITH n LIMIT 1 DELETE n", {}, True),  # still connected: the host's error
    ("UNWIND [200, 201] AS i CREATE (:S {id: i})", {}, None),
    ("MATCH (n:S) WITH n SKIP 8 DETACH DELETE n", {}, True),
    ("MATCH (n:S) WITH n SKIP 50 DETACH DELETE n", {}, True),
    ("MATCH (a:S)-[r:N]->(b) WITH r LIMIT 1 DELETE r", {}, False),
    ("MATCH (n:S) WITH n LIMIT 2 DETACH DELETE n RETURN count(*) AS c", {}, False),
]


def test_paging_without_an_order_agrees_with_the_host(tmp_path):
    compare_routes(tmp_path / "db", SCAN_PAGED_SETUP, SCAN_PAGED_DELETES, "delete")


# Nodes selected by id: the host looks its start up by an integer id (a
# negative one or a null names none) and reads that node alone; an id of
# another kind, or a list, leaves it to scan, the WHERE comparing each
# node's id as the host compares numbers (a whole float equals the integer;
# a text, a Boolean, a null equal none). Ids that name no node, a deleted
# one, one of another label, repeated ones; beside a property test, on
# either side of the comparison, at either end of a hop; the host's error
# for a connected node. Then labels the catalog does not know, which match
# nothing and read nothing.
BY_ID_SETUP = [
    ("UNWIND range(0, 9) AS i CREATE (:A {i: i, k: i % 2})", {}),
    ("MATCH (a:A), (b:A) WHERE b.i = a.i + 1 CREATE (a)-[:N]->(b)", {}),
    ("UNWIND range(0, 4) AS i CREATE (:B {i: i})", {}),
    ("CREATE (:C {i: 1})-[:R]->(:C {i: 2})", {}),
    ("CREATE (:C {i: 3})-[:R]->(:C {i: 4})", {}),
    # Relationships past the last node id.
    ("MATCH (b:B), (c:B) CREATE (b)-[:M]->(c)", {}),
]
BY_ID_COUNT = "MATCH (n) WHERE id(n) = $i DETACH DELETE n RETURN count(*) AS c"
# Ids: A 1-10 (i 0-9), B 11-15, C 16-19; relationships 1-36.
BY_ID_DELETES = [
    ("MATCH (n) WHERE id(n) = 14 DETACH DELETE n RETURN count(*) AS c", {}, True),
    ("MATCH (n) WHERE id(n) = 14 DELETE n RETURN count(*) AS c", {}, True),  # deleted already
    ("MATCH (n:B) WHERE 13 = id(n) DETACH DELETE n", {}, True),
    ("MATCH (n:A) WHERE id(n) = 12 DELETE n RETURN count(*) AS c", {}, True),  # a B
    (BY_ID_COUNT, {"i": 30}, True),  # a relationship's
    ("MATCH (n) WHERE id(n) = $i DELETE n", {"i": 5}, True),  # connected: the host's error
    (BY_ID_COUNT, {"i": 5.0}, True),
    (BY_ID_COUNT, {"i": 6.5}, True),
    (BY_ID_COUNT, {"i": None}, True),
    (BY_ID_COUNT, {"i": "6"}, True),
    (BY_ID_COUNT, {"i": True}, True),
    (BY_ID_COUNT, {"i": -1}, True),
    (BY_ID_COUNT, {"i": 2 ** 62}, True),
    (BY_ID_COUNT, {"i": float("nan")}, True),
    ("MATCH (n) WHERE id(n) = 11.0 DETACH DELETE n RETURN count(*) AS c", {}, True),
    ("MATCH (n) WHERE id(n) IN [1, 2, 2, null, 'x', 2.0, 900] DETACH DELETE n RETURN count(*) AS c", {}, True),
    ("MATCH (n:A) WHERE id(n) IN $ids DETACH DELETE n RETURN count(*) AS c", {"ids": [3, 4, 10, 3.0]}, True),
    ("MATCH (n) WHERE id(n) IN $ids DETACH DELETE n RETURN count(*) AS c", {"ids": []}, True),
    ("MATCH (n) WHERE id(n) IN $ids DETACH DELETE n RETURN count(*) AS c", {"ids": None}, True),
    ("MATCH (n) WHERE id(n) IN $ids DELETE n", {"ids": [7, 8]}, True),  # connected
    ("MATCH (n:A) WHERE id(n) = 6 AND n.k = 1 DETACH DELETE n RETURN count(*) AS c", {}, True),
    ("MATCH (n:A) WHERE n.k = 1 AND id(n) = 7 DETACH DELETE n RETURN count(*) AS c", {}, True),
    ("MATCH (a:C)-[r:R]->(b) WHERE id(a) = 16 DELETE a", {}, True),  # connected
    ("MATCH (a)-[r:R]->(b) WHERE id(b) = 17 DELETE r, a RETURN count(*) AS c", {}, True),
    ("MATCH (a)-[r:R]->(b) WHERE id(a) = 18 AND id(b) IN [19, 99] DETACH DELETE a, b", {}, True),
    ("MATCH (a:B)-[r:M]->(b) WHERE id(b) = 12 DELETE r RETURN count(*) AS c", {}, True),
    ("MATCH (a)-[r:N]->(b) WHERE id(a) = 8 DELETE r RETURN count(*) AS c", {}, True),
    # Beside a test the selection runs itself; an endpoint of a path of any
    # length (judged as the host's WHERE judges each path).
    ("MATCH (n:A) WHERE id(n) = 9 AND n.i STARTS WITH 'x' DETACH DELETE n RETURN count(*) AS c", {}, True),
    ("MATCH (a:A)-[*]-(b) WHERE id(a) = 7 DETACH DELETE a, b RETURN count(*) AS c", {}, True),
    # An OPTIONAL MATCH is the host's.
    ("OPTIONAL MATCH (n:A) WHERE id(n) = 9 DETACH DELETE n RETURN count(*) AS c", {}, False),
    ("MATCH (n:Nope) DETACH DELETE n RETURN count(*) AS c", {}, True),
    ("MATCH (n:Nope) DELETE n RETURN count(*) AS c", {}, True),
    ("MATCH (n:Nope) DELETE n", {}, True),
    ("MATCH (n:A:Nope) DETACH DELETE n RETURN count(*) AS c", {}, True),
    ("MATCH (n:Nope) WHERE id(n) = 9 DETACH DELETE n RETURN count(*) AS c", {}, True),
    ("MATCH (n:Nope)-[r]->(m) DELETE r RETURN count(*) AS c", {}, True),
]


def test_nodes_selected_by_id_and_unknown_labels_agree_with_the_host(tmp_path):
    compare_routes(tmp_path / "db", BY_ID_SETUP, BY_ID_DELETES, "delete")


# Nodes of a label the catalog does not know, first or in a later MATCH of
# their own, at a hop's end, and hops of an unknown relationship type:
# nothing matches, so nothing is deleted, a connected node without DETACH
# fails nothing, and a count is 0; a WHERE or a MATCH after such a node
# stays with the host.
UNKNOWN_SETUP = [
    ("UNWIND range(0, 5) AS i CREATE (:A {id: i})-[:R]->(:B {id: i})", {}),
]
UNKNOWN_DELETES = [
    ("MATCH (n:A), (m:Nope) DELETE n", {}, True),
    ("MATCH (m:Nope), (n:A) DETACH DELETE n RETURN count(*) AS c", {}, True),
    ("MATCH (m:Nope) MATCH (a:A)-[r]->(b) DELETE r", {}, True),
    ("MATCH (n:A) MATCH (m:Nope) DELETE n", {}, True),
    ("MATCH (n:A) WHERE n.id > 2 MATCH (:Nope) DETACH DELETE n RETURN count(*) AS c", {}, True),
    ("MATCH (a:A)-[r:R]->(b) MATCH (:Nope:B) DELETE r, b", {}, True),
    ("MATCH (a:A)-[r]->(b:Nope) DETACH DELETE a", {}, True),
    ("MATCH (n:A) MATCH (m:Nope) WHERE n.id > 3 DELETE n", {}, False),
    # Hops of a relationship type the catalog does not know.
    ("MATCH (n:A)-[r:Nope]->(m) DELETE r", {}, True),
    ("MATCH (n:A)-[r:Nope]->(m) DETACH DELETE n RETURN count(*) AS c", {}, True),
    ("MATCH (n:A)-[:Nope]-(m) DELETE n", {}, True),
    ("MATCH (n:A) MATCH (n)-[r:Nope]->(m) DETACH DELETE n RETURN count(*) AS c", {}, True),
    ("MATCH (n:A)-[r:R|Nope]->(m) WHERE n.id = 0 DELETE r", {}, True),
    ("MATCH (:B)-[:Nope]->(), (n:A) DETACH DELETE n RETURN count(*) AS c", {}, True),
    # Then a label and a type the catalog knows: the same statements delete.
    ("CREATE (:Nope)", {}, None),
    ("CREATE (:A {id: 7})-[:Nope]->(:B {id: 7})", {}, None),
    ("MATCH (n:A)-[r:Nope]->(m) DETACH DELETE n RETURN count(*) AS c", {}, None),
    ("MATCH (n:A) MATCH (m:Nope) WHERE n.id = 1 DETACH DELETE n", {}, None),
    ("MATCH (a:A)-[r:R]->(b) MATCH (:Nope) WHERE a.id = 2 DELETE r", {}, None),
]


def test_nodes_of_labels_the_catalog_does_not_know_agree_with_the_host(tmp_path):
    compare_routes(tmp_path / "db", UNKNOWN_SETUP, UNKNOWN_DELETES, "delete")


# Several DELETE clauses in one statement are the host's: each clause sees
# the graph the earlier ones left (a node whose last relationship an earlier
# DETACH DELETE took goes; an entity an earlier clause removed is missing;
# a node still connected fails), so one request over the pinned graph could
# not judge them.
CLAUSES_SETUP = [
    ("UNWIND range(1, 6) AS i CREATE (:P {id: i})-[:T {w: i}]->(:Q {id: i})", {}),
    ("MATCH (p:P {id: 6}), (q:Q {id: 5}) CREATE (p)-[:T {w: 0}]->(q)", {}),
    ("UNWIND range(1, 4) AS i CREATE (:C {id: i})", {}),
    ("MATCH (a:C), (b:C) WHERE b.id = a.id + 1 CREATE (a)-[:N]->(b)", {}),
]
CLAUSES_DELETES = [
    ("MATCH (a:P {id: 1})-[r:T]->(b) DETACH DELETE b DELETE a", {}, False),
    ("MATCH (a:P {id: 2})-[r:T]->(b) DELETE r DELETE a, b", {}, False),
    ("MATCH (a:P {id: 3})-[r:T]->(b) DELETE r DETACH DELETE a RETURN count(*) AS c", {}, False),
    ("MATCH (a:P {id: 4})-[r:T]->(b) DELETE a DELETE r", {}, False),  # connected when its clause runs
    ("MATCH (a:P {id: 4})-[r:T]->(b) DETACH DELETE a DELETE r", {}, False),  # r is missing then
    ("MATCH (a:P {id: 4}) DETACH DELETE a DELETE a", {}, False),  # a is missing then
    # q 5 keeps p 6's relationship: the second clause finds it connected.
    ("MATCH (a:P {id: 5})-[r:T]->(b) DETACH DELETE a DELETE b", {}, False),
    ("MATCH (a:C)-[r:N]->(b) DETACH DELETE b DELETE a", {}, False),  # a later row's a went already
    ("MATCH (a:C {id: 1})-[r:N]->(b) DETACH DELETE b DELETE a", {}, False),
]


def test_several_delete_clauses_are_the_hosts(tmp_path):
    compare_routes(tmp_path / "db", CLAUSES_SETUP, CLAUSES_DELETES, "delete")

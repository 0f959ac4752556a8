# Statements the resident differential test runs twice on its fixture graph,
# once on the resident route and once with it declined. One statement a
# line; lines starting with # are comments. The first part holds the
# node-pipeline and group shapes in several spellings; the rest are the
# read statements of the cypher tests (tests/cypher/*/*.cpp), as extracted,
# without unbounded variable-length patterns (exponential on this graph).
MATCH (n:L1) RETURN n
MATCH (n:L1) RETURN n.p1
MATCH (x:L1) RETURN x.p1 AS value
MATCH (n) RETURN n
MATCH (n) RETURN n.p1, n.p3
MATCH (n:L1:L2) RETURN n.p1
MATCH (n:L1 {p1: 4}) RETURN n
MATCH (n:L1 {p2: 'n4'}) RETURN n.p1
MATCH (n {p3: 3}) RETURN n.p1
MATCH (n:L1) WHERE n.p1 > 10 RETURN n.p1
MATCH (n:L1) WHERE 10 < n.p1 RETURN n.p1
MATCH (n:L1) WHERE n.p1 >= 10 AND n.p3 < 30 AND n.p1 <> 12 RETURN n.p1
MATCH (n:L1) WHERE n.p1 >= 10 WHERE n.p3 < 30 RETURN n.p1
MATCH (n:L1) WHERE n.p1 = $p RETURN n.p1
MATCH (n) WHERE n.p2 = 'n7' RETURN n.p1
MATCH (n) WHERE n.p2 STARTS WITH 'n1' RETURN n.p1
MATCH (n) WHERE n.p2 ENDS WITH '3' OR n.p2 CONTAINS '2' RETURN n.p1
MATCH (n) WHERE NOT (n.p2 = 'n3' OR n.p3 IS NULL) RETURN n.p1
MATCH (n) WHERE n.p3 IS NULL RETURN n.p1
MATCH (n) WHERE n.p3 IS NOT NULL RETURN n.p1, n.p3 IS NULL AS missing
MATCH (n) WHERE n.ghost IS NULL RETURN n.p1
MATCH (n) WHERE n.p2 < 'n2' RETURN n.p1
MATCH (n) WHERE n.p2 = NULL RETURN n.p1
MATCH (n) WHERE n.p5 = 'x' RETURN n.p1
MATCH (n) WHERE NOT n.p5 = 'x' RETURN n.p1
MATCH (n) WHERE n.p5 > 2 RETURN n.p1
MATCH (n) WHERE TRUE OR n.p2 = 'x' RETURN n.p1
MATCH (n) WHERE FALSE RETURN n.p1
MATCH (a:L1)-[r:T1]->(b) RETURN a, r, b
MATCH (a:L1)-[:T1]->(b) RETURN a.p1, b.p1
MATCH (a)-->(b) RETURN a.p1 AS x, b.p1 AS y
MATCH (a)<--(b) RETURN a.p1, b.p1
MATCH (a)-[r]-(b) RETURN a.p1, b.p1, r
MATCH (a:L1)-[r:T1|T2]->(b:L2) RETURN r
MATCH (a)-[]->(a) RETURN a.p1
MATCH (a)-[r]->(b {p1: 3}) RETURN a.p1
MATCH (a:L1)-->(b)-->(c) RETURN a.p1, b.p1, c.p1
MATCH (a:L1)-[:T1]->(b:L2)-[s:T2]->(c) RETURN c.p1, s
MATCH (a)-->(b)-[s]->(c) RETURN s
MATCH (a)-[r]->(b)-[s]->(c) RETURN c
MATCH (a:L1)-->(b)-->(c) WHERE a.p1 > 3 AND c.p1 < 20 RETURN a.p1, c.p1
MATCH (n:L1) RETURN n.p1 ORDER BY n.p1 DESC LIMIT 5
MATCH (n:L1) RETURN n.p1 AS v ORDER BY v LIMIT 5
MATCH (n:L1) RETURN n ORDER BY n.p3, n.p1 DESC
MATCH (n) RETURN n.p1 ORDER BY n.p2 DESC SKIP 3 LIMIT 4
MATCH (n) RETURN n.p1 ORDER BY n.p5
MATCH (n) RETURN n.p1 ORDER BY n.p4, n.p1
MATCH (n) RETURN n.p1 ORDER BY n.p6, n.p1 LIMIT 12
MATCH (n) RETURN n.p1 ORDER BY n.p6 DESC, n.p1 DESC SKIP 2 LIMIT 12
MATCH (n:L1) WHERE n.p6 IS NULL RETURN n.p1
MATCH (n) WITH n.p1 AS x RETURN x ORDER BY x SKIP 2 SKIP 3 LIMIT 10 LIMIT 4
MATCH (n:L1) RETURN n.p2 ORDER BY n.p2 DESC LIMIT 5
MATCH (n:L1) RETURN n.p2 AS s, n.p1 ORDER BY s, n.p1 DESC SKIP 1 LIMIT 4
MATCH (n:L2) RETURN n.p1 ORDER BY n.p6 DESC, n.p1 LIMIT 6
MATCH (n:L2) RETURN n.p1, n.p6 AS f ORDER BY f SKIP 2 LIMIT 3
MATCH (n:L1) RETURN n.p1 ORDER BY n.p4, n.p3 DESC LIMIT 6
MATCH (x:L1) WITH x.p3 AS a, x.p1 AS i RETURN i, a ORDER BY a DESC, i LIMIT 5
MATCH (n:L1) WHERE n.p1 > 10 RETURN n.p1, n.p2 ORDER BY n.p2 LIMIT 3
MATCH (n:L1) WHERE n.p1 > 10 AND n.p3 < 30 RETURN n.p1 ORDER BY n.p6 DESC, n.p1 DESC LIMIT 4
MATCH (n:L1) RETURN n.p1 ORDER BY n.ghost, n.p1 DESC LIMIT 4
MATCH (n:L1) RETURN n.p1 ORDER BY n.p5, n.p1 LIMIT 5
MATCH (n:L3) RETURN n.p1 ORDER BY n.p1 DESC LIMIT 2
MATCH (n) RETURN n.p2 ORDER BY n.p2 SKIP 2 LIMIT 3
MATCH (a:L1)-[:T1]->(b) RETURN b.p2 ORDER BY b.p2 DESC, b.p1 LIMIT 5
MATCH (a:L1)-[:T1]->(b) WHERE b.p1 > 20 RETURN a.p1, b.p1 ORDER BY b.p1
MATCH (a:L1)-[:T1]->(b:L2) WHERE b.p3 < 20 AND a.p1 <> 4 RETURN b.p1 AS v ORDER BY v DESC
MATCH (a:L1)-[:T1]->(b)-[:T1]->(c) WHERE c.p1 >= 30 AND b.p1 < 40 RETURN a.p1, c.p1
MATCH (a)-[:T2]-(b) WHERE b.p3 > 10 RETURN a.p1, b.p1
MATCH (a:L1)-[:T1]->(b) WHERE b.p3 >= 0 RETURN count(*) AS c
MATCH (n) RETURN n.p1 SKIP 2 LIMIT 3
MATCH (n:L1) RETURN count(*)
MATCH (n:L1) RETURN count(n) AS c
MATCH (n:Missing) RETURN count(*)
MATCH (n) RETURN n.p3, count(*)
MATCH (n) RETURN n.p3 AS key, count(*) AS c
MATCH (n:L1) RETURN n.p3 AS k, sum(n.p1) AS s, min(n.p1) AS lo, max(n.p1) AS hi, count(n.p3) AS c
MATCH (n) RETURN sum(n.p1), avg(n.p1)
MATCH (n) RETURN stdev(n.p1), stdevp(n.p1), variance(n.p3), variancep(n.p3)
MATCH (n) RETURN n.p2, count(*)
MATCH (n) RETURN n.p5, count(*)
MATCH (n) RETURN DISTINCT n.p3
MATCH (n:L2) RETURN DISTINCT n.p3 AS k
MATCH (a)-[r]->(b) RETURN count(DISTINCT r)
MATCH (a:L1)-[r:T1]->(b) RETURN a.p3, count(*) AS c
MATCH (a:L1)-->(b) RETURN b.p3, max(a.p1)
MATCH p = (a)-[:T1]->(b) RETURN count(DISTINCT p)
MATCH (a) WITH a MATCH (b) WHERE a = b RETURN count(b) AS c
MATCH (n) RETURN n.p1 AS a, n.p1 AS a
OPTIONAL MATCH (n:L1) RETURN n
OPTIONAL MATCH (n:Missing) RETURN n
OPTIONAL MATCH (n:L4) RETURN n
MATCH (a:L1) OPTIONAL MATCH (a)-[r:T2]->(b) RETURN a.p1, r, b
MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b:L2) RETURN a.p1, b.p1
MATCH (a:L2) OPTIONAL MATCH (a)-[r]->(a) RETURN a.p1, r
MATCH (a:L1)-[:T1]->(b) OPTIONAL MATCH (a)-[r:T2]->(b) RETURN a.p1, b.p1, r
MATCH (a:L1)-->(b) OPTIONAL MATCH (b)-[r]->(a) RETURN a.p1, b.p1, r
MATCH (a:L1) OPTIONAL MATCH (a)-[r1]->(b)-[r2]->(c) RETURN a, b, c
MATCH (a:L1) OPTIONAL MATCH (a)-[:T1]->(b)-[:T2]->(c:L2) RETURN a.p1, c.p1
MATCH (a) OPTIONAL MATCH (a)-[r]-(b) RETURN a.p1, r, b.p2
MATCH (a:L3) OPTIONAL MATCH (a)-[r]-(a) RETURN a.p1, r
MATCH (a) OPTIONAL MATCH (a)-[r:T1|T2]-(b:L2) RETURN a.p1, r, b.p1
MATCH (a:L1) OPTIONAL MATCH (a)-[r1]-(b)-[r2:T2]-(c) WHERE c.p1 > a.p1 RETURN a.p1, r1, r2, c.p1
MATCH (a)-[:T2]-(b) OPTIONAL MATCH (b)<-[r]-(c)-[s]-(d) RETURN a.p1, b.p1, r, s, d.p1
MATCH (a)-[r]-(b), (b)-[s]->(c) OPTIONAL MATCH (c)-[t]-(d) RETURN a.p1, r, s, t
MATCH (a:L2) OPTIONAL MATCH (a)<-[r:T1|T2]-(b) OPTIONAL MATCH (b)-[s]->(c) RETURN a.p1, b.p1, s, c.p3
MATCH (a:L1) OPTIONAL MATCH (a)-[r:Missing]->(b) RETURN a, r, b
MATCH (a:L1) OPTIONAL MATCH (a:Missing)-[r]->(b) RETURN a.p1, b
MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b)-[s]->(a) RETURN a.p1, r, s
MATCH (a:L1)-[:T1]->(b) OPTIONAL MATCH (b)-[r1]->(c)-[r2]->(d) RETURN a.p1, b.p1, d.p1
MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) RETURN a.ghost, r.ghost, b.p5, r.p1
MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) OPTIONAL MATCH (b)-[s]->(c) RETURN a.p1, r, s, c
MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b:L1:L2) RETURN a.p1, b
MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WHERE b.p1 > 3 RETURN a.p1, r, b.p1
MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WHERE b.p1 = a.p1 + 1 RETURN a.p1, b.p1
MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WHERE b.p3 IS NULL OR b.p1 < 5 RETURN a.p1, b
MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WHERE NOT b.p1 = 2 AND r.ghost IS NULL RETURN a.p1, b.p1
MATCH (a:L1) OPTIONAL MATCH (a)-[r1]->(b)-[r2]->(c) WHERE c.p1 < a.p1 RETURN a.p1, b.p1, c.p1
MATCH (a:L1) OPTIONAL MATCH (a)-[r1]->(b)-[r2]->(c) WHERE c IS NOT NULL AND b.p1 <> 7 RETURN a.p1, c
MATCH (a:L1) WHERE a.p1 > 4 OPTIONAL MATCH (a)-[r]->(b) RETURN a.p1, b.p1
MATCH (a:L1)-[:T1]->(b) WHERE b.p1 >= 2 OPTIONAL MATCH (b)-[r]->(c) WHERE c.p1 <= 10 RETURN a.p1, b.p1, c.p1
MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WHERE b.p2 IS NOT NULL RETURN a.p1, b.p2
MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WHERE NULL RETURN a.p1, b
MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WHERE b.p2 = 'n3' RETURN a.p1, b
MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WHERE b:L2 OR b:L3 RETURN a.p1, b.p1
MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WHERE r:T1 RETURN a.p1, b.p1
MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WHERE b.p2 < 'é' AND b.p2 > '' RETURN a.p1, b.p2
MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WHERE b.p5 = 'x' RETURN a.p1, b.p5
MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WHERE b.p1 = 'x' OR b.p2 = 3 RETURN a.p1, b.p1
MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WHERE a.p2 = b.p2 RETURN a.p1, b.p1
MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WITH a, b LIMIT 4 RETURN a.p1, b.p1
MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WITH a AS n, b AS n RETURN n
MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WITH a, b LIMIT $p RETURN a.p1, b.p1
MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WITH DISTINCT b RETURN b.p1
MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WITH * LIMIT 3 RETURN a.p1, b.p1
MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WITH a, b WHERE b IS NULL RETURN a.p1
MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WITH b LIMIT 6 OPTIONAL MATCH (b)-[s]-(c) WITH c LIMIT 4 RETURN c.p1, c.p2
MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WITH a, b.p1 AS v LIMIT 3 RETURN a, v
MATCH (n) RETURN n.p4
MATCH (n) RETURN n.p2 AS name ORDER BY name
MATCH (n) RETURN n.p5 AS v
MATCH (a)-[r:T1]->(b) RETURN r ORDER BY a.p1 LIMIT 3
MATCH (a)-[r:T1]->(b) WHERE r IS NULL RETURN a
MATCH (a:L1) OPTIONAL MATCH (a)-[r:T2]->(b) WHERE r IS NULL RETURN a.p1
MATCH (n) RETURN *
MATCH (a)-[r]->(b) RETURN *
MATCH ()-[r]->(b) RETURN *
MATCH (n:L1) WITH n RETURN n.p1
MATCH (n:L1) WITH n.p1 AS v RETURN v ORDER BY v
MATCH (n:L1) WHERE n.p1 = $missing RETURN n
MATCH (n:L1) WHERE n.p2 = $name RETURN n.p1
MATCH (n) RETURN n.p1 LIMIT $p
MATCH (n) RETURN n
MATCH (a:Person)-[:KNOWS]->(b) RETURN b
WITH {a: 1} AS m RETURN m.a, m {.name}
MATCH (a)-[r {since: 2020}]->(b) RETURN a
MATCH (a) WHERE (a)-[{since: 2020}]->() RETURN a
MATCH (n) WHERE n:A RETURN n
MATCH (n) WHERE EXISTS { MATCH (n)-->(m) } RETURN n
MATCH (n) RETURN [(n)-->(b) | b.name]
MATCH (x) RETURN x UNION RETURN x
RETURN 1 FINISH
MATCH (n) HISTORY x.p FROM 0 TO 1 AS h RETURN h
MATCH p = (a)-->(b) RETURN p.name
RETURN [1, 2].x
RETURN 'a'.x
RETURN $m.x, date().year
RETURN NOT 1
WITH 1 AS x RETURN NOT null, NOT $p, NOT x
RETURN 1 AND true
WITH 1 AS x RETURN x IN 1
WITH 1 AS x RETURN x IN {a: 1}
WITH 1 AS x RETURN x IN null, x IN $p
RETURN toUpper('a')
RETURN toLower('a'), UPPER('a'), date.statement()
RETURN [x IN [1, 2] | x + y]
RETURN [x IN [1, 2] | x] AS l, x
MATCH (n) RETURN reduce(s = 0, x IN [n] | s + x.age)
RETURN reduce(s = 0, x IN [1] | count(x))
RETURN [x IN [1] | count(x)]
MATCH (n) WHERE EXISTS { MATCH (n)-->(m) } RETURN m
MATCH (n) WHERE n RETURN n
MATCH (n) WHERE [1] RETURN n
MATCH (n) WHERE null AND true AND $p RETURN n
MATCH (n) WHERE count(*) > 1 RETURN n
RETURN date.transaction('UTC', 'x')
RETURN date.transaction(1)
RETURN date.transaction($tz), date.transaction(null)
MATCH ()-[r]->() RETURN LABELS(r)
MATCH (n) RETURN length(n)
RETURN properties(1)
MATCH (n) RETURN size(n)
RETURN any(x IN [1, 2] WHERE x)
RETURN any(x IN [1, 'a', 'b' % 2] WHERE x)
RETURN any(x IN ['b' % 2] WHERE true)
RETURN 1 LIMIT -1
RETURN 1 LIMIT 1.5
RETURN 1 LIMIT null
MATCH (n) RETURN n LIMIT n.x
RETURN 1 LIMIT count(*)
RETURN 1 LIMIT $p
RETURN 1 LIMIT toInteger($p)
RETURN 1 LIMIT size([1, 2]) - 3
RETURN 1 LIMIT 9223372036854775807 + 1
RETURN 1 SKIP 10 / 0
RETURN 1 SKIP -(-5)
RETURN 1 SKIP abs(-5)
RETURN 1 SKIP sign(-3)
RETURN 1 SKIP 2 ^ 3
RETURN 1 SKIP 1 + 1.0
RETURN 1 LIMIT [x IN [1, 2] | x][0]
MATCH (a)-[r]->(b)-[r]->(c) RETURN a
MATCH (a)-[r]->(b), (b)-[r]->(c) RETURN a
MATCH (a)-[r*1..3]->(b) MATCH (a)-[r]->(b) RETURN a
UNWIND $xs AS n MATCH (n) RETURN n
UNWIND [1] AS n MATCH (n) RETURN n
WITH null AS n MATCH (n) RETURN n
WITH 1 AS n MATCH (n) RETURN n
MATCH (n) WHERE (n)-[:T]->(m) RETURN n
RETURN *
WITH * RETURN 1
MATCH (n) WITH n.name RETURN 1
MATCH (n) WITH n, n.name AS x RETURN n.name
MATCH (n) RETURN *, n
RETURN 1 AS a, 2 AS a
RETURN count(count(*))
MATCH (n) WITH n.x AS k, count(*) AS c ORDER BY sum(n.y) RETURN k
MATCH (n) WITH n.x AS k, count(*) AS c ORDER BY count(*) RETURN k
MATCH (n) WITH n.x AS k, count(*) AS c ORDER BY c RETURN k
MATCH (n) WITH n, count(*) AS c WHERE n.x > c RETURN n
MATCH (a), (b) WITH a WHERE b.x = 1 RETURN a
MATCH (a), (b) WITH a RETURN b
MATCH (a) WITH a.x + 1, count(*) AS c ORDER BY a.x + 1 + count(*) RETURN c
MATCH (a) WITH a.x + 1, count(*) AS c ORDER BY a.x + 1 + c RETURN c
MATCH (a) WITH a.x + 1, count(*) AS c RETURN c
MATCH (n) RETURN n.x + count(*)
MATCH (n) RETURN n.name AS m ORDER BY m, n.age
MATCH (n) WITH collect(n) AS v
MATCH (n), (m) LET v = [n, m]
MATCH (n) LET v = [n, 1]
MATCH (n) LET v = [] + n
MATCH (n) LET v = [] + [n]
MATCH (n), (m) LET v = [n] + m
MATCH (n), (m) LET v = [n] || m
MATCH (n), (m) LET v = coalesce(n, m)
UNWIND [1, 2] AS v
UNWIND $list AS v
WITH [1, 2] AS v
MATCH (n) WITH n AS v
MATCH (probe) WHERE (probe)-[v]->() RETURN 1
MATCH (n) WHERE
RETURN n
RETURN [x IN [1, true] | toBoolean(x)]
RETURN [x IN ['a', 1] | toInteger(x)]
RETURN [x IN [[1]] | toString(x)]
RETURN [x IN [1, true] WHERE true | toBoolean(x)]
RETURN [x IN ['a' % 2] | toString(x)]
WITH [1, [2]] AS l RETURN toInteger(l[1])
WITH [1, [2]] AS l RETURN toInteger(l[-1])
WITH [1, [2]] AS l RETURN toInteger(l[0]), toInteger(l[5]), toInteger(l[$i])
RETURN sum(CASE WHEN d = 0 THEN x / d ELSE x END) AS v
RETURN k, count(*) AS c
RETURN k, count(*) AS c, sum(k) AS s
RETURN k % 3 AS m, count(*) AS c, avg(k) AS a
RETURN k, sum(x * 2) AS s, avg(x * 2) AS a, max(x * 2) AS m, count(x * 2) AS c, count(*) AS n
RETURN k, sum(x * 2) AS s, avg(x * 2) AS a
RETURN k, sum(x * 2) AS s
RETURN k % 10 AS m, count(*) AS c, count(x) AS n, min(x) AS lo, max(x) AS hi
RETURN k * 2 AS m, sum(k + 1) AS s, avg(k - 1) AS a, collect(k) AS l
RETURN k % 10 AS m, sum(x) AS s
RETURN k % 10 AS m, x + 1 AS y, count(*) AS c
RETURN count(*) AS c, sum(x) AS s, avg(x) AS a, collect(x) AS l, min(x) AS m
RETURN k, k * 100 + count(*) AS s, v + sum(v) AS first_plus_sum
RETURN n, collect(m) AS ms
RETURN count(n) AS c, count(DISTINCT n) AS d, count(DISTINCT r) AS e
RETURN count(n) AS c
RETURN *, count(*) AS c
WITH k, count(*) AS v
RETURN DISTINCT k % 2 AS odd, count(*) AS c
RETURN DISTINCT count(*) AS c, k % 2 AS odd
MATCH (a)-->(b)
MATCH (a:L1)-[r:T1]->(b:L2)
MATCH (a)-[r]-(b)
MATCH (a)<-[r:T2]-(b)
MATCH (a)-[:T1|T2]->(b)<-[:T2]-(c)
MATCH p = (a)-->(b)-->(c)
MATCH ACYCLIC (a)-->(b)-->(c)-->(d)
MATCH REPEATABLE ELEMENTS (a)-[r1]-(b)-[r2]-(c)
MATCH (a)-[r1]-(b)-[r2]-(c)
MATCH (a)-[:T9]->(b)
MATCH (a:L5)-->(b)
MATCH (a)-->(b)-->(c) WHERE a.p1 > 3
MATCH (a)-->(b)-->(c) WHERE c.p1 < a.p1
MATCH (a:L1)
MATCH (a)-[r]->(b)
MATCH (a)-->(b)-->(c)
MATCH p = (a:L2)-->(b)
MATCH (a {p1: 2})-->(b)
MATCH (a)-->(b) WHERE b.p2
MATCH (a) WITH a LIMIT 5 MATCH (a)-->(b) RETURN count(*) AS c
MATCH (a) WITH a LIMIT 5 MATCH (a)-->(b) WITH *, 0 AS z RETURN count(*) AS c
MATCH (b) WITH b LIMIT 5 MATCH (a)-->(b) RETURN id(b) AS k, collect(id(a)) AS l
MATCH (b) WITH b LIMIT 5 MATCH (a)-->(b) WITH *, 0 AS z RETURN id(b) AS k, collect(id(a)) AS l
UNWIND [1, 2, 3] AS x MATCH (a {p1: x})-->(b) RETURN x, count(*) AS c
UNWIND [1, 2, 3] AS x MATCH (a {p1: x})-->(b) WITH *, 0 AS z RETURN x, count(*) AS c
MATCH (a:L1) RETURN a.p1 % 1000 AS k, count(*) AS c, sum(a.p3) AS s, avg(a.p2) AS m
MATCH (a:L1) WHERE id(a) <> 1500 RETURN a.p1 % 10 AS k, count(*) AS c, sum(a.p2) AS s, avg(a.p2) AS m
MATCH (a:L1) WHERE id(a) < 2600 RETURN a.p3 % 5 AS k, collect(id(a)) AS ids, stdev(a.p2) AS d
MATCH (a) WHERE id(a) < 1500 OR id(a) > 1500 RETURN a.p1 % 2 AS k, sum(a.p5) AS s, count(a.p5) AS c
MATCH (a:L2) RETURN id(a) % 7 AS k, collect(a.p1) AS l, min(a.p2) AS lo, max(a.p2) AS hi
MATCH (a)-[r]->(b) RETURN b.p1 % 100 AS k, count(*) AS c, collect(id(r)) AS rs
MATCH p = (a)-->(b:L2) WHERE id(a) <> 1500 RETURN a.p1 % 3 AS k, collect(length(p)) AS l, sum(a.p2) AS s
MATCH (a:L1) RETURN a.p3 % 1000 AS k, sum(a.p2) AS s
MATCH (a:L1) RETURN a.p3 % 1000 AS k, count(*) AS c
MATCH (a:L1) WHERE id(a) <> 1500 AND a.p4 RETURN a.p1 % 10 AS k, sum(a.p2) AS s
MATCH (a) RETURN a.p1 % 1 AS k, sum(a.p5) AS s
MATCH (a:L1) RETURN id(a) AS i, a.p2 AS v ORDER BY a.p1 % 17 DESC, a.p2 LIMIT 25
MATCH (a:L1) WHERE id(a) <> 1500 RETURN id(a) AS i ORDER BY a.p2 + a.p1 LIMIT 7
MATCH (a:L1) RETURN id(a) AS i ORDER BY a.p2 * 2 LIMIT 3
MATCH (a)-[r]->(b) RETURN id(r) AS i ORDER BY b.p1 % 31, id(r) DESC LIMIT 12
WITH *, 0 AS zero
MATCH (a:L1)-[r]->(b) WHERE a.p4 OR id(r) < 0 RETURN a.p2 % 10 AS k, count(*) AS c
MATCH (a:L1)-[r]->(b) WHERE id(a) <> 2100 AND (a.p4 OR id(r) < 0) WITH *, 0 AS z RETURN a.p2 % 10 AS k, count(*) AS c
MATCH (a:L1)-[r]->(b) WHERE a.p4 OR id(r) < 0 WITH *, 0 AS z RETURN a.p2 % 10 AS k, count(*) AS c
UNWIND [1, 2] AS x
MATCH (n:L1) RETURN n.p1 AS x ORDER BY x DESC
MATCH (n) WHERE n.p1 > 1 RETURN n.p1 ORDER BY n.p1
MATCH (a:L1)-[:T1]->(b) RETURN b.p1 ORDER BY b.p1
MATCH (n) RETURN sum(n.p1) AS s, count(n.p1) AS c
MATCH (n) WITH labels(n) AS l, count(*) AS c RETURN size(l) AS s, c ORDER BY c, s
MATCH (n) RETURN n.p1 ORDER BY n.p1 SKIP 1 LIMIT 2
MATCH (n) WHERE n.p1 >= 1 RETURN n.p1 AS v LIMIT 2
MATCH (n) WHERE n.p1 >= 1 RETURN n.p1 AS v SKIP 2
MATCH (n:L1 {p1: 1}) RETURN n LIMIT 0
MATCH (n) WHERE n.p1 RETURN n
MATCH (a:L1) OPTIONAL MATCH (a)-[:T1]->(b) WHERE b.p1 = 3 RETURN a.p1, b.p1 ORDER BY a.p1
MATCH (a) WHERE EXISTS { MATCH (a)-[:T1]->(b) WHERE b.p1 = 3 } RETURN a.p1
MATCH (a) WHERE NOT EXISTS { MATCH (a)-->() } RETURN a.p1 ORDER BY a.p1
MATCH (a:L1) RETURN a.p1, EXISTS { MATCH (a)<--() } AS has_in ORDER BY a.p1
UNWIND range(1, 1000000000) AS i RETURN i LIMIT 3
UNWIND range(null, 3) AS x RETURN x LIMIT 1
RETURN 1 AS x UNION RETURN 1 AS x
RETURN 1 AS x UNION ALL RETURN 1 AS x
RETURN 1 AS x UNION RETURN 1 AS x UNION RETURN 2 AS x
MATCH (a)-[r]->(b) RETURN b
RETURN 1 AS one
UNWIND expression must be a list
MATCH (n RETURN
MATCH (n) RETURN count(n)
MATCH (n) RETURN count(*)
MATCH (n) RETURN COUNT(n)
MATCH (n:L1) RETURN count(n)
MATCH (n:Missing) RETURN count(n)
MATCH ()-[r]->() RETURN count(r)
MATCH ()-[r:T1]->() RETURN count(*)
MATCH ()-[r:Nowhere]->() RETURN count(r)
MATCH (n:L1) RETURN count(DISTINCT n.p1)
MATCH (n) RETURN count(DISTINCT n.p1)
MATCH (a:L1)-[*..1]->(b:L2) RETURN count(DISTINCT b)
MATCH (n:L1) RETURN count(n) AS total
MATCH (n) RETURN count(DISTINCT n)
MATCH (a)-[r:T1]->(a) RETURN count(r)
MATCH (n {p1: 1}) RETURN count(n)
MATCH (a)-[r]-(b) RETURN count(r)
MATCH (n) RETURN n SKIP $s
MATCH (n) RETURN n SKIP -1
MATCH (n:L1) RETURN n
MATCH (n:L1) WHERE n.p1 > 1 RETURN n LIMIT 3
MATCH (a)-[r]->(b) RETURN a
MATCH (a)-[r]->(b) RETURN b SKIP 1
MATCH (n:L1 {p1: 1})-[:T1]->(m) RETURN m.p1 AS v /* adapt */
MATCH (n:L1 {p1: $v})-[:T1]->(m) RETURN m.p1 AS v /* adapt */
MATCH (a)-[r]->(b) RETURN id(a), id(r), id(b)
MATCH (a)-[r]-(b) RETURN id(a), id(r), id(b)
MATCH (a:L1)<-[:T1]-(b) RETURN id(a), id(b)
MATCH (a {p1: 2})-->(b) RETURN id(a), id(b)
MATCH (a {p1: 1.0})-->(b) RETURN id(b)
MATCH (a {p2: 2})-->(b) RETURN id(a), id(b)
MATCH (a:L1) WHERE a.p1 > 1 MATCH (a)-->(b) RETURN id(a), id(b)
MATCH (a) WHERE a.p1 >= 1.5 MATCH (a)-->(b) RETURN id(a), id(b)
MATCH (a) WHERE a.p2 <= 2 MATCH (a)-->(b) RETURN id(a), id(b)
MATCH (a)-[*1..3]->(b) RETURN id(a), id(b)
MATCH (a)-[:T1*0..2]-(b:L2) RETURN id(a), id(b)
MATCH (a)-->(b)-->(c), (a)-->(c) RETURN id(a), id(b), id(c)
MATCH (a)-->(b), (b)-->(c), (c)<--(a) RETURN id(a), id(b), id(c)
MATCH (a:L1) WHERE (a)-->(:L2) RETURN id(a)
MATCH (a:L1) OPTIONAL MATCH (a)-[:T2]->(b) RETURN id(a), id(b)
MATCH (a)-[r]-(b:L1) RETURN id(a), id(r), id(b)
MATCH (n:L1) RETURN id(n) LIMIT 2
MATCH (n:L1) RETURN id(n) SKIP 1 LIMIT 1
UNWIND range(null, 3) AS x RETURN x
UNWIND range(1, 1000000000000) AS x RETURN x LIMIT 2
UNWIND [3, 1, 2, 1] AS x RETURN x ORDER BY x DESC LIMIT 2
UNWIND [3, null, 1] AS x RETURN x ORDER BY x
UNWIND [2, 1, 3] AS x RETURN x AS y ORDER BY x
UNWIND [2, 1, 3] AS x WITH x AS y ORDER BY x DESC LIMIT 2 RETURN y
UNWIND ['b', null, 'a'] AS x RETURN x AS y, x ORDER BY x DESC SKIP 1
UNWIND [1, 1.0, 2] AS x RETURN count(DISTINCT x) AS c
UNWIND [1, 1.0, 2] AS x RETURN DISTINCT x
UNWIND [2, -1, 1, 0] AS k RETURN k, count(*) AS c
MATCH (n:L1) RETURN n.p1 AS k, count(n) AS c ORDER BY k
MATCH (n:L1) WHERE n.p1 = 1 RETURN count(*) AS c
UNWIND [1, 2, 3, 4] AS x WITH x WHERE x % 2 = 0 RETURN sum(x) AS s, avg(x) AS a
UNWIND [10, 20, 30, 40] AS x RETURN percentileCont(x, 0.5) AS c, percentileDisc(x, 0.5) AS d
RETURN count(*) AS c
UNWIND [] AS x RETURN count(*) AS c, sum(x) AS s, collect(x) AS l
UNWIND [3, 1, 2, 1] AS x RETURN x * 10 AS y ORDER BY y DESC LIMIT 2
UNWIND [3, 1, 2, 1] AS x RETURN x * 10 AS y, x AS z ORDER BY y SKIP 1 LIMIT 2
UNWIND [[1, 'a'], [0, 'b'], [1, 'c'], [0, 'd']] AS p RETURN p[1] AS name ORDER BY p[0] LIMIT 3
UNWIND [[1, 'a'], [0, 'b'], [1, 'c']] AS p WITH p[1] AS name, p[0] AS k ORDER BY k DESC, name LIMIT 2 RETURN name
MATCH (n:L1) RETURN n.p1 AS n ORDER BY n DESC, n LIMIT 3
MATCH (n:L1) RETURN id(n) AS i ORDER BY n.p1, i DESC LIMIT 3
UNWIND [2, 1] AS x RETURN x ORDER BY x LIMIT 0
UNWIND [1, 0] AS x RETURN 10 / x AS y ORDER BY x DESC LIMIT 1
UNWIND range(1, 50) AS x RETURN rand() AS r ORDER BY r LIMIT 5
UNWIND 5 AS x RETURN x
UNWIND [1] AS x WITH x WHERE x RETURN x
UNWIND [1, 2] AS x RETURN percentileDisc(x, 1.5) AS p
UNWIND [9223372036854775807, 1] AS x RETURN sum(x) AS s
# Type errors and float overflow in aggregates and their inputs: the host's
# answer or error on every road.
UNWIND ['a', 1] AS x RETURN sum(x) AS s
UNWIND [1, 'a'] AS x RETURN avg(x) AS a
UNWIND [1e308, 1e308] AS x RETURN avg(x) AS a
UNWIND [1e308, 1e308] AS x RETURN sum(x) AS s
UNWIND [1e308, -1e308, 1.5] AS x RETURN sum(x) AS s, avg(x) AS a
UNWIND [1, 2, 1] AS x RETURN x, sum(x * 1e308 * 1.5) AS s
UNWIND [1, 'a'] AS x RETURN percentileDisc(x, 0.5) AS p
UNWIND [1, 2] AS x RETURN x.k AS v
UNWIND [1, 2] AS x RETURN head(x) AS h
UNWIND [1, 2] AS x RETURN size(x) AS n
UNWIND [1, 2] AS x RETURN [x, 2] = [1, 2.0] AS e, [[x]] < [[2]] AS l
UNWIND [1, 2] AS x RETURN x * 1e308 * 10.0 AS f
RETURN m.k AS a, x * 2 AS b, x AS c, m.k + x AS d, m.other IS NULL AS e
RETURN a + b AS s, a, 1 AS a
WITH 1 AS one
RETURN *, 5 AS b
WITH a + 1 AS x, x AS old
RETURN n, missing, n.p1 AS p
RETURN DISTINCT x
RETURN x + 'a' AS y, x / 0 AS z
MATCH (a) WHERE (a)-[:T1]->() RETURN a.p1
MATCH (a) WHERE NOT (a)-->() RETURN a.p1 ORDER BY a.p1
MATCH (a) WHERE (a)<--() RETURN a.p1 ORDER BY a.p1
MATCH (a) WHERE (a)-->(:L9) RETURN a.p1
MATCH (a) WHERE (a)-->({p1: 3}) RETURN a.p1
OPTIONAL MATCH (x:L9) WITH x WHERE (x)-->() RETURN 1 AS v
OPTIONAL MATCH (x:L9) WITH x WHERE NOT (x)-->() RETURN 1 AS v
MATCH (a:L1) WHERE CASE WHEN (a)-->(:L2) THEN a.p1 = 1 WHEN (a)<--() THEN true ELSE false END RETURN a.p1 ORDER BY a.p1
MATCH (a:L1) WITH collect(a) AS ns RETURN [n IN ns WHERE (n)-->() | n.p1] AS v
MATCH (a) WITH collect(a) AS ns RETURN any(n IN ns WHERE (n)-[:T2]->()) AS x, all(n IN ns WHERE (n)--()) AS y, none(n IN ns WHERE (n)-->(n)) AS z
UNWIND $xs AS x WITH x WHERE (x)-->() RETURN x
MATCH (a {p1: 1}) RETURN [(a)-->(b) | b.p1] AS v
MATCH (a {p1: 1}) RETURN [(a)-->(b) WHERE b.p1 > 2 | b.p1] AS v
MATCH (a {p1: 1}) RETURN [(a)-->(b) WHERE b.p9 > 0 | b.p1] AS v
MATCH (a) RETURN a.p1, size([(a)--() | 1]) AS v ORDER BY a.p1
MATCH (a {p1: 1}) RETURN [(a)-->(b) | [(b)-->(c) | c.p1]] AS v
MATCH (a {p1: 1}) UNWIND [(a)-->(b) | b] AS b RETURN b.p1
MATCH (a {p1: 1}) RETURN reduce(s = 0, x IN [(a)-->(b) | b.p1] | s + x) AS v
MATCH (a {p1: 2}) RETURN [(a)-->(b) | b.p1] AS v
OPTIONAL MATCH (x:L9) RETURN [(x)-->(b) | b.p1] AS v
MATCH (a) WITH collect(a) AS ns RETURN [n IN ns | size([(n)-->() | 1])] AS v
MATCH (a) WITH collect(a) AS ns WHERE size([n IN ns WHERE size([(n)<--() | 1]) > 0]) = 3 RETURN 1 AS v
MATCH (a {p1: 1}) RETURN [(a)-->(b) WHERE (b)-->() | b.p1] AS v
MATCH (a {p1: 1}) RETURN [(a)-->(b) WHERE toString(b.p1) | b.p1] AS v
MATCH (a) WHERE EXISTS { MATCH (a)-->(b) WHERE EXISTS { MATCH (b)-->() } } RETURN a.p1
MATCH (a), (c) WHERE a.p1 = 1 AND EXISTS { MATCH (a)-->(b) WHERE b = c } RETURN c.p1 ORDER BY c.p1
MATCH (a:L1) OPTIONAL MATCH (a)-[:T2]->(x) RETURN a.p1, EXISTS { MATCH (x)-->() } AS e ORDER BY a.p1
MATCH (a:L2) OPTIONAL MATCH (a)-[:T2]->(x) RETURN EXISTS { MATCH (x)<--() } AS e
MATCH (a)-[r]->(b) WHERE EXISTS { MATCH (a)-[r]->(b) } RETURN count(*) AS c
MATCH (a:L1) RETURN EXISTS { MATCH (a)-->() } OR size([(a)<--() | 1]) > 0 AS v ORDER BY a.p1
MATCH (a:L1) RETURN CASE WHEN a.p1 = 1 THEN EXISTS { MATCH (a)-[:T2]->() } ELSE EXISTS { MATCH (a)<-[:T1]-() } END AS v ORDER BY a.p1
MATCH (a {p1: 1}) WHERE
RETURN a.p1
RETURN w, count(*) AS c, count(t) AS n
MATCH (d {p1: 1}) SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 3) SCORE AS s RETURN d.p1, toInteger(s)
MATCH (d) SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 2) SCORE AS s RETURN d.p1, toInteger(s)
UNWIND [1, 2, 1] AS x MATCH (d {p1: x}) SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 5) SCORE AS s RETURN d.p1, toInteger(s)
MATCH (n {p1: 99}) SEARCH d IN (EMBEDDING INDEX nope FOR VECTOR $v LIMIT 3) SCORE AS s RETURN d
UNWIND range(1, 128) AS x SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 1) SCORE AS s RETURN count(*)
UNWIND range(1, 129) AS x SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 1) SCORE AS s RETURN count(*)
MATCH (r {p1: 1}) WITH r, 1 AS one SEARCH r IN (EMBEDDING INDEX rels FOR VECTOR $v LIMIT one) SCORE AS s RETURN r
MATCH ()-[r]->() SEARCH r IN (EMBEDDING INDEX rels FOR VECTOR $v LIMIT 2) SCORE AS s RETURN toInteger(s)
UNWIND ['y', 'x'] AS q SEARCH d IN (EMBEDDING INDEX docs FOR TEXT q LIMIT 1) SCORE AS s RETURN q, d.p1
MATCH (n) RETURN n[$k]
MATCH (n) RETURN n[$seven]
MATCH (n) WHERE n.x = 1 RETURN n[$k]
MATCH (n) WITH n, n.age AS age ORDER BY age WITH count(n) AS c RETURN c
Match Project Project Project
MATCH (n) WITH n, n.age AS age ORDER BY age WITH collect(n.name) AS c RETURN c
Match Project OrderBy Project Project
MATCH (n) WITH n, n.age AS age ORDER BY age WITH count(*) AS c, collect(n.name)[0] AS youngest RETURN c, youngest
MATCH (n) WITH n, n.age AS age ORDER BY age WITH count(*) AS c, CASE WHEN true THEN collect(n.name) END AS l RETURN c, l
MATCH (n) WITH n ORDER BY n.age WITH count(*) AS c, collect(n.name)[0] AS youngest RETURN c, youngest
Match Project OrderBy Project Project Project
MATCH (n) WITH n, n.age AS age ORDER BY age WITH n.name AS x RETURN x
MATCH (n) RETURN n.x AS x ORDER BY x LIMIT 10
Match Project TopK
MATCH (n) RETURN n.x AS x ORDER BY x LIMIT +10
MATCH (n) RETURN n.x AS x ORDER BY x LIMIT $seven
Match Project OrderBy Limit
MATCH (n) RETURN n.x AS x ORDER BY x LIMIT 2 + 3
MATCH (n) RETURN n.x AS x ORDER BY x SKIP 1 LIMIT 10
Match Project OrderBy Skip Limit
MATCH (n) RETURN n ORDER BY n.x LIMIT 10
Match Project OrderBy Project Limit
MATCH (a) WITH a, 1 AS one WHERE a.x > 0 RETURN a
Match Project Filter Project Project
MATCH (n) RETURN n LIMIT $n
MATCH (n) RETURN n.x AS x
MATCH (n) RETURN n.x AS x UNION MATCH (n) RETURN n.y AS x UNION MATCH (n) RETURN n.z AS x
RETURN 1
MATCH (a:B), (b:A) WHERE a.x = 1 AND b.y = 2 AND a.z = b.z RETURN a
Match a cmp:x | Filter a | Match b cmp:y | Filter b | Filter a,b | Project
MATCH (a:B) WHERE size(a.tags) > 3 RETURN a
Match a label:B | Filter
MATCH (a:A), (c:B)-->(a) RETURN a
Match c label:B | Match a bound | Project
MATCH (a)-->(b) WHERE id(b) = 42 RETURN a
Match b all | Filter b | Project
Match n all | Project
MATCH (n:A:B) RETURN n
Match n label:B | Project
MATCH (a:B), (b:A) WHERE $p = 3 RETURN a
MATCH (n:Person) RETURN n
Match n label:Person | CardinalityCheckpoint | Project
MATCH (n:Person), (m:A) RETURN n
Match m label:A | CardinalityCheckpoint | Match n label:Person | Project
WITH 1 AS x MATCH (n:Person) RETURN n
MATCH (a)-[:R]->(b), (b)-[:R]->(c), (c)-[:R]->(a) RETURN a
MATCH (a)-[:R]->(b), (c)-[:R]->(b), (c)-[:R]->(a) RETURN a
MATCH (a)-->(b), (b)-->(c), (c)-->(d) RETURN a
MATCH (a)-->(b), (b)-->(a) RETURN a
MATCH (a)-->(b), (b)-[*1..2]->(c), (c)-->(a) RETURN a
MATCH (a)-->(b), (b)-->(c), (c)-->(a), (a)-->(d) RETURN a
MATCH (a)-->(b), (b)-->(c), (c)-->(a), (x)-->(y), (y)-->(z), (z)-->(x) RETURN a
MATCH (a)-->(a), (a)-->(b), (b)-->(a) RETURN a
MATCH (m:Person) SEARCH d IN (EMBEDDING INDEX docs FOR TEXT m.name LIMIT $k) SCORE AS s RETURN d
MATCH  (n) // comment RETURN n
match (n) RETURN n
RETURN 0x10
RETURN 16
MATCH (n) HISTORY n.p FROM 0 TO 1 AS h RETURN h
RETURN 1 +
RETURN 2
MATCH (n) WHERE n.x = 1 RETURN n
RETURN $x
RETURN   $x
RETURN $x AS y
MATCH (n) RETURN n.a+1, n.b ORDER BY n.a+1
MATCH (n) RETURN n.a + 1, n.b ORDER BY n.a + 1
MATCH (n) RETURN n.a+1 ORDER BY n.b
MATCH (n) RETURN n.a +1 ORDER BY n.b
MATCH (n:Person) WHERE n.age > 3 RETURN DISTINCT n, n.name
MATCH (n)-[r]->(m) RETURN DISTINCT n
OPTIONAL MATCH (n) RETURN DISTINCT n
MATCH (n) RETURN DISTINCT n.name
MATCH (a)-[r]->(b) WHERE type(r) = 'KNOWS' OR 'LIKES' = TYPE(r) OR type(r) = 'KNOWS' RETURN a
Match Project
MATCH (a)-[r]->(b) WHERE type(r) = 'KNOWS' AND a.x = 1 RETURN a
MATCH (a)-[r:X]->(b) WHERE type(r) = 'KNOWS' RETURN a
MATCH (a)-[r*1..2]->(b) WHERE size(r) = 2 RETURN a
Match Filter Project
MATCH (a), (b) WITH a, b RETURN a, b
MATCH (a), (b) WITH a, b RETURN b, a
MATCH (a) WITH a RETURN *
MATCH (a) WITH a, a.x + 1 AS a2 RETURN a, a2
MATCH (a) WITH DISTINCT a RETURN a
MATCH (a) WITH a RETURN DISTINCT a
MATCH (n) WITH [123, n] AS pair RETURN pair[1].name AS name
MATCH (n) WITH [124, n] AS pair RETURN pair[1].name AS name
MATCH (n) WITH [123, n] AS pair RETURN pair[0].name AS name
Match Project Project
RETURN 1 AS v UNION RETURN 1 AS v UNION RETURN 2 AS v
Unwind Project OrderBy
RETURN 1 AS v UNION ALL RETURN 1 AS v
UNWIND [1, null] AS x RETURN x AS v UNION RETURN null AS v
RETURN 1 AS v UNION RETURN 'a' AS v
RETURN 1.5 AS v UNION RETURN 2.5 AS v
RETURN 1 + 1 AS v UNION RETURN 3 AS v
RETURN 1 AS v UNION ALL RETURN 2 AS v
UNWIND [3, 1, 3] AS x WITH DISTINCT x ORDER BY x LIMIT 1 RETURN x
Unwind Project OrderBy Limit Project
UNWIND [3, 1, 3] AS x WITH DISTINCT x ORDER BY x LIMIT 2 RETURN x
MATCH (n) RETURN DISTINCT n
MATCH (a), (b) MATCH (c) RETURN a UNION MATCH (d) RETURN d AS a UNION MATCH (e) RETURN e AS a
Match Match Match Project
RETURN 1 AS a UNION ALL RETURN 2 AS a
MATCH (n)
MATCH (n) WITH DISTINCT n.a AS a, n.b AS b WHERE a > 1 RETURN a
MATCH (n) RETURN n.name AS name ORDER BY name
Match Project OrderBy
MATCH (n) RETURN n.name ORDER BY n.name DESC
MATCH (n) RETURN n.name AS name ORDER BY n.age, name
Match Project OrderBy Project
WITH 1 AS a RETURN a + 1 AS x ORDER BY x * 2
RETURN (a + 1) * 2
MATCH (n) RETURN * ORDER BY n.age
MATCH (n) UNWIND [1] AS x FOR y IN [2] RETURN x
Match Unwind Unwind Project
WITH 1 AS a WITH a
WITH 1 AS a RETURN a AS x UNION WITH 2 AS b RETURN b AS x
WITH 1 AS a RETURN a AS x UNION WITH 1 AS a RETURN a AS y
RETURN 1 AS x UNION RETURN 2 AS x UNION RETURN 3 AS `"z`
RETURN 1 AS a UNION RETURN 1 AS a ORDER BY a SKIP 1 LIMIT 2
RETURN 1 AS a UNION WITH 1 AS a
MATCH (a) RETURN * UNION MATCH (a) RETURN a
WITH 1 AS a, 2 AS b RETURN a, b UNION WITH 1 AS a, 2 AS b RETURN b, a
MATCH (n) RETURN DISTINCT n.name ORDER BY n.age
MATCH (n) RETURN DISTINCT n.name ORDER BY n.name
MATCH (n) RETURN DISTINCT n.name AS x ORDER BY x
MATCH (n) RETURN DISTINCT * ORDER BY n.age
MATCH (n) RETURN n.name ORDER BY count(*)
MATCH (n) RETURN n.city AS city, count(*) AS c ORDER BY count(*)
MATCH (n) RETURN n.city AS city, count(*) AS c ORDER BY count(*) + city
MATCH (n) RETURN n.city AS city, count(*) AS c ORDER BY count(*) + n.city
MATCH (n) RETURN n.city AS city, count(*) AS c ORDER BY count(*) + n.age
MATCH (n) RETURN n.a + n.b, count(*) ORDER BY count(*) + (n.a + n.b)
MATCH (n) RETURN n.a + n.b, count(*) ORDER BY count(*) + n.a + n.b
MATCH (n) RETURN n.city AS city, count(*) AS c ORDER BY n.age
MATCH (n) RETURN n.city AS city, count(*) AS c ORDER BY n.city, c DESC
MATCH (n) WITH n.city AS city, count(*) AS c ORDER BY n.age RETURN city
RETURN [x IN x | x + y] AS r
MATCH (n) WHERE EXISTS { MATCH (n)-->(m) RETURN m } RETURN n
MATCH (m) RETURN m
MATCH (m) RETURN 1 AS a
MATCH (m) RETURN 2 AS b
MATCH (n) WHERE $e RETURN n
MATCH (n {x: $e}) RETURN n
MATCH (n) WHERE true RETURN n
RETURN 1 // comment
MATCH (n)   RETURN n
RETURN `abc
RETURN 'abc
RETURN `a
RETURN 'ÿ'
UNWIND [abcdefghijklmnopq] AS )
MATCH (abcdefghijklmnopq) ORDER BY ) RETURN 1
RETURN EXISTS { (abcdefghijklmnopq) WHERE ) }
RETURN a.b.c(1)
RETURN (1
RETURN 9223372036854775808
RETURN -9223372036854775809
RETURN n.1
RETURN n. 1
RETURN f(1,)
RETURN {'a': 1}
RETURN list[1 2]
RETURN a IS 1
RETURN (a)-->(b)
RETURN [(a)-->(b)]
MATCH (a) WHERE [(a)-->(b), 1] RETURN a
RETURN `all`(1)
RETURN CASE x END
RETURN CASE END
RETURN reduce(s = 0, x IN xs s + x)
RETURN any(x IN xs)
RETURN EXISTS { MATCH (a) RETURN a UNION MATCH (b) RETURN b }
RETURN EXISTS { (a)-->(b) RETURN b }
RETURN COUNT { MATCH (n) RETURN n }
RETURN [(a)-->(b)
MATCH (a)-(b) RETURN a
MATCH ALL (a) RETURN a
MATCH ANY ACYCLIC (a) RETURN a
MATCH (n $props) RETURN n
MATCH (a)-[r $p]->(b) RETURN a
MATCH (a)-[*2 :R]->(b) RETURN a
MATCH (n:A|B) RETURN n
RETURN 1 UNION RETURN 2 UNION ALL RETURN 3
RETURN 1 UNION
RETURN 1 UNION ;
MATCH (n) ORDER a
MATCH (e) WINDOW TUMBLING duration('PT1H') EVERY duration('PT10M') ON e.at AS w RETURN w
MATCH (e) WINDOW SLIDING 1 ON e.at AS w
MATCH (e) WINDOW TUMBLING 1 ON e.at TIME ZONE tz AS w
MATCH (n) HISTORY n FROM 1 TO 2 AS h
MATCH (n) RETURN n; MATCH (m) RETURN m
RETURN 1;;
RETURN (
MATCH p = (a:A:B {x: 1})-[r:KNOWS|:LIKES|FOLLOWS *1..3 {since: 2020}]->(b), (c)<--(d), (e)<-->(f) RETURN p
MATCH p = ANY (a) RETURN 1
RETURN 1 UNION ALL RETURN 2 UNION ALL RETURN 3
RETURN n.name  AS  x, count( * ) , *
RETURN a+1
RETURN a + 1
match (n) with distinct n return n
MATCH (e) WINDOW TUMBLING duration('P1D') ON e.at ALIGN TO date('2024-01-01') TIME ZONE 'Europe/Berlin' EMIT EMPTY AS w RETURN w
MATCH (n) HISTORY n.price FROM 1 TO 2 AS h RETURN h
MATCH (a) WHERE EXISTS { (a)-->(b) WHERE b.x = 1 } RETURN a.x AS x, [y IN a.l | y * 2]
# Identities, relationships named on any hop, relationship-type tests and a
# later MATCH walking on from the start node.
MATCH (a:L2)-[r]->(b)-[s]->(c) RETURN id(a), id(r), id(s), id(c), c.p1
MATCH (a)-[r]->(b)-[s]-(c) WHERE type(s) = 'T2' RETURN r, s
MATCH (a)-[r]-(b) WHERE TYPE(r) = 'T1' OR type(r) = 'T2' OR 'T9' = type(r) RETURN id(r) AS i, b.p1 ORDER BY b.p1, i
MATCH (a)-[r:T2]->(b) WHERE type(r) = $name OR type(r) = 'T2' RETURN id(a), id(b)
MATCH (a)-[r]->(b)-[s]->(c) WHERE r IS NOT NULL RETURN id(s)
MATCH (n:L1) WHERE n.p1 > 30 MATCH (n)<-[r:T1]-(m) RETURN id(n), id(m), r
MATCH (n) MATCH (n:L2)-->(m:L1) RETURN id(m) AS i ORDER BY m.p1 DESC LIMIT 5
MATCH (n) MATCH (n)-[r]->(n) RETURN id(n), id(r)
# Single-node label scans and filters, as the plan driver offers them to the
# dispatcher before the host's direct scans.
MATCH (p:L1) RETURN p.p1
MATCH (p:L1) RETURN p.p1 AS id
MATCH (p:L2) RETURN p
MATCH (p:L2) WHERE p.p1 > 40 RETURN count(*)
MATCH (p:L2) WHERE p.p1 > 40 RETURN p.p1
MATCH (p:L1) WHERE 40 < p.p1 RETURN count(p) AS c
MATCH (p:L1) WHERE p.p1 > 90 RETURN count(*)
MATCH (p:L1) WHERE p.p1 > 5 AND p.p3 < 30 AND p.p1 <> 20 RETURN p.p1, p.p3
MATCH (p:L1) WHERE p.p1 > 5 AND p.p3 < 30 AND p.p4 = true RETURN p.p1
MATCH (p:L1) WHERE p.p1 > 5 AND p.p3 < 30 AND p.p1 <> 20 RETURN count(*)
MATCH (p) WHERE p.p1 >= 2 AND p.p1 <= 40 AND p.p3 > 3 AND p.p3 <> 9 AND p.p1 <> 12 RETURN count(*) AS c
MATCH (p:L2) WHERE p.p1 > 100 AND p.p3 < 30 RETURN count(*)
MATCH (p) WHERE p.p5 > 1 AND p.p1 < 30 RETURN count(*)
MATCH (p:L1) WHERE p.p3 = 9 AND p.p1 > 1 RETURN p.p1, p.p3
MATCH (p:L1) WHERE p.ghost > 1 AND p.p1 > 1 RETURN count(*)
MATCH (p:L1) WHERE p.p1 > 1 AND p.p2 = 'n4' RETURN count(*)
MATCH (a:L1)-[:T1]->(b {p3: 9}) RETURN a.p1, b.p1
MATCH (a)-[:T1]->(b:L2 {p1: 12, p3: 36}) RETURN a.p1
MATCH (a)-[:T1]->(b {p5: 1}) RETURN a.p1, b.p1
MATCH (a)-[:T1]->(b {p2: 3}) RETURN count(*)
MATCH (a)-[:T1]->(b {ghost: 1}) RETURN count(*)
MATCH (a:L1 {p1: 4})-[:T1]->()-[:T2]->(c {p3: 0}) RETURN count(*)
MATCH (a)-[:T2]->(b {p1: 3})-[:T1]->(c {p4: true}) RETURN a.p1, c.p1
MATCH (p:L3) WHERE p.p1 >= 10 AND p.p1 <= 30 RETURN p.p1, p.p2
MATCH (p:L1) WHERE p.p2 STARTS WITH 'n2' AND p.p1 < 30 RETURN p.p1
MATCH (p:L1 {p1: 10}) RETURN p
MATCH (p:L1 {p1: 10, p3: 30}) RETURN p.p1
MATCH (p) WHERE p.p1 > 45 RETURN p
MATCH (p:L1:L3) RETURN p.p1
MATCH (p:Missing) RETURN p.p1
MATCH (p:L2) WHERE p.p6 > 1.0 RETURN p.p1
MATCH (p:L2) WHERE p.p5 > 1 RETURN p.p1
# Entity metadata, run as the entity and rendered.
MATCH (n) RETURN labels(n)
MATCH (n:L1) RETURN labels(n) AS l, properties(n) AS props
MATCH (n) WHERE n.p1 < 10 RETURN LABELS(n), 'p2' IN keys(n) AS has
MATCH (n) RETURN labels(n), n.p1
MATCH (a:L1)-[r:T1]->(b) RETURN properties(r), labels(b)
OPTIONAL MATCH (n:L4) RETURN labels(n), properties(n)
OPTIONAL MATCH (n:Missing) RETURN labels(n)
MATCH (n:Missing) RETURN labels(n)
MATCH (v:L2) WITH [v, 1] AS L RETURN labels(L[0])
MATCH (a:L1) OPTIONAL MATCH (a)-[r:T2]->(b) RETURN labels(b), properties(r), properties(b)
MATCH (n:L3) RETURN 'p5' IN keys(n), 'ghost' IN keys(n) AS ghost
MATCH (n:L1) RETURN labels(n) AS a, properties(n) AS a
# Writes that cannot apply, run as the read without them.
OPTIONAL MATCH (n:Missing) SET n.p1 = 1 RETURN n
OPTIONAL MATCH (n:Missing) REMOVE n.p1 RETURN n
OPTIONAL MATCH (n:Missing) SET n += {a: 1} RETURN n
OPTIONAL MATCH (n:Missing) SET n = {a: 1, b: 'x'} RETURN n AS m
OPTIONAL MATCH (n:Missing) SET n.p1 = 1 / 0 RETURN n
OPTIONAL MATCH (n:Missing) SET n:L1 RETURN n
OPTIONAL MATCH (n:L4) SET n.p9 = 1 RETURN n
MATCH (n:L1) SET n += {} RETURN n
MATCH (n) SET n += {} RETURN n
MATCH (n:L1 {p1: 4}) SET n += {} RETURN n AS m
MATCH (n:L1) SET n += {a: 1} RETURN n
# HISTORY and WINDOW over the fixture's temporal properties (tv of L1, tf a
# float series, tw declared for two labels).
MATCH (n:L1) HISTORY n.tv FROM 0 TO 100 AS h RETURN n.p1, h.time, h.value
MATCH (n:L1) HISTORY n.tv FROM 0 TO 100 AS h RETURN n, h
MATCH (n:L1) HISTORY n.tv FROM 5 TO 25 AS h RETURN n.p1 AS id, h.time AS t, h.value AS v
MATCH (x:L1) WHERE x.p1 > 20 HISTORY x.tv FROM $t0 TO $t1 AS sample RETURN x.p1, sample
MATCH (n:L1 {p1: 2}) HISTORY n.tv FROM 0 TO 100 AS h RETURN h.time, h.value
MATCH (n:L1) WHERE n.p2 STARTS WITH 'n1' HISTORY n.tv FROM 0 TO 100 AS h RETURN n.p2, h.value
MATCH (n:L1) WITH n ORDER BY n.p1 DESC LIMIT 3 HISTORY n.tv FROM 0 TO 100 AS h RETURN n.p1, h.time, h.value
MATCH (n:L1) WITH n SKIP 20 HISTORY n.tv FROM 0 TO 100 AS h RETURN n.p1, h.time
MATCH (n:L1) WITH n AS m HISTORY m.tv FROM 0 TO 100 AS h RETURN m.p1, h.value
MATCH (n:L1) HISTORY n.tv FROM 0 TO 100 AS h RETURN *
MATCH (n:L1) HISTORY n.tv FROM 0 TO 100 AS h RETURN n.p2, n.p5, n.p6, h.TIME, h.Value, h.other
MATCH (n:L1) HISTORY n.tv FROM 0 TO 100 AS h WITH n, h RETURN n.p1, h.time
MATCH (n:L1) HISTORY n.tv FROM 0 TO 100 AS h RETURN n.p1, h.time ORDER BY h.time, n.p1
MATCH (n:L1) HISTORY n.tv FROM 0 TO 100 AS h RETURN count(h), sum(h.value)
MATCH (n:L1) HISTORY n.tv FROM 0 TO 100 AS h WHERE h.value > 300 RETURN h
MATCH (n:L1) HISTORY n.tv FROM 0 TO 100 AS h RETURN h LIMIT 3
MATCH (n:L1) HISTORY n.tv FROM $lt TO 100 AS h RETURN n.p1, h.time
MATCH (n:L1) HISTORY n.tv FROM 0 TO $zt AS h RETURN n.p1, h.time
MATCH (n:L1) HISTORY n.tv FROM 0 TO n.p1 AS h RETURN n.p1, h.time
MATCH (n:L1) HISTORY n.tv FROM 100 TO 100 AS h RETURN h
MATCH (n:L1) HISTORY n.tv FROM 100 TO 5 AS h RETURN h
MATCH (n:L1) WHERE n.p1 > 1000 HISTORY n.tv FROM 100 TO 100 AS h RETURN h
MATCH (n:L1) HISTORY n.tv FROM 0 TO 9223372036854775807 AS h RETURN h.time
MATCH (n:L1) HISTORY n.ghost FROM 0 TO 100 AS h RETURN h
MATCH (n:L1) HISTORY n.p1 FROM 0 TO 100 AS h RETURN h
MATCH (n:L2) HISTORY n.tf FROM 0 TO 100 AS h RETURN h
MATCH (n:L2) HISTORY n.tw FROM 0 TO 100 AS h RETURN n.p1, h
MATCH (n:L3) HISTORY n.tw FROM 0 TO 100 AS h RETURN n.p1, h
MATCH (n:L2:L1) HISTORY n.tv FROM 0 TO 100 AS h RETURN n.p1, h.value
MATCH (n:L2) HISTORY n.tv FROM 0 TO 100 AS h RETURN h
MATCH (n) HISTORY n.tv FROM 0 TO 100 AS h RETURN h
OPTIONAL MATCH (n:L1) HISTORY n.tv FROM 0 TO 100 AS h RETURN h
MATCH (n:L1) OPTIONAL MATCH (n)-[r:T2]->(b) HISTORY n.tv FROM 0 TO 100 AS h RETURN r, h
MATCH (a:L2)-[:T1]->(b:L1) HISTORY b.tv FROM 0 TO 100 AS h RETURN a.p1, b.p1, h.time, h.value
MATCH (a:L2)-[r:T1]->(b:L1) HISTORY b.tv FROM 0 TO 100 AS h RETURN a, r, b, h
MATCH (a:L1)-[r]->(b) HISTORY a.tv FROM 0 TO 100 AS h RETURN r, b.p1, h.value
MATCH (a:L1)<-[r:T1]-(b:L1) HISTORY b.tv FROM 0 TO 100 AS h RETURN a.p1, b.p1, h.time
MATCH (a)-[:T1]->(m)-[:T1]->(b:L1) HISTORY b.tv FROM 0 TO 100 AS h RETURN a.p1, b.p1, h.time
MATCH (a)-[:T2]->(m)-[:T1]->(b:L1) HISTORY b.tv FROM 0 TO 100 AS h RETURN a.p1, m.p1, b.p1, h
MATCH (a:L1)-[:T1]->(m:L2)-[:T1]->(b:L3) HISTORY b.tv FROM 0 TO 100 AS h RETURN b.p1, h
MATCH (a:L1)-[:T1]->(m:L1)-[:T1]->(b) HISTORY b.tv FROM 0 TO 100 AS h RETURN b.p1, h
MATCH (a)-[:T1]->(m:L1)-[:T1]->(b:L1) HISTORY m.tv FROM 0 TO 100 AS h RETURN m.p1, h
MATCH (a)-[:T1]->(m)-[:T1]->(b:L1) HISTORY a.tv FROM 0 TO 100 AS h RETURN a.p1, h
MATCH (n:L1) HISTORY n.tv FROM 0 TO 50 AS h WINDOW TUMBLING 20 ON h.time AS w RETURN n.p1, w.start, w.end, h.value
MATCH (n:L1) HISTORY n.tv FROM 0 TO 50 AS h WINDOW TUMBLING 20 ON h.time AS w RETURN n.p1, w, h
MATCH (n:L1) HISTORY n.tv FROM 0 TO 50 AS h WINDOW HOPPING 20 EVERY 10 ON h.time AS w RETURN n.p1, w.start, h.time
MATCH (n:L1) HISTORY n.tv FROM 0 TO 50 AS h WINDOW HOPPING 20 EVERY 20 ON h.time AS bucket RETURN bucket, h
MATCH (n:L1) HISTORY n.tv FROM 3 TO 47 AS h WINDOW HOPPING 15 EVERY 4 ON h.time ALIGN TO 1 AS w RETURN n.p1, w, h.time
MATCH (n:L1) HISTORY n.tv FROM 3 TO 47 AS h WINDOW HOPPING 15 EVERY 4 ON h.time ALIGN TO -1000 AS w RETURN n.p1, w, h.time
MATCH (n:L1) HISTORY n.tv FROM 0 TO 50 AS h WINDOW TUMBLING 7 ON h.time ALIGN TO $lt AS w RETURN w.start, h.time
MATCH (n:L1) HISTORY n.tv FROM 0 TO 50 AS h WINDOW TUMBLING duration('PT0.00000002S') ON h.time AS w RETURN w.start, h.value
MATCH (n:L1) HISTORY n.tv FROM 0 TO 50 AS h WINDOW HOPPING DURATION('PT0.00000002S') EVERY $width ON h.time AS w RETURN w, h.value
MATCH (n:L1) HISTORY n.tv FROM 0 TO 50 AS h WINDOW TUMBLING $width ON h.TIME AS w RETURN w.end, h.time
MATCH (n:L1) HISTORY n.tv FROM 0 TO 50 AS h WINDOW TUMBLING 20 ON h.time TIME ZONE 'Europe/Berlin' AS w RETURN w, h
MATCH (n:L1) HISTORY n.tv FROM 0 TO 50 AS h WINDOW TUMBLING 20 ON h.time TIME ZONE 'UTC' AS w RETURN w.start, h
MATCH (n:L1) HISTORY n.tv FROM 0 TO 50 AS h WINDOW TUMBLING 20 ON h.time TIME ZONE 'Nowhere/City' AS w RETURN w, h
MATCH (n:L1) WHERE n.p1 > 1000 HISTORY n.tv FROM 0 TO 50 AS h WINDOW TUMBLING 20 ON h.time TIME ZONE 'Nowhere/City' AS w RETURN w, h
MATCH (n:L1) HISTORY n.tv FROM 0 TO 50 AS h WINDOW TUMBLING 20 ON h.time EMIT EMPTY AS w RETURN w, h
MATCH (n:L1) HISTORY n.tv FROM 0 TO 50 AS h WINDOW TUMBLING 20 ON n.p1 AS w RETURN w, h
MATCH (n:L1) HISTORY n.tv FROM 0 TO 50 AS h WINDOW HOPPING 10 EVERY 20 ON h.time AS w RETURN w
MATCH (n:L1) HISTORY n.tv FROM 0 TO 50 AS h WINDOW TUMBLING 0 ON h.time AS w RETURN w
MATCH (n:L1) HISTORY n.tv FROM 0 TO 50 AS h WINDOW TUMBLING duration('P1M') ON h.time AS w RETURN w
MATCH (n:L1) HISTORY n.tv FROM 0 TO 50 AS h WINDOW TUMBLING $month ON h.time AS w RETURN w
MATCH (n:L1) HISTORY n.tv FROM 0 TO 50 AS h WINDOW TUMBLING duration('bad') ON h.time AS w RETURN w
MATCH (n:L1) HISTORY n.tv FROM 0 TO 9223372036854775807 AS h WINDOW TUMBLING 1 ON h.time AS w RETURN w
MATCH (n:L1) HISTORY n.tv FROM 0 TO 50 AS h WINDOW TUMBLING 20 ON h.time AS w RETURN w.start, count(h)
MATCH (a:L2)-[:T1]->(b:L1) HISTORY b.tv FROM 0 TO 50 AS h WINDOW HOPPING 30 EVERY 10 ON h.time ALIGN TO $lt AS w RETURN a.p1, b.p1, w.start, h.value
MATCH (a)-[:T2]->(m)-[:T1]->(b:L1) HISTORY b.tv FROM 0 TO 50 AS h WINDOW TUMBLING 25 ON h.time AS w RETURN b, w, h
MATCH (n:L1) HISTORY n.tv FROM 0 TO 20 AS h RETURN labels(n), properties(n), h.value
# Typed rows over a node scan and over literal UNWIND: arithmetic, strings,
# Booleans, lists, temporal values, ordering and paging, several spellings.
MATCH (n:L1) RETURN n.p1 * 3 + 1 AS a, n.p1 % 4 AS m, -n.p3 AS neg ORDER BY a
MATCH (n) RETURN n.p1 + n.p6 AS f, n.p6 * 2 AS g ORDER BY f DESC, n.p1 SKIP 2 LIMIT 5
MATCH (n) RETURN n.p2 + '!' AS s, coalesce(n.p2, 'none') AS c ORDER BY s LIMIT 7
MATCH (n) RETURN NOT n.p4 AS b, n.p4 AND n.p1 > 10 AS both, toString(n.p4) AS t ORDER BY n.p1
MATCH (n:L2) RETURN [n.p1, n.p3] AS l, [n.p1, n.p3][1] AS second, [n.p1] + [n.p3, 2] AS joined ORDER BY n.p1 DESC
MATCH (x) WITH x ORDER BY x.p3 DESC SKIP 1 LIMIT 4 RETURN x.p1 AS id, x.p3 AS v
MATCH (n) RETURN n.p3 AS v ORDER BY v ASC
MATCH (n) RETURN n.p6 AS v ORDER BY v DESC
MATCH (n) RETURN n.p1 AS v ORDER BY n.p2 DESC, v
UNWIND [3, 1, 2, null] AS x RETURN x * 2 AS y ORDER BY y
UNWIND [1.5, -0.0, 0.0, 2.0] AS x RETURN x + 1 AS y, -x AS z ORDER BY y DESC
UNWIND ['b', 'a', null, 'ab'] AS s RETURN s + 'z' AS t ORDER BY s SKIP 1 LIMIT 2
UNWIND [true, false, null] AS b RETURN NOT b AS nb, toString(b) AS sb
UNWIND [[1, 2], [], [3, null]] AS l RETURN l[0] AS head, l[-1] AS last, l + [9] AS more
UNWIND [date('2020-01-02'), date('1999-12-31')] AS d RETURN d ORDER BY d
UNWIND [localtime('10:00'), localtime('09:30:01')] AS t RETURN t ORDER BY t DESC
UNWIND [time('10:00+01:00'), time('09:00Z')] AS t RETURN t ORDER BY t
UNWIND [localdatetime('2020-01-01T00:00:00.5'), localdatetime('2020-01-01T00:00')] AS t RETURN t ORDER BY t
UNWIND [datetime('2020-01-01T00:00[Europe/Paris]'), datetime('2019-12-31T23:00Z')] AS t RETURN t ORDER BY t
UNWIND [9223372036854775807] AS x RETURN x + 1 AS y
UNWIND [5, 0] AS x RETURN 7 % x AS y
UNWIND [3, 1, 2] AS x RETURN x
UNWIND [1, null, 3] AS x RETURN x LIMIT 2
UNWIND [1, 2, 3] AS x RETURN x SKIP 1 LIMIT 1
UNWIND [2, 1] AS x RETURN x AS y, x + 1 AS z ORDER BY y
UNWIND $list AS x RETURN x ORDER BY x DESC
UNWIND $list AS x RETURN x
UNWIND [] AS x RETURN x
UNWIND [null, null] AS x RETURN x
UNWIND [true, false, null] AS b RETURN b
UNWIND [1.5, 2.5] AS f RETURN f, f * 2 AS g
UNWIND [date('2020-01-02'), null] AS d RETURN d
UNWIND [1, 2.5] AS x RETURN x
UNWIND [1, 'a'] AS x RETURN x
UNWIND [date('bad')] AS d RETURN d
UNWIND [1, 2] AS x RETURN x * 2 AS y LIMIT 1
UNWIND [9223372036854775807, 1] AS x RETURN x + 1 AS y ORDER BY y LIMIT 1
# LIMIT 0 after an ORDER BY: no rows, whatever the label or property.
MATCH (n:L1) RETURN n.p1 AS v ORDER BY v LIMIT 0
MATCH (n:Missing) RETURN n.p2 AS v ORDER BY v DESC LIMIT 0
MATCH (n:L2) RETURN n.p5 ORDER BY n.p5 LIMIT 0
MATCH (n:L1) RETURN n.p1 AS v ORDER BY v LIMIT $p
# Variable-length paths in several spellings: bounds, directions, types,
# labels, inline maps, path functions, LIMIT and the shapes left to the host.
MATCH (a:L1 {p1: 4})-[:T1*1..3]->(b) RETURN b
MATCH (a:L1 {p1: $p})-[:T1*1..3]->(b) RETURN b
MATCH (a {p2: 'n4'})-[*2..5]->(b) RETURN b.p1
MATCH (a {p2: $name})-[*1..3]->(b) RETURN a.p1, b.p1
MATCH (a {p1: 5})-[:T1*0..]->(b) RETURN a, b
MATCH (a {p1: 2})<-[*1..2]-(b) RETURN b.p1
MATCH (a {p1: 3})-[*1..2]-(b:L2) RETURN b
MATCH (a {p1: 5})-[*1..2]-(b) RETURN b.p1
MATCH p = (a {p1: 1})-[:T2*1..2]->(b) RETURN p, length(p), nodes(p), relationships(p)
MATCH (a {p1: 1})-[r:T2*1..2]->(b) RETURN r, last(r)
MATCH (a:L1 {p1: 4})-[:T1*1..3]->(b) RETURN b LIMIT 2
MATCH (a:L1)-[:T2*1..2]->(b) RETURN a.p1, b.p1
MATCH (a {p1: 4})-[:T1*1..2]->(b)-[:T2]->(c) RETURN b, c
MATCH (a {p1: 1.0})-[:T2*1..2]->(b) RETURN b
MATCH (a {p1: 4})-[:Missing*1..3]->(b) RETURN b
MATCH (a {p1: 4})-[:T1*1..3]->(b:Missing) RETURN b
MATCH (a:L1 {p2: 'n4'})-[:T1|T2*1..3]->(b) RETURN b.p1
MATCH (a {p1: 5})-[*0..0]->(b) RETURN b
MATCH (a {p1: 5})-[:T1*1..2]->(a) RETURN a
MATCH (a {p1: 4})-[:T1*3..2]->(b) RETURN b
MATCH (a {p1: 4})-[*]->(b:L3 {p2: 'n25'}) RETURN b
MATCH (a {p1: 4})-[:T1*1..3]->(b) RETURN count(DISTINCT b)
MATCH (a:L1 {p1: 4})-[:T1*1..3]->(b) RETURN DISTINCT b
MATCH (a {p1: 4})-[:T1*1..3]->(b) WHERE b.p1 > 10 RETURN b
MATCH (a {p1: 4})-[:T1*1..3 {p1: 1}]->(b) RETURN b
MATCH (a {p1: $missing})-[:T1*1..3]->(b) RETURN b
# Grouping by string keys (null on every seventh node) and the float
# aggregates, over start, intermediate and end bindings.
MATCH (n) RETURN n.p2 AS name, count(*) AS c, sum(n.p1) AS s, avg(n.p3) AS a
MATCH (n:L1) RETURN n.p2, avg(n.p1), stdev(n.p3), variancep(n.p1)
MATCH (n) RETURN DISTINCT n.p2
MATCH (n:L2) RETURN DISTINCT n.p2 AS k
MATCH (n) WHERE n.p2 STARTS WITH 'n1' RETURN n.p2 AS k, min(n.p1) AS lo, max(n.p3) AS hi
MATCH (a:L1)-[:T1]->(b) RETURN b.p2 AS k, count(*) AS c, stdevp(a.p1) AS d
MATCH (a)-->(b)-->(c) RETURN b.p2 AS k, variance(c.p1) AS v, avg(a.p3) AS m
MATCH (a)-[r]-(b) RETURN a.p2 AS k, count(r) AS c, stdev(b.p1) AS s
MATCH (n) RETURN n.p3 AS k, avg(n.p1) AS a, stdev(n.p1) AS s, variancep(n.p1) AS vp
MATCH (a:L1)-[:T1]->(b) RETURN a.p3, avg(b.p1), stdevp(b.p3), variance(b.p1)
MATCH (a)-->(b) RETURN avg(b.p1) AS a, stdev(a.p1) AS s, stdevp(b.p3) AS sp, variance(a.p3) AS v
MATCH (n:Missing) RETURN n.p2 AS k, avg(n.p1) AS a, stdev(n.p1) AS s
MATCH (n:Missing) RETURN avg(n.p1) AS a, stdev(n.p1) AS s, variancep(n.p1) AS v
MATCH (n) RETURN n.p2 AS k, avg(n.p6) AS a
MATCH (n) RETURN n.p6 AS k, count(*) AS c, avg(n.p1) AS a
MATCH (n) RETURN n.p5 AS k, stdev(n.p1) AS s
MATCH (n) RETURN n.p2 AS k, stdev(n.p5) AS s
MATCH (n) RETURN n.ghost AS k, avg(n.p1) AS a
MATCH (n) RETURN n.p2 AS k, count(*) AS c ORDER BY k DESC LIMIT 3
MATCH (n) WITH n.p2 AS k, count(*) AS c RETURN k, c
MATCH (a)-[r]-(b) RETURN a.p3 AS k, stdev(b.p1) AS s
MATCH (a)-[r]-(b) RETURN stdev(b.p1) AS s, avg(a.p1) AS m
MATCH (a)<-[r]-(b) RETURN a.p2 AS k, stdev(b.p1) AS s
MATCH (a)-[r]-(b)-->(c) RETURN a.p2 AS k, stdev(c.p1) AS s
MATCH (a:L2)-->(b)<--(c) RETURN b.p2 AS k, variance(c.p1) AS v, avg(a.p1) AS m
# Values computed from constants: one row, no graph.
RETURN 1 + 2 AS three
RETURN 1, 2.5, 'a', true, null, [1, 'b', [2.0]], {a: 1, b: [true]}
RETURN -5 AS x, [-5] AS y, +3 AS z, -(-2.5) AS w
WITH 1 AS x RETURN x + 1 AS y
WITH 1 AS x, 2 AS y WITH x * 10 AS x, y RETURN x - y AS d, y
RETURN 7 / 2, 7 / -2, -7 / 2, 7 % -2, -7 % 2, 7.5 % 2, 2 ^ 3, 2 ^ -1, 1.0 / 0, -1.0 / 0, 0.0 / 0.0
RETURN 1 / 0
RETURN 1 % 0
RETURN 9223372036854775807 + 1
RETURN -9223372036854775807 - 2
RETURN 9223372036854775807 * 2
RETURN 9223372036854775807 + 1.0, 3 * 1.5, 3 - 0.5
RETURN 1 = 1.0, 1 <> 1.0, 1 = 1, 'a' = 'a', 'a' = 'b', 1 = 'a', null = 1, null = null, true = 1
RETURN 9007199254740993 = 9007199254740992.0, 9223372036854775807 < 9223372036854775808.0
RETURN [1, null] = [1, null], [1, null] = [2, null], [1] = [1, 2], {a: 1} = {a: 1.0}, {a: null} = {a: 1}, {a: 1} = {b: 1}
RETURN 1 < 2, 2.5 >= 2, 'a' < 'b', 'b' < 'ab', 'é' > 'z', 1 < 'a', true < false, null < 1, 0.0 / 0.0 < 1
RETURN [1, 2, 3][0], [1, 2, 3][-1], [1, 2, 3][5], [1, 2][-3], {a: 1}['a'], {a: 1}['b'], {a: 1, b: 2}.b
RETURN null[0], [1][null], {a: 1}.c
RETURN {a: 1}[1]
RETURN 1[0]
RETURN [1, 2]['a']
RETURN [1, 2, 3, 4][1..3], [1, 2, 3][..2], [1, 2, 3][1..], [1, 2, 3][-2..], [1, 2, 3][2..1], [1, 2, 3][0..10]
RETURN [1, 2, 3][null..2], [1, 2, 3][1..null]
RETURN 2 IN [1, 2], 3 IN [1, 2], 2 IN [1, null], 1 IN [1, null], null IN [1], 1 IN null, [1] IN [[1], 2]
RETURN 2 IN [1, 2, 3][1..2], 1 IN [1, 2, 3][1..2]
RETURN [1, 2] + [3], [1] + 2, 0 + [1], [1, 2] + null, [] + [], [[1]] + [[2]]
RETURN 'a' + 'b', 'a' + 1, 1 + 'a'
RETURN toInteger('12'), toInteger(' 12 '), toInteger('-3'), toInteger('+4'), toInteger(2.9), toInteger(-2.9), toInteger(true), toInteger(null), toInteger(1e30)
RETURN toInteger('12.9e1'), toInteger('1e400'), toInteger('abc')
RETURN toFloat('1.5'), toFloat('2.5'), toFloat('12'), toFloat('-0'), toFloat(3), toFloat(null), toFloat('x')
RETURN toFloat(1.25), toFloat(' 7 ')
RETURN toString(-42), toString(true), toString('s'), toString(null), toString(1 < 2), toString(1.5)
RETURN abs(-5), abs(-0), sqrt(2.25)
RETURN keys({b: 1, a: 2}), keys(null), properties({a: 1}), properties(null)
RETURN {b: 1, a: 2} AS m, {a: 1, a: 2} AS dup
RETURN [x IN [1, 2, 3] | x * 2] AS doubled, [x IN [] | x * 2] AS none, [x IN null | x * 2] AS nil
RETURN [x IN [1, 2, 3] | x * 2 + 1] AS two, [x IN [1, 2] | x] AS same
RETURN CASE 2 WHEN 1 THEN 'one' WHEN 2 THEN 'two' ELSE 'many' END AS c
RETURN CASE 5 WHEN 1 THEN 'one' WHEN 2 THEN 'two' END AS c, CASE 1 WHEN 1 THEN 'a' WHEN 1.0 THEN 'b' END AS d
RETURN CASE 'x' WHEN 'x' THEN [1] ELSE {a: 1} END AS c
RETURN $p + 1 AS q, $name AS n, [$p, $name] AS l, $missing AS m
RETURN $p * $p AS sq, $p > 10 AS big, toString($p) AS s
WITH [1, 2] AS a RETURN a + a AS b, a[1] AS c, 2 IN a AS d
WITH toInteger('7') AS x RETURN [x]
WITH toInteger('7') AS x RETURN x + 1 AS y
RETURN 1 AS a, 2 AS a
RETURN DISTINCT 1 + 1
UNWIND [1, 2] AS x RETURN x + 1
RETURN 1 + 1 AS x ORDER BY x
RETURN 1 + 1 AS x SKIP 0 LIMIT 1
RETURN -9223372036854775807 - 1 AS min, -(-9223372036854775807 - 1)
RETURN 2.0 ^ 0.5, 10 % 3.5, -0.0, -(0.0), 1.5e300 * 1.5e300
RETURN [[[[1]]]][0][0][0][0], [[1, 2], [3]][1][0]
RETURN {a: {b: [1, {c: 'deep'}]}}.a.b[1].c
RETURN 'αβγ' < 'αβδ', 'z' < 'é', '' < 'a', 'Z' < 'a'
RETURN null + 1, 1 - null, null * null, null / 2, -null, +null
RETURN +'a'
RETURN -'a'
RETURN true + 1
RETURN [1, 2] < [1, 3]
RETURN 1 IN 1
RETURN [1, 2, 3]['x'..2]
RETURN toFloat('1.5'), toFloat('2.5'), toFloat('12'), toFloat('-0'), toFloat(3), toFloat(null), toFloat(2.5)
RETURN toInteger('12'), toInteger('-3'), toInteger('+4'), toInteger(2.9), toInteger(-2.9), toInteger(true), toInteger(null), toInteger(1e30)
RETURN toString(-42), toString(true), toString('s'), toString(null), toString(1 < 2), toString(null = 1)
RETURN abs(-5), abs(-0), -9223372036854775807 - 1 AS min
RETURN $p + 1 AS q, $name AS n, [$p, $name] AS l, {k: $p} AS m
RETURN [1, 2, 3][1], [1, 2, 3][3], [1, 2, 3][$p], {a: 1}[$name]
WITH 2 AS i RETURN [10, 20, 30][i] AS x, [10, 20][i] AS y
RETURN [x IN [1, 2, 3] | x < 2] AS flags, [x IN ['a', 'b'] | x = 'a'] AS eq
RETURN CASE $p WHEN 12 THEN 'twelve' ELSE 'other' END AS c, CASE $name WHEN 'n5' THEN 1 END AS d
# CASE runs only the alternative it picks: both forms, nesting, computed
# values, and errors of alternatives never reached.
RETURN CASE WHEN 1 > 2 THEN 'a' WHEN 2 > 1 THEN 'b' END AS c, CASE WHEN null THEN 1 ELSE 2 END AS d
RETURN CASE 1 WHEN null THEN 2 ELSE 3 END AS c, CASE null WHEN null THEN 'n' END AS d
RETURN CASE $p WHEN 12 THEN $p * 2 ELSE $p - 1 END AS c, CASE $p WHEN 13 THEN $p * 2 ELSE $p - 1 END AS d
RETURN CASE WHEN true THEN 1 ELSE 1 / 0 END AS c, CASE 1 WHEN 1 THEN 'x' WHEN 1 / 0 THEN 'y' END AS d
RETURN CASE WHEN false THEN 1 ELSE 1 / 0 END AS c
RETURN CASE 2 WHEN 1 / 0 THEN 'x' END AS c
RETURN CASE WHEN 1 THEN 2 END AS c
RETURN CASE WHEN 'a' < 1 THEN 2 WHEN 9223372036854775807 + 1 > 0 THEN 3 END AS c
RETURN CASE WHEN true THEN CASE 2 WHEN 2 THEN 'in' END END AS c
WITH CASE $p WHEN 12 THEN [1, 2] ELSE [3] END AS xs RETURN xs + [0] AS ys, 2 IN xs AS has, xs[0] AS first
RETURN CASE [1, 2] WHEN [1, 2.0] THEN 'same' END AS c, CASE 'x' WHEN toString(1) THEN 1 WHEN 'x' THEN 2 END AS d
RETURN toString(CASE WHEN 1 < 2 THEN 1 < 2 END) AS s, CASE WHEN 1 < 2 THEN 1 < 2 END = true AS t
# Boolean programs: three-valued AND, OR, XOR and NOT over constants, with
# comparisons, IN, IS NULL, list predicates, sizes and map properties,
# through WITH and WHERE; type errors and shapes left to the host.
RETURN true AND null AS a, false AND null AS b, true OR null AS c, false OR null AS d, true XOR null AS e, NOT null AS f
RETURN NOT $p > 10 AS a, ($p > 10) XOR true AS b, null IS NULL AND 1 IS NOT NULL AS c, {a: 1}.b IS NULL OR false AS d
RETURN 1 = 1.0 AND 'a' < 'b' AS a, 1 < 'a' OR false AS b, 'é' > 'z' AND 'Z' < 'a' AS c, 'αβγ' < 'αβδ' AND true AS d
RETURN null IN [] OR false AS a, null IN [1] OR false AS b, 2 IN [1, null] OR false AS c, 1 IN null OR false AS d, [1, null] = [1, null] OR false AS e
RETURN all(x IN [] WHERE x) AND true AS a, none(x IN [1, 2] WHERE x > 1) OR false AS b, single(x IN [1, 2, 3] WHERE x > 2) AND true AS c, any(x IN [1, null] WHERE x = 2) OR false AS d
RETURN size([1, 2]) = 2 AND true AS a, 3 > size({a: 1}) AND true AS b, {a: 1}.a = 1 AND true AS c, $p + 1 = 13 AND $p % 5 = 2 AS d, abs(-3) > 2 AND true AS e
WITH 1 < 2 AS a, [true, null] AS xs RETURN a AND any(x IN xs WHERE x) AS b, NOT a AS c, (1 < 2) = (2 < 1) AS d, (1 < 2) IN [false, null] OR false AS e
WITH $p AS x WHERE x > 10 RETURN x > 11 AND true AS y
WITH $p AS x WHERE x > 20 RETURN x > 11 AND true AS y
WITH $p AS x WHERE x > 10 AND null RETURN true AND true AS y
RETURN 9223372036854775807 + 1 > 0 OR true AS a
RETURN 1 AND true AS a
RETURN true AND $missing AS a
RETURN -(-3) < 4 AND true AS a, [1] < [2] AND true AS b
# Range programs: range() over integer constants, with the host's errors.
RETURN range(1, 10, 3) AS r
RETURN range(10, 1, -3) AS r
RETURN range(5, 1) AS r
RETURN range($p, 20, +4) AS r
RETURN range(0, 10, 0) AS r
RETURN range(0, 1.5) AS r
RETURN range(0, 'x', 0) AS r
RETURN range(1, 100000) AS r
RETURN range($p, $p + 1) AS r
RETURN range(null, 3) AS r
RETURN range(1, 3, null) AS r
RETURN range(1, -null) AS r
# Typed rows: ORDER BY ... LIMIT reads the other items on the kept rows
# only, and a failure is the first failing row's first failing item.
MATCH (n:L1) RETURN n.p1 % 0 AS c ORDER BY c LIMIT 0
UNWIND [9223372036854775807] AS x RETURN x * 2 AS c ORDER BY c LIMIT 0
MATCH (n) RETURN n.p1 AS a, n.p1 * 4611686018427387904 AS b ORDER BY a LIMIT 1
MATCH (n) RETURN n.p1 AS a, n.p1 * 4611686018427387904 AS b ORDER BY a DESC LIMIT 1
MATCH (n) RETURN n.p1 AS a, n.p1 * 4611686018427387904 AS b ORDER BY a SKIP 1 LIMIT 1
MATCH (n) RETURN n.p1 + 9223372036854775800 AS a, n.p1 % 0 AS b ORDER BY a
MATCH (n) RETURN n.p1 + 9223372036854775800 AS a, n.p1 % 0 AS b
MATCH (n) RETURN n.p1 % 0 AS b, n.p1 + 9223372036854775800 AS a ORDER BY a LIMIT 1
MATCH (n) WHERE false RETURN n.p1 % 0 AS c ORDER BY c SKIP 1
# A missing operand joined with a list: the host puts the null into the
# list, also where every row's operand is missing.
MATCH (n) RETURN n.p3 + [2] AS c
MATCH (n) RETURN [2] + n.p3 AS c
MATCH (n) WHERE n.p3 IS NULL RETURN n.p3 + [2] AS c
WITH 1 AS x LET y = x + 1 RETURN x, y
RETURN 1 IN [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95, 96, 97, 98, 99, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127, 128, 129] AS hit, 200 IN [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95, 96, 97, 98, 99, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127, 128, 129] AS miss
RETURN [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69][2..] AS tail, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69][1..] AS tail2
# Counts over variable-length paths, and integer start maps over float and
# mixed columns.
MATCH (a:L1)-[:T2*1..2]->(b) RETURN count(DISTINCT a) AS starts
MATCH (a:L1 {p1: 4})-[:T1*1..3]->(b) RETURN count(*) AS paths
MATCH p = (a {p1: 5})-[*1..2]-(b) RETURN count(p)
MATCH (a {p1: 4})-[:Missing*1..3]->(b) RETURN count(DISTINCT b)
MATCH (a {p1: 4})-[:T1*1..3]->(b) RETURN count(DISTINCT b) LIMIT 0
MATCH (a {p6: 0})-[*1..2]->(b) RETURN a, b
MATCH (a {p5: 1})-[*1..2]->(b) RETURN a.p1, b.p1
# Path selectors and modes over trails, unbounded steps, and trails grouped
# by length.
MATCH p = ANY SHORTEST (a:L1)-[:T1*]->(b:L2) RETURN p
MATCH p = ALL SHORTEST (a {p1: 4})-[*1..4]-(b) RETURN b.p1, length(p)
MATCH p = SHORTEST 2 GROUPS (a {p1: 1})-[*1..6]->(b) RETURN p
MATCH p = SHORTEST 3 (a:L3)-[*]->(b:L1) RETURN count(*) AS n
MATCH p = ANY (a {p1: 2})-[*1..5]->(b) RETURN b LIMIT 3
MATCH p = ACYCLIC (a:L3)-[*]->(b) RETURN count(*)
MATCH p = ACYCLIC (a {p1: 5})-[*0..]->(b) RETURN p, nodes(p)
MATCH p = REPEATABLE ELEMENTS (a {p1: 5})-[*1..3]->(b) RETURN p
MATCH (a {p1: 10})-[*]->(b) RETURN b.p1
MATCH p = (a)-[*]->(b) RETURN collect(nodes(p)) AS x, length(p) AS y ORDER BY y
MATCH p = (a:L2 {p2: 'n6'})-[*1..]->(b) RETURN length(p) AS y, collect(nodes(p)) AS x ORDER BY y DESC LIMIT 3
MATCH p = (a:L1)-[:T1*]->(m) RETURN m, avg(length(p)) AS mean
MATCH p = (a)-[*]->(m:L3) RETURN avg(length(p)), m
# Segmented aggregation: aggregations the group form declines, over rows a
# plain pipeline yields (string, float, Boolean, mixed and node keys,
# several keys, DISTINCT, collect, min and max of any type, sums and means).
MATCH (n:L1) RETURN n.p2, count(*)
MATCH (n) RETURN n.p2 AS name, count(*) AS c, sum(n.p1) AS s
MATCH (n) RETURN n.p4 AS b, count(*) AS c, sum(n.p1) AS s, max(n.p3) AS m
MATCH (n) RETURN n.p6, count(*)
MATCH (n) RETURN n.p6, n.p4, count(*), collect(n.p1)
MATCH (n) RETURN n.p5, count(*), collect(n.p1)
MATCH (n) RETURN count(DISTINCT n.p5), count(DISTINCT n.p6), count(DISTINCT n.p3), count(n.p2)
MATCH (n) RETURN collect(DISTINCT n.p5) AS values
MATCH (n:L2) RETURN min(n.p5), max(n.p5), min(n.p2), max(n.p6), min(n.p6)
MATCH (n) RETURN avg(n.p1), avg(n.p6), sum(n.p6), avg(n.p3)
MATCH (n) RETURN n.p4, avg(n.p3), avg(n.p1)
MATCH (n) RETURN n.p4, n.p2 IS NULL AS missing, count(*)
MATCH (n) WHERE n.p1 > 20 RETURN n.p2, count(DISTINCT n.p4)
MATCH (n) RETURN sum(n.p5)
MATCH (n) RETURN avg(n.p2)
MATCH (n:L3) RETURN n.p5 AS v, min(n.p6), max(n.p2), collect(n.p6)
MATCH (a:L1)-[:T1]->(b) RETURN a.p4, count(b), collect(b.p1)
MATCH (a)-[:T1]->(b) RETURN b, count(a)
MATCH (a)-[r:T2]->(b) RETURN a.p2, count(r), count(DISTINCT b)
MATCH (a:L2)-[:T1]->(b) RETURN b.p4 AS flag, collect(DISTINCT a.p2) AS names, min(b.p2) AS first
MATCH (n:L1) WHERE n.p1 < 0 RETURN n.p2, count(*)
MATCH (n:L1) WHERE n.p1 < 0 RETURN count(DISTINCT n.p2), collect(n.p2), avg(n.p6)
# Typed row programs over node scans: typed property loads with expressions,
# integer filters and inline maps, ORDER BY over every column kind the
# fixture holds (NaN and signed zeros included), SKIP and LIMIT, the errors
# a row raises, and shapes left to the host.
MATCH (n:L1) RETURN n.p4, n.p6
MATCH (n:L1) RETURN n.p1 + 1 AS next
MATCH (n) RETURN 1 + n.p3 AS k
MATCH (n:L2) WHERE n.p1 > 10 RETURN n.p6, n.p4
MATCH (n:L2) WHERE 20 >= n.p3 RETURN n.p4
MATCH (n {p2: 'n4'}) RETURN n.p4, n.p6
MATCH (n:L1 {p1: 4}) RETURN n.p1 + 10 AS k
MATCH (n) WHERE false RETURN n.p1 + 1 AS k
MATCH (n) RETURN n.p1 + 1 AS k LIMIT 3
MATCH (n) RETURN n.p6 AS f ORDER BY f
MATCH (n) RETURN n.p6 AS f ORDER BY f DESC
MATCH (n) RETURN n.p6 AS f, n.p1 ORDER BY f LIMIT 10
MATCH (n) RETURN n.p6 * 2 AS d ORDER BY d
MATCH (n:L1) RETURN n.p6 - 1.5 AS x ORDER BY x
MATCH (n:L3) RETURN n.p6 + n.p1 AS s ORDER BY s DESC
MATCH (n) RETURN -n.p6 AS x ORDER BY x
MATCH (n:L1) RETURN n.p2 + '!' AS s ORDER BY s DESC LIMIT 6
MATCH (n) RETURN n.p2 AS s ORDER BY s SKIP 3 LIMIT 5
MATCH (n) WHERE n.p1 < 10 RETURN n.p2 AS s ORDER BY s
MATCH (n) RETURN coalesce(n.p2, n.p2) AS c ORDER BY c DESC LIMIT 4
MATCH (n) RETURN toString(n.p4) AS t ORDER BY t, n.p1
MATCH (n) RETURN toString(n.p4) AS t
MATCH (n) RETURN NOT n.p4 AS f, n.p4 AND true AS g
MATCH (n) RETURN [n.p1, n.p3] AS l ORDER BY l LIMIT 5
MATCH (n) RETURN [n.p1, n.p3][1] AS x ORDER BY x DESC
MATCH (n) RETURN [n.p1] + [n.p3, 2] AS l
MATCH (n) RETURN [n.p3, n.p1][-1] AS x ORDER BY x LIMIT 3
MATCH (n) RETURN n.p3 % 7 AS m ORDER BY m, n.p1
MATCH (n) RETURN n.p1 % 0 AS m ORDER BY m
MATCH (n) RETURN -n.p3 AS neg ORDER BY neg LIMIT 4
MATCH (n) RETURN n.p1 * 9223372036854775807 AS big ORDER BY big
MATCH (n) RETURN n.p1 AS a, n.p4 AS b ORDER BY b, a DESC SKIP 2 LIMIT 9
MATCH (n) RETURN n.p1 AS a ORDER BY a SKIP 40 LIMIT 20
MATCH (n) RETURN n.ghost IS NULL AS g, n IS NOT NULL AS present, n.p1 AS k ORDER BY k LIMIT 3
MATCH (n:L2) RETURN n.p1 AS k ORDER BY k DESC LIMIT $p
MATCH (n) RETURN n.p4 AS b, n.p6 AS f ORDER BY b DESC, f
MATCH (n) RETURN n.p1 * 2 AS a, n.p1 * 2 AS a2 ORDER BY a LIMIT 4
MATCH (n) RETURN n.p5 AS m ORDER BY m
MATCH (n:Missing) RETURN n.p1 + 1 AS k
MATCH (n) RETURN n.p3 + 0.5 AS h ORDER BY h DESC LIMIT 7
# Pattern predicates over every node: one-hop, variable-length and two-hop
# patterns from the node, EXISTS of one hop, NOT, AND and OR, unknown types,
# and the forms left to the host.
MATCH (n) WHERE (n)-[:T1]->() RETURN n
MATCH (n) WHERE (n)<-[:T2]-() RETURN n
MATCH (n) WHERE (n)--() RETURN n
MATCH (n) WHERE NOT (n)-->() RETURN n
MATCH (n) WHERE (n)-[:T1]->() AND ((n)<-[:T2]-() OR NOT (n)--()) RETURN n
MATCH (n) WHERE (n)-[:T1|Missing]->() RETURN n
MATCH (n) WHERE (n)-[:Missing]->() RETURN n
MATCH (n) WHERE NOT (n)-[:Missing]-() RETURN n
MATCH (n) WHERE (n)-[*1..]->() RETURN n
MATCH (n) WHERE (n)<-[:T1*1..]-() RETURN n
MATCH (n) WHERE (n)-[:T1*2..2]-() RETURN n
MATCH (n) WHERE (n)<-[*2..2]-() RETURN n
MATCH (n) WHERE (n)-[*2..2]->() OR (n)-[:T2]-() RETURN n
MATCH (n) WHERE EXISTS { MATCH (n)-[:T1]->() } RETURN n
MATCH (n) WHERE EXISTS { MATCH (n)<--() RETURN true } RETURN n
MATCH (n) WHERE NOT EXISTS { MATCH (n)-[:T2]-() } RETURN n AS n
MATCH (n) WHERE (n)-[*1..3]->() RETURN n
MATCH (n) WHERE (n)-[:T1]->(:L1) RETURN n
MATCH (n:L1) WHERE (n)-[:T1]->() RETURN n
MATCH (n) WHERE (n)-[:T1]->() RETURN n.p1
MATCH (n) WHERE (n)-[*]-() AND NOT (n)-[:T3]->() RETURN n
MATCH (n), (m) WHERE (n)-[*1..]-(m) RETURN n, m
MATCH (n:L3), (m) WHERE (n)-[:T2*1..]->(m) RETURN n.p1, m.p1
MATCH (n), (m:L2) WHERE (n)-[:T1*1..3]-(m) RETURN n.p1, m.p1
MATCH (n) WHERE (n)-[:T1*]-(n) RETURN n.p1
MATCH (n) WHERE EXISTS { MATCH (n)-->(m) WHERE m.p1 = n.p1 } RETURN n
MATCH (n) WHERE EXISTS { MATCH (n)-[:T1]-(m) WHERE n.p3 = m.p3 } RETURN n
MATCH (n) WHERE NOT EXISTS { (n)<--(m) WHERE m.p3 = n.p1 } RETURN n
MATCH (n) WHERE EXISTS { MATCH (n)-[:T2]->(m) WHERE m.p3 = n.p3 + 3 } RETURN n
MATCH (n) WHERE EXISTS { MATCH (n)-->(m) WHERE (n)<-[:T2]-() AND NOT EXISTS { MATCH (n)-[:T1]->() WHERE (n)<--() } } RETURN n
MATCH (n) WHERE EXISTS { MATCH (n)-->(m) WHERE EXISTS { MATCH (n)<--(m) WHERE m.p1 = n.p1 } } RETURN n
MATCH (n) WHERE EXISTS { MATCH (n)-->(m) WHERE m.p5 = n.p5 } RETURN n
MATCH (n) WHERE EXISTS { MATCH (n)-->(m) WHERE m.p1 = n.p6 } RETURN n
MATCH (n) WHERE EXISTS { MATCH (n)-->(m) WHERE m.ghost = n.p1 } RETURN n
MATCH (n) WHERE COUNT { MATCH (n)-->() } > 1 RETURN n
# Pattern counts per labelled node: outgoing sizes and the undirected
# test above zero, unknown labels and types, and shapes left to the host.
MATCH (n:L1) RETURN size([(n)-->() | 1])
MATCH (n:L1) RETURN size([(n)-[:T2]->() | 1]) AS c
MATCH (n:L2) RETURN size([(n)-[:T1|Missing]->() | 1]) AS c
MATCH (n:L2) RETURN size([(n)-[:Missing]->() | 1]) AS c
MATCH (n:Missing) RETURN size([(n)-->() | 1]) AS c
MATCH (n:L3) RETURN n, size([(n)--() | 1]) > 0 AS linked
MATCH (n:L1) RETURN n, size([(n)--() | 1]) > 0
MATCH (n:L1) RETURN size([(n)<--() | 1]) AS c
MATCH (n:L1) RETURN n AS c, size([(n)--() | 1]) > 0 AS c
# Temporal value programs: constructors, truncation, comparisons, toString
# and durations between values, and the host's errors on bad arguments.
RETURN date('2024-05-17') AS d, date(null) AS n
RETURN date() AS a, localtime() AS b, time() AS c, localdatetime() AS d, datetime() AS e
RETURN datetime('2024-03-31T02:30[Europe/Paris]') AS d, datetime('2024-01-01T10:00+01:00') AS o
RETURN datetime({year: 2024, month: 3, day: 10, hour: 2, minute: 30, timezone: 'Europe/Paris'}) AS d
RETURN duration('P1Y2M3DT4H5M6.5S') AS a, duration({days: 1, hours: -2}) AS b
WITH date('2024-01-01') AS d RETURN datetime({date: d, hour: 5, timezone: 'Asia/Tokyo'}) AS x
RETURN duration.between(date('2024-01-31'), date('2024-03-01')) AS d
RETURN duration.inMonths(date('2024-01-31'), date('2024-03-01')).months AS m
RETURN toString(datetime('2024-01-01T00:00[Europe/Berlin]')) AS s, date(toString(date('2024-03-01'))) AS d
RETURN date('2024-01-01') < date('2024-01-02') AS lt, duration('P1D') = duration('PT24H') AS same
RETURN date.truncate('month', date('2024-05-17')) AS m, datetime.truncate('day', datetime('2021-03-28T12:00[Europe/Paris]')) AS d
RETURN localtime.truncate('millisecond', localtime('12:00:00.123456789'), {nanosecond: 5}) AS t
RETURN datetime.fromepochmillis(1000) AS a, datetime.fromepoch(5, 7) AS b
RETURN date('2024-02-30') AS d
RETURN duration('bad') AS d
RETURN date({yaer: 2024}) AS d
RETURN date.truncate('hour', date('2024-05-17')) AS d
RETURN date($name) AS d
# Quantifier programs: list predicates and comprehensions over constants,
# parameters, ranges and UNWIND, with the host's equality, ordering, null
# logic and arithmetic, and the errors and forms left to the host.
RETURN any(x IN [1, 2, 3] WHERE x > 2) AS a, all(x IN [1, 2, 3] WHERE x > 0) AS b, none(x IN [1, 2] WHERE x = 3) AS c, single(x IN [1, 2, 2] WHERE x = 2) AS d
RETURN any(x IN [1, null] WHERE x = 2) AS a, all(x IN [null, 1] WHERE x > 0) AS b, single(x IN [1, null] WHERE x = 1) AS c, none(x IN null WHERE x) AS d, all(x IN [] WHERE x) AS e
RETURN any(x IN [1.0, 2.5] WHERE x = 1) AS a, any(x IN [0.0] WHERE x = -0.0) AS b, [x IN [1, 2.0, 0.0 / 0.0] WHERE x = 2 | x] AS c
RETURN [x IN [0.0 / 0.0, 1, 2.5, 9007199254740993] | [x < 1, x <= 1, x >= 1, x = x, x <> x, x > 9007199254740992.0]] AS order
RETURN [x IN [1, 2, 3, 4] WHERE x % 2 = 0 | x * 10] AS evens, [x IN ['a', 'bcé'] | size(x)] AS sizes, [x IN [[1, 2], [], [3]] | head(x)] AS heads
RETURN [x IN [[1, 2], [3]] | tail(x) + reverse(x)] AS lists, [x IN [1, 2] | coalesce(null, x, 0)] AS c, [x IN [1] | [x] + null] AS n
RETURN [x IN [1, 2, 3] | CASE WHEN x > 1 THEN 'big' ELSE 'small' END] AS a, [x IN [1, 2] | CASE x WHEN 1.0 THEN 'one' END] AS b
RETURN [x IN [{a: 1}, {a: 2, b: 3}, null] | x.a] AS a, [x IN [1, 2] | {k: x, j: [x]}] AS maps
RETURN [x IN [1, 2] | [y IN [10, 20] WHERE y > x * 10 | x + y]] AS nested, [x IN [1, 2] | [x IN [x, x + 1] | x * 2]] AS shadow
RETURN [x IN [5, 0] | 10 / x] AS a
RETURN [x IN [5.0, 0.0, -0.0] | 10 / x] AS a, [x IN [5, 0] | 10.0 % x] AS b, [x IN [7, -7] | x % -1] AS c, [x IN [-7] | x / 2] AS d
RETURN [x IN [9223372036854775807] | x + 1] AS overflow
RETURN [x IN [1, 'a'] | x + 1] AS mixed
RETURN [x IN ['a', 'b'] | x + 'c'] AS texts, [x IN [1, 2] WHERE x IS NOT NULL AND NOT x = 2 | -x] AS n, [x IN [0.0] | -x] AS z
RETURN [x IN ['abc', 'xbz'] | [x STARTS WITH 'a', x ENDS WITH 'z', x CONTAINS 'b', x < 'b']] AS t
RETURN [x IN [true, false, null] | [x AND true, x OR false, x XOR true, NOT x]] AS logic
RETURN any(x IN [1, 'a'] WHERE x)
RETURN [x IN 1 | x]
RETURN [x IN [[1], [2]] WHERE x = [1]] AS lists
RETURN [x IN ['ab', 'cd'] | reverse(x)] AS r
RETURN [x IN [1, 2] | x IN [1]] AS membership
RETURN [x IN $list WHERE x > 2] AS big, all(x IN $list WHERE x IS NULL OR x > 1) AS every, [x IN $list | x * $p] AS scaled
RETURN [x IN $missing | x] AS m
UNWIND [1, 2, 3] AS x WITH x, [y IN [x, x * 2] WHERE y > 2] AS ys RETURN x, ys
UNWIND range(1, 5) AS x WITH x WHERE any(y IN [x, x + 1] WHERE y % 3 = 0) RETURN x
UNWIND range(1, 100) AS x WITH x WHERE single(y IN [x % 2, x % 3, x % 5] WHERE y = 0) RETURN count(*)
UNWIND range(10, 1) AS x WITH x WHERE any(y IN [x] WHERE y > 0) RETURN count(*)
UNWIND range(1, 10, 0) AS x RETURN [y IN [x] | y] AS z
UNWIND range(1, 10, 4) AS x RETURN x, [y IN range(1, x) | y] AS z
# Expressions over range rows without a list form: arithmetic, CASE,
# comparisons, filters and counts, with the host's errors and column types.
UNWIND range(1, 20) AS x RETURN x * 2 + 1 AS y
UNWIND range(1, 30) AS x RETURN CASE x % 3 WHEN 0 THEN 'a' WHEN 1 THEN 'b' ELSE 'c' END AS c
UNWIND range(1, 12) AS x RETURN CASE WHEN x < 5 THEN x WHEN x < 9 THEN 'mid' END AS mixed
UNWIND range(1, 20) AS x RETURN x > 10 AS a, x % 7 = 3 AS b, x <> 10 AS c, x = 4.0 AS d
UNWIND range(1, 50) AS x WITH x WHERE x % 7 = 3 RETURN x * 2 AS y
UNWIND range(1, 50) AS x WITH x WHERE x % 7 = 3 RETURN count(*) AS n
UNWIND range(1, 0) AS x RETURN x + 1 AS y
UNWIND range(1, 0) AS x WITH x WHERE x > 0 RETURN count(*) AS n
UNWIND range(10, -10, -3) AS x RETURN x / 2 AS q, x % 3 AS m, -x AS neg, x / 2.0 AS f
UNWIND range(1, 5) AS x RETURN x / (x - 3) AS q
UNWIND range(1, 5) AS x RETURN x % (x - 3) AS q
UNWIND range(9223372036854775800, 9223372036854775807) AS x RETURN x + 1 AS y
UNWIND range(-9223372036854775807, -9223372036854775800) AS x RETURN x * 2 AS y
UNWIND range(1, 5) AS x RETURN CASE WHEN x > 2 THEN null ELSE x END AS n, x IS NULL AS z, coalesce(null, x) AS c
UNWIND range(1, 5) AS x WITH x * 10 AS y, x WHERE y > 20 RETURN y, x
UNWIND range(1, 5) AS x WITH x AS y RETURN y, y * y AS sq
UNWIND range(1, 5) AS x RETURN x AND true AS b
UNWIND range(1, 5) AS x WITH x WHERE x RETURN x
UNWIND range(1, 5) AS x RETURN x + 'a' AS s
UNWIND range(1, 5) AS x RETURN x + 0.5 AS f, x * 1.5 AS g, x = x * 1.0 AS same, x / 0.0 AS inf
UNWIND range(1, 5) AS x RETURN {k: x, l: [x, x * 2]} AS m, [x, null] AS l
UNWIND range(1, 5) AS x RETURN x > 2 AND x < 5 OR x = 1 AS p, NOT x > 3 AS q, x > 2 XOR x > 4 AS r
UNWIND range($p, 20, 4) AS x WITH x WHERE x > $p RETURN x - $p AS d
UNWIND range(-3, 3) AS x RETURN toString(x) AS s, toString(x > 0) AS b, toString(null) AS n
UNWIND range(1, 3) AS x RETURN toString(x * 0.5) AS s
UNWIND range(1, 3) AS x RETURN toString([x]) AS s
RETURN [x IN [1, true, 'a', null, -0] | toString(x)] AS xs
UNWIND range(1, 100000) AS x RETURN sum(x * 2 + 1) AS s, count(*) AS c, max(x % 1000) AS m
UNWIND range(1, 70000) AS x WITH x WHERE x % 7 = 3 RETURN count(*) AS n
UNWIND range(1, 70000) AS x WITH x WHERE x % 9999 = 0 RETURN x, x * x AS sq, CASE WHEN x > 35000 THEN 'hi' ELSE 'lo' END AS h
UNWIND [[1, 2], null, []] AS xs UNWIND xs AS x RETURN x, [y IN xs | y + x] AS s
WITH [1, 2, 3] AS xs RETURN [x IN xs WHERE x > 1] AS big, size([x IN xs WHERE x > 1]) AS n
WITH [1, 2, 3] AS xs WITH xs, [x IN xs | x * 2] AS ys WHERE any(y IN ys WHERE y > 5) RETURN xs, ys
RETURN reduce(s = 0, x IN [1, 2, 3] | s + x) AS total, [x IN [1, 2] | x] AS xs
# Temporal arithmetic per node (lead a duration of L3) and over constants,
# with the host's errors on rows it refuses.
MATCH (n:L1:L3) RETURN date('2024-01-31') + n.lead AS due
MATCH (n:L1:L3) RETURN n.lead * 2 AS twice, n.lead / 2 AS half, n.lead * -1.5 AS f
MATCH (n:L1:L3) RETURN datetime('2024-03-30T02:30+01:00[Europe/Paris]') + n.lead AS t
MATCH (n:L1:L3) RETURN localtime('23:00') - n.lead AS t
MATCH (n:L1:L3) RETURN time('10:00+02:00') + n.lead AS z
MATCH (a:L1:L3) MATCH (b:L1:L3) RETURN a.lead + b.lead AS s
MATCH (n:L1:L3) RETURN n.lead + (duration('P1D') + duration('P2D')) AS x
RETURN date('2024-01-31') + duration('P1M') AS d
RETURN date('2024-03-31') - duration('P1M') AS e
RETURN duration('P1M1DT1.5S') * 3 AS a
RETURN duration('P1M') * 0.5 AS b, duration('P1M') / 3 AS c
MATCH (n:L3) RETURN date('2024-01-01') + n.lead AS d
MATCH (n:L1:L3) RETURN n.lead / 0 AS d
RETURN duration({months: 9223372036854775807}) + duration('P1M') AS d
# Paired pattern predicates: one pattern from one node scan to the other,
# in the host's order, and the shapes the host keeps.
MATCH (n), (m) WHERE (n)-->(m) RETURN n, m
MATCH (n) MATCH (m) WHERE (n)<-[:T1]-(m) RETURN n, m
MATCH (a), (b) WHERE (b)-[:T2]-(a) RETURN b, a
MATCH (n), (m) WHERE (n)-[*]->(m) RETURN n, m
MATCH (n), (m) WHERE (n)-[:T1*]-(m) RETURN n, m
MATCH (n), (m) WHERE (n)-[*2..2]->(m) RETURN n, m
MATCH (n), (m) WHERE (n)-[:Missing|T2*2..2]-(m) RETURN n, m
MATCH (n), (m) WHERE (n)-[:Missing]-(m) RETURN n, m
MATCH (n), (m) WHERE (n)-[*1..2]->(m) RETURN n, m
MATCH (n), (m) WHERE (n)-->(m) RETURN m, n
MATCH (n), (m) WHERE (n)-->(m) RETURN n.p1, m.p1
# Segmented aggregation over the pipeline's entity and null-test columns.
MATCH (a:L1)-[r:T1]->(b) RETURN a.p4, collect(DISTINCT b) AS bs, count(DISTINCT r) AS rs
MATCH (n) RETURN n.p5 IS NULL AS missing, count(DISTINCT n.p2) AS d, min(n) AS first
MATCH (a)-[r]->(b) RETURN a, max(r) AS last, collect(DISTINCT b.p2) AS names
MATCH (n) RETURN n.p6, count(DISTINCT n.p2) AS d, collect(DISTINCT n.p4) AS c
# Pattern comprehensions of one outgoing step from a matched node: the end
# node's property, the relationship's, the path, and the shapes the host keeps.
MATCH (n) RETURN [(n)-->(m) | m.p1] AS ends
MATCH (n:L2) RETURN [(n)-[:T1]->(m:L1) | m.p3] AS ends
MATCH (a) RETURN [(a)-[r:T2]->() | r.p1] AS weights
MATCH (a:L3) RETURN [q = (a)-->() | q] AS paths
MATCH (n) RETURN [(n)-->(m) | m.ghost] AS nothing
MATCH (n) RETURN [(n)-[:Missing]->(m) | m.p1] AS none
MATCH (n) RETURN [(n)-->(m) | m.p5] AS mixed
MATCH (n) RETURN [(n)--(m) | m.p1] AS either
MATCH (n) RETURN [(n)-->(m) WHERE m.p1 > 10 | m.p1] AS filtered
MATCH (n) RETURN [(n)-->(m) | m.p1 + 1] AS computed
# Comprehensions between two matched nodes: one row per pair, the first
# source outermost.
MATCH (a:L1), (b:L2) RETURN [(a)-->(b) | b.p1] AS ends
MATCH (a:L3) MATCH (b) RETURN [p = (a)-[:T1]->(b) | p] AS paths
MATCH (a), (b) RETURN [(a)-[:T2]->(b) | b.p2] AS names
MATCH (a:L2), (b:L1) RETURN [(b)-[:T1]->(a:L3) | a.p1] AS back
MATCH (a), (b:L3) RETURN [(b)-->(a) | a.p5] AS mixed
MATCH (a:L1), (b:L2) RETURN [(a)-[r]->(b) | r.p1] AS named
MATCH (a:L1), (b:L1) RETURN [(a)-->(a) | a.p1] AS loops
# Equal path lists grouped, with the number of rows that gave each.
MATCH (a:L1) MATCH (b:L2) RETURN [p = (a)-[*]->(b) | p] AS paths, count(a) AS c
MATCH (a:L2), (b) WITH [p = (a)-[:T2]-(b) | p] AS x, count(*) AS y RETURN x, y
MATCH (n:L3) RETURN [q = (n)-[:T1*1..3]->() | q] AS paths, count(n) AS c
MATCH (a), (b:L3) RETURN [p = (b)<-[:T1]-(a) | p] AS paths, count(b) AS n
MATCH (a:L1) RETURN [p = (a)-->(m) | p] AS paths, count(a) AS c
MATCH (a:L1) RETURN [p = (a)-->() | p] AS paths, count(DISTINCT a) AS c
# Per one-hop path, the outgoing relationships of its two nodes to labelled
# nodes.
MATCH p = (a:L2)-->() RETURN a, [n IN nodes(p) | size([(n)-->(:L1) | 1])] AS c
MATCH p = (a)<-[:T2]-() RETURN a, [n IN nodes(p) | size([(n)-->() | 1])] AS c
MATCH r = (v:L3)-[:T1]->(w:L1) RETURN v, [u IN nodes(r) | size([(u)-->(:L3) | true])] AS c
MATCH p = (a:L2)-->() RETURN a, [n IN nodes(p) | size([(n)-[:T1]->(:L1) | 1])] AS c
# count over a comprehension: one row, the number of start nodes.
MATCH (n:L2) RETURN count([p = (n)-[:T1]->() | p]) AS c
MATCH (n:Missing) RETURN count([p = (n)-[:T1]->() | p]) AS c
MATCH (n:L2) RETURN count([p = (n)-[:T1]->() WHERE n.p1 > 3 | p]) AS c
MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WITH collect(b) AS bs UNWIND bs AS y RETURN y
MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WITH a, collect(a) AS xs UNWIND xs AS y RETURN a.p1, y.p1
MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WITH collect(a) AS xs UNWIND xs AS y RETURN y.p1
MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) OPTIONAL MATCH (a)-[s:Nope]->(c) WITH a, coalesce(b, c) AS d RETURN a.p1, d
MATCH (a:L1) OPTIONAL MATCH (a)-[s:Nope]->(c) WITH coalesce(c, a) AS d RETURN d
MATCH (a:L2) OPTIONAL MATCH p = (a)-[:Nope]->(x) RETURN nodes(p), nodes(null)
MATCH (a) OPTIONAL MATCH p = (a)-[r:Nope]-() RETURN relationships(p), relationships(null)
MATCH (a) OPTIONAL MATCH p = (a)-[r:Nope]-() RETURN nodes(p)
WITH null AS x OPTIONAL MATCH p = (x)-[r]->() RETURN relationships(p), relationships(null)
WITH null AS x OPTIONAL MATCH (x)-[r]->(y) RETURN y
WITH null AS x OPTIONAL MATCH p = (x)-[r:T1]->() RETURN p
# A match crossed with two UNWINDs of one list, kept by an ordering
# comparison: entities, the path and mixed literals in one list.
MATCH p = (a:L1 {p1: 4})-[r]->(b) WITH [a, r, p, b, 1, 'x', 2.5, null, [1, 2], [1, null], {k: 1}, true] AS values UNWIND range(0, size(values) - 1) AS i UNWIND range(0, size(values) - 1) AS j WITH values[i] AS lhs, values[j] AS rhs WHERE i <> j WITH lhs, rhs, lhs < rhs AS result WHERE result RETURN lhs, rhs
MATCH p = (a {p1: $p})-[r]-(b) WITH [b, a, 3, 3.0, -1, 'b', 'a', false] AS values UNWIND range(0, size(values) - 1) AS i UNWIND range(0, size(values) - 1) AS j WITH values[i] AS lhs, values[j] AS rhs WHERE j <> i WITH lhs, rhs, lhs >= rhs AS result WHERE result RETURN lhs, rhs
MATCH p = (a:L2)-[r:T1]->(b:L1) WITH [1, 2, 'a', [0, 1], [0]] AS v UNWIND range(0, size(v) - 1) AS x UNWIND range(0, size(v) - 1) AS y WITH v[x] AS l, v[y] AS g WHERE x <> y WITH l, g, l > g AS k WHERE k RETURN l, g
MATCH p = (a:L1 {p1: 4})-[r]->(b) WITH [a, 1, 1.0, 2] AS values UNWIND range(0, size(values) - 1) AS i UNWIND range(0, size(values) - 1) AS j WITH values[i] AS lhs, values[j] AS rhs WHERE i <> j WITH lhs, rhs, lhs = rhs AS result WHERE result RETURN lhs, rhs
# Boolean aggregates over UNWINDs of lists: a IN l tests a row's list.
UNWIND [true, null] AS a UNWIND [[true], [], [false, null]] AS l WITH collect(a IN l) AS xs RETURN any(x IN xs WHERE x) AS a1, all(x IN xs WHERE x) AS a2, single(x IN xs WHERE x) AS a3
UNWIND [[true]] AS l UNWIND [[false], [null]] AS m UNWIND [true, false] AS a WITH collect(a IN l AND NOT a IN m) AS xs, collect(a IN m) AS ys RETURN all(x IN xs WHERE x) AS r, none(y IN ys WHERE y) AS s
UNWIND [[]] AS l WITH collect((9223372036854775807 + 1 > 0) IN l) AS xs RETURN any(x IN xs WHERE x) AS r
# Literal sorts: mixed kinds, nulls, ties, and SKIP and LIMIT in any order.
UNWIND [1, 'a', true, [1], {k: 1}, null, 0.5, [null], -1, 1.0] AS x RETURN x ORDER BY x
UNWIND [1, 'a', true, [1], {k: 1}, null, 0.5, [null], -1, 1.0] AS x RETURN x ORDER BY x DESC SKIP 2 LIMIT 5
UNWIND ['b', 'é', 'a', 'B', '', 'ab', null] AS s RETURN s ORDER BY s
UNWIND [[1, 2], [1], [1, null], [], [2], [1, 'a']] AS l RETURN l ORDER BY l DESC
UNWIND [{b: 1}, {a: 2}, {a: 1, b: 1}, {}, {a: null}] AS m RETURN m ORDER BY m
UNWIND [2, 1, 2, 1, 1.0, 2.0] AS x RETURN x ORDER BY x
UNWIND [1, 0, 1] AS k UNWIND ['b', 'a'] AS n RETURN k, n ORDER BY k DESC, n
UNWIND $list AS x RETURN x, -x AS y ORDER BY y DESC
UNWIND [5, 4, 3, 2, 1] AS x WITH x ORDER BY x SKIP 0 LIMIT 3 WITH x SKIP 1 RETURN x
UNWIND [5, 4, 3, 2, 1] AS x WITH x ORDER BY x DESC LIMIT 3 WITH x LIMIT 2 RETURN x
UNWIND [0.0, -0.0, 1.5, -2.5] AS x RETURN x, -x AS y ORDER BY y, x
UNWIND [[3, 'c'], [1, 'a']] AS p RETURN p, {a: 1, a: p} AS m ORDER BY p LIMIT $p
UNWIND [date('2020-01-02'), 1, localtime('10:00'), 'x'] AS v RETURN v ORDER BY v
# Variable-length paths whose aggregation the backend computes whole:
# minimum lengths per endpoint pair grouped again, paths through
# well-connected middle nodes, paths through a bound relationship, and
# paths as grouping keys.
MATCH p = (a:L1)-[:T1*]->(b) WHERE a <> b WITH a, b, min(length(p)) AS m RETURN a.p1, collect(b.p2), m
MATCH p = (a:L1)-[:T1*]->(b) WHERE a <> b WITH a, b, min(length(p)) AS m RETURN a.p2, collect(b.p2), m
MATCH p = (a {p1: 4})-[*1..]->(b) WHERE b <> a WITH b, a, min(length(p)) AS m RETURN m, a.p3, collect(b.p3) AS l
MATCH (s {p2: 'n4'})--(g)-->() WITH g, count(*) AS c WHERE c > 1 WITH g WHERE g.p2 <> 'n1234567' RETURN count(*)
MATCH (s:L1)--(g)-->() WITH g, count(*) AS c WHERE c > 1 WITH g WHERE g.p1 <> 'abcdefgh' RETURN count(*) AS n
MATCH ()-[r:T2]-() MATCH p = (n)-[*0..1]-()-[r]-()-[*0..1]-(m) RETURN count(p)
MATCH p = (a:L2)-[:T1*1..3]->() WITH count(*) AS c, p AS q RETURN nodes(q)
MATCH (a:L1)-[r]->(b) WITH b, r AS k, a, count(*) AS c MATCH (a)-[k]->(b) RETURN k
# Number and Boolean tests of node properties (p4 Boolean, p5 mixed
# integer/float/text, p6 float with NaN, 0.0 and -0.0) and relationship maps
# (T2 carries p1 an integer and p2 a text).
MATCH (n) WHERE n.p6 < 1.0 RETURN n.p1
MATCH (n) WHERE n.p6 = 0.0 OR n.p6 = 0 RETURN n.p1
MATCH (n) WHERE n.p6 <> 0.5 RETURN n.p1
MATCH (n) WHERE NOT n.p6 >= 1.25 RETURN n.p1
MATCH (n:L1) WHERE -1.5 < n.p6 AND n.p1 > 4 RETURN n.p1
MATCH (n) WHERE n.p6 > $p RETURN n.p1
MATCH (n) WHERE n.p1 > 10.5 AND n.p1 <= 30.0 RETURN n.p1
MATCH (n) WHERE n.p1 = 12.0 OR n.p3 = 9 RETURN n.p1
MATCH (n) WHERE n.p5 < 2 RETURN n.p1
MATCH (n) WHERE n.p5 = 1.5 RETURN n.p1
MATCH (n) WHERE n.p5 <> 1 RETURN n.p1
MATCH (n) WHERE n.p2 = 3.0 RETURN n.p1
MATCH (n) WHERE n.p2 <> 3 RETURN n.p1
MATCH (n) WHERE n.p4 RETURN n.p1
MATCH (n) WHERE NOT n.p4 RETURN n.p1
MATCH (n:L1) WHERE n.p4 = false AND n.p3 < 20 RETURN n.p1
MATCH (n) WHERE n.p4 <> true OR n.p6 > 2.0 RETURN n.p1
MATCH (n) WHERE n.p4 > false RETURN n.p1
MATCH (n) WHERE n.p5 = true RETURN n.p1
MATCH (n) WHERE n.p4 = 1 RETURN n.p1
MATCH (n) WHERE n.p6 = 1.0 / 0.0 RETURN n.p1
MATCH (n {p4: true}) RETURN n.p1
MATCH (n:L2 {p6: 0.5}) RETURN n.p1
MATCH (n {p5: 2}) RETURN n.p1
MATCH (n {p6: 0}) RETURN n.p1
MATCH (n:L1 {p4: false, p1: 4}) RETURN n.p1
MATCH (n) WHERE n.p4 RETURN count(*) AS c
MATCH (n) WHERE n.p6 >= 0.5 RETURN n.p2 AS k, count(*) AS c
MATCH (a)-[r:T2 {p1: 1}]->(b) RETURN a.p1, b.p1
MATCH (a)-[r {p1: 0}]-(b) RETURN a.p1, b.p1, r
MATCH (a)-[:T2 {p2: 'w8'}]->(b) RETURN b.p1
MATCH (a)-[:T2 {p1: 2.0}]->(b) RETURN a.p1
MATCH (a)-[:T2 {p1: 1, p2: 'w4'}]->(b) RETURN a.p1
MATCH (a)-[:T2 {p1: true}]->(b) RETURN a.p1
MATCH (a)-[:T2 {p1: $p}]->(b) RETURN a.p1
MATCH (a:L1)-[:T2 {p1: 0}]->(b)-[:T1]->(c) RETURN a.p1, c.p1
MATCH (a)-[r:T2 {p1: 1}]->(b) RETURN count(*) AS c
MATCH (a:L1) OPTIONAL MATCH (a)-[r:T2 {p1: 2}]->(b) RETURN a.p1, b.p1
MATCH (a:L1)-[:T2]->(b {p4: true}) RETURN a.p1, b.p1
MATCH (a)-[:T2]->(b {p6: 0.25})-[:T1]->(c) RETURN a.p1, c.p1
MATCH (a:L1) OPTIONAL MATCH (a)-->(b {p4: true}) RETURN a.p1, b.p1
MATCH (a:L1)-->(b) WHERE b.p6 > 1.0 AND a.p4 RETURN a.p1, b.p1
# Float aggregates in the group stage (p6 holds NaN, -0.0 and 0.0).
MATCH (n) RETURN sum(n.p6) AS s, avg(n.p6) AS a, min(n.p6) AS lo, max(n.p6) AS hi
MATCH (n:L1) WHERE n.p1 > 10 RETURN n.p3 AS k, sum(n.p6) AS s, max(n.p6) AS hi
MATCH (n) WHERE n.p1 <> 7 RETURN n.p2 AS k, min(n.p6) AS lo, avg(n.p6) AS a, count(n.p6) AS c
MATCH (n) WHERE n.p1 = 8 OR n.p1 = 9 RETURN min(n.p6) AS lo, max(n.p6) AS hi
MATCH (n) WHERE n.p1 = 9 OR n.p1 = 8 RETURN min(n.p6) AS lo, max(n.p6) AS hi
MATCH (n:L2) WHERE n.p1 % 6 = 0 RETURN sum(n.p6) AS s, avg(n.p6) AS a
MATCH (n) WHERE n.p1 > 100 RETURN sum(n.p6) AS s, min(n.p6) AS lo
MATCH (n) RETURN stdev(n.p6) AS sd, variancep(n.p6) AS v
MATCH (a:L1)-[:T1]->(b) RETURN a.p3 AS k, sum(b.p6) AS s, min(b.p6) AS lo
MATCH (a)-[:T1]-(b) RETURN sum(b.p6) AS s
MATCH (n) RETURN n.p4 AS b, sum(n.p6) AS s
# Variable-length paths from nodes an earlier MATCH bound (OPTIONAL among
# them, the WHERE part of the OPTIONAL MATCH), RETURN * and count(r).
MATCH (a:L1 {p2: 'n4'}), (b:L3) OPTIONAL MATCH (a)-[r:T1*1..3]->(b) RETURN a.p1, b.p1, r
MATCH (a:L1 {p2: 'n4'}), (b:L2) OPTIONAL MATCH (a)-[r*1..2]-(b) WHERE r IS NULL AND a <> b RETURN b
MATCH (a:L1 {p2: 'n4'}), (b:L2) OPTIONAL MATCH p = (a)-[*0..2]-(b) WHERE a <> b RETURN b.p1, length(p)
MATCH (a {p1: 4}) OPTIONAL MATCH p = (a)-[:T2*1..2]->(c) RETURN c.p1, length(p)
MATCH (a:L3) OPTIONAL MATCH p = (a)-[:T1*1..2]->(c:L2) RETURN a.p1, c.p1
MATCH (a {p1: 4}) MATCH (a)-[:T1*1..3]-(b) WHERE a <> b RETURN b.p1
MATCH (a:L1 {p2: 'n4'}), (b:L2) OPTIONAL MATCH (a)-[r*1..2]->(b) RETURN count(*) AS n
MATCH p = (a {p1: 4})-[r:T1*1..2]->(b) RETURN *
MATCH (a {p1: 4})-[r:T1*1..3]->(b) RETURN count(r)
# Sealed segmented programs: a SUM over a range after LIMITs, and count(*)
# per nullness of an OPTIONAL MATCH relationship.
UNWIND range(1, 10, 3) AS x WITH x LIMIT 2 RETURN sum(x) AS s
UNWIND range(1, 10, 3) AS x WITH x AS y LIMIT 10 RETURN sum(y) AS s
UNWIND RANGE(10, 1) AS x WITH x LIMIT 3 RETURN sum(x)
UNWIND range(10, 1, -3) AS x WITH x LIMIT 3 WITH x AS y LIMIT 2 RETURN sum(y) AS total
UNWIND range(1, 1000000000000) AS x WITH x LIMIT $p RETURN sum(x)
UNWIND range(1, 10) AS x WITH x LIMIT 0 RETURN sum(x)
UNWIND range(1, 5, 0) AS x WITH x LIMIT 3 RETURN sum(x)
UNWIND range(1, 10.5) AS x WITH x LIMIT 3 RETURN sum(x)
UNWIND range(9223372036854775806, 9223372036854775807) AS x WITH x LIMIT 5 RETURN sum(x)
UNWIND range(1, 10) AS x WITH x LIMIT 3 RETURN sum(DISTINCT x)
MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) RETURN r IS NULL AS missing, count(*) AS rows
MATCH (a) OPTIONAL MATCH (a)-[r:T1]->(b) RETURN count(*) AS c, r IS NULL AS k
MATCH (a) OPTIONAL MATCH (a)-[r:Missing]->(b) RETURN r IS NULL, count(*)
MATCH (a:Missing) OPTIONAL MATCH (a)-[r]->(b) RETURN r IS NULL, count(*)
MATCH (a:L1) OPTIONAL MATCH (a)-[r]-(b) WHERE b.p1 > 3 RETURN r IS NULL AS k, count(*) AS c
MATCH (a) OPTIONAL MATCH (a)-[r]->(b) RETURN r IS NOT NULL, count(*)
MATCH (a) OPTIONAL MATCH (a)-[r]->(b) RETURN b IS NULL, count(*)
# A relationship property summed over the product with every one-hop path.
MATCH ()-->() WITH 1 AS x MATCH ()-[r]->()<--() RETURN sum(r.p1)
# Pattern predicates over the rows of a pipeline: labelled and filtered
# scans, a WITH, hops whose end repeats, returned properties and an order.
MATCH (n:L1) WHERE (n)-[:T2]->() RETURN n
MATCH (n:L3) WHERE NOT (n)-->() OR (n)<-[:T2]-() RETURN n.p1
MATCH (n:L1) WHERE n.p1 > 10 AND NOT (n)<-[:T1]-() RETURN n.p1, n
MATCH (n) WHERE (n)-->() AND n.p1 < 20 AND (n)<--() RETURN n.p2
MATCH (n {p3: 3}) WHERE EXISTS { MATCH (n)-->(m) WHERE m.p1 = n.p1 } OR (n)--() RETURN n
MATCH (n:L2) WITH n WHERE (n)-[*2..2]-() RETURN n
MATCH (n:L2) WHERE n.p1 > 5 WITH n WHERE (n)-[:T1*]->() RETURN n.p3
MATCH (a:L1)-[:T1]->(b) WHERE (b)-[:T2]->() RETURN a, b
MATCH (a)-[:T1]->(b) WHERE (a)--() AND a.p1 > 3 RETURN b.p1, a ORDER BY b.p1
MATCH (a:L2)-[:T1]->(b) WHERE NOT (a)-[:T2]->() RETURN b.p1 AS k, b.p3
MATCH (a)-[r:T2]->(b) WHERE EXISTS { MATCH (b)-[:T1]->(c) WHERE c.p3 = b.p3 } RETURN r, b.p1
MATCH (n:L1) WHERE (n)-->() RETURN n ORDER BY n.p3 DESC
MATCH (a:L1)-[:T1]-(b) WHERE NOT (b)-[:T2]->() RETURN a.p1, b.p1
MATCH (a:L1) OPTIONAL MATCH (a)-->(b) WHERE (b)-[:T2]->() RETURN a, b
# The ordered WITH ... SKIP 1 joined to every node by an integer property.
MATCH (a) WITH a.p2 AS x, a.p1 AS y ORDER BY x SKIP 1 MATCH (b) WHERE b.p3 = y RETURN DISTINCT b
MATCH (a) WITH a.p2 AS x, a.p3 AS y ORDER BY x SKIP 1 MATCH (b) WHERE y = b.p1 RETURN DISTINCT b.p1
# Each node's paths with the nodes ordered by an integer property.
MATCH (n) WITH [p = (n)--() | p] AS paths, n.p3 AS k ORDER BY k RETURN paths
MATCH (n) WITH [p = (n)--() | p] AS paths, n.p1 AS k ORDER BY k RETURN paths
MATCH (v) WITH [q = (v)--() | q] AS l, v.ghost AS k ORDER BY k RETURN l
MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) RETURN a, count(b) AS c
MATCH (a) OPTIONAL MATCH (a)-[r:T1]->(b) RETURN a.p1 AS k, count(r), sum(b.p1), avg(b.p1), min(b.p1), max(b.p1)
MATCH (a:L1) OPTIONAL MATCH (a)-[r]-(b) RETURN count(DISTINCT b) AS n, count(*) AS c
MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) RETURN b, r, count(*) AS c
MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) RETURN a.p1, sum(b.p6) AS s, max(b.p6) AS hi, min(b.p6) AS lo
MATCH (a) OPTIONAL MATCH (a)-[r]->(b) WHERE b.p1 > 3 RETURN count(b) AS c, avg(b.p1) AS m
MATCH (a:Missing) OPTIONAL MATCH (a)-[r]->(b) RETURN count(b) AS c, sum(b.p1) AS s
MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) RETURN b.p2 AS k, count(*) AS c
# Temporal arithmetic over date and zoned date-time properties (day and at
# of L3), and the host's errors where a row holds another type.
MATCH (n:L1:L3) RETURN n.day + n.lead AS a
MATCH (n:L1:L3) RETURN n.at - n.lead AS b
MATCH (n:L3) RETURN n.day + duration('P1M') AS c
MATCH (n:L3) RETURN n.at + duration('P1D') AS e
MATCH (a:L1:L3) MATCH (b:L3) RETURN a.lead + b.day AS f
MATCH (n:L3) RETURN n.day + n.lead AS d
MATCH (n:L3) RETURN n.day * 2 AS d
# The first two-hop trail's relationships walked again as a list.
MATCH (a)-[r1]->()-[r2]->(b) WITH [r1, r2] AS rs, a AS x, b AS y LIMIT 1 MATCH (x)-[rs*1..3]->(y) RETURN x, y
MATCH (a)-[r1]->()-[r2]->(b) WITH [r1, r2] AS rs, a AS x, b AS y LIMIT 1 MATCH (y)-[rs*1..3]->(x) RETURN y, x
MATCH ()-[r1]->()-[r2]->() WITH [r1, r2] AS rs LIMIT 1 MATCH (s)-[rs*2..2]->(t) RETURN s, t
# A pair kept by its start's integer and one hop, or by a walk to a label.
MATCH (a), (b) WHERE (a.p1 = 1 AND (a)-[:T1]->(b:L2)) OR (a)-[:T1*]->(b:L1) RETURN DISTINCT b
MATCH (a), (b) WITH a, b WHERE (a)-[:T2*]->(b:L1) OR (a.p1 = 3 AND (a)-[:T2]->(b:L2)) RETURN DISTINCT b
MATCH (n:L3) RETURN n.day.year AS y
MATCH (n:L3) RETURN n.at.timezone AS z, n.at.hour AS h
MATCH (n:L3) RETURN n.day.year + 1 AS y, n.p1 AS p
MATCH (n:L3) RETURN n.day.month, n.p1 * 2
# Every pair of one-hop paths out of and into a label, one clause.
MATCH p1 = (:L1)-->(), p2 = (:L1)<--() RETURN p1 = p2
MATCH q = (:L2)-->(), p = (:L2)<--() RETURN p = q AS same
# Each relationship matched again by itself, ordered by its integer key.
MATCH (a)-[r]->(b) WITH a, r, b MATCH (a)-[r]->(b) WITH r AS x, r.p1 AS y ORDER BY y RETURN x AS x
MATCH (a)<-[r:T1]-(b) WITH b, a, r MATCH (b)-[r]->(a) WITH r AS x, r.p1 AS y ORDER BY y RETURN x
# Aggregations over literal lists and ranges, run as sealed Unit programs:
# grouping under the host's equality, DISTINCT inputs, ORDER BY with nulls,
# SKIP and LIMIT after the aggregate, and values the programs leave to the
# host (nested lists, overflow, division by zero).
UNWIND [3, 1, 2, 1, null, 4] AS x RETURN x % 2 AS k, count(*) AS n, count(x) AS c, sum(x) AS s, collect(x) AS xs ORDER BY k
UNWIND [1, 1.0, 2, 2.5, 0.0, -0.0] AS x RETURN x AS k, count(*) AS n
UNWIND [1, 2, 3, 4] AS x RETURN sum(x) AS s, avg(x) AS m, min(x) AS lo, max(x) AS hi
UNWIND [] AS x RETURN count(*) AS n, sum(x) AS s, avg(x) AS m, collect(x) AS xs
UNWIND ['b', 'a', 'b', 'c'] AS x RETURN x, count(*) AS n ORDER BY n DESC, x
UNWIND [1, 2, 2, 3, 3, 3] AS x RETURN count(DISTINCT x) AS d, collect(DISTINCT x) AS xs
UNWIND range(1, 100) AS x WITH x % 7 AS k, x RETURN k, sum(x) AS s ORDER BY s DESC LIMIT 3
UNWIND range(1, 10) AS x WITH x WHERE x > 3 RETURN count(*) AS n, max(x) AS hi
UNWIND [[1, 2], [3], []] AS l UNWIND l AS x RETURN size(l) AS k, sum(x) AS s ORDER BY k
WITH [1, 2, 3] AS xs UNWIND xs AS x RETURN x * 2 AS d, count(*) AS n ORDER BY d DESC SKIP 1
UNWIND [1, 2, 3] AS x WITH x, x * x AS y RETURN sum(y) AS s
UNWIND [2, null, 1, 2] AS x RETURN x, count(*) AS n ORDER BY x
UNWIND [2, null, 1, 2] AS x RETURN x, count(*) AS n ORDER BY x DESC
UNWIND [1, 'a', true, 2.5, null] AS x RETURN min(x) AS lo, max(x) AS hi
UNWIND [9223372036854775807, 1] AS x RETURN sum(x) AS s
UNWIND [1, 2, 3] AS x RETURN sum(x / 0) AS s
UNWIND [1.5, 2.5] AS x RETURN sum(x) AS s, avg(x) AS m
UNWIND range(1, 5) AS x RETURN collect(x) AS xs
UNWIND [[1, 2], [3]] AS l RETURN collect(l) AS ls
UNWIND [1, 2, 3] AS x WITH count(*) AS n RETURN n + 1 AS m
UNWIND [3, 1, 2] AS x WITH x ORDER BY x DESC RETURN collect(x) AS xs
UNWIND [0.0, -0.0, 1, 1.0] AS x RETURN count(DISTINCT x) AS d
UNWIND [1, 2, 3, 4, 5] AS x RETURN x % 2 AS k, sum(x) AS s ORDER BY k LIMIT 1
UNWIND [1, 2, 3] AS x RETURN count(*) AS n, x ORDER BY x DESC LIMIT 2
# A four-node cycle with a chord between two opposite nodes, any names,
# the patterns and the ring written in any order.
MATCH (a)--(b)--(c)--(d)--(a), (b)--(d) WHERE a.p1 = 4 AND c.p1 = 6 RETURN d
MATCH (x)--(y), (w)--(x)--(z)--(y)--(w) WHERE z.p3 = 9 AND w.p3 = $p RETURN y
MATCH (a)--(b)--(c)--(d)--(a), (b)--(d) WHERE a.p5 = 1 AND c.p5 = 2 RETURN d
MATCH (n) UNWIND keys(n) AS k RETURN DISTINCT k
MATCH (m) UNWIND KEYS(m) AS key RETURN DISTINCT key AS name
MATCH ()-[r:T2]-() UNWIND keys(r) AS k RETURN DISTINCT k
MATCH ()-[r:T2]->() UNWIND keys(r) AS k RETURN DISTINCT k
UNWIND ['a', 'b', 'a'] AS x WITH x + 'c' AS y RETURN y, count(*) AS c
UNWIND ['a', 'bb'] AS x WITH x WHERE x = 'z' RETURN count(*) AS c
# A one-hop MATCH grouped by the paths of its start, with a count of its rows.
MATCH (a)-->(b) RETURN [q = (a)-->() | q] AS x, count(b) AS y
MATCH (s)-[:T1]->() WITH [p = (s)-[:T1]->() | p] AS ps, count(*) AS n RETURN ps, n
MATCH (n:L2) RETURN n.span.months AS m, n.span.secondsOfMinute AS s
MATCH (n:L2) WHERE n.p1 > 3 RETURN n.p1 AS p, n.span.days AS d ORDER BY d
MATCH (n:L2) WITH n.span AS d RETURN d.months AS m
MATCH (n:L2) WITH n.span AS d, n.p1 AS p ORDER BY d.months DESC, p RETURN p
MATCH (n:L2) WITH n.span AS d, n.p1 AS p ORDER BY d.nanoseconds RETURN p, d
MATCH (n:L3) WITH n.lead AS d, n.p1 AS p ORDER BY d.days, p RETURN p
MATCH (n:L3) WITH n.at AS t, n.p1 AS p ORDER BY t.hour, p RETURN p, t
MATCH (n:L3) WITH n.at + duration('PT1H') AS t, n.p1 AS p ORDER BY t.timezone, p RETURN p
UNWIND $zoned AS t RETURN t.hour AS h, t.offset AS o ORDER BY h, o
UNWIND $zoned AS t RETURN t.timezone AS z ORDER BY z
# Stored table procedures (the test's registry: lib.rank, lib.unit, lib.named, lib.neg).
CALL lib.rank(2)
CALL lib.rank($p) YIELD label, w RETURN label, w
CALL lib.rank(3.0) YIELD w AS weight RETURN weight
CALL lib.named($name) YIELD ok, id AS n RETURN n, ok
CALL lib.unit()
CALL lib.named('n6') YIELD id WITH count(*) AS c CALL lib.named('n6') YIELD id RETURN *
CALL lib.rank(2) YIELD label RETURN count(*) AS c
# Segmented programs over a pattern's relation: computed keys (1 and 1.0,
# 0.0 and -0.0, NaN), aggregates inside expressions, ORDER BY (ties in the
# host's group order), SKIP, LIMIT, WHERE and projections after the
# aggregation, and the host's values and errors where a program would differ.
MATCH (n) RETURN n.p1 % 3 AS k, count(*) AS c
MATCH (n) RETURN n.p1 % 3 AS k, count(*) AS c ORDER BY k
MATCH (n) RETURN n.p6 * 2 AS k, count(*) AS c ORDER BY k
MATCH (n) RETURN n.p6 + n.p1 % 2 AS k, count(*) AS c, sum(n.p1) AS s ORDER BY k
MATCH (n) RETURN n.p3 % 4 AS k, count(n.p3) AS c ORDER BY k DESC
MATCH (n) RETURN n.p1 % 4 = 0 AS k, count(*) AS c ORDER BY k
MATCH (n) RETURN coalesce(n.p3, -1) % 5 AS k, count(*) AS c ORDER BY k
MATCH (n) RETURN n.p2, count(*) + 1
MATCH (n) RETURN n.p1 % 3 AS k, count(*) + 1 AS c ORDER BY k
MATCH (n) RETURN sum(n.p1) * 2 - count(*) AS v
MATCH (n:L1) RETURN n.p1 % 5 AS k, [count(*), max(n.p1)] AS pair ORDER BY k
MATCH (n) RETURN n.p1 % 2 AS k, size(collect(n.p2)) AS names ORDER BY k
MATCH (n) RETURN n.p1 % 5 - 2 AS k, count(*) AS c ORDER BY c DESC
MATCH (n) RETURN n.p2 AS k, count(*) AS c ORDER BY c DESC
MATCH (a)-[:T1]->(b) RETURN b.p1 % 4 AS k, count(*) AS c ORDER BY c DESC, k LIMIT 3
MATCH (n) WITH n.p1 % 7 AS k, count(*) AS c RETURN k, c * 10 AS c10 ORDER BY c10, k SKIP 2 LIMIT 3
MATCH (n) WITH n.p1 % 6 AS k, count(*) AS c WHERE c > 7 RETURN k, c ORDER BY k
MATCH (n) WHERE n.p1 > 10 RETURN n.p1 % 3 AS k, min(n.p6) AS lo, max(n.p6) AS hi ORDER BY k
MATCH (n) RETURN n.p1 % 3 AS k, count(*) AS c ORDER BY k LIMIT $p
MATCH (a)-[r:T2]->(b) RETURN r.p1 + 1 AS k, count(*) AS c, sum(b.p1) AS s ORDER BY k
MATCH (n) RETURN n.p1 % 3 AS k, sum(n.p1 / (n.p1 % 3)) AS s ORDER BY k
MATCH (n) RETURN n.p1 % 3 AS k, sum(n.p6 / 0) AS s ORDER BY k
MATCH (n) RETURN n.p1 % 2 AS k, count(*) + 9223372036854775807 AS s
MATCH (n) RETURN n.p1 > 3 AND n.p1 < 9 AS k, count(*) AS c ORDER BY k
MATCH (n) RETURN abs(n.p1 - 20) % 3 AS k, count(*) AS c ORDER BY k
MATCH (n) RETURN n.p5 + 1 AS k, count(*) AS c ORDER BY k
MATCH (n) WITH n.p1 % 3 AS k, count(*) AS c RETURN sum(c) AS total
# SEARCH over the nodes of one pattern: labels, integer map entries and
# comparisons, the operators after it, no candidate, errors.
MATCH (d:L1) SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 4) SCORE AS s RETURN d.p1, s
MATCH (d:L2 {p1: $p}) SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 3) SCORE AS s RETURN d, s
MATCH (d) WHERE d.p1 < 20 AND d.p3 >= 9 SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 6) SCORE AS s RETURN d.p1, s ORDER BY s DESC, d.p1
MATCH (d:L3) SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 50) SCORE AS s WHERE s >= 4.0 RETURN count(*) AS c, max(s) AS best
MATCH (x:L1) WHERE x.p1 > 30 SEARCH x IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 2) SCORE AS score RETURN x.p2 AS name, score
MATCH (d {p1: 7}) SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 1) SCORE AS s RETURN d.p1, s
MATCH (d:L1 {p1: 5}) SEARCH d IN (EMBEDDING INDEX nope FOR VECTOR $v LIMIT 2) SCORE AS s RETURN d
MATCH (d:L2) SEARCH d IN (EMBEDDING INDEX empty FOR VECTOR $v LIMIT 2) SCORE AS s RETURN d
MATCH (d) WHERE d.p5 = 2 SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 3) SCORE AS s RETURN d.p1, s
MATCH (d:L1) SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 3) SCORE AS s RETURN d.p1, s SKIP 1
# Aggregations over lists and ranges ordered by a tied count: ties come in
# the host's group order.
UNWIND [3, 1, 2, 1] AS x RETURN x, count(*) AS c ORDER BY c
UNWIND [3, -1, 2, 0.5, 'a', null] AS x RETURN x, count(*) AS c ORDER BY c DESC
UNWIND [2, 1, 2.0, -0.0, 0] AS x RETURN x AS k, count(*) AS c ORDER BY c
UNWIND range(1, 9) AS x RETURN x % 4 AS k, count(*) AS c ORDER BY c
# Aggregations after an aggregation, UNWIND after it, DISTINCT as a
# grouping, percentiles alone.
MATCH (a)-[:T1]->(b) WITH a, count(b) AS c RETURN c, count(*) AS n ORDER BY c
MATCH (n) WITH n.p1 % 6 AS k, count(*) AS c RETURN c % 2 AS parity, collect(k) AS ks
MATCH (n) WITH n.p1 % 5 AS k, sum(n.p1) AS s ORDER BY s DESC LIMIT 3 RETURN collect(k) AS top
MATCH (n) WITH n.p1 % 4 AS k, collect(n.p1) AS l UNWIND l AS x RETURN k, sum(x) AS s
MATCH (n:L3) WITH count(*) AS c UNWIND [1, 1.0, 0.0, -0.0, c] AS v RETURN v, count(*) AS m
MATCH (n:L1) WITH collect(n.p3) AS l UNWIND l AS x RETURN x ORDER BY x DESC LIMIT 5
MATCH (n) RETURN DISTINCT n.p3 % 5 AS v
MATCH (n) RETURN DISTINCT n.p6 AS v
MATCH (n:L2) RETURN DISTINCT n.p1 % 4 AS a, n.p3 % 3 AS b ORDER BY b, a
MATCH (n) WITH DISTINCT n.p1 % 3 AS y RETURN count(*) AS c
MATCH (a)-[:T2]->(b) WITH DISTINCT b RETURN count(*) AS c
MATCH (n) RETURN percentileDisc(n.p1, 0.5) AS m
MATCH (n) RETURN percentileCont(n.p6, 0.75) AS m
MATCH (a)-[:T1]->(b) WITH a, count(*) AS c RETURN a.p1 AS id, c ORDER BY c DESC, id LIMIT 5
MATCH (a)-[r:T2]->(b) WITH r, count(*) AS c RETURN r.p1 AS k, sum(c) AS s
# A failing item on rows a SKIP passes over: the host projects them too.
UNWIND [9223372036854775807, 1] AS x RETURN x * 2 AS y SKIP 1
UNWIND [9223372036854775807, 1, 2] AS x RETURN x * 2 AS y SKIP 1 LIMIT 1
UNWIND [1, 9223372036854775807] AS x RETURN x * 2 AS y LIMIT 1
# A MIN or MAX whose extreme may be a list is the host's.
UNWIND [[1]] AS x RETURN max(x)
UNWIND [1] AS x RETURN max([x]) AS m
UNWIND [1, [1]] AS x RETURN min(x) AS m
UNWIND [[1]] AS x WITH x RETURN max(x) AS m
UNWIND [3, 1] AS x WITH collect(x) AS l UNWIND l AS y RETURN min(y) AS lo, max(y) AS hi
# Converted grouping keys over an OPTIONAL MATCH.
MATCH (a) OPTIONAL MATCH (a)-->(b) RETURN toString(a.p1) AS k, count(*) AS c
MATCH (a) OPTIONAL MATCH (a)-->(b) RETURN toFloat(a.p1) AS k, count(*) AS c
MATCH (a) OPTIONAL MATCH (a)-->(b) RETURN toString(a.p1) AS k, count(DISTINCT b) AS c
# An aggregate named like the variable its WITH renamed away.
MATCH (a) WITH a AS k, count(*) AS a RETURN a
MATCH (a)-->(b) WITH b AS k, max(a.p1) AS b RETURN k, b
MATCH (a)-->(b) WITH b AS k, max(a.p1) AS b RETURN k, b ORDER BY b, k.p1
# Whether some trail joins two nodes, asked by an EXISTS body of one
# variable-length step in its spellings.
MATCH (n), (m) WHERE EXISTS { (n)-[*1..]-(m) } RETURN n.p1, m.p1
MATCH (n), (m) WHERE EXISTS { MATCH (n)-[r*1..]-(m) } RETURN n.p1, m.p1
MATCH (n) WHERE EXISTS { MATCH (n)-[:T1*]->(x:L1) RETURN x } RETURN n.p1
MATCH (n) RETURN n.p1, EXISTS { MATCH p = (n)-[*]-(n) RETURN 1 } AS back

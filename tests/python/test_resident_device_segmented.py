"""Aggregations that the segmented family groups over a host-built relation
(several keys, entity keys, after one or two hops) answer on the Metal
device exactly as on the host and on the CPU resident programs: the groups,
their order, every count, sum, mean, minimum and maximum bit for bit (NaN,
signed zeros, float sums in row order), and the failures; and the device
takes the shapes it runs."""

import math

from conftest import open_db
from resident_compare import assert_same, compare_reads, on_host, on_resident

# Shapes the device runs: two and three keys of integers, texts, truth
# values and nodes, keys null for some rows, every aggregate it takes over
# integer, float and absent properties (a float column holding NaN,
# infinities and both zeros), after one and two hops.
DEVICE_READS = [
    "MATCH (n:P) RETURN n.k AS k, n.g AS g, count(*) AS c",
    "MATCH (n:P) RETURN n.k AS k, n.g AS g, avg(n.f) AS a, sum(n.v) AS s, min(n.f) AS lo, max(n.f) AS hi",
    "MATCH (n:P) RETURN n.k AS k, n.g AS g, n.odd AS odd, sum(n.f) AS s, count(n.f) AS c, max(n.v) AS hi",
    "MATCH (n:P) RETURN n.k AS k, n.m AS m, count(n.m) AS c, avg(n.v) AS a",
    "MATCH (n:P) RETURN n.k AS k, n.s AS s, count(*) AS c, sum(n.f) AS f",
    "MATCH (a:P)-[:R]->(b:P) RETURN a.k AS k, b.g AS g, count(*) AS c, sum(b.v) AS s, avg(b.f) AS a",
    "MATCH (a:P)-[:R]->(b:P) RETURN a AS a, count(*) AS c, sum(b.f) AS s",
    "MATCH (a:P)-[:R]->(b:P)-[:R]->(c:P) RETURN a.g AS g, c.k AS k, count(*) AS n, min(c.v) AS lo, avg(c.f) AS m",
    # Rows under a filter, which the device's row pipeline selects first.
    "MATCH (n:P) WHERE n.v > 0 RETURN n.g AS g, n.odd AS odd, sum(n.z) AS s, min(n.z) AS lo, max(n.z) AS hi",
    # collect: each group's values in row order, nulls left out, integers,
    # floats (NaN, infinities, both zeros) and texts.
    "MATCH (n:P) RETURN n.k AS k, n.g AS g, collect(n.v) AS c",
    "MATCH (n:P) RETURN n.g AS g, collect(n.f) AS fs, count(*) AS c, collect(n.s) AS ss",
    "MATCH (n:P) RETURN collect(n.m) AS ms",
    # A float key (as the host's keys equal floats; more below).
    "MATCH (n:P) RETURN n.g AS g, n.q AS q, count(*) AS c",
]

# Shapes the device refuses, each answered by the host with the same answer
# on every road: a minimum over integers
# and floats together, and an integer sum past the range (the host's error).
HOST_READS = [
    "MATCH (n:P) RETURN n.k AS k, n.g AS g, min(n.mixed) AS lo",
    "MATCH (n:P) RETURN n.k AS k, n.g AS g, sum(n.big) AS s",
]


# Sealed programs over the pattern's relation that the device runs: the
# relation on the device's nullable relation program, then the aggregate;
# keyless, over no rows, after an OPTIONAL MATCH, by entity keys, and with
# the projections, SKIPs and LIMITs after it, which pick groups by the
# host's group order (no ORDER BY: the rows compare as a multiset), and
# ORDER BYs of integer and node columns, nulls and ties among them (the
# rows compare in order).
GRAPH_PROGRAM_READS = [
    "MATCH (n:P) RETURN count(*) AS c, sum(n.v) AS s, avg(n.f) AS a, min(n.v) AS lo, max(n.f) AS hi",
    "MATCH (n:P) RETURN n.k AS k, count(*) AS c, sum(n.v) AS s SKIP 2 LIMIT 3",
    "MATCH (n:P) WITH n.g AS g, n.k AS k, max(n.v) AS m RETURN m, k LIMIT 4",
    "MATCH (n:P) WITH n.k AS k, count(n.m) AS c WITH k AS key, c AS n, c AS again RETURN key, n, again SKIP 1",
    "MATCH (n:Q) RETURN n.k AS k, count(*) AS c",
    "MATCH (n:Q) RETURN count(*) AS c, avg(n.v) AS a, min(n.v) AS lo",
    "MATCH (a:P) OPTIONAL MATCH (a)-[:R]->(b:P) RETURN a.k AS k, count(b) AS c, sum(b.v) AS s, avg(b.f) AS f",
    "MATCH (a:P)-[r:R]->(b:P) RETURN a.odd AS odd, b.k AS k, count(r) AS c, max(b.f) AS m",
    "MATCH (a:P)-[:R]->(b:P) RETURN b AS b, count(*) AS c SKIP 5 LIMIT 7",
    "MATCH (a:P)-[r:R]->(b:P) RETURN r AS r, a.g AS g, min(b.v) AS lo LIMIT 9",
    "MATCH (n:P) RETURN n.k AS k, n.g AS g, count(*) AS c ORDER BY c DESC, k, g",
    "MATCH (n:P) RETURN n.k AS k, n.g AS g, count(*) AS c ORDER BY k DESC, g DESC",
    "MATCH (n:P) WITH n.k AS k, sum(n.v) AS s RETURN k, s ORDER BY s DESC SKIP 1 LIMIT 3",
    "MATCH (a:P)-[:R]->(b:P) RETURN b AS b, count(*) AS c ORDER BY c DESC, b LIMIT 10",
]

# The same over text keys, which the device's relation carries as
# dictionary cells the host reads: the host's group order and text order
# (by bytes: the empty text first, non-ASCII texts after ASCII ones), null
# texts of nodes without one, in picks of groups and in ORDER BYs of one or
# several keys, after no, one and two hops.
TEXT_GRAPH_PROGRAM_READS = [
    "MATCH (n:P) RETURN n.t AS t, count(*) AS c, sum(n.v) AS s SKIP 1 LIMIT 4",
    "MATCH (n:P) WITH n.t AS t, n.k AS k, count(*) AS c RETURN t, k, c LIMIT 5",
    "MATCH (n:P) RETURN n.t AS t, n.k AS k, count(*) AS c ORDER BY t DESC, k",
    "MATCH (n:P) RETURN n.t AS t, n.g AS g, max(n.v) AS m ORDER BY t, g DESC LIMIT 6",
    "MATCH (a:P)-[:R]->(b:P) RETURN a.t AS t, b.s AS s, count(*) AS c LIMIT 6",
    "MATCH (a:P)-[:R]->(b:P)-[:R]->(c:P) RETURN c.t AS t, a.s AS s, count(*) AS n ORDER BY t, s SKIP 2 LIMIT 5",
]


# Filters after the aggregate comparing a key or a reduction with an
# integer, a text or null, either way round: the groups they keep, before
# ORDER BYs and LIMITs, in the host's group order where a reduction is
# compared. (Both resident compilers leave conjunctions there to the host.)
FILTERED_GRAPH_PROGRAM_READS = [
    "MATCH (n:P) WITH n.k AS k, count(*) AS c WHERE c > 39 RETURN k, c ORDER BY c DESC, k",
    "MATCH (n:P) WITH n.k AS k, sum(n.v) AS s WHERE 0 < s RETURN k, s",
    "MATCH (n:P) WITH n.k AS k, n.g AS g, count(*) AS c WHERE c <= 14 RETURN k, g, c LIMIT 6",
    "MATCH (n:P) WITH n.k AS k, n.g AS g, count(*) AS c WHERE c >= 13 RETURN g, k LIMIT 5",
    "MATCH (n:P) WITH n.k AS k, n.g AS g, count(*) AS c WHERE k <> 2 RETURN k, g, c ORDER BY k, g",
    "MATCH (n:P) WITH n.k AS k, count(*) AS c WHERE c = null RETURN k, c",
    "MATCH (n:P) WITH n.t AS t, count(*) AS c WHERE t <> 'Z' RETURN t, c ORDER BY c DESC, t LIMIT 3",
    "MATCH (n:P) WITH n.k AS k, max(n.v) AS m WHERE m >= 4000 RETURN k, m ORDER BY m",
    "MATCH (a:P)-[:R]->(b:P) WITH b.t AS t, count(*) AS c WHERE t > 'Z' RETURN t, c ORDER BY t",
]


# ORDER BYs of floats (the host's total order: NaN above the numbers, the
# two zeros equal, infinities, nulls as each key says).
FLOAT_ORDER_GRAPH_PROGRAM_READS = [
    "MATCH (n:P) RETURN n.k AS k, avg(n.v) AS a ORDER BY a DESC, k",
    "MATCH (n:P) RETURN n.k AS k, n.g AS g, max(n.f) AS m ORDER BY m, k, g",
    "MATCH (n:P) RETURN n.k AS k, n.g AS g, min(n.f) AS m ORDER BY m DESC, k DESC, g LIMIT 9",
    "MATCH (n:P) RETURN n.g AS g, sum(n.f) AS s, count(*) AS c ORDER BY s DESC, g",
]


def build(db):
    db.query("CREATE PROJECT demo")
    db.query(
        "USE demo UNWIND range(0, 299) AS i CREATE (:P {k: i % 7, g: i % 3, odd: i % 2 = 1, v: i * 37 - 5000, "
        "f: toFloat(i) / 8.0 - 7.3, s: 'x' + toString(i % 4), q: toFloat(i % 5) / 2.0, z: i * 1.0e15 - 1.0e17, "
        "mixed: CASE WHEN i % 2 = 0 THEN i ELSE i + 0.5 END})"
    )
    db.query("USE demo WITH [0.0 / 0.0, 1.0 / 0.0, -1.0 / 0.0, -0.0, 0.0, 1e300, -1e300, 1e-300] AS specials "
             "UNWIND range(0, size(specials) - 1) AS j MATCH (n:P) WHERE n.v % 11 = j SET n.f = specials[j]")
    db.query("USE demo MATCH (n:P) WHERE n.v % 5 = 0 SET n.f = null, n.m = n.k * 2")
    db.query("USE demo MATCH (n:P) WHERE n.k = 3 SET n.k = null")
    db.query("USE demo MATCH (n:P) WHERE n.g = 1 AND n.k = 2 SET n.big = 9223372036854775000")
    db.query("USE demo MATCH (a:P), (b:P) WHERE b.v = a.v + 37 OR b.v = a.v + 37 * 17 CREATE (a)-[:R]->(b)")


def test_segmented_aggregation_answers_as_the_host_on_each_road(tmp_path):
    db = open_db(tmp_path / "db")
    build(db)
    reads = DEVICE_READS + HOST_READS
    host, tallies = compare_reads(tmp_path / "db", open_db, [f"USE demo {t}" for t in reads], db=db)
    # The float columns reach the answers: NaN, infinities and both zeros.
    floats = [c["value"] for row in host[1].rows for c in row if c.get("type") == "float"]
    assert any(not isinstance(v, float) and "nan" in repr(v).lower() for v in floats), floats
    assert any(isinstance(v, float) and math.isinf(v) for v in floats), floats
    assert host[-1].error is not None and "overflow" in host[-1].error[1], host[-1]
    taken = {road: tally.counts for road, tally in tallies.items()}
    print("statements each family answered per road:", {road: dict(t) for road, t in taken.items()})
    # The device answers every device shape and none of the others; the CPU
    # programs answer them all but the failure, which the host gives. A
    # plain grouping of one node's properties by several keys is the group
    # pipeline's, the others the segmented programs'.
    def aggregating(road):
        return taken[road]["segmented_aggregation"] + taken[road]["grouping"]

    assert aggregating("metal") == len(DEVICE_READS), taken["metal"]
    assert taken["metal"]["grouping"] > 0 and taken["metal"]["segmented_aggregation"] > 0, taken["metal"]
    assert aggregating("cpu") >= len(DEVICE_READS) + len(HOST_READS) - 1, taken["cpu"]


def test_graph_programs_answer_as_the_host_on_each_road(tmp_path):
    db = open_db(tmp_path / "db")
    build(db)
    # Entities made after the first ones have ids out of their rows' order.
    db.query("USE demo MATCH (n:P) WHERE n.v % 13 = 0 DETACH DELETE n")
    db.query("USE demo MATCH (a:P), (b:P) WHERE b.v = a.v + 37 * 5 CREATE (a)-[:R]->(b)")
    db.query("USE demo MATCH (n:P) WHERE n.v % 3 = 0 SET n.t = CASE n.k WHEN 0 THEN '' WHEN 1 THEN '\u00e9' "
             "WHEN 2 THEN 'Z' WHEN 4 THEN 'a' ELSE '\u00df\u2713' END")
    reads = GRAPH_PROGRAM_READS + TEXT_GRAPH_PROGRAM_READS + FLOAT_ORDER_GRAPH_PROGRAM_READS
    reads += FILTERED_GRAPH_PROGRAM_READS
    host, tallies = compare_reads(tmp_path / "db", open_db, [f"USE demo {t}" for t in reads], db=db)
    for text, answer in zip(reads, host):
        assert answer.ok, (text, answer)
    # The descending text ordering meets every kind of text: nulls first,
    # then the highest bytes, the empty text last.
    ordered = [row[0].get("value") for row in host[len(GRAPH_PROGRAM_READS) + 2].rows]
    texts = [t for t in ordered if t is not None]
    assert ordered[0] is None and texts[:2] == ["\u00e9", "\u00df\u2713"] and texts[-1] == "" and "Z" in texts, ordered
    # The filters keep some groups and drop others; null keeps none.
    filtered = host[len(reads) - len(FILTERED_GRAPH_PROGRAM_READS):]
    for text, answer in zip(FILTERED_GRAPH_PROGRAM_READS, filtered):
        assert (len(answer.rows) == 0) == ("null" in text), (text, answer.rows)
    taken = {road: tally.counts for road, tally in tallies.items()}
    print("statements each family answered per road:", {road: dict(t) for road, t in taken.items()})
    # The device answers every one, each in the family the CPU programs
    # answer it in (one single-key grouping is the group family's).
    assert taken["metal"] == taken["cpu"], taken
    assert sum(taken["metal"].values()) == len(reads), taken["metal"]
    assert taken["metal"]["segmented_aggregation"] >= len(reads) - 1, taken["metal"]


def test_text_keys_over_a_patched_image_answer_as_the_host(tmp_path):
    # Texts set while the device image is up, one new to the dictionary and
    # one another node holds, and one removed: the relation's dictionary ids
    # name the patched texts; every read is the host's on the same database,
    # and the device takes it.
    db = open_db(tmp_path / "db", device="metal")
    try:
        build(db)
        on_resident(db, "USE demo MATCH (n:P) RETURN n.s AS s, count(*) AS c SKIP 1")
        db.query("USE demo MATCH (n:P) WHERE n.v % 7 = 0 SET n.s = '\u00fcber'")
        db.query("USE demo MATCH (n:P) WHERE n.v % 11 = 0 SET n.s = 'x3'")
        db.query("USE demo MATCH (n:P) WHERE n.v % 13 = 0 REMOVE n.s")
        reads = TEXT_GRAPH_PROGRAM_READS[:5] + ["MATCH (n:P) RETURN n.s AS s, n.k AS k, count(DISTINCT n.g) AS c"]
        taken = 0
        texts = set()
        for text in [t.replace("n.t", "n.s").replace("a.t", "a.s").replace("c.t", "c.s") for t in reads]:
            host = on_host(db, f"USE demo {text}")
            got, families = on_resident(db, f"USE demo {text}")
            assert_same(host, got, text, "metal")
            taken += families.get("segmented_aggregation", 0)
            texts |= {c.get("value") for row in host.rows for c in row if c.get("type") == "string"}
        assert taken == len(reads), taken
        assert {"\u00fcber", "x3", "x1"} <= texts, texts
    finally:
        db.close()


# Percentiles the segmented programs take, which the device answers as the
# CPU programs do: each group's values sorted by their bit patterns (NaN
# last), integers and floats, percentileCont interpolated, percentileDisc
# the value's own cell; at 0, 1 and fractions between, over no rows, after
# a hop. The others (a property of integers and floats, DISTINCT, a filter,
# a text's and an argument's errors) stay the host's on every road.
PERCENTILE_DEVICE_READS = [
    "MATCH (n:P) RETURN percentileCont(n.f, 0.9) AS p",
    "MATCH (n:P) RETURN percentileDisc(n.v, 0.5) AS p",
    "MATCH (n:P) RETURN percentileCont(n.v, 0.0) AS p",
    "MATCH (n:P) RETURN percentileDisc(n.f, 1.0) AS p",
    "MATCH (n:P) RETURN percentileDisc(n.m, 0.37) AS p",
    "MATCH (n:P) RETURN percentileCont(n.v, 0.123) AS p",
    "MATCH (n:Q) RETURN percentileCont(n.v, 0.5) AS p",
    "MATCH (a:P)-[:R]->(b:P) RETURN percentileCont(b.f, 0.5) AS m",
]
PERCENTILE_HOST_READS = [
    "MATCH (n:P) RETURN percentileDisc(n.mixed, 0.3) AS p",
    "MATCH (n:P) RETURN percentileCont(DISTINCT n.k, 0.5) AS p",
    "MATCH (n:P) RETURN percentileDisc(n.s, 0.5) AS p",
    "MATCH (n:P) RETURN percentileCont(n.v, 1.5) AS p",
]


def test_percentiles_answer_as_the_host_on_each_road(tmp_path):
    db = open_db(tmp_path / "db")
    build(db)
    reads = PERCENTILE_DEVICE_READS + PERCENTILE_HOST_READS
    host, tallies = compare_reads(tmp_path / "db", open_db, [f"USE demo {t}" for t in reads], db=db)
    for text, answer in zip(PERCENTILE_DEVICE_READS, host):
        assert answer.ok, (text, answer)
    assert [a.error is not None for a in host[-2:]] == [True, True], host[-2:]
    taken = {road: tally.counts for road, tally in tallies.items()}
    print("statements each family answered per road:", {road: dict(t) for road, t in taken.items()})
    assert taken["metal"]["segmented_aggregation"] == len(PERCENTILE_DEVICE_READS), taken["metal"]
    assert taken["metal"] == taken["cpu"], taken


# DISTINCT aggregates, which the device runs as the distinct (keys, value)
# pairs in the order they first appear and then the aggregate over them:
# counts of texts (the empty one, non-ASCII ones and nulls), integers, nodes
# and of a key column itself, sums, minima and means of distinct values,
# beside aggregates without DISTINCT, keyless, after a hop and in the graph
# form's picks of groups, and beside collect; and of floats (NaN,
# infinities, both zeros, nulls), which are one value where the host's
# DISTINCT has them so.
DISTINCT_DEVICE_READS = [
    "MATCH (n:P) RETURN n.t AS t, n.k AS k, count(DISTINCT n.g) AS c",
    "MATCH (n:P) RETURN n.k AS k, n.g AS g, count(DISTINCT n.t) AS c, sum(DISTINCT n.v) AS s, count(*) AS n",
    "MATCH (n:P) RETURN count(DISTINCT n.t) AS c, count(DISTINCT n.k) AS k",
    "MATCH (n:P) RETURN n.k AS k, n.g AS g, count(DISTINCT n.k) AS c, min(DISTINCT n.v) AS lo, avg(DISTINCT n.m) AS a",
    "MATCH (n:P) RETURN n.t AS t, count(DISTINCT n.k) AS c SKIP 1 LIMIT 3",
    "MATCH (n:P) WITH n.g AS g, n.t AS t, count(DISTINCT n.m) AS c, sum(DISTINCT n.m) AS s RETURN g, t, c, s",
    "MATCH (n:P) WITH n.g AS g, n.t AS t, count(DISTINCT n.m) AS c RETURN g, t, c ORDER BY g, t DESC",
    "MATCH (a:P)-[:R]->(b:P) RETURN a.k AS k, a.g AS g, count(DISTINCT b) AS c, count(DISTINCT b.t) AS t",
    "MATCH (n:Q) RETURN n.k AS k, n.g AS g, count(DISTINCT n.v) AS c",
    # collect beside DISTINCT: texts (the empty one, non-ASCII ones, nulls
    # left out) and integers, by text and integer keys, keyless, after a hop.
    "MATCH (n:P) RETURN n.g AS g, count(DISTINCT n.t) AS c, collect(n.t) AS ts, collect(n.v) AS vs",
    "MATCH (n:P) RETURN n.t AS t, collect(n.k) AS ks, sum(DISTINCT n.m) AS s",
    "MATCH (n:P) RETURN count(DISTINCT n.k) AS c, collect(n.m) AS ms",
    "MATCH (a:P)-[:R]->(b:P) RETURN a.k AS k, count(DISTINCT b) AS c, collect(b.t) AS ts",
    "MATCH (n:P) RETURN n.k AS k, n.g AS g, count(DISTINCT n.f) AS c",
]
DISTINCT_HOST_READS = []


def test_distinct_aggregates_answer_as_the_host_on_each_road(tmp_path):
    db = open_db(tmp_path / "db")
    build(db)
    db.query("USE demo MATCH (n:P) WHERE n.v % 3 = 0 SET n.t = CASE n.k WHEN 0 THEN '' WHEN 1 THEN '\u00e9' "
             "ELSE 'Z' END")
    reads = DISTINCT_DEVICE_READS + DISTINCT_HOST_READS
    host, tallies = compare_reads(tmp_path / "db", open_db, [f"USE demo {t}" for t in reads], db=db)
    for text, answer in zip(reads, host):
        assert answer.ok, (text, answer)
    # Distinct counts differ from the plain ones: values repeat in a group.
    assert host[2].rows == [[{"type": "integer", "value": "3"}, {"type": "integer", "value": "6"}]], host[2]
    taken = {road: tally.counts for road, tally in tallies.items()}
    print("statements each family answered per road:", {road: dict(t) for road, t in taken.items()})
    assert sum(taken["metal"].values()) == len(DISTINCT_DEVICE_READS), taken["metal"]
    # The CPU road leaves the graph form's sum(DISTINCT ...) to the host.
    assert sum(taken["cpu"].values()) == len(DISTINCT_DEVICE_READS) - 1, taken["cpu"]


# Global aggregates of a range after LIMITs, renames and filters comparing
# the value with integers, which the device takes in range order without
# making rows: rising, falling and empty
# ranges, LIMIT 0, the 64-bit ends, a running sum that leaves the range
# although the whole sum fits (the reference's error, as the host's), sums
# past it, and a step of zero (the range's own error).
RANGE_DEVICE_READS = [
    "UNWIND range(1, 3000) AS x RETURN count(x) AS c, count(*) AS n, sum(x) AS s, min(x) AS lo, max(x) AS hi, "
    "avg(x) AS a",
    "UNWIND range(100, -100, -7) AS x WITH x AS a, x AS b RETURN min(a) AS lo, max(b) AS hi, avg(b) AS m",
    "UNWIND range(5, 1) AS x RETURN count(*) AS c, sum(x) AS s, avg(x) AS a, min(x) AS lo",
    "UNWIND range(1, 10) AS x WITH x LIMIT 0 RETURN sum(x) AS s, avg(x) AS a, count(*) AS c",
    "UNWIND range(1, 100) AS x WITH x LIMIT 50 WITH x AS y LIMIT 7 RETURN sum(y) AS s, max(y) AS m",
    "UNWIND range(-3, 3) AS x RETURN avg(x) AS a, sum(x) AS s",
    "UNWIND range(-7, 200000, 3) AS x RETURN sum(x) AS s, avg(x) AS a, min(x) AS lo, max(x) AS hi",
    "UNWIND range(9223372036854775000, 9223372036854775807, 100) AS x RETURN count(*) AS c, max(x) AS m",
    "UNWIND range(-9223372036854775807, -9223372036854775000, 100) AS x RETURN min(x) AS m, count(*) AS c",
    "UNWIND range(4611686018427387904, -4611686018427387904, -4611686018427387904) AS x RETURN sum(x) AS s",
    # Filters comparing the value with integers keep a run of the range.
    "UNWIND range(1, 2000) AS x WITH x WHERE x > 5 WITH x WHERE x < 1500 RETURN count(x) AS c, max(x) AS m, "
    "sum(x) AS s, avg(x) AS a",
    "UNWIND range(100, -100, -7) AS x WITH x WHERE 3 <= x AND x <= 60 RETURN min(x) AS lo, max(x) AS hi, count(*) AS c",
    "UNWIND range(1, 100) AS x WITH x LIMIT 50 WITH x WHERE x = 42 RETURN sum(x) AS s, count(*) AS c",
    "UNWIND range(1, 100, 3) AS x WITH x WHERE x = 42 RETURN sum(x) AS s, count(*) AS c, min(x) AS m",
    "UNWIND range(1, 100) AS x WITH x WHERE x > null RETURN count(*) AS c, sum(x) AS s, min(x) AS m, avg(x) AS a",
    "UNWIND range(1, 100) AS x WITH x WHERE x > 10 WITH x AS y LIMIT 5 RETURN sum(y) AS s, max(y) AS m",
    "UNWIND range(9223372036854775000, 9223372036854775807, 100) AS x WITH x WHERE x >= 9223372036854775500 "
    "RETURN count(*) AS c, min(x) AS m",
    # A sum after LIMITs alone, whose values change sign.
    "UNWIND range(100000, -100000, -3) AS x WITH x LIMIT 70000 WITH x LIMIT 66000 RETURN sum(x) AS s",
    "UNWIND range(1, 2000000) AS x RETURN sum(x) AS s, avg(x) AS a",
    # Means whose compensated sum could round, over few values: added again
    # on one thread in range order, as the reference adds them; beside a
    # sum past the 64-bit range that no reduction reads, and after a filter.
    "UNWIND range(1, 9007199254740992, 1000000000000) AS x RETURN avg(x) AS a, count(*) AS c",
    "UNWIND range(9223372036854775000, 9223372036854775807, 100) AS x RETURN avg(x), max(x)",
    "UNWIND range(-9000000000000000000, 9000000000000000000, 6000000000000000000) AS x "
    "WITH x WHERE x > -9000000000000000000 RETURN avg(x) AS a, min(x) AS m",
]
RANGE_FAILURES = [
    "UNWIND range(9000000000000000000, -9000000000000000000, -6000000000000000000) AS x RETURN sum(x) AS s",
    "UNWIND range(-9000000000000000000, 9000000000000000000, 6000000000000000000) AS x RETURN sum(x) AS s",
    "UNWIND range(9223372036854775000, 9223372036854775807, 100) AS x RETURN sum(x) AS s",
    "UNWIND range(1, 3, 0) AS x RETURN count(x) AS c",
    "UNWIND range(9223372036854775000, 9223372036854775807, 100) AS x WITH x WHERE x > 0 RETURN sum(x) AS s",
    # The running sum leaves the 64-bit range and comes back to 0.
    "UNWIND range(-9000000000000000000, 9000000000000000000, 6000000000000000000) AS x WITH x LIMIT 4 "
    "RETURN sum(x) AS s",
]
# A mean whose compensated sum could round over more values than the
# device adds again on one thread is the host's. So are filters of another
# shape: x <> c keeps two runs; float bounds.
RANGE_HOST_READS = [
    "UNWIND range(1, 100000000000000000, 1000000000000) AS x RETURN avg(x) AS a, count(*) AS c",
    "UNWIND range(1, 100) AS x WITH x WHERE x <> 5 RETURN sum(x) AS s",
    "UNWIND range(1, 100) AS x WITH x WHERE x > 5.5 RETURN sum(x) AS s",
]


def test_range_aggregates_answer_as_the_host_on_each_road(tmp_path):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    reads = RANGE_DEVICE_READS + RANGE_FAILURES + RANGE_HOST_READS
    host, tallies = compare_reads(tmp_path / "db", open_db, [f"USE demo {t}" for t in reads], db=db)
    for text, answer in zip(reads, host):
        assert answer.ok == (text not in RANGE_FAILURES), (text, answer)
    assert host[len(RANGE_DEVICE_READS) - 4].rows == [[{"type": "integer", "value": "2000001000000"},
                                                       {"type": "float", "value": 1000000.5}]]
    failed = host[len(RANGE_DEVICE_READS):len(RANGE_DEVICE_READS) + len(RANGE_FAILURES)]
    for answer in failed[:3] + failed[4:]:
        assert "integer aggregate sum overflow" in answer.error[1], answer
    taken = {road: tally.counts for road, tally in tallies.items()}
    print("statements each family answered per road:", {road: dict(t) for road, t in taken.items()})
    assert taken["metal"]["segmented_aggregation"] == len(RANGE_DEVICE_READS), taken["metal"]
    assert taken["cpu"]["segmented_aggregation"] == len(RANGE_DEVICE_READS) + len(RANGE_HOST_READS), taken["cpu"]


# Keyed and collecting aggregates over a range, which the device groups
# over the values the stages before it keep: keys of integer arithmetic
# over the value (negative values, a null key), the value itself, two keys,
# every reduction it takes (means and extremes past 2^62, DISTINCT counts,
# sums and collects), global collects over rising, falling and empty
# ranges, after LIMITs, renames and comparing filters, and under the
# stages after it: ORDER BY, SKIP, LIMIT, copies and an UNWIND of a
# collected list; and many values into many groups.
KEYED_RANGE_DEVICE_READS = [
    "UNWIND range(1, 1000) AS x RETURN x % 7 AS k, count(*) AS c, sum(x) AS s, avg(x) AS a, min(x) AS lo, "
    "max(x) AS hi",
    "UNWIND range(100, -100, -3) AS x RETURN x % 4 AS k, collect(x) AS xs, sum(x / 10) AS d",
    "UNWIND range(100, -100, -3) AS x RETURN x % 4 AS k, x / 10 AS d, collect(x) AS xs",
    "UNWIND range(1, 30) AS x RETURN -x % 4 + 1 AS k, sum(x * 2 - 1) AS s, count(x) AS c",
    "UNWIND range(1, 20) AS x RETURN x AS k, count(*) AS c",
    "UNWIND range(1, 20) AS x RETURN x % null AS k, count(*) AS c, collect(x) AS xs",
    "UNWIND range(9223372036854775000, 9223372036854775807, 100) AS x RETURN x % 2 AS k, avg(x) AS a, min(x) AS m",
    "UNWIND range(1, 20) AS x RETURN count(DISTINCT x % 4) AS c, collect(DISTINCT x % 3) AS ks",
    "UNWIND range(1, 20) AS x RETURN x % 2 AS k, sum(DISTINCT x % 5) AS s, collect(DISTINCT x % 5) AS ks",
    "UNWIND range(1, 20) AS x RETURN collect(x) AS xs",
    "UNWIND range(20, 1, -1) AS x RETURN collect(x) AS xs, max(x) AS m",
    "UNWIND range(5, 1) AS x RETURN collect(x) AS xs, count(*) AS c",
    "UNWIND range(5, 1) AS x RETURN x % 2 AS k, count(*) AS c",
    "UNWIND range(1, 50) AS x WITH x AS y RETURN y % 5 AS k, collect(y) AS ys ORDER BY k DESC",
    "UNWIND range(1, 50) AS x WITH x LIMIT 20 RETURN x % 3 AS k, count(x) AS c SKIP 1 LIMIT 1",
    "UNWIND range(1, 500) AS x WITH x WHERE x > 100 RETURN x % 9 AS k, sum(x) AS s ORDER BY s",
    "UNWIND range(1, 20) AS x RETURN x % 3 AS k, x % 2 AS j, count(*) AS c ORDER BY k, j",
    "UNWIND range(1, 30) AS x RETURN x % 4 AS k, max(x) AS m ORDER BY m DESC LIMIT 2",
    "UNWIND range(1, 20) AS x WITH count(*) AS c, sum(x) AS s RETURN s, c, s AS t",
    "UNWIND range(1, 30) AS x WITH x % 4 AS k, collect(x) AS xs UNWIND xs AS y RETURN k, y",
    "UNWIND range(1, 300000) AS x RETURN x % 1000 AS k, count(*) AS c, sum(x) AS s, collect(x) AS xs",
]
# The failures the reference meets while it groups: a key that divides by
# zero or overflows, an input that divides by zero, a sum past the range.
KEYED_RANGE_FAILURES = [
    "UNWIND range(1, 20) AS x RETURN x / 0 AS k, count(*) AS c",
    "UNWIND range(1, 20) AS x RETURN x * 9223372036854775807 AS k, count(*) AS c",
    "UNWIND range(1, 20) AS x RETURN x % 3 AS k, sum(x / (x - 10)) AS s",
    "UNWIND range(9223372036854775000, 9223372036854775807, 100) AS x RETURN x % 2 AS k, sum(x) AS s",
]
# Keys and inputs the device does not compute (texts, floats), filters of
# another shape and projections that compute before the aggregate are the
# host's on the device; the CPU programs take them.
KEYED_RANGE_HOST_READS = [
    "UNWIND range(1, 30) AS x RETURN x % 4 AS k, toString(x) AS t, count(*) AS c",
    "UNWIND range(1, 30) AS x RETURN x % 4 AS k, collect(x * 1.5) AS xs",
    "UNWIND range(1, 30) AS x WITH x WHERE x % 2 = 0 RETURN x % 4 AS k, count(*) AS c",
    "UNWIND range(1, 30) AS x WITH x, x % 3 AS k RETURN k, collect(x) AS xs",
]


def test_keyed_range_aggregates_answer_as_the_host_on_each_road(tmp_path):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    reads = KEYED_RANGE_DEVICE_READS + KEYED_RANGE_FAILURES + KEYED_RANGE_HOST_READS
    host, tallies = compare_reads(tmp_path / "db", open_db, [f"USE demo {t}" for t in reads], db=db)
    for text, answer in zip(reads, host):
        assert answer.ok == (text not in KEYED_RANGE_FAILURES), (text, answer)

    def ints(cell):
        return [int(item["value"]) for item in cell["value"]]

    # Each group's values in range order, the groups as the host gives them.
    falling = {int(row[0]["value"]): ints(row[1]) for row in host[1].rows}
    assert falling[1] == [v for v in range(100, -101, -3) if v % 4 == 1 and v > 0], falling
    assert ints(host[10].rows[0][0]) == list(range(20, 0, -1)), host[10]
    assert host[11].rows == [[{"type": "list", "value": []}, {"type": "integer", "value": "0"}]], host[11]
    assert host[12].rows == [], host[12]
    many = host[len(KEYED_RANGE_DEVICE_READS) - 1].rows
    assert len(many) == 1000 and all(len(row[3]["value"]) == 300 for row in many), len(many)
    failures = host[len(KEYED_RANGE_DEVICE_READS):len(KEYED_RANGE_DEVICE_READS) + len(KEYED_RANGE_FAILURES)]
    for text, answer, message in zip(KEYED_RANGE_FAILURES, failures,
                                     ["division by zero", "overflow", "division by zero", "sum overflow"]):
        assert message in answer.error[1], (text, answer)
    taken = {road: tally.counts for road, tally in tallies.items()}
    print("statements each family answered per road:", {road: dict(t) for road, t in taken.items()})
    assert taken["metal"]["segmented_aggregation"] == len(KEYED_RANGE_DEVICE_READS), taken["metal"]
    assert sum(taken["metal"].values()) == len(KEYED_RANGE_DEVICE_READS), taken["metal"]
    assert taken["cpu"]["segmented_aggregation"] == len(KEYED_RANGE_DEVICE_READS) + len(KEYED_RANGE_HOST_READS), \
        taken["cpu"]


# Key-value texts of relationships, which the device lists after its
# grouping: either direction, KEYS in any case, a type no relationship has
# (no rows), over relationships that hold every key, some keys (the absent
# ones are left out), no key (an empty list), empty and non-ASCII texts.
KEY_VALUE_DEVICE_READS = [
    "MATCH ()-[r:T]->() RETURN [k IN keys(r) | k + '->' + r[k]] AS pairs",
    "MATCH ()<-[r:T]-() RETURN [k IN keys(r) | k + '->' + r[k]] AS pairs",
    "MATCH ()-[r:T]->() RETURN [k IN KEYS(r) | k + '->' + r[k]] AS kv",
    "MATCH ()-[r:Missing]->() RETURN [k IN keys(r) | k + '->' + r[k]] AS pairs",
]

# Graphs the lists are read over: many relationships of mixed keys, and a
# few with no text at all. A relationship is stamped with an integer
# creation time unless it is given one, which would make the texts fail.
KEY_VALUE_GRAPHS = {
    "mixed": "UNWIND range(0, 299) AS i CREATE (:P {n: i})-[:T {name: CASE WHEN i % 3 = 0 THEN null "
             "ELSE 'n' + toString(i) END, tag: CASE i % 4 WHEN 0 THEN '' WHEN 1 THEN '\u00e9\u2713' END, "
             "zz: CASE WHEN i % 5 = 0 THEN 'z' END, created_at: CASE WHEN i % 7 = 0 THEN 'then' END}]->(:P)",
    "bare": "CREATE (a:P)-[:T {created_at: null}]->(b:P), (b)-[:T {created_at: null}]->(a), "
            "(a)-[:U {other: 'o', created_at: null}]->(b)",
}


def test_key_value_lists_answer_as_the_host_on_each_road(tmp_path):
    for name, graph in KEY_VALUE_GRAPHS.items():
        path = tmp_path / name
        db = open_db(path)
        db.query("CREATE PROJECT demo")
        db.query(f"USE demo {graph}")
        host, tallies = compare_reads(path, open_db, [f"USE demo {t}" for t in KEY_VALUE_DEVICE_READS], db=db)
        for text, answer in zip(KEY_VALUE_DEVICE_READS, host):
            assert answer.ok, (name, text, answer)
        lists = [[item["value"] for item in row[0]["value"]] for row in host[0].rows]
        assert host[3].rows == [], host[3]
        if name == "mixed":
            flat = [t for items in lists for t in items]
            assert [] in lists and "tag->" in flat and "tag->\u00e9\u2713" in flat and "zz->z" in flat, lists[:8]
        else:
            assert lists == [[], []], lists
        taken = {road: tally.counts for road, tally in tallies.items()}
        print(name, "statements each family answered per road:", {road: dict(t) for road, t in taken.items()})
        assert taken["metal"]["segmented_aggregation"] == len(KEY_VALUE_DEVICE_READS), (name, taken)
        assert taken["metal"] == taken["cpu"], (name, taken)


# collect after the pattern's relation: per group in row order, nulls left
# out, after one hop, of texts (the empty one, non-ASCII ones), of floats,
# keyless, beside other reductions, under SKIP and LIMIT that pick groups
# by the host's order, and ordered by a key.
COLLECT_GRAPH_PROGRAM_READS = [
    "MATCH (a:P)-[:R]->(b:P) RETURN a.k AS k, collect(b.v) AS vs",
    "MATCH (n:P) RETURN n.k AS k, collect(n.t) AS ts, count(*) AS c",
    "MATCH (n:P) WITH n.g AS g, collect(n.f) AS fs, max(n.v) AS m RETURN g, fs, m SKIP 1 LIMIT 2",
    "MATCH (n:P) RETURN n.k AS k, collect(n.m) AS ms ORDER BY k DESC",
    "MATCH (n:Q) RETURN collect(n.v) AS vs",
]


def test_collect_answers_as_the_host_on_each_road(tmp_path):
    db = open_db(tmp_path / "db")
    build(db)
    db.query("USE demo MATCH (n:P) WHERE n.v % 3 = 0 SET n.t = CASE n.k WHEN 0 THEN '' WHEN 1 THEN '\u00e9' "
             "WHEN 2 THEN 'Z' ELSE '\u00df\u2713' END")
    reads = COLLECT_GRAPH_PROGRAM_READS
    host, tallies = compare_reads(tmp_path / "db", open_db, [f"USE demo {t}" for t in reads], db=db)
    for text, answer in zip(reads, host):
        assert answer.ok, (text, answer)
    # Texts of several kinds, nulls left out, and an empty list.
    texts = [item["value"] for row in host[1].rows for item in row[1]["value"]]
    assert "" in texts and "\u00e9" in texts and None not in texts, texts[:10]
    assert host[4].rows == [[{"type": "list", "value": []}]], host[4]
    taken = {road: tally.counts for road, tally in tallies.items()}
    print("statements each family answered per road:", {road: dict(t) for road, t in taken.items()})
    assert taken["metal"] == taken["cpu"], taken
    assert taken["metal"]["segmented_aggregation"] == len(reads), taken["metal"]


# collect(DISTINCT ...), which the device runs as the distinct (keys, value)
# pairs and a collect over them: each group's values once, in the order the
# host first meets them, nulls left out; integers, texts (the empty one,
# non-ASCII ones), nodes and a key column itself, by integer and text keys
# and keyless, over no rows, beside collect and count(DISTINCT ...), after a
# hop and in the graph form's picks of groups; and floats (NaN, both zeros,
# 1 and 1.0 as one value, the first one met kept).
COLLECT_DISTINCT_DEVICE_READS = [
    "MATCH (n:P) RETURN n.g AS g, collect(DISTINCT n.k) AS ks",
    "MATCH (n:P) RETURN n.k AS k, collect(DISTINCT n.t) AS ts, collect(n.t) AS all, count(DISTINCT n.t) AS c",
    "MATCH (n:P) RETURN collect(DISTINCT n.m) AS ms, collect(DISTINCT n.t) AS ts",
    "MATCH (n:P) RETURN n.t AS t, n.odd AS odd, collect(DISTINCT n.g) AS gs, sum(n.v) AS s",
    "MATCH (n:P) RETURN n.g AS g, collect(DISTINCT n.g) AS same, collect(DISTINCT n.odd) AS odd",
    "MATCH (a:P)-[:R]->(b:P) RETURN a.g AS g, collect(DISTINCT b) AS bs, collect(DISTINCT b.k) AS ks",
    "MATCH (n:P) WITH n.g AS g, collect(DISTINCT n.t) AS ts RETURN g, ts SKIP 1",
    "MATCH (n:Q) RETURN collect(DISTINCT n.v) AS vs",
    "MATCH (n:P) RETURN n.k AS k, collect(DISTINCT n.f) AS fs",
    "MATCH (n:P) RETURN n.g AS g, collect(DISTINCT n.w) AS ws",
]
COLLECT_DISTINCT_HOST_READS = []


def test_collect_distinct_answers_as_the_host_on_each_road(tmp_path):
    db = open_db(tmp_path / "db")
    build(db)
    db.query("USE demo MATCH (n:P) WHERE n.v % 3 = 0 SET n.t = CASE n.k WHEN 0 THEN '' WHEN 1 THEN '\u00e9' "
             "ELSE 'Z' END")
    # 1 and 1.0 are one value to DISTINCT: the first one met stays.
    db.query("USE demo MATCH (n:P) SET n.w = CASE WHEN n.v % 2 = 0 THEN n.v % 3 ELSE toFloat(n.v % 3) END")
    reads = COLLECT_DISTINCT_DEVICE_READS + COLLECT_DISTINCT_HOST_READS
    host, tallies = compare_reads(tmp_path / "db", open_db, [f"USE demo {t}" for t in reads], db=db)
    for text, answer in zip(reads, host):
        assert answer.ok, (text, answer)
    # Each value once, first seen first, no null; an empty list over no rows.
    ks = [[item["value"] for item in row[1]["value"]] for row in host[0].rows]
    assert all(len(k) == len(set(k)) and None not in k for k in ks) and max(map(len, ks)) > 3, ks
    texts = {item["value"] for row in host[1].rows for item in row[1]["value"]}
    assert {"", "\u00e9", "Z"} <= texts, texts
    assert host[7].rows == [[{"type": "list", "value": []}]], host[7]
    ws = [[(item["type"], item["value"]) for item in row[1]["value"]] for row in host[-1].rows]
    assert all(len(w) <= 3 for w in ws) and any(t == "float" for w in ws for t, _ in w), ws
    taken = {road: tally.counts for road, tally in tallies.items()}
    print("statements each family answered per road:", {road: dict(t) for road, t in taken.items()})
    assert sum(taken["metal"].values()) == len(COLLECT_DISTINCT_DEVICE_READS), taken["metal"]
    assert sum(taken["cpu"].values()) == len(reads), taken["cpu"]


# DISTINCT over floats on every road: a whole float is the integer it
# equals (1 and 1.0 one value, the first one met kept: an integer or a
# float), -0.0 is 0, every NaN one value, infinities their own, nulls no
# values; counts, sums, means and collects of them, by keys and keyless,
# after a hop, and in the graph form's picks and orders of groups.
FLOAT_DISTINCT_READS = [
    "MATCH (n:P) RETURN n.k AS k, sum(DISTINCT n.f) AS s, avg(DISTINCT n.w) AS a, count(DISTINCT n.w) AS c",
    "MATCH (n:P) RETURN n.g AS g, collect(DISTINCT n.x) AS xs, count(DISTINCT n.x) AS c, sum(DISTINCT n.x) AS s",
    "MATCH (n:P) RETURN count(DISTINCT n.f) AS c, collect(DISTINCT n.w) AS ws, sum(DISTINCT n.z) AS z",
    "MATCH (n:P) RETURN n.t AS t, collect(DISTINCT n.x) AS xs, collect(n.x) AS all",
    "MATCH (n:P) WITH n.g AS g, collect(DISTINCT n.f) AS fs RETURN g, fs SKIP 1",
    "MATCH (n:P) WITH n.g AS g, count(DISTINCT n.f) AS c, collect(DISTINCT n.f) AS fs RETURN g, c, fs LIMIT 2",
    "MATCH (a:P)-[:R]->(b:P) RETURN a.g AS g, count(DISTINCT b.f) AS c, collect(DISTINCT b.w) AS ws",
]
# An ORDER BY after them is the host's on both resident roads.
FLOAT_DISTINCT_HOST_READS = [
    "MATCH (n:P) WITH n.k AS k, count(DISTINCT n.w) AS c, collect(DISTINCT n.x) AS xs RETURN k, c, xs ORDER BY k",
]


def test_float_distinct_answers_as_the_host_on_each_road(tmp_path):
    db = open_db(tmp_path / "db")
    build(db)
    db.query("USE demo MATCH (n:P) SET n.w = CASE WHEN n.v % 2 = 0 THEN n.v % 3 ELSE toFloat(n.v % 3) END, "
             "n.x = CASE n.v % 6 WHEN 0 THEN -0.0 WHEN 1 THEN 0 WHEN 2 THEN 0.0 WHEN 3 THEN 0.0 / 0.0 "
             "WHEN 4 THEN null ELSE 1.0 / 0.0 END")
    db.query("USE demo MATCH (n:P) WHERE n.v % 3 = 0 SET n.t = CASE n.k WHEN 0 THEN '' ELSE 'Z' END")
    reads = FLOAT_DISTINCT_READS + FLOAT_DISTINCT_HOST_READS
    host, tallies = compare_reads(tmp_path / "db", open_db, [f"USE demo {t}" for t in reads], db=db)
    for text, answer in zip(reads, host):
        assert answer.ok, (text, answer)
    # Each group's zeros are one value, its NaNs one: at most the zero,
    # NaN and infinity; and some group keeps an integer 0 or a -0.0 first.
    xs = [[(item["type"], repr(item["value"])) for item in row[1]["value"]] for row in host[1].rows]
    assert all(len(x) <= 3 for x in xs) and max(map(len, xs)) == 3, xs
    ws = [(item["type"], float(item["value"])) for item in host[2].rows[0][1]["value"]]
    assert len({v for _, v in ws}) == len(ws) == 5 and {t for t, _ in ws} == {"integer", "float"}, ws
    taken = {road: tally.counts for road, tally in tallies.items()}
    print("statements each family answered per road:", {road: dict(t) for road, t in taken.items()})
    assert sum(taken["metal"].values()) == len(FLOAT_DISTINCT_READS), taken["metal"]
    assert sum(taken["cpu"].values()) == len(FLOAT_DISTINCT_READS), taken["cpu"]


# Collected lists read again after the aggregate, as UNWIND unwinds them:
# each group's elements in the order collected (first met first for
# DISTINCT), nulls left out, an empty list making no row; integers, floats
# (NaN, infinities, both zeros) and texts (the empty one, non-ASCII ones);
# by keys and keyless, over no rows, renamed first, beside a count, after
# a hop, and under the stages after it (an ORDER BY, SKIP and LIMIT).
UNWOUND_COLLECT_READS = [
    "MATCH (n:P) WITH n.g AS g, collect(n.v) AS vs UNWIND vs AS v RETURN g, v",
    "MATCH (n:P) WITH n.k AS k, collect(DISTINCT n.t) AS ts UNWIND ts AS t RETURN k, t",
    "MATCH (n:P) WITH collect(n.f) AS fs UNWIND fs AS f RETURN f",
    "MATCH (n:P) WITH n.g AS g, collect(DISTINCT n.f) AS fs UNWIND fs AS f RETURN g, f",
    "MATCH (n:Q) WITH collect(n.v) AS vs UNWIND vs AS v RETURN v",
    "MATCH (n:P) WITH n.k AS k, collect(n.m) AS ms WITH k, ms AS xs UNWIND xs AS x RETURN k, x ORDER BY x DESC, k",
    "MATCH (n:P) WITH n.g AS g, count(*) AS c, collect(n.v) AS vs UNWIND vs AS v RETURN g, c, v",
    "MATCH (n:P) WITH n.g AS g, collect(n.v) AS vs UNWIND vs AS v RETURN g, v SKIP 5 LIMIT 20",
    "MATCH (a:P)-[:R]->(b:P) WITH a.k AS k, collect(b.t) AS ts UNWIND ts AS t RETURN k, t",
    "MATCH (n:P) WITH n.k AS k, collect(n.v) AS vs UNWIND vs AS v RETURN k, v ORDER BY v LIMIT 7",
]
# Collected entities unwound, which the reference leaves to the host.
UNWOUND_COLLECT_HOST_READS = [
    "MATCH (a:P)-[:R]->(b:P) WITH a.k AS k, collect(b) AS bs UNWIND bs AS b RETURN k, b",
]


def test_unwound_collects_answer_as_the_host_on_each_road(tmp_path):
    db = open_db(tmp_path / "db")
    build(db)
    db.query("USE demo MATCH (n:P) WHERE n.v % 3 = 0 SET n.t = CASE n.k WHEN 0 THEN '' WHEN 1 THEN '\u00e9' "
             "WHEN 2 THEN 'Z' ELSE '\u00df\u2713' END")
    reads = UNWOUND_COLLECT_READS + UNWOUND_COLLECT_HOST_READS
    host, tallies = compare_reads(tmp_path / "db", open_db, [f"USE demo {t}" for t in reads], db=db)
    for text, answer in zip(reads, host):
        assert answer.ok, (text, answer)
    # The elements reach the rows: texts of several kinds, NaN and
    # infinities, no null; and no rows from the empty list.
    texts = {row[1]["value"] for row in host[1].rows}
    assert {"", "\u00e9", "Z"} <= texts and None not in texts, texts
    floats = [row[0]["value"] for row in host[2].rows]
    assert any(isinstance(v, float) and math.isinf(v) for v in floats) and None not in floats, floats[:10]
    assert host[4].rows == [], host[4]
    taken = {road: tally.counts for road, tally in tallies.items()}
    print("statements each family answered per road:", {road: dict(t) for road, t in taken.items()})
    assert taken["metal"]["segmented_aggregation"] == len(UNWOUND_COLLECT_READS), taken["metal"]
    assert taken["cpu"]["segmented_aggregation"] == len(UNWOUND_COLLECT_READS), taken["cpu"]


# Float grouping keys on every road, grouped as the host's keys equal them:
# 1 and 1.0 one key (the first row's value shown, an integer or a float; a
# column of both kinds is the host's on the graph form's roads),
# -0.0 the key 0, every NaN one key, infinities their own, nulls one key;
# by one key and beside a text key, after a hop, collected values and
# DISTINCT counts per group, and in the graph form's picks (SKIP, LIMIT by
# the host's group order) and ORDER BYs of them.
FLOAT_KEY_READS = [
    "MATCH (n:P) RETURN n.fk AS fk, count(*) AS c, sum(n.v) AS s",
    "MATCH (n:P) RETURN n.f AS f, n.t AS t, count(*) AS c, collect(n.v) AS vs",
    "MATCH (n:P) RETURN n.fk AS fk, collect(DISTINCT n.g) AS gs, count(DISTINCT n.k) AS c",
    "MATCH (a:P)-[:R]->(b:P) RETURN b.fk AS fk, count(*) AS c, avg(a.v) AS m",
    "MATCH (n:P) WITH n.q AS q, count(*) AS c RETURN q, c SKIP 1 LIMIT 3",
    "MATCH (n:P) WITH n.f AS f, sum(n.v) AS s RETURN f, s SKIP 2 LIMIT 9",
    "MATCH (n:P) RETURN n.f AS f, max(n.v) AS m ORDER BY f DESC, m",
    "MATCH (n:P) RETURN n.q AS q, n.g AS g, min(n.v) AS lo ORDER BY q, g",
]


def test_float_keys_answer_as_the_host_on_each_road(tmp_path):
    db = open_db(tmp_path / "db")
    build(db)
    db.query("USE demo MATCH (n:P) SET n.fk = CASE n.v % 5 WHEN 0 THEN n.g WHEN 1 THEN toFloat(n.g) "
             "WHEN 2 THEN -0.0 WHEN 3 THEN toFloat(n.g) + 0.5 ELSE null END")
    db.query("USE demo MATCH (n:P) WHERE n.v % 3 = 0 SET n.t = CASE n.k WHEN 0 THEN '' ELSE 'Z' END")
    reads = FLOAT_KEY_READS
    host, tallies = compare_reads(tmp_path / "db", open_db, [f"USE demo {t}" for t in reads], db=db)
    for text, answer in zip(reads, host):
        assert answer.ok, (text, answer)
    # 1 and 1.0 are one key, shown as the first row's value: the groups are
    # 0, 1, 2, 0.5, 1.5, 2.5 and null; -0.0 joins 0.
    keys = [row[0] for row in host[0].rows]
    assert len(keys) == 7, keys
    taken = {road: tally.counts for road, tally in tallies.items()}
    print("statements each family answered per road:", {road: dict(t) for road, t in taken.items()})
    assert taken["metal"]["segmented_aggregation"] == len(reads), taken["metal"]
    assert taken["cpu"]["segmented_aggregation"] == len(reads), taken["cpu"]


# Collected lists unwound near the programs' bound of 4,096 list items:
# lists of 2,250 elements each run on both resident roads; a list of 4,200
# is past the bound on both (the reference's budget error, which leaves the
# statement to the host), keyed or keyless; every answer is the host's.
def test_unwound_collects_past_the_list_items_bound_are_the_hosts(tmp_path):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    db.query("USE demo UNWIND range(0, 4499) AS i CREATE (:B {g: i % 2, v: i * 3})")
    db.query("USE demo UNWIND range(0, 4199) AS i CREATE (:C {g: 1, v: i})")
    taken_reads = ["MATCH (n:B) WITH n.g AS g, collect(n.v) AS vs UNWIND vs AS v RETURN g, v SKIP 2200 LIMIT 100"]
    host_reads = [
        "MATCH (n:C) WITH n.g AS g, collect(n.v) AS vs UNWIND vs AS v RETURN g, v SKIP 4100 LIMIT 50",
        "MATCH (n:C) WITH collect(n.v) AS vs UNWIND vs AS v RETURN v SKIP 4150",
    ]
    reads = taken_reads + host_reads
    host, tallies = compare_reads(tmp_path / "db", open_db, [f"USE demo {t}" for t in reads], db=db)
    assert [len(a.rows) for a in host] == [100, 50, 50], [a.error or len(a.rows) for a in host]
    taken = {road: tally.counts for road, tally in tallies.items()}
    print("statements each family answered per road:", {road: dict(t) for road, t in taken.items()})
    assert taken["metal"]["segmented_aggregation"] == len(taken_reads), taken["metal"]
    assert taken["cpu"]["segmented_aggregation"] == len(taken_reads), taken["cpu"]

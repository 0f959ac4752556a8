"""Groupings whose values are a float property answer on the Metal device
exactly as on the host and on the CPU resident programs: the host's
compensated sums, its order of doubles for the extremes (NaN above every
number, -0.0 equal to 0.0), Welford's variances, and distinct counts under
its equality. The device takes them."""

from conftest import open_db
from resident_compare import compare_reads

FLOAT_READS = [
    "MATCH (p:Person) RETURN p.name",
    "MATCH (p:Person) RETURN p.team AS team, sum(p.score) AS s",
    "MATCH (p:Person) RETURN p.team AS team, avg(p.score) AS a",
    "MATCH (p:Person) RETURN p.team AS team, min(p.score) AS lo, max(p.score) AS hi",
    "MATCH (p:Person) RETURN stDev(p.score) AS sd, stDevP(p.score) AS sdp",
    "MATCH (p:Person) RETURN p.team AS team, count(DISTINCT p.score) AS d",
    "MATCH (p:Person) WHERE p.born > 1795 RETURN max(p.score) AS hi",
    "MATCH (a:Person)-[:KNOWS]->(b) RETURN a.team AS team, sum(b.score) AS s, count(b.score) AS c",
    "MATCH (a:Person)-[:KNOWS]->(b) RETURN avg(b.score) AS a",
]


def test_float_groupings_answer_as_the_host_on_each_road(tmp_path):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    # Scores whose sum loses digits in a plain fold, a NaN, both zeros, and
    # people without a score.
    db.query("USE demo UNWIND range(0, 23) AS i CREATE (:Person {name: 'p' + toString(i), born: 1790 + i, "
             "team: i % 4})")
    db.query("USE demo MATCH (p:Person) WITH p, toInteger(substring(p.name, 1)) AS i WHERE i % 5 <> 4 "
             "SET p.score = CASE i % 7 WHEN 0 THEN 1.0e16 WHEN 1 THEN -1.0e16 WHEN 2 THEN 0.1 * i "
             "WHEN 3 THEN -0.0 WHEN 4 THEN 0.0 WHEN 5 THEN 3.25 ELSE i / 3.0 END")
    db.query("USE demo MATCH (p:Person {name: 'p13'}) SET p.score = 0.0 / 0.0")
    db.query("USE demo MATCH (a:Person), (b:Person) WITH a, b, toInteger(substring(a.name, 1)) AS x, "
             "toInteger(substring(b.name, 1)) AS y WHERE y = x + 1 OR y = x + 5 CREATE (a)-[:KNOWS]->(b)")
    _, tallies = compare_reads(tmp_path / "db", open_db, [f"USE demo {t}" for t in FLOAT_READS], db=db)
    taken = {road: tally.counts for road, tally in tallies.items()}
    print("statements each family answered per road:", {road: dict(t) for road, t in taken.items()})
    assert taken["metal"]["grouping"] >= 6, taken["metal"]

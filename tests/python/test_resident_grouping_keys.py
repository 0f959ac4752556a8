"""Groupings by two and three keys (integers and texts, in either order)
answer on the CPU resident programs and on the Metal device exactly as on
the host: a null key is its own group, texts group and order by their bytes,
the aggregates fold in the host's arithmetic, and an error is the host's.
Where a key column holds several kinds (an integer and an equal float among
them) or the statement orders its groups, another family or the host
answers, with the same answer."""

from conftest import open_db
from resident_compare import compare_reads

# (statement, taken by the grouping family on the device)
READS = [
    ("MATCH (p:Person) RETURN p.age AS a, p.name AS n, count(*) AS c", True),
    ("MATCH (p:Person) RETURN p.name, p.age, count(*), sum(p.team), avg(p.team), min(p.team), max(p.team)", True),
    ("MATCH (p:Person) RETURN p.team AS t, p.name AS n, p.age AS a, count(p) AS c, sum(p.age) AS s", True),
    ("MATCH (p:Person) RETURN p.name AS n, p.city AS c, count(*) AS k", True),
    ("MATCH (p:Person) RETURN p.absent AS x, p.team AS t, count(*) AS c", False),
    ("MATCH (p:Person) RETURN p.team AS t, p.team AS again, max(p.age) AS m", True),
    ("MATCH (p:Person) RETURN p.team AS t, p.name AS n, stDev(p.age) AS sd, variance(p.age) AS v", True),
    ("MATCH (p:Person) WHERE p.age > 20 RETURN p.team AS t, p.name AS n, count(*) AS c", True),
    ("MATCH (a:Person)-[:KNOWS]->(b) RETURN a.team AS t, b.name AS n, count(*) AS c, sum(b.age) AS s", True),
    ("MATCH (p:Person) RETURN p.team AS t, p.name AS n, count(DISTINCT p.age) AS d", False),
    ("MATCH (p:Person) RETURN p.team AS t, p.name AS n, sum(p.big) AS s", False),
    ("MATCH (p:Person) RETURN p.mixed AS m, p.team AS t, count(*) AS c", False),
    ("MATCH (p:Person) RETURN p.age AS a, p.name AS n, count(*) AS c ORDER BY n, a", False),
    ("MATCH (p:Person) RETURN p.name AS n, p.team AS t, count(*) AS c ORDER BY c DESC, n, t LIMIT 5", False),
]


def test_groupings_by_several_keys_answer_as_the_host_on_each_road(tmp_path):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    # Names in byte order unlike their insertion (an empty name, upper case
    # before lower, a non-ASCII text), some people without a name or an age,
    # a key column that holds integers and equal floats, and sums that pass
    # INTEGER in one group.
    db.query("USE demo UNWIND range(0, 59) AS i CREATE (:Person {team: i % 4, city: (i * 7) % 5, "
             "name: ['b', 'B', '', 'é', 'a'][i % 5], age: 18 + (i * 13) % 9, big: 1})")
    db.query("USE demo MATCH (p:Person) WHERE p.city = 3 REMOVE p.name")
    db.query("USE demo MATCH (p:Person) WHERE p.age = 19 REMOVE p.age")
    db.query("USE demo MATCH (p:Person) SET p.mixed = CASE p.team WHEN 0 THEN 1 WHEN 1 THEN 1.0 ELSE p.team END")
    db.query("USE demo MATCH (p:Person) WHERE p.team = 2 AND p.city = 1 SET p.big = 9223372036854775807")
    db.query("USE demo MATCH (a:Person), (b:Person) WHERE a.city = b.team AND a.age < b.age "
             "CREATE (a)-[:KNOWS]->(b)")
    _, tallies = compare_reads(tmp_path / "db", open_db, [f"USE demo {t}" for t, _ in READS], db=db)
    taken = {road: tally.counts for road, tally in tallies.items()}
    print("statements each family answered per road:", {road: dict(t) for road, t in taken.items()})
    device = sum(1 for _, on_device in READS if on_device)
    assert taken["metal"]["grouping"] >= device, taken["metal"]
    assert taken["cpu"]["grouping"] >= device + 1, taken["cpu"]

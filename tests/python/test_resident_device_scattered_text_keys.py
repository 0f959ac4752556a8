"""Groupings by a text key of few values whose dictionary ids lie far apart
(each city first written between many unique names) answer on the Metal
device as on the host and the CPU resident programs: counts and averages,
the top by count, a filtered start, descending texts, people without a
city; and again after writes that bring a new text and remove the only
holder of another."""

from conftest import open_db
from resident_compare import compare_reads

SCATTERED_READS = [
    "MATCH (p:Person) RETURN p.city AS c, count(*) AS n, avg(p.age) AS a ORDER BY c",
    "MATCH (p:Person) RETURN p.city AS c, count(*) AS n ORDER BY n DESC, c LIMIT 5",
    "MATCH (p:Person) WHERE p.age > 30 RETURN p.city AS c, count(*) AS n, max(p.age) AS m ORDER BY c",
    "MATCH (p:Person) RETURN p.city AS c, sum(p.age) AS s ORDER BY c DESC",
    "MATCH (p:Person) RETURN p.city AS c, min(p.age) AS m",
]


def test_scattered_text_keys_group_as_the_host_on_each_road(tmp_path):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    # A new city every 150 people over the first 6,000, each after 150 new
    # names; 'zz' held by one person only; every 17th person without a city.
    db.query("USE demo UNWIND range(0, 8999) AS i CREATE (:Person {id: i, age: (i * 37) % 90, "
             "name: 'n' + toString(i), city: CASE WHEN i % 17 = 5 THEN null WHEN i = 8999 THEN 'zz' "
             "ELSE 'c' + toString(99 - (i / 150 * 7) % 40) END})")
    reads = [f"USE demo {t}" for t in SCATTERED_READS]
    _, tallies = compare_reads(tmp_path / "db", open_db, reads, db=db)
    taken = {road: dict(tally.counts) for road, tally in tallies.items()}
    print("statements each family answered per road:", taken)
    assert sum(taken["metal"].values()) >= len(reads), taken["metal"]

    db = open_db(tmp_path / "db", device="metal")
    db.query(reads[0])
    db.query("USE demo UNWIND range(9000, 9099) AS i CREATE (:Person {id: i, age: i % 90, name: 'late' + "
             "toString(i), city: CASE WHEN i % 2 = 0 THEN 'a-new' ELSE 'c' + toString(60 + i % 40) END})")
    db.query("USE demo MATCH (p:Person {city: 'zz'}) DETACH DELETE p")
    _, tallies = compare_reads(tmp_path / "db", open_db, reads, roads=("metal",), db=db)
    taken = dict(tallies["metal"].counts)
    print("after the writes:", taken)
    assert sum(taken.values()) >= len(reads), taken

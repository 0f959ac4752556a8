"""Filters counted and pages of integer keys over a label of several
thousand nodes (start tests over many tiles, the first rows of an integer
order found tile by tile) answer on the Metal device as on the host and the
CPU resident programs: ties across the page's last row, nulls first and
last, a key falling with the row, SKIP and LIMIT, pages of 256 rows and
past them, a label no node has, no label."""

from conftest import open_db
from resident_compare import compare_reads

READS = [
    "MATCH (p:Person) WHERE p.age = 42 AND p.score > 20 RETURN count(*) AS c",
    "MATCH (p:Person) WHERE p.score >= 10 AND p.score < 12 AND p.age <> 3 RETURN count(*) AS c",
    "MATCH (p:Person) WHERE p.id > 8990 RETURN count(*) AS c",
    "MATCH (p:Nobody) WHERE p.age = 1 RETURN count(*) AS c",
    "MATCH (p) WHERE p.age = 7 AND p.id < 3000 RETURN count(*) AS c",
    "MATCH (p:Person) WHERE p.age = 42 AND p.score > 40 RETURN p.id AS id, p.score AS s",
    "MATCH (p:Person) RETURN p.id AS id, p.score AS s ORDER BY s DESC, id LIMIT 10",
    "MATCH (p:Person) WITH p.age AS a, p.id AS i RETURN i, a ORDER BY a, i DESC LIMIT 10",
    "MATCH (p:Person) RETURN p.id AS id, p.score AS s ORDER BY s LIMIT 10",
    "MATCH (p:Person) RETURN p.id AS id, p.score AS s ORDER BY s DESC LIMIT 25",
    "MATCH (p:Person) RETURN p.id AS id ORDER BY p.fall SKIP 5 LIMIT 20",
    "MATCH (p:Person) RETURN p.id AS id, p.score AS s ORDER BY s, id DESC SKIP 100 LIMIT 156",
    "MATCH (p:Person) RETURN p.id AS id, p.score AS s ORDER BY s DESC, id LIMIT 300",
    "MATCH (p:Person) WHERE p.age < 50 RETURN p.id AS id, p.score AS s ORDER BY s DESC, id LIMIT 10",
    "MATCH (p:Nobody) RETURN p.id AS id ORDER BY id LIMIT 5",
]


def test_filters_and_integer_pages_answer_as_the_host_on_each_road(tmp_path):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    # Scores of 50 values (every 13th person without one), ages of 90, a
    # key falling as the id rises; every 7th node a Post, not a Person.
    db.query("USE demo UNWIND range(0, 8999) AS i CREATE (n {id: i, age: (i * 37) % 90, fall: 9000 - i, "
             "score: CASE WHEN i % 13 = 4 THEN null ELSE (i * 7919) % 50 END})")
    db.query("USE demo MATCH (n) WHERE n.id % 7 = 3 SET n:Post")
    db.query("USE demo MATCH (n) WHERE n.id % 7 <> 3 SET n:Person")
    reads = [f"USE demo {t}" for t in READS]
    host, tallies = compare_reads(tmp_path / "db", open_db, reads, db=db)
    counts = [a.rows[0][0]["value"] for a in host[:5]]
    assert all(int(c) > 0 for c in counts[:3]) and int(counts[3]) == 0, counts
    # The page of 25 by descending score opens with the people without one.
    assert all(row[1].get("value") is None for row in host[9].rows[:25]), host[9].rows[:3]
    taken = dict(tallies["metal"].counts)
    print("statements each family answered on the device:", taken)
    assert sum(taken.values()) >= len(reads) - 2, taken

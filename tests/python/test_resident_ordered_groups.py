"""Groupings whose groups are then ordered, skipped and limited answer on the
CPU resident programs and on the Metal device exactly as on the host: the
grouping's groups sorted by the statement's ORDER BY, ties kept in the host's
order of groups, over many text groups with long shared prefixes, an empty
text and people without the key."""

from conftest import open_db
from resident_compare import compare_reads

PREFIX = "a-long-prefix-shared-by-every-generated-name-"

# (statement, taken by the ordered-groups form on every resident road)
READS = [
    # Every key sorted: no two groups tie.
    ("MATCH (p:Person) RETURN p.name AS n, count(*) AS c ORDER BY n", True),
    ("MATCH (p:Person) RETURN p.name AS n, count(*) AS c ORDER BY n DESC", True),
    ("MATCH (p:Person) RETURN p.name AS n, count(*) AS c ORDER BY c DESC, n LIMIT 50", True),
    ("MATCH (p:Person) RETURN p.name AS n, sum(p.age) AS s ORDER BY s, n SKIP 10 LIMIT 30", True),
    ("MATCH (p:Person) RETURN p.name AS n, p.team AS t, count(*) AS c ORDER BY t, n DESC", True),
    ("MATCH (x:Person) RETURN x.team AS t, max(x.age) AS m ORDER BY t DESC SKIP 1", True),
    # Sorts that leave groups tied: the ties keep the host's order of groups.
    ("MATCH (p:Person) RETURN p.name AS n, count(*) AS c ORDER BY c", True),
    ("MATCH (p:Person) RETURN p.name AS n, count(*) AS c ORDER BY c DESC LIMIT 40", True),
    ("MATCH (p:Person) RETURN p.name AS n, p.team AS t, count(*) AS c ORDER BY n", True),
    ("MATCH (p:Person) RETURN p.team AS t, p.name AS n, min(p.age) AS lo ORDER BY lo, t", True),
    # An integer key with nulls beside a text key, in both places: ties show
    # the host's order of key tuples (the null key first in each place).
    ("MATCH (p:Person) RETURN p.grade AS g, p.name AS n, count(*) AS c ORDER BY c DESC, g LIMIT 60", True),
    ("MATCH (p:Person) RETURN p.name AS n, p.grade AS g, sum(p.age) AS s ORDER BY s SKIP 5 LIMIT 80", True),
    # Values folded in row order by keys of few values, some people without
    # the key: each group's rows and their order must be the host's.
    ("MATCH (p:Person) RETURN p.town AS t, variance(p.age) AS v ORDER BY t", True),
    ("MATCH (p:Person) RETURN p.grade AS g, stDev(p.weight) AS d ORDER BY g DESC", True),
    ("MATCH (p:Person) RETURN p.town AS t, avg(p.weight) AS w, count(*) AS c ORDER BY c, t", True),
    # Several values folded over one key's groups, the key's rows ordered
    # once for all: float, integer, nullable and distinct values, each
    # group's rows in row order for every one.
    ("MATCH (p:Person) RETURN p.name AS n, max(p.weight) AS w, avg(p.age) AS a, sum(p.grade) AS g, "
     "count(DISTINCT p.town) AS d, stDev(p.weight) AS s ORDER BY n", True),
    ("MATCH (p:Person) RETURN p.name AS n, p.team AS t, min(p.weight) AS lo, variance(p.age) AS v "
     "ORDER BY n, t", True),
    ("MATCH (p:Person) RETURN p.name AS n, p.grade AS g, avg(p.weight) AS w, max(p.age) AS m ORDER BY m DESC, w, n "
     "LIMIT 70", True),
    # The same key over other rows: the order is the selection's own.
    ("MATCH (p:Person) WHERE p.age > 20 RETURN p.name AS n, max(p.weight) AS w, avg(p.age) AS a ORDER BY w, n", True),
    ("MATCH (p:Person) WHERE p.team = 2 RETURN p.name AS n, max(p.weight) AS w, avg(p.age) AS a ORDER BY a DESC, n",
     True),
    # More groups than one batch of the answer holds: the order, the skip and
    # the limit run across the grouping's batches and the answer's.
    ("MATCH (p:Person) RETURN p.code AS k, count(*) AS c ORDER BY k SKIP 3000 LIMIT 2500", True),
    ("MATCH (p:Person) RETURN p.serial AS s, max(p.age) AS m, p.code AS k ORDER BY m DESC, k", True),
    # A key column of integers and equal floats: grouped by another form.
    ("MATCH (p:Person) RETURN p.mixed AS m, count(*) AS c ORDER BY m", False),
]


def test_ordered_groupings_answer_as_the_host_on_each_road(tmp_path):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    # 2,500 generated names sharing a 45-byte prefix (so texts compare past
    # their first bytes), in an order unlike their bytes' order, beside short
    # names, an empty one and a non-ASCII one; some people have no name.
    # Counts tie widely (two or three people a name).
    db.query(f"USE demo UNWIND range(0, 5999) AS i CREATE (:Person {{team: i % 3, age: (i * 13) % 50, "
             f"serial: (i * 7907) % 6000, code: 'c' + toString((i * 4099) % 6000), "
             f"grade: CASE WHEN i % 7 = 3 THEN null ELSE (i * 5) % 6 END, weight: toFloat((i * 37) % 101) / 7.0, "
             f"town: CASE WHEN i % 9 = 4 THEN null ELSE ['Zug', 'Aarau', 'Biel', 'Ölten', 'Chur'][(i * 3) % 5] END, "
             f"mixed: CASE i % 4 WHEN 0 THEN 1 WHEN 1 THEN 1.0 WHEN 2 THEN 2 ELSE 2.5 END, "
             f"name: CASE i % 11 WHEN 0 THEN ['', 'B', 'b', 'é', 'z'][i % 5] "
             f"ELSE '{PREFIX}' + toString((i * 7907) % 2500) END}})")
    db.query("USE demo MATCH (p:Person) WHERE p.age % 97 = 5 OR (p.team = 1 AND p.age = 7) REMOVE p.name")
    reads = [f"USE demo {text}" for text, _ in READS]
    _, tallies = compare_reads(tmp_path / "db", open_db, reads, db=db)
    taken = sum(1 for _, ordered in READS if ordered)
    for road, tally in tallies.items():
        assert tally.counts["segmented_aggregation"] >= taken, (road, dict(tally.counts))
    # Texts new to the dictionary that sort among the ones held (and before
    # them): the new ids' order is not the texts' order.
    db = open_db(tmp_path / "db")
    db.query(f"USE demo UNWIND range(0, 899) AS i CREATE (:Person {{team: i % 3, age: i % 50, grade: i % 6, "
             f"weight: toFloat(i % 13), town: ['Aa', 'Zz', 'Bielefeld', 'Ö'][i % 4], "
             f"name: CASE i % 3 WHEN 0 THEN '{PREFIX}' + toString(i) + 'x' WHEN 1 THEN 'A' + toString(i) "
             f"ELSE '日本' + toString(i % 17) END}})")
    _, tallies = compare_reads(tmp_path / "db", open_db, reads, db=db)
    for road, tally in tallies.items():
        assert tally.counts["segmented_aggregation"] >= taken, (road, dict(tally.counts))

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


TOP_READS = [
    "MATCH (p:Person) RETURN p.home AS h, count(*) AS n ORDER BY n DESC, h LIMIT 20",
    "MATCH (p:Person) RETURN p.home AS h, count(*) AS n ORDER BY n DESC, h DESC LIMIT 20",
    "MATCH (q:Person) RETURN count(*) AS c, q.home AS place ORDER BY c DESC, place SKIP 15 LIMIT 20",
    "MATCH (p:Person) RETURN p.home AS h, count(*) AS n ORDER BY n, h LIMIT 20",
    "MATCH (p:Person) RETURN p.tier AS t, count(*) AS n ORDER BY n DESC, t LIMIT 20",
    "MATCH (p:Person) RETURN p.name AS name, count(*) AS n ORDER BY n DESC, name LIMIT 20",
    "MATCH (p:Nobody) RETURN p.home AS h, count(*) AS n ORDER BY n DESC, h LIMIT 20",
]


def test_top_counts_by_a_text_key_as_the_host_on_each_road(tmp_path):
    """The top 20 groups by count: six homes tied across the 20th place, the
    people without a home the largest group, a key of fewer than 20 values,
    names of two people each (every count a tie), a label no node has."""
    counts = {f"h{k:02}": 40 - k for k in range(18)}
    counts.update({f"h{k:02}": 20 for k in range(18, 24)})
    counts.update({f"h{k:02}": k - 23 for k in range(24, 30)})
    homes = [home for home, n in counts.items() for _ in range(n)] + [None] * 45
    # Spread each home's rows (and its first sight among the unique names).
    homes = [homes[(i * 181) % len(homes)] for i in range(len(homes))]
    assert sorted(map(str, homes)) == sorted(map(str, [h for h, n in counts.items() for _ in range(n)] + [None] * 45))
    rows = [{"name": f"n{i // 2}", "tier": None if i % 11 == 0 else f"t{i % 3}", **({"home": h} if h else {})}
            for i, h in enumerate(homes)]
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    db.query("USE demo UNWIND $rows AS r CREATE (:Person {name: r.name, tier: r.tier, home: r.home})",
             parameters={"rows": rows})
    reads = [f"USE demo {t}" for t in TOP_READS]
    host, tallies = compare_reads(tmp_path / "db", open_db, reads, db=db)
    plain = [[[int(c["value"]) if c["type"] == "integer" else c.get("value") for c in row] for row in a.rows]
             for a in host]
    assert plain[0][:2] == [[None, 45], ["h00", 40]] and plain[0][19] == ["h18", 20], plain[0]
    assert plain[1][19] == ["h23", 20] and plain[2][4] == [20, "h18"], (plain[1], plain[2])
    assert len(plain[4]) == 4 and plain[6] == [], (plain[4], plain[6])
    taken = dict(tallies["metal"].counts)
    print("statements each family answered on the device:", taken)
    assert sum(taken.values()) >= len(reads) - 1, taken

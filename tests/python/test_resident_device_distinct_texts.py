"""Counts of distinct texts answer on the Metal device exactly as on the host
and on the CPU resident programs: by an integer key, by a text key, without
a key, over no rows, with missing and empty texts, and over texts written
after the image was built. The device takes the grouped ones."""

from conftest import open_db
from resident_compare import compare_reads

DISTINCT_TEXT_READS = [
    "MATCH (p:Person) RETURN p.team AS team, count(DISTINCT p.city) AS d",
    "MATCH (p:Person) RETURN p.team AS team, count(DISTINCT p.city) AS d ORDER BY team",
    "MATCH (p:Person) RETURN p.city AS city, count(DISTINCT p.tag) AS d",
    "MATCH (p:Person) RETURN p.id % 97 AS k, count(DISTINCT p.tag) AS d",
    "MATCH (p:Person) RETURN count(DISTINCT p.city) AS d",
    "MATCH (p:Person) RETURN p.team AS t, count(DISTINCT p.nothing) AS d",
    "MATCH (p:Person) WHERE p.id > 200 RETURN p.team AS team, count(DISTINCT p.city) AS d",
    "MATCH (p:Person) WHERE p.id < 0 RETURN p.team AS team, count(DISTINCT p.city) AS d",
    "MATCH (p:Nobody) RETURN p.team AS team, count(DISTINCT p.city) AS d",
    "MATCH (p:Person) RETURN p.solo AS s, count(DISTINCT p.city) AS d",
    "MATCH (p:Person) RETURN p.city AS c, count(DISTINCT p.city) AS d",
]


def test_distinct_texts_answer_as_the_host_on_each_road(tmp_path):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    # Texts that share prefixes, the empty text, texts past one byte, people
    # without a city; a tag that is the same text for many people, and one
    # key (solo) that every person shares.
    db.query("USE demo UNWIND range(0, 2999) AS i CREATE (:Person {id: i, team: i % 7, solo: 1, "
             "tag: CASE i % 5 WHEN 0 THEN '' WHEN 1 THEN 'x' ELSE 'x' + toString(i % 13) END})")
    db.query("USE demo MATCH (p:Person) WHERE p.id % 11 <> 3 SET p.city = CASE p.id % 6 WHEN 0 THEN 'c' "
             "WHEN 1 THEN 'c' + toString(p.id % 50) WHEN 2 THEN 'ünï' + toString(p.id % 3) "
             "ELSE 'c' + toString((p.id * 31) % 200) END")
    reads = [f"USE demo {t}" for t in DISTINCT_TEXT_READS]
    _, tallies = compare_reads(tmp_path / "db", open_db, reads, db=db)
    taken = {road: dict(tally.counts) for road, tally in tallies.items()}
    print("statements each family answered per road:", taken)
    assert taken["metal"].get("grouping", 0) >= 7, taken["metal"]

    # Texts written after the image, read by the open database (its image
    # takes the writes as deltas, new texts joining its dictionary): new
    # ones, and old ones given to more people, so equal texts arrive by
    # several writes.
    db = open_db(tmp_path / "db", device="metal")
    db.query("USE demo MATCH (p:Person) RETURN count(DISTINCT p.city) AS d")
    db.query("USE demo UNWIND range(3000, 3099) AS i CREATE (:Person {id: i, team: i % 7, solo: 1, "
             "city: 'late' + toString(i % 9), tag: 'x' + toString(i % 17)})")
    db.query("USE demo MATCH (p:Person) WHERE p.id % 29 = 0 SET p.city = 'late' + toString(p.id % 4)")
    _, tallies = compare_reads(tmp_path / "db", open_db, reads, roads=("metal",), db=db)
    taken = dict(tallies["metal"].counts)
    print("after the writes:", taken)
    assert taken.get("grouping", 0) >= 7, taken

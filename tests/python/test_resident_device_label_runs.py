"""Pages of an ORDER BY over a label whose nodes are one run of node rows
answer on the Metal device as on the host and the CPU resident programs,
while writes change that run between the reads: every node of 5,000 (more
than two selection tiles) carries the label, then the first and the last
are deleted, then one in the middle, then persons are created after the
image's rows and a node without the label among them. Keys with ties
(broken by the row's place), floats, texts and two keys; pages of one row,
past a skip, of 256 and 257 rows and longer than the label."""

from conftest import open_db
from resident_compare import answer, counts_since, declined, route_counts, wait_for_publication

PROJECT = "demo"

READS = [
    "MATCH (p:Person) RETURN p.id AS id, p.score AS s ORDER BY s LIMIT 1",
    "MATCH (p:Person) RETURN p.id AS id, p.score AS s ORDER BY s DESC SKIP 3 LIMIT 40",
    "MATCH (p:Person) RETURN p.id AS id, p.w AS w ORDER BY w LIMIT 256",
    "MATCH (p:Person) RETURN p.id AS id, p.city AS c ORDER BY c DESC LIMIT 257",
    "MATCH (p:Person) RETURN p.id AS id, p.score AS s ORDER BY s, id DESC LIMIT 100",
    "MATCH (p:Person) RETURN p.id AS id, p.score AS s ORDER BY s LIMIT 9000",
    "MATCH (p:Person) WHERE p.id < 2500 RETURN p.id AS id, p.score AS s ORDER BY s DESC LIMIT 10",
]

WRITES = [
    "UNWIND range(0, 4999) AS i CREATE (:Person {id: i, score: (i * 7919) % 50, "
    "w: toFloat((i * 31) % 17) / 4.0, city: 'c' + toString((i * 13) % 23)})",
    "MATCH (p:Person) WHERE p.id = 0 OR p.id = 4999 DELETE p",
    "MATCH (p:Person {id: 2600}) DELETE p",
    "UNWIND range(5000, 5300) AS i CREATE (:Person {id: i, score: i % 50, w: toFloat(i % 7), city: 'late'})",
    "CREATE (:Other {id: -1, score: 0})",
    "UNWIND range(5301, 5400) AS i CREATE (:Person {id: i, score: i % 3})",
]


def _statements():
    out = []
    for write in WRITES:
        out.append((write, False))
        out.extend((read, True) for read in READS)
    return out


def _road(path, device):
    db = open_db(path, device="cpu" if device == "host" else device)
    out = []
    try:
        db.query(f"CREATE PROJECT {PROJECT}")
        wait_for_publication()
        for text, read in _statements():
            before = route_counts()
            if device == "host":
                with declined():
                    got = answer(db, f"USE {PROJECT} {text}")
            else:
                got = answer(db, f"USE {PROJECT} {text}")
            out.append((got, sum(counts_since(before).values()) if read else 0))
    finally:
        db.close()
    return out


def test_pages_over_a_run_of_label_rows_answer_as_the_host_between_writes(tmp_path):
    statements = _statements()
    host = _road(tmp_path / "host", "host")
    cpu = _road(tmp_path / "cpu", "cpu")
    metal = _road(tmp_path / "metal", "metal")
    for i, (text, _) in enumerate(statements):
        assert host[i][0].ok, f"{text}: {host[i][0].error}"
        assert cpu[i][0] == host[i][0], f"cpu: {text}"
        assert metal[i][0] == host[i][0], f"metal: {text}"
    taken = [n for _, n in metal]
    print("reads the device answered:", sum(taken), "of", len(READS) * len(WRITES))
    assert sum(taken) >= len(READS) * len(WRITES) - 2, taken

"""A LIMIT over a product the walk stops at holds only the rows it keeps:
with a backend's small scratch attached, the plan's estimate must not refuse
what the host streams, and every road gives the same answer."""

import pytest

from conftest import open_db
from resident_compare import answer, assert_same, declined, wait_for_publication

# 2,000 nodes make 4M pairs: held, they would take about ten times the
# 64 MiB of scratch by the plan's estimate and several times it by the rows
# the walk holds, so a plan or a walk that held them is refused. The host
# walks every pair of the filtered product on each run, so a larger graph
# only makes the test slower.
NODES = 2000
SMALL = {"device_memory_limit_bytes": 64 << 20, "device_reserved_bytes": 0}

ANSWERED = [
    ("MATCH (a:N), (b:N) RETURN a.v AS x, b.v AS y LIMIT 2", None),
    ("MATCH (a:N), (b:N) RETURN a.v AS x, b.v AS y SKIP 3 LIMIT 2", None),
    ("MATCH (a:N), (b:N) WITH a, b RETURN a.v AS x, b.v AS y LIMIT $n", None),
    ("MATCH (a:N)-[:R]->(c), (b:N) RETURN a.v AS x, b.v AS y LIMIT 3", None),
    ("MATCH (a:N), (b:N) RETURN a.v AS x, b.v AS y ORDER BY x DESC, y LIMIT 2", [[NODES, 1], [NODES, 2]]),
    (f"MATCH (a:N), (b:N) WHERE a.v + b.v = {2 * NODES} RETURN a.v AS x ORDER BY x LIMIT 1", [[NODES]]),
]

# Every pair is held before the LIMIT (a filter that fails on a later row
# must still fail the statement): refused on every road.
HELD = "MATCH (a:N), (b:N) WHERE a.v < b.v RETURN a.v AS x, b.v AS y LIMIT 2"


def run(db, text):
    return answer(db, "USE p " + text, {"n": 2})


def test_a_limit_over_a_product_answers_alike_on_every_road(tmp_path):
    answers = {}
    for road in ("host", "cpu", "metal"):
        db = open_db(tmp_path / road, device="cpu" if road == "host" else road, budgets=SMALL)
        try:
            db.query("CREATE PROJECT p")
            db.query(f"USE p UNWIND range(1, {NODES}) AS i CREATE (:N {{v: i}})")
            db.query("USE p MATCH (a:N) WHERE a.v % 1000 = 0 CREATE (a)-[:R]->(a)")
            wait_for_publication()
            with declined(road == "host"):
                # Twice: the second run plans with the graph's counts in hand.
                for text, _ in ANSWERED + [(HELD, None)]:
                    answers.setdefault(text, {})[road] = [run(db, text), run(db, text)]
        finally:
            db.close()
    for text, expected in ANSWERED:
        by_road = answers[text]
        host = by_road["host"][0]
        assert host.ok, (text, host)
        if expected is not None:
            assert [[int(cell["value"]) for cell in row] for row in host.rows] == expected, (text, host.rows)
        for road, runs in by_road.items():
            for got in runs:
                assert_same(host, got, text, road)
    # Refused by the plan's estimate, or (where the estimate is capped by
    # the device's rows) by the rows the walk holds.
    for road, refusals in answers[HELD].items():
        for refusal in refusals:
            assert refusal.error is not None, (road, refusal)
            assert "GpuAdmissionFailure" in refusal.message and "scratch" in refusal.message, (road, refusal)

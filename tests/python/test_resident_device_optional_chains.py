"""OPTIONAL MATCH chains of two hops on a database whose device has little
scratch: sized by every row times every relationship they did not fit, and
the host answered; sized by the walks of two hops the image holds they run
on both resident roads, with the host's rows and nulls. The graph has a hub
many people know and who knows many, people no one knows, people who know
only people who know no one, and a second relationship type."""

import functools

from conftest import open_db
from resident_compare import assert_same, compare_reads, on_host, on_resident

SMALL_DEVICE = {"device_memory_limit_bytes": 256 << 20, "device_reserved_bytes": 0}
PEOPLE = 3000
HUB = 0

READS = [
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(c) RETURN a.id, c.id",
    "MATCH (a:Person) OPTIONAL MATCH (a)<-[:KNOWS]-(b)-[:LIKES]->(c) RETURN a.id, b.id, c.id",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]-(b)-[:LIKES]->(c:Person) RETURN a.id, c.id",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[r:KNOWS]->(b)<-[s]-(c) RETURN a.id, type(s), c.id",
]


def test_two_hop_chains_run_on_a_small_device(tmp_path):
    path = tmp_path / "db"
    db = open_db(path, device="cpu")
    db.query("CREATE PROJECT demo")
    db.query(f"USE demo UNWIND range(0, {PEOPLE - 1}) AS i CREATE (:Person {{id: i}})")
    # Every third person knows the next two; the hub knows 200 and 200 know
    # it; people past 2800 know no one and no one knows them.
    db.query("USE demo MATCH (a:Person), (b:Person) WHERE a.id % 3 = 0 AND a.id < 2800 "
             "AND b.id IN [a.id + 1, a.id + 2] CREATE (a)-[:KNOWS]->(b)")
    db.query(f"USE demo MATCH (h:Person {{id: {HUB}}}), (b:Person) WHERE b.id > 0 AND b.id <= 200 "
             "CREATE (h)-[:KNOWS]->(b), (b)-[:KNOWS]->(h)")
    db.query("USE demo MATCH (a:Person), (b:Person) WHERE a.id % 5 = 1 AND a.id < 2800 AND b.id = (a.id * 7) % 2800 "
             "CREATE (a)-[:LIKES]->(b)")
    db.close()
    opener = functools.partial(open_db, budgets=SMALL_DEVICE)
    _, tallies = compare_reads(path, opener, [f"USE demo {t}" for t in READS])
    for road, tally in tallies.items():
        assert tally.counts["nullable_relation"] == len(READS), (road, tally)


def test_two_hop_chains_after_a_write_are_sized_by_the_new_walks(tmp_path):
    # The walks' count is kept for the image it was counted over: after a
    # write that gives the hub's 200 friends a LIKES each to the hub's other
    # friends (far more walks through them), a read sized by the old count
    # would not fit its rows.
    read = "USE demo MATCH (a:Person) OPTIONAL MATCH (a)<-[:KNOWS]-(b)-[:LIKES]->(c) RETURN a.id, b.id, c.id"
    write = ("USE demo MATCH (h:Person {id: 0})-[:KNOWS]->(b), (h)-[:KNOWS]->(c) WHERE c.id <= 40 "
             "CREATE (b)-[:LIKES]->(c)")
    for device in ("cpu", "metal"):
        db = open_db(tmp_path / device, device=device, budgets=SMALL_DEVICE)
        try:
            db.query("CREATE PROJECT demo")
            db.query("USE demo UNWIND range(0, 999) AS i CREATE (:Person {id: i})")
            db.query("USE demo MATCH (h:Person {id: 0}), (b:Person) WHERE b.id > 0 AND b.id <= 200 "
                     "CREATE (h)-[:KNOWS]->(b), (b)-[:KNOWS]->(h)")
            db.query("USE demo MATCH (a:Person), (b:Person) WHERE a.id % 5 = 1 AND b.id = (a.id * 7) % 1000 "
                     "CREATE (a)-[:LIKES]->(b)")
            for step in range(2):
                got, counts = on_resident(db, read)
                assert got.ok, (device, step, got)
                assert_same(on_host(db, read), got, read, device)
                assert counts["nullable_relation"] == 1, (device, step, counts)
                if step == 0:
                    db.query(write)
        finally:
            db.close()

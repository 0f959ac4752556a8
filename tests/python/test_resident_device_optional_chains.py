"""OPTIONAL MATCH chains of two hops on a database whose device has little
scratch: sized by every row times every relationship they did not fit, and
the host answered; sized by the walks of two hops the image holds they run
on both resident roads, with the host's rows and nulls. The graph has a hub
many people know and who knows many, people no one knows, people who know
only people who know no one, and a second relationship type."""

import functools

from conftest import open_db
from resident_compare import compare_reads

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

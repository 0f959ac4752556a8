"""Chains of hops and OPTIONAL last hops answer on the Metal device exactly
as on the host and on the CPU resident programs, and the device takes
them."""

from conftest import open_db
from resident_compare import compare_reads

# Reads of two or more hops, undirected hops and OPTIONAL last hops. The
# first read lets the device image come up on a road just opened.
WALK_READS = [
    "MATCH (p:Person) RETURN p.name",
    "MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c) RETURN a.name, b.name, c.name",
    "MATCH (a:Person)-[:KNOWS]-(b)-[:KNOWS]-(c) RETURN a.name, c.name",
    "MATCH (a:Person {team: 1})-[:KNOWS]->()-[:KNOWS]->()-[:KNOWS]->(d) RETURN d.name",
    "MATCH (a:Person)<-[:KNOWS]-(b)-[:KNOWS]->(c) WHERE c.born > 1800 RETURN a.name, c.born ORDER BY c.born, a.name",
    "MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c) RETURN c.name ORDER BY c.name DESC LIMIT 3",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) RETURN a.name, b.name",
    "MATCH (a:Person)-[:KNOWS]->(b) OPTIONAL MATCH (b)-[:KNOWS]->(c) RETURN a.name, b.name, c.name",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]-(b:Person) WHERE b.born < 1800 RETURN a.name, b.born",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) RETURN a.name, b.name ORDER BY a.name, b.name",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]-(b) RETURN a.name, b.name ORDER BY b.name DESC, a.name LIMIT 5",
    "MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c) RETURN count(*) AS walks",
    "MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c) RETURN a.team AS team, count(*) AS walks",
]


def test_walks_answer_as_the_host_on_each_road(tmp_path):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    # A small web: a chain, a fork, a cycle, a self-loop and a node without
    # relationships.
    db.query("USE demo UNWIND range(0, 11) AS i CREATE (:Person {name: 'p' + toString(i), born: 1790 + 3 * i, "
             "team: i % 3})")
    db.query("USE demo MATCH (a:Person), (b:Person) WITH a, b, toInteger(substring(a.name, 1)) AS x, "
             "toInteger(substring(b.name, 1)) AS y WHERE y = x + 1 OR (x % 4 = 0 AND y = x + 3) OR (x = 9 AND y = 2) "
             "OR (x = 5 AND y = 5) CREATE (a)-[:KNOWS]->(b)")
    db.query("USE demo MATCH (a:Person {name: 'p10'})-[r]-() DELETE r")
    _, tallies = compare_reads(tmp_path / "db", open_db, [f"USE demo {t}" for t in WALK_READS], db=db)
    taken = {road: tally.counts for road, tally in tallies.items()}
    print("statements each family answered per road:", {road: dict(t) for road, t in taken.items()})
    # The device takes the chains, the groupings over them and the OPTIONAL
    # last hops of one MATCH's rows (as nullable relations where that family,
    # tried first, runs them; else in the node pipeline).
    device = taken["metal"]["node_pipeline"] + taken["metal"]["grouping"] + taken["metal"]["nullable_relation"]
    assert device >= 10, taken["metal"]

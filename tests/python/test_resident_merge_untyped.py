"""MATCH steps without a type before MERGE clauses, on both routes: a step
takes every stored relationship whatever its type (in each direction, with
keys, over several steps and rows), and the answers, counters, errors and
graphs must agree, and survive a reopen."""

from conftest import open_db
from resident_compare import on_resident
from resident_writes import compare_routes

SETUP = [
    ("UNWIND range(1, 8) AS i CREATE (:P {id: i})", {}),
    ("CREATE INDEX p_id FOR (n:P) ON (n.id)", {}),
    ("MATCH (a:P {id: 1}), (b:P {id: 2}) CREATE (a)-[:R {w: 1}]->(b)", {}),
    ("MATCH (a:P {id: 1}), (b:P {id: 3}) CREATE (a)-[:T {w: 2}]->(b)", {}),
    ("MATCH (a:P {id: 1}), (b:P {id: 3}) CREATE (a)-[:R {w: 3}]->(b)", {}),
    ("MATCH (a:P {id: 4}), (b:P {id: 1}) CREATE (a)-[:T {w: 1}]->(b)", {}),
    ("MATCH (a:P {id: 5}) CREATE (a)-[:U]->(a)", {}),
    ("MATCH (a:P {id: 3}), (b:P {id: 6}) CREATE (a)-[:U {w: 1}]->(b)", {}),
]

# (statement, parameters, taken by the resident route; None: not checked)
STEPS = [
    # Every relationship out of 1, of R and T (two to 3: two rows).
    ("MATCH (a:P {id: 1})-[]->(b) MERGE (b)-[s:S]->(a) RETURN b.id ORDER BY b.id", {}, True),
    ("MATCH (a:P {id: 1})-[k]->(b) MERGE (b)-[s:S2]->(a) RETURN b.id, type(k), k.w ORDER BY k.w", {}, True),
    # Into 1 (T from 4, and the S ones the first statement made), either way.
    ("MATCH (a:P {id: 1})<-[]-(b) MERGE (a)-[:BACK]->(b) RETURN count(*)", {}, True),
    ("MATCH (a:P {id: 5})-[]-(b) MERGE (b)-[:SELF]->(a) RETURN b.id", {}, True),
    # Keys on the step, two steps, a relationship variable merged onto.
    ("MATCH (a:P {id: 1})-[{w: 1}]-(b) MERGE (a)-[:W1]->(b) RETURN b.id ORDER BY b.id", {}, True),
    ("MATCH (a:P {id: 1})-[:T]->(b)-[]->(c) MERGE (c)-[x:FAR]->(a) ON CREATE SET x.via = b.id "
     "RETURN c.id, x.via ORDER BY c.id", {}, True),
    ("UNWIND $rows AS r MATCH (a:P {id: r})-[]->(b) MERGE (a)-[:AGAIN]->(b) RETURN b.id ORDER BY b.id",
     {"rows": [3, 4, 7]}, True),
    # A node without relationships: no row, nothing merged.
    ("MATCH (a:P {id: 8})-[]->(b) MERGE (a)-[:NONE]->(b) RETURN count(*)", {}, True),
]


def test_untyped_match_steps_before_merge_agree_with_the_host(tmp_path):
    compare_routes(tmp_path / "db", SETUP, STEPS, "row_mutation")


def test_an_untyped_step_over_a_graph_without_relationships_is_the_hosts(tmp_path):
    db = open_db(tmp_path / "db")
    try:
        db.query("CREATE PROJECT p")
        db.query("USE p CREATE (:P {id: 1}), (:P {id: 2})")
        got, taken = on_resident(db, "USE p MATCH (a:P {id: 1})-[]->(b) MERGE (a)-[:S]->(b) RETURN count(*)", {})
        assert got.rows == [[{"type": "integer", "value": "0"}]]
        assert taken["row_mutation"] == 0
    finally:
        db.close()

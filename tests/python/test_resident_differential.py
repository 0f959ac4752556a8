"""The Python suite's read statements on both routes. The query tests run
again in a child pytest with the resident_differential plugin, which sends
every read through the resident route and the host and compares them; a
reopened database (whose resident images are current) answers a set of
reads of each resident family both ways, and the node-pipeline and group
families must have answered some of them."""

import json
import os
import pathlib
import re
import subprocess
import sys

from quorvanta import _native

from conftest import open_db

HERE = pathlib.Path(__file__).parent
# Suites without concurrent writers: a write between the two runs of a read
# would change its answer.
SUITES = ["test_embedded_queries.py", "test_streams.py", "test_datasets.py", "test_embedded_lifecycle.py"]

READS = [
    "MATCH (p:Person) RETURN p.born ORDER BY p.born",
    "MATCH (p:Person) WHERE p.born > 1800 RETURN p.name AS name",
    "MATCH (p:Person) WHERE p.name STARTS WITH 'A' RETURN p.born",
    "MATCH (a:Person)-[k:KNOWS]->(b) RETURN a.name, b.born, k",
    "MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c) RETURN c.name",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[k:KNOWS]->(b) RETURN a.born, k",
    "MATCH (p:Person) RETURN p.born AS year ORDER BY year DESC LIMIT 2",
    "MATCH (p:Person) RETURN p.born % 2 AS odd",
    "MATCH (p:Person) RETURN p.team, count(*) AS c, sum(p.born) AS s, max(p.born) AS m",
    "MATCH (p:Person) RETURN DISTINCT p.team",
    "MATCH (p:Person) RETURN avg(p.born) AS a",
]


def _answer(db, text):
    try:
        result = db.query(f"USE demo {text}")
    except RuntimeError as e:
        return ("error", str(e))
    rows = result["rows"]
    if not re.search(r"\bORDER\s+BY\b", text):
        rows = sorted(rows, key=lambda r: json.dumps(r, sort_keys=True))
    return ("ok", result["columns"], rows)


def test_reads_of_a_current_image_agree_on_both_routes(tmp_path):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    db.query("USE demo CREATE (:Person {name: 'Ada', born: 1815, team: 1})-[:KNOWS]->"
             "(:Person {name: 'Charles', born: 1791, team: 2})-[:KNOWS]->(:Person {name: 'Mary', born: 1797})")
    db.close()
    db = open_db(tmp_path / "db")
    try:
        before = _native._testing_resident_route_counts()
        for text in READS:
            _native._testing_decline_resident_route(True)
            try:
                host = _answer(db, text)
            finally:
                _native._testing_decline_resident_route(False)
            assert _answer(db, text) == host, text
        after = _native._testing_resident_route_counts()
    finally:
        db.close()
    assert after["node_pipeline"] > before["node_pipeline"]
    assert after["grouping"] > before["grouping"]


def test_resident_and_host_answers_agree(tmp_path):
    counts_file = tmp_path / "counts.json"
    env = dict(os.environ)
    env["QV_RESIDENT_COUNTS"] = str(counts_file)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(HERE), env.get("PYTHONPATH")]))
    child = subprocess.run(
        [sys.executable, "-P", "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "resident_differential",
         *[str(HERE / s) for s in SUITES]],
        env=env, capture_output=True, text=True)
    assert child.returncode == 0, child.stdout[-6000:] + child.stderr[-3000:]
    report = json.loads(counts_file.read_text())
    assert report["mismatches"] == 0
    print("resident route:", {k: v for k, v in report["counts"].items() if v})

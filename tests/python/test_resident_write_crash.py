"""Resident writes survive a kill -9 like host writes: a child process writes
batches through the resident route (row CREATE, then a SET of the batch, then
a MERGE that matches the batch's nodes and creates a node and a relationship
for each, then a DETACH DELETE of half the merged nodes, then a MERGE that
deletes some of the nodes it creates and the relationships to them, then a
DETACH DELETE of half the merged nodes left, matched from their P node with
an OPTIONAL MATCH walking on from it), reporting each write once it is answered and flushed, and whether
the route answered it. The parent kills it with SIGKILL once the child
reports a chosen write, while the child is already in its next one, then
reopens the database: every acknowledged write is there, and every write is
there whole or not at all. The same on the device, whose image every write
patches."""

import os
import signal
import subprocess
import sys

import pytest

from conftest import open_db

ROWS = 700

CHILD = r"""
import sys
from quorvanta import EmbeddedDatabase
from quorvanta import _native_testing as testing

db = EmbeddedDatabase(sys.argv[1], load_embeddings=False, device=sys.argv[3],
                      budgets={"request_timeout_ms": 600000, "startup_timeout_ms": 600000})
rows = int(sys.argv[2])
batch = 0
while True:
    for family, text, params in [
        ("row_mutation", "USE p UNWIND $rows AS r CREATE (:P {id: r.id, batch: r.batch, name: r.name})",
         {"rows": [{"id": batch * rows + i, "batch": batch, "name": f"n{batch}-{i}"} for i in range(rows)]}),
        ("mutation", f"USE p MATCH (n:P) WHERE n.batch = {batch} SET n.done = true, n.twice = n.id + n.id", {}),
        ("merge", "USE p UNWIND $rows AS r MERGE (a:P {id: r.id}) MERGE (m:M {id: r.id}) "
                  "ON CREATE SET m.batch = r.batch MERGE (a)-[:TO]->(m)",
         {"rows": [{"id": batch * rows + i, "batch": batch} for i in range(rows)]}),
        ("delete", f"USE p MATCH (m:M) WHERE m.batch = {batch} AND m.id % 2 = 0 DETACH DELETE m", {}),
        ("merge_delete", "USE p UNWIND $rows AS r MERGE (a:P {id: r.id}) MERGE (x:Q {id: r.id}) "
                         "MERGE (a)-[:OF]->(x) MERGE (k:K {id: r.id}) ON CREATE SET k.batch = r.batch "
                         "DETACH DELETE x",
         {"rows": [{"id": batch * rows + i, "batch": batch} for i in range(rows)]}),
        ("delete_hop", f"USE p MATCH (m:M)<-[:TO]-(a:P) WHERE m.batch = {batch} AND m.id % 4 = 1 "
                       "OPTIONAL MATCH (a)-[o:OF]->(z) DETACH DELETE m", {}),
    ]:
        counted = "row_mutation" if family.startswith("merge") else "delete" if family == "delete_hop" else family
        before = testing.resident_route_counts()[counted]
        db.query(text, parameters=params)
        resident = testing.resident_route_counts()[counted] - before
        # An answer precedes the log's append (group commit); flush returns
        # once every answered write is durable, which is what is reported.
        db.flush()
        print(f"{family} {batch} {resident}", flush=True)
    batch += 1
"""


def _int(cell):
    return int(cell["value"])


@pytest.mark.parametrize("device", ["cpu", "metal"])
@pytest.mark.parametrize("kill_after",
                         ["row_mutation 3", "mutation 4", "merge 3", "delete 2", "merge_delete 3", "delete_hop 2"])
def test_acknowledged_resident_writes_survive_kill(tmp_path, kill_after, device):
    path = tmp_path / "db"
    db = open_db(path, device=device)
    try:
        db.query("CREATE PROJECT p")
    finally:
        db.close()

    child = subprocess.Popen([sys.executable, "-c", CHILD, str(path), str(ROWS), device], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=dict(os.environ))
    acknowledged = []
    try:
        while True:
            line = child.stdout.readline()
            assert line, f"the child stopped writing: {child.stderr.read()}"
            family, batch, resident = line.split()
            # The first CREATE may find the new project's image still being
            # built; every later write must run on the resident route. On
            # the device the child does not wait for the image's publication
            # before a write, so which road answers depends on timing and is
            # not asserted there.
            if device == "cpu" and (family, batch) != ("row_mutation", "0"):
                assert resident == "1", line
            acknowledged.append((family, int(batch)))
            if f"{family} {batch}" == kill_after:
                break
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
        child.stderr.close()

    db = open_db(path, device=device)
    try:
        rows = db.query("USE p MATCH (n:P) RETURN n.batch AS b, count(n) AS c, count(n.done) AS d, "
                        "sum(n.twice) AS t, sum(n.id) AS s, min(n.name) AS name ORDER BY b")["rows"]
        batches = {_int(r[0]): (_int(r[1]), _int(r[2]), _int(r[3]) if r[3]["type"] != "null" else 0,
                                _int(r[4]), r[5]["value"]) for r in rows}
        merged = {_int(r[0]): (_int(r[1]), _int(r[2]), _int(r[3])) for r in db.query(
            "USE p MATCH (m:M) OPTIONAL MATCH (a:P)-[t:TO]->(m) WHERE a.id = m.id "
            "RETURN m.batch AS b, count(m) AS c, count(t) AS t, sum(m.id) AS s ORDER BY b")["rows"]}
        strays = db.query("USE p MATCH (m:M) WHERE m.batch IS NULL RETURN count(m) AS c")["rows"]
        links = db.query("USE p MATCH (:P)-[t:TO]->() RETURN count(t) AS c")["rows"]
        kept = {_int(r[0]): (_int(r[1]), _int(r[2])) for r in db.query(
            "USE p MATCH (k:K) RETURN k.batch AS b, count(k) AS c, sum(k.id) AS s ORDER BY b")["rows"]}
        # What a MERGE deleted in its own statement never comes back.
        gone = db.query("USE p OPTIONAL MATCH (x:Q) OPTIONAL MATCH ()-[o:OF]->() "
                        "RETURN count(x) AS x, count(o) AS o")["rows"]
    finally:
        db.close()

    created = {b for f, b in acknowledged if f == "row_mutation"}
    set_done = {b for f, b in acknowledged if f == "mutation"}
    # Batches are written in order: what is there runs from 0 without a gap,
    # and holds every acknowledged one.
    assert sorted(batches) == list(range(len(batches)))
    assert created <= set(batches)
    for b, (count, done, twice, ids, name) in batches.items():
        # Whole or absent: every node of the batch with its values.
        assert count == ROWS, b
        assert ids == sum(b * ROWS + i for i in range(ROWS)), b
        assert name == f"n{b}-0", b
        assert done in (0, ROWS), b
        assert twice == (2 * ids if done else 0), b
        if b in set_done:
            assert done == ROWS, b
    # A MERGE is whole or absent too: a node and its relationship for every
    # row, each batch's after its CREATE; a DELETE after it leaves the odd
    # half, with the relationships of the deleted half gone as well.
    merged_batches = {b for f, b in acknowledged if f == "merge"}
    deleted_batches = {b for f, b in acknowledged if f == "delete"}
    hop_batches = {b for f, b in acknowledged if f == "delete_hop"}
    assert _int(strays[0][0]) == 0
    assert merged_batches <= set(merged) <= set(batches)
    assert sorted(merged) == list(range(len(merged)))
    halved, quartered = set(), set()
    for b, (count, linked, ids) in merged.items():
        every = range(b * ROWS, (b + 1) * ROWS)
        if count == ROWS:
            assert linked == ROWS and ids == sum(every), b
        elif count == ROWS // 2:
            assert linked == ROWS // 2, b
            assert ids == sum(i for i in every if i % 2), b
            halved.add(b)
        else:
            # The second DELETE leaves the ids 3 mod 4 (ROWS is a multiple of 4).
            assert count == ROWS // 4 and linked == ROWS // 4, b
            assert ids == sum(i for i in every if i % 4 == 3), b
            halved.add(b)
            quartered.add(b)
    assert deleted_batches <= halved
    assert sorted(halved) == list(range(len(halved)))
    assert hop_batches <= quartered
    assert sorted(quartered) == list(range(len(quartered)))
    assert _int(links[0][0]) == sum(linked for _, linked, _ in merged.values())
    assert [_int(c) for c in gone[0]] == [0, 0]
    # The MERGE that deletes keeps what else it made, whole, in batch order.
    assert {b for f, b in acknowledged if f == "merge_delete"} <= set(kept) <= set(merged)
    assert sorted(kept) == list(range(len(kept)))
    for b, (count, ids) in kept.items():
        assert count == ROWS and ids == sum(range(b * ROWS, (b + 1) * ROWS)), b

"""A run of writes and reads with no wait between them: each write's change
reaches the image before the next statement asks for it, so the device
programs (device="metal") take every statement of the run the CPU resident
programs (device="cpu") take, with the same answers as the host's."""

import pytest

from conftest import open_db
from quorvanta import _native_testing as testing
from resident_compare import answer, counts_since, declined, route_counts, wait_for_publication

PROJECT = "demo"

# Writes in a row, reads between them, and a read of a property a later
# write brings; parameters vary so that the statements are not all one plan.
SEQUENCES = {
    "writes_then_reads": [
        ("CREATE (:P {x: 1})", {}),
        ("CREATE (:P {x: 2})", {}),
        ("CREATE (:P {x: $x, name: 'c'})", {"x": 3}),
        ("MATCH (n:P) WHERE n.x > 1 RETURN n.x AS x ORDER BY x", {}),
        ("MATCH (n:P) RETURN n.x AS x ORDER BY x", {}),
    ],
    "alternating": [
        ("CREATE (:Q {v: 10})", {}),
        ("MATCH (n:Q) RETURN n.v AS v ORDER BY v", {}),
        ("CREATE (:Q {v: 20}), (:Q {v: 5})", {}),
        ("MATCH (n:Q) WHERE n.v >= 10 RETURN n.v AS v ORDER BY v", {}),
        ("CREATE (:Q {v: 7, w: 'late'})", {}),
        ("MATCH (q:Q) RETURN q.v AS v, q.w AS w ORDER BY v", {}),
        ("CREATE (:Q {v: 1})", {}),
        ("CREATE (:Q {v: 2})", {}),
        ("MATCH (q:Q) WHERE q.v < $top RETURN q.v AS v ORDER BY v", {"top": 8}),
    ],
    # Updates, relationships, deletes and batches are written by the host on
    # the device (families it does not build); the reads after them still
    # find their changes on the image.
    "other_writes": [
        ("CREATE (:P {x: 1})", {}),
        ("CREATE (:P {x: 2})", {}),
        ("MATCH (n:P) WHERE n.x = 1 SET n.y = 5", {}),
        ("MATCH (n:P) RETURN n.x AS x, n.y AS y ORDER BY x", {}),
        ("MATCH (a:P {x: 1}), (b:P {x: 2}) CREATE (a)-[:R]->(b)", {}),
        ("MATCH (a:P)-[:R]->(b) RETURN a.x AS a, b.x AS b", {}),
        ("CREATE (:P {x: 3})", {}),
        ("MATCH (n:P {x: 3}) DELETE n", {}),
        ("MATCH (n:P) RETURN n.x AS x ORDER BY x", {}),
        ("UNWIND range(1, 50) AS i CREATE (:P {x: i})", {}),
        ("MATCH (n:P) WHERE n.x > 40 RETURN n.x AS x ORDER BY x", {}),
    ],
    # Relationship writes on rows the image already holds, read back by the
    # adjacency families: each write replaces rows of both directions, the
    # reads resolve them, and a later write replaces a replaced row again.
    "adjacency_after_writes": [
        ("UNWIND range(1, 30) AS i CREATE (:N {i: i})", {}),
        ("MATCH (a:N), (b:N) WHERE b.i = a.i + 1 CREATE (a)-[:R]->(b)", {}),
        ("MATCH (a:N {i: 1}), (b:N {i: 30}) CREATE (a)-[:R]->(b)", {}),
        ("MATCH (a:N)-[:R]->(b) RETURN a.i AS a, b.i AS b ORDER BY a, b", {}),
        ("MATCH (a:N) OPTIONAL MATCH (a)<-[:R]-(b) RETURN a.i AS a, b.i AS b ORDER BY a, b", {}),
        ("MATCH (a:N)-[*1..4]->(b) RETURN count(*) AS c", {}),
        ("MATCH (a:N) WHERE (a)<-[:R]-() RETURN count(*) AS c", {}),
        ("MATCH (a:N {i: 5})-[r:R]->() DELETE r", {}),
        ("MATCH (a:N {i: 1}), (b:N {i: 5}) CREATE (b)-[:R]->(a)", {}),
        ("MATCH (a:N)-[:R]->(b) RETURN a.i AS a, b.i AS b ORDER BY a, b", {}),
        ("MATCH (a:N)-[*1..4]->(b) RETURN count(*) AS c", {}),
        ("MATCH (a:N) OPTIONAL MATCH (a)-[:R]->(b) RETURN a.i AS a, b.i AS b ORDER BY a, b", {}),
    ],
}
# Statements of families the device leaves to the host (for now): not
# counted against it.
HOST_ON_DEVICE = {
    "UNWIND range(1, 30) AS i CREATE (:N {i: i})",
    "MATCH (a:N), (b:N) WHERE b.i = a.i + 1 CREATE (a)-[:R]->(b)",
    "MATCH (a:N {i: 1}), (b:N {i: 30}) CREATE (a)-[:R]->(b)",
    "MATCH (a:N {i: 5})-[r:R]->() DELETE r",
    "MATCH (a:N {i: 1}), (b:N {i: 5}) CREATE (b)-[:R]->(a)",
    "MATCH (n:P) WHERE n.x = 1 SET n.y = 5",
    "MATCH (a:P {x: 1}), (b:P {x: 2}) CREATE (a)-[:R]->(b)",
    "MATCH (n:P {x: 3}) DELETE n",
    "UNWIND range(1, 50) AS i CREATE (:P {x: i})",
}


def _road(path, device, statements):
    """Per statement its answer and how many statements the resident route
    answered for it (0 or 1)."""
    db = open_db(path, device="cpu" if device == "host" else device)
    out = []
    try:
        db.query(f"CREATE PROJECT {PROJECT}")
        # The project's first image is admitted off the write path; from
        # here on nothing waits.
        wait_for_publication()
        for text, params in statements:
            before = route_counts()
            if device == "host":
                with declined():
                    got = answer(db, f"USE {PROJECT} {text}", params)
            else:
                got = answer(db, f"USE {PROJECT} {text}", params)
            out.append((got, sum(counts_since(before).values())))
    finally:
        db.close()
    return out


@pytest.mark.parametrize("sequence", sorted(SEQUENCES))
def test_device_keeps_up_with_a_run_of_writes(tmp_path, sequence):
    statements = SEQUENCES[sequence]
    host = _road(tmp_path / "host", "host", statements)
    cpu = _road(tmp_path / "cpu", "cpu", statements)
    metal = _road(tmp_path / "metal", "metal", statements)
    for i, (text, _) in enumerate(statements):
        assert host[i][0].ok, f"{text}: {host[i][0].error}"
        assert cpu[i][0] == host[i][0], f"cpu: {text}"
        assert metal[i][0] == host[i][0], f"metal: {text}"
    taken_cpu = [n for _, n in cpu]
    taken_metal = [n for _, n in metal]
    # The CPU road takes the writes after the first; the comparison means
    # nothing if it took none.
    assert sum(taken_cpu) >= 2, taken_cpu
    for i, (text, _) in enumerate(statements):
        if text not in HOST_ON_DEVICE:
            assert taken_metal[i] >= taken_cpu[i], f"metal left {text!r} to the host: {taken_metal} vs {taken_cpu}"


# Writes that replace adjacency rows and set properties, with the image's
# compaction asked for from the first entity laid on (each later one once
# the entities laid on have doubled): the image folds its overlay between
# writes, and every read after a fold answers as on the CPU road and the
# host.
FOLDED_RUN = [
    "UNWIND range(1, 40) AS i CREATE (:N {i: i})",
    "MATCH (a:N), (b:N) WHERE b.i = a.i + 1 CREATE (a)-[:R {w: a.i}]->(b)",
    "MATCH (a:N)-[r:R]->(b) RETURN a.i AS a, r.w AS w, b.i AS b ORDER BY a, b",
    "MATCH (a:N {i: 1}), (b:N {i: 30}) CREATE (a)-[:R {w: 100}]->(b)",
    "MATCH (a:N) WHERE a.i % 4 = 0 SET a.j = a.i * 3",
    "MATCH (a:N) OPTIONAL MATCH (a)<-[:R]-(b) RETURN a.i AS a, a.j AS j, b.i AS b ORDER BY a, b",
    "MATCH (a:N {i: 5})-[r:R]->() DELETE r",
    "MATCH (a:N {i: 1}), (b:N {i: 5}) CREATE (b)-[:R {w: 7}]->(a)",
    "MATCH (a:N)-[*1..4]->(b) RETURN count(*) AS c",
    "UNWIND range(41, 45) AS i CREATE (:N {i: i})",
    "MATCH (a:N {i: 41}), (b:N) WHERE b.i < 4 CREATE (a)-[:R {w: b.i}]->(b)",
    "MATCH (a:N {i: 10}) DETACH DELETE a",
    "MATCH (a:N)-[r:R]->(b) RETURN a.i AS a, r.w AS w, b.i AS b ORDER BY a, b",
    "MATCH (a:N) WHERE (a)<-[:R]-() RETURN count(*) AS c",
    "MATCH (a:N) WHERE a.j > 10 RETURN a.i AS i, a.j AS j ORDER BY i",
]


def _folded_road(path, device):
    db = open_db(path, device="cpu" if device == "host" else device)
    out = []
    try:
        db.query(f"CREATE PROJECT {PROJECT}")
        wait_for_publication()
        for text in FOLDED_RUN:
            if device == "host":
                with declined():
                    out.append(answer(db, f"USE {PROJECT} {text}"))
            else:
                out.append(answer(db, f"USE {PROJECT} {text}"))
            # The compactions asked for by the write run before the next
            # statement.
            wait_for_publication()
    finally:
        db.close()
    return out


def test_folds_between_writes_answer_as_the_cpu(tmp_path):
    previous = testing.resident_compaction_entities(1)
    try:
        host = _folded_road(tmp_path / "host", "host")
        cpu = _folded_road(tmp_path / "cpu", "cpu")
        metal = _folded_road(tmp_path / "metal", "metal")
    finally:
        testing.resident_compaction_entities(previous)
    for i, text in enumerate(FOLDED_RUN):
        assert host[i].ok, f"{text}: {host[i].error}"
        assert cpu[i] == host[i], f"cpu: {text}"
        assert metal[i] == host[i], f"metal: {text}"

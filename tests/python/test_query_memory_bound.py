"""The per-query memory bound says which limit a statement met and how to
raise it, with the same words on every road."""

import re

import pytest

from conftest import open_db

SMALL = {"device_memory_limit_bytes": 64 << 20, "device_reserved_bytes": 0}

GOVERNOR_REFUSAL = re.compile(
    r"insufficient admitted query scratch beside graph and model allocations: the rows this query holds "
    r"\(\d+ bytes\) reached the query scratch the device memory limit admits; raise the "
    r"device_memory_limit_bytes budget, or return fewer rows")

PLAN_REFUSAL = re.compile(r"GpuAdmissionFailure: query plan requires an estimated \d+ scratch bytes but only \d+ are "
                          r"available")


@pytest.mark.parametrize("device", ["cpu", "metal"])
def test_rows_past_the_bound_name_the_limit(tmp_path, device):
    db = open_db(tmp_path / "db", device=device, budgets=SMALL)
    try:
        db.query("CREATE PROJECT p")
        with pytest.raises(RuntimeError) as refused:
            db.query("USE p UNWIND range(1, 2000000) AS i RETURN i ORDER BY i DESC")
        assert GOVERNOR_REFUSAL.search(str(refused.value)), str(refused.value)
        # Nothing stays admitted: a statement within the bound answers after it.
        assert db.query("USE p UNWIND range(1, 1000) AS i RETURN i ORDER BY i DESC LIMIT 1")["rows"] == [
            [{"type": "integer", "value": "1000"}]]
    finally:
        db.close()


# A child with a small governor limit, its address space capped so that a
# bound that does not hold ends the child, not the machine. The walks hold
# millions of paths; each must meet the limit whether or not the project's
# image is at the statement's snapshot (an image larger than the limit never
# is, and a write never reads one), and leave nothing written. The host's
# own reserve is counted as kept, so that only the governor can refuse.
WALKS_UNDER_A_LIMIT = r"""
import json, resource, sys, tempfile
resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
from quorvanta import EmbeddedDatabase
from quorvanta import _native_testing as testing
testing.host_keeps_reserve(True)
db = EmbeddedDatabase(tempfile.mkdtemp(), device=sys.argv[1], load_embeddings=False,
                      budgets={"device_memory_limit_bytes": 64 << 20, "device_reserved_bytes": 0,
                               "request_timeout_ms": 600000})
db.query("CREATE PROJECT p")
db.query("USE p UNWIND range(0, 1999) AS i CREATE (:N {i: i})")
db.query("USE p CREATE INDEX n_i FOR (n:N) ON (n.i)")
db.query("USE p MATCH (a:N) UNWIND range(1, 5) AS k MATCH (b:N {i: (a.i * 7919 + k * 104729) % 2000}) "
         "CREATE (a)-[:R]->(b)")
testing.wait_for_resident_publication()
out = {}
for statement in json.loads(sys.argv[2]):
    try:
        out[statement] = db.query("USE p " + statement)["rows"]
    except RuntimeError as e:
        out[statement] = str(e)
print(json.dumps(out))
db.close()
"""

LONG_WALKS = [
    "MATCH (a)-[r*1..5]->(b) WHERE a.i < b.i RETURN a.i % 3 AS k, count(r) AS c",
    "MATCH p = (a:N)-[*1..5]-(b) RETURN length(p) AS n",
    "MATCH (a:N)-[*1..5]->(b) WHERE b.i >= 0 WITH count(*) AS c CREATE (:Done {c: c})",
]

# Counts of as many paths, which hold none of them.
COUNTED_WALKS = [
    "MATCH (a:N)-[*1..4]->(b) RETURN count(*) AS c",
    "MATCH (a:N)-[r*1..4]->(b:N) RETURN count(r) AS c",
]


def trails(depth):
    # Paths of 1..depth hops over the same relationships, none used twice.
    out = {a: [(k, (a * 7919 + k * 104729) % 2000) for k in range(1, 6)] for a in range(2000)}
    count = 0

    def walk(node, used):
        nonlocal count
        free = [(k, b) for k, b in out[node] if (node, k) not in used]
        count += len(free)
        if len(used) + 1 < depth:
            for k, b in free:
                walk(b, used | {(node, k)})

    for a in range(2000):
        walk(a, frozenset())
    return count


@pytest.mark.parametrize("device", ["cpu", "metal"])
def test_long_walks_meet_the_configured_limit(device):
    import json
    import os
    import subprocess
    import sys
    short = ["MATCH (a:N)-[*1..2]->(b) RETURN count(*) AS c", "MATCH (d:Done) RETURN count(d) AS c"]
    run = subprocess.run([sys.executable, "-P", "-c", WALKS_UNDER_A_LIMIT, device,
                          json.dumps(LONG_WALKS + COUNTED_WALKS + short)],
                         env={**os.environ, "MALLOC_ARENA_MAX": "2"}, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    out = json.loads(run.stdout)
    for statement in LONG_WALKS:
        # Refused by the plan's estimate when the image is at the snapshot,
        # else by the rows the walk holds.
        refusal = str(out[statement])
        assert GOVERNOR_REFUSAL.search(refusal) or PLAN_REFUSAL.search(refusal), (statement, refusal)
    four = [[{"type": "integer", "value": str(trails(4))}]]
    for statement in COUNTED_WALKS:
        # Counted as they are walked, whether or not the image is at the
        # snapshot: the plan's estimate holds no path for them either.
        assert out[statement] == four, (statement, out[statement])
    # Nothing stays admitted, and the refused write left nothing.
    assert out[short[0]] == [[{"type": "integer", "value": str(trails(2))}]]
    assert out[short[1]] == [[{"type": "integer", "value": "0"}]]


# No limit configured and the address space capped: the CPU road sizes its
# resident walk program against the cap as well as the machine's free memory,
# so a count the host streams in no memory answers there too, and every road
# gives the same count. (Sized against the machine alone, the program took
# the cap's memory and the statement failed.)
WALK_COUNT_UNDER_A_CAP = r"""
import json, resource, sys, tempfile
resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
from quorvanta import EmbeddedDatabase
from quorvanta import _native_testing as testing
out = {}
for device in ("cpu", "metal"):
    db = EmbeddedDatabase(tempfile.mkdtemp(), device=device, load_embeddings=False,
                          budgets={"request_timeout_ms": 600000})
    db.query("CREATE PROJECT p")
    db.query("USE p UNWIND range(0, 1999) AS i CREATE (:N {i: i})")
    db.query("USE p CREATE INDEX n_i FOR (n:N) ON (n.i)")
    db.query("USE p MATCH (a:N) UNWIND range(1, 5) AS k MATCH (b:N {i: (a.i * 7919 + k * 104729) % 2000}) "
             "CREATE (a)-[:R]->(b)")
    testing.wait_for_resident_publication()
    try:
        out[device] = db.query("USE p MATCH (a:N)-[:R*1..5]->(b) RETURN count(*) AS c")["rows"]
    except RuntimeError as e:
        out[device] = str(e)
    db.close()
print(json.dumps(out))
"""


def test_a_walk_count_meets_the_address_space_cap_on_every_road():
    import json
    import subprocess
    import sys
    run = subprocess.run([sys.executable, "-P", "-c", WALK_COUNT_UNDER_A_CAP], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    out = json.loads(run.stdout)
    assert isinstance(out["cpu"], list), out["cpu"]
    assert out["cpu"] == out["metal"]
    assert int(out["cpu"][0][0]["value"]) > 7_000_000

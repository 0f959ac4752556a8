"""The per-query memory bound says which limit a statement met and how to
raise it, with the same words on every road."""

import re

import pytest

from conftest import open_db
from quorvanta import _native_testing as testing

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
    "MATCH (a:N)-[*1..4]->(b) WITH a, b RETURN sum(a.i) AS s",
]

# Counts of as many paths, which hold none of them.
COUNTED_WALKS = [
    "MATCH (a:N)-[*1..4]->(b) RETURN count(*) AS c",
    "MATCH (a:N)-[r*1..4]->(b:N) RETURN count(r) AS c",
]


# Aggregates of the walk's start over as many paths: each start's paths are
# counted, and none is held.
START_AGGREGATES = "MATCH (a:N)-[*1..4]->(b) RETURN sum(a.i) AS s, avg(a.i) AS m, min(a.i) AS lo, max(a.i) AS hi"
# The same grouped by the start: a group per start at most is held.
START_GROUPS = "MATCH (a:N)-[*1..4]->(b) RETURN a.i % 3 AS k, count(*) AS c, max(a.i) AS hi"


def trails_from(depth):
    # Paths of 1..depth hops from each start over the same relationships,
    # none used twice.
    out = {a: [(k, (a * 7919 + k * 104729) % 2000) for k in range(1, 6)] for a in range(2000)}
    counts = [0] * 2000

    def walk(start, node, used):
        free = [(k, b) for k, b in out[node] if (node, k) not in used]
        counts[start] += len(free)
        if len(used) + 1 < depth:
            for k, b in free:
                walk(start, b, used | {(node, k)})

    for a in range(2000):
        walk(a, a, frozenset())
    return counts


def trails(depth):
    return sum(trails_from(depth))


@pytest.mark.parametrize("device", ["cpu", "metal"])
def test_long_walks_meet_the_configured_limit(device):
    import json
    import os
    import subprocess
    import sys
    short = ["MATCH (a:N)-[*1..2]->(b) RETURN count(*) AS c", "MATCH (d:Done) RETURN count(d) AS c"]
    run = subprocess.run([sys.executable, "-P", "-c", WALKS_UNDER_A_LIMIT, device,
                          json.dumps(LONG_WALKS + COUNTED_WALKS + [START_AGGREGATES, START_GROUPS] + short)],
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
    counts = trails_from(4)
    paths = sum(counts)
    total = sum(i * c for i, c in enumerate(counts))
    # The host sums integers exactly and divides once.
    assert out[START_AGGREGATES] == [[{"type": "integer", "value": str(total)}, {"type": "float", "value": total / paths},
                                      {"type": "integer", "value": "0"}, {"type": "integer", "value": "1999"}]], \
        out[START_AGGREGATES]
    groups = sorted((int(k["value"]), int(c["value"]), int(hi["value"])) for k, c, hi in out[START_GROUPS])
    assert groups == [(k, sum(counts[k::3]), max(range(k, 2000, 3))) for k in range(3)], out[START_GROUPS]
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
# The cap is what is tested, not what other processes leave free.
testing.host_keeps_reserve("address space")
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
    import os
    import subprocess
    import sys
    # Each thread's malloc arena reserves 64 MiB of the capped
    # address space, so on a machine of many cores the pool's threads alone
    # would leave the statement less than the reserve, however small it is.
    run = subprocess.run([sys.executable, "-P", "-c", WALK_COUNT_UNDER_A_CAP],
                         env={**os.environ, "MALLOC_ARENA_MAX": "2"}, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    out = json.loads(run.stdout)
    assert isinstance(out["cpu"], list), out["cpu"]
    assert out["cpu"] == out["metal"]
    assert int(out["cpu"][0][0]["value"]) > 7_000_000


# The host's aggregates of a walk's start, alone or grouped by the start,
# meet its values in the paths' own order (the shorter first, then by start,
# each start once a path), so float sums, mixed types, nulls and an integer
# overflow answer alike on every road and as the same aggregates over the
# paths' rows held.
WALK_AGGREGATES = ["sum(a.x)", "avg(a.x)", "min(a.x)", "max(a.x)", "count(a.x)", "min(a.v)", "max(a.v)",
                   "count(*), sum(a.f), avg(a.i)", "sum(a.big)", "sum(a.none), avg(a.none), min(a.none)",
                   "a.i % 7 AS k, sum(a.f) AS s, max(a.v) AS hi, count(*) AS c", "a.i AS n, avg(a.x) AS m"]


def test_walk_aggregates_of_the_start_answer_alike_on_every_road(tmp_path):
    answers = {}
    for device in ("host", "cpu", "metal"):
        db = open_db(tmp_path / device, **({} if device == "host" else {"device": device}))
        try:
            db.query("CREATE PROJECT p")
            db.query("USE p UNWIND range(0, 59) AS i CREATE (:N {i: i, "
                     "x: CASE WHEN i % 4 = 0 THEN null WHEN i % 4 = 1 THEN i * 1.0e15 + 0.1 ELSE i - 30 END, "
                     "v: CASE WHEN i % 3 = 0 THEN 'a' + toString(i) WHEN i % 3 = 1 THEN i ELSE 0.5 * i END, "
                     "f: 0.1 * i, big: CASE WHEN i % 2 = 0 THEN 9000000000000000000 ELSE -9000000000000000000 END})")
            db.query("USE p MATCH (a:N) UNWIND range(1, 3) AS k MATCH (b:N {i: (a.i * 7 + k * 13) % 60}) "
                     "CREATE (a)-[:R]->(b)")
            testing.wait_for_resident_publication()
            for items in WALK_AGGREGATES:
                got = []
                for statement in (f"MATCH (a:N)-[*1..3]->(b) RETURN {items}",
                                  f"MATCH (a:N)-[*1..3]->(b) WITH a, b RETURN {items}"):
                    try:
                        got.append(db.query("USE p " + statement)["rows"])
                    except RuntimeError as e:
                        got.append(str(e))
                assert got[0] == got[1], (device, items, got)
                answers.setdefault(items, {})[device] = got[0]
        finally:
            db.close()
    for items, by_road in answers.items():
        assert by_road["cpu"] == by_road["host"] == by_road["metal"], (items, by_road)
    assert "integer aggregate sum overflow" in str(answers["sum(a.big)"]["host"])
    assert answers["sum(a.none), avg(a.none), min(a.none)"]["host"] == [
        [{"type": "integer", "value": "0"}, {"type": "null"}, {"type": "null"}]]

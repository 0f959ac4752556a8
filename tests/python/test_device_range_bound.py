"""A database whose device has little scratch answers as the host does:
statements longer than the device's row budget are the host's, under the
host's own bound, whichever device is attached."""

import functools

from conftest import open_db
from resident_compare import compare_reads

# Device scratch of a few megabytes: some thousand rows at the device's
# bytes a row, where N below is well within the host's bound.
SMALL_DEVICE = {"device_memory_limit_bytes": 256 << 20, "device_reserved_bytes": 0}
N = 200_000
NODES = 20_000

READS = [
    f"RETURN size(range(1, {N})) AS c",
    f"RETURN range(1, {N})[{N - 1}] AS last, range({N}, 1, -1)[0] AS first",
    f"UNWIND range(1, {N}) AS x RETURN count(*) AS c",
    f"UNWIND range(1, {N}) AS x RETURN count(x) AS c, sum(x) AS s, min(x) AS lo, max(x) AS hi",
    f"UNWIND range(1, {N}) AS x WITH x WHERE x % 7 = 0 RETURN count(x) AS c",
    f"UNWIND range(1, {N}, 3) AS x RETURN x ORDER BY x DESC LIMIT 3",
    f"RETURN size([x IN range(1, {N}) WHERE x % 2 = 0]) AS evens",
    f"UNWIND range(1, {N}) AS x WITH x WHERE x > {N - 4} RETURN collect(x) AS tail",
    "MATCH (n:N) RETURN count(n) AS c",
    "MATCH (n:N) WHERE n.v > 5 RETURN n.v AS v ORDER BY v DESC LIMIT 2",
    # A LIMIT cuts a range longer than the host's bound before it is made.
    "UNWIND range(1, 5000000000) AS x RETURN x LIMIT 1",
    # Past the host's own bound every road gives the host's error.
    "RETURN size(range(1, 5000000000)) AS c",
]

# What the statements above answer, by Python's own arithmetic.
EXPECTED = {
    0: [[N]],
    1: [[N, N]],
    2: [[N]],
    3: [[N, N * (N + 1) // 2, 1, N]],
    4: [[N // 7]],
    5: [[x] for x in sorted(range(1, N + 1, 3), reverse=True)[:3]],
    6: [[N // 2]],
    7: [[list(range(N - 3, N + 1))]],
    8: [[NODES]],
    9: [[NODES], [NODES - 1]],
    10: [[1]],
}


def plain(value):
    if isinstance(value, list):
        return [plain(v) for v in value]
    if isinstance(value, dict) and "type" in value:
        if value["type"] == "integer":
            return int(value["value"])
        if value["type"] == "list":
            return [plain(v) for v in value["value"]]
    return value


def test_a_small_device_changes_no_answer(tmp_path):
    path = tmp_path / "db"
    opener = functools.partial(open_db, budgets=SMALL_DEVICE)
    db = opener(path, device="cpu")
    db.query("CREATE PROJECT demo")
    db.query(f"USE demo UNWIND range(1, {NODES}) AS i CREATE (:N {{v: i}})")
    host, _ = compare_reads(path, opener, [f"USE demo {t}" for t in READS], db=db)
    for n, rows in EXPECTED.items():
        assert host[n].ok, (READS[n], host[n].error)
        assert plain(host[n].rows) == rows, READS[n]
    assert host[-1].error == ("RuntimeError", "database startup or shutdown failed: ResultBudgetExceeded: "
                                              "range exceeds the query row budget")

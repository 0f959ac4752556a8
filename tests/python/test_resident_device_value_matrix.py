"""A value matrix over more matched rows than a small device's general row
budget still runs on the device (it admits the rows it actually pairs),
with the host's rows in the host's order, as it does on the CPU road."""

import functools

from conftest import open_db
from resident_compare import compare_reads, decline_counts

# 128 MiB of device memory: a general plan's row budget of
# some tens of thousands of rows, below the paired rows of the reads.
SMALL_DEVICE = {"device_memory_limit_bytes": 128 << 20, "device_reserved_bytes": 0}
EDGES = 10_000

MATRIX = (
    "MATCH p = (a:A)-[r:R]->(b) WITH {values} AS values "
    "UNWIND range(0, size(values) - 1) AS i UNWIND range(0, size(values) - 1) AS j "
    "WITH values[i] AS lhs, values[j] AS rhs WHERE i <> j WITH lhs, rhs, lhs {op} rhs AS result WHERE result "
    "RETURN lhs, rhs"
)

# (values, comparison, qualifying pairs a matched row)
CASES = [
    ("[a, r, p, b, 1, 2, 3]", "<", 3),
    ("[b, 'b', 'a', 'ab', 'Z']", ">=", 6),
    ("[a, [1, 2], [1, 3], [1], [1, 0], [null, 1], [null, 2], 2.0, 1, 1.5]", "<", 9),
    ("[r, 1, null, 2, 1.0]", "<=", 4),
    # Entities are never ordered: no row at all.
    ("[p, a, r, b]", "<", 0),
]


def test_value_matrix_past_the_device_row_budget_runs_on_the_device(tmp_path):
    path = tmp_path / "db"
    opener = functools.partial(open_db, budgets=SMALL_DEVICE)
    db = opener(path, device="cpu")
    db.query("CREATE PROJECT demo")
    db.query(f"USE demo UNWIND range(1, {EDGES}) AS i CREATE (:A {{k: i}})-[:R]->(:B {{k: i}})")
    reads = [f"USE demo {MATRIX.format(values=values, op=op)}" for values, op, _ in CASES]
    before = decline_counts().get("value_matrix", {}).get("budget", 0)
    host, tallies = compare_reads(path, opener, reads, db=db, ordered=True)
    for (values, _, pairs), got in zip(CASES, host):
        assert got.ok, (values, got.error)
        assert len(got.rows) == EDGES * pairs, values
    for road in ("cpu", "metal"):
        assert tallies[road].counts["value_matrix"] == len(CASES), (road, tallies[road])
    assert decline_counts().get("value_matrix", {}).get("budget", 0) == before

"""A leading UNWIND of range() longer than the rows a device program may
hold is taken a block at a time by the quantifier programs on both resident
roads; every answer, failures included, is the host's. (The segmented
programs' aggregates past their cells are in test_resident_differential.)"""

import functools

from conftest import open_db
from resident_compare import compare_reads

# Device scratch for some fifty thousand rows: the ranges below are longer.
SMALL_DEVICE = {"device_memory_limit_bytes": 256 << 20, "device_reserved_bytes": 0}
N = 300_000

BLOCKED = [
    f"UNWIND range(1, {N}) AS x RETURN count(*) AS c",
    f"UNWIND range(1, {N}) AS x WITH x WHERE x % 7 = 0 RETURN count(*) AS c",
    f"UNWIND range({N}, -{N}, -3) AS v WITH v AS y WHERE y > 5 AND y % 2 = 1 RETURN count(*) AS odd",
]
# Rows that are held as they are published: the device's row bound still
# sends these to the host with device="metal".
PROJECTIONS = [
    f"UNWIND range(1, {N}) AS x RETURN x * 2 AS y, x % 3 = 0 AS third",
    f"UNWIND range(1, {N}) AS x WITH x WHERE x % 1000 = 1 RETURN x, -x AS minus",
]
# Failures far into the range: the host's error on every road.
FAILING = [
    f"UNWIND range(1, {N}) AS x RETURN 100 / (x - {N - 3}) AS q",
    f"UNWIND range(1, {N}) AS x WITH x WHERE 1 / (x - {N - 2}) = 0 RETURN count(*) AS c",
    f"UNWIND range(1, {N}) AS x WITH x, 100 % (x - {N - 1}) AS r WITH 5 / (x - 2) AS q RETURN q",
]

EXPECTED = {
    0: [N],
    1: [N // 7],
    2: [len([y for y in range(N, -N - 1, -3) if y > 5 and y % 2 == 1])],
}


def test_long_ranges_stream_on_each_road(tmp_path):
    path = tmp_path / "db"
    opener = functools.partial(open_db, budgets=SMALL_DEVICE)
    db = opener(path, device="cpu")
    db.query("CREATE PROJECT demo")
    reads = [f"USE demo {t}" for t in BLOCKED + PROJECTIONS + FAILING]
    host, tallies = compare_reads(path, opener, reads, db=db)
    for n, row in EXPECTED.items():
        assert host[n].ok, (BLOCKED[n], host[n].error)
        assert [int(v["value"]) for v in host[n].rows[0]] == row, BLOCKED[n]
    assert len(host[len(BLOCKED)].rows) == N
    failing = len(BLOCKED) + len(PROJECTIONS)
    for n in range(len(FAILING)):
        assert not host[failing + n].ok, FAILING[n]
    s = host[failing].message
    assert "division by zero" in s.lower(), s
    # The host meets the later stage's failure of an earlier row first; the
    # programs, which would meet the earlier stage's, leave it to the host.
    s = host[failing + 2].message
    assert "division by zero" in s.lower(), s
    # Every count is the quantifier programs' on both roads, the device's
    # included, and the projections on the CPU road.
    assert tallies["cpu"].counts["quantifier"] == len(BLOCKED) + len(PROJECTIONS), tallies["cpu"]
    assert tallies["metal"].counts["quantifier"] == len(BLOCKED), tallies["metal"]


def _columns(n):
    return "UNWIND range(1, 3) AS x RETURN " + ", ".join(f"x + {i} AS c{i}" for i in range(n))


def test_a_program_past_its_slots_is_the_hosts(tmp_path):
    # A program holds 128 slots: the range's and one a column. One column
    # more is the host's, with the same answer.
    path = tmp_path / "db"
    db = open_db(path, device="cpu")
    db.query("CREATE PROJECT demo")
    reads = [f"USE demo {_columns(n)}" for n in (127, 128)]
    host, tallies = compare_reads(path, open_db, reads, db=db)
    for n, got in zip((127, 128), host):
        assert got.ok, got.error
        assert [[int(v["value"]) for v in row] for row in got.rows] == [[x + i for i in range(n)] for x in (1, 2, 3)]
    assert tallies["cpu"].counts["quantifier"] == 1, tallies["cpu"]

"""The one comparison of a statement's answers on the roads it can take (not
collected as a test module): the host interpreter (the resident route
declined), the CPU resident programs (device="cpu") and the device programs
(device="metal").

An answer is the statement's columns (name, value type, nullability), its
rows (in order where the statement has an ORDER BY, else as a multiset), its
counters (the summary's statistics but the elapsed times, and its
truncation), or its error (the exception's type and message). A float NaN
compares equal to a NaN of the same bits, so two answers that carry the
host's NaN agree and a NaN of another sign or payload does not; every other
value compares as Python compares it."""

import collections
import contextlib
import dataclasses
import json
import math
import re
import struct

from quorvanta import _native_testing as testing

# The resident roads, each a device choice of the database.
RESIDENT_ROADS = ("cpu", "metal")

_ORDER_BY = re.compile(r"\bORDER\s+BY\b", re.I)


def canonical(value):
    """`value` with every NaN and zero float replaced by a tuple of its bits
    (result values are never tuples), so that == compares NaNs and the sign
    of a zero bit for bit (-0.0 == 0.0 in Python)."""
    if isinstance(value, float) and (math.isnan(value) or value == 0.0):
        return ("nan" if value != value else "zero", struct.pack(">d", value).hex())
    if isinstance(value, dict):
        return {k: canonical(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [canonical(v) for v in value]
    return value


def _sort_key(row):
    return json.dumps(row, sort_keys=True, default=str)


@dataclasses.dataclass(frozen=True)
class Answer:
    columns: list | None = None
    rows: list | None = None
    statistics: dict | None = None
    truncation: tuple | None = None
    # (exception type name, message)
    error: tuple | None = None

    @property
    def ok(self):
        return self.error is None

    @property
    def message(self):
        return self.error[1] if self.error else None


def statistics(result):
    stats = dict((result.get("summary") or {}).get("statistics") or {})
    return {k: v for k, v in stats.items() if not k.startswith("elapsed")}


def comparable(result, ordered):
    """The Answer of a result dictionary; `ordered` False compares its rows
    as a multiset."""
    rows = canonical(result.get("rows"))
    if not ordered and rows:
        rows = sorted(rows, key=_sort_key)
    summary = result.get("summary") or {}
    return Answer(columns=canonical(result.get("columns")), rows=rows, statistics=statistics(result),
                  truncation=(summary.get("truncated"), summary.get("truncation_reason")))


def answer(db, text, parameters=None, *, ordered=None, scrub=None, **kwargs):
    """The Answer of `db.query(text)`, an error included. `ordered` None
    keeps the rows' order where the text has an ORDER BY; `scrub` may edit
    the result dictionary first (to drop what differs by design, such as
    creation stamps)."""
    try:
        result = db.query(text, parameters=parameters, **kwargs)
    except Exception as e:  # the error is part of the answer
        return Answer(error=(type(e).__name__, str(e)))
    if scrub is not None:
        scrub(result)
    return comparable(result, bool(_ORDER_BY.search(text)) if ordered is None else ordered)


@contextlib.contextmanager
def declined(declined=True):
    """The resident route declined for the block (or, with False, offered),
    so that the host answers every statement; offered again after it."""
    testing.decline_resident_route(declined)
    try:
        yield
    finally:
        testing.decline_resident_route(False)


def on_host(db, text, parameters=None, **kwargs):
    with declined():
        return answer(db, text, parameters, **kwargs)


def host_answers_in_project(path, open_db, texts, parameters=None, project="demo"):
    """The host's answers to `texts`, each run in `project` of a new
    database at `path`, rows kept in the order they come."""
    db = open_db(path)
    try:
        db.query(f"CREATE PROJECT {project}")
        with declined():
            return {t: answer(db, f"USE {project} {t}", parameters, ordered=True) for t in texts}
    finally:
        db.close()


def reads_on_a_road(path, open_db, device, host_answers, family, reads, errors=(), host_reads=(), parameters=None,
                    project="demo"):
    """On one road, in a new project of a new database at `path`: each of
    `reads` succeeds with the host's answer, each of `errors` fails as on the
    host, each of `host_reads` answers as the host (whichever road takes
    it). Returns how many of `reads` `family` answered."""
    db = open_db(path, device=device)
    try:
        db.query(f"CREATE PROJECT {project}")
        wait_for_publication()
        before = route_counts()[family]

        def run(text):
            return answer(db, f"USE {project} {text}", parameters, ordered=True)

        for text in reads:
            got = run(text)
            assert got.ok, (text, got)
            assert_same(host_answers[text], got, text, device)
        taken = route_counts()[family] - before
        for text in errors:
            got = run(text)
            assert not got.ok, text
            assert_same(host_answers[text], got, text, device)
        for text in host_reads:
            assert_same(host_answers[text], run(text), text, device)
    finally:
        db.close()
    return taken


def route_counts():
    return testing.resident_route_counts()


def decline_counts():
    """{family: {reason: count}} of the process's declines."""
    return testing.resident_decline_counts()


def counts_since(before):
    """Per family, the statements the resident route answered since
    `before` (route_counts() then); a Counter, so a family that answered none
    reads 0."""
    return collections.Counter({k: v - before.get(k, 0) for k, v in route_counts().items() if v != before.get(k, 0)})


def wait_for_publication():
    testing.wait_for_resident_publication()


def on_resident(db, text, parameters=None, **kwargs):
    """The answer once the queued image rebuilds have run, and per family
    the statements the resident route answered meanwhile."""
    wait_for_publication()
    before = route_counts()
    got = answer(db, text, parameters, **kwargs)
    return got, counts_since(before)


def assert_same(expected, got, text, road="resident"):
    assert got == expected, f"the {road} answer differs from the host's for {text!r}:\nhost: {expected}\n{road}: {got}"


@dataclasses.dataclass
class RoadTally:
    # Per family, the statements the resident route answered on this road.
    counts: collections.Counter = dataclasses.field(default_factory=collections.Counter)

    def __str__(self):
        return f"{dict(self.counts)}"


def compare_reads(path, open_db, reads, parameters=None, *, roads=RESIDENT_ROADS, db=None, **kwargs):
    """Runs every read of `reads` on the host and on each resident road over
    the database in `path` and asserts each road's answer is the host's. `db` is the
    database already open on the first road, else it is opened; each later
    road reopens the directory with its device. Returns the host's answers
    and a RoadTally per road."""
    host = []
    tallies = {}
    for i, road in enumerate(roads):
        if db is None or i > 0:
            db = open_db(path, device=road)
        try:
            tally = tallies.setdefault(road, RoadTally())
            for n, text in enumerate(reads):
                if i == 0:
                    host.append(on_host(db, text, parameters, **kwargs))
                got, taken = on_resident(db, text, parameters, **kwargs)
                tally.counts.update(taken)
                assert_same(host[n], got, text, road)
        finally:
            db.close()
    return host, tallies

"""The Python suite's read statements on every road: the host (the resident
route declined), the CPU resident programs and the device programs. The
query tests run again in child pytests with the resident_differential
plugin, once per device, which sends every read through the resident route
and the host and compares them, and the CPU road must have answered some of
them; a database whose images are current (reopened, or once the rebuilds
its writes queued have run) answers a set of reads of each resident family
on every road alike, and the CPU road must have answered them with the
families named. Each test prints how many statements each family answered
on each road."""

import collections
import json
import os
import pathlib
import subprocess
import sys

import pytest

from conftest import open_db
from resident_compare import RESIDENT_ROADS, compare_reads, counts_since, on_host, route_counts, wait_for_publication
from resident_compare import answer as answer_of
from resident_writes import compare_routes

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
    "MATCH (p:Person) RETURN p.team AS team, count(DISTINCT p.name) AS names, collect(p.born) AS years",
    "MATCH (a:Person)-[:KNOWS]->(b) RETURN a.name AS name, count(b) AS c, avg(b.born) AS mean",
    "MATCH (a:Person)-[k:KNOWS]->(b) RETURN a.team AS team, count(b.born) AS c, count(k) AS n",
    "MATCH (a)-->(b)--(c) RETURN count(c.born) AS c, count(*) AS n",
    "MATCH (p:Person) RETURN p.born + 1 AS next, p.team",
    "MATCH (p:Person) RETURN p.name + '!' AS n ORDER BY n DESC",
    "MATCH (p:Person) WHERE p.born > 1795 RETURN p.born * 2 AS d, p.team ORDER BY d LIMIT 1",
]


def _current(db, path, reopen):
    """The database with its images current: reopened, or once the rebuilds
    its writes queued have run."""
    if not reopen:
        wait_for_publication()
        return db
    db.close()
    return open_db(path)


CURRENT = pytest.mark.parametrize("reopen", [True, False], ids=["reopened", "rebuilt"])


def _on_every_road(db, path, reads, params=None, succeed=False):
    """Runs each read in the project `demo` on the host and on every
    resident road (`db` is open on the first; the later ones reopen `path`),
    asserts the answers are equal, closes the database and returns the
    host's answers and the counts of the first road."""
    host, tallies = compare_reads(path, open_db, [f"USE demo {text}" for text in reads], params, db=db)
    if succeed:
        for text, got in zip(reads, host):
            assert got.ok, (text, got)
    print(f"of {len(reads)} reads, each family answered:", {road: str(t) for road, t in tallies.items()})
    return host, tallies[RESIDENT_ROADS[0]].counts


def _agree_on_every_road(db, path, reads, params=None):
    """The reads agree on every road and none fails; returns the counts of
    statements each family answered on the first resident road."""
    return _on_every_road(db, path, reads, params, succeed=True)[1]


def _counts_on_every_road(db, path, reads, params=None):
    """The reads agree on every road and none fails; returns per road the
    counts of statements each family answered there."""
    host, tallies = compare_reads(path, open_db, [f"USE demo {text}" for text in reads], params, db=db)
    for text, got in zip(reads, host):
        assert got.ok, (text, got)
    print(f"of {len(reads)} reads, each family answered:", {road: str(t) for road, t in tallies.items()})
    return {road: t.counts for road, t in tallies.items()}


@CURRENT
def test_reads_of_a_current_image_agree_on_both_routes(tmp_path, reopen):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    # Several entities a write: the writes leave the image behind.
    db.query("USE demo CREATE (:Person {name: 'Ada', born: 1815, team: 1})-[:KNOWS]->"
             "(:Person {name: 'Charles', born: 1791, team: 2})-[:KNOWS]->(:Person {name: 'Mary', born: 1797})")
    roads = _counts_on_every_road(_current(db, tmp_path / "db", reopen), tmp_path / "db", READS)
    taken = roads[RESIDENT_ROADS[0]]
    assert taken["node_pipeline"] > 0
    assert taken["grouping"] > 0
    assert taken["segmented_aggregation"] > 0
    assert taken["typed_row"] > 0
    # The device answers node pipelines of at most one hop and the group
    # pipelines: two ordered reads, one hop and three groupings here (longer
    # paths, OPTIONAL hops and string grouping keys are the host's).
    device = roads["metal"]
    assert device["node_pipeline"] >= 3
    assert device["grouping"] >= 3


PATH_READS = [
    "MATCH (a:Person {born: 1815})-[:KNOWS*1..3]->(b) RETURN b.name",
    "MATCH (a:Person {name: 'Ada'})-[*]-(b) RETURN b.born",
    "MATCH p = (a:Person {born: $born})-[:KNOWS*0..2]->(b) RETURN p, length(p)",
    "MATCH (a:Person {born: 1815})-[:KNOWS*2..5]->(b) RETURN count(DISTINCT b) AS n",
    "MATCH (a:Person {born: 1815})-[r:KNOWS*1..2]->(b) RETURN r, last(r)",
    "MATCH (a:Person {born: 1815})-[:KNOWS*1..3]->(b) RETURN count(*) AS paths",
    "MATCH p = ANY SHORTEST (a:Person {name: 'Ada'})-[:KNOWS*]->(b) RETURN b.name, length(p)",
    "MATCH p = ACYCLIC (a:Person)-[:KNOWS*]->(b) RETURN count(*) AS n",
    "MATCH p = (a:Person {name: 'Ada'})-[*]->(b) RETURN collect(nodes(p)) AS x, length(p) AS y ORDER BY y",
    "MATCH (a)-[r1]->()-[r2]->(b) WITH [r1, r2] AS rs, a AS x, b AS y LIMIT 1 MATCH (x)-[rs*1..]->(y) RETURN x, y",
    "MATCH (a), (b) WHERE (a.born = 1815 AND (a)-[:KNOWS]->(b:Person)) OR (a)-[:KNOWS*]->(b:Person) RETURN DISTINCT b",
    "MATCH p = (:Person)-->(), q = (:Person)<--() RETURN p = q",
    "MATCH (a)--(b)--(c)--(d)--(a), (b)--(d) WHERE a.born = 1815 AND c.born = 1800 RETURN d",
]


@CURRENT
def test_variable_length_path_reads_of_a_current_image_agree_on_both_routes(tmp_path, reopen):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    db.query("USE demo CREATE (a:Person {name: 'Ada', born: 1815})-[:KNOWS]->(c:Person {name: 'Charles', born: 1791})"
             "-[:KNOWS]->(m:Person {name: 'Mary', born: 1797})-[:KNOWS]->(a), "
             "(c)-[:KNOWS]->(:Person {name: 'Lord', born: 1800})<-[:KNOWS]-(m)")
    taken = _agree_on_every_road(_current(db, tmp_path / "db", reopen), tmp_path / "db", PATH_READS, {"born": 1815})
    assert taken["variable_path"] == len(PATH_READS)


PATTERN_READS = [
    ("MATCH (a), (b) WHERE (a)-[:KNOWS]->(b) RETURN a, b", "pattern_pair_predicate"),
    ("MATCH (a), (b) WHERE (a)-[*]-(b) RETURN a, b", "pattern_pair_predicate"),
    ("MATCH (a) WHERE (a)<-[:KNOWS]-() AND NOT (a)-[*2..2]->() RETURN a", "pattern_predicate"),
    ("MATCH (a:Person) WHERE (a)-[:LIKES]->() OR NOT (a)<-[:KNOWS]-() RETURN a.name", "pattern_predicate"),
    ("MATCH (a:Person)-[:KNOWS]->(b) WHERE (b)-[:KNOWS]->() RETURN a.name, b", "pattern_predicate"),
    ("MATCH (a:Person) RETURN [(a)-[:KNOWS]->(b) | b.name] AS known", "pattern_comprehension"),
    ("MATCH (a) RETURN [p = (a)-->() | p] AS paths", "pattern_comprehension"),
    ("MATCH (a) WITH [p = (a)--() | p] AS paths, a.born AS k ORDER BY k RETURN paths", "pattern_comprehension"),
    ("MATCH (a:Person), (b) RETURN [(a)-[:KNOWS]->(b) | b.name] AS known", "pattern_comprehension"),
    ("MATCH (a:Person), (b) RETURN [p = (a)-[*]->(b) | p] AS paths, count(a) AS c", "pattern_comprehension"),
    ("MATCH (a)-->(b) RETURN [q = (a)-->() | q] AS x, count(b) AS y", "pattern_comprehension"),
    ("MATCH p = (a:Person)-->() RETURN a, [n IN nodes(p) | size([(n)-[]->(:Person) | 1])] AS c",
     "pattern_comprehension"),
    ("MATCH (a:Person) RETURN size([(a)-[:KNOWS]->() | 1]) AS c", "pattern_count"),
    ("MATCH (a:Person) RETURN count([p = (a)-[:KNOWS]->() | p]) AS c", "pattern_count"),
]


@CURRENT
def test_pattern_reads_of_a_current_image_agree_on_both_routes(tmp_path, reopen):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    # A deleted node leaves a hole among the node slots both routes scan.
    db.query("USE demo CREATE (:Person {name: 'Gone'})")
    db.query("USE demo CREATE (a:Person {name: 'Ada'})-[:KNOWS]->(c:Person {name: 'Charles'})"
             "-[:KNOWS]->(m:Person {name: 'Mary'})-[:KNOWS]->(a), (c)-[:KNOWS]->(:Person {name: 'Lord'}), "
             "(m)-[:LIKES]->(m)")
    db.query("USE demo MATCH (g:Person {name: 'Gone'}) DETACH DELETE g")
    taken = _agree_on_every_road(_current(db, tmp_path / "db", reopen), tmp_path / "db", [r for r, _ in PATTERN_READS])
    for family in {f for _, f in PATTERN_READS}:
        expected = sum(1 for _, f in PATTERN_READS if f == family)
        assert taken[family] == expected, family



# Returned integer properties read at the kept rows of a graph over several
# store pages: pairs with an edge, lone nodes after them, and a value missing
# at every seventh node; most rows kept, half of them, the last run and a few.
KEPT_PROPERTY_READS = [
    "MATCH (a:P) WHERE (a)--() RETURN a.v, a.i",
    "MATCH (a:P) WHERE (a)-[:N]->() RETURN a.v AS v, a",
    "MATCH (a:P) WHERE NOT (a)--() RETURN a.i, a.v",
    "MATCH (a:P) WHERE a.i % 997 = 0 AND (a)<-[:N]-() RETURN a.v, a.i",
]


def test_kept_rows_read_their_properties_across_pages(tmp_path):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    db.query("USE demo UNWIND range(1, 2500) AS i CREATE (:P {i: 2 * i - 1, v: CASE WHEN i % 7 = 0 THEN null "
             "ELSE 3 * i END})-[:N]->(:P {i: 2 * i, v: CASE WHEN i % 7 = 3 THEN null ELSE -i END})")
    db.query("USE demo UNWIND range(5001, 6000) AS i CREATE (:P {i: i, v: i})")
    # The arithmetic of a start test runs on every road, with and without
    # the pattern, over integers and floats.
    computed = ["MATCH (a:P) WHERE a.i % 997 = 0 RETURN a.v, a.i", "MATCH (a:P) WHERE a.v * 0.5 >= 1000 RETURN a.i"]
    roads = _counts_on_every_road(_current(db, tmp_path / "db", True), tmp_path / "db",
                                  KEPT_PROPERTY_READS + computed)
    for road in RESIDENT_ROADS:
        assert roads[road]["pattern_predicate"] == len(KEPT_PROPERTY_READS), road
        assert roads[road]["node_pipeline"] == len(computed), road
    # A row the host's arithmetic fails at fails the statement as on the host.
    host, _ = _on_every_road(None, tmp_path / "db", ["MATCH (a:P) WHERE a.i % (a.i - a.i) = 0 RETURN a.i"])
    assert not host[0].ok and "modulo by zero" in host[0].error[1], host[0]

TEMPORAL_READS = [
    "MATCH (s:Sensor) HISTORY s.level FROM 0 TO 9000000000000000000 AS h RETURN s.name, h.time, h.value",
    "MATCH (s:Sensor {rank: 1}) HISTORY s.level FROM $from TO $to AS h RETURN h",
    "MATCH (s:Sensor) HISTORY s.level FROM $from TO $to AS h "
    "WINDOW TUMBLING duration('PT1H') ON h.time AS w RETURN s.name, w.start, h.value",
    "MATCH (s:Sensor) HISTORY s.level FROM $from TO $to AS h "
    "WINDOW HOPPING duration('PT2H') EVERY duration('PT1H') ON h.time ALIGN TO $from TIME ZONE 'Europe/Paris' "
    "AS w RETURN s.name, w, h.time",
    "MATCH (g:Site)-[:HAS]->(s:Sensor) HISTORY s.level FROM 0 TO 9000000000000000000 AS h "
    "RETURN g.name, s.name, h.value",
]


def _sensors(path):
    """Three sensors whose level is a declared temporal property with
    samples for two of them; the stored level stays 0."""
    db = open_db(path)
    db.query("CREATE PROJECT demo")
    db.query("USE demo CREATE (g:Site {name: 'north'}) WITH g UNWIND [1, 2, 3] AS i "
             "CREATE (g)-[:HAS]->(:Sensor {name: 's' + toString(i), rank: i, level: 0})")
    db.query("USE demo ALTER NODE PROPERTY Sensor.level SET TEMPORAL INTEGER RETENTION duration('P7300D')")
    db.query("USE demo UNWIND [{r: 1, v: 10, at: '2024-03-01T10:15:00Z'}, {r: 1, v: 11, at: '2024-03-01T11:45:00Z'}, "
             "{r: 2, v: 20, at: '2024-03-01T10:30:00Z'}, {r: 1, v: 12, at: '2024-03-01T13:00:00Z'}] AS row "
             "MATCH (s:Sensor {rank: row.r}) SET s.level = row.v AT TIME datetime(row.at)")
    return db


@CURRENT
def test_history_and_window_reads_of_a_current_image_agree_on_both_routes(tmp_path, reopen):
    db = _sensors(tmp_path / "db")
    params = {"from": 1709287200000000000, "to": 1709300000000000000}
    taken = _agree_on_every_road(_current(db, tmp_path / "db", reopen), tmp_path / "db", TEMPORAL_READS, params)
    assert taken["temporal_pipeline"] > 0


# The declared property read outside HISTORY: the host answers from its
# samples, not from the stored value.
TEMPORAL_PROPERTY_READS = [
    "MATCH (s:Sensor) RETURN s.name, s.level ORDER BY s.name",
    "MATCH (s:Sensor) RETURN s.level AS l, count(*) AS c ORDER BY c, l",
    "MATCH (s:Sensor) WHERE s.rank > 0 RETURN s.name ORDER BY s.level, s.name",
    "MATCH (g:Site)-[:HAS]->(s:Sensor) RETURN g.name, sum(s.level) AS total",
    "MATCH (s:Sensor) WHERE s.level > 5 RETURN s.name ORDER BY s.name",
]


@CURRENT
def test_declared_temporal_properties_read_alike_on_both_routes(tmp_path, reopen):
    db = _sensors(tmp_path / "db")
    _agree_on_every_road(_current(db, tmp_path / "db", reopen), tmp_path / "db", TEMPORAL_PROPERTY_READS)


# Temporal values from constants; no constructor without an argument, since
# each run of a statement reads its own clock.
TEMPORAL_VALUE_READS = [
    "RETURN date('2024-05-17') AS d, datetime('2024-03-31T03:30+02:00[Europe/Paris]') AS z, duration('P1M2DT3S') AS p",
    "RETURN datetime({year: 2024, month: 3, day: 10, hour: 2, minute: 30, timezone: 'Europe/Paris'}) AS d",
    "RETURN duration.between(date($day), date('2024-03-01')).days AS days, toString(date($day)) AS s",
    "RETURN date.truncate('month', date($day)) AS m, localtime('12:00') < localtime('13:00') AS earlier",
]


@CURRENT
def test_temporal_value_reads_agree_on_both_routes(tmp_path, reopen):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    db.query("USE demo CREATE (:Person {name: 'Ada'})")
    roads = _counts_on_every_road(_current(db, tmp_path / "db", reopen), tmp_path / "db", TEMPORAL_VALUE_READS,
                                  {"day": "2024-02-29"})
    # The device writes toString's texts and truncates values read from
    # texts, so it takes every read, as the CPU road does.
    assert all(taken["temporal_values"] == len(TEMPORAL_VALUE_READS) for taken in roads.values()), roads


# ISO texts of stored nodes converted per row, alone and under truncation,
# arithmetic and durations between values.
TEXT_TEMPORAL_READS = [
    "MATCH (e:Event) RETURN date(e.on) AS d, datetime(e.at) AS z",
    "MATCH (e:Event) RETURN date.truncate('month', date(e.on)) AS m, datetime(e.at) + duration('PT1H') AS later",
    "MATCH (e:Event) RETURN duration.between(date(e.on), date('2025-01-01')) AS b, date(e.on).week AS w",
]


@CURRENT
def test_temporal_texts_convert_per_row_on_both_routes(tmp_path, reopen):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    db.query("USE demo CREATE (:Event {name: 'leap', on: '2024-02-29', at: '2024-03-31T01:59+01:00[Europe/Paris]'}), "
             "(:Event {name: 'back', on: '2024-10-27', at: '2024-10-27T02:30+02:00[Europe/Paris]'}), "
             "(:Event {name: 'fixed', on: '1999-12-31', at: '1999-12-31T23:59:59.999999999+14:00'}), "
             "(:Event {name: 'none'})")
    roads = _counts_on_every_road(_current(db, tmp_path / "db", reopen), tmp_path / "db", TEXT_TEMPORAL_READS)
    # The device converts, truncates, moves datetimes in named zones and
    # takes durations between values and their fields, as the CPU road does.
    assert all(taken["temporal_arithmetic"] == len(TEXT_TEMPORAL_READS) for taken in roads.values()), roads


LIST_TEMPORAL_READS = [
    "UNWIND range(1, 400) AS i RETURN date({year: 2000, month: 1, day: 1}) + duration({days: i}) AS d",
    "UNWIND range(12, 1, -1) AS m RETURN date.truncate('quarter', date({year: 2024, month: m, day: 28})) AS q",
    "UNWIND $xs AS s RETURN date(s) AS d, date(s) + duration('P1M') AS later",
    "UNWIND $stamps AS s RETURN datetime(s) AS z, duration.between(datetime(s), datetime('2025-01-01T00:00Z')) AS b",
]


@CURRENT
def test_temporal_values_over_list_rows_on_both_routes(tmp_path, reopen):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    db.query("USE demo CREATE (:Event {name: 'one'})")
    params = {"xs": ["2024-02-29", None, "-0044-03-15", "1999-12-31"],
              "stamps": ["2024-03-31T01:59+01:00[Europe/Paris]", "2024-10-27T02:30+02:00[Europe/Paris]",
                         "1999-12-31T23:59:59.999999999+14:00"]}
    roads = _counts_on_every_road(_current(db, tmp_path / "db", reopen), tmp_path / "db", LIST_TEMPORAL_READS, params)
    # Maps of row values, truncations and durations between datetimes in
    # named zones on the device too.
    assert all(taken["temporal_arithmetic"] == len(LIST_TEMPORAL_READS) for taken in roads.values()), roads


# Temporal and duration properties of two scans' nodes: the product is no
# plain label scan, so the device road takes it too.
PAIR_TEMPORAL_READS = [
    "MATCH (e:Event), (s:Shift) RETURN e.on + s.took AS moved, e.took * s.n - s.took AS scaled",
    "MATCH (e:Event), (s:Shift) RETURN e.at - s.took AS back, s.took / e.n AS split",
]


@CURRENT
def test_temporal_properties_of_two_scans_on_every_road(tmp_path, reopen):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    db.query("USE demo CREATE (:Event {on: date('2024-01-31'), at: localdatetime('2024-02-29T12:00'), "
             "took: duration('P1MT1.5S'), n: 2}), (:Event {on: date('1999-12-31'), n: -3}), (:Event {}), "
             "(:Shift {took: duration('P1D'), n: 7}), (:Shift {took: duration('-PT36H0.000000001S')})")
    roads = _counts_on_every_road(_current(db, tmp_path / "db", reopen), tmp_path / "db", PAIR_TEMPORAL_READS)
    assert all(taken["temporal_arithmetic"] == len(PAIR_TEMPORAL_READS) for taken in roads.values()), roads


# Texts where the strict ISO grammar parts from the host's earlier, more
# lenient reading: at most nine fraction digits, two-digit clock fields, week,
# ordinal and basic dates, offsets of hours alone up to 18 hours, no second
# 60, a lower-case separator, zones without an offset; every road reads them
# alike, whether from a literal or per row from a list (docs/cypher.md,
# "Temporal texts"). Durations: six numbers around "T", and a fraction of
# each unit by its own length (a year's is 31,556,952 seconds).
def _clock(h, m=0, s=0, nanos=0, offset=None):
    return {"type": "time", "value": {"nanos": ((h * 60 + m) * 60 + s) * 10**9 + nanos, "offset_seconds": offset}}


def _duration(months, days, seconds, nanos=0):
    return {"type": "duration", "value": {"months": months, "days": days, "seconds": seconds, "nanos": nanos}}


TEMPORAL_TEXT_CASES = [
    ("time", "12:00:00.1234567891", "time requires an ISO time with an optional offset"),
    ("time", "12:00:00.123456789", _clock(12, nanos=123456789, offset=0)),
    ("time", "12:00:00.1234567891+01:00", "time requires an ISO time with an optional offset"),
    ("localtime", "12:30:00.123456789123", "local time is invalid"),
    ("localtime", "1:02", "local time is invalid"),
    ("localtime", "01:02", _clock(1, 2)),
    ("localtime", "1:2:3", "local time is invalid"),
    ("localtime", "123000", _clock(12, 30)),
    ("localtime", "1230.5", "local time is invalid"),
    ("localtime", "24:00", "local time is invalid"),
    ("date", "2020W011", {"type": "date", "value": 18260}),
    ("date", "2020-W01-1", {"type": "date", "value": 18260}),
    ("date", "20200101", {"type": "date", "value": 18262}),
    ("date", "2020-001", {"type": "date", "value": 18262}),
    ("date", "2020-01-01", {"type": "date", "value": 18262}),
    ("date", "2021-W53-1", "InvalidArgumentValue: date requires an ISO calendar date"),
    ("date", "+2024-+2-+9", "InvalidArgumentValue: date requires an ISO calendar date"),
    ("time", "12:00+19:00", "time requires an ISO time with an optional offset"),
    ("time", "12:00+01", _clock(12, offset=3600)),
    ("localtime", "12:30:60", "local time is invalid"),
    ("localdatetime", "2024-02-29t12:00", {"type": "date_time", "value": {"seconds": 1709208000, "nanos": 0,
                                                                          "timezone": None}}),
    ("datetime", "2024-07-01T14:00[Europe/Berlin]", {"type": "date_time", "value": {"seconds": 1719835200, "nanos": 0,
                                                                                     "timezone": "Europe/Berlin"}}),
    ("datetime", "2021-03-28T02:30[Europe/Paris]", "InvalidArgumentValue: local datetime does not exist in the timezone"),
    ("duration", "P0001-02-03T04:05:06.5", _duration(14, 3, 14706, 500000000)),
    ("duration", "-P0001-02-03T04:05:06.5", _duration(-14, -3, -14707, 500000000)),
    ("duration", "P1-2-3T4:5", "unsupported duration component"),
    ("duration", "P0.5Y", _duration(0, 182, 53676)),
    ("duration", "P0.9M0.9D", _duration(0, 27, 111731, 400000000)),
    ("duration", "PT", "duration component is missing a unit or time component"),
]


@pytest.mark.parametrize("function,text,expected", TEMPORAL_TEXT_CASES, ids=[f"{f}-{t}" for f, t, _ in TEMPORAL_TEXT_CASES])
def test_temporal_texts_read_alike_on_every_road(tmp_path, function, text, expected):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    db.query("USE demo CREATE (:Event {name: 'one'})")
    reads = [f"RETURN {function}('{text}') AS v", f"UNWIND [$s] AS s RETURN {function}(s) AS v",
             f"UNWIND $xs AS s RETURN {function}(s) AS v"]
    host, taken = _on_every_road(_current(db, tmp_path / "db", False), tmp_path / "db", reads,
                                 {"s": text, "xs": [text]})
    for got in host:
        if isinstance(expected, str):
            assert got.message is not None and got.message.endswith(expected), got
        else:
            assert got.ok, got
            assert got.rows == [[expected]], got
    # An accepted text is read by the CPU programs themselves, per statement
    # and per row; a refused one is the host's to report.
    accepted = not isinstance(expected, str)
    assert (taken["temporal_values"], taken["temporal_arithmetic"]) == ((1, 1) if accepted else (0, 0)), taken


KEY_VALUE = "[k IN keys(r) | k + '->' + r[k]] AS pairs"
# Relationship key-value texts: the first reads are the segmented program's
# (any direction, KEYS in any case), the rest are other shapes.
KEY_VALUE_READS = [
    f"MATCH ()-[r:T]->() RETURN {KEY_VALUE}",
    f"MATCH ()<-[r:T]-() RETURN {KEY_VALUE}",
    "MATCH ()-[r:U]->() RETURN [k IN KEYS(r) | k + '->' + r[k]] AS pairs",
    f"MATCH ()-[r:Missing]->() RETURN {KEY_VALUE}",
    f"MATCH ()-[r:T]-() RETURN {KEY_VALUE}",
    f"MATCH ()-[r]->() RETURN {KEY_VALUE}",
    f"MATCH ()-[r:T|U]->() RETURN {KEY_VALUE}",
    f"MATCH (a)-[r:T]->() RETURN {KEY_VALUE}",
    f"OPTIONAL MATCH ()-[r:T]->() RETURN {KEY_VALUE}",
    "MATCH ()-[r:T]->() RETURN [k IN keys(r) | k + ': ' + r[k]] AS pairs",
    f"MATCH ()-[r:T]->() RETURN DISTINCT {KEY_VALUE}",
]


def _key_value_graph(path, stamp="'then'"):
    db = open_db(path)
    db.query("CREATE PROJECT demo")
    db.query(f"USE demo CREATE (a:P {{n: 1}})-[:T {{name: 'ab', since: '2020', zed: 'z', created_at: {stamp}}}]->"
             f"(b:P {{n: 2}}), (a)-[:T {{name: 'x', created_at: {stamp}}}]->(b), (b)-[:T {{created_at: {stamp}}}]->(a), "
             f"(b)-[:T {{name: 'é', created_at: {stamp}}}]->(b), (a)-[:U {{other: 'o', created_at: {stamp}}}]->(b)")
    return db


@CURRENT
def test_relationship_key_value_texts_agree_on_every_road(tmp_path, reopen):
    db = _key_value_graph(tmp_path / "db")
    host, taken = _on_every_road(_current(db, tmp_path / "db", reopen), tmp_path / "db", KEY_VALUE_READS)
    assert all(got.ok for got in host), host
    assert host[0].rows and all(row[0]["type"] == "list" for row in host[0].rows)
    assert taken["segmented_aggregation"] >= 4


def test_relationships_without_properties_list_no_key_values_on_every_road(tmp_path):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    # A null stamp leaves the relationships without any property.
    db.query("USE demo CREATE (a:P)-[:T {created_at: null}]->(b:P), (b)-[:T {created_at: null}]->(a)")
    host, taken = _on_every_road(_current(db, tmp_path / "db", True), tmp_path / "db", KEY_VALUE_READS[:1])
    assert host[0].rows == [[{"type": "list", "value": []}]] * 2
    assert taken["segmented_aggregation"] == 1


def test_relationship_key_value_texts_follow_changes_on_every_road(tmp_path):
    db = _key_value_graph(tmp_path / "db")
    db.close()
    db = open_db(tmp_path / "db")
    # Changes after the image was built: a longer text, a new key, a removed
    # key and a deleted relationship.
    db.query("USE demo MATCH ()-[r:T {name: 'x'}]->() SET r.name = 'a much longer text', r.extra = 'e' "
             "REMOVE r.created_at")
    db.query("USE demo MATCH ()-[r:T {name: 'é'}]->() DELETE r")
    _on_every_road(db, tmp_path / "db", KEY_VALUE_READS[:3])
    db = open_db(tmp_path / "db")
    # A key with a number on one relationship, whatever its type, keeps
    # every read on the host's answer (here its error).
    db.query("USE demo MATCH ()-[r:U]->() SET r.weight = 3")
    host, taken = _on_every_road(db, tmp_path / "db", KEY_VALUE_READS[:2])
    assert host[0].ok and taken["segmented_aggregation"] == 0
    db = _key_value_graph(tmp_path / "stamped", stamp="1")
    host, taken = _on_every_road(db, tmp_path / "stamped", KEY_VALUE_READS[:1])
    assert not host[0].ok and taken["segmented_aggregation"] == 0


OPTIONAL_READS = [
    "MATCH (a:Person) OPTIONAL MATCH (a)-[k]->(b) WHERE type(k) = 'KNOWS' RETURN id(a) AS i, b.name",
    "MATCH (a:Person) OPTIONAL MATCH (a)<-[k:KNOWS]-(b) WHERE b.born > 1800 RETURN a.name, id(k) AS k, b.born",
    "OPTIONAL MATCH (p:Person) WHERE p.born > 1900 RETURN p",
    "OPTIONAL MATCH (p:Person {team: 1}) OPTIONAL MATCH (p)-[k]->(q) WHERE k:KNOWS RETURN p.name, q.name",
    "MATCH (a:Person)-[:KNOWS]->(c) OPTIONAL MATCH (c)-[k]->(b) WHERE b.name = 1 OR b.born <> 1797 RETURN a.name, b",
]


@CURRENT
def test_optional_match_reads_agree_on_both_routes(tmp_path, reopen):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    db.query("USE demo CREATE (:Person {name: 'Ada', born: 1815, team: 1})-[:KNOWS]->"
             "(:Person {name: 'Charles', born: 1791, team: 2})-[:KNOWS]->(:Person {name: 'Mary', born: 1797})")
    taken = _agree_on_every_road(_current(db, tmp_path / "db", reopen), tmp_path / "db", OPTIONAL_READS)
    assert taken["nullable_relation"] == len(OPTIONAL_READS)


RELATIONSHIP_PROPERTY_READS = [
    "MATCH (a:Person)-[k:KNOWS]->(b) RETURN a.name, k.since, b.name",
    "MATCH (a:Person)-[k:KNOWS]-(b) RETURN a.name, k.weight, k.note, k.gone",
    "MATCH (a:Person)-[k:KNOWS]->(b)-[m:KNOWS]->(c) RETURN k.since, m.weight, c.zone",
    "MATCH (a:Person)-[k:KNOWS]->(b) RETURN b.born, k.since ORDER BY b.born DESC LIMIT 2",
    "MATCH (a)-[k]->(b) WITH k.note AS note, a RETURN a.name, note",
    "MATCH (a:Person)-[k:KNOWS]->(b) WHERE k.since > 1835 RETURN a.name, b.name",
    "MATCH (a:Person)-[k:KNOWS]-(b) WHERE k.note = '' OR k.weight < 1 RETURN a.name, k.since",
    "MATCH (a:Person)-[k:KNOWS]->(b)-[m:KNOWS]->(c) WHERE m.note IS NULL AND k.since IN [1830, 1850] "
    "RETURN c.zone, m.weight",
    "MATCH (a)-[k]->(b) WHERE k.note STARTS WITH 'x' OR NOT k.gone = 1 RETURN a.name, b.born",
]


@CURRENT
def test_relationship_properties_agree_on_every_road(tmp_path, reopen):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    # An integer, a float and a text a relationship each, one missing on
    # some, a key no relationship has, a self-loop and an edge to another label.
    db.query("USE demo CREATE (a:Person {name: 'Ada', born: 1815})-[:KNOWS {since: 1830, note: 'x'}]->"
             "(b:Person {name: 'Charles', born: 1791})-[:KNOWS {weight: 0.5, since: 1840}]->(:City {zone: 'x'}), "
             "(b)-[:KNOWS {weight: -0.0, note: ''}]->(b), (b)-[:KNOWS {since: 1850}]->(a)")
    db.query("USE demo CREATE (:Tag {gone: 1})")
    roads = _counts_on_every_road(_current(db, tmp_path / "db", reopen), tmp_path / "db",
                                  RELATIONSHIP_PROPERTY_READS)
    for road, taken in roads.items():
        assert taken["node_pipeline"] == len(RELATIONSHIP_PROPERTY_READS), (road, taken)


@pytest.mark.parametrize("device", RESIDENT_ROADS)
def test_resident_and_host_answers_agree(tmp_path, device):
    counts_file = tmp_path / "counts.json"
    env = dict(os.environ)
    env["QV_RESIDENT_COUNTS"] = str(counts_file)
    env["QV_DIFFERENTIAL_DEVICE"] = device
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(HERE), env.get("PYTHONPATH")]))
    child = subprocess.run(
        [sys.executable, "-P", "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "resident_differential",
         *[str(HERE / s) for s in SUITES]],
        env=env, capture_output=True, text=True)
    assert child.returncode == 0, child.stdout[-6000:] + child.stderr[-3000:]
    report = json.loads(counts_file.read_text())
    assert report["mismatches"] == 0
    assert report["compared"] > 0
    print(f"{device} road: {report['compared']} reads compared; statements of the "
          "session (writes too) each family answered:", {k: v for k, v in report["counts"].items() if v})
    # Every statement is offered to each family in turn, so "not this shape"
    # is most of every family's declines; the other reasons are the ones
    # that say what stopped a family that took the shape.
    declines = sorted(((n, family, reason) for family, reasons in report["declines"].items()
                       for reason, n in reasons.items() if n and reason != "not_this_shape"), reverse=True)
    print(f"{device} road: declines for a reason other than the shape (count, family, reason):", declines)
    if device == "cpu":
        assert report["counts"]["node_pipeline"] > 0


KEY_READS = [
    "MATCH (n) UNWIND keys(n) AS k RETURN DISTINCT k",
    "MATCH ()-[r:KNOWS]-() UNWIND KEYS(r) AS key RETURN DISTINCT key AS name",
]


@CURRENT
def test_distinct_property_keys_run_resident_with_the_hosts_answer(tmp_path, reopen):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    db.query("USE demo CREATE (:Person {name: 'Ada', born: 1815})-[:KNOWS {since: 1830}]->"
             "(:Person {team: 2, born: 1791})-[:KNOWS {weight: 0.5, since: 1840}]->(:City {zone: 'x'})")
    taken = _agree_on_every_road(_current(db, tmp_path / "db", reopen), tmp_path / "db", KEY_READS)
    assert taken["segmented_aggregation"] == len(KEY_READS)


TEXT_GROUP_READS = [
    "MATCH (p:Person) RETURN p.city AS city, count(*) AS c, avg(p.age) AS a ORDER BY city",
    "MATCH (p:Person) RETURN p.city AS city, count(*) AS c ORDER BY c, city DESC",
    "MATCH (p:Person) WITH p.city AS city, count(*) AS c WHERE c > 1 RETURN city, c ORDER BY c DESC, city LIMIT 3",
    "MATCH (p:Person) RETURN p.age % 3 AS k, min(p.city) AS lo, max(p.city) AS hi, count(DISTINCT p.city) AS d "
    "ORDER BY k",
    "MATCH (a:Person)-[:KNOWS]->(b) WITH a, count(*) AS c RETURN a.city AS city, c ORDER BY c DESC, city",
    "MATCH (a:Person)-[k:KNOWS]->(b) RETURN k.note AS note, count(*) AS c ORDER BY note",
]
# A column holding text and numbers is read on the graph: the host's.
MIXED_GROUP_READS = ["MATCH (p:Person) RETURN p.tag AS t, count(*) AS c ORDER BY c, t"]


@CURRENT
def test_text_groups_run_resident_with_the_hosts_answer(tmp_path, reopen):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    # Empty, non-ASCII and missing texts; ties between groups of one size.
    db.query("USE demo UNWIND range(1, 40) AS i "
             "CREATE (:Person {age: i, tag: CASE i % 2 WHEN 0 THEN 'x' ELSE i END, "
             "city: CASE i % 6 WHEN 0 THEN '' WHEN 1 THEN 'Köln' WHEN 2 THEN '東京' WHEN 3 THEN 'Ulm' "
             "WHEN 4 THEN 'Ulm an der Donau' ELSE null END})")
    db.query("USE demo MATCH (a:Person), (b:Person) WHERE b.age = a.age % 7 + 1 "
             "CREATE (a)-[:KNOWS {note: CASE a.age % 3 WHEN 0 THEN 'ß' WHEN 1 THEN '' ELSE null END}]->(b)")
    taken = _agree_on_every_road(_current(db, tmp_path / "db", reopen), tmp_path / "db", TEXT_GROUP_READS)
    assert taken["segmented_aggregation"] == len(TEXT_GROUP_READS)
    taken = _agree_on_every_road(open_db(tmp_path / "db"), tmp_path / "db", MIXED_GROUP_READS)
    assert taken["segmented_aggregation"] == 0


def test_text_groups_read_texts_written_after_the_image(tmp_path):
    # A longer text than the image held, written after it was published,
    # is read with the rest.
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    db.query("USE demo UNWIND range(1, 12) AS i CREATE (:Person {age: i, city: CASE i % 3 WHEN 0 THEN 'Ulm' "
             "WHEN 1 THEN 'Köln' ELSE null END})")
    db = _current(db, tmp_path / "db", False)
    db.query("USE demo MATCH (p:Person) WHERE p.age = 5 SET p.city = 'Castrop-Rauxel im Ruhrgebiet'")
    db.query("USE demo MATCH (p:Person) WHERE p.age = 6 SET p.city = ''")
    taken = _agree_on_every_road(_current(db, tmp_path / "db", False), tmp_path / "db", TEXT_GROUP_READS[:4])
    assert taken["segmented_aggregation"] == 4


# Label tests in a WHERE: negated, beside other tests, several labels, a
# label the catalog does not know on the start node, on a path's node, and
# where a null node would test null (an optional part, an optional start).
LABEL_TEST_READS = [
    "MATCH (p:Person) WHERE NOT p:Retired RETURN p.name",
    "MATCH (p:Person) WHERE p:Retired OR p.born > 1800 RETURN p.name",
    "MATCH (p) WHERE NOT p:Person:Retired RETURN p.born",
    "MATCH (p:Person) WHERE NOT p:Unknown RETURN p.name",
    "MATCH (p) WHERE p:Unknown RETURN p.name",
    "MATCH (a:Person)-[:KNOWS]->(b) WHERE NOT b:Retired RETURN a.name, b.name",
    "MATCH (a:Person)-[:KNOWS]->(b) WHERE NOT b:Unknown RETURN a.name",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) WHERE NOT b:Retired RETURN a.name, b.name",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) WITH a, b WHERE NOT b:Unknown RETURN a.name, b.name",
    "OPTIONAL MATCH (p:Retired) WHERE NOT p:Unknown RETURN p.name",
]


@CURRENT
def test_label_tests_read_alike_on_both_routes(tmp_path, reopen):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    db.query("USE demo CREATE (:Person {name: 'Ada', born: 1815})-[:KNOWS]->(:Person:Retired {name: 'Charles', "
             "born: 1791})-[:KNOWS]->(:Person {name: 'Mary', born: 1797})-[:KNOWS]->(:City {name: 'X'})")
    roads = _counts_on_every_road(_current(db, tmp_path / "db", reopen), tmp_path / "db", LABEL_TEST_READS)
    assert roads[RESIDENT_ROADS[0]]["node_pipeline"] >= 7
    # The device tests the labels of rows that are never null: the start's,
    # several at once, a hop's end, beside a number comparison, and a label
    # the catalog does not know (on no node): every node pipeline read.
    assert roads["metal"]["node_pipeline"] == roads[RESIDENT_ROADS[0]]["node_pipeline"]


def _outcomes_on_every_road(db, path, reads, params=None):
    """Each read's answer, errors included, on every road; asserts they are
    equal and returns the host's."""
    return _on_every_road(db, path, reads, params)[0]


@CURRENT
def test_grouped_distinct_counts_over_no_rows_give_no_groups(tmp_path, reopen):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    # A label whose every node was deleted, and a filter nothing passes.
    db.query("USE demo CREATE (:M {id: 1, name: 'a'}), (:L {id: 1})")
    db.query("USE demo MATCH (n:L) DELETE n")
    reads = ["MATCH (n:M) WHERE n.id = 2 RETURN n.name AS g, count(DISTINCT n.name) AS a",
             "MATCH (n:L) RETURN n.name AS g, count(DISTINCT n.name) AS a",
             "MATCH (n:M) WHERE n.id = 2 RETURN n.id AS g, count(DISTINCT n.id) AS a, count(*) AS c"]
    for answer in _outcomes_on_every_road(_current(db, tmp_path / "db", reopen), tmp_path / "db", reads):
        assert answer.ok and answer.rows == [], answer


# A relationship type the catalog does not know walks no relationship, but
# a zero-length path still matches every start node.
UNKNOWN_TYPE_READS = [
    ("MATCH (n:L)-[rs:NOPE*0..2]->(m) RETURN n.id AS i, m.id AS j, size(rs) AS k", [[1, 1, 0], [2, 2, 0]]),
    ("MATCH (n:L)-[:NOPE|ALSO*0..2]-(m) RETURN n.id AS i, m.id AS j", [[1, 1], [2, 2]]),
    ("MATCH (n:L)-[:R|NOPE*0..1]->(m) RETURN n.id AS i, m.id AS j", [[1, 1], [2, 2], [2, 3]]),
    ("MATCH (n:L)-[:NOPE*0..0]->(m) RETURN n.id AS i", [[1], [2]]),
    ("MATCH (n:L)-[:NOPE*1..2]->(m) RETURN n.id AS i", []),
    ("MATCH (n:L)-[:NOPE]->(m) RETURN n.id AS i", []),
    ("MATCH (n:L) OPTIONAL MATCH (n)-[:NOPE*0..1]->(m) RETURN n.id AS i, m.id AS j", [[1, 1], [2, 2]]),
    ("MATCH p = (n:L)-[:NOPE*0..1]->(m) RETURN n.id AS i, length(p) AS l", [[1, 0], [2, 0]]),
    ("MATCH (a:L)-[:NOPE*0..1]->(b) RETURN count(*) AS c", [[2]]),
    ("MATCH (a)-[:NOPE*0..3]->(b) RETURN count(DISTINCT b) AS c", [[3]]),
    ("MATCH (a)-[:NOPE*1..3]->(b) RETURN count(DISTINCT b) AS c", [[0]]),
    ("MATCH (n:L) WHERE (n)-[:NOPE*0..1]->() RETURN n.id AS i", [[1], [2]]),
    ("MATCH (n:L) WHERE NOT (n)-[:NOPE*0..1]->() RETURN n.id AS i", []),
    ("MATCH (n:L) RETURN n.id AS i, [(n)-[:NOPE*0..1]->(m) | m.id] AS l", [[1, [1]], [2, [2]]]),
    ("MATCH (n:L) RETURN n.id AS i, exists { (n)-[:NOPE*0..1]->() } AS e", [[1, True], [2, True]]),
]


def _plain(value):
    if isinstance(value, dict) and "type" in value:
        v = value.get("value")
        if value["type"] == "integer":
            return int(v)
        if value["type"] == "list":
            return [_plain(x) for x in v]
        return v
    if isinstance(value, list):
        return [_plain(x) for x in value]
    return value


@CURRENT
def test_zero_length_paths_over_an_unknown_type_match_their_start(tmp_path, reopen):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    db.query("USE demo CREATE (:L {id: 1}), (:L {id: 2})-[:R]->(:M {id: 3})")
    answers = _outcomes_on_every_road(_current(db, tmp_path / "db", reopen), tmp_path / "db",
                                      [t for t, _ in UNKNOWN_TYPE_READS])
    for (text, expected), answer in zip(UNKNOWN_TYPE_READS, answers):
        assert answer.ok, (text, answer)
        assert sorted(_plain(answer.rows)) == expected, text


def test_writes_over_zero_length_paths_of_an_unknown_type(tmp_path):
    setup = [("CREATE (:L {id: 1})-[:R]->(:L {id: 4}), (:L {id: 2})-[:R]->(:M {id: 3})", None)]
    writes = [("MATCH (a:L)-[:NOPE*0..1]->(b) SET b.seen = a.id", None, None),
              ("MATCH (a:M)-[:NOPE*0..1]->(b) DETACH DELETE b", None, None),
              ("MATCH (a:L) OPTIONAL MATCH (a)-[:NOPE*0..1]->(b) SET b.again = true", None, None)]
    compare_routes(tmp_path / "db", setup, writes, "variable_path")
    db = open_db(tmp_path / "db")
    try:
        rows = db.query("USE host MATCH (n) RETURN n.id AS i, n.seen AS s ORDER BY i")["rows"]
        assert _plain(rows) == [[1, 1], [2, 2], [4, 4]]
    finally:
        db.close()


# Value errors of aggregates: the host raises the first failing group's
# (in its group order) first failing aggregate's error once every row is
# read, whatever order the rows come in.
AGGREGATE_ERROR_SETUPS = [
    "CREATE (:Q {g: 1, id: 9223372036854775807}), (:Q {g: 2, id: 'x'}), (:Q {g: 1, id: 1})",
    "CREATE (:Q {g: 2, id: 'x'}), (:Q {g: 1, id: 9223372036854775807}), (:Q {g: 1, id: 1})",
    "CREATE (:Q {g: 1, id: 9223372036854775807}), (:Q {g: 1, id: 1}), (:Q {g: 2, id: 'x'})",
    # One group: the first failing aggregate by column, not by row.
    "CREATE (:Q {g: 1, id: 9223372036854775807, b: 'x'}), (:Q {g: 1, id: 1, b: 2})",
]
AGGREGATE_ERROR_READS = [
    "MATCH (n:Q) RETURN n.g AS g, sum(n.id) AS s",
    "MATCH (n:Q) RETURN n.g AS g, sum(n.id) AS s, count(*) AS c",
    "MATCH (n:Q) RETURN sum(n.id) AS s, sum(n.b) AS t",
    "MATCH (n:Q) RETURN n.g AS g, sum(n.b) AS t, sum(n.id) AS s",
    "MATCH (n:Q) RETURN n.g AS g, avg(n.id) AS a, sum(n.id) AS s",
]


@pytest.mark.parametrize("setup", AGGREGATE_ERROR_SETUPS)
def test_aggregate_value_errors_are_the_hosts(tmp_path, setup):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    db.query(f"USE demo {setup}")
    answers = _outcomes_on_every_road(_current(db, tmp_path / "db", True), tmp_path / "db", AGGREGATE_ERROR_READS)
    assert not answers[0].ok and answers[0].message.endswith("integer aggregate sum overflow"), answers[0]
    assert not any(a.ok for a in answers), answers


TO_BOOLEAN_ERRORS = [
    ("RETURN toBoolean([1/0]) AS x", "division by zero"),
    ("RETURN toBoolean([1 + 'a']) AS x", "numeric value required"),
    ("RETURN toBoolean([[x IN [1, 3] | x + 'a'], -1]) AS x", "numeric value required"),
    ("RETURN toBoolean({k: 1/0}) AS x", "division by zero"),
    ("UNWIND [[1/0]] AS y RETURN toBoolean(y) AS x", "division by zero"),
    ("RETURN toBoolean([1, $p]) AS x", "InvalidArgumentValue: toBoolean requires a BOOLEAN or STRING"),
]


def test_to_boolean_of_a_failing_element_raises_the_elements_error(tmp_path):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    answers = _outcomes_on_every_road(db, tmp_path / "db", [t for t, _ in TO_BOOLEAN_ERRORS], {"p": 2})
    for (text, message), answer in zip(TO_BOOLEAN_ERRORS, answers):
        assert not answer.ok and answer.message.endswith(message), (text, answer)


# Typed rows and ranges where the host reads null operands, or fails on
# some rows only: the host's answer on both routes. Each setup, its reads
# and the host's answer (rows, or the error's text).
ROW_VALUE_CASES = [
    # A missing list joined with a list: the host puts the null into it.
    ("CREATE (:A {l: [1]}), (:A {id: 1})", [
        ("MATCH (n:A) RETURN n.l + [2] AS c", [[[1, 2]], [[None, 2]]]),
        ("MATCH (n:A) RETURN [2] + n.l AS c", [[[2, 1]], [[2, None]]]),
        ("MATCH (n:A) WHERE n.id = 1 RETURN n.l + [2] AS c", [[[None, 2]]]),
    ]),
    # ORDER BY ... LIMIT reads the other items on the kept rows only.
    ("CREATE (:C {x: 1})", [
        ("MATCH (n:C) RETURN n.x % 0 AS c ORDER BY c LIMIT 0", []),
        ("MATCH (n:C) RETURN n.x % 0 AS c ORDER BY c LIMIT $p", []),
        ("UNWIND [9223372036854775807] AS x RETURN x * 2 AS c ORDER BY c LIMIT 0", []),
        ("MATCH (n:C) WHERE false RETURN n.x % 0 AS c ORDER BY c SKIP 1", []),
    ]),
    ("CREATE (:B {id: 1, v: 1}), (:B {id: 2, v: 9223372036854775807})", [
        ("MATCH (n:B) RETURN n.id AS a, n.v * 10 AS b ORDER BY a LIMIT 1", [[1, 10]]),
        ("MATCH (n:B) RETURN n.id AS a, n.v * 10 AS b ORDER BY a DESC LIMIT 1", "integer arithmetic overflow"),
        ("MATCH (n:B) RETURN n.id AS a, n.v * 10 AS b ORDER BY a SKIP 1 LIMIT 1", "integer arithmetic overflow"),
    ]),
    # The first failing row's first failing item.
    ("CREATE (:B {x: 1}), (:B {x: 9223372036854775807})", [
        ("MATCH (n:B) RETURN n.x + 42 AS a, n.x % 0 AS b ORDER BY a", "modulo by zero"),
        ("MATCH (n:B) RETURN n.x + 42 AS a, n.x % 0 AS b", "modulo by zero"),
        ("MATCH (n:B) RETURN n.x % 0 AS b, n.x + 42 AS a ORDER BY a LIMIT 1", "integer addition overflow"),
    ]),
    # range() of a null is null.
    ("CREATE (:R)", [
        ("RETURN range(null, 3) AS r", [[None]]),
        ("RETURN range(1, 3, null) AS r", [[None]]),
        ("RETURN range($a, $b) AS r", [[None]]),
    ]),
]


def _plain_value(value):
    """A typed result value as plain Python: null, integers and lists."""
    if value["type"] == "null":
        return None
    if value["type"] == "integer":
        return int(value["value"])
    if value["type"] == "list":
        return [_plain_value(v) for v in value["value"]]
    return value


@pytest.mark.parametrize("setup,reads", ROW_VALUE_CASES, ids=[s for s, _ in ROW_VALUE_CASES])
def test_row_values_and_failures_are_the_hosts(tmp_path, setup, reads):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    db.query(f"USE demo {setup}")
    answers = _outcomes_on_every_road(_current(db, tmp_path / "db", True), tmp_path / "db", [t for t, _ in reads],
                                      {"p": 0, "a": None, "b": 3})
    for (text, expected), answer in zip(reads, answers):
        if isinstance(expected, str):
            assert not answer.ok and answer.message.endswith(expected), (text, answer)
        else:
            got = [[_plain_value(v) for v in row] for row in answer.rows]
            assert answer.ok and sorted(map(repr, got)) == sorted(map(repr, expected)), (text, answer)


# Reads the resident route once answered otherwise than the host: a min or
# max whose extreme is a list, a grouping key the relation converts over an
# OPTIONAL MATCH, and an aggregate named like the variable its WITH renamed.
SEGMENTED_HOST_READS = [
    ("UNWIND [[1]] AS x RETURN max(x) AS m", [[[1]]]),
    ("UNWIND [1] AS x RETURN max([x]) AS m", [[[1]]]),
    ("UNWIND [1, [1]] AS x RETURN min(x) AS m", None),
    ("UNWIND [[1]] AS x WITH x RETURN max(x) AS m", [[[1]]]),
    ("MATCH (a:A) OPTIONAL MATCH (a)-->(b) RETURN toString(a.id) AS k, count(*) AS c", [["1", 1]]),
    ("MATCH (a:A) OPTIONAL MATCH (a)-->(b) RETURN toFloat(a.id) AS k, count(*) AS c", [[1.0, 1]]),
    ("MATCH (a:A) OPTIONAL MATCH (a)-->(b) RETURN toString(a.id) AS k, count(DISTINCT b) AS c", [["1", 1]]),
    ("MATCH (a:A) WITH a AS k, count(*) AS a RETURN a", [[1]]),
    ("MATCH (a)-->(b) WITH b AS k, max(a.v) AS b RETURN k.v AS k, b", [[2, 1]]),
]


@CURRENT
def test_segmented_reads_the_program_form_cannot_publish_are_the_hosts(tmp_path, reopen):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    db.query("USE demo CREATE (:A {id: 1, v: 1})-[:R]->(:B {v: 2})")
    answers = _outcomes_on_every_road(_current(db, tmp_path / "db", reopen), tmp_path / "db",
                                      [t for t, _ in SEGMENTED_HOST_READS])
    for (text, expected), answer in zip(SEGMENTED_HOST_READS, answers):
        assert answer.ok, (text, answer)
        if expected is not None:
            assert _plain(answer.rows) == expected, text


def test_declines_are_counted_per_family_and_reason(tmp_path):
    import quorvanta._native_testing as testing
    reasons = {"not_this_shape", "host_answer_differs", "budget", "backend_lacks_capability",
               "store_out_of_id_order", "not_the_snapshot", "image_lags"}
    before = testing.resident_decline_counts()
    # One row per family, and one for the dispatcher's gates.
    assert set(before) == set(testing.resident_route_counts()) | {"gate"}
    for family, by_reason in before.items():
        assert set(by_reason) == reasons, family
        assert all(isinstance(n, int) and n >= 0 for n in by_reason.values()), family
    # The families the device backend does not run count what its
    # statements offered the route as declined.
    db = open_db(tmp_path / "db", device="metal")
    try:
        db.query("CREATE PROJECT demo")
        db.query("USE demo CREATE (:A {v: 1})")
        wait_for_publication()
        db.query("USE demo MATCH (n:A) RETURN n.v AS v")
        # The device steps leave two aggregating projections to the host
        # before any family is asked: a gate's decline, with its reason.
        gated = testing.resident_decline_counts()["gate"]["backend_lacks_capability"]
        rows = db.query("USE demo MATCH (n:A) WITH n.v AS v, count(*) AS c RETURN sum(c) AS s")["rows"]
        assert rows == [[{"type": "integer", "value": "1"}]]
        assert testing.resident_decline_counts()["gate"]["backend_lacks_capability"] == gated + 1
    finally:
        db.close()
    after = testing.resident_decline_counts()
    grew = [f for f in after if sum(after[f].values()) > sum(before[f].values())]
    assert grew, after


# Seek reads, and the family that answers each on the CPU road and on the
# device (None: the host). A device starts from its image of the index for
# one integer or text key, so it takes the seeks the CPU road takes; a seek
# by a key of another kind it would answer by scanning every node, so the
# plan driver places it on the host before the dispatcher, counted once
# with the gates' declines. On the CPU backend the dispatcher is offered
# every seek.
SEEK_READS = [
    ("MATCH (n:A {id: 2}) RETURN n.v AS v", "node_pipeline", "node_pipeline"),
    ("MATCH (n:A) WHERE n.id = 3 RETURN n LIMIT 1", "node_pipeline", "node_pipeline"),
    ("MATCH (n:A) WHERE 1 = n.id AND n.v > 0 RETURN n.v + 1 AS w, labels(n) AS l", None, None),
    ("MATCH (n:A {id: 1})-[:R]->(m) RETURN m.v", "node_pipeline", "node_pipeline"),
    ("MATCH (n:A {id: $id}) RETURN n.id", "node_pipeline", "node_pipeline"),
    ("MATCH (n:A {id: -5}) WHERE n.v > 0 RETURN n.v ORDER BY n.v DESC", "node_pipeline", "node_pipeline"),
    ("MATCH (n:A {id: 99}) RETURN n.v", "node_pipeline", "node_pipeline"),
    ("MATCH (n:A {id: 2}) RETURN count(*) AS c", "grouping", "grouping"),
    ("MATCH (n:A {name: 'b'}) RETURN n.v", "node_pipeline", "node_pipeline"),
    ("MATCH (n:A {name: $name}) RETURN n.id ORDER BY n.id", "node_pipeline", "node_pipeline"),
    ("MATCH (n:A) WHERE n.name = 'zz' RETURN n.id", "node_pipeline", "node_pipeline"),
    ("MATCH (n:A {name: 'a'})-[:R]->(m) RETURN m.name", "node_pipeline", "node_pipeline"),
    ("MATCH (n:A {id: $text}) RETURN n.v", None, None),
    ("MATCH (n:A {w: 1.5}) RETURN n.id", "node_pipeline", "placed"),
    # The seek's keys are all the pattern's; the index's own decides.
    ("MATCH (n:A {id: 1, v: 10}) RETURN n.v", "node_pipeline", "node_pipeline"),
    ("MATCH (n:A {name: 'b', v: 20}) RETURN n.id", "node_pipeline", "node_pipeline"),
    ("MATCH (n:A {w: 1.5, v: 30}) RETURN n.id", "node_pipeline", "placed"),
    ("MATCH (n) WHERE id(n) = 0 RETURN n.v", None, None),
    # Reads over an indexed key that ask no equality of it read every row.
    ("MATCH (n:A) WHERE n.name STARTS WITH 'a' RETURN n.id", "node_pipeline", "node_pipeline"),
    ("MATCH (n:A) WHERE n.name > 'b' RETURN n.id ORDER BY n.id", "node_pipeline", "node_pipeline"),
    ("MATCH (n:A) WHERE n.name = 'a' OR n.v = 30 RETURN n.id", "node_pipeline", "node_pipeline"),
    ("MATCH (n:A) WHERE NOT n.name = 'a' RETURN n.id", "node_pipeline", "node_pipeline"),
    ("MATCH (n:A) WHERE n.id >= 2 AND n.v <> 30 RETURN n.id", "node_pipeline", "node_pipeline"),
    # A text key among other terms, of a node with more labels than the
    # index's, and one no indexed row holds.
    ("MATCH (n:A) WHERE n.v > 8 AND n.name = 'b' RETURN n.id ORDER BY n.id", "node_pipeline", "node_pipeline"),
    ("MATCH (n:A:C {name: 'b'}) RETURN n.id", "node_pipeline", "node_pipeline"),
    ("MATCH (n:B {name: 'b'}) RETURN n.id", "node_pipeline", "node_pipeline"),
    ("MATCH (n:A {name: 'b'}) WHERE n.id > 0 RETURN n.id ORDER BY n.v DESC LIMIT 1", "node_pipeline",
     "node_pipeline"),
]
# After a commit that changed a node's keys: the new keys find it, the old
# ones do not.
CHANGED_READS = [
    "MATCH (n:A {id: 30}) RETURN n.v, n.name",
    "MATCH (n:A {id: 3}) RETURN n.v",
    "MATCH (n:A {name: 'z'}) RETURN n.id",
    "MATCH (n:A {name: 'c'}) RETURN n.id",
    "MATCH (n:A {id: $id}) RETURN n.name",
    # A key a node gained, one a new node holds, one a deleted node held.
    "MATCH (n:A {name: 'b'}) RETURN n.id, n.v ORDER BY n.v",
    "MATCH (n:A:C {name: 'c'}) RETURN n.id",
    "MATCH (n:A {name: 'y'}) RETURN n.id",
    "MATCH (n:A {name: 'a'})-[:R]->(m) RETURN m.id",
]
SEEK_PARAMETERS = {"id": 4, "name": "b", "text": "4"}
# Writes over seeks (whether the resident route writes), each against the
# host's write of a copy; the graph they leave.
SEEK_WRITES = [
    ("MATCH (n:A {id: 3}) SET n.id = 30, n.name = 'z'", True),
    ("MATCH (n:A {id: 4}) SET n.name = 'y'", True),
    ("MATCH (n:A {id: -5, v: 9}) SET n.name = 'b'", True),
    ("MATCH (n:A {id: 2}) SET n.v = n.v + 1 RETURN n.v", True),
    ("MATCH (n:A) WHERE n.id = -5 AND n.v > 0 SET n.k = n.v RETURN n.k", True),
    ("MATCH (n:A {id: 99}) SET n.v = 0", True),
    ("MATCH (n:A {name: 'a'}) SET n.t = 'x'", True),
    ("CREATE (:A:C {id: 60, v: 5, name: 'c'})", False),
    ("MATCH (n:A {name: 'y'}) DELETE n", False),
]
WRITTEN_GRAPH = "MATCH (n) RETURN labels(n) AS l, n.id, n.v, n.w, n.name, n.k, n.t ORDER BY n.id, n.v, n.name"


def test_seek_reads_start_from_the_index_where_each_road_can(tmp_path):
    import shutil
    import quorvanta._native_testing as testing
    db = open_db(tmp_path / "db")
    try:
        db.query("CREATE PROJECT demo")
        db.query("USE demo UNWIND range(1, 4) AS i CREATE (:A {id: i, v: i * 10, w: i / 2.0, "
                 "name: substring('abcd', i - 1, 1)})")
        db.query("USE demo CREATE (:A {id: -5, v: 7, name: 'b'}), (:A {id: -5, v: 9}), (:B {id: 2, name: 'b'}), "
                 "(:A:C {id: 8, v: 12, name: 'b'})")
        db.query("USE demo CREATE INDEX a_id FOR (n:A) ON (n.id)")
        db.query("USE demo CREATE INDEX a_name FOR (n:A) ON (n.name)")
        db.query("USE demo CREATE INDEX a_w FOR (n:A) ON (n.w)")
        db.query("USE demo MATCH (a:A {id: 1}), (b:A {id: 2}) CREATE (a)-[:R]->(b)")
        host = [on_host(db, f"USE demo {t}", SEEK_PARAMETERS) for t, _, _ in SEEK_READS]
    finally:
        db.close()
    shutil.copytree(tmp_path / "db", tmp_path / "host")
    db = open_db(tmp_path / "host")
    try:
        host_writes = [on_host(db, f"USE demo {text}") for text, _ in SEEK_WRITES]
        host_graph = on_host(db, f"USE demo {WRITTEN_GRAPH}")
    finally:
        db.close()
    tallies = {}
    for road, device in enumerate(("cpu", "metal")):
        tally = tallies[device] = collections.Counter()
        path = tmp_path / device
        shutil.copytree(tmp_path / "db", path)
        db = open_db(path, device=device)
        try:
            wait_for_publication()
            for (text, *families), expected in zip(SEEK_READS, host):
                gated = testing.resident_decline_counts()["gate"]
                before = route_counts()
                got = answer_of(db, f"USE demo {text}", SEEK_PARAMETERS)
                assert got.ok and got == expected, (device, text, got)
                taken = {f for f, n in counts_since(before).items() if n}
                tally.update(taken)
                now = testing.resident_decline_counts()["gate"]
                grew = {r: now[r] - gated[r] for r in now if now[r] != gated[r]}
                family = families[road]
                if family == "placed":
                    assert not taken and grew == {"backend_lacks_capability": 1}, (device, text, taken, grew)
                else:
                    assert taken == ({family} if family else set()) and not grew, (device, text, taken, grew)
            for (text, taken), expected in zip(SEEK_WRITES, host_writes):
                wait_for_publication()
                before = route_counts()
                got = answer_of(db, f"USE demo {text}")
                assert got.ok and got == expected, (device, text, got)
                if taken:
                    assert counts_since(before)["mutation"] == 1, (device, text)
            assert on_host(db, f"USE demo {WRITTEN_GRAPH}") == host_graph, device
            wait_for_publication()
            for text in CHANGED_READS:
                expected = on_host(db, f"USE demo {text}", SEEK_PARAMETERS)
                before = route_counts()
                got = answer_of(db, f"USE demo {text}", SEEK_PARAMETERS)
                assert got.ok and got == expected, (device, text, got)
                taken = {f for f, n in counts_since(before).items() if n}
                tally.update(taken)
                assert taken == {"node_pipeline"}, (device, text)
        finally:
            db.close()
    print(f"of {len(SEEK_READS) + len(CHANGED_READS)} reads, each family answered:",
          {road: str(dict(t)) for road, t in tallies.items()})


# Aggregates over an UNWIND of range(...), each with the host's answer over
# the same integers passed as a list (which unwinds row by row).
RANGE_AGGREGATE_READS = [
    ("UNWIND range(1, 3000) AS x RETURN count(x), count(*), sum(x), min(x), max(x), avg(x)", (1, 3000, 1)),
    ("UNWIND range(10, 1, -1) AS v RETURN sum(v) AS s, min(v) AS lo, max(v) AS hi", (10, 1, -1)),
    ("UNWIND range(5, 1) AS x RETURN count(x), count(*), sum(x), min(x), avg(x)", (5, 1, 1)),
    ("UNWIND range(1, 5000, 3) AS x WITH x WHERE x % 7 = 0 RETURN count(*)", (1, 5000, 3)),
    ("UNWIND range(-3000, 3000) AS x WITH x AS y WHERE y > 10 AND y % 2 = 1 RETURN sum(y) * 2 AS s", (-3000, 3000, 1)),
    ("UNWIND range(1, 2000) AS x WITH x WHERE x > 5 WITH x WHERE x < 1500 RETURN count(x) AS c, max(x) AS m",
     (1, 2000, 1)),
    # The running sum overflows; the average's does not fit a double exactly.
    ("UNWIND range(9223372036854775000, 9223372036854775807, 100) AS x RETURN sum(x)",
     (9223372036854775000, 9223372036854775807, 100)),
    ("UNWIND range(9223372036854775000, 9223372036854775807, 100) AS x RETURN avg(x), max(x)",
     (9223372036854775000, 9223372036854775807, 100)),
    ("UNWIND range(-9223372036854775807, -9223372036854775000, 300) AS x RETURN sum(x), min(x)",
     (-9223372036854775807, -9223372036854775000, 300)),
    # A filter's error and a value no predicate may be.
    ("UNWIND range(-5, 5) AS x WITH x WHERE 10 / x > 1 RETURN count(*)", (-5, 5, 1)),
    ("UNWIND range(1, 5) AS x WITH x WHERE x RETURN count(*)", (1, 5, 1)),
    ("UNWIND range(1, 3000) AS x WITH x WHERE x.k = 1 RETURN count(*)", (1, 3000, 1)),
    # Renames before the aggregate, and filters and projections of integers.
    ("UNWIND range(1, 3000) AS x WITH x AS y WITH y AS z RETURN count(z), sum(z), min(z), max(z), avg(z)",
     (1, 3000, 1)),
    ("UNWIND range(100, -100, -7) AS x WITH x AS a, x AS b RETURN min(a), max(b), count(*)", (100, -100, -7)),
    ("UNWIND range(1, 3000) AS x WITH x * 3 - 1 AS y WHERE y % 4 = 2 OR y < 10 RETURN count(*)", (1, 3000, 1)),
    ("UNWIND range(1, 3000) AS x WITH x WHERE NOT (x % 3 = 0) AND x IS NOT NULL AND -x < -5 RETURN count(*)",
     (1, 3000, 1)),
    ("UNWIND range(1, 3000) AS x WITH x WHERE x > null OR x = true RETURN count(*)", (1, 3000, 1)),
    ("UNWIND range(5, 1) AS x WITH x WHERE x > 0 RETURN count(*)", (5, 1, 1)),
    ("UNWIND range(-3000, 3000) AS x WITH x WHERE x % 7 = -3 OR x / 9 = -5 OR x % -4 = 1 RETURN count(*)",
     (-3000, 3000, 1)),
    ("UNWIND range(2147480000, 2147490000, 7) AS x WITH x WHERE x % 1000 < 50 OR x / 3 = 715827000 RETURN count(*)",
     (2147480000, 2147490000, 7)),
    ("UNWIND range(9223372036854775000, 9223372036854775807, 100) AS x WITH x WHERE x + 1000 > 0 RETURN count(*)",
     (9223372036854775000, 9223372036854775807, 100)),
    ("UNWIND range(1, 5000) AS x WITH x WHERE x < 4000 WITH x WHERE 10 % (x - 4500) = 1 RETURN count(*)",
     (1, 5000, 1)),
    # Keys computed from the value and collects, after a filter and a LIMIT.
    ("UNWIND range(-200, 200, 3) AS x RETURN x % 5 AS k, count(*) AS c, sum(x) AS s, collect(x) AS xs",
     (-200, 200, 3)),
    ("UNWIND range(1, 3000) AS x WITH x WHERE x > 1000 RETURN x / 100 AS k, min(x) AS lo, avg(x) AS a", (1, 3000, 1)),
    ("UNWIND range(50, 1, -1) AS x WITH x LIMIT 30 RETURN collect(x) AS xs, collect(DISTINCT x % 4) AS ks",
     (50, 1, -1)),
]


def test_range_aggregates_agree_with_the_unwound_list_on_every_road(tmp_path):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    listed = []
    for text, (start, end, step) in RANGE_AGGREGATE_READS:
        values = list(range(start, end + (1 if step > 0 else -1), step))
        _, _, tail = text.partition(")")
        listed.append(on_host(db, "USE demo UNWIND $xs " + tail.strip(), {"xs": values}))
    host, _ = _on_every_road(db, tmp_path / "db", [text for text, _ in RANGE_AGGREGATE_READS])
    for (text, _), got, expected in zip(RANGE_AGGREGATE_READS, host, listed):
        assert got == expected, (text, got, expected)


# At 2^24 values and one past them, where the resident families once built
# the whole range first, and then stopped: the answers of the same integers,
# on the host and the CPU road. (A database opened on the device admits fewer rows: there
# the host refuses these ranges too.)
@pytest.mark.parametrize("n", [1 << 24, (1 << 24) + 1])
def test_range_aggregates_at_the_largest_resident_range(tmp_path, n):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    reads = [
        f"UNWIND range(1, {n}) AS x RETURN count(x), count(*), sum(x), min(x), max(x), avg(x)",
        f"UNWIND range({n}, 1, -1) AS x WITH x AS y RETURN sum(y) AS s, max(y) AS m",
        f"UNWIND range(1, {n}) AS x WITH x WHERE x % 7 = 0 RETURN count(*)",
    ]
    host, tallies = compare_reads(tmp_path / "db", open_db, [f"USE demo {t}" for t in reads], roads=("cpu",), db=db)
    counts = tallies["cpu"].counts
    values = range(1, n + 1)

    def integer(v):
        return {"type": "integer", "value": str(v)}

    total = sum(values)
    assert host[0].rows == [[integer(n), integer(n), integer(total), integer(1), integer(n),
                             {"type": "float", "value": total / n}]]
    assert host[1].rows == [[integer(total), integer(n)]]
    assert host[2].rows == [[integer(len(values[6::7]))]]
    # The resident families answer every read, past the cells of a
    # segmented program too: the range streams into its aggregate.
    assert sum(counts.values()) == len(reads), counts


def test_range_bounds_of_parameters_nulls_and_a_zero_step(tmp_path):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    reads = [
        "UNWIND range($lo, $hi, $step) AS n RETURN sum(n) AS s, count(*) AS c",
        "UNWIND range($lo, $hi, $step) AS n WITH n WHERE n > $lo RETURN min(n) AS m",
        "UNWIND range(null, 3) AS x RETURN count(x) AS c, sum(x) AS s",
        "UNWIND range(1, 3, 0) AS x RETURN count(x)",
    ]
    host, _ = _on_every_road(db, tmp_path / "db", reads, {"lo": -7, "hi": 20000, "step": 3})
    def integer(n):
        return {"type": "integer", "value": str(n)}

    assert host[0].rows == [[integer(sum(range(-7, 20001, 3))), integer(len(range(-7, 20001, 3)))]]
    assert host[1].rows == [[integer(-4)]]
    assert host[2].rows == [[integer(0), integer(0)]]
    assert host[3].error[1].endswith("NumberOutOfRange: range step must not be zero"), host[3]


def test_reads_under_a_limit_keep_the_first_rows_of_the_full_read(tmp_path):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    # Chains of three nodes: the middle one has two neighbours either way.
    db.query("USE demo UNWIND range(0, 6999) AS i "
             "CREATE (:P {i: 3 * i, k: 3 * i % 7})-[:R]->(:P {i: 3 * i + 1, k: (3 * i + 1) % 7})"
             "-[:R]->(:P {i: 3 * i + 2, k: (3 * i + 2) % 7})")
    db.query("USE demo MATCH (p:P) WHERE p.k = 0 SET p:Q")
    db.query("USE demo UNWIND range(0, 9) AS i CREATE (:P:S {i: 100000 + i})")
    filters = ["NOT p:Q", "p.k = 3", "p.i >= 100000", "p.i < 0", "p:S OR p.k = 6"]
    counts = ["LIMIT 0", "LIMIT 1", "LIMIT 4096", "SKIP 4095 LIMIT 2", "SKIP 16383 LIMIT 5000", "SKIP 30000 LIMIT 5",
              "LIMIT 100000", "SKIP 3 LIMIT 4"]
    shapes = ["MATCH (p:P) WHERE {f} RETURN p.i AS i, p.k AS k",
              "MATCH (p:P) WHERE {f} RETURN p, p.k IS NULL AS z",
              "MATCH (p:P)-[:R]-(q) WHERE {f} RETURN p.i AS i, q.i AS j"]
    full = [shape.format(f=f) for shape in shapes for f in filters]
    limited = [f"{read} {c}" for read in full for c in counts]
    path = tmp_path / "db"
    host_full, whole = compare_reads(path, open_db, [f"USE demo {text}" for text in full], db=db, ordered=True)
    host_limited, paged = compare_reads(path, open_db, [f"USE demo {text}" for text in limited], ordered=True)
    print(f"of {len(full)} reads, each family answered:", {road: str(t) for road, t in whole.items()})
    print(f"of {len(limited)} reads under a count:", {road: str(t) for road, t in paged.items()})
    # A count keeps a read on the road that answers it whole.
    for road in whole:
        assert sum(paged[road].counts.values()) == len(counts) * sum(whole[road].counts.values()), road
    assert whole["cpu"].counts["node_pipeline"] == len(full)
    # The device takes the label test's disjunction with a number test too.
    assert whole["metal"].counts["node_pipeline"] == len(full)
    # The host's rows under a count are the first rows of its full read, in
    # its order, which every road gave above.
    answers = dict(zip(full + limited, host_full + host_limited))
    for read in full:
        assert answers[read].ok, (read, answers[read])
        for c in counts:
            words = c.split()
            skip = int(words[1]) if words[0] == "SKIP" else 0
            limit = int(words[-1])
            got = answers[f"{read} {c}"]
            assert got.rows == answers[read].rows[skip:skip + limit], (read, c)

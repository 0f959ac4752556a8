"""Temporal arithmetic (a temporal value plus or minus a duration, durations
added and subtracted, a duration times or divided by a number, the
durations between two values, truncations, the fields of temporal values,
maps whose values vary by row) over constants and range
and list rows answers on the Metal device exactly as the host and the CPU resident
programs do, and the device takes those reads; its errors are the host's on
every road, and what the device does not compute is answered by the host,
with the same answers."""

import pytest

from conftest import open_db
from resident_compare import (answer, assert_same, declined, host_answers_in_project, reads_on_a_road,
                              route_counts, wait_for_publication)

# Reads the device answers: month-end clamping either way, leap days, clocks
# around midnight, whole days of seconds on a date, nanosecond carries and
# borrows, scaled durations and per-row multipliers from a range.
DEVICE = [
    "RETURN date({year: 2024, month: 1, day: 31}) + duration({months: 1}) AS clamp, "
    "date({year: 2023, month: 3, day: 31}) - duration({months: 1}) AS back",
    "RETURN duration({days: 1}) + date({year: 2024, month: 2, day: 28}) AS flipped, "
    "date({year: 2024, month: 3, day: 1}) + duration({hours: 47, nanoseconds: 5}) AS whole_days, "
    "date({year: 2024, month: 3, day: 1}) - duration({hours: 47}) AS truncated_back",
    "RETURN localtime({hour: 23, minute: 30}) + duration({minutes: 45, nanoseconds: 7}) AS wrap, "
    "time({hour: 0, minute: 15}) - duration({days: 3, hours: 1}) AS before_midnight",
    "RETURN localdatetime({year: 2024, month: 1, day: 31, hour: 23}) + duration({months: 1, days: 1, hours: 2}) AS ldt, "
    "localdatetime({year: 2024, month: 3, day: 1, nanosecond: 5}) - duration({seconds: 1, nanoseconds: 9}) AS borrow",
    "RETURN duration({days: 3, hours: 5}) + duration({months: 2, nanoseconds: 999999999}) AS sum, "
    "duration({seconds: 1}) - duration({nanoseconds: 1}) AS less, "
    "duration({months: 1, hours: -3}) - duration({months: 5, nanoseconds: 3}) AS negative",
    "RETURN duration({days: 1, nanoseconds: 600000000}) * 3 AS tripled, "
    "2 * duration({months: 1, seconds: -7, nanoseconds: 999999999}) AS doubled, "
    "duration({hours: 1, nanoseconds: 1}) * -3000000007 AS large_negative",
    "RETURN date({year: 2024, month: 1, day: 31}) + duration({months: 1}) + duration({months: 1}) AS twice, "
    "date({year: 2024}) + null AS nothing",
    "UNWIND range(1, 400) AS i RETURN date({year: 2000, month: 1, day: 31}) + duration({months: 1}) * i AS monthly",
    "UNWIND range(0, 100, 7) AS i "
    "RETURN localdatetime({year: 2024, month: 2, day: 29, hour: 12}) - duration({days: 1, seconds: 1}) * i AS back, "
    "i * duration({nanoseconds: 333333333}) AS thirds",
    "UNWIND range(5, 1) AS i RETURN date({year: 2024}) + duration({days: 1}) * i AS none",
    "RETURN duration({days: 1}) / 2 AS half, duration({months: 3, seconds: 1}) / -7 AS seventh, "
    "duration({days: 1}) * 1.5 AS float, 0.1 * duration({months: 1, nanoseconds: 999999999}) AS tenth",
    "UNWIND range(1, 50) AS i RETURN duration({years: 1, nanoseconds: 5}) / i AS shares, "
    "duration({hours: 1}) / 3.3e-7 AS many",
    "UNWIND $factors AS x RETURN duration({days: 1, nanoseconds: 1}) * x AS scaled, duration({months: 7}) / x AS split",
    "RETURN date('2024-01-31') + duration('P1M') AS texts, duration('-P0.5MT1S') * 3 AS fraction_of_a_month",
    "UNWIND range(1, 3) AS i RETURN localtime('23:59') + duration('PT1M0.5S') * i AS wrap",
    "RETURN datetime('2024-01-31T23:30+05:30') + duration('P1M') AS fixed, "
    "datetime('2024-10-27T01:30[Europe/Berlin]') + duration('PT1H') AS named, "
    "duration('-PT0.5S') + datetime('2024-06-01T12:00Z') AS utc",
    "RETURN datetime('2024-01-31T12:00[Europe/Berlin]') + duration('P1M') AS month_end, "
    "datetime('2024-10-27T02:30+01:00[Europe/Berlin]') - duration('P1DT1H') AS out_of_the_overlap, "
    "datetime('2024-03-30T02:30[Europe/Berlin]') + duration('PT24H') AS past_the_gap",
    "UNWIND range(0, 40) AS i RETURN datetime('2024-03-01T12:30[Europe/Berlin]') + duration({days: 1}) * i "
    "- duration('PT1H') * i AS daily",
    "UNWIND range(0, 60, 3) AS i "
    "RETURN duration.between(date('2024-01-31') + duration({days: 1}) * i, date('2024-03-31')) AS between, "
    "duration.inMonths(localdatetime('2024-01-31T12:00') + duration({days: 1}) * i, "
    "localdatetime('2024-02-29T11:00')) AS months, "
    "duration.inDays(datetime('2024-03-30T12:00[Europe/Berlin]') + duration({hours: 1}) * i, "
    "datetime('2024-04-01T12:00Z')) AS days, "
    "duration.inSeconds(time('12:00+01:00') + duration({minutes: 7}) * i, time('12:00-01:00')) AS seconds",
    # Instants in the autumn overlap hour: moved by no months or days they
    # keep their instants, so the durations count the time between them.
    "UNWIND range(0, 2) AS i "
    "RETURN duration.between(datetime('2024-10-27T02:30+02:00[Europe/Berlin]') + duration({minutes: 20}) * i, "
    "datetime('2024-10-27T02:30+01:00[Europe/Berlin]')) AS in_the_overlap, "
    "duration.between(datetime('2024-10-27T02:30+01:00[Europe/Berlin]'), "
    "datetime('2024-10-28T02:30+01:00[Europe/Berlin]') + duration({months: 1}) * i) AS from_the_overlap, "
    "duration.between(datetime('2024-10-27T02:30+01:00[Europe/Berlin]') + duration({minutes: 30}) * i, "
    "localdatetime('2024-10-27T04:00')) AS to_a_wall_clock",
    "UNWIND range(0, 13) AS i "
    "RETURN date.truncate('quarter', date('2024-01-31') + duration({months: 1}) * i) AS quarter, "
    "datetime.truncate('day', datetime('2024-03-30T12:00[Europe/Berlin]') + duration({hours: 7}) * i) AS day, "
    "localdatetime.truncate('weekYear', localdatetime('2020-12-27T23:59:59.999999999') + duration({days: 1}) * i) "
    "AS week_year, time.truncate('hour', time('23:59+05:45') + duration({minutes: 13}) * i) AS hour, "
    "datetime.truncate('month', date('2024-02-29') + duration({days: 1}) * i) AS in_utc",
    "UNWIND range(0, 9) AS i RETURN date.truncate('day', date('2020-12-28') + duration({days: 1}) * i).week AS week, "
    "localdatetime.truncate('second', localdatetime('2024-12-30T23:59:59.5') + duration({days: 1}) * i).weekYear "
    "AS week_year, (datetime('2024-10-27T01:30+02:00[Europe/Berlin]') + duration({minutes: 30}) * i).offsetSeconds "
    "AS offset, "
    "time.truncate('minute', time('12:00-08:30') + duration({hours: 1}) * i).hour AS hour, "
    "datetime.truncate('millisecond', datetime('1969-12-31T23:59:59.999Z') + duration({milliseconds: 1}) * i)"
    ".epochMillis AS millis",
    "UNWIND range(1, 12) AS m RETURN date.truncate('quarter', date({year: 2024, month: m, day: 28})) AS quarter, "
    "duration({days: m, hours: m, nanoseconds: -1}) AS d, localtime({hour: m, minute: m}) AS clock, "
    "date({year: 2020, week: m, dayOfWeek: 7}) AS sunday",
]
# Reads whose errors are the same on every road: ranges left, 64-bit
# components overflowed, wall clocks moved or truncated into a zone's
# overlap or gap, a clock with no days to count, a unit a date has not.
ERRORS = [
    "RETURN localdatetime({year: 262142, month: 12, day: 31, hour: 23}) + duration({hours: 1}) AS past_end",
    "RETURN duration({months: 9223372036854775807}) + duration({months: 1}) AS months_overflow",
    "RETURN duration({days: 4611686018427387904}) * 2 AS days_overflow",
    "UNWIND range(1, 3) AS i RETURN duration({seconds: 4611686018427387904}) * i AS late_overflow",
    "RETURN date({year: 262142, month: 12}) + duration({months: 12000000000000}) AS years_out",
    "RETURN duration({days: 1}) / 0 AS by_zero",
    "UNWIND range(-2, 2) AS i RETURN duration({days: 1}) / i AS by_zero_row",
    "RETURN duration({seconds: 1}) * 1e19 AS float_overflow",
    "RETURN date('2024-01-31') + duration('P1M1M') AS repeated_unit",
    "RETURN duration('PT9223372036854775807S') + duration('PT1S') AS text_overflow",
    "RETURN datetime('2024-10-26T02:30[Europe/Berlin]') + duration('P1D') AS into_the_overlap",
    "UNWIND range(0, 3) AS i RETURN datetime('2024-03-28T02:30[Europe/Berlin]') + duration({days: 1}) * i AS gap",
    "UNWIND range(0, 3) AS i RETURN duration.inDays(localtime('11:00'), localtime('12:00') + duration({hours: i})) "
    "AS no_days",
    "UNWIND range(0, 3) AS i RETURN datetime.truncate('hour', datetime('2024-10-27T01:30+02:00[Europe/Berlin]') "
    "+ duration({hours: 1}) * i) AS repeated_hour",
    "UNWIND range(0, 3) AS i RETURN date.truncate('hour', date('2024-01-01') + duration({days: i})) AS no_clock",
    "UNWIND range(0, 3) AS i RETURN date.truncate('day', date('2024-01-01') + duration({days: i})).hour AS no_hour",
    "UNWIND range(1, 3) AS m RETURN date({year: 2023, month: 2, day: 27 + m}) AS past_february",
]
# Reads the host answers on the device road: zones of maps, a duration text
# whose seconds leave 64 bits before the sign is applied, a wall clock past the zone
# table's years, a clock against a date, combinations no operator takes, and
# list items of two types (the CPU road's program fails on the integer, so
# the host answers there too).
HOST = [
    "RETURN datetime({year: 2024, month: 1, day: 31, timezone: 'Europe/Berlin'}) + duration({months: 1}) AS zoned",
    "RETURN date('2024-01-31') + duration('-PT9223372036854775808S') AS wide_text",
    "UNWIND range(0, 2) AS i RETURN datetime('2200-12-29T12:00[Europe/Berlin]') + duration({days: 1}) * i AS late",
    "UNWIND range(0, 3) AS i RETURN duration.inDays(date('2024-01-01'), localtime('12:00')) AS clock_and_date",
    "UNWIND range(0, 3) AS i RETURN duration.between(date('2024-01-01'), date('2024-01-01') + duration({days: i}))"
    ".days AS field_of_a_duration",
    "UNWIND range(1, 3) AS m RETURN datetime({year: 2024, month: m, day: 1, timezone: 'Europe/Berlin'}) AS zoned_map",
    "UNWIND $factors AS x RETURN duration({days: x}) AS fractional_days",
    "RETURN date({year: 2024}) + 1 AS no_operator",
    "UNWIND $mixed AS x RETURN duration({days: 1}) * x AS mixed_items",
]


PARAMETERS = {"factors": [1.5, -0.25, None, 1e-9], "mixed": [2.5, 3]}

# Nodes whose temporal, duration and number properties the scans read: a
# property each node may lack, one value type a property, a second label
# on one node, a property of mixed types and a Boolean one.
EVENTS = (
    "CREATE (:Event {name: 'leap', on: date('2024-02-29'), took: duration('P1M2DT3H0.5S'), "
    "at: localdatetime('2024-01-31T23:00'), clock: localtime('23:30'), zt: time('10:00+02:00'), n: 3, f: 0.5, "
    "flag: true, mix: 1}), "
    "(:Event:Late {name: 'late', on: date('2023-03-31'), took: duration('-PT25H'), at: localdatetime('2024-03-01'), "
    "clock: localtime('00:15'), zt: time('23:59:59.999999999-05:00'), n: -7, f: -0.25, mix: 'one'}), "
    "(:Event {name: 'bare'}), "
    "(:Other {on: date('2000-01-01'), took: duration('P1D')})"
)
# One scan: the CPU road's programs answer these; a device database answers
# a plain label scan on the host (its faster road for them), with the same
# answers. Every property type the kernels gather, nulls, two labels.
SCANS = [
    "MATCH (e:Event) RETURN e.on + duration({months: 1}) AS later, e.took * 2 AS twice, e.on - e.took AS before",
    "MATCH (e:Event) RETURN e.at - e.took AS back, e.clock + duration({hours: 5}) AS wrap, e.zt + e.took AS zoned",
    "MATCH (e:Event) RETURN e.took / e.n AS split, e.took * e.f AS scaled, e.n * e.took AS times",
    "MATCH (e:Event:Late) RETURN e.on + e.took AS moved",
]
# Two scans, which every resident road takes: the product left-major.
PAIRS = [
    "MATCH (a:Event), (b:Other) RETURN a.on + b.took AS moved, a.took + b.took AS summed, a.at - b.took AS back",
    "MATCH (a:Event:Late), (b:Event) RETURN a.took * b.n AS scaled, b.clock + a.took AS wrap, "
    "a.zt - b.took AS zoned, b.took * a.f AS by_float, b.nothing + a.took AS absent",
    "MATCH (a:Event), (b:Event) RETURN b.took / a.n AS split, a.on + b.took - b.took AS there_and_back",
]
# Errors that are the host's on every road: a value of another type (a
# Boolean read as a duration), a calendar left, a duration overflowed.
SCAN_ERRORS = [
    "MATCH (e:Event) RETURN e.flag + duration({days: 1}) AS wrong",
    "MATCH (a:Event), (b:Other) RETURN a.flag + b.took AS wrong",
    "MATCH (a:Event), (b:Other) RETURN a.on + b.took * 12000000000000 AS out",
    "MATCH (a:Event), (b:Other) RETURN b.took * 4611686018427387904 * 4 AS over",
]
# The host answers a property of mixed types on the device road, and a
# label no node carries on every road.
SCAN_HOST = [
    "MATCH (e:Event) RETURN e.mix + duration({days: 1}) AS mixed",
    "MATCH (a:Event), (b:Other) RETURN a.mix + b.took AS mixed",
    "MATCH (a:Other), (b:Missing) RETURN a.took + b.took AS none",
]


@pytest.fixture(scope="module")
def host_answers(tmp_path_factory):
    return host_answers_in_project(tmp_path_factory.mktemp("host") / "db", open_db, DEVICE + ERRORS + HOST, PARAMETERS)


@pytest.mark.parametrize("device", ["cpu", "metal"])
def test_temporal_arithmetic_answers_as_the_host_on_each_road(tmp_path, host_answers, device):
    taken = reads_on_a_road(tmp_path / "db", open_db, device, host_answers, "temporal_arithmetic", DEVICE, ERRORS, HOST,
                            PARAMETERS)
    print(f"{device}: temporal arithmetic statements the resident route answered:", taken)
    assert taken == len(DEVICE), taken


def _scan_answer(db, text):
    # No ORDER BY: the rows compare as a multiset.
    return answer(db, f"USE demo {text}", ordered=False)


@pytest.mark.parametrize("device", ["cpu", "metal"])
def test_temporal_arithmetic_over_scanned_properties_answers_as_the_host(tmp_path, device):
    db = open_db(tmp_path / "db", device=device)
    try:
        db.query("CREATE PROJECT demo")
        db.query(f"USE demo {EVENTS}")
        db.close()
        # Reopened: the image holds the nodes the scans read.
        db = open_db(tmp_path / "db", device=device)
        wait_for_publication()
        got, taken = {}, {}
        for group in (SCANS, PAIRS):
            before = route_counts()
            for text in group:
                got[text] = _scan_answer(db, text)
                assert got[text].ok, (text, got[text])
            taken[len(taken)] = route_counts()["temporal_arithmetic"] - before["temporal_arithmetic"]
        for text in SCAN_ERRORS + SCAN_HOST:
            got[text] = _scan_answer(db, text)
        # The host's answers last: a plan the host ran first would be the
        # plan the resident runs found cached.
        with declined():
            for text, answered in got.items():
                assert_same(_scan_answer(db, text), answered, text, device)
    finally:
        db.close()
    for text in SCAN_ERRORS:
        assert not got[text].ok, text
    print(f"{device}: scanned temporal arithmetic statements the resident route answered (one scan, two):", taken)
    assert taken == {0: len(SCANS), 1: len(PAIRS)}, taken


# Texts held in properties, converted per row (on the device by its text
# kernel) and moved by durations. Each read names the roads whose resident
# programs answer it; elsewhere the host answers, alike.
TEXTS = ("CREATE (:Event {on: '2024-02-29', clock: '23:59:59.999999999', zt: '12:34+01', at: '2024-06-01T12:00', "
         "zone: '2024-06-01T12:00[Europe/Berlin]', stamp: '2024-06-01T12:00+05:30', n: 3, bad: '2024-02-30', "
         "span: 'P1M2DT3.5S', wide: '-PT9223372036854775808S', fixed: '2024-01-31T23:30+05:30', "
         "when: datetime('2024-01-31T12:00[Europe/Berlin]')}), "
         "(:Event {on: '-0044-03-15', clock: '00:00', zt: '10:00Z', at: '1999-12-31T23:59:59.5', "
         "zone: '2024-10-27T02:30+01:00[Europe/Berlin]', stamp: '2024-06-01T12:00-00:00', bad: '2024-01-01', "
         "span: '-P0.5MT-25H', wide: 'P1D', fixed: '2024-02-29T00:15-08:00', "
         "when: datetime('2024-06-01T12:00+05:30')}), "
         "(:Event {zone: '2024-06-01T12:00Z', stamp: '2024-06-01T12:00[UTC]', span: 'PT0S'}), "
         "(:Event {name: 'none'}), (:Shift {took: duration('P1M2DT3H')}), (:Shift {took: duration('-PT25H')})")
EVERY_ROAD = ("cpu", "metal")
TEXT_READS = [
    ("MATCH (e:Event), (s:Shift) RETURN date(e.on) + s.took AS d, localtime(e.clock) AS c, time(e.zt) AS z, "
     "localdatetime(e.at) AS l", EVERY_ROAD),
    ("MATCH (e:Event), (s:Shift) WITH e.on AS t, s.took AS k RETURN date(t) + k AS d, localdatetime(t) - k AS l",
     EVERY_ROAD),
    ("MATCH (e:Event), (s:Shift) RETURN localdatetime(e.on) AS midnight, time(e.clock) - s.took AS clock, "
     "localtime(e.clock) AS bare", EVERY_ROAD),
    ("MATCH (e:Event) RETURN date(e.on) AS d, localtime(e.clock) AS c", EVERY_ROAD),
    ("MATCH (e:Event) WITH e.at AS t RETURN localdatetime(t) AS l", EVERY_ROAD),
    ("MATCH (e:Event) RETURN datetime(e.zone) AS z, datetime(e.stamp) AS s",
     EVERY_ROAD),
    ("MATCH (e:Event), (s:Shift) WITH e.stamp AS t, e.on AS o, s.took AS k RETURN datetime(t) AS s, date(o) + k AS d",
     EVERY_ROAD),
    ("MATCH (e:Event), (s:Shift) RETURN datetime(e.zone) + s.took AS z", EVERY_ROAD),
    ("MATCH (e:Event), (s:Shift) RETURN duration.between(datetime(e.zone), datetime(e.stamp)) AS b, "
     "duration.inDays(date(e.on), datetime(e.fixed) + s.took) AS d", EVERY_ROAD),
    ("MATCH (e:Event) RETURN datetime(e.zone) + duration('PT36H') AS later, "
     "datetime(e.stamp) - duration('PT0.5S') AS earlier", EVERY_ROAD),
    ("MATCH (e:Event), (s:Shift) RETURN datetime(e.fixed) + s.took AS later, s.took + datetime(e.fixed) AS flipped, "
     "datetime(e.fixed) - s.took AS earlier", EVERY_ROAD),
    ("MATCH (e:Event), (s:Shift) RETURN duration(e.span) + s.took AS d, date(e.on) + duration(e.span) AS moved",
     EVERY_ROAD),
    ("MATCH (e:Event) WITH e.span AS t RETURN duration(t) * 2 AS twice, duration(t) / 3 AS third", EVERY_ROAD),
    ("MATCH (e:Event) RETURN date(datetime(e.zone)) AS d, localtime(datetime(e.stamp)) AS c, "
     "datetime(localdatetime(e.at)) AS u, time(datetime(e.fixed)) AS t",
     EVERY_ROAD),
    ("MATCH (e:Event), (s:Shift) RETURN e.when + s.took AS later, duration.between(e.when, datetime(e.zone)) AS b, "
     "date.truncate('month', e.when) AS m", EVERY_ROAD),
    # Billionths of seconds past 64 bits: the device leaves the text to the host.
    ("MATCH (e:Event) RETURN duration(e.wide) AS w", ("cpu",)),
]
# The host's errors on every road: a text the host refuses, a text of
# another kind, a value of another type, a date taken as a local datetime.
TEXT_ERRORS = [
    "MATCH (e:Event), (s:Shift) RETURN date(e.bad) + s.took AS d",
    "MATCH (e:Event), (s:Shift) RETURN date(e.at) AS d, s.took AS k",
    "MATCH (e:Event), (s:Shift) RETURN localtime(e.n) AS t, s.took AS k",
    "MATCH (e:Event), (s:Shift) RETURN localtime(e.zt) AS t, s.took AS k",
    "MATCH (e:Event), (s:Shift) RETURN datetime(e.at) AS z, s.took AS k",
    "MATCH (e:Event), (s:Shift) RETURN duration(e.on) + s.took AS d",
    "MATCH (e:Event), (s:Shift) RETURN date(e.on) + duration(e.bad) AS d",
    "MATCH (e:Event) RETURN localdatetime(date(e.on)) AS midnight, datetime(e.zone) AS z",
]


@pytest.mark.parametrize("device", ["cpu", "metal"])
def test_text_properties_convert_as_the_host_on_each_road(tmp_path, device):
    db = open_db(tmp_path / "db", device=device)
    try:
        db.query("CREATE PROJECT demo")
        db.query(f"USE demo {TEXTS}")
        db.close()
        db = open_db(tmp_path / "db", device=device)
        wait_for_publication()
        got, taken = {}, {}
        for text, _ in TEXT_READS:
            before = route_counts()["temporal_arithmetic"]
            got[text] = _scan_answer(db, text)
            assert got[text].ok, (text, got[text])
            taken[text] = route_counts()["temporal_arithmetic"] - before
        for text in TEXT_ERRORS:
            got[text] = _scan_answer(db, text)
            assert not got[text].ok, text
        with declined():
            for text, answered in got.items():
                assert_same(_scan_answer(db, text), answered, text, device)
    finally:
        db.close()
    assert taken == {text: int(device in roads) for text, roads in TEXT_READS}, taken

"""Temporal constructors from maps of components, datetimes in named zones
included, answer on the Metal device exactly as the host and the CPU resident
programs do, and the device takes them; temporal texts and the programs the device does not compute are
answered by the host, with the same answers."""

import pytest

from conftest import open_db
from resident_compare import host_answers_in_project, reads_on_a_road

PARAMETERS = {"y": 2024, "m": 2}

# Reads the device answers.
MAPS = [
    "RETURN date({year: 2024, month: 2, day: 29}) AS leap, date({year: 1900, month: 3}) AS march",
    "RETURN date({year: 2020, week: 53, dayOfWeek: 7}) AS w, date({year: 2021, ordinalDay: 365}) AS o",
    "RETURN date({year: 2024, quarter: 3, dayOfQuarter: 92}) AS q, date({year: -44, month: 3, day: 15}) AS bc",
    "RETURN localtime({hour: 23, minute: 59, second: 59, nanosecond: 999999999}) AS t, "
    "localtime({hour: 1, millisecond: 2, microsecond: 3, nanosecond: 4}) AS sub",
    "RETURN time({hour: 10, minute: 30}) AS t, localdatetime({year: 2024, month: 12, day: 31, hour: 23}) AS ldt",
    "RETURN datetime({year: 1969, month: 12, day: 31, hour: 23, minute: 59, second: 59}) AS dt",
    "RETURN date({year: $y, month: $m, day: 1}) AS from_parameters",
    "RETURN duration({days: 3, hours: -5, nanoseconds: 1500000000}) AS d, duration({years: 1, weeks: 2}) AS w",
    "RETURN date.truncate('month', date({year: 2024, month: 5, day: 17})) AS t",
    "RETURN localdatetime.truncate('hour', localdatetime({year: 2024, month: 5, day: 17, hour: 9, minute: 41}), "
    "{minute: 5}) AS ldt, date.truncate('weekYear', date({year: 2021, month: 1, day: 2})) AS wy",
    "RETURN duration({months: 14, days: -3, hours: 5, nanoseconds: -7}).months AS mo, "
    "duration({days: 2, hours: 3, nanoseconds: -7}).seconds AS s, "
    "duration({seconds: 1, nanoseconds: -7}).nanosecondsOfSecond AS ns, duration({weeks: 2}).days AS d",
]
# Reads whose errors are the same on every road.
ERRORS = [
    "RETURN date({year: 2023, month: 2, day: 29}) AS not_leap",
    "RETURN date({year: 2021, week: 53}) AS no_week",
    "RETURN localtime({hour: 24}) AS past_midnight",
    "RETURN date({year: 2024, hour: 1}) AS clock_in_date",
    "RETURN date({year: 2024, month: 1.5}) AS fraction",
    "RETURN duration({day: 1}) AS not_a_duration_field",
    "RETURN date.truncate('hour', date({year: 2024})) AS clock_unit",
]
# Reads the host answers on the device road: texts, zones, truncation.
HOST = [
    "RETURN date('2024-01-15') AS d",
    "RETURN datetime({year: 2024, month: 3, day: 31, hour: 2, minute: 30, timezone: 'Europe/Berlin'}) AS gap",
    "RETURN duration({hours: 1.5}) AS fractional",
]


@pytest.fixture(scope="module")
def host_answers(tmp_path_factory):
    return host_answers_in_project(tmp_path_factory.mktemp("host") / "db", open_db, MAPS + ERRORS + HOST, PARAMETERS)


@pytest.mark.parametrize("device", ["cpu", "metal"])
def test_temporal_maps_answer_as_the_host_on_each_road(tmp_path, host_answers, device):
    taken = reads_on_a_road(tmp_path / "db", open_db, device, host_answers, "temporal_values", MAPS, ERRORS, HOST,
                            PARAMETERS)
    print(f"{device}: temporal map statements the resident route answered:", taken)
    assert taken == len(MAPS), taken


ZONE_PARAMETERS = {"zone": "America/New_York", "y": 2024}

# Datetimes in named zones the device answers: summer and winter offsets,
# the seconds either side of a change, zones with odd offsets, a zone from a
# parameter, and several zones in one statement.
ZONES = [
    "RETURN datetime({year: 2024, month: 6, day: 1, hour: 12, timezone: 'Europe/Berlin'}) AS summer, "
    "datetime({year: 2024, month: 1, day: 15, hour: 12, timezone: 'Europe/Berlin'}) AS winter",
    "RETURN datetime({year: 2024, month: 3, day: 31, hour: 1, minute: 59, second: 59, timezone: 'Europe/Berlin'}) "
    "AS before_gap, datetime({year: 2024, month: 3, day: 31, hour: 3, timezone: 'Europe/Berlin'}) AS after_gap",
    "RETURN datetime({year: 2024, month: 11, day: 3, hour: 0, minute: 59, timezone: $zone}) AS before, "
    "datetime({year: $y, month: 11, day: 3, hour: 2, timezone: $zone}) AS after",
    "RETURN datetime({year: 1950, month: 7, day: 4, timezone: 'Asia/Kathmandu'}) AS k, "
    "datetime({year: 2100, month: 12, day: 31, hour: 23, minute: 59, nanosecond: 5, timezone: 'Pacific/Chatham'}) "
    "AS c, datetime({year: 1900, week: 1, timezone: 'Australia/Lord_Howe'}) AS w",
    "RETURN datetime({year: 2024, month: 6, day: 1, timezone: 'Asia/Tokyo'}) AS a, "
    "datetime({year: 2024, month: 6, day: 1, timezone: 'Asia/Tokyo'}) AS b, "
    "datetime({year: 2024, timezone: 'Africa/Casablanca'}) AS c",
]
# Wall clocks no instant or more than one instant has, unknown or misspelt
# zones: the same errors on every road.
ZONE_ERRORS = [
    "RETURN datetime({year: 2024, month: 3, day: 31, hour: 2, minute: 30, timezone: 'Europe/Berlin'}) AS gap",
    "RETURN datetime({year: 2024, month: 10, day: 27, hour: 2, minute: 30, timezone: 'Europe/Berlin'}) AS overlap",
    "RETURN datetime({year: 2024, timezone: 'Mars/Olympus'}) AS unknown",
    "RETURN datetime({year: 2024, timezone: 'europe/berlin'}) AS case_matters",
    "RETURN datetime({month: 2, timezone: 'Europe/Berlin'}) AS no_year",
]
# Named zones the host answers on the device road: wall clocks the table
# does not place, fixed offsets.
ZONE_HOST = [
    "RETURN datetime({year: 1700, month: 6, day: 1, timezone: 'Europe/Berlin'}) AS early",
    "RETURN datetime({year: 2200, month: 12, day: 31, hour: 23, timezone: 'America/Santiago'}) AS late",
    "RETURN datetime({year: 2024, month: 6, day: 1, timezone: '+02:00'}) AS fixed",
]


@pytest.fixture(scope="module")
def zone_host_answers(tmp_path_factory):
    return host_answers_in_project(
        tmp_path_factory.mktemp("zone_host") / "db", open_db, ZONES + ZONE_ERRORS + ZONE_HOST, ZONE_PARAMETERS
    )


@pytest.mark.parametrize("device", ["cpu", "metal"])
def test_named_zone_datetimes_answer_as_the_host_on_each_road(tmp_path, zone_host_answers, device):
    taken = reads_on_a_road(tmp_path / "db", open_db, device, zone_host_answers, "temporal_values", ZONES, ZONE_ERRORS,
                            ZONE_HOST, ZONE_PARAMETERS)
    print(f"{device}: named-zone statements the resident route answered:", taken)
    assert taken == len(ZONES), taken


# Durations between values and their fields, which the device answers.
BETWEEN = [
    "RETURN duration.between(date({year: 2024, month: 1, day: 31}), date({year: 2024, month: 3, day: 1})) AS d",
    "RETURN duration.between(localdatetime({year: 2024, month: 3, day: 31, hour: 23}), "
    "localdatetime({year: 2023, month: 2, day: 28, hour: 1, nanosecond: 5})) AS back",
    "RETURN duration.inMonths(date({year: 1900, month: 2, day: 28}), datetime({year: 2024, month: 2, day: 29})) AS m, "
    "duration.inDays(datetime({year: 2024, hour: 12}), datetime({year: 2025, hour: 11})) AS d, "
    "duration.inSeconds(localtime({hour: 23}), localtime({hour: 1, nanosecond: 1})) AS s",
    "RETURN duration.between(time({hour: 1}), localtime({hour: 3, minute: 30})) AS t, "
    "duration.between(date({year: $y, month: 1, day: 31}), localdatetime({year: $y, month: 2, day: 29, hour: 1})) AS x",
    "RETURN duration.between(date({year: 2024, month: 1, day: 31}), date({year: 2024, month: 3, day: 1})).days AS days, "
    "duration.inSeconds(localdatetime({year: 2024}), localdatetime({year: 2024, day: 2, nanosecond: 7})).seconds AS s, "
    "duration.between(localtime({hour: 1}), localtime({nanosecond: 3})).nanosecondsOfSecond AS ns",
    "RETURN duration.between(datetime({year: 2024, month: 3, day: 30, hour: 12, timezone: 'Europe/Berlin'}), "
    "datetime({year: 2024, month: 3, day: 31, hour: 12, timezone: 'Europe/Berlin'})) AS across_the_gap, "
    "duration.inSeconds(date({year: 2024, month: 10, day: 27}), "
    "datetime({year: 2024, month: 10, day: 27, hour: 12, timezone: 'Europe/Berlin'})) AS across_the_overlap",
    # Instants in the overlap hour keep their instants under no months or days.
    "RETURN duration.between(datetime('2024-10-27T02:30+02:00[Europe/Berlin]'), "
    "datetime('2024-10-27T02:30+01:00[Europe/Berlin]')) AS in_the_overlap, "
    "duration.between(datetime('2024-10-27T02:30+01:00[Europe/Berlin]'), "
    "datetime('2024-10-28T02:30+01:00[Europe/Berlin]')) AS from_the_overlap",
]
BETWEEN_ERRORS = [
    "RETURN duration.inDays(localtime({hour: 1}), localtime({hour: 2})) AS no_date",
    "RETURN duration.between(datetime({year: 2024, month: 1, day: 31, hour: 2, minute: 30, "
    "timezone: 'Europe/Berlin'}), datetime({year: 2024, month: 4, day: 1, timezone: 'Europe/Berlin'})) "
    "AS moved_into_the_gap",
]
# Durations the host answers on the device road: a clock against a date, an
# instant the zone table does not hold read in a named zone.
BETWEEN_HOST = [
    "RETURN duration.between(localtime({hour: 1}), date({year: 2024})) AS clock_and_date",
    "RETURN duration.between(datetime({year: 2024, timezone: 'Asia/Tokyo'}), datetime({year: 9999})) AS far",
]


@pytest.fixture(scope="module")
def between_host_answers(tmp_path_factory):
    return host_answers_in_project(
        tmp_path_factory.mktemp("between_host") / "db", open_db, BETWEEN + BETWEEN_ERRORS + BETWEEN_HOST, PARAMETERS
    )


@pytest.mark.parametrize("device", ["cpu", "metal"])
def test_durations_between_answer_as_the_host_on_each_road(tmp_path, between_host_answers, device):
    taken = reads_on_a_road(tmp_path / "db", open_db, device, between_host_answers, "temporal_values", BETWEEN, BETWEEN_ERRORS,
                            BETWEEN_HOST, PARAMETERS)
    print(f"{device}: duration statements the resident route answered:", taken)
    assert taken == len(BETWEEN), taken


# Comparisons of temporal values, which the device answers: each kind's key
# (a time's instant, then its offset; one instant in two named zones by
# their names), values of two kinds, durations ordered and equal.
COMPARISONS = [
    "RETURN localtime('12:00') < localtime('13:00') AS earlier, time('12:00+01:00') > time('11:00Z') AS later, "
    "time('12:00+01:00') = time('11:00Z') AS same_instant",
    "RETURN date('2024-02-29') <= date({year: 2024, month: 2, day: 29}) AS at_most, "
    "date('2024-02-29') < localdatetime('2024-03-01T00:00') AS two_kinds, date('2024-02-29') <> localtime('12:00') AS differ",
    "RETURN datetime('2024-10-27T02:30+01:00[Europe/Berlin]') > datetime('2024-10-27T02:30+02:00[Europe/Berlin]') "
    "AS second_of_the_overlap, datetime('2024-10-27T02:30+01:00[Europe/Berlin]') < "
    "datetime('2024-10-27T01:30+00:00[Europe/London]') AS by_the_zone, "
    "localdatetime('2024-01-01T00:00:00.000000001') >= localdatetime('2024-01-01T00:00') AS nanoseconds",
    "RETURN duration('P1D') = duration('P1D') AS equal, duration('P1D') < duration('PT25H') AS no_order, "
    "duration.between(date('2024-01-31'), date('2024-03-01')) = duration('P1M1D') AS between_equal, "
    "date(null) < date('2024-01-01') AS with_null",
]
# The host's on the device road: one instant at a fixed offset and in a
# named zone, whose zone texts the device does not compare.
COMPARISON_HOST = [
    "RETURN datetime('2024-06-01T12:00+02:00') = datetime('2024-06-01T12:00+02:00[Europe/Berlin]') AS texts",
]


@pytest.fixture(scope="module")
def comparison_host_answers(tmp_path_factory):
    return host_answers_in_project(
        tmp_path_factory.mktemp("comparison_host") / "db", open_db, COMPARISONS + COMPARISON_HOST, PARAMETERS
    )


@pytest.mark.parametrize("device", ["cpu", "metal"])
def test_comparisons_answer_as_the_host_on_each_road(tmp_path, comparison_host_answers, device):
    taken = reads_on_a_road(tmp_path / "db", open_db, device, comparison_host_answers, "temporal_values", COMPARISONS,
                            (), COMPARISON_HOST, PARAMETERS)
    print(f"{device}: comparison statements the resident route answered:", taken)
    assert taken == len(COMPARISONS), taken


TEXT_PARAMETERS = {"day": "2024-02-29"}

# toString of every temporal kind, which the device writes: years before 0,
# at 0 and past 9999, fractions of each width, offsets with seconds, named
# zones either side of a change, durations of each sign.
TO_STRING = [
    "RETURN toString(date('-0044-03-15')) AS bc, toString(date('+12345-06-07')) AS far, "
    "toString(date({year: 0, month: 3})) AS zero",
    "RETURN toString(localtime('12:00:00.5')) AS half, toString(localtime('23:59:59.999999999')) AS nine, "
    "toString(time('12:00-01:01:01')) AS odd_offset, toString(time('00:00:00.000001Z')) AS micro",
    "RETURN toString(localdatetime('2024-02-29T12:00:00.000001')) AS ldt, "
    "toString(datetime('1969-12-31T23:59:59.5Z')) AS utc, toString(datetime('2024-06-01T12:00+05:45')) AS fixed",
    "RETURN toString(datetime('2024-10-27T02:30+01:00[Europe/Berlin]')) AS second_pass, "
    "toString(datetime({year: 2024, month: 3, day: 31, hour: 3, timezone: 'Europe/Berlin'})) AS after_gap, "
    "toString(datetime({year: 1900, timezone: 'Europe/Amsterdam'})) AS local_mean_time",
    "RETURN toString(duration('P1Y2M3DT1H1M1.5S')) AS d, toString(duration('PT-90S')) AS negative, "
    "toString(duration('PT0S')) AS zero, toString(duration({days: -3, nanoseconds: -7})) AS borrowed",
    "RETURN duration.between(date($day), date('2024-03-01')).days AS days, toString(date($day)) AS s",
    "RETURN toString(duration.between(date($day), localdatetime('2025-01-01T10:00:00.25'))) AS between",
]
# Truncations of values read from texts, which the device answers: offsets
# and fixed zones kept, overrides applied.
TEXT_TRUNCATIONS = [
    "RETURN date.truncate('month', date('2024-05-17')) AS from_text, "
    "date.truncate('weekYear', date('2021-01-02')) AS week_year",
    "RETURN time.truncate('hour', time('12:34:56+05:45')) AS kept_offset, "
    "localtime.truncate('millisecond', localtime('12:00:00.123456789')) AS ms",
    "RETURN datetime.truncate('day', datetime('2024-01-01T00:30+01:00'), {hour: 5}) AS fixed, "
    "localdatetime.truncate('quarter', localdatetime('2024-05-17T10:00')) AS q",
    "RETURN date.truncate('month', date($day)) AS m, localtime('12:00') < localtime('13:00') AS earlier",
    "RETURN datetime.truncate('month', datetime('2024-05-17T10:00[Europe/Berlin]')) AS named, "
    "time.truncate('minute', datetime('2024-10-27T02:30:15+01:00[Europe/Berlin]')) AS second_pass",
]
TEXT_ERRORS = [
    "RETURN date.truncate('hour', date('2024-05-17')) AS clock_unit",
    "RETURN date.truncate('month', date('2024-02-30')) AS not_a_date",
    "RETURN datetime.truncate('day', datetime('2024-03-31T03:30[Europe/Berlin]'), {hour: 2, minute: 30}) AS gap",
]
# The host's on the device road: a datetime in a named zone truncated to a
# wall clock before the zone table's first year.
TEXT_HOST = [
    "RETURN datetime.truncate('millennium', datetime('1950-06-01T10:00[Europe/Berlin]')) AS before_the_table",
]


@pytest.fixture(scope="module")
def text_host_answers(tmp_path_factory):
    return host_answers_in_project(
        tmp_path_factory.mktemp("text_host") / "db", open_db, TO_STRING + TEXT_TRUNCATIONS + TEXT_ERRORS + TEXT_HOST,
        TEXT_PARAMETERS,
    )


@pytest.mark.parametrize("device", ["cpu", "metal"])
def test_to_string_and_truncations_of_texts_answer_as_the_host_on_each_road(tmp_path, text_host_answers, device):
    reads = TO_STRING + TEXT_TRUNCATIONS
    taken = reads_on_a_road(tmp_path / "db", open_db, device, text_host_answers, "temporal_values", reads,
                            TEXT_ERRORS, TEXT_HOST, TEXT_PARAMETERS)
    print(f"{device}: toString and text truncation statements the resident route answered:", taken)
    assert taken == len(reads), taken

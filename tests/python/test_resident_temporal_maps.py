"""Temporal constructors over maps answer alike on the host, CPU and Metal
roads. The resident programs read maps by their own rules (exact duration
fractions, zone texts by the text grammar, named zones by the zone table);
where those would answer otherwise than the host, the resident route leaves
the statement to the host, counting it as a decline because the host's
answer differs."""

import pytest

from conftest import open_db
from resident_compare import answer, assert_same, decline_counts, declined, route_counts, wait_for_publication

PARAMETERS = {"span": {"years": 1.5}, "paris": {"year": 1799, "month": 6, "day": 1, "timezone": "Europe/Paris"}}

# (statement, whether the CPU road answers it itself: False where the two
# readings part)
MAPS = [
    # the host spills a fractional year as twelve months a year, the programs as its mean length
    ("RETURN duration({years: 1.5}) AS d", False),
    ("RETURN duration({years: 2.25, days: 1}) AS d", False),
    # the host sums the clock units in binary64 and loses a nanosecond of the tenth
    ("RETURN duration({weeks: 1.5, hours: 1.5, seconds: 0.1}) AS d", False),
    # a local time in a named zone before the zone table's first year
    ("RETURN datetime({year: 1799, month: 6, day: 1, timezone: 'Europe/Paris'}) AS d", False),
    ("RETURN datetime({year: 2201, month: 1, day: 1, timezone: 'Asia/Tokyo'}) AS d", False),
    # zone texts the two offset readings take or read otherwise
    ("RETURN datetime({year: 2020, month: 1, day: 1, timezone: '+05 30'}) AS d", False),
    ("RETURN time({hour: 12, timezone: '+19:00'}) AS t", False),
    ("RETURN datetime({year: 2020, month: 1, day: 1, timezone: '\u221201:00'}) AS d", False),
    ("RETURN localtime({hour: 1}) AS l, time({hour: 12, timezone: '+05 30'}) AS t", False),
    # maps both read alike
    ("RETURN duration({months: 1.5}) AS d, duration({minutes: -1.5}) AS m", True),
    ("RETURN duration({years: 2, months: 0.25}) AS d", True),
    ("RETURN duration({seconds: 1, nanoseconds: -1}) AS d, duration({}) AS zero", True),
    ("RETURN time({hour: 12, timezone: '+05:30'}) AS t, time({hour: 12, timezone: 'UTC'}) AS u", True),
    ("RETURN datetime({year: 2020, month: 6, day: 1, hour: 9, timezone: 'Europe/Paris'}) AS d", True),
    ("RETURN datetime({year: 1800, month: 6, day: 1, timezone: 'Europe/Paris'}) AS first_year", True),
    ("RETURN datetime({year: 1799, month: 6, day: 1, timezone: '+01:00'}) AS fixed", True),
    ("RETURN date({year: 2020, week: 53, dayOfWeek: 7}) AS w, date({year: 2020, quarter: 1, dayOfQuarter: 91}) AS q",
     True),
    ("RETURN localdatetime({year: 2024, month: 2, day: 29, hour: 23, minute: 59}) AS l", True),
    ("RETURN datetime({epochSeconds: 0, timezone: 'Europe/Paris'}) AS e", True),
    ("RETURN datetime({year: 2020, month: 1, day: 1, timezone: 'Etc/GMT+5'}) AS d", True),
]
# Map parameters, which the programs do not take: the host's answers.
PARAMETER_MAPS = ["RETURN duration($span) AS d", "RETURN datetime($paris) AS d"]
# Maps no road takes: the host's error on every road.
ERRORS = [
    "RETURN duration({year: 1}) AS d",
    "RETURN date({year: 2021, week: 53}) AS d",
    "RETURN time({hour: 12, timezone: '+01'}) AS t",
    "RETURN time({hour: 12, timezone: 'Europe/Paris'}) AS t",
    "RETURN datetime({year: 2021, month: 3, day: 28, hour: 2, minute: 30, timezone: 'Europe/Paris'}) AS gap",
    "RETURN datetime({year: 2021, month: 10, day: 31, hour: 2, minute: 30, timezone: 'Europe/Paris'}) AS overlap",
    "RETURN datetime({year: 2020, month: 1, day: 1, timezone: 'europe/paris'}) AS lower_case_name",
]
STATEMENTS = [text for text, _ in MAPS] + PARAMETER_MAPS + ERRORS


@pytest.fixture(scope="module")
def host_answers(tmp_path_factory):
    db = open_db(tmp_path_factory.mktemp("host") / "db")
    try:
        db.query("CREATE PROJECT demo")
        with declined():
            return {t: answer(db, f"USE demo {t}", PARAMETERS, ordered=True) for t in STATEMENTS}
    finally:
        db.close()


@pytest.mark.parametrize("device", ["cpu", "metal"])
def test_temporal_maps_answer_as_the_host_on_each_road(tmp_path, host_answers, device):
    db = open_db(tmp_path / "db", device=device)
    try:
        db.query("CREATE PROJECT demo")
        wait_for_publication()
        taken, differs = {}, {}
        for text in STATEMENTS:
            before = route_counts()["temporal_values"]
            declines = decline_counts()["temporal_values"].get("host_answer_differs", 0)
            got = answer(db, f"USE demo {text}", PARAMETERS, ordered=True)
            taken[text] = route_counts()["temporal_values"] - before
            differs[text] = decline_counts()["temporal_values"].get("host_answer_differs", 0) - declines
            assert_same(host_answers[text], got, text, device)
        for text in ERRORS:
            assert not host_answers[text].ok, text
    finally:
        db.close()
    for text, reads_alike in MAPS:
        if not reads_alike:
            assert taken[text] == 0, (device, text)
            assert differs[text] == 1, (device, text, differs[text])
        elif device == "cpu":
            assert taken[text] == 1, (device, text)
    for text in PARAMETER_MAPS:
        assert taken[text] == 0, (device, text)
    print(f"{device}: map statements the resident route answered:", sum(taken.values()), "of", len(STATEMENTS))

"""Dates, times and datetimes read from ISO text answer on the Metal device
exactly as the host and the CPU resident programs do, and the device takes
them, datetimes in named zones and durations included; texts the grammar
rejects raise the host's errors on every road, and a duration whose sums
leave 64 bits is answered by the host, with the same answers."""

import pytest

from conftest import open_db
from resident_compare import host_answers_in_project, reads_on_a_road

PARAMETERS = {"day": "2024-02-29", "clock": "23:59:60", "at": "1999-12-31T23:59:59.999999999+14:00"}

# Reads the device answers.
TEXTS = [
    "RETURN date('2024-02-29') AS leap, date('-0044-03-15') AS bc, date('+2024-01-09') AS signed_year",
    "RETURN date('999999999-12-31') AS last, date('+999999999-12-31') AS signed_last",
    "RETURN localtime('01:02:03') AS short, localtime('123000') AS basic, localtime('12:30:00.123456789') AS nine",
    "RETURN localtime('12:30:59') AS last_second, localtime('12') AS hour_only",
    "RETURN time('12:00+18:00') AS far, time('12:00:00.123456789+01:00') AS fraction, time('1230-0130') AS basic",
    "RETURN time('12:00Z') AS zulu, time('12:00+00:00') AS zero, time('12:00-05:30:15') AS seconds",
    "RETURN localdatetime('2024-02-29T23:59:59.999999999') AS ldt, localdatetime('2024-02-29') AS midnight",
    "RETURN datetime($at) AS far_east, datetime('2024-02-29T12:00Z') AS zulu, datetime('2024-02-29T12:00-0530') AS c",
    "RETURN date($day) AS d, localtime('01:02') AS t",
    "RETURN duration.between(date($day), date('2024-03-01')) AS b, "
    "duration.inSeconds(localdatetime('2024-02-29T12:00'), datetime('2024-03-01T00:00+05:30')) AS s",
    "RETURN duration.between(date($day), date('-0044-03-15')).days AS days",
    "RETURN date('2020W011') AS week_date, date('20200101') AS basic, date('2020-001') AS ordinal",
    "RETURN date('2020-W53-7') AS week, date('2024-366') AS last_ordinal, date('202402') AS basic_month",
    "RETURN localdatetime('2024-02-29t12:00') AS lower_t, time('12:00+01') AS hours_only",
    "RETURN datetime('2020W011T1200+01') AS basic_week, datetime('2021-365t23:59:59.5-09:30:15') AS seconds",
    "RETURN datetime('2024-03-31T03:30+02:00[Europe/Paris]') AS named",
    "RETURN datetime('2024-07-01T14:00[Europe/Berlin]') AS named_without_offset",
    "RETURN duration('P1M2DT3S') AS p, duration('-P1Y0.5M') AS fraction, duration('PT-36H0.000000001S') AS signed",
]
# Texts the grammar rejects: the host's errors on every road.
ERRORS = [
    "RETURN duration('P1M1M') AS repeated_unit",
    "RETURN duration('PT1D') AS day_in_the_time_part",
    "RETURN date('2023-02-29') AS not_leap",
    "RETURN date('+2024-+1-+9') AS signed_parts",
    "RETURN date('00000000000000002024-06-30') AS long_year",
    "RETURN localtime('24:00') AS past_midnight",
    "RETURN localtime('1230.5') AS short_fraction",
    "RETURN localtime($clock) AS leap_at_midnight",
    "RETURN localtime('1:02') AS one_digit_hour",
    "RETURN localtime('12:30:60') AS leap_second",
    "RETURN localtime('12:30:00.123456789123') AS twelve_digits",
    "RETURN time('12:00:00.1234567891') AS ten_digits",
    "RETURN time('12:00+19:00') AS past_eighteen_hours",
    "RETURN time('12:00+24:00') AS offset_past_a_day",
    "RETURN datetime('2024-02-29T12:00') AS no_offset",
    "RETURN datetime('2024-02-29T12:00+01:00]') AS stray_bracket",
    "RETURN date('2021-W53') AS no_week_53",
    "RETURN date('2023-366') AS no_day_366",
    "RETURN datetime('2024-02-29tT12:00Z') AS two_separators",
    "RETURN time('12:00+18:00:01') AS past_eighteen",
]
# Texts the host answers on the device road: a duration whose number of
# seconds leaves 64 bits before its sign is applied, and a zero offset written as digits (a zone text
# no fixed-offset value carries).
HOST = [
    "RETURN duration('-PT9223372036854775808S') AS wide",
    "RETURN datetime('2024-02-29T12:00+00:00') AS zero_offset",
]


@pytest.fixture(scope="module")
def host_answers(tmp_path_factory):
    return host_answers_in_project(tmp_path_factory.mktemp("host") / "db", open_db, TEXTS + ERRORS + HOST, PARAMETERS)


@pytest.mark.parametrize("device", ["cpu", "metal"])
def test_temporal_texts_answer_as_the_host_on_each_road(tmp_path, host_answers, device):
    taken = reads_on_a_road(tmp_path / "db", open_db, device, host_answers, "temporal_values", TEXTS, ERRORS, HOST,
                            PARAMETERS)
    print(f"{device}: temporal text statements the resident route answered:", taken)
    assert taken == len(TEXTS), taken

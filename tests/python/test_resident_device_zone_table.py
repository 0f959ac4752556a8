"""Wall clocks around changes of offset in a sample of named zones, from 1900
to 2100, answer alike on the host, the CPU resident programs and the Metal
device, and the resident route takes every one that has an answer; the
skipped and repeated wall clocks fail alike. The changes are found in the
system zone database the three roads read."""

import datetime as dt
import zoneinfo

import pytest

from conftest import open_db
from resident_compare import host_answers_in_project, reads_on_a_road

# Zones with summer time, offsets of odd minutes, changes of standard
# offset, changes in both hemispheres and half-hour summer time.
ZONES = ["Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "Asia/Kathmandu", "Pacific/Apia",
         "Africa/Casablanca", "America/Sao_Paulo", "Europe/Dublin", "Pacific/Chatham", "Asia/Gaza",
         "Europe/Moscow", "America/Santiago", "Antarctica/Troll", "Asia/Kolkata", "America/St_Johns",
         "Africa/Monrovia"]
YEARS = [1916, 1942, 1945, 1972, 1986, 1996, 2011, 2024, 2061, 2099]
UTC = dt.timezone.utc


def offset(zone, seconds):
    return int(dt.datetime.fromtimestamp(seconds, UTC).astimezone(zone).utcoffset().total_seconds())


def changes(name, year):
    """(instant, offset before, offset after) of the zone's changes in a year,
    found day by day and narrowed to the second."""
    zone = zoneinfo.ZoneInfo(name)
    start = int(dt.datetime(year, 1, 1, tzinfo=UTC).timestamp())
    found = []
    for day in range(366):
        lo, hi = start + day * 86_400, start + (day + 1) * 86_400
        before = offset(zone, lo)
        if offset(zone, hi) == before:
            continue
        while hi - lo > 1:
            mid = (lo + hi) // 2
            lo, hi = (mid, hi) if offset(zone, mid) == before else (lo, mid)
        found.append((hi, before, offset(zone, hi)))
    return found


def wall_clock_read(local, name):
    t = dt.datetime.fromtimestamp(local, UTC)
    return (f"RETURN datetime({{year: {t.year}, month: {t.month}, day: {t.day}, hour: {t.hour}, minute: {t.minute}, "
            f"second: {t.second}, timezone: '{name}'}}) AS d")


def reads():
    texts = []
    for name in ZONES:
        for year in YEARS:
            for at, before, after in changes(name, year)[:2]:
                lo, hi = min(before, after), max(before, after)
                # The edges of both sides' wall clocks and the middle of any gap or overlap.
                for local in (at + lo - 1, at + lo, at + (lo + hi) // 2, at + hi - 1, at + hi):
                    texts.append(wall_clock_read(local, name))
    return list(dict.fromkeys(texts))


READS = reads()


@pytest.fixture(scope="module")
def host_answers(tmp_path_factory):
    return host_answers_in_project(tmp_path_factory.mktemp("zone_table_host") / "db", open_db, READS)


def test_the_sample_holds_changes_of_every_kind(host_answers):
    answered = [t for t in READS if host_answers[t].ok]
    # Three of the five wall clocks of a change are skipped or repeated.
    assert len(answered) > 200, len(answered)
    assert len(READS) - len(answered) > 300, len(READS) - len(answered)


@pytest.mark.parametrize("device", ["cpu", "metal"])
def test_wall_clocks_around_changes_answer_as_the_host_on_each_road(tmp_path, host_answers, device):
    answered = [t for t in READS if host_answers[t].ok]
    failed = [t for t in READS if not host_answers[t].ok]
    taken = reads_on_a_road(tmp_path / "db", open_db, device, host_answers, "temporal_values", answered, failed)
    assert taken == len(answered), (taken, len(answered))

"""Datetime texts in named zones ("2024-10-27T02:30+01:00[Europe/Berlin]")
answer on the Metal device exactly as on the host and the CPU resident
programs, and the device takes every one that has an answer: wall clocks on
both sides of changes of offset and inside their gaps and overlaps, with no
offset, with the offset of either side, and as UTC. Skipped wall clocks,
repeated ones without an offset, offsets the zone does not have there and
unknown zones fail with the host's errors on every road. The changes are
found in the system zone database the three roads read."""

import datetime as dt
import zoneinfo

import pytest

from conftest import open_db
from resident_compare import compare_reads, host_answers_in_project, reads_on_a_road

# Summer time in both hemispheres, a half-hour change, offsets of odd
# minutes and of seconds, and a change of standard offset across a day.
ZONES = ["Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "Asia/Kathmandu", "Africa/Monrovia",
         "Pacific/Apia", "America/St_Johns", "Europe/Dublin"]
YEARS = [1942, 1971, 1986, 2011, 2024, 2099]
UTC = dt.timezone.utc


def offset(zone, seconds):
    return int(dt.datetime.fromtimestamp(seconds, UTC).astimezone(zone).utcoffset().total_seconds())


def changes(name, year):
    """(instant, offset before, offset after) of the zone's first two changes
    in a year, found day by day and narrowed to the second."""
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
        if len(found) == 2:
            break
    return found


def offset_text(seconds):
    sign, m = ("-", -seconds) if seconds < 0 else ("+", seconds)
    text = f"{sign}{m // 3600:02d}:{m // 60 % 60:02d}"
    return text + (f":{m % 60:02d}" if m % 60 else "")


def read(local, declared, name):
    clock = dt.datetime.fromtimestamp(local, UTC).strftime("%Y-%m-%dT%H:%M:%S")
    return f"RETURN datetime('{clock}{declared}[{name}]') AS d"


def around_changes():
    texts = []
    for name in ZONES:
        for year in YEARS:
            for at, before, after in changes(name, year):
                lo, hi = min(before, after), max(before, after)
                for local in (at + lo - 1, at + lo, at + (lo + hi) // 2, at + hi - 1, at + hi):
                    for declared in ("", offset_text(before), offset_text(after), "Z"):
                        texts.append(read(local, declared, name))
    return list(dict.fromkeys(texts))


PARAMETERS = {"at": "2024-10-27T02:30:00.5+01:00[Europe/Berlin]", "zone": "Asia/Kolkata"}

# Named zones the device places, beside the forms around them.
LITERALS = [
    "RETURN datetime('2024-06-01T12:00[Europe/Berlin]') AS summer, datetime('2024-01-01T12:00[Europe/Berlin]') AS w",
    "RETURN datetime('2024-10-27T02:30+01:00[Europe/Berlin]') AS later, "
    "datetime('2024-10-27T02:30+02:00[Europe/Berlin]') AS earlier",
    "RETURN datetime('2024-01-01T10:00Z[Europe/London]') AS zulu, datetime('20240601T1200+0200[Europe/Paris]') AS b",
    "RETURN datetime('1971-12-31T23:59:59-00:44:30[Africa/Monrovia]') AS seconds_offset",
    "RETURN datetime('2024W221T12[Asia/Kathmandu]') AS week, datetime('2024-153t12:00:00.123456789[Asia/Tokyo]') AS o",
    "RETURN datetime('1800-01-01T00:00[Asia/Tokyo]') AS first_day, datetime('2024-06-01T12:00[UTC]') AS utc",
    "RETURN datetime($at) AS parameter, datetime('2024-06-01T12:00[Etc/GMT+5]') AS etc",
    "RETURN duration.inSeconds(datetime('2024-03-10T01:59:59[America/New_York]'), "
    "datetime('2024-03-10T03:00[America/New_York]')) AS across_the_gap",
    "RETURN duration.between(datetime('2024-06-01T12:00[Asia/Tokyo]'), "
    "datetime({year: 2024, month: 6, day: 1, hour: 12, timezone: 'Europe/Berlin'})) AS text_and_map",
    # The two ends of the repeated hour are instants an hour apart: the
    # duration between them moves neither to its wall clock again.
    "RETURN duration.between(datetime('2024-10-27T02:30+02:00[Europe/Berlin]'), "
    "datetime('2024-10-27T02:30+01:00[Europe/Berlin]')) AS repeated_hour",
]
# Texts that name no instant: the host's errors on every road.
FAILURES = [
    "RETURN datetime('2024-03-31T02:30[Europe/Berlin]') AS skipped",
    "RETURN datetime('2024-03-31T02:30+01:00[Europe/Berlin]') AS skipped_with_offset",
    "RETURN datetime('2024-10-27T02:30[Europe/Berlin]') AS repeated_without_offset",
    "RETURN datetime('2024-06-01T12:00+01:00[Europe/Berlin]') AS offset_not_in_force",
    "RETURN datetime('2024-06-01T12:00[Nowhere/Atlantis]') AS unknown_zone",
    "RETURN datetime('2024-06-01T12:00[europe/berlin]') AS zone_in_lower_case",
    "RETURN datetime('2024-06-01T12:00[]') AS no_zone",
    "RETURN datetime('[Europe/Berlin]') AS no_date",
    "RETURN datetime('1799-12-31T12:00[Europe/Berlin]') AS before_the_table",
    "RETURN datetime('2201-01-01T00:00[Etc/UTC]') AS after_the_table",
    "RETURN datetime('2024-06-01T12:00[Europe/Berlin][Asia/Tokyo]') AS two_zones",
    "RETURN datetime('2024-06-01T24:00[Europe/Berlin]') AS past_midnight",
]
# Answered by the host on the device road, alike: a wall clock on the
# table's last day, whose instant may lie past the table.
HOST = ["RETURN datetime('2200-12-31T12:00[Europe/Berlin]') AS last_day"]
# Texts held in properties, read per row: the CPU road's temporal arithmetic
# converts the second and the fourth, the device's the second (it leaves
# durations between values to the host); the first (a property returned as
# it is) and the third (components) are no temporal arithmetic program's on
# either road, so the host answers them.
EVENTS = ("CREATE (:Event {name: 'repeated', at: '2024-10-27T02:30+01:00[Europe/Berlin]'}), "
          "(:Event {name: 'summer', at: '2024-06-01T12:00[America/New_York]'}), "
          "(:Event {name: 'fixed', at: '2024-06-01T12:00+05:30'}), (:Event {name: 'utc', at: '2024-06-01T12:00[UTC]'})")
PROPERTY_READS = [
    "MATCH (e:Event) RETURN e.name AS name, datetime(e.at) AS at ORDER BY name",
    "MATCH (e:Event) WITH e.at AS t RETURN datetime(t) AS at",
    "MATCH (e:Event) RETURN datetime(e.at).hour AS hour, datetime(e.at).timezone AS zone ORDER BY hour",
    "MATCH (e:Event) WITH e.at AS t RETURN duration.inSeconds(datetime(t), datetime('2024-06-01T00:00Z')) AS s",
]
# Each of these makes every read above fail as on the host.
BAD_EVENTS = ["CREATE (:Event {name: 'skipped', at: '2024-03-31T02:30[Europe/Berlin]'})",
              "CREATE (:Event {name: 'unknown', at: '2024-06-01T12:00[Nowhere/Atlantis]'})"]

AROUND = around_changes()


@pytest.fixture(scope="module")
def host_answers(tmp_path_factory):
    return host_answers_in_project(tmp_path_factory.mktemp("zoned_host") / "db", open_db,
                                   AROUND + LITERALS + FAILURES + HOST, PARAMETERS)


def test_the_sample_holds_instants_and_wall_clocks_without_one(host_answers):
    answered = [t for t in AROUND if host_answers[t].ok]
    assert len(answered) > 300, len(answered)
    assert len(AROUND) - len(answered) > 100, len(AROUND) - len(answered)
    assert all(host_answers[t].ok for t in LITERALS), [t for t in LITERALS if not host_answers[t].ok]
    assert not any(host_answers[t].ok for t in FAILURES), [t for t in FAILURES if host_answers[t].ok]


@pytest.mark.parametrize("device", ["cpu", "metal"])
def test_named_zone_texts_answer_as_the_host_on_each_road(tmp_path, host_answers, device):
    answered = [t for t in AROUND if host_answers[t].ok] + LITERALS
    failed = [t for t in AROUND if not host_answers[t].ok] + FAILURES
    taken = reads_on_a_road(tmp_path / "db", open_db, device, host_answers, "temporal_values", answered, failed,
                            HOST, PARAMETERS)
    print(f"{device}: named-zone text statements the resident route answered:", taken)
    assert taken == len(answered), (taken, len(answered))


@pytest.mark.parametrize("bad", [None] + BAD_EVENTS)
def test_named_zone_texts_in_properties_answer_as_the_host_on_each_road(tmp_path, bad):
    db = open_db(tmp_path / "db")
    try:
        db.query("CREATE PROJECT demo")
        db.query(f"USE demo {EVENTS}")
        if bad:
            db.query(f"USE demo {bad}")
    finally:
        db.close()
    host, tallies = compare_reads(tmp_path / "db", open_db, [f"USE demo {t}" for t in PROPERTY_READS])
    assert all(a.ok for a in host) == (bad is None), host
    if bad is None:
        # Both convert `datetime(t)` and take the duration between
        # converted datetimes (the device through its zone table).
        assert tallies["cpu"].counts["temporal_arithmetic"] == 2, tallies["cpu"]
        assert tallies["metal"].counts["temporal_arithmetic"] == 2, tallies["metal"]

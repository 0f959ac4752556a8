"""Components of date and local-time properties, and constant durations
added to them, answer alike on the host, on device="cpu" and on
device="metal", where the device's typed-row programs take them: every
component (ISO weeks that belong to the neighbouring year, quarters, days of
the year and of the quarter), months that clamp to a month's end, negative
and mixed durations, clocks that wrap past midnight, nulls, ORDER BY and
pages; components of duration properties; components of local
date-times, moved or not; times, local and zoned date-times projected and
sorted themselves (one instant in several zones among them). Named zones
moved by a duration are still the host's on the device; the answers agree
on every road."""

from conftest import open_db
from resident_compare import compare_reads, wait_for_publication

DATE_PARTS = ["year", "quarter", "month", "week", "weekYear", "day", "ordinalDay", "dayOfWeek", "dayOfQuarter"]
CLOCK_PARTS = ["hour", "minute", "second", "millisecond", "microsecond", "nanosecond"]
ZONED_PARTS = DATE_PARTS + CLOCK_PARTS + ["offsetMinutes", "offsetSeconds", "epochSeconds", "epochMillis"]
DURATION_PARTS = ["years", "quarters", "months", "weeks", "days", "hours", "minutes", "seconds", "milliseconds",
                  "microseconds", "nanoseconds", "quartersOfYear", "monthsOfQuarter", "monthsOfYear", "daysOfWeek",
                  "minutesOfHour", "secondsOfMinute", "millisecondsOfSecond", "microsecondsOfSecond",
                  "nanosecondsOfSecond"]

# Each read, and whether the device takes it as a typed-row program.
READS = [
    ("MATCH (n:T) RETURN " + ", ".join(f"n.d.{p} AS {p}" for p in DATE_PARTS) + ", n.k + 0 AS k ORDER BY k", True),
    ("MATCH (n:T) RETURN " + ", ".join(f"n.t.{p} AS {p}" for p in CLOCK_PARTS) + ", n.k + 0 AS k ORDER BY k", True),
    ("MATCH (n:T) RETURN n.d.week AS w, n.d.weekYear AS y, n.k + 0 AS k ORDER BY w DESC, y, k LIMIT 12", True),
    ("MATCH (n:T) RETURN n.d.ordinalDay AS o ORDER BY o SKIP 5 LIMIT 7", True),
    ("MATCH (n:T) RETURN n.d + duration('P1M') AS d, n.k + 0 AS k ORDER BY k", True),
    ("MATCH (n:T) RETURN n.d + duration('P-1Y2M-10D') AS d, n.k + 0 AS k ORDER BY d, k", True),
    ("MATCH (n:T) RETURN duration('PT36H') + n.d AS d, n.k + 0 AS k ORDER BY d DESC, k LIMIT 9", True),
    ("MATCH (n:T) RETURN (n.d + duration('P13M')).month AS m, n.k + 0 AS k ORDER BY k", True),
    ("MATCH (n:T) RETURN n.t + duration('PT1H30M') AS t, n.k + 0 AS k ORDER BY t, k", True),
    ("MATCH (n:T) RETURN n.t + duration('PT-25H0.000000001S') AS t, n.k + 0 AS k ORDER BY k", True),
    ("MATCH (n:T) RETURN (n.t + duration('P2DT90M')).minute AS m, n.k + 0 AS k ORDER BY m, k", True),
    ("MATCH (n:T) RETURN n.d.year * 100 + n.d.month AS ym ORDER BY ym DESC LIMIT 5", True),
    # Components of a duration property, nulls and negative parts among them.
    ("MATCH (n:T) RETURN " + ", ".join(f"n.u.{p} AS {p}" for p in DURATION_PARTS) + ", n.k + 0 AS k ORDER BY k",
     True),
    ("MATCH (n:T) RETURN n.u.milliseconds AS ms, n.k + 0 AS k ORDER BY ms DESC, k LIMIT 10", True),
    # Components of local date-times, moved or not.
    ("MATCH (n:Z) RETURN n.ldt.hour AS h, n.ldt.week AS w, n.ldt.nanosecond AS ns, n.k + 0 AS k ORDER BY k", True),
    ("MATCH (n:Z) RETURN (n.ldt + duration('P1M-1DT25H')).day AS d, n.k + 0 AS k ORDER BY d DESC, k LIMIT 6", True),
    # Components of zoned date-times: fixed offsets, named zones across
    # their daylight-saving changes, UTC; the zone and offset texts.
    ("MATCH (n:Z) RETURN n.dt.year AS y, n.k + 0 AS k ORDER BY k", True),
    ("MATCH (n:N) RETURN " + ", ".join(f"n.dt.{p} AS {p}" for p in ZONED_PARTS) + ", n.k + 0 AS k ORDER BY k", True),
    ("MATCH (n:N) RETURN n.dt.offset AS o, n.dt.timezone AS z, n.k + 0 AS k ORDER BY o DESC, z, k LIMIT 15", True),
    ("MATCH (n:N) RETURN n.dt.epochMillis AS ms, n.dt.hour AS h ORDER BY ms SKIP 3 LIMIT 8", True),
    # Instants at and around daylight-saving changes: the interval that
    # starts at a change holds it.
    ("MATCH (n:X) RETURN n.dt.hour AS h, n.dt.minute AS m, n.dt.offsetSeconds AS o, n.dt.day AS d, "
     "n.k + 0 AS k ORDER BY k", True),
    # Components of times with offsets, moved or not; their offset texts.
    ("MATCH (n:Z) RETURN n.zt.hour AS h, n.zt.nanosecond AS ns, n.zt.offsetSeconds AS o, n.zt.offsetMinutes AS m, "
     "n.zt.timezone AS z, n.zt.offset AS t, n.k + 0 AS k ORDER BY k", True),
    ("MATCH (n:Z) RETURN (n.zt + duration('PT23H59M')).minute AS m, n.k + 0 AS k ORDER BY m, k", True),
    # A named zone outside the years its table covers is the host's.
    ("MATCH (n:F) RETURN n.dt.hour AS h, n.k + 0 AS k ORDER BY k", False),
    # Zoned date-times, times and local date-times projected themselves,
    # with their zones, offsets and nanoseconds.
    ("MATCH (n:N) RETURN n.dt AS dt, n.dt.year AS y, n.k + 0 AS k ORDER BY k", True),
    ("MATCH (n:Z) RETURN n.zt AS t, n.zt + duration('PT1M') AS u, n.ldt AS l, n.k + 0 AS k ORDER BY k", True),
    ("MATCH (n:Z) RETURN n.ldt + duration('PT1S') AS d, n.k + 0 AS k ORDER BY k", True),
    # Zoned date-times in fixed-offset zones moved by a duration.
    ("MATCH (n:Z) RETURN n.dt + duration('P1D') AS d, n.k + 0 AS k ORDER BY k", True),
    ("MATCH (n:Z) RETURN (n.dt + duration('P1M-3DT-25H0.5S')).day AS d, n.dt + duration('PT0.75S') AS e, "
     "n.k + 0 AS k ORDER BY k", True),
    # Named zones moved by a duration stay the host's on the device.
    ("MATCH (n:N) RETURN n.dt + duration('PT1H') AS d, n.k + 0 AS k ORDER BY k", False),
    # Times, local and zoned date-times as sort keys: a time by its instant
    # then its offset, a date-time by its instant and nanoseconds, a zoned
    # one then by its zone's name; nulls last ascending, first descending.
    ("MATCH (n:Z) RETURN n.ldt AS l, n.k + 0 AS k ORDER BY l, k", True),
    ("MATCH (n:Z) RETURN n.ldt + duration('P1MT1S') AS l ORDER BY l DESC LIMIT 4", True),
    ("MATCH (n:Z) RETURN n.zt AS t, n.k + 0 AS k ORDER BY t DESC, k", True),
    ("MATCH (n:Z) RETURN n.zt + duration('PT3H') AS t, n.k % 3 AS m ORDER BY m, t LIMIT 6", True),
    ("MATCH (n:Z) RETURN n.dt + duration('P1D') AS d, n.k + 0 AS k ORDER BY d DESC, k", True),
    ("MATCH (n:N) RETURN n.dt AS dt, n.k + 0 AS k ORDER BY dt, k", True),
    ("MATCH (n:N) RETURN n.k + 0 AS k ORDER BY n.dt DESC LIMIT 7", True),
    # One instant in several zones, some of them named, and seconds split
    # by their nanoseconds: the zone names decide.
    ("MATCH (n:E) RETURN n.dt AS dt, n.k + 0 AS k ORDER BY dt, k", True),
    ("MATCH (n:E) RETURN n.dt AS dt, n.k + 0 AS k ORDER BY dt DESC, k", True),
    ("MATCH (n:E) RETURN n.dt AS dt ORDER BY dt SKIP 2 LIMIT 9", True),
    ("MATCH (n:E) RETURN n.k % 2 AS h, n.dt AS dt ORDER BY h DESC, dt LIMIT 11", True),

]


def test_date_and_clock_components_agree_on_every_road(tmp_path):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    # Dates around year ends (ISO weeks of the neighbouring year), leap days,
    # month ends that clamp, far years; local times with ragged fractions.
    db.query(
        "USE demo UNWIND range(0, 79) AS k CREATE (:T {k: k, "
        "d: CASE WHEN k % 11 = 0 THEN null "
        "WHEN k % 5 = 0 THEN date('2020-01-31') + duration({days: k}) "
        "WHEN k % 7 = 0 THEN date({year: 1 + k * 97, month: 12, day: 31}) "
        "ELSE date('2020-12-25') + duration({days: k * 3}) END, "
        "t: CASE WHEN k % 9 = 0 THEN null "
        "ELSE localtime({hour: (k * 5) % 24, minute: (k * 13) % 60, second: (k * 7) % 60, "
        "nanosecond: (k * 123456789) % 1000000000}) END, "
        "u: CASE WHEN k % 13 = 0 THEN null "
        "ELSE duration({months: k * 7 - 200, days: 40 - k * 3, seconds: k * 4111 - 90000, "
        "nanoseconds: (k * 987654321) % 1000000000}) END})"
    )
    db.query(
        "USE demo UNWIND range(0, 9) AS k CREATE (:Z {k: k, "
        "dt: datetime({year: 2021, month: 3, day: 27 + k % 3, hour: k, timezone: '+02:00'}), "
        "zt: CASE WHEN k = 6 THEN null ELSE time({hour: k, minute: 59, second: 30, nanosecond: k * 3, "
        "timezone: ['+05:30', '-00:00:30', 'Z', '-14:00'][k % 4]}) END, "
        "ldt: CASE WHEN k = 4 THEN null ELSE localdatetime({year: 1999 - k * 400, month: 12, day: 31, hour: k, "
        "nanosecond: k * 111111111}) END})"
    )
    db.query(
        "USE demo UNWIND range(0, 59) AS k WITH k, "
        "['Europe/Paris', 'America/New_York', '+05:30', '-00:00:30', 'UTC', 'Asia/Kolkata', '+14:00', "
        "'Australia/Lord_Howe'][k % 8] AS zone "
        "CREATE (:N {k: k, dt: CASE WHEN k % 17 = 5 THEN null ELSE "
        "datetime({year: 1850 + k * 5, month: 3 + k % 9, day: 25 + k % 4, hour: (k * 7) % 24, minute: k % 60, "
        "nanosecond: k * 7654321, timezone: zone}) END})"
    )
    # Europe/Paris changes at 2021-03-28T01:00Z and 2021-10-31T01:00Z,
    # America/New_York at 2021-03-14T07:00Z.
    db.query(
        "USE demo UNWIND [1616893200, 1635642000, 1615705200] AS change "
        "UNWIND [-3601, -3600, -1, 0, 1, 3599, 3600] AS d "
        "WITH change, d, CASE change WHEN 1615705200 THEN 'America/New_York' ELSE 'Europe/Paris' END AS zone "
        "CREATE (:X {k: change + d, dt: datetime({epochSeconds: change + d, timezone: zone})})"
    )
    db.query(
        "USE demo UNWIND range(0, 39) AS k CREATE (:E {k: k, dt: CASE WHEN k % 9 = 4 THEN null ELSE "
        "datetime({epochSeconds: 1600000000 + k % 3, nanosecond: (k % 2) * 5, timezone: "
        "['Europe/Paris', '+02:00', 'Europe/Berlin', 'Z', 'Australia/Lord_Howe', '+02:00:00'][k % 6]}) END})"
    )
    db.query(
        "USE demo UNWIND range(0, 3) AS k CREATE (:F {k: k, "
        "dt: datetime({year: 1700 + k * 200, month: 6, day: 1, hour: 12, timezone: 'Europe/Paris'})})"
    )
    wait_for_publication()
    texts = [f"USE demo {t}" for t, _ in READS]
    host, tallies = compare_reads(tmp_path / "db", open_db, texts, db=db)
    for (text, _), answer in zip(READS, host):
        assert answer.ok, (text, answer)
    counts = {road: t.counts["typed_row"] for road, t in tallies.items()}
    print("temporal typed-row reads taken per road:", counts)
    assert counts["metal"] == sum(1 for _, taken in READS if taken)
    # The reference checks a zone column's declared width (the widest over
    # every node) on the rows it reads and leaves a miss to the host (the
    # five reads of Z's and X's zoned date-times here); the device checks
    # it over the column, so it answers those too. The reference answers the
    # named zones moved.
    assert counts["cpu"] == counts["metal"] - 5 + 1


# Rows the resident programs do not compute (a date past the zone-aware range
# once moved, which the host still answers) leave the statement to the host
# on both roads; the answer is the host's on every road.
def test_rows_outside_the_range_are_the_hosts(tmp_path):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    db.query("USE demo UNWIND range(0, 4) AS k CREATE (:R {k: k, d: date({year: 262142, month: 12, day: 27 + k})})")
    wait_for_publication()
    texts = [
        "USE demo MATCH (n:R) RETURN n.d + duration('P3D') AS d, n.k + 0 AS k ORDER BY k",
        "USE demo MATCH (n:R) RETURN (n.d + duration('P1M')).year AS y ORDER BY y",
        "USE demo MATCH (n:R) RETURN n.d + duration('P1D') AS d, n.k + 0 AS k ORDER BY k LIMIT 2",
    ]
    host, tallies = compare_reads(tmp_path / "db", open_db, texts, db=db)
    assert all(a.ok for a in host), host
    counts = {road: t.counts["typed_row"] for road, t in tallies.items()}
    print("out-of-range reads taken per road:", counts)
    # Only the page whose rows stay in range is a typed-row answer.
    assert counts == {"cpu": 1, "metal": 1}

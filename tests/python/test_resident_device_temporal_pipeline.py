"""HISTORY and WINDOW reads answer on the Metal device exactly as the host
and the CPU resident programs do, and the device road takes them: plain
histories, tumbling and hopping windows, a history over a hop, a read with
samples written after the image was made, and an empty range, which raises
the host's error on every road. The device publishes its image whatever
the machine has free (the suite holds the host's memory steady), so the
count of reads it takes is the same on a crowded machine."""

import pytest

from conftest import open_db
from resident_compare import answer, assert_same, decline_counts, declined, route_counts, wait_for_publication

PARAMETERS = {"from": 1709287200000000000, "to": 1709300000000000000}

READS = [
    "MATCH (s:Sensor) HISTORY s.level FROM 0 TO 9000000000000000000 AS h RETURN s.name, h.time, h.value",
    "MATCH (s:Sensor {rank: 1}) HISTORY s.level FROM $from TO $to AS h RETURN h",
    "MATCH (s:Sensor) HISTORY s.level FROM $from TO $to AS h "
    "WINDOW TUMBLING duration('PT1H') ON h.time AS w RETURN s.name, w.start, h.value",
    "MATCH (s:Sensor) HISTORY s.level FROM $from TO $to AS h "
    "WINDOW HOPPING duration('PT2H') EVERY duration('PT1H') ON h.time ALIGN TO $from AS w RETURN s.name, w, h.time",
    "MATCH (g:Site)-[:HAS]->(s:Sensor) HISTORY s.level FROM 0 TO 9000000000000000000 AS h "
    "RETURN g.name, s.name, h.value",
    "MATCH (s:Sensor) WHERE s.rank >= 2 HISTORY s.level FROM $from TO $to AS h RETURN s.name, h.value",
]
ERRORS = [
    "MATCH (s:Sensor) HISTORY s.level FROM $from TO $from AS h RETURN h",
]
LATE = "USE demo MATCH (s:Sensor {rank: 3}) SET s.level = 30 AT TIME datetime('2024-03-01T12:00:00Z')"


def _sensors(path, device=None):
    db = open_db(path) if device is None else open_db(path, device=device)
    db.query("CREATE PROJECT demo")
    db.query("USE demo CREATE (g:Site {name: 'north'}) WITH g UNWIND [1, 2, 3] AS i "
             "CREATE (g)-[:HAS]->(:Sensor {name: 's' + toString(i), rank: i, level: 0})")
    db.query("USE demo ALTER NODE PROPERTY Sensor.level SET TEMPORAL INTEGER RETENTION duration('P7300D')")
    db.query("USE demo UNWIND [{r: 1, v: 10, at: '2024-03-01T10:15:00Z'}, {r: 1, v: 11, at: '2024-03-01T11:45:00Z'}, "
             "{r: 2, v: 20, at: '2024-03-01T10:30:00Z'}, {r: 1, v: 12, at: '2024-03-01T13:00:00Z'}, "
             "{r: 2, v: 21, at: '2024-03-01T10:30:00Z'}] AS row "
             "MATCH (s:Sensor {rank: row.r}) SET s.level = row.v AT TIME datetime(row.at)")
    return db


def _answer(db, text):
    return answer(db, f"USE demo {text}", PARAMETERS, ordered=True)


@pytest.fixture(scope="module")
def host_answers(tmp_path_factory):
    db = _sensors(tmp_path_factory.mktemp("host") / "db")
    try:
        with declined():
            early = {t: _answer(db, t) for t in READS + ERRORS}
            db.query(LATE)
            late = {t: _answer(db, t) for t in READS}
        return early, late
    finally:
        db.close()


@pytest.mark.parametrize("device", ["cpu", "metal"])
def test_history_reads_answer_as_the_host_on_each_road(tmp_path, host_answers, device):
    early, late = host_answers
    db = _sensors(tmp_path / "db", device)
    try:
        wait_for_publication()
        before, declines = route_counts(), decline_counts()
        for text in READS:
            got = _answer(db, text)
            assert got.ok, text
            assert_same(early[text], got, text, device)
        taken = route_counts()["temporal_pipeline"] - before["temporal_pipeline"]
        # Which check passed the reads on, should the count fall short.
        why = {(family, reason): n - declines.get(family, {}).get(reason, 0)
               for family, reasons in decline_counts().items() for reason, n in reasons.items()
               if reason != "not_this_shape" and n != declines.get(family, {}).get(reason, 0)}
        for text in ERRORS:
            got = _answer(db, text)
            assert not got.ok, text
            assert_same(early[text], got, text, device)
        # A sample written since the image: the roads read it as a delta.
        db.query(LATE)
        for text in READS:
            assert_same(late[text], _answer(db, text), text + " (after a late sample)", device)
    finally:
        db.close()
    print(f"{device}: history reads the resident route answered:", taken)
    assert taken == len(READS), (taken, why)


@pytest.mark.parametrize("device", ["cpu", "metal"])
def test_a_property_made_temporal_before_its_first_sample_is_published(tmp_path, device):
    """A property declared temporal that holds no sample yet still has an
    image: once the rebuild has run, reads are not left to the host as
    lagging behind it."""
    db = open_db(tmp_path / "db", device=device)
    try:
        db.query("CREATE PROJECT demo")
        db.query("USE demo UNWIND [1, 2] AS i CREATE (:Sensor {rank: i, level: 0})")
        db.query("USE demo ALTER NODE PROPERTY Sensor.level SET TEMPORAL INTEGER RETENTION duration('P7300D')")
        wait_for_publication()
        before = decline_counts()
        got = _answer(db, "MATCH (s:Sensor) RETURN s.rank ORDER BY s.rank")
        lags = {family: n - before.get(family, {}).get("image_lags", 0)
                for family, reasons in decline_counts().items() for reason, n in reasons.items()
                if reason == "image_lags" and n != before.get(family, {}).get("image_lags", 0)}
        assert got.ok and len(got.rows) == 2, got
        assert lags == {}, lags
    finally:
        db.close()

"""WHERE tests computed with arithmetic (`%`, `+`, `-`, `*`, `/`, unary
minus) and IN lists, on the resident route and on the host: reads and SET /
REMOVE over such a MATCH must give the host's answer, run resident, and
leave the rows the host fails to the host, which then fails them its own
way."""

from quorvanta import _native

from conftest import open_db
from test_resident_differential import _answer
from test_resident_mutations import SEED, _agree_and_survive_reopen

READS = [
    ("MATCH (n:Person) WHERE n.id % 2 = 1 RETURN n.id ORDER BY n.id", {}),
    ("MATCH (n:Person) WHERE n.id % -1 = 0 RETURN count(*) AS c", {}),
    ("MATCH (n:Person) WHERE n.id % $m = $r RETURN n.name", {"m": 7, "r": 3}),
    ("MATCH (n:Person) WHERE n.age + 1 > 3 RETURN n.name ORDER BY n.name", {}),
    ("MATCH (n:Person) WHERE n.id * 2 = n.age + 30 RETURN n.id", {}),
    ("MATCH (n:Person) WHERE -n.age < -4 RETURN n.id, n.age", {}),
    # Floats: fmod, an integer against a float, a division by a float zero.
    ("MATCH (n:Person) WHERE n.score % 2 = 0.25 RETURN n.id", {}),
    ("MATCH (n:Person) WHERE n.id - 0.5 < n.score * 2 RETURN n.id", {}),
    ("MATCH (n:Person) WHERE n.score / n.zero > 1 RETURN count(*) AS c", {}),
    # Nulls: a missing key, a null tag, a null item.
    ("MATCH (n:Person) WHERE n.missing + 1 > 0 RETURN n.id", {}),
    ("MATCH (n:Person) WHERE NOT (n.missing * 2 > 0) OR n.id = 1 RETURN n.id", {}),
    ("MATCH (n:Person) WHERE n.id IN [1, 2, 3, 40.0, 'x', null] RETURN n.id ORDER BY n.id", {}),
    ("MATCH (n:Person) WHERE NOT n.id IN [1, null] RETURN count(*) AS c", {}),
    ("MATCH (n:Person) WHERE NOT n.id IN [] RETURN count(*) AS c", {}),
    ("MATCH (n:Person) WHERE n.tag IN ['x', 'y'] RETURN n.id", {}),
    ("MATCH (n:Person) WHERE n.name IN $names RETURN n.name ORDER BY n.name DESC",
     {"names": ["p1", "p7", None, 3, "p40"]}),
    ("MATCH (n:Person) WHERE n.age IN $ages RETURN n.id ORDER BY n.id", {"ages": [0, 6.0]}),
    # Texts against numbers are unequal and unordered.
    ("MATCH (n:Person) WHERE n.name = n.id OR n.name < 3 RETURN n.id", {}),
    # Beside other tests, grouped, ordered and paged.
    ("MATCH (n:Person) WHERE n.id % 5 = 0 AND n.name STARTS WITH 'p1' RETURN n.id", {}),
    ("MATCH (n:Person) WHERE n.id > 10 AND n.age - 1 >= 2 RETURN n.id ORDER BY n.id DESC LIMIT 5", {}),
    ("MATCH (n:Person) WHERE n.id % 3 = 0 RETURN n.age AS age, sum(n.id) AS s", {}),
    ("MATCH (n:Person {age: 2}) WHERE n.id + n.age IN [4, 11, 18] RETURN n.id", {}),
]


def _host(db, text, params):
    _native._testing_decline_resident_route(True)
    try:
        return _answer(db, text, params)
    finally:
        _native._testing_decline_resident_route(False)


def _resident_answers(db, text, params):
    """The statement's answer on the resident route and how many statements
    the route answered."""
    _native._testing_wait_for_resident_publication()
    before = sum(_native._testing_resident_route_counts().values())
    answer = _answer(db, text, params)
    return answer, sum(_native._testing_resident_route_counts().values()) - before


def _seeded(tmp_path):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    db.query(f"USE demo {SEED}")
    return db


def test_computed_filters_run_resident_with_the_hosts_answer(tmp_path):
    db = _seeded(tmp_path)
    try:
        for text, params in READS:
            host = _host(db, text, params)
            assert host[0] == "ok", (text, host)
            resident, answered = _resident_answers(db, text, params)
            assert resident == host, text
            assert answered == 1, text
    finally:
        db.close()


def test_rows_the_host_fails_are_left_to_the_host(tmp_path):
    db = _seeded(tmp_path)
    try:
        for text, params in [
            ("MATCH (n:Person) WHERE n.id + $big > 0 RETURN n.id", {"big": 2**63 - 2}),
            ("MATCH (n:Person) WHERE n.id * $big > 0 RETURN n.id", {"big": 2**62}),
            ("MATCH (n:Person) WHERE n.id % (n.age - n.age) = 0 RETURN n.id", {}),
            ("MATCH (n:Person) WHERE n.id / (n.age - n.age) = 0 RETURN count(*) AS c", {}),
            ("MATCH (n:Person) WHERE n.tag + 1 > 0 RETURN n.id", {}),
            ("MATCH (n:Person) WHERE n.tag % 2 = 0 RETURN n.id", {}),
            ("MATCH (n:Person) WHERE -(n.id - $big - 2) > 0 RETURN n.id", {"big": 2**63 - 1}),
            # Whether the host meets the failing row first is its own
            # affair; the answer is the host's either way.
            ("MATCH (n:Person) WHERE 10 / (n.id - 40) < 0 RETURN n.id LIMIT 1", {}),
            ("MATCH (n:Person) WHERE n.id > 39 AND 10 / (n.id - 40) < 0 RETURN n.id", {}),
        ]:
            host = _host(db, text, params)
            resident, answered = _resident_answers(db, text, params)
            assert resident == host, text
            assert answered == 0, text
    finally:
        db.close()


COMPUTED_WRITES = [
    ("MATCH (n:Person) WHERE n.id % 2 = 1 SET n.odd = true", {}),
    ("MATCH (n:Person) WHERE n.age + 1 > 5 SET n.old = n.age", {}),
    ("MATCH (n:Person) WHERE n.id IN [3, 5, 7.0, null, 'x'] REMOVE n.tag", {}),
    ("MATCH (n:Person) WHERE n.name IN $names SET n:Picked RETURN n.id AS id", {"names": ["p2", "p9", None]}),
    ("MATCH (n:Person) WHERE n.id * 2 > n.age + 60 SET n.big = n.id RETURN sum(n.big) AS total", {}),
    ("MATCH (n:Person) WHERE -n.id < -35 AND n.score % 1 = 0.25 SET n.quarter = true", {}),
]


def test_set_over_computed_filters_agrees_with_the_host(tmp_path):
    _agree_and_survive_reopen(tmp_path, COMPUTED_WRITES, "mutation", seed=SEED)


def test_a_write_whose_filter_fails_writes_nothing_on_either_route(tmp_path):
    db = _seeded(tmp_path)
    try:
        errors = []
        for declined in (False, True):
            _native._testing_wait_for_resident_publication()
            _native._testing_decline_resident_route(declined)
            try:
                db.query("USE demo MATCH (n:Person) WHERE n.id + $big > 0 SET n.hit = 1", parameters={"big": 2**63 - 5})
            except RuntimeError as e:
                errors.append(str(e))
            finally:
                _native._testing_decline_resident_route(False)
        assert len(errors) == 2 and errors[0] == errors[1]
        assert "overflow" in errors[0]
        rows = db.query("USE demo MATCH (n:Person) WHERE n.hit IS NOT NULL RETURN count(*) AS c")["rows"]
        assert rows == [[{"type": "integer", "value": "0"}]]
    finally:
        db.close()

"""WHERE tests computed with arithmetic (`%`, `+`, `-`, `*`, `/`, `^`, unary
minus), text joins with `+` and `||`, the functions abs, power, size,
length, lower, toLower, upper and coalesce, and IN lists, on the resident
route and on the host, over one node and over hops: reads and SET / REMOVE /
DELETE over such a MATCH must give the host's answer, run resident, and
leave the rows the host fails to the host, which then fails them its own
way."""

from conftest import open_db
from resident_compare import answer, declined, on_host, on_resident, wait_for_publication
from test_resident_mutations import SEED, _agree_and_survive_reopen, _graph_with_relationships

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
    # The host tests `n.age > 0` first and never divides by zero.
    ("MATCH (n:Person) WHERE n.age > 0 AND n.id % n.age = 0 RETURN n.id ORDER BY n.id", {}),
    # Texts joined with `+`; a null joins to null.
    ("MATCH (n:Person) WHERE n.name + '!' = 'p7!' RETURN n.id", {}),
    ("MATCH (n:Person) WHERE n.tag + n.name IN ['xp3', 'xp4', 'p5'] RETURN n.id ORDER BY n.id", {}),
    ("MATCH (n:Person) WHERE NOT (n.tag + '' = 'y') RETURN count(*) AS c", {}),
    # Lists and maps as IN items, a null list.
    ("MATCH (n:Person) WHERE n.id IN [1, [2], {k: 3}, 4] RETURN n.id ORDER BY n.id", {}),
    ("MATCH (n:Person) WHERE NOT n.tag IN [[1], {a: 'x'}] RETURN count(*) AS c", {}),
    ("MATCH (n:Person) WHERE n.id IN $mixed OR n.id = 9 RETURN n.id ORDER BY n.id", {"mixed": [[1], 5, {"a": 1}, None]}),
    ("MATCH (n:Person) WHERE NOT n.id IN $mixed RETURN count(*) AS c", {"mixed": [[5], {"a": 1}]}),
    ("MATCH (n:Person) WHERE n.id IN null OR n.id < 3 RETURN n.id ORDER BY n.id", {}),
    ("MATCH (n:Person) WHERE NOT (n.name IN $none) RETURN count(*) AS c", {"none": None}),
    # Long lists, looked up as sets.
    ("MATCH (n:Person) WHERE n.id IN $many RETURN n.id ORDER BY n.id",
     {"many": list(range(5, 5000, 5)) + [12.0, 13.5, "x", True]}),
    ("MATCH (n:Person) WHERE NOT n.name IN $names RETURN count(*) AS c",
     {"names": [f"p{i}" for i in range(1, 60, 2)]}),
    ("MATCH (n:Person) WHERE NOT n.name IN $names RETURN count(*) AS c",
     {"names": [f"p{i}" for i in range(1, 60, 2)] + [None]}),
    ("MATCH (n:Person) WHERE n.score IN $many RETURN n.id ORDER BY n.id",
     {"many": [i / 2 for i in range(0, 100, 3)] + [[1.0], None]}),
]


def _host(db, text, params):
    return on_host(db, f"USE demo {text}", params)


def _resident_answers(db, text, params):
    """The statement's answer on the resident route and how many statements
    the route answered."""
    got, taken = on_resident(db, f"USE demo {text}", params)
    return got, sum(taken.values())


def _seeded(tmp_path):
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    db.query(f"USE demo {SEED}")
    return db


def _assert_resident_answers(db, cases):
    """Each statement runs resident and gives the host's answer."""
    for text, params in cases:
        host = _host(db, text, params)
        assert host.ok, (text, host)
        resident, answered = _resident_answers(db, text, params)
        assert resident == host, text
        assert answered == 1, text


def test_computed_filters_run_resident_with_the_hosts_answer(tmp_path):
    db = _seeded(tmp_path)
    try:
        _assert_resident_answers(db, READS)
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
            ("MATCH (n:Person) WHERE n.id % n.age = 0 AND n.age > 0 RETURN n.id", {}),
        ]:
            host = _host(db, text, params)
            resident, answered = _resident_answers(db, text, params)
            assert resident == host, text
            assert answered == 0, text
    finally:
        db.close()


# Each node with an age other than 0 knows the next one; even ones like the
# one three further on. The nodes of age 0 (7, 14, ...) know no one.
HOP_EDGES = ("MATCH (a:Person), (b:Person) WHERE b.id = a.id + 1 AND a.age <> 0 CREATE (a)-[:KNOWS]->(b) "
             "WITH count(*) AS made MATCH (a:Person), (b:Person) WHERE b.id = a.id + 3 AND a.id % 2 = 0 "
             "CREATE (a)-[:LIKES]->(b)")


def _seeded_with_hops(tmp_path):
    db = _seeded(tmp_path)
    db.query(f"USE demo {HOP_EDGES}")
    return db


HOP_READS = [
    # a.id % a.age fails on the nodes of age 0, which the pattern never
    # starts from: the host's WHERE never meets them, nor does the run.
    ("MATCH (a:Person)-[:KNOWS]->(b) WHERE a.id % a.age = 0 RETURN b.id ORDER BY b.id", {}),
    ("MATCH (b)<-[:KNOWS]-(a:Person) WHERE a.id / a.age > 5 RETURN count(*) AS c", {}),
    ("MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c) WHERE c.id % b.age = 1 RETURN a.id, c.id ORDER BY a.id", {}),
    ("MATCH (a:Person)-[r]->(b) WHERE type(r) = 'KNOWS' WITH a, b WHERE a.id % a.age = 1 RETURN b.id ORDER BY b.id",
     {}),
    ("MATCH (a:Person)-[:KNOWS]->(b {age: 3}) WHERE a.id > 10 AND a.id + b.id > 30 RETURN a.id ORDER BY a.id", {}),
    ("MATCH (a:Person)-[:LIKES|KNOWS]->(b) WHERE b.id < 9 AND a.name + '-' + b.name IN ['p2-p5', 'p1-p2'] "
     "RETURN a.id, b.id ORDER BY a.id, b.id", {}),
    ("MATCH (a:Person)-[:KNOWS]->(b) WITH a, b WHERE b.id * a.id > 600 RETURN a.id ORDER BY a.id DESC LIMIT 3", {}),
    ("MATCH (a:Person)-[:KNOWS]->(b) WHERE a.id % a.age = 0 RETURN b.age AS age, count(*) AS c", {}),
    # An optional hop keeps every row: nulls for the nodes of age 0.
    ("MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) WITH a, b WHERE b.id % a.age = 1 "
     "RETURN a.id, b.id ORDER BY a.id", {}),
    ("MATCH (a:Person) WHERE a.age > 0 AND a.id % a.age = 0 OPTIONAL MATCH (a)-[:KNOWS]->(b) "
     "RETURN a.id, b.id ORDER BY a.id", {}),
    # 14 and 28 like others and have age 0; the host tests `a.age <> 0` first.
    ("MATCH (a:Person)-[:LIKES]->(b) WHERE a.age <> 0 AND b.id % a.age = 1 RETURN b.id ORDER BY b.id", {}),
]


def test_failing_tests_over_hops_meet_the_hosts_rows(tmp_path):
    db = _seeded_with_hops(tmp_path)
    try:
        _assert_resident_answers(db, HOP_READS)
        for text, params in [
            # Node 7 (age 0) is known by node 6, and node 3 holds a text tag.
            ("MATCH (a:Person)-[:KNOWS]->(b) WHERE b.id % b.age = 0 RETURN a.id", {}),
            ("MATCH (a:Person)-[:KNOWS]->(b) WHERE b.tag + 1 > 0 RETURN a.id", {}),
            ("MATCH (a:Person)-[:LIKES]->(b) WHERE a.id + $big > 0 RETURN b.id", {"big": 2**63 - 3}),
            ("MATCH (a:Person)-[:LIKES]->(b) WHERE b.id % a.age = 1 AND a.age <> 0 RETURN b.id", {}),
            # Every node, with or without its optional match, meets the test.
            ("MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) WITH a, b WHERE a.id % a.age = 0 RETURN a.id", {}),
            ("MATCH (a:Person) WHERE a.id % a.age = 0 OPTIONAL MATCH (a)-[:KNOWS]->(b) RETURN a.id, b.id", {}),
            # The host tests before the later MATCH walks on, and meets node 7.
            ("MATCH (a:Person) WHERE a.id % a.age = 0 MATCH (a)-[:KNOWS]->(b) RETURN b.id", {}),
            ("MATCH (a:Person)-[r]->(b) WHERE a.id % a.age = 0 AND type(r) = 'KNOWS' RETURN b.id", {}),
            ("MATCH (a:Person)-[r]->(b) WHERE type(r) = 'KNOWS' AND a.id % a.age = 1 RETURN b.id", {}),
        ]:
            host = _host(db, text, params)
            assert not host.ok, (text, host)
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
        for host_road in (False, True):
            wait_for_publication()
            with declined(host_road):
                errors.append(answer(db, "USE demo MATCH (n:Person) WHERE n.id + $big > 0 SET n.hit = 1",
                                     {"big": 2**63 - 5}))
        assert not errors[0].ok and errors[0] == errors[1]
        assert "overflow" in errors[0].message
        rows = db.query("USE demo MATCH (n:Person) WHERE n.hit IS NOT NULL RETURN count(*) AS c")["rows"]
        assert rows == [[{"type": "integer", "value": "0"}]]
    finally:
        db.close()


HOP_WRITES = [
    ("MATCH (a:Person)-[:KNOWS]->(b) WHERE a.id % a.age = 0 SET b.hit = a.id", {}),
    ("MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c) WHERE c.id % b.age = 1 SET a.far = c.id RETURN a.id AS id", {}),
    ("MATCH (a:Person)-[:LIKES]->(b) WHERE b.id IN [4, [5], 9.0] OR a.name + b.name = 'p2p5' REMOVE a.tag", {}),
    ("MATCH (a:Person) WHERE a.age > 0 AND a.id % a.age = 0 OPTIONAL MATCH (a)-[:KNOWS]->(b) SET a.seen = b.id", {}),
]


def test_set_over_failing_tests_over_hops_agrees_with_the_host(tmp_path):
    _agree_and_survive_reopen(tmp_path, HOP_WRITES, "mutation", seed=f"{SEED} WITH count(*) AS made {HOP_EDGES}",
                              graph=_graph_with_relationships)


def test_delete_over_failing_tests_over_hops_agrees_with_the_host(tmp_path):
    _agree_and_survive_reopen(tmp_path, [
        ("MATCH (a:Person)-[r:KNOWS]->(b) WHERE a.id % a.age = 1 DELETE r", {}),
        ("MATCH (a:Person) WHERE a.age > 0 AND a.id % a.age = 0 OPTIONAL MATCH (a)-[r:KNOWS]->(b) DELETE r", {}),
    ], "delete", seed=f"{SEED} WITH count(*) AS made {HOP_EDGES}", graph=_graph_with_relationships)


def test_writes_whose_filter_fails_over_hops_write_nothing_on_either_route(tmp_path):
    db = _seeded_with_hops(tmp_path)
    try:
        before = _graph_with_relationships(db, "demo")
        for text in [
            # Node 7, of age 0, is known by node 6.
            "MATCH (a:Person)-[:KNOWS]->(b) WHERE b.id % b.age = 0 SET a.hit = 1",
            "MATCH (a:Person)-[r:KNOWS]->(b) WHERE b.id % b.age = 0 DELETE r",
            # The host tests node 7 before the later MATCH walks on.
            "MATCH (a:Person) WHERE a.id % a.age = 0 MATCH (a)-[r:KNOWS]->(b) DELETE r",
            # The host judges one WHERE after a WITH as a whole on every row:
            # the guard beside the test does not keep node 7 from it.
            "MATCH (a:Person)-[r:KNOWS]->(b) WITH b, r WHERE b.age > 0 AND b.id % b.age = 0 DELETE r",
            "MATCH (a:Person)-[r:KNOWS]->(b) WITH b, r WHERE b.age IN [1, 2, 3] AND b.id % b.age = 0 DELETE r",
            "MATCH (a:Person) WITH a WHERE NOT a.age = 0 AND a.id % a.age = 0 DETACH DELETE a",
        ]:
            errors = []
            for host_road in (False, True):
                wait_for_publication()
                with declined(host_road):
                    errors.append(answer(db, f"USE demo {text}"))
            assert not errors[0].ok and errors[0] == errors[1], text
            assert "modulo by zero" in errors[0].message, text
            assert _graph_with_relationships(db, "demo") == before, text
    finally:
        db.close()


# Words with texts beyond ASCII and list and map properties, beside the
# people.
WORDS = ("WITH count(*) AS made UNWIND [{i: 1, t: 'abc', l: [1, 2, 3]}, {i: 2, t: 'ABC d', l: []}, "
         "{i: 3, t: 'Stra\u00dfe', l: ['a']}, {i: 4, t: '\u00c9cole', l: [true, false]}, {i: 5}] AS w "
         "CREATE (:Word {i: w.i, t: w.t, l: w.l})")


def _seeded_with_words(tmp_path):
    db = _seeded_with_hops(tmp_path)
    db.query(f"USE demo MATCH (n) {WORDS}")
    return db


FUNCTION_READS = [
    # `^` and power are floats, nulls first.
    ("MATCH (n:Person) WHERE n.id ^ 2 > 200 RETURN n.id ORDER BY n.id", {}),
    ("MATCH (n:Person) WHERE n.age ^ 0.5 = 2.0 RETURN n.id ORDER BY n.id", {}),
    ("MATCH (n:Person) WHERE power(n.id, 2) = 49 RETURN n.id", {}),
    ("MATCH (n:Person) WHERE n.score ^ n.age < 2 RETURN count(*) AS c", {}),
    ("MATCH (n:Person) WHERE NOT (n.missing ^ 2 > 0) RETURN count(*) AS c", {}),
    ("MATCH (n:Person) WHERE n.id ^ $big > 1e300 RETURN count(*) AS c", {"big": 2**62}),
    # abs of integers and floats.
    ("MATCH (n:Person) WHERE abs(n.age - 3) = 2 RETURN n.id ORDER BY n.id", {}),
    ("MATCH (n:Person) WHERE abs(n.score - 5) < 1 RETURN n.id ORDER BY n.id DESC", {}),
    ("MATCH (n:Person) WHERE abs(-n.id) + abs(n.zero) = 3 RETURN n.name", {}),
    # size and length of texts (code points), lists and maps.
    ("MATCH (n:Person) WHERE size(n.name) = 3 RETURN count(*) AS c", {}),
    ("MATCH (n:Person) WHERE length(n.name) = 2 AND n.id > 5 RETURN n.id ORDER BY n.id", {}),
    ("MATCH (n:Person) WHERE NOT (size(n.tag) = 1) RETURN count(*) AS c", {}),
    ("MATCH (w:Word) WHERE size(w.t) = 6 RETURN w.i ORDER BY w.i", {}),
    ("MATCH (w:Word) WHERE size(w.l) >= 1 RETURN w.i ORDER BY w.i", {}),
    ("MATCH (w:Word) WHERE NOT (size(w.l) > 0) RETURN w.i ORDER BY w.i", {}),
    ("MATCH (n:Person) WHERE n.id < size($ids) RETURN n.id ORDER BY n.id", {"ids": [1, 2, 3]}),
    ("MATCH (n:Person) WHERE n.age = size({a: 1, b: [2]}) RETURN count(*) AS c", {}),
    # The case of ASCII texts, whatever the spelling.
    ("MATCH (n:Person) WHERE upper(n.name) = 'P7' RETURN n.id", {}),
    ("MATCH (n:Person) WHERE lower(upper(n.name)) = n.name RETURN count(*) AS c", {}),
    ("MATCH (w:Word) WHERE w.i < 3 OR w.i > 4 WITH w WHERE toLower(w.t) IN ['abc', 'abc d'] OR w.i > 4 "
     "RETURN w.i ORDER BY w.i", {}),
    ("MATCH (w:Word) WHERE w.i < 3 AND LOWER(w.t) = 'abc d' RETURN w.i", {}),
    # `||` joins texts; a null joins to null.
    ("MATCH (n:Person) WHERE (n.name || '!') = 'p7!' RETURN n.id", {}),
    ("MATCH (n:Person) WHERE n.tag || n.name IN ['xp3', 'xp4', 'p5'] RETURN n.id ORDER BY n.id", {}),
    ("MATCH (n:Person) WHERE NOT (n.tag || 'a' = 'xa') RETURN count(*) AS c", {}),
    # coalesce takes the first value that is not null.
    ("MATCH (n:Person) WHERE coalesce(n.tag, n.name) IN ['x', 'p4'] RETURN n.id ORDER BY n.id", {}),
    ("MATCH (n:Person) WHERE coalesce(n.missing, n.age, 0) = 3 RETURN n.id ORDER BY n.id", {}),
    ("MATCH (n:Person) WHERE coalesce(n.missing, n.tag, 1) = 1 RETURN count(*) AS c", {}),
    # A test the host passes on some rows and fails on none.
    ("MATCH (w:Word) WHERE w.i IN [1, 2] AND toLower(w.t) = 'abc' RETURN w.i", {}),
]


def test_functions_in_filters_run_resident_with_the_hosts_answer(tmp_path):
    db = _seeded_with_words(tmp_path)
    try:
        _assert_resident_answers(db, FUNCTION_READS)
        for text, params in [
            # Values of kinds the functions do not take, abs of the smallest
            # integer, and every argument of coalesce, also after a value.
            ("MATCH (n:Person) WHERE n.name ^ 2 > 1 RETURN n.id", {}),
            ("MATCH (n:Person) WHERE power(n.id, n.name) > 1 RETURN n.id", {}),
            ("MATCH (n:Person) WHERE abs(n.tag) > 1 RETURN n.id", {}),
            ("MATCH (n:Person) WHERE abs(n.id * 0 + $min) > 0 RETURN n.id", {"min": -2**63}),
            ("MATCH (n:Person) WHERE size(n.id) = 1 RETURN n.id", {}),
            ("MATCH (n:Person) WHERE lower(n.id) = 'a' RETURN n.id", {}),
            ("MATCH (n:Person) WHERE upper(n.score) = 'a' RETURN n.id", {}),
            ("MATCH (n:Person) WHERE (n.id || 'x') = 'a' RETURN n.id", {}),
            ("MATCH (n:Person) WHERE coalesce(n.name, n.name + 1) = 'p1' RETURN n.id", {}),
            ("MATCH (n:Person) WHERE toUpper(n.name) = 'P1' RETURN n.id", {}),
        ]:
            host = _host(db, text, params)
            assert not host.ok, (text, host)
            resident, answered = _resident_answers(db, text, params)
            assert resident == host, text
            assert answered == 0, text
        # Texts whose case the run cannot map go to the host, which answers.
        for text in ["MATCH (w:Word) WHERE lower(w.t) = 'stra\u00dfe' RETURN w.i",
                     "MATCH (w:Word) WHERE upper(w.t) IN ['STRASSE', 'ABC'] RETURN w.i ORDER BY w.i"]:
            host = _host(db, text, {})
            assert host.ok, (text, host)
            resident, answered = _resident_answers(db, text, {})
            assert resident == host, text
            assert answered == 0, text
    finally:
        db.close()


# The nodes of age 0 (7, 14, ...) fail `% a.age`; 14 and 28 like others, and
# only those of age 0 know no one.
GUARDED_READS = [
    ("MATCH (a:Person) WHERE a.age IN [1, 2, 3, 5] AND a.id % a.age = 0 RETURN a.id ORDER BY a.id", {}),
    ("MATCH (a:Person) WHERE a.age IN $ages AND a.id % a.age = 1 RETURN count(*) AS c", {"ages": [1, 2, 3, 4, 5, 6]}),
    ("MATCH (a:Person) WHERE a.age * 2 > 0 AND a.id % a.age = 0 RETURN a.id ORDER BY a.id", {}),
    ("MATCH (a:Person) WHERE a.name STARTS WITH 'p1' AND a.id < 14 AND 100 / a.age > 20 RETURN a.id ORDER BY a.id", {}),
    ("MATCH (a:Person)-[:LIKES]->(b) WHERE a.age IN [2, 4, 6] AND b.id % a.age = 1 RETURN b.id ORDER BY b.id", {}),
    # The filter before a later MATCH tests each start node, also those the
    # walk would not leave: a.age + 1 is never 0.
    ("MATCH (a:Person) WHERE a.id % (a.age + 1) = 0 MATCH (a)-[:KNOWS]->(b) RETURN a.id, b.id ORDER BY a.id", {}),
    ("MATCH (a:Person) WHERE a.age <> 0 AND a.id % a.age = 1 MATCH (a)-[:KNOWS]->(b) RETURN a.id, b.id ORDER BY a.id",
     {}),
    ("MATCH (a:Person) WHERE a.age IN [1, 3] AND a.id % a.age = 0 MATCH (a)-[:KNOWS|LIKES]->(b) WHERE b.id > 20 "
     "RETURN a.id, b.id ORDER BY a.id, b.id", {}),
    # A type test or a null test after such a test is tested after it.
    ("MATCH (a:Person)-[r]->(b) WHERE a.id % (a.age + 1) = 0 AND type(r) = 'LIKES' RETURN a.id, b.id "
     "ORDER BY a.id, b.id", {}),
    ("MATCH (a:Person)-[r]->(b) WITH a, r, b WHERE a.id % (a.age + 1) = 1 WITH a, r, b "
     "WHERE type(r) = 'KNOWS' OR type(r) = 'NONE' RETURN a.id, b.id ORDER BY a.id", {}),
    ("MATCH (a:Person) OPTIONAL MATCH (a)-[r:KNOWS]->(b) WITH a, r WHERE a.id % (a.age + 1) = 0 WITH a, r "
     "WHERE r IS NULL RETURN a.id ORDER BY a.id", {}),
    ("MATCH (a:Person) OPTIONAL MATCH (a)-[r:KNOWS]->(b) WITH a, r WHERE a.age * 2 >= 0 WITH a, r "
     "WHERE r IS NOT NULL RETURN a.id ORDER BY a.id", {}),
]


def test_guards_and_later_stages_keep_the_hosts_rows_for_failing_tests(tmp_path):
    db = _seeded_with_hops(tmp_path)
    try:
        _assert_resident_answers(db, GUARDED_READS)
        for text in [
            # Without the guard the host meets the nodes of age 0.
            "MATCH (a:Person) WHERE a.age IN [0, 1] AND a.id % a.age = 0 RETURN a.id",
            # The host tests a function call after the other tests.
            "MATCH (a:Person) WHERE abs(a.age) > 0 AND a.id % a.age = 0 RETURN a.id",
            "MATCH (a:Person) WHERE a.id % a.age = 0 AND a.age IN [1, 2] RETURN a.id",
            # A label of the later MATCH is tested after the filter.
            "MATCH (a) WHERE a.id % a.age = 1 MATCH (a:Person)-[:KNOWS]->(b) RETURN b.id",
        ]:
            host = _host(db, text, {})
            assert not host.ok, (text, host)
            resident, answered = _resident_answers(db, text, {})
            assert resident == host, text
            assert answered == 0, text
    finally:
        db.close()


FUNCTION_WRITES = [
    ("MATCH (n:Person) WHERE abs(n.age - 3) = 1 SET n.near = true", {}),
    ("MATCH (n:Person) WHERE n.id ^ 2 > 1000 REMOVE n.tag", {}),
    ("MATCH (n:Person) WHERE coalesce(n.tag, 'y') = 'y' AND size(n.name) = 2 SET n.short = n.id", {}),
    ("MATCH (n:Person) WHERE upper(n.name) IN ['P3', 'P13'] OR (n.name || '') = 'p5' SET n:Picked", {}),
    ("MATCH (n:Person) WHERE n.age IN [1, 2, 3, 5] AND n.id % n.age = 0 SET n.divides = true "
     "RETURN count(*) AS c", {}),
]


def test_set_over_functions_and_guards_agrees_with_the_host(tmp_path):
    _agree_and_survive_reopen(tmp_path, FUNCTION_WRITES, "mutation", seed=SEED)


def test_set_over_guarded_failing_tests_over_hops_agrees_with_the_host(tmp_path):
    _agree_and_survive_reopen(tmp_path, [
        ("MATCH (a:Person)-[:LIKES]->(b) WHERE a.age IN [2, 4, 6] AND b.id % a.age = 1 SET b.liked = a.id", {}),
        ("MATCH (a:Person)-[r]->(b) WHERE a.id % (a.age + 1) = 0 AND type(r) = 'LIKES' SET b.t = 1", {}),
    ], "mutation", seed=f"{SEED} WITH count(*) AS made {HOP_EDGES}", graph=_graph_with_relationships)


def test_delete_over_functions_and_failing_tests_over_hops_agrees_with_the_host(tmp_path):
    seed = f"{SEED} WITH count(*) AS made {HOP_EDGES}"
    _agree_and_survive_reopen(tmp_path, [
        ("MATCH (a:Person)-[r:KNOWS]->(b) WHERE abs(a.age - b.age) > 5 OR lower(b.name) = 'p5' DELETE r", {}),
        ("MATCH (a:Person)-[r]->(b) WHERE a.id % (a.age + 1) = 0 AND type(r) = 'LIKES' DELETE r", {}),
        ("MATCH (a:Person) WHERE a.id % (a.age + 1) = 1 MATCH (a)-[r:KNOWS]->(b) DELETE r", {}),
    ], "delete", seed=seed, graph=_graph_with_relationships)


# Every guard of `a.id % a.age` in a DELETE's WHERE, however it is spelled,
# keeps the nodes of age 0 from it, which here also know someone.
GUARDED_DELETES = [
    ("MATCH (a:Person)-[r:KNOWS]->(b) WHERE a.age > 0 AND a.id % a.age = 0 DELETE r", {}),
    ("MATCH (a:Person)-[r:KNOWS]->(b) WHERE a.age <> 0 AND a.id % a.age = 1 DELETE r", {}),
    ("MATCH (a:Person)-[r:KNOWS]->(b) WHERE 0 < a.age AND b.id > 3 AND a.id % a.age = 2 DELETE r", {}),
    ("MATCH (a:Person)-[r:KNOWS]->(b) WHERE a.age >= $one AND a.id % a.age = 3 DELETE r RETURN count(*) AS c",
     {"one": 1}),
    ("MATCH (a:Person)-[r:KNOWS]->(b) WHERE b.age > 0 AND a.age > 0 AND b.id % b.age = 0 AND a.id % a.age = 0 "
     "DELETE r", {}),
    ("MATCH (a:Person)-[r:KNOWS]->(b) WHERE a.age IN [1, 2, 3] AND a.id % a.age = 0 DELETE r", {}),
    ("MATCH (a:Person)-[r:KNOWS]->(b) WHERE NOT a.age = 0 AND a.id % a.age = 4 DELETE r", {}),
    ("MATCH (a:Person) WHERE a.age > 0 AND a.id % a.age = 0 MATCH (a)-[r:KNOWS]->(b) DELETE r", {}),
    ("MATCH (a:Person) WITH a WHERE a.age >= 1 WITH a WHERE a.id % a.age = 0 DETACH DELETE a", {}),
    ("MATCH (a:Person) WHERE a.age > 0 AND a.id % a.age = 1 DETACH DELETE a", {}),
]


def test_delete_over_guarded_failing_tests_agrees_with_the_host_for_every_spelling(tmp_path):
    seed = (f"{SEED} WITH count(*) AS made {HOP_EDGES} WITH count(*) AS more "
            "MATCH (z:Person {age: 0}), (o:Person {id: 1}) CREATE (z)-[:KNOWS]->(o)")
    _agree_and_survive_reopen(tmp_path, GUARDED_DELETES, "delete", seed=seed, graph=_graph_with_relationships)


def test_writes_whose_function_fails_write_nothing_on_either_route(tmp_path):
    db = _seeded(tmp_path)
    try:
        before = _graph_with_relationships(db, "demo")
        for text in ["MATCH (n:Person) WHERE abs(n.tag) > 0 SET n.hit = 1",
                     "MATCH (n:Person) WHERE n.id > 30 AND size(n.age) > 0 DETACH DELETE n"]:
            errors = []
            for host_road in (False, True):
                wait_for_publication()
                with declined(host_road):
                    errors.append(answer(db, f"USE demo {text}"))
            assert not errors[0].ok and errors[0] == errors[1], text
            assert _graph_with_relationships(db, "demo") == before, text
    finally:
        db.close()


# Null tests and string tests of computed values, and the conversions and
# text functions, by code point, with the host's nulls.
TEXT_READS = [
    ("MATCH (n:Person) WHERE n.name + 'x' STARTS WITH 'p1' RETURN n.id ORDER BY n.id", {}),
    ("MATCH (n:Person) WHERE n.tag + n.name ENDS WITH '3' RETURN n.id ORDER BY n.id", {}),
    ("MATCH (n:Person) WHERE toString(n.id) CONTAINS '3' RETURN n.id ORDER BY n.id", {}),
    ("MATCH (n:Person) WHERE NOT toString(n.age) STARTS WITH n.tag RETURN count(*) AS c", {}),
    # A string test of anything but two texts is null.
    ("MATCH (n:Person) WHERE n.id STARTS WITH '1' OR n.score ENDS WITH '5' RETURN count(*) AS c", {}),
    ("MATCH (n:Person) WHERE NOT (n.age CONTAINS n.name) RETURN count(*) AS c", {}),
    ("MATCH (w:Word) WHERE w.l CONTAINS 'a' OR w.t CONTAINS '\u00df' RETURN w.i", {}),
    ("MATCH (n:Person) WHERE (n.age + 1) IS NULL RETURN count(*) AS c", {}),
    ("MATCH (n:Person) WHERE (n.tag + 'y') IS NOT NULL RETURN n.id ORDER BY n.id", {}),
    ("MATCH (n:Person) WHERE coalesce(n.tag, n.missing) IS NULL AND n.id < 5 RETURN n.id ORDER BY n.id", {}),
    ("MATCH (w:Word) WHERE coalesce(w.l, w.t) IS NOT NULL RETURN w.i ORDER BY w.i", {}),
    ("MATCH (n:Person) WHERE toInteger(n.score) = 2 RETURN n.id ORDER BY n.id", {}),
    ("MATCH (n:Person) WHERE toInteger(substring(n.name, 1)) % 10 = 3 RETURN n.id ORDER BY n.id", {}),
    ("MATCH (n:Person) WHERE toInteger(n.name) IS NULL AND toInteger(' ' + toString(n.id) + '.9 ') = n.id "
     "RETURN count(*) AS c", {}),
    ("MATCH (n:Person) WHERE sign(n.age - 3) = -1 AND sign(n.score - 5) = 1 RETURN n.id ORDER BY n.id", {}),
    ("MATCH (n:Person) WHERE toString(n.score) IN ['2.5', '10.0', '0.25'] RETURN n.id ORDER BY n.id", {}),
    ("MATCH (n:Person) WHERE toString(n.zero) + toString(true) IN ['0true', '0.0true'] AND n.id = 1 RETURN n.id", {}),
    ("MATCH (w:Word) WHERE trim(' ' + w.t + '\t ') = w.t RETURN w.i ORDER BY w.i", {}),
    ("MATCH (w:Word) WHERE ltrim('  ' + w.t) = w.t AND rtrim('  ' + w.t) STARTS WITH ' ' RETURN w.i ORDER BY w.i",
     {}),
    ("MATCH (w:Word) WHERE left(w.t, 3) = 'Str' OR right(w.t, 2) = 'le' RETURN w.i ORDER BY w.i", {}),
    ("MATCH (w:Word) WHERE substring(w.t, 4, 1) = '\u00df' OR substring(w.t, 1) = 'cole' RETURN w.i ORDER BY w.i", {}),
    ("MATCH (w:Word) WHERE replace(w.t, '\u00df', 'ss') = 'Strasse' OR replace(w.t, '', '.') = '.a.b.c.' "
     "RETURN w.i ORDER BY w.i", {}),
    ("MATCH (w:Word) WHERE reverse(w.t) STARTS WITH 'e' RETURN w.i ORDER BY w.i", {}),
    ("MATCH (w:Word) WHERE size(reverse(w.l)) = 2 OR reverse(w.l) IS NULL RETURN w.i ORDER BY w.i", {}),
    ("MATCH (n:Person) WHERE left(n.name, $n) = $p RETURN n.id ORDER BY n.id", {"n": 2, "p": "p3"}),
    ("MATCH (n:Person) WHERE right(n.name, n.age) = n.name RETURN count(*) AS c", {}),
    # A null argument is null before the others are looked at.
    ("MATCH (n:Person) WHERE left(n.missing, -1) IS NULL AND substring(n.name, n.missing) IS NULL "
     "RETURN count(*) AS c", {}),
    ("MATCH (a:Person)-[:KNOWS]->(b) WHERE toString(a.id) + '-' + toString(b.id) ENDS WITH '0' "
     "RETURN a.id ORDER BY a.id", {}),
    ("MATCH (a:Person)-[r:KNOWS]->(b) WHERE r.missing IS NULL AND toString(b.id) STARTS WITH '3' "
     "RETURN a.id ORDER BY a.id", {}),
]


def test_text_functions_and_tests_run_resident_with_the_hosts_answer(tmp_path):
    db = _seeded_with_words(tmp_path)
    try:
        _assert_resident_answers(db, TEXT_READS)
        for text, params in [
            ("MATCH (n:Person) WHERE sign(n.name) = 1 RETURN n.id", {}),
            ("MATCH (n:Person) WHERE trim(n.id) = '1' RETURN n.id", {}),
            ("MATCH (n:Person) WHERE left(n.name, -1) = '' RETURN n.id", {}),
            ("MATCH (n:Person) WHERE left(n.name, 1.0) = '' RETURN n.id", {}),
            ("MATCH (n:Person) WHERE substring(n.name, n.age - 7) = '' RETURN n.id", {}),
            ("MATCH (n:Person) WHERE replace(n.name, 1, 'x') = '' RETURN n.id", {}),
            ("MATCH (n:Person) WHERE reverse(n.id) = 1 RETURN n.id", {}),
            ("MATCH (w:Word) WHERE toString(w.l) = '' RETURN w.i", {}),
            ("MATCH (w:Word) WHERE toInteger(w.l) = 1 RETURN w.i", {}),
        ]:
            host = _host(db, text, params)
            assert not host.ok, (text, host)
            resident, answered = _resident_answers(db, text, params)
            assert resident == host, text
            assert answered == 0, text
        # White space beyond ASCII at an end goes to the host, which trims it.
        for text in ["MATCH (w:Word) WHERE trim(w.t + '\u00a0') = w.t RETURN w.i ORDER BY w.i",
                     "MATCH (w:Word) WHERE toInteger('\u3000' + toString(w.i)) = w.i RETURN w.i ORDER BY w.i"]:
            host = _host(db, text, {})
            assert host.ok, (text, host)
            resident, answered = _resident_answers(db, text, {})
            assert resident == host, text
            assert answered == 0, text
    finally:
        db.close()


# A later MATCH's start label is tested after a filter that may fail, on
# the rows the host tests first; relationship properties in computed tests.
LABEL_AND_RELATIONSHIP_READS = [
    ("MATCH (a) WHERE a.id % (a.age + 1) = 1 MATCH (a:Person)-[:KNOWS]->(b) RETURN a.id, b.id ORDER BY a.id", {}),
    ("MATCH (a) WHERE toInteger(a.name) IS NULL AND a.id % (a.age + 1) = 0 MATCH (a:Person)-[:LIKES]->(b:Person) "
     "RETURN count(*) AS c", {}),
    ("MATCH (a:Person)-[r:KNOWS]->(b) WHERE r.w > 0 AND a.id % r.w = 0 RETURN a.id, b.id ORDER BY a.id", {}),
    ("MATCH (a:Person)-[r:LIKES|KNOWS]->(b) WHERE r.w * 2 + b.age > 10 RETURN a.id, b.id ORDER BY a.id, b.id", {}),
    ("MATCH (a:Person)-[r]->(b) WHERE coalesce(r.w, 0) = 0 RETURN count(*) AS c", {}),
    ("MATCH (a:Person) OPTIONAL MATCH (a)-[r:KNOWS]->(b) WITH a, r WHERE (r.w + 1) IS NULL RETURN a.id ORDER BY a.id",
     {}),
]

# Every KNOWS relationship weighs its start's id % 4 (0 on every fourth).
WEIGHTS = "MATCH (a:Person)-[r:KNOWS]->() SET r.w = a.id % 4"


def test_later_start_labels_and_relationship_properties_run_resident(tmp_path):
    db = _seeded_with_hops(tmp_path)
    try:
        db.query(f"USE demo {WEIGHTS}")
        _assert_resident_answers(db, LABEL_AND_RELATIONSHIP_READS)
        for text in [
            # The host meets node 7 (age 0), which is a Person, and the
            # words, which are not: the label is tested after the filter.
            "MATCH (a) WHERE a.id % a.age = 1 MATCH (a:Person)-[:KNOWS]->(b) RETURN b.id",
            # Without the guard the weights of 0 divide.
            "MATCH (a:Person)-[r:KNOWS]->(b) WHERE a.id % r.w = 0 RETURN a.id",
        ]:
            host = _host(db, text, {})
            assert not host.ok, (text, host)
            resident, answered = _resident_answers(db, text, {})
            assert resident == host, text
            assert answered == 0, text
    finally:
        db.close()


TEXT_WRITES = [
    ("MATCH (n:Person) WHERE toString(n.id) ENDS WITH '7' SET n.seven = true", {}),
    ("MATCH (n:Person) WHERE (n.tag + '!') IS NULL REMOVE n.score", {}),
    ("MATCH (n:Person) WHERE left(n.name, 2) = 'p2' AND sign(n.age - 2) >= 0 SET n:Picked RETURN n.id AS id", {}),
    ("MATCH (n:Person) WHERE replace(trim(' ' + n.name), 'p', '') = toString(n.id * 2 - n.id) "
     "SET n.same = n.id", {}),
]


def test_set_over_text_functions_agrees_with_the_host(tmp_path):
    _agree_and_survive_reopen(tmp_path, TEXT_WRITES, "mutation", seed=SEED)


def test_delete_over_text_functions_and_later_labels_agrees_with_the_host(tmp_path):
    seed = f"{SEED} WITH count(*) AS made {HOP_EDGES} WITH count(*) AS more {WEIGHTS}"
    _agree_and_survive_reopen(tmp_path, [
        ("MATCH (a:Person)-[r:KNOWS]->(b) WHERE toString(b.id) CONTAINS '1' DELETE r", {}),
        ("MATCH (a) WHERE a.id % (a.age + 1) = 1 MATCH (a:Person)-[r:KNOWS]->(b) DELETE r", {}),
        ("MATCH (n:Person) WHERE toInteger(substring(n.name, 1)) > 35 DETACH DELETE n", {}),
        ("MATCH (n:Person) WHERE (n.tag + 'x') IS NOT NULL DETACH DELETE n", {}),
    ], "delete", seed=seed, graph=_graph_with_relationships)

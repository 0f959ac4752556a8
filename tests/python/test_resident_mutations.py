"""Row CREATE writes on the resident route and on the host: the same writes
go to two projects of one database, one of them with the resident route
declined, and after each write both graphs (ids, labels, properties) and the
writes' answers must agree; the resident route must have answered the
writes, and what they wrote survives a reopen."""

from quorvanta import _native

from conftest import open_db

WRITES = [
    ("UNWIND $rows AS r CREATE (:Person {id: r.id, name: r.name})",
     {"rows": [{"id": i, "name": f"p{i}"} for i in range(300)]}),
    # Missing and null keys, a float, a literal, two labels, a key the
    # catalog has not seen, a row key nothing reads.
    ("UNWIND $rows AS r CREATE (:Person:Friend {id: r.id, score: r.score, tag: 'x', fresh: r.fresh})",
     {"rows": [{"id": 1, "score": 1.5, "other": [1, 2]}, {"id": 2}, {"id": 3, "score": None, "fresh": True}]}),
    ("UNWIND $rows AS r CREATE (:City {name: r.name})", {"rows": [{"name": "Paris"}, {"name": ""}, {"name": "Zürich"}]}),
    ("UNWIND $rows AS r CREATE (:Empty)", {"rows": [{}, {}]}),
]


def _graph(db, project):
    rows = db.query(f"USE {project} MATCH (n) RETURN id(n) AS id, labels(n) AS labels, properties(n) AS props "
                    "ORDER BY id")["rows"]
    for row in rows:
        # The creation stamp is each statement's own clock.
        row[2]["value"].pop("created_at", None)
    return rows


def _statistics(result):
    stats = dict((result.get("summary") or {}).get("statistics") or {})
    return {k: v for k, v in stats.items() if not k.startswith("elapsed")}


def test_row_creates_agree_with_the_host_and_survive_reopen(tmp_path):
    db = open_db(tmp_path / "db")
    try:
        db.query("CREATE PROJECT resident")
        db.query("CREATE PROJECT host")
        before = _native._testing_resident_route_counts()["row_mutation"]
        for text, params in WRITES:
            _native._testing_wait_for_resident_publication()
            on_resident = db.query(f"USE resident {text}", parameters=params)
            _native._testing_decline_resident_route(True)
            try:
                on_host = db.query(f"USE host {text}", parameters=params)
            finally:
                _native._testing_decline_resident_route(False)
            assert _statistics(on_resident) == _statistics(on_host), text
            assert on_resident.get("columns") == on_host.get("columns"), text
            assert _graph(db, "resident") == _graph(db, "host"), text
        assert _native._testing_resident_route_counts()["row_mutation"] - before == len(WRITES)
        expected = _graph(db, "host")
    finally:
        db.close()
    db = open_db(tmp_path / "db")
    try:
        assert _graph(db, "resident") == expected
        assert _graph(db, "host") == expected
    finally:
        db.close()


def test_row_creates_the_route_leaves_to_the_host(tmp_path):
    db = open_db(tmp_path / "db")
    try:
        db.query("CREATE PROJECT demo")
        before = _native._testing_resident_route_counts()["row_mutation"]
        for text, params in [
            # A value the records do not carry, no rows.
            ("UNWIND $rows AS r CREATE (:L {v: r.v})", {"rows": [{"v": [1, 2]}]}),
            ("UNWIND $rows AS r CREATE (:L {v: r.v})", {"rows": []}),
            # Expressions, a bound variable, a RETURN after the write.
            ("UNWIND $rows AS r CREATE (:L {v: r.v + 1})", {"rows": [{"v": 1}]}),
            ("UNWIND $rows AS r CREATE (n:L {v: r.v}) RETURN n.v", {"rows": [{"v": 1}]}),
        ]:
            _native._testing_wait_for_resident_publication()
            db.query(f"USE demo {text}", parameters=params)
        assert _native._testing_resident_route_counts()["row_mutation"] == before
        assert db.query("USE demo MATCH (n:L) RETURN count(n) AS c")["rows"] == [[{"type": "integer", "value": "3"}]]
    finally:
        db.close()

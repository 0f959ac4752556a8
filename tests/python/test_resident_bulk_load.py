"""Bulk node loads (UNWIND over rows, CREATE a node each) laid on the
resident image one statement after another, among deletes and SETs of the
nodes they created: every read afterwards, by id, by property and in full,
must be what the host reads, and the graphs must survive a reopen."""

from resident_writes import compare_routes


def test_bulk_loads_read_back_alike_on_both_routes(tmp_path):
    def rows(lo, hi):
        return {"rows": [{"id": i, "name": f"p{i}"} for i in range(lo, hi)]}
    load = "UNWIND $rows AS r CREATE (:Person {id: r.id, name: r.name})"
    by_id = "MATCH (n) WHERE id(n) IN $ids RETURN id(n) AS i, n.id AS k, n.name AS s, labels(n) AS l ORDER BY i"
    ids = {"ids": [0, 1, 9, 17, 150, 299, 300, 301, 319, 320, 333, 399, 400, 401, 520, 9999]}
    by_key = "MATCH (n:Person) WHERE n.id IN [0, 8, 9, 150, 299, 300, 333, 405] RETURN n.id AS k, n.flag AS f ORDER BY k"
    totals = "MATCH (n) RETURN count(n) AS c, sum(n.id) AS s, count(n.flag) AS f"
    writes = [
        (load, rows(0, 300), True),
        (by_id, ids, None), (by_key, {}, None), (totals, {}, None),
        ("UNWIND $rows AS r CREATE (:Person:Customer {id: r.id, name: r.name})", rows(300, 320), True),
        ("MATCH (n:Person) WHERE n.id % 9 = 0 DELETE n", {}, None),
        (by_id, ids, None), (totals, {}, None),
        (load, rows(320, 400), True),
        ("MATCH (n:Person) WHERE n.id >= 290 AND n.id < 330 SET n.flag = n.id % 2 = 0", {}, None),
        (load, rows(400, 410), True),
        ("UNWIND $rows AS r CREATE (:Person {id: r.id})-[:KNOWS]->(:Person {id: r.id + 1000})", rows(410, 420), True),
        (by_id, ids, None), (by_key, {}, None), (totals, {}, None),
    ]
    compare_routes(tmp_path / "db", [], writes, "row_mutation")

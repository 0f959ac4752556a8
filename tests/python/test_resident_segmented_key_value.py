"""Every relationship's properties of one type as key-value texts
([k IN keys(r) | k + '->' + r[k]]): the spellings the CPU road's segmented
program takes, and the shapes and stored values it leaves to the host, each
with the host's answer on every road."""

import pytest

from conftest import open_db
from resident_compare import RESIDENT_ROADS, compare_reads, on_host, on_resident

# Byte order of the keys puts 'B' before 'a' and 'a' before 'ab'; a key
# held only by a U relationship is listed for none of the T ones. A null
# creation stamp leaves the relationships without one.
GRAPH = ("CREATE (a:P {n: 1})-[:T {a: 'x', ab: '', B: 'é', since: '2020-01-01', created_at: null}]->(b:P {n: 2}), "
         "(a)-[:T {ab: 'yy', created_at: null}]->(b), (b)-[:T {created_at: null}]->(a), "
         "(b)-[:T {a: 'self', created_at: null}]->(b), (a)-[:U {other: 'o', a: 'u', created_at: null}]->(b)")

# (read, whether the CPU road's segmented program answers it)
READS = [
    ("MATCH ()-[r:T]->() RETURN [k IN keys(r) | k + '->' + r[k]] AS pairs", True),
    ("MATCH ()<-[r:T]-() RETURN [k IN keys(r) | k + '->' + r[k]] AS pairs", True),
    ("MATCH ()-[rel:T]->() RETURN [key IN KEYS(rel) | key + '->' + rel[key]] AS kv", True),
    ("MATCH ()-[`the rel`:T]->() RETURN [k IN Keys(`the rel`) | k + '->' + `the rel`[k]] AS `key values`", True),
    ("MATCH ()-[r:T]->() RETURN [k IN keys(r) | k + '->' + r[k]]", True),
    ("MATCH ()-[r:U]->() RETURN [k IN keys(r) | k + '->' + r[k]] AS pairs", True),
    ("MATCH ()-[r:Missing]->() RETURN [k IN keys(r) | k + '->' + r[k]] AS pairs", True),
    # Other shapes: the host's.
    ("MATCH ()-[r:T]-() RETURN [k IN keys(r) | k + '->' + r[k]] AS pairs", False),
    ("MATCH ()-[r]->() RETURN [k IN keys(r) | k + '->' + r[k]] AS pairs", False),
    ("MATCH ()-[r:T|U]->() RETURN [k IN keys(r) | k + '->' + r[k]] AS pairs", False),
    ("MATCH (a)-[r:T]->() RETURN [k IN keys(r) | k + '->' + r[k]] AS pairs", False),
    ("MATCH ()-[r:T]->(:P) RETURN [k IN keys(r) | k + '->' + r[k]] AS pairs", False),
    ("MATCH ()-[r:T {a: 'x'}]->() RETURN [k IN keys(r) | k + '->' + r[k]] AS pairs", False),
    ("MATCH ()-[r:T*1..1]->() RETURN [k IN keys(r[0]) | k + '->' + r[0][k]] AS pairs", False),
    ("OPTIONAL MATCH ()-[r:T]->() RETURN [k IN keys(r) | k + '->' + r[k]] AS pairs", False),
    ("MATCH ()-[r:T]->() WHERE r.a = 'x' RETURN [k IN keys(r) | k + '->' + r[k]] AS pairs", False),
    ("MATCH ()-[r:T]->() RETURN [k IN keys(r) | k + ': ' + r[k]] AS pairs", False),
    ("MATCH ()-[r:T]->() RETURN [k IN keys(r) | r[k] + '->' + k] AS pairs", False),
    ("MATCH ()-[r:T]->() RETURN [k IN keys(r) | k + ('->' + r[k])] AS pairs", False),
    ("MATCH ()-[r:T]->() RETURN [k IN keys(r) WHERE k <> 'a' | k + '->' + r[k]] AS pairs", False),
    ("MATCH ()-[r:T]->() RETURN DISTINCT [k IN keys(r) | k + '->' + r[k]] AS pairs", False),
    ("MATCH ()-[r:T]->() RETURN [k IN keys(r) | k + '->' + r[k]] AS pairs, 1 AS one", False),
    ("MATCH ()-[r:T]->() RETURN [k IN keys(r) | k + '->' + r[k]] AS pairs LIMIT 2", False),
]
TEXTS = [text for text, _ in READS]


def _graph(path, *writes):
    db = open_db(path)
    db.query("CREATE PROJECT demo")
    db.query(f"USE demo {GRAPH}")
    for write in writes:
        db.query(f"USE demo {write}")
    db.close()
    return open_db(path, device="cpu")


def _taken_on_cpu(db, texts):
    """Per read, whether the CPU road's segmented family answered it, each
    answer checked against the host's."""
    taken = []
    for text in texts:
        host = on_host(db, f"USE demo {text}")
        got, counts = on_resident(db, f"USE demo {text}")
        assert got == host, (text, host, got)
        taken.append(counts["segmented_aggregation"] == 1)
    return taken


def test_key_value_spellings_run_as_one_program_with_the_hosts_answer(tmp_path):
    db = _graph(tmp_path / "db")
    try:
        taken = _taken_on_cpu(db, TEXTS)
        first = on_host(db, f"USE demo {TEXTS[0]}")
    finally:
        db.close()
    assert taken == [expected for _, expected in READS], list(zip(TEXTS, taken))
    # Keys in byte order, absent keys left out, empty and non-ASCII texts kept.
    assert sorted(str(row) for row in first.rows) == sorted(str(row) for row in [
        [{"type": "list", "value": [{"type": "string", "value": v} for v in vs]}]
        for vs in (["B->é", "a->x", "ab->", "since->2020-01-01"], ["ab->yy"], [], ["a->self"])])
    compare_reads(tmp_path / "db", open_db, [f"USE demo {t}" for t in TEXTS])


# Stored values that leave the program to the host: a key with anything but
# text on a live relationship, whatever its type, and more than 31 keys.
HOST_VALUES = [
    "MATCH ()-[r:U]->() SET r.weight = 3",
    "MATCH ()-[r:U]->() SET r.a = 1.5",
    "MATCH ()-[r:T {a: 'x'}]->() SET r.flag = true",
    "MATCH ()-[r:T {a: 'x'}]->() SET r.tags = ['p', 'q']",
    "MATCH ()-[r:U]->() SET r += {" + ", ".join(f"k{i}: 'v'" for i in range(30)) + "}",
]


@pytest.mark.parametrize("write", HOST_VALUES)
def test_keys_holding_other_values_are_the_hosts(tmp_path, write):
    db = _graph(tmp_path / "db", write)
    try:
        assert _taken_on_cpu(db, TEXTS[:3]) == [False] * 3
    finally:
        db.close()
    compare_reads(tmp_path / "db", open_db, [f"USE demo {t}" for t in TEXTS[:3]])


# Values that keep the program: a number on a deleted relationship, 31 keys
# in all, a key removed from every relationship.
PROGRAM_VALUES = [
    "MATCH ()-[r:U]->() SET r.weight = 3 WITH r DELETE r",
    "MATCH ()-[r:U]->() SET r += {" + ", ".join(f"k{i}: 'v'" for i in range(26)) + "}",
    "MATCH ()-[r:T]->() REMOVE r.since",
]


@pytest.mark.parametrize("write", PROGRAM_VALUES)
def test_text_keys_keep_the_program(tmp_path, write):
    db = _graph(tmp_path / "db", write)
    try:
        assert _taken_on_cpu(db, TEXTS[:3]) == [True] * 3
    finally:
        db.close()


def test_stamped_relationships_are_the_hosts(tmp_path):
    # The creation stamp every relationship gets is a temporal value, not a
    # text: the host answers, here with its error for text plus a temporal
    # value.
    db = open_db(tmp_path / "db")
    db.query("CREATE PROJECT demo")
    db.query("USE demo CREATE (a:P)-[:T {a: 'x'}]->(b:P)")
    db.close()
    db = open_db(tmp_path / "db", device="cpu")
    try:
        assert _taken_on_cpu(db, TEXTS[:1]) == [False]
        assert not on_host(db, f"USE demo {TEXTS[0]}").ok
    finally:
        db.close()
    compare_reads(tmp_path / "db", open_db, [f"USE demo {TEXTS[0]}"])

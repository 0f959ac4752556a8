"""Cypher through EmbeddedDatabase.query: results as dictionaries, parameters
in both directions, and the errors of every stage."""

import collections.abc
import dataclasses
import functools
import math
import re

import pytest

from conftest import open_db

NULL = {"type": "null"}


def I(n):  # noqa: E743
    return {"type": "integer", "value": str(n)}


def S(s):
    return {"type": "string", "value": s}


def F(x):
    return {"type": "float", "value": x}


def B(b):
    return {"type": "boolean", "value": b}


def L(*items):
    return {"type": "list", "value": list(items)}


def M(**entries):
    return {"type": "map", "value": dict(sorted(entries.items()))}


GRAPH = ("CREATE (:Person {name: 'Ada', born: 1815})-[:KNOWS {since: 1833}]->"
         "(:Person {name: 'Charles', born: 1791}), (:City {name: 'London'})")


@pytest.fixture
def graph(project):
    db, run = project
    run(GRAPH)
    return db, run


def test_result_dictionary_shape(graph):
    _, run = graph
    result = run("MATCH (p:Person) RETURN p.name AS name, p.born AS born ORDER BY name")
    assert list(result) == ["catalog", "columns", "rows", "summary"]
    assert [c["name"] for c in result["columns"]] == ["name", "born"]
    for column in result["columns"]:
        assert list(column) == ["name", "value_type", "nullable"]
        assert isinstance(column["value_type"], str) and isinstance(column["nullable"], bool)
    assert result["rows"] == [[S("Ada"), I(1815)], [S("Charles"), I(1791)]]
    summary = result["summary"]
    assert list(summary) == ["bookmark", "statistics", "truncated", "truncation_reason"]
    assert list(summary["statistics"]) == ["elapsed_ms", "elapsed_us", "rows", "nodes", "edges", "updates"]
    assert summary["statistics"]["rows"] == 2
    assert summary["truncated"] is False and summary["truncation_reason"] is None
    catalog = result["catalog"]
    if catalog is not None:
        assert list(catalog) == ["project_id", "schema_revision", "labels", "relationship_types", "properties",
                                 "functions", "indexes"]


READS = [
    ("MATCH (p:Person) RETURN count(p) AS n", [[I(2)]]),
    ("MATCH (a:Person)-[k:KNOWS]->(b:Person) RETURN a.name, k.since, b.name", [[S("Ada"), I(1833), S("Charles")]]),
    ("MATCH (p:Person) WHERE p.born < 1800 RETURN p.name AS name", [[S("Charles")]]),
    ("MATCH (p:Person {name: 'Nobody'}) RETURN p.name AS name", []),
    ("MATCH (c:City) RETURN c.name AS name, c.missing AS missing", [[S("London"), NULL]]),
    ("UNWIND [3, 1, 2] AS x RETURN x ORDER BY x DESC", [[I(3)], [I(2)], [I(1)]]),
    ("RETURN 1 + 2 AS n, 7.5 / 2 AS f, 'a' + 'b' AS s, 1 < 2 AS t, null AS z",
     [[I(3), F(3.75), S("ab"), B(True), NULL]]),
    ("RETURN [1, 'x', null] AS l, {b: 2, a: [true]} AS m",
     [[L(I(1), S("x"), NULL), M(a=L(B(True)), b=I(2))]]),
    ("RETURN 9007199254740993 AS big, -9223372036854775808 AS least",
     [[I(9007199254740993), I(-9223372036854775808)]]),
    ("MATCH (p:Person) RETURN p.name AS name ORDER BY name SKIP 1 LIMIT 1", [[S("Charles")]]),
]


@pytest.mark.parametrize("cypher, rows", READS)
def test_reads(graph, cypher, rows):
    _, run = graph
    assert run(cypher)["rows"] == rows


def test_graph_values_come_back_as_typed_maps(graph):
    _, run = graph
    [[node]] = run("MATCH (p:Person {name: 'Ada'}) RETURN p")["rows"]
    assert node["type"] == "node"
    value = node["value"]
    assert list(value) == ["id", "labels", "properties"]
    assert isinstance(value["id"], str)
    assert value["labels"] == ["Person"]
    properties = dict(value["properties"])
    # Every created element is stamped with its statement's time.
    stamp = properties.pop("created_at")
    assert stamp["type"] == "date_time"
    assert list(stamp["value"]) == ["seconds", "nanos", "timezone"] and stamp["value"]["timezone"] == "UTC"
    assert properties == {"born": I(1815), "name": S("Ada")}
    [[rel]] = run("MATCH (:Person)-[k:KNOWS]->(:Person) RETURN k")["rows"]
    assert rel["type"] == "relationship"
    assert list(rel["value"]) == ["id", "source", "target", "relationship_type", "properties"]
    assert rel["value"]["relationship_type"] == "KNOWS"
    assert rel["value"]["source"] == value["id"]
    assert {k: v for k, v in rel["value"]["properties"].items() if k != "created_at"} == {"since": I(1833)}


WRITES = [
    # (write, read back, expected rows)
    ("CREATE (:Person {name: 'Grace', born: 1906})",
     "MATCH (p:Person) RETURN p.name AS n ORDER BY n", [[S("Ada")], [S("Charles")], [S("Grace")]]),
    ("MATCH (p:Person {name: 'Ada'}) SET p.born = 1816",
     "MATCH (p:Person {name: 'Ada'}) RETURN p.born", [[I(1816)]]),
    ("MATCH (p:Person {name: 'Ada'}) REMOVE p.born",
     "MATCH (p:Person {name: 'Ada'}) RETURN p.born", [[NULL]]),
    ("MATCH (c:City) DELETE c", "MATCH (c:City) RETURN count(c)", [[I(0)]]),
    ("MATCH (p:Person) DETACH DELETE p", "MATCH (n) RETURN count(n)", [[I(1)]]),
    ("MERGE (c:City {name: 'Paris'})", "MATCH (c:City) RETURN c.name AS n ORDER BY n", [[S("London")], [S("Paris")]]),
    ("MERGE (c:City {name: 'London'})", "MATCH (c:City) RETURN count(c)", [[I(1)]]),
]


@pytest.mark.parametrize("write, read, rows", WRITES)
def test_writes_are_read_back(graph, write, read, rows):
    _, run = graph
    result = run(write)
    assert result["summary"]["bookmark"] is not None
    assert run(read)["rows"] == rows


def test_project_selected_by_id_in_every_uuid_form(graph):
    db, _ = graph
    [[pid, name]] = db.query("SHOW PROJECTS")["rows"]
    assert name == S("demo")
    text = pid["value"]
    for form in (text, text.upper(), text.replace("-", ""), "{" + text + "}", "urn:uuid:" + text):
        assert db.query("MATCH (p:Person) RETURN count(p)", project_id=form)["rows"] == [[I(2)]]


@dataclasses.dataclass
class Point:
    x: int
    label: str


class ReadOnlyMapping(collections.abc.Mapping):
    def __init__(self, data):
        self._data = data

    def __getitem__(self, key):
        return self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)


PARAMETERS = [
    (None, NULL),
    (True, B(True)),
    (False, B(False)),
    (0, I(0)),
    (2 ** 63 - 1, I(2 ** 63 - 1)),
    (-2 ** 63, I(-2 ** 63)),
    (2 ** 53 + 1, I(2 ** 53 + 1)),
    (1.25, F(1.25)),
    (float("nan"), NULL),
    (float("inf"), NULL),
    ("héllo ✓", S("héllo ✓")),
    ("", S("")),
    (b"\x00\xff", L(I(0), I(255))),
    (bytearray(b"\x07"), L(I(7))),
    ([1, "a", None, [2.5]], L(I(1), S("a"), NULL, L(F(2.5)))),
    ((1, 2), L(I(1), I(2))),
    ([], L()),
    ({"b": 1, "a": {"c": [True]}}, M(a=M(c=L(B(True))), b=I(1))),
    ({}, M()),
    (Point(3, "p"), M(label=S("p"), x=I(3))),
    (ReadOnlyMapping({"k": "v"}), M(k=S("v"))),
]


@pytest.mark.parametrize("value, typed", PARAMETERS)
def test_parameters_round_trip(project, value, typed):
    _, run = project
    assert run("RETURN $p AS v", parameters={"p": value})["rows"] == [[typed]]


def _answer(run, cypher, parameters):
    try:
        return "rows", run(cypher, parameters=parameters)["rows"]
    except RuntimeError as e:
        return "error", str(e)


# Values whose answers or errors every parameter road must give alike, with
# the answer of `RETURN $p AS v` (None: the long ones, checked by kind); the
# text parameter sits at the request's bound (the compact object {"p": "…"}
# is its length plus 8 bytes) and one byte past it.
DEEP = functools.reduce(lambda v, _: [v], range(100), 1)
ROAD_CASES = [
    ([{"id": 1, "name": "p1", "score": 0.25, "ok": True, "gone": None, "tags": ["a", [2]]}],
     ("rows", [[L(M(gone=NULL, id=I(1), name=S("p1"), ok=B(True), score=F(0.25), tags=L(S("a"), L(I(2)))))]])),
    ([{"f": float("nan"), "g": float("inf"), "h": -0.0, "u": 2 ** 64 - 1, "s": -2 ** 63}],
     ("rows", [[L(M(f=NULL, g=NULL, h=F(-0.0), s=I(-2 ** 63), u=F(float(2 ** 64 - 1))))]])),
    ([{"$quorvanta_type": "date", "days": 3}], ("rows", [[L({"type": "date", "value": 3})]])),
    ({"$quorvanta_type": "date", "days": 1.5},
     ("error", "InvalidData: parameter $p: typed parameter days must be an integer")),
    ([{"$quorvanta_type": "week"}],
     ("error", "InvalidData: parameter $p: typed parameter has an unknown $quorvanta_type")),
    ({1: 2}, ("error", "dictionary keys must be strings")),
    ([{"k": 2 ** 64}], ("error", "JSON number out of range")),
    ([-2 ** 63 - 1], ("error", "JSON number out of range")),
    ([b"\x00\xff", bytearray(b"\x07")], ("rows", [[L(L(I(0), I(255)), L(I(7)))]])),
    ("\ud800", ("error", "surrogates not allowed")),
    (DEEP, ("rows", None)),
    ([DEEP, DEEP], ("rows", None)),
    (functools.reduce(lambda v, _: [v], range(200), 1), ("error", "value nesting exceeds 128 levels")),
    ("x" * ((16 << 20) - 8), ("rows", None)),
    ("x" * ((16 << 20) - 7), ("error", "InvalidData: query parameters exceed 16 MiB")),
]


@pytest.mark.parametrize("index", range(len(ROAD_CASES)))
def test_parameters_answer_alike_on_every_road(project, index):
    # A dict goes to query values on its own road where it can; any other
    # mapping goes through JSON, which the in-process request then converts
    # in one walk, or leaves to its own checks and conversion.
    _, run = project
    value, (kind, expected) = ROAD_CASES[index]
    direct = _answer(run, "RETURN $p AS v", {"p": value})
    assert _answer(run, "RETURN $p AS v", ReadOnlyMapping({"p": value})) == direct
    assert direct[0] == kind, direct[1] if kind == "rows" else None
    if kind == "error":
        assert direct[1].endswith(expected)
    elif expected is not None:
        assert direct[1] == expected
    # A text that does not parse fails for its syntax first, whatever the
    # parameters hold, as long as they leave the caller.
    broken = _answer(run, "RETURN $p AS", {"p": value})
    assert _answer(run, "RETURN $p AS", ReadOnlyMapping({"p": value})) == broken
    assert broken[0] == "error"


def test_parameters_from_a_dataclass_and_as_a_filter(graph):
    _, run = graph

    @dataclasses.dataclass
    class Params:
        name: str
        born: int

    result = run("MATCH (p:Person) WHERE p.name = $name AND p.born = $born RETURN p.name", parameters=Params("Ada", 1815))
    assert result["rows"] == [[S("Ada")]]
    # A parameter written by one query is read back by the next.
    run("CREATE (:Item {blob: $b, tags: $t, meta: $m})",
        parameters={"b": b"\x01\x02", "t": ["x", "y"], "m": 7.5})
    assert run("MATCH (i:Item) RETURN i.blob, i.tags, i.meta")["rows"] == [
        [L(I(1), I(2)), L(S("x"), S("y")), F(7.5)]]


def test_unused_extreme_parameters_convert(project):
    _, run = project
    assert run("RETURN 1 AS one", parameters={"u": 2 ** 64 - 1, "s": -2 ** 63})["rows"] == [[I(1)]]


class Exploding(collections.abc.Mapping):
    def __getitem__(self, key):
        raise ValueError("boom while reading")

    def __iter__(self):
        return iter(["k"])

    def __len__(self):
        return 1


REFUSED = [
    # (query keyword arguments, exact message or a pattern)
    ({"parameters": {"n": 2 ** 64}}, "JSON number out of range"),
    ({"parameters": {"n": -2 ** 63 - 1}}, "JSON number out of range"),
    ({"parameters": {"n": [[2 ** 70]]}}, "JSON number out of range"),
    ({"parameters": {1: "x"}}, "dictionary keys must be strings"),
    ({"parameters": {"m": {2: "x"}}}, "dictionary keys must be strings"),
    ({"parameters": [1]}, "invalid type: list, expected a mapping or a dataclass instance"),
    ({"parameters": {"o": object()}}, "unsupported type: object"),
    ({"parameters": Exploding()}, "boom while reading"),
    ({"project_id": "nope"}, "invalid character: expected [0-9a-fA-F-], found `n` at 0"),
    ({"project_id": "nope", "parameters": [1]}, "invalid character: expected [0-9a-fA-F-], found `n` at 0"),
    ({"query_options": {"limits": {"rows": 0}}}, "invalid client configuration: query result limits must be non-zero"),
    ({"query_options": {"consistency": "EVENTUAL"}}, re.compile(r"^query event decoding failed: ")),
    ({"query_options": {"bogus": 1}}, re.compile(r"^query event decoding failed: unknown field `bogus`")),
    ({"query_options": []}, re.compile(r"^query event decoding failed: invalid length 0")),
    ({"operation_options": {"timeout": 5}}, "unknown field `timeout`, expected `operation_id` or `timeout_ms`"),
    ({"operation_options": {"timeout_ms": -1}}, re.compile("timeout_ms")),
    ({"operation_options": [1]}, "invalid type: list, expected a mapping or a dataclass instance"),
    ({"operation_options": {"operation_id": "x" * 257}},
     "invalid embedded configuration: operation ID must contain 1 to 256 bytes"),
    ({"operation_options": {"operation_id": ""}},
     "invalid embedded configuration: operation ID must contain 1 to 256 bytes"),
    ({"operation_options": {"timeout_ms": 0}}, re.compile(r"operation deadline elapsed before dispatch$")),
]


@pytest.mark.parametrize("kwargs, message", REFUSED)
def test_refused_arguments(project, kwargs, message):
    db, run = project
    with pytest.raises(RuntimeError) as info:
        run("RETURN 1 AS one", **kwargs)
    assert len(info.value.args) == 1
    if isinstance(message, str):
        assert info.value.args[0] == message
    else:
        assert message.search(info.value.args[0]), info.value.args[0]
    assert db.status()["active_operations"] == 0


def test_binding_errors_are_type_errors(db):
    for call in (lambda: db.query(5), lambda: db.query("RETURN 1", project_id=5), lambda: db.query(),
                 lambda: db.query("RETURN 1", "extra"), lambda: db.query("RETURN 1", nope=1),
                 lambda: db.cancel(5)):
        with pytest.raises(TypeError):
            call()


def test_options_that_are_accepted(project):
    _, run = project
    one = [[I(1)]]
    assert run("RETURN 1 AS one", operation_options={"operation_id": "mine", "timeout_ms": None})["rows"] == one

    @dataclasses.dataclass
    class Options:
        operation_id: str
        timeout_ms: int

    assert run("RETURN 1 AS one", operation_options=Options("dc", 60000))["rows"] == one
    assert run("RETURN 1 AS one", query_options={"limits": {}})["rows"] == one
    assert run("RETURN 1 AS one", query_options=[None])["rows"] == one
    assert run("RETURN 1 AS one", query_options={"consistency": "PUBLISHED", "bookmark": None})["rows"] == one
    assert run("RETURN 1 AS one", parameters=None, query_options=None, operation_options=None)["rows"] == one


DATABASE_ERRORS = [
    ("RETURN", "QUERY_SYNTAX"),
    ("MATCH (n RETURN n", "QUERY_SYNTAX"),
    ("USE nowhere MATCH (n) RETURN n", "PROJECT_NOT_FOUND"),
    ("MATCH (n) RETURN n", "PROJECT_NOT_FOUND"),  # no project selected
]


def code_in(message, code):
    """The error's code, in its wire form or its name form."""
    camel = "".join(part.capitalize() for part in code.split("_"))
    return code in message or camel in message


@pytest.mark.parametrize("cypher, code", DATABASE_ERRORS)
def test_database_errors_name_their_code(db, cypher, code):
    db.query("CREATE PROJECT demo")
    with pytest.raises(RuntimeError) as info:
        db.query(cypher)
    assert code_in(info.value.args[0], code), info.value.args[0]


def test_blank_cypher_is_refused_before_the_database(db):
    for text in ("", "   ", "\t\n", "\u3000"):
        with pytest.raises(RuntimeError) as info:
            db.query(text)
        assert info.value.args == ("invalid client configuration: Cypher is empty",)


def test_rows_of_many_batches_keep_their_order_and_kinds(project):
    # More rows than one batch holds, with columns of several kinds (and a
    # column whose kind changes from row to row), read back in order.
    _, run = project
    n = 10_000
    result = run("UNWIND range(0, $n - 1) AS x RETURN x AS i, x * 0.5 AS f, toString(x) AS s, x % 2 = 0 AS b, "
                 "CASE WHEN x % 3 = 0 THEN null WHEN x % 3 = 1 THEN x ELSE 'x' END AS mixed",
                 parameters={"n": n})
    def mixed(x):
        return NULL if x % 3 == 0 else I(x) if x % 3 == 1 else S("x")

    assert result["rows"] == [[I(x), F(x * 0.5), S(str(x)), B(x % 2 == 0), mixed(x)] for x in range(n)]
    assert result["summary"]["statistics"]["rows"] == n
    run("UNWIND range(0, $n - 1) AS x CREATE (:N {v: x, t: toString(x)})", parameters={"n": n})
    rows = run("MATCH (m:N) WHERE m.v >= 10 RETURN m.v AS v, m.t AS t, m.gone IS NULL AS absent")["rows"]
    assert sorted(rows, key=lambda r: int(r[0]["value"])) == [[I(x), S(str(x)), B(True)] for x in range(10, n)]


def test_result_limits(graph):
    _, run = graph
    query = "MATCH (p:Person) RETURN p.name"
    assert len(run(query, query_options={"limits": {"rows": 2}})["rows"]) == 2
    with pytest.raises(RuntimeError) as info:
        run(query, query_options={"limits": {"rows": 1}})
    assert code_in(info.value.args[0], "RESULT_BUDGET_EXCEEDED"), info.value.args[0]


def test_operation_ids_are_released(project):
    db, run = project
    for _ in range(3):
        run("RETURN 1 AS one", operation_options={"operation_id": "same"})
    assert db.cancel("same") is False
    assert db.status()["active_operations"] == 0


def test_indexed_match_per_row_finds_what_a_scan_finds(project):
    # Keys that come from the row go through the equality index; numbers of
    # either kind, NULL, and nodes the statement itself changed must still
    # match as Cypher equality says.
    db, run = project
    run("CREATE (:K {k: 1}), (:K {k: 2.0}), (:K {k: 'x'}), (:K {k: 0.0}), (:K {k: 5})")
    run("CREATE INDEX k_by_k FOR (n:K) ON (n.k)")
    rows = [{"v": 1.0}, {"v": 2}, {"v": "x"}, {"v": None}, {"v": 0}, {"v": 7}]
    result = run("UNWIND $rows AS row MATCH (n:K {k: row.v}) RETURN toString(row.v) AS v, toString(n.k) AS k",
                 parameters={"rows": rows})
    found = sorted(tuple(c["value"] for c in r) for r in result["rows"])
    assert found == [("0", "0"), ("1", "1"), ("2", "2"), ("x", "x")]  # toString drops a whole float's ".0"
    # A node the same statement re-keyed is found under its new key, not its old one.
    result = run("MATCH (m:K {k: 5}) SET m.k = 7 WITH count(*) AS c UNWIND $rows AS row "
                 "MATCH (n:K {k: row.v}) RETURN count(n) AS n", parameters={"rows": [{"v": 7}, {"v": 5}]})
    assert [[c["value"] for c in r] for r in result["rows"]] == [["1"]]


def test_write_admission_refusal_reaches_python_as_its_text(data_dir):
    # The refusal is retryable with a retry hint in the engine; the module
    # raises only its text, which names the code, and stores nothing.
    db = open_db(data_dir, budgets={"max_write_bytes": 1 << 20})
    try:
        db.query("CREATE PROJECT demo")
        with pytest.raises(RuntimeError) as info:
            db.query("USE demo CREATE (:N {s: $s})", parameters={"s": "x" * (1 << 20)})
        assert info.value.args == (
            "database startup or shutdown failed: WriteAdmissionFull: encoded mutation exceeds write-admission bytes",)
        assert db.query("USE demo MATCH (n:N) RETURN count(n) AS c")["rows"] == [[{"type": "integer", "value": "0"}]]
    finally:
        db.close()

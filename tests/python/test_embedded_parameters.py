"""Parameters of exact built-in types reach the engine as query values
directly; anything else goes through their JSON form. Both must give the same
answers and the same errors."""

import json

import pytest


class Listish(list):
    """A list subclass: it sends the whole parameter set the JSON way."""


def json_way(parameters):
    return {**parameters, "zz_json": Listish([1])}


def deep(n):
    v = 1
    for _ in range(n):
        v = [v]
    return v


SAME = [
    None, True, 0, -2 ** 63, 2 ** 63 - 1, 2 ** 63, 2 ** 64 - 1, -0.0, 1e308, 5e-324, float("nan"), float("-inf"),
    "", "\x00\"\\\n\x1f\x7f é ✓ 𝄞", b"", b"\x00\xff", bytearray(b"\x07\x08"), [1, "a", None, [2.5, (True,)]],
    (), {"b": 1, "a": {"c": [False]}, "": None, "é": 1, "e": 2}, deep(60), deep(100),
    {"$quorvanta_type": "date", "days": 3}, [{"$quorvanta_type": "local_time", "nanos": 5}],
    {"outer": {"$quorvanta_type": "bytes", "value": [1, 2]}},
    # Rows of a batch: keys that move, change, repeat as other objects of the
    # same text, nest, or turn into a typed value after plain rows.
    [{"a": 1, "b": 2}, {"b": 3, "a": 4}, {"a": 5, "c": 6}, {}, {"c": 7, "a": 8, "b": 9}],
    [{"".join(["a", "b"]): 1, "é": 2}, {"ab": 3, "".join(["é"]): 4}, {"ab\n": 5, "é\"": 6}],
    [{"x": {"x": 1, "y": {"x": 2}}, "y": [{"y": 3, "x": 4}]}, {"x": 5, "y": 6}],
    [{"a": 1}, {"$quorvanta_type": "date", "days": 3}, {"a": 2}],
    # The key order found for one row and taken again: a shorter or longer
    # row with the same leading keys, maps nested under the same keys in
    # another order, more keys than the rows' memo holds.
    [{"b": 1, "a": 2, "c": 3}, {"b": 4, "a": 5}, {"b": 6, "a": 7, "c": 8}, {"b": 9, "c": 10}],
    [{"b": {"a": 1, "b": 2}, "a": {"b": 3, "a": 4}}, {"b": 5, "a": 6}, {"a": {"a": 7, "b": 8}}],
    [{f"k{(i * 7) % 20:02}": i for i in range(20)}, {f"k{(i * 3) % 20:02}": -i for i in range(20)}],
]


@pytest.mark.parametrize("value", SAME, ids=range(len(SAME)))
def test_answers_equal_the_json_way(project, value):
    _, run = project
    direct = run("RETURN $p AS v", parameters={"p": value})
    assert direct["rows"] == run("RETURN $p AS v", parameters=json_way({"p": value}))["rows"]
    assert direct["columns"] == run("RETURN $p AS v", parameters=json_way({"p": value}))["columns"]


# Maps whose dicts hold their keys out of key order, row after row: a map's
# keys come back in key order and each member is found by its key.
OUT_OF_ORDER = [
    [{"name": "a", "id": 1}, {"name": "b", "id": 2}, {"id": 3, "name": "c"}],
    [{"c": 1, "b": 2, "a": 3}, {"c": 4, "a": 5}, {"a": 6, "c": 7, "b": 8}, {"b": 9}],
    [{"é": 1, "e": 2, "": 3, "E": 4}, {"e": 5, "é": 6}],
    [{"b": {"z": 1, "y": 2}, "a": {"d": 3, "c": 4}}, {"b": {"y": 5, "z": 6}, "a": {}}],
    [{f"k{(i * 7) % 20:02}": i for i in range(20)}, {f"k{(i * 3) % 20:02}": -i for i in range(20)}],
]


@pytest.mark.parametrize("rows", OUT_OF_ORDER, ids=range(len(OUT_OF_ORDER)))
def test_row_maps_are_in_key_order(project, rows):
    _, run = project
    statement = "UNWIND $rows AS m RETURN keys(m) AS k, [x IN keys(m) | m[x]] AS v"
    direct = run(statement, parameters={"rows": rows})["rows"]
    assert direct == run(statement, parameters=json_way({"rows": rows}))["rows"]
    for row, (keys, values) in zip(rows, direct):
        assert [k["value"] for k in keys["value"]] == sorted(row, key=lambda k: k.encode())
        assert len(values["value"]) == len(row)
    if all(isinstance(v, dict) for row in rows for v in row.values()):
        nested = "UNWIND $rows AS m RETURN [x IN keys(m) | keys(m[x])] AS k"
        assert run(nested, parameters={"rows": rows})["rows"] == run(nested, parameters=json_way({"rows": rows}))["rows"]


# Rows whose dicts hold their keys out of key order, row after row, or more
# keys than the rows' key memo holds: each member is found by its key.
OUT_OF_ORDER = [
    [{"name": 1, "id": 2}, {"name": 3, "id": 4}, {"id": 5, "name": 6}],
    [{"c": 1, "b": 2, "a": 3}, {"c": 4, "a": 5}, {"a": 6, "c": 7, "b": 8}, {"b": 9}],
    [{"é": 1, "e": 2, "E": 3}, {"e": 4, "é": 5}],
    [{f"k{(i * 7) % 20:02}": i for i in range(20)}, {f"k{(i * 3) % 20:02}": -i for i in range(20)}],
]


@pytest.mark.parametrize("rows", OUT_OF_ORDER, ids=range(len(OUT_OF_ORDER)))
def test_rows_created_from_maps_out_of_key_order_read_back(project, rows):
    _, run = project
    keys = sorted({k for row in rows for k in row})
    create = "UNWIND $rows AS r CREATE (:P {" + ", ".join(f"`{k}`: r.`{k}`" for k in keys) + "})"
    read = "MATCH (p:P) RETURN " + ", ".join(f"p.`{k}`" for k in keys)
    expected = sorted(str([{"type": "integer", "value": str(row[k])} if k in row else {"type": "null"} for k in keys])
                      for row in rows)
    for way in (lambda p: p, json_way):
        run(create, parameters=way({"rows": rows}))
        assert sorted(map(str, run(read)["rows"])) == expected
        run("MATCH (p:P) DELETE p")


REFUSED = [
    {"p": 2 ** 64},
    {"p": [-2 ** 63 - 1]},
    {"p": {1: "x"}},
    {"p": "\ud800"},
    {"p": {"k\ud800": 1}},
    {"\ud800": 1},
    {"p": deep(200)},
    {"p": {"$quorvanta_type": "date"}},
    {"p": {"$quorvanta_type": "local_time", "nanos": -1}},
    {"p": "x" * (16 << 20)},
    {"p": ["\x00" * (3 << 20)]},
    {f"p{i}": i for i in range(16385)},
    {"p": [{"a": 1}, {"$quorvanta_type": "date"}]},
    {"p": [{"a": 1, "b": 2}, {"a": 3, 1: "x"}]},
    {"p": [{"k": 1}, {"k\ud800": 1}]},
    # Past the bound only by its rows' repeated keys.
    {"p": [{"k" * 1000: 1} for _ in range(17000)]},
]


@pytest.mark.parametrize("parameters", REFUSED, ids=range(len(REFUSED)))
def test_errors_equal_the_json_way(project, parameters):
    _, run = project
    messages = []
    for given in (parameters, json_way(parameters)):
        with pytest.raises(RuntimeError) as info:
            run("RETURN 1 AS one", parameters=given)
        messages.append(info.value.args[0])
    assert messages[0] == messages[1]


def test_a_batch_just_under_the_bound_is_taken(project):
    _, run = project
    # 2 + len('"p":') + the text's JSON: exactly 16 MiB.
    text = "x" * ((16 << 20) - 2 - 4 - 2)
    assert run("RETURN size($p) AS n", parameters={"p": text})["rows"] == [[{"type": "integer",
                                                                            "value": str(len(text))}]]


@pytest.mark.parametrize("escaped, json_bytes", [('"', 2), ("\\", 2), ("\x01", 6), ("\x1f", 6)])
def test_a_text_of_escapes_one_byte_past_the_bound_is_refused(project, escaped, json_bytes):
    _, run = project
    # A text whose JSON is exactly 16 MiB (as above), mostly bytes JSON
    # escapes: taken; one byte more: refused, as the JSON way refuses it.
    room = (16 << 20) - 2 - 4 - 2
    text = escaped * (room // json_bytes) + "x" * (room % json_bytes)
    assert run("RETURN size($p) AS n", parameters={"p": text})["rows"] == [[{"type": "integer",
                                                                            "value": str(len(text))}]]
    messages = []
    for given in ({"p": text + "x"}, json_way({"p": text + "x"})):
        with pytest.raises(RuntimeError) as info:
            run("RETURN size($p) AS n", parameters=given)
        messages.append(info.value.args[0])
    assert messages[0] == messages[1]


@pytest.mark.parametrize("number", [9, 10, 99, 100, 10 ** 18 - 1, 10 ** 18, 2 ** 63 - 1, -1, -10, -2 ** 63])
def test_integers_one_byte_past_the_bound_are_refused(project, number):
    _, run = project
    # Integers of one width and a text that brings their JSON to 16 MiB and
    # one byte: each integer counted a digit short would let the direct way
    # take what the JSON way refuses.
    items = [number] * 100_000
    items.append("x" * ((16 << 20) + 1 - len(json.dumps({"p": items + [""]}, separators=(",", ":")))))
    messages = []
    for given in ({"p": items}, json_way({"p": items})):
        with pytest.raises(RuntimeError) as info:
            run("RETURN size($p) AS n", parameters=given)
        messages.append(info.value.args[0])
    assert messages[0] == messages[1]


def test_rows_written_from_a_batch_read_back(project):
    _, run = project
    rows = [{"id": i, "name": f"p{i}", "score": i / 4, "tags": ["a", str(i)], "raw": bytes([i])} for i in range(50)]
    run("UNWIND $rows AS r CREATE (:P {id: r.id, name: r.name, score: r.score, tags: r.tags, raw: r.raw})",
        parameters={"rows": rows})
    direct = run("MATCH (p:P) RETURN p.id, p.name, p.score, p.tags, p.raw ORDER BY p.id")["rows"]
    run("MATCH (p:P) DELETE p")
    run("UNWIND $rows AS r CREATE (:P {id: r.id, name: r.name, score: r.score, tags: r.tags, raw: r.raw})",
        parameters=json_way({"rows": rows}))
    assert run("MATCH (p:P) RETURN p.id, p.name, p.score, p.tags, p.raw ORDER BY p.id")["rows"] == direct
    assert len(direct) == 50


def test_check_read_only_reads_its_statement(project):
    db, _ = project
    for way in (lambda p: p, json_way):
        assert db.query("CHECK READ ONLY", parameters=way({"statement": "USE demo MATCH (n) RETURN n"}))["rows"] == []
        for bad in ({"statement": 1}, {}, {"statement": ["USE demo MATCH (n) RETURN n"]}):
            with pytest.raises(RuntimeError, match=r"requires string parameter \$statement"):
                db.query("CHECK READ ONLY", parameters=way(bad))
        with pytest.raises(RuntimeError, match="write capability is required"):
            db.query("CHECK READ ONLY", parameters=way({"statement": "USE demo CREATE (n)"}))

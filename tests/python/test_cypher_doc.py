"""docs/cypher.md stays true: its examples run, and its tables name what the
code's own tables hold."""

import pathlib
import re

import pytest

from quorvanta import EmbeddedDatabase

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOC = (ROOT / "docs" / "cypher.md").read_text()


def source(path):
    return (ROOT / path).read_text()


def ticked(text):
    """The backticked names of a text's table lines."""
    rows = "\n".join(line for line in text.splitlines() if line.startswith("|"))
    return set(re.findall(r"`([^`|]+)`", rows))


def section(title):
    return DOC.split(f"## {title}\n", 1)[1].split("\n## ", 1)[0]


def test_every_example_runs_and_every_error_example_fails_as_named(tmp_path):
    blocks = re.findall(r"```(cypher|cypher-error)\n(.*?)```", DOC, re.S)
    assert len(blocks) > 20
    with EmbeddedDatabase(str(tmp_path), load_embeddings=False) as db:
        for kind, text in blocks:
            lines = text.strip().splitlines()
            expected = lines[0].removeprefix("// ").strip() if lines[0].startswith("//") else None
            statement = " ".join(line for line in lines if not line.startswith("//"))
            if kind == "cypher":
                db.query(statement)
            else:
                with pytest.raises(RuntimeError, match=re.escape(expected)):
                    db.query(statement)


def test_procedure_table_names_every_procedure_with_its_yield_columns():
    table = section("Graph procedures")
    code = re.findall(r'\{"(graph\.\w+)", \{[0-9, ]*\}, \{([^}]*)\}\}', source("src/cypher/bind/procedure_call.cpp"))
    assert len(code) >= 12
    rows = {m[0]: m[1] for m in re.findall(r"^\| `(graph\.\w+)` \|[^|]*\|([^|]*)\|$", table, re.M)}
    for name, columns in code:
        assert name in rows, name
        assert ticked("|" + rows[name]) == set(re.findall(r'"(\w+)"', columns)), name
    assert set(rows) == {name for name, _ in code}


def test_function_table_names_every_function_and_aggregate():
    table = ticked(section("Functions"))
    names = re.findall(r'\{"([a-z0-9.]+)", B::', source("src/cypher/syntax/builtin.cpp"))
    names += re.findall(r'\{"(\w+)", AggregateKind::', source("src/cypher/exec/aggregates.cpp"))
    assert len(names) > 80
    assert set(names) - table == set()


def test_error_table_names_every_code():
    enum = source("src/types/error.h").split("enum class ErrorCode", 1)[1].split("};", 1)[0]
    codes = re.findall(r"^\s+(\w+),", enum, re.M)
    assert len(codes) == 28
    rows = re.findall(r"^\| `(\w+)` \|", section("Errors"), re.M)
    assert rows == codes


def listed_keys(message):
    return set(re.findall(r"`(\w+)`", message.split("expected", 1)[1]))


def test_option_and_budget_tables_name_every_key_the_module_accepts(tmp_path):
    text = section("Options and budgets")
    with pytest.raises(RuntimeError) as refused:
        EmbeddedDatabase(str(tmp_path / "a"), load_embeddings=False, budgets={"no_such_key": 1})
    budgets = listed_keys(str(refused.value))
    assert budgets and budgets == set(re.findall(r"^\| `(\w+)` \|", text.split("| budget key |")[1].split("\n\n")[0], re.M))
    with EmbeddedDatabase(str(tmp_path / "b"), load_embeddings=False) as db:
        db.query("CREATE PROJECT p")
        for option in ("operation_options", "query_options"):
            with pytest.raises(RuntimeError) as refused:
                db.query("USE p RETURN 1 AS x", **{option: {"no_such_key": 1}})
            keys = listed_keys(str(refused.value))
            table = text.split(f"| `{option}` key |")[1].split("\n\n")[0]
            assert keys and keys == set(re.findall(r"^\| `(\w+)` \|", table, re.M)), option


def test_tagged_parameter_table_names_every_tag():
    tags = re.findall(r'tag == "(\w+)"', source("src/server/server/conversion.cpp"))
    assert len(tags) >= 7
    rows = re.findall(r"^\| `(\w+)` \|", section("Parameters"), re.M)
    assert set(rows) == set(tags)

"""The README's example runs as printed."""

import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def readme_example():
    text = (ROOT / "README.md").read_text()
    return text.split("```python\n", 1)[1].split("```", 1)[0]


def test_readme_example_runs():
    out = subprocess.run([sys.executable, "-P", "-c", readme_example()], env=dict(os.environ),
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[1] == ("[[{'type': 'string', 'value': 'Charles'}, {'type': 'integer', 'value': '1833'}]]")


def test_readme_result_helper_turns_values_into_python(tmp_path):
    text = (ROOT / "README.md").read_text()
    helper = text.split("```python\n")[2].split("```", 1)[0]
    scope = {}
    exec(helper, scope)
    plain = scope["plain"]
    from quorvanta import EmbeddedDatabase
    with EmbeddedDatabase(str(tmp_path), load_embeddings=False) as db:
        db.query("CREATE PROJECT p")
        db.query("USE p CREATE (:A {x: 1})")
        result = db.query("USE p MATCH (a:A) RETURN a.x AS x, [1, 'y', null, 2.5] AS l, {k: 3} AS m, a")
    x, l, m, a = (plain(v) for v in result["rows"][0])
    assert (x, l, m) == (1, [1, "y", None, 2.5], {"k": 3})
    assert a["labels"] == ["A"] and a["properties"]["x"] == 1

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

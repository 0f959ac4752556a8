"""The Python suite's read statements on both routes: the query tests run
again in a child pytest with the resident_differential plugin, which sends
every read through the resident route and the host and compares them. The
node-pipeline and group families must have answered some of them."""

import json
import os
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).parent
SUITES = ["test_embedded_queries.py", "test_streams.py", "test_datasets.py", "test_embedded_lifecycle.py"]


def test_resident_and_host_answers_agree(tmp_path):
    counts_file = tmp_path / "counts.json"
    env = dict(os.environ)
    env["QV_RESIDENT_COUNTS"] = str(counts_file)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(HERE), env.get("PYTHONPATH")]))
    child = subprocess.run(
        [sys.executable, "-P", "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "resident_differential",
         *[str(HERE / s) for s in SUITES]],
        env=env, capture_output=True, text=True)
    assert child.returncode == 0, child.stdout[-6000:] + child.stderr[-3000:]
    report = json.loads(counts_file.read_text())
    assert report["mismatches"] == 0
    counts = report["counts"]
    print("resident route:", {k: v for k, v in counts.items() if v})
    assert counts["node_pipeline"] > 0
    assert counts["grouping"] > 0

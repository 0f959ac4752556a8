"""Data directories written by an earlier build open in this one.

tests/data/format6-directory was written and closed by the build before the
snapshot's state was kept in sections (its snapshot is a "QVDBS006" file);
the answers beside it were read back by that build."""

import json
import os
import pathlib
import shutil

from conftest import open_db

DATA = pathlib.Path(__file__).resolve().parents[1] / "data"


def snapshot_magics(directory):
    return sorted(p.read_bytes()[:8] for p in (directory / "standalone-snapshots").glob("*.qvdb"))


def test_a_format6_directory_opens_with_the_same_graph_and_takes_writes(tmp_path):
    directory = tmp_path / "db"
    shutil.copytree(DATA / "format6-directory", directory)
    # A checkout keeps only the executable bit; the identity must be private.
    os.chmod(directory / "node-identity.bin", 0o600)
    assert snapshot_magics(directory) == [b"QVDBS006"]
    answers = json.loads((DATA / "format6-directory.answers.json").read_text())
    db = open_db(directory)
    try:
        for a in answers:
            assert db.query(a["query"])["rows"] == a["rows"], a["query"]
        db.query("USE alpha MATCH (a:P {i: 1}) CREATE (a)-[:NEXT {d: 0}]->(:P {i: 100})")
    finally:
        db.close()
    # The close wrote the state in the current format, beside the old file.
    assert b"QVDBS007" in snapshot_magics(directory)
    db = open_db(directory)
    try:
        [[count]] = db.query("USE alpha MATCH (n:P) RETURN count(n)")["rows"]
        assert count["value"] == "40"
        [[edges]] = db.query("USE alpha MATCH ()-[r]->() RETURN count(r)")["rows"]
        assert int(edges["value"]) == len(answers[2]["rows"]) + 1
        beta = answers[4]
        assert db.query(beta["query"])["rows"] == beta["rows"]
    finally:
        db.close()

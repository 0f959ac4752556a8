"""IMPORT DATASET through EmbeddedDatabase.query: the import's answer, its
counts against the graph it built, and a repeated import."""

import pytest


def S(s):
    return {"type": "string", "value": s}


def I(n):  # noqa: E743
    return {"type": "integer", "value": str(n)}


def count(db, project, pattern):
    return db.query(f"USE {project} MATCH {pattern} RETURN count(*) AS c")["rows"][0][0]


def test_fraud_imports_with_the_catalogue_counts(db, engine):
    result = db.query("IMPORT DATASET Fraud")
    assert [c["name"] for c in result["columns"]] == ["dataset", "project", "status", "nodes", "relationships"]
    assert result["rows"] == [[S("fraud"), S("fraud"), S("imported"), I(7), I(8)]]
    assert result["summary"]["statistics"]["updates"] == 1
    assert count(db, "fraud", "(n)") == I(7)
    assert count(db, "fraud", "()-[r:TRANSFERRED_TO]->()") == I(8)

    again = db.query("IMPORT DATASET FRAUD")
    assert again["rows"] == [[S("fraud"), S("fraud"), S("already_present"), I(7), I(8)]]
    assert again["summary"]["statistics"]["updates"] == 0
    assert count(db, "fraud", "(n)") == I(7)


def test_unknown_dataset_is_refused(db):
    with pytest.raises(RuntimeError, match="unknown bundled dataset `Frauds`; choose fraud, flights, trust, "
                                           "epinions, email, social, library, dblp, citations, overflow"):
        db.query("IMPORT DATASET Frauds")
    names = [row[1]["value"] for row in db.query("SHOW PROJECTS")["rows"]]
    assert names == []

"""IMPORT DATASET through EmbeddedDatabase.query: the import's answer, its
counts against the graph it built, and a repeated import."""

import pytest


def S(s):
    return {"type": "string", "value": s}


def I(n):  # noqa: E743
    return {"type": "integer", "value": str(n)}


def count(db, project, pattern):
    return db.query(f"USE {project} MATCH {pattern} RETURN count(*) AS c")["rows"][0][0]


def test_fraud_imports_with_the_catalogue_counts(db):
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


def samples(db):
    return db.query("USE trust MATCH (a:Account) HISTORY a.reputation FROM 0 TO 9000000000000000000 AS h "
                    "RETURN count(*) AS c")["rows"][0][0]


def test_trust_imports_with_its_reputation_history(data_dir):
    from conftest import open_db

    # The import's speed is the engine's matter: a generous deadline keeps
    # this test about what the import builds.
    slow = {"timeout_ms": 300000}
    db = open_db(data_dir, budgets={"request_timeout_ms": 300000})
    try:
        result = db.query("IMPORT DATASET trust", operation_options=slow)
        assert result["rows"] == [[S("trust"), S("trust"), S("imported"), I(5881), I(35592)]]
        assert count(db, "trust", "(a:Account)") == I(5881)
        assert count(db, "trust", "()-[r:RATED]->()") == I(35592)
        # One reputation sample per rating.
        assert samples(db) == I(35592)
    finally:
        db.close()
    # The declaration, the samples and the rollup survive the close (a final
    # snapshot) and the reopening.
    db = open_db(data_dir, budgets={"request_timeout_ms": 300000})
    try:
        assert count(db, "trust", "()-[r:RATED]->()") == I(35592)
        assert samples(db) == I(35592)
        repeat = db.query("IMPORT DATASET trust")
        assert repeat["rows"][0][2] == S("already_present")
    finally:
        db.close()


def test_library_needs_the_local_embedding_model(db):
    with pytest.raises(RuntimeError, match="dataset `library` import stopped: "
                                           "the local text embedding artifact is not bound"):
        db.query("IMPORT DATASET library")
    names = [row[1]["value"] for row in db.query("SHOW PROJECTS")["rows"]]
    assert names == []

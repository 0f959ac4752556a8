"""The per-query memory bound says which limit a statement met and how to
raise it, with the same words on every road."""

import re

import pytest

from conftest import open_db

SMALL = {"device_memory_limit_bytes": 64 << 20, "device_reserved_bytes": 0}

GOVERNOR_REFUSAL = re.compile(
    r"insufficient admitted query scratch beside graph and model allocations: the rows this query holds "
    r"\(\d+ bytes\) reached the query scratch the device memory limit admits; raise the "
    r"device_memory_limit_bytes budget, or return fewer rows")


@pytest.mark.parametrize("device", ["cpu", "metal"])
def test_rows_past_the_bound_name_the_limit(tmp_path, device):
    db = open_db(tmp_path / "db", device=device, budgets=SMALL)
    try:
        db.query("CREATE PROJECT p")
        with pytest.raises(RuntimeError) as refused:
            db.query("USE p UNWIND range(1, 2000000) AS i RETURN i ORDER BY i DESC")
        assert GOVERNOR_REFUSAL.search(str(refused.value)), str(refused.value)
        # Nothing stays admitted: a statement within the bound answers after it.
        assert db.query("USE p UNWIND range(1, 1000) AS i RETURN i ORDER BY i DESC LIMIT 1")["rows"] == [
            [{"type": "integer", "value": "1000"}]]
    finally:
        db.close()

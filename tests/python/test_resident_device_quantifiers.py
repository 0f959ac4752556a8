"""List predicates, projections, filters, UNWIND and counts over a range, a
list parameter or one empty row answer on the Metal device exactly as the host
and the CPU resident programs do, and the device takes them; what the
device does not reproduce (texts joined, lists compared) and the
failures of rows stay the host's answers on every road."""

import math

import pytest

from conftest import open_db
from resident_compare import answer, assert_same, host_answers_in_project, route_counts, wait_for_publication

PARAMETERS = {
    "lists": [[1, 2, 3], [], None, [None, 5], [0.5, float("nan"), -0.0], [True, False]],
    "nested": [[[1], [2, 3]], [[]], [None, [4]]],
    "xs": [1, -2, None, 3.5, float("inf"), -4611686018427387904, 0],
    "big": [1, 9223372036854775807],
    "words": ["apple", "banana", None, "", "b\u00e9ta", "cherry"],
    "many": list(range(50_000)),
    "n": 12,
}

# Statements the device takes: one answer per road, and the quantifier
# family counted on each.
READS = [
    "UNWIND $lists AS l RETURN any(x IN l WHERE x > 2) AS a, all(x IN l WHERE x > 0) AS b, "
    "none(x IN l WHERE x = 5) AS c, single(x IN l WHERE x < 3) AS d",
    "UNWIND $lists AS l RETURN size(l) AS s, head(l) AS h, l IS NULL AS n, coalesce(head(l), -1) AS c",
    "UNWIND $lists AS l WITH l WHERE any(x IN l WHERE x IS NULL) OR size(l) = 0 RETURN l",
    "UNWIND $xs AS x RETURN x, x < 1 AS lt, x = 1.0 AS eq, -x AS neg, x * 2 AS twice, x / 2.0 AS half",
    "UNWIND $xs AS x WITH x WHERE x >= 0 RETURN x % 2 AS parity, CASE WHEN x > 2 THEN 'big' ELSE 'small' END AS c",
    "UNWIND $words AS w RETURN w STARTS WITH 'b' AS b, w CONTAINS 'an' AS an, size(w) AS s, w < 'c' AS early",
    "UNWIND $words AS w RETURN CASE w WHEN 'apple' THEN 1 WHEN 'cherry' THEN 3 ELSE 0 END AS k",
    "UNWIND range(1, 20000) AS x WITH x WHERE x % 7 = 3 RETURN count(*) AS n",
    "UNWIND range($n, 100, 3) AS x RETURN x * 2 + 1 AS y, x > 50 AND x % 5 = 0 AS hit",
    "UNWIND $many AS x WITH x WHERE all(d IN [2, 3, 5] WHERE x % d <> 0) RETURN count(*) AS coprime",
    "UNWIND range(0, 30) AS x WITH x WHERE any(d IN [x, 2 * x] WHERE d % 4 = 1) RETURN x",
    "UNWIND $lists AS l UNWIND l AS x RETURN x, x > 1 AS big",
    "UNWIND $nested AS n UNWIND n AS l WITH l WHERE size(l) > 0 UNWIND l AS x RETURN x, any(y IN l WHERE y > x) AS less",
    "UNWIND $many AS x RETURN [x, x * 2.5] AS pair, all(d IN [x % 3, x % 5] WHERE d > 0) AS coprime",
    "UNWIND $many AS x RETURN CASE WHEN x < 25000 THEN 'low' ELSE 'high' END AS c, x % 7 = 3 AS hit",
    "UNWIND $nested AS n RETURN any(l IN n WHERE size(l) > 1) AS a, all(l IN n WHERE any(x IN l WHERE x > 0)) AS b",
]
# Statements whose answer is a failure of a row, or a value the device
# leaves to the host: the same answer on every road, none of them taken by
# the device.
HOST_ONLY = [
    "UNWIND range(1, 5) AS x RETURN x / (x - 3) AS q",
    "UNWIND $big AS x RETURN x + 1 AS y",
    "UNWIND $nested AS n RETURN any(l IN n WHERE l > 2) AS a",
    "UNWIND $lists AS l RETURN any(x IN l WHERE x) AS a",
    "UNWIND $words AS w RETURN w + '!' AS loud",
    "UNWIND $lists AS l RETURN l = [1, 2, 3] AS same",
    "UNWIND $xs AS x RETURN any(y IN [x, 2] WHERE y IN [x, 3]) AS a",
]


def _answer(db, text):
    return answer(db, f"USE demo {text}", PARAMETERS, ordered=True)


@pytest.fixture(scope="module")
def host_answers(tmp_path_factory):
    return host_answers_in_project(tmp_path_factory.mktemp("host") / "db", open_db, READS + HOST_ONLY, PARAMETERS)


@pytest.mark.parametrize("device", ["cpu", "metal"])
def test_quantifier_programs_answer_as_the_host_on_each_road(tmp_path, host_answers, device):
    db = open_db(tmp_path / "db", device=device)
    try:
        db.query("CREATE PROJECT demo")
        wait_for_publication()
        before = route_counts()["quantifier"]
        for text in READS:
            assert_same(host_answers[text], _answer(db, text), text, device)
        taken = route_counts()["quantifier"] - before
        before = route_counts()["quantifier"]
        for text in HOST_ONLY:
            assert_same(host_answers[text], _answer(db, text), text, device)
        host_only_taken = route_counts()["quantifier"] - before
    finally:
        db.close()
    print(f"{device}: quantifier statements the backend answered: {taken} of {len(READS)}")
    assert taken == len(READS), taken
    # Failures of rows, and values the device does not make or compare
    # (texts joined, lists compared, lists built in a predicate's body), are the
    # host's answers when the device is chosen.
    if device == "metal":
        assert host_only_taken == 0, host_only_taken


def test_the_device_answers_nan_and_signed_zero_bit_for_bit(tmp_path):
    db = open_db(tmp_path / "db", device="metal")
    try:
        db.query("CREATE PROJECT demo")
        wait_for_publication()
        before = route_counts()["quantifier"]
        got = answer(db, "USE demo UNWIND $zs AS x RETURN x / 0.0 AS q, -x AS n", {"zs": [0.0, -0.0, 1.0]}, ordered=True)
        assert route_counts()["quantifier"] - before == 1
    finally:
        db.close()
    assert got.ok, got.message
    # The canonical NaN for 0/0, and the signs of zeros kept.
    nan = {"type": "float", "value": ("nan", "7ff8000000000000")}
    assert [row[0] for row in got.rows] == [nan, nan, {"type": "float", "value": math.inf}]
    def zero(bits):
        return {"type": "float", "value": ("zero", bits)}

    assert [row[1] for row in got.rows] == [zero("8000000000000000"), zero("0000000000000000"),
                                            {"type": "float", "value": -1.0}]

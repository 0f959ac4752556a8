"""The value programs over constants (scalar values, toBoolean, range(),
Boolean row programs and their aggregates) answer on the Metal device
exactly as the host and the CPU resident programs do, and the device takes
them."""

import pytest

from conftest import open_db
from resident_compare import answer, assert_same, host_answers_in_project, route_counts, wait_for_publication

PARAMETERS = {"n": 12, "name": "Ada", "flags": [True, None, False], "words": ["True", "no", None, "FALSE"]}

# Per family, reads the device answers, and how many of them at least.
READS = {
    "scalar_values": [
        "RETURN 1 + 2 AS three, 2.5 * 2 AS five, 7 % 3 AS one, 0.1 + 0.2 AS tenths, -7 / 2 AS q",
        "RETURN [1, 2] + [3] AS more, [1] + null AS with_null",
        "RETURN [10, 20, 30][1] AS second, [1, 2, 3][0..2] AS head, -(1.5) AS neg, +3 AS pos, toFloat(3) AS f",
        "RETURN 1 = 1.0 AS eq, 'a' < 'b' AS lt, [1, null] = [1, null] AS unknown, 2 IN [1, null] AS maybe",
        "RETURN toInteger('42') AS i, toString(7) AS s, toString(1 < 2) AS t",
        "RETURN CASE $n WHEN 12 THEN 'twelve' ELSE 'other' END AS c, keys({b: 1, a: 2}) AS ks",
        "RETURN 2 ^ 10 AS p, 1e17 % 3.0 AS m, -0.0 + 0.0 AS z, 1 / 0.0 AS inf, [1, 2, 3][1..] AS tail",
        # Texts read as floats where the device gives the host's nearest
        # binary64: both zeros, 2^53, fractions that round, a sign.
        "RETURN toFloat('1.5') AS a, toFloat('-0') AS b, toFloat('0.1') AS c, toFloat('-2.675') AS d, "
        "toFloat('9007199254740992') AS e, toFloat('+0.3') AS f, toFloat('1234567.00000001') AS g, "
        "toFloat('0.000') AS z",
        # Computed numbers read as floats: an integer past 2^53, -0.0, an
        # infinity, the canonical NaN, a CASE's INTEGER minimum, an overflow
        # to infinity compared.
        "RETURN toFloat(1 + 2) AS a, toFloat(9007199254740993 - 0) AS b, toFloat(7 % 4) AS c, "
        "toFloat(2.5 * -0.0) AS d, toFloat(1 / 0.0) AS e, toFloat(0.0 / 0.0) AS f, "
        "toFloat(CASE $n WHEN 12 THEN -9223372036854775807 - 1 ELSE 0.5 END) AS g, toFloat(1e308 * 10) < 1 AS h",
        # toString of floats, literal and computed: shortest digits, whole
        # values by their exact digits, both zeros, NaN and the infinities.
        "RETURN toString(1.5) AS a, toString(-0.0) AS b, toString(1e21) AS c, toString(1e23) AS d, "
        "toString(0.1 + 0.2) AS e, toString(1.7976931348623157e308) AS f, toString(2.5 * 2) AS g, toString(1e-4) AS h",
        "RETURN toString(1 / 0.0) AS a, toString(-1 / 0.0) AS b, toString(0.0 / 0.0) AS c, "
        "toString(toFloat(9007199254740993 - 0)) AS d, toString(9007199254740995.0) AS e, "
        "toString(0.12345678901234566) AS f, toString(-123456.789e3) AS g, toString(1e200 * 1e100) AS h",
        # Values of mixed kinds: a CASE's and an index's.
        "RETURN toString(CASE $n WHEN 12 THEN 1.25 ELSE 'x' END) AS a, toString({a: 2.5, b: 'x'}.a) AS b, "
        "toString([1, 2.5, 'x', true][1]) AS c, toString([1, 2.5, 'x', true][3]) AS d, "
        "toString(CASE $n WHEN 1 THEN 1.5 WHEN 12 THEN -7 ELSE null END) AS e",
    ],
    "to_boolean": [
        "UNWIND ['TRUE', 'x', null, false, 'fAlSe', ' true', ''] AS v RETURN toBoolean(v) AS b",
        "UNWIND $flags AS v RETURN toBoolean(v) AS b",
        "UNWIND $words AS v RETURN toBoolean(v) AS b",
    ],
    "range": [
        "RETURN range(1, 10, 3) AS r",
        "RETURN range($n, -$n, -5) AS down",
        "RETURN range(5, 1) AS empty",
        "RETURN range(-9223372036854775808, 9223372036854775807, 9223372036854775807) AS wide",
    ],
    "boolean": [
        "UNWIND [true, false, null] AS a UNWIND $flags AS b WITH a, b WHERE a OR b RETURN a AND b AS x, a XOR b AS y",
        "UNWIND $flags AS a RETURN a IS NULL AS z, a = true AS t, NOT a AS n",
        "UNWIND [true, false, null] AS a UNWIND [null, false, true] AS b RETURN a < b AS lt, a >= b AS ge, a <> b AS ne",
    ],
    "boolean_aggregate": [
        "UNWIND [true, null, false] AS a UNWIND $flags AS b WITH collect(a AND b) AS xs, collect(a OR b) AS ys "
        "RETURN all(y IN ys WHERE y) AND NOT any(x IN xs WHERE x) AS r, single(x IN xs WHERE x) AS s",
        "UNWIND [] AS a WITH collect(a) AS xs RETURN all(x IN xs WHERE x) AS t, any(x IN xs WHERE x) AS f",
        "UNWIND [true, null] AS a WITH collect(a) AS xs RETURN single(x IN xs WHERE x) AS s, none(x IN xs WHERE x) AS n",
    ],
}
# Texts the device does not read exactly (blanks, infinities, NaN, long or
# far decimals) and malformed ones: the host's answer on every road.
HOST_TEXTS = [
    "RETURN toFloat(' 1.5') AS a, toFloat('1e400') AS b, toFloat('NaN') AS c, toFloat('inf') AS d",
    "RETURN toFloat('0.12345678901234567890123') AS a, toFloat('1e-30') AS b, toFloat('1.5x') AS c",
    "RETURN toFloat('+-1') AS a, toFloat('.') AS b, toFloat('1e') AS c, toFloat('') AS d",
    "RETURN toFloat('.25') AS a, toFloat('5.') AS b, toFloat('1e22') AS c, toFloat('9007199254740993') AS d, "
    "toFloat('12345678.000000001') AS e",
]
# Fractions below 2^-16, whose digits the device does not find: the host's
# answer on the Metal road, the CPU program's on the CPU road.
HOST_TEXTS += [
    "RETURN toString(1e-7) AS a, toString(5e-324) AS b, toString(-2.2250738585072014e-308) AS c",
    "RETURN toString(1.0 / 3e5) AS a, toString(0.00001) AS b",
]
# Reads whose errors are the same on every road.
ERRORS = [
    "RETURN 9223372036854775807 + 1 AS overflow",
    "RETURN [1][true] AS bad_index",
    "RETURN range(1, 10, 0) AS zero_step",
    "UNWIND [true, 1] AS v RETURN toBoolean(v) AS b",
    "RETURN toFloat(1 < 2) AS b",
    "RETURN toFloat([1] + [2]) AS l",
    "RETURN toString([1, [2]][$n - 11]) AS l",
]


def _answer(db, text):
    return answer(db, f"USE demo {text}", PARAMETERS, ordered=True)


@pytest.fixture(scope="module")
def host_answers(tmp_path_factory):
    texts = [t for reads in READS.values() for t in reads] + HOST_TEXTS + ERRORS
    return host_answers_in_project(tmp_path_factory.mktemp("host") / "db", open_db, texts, PARAMETERS)


@pytest.mark.parametrize("device", ["cpu", "metal"])
def test_value_programs_answer_as_the_host_on_each_road(tmp_path, host_answers, device):
    db = open_db(tmp_path / "db", device=device)
    try:
        db.query("CREATE PROJECT demo")
        wait_for_publication()
        taken = {}
        for family, reads in READS.items():
            before = route_counts()
            for text in reads:
                assert_same(host_answers[text], _answer(db, text), text, device)
            taken[family] = route_counts()[family] - before[family]
        for text in HOST_TEXTS:
            assert_same(host_answers[text], _answer(db, text), text, device)
        for text in ERRORS:
            got = _answer(db, text)
            assert not got.ok, text
            assert_same(host_answers[text], got, text, device)
    finally:
        db.close()
    print(f"{device}: statements each value family answered:", taken)
    for family, reads in READS.items():
        assert taken[family] == len(reads), (family, taken)

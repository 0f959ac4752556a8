"""The comparison the differential tests share: what it tells apart and what
it takes as one answer."""

import struct

import pytest

from resident_compare import comparable


def _float(bits):
    return struct.unpack(">d", bytes.fromhex(bits))[0]


NAN = _float("7ff8000000000000")
NEGATIVE_NAN = _float("fff8000000000000")
PAYLOAD_NAN = _float("7ff8000000000001")


def _result(*values, columns=None, stats=None, truncated=False):
    return {"columns": columns or [{"name": "x", "value_type": "float", "nullable": True}],
            "rows": [[{"type": "float", "value": v}] for v in values],
            "summary": {"bookmark": None, "statistics": {"elapsed_ms": 7, "elapsed_us": 7001, "rows": len(values),
                                                         **(stats or {})},
                        "truncated": truncated, "truncation_reason": None}}


@pytest.mark.parametrize("a, b, ordered, same", [
    # A NaN equals a NaN of the same bits, fresh objects or not.
    (_result(NAN), _result(float("nan")), True, True),
    (_result(NAN), _result(NEGATIVE_NAN), True, False),
    (_result(NAN), _result(PAYLOAD_NAN), True, False),
    (_result(NAN), _result(None), True, False),
    # Rows as a multiset unless ordered; a repeated row counts.
    (_result(1.0, NAN, 2.0), _result(2.0, 1.0, NAN), False, True),
    (_result(1.0, 2.0), _result(2.0, 1.0), True, False),
    (_result(1.0, 1.0, 2.0), _result(1.0, 2.0, 2.0), False, False),
    # Elapsed times differ run to run; other counters, types and truncation
    # are the answer.
    (_result(1.0, stats={"elapsed_ms": 1}), _result(1.0), True, True),
    (_result(1.0, stats={"updates": 1}), _result(1.0), True, False),
    (_result(1.0, columns=[{"name": "x", "value_type": "integer", "nullable": True}]), _result(1.0), True, False),
    (_result(1.0, truncated=True), _result(1.0), True, False),
])
def test_answers_compare_as_the_roads_must_agree(a, b, ordered, same):
    assert (comparable(a, ordered) == comparable(b, ordered)) is same

"""A pytest plugin for the resident differential test (not collected as a
test module): every read statement the tests send through
EmbeddedDatabase.query runs twice, first with the resident route declined and
then on it (once the rebuilds of resident images that earlier writes queued
have run), and the two answers must agree (columns, rows in order where the
statement orders them and as multisets otherwise, statistics, errors). The
counts of statements each resident family answered are written to the file
named by QV_RESIDENT_COUNTS when the session ends."""

import json
import os
import re

import quorvanta
from quorvanta import _native_testing as testing

_Native = quorvanta.EmbeddedDatabase

# Statements that change the database, or whose answer changes by itself,
# are run once.
_WRITES = re.compile(r"\b(CREATE|MERGE|SET|DELETE|REMOVE|DETACH|DROP|CALL|IMPORT|FOREACH|LOAD|SHOW|BEGIN|COMMIT|"
                     r"ROLLBACK|GRANT|REVOKE|ALTER|PUBLISH|CONSUME|ACK|DECLARE|BIND|USE\s+\w+\s*$)\b", re.I)
_CLOCK = re.compile(r"\b(rand|randomUUID|timestamp|datetime|localdatetime|date|time|localtime)\s*\(", re.I)
_READ = re.compile(r"^\s*(USE\s+\S+\s+)?(MATCH|OPTIONAL\s+MATCH|WITH|UNWIND|RETURN)\b", re.I)

mismatches = []


def _rerunnable(args, kwargs):
    text = args[0] if args else kwargs.get("query")
    if not isinstance(text, str) or not _READ.match(text):
        return False
    return not _WRITES.search(text) and not _CLOCK.search(text)


def _outcome(call):
    try:
        return ("ok", call())
    except Exception as e:  # the route's error is part of its answer
        return ("error", e)


def _key(value):
    return json.dumps(value, sort_keys=True, default=str)


def _comparable(text, outcome):
    kind, value = outcome
    if kind == "error":
        return ("error", type(value).__name__, str(value))
    if not isinstance(value, dict):
        return ("ok", _key(value))
    rows = value.get("rows", [])
    if not re.search(r"\bORDER\s+BY\b", text, re.I):
        rows = sorted(rows, key=_key)
    summary = dict(value.get("summary") or {})
    statistics = {k: v for k, v in (summary.get("statistics") or {}).items() if not k.startswith("elapsed")}
    return ("ok", _key(value.get("columns")), _key(rows), _key(statistics), summary.get("truncated"))


class DifferentialDatabase:
    """EmbeddedDatabase with read statements run on both routes."""

    def __init__(self, *args, **kwargs):
        object.__setattr__(self, "_db", _Native(*args, **kwargs))

    def __getattr__(self, name):
        return getattr(self._db, name)

    def __enter__(self):
        self._db.__enter__()
        return self

    def __exit__(self, *exc):
        return self._db.__exit__(*exc)

    def query(self, *args, **kwargs):
        if not _rerunnable(args, kwargs):
            return self._db.query(*args, **kwargs)
        testing.decline_resident_route(True)
        try:
            host = _outcome(lambda: self._db.query(*args, **kwargs))
        finally:
            testing.decline_resident_route(False)
        # The images the suite's writes left behind are rebuilt off the write
        # path; waiting for that lets the read take the resident route.
        testing.wait_for_resident_publication()
        resident = _outcome(lambda: self._db.query(*args, **kwargs))
        text = args[0] if args else kwargs.get("query")
        if _comparable(text, host) != _comparable(text, resident):
            mismatches.append((text, _comparable(text, host), _comparable(text, resident)))
            raise AssertionError(f"resident and host answers differ for {text!r}:\n"
                                 f"host:     {_comparable(text, host)}\nresident: {_comparable(text, resident)}")
        if resident[0] == "error":
            raise resident[1]
        return resident[1]


quorvanta.EmbeddedDatabase = DifferentialDatabase


def pytest_sessionfinish(session, exitstatus):
    path = os.environ.get("QV_RESIDENT_COUNTS")
    if path:
        with open(path, "w") as f:
            json.dump({"counts": testing.resident_route_counts(), "mismatches": len(mismatches)}, f)

"""A pytest plugin for the resident differential test (not collected as a
test module): every read statement the tests send through
EmbeddedDatabase.query runs twice, first with the resident route declined and
then on it (once the rebuilds of resident images that earlier writes queued
have run), and the two answers must agree as resident_compare compares them

QV_DIFFERENTIAL_DEVICE names the device of every database a test opens
without naming one ("cpu" or "metal"), so the resident road is that device's.
The counts of statements each resident family answered, and of its declines
by reason, are written to the file named by QV_RESIDENT_COUNTS when the
session ends."""

import json
import os
import re

import quorvanta

from resident_compare import answer, decline_counts, declined, route_counts, wait_for_publication

_Native = quorvanta.EmbeddedDatabase
_DEVICE = os.environ.get("QV_DIFFERENTIAL_DEVICE")

# Statements that change the database, or whose answer changes by itself,
# are run once.
_WRITES = re.compile(r"\b(CREATE|MERGE|SET|DELETE|REMOVE|DETACH|DROP|CALL|IMPORT|FOREACH|LOAD|SHOW|BEGIN|COMMIT|"
                     r"ROLLBACK|GRANT|REVOKE|ALTER|PUBLISH|CONSUME|ACK|DECLARE|BIND|USE\s+\w+\s*$)\b", re.I)
_CLOCK = re.compile(r"\b(rand|randomUUID|timestamp|datetime|localdatetime|date|time|localtime)\s*\(", re.I)
_READ = re.compile(r"^\s*(USE\s+\S+\s+)?(MATCH|OPTIONAL\s+MATCH|WITH|UNWIND|RETURN)\b", re.I)

mismatches = []
statements = {"compared": 0}


def _text(args, kwargs):
    return args[0] if args else kwargs.get("cypher")


def _rerunnable(args, kwargs):
    text = _text(args, kwargs)
    if not isinstance(text, str) or not _READ.match(text):
        return False
    return not _WRITES.search(text) and not _CLOCK.search(text)


class _Once:
    """The database's query bound to one call's arguments, so that answer()
    runs it as the test sent it and keeps the result."""

    def __init__(self, db, args, kwargs):
        self.db, self.args, self.kwargs = db, args, kwargs
        self.result = self.error = None

    def query(self, text, parameters=None):
        try:
            self.result = self.db.query(*self.args, **self.kwargs)
        except Exception as e:
            self.error = e
            raise
        return self.result


class DifferentialDatabase:
    """EmbeddedDatabase with read statements run on both routes."""

    def __init__(self, *args, **kwargs):
        if _DEVICE and kwargs.get("device", "auto") == "auto":
            kwargs["device"] = _DEVICE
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
        text = _text(args, kwargs)
        with declined():
            host = answer(_Once(self._db, args, kwargs), text)
        # The images the suite's writes left behind are rebuilt off the write
        # path; waiting for that lets the read take the resident route.
        wait_for_publication()
        on_route = _Once(self._db, args, kwargs)
        resident = answer(on_route, text)
        statements["compared"] += 1
        if host != resident:
            mismatches.append(text)
            raise AssertionError(f"resident and host answers differ for {text!r}:\n"
                                 f"host:     {host}\nresident: {resident}")
        if on_route.error is not None:
            raise on_route.error
        return on_route.result


quorvanta.EmbeddedDatabase = DifferentialDatabase


def pytest_sessionfinish(session, exitstatus):
    path = os.environ.get("QV_RESIDENT_COUNTS")
    if path:
        with open(path, "w") as f:
            json.dump({"counts": route_counts(), "declines": decline_counts(), "mismatches": len(mismatches),
                       **statements}, f)

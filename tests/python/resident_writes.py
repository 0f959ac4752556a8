"""Helpers of the resident write tests (not collected as a test module): the
same graph built in two projects of one database, the same write statements
run on each (one with the resident route declined), and after each both
graphs, the answers, the counters and any error compared, then both graphs
again after a reopen."""

from conftest import open_db
from resident_compare import answer, canonical, counts_since, declined, route_counts, wait_for_publication


def graph(db, project):
    nodes = db.query(f"USE {project} MATCH (n) RETURN id(n) AS id, labels(n) AS labels, properties(n) AS props "
                     "ORDER BY id")["rows"]
    edges = db.query(f"USE {project} MATCH (a)-[r]->(b) RETURN id(r) AS id, type(r) AS t, id(a) AS a, id(b) AS b, "
                     "properties(r) AS props ORDER BY id")["rows"]
    # The creation stamp is the statement's clock, which differs per project.
    for row in nodes:
        row[2]["value"].pop("created_at", None)
    for row in edges:
        row[4]["value"].pop("created_at", None)
    return canonical(nodes), canonical(edges)


def compare_routes(path, setup, writes, family):
    """Runs `setup` (statement, parameters) on both projects through the host,
    then each of `writes` (statement, parameters, taken) on the resident
    project and on the host project; `taken` (True, False, or None for not
    checked) says whether `family` answered a statement that succeeded."""
    db = open_db(path)
    try:
        for project in ("resident", "host"):
            db.query(f"CREATE PROJECT {project}")
            with declined():
                for text, params in setup:
                    db.query(f"USE {project} {text}", parameters=params)
        assert graph(db, "resident") == graph(db, "host")
        for text, params, taken in writes:
            wait_for_publication()
            before = route_counts()[family]
            on_resident = answer(db, f"USE resident {text}", params, ordered=True)
            taken_now = route_counts()[family] - before
            with declined():
                on_host = answer(db, f"USE host {text}", params, ordered=True)
            assert on_resident == on_host, text
            if taken is not None and on_resident.ok:
                assert taken_now == (1 if taken else 0), text
            assert graph(db, "resident") == graph(db, "host"), text
        expected = graph(db, "host")
        assert len(expected[0]) > 0 and len(expected[1]) > 0
    finally:
        db.close()
    db = open_db(path)
    try:
        assert graph(db, "resident") == expected
        assert graph(db, "host") == expected
    finally:
        db.close()


def writes_on_a_road(path, device, project, setup, statements, *, scrub=None):
    """Runs `setup` ((statement, parameters), through the host) and then each
    of `statements` ((statement, parameters)) on one road: "host" is the CPU
    backend with the resident route declined. Returns per statement the
    answer, the graph after it and the route counts it added, and the graph
    after a reopen."""
    backend = "cpu" if device == "host" else device
    db = open_db(path, device=backend)
    answers, graphs, taken = [], [], []
    try:
        db.query(f"CREATE PROJECT {project}")
        with declined():
            for text, params in setup:
                db.query(f"USE {project} {text}", parameters=params)
        for text, params in statements:
            wait_for_publication()
            before = route_counts()
            with declined(device == "host"):
                got = answer(db, f"USE {project} {text}", params, ordered=True, scrub=scrub)
            taken.append(counts_since(before))
            answers.append(got)
            graphs.append(graph(db, project))
    finally:
        db.close()
    db = open_db(path, device=backend)
    try:
        reopened = graph(db, project)
    finally:
        db.close()
    return answers, graphs, reopened, taken


def assert_writes_as_the_host(device, statements, host, got, errors):
    """Over `statements` (statement, parameters, answered on the CPU road,
    answered on the Metal road; None where not checked) and a road's
    `writes_on_a_road` result `got` with its family's counts: each answer and
    the graph after it are the host's, the family answered as expected, each
    of `errors` failed, the reopened graph is the host's last, and the writes
    changed the graph."""
    answers, graphs, reopened, taken = got
    for i, (text, _, on_cpu, on_metal) in enumerate(statements):
        assert answers[i] == host[0][i], f"{device}: {text}"
        assert graphs[i] == host[1][i], f"{device}: {text}"
        expected = on_cpu if device == "cpu" else on_metal
        if expected is not None:
            assert taken[i] == int(expected), f"{device}: {text} answered {taken[i]} times"
    keys = [(s[0], s[1]) for s in statements]
    for text, params in errors:
        assert not answers[keys.index((text, params))].ok, text
    assert reopened == host[2] == host[1][-1]
    assert host[1][0] != host[1][-1]

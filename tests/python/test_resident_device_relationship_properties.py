"""A relationship's properties returned beside a walk's nodes answer on the
CPU resident programs and on the Metal device exactly as on the host, for
every value kind, missing keys and keys the catalog does not know, before
and after a commit sets, removes or deletes them; the node pipeline (and
the segmented aggregations over its rows) take them on both roads."""

import pytest

from conftest import open_db
from resident_compare import assert_same, on_host, on_resident

# Six nodes in a ring with chords both ways, two parallel relationships, a
# self-loop and a relationship of another type; each relationship numbered
# by `n`. One column per value kind (integers, floats with -0.0, NaN and the
# extremes, texts, Booleans, lists, dates, datetimes, durations), one column
# of mixed kinds, and keys some relationships lack.
SETUP = [
    "UNWIND range(0, 5) AS i CREATE (:A {id: i})",
    "CREATE (:B {id: 9})",
    "MATCH (a:A), (b:A) WHERE b.id = (a.id + 1) % 6 "
    "CREATE (a)-[:K {n: a.id, wi: a.id * 10 - 20, wf: toFloat(a.id) / 3, ws: 'x' + toString(a.id), "
    "wb: a.id % 2 = 0, wl: [a.id, a.id * 2], wt: date('2020-01-0' + toString(a.id + 1)), "
    "wdt: datetime('2021-03-0' + toString(a.id + 1) + 'T10:00:00Z'), wdur: duration('P' + toString(a.id + 1) + 'D'), "
    "w: CASE a.id % 3 WHEN 0 THEN a.id WHEN 1 THEN 'm' + toString(a.id) ELSE toFloat(a.id) END}]->(b)",
    # Parallel to n 0, with only some keys; float extremes and -0.0.
    "MATCH (a:A {id: 0}), (b:A {id: 1}) CREATE (a)-[:K {n: 10, wf: -0.0, ws: ''}]->(b), "
    "(a)-[:K {n: 11, wi: 9223372036854775807, wf: 1.7976931348623157e308, wb: false}]->(b)",
    "MATCH (a:A {id: 3}) CREATE (a)-[:K {n: 12, wi: -9223372036854775808, ws: 'é', wl: ['p', 'q']}]->(a)",
    "MATCH (a:A {id: 2}), (b:A {id: 5}) CREATE (a)-[:K {n: 13}]->(b), (b)-[:K {n: 16, wf: 0.0 / 0.0}]->(a)",
    "MATCH (a:A {id: 4}), (b:B) CREATE (a)-[:L {n: 14, wi: 7, ws: 'l'}]->(b)",
]

# A commit after the first reads: a value set over another, a new key, keys
# removed, integer and float columns that turn mixed, relationships deleted
# and one made.
WRITES = [
    "MATCH ()-[k:K {n: 2}]->() SET k.wi = -5, k.wf = 2.25, k.fresh = 'new'",
    "MATCH ()-[k:K {n: 3}]->() REMOVE k.ws, k.wi, k.wl",
    "MATCH ()-[k:K {n: 1}]->() SET k.wi = 'now text', k.wb = null",
    "MATCH ()-[k:K {n: 5}]->() SET k.wf = 3",
    "MATCH ()-[k:K {n: 4}]->() DELETE k",
    "MATCH ()-[k:K {n: 11}]->() DELETE k",
    "MATCH (a:A {id: 5}), (b:A {id: 2}) CREATE (a)-[:K {n: 15, wi: 1, ws: 'back', wt: date('1999-12-31')}]->(b)",
]

# Reads the node pipeline answers, each with a relationship's properties.
PIPELINE_READS = [
    "MATCH (a:A)-[k:K]->(b) RETURN a.id, k.wi, b.id",
    "MATCH (a:A)-[k:K]->(b) RETURN k.n, k.wf, k.ws, k.wb",
    "MATCH (a:A)-[k:K]->(b) RETURN k.n, k.wl, k.wt, k.wdt, k.wdur",
    "MATCH (a:A)-[k:K]->(b) RETURN k.n, k.w, k.fresh, k.unknown",
    "MATCH (a)-[k]->(b) RETURN a.id, k.n, k.wi, k.ws",
    "MATCH (a:A)<-[k:K]-(b) RETURN a.id, k.wi, k.ws",
    "MATCH (a:A)-[k:K]-(b) RETURN a.id, b.id, k.n, k.wi, k.wf",
    "MATCH (a:A)-[k:K]->(a) RETURN a.id, k.wi, k.ws, k.wl",
    "MATCH (a:A {id: 0})-[k:K]->(b:A {id: 1}) RETURN k.n, k.wi, k.wf, k.ws, k.wb",
    "MATCH (a:A)-[k:K]->(b) RETURN k, k.wi, id(k), k.n",
    "MATCH (a:A)-[k:K]->(b)-[m]->(c) RETURN a.id, k.wi, m.n, m.ws, c.id",
    "MATCH (a:A)-[k:K]->(b)-[m:K]-(c) RETURN k.n, m.n, m.wt",
    "MATCH (a:A)-[k:K]->(b) WHERE a.id >= 2 RETURN b.id, k.wf",
    "MATCH (a:A)-[k:K]->(b) RETURN a.id, b.id, k.n, k.wi ORDER BY a.id DESC, b.id",
    "MATCH (a:A)-[k:K]->(b) RETURN k.ws, a.id ORDER BY a.id LIMIT 4",
    "MATCH (a:A)-[k:K]->(b) RETURN k.ws, b.id ORDER BY b.id SKIP 2 LIMIT 3",
    "MATCH (a:A)-[k:K]->(b) WITH a, k.ws AS s, k.n AS n RETURN a.id, s, n",
    "MATCH (a:A)-[k:K]->(b) WITH k RETURN k.wi, k.wdur",
    "MATCH (a:A)-[k:K]->(b) WITH a, k WHERE a.id > 2 RETURN k.wi, k.wf",
    # An OPTIONAL hop's null rows, ordered by the start.
    "MATCH (a:A) OPTIONAL MATCH (a)-[k:L]->(b) RETURN a.id, k.wi, k.ws, k.wf ORDER BY a.id",
]

# Filters over a relationship's property, which the node pipeline takes on
# both roads with the host's three-valued logic: each value kind against a
# number, a text, a Boolean, a list and null, a column of mixed kinds, a
# text against an integer column and a number against a text column, a
# NaN, a missing key and one the catalog does not know, under NOT, AND and
# OR with node tests, either hop's relationship, the constant on the left.
FILTERED_READS = [
    "MATCH (a:A)-[k:K]->(b) WHERE k.wi > -15 RETURN k.n, k.ws",
    "MATCH (a:A)-[k:K]->(b) WHERE k.ws <> 'x1' RETURN k.n, k.wdt, b.id",
    "MATCH (a:A)-[k:K]->(b) WHERE k.w > 1 RETURN k.n",
    "MATCH (a:A)-[k:K]->(b) WHERE k.w = 'm1' RETURN k.n",
    "MATCH (a:A)-[k:K]->(b) WHERE k.w <> 3 RETURN k.n, k.w",
    "MATCH (a:A)-[k:K]->(b) WHERE k.wi = 'x' RETURN k.n",
    "MATCH (a:A)-[k:K]->(b) WHERE k.ws < 3 RETURN k.n",
    "MATCH (a:A)-[k:K]->(b) WHERE k.wf >= 0.0 RETURN k.n, k.wf",
    "MATCH (a:A)-[k:K]->(b) WHERE k.wf <> 1.0 RETURN k.n",
    "MATCH (a:A)-[k:K]->(b) WHERE k.wb = true RETURN k.n",
    "MATCH (a:A)-[k:K]->(b) WHERE k.wi IN [0, -20, 9223372036854775807] RETURN k.n",
    "MATCH (a:A)-[k:K]->(b) WHERE k.ws IN ['x1', null] RETURN k.n",
    "MATCH (a:A)-[k:K]->(b) WHERE k.wl IN [[0, 0], ['p', 'q']] RETURN k.n",
    "MATCH (a:A)-[k:K]->(b) WHERE k.wi = null RETURN k.n",
    "MATCH (a:A)-[k:K]->(b) WHERE k.unknown > 1 RETURN k.n",
    "MATCH (a:A)-[k:K]->(b) WHERE k.unknown IN [] RETURN k.n",
    "MATCH (a:A)-[k:K]->(b) WHERE NOT k.unknown = 1 RETURN k.n",
    "MATCH (a:A)-[k:K]->(b) WHERE k.wi IS NULL RETURN k.n",
    "MATCH (a:A)-[k:K]->(b) WHERE k.wl IS NOT NULL RETURN k.n",
    "MATCH (a:A)-[k:K]->(b) WHERE k.unknown IS NULL RETURN k.n",
    "MATCH (a:A)-[k:K]->(b) WHERE k.ws STARTS WITH 'x' RETURN k.n",
    "MATCH (a:A)-[k:K]->(b) WHERE k.w CONTAINS 'm' RETURN k.n",
    "MATCH (a:A)-[k:K]->(b) WHERE k.wi ENDS WITH '0' RETURN k.n",
    "MATCH (a:A)-[k:K]->(b) WHERE k.ws STARTS WITH null RETURN k.n",
    "MATCH (a:A)-[k:K]->(b) WHERE 3 < k.wi RETURN k.n",
    "MATCH (a:A)-[k:K]->(b) WHERE NOT (k.wi < 10) RETURN k.n",
    "MATCH (a:A)-[k:K]->(b) WHERE k.wi > 0 OR a.id = 0 RETURN k.n",
    "MATCH (a:A)-[k:K]->(b) WHERE k.wl IS NULL OR k.wi > 0 RETURN k.n",
    "MATCH (a:A)-[k:K]->(b) WHERE k.wi > 0 AND b.id < 4 RETURN k.n, b.id",
    "MATCH (a:A)-[k:K]->(b)-[m:K]->(c) WHERE m.wi > 0 RETURN k.n, m.n",
    "MATCH (a:A)-[k:K]->(b)-[m:K]->(c) WHERE k.ws >= 'x2' AND m.wf < 1 RETURN k.n, m.n",
    "MATCH (a)-[k]-(b) WHERE k.ws = 'l' RETURN a.id, b.id",
    "MATCH (a:A)-[k:K]->(b) WHERE k.wi > 0 RETURN a.id ORDER BY a.id DESC LIMIT 2",
    # Arithmetic over one relationship's integer columns.
    "MATCH (a:A)-[k:K]->(b) WHERE k.n + 1 > 3 RETURN k.n",
    "MATCH (a:A)-[k:K]->(b) WHERE -k.n < -2 RETURN k.n",
    "MATCH (a:A)-[k:K]->(b)-[m:K]->(c) WHERE m.n % 2 = 0 RETURN k.n, m.n",
    "MATCH (a:A)-[k:K]->(b) WHERE k.unknown + 1 > 0 RETURN k.n",
]

# Two properties compared and arithmetic beside a node's property: the
# device leaves them to the host.
CPU_FILTERED_READS = [
    "MATCH (a:A)-[k:K]->(b)-[m:K]->(c) WHERE k.wi > m.wi RETURN k.n, m.n",
    "MATCH (a:A)-[k:K]->(b) WHERE k.n * 2 = a.id RETURN k.n",
]

# Arithmetic the host fails (overflow at the largest integer, a division by
# zero): its error on every road.
FAILING_READS = [
    "MATCH (a:A)-[k:K]->(b) WHERE k.wi + 1 > 3 RETURN k.n",
    "MATCH (a:A)-[k:K]->(b) WHERE k.n / 0 > 1 RETURN k.n",
]

# OPTIONAL hops, which the nullable relations (tried first) take.
NULLABLE_READS = [
    "MATCH (a:A) OPTIONAL MATCH (a)-[k:K]->(b) RETURN a.id, k.n, k.wi, k.ws",
    "MATCH (a) OPTIONAL MATCH (a)-[k:L]->(b) RETURN a.id, k.ws, b.id",
]

# Groups and aggregates over a relationship's property, which the segmented
# aggregations take over the pipeline's rows.
SEGMENTED_READS = [
    "MATCH (a:A)-[k:K]->(b) RETURN count(k.wi) AS c, collect(k.ws) AS s",
    "MATCH (a:A)-[k:K]->(b) RETURN k.ws AS s, count(*) AS c",
    "MATCH (a:A)-[k:K]->(b) RETURN k.w AS w, collect(k.n) AS ns, count(k.unknown) AS u",
    "MATCH (a:A)-[k:K]-(b) WITH k.wf AS f RETURN collect(f) AS fs",
]

# Counts of the rows a relationship's property keeps, which the grouping
# family takes (its walk keeps the relationship column for the filter).
GROUPED_READS = [
    "MATCH (a:A)-[k:K]->(b) WHERE k.wi > 0 RETURN count(*) AS c",
    "MATCH (a:A)-[k:K]->(b) WHERE k.ws <> 'x2' RETURN a.id AS a, count(*) AS c",
    "MATCH (a:A)-[k:K]->(b)-[m:K]->(c) WHERE m.wf >= 1 RETURN a.id AS a, count(*) AS c",
]

# Shapes the pipeline leaves to the host (orders and distinct rows over a
# relationship's property, arithmetic on it, here overflowing at the
# largest integer): the host's answer, an error too, on every road.
HOST_READS = [
    "MATCH (a:A)-[k:K]->(b) RETURN k.n, k.wi ORDER BY k.wi, k.n",
    "MATCH (a:A)-[k:K]->(b) RETURN DISTINCT k.wb",
    "MATCH (a:A)-[k:K]->(b) RETURN k.wi + 1 AS x",
]

READS = ([(t, {"cpu": "node_pipeline", "metal": "node_pipeline"}) for t in PIPELINE_READS] +
         [(t, {"cpu": "node_pipeline", "metal": "node_pipeline"}) for t in FILTERED_READS] +
         [(t, {"cpu": "node_pipeline"}) for t in CPU_FILTERED_READS] +
         [(t, {"cpu": "nullable_relation", "metal": "nullable_relation"}) for t in NULLABLE_READS] +
         [(t, {"cpu": "segmented_aggregation", "metal": "segmented_aggregation"}) for t in SEGMENTED_READS] +
         [(t, {"cpu": "grouping", "metal": "grouping"}) for t in GROUPED_READS] +
         [(t, {}) for t in HOST_READS + FAILING_READS])


@pytest.mark.parametrize("road", ["cpu", "metal"])
def test_relationship_properties_answer_as_the_host(tmp_path, road):
    db = open_db(tmp_path / "db", device=road)
    try:
        db.query("CREATE PROJECT demo")
        for text in SETUP:
            db.query(f"USE demo {text}")
        declined = {}
        for phase in ("loaded", "written"):
            if phase == "written":
                for text in WRITES:
                    db.query(f"USE demo {text}")
            for text, families in READS:
                family = families.get(road)
                t = f"USE demo {text}"
                host = on_host(db, t)
                assert host.ok or not family, (t, host)
                got, taken = on_resident(db, t)
                assert_same(host, got, f"{phase}: {t}", road)
                if family and taken != {family: 1}:
                    declined[(phase, text)] = dict(taken)
        # Every read but the host's is its family's on this road, before and
        # after the commit.
        assert not declined, declined
    finally:
        db.close()


# A key the catalog does not know beside a graph whose only keys are its
# relationships' (so no known key's column stands in for it): null at every
# row, on both roads.
UNKNOWN_KEY_READS = [
    "MATCH (a:A)-[k:K]->(b) WHERE k.unknown IS NULL RETURN k.w",
    "MATCH (a:A)-[k:K]->(b) WHERE k.unknown IS NOT NULL RETURN k.w",
    "MATCH (a:A)-[k:K]->(b) WHERE NOT k.unknown = 1 RETURN k.w",
    "MATCH (a:A)-[k:K]->(b) WHERE k.unknown <> 'x' OR k.w = 1 RETURN k.w",
    "MATCH (a:A)-[k:K]->(b) WHERE NOT k.unknown IN [1, 2] RETURN k.w",
    "MATCH (a:A)-[k:K]->(b) WHERE k.unknown STARTS WITH '' RETURN k.w",
]


@pytest.mark.parametrize("road", ["cpu", "metal"])
def test_unknown_relationship_keys_are_null(tmp_path, road):
    db = open_db(tmp_path / "db", device=road)
    try:
        db.query("CREATE PROJECT demo")
        db.query("USE demo CREATE (:A)-[:K {w: 1}]->(:A)-[:K {w: 2, v: 'x'}]->(:A)-[:K]->(:A)")
        for text in UNKNOWN_KEY_READS:
            t = f"USE demo {text}"
            host = on_host(db, t)
            got, taken = on_resident(db, t)
            assert_same(host, got, t, road)
            assert taken == {"node_pipeline": 1}, (t, taken)
    finally:
        db.close()

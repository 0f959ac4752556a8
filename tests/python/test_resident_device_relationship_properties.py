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

# A filter over a relationship's property, which the device leaves to the
# host whatever the read returns.
FILTERED_READS = [
    "MATCH (a:A)-[k:K]->(b) WHERE k.wi > -15 RETURN k.n, k.ws",
    "MATCH (a:A)-[k:K]->(b) WHERE k.ws <> 'x1' RETURN k.n, k.wdt, b.id",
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

# Shapes the pipeline leaves to the host (orders and distinct rows over a
# relationship's property, arithmetic on it, here overflowing at the
# largest integer): the host's answer, an error too, on every road.
HOST_READS = [
    "MATCH (a:A)-[k:K]->(b) RETURN k.n, k.wi ORDER BY k.wi, k.n",
    "MATCH (a:A)-[k:K]->(b) RETURN DISTINCT k.wb",
    "MATCH (a:A)-[k:K]->(b) RETURN k.wi + 1 AS x",
]

READS = ([(t, {"cpu": "node_pipeline", "metal": "node_pipeline"}) for t in PIPELINE_READS] +
         [(t, {"cpu": "node_pipeline"}) for t in FILTERED_READS] +
         [(t, {"cpu": "nullable_relation", "metal": "nullable_relation"}) for t in NULLABLE_READS] +
         [(t, {"cpu": "segmented_aggregation", "metal": "segmented_aggregation"}) for t in SEGMENTED_READS] +
         [(t, {}) for t in HOST_READS])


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

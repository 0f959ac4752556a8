"""Standalone CREATEs of nodes on the resident route and on the host: both
graphs and the answers agree after each write, the resident route answered
every one, and what they wrote survives a reopen."""

from test_resident_mutations import _agree_and_survive_reopen

CREATES = [
    ("CREATE (:Person {name: 'a', age: 3})", {}),
    ("CREATE (n:Zeta:Person {zz: 1, name: $name, score: 0.5, none: null}) RETURN n, n.zz AS zz, n.missing",
     {"name": "Ωmega"}),
    ("CREATE (a:City {name: 'Paris'}), (b:City {name: 'Zürich'}) RETURN a.name, b.name, b", {}),
    ("CREATE (n:Event {on: date('2020-01-02'), at: localtime('12:30'), d: duration('P1Y2M'), "
     "z: datetime({year: 2020, month: 1, day: 2, timezone: 'Europe/Berlin'}), "
     "days: [date('2021-01-01'), date('2021-06-30')]}) RETURN n.on, n.days, n.z", {}),
]

# A projection after the CREATE is a row CREATE's continuation: that family
# comes first in the dispatch order and answers it.
CONTINUED = [
    ("CREATE (n) WITH n RETURN n", {}),
]


def test_creates_of_nodes_agree_with_the_host_and_survive_reopen(tmp_path):
    _agree_and_survive_reopen(tmp_path, CREATES, "create_nodes")


def test_a_continued_create_of_a_node_agrees_with_the_host(tmp_path):
    _agree_and_survive_reopen(tmp_path, CONTINUED, "row_mutation")

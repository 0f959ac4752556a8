"""quorvanta: a property-graph database with a Cypher query language."""

from quorvanta import _native
from quorvanta._native import Client, EmbeddedDatabase

__all__ = ["Client", "EmbeddedDatabase", "_native"]

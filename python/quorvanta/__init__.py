"""quorvanta: a property-graph database with a Cypher query language."""

from quorvanta import _native
from quorvanta._native import EmbeddedDatabase

__all__ = ["EmbeddedDatabase", "_native"]

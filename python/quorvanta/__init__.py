"""quorvanta: a property-graph database with a Cypher query language."""

from quorvanta import _native  # noqa: F401

__all__ = ["_native"]

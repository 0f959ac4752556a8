"""quorvanta: a property-graph database with a Cypher query language.

EmbeddedDatabase runs it in this process over a data directory; Client
queries a remote server. See help(EmbeddedDatabase) and docs/cypher.md.
"""

from quorvanta import _native
from quorvanta._native import Client, EmbeddedDatabase

__version__ = "0.1.0"

__all__ = ["Client", "EmbeddedDatabase", "_native", "__version__"]

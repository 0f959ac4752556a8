#pragma once
// Test-only access to a GraphStore's runtime state.

#include "graph/store/graph_store.h"

namespace qv::graph {

struct GraphStoreTestAccess {
  // Places rows in the journal without any other change.
  static GraphChangeJournal& journal(GraphStore& g) { return g.journal_mut(); }
};

}  // namespace qv::graph

#pragma once
// The backend-neutral, immutable capture of one project at one bookmark: the
// unit an execution backend makes resident, with the bytes it is charged.

#include <cstdint>
#include <vector>

#include "graph/index/catalog.h"
#include "graph/persistent/id_rows.h"
#include "graph/store/graph_snapshot.h"
#include "graph/store/graph_store.h"
#include "graph/temporal/canonical.h"
#include "graph/temporal/device.h"
#include "graph/temporal/store.h"
#include "types/error.h"
#include "types/ids.h"
#include "types/rc.h"

namespace qv::execution {

struct ResidentProjectImage {
  graph::TemporalDeviceImage temporal;
  std::vector<graph::TemporalCanonicalColumn> temporal_columns;
  graph::IndexDeviceImage indexes;
  types::Rc<graph::GraphSnapshot> graph;
  types::ProjectId project_id;
  types::Bookmark bookmark;
  // Stable id (high half of the key) to dense row; shared with the store.
  graph::IdRowMap node_rows;
  graph::IdRowMap edge_rows;

  // Failures of the store, temporal and index captures are returned as they
  // are, in that order; nothing of a failed build is kept.
  static types::Result<ResidentProjectImage> build(const types::ProjectId& project, types::Bookmark bookmark,
                                                   const graph::GraphStore& store, const graph::TemporalStore& temporal,
                                                   const graph::IndexCatalog& indexes);
  // A bare graph: no indexes, no temporal data, the nil project, bookmark
  // (0, graph revision).
  static ResidentProjectImage graph_only(types::Rc<graph::GraphSnapshot> snapshot);

  // Saturating; the canonical temporal columns and the id maps are not counted.
  std::uint64_t resident_bytes() const noexcept;
};

}  // namespace qv::execution

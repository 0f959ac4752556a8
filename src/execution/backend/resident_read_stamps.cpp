#include "execution/backend/resident_read_stamps.h"

#include "execution/backend/resident_reference.h"

namespace qv::execution {

types::Result<void> stamp_read_dependencies(const ResidentReference& image,
                                            std::span<ResidentMutationReadDependency> reads) {
  const graph::GraphSnapshot& g = image.base();
  for (ResidentMutationReadDependency& read : reads) {
    const graph::MapKey key = overlay_row_key(read.row);
    if (read.kind == types::EntityKind::Relationship) {
      if (const EdgeOverlayEntry* e = image.edge_overlay.get(key)) {
        read.layer = (*e)->layer;
        read.revision = (*e)->revision;
      } else if (read.row < g.edge_layers.size() && read.row < g.edge_revisions.size()) {
        read.layer = g.edge_layers[read.row];
        read.revision = g.edge_revisions[read.row];
      } else {
        return types::fail(types::ErrorCode::CorruptStorage, "resident write read a relationship row the image lacks");
      }
    } else if (const NodeOverlayEntry* e = image.node_overlay.get(key)) {
      read.layer = (*e)->layer;
      read.revision = (*e)->revision;
    } else if (read.row < g.node_layers.size() && read.row < g.node_revisions.size()) {
      read.layer = g.node_layers[read.row];
      read.revision = g.node_revisions[read.row];
    } else {
      return types::fail(types::ErrorCode::CorruptStorage, "resident write read a node row the image lacks");
    }
  }
  return {};
}

}  // namespace qv::execution

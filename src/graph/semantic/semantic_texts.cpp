#include "graph/semantic/semantic_texts.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <type_traits>
#include <variant>
#include <vector>

#include "graph/semantic/field_rules.h"

namespace qv::graph {

using types::Result;

namespace {

// Dense rows are 32-bit: rows past that can hold no entity.
constexpr std::uint64_t kRowLimit = std::uint64_t{1} << 32;

template <typename Id, typename IsDeleted, typename IdOf>
std::vector<Id> live_ids(std::uint64_t rows, IsDeleted is_deleted, IdOf id_of) {
  const std::uint64_t end = std::min(rows, kRowLimit);
  std::vector<Id> ids;
  ids.reserve(end);
  for (std::uint64_t row = 0; row < end; ++row) {
    const auto r = static_cast<std::uint32_t>(row);
    if (!is_deleted(r)) ids.push_back(id_of(r));
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace

Result<SemanticTexts> semantic_texts(const GraphStore& store) {
  const Overlay overlay(store);
  auto nodes = live_ids<NodeId>(
      store.node_rows(), [&](std::uint32_t r) { return store.node_is_deleted(r); },
      [&](std::uint32_t r) { return store.nodes().ids.index(r); });
  auto relationships = live_ids<EdgeId>(
      store.edge_rows(), [&](std::uint32_t r) { return store.edge_is_deleted(r); },
      [&](std::uint32_t r) { return store.edges().ids.index(r); });
  return overlay.render(std::move(nodes), std::move(relationships));
}

Result<SemanticTexts> semantic_text_delta(const GraphStore& store, std::span<const GraphMutation> preceding,
                                          std::span<const GraphMutation> batch) {
  const Overlay overlay(store, preceding, batch);
  std::set<NodeId> changed_nodes;
  std::set<EdgeId> changed_relationships;
  // Nodes whose endpoint text may have changed.
  std::set<NodeId> identity_nodes;

  for (const GraphMutation& m : batch) {
    std::visit(
        [&](const auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, mutation::InsertNode>) {
            changed_nodes.insert(c.input.id);
            identity_nodes.insert(c.input.id);
          } else if constexpr (std::is_same_v<T, mutation::InsertEdge>) {
            changed_relationships.insert(c.input.id);
          } else if constexpr (std::is_same_v<T, mutation::SetNodeProperty>) {
            if (auto name = overlay.property_name(c.property)) {
              if (meaningful_field(*name)) changed_nodes.insert(c.node);
              if (identity_field(*name)) identity_nodes.insert(c.node);
            }
          } else if constexpr (std::is_same_v<T, mutation::AddNodeLabels> ||
                               std::is_same_v<T, mutation::RemoveNodeLabels> ||
                               std::is_same_v<T, mutation::DeleteNode>) {
            changed_nodes.insert(c.node);
            identity_nodes.insert(c.node);
          } else if constexpr (std::is_same_v<T, mutation::SetEdgeProperty>) {
            if (auto name = overlay.property_name(c.property); name && meaningful_field(*name)) {
              changed_relationships.insert(c.edge);
            }
          } else if constexpr (std::is_same_v<T, mutation::DeleteEdge>) {
            changed_relationships.insert(c.edge);
          }
        },
        m);
  }

  // Stored relationships of those nodes; the store knows nothing of the batch.
  for (NodeId id : identity_nodes) {
    auto row = store.node_row(id);
    if (!row || store.node_is_deleted(*row)) continue;
    for (EdgeId edge : QV_TRY(store.incident_edge_ids(id))) changed_relationships.insert(edge);
  }
  // Relationships the mutations create are not in the store.
  for (std::span<const GraphMutation> part : {preceding, batch}) {
    for (const GraphMutation& m : part) {
      const auto* insert = std::get_if<mutation::InsertEdge>(&m);
      if (insert && (identity_nodes.contains(insert->input.source) || identity_nodes.contains(insert->input.target))) {
        changed_relationships.insert(insert->input.id);
      }
    }
  }
  return overlay.render({changed_nodes.begin(), changed_nodes.end()},
                        {changed_relationships.begin(), changed_relationships.end()});
}

}  // namespace qv::graph

#include "execution/backend/resident_delta.h"

#include <utility>

#include "types/saturating.h"

namespace qv::execution {

using types::sat_add;
using types::sat_mul;
using types::ValueKind;

std::uint64_t resident_payload_size(const types::ScalarValue& value) noexcept {
  switch (value.kind()) {
    case ValueKind::Null: return 0;
    case ValueKind::Boolean: return 1;
    case ValueKind::Integer:
    case ValueKind::Float:
    case ValueKind::Date:
    case ValueKind::LocalTime: return 8;
    case ValueKind::ZonedTime:
    case ValueKind::LocalDateTime: return 12;
    case ValueKind::ZonedDateTime: return sat_add(12, value.zone_name().size());
    case ValueKind::Duration: return 28;
    case ValueKind::String: return value.as_string().size();
    case ValueKind::Bytes: return value.as_bytes().size();
    case ValueKind::List: return value.as_list().bytes().size();
    case ValueKind::Map: return value.as_map().bytes().size();
  }
  return 0;
}

namespace {

std::uint64_t properties_staging(const std::vector<graph::PropertyPair>& properties) noexcept {
  std::uint64_t total = 0;
  for (const auto& [p, v] : properties) total = sat_add(total, sat_add(resident_payload_size(v), 9));
  return total;
}

}  // namespace

std::uint64_t ResidentProjectDelta::node_staging_bytes() const noexcept {
  std::uint64_t total = 0;
  for (const auto& n : node_entries())
    total = sat_add(total, sat_add(sat_add(22, sat_mul(8, n.labels.size())), properties_staging(n.properties)));
  return total;
}

bool ResidentProjectDelta::node_block_kept_as_run(bool private_accounting) const noexcept {
  if (!node_block || private_accounting || node_block->size() < 2) return false;
  const std::vector<graph::NodeDeviceDelta>& entries = *node_block;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].complete || (i > 0 && !(entries[i - 1].row < entries[i].row))) return false;
  }
  return true;
}

ResidentProjectDelta ResidentProjectDelta::of_graph(graph::GraphDeviceDelta d) {
  ResidentProjectDelta out;
  out.nodes = std::move(d.nodes);
  out.relationships = std::move(d.relationships);
  out.outgoing_adjacency = std::move(d.outgoing);
  out.incoming_adjacency = std::move(d.incoming);
  out.graph_revision = d.revision;
  out.node_count = d.node_rows;
  out.edge_count = d.edge_rows;
  return out;
}

std::uint64_t ResidentProjectDelta::staging_bytes() const noexcept {
  return sat_add(node_staging_bytes(), staging_bytes_besides_nodes());
}

std::uint64_t ResidentProjectDelta::staging_bytes_besides_nodes() const noexcept {
  std::uint64_t total = 0;
  for (const auto& e : relationships) total = sat_add(total, sat_add(38, properties_staging(e.properties)));
  for (const auto* list : {&outgoing_adjacency, &incoming_adjacency})
    for (const auto& a : *list) total = sat_add(total, sat_mul(4, sat_add(a.neighbors.size(), a.edges.size())));
  for (const auto& t : temporal) total = sat_add(total, sat_add(resident_payload_size(t.value), 48));
  for (const auto& v : vectors) {
    total = sat_add(total, v.kind == graph::ResolvedVectorMutation::Kind::Upsert
                               ? sat_add(sat_mul(2, v.coordinates.size()), 32)
                               : std::uint64_t{32});
  }
  return total;
}

std::uint64_t ResidentProjectDelta::entry_count() const noexcept {
  std::uint64_t n = 0;
  for (std::uint64_t k : {node_entries().size(), relationships.size(), outgoing_adjacency.size(),
                          incoming_adjacency.size(), temporal.size(), vectors.size()})
    n = sat_add(n, k);
  return n;
}

}  // namespace qv::execution

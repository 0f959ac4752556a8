// The change journal and the row-level device deltas built from it.

#include <algorithm>

#include <roaring/roaring.hh>

#include "graph/store/graph_store.h"
#include "graph/store/store_internal.h"

namespace qv::graph {

using namespace store_detail;
using types::ErrorCode;
using types::Result;
using types::fail;

GraphChangeJournal& GraphStore::journal_mut() { return change_journal_.make_mut(); }

void GraphStore::begin_device_change(std::uint64_t revision) {
  if (change_journal_->revision == revision) return;
  auto fresh = types::Rc<GraphChangeJournal>::make();
  fresh->revision = revision;
  change_journal_ = std::move(fresh);
}

void GraphStore::record_node_change(std::uint64_t revision, std::uint32_t row) {
  begin_device_change(revision);
  journal_mut().nodes.add(row);
}

void GraphStore::record_edge_change(std::uint64_t revision, std::uint32_t row, std::uint32_t source,
                                    std::uint32_t target) {
  begin_device_change(revision);
  GraphChangeJournal& j = journal_mut();
  j.relationships.add(row);
  j.outgoing.add(source);
  j.incoming.add(target);
}

AdjacencyRowDeviceDelta GraphStore::device_adjacency_row(std::uint32_t row, bool outgoing) const {
  std::vector<NeighborEdge> pairs;
  if (outgoing) {
    adjacency().expand_out(row, pairs);
  } else {
    adjacency().expand_in(row, pairs);
  }
  const std::uint64_t n_rows = node_rows();
  const std::uint64_t m_rows = edge_rows();
  std::erase_if(pairs, [&](const NeighborEdge& p) {
    return p.edge >= m_rows || edge_is_deleted(p.edge) || p.neighbor >= n_rows || node_is_deleted(p.neighbor);
  });
  std::sort(pairs.begin(), pairs.end());
  AdjacencyRowDeviceDelta out;
  out.row = row;
  out.neighbors.reserve(pairs.size());
  out.edges.reserve(pairs.size());
  for (const NeighborEdge& p : pairs) {
    out.neighbors.push_back(p.neighbor);
    out.edges.push_back(p.edge);
  }
  return out;
}

namespace {

// A changed row's present values in ascending property order, as
// `row_properties` gives them, read from each column without searching for
// it again and handed out in a list of exactly their number: a bulk write's
// delta lists thousands of rows, and the image keeps each list.
std::vector<PropertyPair> delta_properties(const PropertyColumns& columns, std::uint32_t row,
                                           std::vector<PropertyPair>& scratch) {
  if (columns.mixed().empty()) {
    // Typed columns hold a value behind each set bit, so the set bits count
    // the list and it is filled in place, with no copy through the scratch.
    std::size_t set = 0;
    for (const auto& entry : columns.columns()) set += entry.second->validity().is_set(row) ? 1 : 0;
    std::vector<PropertyPair> out;
    out.reserve(set);
    const Dictionary& strings = columns.strings();
    for (const auto& [property, column] : columns.columns()) {
      std::optional<types::ScalarValue> v = column->get(row, strings);
      if (v && !v->is_null()) out.emplace_back(property, std::move(*v));
    }
    return out;
  }
  scratch.clear();
  for (const auto& [property, column] : columns.columns()) {
    std::optional<types::ScalarValue> v = columns.get(row, property);
    if (v && !v->is_null()) scratch.emplace_back(property, std::move(*v));
  }
  std::vector<PropertyPair> out;
  out.reserve(scratch.size());
  for (PropertyPair& p : scratch) out.push_back(std::move(p));
  return out;
}

}  // namespace

Result<GraphDeviceDelta> GraphStore::device_delta(std::uint64_t revision) const {
  const GraphChangeJournal& j = *change_journal_;
  if (j.revision != revision) {
    return fail(ErrorCode::InvalidData, "graph change journal holds revision {}, not the requested revision {}",
                j.revision, revision);
  }
  GraphDeviceDelta d;
  d.revision = s_.revision;
  d.node_rows = node_rows();
  d.edge_rows = edge_rows();
  std::vector<PropertyPair> scratch;
  d.nodes.reserve(j.nodes.cardinality());
  for (std::uint32_t row : j.nodes.bitmap()) {
    NodeDeviceDelta rec;
    auto labels = node_labels(row);
    rec.labels.assign(labels.begin(), labels.end());
    rec.properties = delta_properties(s_.nodes.properties, row, scratch);
    rec.id = s_.nodes.id_at(row);
    rec.revision = s_.nodes.revision_at(row);
    rec.row = row;
    rec.live = !node_is_deleted(row);
    rec.complete = true;
    rec.layer = s_.nodes.layer_at(row);
    d.nodes.push_back(std::move(rec));
  }
  d.relationships.reserve(j.relationships.cardinality());
  for (std::uint32_t row : j.relationships.bitmap()) {
    EdgeDeviceDelta rec;
    rec.properties = delta_properties(s_.edges.properties, row, scratch);
    rec.id = s_.edges.id_at(row);
    rec.relationship_type = s_.edges.type_at(row);
    rec.revision = s_.edges.revision_at(row);
    rec.row = row;
    rec.source = s_.edges.source_at(row);
    rec.target = s_.edges.target_at(row);
    rec.live = !edge_is_deleted(row);
    rec.complete = true;
    rec.layer = s_.edges.layer_at(row);
    d.relationships.push_back(std::move(rec));
  }
  for (std::uint32_t row : j.outgoing.bitmap()) d.outgoing.push_back(device_adjacency_row(row, true));
  for (std::uint32_t row : j.incoming.bitmap()) d.incoming.push_back(device_adjacency_row(row, false));
  return d;
}

Result<ChangeIds> GraphStore::change_ids(std::uint64_t revision) const {
  ChangeIds out;
  const GraphChangeJournal& j = *change_journal_;
  if (j.revision != revision) return out;
  for (std::uint32_t row : j.nodes.bitmap()) {
    const NodeId* id = s_.nodes.ids.get(row);
    if (id == nullptr) return fail(ErrorCode::CorruptStorage, "graph change journal references a missing node row");
    out.nodes.push_back(*id);
  }
  for (std::uint32_t row : j.relationships.bitmap()) {
    const EdgeId* id = s_.edges.ids.get(row);
    if (id == nullptr) {
      return fail(ErrorCode::CorruptStorage, "graph change journal references a missing relationship row");
    }
    out.relationships.push_back(*id);
  }
  return out;
}

}  // namespace qv::graph

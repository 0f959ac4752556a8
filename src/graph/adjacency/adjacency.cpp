#include "graph/adjacency/adjacency.h"

#include <algorithm>
#include <atomic>

namespace qv::graph {


namespace adjacency_impl {

// Copies only the map path and the list page that the append changes.
void append_to_row(PersistentMap<DeltaLog>& rows, std::uint32_t row, const AdjacencyDelta& delta) {
  const MapKey key = map_key(0, row);
  if (rows.contains(key)) {
    rows.find_cow(key)->push(delta);
    return;
  }
  DeltaLog list;
  list.push(delta);
  rows.insert(key, std::move(list));
}

}  // namespace adjacency_impl
using namespace adjacency_impl;

void DeltaRows::append(const AdjacencyDelta& delta) {
  append_to_row(outgoing_rows, delta.source, delta);
  append_to_row(incoming_rows, delta.target, delta);
}

const DeltaLog* DeltaRows::outgoing(std::uint32_t row) const noexcept { return outgoing_rows.get(map_key(0, row)); }
const DeltaLog* DeltaRows::incoming(std::uint32_t row) const noexcept { return incoming_rows.get(map_key(0, row)); }

Adjacency::Adjacency(Csr outgoing, Csr incoming, DeltaLog deltas)
    : outgoing_(std::move(outgoing)), incoming_(std::move(incoming)), deltas_(std::move(deltas)) {
  delta_rows_.set(std::make_shared<const DeltaRows>(build_delta_rows()));
}

DeltaRows Adjacency::build_delta_rows() const {
  DeltaRows rows;
  for (const AdjacencyDelta& d : deltas_) rows.append(d);
  return rows;
}

const std::shared_ptr<const DeltaRows>& Adjacency::delta_rows() const {
  return delta_rows_.get_or_init([this] { return std::make_shared<const DeltaRows>(build_delta_rows()); });
}

void Adjacency::append_delta(const AdjacencyDelta& delta) {
  deltas_.push(delta);
  std::shared_ptr<DeltaRows> next;
  if (const auto* cached = delta_rows_.get()) {
    std::shared_ptr<const DeltaRows> held = *cached;
    delta_rows_.reset();
    if (held.use_count() == 1) {
      // No other adjacency value holds the index (every one is built here as
      // a non-const object): change it in place instead of copying its path.
      std::atomic_thread_fence(std::memory_order_acquire);
      const_cast<DeltaRows&>(*held).append(delta);
      delta_rows_.set(std::move(held));
      return;
    }
    // The maps are persistent, so the copy shares everything but the path
    // that the append changes.
    next = std::make_shared<DeltaRows>(*held);
    next->append(delta);
  } else {
    next = std::make_shared<DeltaRows>(build_delta_rows());
  }
  delta_rows_.set(std::move(next));
}

void Adjacency::expand_out(std::uint32_t row, std::vector<NeighborEdge>& out) const { expand(true, row, out); }
void Adjacency::expand_in(std::uint32_t row, std::vector<NeighborEdge>& out) const { expand(false, row, out); }

void Adjacency::expand(bool outgoing, std::uint32_t row, std::vector<NeighborEdge>& out) const {
  out.clear();
  const DeltaRows& index = *delta_rows();
  const DeltaLog* log = outgoing ? index.outgoing(row) : index.incoming(row);
  const CsrView csr = (outgoing ? outgoing_ : incoming_).view();
  std::uint32_t begin = 0, end = 0;
  const bool has_row = csr.row_range(row, begin, end);

  // (neighbor, edge) packed into one key; the change kind rides along. The
  // scratch list is per thread so that repeated expansions do not allocate.
  struct Change {
    std::uint64_t key;
    AdjacencyDelta::Kind kind;
  };
  thread_local std::vector<Change> changes;
  changes.clear();
  if (log != nullptr) {
    for (const AdjacencyDelta& d : *log) {
      if ((outgoing ? d.source : d.target) != row) continue;
      const std::uint32_t neighbor = outgoing ? d.target : d.source;
      changes.push_back({(static_cast<std::uint64_t>(neighbor) << 32) | d.edge, d.kind});
    }
  }
  if (changes.empty()) {
    if (has_row) {
      out.reserve(end - begin);
      for (std::uint32_t k = begin; k < end; ++k) out.push_back({csr.neighbors[k], csr.edges[k]});
    }
    return;
  }
  // Stable, so that the last change of each pair stays last: it decides.
  std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.key < b.key; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (i + 1 < changes.size() && changes[i + 1].key == changes[i].key) continue;
    changes[kept++] = changes[i];
  }
  changes.resize(kept);
  for (const Change& c : changes) {
    if (c.kind == AdjacencyDelta::Kind::Insert) {
      out.push_back({static_cast<std::uint32_t>(c.key >> 32), static_cast<std::uint32_t>(c.key)});
    }
  }
  if (has_row) {
    for (std::uint32_t k = begin; k < end; ++k) {
      const std::uint64_t key = (static_cast<std::uint64_t>(csr.neighbors[k]) << 32) | csr.edges[k];
      const auto it = std::lower_bound(changes.begin(), changes.end(), key,
                                       [](const Change& c, std::uint64_t v) { return c.key < v; });
      const bool deleted = it != changes.end() && it->key == key && it->kind == AdjacencyDelta::Kind::Delete;
      if (!deleted) out.push_back({csr.neighbors[k], csr.edges[k]});
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

types::Result<void> Adjacency::compact(std::uint64_t node_count, std::span<const EdgeTriple> triples) {
  Csr outgoing = QV_TRY(Csr::build_owned(node_count, std::vector<EdgeTriple>(triples.begin(), triples.end())));
  outgoing_ = std::move(outgoing);
  std::vector<EdgeTriple> reversed;
  reversed.reserve(triples.size());
  for (const EdgeTriple& t : triples) reversed.push_back({t.target, t.source, t.edge});
  Csr incoming = QV_TRY(Csr::build_owned(node_count, std::move(reversed)));
  incoming_ = std::move(incoming);
  deltas_ = DeltaLog();
  delta_rows_.reset();
  return {};
}

}  // namespace qv::graph

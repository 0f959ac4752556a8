#include "graph/adjacency/adjacency.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace qv::graph {


std::uint64_t DeltaRowHeads::head(std::uint32_t row) const noexcept {
  const types::Rc<Chunk>* chunk = chunks_.get(map_key(0, row / kChunkRows));
  return chunk != nullptr ? (*chunk)->heads[row % kChunkRows] : DeltaRowEntry::kNoEntry;
}

std::uint64_t DeltaRowHeads::replace_head(std::uint32_t row, std::uint64_t position) {
  const MapKey key = map_key(0, row / kChunkRows);
  // Copies only the map path and the chunk that this version shares.
  types::Rc<Chunk>* chunk = chunks_.find_cow(key);
  if (chunk == nullptr) {
    chunks_.insert(key, types::Rc<Chunk>(new Chunk()));
    chunk = chunks_.find_cow(key);
    if (chunk == nullptr) types::panic("delta row chunk was inserted");
  }
  std::uint64_t& slot = chunk->make_mut().heads[row % kChunkRows];
  const std::uint64_t previous = std::exchange(slot, position);
  if (previous == DeltaRowEntry::kNoEntry) rows_ += 1;
  return previous;
}

const AdjacencyDelta* DeltaRowCursor::next() noexcept {
  if (next_ == DeltaRowEntry::kNoEntry) return nullptr;
  const DeltaRowEntry* e = entries_->get(next_);
  if (e == nullptr) {
    next_ = DeltaRowEntry::kNoEntry;
    return nullptr;
  }
  next_ = outgoing_ ? e->previous_out : e->previous_in;
  return &e->delta;
}

void DeltaRows::append(const AdjacencyDelta& delta) {
  const std::uint64_t position = entries.len();
  DeltaRowEntry e{delta, DeltaRowEntry::kNoEntry, DeltaRowEntry::kNoEntry};
  e.previous_out = outgoing_rows.replace_head(delta.source, position);
  e.previous_in = incoming_rows.replace_head(delta.target, position);
  entries.push(e);
}

DeltaRowCursor DeltaRows::outgoing(std::uint32_t row) const noexcept {
  return DeltaRowCursor(entries, outgoing_rows.head(row), true);
}
DeltaRowCursor DeltaRows::incoming(std::uint32_t row) const noexcept {
  return DeltaRowCursor(entries, incoming_rows.head(row), false);
}

namespace {

std::vector<AdjacencyDelta> oldest_first(DeltaRowCursor cursor) {
  std::vector<AdjacencyDelta> out;
  while (const AdjacencyDelta* d = cursor.next()) out.push_back(*d);
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

std::vector<AdjacencyDelta> DeltaRows::outgoing_list(std::uint32_t row) const { return oldest_first(outgoing(row)); }
std::vector<AdjacencyDelta> DeltaRows::incoming_list(std::uint32_t row) const { return oldest_first(incoming(row)); }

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
  DeltaRowCursor log = outgoing ? index.outgoing(row) : index.incoming(row);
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
  // Newest first, so the first change of each pair is the one that decides.
  while (const AdjacencyDelta* d = log.next()) {
    if ((outgoing ? d->source : d->target) != row) continue;
    const std::uint32_t neighbor = outgoing ? d->target : d->source;
    changes.push_back({(static_cast<std::uint64_t>(neighbor) << 32) | d->edge, d->kind});
  }
  if (changes.empty()) {
    if (has_row) {
      out.reserve(end - begin);
      for (std::uint32_t k = begin; k < end; ++k) out.push_back({csr.neighbors[k], csr.edges[k]});
    }
    return;
  }
  // Stable, so that the newest change of each pair stays first: it decides.
  std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.key < b.key; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (i > 0 && changes[i - 1].key == changes[i].key) continue;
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

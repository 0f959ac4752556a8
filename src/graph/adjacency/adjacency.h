#pragma once
// A graph's relationships as seen from their endpoint nodes: outgoing and
// incoming CSRs built at the last compaction, plus an append-only log of the
// insertions and deletions since then. Expanding a node merges its compacted
// row with its own log entries, found through a per-row index of the log.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "graph/adjacency/csr.h"
#include "graph/once_cell.h"
#include "graph/persistent/paged_vec.h"
#include "graph/persistent/radix_map.h"
#include "types/error.h"

namespace qv::graph {

struct AdjacencyDelta {
  enum class Kind : std::uint32_t { Insert = 0, Delete = 1 };
  Kind kind = Kind::Insert;
  std::uint32_t source = 0;
  std::uint32_t target = 0;
  std::uint32_t edge = 0;

  static AdjacencyDelta insert(std::uint32_t source, std::uint32_t target, std::uint32_t edge) {
    return {Kind::Insert, source, target, edge};
  }
  static AdjacencyDelta remove(std::uint32_t source, std::uint32_t target, std::uint32_t edge) {
    return {Kind::Delete, source, target, edge};
  }
  friend bool operator==(const AdjacencyDelta&, const AdjacencyDelta&) = default;
};
static_assert(sizeof(AdjacencyDelta) == 16);

// One expansion entry: the node row at the other end and the relationship row.
struct NeighborEdge {
  std::uint32_t neighbor = 0;
  std::uint32_t edge = 0;
  friend auto operator<=>(const NeighborEdge&, const NeighborEdge&) = default;
};

using DeltaLog = PagedVec<AdjacencyDelta>;

// The log per node row: every delta by its source and by its target, in log
// order (a self-loop is under its row in both).
struct DeltaRows {
  PersistentMap<DeltaLog> outgoing_rows;
  PersistentMap<DeltaLog> incoming_rows;

  void append(const AdjacencyDelta& delta);
  const DeltaLog* outgoing(std::uint32_t row) const noexcept;
  const DeltaLog* incoming(std::uint32_t row) const noexcept;
};

class Adjacency {
 public:
  // Two empty CSRs, an empty log and an empty index.
  Adjacency() = default;
  // As read back from the stored form: the index is built at once.
  Adjacency(Csr outgoing, Csr incoming, DeltaLog deltas);

  const Csr& outgoing() const noexcept { return outgoing_; }
  const Csr& incoming() const noexcept { return incoming_; }
  const DeltaLog& deltas() const noexcept { return deltas_; }

  // The index of the log, built on first use and shared afterwards.
  const std::shared_ptr<const DeltaRows>& delta_rows() const;
  DeltaRows build_delta_rows() const;

  // Logs one change and keeps a built index current with one per-row update.
  void append_delta(const AdjacencyDelta& delta);

  // The node's current entries: its compacted row when it has no logged
  // change, else the merge sorted by (neighbor, edge) without repeats.
  void expand_out(std::uint32_t row, std::vector<NeighborEdge>& out) const;
  void expand_in(std::uint32_t row, std::vector<NeighborEdge>& out) const;

  // Rebuilds both CSRs from the relationships that remain and empties the
  // log. On a failure of the incoming build the outgoing CSR has already been
  // replaced; callers drop the whole graph on any error.
  types::Result<void> compact(std::uint64_t node_count, std::span<const EdgeTriple> triples);

 private:
  void expand(bool outgoing, std::uint32_t row, std::vector<NeighborEdge>& out) const;

  Csr outgoing_;
  Csr incoming_;
  DeltaLog deltas_;
  OnceCell<std::shared_ptr<const DeltaRows>> delta_rows_;
};

}  // namespace qv::graph

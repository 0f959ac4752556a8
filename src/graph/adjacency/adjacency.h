#pragma once
// A graph's relationships as seen from their endpoint nodes: outgoing and
// incoming CSRs built at the last compaction, plus an append-only log of the
// insertions and deletions since then. Expanding a node merges its compacted
// row with its own log entries, found through a per-row index of the log.

#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "graph/adjacency/csr.h"
#include "types/once_cell.h"
#include "graph/persistent/paged_vec.h"
#include "graph/persistent/radix_map.h"
#include "types/error.h"
#include "types/rc.h"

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

// A logged delta as the per-row index keeps it, with the index positions of
// the previous entry of its source row (outgoing) and of its target row
// (incoming); kNoEntry ends a row's chain.
struct DeltaRowEntry {
  static constexpr std::uint64_t kNoEntry = UINT64_MAX;
  AdjacencyDelta delta;
  std::uint64_t previous_out = kNoEntry;
  std::uint64_t previous_in = kNoEntry;
};

// The newest index position of every node row that has entries: a sparse,
// persistent array in chunks of rows, so that a write copies one chunk and
// the map path above it, and a new row allocates nothing of its own. A
// commit's changes fall on rows all over the graph, so each chunk the version
// before shares is copied whole at its first change: a commit pays the
// copy's allocation and map path more than its bytes, so fewer, larger
// chunks cost it less.
class DeltaRowHeads {
 public:
  static constexpr std::uint32_t kChunkRows = 256;

  // Rows that have at least one entry.
  std::uint64_t len() const noexcept { return rows_; }
  // The row's newest position, or DeltaRowEntry::kNoEntry.
  std::uint64_t head(std::uint32_t row) const noexcept;
  // Makes `position` the row's newest and returns the one it replaces.
  std::uint64_t replace_head(std::uint32_t row, std::uint64_t position);

 private:
  struct Chunk final : types::RefCounted {
    Chunk() { heads.fill(DeltaRowEntry::kNoEntry); }
    Chunk(const Chunk& o) : types::RefCounted(), heads(o.heads) {}
    std::array<std::uint64_t, kChunkRows> heads;
  };

  PersistentMap<types::Rc<Chunk>> chunks_;
  std::uint64_t rows_ = 0;
};

// One row's entries in one direction, newest first.
class DeltaRowCursor {
 public:
  DeltaRowCursor(const PagedVec<DeltaRowEntry>& entries, std::uint64_t base, std::uint64_t head, bool outgoing) noexcept
      : entries_(&entries), base_(base), next_(head), outgoing_(outgoing) {}
  // The next older delta of the row, or null after the oldest.
  const AdjacencyDelta* next() noexcept;
  // The index position of the delta next() would return (kNoEntry at the end).
  std::uint64_t position() const noexcept { return next_; }

 private:
  const PagedVec<DeltaRowEntry>* entries_;
  std::uint64_t base_;
  std::uint64_t next_;
  bool outgoing_;
};

// The log from position `base` on, per node row: every delta by its source
// and by its target (a self-loop is under its row in both). It is derived
// from the log and never stored, so it is shaped for cheap appends: the
// entries in log order, each linked to the previous entry of its two rows,
// and per direction the newest entry of each row. An append pushes one entry
// and updates two heads; no row owns an allocation. Positions are log
// positions; the entry of position p is entries[p - base].
struct DeltaRows {
  std::uint64_t base = 0;
  DeltaRowHeads outgoing_rows;
  DeltaRowHeads incoming_rows;
  PagedVec<DeltaRowEntry> entries;

  void append(const AdjacencyDelta& delta);
  // The deltas whose source (outgoing) or target (incoming) is `row`, newest
  // first.
  DeltaRowCursor outgoing(std::uint32_t row) const noexcept;
  DeltaRowCursor incoming(std::uint32_t row) const noexcept;
  // The same in log order, as a list (for checks and tools).
  std::vector<AdjacencyDelta> outgoing_list(std::uint32_t row) const;
  std::vector<AdjacencyDelta> incoming_list(std::uint32_t row) const;
};

// The changes of a prefix of the log resolved per row: for each row, every
// (neighbor, edge) pair the prefix touched, ascending, with its last change.
// Built in one pass over the prefix and shared by every copy of the
// adjacency, so that reading a row costs its own resolved pairs instead of a
// walk through entries scattered over the log. Only the rows the prefix
// touches hold places, so a longer prefix is made from a shorter one and the
// changes between them, at the cost of those changes and a copy of the rest.
struct SealedDeltas {
  struct Side {
    // Row r has a place when bit r % 64 of present[r / 64] is set; its place
    // is rank[r / 64] plus the set bits below it in that word.
    std::vector<std::uint64_t> present;
    std::vector<std::uint32_t> rank;
    std::vector<std::uint32_t> offsets;  // place i owns pairs [offsets[i], offsets[i + 1])
    std::vector<NeighborEdge> pairs;
    std::vector<std::uint8_t> deleted;  // per pair: 1 when its last change is a deletion

    // The row's resolved pairs (empty for a row the prefix does not touch).
    std::pair<std::uint32_t, std::uint32_t> range(std::uint32_t row) const noexcept {
      const std::uint64_t word = row / 64;
      if (word >= present.size()) return {0, 0};
      const std::uint64_t bits = present[word];
      const std::uint64_t bit = std::uint64_t{1} << (row % 64);
      if ((bits & bit) == 0) return {0, 0};
      const std::uint64_t place = rank[word] + static_cast<std::uint64_t>(std::popcount(bits & (bit - 1)));
      return {offsets[place], offsets[place + 1]};
    }
    // Rows with a place.
    std::uint64_t rows() const noexcept { return offsets.empty() ? 0 : offsets.size() - 1; }
  };
  std::uint64_t log_len = 0;  // the prefix covered
  Side outgoing;
  Side incoming;

  static SealedDeltas build(const DeltaLog& log, std::uint64_t len);
  // `previous`, the resolved prefix of the same log, carried on to `len`.
  static SealedDeltas extend(const SealedDeltas& previous, const DeltaLog& log, std::uint64_t len);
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

  // The index of the log past the resolved prefix (its base is
  // sealed_deltas()->log_len), built on first use and shared afterwards.
  const std::shared_ptr<const DeltaRows>& delta_rows() const;
  // The index of the log from position `from` on.
  DeltaRows build_delta_rows(std::uint64_t from) const;

  // Logs one change. An index built by an earlier read is kept current with
  // one per-row update until the prefix is due to be rebuilt; then both are
  // dropped, so that a run of inserts without reads only appends to the log
  // (the next read resolves the whole log in one pass).
  void append_delta(const AdjacencyDelta& delta);

  // The log resolved per row up to a recent prefix; carried on to the whole
  // log on the first read after the changes past that prefix have grown to a
  // quarter of it.
  const std::shared_ptr<const SealedDeltas>& sealed_deltas() const;

  // Calls f(neighbor, edge) for each of the row's current entries in the
  // order expand_out and expand_in give them; a row without logged changes
  // is read straight from the CSR. `scratch` is reused between calls.
  template <typename F>
  void for_each(bool outgoing, std::uint32_t row, std::vector<NeighborEdge>& scratch, F&& f) const {
    if (deltas_.empty()) {
      const CsrView csr = (outgoing ? outgoing_ : incoming_).view();
      std::uint32_t begin = 0, end = 0;
      if (!csr.row_range(row, begin, end)) return;
      for (std::uint32_t k = begin; k < end; ++k) f(csr.neighbors[k], csr.edges[k]);
      return;
    }
    expand(outgoing, row, scratch);
    for (const NeighborEdge& p : scratch) f(p.neighbor, p.edge);
  }

  // The node's current entries: its compacted row when it has no logged
  // change, else the merge sorted by (neighbor, edge) without repeats.
  void expand_out(std::uint32_t row, std::vector<NeighborEdge>& out) const;
  void expand_in(std::uint32_t row, std::vector<NeighborEdge>& out) const;

  // The most current entries (both directions) of any row below
  // `node_rows`; computed once per adjacency value and node count, since a
  // chain of hops asks it of every statement.
  std::uint64_t largest_degree(std::uint64_t node_rows) const { return largest_degrees(node_rows).both; }
  // The most outgoing, incoming and current entries of any such row: a walk
  // along one direction branches at most by that direction's.
  struct Degrees {
    std::uint64_t outgoing = 0, incoming = 0, both = 0;
  };
  Degrees largest_degrees(std::uint64_t node_rows) const;

  // Rebuilds both CSRs from the relationships that remain and empties the
  // log. On a failure of the incoming build the outgoing CSR has already been
  // replaced; callers drop the whole graph on any error.
  types::Result<void> compact(std::uint64_t node_count, std::span<const EdgeTriple> triples);

 private:
  void expand(bool outgoing, std::uint32_t row, std::vector<NeighborEdge>& out) const;

  Csr outgoing_;
  Csr incoming_;
  DeltaLog deltas_;
  types::OnceCell<std::shared_ptr<const DeltaRows>> delta_rows_;
  types::OnceCell<std::shared_ptr<const SealedDeltas>> sealed_;
  // The last prefix resolved, kept once the log has outgrown it, so that the
  // next read resolves only the changes past it.
  std::shared_ptr<const SealedDeltas> outgrown_;
  // (node rows, their largest degrees) of the first call on this value.
  types::OnceCell<std::pair<std::uint64_t, Degrees>> largest_degree_;
};

}  // namespace qv::graph

#include "graph/adjacency/csr.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>

#include <tbb/blocked_range.h>

#include "types/parallel.h"

namespace qv::graph {

using types::ErrorCode;
using types::fail;

namespace csr_impl {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// Below this many entries the columns fit in cache and a direct scatter wins.
constexpr std::size_t kDirectScatterEntries = std::size_t{1} << 20;
// Entries of one block of rows in the two-pass build: two 4-byte columns of
// this length stay within a core's second-level cache.
constexpr double kBlockEntries = 16384;
// From this many entries the build runs side by side.
constexpr std::size_t kSideBySideEntries = std::size_t{1} << 20;

FlatColumn<std::uint32_t> own(std::vector<std::uint32_t> v) { return FlatColumn<std::uint32_t>::owned(std::move(v)); }

}  // namespace csr_impl
using namespace csr_impl;

Csr::Csr() : offsets_(own({})), neighbors_(own({})), edges_(own({})) {}

Csr Csr::from_columns(std::vector<std::uint32_t> offsets, std::vector<std::uint32_t> neighbors,
                      std::vector<std::uint32_t> edges) {
  Csr csr;
  csr.offsets_ = own(std::move(offsets));
  csr.neighbors_ = own(std::move(neighbors));
  csr.edges_ = own(std::move(edges));
  return csr;
}

types::Result<Csr> Csr::from_shared(SharedFlat<std::uint32_t> offsets, SharedFlat<std::uint32_t> neighbors,
                                    SharedFlat<std::uint32_t> edges) {
  const std::span<const std::uint32_t> o = offsets.span();
  bool ok = !o.empty() && o[0] == 0 && o.back() == neighbors.len() && neighbors.len() == edges.len();
  for (std::size_t i = 1; ok && i < o.size(); ++i) ok = o[i - 1] <= o[i];
  if (!ok) return fail(ErrorCode::CorruptStorage, "shared adjacency columns are structurally inconsistent");
  Csr csr;
  csr.offsets_ = FlatColumn<std::uint32_t>::shared(std::move(offsets));
  csr.neighbors_ = FlatColumn<std::uint32_t>::shared(std::move(neighbors));
  csr.edges_ = FlatColumn<std::uint32_t>::shared(std::move(edges));
  return csr;
}

types::Result<void> Csr::rebase_cow_offsets_extension(SharedFlat<std::uint32_t> offsets) {
  const std::span<const std::uint32_t> current = offsets_.span();
  if (current.empty()) return fail(ErrorCode::CorruptStorage, "cold adjacency offsets are empty");
  const std::span<const std::uint32_t> view = offsets.span();
  bool ok = view.size() >= current.size();
  for (std::size_t i = current.size() - 1; ok && i < view.size(); ++i) ok = view[i] == current.back();
  if (!ok) return fail(ErrorCode::CorruptStorage, "COW adjacency extension changes the empty row boundary");
  offsets_ = FlatColumn<std::uint32_t>::shared(std::move(offsets));
  return {};
}

namespace {

// One entry column of a build. Columns the heap would map afresh anyway are
// taken as blocks that the kernel zero-fills on huge pages, which costs less
// than zeroing a value-initialised vector that is overwritten at once; smaller
// ones reuse the heap's memory.
struct OutputColumn {
  static constexpr std::size_t kBlockFrom = std::size_t{8} << 20;  // entries: 32 MiB

  explicit OutputColumn(std::size_t entries) {
    if (entries >= kBlockFrom) {
      block = HostAllocation::create(entries * sizeof(std::uint32_t));
      data = reinterpret_cast<std::uint32_t*>(block->data());
    } else {
      vec.resize(entries);
      data = vec.data();
    }
  }

  types::Result<FlatColumn<std::uint32_t>> finish(std::size_t entries) && {
    if (!block) return own(std::move(vec));
    auto view = SharedFlat<std::uint32_t>::new_(SharedAllocationRef(block), 0, entries);
    if (!view) return fail(ErrorCode::Internal, "adjacency column could not be viewed");
    return FlatColumn<std::uint32_t>::shared(std::move(*view));
  }

  std::vector<std::uint32_t> vec;
  types::Rc<HostAllocation> block;
  std::uint32_t* data = nullptr;
};

// Orders one row's (neighbour, edge) pairs, held in two parallel arrays, by
// neighbour and then edge.
void sort_row(std::uint32_t* neighbors, std::uint32_t* edges, std::size_t n, std::vector<std::uint64_t>& scratch) {
  auto key = [&](std::size_t i) { return (static_cast<std::uint64_t>(neighbors[i]) << 32) | edges[i]; };
  std::size_t i = 1;
  while (i < n && key(i - 1) < key(i)) ++i;
  if (i >= n) return;  // already ordered, as rows often are
  if (n <= 16) {
    for (; i < n; ++i) {
      const std::uint32_t nb = neighbors[i];
      const std::uint32_t e = edges[i];
      const std::uint64_t k = key(i);
      std::size_t j = i;
      for (; j > 0 && key(j - 1) > k; --j) {
        neighbors[j] = neighbors[j - 1];
        edges[j] = edges[j - 1];
      }
      neighbors[j] = nb;
      edges[j] = e;
    }
    return;
  }
  scratch.resize(n);
  for (std::size_t k = 0; k < n; ++k) scratch[k] = key(k);
  std::sort(scratch.begin(), scratch.end());
  for (std::size_t k = 0; k < n; ++k) {
    neighbors[k] = static_cast<std::uint32_t>(scratch[k] >> 32);
    edges[k] = static_cast<std::uint32_t>(scratch[k]);
  }
}

// One block of rows whose entries sit in the block's stretch of the
// columns, each with its row within the block (`local`): placed by row in
// buffers the size of the block, which stay in cache, copied back, and each
// row sorted. The buffers are reused from block to block.
struct BlockBuffers {
  explicit BlockBuffers(std::size_t block_rows) : cursor(block_rows) {}
  std::vector<std::uint32_t> cursor;
  std::vector<std::uint32_t> placed_neighbors;
  std::vector<std::uint32_t> placed_edges;
  std::vector<std::uint64_t> scratch;
};

void place_block(std::size_t first_row, std::size_t end_row, const std::uint32_t* offsets, const std::uint16_t* local,
                 std::uint32_t* neighbors, std::uint32_t* edges, BlockBuffers& buffers) {
  const std::uint32_t lo = offsets[first_row];
  const std::uint32_t hi = offsets[end_row];
  if (hi - lo > buffers.placed_neighbors.size()) {
    buffers.placed_neighbors.resize(hi - lo);
    buffers.placed_edges.resize(hi - lo);
  }
  for (std::size_t row = first_row; row < end_row; ++row) buffers.cursor[row - first_row] = offsets[row] - lo;
  for (std::uint32_t i = lo; i < hi; ++i) {
    const std::uint32_t to = buffers.cursor[local[i]]++;
    buffers.placed_neighbors[to] = neighbors[i];
    buffers.placed_edges[to] = edges[i];
  }
  std::copy_n(buffers.placed_neighbors.data(), hi - lo, neighbors + lo);
  std::copy_n(buffers.placed_edges.data(), hi - lo, edges + lo);
  for (std::size_t row = first_row; row < end_row; ++row) {
    const std::uint32_t begin = offsets[row];
    const std::uint32_t end = offsets[row + 1];
    if (end - begin > 1) sort_row(neighbors + begin, edges + begin, end - begin, buffers.scratch);
  }
}

// The two-pass build of build_from side by side, for many entries (fewer
// than 2^32 - 1, so no degree or offset can reach the 32-bit limit): the
// counts by atomic increments, the partition by blocks of rows in pieces of
// entries that each write their own stretch of every block (piece by piece,
// so a block holds its entries in the order of the input), then the blocks
// placed and sorted independently. Identical columns to the sequential build.
struct CsrColumns {
  std::vector<std::uint32_t> offsets;
  OutputColumn neighbors;
  OutputColumn edges;
};

types::Result<CsrColumns> build_side_by_side(std::uint64_t node_count, std::span<const EdgeTriple> triples,
                                             bool reversed, unsigned shift) {
  auto source_of = [reversed](const EdgeTriple& t) { return reversed ? t.target : t.source; };
  auto target_of = [reversed](const EdgeTriple& t) { return reversed ? t.source : t.target; };
  const std::size_t rows = static_cast<std::size_t>(node_count);
  const std::size_t entries = triples.size();
  constexpr std::size_t kPieceEntries = std::size_t{1} << 18;
  const std::size_t pieces = (entries + kPieceEntries - 1) / kPieceEntries;
  const auto each_piece = [&](auto&& body) {
    types::parallel_for(tbb::blocked_range<std::size_t>(0, pieces, 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t p = r.begin(); p < r.end(); ++p) {
        body(p, triples.subspan(p * kPieceEntries, std::min(kPieceEntries, entries - p * kPieceEntries)));
      }
    });
  };
  std::vector<std::uint32_t> offsets(rows + 1, 0);
  std::atomic<bool> bad_source = false;
  std::atomic<bool> bad_target = false;
  each_piece([&](std::size_t, std::span<const EdgeTriple> piece) {
    bool source_out = false;
    bool target_out = false;
    for (const EdgeTriple& t : piece) {
      const std::uint32_t source = source_of(t);
      target_out |= target_of(t) >= node_count;
      if (source >= node_count) {
        source_out = true;
        continue;
      }
      std::atomic_ref<std::uint32_t>(offsets[static_cast<std::size_t>(source) + 1])
          .fetch_add(1, std::memory_order_relaxed);
    }
    if (source_out) bad_source.store(true, std::memory_order_relaxed);
    if (target_out) bad_target.store(true, std::memory_order_relaxed);
  });
  // As the sequential build: any bad source first, then a bad target.
  if (bad_source.load()) return fail(ErrorCode::InvalidData, "adjacency source is out of bounds");
  for (std::size_t r = 1; r < offsets.size(); ++r) offsets[r] += offsets[r - 1];
  if (bad_target.load()) return fail(ErrorCode::InvalidData, "adjacency target is out of bounds");

  const std::size_t block_rows = std::size_t{1} << shift;
  const std::size_t blocks = (rows + block_rows - 1) / block_rows;
  // Each piece's count per block, then where its stretch of each block starts.
  std::vector<std::uint32_t> at(pieces * blocks, 0);
  each_piece([&](std::size_t p, std::span<const EdgeTriple> piece) {
    std::uint32_t* counts = at.data() + p * blocks;
    for (const EdgeTriple& t : piece) ++counts[source_of(t) >> shift];
  });
  for (std::size_t b = 0; b < blocks; ++b) {
    std::uint32_t next = offsets[b * block_rows];
    for (std::size_t p = 0; p < pieces; ++p) {
      const std::uint32_t count = at[p * blocks + b];
      at[p * blocks + b] = next;
      next += count;
    }
  }
  OutputColumn neighbor_column(entries);
  OutputColumn edge_column(entries);
  std::uint32_t* neighbors = neighbor_column.data;
  std::uint32_t* edges = edge_column.data;
  const types::Rc<HostAllocation> local_rows = HostAllocation::create(entries * sizeof(std::uint16_t));
  auto* local = reinterpret_cast<std::uint16_t*>(local_rows->data());
  each_piece([&](std::size_t p, std::span<const EdgeTriple> piece) {
    std::uint32_t* cursor = at.data() + p * blocks;
    for (const EdgeTriple& t : piece) {
      const std::uint32_t source = source_of(t);
      const std::uint32_t i = cursor[source >> shift]++;
      neighbors[i] = target_of(t);
      edges[i] = t.edge;
      local[i] = static_cast<std::uint16_t>(source & (block_rows - 1));
    }
  });
  types::parallel_for(tbb::blocked_range<std::size_t>(0, blocks, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    BlockBuffers buffers(block_rows);
    for (std::size_t b = r.begin(); b < r.end(); ++b) {
      const std::size_t first_row = b * block_rows;
      place_block(first_row, std::min(rows, first_row + block_rows), offsets.data(), local, neighbors, edges, buffers);
    }
  });
  return CsrColumns{std::move(offsets), std::move(neighbor_column), std::move(edge_column)};
}

}  // namespace

// Equivalent to sorting all triples by (source, target, edge) and walking
// them, but done as a counting sort by source, scattering straight into the
// neighbour and edge columns, followed by a sort of each row that is out of
// order: linear in the entries apart from the per-row sorts, and no
// intermediate array of keys. `reversed` reads every triple with source and
// target exchanged, so both directions are built from one array without
// copying it.
types::Result<Csr> Csr::build_from(std::uint64_t node_count, std::span<const EdgeTriple> triples, bool reversed) {
  // Rows are 32-bit, so a CSR cannot address more than 2^32 of them.
  if (node_count > kU32Max + 1) {
    return fail(ErrorCode::ResultBudgetExceeded, "adjacency node count exhausted");
  }
  // Entries of one block of rows, as the blocked build below chooses them.
  const auto block_shift = [&] {
    const double degree = static_cast<double>(triples.size()) / static_cast<double>(node_count);
    unsigned shift = 0;
    while (shift < 16 && static_cast<double>(std::size_t{2} << shift) * degree <= kBlockEntries) ++shift;
    return shift;
  };
  if (triples.size() >= kSideBySideEntries && triples.size() < kU32Max && node_count > 1) {
    CsrColumns columns = QV_TRY(build_side_by_side(node_count, triples, reversed, block_shift()));
    Csr csr;
    csr.offsets_ = own(std::move(columns.offsets));
    csr.neighbors_ = QV_TRY(std::move(columns.neighbors).finish(triples.size()));
    csr.edges_ = QV_TRY(std::move(columns.edges).finish(triples.size()));
    return csr;
  }
  auto source_of = [reversed](const EdgeTriple& t) { return reversed ? t.target : t.source; };
  auto target_of = [reversed](const EdgeTriple& t) { return reversed ? t.source : t.target; };
  std::vector<std::uint32_t> offsets(static_cast<std::size_t>(node_count) + 1, 0);
  bool bad_target = false;
  for (const EdgeTriple& t : triples) {
    const std::uint32_t source = source_of(t);
    if (source >= node_count) {
      return fail(ErrorCode::InvalidData, "adjacency source is out of bounds");
    }
    bad_target |= target_of(t) >= node_count;
    std::uint32_t& count = offsets[static_cast<std::size_t>(source) + 1];
    if (count == kU32Max) return fail(ErrorCode::ResultBudgetExceeded, "adjacency degree exhausted");
    ++count;
  }
  std::uint64_t running = 0;
  for (std::size_t r = 1; r < offsets.size(); ++r) {
    running += offsets[r];
    if (running > kU32Max) return fail(ErrorCode::ResultBudgetExceeded, "adjacency offset exhausted");
    offsets[r] = static_cast<std::uint32_t>(running);
  }
  // Every bad source has been reported by now, so a bad target comes second.
  if (bad_target) return fail(ErrorCode::InvalidData, "adjacency target is out of bounds");

  const std::size_t entries = triples.size();
  OutputColumn neighbor_column(entries);
  OutputColumn edge_column(entries);
  std::uint32_t* neighbors = neighbor_column.data;
  std::uint32_t* edges = edge_column.data;
  std::vector<std::uint64_t> scratch;
  const auto sort_rows = [&](std::size_t from, std::size_t to) {
    for (std::size_t r = from; r < to; ++r) {
      const std::uint32_t b = offsets[r];
      const std::uint32_t e = offsets[r + 1];
      if (e - b > 1) sort_row(neighbors + b, edges + b, e - b, scratch);
    }
  };
  const std::size_t rows = static_cast<std::size_t>(node_count);
  if (entries < kDirectScatterEntries || rows <= 1) {
    std::vector<std::uint32_t> cursor(offsets.begin(), offsets.end() - 1);
    for (const EdgeTriple& t : triples) {
      const std::uint32_t at = cursor[source_of(t)]++;
      neighbors[at] = target_of(t);
      edges[at] = t.edge;
    }
    sort_rows(0, rows);
  } else {
    // Scattering every entry straight to its row misses the cache on each
    // write once the columns outgrow it. Instead: first partition the entries
    // by blocks of rows (a few hundred sequential write streams, which the
    // cache holds), keeping each entry's row within its block; then place
    // each block's entries in a buffer the size of the block, which stays in
    // cache, sort its rows there and copy it back.
    const unsigned shift = block_shift();
    const std::size_t block_rows = std::size_t{1} << shift;
    const std::size_t blocks = (rows + block_rows - 1) / block_rows;
    // Fresh memory of this size is faulted in either way; huge pages make
    // that a few faults instead of one per 4 KiB.
    const types::Rc<HostAllocation> local_rows = HostAllocation::create(entries * sizeof(std::uint16_t));
    auto* local = reinterpret_cast<std::uint16_t*>(local_rows->data());
    {
      std::vector<std::uint32_t> cursor(blocks);
      for (std::size_t b = 0; b < blocks; ++b) cursor[b] = offsets[b * block_rows];
      for (const EdgeTriple& t : triples) {
        const std::uint32_t source = source_of(t);
        const std::uint32_t at = cursor[source >> shift]++;
        neighbors[at] = target_of(t);
        edges[at] = t.edge;
        local[at] = static_cast<std::uint16_t>(source & (block_rows - 1));
      }
    }
    BlockBuffers buffers(block_rows);
    for (std::size_t b = 0; b < blocks; ++b) {
      const std::size_t first_row = b * block_rows;
      place_block(first_row, std::min(rows, first_row + block_rows), offsets.data(), local, neighbors, edges, buffers);
    }
  }
  Csr csr;
  csr.offsets_ = own(std::move(offsets));
  csr.neighbors_ = QV_TRY(std::move(neighbor_column).finish(entries));
  csr.edges_ = QV_TRY(std::move(edge_column).finish(entries));
  return csr;
}

types::Result<Csr> Csr::build_owned(std::uint64_t node_count, std::vector<EdgeTriple> triples) {
  return build_from(node_count, triples, false);
}

}  // namespace qv::graph

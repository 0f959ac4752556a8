#include "graph/adjacency/csr.h"

#include <algorithm>
#include <limits>

namespace qv::graph {

using types::ErrorCode;
using types::fail;

namespace csr_impl {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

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
  std::vector<std::uint32_t> neighbors(entries);
  std::vector<std::uint32_t> edges(entries);
  {
    std::vector<std::uint32_t> cursor(offsets.begin(), offsets.end() - 1);
    for (const EdgeTriple& t : triples) {
      const std::uint32_t at = cursor[source_of(t)]++;
      neighbors[at] = target_of(t);
      edges[at] = t.edge;
    }
  }
  std::vector<std::uint64_t> scratch;
  for (std::size_t r = 0; r + 1 < offsets.size(); ++r) {
    const std::uint32_t b = offsets[r];
    const std::uint32_t e = offsets[r + 1];
    if (e - b > 1) sort_row(neighbors.data() + b, edges.data() + b, e - b, scratch);
  }
  return from_columns(std::move(offsets), std::move(neighbors), std::move(edges));
}

types::Result<Csr> Csr::build_owned(std::uint64_t node_count, std::vector<EdgeTriple> triples) {
  return build_from(node_count, triples, false);
}

}  // namespace qv::graph

#pragma once
// Compressed sparse rows over 32-bit node rows: row r owns the entries at
// positions offsets[r] up to offsets[r + 1]; each entry names the node row at
// the other end and the relationship row.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "graph/persistent/shared_flat.h"
#include "types/error.h"

namespace qv::graph {

struct EdgeTriple {
  std::uint32_t source = 0;
  std::uint32_t target = 0;
  std::uint32_t edge = 0;
  friend bool operator==(const EdgeTriple&, const EdgeTriple&) = default;
};

// Read access to the three columns; cheap to copy, borrows the Csr.
struct CsrView {
  std::span<const std::uint32_t> offsets;
  std::span<const std::uint32_t> neighbors;
  std::span<const std::uint32_t> edges;

  // Offsets minus one; a CSR without offsets has no rows.
  std::uint64_t row_count() const noexcept { return offsets.empty() ? 0 : offsets.size() - 1; }

  // The entry range of row r, or false when the row has no complete,
  // non-decreasing pair of offsets within both entry columns: such a row has
  // no entries rather than reading outside the columns.
  bool row_range(std::uint64_t r, std::uint32_t& begin, std::uint32_t& end) const noexcept {
    if (r + 1 >= offsets.size()) return false;
    const std::uint32_t b = offsets[r];
    const std::uint32_t e = offsets[r + 1];
    if (e < b || e > neighbors.size() || e > edges.size()) return false;
    begin = b;
    end = e;
    return true;
  }
};

class Csr {
 public:
  // The empty CSR of a new graph: no offsets at all, so zero rows.
  Csr();

  // Sorts the triples by (source, target, edge) and builds node_count rows.
  static types::Result<Csr> build_owned(std::uint64_t node_count, std::vector<EdgeTriple> triples);
  // The same over borrowed triples; with `reversed` each triple is read as
  // (target, source, edge), which builds the incoming direction.
  static types::Result<Csr> build_from(std::uint64_t node_count, std::span<const EdgeTriple> triples, bool reversed);

  // A CSR over memory shared with the device, without copying; the views
  // must form a well-formed CSR (CorruptStorage otherwise).
  static types::Result<Csr> from_shared(SharedFlat<std::uint32_t> offsets, SharedFlat<std::uint32_t> neighbors,
                                        SharedFlat<std::uint32_t> edges);

  // Re-points the offsets at a shared view that may append rows, but only
  // empty ones ending at the current total; the leading entries are not
  // compared. Leaves the CSR unchanged on failure.
  types::Result<void> rebase_cow_offsets_extension(SharedFlat<std::uint32_t> offsets);

  CsrView view() const noexcept { return CsrView{offsets_.span(), neighbors_.span(), edges_.span()}; }
  std::span<const std::uint32_t> offsets() const noexcept { return offsets_.span(); }
  std::span<const std::uint32_t> neighbors() const noexcept { return neighbors_.span(); }
  std::span<const std::uint32_t> edges() const noexcept { return edges_.span(); }
  std::uint64_t row_count() const noexcept { return view().row_count(); }

  const FlatColumn<std::uint32_t>& offsets_column() const noexcept { return offsets_; }
  const FlatColumn<std::uint32_t>& neighbors_column() const noexcept { return neighbors_; }
  const FlatColumn<std::uint32_t>& edges_column() const noexcept { return edges_; }

  // Builds a CSR from columns as given, without any check; for tests and
  // callers that already hold columns in CSR order.
  static Csr from_columns(std::vector<std::uint32_t> offsets, std::vector<std::uint32_t> neighbors,
                          std::vector<std::uint32_t> edges);

 private:
  FlatColumn<std::uint32_t> offsets_;
  FlatColumn<std::uint32_t> neighbors_;
  FlatColumn<std::uint32_t> edges_;
};

}  // namespace qv::graph

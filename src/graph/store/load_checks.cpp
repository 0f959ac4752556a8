// The load-time checks and repair of a stored graph.

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "graph/persistent/paged_access.h"
#include "graph/persistent/shared_allocation.h"
#include "graph/store/graph_store.h"
#include "graph/store/store_internal.h"
#include "types/parallel.h"

namespace qv::graph {

using namespace store_detail;
using types::ErrorCode;
using types::Result;
using types::fail;

namespace {

// How many elements page-wise iteration yields: a page that is missing with
// no fill value yields none, so a broken directory shows as a short column.
template <typename T>
std::uint64_t yielded(const PagedVec<T>& column) {
  std::uint64_t count = 0;
  for (PagedVecIter<T> it = column.iter(); !(it == std::default_sentinel); ++it) ++count;
  return count;
}

template <typename T>
bool has_exactly(const PagedVec<T>& column, std::uint64_t n) {
  return column.len() == n && yielded(column) == n;
}

// Element i as store_detail::at reads it, through the column's page table:
// the checks below read every row of several columns, and a directory
// descent per read was most of their time.
template <typename T>
const T& row_of(const PagedLookup<T>& column, std::uint64_t i) {
  const T* e = column.get(i);
  if (e == nullptr) missing_element();
  return *e;
}

// The row filed under an id, as EntityTable::filed_row finds it, with the
// first id of a dense run read once: filed_row reads it through the column's
// directory on every call, and the checks below ask once per row.
template <typename Id>
class FiledRows {
 public:
  explicit FiledRows(const EntityTable<Id>& table) : table_(table) {
    const Id* first = table.lookup.empty() && table.dense_rows != 0 ? table.ids.get(0) : nullptr;
    if (first != nullptr) {
      first_ = first->value;
      dense_ = table.dense_rows;
    }
  }
  std::optional<std::uint32_t> operator()(std::uint64_t id) const noexcept {
    if (id >= first_ && id - first_ < dense_) return static_cast<std::uint32_t>(id - first_);
    return table_.filed_row(id);
  }

 private:
  const EntityTable<Id>& table_;
  std::uint64_t first_ = 0;
  std::uint64_t dense_ = 0;
};

}  // namespace

Result<void> GraphStore::validate_fixed_column_cardinality() const {
  const std::uint64_t n = node_rows();
  const bool nodes_ok = (n == 0 || yielded(s_.nodes.ids) == n) && has_exactly(s_.nodes.layers, n) &&
                        has_exactly(s_.nodes.revisions, n) && s_.nodes.labels->row_count() <= n &&
                        s_.nodes.properties.rows() == n;
  if (!nodes_ok) return fail(ErrorCode::CorruptStorage, "canonical node fixed columns have different cardinalities");
  const std::uint64_t m = edge_rows();
  // Six walks of ten million elements at ten million relationships: side by
  // side when long.
  bool columns_ok[6] = {};
  const std::function<void()> walks[6] = {
      [&] { columns_ok[0] = yielded(s_.edges.ids) == m; },
      [&] { columns_ok[1] = has_exactly(s_.edges.sources, m); },
      [&] { columns_ok[2] = has_exactly(s_.edges.targets, m); },
      [&] { columns_ok[3] = has_exactly(s_.edges.types, m); },
      [&] { columns_ok[4] = has_exactly(s_.edges.layers, m); },
      [&] { columns_ok[5] = has_exactly(s_.edges.revisions, m); },
  };
  if (m < (std::uint64_t{1} << 16)) {
    for (const auto& walk : walks) walk();
  } else {
    types::parallel_for(tbb::blocked_range<std::size_t>(0, std::size(walks), 1),
                        [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t i = r.begin(); i < r.end(); ++i) walks[i]();
                        });
  }
  const bool edges_ok = std::all_of(std::begin(columns_ok), std::end(columns_ok), [](bool ok) { return ok; }) &&
                        s_.edges.properties.rows() == m;
  if (!edges_ok) {
    return fail(ErrorCode::CorruptStorage, "canonical relationship fixed columns have different cardinalities");
  }
  if (n > std::uint64_t{UINT32_MAX} + 1 || m > std::uint64_t{UINT32_MAX} + 1) {
    return fail(ErrorCode::CorruptStorage, "canonical graph row count exceeds u32 rows");
  }
  return {};
}

Result<void> GraphStore::validate_node_identity() const {
  // The filing maps an id to one row, so a row filed under its own id also
  // proves that no other row holds that id.
  // Rows are checked in blocks side by side (a million at a million nodes);
  // the error names no row, so any failing block gives it.
  const std::uint64_t n = node_rows();
  constexpr std::uint64_t kBlock = std::uint64_t{1} << 16;
  std::atomic<bool> inconsistent{false};
  const PagedLookup<NodeId> ids(s_.nodes.ids);
  const FiledRows<NodeId> filed_row(s_.nodes);
  const auto check_rows = [&](std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t r = from; r < to; ++r) {
      const auto row = static_cast<std::uint32_t>(r);
      if (node_is_deleted(row)) continue;
      const std::uint64_t id = row_of(ids, row).value;
      if (filed_row(id) != row) {
        inconsistent.store(true, std::memory_order_relaxed);
        return;
      }
    }
  };
  if (n <= kBlock) {
    check_rows(0, n);
  } else {
    types::parallel_for(tbb::blocked_range<std::uint64_t>(0, (n + kBlock - 1) / kBlock, 1),
                        [&](const tbb::blocked_range<std::uint64_t>& r) {
                          for (std::uint64_t b = r.begin(); b < r.end(); ++b) {
                            if (inconsistent.load(std::memory_order_relaxed)) return;
                            check_rows(b * kBlock, std::min(n, (b + 1) * kBlock));
                          }
                        });
  }
  if (inconsistent.load(std::memory_order_relaxed)) {
    return fail(ErrorCode::CorruptStorage, "canonical node ID columns or lookup are inconsistent");
  }
  return {};
}

namespace {

// The (neighbour, relationship) pairs each node row should list, grouped by
// row in ascending order: rows are bucketed by counting, then each bucket is
// sorted on its own.
struct ExpectedSide {
  std::vector<std::uint64_t> start;        // row r owns pairs [start[r], start[r + 1])
  std::unique_ptr<std::uint64_t[]> pairs;  // neighbour << 32 | relationship
};

// Node rows per block when a side's rows are sorted or compared side by side.
constexpr std::uint64_t kCompareRows = std::uint64_t{1} << 14;

void bucket_by_row(std::uint64_t rows, std::span<const std::uint32_t> row_of, std::span<const std::uint32_t> other,
                   std::span<const std::uint32_t> edge, bool parallel, ExpectedSide& side) {
  side.start.assign(rows + 1, 0);
  for (std::uint32_t r : row_of) ++side.start[r + 1];
  for (std::uint64_t r = 0; r < rows; ++r) side.start[r + 1] += side.start[r];
  side.pairs = std::make_unique_for_overwrite<std::uint64_t[]>(row_of.size());
  std::vector<std::uint64_t> fill(side.start.begin(), side.start.end() - 1);
  for (std::size_t i = 0; i < row_of.size(); ++i) {
    side.pairs[fill[row_of[i]]++] = (std::uint64_t{other[i]} << 32) | edge[i];
  }
  const auto sort_rows = [&](std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t r = from; r < to; ++r) {
      std::uint64_t* first = side.pairs.get() + side.start[r];
      std::uint64_t* last = side.pairs.get() + side.start[r + 1];
      if (last - first > 1) std::sort(first, last);
    }
  };
  if (!parallel) {
    sort_rows(0, rows);
  } else {
    types::parallel_for(tbb::blocked_range<std::uint64_t>(0, rows, kCompareRows),
                        [&](const tbb::blocked_range<std::uint64_t>& r) { sort_rows(r.begin(), r.end()); });
  }
}

// Whether the adjacency is only a log inserting exactly the kept
// relationships (sources[k], targets[k], edges[k]) in that order, over
// compacted sides holding none: the adjacency of a store loaded since it was
// last compacted. Resolved per row, such a log lists each row's pairs sorted
// and without a repeat, which is what the row by row comparison expects.
bool adjacency_is_the_kept_log(const Adjacency& adjacency, std::span<const std::uint32_t> sources,
                               std::span<const std::uint32_t> targets, std::span<const std::uint32_t> edges) {
  const auto holds_none = [](const Csr& csr) {
    const std::span<const std::uint32_t> offsets = csr.offsets();
    return csr.neighbors().empty() && csr.edges().empty() &&
           std::all_of(offsets.begin(), offsets.end(), [](std::uint32_t o) { return o == 0; });
  };
  if (!holds_none(adjacency.outgoing()) || !holds_none(adjacency.incoming())) return false;
  const DeltaLog& log = adjacency.deltas();
  const std::uint64_t len = edges.size();
  if (log.len() != len || yielded(log) != len) return false;
  constexpr std::uint64_t kBlock = std::uint64_t{1} << 16;
  std::atomic<bool> differs{false};
  const auto compare = [&](std::uint64_t from, std::uint64_t to) {
    PagedVecIter<AdjacencyDelta> it = log.iter_from(from);
    for (std::uint64_t k = from; k < to; ++k, ++it) {
      if (!(*it == AdjacencyDelta::insert(sources[k], targets[k], edges[k]))) {
        differs.store(true, std::memory_order_relaxed);
        return;
      }
    }
  };
  if (len <= kBlock) {
    compare(0, len);
  } else {
    types::parallel_for(tbb::blocked_range<std::uint64_t>(0, (len + kBlock - 1) / kBlock, 1),
                        [&](const tbb::blocked_range<std::uint64_t>& r) {
                          for (std::uint64_t b = r.begin(); b < r.end(); ++b) {
                            if (differs.load(std::memory_order_relaxed)) return;
                            compare(b * kBlock, std::min(len, (b + 1) * kBlock));
                          }
                        });
  }
  return !differs.load(std::memory_order_relaxed);
}

}  // namespace

Result<void> GraphStore::validate_structure() const {
  QV_CHECK(validate_fixed_column_cardinality());
  QV_CHECK(validate_node_identity());
  const std::uint64_t n = node_rows();
  const std::uint64_t m = edge_rows();
  // The rows are checked in blocks side by side (ten million at ten million
  // relationships, each a few random reads); the failure reported is the one
  // at the lowest row, as a walk in row order meets it first.
  constexpr std::uint64_t kBlock = std::uint64_t{1} << 16;
  const std::uint64_t blocks = (m + kBlock - 1) / kBlock;
  struct BlockFailure {
    std::uint32_t row = 0;
    std::uint32_t source = 0;
    std::uint32_t target = 0;
    bool endpoint = false;  // else identity or schema
  };
  std::vector<std::optional<BlockFailure>> failures(blocks);
  std::vector<std::uint64_t> kept(blocks + 1, 0);  // kept[b + 1]: rows block b keeps
  const NameCatalog& c = catalog();
  const PagedLookup<std::uint32_t> source_column(s_.edges.sources);
  const PagedLookup<std::uint32_t> target_column(s_.edges.targets);
  const PagedLookup<EdgeId> id_column(s_.edges.ids);
  const PagedLookup<StoreRelationshipTypeId> type_column(s_.edges.types);
  const FiledRows<EdgeId> filed_row(s_.edges);
  const auto check_block = [&](std::uint64_t b, std::uint32_t* sources, std::uint32_t* targets, std::uint32_t* edges) {
    std::uint64_t count = 0;
    // Relationships come in runs of one type: a type found declared is not
    // looked up again until another comes.
    std::optional<StoreRelationshipTypeId> declared;
    for (std::uint64_t i = b * kBlock, end = std::min(m, (b + 1) * kBlock); i < end; ++i) {
      const auto e = static_cast<std::uint32_t>(i);
      if (edge_is_deleted(e)) continue;
      const std::uint32_t s = row_of(source_column, e);
      const std::uint32_t t = row_of(target_column, e);
      if (s >= n || t >= n || node_is_deleted(s) || node_is_deleted(t)) {
        failures[b] = BlockFailure{e, s, t, true};
        return count;
      }
      // As for nodes, the row filed under the id is the only one holding it.
      const std::uint64_t id = row_of(id_column, e).value;
      const StoreRelationshipTypeId type = row_of(type_column, e);
      if (filed_row(id) != e || (declared != type && !relationship_type_declared(c, type))) {
        failures[b] = BlockFailure{e, s, t, false};
        return count;
      }
      declared = type;
      sources[count] = s;
      targets[count] = t;
      edges[count] = e;
      ++count;
    }
    return count;
  };
  // Each block keeps its rows at the block's own place; the places are
  // closed up afterwards where rows were deleted. The places are fresh pages
  // (huge where the kernel grants them), faulted in by the blocks as they
  // write instead of cleared on this thread first.
  const types::Rc<HostAllocation> places = HostAllocation::create(3 * m * sizeof(std::uint32_t));
  auto* const place = reinterpret_cast<std::uint32_t*>(places->data());
  std::span<std::uint32_t> sources(place, m), targets(place + m, m), edges(place + 2 * m, m);
  const auto each_block = [&](std::uint64_t b) {
    kept[b + 1] = check_block(b, sources.data() + b * kBlock, targets.data() + b * kBlock, edges.data() + b * kBlock);
  };
  if (blocks <= 1) {
    for (std::uint64_t b = 0; b < blocks; ++b) each_block(b);
  } else {
    types::parallel_for(tbb::blocked_range<std::uint64_t>(0, blocks, 1),
                        [&](const tbb::blocked_range<std::uint64_t>& r) {
                          for (std::uint64_t b = r.begin(); b < r.end(); ++b) each_block(b);
                        });
  }
  std::uint64_t total = 0;
  for (std::uint64_t b = 0; b < blocks; ++b) {
    if (const std::optional<BlockFailure>& f = failures[b]) {
      if (f->endpoint) {
        return fail(ErrorCode::CorruptStorage,
                    "canonical relationship row {} has an out-of-bounds endpoint: source={} target={} nodes={}", f->row,
                    f->source, f->target, n);
      }
      return fail(ErrorCode::CorruptStorage, "canonical relationship row {} has invalid identity or schema", f->row);
    }
    if (total != b * kBlock) {
      for (const std::span<std::uint32_t> v : {sources, targets, edges}) {
        std::copy_n(v.begin() + static_cast<std::ptrdiff_t>(b * kBlock), kept[b + 1],
                    v.begin() + static_cast<std::ptrdiff_t>(total));
      }
    }
    total += kept[b + 1];
  }
  sources = sources.first(total);
  targets = targets.first(total);
  edges = edges.first(total);
  if (adjacency_is_the_kept_log(adjacency(), sources, targets, edges)) return {};
  // Each direction is bucketed and compared on its own thread; the first
  // differing row is reported, outgoing before incoming at the same row.
  std::optional<std::uint64_t> differs[2];
  const bool parallel = m >= (std::uint64_t{1} << 16);
  // Each side's rows are compared in blocks side by side; a side's first
  // differing row is the first one of the lowest block that has one.
  auto check_side = [&](bool outgoing) {
    ExpectedSide expected;
    bucket_by_row(n, outgoing ? sources : targets, outgoing ? targets : sources, edges, parallel, expected);
    const std::uint64_t row_blocks = (n + kCompareRows - 1) / kCompareRows;
    std::vector<std::optional<std::uint64_t>> first(row_blocks);
    const auto compare_rows = [&](std::uint64_t b) {
      std::vector<NeighborEdge> actual;
      for (std::uint64_t j = b * kCompareRows, end = std::min(n, (b + 1) * kCompareRows); j < end; ++j) {
        const auto row = static_cast<std::uint32_t>(j);
        if (outgoing) {
          adjacency().expand_out(row, actual);
        } else {
          adjacency().expand_in(row, actual);
        }
        const std::uint64_t pos = expected.start[j];
        bool same = actual.size() == expected.start[j + 1] - pos;
        for (std::size_t k = 0; same && k < actual.size(); ++k) {
          same = ((std::uint64_t{actual[k].neighbor} << 32) | actual[k].edge) == expected.pairs[pos + k];
        }
        if (!same) {
          first[b] = j;
          return;
        }
      }
    };
    if (!parallel) {
      for (std::uint64_t b = 0; b < row_blocks; ++b) {
        compare_rows(b);
        if (first[b]) break;
      }
    } else {
      types::parallel_for(tbb::blocked_range<std::uint64_t>(0, row_blocks, 1),
                          [&](const tbb::blocked_range<std::uint64_t>& r) {
                            for (std::uint64_t b = r.begin(); b < r.end(); ++b) compare_rows(b);
                          });
    }
    for (const std::optional<std::uint64_t>& f : first) {
      if (f) {
        differs[outgoing ? 0 : 1] = f;
        return;
      }
    }
  };
  if (!parallel) {
    check_side(true);
    check_side(false);
  } else {
    // The sealed change index is built once, before the blocks need it.
    (void)adjacency().sealed_deltas();
    types::parallel_invoke([&] { check_side(true); }, [&] { check_side(false); });
  }
  if (differs[0] || differs[1]) {
    const bool outgoing = differs[0] && (!differs[1] || *differs[0] <= *differs[1]);
    return fail(ErrorCode::CorruptStorage, "canonical {} adjacency differs at node row {}",
                outgoing ? "outgoing" : "incoming", outgoing ? *differs[0] : *differs[1]);
  }
  return {};
}

Result<std::uint64_t> GraphStore::quarantine_invalid_relationships() {
  QV_CHECK(validate_fixed_column_cardinality());
  QV_CHECK(validate_node_identity());
  const std::uint64_t n = node_rows();
  const std::uint64_t m = edge_rows();
  const NameCatalog& c = catalog();
  std::unordered_set<std::uint64_t> seen;
  std::vector<std::uint32_t> invalid;
  for (std::uint64_t i = 0; i < m; ++i) {
    const auto e = static_cast<std::uint32_t>(i);
    if (edge_is_deleted(e)) continue;
    const std::uint64_t id = s_.edges.id_at(e).value;
    const std::optional<std::uint32_t> mapped = s_.edges.filed_row(id);
    const bool first = seen.insert(id).second;
    const bool identity = first && mapped == e;
    const std::uint32_t s = s_.edges.source_at(e);
    const std::uint32_t t = s_.edges.target_at(e);
    const bool endpoints = s < n && t < n && !node_is_deleted(s) && !node_is_deleted(t);
    const bool schema = relationship_type_declared(c, s_.edges.type_at(e));
    if (!(identity && endpoints && schema)) invalid.push_back(e);
  }
  if (!invalid.empty()) {
    for (std::uint32_t e : invalid) s_.edges.tombstones.insert_cow(row_key(e), Unit{});
    QV_CHECK(compact());
  } else {
    const std::vector<EdgeTriple> triples = visible_edge_triples();
    QV_CHECK(adjacency_mut().compact(n, triples));
  }
  QV_CHECK(validate_structure());
  return static_cast<std::uint64_t>(invalid.size());
}

}  // namespace qv::graph

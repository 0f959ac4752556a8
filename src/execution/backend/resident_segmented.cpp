#include "execution/backend/resident_segmented.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "execution/backend/resident_segmented_hash.h"
#include "types/blake3_hash.h"
#include "types/blake3_tree.h"
#include "types/document.h"
#include "types/parallel.h"

namespace qv::execution {
namespace {

using types::ErrorCode;
using Tag = ResidentSegmentedValueTag;
using Kind = ResidentSegmentedAggregateKind;

constexpr const char* kMalformedCell = "segmented aggregation relation contains a malformed typed cell";
constexpr const char* kAliasedList = "segmented flat list aliases, nests, or retains NULL elements";
constexpr const char* kOverflow = "segmented aggregation scratch accounting overflow";

bool known_tag(Tag tag) noexcept { return static_cast<std::uint8_t>(tag) <= static_cast<std::uint8_t>(Tag::Map); }

bool known_kind(Kind kind) noexcept {
  const auto k = static_cast<std::uint8_t>(kind);
  return k >= 1 && k <= 9;
}

bool is_percentile(Kind kind) noexcept { return kind == Kind::PercentileDisc || kind == Kind::PercentileCont; }

// Checked unsigned arithmetic for the scratch and capacity formulas.
struct Checked {
  std::uint64_t value = 0;
  bool overflow = false;
  Checked& add(std::uint64_t x) {
    overflow |= __builtin_add_overflow(value, x, &value);
    return *this;
  }
  static std::uint64_t mul(std::uint64_t a, std::uint64_t b, bool& overflow) {
    std::uint64_t out = 0;
    overflow |= __builtin_mul_overflow(a, b, &out);
    return out;
  }
  Checked& add_product(std::initializer_list<std::uint64_t> factors) {
    std::uint64_t p = 1;
    for (std::uint64_t f : factors) p = mul(p, f, overflow);
    return add(p);
  }
};

bool scalar_element(Tag tag) noexcept {
  return tag == Tag::Boolean || tag == Tag::Integer || tag == Tag::Float || tag == Tag::String || tag == Tag::Bytes;
}

}  // namespace

std::string debug_string(ResidentSegmentedValueTag tag) {
  static constexpr const char* kNames[] = {"Null",  "Boolean", "Integer",      "Float", "String",
                                           "Bytes", "Node",    "Relationship", "List",  "Map"};
  const auto i = static_cast<std::size_t>(tag);
  return i < std::size(kNames) ? kNames[i] : fmt::format("Unknown({})", i);
}

std::string debug_string(ResidentSegmentedAggregateKind kind) {
  static constexpr const char* kNames[] = {
      "CountAll", "CountValue", "Sum", "Average", "Minimum", "Maximum", "Collect", "PercentileDisc", "PercentileCont"};
  const auto i = static_cast<std::size_t>(kind);
  return i >= 1 && i <= 9 ? kNames[i - 1] : fmt::format("Unknown({})", i);
}

std::string debug_string(const ResidentSegmentedRelation& r) {
  std::string cells;
  for (const auto& c : r.cells) {
    if (!cells.empty()) cells += ", ";
    cells += fmt::format("ResidentSegmentedCell {{ tag: {}, payload: {}, auxiliary: {} }}", debug_string(c.tag),
                         c.payload, c.auxiliary);
  }
  return fmt::format("ResidentSegmentedRelation {{ row_count: {}, column_count: {}, cells: [{}], arena: {} bytes }}",
                     r.row_count, r.column_count, cells, r.arena.size());
}

std::string debug_string(const ResidentSegmentedAggregationRequest& q) {
  std::string aggregates;
  for (const auto& a : q.aggregates) {
    if (!aggregates.empty()) aggregates += ", ";
    aggregates +=
        fmt::format("ResidentSegmentedAggregate {{ kind: {}, input_column: {}, distinct: {}, percentile: {} }}",
                    debug_string(a.kind), a.input_column ? fmt::format("{}", *a.input_column) : "None", a.distinct,
                    a.percentile ? fmt::format("{:#x}", *a.percentile) : "None");
  }
  return fmt::format(
      "ResidentSegmentedAggregationRequest {{ project: {}, expected_bookmark: {}, expected_graph_revision: {}, "
      "expected_layout_version: {}, execution: {}, segmentation_obligation: {}, aggregate_obligations: {}, "
      "input: {}, grouping_columns: [{}], aggregates: [{}], maximum_output_groups: {}, maximum_output_cells: {}, "
      "maximum_output_arena_bytes: {} }}",
      q.project.to_string(), q.expected_bookmark.debug(), q.expected_graph_revision, q.expected_layout_version,
      debug_string(q.execution), debug_string(q.segmentation_obligation), q.aggregate_obligations.size(),
      debug_string(q.input), fmt::join(q.grouping_columns, ", "), aggregates, q.maximum_output_groups,
      q.maximum_output_cells, q.maximum_output_arena_bytes);
}

// ---- relations

namespace {

// A cell's own verdict: all but whether a list's elements are claimed by an
// earlier list, which needs the cells before it.
types::Result<void> check_cell(const ResidentSegmentedRelation& r, std::uint64_t i, std::uint64_t grid,
                               bool lists_admitted) {
  const ResidentSegmentedCell& c = r.cells[i];
  switch (c.tag) {
    case Tag::Null:
      if (c.payload != 0 || c.auxiliary != 0) return types::fail(ErrorCode::QueryType, kMalformedCell);
      return {};
    case Tag::Boolean:
      if (c.payload > 1 || c.auxiliary != 0) return types::fail(ErrorCode::QueryType, kMalformedCell);
      return {};
    case Tag::Integer:
    case Tag::Node:
    case Tag::Relationship:
      if (c.auxiliary != 0) return types::fail(ErrorCode::QueryType, kMalformedCell);
      return {};
    case Tag::Float:
      if (c.auxiliary != 0) {
        return types::fail(ErrorCode::QueryType, "segmented aggregation rejected a malformed float payload");
      }
      return {};
    case Tag::String:
    case Tag::Bytes:
    case Tag::Map: {
      std::uint64_t end = 0;
      if (__builtin_add_overflow(c.payload, c.auxiliary, &end) || end > r.arena.size()) {
        return types::fail(ErrorCode::QueryType, kMalformedCell);
      }
      const auto bytes = std::span<const std::uint8_t>(r.arena).subspan(c.payload, c.auxiliary);
      if (c.tag == Tag::String && !types::document::is_valid_utf8(bytes.data(), bytes.size())) {
        return types::fail(ErrorCode::QueryType, "segmented aggregation STRING cell is not valid UTF-8");
      }
      if (c.tag == Tag::Map) QV_CHECK(types::document::validate_canonical(bytes, types::RootKind::Map));
      return {};
    }
    case Tag::List: {
      if (!lists_admitted || i >= grid) {
        return types::fail(ErrorCode::GpuAdmissionFailure,
                           "segmented aggregation admits flat lists only as top-level bounded values");
      }
      std::uint64_t end = 0;
      if (__builtin_add_overflow(c.payload, c.auxiliary, &end) || end > r.cells.size() || c.payload < grid) {
        return types::fail(ErrorCode::QueryType, kMalformedCell);
      }
      for (std::uint64_t e = c.payload; e < end; ++e) {
        const Tag t = r.cells[e].tag;
        if (t == Tag::Null || t == Tag::List) return types::fail(ErrorCode::CorruptStorage, kAliasedList);
      }
      return {};
    }
    default: return types::fail(ErrorCode::QueryType, kMalformedCell);
  }
}

// One block of cells: its first cell failing on its own, whether it holds
// a list, and how its texts' byte ranges follow each other.
struct ShapeBlock {
  std::uint64_t failed = std::numeric_limits<std::uint64_t>::max();
  types::Result<void> verdict;
  bool lists = false;
  bool texts = false;
  bool tiled = true;  // each range starts where the one before ends
  std::uint64_t first = 0;
  std::uint64_t end = 0;
};

constexpr std::uint64_t kShapeBlockCells = 32768;

// `validate_shape`'s walk. With `list_seen` (lists not admitted), the walk
// also tells whether any cell is a list, as a list scan before it would:
// a block failing reads the rest of its tags for one. Where one is seen,
// or the relation exceeds its bounds, `*list_seen` is set and the verdict
// is not given: the caller takes such an input's other road.
types::Result<void> walk_shape(const ResidentSegmentedRelation& r, bool lists_admitted, bool* list_seen) {
  if (r.column_count > kSegmentedMaxColumns || r.cells.size() > kSegmentedMaxCells ||
      r.arena.size() > kSegmentedMaxArenaBytes) {
    if (list_seen) {
      *list_seen = true;
      return {};
    }
    return types::fail(ErrorCode::ResultBudgetExceeded,
                       "segmented aggregation relation exceeds its bounded typed arenas");
  }
  const std::uint64_t grid = std::uint64_t{r.row_count} * r.column_count;
  const std::uint64_t count = r.cells.size();
  if (lists_admitted ? count < grid : count != grid) {
    return types::fail(ErrorCode::QueryType, "segmented aggregation relation has an invalid top-level cell shape");
  }
  // Blocks of cells are checked on the pool, each on its own; then, in cell
  // order, what needs the cells before: which list claims an element first,
  // and whether the texts tile the arena as they come (builders lay them
  // out in cell order; only ranges out of order are gathered and sorted).
  const std::uint64_t blocks = (count + kShapeBlockCells - 1) / kShapeBlockCells;
  std::vector<ShapeBlock> verdicts(blocks);
  const auto scan = [&](std::uint64_t b) {
    ShapeBlock& v = verdicts[b];
    const std::uint64_t stop = std::min(count, (b + 1) * kShapeBlockCells);
    for (std::uint64_t i = b * kShapeBlockCells; i < stop; ++i) {
      if (auto ok = check_cell(r, i, grid, lists_admitted); !ok) {
        v.failed = i;
        v.verdict = std::move(ok);
        if (list_seen) {
          v.lists = std::any_of(r.cells.begin() + static_cast<std::ptrdiff_t>(i),
                                r.cells.begin() + static_cast<std::ptrdiff_t>(stop),
                                [](const ResidentSegmentedCell& c) { return c.tag == Tag::List; });
        }
        return;
      }
      const ResidentSegmentedCell& c = r.cells[i];
      if (c.tag == Tag::List) v.lists = true;
      const bool bytes = c.tag == Tag::String || c.tag == Tag::Bytes || c.tag == Tag::Map;
      if (!bytes || c.auxiliary == 0) continue;
      if (!v.texts) {
        v.texts = true;
        v.first = c.payload;
      } else if (c.payload != v.end) {
        v.tiled = false;
      }
      v.end = c.payload + c.auxiliary;
    }
  };
  if (blocks > 1) {
    types::parallel_for(tbb::blocked_range<std::uint64_t>(0, blocks, 1),
                        [&](const tbb::blocked_range<std::uint64_t>& range) {
                          for (std::uint64_t b = range.begin(); b < range.end(); ++b) scan(b);
                        });
  } else if (blocks == 1) {
    scan(0);
  }
  if (list_seen && std::any_of(verdicts.begin(), verdicts.end(), [](const ShapeBlock& v) { return v.lists; })) {
    *list_seen = true;
    return {};
  }
  const auto failing = std::find_if(verdicts.begin(), verdicts.end(), [&](const ShapeBlock& v) {
    return v.failed != std::numeric_limits<std::uint64_t>::max();
  });
  const std::uint64_t failed = failing == verdicts.end() ? count : failing->failed;
  // The lists before the first failing cell claim their elements in order;
  // a claimed element fails its second list as a NULL element would.
  std::vector<std::uint8_t> owned(count - grid, 0);
  const std::uint64_t listed = std::min(failed, grid);
  for (std::uint64_t b = 0; b * kShapeBlockCells < listed; ++b) {
    if (!verdicts[b].lists) continue;
    const std::uint64_t stop = std::min(listed, (b + 1) * kShapeBlockCells);
    for (std::uint64_t i = b * kShapeBlockCells; i < stop; ++i) {
      const ResidentSegmentedCell& c = r.cells[i];
      if (c.tag != Tag::List) continue;
      for (std::uint64_t e = c.payload; e < c.payload + c.auxiliary; ++e) {
        if (owned[e - grid]) return types::fail(ErrorCode::CorruptStorage, kAliasedList);
        owned[e - grid] = 1;
      }
    }
  }
  if (failing != verdicts.end()) return std::move(failing->verdict);
  if (std::find(owned.begin(), owned.end(), std::uint8_t{0}) != owned.end()) {
    return types::fail(ErrorCode::CorruptStorage, "segmented flat list relation contains unreferenced appended cells");
  }
  std::uint64_t tiled = 0;
  bool in_order = true;
  for (const ShapeBlock& v : verdicts) {
    if (!v.texts) continue;
    if (!v.tiled || v.first != tiled) {
      in_order = false;
      break;
    }
    tiled = v.end;
  }
  if (in_order) {
    if (tiled != r.arena.size()) {
      return types::fail(ErrorCode::CorruptStorage, "segmented aggregation byte arena contains unreferenced bytes");
    }
    return {};
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const ResidentSegmentedCell& c : r.cells) {
    const bool bytes = c.tag == Tag::String || c.tag == Tag::Bytes || c.tag == Tag::Map;
    if (bytes && c.auxiliary != 0) ranges.emplace_back(c.payload, c.payload + c.auxiliary);
  }
  std::sort(ranges.begin(), ranges.end());
  std::uint64_t at = 0;
  for (const auto& [start, end] : ranges) {
    if (start != at) {
      return types::fail(ErrorCode::CorruptStorage,
                         "segmented aggregation byte arena has gaps, aliases, or hidden bytes");
    }
    at = end;
  }
  if (at != r.arena.size()) {
    return types::fail(ErrorCode::CorruptStorage, "segmented aggregation byte arena contains unreferenced bytes");
  }
  return {};
}

}  // namespace

types::Result<void> ResidentSegmentedRelation::validate_shape(const ResidentSegmentedRelation& r, bool lists_admitted) {
  return walk_shape(r, lists_admitted, nullptr);
}

types::Result<void> ResidentSegmentedRelation::validate_flat_scalar_list_input(const ResidentSegmentedRelation& r) {
  QV_CHECK(validate_shape(r, true));
  const std::uint64_t grid = std::uint64_t{r.row_count} * r.column_count;
  for (std::uint64_t i = 0; i < grid; ++i) {
    const ResidentSegmentedCell& c = r.cells[i];
    if (c.tag != Tag::List) continue;
    for (std::uint64_t e = c.payload; e < c.payload + c.auxiliary; ++e) {
      if (!scalar_element(r.cells[e].tag)) {
        return types::fail(ErrorCode::GpuAdmissionFailure,
                           "segmented MIN/MAX list input admits only non-null flat scalar children");
      }
    }
  }
  return {};
}

// ---- requests

namespace {

// Whether any of the first `count` cells is a list. Every check of a
// request asks it, over millions of cells at a million rows: blocks of
// them are scanned on the pool.
bool holds_list(const ResidentSegmentedRelation& in, std::uint64_t count) {
  const auto is_list = [](const ResidentSegmentedCell& c) { return c.tag == Tag::List; };
  const auto cells = in.cells.begin();
  if (count <= 2 * kShapeBlockCells) return std::any_of(cells, cells + static_cast<std::ptrdiff_t>(count), is_list);
  std::atomic<bool> found{false};
  types::parallel_for(tbb::blocked_range<std::uint64_t>(0, count, kShapeBlockCells),
                      [&](const tbb::blocked_range<std::uint64_t>& r) {
                        if (found.load(std::memory_order_relaxed)) return;
                        if (std::any_of(cells + static_cast<std::ptrdiff_t>(r.begin()),
                                        cells + static_cast<std::ptrdiff_t>(r.end()), is_list)) {
                          found.store(true, std::memory_order_relaxed);
                        }
                      });
  return found.load();
}

}  // namespace

types::Result<std::pair<bool, std::uint64_t>> ResidentSegmentedAggregationRequest::flat_list_min_max_items(
    const ResidentSegmentedAggregationRequest& q) {
  const ResidentSegmentedRelation& in = q.input;
  const std::uint64_t grid = std::uint64_t{in.row_count} * in.column_count;
  const bool has_list = holds_list(in, std::min<std::uint64_t>(grid, in.cells.size()));
  if (in.cells.size() == grid && !has_list) return std::pair<bool, std::uint64_t>{false, 0};
  const bool admitted = !q.program && in.column_count == 1 && q.grouping_columns.empty() && q.aggregates.size() == 1 &&
                        (q.aggregates[0].kind == Kind::Minimum || q.aggregates[0].kind == Kind::Maximum) &&
                        q.aggregates[0].input_column == std::optional<std::uint16_t>(0) && !q.aggregates[0].distinct &&
                        !q.aggregates[0].percentile;
  if (!admitted) {
    return types::fail(ErrorCode::GpuAdmissionFailure,
                       "flat LIST input is admitted only for one global non-DISTINCT MIN or MAX");
  }
  QV_CHECK(ResidentSegmentedRelation::validate_flat_scalar_list_input(in));
  std::uint64_t longest = 0;
  for (std::uint64_t i = 0; i < grid; ++i) {
    if (in.cells[i].tag == Tag::List) longest = std::max(longest, in.cells[i].auxiliary);
  }
  return std::pair<bool, std::uint64_t>{true, longest};
}

namespace {

std::unexpected<types::Error> zero_execution() {
  return types::fail(ErrorCode::GpuAdmissionFailure, "segmented aggregation requires a non-zero execution identity");
}

const ResidentNullableRelationRequest* nested_request(const ResidentSegmentedAggregationSource& source) {
  if (const auto* n = std::get_if<segmented_source::NullableRelationship>(&source)) return &n->request;
  if (const auto* g = std::get_if<segmented_source::GraphRelation>(&source)) return &g->request;
  return nullptr;
}

// `items`: whether the program's list source items are checked here, or
// left to the fingerprint that follows.
types::Result<void> validate_sealed(const ResidentSegmentedAggregationRequest& q, bool items = true) {
  using Program = ResidentSegmentedAggregationProgram;
  const Program& p = *q.program;
  QV_CHECK(items ? Program::validate(p) : Program::validate_structure(p));
  if (q.execution.high == 0 && q.execution.low == 0) return zero_execution();
  const ResidentSegmentedRelation& in = q.input;
  if (in.row_count != 0 || in.column_count != 0 || !in.cells.empty() || !in.arena.empty()) {
    return types::fail(ErrorCode::GpuAdmissionFailure,
                       "sealed segmented programs cannot carry a host-built input relation");
  }
  QV_CHECK(ResidentSegmentedRelation::validate_shape(in, false));
  if (const ResidentNullableRelationRequest* nested = nested_request(p.source)) {
    const ResidentNullableRelationGeneration& g = nested->generation;
    if (!(g.project == q.project) || !(g.bookmark == q.expected_bookmark) ||
        g.graph_revision != q.expected_graph_revision || g.layout_version != q.expected_layout_version ||
        g.catalog_generation != p.catalog_generation) {
      return types::fail(ErrorCode::GpuAdmissionFailure,
                         "sealed segmented graph source targets a different immutable graph generation");
    }
  }
  const auto last = QV_TRY(Program::aggregate(p.stages));
  const auto& reductions = last.aggregate->reductions;
  bool mirrors = q.segmentation_obligation == *last.obligation && q.aggregate_obligations.size() == reductions.size() &&
                 q.grouping_columns.size() == last.aggregate->groups.size() && q.aggregates.size() == reductions.size();
  for (std::size_t k = 0; mirrors && k < q.grouping_columns.size(); ++k) mirrors = q.grouping_columns[k] == k;
  for (std::size_t j = 0; mirrors && j < reductions.size(); ++j) {
    const auto& r = reductions[j];
    const auto& a = q.aggregates[j];
    mirrors = q.aggregate_obligations[j] == r.obligation && a.kind == r.kind && a.distinct == r.distinct &&
              a.percentile == r.percentile && a.input_column.has_value() == r.input.has_value();
  }
  if (!mirrors) {
    return types::fail(ErrorCode::GpuAdmissionFailure,
                       "sealed segmented program disagrees with its transitional aggregate descriptor");
  }
  if (q.maximum_output_groups < 1 || q.maximum_output_cells > kSegmentedMaxCells ||
      q.maximum_output_arena_bytes > kSegmentedMaxArenaBytes || p.outputs.size() > 256) {
    return types::fail(ErrorCode::ResultBudgetExceeded, "sealed segmented output capacities exceed the bounded ABI");
  }
  Checked required;
  required.add_product({q.maximum_output_groups, p.outputs.size()});
  // Validated above: the bounds alone, without a second walk over a list
  // source's items.
  required.add(QV_TRY(Program::aggregate_capacity_bounds(p)).second);
  if (required.overflow) return types::fail(ErrorCode::ResultBudgetExceeded, kOverflow);
  if (q.maximum_output_cells < required.value) {
    return types::fail(ErrorCode::ResultBudgetExceeded,
                       "sealed segmented output cell arena cannot hold its admitted groups and collect elements");
  }
  return {};
}

}  // namespace

namespace {

// A host-built input's form (whether the flat list form, its longest list)
// with its shape checked. An input of as many cells as its grid is walked
// once, the walk finding on the way that no cell is a list; any other, and
// one holding a list, as the flat-list test and then the shape check find it.
types::Result<std::pair<bool, std::uint64_t>> checked_input_form(const ResidentSegmentedAggregationRequest& q) {
  const ResidentSegmentedRelation& in = q.input;
  if (in.cells.size() == std::uint64_t{in.row_count} * in.column_count) {
    bool list_seen = false;
    auto verdict = walk_shape(in, false, &list_seen);
    if (!list_seen) {
      QV_CHECK(std::move(verdict));
      return std::pair<bool, std::uint64_t>{false, 0};
    }
  }
  const auto form = QV_TRY(ResidentSegmentedAggregationRequest::flat_list_min_max_items(q));
  if (!form.first) QV_CHECK(ResidentSegmentedRelation::validate_shape(in, false));
  return form;
}

// `validate` of a host-built request, giving its input's form: finding that
// out walks every cell, so the statement's digest keeps it for the backend
// and the publication check.
types::Result<std::pair<bool, std::uint64_t>> validated_host_form(const ResidentSegmentedAggregationRequest& q) {
  const auto [flat, longest] = QV_TRY(checked_input_form(q));
  if (q.execution.high == 0 && q.execution.low == 0) return zero_execution();
  if (q.grouping_columns.size() > 32 || q.aggregates.empty() || q.aggregates.size() > 64 ||
      q.aggregate_obligations.size() != q.aggregates.size()) {
    return types::fail(ErrorCode::GpuAdmissionFailure,
                       "segmented aggregation grouping or reduction count exceeds its bounded ABI");
  }
  for (std::size_t i = 0; i < q.grouping_columns.size(); ++i) {
    const std::uint16_t c = q.grouping_columns[i];
    if (c >= q.input.column_count ||
        std::find(q.grouping_columns.begin(), q.grouping_columns.begin() + i, c) != q.grouping_columns.begin() + i) {
      return types::fail(ErrorCode::QueryType, "segmented aggregation grouping columns must be unique and in bounds");
    }
  }
  std::uint64_t collects = 0;
  for (const ResidentSegmentedAggregate& a : q.aggregates) {
    if (!known_kind(a.kind)) {
      return types::fail(ErrorCode::QueryType, "segmented value aggregate requires an in-bounds typed input column");
    }
    if (is_percentile(a.kind)) {
      if (!a.percentile)
        return types::fail(ErrorCode::QueryType, "segmented percentile reduction requires a percentile payload");
      const double p = std::bit_cast<double>(*a.percentile);
      if (!std::isfinite(p) || p < 0.0 || p > 1.0) {
        return types::fail(ErrorCode::QueryType, "NumberOutOfRange: percentile must be finite and in 0..=1");
      }
    } else if (a.percentile) {
      return types::fail(ErrorCode::QueryType, "only segmented percentile reductions may carry a percentile payload");
    }
    if (a.kind == Kind::CountAll) {
      if (a.input_column || a.distinct) {
        return types::fail(ErrorCode::QueryType, "segmented count(*) cannot carry an input column or DISTINCT");
      }
    } else if (!a.input_column || *a.input_column >= q.input.column_count) {
      return types::fail(ErrorCode::QueryType, "segmented value aggregate requires an in-bounds typed input column");
    }
    if (a.kind == Kind::Collect) ++collects;
  }
  if (q.maximum_output_groups < 1 || q.maximum_output_cells > kSegmentedMaxCells ||
      q.maximum_output_arena_bytes > kSegmentedMaxArenaBytes) {
    return types::fail(ErrorCode::ResultBudgetExceeded,
                       "segmented aggregation output capacities exceed the bounded ABI");
  }
  Checked required;
  required.add_product({q.maximum_output_groups, q.grouping_columns.size() + q.aggregates.size()});
  required.add_product({collects, q.input.row_count});
  if (flat) required.add(longest);
  if (required.overflow)
    return types::fail(ErrorCode::ResultBudgetExceeded, "segmented aggregate cell capacity overflow");
  if (q.maximum_output_cells < required.value) {
    return types::fail(ErrorCode::ResultBudgetExceeded,
                       "segmented aggregation output cell arena cannot hold its admitted groups and list elements");
  }
  const auto& s = q.segmentation_obligation;
  if (s.id == 0 || s.kind != ResidentObligationKind::Aggregate ||
      s.scope.kind != ResidentObligationScope::Kind::PatternFinal) {
    return types::fail(ErrorCode::QueryType, "segmented aggregation has an invalid segmentation obligation");
  }
  for (std::size_t j = 0; j < q.aggregate_obligations.size(); ++j) {
    const auto& o = q.aggregate_obligations[j];
    bool repeated = o.id == s.id;
    for (std::size_t k = 0; k < j; ++k) repeated |= q.aggregate_obligations[k].id == o.id;
    if (o.id == 0 || repeated || o.kind != ResidentObligationKind::Aggregate ||
        o.scope.kind != ResidentObligationScope::Kind::Expression || o.scope.index != j) {
      return types::fail(ErrorCode::QueryType,
                         "segmented aggregation has an invalid or duplicate reduction obligation");
    }
  }
  return std::pair{flat, longest};
}

}  // namespace

types::Result<void> ResidentSegmentedAggregationRequest::validate(const ResidentSegmentedAggregationRequest& q) {
  if (q.program) return validate_sealed(q);
  if (auto form = validated_host_form(q); !form) return std::unexpected(std::move(form).error());
  return {};
}

namespace {

// A word's bytes, least significant first.
inline void put_le64(std::uint8_t* at, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(at, &v, sizeof v);
  } else {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

// The stream's fields before and after the cells, kept as bytes.
struct FieldBytes {
  std::vector<std::uint8_t> bytes;
  void put(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + size);
  }
  void u8(std::uint8_t v) { bytes.push_back(v); }
  void u16(std::uint16_t v) { le(v); }
  void u32(std::uint32_t v) { le(v); }
  void u64(std::uint64_t v) { le(v); }
  void obligation(const ResidentExecutionObligation& o) { write_resident_obligation(*this, o); }
  template <typename T>
  void le(T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
};

// A cell's 17 bytes: its tag, payload and auxiliary word.
constexpr std::size_t kCellBytes = 17;
inline void put_cell(std::uint8_t* at, const ResidentSegmentedCell& c) {
  at[0] = static_cast<std::uint8_t>(c.tag);
  put_le64(at + 1, c.payload);
  put_le64(at + 9, c.auxiliary);
}

// The fingerprint's stream laid out in pieces: the fields before the cells,
// the cells encoded where they are asked for, the arena's length, the arena
// as it lies, and the fields after it. Any range of it can be written, so
// the tree hasher's tasks each encode their own cells.
class DigestStream {
 public:
  DigestStream(std::span<const std::uint8_t> head, std::span<const ResidentSegmentedCell> cells,
               std::span<const std::uint8_t> arena_length, std::span<const std::uint8_t> arena,
               std::span<const std::uint8_t> tail)
      : head_(head), cells_(cells), arena_length_(arena_length), arena_(arena), tail_(tail) {}

  std::size_t size() const {
    return head_.size() + cells_.size() * kCellBytes + arena_length_.size() + arena_.size() + tail_.size();
  }

  void operator()(std::size_t offset, std::size_t count, std::uint8_t* out) const {
    offset = bytes(head_, offset, count, out);
    if (count != 0) offset = write_cells(offset, count, out);
    offset = bytes(arena_length_, offset, count, out);
    offset = bytes(arena_, offset, count, out);
    bytes(tail_, offset, count, out);
  }

 private:
  // Each writer takes the part of [offset, offset + count) in its piece,
  // advances `out` and `count` past it, and gives the offset relative to
  // the next piece.
  static std::size_t bytes(std::span<const std::uint8_t> piece, std::size_t offset, std::size_t& count,
                           std::uint8_t*& out) {
    return types::blake3_stream_bytes(piece, offset, count, out);
  }
  std::size_t write_cells(std::size_t offset, std::size_t& count, std::uint8_t*& out) const {
    const std::size_t total = cells_.size() * kCellBytes;
    if (offset >= total) return offset - total;
    const std::size_t n = std::min(count, total - offset);
    std::size_t i = offset / kCellBytes, skip = offset % kCellBytes, left = n;
    std::uint8_t cell[kCellBytes];
    if (skip != 0) {
      put_cell(cell, cells_[i++]);
      const std::size_t k = std::min(left, kCellBytes - skip);
      std::memcpy(out, cell + skip, k);
      out += k;
      left -= k;
    }
    for (; left >= kCellBytes; left -= kCellBytes, out += kCellBytes) put_cell(out, cells_[i++]);
    if (left != 0) {
      put_cell(cell, cells_[i]);
      std::memcpy(out, cell, left);
      out += left;
    }
    count -= n;
    return 0;
  }

  std::span<const std::uint8_t> head_;
  std::span<const ResidentSegmentedCell> cells_;
  std::span<const std::uint8_t> arena_length_, arena_, tail_;
};

const blake3_hasher& derived_hasher(bool program) {
  static const auto make = [](const char* context) {
    blake3_hasher h;
    blake3_hasher_init_derive_key(&h, context);
    return h;
  };
  static const blake3_hasher v1 = make("quorvanta.resident-segmented-aggregation.v1");
  static const blake3_hasher v2 = make("quorvanta.resident-segmented-aggregation.v2");
  return program ? v2 : v1;
}

// The fingerprint of a request already validated, given its program's.
// A million rows' cells are tens of megabytes of stream: the tree hasher
// takes them on the pool, each task encoding its own, with the digest of
// the stream fed field by field.
std::array<std::uint8_t, 32> digest(const ResidentSegmentedAggregationRequest& q,
                                    const std::optional<std::array<std::uint8_t, 32>>& program) {
  FieldBytes head;
  head.u64(16);
  head.put(q.project.uuid.bytes().data(), 16);
  for (std::uint64_t v : {q.expected_bookmark.term, q.expected_bookmark.index, q.expected_graph_revision,
                          q.expected_layout_version, q.execution.high, q.execution.low}) {
    head.u64(v);
  }
  head.obligation(q.segmentation_obligation);
  head.u64(q.aggregate_obligations.size());
  for (const auto& o : q.aggregate_obligations) head.obligation(o);
  head.u8(program ? 1 : 0);
  if (program) head.put(program->data(), program->size());
  head.u64(q.input.row_count);
  head.u64(q.input.column_count);
  head.u64(q.input.cells.size());
  FieldBytes arena_length;
  arena_length.u64(q.input.arena.size());
  FieldBytes tail;
  tail.u64(q.grouping_columns.size());
  for (std::uint16_t c : q.grouping_columns) tail.u16(c);
  tail.u64(q.aggregates.size());
  for (const auto& a : q.aggregates) {
    tail.u8(static_cast<std::uint8_t>(a.kind));
    tail.u8(a.distinct ? 1 : 0);
    tail.u8(a.input_column ? 1 : 0);
    tail.u16(a.input_column.value_or(0));
    tail.u8(a.percentile ? 1 : 0);
    tail.u64(a.percentile.value_or(0));
  }
  tail.u32(q.maximum_output_groups);
  tail.u32(q.maximum_output_cells);
  tail.u32(q.maximum_output_arena_bytes);
  const DigestStream stream(head.bytes, q.input.cells, arena_length.bytes, q.input.arena, tail.bytes);
  return types::blake3_tree_written(derived_hasher(program.has_value()), stream.size(), stream);
}

std::array<std::uint8_t, 32> digest(const ResidentSegmentedAggregationRequest& q) { return digest(q, std::nullopt); }

// The fingerprint of a validated request of either form.
types::Result<std::array<std::uint8_t, 32>> request_digest(const ResidentSegmentedAggregationRequest& q) {
  if (!q.program) return digest(q);
  return digest(q, QV_TRY(ResidentSegmentedAggregationProgram::fingerprint(*q.program)));
}

// `validate`, then the fingerprint. A list source's items are checked once,
// by the fingerprint's walk that hashes them: a million items are walked
// once, not twice. With it, whether the input is the flat list form (a
// sealed request's input is empty: never).
struct DigestAndForm {
  std::array<std::uint8_t, 32> digest;
  bool flat = false;
  std::uint64_t longest = 0;
};

types::Result<DigestAndForm> validated_digest_and_form(const ResidentSegmentedAggregationRequest& q) {
  std::pair<bool, std::uint64_t> form{false, 0};
  if (q.program) {
    QV_CHECK(validate_sealed(q, false));
  } else {
    form = QV_TRY(validated_host_form(q));
  }
  const std::array<std::uint8_t, 32> digest = QV_TRY(request_digest(q));
  return DigestAndForm{digest, form.first, form.second};
}

types::Result<std::array<std::uint8_t, 32>> validated_digest(const ResidentSegmentedAggregationRequest& q) {
  return QV_TRY(validated_digest_and_form(q)).digest;
}

}  // namespace

types::Result<std::array<std::uint8_t, 32>> ResidentSegmentedAggregationRequest::fingerprint(
    const ResidentSegmentedAggregationRequest& q) {
  return validated_digest(q);
}

std::array<std::uint8_t, 32> ResidentSegmentedAggregationRequest::validated_fingerprint(
    const ResidentSegmentedAggregationRequest& q) {
  return digest(q);
}

types::Result<ResidentSegmentedRequestDigest> ResidentSegmentedRequestDigest::of(
    const ResidentSegmentedAggregationRequest& q) {
  const DigestAndForm taken = QV_TRY(validated_digest_and_form(q));
  return ResidentSegmentedRequestDigest(q, taken.digest, taken.flat, taken.longest);
}

std::vector<ResidentExecutionObligation> ResidentSegmentedAggregationRequest::obligations(
    const ResidentSegmentedAggregationRequest& q) {
  if (q.program) return ResidentSegmentedAggregationProgram::obligations(*q.program);
  std::vector<ResidentExecutionObligation> out;
  out.reserve(q.aggregate_obligations.size() + 1);
  out.push_back(q.segmentation_obligation);
  out.insert(out.end(), q.aggregate_obligations.begin(), q.aggregate_obligations.end());
  return out;
}

namespace {

// What the sealed form's source costs: its own scratch and the rows it holds.
types::Result<void> add_source_scratch(Checked& s, const ResidentSegmentedAggregationProgram& p, std::uint64_t groups) {
  namespace src = segmented_source;
  namespace op = segmented_operation;
  if (const auto* unit = std::get_if<src::Unit>(&p.source)) {
    if (!unit->prelude.raw_temporal_list) return {};
    const auto& program = unit->prelude.raw_temporal_list->program;
    s.add(QV_TRY(execution::scratch_bytes(program)));
    Checked width;
    width.add(24);
    for (const auto& kind : QV_TRY(output_kinds(program))) {
      width.add(64);
      if (const auto* t = std::get_if<temporal_kind::Temporal>(&kind)) width.add(t->zone_name_bytes);
      if (const auto* t = std::get_if<temporal_kind::String>(&kind)) width.add(t->capacity_bytes);
    }
    s.overflow |= width.overflow;
    s.add_product({width.value, std::max<std::uint64_t>(p.maximum_intermediate_rows, 1) + 1});
    return {};
  }
  if (const auto* nullable = std::get_if<src::NullableRelationship>(&p.source)) {
    s.add(QV_TRY(nullable->request.scratch_bytes()));
    const std::uint64_t rows = std::max<std::uint64_t>(nullable->request.capacities.max_output_rows, 1);
    s.add(408);
    s.add_product({32, rows / 256 + (rows % 256 != 0 ? 1 : 0)});
    return {};
  }
  if (const auto* list = std::get_if<src::ParameterList>(&p.source)) {
    // A row of cells per item, as the quantifier's list source sizes it.
    s.add_product({32, list->items.size(), p.slot_count});
    return {};
  }
  const auto* graph = std::get_if<src::GraphRelation>(&p.source);
  if (!graph) return {};  // a range
  s.add(QV_TRY(graph->request.scratch_bytes()));
  const std::uint64_t u = graph->request.capacities.max_output_rows;
  std::uint64_t text = 0;
  if (const auto* last = resident_segmented_final_projection(graph->request)) {
    for (const auto& b : graph->bindings) {
      if (b.relation_output >= last->bindings.size()) continue;
      const auto& source = last->bindings[b.relation_output].source;
      if (source.variant == ResidentNullableRelationOutputSource::Variant::StringProperty) {
        s.overflow |= __builtin_add_overflow(text, std::uint64_t{source.maximum_bytes}, &text);
      }
    }
  }
  s.add_product({u, text});
  s.add_product({40, u, graph->bindings.size()});
  s.add_product({64, u, p.slot_count});
  std::uint64_t widest = 0, held = 0;
  for (const auto& stage : p.stages) {
    if (const auto* value = std::get_if<op::PropertyValue>(&stage.operation)) {
      s.add_product({24, u, value->maximum_value_items});
      s.add_product({u, value->maximum_string_bytes});
    } else if (const auto* keys = std::get_if<op::PropertyKeys>(&stage.operation)) {
      std::uint64_t names = 0;
      for (const auto& d : keys->descriptors) names += d.name.size();
      s.add_product({24, u, keys->descriptors.size() + 1});
      s.add_product({u, names});
    } else if (const auto* agg = std::get_if<op::Aggregate>(&stage.operation)) {
      widest = std::max<std::uint64_t>(widest, agg->groups.size() + agg->reductions.size());
      const auto kept =
          static_cast<std::uint64_t>(std::count_if(agg->reductions.begin(), agg->reductions.end(), [](const auto& r) {
            return r.kind == Kind::Collect || is_percentile(r.kind) || r.distinct;
          }));
      held = std::max(held, kept);
    }
  }
  s.add_product({64, groups, widest});
  s.add_product({64, u, held});
  s.add_product({16, groups});
  return {};
}

types::Result<std::uint64_t> sealed_scratch(const ResidentSegmentedAggregationRequest& q,
                                            const ResidentSegmentedAggregationProgram& p) {
  const auto last = QV_TRY(ResidentSegmentedAggregationProgram::aggregate(p.stages));
  const std::uint64_t entering = QV_TRY(ResidentSegmentedAggregationProgram::aggregate_capacity_bounds(p)).first;
  const auto percentiles =
      static_cast<std::uint64_t>(std::count_if(last.aggregate->reductions.begin(), last.aggregate->reductions.end(),
                                               [](const auto& r) { return is_percentile(r.kind); }));
  Checked s;
  s.add_product({24, q.maximum_output_cells});
  s.add(q.maximum_output_arena_bytes);
  s.add_product({56, ResidentSegmentedAggregationProgram::obligations(p).size()});
  s.add(336);
  s.add_product({64, percentiles, entering});
  QV_CHECK(add_source_scratch(s, p, q.maximum_output_groups));
  if (s.overflow) return types::fail(ErrorCode::ResultBudgetExceeded, kOverflow);
  return s.value;
}

// The scratch of a validated request, given its input's form.
types::Result<std::uint64_t> validated_scratch(const ResidentSegmentedAggregationRequest& q, bool flat,
                                               std::uint64_t longest) {
  if (q.program) return sealed_scratch(q, *q.program);
  std::uint64_t distincts = 0, collects = 0, percentiles = 0;
  for (const auto& a : q.aggregates) {
    distincts += a.distinct ? 1 : 0;
    collects += a.kind == Kind::Collect ? 1 : 0;
    percentiles += is_percentile(a.kind) ? 1 : 0;
  }
  const std::uint64_t z = q.input.arena.size();
  const std::uint64_t r = q.input.row_count;
  Checked s;
  s.add(z);
  s.add_product({24, q.input.cells.size()});
  s.add_product({24, q.maximum_output_cells});
  s.add(q.maximum_output_arena_bytes);
  s.add_product({64, q.maximum_output_groups, q.grouping_columns.size() + q.aggregates.size()});
  if (flat) s.add_product({64, longest});
  s.add_product({32, distincts, r});
  s.add_product({z, distincts + 1});
  s.add_product({8, collects, r});
  s.add_product({64, percentiles, r});
  s.add_product({72, q.aggregate_obligations.size() + 1});
  if (s.overflow) return types::fail(ErrorCode::ResultBudgetExceeded, kOverflow);
  return s.value;
}

}  // namespace

types::Result<std::uint64_t> ResidentSegmentedAggregationRequest::scratch_bytes(
    const ResidentSegmentedAggregationRequest& q) {
  if (q.program) {
    QV_CHECK(validate_sealed(q));
    return validated_scratch(q, false, 0);
  }
  const auto [flat, longest] = QV_TRY(validated_host_form(q));
  return validated_scratch(q, flat, longest);
}

// A digest of this very request was taken of it validated, and the request
// is unchanged since (its holder keeps it so): validating it again would
// pass, and its walk over every cell is not made twice.
types::Result<std::uint64_t> ResidentSegmentedAggregationRequest::scratch_bytes(
    const ResidentSegmentedAggregationRequest& q, const ResidentSegmentedRequestDigest* digest) {
  if (!digest || !digest->of_request(q)) return scratch_bytes(q);
  return validated_scratch(q, digest->flat_list(), digest->longest_list());
}

// ---- results

bool resident_segmented_aggregate_output_tag_is_valid(Kind kind, std::uint64_t payload, Tag tag, bool flat_list_form) {
  switch (kind) {
    case Kind::CountAll:
    case Kind::CountValue: return tag == Tag::Integer && static_cast<std::int64_t>(payload) >= 0;
    case Kind::Sum: return tag == Tag::Integer || tag == Tag::Float;
    case Kind::Average: return tag == Tag::Null || tag == Tag::Float;
    case Kind::Minimum:
    case Kind::Maximum: return known_tag(tag) && (tag != Tag::List || flat_list_form);
    case Kind::Collect: return tag == Tag::List;
    case Kind::PercentileDisc: return tag == Tag::Null || tag == Tag::Integer || tag == Tag::Float;
    case Kind::PercentileCont: return tag == Tag::Null || tag == Tag::Float;
  }
  return false;
}

types::Result<ResidentSegmentedAggregationResult> ResidentSegmentedAggregationResult::completed(
    const ResidentSegmentedAggregationRequest& request, ResidentSegmentedRelation output,
    std::vector<ResidentExecutionReceipt> receipts) {
  return completed_with_graph_dependencies(request, std::move(output), std::move(receipts), {});
}

namespace {

ResidentSegmentedAggregationResult result_of(const ResidentSegmentedAggregationRequest& request,
                                             std::array<std::uint8_t, 32> fingerprint, ResidentSegmentedRelation output,
                                             std::vector<ResidentExecutionReceipt> receipts,
                                             std::vector<ResidentSegmentedGraphDependency> dependencies) {
  ResidentSegmentedAggregationResult out;
  out.fingerprint = fingerprint;
  out.output = std::move(output);
  out.receipts = std::move(receipts);
  out.graph_dependencies = std::move(dependencies);
  out.project = request.project;
  out.expected_bookmark = request.expected_bookmark;
  out.expected_graph_revision = request.expected_graph_revision;
  out.expected_layout_version = request.expected_layout_version;
  out.execution = request.execution;
  return out;
}

}  // namespace

types::Result<ResidentSegmentedAggregationResult> ResidentSegmentedAggregationResult::completed_with_graph_dependencies(
    const ResidentSegmentedAggregationRequest& request, ResidentSegmentedRelation output,
    std::vector<ResidentExecutionReceipt> receipts, std::vector<ResidentSegmentedGraphDependency> dependencies) {
  const auto fingerprint = QV_TRY(validated_digest(request));
  return result_of(request, fingerprint, std::move(output), std::move(receipts), std::move(dependencies));
}

ResidentSegmentedAggregationResult ResidentSegmentedAggregationResult::completed_validated(
    const ResidentSegmentedAggregationRequest& request, ResidentSegmentedRelation output,
    std::vector<ResidentExecutionReceipt> receipts) {
  return result_of(request, digest(request), std::move(output), std::move(receipts), {});
}

ResidentSegmentedAggregationResult ResidentSegmentedAggregationResult::completed_validated(
    const ResidentSegmentedAggregationRequest& request, const std::array<std::uint8_t, 32>& fingerprint,
    ResidentSegmentedRelation output, std::vector<ResidentExecutionReceipt> receipts) {
  return result_of(request, fingerprint, std::move(output), std::move(receipts), {});
}

namespace {

std::unexpected<types::Error> sealed_receipts_broken(const char* message) {
  return types::fail(ErrorCode::CorruptStorage, message);
}

}  // namespace

types::Result<void> ResidentSegmentedAggregationResult::validate_sealed_program_receipts(
    const ResidentSegmentedAggregationResult& result, const ResidentSegmentedAggregationRequest& q,
    const ResidentSegmentedAggregationProgram& p, ResidentDeviceCompletion completion) {
  namespace src = segmented_source;
  namespace op = segmented_operation;
  const auto expected = ResidentSegmentedAggregationProgram::obligations(p);
  const auto& receipts = result.receipts;
  bool matches = receipts.size() == expected.size();
  for (std::size_t i = 0; matches && i < expected.size(); ++i) {
    matches = receipts[i].execution == q.execution && receipts[i].obligation == expected[i] &&
              receipts[i].completion == completion;
  }
  if (!matches) return sealed_receipts_broken("sealed segmented result has missing, forged, or wrong-backend receipts");
  const ResidentExecutionReceipt& source = receipts[0];
  std::uint64_t bound = 1;
  std::optional<std::uint64_t> exact;
  if (std::holds_alternative<src::Unit>(p.source)) exact = 1;
  if (const auto* range = std::get_if<src::Range>(&p.source)) {
    bound = range->request.max_values;
    exact = QV_TRY(range->request.value_count());
  }
  if (const ResidentNullableRelationRequest* nested = nested_request(p.source))
    bound = nested->capacities.max_output_rows;
  if (const auto* list = std::get_if<src::ParameterList>(&p.source)) {
    bound = list->items.size();
    exact = bound;
  }
  if (source.input_cardinality != 1 || source.output_cardinality > bound ||
      (exact && source.output_cardinality != *exact)) {
    return sealed_receipts_broken("sealed segmented source receipt has an impossible cardinality");
  }
  std::uint64_t rows = source.output_cardinality;
  std::size_t next = 1;
  for (const auto& stage : p.stages) {
    if (next >= receipts.size()) return sealed_receipts_broken("sealed segmented stage receipt disappeared");
    const ResidentExecutionReceipt& r = receipts[next++];
    if (r.input_cardinality != rows) {
      return sealed_receipts_broken("sealed segmented stage receipt breaks the cardinality chain");
    }
    const std::uint64_t out = r.output_cardinality;
    bool possible = true;
    if (std::holds_alternative<op::Unwind>(stage.operation)) {
      std::uint64_t most = 0;
      if (__builtin_mul_overflow(rows, std::uint64_t{p.maximum_list_items}, &most)) most = UINT64_MAX;
      possible = out <= most;
    } else if (std::holds_alternative<op::Filter>(stage.operation)) {
      possible = out <= rows;
    } else if (const auto* skip = std::get_if<op::Skip>(&stage.operation)) {
      possible = out == (rows > skip->rows ? rows - skip->rows : 0);
    } else if (const auto* limit = std::get_if<op::Limit>(&stage.operation)) {
      possible = out == std::min<std::uint64_t>(rows, limit->rows);
    } else if (const auto* agg = std::get_if<op::Aggregate>(&stage.operation)) {
      for (const auto& reduction : agg->reductions) {
        if (next >= receipts.size()) return sealed_receipts_broken("sealed segmented reduction receipt disappeared");
        const ResidentExecutionReceipt& rr = receipts[next++];
        if (!(rr.obligation == reduction.obligation) || rr.input_cardinality != rows || rr.output_cardinality != out) {
          return sealed_receipts_broken("sealed segmented reduction receipt has impossible cardinality");
        }
      }
      possible = rows <= p.maximum_intermediate_rows &&
                 (agg->groups.empty() ? out == 1 : out <= std::min<std::uint64_t>(rows, q.maximum_output_groups));
    } else {
      possible = out == rows;
    }
    if (!possible) return sealed_receipts_broken("sealed segmented stage receipt has impossible output cardinality");
    rows = out;
  }
  if (next != receipts.size() || rows != result.output.row_count) {
    return sealed_receipts_broken("sealed segmented receipts do not terminate at the published relation");
  }
  return {};
}

types::Result<void> ResidentSegmentedAggregationResult::validate_sealed_graph_dependencies(
    const ResidentSegmentedAggregationResult& result, const ResidentSegmentedAggregationProgram& p) {
  using Dependency = ResidentSegmentedGraphDependency;
  const auto* graph = std::get_if<segmented_source::GraphRelation>(&p.source);
  if (!graph) {
    if (!result.graph_dependencies.empty()) {
      return sealed_receipts_broken("non-graph segmented source forged graph read dependencies");
    }
    return {};
  }
  if (result.receipts.empty()) return sealed_receipts_broken("validated segmented source receipt disappeared");
  const std::uint64_t width = graph->bindings.size();
  std::uint64_t count = 0;
  if (__builtin_mul_overflow(result.receipts[0].output_cardinality, width, &count)) {
    return sealed_receipts_broken("sealed segmented graph dependency shape overflow");
  }
  if (count != result.graph_dependencies.size()) {
    return sealed_receipts_broken("sealed segmented graph result omitted or added row-aligned read dependencies");
  }
  const nr::FinalProject* last = resident_segmented_final_projection(graph->request);
  if (!last) return sealed_receipts_broken("validated segmented graph source final projection disappeared");
  for (std::uint64_t k = 0; k < count; ++k) {
    const Dependency& d = result.graph_dependencies[k];
    const auto& binding = graph->bindings[k % width];
    if (binding.relation_output >= last->bindings.size()) {
      return sealed_receipts_broken("validated segmented graph source binding disappeared");
    }
    if (d.kind == Dependency::Kind::Absent) continue;
    const bool node =
        last->bindings[binding.relation_output].source.kind() == ResidentNullableRelationBindingKind::Node;
    if (d.kind != (node ? Dependency::Kind::Node : Dependency::Kind::Relationship)) {
      return sealed_receipts_broken("sealed segmented graph dependency kind disagrees with its source binding");
    }
  }
  return {};
}

namespace {

types::Result<ResidentSegmentedAggregationResult> checked_for_publication(
    ResidentSegmentedAggregationResult result, const ResidentSegmentedAggregationRequest& q,
    const std::array<std::uint8_t, 32>& fingerprint, bool flat, BackendKind backend);

}  // namespace

types::Result<ResidentSegmentedAggregationResult> ResidentSegmentedAggregationResult::validate_for_publication(
    ResidentSegmentedAggregationResult result, const ResidentSegmentedAggregationRequest& q, BackendKind backend) {
  const DigestAndForm taken = QV_TRY(validated_digest_and_form(q));
  return checked_for_publication(std::move(result), q, taken.digest, taken.flat, backend);
}

// The digest was taken of this very request, validated then, and the
// request has not changed since (its holder keeps it as it was): its bytes
// are what hashing the request again would give.
types::Result<ResidentSegmentedAggregationResult> ResidentSegmentedAggregationResult::validate_for_publication(
    ResidentSegmentedAggregationResult result, const ResidentSegmentedAggregationRequest& q,
    const ResidentSegmentedRequestDigest& digest, BackendKind backend) {
  if (const auto* fingerprint = digest.of_request(q)) {
    return checked_for_publication(std::move(result), q, *fingerprint, digest.flat_list(), backend);
  }
  return validate_for_publication(std::move(result), q, backend);
}

namespace {

types::Result<ResidentSegmentedAggregationResult> checked_for_publication(
    ResidentSegmentedAggregationResult result, const ResidentSegmentedAggregationRequest& q,
    const std::array<std::uint8_t, 32>& fingerprint, bool flat, BackendKind backend) {
  using Result = ResidentSegmentedAggregationResult;
  ResidentDeviceCompletion completion;
  switch (backend) {
    case BackendKind::Cpu: completion = ResidentDeviceCompletion::CpuReference; break;
    case BackendKind::Metal: completion = ResidentDeviceCompletion::Metal; break;
    default:
      return types::fail(ErrorCode::GpuAdmissionFailure,
                         "selected backend has no validated segmented-aggregation completion status");
  }
  if (!(result.project == q.project) || !(result.expected_bookmark == q.expected_bookmark) ||
      result.expected_graph_revision != q.expected_graph_revision ||
      result.expected_layout_version != q.expected_layout_version || !(result.execution == q.execution) ||
      result.fingerprint != fingerprint) {
    return types::fail(ErrorCode::CorruptStorage,
                       "segmented aggregation result belongs to a different immutable request");
  }
  const ResidentSegmentedRelation& out = result.output;
  if (flat) {
    QV_CHECK(ResidentSegmentedRelation::validate_flat_scalar_list_input(out));
  } else {
    QV_CHECK(ResidentSegmentedRelation::validate_shape(out, true));
  }
  const std::size_t keys = q.grouping_columns.size();
  const std::size_t width = q.program ? q.program->outputs.size() : keys + q.aggregates.size();
  if (out.column_count != width || out.row_count > q.maximum_output_groups ||
      out.cells.size() > q.maximum_output_cells || out.arena.size() > q.maximum_output_arena_bytes) {
    return types::fail(ErrorCode::CorruptStorage,
                       "segmented aggregation result exceeds or changes its admitted output shape");
  }
  if (q.program) {
    const ResidentSegmentedAggregationProgram& p = *q.program;
    const auto last = QV_TRY(ResidentSegmentedAggregationProgram::aggregate(p.stages));
    // The kind each output column must hold: a reduction of the last
    // aggregate stage, or anything (a group or a later stage's value).
    std::vector<std::optional<Kind>> kinds(width);
    for (std::size_t c = 0; c < width; ++c) {
      for (const auto& r : last.aggregate->reductions) {
        if (r.output == p.outputs[c].source) kinds[c] = r.kind;
      }
    }
    for (std::uint64_t r = 0; r < out.row_count; ++r) {
      for (std::size_t c = 0; c < width; ++c) {
        const ResidentSegmentedCell& cell = out.cells[r * width + c];
        if (kinds[c] && !resident_segmented_aggregate_output_tag_is_valid(*kinds[c], cell.payload, cell.tag, false)) {
          return types::fail(ErrorCode::CorruptStorage,
                             "sealed segmented output tag disagrees with its reduction kind");
        }
      }
    }
    QV_CHECK(Result::validate_sealed_program_receipts(result, q, p, completion));
    QV_CHECK(Result::validate_sealed_graph_dependencies(result, p));
    return result;
  }
  for (std::uint64_t r = 0; r < out.row_count; ++r) {
    const ResidentSegmentedCell* row = out.cells.data() + r * width;
    for (std::size_t c = 0; c < keys; ++c) {
      if (row[c].tag == Tag::List) {
        return types::fail(ErrorCode::CorruptStorage,
                           "segmented aggregation returned a LIST as a non-document grouping key");
      }
    }
    for (std::size_t j = 0; j < q.aggregates.size(); ++j) {
      const ResidentSegmentedCell& cell = row[keys + j];
      if (!resident_segmented_aggregate_output_tag_is_valid(q.aggregates[j].kind, cell.payload, cell.tag, flat)) {
        return types::fail(ErrorCode::CorruptStorage,
                           "segmented aggregation output tag disagrees with its reduction kind");
      }
    }
  }
  if (!result.graph_dependencies.empty()) {
    return types::fail(ErrorCode::CorruptStorage, "legacy segmented aggregation forged graph read dependencies");
  }
  const auto expected = ResidentSegmentedAggregationRequest::obligations(q);
  bool receipts_ok = result.receipts.size() == expected.size();
  for (std::size_t i = 0; receipts_ok && i < expected.size(); ++i) {
    const ResidentExecutionReceipt& r = result.receipts[i];
    receipts_ok = r.execution == q.execution && r.obligation == expected[i] &&
                  r.obligation.scope.index == expected[i].scope.index && r.input_cardinality == q.input.row_count &&
                  r.output_cardinality == out.row_count && r.completion == completion;
  }
  if (!receipts_ok) {
    return types::fail(ErrorCode::CorruptStorage,
                       "segmented aggregation result has missing, forged, or wrong-backend receipts");
  }
  return result;
}

}  // namespace

}  // namespace qv::execution

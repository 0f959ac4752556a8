#include "execution/cpu/cpu_delete.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <span>
#include <tuple>

#include "execution/backend/execution_backend.h"
#include "execution/cpu/cpu_index_lookup.h"
#include "execution/cpu/cpu_keyed_nodes.h"
#include "execution/cpu/cpu_pipeline.h"
#include "execution/cpu/cpu_variable_path.h"
#include "execution/cpu/cpu_write_entry.h"
#include "graph/columns/property_columns.h"
#include "execution/result/number_compare.h"

namespace qv::execution {

namespace {

using types::ErrorCode;
using types::Result;

constexpr std::uint64_t kPollRows = 4096;

std::unexpected<types::Error> error(ErrorCode code, const char* message) { return types::fail(code, message); }

ResidentExecutionReceipt receipt(const ResidentDeleteRequest& q, const ResidentExecutionObligation& o, std::uint64_t in,
                                 std::uint64_t out) {
  return {q.execution, o, in, out, ResidentDeviceCompletion::CpuReference};
}

// The selected rows: node columns (start, each hop's node, the end) and one
// relationship column per hop, all of one length; kResidentNullRow is null.
struct Relation {
  std::vector<std::vector<std::uint32_t>> nodes;
  std::vector<std::vector<std::uint32_t>> relationships;
  std::size_t rows() const noexcept { return nodes.empty() ? 0 : nodes.front().size(); }
};

// The columns of a selection of `hops` hops (a column the pipeline left
// empty stays empty: the alignment check then refuses a non-empty result).
Relation relation_of(ResidentNodePipelineResult&& r, std::uint64_t hops) {
  Relation out;
  out.nodes.push_back(std::move(r.start_rows));
  if (hops == 0) return out;
  r.intermediate_rows.resize(hops - 1);
  r.relationship_rows.resize(hops - 1);
  for (auto& column : r.intermediate_rows) out.nodes.push_back(std::move(column));
  out.nodes.push_back(std::move(r.end_rows));
  for (auto& column : r.relationship_rows) out.relationships.push_back(std::move(column));
  out.relationships.push_back(std::move(r.final_relationship_rows));
  return out;
}

Result<void> aligned(const Relation& rows) {
  const std::size_t n = rows.rows();
  for (const auto& columns : {&rows.nodes, &rows.relationships})
    for (const auto& column : *columns)
      if (column.size() != n)
        return error(ErrorCode::CorruptStorage, "resident DELETE selection returned misaligned entity columns");
  return {};
}

// The column a binding reads.
Result<const std::vector<std::uint32_t>*> column_of(const Relation& rows, const ResidentEntityBinding& b) {
  if (b.kind == ResidentEntityBinding::Kind::Relationship) {
    if (b.hop >= rows.relationships.size())
      return error(ErrorCode::QueryType, "resident relationship binding is absent from the mutation row stream");
    return &rows.relationships[b.hop];
  }
  switch (b.node.kind) {
    case ResidentNodeBinding::Kind::Start:
      if (!rows.nodes.empty()) return &rows.nodes.front();
      break;
    case ResidentNodeBinding::Kind::Intermediate:
      if (std::size_t{b.node.index} + 1 < rows.nodes.size()) return &rows.nodes[b.node.index + 1];
      break;
    case ResidentNodeBinding::Kind::End:
      if (rows.nodes.size() >= 2) return &rows.nodes.back();
      break;
  }
  return error(ErrorCode::QueryType, "resident node binding is absent from the path row stream");
}

Result<std::uint32_t> row_at(const std::vector<std::uint32_t>& column, std::uint64_t position) {
  if (position >= column.size()) return error(ErrorCode::Internal, "resident mutation row disappeared");
  return column[position];
}

std::uint16_t side_of(const ResidentEntityBinding& b) {
  return b.kind == ResidentEntityBinding::Kind::Relationship ? kRelationshipSide : std::uint16_t{0};
}

bool filter_passes(std::int64_t v, const ResidentDeleteSelectionFilter& f) {
  const std::int64_t value = f.modulus ? resident_delete_remainder(v, *f.modulus) : v;
  return compare_i64(value, f.operation, f.operand);
}

// -1, 0, 1; 2 unknown (a null, or values of different kinds); 3 unordered
// (a NaN), as the host orders two stored values. Numbers, Booleans and
// texts compare; another kind is the host's to judge.
Result<int> stored_order(const types::ScalarValue& a, const types::ScalarValue& b) {
  using VK = types::ValueKind;
  const auto modelled = [](VK k) {
    return k == VK::Null || k == VK::Boolean || k == VK::Integer || k == VK::Float || k == VK::String;
  };
  if (!modelled(a.kind()) || !modelled(b.kind()))
    return error(ErrorCode::GpuAdmissionFailure, "resident DELETE selection filter met a value it does not compare");
  if (a.is_null() || b.is_null()) return 2;
  const auto number = [](VK k) { return k == VK::Integer || k == VK::Float; };
  if (number(a.kind()) && number(b.kind())) {
    if (a.kind() == VK::Integer && b.kind() == VK::Integer)
      return a.as_integer() < b.as_integer() ? -1 : (a.as_integer() > b.as_integer() ? 1 : 0);
    if (a.kind() == VK::Integer)
      return std::isnan(b.as_float()) ? 3 : number_compare::integer_vs_float(a.as_integer(), b.as_float());
    if (std::isnan(a.as_float())) return 3;
    if (b.kind() == VK::Integer) return -number_compare::integer_vs_float(b.as_integer(), a.as_float());
    if (std::isnan(b.as_float())) return 3;
    return a.as_float() < b.as_float() ? -1 : (a.as_float() > b.as_float() ? 1 : 0);
  }
  if (a.kind() != b.kind()) return 2;
  if (a.kind() == VK::Boolean) return a.as_boolean() == b.as_boolean() ? 0 : (a.as_boolean() ? 1 : -1);
  const int c = a.as_string().view().compare(b.as_string().view());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Whether `a op b` is TRUE as the host compares them: `=` is FALSE across
// kinds and with a NaN, `<>` its negation, an ordering NULL across kinds
// and FALSE with a NaN; a null is NULL throughout.
Result<bool> stored_compare(const types::ScalarValue& a, CompareOp op, const types::ScalarValue& b) {
  const int o = QV_TRY(stored_order(a, b));
  if (a.is_null() || b.is_null()) return false;
  if (op == CompareOp::Eq) return o == 0;
  if (op == CompareOp::NotEq) return o != 0;
  if (o == 2 || o == 3) return false;
  return order_satisfies(o, op);
}

// Whether the filter keeps the entity at `row` of its binding's kind (and,
// comparing two properties, the one at `other_row` of the other's).
Result<bool> filter_keeps(const ResidentReference& image, const ResidentDeleteSelectionFilter& f, std::uint32_t row,
                          std::uint32_t other_row = kResidentNullRow) {
  if (f.other) {
    if (row == kResidentNullRow || other_row == kResidentNullRow) return false;
    const auto read = [&](const ResidentEntityBinding& b, const std::optional<types::PropertyId>& p,
                          std::uint32_t at) -> Result<types::ScalarValue> {
      if (!p) return types::ScalarValue();
      return image.mutation_property_value(side_of(b), at, *p);
    };
    const types::ScalarValue a = QV_TRY(read(f.binding, f.property, row));
    const types::ScalarValue b = QV_TRY(read(f.other->binding, f.other->property, other_row));
    return stored_compare(a, f.operation, b);
  }
  if (f.node_ids) {
    if (row == kResidentNullRow) return false;
    const auto target = QV_TRY(image.mutation_target_id(side_of(f.binding), row));
    if (!target || target->first != types::EntityKind::Node)
      return error(ErrorCode::CorruptStorage, "resident DELETE node-id filter met a row without a node identity");
    return std::binary_search(f.node_ids->begin(), f.node_ids->end(), target->second);
  }
  if (!f.property || row == kResidentNullRow) return false;
  const types::ScalarValue v = QV_TRY(image.mutation_property_value(side_of(f.binding), row, *f.property));
  if (v.is_null()) return false;
  // A float or text compares or divides on the host's own terms.
  if (v.kind() != types::ValueKind::Integer)
    return error(ErrorCode::GpuAdmissionFailure, "resident DELETE selection filter met a value that is not an integer");
  return filter_passes(v.as_integer(), f);
}

// Keeps, of the places `kept` (rows of `rows`, in order), those the filter
// keeps, in order.
Result<void> keep_filtered(const ResidentReference& image, const ResidentDeleteSelectionFilter& f, const Relation& rows,
                           std::vector<std::uint32_t>& kept, const types::CancellationToken& cancel) {
  const std::vector<std::uint32_t>& column = *QV_TRY(column_of(rows, f.binding));
  const std::vector<std::uint32_t>* others = f.other ? QV_TRY(column_of(rows, f.other->binding)) : nullptr;
  std::size_t n = 0;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (k % kPollRows == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
    const std::uint32_t other = others ? (*others)[kept[k]] : kResidentNullRow;
    if (QV_TRY(filter_keeps(image, f, column[kept[k]], other))) kept[n++] = kept[k];
  }
  kept.resize(n);
  return {};
}

// The dense rows of the request's start ids, ascending (an id the image
// does not hold names none); the pipeline keeps those it sees.
std::optional<std::vector<std::uint32_t>> start_rows_by_id(const ResidentReference& image,
                                                           const ResidentDeleteRequest& q) {
  if (!q.start_node_ids) return std::nullopt;
  std::vector<std::uint32_t> rows;
  for (std::uint64_t id : *q.start_node_ids)
    if (const std::optional<std::uint32_t> row = image.node_rows.row(id)) rows.push_back(*row);
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

// A selection (the request's or one of its read selections) from the
// request's start ids where it has them, else from its scan.
Result<ResidentNodePipelineResult> select_rows(const ResidentReference& image, const DeviceMemoryGovernor& governor,
                                               const ResidentDeleteRequest& q, const ResidentNodePipelineRequest& s,
                                               const types::CancellationToken& cancel,
                                               const CpuStartRowFilter* keep_starts = nullptr) {
  if (const auto starts = start_rows_by_id(image, q))
    return run_cpu_node_pipeline_from_starts(image, governor, s, *starts, keep_starts, cancel);
  if (keep_starts) return run_cpu_node_pipeline_keeping_starts(image, governor, s, *keep_starts, cancel);
  return run_cpu_node_pipeline(image, governor, s, cancel);
}

bool binds_start(const ResidentEntityBinding& b) {
  return b.kind == ResidentEntityBinding::Kind::Node && b.node.kind == ResidentNodeBinding::Kind::Start;
}

// A final hop that is optional after a start that is not: the hops are a
// later clause's, walking on from the first MATCH's one node (the compiler
// makes a later mandatory MATCH's last hop optional, its null rows dropped,
// where no WHERE of the start follows that clause). The start's WHERE then
// came before them, so it runs on the start rows before the walk, as the
// host's does: the host reads the hops of the starts it keeps only.
bool walks_after_start_filters(const ResidentNodePipelineRequest& s) {
  if (s.initial_optional) return false;
  const std::vector<const ResidentExpansion*> hops = s.hops();
  return !hops.empty() && hops.back()->optional;
}
bool start_filters_first(const ResidentDeleteRequest& q) {
  return !q.variable_path_selection && !q.selection_is_statically_empty && walks_after_start_filters(q.selection);
}

// An OPTIONAL MATCH's hop after the first MATCH's hops: the last hop
// optional and its null rows kept. The host walks it only from the rows
// that the filters over the earlier entities (which come first) keep.
bool optional_walk_after_hops(const ResidentDeleteRequest& q) {
  if (!start_filters_first(q) || q.selection.relationship_null_filter) return false;
  return q.selection.hop_count() >= 2;
}
bool binds_walk(const ResidentEntityBinding& b, std::uint64_t hops) {
  return b.kind == ResidentEntityBinding::Kind::Relationship ? b.hop + std::uint64_t{1} == hops
                                                             : b.node.kind == ResidentNodeBinding::Kind::End;
}

// Entities read, ordered and deduplicated by a bit per dense row of each
// kind: rows repeat an entity many times (each hop's end, the start of
// every hop).
struct ReadMarks {
  std::array<std::vector<std::uint64_t>, 2> seen;

  void mark(types::EntityKind kind, std::uint32_t row) {
    auto& bits = seen[static_cast<std::size_t>(kind)];
    const std::size_t word = row / 64;
    if (word >= bits.size()) bits.resize(word + 1 + word / 2, 0);
    bits[word] |= std::uint64_t{1} << (row % 64);
  }
  void mark_rows(const Relation& relation) {
    for (const auto& column : relation.nodes)
      for (std::uint32_t row : column)
        if (row != kResidentNullRow) mark(types::EntityKind::Node, row);
    for (const auto& column : relation.relationships)
      for (std::uint32_t row : column)
        if (row != kResidentNullRow) mark(types::EntityKind::Relationship, row);
  }
  // The hops before the last on every row, the last hop's relationship and
  // node on the rows `walked` lists only.
  void mark_walked(const Relation& relation, const std::vector<std::uint32_t>& walked) {
    for (std::size_t c = 0; c + 1 < relation.nodes.size(); ++c)
      for (std::uint32_t row : relation.nodes[c])
        if (row != kResidentNullRow) mark(types::EntityKind::Node, row);
    for (std::size_t c = 0; c + 1 < relation.relationships.size(); ++c)
      for (std::uint32_t row : relation.relationships[c])
        if (row != kResidentNullRow) mark(types::EntityKind::Relationship, row);
    for (std::uint32_t i : walked) {
      if (const std::uint32_t row = relation.nodes.back()[i]; row != kResidentNullRow)
        mark(types::EntityKind::Node, row);
      if (const std::uint32_t row = relation.relationships.back()[i]; row != kResidentNullRow)
        mark(types::EntityKind::Relationship, row);
    }
  }
  std::vector<ResidentMutationReadDependency> ordered() const {
    std::size_t count = 0;
    for (const auto& bits : seen)
      for (std::uint64_t w : bits) count += static_cast<std::size_t>(std::popcount(w));
    std::vector<ResidentMutationReadDependency> out;
    out.reserve(count);
    for (const auto kind : {types::EntityKind::Node, types::EntityKind::Relationship}) {
      const auto& bits = seen[static_cast<std::size_t>(kind)];
      for (std::size_t word = 0; word < bits.size(); ++word)
        for (std::uint64_t w = bits[word]; w != 0; w &= w - 1)
          out.push_back({kind, static_cast<std::uint32_t>(word * 64 + static_cast<std::size_t>(std::countr_zero(w)))});
    }
    return out;
  }
};

// Runs a selection of hops; its start rows are read before the walk, then
// (where `filter_starts`) the start's filters keep those the walk goes on
// from.
Result<Relation> walk_recording_starts(const ResidentReference& image, const DeviceMemoryGovernor& governor,
                                       const ResidentDeleteRequest& q, const ResidentNodePipelineRequest& selection,
                                       bool filter_starts, const types::CancellationToken& cancel, ReadMarks& marks,
                                       std::vector<std::uint32_t>* starts = nullptr) {
  const CpuStartRowFilter keep = [&](std::vector<std::uint32_t>& rows) -> Result<void> {
    for (std::uint32_t row : rows) marks.mark(types::EntityKind::Node, row);
    if (starts) *starts = rows;
    if (!filter_starts) return {};
    std::size_t kept = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i % kPollRows == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
      bool pass = true;
      for (const auto& f : q.selection_filters)
        if (pass && binds_start(f.binding) && !f.other) pass = QV_TRY(filter_keeps(image, f, rows[i]));
      if (pass) rows[kept++] = rows[i];
    }
    rows.resize(kept);
    return {};
  };
  return relation_of(QV_TRY(select_rows(image, governor, q, selection, cancel, &keep)), selection.hop_count());
}

// A selection of the starts its one optional hop finds nothing from (its
// null rows kept, every other row dropped): the statement's `WHERE NOT
// (n)-[:R]->(:M)`, which the host tests by walking each start's hops in
// order of (far node id, relationship id), reading each hop it walks, up to
// the first whose far node passes.
bool tests_absent_hop(const ResidentDeleteRequest& q) {
  const ResidentNodePipelineRequest& s = q.selection;
  return !q.variable_path_selection && !q.selection_is_statically_empty && s.hop_count() == 1 && s.expansion &&
         s.expansion->optional && s.relationship_null_filter == std::optional<bool>(true) && !s.initial_optional &&
         !s.correlated_optional && s.expansion->end_predicates.empty() && s.expansion->relationship_predicates.empty();
}

// Reads what the host's test of each start reads: its hops in the host's
// order up to the first that passes.
Result<void> mark_tested_hops(const ResidentReference& image, const ResidentNodePipelineRequest& s,
                              const std::vector<std::uint32_t>& starts, const types::CancellationToken& cancel,
                              ReadMarks& marks) {
  const ResidentExpansion& hop = *s.expansion;
  std::vector<std::uint64_t> types;
  for (const auto& t : hop.relationship_types) types.push_back(t.value);
  const std::uint8_t layers = s.layers.bits;
  struct Hop {
    std::uint64_t node_id, relationship_id;
    std::uint32_t relationship, node;
  };
  std::vector<Hop> hops;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    if (i % kPollRows == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
    const std::uint32_t u = starts[i];
    hops.clear();
    for (const bool outgoing : {true, false}) {
      if (hop.direction == (outgoing ? ResidentDirection::Incoming : ResidentDirection::Outgoing)) continue;
      const auto [neighbors, edges] = image.adjacency(outgoing, u);
      if (neighbors.size() != edges.size())
        return error(ErrorCode::CorruptStorage, "resident DELETE adjacency row is misaligned");
      for (std::size_t k = 0; k < edges.size(); ++k) {
        const std::uint32_t e = edges[k], v = neighbors[k];
        if (e >= image.edge_count || v >= image.node_count)
          return error(ErrorCode::CorruptStorage, "resident DELETE adjacency names a row outside the image");
        if (!image.edge_is_visible(e, types, layers) || !image.node_is_visible(v, {}, layers)) continue;
        const auto node = QV_TRY(image.mutation_target_id(0, v));
        const auto relationship = QV_TRY(image.mutation_target_id(kRelationshipSide, e));
        if (!node || !relationship) continue;
        hops.push_back({node->second, relationship->second, e, v});
      }
    }
    std::sort(hops.begin(), hops.end(), [](const Hop& a, const Hop& b) {
      return std::tie(a.node_id, a.relationship_id) < std::tie(b.node_id, b.relationship_id);
    });
    // An undirected hop meets a loop from both ends: once.
    hops.erase(std::unique(hops.begin(), hops.end(),
                           [](const Hop& a, const Hop& b) { return a.relationship == b.relationship; }),
               hops.end());
    for (const Hop& h : hops) {
      marks.mark(types::EntityKind::Relationship, h.relationship);
      marks.mark(types::EntityKind::Node, h.node);
      if (image.node_is_visible(h.node, hop.end_labels, layers)) break;
    }
  }
  return {};
}

// The rows of `rows` (of the selection's hops) that every filter over the
// entities before an optional last hop keeps; the start's ran before.
Result<std::vector<std::uint32_t>> rows_before_walk(const ResidentReference& image, const ResidentDeleteRequest& q,
                                                    const Relation& rows, const types::CancellationToken& cancel) {
  std::vector<std::uint32_t> kept(rows.rows());
  for (std::uint32_t i = 0; i < kept.size(); ++i) kept[i] = i;
  const std::uint64_t hops = q.selection.hop_count();
  for (const auto& f : q.selection_filters) {
    if (binds_walk(f.binding, hops) || (f.other && binds_walk(f.other->binding, hops))) break;
    if (binds_start(f.binding) && !f.other) continue;
    QV_CHECK(keep_filtered(image, f, rows, kept, cancel));
  }
  return kept;
}

struct NodeTarget {
  std::uint64_t id = 0;
  std::uint32_t row = 0;
  std::uint32_t source_row = 0;
  std::uint16_t command = 0;
};

// Intents keyed (relationships before nodes, id); the first claim stays.
bool intent_before(const ResidentDeleteIntent& a, const ResidentDeleteIntent& b) {
  const bool ar = a.target_kind == types::EntityKind::Relationship;
  const bool br = b.target_kind == types::EntityKind::Relationship;
  if (ar != br) return ar;
  return a.target_id < b.target_id;
}
bool same_target(const ResidentDeleteIntent& a, const ResidentDeleteIntent& b) {
  return a.target_kind == b.target_kind && a.target_id == b.target_id;
}

// The trails of the path selection's one segment, walked one at a time:
// every trail of the segment's direction and types along visible
// relationships that match its map, between visible nodes, from every
// visible start with the scan's labels (and the selection's start tests) in
// row order (a loop once), up to the segment's longest, as the host walks
// them. A trail of at least the fewest hops (none: the start alone) whose
// end has the segment's labels is walked; the filters of its endpoints
// judge it a row. No row is kept: the DELETE needs the number of rows, each
// claim (per row in command order: an endpoint, or for a path the trail's
// relationships and the nodes after its start) and what the walks read
// (every hop walked, whether or not its trail is a row), so memory follows
// the graph, never the trails.
struct TrailClaims {
  std::uint64_t walked = 0;                                       // trails before the filters
  std::uint64_t rows = 0;                                         // trails the filters keep
  std::vector<std::pair<std::uint64_t, std::uint64_t>> filtered;  // per filter: trails in, trails kept
  std::vector<NodeTarget> nodes;                                  // node rows in claim order
  std::vector<NodeTarget> relationships;                          // relationship rows in claim order
};

Result<TrailClaims> walk_trails(const ResidentReference& image, const DeviceMemoryGovernor& governor,
                                const ResidentDeleteRequest& q, const types::CancellationToken& cancel,
                                ReadMarks& marks) {
  const ResidentVariablePathRequest& p = *q.variable_path_selection;
  if (image.node_count != p.expected_node_slots || image.edge_count != p.expected_edge_slots)
    return error(ErrorCode::GpuAdmissionFailure, "CPU variable-path request targets a stale resident generation");
  const auto* scan = std::get_if<ResidentVariablePathVisibleNodeScan>(&p.input);
  if (!scan || p.segments.size() != 1)
    return error(ErrorCode::CorruptStorage, "resident DELETE path selection is not one walked segment");
  const ResidentVariablePathSegment& segment = p.segments.front();
  std::vector<std::uint64_t> types;
  for (const auto& t : segment.relationship_types) types.push_back(t.value);
  const bool outgoing = segment.direction != ResidentDirection::Incoming;
  const bool incoming = segment.direction != ResidentDirection::Outgoing;
  const std::uint64_t fewest = segment.minimum_hops;
  const std::uint64_t longest = segment.maximum_hops.value_or(UINT64_MAX);
  const std::uint8_t layers = p.layers;
  const std::uint64_t bound = q.selection.max_output_rows;
  // The starts the selection's tests keep (the candidates the host narrows
  // its scan to); none: every visible node with the scan's labels.
  std::vector<std::uint8_t> tested;
  if (!q.selection.predicates.empty()) {
    ResidentNodePipelineRequest starts = q.selection;
    starts.expansion.reset();
    starts.continuations.clear();
    starts.max_output_rows = std::max<std::uint64_t>(image.node_count, 1);
    tested.assign(image.node_count, 0);
    for (std::uint32_t row : QV_TRY(run_cpu_node_pipeline(image, governor, starts, cancel)).start_rows)
      if (row < tested.size()) tested[row] = 1;
  }
  bool paths = false;
  for (const auto& c : q.commands) paths |= c.target.kind == ResidentEntityBinding::Kind::Relationship;
  TrailClaims out;
  out.filtered.assign(q.selection_filters.size(), {0, 0});
  std::vector<std::uint8_t> claimed(image.node_count, 0);
  std::vector<std::uint8_t> claimed_relationships(paths ? image.edge_count : 0, 0);
  std::vector<std::uint64_t> used((image.edge_count + 63) / 64, 0);
  const auto claim = [&](std::uint32_t node, std::uint64_t row, std::size_t command) {
    if (claimed[node]) return;
    claimed[node] = 1;
    out.nodes.push_back({0, node, static_cast<std::uint32_t>(row), static_cast<std::uint16_t>(command)});
  };
  const auto claim_relationship = [&](std::uint32_t e, std::uint64_t row, std::size_t command) {
    if (claimed_relationships[e]) return;
    claimed_relationships[e] = 1;
    out.relationships.push_back({0, e, static_cast<std::uint32_t>(row), static_cast<std::uint16_t>(command)});
  };
  // Whether a relationship matches the segment's map; another kind of
  // value than an integer is the host's to compare.
  const auto matches = [&](std::uint32_t e) -> Result<bool> {
    for (const auto& fixed : segment.relationship_integer_predicates) {
      const types::ScalarValue v = QV_TRY(image.mutation_property_value(kRelationshipSide, e, fixed.property));
      if (v.is_null()) return false;
      if (v.kind() != types::ValueKind::Integer)
        return error(ErrorCode::GpuAdmissionFailure, "resident DELETE trail map met a value that is not an integer");
      if (v.as_integer() != fixed.value) return false;
    }
    return true;
  };
  struct Frame {
    std::span<const std::uint32_t> out_nodes, out_edges, in_nodes, in_edges;
    std::size_t next = 0;  // over the outgoing, then the incoming list
    std::uint32_t node = 0;
    std::uint32_t arrived = kResidentNullRow;
  };
  std::vector<Frame> stack;
  // The trail from `start` to `end` whose last relationship is `last` (none
  // for the trail of no hops; the ones before it are the stack's) is walked
  // when its end has the labels, and a row when the filters keep it.
  const auto row = [&](std::uint32_t start, std::uint32_t end, std::uint32_t last) -> Result<void> {
    if (segment.target_labels_known_empty || !image.node_is_visible(end, segment.target_labels, layers)) return {};
    if (++out.walked > bound)
      return error(ErrorCode::ResultBudgetExceeded, "resident DELETE selection exceeded its admitted rows");
    if (out.walked % kPollRows == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
    for (std::size_t k = 0; k < q.selection_filters.size(); ++k) {
      const ResidentDeleteSelectionFilter& f = q.selection_filters[k];
      if (f.other) return error(ErrorCode::CorruptStorage, "resident DELETE trail filter compares two properties");
      ++out.filtered[k].first;
      if (f.binding.kind == ResidentEntityBinding::Kind::Relationship) {
        // Every relationship of the trail (none for a trail of no hops).
        for (std::size_t h = 1; h < stack.size(); ++h)
          if (!QV_TRY(filter_keeps(image, f, stack[h].arrived))) return {};
        if (last != kResidentNullRow && !QV_TRY(filter_keeps(image, f, last))) return {};
      } else if (!QV_TRY(filter_keeps(image, f, binds_start(f.binding) ? start : end))) {
        return {};
      }
      ++out.filtered[k].second;
    }
    const std::uint64_t at = out.rows++;
    for (std::size_t c = 0; c < q.commands.size(); ++c) {
      const ResidentEntityBinding& target = q.commands[c].target;
      if (binds_start(target)) {
        claim(start, at, c);
        continue;
      }
      const bool relationships = target.kind == ResidentEntityBinding::Kind::Relationship;
      if (relationships || paths)
        for (std::size_t k = 1; k < stack.size(); ++k) {
          if (relationships) {
            claim_relationship(stack[k].arrived, at, c);
          } else {
            claim(stack[k].node, at, c);
          }
        }
      if (!relationships) {
        claim(end, at, c);
      } else if (last != kResidentNullRow) {
        claim_relationship(last, at, c);
      }
    }
    return {};
  };
  const auto frame = [&](std::uint32_t node, std::uint32_t arrived) -> Result<Frame> {
    Frame f;
    // A trail at its longest walks no further (its frame lists nothing).
    if (stack.size() < longest) {
      if (outgoing) std::tie(f.out_nodes, f.out_edges) = QV_TRY(cpu_variable_path_adjacency_row(image, node, false));
      if (incoming) std::tie(f.in_nodes, f.in_edges) = QV_TRY(cpu_variable_path_adjacency_row(image, node, true));
    }
    f.node = node;
    f.arrived = arrived;
    return f;
  };
  for (std::uint64_t slot = 0; slot < image.node_count; ++slot) {
    if (slot % kPollRows == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
    if (slot > UINT32_MAX) return error(ErrorCode::ResultBudgetExceeded, "CPU variable-path start row exceeds u32");
    const auto start = static_cast<std::uint32_t>(slot);
    if (!image.node_is_visible(start, scan->labels, layers) || (!tested.empty() && !tested[start])) continue;
    // Only names the catalog does not know: no trail, not even one of no hops.
    if (segment.relationship_types_known_empty) continue;
    // The trail of no hops ends where it starts.
    if (fewest == 0) QV_CHECK(row(start, start, kResidentNullRow));
    stack.push_back(QV_TRY(frame(start, kResidentNullRow)));
    while (!stack.empty()) {
      Frame& top = stack.back();
      const std::size_t outs = top.out_nodes.size();
      if (top.next >= outs + top.in_nodes.size()) {
        if (top.arrived != kResidentNullRow) used[top.arrived / 64] &= ~(std::uint64_t{1} << (top.arrived % 64));
        stack.pop_back();
        continue;
      }
      const std::size_t i = top.next++;
      const bool in = i >= outs;
      const std::uint32_t v = in ? top.in_nodes[i - outs] : top.out_nodes[i];
      const std::uint32_t e = in ? top.in_edges[i - outs] : top.out_edges[i];
      // A loop is on both lists; an undirected walk takes it once.
      if (in && outgoing && v == top.node) continue;
      if (e >= image.edge_count || v >= image.node_count)
        return error(ErrorCode::CorruptStorage, "CPU variable-path adjacency names a row outside the image");
      if ((used[e / 64] >> (e % 64)) & 1) continue;
      if (!image.edge_is_visible(e, types, layers) || !image.node_is_visible(v, {}, layers)) continue;
      // A relationship off the map is not walked, nor read.
      if (!QV_TRY(matches(e))) continue;
      marks.mark(types::EntityKind::Node, start);
      marks.mark(types::EntityKind::Node, v);
      marks.mark(types::EntityKind::Relationship, e);
      // The hops of the trail with this one.
      if (stack.size() >= fewest) QV_CHECK(row(start, v, e));
      used[e / 64] |= std::uint64_t{1} << (e % 64);
      stack.push_back(QV_TRY(frame(v, e)));
    }
  }
  return out;
}

// A bulk delete's keys compare as the host compares them; no stored value
// fails the lookup.
constexpr KeyedNodeTexts kKeyTexts{"CPU resident DELETE key meets a stored float",
                                   "CPU resident DELETE node row exceeds u32", true, true};

// The rows of a selection of one node whose one test is `p IN keys` (the
// keys of a bulk delete), found through the shared keyed lookup instead of
// a scan where the image's captured equality index on `p` and one of the
// labels answers every key: each candidate visible with the labels and
// holding a key as it stands. A null or a NaN key equals nothing. None
// where a key is not answered, or more rows than the selection may give:
// the pipeline then scans, as it would anyway.
Result<std::optional<std::vector<std::uint32_t>>> indexed_key_rows(const ResidentReference& image,
                                                                   const ResidentNodePipelineRequest& s,
                                                                   const types::CancellationToken& cancel) {
  using Rows = std::optional<std::vector<std::uint32_t>>;
  using Step = ResidentFilterStep;
  if (s.hop_count() != 0 || s.initial_optional || s.correlated_optional || s.relationship_null_filter ||
      !s.predicates.empty() || s.property_filters.size() != 1 || s.value_matrix || s.mutation || !s.orders.empty() ||
      s.offset != 0 || s.limit != kResidentNoLimit || !s.integer_projections.empty() ||
      !s.property_null_projections.empty() || s.labels.empty())
    return Rows();
  const ResidentPropertyFilterProgram& program = s.property_filters.front();
  const auto* compute =
      program.instructions.size() == 1 && program.output == 0
          ? std::get_if<ResidentPropertyFilterInstruction::Compute>(&program.instructions[0].instruction)
          : nullptr;
  if (!compute || compute->steps.size() != 2 || compute->steps[0].kind != Step::Kind::Property ||
      !(compute->steps[0].binding == ResidentNodeBinding::start()) || !compute->steps[0].property ||
      compute->steps[1].kind != Step::Kind::In || !compute->steps[1].documents.empty())
    return Rows();
  const types::PropertyId property = *compute->steps[0].property;
  if (cpu_node_postings(image, s.labels, property) == nullptr) return Rows();
  std::vector<NodeKey> keys;
  for (const ResidentFilterConstant& c : compute->steps[1].constants) {
    std::optional<NodeKey> key;
    switch (c.kind) {
      case ResidentFilterConstant::Kind::Null: break;
      case ResidentFilterConstant::Kind::Boolean: key = NodeKey(c.boolean); break;
      case ResidentFilterConstant::Kind::Integer: key = NodeKey(c.integer); break;
      case ResidentFilterConstant::Kind::Float: key = exact_float_key(std::bit_cast<double>(c.float_bits)); break;
      case ResidentFilterConstant::Kind::String: key = NodeKey(c.text); break;
    }
    if (key) keys.push_back(std::move(*key));
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  const std::uint8_t layers = s.layers.bits;
  KeyedNodeIndex index;
  QV_CHECK(index.resolve(image, s.labels, property, keys, layers, kKeyTexts, cancel));
  for (std::size_t k = 0; k < keys.size(); ++k)
    if (!index.answered(k)) return Rows();
  std::vector<std::uint32_t> rows, hits;
  std::vector<std::optional<std::uint32_t>> text_id(1);
  for (std::size_t k = 0; k < keys.size(); ++k) {
    if (k % kPollRows == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
    QV_CHECK(index.rows(image, k, hits));
    text_id[0].reset();
    for (const std::uint32_t d : hits) {
      if (!image.node_is_visible(d, s.labels, layers)) continue;
      if (!index.held(k) &&
          !QV_TRY(node_holds_keys(image, d, std::span(&property, 1), std::span(&keys[k], 1), 0, text_id, kKeyTexts)))
        continue;
      rows.push_back(d);
    }
  }
  // Distinct keys are equal to distinct values: each row is met once.
  std::sort(rows.begin(), rows.end());
  if (rows.size() > s.max_output_rows) return Rows();
  return Rows(std::move(rows));
}

// The relationship's type id as the image holds it.
Result<std::int64_t> relationship_type_of(const ResidentReference& image, std::uint32_t row) {
  if (const auto* e = image.edge_overlay.get(overlay_row_key(row)))
    return static_cast<std::int64_t>((*e)->relationship_type.value);
  const auto& g = image.base();
  if (row >= g.edge_types.size())
    return error(ErrorCode::CorruptStorage, "CPU resident DELETE relationship type is absent");
  return static_cast<std::int64_t>(g.edge_types[row].value);
}

// Whether the optional hop after hops may match one of their relationships
// on some row: one of its types (any, untyped) that leaves the hop's node in
// its direction. The host's OPTIONAL MATCH would walk it again, the
// selection's one pattern does not, so the run is refused and the host
// answers. Typed hops apart from the optional one's never meet it.
Result<bool> rewalks_a_hop(const ResidentReference& image, const ResidentNodePipelineRequest& s, const Relation& rows,
                           const types::CancellationToken& cancel) {
  const std::vector<const ResidentExpansion*> hops = s.hops();
  const ResidentExpansion& last = *hops.back();
  const auto& types = last.relationship_types;
  const auto shares = [&](const ResidentExpansion& h) {
    if (types.empty() || h.relationship_types.empty()) return true;
    return std::any_of(h.relationship_types.begin(), h.relationship_types.end(), [&](types::RelationshipTypeId t) {
      return std::find(types.begin(), types.end(), t) != types.end();
    });
  };
  std::vector<std::size_t> columns;
  for (std::size_t j = 0; j + 1 < hops.size(); ++j)
    if (shares(*hops[j])) columns.push_back(j);
  if (columns.empty()) return false;
  const std::vector<std::uint32_t>& from = rows.nodes[hops.size() - 1];
  for (std::size_t i = 0; i < from.size(); ++i) {
    if (i % kPollRows == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
    for (std::size_t j : columns) {
      const std::uint32_t e = rows.relationships[j][i];
      if (e == kResidentNullRow) continue;
      const auto edge = QV_TRY(image.active_delete_edge(e));
      if (!edge) continue;
      const auto& [id, source, target] = *edge;
      const bool leaves = (last.direction != ResidentDirection::Incoming && source == from[i]) ||
                          (last.direction != ResidentDirection::Outgoing && target == from[i]);
      if (!leaves) continue;
      if (types.empty()) return true;
      const auto type = types::RelationshipTypeId(static_cast<std::uint64_t>(QV_TRY(relationship_type_of(image, e))));
      if (std::find(types.begin(), types.end(), type) != types.end()) return true;
    }
  }
  return false;
}

// The continuation's reads of one row position; `aggregate` once a stage
// aggregated.
struct ContinuationReader {
  const ResidentReference& image;
  const Relation& rows;

  Result<std::optional<std::int64_t>> source(const ResidentDeleteIntegerSource& s, std::uint64_t position,
                                             std::optional<std::int64_t> aggregate) const {
    switch (s.kind) {
      case ResidentDeleteIntegerSource::Kind::Constant: return s.constant;
      case ResidentDeleteIntegerSource::Kind::Aggregate:
        if (!aggregate) return error(ErrorCode::CorruptStorage, "CPU resident DELETE aggregate output is unavailable");
        return *aggregate;
      case ResidentDeleteIntegerSource::Kind::Property: break;
    }
    if (!s.property) return std::optional<std::int64_t>();
    const std::uint32_t row = QV_TRY(row_at(*QV_TRY(column_of(rows, s.binding)), position));
    if (row == kResidentNullRow) return std::optional<std::int64_t>();
    const types::ScalarValue v = QV_TRY(image.mutation_property_value(side_of(s.binding), row, *s.property));
    if (v.is_null()) return std::optional<std::int64_t>();
    // Another kind of value is the host's to return or to compute with.
    if (v.kind() != types::ValueKind::Integer)
      return error(ErrorCode::GpuAdmissionFailure, "resident DELETE continuation property is not an integer");
    return std::optional<std::int64_t>(v.as_integer());
  }

  Result<std::optional<std::int64_t>> output(const ResidentDeleteOutputSource& o, std::uint64_t position,
                                             std::optional<std::int64_t> aggregate) const {
    switch (o.kind) {
      case ResidentDeleteOutputSource::Kind::Integer: return source(o.integer, position, aggregate);
      case ResidentDeleteOutputSource::Kind::NullEntity: return std::optional<std::int64_t>();
      case ResidentDeleteOutputSource::Kind::RelationshipType: break;
    }
    if (o.binding.kind != ResidentEntityBinding::Kind::Relationship)
      return error(ErrorCode::CorruptStorage, "CPU resident DELETE relationship-type source is not a relationship");
    const std::uint32_t row = QV_TRY(row_at(*QV_TRY(column_of(rows, o.binding)), position));
    if (row == kResidentNullRow) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(QV_TRY(relationship_type_of(image, row)));
  }
};

// Runs the stages over the selected rows and builds the final relation,
// appending one receipt per stage and the final relation's.
Result<ResidentDeleteFinalRelation> run_continuation(const ResidentDeleteRequest& q, const ContinuationReader& read,
                                                     std::uint64_t selected, const types::CancellationToken& cancel,
                                                     std::vector<ResidentExecutionReceipt>& receipts) {
  const ResidentDeleteContinuation& k = *q.continuation;
  using SK = ResidentDeletePostStage::Kind;
  // A count first needs no row positions (the trails of a path selection
  // are never held as rows).
  const bool counted_first = !k.stages.empty() && k.stages.front().kind == SK::Count;
  std::vector<std::uint32_t> positions(counted_first ? 0 : selected);
  for (std::uint64_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<std::uint32_t>(i);
  std::optional<std::int64_t> aggregate;
  if (cancel.is_cancelled()) return types::fail(backend_cancelled());
  for (std::size_t j = 0; j < k.stages.size(); ++j) {
    const ResidentDeletePostStage& st = k.stages[j];
    const std::uint64_t in = aggregate ? 1 : counted_first ? selected : positions.size();
    if (aggregate && st.kind != SK::Project)
      return error(ErrorCode::CorruptStorage, "CPU resident DELETE continuation entered an invalid stage state");
    switch (st.kind) {
      case SK::Project: break;
      case SK::FilterIntegerModuloEquals:
      case SK::FilterIntegerCompare: {
        std::size_t kept = 0;
        for (std::size_t p = 0; p < positions.size(); ++p) {
          if (p % kPollRows == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
          const auto v = QV_TRY(read.source(st.source, positions[p], std::nullopt));
          const bool keep =
              v && (st.kind == SK::FilterIntegerCompare ? compare_i64(*v, st.comparison, st.operand)
                                                        : resident_delete_remainder(*v, st.divisor) == st.operand);
          if (keep) positions[kept++] = positions[p];
        }
        positions.resize(kept);
        break;
      }
      case SK::Skip:
        positions.erase(positions.begin(),
                        positions.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(st.rows, in)));
        break;
      case SK::Limit:
        if (positions.size() > st.rows) positions.resize(st.rows);
        break;
      case SK::SumInteger: {
        std::int64_t sum = 0;
        for (std::uint32_t p : positions) {
          const auto v = QV_TRY(read.source(st.source, p, std::nullopt));
          // The host reports an overflowing sum in its own terms.
          if (v && __builtin_add_overflow(sum, *v, &sum))
            return error(ErrorCode::GpuAdmissionFailure, "resident DELETE SUM integer overflow");
        }
        aggregate = sum;
        break;
      }
      case SK::Count: aggregate = static_cast<std::int64_t>(in); break;
    }
    receipts.push_back(receipt(q, k.stage_obligations[j], in, aggregate ? 1 : positions.size()));
  }
  ResidentDeleteFinalRelation out;
  auto push = [&](std::optional<std::int64_t> v) {
    out.values.push_back(v.value_or(0));
    out.validity.push_back(v ? 1 : 0);
  };
  if (aggregate) {
    push(QV_TRY(read.output(k.output.source, 0, aggregate)));
  } else {
    out.values.reserve(positions.size());
    out.validity.reserve(positions.size());
    for (std::uint32_t p : positions) push(QV_TRY(read.output(k.output.source, p, std::nullopt)));
  }
  out.row_count = out.values.size();
  // More rows than the statement may return are the host's to answer.
  if (out.row_count > k.maximum_output_rows)
    return error(ErrorCode::ResultBudgetExceeded, "resident DELETE continuation exceeded its output capacity");
  receipts.push_back(receipt(q, k.final_relation_obligation, out.row_count, out.row_count));
  return out;
}

}  // namespace

Result<ResidentDeleteResult> execute_cpu_delete(const ResidentDeleteRequest& q, const ResidentReference& image,
                                                const DeviceMemoryGovernor& governor,
                                                const types::CancellationToken& cancel) {
  std::vector<ResidentMutationReadDependency> reads;
  ReadMarks marks;
  const bool start_first = start_filters_first(q);
  Relation rows;
  std::optional<TrailClaims> trails;
  if (q.variable_path_selection) {
    trails = QV_TRY(walk_trails(image, governor, q, cancel, marks));
  } else if (q.selection_is_statically_empty) {
    // The proof is checked: the pattern matched as a mandatory one finds
    // nothing, and the OPTIONAL selection is its one all-null row.
    ResidentNodePipelineRequest mandatory = q.selection;
    mandatory.initial_optional = false;
    const Relation proof =
        relation_of(QV_TRY(run_cpu_node_pipeline(image, governor, mandatory, cancel)), q.selection.hop_count());
    for (const auto* columns : {&proof.nodes, &proof.relationships})
      for (const auto& column : *columns)
        if (std::any_of(column.begin(), column.end(), [](std::uint32_t r) { return r != kResidentNullRow; }))
          return error(ErrorCode::GpuAdmissionFailure,
                       "CPU resident DELETE static-empty proof matched a fenced graph row");
    rows.nodes.assign(q.selection.hop_count() + 1, {kResidentNullRow});
    rows.relationships.assign(q.selection.hop_count(), {kResidentNullRow});
  } else if (q.selection.hop_count() > 0) {
    // Every start the pipeline selected is read, kept or not, as the host's
    // first MATCH reads it before its WHERE (and a start without hops too).
    std::vector<std::uint32_t> starts;
    const bool absent = tests_absent_hop(q);
    rows = QV_TRY(
        walk_recording_starts(image, governor, q, q.selection, start_first, cancel, marks, absent ? &starts : nullptr));
    if (absent) QV_CHECK(mark_tested_hops(image, q.selection, starts, cancel, marks));
  } else if (auto keyed = q.start_node_ids ? std::optional<std::vector<std::uint32_t>>()
                                           : QV_TRY(indexed_key_rows(image, q.selection, cancel))) {
    rows.nodes.push_back(std::move(*keyed));
  } else {
    rows = relation_of(QV_TRY(select_rows(image, governor, q, q.selection, cancel)), q.selection.hop_count());
  }
  // What the host read that the rows miss: its walks from starts or hops
  // that a WHERE or a later step's test dropped.
  for (const auto& s : q.read_selections) {
    const Relation found =
        s.hop_count() == 0 ? relation_of(QV_TRY(select_rows(image, governor, q, s, cancel)), 0)
                           : QV_TRY(walk_recording_starts(image, governor, q, s,
                                                          start_first && walks_after_start_filters(s), cancel, marks));
    QV_CHECK(aligned(found));
    if (optional_walk_after_hops(q) && s.hop_count() == q.selection.hop_count()) {
      // The optional hop walked from the rows of the hops before it that
      // the filters over them keep.
      marks.mark_walked(found, QV_TRY(rows_before_walk(image, q, found, cancel)));
    } else {
      marks.mark_rows(found);
    }
  }
  const std::uint64_t n = trails ? trails->walked : rows.rows();
  QV_CHECK(aligned(rows));
  if (optional_walk_after_hops(q) && QV_TRY(rewalks_a_hop(image, q.selection, rows, cancel)))
    return error(ErrorCode::GpuAdmissionFailure,
                 "resident DELETE optional hop may walk a relationship of its rows again");
  std::vector<ResidentExecutionReceipt> receipts;
  receipts.reserve(q.obligations().size());
  receipts.push_back(receipt(q, q.selection_obligation, n, n));

  // The trails are not rows to filter: the walk judged each one.
  std::vector<std::uint32_t> kept(trails ? 0 : n);
  for (std::uint32_t i = 0; i < kept.size(); ++i) kept[i] = i;
  // The rows whose optional hop the host walked, for such a selection.
  const bool walk_after_hops = optional_walk_after_hops(q);
  std::optional<std::vector<std::uint32_t>> walked;
  for (std::size_t k = 0; trails && k < q.selection_filters.size(); ++k)
    receipts.push_back(
        receipt(q, q.selection_filters[k].obligation, trails->filtered[k].first, trails->filtered[k].second));
  for (const auto& f : trails ? std::span<const ResidentDeleteSelectionFilter>()
                              : std::span<const ResidentDeleteSelectionFilter>(q.selection_filters)) {
    if (walk_after_hops && !walked &&
        (binds_walk(f.binding, q.selection.hop_count()) ||
         (f.other && binds_walk(f.other->binding, q.selection.hop_count()))))
      walked = kept;
    // The start's filters ran before the hops: every row's start passed.
    if (start_first && binds_start(f.binding) && !f.other) {
      receipts.push_back(receipt(q, f.obligation, kept.size(), kept.size()));
      continue;
    }
    const std::size_t before = kept.size();
    QV_CHECK(keep_filtered(image, f, rows, kept, cancel));
    receipts.push_back(receipt(q, f.obligation, before, kept.size()));
  }
  const std::uint64_t selected = trails ? trails->rows : kept.size();
  if (walk_after_hops && !walked) walked = kept;

  // The read set: every entity the selection matched, before the filters
  // judged it, as the host's MATCH records them before its WHERE (the hops
  // of the starts a WHERE before them kept, with every start), and what
  // the read selections found.
  for (const auto& r : reads) marks.mark(r.kind, r.row);
  if (walked) {
    marks.mark_walked(rows, *walked);
  } else {
    marks.mark_rows(rows);
  }
  reads = marks.ordered();
  if (reads.size() > q.maximum_read_dependencies)
    return error(ErrorCode::ResultBudgetExceeded, "resident DELETE read dependencies exceeded their admitted capacity");
  QV_CHECK(stamp_read_dependencies(image, reads));
  receipts.push_back(receipt(q, q.read_dependency_obligation, reads.size(), reads.size()));

  // The rows the DELETE passes on, in selection order.
  if (!trails && selected != n) {
    for (auto* columns : {&rows.nodes, &rows.relationships})
      for (auto& column : *columns) {
        for (std::uint64_t i = 0; i < selected; ++i) column[i] = column[kept[i]];
        column.resize(selected);
      }
  }

  // Targets, row-major; the first claim of an entity stays.
  std::vector<const std::vector<std::uint32_t>*> targets;
  if (!trails)
    for (const auto& c : q.commands) targets.push_back(QV_TRY(column_of(rows, c.target)));
  std::vector<std::uint64_t> attempts(q.commands.size(), 0);
  std::vector<ResidentDeleteIntent> intents;
  std::vector<NodeTarget> nodes;
  if (trails) {
    // Every trail has both ends: each command attempts every row.
    attempts.assign(q.commands.size(), selected);
    nodes = std::move(trails->nodes);
    for (NodeTarget& node : nodes) {
      auto target = QV_TRY(image.mutation_target_id(0, node.row));
      if (!target || target->first != types::EntityKind::Node)
        return error(ErrorCode::CorruptStorage, "resident DELETE trail endpoint is not a node");
      node.id = target->second;
      intents.push_back(
          {node.source_row, node.command, types::EntityKind::Node, node.id, ResidentDeleteIntentOrigin::Explicit});
    }
    for (const NodeTarget& relationship : trails->relationships) {
      auto target = QV_TRY(image.mutation_target_id(kRelationshipSide, relationship.row));
      if (!target || target->first != types::EntityKind::Relationship)
        return error(ErrorCode::CorruptStorage, "resident DELETE trail relationship is not a relationship");
      intents.push_back({relationship.source_row, relationship.command, types::EntityKind::Relationship, target->second,
                         ResidentDeleteIntentOrigin::Explicit});
    }
  }
  // Per row the commands that apply to it, in command order: those of
  // every row, and those of its ordinal (a window of rows may give one
  // command per row it keeps).
  std::vector<std::size_t> every_row;
  std::vector<std::pair<std::uint64_t, std::size_t>> by_ordinal;
  for (std::size_t c = 0; c < q.commands.size(); ++c) {
    const ResidentDeleteTargetSelector& selector = q.commands[c].selector;
    if (selector.kind == ResidentDeleteTargetSelector::Kind::CollectedOrdinal)
      by_ordinal.emplace_back(selector.index, c);
    else every_row.push_back(c);
  }
  std::sort(by_ordinal.begin(), by_ordinal.end());
  std::size_t next_ordinal = 0;
  std::vector<std::size_t> row_commands;
  for (std::uint64_t i = 0; i < (trails ? 0 : selected); ++i) {
    if (i % kPollRows == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
    if (i > UINT32_MAX) return error(ErrorCode::ResultBudgetExceeded, "resident DELETE source row exceeds u32");
    row_commands = every_row;
    for (; next_ordinal < by_ordinal.size() && by_ordinal[next_ordinal].first <= i; ++next_ordinal)
      if (by_ordinal[next_ordinal].first == i) row_commands.push_back(by_ordinal[next_ordinal].second);
    if (row_commands.size() > every_row.size()) std::sort(row_commands.begin(), row_commands.end());
    for (const std::size_t c : row_commands) {
      const std::uint32_t row = (*targets[c])[i];
      auto target = QV_TRY(image.mutation_target_id(side_of(q.commands[c].target), row));
      if (!target) continue;
      ++attempts[c];
      const auto source = static_cast<std::uint32_t>(i);
      const auto command = static_cast<std::uint16_t>(c);
      intents.push_back({source, command, target->first, target->second, ResidentDeleteIntentOrigin::Explicit});
      if (target->first == types::EntityKind::Node) nodes.push_back({target->second, row, source, command});
    }
  }
  auto first_claims = [](auto& list, auto before, auto same) {
    std::stable_sort(list.begin(), list.end(), before);
    list.erase(std::unique(list.begin(), list.end(), same), list.end());
  };
  first_claims(intents, intent_before, same_target);
  first_claims(
      nodes, [](const NodeTarget& a, const NodeTarget& b) { return a.id < b.id; },
      [](const NodeTarget& a, const NodeTarget& b) { return a.id == b.id; });

  // Explicitly deleted relationships lead the sorted intents.
  const auto relationship_end = std::find_if(intents.begin(), intents.end(), [](const ResidentDeleteIntent& x) {
    return x.target_kind != types::EntityKind::Relationship;
  });
  std::vector<std::uint64_t> explicit_relationships;
  for (auto it = intents.begin(); it != relationship_end; ++it) explicit_relationships.push_back(it->target_id);
  std::vector<ResidentDeleteIntent> detached;
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    if (k % kPollRows == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
    const NodeTarget& node = nodes[k];
    const bool detach = q.commands[node.command].detach;
    const auto incident = QV_TRY(image.active_incident_delete_edges(node.row));
    for (const auto& [edge, edge_row] : incident) {
      if (detach) {
        detached.push_back({node.source_row, node.command, types::EntityKind::Relationship, edge.value,
                            ResidentDeleteIntentOrigin::DetachIncident});
      } else if (!std::binary_search(explicit_relationships.begin(), explicit_relationships.end(), edge.value)) {
        return error(ErrorCode::QueryType, "DeleteConnectedNode: node still has relationships");
      }
    }
  }
  if (!detached.empty()) {
    // Explicit claims first, then the nodes' in ascending node id order, so
    // that a shared relationship keeps its earliest claim.
    intents.insert(intents.end(), detached.begin(), detached.end());
    first_claims(intents, intent_before, same_target);
  }
  if (intents.size() > q.maximum_delete_intents)
    return error(ErrorCode::ResultBudgetExceeded, "resident DELETE intents exceeded their admitted capacity");

  if (!q.counted_entities.empty()) {
    // A count after the DELETE reads its entity on every row: the host
    // fails on one the DELETE removed (the intents are sorted by kind, then
    // id, and list each entity once).
    if (trails) return error(ErrorCode::CorruptStorage, "resident DELETE trail rows cannot be counted by entity");
    for (const ResidentEntityBinding& b : q.counted_entities) {
      const std::vector<std::uint32_t>& column = *QV_TRY(column_of(rows, b));
      for (std::uint64_t i = 0; i < selected; ++i) {
        if (i % kPollRows == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
        const auto target = QV_TRY(image.mutation_target_id(side_of(b), QV_TRY(row_at(column, i))));
        if (!target) continue;
        const ResidentDeleteIntent key{0, 0, target->first, target->second, ResidentDeleteIntentOrigin::Explicit};
        if (std::binary_search(intents.begin(), intents.end(), key, intent_before))
          return error(ErrorCode::QueryType, target->first == types::EntityKind::Node
                                                 ? "DeletedEntityAccess: node was deleted in this query"
                                                 : "DeletedEntityAccess: relationship was deleted in this query");
      }
    }
  }

  std::vector<std::uint64_t> effects(q.commands.size(), 0);
  for (const auto& intent : intents) ++effects[intent.command];
  for (std::size_t c = 0; c < q.commands.size(); ++c) {
    receipts.push_back(receipt(q, q.commands[c].rhs_obligation, selected, attempts[c]));
    receipts.push_back(receipt(q, q.commands[c].effect_obligation, attempts[c], effects[c]));
  }
  std::optional<ResidentDeleteFinalRelation> final_relation;
  if (q.continuation)
    final_relation = QV_TRY(run_continuation(q, ContinuationReader{image, rows}, selected, cancel, receipts));
  if (cancel.is_cancelled()) return types::fail(backend_cancelled());
  return ResidentDeleteResult::completed(q, ResidentDeviceCompletion::CpuReference, selected, std::move(attempts),
                                         std::move(intents), std::move(reads), std::move(receipts),
                                         std::move(final_relation));
}

Result<std::vector<std::optional<std::int64_t>>> cpu_delete_selected_integers(const CpuBackend& backend,
                                                                              const ResidentDeleteRequest& q,
                                                                              const ResidentDeleteIntegerSource& source,
                                                                              const types::CancellationToken& cancel) {
  if (q.variable_path_selection || q.selection_is_statically_empty || q.selection.initial_optional ||
      q.selection.correlated_optional || start_filters_first(q) ||
      source.kind != ResidentDeleteIntegerSource::Kind::Property)
    return error(ErrorCode::GpuAdmissionFailure, "resident DELETE selection has no row order to page");
  const CpuWriteImage image = QV_TRY(
      cpu_write_image(backend, q, "DELETE", cancel, [&](const ResidentReference&) { return q.scratch_bytes(); }));
  const ResidentReference& resident = *image.resident;
  const Relation rows =
      relation_of(QV_TRY(select_rows(resident, backend.governor(), q, q.selection, cancel)), q.selection.hop_count());
  QV_CHECK(aligned(rows));
  std::vector<std::uint32_t> kept(rows.rows());
  for (std::uint32_t i = 0; i < kept.size(); ++i) kept[i] = i;
  // The request's filters in turn, as the run applies them.
  for (const auto& f : q.selection_filters) QV_CHECK(keep_filtered(resident, f, rows, kept, cancel));
  const std::vector<std::uint32_t>& column = *QV_TRY(column_of(rows, source.binding));
  std::vector<std::optional<std::int64_t>> out;
  out.reserve(kept.size());
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (k % kPollRows == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
    const std::uint32_t row = column[kept[k]];
    if (!source.property || row == kResidentNullRow) {
      out.emplace_back();
      continue;
    }
    const types::ScalarValue v =
        QV_TRY(resident.mutation_property_value(side_of(source.binding), row, *source.property));
    if (v.is_null()) {
      out.emplace_back();
    } else if (v.kind() == types::ValueKind::Integer) {
      out.emplace_back(v.as_integer());
    } else {
      // The host orders other kinds among integers on its own terms.
      return error(ErrorCode::GpuAdmissionFailure, "resident DELETE ordering value is not an integer");
    }
  }
  if (cancel.is_cancelled()) return types::fail(backend_cancelled());
  return out;
}

Result<std::vector<std::uint64_t>> cpu_delete_selected_node_ids(const CpuBackend& backend,
                                                                const ResidentDeleteRequest& q,
                                                                const types::CancellationToken& cancel) {
  if (q.variable_path_selection || q.selection_is_statically_empty || q.selection.initial_optional ||
      q.selection.correlated_optional || q.selection.hop_count() != 0)
    return error(ErrorCode::GpuAdmissionFailure, "resident DELETE selection has no node order to page");
  const CpuWriteImage image = QV_TRY(
      cpu_write_image(backend, q, "DELETE", cancel, [&](const ResidentReference&) { return q.scratch_bytes(); }));
  const ResidentReference& resident = *image.resident;
  const Relation rows = relation_of(QV_TRY(select_rows(resident, backend.governor(), q, q.selection, cancel)), 0);
  QV_CHECK(aligned(rows));
  std::vector<std::uint32_t> kept(rows.rows());
  for (std::uint32_t i = 0; i < kept.size(); ++i) kept[i] = i;
  for (const auto& f : q.selection_filters) QV_CHECK(keep_filtered(resident, f, rows, kept, cancel));
  std::vector<std::uint64_t> out;
  out.reserve(kept.size());
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (k % kPollRows == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
    const auto target = QV_TRY(resident.mutation_target_id(0, rows.nodes.front()[kept[k]]));
    if (!target || target->first != types::EntityKind::Node)
      return error(ErrorCode::CorruptStorage, "resident DELETE selected node has no identity");
    out.push_back(target->second);
  }
  if (cancel.is_cancelled()) return types::fail(backend_cancelled());
  return out;
}

Result<ResidentDeleteResult> execute_cpu_delete_pipeline(const CpuBackend& backend, const ResidentDeleteRequest& q,
                                                         const types::CancellationToken& cancel) {
  const CpuWriteImage image = QV_TRY(
      cpu_write_image(backend, q, "DELETE", cancel, [&](const ResidentReference&) { return q.scratch_bytes(); }));
  return execute_cpu_delete(q, *image.resident, backend.governor(), cancel);
}

}  // namespace qv::execution

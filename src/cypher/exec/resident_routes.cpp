#include "cypher/exec/resident_routes.h"

#include <algorithm>
#include <span>

#include "cypher/exec/evaluator.h"

namespace qv::cypher::exec {
namespace {

using execution::CompareOp;
using types::ErrorCode;
using types::Result;
using types::ValueKind;

struct Comparison {
  types::PropertyId property;
  CompareOp op;
  std::int64_t constant;
};

std::optional<CompareOp> compare_op(BinaryOperator op) noexcept {
  switch (op) {
    case BinaryOperator::Equal: return CompareOp::Eq;
    case BinaryOperator::NotEqual: return CompareOp::NotEq;
    case BinaryOperator::Less: return CompareOp::Less;
    case BinaryOperator::LessOrEqual: return CompareOp::LessOrEqual;
    case BinaryOperator::Greater: return CompareOp::Greater;
    case BinaryOperator::GreaterOrEqual: return CompareOp::GreaterOrEqual;
    default: return std::nullopt;
  }
}

// The integer a value expression gives for the row; none for any other value
// or an evaluation error (the node test evaluates it again and reports it).
std::optional<std::int64_t> integer_of(const Expression& e, const Row& row, const EvalEnv& env) {
  auto v = evaluate_with_temporal(e, row, env);
  if (!v) return std::nullopt;
  const types::ScalarValue* s = v->as_scalar();
  if (!s || s->kind() != ValueKind::Integer) return std::nullopt;
  return s->as_integer();
}

// The one comparison pushed down: the access path's integer comparison, else
// the first pattern property that evaluates to an integer, as an equality.
std::optional<Comparison> pushed_comparison(const Row& row, const NodePattern& node, const ScanAccessPath& access,
                                            const GraphReadView& view, const EvalEnv& env) {
  if (const auto* scan = access.get<access::PropertyComparisonScan>()) {
    auto id = view.property(scan->property);
    auto op = compare_op(scan->operator_);
    if (id && op) {
      if (auto constant = integer_of(scan->value, row, env)) return Comparison{*id, *op, *constant};
    }
  }
  for (const auto& [key, value] : node.properties) {
    auto id = view.property(key);
    if (!id) continue;
    if (auto constant = integer_of(value, row, env)) return Comparison{*id, CompareOp::Eq, *constant};
  }
  return std::nullopt;
}

}  // namespace

const execution::ExecutionBackend* resident_read_backend(const ExecutionState& state, const ExecutionContext& context) {
  const execution::ExecutionBackend* backend =
      state.overlay_backend ? state.overlay_backend.get() : (state.backend_allowed ? context.backend : nullptr);
  if (!backend) return nullptr;
  const auto bookmark = backend->resident_bookmark(context.project_id);
  if (!bookmark || !(*bookmark == context.expected_bookmark)) return nullptr;
  const auto revision = backend->resident_graph_revision(context.project_id);
  if (!revision || *revision != state.view().revision()) return nullptr;
  return backend;
}

std::optional<std::uint64_t> start_scan_bound(const ExecutionState& state) noexcept {
  if (state.direct_node_scan_limit == UINT64_MAX) return std::nullopt;
  return state.direct_node_scan_limit;
}

Result<void> bounded_start_rows(const GraphReadView& view, std::span<const types::LabelId> labels,
                                types::LayerMask layers, std::uint64_t bound, const ExecutionContext& context,
                                std::vector<std::uint32_t>& out) {
  out.clear();
  if (view.graph().node_ids_ascend()) {
    // The rows hold their ids ascending (and a statement's own nodes come
    // after them, with larger ids): the first rows are the first nodes.
    auto scan = view.scan_node_denses_bounded(labels, layers, bound);
    std::size_t polled = 0;
    while (auto d = scan.next()) {
      if (++polled % 1024 == 0) QV_CHECK(types::check_execution(context));
      out.push_back(*d);
    }
    return {};
  }
  // Rows out of id order: the smallest ids of the whole scan, kept in a
  // max-heap of `bound` at most.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> kept;
  if (bound == 0) return {};
  auto scan = view.scan_node_denses_bounded(labels, layers, UINT64_MAX);
  std::size_t polled = 0;
  while (auto d = scan.next()) {
    if (++polled % 1024 == 0) QV_CHECK(types::check_execution(context));
    const std::uint64_t id = view.node_dense(*d)->id().value;
    if (kept.size() < bound) {
      kept.emplace_back(id, *d);
      std::push_heap(kept.begin(), kept.end());
    } else if (id < kept.front().first) {
      std::pop_heap(kept.begin(), kept.end());
      kept.back() = {id, *d};
      std::push_heap(kept.begin(), kept.end());
    }
  }
  std::sort_heap(kept.begin(), kept.end());
  out.reserve(kept.size());
  for (const auto& [id, d] : kept) out.push_back(d);
  return {};
}

Result<std::optional<std::vector<std::uint32_t>>> resident_start_rows(
    const Row& row, const NodePattern& node, const ScanAccessPath& access, std::optional<types::LabelId> scan_label,
    std::span<const types::LabelId> labels, ExecutionState& state, const ExecutionContext& context) {
  using Rows = std::optional<std::vector<std::uint32_t>>;
  const execution::ExecutionBackend* backend = resident_read_backend(state, context);
  if (!backend) return Rows();
  const GraphReadView& view = state.view();
  std::vector<std::uint32_t> rows;
  if (auto bound = start_scan_bound(state)) {
    // A few rows are wanted: reading them from the view costs what they
    // cost, a resident scan would list every node of the label first.
    QV_CHECK(bounded_start_rows(view, labels, state.layers, *bound, context, rows));
  } else {
    rows = QV_TRY(backend->scan_nodes(context.project_id, scan_label, state.layers, context.cancellation));
  }
  const EvalEnv env = EvalEnv::of(state, context);
  const std::optional<Comparison> cmp = pushed_comparison(row, node, access, view, env);
  // The backend compares integers only: its answer is exact only while every
  // stored value of the property is an integer (a float equal to the constant
  // would be missed), so a property the store does not hold in an integer
  // column is tested on the host alone.
  if (!cmp || view.graph().node_property_kind(cmp->property) != graph::ColumnKind::Integer)
    return Rows(std::move(rows));
  auto filtered =
      backend->filter_node_i64(context.project_id, cmp->property, cmp->op, cmp->constant, context.cancellation);
  if (!filtered) {
    // A column the backend does not hold as integers: no narrowing.
    if (filtered.error().code() == ErrorCode::QueryType) return Rows(std::move(rows));
    return std::unexpected(std::move(filtered).error());
  }
  // Nodes the statement or its transaction wrote may hold any value; they
  // stay for the node test to decide.
  std::vector<std::uint32_t> keep = std::move(*filtered);
  for (const auto& [dense, _] : view.nodes()) keep.push_back(dense);
  std::sort(keep.begin(), keep.end());
  keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
  std::erase_if(rows, [&](std::uint32_t r) { return !std::binary_search(keep.begin(), keep.end(), r); });
  return Rows(std::move(rows));
}

Result<void> resident_expand(const execution::ExecutionBackend& backend, std::uint32_t node, bool outgoing,
                             const ExecutionState& state, const ExecutionContext& context,
                             std::vector<std::pair<std::uint32_t, std::uint32_t>>& out) {
  const std::span<const std::uint32_t> source(&node, 1);
  const std::vector<execution::ResidentTriple> triples =
      outgoing ? QV_TRY(backend.expand_project_out(context.project_id, source, context.cancellation))
               : QV_TRY(backend.expand_project_in(context.project_id, source, context.cancellation));
  const GraphReadView& view = state.view();
  for (const execution::ResidentTriple& t : triples) {
    const std::uint32_t other = outgoing ? t.target : t.source;
    // The backend applies no liveness or layer test: what the statement
    // deleted, or keeps out of its layers, is dropped here.
    auto e = view.edge_dense(t.relationship);
    if (!e || !state.layers.contains(e->layer())) continue;
    auto n = view.node_dense(other);
    if (!n || !state.layers.contains(n->layer())) continue;
    out.emplace_back(t.relationship, other);
  }
  return {};
}

Result<std::optional<std::vector<std::uint32_t>>> resident_intersect(std::vector<std::vector<std::uint32_t>>& sets,
                                                                     const ExecutionState& state,
                                                                     const ExecutionContext& context) {
  using Rows = std::optional<std::vector<std::uint32_t>>;
  const execution::ExecutionBackend* backend = resident_read_backend(state, context);
  if (!backend) return Rows();
  execution::ResidentMultiwayIntersectionRequest request;
  request.sets = std::move(sets);
  request.project = context.project_id;
  request.row_budget = context.row_budget;
  return Rows(QV_TRY(backend->intersect_sorted_node_sets(request, context.cancellation)));
}

}  // namespace qv::cypher::exec

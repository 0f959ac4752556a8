#include "cypher/resident/pattern_count_plan.h"

#include <algorithm>

#include "cypher/resident/compiler_helpers.h"
#include "cypher/resident/pattern_predicate_plan.h"
#include "cypher/resident/pipeline_plan.h"
#include "cypher/view/graph_read_view.h"
#include "execution/backend/resident_pattern.h"
#include "execution/row/binding.h"
#include "execution/row/row.h"
#include "types/ascii.h"

namespace qv::cypher::resident {
namespace {

using execution::ResidentObligationKind;
using execution::ResidentObligationScope;
using types::ErrorCode;

enum class CountForm : std::uint8_t { Size, NonZero, Total };

struct CountShape {
  std::vector<std::string> types;
  Direction direction = Direction::Outgoing;
};

// `count([p = (start)-[:R]->() | p])` (Total): the number of start nodes,
// each of whose lists is one value however many paths it holds.
std::optional<CountShape> total_shape(const Expression& e, const std::string& start) {
  const auto* f = e.get<expr::Function>();
  if (!f || f->distinct || f->name.size() != 1 || !types::ascii_iequals(f->name[0], "count") ||
      f->arguments.size() != 1)
    return std::nullopt;
  const auto parts = Expression::pattern_comprehension_parts(f->arguments[0]);
  if (!parts || parts->where || !parts->projection) return std::nullopt;
  const Pattern& p = parts->pattern;
  const auto* v = parts->projection->get<expr::Variable>();
  if (!p.variable || !v || v->name != *p.variable || p.selector.kind != PathSelector::Kind::All ||
      p.mode != PathMode::DifferentRelationships || p.steps.size() != 1 ||
      p.start.variable != std::optional<std::string>(start) || !bare_node_pattern(p.start))
    return std::nullopt;
  const PatternStep& step = p.steps[0];
  const RelationshipPattern& r = step.relationship;
  if (r.variable || !r.properties.empty() || r.variable_length || r.min_hops || r.max_hops ||
      r.direction != Direction::Outgoing || r.types.size() != 1 || step.node.variable || !bare_node_pattern(step.node))
    return std::nullopt;
  return CountShape{r.types, r.direction};
}

// `size([(start)-[:R]->() | 1])` (Size) or `size([(start)--() | 1]) > 0`
// (NonZero): one step, no WHERE, nothing named but the start.
std::optional<CountShape> count_shape(const Expression& e, const std::string& start, CountForm form) {
  if (form == CountForm::Total) return total_shape(e, start);
  const Expression* size_call = &e;
  if (form == CountForm::NonZero) {
    const auto* b = e.get<expr::Binary>();
    if (!b || b->operation != BinaryOperator::Greater || !b->left || !b->right) return std::nullopt;
    const auto* zero = b->right->get<expr::Literal>();
    if (!zero || zero->value.kind() != LiteralValue::Kind::Integer || zero->value.as_int() != 0) return std::nullopt;
    size_call = &*b->left;
  }
  const auto* f = size_call->get<expr::Function>();
  if (!f || f->distinct || f->name.size() != 1 || !types::ascii_iequals(f->name[0], "size") || f->arguments.size() != 1)
    return std::nullopt;
  const auto parts = Expression::pattern_comprehension_parts(f->arguments[0]);
  if (!parts || parts->where || !parts->projection) return std::nullopt;
  const auto* one = parts->projection->get<expr::Literal>();
  if (!one || one->value.kind() != LiteralValue::Kind::Integer || one->value.as_int() != 1) return std::nullopt;
  const Pattern& p = parts->pattern;
  if (p.variable || p.selector.kind != PathSelector::Kind::All || p.mode != PathMode::DifferentRelationships ||
      p.steps.size() != 1 || p.start.variable != std::optional<std::string>(start) || !bare_node_pattern(p.start))
    return std::nullopt;
  const PatternStep& step = p.steps[0];
  const RelationshipPattern& r = step.relationship;
  if (r.variable || !r.properties.empty() || r.variable_length || r.min_hops || r.max_hops) return std::nullopt;
  if (step.node.variable || !bare_node_pattern(step.node)) return std::nullopt;
  if (form == CountForm::Size && r.direction != Direction::Outgoing) return std::nullopt;
  if (form == CountForm::NonZero && (r.direction != Direction::Undirected || !r.types.empty())) return std::nullopt;
  return CountShape{r.types, r.direction};
}

struct CompiledPatternCount {
  execution::ResidentPatternCountRequest request;
  std::string node_column;   // empty: the count alone
  std::string value_column;  // the count, or whether it is above zero
  bool total = false;        // one row: the number of start nodes
};

types::Result<std::optional<CompiledPatternCount>> compile_plan(const PhysicalPlan& plan, const ResidentInputs& in) {
  using Out = std::optional<CompiledPatternCount>;
  const auto read = plain_read_operators(plan);
  if (!read) return Out();
  const auto& ops = *read;
  if (ops.size() != 2) return Out();
  const auto* m = ops[0]->get<op::Match>();
  if (!m || m->optional) return Out();
  const Pattern& pattern = m->pattern;
  const NodePattern& start = pattern.start;
  if (pattern.variable || pattern.selector.kind != PathSelector::Kind::All ||
      pattern.mode != PathMode::DifferentRelationships || !pattern.steps.empty() || !start.variable ||
      start.labels.size() != 1 || !start.properties.empty() || start.property_predicate_present)
    return Out();
  const auto* scan = m->access_path.get<access::LabelScan>();
  if (!scan || scan->label != start.labels[0]) return Out();
  const auto* project = ops[1]->get<op::Project>();
  if (!project || project->projection.distinct || project->extends_scope) return Out();
  const auto& items = project->projection.items;
  CompiledPatternCount out;
  std::optional<CountShape> shape;
  if (items.size() == 1) {
    shape = count_shape(items[0].expression, *start.variable, CountForm::Size);
    if (!shape) {
      shape = count_shape(items[0].expression, *start.variable, CountForm::Total);
      out.total = shape.has_value();
    }
    out.value_column = items[0].column_name();
  } else if (items.size() == 2) {
    const auto* v = items[0].expression.get<expr::Variable>();
    if (!v || v->name != *start.variable) return Out();
    shape = count_shape(items[1].expression, *start.variable, CountForm::NonZero);
    out.node_column = items[0].column_name();
    out.value_column = items[1].column_name();
    // Two columns of one name: the host's rows hold one binding.
    if (out.node_column == out.value_column) return Out();
  }
  if (!shape) return Out();
  const std::uint64_t nodes = in.graph->node_rows();
  const std::uint64_t relationships = in.graph->edge_rows();
  if (nodes >= (std::uint64_t{1} << 32) || relationships >= (std::uint64_t{1} << 32))
    return types::fail(ErrorCode::GpuAdmissionFailure,
                       "resident pattern count exceeds physical resident-row addressing");
  auto& r = out.request;
  if (const auto label = in.names->label_id(start.labels[0])) {
    r.start_labels.labels = {*label};
  } else {
    r.start_labels.kind = execution::ResidentPatternCountStartLabels::Kind::MissingLabel;
  }
  r.relationship_types = resident_pattern_type_filter(shape->types, *in.names);
  r.direction = resident_pattern_direction(shape->direction);
  r.scan_obligation = {1, ResidentObligationKind::PatternScan,
                       ResidentObligationScope::of(ResidentObligationScope::Kind::PatternScan)};
  r.traversal_obligation = {2, ResidentObligationKind::PatternTraversal,
                            ResidentObligationScope::of(ResidentObligationScope::Kind::PatternLeaf, 0)};
  r.final_obligation = {3, ResidentObligationKind::PatternFilter,
                        ResidentObligationScope::of(ResidentObligationScope::Kind::PatternFinal)};
  r.project = in.project;
  r.bookmark = in.expected_bookmark;
  r.graph_revision = in.graph->revision();
  r.layout_version = in.graph->layout_version();
  r.node_slot_count = nodes;
  r.relationship_count = relationships;
  r.execution = fresh_execution_id();
  // The total publishes one row, whatever the number of start nodes.
  r.output_capacity = out.total ? nodes : std::min(nodes, in.row_budget);
  r.layer_mask = plan.visible_layers.bits;
  QV_CHECK(r.validate());
  return Out(std::move(out));
}

}  // namespace

types::Result<std::optional<ResidentReadOutput>> run_pattern_count_plan(const PhysicalPlan& plan,
                                                                        const ResidentInputs& in,
                                                                        const execution::ResultSink* sink) {
  using Out = std::optional<ResidentReadOutput>;
  auto count = QV_TRY(compile_pattern_plan(in, [&] { return compile_plan(plan, in); }));
  if (!count) return Out();
  const auto& request = count->request;
  const auto ran = QV_TRY(run_pattern_request<execution::ResidentPatternCountResult>(
      in, request, &execution::ExecutionBackend::execute_pattern_count));
  if (!ran) return Out();
  const auto& result = *ran;
  GraphReadView view(*in.graph);
  const bool with_node = !count->node_column.empty();
  const execution::Row base;
  execution::RowMaker maker(base, with_node ? 2 : 1);
  std::vector<execution::Row> rows;
  rows.reserve(result.rows.size());
  const auto label = request.start_labels.labels.empty() ? std::optional<types::LabelId>()
                                                         : std::optional(request.start_labels.labels[0]);
  for (std::size_t i = 0; i < result.rows.size(); ++i) {
    if (i % 4096 == 0) QV_CHECK(types::check_execution(*in.execution));
    const std::uint32_t n = result.rows[i];
    const auto node = view.node_dense(n);
    if (!node || !label)
      return types::fail(ErrorCode::CorruptStorage, "resident pattern count selected a missing or deleted `{}` node",
                         plan.operators.front().get<op::Match>()->pattern.start.variable.value_or(""));
    if (!plan.visible_layers.contains(node->layer()) || !node->has_label(*label))
      return types::fail(ErrorCode::CorruptStorage,
                         "resident pattern count selected a node outside its labelled visible domain");
    if (count->total) continue;
    execution::Row row = maker.make();
    if (with_node) {
      row.insert(count->node_column, execution::BindingValue::node(n));
      row.insert(count->value_column,
                 execution::BindingValue(execution::ResultValue(types::ScalarValue::boolean(result.counts[i] != 0))));
    } else {
      row.insert(count->value_column, execution::BindingValue(execution::ResultValue(
                                          types::ScalarValue::integer(static_cast<std::int64_t>(result.counts[i])))));
    }
    rows.push_back(std::move(row));
  }
  if (count->total) {
    execution::Row row = maker.make();
    row.insert(count->value_column, execution::BindingValue(execution::ResultValue(
                                        types::ScalarValue::integer(static_cast<std::int64_t>(result.rows.size())))));
    rows.push_back(std::move(row));
  }
  std::vector<std::string> names;
  if (with_node) names.push_back(count->node_column);
  names.push_back(count->value_column);
  return Out(QV_TRY(publish_resident_rows(plan, in, sink, view, rows, names, ResidentFamily::PatternCount)));
}

}  // namespace qv::cypher::resident

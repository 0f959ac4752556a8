#include "cypher/resident/pattern_comprehension_plan.h"

#include <algorithm>
#include <map>

#include "cypher/resident/compiler_helpers.h"
#include "cypher/resident/pipeline_plan.h"
#include "cypher/resident/variable_path_compile.h"
#include "cypher/resident/variable_path_plan.h"
#include "cypher/view/graph_read_view.h"
#include "execution/row/binding.h"
#include "execution/row/row.h"

namespace qv::cypher::resident {
namespace {

using execution::BindingValue;
using execution::ResultValue;
using types::ErrorCode;
using Publication = execution::ResidentVariablePathPublicationRow;
using Item = PatternComprehensionItem;

const std::string* property_base(const Expression& e, const std::string** key) {
  const auto* p = e.get<expr::Property>();
  const auto* v = p && p->base ? p->base->get<expr::Variable>() : nullptr;
  if (!v) return nullptr;
  *key = &p->key;
  return &v->name;
}

// One list element: the path, or the property of its end node or of its
// one relationship (null where the entity has no such property).
types::Result<BindingValue> render_item(const Item& item, const execution::ResidentVariablePath& path,
                                        const GraphReadView& view, execution::ValueMaker& values) {
  if (item.kind == Item::Kind::Path) return BindingValue::path(path.nodes, path.relationships);
  std::optional<types::ScalarValue> stored;
  if (item.kind == Item::Kind::TargetNodeProperty) {
    if (path.nodes.empty())
      return types::fail(ErrorCode::CorruptStorage, "validated one-hop pattern comprehension omitted its endpoint");
    const auto node = view.node_dense(path.nodes.back());
    if (!node)
      return types::fail(ErrorCode::CorruptStorage, "validated pattern comprehension selected a deleted endpoint");
    if (item.property) stored = node->property(*item.property);
  } else {
    if (path.relationships.size() != 1)
      return types::fail(ErrorCode::CorruptStorage,
                         "validated fixed-hop pattern comprehension published a non-singleton relationship trail");
    const auto edge = view.edge_dense(path.relationships[0]);
    if (!edge)
      return types::fail(ErrorCode::CorruptStorage, "validated pattern comprehension selected a deleted relationship");
    if (item.property) stored = edge->property(*item.property);
  }
  if (!stored) return BindingValue(ResultValue());
  return values.make(QV_TRY(ResultValue::from_property(std::move(*stored))));
}

struct CompiledPatternComprehension {
  execution::ResidentVariablePathRequest request;
  std::string column;
  Item item;
};

types::Result<std::optional<CompiledPatternComprehension>> compile_plan(const PhysicalPlan& plan,
                                                                        const ResidentInputs& in) {
  using Out = std::optional<CompiledPatternComprehension>;
  const auto read = plain_read_operators(plan);
  if (!read) return Out();
  const auto& ops = *read;
  if (ops.size() != 2) return Out();
  const auto* m = ops[0]->get<op::Match>();
  const auto* project = ops[1]->get<op::Project>();
  if (!m || !project || m->optional || !plain_named_node_source(m->pattern) ||
      !access_follows_pattern(m->access_path, m->pattern.start))
    return Out();
  if (project->projection.distinct || project->extends_scope || project->projection.items.size() != 1) return Out();
  const ProjectionItem& projected = project->projection.items[0];
  const auto parts = Expression::pattern_comprehension_parts(projected.expression);
  if (!parts || parts->where || !parts->projection) return Out();
  const auto item = compile_pattern_comprehension_item(parts->pattern, *parts->projection, *in.names);
  if (!item || parts->pattern.start.variable != m->pattern.start.variable) return Out();
  // One parent a matched node; each publishes its paths or one null row.
  std::uint64_t capacity = 0;
  if (__builtin_add_overflow(in.graph->node_rows(), in.graph->edge_rows(), &capacity))
    return types::fail(ErrorCode::GpuAdmissionFailure, "pattern-comprehension publication capacity overflowed");
  // The source's label becomes the start scan's: one source, bound by name.
  Pattern source = parts->pattern;
  source.start.labels = m->pattern.start.labels;
  VariablePathCompileInputs inputs;
  inputs.project = in.project;
  inputs.expected_bookmark = in.expected_bookmark;
  inputs.catalog = in.names;
  inputs.graph = in.graph;
  inputs.parameters = in.parameters;
  inputs.capacity = capacity;
  inputs.backend = [] { return static_cast<const execution::ExecutionBackend*>(nullptr); };
  inputs.cancel = &in.execution->cancellation;
  auto request = QV_TRY(compile_request_from_sources(plan, inputs, {}, source, false, fresh_execution_id()));
  if (!request || !request->multiplicity_scans.empty() || request->bound_terminal_scan) return Out();
  request->optional = true;
  request->maximum_frontier_paths = std::max<std::uint64_t>(capacity, 1);
  request->maximum_output_rows = capacity;
  QV_CHECK(request->validate());
  return Out(CompiledPatternComprehension{std::move(*request), projected.column_name(), *item});
}

}  // namespace

bool plain_named_node_source(const Pattern& p) {
  return !p.variable && p.selector.kind == PathSelector::Kind::All && p.mode == PathMode::DifferentRelationships &&
         p.steps.empty() && p.start.variable && p.start.labels.size() <= 1 && p.start.properties.empty() &&
         !p.start.property_predicate_present;
}

std::optional<PatternComprehensionItem> compile_pattern_comprehension_item(const Pattern& p,
                                                                           const Expression& projection,
                                                                           const graph::NameCatalog& names) {
  if (p.steps.size() != 1 || p.selector.kind != PathSelector::Kind::All || p.mode != PathMode::DifferentRelationships ||
      !p.start.variable || !bare_node_pattern(p.start))
    return std::nullopt;
  const PatternStep& step = p.steps[0];
  const RelationshipPattern& r = step.relationship;
  if (r.direction != Direction::Outgoing || r.variable_length || r.min_hops || r.max_hops || r.types.size() > 1 ||
      !r.properties.empty() || step.node.labels.size() > 1 || !step.node.properties.empty() ||
      step.node.property_predicate_present)
    return std::nullopt;
  Item item;
  if (p.variable) {
    const auto* v = projection.get<expr::Variable>();
    if (r.variable || !v || v->name != *p.variable) return std::nullopt;
    return item;
  }
  const std::string* key = nullptr;
  const std::string* base = property_base(projection, &key);
  if (!base) return std::nullopt;
  if (!r.variable && step.node.variable && *base == *step.node.variable) {
    item.kind = Item::Kind::TargetNodeProperty;
  } else if (r.variable && !step.node.variable && *base == *r.variable) {
    item.kind = Item::Kind::RelationshipProperty;
  } else {
    return std::nullopt;
  }
  item.property = names.property_id(*key);
  return item;
}

types::Result<std::optional<ResidentReadOutput>> run_pattern_comprehension_plan(const PhysicalPlan& plan,
                                                                                const ResidentInputs& in,
                                                                                const execution::ResultSink* sink) {
  using Out = std::optional<ResidentReadOutput>;
  if (!in.backend->supports_native_variable_path()) return Out();
  auto compiled = compile_plan(plan, in);
  if (!compiled && leaves_to_host(compiled.error())) return Out();
  auto comprehension = QV_TRY(std::move(compiled));
  if (!comprehension) return Out();
  const auto& request = comprehension->request;
  QV_CHECK(types::check_execution(*in.execution));
  auto pinned = in.backend->pin_project(in.project);
  if (!pinned) {
    if (leaves_to_host(pinned.error())) return Out();
    return std::unexpected(std::move(pinned).error());
  }
  if (!(*pinned)->supports_native_variable_path() || !owns_snapshot(**pinned, in)) return Out();
  QV_CHECK(types::check_execution(*in.execution));
  auto ran = (*pinned)->execute_variable_path(request, in.execution->cancellation);
  if (!ran && leaves_to_host(ran.error())) return Out();
  auto validated = QV_TRY(execution::ResidentVariablePathResult::validate_for_publication(QV_TRY(std::move(ran)),
                                                                                          request, (*pinned)->kind()));
  QV_CHECK(types::check_execution(*in.execution));
  const std::uint64_t parents = validated.input_cardinality;
  // More rows than the budget: the host reports its own bound.
  if (parents > in.row_budget) return Out();
  std::map<std::uint32_t, std::vector<Publication>> groups;
  for (auto& row : validated.rows) groups[row.parent_row].push_back(std::move(row));
  GraphReadView view(*in.graph);
  const execution::Row base;
  execution::RowMaker maker(base, 1);
  execution::ValueMaker values;
  std::vector<execution::Row> rows;
  rows.reserve(parents);
  for (std::uint64_t p = 0; p < parents; ++p) {
    QV_CHECK(types::check_execution(*in.execution));
    if (p > UINT32_MAX)
      return types::fail(ErrorCode::CorruptStorage,
                         "validated pattern-comprehension parent exceeds the publication ABI");
    const auto group = groups.find(static_cast<std::uint32_t>(p));
    if (group == groups.end())
      return types::fail(ErrorCode::CorruptStorage,
                         "validated OPTIONAL pattern comprehension omitted a retained parent");
    auto& paths = group->second;
    // Every entity named must be live in the statement's graph, in its layers.
    for (const Publication& row : paths) {
      if (!row.path) continue;
      for (std::uint32_t n : row.path->nodes) {
        const auto node = view.node_dense(n);
        if (!node || !plan.visible_layers.contains(node->layer()))
          return types::fail(ErrorCode::CorruptStorage,
                             "validated pattern comprehension selected a node outside the statement's graph");
      }
      for (std::uint32_t e : row.path->relationships)
        if (!view.edge_dense(e))
          return types::fail(ErrorCode::CorruptStorage,
                             "validated pattern comprehension selected a deleted relationship");
    }
    // The host lists a comprehension's paths in its path order.
    order_as_host(paths, view);
    BindingValue::List list;
    list.reserve(paths.size());
    for (const Publication& row : paths)
      if (row.path) list.push_back(QV_TRY(render_item(comprehension->item, *row.path, view, values)));
    execution::Row out = maker.make();
    out.insert(comprehension->column, BindingValue(std::move(list)));
    rows.push_back(std::move(out));
  }
  return Out(QV_TRY(publish_resident_rows(plan, in, sink, view, rows, {comprehension->column},
                                          ResidentFamily::PatternComprehension)));
}

}  // namespace qv::cypher::resident

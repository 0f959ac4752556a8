#include "cypher/resident/pattern_comprehension_plan.h"

#include <algorithm>
#include <functional>
#include <map>

#include "cypher/resident/compiler_helpers.h"
#include "cypher/resident/pipeline_plan.h"
#include "cypher/resident/variable_path_compile.h"
#include "cypher/resident/variable_path_plan.h"
#include "cypher/value/equality_key.h"
#include "types/ascii.h"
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

// The bytes the host groups a list of paths by: each path's node and
// relationship ids.
std::string path_list_key(const std::vector<Publication>& paths, const GraphReadView& view) {
  ResultValue::List list;
  list.reserve(paths.size());
  for (const Publication& row : paths) {
    execution::ResultPath path;
    for (std::uint32_t n : row.path->nodes) {
      execution::ResultNode node;
      node.id = view.node_dense(n)->id();
      path.nodes.push_back(std::move(node));
    }
    for (std::uint32_t e : row.path->relationships) {
      execution::ResultEdge edge;
      edge.id = view.edge_dense(e)->id();
      path.relationships.push_back(std::move(edge));
    }
    list.emplace_back(std::move(path));
  }
  std::string key;
  equality_key::append_value(key, ResultValue(std::move(list)));
  return key;
}

struct CompiledPatternComprehension {
  execution::ResidentVariablePathRequest request;
  std::string column;
  Item item;
  // The backend orders the parents and answers one list of paths each.
  bool ordered = false;
  // Two sources, the comprehension starting at the second: the request's
  // parents run start-major, the host's first source outermost.
  bool terminal_outermost = false;
  // The backend groups equal path lists and counts their parents: one row
  // per group, the list in `column` and the count in `count_column`.
  bool grouped = false;
  // With `grouped`: the count is of the rows of a one-hop MATCH whose
  // start's paths are the list, so each group counts its paths once per
  // parent, and the group of the empty list (no rows) is none.
  bool count_paths = false;
  std::string count_column{};
  std::vector<std::string> columns{};
  // A variable-length step: its paths have no bound the graph's counts
  // give, so the request is sized to what the backend admits.
  bool sized_by_backend = false;
  // With a terminal source: the request of the start's paths to any end,
  // for a backend that carries no bound terminal; the host then makes the
  // (start, terminal) parents from them, the terminals those of `terminal`.
  std::function<types::Result<std::optional<execution::ResidentVariablePathRequest>>()> unbound{};
  const NodePattern* terminal = nullptr;
  // The backend counts the labelled outgoing neighbours of both nodes of
  // each one-hop path: one row per path, its start in `column` and the two
  // counts in `count_column`.
  bool label_counts = false;
};

// The live nodes of the plan's layers a source's scan can meet: all of
// them, or those of its one label.
std::uint64_t source_nodes(const PhysicalPlan& plan, const graph::GraphStore& graph, const NodePattern& source) {
  if (source.labels.empty()) return graph.node_count_in_layers(plan.visible_layers);
  const auto id = graph.catalog().label_id(source.labels[0]);
  return id ? graph.label_node_count(*id, plan.visible_layers) : 0;
}

// The variable-path compiler's inputs for one of these requests: no start
// map needs a backend.
VariablePathCompileInputs compile_inputs(const ResidentInputs& in, std::uint64_t capacity) {
  VariablePathCompileInputs inputs;
  inputs.project = in.project;
  inputs.expected_bookmark = in.expected_bookmark;
  inputs.catalog = in.names;
  inputs.graph = in.graph;
  inputs.parameters = in.parameters;
  inputs.capacity = capacity;
  inputs.backend = [] { return static_cast<const execution::ExecutionBackend*>(nullptr); };
  inputs.cancel = &in.execution->cancellation;
  return inputs;
}

// The default selector and mode: every trail.
bool all_trails(const Pattern& p) {
  return p.selector.kind == PathSelector::Kind::All && p.mode == PathMode::DifferentRelationships;
}

// One OPTIONAL request of `pattern` (the source's label on its start): one
// parent a matched node, each publishing its paths or one null row. A
// relationship is one path from each end it may be walked from. With a
// terminal source every (start, terminal) pair is a parent: its paths must
// end at the pair's terminal.
types::Result<std::optional<execution::ResidentVariablePathRequest>> comprehension_request(
    const PhysicalPlan& plan, const ResidentInputs& in, const Pattern& pattern, const NodePattern& source_node,
    std::uint64_t ends = 1, const NodePattern* terminal = nullptr) {
  using Out = std::optional<execution::ResidentVariablePathRequest>;
  std::uint64_t capacity = 0, walks = 0, frontier = 0;
  if (__builtin_mul_overflow(in.graph->edge_rows(), ends, &walks))
    return types::fail(ErrorCode::GpuAdmissionFailure, "pattern-comprehension publication capacity overflowed");
  if (terminal) {
    // Each pair publishes the relationships from its start to its terminal
    // or one null row; before the terminal test it holds every relationship
    // from its start. Sized on the sources' nodes, not the node slots
    // squared, which would refuse every graph of 2^16 nodes or more.
    const std::uint64_t terminals = source_nodes(plan, *in.graph, *terminal);
    std::uint64_t parents = 0, walked = 0;
    if (__builtin_mul_overflow(source_nodes(plan, *in.graph, source_node), terminals, &parents))
      return types::fail(ErrorCode::GpuAdmissionFailure, "pattern-comprehension parent capacity overflowed");
    if (__builtin_add_overflow(parents, walks, &capacity))
      return types::fail(ErrorCode::GpuAdmissionFailure, "pattern-comprehension publication capacity overflowed");
    if (__builtin_mul_overflow(terminals, walks, &walked)) return Out();
    // More rows than the budget: the host reports its own bound.
    if (parents > in.row_budget) return Out();
    frontier = std::max({capacity, walked, std::uint64_t{1}});
  } else {
    if (__builtin_add_overflow(in.graph->node_rows(), walks, &capacity))
      return types::fail(ErrorCode::GpuAdmissionFailure, "pattern-comprehension publication capacity overflowed");
    frontier = std::max<std::uint64_t>(capacity, 1);
  }
  // Beyond the backend's 32-bit row space the host answers.
  if (frontier > UINT32_MAX - 1) return Out();
  // The source's label becomes the start scan's: one source, bound by name.
  Pattern source = pattern;
  source.start.labels = source_node.labels;
  const VariablePathCompileInputs inputs = compile_inputs(in, capacity);
  auto request =
      terminal ? QV_TRY(compile_bound_terminal_request(plan, inputs, source, *terminal, true, fresh_execution_id()))
               : QV_TRY(compile_request_from_sources(plan, inputs, {}, source, false, fresh_execution_id()));
  if (!request || !request->multiplicity_scans.empty() ||
      request->bound_terminal_scan.has_value() != (terminal != nullptr))
    return Out();
  request->optional = true;
  request->maximum_frontier_paths = frontier;
  request->maximum_output_rows = capacity;
  QV_CHECK(request->validate());
  return Out(std::move(*request));
}

// The leading MATCH clauses of one plain named node each (one or two).
std::vector<const NodePattern*> node_sources(const std::vector<const PhysicalOperator*>& ops, std::size_t& at) {
  std::vector<const NodePattern*> sources;
  for (; at < ops.size() && sources.size() < 2; ++at) {
    const auto* m = ops[at]->get<op::Match>();
    if (!m || m->optional || !plain_named_node_source(m->pattern) ||
        !access_follows_pattern(m->access_path, m->pattern.start))
      break;
    sources.push_back(&m->pattern.start);
  }
  return sources;
}

// The source named `name`, when exactly one is.
std::optional<std::size_t> source_named(const std::vector<const NodePattern*>& sources,
                                        const std::optional<std::string>& name) {
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (name && sources[i]->variable == name) {
      if (found) return std::nullopt;
      found = i;
    }
  }
  return found;
}

// One or two MATCH clauses of one plain named node each, then a RETURN of
// one comprehension from one of them (to the other, with two).
types::Result<std::optional<CompiledPatternComprehension>> compile_plan(const PhysicalPlan& plan,
                                                                        const ResidentInputs& in) {
  using Out = std::optional<CompiledPatternComprehension>;
  const auto read = plain_read_operators(plan);
  if (!read) return Out();
  const auto& ops = *read;
  std::size_t at = 0;
  const auto sources = node_sources(ops, at);
  if (sources.empty() || at + 1 != ops.size()) return Out();
  const auto* project = ops.back()->get<op::Project>();
  if (!project || project->projection.distinct || project->extends_scope || project->projection.items.size() != 1)
    return Out();
  const ProjectionItem& projected = project->projection.items[0];
  const auto parts = Expression::pattern_comprehension_parts(projected.expression);
  if (!parts || parts->where || !parts->projection) return Out();
  const Pattern& c = parts->pattern;
  const auto item = compile_pattern_comprehension_item(c, *parts->projection, *in.names);
  if (!item) return Out();
  const auto start = source_named(sources, c.start.variable);
  if (!start) return Out();
  const NodePattern* terminal = nullptr;
  if (sources.size() == 2) {
    const auto end = c.steps.empty() ? std::nullopt : source_named(sources, c.steps.back().node.variable);
    if (!end || *end == *start) return Out();
    terminal = sources[*end];
  }
  auto request = QV_TRY(comprehension_request(plan, in, c, *sources[*start], 1, terminal));
  if (!request) return Out();
  CompiledPatternComprehension out{std::move(*request), projected.column_name(), *item};
  out.terminal_outermost = terminal && *start == 1;
  if (terminal) {
    out.terminal = terminal;
    out.unbound = [&plan, &in, c, source = sources[*start]] { return comprehension_request(plan, in, c, *source); };
  }
  return Out(std::move(out));
}

// `MATCH p = (a:X)-->() RETURN a, [n IN nodes(p) | size([(n)-->(:L) | 1])]
// AS c` (any names; the outer step one hop either way of any types, the
// inner one bare and outgoing to an anonymous node of at most one label,
// its item any literal): per path the number of the two nodes' outgoing
// relationships to L nodes.
types::Result<std::optional<CompiledPatternComprehension>> compile_label_counts_plan(const PhysicalPlan& plan,
                                                                                     const ResidentInputs& in) {
  using Out = std::optional<CompiledPatternComprehension>;
  const auto read = plain_read_operators(plan);
  if (!read || read->size() != 2) return Out();
  const auto* m = (*read)[0]->get<op::Match>();
  const auto* project = (*read)[1]->get<op::Project>();
  if (!m || !project || m->optional || project->projection.distinct || project->extends_scope ||
      project->projection.items.size() != 2)
    return Out();
  const Pattern& outer = m->pattern;
  if (!outer.variable || !all_trails(outer) || !outer.start.variable || !outer.start.properties.empty() ||
      outer.start.property_predicate_present || outer.steps.size() != 1 ||
      !access_follows_pattern(m->access_path, outer.start))
    return Out();
  const RelationshipPattern& hop = outer.steps[0].relationship;
  if (hop.variable || !hop.properties.empty() || hop.variable_length || hop.min_hops || hop.max_hops ||
      hop.direction == Direction::Undirected || outer.steps[0].node.variable == outer.start.variable ||
      !outer.steps[0].node.properties.empty() || outer.steps[0].node.property_predicate_present)
    return Out();
  const auto& items = project->projection.items;
  const auto* node = items[0].expression.get<expr::Variable>();
  const auto* list = items[1].expression.get<expr::ListComprehension>();
  if (!node || node->name != *outer.start.variable || !list || list->predicate || !list->list || !list->projection)
    return Out();
  const auto one_call = [](const Expression& e, std::string_view name) -> const Expression* {
    const auto* f = e.get<expr::Function>();
    if (!f || f->distinct || f->name.size() != 1 || !types::ascii_iequals(f->name[0], name) || f->arguments.size() != 1)
      return nullptr;
    return &f->arguments[0];
  };
  const Expression* path = one_call(*list->list, "nodes");
  const auto* path_variable = path ? path->get<expr::Variable>() : nullptr;
  const Expression* counted = one_call(*list->projection, "size");
  if (!path_variable || path_variable->name != *outer.variable || !counted) return Out();
  const auto parts = Expression::pattern_comprehension_parts(*counted);
  if (!parts || parts->where || !parts->projection || !parts->projection->get<expr::Literal>()) return Out();
  const Pattern& inner = parts->pattern;
  if (inner.variable || !all_trails(inner) || inner.start.variable != list->variable ||
      !bare_node_pattern(inner.start) || inner.steps.size() != 1)
    return Out();
  const RelationshipPattern& r = inner.steps[0].relationship;
  const NodePattern& end = inner.steps[0].node;
  if (r.variable || !r.types.empty() || !r.properties.empty() || r.variable_length || r.min_hops || r.max_hops ||
      r.direction != Direction::Outgoing || end.variable || end.labels.size() > 1 || !end.properties.empty() ||
      end.property_predicate_present)
    return Out();
  std::optional<types::LabelId> label;
  if (!end.labels.empty()) {
    label = in.names->label_id(end.labels[0]);
    if (!label) return Out();
  }
  const std::uint64_t edges = in.graph->edge_rows();
  const VariablePathCompileInputs inputs = compile_inputs(in, edges);
  auto request = QV_TRY(compile_request_from_sources(plan, inputs, {}, outer, false, fresh_execution_id()));
  if (!request || !request->multiplicity_scans.empty() || request->bound_terminal_scan) return Out();
  request->maximum_frontier_paths = std::max(request->maximum_frontier_paths, in.graph->node_rows());
  if (request->maximum_frontier_paths > UINT32_MAX - 1) return Out();
  QV_CHECK(request->validate());
  // Each path's two nodes walk at most every relationship: twice the
  // square bounds the walk, capped at the backend's 32-bit count (a larger
  // walk fails the run and leaves the statement to the host).
  std::uint64_t inner_paths = UINT32_MAX;
  if (edges < 46341) inner_paths = std::max<std::uint64_t>(2 * edges * edges, 1);
  using K = execution::ResidentObligationKind;
  using S = execution::ResidentObligationScope;
  request->final_projection = execution::vp::PathNodeOutgoingLabelCounts{
      label,
      inner_paths,
      {0x5650504F53540005, K::PatternTraversal, S::of(S::Kind::PatternLeaf, 1)},
      {0x5650504F53540002, K::Aggregate, S::of(S::Kind::PatternFinal)}};
  QV_CHECK(request->validate());
  CompiledPatternComprehension out{std::move(*request), items[0].column_name(), Item{}};
  out.label_counts = true;
  out.count_column = items[1].column_name();
  out.columns = {out.column, out.count_column};
  return Out(std::move(out));
}
// count(x) of one variable, not DISTINCT: the variable's name, or "*" for
// count(*); none for anything else.
std::optional<std::string> counted_name(const Expression& e) {
  const auto* count = e.get<expr::Function>();
  if (!count || count->distinct || count->name.size() != 1 || !types::ascii_iequals(count->name[0], "count") ||
      count->arguments.size() != 1)
    return std::nullopt;
  if (const auto* v = count->arguments[0].get<expr::Variable>()) return v->name;
  if (count->arguments[0].get<expr::Star>()) return std::string("*");
  return std::nullopt;
}

// The two columns of a grouping projection of a list and a count, and of
// the RETURN of exactly both, in order, that may follow it; none when the
// projections are not of that form.
std::optional<std::vector<std::string>> grouped_columns(const std::vector<const PhysicalOperator*>& ops,
                                                        std::size_t at) {
  if (at + 1 > ops.size() || ops.size() > at + 2) return std::nullopt;
  const auto* group = ops[at]->get<op::Project>();
  const auto* ret = at + 1 < ops.size() ? ops[at + 1]->get<op::Project>() : nullptr;
  const auto plain = [](const op::Project* p) { return p && !p->projection.distinct && !p->extends_scope; };
  if (!plain(group) || (at + 1 < ops.size() && !plain(ret)) || group->projection.items.size() != 2) return std::nullopt;
  const auto& lists = group->projection.items[0].alias;
  const auto& counted = group->projection.items[1].alias;
  if (!lists || !counted) return std::nullopt;
  if (!ret) return std::vector<std::string>{*lists, *counted};
  const auto& items = ret->projection.items;
  const auto* x = items.size() == 2 ? items[0].expression.get<expr::Variable>() : nullptr;
  const auto* y = items.size() == 2 ? items[1].expression.get<expr::Variable>() : nullptr;
  if (!x || !y || x->name != *lists || y->name != *counted) return std::nullopt;
  return std::vector<std::string>{items[0].column_name(), items[1].column_name()};
}

// The plan of a request whose backend groups equal path lists, its two
// columns the lists and their counts.
types::Result<std::optional<CompiledPatternComprehension>> grouped_lists(execution::ResidentVariablePathRequest request,
                                                                         std::vector<std::string> columns,
                                                                         bool sized_by_backend, bool count_paths) {
  using K = execution::ResidentObligationKind;
  using S = execution::ResidentObligationScope;
  request.final_projection =
      execution::vp::GroupedParentPathLists{{0x565046494E414C02, K::Aggregate, S::of(S::Kind::PatternFinal)}};
  QV_CHECK(request.validate());
  CompiledPatternComprehension out{std::move(request), columns[0], Item{}};
  out.grouped = true;
  out.count_paths = count_paths;
  out.count_column = columns[1];
  out.columns = std::move(columns);
  out.sized_by_backend = sized_by_backend;
  return std::optional<CompiledPatternComprehension>(std::move(out));
}

// `MATCH (a:A) MATCH (b:B) RETURN [p = (a)-[*]->(b) | p] AS paths, count(a)
// AS c` (one source or two, any names, labels, direction, types and hops of
// the one step; count of a source or of *; or the two items in a WITH that
// a RETURN of both follows): the backend groups equal path lists and counts
// the parents of each.
types::Result<std::optional<CompiledPatternComprehension>> compile_grouped_plan(const PhysicalPlan& plan,
                                                                                const ResidentInputs& in) {
  using Out = std::optional<CompiledPatternComprehension>;
  const auto read = plain_read_operators(plan);
  if (!read) return Out();
  const auto& ops = *read;
  std::size_t at = 0;
  const auto sources = node_sources(ops, at);
  auto columns = grouped_columns(ops, at);
  if (sources.empty() || !columns) return Out();
  const ProjectionItem& lists = ops[at]->get<op::Project>()->projection.items[0];
  const ProjectionItem& counted = ops[at]->get<op::Project>()->projection.items[1];
  const auto parts = Expression::pattern_comprehension_parts(lists.expression);
  if (!parts || parts->where || !parts->projection) return Out();
  const Pattern& c = parts->pattern;
  const auto* projected = parts->projection->get<expr::Variable>();
  if (!c.variable || !projected || projected->name != *c.variable || c.steps.size() != 1 || !all_trails(c) ||
      !bare_node_pattern(c.start))
    return Out();
  const PatternStep& step = c.steps[0];
  if (step.relationship.variable || !step.relationship.properties.empty() || !step.node.properties.empty() ||
      step.node.property_predicate_present)
    return Out();
  const auto count = counted_name(counted.expression);
  if (!count || (*count != "*" && !source_named(sources, *count))) return Out();
  // The groups come in the host's key order whichever source the
  // comprehension starts at.
  const auto start = source_named(sources, c.start.variable);
  if (!start) return Out();
  const NodePattern* terminal = nullptr;
  if (sources.size() == 2) {
    const auto end = source_named(sources, step.node.variable);
    if (!end || *end == *start || !bare_node_pattern(step.node)) return Out();
    terminal = sources[*end];
  } else if (step.node.variable) {
    return Out();
  }
  const RelationshipPattern& r = step.relationship;
  const bool variable = r.variable_length || r.min_hops || r.max_hops;
  const std::uint64_t ends = r.direction == Direction::Undirected ? 2 : 1;
  auto request = QV_TRY(comprehension_request(plan, in, c, *sources[*start], ends, terminal));
  if (!request) return Out();
  auto out = QV_TRY(grouped_lists(std::move(*request), std::move(*columns), variable, false));
  if (out && terminal) {
    out->terminal = terminal;
    out->unbound = [&plan, &in, c, ends, source = sources[*start]] {
      return comprehension_request(plan, in, c, *source, ends);
    };
  }
  return out;
}

// `MATCH (a)-->(b) RETURN [q = (a)-->() | q] AS x, count(b) AS y` (any
// names; both hops one step the same way, of the same types; or the two
// items in a WITH that a RETURN of both follows): the MATCH's rows of one
// start are its paths, so each start's list is a group of its own, counted
// once per path. The backend groups the lists as for node sources.
types::Result<std::optional<CompiledPatternComprehension>> compile_outgoing_path_groups_plan(const PhysicalPlan& plan,
                                                                                             const ResidentInputs& in) {
  using Out = std::optional<CompiledPatternComprehension>;
  const auto read = plain_read_operators(plan);
  if (!read) return Out();
  const auto& ops = *read;
  const auto* m = ops.empty() ? nullptr : ops[0]->get<op::Match>();
  auto columns = grouped_columns(ops, 1);
  if (!m || m->optional || !columns) return Out();
  const Pattern& rows = m->pattern;
  const auto one_hop = [](const Pattern& p) {
    if (p.steps.size() != 1 || !all_trails(p) || !p.start.variable || !bare_node_pattern(p.start)) return false;
    const RelationshipPattern& r = p.steps[0].relationship;
    return !r.variable && !r.variable_length && !r.min_hops && !r.max_hops && r.properties.empty() &&
           r.direction != Direction::Undirected && bare_node_pattern(p.steps[0].node);
  };
  if (rows.variable || !one_hop(rows) || !access_follows_pattern(m->access_path, rows.start) ||
      rows.steps[0].node.variable == rows.start.variable)
    return Out();
  const auto& group = ops[1]->get<op::Project>()->projection.items;
  const auto parts = Expression::pattern_comprehension_parts(group[0].expression);
  if (!parts || parts->where || !parts->projection) return Out();
  const Pattern& c = parts->pattern;
  const auto* projected = parts->projection->get<expr::Variable>();
  if (!c.variable || !projected || projected->name != *c.variable || !one_hop(c) ||
      c.start.variable != rows.start.variable || c.steps[0].node.variable ||
      c.steps[0].relationship.direction != rows.steps[0].relationship.direction ||
      c.steps[0].relationship.types != rows.steps[0].relationship.types)
    return Out();
  const auto count = counted_name(group[1].expression);
  if (!count || (*count != "*" && *count != *rows.start.variable && rows.steps[0].node.variable != *count))
    return Out();
  auto request = QV_TRY(comprehension_request(plan, in, c, rows.start));
  if (!request) return Out();
  return grouped_lists(std::move(*request), std::move(*columns), false, true);
}

// `MATCH (n) WITH [p = (n)--() | p] AS paths, n.k AS k ORDER BY k RETURN
// paths`: the backend groups each node's paths and orders the nodes by the
// integer property (ascending, nulls last, ties in scan order).
types::Result<std::optional<CompiledPatternComprehension>> compile_ordered_plan(const PhysicalPlan& plan,
                                                                                const ResidentInputs& in) {
  using Out = std::optional<CompiledPatternComprehension>;
  const auto read = plain_read_operators(plan);
  if (!read || read->size() != 4) return Out();
  const auto& ops = *read;
  const auto* m = ops[0]->get<op::Match>();
  const auto* with = ops[1]->get<op::Project>();
  const auto* order = ops[2]->get<op::OrderBy>();
  const auto* ret = ops[3]->get<op::Project>();
  if (!m || !with || !order || !ret || m->optional || !plain_named_node_source(m->pattern) ||
      !m->pattern.start.labels.empty() || !access_follows_pattern(m->access_path, m->pattern.start))
    return Out();
  const auto plain = [](const op::Project& p) { return !p.projection.distinct && !p.extends_scope; };
  if (!plain(*with) || !plain(*ret) || with->projection.items.size() != 2 || ret->projection.items.size() != 1 ||
      order->items.size() != 1)
    return Out();
  const ProjectionItem& lists = with->projection.items[0];
  const ProjectionItem& key = with->projection.items[1];
  if (!lists.alias || !key.alias) return Out();
  const auto parts = Expression::pattern_comprehension_parts(lists.expression);
  if (!parts || parts->where || !parts->projection) return Out();
  const Pattern& c = parts->pattern;
  const std::string& node = *m->pattern.start.variable;
  if (!c.variable || !all_trails(c) || c.start.variable != node || !bare_node_pattern(c.start) || c.steps.size() != 1)
    return Out();
  const RelationshipPattern& r = c.steps[0].relationship;
  if (r.variable || !r.types.empty() || !r.properties.empty() || r.variable_length || r.min_hops || r.max_hops ||
      r.direction != Direction::Undirected || c.steps[0].node.variable || !bare_node_pattern(c.steps[0].node))
    return Out();
  const auto* path = parts->projection->get<expr::Variable>();
  if (!path || path->name != *c.variable) return Out();
  const std::string* property = nullptr;
  const std::string* base = property_base(key.expression, &property);
  if (!base || *base != node) return Out();
  const auto* sorted = order->items[0].expression.get<expr::Variable>();
  if (!order->items[0].ascending || !sorted || sorted->name != *key.alias) return Out();
  const auto* returned = ret->projection.items[0].expression.get<expr::Variable>();
  if (!returned || returned->name != *lists.alias) return Out();
  auto request = QV_TRY(comprehension_request(plan, in, c, m->pattern.start, 2));
  if (!request) return Out();
  using K = execution::ResidentObligationKind;
  using S = execution::ResidentObligationScope;
  const auto final_scope = S::of(S::Kind::PatternFinal);
  request->final_projection = execution::vp::OrderedParentPathLists{in.names->property_id(*property),
                                                                    true,
                                                                    {0x5650504F53540002, K::Aggregate, final_scope},
                                                                    {0x5650504F53540003, K::Sort, final_scope}};
  QV_CHECK(request->validate());
  return Out(CompiledPatternComprehension{std::move(*request), ret->projection.items[0].column_name(), Item{}, true});
}
// The parent of the i-th row. The request's parents run start-major: with
// the terminal outermost (the host's first source), the rows take them
// terminal-major. The terminals per start are the parents before the first
// of another start (each start scanned once).
types::Result<std::function<std::uint64_t(std::uint64_t)>> parent_order(
    const std::map<std::uint32_t, std::vector<Publication>>& groups, std::uint64_t parents, bool terminal_outermost) {
  using Order = std::function<std::uint64_t(std::uint64_t)>;
  if (!terminal_outermost || parents == 0) return Order([](std::uint64_t i) { return i; });
  const auto start_of = [&](std::uint64_t p) -> std::optional<std::uint32_t> {
    const auto g = p <= UINT32_MAX ? groups.find(static_cast<std::uint32_t>(p)) : groups.end();
    if (g == groups.end() || g->second.empty()) return std::nullopt;
    return g->second.front().start;
  };
  const auto first = start_of(0);
  if (!first)
    return types::fail(ErrorCode::CorruptStorage, "validated OPTIONAL pattern comprehension omitted a retained parent");
  std::uint64_t terminals = 1;
  while (terminals < parents && start_of(terminals) == first) ++terminals;
  if (parents % terminals != 0)
    return types::fail(ErrorCode::CorruptStorage, "validated pattern-comprehension parents are not a product");
  const std::uint64_t starts = parents / terminals;
  return Order([terminals, starts](std::uint64_t i) { return (i % starts) * terminals + i / starts; });
}

// The parents' lists in the order the backend's ordering stage gives them:
// by the start's INTEGER property, ascending or descending, nulls last, ties
// in parent order. None (the host answers) for a key of any other kind, which
// that stage refuses.
types::Result<std::optional<execution::vpr::OrderedParentPathLists>> order_parent_lists(
    const std::vector<Publication>& rows, std::uint64_t parents, const execution::vp::OrderedParentPathLists& by,
    const GraphReadView& view) {
  using Out = std::optional<execution::vpr::OrderedParentPathLists>;
  if (parents > UINT32_MAX || rows.size() > UINT32_MAX) return Out();
  std::vector<std::vector<std::uint32_t>> lists(parents);
  std::vector<std::optional<std::uint32_t>> identity(parents);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Publication& row = rows[i];
    if (row.parent_row >= parents)
      return types::fail(ErrorCode::CorruptStorage, "validated pattern-comprehension row names a foreign parent");
    auto& id = identity[row.parent_row];
    if (id && *id != row.start)
      return types::fail(ErrorCode::CorruptStorage, "validated pattern-comprehension parent changed its start");
    id = row.start;
    if (row.path) lists[row.parent_row].push_back(static_cast<std::uint32_t>(i));
  }
  std::vector<std::optional<std::int64_t>> keys(parents);
  for (std::uint64_t k = 0; k < parents; ++k) {
    if (!identity[k])
      return types::fail(ErrorCode::CorruptStorage,
                         "validated OPTIONAL pattern comprehension omitted a retained parent");
    if (!by.property) continue;
    const auto node = view.node_dense(*identity[k]);
    if (!node)
      return types::fail(ErrorCode::CorruptStorage, "validated pattern comprehension selected a deleted start");
    const auto value = node->property(*by.property);
    if (!value || value->kind() == types::ValueKind::Null) continue;
    if (value->kind() != types::ValueKind::Integer) return Out();
    keys[k] = value->as_integer();
  }
  std::vector<std::uint32_t> order(parents);
  for (std::uint64_t k = 0; k < parents; ++k) order[k] = static_cast<std::uint32_t>(k);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const auto& x = keys[a];
    const auto& y = keys[b];
    if (x.has_value() != y.has_value()) return by.ascending ? x.has_value() : !x.has_value();
    if (!x) return false;
    return by.ascending ? *x < *y : *x > *y;
  });
  execution::vpr::OrderedParentPathLists out;
  out.lists.reserve(parents);
  for (const std::uint32_t k : order) out.lists.push_back({k, std::move(lists[k])});
  return Out(std::move(out));
}

}  // namespace

bool plain_named_node_source(const Pattern& p) {
  return !p.variable && all_trails(p) && p.steps.empty() && p.start.variable && p.start.labels.size() <= 1 &&
         p.start.properties.empty() && !p.start.property_predicate_present;
}

std::optional<PatternComprehensionItem> compile_pattern_comprehension_item(const Pattern& p,
                                                                           const Expression& projection,
                                                                           const graph::NameCatalog& names) {
  if (p.steps.size() != 1 || !all_trails(p) || !p.start.variable || !bare_node_pattern(p.start)) return std::nullopt;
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
  auto compiled = compile_ordered_plan(plan, in);
  if (compiled && !*compiled) compiled = compile_label_counts_plan(plan, in);
  if (compiled && !*compiled) compiled = compile_outgoing_path_groups_plan(plan, in);
  if (compiled && !*compiled) compiled = compile_grouped_plan(plan, in);
  if (compiled && !*compiled) compiled = compile_plan(plan, in);
  if (!compiled && leaves_to_host(compiled.error())) return Out();
  auto comprehension = QV_TRY(std::move(compiled));
  if (!comprehension) return Out();
  auto& request = comprehension->request;
  QV_CHECK(types::check_execution(*in.execution));
  auto pinned = in.backend->pin_project(in.project);
  if (!pinned) {
    if (leaves_to_host(pinned.error())) return Out();
    return std::unexpected(std::move(pinned).error());
  }
  if (!(*pinned)->supports_native_variable_path() || !owns_snapshot(**pinned, in)) return Out();
  if (comprehension->sized_by_backend && !QV_TRY(size_variable_path_to_backend(request, in.row_budget, **pinned)))
    return Out();
  QV_CHECK(types::check_execution(*in.execution));
  auto ran = (*pinned)->execute_variable_path(request, in.execution->cancellation);
  // A backend that runs the paths but refuses the stage grouping or ordering
  // their lists: the paths alone, the host grouping or ordering them as the
  // refused stage would (the host already keys every group to check a sealed
  // one).
  std::optional<execution::vp::OrderedParentPathLists> order_here;
  bool group_here = false;
  // A backend without bound terminals: each start's paths to any end, the
  // host pairing them with the terminals (the pairs' rows are the starts'
  // paths that end at the pair's terminal, or one null row).
  std::optional<std::vector<std::uint32_t>> terminals_here;
  if (!ran && ran.error().code() == ErrorCode::GpuAdmissionFailure && comprehension->unbound) {
    auto unbound = QV_TRY(comprehension->unbound());
    if (!unbound) return Out();
    request = std::move(*unbound);
    group_here = comprehension->grouped;
    terminals_here = std::vector<std::uint32_t>{};
    const GraphReadView scan(*in.graph);
    const auto& labels = comprehension->terminal->labels;
    const auto label = labels.empty() ? std::nullopt : in.names->label_id(labels[0]);
    if (labels.empty() || label) {
      for (std::uint64_t v = 0; v < in.graph->node_rows() && v < UINT32_MAX; ++v) {
        const auto node = scan.node_dense(static_cast<std::uint32_t>(v));
        if (node && plan.visible_layers.contains(node->layer()) && (!label || node->has_label(*label)))
          terminals_here->push_back(static_cast<std::uint32_t>(v));
      }
    }
    if (comprehension->sized_by_backend && !QV_TRY(size_variable_path_to_backend(request, in.row_budget, **pinned)))
      return Out();
    QV_CHECK(types::check_execution(*in.execution));
    ran = (*pinned)->execute_variable_path(request, in.execution->cancellation);
  } else if (!ran && ran.error().code() == ErrorCode::GpuAdmissionFailure &&
             (comprehension->grouped || comprehension->ordered) &&
             !std::holds_alternative<execution::vp::Publications>(request.final_projection)) {
    if (const auto* by = std::get_if<execution::vp::OrderedParentPathLists>(&request.final_projection))
      order_here = *by;
    group_here = comprehension->grouped;
    request.final_projection = execution::vp::Publications{};
    QV_CHECK(request.validate());
    QV_CHECK(types::check_execution(*in.execution));
    ran = (*pinned)->execute_variable_path(request, in.execution->cancellation);
  }
  if (!ran && leaves_to_host(ran.error())) return Out();
  auto validated = QV_TRY(execution::ResidentVariablePathResult::validate_for_publication(QV_TRY(std::move(ran)),
                                                                                          request, (*pinned)->kind()));
  QV_CHECK(types::check_execution(*in.execution));
  std::uint64_t parents = validated.input_cardinality;
  if (terminals_here) {
    const std::uint64_t t = terminals_here->size();
    if (__builtin_mul_overflow(parents, t, &parents) || parents > in.row_budget || parents > UINT32_MAX) return Out();
    std::vector<std::vector<Publication>> by_start(validated.input_cardinality);
    for (auto& row : validated.rows) {
      if (row.parent_row >= by_start.size())
        return types::fail(ErrorCode::CorruptStorage, "validated pattern-comprehension row names a foreign parent");
      by_start[row.parent_row].push_back(std::move(row));
    }
    std::vector<Publication> pairs;
    for (std::uint64_t s = 0; s < by_start.size(); ++s) {
      const auto& paths = by_start[s];
      if (paths.empty())
        return types::fail(ErrorCode::CorruptStorage,
                           "validated OPTIONAL pattern comprehension omitted a retained parent");
      for (std::uint64_t k = 0; k < t; ++k) {
        const auto parent = static_cast<std::uint32_t>(s * t + k);
        const std::uint32_t end = (*terminals_here)[k];
        bool any = false;
        for (const Publication& row : paths) {
          if (!row.path || row.path->nodes.empty() || row.path->nodes.back() != end) continue;
          pairs.push_back({row.path, parent, paths.front().start, end});
          any = true;
        }
        if (!any) pairs.push_back({std::nullopt, parent, paths.front().start, end});
      }
    }
    validated.rows = std::move(pairs);
  }
  // More rows than the budget: the host reports its own bound.
  if (parents > in.row_budget) return Out();
  GraphReadView view(*in.graph);
  // Every entity named must be live in the statement's graph, in its layers.
  const auto check_live = [&](const std::vector<Publication>& paths) -> types::Result<void> {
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
    return {};
  };
  const execution::Row base;
  execution::RowMaker maker(base, 2);
  execution::ValueMaker values;
  std::vector<execution::Row> rows;
  rows.reserve(parents);
  if (comprehension->ordered) {
    std::optional<execution::vpr::OrderedParentPathLists> here;
    if (order_here) {
      here = QV_TRY(order_parent_lists(validated.rows, parents, *order_here, view));
      if (!here) return Out();
    }
    const auto* ordered =
        here ? &*here : std::get_if<execution::vpr::OrderedParentPathLists>(&validated.final_relation);
    if (!ordered)
      return types::fail(ErrorCode::CorruptStorage,
                         "ordered pattern comprehension omitted its sealed parent-list relation");
    if (ordered->lists.size() > in.row_budget) return Out();
    for (const auto& list : ordered->lists) {
      QV_CHECK(types::check_execution(*in.execution));
      std::vector<Publication> paths;
      paths.reserve(list.publications.size());
      for (std::uint32_t i : list.publications) {
        if (i >= validated.rows.size() || !validated.rows[i].path)
          return types::fail(ErrorCode::CorruptStorage,
                             "ordered pattern-comprehension list names a null or foreign path");
        paths.push_back(validated.rows[i]);
      }
      QV_CHECK(check_live(paths));
      order_as_host(paths, view);
      BindingValue::List items;
      items.reserve(paths.size());
      for (const Publication& row : paths)
        items.push_back(BindingValue::path(row.path->nodes, row.path->relationships));
      execution::Row out = maker.make();
      out.insert(comprehension->column, BindingValue(std::move(items)));
      rows.push_back(std::move(out));
    }
    return Out(QV_TRY(publish_resident_rows(plan, in, sink, view, rows, {comprehension->column},
                                            ResidentFamily::PatternComprehension)));
  }
  if (comprehension->label_counts) {
    const auto* counts = std::get_if<execution::vpr::NodeLabelCounts>(&validated.final_relation);
    if (!counts)
      return types::fail(ErrorCode::CorruptStorage,
                         "nested pattern comprehension omitted its sealed node-count relation");
    if (counts->rows.size() > in.row_budget) return Out();
    QV_CHECK(check_live(validated.rows));
    for (const auto& entry : counts->rows) {
      if (entry.publication >= validated.rows.size() || !validated.rows[entry.publication].path)
        return types::fail(ErrorCode::CorruptStorage, "nested pattern-comprehension count names a foreign publication");
      if (entry.first_count > static_cast<std::uint64_t>(INT64_MAX) ||
          entry.second_count > static_cast<std::uint64_t>(INT64_MAX))
        return types::fail(ErrorCode::CorruptStorage, "nested pattern-comprehension count exceeds INTEGER");
      BindingValue::List pair;
      for (std::uint64_t c : {entry.first_count, entry.second_count})
        pair.push_back(values.make(ResultValue(types::ScalarValue::integer(static_cast<std::int64_t>(c)))));
      execution::Row out = maker.make();
      out.insert(comprehension->column, BindingValue::node(validated.rows[entry.publication].path->nodes.front()));
      out.insert(comprehension->count_column, BindingValue(std::move(pair)));
      rows.push_back(std::move(out));
    }
    return Out(QV_TRY(publish_resident_rows(plan, in, sink, view, rows, comprehension->columns,
                                            ResidentFamily::PatternComprehension)));
  }
  std::map<std::uint32_t, std::vector<Publication>> groups;
  for (auto& row : validated.rows) groups[row.parent_row].push_back(std::move(row));
  if (comprehension->grouped) {
    const auto* sealed = std::get_if<execution::vpr::ParentPathListGroups>(&validated.final_relation);
    if (!sealed && !group_here)
      return types::fail(ErrorCode::CorruptStorage,
                         "grouped pattern comprehension omitted its sealed backend relation");
    if (sealed && sealed->groups.size() > in.row_budget) return Out();
    // The host's groups, keyed as it keys a list of paths and in key order:
    // each parent's paths in the host's path order. The sealed groups must
    // be exactly these.
    struct Group {
      std::vector<Publication> paths;
      std::uint64_t parents = 0;
    };
    std::map<std::string, Group> keyed;
    const auto host_list = [&](std::vector<Publication>& paths) -> types::Result<std::string> {
      std::erase_if(paths, [](const Publication& row) { return !row.path; });
      QV_CHECK(check_live(paths));
      order_as_host(paths, view);
      return path_list_key(paths, view);
    };
    for (std::uint64_t p = 0; p < parents; ++p) {
      QV_CHECK(types::check_execution(*in.execution));
      const auto group = p <= UINT32_MAX ? groups.find(static_cast<std::uint32_t>(p)) : groups.end();
      if (group == groups.end())
        return types::fail(ErrorCode::CorruptStorage,
                           "validated OPTIONAL pattern comprehension omitted a retained parent");
      const std::string key = QV_TRY(host_list(group->second));
      Group& g = keyed[key];
      if (g.parents++ == 0) g.paths = std::move(group->second);
    }
    bool same = !sealed || sealed->groups.size() == keyed.size();
    for (std::size_t i = 0; sealed && same && i < sealed->groups.size(); ++i) {
      std::vector<Publication> paths;
      for (const auto& path : sealed->groups[i].paths) paths.push_back({path, 0, 0, std::nullopt});
      const auto found = keyed.find(QV_TRY(host_list(paths)));
      same = found != keyed.end() && found->second.parents == sealed->groups[i].parent_count;
    }
    if (!same)
      return types::fail(ErrorCode::CorruptStorage,
                         "grouped pattern comprehension's sealed groups differ from its publications");
    for (auto& [key, g] : keyed) {
      if (comprehension->count_paths) {
        if (g.paths.empty()) continue;
        if (__builtin_mul_overflow(g.parents, g.paths.size(), &g.parents))
          return types::fail(ErrorCode::ResultBudgetExceeded, "grouped pattern-comprehension count exceeds INTEGER");
      }
      if (g.parents > static_cast<std::uint64_t>(INT64_MAX))
        return types::fail(ErrorCode::ResultBudgetExceeded, "grouped pattern-comprehension count exceeds INTEGER");
      BindingValue::List items;
      items.reserve(g.paths.size());
      for (const Publication& row : g.paths)
        items.push_back(BindingValue::path(row.path->nodes, row.path->relationships));
      execution::Row out = maker.make();
      out.insert(comprehension->column, BindingValue(std::move(items)));
      out.insert(comprehension->count_column,
                 values.make(ResultValue(types::ScalarValue::integer(static_cast<std::int64_t>(g.parents)))));
      rows.push_back(std::move(out));
    }
    return Out(QV_TRY(publish_resident_rows(plan, in, sink, view, rows, comprehension->columns,
                                            ResidentFamily::PatternComprehension)));
  }
  const auto parent_at = QV_TRY(parent_order(groups, parents, comprehension->terminal_outermost));
  for (std::uint64_t i = 0; i < parents; ++i) {
    QV_CHECK(types::check_execution(*in.execution));
    const std::uint64_t p = parent_at(i);
    if (p > UINT32_MAX)
      return types::fail(ErrorCode::CorruptStorage,
                         "validated pattern-comprehension parent exceeds the publication ABI");
    const auto group = groups.find(static_cast<std::uint32_t>(p));
    if (group == groups.end())
      return types::fail(ErrorCode::CorruptStorage,
                         "validated OPTIONAL pattern comprehension omitted a retained parent");
    auto& paths = group->second;
    QV_CHECK(check_live(paths));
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

#include "cypher/resident/pattern_pair_plan.h"

#include <algorithm>
#include <numeric>

#include "cypher/resident/compiler_helpers.h"
#include "cypher/resident/pattern_predicate_plan.h"
#include "cypher/resident/pipeline_plan.h"
#include "cypher/view/graph_read_view.h"
#include "execution/backend/resident_pattern.h"
#include "execution/row/binding.h"
#include "execution/row/row.h"

namespace qv::cypher::resident {
namespace {

using execution::ResidentObligationKind;
using execution::ResidentObligationScope;
using execution::ResidentPatternLength;
using types::ErrorCode;
using Scope = ResidentObligationScope::Kind;

// `MATCH (v)` over the plain node scan: its variable.
const std::string* bare_node_match(const op::Match& m) {
  const Pattern& p = m.pattern;
  const ScanAccessKind access = m.access_path.kind();
  if (m.optional || (access != ScanAccessKind::Unplanned && access != ScanAccessKind::AllNodes)) return nullptr;
  if (p.variable || p.selector.kind != PathSelector::Kind::All || p.mode != PathMode::DifferentRelationships ||
      !p.steps.empty() || !p.start.variable || !bare_node_pattern(p.start))
    return nullptr;
  return &*p.start.variable;
}

bool bare_item(const ProjectionItem& item, const std::string& name) {
  const auto* v = item.expression.get<expr::Variable>();
  return v && v->name == name && !item.alias;
}

struct CompiledPatternPair {
  PatternPairComponents components;
  execution::ResidentPatternPairPredicateRequest request;
  // The host walks the plan's first scan outermost: true when that scan is
  // the program's m, so the kept pairs are put back in the host's order.
  bool m_outer = false;
};

types::Result<std::optional<CompiledPatternPair>> compile_plan(const PhysicalPlan& plan, const ResidentInputs& in) {
  using Out = std::optional<CompiledPatternPair>;
  const auto read = plain_read_operators(plan);
  if (!read) return Out();
  const auto& ops = *read;
  if (ops.size() != 4) return Out();
  const auto* first = ops[0]->get<op::Match>();
  const auto* second = ops[1]->get<op::Match>();
  const auto* filter = ops[2]->get<op::Filter>();
  const auto* project = ops[3]->get<op::Project>();
  if (!first || !second || !filter || !project) return Out();
  const auto execution = fresh_execution_id();
  CompiledPatternPair out;
  auto components =
      QV_TRY(compile_pattern_pair_predicate_components(*first, *second, *filter, *project, *in.names, execution));
  if (!components) {
    components =
        QV_TRY(compile_pattern_pair_predicate_components(*second, *first, *filter, *project, *in.names, execution));
    out.m_outer = true;
  }
  if (!components) return Out();
  if (project->projection.items.size() != 2)
    return types::fail(ErrorCode::Internal, "resident paired Pattern1 compiler accepted an invalid projection width");
  const std::uint64_t slots = in.graph->node_rows();
  if (slots > 4294967295ull)
    return types::fail(ErrorCode::GpuAdmissionFailure,
                       "resident paired Pattern1 visible-node domain exceeds its bounded native frontier");
  auto& r = out.request;
  r.program = components->program;
  r.node_slot_count = slots;
  r.n_scan_obligation = components->n_scan;
  r.m_scan_obligation = components->m_scan;
  r.cartesian_obligation = components->cartesian;
  r.project = in.project;
  r.bookmark = in.expected_bookmark;
  r.graph_revision = in.graph->revision();
  r.layout_version = in.graph->layout_version();
  r.output_capacity = std::min(slots * slots, in.row_budget);
  r.layer_mask = plan.visible_layers.bits;
  QV_CHECK(r.validate());
  out.components = std::move(*components);
  return Out(std::move(out));
}

}  // namespace

types::Result<std::optional<PatternPairComponents>> compile_pattern_pair_predicate_components(
    const op::Match& first, const op::Match& second, const op::Filter& filter, const op::Project& projection,
    const graph::NameCatalog& names, execution::ResidentExecutionId execution) {
  using Out = std::optional<PatternPairComponents>;
  const std::string* n = bare_node_match(first);
  const std::string* m = bare_node_match(second);
  if (!n || !m || *n == *m) return Out();
  const auto pattern = Expression::pattern_predicate_pattern(filter.predicate);
  if (!pattern) return Out();
  const Pattern& p = *pattern;
  if (p.variable || p.selector.kind != PathSelector::Kind::All || p.steps.size() != 1 ||
      p.start.variable != std::optional<std::string>(*n) || !bare_node_pattern(p.start))
    return Out();
  const PatternStep& step = p.steps[0];
  const RelationshipPattern& r = step.relationship;
  if (r.variable || !r.properties.empty() || step.node.variable != std::optional<std::string>(*m) ||
      !bare_node_pattern(step.node))
    return Out();
  PatternPairComponents out;
  auto& program = out.program;
  if (!r.variable_length && !r.min_hops && !r.max_hops) {
    program.length = ResidentPatternLength::OneHop;
  } else if (r.variable_length && r.min_hops == 1u && !r.max_hops) {
    program.length = ResidentPatternLength::VariableLength;
  } else if (r.variable_length && r.min_hops == 2u && r.max_hops == 2u) {
    program.length = ResidentPatternLength::ExactTwo;
  } else {
    return Out();
  }
  if (r.types.size() > execution::kResidentPatternMaxTypes)
    return types::fail(ErrorCode::GpuAdmissionFailure, "resident paired pattern type limit exceeded during lowering");
  program.relationship_types = resident_pattern_type_filter(r.types, names);
  const auto& items = projection.projection.items;
  if (projection.projection.distinct || projection.extends_scope || items.size() != 2 || !bare_item(items[0], *n) ||
      !bare_item(items[1], *m))
    return Out();
  program.traversal_obligation = {4, ResidentObligationKind::PatternTraversal,
                                  ResidentObligationScope::of(Scope::PatternLeaf, 0)};
  program.direction = resident_pattern_direction(r.direction);
  program.final_obligation = {5, ResidentObligationKind::PatternFilter,
                              ResidentObligationScope::of(Scope::PatternFinal)};
  program.execution = execution;
  QV_CHECK(program.validate());
  out.n_scan = {1, ResidentObligationKind::PatternScan, ResidentObligationScope::of(Scope::PatternScanN)};
  out.m_scan = {2, ResidentObligationKind::PatternScan, ResidentObligationScope::of(Scope::PatternScanM)};
  out.cartesian = {3, ResidentObligationKind::PatternCartesian, ResidentObligationScope::of(Scope::PatternCartesian)};
  out.n = *n;
  out.m = *m;
  return Out(std::move(out));
}

types::Result<std::optional<ResidentReadOutput>> run_pattern_pair_predicate_plan(const PhysicalPlan& plan,
                                                                                 const ResidentInputs& in,
                                                                                 const execution::ResultSink* sink) {
  using Out = std::optional<ResidentReadOutput>;
  auto pair = QV_TRY(compile_pattern_plan(in, [&] { return compile_plan(plan, in); }));
  if (!pair) return Out();
  auto ran = QV_TRY((run_pattern_request<execution::ResidentPatternPairPredicateResult,
                                         execution::ValidatedResidentPatternPairPredicateResult>(
      in, pair->request, &execution::ExecutionBackend::execute_pattern_predicate_pairs)));
  if (!ran) return Out();
  auto [n_rows, m_rows] = std::move(*ran).into_columns();
  if (n_rows.size() != m_rows.size())
    return types::fail(ErrorCode::CorruptStorage, "validated resident paired Pattern1 columns are misaligned");
  // The pairs come n-major; where the host's outer scan is m, m-major.
  std::vector<std::size_t> order(n_rows.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (pair->m_outer)
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return m_rows[a] != m_rows[b] ? m_rows[a] < m_rows[b] : n_rows[a] < n_rows[b];
    });
  const auto& c = pair->components;
  GraphReadView view(*in.graph);
  const execution::Row base;
  execution::RowMaker maker(base, 2);
  std::vector<execution::Row> rows;
  rows.reserve(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i % 4096 == 0) QV_CHECK(types::check_execution(*in.execution));
    const std::uint32_t slots[2] = {n_rows[order[i]], m_rows[order[i]]};
    const std::string* variables[2] = {&c.n, &c.m};
    for (int k = 0; k < 2; ++k)
      if (!view.node_dense(slots[k]))
        return types::fail(ErrorCode::CorruptStorage,
                           "resident paired Pattern1 selected a missing or deleted `{}` node", *variables[k]);
    execution::Row row = maker.make();
    for (int k = 0; k < 2; ++k) {
      if (!plan.visible_layers.contains(view.node_dense(slots[k])->layer()))
        return types::fail(ErrorCode::CorruptStorage,
                           "resident paired Pattern1 selected a node outside the query's visible layers");
      row.insert(*variables[k], execution::BindingValue::node(slots[k]));
    }
    rows.push_back(std::move(row));
  }
  return Out(
      QV_TRY(publish_resident_rows(plan, in, sink, view, rows, {c.n, c.m}, ResidentFamily::PatternPairPredicate)));
}

}  // namespace qv::cypher::resident

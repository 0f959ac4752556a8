#include "cypher/resident/pattern_predicate_plan.h"

#include <algorithm>
#include <variant>

#include "cypher/resident/compiler_helpers.h"
#include "cypher/resident/pipeline_plan.h"
#include "cypher/syntax/expression_rules.h"
#include "cypher/view/graph_read_view.h"
#include "execution/backend/resident_pattern.h"
#include "execution/row/binding.h"
#include "execution/row/row.h"
#include "graph/store/graph_store.h"

namespace qv::cypher::resident {
namespace {

using execution::ResidentExecutionObligation;
using execution::ResidentObligationKind;
using execution::ResidentObligationScope;
using execution::ResidentPatternLength;
using execution::ResidentPatternPredicateInstruction;
using execution::ResidentPatternPredicateLeaf;
using execution::ResidentPatternTypeFilter;
using types::ErrorCode;
using Op = ResidentPatternPredicateInstruction::Op;

// The operands of a chain of ANDs, in order (an explicit stack: a WHERE can
// be a long chain).
void split_conjuncts(const Expression& e, std::vector<const Expression*>& out) {
  std::vector<const Expression*> stack{&e};
  while (!stack.empty()) {
    const Expression* x = stack.back();
    stack.pop_back();
    const auto* b = x->get<expr::Binary>();
    if (b && b->operation == BinaryOperator::And && b->left && b->right) {
      stack.push_back(&*b->right);
      stack.push_back(&*b->left);
    } else {
      out.push_back(x);
    }
  }
}

struct Lowering {
  const graph::NameCatalog& names;
  std::string_view outer;
  std::vector<ResidentPatternPredicateLeaf> leaves;
  std::vector<ResidentPatternPredicateInstruction> instructions;
  std::uint64_t next_obligation = 2;  // 1 is the scan's
  std::uint64_t type_names = 0;
  // End variables of the enclosing subqueries: a nested subquery naming one
  // refers to that node, which no leaf here can express.
  std::vector<std::string> bound;

  types::Result<void> count_instruction() {
    if (instructions.size() >= execution::kResidentPatternMaxInstructions)
      return types::fail(ErrorCode::GpuAdmissionFailure,
                         "resident pattern predicate instruction limit exceeded during lowering");
    return {};
  }

  ResidentPatternTypeFilter type_domain(const std::vector<std::string>& types) const {
    return resident_pattern_type_filter(types, names);
  }

  types::Result<void> emit(ResidentPatternPredicateLeaf leaf, std::uint64_t names_charged) {
    if (leaves.size() >= execution::kResidentPatternMaxLeaves)
      return types::fail(ErrorCode::GpuAdmissionFailure,
                         "resident pattern predicate leaf limit exceeded during lowering");
    if (names_charged > execution::kResidentPatternMaxTypes - type_names)
      return types::fail(ErrorCode::GpuAdmissionFailure,
                         "resident pattern predicate type limit exceeded during lowering");
    type_names += names_charged;
    QV_CHECK(count_instruction());
    const auto index = static_cast<std::uint16_t>(leaves.size());
    leaf.obligation = {next_obligation++, ResidentObligationKind::PatternTraversal,
                       ResidentObligationScope::of(ResidentObligationScope::Kind::PatternLeaf, index)};
    leaves.push_back(std::move(leaf));
    instructions.push_back({Op::Leaf, index});
    return {};
  }

  // One step from the outer variable to an unlabelled node, anonymous
  // unless `named_end` (a subquery's own variable, other than the outer).
  const PatternStep* one_step(const Pattern& p, bool named_end = false) const {
    if (p.variable || p.selector.kind != PathSelector::Kind::All || p.steps.size() != 1) return nullptr;
    if (p.start.variable != std::optional<std::string>(std::string(outer)) || !bare_node_pattern(p.start))
      return nullptr;
    const PatternStep& step = p.steps[0];
    if (step.relationship.variable || !step.relationship.properties.empty()) return nullptr;
    if (!bare_node_pattern(step.node)) return nullptr;
    if (step.node.variable && (!named_end || *step.node.variable == outer ||
                               std::find(bound.begin(), bound.end(), *step.node.variable) != bound.end()))
      return nullptr;
    return &step;
  }

  // `end.a = outer.b` or `outer.b = end.a`, both keys known to the catalog.
  std::optional<execution::ResidentPatternPropertyEquality> property_equality(const Expression& e,
                                                                              const std::string& end) const {
    const auto* b = e.get<expr::Binary>();
    if (!b || b->operation != BinaryOperator::Equal || !b->left || !b->right) return std::nullopt;
    auto key_of = [](const Expression& side, std::string_view variable) -> const std::string* {
      const auto* p = side.get<expr::Property>();
      if (!p || !p->base) return nullptr;
      const auto* v = p->base->get<expr::Variable>();
      return v && v->name == variable ? &p->key : nullptr;
    };
    const std::string* outer_key = key_of(*b->left, outer);
    const std::string* end_key = key_of(*b->right, end);
    if (!outer_key || !end_key) {
      outer_key = key_of(*b->right, outer);
      end_key = key_of(*b->left, end);
    }
    if (!outer_key || !end_key) return std::nullopt;
    const auto start_property = names.property_id(*outer_key);
    const auto end_property = names.property_id(*end_key);
    if (!start_property || !end_property) return std::nullopt;
    return execution::ResidentPatternPropertyEquality{*start_property, *end_property};
  }

  static void conjuncts(const Expression& e, std::vector<const Expression*>& out) { split_conjuncts(e, out); }

  // A pattern used as a predicate: one hop, a path of one or more hops, or
  // exactly two.
  types::Result<bool> pattern_leaf(const Pattern& p) {
    if (leaves.size() >= execution::kResidentPatternMaxLeaves)
      return types::fail(ErrorCode::GpuAdmissionFailure,
                         "resident pattern predicate leaf limit exceeded during lowering");
    const PatternStep* step = one_step(p);
    if (!step) return false;
    const RelationshipPattern& r = step->relationship;
    ResidentPatternPredicateLeaf leaf;
    if (!r.variable_length && !r.min_hops && !r.max_hops) {
      leaf.length = ResidentPatternLength::OneHop;
    } else if (r.variable_length && r.min_hops == 1u && !r.max_hops) {
      leaf.length = ResidentPatternLength::VariableLength;
    } else if (r.variable_length && r.min_hops == 2u && r.max_hops == 2u) {
      leaf.length = ResidentPatternLength::ExactTwo;
    } else {
      return false;
    }
    leaf.direction = resident_direction(r.direction);
    leaf.relationship_types = type_domain(r.types);
    QV_CHECK(emit(std::move(leaf), r.types.size()));
    return true;
  }

  // EXISTS { MATCH p [WHERE w] [RETURN true] } of a one-hop p. The WHERE
  // joins, with AND, at most one integer equality between the end node's and
  // the outer node's properties and conditions over the outer node alone
  // (patterns, nested EXISTS): those hold or fail whatever the match, so the
  // subquery is its leaf AND them.
  types::Result<bool> subquery_leaf(const ExistentialSubquery& q, std::uint32_t depth) {
    if (!q.body.unions.empty()) return false;
    const auto& clauses = q.body.clauses;
    if (clauses.empty() || clauses.size() > 3) return false;
    const auto* m = std::get_if<clause::Match>(&clauses[0]);
    if (!m || m->optional || m->patterns.size() != 1) return false;
    std::size_t next = 1;
    const Expression* where = nullptr;
    if (next < clauses.size())
      if (const auto* w = std::get_if<clause::Where>(&clauses[next])) {
        where = &w->expression;
        ++next;
      }
    if (next < clauses.size()) {
      const auto* ret = std::get_if<clause::Return>(&clauses[next]);
      if (!ret || ret->projection.distinct || ret->projection.items.size() != 1) return false;
      const ProjectionItem& item = ret->projection.items[0];
      const auto* l = item.expression.get<expr::Literal>();
      if (item.alias || !l || l->value.kind() != LiteralValue::Kind::Boolean || !l->value.as_bool()) return false;
      ++next;
    }
    if (next != clauses.size()) return false;
    const PatternStep* step = one_step(m->patterns[0], where != nullptr);
    if (!step) return false;
    const RelationshipPattern& r = step->relationship;
    if (r.variable_length || r.min_hops || r.max_hops) return false;
    ResidentPatternPredicateLeaf leaf;
    leaf.direction = resident_direction(r.direction);
    leaf.relationship_types = type_domain(r.types);
    std::vector<const Expression*> outer_only;
    if (where) {
      std::vector<const Expression*> parts;
      conjuncts(*where, parts);
      for (const Expression* part : parts) {
        auto equality = step->node.variable ? property_equality(*part, *step->node.variable) : std::nullopt;
        if (!equality) {
          outer_only.push_back(part);
        } else if (leaf.property_equality) {
          return false;
        } else {
          leaf.property_equality = equality;
        }
      }
    }
    QV_CHECK(emit(std::move(leaf), r.types.size()));
    if (step->node.variable) bound.push_back(*step->node.variable);
    for (const Expression* part : outer_only) {
      QV_CHECK(count_instruction());
      if (!QV_TRY(lower(*part, depth + 1))) return false;
      instructions.push_back({Op::And, 0});
    }
    if (step->node.variable) bound.pop_back();
    return true;
  }

  static execution::ResidentDirection resident_direction(Direction d) { return resident_pattern_direction(d); }

  types::Result<bool> lower(const Expression& e, std::uint32_t depth) {
    if (depth > 255)
      return types::fail(ErrorCode::GpuAdmissionFailure,
                         "resident pattern predicate recursion limit exceeded during lowering");
    if (const auto* x = e.get<expr::Existential>()) return x->subquery ? subquery_leaf(*x->subquery, depth) : false;
    if (auto pattern = Expression::pattern_predicate_pattern(e)) return pattern_leaf(*pattern);
    if (const auto* u = e.get<expr::Unary>()) {
      if (u->operation != UnaryOperator::Not || !u->operand) return false;
      QV_CHECK(count_instruction());
      if (!QV_TRY(lower(*u->operand, depth + 1))) return false;
      instructions.push_back({Op::Not, 0});
      return true;
    }
    if (const auto* b = e.get<expr::Binary>()) {
      if ((b->operation != BinaryOperator::And && b->operation != BinaryOperator::Or) || !b->left || !b->right)
        return false;
      QV_CHECK(count_instruction());
      if (!QV_TRY(lower(*b->left, depth + 1))) return false;
      if (!QV_TRY(lower(*b->right, depth + 1))) return false;
      instructions.push_back({b->operation == BinaryOperator::And ? Op::And : Op::Or, 0});
      return true;
    }
    return false;
  }
};

struct CompiledPatternPredicate {
  execution::ResidentPatternPredicateRequest request;
  std::string column;
};

types::Result<std::optional<CompiledPatternPredicate>> compile_plan(const PhysicalPlan& plan,
                                                                    const ResidentInputs& in) {
  using Out = std::optional<CompiledPatternPredicate>;
  const auto read = plain_read_operators(plan);
  if (!read) return Out();
  const auto& ops = *read;
  if (ops.size() < 3) return Out();
  const auto* m = ops[0]->get<op::Match>();
  if (!m || m->optional) return Out();
  const ScanAccessKind access = m->access_path.kind();
  if (access != ScanAccessKind::Unplanned && access != ScanAccessKind::AllNodes) return Out();
  const Pattern& pattern = m->pattern;
  const NodePattern& start = pattern.start;
  if (pattern.variable || pattern.selector.kind != PathSelector::Kind::All ||
      pattern.mode != PathMode::DifferentRelationships || !pattern.steps.empty() || !start.variable ||
      !start.labels.empty() || !start.properties.empty() || start.property_predicate_present) {
    return Out();
  }
  const auto* project = ops.back()->get<op::Project>();
  if (!project || project->projection.distinct || project->extends_scope || project->projection.items.size() != 1)
    return Out();
  const ProjectionItem& item = project->projection.items[0];
  const auto* v = item.expression.get<expr::Variable>();
  if (!v || v->name != *start.variable || (item.alias && *item.alias != v->name)) return Out();
  // The filters, in order, as one conjunction.
  std::optional<Expression> condition;
  for (std::size_t i = 1; i + 1 < ops.size(); ++i) {
    const auto* f = ops[i]->get<op::Filter>();
    if (!f) return Out();
    condition = condition ? Expression::binary(std::move(*condition), BinaryOperator::And, f->predicate) : f->predicate;
  }
  if (!condition) return types::fail(ErrorCode::Internal, "resident Pattern1 filter disappeared");
  const std::uint64_t slots = in.graph->node_rows();
  if (slots > 4294967295ull)
    return types::fail(ErrorCode::GpuAdmissionFailure,
                       "resident Pattern1 visible-node scan exceeds its physical row-address width");
  auto program =
      QV_TRY(compile_pattern_predicate_expression(*condition, *start.variable, *in.names, fresh_execution_id()));
  if (!program) return Out();
  CompiledPatternPredicate out;
  auto& r = out.request;
  r.program = std::move(*program);
  r.node_slot_count = slots;
  r.scan_obligation = {1, ResidentObligationKind::PatternScan,
                       ResidentObligationScope::of(ResidentObligationScope::Kind::PatternScan)};
  r.project = in.project;
  r.bookmark = in.expected_bookmark;
  r.graph_revision = in.graph->revision();
  r.layout_version = in.graph->layout_version();
  r.output_capacity = std::min(slots, in.row_budget);
  r.layer_mask = plan.visible_layers.bits;
  QV_CHECK(r.validate());
  out.column = item.column_name();
  return Out(std::move(out));
}

// A returned property of a node variable is read after the program, at
// the kept rows only (most rows fail a selective predicate): the pipeline
// returns the variable's rows in its place.
struct DeferredProperty {
  std::size_t output = 0;
  types::PropertyId property;
  std::string name;
};

// Explicit outer rows: the plan's filters join, with AND, conditions the
// pattern program takes over one returned node variable and conditions the
// node pipeline takes. The pipeline runs the plan without the pattern
// conditions; its column of that variable (the host's rows in the host's
// order, repeats included) is the request's outer rows, and the rows whose
// node the program keeps are the answer. Dropping rows commutes with the
// other filters and with a stable sort, not with anything that counts or
// cuts rows, so those (SKIP, LIMIT, DISTINCT, aggregates, UNWIND) are left
// to the host.
struct RowsShape {
  PhysicalPlan selection;
  std::size_t item = 0;   // the outer variable's output
  std::size_t shown = 0;  // the outputs published
  execution::ResidentPatternPredicateProgram program;
  std::vector<DeferredProperty> deferred;
};

std::optional<Expression> conjunction(const std::vector<const Expression*>& parts) {
  std::optional<Expression> out;
  for (const Expression* part : parts)
    out = out ? Expression::binary(std::move(*out), BinaryOperator::And, *part) : *part;
  return out;
}

types::Result<std::optional<RowsShape>> rows_shape(const PhysicalPlan& plan, const graph::NameCatalog& names) {
  using Out = std::optional<RowsShape>;
  if (!plain_read_operators(plan)) return Out();
  const auto& ops = plan.operators;
  if (ops.empty() || !ops.front().get<op::Match>()) return Out();
  std::size_t last = ops.size();
  for (std::size_t i = ops.size(); i-- > 0;)
    if (ops[i].get<op::Project>()) {
      last = i;
      break;
    }
  if (last == ops.size()) return Out();
  const Projection& returned = ops[last].get<op::Project>()->projection;
  if (returned.distinct) return Out();
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const auto& o = ops[i];
    // An OPTIONAL MATCH's WHERE decides what it null-extends, which a later
    // filter of rows cannot do.
    if (const auto* m = o.get<op::Match>(); m && m->optional) return Out();
    if (o.get<op::Match>() || o.get<op::Filter>() || o.get<op::CardinalityCheckpoint>() || o.get<op::OrderBy>())
      continue;
    const auto* project = o.get<op::Project>();
    if (!project || project->projection.distinct) return Out();
    for (const auto& item : project->projection.items)
      if (expression::contains_aggregate(item.expression)) return Out();
  }
  // The outer variable is a node variable of a MATCH that every projection
  // before the RETURN passes on unchanged.
  auto passes_on = [&](const std::string& v) {
    for (std::size_t i = 0; i < last; ++i) {
      const auto* project = ops[i].get<op::Project>();
      if (!project) continue;
      bool kept = false;
      for (const auto& item : project->projection.items) {
        if (item.column_name() != v) continue;
        const auto* x = item.expression.get<expr::Variable>();
        if (!x || x->name != v) return false;
        kept = true;
      }
      if (!kept && !project->extends_scope) return false;
    }
    return true;
  };
  std::vector<std::string> candidates;
  auto candidate = [&](const std::optional<std::string>& v) {
    if (v && std::find(candidates.begin(), candidates.end(), *v) == candidates.end() && passes_on(*v))
      candidates.push_back(*v);
  };
  for (const auto& o : ops)
    if (const auto* m = o.get<op::Match>()) {
      candidate(m->pattern.start.variable);
      for (const auto& step : m->pattern.steps) candidate(step.node.variable);
    }
  if (candidates.empty()) return Out();

  RowsShape shape;
  shape.selection = plan;
  shape.selection.route_memo = std::make_shared<PlanRouteMemo>();
  shape.selection.operators.clear();
  std::optional<std::string> outer;
  std::vector<const Expression*> patterns;
  std::size_t returned_at = 0;  // the RETURN's place in the selection
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const auto& o = ops[i];
    const auto* f = o.get<op::Filter>();
    if (!f) {
      if (i == last) returned_at = shape.selection.operators.size();
      shape.selection.operators.push_back(o);
      continue;
    }
    std::vector<const Expression*> parts, kept;
    split_conjuncts(f->predicate, parts);
    for (const Expression* part : parts) {
      const std::string* lowered = nullptr;
      for (const auto& name : candidates) {
        // A trial lowering; the program is compiled once the parts are known.
        if (QV_TRY(compile_pattern_predicate_expression(*part, name, names, {1, 1}))) {
          lowered = &name;
          break;
        }
      }
      if (!lowered) {
        kept.push_back(part);
        continue;
      }
      if (outer && *outer != *lowered) return Out();  // patterns over two variables
      outer = *lowered;
      patterns.push_back(part);
    }
    if (auto rest = conjunction(kept)) shape.selection.operators.push_back(op::Filter{std::move(*rest)});
  }
  if (!outer) return Out();
  auto program =
      QV_TRY(compile_pattern_predicate_expression(*conjunction(patterns), *outer, names, fresh_execution_id()));
  if (!program) return Out();
  shape.program = std::move(*program);
  // The outer column is the RETURN's item of the variable, or one more
  // item, not published, when the RETURN leaves it out.
  shape.shown = returned.items.size();
  shape.item = shape.shown;
  for (std::size_t i = 0; i < returned.items.size() && shape.item == shape.shown; ++i) {
    const auto* x = returned.items[i].expression.get<expr::Variable>();
    if (x && x->name == *outer) shape.item = i;
  }
  auto* project = shape.selection.operators[returned_at].get<op::Project>();
  // Only where nothing after the RETURN names its columns (an ORDER BY of
  // an alias).
  bool tail_free = true;
  for (std::size_t i = last + 1; i < ops.size(); ++i)
    if (!ops[i].get<op::CardinalityCheckpoint>()) tail_free = false;
  for (std::size_t i = 0; tail_free && i < returned.items.size(); ++i) {
    const ProjectionItem& item = returned.items[i];
    const auto* p = item.expression.get<expr::Property>();
    const auto* base = p && p->base ? p->base->get<expr::Variable>() : nullptr;
    if (!base || std::find(candidates.begin(), candidates.end(), base->name) == candidates.end()) continue;
    const auto property = names.property_id(p->key);
    if (!property) continue;
    shape.deferred.push_back({i, *property, item.column_name()});
    ProjectionItem& rows = project->projection.items[i];
    rows.expression.node = expr::Variable{base->name};
    rows.alias = std::string("\0pattern rows deferred ", 23) + std::to_string(i);
  }
  if (shape.item == shape.shown) {
    ProjectionItem item;
    item.expression.node = expr::Variable{*outer};
    item.alias = std::string("\0pattern rows outer", 19);
    project->projection.items.push_back(std::move(item));
  }
  return Out(std::move(shape));
}

// The positions of `input` whose rows the program kept: `kept` is a stable
// subsequence keeping every copy of a row or none (checked), so each input
// row is kept exactly when it is the next kept one.
std::vector<std::uint32_t> kept_positions(const std::vector<std::uint32_t>& input,
                                          const std::vector<std::uint32_t>& kept) {
  std::vector<std::uint32_t> out;
  out.reserve(kept.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < input.size() && next < kept.size(); ++i)
    if (input[i] == kept[next]) {
      out.push_back(static_cast<std::uint32_t>(i));
      ++next;
    }
  return out;
}

types::Result<std::optional<ResidentReadOutput>> run_pattern_rows_plan(const PhysicalPlan& plan,
                                                                       const ResidentInputs& in,
                                                                       const execution::ResultSink* sink) {
  using Out = std::optional<ResidentReadOutput>;
  auto shape = QV_TRY(compile_pattern_plan(in, [&] { return rows_shape(plan, *in.names); }));
  if (!shape) return Out();
  bool filtered = false;
  const PipelineColumnsConsumer consume = [&](const PipelineColumns& columns) -> types::Result<Out> {
    const auto& outputs = columns.compiled.outputs;
    const execution::ExecutionBackend* cpu = &columns.backend;
    if (!cpu->supports_native_pattern_predicate() || shape->item >= outputs.size() ||
        outputs[shape->item].kind != ResidentOutput::Kind::Node || !columns.sources[shape->item].rows)
      return Out();
    execution::ResidentPatternPredicateRequest r;
    r.program = shape->program;
    r.rows = *columns.sources[shape->item].rows;
    r.node_slot_count = in.graph->node_rows();
    r.project = in.project;
    r.bookmark = in.expected_bookmark;
    r.graph_revision = in.graph->revision();
    r.layout_version = in.graph->layout_version();
    r.output_capacity = std::min<std::uint64_t>(r.rows->size(), in.row_budget);
    r.layer_mask = plan.visible_layers.bits;
    // A null row (an OPTIONAL MATCH's) or a domain past the row addresses.
    if (auto valid = r.validate(); !valid) {
      if (leaves_to_host(valid.error())) return Out();
      return types::fail(std::move(valid.error()));
    }
    QV_CHECK(types::check_execution(*in.execution));
    auto ran = cpu->execute_pattern_predicate(r, in.execution->cancellation);
    if (!ran && leaves_to_host(ran.error())) return Out();
    const auto result =
        QV_TRY(execution::ResidentPatternPredicateResult::validate(QV_TRY(std::move(ran)), r, cpu->kind()));
    QV_CHECK(types::check_execution(*in.execution));
    const auto keep = kept_positions(*r.rows, result.rows);
    filtered = true;
    if (shape->deferred.empty())
      return Out(QV_TRY(
          publish_pipeline_columns(plan, columns, in, sink, ResidentFamily::PatternPredicate, &keep, shape->shown)));
    // A column the store keeps as integers is copied at the kept positions
    // (the pipeline's typed column, as it would have gathered it); any
    // other is read through the view.
    CompiledResidentPlan published{{}, {}, {}, {}, outputs};
    std::vector<PipelineSource> sources(columns.sources.begin(), columns.sources.end());
    std::vector<execution::ResidentI64Column> integers;
    integers.reserve(shape->deferred.size());  // the sources point into it
    const graph::PropertyColumns& properties = in.graph->nodes().properties;
    for (const DeferredProperty& d : shape->deferred) {
      ResidentOutput& o = published.outputs[d.output];
      if (o.kind != ResidentOutput::Kind::Node || !sources[d.output].rows) return Out();
      o.property = d.property;
      o.name = d.name;
      if (!keeps_integers(properties, d.property)) {
        o.kind = ResidentOutput::Kind::NodeProperty;
        continue;
      }
      o.kind = ResidentOutput::Kind::IntegerProperty;
      execution::ResidentI64Column& c = integers.emplace_back();
      c.binding = o.binding;
      c.property = d.property;
      QV_CHECK(types::check_execution(*in.execution));
      gather_integer_property(properties, d.property, *sources[d.output].rows, &keep, c);
      sources[d.output].integers = &c;
    }
    const PipelineColumns read{published, sources, columns.rows, columns.view, columns.backend, columns.store_only};
    return Out(
        QV_TRY(publish_pipeline_columns(plan, read, in, sink, ResidentFamily::PatternPredicate, &keep, shape->shown)));
  };
  // No sink for the pipeline itself: a pipeline that answers without the
  // consumer (a form that publishes its own rows) has published nothing.
  auto out = QV_TRY(run_basic_plan(shape->selection, in, nullptr, &consume));
  if (!filtered) return Out();
  return out;
}

}  // namespace

execution::ResidentPatternTypeFilter resident_pattern_type_filter(const std::vector<std::string>& types,
                                                                  const graph::NameCatalog& names) {
  ResidentPatternTypeFilter f;
  if (types.empty()) return f;
  for (const auto& name : types)
    if (auto id = names.relationship_type_id(name)) f.types.push_back(*id);
  std::sort(f.types.begin(), f.types.end(), [](auto a, auto b) { return a.value < b.value; });
  f.types.erase(std::unique(f.types.begin(), f.types.end()), f.types.end());
  f.kind = f.types.empty() ? ResidentPatternTypeFilter::Kind::Impossible : ResidentPatternTypeFilter::Kind::Listed;
  return f;
}

execution::ResidentDirection resident_pattern_direction(Direction d) {
  switch (d) {
    case Direction::Outgoing: return execution::ResidentDirection::Outgoing;
    case Direction::Incoming: return execution::ResidentDirection::Incoming;
    case Direction::Undirected: return execution::ResidentDirection::Undirected;
  }
  return execution::ResidentDirection::Undirected;
}

types::Result<std::optional<execution::ResidentPatternPredicateProgram>> compile_pattern_predicate_expression(
    const Expression& condition, std::string_view outer, const graph::NameCatalog& names,
    execution::ResidentExecutionId execution) {
  using Out = std::optional<execution::ResidentPatternPredicateProgram>;
  Lowering lowering{names, outer, {}, {}, 2, 0, {}};
  if (!QV_TRY(lowering.lower(condition, 0))) return Out();
  execution::ResidentPatternPredicateProgram program;
  program.final_obligation = {lowering.next_obligation, ResidentObligationKind::PatternFilter,
                              ResidentObligationScope::of(ResidentObligationScope::Kind::PatternFinal)};
  program.leaves = std::move(lowering.leaves);
  program.instructions = std::move(lowering.instructions);
  program.execution = execution;
  QV_CHECK(program.validate());
  return Out(std::move(program));
}

types::Result<std::optional<ResidentReadOutput>> run_pattern_predicate_plan(const PhysicalPlan& plan,
                                                                            const ResidentInputs& in,
                                                                            const execution::ResultSink* sink) {
  using Out = std::optional<ResidentReadOutput>;
  auto pattern = QV_TRY(compile_pattern_plan(in, [&] { return compile_plan(plan, in); }));
  if (!pattern) return run_pattern_rows_plan(plan, in, sink);
  const auto& request = pattern->request;
  const auto ran = QV_TRY(run_pattern_request<execution::ResidentPatternPredicateResult>(
      in, request, &execution::ExecutionBackend::execute_pattern_predicate));
  if (!ran) return Out();
  const auto& result = *ran;
  GraphReadView view(*in.graph);
  const execution::Row base;
  execution::RowMaker maker(base, 1);
  std::vector<execution::Row> rows;
  rows.reserve(result.rows.size());
  for (std::size_t i = 0; i < result.rows.size(); ++i) {
    if (i % 4096 == 0) QV_CHECK(types::check_execution(*in.execution));
    const std::uint32_t n = result.rows[i];
    const auto node = view.node_dense(n);
    if (!node)
      return types::fail(ErrorCode::CorruptStorage, "resident Pattern1 selected a missing or deleted canonical node");
    if (!plan.visible_layers.contains(node->layer()))
      return types::fail(ErrorCode::CorruptStorage,
                         "resident Pattern1 selected a node outside the query's visible layers");
    execution::Row row = maker.make();
    row.insert(pattern->column, execution::BindingValue::node(n));
    rows.push_back(std::move(row));
  }
  return Out(
      QV_TRY(publish_resident_rows(plan, in, sink, view, rows, {pattern->column}, ResidentFamily::PatternPredicate)));
}

}  // namespace qv::cypher::resident

#include "cypher/resident/variable_path_compile.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <set>

#include "cypher/resident/compiler_helpers.h"
#include "cypher/syntax/builtin.h"
#include "cypher/value/compare.h"
#include "cypher/value/literal.h"
#include "cypher/view/graph_read_view.h"
#include "graph/index/one_key_probe.h"

namespace qv::cypher::resident {
namespace {

using execution::ResidentExecutionObligation;
using execution::ResidentVariablePathRequest;
using execution::ResidentVariablePathSegment;
using execution::ResidentVariablePathStringSetPredicate;
using K = execution::ResidentObligationKind;
using S = execution::ResidentObligationScope::Kind;
template <typename T>
using Maybe = types::Result<std::optional<T>>;

constexpr std::uint64_t kSegmentObligation = 0x5650534547000000;       // "VPSEG"
constexpr std::uint64_t kInputScanObligation = 0x56505343414E0001;     // "VPSCAN" + 1
constexpr std::uint64_t kTerminalScanObligation = 0x56505343414E0002;  // "VPSCAN" + 2
constexpr std::uint64_t kCartesianObligation = 0x5650434152540001;     // "VPCART" + 1
constexpr std::uint64_t kFinalObligation = 0x565046494E414C01;         // "VPFINAL" 1
constexpr std::uint64_t kPostObligation = 0x5650504F53540000;          // "VPPOST" + n

ResidentExecutionObligation obligation(std::uint64_t id, K kind, S scope, std::uint16_t index = 0) {
  return {id, kind, execution::ResidentObligationScope::of(scope, index)};
}

// The string of a literal or of a parameter bound to a scalar STRING.
std::optional<types::SharedText> string_constant(const Expression& e, const Parameters& parameters) {
  if (const auto* literal = e.get<expr::Literal>()) {
    if (literal->value.kind() != LiteralValue::Kind::String) return std::nullopt;
    return types::SharedText::copy_of(literal->value.as_string());
  }
  const auto* scalar = bound_parameter_scalar(e, parameters);
  if (scalar && scalar->kind() == types::ValueKind::String) return scalar->as_string();
  return std::nullopt;
}

// The scalar of a literal or bound parameter, for a start map resolved
// against the store: NULL, BOOLEAN, INTEGER, FLOAT or STRING.
std::optional<types::ScalarValue> scalar_constant(const Expression& e, const Parameters& parameters) {
  std::optional<types::ScalarValue> v;
  if (const auto* literal = e.get<expr::Literal>()) {
    if (literal->value.kind() == LiteralValue::Kind::Bytes) return std::nullopt;
    v = value::scalar_of_literal(literal->value);
  } else if (const auto* scalar = bound_parameter_scalar(e, parameters)) {
    v = *scalar;
  } else {
    return std::nullopt;
  }
  switch (v->kind()) {
    case types::ValueKind::Null:
    case types::ValueKind::Boolean:
    case types::ValueKind::Integer:
    case types::ValueKind::Float:
    case types::ValueKind::String: return v;
    default: return std::nullopt;
  }
}

int compare_bytes(const types::SharedText& a, const types::SharedText& b) {
  const std::size_t n = std::min(a.size(), b.size());
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0 ? -1 : 1;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

bool predicate_less(const ResidentVariablePathStringSetPredicate& a, const ResidentVariablePathStringSetPredicate& b) {
  if (a.property != b.property) return a.property < b.property;
  return std::lexicographical_compare(a.values.begin(), a.values.end(), b.values.begin(), b.values.end(),
                                      [](const auto& x, const auto& y) { return compare_bytes(x, y) < 0; });
}

bool zero_length_only(std::uint32_t min, std::optional<std::uint32_t> max) { return min == 0 && max == 0u; }

// The hop bounds of a relationship pattern.
std::pair<std::uint32_t, std::optional<std::uint32_t>> hop_bounds(const RelationshipPattern& r) {
  if (!r.variable_length && !r.min_hops && !r.max_hops) return {1, 1u};
  if (!r.variable_length && !r.min_hops) return {1, r.max_hops};
  return {r.min_hops.value_or(1), r.max_hops};
}

bool step_zero_only(const PatternStep& step) {
  const auto [min, max] = hop_bounds(step.relationship);
  return zero_length_only(min, max);
}

// The nodes of the store that carry the labels and whose properties equal
// the constants under Cypher equality, ascending: the start rows of a start
// map that the fused scan cannot express.
types::Result<std::vector<std::uint32_t>> resolve_start_rows(
    const VariablePathCompileInputs& in, const std::vector<types::LabelId>& labels,
    const std::vector<std::pair<std::string, types::ScalarValue>>& properties, LayerMask layers) {
  const graph::GraphStore& graph = *in.graph;
  const graph::NameCatalog& catalog = *in.catalog;
  const graph::IndexCatalog* indexes = in.indexes;
  std::vector<std::uint32_t> rows;
  std::vector<std::pair<types::PropertyId, const types::ScalarValue*>> wanted;
  for (const auto& [key, constant] : properties) {
    const auto id = catalog.property_id(key);
    // NULL equals nothing; an unknown key is absent on every node.
    if (!id || constant.kind() == types::ValueKind::Null) return rows;
    wanted.emplace_back(*id, &constant);
  }
  const GraphReadView view(graph);
  auto matches = [&](std::uint32_t row) {
    const auto read = view.node_dense(row);
    if (!read) return false;
    for (const auto& [id, want] : wanted) {
      const auto stored = read->property(id);
      if (!stored || value::equal_plain_scalars(*stored, *want) != value::Truth::True) return false;
    }
    return true;
  };
  // An equality index of one of the labels answers the first key as the
  // host's start lookup does; its candidates are then tested like scanned
  // nodes, so the rows are the scan's.
  const auto& table = graph.nodes();
  auto keep_candidates = [&](std::vector<std::uint32_t> candidates) {
    if (!std::is_sorted(candidates.begin(), candidates.end())) std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    for (const std::uint32_t row : candidates) {
      if (row >= table.rows() || table.is_deleted(row) || !layers.contains(table.layer_at(row))) continue;
      const auto own = graph.node_labels(row);
      bool keep = true;
      for (const auto& l : labels) keep = keep && std::find(own.begin(), own.end(), l) != own.end();
      if (keep && matches(row)) rows.push_back(row);
    }
  };
  for (const types::LabelId label : labels) {
    if (!indexes || wanted.empty()) break;
    std::vector<std::uint32_t> candidates;
    const auto answer = graph::append_equality_rows(*indexes, label, wanted[0].first, *wanted[0].second, candidates);
    if (!answer || *answer != graph::OneKeyProbe::Answered) continue;
    keep_candidates(std::move(candidates));
    return rows;
  }
  // An integer key whose column holds integers alone equals exactly the rows
  // holding that integer (a stored float would sit in a mixed column): the
  // backend's column filter narrows to them.
  for (const auto& [id, want] : wanted) {
    if (!in.backend || !in.cancel || want->kind() != types::ValueKind::Integer) break;
    if (table.properties.is_mixed(id)) continue;
    const graph::TypedColumn* column = table.properties.column(id);
    if (column == nullptr) return rows;  // no node holds the key
    if (column->kind() != graph::ColumnKind::Integer) continue;
    const execution::ExecutionBackend* backend = in.backend();
    if (!backend) break;
    auto found = backend->filter_node_i64(in.project, id, execution::CompareOp::Eq, want->as_integer(), *in.cancel);
    if (!found && found.error().code() == types::ErrorCode::GpuAdmissionFailure) break;
    keep_candidates(QV_TRY(std::move(found)));
    return rows;
  }
  auto scan = graph.scan_nodes(labels.empty() ? std::nullopt : std::optional<types::LabelId>(labels[0]), layers);
  while (auto node = scan.next()) {
    const auto own = node->labels();
    bool keep = true;
    for (const auto& l : labels) keep = keep && std::find(own.begin(), own.end(), l) != own.end();
    if (!keep) continue;
    if (matches(node->row())) rows.push_back(node->row());
  }
  return rows;
}

bool is_call(const Expression& e, std::string_view name, std::size_t arguments) {
  const auto* f = e.get<expr::Function>();
  return f && !f->distinct && f->name.size() == 1 && f->arguments.size() == arguments &&
         lower_function_name(f->name) == name;
}

// f(p) of the path variable p.
bool is_path_call(const Expression& e, std::string_view name, const std::string& path) {
  if (!is_call(e, name, 1)) return false;
  const auto* v = e.get<expr::Function>()->arguments[0].get<expr::Variable>();
  return v && v->name == path;
}

bool is_variable(const Expression& e, const std::optional<std::string>& name) {
  const auto* v = e.get<expr::Variable>();
  return v && name && v->name == *name;
}

bool is_count_star(const Expression& e) {
  return is_call(e, "count", 1) && e.get<expr::Function>()->arguments[0].get<expr::Star>();
}

// x.k of the variable x: the key, or none.
std::optional<std::string> property_of_variable(const Expression& e, const std::optional<std::string>& name) {
  const auto* p = e.get<expr::Property>();
  if (!p || !p->base || !is_variable(*p->base, name)) return std::nullopt;
  return p->key;
}

// The plan of a request with one result column.
CompiledResidentVariablePathPlan one_column(ResidentVariablePathRequest request,
                                            CompiledResidentVariablePathOutput::Kind kind, std::string column,
                                            VariablePathNodePosition position = {}) {
  CompiledResidentVariablePathPlan out;
  out.request = std::move(request);
  out.outputs.push_back({kind, std::move(column), position, {}});
  return out;
}

// The request with its final projection sealed, validated again, as the
// plan of one column.
types::Result<std::optional<CompiledResidentVariablePathPlan>> sealed_plan(
    ResidentVariablePathRequest request, CompiledResidentVariablePathOutput::Kind kind, std::string column) {
  QV_CHECK(request.validate());
  return std::optional<CompiledResidentVariablePathPlan>(one_column(std::move(request), kind, std::move(column)));
}

// The count of a LIMIT of a non-negative integer literal; none for any other
// operator or count.
std::optional<std::uint64_t> literal_limit(const PhysicalOperator& o) {
  const auto* l = o.get<op::Limit>();
  const auto* literal = l ? l->count.get<expr::Literal>() : nullptr;
  if (!literal || literal->value.kind() != LiteralValue::Kind::Integer || literal->value.as_int() < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(literal->value.as_int());
}

bool bare(const NodePattern& n) { return n.labels.empty() && n.properties.empty() && !n.property_predicate_present; }

// One fixed hop without a map (types, direction and variable free).
bool fixed_one_hop(const RelationshipPattern& r) {
  return !r.variable_length && !r.min_hops && !r.max_hops && r.properties.empty();
}

bool plain_trails(const Pattern& p) {
  return p.selector == PathSelector{} && p.mode == PathMode::DifferentRelationships;
}

// The projection a WITH ... WHERE puts before its filter, and the one that
// narrows the row to the WITH's items after it.
bool with_where_pair(const op::Project* before, const op::Project* after, std::size_t items) {
  if (!before || !after || !before->extends_scope || after->extends_scope || before->projection.distinct ||
      after->projection.distinct || before->projection.items.size() != items ||
      after->projection.items.size() != items) {
    return false;
  }
  for (std::size_t i = 0; i < items; ++i) {
    const std::string name = before->projection.items[i].column_name();
    if (!is_variable(after->projection.items[i].expression, name) || after->projection.items[i].column_name() != name) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::vector<types::LabelId>> canonical_labels(const std::vector<std::string>& names,
                                                            const graph::NameCatalog& catalog) {
  std::vector<types::LabelId> out;
  for (const auto& name : names) {
    const auto id = catalog.label_id(name);
    if (!id) return std::nullopt;
    out.push_back(*id);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<std::vector<ResidentVariablePathStringSetPredicate>> compile_node_predicates(
    const std::vector<const NodePattern*>& nodes, const graph::NameCatalog& catalog, const Parameters& parameters) {
  std::vector<ResidentVariablePathStringSetPredicate> out;
  for (const NodePattern* node : nodes) {
    for (const auto& entry : node->properties) {
      const auto text = string_constant(entry.value, parameters);
      const auto key = catalog.property_id(entry.key);
      if (!text || !key) return std::nullopt;
      out.push_back({*key, {*text}});
    }
  }
  return out;
}

void canonicalize_string_values(std::vector<types::SharedText>& values) {
  std::sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return compare_bytes(a, b) < 0; });
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

void canonicalize_string_set_predicates(std::vector<ResidentVariablePathStringSetPredicate>& predicates) {
  for (auto& p : predicates) canonicalize_string_values(p.values);
  std::sort(predicates.begin(), predicates.end(), predicate_less);
  predicates.erase(std::unique(predicates.begin(), predicates.end()), predicates.end());
}

std::optional<std::vector<std::pair<std::string, ResidentVariablePathStringSetPredicate>>> compile_source_filter(
    const Expression& e, const graph::NameCatalog& catalog, const Parameters& parameters) {
  using Out = std::vector<std::pair<std::string, ResidentVariablePathStringSetPredicate>>;
  const auto* binary = e.get<expr::Binary>();
  if (!binary) return std::nullopt;
  auto property_of = [](const Expression& x) -> const expr::Property* {
    const auto* p = x.get<expr::Property>();
    return p && p->base && p->base->get<expr::Variable>() ? p : nullptr;
  };
  if (binary->operation == BinaryOperator::And) {
    auto left = compile_source_filter(*binary->left, catalog, parameters);
    if (!left) return std::nullopt;
    auto right = compile_source_filter(*binary->right, catalog, parameters);
    if (!right) return std::nullopt;
    left->insert(left->end(), right->begin(), right->end());
    return left;
  }
  if (binary->operation == BinaryOperator::Equal) {
    const expr::Property* p = property_of(*binary->left);
    const Expression* other = binary->right.get();
    if (!p) {
      p = property_of(*binary->right);
      other = binary->left.get();
    }
    if (!p) return std::nullopt;
    const auto text = string_constant(*other, parameters);
    const auto key = catalog.property_id(p->key);
    if (!text || !key) return std::nullopt;
    return Out{{p->base->get<expr::Variable>()->name, {*key, {*text}}}};
  }
  if (binary->operation == BinaryOperator::In) {
    const expr::Property* p = property_of(*binary->left);
    const auto* list = binary->right->get<expr::List>();
    if (!p || !list) return std::nullopt;
    std::vector<types::SharedText> values;
    for (const auto& item : list->items) {
      const auto* literal = item.get<expr::Literal>();
      if (!literal || literal->value.kind() != LiteralValue::Kind::String) return std::nullopt;
      values.push_back(types::SharedText::copy_of(literal->value.as_string()));
    }
    const auto key = catalog.property_id(p->key);
    if (!key) return std::nullopt;
    canonicalize_string_values(values);
    return Out{{p->base->get<expr::Variable>()->name, {*key, std::move(values)}}};
  }
  return std::nullopt;
}

VariablePathNodePosition node_output_position(const Pattern& pattern, const std::optional<std::string>& terminal,
                                              std::string_view name) {
  const auto& steps = pattern.steps;
  if (terminal && *terminal == name && !steps.empty() && steps.back().node.variable == terminal) return {1, 0};
  if (pattern.start.variable && *pattern.start.variable == name) return {0, 0};
  if (steps.empty()) return {};
  if (steps.back().node.variable && *steps.back().node.variable == name) return {3, 0};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (!steps[i].node.variable || *steps[i].node.variable != name) continue;
    bool before = true, after = true;
    for (std::size_t k = 0; k <= i; ++k) before = before && step_zero_only(steps[k]);
    for (std::size_t k = i + 1; k < steps.size(); ++k) after = after && step_zero_only(steps[k]);
    if (before) return {0, 0};
    if (after) return {3, 0};
    if (i < 65536) return {2, static_cast<std::uint16_t>(i)};
    return {};
  }
  return {};
}

Maybe<ResidentVariablePathRequest> compile_request_from_sources(const PhysicalPlan& plan,
                                                                const VariablePathCompileInputs& in,
                                                                StringSetPredicateMap predicates,
                                                                const Pattern& pattern, bool optional,
                                                                execution::ResidentExecutionId execution) {
  using Declined = std::optional<ResidentVariablePathRequest>;
  const graph::NameCatalog& catalog = *in.catalog;
  const Parameters& parameters = *in.parameters;
  if (!(pattern.selector == PathSelector{}) || pattern.mode != PathMode::DifferentRelationships) return Declined{};
  std::vector<std::string> start_labels = pattern.start.labels;
  std::vector<const NodePattern*> start_sources = {&pattern.start};
  std::map<std::string, std::uint64_t, std::less<>> positions;
  if (pattern.start.variable) positions[*pattern.start.variable] = 0;
  std::set<std::string, std::less<>> relationship_variables;
  std::uint64_t position = 0;

  ResidentVariablePathRequest r;
  r.segments.reserve(std::max<std::size_t>(pattern.steps.size(), 1));
  for (std::size_t i = 0; i < pattern.steps.size(); ++i) {
    const PatternStep& step = pattern.steps[i];
    const RelationshipPattern& rel = step.relationship;
    ResidentVariablePathSegment s;
    const auto [min, max] = hop_bounds(rel);
    const bool zero_only = zero_length_only(min, max);
    bool contradictory = false;
    if (!zero_only && !rel.properties.empty()) {
      // Two different values for one key match no relationship; any other
      // map is left to the host, whose equality also matches floats.
      std::map<std::string, std::int64_t, std::less<>> values;
      for (const auto& entry : rel.properties) {
        const auto v = integer_literal_or_parameter(entry.value, parameters);
        if (!v || !catalog.property_id(entry.key)) return Declined{};
        const auto [it, inserted] = values.emplace(entry.key, *v);
        if (!inserted && it->second != *v) contradictory = true;
      }
      if (!contradictory) return Declined{};
    }
    if (!zero_only) ++position;
    std::vector<const NodePattern*> target_sources;
    if (!step.node.properties.empty()) {
      if (position == 0) {
        start_sources.push_back(&step.node);
      } else {
        target_sources.push_back(&step.node);
      }
    }
    if (!step.node.labels.empty()) {
      if (position == 0) {
        start_labels.insert(start_labels.end(), step.node.labels.begin(), step.node.labels.end());
      } else if (auto labels = canonical_labels(step.node.labels, catalog)) {
        s.target_labels = std::move(*labels);
      } else {
        s.target_labels_known_empty = true;
      }
    }
    if (step.node.variable) {
      const auto it = positions.find(*step.node.variable);
      if (it == positions.end()) {
        positions.emplace(*step.node.variable, position);
      } else if (it->second != position) {
        if (it->second == 0 && pattern.start.variable == step.node.variable) {
          s.target_equals_path_start = true;
        } else {
          return Declined{};
        }
      }
    }
    if (rel.variable && !relationship_variables.insert(*rel.variable).second) return Declined{};
    for (const auto& name : rel.types) {
      if (const auto id = catalog.relationship_type_id(name)) s.relationship_types.push_back(*id);
    }
    std::sort(s.relationship_types.begin(), s.relationship_types.end());
    s.relationship_types.erase(std::unique(s.relationship_types.begin(), s.relationship_types.end()),
                               s.relationship_types.end());
    s.relationship_types_known_empty = (!rel.types.empty() && s.relationship_types.empty()) || contradictory;
    if (contradictory) s.relationship_types.clear();
    auto target = compile_node_predicates(target_sources, catalog, parameters);
    if (!target) return Declined{};
    canonicalize_string_set_predicates(*target);
    s.target_predicates = std::move(*target);
    if (i == 65536) {
      return types::fail(types::ErrorCode::GpuAdmissionFailure,
                         "variable-path segment count exceeds the execution obligation ABI");
    }
    switch (rel.direction) {
      case Direction::Outgoing: s.direction = execution::ResidentDirection::Outgoing; break;
      case Direction::Incoming: s.direction = execution::ResidentDirection::Incoming; break;
      case Direction::Undirected: s.direction = execution::ResidentDirection::Undirected; break;
    }
    s.minimum_hops = min;
    s.maximum_hops = max;
    s.obligation =
        obligation(kSegmentObligation + i, K::PatternTraversal, S::PatternLeaf, static_cast<std::uint16_t>(i));
    r.segments.push_back(std::move(s));
  }
  if (pattern.steps.empty()) {
    ResidentVariablePathSegment s;
    s.minimum_hops = 0;
    s.maximum_hops = 0;
    s.obligation = obligation(kSegmentObligation, K::PatternTraversal, S::PatternLeaf, 0);
    r.segments.push_back(std::move(s));
  }

  // The start: a fused scan of labels and string sets, or, when the start
  // map asks for other kinds, the rows of the store that satisfy it.
  auto labels = canonical_labels(start_labels, catalog);
  if (!labels) return Declined{};
  bool other_kinds = false;
  std::vector<std::pair<std::string, types::ScalarValue>> constants;
  for (const NodePattern* node : start_sources) {
    for (const auto& entry : node->properties) {
      auto v = scalar_constant(entry.value, parameters);
      if (!v) return Declined{};
      if (v->kind() != types::ValueKind::String) other_kinds = true;
      constants.emplace_back(entry.key, std::move(*v));
    }
  }
  std::vector<ResidentVariablePathStringSetPredicate> start_predicates;
  if (pattern.start.variable) {
    if (const auto it = predicates.find(*pattern.start.variable); it != predicates.end()) {
      start_predicates = std::move(it->second);
      predicates.erase(it);
    }
  }
  if (!predicates.empty()) return Declined{};
  if (other_kinds) {
    auto rows = QV_TRY(resolve_start_rows(in, *labels, constants, plan.visible_layers));
    // What earlier filters asked of the start holds or not on each row too.
    if (!start_predicates.empty()) return Declined{};
    r.input = execution::ResidentVariablePathRows{std::move(rows)};
  } else {
    auto fused = compile_node_predicates(start_sources, catalog, parameters);
    if (!fused) return Declined{};
    fused->insert(fused->end(), start_predicates.begin(), start_predicates.end());
    canonicalize_string_set_predicates(*fused);
    r.input = execution::ResidentVariablePathVisibleNodeScan{
        in.graph->node_rows(), std::move(*labels), std::move(*fused),
        obligation(kInputScanObligation, K::PatternScan, S::PatternScan)};
  }

  const op::Project* last = plan.operators.empty() ? nullptr : plan.operators.back().get<op::Project>();
  r.distinct_endpoints = pattern.steps.size() == 1 && !pattern.variable && !pattern.steps[0].relationship.variable &&
                         r.segments[0].minimum_hops <= 1 && last && last->projection.distinct;
  r.project = in.project;
  r.expected_bookmark = in.expected_bookmark;
  r.expected_graph_revision = in.graph->revision();
  r.expected_layout_version = in.graph->layout_version();
  r.expected_node_slots = in.graph->node_rows();
  r.expected_edge_slots = in.graph->edge_rows();
  r.layers = plan.visible_layers.bits;
  r.execution = execution;
  r.optional = optional;
  r.final_obligation = obligation(kFinalObligation, K::PatternFilter, S::PatternFinal);
  r.final_projection = execution::vp::Publications{};
  r.maximum_frontier_paths = std::max<std::uint64_t>(in.capacity, 1);
  r.maximum_output_rows = in.capacity;
  QV_CHECK(r.validate());
  return std::optional<ResidentVariablePathRequest>(std::move(r));
}

Maybe<ResidentVariablePathRequest> compile_request(const PhysicalPlan& plan, const VariablePathCompileInputs& in,
                                                   const Pattern& pattern, execution::ResidentExecutionId execution) {
  return compile_request_from_sources(plan, in, {}, pattern, false, execution);
}

Maybe<ResidentVariablePathRequest> compile_bound_terminal_request(const PhysicalPlan& plan,
                                                                  const VariablePathCompileInputs& in,
                                                                  const Pattern& pattern, const NodePattern& terminal,
                                                                  bool optional,
                                                                  execution::ResidentExecutionId execution) {
  using Declined = std::optional<ResidentVariablePathRequest>;
  auto labels = canonical_labels(terminal.labels, *in.catalog);
  auto predicates = compile_node_predicates({&terminal}, *in.catalog, *in.parameters);
  if (!labels || !predicates) return Declined{};
  canonicalize_string_set_predicates(*predicates);
  auto request = QV_TRY(compile_request_from_sources(plan, in, {}, pattern, optional, execution));
  if (!request) return Declined{};
  request->bound_terminal_scan = execution::ResidentVariablePathBoundTerminalScan{
      std::move(*labels), std::move(*predicates), obligation(kTerminalScanObligation, K::PatternScan, S::PatternScan)};
  request->cartesian_obligation = obligation(kCartesianObligation, K::PatternCartesian, S::PatternCartesian);
  QV_CHECK(request->validate());
  return request;
}

std::optional<std::vector<CompiledResidentVariablePathOutput>> compile_outputs(
    const Projection& projection, const Pattern& pattern, const graph::NameCatalog& catalog,
    const std::optional<std::string>& terminal, bool optional) {
  using Out = CompiledResidentVariablePathOutput;
  if (projection.distinct || projection.items.empty()) return std::nullopt;
  // The variable of the one variable-length step, when every other step is
  // zero-length only: its list is the path's relationships.
  auto relationship_list_variable = [&](std::string_view name) {
    std::size_t found = 0;
    bool others_zero = true;
    for (const auto& step : pattern.steps) {
      const auto& r = step.relationship;
      if (r.variable && *r.variable == name && (r.variable_length || r.min_hops || r.max_hops)) {
        ++found;
      } else if (!step_zero_only(step)) {
        others_zero = false;
      }
    }
    return found == 1 && others_zero;
  };
  auto relationship_variable = [&](std::string_view name) {
    return std::any_of(pattern.steps.begin(), pattern.steps.end(),
                       [&](const PatternStep& s) { return s.relationship.variable == name; });
  };
  auto position_of = [&](std::string_view name) { return node_output_position(pattern, terminal, name); };
  // A column of a variable's whole value.
  auto variable_column = [&](const std::string& name, std::string column) -> std::optional<Out> {
    Out o;
    o.column = std::move(column);
    const auto position = position_of(name);
    if (pattern.variable && *pattern.variable == name) {
      o.kind = Out::Kind::WholePath;
    } else if (position.code != 0xFFFF) {
      o.kind = Out::Kind::NodeAtPosition;
      o.position = position;
    } else if (relationship_list_variable(name)) {
      o.kind = Out::Kind::PathRelationships;
    } else {
      return std::nullopt;
    }
    return o;
  };
  std::vector<Out> out;
  // count(*), count(x) and count(DISTINCT n) alone: the path rows counted,
  // or the distinct nodes at one position (never null on these paths). The
  // path and its relationships are null on the rows OPTIONAL adds.
  if (const auto* f = projection.items.size() == 1 ? projection.items[0].expression.get<expr::Function>() : nullptr;
      f && f->arguments.size() == 1 && lower_function_name(f->name) == "count") {
    Out o;
    o.column = projection.items[0].column_name();
    const Expression& argument = f->arguments[0];
    const auto* v = argument.get<expr::Variable>();
    const auto position = v ? position_of(v->name) : VariablePathNodePosition{};
    const bool never_null = position.code == 0 || position.code == 1 || (!optional && position.code != 0xFFFF);
    if (argument.get<expr::Star>() && !f->distinct) {
      o.kind = Out::Kind::CountRows;
    } else if (v && never_null) {
      o.kind = f->distinct ? Out::Kind::CountDistinctNodes : Out::Kind::CountRows;
      o.position = position;
    } else if (v && !optional && !f->distinct &&
               ((pattern.variable && *pattern.variable == v->name) || relationship_variable(v->name))) {
      o.kind = Out::Kind::CountRows;
    } else {
      return std::nullopt;
    }
    out.push_back(std::move(o));
    return out;
  }
  auto add = [&](Out o) {
    if (std::none_of(out.begin(), out.end(), [&](const Out& x) { return x.column == o.column; })) {
      out.push_back(std::move(o));
    }
  };
  for (const auto& item : projection.items) {
    Out o;
    o.column = item.column_name();
    const Expression& e = item.expression;
    if (e.get<expr::Star>()) {
      // Every named variable of the pattern, in name order.
      std::vector<std::string> names;
      if (pattern.variable) names.push_back(*pattern.variable);
      if (pattern.start.variable) names.push_back(*pattern.start.variable);
      for (const auto& step : pattern.steps) {
        if (step.node.variable) names.push_back(*step.node.variable);
        if (step.relationship.variable) names.push_back(*step.relationship.variable);
      }
      std::sort(names.begin(), names.end());
      names.erase(std::unique(names.begin(), names.end()), names.end());
      if (names.empty()) return std::nullopt;
      for (const auto& name : names) {
        auto column = variable_column(name, name);
        if (!column) return std::nullopt;
        add(std::move(*column));
      }
      continue;
    }
    if (const auto* p = e.get<expr::Property>()) {
      const auto* v = p->base ? p->base->get<expr::Variable>() : nullptr;
      if (!v) return std::nullopt;
      const auto position = position_of(v->name);
      const auto key = catalog.property_id(p->key);
      if (position.code == 0xFFFF || !key) return std::nullopt;
      o.kind = Out::Kind::NodePropertyAtPosition;
      o.position = position;
      o.property = *key;
    } else if (const auto* v = e.get<expr::Variable>()) {
      auto column = variable_column(v->name, std::move(o.column));
      if (!column) return std::nullopt;
      o = std::move(*column);
    } else if (const auto* f = e.get<expr::Function>()) {
      if (f->distinct || f->arguments.size() != 1) return std::nullopt;
      const auto* v = f->arguments[0].get<expr::Variable>();
      if (!v) return std::nullopt;
      const std::string name = lower_function_name(f->name);
      const bool is_path = pattern.variable && *pattern.variable == v->name;
      if (name == "nodes" && is_path) {
        o.kind = Out::Kind::PathNodes;
      } else if (name == "length" && is_path) {
        o.kind = Out::Kind::PathLength;
      } else if (name == "relationships" && is_path) {
        o.kind = Out::Kind::PathRelationships;
      } else if (name == "last" && relationship_list_variable(v->name)) {
        o.kind = Out::Kind::LastRelationship;
      } else {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
    add(std::move(o));
  }
  return out;
}

Maybe<CompiledResidentVariablePathPlan> compile_grouped_paths_by_length(
    const PhysicalPlan& plan, const VariablePathCompileInputs& in, const std::vector<const PhysicalOperator*>& ops) {
  using Declined = std::optional<CompiledResidentVariablePathPlan>;
  using Out = CompiledResidentVariablePathOutput;
  if (ops.size() < 3 || ops.size() > 4) return Declined{};
  const auto* match = ops[0]->get<op::Match>();
  const auto* project = ops[1]->get<op::Project>();
  if (!match || match->optional || !project || project->extends_scope || project->projection.distinct ||
      project->projection.items.size() != 2) {
    return Declined{};
  }
  const std::vector<SortItem>* sorts = nullptr;
  std::optional<std::uint64_t> limit;
  if (const auto* order = ops[2]->get<op::OrderBy>()) {
    sorts = &order->items;
    if (ops.size() == 4) {
      limit = literal_limit(*ops[3]);
      if (!limit) return Declined{};
    }
  } else if (const auto* top = ops[2]->get<op::TopK>(); top && ops.size() == 3) {
    sorts = &top->items;
    limit = top->limit;
  } else {
    return Declined{};
  }
  // One outgoing untyped step of at least one hop without a bound, to any
  // node: the one form whose trails the backend groups by length.
  const Pattern& pattern = match->pattern;
  if (!pattern.variable || pattern.steps.size() != 1 || !(pattern.selector == PathSelector{}) ||
      pattern.mode != PathMode::DifferentRelationships || !access_follows_pattern(match->access_path, pattern.start)) {
    return Declined{};
  }
  const PatternStep& step = pattern.steps[0];
  const RelationshipPattern& rel = step.relationship;
  const auto [min, max] = hop_bounds(rel);
  if (min != 1 || max || !rel.variable_length || !rel.types.empty() || !rel.properties.empty() ||
      rel.direction != Direction::Outgoing || !step.node.labels.empty() || !step.node.properties.empty() ||
      step.node.property_predicate_present) {
    return Declined{};
  }
  const auto& items = project->projection.items;
  std::vector<Out> outputs(2);
  for (std::size_t i = 0; i < 2; ++i) {
    const Expression& e = items[i].expression;
    outputs[i].column = items[i].column_name();
    if (is_call(e, "collect", 1) && is_path_call(e.get<expr::Function>()->arguments[0], "nodes", *pattern.variable)) {
      outputs[i].kind = Out::Kind::GroupedNodeLists;
    } else if (is_path_call(e, "length", *pattern.variable)) {
      outputs[i].kind = Out::Kind::GroupPathLength;
    } else {
      return Declined{};
    }
  }
  if (outputs[0].kind == outputs[1].kind || sorts->size() != 1) return Declined{};
  const std::string& length_column =
      outputs[0].kind == Out::Kind::GroupPathLength ? outputs[0].column : outputs[1].column;
  const auto* sorted = (*sorts)[0].expression.get<expr::Variable>();
  if (!sorted || sorted->name != length_column) return Declined{};
  auto request = QV_TRY(compile_request_from_sources(plan, in, {}, pattern, false, fresh_execution_id()));
  if (!request) return Declined{};
  request->final_projection =
      execution::vp::GroupedNodePathsByLength{obligation(kPostObligation + 2, K::Aggregate, S::PatternFinal),
                                              obligation(kPostObligation + 3, K::Sort, S::PatternFinal)};
  QV_CHECK(request->validate());
  CompiledResidentVariablePathPlan out;
  out.request = std::move(*request);
  out.outputs = std::move(outputs);
  out.limit = limit;
  out.groups_descending = !(*sorts)[0].ascending;
  return std::optional<CompiledResidentVariablePathPlan>(std::move(out));
}

Maybe<CompiledResidentVariablePathPlan> compile_end_node_average_path_length(
    const PhysicalPlan& plan, const VariablePathCompileInputs& in, const std::vector<const PhysicalOperator*>& ops) {
  using Declined = std::optional<CompiledResidentVariablePathPlan>;
  using Out = CompiledResidentVariablePathOutput;
  if (ops.size() != 2) return Declined{};
  const auto* match = ops[0]->get<op::Match>();
  const auto* project = ops[1]->get<op::Project>();
  if (!match || match->optional || !project || project->extends_scope || project->projection.distinct ||
      project->projection.items.size() != 2) {
    return Declined{};
  }
  // One outgoing step of at least one hop without a bound to a named end.
  const Pattern& pattern = match->pattern;
  if (!pattern.variable || pattern.steps.size() != 1 || !(pattern.selector == PathSelector{}) ||
      pattern.mode != PathMode::DifferentRelationships || !access_follows_pattern(match->access_path, pattern.start)) {
    return Declined{};
  }
  const PatternStep& step = pattern.steps[0];
  const RelationshipPattern& rel = step.relationship;
  const auto [min, max] = hop_bounds(rel);
  if (min != 1 || max || !rel.variable_length || !rel.properties.empty() || rel.direction != Direction::Outgoing ||
      !step.node.variable || step.node.variable == pattern.start.variable || step.node.variable == pattern.variable) {
    return Declined{};
  }
  const auto& items = project->projection.items;
  std::vector<Out> outputs(2);
  for (std::size_t i = 0; i < 2; ++i) {
    const Expression& e = items[i].expression;
    outputs[i].column = items[i].column_name();
    const auto* v = e.get<expr::Variable>();
    if (v && v->name == *step.node.variable) {
      outputs[i].kind = Out::Kind::GroupEndNode;
    } else if (is_call(e, "avg", 1) &&
               is_path_call(e.get<expr::Function>()->arguments[0], "length", *pattern.variable)) {
      outputs[i].kind = Out::Kind::AveragePathLength;
    } else {
      return Declined{};
    }
  }
  if (outputs[0].kind == outputs[1].kind) return Declined{};
  auto request = QV_TRY(compile_request_from_sources(plan, in, {}, pattern, false, fresh_execution_id()));
  // Unknown types or labels match nothing; the host answers no rows.
  if (!request || request->segments[0].relationship_types_known_empty ||
      request->segments[0].target_labels_known_empty) {
    return Declined{};
  }
  request->final_projection =
      execution::vp::GroupedEndNodeAveragePathLength{obligation(kPostObligation + 2, K::Aggregate, S::PatternFinal)};
  QV_CHECK(request->validate());
  CompiledResidentVariablePathPlan out;
  out.request = std::move(*request);
  out.outputs = std::move(outputs);
  return std::optional<CompiledResidentVariablePathPlan>(std::move(out));
}

namespace {
// Whether every node the minimum-length endpoint lists can read (each
// candidate start, each node of the target's labels) holds its output's key
// as a text. Then the lists hold texts only, and a published endpoint
// without one is a corrupt result; otherwise any value, or none, is an
// answer, as the host groups it.
bool endpoint_keys_are_texts(const graph::GraphStore& graph, LayerMask layers, const ResidentVariablePathRequest& r,
                             const std::vector<CompiledResidentVariablePathOutput>& outputs) {
  using Out = CompiledResidentVariablePathOutput;
  const GraphReadView view(graph);
  auto text_at = [&](std::uint32_t dense, types::PropertyId key) {
    const auto node = view.node_dense(dense);
    const auto value = node ? node->property(key) : std::nullopt;
    return value && value->kind() == types::ValueKind::String;
  };
  auto all_texts = [&](std::span<const types::LabelId> labels, types::PropertyId key) {
    auto scan = view.scan_node_denses_bounded(labels, layers, UINT64_MAX);
    while (const auto dense = scan.next()) {
      if (!text_at(*dense, key)) return false;
    }
    return true;
  };
  for (const Out& o : outputs) {
    if (o.kind == Out::Kind::GroupStartProperty) {
      if (const auto* rows = std::get_if<execution::ResidentVariablePathRows>(&r.input)) {
        if (!std::all_of(rows->rows.begin(), rows->rows.end(),
                         [&](std::uint32_t row) { return text_at(row, o.property); })) {
          return false;
        }
      } else if (!all_texts(std::get<execution::ResidentVariablePathVisibleNodeScan>(r.input).labels, o.property)) {
        return false;
      }
    } else if (o.kind == Out::Kind::GroupEndPropertyList) {
      if (!all_texts(r.segments[0].target_labels, o.property)) return false;
    }
  }
  return true;
}
}  // namespace

Maybe<CompiledResidentVariablePathPlan> compile_minimum_path_length_endpoint_lists(
    const PhysicalPlan& plan, const VariablePathCompileInputs& in, const std::vector<const PhysicalOperator*>& ops) {
  using Declined = std::optional<CompiledResidentVariablePathPlan>;
  using Out = CompiledResidentVariablePathOutput;
  if (ops.size() != 4) return Declined{};
  const auto* match = ops[0]->get<op::Match>();
  const auto* filter = ops[1]->get<op::Filter>();
  const auto* with = ops[2]->get<op::Project>();
  const auto* ret = ops[3]->get<op::Project>();
  if (!match || match->optional || !filter || !with || with->extends_scope || with->projection.distinct ||
      with->projection.items.size() != 3 || !ret || ret->extends_scope || ret->projection.distinct ||
      ret->projection.items.size() != 3) {
    return Declined{};
  }
  // One outgoing step of at least one hop without a bound, between two
  // named nodes.
  const Pattern& pattern = match->pattern;
  if (!pattern.variable || pattern.steps.size() != 1 || !plain_trails(pattern) ||
      !access_follows_pattern(match->access_path, pattern.start)) {
    return Declined{};
  }
  const auto& a = pattern.start.variable;
  const PatternStep& step = pattern.steps[0];
  const auto& b = step.node.variable;
  const RelationshipPattern& rel = step.relationship;
  const auto [min, max] = hop_bounds(rel);
  if (!a || !b || *a == *b || *a == *pattern.variable || *b == *pattern.variable || rel.variable || min != 1 || max ||
      !rel.variable_length || !rel.properties.empty() || rel.direction != Direction::Outgoing) {
    return Declined{};
  }
  // WHERE a <> b: the backend drops the paths that come back to their start.
  const auto* unequal = filter->predicate.get<expr::Binary>();
  if (!unequal || unequal->operation != BinaryOperator::NotEqual ||
      !((is_variable(*unequal->left, a) && is_variable(*unequal->right, b)) ||
        (is_variable(*unequal->left, b) && is_variable(*unequal->right, a)))) {
    return Declined{};
  }
  // WITH a, b, min(length(p)) AS m, the endpoints in either order, under
  // their own names.
  const auto& w = with->projection.items;
  auto endpoint = [&](const ProjectionItem& item, const std::optional<std::string>& name) {
    return is_variable(item.expression, name) && item.column_name() == *name;
  };
  const bool end_first = endpoint(w[0], b);
  if (!(endpoint(w[0], a) && endpoint(w[1], b)) && !(end_first && endpoint(w[1], a))) return Declined{};
  if (!is_call(w[2].expression, "min", 1) ||
      !is_path_call(w[2].expression.get<expr::Function>()->arguments[0], "length", *pattern.variable)) {
    return Declined{};
  }
  const std::string minimum = w[2].column_name();
  // RETURN a.k, collect(b.k), m in any order.
  std::vector<Out> outputs(3);
  for (std::size_t i = 0; i < 3; ++i) {
    const Expression& e = ret->projection.items[i].expression;
    outputs[i].column = ret->projection.items[i].column_name();
    std::optional<std::string> key;
    if (is_variable(e, minimum)) {
      outputs[i].kind = Out::Kind::MinimumPathLength;
    } else if ((key = property_of_variable(e, a))) {
      outputs[i].kind = Out::Kind::GroupStartProperty;
    } else if (is_call(e, "collect", 1) && (key = property_of_variable(e.get<expr::Function>()->arguments[0], b))) {
      outputs[i].kind = Out::Kind::GroupEndPropertyList;
    } else {
      return Declined{};
    }
    if (key) {
      const auto id = in.catalog->property_id(*key);
      if (!id) return Declined{};
      outputs[i].property = *id;
    }
  }
  for (const auto kind :
       {Out::Kind::MinimumPathLength, Out::Kind::GroupStartProperty, Out::Kind::GroupEndPropertyList}) {
    if (std::count_if(outputs.begin(), outputs.end(), [&](const Out& o) { return o.kind == kind; }) != 1) {
      return Declined{};
    }
  }
  auto request = QV_TRY(compile_request_from_sources(plan, in, {}, pattern, false, fresh_execution_id()));
  // Unknown types or labels match nothing; the host answers no rows.
  if (!request || request->segments[0].relationship_types_known_empty ||
      request->segments[0].target_labels_known_empty) {
    return Declined{};
  }
  request->final_projection = execution::vp::GroupedMinimumPathLengthEndpointLists{
      obligation(kPostObligation + 1, K::Filter, S::PatternFinal),
      obligation(kPostObligation + 8, K::Aggregate, S::PatternFinal),
      obligation(kPostObligation + 11, K::Aggregate, S::PatternFinal)};
  QV_CHECK(request->validate());
  CompiledResidentVariablePathPlan out;
  out.request = std::move(*request);
  out.outputs = std::move(outputs);
  out.end_node_groups_first = end_first;
  out.endpoint_keys_are_texts = endpoint_keys_are_texts(*in.graph, plan.visible_layers, out.request, out.outputs);
  return std::optional<CompiledResidentVariablePathPlan>(std::move(out));
}

Maybe<CompiledResidentVariablePathPlan> compile_grouped_intermediate_count(
    const PhysicalPlan& plan, const VariablePathCompileInputs& in, const std::vector<const PhysicalOperator*>& ops) {
  using Declined = std::optional<CompiledResidentVariablePathPlan>;
  if (ops.size() != 8) return Declined{};
  const auto* match = ops[0]->get<op::Match>();
  const auto* grouped = ops[1]->get<op::Project>();
  const auto* group_filter = ops[2]->get<op::Filter>();
  const auto* kept = ops[4]->get<op::Project>();
  const auto* property_filter = ops[5]->get<op::Filter>();
  const auto* counted = ops[7]->get<op::Project>();
  if (!match || match->optional || !group_filter || !property_filter || !counted || counted->extends_scope ||
      counted->projection.distinct || counted->projection.items.size() != 1 ||
      !is_count_star(counted->projection.items[0].expression) ||
      !with_where_pair(grouped, ops[3]->get<op::Project>(), 2) ||
      !with_where_pair(kept, ops[6]->get<op::Project>(), 1)) {
    return Declined{};
  }
  // (s ...)-[]-(g)-[]->(): an undirected hop to the middle node, then an
  // outgoing hop to an anonymous end.
  const Pattern& pattern = match->pattern;
  if (pattern.steps.size() != 2 || pattern.variable || !plain_trails(pattern) ||
      !access_follows_pattern(match->access_path, pattern.start)) {
    return Declined{};
  }
  const PatternStep& first = pattern.steps[0];
  const PatternStep& second = pattern.steps[1];
  const auto& g = first.node.variable;
  if (!g || g == pattern.start.variable || first.relationship.variable || second.relationship.variable ||
      !fixed_one_hop(first.relationship) || !fixed_one_hop(second.relationship) ||
      first.relationship.direction != Direction::Undirected || second.relationship.direction != Direction::Outgoing ||
      !bare(first.node) || second.node.variable || !bare(second.node)) {
    return Declined{};
  }
  // WITH g, count(*) AS c WHERE c > 1: the groups of at least two paths.
  const auto& items = grouped->projection.items;
  if (!is_variable(items[0].expression, g) || items[0].column_name() != *g || !is_count_star(items[1].expression)) {
    return Declined{};
  }
  const auto* more = group_filter->predicate.get<expr::Binary>();
  const auto* one = more ? more->right->get<expr::Literal>() : nullptr;
  if (!more || more->operation != BinaryOperator::Greater || !is_variable(*more->left, items[1].column_name()) ||
      !one || one->value.kind() != LiteralValue::Kind::Integer || one->value.as_int() != 1) {
    return Declined{};
  }
  // WITH g WHERE g.k <> 'text of eight bytes'.
  if (!is_variable(kept->projection.items[0].expression, g) || kept->projection.items[0].column_name() != *g) {
    return Declined{};
  }
  const auto* differs = property_filter->predicate.get<expr::Binary>();
  if (!differs || differs->operation != BinaryOperator::NotEqual) return Declined{};
  std::optional<std::string> key = property_of_variable(*differs->left, g);
  const Expression* other = differs->right.get();
  if (!key) {
    key = property_of_variable(*differs->right, g);
    other = differs->left.get();
  }
  const auto* excluded = key ? other->get<expr::Literal>() : nullptr;
  if (!excluded || excluded->value.kind() != LiteralValue::Kind::String) return Declined{};
  const auto text = excluded->value.as_string();
  const auto property = in.catalog->property_id(*key);
  execution::vp::GroupedIntermediateCount p;
  if (text.size() != p.excluded_value.size() || !property) return Declined{};
  auto request = QV_TRY(compile_request_from_sources(plan, in, {}, pattern, false, fresh_execution_id()));
  if (!request) return Declined{};
  p.group_segment = 0;
  p.excluded_property = *property;
  std::memcpy(p.excluded_value.data(), text.data(), text.size());
  p.minimum_group_size = 2;
  p.group_obligation = obligation(kPostObligation + 8, K::Aggregate, S::PatternFinal);
  p.group_filter_obligation = obligation(kPostObligation + 9, K::PatternFilter, S::PatternFinal);
  p.property_filter_obligation = obligation(kPostObligation + 10, K::PatternFilter, S::PatternFinal);
  p.final_aggregate_obligation = obligation(kPostObligation + 11, K::Aggregate, S::PatternFinal);
  request->final_projection = p;
  QV_CHECK(request->validate());
  return std::optional<CompiledResidentVariablePathPlan>(
      one_column(std::move(*request), CompiledResidentVariablePathOutput::Kind::SealedAggregateColumn,
                 counted->projection.items[0].column_name()));
}

Maybe<CompiledResidentVariablePathPlan> compile_bound_relationship_path_count(
    const PhysicalPlan& plan, const VariablePathCompileInputs& in, const std::vector<const PhysicalOperator*>& ops) {
  using Declined = std::optional<CompiledResidentVariablePathPlan>;
  if (ops.size() != 3) return Declined{};
  const auto* bound = ops[0]->get<op::Match>();
  const auto* match = ops[1]->get<op::Match>();
  const auto* counted = ops[2]->get<op::Project>();
  if (!bound || bound->optional || !match || match->optional || bound->scope == match->scope || !counted ||
      counted->extends_scope || counted->projection.distinct || counted->projection.items.size() != 1) {
    return Declined{};
  }
  // ()-[r ...]-(): every relationship r twice (once each way), a self loop
  // once.
  const Pattern& first = bound->pattern;
  if (first.variable || first.steps.size() != 1 || !plain_trails(first) || !bare(first.start) || first.start.variable ||
      !bare(first.steps[0].node) || first.steps[0].node.variable) {
    return Declined{};
  }
  const RelationshipPattern& r = first.steps[0].relationship;
  if (!r.variable || !fixed_one_hop(r) || r.direction != Direction::Undirected) return Declined{};
  // The path names r on one undirected hop of its own, untyped (the types
  // come from the first MATCH), and nothing else of the first MATCH.
  const Pattern& path = match->pattern;
  if (!plain_trails(path) || !access_follows_pattern(match->access_path, path.start)) return Declined{};
  std::optional<std::size_t> at;
  for (std::size_t i = 0; i < path.steps.size(); ++i) {
    const RelationshipPattern& s = path.steps[i].relationship;
    if (s.variable != r.variable) continue;
    if (at || !fixed_one_hop(s) || !s.types.empty() || s.direction != Direction::Undirected) return Declined{};
    at = i;
  }
  if (!at || *at > 0xFFFF) return Declined{};
  // count(p) or count(*): one per path row.
  const Expression& item = counted->projection.items[0].expression;
  if (!is_count_star(item) &&
      !(is_call(item, "count", 1) && is_variable(item.get<expr::Function>()->arguments[0], path.variable))) {
    return Declined{};
  }
  Pattern typed = path;
  typed.steps[*at].relationship.types = r.types;
  auto request = QV_TRY(compile_request_from_sources(plan, in, {}, typed, false, fresh_execution_id()));
  if (!request) return Declined{};
  request->final_projection = execution::vp::CountBoundUndirectedPaths{
      static_cast<std::uint16_t>(*at), obligation(kFinalObligation + 1, K::Aggregate, S::PatternFinal)};
  QV_CHECK(request->validate());
  return std::optional<CompiledResidentVariablePathPlan>(
      one_column(std::move(*request), CompiledResidentVariablePathOutput::Kind::BoundPathCount,
                 counted->projection.items[0].column_name()));
}

Maybe<CompiledResidentVariablePathPlan> compile_path_group_key(const PhysicalPlan& plan,
                                                               const VariablePathCompileInputs& in,
                                                               const std::vector<const PhysicalOperator*>& ops) {
  using Declined = std::optional<CompiledResidentVariablePathPlan>;
  if (ops.size() != 3) return Declined{};
  const auto* match = ops[0]->get<op::Match>();
  const auto* with = ops[1]->get<op::Project>();
  const auto* ret = ops[2]->get<op::Project>();
  if (!match || match->optional || !with || with->extends_scope || with->projection.distinct ||
      with->projection.items.size() != 2 || !ret || ret->extends_scope) {
    return Declined{};
  }
  // One variable-length step: two trails of it are never the same path, so
  // each is a group of one (a second step could split one path two ways).
  const Pattern& pattern = match->pattern;
  if (!pattern.variable || pattern.steps.size() != 1 || !plain_trails(pattern) ||
      !access_follows_pattern(match->access_path, pattern.start)) {
    return Declined{};
  }
  const RelationshipPattern& rel = pattern.steps[0].relationship;
  if (!rel.variable_length && !rel.min_hops && !rel.max_hops) return Declined{};
  const auto& items = with->projection.items;
  const std::size_t path_item = is_count_star(items[0].expression) ? 1 : 0;
  if (!is_count_star(items[1 - path_item].expression) || !is_variable(items[path_item].expression, pattern.variable)) {
    return Declined{};
  }
  // The RETURN reads the renamed path alone.
  Pattern renamed = pattern;
  renamed.variable = items[path_item].column_name();
  renamed.start.variable.reset();
  renamed.steps[0].node.variable.reset();
  renamed.steps[0].relationship.variable.reset();
  auto outputs = compile_outputs(ret->projection, renamed, *in.catalog);
  if (!outputs || std::any_of(outputs->begin(), outputs->end(), [](const CompiledResidentVariablePathOutput& o) {
        using Kind = CompiledResidentVariablePathOutput::Kind;
        return o.kind != Kind::WholePath && o.kind != Kind::PathNodes && o.kind != Kind::PathRelationships &&
               o.kind != Kind::PathLength;
      })) {
    return Declined{};
  }
  auto request = QV_TRY(compile_request_from_sources(plan, in, {}, pattern, false, fresh_execution_id()));
  if (!request) return Declined{};
  CompiledResidentVariablePathPlan out;
  out.request = std::move(*request);
  out.outputs = std::move(*outputs);
  out.group_keys.push_back({VariablePathGroupKey::Part::Path, {}});
  return std::optional<CompiledResidentVariablePathPlan>(std::move(out));
}

Maybe<CompiledResidentVariablePathPlan> compile_relationship_group_key_rematch(
    const PhysicalPlan& plan, const VariablePathCompileInputs& in, const std::vector<const PhysicalOperator*>& ops) {
  using Declined = std::optional<CompiledResidentVariablePathPlan>;
  using Key = VariablePathGroupKey;
  if (ops.size() != 4) return Declined{};
  const auto* first = ops[0]->get<op::Match>();
  const auto* with = ops[1]->get<op::Project>();
  const auto* second = ops[2]->get<op::Match>();
  const auto* ret = ops[3]->get<op::Project>();
  if (!first || first->optional || !with || with->extends_scope || with->projection.distinct || !second ||
      second->optional || first->scope == second->scope || !ret || ret->extends_scope || ret->projection.distinct ||
      ret->projection.items.size() != 1) {
    return Declined{};
  }
  // (a)-[r]->(b) or (a)<-[r]-(b), both endpoints named or both anonymous.
  const Pattern& pattern = first->pattern;
  if (pattern.steps.size() != 1 || pattern.variable || !plain_trails(pattern) ||
      !access_follows_pattern(first->access_path, pattern.start)) {
    return Declined{};
  }
  const RelationshipPattern& r = pattern.steps[0].relationship;
  const auto& a = pattern.start.variable;
  const auto& b = pattern.steps[0].node.variable;
  if (!r.variable || !fixed_one_hop(r) || r.direction == Direction::Undirected || a.has_value() != b.has_value() ||
      (a && (*a == *b || *a == *r.variable)) || !pattern.start.properties.empty() ||
      pattern.start.property_predicate_present || !pattern.steps[0].node.properties.empty() ||
      pattern.steps[0].node.property_predicate_present) {
    return Declined{};
  }
  // WITH a, r AS k, b, count(*) AS c (endpoints either way round), or WITH
  // r AS k, count(*) AS c: one group per relationship.
  const auto& items = with->projection.items;
  auto endpoint = [&](const ProjectionItem& item, const std::optional<std::string>& name) {
    return is_variable(item.expression, name) && item.column_name() == *name;
  };
  std::vector<Key> keys;
  const ProjectionItem* renamed = nullptr;
  const ProjectionItem* counted = nullptr;
  if (a && items.size() == 4) {
    const bool start_first = endpoint(items[0], a) && endpoint(items[2], b);
    if (!start_first && !(endpoint(items[0], b) && endpoint(items[2], a))) return Declined{};
    renamed = &items[1];
    counted = &items[3];
    const VariablePathNodePosition start{0, 0}, end{3, 0};
    keys = {{Key::Part::Node, start_first ? start : end},
            {Key::Part::Relationship, {}},
            {Key::Part::Node, start_first ? end : start}};
  } else if (!a && items.size() == 2) {
    renamed = &items[0];
    counted = &items[1];
    keys = {{Key::Part::Relationship, {}}};
  } else {
    return Declined{};
  }
  if (!is_variable(renamed->expression, r.variable) || !is_count_star(counted->expression)) return Declined{};
  const std::string k = renamed->column_name();
  // MATCH (a)-[k]->(b): the same relationship in its own direction.
  const Pattern& again = second->pattern;
  if (again.steps.size() != 1 || again.variable || !plain_trails(again) || !bare(again.start) ||
      !bare(again.steps[0].node)) {
    return Declined{};
  }
  const RelationshipPattern& rk = again.steps[0].relationship;
  const bool outgoing = r.direction == Direction::Outgoing;
  if (rk.variable != k || !rk.types.empty() || !fixed_one_hop(rk) || rk.direction != Direction::Outgoing ||
      again.start.variable != (outgoing ? a : b) || again.steps[0].node.variable != (outgoing ? b : a)) {
    return Declined{};
  }
  if (!is_variable(ret->projection.items[0].expression, k)) return Declined{};
  auto request = QV_TRY(compile_request_from_sources(plan, in, {}, pattern, false, fresh_execution_id()));
  if (!request) return Declined{};
  auto out = one_column(std::move(*request), CompiledResidentVariablePathOutput::Kind::LastRelationship,
                        ret->projection.items[0].column_name());
  out.group_keys = std::move(keys);
  return std::optional<CompiledResidentVariablePathPlan>(std::move(out));
}

Maybe<CompiledResidentVariablePathPlan> compile_relationship_list_rematch(
    const PhysicalPlan& plan, const VariablePathCompileInputs& in, const std::vector<const PhysicalOperator*>& ops) {
  using Declined = std::optional<CompiledResidentVariablePathPlan>;
  if (ops.size() != 5) return Declined{};
  const auto* first = ops[0]->get<op::Match>();
  const auto* with = ops[1]->get<op::Project>();
  const auto limit = literal_limit(*ops[2]);
  const auto* second = ops[3]->get<op::Match>();
  const auto* ret = ops[4]->get<op::Project>();
  if (!first || first->optional || !with || with->extends_scope || with->projection.distinct || limit != 1u ||
      !second || second->optional || first->scope == second->scope || !ret || ret->extends_scope ||
      ret->projection.distinct || ret->projection.items.size() != 2) {
    return Declined{};
  }
  // (a)-[r1]->()-[r2]->(b): two outgoing hops, so the list [r1, r2] leads
  // from a to b and from nowhere else unless a is b.
  const Pattern& pattern = first->pattern;
  if (pattern.steps.size() != 2 || pattern.variable || !plain_trails(pattern) ||
      !access_follows_pattern(first->access_path, pattern.start)) {
    return Declined{};
  }
  const auto& r1 = pattern.steps[0].relationship.variable;
  const auto& r2 = pattern.steps[1].relationship.variable;
  for (const auto& step : pattern.steps) {
    if (!fixed_one_hop(step.relationship) || step.relationship.direction != Direction::Outgoing) return Declined{};
  }
  const auto& a = pattern.start.variable;
  const auto& b = pattern.steps[1].node.variable;
  if (!r1 || !r2 || *r1 == *r2 || pattern.steps[0].node.variable || a.has_value() != b.has_value() ||
      (a && (*a == *b || *a == *r1 || *a == *r2 || *b == *r1 || *b == *r2))) {
    return Declined{};
  }
  // WITH [r1, r2] AS rs[, a AS x, b AS y]: the endpoints renamed or gone.
  const auto& items = with->projection.items;
  const auto* list = items.empty() ? nullptr : items[0].expression.get<expr::List>();
  if (!list || list->items.size() != 2 || !is_variable(list->items[0], r1) || !is_variable(list->items[1], r2) ||
      !items[0].alias || items.size() != (a ? 3u : 1u)) {
    return Declined{};
  }
  const std::string rs = items[0].column_name();
  std::optional<std::string> x, y;
  if (a) {
    if (!is_variable(items[1].expression, a) || !is_variable(items[2].expression, b)) return Declined{};
    x = items[1].column_name();
    y = items[2].column_name();
    if (*x == *y || *x == rs || *y == rs) return Declined{};
  }
  // MATCH (s)-[rs*]->(t), s and t the renamed endpoints either way round, or
  // both new when the WITH kept none: the list's relationships in order.
  const Pattern& again = second->pattern;
  if (again.steps.size() != 1 || again.variable || !plain_trails(again) || !bare(again.start) ||
      !bare(again.steps[0].node) || !again.start.variable || !again.steps[0].node.variable ||
      *again.start.variable == *again.steps[0].node.variable) {
    return Declined{};
  }
  const RelationshipPattern& rel = again.steps[0].relationship;
  const auto [min, max] = hop_bounds(rel);
  if (rel.variable != rs || !rel.variable_length || !rel.types.empty() || !rel.properties.empty() ||
      rel.direction != Direction::Outgoing || min > 2 || (max && *max < 2)) {
    return Declined{};
  }
  const std::string& s = *again.start.variable;
  const std::string& t = *again.steps[0].node.variable;
  bool swapped = false;
  if (x) {
    swapped = s == *y && t == *x;
    if (!swapped && !(s == *x && t == *y)) return Declined{};
  } else if (s == rs || t == rs) {
    return Declined{};
  }
  const auto& returned = ret->projection.items;
  const bool start_first = is_variable(returned[0].expression, s) && is_variable(returned[1].expression, t);
  if (!start_first && !(is_variable(returned[0].expression, t) && is_variable(returned[1].expression, s))) {
    return Declined{};
  }
  auto request = QV_TRY(compile_request_from_sources(plan, in, {}, pattern, false, fresh_execution_id()));
  if (!request) return Declined{};
  // The rematch starts at s: a's end when not swapped, else b's.
  const VariablePathNodePosition start{0, 0}, end{3, 0};
  const VariablePathNodePosition at_s = swapped ? end : start, at_t = swapped ? start : end;
  CompiledResidentVariablePathPlan out;
  out.request = std::move(*request);
  out.outputs.push_back({CompiledResidentVariablePathOutput::Kind::NodeAtPosition,
                         returned[0].column_name(),
                         start_first ? at_s : at_t,
                         {}});
  out.outputs.push_back({CompiledResidentVariablePathOutput::Kind::NodeAtPosition,
                         returned[1].column_name(),
                         start_first ? at_t : at_s,
                         {}});
  out.limit = 1;
  out.limited_rows_return_to_start = swapped;
  return std::optional<CompiledResidentVariablePathPlan>(std::move(out));
}

namespace {

// ORDER BY over the hidden column of `sorted` (the items are x and the sort
// key), then the projection back to x: the operators at `at`, which move
// past them; a LIMIT 1 there too when `limit_one`.
bool ordered_projection_of(const std::vector<const PhysicalOperator*>& ops, std::size_t& at, const op::Project& sorted,
                           const std::string& x, bool limit_one) {
  const auto& items = sorted.projection.items;
  if (sorted.extends_scope || items.size() != 2 || !is_variable(items[0].expression, x) ||
      items[0].column_name() != x || at + 2 > ops.size()) {
    return false;
  }
  const std::string key = items[1].column_name();
  const std::vector<SortItem>* sorts = nullptr;
  bool limited = false;
  if (const auto* order = ops[at]->get<op::OrderBy>()) {
    sorts = &order->items;
  } else if (const auto* top = ops[at]->get<op::TopK>()) {
    sorts = &top->items;
    limited = top->limit == 1;
    if (!limited) return false;
  }
  if (!sorts || sorts->size() != 1 || !is_variable((*sorts)[0].expression, key)) return false;
  const auto* back = ops[at + 1]->get<op::Project>();
  if (!back || back->extends_scope || back->projection.distinct || back->projection.items.size() != 1 ||
      !is_variable(back->projection.items[0].expression, x) || back->projection.items[0].column_name() != x) {
    return false;
  }
  at += 2;
  if (limit_one && !limited) {
    const auto* limit = at < ops.size() ? ops[at]->get<op::Limit>() : nullptr;
    const auto* literal = limit ? limit->count.get<expr::Literal>() : nullptr;
    if (!literal || literal->value.kind() != LiteralValue::Kind::Integer || literal->value.as_int() != 1) return false;
    ++at;
  }
  return true;
}

}  // namespace

Maybe<CompiledResidentVariablePathPlan> compile_singleton_ordered_source(
    const PhysicalPlan& plan, const VariablePathCompileInputs& in, const std::vector<const PhysicalOperator*>& ops) {
  using Declined = std::optional<CompiledResidentVariablePathPlan>;
  if (ops.size() < 6) return Declined{};
  const auto* source = ops[0]->get<op::Match>();
  const auto* sorted = ops[1]->get<op::Project>();
  if (!source || source->optional || !source->pattern.steps.empty() || source->pattern.variable ||
      !source->pattern.start.variable || source->pattern.start.labels.size() != 1 ||
      !source->pattern.start.properties.empty() || source->pattern.start.property_predicate_present || !sorted ||
      sorted->projection.distinct) {
    return Declined{};
  }
  const std::string& n = *source->pattern.start.variable;
  std::size_t at = 2;
  if (!ordered_projection_of(ops, at, *sorted, n, true) || at + 2 != ops.size()) return Declined{};
  const auto* match = ops[at]->get<op::Match>();
  const auto* ret = ops[at + 1]->get<op::Project>();
  if (!match || match->optional || match->scope == source->scope || !ret || ret->extends_scope ||
      ret->projection.distinct || ret->projection.items.size() != 1 ||
      !is_variable(ret->projection.items[0].expression, n)) {
    return Declined{};
  }
  const Pattern& pattern = match->pattern;
  if (pattern.start.variable != n || !bare(pattern.start) || pattern.steps.size() != 1 || !plain_trails(pattern)) {
    return Declined{};
  }
  // With at most one node of X in the plan's layers, the ordered LIMIT 1
  // keeps that node whatever its key.
  const auto label = in.catalog->label_id(source->pattern.start.labels[0]);
  if (!label) return Declined{};
  auto scan = in.graph->scan_nodes(*label, plan.visible_layers);
  std::size_t seen = 0;
  while (seen < 2 && scan.next()) ++seen;
  if (seen > 1) return Declined{};
  Pattern started = pattern;
  started.start.labels = source->pattern.start.labels;
  auto request = QV_TRY(compile_request_from_sources(plan, in, {}, started, false, fresh_execution_id()));
  if (!request) return Declined{};
  return std::optional<CompiledResidentVariablePathPlan>(
      one_column(std::move(*request), CompiledResidentVariablePathOutput::Kind::NodeAtPosition,
                 ret->projection.items[0].column_name(), {0, 0}));
}

Maybe<CompiledResidentVariablePathPlan> compile_singleton_distinct_endpoint(
    const PhysicalPlan& plan, const VariablePathCompileInputs& in, const std::vector<const PhysicalOperator*>& ops) {
  using Declined = std::optional<CompiledResidentVariablePathPlan>;
  if (ops.size() != 4 || in.capacity == 0) return Declined{};
  const auto* match = ops[0]->get<op::Match>();
  const auto* sorted = ops[1]->get<op::Project>();
  if (!match || match->optional || !sorted || !sorted->projection.distinct) return Declined{};
  const Pattern& pattern = match->pattern;
  if (pattern.steps.size() != 1 || pattern.variable || !plain_trails(pattern) ||
      !access_follows_pattern(match->access_path, pattern.start)) {
    return Declined{};
  }
  const RelationshipPattern& rel = pattern.steps[0].relationship;
  if (!fixed_one_hop(rel) || rel.direction == Direction::Undirected) return Declined{};
  const auto* x =
      sorted->projection.items.empty() ? nullptr : sorted->projection.items[0].expression.get<expr::Variable>();
  if (!x) return Declined{};
  const auto position = node_output_position(pattern, std::nullopt, x->name);
  if (position.code != 0 && position.code != 3) return Declined{};
  std::size_t at = 2;
  if (!ordered_projection_of(ops, at, *sorted, x->name, false) || at != ops.size()) return Declined{};
  // At most one relationship in the plan's layers: at most one path, so at
  // most one row.
  const auto& edges = in.graph->edges();
  std::size_t seen = 0;
  for (std::uint64_t row = 0; row < edges.rows() && row < 0xFFFFFFFFull && seen < 2; ++row) {
    const auto r = static_cast<std::uint32_t>(row);
    if (!edges.is_deleted(r) && plan.visible_layers.contains(edges.layer_at(r))) ++seen;
  }
  if (seen > 1) return Declined{};
  auto request = QV_TRY(compile_request_from_sources(plan, in, {}, pattern, false, fresh_execution_id()));
  if (!request) return Declined{};
  request->distinct_endpoints = false;
  return std::optional<CompiledResidentVariablePathPlan>(
      one_column(std::move(*request), CompiledResidentVariablePathOutput::Kind::NodeAtPosition,
                 ops[3]->get<op::Project>()->projection.items[0].column_name(), position));
}

Maybe<CompiledResidentVariablePathPlan> compile_independent_path_sum(const PhysicalPlan& plan,
                                                                     const VariablePathCompileInputs& in,
                                                                     const std::vector<const PhysicalOperator*>& ops) {
  using Declined = std::optional<CompiledResidentVariablePathPlan>;
  if (ops.size() != 4) return Declined{};
  const auto* first = ops[0]->get<op::Match>();
  const auto* constants = ops[1]->get<op::Project>();
  const auto* match = ops[2]->get<op::Match>();
  const auto* ret = ops[3]->get<op::Project>();
  if (!first || first->optional || !constants || constants->extends_scope || constants->projection.distinct || !match ||
      match->optional || match->scope == first->scope || !ret || ret->extends_scope || ret->projection.distinct ||
      ret->projection.items.size() != 1 || constants->projection.items.empty()) {
    return Declined{};
  }
  // The first MATCH counts the graph's one-hop paths, whichever way it
  // reads them; the WITH keeps one row for each (literals only).
  const Pattern& counted = first->pattern;
  if (counted.steps.size() != 1 || counted.variable || !plain_trails(counted) || counted.start.variable ||
      !bare(counted.start) || counted.steps[0].node.variable || !bare(counted.steps[0].node)) {
    return Declined{};
  }
  const auto& hop = counted.steps[0].relationship;
  if (hop.variable || !hop.types.empty() || !fixed_one_hop(hop) || hop.direction == Direction::Undirected) {
    return Declined{};
  }
  for (const auto& item : constants->projection.items) {
    if (!item.expression.get<expr::Literal>() || !item.alias || item.alias->empty()) return Declined{};
  }
  // The second: ()-[r]->()<--(), every node bare, both hops untyped.
  const Pattern& path = match->pattern;
  if (path.steps.size() != 2 || path.variable || !plain_trails(path) || !bare(path.start)) return Declined{};
  const auto& r = path.steps[0].relationship;
  const auto& back = path.steps[1].relationship;
  if (!r.variable || !r.types.empty() || !fixed_one_hop(r) || r.direction != Direction::Outgoing ||
      back.variable == r.variable || !back.types.empty() || !fixed_one_hop(back) ||
      back.direction != Direction::Incoming || !bare(path.steps[0].node) || !bare(path.steps[1].node)) {
    return Declined{};
  }
  const auto* sum = ret->projection.items[0].expression.get<expr::Function>();
  if (!sum || !is_call(ret->projection.items[0].expression, "sum", 1)) return Declined{};
  const auto key = property_of_variable(sum->arguments[0], r.variable);
  const auto property = key ? in.catalog->property_id(*key) : std::nullopt;
  if (!property) return Declined{};
  auto request = QV_TRY(compile_request(plan, in, path, fresh_execution_id()));
  if (!request) return Declined{};
  const std::uint64_t edges = in.graph->edge_rows();
  execution::vp::IndependentPathRelationshipPropertySum projection{
      0,
      *property,
      edges,
      0,
      obligation(kPostObligation + 4, K::PatternScan, S::PatternScanN),
      obligation(kPostObligation + 5, K::PatternTraversal, S::PatternLeaf, 2),
      obligation(kPostObligation + 6, K::PatternCartesian, S::PatternCartesian),
      obligation(kPostObligation + 2, K::Aggregate, S::PatternFinal)};
  request->final_projection = projection;
  // As many rows as keep the product's bound in the 32-bit row space.
  if (edges > 0)
    request->maximum_output_rows = std::min<std::uint64_t>(request->maximum_output_rows, 0xFFFFFFFEull / edges);
  if (!fit_projection_capacity(*request)) return Declined{};
  return sealed_plan(std::move(*request), CompiledResidentVariablePathOutput::Kind::SealedAggregateColumn,
                     ret->projection.items[0].column_name());
}

Maybe<CompiledResidentVariablePathPlan> compile_skip_ordered_property_join(
    const PhysicalPlan& plan, const VariablePathCompileInputs& in, const std::vector<const PhysicalOperator*>& ops) {
  using Declined = std::optional<CompiledResidentVariablePathPlan>;
  if (ops.size() != 7) return Declined{};
  const auto* first = ops[0]->get<op::Match>();
  const auto* with = ops[1]->get<op::Project>();
  const auto* order = ops[2]->get<op::OrderBy>();
  const auto* skip = ops[3]->get<op::Skip>();
  const auto* second = ops[4]->get<op::Match>();
  const auto* filter = ops[5]->get<op::Filter>();
  const auto* ret = ops[6]->get<op::Project>();
  auto lone_node = [](const op::Match* m) {
    return m && !m->optional && m->pattern.steps.empty() && !m->pattern.variable && m->pattern.start.variable &&
           bare(m->pattern.start);
  };
  if (!lone_node(first) || !lone_node(second) || first->scope == second->scope || !with || with->extends_scope ||
      with->projection.distinct || with->projection.items.size() != 2 || !order || order->items.size() != 1 || !skip ||
      !filter || !ret || ret->extends_scope || !ret->projection.distinct || ret->projection.items.size() != 1) {
    return Declined{};
  }
  const auto* count = skip->count.get<expr::Literal>();
  if (!count || count->value.kind() != LiteralValue::Kind::Integer || count->value.as_int() != 1) return Declined{};
  const auto& a = first->pattern.start.variable;
  const auto& b = second->pattern.start.variable;
  const auto& items = with->projection.items;
  const auto order_key = property_of_variable(items[0].expression, a);
  const auto dependency_key = property_of_variable(items[1].expression, a);
  if (!order_key || !dependency_key || !items[0].alias || !items[1].alias) return Declined{};
  const std::string x = items[0].column_name(), y = items[1].column_name();
  const auto& sort = order->items[0];
  if (!sort.ascending || !is_variable(sort.expression, x)) return Declined{};
  // b.k2 = y, either way round.
  const auto* equal = filter->predicate.get<expr::Binary>();
  if (!equal || equal->operation != BinaryOperator::Equal) return Declined{};
  auto target_key = property_of_variable(*equal->left, b);
  if (!(target_key && is_variable(*equal->right, y))) {
    target_key = property_of_variable(*equal->right, b);
    if (!(target_key && is_variable(*equal->left, y))) return Declined{};
  }
  if (!is_variable(ret->projection.items[0].expression, b) || ret->projection.items[0].alias) return Declined{};
  const auto order_property = in.catalog->property_id(*order_key);
  const auto dependency_property = in.catalog->property_id(*dependency_key);
  const auto target_property = in.catalog->property_id(*target_key);
  if (!order_property || !dependency_property || !target_property) return Declined{};
  // The rows are the identity paths of the first MATCH, one per node.
  if (in.capacity < in.graph->node_rows()) return Declined{};
  Pattern identity = first->pattern;
  identity.variable = "__qv_with_skip_identity_path";
  auto request = QV_TRY(compile_request(plan, in, identity, fresh_execution_id()));
  if (!request || !request->multiplicity_scans.empty() || request->bound_terminal_scan) return Declined{};
  request->final_projection =
      execution::vp::SkipOrderedNodePropertyJoin{*order_property,
                                                 *dependency_property,
                                                 *target_property,
                                                 1,
                                                 obligation(kPostObligation + 3, K::Sort, S::PatternFinal),
                                                 obligation(kPostObligation + 12, K::Sort, S::PatternFinal),
                                                 obligation(kPostObligation + 1, K::Filter, S::PatternFinal),
                                                 obligation(kPostObligation + 2, K::Aggregate, S::PatternFinal)};
  return sealed_plan(std::move(*request), CompiledResidentVariablePathOutput::Kind::SealedNodeColumn,
                     ret->projection.items[0].column_name());
}

namespace {

// (a)-[:T…]->(b:L) of a pattern predicate over the bound a and b: the
// relationship anonymous and of one type, with the hop bounds asked for.
std::optional<Pattern> bound_pair_predicate(const Expression& e, const std::string& a, const std::string& b,
                                            bool variable_length) {
  auto pattern = Expression::pattern_predicate_pattern(e);
  if (!pattern || pattern->variable || pattern->steps.size() != 1 || !plain_trails(*pattern) ||
      pattern->start.variable != a || !bare(pattern->start)) {
    return std::nullopt;
  }
  const PatternStep& step = pattern->steps[0];
  const RelationshipPattern& rel = step.relationship;
  const auto [min, max] = hop_bounds(rel);
  if (step.node.variable != b || step.node.labels.size() != 1 || !step.node.properties.empty() ||
      step.node.property_predicate_present || rel.variable || rel.types.size() != 1 || !rel.properties.empty() ||
      rel.direction != Direction::Outgoing) {
    return std::nullopt;
  }
  if (variable_length ? !(rel.variable_length && min == 1 && !max) : !fixed_one_hop(rel)) return std::nullopt;
  return pattern;
}

}  // namespace

Maybe<CompiledResidentVariablePathPlan> compile_correlated_path_disjunction(
    const PhysicalPlan& plan, const VariablePathCompileInputs& in, const std::vector<const PhysicalOperator*>& ops) {
  using Declined = std::optional<CompiledResidentVariablePathPlan>;
  if (ops.size() != 4 && ops.size() != 6) return Declined{};
  auto lone_node = [](const op::Match* m) {
    return m && !m->optional && m->pattern.steps.empty() && !m->pattern.variable && m->pattern.start.variable &&
           bare(m->pattern.start) && access_follows_pattern(m->access_path, m->pattern.start);
  };
  const auto* first = ops[0]->get<op::Match>();
  const auto* second = ops[1]->get<op::Match>();
  if (!lone_node(first) || !lone_node(second) || first->scope != second->scope) return Declined{};
  const std::string& a = *first->pattern.start.variable;
  const std::string& b = *second->pattern.start.variable;
  if (a == b) return Declined{};
  // WITH a, b WHERE …: the pair of projections around the filter.
  std::size_t at = 2;
  if (ops.size() == 6) {
    const auto* before = ops[2]->get<op::Project>();
    const auto* after = ops[4]->get<op::Project>();
    if (!with_where_pair(before, after, 2)) return Declined{};
    const auto& items = before->projection.items;
    if (!is_variable(items[0].expression, a) || items[0].column_name() != a || !is_variable(items[1].expression, b) ||
        items[1].column_name() != b) {
      return Declined{};
    }
    at = 3;
  }
  const auto* filter = ops[at]->get<op::Filter>();
  const auto* ret = ops.back()->get<op::Project>();
  if (!filter || !ret || ret->extends_scope || !ret->projection.distinct || ret->projection.items.size() != 1 ||
      !is_variable(ret->projection.items[0].expression, b) || ret->projection.items[0].alias) {
    return Declined{};
  }
  // (a.k = v AND (a)-[:T]->(b:L1)) OR (a)-[:T*]->(b:L2), either way round at
  // both levels.
  const auto* either = filter->predicate.get<expr::Binary>();
  if (!either || either->operation != BinaryOperator::Or) return Declined{};
  const Expression* both = either->left.get();
  auto reach = bound_pair_predicate(*either->right, a, b, true);
  if (!reach) {
    both = either->right.get();
    reach = bound_pair_predicate(*either->left, a, b, true);
  }
  const auto* conjunction = both->get<expr::Binary>();
  if (!reach || !conjunction || conjunction->operation != BinaryOperator::And) return Declined{};
  const Expression* equality = conjunction->left.get();
  auto hop = bound_pair_predicate(*conjunction->right, a, b, false);
  if (!hop) {
    equality = conjunction->right.get();
    hop = bound_pair_predicate(*conjunction->left, a, b, false);
  }
  const auto* equal = equality->get<expr::Binary>();
  if (!hop || !equal || equal->operation != BinaryOperator::Equal ||
      hop->steps[0].relationship.types != reach->steps[0].relationship.types) {
    return Declined{};
  }
  auto key = property_of_variable(*equal->left, a);
  auto value = integer_literal_or_parameter(*equal->right, *in.parameters);
  if (!key || !value) {
    key = property_of_variable(*equal->right, a);
    value = integer_literal_or_parameter(*equal->left, *in.parameters);
  }
  if (!key || !value) return Declined{};
  // The backend compares integers; the host's equality also holds for a
  // float of the same value, so the key's column must hold integers alone.
  const auto property = in.catalog->property_id(*key);
  const auto type = in.catalog->relationship_type_id(hop->steps[0].relationship.types[0]);
  if (!property || !type || in.graph->node_property_kind(*property) != graph::ColumnKind::Integer) {
    return Declined{};
  }
  // An unknown label holds on no node, so no walk ends there.
  std::optional<types::LabelId> label;
  if (const auto labels = canonical_labels(reach->steps[0].node.labels, *in.catalog)) label = labels->front();
  // Every (a, b) pair is a parent; its one-hop paths tell the first part.
  Pattern one_hop = *hop;
  one_hop.start = first->pattern.start;
  auto request =
      QV_TRY(compile_bound_terminal_request(plan, in, one_hop, second->pattern.start, true, fresh_execution_id()));
  if (!request || !request->multiplicity_scans.empty()) return Declined{};
  request->distinct_endpoints = false;
  request->final_projection = execution::vp::CorrelatedOutgoingPathDisjunction{
      *property,
      *value,
      *type,
      label,
      0,
      obligation(kPostObligation + 5, K::PatternTraversal, S::PatternLeaf, 1),
      obligation(kPostObligation + 1, K::PatternFilter, S::PatternFinal),
      obligation(kPostObligation + 2, K::Aggregate, S::PatternFinal)};
  if (!fit_projection_capacity(*request)) return Declined{};
  return sealed_plan(std::move(*request), CompiledResidentVariablePathOutput::Kind::SealedNodeColumn,
                     ret->projection.items[0].column_name());
}

Maybe<CompiledResidentVariablePathPlan> compile_independent_path_equality(
    const PhysicalPlan& plan, const VariablePathCompileInputs& in, const std::vector<const PhysicalOperator*>& ops) {
  using Declined = std::optional<CompiledResidentVariablePathPlan>;
  if (ops.size() != 3) return Declined{};
  const auto* first = ops[0]->get<op::Match>();
  const auto* second = ops[1]->get<op::Match>();
  const auto* ret = ops[2]->get<op::Project>();
  // One clause: its relationship uniqueness keeps the pairs apart.
  if (!first || first->optional || !second || second->optional || first->scope != second->scope || !ret ||
      ret->extends_scope || ret->projection.distinct || ret->projection.items.size() != 1) {
    return Declined{};
  }
  // p = (:L)-->() and q = (:L)<--(): anonymous, untyped, one hop each.
  auto one_hop = [](const Pattern& p, Direction direction) {
    return p.variable && p.steps.size() == 1 && plain_trails(p) && !p.start.variable && p.start.labels.size() == 1 &&
           p.start.properties.empty() && !p.start.property_predicate_present && !p.steps[0].node.variable &&
           bare(p.steps[0].node) && !p.steps[0].relationship.variable && p.steps[0].relationship.types.empty() &&
           fixed_one_hop(p.steps[0].relationship) && p.steps[0].relationship.direction == direction;
  };
  // The planner may read either pattern first; the pairs are the same.
  const bool outgoing_first =
      first->pattern.steps.size() == 1 && first->pattern.steps[0].relationship.direction == Direction::Outgoing;
  const Pattern& primary = outgoing_first ? first->pattern : second->pattern;
  const Pattern& other = outgoing_first ? second->pattern : first->pattern;
  if (!one_hop(primary, Direction::Outgoing) || !one_hop(other, Direction::Incoming) ||
      primary.start.labels != other.start.labels || *primary.variable == *other.variable) {
    return Declined{};
  }
  const auto* equal = ret->projection.items[0].expression.get<expr::Binary>();
  if (!equal || equal->operation != BinaryOperator::Equal ||
      !((is_variable(*equal->left, primary.variable) && is_variable(*equal->right, other.variable)) ||
        (is_variable(*equal->left, other.variable) && is_variable(*equal->right, primary.variable)))) {
    return Declined{};
  }
  const auto labels = canonical_labels(other.start.labels, *in.catalog);
  if (!labels) return Declined{};
  // Every pair's value must fit the 32-bit row space.
  const std::uint64_t edges = in.graph->edge_rows();
  if (edges > 0xFFFFull) return Declined{};
  auto request = QV_TRY(compile_request(plan, in, primary, fresh_execution_id()));
  if (!request || !request->multiplicity_scans.empty() || request->bound_terminal_scan) return Declined{};
  request->final_projection = execution::vp::IndependentOneHopPathEquality{
      labels->front(),
      execution::ResidentDirection::Incoming,
      edges,
      edges * edges,
      obligation(kPostObligation + 4, K::PatternScan, S::PatternScanN),
      obligation(kPostObligation + 5, K::PatternTraversal, S::PatternLeaf, 1),
      obligation(kPostObligation + 6, K::PatternCartesian, S::PatternCartesian),
      obligation(kPostObligation + 7, K::Expression, S::Expression, 0)};
  return sealed_plan(std::move(*request), CompiledResidentVariablePathOutput::Kind::SealedBooleanColumn,
                     ret->projection.items[0].column_name());
}

namespace {

// x.k = v and v = x.k conjunct by conjunct, v an integer literal or
// parameter: (variable, key, value) each; false for anything else.
bool collect_integer_equalities(const Expression& e, const Parameters& parameters,
                                std::vector<std::tuple<std::string, std::string, std::int64_t>>& out) {
  const auto* b = e.get<expr::Binary>();
  if (!b) return false;
  if (b->operation == BinaryOperator::And) {
    return collect_integer_equalities(*b->left, parameters, out) &&
           collect_integer_equalities(*b->right, parameters, out);
  }
  if (b->operation != BinaryOperator::Equal) return false;
  for (const auto& [side, other] : {std::pair{b->left.get(), b->right.get()}, {b->right.get(), b->left.get()}}) {
    const auto* property = side->get<expr::Property>();
    const auto* variable = property && property->base ? property->base->get<expr::Variable>() : nullptr;
    const auto value = integer_literal_or_parameter(*other, parameters);
    if (variable && value) {
      out.emplace_back(variable->name, property->key, *value);
      return true;
    }
  }
  return false;
}

}  // namespace

Maybe<CompiledResidentVariablePathPlan> compile_cycle_chord(const PhysicalPlan& plan,
                                                            const VariablePathCompileInputs& in,
                                                            const std::vector<const PhysicalOperator*>& ops) {
  using Declined = std::optional<CompiledResidentVariablePathPlan>;
  if (ops.size() != 4 && ops.size() != 5) return Declined{};
  const auto* first = ops[0]->get<op::Match>();
  const auto* second = ops[1]->get<op::Match>();
  const auto* ret = ops.back()->get<op::Project>();
  // One clause: its relationship uniqueness keeps the chord off the cycle.
  if (!first || first->optional || !second || second->optional || first->scope != second->scope || !ret ||
      ret->extends_scope || ret->projection.distinct || ret->projection.items.size() != 1) {
    return Declined{};
  }
  const bool cycle_first = first->pattern.steps.size() == 4;
  const Pattern& ring = (cycle_first ? first : second)->pattern;
  const Pattern& chord = (cycle_first ? second : first)->pattern;
  // Every step anonymous, untyped, undirected, one hop, to a bare named node.
  auto plain = [](const Pattern& p, std::size_t steps) {
    if (p.steps.size() != steps || p.variable || !plain_trails(p) || !p.start.variable || !bare(p.start)) return false;
    return std::all_of(p.steps.begin(), p.steps.end(), [](const PatternStep& s) {
      return !s.relationship.variable && s.relationship.types.empty() && fixed_one_hop(s.relationship) &&
             s.relationship.direction == Direction::Undirected && s.node.variable && bare(s.node);
    });
  };
  // Which pattern the planner reads first, and from where, changes only the
  // order of the rows.
  if (!plain(ring, 4) || !plain(chord, 1)) return Declined{};
  // The ring n0 n1 n2 n3 back to n0, four names.
  std::vector<std::string> names = {*ring.start.variable};
  for (std::size_t i = 0; i < 3; ++i) names.push_back(*ring.steps[i].node.variable);
  if (*ring.steps[3].node.variable != names[0] || std::set<std::string>(names.begin(), names.end()).size() != 4) {
    return Declined{};
  }
  auto at = [&](const std::string& name) {
    return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
  };
  // The chord joins two opposite nodes of the ring; the RETURN names one.
  const std::size_t u = at(*chord.start.variable), v = at(*chord.steps[0].node.variable);
  if (u == 4 || v == 4 || (u + 2) % 4 != v) return Declined{};
  const auto* returned = ret->projection.items[0].expression.get<expr::Variable>();
  if (!returned || (returned->name != names[u] && returned->name != names[v])) return Declined{};
  const std::size_t z = at(returned->name), x = (z + 2) % 4;
  // One integer equality on each of the two other nodes, on one key.
  std::vector<std::tuple<std::string, std::string, std::int64_t>> equalities;
  for (std::size_t i = 2; i + 1 < ops.size(); ++i) {
    const auto* filter = ops[i]->get<op::Filter>();
    if (!filter || !collect_integer_equalities(filter->predicate, *in.parameters, equalities)) return Declined{};
  }
  if (equalities.size() != 2) return Declined{};
  const auto& [start_name, key, start_value] = equalities[0];
  const auto& [second_name, second_key, second_value] = equalities[1];
  const std::size_t s = at(start_name), y = at(second_name);
  if (s == 4 || y != (s + 2) % 4 || s == x || s == z || key != second_key) return Declined{};
  // The backend compares integers; the host's equality also holds for a
  // float of the same value, so the key's column must hold integers alone.
  const auto property = in.catalog->property_id(key);
  if (!property || in.graph->node_property_kind(*property) != graph::ColumnKind::Integer) return Declined{};
  // The ring walked from the first equality's node to the returned node's
  // neighbours: every undirected binding of the ring is one of its trails.
  Pattern cycle = ring;
  cycle.start.variable = names[s];
  cycle.steps[0].node.variable = names[x];
  cycle.steps[1].node.variable = names[y];
  cycle.steps[2].node.variable = names[z];
  cycle.steps[3].node.variable = names[s];
  auto request = QV_TRY(compile_request(plan, in, cycle, fresh_execution_id()));
  if (!request || !request->multiplicity_scans.empty() || request->bound_terminal_scan ||
      request->segments.size() != 4 || !request->segments[3].target_equals_path_start) {
    return Declined{};
  }
  request->final_projection = execution::vp::UndirectedCycleChordNodeFilter{
      *property,
      start_value,
      second_value,
      0,
      obligation(kPostObligation + 5, K::PatternTraversal, S::PatternLeaf, 4),
      obligation(kPostObligation + 1, K::PatternFilter, S::PatternFinal)};
  if (!fit_projection_capacity(*request)) return Declined{};
  return sealed_plan(std::move(*request), CompiledResidentVariablePathOutput::Kind::SealedNodeColumn,
                     ret->projection.items[0].column_name());
}

Maybe<CompiledResidentVariablePathPlan> compile_ordered_relationship_rematch(
    const PhysicalPlan& plan, const VariablePathCompileInputs& in, const std::vector<const PhysicalOperator*>& ops) {
  using Declined = std::optional<CompiledResidentVariablePathPlan>;
  if (ops.size() != 6) return Declined{};
  const auto* first = ops[0]->get<op::Match>();
  const auto* with = ops[1]->get<op::Project>();
  const auto* second = ops[2]->get<op::Match>();
  const auto* keyed = ops[3]->get<op::Project>();
  const auto* order = ops[4]->get<op::OrderBy>();
  const auto* ret = ops[5]->get<op::Project>();
  if (!first || first->optional || !with || with->extends_scope || with->projection.distinct || !second ||
      second->optional || first->scope == second->scope || !keyed || keyed->extends_scope ||
      keyed->projection.distinct || keyed->projection.items.size() != 2 || !order || order->items.size() != 1 || !ret ||
      ret->extends_scope || ret->projection.distinct || ret->projection.items.size() != 1) {
    return Declined{};
  }
  // MATCH (a)-[r]->(b) or (a)<-[r]-(b), all three named.
  const Pattern& pattern = first->pattern;
  if (pattern.steps.size() != 1 || pattern.variable || !plain_trails(pattern) ||
      !access_follows_pattern(first->access_path, pattern.start)) {
    return Declined{};
  }
  const RelationshipPattern& r = pattern.steps[0].relationship;
  const auto& a = pattern.start.variable;
  const auto& b = pattern.steps[0].node.variable;
  if (!r.variable || !fixed_one_hop(r) || r.direction == Direction::Undirected || !a || !b || *a == *b ||
      *a == *r.variable || *b == *r.variable) {
    return Declined{};
  }
  // WITH a, r, b (any order) then MATCH (a)-[r]->(b) in travel order: each
  // row matched again by itself.
  const auto& items = with->projection.items;
  if (items.size() != 3) return Declined{};
  for (const auto* name : {&*a, &*r.variable, &*b}) {
    if (std::none_of(items.begin(), items.end(), [&](const ProjectionItem& item) {
          return is_variable(item.expression, *name) && item.column_name() == *name;
        })) {
      return Declined{};
    }
  }
  const Pattern& again = second->pattern;
  const bool outgoing = r.direction == Direction::Outgoing;
  if (again.steps.size() != 1 || again.variable || !plain_trails(again) || !bare(again.start) ||
      !bare(again.steps[0].node) || again.start.variable != (outgoing ? a : b) ||
      again.steps[0].node.variable != (outgoing ? b : a)) {
    return Declined{};
  }
  const RelationshipPattern& rk = again.steps[0].relationship;
  if (rk.variable != r.variable || !rk.types.empty() || !fixed_one_hop(rk) || rk.direction != Direction::Outgoing) {
    return Declined{};
  }
  // WITH r AS x, r.k AS y ORDER BY y RETURN x.
  const auto& kept = keyed->projection.items;
  const auto key = property_of_variable(kept[1].expression, r.variable);
  if (!is_variable(kept[0].expression, r.variable) || !kept[0].alias || !kept[1].alias || !key) return Declined{};
  const std::string x = kept[0].column_name(), y = kept[1].column_name();
  if (x == y || !order->items[0].ascending || !is_variable(order->items[0].expression, y) ||
      !is_variable(ret->projection.items[0].expression, x)) {
    return Declined{};
  }
  const auto property = in.catalog->property_id(*key);
  if (!property) return Declined{};
  auto request = QV_TRY(compile_request(plan, in, pattern, fresh_execution_id()));
  if (!request || !request->multiplicity_scans.empty() || request->bound_terminal_scan) return Declined{};
  request->final_projection = execution::vp::OrderedOneHopRelationships{
      *property, true, obligation(kPostObligation + 3, K::Sort, S::PatternFinal)};
  return sealed_plan(std::move(*request), CompiledResidentVariablePathOutput::Kind::LastRelationship,
                     ret->projection.items[0].column_name());
}

Maybe<CompiledResidentVariablePathPlan> compile_mixed_type_order(const PhysicalPlan& plan,
                                                                 const VariablePathCompileInputs& in,
                                                                 const std::vector<const PhysicalOperator*>& ops) {
  using Declined = std::optional<CompiledResidentVariablePathPlan>;
  if (ops.size() < 4 || ops.size() > 6) return Declined{};
  const auto* match = ops[0]->get<op::Match>();
  const auto* unwind = ops[1]->get<op::Unwind>();
  if (!match || match->optional || !unwind) return Declined{};
  // p = (n ...)-[r ...]->(): the path and both of its entities named.
  const Pattern& pattern = match->pattern;
  if (!pattern.variable || pattern.steps.size() != 1 || !plain_trails(pattern) || !pattern.start.variable ||
      !pattern.start.properties.empty() || pattern.start.property_predicate_present || pattern.steps[0].node.variable ||
      !bare(pattern.steps[0].node)) {
    return Declined{};
  }
  const RelationshipPattern& rel = pattern.steps[0].relationship;
  if (!rel.variable || !fixed_one_hop(rel) || rel.direction != Direction::Outgoing) return Declined{};
  // At most one relationship, so at most one path and ten rows.
  if (in.graph->edge_rows() > 1) return Declined{};
  // UNWIND [n, r, p, a float, [a string], a string, null, a Boolean,
  // 0.0 / 0.0, {k: a string}]: one value of each kind, so the kinds alone
  // order them.
  const auto* list = unwind->expression.get<expr::List>();
  if (!list || list->items.size() != 10) return Declined{};
  const auto& items = list->items;
  auto literal = [](const Expression& e, LiteralValue::Kind kind) -> const LiteralValue* {
    const auto* l = e.get<expr::Literal>();
    return l && l->value.kind() == kind ? &l->value : nullptr;
  };
  auto text = [&](const Expression& e) -> std::optional<execution::ResultValue> {
    const auto* l = literal(e, LiteralValue::Kind::String);
    if (!l) return std::nullopt;
    return execution::ResultValue(types::ScalarValue::string(std::string(l->as_string())));
  };
  const auto* inner = items[4].get<expr::List>();
  const auto* map = items[9].get<expr::Map>();
  const auto* nan = items[8].get<expr::Binary>();
  const auto* number = literal(items[3], LiteralValue::Kind::Float);
  const auto* boolean = literal(items[7], LiteralValue::Kind::Boolean);
  if (!is_variable(items[0], pattern.start.variable) || !is_variable(items[1], rel.variable) ||
      !is_variable(items[2], pattern.variable) || !number || std::isnan(number->as_float()) || !inner ||
      inner->items.size() != 1 || !text(inner->items[0]) || !text(items[5]) ||
      !literal(items[6], LiteralValue::Kind::Null) || !boolean || !nan || nan->operation != BinaryOperator::Divide ||
      !literal(*nan->left, LiteralValue::Kind::Float) || !literal(*nan->right, LiteralValue::Kind::Float) ||
      nan->left->get<expr::Literal>()->value.as_float() != 0.0 ||
      nan->right->get<expr::Literal>()->value.as_float() != 0.0 || !map || map->entries.size() != 1 ||
      !text(map->entries[0].value)) {
    return Declined{};
  }
  // WITH t, then ORDER BY t [LIMIT k] (or one top-k) and RETURN t.
  const std::string& t = unwind->variable;
  auto identity = [&](const PhysicalOperator* o) {
    const auto* p = o->get<op::Project>();
    return p && !p->extends_scope && !p->projection.distinct && p->projection.items.size() == 1 &&
           !p->projection.items[0].alias && is_variable(p->projection.items[0].expression, t);
  };
  auto direction = [&](const std::vector<SortItem>& sorts) -> std::optional<bool> {
    if (sorts.size() != 1 || !is_variable(sorts[0].expression, t)) return std::nullopt;
    return sorts[0].ascending;
  };
  if (!identity(ops[2]) || !identity(ops.back())) return Declined{};
  std::optional<bool> ascending;
  std::optional<std::uint64_t> limit;
  if (const auto* order = ops[3]->get<op::OrderBy>()) {
    ascending = direction(order->items);
    if (ops.size() == 6) {
      limit = literal_limit(*ops[4]);
      if (!limit) return Declined{};
    } else if (ops.size() != 5) {
      return Declined{};
    }
  } else if (const auto* top = ops[3]->get<op::TopK>(); top && ops.size() == 5) {
    ascending = direction(top->items);
    limit = top->limit;
  }
  if (!ascending || (limit && *limit > 10) || in.capacity < 10) return Declined{};
  auto request = QV_TRY(compile_request(plan, in, pattern, fresh_execution_id()));
  if (!request || !request->multiplicity_scans.empty() || request->bound_terminal_scan) return Declined{};
  request->final_projection =
      execution::vp::MixedTypeOrder{!*ascending, limit, obligation(kPostObligation + 7, K::Expression, S::PatternFinal),
                                    obligation(kPostObligation + 3, K::Sort, S::PatternFinal)};
  if (!fit_projection_capacity(*request)) return Declined{};
  QV_CHECK(request->validate());
  auto out = one_column(std::move(*request), CompiledResidentVariablePathOutput::Kind::MixedTypeValue,
                        ops.back()->get<op::Project>()->projection.items[0].column_name());
  // The constants by the place of their kind in the order.
  execution::ResultValue::Map entries;
  entries.insert(map->entries[0].key, *text(map->entries[0].value));
  out.mixed_constants[0] = execution::ResultValue(std::move(entries));
  out.mixed_constants[3] = execution::ResultValue(execution::ResultValue::List{*text(inner->items[0])});
  out.mixed_constants[5] = *text(items[5]);
  out.mixed_constants[6] = execution::ResultValue(types::ScalarValue::boolean(boolean->as_bool()));
  out.mixed_constants[7] = execution::ResultValue(types::ScalarValue::float_(number->as_float()));
  out.mixed_constants[8] =
      execution::ResultValue(types::ScalarValue::float_(std::bit_cast<double>(std::uint64_t{0x7ff8000000000000})));
  out.mixed_constants[9] = execution::ResultValue(types::ScalarValue::null());
  return std::optional<CompiledResidentVariablePathPlan>(std::move(out));
}

bool fit_projection_capacity(ResidentVariablePathRequest& request) {
  if (std::holds_alternative<execution::vp::MixedTypeOrder>(request.final_projection)) {
    // One path at most: the graph holds one relationship or none.
    request.maximum_output_rows = std::min<std::uint64_t>(request.maximum_output_rows, 1);
    return true;
  }
  if (auto* either = std::get_if<execution::vp::CorrelatedOutgoingPathDisjunction>(&request.final_projection)) {
    // At most one witness a parent, and every parent has a row.
    either->maximum_secondary_witnesses = std::min<std::uint64_t>(request.maximum_output_rows, 0xFFFFFFFFull);
    return true;
  }
  if (auto* chord = std::get_if<execution::vp::UndirectedCycleChordNodeFilter>(&request.final_projection)) {
    // Each cycle has at most one chord a relationship slot, and the bound
    // must stay in the 32-bit row space: fewer rows, or the host answers.
    const std::uint64_t edges = std::max<std::uint64_t>(request.expected_edge_slots, 1);
    request.maximum_output_rows = std::min<std::uint64_t>(request.maximum_output_rows, 0xFFFFFFFFull / edges);
    chord->maximum_chord_rows = std::max<std::uint64_t>(request.expected_edge_slots * request.maximum_output_rows, 1);
    return chord->maximum_chord_rows < (std::uint64_t{1} << 32);
  }
  auto* sum = std::get_if<execution::vp::IndependentPathRelationshipPropertySum>(&request.final_projection);
  if (!sum) return true;
  // Both bounds must stay in the 32-bit row space.
  std::uint64_t pairs = 0;
  if (sum->maximum_secondary_paths >= 0xFFFFFFFFull ||
      __builtin_mul_overflow(sum->maximum_secondary_paths, request.maximum_output_rows, &pairs) ||
      pairs >= 0xFFFFFFFFull) {
    return false;
  }
  sum->maximum_pair_rows = pairs;
  return true;
}

namespace {

// A node of an earlier MATCH clause standing alone: a named node pattern
// whose scan is its own.
const op::Match* bound_node_source(const PhysicalOperator& o) {
  const auto* m = o.get<op::Match>();
  if (!m || m->optional || !m->pattern.steps.empty() || m->pattern.variable || !m->pattern.start.variable ||
      !access_follows_pattern(m->access_path, m->pattern.start)) {
    return nullptr;
  }
  return m;
}

// One conjunct after another of a WHERE over bound-endpoint paths; false for
// anything else. `own` are the variables the path match binds itself.
bool add_endpoint_condition(const Expression& e, const std::string& start, const std::optional<std::string>& end,
                            const std::set<std::string, std::less<>>& own, VariablePathEndpointFilter& filter) {
  if (const auto* b = e.get<expr::Binary>()) {
    if (b->operation == BinaryOperator::And) {
      return add_endpoint_condition(*b->left, start, end, own, filter) &&
             add_endpoint_condition(*b->right, start, end, own, filter);
    }
    if (b->operation != BinaryOperator::Equal && b->operation != BinaryOperator::NotEqual) return false;
    const auto* x = b->left->get<expr::Variable>();
    const auto* y = b->right->get<expr::Variable>();
    auto endpoint = [&](const expr::Variable* v) { return v && (v->name == start || (end && v->name == *end)); };
    if (!endpoint(x) || !endpoint(y)) return false;
    const bool equal = b->operation == BinaryOperator::Equal;
    if (x->name == y->name) {
      filter.paths_pass = filter.paths_pass && equal;
    } else if (filter.start_equals_end && *filter.start_equals_end != equal) {
      filter.paths_pass = false;
    } else {
      filter.start_equals_end = equal;
    }
    return true;
  }
  if (const auto* n = e.get<expr::IsNull>()) {
    const auto* v = n->expression->get<expr::Variable>();
    if (!v || !own.contains(v->name)) return false;
    // Bound on every path row: IS NULL never holds there.
    if (!n->negated) filter.paths_pass = false;
    return true;
  }
  return false;
}

}  // namespace

Maybe<CompiledResidentVariablePathPlan> compile_bound_endpoint_paths(const PhysicalPlan& plan,
                                                                     const VariablePathCompileInputs& in,
                                                                     const std::vector<const PhysicalOperator*>& ops) {
  using Declined = std::optional<CompiledResidentVariablePathPlan>;
  std::size_t at = 0;
  const op::Match* source = ops.size() > 2 ? bound_node_source(*ops[0]) : nullptr;
  if (!source) return Declined{};
  ++at;
  const op::Match* terminal = bound_node_source(*ops[at]);
  if (terminal) {
    ++at;
    if (*terminal->pattern.start.variable == *source->pattern.start.variable) return Declined{};
  }
  const auto* match = at < ops.size() ? ops[at]->get<op::Match>() : nullptr;
  if (!match || match->scope == source->scope || (terminal && match->scope == terminal->scope)) return Declined{};
  ++at;
  const Pattern& pattern = match->pattern;
  const std::string& start = *source->pattern.start.variable;
  const auto variable = std::any_of(pattern.steps.begin(), pattern.steps.end(), [](const PatternStep& s) {
    return s.relationship.variable_length || s.relationship.min_hops || s.relationship.max_hops;
  });
  if (!variable || !plain_trails(pattern) || pattern.start.variable != start || !bare(pattern.start)) {
    return Declined{};
  }
  // The path's own variables; the bound ones only where they are bound.
  std::set<std::string, std::less<>> own;
  if (pattern.variable) own.insert(*pattern.variable);
  for (std::size_t i = 0; i < pattern.steps.size(); ++i) {
    const auto& step = pattern.steps[i];
    if (!step.relationship.properties.empty()) return Declined{};
    if (step.relationship.variable) own.insert(*step.relationship.variable);
    const bool last = i + 1 == pattern.steps.size();
    const auto& node = step.node.variable;
    if (terminal && last) {
      if (node != terminal->pattern.start.variable || !bare(step.node)) return Declined{};
    } else if (node && terminal && *node == *terminal->pattern.start.variable) {
      return Declined{};
    } else if (node && *node != start) {
      own.insert(*node);
    }
  }
  if (own.contains(start) || (terminal && own.contains(*terminal->pattern.start.variable))) return Declined{};
  std::optional<std::string> end = terminal ? terminal->pattern.start.variable : pattern.steps.back().node.variable;
  VariablePathEndpointFilter filter;
  for (; at < ops.size(); ++at) {
    const auto* f = ops[at]->get<op::Filter>();
    if (!f) break;
    if (!add_endpoint_condition(f->predicate, start, end, own, filter)) return Declined{};
  }
  const auto* projection = at < ops.size() ? ops[at]->get<op::Project>() : nullptr;
  if (!projection || projection->extends_scope) return Declined{};
  ++at;
  std::optional<std::uint64_t> limit;
  if (at < ops.size()) {
    limit = literal_limit(*ops[at]);
    if (!limit || at + 1 != ops.size()) return Declined{};
  }
  auto outputs = compile_outputs(projection->projection, pattern, *in.catalog,
                                 terminal ? terminal->pattern.start.variable : std::nullopt, match->optional);
  if (!outputs) return Declined{};
  Pattern trails = pattern;
  trails.start = source->pattern.start;
  auto request =
      terminal ? QV_TRY(compile_bound_terminal_request(plan, in, trails, terminal->pattern.start, match->optional,
                                                       fresh_execution_id()))
               : QV_TRY(compile_request_from_sources(plan, in, {}, trails, match->optional, fresh_execution_id()));
  if (!request) return Declined{};
  CompiledResidentVariablePathPlan out;
  out.request = std::move(*request);
  out.outputs = std::move(*outputs);
  out.limit = limit;
  out.per_parent = true;
  out.endpoint_filter = filter;
  return std::optional<CompiledResidentVariablePathPlan>(std::move(out));
}

Maybe<CompiledResidentVariablePathPlan> compile_variable_path(const PhysicalPlan& plan,
                                                              const VariablePathCompileInputs& in) {
  using Declined = std::optional<CompiledResidentVariablePathPlan>;
  if (!plan.union_branches.empty() || plan.at_time || !plan.read_only) return Declined{};
  std::vector<const PhysicalOperator*> ops;
  for (const auto& o : plan.operators) {
    if (o.kind() != PhysicalOperatorKind::CardinalityCheckpoint) ops.push_back(&o);
  }
  if (ops.empty()) return Declined{};
  if (auto grouped = QV_TRY(compile_grouped_paths_by_length(plan, in, ops))) return grouped;
  if (auto averaged = QV_TRY(compile_end_node_average_path_length(plan, in, ops))) return averaged;
  if (auto minimum = QV_TRY(compile_minimum_path_length_endpoint_lists(plan, in, ops))) return minimum;
  if (auto counted = QV_TRY(compile_grouped_intermediate_count(plan, in, ops))) return counted;
  if (auto bound = QV_TRY(compile_bound_relationship_path_count(plan, in, ops))) return bound;
  if (auto grouped_paths = QV_TRY(compile_path_group_key(plan, in, ops))) return grouped_paths;
  if (auto rematched = QV_TRY(compile_relationship_group_key_rematch(plan, in, ops))) return rematched;
  if (auto rematched = QV_TRY(compile_relationship_list_rematch(plan, in, ops))) return rematched;
  if (auto single = QV_TRY(compile_singleton_ordered_source(plan, in, ops))) return single;
  if (auto single = QV_TRY(compile_singleton_distinct_endpoint(plan, in, ops))) return single;
  if (auto bound = QV_TRY(compile_bound_endpoint_paths(plan, in, ops))) return bound;
  if (auto sum = QV_TRY(compile_independent_path_sum(plan, in, ops))) return sum;
  if (auto joined = QV_TRY(compile_skip_ordered_property_join(plan, in, ops))) return joined;
  if (auto either = QV_TRY(compile_correlated_path_disjunction(plan, in, ops))) return either;
  if (auto equal = QV_TRY(compile_independent_path_equality(plan, in, ops))) return equal;
  if (auto chord = QV_TRY(compile_cycle_chord(plan, in, ops))) return chord;
  if (auto ordered = QV_TRY(compile_ordered_relationship_rematch(plan, in, ops))) return ordered;
  if (auto mixed = QV_TRY(compile_mixed_type_order(plan, in, ops))) return mixed;
  std::optional<std::uint64_t> limit;
  if (ops.back()->get<op::Limit>()) {
    limit = literal_limit(*ops.back());
    if (!limit || ops.size() < 2) return Declined{};
    ops.pop_back();
  }
  const auto* projection = ops.back()->get<op::Project>();
  if (!projection || projection->extends_scope) return Declined{};
  ops.pop_back();
  const op::Match* path_match = nullptr;
  StringSetPredicateMap predicates;
  for (const PhysicalOperator* o : ops) {
    if (const auto* m = o->get<op::Match>()) {
      // Other MATCH clauses would multiply the path rows in an order of
      // their own; this form takes the path MATCH alone.
      if (path_match || (m->pattern.steps.empty() && !m->pattern.variable)) return Declined{};
      path_match = m;
    } else if (const auto* f = o->get<op::Filter>()) {
      // A filter after the path match is the host's.
      if (path_match) return Declined{};
      auto pairs = compile_source_filter(f->predicate, *in.catalog, *in.parameters);
      if (!pairs) return Declined{};
      for (auto& [variable, predicate] : *pairs) predicates[variable].push_back(std::move(predicate));
    } else {
      return Declined{};
    }
  }
  if (!path_match || path_match->optional) return Declined{};
  const Pattern& pattern = path_match->pattern;
  // Fixed-length patterns are the node pipeline's.
  const bool variable = std::any_of(pattern.steps.begin(), pattern.steps.end(), [](const PatternStep& s) {
    return s.relationship.variable_length || s.relationship.min_hops || s.relationship.max_hops;
  });
  if (!variable || !access_follows_pattern(path_match->access_path, pattern.start)) return Declined{};
  // Walks may repeat a relationship, which no trail does.
  if (pattern.mode == PathMode::RepeatableElements) return Declined{};
  Pattern trails = pattern;
  trails.selector = PathSelector{};
  trails.mode = PathMode::DifferentRelationships;
  // The request's target predicates are string sets; other constants on a
  // node past the first hop are checked on the rows, before any selection.
  std::vector<VariablePathNodeEquality> node_equalities;
  std::vector<VariablePathRelationshipEquality> relationship_equalities;
  bool moved = false;
  for (std::size_t i = 0; i < trails.steps.size(); ++i) {
    // A relationship map holds on every relationship of its step, so the
    // trails that pass it are the trails the host's walk keeps. A map that
    // names a key twice stays with the request (two values match nothing).
    auto& rel_properties = trails.steps[i].relationship.properties;
    std::set<std::string, std::less<>> keys;
    bool distinct_keys = true;
    for (const auto& entry : rel_properties) distinct_keys = keys.insert(entry.key).second && distinct_keys;
    if (distinct_keys && !step_zero_only(trails.steps[i])) {
      for (const auto& entry : rel_properties) {
        auto value = scalar_constant(entry.value, *in.parameters);
        if (!value) return Declined{};
        relationship_equalities.push_back({i, in.catalog->property_id(entry.key), std::move(*value)});
      }
      rel_properties.clear();
    }
    moved = moved || !step_zero_only(trails.steps[i]);
    if (!moved) continue;
    std::vector<MapEntry> strings;
    for (const auto& entry : trails.steps[i].node.properties) {
      if (string_constant(entry.value, *in.parameters)) {
        strings.push_back(entry);
        continue;
      }
      auto value = scalar_constant(entry.value, *in.parameters);
      if (!value) return Declined{};
      node_equalities.push_back({i, in.catalog->property_id(entry.key), std::move(*value)});
    }
    trails.steps[i].node.properties = std::move(strings);
  }
  auto request =
      QV_TRY(compile_request_from_sources(plan, in, std::move(predicates), trails, false, fresh_execution_id()));
  if (!request) return Declined{};
  auto outputs = compile_outputs(projection->projection, pattern, *in.catalog);
  if (!outputs) return Declined{};
  CompiledResidentVariablePathPlan out;
  out.request = std::move(*request);
  out.outputs = std::move(*outputs);
  out.limit = limit;
  out.selector = pattern.selector;
  out.acyclic = pattern.mode == PathMode::Acyclic;
  out.node_equalities = std::move(node_equalities);
  out.relationship_equalities = std::move(relationship_equalities);
  return std::optional<CompiledResidentVariablePathPlan>(std::move(out));
}

}  // namespace qv::cypher::resident

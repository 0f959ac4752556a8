#include "cypher/resident/create_nodes_compile.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string_view>

#include "cypher/resident/compiler_helpers.h"
#include "cypher/resident/pipeline_plan.h"
#include "cypher/resident/row_create_compile.h"
#include "cypher/resident/temporal_value_compile.h"
#include "execution/backend/backend_road.h"
#include "execution/backend/resident_create_node.h"
#include "execution/backend/resident_reference.h"
#include "graph/store/past_last_id.h"
#include "types/atomic_fence.h"
#include "types/mutex.h"

namespace qv::cypher::resident {
namespace {

using execution::ResidentCreateNodeProperty;
using execution::ResidentCreateNodeRequest;
using execution::ResidentCreateNodeTemporalList;
using execution::ResidentCreateNodeTemporalSyntax;
using execution::ResidentCreateNodeValueInput;
using Binding = ResidentCreateOverlayBinding;
using Obligation = execution::ResidentExecutionObligation;
using OKind = execution::ResidentObligationKind;
using Scope = execution::ResidentObligationScope;
using Family = execution::ResidentCreateTemporalFamily;
using types::ErrorCode;
using types::Result;

// No row of the store holds the node identity (deleted rows keep theirs).
bool store_lacks_node(const graph::GraphStore& graph, std::uint64_t id) {
  return graph::past_last_id(graph.nodes(), types::NodeId(id)) || !graph.node_row(types::NodeId(id));
}

// Not lowerable: the value has no resident form and the plan is the host's.
template <typename T>
using Lowered = Result<std::optional<T>>;

using Scope_ = std::map<std::string, Binding, std::less<>>;

// A literal, or a parameter's value, as a property value; none for any other
// expression. Explicit constructors are not constants here: they become
// programs.
Lowered<types::ScalarValue> constant(const Expression& e, const Parameters& parameters) {
  if (const auto* literal = e.get<expr::Literal>()) {
    if (literal->value.kind() == LiteralValue::Kind::Bytes) {
      const std::string_view b = literal->value.as_string();
      return std::optional(
          types::ScalarValue::bytes(std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size())));
    }
    return plain_literal_scalar(literal->value);
  }
  if (const auto* parameter = e.get<expr::Parameter>()) {
    auto it = parameters.find(parameter->name);
    if (it == parameters.end()) return std::optional<types::ScalarValue>();
    // A scalar is its own property value; only a list or a map is converted,
    // and the conversion takes the value whole.
    if (const auto* scalar = it->second.as_scalar()) return std::optional(*scalar);
    auto property = execution::ResultValue::into_property(it->second);
    // The host reports a value no property may hold with its own words.
    if (!property) return std::optional<types::ScalarValue>();
    return std::optional(std::move(*property));
  }
  return std::optional<types::ScalarValue>();
}

bool plain(const types::ScalarValue& v) {
  return static_cast<std::uint8_t>(v.kind()) <= static_cast<std::uint8_t>(types::ValueKind::Bytes);
}

// One temporal constructor call as a program of its own.
Lowered<std::pair<Family, ResidentCreateNodeTemporalSyntax>> temporal_syntax(const Expression& e,
                                                                             const Parameters& parameters,
                                                                             std::int64_t statement_clock,
                                                                             bool* read_clock = nullptr) {
  using Absent = std::optional<std::pair<Family, ResidentCreateNodeTemporalSyntax>>;
  const auto* call = e.get<expr::Function>();
  if (!call || call->distinct || call->name.empty()) return Absent();
  std::string first;
  for (char c : call->name.front()) first.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  static constexpr std::string_view kNames[] = {"date", "localtime", "time", "localdatetime", "datetime", "duration"};
  if (std::find(std::begin(kNames), std::end(kNames), first) == std::end(kNames)) return Absent();
  ResidentCreateNodeTemporalSyntax syntax;
  TemporalScope scope;
  TemporalInstant instant{statement_clock, std::nullopt};
  TemporalLowering lowering{parameters, scope, instant, syntax.invocations};
  const auto output = QV_TRY(compile_temporal_value_expression(e, lowering));
  // Substitute bytes stand for an argument the host reads as it is.
  if (read_clock && instant.current) *read_clock = true;
  if (!output || lowering.substituted) return Absent();
  syntax.output = *output;
  if (!execution::validate(syntax.normalized_program())) return Absent();
  const auto kinds = execution::infer_register_kinds(syntax.invocations);
  const auto* kind =
      kinds && *output < kinds->size() ? std::get_if<execution::temporal_kind::Temporal>(&(*kinds)[*output]) : nullptr;
  if (!kind) return Absent();
  const auto family = static_cast<Family>(kind->family);
  if (family == Family::ZonedDateTime) {
    std::uint64_t capacity = 3;
    for (const auto& invocation : syntax.invocations) {
      if (const auto* s = std::get_if<execution::temporal_input::String>(&invocation.input))
        capacity = std::max<std::uint64_t>(capacity, s->text.size());
      else if (const auto* m = std::get_if<execution::temporal_input::Map>(&invocation.input))
        capacity = std::max<std::uint64_t>(capacity, m->bytes.size());
      else if (const auto* t = std::get_if<execution::temporal_input::Truncate>(&invocation.input))
        capacity = std::max<std::uint64_t>(capacity, t->bytes.size());
    }
    if (capacity > UINT32_MAX)
      return types::fail(ErrorCode::ResultBudgetExceeded, "resident CREATE timezone capacity exceeds u32");
    syntax.capacity = static_cast<std::uint32_t>(capacity);
  }
  QV_CHECK(execution::resident_create_node_validate_temporal_syntax(syntax));
  return Absent(std::pair(family, std::move(syntax)));
}

// `read_clock` is set when a temporal value read the statement's clock.
Lowered<ResidentCreateNodeValueInput> create_value(const Expression& e, const Parameters& parameters,
                                                   std::int64_t statement_clock, bool* read_clock = nullptr) {
  using Absent = std::optional<ResidentCreateNodeValueInput>;
  if (const auto* list = e.get<expr::List>()) {
    if (list->items.empty()) return Absent();
    ResidentCreateNodeTemporalList out;
    std::optional<Family> family;
    for (const auto& item : list->items) {
      // The store keeps no list holding a null: the host refuses it with
      // its own words.
      if (auto c = QV_TRY(constant(item, parameters))) return Absent();
      auto syntax = QV_TRY(temporal_syntax(item, parameters, statement_clock, read_clock));
      if (!syntax || (family && *family != syntax->first)) return Absent();
      family = syntax->first;
      out.elements.emplace_back(std::move(syntax->second));
    }
    if (!family) return Absent();
    std::uint64_t capacity = 10;
    for (const auto& element : out.elements) {
      const std::uint64_t width =
          element ? execution::resident_create_temporal_element_width(*family, element->capacity) : 1;
      if (__builtin_add_overflow(capacity, width, &capacity))
        return types::fail(ErrorCode::ResultBudgetExceeded, "resident create-node scratch accounting overflow");
    }
    if (capacity > UINT32_MAX)
      return types::fail(ErrorCode::ResultBudgetExceeded, "resident CREATE temporal LIST capacity exceeds u32");
    out.capacity = static_cast<std::uint32_t>(capacity);
    return Absent(std::move(out));
  }
  if (auto c = QV_TRY(constant(e, parameters))) {
    if (!plain(*c)) return Absent();
    return Absent(std::move(*c));
  }
  // A parameter no value could be read from is the host's.
  if (e.get<expr::Parameter>()) return Absent();
  auto syntax = QV_TRY(temporal_syntax(e, parameters, statement_clock, read_clock));
  if (!syntax) return Absent();
  return Absent(std::move(syntax->second));
}

std::optional<Binding> overlay_binding(const Expression& e, const Scope_& scope,
                                       const std::vector<ResidentCreateNodeRequest>& requests) {
  if (const auto* v = e.get<expr::Variable>()) {
    auto it = scope.find(v->name);
    if (it == scope.end()) return std::nullopt;
    return it->second;
  }
  if (const auto* p = e.get<expr::Property>()) {
    if (!p->base) return std::nullopt;
    auto base = overlay_binding(*p->base, scope, requests);
    if (!base) return std::nullopt;
    if (base->kind == Binding::Kind::Map) {
      for (auto& [key, value] : base->entries)
        if (key == p->key) return std::move(value);
      return std::nullopt;
    }
    if (base->kind != Binding::Kind::Node || base->request >= requests.size()) return std::nullopt;
    const auto& names = requests[base->request].property_names;
    const auto it = std::find(names.begin(), names.end(), p->key);
    Binding out{Binding::Kind::NodeProperty, base->request, false, 0, {}};
    const auto position = static_cast<std::size_t>(it - names.begin());
    if (it != names.end() && position < 65536) {
      out.present = true;
      out.property = static_cast<std::uint16_t>(position);
    }
    return out;
  }
  if (const auto* m = e.get<expr::Map>()) {
    Binding out{Binding::Kind::Map, 0, false, 0, {}};
    for (const auto& entry : m->entries) {
      auto value = overlay_binding(entry.value, scope, requests);
      if (!value) return std::nullopt;
      out.entries.push_back({entry.key, std::move(*value)});
    }
    std::sort(out.entries.begin(), out.entries.end(),
              [](const auto& a, const auto& b) { return std::string_view(a.first) < std::string_view(b.first); });
    for (std::size_t i = 1; i < out.entries.size(); ++i)
      if (out.entries[i - 1].first == out.entries[i].first) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

// What a RETURN after the CREATEs projects; none declines. `trailing` holds
// the operators after the CREATEs (checkpoints left out).
std::optional<std::vector<std::pair<std::string, Binding>>> overlay_outputs(
    const std::vector<const PhysicalOperator*>& trailing, Scope_ scope,
    const std::vector<ResidentCreateNodeRequest>& requests) {
  using Columns = std::vector<std::pair<std::string, Binding>>;
  if (trailing.empty()) return Columns{};
  if (trailing.size() == 1 && trailing[0]->get<op::Finish>()) return Columns{};
  std::vector<const op::Project*> projections;
  for (std::size_t i = 0; i < trailing.size(); ++i) {
    if (i + 1 == trailing.size() && trailing[i]->get<op::Finish>()) break;
    const auto* project = trailing[i]->get<op::Project>();
    if (!project) return std::nullopt;
    projections.push_back(project);
  }
  if (projections.empty() || projections.back()->extends_scope) return std::nullopt;
  Columns columns;
  for (const auto* project : projections) {
    Columns outputs;
    std::vector<std::string> names;
    for (const auto& item : project->projection.items) {
      if (item.expression.kind() == ExpressionKind::Star) {
        for (const auto& [name, binding] : scope)
          if (std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(name);
            outputs.emplace_back(name, binding);
          }
        continue;
      }
      std::string name = item.column_name();
      if (std::find(names.begin(), names.end(), name) != names.end()) return std::nullopt;
      auto binding = overlay_binding(item.expression, scope, requests);
      if (!binding) return std::nullopt;
      names.push_back(name);
      outputs.emplace_back(std::move(name), std::move(*binding));
    }
    Scope_ next = project->extends_scope ? scope : Scope_{};
    for (const auto& [name, binding] : outputs) next.insert_or_assign(name, binding);
    scope = std::move(next);
    if (!project->extends_scope) {
      columns = std::move(outputs);
      // A map is no column of its own: such a projection leaves no columns
      // unless a later one makes them.
      for (const auto& [name, binding] : columns)
        if (binding.kind == Binding::Kind::Map) {
          columns.clear();
          break;
        }
    }
  }
  if (columns.empty()) return std::nullopt;
  return columns;
}

std::unexpected<types::Error> budget(const char* message) {
  return types::fail(ErrorCode::ResultBudgetExceeded, message);
}

// Request i's execution identity: the base plus i, as one 128-bit sum.
Result<execution::ResidentExecutionId> request_execution(execution::ResidentExecutionId base, std::size_t i) {
  if (__builtin_add_overflow(base.low, static_cast<std::uint64_t>(i), &base.low) && ++base.high == 0)
    return budget("resident CREATE execution identity space exhausted");
  if (base.high == 0 && base.low == 0)
    return types::fail(ErrorCode::GpuAdmissionFailure, "resident CREATE requires a non-zero execution identity");
  return base;
}

}  // namespace

Result<std::optional<CompiledResidentCreateNodePlan>> compile_create_nodes(
    const PhysicalPlan& plan, const types::ProjectId& project, const graph::GraphStore& graph,
    const Parameters& parameters, std::int64_t statement_clock, types::Bookmark bookmark, std::uint64_t graph_revision,
    std::uint64_t layout_version, execution::ResidentExecutionId execution, std::uint64_t first_node_id) {
  using Absent = std::optional<CompiledResidentCreateNodePlan>;
  if (plan.read_only || plan.at_time || !plan.union_branches.empty() || plan.operators.empty()) return Absent();
  std::vector<const PhysicalOperator*> ops;
  ops.reserve(plan.operators.size());
  for (const auto& o : plan.operators)
    if (o.kind() != PhysicalOperatorKind::CardinalityCheckpoint) ops.push_back(&o);
  std::size_t creates = 0;
  while (creates < ops.size() && ops[creates]->get<op::Create>()) ++creates;
  if (creates == 0) return Absent();

  CompiledResidentCreateNodePlan out;
  Scope_ scope;
  std::uint64_t candidate = first_node_id;
  for (std::size_t i = 0; i < creates; ++i) {
    const auto& pattern = ops[i]->get<op::Create>()->pattern;
    if (!pattern.steps.empty() || pattern.variable) return Absent();
    const NodePattern& node = pattern.start;
    if (node.variable) {
      if (scope.contains(*node.variable)) return Absent();
      scope.emplace(*node.variable, Binding{Binding::Kind::Node, i, false, 0, {}});
    }
    ResidentCreateNodeRequest q;
    // Labels and keys by byte order; the written order is kept beside them
    // for the names' interning.
    std::vector<std::string> labels = node.labels;
    if (labels.size() > 1) std::sort(labels.begin(), labels.end());
    if (std::adjacent_find(labels.begin(), labels.end()) != labels.end()) return Absent();
    if (labels.size() > 65536) return budget("resident CREATE has too many labels");
    std::vector<std::uint16_t> written_labels;
    for (const auto& label : node.labels)
      written_labels.push_back(
          static_cast<std::uint16_t>(std::lower_bound(labels.begin(), labels.end(), label) - labels.begin()));
    q.label_names = std::move(labels);
    for (std::size_t l = 0; l < q.label_names.size(); ++l) q.labels.push_back(static_cast<std::uint16_t>(l));

    std::vector<std::pair<std::string_view, const Expression*>> entries;
    entries.reserve(node.properties.size());
    for (const auto& entry : node.properties) entries.emplace_back(entry.key, &entry.value);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t k = 1; k < entries.size(); ++k)
      if (entries[k - 1].first == entries[k].first) return Absent();
    if (entries.size() > 65536) return budget("resident CREATE has too many properties");
    q.property_names.reserve(entries.size());
    q.properties.reserve(entries.size());
    std::uint16_t index = 0;
    for (const auto& [key, value] : entries) {
      auto lowered = QV_TRY(create_value(*value, parameters, statement_clock));
      if (!lowered) return Absent();
      q.property_names.emplace_back(key);
      q.properties.push_back(ResidentCreateNodeProperty{index++, std::move(*lowered)});
    }
    std::vector<std::uint16_t> written_properties;
    for (const auto& entry : node.properties)
      written_properties.push_back(static_cast<std::uint16_t>(
          std::lower_bound(q.property_names.begin(), q.property_names.end(), entry.key) - q.property_names.begin()));

    // The identity the host's CREATE would pick: the next one the store
    // does not know.
    while (true) {
      if (candidate == UINT64_MAX) return budget("node ID space exhausted");
      if (store_lacks_node(graph, candidate)) break;
      ++candidate;
    }
    q.node_id = candidate++;

    const auto scopes = QV_TRY(execution::resident_create_node_expression_scopes(q.properties));
    std::uint64_t id = 2;
    for (auto s : scopes)
      q.expression_obligations.push_back({id++, OKind::Expression, Scope::of(Scope::Kind::Expression, s)});
    q.selection_obligation = {1, OKind::MutationSelect, Scope::of(Scope::Kind::Selection)};
    q.rhs_obligation = {id, OKind::MutationRhs, Scope::of(Scope::Kind::MutationCommand, 0)};

    q.execution = QV_TRY(request_execution(execution, i));
    q.project = project;
    q.expected_bookmark = bookmark;
    q.expected_graph_revision = graph_revision;
    q.expected_layout_version = layout_version;
    q.layer = static_cast<std::uint8_t>(plan.write_layer);
    QV_CHECK(q.validate());
    out.scratch_bytes.push_back(QV_TRY(q.scratch_bytes_unchecked()));
    out.requests.push_back(std::move(q));
    out.written_labels.push_back(std::move(written_labels));
    out.written_properties.push_back(std::move(written_properties));
  }
  ops.erase(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(creates));
  auto columns = overlay_outputs(ops, std::move(scope), out.requests);
  if (!columns) return Absent();
  out.output_columns = std::move(*columns);
  out.next_node_id = out.requests.back().node_id + 1;
  return Absent(std::move(out));
}

namespace {

constexpr const char* kScratchOverflow = "resident create-node scratch accounting overflow";

// A property's share of its request's scratch figure.
Result<std::uint64_t> property_scratch(const ResidentCreateNodeValueInput& value) {
  std::uint64_t total = 0;
  QV_CHECK(execution::resident_create_node_add_property_scratch(value, total));
  return total;
}

// A statement's compiled requests, kept with its plan: a later run copies
// them and lowers again only the values that read a parameter or the clock,
// then restamps identities. Expressions are read from the current plan by
// position, never kept.
struct CreateNodesMemo {
  CompiledResidentCreateNodePlan compiled;
  std::vector<NodePattern> nodes;  // the CREATEs, to check the memo fits
  struct Trailing {
    std::optional<Projection> projection;  // none: the closing Finish
    bool extends_scope = false;
  };
  std::vector<Trailing> trailing;
  std::uint8_t layer = 0;
  // A value lowered on every run: its request, its place among the
  // request's properties, and its entry in the pattern's written order.
  struct Fresh {
    std::size_t request = 0;
    std::size_t property = 0;
    std::size_t entry = 0;
  };
  std::vector<Fresh> fresh;
  // Per request, its scratch figure without the shares of its fresh values:
  // a run adds the shares of the values it lowered.
  std::vector<std::uint64_t> constant_scratch;
  // Per request, its fingerprint's run of obligations and names, which a
  // restamp never changes: hashed as one piece each run.
  std::vector<std::vector<std::uint8_t>> fingerprint_names;
  // The plan object the memo was made from: its CREATEs and projections
  // are the kept ones without comparing them.
  std::uint64_t plan_identity = 0;
  // The write the runs restamp in turn, held here and by the statement
  // running it. Only the restamped fields of its plan differ from
  // `compiled` (a restamp writes every one of them), so a run that takes it
  // rewrites those alone instead of copying every request, and its backend
  // answers into the storage of the earlier results.
  struct Spare {
    types::Mutex mutex;
    std::shared_ptr<ResidentCreateNodesWrite> write QV_GUARDED_BY(mutex);
  };
  std::unique_ptr<Spare> spare = std::make_unique<Spare>();

  // The spare write when no statement holds it, else a new one holding a
  // copy of `compiled`. A statement gives the spare back by dropping it.
  std::shared_ptr<ResidentCreateNodesWrite> take() const {
    {
      types::LockGuard lock(spare->mutex);
      if (!spare->write) {
        spare->write = std::make_shared<ResidentCreateNodesWrite>();
        spare->write->plan = compiled;
        return spare->write;
      }
      // The last statement's writes to it happen before its drop, which
      // released the count this read sees. ThreadSanitizer does not model
      // the fence that orders them, so its builds never reuse the spare.
      if (!types::kThreadSanitizer && spare->write.use_count() == 1) {
        types::acquire_fence();
        return spare->write;
      }
    }
    auto write = std::make_shared<ResidentCreateNodesWrite>();
    write->plan = compiled;
    return write;
  }
};

// Built of literals, calls, maps and lists alone: no parameter is read.
bool reads_no_parameter(const Expression& e, std::size_t depth = 0) {
  if (depth > 64) return false;
  if (e.get<expr::Literal>()) return true;
  if (const auto* f = e.get<expr::Function>())
    return std::all_of(f->arguments.begin(), f->arguments.end(),
                       [&](const Expression& a) { return reads_no_parameter(a, depth + 1); });
  if (const auto* m = e.get<expr::Map>())
    return std::all_of(m->entries.begin(), m->entries.end(),
                       [&](const auto& entry) { return reads_no_parameter(entry.value, depth + 1); });
  if (const auto* l = e.get<expr::List>())
    return std::all_of(l->items.begin(), l->items.end(),
                       [&](const Expression& item) { return reads_no_parameter(item, depth + 1); });
  return false;
}

// Lowering is a function of the expression, the parameters and the clock:
// a value that reads neither lowers the same on every run.
bool lowers_the_same_every_run(const Expression& e, const Parameters& parameters, std::int64_t statement_clock) {
  if (e.get<expr::Literal>()) return true;
  if (!reads_no_parameter(e)) return false;
  bool read_clock = false;
  auto lowered = create_value(e, parameters, statement_clock, &read_clock);
  return lowered && *lowered && !read_clock;
}

std::optional<CreateNodesMemo> memo_for(const PhysicalPlan& plan, const CompiledResidentCreateNodePlan& compiled,
                                        const Parameters& parameters, std::int64_t statement_clock) {
  CreateNodesMemo memo;
  memo.layer = static_cast<std::uint8_t>(plan.write_layer);
  for (const auto& o : plan.operators) {
    if (o.kind() == PhysicalOperatorKind::CardinalityCheckpoint) continue;
    if (const auto* create = o.get<op::Create>(); create && memo.trailing.empty()) {
      memo.nodes.push_back(create->pattern.start);
    } else if (const auto* project = o.get<op::Project>()) {
      memo.trailing.push_back({project->projection, project->extends_scope});
    } else if (o.get<op::Finish>()) {
      memo.trailing.push_back({std::nullopt, false});
    } else {
      return std::nullopt;
    }
  }
  if (memo.nodes.size() != compiled.requests.size()) return std::nullopt;
  for (std::size_t i = 0; i < memo.nodes.size(); ++i) {
    const auto& properties = memo.nodes[i].properties;
    for (std::size_t k = 0; k < properties.size(); ++k)
      if (!lowers_the_same_every_run(properties[k].value, parameters, statement_clock))
        memo.fresh.push_back({i, compiled.written_properties[i][k], k});
  }
  // Lowered in the order a fresh compile lowers them: by key within a node.
  std::sort(memo.fresh.begin(), memo.fresh.end(), [](const auto& a, const auto& b) {
    return std::pair(a.request, a.property) < std::pair(b.request, b.property);
  });
  if (compiled.scratch_bytes.size() != compiled.requests.size()) return std::nullopt;
  memo.constant_scratch = compiled.scratch_bytes;
  for (const auto& fresh : memo.fresh) {
    // The compiled figure holds every share, so the difference cannot wrap.
    auto share = property_scratch(compiled.requests[fresh.request].properties[fresh.property].value);
    if (!share || *share > memo.constant_scratch[fresh.request]) return std::nullopt;
    memo.constant_scratch[fresh.request] -= *share;
  }
  memo.fingerprint_names.reserve(compiled.requests.size());
  for (const auto& q : compiled.requests) memo.fingerprint_names.push_back(q.fingerprint_names());
  memo.plan_identity = plan.identity.value();
  memo.compiled = compiled;
  return memo;
}

bool memo_fits(const CreateNodesMemo& memo, const PhysicalPlan& plan) {
  if (plan.read_only || plan.at_time || !plan.union_branches.empty() ||
      static_cast<std::uint8_t>(plan.write_layer) != memo.layer)
    return false;
  if (plan.identity.value() == memo.plan_identity) return true;
  std::size_t n = 0, t = 0;
  for (const auto& o : plan.operators) {
    if (o.kind() == PhysicalOperatorKind::CardinalityCheckpoint) continue;
    if (n < memo.nodes.size()) {
      const auto* create = o.get<op::Create>();
      if (!create || !create->pattern.steps.empty() || create->pattern.variable ||
          !(create->pattern.start == memo.nodes[n]))
        return false;
      ++n;
      continue;
    }
    if (t == memo.trailing.size()) return false;
    const auto& kept = memo.trailing[t++];
    if (kept.projection) {
      const auto* project = o.get<op::Project>();
      if (!project || project->extends_scope != kept.extends_scope || !(project->projection == *kept.projection))
        return false;
    } else if (!o.get<op::Finish>()) {
      return false;
    }
  }
  return n == memo.nodes.size() && t == memo.trailing.size();
}

// Restamps `out`, a plan `take` gave, with this run's kept requests; false
// declines, as a fresh compile would. A value whose lowering changes the
// request's shape (another kind of value, another list length) is left to a
// fresh compile: `stale` is set.
Result<bool> restamp(const CreateNodesMemo& memo, const PhysicalPlan& plan, const ResidentInputs& in,
                     execution::ResidentExecutionId execution, bool& stale, CompiledResidentCreateNodePlan& out) {
  // Every field restamped below is written whatever a spare plan held.
  // The CREATEs in order, as `memo_fits` found them: one per request.
  auto next_create = plan.operators.begin();
  std::uint64_t candidate = in.next_node_id;
  std::size_t f = 0;
  for (std::size_t i = 0; i < out.requests.size(); ++i) {
    auto& q = out.requests[i];
    while (!next_create->get<op::Create>()) ++next_create;
    const auto& entries = (next_create++)->get<op::Create>()->pattern.start.properties;
    std::uint64_t scratch = memo.constant_scratch[i];
    for (; f < memo.fresh.size() && memo.fresh[f].request == i; ++f) {
      const auto& fresh = memo.fresh[f];
      const Expression& expression = entries[fresh.entry].value;
      auto& value = q.properties[fresh.property].value;
      // A parameter holding a plain scalar lowers to that scalar: it is
      // written over the kept one, without a value built apart.
      const types::ScalarValue* parameter = bound_parameter_scalar(expression, *in.parameters);
      if (auto* kept = std::get_if<types::ScalarValue>(&value); kept && parameter && plain(*parameter)) {
        *kept = *parameter;
        // A plain scalar's share: twice its text or bytes, as the request's
        // figure counts it.
        std::uint64_t share = 0;
        if (kept->kind() == types::ValueKind::String) share = kept->as_string().size();
        if (kept->kind() == types::ValueKind::Bytes) share = kept->as_bytes().size();
        if (__builtin_mul_overflow(share, 2, &share) || __builtin_add_overflow(scratch, share, &scratch))
          return budget(kScratchOverflow);
        continue;
      }
      auto lowered = QV_TRY(create_value(expression, *in.parameters, in.statement_clock));
      if (!lowered) return false;
      if (lowered->index() != value.index()) {
        stale = true;
        return false;
      }
      if (const auto* list = std::get_if<ResidentCreateNodeTemporalList>(&*lowered);
          list && list->elements.size() != std::get<ResidentCreateNodeTemporalList>(value).elements.size()) {
        stale = true;
        return false;
      }
      value = std::move(*lowered);
      // Lowering validated each temporal value it built; a list is checked
      // whole, as `validate` checks it.
      if (const auto* list = std::get_if<ResidentCreateNodeTemporalList>(&value))
        QV_CHECK(execution::resident_create_node_validate_temporal_list(list->elements, list->capacity));
      const std::uint64_t share = QV_TRY(property_scratch(value));
      if (__builtin_add_overflow(scratch, share, &scratch)) return budget(kScratchOverflow);
    }
    out.scratch_bytes[i] = scratch;
    while (true) {
      if (candidate == UINT64_MAX) return budget("node ID space exhausted");
      if (store_lacks_node(*in.graph, candidate)) break;
      ++candidate;
    }
    q.node_id = candidate++;
    q.execution = QV_TRY(request_execution(execution, i));
    q.project = in.project;
    q.expected_bookmark = in.expected_bookmark;
    // The rest of `validate` holds as the kept request proved it: a restamp
    // changes no name, label, obligation or value kind, no list length, and
    // only the values checked above.
    if (q.execution.high == 0 && q.execution.low == 0)
      return types::fail(ErrorCode::GpuAdmissionFailure,
                         "resident create-node request requires a non-zero execution identity");
  }
  out.next_node_id = out.requests.back().node_id + 1;
  return true;
}

// The write of this run holding its compiled requests: the kept ones
// restamped where the memo fits the plan, else a fresh compile, kept for
// the next run. Null declines. `from` is the memo the requests were
// restamped from, none for a fresh compile.
Result<std::shared_ptr<ResidentCreateNodesWrite>> compiled_requests(const PhysicalPlan& plan, const ResidentInputs& in,
                                                                    std::shared_ptr<const CreateNodesMemo>& from) {
  using Write = std::shared_ptr<ResidentCreateNodesWrite>;
  const auto execution = fresh_execution_id();
  auto kept = std::static_pointer_cast<const CreateNodesMemo>(load_route_memo(plan, ResidentFamily::CreateNodes));
  if (kept && memo_fits(*kept, plan)) {
    bool stale = false;
    Write write = kept->take();
    auto restamped = restamp(*kept, plan, in, execution, stale, write->plan);
    if (!stale) {
      if (!restamped) return std::unexpected(std::move(restamped.error()));
      if (!*restamped) return Write();
      from = std::move(kept);
      return write;
    }
  }
  auto compiled = QV_TRY(compile_create_nodes(plan, in.project, *in.graph, *in.parameters, in.statement_clock,
                                              in.expected_bookmark, 0, 0, execution, in.next_node_id));
  if (!compiled) return Write();
  if (plan.route_memo) {
    if (auto memo = memo_for(plan, *compiled, *in.parameters, in.statement_clock))
      store_route_memo(plan, ResidentFamily::CreateNodes, std::make_shared<const CreateNodesMemo>(std::move(*memo)));
  }
  Write write = std::make_shared<ResidentCreateNodesWrite>();
  write->plan = std::move(*compiled);
  return write;
}

}  // namespace

Result<std::optional<std::shared_ptr<ResidentCreateNodesWrite>>> run_create_nodes_plan(const PhysicalPlan& plan,
                                                                                       const ResidentInputs& in) {
  using Absent = std::optional<std::shared_ptr<ResidentCreateNodesWrite>>;
  // Compiled before the image is pinned: pinning settles the image's held
  // changes, which a statement the family leaves to the host should not pay
  // for. The generation is the pinned image's, stamped once it is pinned.
  if (plan.read_only || plan.operators.empty() || in.next_node_id == 0 || !in.write_backend) return Absent();
  std::shared_ptr<const CreateNodesMemo> memo;
  auto compiled = compiled_requests(plan, in, memo);
  if (!compiled) {
    if (leaves_to_host(compiled.error())) return Absent();
    return types::fail(std::move(compiled.error()));
  }
  if (!*compiled) return Absent();
  execution::ExecutionBackend* backend = in.write_backend();
  if (!backend || !backend->supports_native_create_node()) return Absent();
  // The image is taken once for the statement; it is the statement's when it
  // holds the statement's bookmark and the store's revision.
  const auto resident = backend->create_node_image(in.project);
  if (!resident || !(resident->bookmark == in.expected_bookmark) || resident->graph_revision != in.graph->revision())
    return Absent();
  for (auto& request : (*compiled)->plan.requests) {
    request.expected_graph_revision = resident->graph_revision;
    request.expected_layout_version = resident->layout_version;
  }
  // A restamped write goes back to its memo once the statement drops it:
  // nothing changes a write's plan after this function but a restamp.
  std::shared_ptr<ResidentCreateNodesWrite> write = std::move(*compiled);
  const std::size_t count = write->plan.requests.size();
  if (write->plan.scratch_bytes.size() != count)
    return types::fail(ErrorCode::Internal, "resident CREATE plan lost its scratch figures");
  const auto road = execution::mutation_road(*backend);
  // Each backend answer goes into the storage of an earlier run's result.
  write->results.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& request = write->plan.requests[i];
    QV_CHECK(types::check_execution(*in.execution));
    // Validated when compiled or restamped, and hashed once: the backend
    // stamps the fingerprint and the check compares the stamp with it, the
    // request unchanged in between.
    const auto fingerprint =
        memo ? request.fingerprint_unchecked(memo->fingerprint_names[i]) : request.fingerprint_unchecked();
    auto& answer = write->results[i].result;
    auto raw = backend->execute_create_node(*resident, request, fingerprint, write->plan.scratch_bytes[i],
                                            in.execution->cancellation, answer);
    if (!raw) {
      // A value the host refuses (a malformed temporal text) is the host's
      // to report, in the order it evaluates the properties; a taken
      // identity means the image moved under the statement.
      const auto code = raw.error().code();
      if (leaves_to_host(raw.error()) || code == ErrorCode::QueryType || code == ErrorCode::TransactionConflict ||
          code == ErrorCode::TemporalRange)
        return Absent();
      return types::fail(std::move(raw.error()));
    }
    // Checked where it lies: the write is published only if every answer
    // passes.
    QV_CHECK(execution::ResidentCreateNodeResult::check_for_publication(answer, request, fingerprint, road));
  }
  return Absent(std::move(write));
}

}  // namespace qv::cypher::resident

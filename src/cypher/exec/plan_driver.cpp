#include "cypher/exec/plan_driver.h"
#include "cypher/syntax/walk_stack.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>
#include <vector>

#include "cypher/exec/aggregates.h"
#include "cypher/exec/fast_paths.h"
#include "cypher/exec/writes.h"
#include "cypher/exec/resident_delete_publish.h"
#include "cypher/exec/resident_merge_publish.h"
#include "cypher/exec/resident_vector.h"
#include "cypher/exec/resident_writes.h"
#include "cypher/resident/decline.h"
#include "cypher/resident/dispatch.h"
#include "cypher/resident/render.h"
#include "cypher/syntax/expression_rules.h"
#include "cypher/syntax/pattern_calls.h"
#include "types/ascii.h"

namespace qv::cypher::exec {
namespace {

using types::ErrorCode;
using types::ScalarValue;
using types::ValueKind;

constexpr std::string_view kNegativeCount = "NegativeIntegerArgument: SKIP/LIMIT must be non-negative";
constexpr std::string_view kNotIntegerCount = "InvalidArgumentType: SKIP/LIMIT requires an INTEGER";

types::Result<std::uint64_t> count_of(const ResultValue& value) {
  const ScalarValue* s = value.as_scalar();
  if (!s || s->kind() != ValueKind::Integer) return types::fail(ErrorCode::QuerySyntax, std::string(kNotIntegerCount));
  if (s->as_integer() < 0) return types::fail(ErrorCode::QuerySyntax, std::string(kNegativeCount));
  return static_cast<std::uint64_t>(s->as_integer());
}

// Seconds and nanoseconds as one nanosecond instant, or "timestamp overflow".
types::Result<std::int64_t> instant_nanos(std::int64_t seconds, std::uint32_t nanos) {
  std::int64_t scaled = 0, total = 0;
  if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000'000}, &scaled) ||
      __builtin_add_overflow(scaled, static_cast<std::int64_t>(nanos), &total)) {
    return types::fail(ErrorCode::TemporalRange, "timestamp overflow");
  }
  return total;
}

}  // namespace

types::Result<std::int64_t> instant_of_value(const ResultValue& value) {
  if (const ScalarValue* s = value.as_scalar()) {
    switch (s->kind()) {
      case ValueKind::Integer: return s->as_integer();
      case ValueKind::LocalDateTime: {
        auto t = s->as_local_date_time();
        return instant_nanos(t.seconds, t.nanos);
      }
      case ValueKind::ZonedDateTime: {
        auto t = s->as_zoned_date_time();
        return instant_nanos(t.seconds, t.nanos);
      }
      default: break;
    }
  }
  return types::fail(ErrorCode::QueryType, "temporal instant is required");
}

namespace {

// Evaluates every SKIP and LIMIT count of a sequence once and puts the
// Integer in its place, so later steps see literals.
types::Result<void> settle_counts(OperatorSequence& ops, ExecutionState& state, const ExecutionContext& context) {
  for (PhysicalOperator& op : ops) {
    Expression* count = nullptr;
    if (auto* s = op.get<op::Skip>()) count = &s->count;
    if (auto* l = op.get<op::Limit>()) count = &l->count;
    if (!count) continue;
    const std::uint64_t n = QV_TRY(evaluate_non_negative_usize(*count, nullptr, state, context));
    *count = Expression::integer(static_cast<std::int64_t>(n));
  }
  return {};
}

// The literal SKIP and LIMIT counts of a plan that needs no settling:
// checked as settle_counts checks them, and left in place (an Integer
// literal is its own settled form).
types::Result<void> check_literal_counts(const OperatorSequence& ops, ExecutionState& state,
                                         const ExecutionContext& context) {
  for (const PhysicalOperator& op : ops) {
    const Expression* count = nullptr;
    if (const auto* s = op.get<op::Skip>()) count = &s->count;
    if (const auto* l = op.get<op::Limit>()) count = &l->count;
    if (count) QV_CHECK(evaluate_non_negative_usize(*count, nullptr, state, context));
  }
  return {};
}

bool has_percentile_call(const Expression& root) {
  thread_local std::vector<const Expression*> stack;
  const ReusedWalkStack reuse(stack);
  stack.push_back(&root);
  while (!stack.empty()) {
    const Expression& e = *stack.back();
    stack.pop_back();
    if (const auto* f = e.get<expr::Function>()) {
      const auto kind = aggregate_kind(f->name);
      if (kind == AggregateKind::PercentileCont || kind == AggregateKind::PercentileDisc) return true;
    }
    append_children(e, stack);
  }
  return false;
}

// Whether settle_counts or preflight may change the sequence: a count that
// is not a literal, a percentile call (its constant argument is folded) or a
// MERGE (its constant property values are).
bool settling_changes(const OperatorSequence& ops) {
  for (const PhysicalOperator& op : ops) {
    if (const auto* s = op.get<op::Skip>(); s && s->count.kind() != ExpressionKind::Literal) return true;
    if (const auto* l = op.get<op::Limit>(); l && l->count.kind() != ExpressionKind::Literal) return true;
    if (op.get<op::Merge>()) return true;
    if (const auto* p = op.get<op::Project>()) {
      for (const auto& item : p->projection.items)
        if (has_percentile_call(item.expression)) return true;
    } else if (const auto* o = op.get<op::OrderBy>()) {
      for (const auto& item : o->items)
        if (has_percentile_call(item.expression)) return true;
    } else if (const auto* t = op.get<op::TopK>()) {
      for (const auto& item : t->items)
        if (has_percentile_call(item.expression)) return true;
    }
  }
  return false;
}

// Percentile arguments and MERGE property maps that need no row are checked
// (and fixed) before anything runs, so a bad constant fails the statement
// before any row is read or written.
types::Result<void> preflight(OperatorSequence& ops, ExecutionState& state, const ExecutionContext& context) {
  const ContextFreeTest context_free = [](const Expression& e, const Parameters& parameters) {
    return preflight_expression_is_context_free(e, parameters);
  };
  const std::function<bool(const Expression&)> merge_free = [&](const Expression& e) {
    return preflight_expression_is_context_free(e, context.parameters);
  };
  const EvalEnv env = EvalEnv::of(state, context);
  for (PhysicalOperator& op : ops) {
    if (auto* p = op.get<op::Project>()) {
      for (auto& item : p->projection.items)
        QV_CHECK(preflight_percentile_arguments(item.expression, context_free, env));
    } else if (auto* o = op.get<op::OrderBy>()) {
      for (auto& item : o->items) QV_CHECK(preflight_percentile_arguments(item.expression, context_free, env));
    } else if (auto* t = op.get<op::TopK>()) {
      for (auto& item : t->items) QV_CHECK(preflight_percentile_arguments(item.expression, context_free, env));
    } else if (auto* m = op.get<op::Merge>()) {
      QV_CHECK(preflight_merge_property_entries(m->pattern.start.properties, merge_free, state, context));
      for (auto& step : m->pattern.steps) {
        QV_CHECK(preflight_merge_property_entries(step.relationship.properties, merge_free, state, context));
        QV_CHECK(preflight_merge_property_entries(step.node.properties, merge_free, state, context));
      }
    }
  }
  return {};
}

bool has_builtin_graph_procedure(const PhysicalPlan& plan) {
  auto scan = [](const OperatorSequence& ops) {
    for (const auto& op : ops) {
      const auto* call = op.get<op::Call>();
      if (!call) continue;
      const auto& parts = call->call.name;
      if (parts.size() == 2 && types::ascii_iequals(parts[0], "graph")) return true;
    }
    return false;
  };
  if (scan(plan.operators)) return true;
  for (const auto& b : plan.union_branches) {
    if (scan(b.operators)) return true;
  }
  return false;
}

std::atomic<EngineTraceReceiver> trace_receiver{nullptr};

bool is_rand(const expr::Function& f) { return f.name.size() == 1 && types::ascii_iequals(f.name[0], "rand"); }

// A published write's output, moved into the attempt once.
types::Result<ResidentAttempt> attempt_of(types::Result<ExecutionOutput>&& published) {
  if (!published) return std::unexpected(std::move(published).error());
  return types::Result<ResidentAttempt>(std::in_place, std::in_place_type<ExecutionOutput>, std::move(*published));
}

// A write statement that runs as the read without its write files the
// nodes it returns as read at their stored revisions, as the host's write
// files the nodes it matched, so that its commit meets the same conflicts.
void file_returned_nodes(const execution::QueryResult& result, const graph::GraphStore& graph,
                         TransactionDependencies& dependencies) {
  std::vector<EntityReads::value_type> read;
  for (const auto& batch : result.batches) {
    for (const auto& column : batch.columns) {
      for (const auto& value : column.values) {
        const auto* n = value.as_node();
        if (!n) continue;
        if (auto stored = graph.node(n->id)) read.emplace_back(EntityDependency::node(n->id.value), stored->revision());
      }
    }
  }
  std::sort(read.begin(), read.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  read.erase(std::unique(read.begin(), read.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
             read.end());
  dependencies.entities.merge(std::move(read));
}

}  // namespace

types::Result<std::uint64_t> evaluate_non_negative_usize(const Expression& expression, const Row* row,
                                                         ExecutionState& state, const ExecutionContext& context) {
  if (const auto* literal = expression.get<expr::Literal>()) {
    // The settled form: no evaluation needed.
    ScalarValue v = scalar_of_literal(literal->value);
    return count_of(ResultValue(std::move(v)));
  }
  static const Row kEmpty;
  ResultValue value = QV_TRY(evaluate_with_temporal(expression, row ? *row : kEmpty, EvalEnv::of(state, context)));
  return count_of(value);
}

bool preflight_value_is_context_free(const ResultValue& value) {
  std::vector<const ResultValue*> stack{&value};
  while (!stack.empty()) {
    const ResultValue* v = stack.back();
    stack.pop_back();
    switch (v->kind()) {
      case ResultValue::Kind::Node:
      case ResultValue::Kind::Relationship:
      case ResultValue::Kind::Path: return false;
      case ResultValue::Kind::List:
        for (const auto& item : *v->as_list()) stack.push_back(&item);
        break;
      case ResultValue::Kind::Map:
        for (const auto& entry : *v->as_map()) stack.push_back(&entry.second);
        break;
      default: break;
    }
  }
  return true;
}

bool preflight_expression_is_context_free(const Expression& expression, const Parameters& parameters) {
  std::vector<const Expression*> stack{&expression};
  auto push = [&](const ExprBox& e) {
    if (e) stack.push_back(e.get());
  };
  while (!stack.empty()) {
    const Expression& e = *stack.back();
    stack.pop_back();
    if (is_reserved_call(e, kPatternPredicateName) || is_reserved_call(e, kPatternComprehensionName)) {
      if (decode_pattern(e.get<expr::Function>()->arguments)) return false;
    } else if (is_reserved_call(e, kEntityLabelPredicateName)) {
      const auto& args = e.get<expr::Function>()->arguments;
      bool all_literal = args.size() > 1;
      for (std::size_t i = 1; i < args.size(); ++i) {
        const auto* lit = args[i].get<expr::Literal>();
        if (!lit || scalar_of_literal(lit->value).kind() != ValueKind::String) all_literal = false;
      }
      if (all_literal) return false;
    }
    bool free = std::visit(
        [&](const auto& n) -> bool {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, expr::Literal>) {
            return true;
          } else if constexpr (std::is_same_v<T, expr::Parameter>) {
            auto it = parameters.find(n.name);
            return it != parameters.end() && preflight_value_is_context_free(it->second);
          } else if constexpr (std::is_same_v<T, expr::Variable> || std::is_same_v<T, expr::ListComprehension> ||
                               std::is_same_v<T, expr::Reduce> || std::is_same_v<T, expr::ListPredicate> ||
                               std::is_same_v<T, expr::Existential> || std::is_same_v<T, expr::Star>) {
            return false;
          } else if constexpr (std::is_same_v<T, expr::Property>) {
            push(n.base);
            return true;
          } else if constexpr (std::is_same_v<T, expr::Unary>) {
            push(n.operand);
            return true;
          } else if constexpr (std::is_same_v<T, expr::IsNull>) {
            push(n.expression);
            return true;
          } else if constexpr (std::is_same_v<T, expr::Binary>) {
            push(n.left);
            push(n.right);
            return true;
          } else if constexpr (std::is_same_v<T, expr::Index>) {
            push(n.expression);
            push(n.index);
            return true;
          } else if constexpr (std::is_same_v<T, expr::Slice>) {
            push(n.expression);
            push(n.start);
            push(n.end);
            return true;
          } else if constexpr (std::is_same_v<T, expr::List>) {
            for (const auto& item : n.items) stack.push_back(&item);
            return true;
          } else if constexpr (std::is_same_v<T, expr::Map>) {
            for (const auto& entry : n.entries) stack.push_back(&entry.value);
            return true;
          } else if constexpr (std::is_same_v<T, expr::MapProjection>) {
            push(n.source);
            for (const auto& item : n.items) {
              if (item.kind == MapProjectionItem::Kind::Variable) return false;
              if (item.kind == MapProjectionItem::Kind::Entry && item.value) stack.push_back(&*item.value);
            }
            return true;
          } else if constexpr (std::is_same_v<T, expr::Case>) {
            push(n.operand);
            for (const auto& alt : n.alternatives) {
              stack.push_back(&alt.when);
              stack.push_back(&alt.then);
            }
            push(n.default_);
            return true;
          } else {
            static_assert(std::is_same_v<T, expr::Function>);
            if (is_rand(n) || expression::is_aggregate_function(n.name)) return false;
            for (const auto& arg : n.arguments) stack.push_back(&arg);
            return true;
          }
        },
        e.node);
    if (!free) return false;
  }
  return true;
}

EngineTraceReceiver set_engine_trace_receiver(EngineTraceReceiver receiver) noexcept {
  return trace_receiver.exchange(receiver);
}

types::Result<ResidentAttempt> execute_resident_plan(const PhysicalPlan& plan, ExecutionContext& context,
                                                     const ProcedureDefinitions* procedures,
                                                     const execution::ResultSink* sink) {
  // A write reaches the write families through the image pinned for it.
  const bool write_route = !plan.read_only && context.resident_write_backend;
  if ((!context.backend && !write_route) || !context.graph || !context.names) return ResidentAttempt{NoResidentForm{}};
  // A metadata projection runs as the entity it reads and is rendered from
  // the entity column the dispatcher publishes; a write that cannot apply
  // (an empty map merge, a write to a node that is null whatever the data)
  // runs as the read without it, on any road.
  const auto rendered = resident::compile_rendered_plan(plan, *context.names);
  const PhysicalPlan& offered = rendered ? rendered->plan : plan;
  // Such a read of a write statement reads the image pinned for the write,
  // at the statement's snapshot, as any read reads its image.
  execution::ExecutionBackend* backend = context.backend;
  if (write_route && offered.read_only && !backend) {
    backend = context.resident_write_backend();
    if (!backend) return ResidentAttempt{NoResidentForm{}};
  }
  resident::ResidentInputs inputs;
  inputs.execution = &context;
  inputs.project = context.project_id;
  inputs.graph = context.graph;
  inputs.names = context.names;
  inputs.temporal_store = context.temporal_store;
  inputs.index_catalog = context.index_catalog;
  inputs.parameters = &context.parameters;
  inputs.procedures = procedures;
  inputs.expected_bookmark = context.expected_bookmark;
  inputs.dependency_versions = &context.dependency_versions;
  inputs.row_budget = context.resident_row_budget();
  inputs.statement_row_budget = context.row_budget;
  inputs.batch_rows = context.result_batch_rows;
  inputs.statement_clock = context.statement_clock;
  inputs.backend = backend;
  if (write_route && !offered.read_only) inputs.write_backend = context.resident_write_backend;
  inputs.next_node_id = context.next_node_id;
  inputs.next_edge_id = context.next_edge_id;
  inputs.pending_writes = !context.pending_graph_mutations.empty() || !context.pending_temporal_writes.empty();
  std::optional<execution::ResultSink> rendering;
  if (rendered && sink) rendering = resident::rendering_sink(*sink, rendered->outputs);
  // The answer is large: it is read where the dispatcher returned it, and
  // a published output goes into the attempt in one move.
  auto dispatched = resident::dispatch_resident_plan(offered, inputs, rendering ? &*rendering : sink);
  if (!dispatched) return std::unexpected(std::move(dispatched).error());
  if (!*dispatched) return ResidentAttempt{NoResidentForm{}};
  resident::ResidentReadOutput& answer = **dispatched;
  if (answer.merge) return attempt_of(publish_resident_merge(plan, *answer.merge, context, sink));
  if (answer.create_nodes) return attempt_of(publish_resident_create_nodes(plan, *answer.create_nodes, context, sink));
  if (answer.deletion) return attempt_of(publish_resident_delete(plan, *answer.deletion, context, sink));
  if (answer.vector) {
    // The candidates came from the backend; the search and what follows it
    // run here, in the statement's interpreter state.
    ExecutionOutput searched = QV_TRY(execute_resident_vector_plan(
        rendered ? rendered->plan : plan, *answer.vector, context, procedures, rendering ? &*rendering : sink));
    if (rendered) QV_CHECK(resident::render_resident_execution_output(searched.result, rendered->outputs));
    return ResidentAttempt{std::move(searched)};
  }
  if (answer.write) {
    return attempt_of(answer.write->mutation ? publish_resident_node_mutation(plan, *answer.write, context, sink)
                                             : publish_resident_row_create(plan, *answer.write, context, sink));
  }
  if (rendered) QV_CHECK(resident::render_resident_execution_output(answer.result, rendered->outputs));
  types::Result<ResidentAttempt> out(std::in_place, std::in_place_type<ExecutionOutput>);
  auto& output = std::get<ExecutionOutput>(*out);
  output.result = std::move(answer.result);
  output.dependencies = std::move(answer.dependencies);
  if (!plan.read_only && offered.read_only) file_returned_nodes(output.result, *context.graph, output.dependencies);
  return out;
}

types::Result<ExecutionOutput> execute_plan_with_selected_backend(const PhysicalPlan& shared, ExecutionContext& context,
                                                                  const ProcedureDefinitions* procedures,
                                                                  const execution::ResultSink* sink, bool host_plan) {
  // Whatever happens below, the caller gets its time override back.
  struct Restore {
    ExecutionContext& context;
    std::optional<std::int64_t> time_override, as_of;
    ~Restore() {
      context.time_override = time_override;
      context.as_of = as_of;
    }
  } restore{context, context.time_override, context.as_of};

  // The plan may be the plan cache's own: a run that settles something in
  // it settles its own copy.
  std::optional<PhysicalPlan> settled;
  bool changes = settling_changes(shared.operators);
  for (const auto& branch : shared.union_branches) changes = changes || settling_changes(branch.operators);
  if (changes) settled.emplace(shared);
  const PhysicalPlan& plan = settled ? *settled : shared;
  {
    auto view = QV_TRY(transaction_graph_view(context));
    auto temporal = QV_TRY(transaction_temporal_view(context));
    ExecutionState state(*view, &temporal);
    state.layers = plan.visible_layers;
    if (plan.at_time) {
      static const Row kEmpty;
      ResultValue at = QV_TRY(evaluate_with_temporal(*plan.at_time, kEmpty, EvalEnv::of(state, context)));
      context.time_override = QV_TRY(instant_of_value(at));
    } else {
      context.time_override.reset();
    }
    context.as_of = context.time_override;
    if (settled) {
      QV_CHECK(settle_counts(settled->operators, state, context));
      for (auto& branch : settled->union_branches) QV_CHECK(settle_counts(branch.operators, state, context));
      QV_CHECK(preflight(settled->operators, state, context));
      for (auto& branch : settled->union_branches) QV_CHECK(preflight(branch.operators, state, context));
    } else {
      QV_CHECK(check_literal_counts(plan.operators, state, context));
      for (const auto& branch : plan.union_branches) QV_CHECK(check_literal_counts(branch.operators, state, context));
    }
  }
  return execute_plan_inner(plan, context, procedures, sink, host_plan);
}

types::Result<ExecutionOutput> execute_plan_inner(const PhysicalPlan& plan, ExecutionContext& context,
                                                  const ProcedureDefinitions* procedures,
                                                  const execution::ResultSink* sink, bool host_plan) {
  QV_CHECK(check_execution(context));
  const bool no_pending = context.pending_graph_mutations.empty() && context.pending_temporal_writes.empty();
  const bool simple_read = plan.read_only && !plan.at_time && plan.union_branches.empty();
  const bool gpu_backend = context.backend && context.backend->kind() != execution::BackendKind::Cpu;
  if (!context.gpu_execution_class && no_pending && simple_read) {
    auto counted = QV_TRY(try_count_fast_paths(plan, context, sink));
    if (counted) return std::move(*counted);
  }
  // A device starts from its image of an index of one property asked for an
  // integer or a text; for a seek by id or by another key it would scan
  // every node for what the host finds at once, so the host answers those. Like every read
  // the driver places on the host before the dispatcher, it is counted with
  // the gates' declines.
  if (!context.gpu_execution_class && gpu_backend && simple_read && plan_is_host_indexed_seek_read(plan, context)) {
    resident::count_host_placement(resident::DeclineReason::BackendLacksCapability);
    return run_host_plan(plan, context, procedures, sink, host_plan);
  }
  // Placed on the host when a device's plan was prepared (its backend is
  // hidden now): such a seek, or a scan whose device plan does not fit the
  // device's scratch.
  if (host_plan) {
    resident::count_host_placement(plan_is_host_indexed_seek_read(plan, context)
                                       ? resident::DeclineReason::BackendLacksCapability
                                       : resident::DeclineReason::Budget);
    return run_host_plan(plan, context, procedures, sink, host_plan);
  }
  // A node scan keeps the first nodes by id under a SKIP or LIMIT; the
  // resident programs take the image's rows in row order, which is id order
  // only while the store's rows hold their ids ascending: until then the
  // host answers such a scan.
  if (!context.gpu_execution_class && context.graph && !context.graph->node_ids_ascend() &&
      plan_direct_node_scan(plan) &&
      std::any_of(plan.operators.begin(), plan.operators.end(),
                  [](const PhysicalOperator& o) { return o.get<op::Limit>() || o.get<op::Skip>(); })) {
    resident::count_host_placement(resident::DeclineReason::StoreOutOfIdOrder);
    return run_host_plan(plan, context, procedures, sink, host_plan);
  }

  auto attempt = execute_resident_plan(plan, context, procedures, sink);
  if (!attempt) return std::unexpected(std::move(attempt).error());
  if (auto* output = std::get_if<ExecutionOutput>(&*attempt)) return std::move(*output);
  // A declined direct node scan has a host form of its own, the same on
  // every backend: no warning, no admission failure.
  if (!context.gpu_execution_class && plan_direct_node_scan(plan)) {
    return run_host_plan(plan, context, procedures, sink, host_plan);
  }
  if (gpu_backend) {
    if (context.gpu_execution_class && !has_builtin_graph_procedure(plan)) {
      return types::fail(ErrorCode::GpuAdmissionFailure,
                         "active GPU execution class has no complete resident implementation for this query plan");
    }
    if (EngineTraceReceiver receiver = trace_receiver.load()) {
      receiver(EngineTraceEvent{"quorvanta_cypher::executor", "warning",
                                "query plan has no resident implementation; evaluated on the host (authority under "
                                "unified memory)",
                                static_cast<std::uint8_t>(context.backend->kind()), plan.read_only});
    }
  }
  return run_host_plan(plan, context, procedures, sink, host_plan);
}

}  // namespace qv::cypher::exec

#include "cypher/resident/dispatch.h"

#include <atomic>
#include <set>

#include "cypher/resident/boolean_conversion.h"
#include "cypher/resident/boolean_plan.h"
#include "cypher/resident/compiler_helpers.h"
#include "cypher/resident/create_nodes_compile.h"
#include "cypher/resident/decline.h"
#include "cypher/resident/delete_compile.h"
#include "cypher/resident/literal_sort_plan.h"
#include "cypher/resident/merge_compile.h"
#include "cypher/resident/merge_observer.h"
#include "cypher/resident/mutation_compile.h"
#include "cypher/resident/nullable_relation_plan.h"
#include "cypher/resident/pattern_comprehension_plan.h"
#include "cypher/resident/pattern_count_plan.h"
#include "cypher/resident/pattern_pair_plan.h"
#include "cypher/resident/pattern_predicate_plan.h"
#include "cypher/resident/pipeline_plan.h"
#include "cypher/resident/procedure_table_plan.h"
#include "cypher/resident/quantifier_compile.h"
#include "cypher/resident/range_plan.h"
#include "cypher/resident/row_create_compile.h"
#include "cypher/resident/row_plan.h"
#include "cypher/resident/scalar_values.h"
#include "cypher/resident/segmented_compile.h"
#include "cypher/resident/temporal_arithmetic_compile.h"
#include "cypher/resident/temporal_value_compile.h"
#include "cypher/resident/value_matrix_plan.h"
#include "cypher/resident/variable_path_plan.h"
#include "cypher/resident/vector_plan.h"
#include "cypher/syntax/expression_rules.h"
#include "graph/temporal/store.h"
#include "execution/backend/backend_road.h"

namespace qv::cypher::resident {
namespace {

std::atomic<bool> declined_for_testing{false};
MergeRequestObserver merge_observer_for_testing;
std::array<std::atomic<std::uint64_t>, kResidentFamilies> family_counts{};
std::array<std::atomic<bool>, kResidentFamilies> skipped_for_testing{};

bool skipped(ResidentFamily family) {
  return skipped_for_testing[static_cast<std::size_t>(family)].load(std::memory_order_relaxed);
}

using Attempt = types::Result<std::optional<ResidentReadOutput>>;

// A plan the dispatcher leaves to the host before it asks a family: counted
// in the gates' row with its reason.
Attempt gate(DeclineReason reason) noexcept {
  count_gate_decline(reason);
  return decline(reason);
}

bool first_operator_is_match(const PhysicalPlan& plan) {
  for (const auto& o : plan.operators) {
    if (o.get<op::CardinalityCheckpoint>()) continue;
    return o.get<op::Match>() != nullptr;
  }
  return false;
}

// A property the temporal store declares is answered by the host from its
// samples (a projection of it gives the current sample), while the images
// hold the property as stored: outside HISTORY and WINDOW, and without a
// time override, a plan whose filters, projections, orderings, paging or
// UNWIND read one is left to the host.
bool reads_declared_temporal_property(const PhysicalPlan& plan, const ResidentInputs& in) {
  const graph::TemporalStore* store = in.temporal_store;
  if (store == nullptr || plan.at_time) return false;
  if (store->declarations().empty() && store->columns().empty() && store->rollups().empty()) return false;
  std::set<std::uint64_t> declared;
  for (const auto& [key, declaration] : store->declarations()) declared.insert(key.property);
  if (declared.empty()) return false;
  std::vector<const OperatorSequence*> sequences = {&plan.operators};
  for (const auto& branch : plan.union_branches) sequences.push_back(&branch.operators);
  std::vector<const Expression*> stack;
  for (const OperatorSequence* sequence : sequences) {
    for (const auto& o : *sequence) {
      if (o.get<op::History>() || o.get<op::Window>() || o.get<op::HistoryWindow>()) return false;
      push_row_expressions(o, stack);
    }
  }
  while (!stack.empty()) {
    const Expression* e = stack.back();
    stack.pop_back();
    if (const auto* property = e->get<expr::Property>()) {
      const auto id = in.names->property_id(property->key);
      if (id && declared.contains(id->value)) return true;
    }
    append_children(*e, stack);
  }
  return false;
}

Attempt dispatch(const PhysicalPlan& plan, const ResidentInputs& in, const execution::ResultSink* sink);

// The steps a device backend takes alone: a plan with two or more
// aggregating projections declines, and a pattern comprehension is offered
// to the pattern count and the comprehension family alone
// (`holds_comprehension`): no other family's device program evaluates one,
// so on a device backend such plans decline there (the host answers); on
// the CPU these steps do not apply and none continues the dispatch.
std::optional<Attempt> device_only_steps(const PhysicalPlan& plan, const ResidentInputs& in,
                                         bool& holds_comprehension) {
  holds_comprehension = false;
  if (!in.backend || execution::runs_reference_programs(*in.backend)) return std::nullopt;
  std::vector<const OperatorSequence*> sequences = {&plan.operators};
  for (const auto& branch : plan.union_branches) sequences.push_back(&branch.operators);
  std::size_t aggregating = 0;
  std::vector<const Expression*> stack;
  for (const OperatorSequence* sequence : sequences) {
    for (const auto& o : *sequence) {
      if (const auto* project = o.get<op::Project>()) {
        for (const auto& item : project->projection.items)
          if (expression::contains_aggregate(item.expression)) {
            ++aggregating;
            break;
          }
      }
      push_row_expressions(o, stack);
    }
  }
  if (aggregating >= 2) return gate(DeclineReason::BackendLacksCapability);
  while (!stack.empty()) {
    const Expression* e = stack.back();
    stack.pop_back();
    if (Expression::pattern_comprehension_parts(*e)) {
      holds_comprehension = true;
      return std::nullopt;
    }
    append_children(*e, stack);
  }
  return std::nullopt;
}

// With stored procedures, a CALL of a unit procedure is dropped and the rest
// dispatched again without them; a plan holding any other CALL is the host's.
// None continues the dispatch.
std::optional<Attempt> without_unit_procedure(const PhysicalPlan& plan, const ResidentInputs& in,
                                              const execution::ResultSink* sink) {
  if (!in.procedures || in.procedures->empty()) return std::nullopt;
  auto erased = erase_in_query_unit_procedure(plan, *in.procedures, *in.parameters, in.row_budget);
  if (!erased) return Attempt(std::unexpected(std::move(erased.error())));
  if (*erased) {
    ResidentInputs rest = in;
    rest.procedures = nullptr;
    return dispatch(**erased, rest, sink);
  }
  if (plan_has_call(plan)) return gate(DeclineReason::NotThisShape);
  return std::nullopt;
}

// The write attempts answer in one record: each fills the caller's answer
// in place (an error or a decline replaces what it holds) and says whether
// it took the plan, so that the record is built where the caller keeps it
// and never moved; the row CREATE's payload is large, and a one-row
// statement would pay for each move of it.
//
// The host matches nodes and relationships in id order, the row CREATE and
// MERGE programs take the store's rows in row order: where the two part,
// which matched entity a created one joins differs, so those attempts leave
// such a store to the host (the SET/REMOVE family checks its own cases).
using WriteRun = bool (*)(const PhysicalPlan&, const ResidentInputs&, bool rows_in_id_order, Attempt& answer);
using ReadRun = Attempt (*)(const PhysicalPlan&, const ResidentInputs&, const execution::ResultSink*);
using Capability = bool (execution::ExecutionBackend::*)() const;

// A write result, or its error, into the answer; true when it took the plan.
template <typename Taken, typename Fill>
bool took(Taken taken, Attempt& answer, Fill fill) {
  if (!taken) {
    answer = std::unexpected(std::move(taken.error()));
    return true;
  }
  if (!*taken) return false;
  fill(**answer, std::move(**taken));
  return true;
}

bool write_row_create(const PhysicalPlan& plan, const ResidentInputs& in, bool rows_in_id_order, Attempt& answer) {
  if (!rows_in_id_order) {
    note_decline(DeclineReason::StoreOutOfIdOrder);
    return false;
  }
  ResidentReadOutput& out = **answer;
  out.family = ResidentFamily::RowMutation;
  auto taken = run_row_create_plan(plan, in, out.write.emplace());
  if (!taken) {
    answer = std::unexpected(std::move(taken.error()));
    return true;
  }
  if (*taken) return true;
  out.write.reset();
  return false;
}

bool write_create_nodes(const PhysicalPlan& plan, const ResidentInputs& in, bool, Attempt& answer) {
  return took(run_create_nodes_plan(plan, in), answer, [](ResidentReadOutput& out, auto&& write) {
    out.family = ResidentFamily::CreateNodes;
    out.create_nodes = std::move(write);
  });
}

bool write_delete(const PhysicalPlan& plan, const ResidentInputs& in, bool, Attempt& answer) {
  return took(run_delete_plan(plan, in), answer, [](ResidentReadOutput& out, auto&& write) {
    out.family = ResidentFamily::Delete;
    out.deletion = std::move(write);
  });
}

bool write_merge(const PhysicalPlan& plan, const ResidentInputs& in, bool rows_in_id_order, Attempt& answer) {
  if (!rows_in_id_order) {
    note_decline(DeclineReason::StoreOutOfIdOrder);
    return false;
  }
  auto write = run_merge_plan(plan, in);
  if (write && *write && merge_observer_for_testing) merge_observer_for_testing(*(*write)->request);
  return took(std::move(write), answer, [](ResidentReadOutput& out, auto&& write) {
    out.family = ResidentFamily::RowMutation;
    out.merge = std::move(write);
  });
}

bool write_node_mutation(const PhysicalPlan& plan, const ResidentInputs& in, bool, Attempt& answer) {
  return took(run_node_mutation_plan(plan, in), answer, [](ResidentReadOutput& out, auto&& write) {
    out.family = ResidentFamily::Mutation;
    out.write = std::move(write);
  });
}

// The vector family answers without a sink: the executor runs the search.
Attempt read_vector(const PhysicalPlan& plan, const ResidentInputs& in, const execution::ResultSink*) {
  return run_vector_plan(plan, in);
}
Attempt read_basic(const PhysicalPlan& plan, const ResidentInputs& in, const execution::ResultSink* sink) {
  return run_basic_plan(plan, in, sink);
}

struct Entry {
  ResidentAttemptInfo info;
  ReadRun read = nullptr;
  WriteRun write = nullptr;
  Capability capability = nullptr;
  // Only plans whose first operator (past the checkpoints) is a MATCH.
  bool needs_match = false;
  // A CALL of a unit procedure is erased after this attempt (below).
  bool then_unit_procedures = false;
};

using B = execution::ExecutionBackend;
using F = ResidentFamily;

constexpr Entry read_entry(F family, std::string_view name, ReadRun run, Capability capability = nullptr,
                           std::string_view capability_name = {}, bool needs_match = false) {
  return Entry{{family, name, capability_name, capability != nullptr, false, false},
               run,
               nullptr,
               capability,
               needs_match,
               false};
}
constexpr Entry write_entry(F family, std::string_view name, WriteRun run, std::string_view capability_name) {
  return Entry{{family, name, capability_name, false, true, false}, nullptr, run, nullptr, false, false};
}
constexpr Entry shared_entry(F family, std::string_view name) {
  return Entry{{family, name, {}, false, false, true}, nullptr, nullptr, nullptr, false, false};
}

// The dispatcher's one table, in the order it tries the attempts; the
// table in docs/resident.md lists the same order. Three families are tried
// later than the order of the families among themselves would place them:
// the group form is the basic compiler's, answered by its one call with the
// node pipelines; the typed-row family follows the node pipeline, which
// answers the plans both take faster (docs/perf/row-programs.md); and
// segmented aggregation takes the aggregations the group form declined.
constexpr std::array kAttempts = {
    read_entry(F::PatternCount, "pattern_count", run_pattern_count_plan, &B::supports_native_pattern_predicate,
               "supports_native_pattern_predicate", true),
    read_entry(F::PatternComprehension, "pattern_comprehension", run_pattern_comprehension_plan,
               &B::supports_native_variable_path, "supports_native_variable_path", true),
    [] {
      auto a = read_entry(F::ProcedureTable, "procedure_table", run_procedure_table_plan,
                          &B::supports_native_procedure_table, "supports_native_procedure_table");
      a.then_unit_procedures = true;
      return a;
    }(),
    write_entry(F::RowMutation, "row_mutation", write_row_create, "supports_native_row_mutation"),
    write_entry(F::CreateNodes, "create_nodes", write_create_nodes, "supports_native_create_node"),
    write_entry(F::Delete, "delete", write_delete, "supports_native_delete"),
    write_entry(F::RowMutation, "row_mutation", write_merge, "supports_native_merge"),
    write_entry(F::Mutation, "mutation", write_node_mutation, "supports_native_node_mutation"),
    read_entry(F::PatternPairPredicate, "pattern_pair_predicate", run_pattern_pair_predicate_plan,
               &B::supports_native_pattern_predicate, "supports_native_pattern_predicate", true),
    read_entry(F::PatternPredicate, "pattern_predicate", run_pattern_predicate_plan,
               &B::supports_native_pattern_predicate, "supports_native_pattern_predicate", true),
    read_entry(F::Quantifier, "quantifier", run_quantifier_plan, &B::supports_native_quantifier_program,
               "supports_native_quantifier_program"),
    read_entry(F::LiteralSort, "literal_sort", run_literal_sort_plan),
    read_entry(F::Range, "range", run_range_plan, &B::supports_native_range_program, "supports_native_range_program"),
    read_entry(F::TemporalArithmetic, "temporal_arithmetic", run_temporal_arithmetic_plan,
               &B::supports_native_temporal_arithmetic_program, "supports_native_temporal_arithmetic_program"),
    read_entry(F::TemporalValues, "temporal_values", run_temporal_value_plan,
               &B::supports_native_temporal_value_program, "supports_native_temporal_value_program"),
    read_entry(F::ScalarValues, "scalar_values", run_scalar_value_plan, &B::supports_native_scalar_program,
               "supports_native_scalar_program"),
    read_entry(F::BooleanAggregate, "boolean_aggregate", run_boolean_aggregate_plan,
               &B::supports_native_boolean_aggregate_program, "supports_native_boolean_aggregate_program"),
    read_entry(F::Boolean, "boolean", run_boolean_plan, &B::supports_native_boolean_program,
               "supports_native_boolean_program"),
    read_entry(F::ToBoolean, "to_boolean", run_to_boolean_plan, &B::supports_native_to_boolean,
               "supports_native_to_boolean"),
    // The variable-path compiler takes only patterns with a variable-length
    // step and the basic compiler none, so neither takes the other's plans.
    read_entry(F::VariablePath, "variable_path", run_variable_path_plan, &B::supports_native_variable_path,
               "supports_native_variable_path"),
    read_entry(F::NullableRelation, "nullable_relation", run_nullable_relation_plan,
               &B::supports_native_nullable_relation, "supports_native_nullable_relation"),
    read_entry(F::ValueMatrix, "value_matrix", run_value_matrix_plan, &B::supports_native_node_pipeline,
               "supports_native_node_pipeline"),
    read_entry(F::Vector, "vector", read_vector, &B::supports_native_node_pipeline, "supports_native_node_pipeline"),
    read_entry(F::NodePipeline, "node_pipeline", read_basic, &B::supports_native_node_pipeline,
               "supports_native_node_pipeline"),
    shared_entry(F::Grouping, "grouping"),
    shared_entry(F::TemporalPipeline, "temporal_pipeline"),
    // Only patterns without relationships and no aggregation, which no
    // family between it and the node pipeline takes.
    read_entry(F::TypedRow, "typed_row", run_resident_row_plan, &B::supports_native_row_program,
               "supports_native_row_program"),
    // Its capability is asked of the backend it pins: its rows may come from
    // a node pipeline first.
    [] {
      auto a = read_entry(F::SegmentedAggregation, "segmented_aggregation", run_segmented_aggregation_plan);
      a.info.capability = "supports_native_segmented_aggregation";
      return a;
    }(),
};

// Every family is named by the first attempt that answers for it, and the
// families first appear in their enumeration's order.
constexpr bool families_in_order() {
  std::size_t next = 0;
  for (const Entry& a : kAttempts) {
    const auto f = static_cast<std::size_t>(a.info.family);
    if (f > next) return false;
    if (f == next) ++next;
  }
  return next == kResidentFamilies;
}
static_assert(families_in_order(), "the dispatch table must name every family, first in the enumeration's order");

constexpr std::array<std::string_view, kResidentFamilies> family_names() {
  std::array<std::string_view, kResidentFamilies> names{};
  for (const Entry& a : kAttempts) {
    auto& name = names[static_cast<std::size_t>(a.info.family)];
    if (name.empty()) name = a.info.name;
  }
  return names;
}
constexpr auto kFamilyNames = family_names();

constexpr std::array<ResidentAttemptInfo, kAttempts.size()> attempt_infos() {
  std::array<ResidentAttemptInfo, kAttempts.size()> out{};
  for (std::size_t i = 0; i < kAttempts.size(); ++i) out[i] = kAttempts[i].info;
  return out;
}
constexpr auto kAttemptInfos = attempt_infos();

Attempt dispatch_write(const PhysicalPlan& plan, const ResidentInputs& in) {
  Attempt answer(std::in_place, std::in_place);
  const bool rows_in_id_order = in.graph->node_ids_ascend() && in.graph->edge_ids_ascend();
  for (const Entry& a : kAttempts) {
    if (!a.write || skipped(a.info.family)) continue;
    take_noted_decline();
    if (a.write(plan, in, rows_in_id_order, answer)) return answer;
    count_decline(a.info.family, take_noted_decline());
  }
  answer->reset();
  return answer;
}

// The read attempts in the table's order; the first that answers, or
// fails, ends the dispatch.
Attempt dispatch(const PhysicalPlan& plan, const ResidentInputs& in, const execution::ResultSink* sink) {
  if (!in.graph || !in.names || !in.parameters || !in.execution) return gate(DeclineReason::NotTheSnapshot);
  // The host answers a declared temporal property from its samples.
  if (reads_declared_temporal_property(plan, in)) return gate(DeclineReason::HostAnswerDiffers);
  bool device_comprehension = false;
  if (auto device = device_only_steps(plan, in, device_comprehension)) return std::move(*device);
  if (device_comprehension && !plan.read_only) return gate(DeclineReason::BackendLacksCapability);
  // Writes are the mutation families' and never offered to the read
  // compilers.
  if (!plan.read_only) {
    if (!in.write_backend) return gate(DeclineReason::BackendLacksCapability);
    if (in.pending_writes) return gate(DeclineReason::NotTheSnapshot);
    if (auto rest = without_unit_procedure(plan, in, sink)) return std::move(*rest);
    return dispatch_write(plan, in);
  }
  if (!in.backend) return gate(DeclineReason::BackendLacksCapability);
  // The read chain's one early stop: pending writes, or a backend whose image
  // is not the statement's.
  if (in.pending_writes || !owns_snapshot(*in.backend, in)) return gate(DeclineReason::NotTheSnapshot);
  const bool opens_with_match = first_operator_is_match(plan);
  for (const Entry& a : kAttempts) {
    // On a device, a plan with a pattern comprehension is the pattern
    // count's, the comprehension family's or the host's, wherever those
    // stand in the table.
    if (device_comprehension && a.info.family != F::PatternCount && a.info.family != F::PatternComprehension) continue;
    if (a.read && !skipped(a.info.family) && (opens_with_match || !a.needs_match)) {
      if (a.capability && !(in.backend->*a.capability)()) {
        count_decline(a.info.family, DeclineReason::BackendLacksCapability);
      } else {
        take_noted_decline();
        Attempt answer = a.read(plan, in, sink);
        if (!answer || *answer) return answer;
        count_decline(a.info.family, take_noted_decline());
      }
    }
    if (a.then_unit_procedures)
      if (auto rest = without_unit_procedure(plan, in, sink)) return std::move(*rest);
  }
  return decline();
}

}  // namespace

std::string_view resident_family_name(ResidentFamily family) noexcept {
  const auto i = static_cast<std::size_t>(family);
  return i < kFamilyNames.size() ? kFamilyNames[i] : std::string_view("unknown");
}

std::span<const ResidentAttemptInfo> resident_dispatch_order() noexcept { return kAttemptInfos; }

Attempt dispatch_resident_plan(const PhysicalPlan& plan, const ResidentInputs& in, const execution::ResultSink* sink) {
  // One answer object, returned as it is built (no move of the record).
  Attempt answer = declined_for_testing.load(std::memory_order_relaxed) ? decline() : dispatch(plan, in, sink);
  if (answer && *answer)
    family_counts[static_cast<std::size_t>((*answer)->family)].fetch_add(1, std::memory_order_relaxed);
  return answer;
}

void set_merge_request_observer_for_testing(MergeRequestObserver observer) {
  merge_observer_for_testing = std::move(observer);
}

void set_resident_route_declined_for_testing(bool declined) noexcept {
  declined_for_testing.store(declined, std::memory_order_relaxed);
}
bool resident_route_declined_for_testing() noexcept { return declined_for_testing.load(std::memory_order_relaxed); }

std::array<std::uint64_t, kResidentFamilies> resident_route_counts_for_testing() noexcept {
  std::array<std::uint64_t, kResidentFamilies> out{};
  for (std::size_t i = 0; i < kResidentFamilies; ++i) out[i] = family_counts[i].load(std::memory_order_relaxed);
  return out;
}
void reset_resident_route_counts_for_testing() noexcept {
  for (auto& c : family_counts) c.store(0, std::memory_order_relaxed);
}
void set_resident_family_skipped_for_testing(ResidentFamily family, bool skip) noexcept {
  const auto i = static_cast<std::size_t>(family);
  if (i < kResidentFamilies) skipped_for_testing[i].store(skip, std::memory_order_relaxed);
}

}  // namespace qv::cypher::resident

#include "cypher/resident/dispatch.h"

#include <atomic>
#include <set>

#include "cypher/resident/boolean_conversion.h"
#include "cypher/resident/boolean_plan.h"
#include "cypher/resident/compiler_helpers.h"
#include "cypher/resident/create_nodes_compile.h"
#include "cypher/resident/delete_compile.h"
#include "cypher/resident/literal_sort_plan.h"
#include "cypher/resident/merge_compile.h"
#include "cypher/resident/mutation_compile.h"
#include "cypher/resident/nullable_relation_plan.h"
#include "cypher/resident/pattern_comprehension_plan.h"
#include "cypher/resident/pattern_count_plan.h"
#include "cypher/resident/pattern_pair_plan.h"
#include "cypher/resident/pattern_predicate_plan.h"
#include "cypher/resident/pipeline_plan.h"
#include "cypher/resident/quantifier_compile.h"
#include "cypher/resident/procedure_table_plan.h"
#include "cypher/resident/range_plan.h"
#include "cypher/resident/row_create_compile.h"
#include "cypher/resident/row_plan.h"
#include "cypher/resident/segmented_compile.h"
#include "cypher/resident/variable_path_plan.h"
#include "cypher/resident/scalar_values.h"
#include "cypher/resident/temporal_arithmetic_compile.h"
#include "cypher/resident/temporal_value_compile.h"
#include "cypher/resident/value_matrix_plan.h"
#include "cypher/resident/vector_plan.h"
#include "cypher/syntax/expression_rules.h"
#include "graph/temporal/store.h"

namespace qv::cypher::resident {
namespace {

std::atomic<bool> declined_for_testing{false};
std::array<std::atomic<std::uint64_t>, kResidentFamilies> family_counts{};
std::array<std::atomic<bool>, kResidentFamilies> skipped_for_testing{};

bool skipped(ResidentFamily family) {
  return skipped_for_testing[static_cast<std::size_t>(family)].load(std::memory_order_relaxed);
}

constexpr std::array<std::string_view, kResidentFamilies> kFamilyNames = {
    "pattern_count",
    "pattern_comprehension",
    "procedure_table",
    "row_mutation",
    "create_nodes",
    "delete",
    "mutation",
    "pattern_pair_predicate",
    "pattern_predicate",
    "quantifier",
    "grouping",
    "segmented_aggregation",
    "literal_sort",
    "range",
    "temporal_arithmetic",
    "temporal_values",
    "scalar_values",
    "boolean_aggregate",
    "boolean",
    "to_boolean",
    "typed_row",
    "variable_path",
    "nullable_relation",
    "value_matrix",
    "vector",
    "node_pipeline",
    "temporal_pipeline",
};

using Attempt = types::Result<std::optional<ResidentReadOutput>>;

bool first_operator_is_match(const PhysicalPlan& plan) {
  for (const auto& o : plan.operators) {
    if (o.get<op::CardinalityCheckpoint>()) continue;
    return o.get<op::Match>() != nullptr;
  }
  return false;
}

Attempt decline() { return std::optional<ResidentReadOutput>(); }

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
// aggregating projections goes to the device's variable-path and segmented
// programs only, and a pattern comprehension the device's own compiler did
// not take is declined. No device program of either kind is built, so on a
// device backend such plans decline here (the host answers); on the CPU
// these steps do not apply and none continues the dispatch.
std::optional<Attempt> device_only_steps(const PhysicalPlan& plan, const ResidentInputs& in) {
  if (!in.backend || in.backend->kind() == execution::BackendKind::Cpu) return std::nullopt;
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
  if (aggregating >= 2) return decline();
  while (!stack.empty()) {
    const Expression* e = stack.back();
    stack.pop_back();
    if (Expression::pattern_comprehension_parts(*e)) return decline();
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
  if (plan_has_call(plan)) return decline();
  return std::nullopt;
}

// The write families, in the order of ResidentFamily, answering in one
// record: every return gives back `answer` itself (an error or a decline
// replaces what it holds), so the record is built where the caller keeps it
// and never moved; the row CREATE's payload is large, and a one-row
// statement would pay for each move of it.
Attempt dispatch_write(const PhysicalPlan& plan, const ResidentInputs& in) {
  Attempt answer(std::in_place, std::in_place);
  ResidentReadOutput& out = **answer;
  // The host matches nodes and relationships in id order, the row CREATE
  // and MERGE programs take the store's rows in row order: where the two
  // part, which matched entity a created one joins differs, so those
  // families leave such a store to the host (the SET/REMOVE family checks
  // its own cases).
  const bool rows_in_id_order = in.graph->node_ids_ascend() && in.graph->edge_ids_ascend();
  if (rows_in_id_order) {
    out.family = ResidentFamily::RowMutation;
    auto taken = run_row_create_plan(plan, in, out.write.emplace());
    if (!taken) {
      answer = std::unexpected(std::move(taken.error()));
      return answer;
    }
    if (*taken) return answer;
    out.write.reset();
  }
  auto nodes = run_create_nodes_plan(plan, in);
  if (!nodes || *nodes) {
    if (!nodes) {
      answer = std::unexpected(std::move(nodes.error()));
    } else {
      out.family = ResidentFamily::CreateNodes;
      out.create_nodes = std::move(**nodes);
    }
    return answer;
  }
  auto deletion = run_delete_plan(plan, in);
  if (!deletion || *deletion) {
    if (!deletion) {
      answer = std::unexpected(std::move(deletion.error()));
    } else {
      out.family = ResidentFamily::Delete;
      out.deletion = std::move(**deletion);
    }
    return answer;
  }
  if (rows_in_id_order) {
    auto merge = run_merge_plan(plan, in);
    if (!merge || *merge) {
      if (!merge) {
        answer = std::unexpected(std::move(merge.error()));
      } else {
        out.family = ResidentFamily::RowMutation;
        out.merge = std::move(**merge);
      }
      return answer;
    }
  }
  auto write = run_node_mutation_plan(plan, in);
  if (!write) {
    answer = std::unexpected(std::move(write.error()));
  } else if (!*write) {
    answer->reset();
  } else {
    out.family = ResidentFamily::Mutation;
    out.write = std::move(**write);
  }
  return answer;
}

// The families in the order of ResidentFamily. The temporal and scalar
// values come first of the built ones (the group form, which the order
// places earlier, never takes a plan without a MATCH); the others before the basic compiler
// are not built yet and decline; the basic compiler's group form is answered
// by the same call as its node pipelines, last.
Attempt dispatch(const PhysicalPlan& plan, const ResidentInputs& in, const execution::ResultSink* sink) {
  if (!in.graph || !in.names || !in.parameters || !in.execution) return decline();
  if (reads_declared_temporal_property(plan, in)) return decline();
  if (auto device = device_only_steps(plan, in)) return std::move(*device);
  // Writes are the mutation families' and never offered to the read
  // compilers; the row CREATE, the DELETE, the MERGE and the node-pipeline
  // SET/REMOVE are built.
  if (!plan.read_only) {
    if (!in.write_backend || in.pending_writes) return decline();
    if (auto rest = without_unit_procedure(plan, in, sink)) return std::move(*rest);
    return dispatch_write(plan, in);
  }
  if (!in.backend) return decline();
  // The read chain's one early stop: pending writes, or a backend whose image
  // is not the statement's.
  if (in.pending_writes || !owns_snapshot(*in.backend, in)) return decline();
  // The pattern families take only plans whose first operator (past the
  // checkpoints) is a MATCH; the others pass them over without compiling.
  const bool opens_with_match = first_operator_is_match(plan);
  if (opens_with_match && !skipped(ResidentFamily::PatternCount))
    if (auto count = QV_TRY(run_pattern_count_plan(plan, in, sink))) return count;
  if (opens_with_match && !skipped(ResidentFamily::PatternComprehension))
    if (auto lists = QV_TRY(run_pattern_comprehension_plan(plan, in, sink))) return lists;
  if (!skipped(ResidentFamily::ProcedureTable))
    if (auto table = QV_TRY(run_procedure_table_plan(plan, in, sink))) return table;
  if (auto rest = without_unit_procedure(plan, in, sink)) return std::move(*rest);
  if (opens_with_match && !skipped(ResidentFamily::PatternPairPredicate))
    if (auto pairs = QV_TRY(run_pattern_pair_predicate_plan(plan, in, sink))) return pairs;
  if (opens_with_match && !skipped(ResidentFamily::PatternPredicate))
    if (auto pattern = QV_TRY(run_pattern_predicate_plan(plan, in, sink))) return pattern;
  if (!skipped(ResidentFamily::Quantifier))
    if (auto lists = QV_TRY(run_quantifier_plan(plan, in, sink))) return lists;
  if (!skipped(ResidentFamily::LiteralSort))
    if (auto sorted = QV_TRY(run_literal_sort_plan(plan, in, sink))) return sorted;
  if (!skipped(ResidentFamily::Range))
    if (auto range = QV_TRY(run_range_plan(plan, in, sink))) return range;
  if (!skipped(ResidentFamily::TemporalArithmetic))
    if (auto arithmetic = QV_TRY(run_temporal_arithmetic_plan(plan, in, sink))) return arithmetic;
  if (!skipped(ResidentFamily::TemporalValues))
    if (auto temporal = QV_TRY(run_temporal_value_plan(plan, in, sink))) return temporal;
  if (!skipped(ResidentFamily::ScalarValues))
    if (auto scalar = QV_TRY(run_scalar_value_plan(plan, in, sink))) return scalar;
  if (!skipped(ResidentFamily::BooleanAggregate))
    if (auto reduced = QV_TRY(run_boolean_aggregate_plan(plan, in, sink))) return reduced;
  if (!skipped(ResidentFamily::Boolean))
    if (auto truth = QV_TRY(run_boolean_plan(plan, in, sink))) return truth;
  if (!skipped(ResidentFamily::ToBoolean))
    if (auto converted = QV_TRY(run_to_boolean_plan(plan, in, sink))) return converted;
  // The variable-path compiler takes only patterns with a variable-length
  // step and the basic compiler none, so neither can take the other's plan
  // and trying the variable-path family first keeps the family order.
  if (!skipped(ResidentFamily::VariablePath))
    if (auto path = QV_TRY(run_variable_path_plan(plan, in, sink))) return path;
  if (!skipped(ResidentFamily::NullableRelation))
    if (auto chain = QV_TRY(run_nullable_relation_plan(plan, in, sink))) return chain;
  if (!skipped(ResidentFamily::ValueMatrix))
    if (auto pairs = QV_TRY(run_value_matrix_plan(plan, in, sink))) return pairs;
  if (!skipped(ResidentFamily::Vector))
    if (auto vector = QV_TRY(run_vector_plan(plan, in))) return vector;
  if (!skipped(ResidentFamily::NodePipeline))
    if (auto basic = QV_TRY(run_basic_plan(plan, in, sink))) return basic;
  // The typed-row family takes only patterns without relationships and no
  // aggregation, so no family between it and the node pipeline can take its
  // plans. It comes after the node pipeline: where both take a plan, the
  // pipeline answers faster (docs/perf/row-programs.md).
  if (!skipped(ResidentFamily::TypedRow))
    if (auto rows = QV_TRY(run_resident_row_plan(plan, in, sink))) return rows;
  // Aggregations the basic compiler's group form declined; their rows may
  // still be a plain pipeline of its own.
  return run_segmented_aggregation_plan(plan, in, sink);
}

}  // namespace

std::string_view resident_family_name(ResidentFamily family) noexcept {
  const auto i = static_cast<std::size_t>(family);
  return i < kFamilyNames.size() ? kFamilyNames[i] : std::string_view("unknown");
}

Attempt dispatch_resident_plan(const PhysicalPlan& plan, const ResidentInputs& in, const execution::ResultSink* sink) {
  // One answer object, returned as it is built (no move of the record).
  Attempt answer = declined_for_testing.load(std::memory_order_relaxed) ? decline() : dispatch(plan, in, sink);
  if (answer && *answer)
    family_counts[static_cast<std::size_t>((*answer)->family)].fetch_add(1, std::memory_order_relaxed);
  return answer;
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

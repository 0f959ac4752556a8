#include "cypher/resident/mutation_compile.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cypher/plan/expression_analysis.h"
#include "cypher/resident/compile.h"
#include "cypher/syntax/builtin.h"
#include "cypher/syntax/pattern_calls.h"
#include "cypher/resident/compiler_helpers.h"
#include "cypher/resident/mutation_builder.h"
#include "cypher/resident/mutation_shapes.h"
#include "cypher/resident/mutation_continuation_compile.h"
#include "cypher/resident/pipeline_plan.h"
#include "cypher/resident/quantifier_compile.h"
#include "cypher/resident/row_create_compile.h"
#include "cypher/resident/segmented_compile.h"
#include "cypher/resident/segmented_graph_compile.h"
#include "execution/backend/backend_road.h"
#include "execution/backend/resident_mutation_receipts.h"
#include "execution/backend/resident_mutation_targets.h"
#include "execution/backend/resident_mutation.h"
#include "execution/backend/resident_mutation_program.h"
#include "execution/backend/resident_reference.h"
#include "graph/columns/mixed.h"
#include "graph/temporal/store.h"
#include "types/ascii.h"

namespace qv::cypher::resident {

using namespace mutation_detail;

namespace {

types::Result<std::optional<ResidentWriteOutput>> run_mutation(const PhysicalPlan& plan, const ResidentInputs& in,
                                                               const CollectedSet* collected,
                                                               const NullHop* null_hop = nullptr);
types::Result<std::optional<ResidentWriteOutput>> run_path_mutation(const PhysicalPlan& plan, const ResidentInputs& in,
                                                                    const NullHop* optional = nullptr);
types::Result<std::optional<execution::ResidentNodePipelineResult>> run_path_selection(
    const PhysicalPlan& plan, const ResidentInputs& in, const execution::ExecutionBackend& backend,
    const std::function<types::Result<bool>(execution::ResidentNodePipelineRequest&)>& prepare,
    bool optional_hop = false);
PhysicalPlan read_plan_of(const PhysicalPlan& plan, std::vector<PhysicalOperator> operators,
                          const std::vector<std::string>& returned);

}  // namespace

types::Result<std::optional<ResidentWriteOutput>> run_node_mutation_plan(const PhysicalPlan& plan,
                                                                         const ResidentInputs& in) {
  // The host matches nodes, and paths, in id order; the pipelines select in
  // row order. Where the store's rows do not hold their ids ascending the
  // two orders part (the writes' order, and the value left where rows write
  // one entity), so the host writes.
  if (!in.graph->node_ids_ascend()) return std::nullopt;
  const bool edges_ascend = in.graph->edge_ids_ascend();
  if (auto renamed = with_renamed_match(plan)) return run_node_mutation_plan(*renamed, in);
  if (auto passed = without_passing_with(plan)) return run_node_mutation_plan(*passed, in);
  if (auto collected = collected_entity_set(plan, *in.parameters))
    return run_mutation(collected->writes, in, &*collected);
  if (!plan.operators.empty()) {
    const auto* match = plan.operators[0].get<op::Match>();
    if (match && !match->pattern.steps.empty()) {
      if (!edges_ascend) return std::nullopt;
      return run_path_mutation(plan, in);
    }
  }
  if (!plan.union_branches.empty() || plan.at_time) return std::nullopt;
  if (auto hop = null_hop(plan, *in.names)) {
    if (!edges_ascend) return std::nullopt;
    // The optional part as the pipeline's optional hop: its names are null
    // on the rows it misses. Where the catalog lacks one of its names the
    // pipeline cannot walk it, and it matches nothing on any row.
    // With several parts, each part the catalog knows is tried as the
    // walked one: the others must match nothing.
    for (std::size_t i = 0; i < hop->known_parts; ++i) {
      auto part = i == 0 ? hop : null_hop(plan, *in.names, i);
      if (!part) break;
      auto optional = QV_TRY(run_path_mutation(part->plan, in, &*part));
      if (optional) return optional;
    }
    return run_mutation(hop->writes, in, nullptr, &*hop);
  }
  return run_mutation(plan, in, nullptr);
}

namespace {

// The mutation program attached to the selection's pipeline request: one
// filter obligation per native filter stage (their stages into `stages`),
// sealed under its continuation and checked before it runs. False leaves the
// statement to the host.
types::Result<bool> attach_mutation(execution::ResidentNodePipelineRequest& request, std::uint64_t bound,
                                    ResidentMutationProgram& program,
                                    std::vector<execution::ResidentMutationFilterStage>& stages) {
  // The selection has no paging of its own: the compiler's limit past the
  // row budget only detects an overlong answer, which `bound` now caps.
  request.max_output_rows = bound;
  request.limit = execution::kResidentNoLimit;
  stages = QV_TRY(request.mutation_filter_stages());
  program.filter_obligations.resize(stages.size());
  if (auto fits = execution::node_mutation::mutation_obligation_scopes_fit(program); !fits) {
    if (leaves_to_host(fits.error())) return false;
    return types::fail(std::move(fits.error()));
  }
  execution::node_mutation::number_mutation_obligations(program);
  request.mutation = program;
  if (program.continuation) {
    QV_CHECK(request.seal_mutation_pipeline());
    program = *request.mutation;
  }
  auto valid = request.validate_mutation();
  if (!valid) {
    if (leaves_to_host(valid.error())) return false;
    return types::fail(std::move(valid.error()));
  }
  return true;
}

// Takes the labels the catalog does not know out of the MATCH's start node;
// true where there was one.
bool strip_unknown_labels(op::Match& match, const graph::NameCatalog& names) {
  auto& labels = match.pattern.start.labels;
  if (std::erase_if(labels, [&](const std::string& l) { return !l.empty() && !names.label_id(l); }) == 0) return false;
  // A scan of such a label is no scan the pipeline can run.
  match.access_path.node = access::Unplanned{};
  return true;
}

// Where the writes are among the operators: MATCH, its filters, then SET
// and REMOVE clauses (`first_write` to `end`), then nothing (`write_only`)
// or a RETURN tail the continuation carries. None without a write, or where
// a declared temporal property would be written as a sample (the host's).
struct WriteSpan {
  std::size_t first_write = 0;
  std::size_t end = 0;
  bool write_only = false;
};
// `from` is the first operator after the MATCH part.
std::optional<WriteSpan> write_span(const std::vector<PhysicalOperator>& ops, const ResidentInputs& in,
                                    std::size_t from = 1) {
  std::size_t k = from;
  while (k < ops.size() && (ops[k].get<op::Filter>() || ops[k].get<op::CardinalityCheckpoint>())) ++k;
  const std::size_t first_write = k;
  while (k < ops.size() && (ops[k].get<op::Set>() || ops[k].get<op::Remove>())) ++k;
  if (k == first_write || (in.temporal_store && !in.temporal_store->declarations().empty())) return std::nullopt;
  const bool write_only = k == ops.size() || (k + 1 == ops.size() && ops[k].get<op::Finish>());
  return WriteSpan{first_write, k, write_only};
}

// The bound, or none where it leaves the statement to the host.
types::Result<bool> bounded_program(ResidentMutationProgram& program, const execution::ResidentReference& resident,
                                    std::uint64_t rows, std::uint64_t reads_per_row, bool collected = false) {
  auto bounded = bound_mutation_program(program, resident, rows, reads_per_row, collected);
  if (!bounded) {
    if (leaves_to_host(bounded.error())) return false;
    return types::fail(std::move(bounded.error()));
  }
  return true;
}

// The statement's generation on the pinned backend, or none (the host
// answers).
types::Result<bool> pinned_generation(const execution::ExecutionBackend& backend, const ResidentInputs& in) {
  auto owned = check_pinned_generation(
      backend, in, "pinned resident mutation backend does not own the requested immutable generation");
  if (!owned) {
    if (leaves_to_host(owned.error())) return false;
    return types::fail(std::move(owned.error()));
  }
  return true;
}

// The clause of a write run: SET and REMOVE only, as the run was cut.
types::Result<bool> write_clause(Builder& builder, const PhysicalOperator& o) {
  if (!o.get<op::Set>() && !o.get<op::Remove>())
    return types::fail(types::ErrorCode::Internal, "resident mutation segment changed shape");
  return builder.clause(o);
}

// A selection run that carried the program: none where it left the
// statement to the host, corrupt where it answered without the program.
types::Result<std::optional<execution::ResidentNodePipelineResult>> carried_program(
    types::Result<std::optional<execution::ResidentNodePipelineResult>> ran) {
  using Out = std::optional<execution::ResidentNodePipelineResult>;
  if (!ran) {
    if (leaves_to_host(ran.error())) return Out();
    return types::fail(std::move(ran.error()));
  }
  if (*ran && !(*ran)->mutation)
    return types::fail(types::ErrorCode::CorruptStorage, "resident mutation pipeline omitted its raw mutation result");
  return std::move(*ran);
}

// The relationships and nodes the host's walk of the optional part reads
// from every n its MATCH and filters keep (the reached nodes before their
// own tests); none where the part may match on some row after all, or
// where the walk is not this backend's to run.
types::Result<std::optional<std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>>> null_part_reads(
    const OptionalPart& hop, const PhysicalPlan& plan, std::size_t first_write, const ResidentInputs& in,
    const execution::ExecutionBackend& cpu) {
  using Out = std::optional<std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>>;
  const std::string relationship = " walked relationship";
  const std::string node = " reached node";
  // The MATCH and its filters, extended by the hop.
  const auto walk =
      [&](const PatternStep& step) -> types::Result<std::optional<execution::ResidentNodePipelineResult>> {
    std::vector<PhysicalOperator> operators(plan.operators.begin(),
                                            plan.operators.begin() + static_cast<std::ptrdiff_t>(first_write));
    auto& match = std::get<op::Match>(operators[0].node);
    match.pattern.steps = {step};
    auto ran = run_path_selection(read_plan_of(plan, std::move(operators), {relationship, node}), in, cpu, {});
    if (!ran) {
      if (leaves_to_host(ran.error())) return std::optional<execution::ResidentNodePipelineResult>();
      return types::fail(std::move(ran.error()));
    }
    return std::move(*ran);
  };
  PatternStep step = hop.hop.pattern.steps[0];
  step.relationship.variable = relationship;
  step.node.variable = node;
  if (!hop.empty_by_names) {
    auto full = QV_TRY(walk(step));
    if (!full || !full->end_rows.empty()) return Out();
  }
  // A walk of types the catalog does not know reads nothing.
  step.relationship = hop.walked.relationship;
  step.relationship.variable = relationship;
  auto& types = step.relationship.types;
  const bool typed = !types.empty();
  std::erase_if(types, [&](const std::string& t) { return !in.names->relationship_type_id(t); });
  if (typed && types.empty()) return Out(std::in_place);
  step.node = NodePattern{};
  step.node.variable = node;
  auto walked = QV_TRY(walk(step));
  if (!walked || walked->final_relationship_rows.size() != walked->end_rows.size()) return Out();
  return Out(std::in_place, std::move(walked->final_relationship_rows), std::move(walked->end_rows));
}

// Those reads for every OPTIONAL MATCH part, each of which matches nothing.
types::Result<std::optional<std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>>> null_hop_reads(
    const NullHop& hop, const PhysicalPlan& plan, std::size_t first_write, const ResidentInputs& in,
    const execution::ExecutionBackend& cpu) {
  auto out = QV_TRY(null_part_reads(hop, plan, first_write, in, cpu));
  for (const auto& part : hop.others) {
    if (!out) break;
    auto more = QV_TRY(null_part_reads(part, plan, first_write, in, cpu));
    if (!more) return more;
    out->first.insert(out->first.end(), more->first.begin(), more->first.end());
    out->second.insert(out->second.end(), more->second.begin(), more->second.end());
  }
  return out;
}

types::Result<std::optional<ResidentWriteOutput>> run_mutation(const PhysicalPlan& plan, const ResidentInputs& in,
                                                               const CollectedSet* collected, const NullHop* null_hop) {
  using None = std::optional<ResidentWriteOutput>;
  const auto& ops = plan.operators;
  if (!plan.union_branches.empty() || plan.at_time || ops.empty()) return None();
  const auto* match = ops[0].get<op::Match>();
  if (!match || match->optional || !match->pattern.steps.empty() || match->pattern.variable ||
      !match->pattern.start.variable)
    return None();
  const std::string& variable = *match->pattern.start.variable;
  const auto span = write_span(ops, in);
  if (!span) return None();
  const auto [first_write, k, write_only] = *span;

  Builder builder(variable, *in.names, *in.parameters);
  std::vector<PhysicalOperator> tail(ops.begin() + static_cast<std::ptrdiff_t>(k), ops.end());
  if (null_hop) {
    if (!read_nulls_as_null(tail, null_hop->nulls)) return None();
    for (const auto& name : null_hop->nulls) builder.bind_null(name);
  }
  // The clause of each command, which the publisher lays the intents by.
  std::vector<std::size_t> clause_of;
  for (std::size_t i = first_write; i < k; ++i) {
    if (!QV_TRY(write_clause(builder, ops[i]))) return None();
    clause_of.resize(builder.commands(), i - first_write);
  }
  // Every item on a null name is left out; a program keeps at least one
  // command, so with nothing left the host answers.
  if (builder.commands() == 0) return None();
  if (collected) {
    if (!write_only ||
        !builder.collected_continuation(collected->written_column, collected->read_column, collected->read_first))
      return None();
  } else if (!write_only && !builder.continuation(tail)) {
    return None();
  }
  if (builder.full() || builder.removes_a_name_it_declares()) return None();
  if (builder.writes_maps() && !builder.value_program_value()) return None();
  const std::optional<execution::ResidentQuantifierValue> returned = builder.value_program_value();
  std::optional<execution::ResidentQuantifierProgram> computed = builder.computed_projection();
  auto program = std::make_shared<ResidentMutationProgram>(builder.take());
  // A row's node is no other row's: the run meets a row's commands together,
  // which gives what the host's clause order gives.
  for (std::size_t c = 0; c < program->commands.size(); ++c) {
    if (clause_of[c] > 65535) return None();
    program->commands[c].clause = static_cast<std::uint16_t>(clause_of[c]);
  }
  execution::node_mutation::number_mutation_obligations(*program);
  program->execution = fresh_execution_id();

  // The selection is the MATCH and its filters returning the variable, as a
  // read of its own.
  PhysicalPlan selection = plan;
  selection.route_memo = std::make_shared<PlanRouteMemo>();
  selection.read_only = true;
  selection.operators.resize(first_write);
  // A label the catalog does not know is on no node: the MATCH selects
  // nothing, which the pipeline shows as a scan of the label the catalog
  // would assign next (no node carries it yet).
  const bool unknown_label = strip_unknown_labels(std::get<op::Match>(selection.operators[0].node), *in.names);
  const auto select_nothing = [&](execution::ResidentNodePipelineRequest& request) {
    if (!unknown_label) return;
    request.labels.push_back(types::LabelId(in.names->next_label()));
    std::sort(request.labels.begin(), request.labels.end(),
              [](types::LabelId a, types::LabelId b) { return a.value < b.value; });
  };
  {
    Projection projection;
    ProjectionItem item;
    item.expression.node = expr::Variable{variable};
    item.alias = variable;
    projection.items.push_back(std::move(item));
    selection.operators.push_back(op::Project{std::move(projection), false});
  }

  // Asked once the shape is this family's: pinning settles the image's held
  // changes.
  execution::ExecutionBackend* backend = in.write_backend ? in.write_backend() : nullptr;
  const execution::ExecutionBackend* cpu = backend;
  if (!cpu || !cpu->supports_native_node_mutation() || !QV_TRY(pinned_generation(*cpu, in))) return None();
  const auto resident = cpu->node_mutation_image(in.project);
  if (!resident) return None();
  // The host files every node its MATCH yields as read, the ones its
  // filters then drop included; their count bounds what the filters select.
  PhysicalPlan scan = selection;
  scan.route_memo = std::make_shared<PlanRouteMemo>();
  scan.operators.erase(scan.operators.begin() + 1, scan.operators.end() - 1);
  auto candidates = QV_TRY(run_selection_pipeline(scan, in, *cpu, [&](execution::ResidentNodePipelineRequest& r) {
    select_nothing(r);
    return types::Result<bool>(true);
  }));
  if (!candidates) return None();
  std::vector<std::uint32_t> read = std::move(candidates->start_rows);
  const std::uint64_t bound = read.size();
  std::vector<std::uint32_t> read_relationships;
  if (null_hop) {
    auto walked = QV_TRY(null_hop_reads(*null_hop, plan, first_write, in, *cpu));
    if (!walked) return None();
    read.insert(read.end(), walked->second.begin(), walked->second.end());
    read_relationships = std::move(walked->first);
  }
  // Each row reads its node.
  if (!QV_TRY(bounded_program(*program, *resident, bound, 1, collected != nullptr))) return None();
  if (program->continuation) {
    auto& c = *program->continuation;
    if (returned) {
      // The value program answers the first output; a projection without
      // one is a builder fault, not a shape to leave to the host.
      if (c.outputs.empty())
        return types::fail(types::ErrorCode::Internal, "resident mutation computed projection lost its output");
      execution::ResidentQuantifierProgram value;
      if (computed) {
        value = std::move(*computed);
      } else {
        execution::ResidentQuantifierStage stage;
        stage.kind = execution::ResidentQuantifierStage::Kind::Project;
        stage.bindings.push_back({0, execution::ResidentQuantifierExpression::of_literal(*returned)});
        value.slot_count = 1;
        value.stages = {std::move(stage)};
        value.outputs = {{c.outputs[0].name, 0}};
      }
      execution::ResidentQuantifierGeneration generation;
      generation.project = in.project;
      generation.bookmark = c.expected_bookmark;
      generation.graph_revision = c.expected_graph_revision;
      generation.layout_version = c.expected_layout_version;
      auto built = execution::ResidentQuantifierProgramRequest::build_with_source(
          generation, fresh_execution_id(), execution::ResidentQuantifierUnitSource{}, std::move(value), 1,
          execution::kQuantifierMaxListItems, 0);
      // A document past the program's bounds is the host's to return.
      if (!built) return None();
      c.value_program = std::move(*built);
    }
    if (collected) {
      // The read as a sealed program over the same MATCH part, on the
      // image the writes are compiled against.
      ResidentInputs read_in = in;
      read_in.row_budget = UINT64_MAX;
      auto made = compile_segmented_graph_program(collected->read, read_in, *resident);
      // A read past the program's bounds leaves the statement to the host.
      if (!made && leaves_to_host(made.error())) return None();
      auto compiled = QV_TRY(std::move(made));
      if (!compiled || compiled->columns.size() != 1) return None();
      auto& request = compiled->request;
      if (request.project != in.project || request.expected_bookmark != c.expected_bookmark ||
          request.expected_graph_revision != c.expected_graph_revision ||
          request.expected_layout_version != c.expected_layout_version)
        return None();
      c.segmented_value_program = std::move(request);
    }
  }

  // The selection runs as a node pipeline that carries the program.
  std::vector<execution::ResidentMutationFilterStage> stages;
  const auto attach = [&](execution::ResidentNodePipelineRequest& request) {
    select_nothing(request);
    return attach_mutation(request, bound, *program, stages);
  };
  QV_CHECK(types::check_execution(*in.execution));
  auto ran = QV_TRY(carried_program(run_selection_pipeline(selection, in, *cpu, attach)));
  if (!ran) return None();
  std::vector<std::uint32_t>& selected = ran->start_rows;
  auto raw = std::move(*ran->mutation);
  // The stable id of each selected node, as the statement's graph has it.
  GraphReadView view(*in.graph);
  std::vector<std::uint64_t> targets;
  targets.reserve(selected.size());
  for (std::uint32_t row : selected) {
    auto node = view.node_dense(row);
    if (!node) return types::fail(types::ErrorCode::CorruptStorage, "resident mutation selected a missing node");
    targets.push_back(node->id().value);
  }
  ResidentWriteOutput out;
  out.mutation_result = QV_TRY(execution::node_mutation::ResidentMutationProgramResult::validate_for_publication(
      std::move(raw), *program, stages.size(), targets,
      execution::receipt_completion(*cpu).value_or(execution::ResidentDeviceCompletion::CpuReference)));
  QV_CHECK(execution::node_mutation::validate_mutation_filter_receipts(*program, stages, out.mutation_result.receipts,
                                                                       targets.size()));
  if (collected && collected->listed) {
    // collect() skips a node without the property, which the host's list
    // holds as null: such a list is the host's to build.
    if (!out.mutation_result.completion) return None();
    for (const auto& column : out.mutation_result.completion->columns)
      for (const auto& v : column.computed_values)
        if (column.computed == 1 &&
            (v.kind != execution::ResidentQuantifierValue::Kind::List || v.items.size() != selected.size()))
          return None();
  }
  out.mutation = std::move(program);
  out.selected = std::move(selected);
  out.read = std::move(read);
  out.read_relationships = std::move(read_relationships);
  ran->mutation.reset();
  out.selection = std::move(*ran);
  out.selection.start_rows.clear();
  out.max_selected_rows = bound;
  return std::optional<ResidentWriteOutput>(std::move(out));
}

// A node pipeline over a path, run on the pinned CPU backend with `prepare`
// attaching the write first; none where the basic compiler or the backend
// leaves the plan to the host.
types::Result<std::optional<execution::ResidentNodePipelineResult>> run_path_selection(
    const PhysicalPlan& plan, const ResidentInputs& in, const execution::ExecutionBackend& backend,
    const std::function<types::Result<bool>(execution::ResidentNodePipelineRequest&)>& prepare, bool optional_hop) {
  using Out = std::optional<execution::ResidentNodePipelineResult>;
  // The pipeline's own row budget must not cut the path's rows short.
  if (in.row_budget < 4294967295ull || !backend.supports_native_node_pipeline()) return Out();
  auto compiled = QV_TRY(compile(plan, compile_inputs(in)));
  if (!compiled || compiled->temporal || compiled->group || !compiled->additional_groups.empty()) return Out();
  auto& request = compiled->pipeline;
  if (request.correlated_optional || request.initial_optional) return Out();
  for (const auto* hop : request.hops())
    if (hop->optional && !optional_hop) return Out();
  if (!store_serves(*compiled, *in.graph)) return Out();
  if (prepare && !QV_TRY(prepare(request))) return Out();
  auto ran = backend.execute_node_pipeline(request, in.execution->cancellation);
  if (!ran && ran.error().code() == types::ErrorCode::GpuAdmissionFailure) return Out();
  auto result = QV_TRY(std::move(ran));
  QV_CHECK(execution::validate_node_pipeline_result(request, result));
  QV_CHECK(types::check_execution(*in.execution));
  return Out(std::move(result));
}

PhysicalPlan read_plan_of(const PhysicalPlan& plan, std::vector<PhysicalOperator> operators,
                          const std::vector<std::string>& returned) {
  PhysicalPlan out = plan;
  out.route_memo = std::make_shared<PlanRouteMemo>();
  out.read_only = true;
  out.operators = std::move(operators);
  Projection projection;
  for (const auto& name : returned) {
    ProjectionItem item;
    item.expression.node = expr::Variable{name};
    item.alias = name;
    projection.items.push_back(std::move(item));
  }
  out.operators.push_back(op::Project{std::move(projection), false});
  return out;
}

// SET and REMOVE along a matched path: `MATCH (a ...)-[r ...]->(b ...) ...
// [WHERE ...]` and SET or REMOVE clauses whose items write and read any of
// the path's variables, then nothing or a RETURN tail. With `optional`, the
// path is `MATCH (n ...) [WHERE ...] OPTIONAL MATCH (n)-[r ...]-(m ...)`:
// the pipeline's optional hop, r and m null on the rows it misses.
types::Result<std::optional<ResidentWriteOutput>> run_path_mutation(const PhysicalPlan& plan, const ResidentInputs& in,
                                                                    const NullHop* optional) {
  using None = std::optional<ResidentWriteOutput>;
  const auto& ops = plan.operators;
  if (!plan.union_branches.empty() || plan.at_time || ops.empty()) return None();
  const auto* match = ops[0].get<op::Match>();
  if (!match || match->optional || match->pattern.variable || !match->pattern.start.variable) return None();
  Pattern pattern = match->pattern;
  if (optional) pattern.steps = optional->hop.pattern.steps;
  if (!(pattern.selector == PathSelector{}) || pattern.mode != PathMode::DifferentRelationships) return None();
  // Each binding of a row is one bit of the executor's row mask.
  const std::size_t hops = pattern.steps.size();
  if (hops == 0 || 2 * hops + 1 > 64) return None();
  // The path's variables, each once, and their bindings.
  std::vector<std::pair<std::string, ResidentEntityBinding>> bindings;
  const auto add = [&](const std::optional<std::string>& name, ResidentEntityBinding binding) {
    if (!name) return true;
    for (const auto& [n, b] : bindings)
      if (n == *name) {
        // A node named again closes a loop (`(a)-[r]->(a)`): the pipeline
        // keeps the paths whose step ends where it began, and the name
        // keeps its first binding. The selection declines other repeats.
        return binding.kind == ResidentEntityBinding::Kind::Node && b.kind == ResidentEntityBinding::Kind::Node;
      }
    bindings.emplace_back(*name, binding);
    return true;
  };
  add(pattern.start.variable, ResidentEntityBinding::of_node(execution::ResidentNodeBinding::start()));
  for (std::size_t i = 0; i < hops; ++i) {
    const auto& step = pattern.steps[i];
    if (step.relationship.variable_length) return None();
    const auto node = i + 1 < hops ? execution::ResidentNodeBinding::intermediate(static_cast<std::uint16_t>(i))
                                   : execution::ResidentNodeBinding::end();
    if (!add(step.relationship.variable, ResidentEntityBinding::relationship(static_cast<std::uint16_t>(i))) ||
        !add(step.node.variable, ResidentEntityBinding::of_node(node)))
      return None();
  }
  const auto span = write_span(ops, in, optional ? optional->at + 1 : 1);
  if (!span) return None();
  const auto [first_write, k, write_only] = *span;

  Builder builder(*pattern.start.variable, *in.names, *in.parameters);
  for (std::size_t i = 1; i < bindings.size(); ++i) builder.bind(bindings[i].first, bindings[i].second);
  std::vector<PhysicalOperator> tail(ops.begin() + static_cast<std::ptrdiff_t>(k), ops.end());
  if (optional) {
    builder.nullable(ResidentEntityBinding::relationship(0));
    builder.nullable(ResidentEntityBinding::of_node(execution::ResidentNodeBinding::end()));
    // The other OPTIONAL MATCH parts match nothing (checked below): their
    // names are null on every row.
    for (const auto& name : optional->other_nulls) {
      if (std::any_of(bindings.begin(), bindings.end(), [&](const auto& b) { return b.first == name; })) return None();
      builder.bind_null(name);
    }
    if (!read_nulls_as_null(tail, optional->other_nulls)) return None();
  }
  // The clause each command belongs to: the host runs a clause over every
  // row before the next, the program a row's commands together.
  std::vector<std::size_t> clause_of;
  for (std::size_t i = first_write; i < k; ++i) {
    if (!QV_TRY(write_clause(builder, ops[i]))) return None();
    clause_of.resize(builder.commands(), i - first_write);
  }
  if (builder.commands() == 0) return None();
  if (!write_only && !builder.continuation(tail)) return None();
  // A map is resident only under the one RETURN that a value program
  // answers, which a path does not carry; a list under a tail that does not
  // read it back.
  if (builder.full() || builder.removes_a_name_it_declares() || builder.writes_maps() || builder.value_program_value())
    return None();
  auto program = std::make_shared<ResidentMutationProgram>(builder.take());
  // One entity may be met on several rows: the run meets the commands
  // clause by clause, each over every row, as the host does.
  for (std::size_t c = 0; c < program->commands.size(); ++c) {
    if (clause_of[c] > 65535) return None();
    program->commands[c].clause = static_cast<std::uint16_t>(clause_of[c]);
  }
  execution::node_mutation::number_mutation_obligations(*program);
  program->execution = fresh_execution_id();

  execution::ExecutionBackend* backend = in.write_backend ? in.write_backend() : nullptr;
  const execution::ExecutionBackend* cpu = backend;
  if (!cpu || !cpu->supports_native_node_mutation() || !QV_TRY(pinned_generation(*cpu, in))) return None();
  const auto resident = cpu->reference_image(in.project);
  if (!resident) return None();

  // The host's reads: the start nodes its MATCH yields, then at each hop,
  // from every path that reached it, the relationships it walks and the
  // nodes they lead to, before those nodes' own tests. Names for the
  // unnamed parts of each such prefix.
  const auto fresh = [&](const std::string& name) {
    for (const auto& [n, b] : bindings)
      if (n == name) return false;
    return true;
  };
  std::vector<std::uint32_t> read_nodes, read_relationships;
  {
    op::Match start = *match;
    start.pattern.steps.clear();
    std::vector<PhysicalOperator> operators;
    operators.push_back(std::move(start));
    auto candidates =
        QV_TRY(select_start_nodes(read_plan_of(plan, std::move(operators), {*pattern.start.variable}), in, *cpu));
    if (!candidates) return None();
    read_nodes = std::move(*candidates);
  }
  // The optional part walks from every n the MATCH and its filters keep,
  // and each n it misses is one row more.
  std::uint64_t bound = optional ? read_nodes.size() : 0;
  for (std::size_t i = 0; i < hops; ++i) {
    op::Match prefix = *match;
    prefix.pattern.steps = pattern.steps;
    if (optional) prefix.pattern.steps = {optional->walked};
    prefix.pattern.steps.resize(i + 1);
    auto& step = prefix.pattern.steps[i];
    const std::string relationship = step.relationship.variable.value_or(" walked relationship");
    const std::string node = " reached node";
    if (!fresh(node) || (!step.relationship.variable && !fresh(relationship))) return None();
    step.relationship.variable = relationship;
    step.node = NodePattern{};
    step.node.variable = node;
    std::vector<PhysicalOperator> operators;
    operators.push_back(std::move(prefix));
    if (optional)
      for (std::size_t j = 1; j < optional->at; ++j) operators.push_back(ops[j]);
    auto walked = run_path_selection(read_plan_of(plan, std::move(operators), {relationship, node}), in, *cpu, {});
    if (!walked) {
      if (leaves_to_host(walked.error())) return None();
      return types::fail(std::move(walked.error()));
    }
    if (!*walked || (*walked)->final_relationship_rows.size() != (*walked)->end_rows.size()) return None();
    read_relationships.insert(read_relationships.end(), (*walked)->final_relationship_rows.begin(),
                              (*walked)->final_relationship_rows.end());
    read_nodes.insert(read_nodes.end(), (*walked)->end_rows.begin(), (*walked)->end_rows.end());
    // Every path the full pattern matches extends a walk of its last hop.
    if (i + 1 == hops && __builtin_add_overflow(bound, (*walked)->end_rows.size(), &bound)) return None();
  }
  // The host walks every other part from every n the filters keep, which
  // must find nothing.
  if (optional)
    for (const auto& part : optional->others) {
      auto walked = QV_TRY(null_part_reads(part, plan, optional->at, in, *cpu));
      if (!walked) return None();
      read_relationships.insert(read_relationships.end(), walked->first.begin(), walked->first.end());
      read_nodes.insert(read_nodes.end(), walked->second.begin(), walked->second.end());
    }
  // Every row may read each of its entities.
  if (!QV_TRY(bounded_program(*program, *resident, bound, 2 * hops + 1))) return None();

  std::vector<std::string> named;
  for (const auto& [n, b] : bindings) named.push_back(n);
  std::vector<PhysicalOperator> operators(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(first_write));
  const PhysicalPlan selection = read_plan_of(plan, std::move(operators), named);
  std::vector<execution::ResidentMutationFilterStage> stages;
  const auto attach = [&](execution::ResidentNodePipelineRequest& request) {
    return attach_mutation(request, bound, *program, stages);
  };
  QV_CHECK(types::check_execution(*in.execution));
  auto ran = QV_TRY(carried_program(run_path_selection(selection, in, *cpu, attach, optional != nullptr)));
  if (!ran) return None();
  auto& result = *ran;

  // The stable id of every bound entity, live in the statement's graph.
  GraphReadView view(*in.graph);
  execution::node_mutation::ResidentMutationTargets targets;
  const auto node_ids = [&](const std::vector<std::uint32_t>& column) -> types::Result<void> {
    auto& ids = targets.nodes.emplace_back();
    ids.reserve(column.size());
    for (std::uint32_t row : column) {
      if (optional && row == execution::kResidentNullRow) {
        ids.push_back(execution::node_mutation::kResidentMutationNoTarget);
        continue;
      }
      auto n = view.node_dense(row);
      if (!n || !plan.visible_layers.contains(n->layer()))
        return types::fail(types::ErrorCode::CorruptStorage, "resident mutation selected a missing node");
      ids.push_back(n->id().value);
    }
    return {};
  };
  const auto edge_ids = [&](const std::vector<std::uint32_t>& column) -> types::Result<void> {
    auto& ids = targets.relationships.emplace_back();
    ids.reserve(column.size());
    for (std::uint32_t row : column) {
      if (optional && row == execution::kResidentNullRow) {
        ids.push_back(execution::node_mutation::kResidentMutationNoTarget);
        continue;
      }
      auto e = view.edge_dense(row);
      if (!e) return types::fail(types::ErrorCode::CorruptStorage, "resident mutation selected a missing relationship");
      ids.push_back(e->id().value);
    }
    return {};
  };
  QV_CHECK(node_ids(result.start_rows));
  for (const auto& column : result.intermediate_rows) QV_CHECK(node_ids(column));
  QV_CHECK(node_ids(result.end_rows));
  for (const auto& column : result.relationship_rows) QV_CHECK(edge_ids(column));
  QV_CHECK(edge_ids(result.final_relationship_rows));
  if (targets.nodes.size() != hops + 1 || targets.relationships.size() != hops) return None();

  ResidentWriteOutput out;
  out.mutation_result = QV_TRY(
      execution::node_mutation::validate_mutation_result(std::move(*result.mutation), *program, stages.size(), targets,
                                                         execution::ResidentDeviceCompletion::CpuReference));
  QV_CHECK(execution::node_mutation::validate_mutation_filter_receipts(*program, stages, out.mutation_result.receipts,
                                                                       targets.rows()));
  out.mutation = std::move(program);
  out.selected = std::move(result.start_rows);
  out.read = std::move(read_nodes);
  out.read_relationships = std::move(read_relationships);
  result.mutation.reset();
  result.start_rows.clear();
  out.selection = std::move(result);
  out.hops = hops;
  out.max_selected_rows = bound;
  return std::optional<ResidentWriteOutput>(std::move(out));
}

}  // namespace

types::Result<void> bound_mutation_program(ResidentMutationProgram& program,
                                           const execution::ResidentReference& resident, std::uint64_t rows,
                                           std::uint64_t reads_per_row, bool collected) {
  const auto budget = [](const char* message) { return types::fail(types::ErrorCode::ResultBudgetExceeded, message); };
  std::uint64_t intents = 0, reads = 0;
  if (rows > 0xFFFFFFFFu) return budget("resident mutation selection domain exceeds its compact row ABI");
  if (__builtin_mul_overflow(rows, reads_per_row, &reads))
    return budget("resident mutation read-dependency capacity overflow");
  // The intent list is indexed by u32 as well.
  if (__builtin_mul_overflow(rows, program.commands.size(), &intents) || intents > 0xFFFFFFFFu)
    return budget("resident mutation intent capacity overflow");
  program.max_intents = intents;
  if (program.continuation) {
    // Every row, or the one row of a sum or count.
    auto& c = *program.continuation;
    c.expected_bookmark = resident.bookmark;
    c.expected_graph_revision = resident.graph_revision;
    c.expected_layout_version = resident.layout_version;
    c.maximum_read_dependencies = reads;
    c.maximum_output_rows = std::max<std::uint64_t>(rows, 1);
    if (__builtin_mul_overflow(c.maximum_output_rows, c.outputs.size(), &c.maximum_output_cells))
      return budget(collected ? "List12 mutation continuation cell capacity overflow"
                              : "resident mutation final relation cell capacity overflow");
  }
  return {};
}

}  // namespace qv::cypher::resident

// SET over a label scan (`MATCH (n:P) SET n.x = ...`) of 1M nodes on the
// Metal backend against the CPU backend, through the backend interface,
// with the publication check the route runs on every answer. Five shapes:
// a literal (`n.x = 1`); row arithmetic (`n.x = n.id + 1`); two properties
// (`n.x = n.id + n.x, n.tag = 'seen'`); row arithmetic read back
// (`n.x = n.id + 1 RETURN n.x * 2`); a text and arithmetic read back in
// two columns (`n.x = n.id + 1, n.tag = 'seen' RETURN n.tag, n.x * 2`).
// Argument 0 runs the device, 1 the CPU backend. BM_FilteredSet writes the nodes a selection keeps, over a graph
// with a text name as well: an integer map key (`{x: 3}`, a seventh of the
// nodes), a text map key (`{name: 'n3'}`, a tenth), both kinds of filter
// at once (`{name: 'n3'} WHERE n.id < 500000`), the text key under row
// arithmetic (`SET n.x = n.id + 1`), and the text key under a REMOVE
// (`REMOVE n.x`).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_backends.h"
#include "execution/backend/resident_mutation_receipts.h"
#include "execution/backend/resident_pipeline.h"
#include "execution/backend/resident_reference.h"

namespace {

using namespace qv;
using execution::ResidentEntityBinding;
using execution::node_mutation::ResidentMutationCommand;
using execution::node_mutation::ResidentMutationProgram;
using execution::node_mutation::ResidentMutationValueInstruction;
using types::ScalarValue;
using VKind = ResidentMutationValueInstruction::Kind;

constexpr std::uint64_t kNodes = 1'000'000;
constexpr types::PropertyId kId{1}, kX{2}, kTag{3}, kName{4};

types::Rc<graph::GraphSnapshot> graph_of(std::uint64_t nodes, bool named = false) {
  auto g = types::Rc<graph::GraphSnapshot>::make();
  for (std::uint64_t r = 0; r < nodes; ++r) {
    g->node_ids.push_back(graph::NodeId{r + 1});
    g->node_layers.push_back(types::Layer::OBSERVED);
    g->node_revisions.push_back(1);
    g->node_live.push_back(1);
    (void)g->node_labels.push(std::vector<types::LabelId>{types::LabelId{1}});
    const auto id = static_cast<std::int64_t>(r);
    std::vector<graph::PropertyPair> props{{kId, ScalarValue::integer(id)}, {kX, ScalarValue::integer(id % 7)}};
    if (named) props.push_back({kName, ScalarValue::string("n" + std::to_string(id % 10))});
    (void)g->node_properties.push_row(std::move(props));
  }
  g->outgoing = *graph::Csr::build_from(nodes, {}, false);
  g->incoming = *graph::Csr::build_from(nodes, {}, true);
  g->revision = 1;
  return g;
}

bench::BackendPair& backends() {
  static bench::BackendPair* b = [] {
    auto* out = new bench::BackendPair();
    bench::admit_both(*out, graph_of(kNodes));
    return out;
  }();
  return *b;
}

bench::BackendPair& named_backends() {
  static bench::BackendPair* b = [] {
    auto* out = new bench::BackendPair();
    bench::admit_both(*out, graph_of(kNodes, true));
    return out;
  }();
  return *b;
}

const ResidentEntityBinding kStart = ResidentEntityBinding::of_node(execution::ResidentNodeBinding::start());

ResidentMutationValueInstruction read(std::uint16_t name) {
  ResidentMutationValueInstruction v;
  v.kind = VKind::Property;
  v.binding = kStart;
  v.property_name = name;
  v.property = name == 0 ? kId : name == 1 ? kX : kTag;
  return v;
}

// SET of `name` to the last of `values`, numbered from the command's first.
void set(ResidentMutationProgram& p, std::uint16_t name, std::vector<ResidentMutationValueInstruction> values) {
  ResidentMutationCommand c;
  c.value_start = static_cast<std::uint16_t>(p.values.size());
  c.value_count = static_cast<std::uint16_t>(values.size());
  for (auto& v : values) {
    if (v.kind == VKind::Add) {
      v.left = static_cast<std::uint16_t>(v.left + c.value_start);
      v.right = static_cast<std::uint16_t>(v.right + c.value_start);
    }
    p.values.push_back(std::move(v));
  }
  c.operation.target = kStart;
  c.operation.property_name = name;
  c.operation.value = static_cast<std::uint16_t>(p.values.size() - 1);
  p.commands.push_back(std::move(c));
}

ResidentMutationValueInstruction add(std::uint16_t left, std::uint16_t right) {
  ResidentMutationValueInstruction v;
  v.kind = VKind::Add;
  v.left = left;
  v.right = right;
  return v;
}

execution::ResidentNodePipelineRequest request_of(const execution::ResidentReference& image,
                                                  const types::ProjectId& project, int shape) {
  execution::ResidentNodePipelineRequest q;
  q.project = project;
  q.layers = types::LayerMask{types::LayerMask::kAll};
  q.labels = {types::LabelId{1}};
  q.max_output_rows = kNodes;
  ResidentMutationProgram p;
  p.execution = {1, 2};
  p.property_names = {"id", "x", "tag"};
  p.property_tokens = {kId, kX, kTag};
  const auto constant = [](ScalarValue v) { return ResidentMutationValueInstruction::of_constant(std::move(v)); };
  if (shape == 0) set(p, 1, {constant(ScalarValue::integer(1))});
  if (shape == 1 || shape >= 3) set(p, 1, {read(0), constant(ScalarValue::integer(1)), add(0, 1)});
  if (shape == 4) set(p, 2, {constant(ScalarValue::string("seen"))});
  if (shape == 2) {
    set(p, 1, {read(0), read(1), add(0, 1)});
    set(p, 2, {constant(ScalarValue::string("seen"))});
  }
  if (shape >= 3) {
    using namespace execution::node_mutation;
    ResidentMutationContinuation c;
    c.expected_bookmark = image.bookmark;
    c.expected_graph_revision = image.graph_revision;
    c.expected_layout_version = image.layout_version;
    c.maximum_read_dependencies = kNodes;
    ResidentMutationRowValue v;
    v.reads = {{kStart, 1, kX}};
    execution::ResidentQuantifierExpression slot, two;
    slot.kind = execution::ResidentQuantifierExpression::Kind::Slot;
    two.kind = execution::ResidentQuantifierExpression::Kind::Literal;
    two.literal = execution::ResidentQuantifierValue::of_integer(2);
    v.expression.kind = execution::ResidentQuantifierExpression::Kind::Binary;
    v.expression.binary = execution::ResidentQuantifierBinary::Multiply;
    v.expression.children = {slot, two};
    v.slot_count = 1;
    v.list_capacity = 1;
    c.row_values = {v};
    ResidentMutationProjectionSource s;
    s.kind = ResidentMutationProjectionSource::Kind::RowValue;
    ResidentMutationPostStage project;
    project.columns = {s};
    c.outputs = {{"x2", s}};
    if (shape == 4) {
      // `RETURN n.tag, n.x * 2`: the text as it was set, read bare.
      ResidentMutationRowValue tag;
      tag.reads = {{kStart, 2, kTag}};
      tag.expression = slot;
      tag.slot_count = 1;
      tag.list_capacity = 1;
      c.row_values.push_back(tag);
      ResidentMutationProjectionSource t = s;
      t.computed = 1;
      project.columns = {t, s};
      c.outputs = {{"tag", t}, {"x2", s}};
    }
    c.stages = {project};
    c.maximum_output_rows = kNodes;
    c.maximum_output_cells = kNodes * c.outputs.size();
    c.maximum_output_arena_bytes = 1;
    p.continuation = std::move(c);
  }
  p.max_intents = kNodes * p.commands.size();
  execution::node_mutation::number_mutation_obligations(p);
  q.mutation = std::move(p);
  if (shape >= 3 && !q.seal_mutation_pipeline()) std::abort();
  return q;
}

void BM_SetProperties(benchmark::State& state) {
  auto& b = backends();
  const bool device = state.range(0) == 0;
  execution::ExecutionBackend& backend = device ? *b.metal : static_cast<execution::ExecutionBackend&>(*b.cpu);
  const auto image = backend.node_mutation_image(b.project);
  if (!image) {
    state.SkipWithError("no image");
    return;
  }
  const execution::ResidentNodePipelineRequest q = request_of(*image, b.project, static_cast<int>(state.range(1)));
  std::vector<std::uint64_t> targets;
  targets.reserve(kNodes);
  for (std::uint32_t row = 0; row < kNodes; ++row) targets.push_back((*image->mutation_target_id(0, row))->second);
  const auto completion =
      device ? execution::ResidentDeviceCompletion::Metal : execution::ResidentDeviceCompletion::CpuReference;
  types::CancellationToken cancel;
  for (auto _ : state) {
    auto raw = backend.execute_node_pipeline(q, cancel);
    if (!raw || !raw->mutation) {
      state.SkipWithError(raw ? "no mutation result" : raw.error().message().c_str());
      return;
    }
    auto checked = execution::node_mutation::ResidentMutationProgramResult::validate_for_publication(
        std::move(*raw->mutation), *q.mutation, 0, targets, completion);
    if (!checked) {
      state.SkipWithError(checked.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(checked->intents.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kNodes));
}
BENCHMARK(BM_SetProperties)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3, 4}})
    ->ArgNames({"cpu", "shape"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

execution::ResidentNodePipelineRequest filtered_request_of(const types::ProjectId& project, int shape) {
  execution::ResidentNodePipelineRequest q;
  q.project = project;
  q.layers = types::LayerMask{types::LayerMask::kAll};
  q.labels = {types::LabelId{1}};
  q.max_output_rows = kNodes;
  const auto start = execution::ResidentNodeBinding::start();
  if (shape == 0) q.predicates.push_back({start, kX, execution::CompareOp::Eq, 3});
  if (shape == 2) q.predicates.push_back({start, kId, execution::CompareOp::Less, 500000});
  if (shape != 0) {
    using I = execution::ResidentPropertyFilterInstruction;
    execution::ResidentPropertyFilterProgram name;
    name.instructions.push_back(
        {I::CompareString{start, kName,
                          execution::ResidentStringPredicateOperation{
                              execution::ResidentStringPredicateOperation::Kind::Compare, execution::CompareOp::Eq},
                          std::string("n3")}});
    name.output = 0;
    q.property_filters.push_back(std::move(name));
  }
  ResidentMutationProgram p;
  p.execution = {1, 3};
  p.property_names = {"id", "x", "tag"};
  p.property_tokens = {kId, kX, kTag};
  const auto constant = [](ScalarValue v) { return ResidentMutationValueInstruction::of_constant(std::move(v)); };
  if (shape == 3) {
    set(p, 1, {read(0), constant(ScalarValue::integer(1)), add(0, 1)});
  } else if (shape == 4) {
    ResidentMutationCommand c;
    c.value_start = 0;
    c.value_count = 0;
    c.operation.kind = execution::node_mutation::ResidentMutationOperation::Kind::RemoveProperty;
    c.operation.target = kStart;
    c.operation.property_name = 1;
    p.commands.push_back(std::move(c));
  } else {
    set(p, 2, {constant(ScalarValue::string("seen"))});
  }
  p.filter_obligations.resize((*q.mutation_filter_stages()).size());
  p.max_intents = kNodes * p.commands.size();
  execution::node_mutation::number_mutation_obligations(p);
  q.mutation = std::move(p);
  return q;
}

void BM_FilteredSet(benchmark::State& state) {
  auto& b = named_backends();
  const bool device = state.range(0) == 0;
  execution::ExecutionBackend& backend = device ? *b.metal : static_cast<execution::ExecutionBackend&>(*b.cpu);
  const auto image = backend.node_mutation_image(b.project);
  if (!image) {
    state.SkipWithError("no image");
    return;
  }
  const execution::ResidentNodePipelineRequest q = filtered_request_of(b.project, static_cast<int>(state.range(1)));
  const auto stages = *q.mutation_filter_stages();
  const auto completion =
      device ? execution::ResidentDeviceCompletion::Metal : execution::ResidentDeviceCompletion::CpuReference;
  types::CancellationToken cancel;
  std::vector<std::uint64_t> targets;
  for (auto _ : state) {
    auto raw = backend.execute_node_pipeline(q, cancel);
    if (!raw || !raw->mutation) {
      state.SkipWithError(raw ? "no mutation result" : raw.error().message().c_str());
      return;
    }
    targets.clear();
    for (std::uint32_t row : raw->start_rows) targets.push_back((*image->mutation_target_id(0, row))->second);
    auto checked = execution::node_mutation::ResidentMutationProgramResult::validate_for_publication(
        std::move(*raw->mutation), *q.mutation, stages.size(), targets, completion);
    if (!checked || !execution::node_mutation::validate_mutation_filter_receipts(*q.mutation, stages, checked->receipts,
                                                                                 targets.size())) {
      state.SkipWithError("the publication check refused the answer");
      return;
    }
    benchmark::DoNotOptimize(checked->intents.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kNodes));
}
BENCHMARK(BM_FilteredSet)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3, 4}})
    ->ArgNames({"cpu", "shape"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

// A damaged image under the pattern programs, the node selection and the
// writes over it (MERGE among them): the generation's proof (the nullable
// relation checks' image half) fails each of them with the same
// corrupt-storage error before any kernel reads the damage (a caller that
// reads the node columns alone proves their part only, so relationship
// damage does not fail it), and a byte damaged after the proof is still
// refused by the kernels, which read a flag other than 0 or 1 or a layer
// past the last as corrupt, never as a hidden or a live row, and mark it
// for the host.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "execution/backend/memory_governor.h"
#include "execution/backend/resident_delete.h"
#include "execution/backend/resident_merge.h"
#include "execution/backend/resident_mutation_program.h"
#include "execution/cpu/cpu_backend.h"
#include "execution/merge_builders.h"
#include "gpu/metal/basic_operators.h"
#include "gpu/metal/delete_programs.h"
#include "gpu/metal/device_fixture.h"
#include "gpu/metal/device_work.h"
#include "gpu/metal/merge_programs.h"
#include "gpu/metal/mutation_programs.h"
#include "gpu/metal/node_pipeline.h"
#include "gpu/metal/node_selection.h"
#include "gpu/metal/nullable_relation.h"
#include "gpu/metal/pattern_predicate.h"
#include "gpu/metal/temporal_arithmetic.h"
#include "gpu/metal/variable_path.h"
#include "gpu/shaders/graph_operator_pipelines.h"

namespace qv::gpu::pattern_checks_test {
namespace {

using namespace testing;
using execution::ResidentDirection;
using execution::ResidentObligationKind;
using execution::ResidentObligationScope;
using execution::ResidentPatternLength;
using execution::ResidentPatternPredicateInstruction;
using execution::ResidentPatternTypeFilter;
using Op = ResidentPatternPredicateInstruction::Op;
using Scope = ResidentObligationScope::Kind;
using types::ErrorCode;

// Three live nodes of label 1 in layer 0, with p = 1, 2, 3 (property 6),
// and a cycle 0 -> 1 -> 2 -> 0: every program below meets node 0 (as a
// start and as a far end) and relationship 0, the bytes damaged.
Pair path_pair() {
  constexpr std::uint64_t kP = 6;
  return pair_of(
      make_snapshot({{1, {1}, {prop(kP, i64(1))}, 1}, {2, {1}, {prop(kP, i64(2))}, 1}, {3, {1}, {prop(kP, i64(3))}, 1}},
                    {{10, 0, 1, 1, 1}, {11, 1, 2, 1, 1}, {12, 2, 0, 1, 1}}));
}

execution::ResidentPatternPredicateRequest predicate_of(const Pair& pair, ResidentPatternTypeFilter types,
                                                        std::optional<std::vector<std::uint32_t>> rows) {
  execution::ResidentPatternPredicateRequest r;
  auto& p = r.program;
  p.execution = {7, 9};
  p.final_obligation = {99, ResidentObligationKind::PatternFilter, ResidentObligationScope::of(Scope::PatternFinal)};
  execution::ResidentPatternPredicateLeaf leaf;
  leaf.relationship_types = std::move(types);
  leaf.obligation = {100, ResidentObligationKind::PatternTraversal, ResidentObligationScope::of(Scope::PatternLeaf, 0)};
  p.leaves = {leaf};
  p.instructions = {{Op::Leaf, 0}};
  r.node_slot_count = pair.image->node_count;
  r.scan_obligation = {98, ResidentObligationKind::PatternScan, ResidentObligationScope::of(Scope::PatternScan)};
  r.project = pair.project;
  r.bookmark = types::Bookmark{1, 1};
  r.graph_revision = pair.image->graph_revision;
  r.layout_version = pair.image->layout_version;
  r.output_capacity = rows ? rows->size() : r.node_slot_count;
  r.rows = std::move(rows);
  r.layer_mask = 7;
  return r;
}

execution::ResidentPatternPairPredicateRequest pairs_of(const Pair& pair, ResidentPatternLength length) {
  execution::ResidentPatternPairPredicateRequest r;
  auto& p = r.program;
  p.direction = ResidentDirection::Outgoing;
  p.length = length;
  p.traversal_obligation = {10, ResidentObligationKind::PatternTraversal,
                            ResidentObligationScope::of(Scope::PatternLeaf, 0)};
  p.final_obligation = {11, ResidentObligationKind::PatternFilter, ResidentObligationScope::of(Scope::PatternFinal)};
  p.execution = {3, 4};
  r.node_slot_count = pair.image->node_count;
  r.n_scan_obligation = {12, ResidentObligationKind::PatternScan, ResidentObligationScope::of(Scope::PatternScanN)};
  r.m_scan_obligation = {13, ResidentObligationKind::PatternScan, ResidentObligationScope::of(Scope::PatternScanM)};
  r.cartesian_obligation = {14, ResidentObligationKind::PatternCartesian,
                            ResidentObligationScope::of(Scope::PatternCartesian)};
  r.project = pair.project;
  r.bookmark = types::Bookmark{1, 1};
  r.graph_revision = pair.image->graph_revision;
  r.layout_version = pair.image->layout_version;
  r.output_capacity = r.node_slot_count * r.node_slot_count;
  r.layer_mask = 7;
  return r;
}

execution::ResidentPatternCountRequest count_of(const Pair& pair) {
  execution::ResidentPatternCountRequest r;
  r.start_labels = {execution::ResidentPatternCountStartLabels::Kind::Labels, {types::LabelId{1}}};
  r.scan_obligation = {11, ResidentObligationKind::PatternScan, ResidentObligationScope::of(Scope::PatternScan)};
  r.traversal_obligation = {12, ResidentObligationKind::PatternTraversal,
                            ResidentObligationScope::of(Scope::PatternLeaf, 0)};
  r.final_obligation = {13, ResidentObligationKind::PatternFilter, ResidentObligationScope::of(Scope::PatternFinal)};
  r.project = pair.project;
  r.bookmark = types::Bookmark{1, 1};
  r.graph_revision = pair.image->graph_revision;
  r.layout_version = pair.image->layout_version;
  r.node_slot_count = pair.image->node_count;
  r.relationship_count = pair.image->edge_count;
  r.execution = {3, 4};
  r.output_capacity = r.node_slot_count;
  r.direction = ResidentDirection::Outgoing;
  r.layer_mask = 7;
  return r;
}

// Each program's run, its error only (success as an empty string).
using Run = std::function<types::Result<void>(const Pair&)>;
template <typename T>
types::Result<void> outcome(const types::Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// `MATCH (n)-[*1..2]->() RETURN ...` from `rows`, or from every visible node.
types::Result<void> variable_path(const Pair& pair, std::optional<std::vector<std::uint32_t>> rows) {
  using execution::ResidentObligationScope;
  execution::ResidentVariablePathRequest r;
  r.project = pair.project;
  r.expected_bookmark = pair.image->bookmark;
  r.expected_graph_revision = pair.image->graph_revision;
  r.expected_layout_version = pair.image->layout_version;
  r.expected_node_slots = pair.image->node_count;
  r.expected_edge_slots = pair.image->edge_count;
  r.layers = 7;
  if (rows) {
    r.input = execution::ResidentVariablePathRows{*rows};
  } else {
    execution::ResidentVariablePathVisibleNodeScan scan;
    scan.node_slots = pair.image->node_count;
    scan.obligation = {20, ResidentObligationKind::PatternScan, ResidentObligationScope::of(Scope::PatternScan)};
    r.input = scan;
  }
  r.execution = {5, 6};
  execution::ResidentVariablePathSegment segment;
  segment.direction = ResidentDirection::Outgoing;
  segment.minimum_hops = 1;
  segment.maximum_hops = 2;
  segment.obligation = {21, ResidentObligationKind::PatternTraversal,
                        ResidentObligationScope::of(Scope::PatternLeaf, 0)};
  r.segments = {segment};
  r.final_obligation = {22, ResidentObligationKind::PatternFilter, ResidentObligationScope::of(Scope::PatternFinal)};
  r.maximum_frontier_paths = 1 << 10;
  r.maximum_output_rows = 1 << 10;
  return outcome(run_device_variable_path(pair.device, *pair.image, r, {}));
}

// `MATCH (n:1) SET n.p = 1` (or REMOVE n.p) as the backend runs it: the
// node selection, then the typed program over its rows.
execution::ResidentNodePipelineRequest typed_write_of(const Pair& pair, bool remove) {
  using execution::node_mutation::ResidentMutationOperation;
  execution::node_mutation::ResidentMutationProgram m;
  m.execution = {3, 4};
  m.property_names = {"p"};
  m.property_tokens = {types::PropertyId{5}};
  execution::node_mutation::ResidentMutationCommand c;
  c.operation.target = execution::ResidentEntityBinding::of_node(execution::ResidentNodeBinding::start());
  if (remove) {
    c.operation.kind = ResidentMutationOperation::Kind::RemoveProperty;
  } else {
    m.values.push_back(
        execution::node_mutation::ResidentMutationValueInstruction::of_constant(types::ScalarValue::integer(1)));
    c.value_count = 1;
  }
  m.commands.push_back(c);
  execution::node_mutation::number_mutation_obligations(m);
  m.max_intents = pair.image->node_count;
  execution::ResidentNodePipelineRequest r;
  r.project = pair.project;
  r.labels = {types::LabelId{1}};
  r.layers = types::LayerMask{7};
  r.max_output_rows = pair.image->node_count;
  r.mutation = std::move(m);
  return r;
}

types::Result<void> typed_write(const Pair& p, bool remove) {
  const auto reference = p.reference->resident(p.project);
  if (!reference) return types::fail(ErrorCode::Internal, "no reference image");
  return outcome(
      execute_metal_node_mutation(p.device, governor(), *p.image, *reference, typed_write_of(p, remove), {}));
}

// `MATCH (n:1) DETACH DELETE n`: its claims walk the relationships.
types::Result<void> detach_delete(const Pair& p) {
  using Scope = execution::ResidentObligationScope;
  const auto reference = p.reference->resident(p.project);
  if (!reference) return types::fail(ErrorCode::Internal, "no reference image");
  execution::ResidentDeleteRequest q;
  q.project = p.project;
  q.expected_bookmark = reference->bookmark;
  q.expected_graph_revision = reference->graph_revision;
  q.expected_layout_version = reference->layout_version;
  q.execution = {3, 4};
  q.selection.project = p.project;
  q.selection.layers = types::LayerMask{7};
  q.selection.labels = {types::LabelId{1}};
  q.selection.max_output_rows = p.image->node_count;
  q.selection_obligation = {1, ResidentObligationKind::MutationSelect, Scope::of(Scope::Kind::Selection)};
  q.read_dependency_obligation = {2, ResidentObligationKind::MutationReadSet, Scope::of(Scope::Kind::Selection)};
  const auto command = Scope::of(Scope::Kind::MutationCommand, 0);
  q.commands.push_back({execution::ResidentEntityBinding::of_node(execution::ResidentNodeBinding::start()),
                        {},
                        true,
                        {3, ResidentObligationKind::MutationRhs, command},
                        {4, ResidentObligationKind::MutationEffect, command}});
  q.maximum_delete_intents = 1000;
  q.maximum_read_dependencies = 1000;
  q.seal();
  return outcome(execute_metal_delete(p.device, governor(), *p.image, *reference, q, {}));
}

// The MERGEs over the image's nodes of label 1, for rows a = 1 and 2:
// `MERGE (n:1 {p: r.a})` (the device's lookup reads every node's flag,
// layer and label), `MERGE (n:1)` (a selection), and `MATCH (a:1 {p:
// r.a}), (b:1 {p: 2}) MERGE (a)-[:1]->(b)`, whose walk meets relationship
// 0 from node 0.
enum class MergeShape { NodeKey, Keyless, RelationshipPair };

types::Result<void> merge(const Pair& p, MergeShape shape) {
  using Command = execution::ResidentRowBoundRelationshipCommand;
  const auto reference = p.reference->resident(p.project);
  if (!reference) return types::fail(ErrorCode::Internal, "no reference image");
  execution::ResidentMergeRequest q;
  q.project = p.project;
  q.expected_bookmark = reference->bookmark;
  q.expected_graph_revision = reference->graph_revision;
  q.expected_layout_version = reference->layout_version;
  q.input_keys = {"a"};
  for (const std::int64_t a : {1, 2}) {
    q.inputs.add(0, types::ScalarValue::integer(a));
    q.inputs.end_row();
  }
  q.property_names = {"p"};
  q.property_ids = {types::PropertyId{6}};
  q.label_names = {"L"};
  q.label_ids = {types::LabelId{1}};
  q.relationship_type_names = {"T"};
  q.relationship_type_ids = {types::RelationshipTypeId{1}};
  Command n;
  n.kind = Command::Kind::MergeNode;
  n.labels = {0};
  if (shape == MergeShape::NodeKey) n.keys = {{execution::ResidentRowCreateValueInput::of_input(0), 0}};
  q.commands = {n};
  if (shape == MergeShape::RelationshipPair) {
    Command a = n, b = n, k;
    a.kind = b.kind = Command::Kind::NodeMatch;
    a.keys = {{execution::ResidentRowCreateValueInput::of_input(0), 0}};
    b.keys = {{execution::ResidentRowCreateValueInput::of_literal(types::ScalarValue::integer(2)), 0}};
    b.slot = 1;
    k.kind = Command::Kind::MergeRelationship;
    k.start = 0;
    k.end = 1;
    k.slot = 2;
    q.commands = {a, b, k};
  }
  execution::merge_test::frame(q);
  q.read_layers = 7;
  if (!q.seal()) return types::fail(ErrorCode::Internal, "unsealed MERGE");
  return outcome(execute_metal_merge(p.device, governor(), *p.image, *reference, q, {}));
}

const std::vector<std::pair<std::string, Run>>& runs() {
  static const std::vector<std::pair<std::string, Run>> table = {
      {"predicate scan",
       [](const Pair& p) {
         return outcome(run_device_pattern_predicate(p.device, *p.image, predicate_of(p, {}, std::nullopt), {}));
       }},
      // A typed leaf over every node decides its relationships in a pass.
      {"typed predicate scan",
       [](const Pair& p) {
         return outcome(run_device_pattern_predicate(
             p.device, *p.image,
             predicate_of(p, {ResidentPatternTypeFilter::Kind::Listed, {types::RelationshipTypeId{1}}}, std::nullopt),
             {}));
       }},
      {"predicate rows",
       [](const Pair& p) {
         return outcome(run_device_pattern_predicate(p.device, *p.image,
                                                     predicate_of(p, {}, std::vector<std::uint32_t>{0, 1, 2}), {}));
       }},
      {"pairs one hop",
       [](const Pair& p) {
         return outcome(run_device_pattern_pairs(p.device, *p.image, pairs_of(p, ResidentPatternLength::OneHop), {}));
       }},
      {"pairs two hops",
       [](const Pair& p) {
         return outcome(run_device_pattern_pairs(p.device, *p.image, pairs_of(p, ResidentPatternLength::ExactTwo), {}));
       }},
      {"pairs one or more hops",
       [](const Pair& p) {
         return outcome(
             run_device_pattern_pairs(p.device, *p.image, pairs_of(p, ResidentPatternLength::VariableLength), {}));
       }},
      {"count", [](const Pair& p) { return outcome(run_device_pattern_count(p.device, *p.image, count_of(p), {})); }},
      {"path-node count",
       [](const Pair& p) {
         const std::vector<std::uint8_t> counted(p.image->node_count, 1);
         return outcome(
             run_device_outgoing_label_counts(p.device, *p.image, counted, types::LabelId{1}, 7, {3, 4}, {}));
       }},
      // The shared node selection, as a MATCH scan decodes it.
      {"node selection",
       [](const Pair& p) -> types::Result<void> {
         auto pipelines = shaders::metal_graph_operator_pipelines(p.device);
         if (!pipelines) return std::unexpected(tensor::tensor_error(pipelines.error()));
         DeviceWork work(p.device);
         const std::vector<types::LabelId> labels{types::LabelId{1}};
         const NodeSelectionView view = QV_TRY(node_selection_columns(work, *p.image, labels, {7}));
         const mtl::Rc<mtl::Buffer> mask = QV_TRY(node_selection_mask(work, *pipelines, *p.image, labels, {7}));
         QV_CHECK(work.run());
         const auto* bytes = static_cast<const std::uint8_t*>(mask->contents());
         return outcome(decode_node_selection_mask(view.columns, {bytes, p.image->node_count}));
       }},
      // A caller that reads no relationship asks for the node part only.
      {"node-only selection",
       [](const Pair& p) -> types::Result<void> {
         auto pipelines = shaders::metal_graph_operator_pipelines(p.device);
         if (!pipelines) return std::unexpected(tensor::tensor_error(pipelines.error()));
         DeviceWork work(p.device);
         const std::vector<types::LabelId> labels{types::LabelId{1}};
         const NodeSelectionView view = QV_TRY(node_selection_columns(work, *p.image, labels, {7}));
         const mtl::Rc<mtl::Buffer> mask =
             QV_TRY(node_selection_mask_between(work, *pipelines, *p.image, labels, {7}, 0, p.image->node_count, true));
         QV_CHECK(work.run());
         const auto* bytes = static_cast<const std::uint8_t*>(mask->contents());
         return outcome(decode_node_selection_mask(view.columns, {bytes, p.image->node_count}));
       }},
      // A temporal scan reads node properties only: the node part too.
      {"temporal scan",
       [](const Pair& p) -> types::Result<void> {
         using VT = execution::ResidentTemporalArithmeticValueType;
         std::vector<execution::ResidentTemporalArithmeticScan> scans(1);
         scans[0].labels.push_back(types::LabelId{1});
         const auto slots = static_cast<std::uint32_t>(p.image->node_count);
         const auto request = QV_TRY(execution::ResidentTemporalArithmeticRequest::build(
             {}, {1, 2}, types::LayerMask{7}, std::move(scans),
             {execution::temporal_arithmetic_source::DurationProperty{0, types::PropertyId{99}}},
             {{execution::ResidentTemporalArithmeticOperation::Add, execution::temporal_arithmetic_operand::Register{0},
               execution::temporal_arithmetic_operand::Register{0}, VT::Duration}},
             {{1, VT::Duration}}, {slots, 1 << 20, 2, 1}, 10));
         return outcome(device_temporal_arithmetic(p.device, p.image.get(), request, {}));
       }},
      // A node pipeline without hops, its start predicate folded into the
      // selection's mask (no value passes it: the damage mark must stay).
      {"node pipeline",
       [](const Pair& p) {
         execution::ResidentNodePipelineRequest q;
         q.project = p.project;
         q.labels = {types::LabelId{1}};
         q.layers = types::LayerMask{7};
         q.max_output_rows = p.image->node_count;
         q.predicates.push_back(
             {execution::ResidentNodeBinding::start(), types::PropertyId{5}, execution::CompareOp::Eq, 1});
         return outcome(device_node_pipeline(p.device, *p.image, q, {}));
       }},
      // A one-hop node pipeline: the hop keeps a candidate by its
      // relationship's flag and layer and its end's selection.
      {"node pipeline hop",
       [](const Pair& p) {
         execution::ResidentNodePipelineRequest q;
         q.project = p.project;
         q.labels = {types::LabelId{1}};
         q.layers = types::LayerMask{7};
         q.max_output_rows = 16;
         q.expansion = execution::ResidentExpansion{};
         q.expansion->end_labels = {types::LabelId{1}};
         return outcome(device_node_pipeline(p.device, *p.image, q, {}));
       }},
      // Variable-length paths from explicit rows (their flags read by the
      // start pass) and from every visible node.
      {"variable path rows",
       [](const Pair& p) {
         return variable_path(p, std::vector<std::uint32_t>{0, 1, 2});
       }},
      {"variable path scan", [](const Pair& p) { return variable_path(p, std::nullopt); }},
      // The basic operators' label scan.
      {"node scan",
       [](const Pair& p) {
         return outcome(device_scan_nodes(p.device, *p.image, types::LabelId{1}, types::LayerMask{7}, {}));
       }},
      // A typed write over a node selection reads the node columns alone.
      {"typed SET", [](const Pair& p) { return typed_write(p, false); }},
      {"typed REMOVE", [](const Pair& p) { return typed_write(p, true); }},
      {"DETACH DELETE", detach_delete},
      {"node key MERGE", [](const Pair& p) { return merge(p, MergeShape::NodeKey); }},
      {"keyless MERGE", [](const Pair& p) { return merge(p, MergeShape::Keyless); }},
      {"relationship pair MERGE", [](const Pair& p) { return merge(p, MergeShape::RelationshipPair); }},
  };
  return table;
}

// The runs that prove the nodes' part of the image alone.
bool nodes_only(const std::string& what) {
  return what == "node-only selection" || what == "temporal scan" || what == "node pipeline" || what == "node scan" ||
         what == "typed SET" || what == "typed REMOVE" || what == "node key MERGE" || what == "keyless MERGE";
}

// Damage to the first byte of one of the image's byte columns, the check
// of the proof that names it, and whether every run reads it (a label is
// read by the selections only).
struct Damage {
  std::string what;
  std::function<OptTensor(const GpuResident&)> column;
  std::uint8_t value;
  std::uint64_t check;
  bool label;
};

const std::vector<Damage>& damages() {
  static const std::vector<Damage> table = {
      {"node flag of 2", [](const GpuResident& i) -> OptTensor { return i.node_active; }, 2, 7, false},
      {"node flag of 255", [](const GpuResident& i) -> OptTensor { return i.node_active; }, 255, 7, false},
      {"node layer of 3", [](const GpuResident& i) -> OptTensor { return i.node_layers; }, 3, 8, false},
      {"relationship flag of 2", [](const GpuResident& i) -> OptTensor { return i.edge_active; }, 2, 9, false},
      {"relationship layer of 7", [](const GpuResident& i) -> OptTensor { return i.edge_layers; }, 7, 10, false},
      {"label byte of 2", [](const GpuResident& i) -> OptTensor { return i.label_bitmaps.at(types::LabelId{1}); }, 2,
       35, true},
  };
  return table;
}

void damage(const Pair& pair, const Damage& d) {
  DeviceWork work(pair.device);
  const auto bound = work.column(d.column(*pair.image), tensor::DType::U8);
  ASSERT_TRUE(bound && bound->count >= 1);
  const_cast<std::uint8_t*>(bound->data<std::uint8_t>())[0] = d.value;
}

// Every run answers over the undamaged image.
TEST(PatternImageChecks, AnswerOverTheUndamagedImage) {
  const Pair pair = path_pair();
  for (const auto& [what, run] : runs()) {
    const auto r = run(pair);
    EXPECT_TRUE(r) << what << ": " << r.error().message();
  }
  EXPECT_EQ(pair.image->node_checks.proofs(), 1u);
  EXPECT_EQ(pair.image->nullable_checks.proofs(), 1u);
}

// Damage before the first run: the proof fails every run with the error a
// nullable relation run gives, naming the damaged column's check, and the
// verdict is the generation's.
TEST(PatternImageChecks, FailEveryRunOverADamagedGeneration) {
  for (const auto& d : damages()) {
    for (const auto& [what, run] : runs()) {
      SCOPED_TRACE(d.what + ", " + what);
      const Pair pair = path_pair();
      damage(pair, d);
      const bool relationship = d.check == 9 || d.check == 10;
      if (relationship && nodes_only(what)) {
        // The selection proves the node part alone; a later pattern run
        // proves only the rest, and fails there.
        const auto selected = run(pair);
        EXPECT_TRUE(selected) << selected.error().message();
        EXPECT_EQ(pair.image->node_checks.proofs(), 1u);
        EXPECT_EQ(pair.image->nullable_checks.proofs(), 0u);
        const auto pattern = runs().front().second(pair);
        ASSERT_FALSE(pattern);
        EXPECT_EQ(pattern.error().message().rfind(
                      "Metal nullable relation packet failed check " + std::to_string(d.check) + ":", 0),
                  0u)
            << pattern.error().message();
        EXPECT_EQ(pair.image->node_checks.proofs(), 1u);
        EXPECT_EQ(pair.image->nullable_checks.proofs(), 1u);
        continue;
      }
      const auto failed = run(pair);
      if (failed) {
        ADD_FAILURE() << "answered";
        continue;
      }
      EXPECT_EQ(failed.error().code(), ErrorCode::CorruptStorage);
      EXPECT_EQ(failed.error().message().rfind(
                    "Metal nullable relation packet failed check " + std::to_string(d.check) + ":", 0),
                0u)
          << failed.error().message();
      const auto again = run(pair);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error(), failed.error());
      // Node damage fails the node part, so the rest is never proved.
      EXPECT_EQ(pair.image->node_checks.proofs(), 1u);
      EXPECT_EQ(pair.image->nullable_checks.proofs(), relationship ? 1u : 0u);
    }
  }
}

// Damage after the proof (outside the model: a published generation is
// never written) still never answers: the kernels read the byte as the
// image's rules give it and the run fails as corrupt storage.
TEST(PatternImageChecks, KernelsRefuseADamagedByteTheyMeet) {
  for (const auto& d : damages()) {
    for (const auto& [what, run] : runs()) {
      // A label is read by the selections only; a relationship not by the
      // node selection.
      const bool selects = what == "count" || what == "path-node count" || what == "node selection" ||
                           what == "DETACH DELETE" || what == "relationship pair MERGE" || nodes_only(what);
      if (d.label && !selects) continue;
      if ((d.check == 9 || d.check == 10) && (what == "node selection" || nodes_only(what))) continue;
      // A DELETE removes a node's relationships in every layer: it never
      // reads their layers.
      if (d.check == 10 && what == "DETACH DELETE") continue;
      SCOPED_TRACE(d.what + ", " + what);
      const Pair pair = path_pair();
      ASSERT_TRUE(prove_metal_image_generation(pair.device, *pair.image));
      damage(pair, d);
      const auto failed = run(pair);
      if (failed) {
        ADD_FAILURE() << "answered";
        continue;
      }
      EXPECT_EQ(failed.error().code(), ErrorCode::CorruptStorage) << failed.error().message();
      // The kernel marked the damage; the host's own walk of the columns
      // did not have to find it.
      EXPECT_EQ(failed.error().message().find("unmarked"), std::string::npos) << failed.error().message();
    }
  }
}

}  // namespace
}  // namespace qv::gpu::pattern_checks_test

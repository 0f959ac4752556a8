// OPTIONAL MATCH chains on the Metal backend against the CPU backend on one
// project of 1M nodes (three in four labelled 1, one in ten without an
// integer key) and 4M relationships of four types: one optional hop out
// from every node with its relationship, a typed incoming hop to labelled
// nodes (most rows null-extended), one undirected hop, and one hop
// returning the key of both ends; and filters reading the integer key: of
// an optional hop's candidates (one test, and two comparing both ends of an
// undirected hop) and of the rows after a hop; and filters comparing a
// text name (nine nodes in ten, 1000 texts): with a text, of two ends, and
// of the rows after a hop; and an endpoint test of an undirected hop; and
// chains from the few starts a key or a text keeps, each through the
// backend interface.
// Argument 0 runs the device, 1 the CPU backend; 2 (a hop out and an
// undirected one) the device over the image with 16,384 rows of each
// direction replaced through the overlays by their true lists
// (bench::SpreadRowsReplaced). Chains of two hops (one OPTIONAL group):
// out and out returning keys, typed in then out returning entities, and
// typed undirected to a labelled end returning keys; their second hop is
// sized by the image's walk bound, as the compiler sizes it.

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bench_backends.h"
#include "replaced_rows.h"
#include "bench_graph.h"
#include "execution/backend/resident_nullable_relation.h"
#include "execution/backend/resident_nullable_walks.h"
#include "execution/cpu/cpu_backend.h"
#include "execution/backend/resident_reference.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/metal/basic_operators.h"
#include "gpu/metal/device_work.h"
#include "gpu/metal/metal_backend.h"
#include "gpu/metal/nullable_relation.h"

namespace {

using namespace qv;
namespace nr = execution::nr;
using execution::ResidentDirection;
using execution::ResidentNullableNodeDomain;
using execution::ResidentNullableRelationRequest;
using execution::ResidentNullableRelationshipDomain;
using Kind = execution::ResidentNullableRelationBindingKind;
using Mode = execution::ResidentNullableRelationMatchMode;
using Src = execution::ResidentNullableRelationOutputSource;

constexpr std::uint64_t kNodes = 1'000'000;
constexpr std::uint64_t kEdges = 4'000'000;
constexpr types::PropertyId kKey{1};
constexpr types::PropertyId kName{2};

types::Rc<graph::GraphSnapshot> graph_of(std::uint64_t nodes, std::uint64_t edges) {
  auto g = types::Rc<graph::GraphSnapshot>::make();
  std::uint64_t x = 88172645463325252ULL;
  auto next = [&] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  for (std::uint64_t r = 0; r < nodes; ++r) {
    g->node_ids.push_back(graph::NodeId{r + 1});
    g->node_layers.push_back(types::Layer::OBSERVED);
    g->node_revisions.push_back(1);
    g->node_live.push_back(1);
    std::vector<types::LabelId> labels;
    if (r % 4 != 0) labels.push_back(types::LabelId{1});
    (void)g->node_labels.push(labels);
    std::vector<graph::PropertyPair> props;
    if (r % 10 != 3) props.push_back({kKey, types::ScalarValue::integer(static_cast<std::int64_t>(next() % 50))});
    if (r % 10 != 5) props.push_back({kName, types::ScalarValue::string("n" + std::to_string(next() % 1000))});
    (void)g->node_properties.push_row(props);
  }
  bench::add_random_relationships(*g, nodes, edges, next);
  g->revision = 1;
  return g;
}

// Built once; both backends admit the same image.
bench::BackendPair& backends() {
  static bench::BackendPair* b = [] {
    auto* out = new bench::BackendPair();
    bench::admit_both(*out, graph_of(kNodes, kEdges));
    return out;
  }();
  return *b;
}

nr::Expand hop(ResidentDirection d, std::uint16_t source, std::uint16_t rel, std::uint16_t target,
               std::vector<std::uint64_t> types = {}, std::vector<types::LabelId> target_labels = {}) {
  nr::Expand e;
  e.mode = Mode::Optional;
  e.uniqueness_group = 1;
  e.source = source;
  e.relationship = rel;
  e.target = {execution::ResidentNullableRelationTarget::Kind::Introduce, target};
  e.direction = d;
  if (!types.empty()) {
    std::vector<types::RelationshipTypeId> ids;
    for (auto t : types) ids.push_back(types::RelationshipTypeId{t});
    e.relationship_types = ResidentNullableRelationshipDomain::known(std::move(ids));
  }
  if (!target_labels.empty()) e.target_labels = ResidentNullableNodeDomain::known(std::move(target_labels));
  return e;
}

// The second hop of one pattern, from slot 2 over a relationship that
// differs from the first's (slot 1).
nr::Expand second(ResidentDirection d, std::vector<std::uint64_t> types = {},
                  std::vector<types::LabelId> target_labels = {}) {
  nr::Expand e = hop(d, 2, 3, 4, std::move(types), std::move(target_labels));
  e.different_from = {1};
  return e;
}

Src entity(std::uint16_t slot, Kind kind) {
  Src s;
  s.variant = Src::Variant::Entity;
  s.slot = slot;
  s.stored_kind = kind;
  return s;
}

// MATCH (a) OPTIONAL MATCH <hops> RETURN a, every relationship and node
// (or with `keys`, a.k and each node's k).
using Pred = execution::ResidentNullableRelationPredicate;
using Value = execution::ResidentNullableRelationPredicateValue;
using Placement = execution::ResidentNullableRelationFilterPlacement;
Value key_of(std::uint16_t slot) { return Value::of_property(Value::Variant::IntegerProperty, slot, Kind::Node, kKey); }
Value name_of(std::uint16_t slot) {
  return Value::of_property(Value::Variant::StringProperty, slot, Kind::Node, kName);
}
Value text(std::string_view v) { return Value::of_string(types::SharedText::copy_of(v)); }
Pred texts(Value l, execution::CompareOp op, Value r) {
  return Pred::compare(Pred::Variant::CompareString, std::move(l), op, std::move(r));
}

ResidentNullableRelationRequest request(std::vector<nr::Expand> hops, bool keys = false,
                                        std::vector<execution::ResidentNullableRelationFilterStage> filters = {},
                                        bool one_pattern = false) {
  const auto image = backends().cpu->resident(backends().project);
  execution::ResidentNullableRelationProgram p;
  p.layers = 7;
  p.stages.push_back(nr::NodeScan{Mode::Mandatory, 0, {}});
  nr::FinalProject fp;
  const auto key = [](std::uint16_t slot) {
    Src s = entity(slot, Kind::Node);
    s.variant = Src::Variant::IntegerProperty;
    s.property = kKey;
    return s;
  };
  fp.bindings.push_back({"a", keys ? key(0) : entity(0, Kind::Node)});
  for (const auto& h : hops) {
    p.stages.push_back(h);
    if (!keys) fp.bindings.push_back({"r", entity(*h.relationship, Kind::Relationship)});
    fp.bindings.push_back({"b", keys ? key(h.target.slot) : entity(h.target.slot, Kind::Node)});
  }
  p.stages.push_back(fp);
  execution::ResidentNullableRelationPredicateProgram predicates;
  predicates.filters = std::move(filters);
  // One OPTIONAL MATCH of several hops matches whole or not at all.
  if (one_pattern) predicates.optional_groups.push_back({1, static_cast<std::uint16_t>(hops.size())});
  const types::CancellationToken cancel;
  const auto [nodes, edges] = *image->visible_row_counts(7, cancel);
  const auto walks = execution::resident_nullable_walk_bounds(*image, p, cancel);
  if (!walks) std::abort();
  auto capacities = execution::ResidentNullableRelationCapacities::derive(p, image->node_count, image->edge_count,
                                                                          nodes, edges, UINT32_MAX - 1, *walks);
  if (!capacities) std::abort();
  execution::ResidentNullableRelationGeneration generation{
      backends().project, image->bookmark, image->graph_revision, image->layout_version, {}};
  auto r = ResidentNullableRelationRequest::build_with_predicates(generation, {1, 1}, std::move(p),
                                                                  std::move(predicates), *capacities, 1);
  if (!r) std::abort();
  return std::move(*r);
}

void run(benchmark::State& state, const ResidentNullableRelationRequest& r) {
  const execution::ExecutionBackend& backend =
      state.range(0) != 1 ? *backends().metal : static_cast<const execution::ExecutionBackend&>(*backends().cpu);
  static std::shared_ptr<const gpu::GpuResident> replaced;
  std::optional<bench::SpreadRowsReplaced> over;
  if (state.range(0) == 2) over.emplace(*backends().metal, backends().project, replaced);
  const types::CancellationToken cancel;
  std::uint64_t rows = 0;
  for (auto _ : state) {
    auto out = backend.execute_nullable_relation(r, cancel);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    rows = out->row_count;
    benchmark::DoNotOptimize(out);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

// MATCH (a) OPTIONAL MATCH (a)-[r]->(b) RETURN a, r, b
void BM_OptionalHopOut(benchmark::State& state) {
  static const auto r = request({hop(ResidentDirection::Outgoing, 0, 1, 2)});
  run(state, r);
}
// MATCH (a) OPTIONAL MATCH (a)<-[r:T1]-(b:L1) RETURN a, r, b
void BM_OptionalTypedIn(benchmark::State& state) {
  static const auto r = request({hop(ResidentDirection::Incoming, 0, 1, 2, {1}, {types::LabelId{1}})});
  run(state, r);
}
// MATCH (a) OPTIONAL MATCH (a)-[r]-(b) RETURN a, r, b
void BM_OptionalUndirected(benchmark::State& state) {
  static const auto r = request({hop(ResidentDirection::Undirected, 0, 1, 2)});
  run(state, r);
}
// MATCH (a) OPTIONAL MATCH (a)-[r]->(b) RETURN a.k, b.k
void BM_OptionalIntegerKeys(benchmark::State& state) {
  static const auto r = request({hop(ResidentDirection::Outgoing, 0, 1, 2)}, true);
  run(state, r);
}

// MATCH (a) OPTIONAL MATCH (a)-[r]->(b)-[s]->(c) RETURN a.k, b.k, c.k
void BM_OptionalTwoHopsOut(benchmark::State& state) {
  static const auto r =
      request({hop(ResidentDirection::Outgoing, 0, 1, 2), second(ResidentDirection::Outgoing)}, true, {}, true);
  run(state, r);
}

// MATCH (a) OPTIONAL MATCH (a)<-[r:T1]-(b)-[s:T2]->(c) RETURN a, r, b, s, c
void BM_OptionalTwoHopsTyped(benchmark::State& state) {
  static const auto r = request(
      {hop(ResidentDirection::Incoming, 0, 1, 2, {1}), second(ResidentDirection::Outgoing, {2})}, false, {}, true);
  run(state, r);
}
// MATCH (a) OPTIONAL MATCH (a)-[r:T1]-(b)-[s:T2]-(c:L1) RETURN a.k, b.k, c.k
void BM_OptionalTwoHopsUndirected(benchmark::State& state) {
  static const auto r = request({hop(ResidentDirection::Undirected, 0, 1, 2, {1}),
                                 second(ResidentDirection::Undirected, {2}, {types::LabelId{1}})},
                                true, {}, true);
  run(state, r);
}

// Chains from few starts, kept by a filter after the scan: each stage's
// rows reach few relationships of the 4M.
// MATCH (a) WHERE a.k = 7 OPTIONAL MATCH (a)<-[r:T1]-(b)-[s:T2]->(c) RETURN a, r, b, s, c
void BM_OptionalTwoHopsFromKey(benchmark::State& state) {
  static const auto r = request(
      {hop(ResidentDirection::Incoming, 0, 1, 2, {1}), second(ResidentDirection::Outgoing, {2})}, false,
      {{{Placement::Variant::RelationAfter, 0},
        Pred::compare(Pred::Variant::CompareInteger, key_of(0), execution::CompareOp::Eq, Value::of_integer(7))}},
      true);
  run(state, r);
}
// MATCH (a) WHERE a.name = 'n17' OPTIONAL MATCH (a)-[r]-(b) RETURN a, r, b
void BM_OptionalUndirectedFromName(benchmark::State& state) {
  static const auto r =
      request({hop(ResidentDirection::Undirected, 0, 1, 2)}, false,
              {{{Placement::Variant::RelationAfter, 0}, texts(name_of(0), execution::CompareOp::Eq, text("n17"))}});
  run(state, r);
}

// What sizing a chain adds to the first compile over an image: the walk
// bound of the two-hop shapes above over the host's image (0 out and out,
// 1 typed in then out, 2 typed undirected).
void BM_NullableWalkBounds(benchmark::State& state) {
  const auto image = backends().cpu->resident(backends().project);
  execution::ResidentNullableRelationProgram p;
  p.layers = 7;
  p.stages.push_back(nr::NodeScan{Mode::Mandatory, 0, {}});
  const auto shape = state.range(0);
  if (shape == 0)
    p.stages.insert(p.stages.end(), {hop(ResidentDirection::Outgoing, 0, 1, 2), second(ResidentDirection::Outgoing)});
  if (shape == 1)
    p.stages.insert(p.stages.end(),
                    {hop(ResidentDirection::Incoming, 0, 1, 2, {1}), second(ResidentDirection::Outgoing, {2})});
  if (shape == 2)
    p.stages.insert(p.stages.end(),
                    {hop(ResidentDirection::Undirected, 0, 1, 2, {1}), second(ResidentDirection::Undirected, {2})});
  const types::CancellationToken cancel;
  for (auto _ : state) {
    auto walks = execution::counted_nullable_walk_bounds(*image, p, cancel);
    if (!walks) {
      state.SkipWithError(walks.error().message().c_str());
      return;
    }
    state.counters["walks"] = static_cast<double>((*walks)[2]);
    benchmark::DoNotOptimize(walks);
  }
}

// MATCH (a) OPTIONAL MATCH (a)-[r]->(b) WHERE b.k > 25 RETURN a, r, b
void BM_OptionalCandidateKey(benchmark::State& state) {
  static const auto r = request({hop(ResidentDirection::Outgoing, 0, 1, 2)}, false,
                                {{{Placement::Variant::OptionalCandidates, 1},
                                  Pred::compare(Pred::Variant::CompareInteger, key_of(2), execution::CompareOp::Greater,
                                                Value::of_integer(25))}});
  run(state, r);
}
// MATCH (a) OPTIONAL MATCH (a)-[r]-(b) WHERE b.k IS NOT NULL AND b.k >= a.k RETURN a, r, b
void BM_OptionalCandidateBothEnds(benchmark::State& state) {
  static const auto r = request(
      {hop(ResidentDirection::Undirected, 0, 1, 2)}, false,
      {{{Placement::Variant::OptionalCandidates, 1}, Pred::is_null(key_of(2), true)},
       {{Placement::Variant::OptionalCandidates, 1},
        Pred::compare(Pred::Variant::CompareInteger, key_of(2), execution::CompareOp::GreaterOrEqual, key_of(0))}});
  run(state, r);
}
// MATCH (a) OPTIONAL MATCH (a)-[r]->(b) WITH ... WHERE b.k < 10 OR b IS NULL: a row filter after the hop
void BM_OptionalRowsByKey(benchmark::State& state) {
  static const auto r = request({hop(ResidentDirection::Outgoing, 0, 1, 2)}, false,
                                {{{Placement::Variant::RelationAfter, 1},
                                  Pred::or_(Pred::compare(Pred::Variant::CompareInteger, key_of(2),
                                                          execution::CompareOp::Less, Value::of_integer(10)),
                                            Pred::is_null(Value::of_binding(2, Kind::Node), false))}});
  run(state, r);
}

// MATCH (a) OPTIONAL MATCH (a)-[r]->(b) WHERE b.name = 'n17' RETURN a, r, b
void BM_OptionalCandidateText(benchmark::State& state) {
  static const auto r = request(
      {hop(ResidentDirection::Outgoing, 0, 1, 2)}, false,
      {{{Placement::Variant::OptionalCandidates, 1}, texts(name_of(2), execution::CompareOp::Eq, text("n17"))}});
  run(state, r);
}
// MATCH (a) OPTIONAL MATCH (a)-[r]-(b) WHERE b.name >= a.name RETURN a, r, b
void BM_OptionalCandidateTextBothEnds(benchmark::State& state) {
  static const auto r = request({hop(ResidentDirection::Undirected, 0, 1, 2)}, false,
                                {{{Placement::Variant::OptionalCandidates, 1},
                                  texts(name_of(2), execution::CompareOp::GreaterOrEqual, name_of(0))}});
  run(state, r);
}
// MATCH (a) OPTIONAL MATCH (a)-[r]->(b) WITH ... WHERE 'n5' > b.name OR b IS NULL: a row filter after the hop
void BM_OptionalRowsByText(benchmark::State& state) {
  static const auto r = request({hop(ResidentDirection::Outgoing, 0, 1, 2)}, false,
                                {{{Placement::Variant::RelationAfter, 1},
                                  Pred::or_(texts(text("n5"), execution::CompareOp::Greater, name_of(2)),
                                            Pred::is_null(Value::of_binding(2, Kind::Node), false))}});
  run(state, r);
}

// MATCH (a) OPTIONAL MATCH (a)-[r]-(b) WHERE startNode(r) = a RETURN a, r, b
void BM_OptionalCandidateSourceEnd(benchmark::State& state) {
  static const auto r =
      request({hop(ResidentDirection::Undirected, 0, 1, 2)}, false,
              {{{Placement::Variant::OptionalCandidates, 1},
                Pred::relationship_endpoint(1, 0, execution::ResidentNullableRelationshipEndpoint::Source)}});
  run(state, r);
}

// Runs one optional hop out's checks, `check` of them, over the image.
template <class Check>
void run_nullable_checks(benchmark::State& state, Check check) {
  const auto& metal = static_cast<const gpu::MetalBackend&>(*backends().metal);
  const auto image = gpu::current_device_image(metal, backends().project);
  auto set = gpu::shaders::metal_pattern_pipelines(metal.device());
  if (!image || !set) std::abort();
  constexpr std::uint64_t kBase = gpu::kNullableProgramHeaderWords + 3 * gpu::kNullableStageWords;
  std::vector<std::uint64_t> program{
      gpu::kNullableProgramMagic, gpu::kNullableProgramVersion, 3, kBase, 7, gpu::kNullableStageWords, kBase, 0};
  for (const std::array<std::uint64_t, gpu::kNullableStageWords>& d :
       {std::array<std::uint64_t, gpu::kNullableStageWords>{1, 2, 3, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, kBase, 0},
        {2, 3, 5, 2, 4, 0, 3, 0, 1, 0, 0, 0, 0, 0, kBase, 0},
        {4, 5, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kBase, 0}})
    program.insert(program.end(), d.begin(), d.end());
  for (auto _ : state) {
    gpu::DeviceWork work(metal.device());
    auto walk = gpu::bind_walk_columns(work, *image);
    auto sources = work.column(image->edge_sources, gpu::tensor::DType::U32);
    auto targets = work.column(image->edge_targets, gpu::tensor::DType::U32);
    auto packet = work.upload(std::as_bytes(std::span<const std::uint64_t>(program)));
    if (!walk || !sources || !targets || !packet) std::abort();
    const gpu::NullableCheckInputs in{
        *walk, *sources, *targets, {*packet, 0, program.size()}, image->node_count, image->edge_count, 7, 3, 1};
    auto checked = check(work, *set, in);
    if (!checked) {
      state.SkipWithError(checked.error().message().c_str());
      return;
    }
  }
}

// The checks every device run makes before its first stage, alone, over
// the same image and the program of one optional hop out: what proving the
// image and the program adds to each run above.
void BM_NullableChecks(benchmark::State& state) {
  run_nullable_checks(state, [](auto& work, const auto& set, const auto& in) {
    return gpu::validate_metal_nullable_inputs(work, set, in);
  });
}

// What a run after the generation's first still checks: the program
// packet against the layer mask and the walked directions.
void BM_NullableProgramChecks(benchmark::State& state) {
  run_nullable_checks(state, [](auto& work, const auto& set, const auto& in) {
    return gpu::validate_metal_nullable_program(work, set, in);
  });
}

// Each part of the image's proof alone (0 the nodes' part a node
// selection asks for, 1 the relationships' part, 2 both in one batch).
void BM_NullableImageChecks(benchmark::State& state) {
  const auto part = static_cast<gpu::ImageChecks>(state.range(0));
  run_nullable_checks(state, [part](auto& work, const auto& set, const auto& in) {
    return gpu::validate_metal_nullable_image(work, set, in, part);
  });
}

// The relationships' part over the image with 16,384 rows of each direction
// replaced through the overlays (every generation a delta stages has such
// rows): the adjacency checks resolve every node's row through the trie.
void BM_NullableImageChecksReplaced(benchmark::State& state) {
  static std::shared_ptr<const gpu::GpuResident> replaced;
  const bench::SpreadRowsReplaced over(*backends().metal, backends().project, replaced);
  run_nullable_checks(state, [](auto& work, const auto& set, const auto& in) {
    return gpu::validate_metal_nullable_image(work, set, in, gpu::ImageChecks::Relationships);
  });
}

BENCHMARK(BM_NullableChecks)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NullableImageChecks)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NullableImageChecksReplaced)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NullableProgramChecks)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OptionalHopOut)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OptionalTypedIn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OptionalUndirected)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OptionalIntegerKeys)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OptionalTwoHopsOut)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OptionalTwoHopsTyped)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OptionalTwoHopsUndirected)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OptionalTwoHopsFromKey)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OptionalUndirectedFromName)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NullableWalkBounds)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OptionalCandidateKey)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OptionalCandidateBothEnds)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OptionalRowsByKey)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OptionalCandidateText)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OptionalCandidateTextBothEnds)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OptionalRowsByText)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OptionalCandidateSourceEnd)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

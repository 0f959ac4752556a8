// The relationship MERGE between bound nodes in batches of 5,000 rows over
// 1M labelled nodes joined by 4M relationships of one type (each node to
// the next 1, 7, 101 and 1,009 rows on), on the Metal backend against the
// CPU backend, through the backend interface, with the publication check
// the route runs on every answer. Shapes: 0, `MATCH (a:L {id: r.a}), (b:L
// {id: r.b}) MERGE (a)-[:T]->(b)` over pairs no relationship joins (every
// row creates); 1, the same over joined pairs (every row matches); 2, the
// same written right to left (`MERGE (a)<-[:T]-(b)`) over joined pairs;
// 3, `MERGE (a:L {id: r.a}) MERGE (b:L {id: r.b}) MERGE (a)-[:T]->(b)` over
// joined pairs; 4, the same over new nodes (every clause creates); 5, the
// MATCH form without a direction (`MERGE (a)-[:T]-(b)`) over pairs joined
// the other way round (both walks run); 6, the MATCH form with a key on
// the relationship (`MERGE (a)-[:T {w: 1}]->(b)`) over joined pairs whose
// relationships hold no w (every row reads them and creates); 7, one step
// of a path to a node of its own (`MATCH (a:L {id: r.a}) MERGE
// (a)-[:T]->(c:L {id: r.b})`) over joined pairs (every row meets its
// stored path); 8, the same over ids no node holds (every row creates the
// node and the relationship); 9, node clauses alone (`MATCH (a:L {id:
// r.a}) MERGE (b:L {id: r.b})`) over stored nodes.
// Argument 0 runs the device, 1 the CPU backend.
// BM_MergeRelationshipPairIndexed runs shapes 0, 1, 3 and 4 over the same
// graph with an equality index on (L, id), which the CPU reference probes.
// BM_MergeRelationshipPairIndexedText runs them with text keys: each node's
// id is the text `user<r>` (so keys share their first bytes, some their
// first eight), indexed likewise.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bench_backends.h"
#include "merge_runs.h"
#include "execution/backend/resident_merge.h"
#include "execution/backend/resident_reference.h"
#include "graph/index/index_key.h"

namespace {

using namespace qv;
using execution::ResidentMergeRequest;
using OKind = execution::ResidentObligationKind;
using Scope = execution::ResidentObligationScope;
using Command = execution::ResidentRowBoundRelationshipCommand;

constexpr std::uint64_t kNodes = 1'000'000;
constexpr std::uint64_t kBatch = 5'000;
constexpr std::uint64_t kSteps[] = {1, 7, 101, 1'009};
constexpr types::PropertyId kId{1};

// Node r's text key.
std::string text_of(std::uint64_t r) { return "user" + std::to_string(r); }

types::Rc<graph::GraphSnapshot> graph_of(std::uint64_t nodes, bool texts = false) {
  auto g = types::Rc<graph::GraphSnapshot>::make();
  for (std::uint64_t r = 0; r < nodes; ++r) {
    g->node_ids.push_back(graph::NodeId{r + 1});
    g->node_layers.push_back(types::Layer::OBSERVED);
    g->node_revisions.push_back(1);
    g->node_live.push_back(1);
    (void)g->node_labels.push(std::vector<types::LabelId>{types::LabelId{1}});
    (void)g->node_properties.push_row(
        std::vector<graph::PropertyPair>{{kId, texts ? types::ScalarValue::string(text_of(r))
                                                     : types::ScalarValue::integer(static_cast<std::int64_t>(r))}});
  }
  std::vector<graph::EdgeTriple> triples;
  for (std::uint64_t r = 0; r < nodes; ++r)
    for (const std::uint64_t step : kSteps) {
      const auto e = static_cast<std::uint32_t>(triples.size());
      const auto target = static_cast<std::uint32_t>((r + step) % nodes);
      g->edge_ids.push_back(graph::EdgeId{e + 1});
      g->edge_sources.push_back(static_cast<std::uint32_t>(r));
      g->edge_targets.push_back(target);
      g->edge_types.push_back(graph::StoreRelationshipTypeId(1));
      g->edge_layers.push_back(types::Layer::OBSERVED);
      g->edge_revisions.push_back(1);
      g->edge_live.push_back(1);
      (void)g->edge_properties.push_row({});
      triples.push_back(graph::EdgeTriple{static_cast<std::uint32_t>(r), target, e});
    }
  g->outgoing = *graph::Csr::build_from(nodes, triples, false);
  g->incoming = *graph::Csr::build_from(nodes, triples, true);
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

// The graph with an equality index on (L, id) as a capture holds it: one
// posting a node, ascending by key.
bench::BackendPair* indexed_of(bool texts) {
  auto* out = new bench::BackendPair();
  execution::ResidentProjectImage image = execution::ResidentProjectImage::graph_only(graph_of(kNodes, texts));
  image.indexes.indexes.push_back(bench::equality_index_of(kNodes, kId, texts, text_of));
  bench::admit_both(*out, image);
  return out;
}
bench::BackendPair& indexed_backends() {
  static bench::BackendPair* b = indexed_of(false);
  return *b;
}
bench::BackendPair& indexed_text_backends() {
  static bench::BackendPair* b = indexed_of(true);
  return *b;
}

ResidentMergeRequest request_with(const execution::ResidentReference& image, const types::ProjectId& project, int shape,
                                  bool texts) {
  ResidentMergeRequest q;
  q.project = project;
  q.expected_bookmark = image.bookmark;
  q.expected_graph_revision = image.graph_revision;
  q.expected_layout_version = image.layout_version;
  q.execution = {1, 2};
  q.input_keys = {"a", "b"};
  for (std::uint64_t i = 0; i < kBatch; ++i) {
    // Stored nodes a large odd stride apart, so the rows meet the graph
    // out of order; a joined pair is one of the node's steps, a new one
    // three rows on.
    const std::uint64_t a = shape == 4 ? kNodes + i : (i * 7'919 + 13) % kNodes;
    const std::uint64_t b =
        shape == 4 || shape == 8 ? kNodes + kBatch + i : (a + (shape == 0 ? 3 : kSteps[i % 4])) % kNodes;
    const bool reversed = shape == 2 || shape == 5;
    const auto key = [&](std::uint64_t r) {
      return texts ? types::ScalarValue::string(text_of(r)) : types::ScalarValue::integer(static_cast<std::int64_t>(r));
    };
    q.inputs.add(0, key(reversed ? b : a));
    q.inputs.add(1, key(reversed ? a : b));
    q.inputs.end_row();
  }
  q.property_names = {"id", "w"};
  q.property_ids = {kId, types::PropertyId{2}};
  q.label_names = {"L"};
  q.label_ids = {types::LabelId{1}};
  q.relationship_type_names = {"T"};
  q.relationship_type_ids = {types::RelationshipTypeId{1}};
  Command a, b, k;
  a.kind = b.kind = shape == 3 || shape == 4 ? Command::Kind::MergeNode : Command::Kind::NodeMatch;
  a.labels = b.labels = {0};
  a.keys.push_back({execution::ResidentRowCreateValueInput::of_input(0), 0});
  b.keys.push_back({execution::ResidentRowCreateValueInput::of_input(1), 0});
  a.slot = 0;
  b.slot = 1;
  k.kind = Command::Kind::MergeRelationship;
  k.start = 0;
  k.end = 1;
  k.walk = shape == 2 ? Command::Walk::Incoming : shape == 5 ? Command::Walk::Undirected : Command::Walk::Outgoing;
  k.slot = 2;
  if (shape == 6)
    k.keys.push_back({execution::ResidentRowCreateValueInput::of_literal(types::ScalarValue::integer(1)), 1});
  if (shape == 7 || shape == 8) {
    // The step's node is the path's own, created with the relationship.
    b.kind = Command::Kind::PathNode;
    k.continues = true;
  }
  if (shape == 9) b.kind = Command::Kind::MergeNode;
  q.commands = {a, b, k};
  if (shape == 9) q.commands.pop_back();
  const auto clauses = static_cast<std::uint16_t>(q.commands.size());
  std::uint64_t id = 1;
  q.selection_obligation = {id++, OKind::MutationSelect, Scope::of(Scope::Kind::Selection)};
  for (std::uint16_t c = 0; c < clauses; ++c) {
    q.commands[c].select_obligation = {id++, OKind::MutationSelect, Scope::of(Scope::Kind::MutationCommand, c)};
    q.commands[c].effect_obligation = {id++, OKind::MutationEffect, Scope::of(Scope::Kind::MutationCommand, c)};
  }
  q.read_set_obligation = {id++, OKind::MutationReadSet, Scope::of(Scope::Kind::Selection)};
  q.output_obligation = {id++, OKind::Expression, Scope::of(Scope::Kind::PatternFinal)};
  q.entity_slots = clauses;
  q.node_id_origin = kNodes + 1;
  q.relationship_id_origin = 4 * kNodes + 1;
  q.read_layers = 1;
  if (!q.seal()) std::abort();
  return q;
}

ResidentMergeRequest request_of(const execution::ResidentReference& image, const types::ProjectId& project, int shape) {
  return request_with(image, project, shape, false);
}
ResidentMergeRequest text_request_of(const execution::ResidentReference& image, const types::ProjectId& project,
                                     int shape) {
  return request_with(image, project, shape, true);
}

void BM_MergeRelationshipPair(benchmark::State& state) { bench::run_merge(state, backends(), request_of, kBatch); }
BENCHMARK(BM_MergeRelationshipPair)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}})
    ->ArgNames({"cpu", "shape"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_MergeRelationshipPairIndexed(benchmark::State& state) {
  bench::run_merge(state, indexed_backends(), request_of, kBatch);
}
BENCHMARK(BM_MergeRelationshipPairIndexed)
    ->ArgsProduct({{0, 1}, {0, 1, 3, 4}})
    ->ArgNames({"cpu", "shape"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_MergeRelationshipPairIndexedText(benchmark::State& state) {
  bench::run_merge(state, indexed_text_backends(), text_request_of, kBatch);
}
BENCHMARK(BM_MergeRelationshipPairIndexedText)
    ->ArgsProduct({{0, 1}, {0, 1, 3, 4}})
    ->ArgNames({"cpu", "shape"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

// The MERGE of row-bound nodes (`UNWIND $rows AS r MERGE (n:L {id: r.id})`)
// in batches of 5,000 rows over 1M labelled nodes, on the Metal backend
// against the CPU backend, through the backend interface, with the
// publication check the route runs on every answer. Shapes: 0, new keys
// (every row creates); 1, stored keys spread over the label (every row
// matches); 2, two keys (id and k), stored; 3 and 4, stored and new keys
// of a node without labels (`MERGE (n {id: r.id})`, its key looked up
// among every node); 6 and 7 as BM_RowMergePayload's below, so the two
// give the payload's lift and check beside the replay alone. Argument 0
// runs the device, 1 the CPU backend.
// BM_RowMergeIndexed runs shapes 0 to 2 over the same nodes with an
// equality index on (L, id), which the CPU reference probes and the device
// searches.
// BM_RowMergeIndexedText runs the node MERGE over text keys (node r's id
// is the text `user<r>`, indexed likewise): shape 0, new keys; 1, stored
// keys; 2, a text and an integer key (id and k), stored; 5, one stored key
// as a parameter's single row (`MERGE (n:L {id: $id})`).
// BM_RowMergePayload runs shapes 0 and 1, 6 and 7 (new and stored keys
// with `ON CREATE SET n.seen = 'new' ON MATCH SET n.seen = 1`), and 8 and 9
// (new and stored keys with `RETURN n.id`), and 10 and 11 (new and stored
// keys with `ON CREATE SET n.seen = n.id ON MATCH SET n.seen = n.id`, a
// copy), and 12 and 13 (new and stored keys with shape 6's SETs and
// `RETURN n.seen`), with the run said as the payload and the payload's
// check before the replay, as the route runs where payloads are checked.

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
constexpr types::PropertyId kId{1}, kK{2}, kSeen{3};

// Node r's text key.
std::string text_of(std::uint64_t r) { return "user" + std::to_string(r); }

types::ScalarValue id_of(std::uint64_t r, bool texts) {
  return texts ? types::ScalarValue::string(text_of(r)) : types::ScalarValue::integer(static_cast<std::int64_t>(r));
}

types::Rc<graph::GraphSnapshot> graph_of(std::uint64_t nodes, bool texts = false) {
  auto g = types::Rc<graph::GraphSnapshot>::make();
  for (std::uint64_t r = 0; r < nodes; ++r) {
    g->node_ids.push_back(graph::NodeId{r + 1});
    g->node_layers.push_back(types::Layer::OBSERVED);
    g->node_revisions.push_back(1);
    g->node_live.push_back(1);
    (void)g->node_labels.push(std::vector<types::LabelId>{types::LabelId{1}});
    (void)g->node_properties.push_row(std::vector<graph::PropertyPair>{
        {kId, id_of(r, texts)}, {kK, types::ScalarValue::integer(static_cast<std::int64_t>(r % 7))}});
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

// The nodes with an equality index on (L, id) as a capture holds it: one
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
  q.input_keys = {"id", "k"};
  const std::uint64_t batch = shape == 5 ? 1 : kBatch;
  for (std::uint64_t i = 0; i < batch; ++i) {
    // Stored keys a large odd stride apart, so the rows meet the label out
    // of order.
    const std::uint64_t stored = (i * 7'919 + 13) % kNodes;
    const std::uint64_t id =
        shape == 0 || shape == 4 || shape == 6 || shape == 8 || shape == 10 || shape == 12 ? kNodes + i : stored;
    q.inputs.add(0, id_of(id, texts));
    q.inputs.add(1, types::ScalarValue::integer(static_cast<std::int64_t>(id % 7)));
    q.inputs.end_row();
  }
  const bool sets = shape == 6 || shape == 7 || shape == 12 || shape == 13;
  const bool copies = shape == 10 || shape == 11;
  q.property_names = {"id", "k", "seen"};
  q.property_ids = {kId, kK, kSeen};
  q.label_names = {"L"};
  q.label_ids = {types::LabelId{1}};
  Command k;
  k.kind = Command::Kind::MergeNode;
  if (shape < 3 || shape >= 5) k.labels = {0};
  k.keys.push_back({execution::ResidentRowCreateValueInput::of_input(0), 0});
  if (shape == 2) k.keys.push_back({execution::ResidentRowCreateValueInput::of_input(1), 1});
  q.commands = {k};
  std::uint64_t id = 1;
  q.selection_obligation = {id++, OKind::MutationSelect, Scope::of(Scope::Kind::Selection)};
  q.commands[0].select_obligation = {id++, OKind::MutationSelect, Scope::of(Scope::Kind::MutationCommand, 0)};
  q.commands[0].effect_obligation = {id++, OKind::MutationEffect, Scope::of(Scope::Kind::MutationCommand, 0)};
  if (sets || copies) {
    for (const bool on_match : {false, true}) {
      execution::ResidentRowBoundMergePropertySet s;
      s.source = execution::ResidentRowCreateValueInput::of_literal(copies     ? types::ScalarValue::null()
                                                                    : on_match ? types::ScalarValue::integer(1)
                                                                               : types::ScalarValue::string("new"));
      if (copies) s.entity = execution::ResidentMergeEntitySource{0, 0};
      s.property = 2;
      s.branch =
          on_match ? execution::ResidentRowBoundMergeBranch::OnMatch : execution::ResidentRowBoundMergeBranch::OnCreate;
      s.apply = {id++, OKind::MutationRhs, Scope::of(Scope::Kind::MutationCommand, 0)};
      s.effect = {id++, OKind::MutationEffect, Scope::of(Scope::Kind::MutationCommand, 0)};
      q.property_sets.push_back(std::move(s));
    }
  }
  q.read_set_obligation = {id++, OKind::MutationReadSet, Scope::of(Scope::Kind::Selection)};
  q.output_obligation = {id++, OKind::Expression, Scope::of(Scope::Kind::PatternFinal)};
  if (shape == 8 || shape == 9) q.outputs.push_back(execution::ResidentMergeOutput{"n.id", 0, 0});
  if (shape == 12 || shape == 13) q.outputs.push_back(execution::ResidentMergeOutput{"n.seen", 0, 2});
  q.entity_slots = 1;
  q.node_id_origin = kNodes + 1;
  q.relationship_id_origin = 1;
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

void BM_RowMerge(benchmark::State& state) { bench::run_merge(state, backends(), request_of, kBatch); }
BENCHMARK(BM_RowMerge)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3, 4, 6, 7}})
    ->ArgNames({"cpu", "shape"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_RowMergePayload(benchmark::State& state) { bench::run_merge(state, backends(), request_of, kBatch, true); }
BENCHMARK(BM_RowMergePayload)
    ->ArgsProduct({{0, 1}, {0, 1, 6, 7, 8, 9, 10, 11, 12, 13}})
    ->ArgNames({"cpu", "shape"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_RowMergeIndexed(benchmark::State& state) { bench::run_merge(state, indexed_backends(), request_of, kBatch); }
BENCHMARK(BM_RowMergeIndexed)
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->ArgNames({"cpu", "shape"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_RowMergeIndexedText(benchmark::State& state) {
  bench::run_merge(state, indexed_text_backends(), text_request_of, state.range(1) == 5 ? 1 : kBatch);
}
BENCHMARK(BM_RowMergeIndexedText)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 5}})
    ->ArgNames({"cpu", "shape"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

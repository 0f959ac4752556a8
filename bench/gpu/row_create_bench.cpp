// The row CREATE load (`UNWIND $rows AS r CREATE (:Person {...})`) of 1M
// input rows on the Metal backend against the CPU backend, through the
// backend interface, with the publication check the route runs on every
// answer. Five shapes: three properties from the rows (an integer, a text,
// a float); one integer; two nodes a row with labels, literals and a key
// some rows lack; two nodes and a relationship between them with a
// property from the rows and a literal; two nodes and three relationships
// without properties (both ways and onto one node). Argument 0 runs the
// device, 1 the CPU backend. Then relationships between MATCHed stored
// nodes (BM_RowCreateMatchedLoad), by an integer key, a text one or one of
// integers beside floats, and from every stored node of a label a MATCH
// without keys binds (BM_RowCreateScannedLoad).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "bench_backends.h"
#include "execution/backend/resident_mutation.h"
#include "execution/backend/resident_row_create_kept.h"
#include "execution/backend/resident_row_create_lookups.h"
#include "execution/cpu/cpu_backend.h"
#include "execution/backend/resident_reference.h"
#include "gpu/accelerator/string_dictionary.h"
#include "gpu/metal/metal_backend.h"

namespace {

using namespace qv;
using execution::ResidentRowCreateNode;
using execution::ResidentRowCreateProgram;
using execution::ResidentRowCreateRelationship;
using execution::ResidentRowCreateValueInput;
using execution::ResidentRowMutationInputs;
using types::ScalarValue;
using Kind = execution::ResidentObligationKind;
using ScopeKind = execution::ResidentObligationScope::Kind;

constexpr std::uint64_t kRows = 1'000'000;
constexpr std::uint64_t kNodes = 1'000;

types::Rc<graph::GraphSnapshot> graph_of(std::uint64_t nodes) {
  auto g = types::Rc<graph::GraphSnapshot>::make();
  for (std::uint64_t r = 0; r < nodes; ++r) {
    g->node_ids.push_back(graph::NodeId{r + 1});
    g->node_layers.push_back(types::Layer::OBSERVED);
    g->node_revisions.push_back(1);
    g->node_live.push_back(1);
    (void)g->node_labels.push(std::vector<types::LabelId>{types::LabelId{1}});
    (void)g->node_properties.push_row(std::vector<graph::PropertyPair>{});
  }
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

execution::ResidentExecutionObligation obligation(std::uint64_t id, Kind kind, ScopeKind scope,
                                                  std::uint16_t index = 0) {
  return {id, kind, execution::ResidentObligationScope::of(scope, index)};
}

ResidentRowCreateProgram sealed(ResidentRowCreateProgram p) {
  std::uint64_t id = 1;
  p.selection_obligation = obligation(id++, Kind::MutationSelect, ScopeKind::Selection);
  for (std::size_t k = 0; k < p.commands.size(); ++k) {
    std::visit(
        [&](auto& c) {
          if constexpr (requires { c.rhs_obligation; }) {
            c.rhs_obligation =
                obligation(id++, Kind::Expression, ScopeKind::MutationCommand, static_cast<std::uint16_t>(k));
            c.effect_obligation =
                obligation(id++, Kind::MutationEffect, ScopeKind::MutationCommand, static_cast<std::uint16_t>(k));
          }
        },
        p.commands[k]);
  }
  p.read_set_obligation = obligation(id++, Kind::MutationReadSet, ScopeKind::Selection);
  p.output_obligation = obligation(id++, Kind::Expression, ScopeKind::PatternFinal);
  p.property_ids.assign(p.property_names.size(), std::nullopt);
  p.label_ids.assign(p.label_names.size(), std::nullopt);
  p.relationship_type_ids.assign(p.relationship_type_names.size(), std::nullopt);
  p.entity_slots = static_cast<std::uint16_t>(p.commands.size());
  return p;
}

ResidentRowCreateNode node(std::uint16_t slot, std::vector<std::uint16_t> labels,
                           std::vector<execution::ResidentRowCreateProperty> properties) {
  ResidentRowCreateNode n;
  n.slot = slot;
  n.labels = std::move(labels);
  n.properties = std::move(properties);
  return n;
}

ResidentRowCreateRelationship relationship(std::uint16_t slot, std::uint16_t start, std::uint16_t end,
                                           std::uint16_t type,
                                           std::vector<execution::ResidentRowCreateProperty> properties) {
  ResidentRowCreateRelationship r;
  r.slot = slot;
  r.start = start;
  r.end = end;
  r.relationship_type = type;
  r.properties = std::move(properties);
  return r;
}

struct Shape {
  ResidentRowCreateProgram program;
  std::shared_ptr<const ResidentRowMutationInputs> inputs;
};

Shape shape_of(int which, std::uint64_t rows) {
  ResidentRowCreateProgram p;
  auto inputs = std::make_shared<ResidentRowMutationInputs>();
  const auto in = [](std::uint16_t property, std::uint16_t key) {
    return execution::ResidentRowCreateProperty{ResidentRowCreateValueInput::of_input(key), property};
  };
  if (which == 0) {
    p.input_keys = {"id", "name", "score"};
    p.property_names = {"id", "name", "score"};
    p.label_names = {"Person"};
    p.commands = {node(0, {0}, {in(0, 0), in(1, 1), in(2, 2)})};
    inputs->reserve(rows, 3 * rows);
    for (std::uint64_t r = 0; r < rows; ++r) {
      inputs->add(0, ScalarValue::integer(static_cast<std::int64_t>(r)));
      inputs->add(1, ScalarValue::string("person-" + std::to_string(r)));
      inputs->add(2, ScalarValue::float_(static_cast<double>(r) * 0.5));
      inputs->end_row();
    }
  } else if (which == 1) {
    p.input_keys = {"id"};
    p.property_names = {"id"};
    p.label_names = {"Person"};
    p.commands = {node(0, {0}, {in(0, 0)})};
    inputs->reserve(rows, rows);
    for (std::uint64_t r = 0; r < rows; ++r) {
      inputs->add(0, ScalarValue::integer(static_cast<std::int64_t>(r)));
      inputs->end_row();
    }
  } else if (which == 3) {
    p.input_keys = {"id", "city", "since"};
    p.property_names = {"id", "name", "since", "via"};
    p.label_names = {"Person", "City"};
    p.relationship_type_names = {"LIVES"};
    const execution::ResidentRowCreateProperty via{ResidentRowCreateValueInput::of_literal(ScalarValue::string("form")),
                                                   3};
    p.commands = {node(0, {0}, {in(0, 0)}), node(1, {1}, {in(1, 1)}), relationship(2, 0, 1, 0, {in(2, 2), via})};
    inputs->reserve(rows, 3 * rows);
    for (std::uint64_t r = 0; r < rows; ++r) {
      inputs->add(0, ScalarValue::integer(static_cast<std::int64_t>(r)));
      inputs->add(1, ScalarValue::string("city-" + std::to_string(r % 1000)));
      inputs->add(2, ScalarValue::integer(static_cast<std::int64_t>(1900 + r % 120)));
      inputs->end_row();
    }
  } else if (which == 4) {
    p.input_keys = {"id"};
    p.property_names = {"id"};
    p.label_names = {"Person"};
    p.relationship_type_names = {"PAIR", "SELF"};
    p.commands = {node(0, {0}, {in(0, 0)}), node(1, {0}, {}), relationship(2, 0, 1, 0, {}),
                  relationship(3, 1, 0, 0, {}), relationship(4, 0, 0, 1, {})};
    inputs->reserve(rows, rows);
    for (std::uint64_t r = 0; r < rows; ++r) {
      inputs->add(0, ScalarValue::integer(static_cast<std::int64_t>(r)));
      inputs->end_row();
    }
  } else {
    p.input_keys = {"id", "city"};
    p.property_names = {"id", "kind", "city"};
    p.label_names = {"Person", "Employee", "Place"};
    const execution::ResidentRowCreateProperty kind{ResidentRowCreateValueInput::of_literal(ScalarValue::string("x")),
                                                    1};
    p.commands = {node(0, {0, 1}, {in(0, 0), kind}), node(1, {2}, {in(2, 1)})};
    inputs->reserve(rows, 2 * rows);
    for (std::uint64_t r = 0; r < rows; ++r) {
      inputs->add(0, ScalarValue::integer(static_cast<std::int64_t>(r)));
      if (r % 3 != 0) inputs->add(1, ScalarValue::integer(static_cast<std::int64_t>(r % 100)));
      inputs->end_row();
    }
  }
  return {sealed(std::move(p)), std::move(inputs)};
}

const Shape& shape(int which) {
  static Shape* shapes[5] = {};
  if (!shapes[which]) shapes[which] = new Shape(shape_of(which, kRows));
  return *shapes[which];
}

// The shapes at the load's statement size, 10,000 rows.
constexpr std::uint64_t kStatementRows = 10'000;
const Shape& statement_shape(int which) {
  static Shape* shapes[5] = {};
  if (!shapes[which]) shapes[which] = new Shape(shape_of(which, kStatementRows));
  return *shapes[which];
}

// A row mutation aimed at the image as it stands.
execution::ResidentRowMutationTarget target_of(const types::ProjectId& project,
                                               const execution::ResidentReference& image) {
  execution::ResidentRowMutationTarget target;
  target.project = project;
  target.expected_bookmark = image.bookmark;
  target.expected_graph_revision = image.graph_revision;
  target.expected_layout_version = image.layout_version;
  return target;
}

void run_row_create(benchmark::State& state, const Shape& s, std::uint64_t rows) {
  auto& b = backends();
  const bool device = state.range(0) == 0;
  execution::ExecutionBackend& backend = device ? *b.metal : static_cast<execution::ExecutionBackend&>(*b.cpu);
  const auto image = backend.row_mutation_image(b.project);
  if (!image) {
    state.SkipWithError("no image");
    return;
  }
  const execution::ResidentRowMutationTarget target = target_of(b.project, *image);
  auto kept = execution::KeptRowCreateProgram::keep(s.program);
  if (!kept) {
    state.SkipWithError(kept.error().message().c_str());
    return;
  }
  const auto road = device ? execution::ResidentMutationBackend::Metal : execution::ResidentMutationBackend::Cpu;
  types::CancellationToken cancel;
  for (auto _ : state) {
    auto lookups = backend.row_create_lookups(*image, (*kept)->program(), *s.inputs, 7, cancel);
    if (!lookups) {
      state.SkipWithError(lookups.error().message().c_str());
      return;
    }
    auto request = execution::build_kept_row_create(*kept, target, {1, 2}, s.inputs, kNodes + 1, 1, 7,
                                                    types::Layer::OBSERVED, image->node_count, lookups->fanout());
    if (!request) {
      state.SkipWithError(request.error().message().c_str());
      return;
    }
    auto raw = backend.execute_row_mutation(*request, *image, cancel, &*lookups);
    if (!raw || !execution::check_row_create_result_in_place(*raw, *request, road)) {
      state.SkipWithError(raw ? "publication check failed" : raw.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(raw->create->property_entries.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}

void BM_RowCreateLoad(benchmark::State& state) {
  run_row_create(state, shape(static_cast<int>(state.range(1))), kRows);
}
BENCHMARK(BM_RowCreateLoad)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3, 4}})
    ->ArgNames({"cpu", "shape"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One statement of the bulk load: what a 10,000-row request costs the
// statement's thread on each backend, its lookups, build, run and check.
void BM_RowCreateStatement(benchmark::State& state) {
  run_row_create(state, statement_shape(static_cast<int>(state.range(1))), kStatementRows);
}
BENCHMARK(BM_RowCreateStatement)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3, 4}})
    ->ArgNames({"cpu", "shape"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// A small statement, 1,000 rows: where its passes stay on the calling
// thread rather than wake the pool.
constexpr std::uint64_t kSmallStatementRows = 1'000;
void BM_RowCreateSmallStatement(benchmark::State& state) {
  static Shape* shapes[5] = {};
  const int which = static_cast<int>(state.range(1));
  if (!shapes[which]) shapes[which] = new Shape(shape_of(which, kSmallStatementRows));
  run_row_create(state, *shapes[which], kSmallStatementRows);
}
BENCHMARK(BM_RowCreateSmallStatement)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3, 4}})
    ->ArgNames({"cpu", "shape"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The fingerprint of one statement's request alone, which its build and
// its publication check each compute: the shapes' streams at 10,000 rows.
void BM_RowCreateFingerprint(benchmark::State& state) {
  const Shape& s = statement_shape(static_cast<int>(state.range(0)));
  auto& b = backends();
  const auto image = b.cpu->row_mutation_image(b.project);
  auto kept = execution::KeptRowCreateProgram::keep(s.program);
  if (!image || !kept) {
    state.SkipWithError("no image or program");
    return;
  }
  const execution::ResidentRowMutationTarget target = target_of(b.project, *image);
  auto request = execution::build_kept_row_create(*kept, target, {1, 2}, s.inputs, kNodes + 1, 1, 7,
                                                  types::Layer::OBSERVED, image->node_count, {});
  if (!request) {
    state.SkipWithError(request.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto digest = (*request)->compute_fingerprint();
    if (!digest || *digest != (*request)->fingerprint) {
      state.SkipWithError("fingerprint differs");
      return;
    }
    benchmark::DoNotOptimize(digest->data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kStatementRows));
}
BENCHMARK(BM_RowCreateFingerprint)->DenseRange(0, 4)->ArgName("shape")->Unit(benchmark::kMicrosecond)->UseRealTime();

// Relationships between stored nodes a MATCH binds by the rows' keys, over
// 1M stored :P nodes with an integer id: shape 0 matches both endpoints
// (`MATCH (a:P {id: r.a}), (b:P {id: r.b}) CREATE (a)-[:R {w: r.w}]->(b)`),
// shape 1 one (`MATCH (a:P {id: r.a}) CREATE (a)-[:OWNS]->(:Item {k: r.k})`).
// Every tenth row's key matches no node. The device looks the keys up in
// its key table (one pass over the node rows), the host multiplies the work
// rows, and the device writes the intents.
constexpr std::uint64_t kStoredNodes = 1'000'000;
constexpr std::uint64_t kMatchedRows = 100'000;

// A value of the column of four kinds: the id as an integer, a whole
// float or a text ("k" and the id) by turns, and on a few rows a Boolean
// (true on two of them, false on two).
ScalarValue several_kinds(std::uint64_t r) {
  if (r % 250'000 == 7) return ScalarValue::boolean((r / 250'000) % 2 == 0);
  if (r % 3 == 2) return ScalarValue::string("k" + std::to_string(r));
  return r % 3 == 0 ? ScalarValue::integer(static_cast<std::int64_t>(r)) : ScalarValue::float_(static_cast<double>(r));
}

bench::BackendPair& stored_backends() {
  static bench::BackendPair* b = [] {
    auto g = types::Rc<graph::GraphSnapshot>::make();
    for (std::uint64_t r = 0; r < kStoredNodes; ++r) {
      g->node_ids.push_back(graph::NodeId{r + 1});
      g->node_layers.push_back(types::Layer::OBSERVED);
      g->node_revisions.push_back(1);
      g->node_live.push_back(1);
      (void)g->node_labels.push(std::vector<types::LabelId>{types::LabelId{1}});
      (void)g->node_properties.push_row(std::vector<graph::PropertyPair>{
          {types::PropertyId{1}, ScalarValue::integer(static_cast<std::int64_t>(r))},
          {types::PropertyId{2}, ScalarValue::string("person-" + std::to_string(r))},
          {types::PropertyId{3}, r % 2 == 0 ? ScalarValue::integer(static_cast<std::int64_t>(r))
                                            : ScalarValue::float_(static_cast<double>(r))},
          {types::PropertyId{4}, several_kinds(r)}});
    }
    g->revision = 1;
    auto* out = new bench::BackendPair();
    bench::admit_both(*out, g);
    return out;
  }();
  return *b;
}

execution::ResidentRowCreateMatch match(std::uint16_t slot, std::uint16_t key) {
  execution::ResidentRowCreateMatch m;
  m.slot = slot;
  m.labels = {0};
  m.keys = {{ResidentRowCreateValueInput::of_input(key), 0}};
  return m;
}

// Every node holds an integer id and a text name ("person-" and its id);
// and a number (its id, as an integer on even rows and a whole float on
// odd ones, so one column of two kinds); and a value of four kinds
// (`several_kinds`); `key` 1 keys the MATCHes by the name, 2 by the
// number, 3 by the value of four kinds (each row asks the kind its node
// holds: an integer for a whole float, a Boolean for a Boolean), 0 by the id.
Shape matched_shape_of(int which, int key) {
  const bool texts = key == 1;
  const bool kinds = key == 3;
  ResidentRowCreateProgram p;
  auto inputs = std::make_shared<ResidentRowMutationInputs>();
  const auto in = [](std::uint16_t property, std::uint16_t key) {
    return execution::ResidentRowCreateProperty{ResidentRowCreateValueInput::of_input(key), property};
  };
  const auto key_of = [texts, kinds](std::uint64_t r, std::uint64_t salt) {
    // A key past the stored ids on every tenth row.
    const std::uint64_t id = r % 10 == 9 ? kStoredNodes + r : (r * 7919 + salt) % kStoredNodes;
    if (kinds) {
      const ScalarValue v = several_kinds(id);
      return v.kind() == types::ValueKind::Float ? ScalarValue::integer(static_cast<std::int64_t>(id)) : v;
    }
    return texts ? ScalarValue::string("person-" + std::to_string(id))
                 : ScalarValue::integer(static_cast<std::int64_t>(id));
  };
  p.label_names = {"P", "Item"};
  if (which == 0) {
    p.input_keys = {"a", "b", "w"};
    p.property_names = {"id", "w"};
    p.relationship_type_names = {"R"};
    p.commands = {match(0, 0), match(1, 1), relationship(2, 0, 1, 0, {in(1, 2)})};
    inputs->reserve(kMatchedRows, 3 * kMatchedRows);
    for (std::uint64_t r = 0; r < kMatchedRows; ++r) {
      inputs->add(0, key_of(r, 0));
      inputs->add(1, key_of(r, 17));
      inputs->add(2, ScalarValue::float_(static_cast<double>(r) * 0.25));
      inputs->end_row();
    }
  } else {
    p.input_keys = {"a", "k"};
    p.property_names = {"id", "k"};
    p.relationship_type_names = {"OWNS"};
    p.commands = {match(0, 0), node(1, {1}, {in(1, 1)}), relationship(2, 0, 1, 0, {})};
    inputs->reserve(kMatchedRows, 2 * kMatchedRows);
    for (std::uint64_t r = 0; r < kMatchedRows; ++r) {
      inputs->add(0, key_of(r, 0));
      inputs->add(1, ScalarValue::integer(static_cast<std::int64_t>(r)));
      inputs->end_row();
    }
  }
  p = sealed(std::move(p));
  // The MATCHes scan by the stored label and key; obligations after the
  // others'.
  std::uint64_t id = 100;
  for (std::size_t k = 0; k < p.commands.size(); ++k)
    if (auto* m = std::get_if<execution::ResidentRowCreateMatch>(&p.commands[k]))
      m->obligation = obligation(id++, Kind::PatternScan, ScopeKind::MutationCommand, static_cast<std::uint16_t>(k));
  p.label_ids[0] = types::LabelId{1};
  p.property_ids[0] = types::PropertyId{static_cast<std::uint64_t>(key) + 1};
  return {std::move(p), std::move(inputs)};
}

// One statement of `s` over the stored nodes per iteration, on the device
// (argument 0 is 0) or the CPU backend; the work rows made.
std::uint64_t run_over_stored(benchmark::State& state, const Shape& s) {
  auto& b = stored_backends();
  const bool device = state.range(0) == 0;
  execution::ExecutionBackend& backend = device ? *b.metal : static_cast<execution::ExecutionBackend&>(*b.cpu);
  const auto image = backend.row_mutation_image(b.project);
  if (!image) {
    state.SkipWithError("no image");
    return 0;
  }
  const execution::ResidentRowMutationTarget target = target_of(b.project, *image);
  auto kept = execution::KeptRowCreateProgram::keep(s.program);
  if (!kept) {
    state.SkipWithError(kept.error().message().c_str());
    return 0;
  }
  const auto road = device ? execution::ResidentMutationBackend::Metal : execution::ResidentMutationBackend::Cpu;
  types::CancellationToken cancel;
  std::uint64_t work_rows = 0;
  for (auto _ : state) {
    auto lookups = backend.row_create_lookups(*image, (*kept)->program(), *s.inputs, 7, cancel);
    if (!lookups) {
      state.SkipWithError(lookups.error().message().c_str());
      return 0;
    }
    auto request = execution::build_kept_row_create(*kept, target, {1, 2}, s.inputs, kStoredNodes + 1, 1, 7,
                                                    types::Layer::OBSERVED, image->node_count, lookups->fanout());
    if (!request) {
      state.SkipWithError(request.error().message().c_str());
      return 0;
    }
    auto raw = backend.execute_row_mutation(*request, *image, cancel, &*lookups);
    if (!raw || !execution::check_row_create_result_in_place(*raw, *request, road)) {
      state.SkipWithError(raw ? "publication check failed" : raw.error().message().c_str());
      return 0;
    }
    work_rows = raw->create->work_rows.size();
    benchmark::DoNotOptimize(raw->create->work_intents.data());
  }
  return work_rows;
}

void BM_RowCreateMatchedLoad(benchmark::State& state) {
  static Shape* shapes[2][4] = {};
  const auto which = static_cast<int>(state.range(1));
  const auto key = static_cast<int>(state.range(2));
  if (!shapes[which][key]) shapes[which][key] = new Shape(matched_shape_of(which, key));
  const std::uint64_t work_rows = run_over_stored(state, *shapes[which][key]);
  // The rows whose keys matched: nine in ten.
  state.counters["work_rows"] = static_cast<double>(work_rows);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kMatchedRows));
}
BENCHMARK(BM_RowCreateMatchedLoad)
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1, 2, 3}})
    ->ArgNames({"cpu", "shape", "key"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A MATCH without keys over the 1M stored :P nodes, one work row a node:
// shape 0 `MATCH (a:P) CREATE (a)-[:OWNS]->(:Item)`, shape 1
// `MATCH (a:P) CREATE (a)-[:SELF {w: 1}]->(a)`, shape 2 shape 0 followed by
// `SET a.seen = true`, shape 3 `UNWIND $rows AS r MATCH (a:P)
// CREATE (a)-[:OWNS {w: r.w}]->(:Item)` over two input rows (2M work rows).
// The device scans the label (its selection mask, checked on the host), the
// host multiplies the work rows, the device writes the intents.
Shape scanned_shape_of(int which) {
  ResidentRowCreateProgram p;
  auto inputs = std::make_shared<ResidentRowMutationInputs>();
  execution::ResidentRowCreateMatch m;
  m.slot = 0;
  m.labels = {0};
  p.label_names = {"P", "Item"};
  p.property_names = {"w", "seen"};
  p.relationship_type_names = {"OWNS"};
  const execution::ResidentRowCreateProperty one{ResidentRowCreateValueInput::of_literal(ScalarValue::integer(1)), 0};
  if (which == 1) {
    p.commands = {m, relationship(1, 0, 0, 0, {one})};
  } else if (which == 3) {
    p.input_keys = {"w"};
    p.commands = {m, node(1, {1}, {}), relationship(2, 0, 1, 0, {{ResidentRowCreateValueInput::of_input(0), 0}})};
    for (std::int64_t w : {1, 2}) {
      inputs->add(0, ScalarValue::integer(w));
      inputs->end_row();
    }
  } else {
    p.commands = {m, node(1, {1}, {}), relationship(2, 0, 1, 0, {})};
  }
  if (which == 2) {
    execution::ResidentRowCreateSetMatched set;
    set.items = {{ResidentRowCreateValueInput::of_literal(ScalarValue::boolean(true)), 0, 1}};
    p.commands.push_back(set);
  }
  const bool sets = which == 2;
  p = sealed(std::move(p));
  if (sets) --p.entity_slots;
  std::uint64_t id = 100;
  for (std::size_t k = 0; k < p.commands.size(); ++k)
    if (auto* c = std::get_if<execution::ResidentRowCreateMatch>(&p.commands[k]))
      c->obligation = obligation(id++, Kind::PatternScan, ScopeKind::MutationCommand, static_cast<std::uint16_t>(k));
  p.label_ids[0] = types::LabelId{1};
  return {std::move(p), std::move(inputs)};
}

void BM_RowCreateScannedLoad(benchmark::State& state) {
  static Shape* shapes[4] = {};
  const auto which = static_cast<int>(state.range(1));
  if (!shapes[which]) shapes[which] = new Shape(scanned_shape_of(which));
  const std::uint64_t work_rows = run_over_stored(state, *shapes[which]);
  state.counters["work_rows"] = static_cast<double>(work_rows);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * work_rows));
}
BENCHMARK(BM_RowCreateScannedLoad)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3}})
    ->ArgNames({"cpu", "shape"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The host view of a device dictionary grown as a load of 1M new texts
// grows it: 100 batches of 10,000, each given in byte order as the
// writer's staging gives them (sorted outside the timing). range(0) the
// texts' length: 11 bytes (held inline by a string) or 40 (each on the
// heap).
void BM_DictionaryGrowth(benchmark::State& state) {
  const auto width = static_cast<std::size_t>(state.range(0));
  constexpr std::uint32_t kBatches = 100, kBatch = 10'000;
  const auto text = [&](std::uint32_t i) {
    std::string t = "p" + std::to_string((i * 2654435761u) % 100'000'000u);
    t.resize(width, '-');
    return t;
  };
  std::vector<std::vector<std::string>> batches(kBatches);
  std::vector<std::vector<std::uint32_t>> orders(kBatches);
  for (std::uint32_t b = 0; b < kBatches; ++b) {
    for (std::uint32_t i = 0; i < kBatch; ++i) batches[b].push_back(text(b * kBatch + i));
    orders[b].resize(kBatch);
    for (std::uint32_t i = 0; i < kBatch; ++i) orders[b][i] = i;
    std::sort(orders[b].begin(), orders[b].end(), [&](auto x, auto y) { return batches[b][x] < batches[b][y]; });
  }
  std::uint64_t held = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto view = gpu::HostStringDictionary::make({}, {}, true);
    state.ResumeTiming();
    for (std::uint32_t b = 0; b < kBatches; ++b) view = view->grown_located(batches[b], orders[b]);
    held = view->size();
    state.PauseTiming();
    view.reset();
    state.ResumeTiming();
  }
  if (held != std::uint64_t{kBatches} * kBatch) state.SkipWithError("texts lost");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatches * kBatch);
}
BENCHMARK(BM_DictionaryGrowth)->ArgName("width")->Arg(11)->Arg(40)->Unit(benchmark::kMillisecond)->UseRealTime();

// A statement's 10,000 new texts looked up in a host view of 1M texts in
// several runs (grown as a load grows it): range(0) 0 for a search of
// every run a text, 1 for the texts sorted and swept through each run
// once; range(1) the texts' length.
void BM_DictionaryLookups(benchmark::State& state) {
  const bool swept = state.range(0) != 0;
  const auto width = static_cast<std::size_t>(state.range(1));
  constexpr std::uint32_t kBatches = 100, kBatch = 10'000;
  const auto text = [&](std::uint32_t i) {
    std::string t = "p" + std::to_string((i * 2654435761u) % 100'000'000u);
    t.resize(width, '-');
    return t;
  };
  auto view = gpu::HostStringDictionary::make({}, {}, true);
  for (std::uint32_t b = 0; b < kBatches; ++b) {
    std::vector<std::string> batch;
    for (std::uint32_t i = 0; i < kBatch; ++i) batch.push_back(text(b * kBatch + i));
    view = view->grown(batch);
  }
  std::vector<std::string> probes;
  for (std::uint32_t i = 0; i < kBatch; ++i) probes.push_back(text(kBatches * kBatch + i));
  const std::vector<std::string_view> views(probes.begin(), probes.end());
  std::uint64_t below = 0;
  for (auto _ : state) {
    below = 0;
    if (swept) {
      std::vector<std::uint32_t> order;
      for (const auto& at : view->locate_all(views, order)) below += at.below;
    } else {
      for (const std::string_view t : views) below += view->locate(t).below;
    }
    benchmark::DoNotOptimize(below);
  }
  state.counters["runs"] = static_cast<double>(view->run_count());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
}
BENCHMARK(BM_DictionaryLookups)
    ->ArgNames({"swept", "width"})
    ->ArgsProduct({{0, 1}, {11, 40}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

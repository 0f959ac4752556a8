// The node and group pipelines on the Metal backend against the CPU
// backend on one project of 1M nodes (four labels, a wide integer with
// nulls, a small integer key, a Boolean, a float and a property of
// integers, floats and texts, one of temporal values and integers) and 4M
// relationships: filter
// scans with and without a page (of one and of two keys), a full ordering,
// label tests in WHERE (alone, beside a null test or a number or Boolean
// comparison, of a hop's end), one hop out and both ways, two hops (out
// and out, in and out, both ways twice), a value
// matrix over a hop's rows (three shapes of values), comparisons of a
// property of mixed kinds (five shapes), computed tests of arithmetic
// (five shapes), IN tests of a list and a map
// column against list and map items (four shapes), orders by either mixed
// property,
// and groupings (by a
// start or an end
// key, a sum, a count, a distinct count),
// each through the backend interface. Argument 0 runs the device, 1 the
// CPU backend.
#include <benchmark/benchmark.h>

#include <bit>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "execution/cpu/cpu_backend.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/metal/metal_backend.h"
#include "gpu/metal/node_pipeline.h"
#include "types/document.h"
#include "bench_backends.h"
#include "bench_graph.h"
#include "replaced_rows.h"

namespace {

using namespace qv;
using execution::ResidentNodeBinding;

constexpr std::uint64_t kNodes = 1'000'000;
constexpr std::uint64_t kEdges = 4'000'000;
constexpr types::PropertyId kWide{1}, kKey{2}, kFlag{3}, kScore{4}, kMixed{5}, kMoment{6}, kTags{7}, kDoc{8};

types::ScalarValue integer_list(std::uint64_t r) {
  std::vector<types::DocumentItem> items;
  for (std::uint64_t k = 0; k < r % 4; ++k)
    items.emplace_back(types::ScalarValue::integer(static_cast<std::int64_t>((r >> (2 * k)) % 5)));
  return types::ScalarValue::list(*types::DocumentList::new_(std::move(items)));
}
types::ScalarValue float_list(std::uint64_t r) {
  std::vector<types::DocumentItem> items;
  items.emplace_back(types::ScalarValue::float_(static_cast<double>(r % 3)));
  items.emplace_back(types::ScalarValue::float_(2.5));
  return types::ScalarValue::list(*types::DocumentList::new_(std::move(items)));
}
types::ScalarValue small_map(std::uint64_t r) {
  types::DocumentItemMap entries;
  if (r % 3 == 0) {
    std::vector<types::DocumentItem> items;
    items.emplace_back(types::ScalarValue::integer(1));
    items.emplace_back(types::ScalarValue::integer(static_cast<std::int64_t>(r % 5)));
    entries.insert(std::string_view("a"), types::DocumentItem(std::move(items)));
  } else {
    entries.insert(std::string_view("a"),
                   types::DocumentItem(types::ScalarValue::integer(static_cast<std::int64_t>(r % 7))));
    entries.insert(std::string_view("b"), types::DocumentItem(types::ScalarValue::string("x")));
  }
  return types::ScalarValue::map(*types::DocumentMap::new_(std::move(entries)));
}

types::Rc<graph::GraphSnapshot> graph_of(std::uint64_t nodes, std::uint64_t edges) {
  auto g = types::Rc<graph::GraphSnapshot>::make();
  std::uint64_t x = 88172645463325252ULL;
  auto next = [&] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  for (std::uint64_t r = 0; r < nodes; ++r) {
    g->node_ids.push_back(graph::NodeId{r + 1});
    g->node_layers.push_back(static_cast<types::Layer>(r % 8 == 0 ? 1 : 0));
    g->node_revisions.push_back(1);
    g->node_live.push_back(r % 16 == 5 ? 0 : 1);
    const types::LabelId labels[] = {types::LabelId{r % 4}};
    (void)g->node_labels.push(labels);
    std::vector<graph::PropertyPair> props;
    if (r % 10 != 3) props.push_back({kWide, types::ScalarValue::integer(static_cast<std::int64_t>(next() % kNodes))});
    props.push_back({kKey, types::ScalarValue::integer(static_cast<std::int64_t>(next() % 100))});
    props.push_back({kFlag, types::ScalarValue::boolean(next() % 2 == 0)});
    if (r % 7 != 2) props.push_back({kScore, types::ScalarValue::float_(static_cast<double>(next() % kNodes) / 7.0)});
    // Integers and floats in one property, a text now and then, some none.
    const std::uint64_t m = next() % kNodes;
    if (r % 13 == 4) props.push_back({kMixed, types::ScalarValue::string("n")});
    else if (r % 9 != 1)
      props.push_back({kMixed, r % 2 == 0 ? types::ScalarValue::integer(static_cast<std::int64_t>(m))
                                          : types::ScalarValue::float_(static_cast<double>(m) + 0.5)});
    // Temporal values of four kinds beside integers, from the row alone so
    // that the other properties keep their values.
    const auto h = static_cast<std::int64_t>((r * 2654435761ULL) % kNodes);
    switch (r % 5) {
      case 0: props.push_back({kMoment, types::ScalarValue::date(h % 40000)}); break;
      case 1: props.push_back({kMoment, types::ScalarValue::local_date_time({h * 997, 0})}); break;
      case 2:
        props.push_back({kMoment, types::ScalarValue::zoned_date_time(
                                      {h * 991, 0, types::SharedText::copy_of(h % 2 == 0 ? "UTC" : "Europe/Paris")})});
        break;
      case 3: props.push_back({kMoment, types::ScalarValue::duration({h % 24, 0, h, 0})}); break;
      default: props.push_back({kMoment, types::ScalarValue::integer(h)}); break;
    }
    // A list and a map, from the row alone: short integer lists (some
    // empty, some none), float lists, maps of an integer and a text or of
    // a list.
    if (r % 6 != 5) props.push_back({kTags, r % 6 == 4 ? float_list(r) : integer_list(r)});
    if (r % 4 != 3) props.push_back({kDoc, small_map(r)});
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

const execution::ExecutionBackend& backend_of(const benchmark::State& state) {
  return state.range(0) == 0 ? *backends().metal : *backends().cpu;
}

// MATCH (n:L1) WHERE n.wide < 500000 ...
execution::ResidentNodePipelineRequest filter_request() {
  execution::ResidentNodePipelineRequest q;
  q.project = backends().project;
  q.labels = {types::LabelId{1}};
  q.layers = types::LayerMask{7};
  q.predicates.push_back({ResidentNodeBinding::start(), kWide, execution::CompareOp::Less, 500000});
  q.max_output_rows = UINT64_MAX;
  return q;
}

void run_pipeline(benchmark::State& state, const execution::ResidentNodePipelineRequest& q) {
  const auto& backend = backend_of(state);
  const types::CancellationToken cancel;
  for (auto _ : state) {
    auto r = backend.execute_node_pipeline(q, cancel);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
}

void run_groups(benchmark::State& state, const execution::ResidentNodeGroupPipelineRequest& g) {
  const auto& backend = backend_of(state);
  const types::CancellationToken cancel;
  for (auto _ : state) {
    auto r = backend.execute_node_group_pipeline(g, cancel);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
}

// ... RETURN n.wide
void BM_NodePipelineFilterScan(benchmark::State& state) {
  auto q = filter_request();
  q.integer_projections.push_back({ResidentNodeBinding::start(), kWide});
  run_pipeline(state, q);
}

// MATCH (n) WHERE n.wide >= 0 AND n.key = 7 RETURN n.wide IS NULL
void BM_NodePipelineTwoPredicates(benchmark::State& state) {
  auto q = filter_request();
  q.labels.clear();
  q.predicates.front().operation = execution::CompareOp::GreaterOrEqual;
  q.predicates.front().operand = 0;
  q.predicates.push_back({ResidentNodeBinding::start(), kKey, execution::CompareOp::Eq, 7});
  q.property_null_projections.push_back({ResidentNodeBinding::start(), kWide, false});
  run_pipeline(state, q);
}

// ... RETURN n.wide ORDER BY n.flag, n.wide DESC SKIP 10 LIMIT 100
void BM_NodePipelineOrderPage(benchmark::State& state) {
  auto q = filter_request();
  q.orders.push_back({ResidentNodeBinding::start(), kFlag, false, false});
  q.orders.push_back({ResidentNodeBinding::start(), kWide, true, false});
  q.offset = 10;
  q.limit = 100;
  q.integer_projections.push_back({ResidentNodeBinding::start(), kWide});
  run_pipeline(state, q);
}

// ... RETURN n.wide ORDER BY n.key, n.wide DESC LIMIT 100 (a first key of
// 100 values)
void BM_NodePipelineTwoKeyPage(benchmark::State& state) {
  auto q = filter_request();
  q.orders.push_back({ResidentNodeBinding::start(), kKey, false, false});
  q.orders.push_back({ResidentNodeBinding::start(), kWide, true, false});
  q.limit = 100;
  q.integer_projections.push_back({ResidentNodeBinding::start(), kWide});
  run_pipeline(state, q);
}

// MATCH (n) RETURN n.key ORDER BY n.wide DESC, n.key SKIP 50 LIMIT 50 (a
// first key with nulls, few ties)
void BM_NodePipelineTwoKeyPageWide(benchmark::State& state) {
  auto q = filter_request();
  q.labels.clear();
  q.predicates.clear();
  q.orders.push_back({ResidentNodeBinding::start(), kWide, true, false});
  q.orders.push_back({ResidentNodeBinding::start(), kKey, false, true});
  q.offset = 50;
  q.limit = 50;
  q.integer_projections.push_back({ResidentNodeBinding::start(), kKey});
  run_pipeline(state, q);
}

// ... RETURN n.wide ORDER BY n.wide DESC LIMIT 100
void BM_NodePipelineTopPage(benchmark::State& state) {
  auto q = filter_request();
  q.orders.push_back({ResidentNodeBinding::start(), kWide, true, false});
  q.limit = 100;
  q.integer_projections.push_back({ResidentNodeBinding::start(), kWide});
  run_pipeline(state, q);
}

// MATCH (n) RETURN n.wide ORDER BY n.wide
void BM_NodePipelineOrderAll(benchmark::State& state) {
  auto q = filter_request();
  q.labels.clear();
  q.predicates.clear();
  q.orders.push_back({ResidentNodeBinding::start(), kWide, false, false});
  q.integer_projections.push_back({ResidentNodeBinding::start(), kWide});
  run_pipeline(state, q);
}

// MATCH (n:L1)-[:T1]->(m) WHERE n.wide < 500000 AND m.key < 50 RETURN m.wide
void BM_NodePipelineOneHop(benchmark::State& state) {
  auto q = filter_request();
  execution::ResidentExpansion hop;
  hop.relationship_types = {types::RelationshipTypeId{1}};
  hop.end_predicates.push_back({ResidentNodeBinding::end(), kKey, execution::CompareOp::Less, 50});
  q.expansion = hop;
  q.integer_projections.push_back({ResidentNodeBinding::end(), kWide});
  run_pipeline(state, q);
}

// MATCH p = (n:L1)-[r]->(m) WITH [...] AS values ... lhs < rhs (every
// ordered pair of distinct positions whose comparison holds, for each of the
// hop's ~1M rows). Argument 1: the values' shape, 0 integers beside the
// entities (3 pairs a row), 1 texts by bytes (6 pairs), 2 lists with nulls
// and a NaN (1 pair).
void BM_NodePipelineValueMatrix(benchmark::State& state) {
  using V = execution::ResidentValueMatrixValue;
  auto q = filter_request();
  q.predicates.clear();
  q.expansion = execution::ResidentExpansion{};
  execution::ResidentValueMatrixProgram program;
  program.exclude_same_index = true;
  switch (state.range(1)) {
    case 0:
      program.values = {V::of_kind(V::Kind::Node), V::of_kind(V::Kind::Relationship), V::of_integer(1),
                        V::of_integer(2), V::of_float(3.5)};
      program.comparison = execution::CompareOp::Less;
      break;
    case 1:
      program.values = {V::of_string("b"), V::of_string("a"), V::of_string("ab"), V::of_string("Z")};
      program.comparison = execution::CompareOp::GreaterOrEqual;
      break;
    default:
      program.values = {V::of_list({V::of_integer(1), V::of_integer(2)}),
                        V::of_list({V::of_integer(1)}),
                        V::of_list({V{}, V::of_integer(1)}),
                        V{},
                        V::of_float(std::nan("")),
                        V::of_integer(0)};
      program.comparison = execution::CompareOp::LessOrEqual;
      break;
  }
  q.value_matrix = std::move(program);
  run_pipeline(state, q);
}

// A WHERE of label tests alone, of one beside a null test, and of a hop's
// end after the filter scan's hop.
execution::ResidentPropertyFilterProgram label_test(ResidentNodeBinding b, types::LabelId label, bool negated) {
  using I = execution::ResidentPropertyFilterInstruction;
  execution::ResidentPropertyFilterProgram program;
  program.instructions.push_back({I::NodeLabels{b, {label}}});
  if (negated) program.instructions.push_back({I::Not{0}});
  program.output = static_cast<std::uint16_t>(program.instructions.size() - 1);
  return program;
}

// MATCH (n) WHERE NOT n:L1 RETURN n.wide
void BM_NodePipelineLabelTest(benchmark::State& state) {
  auto q = filter_request();
  q.labels.clear();
  q.predicates.clear();
  q.property_filters.push_back(label_test(ResidentNodeBinding::start(), types::LabelId{1}, true));
  q.integer_projections.push_back({ResidentNodeBinding::start(), kWide});
  run_pipeline(state, q);
}

// MATCH (n) WHERE n:L2 OR n.wide IS NULL RETURN n.key
void BM_NodePipelineLabelOrNull(benchmark::State& state) {
  using I = execution::ResidentPropertyFilterInstruction;
  auto q = filter_request();
  q.labels.clear();
  q.predicates.clear();
  auto program = label_test(ResidentNodeBinding::start(), types::LabelId{2}, false);
  program.instructions.push_back({I::IsNull{ResidentNodeBinding::start(), kWide, false}});
  program.instructions.push_back({I::Or{0, 1}});
  program.output = 2;
  q.property_filters.push_back(std::move(program));
  q.integer_projections.push_back({ResidentNodeBinding::start(), kKey});
  run_pipeline(state, q);
}

// MATCH (n) WHERE n:L2 OR <a number or Boolean test> RETURN n.key, the
// second argument choosing it: 0 `n.key = 6` (an integer column), 1
// `n.score > 1000.5` (a float column, some nodes without it), 2
// `NOT n.flag = true` (a Boolean column).
void BM_NodePipelineLabelOrNumber(benchmark::State& state) {
  using I = execution::ResidentPropertyFilterInstruction;
  using C = execution::CompareOp;
  auto q = filter_request();
  q.labels.clear();
  q.predicates.clear();
  auto program = label_test(ResidentNodeBinding::start(), types::LabelId{2}, false);
  const ResidentNodeBinding start = ResidentNodeBinding::start();
  switch (state.range(1)) {
    case 0:
      program.instructions.push_back({I::CompareNumber{start, kKey, C::Eq, std::bit_cast<std::uint64_t>(6.0)}});
      break;
    case 1:
      program.instructions.push_back(
          {I::CompareNumber{start, kScore, C::Greater, std::bit_cast<std::uint64_t>(1000.5)}});
      break;
    default:
      program.instructions.push_back({I::CompareBoolean{start, kFlag, C::Eq, true}});
      program.instructions.push_back({I::Not{1}});
      break;
  }
  program.instructions.push_back({I::Or{0, static_cast<std::uint16_t>(program.instructions.size() - 1)}});
  program.output = static_cast<std::uint16_t>(program.instructions.size() - 1);
  q.property_filters.push_back(std::move(program));
  q.integer_projections.push_back({ResidentNodeBinding::start(), kKey});
  run_pipeline(state, q);
}

// MATCH (n) WHERE <a test of a property holding integers, floats and
// texts> RETURN n.key, the second argument choosing it: 0 `n.mixed <
// 500000` (half the rows), 1 `n.mixed = 1000` (almost none), 2 `n:L2 OR
// NOT n.mixed >= 250000.5` (under logic), 3 `n.mixed <> true` (a Boolean
// against numbers), 4 the filter scan's hop to `m` with `m.mixed > 750000`,
// 5 `n.mixed = 'n'` (a text equality, every 13th row), 6 `n.mixed IN [1000,
// 2000.0, 'n', null]`, 7 `n.mixed IN` 64 numbers and a text, 8 `n.mixed <
// 9007199254740993` (an integer past 2^53, every number).
void BM_NodePipelineMixedCompare(benchmark::State& state) {
  using I = execution::ResidentPropertyFilterInstruction;
  using C = execution::CompareOp;
  auto q = filter_request();
  q.labels.clear();
  q.predicates.clear();
  execution::ResidentPropertyFilterProgram program;
  auto& is = program.instructions;
  const ResidentNodeBinding start = ResidentNodeBinding::start();
  const auto number = [](ResidentNodeBinding b, C op, double x) {
    return I{I::CompareNumber{b, kMixed, op, std::bit_cast<std::uint64_t>(x)}};
  };
  using Constant = execution::ResidentFilterConstant;
  using Step = execution::ResidentFilterStep;
  const auto integer = [](std::int64_t i) { return Constant{Constant::Kind::Integer, false, i, 0, {}}; };
  const auto real = [](double d) {
    return Constant{Constant::Kind::Float, false, 0, std::bit_cast<std::uint64_t>(d), {}};
  };
  const auto text = [](std::string t) { return Constant{Constant::Kind::String, false, 0, 0, std::move(t)}; };
  // `n.mixed op item` or `n.mixed IN items`, as the compiler writes them.
  const auto computed = [&](std::vector<Constant> items, C op, bool in) {
    Step read;
    read.kind = Step::Kind::Property, read.binding = start, read.property = kMixed;
    std::vector<Step> steps{read};
    if (!in) {
      Step k;
      k.kind = Step::Kind::Constant, k.constants = std::move(items);
      steps.push_back(std::move(k));
    }
    Step last;
    last.kind = in ? Step::Kind::In : Step::Kind::Compare, last.operation = op;
    if (in) last.constants = std::move(items);
    steps.push_back(std::move(last));
    return I{I::Compute{std::move(steps)}};
  };
  switch (state.range(1)) {
    case 0: is.push_back(number(start, C::Less, 500000.0)); break;
    case 1: is.push_back(number(start, C::Eq, 1000.0)); break;
    case 2:
      is.push_back({I::NodeLabels{start, {types::LabelId{2}}}});
      is.push_back(number(start, C::GreaterOrEqual, 250000.5));
      is.push_back({I::Not{1}});
      is.push_back({I::Or{0, 2}});
      break;
    case 3: is.push_back({I::CompareBoolean{start, kMixed, C::NotEq, true}}); break;
    case 5: is.push_back(computed({text("n")}, C::Eq, false)); break;
    case 6: is.push_back(computed({integer(1000), real(2000.0), text("n"), {}}, C::Eq, true)); break;
    case 7: {
      std::vector<Constant> items;
      for (std::int64_t k = 0; k < 64; ++k) items.push_back(k % 2 == 0 ? integer(k * 15625) : real(k * 15625.0));
      items.push_back(text("n"));
      is.push_back(computed(std::move(items), C::Eq, true));
      break;
    }
    case 8: is.push_back(computed({integer((std::int64_t{1} << 53) + 1)}, C::Less, false)); break;
    default:
      q = filter_request();
      q.expansion = execution::ResidentExpansion{};
      q.expansion->relationship_types = {types::RelationshipTypeId{1}};
      is.push_back(number(ResidentNodeBinding::end(), C::Greater, 750000.0));
      break;
  }
  program.output = static_cast<std::uint16_t>(is.size() - 1);
  q.property_filters.push_back(std::move(program));
  q.integer_projections.push_back({ResidentNodeBinding::start(), kKey});
  run_pipeline(state, q);
}

// MATCH (n) WHERE <a computed test of a typed column> RETURN n.key, the
// second argument choosing it: 0 `n.key IN [3, 14, 15, 92, 65]`, 1
// `n.score IN` 64 floats and integers, 2 `NOT n.flag IN [true, null]`, 3
// `n.score < 9007199254740993` (an integer past 2^53 against floats).
void BM_NodePipelineTypedComputed(benchmark::State& state) {
  using I = execution::ResidentPropertyFilterInstruction;
  using Constant = execution::ResidentFilterConstant;
  using Step = execution::ResidentFilterStep;
  auto q = filter_request();
  q.labels.clear();
  q.predicates.clear();
  const ResidentNodeBinding start = ResidentNodeBinding::start();
  const auto integer = [](std::int64_t i) { return Constant{Constant::Kind::Integer, false, i, 0, {}}; };
  const auto real = [](double d) {
    return Constant{Constant::Kind::Float, false, 0, std::bit_cast<std::uint64_t>(d), {}};
  };
  Step read;
  read.kind = Step::Kind::Property, read.binding = start;
  Step last;
  last.kind = Step::Kind::In;
  std::vector<Step> steps;
  execution::ResidentPropertyFilterProgram program;
  switch (state.range(1)) {
    case 0:
      read.property = kKey;
      last.constants = {integer(3), integer(14), integer(15), integer(92), integer(65)};
      break;
    case 1:
      read.property = kScore;
      for (std::int64_t k = 0; k < 64; ++k)
        last.constants.push_back(k % 2 == 0 ? integer(k * 2100) : real(static_cast<double>(k * 15625) / 7.0));
      break;
    case 2:
      read.property = kFlag;
      last.constants = {Constant{Constant::Kind::Boolean, true, 0, 0, {}}, Constant{}};
      break;
    default: {
      read.property = kScore;
      Step k;
      k.kind = Step::Kind::Constant, k.constants = {integer((std::int64_t{1} << 53) + 1)};
      steps = {read, k};
      last.kind = Step::Kind::Compare, last.operation = execution::CompareOp::Less;
      break;
    }
  }
  if (steps.empty()) steps = {read};
  steps.push_back(std::move(last));
  program.instructions.push_back({I::Compute{std::move(steps)}});
  if (state.range(1) == 2) program.instructions.push_back({I::Not{0}});
  program.output = static_cast<std::uint16_t>(program.instructions.size() - 1);
  q.property_filters.push_back(std::move(program));
  q.integer_projections.push_back({start, kKey});
  run_pipeline(state, q);
}

// MATCH (n) WHERE <arithmetic on a property, then a comparison> RETURN
// n.key, the second argument choosing it: 0 `n.wide % 997 = 0`, 1
// `n.wide / 7 + n.key > 100000`, 2 `-n.wide * 3 <= -1500000`, 3
// `n.score % 2.5 < 1` (floats), 4 `n.wide * 0.5 >= 250000.25` (an integer
// times a float).
void BM_NodePipelineArithmetic(benchmark::State& state) {
  using I = execution::ResidentPropertyFilterInstruction;
  using Constant = execution::ResidentFilterConstant;
  using Step = execution::ResidentFilterStep;
  using K = Step::Kind;
  auto q = filter_request();
  q.labels.clear();
  q.predicates.clear();
  const ResidentNodeBinding start = ResidentNodeBinding::start();
  const auto read = [&](types::PropertyId p) {
    Step s;
    s.kind = K::Property, s.binding = start, s.property = p;
    return s;
  };
  const auto integer = [](std::int64_t i) {
    Step s;
    s.kind = K::Constant, s.constants = {Constant{Constant::Kind::Integer, false, i, 0, {}}};
    return s;
  };
  const auto real = [](double d) {
    Step s;
    s.kind = K::Constant,
    s.constants = {Constant{Constant::Kind::Float, false, 0, std::bit_cast<std::uint64_t>(d), {}}};
    return s;
  };
  const auto op = [](K k, execution::CompareOp c = execution::CompareOp::Eq) {
    Step s;
    s.kind = k, s.operation = c;
    return s;
  };
  using C = execution::CompareOp;
  std::vector<Step> steps;
  switch (state.range(1)) {
    case 0: steps = {read(kWide), integer(997), op(K::Modulo), integer(0), op(K::Compare, C::Eq)}; break;
    case 1:
      steps = {
          read(kWide), integer(7), op(K::Divide), read(kKey), op(K::Add), integer(100000), op(K::Compare, C::Greater)};
      break;
    case 2:
      steps = {read(kWide),     op(K::Negate),     integer(3),
               op(K::Multiply), integer(-1500000), op(K::Compare, C::LessOrEqual)};
      break;
    case 3: steps = {read(kScore), real(2.5), op(K::Modulo), integer(1), op(K::Compare, C::Less)}; break;
    default:
      steps = {read(kWide), real(0.5), op(K::Multiply), real(250000.25), op(K::Compare, C::GreaterOrEqual)};
      break;
  }
  execution::ResidentPropertyFilterProgram program;
  program.instructions.push_back({I::Compute{std::move(steps)}});
  q.property_filters.push_back(std::move(program));
  q.integer_projections.push_back({start, kKey});
  run_pipeline(state, q);
}

// A list or map item of an IN list, as its canonical document.
std::string document_of(types::DocumentItem item) {
  const types::RootKind root = item.is_map() ? types::RootKind::Map : types::RootKind::List;
  auto bytes = types::document::encode(std::move(item), root);
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}
types::DocumentItem list_item(std::initializer_list<std::optional<double>> values, bool floats = false) {
  std::vector<types::DocumentItem> items;
  for (const auto& v : values) {
    if (!v) items.emplace_back();
    else if (floats) items.emplace_back(types::ScalarValue::float_(*v));
    else items.emplace_back(types::ScalarValue::integer(static_cast<std::int64_t>(*v)));
  }
  return types::DocumentItem(std::move(items));
}

// MATCH (n) WHERE <an IN test of a list or map column> RETURN n.key, the
// second argument choosing it: 0 `n.tags IN [[1, 2], [3]]`, 1 `n.tags IN`
// 24 lists of one to three integers or floats, 2 `NOT n.tags IN [[1,
// null], [0.0, 2.5]]` (a null inside, floats against integers), 3 `n.doc
// IN [{a: 1, b: 'x'}, {a: [1, 3]}]` (maps, one nested).
void BM_NodePipelineDocumentIn(benchmark::State& state) {
  using I = execution::ResidentPropertyFilterInstruction;
  using Step = execution::ResidentFilterStep;
  auto q = filter_request();
  q.labels.clear();
  q.predicates.clear();
  const ResidentNodeBinding start = ResidentNodeBinding::start();
  Step read;
  read.kind = Step::Kind::Property, read.binding = start, read.property = kTags;
  Step last;
  last.kind = Step::Kind::In;
  switch (state.range(1)) {
    case 0: last.documents = {document_of(list_item({1, 2})), document_of(list_item({3}))}; break;
    case 1:
      for (int k = 0; k < 24; ++k) {
        const double a = k % 5, b = (k / 5) % 5;
        last.documents.push_back(document_of(k % 3 == 0   ? list_item({a})
                                             : k % 3 == 1 ? list_item({a, b}, k % 2 == 0)
                                                          : list_item({a, b, 4})));
      }
      break;
    case 2:
      last.documents = {document_of(list_item({1, std::nullopt})), document_of(list_item({0.0, 2.5}, true))};
      break;
    default: {
      read.property = kDoc;
      types::DocumentItemMap first;
      first.insert(std::string_view("a"), types::DocumentItem(types::ScalarValue::integer(1)));
      first.insert(std::string_view("b"), types::DocumentItem(types::ScalarValue::string("x")));
      types::DocumentItemMap second;
      second.insert(std::string_view("a"), list_item({1, 3}));
      last.documents = {document_of(types::DocumentItem(std::move(first))),
                        document_of(types::DocumentItem(std::move(second)))};
      break;
    }
  }
  execution::ResidentPropertyFilterProgram program;
  program.instructions.push_back({I::Compute{{read, last}}});
  if (state.range(1) == 2) program.instructions.push_back({I::Not{0}});
  program.output = static_cast<std::uint16_t>(program.instructions.size() - 1);
  q.property_filters.push_back(std::move(program));
  q.integer_projections.push_back({start, kKey});
  run_pipeline(state, q);
}

// MATCH (n) RETURN n.key ORDER BY <the property of integers, floats and
// texts>, the second argument choosing the shape: 0 `n.mixed` (every row),
// 1 `n.mixed DESC LIMIT 100`, 2 `n.mixed, n.wide DESC LIMIT 100` (the page
// cut by the first key), 3 `n.key, n.mixed` (the mixed key second).
void BM_NodePipelineMixedOrder(benchmark::State& state) {
  auto q = filter_request();
  q.labels.clear();
  q.predicates.clear();
  const ResidentNodeBinding start = ResidentNodeBinding::start();
  switch (state.range(1)) {
    case 0: q.orders.push_back({start, kMixed, false, false}); break;
    case 1:
      q.orders.push_back({start, kMixed, true, false});
      q.limit = 100;
      break;
    case 2:
      q.orders.push_back({start, kMixed, false, false});
      q.orders.push_back({start, kWide, true, false});
      q.limit = 100;
      break;
    default:
      q.orders.push_back({start, kKey, false, false});
      q.orders.push_back({start, kMixed, false, false});
      break;
  }
  q.integer_projections.push_back({start, kKey});
  run_pipeline(state, q);
}

// MATCH (n) RETURN n.key ORDER BY <the property of dates, local and zoned
// datetimes, durations and integers>, the second argument choosing the
// shape: 0 `n.moment` (every row), 1 `n.moment LIMIT 100`, 2 `n.moment DESC
// LIMIT 10`, 3 `n.key, n.moment` (the temporal key second).
void BM_NodePipelineTemporalOrder(benchmark::State& state) {
  auto q = filter_request();
  q.labels.clear();
  q.predicates.clear();
  const ResidentNodeBinding start = ResidentNodeBinding::start();
  switch (state.range(1)) {
    case 0: q.orders.push_back({start, kMoment, false, false}); break;
    case 1:
      q.orders.push_back({start, kMoment, false, false});
      q.limit = 100;
      break;
    case 2:
      q.orders.push_back({start, kMoment, true, false});
      q.limit = 10;
      break;
    default:
      q.orders.push_back({start, kKey, false, false});
      q.orders.push_back({start, kMoment, false, false});
      break;
  }
  q.integer_projections.push_back({start, kKey});
  run_pipeline(state, q);
}

// MATCH (n) WHERE NOT n:L1 RETURN n.wide LIMIT 1000: the first rows pass.
void BM_NodePipelineLabelTestLimit(benchmark::State& state) {
  auto q = filter_request();
  q.labels.clear();
  q.predicates.clear();
  q.property_filters.push_back(label_test(ResidentNodeBinding::start(), types::LabelId{1}, true));
  q.limit = 1000;
  q.integer_projections.push_back({ResidentNodeBinding::start(), kWide});
  run_pipeline(state, q);
}

// The filter scan, SKIP 100 LIMIT 1000.
void BM_NodePipelineFilterScanPage(benchmark::State& state) {
  auto q = filter_request();
  q.offset = 100;
  q.limit = 1000;
  q.integer_projections.push_back({ResidentNodeBinding::start(), kWide});
  run_pipeline(state, q);
}

// MATCH (n:L1) WHERE n.wide < 0 RETURN n.wide LIMIT 10: no row passes, so
// every node is read.
void BM_NodePipelineEmptyScanLimit(benchmark::State& state) {
  auto q = filter_request();
  q.predicates.front().operand = 0;
  q.limit = 10;
  q.integer_projections.push_back({ResidentNodeBinding::start(), kWide});
  run_pipeline(state, q);
}

// The filter scan's hop, LIMIT 1000.
void BM_NodePipelineOneHopLimit(benchmark::State& state) {
  auto q = filter_request();
  execution::ResidentExpansion hop;
  hop.relationship_types = {types::RelationshipTypeId{1}};
  q.expansion = hop;
  q.limit = 1000;
  q.integer_projections.push_back({ResidentNodeBinding::end(), kWide});
  run_pipeline(state, q);
}

// MATCH (n:L1)-[:T1]->(m) WHERE n.wide < 500000 AND NOT m:L3 RETURN n.wide
void BM_NodePipelineHopEndLabel(benchmark::State& state) {
  auto q = filter_request();
  execution::ResidentExpansion hop;
  hop.relationship_types = {types::RelationshipTypeId{1}};
  q.expansion = hop;
  q.property_filters.push_back(label_test(ResidentNodeBinding::end(), types::LabelId{3}, true));
  q.integer_projections.push_back({ResidentNodeBinding::start(), kWide});
  run_pipeline(state, q);
}

// MATCH (n:L1)-[:T1]-(m) WHERE n.wide < 500000 RETURN m.key
void BM_NodePipelineUndirectedHop(benchmark::State& state) {
  auto q = filter_request();
  execution::ResidentExpansion hop;
  hop.direction = execution::ResidentDirection::Undirected;
  hop.relationship_types = {types::RelationshipTypeId{1}};
  q.expansion = hop;
  q.integer_projections.push_back({ResidentNodeBinding::end(), kKey});
  run_pipeline(state, q);
}

// The two-hop shapes: 0 MATCH (n:L1)-[:T1]->(m)-[:T2]->(o) WHERE
// n.wide < 500000 AND o.key < 50 RETURN m.key, o.wide; 1 MATCH
// (n:L1)<-[:T1]-(m)-[:T2]->(o) WHERE n.wide < 500000 AND m.key < 50 RETURN
// o.key (an incoming hop first, the intermediate node filtered); 2 MATCH
// (n:L1)-[:T1]-(m)-[]-(o) WHERE n.wide < 500000 AND NOT o:L3 RETURN n.wide
// (both hops both ways, the merged walk, the second of any type, the
// end's label tested).
execution::ResidentNodePipelineRequest two_hops_request(int shape) {
  auto q = filter_request();
  execution::ResidentExpansion first;
  first.relationship_types = {types::RelationshipTypeId{1}};
  execution::ResidentExpansion second;
  if (shape == 0) {
    second.relationship_types = {types::RelationshipTypeId{2}};
    second.end_predicates.push_back({ResidentNodeBinding::end(), kKey, execution::CompareOp::Less, 50});
    q.integer_projections.push_back({ResidentNodeBinding::intermediate(0), kKey});
    q.integer_projections.push_back({ResidentNodeBinding::end(), kWide});
  } else if (shape == 1) {
    first.direction = execution::ResidentDirection::Incoming;
    first.end_predicates.push_back({ResidentNodeBinding::end(), kKey, execution::CompareOp::Less, 50});
    second.relationship_types = {types::RelationshipTypeId{2}};
    q.integer_projections.push_back({ResidentNodeBinding::end(), kKey});
  } else {
    first.direction = execution::ResidentDirection::Undirected;
    second.direction = execution::ResidentDirection::Undirected;
    q.property_filters.push_back(label_test(ResidentNodeBinding::end(), types::LabelId{3}, true));
    q.integer_projections.push_back({ResidentNodeBinding::start(), kWide});
  }
  q.expansion = first;
  q.continuations.push_back(second);
  return q;
}

void BM_NodePipelineTwoHops(benchmark::State& state) { run_pipeline(state, two_hops_request(0)); }
void BM_NodePipelineTwoHopsInOut(benchmark::State& state) { run_pipeline(state, two_hops_request(1)); }
void BM_NodePipelineTwoHopsUndirected(benchmark::State& state) { run_pipeline(state, two_hops_request(2)); }

// The two-hop shapes (second argument) on the device straight over the
// project's image with no row replaced (first argument 0) or with 16,384
// rows of each direction spread over the rows replaced by their true lists
// (1): what reading rows after writes costs the walk.
struct ReplacedImages {
  gpu::tensor::MetalDevice device = *gpu::tensor::MetalDevice::new_(0);
  std::unique_ptr<gpu::GpuResident> none, replaced;
};
ReplacedImages& replaced_images() {
  static ReplacedImages* made = [] {
    auto* out = new ReplacedImages();
    auto up = gpu::GpuResident::upload(execution::ResidentProjectImage::graph_only(graph_of(kNodes, kEdges)),
                                       gpu::tensor::Device::metal(out->device));
    if (!up) std::abort();
    out->none = std::make_unique<gpu::GpuResident>(std::move(*up));
    out->replaced =
        std::make_unique<gpu::GpuResident>(bench::with_spread_rows_replaced(*out->none, out->device, 16'384));
    return out;
  }();
  return *made;
}

void BM_NodePipelineTwoHopsOverReplacedRows(benchmark::State& state) {
  const ReplacedImages& f = replaced_images();
  const gpu::GpuResident& image = state.range(0) == 0 ? *f.none : *f.replaced;
  auto q = two_hops_request(static_cast<int>(state.range(1)));
  q.project = image.project;
  const types::CancellationToken cancel;
  for (auto _ : state) {
    auto r = gpu::device_node_pipeline(f.device, image, q, cancel);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
}

// MATCH (n:L1)-[:T1]->(m) WHERE n.wide < 500000 RETURN m.key, count(*)
void BM_NodeGroupPipelineEndKeyCount(benchmark::State& state) {
  execution::ResidentNodeGroupPipelineRequest g;
  g.pipeline = filter_request();
  execution::ResidentExpansion hop;
  hop.relationship_types = {types::RelationshipTypeId{1}};
  g.pipeline.expansion = hop;
  g.key = execution::ResidentI64Projection{ResidentNodeBinding::end(), kKey};
  g.max_output_rows = UINT64_MAX;
  run_groups(state, g);
}

// ... RETURN n.key, count(DISTINCT n.wide)
void BM_NodeGroupPipelineDistinctCount(benchmark::State& state) {
  execution::ResidentNodeGroupPipelineRequest g;
  g.pipeline = filter_request();
  g.key = execution::ResidentI64Projection{ResidentNodeBinding::start(), kKey};
  g.value = execution::ResidentI64Projection{ResidentNodeBinding::start(), kWide};
  g.aggregate = execution::ResidentGroupAggregate::CountValues;
  g.distinct_values = true;
  g.max_output_rows = UINT64_MAX;
  run_groups(state, g);
}

// ... RETURN n.key, sum(n.wide)
void BM_NodeGroupPipelineKeyedSum(benchmark::State& state) {
  execution::ResidentNodeGroupPipelineRequest g;
  g.pipeline = filter_request();
  g.key = execution::ResidentI64Projection{ResidentNodeBinding::start(), kKey};
  g.value = execution::ResidentI64Projection{ResidentNodeBinding::start(), kWide};
  g.aggregate = execution::ResidentGroupAggregate::Sum;
  g.max_output_rows = UINT64_MAX;
  run_groups(state, g);
}

// ... RETURN n.key, sum(n.score) / avg / max / stDev: float folds in row
// order, one group a thread.
void BM_NodeGroupPipelineKeyedFloat(benchmark::State& state) {
  const execution::ResidentGroupAggregate aggregates[] = {
      execution::ResidentGroupAggregate::Sum, execution::ResidentGroupAggregate::Average,
      execution::ResidentGroupAggregate::Maximum, execution::ResidentGroupAggregate::SampleVariance};
  execution::ResidentNodeGroupPipelineRequest g;
  g.pipeline = filter_request();
  g.key = execution::ResidentI64Projection{ResidentNodeBinding::start(), kKey};
  g.value = execution::ResidentI64Projection{ResidentNodeBinding::start(), kScore};
  g.float_value = true;
  g.aggregate = aggregates[state.range(1)];
  g.square_root = g.aggregate == execution::ResidentGroupAggregate::SampleVariance;
  g.max_output_rows = UINT64_MAX;
  run_groups(state, g);
}

// MATCH (n) WHERE n.wide < 500000 RETURN count(*)
void BM_NodeGroupPipelineCount(benchmark::State& state) {
  execution::ResidentNodeGroupPipelineRequest g;
  g.pipeline = filter_request();
  g.pipeline.labels.clear();
  g.max_output_rows = UINT64_MAX;
  run_groups(state, g);
}

BENCHMARK(BM_NodePipelineFilterScan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodePipelineTwoPredicates)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodePipelineOrderPage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodePipelineTwoKeyPage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodePipelineTwoKeyPageWide)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodePipelineTopPage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodePipelineOrderAll)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodePipelineOneHop)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodePipelineLabelTest)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodePipelineLabelTestLimit)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodePipelineFilterScanPage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodePipelineEmptyScanLimit)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodePipelineOneHopLimit)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodePipelineLabelOrNull)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodePipelineLabelOrNumber)->ArgsProduct({{0, 1}, {0, 1, 2}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodePipelineMixedCompare)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3, 4, 5, 6, 7, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_NodePipelineTypedComputed)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_NodePipelineArithmetic)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_NodePipelineDocumentIn)->ArgsProduct({{0, 1}, {0, 1, 2, 3}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodePipelineMixedOrder)->ArgsProduct({{0, 1}, {0, 1, 2, 3}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodePipelineTemporalOrder)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_NodePipelineHopEndLabel)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodePipelineUndirectedHop)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodePipelineTwoHops)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodePipelineTwoHopsInOut)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodePipelineTwoHopsUndirected)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodePipelineTwoHopsOverReplacedRows)
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_NodePipelineValueMatrix)->ArgsProduct({{0, 1}, {0, 1, 2}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodeGroupPipelineEndKeyCount)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodeGroupPipelineDistinctCount)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodeGroupPipelineKeyedSum)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodeGroupPipelineKeyedFloat)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_NodeGroupPipelineCount)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

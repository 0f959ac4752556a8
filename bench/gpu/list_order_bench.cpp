// ORDER BY a list property on the Metal backend against the CPU backend, on
// 1M nodes, through the backend interface. Three list properties: integer
// lists (one to four integers below 1000, many sharing a prefix), text lists
// (one to three texts of 8 to 16 bytes) and lists of several kinds across
// the rows (integers, floats, texts, Booleans and dates, a quarter each
// apart from the Booleans and dates); and a column of several kinds, half
// integer lists and half integers. A tenth of the rows hold no list. The
// first argument runs the device (0) or the CPU backend (1); the second
// picks the property (0 integers, 1 texts, 2 several kinds, 3 lists beside
// integers); the third the
// shape: 0 every row ascending, 1 DESC LIMIT 100, 2 `n.key, <property>`
// (the list second).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_backends.h"
#include "bench_graph.h"
#include "order_shapes.h"
#include "types/document.h"

namespace {

using namespace qv;
using types::ScalarValue;

constexpr std::uint64_t kNodes = 1'000'000;
constexpr types::PropertyId kKey{1}, kIntegers{2}, kTexts{3}, kKinds{4}, kBeside{5};

ScalarValue list_of(std::vector<ScalarValue> values) {
  std::vector<types::DocumentItem> items;
  for (ScalarValue& v : values) items.emplace_back(std::move(v));
  return ScalarValue::list(types::DocumentList::new_(std::move(items)).value());
}

types::Rc<graph::GraphSnapshot> graph_of(std::uint64_t nodes) {
  auto g = types::Rc<graph::GraphSnapshot>::make();
  std::uint64_t x = 88172645463325252ULL;
  auto next = [&] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  const auto text = [&] {
    std::string s(8 + next() % 9, 'a');
    for (char& ch : s) ch = static_cast<char>('a' + next() % 26);
    return s;
  };
  for (std::uint64_t r = 0; r < nodes; ++r) {
    g->node_ids.push_back(graph::NodeId{r + 1});
    g->node_layers.push_back(static_cast<types::Layer>(0));
    g->node_revisions.push_back(1);
    g->node_live.push_back(1);
    const types::LabelId labels[] = {types::LabelId{0}};
    (void)g->node_labels.push(labels);
    std::vector<graph::PropertyPair> props;
    props.push_back({kKey, ScalarValue::integer(static_cast<std::int64_t>(next() % 100))});
    if (r % 10 != 7) {
      std::vector<ScalarValue> integers, texts, kinds;
      for (std::uint64_t k = 1 + next() % 4; k > 0; --k)
        integers.push_back(ScalarValue::integer(static_cast<std::int64_t>(next() % 1000)));
      for (std::uint64_t k = 1 + next() % 3; k > 0; --k) texts.push_back(ScalarValue::string(text()));
      const std::uint64_t kind = next() % 8;
      for (std::uint64_t k = 1 + next() % 3; k > 0; --k) {
        const auto v = static_cast<std::int64_t>(next() % 1000);
        switch (kind) {
          case 0:
          case 1: kinds.push_back(ScalarValue::integer(v)); break;
          case 2:
          case 3: kinds.push_back(ScalarValue::float_(static_cast<double>(v) / 4)); break;
          case 4:
          case 5: kinds.push_back(ScalarValue::string(text())); break;
          case 6: kinds.push_back(ScalarValue::boolean(v % 2 == 0)); break;
          default: kinds.push_back(ScalarValue::date(v)); break;
        }
      }
      props.push_back({kBeside, r % 2 == 0 ? list_of(integers) : ScalarValue::integer(static_cast<std::int64_t>(r))});
      props.push_back({kIntegers, list_of(std::move(integers))});
      props.push_back({kTexts, list_of(std::move(texts))});
      props.push_back({kKinds, list_of(std::move(kinds))});
    }
    (void)g->node_properties.push_row(props);
  }
  bench::add_random_relationships(*g, nodes, nodes, next);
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

void BM_NodePipelineListOrder(benchmark::State& state) {
  const types::PropertyId properties[] = {kIntegers, kTexts, kKinds, kBeside};
  bench::run_order_shape(state, backends(), kKey, properties[state.range(1)]);
}

}  // namespace

BENCHMARK(BM_NodePipelineListOrder)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

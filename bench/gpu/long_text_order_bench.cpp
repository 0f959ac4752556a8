// ORDER BY a property of integers and texts on the Metal backend against
// the CPU backend, on 1M nodes, through the backend interface. Three such
// properties: short texts (at most 16 bytes, one window of key bytes),
// long texts of 300 bytes that differ within their first 16 (few ties
// past the first 256 bytes) and long texts of 300 bytes sharing their
// first 280 (every text tied past the first window). Half the rows hold
// a text, the rest an integer. The first argument runs the device (0) or
// the CPU backend (1); the second picks the property (0 short, 1 few ties,
// 2 many ties); the third the shape: 0 every row ascending, 1 DESC LIMIT
// 100, 2 `n.key, <property>` (the texts second).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_backends.h"
#include "bench_graph.h"
#include "order_shapes.h"

namespace {

using namespace qv;

constexpr std::uint64_t kNodes = 1'000'000;
constexpr types::PropertyId kKey{1}, kShort{2}, kFew{3}, kMany{4};

std::string digits_of(std::uint64_t v) {
  std::string s(16, '0');
  for (std::size_t i = 16; i-- > 0; v /= 10) s[i] = static_cast<char>('0' + v % 10);
  return s;
}

types::Rc<graph::GraphSnapshot> graph_of(std::uint64_t nodes) {
  auto g = types::Rc<graph::GraphSnapshot>::make();
  std::uint64_t x = 88172645463325252ULL;
  auto next = [&] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  const std::string shared(280, 'p'), filler(284, 'f');
  for (std::uint64_t r = 0; r < nodes; ++r) {
    g->node_ids.push_back(graph::NodeId{r + 1});
    g->node_layers.push_back(static_cast<types::Layer>(0));
    g->node_revisions.push_back(1);
    g->node_live.push_back(1);
    const types::LabelId labels[] = {types::LabelId{0}};
    (void)g->node_labels.push(labels);
    std::vector<graph::PropertyPair> props;
    props.push_back({kKey, types::ScalarValue::integer(static_cast<std::int64_t>(next() % 100))});
    const std::uint64_t v = next() % kNodes;
    const bool text = r % 2 == 0;
    const auto number = types::ScalarValue::integer(static_cast<std::int64_t>(v));
    props.push_back({kShort, text ? types::ScalarValue::string(digits_of(v)) : number});
    props.push_back({kFew, text ? types::ScalarValue::string(digits_of(v) + filler) : number});
    props.push_back({kMany, text ? types::ScalarValue::string(shared + digits_of(v).substr(4) + "abcdefgh") : number});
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

void BM_NodePipelineLongTextOrder(benchmark::State& state) {
  bench::run_order_shape(state, backends(), kKey, state.range(1) == 0 ? kShort : state.range(1) == 1 ? kFew : kMany);
}

}  // namespace

BENCHMARK(BM_NodePipelineLongTextOrder)
    ->ArgsProduct({{0, 1}, {0, 1, 2}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

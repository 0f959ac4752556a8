// The durable records of the database: a graph write's mutation record
// encoded (plain and bounded) and decoded, and the state record of a project
// streamed out and read back.

#include <benchmark/benchmark.h>

#include "server/server/database_mutation.h"
#include "server/server/deflated_payload.h"
#include "server/server/state_serialization.h"

namespace {

using namespace qv;
using namespace qv::server;
namespace cbor = types::cbor;

// N node inserts with labels and three properties each, and N edges.
DatabaseMutation graph_write(std::size_t n) {
  dbm::Graph g;
  std::array<std::uint8_t, 16> id{};
  id[0] = 7;
  g.project = types::ProjectId{types::Uuid(id)};
  for (std::size_t i = 1; i <= n; ++i) {
    graph::mutation::InsertNode node;
    node.input.id = types::NodeId{i};
    node.input.revision = 9;
    node.input.labels = {graph::StoreLabelId(1)};
    node.input.properties = {{graph::StorePropertyId(1), types::ScalarValue::string("name-" + std::to_string(i))},
                             {graph::StorePropertyId(2), types::ScalarValue::integer(static_cast<std::int64_t>(i))},
                             {graph::StorePropertyId(3), types::ScalarValue::float_(0.25 * static_cast<double>(i))}};
    g.mutations.push_back(std::move(node));
    graph::mutation::InsertEdge edge;
    edge.input.id = types::EdgeId{i};
    edge.input.source = types::NodeId{i};
    edge.input.target = types::NodeId{i == n ? 1 : i + 1};
    edge.input.relationship_type = graph::StoreRelationshipTypeId(1);
    g.mutations.push_back(std::move(edge));
  }
  g.validation.dependencies.entities[cypher::EntityDependency::node(1)] = 3;
  return g;
}

void BM_MutationEncodePlain(benchmark::State& st) {
  const DatabaseMutation m = graph_write(static_cast<std::size_t>(st.range(0)));
  std::size_t bytes = 0;
  for (auto _ : st) {
    auto out = encode_database_mutation(m);
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(bytes * st.iterations()));
}
BENCHMARK(BM_MutationEncodePlain)->Arg(1)->Arg(10'000);

void BM_MutationEncodeBounded(benchmark::State& st) {
  const DatabaseMutation m = graph_write(static_cast<std::size_t>(st.range(0)));
  std::size_t bytes = 0;
  for (auto _ : st) {
    auto out = encode_database_mutation_bounded(m, 64ull << 20);
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(bytes * st.iterations()));
}
BENCHMARK(BM_MutationEncodeBounded)->Arg(1)->Arg(10'000);

// A bulk load's record: N created nodes of two or six properties and the
// creation stamp every created node carries (a zoned date-time), no edges.
DatabaseMutation node_load(std::size_t n, bool six) {
  dbm::Graph g;
  std::array<std::uint8_t, 16> id{};
  id[0] = 7;
  g.project = types::ProjectId{types::Uuid(id)};
  const types::ScalarValue stamp =
      types::ScalarValue::zoned_date_time({1'766'300'000, 123'456'789, types::SharedText::copy_of("UTC")});
  for (std::size_t i = 1; i <= n; ++i) {
    graph::mutation::InsertNode node;
    node.input.id = types::NodeId{i};
    node.input.revision = 9;
    node.input.labels = {graph::StoreLabelId(1)};
    auto& p = node.input.properties;
    p.emplace_back(graph::StorePropertyId(0), types::ScalarValue::integer(static_cast<std::int64_t>(i)));
    p.emplace_back(graph::StorePropertyId(1), types::ScalarValue::string("p" + std::to_string(i)));
    if (six) {
      p.emplace_back(graph::StorePropertyId(2), types::ScalarValue::integer(static_cast<std::int64_t>(i % 90)));
      p.emplace_back(graph::StorePropertyId(3), types::ScalarValue::float_(0.25 * static_cast<double>(i)));
      p.emplace_back(graph::StorePropertyId(4), types::ScalarValue::string("city-" + std::to_string(i % 1000)));
      p.emplace_back(graph::StorePropertyId(5), types::ScalarValue::boolean(i % 2 == 0));
    }
    p.emplace_back(graph::StorePropertyId(6), stamp);
    g.mutations.push_back(std::move(node));
  }
  return g;
}

void BM_NodeLoadEncodeBounded(benchmark::State& st) {
  const DatabaseMutation m = node_load(static_cast<std::size_t>(st.range(0)), st.range(1) != 0);
  std::size_t bytes = 0;
  for (auto _ : st) {
    auto out = encode_database_mutation_bounded(m, 64ull << 20);
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(bytes * st.iterations()));
  st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_NodeLoadEncodeBounded)->ArgNames({"nodes", "six"})->Args({10'000, 0})->Args({10'000, 1});

void BM_MutationDecode(benchmark::State& st) {
  const Bytes payload = *encode_database_mutation(graph_write(static_cast<std::size_t>(st.range(0))));
  for (auto _ : st) {
    auto m = decode_database_mutation(payload);
    benchmark::DoNotOptimize(m);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(payload.size() * st.iterations()));
}
BENCHMARK(BM_MutationDecode)->Arg(1)->Arg(10'000)->Arg(20'000);

// A bulk write's record as the commit path logs it: deflated in pieces side
// by side (the calling thread's cost), then read back (a replay's). The
// counters give the logged bytes against the CBOR's.
void BM_MutationDeflate(benchmark::State& st) {
  const Bytes plain = *encode_database_mutation(graph_write(static_cast<std::size_t>(st.range(0))));
  Bytes logged;
  for (auto _ : st) {
    logged = deflate_logged_payload(plain);
    benchmark::DoNotOptimize(logged.data());
  }
  st.counters["cbor_bytes"] = static_cast<double>(plain.size());
  st.counters["logged_bytes"] = static_cast<double>(logged.size());
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * plain.size()));
}
BENCHMARK(BM_MutationDeflate)->Arg(1'000)->Arg(20'000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_MutationDecodeDeflated(benchmark::State& st) {
  const Bytes logged =
      deflate_logged_payload(*encode_database_mutation(graph_write(static_cast<std::size_t>(st.range(0)))));
  for (auto _ : st) {
    auto m = decode_database_mutation(logged);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_MutationDecodeDeflated)->Arg(1'000)->Arg(20'000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A state of one project whose graph holds the nodes and edges of one write.
DatabaseState project_state(std::size_t n) {
  DatabaseState s;
  auto p = std::make_shared<ProjectState>();
  std::array<std::uint8_t, 16> id{};
  id[0] = 7;
  p->id = types::ProjectId{types::Uuid(id)};
  p->display_name = "bench";
  auto& graph = *p->graph;
  (void)graph.apply(graph::mutation::DeclareLabel{"Person", graph::StoreLabelId(1)});
  (void)graph.apply(graph::mutation::DeclareRelationshipType{"KNOWS", graph::StoreRelationshipTypeId(1)});
  for (std::uint32_t k = 1; k <= 3; ++k) {
    (void)graph.apply(graph::mutation::DeclareProperty{"p" + std::to_string(k), graph::StorePropertyId(k)});
  }
  DatabaseMutation write = graph_write(n);
  for (auto& m : std::get<dbm::Graph>(write).mutations) (void)graph.apply(std::move(m));
  s.names.emplace("bench", p->id);
  s.projects.emplace(p->id, std::move(p));
  return s;
}

void BM_StateSerialize(benchmark::State& st) {
  const DatabaseState s = project_state(static_cast<std::size_t>(st.range(0)));
  Bytes out;
  for (auto _ : st) {
    out.clear();
    cbor::Encoder enc(out);
    (void)serialize_database_state(enc, s);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(out.size() * st.iterations()));
}
BENCHMARK(BM_StateSerialize)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_StateDeserializeAndValidate(benchmark::State& st) {
  const DatabaseState s = project_state(static_cast<std::size_t>(st.range(0)));
  Bytes bytes;
  cbor::Encoder enc(bytes);
  (void)serialize_database_state(enc, s);
  for (auto _ : st) {
    cbor::Decoder d{std::span<const std::uint8_t>(bytes)};
    auto back = deserialize_database_state(d);
    benchmark::DoNotOptimize(validate_database_state(*back));
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(bytes.size() * st.iterations()));
}
BENCHMARK(BM_StateDeserializeAndValidate)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

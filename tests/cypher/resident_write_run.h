#pragma once
// A write statement through the engine over a small store, on the host
// (resident route declined) or on the resident route with a CPU backend that
// holds the store's image, for the tests that compare the two answers.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cypher/exec/query_engine.h"
#include "cypher/resident/dispatch.h"
#include "execution/cpu/cpu_backend.h"
#include "graph/index/catalog.h"
#include "graph/store/graph_store.h"
#include "graph/store_index/store_index_graph.h"
#include "graph/temporal/store.h"

namespace qv::cypher::test_support {

// A CPU backend whose one image is the store as it stands.
inline std::unique_ptr<execution::CpuBackend> backend_holding(const graph::GraphStore& store) {
  auto backend = std::make_unique<execution::CpuBackend>(execution::DeviceMemoryGovernor(std::uint64_t{1} << 30, 0));
  auto snapshot = store.snapshot();
  EXPECT_TRUE(snapshot);
  if (snapshot) {
    EXPECT_TRUE(backend->admit_project(
        execution::ResidentProjectImage::graph_only(types::Rc<graph::GraphSnapshot>::make(std::move(*snapshot)))));
  }
  return backend;
}

// A CPU backend whose one image is the store as it stands with the
// catalog's indexes captured.
inline std::unique_ptr<execution::CpuBackend> backend_holding(const graph::GraphStore& store,
                                                              const graph::IndexCatalog& indexes) {
  auto backend = std::make_unique<execution::CpuBackend>(execution::DeviceMemoryGovernor(std::uint64_t{1} << 30, 0));
  auto image = execution::ResidentProjectImage::build(types::ProjectId{}, types::Bookmark{0, store.revision()}, store,
                                                      graph::TemporalStore{}, indexes);
  EXPECT_TRUE(image) << image.error().message();
  if (image) {
    EXPECT_TRUE(backend->admit_project(std::move(*image)));
  }
  return backend;
}

// The statement's output, not committed: fresh ids from 100, the image's
// bookmark the store's revision; the host sees `indexes` when given, and
// reads through the image too with `reads_through_image`.
inline types::Result<exec::ExecutionOutput> run_write(graph::GraphStore& store, execution::CpuBackend& backend,
                                                      const std::string& text, bool resident,
                                                      exec::Parameters parameters,
                                                      const graph::IndexCatalog* indexes = nullptr,
                                                      std::int64_t statement_clock = 1'700'000'000'000'000'000,
                                                      bool reads_through_image = false) {
  exec::ExecutionContext context;
  context.graph = &store;
  context.names = &store.catalog();
  context.index_catalog = indexes;
  context.expected_bookmark = types::Bookmark{0, store.revision()};
  context.write_revision = store.revision() + 1;
  context.next_node_id = 100;
  context.next_edge_id = 100;
  context.statement_clock = statement_clock;
  context.parameters = std::move(parameters);
  if (reads_through_image) context.backend = &backend;
  context.resident_write_backend = [&backend] { return static_cast<execution::ExecutionBackend*>(&backend); };
  resident::set_resident_route_declined_for_testing(!resident);
  auto out = exec::QueryEngine::execute(text, context);
  resident::set_resident_route_declined_for_testing(false);
  return out;
}

// The same mutations in order, reads and writes, counters, columns and rows.
inline void expect_same_write(const exec::ExecutionOutput& resident, const exec::ExecutionOutput& host) {
  EXPECT_EQ(resident.graph_mutations, host.graph_mutations);
  EXPECT_EQ(resident.dependencies, host.dependencies);
  EXPECT_EQ(resident.result.statistics, host.result.statistics);
  EXPECT_EQ(resident.result.schema, host.result.schema);
  EXPECT_EQ(resident.result.batches, host.result.batches);
}

// A small store a test fills, and the backend holding its image once built.
// Names are declared with ids from 1 in the order given.
struct WriteGraph {
  graph::GraphStore store;
  std::unique_ptr<execution::CpuBackend> backend;

  void declare(const std::vector<std::string>& labels, const std::vector<std::string>& properties,
               const std::vector<std::string>& relationship_types = {}) {
    namespace mu = graph::mutation;
    for (std::size_t i = 0; i < labels.size(); ++i)
      (void)store.apply(mu::DeclareLabel{labels[i], types::LabelId(i + 1)});
    for (std::size_t i = 0; i < properties.size(); ++i)
      (void)store.apply(mu::DeclareProperty{properties[i], types::PropertyId(i + 1)});
    for (std::size_t i = 0; i < relationship_types.size(); ++i)
      (void)store.apply(mu::DeclareRelationshipType{relationship_types[i], types::RelationshipTypeId(i + 1)});
  }
  void node(std::uint64_t id, std::vector<types::LabelId> labels, std::vector<graph::PropertyPair> properties) {
    (void)store.apply(graph::mutation::InsertNode{
        graph::NodeInput{types::NodeId(id), types::Layer::OBSERVED, 1, std::move(labels), std::move(properties)}});
  }
  // A relationship of the first declared type.
  void edge(std::uint64_t id, std::uint64_t from, std::uint64_t to, std::vector<graph::PropertyPair> properties) {
    (void)store.apply(graph::mutation::InsertEdge{graph::EdgeInput{types::EdgeId(id), types::NodeId(from),
                                                                   types::NodeId(to), types::RelationshipTypeId(1),
                                                                   types::Layer::OBSERVED, 1, std::move(properties)}});
  }
  void hold_image() { backend = backend_holding(store); }
  // Equality indexes on (label, property) pairs, which both routes see.
  void hold_indexed_image(const std::vector<std::pair<types::LabelId, types::PropertyId>>& indexed) {
    indexes = std::make_unique<graph::IndexCatalog>();
    for (const auto& [label, property] : indexed) {
      const std::string name = "by_" + std::to_string(label.value) + "_" + std::to_string(property.value);
      EXPECT_TRUE(indexes->create_with_vector_population(
          graph::StoreIndexGraph(store), {name, graph::GraphIndexKind::Equality, label, {property}, false}, true));
    }
    backend = backend_holding(store, *indexes);
  }
  types::Result<exec::ExecutionOutput> run(const std::string& text, bool resident, exec::Parameters parameters,
                                           std::int64_t statement_clock = 1'700'000'000'000'000'000) {
    return run_write(store, *backend, text, resident, std::move(parameters), indexes.get(), statement_clock);
  }
  std::unique_ptr<graph::IndexCatalog> indexes;
};

// Runs `text` on the host and then on the resident route (`run(resident)`,
// neither committing): the same answer, or the same error where the host
// may fail, and the route counted (`answered()`) once more exactly when it
// is to take the statement.
template <typename Run, typename Answered>
void expect_hosts_answer(const std::string& text, const Run& run, const Answered& answered, bool taken,
                         bool host_may_fail = false) {
  SCOPED_TRACE(text);
  auto host = run(false);
  if (!host_may_fail) {
    ASSERT_TRUE(host) << host.error().message();
  }
  const std::uint64_t before = answered();
  auto resident = run(true);
  EXPECT_EQ(answered(), before + (taken ? 1 : 0));
  ASSERT_EQ(host.has_value(), resident.has_value()) << (host ? resident.error() : host.error()).message();
  if (!host) {
    EXPECT_EQ(resident.error().code(), host.error().code());
    EXPECT_EQ(resident.error().message(), host.error().message());
    return;
  }
  expect_same_write(*resident, *host);
}

}  // namespace qv::cypher::test_support

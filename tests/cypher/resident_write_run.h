#pragma once
// A write statement through the engine over a small store, on the host
// (resident route declined) or on the resident route with a CPU backend that
// holds the store's image, for the tests that compare the two answers.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cypher/exec/query_engine.h"
#include "cypher/resident/dispatch.h"
#include "execution/cpu/cpu_backend.h"
#include "graph/store/graph_store.h"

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

// The statement's output, not committed: fresh ids from 100, the image's
// bookmark the store's revision.
inline types::Result<exec::ExecutionOutput> run_write(graph::GraphStore& store, execution::CpuBackend& backend,
                                                      const std::string& text, bool resident,
                                                      exec::Parameters parameters) {
  exec::ExecutionContext context;
  context.graph = &store;
  context.names = &store.catalog();
  context.expected_bookmark = types::Bookmark{0, store.revision()};
  context.write_revision = store.revision() + 1;
  context.next_node_id = 100;
  context.next_edge_id = 100;
  context.statement_clock = 1'700'000'000'000'000'000;
  context.parameters = std::move(parameters);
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

}  // namespace qv::cypher::test_support

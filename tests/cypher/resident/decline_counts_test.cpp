// Every decline names its reason, and the dispatcher counts them per family:
// a family whose shape the plan is not, and a family the backend does not
// run, which the dispatcher skips without asking its compiler.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "cypher/resident/decline.h"
#include "cypher/resident_write_run.h"

namespace qv::cypher::resident::decline_counts_test {
namespace {

using types::LabelId;
using types::PropertyId;
using types::ScalarValue;

// The CPU backend without the scalar-values family.
class NoScalarBackend final : public execution::CpuBackend {
 public:
  NoScalarBackend() : execution::CpuBackend(execution::DeviceMemoryGovernor(std::uint64_t{1} << 30, 0)) {}
  bool supports_native_scalar_program() const override { return false; }
};

struct Graph : test_support::WriteGraph {
  // `ids_descending`: the store's rows hold ids 3, 2, 1, out of id order.
  explicit Graph(bool ids_descending = false) {
    declare({"Person"}, {"id"}, {});
    for (std::int64_t k = 1; k <= 3; ++k) {
      const std::int64_t i = ids_descending ? 4 - k : k;
      node(static_cast<std::uint64_t>(i), {LabelId(1)}, {{PropertyId(1), ScalarValue::integer(i)}});
    }
  }

  // `ahead`: the statement expects a later bookmark than the image's;
  // `pending`: the transaction has written a node no read here matches.
  types::Result<exec::ExecutionOutput> read(const std::string& text, execution::ExecutionBackend& backend,
                                            std::uint64_t ahead = 0, bool pending = false) {
    exec::ExecutionContext context;
    context.graph = &store;
    context.names = &store.catalog();
    context.index_catalog = indexes.get();
    context.expected_bookmark = types::Bookmark{0, store.revision() + ahead};
    context.write_revision = store.revision() + 1;
    context.next_node_id = 100;
    context.next_edge_id = 100;
    context.backend = &backend;
    if (pending) {
      context.pending_graph_mutations.push_back(graph::mutation::InsertNode{
          graph::NodeInput{types::NodeId(50), types::Layer::OBSERVED, context.write_revision, {}, {}}});
    }
    return exec::QueryEngine::execute(text, context);
  }
};

std::uint64_t declines(ResidentFamily family, DeclineReason reason) {
  return resident_decline_counts_for_testing()[static_cast<std::size_t>(family)][static_cast<std::size_t>(reason)];
}

TEST(DeclineCounts, EachDeclineIsCountedWithItsReason) {
  Graph graph;
  auto cpu = test_support::backend_holding(graph.store);
  reset_resident_decline_counts_for_testing();
  reset_resident_route_counts_for_testing();
  auto on_cpu = graph.read("RETURN 1 AS x", *cpu);
  ASSERT_TRUE(on_cpu) << on_cpu.error().message();
  EXPECT_EQ(resident_route_counts_for_testing()[static_cast<std::size_t>(ResidentFamily::ScalarValues)], 1u);
  // The range family, tried before it, is not this plan's.
  EXPECT_EQ(declines(ResidentFamily::Range, DeclineReason::NotThisShape), 1u);
  for (std::size_t r = 0; r < kDeclineReasons; ++r)
    EXPECT_EQ(declines(ResidentFamily::ScalarValues, static_cast<DeclineReason>(r)), 0u);

  NoScalarBackend lacking;
  auto snapshot = graph.store.snapshot();
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE(lacking.admit_project(
      execution::ResidentProjectImage::graph_only(types::Rc<graph::GraphSnapshot>::make(std::move(*snapshot)))));
  reset_resident_decline_counts_for_testing();
  reset_resident_route_counts_for_testing();
  auto on_lacking = graph.read("RETURN 1 AS x", lacking);
  ASSERT_TRUE(on_lacking) << on_lacking.error().message();
  EXPECT_EQ(resident_route_counts_for_testing()[static_cast<std::size_t>(ResidentFamily::ScalarValues)], 0u);
  EXPECT_EQ(declines(ResidentFamily::ScalarValues, DeclineReason::BackendLacksCapability), 1u);
  EXPECT_EQ(on_lacking->result.batches, on_cpu->result.batches);

  // A Cypher error the program reaches is the host's to report: its answer
  // would differ, which is no budget.
  reset_resident_decline_counts_for_testing();
  auto failing = graph.read("RETURN 1 / 0 AS x", *cpu);
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "division by zero");
  EXPECT_EQ(declines(ResidentFamily::ScalarValues, DeclineReason::HostAnswerDiffers), 1u);
  EXPECT_EQ(declines(ResidentFamily::ScalarValues, DeclineReason::Budget), 0u);
}

// The CPU operations presented as a device backend.
class DeviceKindBackend final : public execution::CpuBackend {
 public:
  DeviceKindBackend() : execution::CpuBackend(execution::DeviceMemoryGovernor(std::uint64_t{1} << 30, 0)) {}
  execution::BackendKind kind() const override { return execution::BackendKind::Metal; }
};

std::uint64_t family_declines() {
  const auto counts = resident_decline_counts_for_testing();
  std::uint64_t n = 0;
  for (std::size_t f = 0; f < kResidentFamilies; ++f)
    for (const auto c : counts[f]) n += c;
  return n;
}

// A plan the dispatcher leaves to the host before it asks any family is
// counted in the gates' row with its reason, and in no family's.
TEST(DeclineCounts, GateDeclinesAreCountedWithTheirReason) {
  struct Case {
    const char* what;
    const char* text;
    bool device;
    std::uint64_t ahead;  // the statement expects a later snapshot than the image's
    DeclineReason reason;
    bool ids_descending;
  };
  const Case cases[] = {
      {"two aggregating projections on a device", "MATCH (n:Person) WITH n.id AS a, count(*) AS c RETURN sum(c) AS s",
       true, 0, DeclineReason::BackendLacksCapability, false},
      {"an image behind the statement's snapshot", "MATCH (n:Person) RETURN n.id AS id ORDER BY id", false, 1,
       DeclineReason::NotTheSnapshot, false},
      {"a write without a write image", "CREATE (:Person {id: 9}) RETURN 1 AS one", false, 0,
       DeclineReason::BackendLacksCapability, false},
      // Placed on the host by the plan driver, before the dispatcher.
      {"a paged scan of a store out of id order", "MATCH (n:Person) RETURN n.id AS id LIMIT 2", false, 0,
       DeclineReason::StoreOutOfIdOrder, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Graph graph(c.ids_descending);
    std::unique_ptr<execution::ExecutionBackend> backend;
    if (c.device) {
      auto device = std::make_unique<DeviceKindBackend>();
      auto snapshot = graph.store.snapshot();
      ASSERT_TRUE(snapshot);
      ASSERT_TRUE(device->admit_project(
          execution::ResidentProjectImage::graph_only(types::Rc<graph::GraphSnapshot>::make(std::move(*snapshot)))));
      backend = std::move(device);
    } else {
      backend = test_support::backend_holding(graph.store);
    }
    set_resident_route_declined_for_testing(true);
    auto host = graph.read(c.text, *backend, c.ahead);
    set_resident_route_declined_for_testing(false);
    ASSERT_TRUE(host) << host.error().message();
    reset_resident_decline_counts_for_testing();
    reset_resident_route_counts_for_testing();
    auto got = graph.read(c.text, *backend, c.ahead);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->result.batches, host->result.batches);
    EXPECT_EQ(got->result.statistics, host->result.statistics);
    const auto counts = resident_decline_counts_for_testing();
    for (std::size_t r = 0; r < kDeclineReasons; ++r)
      EXPECT_EQ(counts[kGateDeclines][r], r == static_cast<std::size_t>(c.reason) ? 1u : 0u)
          << decline_reason_name(static_cast<DeclineReason>(r));
    EXPECT_EQ(family_declines(), 0u);
  }
  EXPECT_EQ(decline_counter_name(kGateDeclines), "gate");
  EXPECT_EQ(decline_counter_name(static_cast<std::size_t>(ResidentFamily::Range)), "range");
}

std::unique_ptr<execution::ExecutionBackend> device_holding(const graph::GraphStore& store) {
  auto device = std::make_unique<DeviceKindBackend>();
  auto snapshot = store.snapshot();
  EXPECT_TRUE(snapshot);
  if (snapshot) {
    EXPECT_TRUE(device->admit_project(
        execution::ResidentProjectImage::graph_only(types::Rc<graph::GraphSnapshot>::make(std::move(*snapshot)))));
  }
  return device;
}

// A device starts from its image of an index for one integer or text key,
// so such a seek is offered to the dispatcher as on the CPU backend (beside
// pending writes its gate leaves it to the host: the image is not the
// snapshot). A seek by another key the device would answer by scanning
// every node, so the plan driver places it on the host before the
// dispatcher is offered it (when the plan is prepared, or at the run when
// pending writes kept it a device plan): counted once, in the gates' row.
// Every answer is the host's; the CPU backend is offered every seek.
TEST(DeclineCounts, IndexSeeksADeviceLeavesToTheHostAreCounted) {
  struct Case {
    const char* what;
    const char* text;
    bool pending;
    // The gate's reason on the device, none where the dispatcher asks the
    // families; and how many families answered.
    std::optional<DeclineReason> gate;
    std::uint64_t answered;
  };
  const Case cases[] = {
      {"an index seek", "MATCH (n:Person {id: 3}) RETURN n.id AS id", false, std::nullopt, 1},
      {"an index seek of a WHERE, under a filter and a limit",
       "MATCH (n:Person) WHERE n.id = 1 AND n.id > 0 RETURN n, labels(n) AS l LIMIT 1", false, std::nullopt, 0},
      {"an index seek beside pending writes", "MATCH (n:Person {id: 3}) RETURN n.id + 1 AS next", true,
       DeclineReason::NotTheSnapshot, 0},
      {"an index seek of a WHERE beside pending writes", "MATCH (n:Person) WHERE 2 = n.id RETURN n", true,
       DeclineReason::NotTheSnapshot, 0},
      {"a seek by a float key", "MATCH (n:Person {id: 3.0}) RETURN n.id AS id", false,
       DeclineReason::BackendLacksCapability, 0},
      {"a seek by a float key of a WHERE beside pending writes", "MATCH (n:Person) WHERE n.id = 2.0 RETURN n", true,
       DeclineReason::BackendLacksCapability, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Graph graph;
    graph.hold_indexed_image({{LabelId(1), PropertyId(1)}});
    const auto device = device_holding(graph.store);
    set_resident_route_declined_for_testing(true);
    auto host = graph.read(c.text, *device, 0, c.pending);
    set_resident_route_declined_for_testing(false);
    ASSERT_TRUE(host) << host.error().message();
    ASSERT_FALSE(host->result.batches.empty());
    reset_resident_decline_counts_for_testing();
    reset_resident_route_counts_for_testing();
    auto got = graph.read(c.text, *device, 0, c.pending);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->result.schema, host->result.schema);
    EXPECT_EQ(got->result.batches, host->result.batches);
    const auto counts = resident_decline_counts_for_testing();
    for (std::size_t r = 0; r < kDeclineReasons; ++r)
      EXPECT_EQ(counts[kGateDeclines][r], c.gate && r == static_cast<std::size_t>(*c.gate) ? 1u : 0u)
          << decline_reason_name(static_cast<DeclineReason>(r));
    std::uint64_t answered = 0;
    for (const auto n : resident_route_counts_for_testing()) answered += n;
    EXPECT_EQ(answered, c.answered);
    if (c.gate) {
      EXPECT_EQ(family_declines(), 0u);
    }
    if (c.pending) continue;
    reset_resident_decline_counts_for_testing();
    auto on_cpu = graph.read(c.text, *graph.backend);
    ASSERT_TRUE(on_cpu) << on_cpu.error().message();
    EXPECT_EQ(on_cpu->result.batches, host->result.batches);
    const auto cpu_counts = resident_decline_counts_for_testing();
    for (const auto n : cpu_counts[kGateDeclines]) EXPECT_EQ(n, 0u);
  }
}

TEST(DeclineCounts, ReasonsHaveNames) {
  EXPECT_EQ(decline_reason_name(DeclineReason::NotThisShape), "not_this_shape");
  EXPECT_EQ(decline_reason_name(DeclineReason::BackendLacksCapability), "backend_lacks_capability");
  EXPECT_EQ(decline_reason_name(static_cast<DeclineReason>(kDeclineReasons)), "unknown");
}

}  // namespace
}  // namespace qv::cypher::resident::decline_counts_test

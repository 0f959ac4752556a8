// The temporal pipeline on the Metal backend beside the CPU reference: the
// same rows, samples, windows and errors over random series (stored out of
// entity order, in entity order, and in entity then time order, where the
// device cuts each node's run to the range), with deltas written since the
// image, for start and end bindings, fixed windows, sequence bounds, narrow
// ranges and every refusal the reference makes. The selection's decoder rejects every word but 0 and 1.

#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "device_fixture.h"
#include "execution/backend/resident_pipeline.h"
#include "gpu/metal/metal_backend.h"
#include "gpu/metal/temporal_pipeline.h"
#include "graph/temporal/canonical.h"
#include "graph/temporal/device.h"

namespace qv::gpu::temporal_pipeline_test {
namespace {

using execution::ResidentFixedWindow;
using execution::ResidentTemporalPipelineRequest;
using B = execution::ResidentNodeBinding;
using types::LabelId;
using types::PropertyId;
using types::ScalarValue;
using namespace qv::gpu::testing;

constexpr std::uint64_t kTarget = 1;
constexpr std::uint64_t kProperty = 7;
constexpr std::uint64_t kNodes = 300;

// How the image's column keeps its versions.
enum class Order { Arrival, Entity, EntityTime };

struct Roads {
  std::unique_ptr<MetalBackend> metal;
  execution::CpuBackend cpu{governor()};
  types::ProjectId p = execution::testing::project(4);
  types::CancellationToken cancel;

  // Nodes 1000.. with label 1 on even rows, 2 on odd; a ring of
  // relationships; property 7 of label 1 sampled at random times.
  explicit Roads(std::uint32_t seed, Order order) {
    auto made = MetalBackend::with_governor(0, governor());
    EXPECT_TRUE(made) << made.error().message();
    metal = std::move(*made);
    admit(seed, order, 1);
  }

  // A new image of `project` (by default the roads' own) on both roads, its
  // series drawn from `seed`.
  void admit(std::uint32_t seed, Order order, std::uint64_t bookmark, std::optional<types::ProjectId> project = {}) {
    std::vector<execution::testing::NodeSpec> nodes;
    std::vector<execution::testing::EdgeSpec> edges;
    for (std::uint32_t r = 0; r < kNodes; ++r) {
      nodes.push_back({1000 + r, {r % 2 == 0 ? 1u : 2u}, {}});
      edges.push_back({5000 + r, r, static_cast<std::uint32_t>((r * 7 + 3) % kNodes)});
    }
    const auto g = execution::testing::make_snapshot(nodes, edges);
    std::mt19937 rng(seed);
    struct S {
      std::uint64_t entity;
      std::int64_t time;
      std::uint64_t sequence;
      std::int64_t value;
      std::uint8_t valid;
    };
    std::vector<S> samples;
    for (int i = 0; i < 2000; ++i) {
      samples.push_back({1000 + rng() % kNodes, static_cast<std::int64_t>(rng() % 200) - 50, rng() % 12,
                         static_cast<std::int64_t>(rng() % 1000) - 500, static_cast<std::uint8_t>(rng() % 5 != 0)});
    }
    if (order == Order::Entity)
      std::stable_sort(samples.begin(), samples.end(), [](const S& a, const S& b) { return a.entity < b.entity; });
    // Ties in time keep arrival order, as the image's column keeps them.
    if (order == Order::EntityTime)
      std::stable_sort(samples.begin(), samples.end(), [](const S& a, const S& b) {
        return a.entity != b.entity ? a.entity < b.entity : a.time < b.time;
      });
    graph::TemporalDeviceColumn c;
    graph::TemporalCanonicalColumn canonical;
    canonical.target = kTarget;
    canonical.property = PropertyId{kProperty};
    graph::TemporalDeviceI64s<graph::TemporalType::Integer> values;
    for (const S& s : samples) {
      const graph::TemporalSample sample{s.entity, PropertyId{kProperty}, s.time, s.sequence,
                                         s.valid ? ScalarValue::integer(s.value) : ScalarValue::null()};
      EXPECT_TRUE(canonical.append_samples(std::span(&sample, 1)));
      values.values.push_back(s.valid ? s.value : 0);
      c.entity_ids.push_back(s.entity);
      c.event_time_nanos.push_back(s.time);
      c.sequence_indexes.push_back(s.sequence);
      c.valid.push_back(s.valid);
    }
    c.values = values;
    c.target = kTarget;
    c.property = PropertyId{kProperty};
    c.entity_kind = 0;
    c.value_type = graph::TemporalType::Integer;
    for (execution::ExecutionBackend* b : backends()) {
      auto image = image_of(g, project.value_or(p), types::Bookmark{1, bookmark});
      image.temporal.columns = {c};
      image.temporal_columns = {canonical};
      auto admitted = b->admit_project(std::move(image));
      EXPECT_TRUE(admitted.has_value()) << admitted.error().message();
    }
  }
  std::vector<execution::ExecutionBackend*> backends() { return {metal.get(), &cpu}; }

  // A sample written since the image, on both roads.
  void add_delta(std::uint64_t entity, std::int64_t time, std::uint64_t sequence, ScalarValue value) {
    for (execution::ExecutionBackend* b : backends()) {
      execution::ResidentProjectDelta d;
      d.project = p;
      d.bookmark = types::Bookmark{1, b->resident_bookmark(p)->index + 1};
      d.node_count = kNodes;
      d.edge_count = kNodes;
      execution::ResidentTemporalDelta t;
      t.value = value;
      t.identity = {kTarget, kProperty, entity, static_cast<std::uint64_t>(time), sequence};
      t.flag = 0;
      d.temporal.push_back(t);
      ASSERT_TRUE(b->apply_project_delta(std::move(d)).has_value());
    }
  }

  ResidentTemporalPipelineRequest request() const {
    ResidentTemporalPipelineRequest q;
    q.pipeline.project = p;
    q.pipeline.labels = {LabelId{1}};
    q.pipeline.layers = types::LayerMask{types::LayerMask::kAll};
    q.pipeline.max_output_rows = kAll;
    q.target = LabelId{kTarget};
    q.property = PropertyId{kProperty};
    q.from = -20;
    q.to = 120;
    q.sequence_bound = 8;
    q.max_output_rows = kAll;
    return q;
  }

  void expect_roads_agree(const ResidentTemporalPipelineRequest& q, const std::string& what,
                          const types::CancellationToken& token) {
    const auto device = metal->execute_temporal_pipeline(q, token);
    const auto host = cpu.execute_temporal_pipeline(q, token);
    expect_same(device, host, what);
    if (device) {
      auto checked = execution::validate_temporal_pipeline_result(q, *device);
      EXPECT_TRUE(checked.has_value()) << what;
    }
  }
};

// A table of shapes, each run on both roads.
std::vector<std::pair<std::string, ResidentTemporalPipelineRequest>> shapes(const Roads& roads) {
  std::vector<std::pair<std::string, ResidentTemporalPipelineRequest>> out;
  const auto base = roads.request();
  out.emplace_back("history", base);
  auto everything = base;
  everything.from = std::numeric_limits<std::int64_t>::min();
  everything.to = std::numeric_limits<std::int64_t>::max();
  everything.sequence_bound = UINT64_MAX;
  out.emplace_back("every version", everything);
  auto nothing = base;
  nothing.sequence_bound = 0;
  nothing.from = 500;
  nothing.to = 501;
  out.emplace_back("no version", nothing);
  auto tumbling = base;
  tumbling.window = ResidentFixedWindow{25, 25, 3};
  out.emplace_back("tumbling", tumbling);
  auto hopping = base;
  hopping.window = ResidentFixedWindow{40, 15, -7};
  out.emplace_back("hopping", hopping);
  auto end = base;
  end.pipeline.expansion = execution::ResidentExpansion{};
  end.binding = B::end();
  out.emplace_back("end binding", end);
  auto start_of_hop = end;
  start_of_hop.binding = B::start();
  start_of_hop.window = ResidentFixedWindow{30, 10, 0};
  out.emplace_back("start binding over a hop, windowed", start_of_hop);
  auto paged = base;
  paged.pipeline.limit = 9;
  paged.pipeline.offset = 4;
  out.emplace_back("paged selection", paged);
  auto budget = base;
  budget.max_output_rows = 11;
  out.emplace_back("row budget", budget);
  auto empty_range = base;
  empty_range.to = empty_range.from;
  out.emplace_back("empty range", empty_range);
  auto intermediate = base;
  intermediate.binding = B::intermediate(0);
  out.emplace_back("intermediate", intermediate);
  auto absent_end = base;
  absent_end.binding = B::end();
  out.emplace_back("end without expansion", absent_end);
  auto undeclared = base;
  undeclared.target = LabelId{2};
  out.emplace_back("undeclared", undeclared);
  // Both ways round the ring each node ends two rows: each row receives its
  // samples, in row order.
  auto both_ways = end;
  both_ways.pipeline.expansion->direction = execution::ResidentDirection::Undirected;
  out.emplace_back("end binding both ways", both_ways);
  // Narrow ranges: most nodes have no version in them, the others a run cut
  // at both ends; one holds only a time many versions share.
  for (const auto& [from, to] : {std::pair<std::int64_t, std::int64_t>{30, 34}, {7, 8}, {-50, -49}, {149, 150}}) {
    auto narrow = base;
    narrow.from = from;
    narrow.to = to;
    out.emplace_back("narrow range [" + std::to_string(from) + ", " + std::to_string(to) + ")", narrow);
    narrow.sequence_bound = UINT64_MAX;
    narrow.window = ResidentFixedWindow{2, 1, 0};
    out.emplace_back("narrow range, hopping [" + std::to_string(from) + ", " + std::to_string(to) + ")", narrow);
  }
  auto bad_window = base;
  bad_window.window = ResidentFixedWindow{0, 5, 0};
  out.emplace_back("bad window", bad_window);
  return out;
}

TEST(MetalTemporalPipeline, AnswersAsTheCpuBackend) {
  for (const auto& [order, name] :
       {std::pair{Order::Arrival, "column out of entity order"}, std::pair{Order::Entity, "column in entity order"},
        std::pair{Order::EntityTime, "column in entity then time order"}}) {
    SCOPED_TRACE(name);
    Roads roads(17 + static_cast<std::uint32_t>(order), order);
    EXPECT_TRUE(roads.metal->supports_native_temporal_pipeline());
    // The device answers the plain history itself (a refusal would be the
    // host's answer, not the device's).
    const auto plain = roads.metal->execute_temporal_pipeline(roads.request(), roads.cancel);
    ASSERT_TRUE(plain.has_value()) << plain.error().message();
    EXPECT_FALSE(plain->start_rows.empty());
    for (const auto& [name, q] : shapes(roads)) roads.expect_roads_agree(q, name, roads.cancel);
    // A narrow range reads some nodes' versions, not every node's.
    {
      auto q = roads.request();
      q.from = 30;
      q.to = 34;
      const auto narrow = roads.metal->execute_temporal_pipeline(q, roads.cancel);
      ASSERT_TRUE(narrow.has_value()) << narrow.error().message();
      EXPECT_FALSE(narrow->start_rows.empty());
      EXPECT_LT(narrow->start_rows.size(), kNodes / 2);
    }
    // The budget holds exactly the rows in range; one fewer fails.
    {
      const auto all = roads.cpu.execute_temporal_pipeline(roads.request(), roads.cancel);
      ASSERT_TRUE(all.has_value());
      ASSERT_GT(all->start_rows.size(), 1u);
      for (const std::uint64_t budget : {all->start_rows.size(), all->start_rows.size() - 1}) {
        auto q = roads.request();
        q.max_output_rows = budget;
        roads.expect_roads_agree(q, "budget " + std::to_string(budget), roads.cancel);
      }
    }
    // Deltas: a tie with stored versions, one past the bound, a null, one
    // at each end of the range, and sequence indexes at and past 2^63 (seen
    // only under the widest bound).
    roads.add_delta(1000, 12, 2, ScalarValue::integer(300));
    roads.add_delta(1002, 30, 99, ScalarValue::integer(400));
    roads.add_delta(1004, 8, 1, ScalarValue::null());
    roads.add_delta(1008, -20, 3, ScalarValue::integer(-1));
    roads.add_delta(1008, 120, 3, ScalarValue::integer(-2));
    roads.add_delta(1010, 40, std::uint64_t{1} << 63, ScalarValue::integer(-3));
    roads.add_delta(1010, 41, UINT64_MAX, ScalarValue::integer(-4));
    for (const auto& [name, q] : shapes(roads)) roads.expect_roads_agree(q, name + " with deltas", roads.cancel);
    types::CancellationToken cancelled;
    cancelled.cancel();
    roads.expect_roads_agree(roads.request(), "cancelled", cancelled);
    // A text delta outside the range is not read; inside, it is corrupt.
    roads.add_delta(1006, 500, 1, ScalarValue::string("text"));
    roads.expect_roads_agree(roads.request(), "text delta out of range", roads.cancel);
    roads.add_delta(1006, 3, 1, ScalarValue::string("text"));
    roads.expect_roads_agree(roads.request(), "text delta in range", roads.cancel);
  }
}

// Each read cuts the runs of the image it reads: images admitted one after
// another, in and out of time order, and two projects' images read in turn.
TEST(MetalTemporalPipeline, ReadsItsOwnImage) {
  Roads roads(41, Order::EntityTime);
  const types::ProjectId other = execution::testing::project(5);
  roads.admit(45, Order::EntityTime, 1, other);
  auto q = roads.request();
  q.from = 30;
  q.to = 34;
  auto q_other = q;
  q_other.pipeline.project = other;
  const std::pair<Order, std::uint32_t> later[] = {
      {Order::EntityTime, 42}, {Order::Entity, 43}, {Order::EntityTime, 44}};
  std::uint64_t bookmark = 1;
  for (const auto& [order, seed] : later) {
    for (int turn = 0; turn < 2; ++turn) {
      roads.expect_roads_agree(q, "image " + std::to_string(bookmark), roads.cancel);
      roads.expect_roads_agree(q_other, "other project, image " + std::to_string(bookmark), roads.cancel);
    }
    roads.admit(seed, order, ++bookmark);
  }
  roads.expect_roads_agree(q, "last image", roads.cancel);
}

TEST(MetalTemporalPipeline, NoImage) {
  auto metal = MetalBackend::with_governor(0, governor());
  ASSERT_TRUE(metal) << metal.error().message();
  ResidentTemporalPipelineRequest q;
  q.pipeline.project = execution::testing::project(8);
  q.to = 1;
  const auto r = (*metal)->execute_temporal_pipeline(q, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), types::ErrorCode::GpuAdmissionFailure);
}

TEST(MetalTemporalSelection, DecoderAcceptsOnlyFlags) {
  const std::vector<std::uint32_t> good = {0, 1, 1, 0};
  EXPECT_EQ(*decode_temporal_selection(good), (std::vector<std::uint8_t>{0, 1, 1, 0}));
  for (const std::uint32_t bad : {2u, 0x100u, 0xFFFFFFFFu}) {
    const std::vector<std::uint32_t> words = {1, bad, 0};
    const auto r = decode_temporal_selection(words);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), types::ErrorCode::CorruptStorage);
  }
}

}  // namespace
}  // namespace qv::gpu::temporal_pipeline_test

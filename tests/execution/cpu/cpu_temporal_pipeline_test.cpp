#include <gtest/gtest.h>

#include "cpu_fixture.h"
#include "execution/backend/resident_pipeline.h"
#include "graph/temporal/device.h"

namespace qv::execution::cpu_temporal_pipeline_test {
namespace {

using namespace testing;
using types::ErrorCode;
using types::LabelId;
using types::PropertyId;
using types::ScalarValue;
using B = ResidentNodeBinding;
using Rows = std::vector<std::uint32_t>;
using Times = std::vector<std::int64_t>;

constexpr std::uint64_t kBig = std::uint64_t{1} << 40;
constexpr std::uint64_t kTarget = 1;
constexpr std::uint64_t kProperty = 7;

struct Sample {
  std::uint64_t entity;
  std::int64_t time;
  std::uint64_t sequence;
  std::int64_t value;
  std::uint8_t valid = 1;
};

// Nodes 10, 11, 12 (rows 0-2) carry label 1; relationship 0→1. Samples of
// property 7 declared for label 1 (entity 10's stored out of time order):
//   10: t5 s1 100, t12 s2 101, t12 s1 102, t50 s9 103 (past the bound),
//       t7 s3 null; 11: t20 s4 200; 12: none.
struct TemporalPipeline : ::testing::Test {
  CpuBackend backend{DeviceMemoryGovernor(kBig, 0)};
  types::CancellationToken cancel;
  types::ProjectId p = project(3);

  static graph::TemporalDeviceColumn column(std::vector<Sample> samples, graph::TemporalType type, std::uint8_t kind) {
    graph::TemporalDeviceColumn c;
    graph::TemporalDeviceI64s<graph::TemporalType::Integer> values;
    for (const Sample& s : samples) {
      values.values.push_back(s.value);
      c.entity_ids.push_back(s.entity);
      c.event_time_nanos.push_back(s.time);
      c.sequence_indexes.push_back(s.sequence);
      c.valid.push_back(s.valid);
    }
    c.values = values;
    c.target = kTarget;
    c.property = PropertyId{kProperty};
    c.entity_kind = kind;
    c.value_type = type;
    return c;
  }

  void admit(std::vector<graph::TemporalDeviceColumn> columns) {
    auto g = make_snapshot({{10, {1}, {}}, {11, {1}, {}}, {12, {1}, {}}}, {{30, 0, 1}});
    auto image = image_of(g, p, {1, 1});
    image.temporal.columns = std::move(columns);
    ASSERT_TRUE(backend.admit_project(std::move(image)).has_value());
  }
  void SetUp() override {
    admit({column(
        {{10, 5, 1, 100}, {10, 12, 2, 101}, {10, 12, 1, 102}, {10, 50, 9, 103}, {10, 7, 3, 0, 0}, {11, 20, 4, 200}},
        graph::TemporalType::Integer, 0)});
  }
  // A sample written since the image: target, property, entity, time, index.
  void add_delta(std::uint64_t entity, std::int64_t time, std::uint64_t sequence, ScalarValue value) {
    ResidentProjectDelta d;
    d.project = p;
    d.bookmark = types::Bookmark{1, backend.resident_bookmark(p)->index + 1};
    d.node_count = 3;
    d.edge_count = 1;
    ResidentTemporalDelta t;
    t.value = std::move(value);
    t.identity = {kTarget, kProperty, entity, static_cast<std::uint64_t>(time), sequence};
    t.flag = 0;
    d.temporal.push_back(t);
    ASSERT_TRUE(backend.apply_project_delta(std::move(d)).has_value());
  }
  ResidentTemporalPipelineRequest request() const {
    ResidentTemporalPipelineRequest q;
    q.pipeline.project = p;
    q.pipeline.labels = {LabelId{1}};
    q.pipeline.layers = types::LayerMask{types::LayerMask::kAll};
    q.pipeline.max_output_rows = 100;
    q.target = LabelId{kTarget};
    q.property = PropertyId{kProperty};
    q.from = 0;
    q.to = 100;
    q.sequence_bound = 5;
    q.max_output_rows = 100;
    return q;
  }
  types::Result<ResidentTemporalPipelineResult> run(const ResidentTemporalPipelineRequest& q) const {
    auto r = backend.execute_temporal_pipeline(q, cancel);
    if (r) {
      auto checked = validate_temporal_pipeline_result(q, *r);
      EXPECT_TRUE(checked.has_value()) << checked.error().message();
    }
    return r;
  }
};

TEST_F(TemporalPipeline, SamplesInTimeOrder) {
  // The delta ties with a stored sample on (time, index): the stored one first.
  add_delta(10, 12, 2, ScalarValue::integer(300));
  add_delta(11, 30, 99, ScalarValue::integer(400));  // past the bound
  add_delta(10, 8, 1, ScalarValue::null());
  auto r = run(request());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->start_rows, (Rows{0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(r->sample_times, (Times{5, 7, 8, 12, 12, 12, 20}));
  EXPECT_EQ(r->sample_values, (Times{100, 0, 0, 102, 101, 300, 200}));
  EXPECT_EQ(r->sample_present, (std::vector<std::uint8_t>{1, 0, 0, 1, 1, 1, 1}));
  EXPECT_TRUE(r->end_rows.empty());
  EXPECT_TRUE(r->relationship_rows.empty());
  EXPECT_TRUE(r->window_starts.empty());
}

TEST_F(TemporalPipeline, WindowsRepeatSamplesPerBucket) {
  auto q = request();
  q.window = ResidentFixedWindow{10, 5, 0};
  auto r = run(q);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->sample_times, (Times{5, 7, 5, 7, 12, 12, 12, 12, 20, 20}));
  EXPECT_EQ(r->window_starts, (Times{0, 0, 5, 5, 5, 5, 10, 10, 15, 20}));
  EXPECT_EQ(r->window_ends, (Times{10, 10, 15, 15, 15, 15, 20, 20, 25, 30}));
  EXPECT_EQ(r->start_rows, (Rows{0, 0, 0, 0, 0, 0, 0, 0, 1, 1}));
}

TEST_F(TemporalPipeline, EndBinding) {
  auto q = request();
  q.pipeline.expansion = ResidentExpansion{};
  q.binding = B::end();
  auto r = run(q);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->start_rows, (Rows{0}));
  EXPECT_EQ(r->end_rows, (Rows{1}));
  EXPECT_EQ(r->relationship_rows, (Rows{0}));
  EXPECT_EQ(r->sample_values, (Times{200}));
}

TEST_F(TemporalPipeline, Errors) {
  struct Case {
    const char* name;
    ResidentTemporalPipelineRequest q;
    ErrorCode code;
    const char* message;
  };
  auto empty_range = request();
  empty_range.to = empty_range.from;
  empty_range.pipeline.project = project(9);  // checked before the project
  auto end_without_hop = request();
  end_without_hop.binding = B::end();
  auto intermediate = request();
  intermediate.binding = B::intermediate(0);
  auto budget = request();
  budget.max_output_rows = 3;
  auto other_target = request();
  other_target.target = LabelId{2};
  auto bad_window = request();
  bad_window.window = ResidentFixedWindow{0, 5, 0};
  const std::vector<Case> cases = {
      {"empty range", empty_range, ErrorCode::TemporalRange, "resident temporal range must be non-empty"},
      {"end without expansion", end_without_hop, ErrorCode::QueryType,
       "resident temporal pipeline references an absent expansion binding"},
      {"intermediate", intermediate, ErrorCode::GpuAdmissionFailure,
       "resident temporal pipeline does not support intermediate path bindings"},
      {"row budget", budget, ErrorCode::ResultBudgetExceeded,
       "resident temporal pipeline exceeded the result row budget"},
      {"undeclared", other_target, ErrorCode::QueryType,
       "resident temporal property is not declared for the node target"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = backend.execute_temporal_pipeline(c.q, cancel);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_FALSE(backend.execute_temporal_pipeline(bad_window, cancel).has_value());
  types::CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(backend.execute_temporal_pipeline(request(), cancelled).error().message(), "GPU operation cancelled");
  add_delta(12, 3, 1, ScalarValue::string("text"));
  auto corrupt = backend.execute_temporal_pipeline(request(), cancel);
  ASSERT_FALSE(corrupt.has_value());
  EXPECT_EQ(corrupt.error().code(), ErrorCode::CorruptStorage);
  EXPECT_EQ(corrupt.error().message(), "integer temporal column received a non-integer delta");
}

TEST_F(TemporalPipeline, ColumnKinds) {
  struct Case {
    const char* name;
    graph::TemporalType type;
    std::uint8_t kind;
    ErrorCode code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"float", graph::TemporalType::Float, 0, ErrorCode::GpuAdmissionFailure,
       "resident temporal pipeline currently requires an integer temporal column"},
      {"relationship", graph::TemporalType::Integer, 1, ErrorCode::QueryType,
       "resident temporal property is not declared for the node target"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(backend.evict_project(p).has_value());
    admit({column({{10, 5, 1, 1}}, c.type, c.kind)});
    auto r = backend.execute_temporal_pipeline(request(), cancel);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().message(), c.message);
  }
  ASSERT_TRUE(backend.evict_project(p).has_value());
  auto broken = column({{10, 5, 1, 1}}, graph::TemporalType::Integer, 0);
  broken.valid.clear();
  admit({broken});
  EXPECT_EQ(backend.execute_temporal_pipeline(request(), cancel).error().message(),
            "resident temporal column lengths differ");
}

TEST_F(TemporalPipeline, ResultCheck) {
  const auto q = request();
  const ResidentTemporalPipelineResult good = *run(q);
  struct Case {
    const char* name;
    void (*corrupt)(ResidentTemporalPipelineResult&);
  };
  const std::vector<Case> cases = {
      {"time outside range", [](ResidentTemporalPipelineResult& r) { r.sample_times[0] = 100; }},
      {"presence byte", [](ResidentTemporalPipelineResult& r) { r.sample_present[0] = 2; }},
      {"payload of a null sample", [](ResidentTemporalPipelineResult& r) { r.sample_values[1] = 5; }},
      {"short column", [](ResidentTemporalPipelineResult& r) { r.sample_values.pop_back(); }},
      {"stray window",
       [](ResidentTemporalPipelineResult& r) {
         r.window_starts.assign(r.start_rows.size(), 0);
         r.window_ends.assign(r.start_rows.size(), 10);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResidentTemporalPipelineResult bad = good;
    c.corrupt(bad);
    auto checked = validate_temporal_pipeline_result(q, bad);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().code(), ErrorCode::CorruptStorage);
  }
}

}  // namespace
}  // namespace qv::execution::cpu_temporal_pipeline_test

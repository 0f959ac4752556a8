#pragma once
// The small graph the node pipeline tests share.

#include <gtest/gtest.h>

#include "cpu_fixture.h"
#include "execution/backend/resident_pipeline.h"
#include "execution/cpu/cpu_pipeline.h"

namespace qv::execution::testing {

using types::ErrorCode;
using types::LabelId;
using types::PropertyId;
using types::ScalarValue;
using Rows = std::vector<std::uint32_t>;
using B = ResidentNodeBinding;

constexpr std::uint32_t N = kResidentNullRow;
constexpr std::uint64_t kBig = std::uint64_t{1} << 40;

inline ScalarValue str(std::string_view s) { return ScalarValue::string(std::string(s)); }

// Six nodes; label 1 on 0-3, label 2 on 2 and 4. Property 1 integer (none on
// 3), property 2 text, property 3 a float on two nodes, property 4 text on
// node 5 only. Relationships (row: source → target, type):
//   0: 0→1 t1, 1: 0→2 t1, 2: 1→2 t2, 3: 2→0 t1, 4: 3→3 t1 (self-loop),
//   5: 4→0 t2, 6: 1→3 t1.
struct Pipelines : ::testing::Test {
  CpuBackend backend{DeviceMemoryGovernor(kBig, 0)};
  types::CancellationToken cancel;
  types::ProjectId p = project(1);

  void SetUp() override {
    auto g = make_snapshot(
        {
            {10, {1}, {prop(1, i64(5)), prop(2, str("bob")), prop(3, ScalarValue::float_(1.5))}},
            {11, {1}, {prop(1, i64(-2)), prop(2, str("Bob"))}},
            {12, {1, 2}, {prop(1, i64(7)), prop(2, str("alice")), prop(3, ScalarValue::float_(-0.5))}},
            {13, {1}, {prop(2, str("carol"))}},
            {14, {2}, {prop(1, i64(5))}},
            {15, {}, {prop(1, i64(1)), prop(4, str("x"))}},
        },
        {{100, 0, 1, 1},
         {101, 0, 2, 1},
         {102, 1, 2, 2},
         {103, 2, 0, 1},
         {104, 3, 3, 1},
         {105, 4, 0, 2},
         {106, 1, 3, 1}});
    ASSERT_TRUE(backend.admit_project(image_of(g, p, {1, 1})).has_value());
  }

  // Lays node changes over the image.
  void apply(std::vector<graph::NodeDeviceDelta> nodes) {
    ResidentProjectDelta d;
    d.project = p;
    d.bookmark = types::Bookmark{1, backend.resident_bookmark(p)->index + 1};
    d.nodes = std::move(nodes);
    d.node_count = 6;
    d.edge_count = 7;
    ASSERT_TRUE(backend.apply_project_delta(std::move(d)).has_value());
  }
  ResidentNodePipelineRequest request() const {
    ResidentNodePipelineRequest q;
    q.project = p;
    q.layers = types::LayerMask{types::LayerMask::kAll};
    q.max_output_rows = 1000;
    return q;
  }
  static ResidentExpansion hop(ResidentDirection d, std::vector<std::uint64_t> types = {}) {
    ResidentExpansion e;
    e.direction = d;
    for (auto t : types) e.relationship_types.push_back(types::RelationshipTypeId{t});
    return e;
  }
  static ResidentI64Predicate pred(B b, std::uint64_t property, CompareOp op, std::int64_t operand) {
    return ResidentI64Predicate{b, PropertyId{property}, op, operand};
  }
  types::Result<ResidentNodePipelineResult> run(const ResidentNodePipelineRequest& q) const {
    auto r = backend.execute_node_pipeline(q, cancel);
    if (r) {
      auto checked = validate_node_pipeline_result(q, *r);
      EXPECT_TRUE(checked.has_value()) << checked.error().message();
    }
    return r;
  }
};

}  // namespace qv::execution::testing

#include "gpu/metal/device_operators.h"

#include <gtest/gtest.h>

#include <random>

#include "execution/backend/sort_scratch.h"
#include "execution/cpu/cpu_fixture.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/metal/metal_backend.h"

namespace qv::gpu::device_operators_test {
namespace {

using execution::ResidentGroupAggregate;
using execution::testing::i64;
using execution::testing::prop;
using types::ErrorCode;
using types::PropertyId;

// Properties of the graph: a small-range key with nulls, values of every
// magnitude, a text, a property of mixed types, one no node has, and a key
// of three values (groups of about a thousand rows).
constexpr PropertyId kKey{1}, kWide{2}, kText{3}, kMixed{4}, kAbsent{5}, kSmall{6}, kFew{7};

template <typename T>
std::string outcome(const types::Result<T>& r) {
  if (!r) return fmt::format("error {} {}", static_cast<int>(r.error().code()), r.error().message());
  return "ok";
}

// Each operation against the host reference over one graph, on a strict
// device: the same rows, pairs, groups or error.
class DeviceOperators : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kNodes = 3000;

  void SetUp() override {
    std::vector<execution::testing::NodeSpec> nodes;
    for (std::uint32_t i = 0; i < kNodes; ++i) {
      std::vector<graph::PropertyPair> props;
      if (rng_() % 7 != 0) props.push_back(prop(kKey.value, i64(static_cast<std::int64_t>(rng_() % 40) - 20)));
      const std::uint64_t shape = rng_() % 4;
      const std::int64_t wide = shape == 0   ? static_cast<std::int64_t>(rng_())
                                : shape == 1 ? static_cast<std::int64_t>(rng_() % 2000) - 1000
                                             : static_cast<std::int64_t>(rng_() >> 12) - (std::int64_t{1} << 51);
      if (rng_() % 5 != 0) props.push_back(prop(kWide.value, i64(wide)));
      props.push_back(prop(kText.value, types::ScalarValue::string("t" + std::to_string(i % 10))));
      props.push_back(prop(kMixed.value, i % 3 == 0 ? types::ScalarValue::string("x") : i64(i)));
      if (rng_() % 3 != 0) props.push_back(prop(kSmall.value, i64(static_cast<std::int64_t>(rng_() % 1000))));
      props.push_back(prop(kFew.value, i64(static_cast<std::int64_t>(i % 3))));
      nodes.push_back({1000 + i, {7}, std::move(props)});
    }
    const auto g = execution::testing::make_snapshot(nodes, {}, 3);
    const auto image = execution::testing::image_of(g, project_, types::Bookmark{1, 1});
    ASSERT_TRUE(reference_.admit_project(image));
    mtl::DeviceOptions o;
    o.strict = true;
    metal_ = tensor::MetalDevice::over(mtl::Device::create(o));
    auto uploaded = GpuResident::upload(image, tensor::Device::metal(metal_));
    ASSERT_TRUE(uploaded) << uploaded.error().message();
    image_ = std::make_shared<const GpuResident>(std::move(*uploaded));
  }

  DeviceOperatorScope scope() const { return DeviceOperatorScope{metal_, governor_, project_, image_}; }

  std::vector<std::uint32_t> random_rows(std::uint64_t n, bool with_null_rows) {
    std::vector<std::uint32_t> rows(n);
    for (auto& r : rows)
      r = with_null_rows && rng_() % 50 == 0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(rng_() % kNodes);
    return rows;
  }

  template <typename T>
  void expect_same(const types::Result<T>& device, const types::Result<T>& host, const std::string& what) {
    ASSERT_EQ(outcome(device), outcome(host)) << what;
    if (device) {
      EXPECT_TRUE(*device == *host) << what;
    }
  }

  std::mt19937_64 rng_{7};
  types::ProjectId project_ = execution::testing::project(3);
  execution::DeviceMemoryGovernor governor_{UINT64_MAX, 0};
  execution::CpuBackend reference_{governor_};
  tensor::MetalDevice metal_ = tensor::MetalDevice::over(mtl::Device::create({}));
  std::shared_ptr<const GpuResident> image_;
  types::CancellationToken cancel_;
};

TEST_F(DeviceOperators, SortByOneIntegerProperty) {
  for (std::uint64_t n :
       {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{257}, std::uint64_t{1025}, std::uint64_t{2500}}) {
    const auto rows = random_rows(n, true);
    for (PropertyId p : {kKey, kWide, kMixed, kAbsent, kText}) {
      for (int shape = 0; shape < 4; ++shape) {
        execution::ResidentSortRequest q;
        q.project = project_;
        q.row_count = n;
        q.keys.push_back({execution::ResidentNodePropertySource{rows, p}, (shape & 1) != 0, (shape & 2) != 0});
        for (std::optional<std::uint64_t> limit :
             {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(0), std::optional<std::uint64_t>(3),
              std::optional<std::uint64_t>(256), std::optional<std::uint64_t>(300)}) {
          q.limit = limit;
          expect_same(device_sort_rows(scope(), q, cancel_), reference_.sort_rows(q, cancel_),
                      fmt::format("n {} p {} shape {} limit {}", n, p.value, shape, limit.value_or(999999)));
        }
      }
    }
  }
  execution::ResidentSortRequest outside;
  outside.project = project_;
  outside.row_count = 2;
  outside.keys.push_back({execution::ResidentNodePropertySource{{0, kNodes}, kKey}, false, false});
  expect_same(device_sort_rows(scope(), outside, cancel_), reference_.sort_rows(outside, cancel_), "row out of bounds");
}

execution::ResidentOrderColumn order_column(const std::vector<std::vector<std::uint8_t>>& keys,
                                            const std::vector<std::uint8_t>& present) {
  execution::ResidentOrderColumn c;
  c.offsets.push_back(0);
  for (const auto& k : keys) {
    c.bytes.insert(c.bytes.end(), k.begin(), k.end());
    c.offsets.push_back(static_cast<std::uint32_t>(c.bytes.size()));
  }
  c.present = present;
  return c;
}

// The scratch a sort is admitted with covers every buffer it holds at once
// on the device, on each path: top-k rounds, radix passes, and encoded keys
// with and without the marks that double their bytes.
TEST_F(DeviceOperators, SortScratchCoversDeviceBuffers) {
  const mtl::Device& device = *metal_.device();
  const auto check = [&](const execution::ResidentSortRequest& q, const std::string& what) {
    const std::uint64_t admitted = *execution::metal_sort_scratch_bytes(q);
    metal_.device()->reset_buffer_bytes_high_water();
    const std::uint64_t before = device.live_buffer_bytes();
    ASSERT_TRUE(device_sort_rows(scope(), q, cancel_)) << what;
    const std::uint64_t held = device.buffer_bytes_high_water() - before;
    EXPECT_LE(held, admitted) << what;
    EXPECT_GT(held, 0u) << what;
  };
  // 70,000 rows: the top-k finds its bound from a sample first.
  for (std::uint64_t n :
       {std::uint64_t{1}, std::uint64_t{257}, std::uint64_t{1025}, std::uint64_t{2500}, std::uint64_t{70'000}}) {
    const auto rows = random_rows(n, true);
    for (PropertyId p : {kKey, kWide}) {
      for (std::optional<std::uint64_t> limit :
           {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(3), std::optional<std::uint64_t>(256),
            std::optional<std::uint64_t>(270), std::optional<std::uint64_t>(300)}) {
        execution::ResidentSortRequest q;
        q.project = project_;
        q.row_count = n;
        q.limit = limit;
        q.keys.push_back({execution::ResidentNodePropertySource{rows, p}, true, false});
        check(q, fmt::format("n {} p {} limit {}", n, p.value, limit.value_or(0)));
      }
    }
  }
  for (std::uint64_t n : {std::uint64_t{3}, std::uint64_t{1500}, std::uint64_t{5000}}) {
    for (bool marked : {false, true}) {
      std::vector<std::vector<std::uint8_t>> keys(n);
      for (std::uint64_t r = 0; r < n; ++r) keys[r].assign(1 + r % 3, static_cast<std::uint8_t>(1 + r % 200));
      if (marked) keys[n - 1].back() = 0;
      execution::ResidentSortRequest q;
      q.project = project_;
      q.row_count = n;
      q.keys.push_back({order_column(keys, std::vector<std::uint8_t>(n, 1)), false, false});
      q.keys.push_back(
          {order_column(std::vector<std::vector<std::uint8_t>>(n, {9}), std::vector<std::uint8_t>(n, 1)), true, false});
      ASSERT_EQ(execution::order_column_needs_prefix_marks(std::get<execution::ResidentOrderColumn>(q.keys[0].source)),
                marked);
      check(q, fmt::format("encoded n {} marked {}", n, marked));
    }
  }
}

TEST_F(DeviceOperators, SortByMaterializedKeys) {
  // Zero bytes at a key's end make a shorter key and a longer one agree
  // once padded; the order still puts the prefix first.
  for (std::uint64_t n : {std::uint64_t{3}, std::uint64_t{300}, std::uint64_t{1500}}) {
    for (int trial = 0; trial < 3; ++trial) {
      execution::ResidentSortRequest q;
      q.project = project_;
      q.row_count = n;
      for (int k = 0; k < 2; ++k) {
        std::vector<std::vector<std::uint8_t>> keys(n);
        std::vector<std::uint8_t> present(n);
        for (std::uint64_t r = 0; r < n; ++r) {
          present[r] = rng_() % 9 != 0;
          keys[r].resize(present[r] ? rng_() % 4 : 0);
          for (auto& b : keys[r]) b = static_cast<std::uint8_t>(trial == 0 ? rng_() : rng_() % 2);
        }
        q.keys.push_back({order_column(keys, present), rng_() % 2 == 0, rng_() % 2 == 0});
      }
      for (std::optional<std::uint64_t> limit : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(2)}) {
        q.limit = limit;
        expect_same(device_sort_rows(scope(), q, cancel_), reference_.sort_rows(q, cancel_),
                    fmt::format("n {} trial {}", n, trial));
      }
    }
  }
  execution::ResidentSortRequest two;
  two.project = project_;
  two.row_count = 3;
  two.keys.push_back({order_column({{1}, {0}, {1}}, {1, 1, 1}), false, false});
  two.keys.push_back({order_column({{0x78}, {0x79}, {0x7A}}, {1, 1, 1}), true, false});
  EXPECT_EQ(*device_sort_rows(scope(), two, cancel_), (std::vector<std::uint32_t>{1, 2, 0}));
  execution::ResidentSortRequest nulls;
  nulls.project = project_;
  nulls.row_count = 3;
  nulls.keys.push_back({order_column({{}, {}, {}}, {0, 0, 0}), false, true});
  EXPECT_EQ(*device_sort_rows(scope(), nulls, cancel_), (std::vector<std::uint32_t>{0, 1, 2}));
  execution::ResidentSortRequest mixed = two;
  mixed.keys.push_back({execution::ResidentNodePropertySource{{0, 1, 2}, kKey}, false, false});
  auto refused = device_sort_rows(scope(), mixed, cancel_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Metal sort request mixes unsupported resident key sources");
}

TEST_F(DeviceOperators, JoinOnIntegerProperties) {
  const auto join = [&](std::vector<std::uint32_t> left, std::vector<std::uint32_t> right, PropertyId lp, PropertyId rp,
                        std::uint64_t budget) {
    execution::ResidentIntegerJoinRequest q{std::move(left), std::move(right), project_, lp, rp, budget};
    const auto device = device_join_node_i64(scope(), q, cancel_);
    expect_same(
        device, reference_.join_node_i64(q, cancel_),
        fmt::format("{} x {} on {} {} budget {}", q.left_rows.size(), q.right_rows.size(), lp.value, rp.value, budget));
    return device ? device->size() : 0;
  };
  for (std::uint64_t l : {std::uint64_t{1}, std::uint64_t{300}, std::uint64_t{1200}}) {
    for (std::uint64_t r : {std::uint64_t{1}, std::uint64_t{257}, std::uint64_t{2000}}) {
      const auto left = random_rows(l, true), right = random_rows(r, true);
      const std::uint64_t pairs = join(left, right, kKey, kKey, UINT64_MAX);
      join(left, right, kSmall, kKey, UINT64_MAX);
      join(left, right, kMixed, kSmall, UINT64_MAX);
      if (pairs > 0) {
        join(left, right, kKey, kKey, pairs);      // exactly the budget
        join(left, right, kKey, kKey, pairs - 1);  // one pair over it
        join(left, right, kKey, kKey, 0);
      }
    }
  }
  join({}, random_rows(5, false), kKey, kKey, 10);
  join(random_rows(5, false), {}, kText, kKey, 10);  // the column is checked before the empty side
  join(random_rows(5, false), random_rows(5, false), kKey, kText, 10);
  join(random_rows(5, false), random_rows(5, false), kKey, kAbsent, 10);
  join({kNodes}, {0}, kKey, kKey, 10);
}

TEST_F(DeviceOperators, GroupByIntegerProperty) {
  using Agg = ResidentGroupAggregate;
  for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{700}, std::uint64_t{2999}}) {
    const auto rows = random_rows(n, true);
    for (Agg agg : {Agg::PopulationVariance, Agg::SampleVariance, Agg::CountRows, Agg::CountValues, Agg::Sum,
                    Agg::Average, Agg::Minimum, Agg::Maximum, Agg::PopulationVarianceAlias}) {
      for (PropertyId value : {kSmall, kWide, kMixed, kAbsent}) {
        // Keys whose groups are small (one thread a group), large (a
        // cooperative summary each) or a single one.
        for (PropertyId key : {kKey, kSmall, kFew, kAbsent}) {
          for (bool root : {false, true}) {
            execution::ResidentIntegerGroupRequest q{rows, project_, key, value, agg, root};
            expect_same(device_group_node_i64(scope(), q, cancel_), reference_.group_node_i64(q, cancel_),
                        fmt::format("n {} agg {} key {} value {} root {}", n, static_cast<int>(agg), key.value,
                                    value.value, root));
          }
        }
      }
    }
  }
  execution::ResidentIntegerGroupRequest text{random_rows(10, false), project_, kText, kKey, Agg::Sum, false};
  expect_same(device_group_node_i64(scope(), text, cancel_), reference_.group_node_i64(text, cancel_), "text key");
}

TEST_F(DeviceOperators, IntersectNodeSets) {
  const auto intersect = [&](std::vector<std::vector<std::uint32_t>> sets, std::uint64_t budget) {
    execution::ResidentMultiwayIntersectionRequest q{std::move(sets), project_, budget};
    const auto device = device_intersect_sorted_node_sets(scope(), q, cancel_);
    expect_same(device, reference_.intersect_sorted_node_sets(q, cancel_), fmt::format("budget {}", budget));
    return device ? device->size() : 0;
  };
  intersect({}, 10);
  for (std::uint64_t range : {std::uint64_t{300}, std::uint64_t{5000}}) {
    std::vector<std::vector<std::uint32_t>> sets;
    for (std::uint64_t size : {std::uint64_t{2000}, std::uint64_t{1025}, std::uint64_t{700}}) {
      std::vector<std::uint32_t> s(size);
      for (auto& x : s) x = static_cast<std::uint32_t>(rng_() % range);
      sets.push_back(std::move(s));
    }
    const std::uint64_t one = intersect({sets[0]}, UINT64_MAX);
    intersect({sets[0]}, one - 1);
    const std::uint64_t all = intersect(sets, UINT64_MAX);
    intersect(sets, all);
    if (all > 0) intersect(sets, all - 1);
    intersect({sets[0], {}, sets[1]}, UINT64_MAX);
  }
}

TEST_F(DeviceOperators, WithoutAnImageOrWhenCancelled) {
  const DeviceOperatorScope none{metal_, governor_, project_, nullptr};
  execution::ResidentIntegerGroupRequest q{{0, 1}, project_, kKey, kSmall, ResidentGroupAggregate::Sum, false};
  auto refused = device_group_node_i64(none, q, cancel_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "project " + project_.to_string() + " has no complete Metal-resident image");
  types::CancellationToken stopped;
  stopped.cancel();
  auto late = device_group_node_i64(scope(), q, stopped);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "GPU operation cancelled");
  // The scratch is the governor's to refuse.
  const execution::DeviceMemoryGovernor tight{1024, 0};
  q.rows.assign(10, 0);  // 4800 bytes
  auto big = device_group_node_i64(DeviceOperatorScope{metal_, tight, project_, image_}, q, cancel_);
  EXPECT_FALSE(big);
}

// Through the backend interface: the Metal backend's answers are the host
// reference's.
TEST(MetalBackendOperators, AnswerAsTheHostReference) {
  using namespace execution::testing;
  auto backend = *MetalBackend::with_governor(0, execution::DeviceMemoryGovernor(UINT64_MAX, 0));
  execution::CpuBackend reference(execution::DeviceMemoryGovernor(UINT64_MAX, 0));
  const types::ProjectId p = project(4);
  std::vector<NodeSpec> nodes;
  for (std::uint32_t i = 0; i < 40; ++i) nodes.push_back({100 + i, {1}, {prop(1, i64((i * 7) % 5))}});
  const auto g = make_snapshot(nodes, {}, 2);
  ASSERT_TRUE(backend->admit_project(image_of(g, p, types::Bookmark{1, 1})));
  ASSERT_TRUE(reference.admit_project(image_of(g, p, types::Bookmark{1, 1})));
  const types::CancellationToken cancel;
  std::vector<std::uint32_t> rows(40);
  for (std::uint32_t i = 0; i < 40; ++i) rows[i] = 39 - i;
  execution::ResidentSortRequest sort;
  sort.project = p;
  sort.row_count = 40;
  sort.limit = 7;
  sort.keys.push_back({execution::ResidentNodePropertySource{rows, PropertyId{1}}, true, false});
  EXPECT_EQ(*backend->sort_rows(sort, cancel), *reference.sort_rows(sort, cancel));
  execution::ResidentIntegerJoinRequest join{rows, rows, p, PropertyId{1}, PropertyId{1}, 1000};
  EXPECT_EQ(*backend->join_node_i64(join, cancel), *reference.join_node_i64(join, cancel));
  execution::ResidentIntegerGroupRequest group{rows, p, PropertyId{1}, PropertyId{1}, ResidentGroupAggregate::Average,
                                               false};
  EXPECT_EQ(*backend->group_node_i64(group, cancel), *reference.group_node_i64(group, cancel));
  execution::ResidentMultiwayIntersectionRequest sets{{rows, {3, 1, 3, 50}}, p, 10};
  EXPECT_EQ(*backend->intersect_sorted_node_sets(sets, cancel), *reference.intersect_sorted_node_sets(sets, cancel));
  EXPECT_EQ(backend->gate().held_by_me(), 0u);
  const execution::ResidentMultiwayIntersectionRequest other{{rows}, project(9), 10};
  auto refused = backend->intersect_sorted_node_sets(other, cancel);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::GpuAdmissionFailure);
}

// A statement's overlay reaches the kept host images only: a pinned view
// with one answers from them, so its reads see the statement's writes.
TEST(MetalBackendOperators, AnOverlaidViewAnswersWithItsWrites) {
  using namespace execution::testing;
  auto backend = *MetalBackend::with_governor(0, execution::DeviceMemoryGovernor(UINT64_MAX, 0));
  const types::ProjectId p = project(5);
  const auto g = make_snapshot({{1, {1}, {prop(1, i64(5))}}, {2, {1}, {prop(1, i64(3))}}, {3, {1}, {}}}, {}, 2);
  ASSERT_TRUE(backend->admit_project(image_of(g, p, types::Bookmark{1, 1})));
  auto view = *backend->pin_project(p);
  execution::ResidentSortRequest sort;
  sort.project = p;
  sort.row_count = 3;
  sort.keys.push_back({execution::ResidentNodePropertySource{{0, 1, 2}, PropertyId{1}}, false, false});
  const types::CancellationToken cancel;
  EXPECT_EQ(*view->sort_rows(sort, cancel), (std::vector<std::uint32_t>{1, 0, 2}));
  execution::ResidentProjectDelta overlay;
  overlay.project = p;
  overlay.nodes.push_back(node_delta(3, 2, {prop(1, i64(1))}, false));
  overlay.node_count = 3;
  overlay.graph_revision = 3;
  ASSERT_TRUE(view->apply_project_overlay(std::move(overlay)));
  EXPECT_EQ(*view->sort_rows(sort, cancel), (std::vector<std::uint32_t>{2, 1, 0}));
  EXPECT_EQ(*backend->sort_rows(sort, cancel), (std::vector<std::uint32_t>{1, 0, 2}));
  // A committed delta rebuilds the image, which answers with it.
  execution::ResidentProjectDelta delta;
  delta.project = p;
  delta.bookmark = types::Bookmark{1, 2};
  delta.nodes.push_back(node_delta(1, 0, {prop(1, i64(-4))}));
  delta.node_count = 3;
  delta.graph_revision = 3;
  ASSERT_TRUE(backend->apply_project_delta(std::move(delta)));
  EXPECT_EQ(backend->device_image(p)->graph_revision, 3u);
  EXPECT_EQ(*backend->sort_rows(sort, cancel), (std::vector<std::uint32_t>{0, 1, 2}));
}

}  // namespace
}  // namespace qv::gpu::device_operators_test

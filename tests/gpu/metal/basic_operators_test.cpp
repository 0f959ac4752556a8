#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

#include "execution/cpu/cpu_fixture.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/metal/basic_operators.h"
#include "gpu/metal/metal_backend.h"
#include "gpu/metal/node_selection.h"
#include "gpu/metal/property_filter.h"
#include "execution/cpu/cpu_pipeline.h"
#include "execution/cpu/cpu_resident.h"
#include "execution/cpu/cpu_variable_path.h"
#include "gpu/metal/selected_columns.h"

namespace qv::gpu {
namespace {

using execution::CompareOp;
using execution::ResidentTriple;
using types::ErrorCode;
using namespace execution::testing;

constexpr std::uint64_t kAll = UINT64_MAX;

execution::DeviceMemoryGovernor governor(std::uint64_t limit = UINT64_MAX) {
  return execution::DeviceMemoryGovernor(limit, 0);
}

// A device of the test's own in strict mode, the image uploaded on it and
// the host reference over the same image.
struct Pair {
  tensor::MetalDevice device;
  std::shared_ptr<const GpuResident> image;
  std::unique_ptr<execution::CpuBackend> reference;
  types::ProjectId project = execution::testing::project(1);
};

Pair pair_of(types::Rc<graph::GraphSnapshot> g) {
  mtl::DeviceOptions o;
  o.strict = true;
  Pair p{tensor::MetalDevice::over(mtl::Device::create(o)), nullptr,
         std::make_unique<execution::CpuBackend>(governor())};
  auto up = GpuResident::upload(image_of(g, p.project, types::Bookmark{1, 1}), tensor::Device::metal(p.device));
  EXPECT_TRUE(up) << up.error().message();
  if (up) p.image = std::make_shared<const GpuResident>(std::move(*up));
  EXPECT_TRUE(p.reference->admit_project(image_of(g, p.project, types::Bookmark{1, 1})));
  return p;
}

// Same value, or the same error code and message.
template <typename T>
void expect_same(const types::Result<T>& device, const types::Result<T>& host, const std::string& what) {
  ASSERT_EQ(device.has_value(), host.has_value())
      << what << ": " << (device ? host.error().message() : device.error().message());
  if (host) {
    EXPECT_EQ(*device, *host) << what;
  } else {
    EXPECT_EQ(device.error().code(), host.error().code()) << what;
    EXPECT_EQ(device.error().message(), host.error().message()) << what;
  }
}

// Texts for string properties and operands: prefixes, byte order ("Z" <
// "a"), the empty string, a multi-byte character.
const std::vector<std::string> kTexts = {"",
                                         "a",
                                         "ab",
                                         "abc",
                                         "b",
                                         "bab",
                                         "Z",
                                         "\xc3\xa9",
                                         "a\xc3\xa9"
                                         "b"};

// Nodes with labels 1..3 (and 9 on none), every layer, some deleted; an
// integer property 5 with nulls, a string 6, a property 7 of mixed kinds;
// relationships with a hub at row 0.
types::Rc<graph::GraphSnapshot> random_graph(std::uint64_t nodes, std::uint64_t edges, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<NodeSpec> ns;
  for (std::uint64_t r = 0; r < nodes; ++r) {
    NodeSpec n;
    n.id = 1000 + r;
    for (std::uint64_t l = 1; l <= 3; ++l)
      if (rng() % 3 == 0) n.labels.push_back(l);
    n.live = rng() % 7 == 0 ? 0 : 1;
    n.layer = static_cast<types::Layer>(rng() % 3);
    if (rng() % 4 != 0) n.properties.push_back(prop(5, i64(static_cast<std::int64_t>(rng() % 41) - 20)));
    if (rng() % 5 != 0) n.properties.push_back(prop(6, types::ScalarValue::string(kTexts[rng() % kTexts.size()])));
    if (r % 3 == 0) n.properties.push_back(prop(7, i64(1)));
    if (r % 3 == 1) n.properties.push_back(prop(7, types::ScalarValue::string(kTexts[rng() % kTexts.size()])));
    if (rng() % 3 != 0) n.properties.push_back(prop(8, types::ScalarValue::boolean(rng() % 2 == 0)));
    if (rng() % 3 != 0) {
      const double floats[] = {-0.0, 0.0, 1.5, -2.25, std::numeric_limits<double>::quiet_NaN(), 1e300};
      n.properties.push_back(prop(9, types::ScalarValue::float_(floats[rng() % 6])));
    }
    ns.push_back(std::move(n));
  }
  std::vector<EdgeSpec> es;
  for (std::uint64_t e = 0; e < edges; ++e) {
    const std::uint32_t source = e % 5 == 0 ? 0 : static_cast<std::uint32_t>(rng() % nodes);
    es.push_back(EdgeSpec{5000 + e, source, static_cast<std::uint32_t>(rng() % nodes), 1 + rng() % 2, 1});
  }
  return make_snapshot(ns, es, 3);
}

TEST(DeviceBasicOperators, ScansEqualTheHostReference) {
  for (auto [nodes, edges] : {std::pair<std::uint64_t, std::uint64_t>{1, 0}, {37, 20}, {9000, 100}}) {
    Pair p = pair_of(random_graph(nodes, edges, 7));
    const types::CancellationToken cancel;
    for (std::optional<types::LabelId> label :
         {std::optional<types::LabelId>(), std::optional<types::LabelId>(types::LabelId{1}),
          std::optional<types::LabelId>(types::LabelId{3}), std::optional<types::LabelId>(types::LabelId{9})}) {
      for (int layers : {0, 1, 2, 3, 4, 5, 7, 8, 15, 255}) {
        expect_same(
            device_scan_nodes(p.device, *p.image, label, types::LayerMask{static_cast<std::uint8_t>(layers)}, cancel),
            p.reference->scan_nodes(p.project, label, types::LayerMask{static_cast<std::uint8_t>(layers)}, cancel),
            fmt::format("{} nodes, label {}, layers {}", nodes, label ? label->value : 0, layers));
      }
    }
  }
}

// The mask holds 1 exactly at the rows the host reference's scan over the
// same label list returns: conjunction, repeats, unknown labels, layers.
TEST(DeviceNodeSelectionMask, SelectsTheRowsTheReferenceScanReturns) {
  auto g = random_graph(5000, 0, 21);
  Pair p = pair_of(g);
  const auto host = execution::CpuResident::from_image(image_of(g, p.project, types::Bookmark{1, 1}));
  auto pipelines = shaders::metal_graph_operator_pipelines(p.device);
  ASSERT_TRUE(pipelines) << pipelines.error().display();
  const types::CancellationToken cancel;
  const std::vector<std::vector<types::LabelId>> lists = {{},
                                                          {types::LabelId{1}},
                                                          {types::LabelId{1}, types::LabelId{2}},
                                                          {types::LabelId{2}, types::LabelId{2}},
                                                          {types::LabelId{3}, types::LabelId{1}, types::LabelId{2}},
                                                          {types::LabelId{1}, types::LabelId{9}}};
  for (const auto& labels : lists) {
    for (int layers : {0, 1, 6, 7, 15}) {
      const types::LayerMask mask{static_cast<std::uint8_t>(layers)};
      DeviceWork work(p.device);
      auto bytes = node_selection_mask(work, *pipelines, *p.image, labels, mask);
      ASSERT_TRUE(bytes) << bytes.error().message();
      ASSERT_TRUE(work.run());
      std::vector<std::uint32_t> selected;
      const auto* m = static_cast<const std::uint8_t*>((*bytes)->contents());
      for (std::uint32_t r = 0; r < p.image->node_count; ++r) {
        ASSERT_LE(m[r], 1);
        if (m[r] != 0) selected.push_back(r);
      }
      auto expected = execution::cpu_scan_nodes(host, labels, mask, cancel);
      ASSERT_TRUE(expected);
      EXPECT_EQ(selected, *expected) << labels.size() << " labels, layers " << layers;
    }
  }
}

// The mask at listed rows (repeats, the null marker) equals the
// reference's visibility of each row.
TEST(DeviceNodeSelectionMask, AtListedRows) {
  auto g = random_graph(3000, 0, 23);
  Pair p = pair_of(g);
  const auto host = execution::CpuResident::from_image(image_of(g, p.project, types::Bookmark{1, 1}));
  auto pipelines = *shaders::metal_graph_operator_pipelines(p.device);
  std::vector<std::uint32_t> rows = {0, 5, 5, 2999, UINT32_MAX, 17};
  for (std::uint32_t r = 0; r < 3000; r += 7) rows.push_back(r);
  for (const std::vector<types::LabelId>& labels : std::vector<std::vector<types::LabelId>>{
           {}, {types::LabelId{2}}, {types::LabelId{1}, types::LabelId{3}}, {types::LabelId{9}}}) {
    for (int layers : {0, 2, 7}) {
      const types::LayerMask mask{static_cast<std::uint8_t>(layers)};
      DeviceWork work(p.device);
      auto listed = *work.upload(std::as_bytes(std::span(rows)));
      auto bytes =
          node_selection_mask_for_rows(work, pipelines, *p.image, BoundColumn{listed, 0, rows.size()}, labels, mask);
      ASSERT_TRUE(bytes) << bytes.error().message();
      ASSERT_TRUE(work.run());
      const auto* m = static_cast<const std::uint8_t*>((*bytes)->contents());
      for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(m[i], host.node_is_visible(rows[i], labels, mask.bits) ? 1 : 0)
            << "row " << rows[i] << ", " << labels.size() << " labels, layers " << layers;
      }
    }
  }
}

// Typed columns at pipeline rows equal the host graph's values, a null
// marker or an absent value reading as invalid; the kinds' errors.
TEST(DeviceSelectedColumns, GathersEqualTheHostColumns) {
  auto g = random_graph(4000, 0, 29);
  Pair p = pair_of(g);
  auto pipelines = *shaders::metal_graph_operator_pipelines(p.device);
  std::vector<std::uint32_t> rows = {UINT32_MAX, 0, 3999, 3999, 12};
  for (std::uint32_t r = 0; r < 4000; r += 3) rows.push_back(r);
  DeviceWork work(p.device);
  auto listed = *work.upload(std::as_bytes(std::span(rows)));
  const BoundColumn column{listed, 0, rows.size()};
  const UploadedPropertyColumns& c = p.image->node_properties;
  auto ints = selected_integer_column_tensor(work, pipelines, c.integers, types::PropertyId{5}, column);
  auto bools = selected_boolean_column_tensor(work, pipelines, c.booleans, types::PropertyId{8}, column);
  auto keys = selected_float_order_key_tensor(work, pipelines, c.floats, types::PropertyId{9}, column);
  auto strings = selected_string_column_tensor(work, pipelines, c.strings, types::PropertyId{6}, column);
  auto mixed = selected_property_validity_tensor(work, pipelines, *p.image, types::PropertyId{7}, column);
  auto unknown = selected_property_validity_tensor(work, pipelines, *p.image, types::PropertyId{99}, column);
  ASSERT_TRUE(ints && bools && keys && strings && mixed && unknown);
  ASSERT_TRUE(work.run());
  auto at = [](const mtl::Rc<mtl::Buffer>& b, std::size_t i, auto zero) {
    return static_cast<const decltype(zero)*>(b->contents())[i];
  };
  const auto& dictionary = g->node_properties.strings();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint32_t r = rows[i];
    auto value = [&](std::uint64_t property) -> std::optional<types::ScalarValue> {
      if (r == UINT32_MAX) return std::nullopt;
      return g->node_properties.get(r, types::PropertyId{property});
    };
    const auto v5 = value(5), v8 = value(8), v9 = value(9), v6 = value(6), v7 = value(7);
    ASSERT_EQ(at(ints->validity, i, std::uint8_t{}), v5 ? 1 : 0) << r;
    if (v5) {
      EXPECT_EQ(at(ints->values, i, std::int64_t{}), v5->as_integer()) << r;
    }
    ASSERT_EQ(at(bools->validity, i, std::uint8_t{}), v8 ? 1 : 0) << r;
    if (v8) {
      EXPECT_EQ(at(bools->values, i, std::uint8_t{}), v8->as_boolean() ? 1 : 0) << r;
    }
    ASSERT_EQ(at(keys->validity, i, std::uint8_t{}), v9 ? 1 : 0) << r;
    if (v9) {
      EXPECT_EQ(at(keys->values, i, std::int64_t{}), float_order_key(v9->as_float())) << r;
    }
    ASSERT_EQ(at(strings->validity, i, std::uint8_t{}), v6 ? 1 : 0) << r;
    if (v6) {
      const auto id = at(strings->values, i, std::uint32_t{});
      const auto text = dictionary.values().get(id);
      ASSERT_TRUE(text);
      EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()), v6->as_string().view())
          << r;
    }
    EXPECT_EQ(at(*mixed, i, std::uint8_t{}), v7 ? 1 : 0) << r;
    EXPECT_EQ(at(*unknown, i, std::uint8_t{}), 0) << r;
  }

  auto wrong = selected_boolean_column_tensor(work, pipelines, c.booleans, types::PropertyId{5}, column);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code(), ErrorCode::QueryType);
  EXPECT_EQ(wrong.error().message(), "resident property is not a Boolean column");
  auto beyond =
      selected_integer_column(work, pipelines, *p.image, types::PropertyId{5}, std::vector<std::uint32_t>{0, 4000});
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message(), "resident integer operator row is out of bounds");
  auto host_rows =
      selected_integer_column(work, pipelines, *p.image, types::PropertyId{5}, std::vector<std::uint32_t>{3, 1});
  ASSERT_TRUE(host_rows);
  ASSERT_TRUE(work.run());
  for (std::size_t i = 0; i < 2; ++i) {
    const auto v = g->node_properties.get(i == 0 ? 3 : 1, types::PropertyId{5});
    EXPECT_EQ(at(host_rows->validity, i, std::uint8_t{}), v ? 1 : 0);
    if (v) {
      EXPECT_EQ(at(host_rows->values, i, std::int64_t{}), v->as_integer());
    }
  }
}

// IS NULL, IS NOT NULL and Kleene's AND, OR and NOT over every pair of
// truth bytes (with 3, a failed row), as the host reference's filter
// combines them.
TEST(DeviceSelectedColumns, TruthBytes) {
  Pair p = pair_of(random_graph(1, 0, 1));
  auto pipelines = *shaders::metal_graph_operator_pipelines(p.device);
  std::vector<std::uint8_t> left, right;
  for (std::uint8_t a = 0; a < 4; ++a)
    for (std::uint8_t b = 0; b < 4; ++b) left.push_back(a), right.push_back(b);
  std::vector<std::uint8_t> validity(16);
  for (std::size_t i = 0; i < 16; ++i) validity[i] = (i * 7 / 3) % 2;
  DeviceWork work(p.device);
  auto l = *work.upload(std::as_bytes(std::span(left)));
  auto r = *work.upload(std::as_bytes(std::span(right)));
  auto v = *work.upload(std::as_bytes(std::span(validity)));
  auto is_null = *truth_column(work, pipelines, TruthOp::IsNull, v, v, 16);
  auto not_null = *truth_column(work, pipelines, TruthOp::IsNotNull, v, v, 16);
  auto both = *truth_column(work, pipelines, TruthOp::And, l, r, 16);
  auto either = *truth_column(work, pipelines, TruthOp::Or, l, r, 16);
  auto negated = *truth_column(work, pipelines, TruthOp::Not, l, r, 16);
  ASSERT_TRUE(work.run());
  auto byte = [](const mtl::Rc<mtl::Buffer>& b, std::size_t i) {
    return static_cast<const std::uint8_t*>(b->contents())[i];
  };
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(byte(is_null, i), validity[i] == 0 ? 2 : 1);
    EXPECT_EQ(byte(not_null, i), validity[i] == 1 ? 2 : 1);
    EXPECT_EQ(byte(both, i), execution::filter_and(left[i], right[i])) << int(left[i]) << int(right[i]);
    EXPECT_EQ(byte(either, i), execution::filter_or(left[i], right[i])) << int(left[i]) << int(right[i]);
    EXPECT_EQ(byte(negated, i), execution::filter_not(left[i])) << int(left[i]);
  }
}

// Random filter programs of null tests, string predicates and their logic
// over random path row streams answer, row by row, what the host
// reference's filter answers, or fail as it fails first.
TEST(DevicePropertyFilter, RandomProgramsEqualTheHostReference) {
  using I = execution::ResidentPropertyFilterInstruction;
  using Op = execution::ResidentStringPredicateOperation;
  auto g = random_graph(2000, 0, 31);
  Pair p = pair_of(g);
  const auto host = execution::CpuResident::from_image(image_of(g, p.project, types::Bookmark{1, 1}));
  auto pipelines = *shaders::metal_graph_operator_pipelines(p.device);
  const types::CancellationToken cancel;
  std::mt19937 rng(17);
  const std::vector<std::uint64_t> properties = {5, 6, 7, 8, 99};
  auto binding = [&] {
    switch (rng() % 3) {
      case 0: return execution::ResidentNodeBinding::start();
      case 1: return execution::ResidentNodeBinding::intermediate(static_cast<std::uint16_t>(rng() % 2));
      default: return execution::ResidentNodeBinding::end();
    }
  };
  int compared = 0, failed = 0;
  for (int round = 0; round < 300; ++round) {
    execution::ResidentPropertyFilterProgram program;
    const std::size_t length = 1 + rng() % 7;
    for (std::size_t k = 0; k < length; ++k) {
      I ins{I::Not{0}};
      const unsigned pick = k == 0 ? rng() % 2 : rng() % 5;
      if (pick == 0) {
        I::IsNull n{binding(), std::nullopt, rng() % 2 == 0};
        if (rng() % 5 != 0) n.property = types::PropertyId{properties[rng() % properties.size()]};
        ins.instruction = n;
      } else if (pick == 1) {
        I::CompareString c;
        c.binding = binding();
        c.property = types::PropertyId{properties[rng() % properties.size()]};
        const unsigned code = rng() % 9;
        c.operation =
            code < 6 ? Op{Op::Kind::Compare, CompareOp(code)} : Op{static_cast<Op::Kind>(code - 5), CompareOp::Eq};
        if (rng() % 8 != 0) c.operand = kTexts[rng() % kTexts.size()];
        ins.instruction = c;
      } else if (pick == 2) {
        ins.instruction = I::And{static_cast<std::uint16_t>(rng() % k), static_cast<std::uint16_t>(rng() % k)};
      } else if (pick == 3) {
        ins.instruction = I::Or{static_cast<std::uint16_t>(rng() % k), static_cast<std::uint16_t>(rng() % k)};
      } else {
        ins.instruction = I::Not{static_cast<std::uint16_t>(rng() % k)};
      }
      program.instructions.push_back(std::move(ins));
    }
    program.output = static_cast<std::uint16_t>(rng() % length);
    // One to three node columns of rows with null markers; now and then a
    // row outside the image.
    const std::size_t columns = 1 + rng() % 3, rows = rng() % 5 == 0 ? rng() % 3 : 1 + rng() % 700;
    std::vector<std::vector<std::uint32_t>> nodes(columns, std::vector<std::uint32_t>(rows));
    for (auto& c : nodes)
      for (auto& r : c) r = rng() % 9 == 0 ? UINT32_MAX : static_cast<std::uint32_t>(rng() % 2000);
    if (rows > 0 && rng() % 10 == 0) nodes[rng() % columns][rng() % rows] = 2000;

    execution::CpuPropertyFilter reference;
    ASSERT_TRUE(reference.build(host, program));
    std::vector<std::uint8_t> expected;
    std::optional<types::Error> expected_error;
    for (std::size_t i = 0; i < rows && !expected_error; ++i) {
      auto v = reference.value(nodes, {}, i);
      if (v) expected.push_back(*v);
      else expected_error = v.error();
    }

    DeviceWork work(p.device);
    std::vector<BoundColumn> bound;
    for (const auto& c : nodes) bound.push_back(BoundColumn{*work.upload(std::as_bytes(std::span(c))), 0, c.size()});
    auto got = evaluate_property_filter(work, pipelines, *p.image, bound, rows, program, cancel);
    if (expected_error) {
      ++failed;
      ASSERT_FALSE(got) << "round " << round;
      EXPECT_EQ(got.error().code(), expected_error->code()) << "round " << round;
      EXPECT_EQ(got.error().message(), expected_error->message()) << "round " << round;
      continue;
    }
    ASSERT_TRUE(got) << "round " << round << ": " << got.error().message();
    const auto* bytes = static_cast<const std::uint8_t*>((*got)->contents());
    ++compared;
    for (std::size_t i = 0; i < rows; ++i) {
      ASSERT_EQ(bytes[i], expected[i]) << "round " << round << ", row " << i << " (" << nodes[0][i] << ")";
    }
  }
  // Both kinds of outcome were met.
  EXPECT_GT(compared, 100);
  EXPECT_GT(failed, 10);

  // A program with an instruction the device does not carry is refused.
  execution::ResidentPropertyFilterProgram other;
  other.instructions.push_back(I{I::RelationshipIsNull{0, false}});
  DeviceWork work(p.device);
  auto refused = evaluate_property_filter(work, pipelines, *p.image, {}, 1, other, cancel);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::GpuAdmissionFailure);
}

// String-set predicates on top of the selection mask select the rows the
// host reference's variable-path scan keeps: visible, and for every
// predicate a string value among its (sorted) values.
TEST(DeviceNodeSelectionMask, VariablePathStringSets) {
  auto g = random_graph(3000, 0, 37);
  Pair p = pair_of(g);
  const auto host = execution::CpuResident::from_image(image_of(g, p.project, types::Bookmark{1, 1}));
  auto pipelines = *shaders::metal_graph_operator_pipelines(p.device);
  const types::CancellationToken cancel;
  auto set = [](std::uint64_t property, std::vector<std::string> values) {
    std::sort(values.begin(), values.end());
    execution::ResidentVariablePathStringSetPredicate out{types::PropertyId{property}, {}};
    for (const auto& v : values) out.values.push_back(types::SharedText::copy_of(v));
    return out;
  };
  using Sets = std::vector<execution::ResidentVariablePathStringSetPredicate>;
  const std::vector<Sets> cases = {
      {},
      {set(6, {"a", "b"})},
      {set(6, {""}), set(7, {"ab", "Z"})},
      {set(7, {"a\xc3\xa9"
               "b",
               "abc"})},
      {set(6, {})},
      {set(5, {"a"})},
      {set(99, {"a"})},
      {set(6, {"ab", "abc", "bab"}), set(6, {"abc"})},
  };
  for (const Sets& predicates : cases) {
    for (const std::vector<types::LabelId>& labels :
         std::vector<std::vector<types::LabelId>>{{}, {types::LabelId{1}}}) {
      DeviceWork work(p.device);
      auto mask =
          variable_path_node_selection_mask(work, pipelines, *p.image, labels, predicates, types::LayerMask{3}, cancel);
      ASSERT_TRUE(mask) << mask.error().message();
      ASSERT_TRUE(work.run());
      const auto* m = static_cast<const std::uint8_t*>((*mask)->contents());
      for (std::uint32_t r = 0; r < 3000; ++r) {
        const bool expected = host.node_is_visible(r, labels, 3) &&
                              *execution::cpu_variable_path_node_predicates_match(host, r, predicates);
        ASSERT_EQ(m[r], expected ? 1 : 0) << "row " << r << ", " << predicates.size() << " predicates";
      }
    }
  }
  const types::CancellationToken cancelled;
  cancelled.cancel();
  DeviceWork work(p.device);
  auto stopped =
      variable_path_node_selection_mask(work, pipelines, *p.image, {}, cases[1], types::LayerMask{7}, cancelled);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code(), ErrorCode::Cancelled);
}

TEST(DeviceBasicOperators, IntegerFiltersEqualTheHostReference) {
  Pair p = pair_of(random_graph(7000, 0, 11));
  const types::CancellationToken cancel;
  for (std::uint8_t op = 0; op <= 5; ++op) {
    for (std::int64_t operand : std::initializer_list<std::int64_t>{-21, -3, 0, 7, 20, INT64_MIN, INT64_MAX}) {
      for (std::uint64_t property : {5u, 6u, 7u, 99u}) {
        expect_same(
            device_filter_node_i64(p.device, *p.image, types::PropertyId{property}, CompareOp(op), operand, cancel),
            p.reference->filter_node_i64(p.project, types::PropertyId{property}, CompareOp(op), operand, cancel),
            fmt::format("property {} op {} operand {}", property, op, operand));
      }
    }
  }
  // The string property is another kind: the reference's error.
  auto typed = device_filter_node_i64(p.device, *p.image, types::PropertyId{6}, CompareOp::Eq, 0, cancel);
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().code(), ErrorCode::QueryType);
  EXPECT_EQ(typed.error().message(), "resident property is not an integer column");
}

TEST(DeviceBasicOperators, FilterOverHostColumns) {
  auto backend = *MetalBackend::with_governor(0, governor());
  const execution::CpuBackend reference(governor());
  const types::CancellationToken cancel;
  std::mt19937 rng(3);
  for (std::size_t n : std::initializer_list<std::size_t>{0, 1, 5, 2048, 2049, 10000}) {
    std::vector<std::int64_t> values(n);
    std::unique_ptr<bool[]> validity(new bool[n + 1]);
    for (std::size_t i = 0; i < n; ++i) {
      values[i] = static_cast<std::int64_t>(rng() % 9) - 4;
      validity[i] = rng() % 3 != 0;
    }
    const std::span<const bool> valid(validity.get(), n);
    for (std::uint8_t op = 0; op <= 5; ++op) {
      expect_same(backend->filter_i64(values, valid, CompareOp(op), 1, cancel),
                  reference.filter_i64(values, valid, CompareOp(op), 1, cancel), fmt::format("n {} op {}", n, op));
    }
  }
  const std::vector<std::int64_t> two = {1, 2};
  const bool one[] = {true};
  auto differ = backend->filter_i64(two, std::span<const bool>(one, 1), CompareOp::Eq, 1, cancel);
  ASSERT_FALSE(differ);
  EXPECT_EQ(differ.error().code(), ErrorCode::QueryType);
  EXPECT_EQ(differ.error().message(), "filter value and validity lengths differ");
  // The scratch is admitted by the governor: 10 bytes an element.
  auto small = *MetalBackend::with_governor(0, governor(15));
  const bool both[] = {true, true};
  auto refused = small->filter_i64(two, std::span<const bool>(both, 2), CompareOp::Eq, 1, cancel);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::GpuAdmissionFailure);
  EXPECT_EQ(*small->filter_i64({}, {}, CompareOp::Eq, 1, cancel), std::vector<std::uint32_t>{});
}

TEST(DeviceBasicOperators, ExpansionsEqualTheHostReference) {
  Pair p = pair_of(random_graph(3000, 30000, 5));
  const types::CancellationToken cancel;
  std::mt19937 rng(9);
  // Few sources (read on the host) and many (on the device), with
  // duplicates, rows without relationships and the hub.
  for (std::size_t count : std::initializer_list<std::size_t>{0, 1, 3, 700, 1025, 5000}) {
    std::vector<std::uint32_t> sources(count);
    for (auto& s : sources) s = rng() % 4 == 0 ? 0 : static_cast<std::uint32_t>(rng() % 3000);
    for (std::uint64_t limit :
         {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{5000}, std::uint64_t{70000}, kAll}) {
      for (bool outgoing : {true, false}) {
        const auto host = outgoing ? p.reference->expand_project_out_bounded(p.project, sources, limit, cancel)
                                   : p.reference->expand_project_in_bounded(p.project, sources, limit, cancel);
        expect_same(device_expand(p.device, *p.image, sources, outgoing, limit, cancel), host,
                    fmt::format("{} sources, limit {}, outgoing {}", count, limit, outgoing));
      }
    }
  }
}

// A source outside the image fails when the walk reaches it, and not once
// the bound was reached before it.
TEST(DeviceBasicOperators, SourcesOutsideTheImage) {
  Pair p = pair_of(random_graph(3000, 20000, 2));
  const types::CancellationToken cancel;
  for (std::size_t count : std::initializer_list<std::size_t>{4, 3000}) {
    std::vector<std::uint32_t> sources(count, 0);  // the hub: about 4000 relationships each
    for (std::size_t at : {std::size_t{0}, std::size_t{1}, count - 1}) {
      std::vector<std::uint32_t> s = sources;
      s[at] = 3000;
      for (std::uint64_t limit : {std::uint64_t{1}, std::uint64_t{4000}, std::uint64_t{20000}, kAll}) {
        expect_same(device_expand(p.device, *p.image, s, true, limit, cancel),
                    p.reference->expand_project_out_bounded(p.project, s, limit, cancel),
                    fmt::format("{} sources, outside at {}, limit {}", count, at, limit));
      }
    }
  }
  // A bounded expansion over many sources runs in growing runs; the bound
  // and a source outside the image fall in later runs.
  std::mt19937 rng(41);
  std::vector<std::uint32_t> many(70000);
  for (auto& s : many) s = 1 + static_cast<std::uint32_t>(rng() % 2999);
  for (std::size_t at : {std::size_t{20000}, std::size_t{69999}, many.size()}) {
    std::vector<std::uint32_t> s = many;
    if (at < s.size()) s[at] = 5000;
    for (std::uint64_t limit : {std::uint64_t{100000}, std::uint64_t{200000}, std::uint64_t{500000}, kAll}) {
      for (bool outgoing : {true, false}) {
        const auto host = outgoing ? p.reference->expand_project_out_bounded(p.project, s, limit, cancel)
                                   : p.reference->expand_project_in_bounded(p.project, s, limit, cancel);
        expect_same(device_expand(p.device, *p.image, s, outgoing, limit, cancel), host,
                    fmt::format("many sources, outside at {}, limit {}, outgoing {}", at, limit, outgoing));
      }
    }
  }
  auto outside = device_expand(p.device, *p.image, std::vector<std::uint32_t>{UINT32_MAX}, false, kAll, cancel);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().code(), ErrorCode::QueryType);
  EXPECT_EQ(outside.error().message(), "expansion source is out of bounds");
}

TEST(DeviceBasicOperators, CancelledTokens) {
  Pair p = pair_of(random_graph(100, 300, 1));
  const types::CancellationToken cancel;
  cancel.cancel();
  const std::vector<std::uint32_t> sources = {0, 1};
  expect_same(device_scan_nodes(p.device, *p.image, std::nullopt, types::LayerMask::all(), cancel),
              p.reference->scan_nodes(p.project, std::nullopt, types::LayerMask::all(), cancel), "scan");
  expect_same(device_filter_node_i64(p.device, *p.image, types::PropertyId{5}, CompareOp::Eq, 1, cancel),
              p.reference->filter_node_i64(p.project, types::PropertyId{5}, CompareOp::Eq, 1, cancel), "filter");
  for (std::uint64_t limit : {std::uint64_t{0}, kAll}) {
    expect_same(device_expand(p.device, *p.image, sources, true, limit, cancel),
                p.reference->expand_project_out_bounded(p.project, sources, limit, cancel), "expand");
    expect_same(device_expand(p.device, *p.image, {}, true, limit, cancel),
                p.reference->expand_project_out_bounded(p.project, {}, limit, cancel), "expand nothing");
  }
  // An image without nodes answers without looking at the token.
  Pair empty = pair_of(make_snapshot({}, {}, 1));
  expect_same(device_scan_nodes(empty.device, *empty.image, std::nullopt, types::LayerMask::all(), cancel),
              empty.reference->scan_nodes(empty.project, std::nullopt, types::LayerMask::all(), cancel), "empty");
}

// Through the backend: the device image answers; a statement overlay on a
// pinned view, which the image does not carry, is answered as the host
// resident shows it.
TEST(DeviceBasicOperators, TheBackendAnswersFromItsImage) {
  auto backend = *MetalBackend::with_governor(0, governor());
  execution::CpuBackend reference(governor());
  const types::ProjectId p = project(1);
  auto g = random_graph(500, 2000, 4);
  ASSERT_TRUE(backend->admit_project(image_of(g, p, types::Bookmark{1, 1})));
  ASSERT_TRUE(reference.admit_project(image_of(g, p, types::Bookmark{1, 1})));
  const types::CancellationToken cancel;
  const std::vector<std::uint32_t> sources = {0, 4, 4, 499};
  auto same = [&](const execution::ExecutionBackend& metal, const execution::ExecutionBackend& host) {
    expect_same(metal.scan_nodes(p, types::LabelId{2}, types::LayerMask{5}, cancel),
                host.scan_nodes(p, types::LabelId{2}, types::LayerMask{5}, cancel), "scan");
    expect_same(metal.filter_node_i64(p, types::PropertyId{5}, CompareOp::Less, 3, cancel),
                host.filter_node_i64(p, types::PropertyId{5}, CompareOp::Less, 3, cancel), "filter");
    expect_same(metal.expand_project_in(p, sources, cancel), host.expand_project_in(p, sources, cancel), "in");
    expect_same(metal.expand_project_out_bounded(p, sources, 7, cancel),
                host.expand_project_out_bounded(p, sources, 7, cancel), "out");
  };
  EXPECT_TRUE(current_device_image(*backend, p));
  same(*backend, reference);
  EXPECT_EQ(backend->gate().held_by_me(), 0u);

  auto view = *backend->pin_project(p);
  auto host_view = *reference.pin_project(p);
  execution::ResidentProjectDelta delta;
  delta.project = p;
  delta.graph_revision = 9;
  delta.node_count = 500;
  delta.edge_count = 2000;
  delta.statement_local = 1;
  delta.nodes.push_back(node_delta(1003, 3, {prop(5, i64(-100))}));
  delta.nodes.back().labels = {types::LabelId{2}};
  delta.outgoing_adjacency.push_back(graph::AdjacencyRowDeviceDelta{{7, 8}, {1, 2}, 4});
  auto applied = view->apply_project_overlay(delta);
  ASSERT_TRUE(applied) << applied.error().message();
  ASSERT_TRUE(host_view->apply_project_overlay(delta));
  EXPECT_FALSE(current_device_image(static_cast<const MetalBackend&>(*view), p));  // the host resident answers
  same(*view, *host_view);

  // A committed delta: the rebuilt image answers as the reference's
  // overlaid resident does (patched and appended rows, a replaced
  // adjacency row, a deleted node).
  execution::ResidentProjectDelta committed;
  committed.project = p;
  committed.bookmark = types::Bookmark{1, 2};
  committed.graph_revision = 10;
  committed.node_count = 502;
  committed.edge_count = 2001;
  committed.nodes.push_back(node_delta(1010, 10, {prop(5, i64(2))}));
  committed.nodes.back().labels = {types::LabelId{2}};
  committed.nodes.push_back(node_delta(1011, 11, {}, true, false));
  committed.nodes.push_back(node_delta(7777, 501, {prop(5, i64(-1))}));
  committed.nodes.back().labels = {types::LabelId{2}, types::LabelId{3}};
  committed.relationships.push_back(graph::EdgeDeviceDelta{{},
                                                           graph::EdgeId{99999},
                                                           graph::StoreRelationshipTypeId(1),
                                                           10,
                                                           2000,
                                                           501,
                                                           4,
                                                           true,
                                                           true,
                                                           types::Layer::OBSERVED});
  committed.outgoing_adjacency.push_back(graph::AdjacencyRowDeviceDelta{{4, 9}, {2000, 3}, 501});
  committed.incoming_adjacency.push_back(graph::AdjacencyRowDeviceDelta{{501}, {2000}, 4});
  ASSERT_TRUE(backend->apply_project_delta(committed));
  ASSERT_TRUE(reference.apply_project_delta(committed));
  EXPECT_TRUE(current_device_image(*backend, p));  // the device answers
  const std::vector<std::uint32_t> touched = {501, 4, 10, 11, 0};
  for (std::uint8_t layers : {1, 7}) {
    for (std::optional<types::LabelId> label : {std::optional<types::LabelId>(), std::optional(types::LabelId{2})}) {
      expect_same(backend->scan_nodes(p, label, types::LayerMask{layers}, cancel),
                  reference.scan_nodes(p, label, types::LayerMask{layers}, cancel), "scan after the delta");
    }
  }
  for (std::uint8_t op = 0; op <= 5; ++op) {
    expect_same(backend->filter_node_i64(p, types::PropertyId{5}, CompareOp(op), 0, cancel),
                reference.filter_node_i64(p, types::PropertyId{5}, CompareOp(op), 0, cancel), "filter after");
  }
  expect_same(backend->expand_project_out(p, touched, cancel), reference.expand_project_out(p, touched, cancel),
              "out after");
  expect_same(backend->expand_project_in(p, touched, cancel), reference.expand_project_in(p, touched, cancel),
              "in after");

  // The zero project, absent here, is refused as the frame refuses it.
  auto zero = backend->expand_out(sources, cancel);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(),
            "project " + types::ProjectId{}.to_string() + " has no complete Metal-resident image");
}

}  // namespace
}  // namespace qv::gpu

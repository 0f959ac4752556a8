#include <gtest/gtest.h>

#include "gpu/metal/basic_operators.h"
#include "gpu/metal/metal_backend.h"
#include "gpu/metal/nullable_relation.h"
#include "gpu/metal/device_fixture.h"

namespace qv::gpu::basic_operators_test {
namespace {

using execution::CompareOp;
using execution::ResidentTriple;
using types::ErrorCode;
using namespace execution::testing;
using namespace gpu::testing;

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

// Rows replaced through the overlay are what both the host walk and the
// device read: a hub reversed, a row emptied, rows given other lists (one
// that had none), in each direction; every other row reads its cold row.
TEST(DeviceBasicOperators, ExpansionsReadReplacedRows) {
  Pair p = pair_of(random_graph(3000, 9000, 5));
  const types::CancellationToken cancel;
  using Row = graph::AdjacencyRowDeviceDelta;
  const auto cold = [&](bool outgoing, std::uint32_t r) {
    const std::vector<std::uint32_t> one{r};
    auto t = outgoing ? p.reference->expand_project_out_bounded(p.project, one, kAll, cancel)
                      : p.reference->expand_project_in_bounded(p.project, one, kAll, cancel);
    EXPECT_TRUE(t) << r << ": " << t.error().message();
    Row row{{}, {}, r};
    if (!t) return row;
    for (const ResidentTriple& x : *t) {
      row.neighbors.push_back(outgoing ? x.target : x.source);
      row.edges.push_back(x.relationship);
    }
    return row;
  };
  std::map<std::pair<bool, std::uint32_t>, Row> planted;
  const Row hub = cold(true, 0);
  ASSERT_GT(hub.neighbors.size(), 1000u);
  for (bool outgoing : {true, false}) {
    Row reversed = cold(outgoing, 0);
    std::reverse(reversed.neighbors.begin(), reversed.neighbors.end());
    std::reverse(reversed.edges.begin(), reversed.edges.end());
    planted[{outgoing, 0}] = reversed;
    planted[{outgoing, 1}] = Row{{}, {}, 1};
    planted[{outgoing, 2}] = Row{{5, 6, 2999}, {hub.edges[0], hub.edges[1], hub.edges[2]}, 2};
  }
  // A row with no relationships of its own, given one.
  std::uint32_t bare = 3;
  while (bare < 3000 && !cold(true, bare).neighbors.empty()) ++bare;
  ASSERT_LT(bare, 3000u);
  planted[{true, bare}] = Row{{7}, {11}, bare};
  std::vector<Row> out_rows, in_rows;
  for (const auto& [key, row] : planted) (key.first ? out_rows : in_rows).push_back(row);
  const std::shared_ptr<const GpuResident> image = with_overlay_rows(p, out_rows, in_rows);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->outgoing_overlay.rows.len(), 4u);
  std::mt19937 rng(4);
  for (std::size_t count : std::initializer_list<std::size_t>{1, 3, 700, 1025, 5000}) {
    std::vector<std::uint32_t> sources(count);
    for (auto& s : sources) s = rng() % 3 == 0 ? rng() % 4 : static_cast<std::uint32_t>(rng() % 3000);
    if (count <= 3) sources[0] = bare;
    for (std::uint64_t limit : {std::uint64_t{1}, std::uint64_t{5000}, kAll}) {
      for (bool outgoing : {true, false}) {
        std::vector<ResidentTriple> want;
        for (std::uint32_t s : sources) {
          const auto at = planted.find({outgoing, s});
          const Row row = at != planted.end() ? at->second : cold(outgoing, s);
          for (std::size_t k = 0; k < row.neighbors.size() && want.size() < limit; ++k)
            want.push_back(outgoing ? ResidentTriple{s, row.neighbors[k], row.edges[k]}
                                    : ResidentTriple{row.neighbors[k], s, row.edges[k]});
        }
        const auto got = device_expand(p.device, *image, sources, outgoing, limit, cancel);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, want) << fmt::format("{} sources, limit {}, outgoing {}", count, limit, outgoing);
      }
    }
  }
}

// Over an image whose every seventh row of each direction is read only
// through its overlay (the cold entries under them damaged), the converted
// readers answer as the reference: the proof passes, expansions on the host
// walk and on the device.
TEST(DeviceBasicOperators, ReadersOfReplacedRowsAnswerAsTheReference) {
  Pair p = replaced_rows_pair([] { return random_graph(3000, 30000, 5); }, 7);
  ASSERT_TRUE(p.image);
  ASSERT_GT(p.image->outgoing_overlay.rows.len(), 300u);
  ASSERT_GT(p.image->incoming_overlay.rows.len(), 300u);
  const types::CancellationToken cancel;
  const auto proved = prove_metal_image_generation(p.device, *p.image);
  EXPECT_TRUE(proved) << proved.error().message();
  std::mt19937 rng(21);
  for (std::size_t count : std::initializer_list<std::size_t>{1, 40, 1025, 5000}) {
    std::vector<std::uint32_t> sources(count);
    for (auto& s : sources) s = rng() % 4 == 0 ? 0 : static_cast<std::uint32_t>(rng() % 3000);
    for (std::uint64_t limit : {std::uint64_t{7}, kAll}) {
      for (bool outgoing : {true, false}) {
        const auto host = outgoing ? p.reference->expand_project_out_bounded(p.project, sources, limit, cancel)
                                   : p.reference->expand_project_in_bounded(p.project, sources, limit, cancel);
        expect_same(device_expand(p.device, *p.image, sources, outgoing, limit, cancel), host,
                    fmt::format("expansion of {} sources, limit {}, outgoing {}", count, limit, outgoing));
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
  EXPECT_TRUE(current_device_image(static_cast<const MetalBackend&>(*view), p));  // the patched image answers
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
}  // namespace qv::gpu::basic_operators_test

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "execution/cpu/cpu_backend.h"
#include "gpu/metal/basic_operators.h"
#include "gpu/metal/device_work.h"
#include "gpu/metal/device_fixture.h"
#include "gpu/metal/metal_backend.h"
#include "gpu/metal/nullable_relation.h"

// Every device reader of the adjacency, over a published image whose every
// seventh row of each direction is read only through its overlay of
// replaced rows (the cold entries under them damaged), answers as the CPU
// reference over the same graph.
namespace qv::gpu::replaced_rows_test {
namespace {

using namespace gpu::testing;
using execution::ResidentDirection;
using Mode = execution::ResidentNullableRelationMatchMode;
using types::ErrorCode;
using Kind = execution::ResidentNullableRelationBindingKind;
using Src = execution::ResidentNullableRelationOutputSource;
namespace nr = execution::nr;

struct Roads {
  std::unique_ptr<MetalBackend> metal;
  std::unique_ptr<execution::CpuBackend> cpu;
  types::ProjectId project = execution::testing::project(1);
};

// Each road over its own copy of the graph: the damage written into the
// device image's shared buffers never reaches the reference.
Roads roads(const std::function<types::Rc<graph::GraphSnapshot>()>& make) {
  Roads r{*MetalBackend::with_governor(0, governor()), std::make_unique<execution::CpuBackend>(governor())};
  EXPECT_TRUE(r.metal->admit_project(image_of(make(), r.project, types::Bookmark{1, 1})));
  EXPECT_TRUE(r.cpu->admit_project(image_of(make(), r.project, types::Bookmark{1, 1})));
  const auto image = current_device_image(*r.metal, r.project);
  EXPECT_TRUE(image);
  if (!image) return r;
  auto replaced = with_replaced_rows(*image, r.metal->device(), 7);
  EXPECT_TRUE(replaced && replaced->outgoing_overlay.rows.len() > 100 && replaced->incoming_overlay.rows.len() > 100);
  EXPECT_TRUE(r.metal->replace_device_image_for_testing(r.project, std::move(replaced)));
  return r;
}

// A node scan, one hop and the relationship and target projected; with
// `few_starts` only the scan's nodes whose integer 5 is 3 start, so the
// hop's rows reach few entries and the walk keeps its candidates.
types::Result<execution::ResidentNullableRelationRequest> hop(const Roads& r, Mode mode, ResidentDirection d,
                                                              std::vector<std::uint64_t> types,
                                                              bool few_starts = false) {
  execution::ResidentNullableRelationProgram p;
  p.layers = 7;
  p.stages.push_back(nr::NodeScan{Mode::Mandatory, 0, {}});
  nr::Expand e;
  e.mode = mode;
  e.uniqueness_group = 1;
  e.source = 0;
  e.relationship = 1;
  e.target = {execution::ResidentNullableRelationTarget::Kind::Introduce, 2};
  e.direction = d;
  if (!types.empty()) {
    std::vector<types::RelationshipTypeId> ids;
    for (auto t : types) ids.push_back(types::RelationshipTypeId{t});
    e.relationship_types = execution::ResidentNullableRelationshipDomain::known(std::move(ids));
  }
  p.stages.push_back(e);
  nr::FinalProject fp;
  for (const auto& [name, slot, kind] :
       {std::tuple{"a", 0, Kind::Node}, std::tuple{"r", 1, Kind::Relationship}, std::tuple{"b", 2, Kind::Node}}) {
    Src s;
    s.slot = static_cast<std::uint16_t>(slot);
    s.stored_kind = kind;
    fp.bindings.push_back({name, s});
  }
  p.stages.push_back(fp);
  const auto image = r.cpu->resident(r.project);
  const types::CancellationToken cancel;
  const auto [nodes, edges] = QV_TRY(image->visible_row_counts(7, cancel));
  const auto capacities = QV_TRY(execution::ResidentNullableRelationCapacities::derive(
      p, image->node_count, image->edge_count, nodes, edges, 1'000'000));
  execution::ResidentNullableRelationGeneration generation{
      r.project, image->bookmark, image->graph_revision, image->layout_version, {}};
  execution::ResidentNullableRelationPredicateProgram predicates;
  if (few_starts) {
    using Value = execution::ResidentNullableRelationPredicateValue;
    using Pred = execution::ResidentNullableRelationPredicate;
    predicates.filters.push_back(
        {{execution::ResidentNullableRelationFilterPlacement::Variant::RelationAfter, 0},
         Pred::compare(Pred::Variant::CompareInteger,
                       Value::of_property(Value::Variant::IntegerProperty, 0, Kind::Node, types::PropertyId{5}),
                       execution::CompareOp::Eq, Value::of_integer(3))});
  }
  return execution::ResidentNullableRelationRequest::build_with_predicates(generation, {1, 1}, std::move(p),
                                                                           std::move(predicates), capacities, 1);
}

struct Reader {
  std::string name;
  // Both roads' answers, as text, or the error of each.
  std::function<std::pair<std::string, std::string>(const Roads&)> answers;
};

template <typename T>
std::string shown(const types::Result<T>& r, const std::function<std::string(const T&)>& show) {
  return r ? show(*r) : fmt::format("error {}: {}", static_cast<int>(r.error().code()), r.error().message());
}

std::string triples(const std::vector<execution::ResidentTriple>& v) {
  std::string s;
  for (const auto& t : v) s += fmt::format("{}-{}-{} ", t.source, t.relationship, t.target);
  return s;
}

std::string relation(const execution::ResidentNullableRelationResult& r) {
  std::string s = fmt::format("{} rows:", r.row_count);
  for (const auto& c : r.columns) {
    s += " |";
    for (std::size_t k = 0; k < c.row_count; ++k) s += fmt::format(" {}", c.rows[k]);
  }
  return s;
}

std::vector<Reader> readers() {
  const types::CancellationToken cancel;
  std::vector<Reader> out;
  std::vector<std::uint32_t> few{0, 7, 14, 3, 21, 0}, many(5000);
  for (std::uint32_t i = 0; i < many.size(); ++i) many[i] = (i * 37) % 3000;
  for (const auto& [label, sources] : {std::pair{"few", few}, std::pair{"many", many}}) {
    for (bool outgoing : {true, false}) {
      out.push_back({fmt::format("expansion of {} sources, outgoing {}", label, outgoing),
                     [sources, outgoing, cancel](const Roads& r) {
                       const auto run = [&](const execution::ExecutionBackend& b) {
                         return shown<std::vector<execution::ResidentTriple>>(
                             outgoing ? b.expand_project_out_bounded(r.project, sources, UINT64_MAX, cancel)
                                      : b.expand_project_in_bounded(r.project, sources, UINT64_MAX, cancel),
                             triples);
                       };
                       return std::pair{run(*r.metal), run(*r.cpu)};
                     }});
    }
  }
  const std::vector<std::tuple<std::string, Mode, ResidentDirection, std::vector<std::uint64_t>>> hops = {
      {"an optional hop out", Mode::Optional, ResidentDirection::Outgoing, {}},
      {"a hop in", Mode::Mandatory, ResidentDirection::Incoming, {}},
      {"an undirected typed optional hop", Mode::Optional, ResidentDirection::Undirected, {2}},
  };
  for (const auto& [name, mode, direction, types] : hops)
    for (const bool few_starts : {false, true}) {
      out.push_back({"nullable relation: " + name + (few_starts ? " from few starts" : ""),
                     [mode, direction, types, few_starts, cancel](const Roads& r) {
                       const auto request = hop(r, mode, direction, types, few_starts);
                       if (!request) return std::pair{request.error().message(), std::string("request")};
                       const auto run = [&](const execution::ExecutionBackend& b) {
                         return shown<execution::ResidentNullableRelationResult>(
                             b.execute_nullable_relation(*request, cancel), relation);
                       };
                       return std::pair{run(*r.metal), run(*r.cpu)};
                     }});
    }
  return out;
}

TEST(ReplacedRows, EveryReaderAnswersAsTheReference) {
  const Roads r = roads([] { return random_graph(3000, 30000, 5); });
  ASSERT_TRUE(r.metal && r.cpu);
  const auto image = current_device_image(*r.metal, r.project);
  ASSERT_TRUE(image && image->outgoing_overlay.words);
  const auto proved = prove_metal_image_generation(r.metal->device(), *image);
  ASSERT_TRUE(proved) << proved.error().message();
  for (const Reader& reader : readers()) {
    const auto [device, host] = reader.answers(r);
    EXPECT_FALSE(host.starts_with("error")) << reader.name << ": " << host;
    EXPECT_EQ(device, host) << reader.name;
  }
}

// A walk reader trusts a clear bit of a direction's bitmap, so the binder
// refuses bits that are not exactly the replaced rows: the bound bits of an
// intact image mark those rows and no other, and a bit cleared, set or
// moved is corrupt storage for the binder, for every reader through it
// and for the expansion, which binds its direction's bitmap alike.
TEST(ReplacedRows, AWalkBitmapThatDisagreesWithTheTrieIsCorruptStorage) {
  const Roads r = roads([] { return random_graph(3000, 30000, 5); });
  ASSERT_TRUE(r.metal && r.cpu);
  const auto image = current_device_image(*r.metal, r.project);
  ASSERT_TRUE(image && image->outgoing_overlay.words && image->incoming_overlay.words);
  {
    DeviceWork work(r.metal->device());
    const auto walk = bind_walk_columns(work, *image);
    ASSERT_TRUE(walk) << walk.error().message();
    for (const bool outgoing : {true, false}) {
      const BoundColumn& bits = outgoing ? walk->out_bits : walk->in_bits;
      const auto& rows = (outgoing ? image->outgoing_overlay : image->incoming_overlay).rows;
      ASSERT_GE(bits.count * 32, image->node_count);
      std::uint64_t marked = 0;
      for (std::uint32_t row = 0; row < image->node_count; ++row) {
        const bool bit = ((bits.data<std::uint32_t>()[row / 32] >> (row % 32)) & 1u) != 0;
        // Stride 7 replaces rows 7k and 7k + 1.
        EXPECT_EQ(bit, row % 7 < 2) << outgoing << " " << row;
        marked += bit;
      }
      EXPECT_EQ(marked, rows.len());
    }
  }
  const std::string corrupt = fmt::format("error {}:", static_cast<int>(ErrorCode::CorruptStorage));
  // Rows 0, 1, 7, 8, ... are replaced; 2 to 6 are cold.
  const std::vector<std::pair<std::string, std::vector<std::uint32_t>>> flips = {
      {"a replaced row's bit cleared", {1}},
      {"a cold row's bit set", {2}},
      {"one moved to another", {8, 9}},
  };
  for (const auto& [name, rows] : flips) {
    for (const bool outgoing : {true, false}) {
      SCOPED_TRACE(name + (outgoing ? " outgoing" : " incoming"));
      for (const std::uint32_t row : rows) flip_replaced_bit(*image, outgoing, row);
      DeviceWork work(r.metal->device());
      const auto walk = bind_walk_columns(work, *image);
      ASSERT_FALSE(walk);
      EXPECT_EQ(walk.error().code(), ErrorCode::CorruptStorage) << walk.error().message();
      for (const Reader& reader : readers()) {
        // Every nullable hop reads both directions' walk columns; an
        // expansion of many sources (on the device) reads its direction.
        if (!reader.name.starts_with("nullable relation") &&
            reader.name != fmt::format("expansion of many sources, outgoing {}", outgoing))
          continue;
        const auto [device, host] = reader.answers(r);
        EXPECT_TRUE(device.starts_with(corrupt)) << reader.name << ": " << device;
        EXPECT_FALSE(host.starts_with("error")) << reader.name << ": " << host;
      }
      // Flipping again restores the bitmap.
      for (const std::uint32_t row : rows) flip_replaced_bit(*image, outgoing, row);
    }
  }
}

}  // namespace
}  // namespace qv::gpu::replaced_rows_test

// DELETE of a node scan's rows on the device: its result is the CPU
// reference's (Metal-stamped) and passes the publication check, errors
// included; every word of a device output the decoder relies on is
// checked, so a change to any one is refused; what the kernels do not carry
// is refused before any device work.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "device_fixture.h"
#include "execution/backend/resident_delete.h"
#include "execution/cpu/cpu_backend.h"
#include "gpu/metal/delete_programs.h"

namespace qv::gpu::delete_programs_test {
namespace {

using namespace testing;
using execution::CompareOp;
using execution::ResidentDeleteRequest;
using execution::ResidentDeleteResult;
using execution::ResidentDeleteSelectionFilter;
using execution::ResidentEntityBinding;
using execution::ResidentMutationBackend;
using execution::ResidentNodeBinding;
using types::ErrorCode;
using OKind = execution::ResidentObligationKind;
using Scope = execution::ResidentObligationScope;

constexpr std::uint64_t kLabel = 1, kOther = 2;
constexpr std::uint64_t kK = 1, kMissing = 9;
const ResidentEntityBinding kStart = ResidentEntityBinding::of_node(ResidentNodeBinding::start());

// Ids that do not follow the rows (a relationship between two deleted nodes
// goes to the one of the smaller id); k holds INT64_MIN, negatives and a
// null; a self-loop, a relationship between two labelled nodes, a dead
// relationship and isolated nodes.
types::Rc<graph::GraphSnapshot> graph_of() {
  std::vector<NodeSpec> nodes;
  const std::int64_t ks[] = {0, INT64_MIN, -7, 7, 3, 10, -1, 12, 5, 6, 20, 9};
  for (std::uint32_t r = 0; r < 12; ++r) {
    std::vector<graph::PropertyPair> props;
    if (r != 4) props.push_back(prop(kK, i64(ks[r])));
    nodes.push_back({1000 - 37 * std::uint64_t{r} % 500, {r % 5 == 4 ? kOther : kLabel}, props});
  }
  nodes[11].live = 0;
  const std::vector<EdgeSpec> edges = {
      {50, 0, 1}, {7, 1, 2}, {31, 2, 2}, {12, 3, 0}, {90, 5, 6, 1, 0}, {44, 9, 3}, {2, 4, 7}, {61, 6, 5},
  };
  return make_snapshot(nodes, edges);
}

ResidentDeleteSelectionFilter filter(std::optional<std::int64_t> modulus, CompareOp op, std::int64_t operand,
                                     std::optional<types::PropertyId> p = types::PropertyId{kK}) {
  ResidentDeleteSelectionFilter f;
  f.binding = kStart;
  f.property = p;
  f.modulus = modulus;
  f.operation = op;
  f.operand = operand;
  return f;
}

ResidentDeleteRequest request(const execution::ResidentReference& image, const types::ProjectId& project,
                              std::vector<ResidentDeleteSelectionFilter> filters, bool detach, std::size_t commands = 1,
                              bool reads_others = false) {
  ResidentDeleteRequest q;
  q.project = project;
  q.expected_bookmark = image.bookmark;
  q.expected_graph_revision = image.graph_revision;
  q.expected_layout_version = image.layout_version;
  q.execution = {3, 4};
  q.selection.project = project;
  q.selection.layers = types::LayerMask::all();
  q.selection.labels = {types::LabelId{kLabel}};
  q.selection.max_output_rows = 1000;
  std::uint64_t id = 1;
  q.selection_obligation = {id++, OKind::MutationSelect, Scope::of(Scope::Kind::Selection)};
  for (std::size_t k = 0; k < filters.size(); ++k) {
    filters[k].obligation = {id++, OKind::Filter, Scope::of(Scope::Kind::Filter, static_cast<std::uint16_t>(k))};
    q.selection_filters.push_back(filters[k]);
  }
  q.read_dependency_obligation = {id++, OKind::MutationReadSet, Scope::of(Scope::Kind::Selection)};
  if (reads_others) {
    // The host's WHERE read nodes the selection's rows miss.
    execution::ResidentNodePipelineRequest others = q.selection;
    others.labels = {types::LabelId{kOther}};
    q.read_selections.push_back(others);
  }
  for (std::size_t c = 0; c < commands; ++c) {
    const auto scope = Scope::of(Scope::Kind::MutationCommand, static_cast<std::uint16_t>(c));
    q.commands.push_back({kStart, {}, detach, {id, OKind::MutationRhs, scope}, {id + 1, OKind::MutationEffect, scope}});
    id += 2;
  }
  q.maximum_delete_intents = 1000;
  q.maximum_read_dependencies = 1000;
  q.seal();
  return q;
}

// The device's answer against the reference's: the same result but its
// stamp, or the same error. The intents of the answer, or none on an error.
std::size_t expect_reference(const Pair& p, const ResidentDeleteRequest& q, const std::string& what) {
  const auto reference = p.reference->resident(p.project);
  if (!reference) {
    ADD_FAILURE() << "no reference image";
    return 0;
  }
  const types::CancellationToken cancel;
  auto host = p.reference->execute_delete_pipeline(q, cancel);
  const execution::DeviceMemoryGovernor g = governor();
  auto device = execute_metal_delete(p.device, g, *p.image, *reference, q, cancel);
  if (device.has_value() != host.has_value()) {
    ADD_FAILURE() << what << ": " << (device ? host.error().message() : device.error().message());
    return 0;
  }
  if (!host) {
    EXPECT_EQ(device.error().code(), host.error().code()) << what;
    EXPECT_EQ(device.error().message(), host.error().message()) << what;
    return 0;
  }
  EXPECT_EQ(device->completion, execution::ResidentDeviceCompletion::Metal) << what;
  EXPECT_EQ(device->selected_rows, host->selected_rows) << what;
  EXPECT_EQ(device->command_attempts, host->command_attempts) << what;
  EXPECT_EQ(device->intents, host->intents) << what;
  EXPECT_EQ(device->read_dependencies, host->read_dependencies) << what;
  EXPECT_EQ(device->receipts.size(), host->receipts.size()) << what;
  for (std::size_t r = 0; r < std::min(host->receipts.size(), device->receipts.size()); ++r) {
    auto expected = host->receipts[r];
    expected.completion = execution::ResidentDeviceCompletion::Metal;
    EXPECT_EQ(device->receipts[r], expected) << what << " receipt " << r;
  }
  EXPECT_TRUE(ResidentDeleteResult::validate_for_publication(*device, q, ResidentMutationBackend::Metal)) << what;
  return host->intents.size();
}

TEST(MetalDelete, AnswersAsTheReferenceOverEveryFilterAndDetach) {
  const Pair p = pair_of(graph_of());
  ASSERT_TRUE(p.image);
  const auto reference = p.reference->resident(p.project);
  const struct {
    const char* what;
    std::vector<ResidentDeleteSelectionFilter> filters;
    bool detach;
    std::size_t commands;
    bool reads_others = false;
  } cases[] = {
      {"every labelled node", {}, true, 1},
      {"a remainder of the dividend's sign", {filter(3, CompareOp::Eq, -1)}, true, 1},
      {"INT64_MIN % -1 is 0", {filter(-1, CompareOp::Eq, 0)}, true, 1},
      {"a comparison keeps INT64_MIN", {filter(std::nullopt, CompareOp::Less, 0)}, true, 1},
      {"filters in turn", {filter(2, CompareOp::Eq, 0), filter(std::nullopt, CompareOp::Greater, 5)}, true, 1},
      {"every op",
       {filter(std::nullopt, CompareOp::NotEq, 7), filter(std::nullopt, CompareOp::GreaterOrEqual, -7),
        filter(std::nullopt, CompareOp::LessOrEqual, 12)},
       true,
       1},
      {"an unknown key drops every row", {filter(std::nullopt, CompareOp::Eq, 0, std::nullopt)}, true, 1},
      {"a key no node holds", {filter(std::nullopt, CompareOp::Eq, 0, types::PropertyId{kMissing})}, true, 1},
      {"two commands on one node", {filter(5, CompareOp::Eq, 0)}, true, 2},
      {"reads beyond the rows", {filter(2, CompareOp::Eq, 1)}, true, 1, true},
      {"a plain DELETE of isolated nodes", {filter(std::nullopt, CompareOp::Eq, 20)}, false, 1},
      {"a plain DELETE of a connected node", {filter(std::nullopt, CompareOp::Eq, -7)}, false, 1},
      {"a plain DELETE of nothing", {filter(std::nullopt, CompareOp::Greater, 100)}, false, 1},
  };
  for (const auto& c : cases)
    expect_reference(p, request(*reference, p.project, c.filters, c.detach, c.commands, c.reads_others), c.what);
}

TEST(MetalDelete, RefusesWhatTheKernelsDoNotCarry) {
  const Pair p = pair_of(graph_of());
  const auto reference = p.reference->resident(p.project);
  const ResidentDeleteRequest base = request(*reference, p.project, {filter(2, CompareOp::Eq, 0)}, true);
  const std::vector<std::pair<const char*, std::function<void(ResidentDeleteRequest&)>>> cases = {
      {"a hop", [](ResidentDeleteRequest& q) { q.selection.expansion = execution::ResidentExpansion{}; }},
      {"a read of a walk",
       [](ResidentDeleteRequest& q) {
         q.read_selections.push_back(q.selection);
         q.read_selections.back().expansion = execution::ResidentExpansion{};
       }},
      {"an OPTIONAL selection", [](ResidentDeleteRequest& q) { q.selection.initial_optional = true; }},
      {"start ids", [](ResidentDeleteRequest& q) { q.start_node_ids = std::vector<std::uint64_t>{1}; }},
      {"a node-id filter", [](ResidentDeleteRequest& q) { q.selection_filters[0].node_ids.emplace(); }},
      {"a counted entity", [](ResidentDeleteRequest& q) { q.counted_entities.push_back(kStart); }},
      {"a filter of the end node",
       [](ResidentDeleteRequest& q) {
         q.selection_filters[0].binding = ResidentEntityBinding::of_node(ResidentNodeBinding::end());
       }},
      {"a command of one row",
       [](ResidentDeleteRequest& q) {
         q.commands[0].selector = execution::ResidentDeleteTargetSelector::collected_ordinal(0);
       }},
  };
  for (const auto& [what, change] : cases) {
    ResidentDeleteRequest q = base;
    change(q);
    q.seal();
    const auto admitted = admit_metal_delete(q);
    ASSERT_FALSE(admitted) << what;
    EXPECT_EQ(admitted.error().code(), ErrorCode::GpuAdmissionFailure) << what;
  }
  EXPECT_TRUE(admit_metal_delete(base));
}

// Shapes outside the DELETE program's contract are refused under its texts
// before the kernels' own limits; a selection bound the device's u32 rows
// cannot hold is a budget the host answers.
TEST(MetalDelete, RefusesShapesOutsideTheContractUnderItsTexts) {
  const Pair p = pair_of(graph_of());
  const auto reference = p.reference->resident(p.project);
  const ResidentDeleteRequest base = request(*reference, p.project, {filter(2, CompareOp::Eq, 0)}, true);
  using execution::ResidentDirection;
  using execution::ResidentExpansion;
  const auto hop = [](ResidentDirection d, bool optional) {
    ResidentExpansion e;
    e.direction = d;
    e.optional = optional;
    return e;
  };
  // The bounded optional-relationship delete: `OPTIONAL MATCH (n)-[r]-()
  // DELETE n, r`, a shape of the contract these kernels do not carry yet.
  const auto bounded_optional = [&](ResidentDeleteRequest& q) {
    q.selection.labels.clear();
    q.selection.expansion = hop(ResidentDirection::Undirected, true);
    q.selection_filters.clear();
    const auto scope = [](std::uint16_t c) { return Scope::of(Scope::Kind::MutationCommand, c); };
    q.commands = {{kStart, {}, false, {10, OKind::MutationRhs, scope(0)}, {11, OKind::MutationEffect, scope(0)}},
                  {ResidentEntityBinding::relationship(0),
                   {},
                   false,
                   {12, OKind::MutationRhs, scope(1)},
                   {13, OKind::MutationEffect, scope(1)}}};
  };
  // The one three-hop path a DELETE program runs: every node and
  // relationship of `(a)-[]->(b)-[]->(c)-[]->(d)`, detached.
  const auto sealed_path = [&](ResidentDeleteRequest& q) {
    q.selection.expansion = hop(ResidentDirection::Outgoing, false);
    q.selection.continuations = {hop(ResidentDirection::Outgoing, false), hop(ResidentDirection::Outgoing, false)};
    q.selection_filters.clear();
    using N = ResidentNodeBinding;
    const ResidentEntityBinding targets[] = {kStart,
                                             ResidentEntityBinding::relationship(0),
                                             ResidentEntityBinding::of_node(N::intermediate(0)),
                                             ResidentEntityBinding::relationship(1),
                                             ResidentEntityBinding::of_node(N::intermediate(1)),
                                             ResidentEntityBinding::relationship(2),
                                             ResidentEntityBinding::of_node(N::end())};
    q.commands.clear();
    for (std::uint16_t c = 0; c < 7; ++c) {
      const auto scope = Scope::of(Scope::Kind::MutationCommand, c);
      q.commands.push_back({targets[c],
                            {},
                            true,
                            {20u + 2 * c, OKind::MutationRhs, scope},
                            {21u + 2 * c, OKind::MutationEffect, scope}});
    }
  };
  const char* kScan =
      "Metal DELETE exact contract requires one complete scan, one fixed expansion, or the sealed "
      "three-hop path delete";
  const char* kOptional = "Metal DELETE initial OPTIONAL contract requires one null-extendable fixed pattern";
  const char* kHop =
      "Metal DELETE exact contract admits only the bounded optional-relationship delete or a "
      "predicate-free mandatory expansion";
  const char* kDims = "Metal DELETE dimensions exceed the exact device ABI";
  const std::vector<std::tuple<const char*, std::function<void(ResidentDeleteRequest&)>, ErrorCode, const char*>>
      cases = {
          {"two hops",
           [&](ResidentDeleteRequest& q) {
             q.selection.expansion = hop(ResidentDirection::Outgoing, false);
             q.selection.continuations = {hop(ResidentDirection::Outgoing, false)};
           },
           ErrorCode::GpuAdmissionFailure, kScan},
          {"three hops and one command",
           [&](ResidentDeleteRequest& q) {
             q.selection.expansion = hop(ResidentDirection::Outgoing, false);
             q.selection.continuations = {hop(ResidentDirection::Outgoing, false),
                                          hop(ResidentDirection::Outgoing, false)};
           },
           ErrorCode::GpuAdmissionFailure, kScan},
          {"the three-hop path with one node kept attached",
           [&](ResidentDeleteRequest& q) {
             sealed_path(q);
             q.commands[2].detach = false;
           },
           ErrorCode::GpuAdmissionFailure, kScan},
          {"the three-hop path with a filter",
           [&](ResidentDeleteRequest& q) {
             sealed_path(q);
             q.selection_filters = base.selection_filters;
           },
           ErrorCode::GpuAdmissionFailure, kScan},
          {"the three-hop path with a typed hop",
           [&](ResidentDeleteRequest& q) {
             sealed_path(q);
             q.selection.continuations[1].relationship_types = {types::RelationshipTypeId{1}};
           },
           ErrorCode::GpuAdmissionFailure, kScan},
          {"the three-hop path with its commands out of order",
           [&](ResidentDeleteRequest& q) {
             sealed_path(q);
             std::swap(q.commands[0].target, q.commands[6].target);
           },
           ErrorCode::GpuAdmissionFailure, kScan},
          {"the sealed three-hop path", sealed_path, ErrorCode::GpuAdmissionFailure,
           "Metal DELETE does not carry a selection with hops"},
          {"a filter on the last relationship's nullness",
           [](ResidentDeleteRequest& q) { q.selection.relationship_null_filter = true; },
           ErrorCode::GpuAdmissionFailure, kScan},
          {"a correlated OPTIONAL", [](ResidentDeleteRequest& q) { q.selection.correlated_optional.emplace(); },
           ErrorCode::GpuAdmissionFailure, kScan},
          {"an OPTIONAL selection with a filter", [](ResidentDeleteRequest& q) { q.selection.initial_optional = true; },
           ErrorCode::GpuAdmissionFailure, kOptional},
          {"an OPTIONAL selection with a command of one row",
           [](ResidentDeleteRequest& q) {
             q.selection.initial_optional = true;
             q.selection_filters.clear();
             q.commands[0].selector = execution::ResidentDeleteTargetSelector::collected_ordinal(0);
           },
           ErrorCode::GpuAdmissionFailure, kOptional},
          {"an optional incoming hop",
           [&](ResidentDeleteRequest& q) {
             bounded_optional(q);
             q.selection.expansion->direction = ResidentDirection::Incoming;
           },
           ErrorCode::GpuAdmissionFailure, kHop},
          {"an optional hop from a labelled start",
           [&](ResidentDeleteRequest& q) {
             bounded_optional(q);
             q.selection.labels = {types::LabelId{kLabel}};
           },
           ErrorCode::GpuAdmissionFailure, kHop},
          {"an optional hop that detaches",
           [&](ResidentDeleteRequest& q) {
             bounded_optional(q);
             q.commands[0].detach = true;
           },
           ErrorCode::GpuAdmissionFailure, kHop},
          {"a hop that tests its end",
           [&](ResidentDeleteRequest& q) {
             q.selection.expansion = hop(ResidentDirection::Outgoing, false);
             q.selection.expansion->end_predicates.emplace_back();
           },
           ErrorCode::GpuAdmissionFailure, kHop},
          {"a bound of no rows", [](ResidentDeleteRequest& q) { q.selection.max_output_rows = 0; },
           ErrorCode::ResultBudgetExceeded, kDims},
          {"a bound past u32", [](ResidentDeleteRequest& q) { q.selection.max_output_rows = std::uint64_t{1} << 32; },
           ErrorCode::ResultBudgetExceeded, kDims},
          {"a path selection that publishes counts",
           [](ResidentDeleteRequest& q) {
             q.variable_path_selection.emplace().final_projection = execution::vp::CountBoundUndirectedPaths{};
           },
           ErrorCode::GpuAdmissionFailure, "device-resident variable-path handoff requires raw Publications"},
          {"a path selection of raw rows", [](ResidentDeleteRequest& q) { q.variable_path_selection.emplace(); },
           ErrorCode::GpuAdmissionFailure, "Metal DELETE does not carry a path selection"},
          {"the type of a node returned",
           [](ResidentDeleteRequest& q) {
             q.continuation.emplace().output.source =
                 execution::ResidentDeleteOutputSource::of_relationship_type(kStart);
           },
           ErrorCode::GpuAdmissionFailure, "Metal DELETE relationship-type source is not a relationship binding"},
          {"the type of a node projected",
           [](ResidentDeleteRequest& q) {
             execution::ResidentDeletePostStage st;
             st.output = execution::ResidentDeleteOutputSource::of_relationship_type(kStart);
             q.continuation.emplace().stages = {st};
           },
           ErrorCode::GpuAdmissionFailure, "Metal DELETE relationship-type source is not a relationship binding"},
          {"the type of a relationship returned",
           [](ResidentDeleteRequest& q) {
             q.continuation.emplace().output.source =
                 execution::ResidentDeleteOutputSource::of_relationship_type(ResidentEntityBinding::relationship(0));
           },
           ErrorCode::GpuAdmissionFailure, "Metal DELETE does not carry a continuation after the DELETE"},
          {"the bounded optional delete", bounded_optional, ErrorCode::GpuAdmissionFailure,
           "Metal DELETE does not carry a selection with hops"},
          {"a plain hop",
           [&](ResidentDeleteRequest& q) { q.selection.expansion = hop(ResidentDirection::Outgoing, false); },
           ErrorCode::GpuAdmissionFailure, "Metal DELETE does not carry a selection with hops"},
      };
  for (const auto& [what, change, code, message] : cases) {
    ResidentDeleteRequest q = base;
    change(q);
    q.seal();
    const auto admitted = admit_metal_delete(q);
    ASSERT_FALSE(admitted) << what;
    EXPECT_EQ(admitted.error().code(), code) << what;
    EXPECT_EQ(admitted.error().message(), message) << what;
  }
  ResidentDeleteRequest widest = base;
  widest.selection.max_output_rows = std::numeric_limits<std::uint32_t>::max();
  widest.seal();
  EXPECT_TRUE(admit_metal_delete(widest));
}

// The image's lanes the program reads (node ids, relationship flags and ids,
// a filter's integer values and validity) cover every row; one that does not
// is refused before any device work rather than read as nulls.
TEST(MetalDelete, RefusesALaneUnlikeTheImage) {
  const Pair p = pair_of(graph_of());
  ASSERT_TRUE(p.image);
  const auto reference = p.reference->resident(p.project);
  const ResidentDeleteRequest q = request(*reference, p.project, {filter(2, CompareOp::Eq, 0)}, true);
  const std::vector<std::tuple<const char*, std::function<void(IntegerColumn&)>, const char*>> cases = {
      {"a lane that lags the nodes", [](IntegerColumn& c) { --c.rows; },
       "Metal DELETE integer property lane has a wrong resident row count"},
      {"a lane past the nodes", [](IntegerColumn& c) { ++c.rows; },
       "Metal DELETE integer property lane has a wrong resident row count"},
      {"values gone", [](IntegerColumn& c) { c.values.reset(); }, "Metal DELETE node property lane disappeared"},
      {"validity gone", [](IntegerColumn& c) { c.validity.reset(); },
       "Metal DELETE node property validity lane disappeared"},
  };
  // The relationships (8) are fewer than the nodes (12): their columns
  // stand in for too short node lanes.
  const std::vector<std::tuple<const char*, std::function<void(GpuResident&)>, const char*>> image_cases = {
      {"node ids gone", [](GpuResident& i) { i.node_ids.reset(); }, "nullable-relation DELETE node-ID lane is absent"},
      {"node ids short", [](GpuResident& i) { i.node_ids = i.edge_ids; },
       "nullable-relation DELETE node-ID lane has an invalid tensor shape"},
      {"relationship flags gone", [](GpuResident& i) { i.edge_active.reset(); },
       "nullable-relation DELETE edge-active lane is absent"},
      {"relationship ids gone", [](GpuResident& i) { i.edge_ids.reset(); },
       "nullable-relation DELETE edge-ID lane is absent"},
      {"filter values short",
       [](GpuResident& i) { i.node_properties.integers.at(types::PropertyId{kK}).values = i.edge_ids; },
       "nullable-relation DELETE integer property values lane has an invalid tensor shape"},
      {"filter validity short",
       [](GpuResident& i) { i.node_properties.integers.at(types::PropertyId{kK}).validity = i.edge_active; },
       "nullable-relation DELETE integer property validity lane has an invalid tensor shape"},
  };
  const types::CancellationToken cancel;
  const execution::DeviceMemoryGovernor g = governor();
  for (const auto& [what, change, message] : image_cases) {
    GpuResident broken = *p.image;
    change(broken);
    const auto r = execute_metal_delete(p.device, g, broken, *reference, q, cancel);
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().code(), ErrorCode::CorruptStorage) << what;
    EXPECT_EQ(r.error().message(), message) << what;
  }
  for (const auto& [what, change, message] : cases) {
    GpuResident broken = *p.image;
    change(broken.node_properties.integers.at(types::PropertyId{kK}));
    const auto r = execute_metal_delete(p.device, g, broken, *reference, q, cancel);
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().code(), ErrorCode::CorruptStorage) << what;
    EXPECT_EQ(r.error().message(), message) << what;
  }
  EXPECT_TRUE(execute_metal_delete(p.device, g, *p.image, *reference, q, cancel));
}

TEST(MetalDelete, CountsItsScratchWithoutOverflow) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::uint64_t request, rows, nodes, edges;
    std::optional<std::uint64_t> bytes;  // none: an overflow
  } cases[] = {
      {10, 0, 0, 0, 10 + 8 + 8},  // one row and two words at least
      {0, 3, 5, 7, 3 * 8 + (5 + 7 + 2) * 4},
      {0, std::uint64_t{1} << 61, 0, 0, std::nullopt},  // the rows' bytes
      {0, 1, kMax, 1, std::nullopt},                    // nodes and relationships
      {0, 1, kMax - 2, 0, std::nullopt},                // the two spare words
      {0, 1, std::uint64_t{1} << 62, 0, std::nullopt},  // the words' bytes
      {kMax - 7, 1, 0, 0, std::nullopt},                // the request's and the rows'
      {kMax - 15, 1, 0, 0, std::nullopt},               // then the words'
      {kMax - 16, 0, 0, 0, kMax},                       // no rows count as one
      {kMax - 17, 1, 0, 0, kMax - 1},
  };
  for (const auto& c : cases) {
    const auto got = metal_delete_scratch_bytes(c.request, c.rows, c.nodes, c.edges);
    if (c.bytes) {
      ASSERT_TRUE(got) << c.request << " " << c.rows;
      EXPECT_EQ(*got, *c.bytes);
    } else {
      ASSERT_FALSE(got) << c.request << " " << c.rows << " " << c.nodes;
      EXPECT_EQ(got.error().code(), ErrorCode::ResultBudgetExceeded);
      EXPECT_EQ(got.error().message(), "Metal DELETE scratch accounting overflow");
    }
  }
}

// A fixed view and the words the kernels write for it, to change one by one.
struct Words {
  std::vector<std::int64_t> node_ids{40, 10, 30, 20}, edge_ids{5, 3, 8, 1};
  std::vector<std::uint8_t> active{1, 1, 0, 1};
  std::vector<std::uint32_t> sources{0, 1, 2, 3}, targets{1, 1, 3, 2};
  std::vector<std::int64_t> values{4, 7, 2, 8};
  std::vector<std::uint8_t> validity{1, 1, 1, 0};
  std::vector<std::uint32_t> selected{0, 1, 2, 3};
  // Row 3 has no value; rows 0 and 2 pass `k % 2 = 0`, row 1 fails it.
  std::vector<std::uint32_t> lead{1, 0, 1, 0}, marks{1, 0, 3, 0};
  // Edge 0 (0-1) goes to row 0; edge 1 (a loop on 1) to none; edge 2 is
  // dead; edge 3 (3-2) to row 2.
  std::vector<std::uint32_t> claims{1, 0, 0, 3};

  MetalDeleteGraph graph() const {
    MetalDeleteGraph g;
    g.node_count = node_ids.size();
    g.edge_count = edge_ids.size();
    g.node_ids = node_ids;
    g.edge_ids = edge_ids;
    g.edge_active = active;
    g.edge_sources = sources;
    g.edge_targets = targets;
    g.filters = {{values, validity}};
    return g;
  }
  types::Result<ResidentDeleteResult> decode(const ResidentDeleteRequest& q) const {
    std::vector<execution::ResidentMutationReadDependency> reads;
    for (std::uint32_t r : selected) reads.push_back({types::EntityKind::Node, r});
    return decode_metal_delete(q, graph(), selected, {lead, marks, claims}, std::move(reads));
  }
};

ResidentDeleteRequest fixed_request(bool detach) {
  ResidentDeleteRequest q;
  q.execution = {3, 4};
  q.selection.layers = types::LayerMask::all();
  q.selection.max_output_rows = 100;
  q.selection_obligation = {1, OKind::MutationSelect, Scope::of(Scope::Kind::Selection)};
  auto f = filter(2, CompareOp::Eq, 0);
  f.obligation = {2, OKind::Filter, Scope::of(Scope::Kind::Filter, 0)};
  q.selection_filters = {f};
  q.read_dependency_obligation = {3, OKind::MutationReadSet, Scope::of(Scope::Kind::Selection)};
  const auto scope = Scope::of(Scope::Kind::MutationCommand, 0);
  q.commands = {{kStart, {}, detach, {4, OKind::MutationRhs, scope}, {5, OKind::MutationEffect, scope}}};
  q.maximum_delete_intents = 100;
  q.maximum_read_dependencies = 100;
  q.seal();
  return q;
}

TEST(MetalDeleteDecoder, BuildsTheIntentsInTheReferencesOrder) {
  const Words w;
  const auto q = fixed_request(true);
  auto r = w.decode(q);
  ASSERT_TRUE(r) << r.error().message();
  using Origin = execution::ResidentDeleteIntentOrigin;
  const std::vector<execution::ResidentDeleteIntent> expected = {
      {1, 0, types::EntityKind::Relationship, 1, Origin::DetachIncident},
      {0, 0, types::EntityKind::Relationship, 5, Origin::DetachIncident},
      {1, 0, types::EntityKind::Node, 30, Origin::Explicit},
      {0, 0, types::EntityKind::Node, 40, Origin::Explicit},
  };
  EXPECT_EQ(r->intents, expected);
  EXPECT_EQ(r->selected_rows, 2u);
  EXPECT_TRUE(ResidentDeleteResult::validate_for_publication(*r, q, ResidentMutationBackend::Metal));
  const auto plain = w.decode(fixed_request(false));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().code(), ErrorCode::QueryType);
}

TEST(MetalDeleteDecoder, RefusesEveryChangedWord) {
  const auto q = fixed_request(true);
  const std::vector<std::pair<const char*, std::function<void(Words&)>>> cases = {
      {"a kept row that fails its filter", [](Words& w) { w.lead[1] = 1; }},
      {"a dropped row that passes", [](Words& w) { w.lead[0] = 0; }},
      {"a judgement past the filters", [](Words& w) { w.lead[3] = 2; }},
      {"a lost mark", [](Words& w) { w.marks[2] = 0; }},
      {"a mark of another row", [](Words& w) { w.marks[0] = 3; }},
      {"a mark of a dropped node", [](Words& w) { w.marks[1] = 2; }},
      {"a lost claim", [](Words& w) { w.claims[3] = 0; }},
      {"a claim of a dead relationship", [](Words& w) { w.claims[2] = 3; }},
      {"a claim without a deleted end", [](Words& w) { w.claims[1] = 2; }},
      {"a claim past the rows", [](Words& w) { w.claims[0] = 9; }},
      {"a short output", [](Words& w) { w.claims.pop_back(); }},
      {"a selected row outside the image", [](Words& w) { w.selected[1] = 7; }},
  };
  for (const auto& [what, change] : cases) {
    Words w;
    change(w);
    const auto r = w.decode(q);
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().code(), ErrorCode::CorruptStorage) << what << ": " << r.error().message();
  }
}

// The decoder's refusals by their texts and codes: a corrupt word is
// CorruptStorage, more intents than admitted a budget the host answers.
TEST(MetalDeleteDecoder, RefusesUnderTheProgramsTexts) {
  const std::vector<
      std::tuple<const char*, std::function<void(Words&, ResidentDeleteRequest&)>, ErrorCode, const char*>>
      cases = {
          {"a short output", [](Words& w, ResidentDeleteRequest&) { w.marks.pop_back(); }, ErrorCode::CorruptStorage,
           "Metal DELETE output packet has a wrong length"},
          {"a damaged relationship flag", [](Words& w, ResidentDeleteRequest&) { w.active[1] = 2; },
           ErrorCode::CorruptStorage, "Metal DELETE rejected a corrupt device packet"},
          {"more rows than the selection admits",
           [](Words&, ResidentDeleteRequest& q) { q.selection.max_output_rows = 3; }, ErrorCode::CorruptStorage,
           "Metal DELETE output cardinalities exceed their admitted bounds"},
          {"more intents than admitted", [](Words&, ResidentDeleteRequest& q) { q.maximum_delete_intents = 3; },
           ErrorCode::ResultBudgetExceeded, "Metal DELETE exceeded an admitted device capacity"},
      };
  for (const auto& [what, change, code, message] : cases) {
    Words w;
    auto q = fixed_request(true);
    change(w, q);
    q.seal();
    const auto r = w.decode(q);
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().code(), code) << what;
    EXPECT_EQ(r.error().message(), message) << what;
  }
  auto exact = fixed_request(true);
  exact.selection.max_output_rows = 4;
  exact.maximum_delete_intents = 4;
  exact.seal();
  EXPECT_TRUE(Words{}.decode(exact));
}

// A chain of rows whose ids ascend with the rows, long enough that the
// decoder's passes over rows and relationships span many blocks: the intents come out in id order without a sort,
// the first fault in relationship order is the one reported whichever block
// meets its own first, and a repeated id is refused in a list already in
// order as in one that is not.
TEST(MetalDeleteDecoder, ChecksALongChainInOrder) {
  constexpr std::uint32_t kRows = 40000;
  const auto chain = [] {
    Words w;
    w.node_ids.clear();
    w.values.clear();
    w.validity.assign(kRows, 1);
    w.selected.clear();
    w.lead.clear();
    w.marks.clear();
    for (std::uint32_t r = 0; r < kRows; ++r) {
      w.node_ids.push_back(100 + 2 * std::int64_t{r});
      w.values.push_back(r);
      w.selected.push_back(r);
      w.lead.push_back(r % 2 == 0 ? 1 : 0);
      w.marks.push_back(r % 2 == 0 ? r + 1 : 0);
    }
    w.edge_ids.clear();
    w.active.assign(kRows - 1, 1);
    w.sources.clear();
    w.targets.clear();
    w.claims.clear();
    for (std::uint32_t e = 0; e + 1 < kRows; ++e) {
      w.edge_ids.push_back(7 + 3 * std::int64_t{e});
      w.sources.push_back(e);
      w.targets.push_back(e + 1);
      w.claims.push_back(e % 2 == 0 ? e + 1 : e + 2);
    }
    return w;
  };
  auto q = fixed_request(true);
  q.selection.max_output_rows = kRows;
  q.maximum_delete_intents = 2 * kRows;
  q.maximum_read_dependencies = kRows;
  q.seal();
  const auto r = chain().decode(q);
  ASSERT_TRUE(r) << r.error().message();
  using Origin = execution::ResidentDeleteIntentOrigin;
  std::vector<execution::ResidentDeleteIntent> expected;
  for (std::uint32_t e = 0; e + 1 < kRows; ++e)
    expected.push_back(
        {(e + e % 2) / 2, 0, types::EntityKind::Relationship, 7 + 3 * std::uint64_t{e}, Origin::DetachIncident});
  for (std::uint32_t n = 0; n < kRows; n += 2)
    expected.push_back({n / 2, 0, types::EntityKind::Node, 100 + 2 * std::uint64_t{n}, Origin::Explicit});
  EXPECT_EQ(r->intents, expected);
  EXPECT_TRUE(ResidentDeleteResult::validate_for_publication(*r, q, ResidentMutationBackend::Metal));

  const std::vector<std::tuple<const char*, std::function<void(Words&)>, const char*>> cases = {
      {"a judgement changed in a late block", [](Words& w) { w.lead[30001] = 1; },
       "Metal DELETE judged a row unlike its filters"},
      {"a lost claim in a late block", [](Words& w) { w.claims[34500] = 0; },
       "Metal DELETE claimed a relationship unlike its endpoints"},
      {"a damaged flag after a wrong claim",
       [](Words& w) {
         w.active[36000] = 2;
         w.claims[100] = 0;
       },
       "Metal DELETE claimed a relationship unlike its endpoints"},
      {"a damaged flag before a wrong claim",
       [](Words& w) {
         w.active[100] = 2;
         w.claims[36000] = 0;
       },
       "Metal DELETE rejected a corrupt device packet"},
      {"a node id on two rows", [](Words& w) { w.node_ids[20002] = w.node_ids[20000]; },
       "Metal DELETE image holds one id on two rows"},
      {"a relationship id on two rows", [](Words& w) { w.edge_ids[30000] = w.edge_ids[29999]; },
       "Metal DELETE image holds one id on two rows"},
  };
  for (const auto& [what, change, message] : cases) {
    Words w = chain();
    change(w);
    const auto bad = w.decode(q);
    ASSERT_FALSE(bad) << what;
    EXPECT_EQ(bad.error().code(), ErrorCode::CorruptStorage) << what;
    EXPECT_EQ(bad.error().message(), message) << what;
  }
}

}  // namespace
}  // namespace qv::gpu::delete_programs_test

#include "gpu/metal/pattern_predicate.h"

#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "gpu/metal/device_fixture.h"
#include "gpu/metal/device_work.h"
#include "gpu/metal/metal_backend.h"

namespace qv::gpu::pattern_predicate_test {
namespace {

using namespace testing;
using execution::ResidentDirection;
using execution::ResidentExecutionObligation;
using execution::ResidentObligationKind;
using execution::ResidentObligationScope;
using execution::ResidentPatternLength;
using execution::ResidentPatternPredicateInstruction;
using execution::ResidentPatternPredicateLeaf;
using execution::ResidentPatternPredicateProgram;
using execution::ResidentPatternPredicateRequest;
using execution::ResidentPatternPredicateResult;
using execution::ResidentPatternTypeFilter;
using Op = ResidentPatternPredicateInstruction::Op;
using Scope = ResidentObligationScope::Kind;
using types::ErrorCode;
using types::PropertyId;
using types::RelationshipTypeId;

constexpr PropertyId kInt{5}, kText{6}, kMixed{7}, kAbsent{99};

ResidentPatternPredicateLeaf leaf_of(std::uint16_t index) {
  ResidentPatternPredicateLeaf l;
  l.obligation = {100u + index, ResidentObligationKind::PatternTraversal,
                  ResidentObligationScope::of(Scope::PatternLeaf, index)};
  return l;
}

// One leaf, or the leaves combined by `ops` in postfix after them.
ResidentPatternPredicateProgram program_of(std::vector<ResidentPatternPredicateLeaf> leaves,
                                           std::vector<ResidentPatternPredicateInstruction> instructions = {}) {
  ResidentPatternPredicateProgram p;
  p.execution = {7, 9};
  p.final_obligation = {99, ResidentObligationKind::PatternFilter, ResidentObligationScope::of(Scope::PatternFinal)};
  for (std::size_t i = 0; i < leaves.size(); ++i)
    leaves[i].obligation = leaf_of(static_cast<std::uint16_t>(i)).obligation;
  p.leaves = std::move(leaves);
  p.instructions =
      instructions.empty() ? std::vector<ResidentPatternPredicateInstruction>{{Op::Leaf, 0}} : std::move(instructions);
  return p;
}

ResidentPatternPredicateRequest scan_of(const Pair& pair, ResidentPatternPredicateProgram program,
                                        std::uint8_t layers = 7) {
  ResidentPatternPredicateRequest r;
  r.program = std::move(program);
  r.node_slot_count = pair.image->node_count;
  r.scan_obligation = {98, ResidentObligationKind::PatternScan, ResidentObligationScope::of(Scope::PatternScan)};
  r.project = pair.project;
  r.bookmark = types::Bookmark{1, 1};
  r.graph_revision = pair.image->graph_revision;
  r.layout_version = pair.image->layout_version;
  r.output_capacity = r.node_slot_count;
  r.layer_mask = layers;
  return r;
}

// The device's answer and the reference's: the same rows and receipts but
// for the completion marker, or the same error.
void expect_same_answer(const Pair& pair, const ResidentPatternPredicateRequest& r, const std::string& what) {
  const types::CancellationToken cancel;
  auto device = run_device_pattern_predicate(pair.device, *pair.image, r, cancel);
  auto host = pair.reference->execute_pattern_predicate(r, cancel);
  ASSERT_EQ(device.has_value(), host.has_value())
      << what << ": " << (device ? host.error().message() : device.error().message());
  if (!host) {
    EXPECT_EQ(device.error().code(), host.error().code()) << what;
    EXPECT_EQ(device.error().message(), host.error().message()) << what;
    return;
  }
  auto checked = ResidentPatternPredicateResult::validate(*device, r, execution::BackendKind::Metal);
  ASSERT_TRUE(checked) << what << ": " << checked.error().message();
  for (auto& receipt : device->receipts) receipt.completion = execution::ResidentDeviceCompletion::CpuReference;
  EXPECT_EQ(device->rows, host->rows) << what;
  EXPECT_EQ(device->receipts, host->receipts) << what;
  EXPECT_EQ(device->execution, host->execution) << what;
}

// Random programs of every leaf shape over a random graph (deleted nodes,
// every layer, two relationship types, parallel relationships and
// self-loops), as scans and as explicit rows with duplicates.
void expect_random_programs(const Pair& pair, int rounds) {
  std::mt19937 rng(5);
  const std::vector<ResidentPatternTypeFilter> filters = {
      {},
      {ResidentPatternTypeFilter::Kind::Listed, {RelationshipTypeId{1}}},
      {ResidentPatternTypeFilter::Kind::Listed, {RelationshipTypeId{2}}},
      {ResidentPatternTypeFilter::Kind::Listed, {RelationshipTypeId{1}, RelationshipTypeId{2}}},
      {ResidentPatternTypeFilter::Kind::Impossible, {}}};
  const ResidentDirection directions[] = {ResidentDirection::Outgoing, ResidentDirection::Incoming,
                                          ResidentDirection::Undirected};
  for (int round = 0; round < rounds; ++round) {
    const std::size_t count = 1 + rng() % 4;
    std::vector<ResidentPatternPredicateLeaf> leaves;
    for (std::size_t i = 0; i < count; ++i) {
      ResidentPatternPredicateLeaf l;
      l.direction = directions[rng() % 3];
      l.relationship_types = filters[rng() % filters.size()];
      const unsigned shape = rng() % 5;
      if (shape == 3) l.length = ResidentPatternLength::ExactTwo;
      if (shape == 4) l.length = ResidentPatternLength::VariableLength;
      if (shape < 3) {
        l.minimum_witnesses = 1 + rng() % 3;
        if (rng() % 2 == 0) l.maximum_witnesses = l.minimum_witnesses + rng() % 3;
        if (shape == 2) l.property_equality = {{rng() % 4 == 0 ? kAbsent : kInt, kInt}};
      }
      leaves.push_back(l);
    }
    // Every leaf once, joined left to right by AND or OR, some negated.
    std::vector<ResidentPatternPredicateInstruction> ins;
    for (std::size_t i = 0; i < count; ++i) {
      ins.push_back({Op::Leaf, static_cast<std::uint16_t>(i)});
      if (rng() % 3 == 0) ins.push_back({Op::Not, 0});
      if (i > 0) ins.push_back({rng() % 2 == 0 ? Op::And : Op::Or, 0});
    }
    if (rng() % 4 == 0) ins.push_back({Op::Not, 0});
    auto r = scan_of(pair, program_of(leaves, ins), static_cast<std::uint8_t>(1 + rng() % 7));
    expect_same_answer(pair, r, "scan " + std::to_string(round));
    // Explicit rows: visible ones only (an invisible one is an error of its
    // own), repeated and out of order.
    std::vector<std::uint32_t> rows;
    const types::CancellationToken cancel;
    auto visible = scan_of(pair, program_of({leaf_of(0)}, {{Op::Leaf, 0}, {Op::Not, 0}, {Op::Leaf, 0}, {Op::Or, 0}}),
                           r.layer_mask);
    auto all = pair.reference->execute_pattern_predicate(visible, cancel);
    ASSERT_TRUE(all);
    for (int k = 0; k < 300 && !all->rows.empty(); ++k) rows.push_back(all->rows[rng() % all->rows.size()]);
    r.rows = rows;
    r.output_capacity = rows.size();
    expect_same_answer(pair, r, "rows " + std::to_string(round));
  }
}

TEST(DevicePatternPredicate, RandomProgramsMatchTheReference) {
  expect_random_programs(pair_of(random_graph(2500, 6000, 17)), 60);
}

// Rows r and r + 1 of every third r read only through the image's overlay
// of replaced rows (their cold rows damaged).
TEST(DevicePatternPredicate, RandomProgramsOverReplacedRowsMatchTheReference) {
  const Pair pair = replaced_rows_pair([] { return random_graph(2500, 6000, 17); }, 3);
  ASSERT_TRUE(pair.image && pair.image->outgoing_overlay.rows.len() > 500);
  expect_random_programs(pair, 30);
}

// A scan over typed leaves decides their relationships in one pass held
// from the governor; a governor without the bytes to spare leaves the
// traversal on the columns, with the same answer, and either way nothing
// stays reserved but the pass kept with the generation.
TEST(DevicePatternPredicate, TypedScansWithAndWithoutTheirPassAsTheReference) {
  const Pair pair = pair_of(random_graph(400, 900, 11));
  ResidentPatternPredicateLeaf typed;
  typed.direction = ResidentDirection::Incoming;
  typed.relationship_types = {ResidentPatternTypeFilter::Kind::Listed, {RelationshipTypeId{2}}};
  typed.minimum_witnesses = 2;
  auto r =
      scan_of(pair, program_of({typed, leaf_of(0)}, {{Op::Leaf, 0}, {Op::Not, 0}, {Op::Leaf, 1}, {Op::And, 0}}), 7);
  const types::CancellationToken cancel;
  const auto host = pair.reference->execute_pattern_predicate(r, cancel);
  ASSERT_TRUE(host);
  for (const std::uint64_t bytes : {std::uint64_t{0}, std::uint64_t{1} << 32}) {
    const GpuResident fresh = *pair.image;
    const auto limited = governor(bytes);
    const auto device = run_device_pattern_predicate(pair.device, fresh, r, cancel, &limited);
    ASSERT_TRUE(device) << bytes << ": " << device.error().message();
    EXPECT_EQ(device->rows, host->rows) << bytes;
    // Less only the pass the run left with the generation.
    EXPECT_EQ(fresh.pattern_relationships.kept_bytes(), bytes == 0 ? 0 : 2 * fresh.edge_count) << bytes;
    EXPECT_EQ(limited.available_scratch_bytes(), bytes - fresh.pattern_relationships.kept_bytes()) << bytes;
  }
}

// A wide typed scan keeps its relationship pass with the generation for the
// scans after it over the same layers and leaf types (direction and
// witnesses are the traversal's, not the pass's); other layers or types make
// their own. Each is answered as the reference. A governor with no room
// keeps none, and a run that fails keeps none.
TEST(DevicePatternPredicate, KeptLeafPassesServeTheirLayersAndTypes) {
  const Pair pair = pair_of(random_graph(400, 900, 11));
  const auto o = ResidentDirection::Outgoing, i = ResidentDirection::Incoming, u = ResidentDirection::Undirected;
  const auto typed = [](ResidentDirection d, std::vector<std::uint32_t> types, std::uint32_t minimum) {
    ResidentPatternPredicateLeaf l;
    l.direction = d;
    l.relationship_types.kind = ResidentPatternTypeFilter::Kind::Listed;
    for (const auto t : types) l.relationship_types.types.push_back(RelationshipTypeId{t});
    l.minimum_witnesses = minimum;
    return l;
  };
  struct Case {
    const char* what;
    std::vector<ResidentPatternPredicateLeaf> leaves;
    std::uint8_t layers;
    bool makes;  // a new pass for this case's layers and types
  };
  const std::vector<Case> cases = {
      {"type 2 in", {typed(i, {2}, 1)}, 7, true},
      {"type 2 in again", {typed(i, {2}, 1)}, 7, false},
      {"type 2 out, two witnesses", {typed(o, {2}, 2)}, 7, false},
      {"type 1", {typed(o, {1}, 1)}, 7, true},
      {"types 1|2 either way", {typed(u, {1, 2}, 1)}, 7, true},
      {"type 1, layers 1 and 2", {typed(o, {1}, 1)}, 6, true},
      {"type 1, layer 0", {typed(o, {1}, 1)}, 1, true},
      {"type 1 and an untyped leaf", {typed(o, {1}, 1), leaf_of(0)}, 1, true},
      {"an untyped leaf and type 1", {leaf_of(0), typed(o, {1}, 1)}, 1, true},
      {"the same again, other witnesses", {leaf_of(0), typed(i, {1}, 3)}, 1, false},
  };
  for (const Case& c : cases) {
    const auto ins = c.leaves.size() == 1 ? std::vector<ResidentPatternPredicateInstruction>{}
                                          : std::vector<ResidentPatternPredicateInstruction>{
                                                {Op::Leaf, 0}, {Op::Not, 0}, {Op::Leaf, 1}, {Op::Or, 0}};
    const std::uint64_t before = pair.image->pattern_relationships.makes();
    expect_same_answer(pair, scan_of(pair, program_of(c.leaves, ins), c.layers), c.what);
    EXPECT_EQ(pair.image->pattern_relationships.makes(), before + (c.makes ? 1 : 0)) << c.what;
    EXPECT_EQ(pair.image->pattern_relationships.kept_bytes(), c.leaves.size() * pair.image->edge_count) << c.what;
  }
  const types::CancellationToken cancel;
  // Every relationship of a visible node read (no early stop).
  auto every = typed(u, {1, 2}, 1);
  every.maximum_witnesses = 1000;
  const auto scan = scan_of(pair, program_of({every}), 7);
  {
    const GpuResident fresh = *pair.image;
    const auto none = governor(0);
    const auto ran = run_device_pattern_predicate(pair.device, fresh, scan, cancel, &none);
    const auto host = pair.reference->execute_pattern_predicate(scan, cancel);
    ASSERT_TRUE(ran && host);
    EXPECT_EQ(ran->rows, host->rows);
    EXPECT_EQ(fresh.pattern_relationships.makes(), 0u);
    EXPECT_EQ(fresh.pattern_relationships.kept_bytes(), 0u);
  }
  // A relationship's flag no image writes, in a copy proved before (by an
  // untyped scan, which makes no pass): the scan meeting it fails and keeps
  // nothing; mended, the next keeps its pass.
  GpuResident damaged = *pair.image;
  ASSERT_TRUE(run_device_pattern_predicate(pair.device, damaged, scan_of(pair, program_of({leaf_of(0)})), cancel));
  DeviceWork work(pair.device);
  const auto column = work.column(damaged.edge_active, tensor::DType::U8);
  ASSERT_TRUE(column && column->count > 5);
  auto* bytes = const_cast<std::uint8_t*>(column->data<std::uint8_t>());
  const std::uint8_t kept = bytes[5];
  bytes[5] = 2;
  const auto failed = run_device_pattern_predicate(pair.device, damaged, scan, cancel);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), ErrorCode::CorruptStorage) << failed.error().message();
  EXPECT_EQ(damaged.pattern_relationships.kept_bytes(), 0u);
  bytes[5] = kept;
  expect_same_answer(pair, scan, "mended");
  const auto again = run_device_pattern_predicate(pair.device, damaged, scan, cancel);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(damaged.pattern_relationships.kept_bytes(), damaged.edge_count);
}

// Hand-made graph: 0 has a self-loop, two parallel relationships to 1 and
// one to 2; 1 -> 0; 3 is deleted; 4 is alone. Each case's kept rows are
// what the reference keeps, which the cases also pin.
TEST(DevicePatternPredicate, SelfLoopsParallelsAndTwoHops) {
  std::vector<NodeSpec> nodes;
  for (std::uint64_t r = 0; r < 5; ++r) {
    NodeSpec n;
    n.id = 10 + r;
    n.live = r == 3 ? 0 : 1;
    if (r != 2) n.properties.push_back(prop(5, i64(r == 1 ? 0 : static_cast<std::int64_t>(r))));
    nodes.push_back(n);
  }
  const std::vector<EdgeSpec> edges = {{1, 0, 0, 1}, {2, 0, 1, 1}, {3, 0, 1, 1},
                                       {4, 0, 2, 2}, {5, 1, 0, 1}, {6, 3, 4, 1}};
  const Pair pair = pair_of(make_snapshot(nodes, edges));
  const auto one = [](ResidentDirection d, std::uint32_t min, std::uint32_t max) {
    ResidentPatternPredicateLeaf l;
    l.direction = d;
    l.minimum_witnesses = min;
    l.maximum_witnesses = max;
    return l;
  };
  const auto two = [](ResidentDirection d) {
    ResidentPatternPredicateLeaf l;
    l.direction = d;
    l.length = ResidentPatternLength::ExactTwo;
    return l;
  };
  const std::uint32_t u = execution::kResidentPatternUnbounded;
  ResidentPatternPredicateLeaf equal = one(ResidentDirection::Outgoing, 1, u);
  equal.property_equality = {{kInt, kInt}};
  struct Case {
    const char* what;
    ResidentPatternPredicateLeaf leaf;
    bool negate;
    std::vector<std::uint32_t> kept;
  } cases[] = {
      // Undirected: 0 meets its self-loop once, four out in all and one in.
      {"undirected exactly 5", one(ResidentDirection::Undirected, 5, 5), false, {0}},
      {"undirected at least 3", one(ResidentDirection::Undirected, 3, u), false, {0, 1}},
      {"out exactly 1", one(ResidentDirection::Outgoing, 1, 1), false, {1}},
      {"in at least 2", one(ResidentDirection::Incoming, 2, u), false, {0, 1}},
      {"no relationship at all", one(ResidentDirection::Undirected, 1, u), true, {4}},
      {"two hops out", two(ResidentDirection::Outgoing), false, {0, 1}},
      {"two hops in", two(ResidentDirection::Incoming), false, {0, 1, 2}},
      {"equal ends, null never", equal, false, {0, 1}},
  };
  for (const auto& c : cases) {
    std::vector<ResidentPatternPredicateInstruction> ins = {{Op::Leaf, 0}};
    if (c.negate) ins.push_back({Op::Not, 0});
    const auto r = scan_of(pair, program_of({c.leaf}, ins));
    expect_same_answer(pair, r, c.what);
    const auto device = run_device_pattern_predicate(pair.device, *pair.image, r, types::CancellationToken());
    ASSERT_TRUE(device) << c.what;
    EXPECT_EQ(device->rows, c.kept) << c.what;
  }
}

// Refusals and errors the caller sees: non-integer and mixed property
// columns are refused before any work; an explicit row not seen in the
// layers and a kept row past the capacity fail as the reference fails.
TEST(DevicePatternPredicate, RefusalsAndErrorsMatchTheReference) {
  const Pair pair = pair_of(random_graph(400, 900, 3));
  ResidentPatternPredicateLeaf l;
  for (const PropertyId p : {kText, kMixed}) {
    l.property_equality = {{kInt, p}};
    const auto r = scan_of(pair, program_of({l}));
    const auto device = run_device_pattern_predicate(pair.device, *pair.image, r, types::CancellationToken());
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().code(), ErrorCode::GpuAdmissionFailure);
  }
  l.property_equality.reset();
  auto r = scan_of(pair, program_of({l}), 1);
  const auto everything = pair.reference->execute_pattern_predicate(r, types::CancellationToken());
  ASSERT_TRUE(everything);
  ASSERT_GT(everything->rows.size(), 2u);
  r.output_capacity = everything->rows.size() - 1;
  expect_same_answer(pair, r, "capacity");
  // A node deleted or outside layer 0: an explicit row the caller saw.
  std::uint32_t hidden = 0;
  for (auto v : everything->rows)
    if (v == hidden) ++hidden;
  r.rows = std::vector<std::uint32_t>{everything->rows[0], hidden};
  r.output_capacity = 2;
  expect_same_answer(pair, r, "invisible explicit row");
}

// Packets as the kernels read them: lanes ascending and shared, the
// unbounded maximum as its u32 word, running type offsets.
TEST(DevicePatternPredicate, PacketLayout) {
  ResidentPatternPredicateLeaf a, b, c;
  a.relationship_types = {ResidentPatternTypeFilter::Kind::Listed, {RelationshipTypeId{3}, RelationshipTypeId{8}}};
  a.property_equality = {{PropertyId{9}, PropertyId{4}}};
  b.relationship_types = {ResidentPatternTypeFilter::Kind::Impossible, {}};
  b.direction = ResidentDirection::Undirected;
  c.relationship_types = {ResidentPatternTypeFilter::Kind::Listed, {RelationshipTypeId{5}}};
  c.property_equality = {{PropertyId{4}, PropertyId{9}}};
  c.maximum_witnesses = 3;
  const auto program = program_of({a, b, c}, {{Op::Leaf, 0}, {Op::Leaf, 1}, {Op::And, 0}, {Op::Leaf, 2}, {Op::Or, 0}});
  const auto packet = encode_metal_pattern_predicate(program);
  ASSERT_TRUE(packet);
  const std::vector<std::int64_t> want = {2, 3, 5, 3, 2, 99,                           // header
                                          0, 1, 0, 2, 0, 100, 1, 1, 0, 1, 4294967295,  // a: lanes of 9 and 4
                                          2, 2, 2, 0, 0, 101, 0, 0, 0, 1, 4294967295,  // b: no list, offset so far
                                          0, 1, 2, 1, 0, 102, 1, 0, 1, 1, 3,           // c
                                          0, 0, 0, 1, 2, 0,   0, 2, 3, 0,              // instructions
                                          3, 8, 5,                                     // types
                                          4, 9};                                       // lanes
  EXPECT_EQ(*packet, want);
}

// A frame the device could have written, then each way of breaking it.
TEST(DevicePatternPredicate, DecoderRejectsBrokenFrames) {
  ResidentPatternPredicateLeaf l;
  ResidentPatternPredicateRequest r;
  r.program = program_of({l});
  r.rows = std::vector<std::uint32_t>{4, 6, 4};
  r.output_capacity = 3;
  r.bookmark = {2, 3};
  r.graph_revision = 5;
  r.layout_version = 6;
  // clang-format off
  std::vector<std::uint64_t> good = {kPatternFrameMagic, 1, 7, 9, 3, 2, 2, 2, 2, 3, 5, 6,
                                     7, 9, 100, 5, 4, 0, 3, 2, 2,  // the leaf
                                     7, 9, 99, 6, 5, 0, 3, 2, 2,   // final
                                     4, 4, 0};
  // clang-format on
  const auto decoded = decode_metal_pattern_predicate(good, r);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->rows, (std::vector<std::uint32_t>{4, 4}));
  EXPECT_TRUE(ResidentPatternPredicateResult::validate(*decoded, r, execution::BackendKind::Metal));
  struct Break {
    std::size_t word;
    std::uint64_t value;
    ErrorCode code;
    const char* message;
  } breaks[] = {
      {0, 1, ErrorCode::CorruptStorage, "Metal pattern predicate returned an invalid result frame"},
      {1, 2, ErrorCode::CorruptStorage, "Metal pattern predicate detected an invalid device program or graph shape"},
      {1, 3, ErrorCode::ResultBudgetExceeded, "resident pattern predicate exceeded its output row budget"},
      {1, 4, ErrorCode::QueryType, "resident pattern predicate outer row is not active in the requested layers"},
      {1, 9, ErrorCode::CorruptStorage, "Metal pattern predicate returned an unknown completion status"},
      {3, 8, ErrorCode::CorruptStorage, "Metal pattern predicate result header has invalid provenance"},
      {5, 4, ErrorCode::CorruptStorage, "Metal pattern predicate result header has invalid provenance"},
      {6, 3, ErrorCode::CorruptStorage, "Metal pattern predicate result header has invalid provenance"},
      {10, 4, ErrorCode::CorruptStorage, "Metal pattern predicate result header has invalid provenance"},
      {17, 70000, ErrorCode::CorruptStorage, "Metal pattern predicate receipt scope exceeds u16"},
      {15, 9, ErrorCode::CorruptStorage, "Metal pattern predicate receipt has an unknown kind"},
      {16, 2, ErrorCode::CorruptStorage, "Metal pattern predicate receipt has an unknown scope"},
      {26, 1, ErrorCode::CorruptStorage, "Metal pattern predicate receipt has an unknown scope"},
      {20, 1, ErrorCode::CorruptStorage, "Metal pattern predicate receipt has a non-Metal completion marker"},
      {31, 1ULL << 32, ErrorCode::CorruptStorage, "Metal pattern predicate returned a row outside u32"},
  };
  for (const auto& b : breaks) {
    auto frame = good;
    frame[b.word] = b.value;
    const auto out = decode_metal_pattern_predicate(frame, r);
    ASSERT_FALSE(out) << b.message;
    EXPECT_EQ(out.error().code(), b.code) << b.message;
    EXPECT_EQ(out.error().message(), b.message);
  }
  for (const std::size_t size : {good.size() - 1, good.size() + 1}) {
    auto frame = good;
    frame.resize(size);
    const auto out = decode_metal_pattern_predicate(frame, r);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "Metal pattern predicate returned an invalid result frame");
  }
}

// Through the backend interface: the checks made before the device runs
// (a stale image, a scan of another slot count, an explicit row past the
// image, a project without an image, a cancelled token) fail as the CPU
// backend's, and an answer is the CPU backend's with Metal receipts.
TEST(DevicePatternPredicate, BackendAnswersAsTheCpuBackend) {
  const auto g = random_graph(1200, 3000, 8);
  const types::ProjectId project = execution::testing::project(1);
  auto metal = MetalBackend::with_governor(0, governor());
  ASSERT_TRUE(metal) << metal.error().message();
  execution::CpuBackend cpu(governor());
  ASSERT_TRUE((*metal)->admit_project(image_of(g, project, types::Bookmark{1, 1})));
  ASSERT_TRUE(cpu.admit_project(image_of(g, project, types::Bookmark{1, 1})));
  EXPECT_TRUE((*metal)->supports_native_pattern_predicate());
  const auto image = (*metal)->device_image(project);
  ASSERT_TRUE(image);
  ResidentPatternPredicateLeaf l;
  l.direction = ResidentDirection::Undirected;
  ResidentPatternPredicateRequest r;
  r.program = program_of({l}, {{Op::Leaf, 0}, {Op::Not, 0}});
  r.node_slot_count = image->node_count;
  r.scan_obligation = {98, ResidentObligationKind::PatternScan, ResidentObligationScope::of(Scope::PatternScan)};
  r.project = project;
  r.bookmark = types::Bookmark{1, 1};
  r.graph_revision = image->graph_revision;
  r.layout_version = image->layout_version;
  r.output_capacity = r.node_slot_count;
  r.layer_mask = 7;
  const types::CancellationToken cancel;
  auto device = (*metal)->execute_pattern_predicate(r, cancel);
  auto host = cpu.execute_pattern_predicate(r, cancel);
  ASSERT_TRUE(device && host);
  EXPECT_EQ(device->rows, host->rows);
  EXPECT_TRUE(ResidentPatternPredicateResult::validate(*device, r, execution::BackendKind::Metal));

  struct Case {
    const char* what;
    void (*change)(ResidentPatternPredicateRequest&);
  } cases[] = {
      {"stale revision", [](ResidentPatternPredicateRequest& q) { ++q.graph_revision; }},
      {"other bookmark", [](ResidentPatternPredicateRequest& q) { q.bookmark.index = 5; }},
      {"slot count",
       [](ResidentPatternPredicateRequest& q) {
         --q.node_slot_count;
         q.output_capacity = q.node_slot_count;
       }},
      {"row past the image",
       [](ResidentPatternPredicateRequest& q) {
         q.rows = std::vector<std::uint32_t>{0, static_cast<std::uint32_t>(q.node_slot_count)};
         q.output_capacity = 2;
       }},
      {"no image", [](ResidentPatternPredicateRequest& q) { q.project = execution::testing::project(2); }},
  };
  for (const auto& c : cases) {
    auto q = r;
    c.change(q);
    auto d = (*metal)->execute_pattern_predicate(q, cancel);
    auto h = cpu.execute_pattern_predicate(q, cancel);
    ASSERT_FALSE(d) << c.what;
    ASSERT_FALSE(h) << c.what;
    EXPECT_EQ(d.error().code(), h.error().code()) << c.what << ": " << d.error().message();
    if (std::string_view(c.what) != "no image") {
      EXPECT_EQ(d.error().message(), h.error().message()) << c.what;
    }
  }
  types::CancellationToken cancelled;
  cancelled.cancel();
  auto d = (*metal)->execute_pattern_predicate(r, cancelled);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().code(), ErrorCode::Cancelled);
}

execution::ResidentPatternPairPredicateRequest pairs_of(const Pair& pair, ResidentPatternTypeFilter types,
                                                        ResidentDirection direction, ResidentPatternLength length,
                                                        std::uint8_t layers) {
  execution::ResidentPatternPairPredicateRequest r;
  auto& p = r.program;
  p.relationship_types = std::move(types);
  p.direction = direction;
  p.length = length;
  p.traversal_obligation = {10, ResidentObligationKind::PatternTraversal,
                            ResidentObligationScope::of(Scope::PatternLeaf, 0)};
  p.final_obligation = {11, ResidentObligationKind::PatternFilter, ResidentObligationScope::of(Scope::PatternFinal)};
  p.execution = {3, 4};
  r.node_slot_count = pair.image->node_count;
  r.n_scan_obligation = {12, ResidentObligationKind::PatternScan, ResidentObligationScope::of(Scope::PatternScanN)};
  r.m_scan_obligation = {13, ResidentObligationKind::PatternScan, ResidentObligationScope::of(Scope::PatternScanM)};
  r.cartesian_obligation = {14, ResidentObligationKind::PatternCartesian,
                            ResidentObligationScope::of(Scope::PatternCartesian)};
  r.project = pair.project;
  r.bookmark = types::Bookmark{1, 1};
  r.graph_revision = pair.image->graph_revision;
  r.layout_version = pair.image->layout_version;
  r.output_capacity = r.node_slot_count * r.node_slot_count;
  r.layer_mask = layers;
  return r;
}

void expect_same_pairs(const Pair& pair, const execution::ResidentPatternPairPredicateRequest& r,
                       const std::string& what) {
  const types::CancellationToken cancel;
  auto device = run_device_pattern_pairs(pair.device, *pair.image, r, cancel);
  auto host = pair.reference->execute_pattern_predicate_pairs(r, cancel);
  ASSERT_EQ(device.has_value(), host.has_value())
      << what << ": " << (device ? host.error().message() : device.error().message());
  if (!host) {
    EXPECT_EQ(device.error().code(), host.error().code()) << what;
    EXPECT_EQ(device.error().message(), host.error().message()) << what;
    return;
  }
  auto checked = execution::ResidentPatternPairPredicateResult::validate(*device, r, execution::BackendKind::Metal);
  ASSERT_TRUE(checked) << what << ": " << checked.error().message();
  for (auto& receipt : device->receipts) receipt.completion = execution::ResidentDeviceCompletion::CpuReference;
  EXPECT_EQ(device->positions, host->positions) << what;
  EXPECT_EQ(device->n_rows, host->n_rows) << what;
  EXPECT_EQ(device->m_rows, host->m_rows) << what;
  EXPECT_EQ(device->receipts, host->receipts) << what;
}

// Every length, direction and type filter over random graphs, sparse and
// dense (a dense one has long cycles and hubs), in random layer masks, and
// over replaced rows.
TEST(DevicePatternPairs, RandomPatternsMatchTheReference) {
  const std::vector<ResidentPatternTypeFilter> filters = {
      {},
      {ResidentPatternTypeFilter::Kind::Listed, {RelationshipTypeId{1}}},
      {ResidentPatternTypeFilter::Kind::Listed, {RelationshipTypeId{1}, RelationshipTypeId{2}}},
      {ResidentPatternTypeFilter::Kind::Impossible, {}}};
  const ResidentDirection directions[] = {ResidentDirection::Outgoing, ResidentDirection::Incoming,
                                          ResidentDirection::Undirected};
  const ResidentPatternLength lengths[] = {ResidentPatternLength::OneHop, ResidentPatternLength::ExactTwo,
                                           ResidentPatternLength::VariableLength};
  std::mt19937 rng(11);
  // The last graph's rows r and r + 1 of every third r are read only
  // through the image's overlay of replaced rows (their cold rows damaged).
  for (const auto& [nodes, edges, replaced] :
       {std::tuple{150u, 120u, false}, std::tuple{200u, 900u, false}, std::tuple{200u, 900u, true}}) {
    const auto make = [&] { return random_graph(nodes, edges, nodes + edges); };
    const Pair pair = replaced ? replaced_rows_pair(make, 3) : pair_of(make());
    ASSERT_TRUE(pair.image && (!replaced || pair.image->outgoing_overlay.rows.len() > 50));
    for (const auto length : lengths)
      for (const auto direction : directions)
        for (std::size_t f = 0; f < filters.size(); ++f) {
          const auto layers = static_cast<std::uint8_t>(1 + rng() % 7);
          expect_same_pairs(pair, pairs_of(pair, filters[f], direction, length, layers),
                            fmt::format("{} nodes{}, length {}, direction {}, filter {}, layers {}", nodes,
                                        replaced ? " (replaced rows)" : "", static_cast<int>(length),
                                        static_cast<int>(direction), f, layers));
        }
  }
}

// Hand-made: 0 -> 0 (a self-loop), 0 -> 1 twice, 1 -> 2, 2 -> 1, 3 -> 4
// with 3 deleted, 5 alone. The kept pairs are pinned besides the
// reference's: a self-loop closes a trail but is not two hops by itself,
// and a back-and-forth over one relationship is no cycle. One pair over the
// capacity fails as the reference fails.
TEST(DevicePatternPairs, CyclesParallelsAndCapacity) {
  std::vector<NodeSpec> nodes;
  for (std::uint64_t r = 0; r < 6; ++r) {
    NodeSpec n;
    n.id = 10 + r;
    n.live = r == 3 ? 0 : 1;
    nodes.push_back(n);
  }
  const std::vector<EdgeSpec> edges = {{1, 0, 0, 1}, {2, 0, 1, 1}, {3, 0, 1, 1},
                                       {4, 1, 2, 1}, {5, 2, 1, 1}, {6, 3, 4, 1}};
  const Pair pair = pair_of(make_snapshot(nodes, edges));
  using P = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  struct Case {
    const char* what;
    ResidentDirection direction;
    ResidentPatternLength length;
    P kept;
  } cases[] = {
      {"one hop out", ResidentDirection::Outgoing, ResidentPatternLength::OneHop, {{0, 0}, {0, 1}, {1, 2}, {2, 1}}},
      {"two hops out", ResidentDirection::Outgoing, ResidentPatternLength::ExactTwo, {{0, 1}, {0, 2}, {1, 1}, {2, 2}}},
      {"reach out",
       ResidentDirection::Outgoing,
       ResidentPatternLength::VariableLength,
       {{0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}, {2, 1}, {2, 2}}},
      {"reach either way",
       ResidentDirection::Undirected,
       ResidentPatternLength::VariableLength,
       {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}, {2, 0}, {2, 1}, {2, 2}}},
  };
  for (const auto& c : cases) {
    const auto r = pairs_of(pair, {}, c.direction, c.length, 7);
    expect_same_pairs(pair, r, c.what);
    const auto device = run_device_pattern_pairs(pair.device, *pair.image, r, types::CancellationToken());
    ASSERT_TRUE(device) << c.what;
    P got;
    for (std::size_t i = 0; i < device->n_rows.size(); ++i) got.push_back({device->n_rows[i], device->m_rows[i]});
    EXPECT_EQ(got, c.kept) << c.what;
    auto tight = r;
    tight.output_capacity = c.kept.size() - 1;
    expect_same_pairs(pair, tight, std::string(c.what) + ", one pair over capacity");
  }
}

// A damaged internal link of a direction's trie is corrupt storage for the
// predicates and the pairs, in either direction, and never a read of the
// rows' stale cold entries. The link is high enough in the trie that every
// row's walk meets it.
TEST(DevicePatternPairs, ADamagedTrieLinkIsCorruptStorage) {
  const types::CancellationToken cancel;
  for (const bool outgoing : {true, false}) {
    const Pair pair = replaced_rows_pair([] { return random_graph(300, 900, 17); }, 3);
    ASSERT_TRUE(pair.image);
    const ResidentDirection direction = outgoing ? ResidentDirection::Outgoing : ResidentDirection::Incoming;
    ResidentPatternPredicateLeaf leaf = leaf_of(0);
    leaf.direction = direction;
    const auto predicate = scan_of(pair, program_of({leaf}));
    const auto pairs = pairs_of(pair, {}, direction, ResidentPatternLength::OneHop, 7);
    const std::vector<std::pair<std::string, std::function<std::optional<types::Error>()>>> runs = {
        {"predicate",
         [&]() -> std::optional<types::Error> {
           auto r = run_device_pattern_predicate(pair.device, *pair.image, predicate, cancel);
           if (r) return std::nullopt;
           return r.error();
         }},
        {"pairs",
         [&]() -> std::optional<types::Error> {
           auto r = run_device_pattern_pairs(pair.device, *pair.image, pairs, cancel);
           if (r) return std::nullopt;
           return r.error();
         }},
    };
    for (const auto& [what, run] : runs) {
      const auto intact = run();
      EXPECT_FALSE(intact) << what << ": " << intact->message();
    }
    damage_trie_link(*pair.image, outgoing, 3, 16);
    for (const auto& [what, run] : runs) {
      const auto damaged = run();
      EXPECT_TRUE(damaged) << what << (outgoing ? " out" : " in");
      if (damaged) {
        EXPECT_EQ(damaged->code(), ErrorCode::CorruptStorage) << what << ": " << damaged->message();
      }
    }
  }
}

}  // namespace
}  // namespace qv::gpu::pattern_predicate_test

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <string_view>
#include <thread>

#include "execution/cpu/cpu_backend.h"
#include "gpu/metal/basic_operators.h"
#include "gpu/accelerator/csr_overlay.h"
#include "gpu/metal/device_fixture.h"
#include "gpu/metal/device_work.h"
#include "gpu/metal/metal_backend.h"
#include "gpu/metal/nullable_relation.h"

namespace qv::gpu::nullable_relation_test {
namespace nullable_frame_test {

using namespace testing;

using execution::kNullableNullRow;
using Kind = execution::ResidentNullableRelationBindingKind;

// Two rows of a node column and a relationship column over an image of
// three nodes and two relationships: the second row null-extended.
const NullableFrameShape kShape{2, {Kind::Node, Kind::Relationship}, 3, 2};

std::vector<std::uint32_t> sealed() {
  return {kNullableFrameMagic, kNullableFrameVersion, 2, 2, 0, 3, 2, 0, 0, 2, 1,
          kNullableNullRow,    ~kNullableFrameMagic};
}

TEST(NullableRelationFrame, DecodesEachOutputsRowsWithTheirNulls) {
  auto rows = decode_metal_nullable_relation_frame(sealed(), kShape);
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(*rows, (std::vector<std::vector<std::uint32_t>>{{0, 2}, {1, kNullableNullRow}}));
  const NullableFrameShape none{0, {Kind::Node}, 3, 2};
  auto empty = decode_metal_nullable_relation_frame(
      std::vector<std::uint32_t>{kNullableFrameMagic, 1, 0, 1, 0, 3, 2, 0, ~kNullableFrameMagic}, none);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, (std::vector<std::vector<std::uint32_t>>{{}}));
}

// Every damage the host can meet is corrupt storage, never a result, named
// by the first check it fails: size before magic, status before provenance.
TEST(NullableRelationFrame, RejectsEveryDamagedFrame) {
  constexpr const char* kSize = "Metal nullable-relation completion packet has the wrong size";
  constexpr const char* kMagic = "Metal nullable-relation completion packet has the wrong magic";
  constexpr const char* kForged =
      "Metal nullable-relation completion packet has forged provenance or capacity metadata";
  constexpr const char* kDomain = "Metal nullable-relation output dense row is outside its resident domain";
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint32_t>&)> damage;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"one word short", [](auto& f) { f.pop_back(); }, kSize},
      {"one word long", [](auto& f) { f.push_back(0); }, kSize},
      {"short with a bad magic",
       [](auto& f) {
         f.pop_back();
         f[0] = 0;
       },
       kSize},
      {"magic", [](auto& f) { f[0] ^= 1; }, kMagic},
      {"seal", [](auto& f) { f.back() = 0; }, kMagic},
      {"failed status", [](auto& f) { f[4] = 2; }, "Metal nullable relation frame reports a failed device run"},
      {"failed status and a forged row count",
       [](auto& f) {
         f[4] = 2;
         f[2] = 1;
       },
       "Metal nullable relation frame reports a failed device run"},
      {"version", [](auto& f) { f[1] = 2; }, kForged},
      {"row count", [](auto& f) { f[2] = 1; }, kForged},
      {"column count", [](auto& f) { f[3] = 1; }, kForged},
      {"other image's nodes", [](auto& f) { f[5] = 4; }, kForged},
      {"other image's relationships", [](auto& f) { f[6] = 3; }, kForged},
      {"reserved word", [](auto& f) { f[7] = 1; }, kForged},
      {"node past the image", [](auto& f) { f[9] = 3; }, kDomain},
      {"relationship past the image", [](auto& f) { f[10] = 2; }, kDomain},
  };
  for (const auto& c : cases) {
    auto frame = sealed();
    c.damage(frame);
    auto rows = decode_metal_nullable_relation_frame(frame, kShape);
    ASSERT_FALSE(rows) << c.what;
    EXPECT_EQ(rows.error().code(), types::ErrorCode::CorruptStorage) << c.what;
    EXPECT_EQ(rows.error().message(), c.message) << c.what;
  }
}

// A text output's cells over a dictionary of "", "ab" and "\xc3\xa4" (ids
// 0 to 2): rows of "ab", a node without the text, a null row, the empty
// text and the non-ASCII one.
struct TextCells {
  std::vector<std::uint32_t> rows{4, 1, kNullableNullRow, 0, 3};
  std::vector<std::uint32_t> ids{1, 0, 0, 0, 2};
  std::vector<std::uint8_t> validity{1, 0, 0, 1, 1};
  std::vector<std::uint32_t> offsets{0, 0, 2, 4};
  std::vector<std::uint8_t> bytes{'a', 'b', 0xc3, 0xa4};
  std::uint32_t width = 2;
  types::Result<execution::ResidentNullableRelationOutputColumn> decode() const {
    execution::ResidentNullableRelationOutputColumn column;
    QV_CHECK(decode_metal_nullable_text_output(rows, ids, validity, {offsets, bytes}, width, column));
    return column;
  }
};

TEST(NullableTextOutput, DecodesTextsThroughTheDictionary) {
  const auto column = TextCells{}.decode();
  ASSERT_TRUE(column) << column.error().message();
  EXPECT_EQ(column->offsets, (std::vector<std::uint32_t>{0, 2, 2, 2, 2, 4}));
  EXPECT_EQ(column->bytes, (std::vector<std::uint8_t>{'a', 'b', 0xc3, 0xa4}));
  EXPECT_EQ(column->validity, (std::vector<std::uint8_t>{1, 0, 0, 1, 1}));
  TextCells none;
  none.rows = none.ids = {};
  none.validity = {};
  none.offsets = {};
  none.bytes = {};
  const auto empty = none.decode();
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->offsets, (std::vector<std::uint32_t>{0}));
}

// Every damage is corrupt storage, never a text.
TEST(NullableTextOutput, RejectsEveryDamagedCell) {
  constexpr const char* kInvariants = "Metal nullable string output violates null or width invariants";
  constexpr const char* kOffsets = "Metal nullable string output has invalid offsets";
  constexpr const char* kLength = "Metal nullable text output has the wrong length";
  constexpr const char* kOutside = "Metal nullable text output names an id outside its dictionary";
  struct Case {
    const char* what;
    std::function<void(TextCells&)> damage;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"ids one short", [](auto& c) { c.ids.pop_back(); }, kLength},
      {"validity one long", [](auto& c) { c.validity.push_back(0); }, kLength},
      {"validity byte", [](auto& c) { c.validity[0] = 2; }, kInvariants},
      {"id without a text", [](auto& c) { c.ids[1] = 1; }, kInvariants},
      {"text on a null row", [](auto& c) { c.validity[2] = 1; }, kInvariants},
      {"text past its width", [](auto& c) { c.width = 1; }, kInvariants},
      {"id past the dictionary", [](auto& c) { c.ids[4] = 3; }, kOutside},
      {"no dictionary", [](auto& c) { c.offsets.clear(); }, kOutside},
      {"entry ends before it starts", [](auto& c) { c.offsets[1] = 3; }, kOffsets},
      {"entry past the bytes", [](auto& c) { c.offsets[3] = 5; }, kOffsets},
  };
  for (const auto& c : cases) {
    TextCells cells;
    c.damage(cells);
    const auto column = cells.decode();
    ASSERT_FALSE(column) << c.what;
    EXPECT_EQ(column.error().code(), types::ErrorCode::CorruptStorage) << c.what;
    EXPECT_EQ(column.error().message(), c.message) << c.what;
  }
}

// A number output's cells: rows of 7, an entity without the property, a
// null row and -1, with each variant's reading of the same 64 bits.
struct NumberCells {
  execution::ResidentNullableRelationOutputSource::Variant variant =
      execution::ResidentNullableRelationOutputSource::Variant::IntegerProperty;
  std::vector<std::uint32_t> rows{4, 1, kNullableNullRow, 0};
  std::vector<std::int64_t> values{7, 0, 0, -1};
  std::vector<std::uint8_t> validity{1, 0, 0, 1};
  types::Result<execution::ResidentNullableRelationOutputColumn> decode() const {
    execution::ResidentNullableRelationOutputColumn column;
    column.source_descriptor.variant = variant;
    QV_CHECK(decode_metal_nullable_number_output(rows, values, validity, column));
    return column;
  }
};

TEST(NullableNumberOutput, DecodesEachVariantsValuesWithTheirNulls) {
  using V = execution::ResidentNullableRelationOutputSource::Variant;
  NumberCells cells;
  const auto integers = cells.decode();
  ASSERT_TRUE(integers) << integers.error().message();
  EXPECT_EQ(integers->integers, (std::vector<std::int64_t>{7, 0, 0, -1}));
  EXPECT_EQ(integers->validity, (std::vector<std::uint8_t>{1, 0, 0, 1}));
  EXPECT_TRUE(integers->floats.empty());
  cells.variant = V::IntegerPropertyToFloat;
  const auto widened = cells.decode();
  ASSERT_TRUE(widened) << widened.error().message();
  EXPECT_EQ(widened->floats, (std::vector<double>{7.0, 0.0, 0.0, -1.0}));
  // Float outputs carry the stored bits, the infinities and NaN included.
  cells.variant = V::FloatProperty;
  const double inf = std::numeric_limits<double>::infinity();
  cells.values = {std::bit_cast<std::int64_t>(2.5), 0, 0, std::bit_cast<std::int64_t>(-inf)};
  const auto floats = cells.decode();
  ASSERT_TRUE(floats) << floats.error().message();
  EXPECT_EQ(floats->floats, (std::vector<double>{2.5, 0.0, 0.0, -inf}));
  EXPECT_TRUE(floats->integers.empty());
}

// Each damage names its variant's payload fault.
TEST(NullableNumberOutput, RejectsEveryDamagedCell) {
  using V = execution::ResidentNullableRelationOutputSource::Variant;
  const std::vector<std::pair<V, const char*>> variants = {
      {V::IntegerProperty, "Metal nullable integer output has a non-canonical null payload"},
      {V::FloatProperty, "Metal nullable float output has an invalid or non-canonical payload"},
      {V::IntegerPropertyToFloat, "Metal nullable integer-to-float output has an invalid or non-canonical payload"},
  };
  const std::vector<std::pair<std::string, std::function<void(NumberCells&)>>> damages = {
      {"validity byte", [](auto& c) { c.validity[0] = 2; }},
      {"value on a null row", [](auto& c) { c.validity[2] = 1; }},
      {"payload without a value", [](auto& c) { c.values[1] = 1; }},
      {"payload on a null row", [](auto& c) { c.values[2] = std::int64_t{1} << 63; }},
  };
  for (const auto& [variant, message] : variants)
    for (const auto& [what, damage] : damages) {
      NumberCells cells;
      cells.variant = variant;
      damage(cells);
      const auto column = cells.decode();
      ASSERT_FALSE(column) << what;
      EXPECT_EQ(column.error().code(), types::ErrorCode::CorruptStorage) << what;
      EXPECT_EQ(column.error().message(), message) << what;
    }
  NumberCells shorter;
  shorter.values.pop_back();
  const auto column = shorter.decode();
  ASSERT_FALSE(column);
  EXPECT_EQ(column.error().message(), "Metal nullable number output has the wrong length");
}

namespace nr = execution::nr;
using execution::ResidentDirection;
using execution::ResidentNullableNodeDomain;
using execution::ResidentNullableRelationRequest;
using execution::ResidentNullableRelationshipDomain;
using Mode = execution::ResidentNullableRelationMatchMode;
using Src = execution::ResidentNullableRelationOutputSource;

nr::Expand hop(Mode mode, ResidentDirection d, std::uint16_t source, std::uint16_t rel, std::uint16_t target,
               std::vector<std::uint64_t> types = {}, std::vector<std::uint64_t> target_labels = {}) {
  nr::Expand e;
  e.mode = mode;
  e.uniqueness_group = 1;
  e.source = source;
  e.relationship = rel;
  e.target = {execution::ResidentNullableRelationTarget::Kind::Introduce, target};
  e.direction = d;
  if (!types.empty()) {
    std::vector<types::RelationshipTypeId> ids;
    for (auto t : types) ids.push_back(types::RelationshipTypeId{t});
    e.relationship_types = ResidentNullableRelationshipDomain::known(std::move(ids));
  }
  if (!target_labels.empty()) {
    std::vector<types::LabelId> ids;
    for (auto l : target_labels) ids.push_back(types::LabelId{l});
    e.target_labels = ResidentNullableNodeDomain::known(std::move(ids));
  }
  return e;
}

struct Shape {
  std::string name;
  std::vector<nr::Expand> hops;
  bool group = false;  // the hops are one atomic OPTIONAL group
  bool keys = false;   // return the integer key of every node
  std::vector<execution::ResidentNullableRelationFilterStage> filters{};
  bool optional_scan = false;  // the first node scan is OPTIONAL
  // The device leaves it to the host: always, or when property 9 holds
  // both kinds (two nodes or more).
  // Corrupt: both roads report corrupt storage wherever a row's text is
  // wider than its sealed width.
  enum class Refused : std::uint8_t { No, Always, WhenMixed, Corrupt } refused = Refused::No;
  // WITH scopes placed before the hop of their index (after the last one
  // at the hops' count); with scopes the outputs are these live slots.
  std::vector<std::pair<std::size_t, nr::ScopeProject>> scopes{};
  std::vector<std::pair<std::uint16_t, Kind>> outputs{};
  // Return this text property of every node, sealed at this width.
  std::optional<std::pair<std::uint64_t, std::uint32_t>> text{};
};

using Pred = execution::ResidentNullableRelationPredicate;
using Value = execution::ResidentNullableRelationPredicateValue;
using Placement = execution::ResidentNullableRelationFilterPlacement;
using execution::CompareOp;
Value node_at(std::uint16_t slot) { return Value::of_binding(slot, Kind::Node); }
Value rel_at(std::uint16_t slot) { return Value::of_binding(slot, Kind::Relationship); }
Pred same(Value l, CompareOp op, Value r) {
  return Pred::compare(Pred::Variant::CompareInteger, std::move(l), op, std::move(r));
}
execution::ResidentNullableRelationFilterStage after(std::uint16_t stage, Pred p) {
  return {{Placement::Variant::RelationAfter, stage}, std::move(p)};
}
// Judging an optional stage's candidates, and an OPTIONAL group's chains.
execution::ResidentNullableRelationFilterStage candidates(std::uint16_t stage, Pred p) {
  return {{Placement::Variant::OptionalCandidates, stage}, std::move(p)};
}
execution::ResidentNullableRelationFilterStage chains(std::uint16_t group, Pred p) {
  return {{Placement::Variant::OptionalGroupCandidates, group}, std::move(p)};
}
// Node properties of the random graphs: 7 an integer key (null on a
// quarter of the nodes), 8 a float on some, 9 integers and texts.
Value key(std::uint16_t slot) {
  return Value::of_property(Value::Variant::IntegerProperty, slot, Kind::Node, types::PropertyId{7});
}
Value present(std::uint16_t slot, std::uint64_t property = 8) {
  return Value::of_property(Value::Variant::StringProperty, slot, Kind::Node, types::PropertyId{property});
}
Value integer(std::int64_t v) { return Value::of_integer(v); }
// Texts: 10 on three nodes in four, 11 on half of them (some texts shared,
// one above 0x7F, one empty); `text` a literal.
Value named(std::uint16_t slot, std::uint64_t property = 10) {
  return Value::of_property(Value::Variant::StringProperty, slot, Kind::Node, types::PropertyId{property});
}
Value text(std::string_view v) { return Value::of_string(types::SharedText::copy_of(v)); }
using Ends = execution::ResidentNullableRelationshipEndpoint;
Pred ends(std::uint16_t rel, std::uint16_t node, Ends e) { return Pred::relationship_endpoint(rel, node, e); }
Pred texts(Value l, CompareOp op, Value r) {
  return Pred::compare(Pred::Variant::CompareString, std::move(l), op, std::move(r));
}
// Whether a filter holds a leaf of the variant.
bool holds(const Pred& p, Pred::Variant v) {
  return p.variant == v || (p.a && holds(*p.a, v)) || (p.b && holds(*p.b, v));
}
// Label tests: label 1 is on two nodes in three, label 2 on none.
Pred labelled(std::uint16_t slot, std::vector<std::uint64_t> labels) {
  std::vector<types::LabelId> ids;
  for (const auto l : labels) ids.push_back(types::LabelId{l});
  return Pred::has_labels(slot, ResidentNullableNodeDomain::known(std::move(ids)));
}

// A WITH scope of (source, output) slots, with a stable LIMIT or none.
nr::ScopeProject scope(std::vector<std::pair<std::uint16_t, std::uint16_t>> slots,
                       std::optional<std::uint64_t> limit = std::nullopt) {
  nr::ScopeProject sp;
  for (const auto& [source, output] : slots)
    sp.bindings.push_back({"v" + std::to_string(output), source, output, limit});
  return sp;
}

// Fills the device's scratch pool with buffers of plausible garbage (state
// flags, null markers, zeros), taking back first what earlier runs left
// there: the next run's scratch comes from these, so an element it reads
// before writing gives a wrong answer instead of one right by luck.
void dirty_scratch_pool(const tensor::MetalDevice& device) {
  DeviceWork work(device);
  constexpr std::array<std::uint8_t, 4> kFills{0x01, 0x03, 0xFF, 0x00};
  for (std::uint64_t size = 64 * 1024; size <= 1024 * 1024; size *= 2)
    for (int k = 0; k < 48; ++k) {
      auto b = work.scratch(size);
      ASSERT_TRUE(b) << b.error().message();
      std::memset((*b)->contents(), kFills[static_cast<std::size_t>(k) % kFills.size()], (*b)->length());
    }
}

// The device's answer is the reference's: its receipts (but for their
// completion), columns and rows.
template <typename Answer, typename Request>
void expect_reference_answer(Answer& device, const Answer& host, const Request& request) {
  ASSERT_TRUE(host) << host.error().message();
  ASSERT_TRUE(device) << device.error().message();
  ASSERT_TRUE(device->validate(request, execution::ResidentDeviceCompletion::Metal));
  for (auto& receipt : device->receipts) receipt.completion = execution::ResidentDeviceCompletion::CpuReference;
  EXPECT_EQ(device->receipts, host->receipts);
  EXPECT_EQ(device->columns, host->columns);
  EXPECT_EQ(device->row_count, host->row_count);
}

// Random graphs with parallel relationships, self-loops, dead nodes and
// relationships of two types; every shape's rows, receipts (but for the
// completion) and typed columns are the reference's.
TEST(DeviceNullableRelation, ShapesEqualTheReferenceOnRandomGraphs) {
  using ND = execution::ResidentNullableRelationTarget;
  const auto out = ResidentDirection::Outgoing, in = ResidentDirection::Incoming, both = ResidentDirection::Undirected;
  auto second = [](Mode m, ResidentDirection d, std::vector<std::uint64_t> types = {}) {
    auto e = hop(m, d, 2, 3, 4, std::move(types));
    e.different_from = {1};
    return e;
  };
  auto back = hop(Mode::Optional, out, 2, 3, 0);
  back.target = {ND::Kind::Existing, 0};
  back.uniqueness_group = 2;
  // A later clause's hop from a scope's node: its own relationship
  // uniqueness.
  auto later_from = [&](std::uint16_t source) {
    auto e = hop(Mode::Optional, in, source, 8, 9);
    e.uniqueness_group = 2;
    return e;
  };
  auto later = second(Mode::Optional, in, {2});
  later.uniqueness_group = 2;
  later.different_from = {};
  const std::vector<Shape> shapes = {
      {"one hop out", {hop(Mode::Optional, out, 0, 1, 2)}},
      {"one hop in, typed", {hop(Mode::Optional, in, 0, 1, 2, {1})}},
      {"undirected, labelled target", {hop(Mode::Optional, both, 0, 1, 2, {}, {1})}},
      {"mandatory hop", {hop(Mode::Mandatory, out, 0, 1, 2)}},
      {"two hops, one group", {hop(Mode::Optional, out, 0, 1, 2), second(Mode::Optional, out)}, true},
      {"two undirected hops, one group", {hop(Mode::Optional, both, 0, 1, 2), second(Mode::Optional, both)}, true},
      {"two typed hops in then out, one group",
       {hop(Mode::Optional, in, 0, 1, 2, {1}), second(Mode::Optional, out, {2})},
       true},
      {"two hops, each its own OPTIONAL", {hop(Mode::Optional, out, 0, 1, 2), second(Mode::Optional, both)}},
      {"mandatory then optional", {hop(Mode::Mandatory, out, 0, 1, 2), later}},
      {"back to a bound node", {hop(Mode::Mandatory, out, 0, 1, 2), back}},
      {"keys", {hop(Mode::Optional, out, 0, 1, 2)}, false, true},
      // Row filters: three-valued over null-extended rows, after a stage, after
      // a group, and after the scan.
      {"null targets kept",
       {hop(Mode::Optional, out, 0, 1, 2)},
       false,
       false,
       {after(1, Pred::is_null(node_at(2), false))}},
      {"NOT of an unknown equality OR a null test",
       {hop(Mode::Optional, both, 0, 1, 2)},
       false,
       false,
       {after(1, Pred::or_(Pred::not_(same(node_at(0), CompareOp::Eq, node_at(2))), Pred::is_null(rel_at(1), false)))}},
      {"OR of an unknown and a false",
       {hop(Mode::Optional, out, 0, 1, 2, {2})},
       false,
       false,
       {after(1, Pred::or_(same(node_at(0), CompareOp::Eq, node_at(2)), Pred::is_null(rel_at(1), true)))}},
      {"AND of a present target and a different node",
       {hop(Mode::Optional, in, 0, 1, 2)},
       false,
       true,
       {after(1, Pred::and_(Pred::is_null(node_at(2), true), same(node_at(0), CompareOp::NotEq, node_at(2))))}},
      {"after a group",
       {hop(Mode::Optional, out, 0, 1, 2), second(Mode::Optional, out)},
       true,
       false,
       {after(2, Pred::not_(same(rel_at(1), CompareOp::Eq, rel_at(3)))),
        after(2, Pred::or_(Pred::is_null(node_at(4), false), same(node_at(0), CompareOp::Eq, node_at(4))))}},
      {"relationship equality, two filters after one stage",
       {hop(Mode::Mandatory, out, 0, 1, 2), later},
       false,
       false,
       {after(2, Pred::or_(same(rel_at(1), CompareOp::Eq, rel_at(3)), Pred::is_null(rel_at(3), false))),
        after(2, Pred::not_(Pred::and_(Pred::of_constant(std::nullopt), Pred::is_null(node_at(4), true))))}},
      {"constants after the scan",
       {hop(Mode::Optional, out, 0, 1, 2)},
       false,
       false,
       {after(0,
              Pred::or_(Pred::of_constant(false), same(Value::of_integer(1), CompareOp::Less, Value::of_integer(2)))),
        after(1, Pred::and_(Pred::is_null(Value::of_integer(3), true),
                            Pred::not_(same(Value::null(), CompareOp::Eq, node_at(2)))))}},
      // Candidate filters: an input row none of whose candidates passes is
      // null-extended, and a candidate one filter rejects is not judged by
      // the next.
      {"candidates by the target's key",
       {hop(Mode::Optional, out, 0, 1, 2)},
       false,
       true,
       {candidates(1, same(key(2), CompareOp::Greater, integer(0)))}},
      {"two candidate filters in turn",
       {hop(Mode::Optional, both, 0, 1, 2)},
       false,
       false,
       {candidates(1, Pred::is_null(key(2), true)), candidates(1, same(key(0), CompareOp::LessOrEqual, key(2)))}},
      {"candidates by presence, relationship and a null side",
       {hop(Mode::Optional, in, 0, 1, 2, {1})},
       false,
       false,
       {candidates(1, Pred::or_(Pred::is_null(present(2), false),
                                Pred::and_(same(integer(-1), CompareOp::NotEq, key(2)),
                                           Pred::not_(same(Value::null(), CompareOp::Less, key(0)))))),
        candidates(1, Pred::not_(same(rel_at(1), CompareOp::Eq, rel_at(1))))}},
      {"an optional scan's candidates, then a hop from its null row",
       {hop(Mode::Optional, out, 0, 1, 2)},
       false,
       false,
       {candidates(0, same(key(0), CompareOp::Eq, integer(2)))},
       true},
      {"an optional scan no node passes",
       {hop(Mode::Optional, out, 0, 1, 2)},
       false,
       false,
       {candidates(0, same(key(0), CompareOp::Greater, integer(100)))},
       true},
      // A group's filters judge its complete chains; a row filter follows.
      {"a group's chains by their keys",
       {hop(Mode::Optional, out, 0, 1, 2), second(Mode::Optional, both)},
       true,
       true,
       {chains(0, same(key(2), CompareOp::Less, key(4))),
        chains(0, Pred::not_(same(node_at(0), CompareOp::Eq, node_at(4)))),
        after(2, Pred::or_(Pred::is_null(node_at(4), false), same(key(4), CompareOp::GreaterOrEqual, integer(-2))))}},
      {"a later hop's candidates after a mandatory one",
       {hop(Mode::Mandatory, out, 0, 1, 2), later},
       false,
       false,
       {candidates(2, Pred::and_(Pred::is_null(present(4), true), same(key(4), CompareOp::NotEq, key(2)))),
        after(2, Pred::is_null(key(4), false))}},
      {"row filters of keys, null on null rows",
       {hop(Mode::Optional, out, 0, 1, 2)},
       false,
       true,
       {after(1, Pred::or_(same(key(2), CompareOp::GreaterOrEqual, key(0)), Pred::is_null(present(2), false)))}},
      // Label tests, null on a null node, with properties in one program.
      {"candidates by the target's label and key",
       {hop(Mode::Optional, both, 0, 1, 2)},
       false,
       false,
       {candidates(1, Pred::or_(labelled(2, {1}), same(key(2), CompareOp::Less, integer(0))))}},
      {"a group's chains by labels at both ends",
       {hop(Mode::Optional, out, 0, 1, 2), second(Mode::Optional, out)},
       true,
       false,
       {chains(0, Pred::and_(labelled(4, {1}), Pred::not_(labelled(2, {1, 2})))),
        after(2, Pred::or_(Pred::not_(labelled(4, {1})),
                           Pred::has_labels(2, ResidentNullableNodeDomain::known_empty())))}},
      {"rows by a label nothing has and by any label",
       {hop(Mode::Optional, in, 0, 1, 2)},
       false,
       false,
       {after(1, Pred::or_(labelled(2, {2}), Pred::and_(Pred::has_labels(2, ResidentNullableNodeDomain::any()),
                                                        Pred::is_null(present(2), false))))}},
      // Texts by their bytes: against a text on either side, two texts of
      // one row, a null side, texts folded, and in every placement.
      {"candidates by the target's text",
       {hop(Mode::Optional, out, 0, 1, 2)},
       false,
       false,
       {candidates(1, texts(named(2), CompareOp::Eq, text("ab")))}},
      {"rows by text order, a text on the left",
       {hop(Mode::Optional, both, 0, 1, 2)},
       false,
       false,
       {after(1, Pred::or_(texts(text("a"), CompareOp::Less, named(2)),
                           texts(named(0), CompareOp::GreaterOrEqual, text("\xc3\xa4"))))}},
      {"candidates by two texts and a null side",
       {hop(Mode::Optional, in, 0, 1, 2)},
       false,
       false,
       {candidates(1, Pred::and_(texts(named(0), CompareOp::LessOrEqual, named(2, 11)),
                                 Pred::not_(texts(Value::null(), CompareOp::Eq, named(2))))),
        candidates(1, texts(named(2), CompareOp::NotEq, text("")))}},
      {"a group's chains by texts at both ends",
       {hop(Mode::Optional, out, 0, 1, 2), second(Mode::Optional, both)},
       true,
       false,
       {chains(0,
               Pred::or_(texts(named(4, 11), CompareOp::Greater, named(0)), texts(named(2), CompareOp::Eq, named(4)))),
        after(2, Pred::or_(Pred::is_null(node_at(4), false), texts(text("b"), CompareOp::GreaterOrEqual, named(4))))}},
      {"an optional scan's candidates by text, folded texts",
       {hop(Mode::Optional, out, 0, 1, 2)},
       false,
       false,
       {candidates(0, Pred::and_(texts(named(0, 11), CompareOp::NotEq, text("a")),
                                 texts(text("b"), CompareOp::Greater, text("ab"))))},
       true},
      // Endpoint tests: null on a null relationship or node, of either hop.
      {"candidates by the source end",
       {hop(Mode::Optional, both, 0, 1, 2)},
       false,
       false,
       {candidates(1, ends(1, 0, Ends::Source))}},
      {"rows by the target end of either node",
       {hop(Mode::Optional, out, 0, 1, 2)},
       false,
       false,
       {after(1, Pred::or_(ends(1, 2, Ends::Target), Pred::not_(ends(1, 0, Ends::Target))))}},
      {"a group's chains by an end of the first hop",
       {hop(Mode::Optional, out, 0, 1, 2), second(Mode::Optional, both)},
       true,
       false,
       {chains(0, ends(3, 0, Ends::Either)), after(2, Pred::not_(ends(1, 4, Ends::Either)))}},
      // WITH scopes: renamed bindings, a stable LIMIT (also of no rows), a
      // filter after the scope, and hops from its bindings.
      {"a limited scope before an optional hop",
       {hop(Mode::Optional, out, 5, 6, 7)},
       false,
       true,
       {},
       false,
       Shape::Refused::No,
       {{0, scope({{0, 5}}, 7)}},
       {{5, Kind::Node}, {6, Kind::Relationship}, {7, Kind::Node}}},
      {"a scope of no rows",
       {hop(Mode::Optional, out, 5, 6, 7)},
       false,
       false,
       {},
       false,
       Shape::Refused::No,
       {{0, scope({{0, 5}}, 0)}},
       {{5, Kind::Node}, {7, Kind::Node}}},
      {"a filtered scope after an optional hop, then a hop from it",
       {hop(Mode::Optional, out, 0, 1, 2), later_from(6)},
       false,
       true,
       {after(2, Pred::or_(Pred::is_null(node_at(6), false), texts(named(6), CompareOp::Less, named(5))))},
       false,
       Shape::Refused::No,
       {{1, scope({{0, 5}, {2, 6}, {1, 7}})}},
       {{5, Kind::Node}, {7, Kind::Relationship}, {6, Kind::Node}, {9, Kind::Node}}},
      {"a limited scope of an optional hop's candidates",
       {hop(Mode::Optional, both, 0, 1, 2), later_from(6)},
       false,
       false,
       {candidates(1, same(key(2), CompareOp::Greater, integer(0)))},
       false,
       Shape::Refused::No,
       {{1, scope({{2, 6}, {0, 5}}, 13)}},
       {{5, Kind::Node}, {6, Kind::Node}, {8, Kind::Relationship}, {9, Kind::Node}}},
      // Text outputs: absent, empty and non-ASCII texts, null-extended rows,
      // through a group and a scope; a property no node holds; a width the
      // texts exceed.
      {"texts of every node after a hop",
       {hop(Mode::Optional, both, 0, 1, 2)},
       false,
       false,
       {},
       false,
       Shape::Refused::No,
       {},
       {},
       std::pair{10, 2}},
      {"texts after a group, filtered by text",
       {hop(Mode::Optional, out, 0, 1, 2), second(Mode::Optional, out)},
       true,
       false,
       {after(2, Pred::or_(Pred::is_null(node_at(4), false), texts(named(4, 11), CompareOp::Less, text("b"))))},
       false,
       Shape::Refused::No,
       {},
       {},
       std::pair{11, 2}},
      {"texts of a limited scope's nodes",
       {hop(Mode::Optional, out, 5, 6, 7)},
       false,
       false,
       {},
       false,
       Shape::Refused::No,
       {{0, scope({{0, 5}}, 9)}},
       {{5, Kind::Node}, {6, Kind::Relationship}, {7, Kind::Node}},
       std::pair{10, 2}},
      {"texts of a property no node holds",
       {hop(Mode::Optional, in, 0, 1, 2)},
       false,
       false,
       {},
       false,
       Shape::Refused::No,
       {},
       {},
       std::pair{12, 0}},
      {"texts wider than their sealed width",
       {hop(Mode::Optional, out, 0, 1, 2)},
       false,
       false,
       {},
       false,
       Shape::Refused::Corrupt,
       {},
       {},
       std::pair{10, 1}},
      {"texts of a property of integers and texts",
       {hop(Mode::Optional, out, 0, 1, 2)},
       false,
       false,
       {},
       false,
       Shape::Refused::WhenMixed,
       {},
       {},
       std::pair{9, 3}},
      // Properties the image cannot give as the store does.
      {"presence of a property of integers and texts",
       {hop(Mode::Optional, out, 0, 1, 2)},
       false,
       false,
       {candidates(1, Pred::is_null(present(2, 9), false))},
       false,
       Shape::Refused::WhenMixed},
      {"a text test of a property of integers and texts",
       {hop(Mode::Optional, out, 0, 1, 2)},
       false,
       false,
       {after(1, texts(named(2, 9), CompareOp::Eq, text("one")))},
       false,
       Shape::Refused::WhenMixed},
      {"a text test of a float property",
       {hop(Mode::Optional, out, 0, 1, 2)},
       false,
       false,
       {candidates(1, texts(named(2, 8), CompareOp::Less, text("a")))},
       false,
       Shape::Refused::Always},
      {"an integer test of a float property",
       {hop(Mode::Optional, out, 0, 1, 2)},
       false,
       false,
       {after(1, same(Value::of_property(Value::Variant::IntegerProperty, 2, Kind::Node, types::PropertyId{8}),
                      CompareOp::Eq, integer(1)))},
       false,
       Shape::Refused::Always},
  };
  std::mt19937 rng(11);
  std::uint64_t rows = 0, nulls = 0, texts_out = 0, empty_texts = 0, text_nulls = 0, too_wide = 0, walk_bounded = 0;
  // Rows each kind of filter held false, true and unknown.
  std::map<execution::ResidentNullableRelationObligationKind, std::array<std::uint64_t, 3>> judged;
  // The same for the shapes whose filters compare texts, and test ends.
  std::map<Pred::Variant, std::array<std::uint64_t, 3>> judged_by;
  // The last graph spans several threadgroups in every stage.
  for (int trial = 0; trial < 7; ++trial) {
    std::mt19937 more(100 + trial);
    const std::uint32_t n = trial < 6 ? 1 + rng() % 40 : 700;
    std::vector<NodeSpec> nodes;
    for (std::uint32_t i = 0; i < n; ++i) {
      std::vector<graph::PropertyPair> props;
      if (rng() % 4 != 0) props.push_back(prop(7, i64(static_cast<std::int64_t>(rng() % 9) - 4)));
      if (i == 0 || more() % 3 == 0) props.push_back(prop(8, types::ScalarValue::float_(0.5)));
      props.push_back(prop(9, i % 2 ? i64(1) : types::ScalarValue::string("one")));
      constexpr std::array<std::string_view, 5> kTexts{"", "a", "ab", "b", "\xc3\xa4"};
      if (more() % 4 != 0) props.push_back(prop(10, types::ScalarValue::string(kTexts[more() % kTexts.size()])));
      if (more() % 2 != 0) props.push_back(prop(11, types::ScalarValue::string(kTexts[1 + more() % 4])));
      nodes.push_back({i + 1, rng() % 3 ? std::vector<std::uint64_t>{1} : std::vector<std::uint64_t>{},
                       std::move(props), static_cast<std::uint8_t>(rng() % 8 != 0)});
    }
    std::vector<EdgeSpec> edges;
    const std::uint32_t m = rng() % (3 * n + 1);
    for (std::uint32_t k = 0; k < m; ++k) {
      const std::uint32_t a = rng() % n, b = rng() % 5 == 0 ? a : rng() % n;
      edges.push_back({k + 1, a, b, 1 + rng() % 2, static_cast<std::uint8_t>(rng() % 10 != 0)});
      if (rng() % 6 == 0) edges.push_back({100 + k, a, b, 1, 1});
    }
    auto g = make_snapshot(nodes, edges);
    // Odd trials read two of the three layers, over relationships spread
    // across all three.
    const std::uint8_t layers = trial % 2 == 1 ? 5 : 7;
    if (layers != 7)
      for (auto& layer : g->edge_layers) layer = static_cast<types::Layer>(more() % 3);
    const auto project = execution::testing::project(1);
    auto metal = *MetalBackend::with_governor(0, governor());
    execution::CpuBackend cpu(governor());
    ASSERT_TRUE(metal->admit_project(image_of(g, project, types::Bookmark{1, 1})));
    ASSERT_TRUE(cpu.admit_project(image_of(g, project, types::Bookmark{1, 1})));
    const auto image = cpu.resident(project);
    const types::CancellationToken cancel;
    const auto [visible_nodes, visible_edges] = *image->visible_row_counts(layers, cancel);
    for (const auto& shape : shapes) {
      SCOPED_TRACE(shape.name + " trial " + std::to_string(trial));
      execution::ResidentNullableRelationProgram p;
      p.layers = layers;
      p.stages.push_back(nr::NodeScan{shape.optional_scan ? Mode::Optional : Mode::Mandatory, 0, {}});
      nr::FinalProject fp;
      const auto node = [&](std::uint16_t slot) {
        Src s;
        s.slot = slot;
        if (shape.keys) {
          s.variant = Src::Variant::IntegerProperty;
          s.property = types::PropertyId{7};
        }
        if (shape.text) {
          s.variant = Src::Variant::StringProperty;
          s.property = types::PropertyId{shape.text->first};
          s.maximum_bytes = shape.text->second;
        }
        return s;
      };
      fp.bindings.push_back({"a", node(0)});
      const auto scopes_at = [&](std::size_t h) {
        for (const auto& [at, scope] : shape.scopes)
          if (at == h) p.stages.push_back(scope);
      };
      for (std::size_t k = 0; k < shape.hops.size(); ++k) {
        const auto& h = shape.hops[k];
        scopes_at(k);
        p.stages.push_back(h);
        Src r;
        r.slot = *h.relationship;
        r.stored_kind = Kind::Relationship;
        fp.bindings.push_back({"r" + std::to_string(r.slot), r});
        if (h.target.kind == ND::Kind::Introduce)
          fp.bindings.push_back({"n" + std::to_string(h.target.slot), node(h.target.slot)});
      }
      scopes_at(shape.hops.size());
      if (!shape.outputs.empty()) {
        fp.bindings.clear();
        for (const auto& [slot, kind] : shape.outputs) {
          Src o = node(slot);
          o.stored_kind = kind;
          if (kind == Kind::Relationship) o.variant = Src::Variant::Entity;
          fp.bindings.push_back({"s" + std::to_string(slot), o});
        }
      }
      p.stages.push_back(fp);
      execution::ResidentNullableRelationPredicateProgram predicates;
      if (shape.group)
        predicates.optional_groups.push_back({1, static_cast<std::uint16_t>(shape.hops.size() + shape.scopes.size())});
      predicates.filters = shape.filters;
      // Sized as the compiler sizes them: chains by the image's walks.
      const auto walks = execution::resident_nullable_walk_bounds(*image, p, cancel);
      ASSERT_TRUE(walks) << walks.error().message();
      auto capacities = execution::ResidentNullableRelationCapacities::derive(
          p, image->node_count, image->edge_count, visible_nodes, visible_edges, 100000, *walks);
      ASSERT_TRUE(capacities) << capacities.error().message();
      walk_bounded += !walks->empty();
      execution::ResidentNullableRelationGeneration generation{
          project, image->bookmark, image->graph_revision, image->layout_version, {}};
      auto request = ResidentNullableRelationRequest::build_with_predicates(generation, {1, 1}, std::move(p),
                                                                            std::move(predicates), *capacities, 1);
      ASSERT_TRUE(request) << request.error().message();
      dirty_scratch_pool(metal->device());
      auto device = metal->execute_nullable_relation(*request, cancel);
      if (shape.refused == Shape::Refused::Always || (shape.refused == Shape::Refused::WhenMixed && n > 1)) {
        ASSERT_FALSE(device);
        EXPECT_EQ(device.error().code(), types::ErrorCode::GpuAdmissionFailure) << device.error().message();
        continue;
      }
      auto host = cpu.execute_nullable_relation(*request, cancel);
      if (shape.refused == Shape::Refused::Corrupt && !host) {
        EXPECT_EQ(host.error().code(), types::ErrorCode::CorruptStorage) << host.error().message();
        ASSERT_FALSE(device);
        EXPECT_EQ(device.error().code(), types::ErrorCode::CorruptStorage) << device.error().message();
        ++too_wide;
        continue;
      }
      ASSERT_NO_FATAL_FAILURE(expect_reference_answer(device, host, *request));
      rows += host->row_count;
      for (const auto& column : host->columns) {
        if (column.source().variant != Src::Variant::StringProperty) continue;
        for (std::size_t r = 0; r < column.row_count; ++r) {
          texts_out += column.validity[r];
          empty_texts += column.validity[r] && column.offsets[r] == column.offsets[r + 1];
          text_nulls += column.rows[r] == kNullableNullRow;
        }
      }
      for (const auto& receipt : host->receipts) {
        const auto k = receipt.obligation.kind;
        if (k != execution::ResidentNullableRelationObligationKind::RelationFilter &&
            k != execution::ResidentNullableRelationObligationKind::OptionalCandidateFilter) {
          nulls += receipt.null_rows;
          continue;
        }
        // A group's filters count apart from a stage's.
        const bool of_group =
            shape.group &&
            receipt.obligation.kind == execution::ResidentNullableRelationObligationKind::OptionalCandidateFilter;
        auto& j = judged[of_group ? execution::ResidentNullableRelationObligationKind::AtomicOptionalGroup : k];
        j[0] += receipt.matched_input_rows;
        j[1] += receipt.candidate_rows;
        j[2] += receipt.null_rows;
        for (const auto v : {Pred::Variant::CompareString, Pred::Variant::RelationshipEndpoint}) {
          if (std::none_of(shape.filters.begin(), shape.filters.end(),
                           [&](const auto& f) { return holds(f.predicate, v); }))
            continue;
          judged_by[v][0] += receipt.matched_input_rows;
          judged_by[v][1] += receipt.candidate_rows;
          judged_by[v][2] += receipt.null_rows;
        }
      }
    }
  }
  // The graphs give rows and null extensions to compare.
  EXPECT_GT(rows, 500u);
  EXPECT_GT(walk_bounded, 20u);
  EXPECT_GT(nulls, 50u);
  // Text outputs held texts, empty ones, and null-extended rows; a narrow
  // width failed on both roads.
  EXPECT_GT(texts_out, 200u);
  EXPECT_GT(empty_texts, 20u);
  EXPECT_GT(text_nulls, 20u);
  EXPECT_GT(too_wide, 0u);
  EXPECT_EQ(judged.size(), 3u);
  for (const auto& [kind, counts] : judged)
    for (const auto n : counts) EXPECT_GT(n, 20u) << static_cast<int>(kind);
  EXPECT_EQ(judged_by.size(), 2u);
  for (const auto& [variant, counts] : judged_by)
    for (const auto n : counts) EXPECT_GT(n, 20u) << static_cast<int>(variant);
}

// OPTIONAL MATCH chains of two hops sized by the image's walk bound: a hub
// out, a node many reach that reaches many more, nodes no hop leaves, first
// hops with no second, a dead relationship and two types. Each chain's rows
// are the reference's; where no uniqueness test can remove a walk, the
// second hop meets exactly its bound; one candidate less is the budget
// error the compiler leaves to the host.
TEST(DeviceNullableRelation, TwoHopChainsRunWithinTheImagesWalkBound) {
  std::vector<NodeSpec> nodes;
  for (std::uint32_t i = 0; i < 62; ++i)  // 61 is dead
    nodes.push_back({i + 1, {}, {prop(7, i64(static_cast<std::int64_t>(i)))}, static_cast<std::uint8_t>(i != 61)});
  std::vector<EdgeSpec> edges;
  std::uint64_t id = 1;
  for (std::uint32_t t = 1; t <= 30; ++t) edges.push_back({id++, 0, t, 1});       // the hub out
  for (std::uint32_t s = 31; s <= 50; ++s) edges.push_back({id++, s, 1, 1});      // many into node 1
  for (std::uint32_t t = 51; t <= 59; ++t) edges.push_back({id++, 1, t, 2});      // node 1 out to leaves
  for (std::uint32_t s = 2; s <= 30; s += 3) edges.push_back({id++, s, 0, 2});    // back to the hub
  for (std::uint32_t s = 31; s <= 40; ++s) edges.push_back({id++, s, s + 1, 1});  // a path beside
  edges.push_back({id++, 2, 3, 1, 0});                                            // dead
  const auto g = make_snapshot(nodes, edges);
  const auto project = execution::testing::project(1);
  auto metal = *MetalBackend::with_governor(0, governor());
  execution::CpuBackend cpu(governor());
  ASSERT_TRUE(metal->admit_project(image_of(g, project, types::Bookmark{1, 1})));
  ASSERT_TRUE(cpu.admit_project(image_of(g, project, types::Bookmark{1, 1})));
  const auto image = cpu.resident(project);
  const types::CancellationToken cancel;
  const auto [visible_nodes, visible_edges] = *image->visible_row_counts(7, cancel);
  const auto out = ResidentDirection::Outgoing, in = ResidentDirection::Incoming, both = ResidentDirection::Undirected;
  struct Chain {
    std::string name;
    nr::Expand first, second;
    bool exact;  // no self-loop, so no walk uses one relationship twice
  };
  const auto then = [](ResidentDirection d, std::vector<std::uint64_t> types = {}) {
    auto e = hop(Mode::Optional, d, 2, 3, 4, std::move(types));
    e.different_from = {1};
    return e;
  };
  const std::vector<Chain> chains = {
      {"out, out", hop(Mode::Optional, out, 0, 1, 2), then(out), true},
      {"in, in", hop(Mode::Optional, in, 0, 1, 2), then(in), true},
      {"typed out, out", hop(Mode::Optional, out, 0, 1, 2, {1}), then(out, {2}), true},
      {"out, in", hop(Mode::Optional, out, 0, 1, 2), then(in), false},
      {"undirected, out", hop(Mode::Optional, both, 0, 1, 2), then(out), false},
      {"in, undirected, typed", hop(Mode::Optional, in, 0, 1, 2, {1}), then(both, {1}), false},
  };
  for (const auto& chain : chains) {
    SCOPED_TRACE(chain.name);
    execution::ResidentNullableRelationProgram p;
    p.layers = 7;
    p.stages.push_back(nr::NodeScan{Mode::Mandatory, 0, {}});
    p.stages.push_back(chain.first);
    p.stages.push_back(chain.second);
    nr::FinalProject fp;
    for (const std::uint16_t slot : {0, 2, 4}) {
      Src s;
      s.slot = slot;
      s.variant = Src::Variant::IntegerProperty;
      s.property = types::PropertyId{7};
      fp.bindings.push_back({"k" + std::to_string(slot), s});
    }
    p.stages.push_back(fp);
    execution::ResidentNullableRelationPredicateProgram predicates;
    predicates.optional_groups.push_back({1, 2});
    const auto walks = execution::resident_nullable_walk_bounds(*image, p, cancel);
    ASSERT_TRUE(walks) << walks.error().message();
    ASSERT_EQ(walks->size(), p.stages.size());
    const auto build = [&](std::vector<std::uint64_t> bounds) {
      auto capacities = execution::ResidentNullableRelationCapacities::derive(
          p, image->node_count, image->edge_count, visible_nodes, visible_edges, 100000, bounds);
      EXPECT_TRUE(capacities) << capacities.error().message();
      execution::ResidentNullableRelationGeneration generation{
          project, image->bookmark, image->graph_revision, image->layout_version, {}};
      return ResidentNullableRelationRequest::build_with_predicates(generation, {1, 1}, p, predicates, *capacities, 1);
    };
    const auto request = build(*walks);
    ASSERT_TRUE(request) << request.error().message();
    const auto unbounded = build({});
    ASSERT_TRUE(unbounded);
    EXPECT_LT(*request->scratch_bytes(), *unbounded->scratch_bytes());
    auto host = cpu.execute_nullable_relation(*request, cancel);
    auto device = metal->execute_nullable_relation(*request, cancel);
    ASSERT_NO_FATAL_FAILURE(expect_reference_answer(device, host, *request));
    const auto second = std::find_if(host->receipts.begin(), host->receipts.end(), [](const auto& r) {
      return r.obligation.stage == 2 &&
             r.obligation.kind == execution::ResidentNullableRelationObligationKind::OptionalExpand;
    });
    ASSERT_NE(second, host->receipts.end());
    const std::uint64_t walked = second->candidate_rows;
    ASSERT_GT(walked, 0u);
    // Every scanned node once: each walk bound is the stage's capacity.
    EXPECT_EQ(request->capacities.stage_candidate_rows[2], (*walks)[2]);
    if (chain.exact) EXPECT_EQ(walked, (*walks)[2]);
    else EXPECT_LE(walked, (*walks)[2]);
    // Rows that pass null-extended: the first hop met none, or none of its
    // hops had a second.
    EXPECT_GT(host->row_count, walked);
    auto short_by_one = *walks;
    short_by_one[2] = walked - 1;
    const auto tight = build(short_by_one);
    ASSERT_TRUE(tight);
    const auto refused = metal->execute_nullable_relation(*tight, cancel);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), types::ErrorCode::ResultBudgetExceeded);
    EXPECT_EQ(refused.error().message(), "Metal nullable relation exceeded its sealed stage capacity");
  }
}

// Stages whose rows reach few adjacency entries against the image's
// relationships test each entry's flag, layer and type in the walk instead
// of a byte pass over every relationship first: a sparse region of
// relationships of three types, dead ones, parallel ones and self-loops
// spread over the three layers (a third of the nodes labelled), beside a
// dense region of 20,000 relationships over 1,000 nodes and a hub of 1,500
// into it. Starts kept by their key give few rows of few entries (the
// walk's own tests, in either hop of a chain), few rows with the hub's
// entries, and many rows (the pass); hops whose ends select other nodes
// take their own selections, made at the nodes few rows reach where no
// stage before made them. Every chain's rows and receipts are the
// reference's, with the statement reading two layers or all three.
TEST(DeviceNullableRelation, StagesOfFewEntriesTakeWhatThePassTakes) {
  constexpr std::uint32_t kSparse = 100, kDense = 1000, kHub = 5;
  std::mt19937 rng(7);
  std::vector<NodeSpec> nodes;
  for (std::uint32_t i = 0; i < kSparse + kDense; ++i) {
    std::vector<std::uint64_t> labels;
    if (i % 3 == 0) labels.push_back(1);
    if (i % 100 == 7) labels.push_back(2);
    nodes.push_back({i + 1, labels, {prop(7, i64(static_cast<std::int64_t>(i)))}, static_cast<std::uint8_t>(i != 11)});
  }
  std::vector<EdgeSpec> edges;
  std::uint64_t id = 1;
  for (std::uint32_t i = 0; i < kSparse; ++i) {
    for (const std::uint32_t step : {1u, 7u, 7u, 30u}) {
      const std::uint64_t type = 1 + rng() % 3;
      edges.push_back({id++, i, (i + step) % kSparse, type, static_cast<std::uint8_t>(rng() % 6 != 0)});
    }
    if (i % 10 == 0) edges.push_back({id++, i, i, 1 + rng() % 3});
  }
  for (std::uint32_t k = 0; k < 20000; ++k)
    edges.push_back({id++, kSparse + static_cast<std::uint32_t>(rng() % kDense),
                     kSparse + static_cast<std::uint32_t>(rng() % kDense), 1 + rng() % 3,
                     static_cast<std::uint8_t>(rng() % 10 != 0)});
  for (std::uint32_t k = 0; k < 1500; ++k)
    edges.push_back({id++, kHub, kSparse + static_cast<std::uint32_t>(rng() % kDense), 1 + rng() % 3});
  auto g = make_snapshot(nodes, edges);
  for (auto& layer : g->edge_layers) layer = static_cast<types::Layer>(rng() % 3);
  const auto project = execution::testing::project(1);
  auto metal = *MetalBackend::with_governor(0, governor());
  execution::CpuBackend cpu(governor());
  ASSERT_TRUE(metal->admit_project(image_of(g, project, types::Bookmark{1, 1})));
  ASSERT_TRUE(cpu.admit_project(image_of(g, project, types::Bookmark{1, 1})));
  const auto image = cpu.resident(project);
  const types::CancellationToken cancel;
  const auto out = ResidentDirection::Outgoing, in = ResidentDirection::Incoming, both = ResidentDirection::Undirected;
  const auto then = [](ResidentDirection d, std::vector<std::uint64_t> types = {}) {
    auto e = hop(Mode::Optional, d, 2, 3, 4, std::move(types));
    e.different_from = {1};
    return e;
  };
  const auto labelled_then = [](ResidentDirection d) {
    auto e = hop(Mode::Optional, d, 2, 3, 4, {}, {1});
    e.different_from = {1};
    return e;
  };
  struct Chain {
    std::string name;
    std::vector<nr::Expand> hops;
  };
  const std::vector<Chain> chains = {
      {"typed out", {hop(Mode::Optional, out, 0, 1, 2, {1, 3})}},
      {"undirected", {hop(Mode::Optional, both, 0, 1, 2)}},
      {"typed in", {hop(Mode::Optional, in, 0, 1, 2, {2})}},
      {"out then typed undirected", {hop(Mode::Optional, out, 0, 1, 2), then(both, {1})}},
      {"typed out then in", {hop(Mode::Mandatory, out, 0, 1, 2, {3}), then(in)}},
      // Hops whose ends select different nodes: each stage its own selection.
      {"out to a labelled end, then undirected", {hop(Mode::Optional, out, 0, 1, 2, {}, {1}), then(both)}},
      {"undirected, then in to a labelled end", {hop(Mode::Optional, both, 0, 1, 2), labelled_then(in)}},
      {"out to a labelled end, then in to one", {hop(Mode::Optional, out, 0, 1, 2, {}, {1}), labelled_then(in)}},
  };
  struct Starts {
    std::string name;
    std::optional<Pred> keep;
  };
  const std::vector<Starts> starts = {
      {"one sparse start", same(key(0), CompareOp::Eq, integer(3))},
      {"a dead start and a self-loop",
       Pred::or_(same(key(0), CompareOp::Eq, integer(11)), same(key(0), CompareOp::Eq, integer(20)))},
      {"forty sparse starts",
       Pred::and_(same(key(0), CompareOp::GreaterOrEqual, integer(50)), same(key(0), CompareOp::Less, integer(90)))},
      {"the hub", same(key(0), CompareOp::Eq, integer(kHub))},
      {"ten dense starts", same(key(0), CompareOp::GreaterOrEqual, integer(kSparse + kDense - 10))},
      {"half the dense starts", same(key(0), CompareOp::GreaterOrEqual, integer(kSparse + kDense / 2))},
      {"every node", std::nullopt},
  };
  // The starts scanned as any node or as labelled ones (a third of the
  // nodes, or eleven: few enough to be laid out as the mask is read): a
  // hop whose ends select what no stage before selected makes its
  // selections at the nodes its rows reach, and a later hop its own.
  std::uint64_t rows = 0;
  for (const std::uint64_t start_label : {0, 1, 2})
    for (const std::uint8_t layers : {std::uint8_t{5}, std::uint8_t{7}})
      for (const auto& chain : chains)
        for (const auto& start : starts) {
          SCOPED_TRACE(chain.name + ", " + start.name + ", layers " + std::to_string(layers) + ", starts labelled " +
                       std::to_string(start_label));
          execution::ResidentNullableRelationProgram p;
          p.layers = layers;
          p.stages.push_back(nr::NodeScan{Mode::Mandatory, 0,
                                          start_label != 0
                                              ? ResidentNullableNodeDomain::known({types::LabelId{start_label}})
                                              : ResidentNullableNodeDomain{}});
          nr::FinalProject fp;
          fp.bindings.push_back({"a", Src{}});
          for (const auto& h : chain.hops) {
            p.stages.push_back(h);
            Src r;
            r.slot = *h.relationship;
            r.stored_kind = Kind::Relationship;
            fp.bindings.push_back({"r" + std::to_string(r.slot), r});
            Src t;
            t.slot = h.target.slot;
            fp.bindings.push_back({"n" + std::to_string(t.slot), t});
          }
          p.stages.push_back(fp);
          execution::ResidentNullableRelationPredicateProgram predicates;
          if (start.keep) predicates.filters.push_back(after(0, *start.keep));
          const auto [visible_nodes, visible_edges] = *image->visible_row_counts(layers, cancel);
          const auto walks = execution::resident_nullable_walk_bounds(*image, p, cancel);
          ASSERT_TRUE(walks) << walks.error().message();
          auto capacities = execution::ResidentNullableRelationCapacities::derive(
              p, image->node_count, image->edge_count, visible_nodes, visible_edges, 10000000, *walks);
          ASSERT_TRUE(capacities) << capacities.error().message();
          execution::ResidentNullableRelationGeneration generation{
              project, image->bookmark, image->graph_revision, image->layout_version, {}};
          auto request = ResidentNullableRelationRequest::build_with_predicates(generation, {1, 1}, std::move(p),
                                                                                std::move(predicates), *capacities, 1);
          ASSERT_TRUE(request) << request.error().message();
          dirty_scratch_pool(metal->device());
          auto device = metal->execute_nullable_relation(*request, cancel);
          auto host = cpu.execute_nullable_relation(*request, cancel);
          ASSERT_NO_FATAL_FAILURE(expect_reference_answer(device, host, *request));
          rows += host->row_count;
        }
  EXPECT_GT(rows, 1000u);
}

// A scan selecting few nodes keeps their rows with the image generation
// for the scans after it over the same labels and layers; other labels or
// layers make their own (the generation keeps one list), a scan of many
// nodes keeps none and leaves the list kept. Labelled nodes lie in every
// layer, so a list served to other layers would answer other rows.
TEST(DeviceNullableRelation, ScansOfFewNodesKeepTheirRowsWithTheGeneration) {
  constexpr std::uint32_t kNodes = 1280;  // a sixty-fourth is 20 nodes
  std::vector<NodeSpec> nodes;
  for (std::uint32_t i = 0; i < kNodes; ++i) {
    std::vector<std::uint64_t> labels;
    if (i % 97 == 5) labels.push_back(1);   // 14 nodes
    if (i % 61 == 3) labels.push_back(2);   // 21 nodes: past the list
    if (i % 150 == 9) labels.push_back(3);  // 9 nodes
    nodes.push_back({i + 1, labels, {}, static_cast<std::uint8_t>(i != 781), static_cast<types::Layer>(i % 3)});
  }
  std::vector<EdgeSpec> edges;
  for (std::uint32_t i = 0; i < kNodes; ++i) edges.push_back({i + 1, i, (i * 7 + 3) % kNodes, 1 + i % 2});
  const auto g = make_snapshot(nodes, edges);
  const auto project = execution::testing::project(1);
  const types::CancellationToken cancel;
  const auto request_for = [&](const execution::ResidentReference& image, std::uint64_t label, std::uint8_t layers) {
    execution::ResidentNullableRelationProgram p;
    p.layers = layers;
    p.stages.push_back(nr::NodeScan{Mode::Mandatory, 0, ResidentNullableNodeDomain::known({types::LabelId{label}})});
    p.stages.push_back(hop(Mode::Optional, ResidentDirection::Outgoing, 0, 1, 2, {1}));
    nr::FinalProject fp;
    fp.bindings.push_back({"a", Src{}});
    Src b;
    b.slot = 2;
    fp.bindings.push_back({"b", b});
    p.stages.push_back(fp);
    const auto [visible_nodes, visible_edges] = *image.visible_row_counts(layers, cancel);
    const auto walks = *execution::resident_nullable_walk_bounds(image, p, cancel);
    const auto capacities = *execution::ResidentNullableRelationCapacities::derive(
        p, image.node_count, image.edge_count, visible_nodes, visible_edges, 10000000, walks);
    execution::ResidentNullableRelationGeneration generation{
        project, image.bookmark, image.graph_revision, image.layout_version, {}};
    return *ResidentNullableRelationRequest::build_with_predicates(generation, {1, 1}, std::move(p), {}, capacities, 1);
  };
  struct Case {
    std::uint64_t label;
    std::uint8_t layers;
    bool makes;          // a new list for this case's labels and layers
    std::uint64_t kept;  // the rows kept after it
  };
  // Label 1: 14 nodes, one dead; 10 in layers 0 and 2, 3 in layer 1.
  const std::vector<Case> cases = {
      {1, 7, true, 13}, {1, 7, false, 13}, {1, 5, true, 10}, {1, 2, true, 3},
      {3, 7, true, 9},  {2, 7, false, 9},  {3, 7, false, 9}, {1, 7, true, 13},
  };
  auto metal = *MetalBackend::with_governor(0, governor());
  execution::CpuBackend cpu(governor());
  ASSERT_TRUE(metal->admit_project(image_of(g, project, types::Bookmark{1, 1})));
  ASSERT_TRUE(cpu.admit_project(image_of(g, project, types::Bookmark{1, 1})));
  const auto image = cpu.resident(project);
  const auto kept = metal->device_image(project);
  for (const Case& c : cases) {
    SCOPED_TRACE("label " + std::to_string(c.label) + ", layers " + std::to_string(c.layers));
    const auto request = request_for(*image, c.label, c.layers);
    const std::uint64_t before = kept->nullable_scan_rows.makes();
    auto device = metal->execute_nullable_relation(request, cancel);
    auto host = cpu.execute_nullable_relation(request, cancel);
    ASSERT_NO_FATAL_FAILURE(expect_reference_answer(device, host, request));
    EXPECT_EQ(kept->nullable_scan_rows.makes(), before + (c.makes ? 1 : 0));
    EXPECT_EQ(kept->nullable_scan_rows.kept_bytes(), 4 * c.kept);
    EXPECT_EQ(*metal->resident_project_bytes(project), kept->resident_bytes + kept->graph_visibility.kept_bytes() +
                                                           kept->path_relationships.kept_bytes() +
                                                           kept->pattern_relationships.kept_bytes() + 4 * c.kept);
  }
}

// What the device does not run is refused before any device work.
TEST(DeviceNullableRelation, RefusesWhatItDoesNotRun) {
  execution::ResidentNullableRelationRequest r;
  r.program.stages.push_back(nr::NodeScan{Mode::Mandatory, 0, {}});
  r.program.stages.push_back(nr::ScopeProject{{{"a", 5, 1, std::nullopt}}});
  r.program.stages.push_back(nr::FinalProject{});
  auto scope = device_nullable_relation_supported(r);
  ASSERT_FALSE(scope);
  EXPECT_EQ(scope.error().code(), types::ErrorCode::GpuAdmissionFailure);
  // A scope's bindings are all that stay bound.
  r.program.stages[1] = nr::ScopeProject{{{"a", 0, 1, std::nullopt}}};
  EXPECT_TRUE(device_nullable_relation_supported(r));
  r.predicate_program.filters = {after(1, Pred::is_null(node_at(0), false))};
  EXPECT_FALSE(device_nullable_relation_supported(r));
  r.predicate_program.filters = {after(1, Pred::is_null(node_at(1), false))};
  EXPECT_TRUE(device_nullable_relation_supported(r));
  r.predicate_program.filters.clear();
  r.program.stages.erase(r.program.stages.begin() + 1);
  // Filters whose values, type errors or placement the device cannot
  // judge exactly from the row's cells.
  const std::vector<std::pair<std::string, execution::ResidentNullableRelationFilterStage>> refused = {
      {"candidate filter of a mandatory stage", candidates(0, Pred::of_constant(true))},
      {"group candidate filter without its group", chains(0, Pred::of_constant(true))},
      {"after the projection", after(1, Pred::of_constant(true))},
      {"property of an unbound slot", after(0, Pred::is_null(key(3), false))},
      {"text against an integer", after(0, texts(named(0), CompareOp::Eq, integer(3)))},
      {"binding against a text", after(0, texts(node_at(0), CompareOp::Eq, text("a")))},
      {"a node's text against a relationship's",
       after(0,
             texts(named(0), CompareOp::Eq,
                   Value::of_property(Value::Variant::StringProperty, 0, Kind::Relationship, types::PropertyId{10})))},
      {"binding against an integer", after(0, same(node_at(0), CompareOp::Eq, Value::of_integer(3)))},
      {"binding against a property", after(0, same(node_at(0), CompareOp::Eq, key(0)))},
      {"endpoint test of a node as its relationship",
       after(0, Pred::relationship_endpoint(0, 0, execution::ResidentNullableRelationshipEndpoint::Either))},
      {"unbound slot", after(0, Pred::is_null(node_at(5), false))},
      {"slot of another kind", after(0, Pred::is_null(rel_at(0), false))},
  };
  for (const auto& [what, filter] : refused) {
    r.predicate_program.filters = {filter};
    auto filtered = device_nullable_relation_supported(r);
    ASSERT_FALSE(filtered) << what;
    EXPECT_EQ(filtered.error().code(), types::ErrorCode::GpuAdmissionFailure) << what;
  }
  // Integer and presence reads of properties depend on the image's columns,
  // checked when it runs.
  for (const auto& filter :
       {after(0, Pred::is_null(node_at(0), true)), after(0, Pred::is_null(key(0), false)),
        after(0, same(key(0), CompareOp::Less, Value::of_integer(3))), after(0, Pred::is_null(present(0), true)),
        after(0, labelled(0, {1})), after(0, texts(present(0), CompareOp::Less, text("a"))),
        after(0, texts(text("a"), CompareOp::Less, named(0))),
        after(0, texts(named(0), CompareOp::Eq, named(0, 11)))}) {
    r.predicate_program.filters = {filter};
    EXPECT_TRUE(device_nullable_relation_supported(r));
  }
  r.predicate_program.filters.clear();
  EXPECT_TRUE(device_nullable_relation_supported(r));
}

}  // namespace nullable_frame_test

namespace nullable_checks_test {

using namespace qv::gpu::testing;
using execution::kNullableNullRow;
using Kind = execution::ResidentNullableRelationBindingKind;
using Src = execution::ResidentNullableRelationOutputSource;
using execution::ResidentNullableRelationRequest;

// The words the checks before the first stage read: three nodes, three
// relationships (0 to 1, 1 to 2 and a self-loop on 2, the last deleted),
// their adjacency both ways, and the program of a node scan, a typed
// optional hop out, an undirected hop that must differ from the first
// relationship, and the final projection.
struct Packet {
  std::vector<std::uint8_t> node_active{1, 1, 0}, node_layers{0, 1, 2};
  std::vector<std::uint8_t> edge_active{1, 1, 0}, edge_layers{0, 2, 1};
  std::vector<std::int64_t> edge_types{5, 6, 5};
  std::vector<std::uint32_t> sources{0, 1, 2}, targets{1, 2, 2};
  std::vector<std::uint32_t> out_offsets{0, 1, 2, 3}, out_neighbors{1, 2, 2}, out_edges{0, 1, 2};
  std::vector<std::uint32_t> in_offsets{0, 0, 1, 3}, in_neighbors{0, 1, 2}, in_edges{0, 1, 2};
  std::vector<std::uint64_t> program = valid_program();
  // The bitmaps of the labels the program reads.
  std::vector<std::vector<std::uint8_t>> labels{{1, 0, 1}, {0, 0, 1}};
  std::uint64_t node_count = 3, edge_count = 3, layers = 7, stage_count = 4, walks = 3;
  // Each direction's overlay of replaced rows (no words: none).
  std::vector<std::uint32_t> out_words, in_words;
  std::uint64_t out_overlay_rows = 0, in_overlay_rows = 0;

  // One direction's rows replaced, as a delta's staging plans them.
  void replace(bool outgoing, const std::vector<graph::AdjacencyRowDeviceDelta>& rows) {
    const structure_delta::ColdCsr cold{outgoing ? out_offsets : in_offsets, outgoing ? out_neighbors : in_neighbors,
                                        outgoing ? out_edges : in_edges};
    auto plan = structure_delta::plan_overlay(ResidentCsrOverlay{}, cold, rows, node_count);
    ASSERT_TRUE(plan && plan->words) << (plan ? "no words" : plan.error().message());
    std::vector<std::uint32_t>& words = outgoing ? out_words : in_words;
    words.assign(plan->words->word_count, 0);
    for (const auto& [w, v] : plan->words->writes) words[w] = v;
    std::copy(plan->words->run.begin(), plan->words->run.end(), words.begin() + plan->words->run_from);
    (outgoing ? out_overlay_rows : in_overlay_rows) = plan->overlay.rows.len();
  }
  // The leaf slot of a replaced row.
  static std::uint32_t leaf(const std::vector<std::uint32_t>& words, std::uint32_t row) {
    std::uint32_t link = words.at(1);
    for (int bit = 31; bit >= 0; --bit) link = words.at(2 * link + ((row >> bit) & 1));
    return link;
  }
  // Outgoing row 0 and incoming row 1 replaced by their true rows over
  // cold entries that are damaged, which the checks then never read.
  static Packet replaced() {
    Packet p;
    p.out_neighbors[0] = 2;
    p.in_edges[0] = 9;
    p.replace(true, {{{1}, {0}, 0}});
    p.replace(false, {{{0}, {0}, 1}});
    return p;
  }

  static constexpr std::uint64_t kBase = kNullableProgramHeaderWords + 4 * kNullableStageWords;
  static std::vector<std::uint64_t> valid_program() {
    std::vector<std::uint64_t> p{
        kNullableProgramMagic, kNullableProgramVersion, 4, kBase + 2, 7, kNullableStageWords, kBase, 0};
    const auto stage = [&](std::array<std::uint64_t, kNullableStageWords> d) { p.insert(p.end(), d.begin(), d.end()); };
    stage({1, 2, 3, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, kBase, 0});
    stage({2, 3, 5, 2, 4, 0, 3, 0, 1, 0, 0, 1, 1, 0, kBase, 0});
    stage({2, 5, 7, 4, 6, 0, 5, 2, 0, 0, 0, 0, 0, 1, kBase + 1, 0});
    stage({4, 7, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kBase + 2, 0});
    p.push_back(5);  // the typed hop's type
    p.push_back(3);  // the second hop differs from the first's relationship
    return p;
  }
  // Descriptor word `w` of stage `s`.
  std::uint64_t& stage(std::size_t s, std::size_t w) {
    return program[kNullableProgramHeaderWords + s * kNullableStageWords + w];
  }

  types::Result<void> check(const tensor::MetalDevice& device) const {
    DeviceWork work(device);
    const auto bound = [&](const auto& v) -> types::Result<BoundColumn> {
      const auto bytes = std::as_bytes(std::span(v.data(), v.size()));
      mtl::Rc<mtl::Buffer> buffer = QV_TRY(work.upload(bytes));
      return BoundColumn{std::move(buffer), 0, v.size()};
    };
    NullableCheckInputs in;
    in.walk.node_active = QV_TRY(bound(node_active));
    in.walk.node_layers = QV_TRY(bound(node_layers));
    in.walk.edge_active = QV_TRY(bound(edge_active));
    in.walk.edge_layers = QV_TRY(bound(edge_layers));
    in.walk.edge_types = QV_TRY(bound(edge_types));
    in.walk.out_offsets = QV_TRY(bound(out_offsets));
    in.walk.out_neighbors = QV_TRY(bound(out_neighbors));
    in.walk.out_edges = QV_TRY(bound(out_edges));
    in.walk.in_offsets = QV_TRY(bound(in_offsets));
    in.walk.in_neighbors = QV_TRY(bound(in_neighbors));
    in.walk.in_edges = QV_TRY(bound(in_edges));
    const auto words = [&](const std::vector<std::uint32_t>& w) -> types::Result<BoundColumn> {
      if (w.empty()) return work.column(std::nullopt, tensor::DType::U32);
      return bound(w);
    };
    in.walk.out_overlay = QV_TRY(words(out_words));
    in.walk.in_overlay = QV_TRY(words(in_words));
    in.walk.out_overlay_rows = out_overlay_rows;
    in.walk.in_overlay_rows = in_overlay_rows;
    in.sources = QV_TRY(bound(sources));
    in.targets = QV_TRY(bound(targets));
    in.program = QV_TRY(bound(program));
    in.node_count = node_count;
    in.edge_count = edge_count;
    in.layers = layers;
    in.stage_count = stage_count;
    in.walks = walks;
    for (const auto& l : labels) in.labels.push_back(QV_TRY(bound(l)));
    auto set = shaders::metal_pattern_pipelines(device);
    if (!set) return types::fail(tensor::tensor_error(set.error()));
    return validate_metal_nullable_inputs(work, *set, in);
  }
};

tensor::MetalDevice strict_device() {
  mtl::DeviceOptions o;
  o.strict = true;
  return tensor::MetalDevice::over(mtl::Device::create(o));
}

TEST(NullableRelationChecks, PassWhatTheStagesCanTrust) {
  const auto device = strict_device();
  const auto valid = Packet{}.check(device);
  ASSERT_TRUE(valid) << valid.error().message();
  // An empty image with every layer, and a program with one layer.
  Packet empty;
  empty.node_active = empty.node_layers = empty.edge_active = empty.edge_layers = {};
  empty.edge_types = {};
  empty.sources = empty.targets = empty.out_neighbors = empty.out_edges = empty.in_neighbors = empty.in_edges = {};
  empty.out_offsets = empty.in_offsets = {0};
  empty.node_count = empty.edge_count = 0;
  const auto none = empty.check(device);
  ASSERT_TRUE(none) << none.error().message();
  Packet one;
  one.layers = one.program[4] = 1;
  const auto layer = one.check(device);
  ASSERT_TRUE(layer) << layer.error().message();
  // Entries past the last offset are never read.
  Packet slack;
  slack.out_neighbors.push_back(9);
  slack.out_edges.push_back(9);
  const auto spare = slack.check(device);
  ASSERT_TRUE(spare) << spare.error().message();
  // Hops that only walk outward never read the incoming adjacency.
  Packet outward;
  outward.stage(2, 7) = 0;
  outward.walks = 1;
  outward.in_neighbors[0] = 9;
  const auto out = outward.check(device);
  ASSERT_TRUE(out) << out.error().message();
  // Replaced rows are checked as readers resolve them, and the cold entries
  // under them not at all.
  const auto replaced = Packet::replaced().check(device);
  ASSERT_TRUE(replaced) << replaced.error().message();
}

// Each damaged word fails the check that reads it, as corrupt storage,
// and no later check runs.
TEST(NullableRelationChecks, FailTheFirstDamagedWord) {
  const auto device = strict_device();
  const std::vector<std::tuple<std::string, std::function<void(Packet&)>, std::uint64_t>> cases = {
      {"no layer", [](Packet& p) { p.layers = p.program[4] = 0; }, 1},
      {"a layer mask past the last layer", [](Packet& p) { p.layers = p.program[4] = 8; }, 1},
      {"node rows at the null marker", [](Packet& p) { p.node_count = kNullableNullRow; }, 2},
      {"node flags one short", [](Packet& p) { p.node_active.pop_back(); }, 3},
      {"node layers one long", [](Packet& p) { p.node_layers.push_back(0); }, 3},
      {"relationship types one long", [](Packet& p) { p.edge_types.push_back(5); }, 4},
      {"relationship flags one short", [](Packet& p) { p.edge_active.pop_back(); }, 4},
      {"relationship sources one short", [](Packet& p) { p.sources.pop_back(); }, 4},
      {"relationship targets one long", [](Packet& p) { p.targets.push_back(0); }, 4},
      {"outgoing offsets one short", [](Packet& p) { p.out_offsets.pop_back(); }, 5},
      {"incoming offsets one long", [](Packet& p) { p.in_offsets.push_back(3); }, 6},
      {"a node flag of 2", [](Packet& p) { p.node_active[1] = 2; }, 7},
      {"a node flag of 3", [](Packet& p) { p.node_active[2] = 3; }, 7},
      {"a node layer past the last", [](Packet& p) { p.node_layers[0] = 3; }, 8},
      {"a label bitmap one short", [](Packet& p) { p.labels[1].pop_back(); }, 34},
      {"a label flag of 2", [](Packet& p) { p.labels[0][1] = 2; }, 35},
      {"a relationship flag of 2", [](Packet& p) { p.edge_active[0] = 2; }, 9},
      {"a relationship flag of 255", [](Packet& p) { p.edge_active[2] = 255; }, 9},
      {"a relationship layer of 3", [](Packet& p) { p.edge_layers[1] = 3; }, 10},
      {"a relationship layer of 7", [](Packet& p) { p.edge_layers[2] = 7; }, 10},
      {"a source past the nodes", [](Packet& p) { p.sources[0] = 3; }, 11},
      {"a target past the nodes", [](Packet& p) { p.targets[2] = 9; }, 11},
      {"outgoing offsets not from 0", [](Packet& p) { p.out_offsets[0] = 1; }, 12},
      {"outgoing offsets descending", [](Packet& p) { p.out_offsets[2] = 0; }, 12},
      {"an outgoing offset past the entries", [](Packet& p) { p.out_offsets[3] = 4; }, 12},
      {"an outgoing neighbour past the nodes", [](Packet& p) { p.out_neighbors[0] = 3; }, 13},
      {"an outgoing relationship past the relationships", [](Packet& p) { p.out_edges[1] = 3; }, 13},
      {"an outgoing entry to another target", [](Packet& p) { p.out_neighbors[0] = 2; }, 14},
      {"an outgoing entry of another node's relationship", [](Packet& p) { p.out_edges[0] = 1; }, 14},
      {"incoming offsets not from 0", [](Packet& p) { p.in_offsets[0] = 1; }, 15},
      {"an incoming offset past the entries", [](Packet& p) { p.in_offsets[3] = 4; }, 15},
      {"an incoming relationship past the relationships", [](Packet& p) { p.in_edges[0] = 9; }, 16},
      {"an incoming entry from another source", [](Packet& p) { p.in_neighbors[0] = 2; }, 17},
      {"program magic", [](Packet& p) { p.program[0] ^= 1; }, 20},
      {"program shorter than its header", [](Packet& p) { p.program.resize(4); }, 20},
      {"program version", [](Packet& p) { p.program[1] = 2; }, 21},
      {"program stage count", [](Packet& p) { p.program[2] = 3; }, 22},
      {"no stages", [](Packet& p) { p.stage_count = p.program[2] = 0; }, 22},
      {"program word count", [](Packet& p) { p.program[3] -= 1; }, 23},
      {"program layer mask", [](Packet& p) { p.program[4] = 3; }, 24},
      {"descriptor words", [](Packet& p) { p.program[5] = 15; }, 25},
      {"first payload word", [](Packet& p) { p.program[6] -= 1; }, 25},
      {"header's last word", [](Packet& p) { p.program[7] = 1; }, 25},
      {"descriptors past the packet", [](Packet& p) { p.stage_count = p.program[2] = 20; }, 25},
      {"an opcode past the last", [](Packet& p) { p.stage(1, 0) = 5; }, 26},
      {"no node scan first", [](Packet& p) { p.stage(0, 0) = 2; }, 26},
      {"no final projection last", [](Packet& p) { p.stage(3, 0) = 3; }, 26},
      {"a width in other than the last out", [](Packet& p) { p.stage(1, 1) = 4; }, 27},
      {"a width out one too many", [](Packet& p) { p.stage(2, 2) = 8; }, 27},
      {"a final projection that widens", [](Packet& p) { p.stage(3, 2) = 8; }, 27},
      {"a source among the hidden cells", [](Packet& p) { p.stage(1, 3) = 1; }, 28},
      {"a source past the relation", [](Packet& p) { p.stage(1, 3) = 3; }, 28},
      {"an introduced target in another cell", [](Packet& p) { p.stage(1, 4) = 3; }, 28},
      {"a target mode of 2", [](Packet& p) { p.stage(2, 5) = 2; }, 28},
      {"a relationship cell in the relation", [](Packet& p) { p.stage(2, 6) = 4; }, 28},
      {"a scan's word past its widths", [](Packet& p) { p.stage(0, 9) = 1; }, 28},
      {"a bound target past the relation",
       [](Packet& p) {
         p.stage(2, 5) = 1;
         p.stage(2, 2) = 6;
         p.stage(3, 1) = p.stage(3, 2) = 6;
         p.stage(2, 4) = 6;
       },
       28},
      {"a direction of 3", [](Packet& p) { p.stage(1, 7) = 3; }, 29},
      {"a null extension flag of 2", [](Packet& p) { p.stage(1, 8) = 2; }, 29},
      {"a continuation flag of 2", [](Packet& p) { p.stage(2, 10) = 2; }, 29},
      {"a type mode of 2", [](Packet& p) { p.stage(1, 11) = 2; }, 29},
      {"types without the type mode", [](Packet& p) { p.stage(1, 11) = 0; }, 30},
      {"a type count past the packet", [](Packet& p) { p.stage(1, 12) = UINT64_MAX; }, 30},
      {"a different count past the packet", [](Packet& p) { p.stage(2, 13) = 2; }, 30},
      {"a payload out of place", [](Packet& p) { p.stage(2, 14) = Packet::kBase; }, 30},
      {"a descriptor's last word", [](Packet& p) { p.stage(1, 15) = 1; }, 30},
      {"a different cell past the relation", [](Packet& p) { p.program.back() = 5; }, 31},
      {"a different cell among the hidden cells", [](Packet& p) { p.program.back() = 0; }, 31},
      {"checks of less than the hops walk", [](Packet& p) { p.walks = 1; }, 33},
      {"checks of more than the hops walk",
       [](Packet& p) {
         p.stage(2, 7) = 1;
         p.stage(1, 7) = 1;
       },
       33},
      {"a word past the payloads",
       [](Packet& p) {
         p.program.push_back(0);
         p.program[3] += 1;
       },
       32},
  };
  for (const auto& [what, damage, check] : cases) {
    Packet p;
    damage(p);
    const auto checked = p.check(device);
    if (checked) {
      ADD_FAILURE() << what << " passed";
      continue;
    }
    EXPECT_EQ(checked.error().code(), types::ErrorCode::CorruptStorage) << what;
    EXPECT_NE(checked.error().message().find("failed check " + std::to_string(check) + ":"), std::string::npos)
        << what << ": " << checked.error().message();
  }
  // The overlays of replaced rows, one word class at a time.
  using W = std::vector<std::uint32_t>;
  const std::vector<std::tuple<std::string, std::function<void(Packet&)>, std::uint64_t>> overlays = {
      {"outgoing words without replaced rows", [](Packet& p) { p.out_overlay_rows = 0; }, 36},
      {"outgoing replaced rows without words", [](Packet& p) { p.out_words.clear(); }, 36},
      {"an outgoing slot count that is not half the words", [](Packet& p) { ++p.out_words[0]; }, 36},
      {"an outgoing word column of odd length", [](Packet& p) { p.out_words.push_back(0); }, 36},
      {"an incoming root link at the slot count", [](Packet& p) { p.in_words[1] = p.in_words[0]; }, 37},
      {"an incoming root link of 0", [](Packet& p) { p.in_words[1] = 0; }, 37},
      {"an outgoing leaf end past the slot count",
       [](Packet& p) { p.out_words[2 * Packet::leaf(p.out_words, 0) + 1] = p.out_words[0] + 1; }, 12},
      {"an outgoing leaf begin past its end",
       [](Packet& p) {
         W& w = p.out_words;
         w[2 * Packet::leaf(w, 0)] = w[2 * Packet::leaf(w, 0) + 1] + 1;
       },
       12},
      {"an outgoing replaced neighbour past the nodes",
       [](Packet& p) { p.out_words[2 * p.out_words[2 * Packet::leaf(p.out_words, 0)]] = 3; }, 13},
      {"an outgoing replaced entry of another node's relationship",
       [](Packet& p) { p.out_words[2 * p.out_words[2 * Packet::leaf(p.out_words, 0)] + 1] = 1; }, 14},
      {"an incoming replaced relationship past the relationships",
       [](Packet& p) { p.in_words[2 * p.in_words[2 * Packet::leaf(p.in_words, 1)] + 1] = 3; }, 16},
      {"an incoming replaced entry from another source",
       [](Packet& p) { p.in_words[2 * p.in_words[2 * Packet::leaf(p.in_words, 1)]] = 2; }, 17},
  };
  for (const auto& [what, damage, check] : overlays) {
    Packet p = Packet::replaced();
    damage(p);
    const auto checked = p.check(device);
    if (checked) {
      ADD_FAILURE() << what << " passed";
      continue;
    }
    EXPECT_EQ(checked.error().code(), types::ErrorCode::CorruptStorage) << what;
    EXPECT_NE(checked.error().message().find("failed check " + std::to_string(check) + ":"), std::string::npos)
        << what << ": " << checked.error().message();
  }
}

// A path of `n` nodes (0 to 1 to ... to n - 1), over several blocks of
// the row checks.
Packet path(std::uint32_t n) {
  Packet p;
  p.node_count = n;
  p.edge_count = n - 1;
  p.node_active.assign(n, 1);
  p.node_layers.assign(n, 0);
  p.labels = {std::vector<std::uint8_t>(n, 1)};
  p.edge_active.assign(n - 1, 1);
  p.edge_layers.assign(n - 1, 1);
  p.edge_types.assign(n - 1, 5);
  p.sources.resize(n - 1);
  p.targets.resize(n - 1);
  p.out_offsets.resize(n + 1);
  p.in_offsets.resize(n + 1);
  for (std::uint32_t e = 0; e + 1 < n; ++e) p.sources[e] = e, p.targets[e] = e + 1;
  for (std::uint32_t v = 0; v <= n; ++v) {
    p.out_offsets[v] = std::min(v, n - 1);
    p.in_offsets[v] = v == 0 ? 0 : v - 1;
  }
  p.out_neighbors = p.targets;
  p.out_edges.resize(n - 1);
  std::iota(p.out_edges.begin(), p.out_edges.end(), 0u);
  p.in_neighbors = p.sources;
  p.in_edges = p.out_edges;
  return p;
}

// Over several blocks, a damaged row in any block fails, and of two the
// one an ordered pass over the checks meets first names the failure.
TEST(NullableRelationChecks, FailTheFirstDamageAcrossBlocks) {
  const auto device = strict_device();
  constexpr std::uint32_t kNodes = 9000;
  const auto valid = path(kNodes).check(device);
  ASSERT_TRUE(valid) << valid.error().message();
  const std::vector<std::tuple<std::string, std::function<void(Packet&)>, std::uint64_t>> cases = {
      {"a node flag in the last block", [](Packet& p) { p.node_active[kNodes - 1] = 2; }, 7},
      {"a relationship layer in the second block", [](Packet& p) { p.edge_layers[5000] = 3; }, 10},
      {"an outgoing entry in the third block", [](Packet& p) { p.out_neighbors[8500] = 3; }, 14},
      {"incoming offsets descending in the second block", [](Packet& p) { p.in_offsets[4097] = 0; }, 15},
      {"a label flag in the last block", [](Packet& p) { p.labels[0][8999] = 7; }, 35},
      {"a node flag after an earlier block's outgoing entry",
       [](Packet& p) {
         p.out_neighbors[0] = 5;
         p.node_active[8000] = 2;
       },
       7},
      {"a node layer before a later node flag",
       [](Packet& p) {
         p.node_layers[4096] = 3;
         p.node_active[8191] = 2;
       },
       8},
  };
  for (const auto& [what, damage, check] : cases) {
    Packet p = path(kNodes);
    damage(p);
    const auto checked = p.check(device);
    if (checked) {
      ADD_FAILURE() << what << " passed";
      continue;
    }
    EXPECT_EQ(checked.error().code(), types::ErrorCode::CorruptStorage) << what;
    EXPECT_NE(checked.error().message().find("failed check " + std::to_string(check) + ":"), std::string::npos)
        << what << ": " << checked.error().message();
  }
}

// The adjacency checks of one direction as a reader resolving each row
// alone through the trie sees them (a link of 0 or out of range: the cold
// row): the first failing condition in row order, or 0.
std::uint64_t adjacency_check_of(const Packet& p, bool outgoing) {
  const auto& offsets = outgoing ? p.out_offsets : p.in_offsets;
  const auto& neighbors = outgoing ? p.out_neighbors : p.in_neighbors;
  const auto& edges = outgoing ? p.out_edges : p.in_edges;
  const auto& words = outgoing ? p.out_words : p.in_words;
  const auto& near = outgoing ? p.sources : p.targets;
  const auto& far = outgoing ? p.targets : p.sources;
  const std::uint64_t first = outgoing ? 12 : 15, rows = outgoing ? p.out_overlay_rows : p.in_overlay_rows;
  const std::uint64_t slots = words.size() < 2 ? 0 : std::min<std::uint64_t>(words[0], words.size() / 2);
  const std::uint64_t entries = std::min(neighbors.size(), edges.size());
  const auto leaf = [&](std::uint64_t n) -> std::uint32_t {
    if (rows == 0 || slots == 0) return 0;
    std::uint32_t link = words[1];
    for (int bit = 31; bit >= 0 && link != 0; --bit) {
      if (link >= slots) return 0;
      link = words[2ull * link + ((n >> bit) & 1)];
    }
    return link < slots ? link : 0;
  };
  if (offsets[0] != 0) return first;
  for (std::uint64_t n = 0; n < p.node_count; ++n) {
    if (offsets[n + 1] < offsets[n] || offsets[n + 1] > entries) return first;
    const std::uint32_t l = leaf(n);
    const std::uint64_t b = l ? words[2ull * l] : offsets[n], e = l ? words[2ull * l + 1] : offsets[n + 1];
    if (e < b || e > (l ? slots : entries)) return first;
    for (std::uint64_t k = b; k < e; ++k) {
      const std::uint64_t v = l ? words[2 * k] : neighbors[k], r = l ? words[2 * k + 1] : edges[k];
      if (v >= p.node_count || r >= p.edge_count) return first + 1;
      if (near[r] != n || far[r] != v) return first + 2;
    }
  }
  return 0;
}

// A path over three blocks of the row checks with rows of both directions
// replaced by their true lists over damaged cold entries: rows at the
// blocks' edges, the first and last rows and every 37th. The checks take a
// block's replaced rows from one walk of the trie; whatever is written
// over a word of it (a link cut, out of range, sent to another subtree, a
// leaf's bounds or entries), the verdict is that of resolving every row
// alone, as the readers resolve them.
TEST(NullableRelationChecks, ReplacedRowsOverBlocksAreCheckedAsEachRowResolves) {
  const auto device = strict_device();
  constexpr std::uint32_t kNodes = 9000;
  Packet base = path(kNodes);
  std::vector<std::uint32_t> chosen{0, 1, 4095, 4096, 4097, 8191, 8192, 8998, 8999};
  for (std::uint32_t r = 37; r < kNodes; r += 37) chosen.push_back(r);
  std::sort(chosen.begin(), chosen.end());
  chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
  for (const bool outgoing : {true, false}) {
    auto& offsets = outgoing ? base.out_offsets : base.in_offsets;
    auto& neighbors = outgoing ? base.out_neighbors : base.in_neighbors;
    std::vector<graph::AdjacencyRowDeviceDelta> rows;
    for (const std::uint32_t r : chosen) {
      if (offsets[r] == offsets[r + 1]) continue;  // the path's ends have no row to replace
      const std::uint32_t k = offsets[r];
      rows.push_back({{neighbors[k]}, {outgoing ? base.out_edges[k] : base.in_edges[k]}, r});
      neighbors[k] = (neighbors[k] + 2) % kNodes;
    }
    base.replace(outgoing, rows);
    ASSERT_EQ(outgoing ? base.out_overlay_rows : base.in_overlay_rows, rows.size());
  }
  const auto verdict = [&](const Packet& p) -> std::uint64_t {
    const auto checked = p.check(device);
    if (checked) return 0;
    EXPECT_EQ(checked.error().code(), types::ErrorCode::CorruptStorage);
    const std::string& m = checked.error().message();
    const std::string at = "failed check ";
    const auto from = m.find(at);
    return from == std::string::npos ? ~0ull : std::stoull(m.substr(from + at.size()));
  };
  const auto expected = [](const Packet& p) {
    const std::uint64_t out = adjacency_check_of(p, true);
    return out != 0 ? out : adjacency_check_of(p, false);
  };
  ASSERT_EQ(expected(base), 0u);
  ASSERT_EQ(verdict(base), 0u);
  // The word on the way to `row` below trie level `bit` (31 the root's).
  const auto link_word = [](const std::vector<std::uint32_t>& w, std::uint32_t row, int bit) {
    std::uint32_t link = w[1];
    for (int b = 31; b > bit; --b) link = w[2ull * link + ((row >> b) & 1)];
    return 2ull * link + ((row >> bit) & 1);
  };
  struct Case {
    std::string what;
    bool outgoing;
    std::function<void(std::vector<std::uint32_t>&)> damage;
    std::uint64_t check;
  };
  using W = std::vector<std::uint32_t>;
  const std::vector<Case> cases = {
      {"a link high above every replaced row cut", true, [&](W& w) { w[link_word(w, 4096, 20)] = 0; }, 14},
      {"a link out of range over the second block's first rows", false, [&](W& w) { w[link_word(w, 4096, 5)] = w[0]; },
       17},
      {"the last row's leaf link out of range", false, [&](W& w) { w[link_word(w, 8999, 0)] = w[0]; }, 17},
      {"the last row of the first block sent to the next row's leaf", true,
       [&](W& w) { w[link_word(w, 4095, 0)] = w[link_word(w, 4096, 0)]; }, 14},
      {"a subtree of the third block sent to the first block's", true,
       [&](W& w) { w[link_word(w, 8192, 12)] = w[link_word(w, 0, 12)]; }, 14},
      {"a leaf's end past the slots", false, [&](W& w) { w[2ull * w[link_word(w, 4097, 0)] + 1] = w[0] + 1; }, 15},
      {"a replaced entry past the nodes", true, [&](W& w) { w[2ull * w[2ull * w[link_word(w, 8191, 0)]]] = kNodes; },
       13},
  };
  for (const Case& c : cases) {
    Packet p = base;
    c.damage(c.outgoing ? p.out_words : p.in_words);
    EXPECT_EQ(expected(p), c.check) << c.what;
    EXPECT_EQ(verdict(p), c.check) << c.what;
  }
  // Any value over any word past the header, against each row resolved
  // alone.
  std::mt19937_64 rng(93);
  for (int i = 0; i < 300; ++i) {
    Packet p = base;
    const bool outgoing = i % 2 == 0;
    W& w = outgoing ? p.out_words : p.in_words;
    const std::size_t at = 2 + rng() % (w.size() - 2);
    const std::uint32_t values[] = {0,
                                    w[0] - 1,
                                    w[0],
                                    static_cast<std::uint32_t>(rng() % w[0]),
                                    w[2 + rng() % (w.size() - 2)],
                                    static_cast<std::uint32_t>(rng())};
    w[at] = values[rng() % std::size(values)];
    EXPECT_EQ(verdict(p), expected(p)) << "word " << at << " of " << (outgoing ? "outgoing" : "incoming") << " set to "
                                       << w[at];
  }
}

// One optional hop out, over all layers, of the image's generation.
ResidentNullableRelationRequest optional_hop(const GpuResident& image, const types::ProjectId& project) {
  using Mode = execution::ResidentNullableRelationMatchMode;
  namespace nr = execution::nr;
  execution::ResidentNullableRelationProgram p;
  p.layers = 7;
  p.stages.push_back(nr::NodeScan{Mode::Mandatory, 0, {}});
  nr::Expand e;
  e.mode = Mode::Optional;
  e.uniqueness_group = 1;
  e.source = 0;
  e.relationship = 1;
  e.target = {execution::ResidentNullableRelationTarget::Kind::Introduce, 2};
  e.direction = execution::ResidentDirection::Outgoing;
  p.stages.push_back(e);
  nr::FinalProject fp;
  Src r;
  r.slot = 1;
  r.stored_kind = Kind::Relationship;
  fp.bindings.push_back({"r", r});
  p.stages.push_back(fp);
  auto capacities = execution::ResidentNullableRelationCapacities::derive(
      p, image.node_count, image.edge_count, image.active_node_count, image.active_edge_count, 100);
  EXPECT_TRUE(capacities) << capacities.error().message();
  execution::ResidentNullableRelationGeneration generation{
      project, image.bookmark, image.graph_revision, image.layout_version, {}};
  auto request =
      ResidentNullableRelationRequest::build_with_predicates(generation, {1, 1}, std::move(p), {}, *capacities, 1);
  EXPECT_TRUE(request) << request.error().message();
  return std::move(*request);
}

// Writes `value` over the first byte of one of the image's u8 columns, as
// damage in device memory would.
void damage_u8(MetalBackend& metal, const OptTensor& column, std::uint8_t value) {
  DeviceWork work(metal.device());
  const auto bound = work.column(column, tensor::DType::U8);
  ASSERT_TRUE(bound && bound->count >= 1);
  const_cast<std::uint8_t*>(bound->data<std::uint8_t>())[0] = value;
}

// The next generation through a committed delta that changes no row: a
// clone of the image sharing every column.
std::shared_ptr<const GpuResident> next_generation(MetalBackend& metal, const GpuResident& image,
                                                   const types::ProjectId& project) {
  execution::ResidentProjectDelta delta;
  delta.project = project;
  delta.bookmark = types::Bookmark{image.bookmark.term, image.bookmark.index + 1};
  delta.graph_revision = image.graph_revision + 1;
  delta.node_count = image.node_count;
  delta.edge_count = image.edge_count;
  const auto applied = metal.apply_project_delta(delta);
  EXPECT_TRUE(applied) << applied.error().message();
  return current_device_image(metal, project);
}

// A damaged image fails the whole run before any stage, never answering
// with the damaged rows hidden; the failure is the generation's, so a
// second run fails alike without proving again, and the next generation
// (sharing the damaged column) is proved again and fails.
TEST(NullableRelationChecks, FailARunOverADamagedImage) {
  const std::vector<std::pair<std::string, std::uint8_t>> cases = {{"a relationship flag of 2", 2},
                                                                   {"a relationship layer of 3", 3}};
  for (const auto& [what, value] : cases) {
    SCOPED_TRACE(what);
    const auto g = make_snapshot({{1, {}, {}, 1}, {2, {}, {}, 1}}, {{1, 0, 1, 1, 1}});
    const auto project = execution::testing::project(1);
    auto metal = *MetalBackend::with_governor(0, governor());
    ASSERT_TRUE(metal->admit_project(image_of(g, project, types::Bookmark{1, 1})));
    const auto image = current_device_image(*metal, project);
    ASSERT_TRUE(image);
    damage_u8(*metal, value == 2 ? image->edge_active : image->edge_layers, value);
    const auto request = optional_hop(*image, project);
    const types::CancellationToken cancel;
    const std::string expected = value == 2 ? "failed check 9:" : "failed check 10:";
    const auto damaged = metal->execute_nullable_relation(request, cancel);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().code(), types::ErrorCode::CorruptStorage) << damaged.error().message();
    EXPECT_NE(damaged.error().message().find(expected), std::string::npos) << damaged.error().message();
    const auto again = metal->execute_nullable_relation(request, cancel);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), damaged.error());
    EXPECT_EQ(image->nullable_checks.proofs(), 1u);
    const auto next = next_generation(*metal, *image, project);
    ASSERT_TRUE(next && next != image);
    EXPECT_EQ(next->nullable_checks.proofs(), 0u);
    const auto shared = metal->execute_nullable_relation(optional_hop(*next, project), cancel);
    ASSERT_FALSE(shared);
    EXPECT_NE(shared.error().message().find(expected), std::string::npos) << shared.error().message();
    EXPECT_EQ(next->nullable_checks.proofs(), 1u);
  }
}

// A request compiled against an earlier generation declines to the host
// rather than reading the new image's rows.
TEST(NullableRelationChecks, RequestForAnEarlierGenerationDeclines) {
  const auto g = make_snapshot({{1, {}, {}, 1}, {2, {}, {}, 1}}, {{1, 0, 1, 1, 1}});
  const auto project = execution::testing::project(1);
  auto metal = *MetalBackend::with_governor(0, governor());
  ASSERT_TRUE(metal->admit_project(image_of(g, project, types::Bookmark{1, 1})));
  const auto image = current_device_image(*metal, project);
  ASSERT_TRUE(image);
  const auto request = optional_hop(*image, project);
  const types::CancellationToken cancel;
  ASSERT_TRUE(metal->execute_nullable_relation(request, cancel));
  ASSERT_TRUE(next_generation(*metal, *image, project));
  const auto stale = metal->execute_nullable_relation(request, cancel);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code(), types::ErrorCode::GpuAdmissionFailure);
  EXPECT_EQ(stale.error().message(), "Metal nullable relation targets a different immutable resident generation");
}

// A generation is proved by its first run only: later and concurrent runs
// over it answer alike without proving again. The next generation is
// proved again.
TEST(NullableRelationChecks, ProveEachGenerationOnce) {
  const auto g = make_snapshot({{1, {}, {}, 1}, {2, {}, {}, 1}, {3, {}, {}, 1}}, {{1, 0, 1, 1, 1}, {2, 1, 2, 1, 1}});
  const auto project = execution::testing::project(1);
  auto metal = *MetalBackend::with_governor(0, governor());
  ASSERT_TRUE(metal->admit_project(image_of(g, project, types::Bookmark{1, 1})));
  const auto image = current_device_image(*metal, project);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->nullable_checks.proofs(), 0u);
  const auto request = optional_hop(*image, project);
  const types::CancellationToken cancel;
  const auto first = metal->execute_nullable_relation(request, cancel);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(image->nullable_checks.proofs(), 1u);
  std::vector<std::thread> runs;
  std::vector<std::optional<types::Result<execution::ResidentNullableRelationResult>>> answers(4);
  for (std::size_t t = 0; t < answers.size(); ++t)
    runs.emplace_back([&, t] { answers[t] = metal->execute_nullable_relation(request, cancel); });
  for (auto& t : runs) t.join();
  for (const auto& a : answers) {
    ASSERT_TRUE(a && *a) << (*a).error().message();
    ASSERT_EQ((**a).columns.size(), first->columns.size());
    EXPECT_EQ((**a).columns[0].rows, first->columns[0].rows);
  }
  EXPECT_EQ(image->nullable_checks.proofs(), 1u);
  const auto next = next_generation(*metal, *image, project);
  ASSERT_TRUE(next && next != image);
  const auto later = metal->execute_nullable_relation(optional_hop(*next, project), cancel);
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(later->columns[0].rows, first->columns[0].rows);
  EXPECT_EQ(next->nullable_checks.proofs(), 1u);
  EXPECT_EQ(image->nullable_checks.proofs(), 1u);
  // Each generation proves its node part once too, with the rest.
  EXPECT_EQ(image->node_checks.proofs(), 1u);
  EXPECT_EQ(next->node_checks.proofs(), 1u);
}

// What a generation keeps of a proof: success and damage found, never a
// failure that says nothing of the columns; a copy starts unproved.
TEST(NullableRelationChecks, KeepOnlyTheColumnsVerdict) {
  const auto corrupt = types::make_error(types::ErrorCode::CorruptStorage, "damaged");
  const auto internal = types::make_error(types::ErrorCode::Internal, "device lost");
  const std::vector<std::tuple<std::string, std::optional<types::Error>, std::uint64_t>> cases = {
      {"a proof that passed", std::nullopt, 1},
      {"a proof that found damage", corrupt, 1},
      {"a proof the device could not finish", internal, 2},
  };
  for (const auto& [what, outcome, proofs] : cases) {
    SCOPED_TRACE(what);
    GenerationProof proof;
    const auto first = proof.once([&]() -> types::Result<void> {
      if (outcome) return types::fail(*outcome);
      return {};
    });
    const auto second = proof.once([]() -> types::Result<void> { return {}; });
    EXPECT_EQ(proof.proofs(), proofs);
    EXPECT_EQ(first.has_value(), !outcome.has_value());
    if (outcome && outcome->code() == types::ErrorCode::CorruptStorage) {
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error(), *outcome);
    } else {
      EXPECT_TRUE(second);
    }
    const GenerationProof copy = proof;
    EXPECT_EQ(copy.proofs(), 0u);
    GenerationProof assigned;
    (void)assigned.once([]() -> types::Result<void> { return {}; });
    assigned = proof;
    EXPECT_EQ(assigned.proofs(), 0u);
  }
}

}  // namespace nullable_checks_test
}  // namespace qv::gpu::nullable_relation_test

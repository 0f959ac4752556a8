// The nullable-relation family's reading of a backend answer: each typed
// payload cell as the value it stands for, or the corrupt answer it is, and
// the run's refusal of a request that no longer names the statement's graph.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "cypher/exec/path_fixture.h"
#include "cypher/planned_statement.h"
#include "cypher/resident/nullable_relation_plan.h"
#include "cypher/view/graph_read_view.h"
#include "execution/cpu/cpu_backend.h"
#include "graph/index/catalog.h"
#include "graph/temporal/store.h"

namespace qv::cypher::resident::nullable_output_value_test {
namespace {

namespace x = execution;
using Column = x::ResidentNullableRelationOutputColumn;
using Variant = x::ResidentNullableRelationOutputSource::Variant;
using execution::ResultValue;
using types::ErrorCode;

Column column_of(Variant v, std::uint32_t maximum_bytes = 0) {
  Column c;
  c.source_descriptor.variant = v;
  c.source_descriptor.maximum_bytes = maximum_bytes;
  if (v == Variant::RelationshipType)
    c.source_descriptor.stored_kind = x::ResidentNullableRelationBindingKind::Relationship;
  c.rows = {0};
  c.row_count = 1;
  return c;
}

Column text_column(Variant v, std::uint32_t maximum_bytes, std::vector<std::uint32_t> offsets, std::string bytes,
                   std::vector<std::uint8_t> validity = {1}) {
  Column c = column_of(v, maximum_bytes);
  c.offsets = std::move(offsets);
  c.bytes.assign(bytes.begin(), bytes.end());
  c.validity = std::move(validity);
  return c;
}

struct Case {
  const char* what;
  Column column;
  std::uint32_t source_row;
  // An error message, or the value when empty.
  std::string message;
  ResultValue value = ResultValue();
};

ResultValue integer(std::int64_t v) { return ResultValue(types::ScalarValue::integer(v)); }
ResultValue text(std::string_view v) { return ResultValue(types::ScalarValue::string(v)); }

Column with(Column c, const std::function<void(Column&)>& f) {
  f(c);
  return c;
}

TEST(NullableOutputValue, PayloadCellsDecodeOrFailAsCorrupt) {
  const graph::GraphStore store = exec::path_fixture_store();
  const GraphReadView view(store);
  constexpr std::uint32_t kNull = x::kNullableNullRow;
  const Column ints = column_of(Variant::IntegerProperty);
  const Column floats = column_of(Variant::FloatProperty);
  const Column types_ = column_of(Variant::RelationshipType);
  const Column labels = column_of(Variant::EntityLabelPredicate);
  const std::string twenty(20, '9');
  const std::vector<Case> cases{
      // integers
      {"integer", with(ints, [](Column& c) { c.integers = {7}, c.validity = {1}; }), 0, "", integer(7)},
      {"converted integer",
       with(column_of(Variant::StringPropertyToInteger), [](Column& c) { c.integers = {-3}, c.validity = {1}; }), 0, "",
       integer(-3)},
      {"null integer", with(ints, [](Column& c) { c.integers = {0}, c.validity = {0}; }), 0, ""},
      {"integer without a value", with(ints, [](Column& c) { c.validity = {1}; }), 0,
       "integer payload omitted a projected row"},
      {"integer without validity", with(ints, [](Column& c) { c.integers = {7}; }), 0,
       "scalar validity omitted a projected row"},
      {"validity past a flag", with(ints, [](Column& c) { c.integers = {7}, c.validity = {2}; }), 0,
       "scalar validity must be zero or one"},
      {"null integer holding a value", with(ints, [](Column& c) { c.integers = {3}, c.validity = {0}; }), 0,
       "null integer payload is not canonical zero"},
      // floats
      {"float", with(floats, [](Column& c) { c.floats = {1.5}, c.validity = {1}; }), 0, "",
       ResultValue(types::ScalarValue::float_(1.5))},
      {"null float", with(floats, [](Column& c) { c.floats = {0.0}, c.validity = {0}; }), 0, ""},
      {"float without a value", with(floats, [](Column& c) { c.validity = {1}; }), 0,
       "float payload omitted a projected row"},
      {"null float of negative zero", with(floats, [](Column& c) { c.floats = {-0.0}, c.validity = {0}; }), 0,
       "null float payload is not canonical zero"},
      {"infinite float",
       with(column_of(Variant::IntegerPropertyToFloat),
            [](Column& c) { c.floats = {std::numeric_limits<double>::infinity()}, c.validity = {1}; }),
       0, "float payload is not finite"},
      {"NaN float", with(floats, [](Column& c) { c.floats = {std::nan("")}, c.validity = {1}; }), 0,
       "float payload is not finite"},
      // text of a declared width
      {"text at its width", text_column(Variant::StringProperty, 3, {0, 3}, "abc"), 0, "", text("abc")},
      {"text past its width", text_column(Variant::StringProperty, 3, {0, 4}, "abcd"), 0,
       "string payload exceeds its declared width"},
      {"text without offsets", text_column(Variant::StringProperty, 3, {}, ""), 0,
       "string offsets omitted a projected row"},
      {"text without its end", text_column(Variant::StringProperty, 3, {0}, ""), 0,
       "string offsets omitted a terminal boundary"},
      {"text ending before it starts", text_column(Variant::StringProperty, 3, {2, 1}, "ab"), 0,
       "string offsets are not monotonic"},
      {"null text owning bytes", text_column(Variant::StringProperty, 3, {0, 1}, "a", {0}), 0,
       "null string payload owns a non-empty byte range"},
      {"null text", text_column(Variant::StringProperty, 3, {0, 0}, "", {0}), 0, ""},
      {"text past the arena", text_column(Variant::StringProperty, 3, {0, 3}, "ab"), 0,
       "string offsets exceed the payload arena"},
      {"text of bad UTF-8", text_column(Variant::StringProperty, 3, {0, 1}, "\xff"), 0,
       "string payload is not valid UTF-8"},
      {"text without validity", text_column(Variant::StringProperty, 3, {0, 1}, "a", {}), 0,
       "scalar validity omitted a projected row"},
      // an integer's text, at most 20 bytes
      {"integer text of 20 bytes", text_column(Variant::IntegerPropertyToString, 0, {0, 20}, twenty), 0, "",
       text(twenty)},
      {"integer text of 21 bytes", text_column(Variant::IntegerPropertyToString, 0, {0, 21}, twenty + "9"), 0,
       "integer-to-string payload exceeds its width bound"},
      {"integer text without offsets", text_column(Variant::IntegerPropertyToString, 0, {}, ""), 0,
       "integer-to-string offsets omitted a projected row"},
      {"integer text without its end", text_column(Variant::IntegerPropertyToString, 0, {0}, ""), 0,
       "integer-to-string offsets omitted a terminal boundary"},
      {"integer text ending before it starts", text_column(Variant::IntegerPropertyToString, 0, {2, 1}, "12"), 0,
       "integer-to-string offsets are not monotonic"},
      {"null integer text owning bytes", text_column(Variant::IntegerPropertyToString, 0, {0, 1}, "1", {0}), 0,
       "null integer-to-string payload owns a non-empty byte range"},
      {"integer text past the arena", text_column(Variant::IntegerPropertyToString, 0, {0, 2}, "1"), 0,
       "integer-to-string offsets exceed the payload arena"},
      {"integer text of bad UTF-8", text_column(Variant::IntegerPropertyToString, 0, {0, 1}, "\xc3"), 0,
       "integer-to-string payload is not valid UTF-8"},
      // relationship types, read against the statement's graph: dense row
      // 0 is relationship 100, of type T1
      {"relationship type", with(types_, [](Column& c) { c.tokens = {1}; }), 0, "", text("T1")},
      {"null relationship type", with(types_, [](Column& c) { c.tokens = {0}; }), kNull, ""},
      {"relationship type without a token", types_, 0, "relationship-type payload omitted a projected row"},
      {"null relationship with a type", with(types_, [](Column& c) { c.tokens = {5}; }), kNull,
       "null relationship-type payload is not canonical zero"},
      {"type of an absent relationship", with(types_, [](Column& c) { c.tokens = {1}; }), 999,
       "relationship-type source row is absent from the canonical graph"},
      {"type of another relationship", with(types_, [](Column& c) { c.tokens = {2}; }), 0,
       "relationship-type payload disagrees with its canonical source edge"},
      // label tests
      {"label test", with(labels, [](Column& c) { c.booleans = {1}, c.validity = {1}; }), 0, "",
       ResultValue(types::ScalarValue::boolean(true))},
      {"null label test", with(labels, [](Column& c) { c.booleans = {0}, c.validity = {0}; }), kNull, ""},
      {"label test without a byte", with(labels, [](Column& c) { c.validity = {1}; }), 0,
       "entity-label Boolean payload omitted a projected row"},
      {"label test past a flag", with(labels, [](Column& c) { c.booleans = {2}, c.validity = {1}; }), 0,
       "entity-label Boolean payload is not canonical"},
      {"null label test holding true", with(labels, [](Column& c) { c.booleans = {1}, c.validity = {0}; }), kNull,
       "null entity-label payload is not canonical zero"},
      // no payload
      {"null property", column_of(Variant::NullProperty), 0, ""},
      {"null entity", column_of(Variant::Entity), kNull, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = resident_nullable_output_value(c.column, 0, c.source_row, view);
    if (c.message.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(*got == c.value);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code(), ErrorCode::CorruptStorage);
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
}

TEST(NullableOutputValue, SourceRowsMustBeLiveAndVisible) {
  const graph::GraphStore store = exec::path_fixture_store();
  const GraphReadView view(store);
  using BK = x::ResidentNullableRelationBindingKind;
  const struct {
    std::uint32_t row;
    BK kind;
    LayerMask visible;
    const char* message;  // none: accepted
  } cases[] = {
      {x::kNullableNullRow, BK::Node, LayerMask::authority(), nullptr},
      {0, BK::Node, LayerMask::authority(), nullptr},
      {0, BK::Relationship, LayerMask::authority(), nullptr},
      {99, BK::Node, LayerMask::authority(), "resident nullable result selected a missing canonical node"},
      {99, BK::Relationship, LayerMask::authority(),
       "resident nullable result selected a missing canonical relationship"},
      {0, BK::Node, LayerMask{}, "resident nullable result selected a node outside visible layers"},
      {0, BK::Relationship, LayerMask{}, "resident nullable result selected a relationship outside visible layers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message ? c.message : "accepted");
    const auto got = check_resident_nullable_source_row(c.row, c.kind, c.visible, view);
    if (!c.message) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code(), ErrorCode::CorruptStorage);
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
}

// A CPU image that may misreport its snapshot or its kind; it stands for
// its own pinned view, so that its lies hold for the run.
class LyingBackend final : public x::CpuBackend {
 public:
  struct Lies {
    bool no_bookmark = false;
    bool other_revision = false;
    bool other_kind = false;
  };
  LyingBackend() : CpuBackend(x::DeviceMemoryGovernor(1ULL << 30, 0)) {}
  Lies lies;
  x::BackendKind kind() const override { return lies.other_kind ? x::BackendKind::Cuda : CpuBackend::kind(); }
  std::optional<types::Bookmark> resident_bookmark(const types::ProjectId& p) const override {
    if (lies.no_bookmark) return std::nullopt;
    return CpuBackend::resident_bookmark(p);
  }
  std::optional<std::uint64_t> resident_graph_revision(const types::ProjectId& p) const override {
    const auto r = CpuBackend::resident_graph_revision(p);
    return r && lies.other_revision ? std::optional(*r + 1) : r;
  }
};

// The fixture graph admitted to a backend that may lie about it, and the
// statement's inputs over both.
class NullableRelationPinned : public ::testing::Test {
 protected:
  void SetUp() override {
    auto image = x::ResidentProjectImage::build(types::ProjectId{}, types::Bookmark{0, store.revision()}, store,
                                                temporal, graph::IndexCatalog{});
    ASSERT_TRUE(image) << image.error().message();
    ASSERT_TRUE(backend.admit_project(std::move(*image)));
    reference = backend.reference_image(types::ProjectId{});
    ASSERT_TRUE(reference);
    in.execution = &context;
    in.graph = &store;
    in.names = &store.catalog();
    in.parameters = &parameters;
    in.expected_bookmark = {0, store.revision()};
    in.backend = &backend;
  }

  graph::GraphStore store = exec::path_fixture_store();
  graph::TemporalStore temporal;
  LyingBackend backend;
  std::shared_ptr<const x::ResidentReference> reference;
  types::ExecutionContext context;
  Parameters parameters;
  ResidentInputs in;
};

// A compiled request whose generation no longer names the statement's
// graph and catalog is refused before the backend runs it, field by field;
// so is a pinned backend that does not hold the snapshot, or whose answers
// no completion kind validates.
TEST_F(NullableRelationPinned, StaleRequestsAndBackendsAreRefused) {
  auto plan = test_support::planned("MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) RETURN a, r.p1, b.p1");
  ASSERT_TRUE(plan);
  auto compiled = compile_nullable_relation_plan(*plan, in, *reference);
  ASSERT_TRUE(compiled) << compiled.error().message();
  ASSERT_TRUE(*compiled);
  // As compiled, the request runs.
  const auto ran = execute_resident_nullable_relation_plan(*plan, **compiled, backend, in, nullptr);
  ASSERT_TRUE(ran) << ran.error().message();
  ASSERT_TRUE(*ran);

  const struct {
    const char* what;
    LyingBackend::Lies lies;
    const char* message;
  } refusals[] = {
      {"no resident bookmark",
       {.no_bookmark = true},
       "resident nullable backend does not own the requested canonical snapshot"},
      {"another graph revision",
       {.other_revision = true},
       "resident nullable backend does not own the requested canonical snapshot"},
      {"a kind without completions",
       {.other_kind = true},
       "selected backend has no validated nullable-relation completion kind"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.what);
    backend.lies = c.lies;
    const auto got = execute_resident_nullable_relation_plan(*plan, **compiled, backend, in, nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), ErrorCode::GpuAdmissionFailure);
    EXPECT_EQ(got.error().message(), c.message);
  }
  backend.lies = {};

  // The answer's four rows fit a budget of four; under three they break
  // the request's boundary, which the compile had sized for more.
  for (const auto& [budget, fits] : {std::pair<std::uint64_t, bool>{4, true}, {3, false}}) {
    SCOPED_TRACE(budget);
    ResidentInputs bounded = in;
    bounded.row_budget = budget;
    const auto got = execute_resident_nullable_relation_plan(*plan, **compiled, backend, bounded, nullptr);
    if (fits) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(*got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code(), ErrorCode::CorruptStorage);
      EXPECT_EQ(got.error().message(), "validated resident nullable result violates its output row or column boundary");
    }
  }

  using Generation = x::ResidentNullableRelationGeneration;
  const struct {
    const char* what;
    std::function<void(Generation&)> stale;
  } cases[] = {
      {"catalog digest", [](Generation& g) { g.catalog_generation[0] ^= 1; }},
      {"project", [](Generation& g) { g.project.uuid = types::Uuid(std::array<std::uint8_t, 16>{1}); }},
      {"bookmark term", [](Generation& g) { ++g.bookmark.term; }},
      {"bookmark index", [](Generation& g) { ++g.bookmark.index; }},
      {"graph revision", [](Generation& g) { ++g.graph_revision; }},
      {"layout version", [](Generation& g) { ++g.layout_version; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto stale = **compiled;
    c.stale(stale.request.generation);
    const auto got = execute_resident_nullable_relation_plan(*plan, stale, backend, in, nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), ErrorCode::GpuAdmissionFailure);
    EXPECT_EQ(got.error().message(),
              "resident nullable relation does not match the canonical graph/catalog generation");
  }
}

// Compile failures a statement can reach, with the texts and codes callers
// tell apart: an admission failure leaves the statement to the host, an
// internal one is a broken plan.
TEST_F(NullableRelationPinned, CompileFailuresCarryTheirTexts) {
  // Each hop takes a relationship and a node slot: 127 hops fit the 256
  // slots beside the scanned node, 128 do not. Both leave the statement to
  // the host.
  const auto chain = [](int hops) {
    std::string q = "MATCH (a) OPTIONAL MATCH (a)";
    for (int i = 0; i < hops; ++i) q += "-->()";
    return q + " RETURN a";
  };
  // The planner numbers a later clause's MATCH higher; a plan whose later
  // MATCH has a lower number is broken.
  const auto reopened = [](PhysicalPlan& plan) {
    auto& first = *plan.operators.front().get<op::Match>();
    first.scope += 5;
  };
  const struct {
    const char* what;
    std::string query;
    std::function<void(PhysicalPlan&)> edit;
    std::optional<ErrorCode> code;  // none: compiles
    const char* message;
  } cases[] = {
      {"3 hops", chain(3), nullptr, std::nullopt, ""},
      // Its slots fit; the request's row accounting does not.
      {"127 hops", chain(127), nullptr, ErrorCode::ResultBudgetExceeded,
       "resident nullable relation capacity or scratch accounting overflow"},
      {"128 hops", chain(128), nullptr, ErrorCode::GpuAdmissionFailure,
       "resident nullable relation compiler exhausted binding slots"},
      {"groups in order", "MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) RETURN a, b", nullptr, std::nullopt, ""},
      {"a reopened group", "MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) RETURN a, b", reopened, ErrorCode::Internal,
       "resident nullable compiler observed a reopened MATCH group"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto plan = test_support::planned(c.query);
    ASSERT_TRUE(plan);
    if (c.edit) c.edit(*plan);
    const auto got = compile_nullable_relation_plan(*plan, in, *reference);
    if (!c.code) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(*got);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), *c.code);
    EXPECT_EQ(got.error().message(), c.message);
  }
}

}  // namespace
}  // namespace qv::cypher::resident::nullable_output_value_test

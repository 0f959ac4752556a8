#include "execution/backend/resident_variable_path.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "types/blake3_hash.h"

namespace qv::execution::resident_variable_path_test {
namespace {

using types::ErrorCode;
using K = ResidentObligationKind;
using S = ResidentObligationScope::Kind;

ResidentExecutionObligation ob(std::uint64_t id, K kind, S scope, std::uint16_t index = 0) {
  return {id, kind, ResidentObligationScope::of(scope, index)};
}

types::SharedText text(std::string_view s) { return types::SharedText::copy_of(s); }

// One mandatory outgoing segment *1..3 over explicit start rows.
ResidentVariablePathRequest base_request() {
  ResidentVariablePathRequest r;
  std::array<std::uint8_t, 16> bytes{};
  for (std::uint8_t i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
  r.project = types::ProjectId{types::Uuid(bytes)};
  r.expected_bookmark = {2, 9};
  r.expected_graph_revision = 4;
  r.expected_layout_version = 1;
  r.expected_node_slots = 10;
  r.expected_edge_slots = 12;
  r.layers = 3;
  r.input = ResidentVariablePathRows{{1, 4}};
  r.execution = {7, 8};
  ResidentVariablePathSegment s;
  s.relationship_types = {types::RelationshipTypeId{2}};
  s.minimum_hops = 1;
  s.maximum_hops = 3;
  s.obligation = ob(0x100, K::PatternTraversal, S::PatternLeaf, 0);
  r.segments.push_back(s);
  r.final_obligation = ob(0x200, K::PatternFilter, S::PatternFinal);
  r.maximum_frontier_paths = 16;
  r.maximum_output_rows = 8;
  return r;
}

struct Stream {
  std::vector<std::uint8_t> b;
  void u8(std::uint8_t v) { b.push_back(v); }
  void le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) { le(v, 8); }
  void obligation(std::uint64_t id, std::uint8_t kind_code, std::uint8_t scope_code, std::uint16_t operand) {
    u64(id);
    u8(kind_code);
    u8(scope_code);
    le(operand, 2);
  }
  std::array<std::uint8_t, 32> digest() const { return types::blake3_of(b); }
};

TEST(ResidentVariablePathFingerprint, HashesTheDocumentedStream) {
  const auto r = base_request();
  Stream s;
  for (char c : std::string_view("quorvanta-resident-variable-path-request-v6")) s.u8(static_cast<std::uint8_t>(c));
  for (std::uint8_t i = 0; i < 16; ++i) s.u8(static_cast<std::uint8_t>(i + 1));
  for (std::uint64_t v : {2, 9, 4, 1, 10, 12, 7, 8, 16, 8}) s.u64(v);
  s.u8(3);   // layers
  s.u8(0);   // optional
  s.u8(0);   // no output limit
  s.u64(0);  // no multiplicity scans
  s.u8(0);   // no bound terminal; no Cartesian bytes at all
  s.u8(0);   // Rows input
  s.u64(2);
  s.le(1, 4);
  s.le(4, 4);
  s.u64(1);  // one segment
  s.u8(0);   // outgoing
  s.le(1, 4);
  s.u8(1);
  s.le(3, 4);
  s.u8(0);  // types not known empty
  s.u64(1);
  s.u64(2);
  s.u64(0);  // integer predicates
  s.u8(0);
  s.u64(0);  // target labels
  s.u64(0);  // target predicates
  s.u8(0);   // target_equals_path_start
  s.obligation(0x100, 5, 4, 0);
  s.obligation(0x200, 6, 5, 0);
  s.u8(0x00);  // Publications
  EXPECT_EQ(*r.fingerprint(), s.digest());
}

TEST(ResidentVariablePathFingerprint, IdentityCountsDistinctEndpointsDoNot) {
  const auto r = base_request();
  auto other = r;
  other.execution.low ^= 1;
  EXPECT_NE(*r.fingerprint(), *other.fingerprint());
  auto distinct = r;
  distinct.distinct_endpoints = true;
  EXPECT_EQ(*r.fingerprint(), *distinct.fingerprint());
  // A value is hashed with its length: "ab" differs from "a", "b".
  auto one = r, two = r;
  one.segments[0].target_predicates = {{types::PropertyId{1}, {text("ab")}}};
  two.segments[0].target_predicates = {{types::PropertyId{1}, {text("a"), text("b")}}};
  EXPECT_NE(*one.fingerprint(), *two.fingerprint());
  // An invalid request has no fingerprint.
  auto bad = r;
  bad.execution = {};
  EXPECT_EQ(bad.fingerprint().error().code(), ErrorCode::GpuAdmissionFailure);
}

TEST(ResidentVariablePathFingerprint, MixedTypeLimitMarkerAndSentinel) {
  auto r = base_request();
  r.segments[0].maximum_hops = 1;
  r.expected_edge_slots = 1;
  r.maximum_output_rows = 1;
  vp::MixedTypeOrder m{false, std::nullopt, ob(0x300, K::Expression, S::PatternFinal),
                       ob(0x301, K::Sort, S::PatternFinal)};
  r.final_projection = m;
  auto limited = r;
  m.limit = UINT64_MAX;  // the same eight bytes as the absent limit, but marked present
  limited.final_projection = m;
  ASSERT_TRUE(r.validate().has_value());
  EXPECT_FALSE(limited.validate().has_value());  // a limit above 10 is refused
  m.limit = 5;
  limited.final_projection = m;
  ASSERT_TRUE(limited.validate().has_value());
  EXPECT_NE(*r.fingerprint(), *limited.fingerprint());
}

struct ValidationCase {
  const char* name;
  std::function<void(ResidentVariablePathRequest&)> change;
  ErrorCode code;
  const char* message;  // null: valid
};

TEST(ResidentVariablePathValidation, ChecksInOrder) {
  const std::vector<ValidationCase> cases = {
      {"zero identity wins over segment count",
       [](auto& r) {
         r.execution = {};
         r.segments.resize(40, r.segments[0]);
       },
       ErrorCode::GpuAdmissionFailure, "variable-path execution requires a non-zero execution identity"},
      {"node slots at 2^32", [](auto& r) { r.expected_node_slots = std::uint64_t{1} << 32; },
       ErrorCode::GpuAdmissionFailure, "variable-path resident generation exceeds the u32 graph-row ABI"},
      {"layers 0", [](auto& r) { r.layers = 0; }, ErrorCode::QueryType,
       "variable-path traversal has an invalid visible-layer mask"},
      {"layers 8", [](auto& r) { r.layers = 8; }, ErrorCode::QueryType,
       "variable-path traversal has an invalid visible-layer mask"},
      {"layers 7", [](auto& r) { r.layers = 7; }, ErrorCode::Internal, nullptr},
      {"no segments", [](auto& r) { r.segments.clear(); }, ErrorCode::GpuAdmissionFailure,
       "variable-path traversal has an invalid segment count"},
      {"33 segments",
       [](auto& r) {
         for (std::uint16_t i = 1; i < 33; ++i) {
           auto s = r.segments[0];
           s.obligation = ob(0x100 + i, K::PatternTraversal, S::PatternLeaf, i);
           r.segments.push_back(s);
         }
       },
       ErrorCode::GpuAdmissionFailure, "variable-path traversal has an invalid segment count"},
      {"32 segments",
       [](auto& r) {
         for (std::uint16_t i = 1; i < 32; ++i) {
           auto s = r.segments[0];
           s.obligation = ob(0x100 + i, K::PatternTraversal, S::PatternLeaf, i);
           r.segments.push_back(s);
         }
       },
       ErrorCode::Internal, nullptr},
      {"frontier 2^32", [](auto& r) { r.maximum_frontier_paths = std::uint64_t{1} << 32; },
       ErrorCode::ResultBudgetExceeded, "variable-path frontier or output capacity is invalid"},
      {"frontier 2^32 - 1", [](auto& r) { r.maximum_frontier_paths = (std::uint64_t{1} << 32) - 1; },
       ErrorCode::Internal, nullptr},
      {"output rows above frontier", [](auto& r) { r.maximum_output_rows = 17; }, ErrorCode::ResultBudgetExceeded,
       "variable-path frontier or output capacity is invalid"},
      {"output rows 0", [](auto& r) { r.maximum_output_rows = 0; }, ErrorCode::Internal, nullptr},
      {"optional with limit",
       [](auto& r) {
         r.optional = true;
         r.output_limit = 1;
       },
       ErrorCode::GpuAdmissionFailure, "limited OPTIONAL variable-path publication is not a sealed native shape"},
      {"limit on a reduction",
       [](auto& r) {
         r.output_limit = 1;
         r.final_projection = vp::GroupedParentPathLists{ob(0x300, K::Aggregate, S::PatternFinal)};
       },
       ErrorCode::GpuAdmissionFailure, "reduced variable-path publication cannot carry a path-row limit"},
      {"limit on selected publications",
       [](auto& r) {
         r.output_limit = 1;
         r.final_projection = vp::SelectedPublications{ResidentVariablePathPublicationPredicate::All,
                                                       ob(0x300, K::PatternFilter, S::PatternFinal)};
       },
       ErrorCode::Internal, nullptr},
      {"Cartesian without scans",
       [](auto& r) { r.cartesian_obligation = ob(0x400, K::PatternCartesian, S::PatternCartesian); },
       ErrorCode::GpuAdmissionFailure, "variable-path independent scan or Cartesian obligation shape is invalid"},
      {"scan without Cartesian",
       [](auto& r) {
         r.multiplicity_scans.push_back({{}, {}, ob(0x500, K::PatternScan, S::PatternScan)});
       },
       ErrorCode::GpuAdmissionFailure, "variable-path independent scan or Cartesian obligation shape is invalid"},
      {"scan predicates out of property order pass",
       [](auto& r) {
         r.multiplicity_scans.push_back({{},
                                         {{types::PropertyId{2}, {text("a")}}, {types::PropertyId{1}, {text("a")}}},
                                         ob(0x500, K::PatternScan, S::PatternScan)});
         r.cartesian_obligation = ob(0x400, K::PatternCartesian, S::PatternCartesian);
       },
       ErrorCode::Internal, nullptr},
      {"scan labels unsorted",
       [](auto& r) {
         r.multiplicity_scans.push_back(
             {{types::LabelId{2}, types::LabelId{1}}, {}, ob(0x500, K::PatternScan, S::PatternScan)});
         r.cartesian_obligation = ob(0x400, K::PatternCartesian, S::PatternCartesian);
       },
       ErrorCode::QueryType, "variable-path independent visible scan is not canonical or receipted"},
      {"terminal scan with a wrong obligation",
       [](auto& r) {
         r.bound_terminal_scan = ResidentVariablePathScan{{}, {}, ob(0x500, K::Filter, S::PatternScan)};
         r.cartesian_obligation = ob(0x400, K::PatternCartesian, S::PatternCartesian);
       },
       ErrorCode::QueryType, "variable-path bound-terminal visible scan is not canonical or receipted"},
      {"fused scan of another domain",
       [](auto& r) {
         r.input = ResidentVariablePathVisibleNodeScan{9, {}, {}, ob(0x600, K::PatternScan, S::PatternScan)};
       },
       ErrorCode::GpuAdmissionFailure, "variable-path fused start scan does not identify the fenced node domain"},
      {"fused scan obligation",
       [](auto& r) {
         r.input = ResidentVariablePathVisibleNodeScan{10, {}, {}, ob(0x600, K::PatternScan, S::PatternFinal)};
       },
       ErrorCode::QueryType, "variable-path fused start scan has an invalid obligation"},
      {"row beyond the node slots", [](auto& r) { r.input = ResidentVariablePathRows{{10}}; },
       ErrorCode::ResultBudgetExceeded, "variable-path explicit input exceeds its row domain or frontier capacity"},
      {"types with known-empty", [](auto& r) { r.segments[0].relationship_types_known_empty = true; },
       ErrorCode::GpuAdmissionFailure, "variable-path relationship-type set is not canonical or exceeds the ABI"},
      {"two predicates on one relationship property",
       [](auto& r) {
         r.segments[0].relationship_integer_predicates = {{types::PropertyId{1}, 1}, {types::PropertyId{1}, 2}};
       },
       ErrorCode::GpuAdmissionFailure, "variable-path relationship predicates are not canonical"},
      {"target labels with known-empty",
       [](auto& r) {
         r.segments[0].target_labels = {types::LabelId{1}};
         r.segments[0].target_labels_known_empty = true;
       },
       ErrorCode::GpuAdmissionFailure, "variable-path target-label domain is not canonical"},
      {"two ascending target predicates on one property pass",
       [](auto& r) {
         r.segments[0].target_predicates = {{types::PropertyId{1}, {text("a")}},
                                            {types::PropertyId{1}, {text("a"), text("b")}}};
       },
       ErrorCode::Internal, nullptr},
      {"target predicates out of order",
       [](auto& r) {
         r.segments[0].target_predicates = {{types::PropertyId{2}, {text("a")}}, {types::PropertyId{1}, {text("a")}}};
       },
       ErrorCode::GpuAdmissionFailure, "variable-path target predicates are invalid or non-canonical"},
      {"target predicate values unsorted",
       [](auto& r) {
         r.segments[0].target_predicates = {{types::PropertyId{1}, {text("b"), text("a")}}};
       },
       ErrorCode::GpuAdmissionFailure, "variable-path target predicates are invalid or non-canonical"},
      {"segment leaf operand 1 on segment 0",
       [](auto& r) { r.segments[0].obligation = ob(0x100, K::PatternTraversal, S::PatternLeaf, 1); },
       ErrorCode::QueryType, "variable-path segment has an invalid or duplicate traversal obligation"},
      {"final reuses the segment id", [](auto& r) { r.final_obligation.id = 0x100; }, ErrorCode::QueryType,
       "variable-path publication has an invalid or duplicate final obligation"},
      {"projection reuses the final id",
       [](auto& r) {
         r.final_projection = vp::SelectedPublications{ResidentVariablePathPublicationPredicate::All,
                                                       ob(0x200, K::PatternFilter, S::PatternFinal)};
       },
       ErrorCode::QueryType, "selected variable-path publication has an invalid predicate or filter obligation"},
      {"grouped lists need OPTIONAL",
       [](auto& r) { r.final_projection = vp::GroupedParentPathLists{ob(0x300, K::Aggregate, S::PatternFinal)}; },
       ErrorCode::QueryType,
       "grouped path-list publication requires OPTIONAL parent coverage and one aggregate obligation"},
      {"mixed-type order over two relationships",
       [](auto& r) {
         r.segments[0].maximum_hops = 1;
         r.expected_edge_slots = 2;
         r.maximum_output_rows = 1;
         r.final_projection = vp::MixedTypeOrder{false, 10, ob(0x300, K::Expression, S::PatternFinal),
                                                 ob(0x301, K::Sort, S::PatternFinal)};
       },
       ErrorCode::QueryType,
       "mixed-type path ordering requires one bounded outgoing hop and unique expression/sort obligations"},
      {"independent equality needs the squared pair capacity",
       [](auto& r) {
         r.segments[0].maximum_hops = 1;
         r.segments[0].direction = ResidentDirection::Outgoing;
         r.final_projection = vp::IndependentOneHopPathEquality{std::nullopt,
                                                                ResidentDirection::Incoming,
                                                                3,
                                                                8,
                                                                ob(0x300, K::PatternScan, S::PatternScanN),
                                                                ob(0x301, K::PatternTraversal, S::PatternLeaf, 1),
                                                                ob(0x302, K::PatternCartesian, S::PatternCartesian),
                                                                ob(0x303, K::Expression, S::Expression, 0)};
       },
       ErrorCode::QueryType, "independent path equality has an invalid secondary scan, capacity, or obligation chain"},
      {"independent equality with 9 pair rows",
       [](auto& r) {
         r.segments[0].maximum_hops = 1;
         r.final_projection = vp::IndependentOneHopPathEquality{std::nullopt,
                                                                ResidentDirection::Incoming,
                                                                3,
                                                                9,
                                                                ob(0x300, K::PatternScan, S::PatternScanN),
                                                                ob(0x301, K::PatternTraversal, S::PatternLeaf, 1),
                                                                ob(0x302, K::PatternCartesian, S::PatternCartesian),
                                                                ob(0x303, K::Expression, S::Expression, 0)};
       },
       ErrorCode::Internal, nullptr},
  };
  for (const auto& c : cases) {
    auto r = base_request();
    c.change(r);
    const auto v = r.validate();
    if (!c.message) {
      EXPECT_TRUE(v.has_value()) << c.name << ": " << (v ? "" : v.error().message());
      continue;
    }
    ASSERT_FALSE(v.has_value()) << c.name;
    EXPECT_EQ(v.error().code(), c.code) << c.name;
    EXPECT_EQ(v.error().message(), c.message) << c.name;
  }
}

TEST(ResidentVariablePathScratch, DocumentedExampleAndOverflow) {
  auto r = base_request();
  r.expected_edge_slots = 0;
  r.expected_node_slots = 10;
  r.maximum_frontier_paths = 4;
  r.maximum_output_rows = 2;
  r.input = ResidentVariablePathRows{{1}};
  EXPECT_EQ(*r.scratch_bytes(), 5390u);
  // Paths are no longer than the hop bounds allow: a bounded segment sizes
  // its rows by its bound, not by the image's relationship count.
  auto bounded = base_request();
  bounded.expected_edge_slots = 4'000'000'000ull;
  bounded.maximum_frontier_paths = 1000;
  auto unbounded = bounded;
  unbounded.segments[0].maximum_hops.reset();
  EXPECT_LT(*bounded.scratch_bytes(), *unbounded.scratch_bytes());
  unbounded.maximum_frontier_paths = (std::uint64_t{1} << 32) - 1;
  EXPECT_EQ(unbounded.scratch_bytes().error().code(), ErrorCode::ResultBudgetExceeded);
}

TEST(ResidentVariablePathMixedTypes, ValueLists) {
  auto kinds = [](const std::vector<ResidentVariablePathMixedTypeValue>& v) {
    std::vector<int> out;
    for (const auto& e : v) out.push_back(e.kind_code);
    return out;
  };
  EXPECT_EQ(kinds(*resident_variable_path_mixed_type_values(1, true, 3)), (std::vector<int>{9, 8, 7}));
  EXPECT_EQ(kinds(*resident_variable_path_mixed_type_values(1, false, std::nullopt)),
            (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_TRUE(resident_variable_path_mixed_type_values(0, false, std::nullopt)->empty());
  EXPECT_EQ(resident_variable_path_mixed_type_values(2, false, std::nullopt).error().code(), ErrorCode::CorruptStorage);
}

ResidentExecutionReceipt rc(const ResidentVariablePathRequest& r, const ResidentExecutionObligation& o,
                            std::uint64_t in, std::uint64_t out,
                            ResidentDeviceCompletion c = ResidentDeviceCompletion::CpuReference) {
  return {r.execution, o, in, out, c};
}

TEST(ResidentVariablePathReceipts, OrderCompletionAndCardinalities) {
  auto r = base_request();
  r.input = ResidentVariablePathRows{{1, 2, 3, 4, 5}};
  r.maximum_frontier_paths = 100;
  r.maximum_output_rows = 100;
  r.multiplicity_scans = {{{}, {}, ob(0x500, K::PatternScan, S::PatternScan)},
                          {{}, {}, ob(0x501, K::PatternScan, S::PatternScan)}};
  r.cartesian_obligation = ob(0x400, K::PatternCartesian, S::PatternCartesian);
  ASSERT_TRUE(r.validate().has_value());
  const auto obl = r.obligations();
  ASSERT_EQ(obl.size(), 5u);
  std::vector<ResidentExecutionReceipt> good = {rc(r, obl[0], 10, 3), rc(r, obl[1], 10, 4), rc(r, obl[2], 60, 60),
                                                rc(r, obl[3], 60, 7), rc(r, obl[4], 7, 5)};
  EXPECT_EQ(*r.validate_execution_receipts(good, ResidentDeviceCompletion::CpuReference, 5), 60u);

  const char* foreign = "variable-path result has missing, reordered, or foreign completion receipts";
  auto reordered = good;
  std::swap(reordered[0], reordered[1]);
  auto metal = good;
  metal[2].completion = ResidentDeviceCompletion::Metal;
  auto missing = good;
  missing.pop_back();
  auto cart = good;
  cart[2].output_cardinality = 59;
  auto scan = good;
  scan[0].input_cardinality = 9;
  auto seg = good;
  seg[3].output_cardinality = 101;
  auto fin = good;
  fin[4].input_cardinality = 6;
  const std::vector<std::pair<std::vector<ResidentExecutionReceipt>, const char*>> bad = {
      {reordered, foreign},
      {metal, foreign},
      {missing, foreign},
      {cart, "variable-path Cartesian multiplicity receipt is invalid"},
      {scan, "variable-path independent scan receipt is invalid"},
      {seg, "variable-path segment receipt is invalid"},
      {fin, "variable-path final publication receipt is invalid"},
  };
  for (const auto& [receipts, message] : bad) {
    const auto v = r.validate_execution_receipts(receipts, ResidentDeviceCompletion::CpuReference, 5);
    ASSERT_FALSE(v.has_value()) << message;
    EXPECT_EQ(v.error().code(), ErrorCode::CorruptStorage);
    EXPECT_EQ(v.error().message(), message);
  }
  // The published row count must be the final receipt's output.
  EXPECT_FALSE(r.validate_execution_receipts(good, ResidentDeviceCompletion::CpuReference, 4).has_value());
}

TEST(ResidentVariablePathTrails, LineageAndUniqueness) {
  auto r = base_request();
  auto second = r.segments[0];
  second.minimum_hops = 0;
  second.maximum_hops.reset();
  second.obligation = ob(0x101, K::PatternTraversal, S::PatternLeaf, 1);
  r.segments.push_back(second);
  ASSERT_TRUE(r.validate().has_value());
  const ResidentVariablePath ok{{1, 2, 3}, {5, 6}, {2, 2}};
  EXPECT_TRUE(validate_path_trail(r, ok).has_value());
  struct Case {
    ResidentVariablePath path;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{{1, 2, 1}, {5, 5}, {2, 2}}, "variable-path backend published an invalid relationship trail"},
      {{{1, 2}, {5, 6}, {2, 2}}, "variable-path backend published an invalid relationship trail"},
      {{{1, 12, 3}, {5, 6}, {2, 2}}, "variable-path backend published an invalid relationship trail"},
      {{{1, 2, 3}, {5, 6}, {2}}, "variable-path backend published an invalid relationship trail"},
      {{{1, 2, 3}, {5, 6}, {2, 1}}, "variable-path backend published non-monotonic segment lineage"},
      {{{1, 2, 3}, {5, 6}, {0, 2}}, "variable-path backend published segment lineage outside its hop bounds"},
      {{{1, 2, 3}, {5, 6}, {1, 1}}, "variable-path backend segment lineage does not terminate at the path end"},
  };
  for (const auto& c : cases) {
    const auto v = validate_path_trail(r, c.path);
    ASSERT_FALSE(v.has_value()) << c.message;
    EXPECT_EQ(v.error().message(), c.message);
  }
  r.segments[1].minimum_hops = 1;
  EXPECT_EQ(validate_path_trail(r, ok).error().message(),
            "variable-path backend published segment lineage outside its hop bounds");
}

TEST(ResidentVariablePathRows, OptionalCoverageAndBindings) {
  auto r = base_request();
  r.optional = true;
  const ResidentVariablePath p{{1, 2}, {3}, {1}};
  using Row = ResidentVariablePathPublicationRow;
  EXPECT_TRUE(validate_publication_rows(r, 2, {Row{p, 0, 1, {}}, Row{std::nullopt, 1, 4, {}}}).has_value());
  EXPECT_TRUE(validate_publication_rows(r, 0, {}).has_value());
  struct Case {
    std::uint64_t parents;
    std::vector<Row> rows;
    bool optional;
    const char* message;
  };
  const char* coverage = "OPTIONAL variable-path publication is missing a parent or mixes matched and null rows";
  const std::vector<Case> cases = {
      {1, {Row{p, 0, 1, {}}, Row{std::nullopt, 0, 1, {}}}, true, coverage},
      {1, {Row{std::nullopt, 0, 1, {}}, Row{std::nullopt, 0, 1, {}}}, true, coverage},
      {2, {Row{p, 0, 1, {}}}, true, coverage},
      {1, {Row{std::nullopt, 0, 1, {}}}, false, "mandatory variable-path publication contains a null-extension row"},
      {1, {Row{p, 1, 1, {}}}, false, "variable-path publication row exceeds its parent or node domain"},
      {1, {Row{p, 0, 1, 2u}}, false, "variable-path publication row has inconsistent bound-terminal provenance"},
      {1, {Row{p, 0, 2, {}}}, false, "variable-path publication trail does not match its retained bindings"},
      {2,
       {Row{p, 0, 1, {}}, Row{ResidentVariablePath{{4, 2}, {3}, {1}}, 0, 4, {}}},
       false,
       "variable-path rows for one parent disagree on retained bindings"},
  };
  for (const auto& c : cases) {
    auto q = base_request();
    q.optional = c.optional;
    const auto v = validate_publication_rows(q, c.parents, c.rows);
    ASSERT_FALSE(v.has_value()) << c.message;
    EXPECT_EQ(v.error().message(), c.message);
  }
}

TEST(ResidentVariablePathPublication, ProvesTheRequest) {
  auto r = base_request();
  const auto obl = r.obligations();
  const std::vector<ResidentExecutionReceipt> receipts = {rc(r, obl[0], 2, 1), rc(r, obl[1], 1, 1)};
  std::vector<ResidentVariablePathPublicationRow> rows = {{ResidentVariablePath{{1, 2}, {3}, {1}}, 0, 1, {}}};
  auto make = [&] {
    return *ResidentVariablePathResult::completed(r, 2, rows, vpr::Publications{},
                                                  ResidentDeviceCompletion::CpuReference, receipts);
  };
  auto ok = ResidentVariablePathResult::validate_for_publication(make(), r, BackendKind::Cpu);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->rows, rows);
  EXPECT_EQ(ResidentVariablePathResult::validate_for_publication(make(), r, BackendKind::Cuda).error().code(),
            ErrorCode::GpuAdmissionFailure);
  EXPECT_EQ(ResidentVariablePathResult::validate_for_publication(make(), r, BackendKind::Metal).error().code(),
            ErrorCode::CorruptStorage);
  auto other = r;
  other.execution.high += 1;
  EXPECT_EQ(ResidentVariablePathResult::validate_for_publication(make(), other, BackendKind::Cpu).error().message(),
            "variable-path result does not prove completion of the immutable request");
  auto tampered = make();
  tampered.input_cardinality = 3;
  EXPECT_EQ(ResidentVariablePathResult::validate_for_publication(tampered, r, BackendKind::Cpu).error().message(),
            "variable-path input cardinality is inconsistent");
  auto relation = make();
  relation.final_relation = vpr::Count{1};
  EXPECT_EQ(ResidentVariablePathResult::validate_for_publication(relation, r, BackendKind::Cpu).error().code(),
            ErrorCode::CorruptStorage);
}

// Every part of the result's identity is checked against the request: a
// result forged in any one of them is refused as unproven, whatever its rows.
TEST(ResidentVariablePathPublication, RefusesAForgedIdentity) {
  auto r = base_request();
  const auto obl = r.obligations();
  const std::vector<ResidentExecutionReceipt> receipts = {rc(r, obl[0], 2, 1), rc(r, obl[1], 1, 1)};
  const std::vector<ResidentVariablePathPublicationRow> rows = {{ResidentVariablePath{{1, 2}, {3}, {1}}, 0, 1, {}}};
  const auto made = ResidentVariablePathResult::completed(r, 2, rows, vpr::Publications{},
                                                          ResidentDeviceCompletion::CpuReference, receipts);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  struct Case {
    const char* name;
    void (*forge)(ResidentVariablePathResult&);
  };
  const Case cases[] = {
      {"execution id", [](ResidentVariablePathResult& x) { x.execution.low += 1; }},
      {"bookmark term", [](ResidentVariablePathResult& x) { x.bookmark.term += 1; }},
      {"bookmark index", [](ResidentVariablePathResult& x) { x.bookmark.index += 1; }},
      {"graph revision", [](ResidentVariablePathResult& x) { x.graph_revision += 1; }},
      {"graph revision zero", [](ResidentVariablePathResult& x) { x.graph_revision = 0; }},
      {"layout version", [](ResidentVariablePathResult& x) { x.layout_version += 1; }},
      {"layout version at the top", [](ResidentVariablePathResult& x) { x.layout_version = UINT64_MAX; }},
      {"fingerprint", [](ResidentVariablePathResult& x) { x.fingerprint[31] ^= 1; }},
      {"not completed", [](ResidentVariablePathResult& x) { x.completion.completed = false; }},
      {"another device", [](ResidentVariablePathResult& x) { x.completion.device = ResidentDeviceCompletion::Metal; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto forged = *made;
    c.forge(forged);
    const auto v = ResidentVariablePathResult::validate_for_publication(std::move(forged), r, BackendKind::Cpu);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().code(), ErrorCode::CorruptStorage);
    EXPECT_EQ(v.error().message(), "variable-path result does not prove completion of the immutable request");
  }
  // The unforged result passes, so each refusal above is its one field's.
  EXPECT_TRUE(ResidentVariablePathResult::validate_for_publication(*made, r, BackendKind::Cpu).has_value());
}

// Relations that follow from the rows are recomputed from them: lengths
// grouped ascending with their paths in row order, averages bit for bit;
// the relation's size is the last receipt's output.
TEST(ResidentVariablePathPublication, RecomputesRowRelations) {
  auto r = base_request();
  r.segments[0].relationship_types = {};
  r.segments[0].maximum_hops = std::nullopt;
  const ResidentVariablePath a{{1, 2, 3, 5}, {1, 2, 3}, {3}}, b{{4, 2}, {4}, {1}}, c{{4, 5, 6, 7}, {5, 6, 7}, {3}};
  const std::vector<ResidentVariablePathPublicationRow> rows = {{a, 0, 1, {}}, {b, 1, 4, {}}, {c, 1, 4, {}}};
  auto by_length = r;
  by_length.final_projection =
      vp::GroupedNodePathsByLength{ob(0x300, K::Aggregate, S::PatternFinal), ob(0x301, K::Sort, S::PatternFinal)};
  ASSERT_TRUE(by_length.validate().has_value());
  const auto obl = by_length.obligations();
  ASSERT_EQ(obl.size(), 4u);
  auto publish = [&](const ResidentVariablePathRequest& request, ResidentVariablePathFinalRelation relation,
                     std::vector<ResidentExecutionReceipt> receipts) {
    auto result = ResidentVariablePathResult::completed(request, 2, rows, std::move(relation),
                                                        ResidentDeviceCompletion::CpuReference, receipts);
    EXPECT_TRUE(result.has_value());
    return ResidentVariablePathResult::validate_for_publication(*result, request, BackendKind::Cpu);
  };
  const std::vector<ResidentExecutionReceipt> receipts = {rc(by_length, obl[0], 2, 3), rc(by_length, obl[1], 3, 3),
                                                          rc(by_length, obl[2], 3, 2), rc(by_length, obl[3], 2, 2)};
  const vpr::NodeLengthGroups groups{{{1, {b}}, {3, {a, c}}}};
  ASSERT_TRUE(publish(by_length, groups, receipts).has_value());
  auto three_receipts = receipts;
  three_receipts[2].output_cardinality = 3;
  three_receipts[3] = rc(by_length, obl[3], 3, 3);
  const char* lengths = "grouped path-length final relation is incomplete, unordered, or malformed";
  const std::vector<std::tuple<ResidentVariablePathFinalRelation, std::vector<ResidentExecutionReceipt>, const char*>>
      bad = {
          {vpr::NodeLengthGroups{{{3, {a, c}}, {1, {b}}}}, receipts, lengths},
          {vpr::NodeLengthGroups{{{1, {b}}, {3, {c, a}}}}, receipts, lengths},
          {vpr::NodeLengthGroups{{{1, {b}}, {3, {a}}}}, receipts, lengths},
          {vpr::NodeLengthGroups{{{1, {b}}, {2, {a}}, {3, {c}}}}, three_receipts, lengths},
          {vpr::Publications{}, receipts, "variable-path backend returned the wrong sealed final relation"},
      };
  for (const auto& [relation, with, message] : bad) {
    const auto v = publish(by_length, relation, with);
    ASSERT_FALSE(v.has_value()) << message;
    EXPECT_EQ(v.error().code(), ErrorCode::CorruptStorage);
    EXPECT_EQ(v.error().message(), message);
  }

  // Lengths 3 and 1 ending on node 2, and 3 on node 7.
  auto averages = r;
  averages.final_projection = vp::GroupedEndNodeAveragePathLength{ob(0x300, K::Aggregate, S::PatternFinal)};
  const auto aobl = averages.obligations();
  const std::vector<ResidentExecutionReceipt> areceipts = {rc(averages, aobl[0], 2, 3), rc(averages, aobl[1], 3, 3),
                                                           rc(averages, aobl[2], 3, 2)};
  auto a5 = a;
  a5.nodes.back() = 2;
  const std::vector<ResidentVariablePathPublicationRow> ended = {{a5, 0, 1, {}}, {b, 1, 4, {}}, {c, 1, 4, {}}};
  auto result = ResidentVariablePathResult::completed(averages, 2, ended, vpr::EndNodeAverages{{{2, 2.0}, {7, 3.0}}},
                                                      ResidentDeviceCompletion::CpuReference, areceipts);
  ASSERT_TRUE(result.has_value());
  auto published = ResidentVariablePathResult::validate_for_publication(*result, averages, BackendKind::Cpu);
  ASSERT_TRUE(published.has_value()) << published.error().message();
  result->final_relation = vpr::EndNodeAverages{{{2, std::nextafter(2.0, 3.0)}, {7, 3.0}}};
  EXPECT_EQ(ResidentVariablePathResult::validate_for_publication(*result, averages, BackendKind::Cpu).error().message(),
            "grouped terminal-node average relation is incomplete or malformed");

  // Pairs (1, 2) at lengths 2 then 1 and (1, 3) at 1 make one group of
  // length 1; the cycle back to 1 is left out.
  auto minimum = r;
  minimum.final_projection = vp::GroupedMinimumPathLengthEndpointLists{ob(0x300, K::Filter, S::PatternFinal),
                                                                       ob(0x301, K::Aggregate, S::PatternFinal),
                                                                       ob(0x302, K::Aggregate, S::PatternFinal)};
  const auto mobl = minimum.obligations();
  const std::vector<ResidentExecutionReceipt> mreceipts = {rc(minimum, mobl[0], 2, 4), rc(minimum, mobl[1], 4, 4),
                                                           rc(minimum, mobl[2], 4, 3), rc(minimum, mobl[3], 3, 2),
                                                           rc(minimum, mobl[4], 2, 1)};
  const std::vector<ResidentVariablePathPublicationRow> pairs = {
      {ResidentVariablePath{{1, 5, 2}, {1, 2}, {2}}, 0, 1, {}},
      {ResidentVariablePath{{1, 3}, {3}, {1}}, 0, 1, {}},
      {ResidentVariablePath{{1, 2}, {4}, {1}}, 0, 1, {}},
      {ResidentVariablePath{{1, 6, 1}, {5, 6}, {2}}, 0, 1, {}}};
  for (const auto& [ends, message] : std::vector<std::pair<std::vector<std::uint32_t>, std::string>>{
           {{2, 3}, ""}, {{3, 2}, "minimum path-length endpoint-list relation is incomplete or malformed"}}) {
    auto made =
        ResidentVariablePathResult::completed(minimum, 2, pairs, vpr::MinimumLengthEndpointGroups{{{1, 1, ends}}},
                                              ResidentDeviceCompletion::CpuReference, mreceipts);
    ASSERT_TRUE(made.has_value());
    const auto v = ResidentVariablePathResult::validate_for_publication(*made, minimum, BackendKind::Cpu);
    EXPECT_EQ(v.has_value() ? std::string() : v.error().message(), message);
  }
}

// Grouped parent lists: each list once, every parent covered; a repeated
// list, the empty one included, is refused wherever it stands.
TEST(ResidentVariablePathPublication, GroupedListsAreUnique) {
  auto r = base_request();
  r.optional = true;
  r.input = ResidentVariablePathRows{{1, 4, 4}};
  r.final_projection = vp::GroupedParentPathLists{ob(0x300, K::Aggregate, S::PatternFinal)};
  ASSERT_TRUE(r.validate().has_value());
  const ResidentVariablePath p{{1, 2}, {3}, {1}}, q{{4, 2}, {5}, {1}};
  using Row = ResidentVariablePathPublicationRow;
  const std::vector<Row> rows = {{p, 0, 1, {}}, {std::nullopt, 1, 4, {}}, {q, 2, 4, {}}};
  const auto obl = r.obligations();
  ASSERT_EQ(obl.size(), 3u);
  const auto publish = [&](vpr::ParentPathListGroups groups) {
    const std::vector<ResidentExecutionReceipt> receipts = {rc(r, obl[0], 3, 2), rc(r, obl[1], 2, 3),
                                                            rc(r, obl[2], 3, groups.groups.size())};
    auto result = ResidentVariablePathResult::completed(r, 3, rows, std::move(groups),
                                                        ResidentDeviceCompletion::CpuReference, receipts);
    EXPECT_TRUE(result.has_value()) << result.error().message();
    return ResidentVariablePathResult::validate_for_publication(*result, r, BackendKind::Cpu);
  };
  using G = vpr::ListGroup;
  const auto ok = publish({{G{{p}, 1}, G{{}, 1}, G{{q}, 1}}});
  EXPECT_TRUE(ok.has_value()) << ok.error().message();
  for (const auto& groups : {std::vector<G>{G{{p}, 1}, G{{}, 1}, G{{p}, 1}},
                             std::vector<G>{G{{}, 1}, G{{q}, 1}, G{{}, 1}}, std::vector<G>{G{{q}, 2}, G{{q}, 1}}}) {
    const auto v = publish({groups});
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message(), "variable-path grouped final relation contains a duplicate path-list key");
  }
}

// A counted request stands for the rows it would publish: its count is tied
// to the parents (OPTIONAL's null rows, one per parent without a path) and
// to the receipts, and a result of the request that publishes is not one of
// the request that counts, nor the other way round.
TEST(ResidentVariablePathPublication, CountsAreTiedToParentsAndReceipts) {
  const auto counted_request = [](bool optional) {
    auto r = base_request();
    r.optional = optional;
    r.final_projection = vp::CountPublications{ob(0x300, K::Aggregate, S::PatternFinal)};
    return r;
  };
  struct Case {
    const char* name;
    bool optional;
    vpr::PublicationCount count;
    std::optional<std::uint64_t> final_rows;  // none: the count's rows
    bool with_row = false;
    const char* error = nullptr;  // none: validated
  };
  const char* const parents = "variable-path counted publication disagrees with its parents";
  const char* const receipt = "variable-path final publication receipt is invalid";
  const char* const shape = "variable-path counted publication returned rows or no count";
  const Case cases[] = {
      {"paths of both parents", false, {3, 0, 2}, {}, false, nullptr},
      {"no path", false, {0, 0, 0}, {}, false, nullptr},
      {"OPTIONAL, one parent without a path", true, {2, 1, 1}, {}, false, nullptr},
      {"OPTIONAL, no path", true, {0, 2, 0}, {}, false, nullptr},
      {"more matched parents than parents", false, {3, 0, 3}, {}, false, parents},
      {"fewer paths than matched parents", false, {1, 0, 2}, {}, false, parents},
      {"paths without a matched parent", false, {2, 0, 0}, {}, false, parents},
      {"a null row of a mandatory request", false, {2, 1, 2}, {}, false, parents},
      {"OPTIONAL without its null row", true, {2, 0, 1}, {}, false, parents},
      {"OPTIONAL with a null row too many", true, {2, 2, 1}, {}, false, parents},
      {"receipt of other rows", false, {3, 0, 2}, 4, false, receipt},
      {"past the row capacity", false, {9, 0, 2}, {}, false, receipt},
      {"a published row beside the count", false, {3, 0, 2}, {}, true, shape},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = counted_request(c.optional);
    const auto obl = r.obligations();
    ASSERT_EQ(obl.size(), 3u);
    const std::uint64_t rows = c.final_rows.value_or(c.count.paths + c.count.null_rows);
    const std::vector<ResidentExecutionReceipt> receipts = {rc(r, obl[0], 2, 5), rc(r, obl[1], 5, rows),
                                                            rc(r, obl[2], rows, 1)};
    std::vector<ResidentVariablePathPublicationRow> published;
    if (c.with_row) published.push_back({ResidentVariablePath{{1, 2}, {3}, {1}}, 0, 1, {}});
    auto made = ResidentVariablePathResult::completed(r, 2, published, c.count, ResidentDeviceCompletion::CpuReference,
                                                      receipts);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    const auto v = ResidentVariablePathResult::validate_for_publication(std::move(*made), r, BackendKind::Cpu);
    if (!c.error) {
      ASSERT_TRUE(v.has_value()) << v.error().message();
      EXPECT_EQ(v->final_relation, ResidentVariablePathFinalRelation(c.count));
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().code(), ErrorCode::CorruptStorage);
      EXPECT_EQ(v.error().message(), c.error);
    }
  }

  // The flag is in the fingerprint: neither request's result proves the other.
  const auto counted = counted_request(false);
  const auto publishing = base_request();
  ASSERT_NE(*counted.fingerprint(), *publishing.fingerprint());
  const auto obl = counted.obligations();
  auto count = *ResidentVariablePathResult::completed(
      counted, 2, {}, vpr::PublicationCount{1, 0, 1}, ResidentDeviceCompletion::CpuReference,
      {rc(counted, obl[0], 2, 1), rc(counted, obl[1], 1, 1), rc(counted, obl[2], 1, 1)});
  EXPECT_EQ(ResidentVariablePathResult::validate_for_publication(count, publishing, BackendKind::Cpu).error().message(),
            "variable-path result does not prove completion of the immutable request");
  auto rows = *ResidentVariablePathResult::completed(
      publishing, 2, {{ResidentVariablePath{{1, 2}, {3}, {1}}, 0, 1, {}}}, vpr::Publications{},
      ResidentDeviceCompletion::CpuReference, {rc(publishing, obl[0], 2, 1), rc(publishing, obl[1], 1, 1)});
  EXPECT_TRUE(ResidentVariablePathResult::validate_for_publication(rows, publishing, BackendKind::Cpu).has_value());
  EXPECT_EQ(ResidentVariablePathResult::validate_for_publication(rows, counted, BackendKind::Cpu).error().message(),
            "variable-path result does not prove completion of the immutable request");
  EXPECT_TRUE(ResidentVariablePathResult::validate_for_publication(count, counted, BackendKind::Cpu).has_value());

  // A count of one row per (parent, end) would not be a count of paths.
  auto distinct = counted_request(false);
  distinct.distinct_endpoints = true;
  EXPECT_EQ(distinct.validate().error().code(), ErrorCode::QueryType);
  auto misnamed = counted_request(false);
  misnamed.final_projection = vp::CountPublications{ob(0x300, K::Sort, S::PatternFinal)};
  EXPECT_EQ(misnamed.validate().error().code(), ErrorCode::QueryType);
  auto limited = counted_request(false);
  limited.output_limit = 1;
  EXPECT_EQ(limited.validate().error().code(), ErrorCode::GpuAdmissionFailure);
}

}  // namespace
}  // namespace qv::execution::resident_variable_path_test

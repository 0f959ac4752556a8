#include "execution/backend/resident_pattern.h"

#include <gtest/gtest.h>

#include <functional>

namespace qv::execution::resident_pattern_test {
namespace {

using types::ErrorCode;
using Op = ResidentPatternPredicateInstruction::Op;
using ScopeKind = ResidentObligationScope::Kind;

ResidentPatternPredicateLeaf leaf(std::uint16_t index) {
  ResidentPatternPredicateLeaf l;
  l.obligation = {2u + index, ResidentObligationKind::PatternTraversal,
                  ResidentObligationScope::of(ScopeKind::PatternLeaf, index)};
  return l;
}

ResidentPatternPredicateRequest request(std::size_t leaves, std::vector<ResidentPatternPredicateInstruction> program) {
  ResidentPatternPredicateRequest r;
  for (std::size_t i = 0; i < leaves; ++i) r.program.leaves.push_back(leaf(static_cast<std::uint16_t>(i)));
  r.program.instructions = std::move(program);
  r.program.final_obligation = {2u + leaves, ResidentObligationKind::PatternFilter,
                                ResidentObligationScope::of(ScopeKind::PatternFinal)};
  r.program.execution = ResidentExecutionId{1, 2};
  r.scan_obligation = {1, ResidentObligationKind::PatternScan, ResidentObligationScope::of(ScopeKind::PatternScan)};
  r.node_slot_count = 10;
  r.output_capacity = 10;
  r.layer_mask = 1;
  return r;
}

// A change of a valid request that `validate` refuses with its message
// (GpuAdmissionFailure), or, without one, leaves valid with a scratch figure.
template <typename Request>
struct RequestCase {
  const char* name;
  std::function<void(Request&)> change;
  const char* error;  // null: valid
};

template <typename Request>
void expect_request_checks(const std::vector<RequestCase<Request>>& cases, const std::function<Request()>& make) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = make();
    c.change(r);
    auto checked = r.validate();
    if (!c.error) {
      EXPECT_TRUE(checked) << checked.error().message();
      EXPECT_TRUE(r.scratch_bytes());
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().code(), ErrorCode::GpuAdmissionFailure);
    EXPECT_EQ(checked.error().message(), c.error);
  }
}

TEST(ResidentPatternPredicate, ProgramChecks) {
  using Case = RequestCase<ResidentPatternPredicateRequest>;
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, nullptr},
      {"zero execution", [](auto& r) { r.program.execution = {}; },
       "resident pattern predicate requires a non-zero execution ID"},
      {"unused leaf",
       [](auto& r) {
         r.program.leaves.push_back(leaf(1));
         r.program.final_obligation.id = 4;
       },
       "resident pattern predicate Boolean program is incomplete"},
      {"absent leaf",
       [](auto& r) {
         r.program.instructions = {{Op::Leaf, 3}};
       },
       "resident pattern predicate Boolean program names an absent leaf"},
      {"NOT without operand",
       [](auto& r) {
         r.program.instructions = {{Op::Not, 0}, {Op::Leaf, 0}};
       },
       "resident pattern predicate NOT has no operand"},
      {"AND of one",
       [](auto& r) {
         r.program.instructions = {{Op::Leaf, 0}, {Op::And, 0}};
       },
       "resident pattern predicate binary operation has too few operands"},
      {"minimum 0", [](auto& r) { r.program.leaves[0].minimum_witnesses = 0; },
       "resident pattern predicate has invalid inclusive witness bounds"},
      {"maximum below minimum",
       [](auto& r) {
         r.program.leaves[0].minimum_witnesses = 3;
         r.program.leaves[0].maximum_witnesses = 2;
       },
       "resident pattern predicate has invalid inclusive witness bounds"},
      {"bounded variable length",
       [](auto& r) {
         r.program.leaves[0].length = ResidentPatternLength::VariableLength;
         r.program.leaves[0].maximum_witnesses = 5;
       },
       "resident variable-length pattern leaves cannot carry one-hop constraints"},
      {"unsorted types",
       [](auto& r) {
         r.program.leaves[0].relationship_types = {ResidentPatternTypeFilter::Kind::Listed,
                                                   {types::RelationshipTypeId(2), types::RelationshipTypeId(1)}};
       },
       "resident pattern predicate type IDs must be non-empty, sorted, and unique"},
      {"leaf obligation of another scope",
       [](auto& r) { r.program.leaves[0].obligation.scope = ResidentObligationScope::of(ScopeKind::PatternLeaf, 1); },
       "resident pattern predicate has invalid or duplicate traversal obligations"},
      {"final id of a leaf", [](auto& r) { r.program.final_obligation.id = 2; },
       "resident pattern predicate has an invalid final obligation"},
      {"scan id of a leaf", [](auto& r) { r.scan_obligation.id = 2; },
       "resident pattern scan has an invalid or duplicate obligation"},
      {"capacity past the slots", [](auto& r) { r.output_capacity = 11; },
       "resident pattern predicate output capacity exceeds its input cardinality"},
  };
  expect_request_checks<ResidentPatternPredicateRequest>(cases, [] { return request(1, {{Op::Leaf, 0}}); });
}

// Explicit outer rows: no scan obligation, the universe is the row count,
// and the kept rows a stable subsequence keeping every copy of a slot or none.
TEST(ResidentPatternPredicate, ExplicitRows) {
  auto rows_request = [] {
    auto r = request(1, {{Op::Leaf, 0}});
    r.rows = std::vector<std::uint32_t>{4, 2, 4, 7};
    r.output_capacity = 4;
    return r;
  };
  expect_request_checks<ResidentPatternPredicateRequest>(
      {{"valid", [](auto&) {}, nullptr},
       {"a row with no node", [](auto& r) { r.rows->push_back(UINT32_MAX); },
        "resident pattern predicate requires concrete outer node rows"},
       {"capacity past the rows", [](auto& r) { r.output_capacity = 5; },
        "resident pattern predicate output capacity exceeds its input cardinality"}},
      rows_request);
  const auto r = rows_request();
  EXPECT_EQ(r.obligations().size(), 2u);
  auto answer = [&](std::vector<std::uint32_t> rows, std::uint64_t witnesses) {
    ResidentPatternPredicateResult out;
    out.rows = std::move(rows);
    out.execution = r.program.execution;
    const auto o = r.obligations();
    const auto device = ResidentDeviceCompletion::CpuReference;
    out.receipts = {{out.execution, o[0], 4, witnesses, device}, {out.execution, o[1], 4, out.rows.size(), device}};
    return out;
  };
  struct Case {
    std::vector<std::uint32_t> kept;
    const char* error;  // null: valid
  };
  for (const Case& c : std::vector<Case>{
           {{4, 4, 7}, nullptr},
           {{2}, nullptr},
           {{}, nullptr},
           {{7, 4}, "resident pattern predicate output is not a stable input subsequence"},
           {{2, 4}, "resident pattern predicate inconsistently thinned identical source rows"},
       }) {
    auto checked = ResidentPatternPredicateResult::validate(answer(c.kept, c.kept.size()), r, BackendKind::Cpu);
    if (!c.error) {
      EXPECT_TRUE(checked) << checked.error().message();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), c.error);
  }
}

// Outer rows in ascending slot order, each slot once or repeated: the
// kept rows are checked alike whichever order the rows come in.
TEST(ResidentPatternPredicate, ExplicitRowsInSlotOrder) {
  struct Case {
    std::vector<std::uint32_t> rows;
    std::vector<std::uint32_t> kept;
    const char* error;  // null: valid
  };
  for (const Case& c : std::vector<Case>{
           {{2, 4, 7}, {2, 7}, nullptr},
           {{2, 4, 7}, {}, nullptr},
           {{2, 4, 7}, {7, 4}, "resident pattern predicate output is not a stable input subsequence"},
           {{2, 4, 7}, {4, 4}, "resident pattern predicate output is not a stable input subsequence"},
           {{2, 4, 7}, {3}, "resident pattern predicate output is not a stable input subsequence"},
           {{2, 4, 4, 7}, {4, 4, 7}, nullptr},
           {{2, 4, 4, 7}, {2, 4}, "resident pattern predicate inconsistently thinned identical source rows"},
           {{2, 4, 4, 7}, {4, 7}, "resident pattern predicate inconsistently thinned identical source rows"},
       }) {
    auto r = request(1, {{Op::Leaf, 0}});
    r.rows = c.rows;
    r.output_capacity = c.rows.size();
    ResidentPatternPredicateResult out;
    out.rows = c.kept;
    out.execution = r.program.execution;
    const auto o = r.obligations();
    const auto device = ResidentDeviceCompletion::CpuReference;
    const std::uint64_t universe = c.rows.size();
    out.receipts = {{out.execution, o[0], universe, c.kept.size(), device},
                    {out.execution, o[1], universe, c.kept.size(), device}};
    auto checked = ResidentPatternPredicateResult::validate(out, r, BackendKind::Cpu);
    if (!c.error) {
      EXPECT_TRUE(checked) << checked.error().message();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), c.error);
  }
}

TEST(ResidentPatternPredicate, BooleanCardinalityBounds) {
  struct Case {
    std::vector<ResidentPatternPredicateInstruction> program;
    std::pair<std::uint64_t, std::uint64_t> bounds;
  };
  for (const auto& c : std::vector<Case>{
           {{{Op::Leaf, 0}, {Op::Leaf, 1}, {Op::And, 0}}, {3, 6}},
           {{{Op::Leaf, 0}, {Op::Leaf, 1}, {Op::Or, 0}}, {7, 10}},
           {{{Op::Leaf, 0}, {Op::Not, 0}}, {3, 3}},
           {{{Op::Leaf, 0}, {Op::Not, 0}, {Op::Leaf, 1}, {Op::And, 0}}, {0, 3}},
       }) {
    auto bounds = resident_pattern_boolean_cardinality_bounds(c.program, {7, 6}, 10);
    ASSERT_TRUE(bounds) << bounds.error().message();
    EXPECT_EQ(*bounds, c.bounds);
  }
}

TEST(ResidentPatternPredicate, ResultChecks) {
  const auto r = request(2, {{Op::Leaf, 0}, {Op::Leaf, 1}, {Op::And, 0}});
  auto answer = [&](std::vector<std::uint32_t> rows, std::uint64_t visible, std::uint64_t w0, std::uint64_t w1) {
    ResidentPatternPredicateResult out;
    out.rows = std::move(rows);
    const auto obligations = r.obligations();
    const std::uint64_t kept = out.rows.size();
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> counts = {
        {r.node_slot_count, visible}, {visible, w0}, {visible, w1}, {visible, kept}};
    for (std::size_t i = 0; i < obligations.size(); ++i)
      out.receipts.push_back({r.program.execution, obligations[i], counts[i].first, counts[i].second,
                              ResidentDeviceCompletion::CpuReference});
    out.execution = r.program.execution;
    return out;
  };
  struct Case {
    const char* name;
    ResidentPatternPredicateResult result;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"valid", answer({1, 4, 6}, 10, 7, 6), nullptr},
      {"a slot twice", answer({3, 3, 6}, 10, 7, 6),
       "resident pattern scan output is not a unique stable slot subsequence"},
      {"fewer rows than the bounds allow", answer({1, 2}, 10, 7, 6),
       "resident pattern predicate final cardinality violates its Boolean bounds"},
      {"a slot past the image", answer({1, 4, 10}, 10, 7, 6),
       "resident pattern scan output is not a unique stable slot subsequence"},
      {"more witnesses than visible nodes", answer({1, 4, 6}, 5, 7, 6),
       "resident pattern traversal receipt has impossible cardinality"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = ResidentPatternPredicateResult::validate(c.result, r, BackendKind::Cpu);
    if (!c.error) {
      EXPECT_TRUE(checked) << checked.error().message();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().code(), ErrorCode::CorruptStorage);
    EXPECT_EQ(checked.error().message(), c.error);
  }
  auto other = answer({1, 4, 6}, 10, 7, 6);
  other.receipts[1].completion = ResidentDeviceCompletion::Metal;
  auto refused = ResidentPatternPredicateResult::validate(other, r, BackendKind::Cpu);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "resident pattern predicate receipt has invalid provenance");
}

ResidentPatternCountRequest count_request() {
  ResidentPatternCountRequest r;
  r.start_labels.labels = {types::LabelId(3)};
  r.scan_obligation = {1, ResidentObligationKind::PatternScan, ResidentObligationScope::of(ScopeKind::PatternScan)};
  r.traversal_obligation = {2, ResidentObligationKind::PatternTraversal,
                            ResidentObligationScope::of(ScopeKind::PatternLeaf, 0)};
  r.final_obligation = {3, ResidentObligationKind::PatternFilter, ResidentObligationScope::of(ScopeKind::PatternFinal)};
  r.execution = ResidentExecutionId{1, 2};
  r.node_slot_count = 10;
  r.relationship_count = 4;
  r.output_capacity = 10;
  r.layer_mask = 1;
  return r;
}

TEST(ResidentPatternCount, RequestChecks) {
  using Case = RequestCase<ResidentPatternCountRequest>;
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, nullptr},
      {"missing label",
       [](auto& r) {
         r.start_labels.kind = ResidentPatternCountStartLabels::Kind::MissingLabel;
         r.start_labels.labels.clear();
       },
       nullptr},
      {"zero execution", [](auto& r) { r.execution = {}; }, "resident pattern count requires a non-zero execution ID"},
      {"2^32 relationships", [](auto& r) { r.relationship_count = std::uint64_t{1} << 32; },
       "resident pattern count exceeds physical resident-row addressing"},
      {"capacity above the slots", [](auto& r) { r.output_capacity = 11; },
       "resident pattern count output capacity exceeds its node-slot domain"},
      {"no labels", [](auto& r) { r.start_labels.labels.clear(); },
       "resident pattern count labels must be non-empty, sorted, unique, and bounded"},
      {"repeated label", [](auto& r) { r.start_labels.labels.push_back(types::LabelId(3)); },
       "resident pattern count labels must be non-empty, sorted, unique, and bounded"},
      {"unsorted types",
       [](auto& r) {
         r.relationship_types.kind = ResidentPatternTypeFilter::Kind::Listed;
         r.relationship_types.types = {types::RelationshipTypeId(2), types::RelationshipTypeId(1)};
       },
       "resident pattern count relationship types must be non-empty, sorted, unique, and bounded"},
      {"duplicate obligation ids", [](auto& r) { r.final_obligation.id = 1; },
       "resident pattern count has invalid or duplicate execution obligations"},
      {"traversal of another leaf",
       [](auto& r) { r.traversal_obligation.scope = ResidentObligationScope::of(ScopeKind::PatternLeaf, 1); },
       "resident pattern count has invalid or duplicate execution obligations"},
  };
  expect_request_checks<ResidentPatternCountRequest>(cases, count_request);
}

TEST(ResidentPatternCount, ResultChecks) {
  const auto request = count_request();
  ResidentPatternCountResult good;
  good.rows = {1, 4, 7};
  good.counts = {2, 0, 1};
  good.execution = request.execution;
  const auto cpu = ResidentDeviceCompletion::CpuReference;
  good.receipts = {{request.execution, request.scan_obligation, 10, 3, cpu},
                   {request.execution, request.traversal_obligation, 3, 3, cpu},
                   {request.execution, request.final_obligation, 3, 3, cpu}};
  ASSERT_TRUE(ResidentPatternCountResult::validate(good, request, BackendKind::Cpu));
  struct Case {
    const char* name;
    std::function<void(ResidentPatternCountResult&, ResidentPatternCountRequest&)> change;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"another execution",
       [](auto& g, auto&) {
         g.execution = {9, 9};
       },
       "resident pattern count result belongs to a different execution or graph image"},
      {"receipts out of order", [](auto& g, auto&) { std::swap(g.receipts[1], g.receipts[2]); },
       "resident pattern count result has invalid completion provenance"},
      {"counts misaligned", [](auto& g, auto&) { g.counts.pop_back(); },
       "resident pattern count returned invalid aligned parent rows"},
      {"rows repeated",
       [](auto& g, auto&) {
         g.rows = {1, 1, 7};
       },
       "resident pattern count returned invalid aligned parent rows"},
      {"a count above the relationships",
       [](auto& g, auto&) {
         g.counts = {5, 0, 0};
       },
       "resident pattern count returned invalid aligned parent rows"},
      {"rows of a missing label",
       [](auto&, auto& r) {
         r.start_labels.kind = ResidentPatternCountStartLabels::Kind::MissingLabel;
         r.start_labels.labels.clear();
       },
       "resident pattern count returned invalid aligned parent rows"},
      {"total unlike the traversal receipt",
       [](auto& g, auto&) {
         g.counts = {2, 0, 2};
       },
       "resident pattern count receipts have impossible cardinality"},
      {"counts under impossible types",
       [](auto&, auto& r) { r.relationship_types.kind = ResidentPatternTypeFilter::Kind::Impossible; },
       "resident pattern count receipts have impossible cardinality"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = good;
    auto r = request;
    c.change(result, r);
    auto v = ResidentPatternCountResult::validate(result, r, BackendKind::Cpu);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().code(), ErrorCode::CorruptStorage);
    EXPECT_EQ(v.error().message(), c.error);
  }
}

ResidentPatternPairPredicateRequest pair_request(std::uint64_t nodes, ResidentPatternLength length) {
  ResidentPatternPairPredicateRequest r;
  auto& p = r.program;
  p.length = length;
  p.traversal_obligation = {4, ResidentObligationKind::PatternTraversal,
                            ResidentObligationScope::of(ScopeKind::PatternLeaf, 0)};
  p.final_obligation = {5, ResidentObligationKind::PatternFilter, ResidentObligationScope::of(ScopeKind::PatternFinal)};
  p.execution = ResidentExecutionId{1, 2};
  r.n_scan_obligation = {1, ResidentObligationKind::PatternScan, ResidentObligationScope::of(ScopeKind::PatternScanN)};
  r.m_scan_obligation = {2, ResidentObligationKind::PatternScan, ResidentObligationScope::of(ScopeKind::PatternScanM)};
  r.cartesian_obligation = {3, ResidentObligationKind::PatternCartesian,
                            ResidentObligationScope::of(ScopeKind::PatternCartesian)};
  r.node_slot_count = nodes;
  r.output_capacity = nodes * nodes;
  r.layer_mask = 1;
  return r;
}

TEST(ResidentPatternPair, RequestChecks) {
  using Length = ResidentPatternLength;
  using Case = RequestCase<ResidentPatternPairPredicateRequest>;
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, nullptr},
      {"zero execution", [](auto& r) { r.program.execution = {}; },
       "resident paired pattern predicate requires a non-zero execution ID"},
      {"traversal and final share an id", [](auto& r) { r.program.final_obligation.id = 4; },
       "resident paired pattern predicate has invalid traversal/filter obligations"},
      {"traversal of another leaf",
       [](auto& r) { r.program.traversal_obligation.scope = ResidentObligationScope::of(ScopeKind::PatternLeaf, 1); },
       "resident paired pattern predicate has invalid traversal/filter obligations"},
      {"types out of order",
       [](auto& r) {
         r.program.relationship_types = {ResidentPatternTypeFilter::Kind::Listed,
                                         {types::RelationshipTypeId(2), types::RelationshipTypeId(1)}};
       },
       "resident paired pattern type IDs must be bounded, sorted, and unique"},
      {"no listed types", [](auto& r) { r.program.relationship_types.kind = ResidentPatternTypeFilter::Kind::Listed; },
       "resident paired pattern type IDs must be bounded, sorted, and unique"},
      {"node slots past 32 bits",
       [](auto& r) {
         r.node_slot_count = std::uint64_t{1} << 32;
         r.output_capacity = 0;
       },
       "resident paired pattern node-slot domain exceeds physical graph locator width"},
      {"scan ids clash with the traversal", [](auto& r) { r.m_scan_obligation.id = 4; },
       "resident paired pattern scan/cartesian obligation is invalid or duplicate"},
      {"m scan with the n scope",
       [](auto& r) { r.m_scan_obligation.scope = ResidentObligationScope::of(ScopeKind::PatternScanN); },
       "resident paired pattern scan/cartesian obligation is invalid or duplicate"},
      {"capacity past the domain", [](auto& r) { r.output_capacity = 101; },
       "resident paired pattern output capacity exceeds its Cartesian domain"},
  };
  expect_request_checks<ResidentPatternPairPredicateRequest>(cases, [] { return pair_request(10, Length::OneHop); });
}

TEST(ResidentPatternPair, ChunksAndScratch) {
  using Length = ResidentPatternLength;
  struct Case {
    std::uint64_t nodes;
    Length length;
    std::uint64_t chunk;
  };
  for (const Case& c : std::vector<Case>{{0, Length::OneHop, 0},
                                         {3, Length::OneHop, 9},
                                         {2000, Length::OneHop, 1048576},
                                         {2000, Length::ExactTwo, 1048576},
                                         {2000, Length::VariableLength, 21845},
                                         {4294967295ull, Length::VariableLength, 1}}) {
    SCOPED_TRACE(c.nodes);
    auto chunk = pair_request(c.nodes, c.length).pair_chunk_rows();
    ASSERT_TRUE(chunk) << chunk.error().message();
    EXPECT_EQ(*chunk, c.chunk);
  }
  // N = 3, one hop, capacity 9: flags 2 * 4, chunk 9 rounded to 16, ranks
  // 64, one tile's metadata 16 and offset 4, summaries 64, traversal 8,
  // packet 56, 13 fixed and twice the frame pow2(8 * 84) = 1024.
  auto small = pair_request(3, Length::OneHop).scratch_bytes();
  ASSERT_TRUE(small) << small.error().message();
  EXPECT_EQ(*small, 8u + 16 + 64 + 16 + 4 + 64 + 8 + 56 + 13 + 2048);
  // A domain the row budget does not cap asks for more than any device has.
  auto huge = pair_request(100000, Length::OneHop).scratch_bytes();
  ASSERT_TRUE(huge) << huge.error().message();
  EXPECT_GE(*huge, std::uint64_t{1} << 39);
}

TEST(ResidentPatternPair, ResultChecks) {
  const auto request = pair_request(3, ResidentPatternLength::OneHop);
  auto good = [&] {
    ResidentPatternPairPredicateResult r;
    r.positions = {1, 5, 6};
    r.n_rows = {0, 1, 2};
    r.m_rows = {1, 2, 0};
    r.execution = request.program.execution;
    const auto device = ResidentDeviceCompletion::CpuReference;
    const auto o = request.obligations();
    r.receipts = {{r.execution, o[0], 3, 3, device},
                  {r.execution, o[1], 3, 3, device},
                  {r.execution, o[2], 9, 9, device},
                  {r.execution, o[3], 9, 3, device},
                  {r.execution, o[4], 9, 3, device}};
    return r;
  };
  struct Case {
    const char* name;
    std::function<void(ResidentPatternPairPredicateResult&)> change;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, nullptr},
      {"another execution",
       [](auto& r) {
         r.execution = {9, 9};
       },
       "resident paired pattern result belongs to a different execution or graph image"},
      {"a receipt missing", [](auto& r) { r.receipts.pop_back(); },
       "resident paired pattern result omitted an obligation receipt"},
      {"receipts out of order", [](auto& r) { std::swap(r.receipts[0], r.receipts[1]); },
       "resident paired pattern receipt has invalid provenance"},
      {"m scan sees other nodes", [](auto& r) { r.receipts[1].output_cardinality = 2; },
       "resident paired pattern scan receipt has impossible cardinality"},
      {"final disagrees with the traversal", [](auto& r) { r.receipts[4].output_cardinality = 2; },
       "resident paired pattern Cartesian/traversal receipt has impossible cardinality"},
      {"m column short", [](auto& r) { r.m_rows.pop_back(); },
       "resident paired pattern output columns are misaligned or over capacity"},
      {"position of another pair", [](auto& r) { r.positions[1] = 4; },
       "resident paired pattern output violates row-major pair alignment"},
      // Right positions, wrong order.
      {"not increasing",
       [](auto& r) {
         r.positions = {5, 1, 6};
         r.n_rows = {1, 0, 2};
         r.m_rows = {2, 1, 0};
       },
       "resident paired pattern output violates row-major pair alignment"},
      {"m past the domain",
       [](auto& r) {
         r.positions[2] = 9;
         r.m_rows[2] = 3;
         r.n_rows[2] = 2;
       },
       "resident paired pattern output violates row-major pair alignment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = good();
    c.change(r);
    auto checked = ResidentPatternPairPredicateResult::validate(std::move(r), request, BackendKind::Cpu);
    if (!c.error) {
      ASSERT_TRUE(checked) << checked.error().message();
      auto [n, m] = std::move(*checked).into_columns();
      EXPECT_EQ(n, (std::vector<std::uint32_t>{0, 1, 2}));
      EXPECT_EQ(m, (std::vector<std::uint32_t>{1, 2, 0}));
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().code(), ErrorCode::CorruptStorage);
    EXPECT_EQ(checked.error().message(), c.error);
  }
  auto metal = ResidentPatternPairPredicateResult::validate(good(), request, BackendKind::Metal);
  ASSERT_FALSE(metal);
  EXPECT_EQ(metal.error().message(), "resident paired pattern receipt has invalid provenance");
}

}  // namespace
}  // namespace qv::execution::resident_pattern_test

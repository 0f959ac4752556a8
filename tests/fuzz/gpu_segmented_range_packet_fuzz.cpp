// Range aggregate packets as the device writes them, read back by the
// host's decoder against a fixed program (UNWIND range(-5, 20, 3) AS x WITH
// x WHERE x > 0 WITH x LIMIT 7 RETURN sum(x), avg(x), min(x), count(*)).
// Any words give a decoded answer or an error, never a crash; an answer is
// one row of the four outputs, its counts the filtered run's, its minimum
// the run's first value, with one receipt per obligation.

#include <cstring>

#include "execution/backend/resident_segmented.h"
#include "fuzz_check.h"
#include "gpu/metal/segmented_range_programs.h"

namespace {

using namespace qv::execution;
using Kind = ResidentSegmentedAggregateKind;
using SK = ResidentObligationScope::Kind;

struct Fixture {
  ResidentSegmentedAggregationRequest request;
  qv::gpu::SegmentedRangePlan plan;
};

const Fixture& fixture() {
  static const Fixture* f = [] {
    auto* out = new Fixture;
    auto& q = out->request;
    q.project = qv::types::ProjectId{qv::types::Uuid(std::array<std::uint8_t, 16>{7})};
    q.expected_bookmark = {1, 5};
    q.expected_graph_revision = 3;
    q.expected_layout_version = 1;
    q.execution = {1, 2};
    q.segmentation_obligation = {100, ResidentObligationKind::Aggregate, ResidentObligationScope::of(SK::PatternFinal)};
    const Kind kinds[] = {Kind::Sum, Kind::Average, Kind::Minimum, Kind::CountAll};
    ResidentSegmentedAggregationProgram p;
    p.slot_count = 5;
    p.source = segmented_source::Range{
        {-5, 20, 3, {true, true, true}, 1000},
        0,
        {1, ResidentObligationKind::Expression, ResidentObligationScope::of(SK::Expression, kSegmentedSourceScope)}};
    p.stages.push_back({segmented_operation::Filter{ResidentQuantifierExpression::of_binary(
                            ResidentQuantifierExpression::of_slot(0), ResidentQuantifierBinary::Greater,
                            ResidentQuantifierExpression::of_literal(ResidentQuantifierValue::of_integer(0)))},
                        {9, ResidentObligationKind::Filter, ResidentObligationScope::of(SK::Filter, 0)}});
    p.stages.push_back({segmented_operation::Limit{7},
                        {10, ResidentObligationKind::Expression, ResidentObligationScope::of(SK::Expression, 1)}});
    segmented_operation::Aggregate aggregate;
    for (std::uint16_t j = 0; j < 4; ++j) {
      const bool counts = kinds[j] == Kind::CountAll;
      q.aggregate_obligations.push_back(
          {200u + j, ResidentObligationKind::Aggregate, ResidentObligationScope::of(SK::Expression, j)});
      q.aggregates.push_back({kinds[j], counts ? std::nullopt : std::optional<std::uint16_t>(0), false, std::nullopt});
      aggregate.reductions.push_back({static_cast<ResidentQuantifierSlot>(1 + j), kinds[j],
                                      counts ? std::nullopt : std::optional(ResidentQuantifierExpression::of_slot(0)),
                                      false, std::nullopt, q.aggregate_obligations[j]});
      p.outputs.push_back({"o" + std::to_string(j), static_cast<ResidentQuantifierSlot>(1 + j)});
    }
    p.stages.push_back({std::move(aggregate), q.segmentation_obligation});
    p.maximum_intermediate_rows = 1000;
    q.program = std::move(p);
    q.maximum_output_groups = 1;
    q.maximum_output_cells = 4;
    q.maximum_output_arena_bytes = 0;
    out->plan = *qv::gpu::plan_segmented_range_program(q, 2);
    return out;
  }();
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Fixture& f = fixture();
  std::vector<std::uint64_t> words(size / 8);
  if (!words.empty()) std::memcpy(words.data(), data, words.size() * 8);
  const auto decoded = qv::gpu::decode_segmented_range_packet(f.request, f.plan, words);
  if (!decoded) return 0;
  QV_FUZZ_CHECK(decoded->output.row_count == 1 && decoded->output.column_count == 4);
  QV_FUZZ_CHECK(decoded->output.cells[3].payload == 7);
  QV_FUZZ_CHECK(decoded->output.cells[2].payload == 1);
  QV_FUZZ_CHECK(decoded->receipts.size() == ResidentSegmentedAggregationRequest::obligations(f.request).size());
  QV_FUZZ_CHECK(ResidentSegmentedRelation::validate_shape(decoded->output, true).has_value());
  return 0;
}

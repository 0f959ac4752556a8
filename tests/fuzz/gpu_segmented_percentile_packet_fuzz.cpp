// Segmented aggregation output packets of percentiles as the device writes
// them, read back by the host's decoder against a fixed request (count(*),
// percentileCont and percentileDisc of a column of integers and floats,
// grouped by an integer key). Any words give a decoded answer
// or an error, never a crash; an answer holds at most one group per input
// row, its groups' first rows in order, and one receipt per obligation.

#include <bit>
#include <cstring>

#include "execution/backend/resident_segmented.h"
#include "execution/backend/segmented_builders.h"
#include "fuzz_check.h"
#include "segmented_request_fuzz.h"
#include "gpu/metal/segmented_programs.h"

namespace {

using namespace qv::execution;
using Tag = ResidentSegmentedValueTag;
using Kind = ResidentSegmentedAggregateKind;
using Cell = ResidentSegmentedCell;

struct Fixture {
  ResidentSegmentedAggregationRequest request;
  qv::gpu::SegmentedDevicePlan plan;
};

const Fixture& fixture() {
  static const Fixture* f = [] {
    auto* out = new Fixture;
    ResidentSegmentedRelation input;
    const std::int64_t keys[] = {1, 2, 1, 0, 2};
    const Cell values[] = {{Tag::Integer, 3, 0},
                           {Tag::Float, std::bit_cast<std::uint64_t>(2.5), 0},
                           {Tag::Float, std::bit_cast<std::uint64_t>(-1.0), 0},
                           {},
                           {Tag::Integer, 7, 0}};
    input.column_count = 2;
    input.row_count = 5;
    for (int r = 0; r < 5; ++r) {
      input.cells.push_back({Tag::Integer, static_cast<std::uint64_t>(keys[r]), 0});
      input.cells.push_back(values[r]);
    }
    auto& q = out->request;
    q = segmented_test::request(std::move(input), 1,
                                {{Kind::CountAll, std::nullopt, false, std::nullopt},
                                 {Kind::PercentileCont, 1, false, std::bit_cast<std::uint64_t>(0.5)},
                                 {Kind::PercentileDisc, 1, false, std::bit_cast<std::uint64_t>(0.25)}});
    q.maximum_output_groups = 5;
    q.maximum_output_cells = 20;
    q.maximum_output_arena_bytes = 0;
    out->plan = *qv::gpu::plan_segmented_aggregation(q);
    return out;
  }();
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Fixture& f = fixture();
  std::vector<std::uint64_t> words(size / 8);
  if (!words.empty()) std::memcpy(words.data(), data, words.size() * 8);
  const auto decoded = qv::gpu::decode_segmented_packet(f.request, f.plan, words);
  if (!decoded) return 0;
  qv::fuzz::check_segmented_answer(f.request, *decoded);
  return 0;
}

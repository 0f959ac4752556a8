// One-kernel range-SUM packets as the device writes them, read back by the
// host's decoder against a fixed program (UNWIND range(1, 10) AS x WITH x
// LIMIT 5 WITH x LIMIT 3 RETURN sum(x)). Any words give an answer or an
// error, never a crash; an answer is one integer cell with a receipt per
// obligation whose counts are the range's and the LIMITs'.

#include <cstring>

#include "execution/backend/resident_segmented.h"
#include "execution/backend/segmented_builders.h"
#include "fuzz_check.h"
#include "gpu/metal/segmented_range_programs.h"

namespace {

using namespace qv::execution;

const ResidentSegmentedAggregationRequest& fixture() {
  static const ResidentSegmentedAggregationRequest* q = [] {
    auto* out = new ResidentSegmentedAggregationRequest(
        segmented_test::range_sum_request(ResidentRangeProgramRequest{1, 10, 1, {true, true, true}, 100}, {5, 3}));
    out->execution = {1, 2};
    return out;
  }();
  return *q;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& q = fixture();
  std::vector<std::uint64_t> words(size / 8);
  if (!words.empty()) std::memcpy(words.data(), data, words.size() * 8);
  const auto decoded = qv::gpu::decode_segmented_range_sum_packet(q, words);
  if (!decoded) return 0;
  QV_FUZZ_CHECK(decoded->output.row_count == 1 && decoded->output.column_count == 1);
  QV_FUZZ_CHECK(decoded->output.cells.size() == 1 &&
                decoded->output.cells[0].tag == ResidentSegmentedValueTag::Integer);
  QV_FUZZ_CHECK(decoded->receipts.size() == ResidentSegmentedAggregationRequest::obligations(q).size());
  QV_FUZZ_CHECK(decoded->receipts[0].output_cardinality == 10 && decoded->receipts[1].output_cardinality == 5 &&
                decoded->receipts[2].output_cardinality == 3);
  QV_FUZZ_CHECK(ResidentSegmentedRelation::validate_shape(decoded->output, true).has_value());
  return 0;
}

// Segmented aggregation output with collected lists, read back by the
// host's decoder against a fixed request (count(*), collect of a text
// column and min of an integer one, grouped by an integer key). The input
// is a count of packet words, the packet, a count of lists, the lists'
// counts and first elements, then the collected rows. Any input gives an
// answer or an error, never a crash; an answer holds at most one group per
// row and lists of the rows' values.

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

struct Fixture {
  ResidentSegmentedAggregationRequest request;
  qv::gpu::SegmentedDevicePlan plan;
};

const Fixture& fixture() {
  static const Fixture* f = [] {
    auto* out = new Fixture;
    ResidentSegmentedRelation input;
    const std::int64_t keys[] = {1, 2, 1, 0, 2};
    input.column_count = 3;
    input.row_count = 5;
    const char texts[] = "abcde";
    for (std::uint64_t r = 0; r < 5; ++r) {
      input.cells.push_back({r == 3 ? Tag::Null : Tag::Integer, static_cast<std::uint64_t>(keys[r]), 0});
      input.cells.push_back(r == 1 ? ResidentSegmentedCell{} : ResidentSegmentedCell{Tag::String, r, 1});
      input.cells.push_back({Tag::Integer, r * 3, 0});
      input.arena.push_back(static_cast<std::uint8_t>(texts[r]));
    }
    auto& q = out->request;
    q = segmented_test::request(std::move(input), 1,
                                {{Kind::CountAll, std::nullopt, false, std::nullopt},
                                 {Kind::Collect, 1, false, std::nullopt},
                                 {Kind::Minimum, 2, false, std::nullopt}});
    q.maximum_output_groups = 5;
    q.maximum_output_cells = 40;
    q.maximum_output_arena_bytes = 16;
    out->plan = *qv::gpu::plan_segmented_aggregation(q);
    return out;
  }();
  return *f;
}

// The next `n` words of the input, as many as it holds.
std::vector<std::uint64_t> take(const std::uint8_t*& data, std::size_t& size, std::size_t n) {
  std::vector<std::uint64_t> words(std::min(n, size / 8));
  if (!words.empty()) std::memcpy(words.data(), data, words.size() * 8);
  data += words.size() * 8;
  size -= words.size() * 8;
  return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Fixture& f = fixture();
  if (size < 2) return 0;
  const std::size_t packet_words = data[0];
  const std::size_t lists = data[1];
  data += 2;
  size -= 2;
  const auto packet = take(data, size, packet_words);
  const auto counts = take(data, size, lists);
  const auto offsets = take(data, size, lists);
  const auto rows = take(data, size, 64);
  const auto decoded = qv::gpu::decode_segmented_packet(f.request, f.plan, packet, {counts, offsets, rows});
  if (!decoded) return 0;
  qv::fuzz::check_segmented_answer(f.request, *decoded);
  std::uint64_t collected = 0;
  for (std::uint64_t g = 0; g < decoded->output.row_count; ++g) collected += decoded->output.cells[g * 4 + 2].auxiliary;
  QV_FUZZ_CHECK(collected <= 4);
  return 0;
}

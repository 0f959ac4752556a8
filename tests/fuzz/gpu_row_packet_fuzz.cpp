// Typed-row result packets as the device writes them, read back by the
// host's decoder against a fixed request (a Boolean and an integer literal
// column of two rows, both projected, ordered by the integer). Any words
// give a decoded packet or an error, never a crash; a decoded packet names
// only input rows and holds columns of its output rows with validity 0 or 1.

#include <cstring>

#include "execution/row_program_builders.h"
#include "fuzz_check.h"
#include "gpu/metal/row_program.h"

namespace {

using namespace qv::execution::testing;

const qv::execution::ResidentRowProgramRequest& request() {
  static const auto* r = new qv::execution::ResidentRowProgramRequest(row_request(
      {literal(bool_column({true, std::nullopt})), literal(int_column({4, 5}))}, {0, 1}, {{1, true, false}}));
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::int64_t> words(size / 8);
  if (!words.empty()) std::memcpy(words.data(), data, words.size() * 8);
  const auto decoded = qv::gpu::decode_row_packet(words, request());
  if (!decoded) return 0;
  const std::uint64_t m = decoded->source_positions.size();
  for (std::uint64_t p : decoded->source_positions) QV_FUZZ_CHECK(p < decoded->input_rows);
  QV_FUZZ_CHECK(decoded->projections.size() == request().projections.size());
  for (const auto& projected : decoded->projections) {
    QV_FUZZ_CHECK(projected.column.validity.size() == m);
    for (std::uint8_t v : projected.column.validity) QV_FUZZ_CHECK(v <= 1);
  }
  QV_FUZZ_CHECK(decoded->receipts.size() == request().manifest.obligations().size());
  return 0;
}

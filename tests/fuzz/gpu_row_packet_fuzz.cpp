// Typed-row result packets as the device writes them, read back by the
// host's decoder against a fixed request (a Boolean and an integer literal
// column of two rows, both projected, ordered by the integer; when the
// input's length is 1 over a multiple of 4, a date column's year and the
// date a month later, a time and a local date-time, ordered by the year;
// when it is 3 over one, zoned date-times in a named zone, at a fixed
// offset and null, with their zone names). Any words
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

const qv::execution::ResidentRowProgramRequest& temporal_request() {
  static const auto* r = [] {
    auto year = op(Code::TemporalAccessor, T::Integer, 0);
    year.operation.accessor = 1;
    auto later = op(Code::TemporalAddDuration, T::Date, 0);
    later.operation.months = 1;
    auto datetimes = qv::execution::ResidentRowColumn::empty(T::LocalDateTime);
    datetimes.ints = {5, 0, -90'000};
    datetimes.nanos = {7, 0, 999'999'999};
    datetimes.validity = {1, 0, 1};
    return new qv::execution::ResidentRowProgramRequest(
        row_request({literal(int_column({18'292, std::nullopt, -1}, T::Date)), year, later,
                     literal(zoned_time_column({{1, 60}, {2, -30}, {3, 0}})), literal(std::move(datetimes))},
                    {1, 2, 3, 4}, {{1, false, true}}));
  }();
  return *r;
}

// Zoned date-times in a named zone, at a fixed offset and null, projected
// with their nanoseconds and zone names.
const qv::execution::ResidentRowProgramRequest& zoned_request() {
  static const auto* r = new qv::execution::ResidentRowProgramRequest([] {
    auto zoned = zoned_datetime_column({{1'600'000'000, 5, "Europe/Paris"}, {0, 0, ""}, {-1, 999'999'999, "+01:00"}});
    zoned.validity[1] = 0;
    return row_request({literal(std::move(zoned))}, {0});
  }());
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::int64_t> words(size / 8);
  if (!words.empty()) std::memcpy(words.data(), data, words.size() * 8);
  const auto& r = size % 2 == 0 ? request() : size % 4 == 1 ? temporal_request() : zoned_request();
  const auto decoded = qv::gpu::decode_row_packet(words, r);
  if (!decoded) return 0;
  const std::uint64_t m = decoded->source_positions.size();
  for (std::uint64_t p : decoded->source_positions) QV_FUZZ_CHECK(p < decoded->input_rows);
  QV_FUZZ_CHECK(decoded->projections.size() == r.projections.size());
  for (const auto& projected : decoded->projections) {
    QV_FUZZ_CHECK(projected.column.validity.size() == m);
    for (std::uint8_t v : projected.column.validity) QV_FUZZ_CHECK(v <= 1);
  }
  QV_FUZZ_CHECK(decoded->receipts.size() == r.manifest.obligations().size());
  return 0;
}

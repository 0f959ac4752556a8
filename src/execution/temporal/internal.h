#pragma once
// Small arithmetic and error helpers shared by the temporal sources.

#include <cstdint>
#include <optional>
#include <string>

#include "execution/temporal/calendar.h"
#include "types/ascii.h"
#include "types/error.h"

namespace qv::execution::temporal_internal {

inline constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
inline constexpr std::int64_t kNanosPerDay = 86'400'000'000'000;
inline constexpr std::int64_t kSecondsPerDay = 86'400;
inline constexpr std::int32_t kMaxOffset = 86'399;

inline std::unexpected<Error> range_error(std::string message) {
  return types::fail(ErrorCode::TemporalRange, std::move(message));
}
inline std::unexpected<Error> type_error(std::string message) {
  return types::fail(ErrorCode::QueryType, std::move(message));
}
inline std::unexpected<Error> internal_error(std::string message) {
  return types::fail(ErrorCode::Internal, std::move(message));
}

template <typename T>
constexpr T floor_div(T a, T b) {
  T q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
// From the remainder, so that no product of the quotient can overflow (a
// quotient floored below INT64_MIN / b times b would).
template <typename T>
constexpr T floor_mod(T a, T b) {
  T r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

inline bool fits_i64(i128 v) { return v >= INT64_MIN && v <= INT64_MAX; }

// Validity of a date-time of the zone-aware calendar: its day in range, and
// nanoseconds below one second except the leap-second form at second 59.
inline bool lib_datetime_valid(std::int64_t seconds, std::int64_t nanos) {
  std::int64_t day = floor_div<std::int64_t>(seconds, kSecondsPerDay);
  if (!lib_day_in_range(day)) return false;
  if (nanos < 0 || nanos >= 2 * kNanosPerSecond) return false;
  if (nanos >= kNanosPerSecond && floor_mod<std::int64_t>(seconds, kSecondsPerDay) % 60 != 59) return false;
  return true;
}

using types::ascii_iequals;
inline bool is_utc_or_z(std::string_view s) { return ascii_iequals(s, "utc") || ascii_iequals(s, "z"); }

}  // namespace qv::execution::temporal_internal

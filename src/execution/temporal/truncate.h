#pragma once
// date.truncate, localtime.truncate, time.truncate, localdatetime.truncate and
// datetime.truncate, with the field overrides that map construction shares.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "execution/temporal/values.h"
#include "types/error.h"

namespace qv::execution {

using types::Result;

enum class TruncationUnit : std::uint8_t {
  Millennium,
  Century,
  Decade,
  Year,
  WeekYear,
  Quarter,
  Month,
  Week,
  Day,
  Hour,
  Minute,
  Second,
  Millisecond,
  Microsecond,
};

Result<TemporalScalar> temporal_truncate(std::string_view name, std::span<const TemporalArg> args);

Result<std::int64_t> truncate_date(std::int64_t epoch_day, TruncationUnit unit);
Result<std::int64_t> truncate_clock(std::int64_t nanos_of_day, TruncationUnit unit);
Result<LocalDateTimeValue> truncate_local_datetime(const LocalDateTimeValue& value, TruncationUnit unit,
                                                   const TemporalArgMap* overrides);
Result<std::int64_t> apply_truncated_date_fields(std::int64_t epoch_day, const TemporalArgMap* overrides);
Result<std::int64_t> apply_truncated_clock_fields(std::int64_t nanos_of_day, TruncationUnit unit,
                                                  const TemporalArgMap* overrides);

}  // namespace qv::execution

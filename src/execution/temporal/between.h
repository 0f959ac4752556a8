#pragma once
// duration.between, duration.inMonths, duration.inDays and duration.inSeconds:
// the duration from a first temporal value to a second, across kinds.

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "execution/temporal/calendar.h"
#include "execution/temporal/values.h"

namespace qv::execution {

struct IntervalZone {
  struct Fixed {
    std::int32_t offset;
    friend bool operator==(const Fixed&, const Fixed&) = default;
  };
  struct Named {
    ZoneText name;
    friend bool operator==(const Named&, const Named&) = default;
  };
  std::variant<Fixed, Named> zone;
  friend bool operator==(const IntervalZone&, const IntervalZone&) = default;
};

struct IntervalLocalDateTime {
  std::int64_t day;    // epoch day
  std::int64_t nanos;  // of the day
  friend bool operator==(const IntervalLocalDateTime&, const IntervalLocalDateTime&) = default;
};

struct IntervalTemporal {
  struct Date {
    std::int64_t day;
  };
  struct LocalTime {
    std::int64_t nanos;
  };
  struct Time {
    std::int32_t offset;
    std::int64_t nanos;
  };
  struct LocalDateTime {
    IntervalLocalDateTime value;
  };
  struct DateTime {
    std::uint32_t nanos;
    std::int64_t seconds;
    IntervalZone zone;
  };
  std::variant<Date, LocalTime, Time, LocalDateTime, DateTime> v;

  static Result<IntervalTemporal> from_value(const TemporalArg& value);
  static Result<IntervalTemporal> attach_zone(const IntervalTemporal& operand, const IntervalZone& zone);
  static Result<std::int64_t> date_epoch_day(const IntervalTemporal& operand);
  static Result<IntervalTemporal> add_days(const IntervalTemporal& operand, std::int64_t days);
  static Result<IntervalTemporal> add_months(const IntervalTemporal& operand, std::int64_t months);
};

Result<IntervalTemporal> interval_zoned_from_local(std::int64_t day, std::int64_t nanos, const IntervalZone& zone);
// mode 0: months, 1: days, 2: nanoseconds.
Result<std::pair<IntervalTemporal, IntervalTemporal>> normalize_interval_pair(const IntervalTemporal& left,
                                                                              const IntervalTemporal& right, int mode);
Result<std::int64_t> interval_until_months(const IntervalTemporal& left, const IntervalTemporal& right);
Result<std::int64_t> interval_until_days(const IntervalTemporal& left, const IntervalTemporal& right);
Result<i128> interval_until_nanos(const IntervalTemporal& left, const IntervalTemporal& right);
Result<std::int64_t> complete_months_between_dates(const CivilDate& a, const CivilDate& b);

// `name` lower-cased: duration.between, duration.inmonths, duration.indays, duration.inseconds.
Result<TemporalScalar> temporal_duration_function(std::string_view name, std::span<const TemporalArg> args);

}  // namespace qv::execution

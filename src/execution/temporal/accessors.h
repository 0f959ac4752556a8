#pragma once
// Property access on temporal and duration values in the host executor
// (d.year, t.offsetMinutes, dur.monthsOfYear). Dates use the wide civil
// calendar, so years far beyond the zone-aware range still answer.

#include <cstdint>
#include <optional>
#include <string_view>

#include "execution/temporal/shared.h"
#include "execution/temporal/values.h"

namespace qv::execution {

// The name as written; letters compared without case.
Result<TemporalScalar> temporal_property(const TemporalScalar& value, std::string_view name);

// A property reader answers with a value, or none when the name does not apply.
Result<std::optional<TemporalScalar>> temporal_date_property(std::int64_t epoch_day, ResidentTemporalAccessor a);
Result<std::optional<TemporalScalar>> temporal_clock_property(std::int64_t nanos_of_day, ResidentTemporalAccessor a);
Result<std::optional<TemporalScalar>> temporal_zone_property(
    const ZoneText& zone, std::int64_t offset_seconds, std::optional<std::pair<std::int64_t, std::uint32_t>> instant,
    ResidentTemporalAccessor a);

namespace executor {
Result<TemporalScalar> evaluate_temporal_accessor(const TemporalScalar& value, ResidentTemporalAccessor a);
}  // namespace executor

}  // namespace qv::execution

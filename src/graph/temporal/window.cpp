#include "graph/temporal/window.h"

#include "types/day_numbers.h"

namespace qv::graph {

namespace {

using types::ErrorCode;
using types::fail;
namespace civil = types::civil;
using i128 = civil::i128;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kMinYear = -262'143;
constexpr std::int64_t kMaxYear = 262'142;
constexpr int kGapSteps = 180;

std::int64_t sat(i128 v) {
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return static_cast<std::int64_t>(v);
}

std::unexpected<types::Error> range_error(const char* message) { return fail(ErrorCode::TemporalRange, message); }

std::unexpected<types::Error> too_many_buckets() {
  return fail(ErrorCode::ResultBudgetExceeded, "window produced too many buckets");
}

// Checks the zone name of a window: present names must be database names.
Result<std::optional<types::TimeZone>> zone_of(const WindowSpec& spec) {
  if (!spec.timezone) return std::optional<types::TimeZone>{};
  auto zone = types::find_time_zone(*spec.timezone);
  if (!zone) return range_error("invalid IANA time zone");
  return std::optional<types::TimeZone>(*zone);
}

// Resolves a wall-clock second in the zone: a repeated time takes the earlier
// instant, a skipped one moves forward a minute at a time.
Result<i128> resolve_local(const types::TimeZone& zone, i128 local, std::int64_t max_local) {
  for (int step = 0;; ++step) {
    auto offsets = zone.offsets_for_local(static_cast<std::int64_t>(local));
    if (offsets.kind != types::LocalOffsets::Kind::Nonexistent) return local - offsets.first;
    if (step == kGapSteps) return range_error("unable to resolve local time across DST gap");
    if (local + 60 > max_local) return range_error("DST gap adjustment overflow");
    local += 60;
  }
}

}  // namespace

Result<ResolvedWindow> ResolvedWindow::resolve(const WindowSpec& spec) {
  ResolvedWindow w;
  w.spec_ = spec;
  if (const auto* cal = std::get_if<CalendarWindow>(&spec.kind)) {
    if ((cal->months == 0) == (cal->days == 0))
      return range_error("calendar window requires exactly one positive month or day component");
    if (!spec.timezone) return range_error("calendar windows require an explicit IANA time zone");
    w.zone_ = QV_TRY(zone_of(spec));
    // The anchor's wall clock, from which every boundary is counted.
    std::int64_t secs = static_cast<std::int64_t>(civil::floor_div(spec.align_nanos, kNanosPerSecond));
    w.anchor_nanos_ = static_cast<std::int64_t>(civil::floor_mod(spec.align_nanos, kNanosPerSecond));
    i128 local = i128(secs) + w.zone_->offset_at(secs);
    w.anchor_day_ = static_cast<std::int64_t>(civil::floor_div(local, kSecondsPerDay));
    w.anchor_second_ = static_cast<std::int64_t>(civil::floor_mod(local, kSecondsPerDay));
    return w;
  }
  const auto& fixed = std::get<FixedWindow>(spec.kind);
  if (fixed.every_nanos < 1 || fixed.every_nanos > fixed.width_nanos)
    return range_error("window width and EVERY must be positive and EVERY cannot exceed width");
  w.zone_ = QV_TRY(zone_of(spec));
  return w;
}

Result<std::vector<WindowBucket>> ResolvedWindow::boundaries(std::int64_t from, std::int64_t to) const {
  std::vector<WindowBucket> out;
  auto emit = [](void* ctx, WindowBucket b) { static_cast<std::vector<WindowBucket>*>(ctx)->push_back(b); };
  if (std::holds_alternative<FixedWindow>(spec_.kind)) {
    QV_CHECK(walk_fixed(from, to, kMaxWindowBuckets, emit, &out));
  } else {
    QV_CHECK(walk_calendar(from, to, kMaxWindowBuckets, emit, &out));
  }
  return out;
}

Result<void> ResolvedWindow::walk_fixed(std::int64_t from, std::int64_t to, std::size_t limit,
                                        void (*emit)(void*, WindowBucket), void* ctx) const {
  const auto& f = std::get<FixedWindow>(spec_.kind);
  const std::int64_t align = spec_.align_nanos, width = f.width_nanos, every = f.every_nanos;
  // The largest start congruent to align that is at most from - width + 1,
  // each step saturating instead of overflowing.
  std::int64_t a = sat(i128(from) - width);
  a = sat(i128(a) + 1);
  a = sat(i128(a) - align);
  std::int64_t q = sat(civil::floor_div(a, every));
  std::int64_t s = sat(i128(align) + sat(i128(q) * every));
  if (s >= to) return {};
  std::size_t count = 0;
  for (;;) {
    std::int64_t end;
    if (__builtin_add_overflow(s, width, &end)) return range_error("window boundary overflow");
    if (end > from) {
      if (count == limit) return too_many_buckets();
      emit(ctx, WindowBucket{s, end});
      ++count;
    }
    std::int64_t next;
    if (__builtin_add_overflow(s, every, &next)) return range_error("window boundary overflow");
    if (next >= to) return {};
    s = next;
  }
}

namespace {

// Boundary k of a calendar window: the anchor's wall-clock date moved k steps,
// at the anchor's wall-clock time, resolved in the zone; in nanoseconds.
struct CalendarSteps {
  const types::TimeZone& zone;
  const CalendarWindow& cal;
  std::int64_t anchor_day, anchor_second, anchor_nanos;
  civil::Ymd anchor_date;

  Result<std::int64_t> boundary(i128 k) const {
    i128 day;
    if (cal.months != 0) {
      civil::Ymd d = civil::add_months(anchor_date, k * cal.months);
      if (d.year < kMinYear || d.year > kMaxYear) return range_error("calendar month is out of range");
      day = civil::days_from_civil(d.year, d.month, d.day);
    } else {
      day = i128(anchor_day) + k * cal.days;
      i128 year = civil::civil_from_days(day).year;
      if (year < kMinYear || year > kMaxYear) return range_error("calendar date overflow");
    }
    // The last second of the last representable day bounds the gap search.
    static const std::int64_t kMaxLocal =
        static_cast<std::int64_t>(civil::days_from_civil(kMaxYear, 12, 31)) * kSecondsPerDay + kSecondsPerDay - 1;
    i128 utc = QV_TRY(resolve_local(zone, day * kSecondsPerDay + anchor_second, kMaxLocal));
    i128 nanos = utc * kNanosPerSecond + anchor_nanos;
    if (nanos < INT64_MIN || nanos > INT64_MAX) return range_error("timestamp nanoseconds overflow");
    return static_cast<std::int64_t>(nanos);
  }

  // The step index whose bucket holds t: computed from t's wall-clock date,
  // then corrected by the few steps that time of day and offsets can shift it.
  Result<i128> index_containing(std::int64_t t) const {
    std::int64_t secs = static_cast<std::int64_t>(civil::floor_div(t, kNanosPerSecond));
    i128 local = i128(secs) + zone.offset_at(secs);
    i128 day = civil::floor_div(local, kSecondsPerDay);
    i128 k;
    if (cal.months != 0) {
      civil::Ymd d = civil::civil_from_days(day);
      i128 diff = (d.year * 12 + d.month - 1) - (anchor_date.year * 12 + anchor_date.month - 1);
      k = civil::floor_div(diff, cal.months);
    } else {
      k = civil::floor_div(day - anchor_day, cal.days);
    }
    std::int64_t b = QV_TRY(boundary(k));
    while (b > t) {
      --k;
      b = QV_TRY(boundary(k));
    }
    for (;;) {
      std::int64_t next = QV_TRY(boundary(k + 1));
      if (next > t) return k;
      ++k;
    }
  }
};

}  // namespace

Result<void> ResolvedWindow::walk_calendar(std::int64_t from, std::int64_t to, std::size_t limit,
                                           void (*emit)(void*, WindowBucket), void* ctx) const {
  const auto& cal = std::get<CalendarWindow>(spec_.kind);
  CalendarSteps steps{*zone_, cal, anchor_day_, anchor_second_, anchor_nanos_, civil::civil_from_days(anchor_day_)};
  i128 k = QV_TRY(steps.index_containing(from));
  std::int64_t start = QV_TRY(steps.boundary(k));
  std::size_t count = 0;
  while (start < to) {
    std::int64_t end = QV_TRY(steps.boundary(k + 1));
    if (end <= start) return fail(ErrorCode::Internal, "calendar window boundaries are not increasing");
    if (count == limit) return too_many_buckets();
    emit(ctx, WindowBucket{start, end});
    ++count;
    start = end;
    ++k;
  }
  return {};
}

Result<std::vector<WindowBucket>> window_boundaries(std::int64_t from, std::int64_t to, const WindowSpec& spec) {
  if (from >= to) return range_error("window range must be non-empty");
  auto window = QV_TRY(ResolvedWindow::resolve(spec));
  return window.boundaries(from, to);
}

}  // namespace qv::graph

#pragma once
// Time windows: fixed windows (tumbling, or hopping when the step is smaller
// than the width) and calendar windows of N months or N days on the wall
// clock of a named zone, and the buckets they cut out of a time range.
//
// Every instant is a signed count of nanoseconds since the Unix epoch; a
// bucket covers [start, end).
//
// Calendar boundaries are a function of the anchor alone: boundary k is the
// anchor's wall-clock date moved k steps (the day of month clamped to the
// target month, never carried over to later boundaries) at the anchor's
// wall-clock time, resolved in the zone. So the buckets of one window never
// depend on the range asked for: the bucket a rollup files a sample under is
// the bucket every query over the same window reports, and the buckets of a
// calendar window partition time.

#include <cstdint>
#include <optional>
#include <type_traits>
#include <string>
#include <variant>
#include <vector>

#include "types/error.h"
#include "types/timezone.h"

namespace qv::graph {

using types::Result;

// The aggregates asked of a window or rollup, one bit each.
struct AggregateSet {
  static constexpr std::uint8_t kAvg = 1;
  static constexpr std::uint8_t kMin = 2;
  static constexpr std::uint8_t kMax = 4;
  static constexpr std::uint8_t kCount = 8;
  static constexpr std::uint8_t kSum = 16;
  static constexpr std::uint8_t kAll = 31;

  std::uint8_t bits = 0;

  bool empty() const noexcept { return bits == 0; }
  bool contains(std::uint8_t bit) const noexcept { return (bits & bit) != 0; }
  friend bool operator==(const AggregateSet&, const AggregateSet&) = default;
};

struct FixedWindow {
  std::int64_t width_nanos = 0;
  std::int64_t every_nanos = 0;
  friend bool operator==(const FixedWindow&, const FixedWindow&) = default;
};

struct CalendarWindow {
  std::uint32_t months = 0;
  std::uint32_t days = 0;
  friend bool operator==(const CalendarWindow&, const CalendarWindow&) = default;
};

using WindowKind = std::variant<FixedWindow, CalendarWindow>;

struct WindowSpec {
  WindowKind kind = FixedWindow{};
  // Fixed: bucket starts are congruent to this modulo the step.
  // Calendar: the anchor instant the steps are counted from.
  std::int64_t align_nanos = 0;
  std::optional<std::string> timezone;
  // Read by query-time window operators only.
  bool emit_empty = false;
  AggregateSet aggregates;

  friend bool operator==(const WindowSpec&, const WindowSpec&) = default;
};

struct WindowBucket {
  std::int64_t start_nanos = 0;
  std::int64_t end_nanos = 0;
  friend bool operator==(const WindowBucket&, const WindowBucket&) = default;
};

// At most this many buckets come back from one call.
inline constexpr std::size_t kMaxWindowBuckets = 1'000'000;

// A checked window with its zone looked up once, for repeated bucket
// computations (rollup maintenance).
class ResolvedWindow {
 public:
  // The window checks without a range: for calendar windows exactly one
  // positive component and a known zone; for fixed windows
  // 1 <= every <= width and, when a zone is named, a known zone.
  static Result<ResolvedWindow> resolve(const WindowSpec& spec);

  // Every bucket that overlaps [from, to), ascending (from < to).
  Result<std::vector<WindowBucket>> boundaries(std::int64_t from, std::int64_t to) const;

  // Calls `fn(WindowBucket)` for every bucket containing instant t (t below
  // the i64 maximum), ascending; computes them directly from t.
  template <typename Fn>
  Result<void> for_each_containing(std::int64_t t, Fn&& fn) const;

  const WindowSpec& spec() const noexcept { return spec_; }

 private:
  // Buckets overlapping [from, to), handed to `emit` in order; more than
  // `limit` of them fail.
  Result<void> walk_fixed(std::int64_t from, std::int64_t to, std::size_t limit, void (*emit)(void*, WindowBucket),
                          void* ctx) const;
  Result<void> walk_calendar(std::int64_t from, std::int64_t to, std::size_t limit, void (*emit)(void*, WindowBucket),
                             void* ctx) const;

  WindowSpec spec_;
  std::optional<types::TimeZone> zone_;
  // Calendar anchor as wall clock: epoch day, second of day, nanosecond.
  std::int64_t anchor_day_ = 0;
  std::int64_t anchor_second_ = 0;
  std::int64_t anchor_nanos_ = 0;
};

// The buckets of `spec` that overlap [from, to), ascending by start.
Result<std::vector<WindowBucket>> window_boundaries(std::int64_t from, std::int64_t to, const WindowSpec& spec);

template <typename Fn>
Result<void> ResolvedWindow::for_each_containing(std::int64_t t, Fn&& fn) const {
  auto emit = [](void* ctx, WindowBucket b) { (*static_cast<std::remove_reference_t<Fn>*>(ctx))(b); };
  if (std::holds_alternative<FixedWindow>(spec_.kind)) return walk_fixed(t, t + 1, kMaxWindowBuckets, emit, &fn);
  return walk_calendar(t, t + 1, kMaxWindowBuckets, emit, &fn);
}

}  // namespace qv::graph

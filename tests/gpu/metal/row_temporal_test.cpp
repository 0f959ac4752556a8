// Typed-row temporal instructions on the device against the CPU reference:
// every component of dates and local times, constant durations added to
// them, and the rows the device leaves to the host.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>

#include "execution/cpu/cpu_row_program.h"
#include "execution/temporal/named_zones.h"
#include "execution/row_program_builders.h"
#include "gpu/metal/device_fixture.h"
#include "gpu/metal/row_program.h"

namespace qv::gpu::row_temporal_test {
namespace {

using namespace execution::testing;
using execution::ResidentRowInstruction;
using execution::ResidentRowProgramRequest;
using execution::ResidentRowProgramResultParts;
using execution::ResidentRowSortKey;
using types::ErrorCode;
using Ints = std::vector<std::optional<std::int64_t>>;

constexpr std::int64_t kNanosPerDay = 86'400'000'000'000;
constexpr std::int64_t kMinDay = -96'465'292;  // -262143-01-01
constexpr std::int64_t kMaxDay = 95'026'236;   // 262142-12-31

tensor::MetalDevice strict_device() {
  mtl::DeviceOptions o;
  o.strict = true;
  return tensor::MetalDevice::over(mtl::Device::create(o));
}

types::Result<ResidentRowProgramResultParts> on_cpu(const ResidentRowProgramRequest& r) {
  const auto scratch = r.scratch_bytes(r.scalar_input_rows()->second);
  if (!scratch) return std::unexpected(scratch.error());
  const execution::ResidentRowPropertyLoader none = [](const auto&, const auto&,
                                                       const auto&) -> types::Result<execution::ResidentRowColumn> {
    return types::fail(ErrorCode::Internal, "no graph");
  };
  auto parts = execution::execute_reference_row_program(r, {}, *scratch, none, types::CancellationToken());
  if (parts)
    for (auto& receipt : parts->receipts) receipt.completion = execution::ResidentDeviceCompletion::Metal;
  return parts;
}

types::Result<ResidentRowProgramResultParts> on_device(const tensor::MetalDevice& device,
                                                       const ResidentRowProgramRequest& r) {
  QV_CHECK(r.validate());
  const std::uint64_t scratch = QV_TRY(r.scratch_bytes(r.scalar_input_rows()->second));
  return run_device_row_program(device, r, scratch, types::CancellationToken());
}

ResidentRowInstruction accessor(std::uint16_t source, std::uint8_t id) {
  auto i = op(Code::TemporalAccessor, T::Integer, source);
  i.operation.accessor = id;
  return i;
}

struct Duration {
  std::int64_t months = 0, days = 0, seconds = 0;
  std::uint32_t nanos = 0;
};

ResidentRowInstruction plus(std::uint16_t source, T type, Duration d) {
  auto i = op(Code::TemporalAddDuration, type, source);
  i.operation.months = d.months;
  i.operation.days = d.days;
  i.operation.seconds = d.seconds;
  i.operation.duration_nanos = d.nanos;
  return i;
}

// Dates: the epoch and the day before it, leap days, ISO weeks that belong
// to the neighbouring year, the ends of the zone-aware range, years before
// 0 and around 1600/1900/2000, month ends that clamp, and nulls.
Ints edge_dates() {
  Ints d = {0,         -1,           18'321,   18'322,  18'630,        18'631,        11'322,
            -719'468,  -719'469,     -135'140, -25'568, 10'956,        10'957,        18'262,
            18'992,    std::nullopt, kMinDay,  kMaxDay, kMinDay + 400, kMaxDay - 400, -1'000'000,
            1'000'000, 2'932'896,    -146'097, 146'097};
  std::mt19937_64 gen(17);
  for (int k = 0; k < 200; ++k)
    d.push_back(k % 23 == 0 ? std::nullopt
                            : std::optional<std::int64_t>(static_cast<std::int64_t>(gen() % 2'000'000) - 1'000'000));
  return d;
}

// Local times: midnight, the last nanosecond, round and ragged clocks, nulls.
Ints edge_clocks() {
  Ints t = {0,
            kNanosPerDay - 1,
            1,
            999'999'999,
            1'000'000'000,
            3'600'000'000'000,
            45'296'789'123'456,
            std::nullopt,
            43'200'000'000'000,
            86'399'000'000'000};
  std::mt19937_64 gen(23);
  for (int k = 0; k < 200; ++k)
    t.push_back(k % 19 == 0 ? std::nullopt
                            : std::optional<std::int64_t>(static_cast<std::int64_t>(gen() % kNanosPerDay)));
  return t;
}

// Local date-times: seconds on the local clock and their nanoseconds, in
// and around the range, before the epoch (floor division), nulls.
execution::ResidentRowColumn local_datetimes() {
  execution::ResidentRowColumn c = execution::ResidentRowColumn::empty(T::LocalDateTime);
  auto add = [&](std::optional<std::pair<std::int64_t, std::uint32_t>> v) {
    c.ints.push_back(v ? v->first : 0);
    c.nanos.push_back(v ? v->second : 0);
    c.validity.push_back(v ? 1 : 0);
  };
  add({{0, 0}});
  add({{-1, 999'999'999}});
  add({{1'582'934'399, 5}});  // 2020-02-28T23:59:59
  add({{1'609'632'000, 123'456'789}});
  add(std::nullopt);
  add({{kMaxDay * 86'400 + 86'399, 999'999'999}});
  add({{kMinDay * 86'400, 0}});
  add({{-62'135'596'800, 1}});  // 0001-01-01
  std::mt19937_64 gen(29);
  for (int k = 0; k < 150; ++k) {
    if (k % 17 == 0) {
      add(std::nullopt);
    } else {
      add({{static_cast<std::int64_t>(gen() % 20'000'000'000) - 10'000'000'000,
            static_cast<std::uint32_t>(gen() % 1'000'000'000)}});
    }
  }
  return c;
}

void expect_agree(const tensor::MetalDevice& device, const ResidentRowProgramRequest& r, const std::string& what) {
  const auto cpu = on_cpu(r);
  ASSERT_TRUE(cpu) << what << ": " << cpu.error().message();
  const auto metal = on_device(device, r);
  testing::expect_same(metal, cpu, what);
  if (metal) {
    auto checked = execution::ResidentRowProgramResult::validate(*metal, r, execution::BackendKind::Metal);
    EXPECT_TRUE(checked) << what << ": " << checked.error().message();
  }
}

TEST(DeviceRowTemporal, DateAndClockComponentsMatchTheReference) {
  const auto device = strict_device();
  struct Case {
    T type;
    Ints rows;
    std::uint8_t first, last;  // accessor ids
  };
  const std::vector<Case> cases = {{T::Date, edge_dates(), 1, 9}, {T::LocalTime, edge_clocks(), 10, 15}};
  for (const auto& c : cases) {
    std::vector<ResidentRowInstruction> p = {literal(int_column(c.rows, c.type))};
    std::vector<std::uint16_t> projections = {0};
    for (std::uint8_t a = c.first; a <= c.last; ++a) {
      projections.push_back(static_cast<std::uint16_t>(p.size()));
      p.push_back(accessor(0, a));
    }
    const std::string what = fmt::format("accessors {}..{}", c.first, c.last);
    expect_agree(device, row_request(p, projections), what);
    // Ordered by a component, then by the value, a page of it.
    expect_agree(device, row_request(p, projections, {{1, true, false}, {0, false, true}}, 3, 40), what + " paged");
  }
}

TEST(DeviceRowTemporal, DurationsAddedMatchTheReference) {
  const auto device = strict_device();
  // Month ends clamp (January 31 plus a month), negative parts, whole days
  // of seconds (and their truncated remainder, which a date drops), a
  // duration longer than a day on a clock, nanoseconds that carry.
  const std::vector<Duration> durations = {
      {},
      {1, 0, 0, 0},
      {-1, 0, 0, 0},
      {13, 5, 0, 0},
      {-25, -40, -90'000, 5},
      {0, 0, 86'399, 999'999'999},
      {0, 0, -1, 0},
      {0, 0, 3 * 86'400 + 7, 0},
      {0, 0, -86'401, 1},
      {1'200, -36'500, 0, 0},
      {0, 0, std::numeric_limits<std::int64_t>::min() / 2, 3},
  };
  const Ints dates = [] {
    Ints d = edge_dates();
    d.erase(std::remove_if(d.begin(), d.end(),
                           [](const auto& v) { return v && (*v < kMinDay + 40'000 || *v > kMaxDay - 40'000); }),
            d.end());
    d.push_back(18'292);  // 2020-01-31
    d.push_back(18'658);  // 2021-01-31
    return d;
  }();
  for (std::size_t k = 0; k < durations.size(); ++k) {
    const Duration& d = durations[k];
    const std::string what = fmt::format("duration {} ({}M {}D {}S {}N)", k, d.months, d.days, d.seconds, d.nanos);
    if (d.seconds > -1'000'000'000'000) {
      // 0 the date, 1 plus the duration, 2 its year, 3 plus it again.
      const std::vector<ResidentRowInstruction> p = {literal(int_column(dates, T::Date)), plus(0, T::Date, d),
                                                     accessor(1, 1), plus(1, T::Date, d)};
      expect_agree(device, row_request(p, {0, 1, 2, 3}), what + " on dates");
      expect_agree(device, row_request(p, {3, 1}, {{1, false, false}}, 0, 25), what + " on dates, ordered");
    }
    const std::vector<ResidentRowInstruction> q = {literal(int_column(edge_clocks(), T::LocalTime)),
                                                   plus(0, T::LocalTime, d), accessor(1, 10), accessor(1, 15)};
    expect_agree(device, row_request(q, {0, 1, 2, 3}), what + " on clocks");
  }
}

TEST(DeviceRowTemporal, LocalDateTimeComponentsAndMovesMatchTheReference) {
  const auto device = strict_device();
  std::vector<ResidentRowInstruction> p = {literal(local_datetimes())};
  std::vector<std::uint16_t> projections;
  for (std::uint8_t a = 1; a <= 15; ++a) {
    projections.push_back(static_cast<std::uint16_t>(p.size()));
    p.push_back(accessor(0, a));
  }
  expect_agree(device, row_request(p, projections), "local date-time components");
  expect_agree(device, row_request(p, projections, {{1, false, true}, {15, true, false}}, 2, 30),
               "local date-time components, paged");
  // Moves, and components of the moved value and of a value moved twice.
  const std::vector<Duration> durations = {
      {1, 0, 0, 0}, {-13, 3, 0, 0}, {0, 0, -1, 0}, {0, -1, 86'399, 999'999'999}, {2, 1, 90'061, 1}};
  for (const Duration& d : durations) {
    std::vector<ResidentRowInstruction> q = {literal(local_datetimes()), plus(0, T::LocalDateTime, d),
                                             plus(1, T::LocalDateTime, d)};
    for (std::uint8_t a : {1, 3, 6, 10, 11, 12, 15}) q.push_back(accessor(1, a));
    q.push_back(accessor(2, 6));
    q.push_back(accessor(2, 15));
    std::vector<std::uint16_t> out;
    for (std::uint16_t r = 3; r < q.size(); ++r) out.push_back(r);
    const auto r = row_request(q, out);
    const std::string what = fmt::format("local date-time plus {}M {}D {}S {}N", d.months, d.days, d.seconds, d.nanos);
    // The range's last rows move out of it: the device leaves them to the
    // host, the reference fails as the host does.
    const auto cpu = on_cpu(r);
    const auto metal = on_device(device, r);
    if (!cpu) {
      ASSERT_FALSE(metal) << what;
      EXPECT_EQ(metal.error().code(), ErrorCode::GpuAdmissionFailure) << what;
    } else {
      testing::expect_same(metal, cpu, what);
    }
  }
  // Without the rows at the range's ends every move answers.
  execution::ResidentRowColumn inner = local_datetimes();
  for (std::size_t k : {5, 6}) inner.validity[k] = 0, inner.ints[k] = 0, inner.nanos[k] = 0;
  for (const Duration& d : durations) {
    std::vector<ResidentRowInstruction> q = {literal(inner), plus(0, T::LocalDateTime, d), accessor(1, 1),
                                             accessor(1, 4), accessor(1, 13)};
    expect_agree(device, row_request(q, {2, 3, 4}), fmt::format("moved {}M {}S", d.months, d.seconds));
  }
}

TEST(DeviceRowTemporal, TimeComponentsAndMovesMatchTheReference) {
  const auto device = strict_device();
  // Offsets east and west, with seconds, at the range's ends; clocks at the
  // day's ends.
  const auto times = [] {
    std::vector<std::pair<std::int64_t, std::int32_t>> rows = {
        {0, 0}, {kNanosPerDay - 1, -86'399}, {45'296'789'123'456, 19'800}, {1, -30}, {3'600'000'000'000, 86'399}};
    std::mt19937_64 gen(31);
    for (int k = 0; k < 120; ++k)
      rows.emplace_back(static_cast<std::int64_t>(gen() % kNanosPerDay),
                        static_cast<std::int32_t>(gen() % 172'799) - 86'399);
    auto c = zoned_time_column(rows);
    c.validity[7] = 0, c.ints[7] = 0, c.offset_seconds[7] = 0;
    return c;
  }();
  std::vector<ResidentRowInstruction> p = {literal(times)};
  std::vector<std::uint16_t> projections;
  for (std::uint8_t a = 10; a <= 19; ++a) {
    projections.push_back(static_cast<std::uint16_t>(p.size()));
    auto i = accessor(0, a);
    if (a == 16 || a == 17) {
      i.output_type = T::String;
      i.operation.capacity = 9;
    }
    p.push_back(i);
  }
  expect_agree(device, row_request(p, projections), "time components");
  expect_agree(device, row_request(p, projections, {{3, false, false}, {1, true, true}}, 4, 20),
               "time components, ordered by the offset text");
  for (const Duration& d : {Duration{}, Duration{3, 2, -1, 0}, Duration{0, 0, 86'400 * 5 + 61, 999'999'999}}) {
    const std::vector<ResidentRowInstruction> q = {literal(times), plus(0, T::ZonedTime, d), accessor(1, 10),
                                                   accessor(1, 15), accessor(1, 19)};
    expect_agree(device, row_request(q, {2, 3, 4}), fmt::format("time plus {}S {}N", d.seconds, d.nanos));
  }
}

// Local date-times and times are projected with their lanes (nulls with
// zero lanes, pages in another key's order).
TEST(DeviceRowTemporal, LaneRegistersAreProjected) {
  const auto device = strict_device();
  const auto times = zoned_time_column({{5, 60}, {0, -86'399}, {kNanosPerDay - 1, 19'800}, {7, -30}});
  execution::ResidentRowColumn inner = local_datetimes();
  for (std::size_t k : {5, 6}) inner.validity[k] = 0, inner.ints[k] = 0, inner.nanos[k] = 0;
  const std::vector<ResidentRowInstruction> p = {literal(inner), accessor(0, 1),
                                                 plus(0, T::LocalDateTime, {0, 0, 61, 5})};
  expect_agree(device, row_request(p, {0, 2, 1}), "local date-times projected");
  expect_agree(device, row_request(p, {2, 0}, {{1, true, false}}, 5, 17), "local date-times paged by their year");
  const std::vector<ResidentRowInstruction> q = {literal(times), plus(0, T::ZonedTime, {0, 0, -3'600, 0})};
  expect_agree(device, row_request(q, {1, 0}), "times projected");
  // Clocks whose instants leave 64 bits saturate, in both directions, and
  // still order by their offsets.
  constexpr std::int64_t kWordMax = std::numeric_limits<std::int64_t>::max();
  const auto far = zoned_time_column(
      {{kWordMax - 5, -3'600}, {kWordMax - 5, -7'200}, {-kWordMax, 3'600}, {3, 0}, {-kWordMax, 60}, {kWordMax, 0}});
  expect_agree(device, row_request({literal(far)}, {0}, {{0, false, false}}), "saturated instants ordered");
}

// Times with offsets, local date-times and zoned date-times as sort keys,
// alone, before and after an integer key of few values, both directions,
// nulls either side, whole orders and pages: the host's order of each kind
// (a time by its instant, then its offset; a date-time by its seconds and
// nanoseconds, a zoned one then by its zone's name), ties in row order.
TEST(DeviceRowTemporal, LaneRegistersSortAsTheReference) {
  const auto device = strict_device();
  // Times: one instant at several offsets, one clock at several offsets,
  // the day's ends, instants that saturate, duplicates, nulls.
  auto times = [] {
    std::vector<std::pair<std::int64_t, std::int32_t>> rows = {{36'000'000'000'000, 3'600},
                                                               {32'400'000'000'000, 0},
                                                               {54'000'000'000'000, 18'000},
                                                               {36'000'000'000'000, 0},
                                                               {36'000'000'000'000, -3'600},
                                                               {0, 64'800},
                                                               {kNanosPerDay - 1, -64'800},
                                                               {0, -64'800},
                                                               {kNanosPerDay - 1, 64'800},
                                                               {32'400'000'000'000, 0},
                                                               {0, 0},
                                                               {5, 1}};
    std::mt19937_64 gen(41);
    for (int k = 0; k < 150; ++k)
      rows.emplace_back(static_cast<std::int64_t>(gen() % 8) * 1'800'000'000'000,
                        static_cast<std::int32_t>(gen() % 5) * 1'800 - 3'600);
    auto c = zoned_time_column(rows);
    for (std::size_t k = 13; k < c.validity.size(); k += 11) c.validity[k] = 0, c.ints[k] = 0, c.offset_seconds[k] = 0;
    return c;
  }();
  // Local date-times: seconds shared by several nanoseconds, duplicates.
  auto locals = [] {
    // Within the range once moved.
    execution::ResidentRowColumn c = local_datetimes();
    for (std::size_t k : {5, 6}) c.ints[k] = 0;
    std::mt19937_64 gen(43);
    for (int k = 0; k < 120; ++k) {
      const bool null = k % 13 == 5;
      c.ints.push_back(null ? 0 : static_cast<std::int64_t>(gen() % 4) - 2);
      c.nanos.push_back(null ? 0 : static_cast<std::uint32_t>(gen() % 3) * 499'999'999);
      c.validity.push_back(null ? 0 : 1);
    }
    return c;
  }();
  // Zoned date-times: one instant in zones that share a prefix, are
  // prefixes of each other or differ past eight bytes; nanoseconds that
  // split an instant's second; duplicates; nulls with empty names.
  // Named zones moved by a duration are the host's, so only fixed offsets
  // are moved.
  const std::vector<std::string> named = {"Z",   "+00:00",    "Europe/Paris",     "Europe/Par",       "+01:00",
                                          "UTC", "+01:00:30", "America/New_York", "America/New_Yorl", "Asia/Kolkata",
                                          ""};
  const std::vector<std::string> fixed = {"+01:00", "+00:00", "-00:00:30", "-05:30", "+14:00", "+01:00:30"};
  auto zoned = [](const std::vector<std::string>& zones) {
    std::vector<std::tuple<std::int64_t, std::uint32_t, std::string>> rows;
    std::mt19937_64 gen(47);
    for (int k = 0; k < 160; ++k)
      rows.emplace_back(1'600'000'000 + static_cast<std::int64_t>(gen() % 3), static_cast<std::uint32_t>(gen() % 2) * 7,
                        zones[gen() % (zones.size() - 1)]);
    rows.emplace_back(-1, 999'999'999, zones[0]);
    rows.emplace_back(-1, 999'999'999, zones[1]);
    auto c = zoned_datetime_column(rows);
    // Nulls: no seconds, nanoseconds or name.
    execution::ResidentRowColumn out = execution::ResidentRowColumn::empty(T::ZonedDateTime);
    for (std::size_t k = 0; k < rows.size(); ++k) {
      const bool null = k % 17 == 3;
      out.ints.push_back(null ? 0 : c.ints[k]);
      out.nanos.push_back(null ? 0 : c.nanos[k]);
      if (!null) out.bytes.insert(out.bytes.end(), c.bytes.begin() + c.offsets[k], c.bytes.begin() + c.offsets[k + 1]);
      out.offsets.push_back(static_cast<std::uint32_t>(out.bytes.size()));
      out.validity.push_back(null ? 0 : 1);
    }
    return out;
  };
  struct Column {
    std::string name;
    execution::ResidentRowColumn column;
    Duration move;
    std::vector<std::uint16_t> keys;  // the register itself, its move
  };
  const std::vector<Column> columns = {{"times", times, {0, 0, -5'400, 0}, {0, 2}},
                                       {"local date-times", locals, {1, 2, 3, 499'999'999}, {0, 2}},
                                       {"zoned date-times", zoned(named), {}, {0}},
                                       {"fixed-offset zoned date-times", zoned(fixed), {0, 1, 1, 0}, {0, 2}}};
  struct Page {
    std::uint64_t offset, limit;
  };
  const std::vector<Page> pages = {{0, execution::kResidentNoLimit}, {0, 1}, {0, 7}, {3, 5}, {0, 60}};
  int runs = 0;
  for (const Column& c : columns) {
    const std::uint64_t n = c.column.validity.size();
    Ints tiers;
    for (std::uint64_t k = 0; k < n; ++k) tiers.push_back(static_cast<std::int64_t>(k % 3));
    const bool moved = c.keys.size() == 2;
    const std::vector<ResidentRowInstruction> p = {literal(c.column), literal(int_column(tiers)),
                                                   moved ? plus(0, c.column.type, c.move) : literal(c.column)};
    for (const std::uint16_t key : c.keys)
      for (const bool descending : {false, true})
        for (const bool nulls_first : {false, true}) {
          const std::vector<std::vector<ResidentRowSortKey>> orders = {
              {{key, descending, nulls_first}},
              {{key, descending, nulls_first}, {1, !descending, false}},
              {{1, false, false}, {key, descending, nulls_first}}};
          for (const auto& keys : orders)
            for (const Page& page : pages) {
              expect_agree(
                  device, row_request(p, {0, 1, 2}, keys, page.offset, page.limit, 1000, 1000),
                  fmt::format("{} by register {} ({} keys), {} nulls {}, skip {} limit {}", c.name, key, keys.size(),
                              descending ? "DESC" : "ASC", nulls_first ? "first" : "last", page.offset, page.limit));
              ++runs;
            }
        }
  }
  EXPECT_EQ(runs, 7 * 2 * 2 * 3 * 5);
}

// Zoned date-times ordered by their zone names over more rows than one
// host pass takes at a time, each stretch meeting the names in another
// order than their byte order, so each stretch's own numbering of the
// names differs from the others' and from the order. One instant, so the
// names alone decide; nulls among them; whole orders, both directions,
// and pages whose candidates are every row tied with the last one.
TEST(DeviceRowTemporal, ZoneNamesOrderAcrossManyRows) {
  const auto device = strict_device();
  const std::vector<std::string> zones = {"Europe/Paris", "+01:00", "America/New_York", "Europe/Par", "Z", "",
                                          "Asia/Kolkata", "+00:00"};
  constexpr std::uint64_t kStretch = 40'000;
  constexpr std::uint64_t kRows = 5 * kStretch + 17;
  execution::ResidentRowColumn c = execution::ResidentRowColumn::empty(T::ZonedDateTime);
  for (std::uint64_t k = 0; k < kRows; ++k) {
    const bool null = k % 97 == 11;
    // Each stretch starts at another name and walks them at its own step.
    const std::uint64_t stretch = k / kStretch;
    const std::string& zone = zones[(stretch * 3 + (k % kStretch) * (stretch % 2 == 0 ? 1 : 7)) % zones.size()];
    c.ints.push_back(null ? 0 : 1'600'000'000);
    c.nanos.push_back(null ? 0 : 5);
    if (!null) c.bytes.insert(c.bytes.end(), zone.begin(), zone.end());
    c.offsets.push_back(static_cast<std::uint32_t>(c.bytes.size()));
    c.validity.push_back(null ? 0 : 1);
  }
  Ints tiers;
  for (std::uint64_t k = 0; k < kRows; ++k) tiers.push_back(static_cast<std::int64_t>(k % 2));
  const std::vector<ResidentRowInstruction> p = {literal(c), literal(int_column(tiers))};
  for (const bool descending : {false, true}) {
    for (const std::uint64_t limit : {execution::kResidentNoLimit, std::uint64_t{30}}) {
      expect_agree(device, row_request(p, {1, 0}, {{0, descending, !descending}}, 0, limit, kRows, kRows),
                   fmt::format("zone names {} limit {}", descending ? "DESC" : "ASC", limit));
    }
    expect_agree(device, row_request(p, {1, 0}, {{1, false, false}, {0, descending, false}}, 3, 90'000, kRows, kRows),
                 fmt::format("a tier, then zone names {}", descending ? "DESC" : "ASC"));
    // Ordered by the tier alone: the names are written at the kept rows.
    expect_agree(device, row_request(p, {0, 1}, {{1, descending, false}}, 2, 500, kRows, kRows),
                 fmt::format("zone names at the kept rows, tiers {}", descending ? "DESC" : "ASC"));
  }
}

// Runs after larger ones reuse their memory: the kept scratch buffers,
// the packet's pages and freed host columns. Columns past a huge page's
// size, then small ones; full orders with skipped rows, pages and orders
// without keys; each must be the reference's answer, nothing of an earlier
// run left in it.
TEST(DeviceRowTemporal, RunsAfterLargerRunsMatchTheReference) {
  const auto device = strict_device();
  const std::vector<std::string> zones = {"Europe/Paris", "+01:00", "America/New_York", "Z", "Asia/Kolkata"};
  const auto program = [&](std::uint64_t rows) {
    execution::ResidentRowColumn c = execution::ResidentRowColumn::empty(T::ZonedDateTime);
    Ints tiers;
    for (std::uint64_t k = 0; k < rows; ++k) {
      const bool null = k % 89 == 7;
      const std::string& zone = zones[(k * 7 + rows) % zones.size()];
      // About a dozen rows share each second, so the lanes and names decide.
      c.ints.push_back(null ? 0 : 1'600'000'000 + static_cast<std::int64_t>((k * 7919 + rows) % (rows / 12 + 1)));
      c.nanos.push_back(null ? 0 : static_cast<std::uint32_t>((k * 31) % 3));
      if (!null) c.bytes.insert(c.bytes.end(), zone.begin(), zone.end());
      c.offsets.push_back(static_cast<std::uint32_t>(c.bytes.size()));
      c.validity.push_back(null ? 0 : 1);
      tiers.push_back(static_cast<std::int64_t>((k + rows) % 3));
    }
    return std::vector<ResidentRowInstruction>{literal(c), literal(int_column(tiers))};
  };
  constexpr std::uint64_t kAll = execution::kResidentNoLimit;
  struct Case {
    std::uint64_t rows;
    std::vector<ResidentRowSortKey> keys;
    std::uint64_t skip, limit;
  };
  const std::vector<Case> cases = {
      {300'017, {{0, false, false}}, 0, kAll},
      {300'017, {{0, true, true}}, 11, kAll},
      {300'017, {}, 5, kAll},
      {300'017, {{1, false, false}, {0, false, false}}, 7, 100},
      {1'003, {{0, false, false}}, 3, kAll},
      {1'003, {{0, true, false}}, 0, kAll},
      {1'003, {{1, true, false}, {0, false, true}}, 2, 40},
      {1'003, {}, 0, kAll},
      {1'003, {}, 9, 20},
  };
  for (const Case& c : cases) {
    const auto p = program(c.rows);
    expect_agree(device, row_request(p, {1, 0}, c.keys, c.skip, c.limit, c.rows, c.rows),
                 fmt::format("{} rows, {} keys, skip {}, limit {}", c.rows, c.keys.size(), c.skip, c.limit));
  }
}

// Date-time first keys over tiles of many rows, whose seconds tie in
// runs of hundreds so each tile's page, and its cuts, turn on the
// nanoseconds (and a zoned value's name), then on a second key or the row;
// nulls at a stride, so a null page's last row ties with every null row.
TEST(DeviceRowTemporal, TiedSecondsCutBackToTheirPages) {
  const auto device = strict_device();
  constexpr int kRows = 20000;
  std::mt19937_64 rng(53);
  const std::vector<std::string> zones = {"+01:00", "Z", "-05:30", "Europe/Paris"};
  auto locals = execution::ResidentRowColumn::empty(T::LocalDateTime);
  auto zoned = execution::ResidentRowColumn::empty(T::ZonedDateTime);
  Ints tiers;
  for (int r = 0; r < kRows; ++r) {
    const bool null = r % 9 == 4;
    const auto seconds = 1'600'000'000 + static_cast<std::int64_t>(rng() % 50);
    const auto nanos = static_cast<std::uint32_t>(rng() % 3) * 333'333'333;
    locals.ints.push_back(null ? 0 : seconds);
    locals.nanos.push_back(null ? 0 : nanos);
    locals.validity.push_back(null ? 0 : 1);
    const std::string& zone = zones[rng() % zones.size()];
    zoned.ints.push_back(null ? 0 : seconds);
    zoned.nanos.push_back(null ? 0 : nanos);
    if (!null) zoned.bytes.insert(zoned.bytes.end(), zone.begin(), zone.end());
    zoned.offsets.push_back(static_cast<std::uint32_t>(zoned.bytes.size()));
    zoned.validity.push_back(null ? 0 : 1);
    tiers.push_back(static_cast<std::int64_t>(rng() % 4));
  }
  const std::vector<ResidentRowInstruction> program = {literal(locals), literal(zoned), literal(int_column(tiers))};
  for (std::uint16_t reg : {0, 1})
    for (bool descending : {false, true})
      for (bool nulls_first : {false, true})
        for (bool tie_key : {false, true})
          for (const auto& [skip, limit] :
               std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}, {0, 10}, {7, 93}}) {
            std::vector<ResidentRowSortKey> keys = {{reg, descending, nulls_first}};
            if (tie_key) keys.push_back({2, !descending, false});
            const auto what = fmt::format("register {} descending {} nulls first {} tie key {} skip {} limit {}", reg,
                                          descending, nulls_first, tie_key, skip, limit);
            expect_agree(device, row_request(program, {reg, 2}, keys, skip, limit, 1000, kRows), what);
            // 20 tiles, each keeping the page's rows.
            EXPECT_EQ(row_sort_candidates_for_testing(), 20 * (skip + limit)) << what;
          }
}

// Local date-times and times of literal rows over several of the host's
// stretches (each writes its own rows' words and lanes into the image):
// whole orders project every row's lane, pages end among rows tied on
// their seconds so the lanes decide, nulls either end, a skip past the end.
TEST(DeviceRowTemporal, LaneColumnsOfManyRowsMatchTheReference) {
  const auto device = strict_device();
  constexpr std::uint64_t kRows = 200'003;
  auto locals = execution::ResidentRowColumn::empty(T::LocalDateTime);
  auto times = execution::ResidentRowColumn::empty(T::ZonedTime);
  for (std::uint64_t k = 0; k < kRows; ++k) {
    const bool null = k % 97 == 11;
    // About ten rows share a second; the lane differs along the rows.
    locals.ints.push_back(null ? 0 : 1'600'000'000 + static_cast<std::int64_t>((k * 7919) % (kRows / 10)));
    locals.nanos.push_back(null ? 0 : static_cast<std::uint32_t>(k % 5) * 200'000'000);
    locals.validity.push_back(null ? 0 : 1);
    times.ints.push_back(null ? 0 : static_cast<std::int64_t>((k * 104'729) % 96) * 900'000'000'000);
    times.offset_seconds.push_back(null ? 0 : static_cast<std::int32_t>(k % 9) * 1'800 - 7'200);
    times.validity.push_back(null ? 0 : 1);
  }
  constexpr std::uint64_t kAll = execution::kResidentNoLimit;
  struct Case {
    const execution::ResidentRowColumn* column;
    bool descending, nulls_first;
    std::uint64_t skip, limit;
    // Ordered by the tiers, a page's lanes are read at its kept rows only.
    std::uint16_t key = 0;
  };
  const std::vector<Case> cases = {
      {&locals, false, false, 0, kAll},      {&locals, true, true, 0, 100},    {&locals, false, false, 7, 30},
      {&locals, false, true, kRows + 3, 10}, {&times, true, false, 0, kAll},   {&times, false, true, 0, 100},
      {&times, true, true, 4, 60},           {&locals, true, false, 5, 70, 1}, {&times, false, true, 3, 80, 1},
  };
  Ints tiers;
  for (std::uint64_t k = 0; k < kRows; ++k) tiers.push_back(static_cast<std::int64_t>(k % 3));
  // The pages by the tiers over fewer rows, so that no lane an earlier
  // run left in a pooled file lies where these rows' would.
  const auto fewer = [](execution::ResidentRowColumn c, std::size_t n) {
    c.ints.resize(n);
    if (!c.nanos.empty()) c.nanos.resize(n);
    if (!c.offset_seconds.empty()) c.offset_seconds.resize(n);
    c.validity.resize(n);
    return c;
  };
  for (const Case& c : cases) {
    const std::uint64_t rows = c.key == 0 ? kRows : kRows - 11;
    const std::vector<ResidentRowInstruction> p = {literal(fewer(*c.column, rows)),
                                                   literal(fewer(int_column(tiers), rows))};
    expect_agree(device, row_request(p, {0, 1}, {{c.key, c.descending, c.nulls_first}}, c.skip, c.limit, rows, rows),
                 fmt::format("{}, {} {} nulls {}, skip {} limit {}", c.column == &locals ? "local date-times" : "times",
                             c.key == 0 ? "by itself" : "by tiers", c.descending ? "DESC" : "ASC",
                             c.nulls_first ? "first" : "last", c.skip, c.limit));
  }
}

// Zoned date-times of literal rows: fixed offsets of every spelling the
// host reads, and named zones at and around their changes through the
// rules the accessors carry.
TEST(DeviceRowTemporal, ZonedComponentsMatchTheReference) {
  const auto device = strict_device();
  std::vector<std::tuple<std::int64_t, std::uint32_t, std::string>> rows = {{0, 0, "+00:00"},
                                                                            {-1, 999'999'999, "-05:30"},
                                                                            {1'609'459'199, 5, "+14:00"},
                                                                            {86'399, 1, "-00:00:30"},
                                                                            {951'782'400, 7, "+0530"},
                                                                            {1'000'000'000, 0, "-18:00"},
                                                                            {-2'208'988'800, 3, "+01 : 00"},
                                                                            {123, 4,
                                                                             "\xe2\x88\x92"
                                                                             "05:00"}};
  // Europe/Paris changes at 2021-03-28T01:00Z and 2021-10-31T01:00Z.
  for (const std::int64_t change : {1'616'893'200LL, 1'635'642'000LL})
    for (const std::int64_t d : {-3'601LL, -1LL, 0LL, 1LL, 3'600LL}) rows.emplace_back(change + d, 9, "Europe/Paris");
  rows.emplace_back(-6'000'000'000LL, 0, "Europe/Paris");  // before the rules' years: the host's
  const auto rules = execution::resident_named_zone_table_bytes(std::vector<std::string>{"Europe/Paris"});
  ASSERT_TRUE(rules);
  auto zoned_accessor = [&](std::uint16_t source, std::uint8_t id) {
    auto i = accessor(source, id);
    i.operation.zone_rules = *rules;
    if (id == 17) {
      i.output_type = T::String;
      i.operation.capacity = 9;
    }
    return i;
  };
  auto program = [&](std::size_t count) {
    std::vector<std::tuple<std::int64_t, std::uint32_t, std::string>> some(rows.begin(), rows.begin() + count);
    std::vector<ResidentRowInstruction> p = {literal(zoned_datetime_column(some))};
    for (std::uint8_t a = 1; a <= 21; ++a)
      if (a != 16) p.push_back(zoned_accessor(0, a));
    return p;
  };
  std::vector<std::uint16_t> all;
  for (std::uint16_t r = 0; r <= 20; ++r) all.push_back(r);
  expect_agree(device, row_request(program(rows.size() - 1), all), "zoned components");
  expect_agree(device, row_request(program(rows.size() - 1), all, {{17, true, false}}, 2, 9),
               "zoned components ordered by the offset text");
  // An instant before the rules' years is the host's on the device.
  const auto r = row_request(program(rows.size()), all);
  ASSERT_TRUE(on_cpu(r));
  const auto got = on_device(device, r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), ErrorCode::GpuAdmissionFailure) << got.error().message();
  // Moves of the fixed-offset rows.
  std::vector<std::tuple<std::int64_t, std::uint32_t, std::string>> fixed(rows.begin(), rows.begin() + 8);
  for (const Duration& d : {Duration{1, -2, 3'661, 999'999'999}, Duration{-13, 0, 0, 0}, Duration{0, 0, -1, 1}}) {
    const std::vector<ResidentRowInstruction> q = {literal(zoned_datetime_column(fixed)), plus(0, T::ZonedDateTime, d),
                                                   zoned_accessor(1, 6), zoned_accessor(1, 10), zoned_accessor(1, 21)};
    expect_agree(device, row_request(q, {1, 2, 3, 4}),
                 fmt::format("zoned plus {}M {}D {}S", d.months, d.days, d.seconds));
  }
}

// A packet of a time and a local date-time projection, rebuilt from the
// device's decoded answer: header, sources, each section's values, lane
// (a zoned date-time's also its name lengths) and validity, a zoned
// date-time's names, receipts.
std::vector<std::int64_t> lane_packet(const ResidentRowProgramResultParts& parts, std::size_t projections,
                                      std::uint64_t zone_capacity = 0) {
  std::vector<std::int64_t> w(20, 0);
  w[0] = static_cast<std::int64_t>(kRowPacketMagic);
  w[14] = static_cast<std::int64_t>(parts.input_rows);
  const auto m = static_cast<std::int64_t>(parts.source_positions.size());
  w[15] = w[16] = m;
  w[17] = static_cast<std::int64_t>(projections);
  w[18] = static_cast<std::int64_t>(parts.receipts.size());
  for (auto p : parts.source_positions) w.push_back(static_cast<std::int64_t>(p));
  for (const auto& p : parts.projections) {
    w.push_back(p.reg);
    w.push_back(static_cast<std::int64_t>(p.column.type));
    for (std::int64_t k = 0; k < m; ++k) w.push_back(p.column.ints[k]);
    for (std::int64_t k = 0; k < m; ++k)
      w.push_back(p.column.type == T::ZonedTime ? std::int64_t{p.column.offset_seconds[k]}
                                                : std::int64_t{p.column.nanos[k]});
    const bool zoned = p.column.type == T::ZonedDateTime;
    // A zoned date-time's names: their lengths before the validity, then
    // after it a slot of the zone capacity each, zero-padded to whole
    // words.
    std::vector<std::uint8_t> names((static_cast<std::uint64_t>(m) * zone_capacity + 7) / 8 * 8, 0);
    for (std::int64_t k = 0; zoned && k < m; ++k) {
      const std::uint32_t from = p.column.offsets[k], to = p.column.offsets[k + 1];
      w.push_back(to - from);
      std::copy(p.column.bytes.begin() + from, p.column.bytes.begin() + to,
                names.begin() + static_cast<std::ptrdiff_t>(static_cast<std::uint64_t>(k) * zone_capacity));
    }
    for (std::int64_t k = 0; k < m; ++k) w.push_back(p.column.validity[k]);
    if (!zoned) continue;
    for (std::size_t at = 0; at < names.size(); at += 8) {
      std::int64_t word = 0;
      std::memcpy(&word, names.data() + at, 8);
      w.push_back(word);
    }
  }
  for (const auto& q : parts.receipts) {
    const bool sort = q.obligation.kind == execution::ResidentObligationKind::Sort;
    for (std::int64_t v : {static_cast<std::int64_t>(q.execution.high), static_cast<std::int64_t>(q.execution.low),
                           static_cast<std::int64_t>(q.obligation.id), std::int64_t{sort ? 9 : 3}, std::int64_t{1},
                           std::int64_t{q.obligation.scope.index}, static_cast<std::int64_t>(q.input_cardinality),
                           static_cast<std::int64_t>(q.output_cardinality), std::int64_t{2}})
      w.push_back(v);
  }
  return w;
}

TEST(DeviceRowTemporal, CorruptLanesAreErrors) {
  const auto device = strict_device();
  auto datetimes = execution::ResidentRowColumn::empty(T::LocalDateTime);
  datetimes.ints = {5, 0, -90'000};
  datetimes.nanos = {7, 0, 999'999'999};
  datetimes.validity = {1, 0, 1};
  const auto r = row_request({literal(zoned_time_column({{1, 60}, {2, -30}, {3, 0}})), literal(datetimes)}, {0, 1});
  const auto parts = on_device(device, r);
  ASSERT_TRUE(parts) << parts.error().message();
  const std::vector<std::int64_t> good = lane_packet(*parts, 2);
  const auto decoded = decode_row_packet(good, r);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->projections, parts->projections);
  // Words: 20 header, 3 sources, the time's section at 23 (values 25..27,
  // offsets 28..30, validity 31..33), the local date-time's at 34 (values
  // 36..38, nanoseconds 39..41, validity 42..44).
  const std::string validity = "Metal resident row packet contains invalid projection validity";
  const std::vector<std::tuple<const char*, std::size_t, std::int64_t, std::string>> cases = {
      {"offset beyond 32 bits", 28, std::int64_t{1} << 40, "Metal resident row packet contains an invalid time offset"},
      {"nanoseconds of a second", 39, 1'000'000'000, "Metal resident row packet contains invalid datetime nanoseconds"},
      {"negative nanoseconds", 41, -1, "Metal resident row packet contains invalid datetime nanoseconds"},
      {"a null row's lane", 40, 3, "Metal resident row packet contains a temporal lane of a null row"},
      {"a null row's value", 37, 9, "Metal resident row packet contains a temporal lane of a null row"},
      {"a time's present row made null", 31, 0, "Metal resident row packet contains a temporal lane of a null row"},
      {"a local date-time's present row made null", 42, 0,
       "Metal resident row packet contains a temporal lane of a null row"},
      {"a time's validity", 33, 2, validity},
      {"a local date-time's validity", 44, 2, validity},
      {"type", 35, 7, "Metal resident row packet contains an invalid projection type"},
  };
  for (const auto& [what, at, word, message] : cases) {
    auto w = good;
    w[at] = word;
    const auto got = decode_row_packet(w, r);
    ASSERT_FALSE(got) << what;
    EXPECT_EQ(got.error().code(), ErrorCode::CorruptStorage) << what;
    EXPECT_EQ(got.error().message(), message) << what;
  }
  auto short_packet = good;
  short_packet.erase(short_packet.begin() + 44);
  EXPECT_FALSE(decode_row_packet(short_packet, r));
}

// Zone names of a zoned date-time section over more rows than one host
// pass takes at a time: the names decode as projected, and of several
// corrupt rows in different stretches the first row's error is the one
// reported, as a pass in row order reports it.
TEST(DeviceRowTemporal, CorruptZoneNamesFailAtTheirFirstRow) {
  const auto device = strict_device();
  const std::vector<std::string> zones = {"Europe/Paris", "+01:00", "America/New_York", "Z"};
  constexpr std::uint64_t kRows = 150'000;
  execution::ResidentRowColumn c = execution::ResidentRowColumn::empty(T::ZonedDateTime);
  for (std::uint64_t k = 0; k < kRows; ++k) {
    const bool null = k % 101 == 7;
    const std::string& zone = zones[(k * 7 + k / 1000) % zones.size()];
    c.ints.push_back(null ? 0 : 1'600'000'000 + static_cast<std::int64_t>(k % 13));
    c.nanos.push_back(null ? 0 : static_cast<std::uint32_t>(k % 3));
    if (!null) c.bytes.insert(c.bytes.end(), zone.begin(), zone.end());
    c.offsets.push_back(static_cast<std::uint32_t>(c.bytes.size()));
    c.validity.push_back(null ? 0 : 1);
  }
  const auto r = row_request({literal(c)}, {0}, {}, 0, execution::kResidentNoLimit, kRows, kRows);
  const auto parts = on_device(device, r);
  ASSERT_TRUE(parts) << parts.error().message();
  const auto capacity = r.program.timezone_register_capacity(0);
  ASSERT_TRUE(capacity && *capacity);
  const std::uint64_t cap = **capacity;
  const std::vector<std::int64_t> good = lane_packet(*parts, 1, cap);
  const auto decoded = decode_row_packet(good, r);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->projections, parts->projections);
  // Words: 20 header, the sources, the section's 2 header words, values,
  // nanoseconds, the lengths and validity, then the names' words.
  const std::uint64_t lengths = 20 + kRows + 2 + 2 * kRows;
  const std::uint64_t names = lengths + 2 * kRows;
  const auto byte_at = [&](std::vector<std::int64_t>& w, std::uint64_t row, std::uint64_t i) -> std::uint8_t& {
    return reinterpret_cast<std::uint8_t*>(w.data() + names)[row * cap + i];
  };
  const std::string too_long = "Metal projected zone name length exceeds its admitted slot";
  const std::string not_utf8 = "Metal projected zone name is not valid UTF-8";
  const auto name_length = [&](std::uint64_t row) { return zones[(row * 7 + row / 1000) % zones.size()].size(); };
  struct Corruption {
    const char* what;
    std::vector<std::uint64_t> long_rows, bad_byte_rows;
    std::string message;
    // The damaged byte of a name: its first, or its last.
    bool last_byte = false;
    // Nanoseconds past a second, or on a null row not 0.
    std::vector<std::uint64_t> bad_nanos_rows = {};
  };
  const std::string bad_nanos = "Metal resident row packet contains invalid datetime nanoseconds";
  const std::string null_lane = "Metal resident row packet contains a temporal lane of a null row";
  // Tens of thousands of rows share each name: a name damaged in one of
  // them, past its first byte, or in two rows of one stretch, is still the
  // first damaged row's error.
  const std::vector<Corruption> cases = {
      {"a length past the slot", {120'000}, {}, too_long},
      {"a byte no UTF-8 holds", {}, {90'000}, not_utf8},
      {"a bad byte before a bad length in a later stretch", {140'000}, {3}, not_utf8},
      {"a bad length before a bad byte in a later stretch", {70'000}, {130'000}, too_long},
      {"a null row's length", {7}, {}, too_long},
      {"the last byte of a name many rows share", {}, {100'002}, not_utf8, true},
      {"a shared name's last byte in two rows, a bad length between", {100'006}, {100'004, 100'008}, not_utf8, true},
      {"a bad length before a shared name's damaged rows", {100'002}, {100'004, 100'008}, too_long, true},
      {"nanoseconds past a second", {}, {}, bad_nanos, false, {120'000}},
      {"a null row's nanoseconds before a bad one in a later stretch", {}, {}, null_lane, false, {70'000, 130'000}},
      {"a bad nanosecond before a null row's in a later stretch", {}, {}, bad_nanos, false, {30'000, 139'993}},
      {"nanoseconds are read before any name", {}, {3}, bad_nanos, false, {100'000}},
  };
  for (const Corruption& k : cases) {
    auto w = good;
    for (const std::uint64_t row : k.long_rows)
      w[lengths + row] = row % 101 == 7 ? 1 : static_cast<std::int64_t>(cap) + 1;
    for (const std::uint64_t row : k.bad_byte_rows) byte_at(w, row, k.last_byte ? name_length(row) - 1 : 0) = 0xFF;
    for (const std::uint64_t row : k.bad_nanos_rows) w[lengths - kRows + row] = row % 101 == 7 ? 1 : 1'000'000'000;
    const auto got = decode_row_packet(w, r);
    ASSERT_FALSE(got) << k.what;
    EXPECT_EQ(got.error().code(), ErrorCode::CorruptStorage) << k.what;
    EXPECT_EQ(got.error().message(), k.message) << k.what;
  }
  // The validity is the section's last column, after the lengths.
  const std::uint64_t validity = lengths + kRows;
  const std::vector<std::tuple<const char*, std::uint64_t, std::int64_t, std::string>> flags = {
      {"a validity word of 2", 90'000, 2, "Metal resident row packet contains invalid projection validity"},
      {"a present row made null", 90'000, 0, null_lane},
  };
  for (const auto& [what, at_row, flag, message] : flags) {
    auto w = good;
    w[validity + at_row] = flag;
    const auto got = decode_row_packet(w, r);
    ASSERT_FALSE(got) << what;
    EXPECT_EQ(got.error().message(), message) << what;
  }
  // A row whose name becomes another valid one, amid rows sharing the
  // first, decodes as its own bytes.
  auto renamed = good;
  const std::uint64_t row = 80'000;
  const std::uint64_t last = name_length(row) - 1;
  byte_at(renamed, row, last) = static_cast<std::uint8_t>(byte_at(renamed, row, last) == 'x' ? 'y' : 'x');
  const auto got = decode_row_packet(renamed, r);
  ASSERT_TRUE(got) << got.error().message();
  const auto& zoned = got->projections[0].column;
  const auto& expected = parts->projections[0].column;
  for (const std::uint64_t k : {row - 1, row, row + 1}) {
    const std::string name(zoned.bytes.begin() + zoned.offsets[k], zoned.bytes.begin() + zoned.offsets[k + 1]);
    std::string want(expected.bytes.begin() + expected.offsets[k], expected.bytes.begin() + expected.offsets[k + 1]);
    if (k == row) want.back() = static_cast<char>(byte_at(renamed, row, last));
    EXPECT_EQ(name, want) << "row " << k;
  }
  // Bytes of a slot past its name are not the name's: they decode as the
  // packet without them.
  auto padded = good;
  for (const std::uint64_t k : {100'001ULL, 100'003ULL})
    for (std::uint64_t i = name_length(k); i < cap; ++i) byte_at(padded, k, i) = 0xFF;
  const auto past = decode_row_packet(padded, r);
  ASSERT_TRUE(past) << past.error().message();
  EXPECT_EQ(past->projections, parts->projections);
}

// The proof of an order by a local date-time or a zoned date-time key
// whose seconds tie, so the nanoseconds decide, and where those tie too
// the zone names by their bytes (a name before any it begins); a tie of
// all three the row decides. Over a hand-built file (values, validity,
// status words, then the key's lanes and the names' bytes): the order and
// its cuts hold, and every order with two neighbours swapped, or a cut
// past its last row, is refused.
TEST(DeviceRowTemporal, ProofComparesLanesOnTies) {
  const auto device = strict_device();
  using Row = std::tuple<std::int64_t, std::uint32_t, std::string>;
  const std::vector<Row> rows = {
      {5, 7, "Europe/Paris"},
      {5, 3, "Z"},
      {5, 7, "+01:00"},
      {4, 999'999'999, "Z"},
      {6, 0, "America/Chicago"},
      {5, 7, "Europe/Paris"},
      {5, 0, "+01:00"},
      {5, 7, "America/New_York"},
      {5, 7, "America/New_York2"},
      {5, 7, "America/Chicago"},
      {-1, 7, "Europe/Parisian"},
      {5, 7, "Z"},
      {5, 7, "America/New_Yor"},
      {5, 7, "Europe/Parisian"},
  };
  const auto n = static_cast<std::int64_t>(rows.size());
  for (const bool zoned : {false, true}) {
    auto column = execution::ResidentRowColumn::empty(T::LocalDateTime);
    if (zoned) column = zoned_datetime_column(rows);
    for (const auto& [seconds, nanos, zone] : rows) {
      if (zoned) break;
      column.ints.push_back(seconds);
      column.nanos.push_back(nanos);
      column.validity.push_back(1);
    }
    const auto keyed = row_request({literal(column)}, {0}, {{0, false, false}});
    // Status, values, validity, status words, nanoseconds, names'
    // references, their bytes.
    const std::uint64_t base = 1 + 3 * static_cast<std::uint64_t>(n);
    std::uint64_t bytes = 0;
    for (const auto& row : rows) bytes += std::get<2>(row).size();
    const std::uint64_t fixed = base + (zoned ? 2 : 1) * static_cast<std::uint64_t>(n);
    std::vector<std::int64_t> file(fixed + (zoned ? (bytes + 7) / 8 : 0), 0);
    file[0] = 0xFFFFFFFF;
    std::uint64_t at = 8 * fixed;
    for (std::int64_t x = 0; x < n; ++x) {
      const auto& [seconds, nanos, zone] = rows[static_cast<std::size_t>(x)];
      file[1 + x] = seconds;
      file[1 + n + x] = 1;
      file[base + x] = nanos;
      if (!zoned) continue;
      std::memcpy(reinterpret_cast<char*>(file.data()) + at, zone.data(), zone.size());
      file[base + n + x] = static_cast<std::int64_t>(((0x80000000ULL | at) << 32) | zone.size());
      at += zone.size();
    }
    std::vector<std::int64_t> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::int64_t p, std::int64_t q) {
      const auto& [sp, np, zp] = rows[static_cast<std::size_t>(p)];
      const auto& [sq, nq, zq] = rows[static_cast<std::size_t>(q)];
      return std::tie(sp, np) != std::tie(sq, nq) ? std::tie(sp, np) < std::tie(sq, nq) : zoned && zp < zq;
    });
    const char* what = zoned ? "zoned" : "local";
    EXPECT_TRUE(prove_row_positions(device, keyed, file, n, order, 0, true)) << what;
    for (std::size_t k = 0; k + 1 < order.size(); ++k) {
      std::vector<std::int64_t> swapped = order;
      std::swap(swapped[k], swapped[k + 1]);
      EXPECT_FALSE(prove_row_positions(device, keyed, file, n, swapped, 0, true)) << what << " swapped at " << k;
      std::vector<std::int64_t> cut(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k + 1));
      EXPECT_TRUE(prove_row_positions(device, keyed, file, n, cut, 0, false)) << what << " cut at " << k;
      cut.back() = order[k + 1];
      EXPECT_FALSE(prove_row_positions(device, keyed, file, n, cut, 0, false)) << what << " cut past " << k;
    }
  }
}

// Rows the host computes but the device does not (a date outside the
// zone-aware range, a move that leaves it): the device refuses, so the host
// answers; the reference fails there as well.
TEST(DeviceRowTemporal, RowsOutsideTheRangeAreTheHosts) {
  const auto device = strict_device();
  const std::vector<std::pair<std::string, std::vector<ResidentRowInstruction>>> cases = {
      {"year of a day past the range", {literal(int_column({0, kMaxDay + 1}, T::Date)), accessor(0, 1)}},
      {"week of a day before the range", {literal(int_column({kMinDay - 1}, T::Date)), accessor(0, 4)}},
      {"hour of a clock past midnight", {literal(int_column({3, kNanosPerDay}, T::LocalTime)), accessor(0, 10)}},
      {"hour of a time before midnight", {literal(zoned_time_column({{0, 0}, {-1, 60}})), accessor(0, 10)}},
      {"a month past the last day", {literal(int_column({1, kMaxDay}, T::Date)), plus(0, T::Date, {1, 0, 0, 0})}},
      {"a day before the first", {literal(int_column({kMinDay}, T::Date)), plus(0, T::Date, {0, -1, 0, 0})}},
      {"months that overflow",
       {literal(int_column({5}, T::Date)), plus(0, T::Date, {std::numeric_limits<std::int64_t>::max(), 0, 0, 0})}},
      {"days that overflow",
       {literal(int_column({5}, T::Date)), plus(0, T::Date, {0, std::numeric_limits<std::int64_t>::max(), 0, 0})}},
  };
  for (const auto& [what, program] : cases) {
    const auto r = row_request(program, {1});
    const auto cpu = on_cpu(r);
    EXPECT_FALSE(cpu) << what;
    const auto got = on_device(device, r);
    ASSERT_FALSE(got) << what;
    EXPECT_EQ(got.error().code(), ErrorCode::GpuAdmissionFailure) << what << ": " << got.error().message();
  }
}

// A literal local or zoned date-time row of a leap-second form (nanoseconds
// past a second's) is the host's wherever the device would read it: every row when
// the column is projected whole or ordered by, the kept rows when only they
// read it. Unread, or under a null row, it does not refuse.
TEST(DeviceRowTemporal, LeapSecondLiteralsAreTheHostsWhereRead) {
  const auto device = strict_device();
  auto leap = execution::ResidentRowColumn::empty(T::LocalDateTime);
  auto add = [](execution::ResidentRowColumn& c, std::int64_t s, std::uint32_t n, bool valid) {
    c.ints.push_back(valid ? s : 0);
    c.nanos.push_back(valid ? n : 0);
    c.validity.push_back(valid ? 1 : 0);
  };
  // Row 1 holds the leap form; tiers keep it first ascending, last descending.
  add(leap, 5, 7, true);
  add(leap, 59, 1'000'000'000, true);
  add(leap, 0, 0, false);
  add(leap, 11, 999'999'999, true);
  // A zoned date-time in the same rows, refused as the local one is.
  auto zoned = zoned_datetime_column({{5, 7, "Z"}, {59, 1'000'000'000, "+01:00"}, {0, 0, ""}, {11, 3, "-02:30"}});
  zoned.validity[2] = 0;
  const auto tiers = int_column({2, 0, 1, 3});
  struct Case {
    const char* name;
    std::vector<ResidentRowSortKey> keys;
    std::uint64_t limit;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"projected whole", {}, execution::kResidentNoLimit, true},
      {"ordered by, a page", {{0, false, false}}, 2, true},
      {"read at a kept row", {{1, false, false}}, 2, true},
      {"not among the kept rows", {{1, true, false}}, 2, false},
  };
  for (const auto* column : {&leap, &zoned}) {
    for (const auto& c : cases) {
      const std::string what = fmt::format("{}, {}", column == &leap ? "local" : "zoned", c.name);
      const auto r = row_request({literal(*column), literal(tiers)}, {0, 1}, c.keys, 0, c.limit);
      if (!c.refused) {
        expect_agree(device, r, what);
        continue;
      }
      const auto got = on_device(device, r);
      ASSERT_FALSE(got) << what;
      EXPECT_EQ(got.error().code(), ErrorCode::GpuAdmissionFailure) << what << ": " << got.error().message();
    }
  }
  // A null row's nanoseconds are not read (the device projects a null
  // row's lanes as 0, so only that it answers is compared).
  auto quiet = leap;
  quiet.nanos[1] = 0;
  quiet.nanos[2] = 2'000'000'000;
  const auto got = on_device(device, row_request({literal(quiet), literal(tiers)}, {0, 1}));
  EXPECT_TRUE(got) << got.error().message();
}

// An earlier row's integer failure is the program's error, before a later
// row's temporal refusal, as the reference reads its rows.
TEST(DeviceRowTemporal, FailuresKeepTheReferencesRowOrder) {
  const auto device = strict_device();
  const std::vector<ResidentRowInstruction> p = {
      literal(int_column({1, std::numeric_limits<std::int64_t>::max(), 2})),
      int_const(1),
      op(Code::NumericAdd, T::Integer, 0, 1),
      literal(int_column({0, 0, kMaxDay + 5}, T::Date)),
      accessor(3, 3),
  };
  const auto r = row_request(p, {2, 4});
  const auto cpu = on_cpu(r);
  ASSERT_FALSE(cpu);
  testing::expect_same(on_device(device, r), cpu, "overflow before a refused row");
}

}  // namespace
}  // namespace qv::gpu::row_temporal_test

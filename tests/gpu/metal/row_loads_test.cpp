// Graph rows whose property loads the device gathers from device columns
// and reads strings of from a device dictionary, against the reference
// reading the same values on the host.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "execution/cpu/cpu_row_program.h"
#include "execution/row_program_builders.h"
#include "gpu/metal/device_fixture.h"
#include "gpu/metal/device_sorting.h"
#include "gpu/metal/row_program.h"

namespace qv::gpu::row_loads_test {
namespace {

using namespace execution::testing;
using execution::ResidentRowInstruction;
using execution::ResidentRowProgramRequest;
using execution::ResidentRowSortKey;
using types::ErrorCode;

constexpr std::uint64_t kNoLimit = execution::kResidentNoLimit;
constexpr std::uint32_t kNone = 0xFFFFFFFFU;

tensor::MetalDevice strict_device() {
  mtl::DeviceOptions o;
  o.strict = true;
  return tensor::MetalDevice::over(mtl::Device::create(o));
}

// A property table of 64 entities whose columns hold fewer rows (the rows
// past them are null): integers (5), floats with signed zeros, infinities
// and NaN (6), Booleans (7), strings as ids into a dictionary (10); 8 has
// no column.
struct Table {
  static constexpr std::uint32_t kEntities = 64;
  static constexpr std::uint32_t kColumnRows = 50;
  std::vector<std::string> dictionary = {"", "\u00e9", "b", "ab", "\u00e9\u00e9", "zz\u00e9"};
  std::vector<std::uint8_t> valid_int, valid_float, valid_bool, valid_text, bools;
  std::vector<std::int64_t> ints, float_bits, dates, times;
  std::vector<std::uint8_t> valid_date, valid_time;
  std::vector<std::uint32_t> ids;
  std::uint32_t widest = 0;

  explicit Table(bool reversed = false, std::vector<std::string> texts = {}) {
    if (!texts.empty()) dictionary = std::move(texts);
    if (reversed) std::reverse(dictionary.begin(), dictionary.end());
    const double floats[] = {0.0,
                             -0.0,
                             1.5,
                             -2.25,
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::nan(""),
                             5e-324,
                             1e300};
    for (std::uint32_t e = 0; e < kColumnRows; ++e) {
      valid_int.push_back(e % 7 != 3);
      ints.push_back(e % 5 == 0 ? std::numeric_limits<std::int64_t>::min() + e % 2
                                : static_cast<std::int64_t>(e * 37 % 23) - 11);
      valid_float.push_back(e % 9 != 4);
      float_bits.push_back(std::bit_cast<std::int64_t>(floats[e % 9]));
      valid_bool.push_back(e % 4 != 1);
      bools.push_back(e % 3 == 0);
      valid_text.push_back(e % 6 != 2);
      ids.push_back(e % dictionary.size());
      valid_date.push_back(e % 8 != 5);
      // Days either side of the epoch, and the range's ends.
      dates.push_back(e % 11 == 0 ? -999'999'999 + e : static_cast<std::int64_t>(e * 7919 % 4001) - 2000);
      valid_time.push_back(e % 5 != 2);
      times.push_back(static_cast<std::int64_t>(e) * 1'799'999'999'999LL % 86'400'000'000'000LL);
    }
    // A stale value under a null entry must not show.
    ints[3] = 99;
    for (std::uint32_t e = 0; e < kColumnRows; ++e)
      if (valid_text[e]) widest = std::max<std::uint32_t>(widest, dictionary[ids[e]].size());
  }

  // The host's column of one load at the entity rows.
  types::Result<execution::ResidentRowColumn> column(std::uint64_t property, T type,
                                                     const std::vector<std::uint32_t>& rows) const {
    std::vector<std::optional<std::int64_t>> is;
    std::vector<std::optional<double>> fs;
    std::vector<std::optional<bool>> bs;
    std::vector<std::optional<std::string>> ss;
    for (std::uint32_t e : rows) {
      const bool in = e != kNone && e < kColumnRows;
      is.push_back(in && property == 5 && valid_int[e] ? std::optional(ints[e]) : std::nullopt);
      fs.push_back(in && property == 6 && valid_float[e] ? std::optional(std::bit_cast<double>(float_bits[e]))
                                                         : std::nullopt);
      bs.push_back(in && property == 7 && valid_bool[e] ? std::optional<bool>(bools[e] != 0) : std::nullopt);
      ss.push_back(in && property == 10 && valid_text[e] ? std::optional(dictionary[ids[e]]) : std::nullopt);
      if (property == 11) is.back() = in && valid_date[e] ? std::optional(dates[e]) : std::nullopt;
      if (property == 12) is.back() = in && valid_time[e] ? std::optional(times[e]) : std::nullopt;
    }
    if (type == T::Date || type == T::LocalTime) return int_column(is, type);
    if (type == T::Float) return float_column(fs);
    if (type == T::Boolean) return bool_column(bs);
    if (type == T::String) return string_column(ss);
    return int_column(is);
  }
};

struct DeviceTable {
  DeviceGraphColumn ints, floats, bools, texts, dates, times;
  DeviceStringTable strings;
};

template <typename T>
tensor::Tensor up(const tensor::MetalDevice& device, const std::vector<T>& v, tensor::DType type) {
  auto t = upload_column<T>(device, std::span(v), type, "row loads test");
  EXPECT_TRUE(t);
  return *t;
}

DeviceTable upload(const tensor::MetalDevice& device, const Table& t) {
  DeviceTable d;
  auto column = [&](auto values, const std::vector<std::uint8_t>& validity, tensor::DType type, std::uint32_t width) {
    return DeviceGraphColumn{
        up(device, values, type), up(device, validity, tensor::DType::U8), Table::kColumnRows, width, {}};
  };
  d.ints = column(t.ints, t.valid_int, tensor::DType::I64, 8);
  d.floats = column(t.float_bits, t.valid_float, tensor::DType::I64, 8);
  d.bools = column(t.bools, t.valid_bool, tensor::DType::U8, 1);
  d.texts = column(t.ids, t.valid_text, tensor::DType::U32, 4);
  d.dates = column(t.dates, t.valid_date, tensor::DType::I64, 8);
  d.times = column(t.times, t.valid_time, tensor::DType::I64, 8);
  std::vector<std::uint32_t> offsets{0};
  std::vector<std::uint8_t> bytes;
  for (const auto& s : t.dictionary) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    offsets.push_back(static_cast<std::uint32_t>(bytes.size()));
  }
  d.strings.offsets = up(device, offsets, tensor::DType::U32);
  d.strings.bytes = up(device, bytes, tensor::DType::U8);
  d.strings.entries = t.dictionary.size();
  d.strings.byte_count = bytes.size();
  return d;
}

// Shuffled entity rows, some twice, some past the columns, some unbound.
// With `hop`, one hop's relationships and end nodes, in another order.
execution::ResidentNodePipelineResult graph_rows(std::size_t rows, bool hop = false) {
  std::mt19937 gen(7);
  execution::ResidentNodePipelineResult base;
  for (std::size_t i = 0; i < rows; ++i) {
    const std::uint32_t e = gen() % (Table::kEntities + 6);
    base.start_rows.push_back(e >= Table::kEntities ? kNone : e);
  }
  std::mt19937 other(19);
  for (std::size_t i = 0; hop && i < rows; ++i) {
    const std::uint32_t e = other() % (Table::kEntities + 6);
    base.final_relationship_rows.push_back(e >= Table::kEntities ? kNone : e);
    base.end_rows.push_back(static_cast<std::uint32_t>(i % Table::kEntities));
  }
  return base;
}

void expect_loads_agree(const tensor::MetalDevice& device, const Table& table, const DeviceTable& columns,
                        const ResidentRowProgramRequest& r, std::size_t rows, const std::string& what,
                        bool expect_failure = false, const Table* edge_table = nullptr,
                        const DeviceTable* edge_columns = nullptr) {
  auto edge = [](const auto& load) {
    return load.binding.kind == execution::ResidentEntityBinding::Kind::Relationship;
  };
  const auto scratch = r.scratch_bytes(rows);
  ASSERT_TRUE(scratch) << what << ": " << scratch.error().message();
  // The reference checks a string's width on the rows it reads; the values
  // are the same either way.
  const execution::ResidentRowPropertyLoader reference = [&](const execution::ResidentRowPropertyLoad& load,
                                                             const std::vector<std::uint32_t>& at,
                                                             const types::CancellationToken&) {
    return (edge(load) && edge_table ? *edge_table : table).column(load.property.value, load.type, at);
  };
  auto cpu = execution::execute_reference_row_program(r, graph_rows(rows, edge_table != nullptr), *scratch, reference,
                                                      types::CancellationToken());
  if (expect_failure) {
    ASSERT_FALSE(cpu) << what;
  } else {
    ASSERT_TRUE(cpu) << what << ": " << cpu.error().message();
  }
  if (cpu)
    for (auto& receipt : cpu->receipts) receipt.completion = execution::ResidentDeviceCompletion::Metal;
  const DeviceGraphLoader loader = [&](const GraphRowLoad& load,
                                       const std::vector<std::uint32_t>&) -> types::Result<DeviceGraphColumn> {
    const DeviceTable& side = edge(load) && edge_columns ? *edge_columns : columns;
    switch (load.property.value) {
      case 5: return side.ints;
      case 6: return side.floats;
      case 7: return side.bools;
      case 10: return side.texts;
      case 11: return side.dates;
      case 12: return side.times;
      default: return DeviceGraphColumn{};
    }
  };
  const DeviceStringTable none;
  const auto metal = run_device_image_row_program(device, r, graph_rows(rows, edge_table != nullptr), *scratch, loader,
                                                  columns.strings, edge_columns ? edge_columns->strings : none,
                                                  types::CancellationToken());
  testing::expect_same(metal, cpu, what);
  if (metal) {
    EXPECT_EQ(metal->base.start_rows.size(), metal->source_positions.size()) << what;
    auto checked = execution::ResidentRowProgramResult::validate(*metal, r, execution::BackendKind::Metal);
    EXPECT_TRUE(checked) << what << ": " << checked.error().message();
  }
}

TEST(DeviceRowLoads, GatheredColumnsMatchTheReference) {
  const auto device = strict_device();
  const Table table;
  const DeviceTable columns = upload(device, table);
  // 0 n.i, 1 n.f, 2 n.b, 3 n.s, 4 n.missing, 5 n.i + 1 (overflow-free: the
  // minimum plus one), 6 n.f * n.f, 7 NOT n.b, 8 n.s + n.s, 9 n.missing * 2
  const std::vector<ResidentRowInstruction> program = {
      load(Code::LoadInteger, T::Integer, 5),     load(Code::LoadFloat, T::Float, 6),
      load(Code::LoadBoolean, T::Boolean, 7),     load(Code::LoadString, T::String, 10, table.widest),
      load(Code::LoadInteger, T::Integer, 8),     int_const(1),
      op(Code::NumericAdd, T::Integer, 0, 5),     op(Code::NumericMultiply, T::Float, 1, 1),
      op(Code::BooleanNot, T::Boolean, 2),        op(Code::StringConcat, T::String, 3, 3),
      op(Code::NumericMultiply, T::Integer, 4, 5)};
  const std::vector<std::uint16_t> projections = {0, 1, 2, 3, 4, 6, 7, 8, 9, 10};
  struct Case {
    std::vector<ResidentRowSortKey> keys;
    std::uint64_t offset, limit;
    std::size_t rows;
  };
  const std::vector<Case> cases = {
      {{}, 0, kNoLimit, 500},
      {{}, 17, 30, 500},
      {{{0, false, false}}, 0, 25, 500},
      {{{1, true, true}, {0, false, false}}, 3, 60, 500},
      {{{3, false, false}, {2, true, false}}, 0, kNoLimit, 500},
      {{{9, true, false}, {6, false, true}}, 5, 40, 500},
      {{{8, false, false}, {4, false, false}, {7, true, false}}, 490, 100, 500},
      {{{3, true, false}}, 0, 0, 500},
      {{{0, false, false}}, 0, 10, 0},
      {{}, 0, kNoLimit, 3000},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const auto& k = cases[c];
    expect_loads_agree(device, table, columns, row_request(program, projections, k.keys, k.offset, k.limit, 5000, 5000),
                       k.rows, fmt::format("case {}", c));
  }
}

// Dictionary texts of every length to past two blocks of eight, each
// byte other than its neighbours', so that a byte copied from the wrong
// place, or one left out at a block's edge, shows in the rows' texts and
// in their order.
TEST(DeviceRowLoads, StringsOfEveryLengthAreCopiedWhole) {
  const auto device = strict_device();
  std::vector<std::string> texts;
  for (std::size_t n = 0; n <= 19; ++n) {
    std::string t;
    for (std::size_t k = 0; k < n; ++k) t.push_back(static_cast<char>('a' + (n * 5 + k * 3) % 26));
    texts.push_back(std::move(t));
  }
  const Table table(false, texts);
  const DeviceTable columns = upload(device, table);
  // n.s, n.s + n.s
  const std::vector<ResidentRowInstruction> program = {load(Code::LoadString, T::String, 10, table.widest),
                                                       op(Code::StringConcat, T::String, 0, 0)};
  for (const auto& keys :
       std::vector<std::vector<ResidentRowSortKey>>{{}, {{0, false, false}}, {{1, true, true}, {0, false, false}}}) {
    expect_loads_agree(device, table, columns, row_request(program, {0, 1}, keys, 0, kNoLimit, 5000, 5000), 400,
                       fmt::format("{} keys", keys.size()));
  }
}

TEST(DeviceRowLoads, DatesAndLocalTimesMatchTheReference) {
  const auto device = strict_device();
  const Table table;
  const DeviceTable columns = upload(device, table);
  // n.d, n.t, n.i + 1, and literal dates and times beside them.
  const std::vector<ResidentRowInstruction> program = {
      load(Code::LoadDate, T::Date, 11), load(Code::LoadLocalTime, T::LocalTime, 12),
      load(Code::LoadInteger, T::Integer, 5), int_const(1), op(Code::NumericAdd, T::Integer, 2, 3)};
  const std::vector<std::vector<ResidentRowSortKey>> orders = {
      {}, {{0, false, false}}, {{1, true, true}, {0, false, false}}, {{0, true, false}, {4, false, true}}};
  for (std::size_t k = 0; k < orders.size(); ++k) {
    for (const std::uint64_t limit : {std::uint64_t{7}, kNoLimit}) {
      expect_loads_agree(device, table, columns, row_request(program, {0, 1, 4}, orders[k], 2, limit, 5000, 5000), 600,
                         fmt::format("graph order {} limit {}", k, limit));
    }
  }
  // Literal rows of both kinds.
  std::vector<std::optional<std::int64_t>> days, nanos;
  for (std::int64_t i = 0; i < 300; ++i) {
    days.push_back(i % 9 == 0 ? std::nullopt : std::optional(i * 104'729 % 20'011 - 10'000));
    nanos.push_back(i % 7 == 0 ? std::nullopt : std::optional(i * 287'999'999'999LL % 86'400'000'000'000LL));
  }
  const std::vector<ResidentRowInstruction> literals = {literal(int_column(days, T::Date)),
                                                        literal(int_column(nanos, T::LocalTime))};
  for (std::size_t k = 0; k < 3; ++k) {
    auto r = row_request(
        literals, {0, 1},
        std::vector<std::vector<ResidentRowSortKey>>{{}, {{0, false, true}}, {{1, true, false}, {0, false, false}}}[k],
        1, 50);
    const auto scratch = r.scratch_bytes(300);
    ASSERT_TRUE(scratch);
    const execution::ResidentRowPropertyLoader none = [](const auto&, const auto&,
                                                         const auto&) -> types::Result<execution::ResidentRowColumn> {
      return types::fail(ErrorCode::Internal, "no graph");
    };
    auto cpu = execution::execute_reference_row_program(r, {}, *scratch, none, types::CancellationToken());
    ASSERT_TRUE(cpu) << cpu.error().message();
    for (auto& receipt : cpu->receipts) receipt.completion = execution::ResidentDeviceCompletion::Metal;
    const auto metal = run_device_row_program(device, r, *scratch, types::CancellationToken());
    testing::expect_same(metal, cpu, fmt::format("literal order {}", k));
  }
}

TEST(DeviceRowLoads, RelationshipLoadsReadTheirOwnSide) {
  const auto device = strict_device();
  const Table nodes, edges(true);
  const DeviceTable node_columns = upload(device, nodes), edge_columns = upload(device, edges);
  const auto hop = execution::ResidentEntityBinding::relationship(0);
  // n.s, r.s, n.s + r.s, r.i, r.b, NOT r.b: the two sides' dictionaries hold
  // other texts under the same ids.
  const std::vector<ResidentRowInstruction> program = {load(Code::LoadString, T::String, 10, nodes.widest),
                                                       load(Code::LoadString, T::String, 10, edges.widest, hop),
                                                       op(Code::StringConcat, T::String, 0, 1),
                                                       load(Code::LoadInteger, T::Integer, 5, 0, hop),
                                                       load(Code::LoadBoolean, T::Boolean, 7, 0, hop),
                                                       op(Code::BooleanNot, T::Boolean, 4)};
  for (const auto& keys : std::vector<std::vector<ResidentRowSortKey>>{{}, {{2, false, false}}, {{1, true, true}}}) {
    auto r = row_request(program, {0, 1, 2, 3, 5}, keys, 0, 50, 5000);
    r.pipeline.expansion = execution::ResidentExpansion{};
    reseal(r);
    expect_loads_agree(device, nodes, node_columns, r, 300, fmt::format("{} keys", keys.size()), false, &edges,
                       &edge_columns);
  }
}

TEST(DeviceRowLoads, FailuresOfGatheredRowsAreTheReferences) {
  const auto device = strict_device();
  const Table table;
  const DeviceTable columns = upload(device, table);
  // The column's minimum minus one overflows on the rows holding it: in the
  // key pass, on the kept rows of an ascending page, and on every row.
  const std::vector<ResidentRowInstruction> program = {load(Code::LoadInteger, T::Integer, 5), int_const(-1),
                                                       op(Code::NumericAdd, T::Integer, 0, 1)};
  for (const auto& [keys, limit] : std::vector<std::pair<std::vector<ResidentRowSortKey>, std::uint64_t>>{
           {{{2, false, false}}, 3}, {{{0, false, false}}, 3}, {{}, kNoLimit}}) {
    expect_loads_agree(device, table, columns, row_request(program, {2}, keys, 0, limit, 5000), 400,
                       fmt::format("overflow, {} keys, limit {}", keys.size(), limit), true);
  }
}

TEST(DeviceRowLoads, LoadsWithoutTheirDeviceColumnAreRefused) {
  const auto device = strict_device();
  const auto r = row_request({load(Code::LoadInteger, T::Integer, 5)}, {0});
  const auto scratch = r.scratch_bytes(10);
  ASSERT_TRUE(scratch);
  // A loader that fails (another shape, a width that differs) refuses.
  const DeviceGraphLoader failing = [](const GraphRowLoad&,
                                       const std::vector<std::uint32_t>&) -> types::Result<DeviceGraphColumn> {
    return types::fail(ErrorCode::QueryType,
                       "resident typed-row property load does not match the canonical property shape");
  };
  const DeviceStringTable none;
  const auto got = run_device_image_row_program(device, r, graph_rows(10), *scratch, failing, none, none,
                                                types::CancellationToken());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), ErrorCode::GpuAdmissionFailure) << got.error().message();
  // Graph loads never run as literal rows.
  const auto literal = run_device_row_program(device, r, *scratch, types::CancellationToken(), 10);
  ASSERT_FALSE(literal);
  EXPECT_EQ(literal.error().code(), ErrorCode::GpuAdmissionFailure) << literal.error().message();
}

}  // namespace
}  // namespace qv::gpu::row_loads_test

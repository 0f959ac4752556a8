#include "gpu/metal/row_program.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <random>

#include "execution/backend/resident_scalar_text.h"
#include "execution/cpu/cpu_row_program.h"
#include "execution/row_program_builders.h"
#include "gpu/metal/device_fixture.h"

namespace qv::gpu::row_program_test {
namespace {

using namespace execution::testing;
using execution::ResidentRowInstruction;
using execution::ResidentRowProgramRequest;
using execution::ResidentRowProgramResultParts;
using execution::ResidentRowSortKey;
using types::ErrorCode;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kNoLimit = execution::kResidentNoLimit;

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
  // The device reports its own completion; everything else must agree.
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

void expect_agree(const tensor::MetalDevice& device, const ResidentRowProgramRequest& r, const std::string& what) {
  const auto cpu = on_cpu(r);
  const auto metal = on_device(device, r);
  testing::expect_same(metal, cpu, what);
  if (metal) {
    auto checked = execution::ResidentRowProgramResult::validate(*metal, r, execution::BackendKind::Metal);
    EXPECT_TRUE(checked) << what << ": " << checked.error().message();
  }
}

// As expect_agree, for requests that must answer rather than fail alike.
void expect_same_rows(const tensor::MetalDevice& device, const ResidentRowProgramRequest& r, const std::string& what) {
  const auto cpu = on_cpu(r);
  ASSERT_TRUE(cpu) << what << ": " << cpu.error().message();
  expect_agree(device, r, what);
}

using Ints = std::vector<std::optional<std::int64_t>>;

// x, y and what the arithmetic and logic make of them.
std::vector<execution::ResidentRowInstruction> arithmetic_program(Ints x, Ints y) {
  std::vector<execution::ResidentRowInstruction> p;
  p.push_back(literal(int_column(std::move(x))));            // 0
  p.push_back(literal(int_column(std::move(y))));            // 1
  p.push_back(op(Code::NumericAdd, T::Integer, 0, 1));       // 2
  p.push_back(op(Code::NumericSubtract, T::Integer, 0, 1));  // 3
  p.push_back(op(Code::NumericMultiply, T::Integer, 0, 1));  // 4
  p.push_back(op(Code::IntegerModulo, T::Integer, 0, 1));    // 5
  p.push_back(op(Code::NumericNegate, T::Integer, 0));       // 6
  p.push_back(int_const(-3));                                // 7
  p.push_back(op(Code::NumericAdd, T::Integer, 6, 7));       // 8
  return p;
}

TEST(DeviceRowProgram, ArithmeticAndNullsMatchTheReference) {
  const auto device = strict_device();
  const Ints x = {1, std::nullopt, -7, 7, 0, kMax / 2, -(1LL << 31), 5, kMin + 1};
  const Ints y = {2, 3, 3, -3, std::nullopt, -2, 1LL << 31, -1, -1};
  expect_agree(device, row_request(arithmetic_program(x, y), {0, 1, 2, 3, 4, 5, 6, 7, 8}), "projection");
}

TEST(DeviceRowProgram, FailuresAreTheFirstReadRowsAsOnTheReference) {
  const auto device = strict_device();
  struct Case {
    const char* name;
    Ints x, y;
    std::uint16_t projected;
    std::vector<ResidentRowSortKey> keys;
    std::uint64_t offset, limit;
  };
  const std::vector<Case> cases = {
      {"addition overflow", {1, kMax}, {1, 1}, 2, {}, 0, kNoLimit},
      {"subtraction overflow", {1, kMin}, {1, 1}, 3, {}, 0, kNoLimit},
      {"multiplication overflow", {kMin, 2}, {-1, 3}, 4, {}, 0, kNoLimit},
      {"multiplication at the least integer", {kMin / 2, 2}, {2, 3}, 4, {}, 0, kNoLimit},
      // Products whose magnitude's low word alone fits: the high word fails them.
      {"multiplication past 64 bits", {3, 1LL << 32}, {1, 1LL << 32}, 4, {}, 0, kNoLimit},
      {"negative multiplication past 64 bits", {3, -(1LL << 40)}, {1, (1LL << 24) + 1}, 4, {}, 0, kNoLimit},
      {"modulo by zero", {4, 5}, {1, 0}, 5, {}, 0, kNoLimit},
      {"least integer modulo -1", {kMin}, {-1}, 5, {}, 0, kNoLimit},
      {"negation overflow", {3, kMin}, {1, 1}, 6, {}, 0, kNoLimit},
      // Row 1 overflows at a later instruction than row 2: row 1's failure.
      {"first failing row wins", {kMax, 1}, {1, 0}, 5, {}, 0, kNoLimit},
      // Rows past the page are not read without ORDER BY.
      {"unread row past the page", {1, 2, kMax}, {1, 1, 1}, 2, {}, 0, 2},
      // ORDER BY with LIMIT reads the other instructions on kept rows only.
      {"unread row outside the window", {1, 2, kMax}, {1, 1, 1}, 2, {{0, false, false}}, 0, 2},
      {"failing kept row", {1, kMax, 2}, {1, 1, 1}, 2, {{0, true, false}}, 0, 1},
      {"sort key fails on an unkept row", {1, 2, kMax}, {1, 1, 1}, 0, {{2, false, false}}, 0, 1},
      {"nothing read", {kMax}, {1}, 2, {{0, false, false}}, 0, 0},
      {"skip past every row", {kMax, 1}, {1, 1}, 0, {{2, false, false}}, 5, 3},
  };
  for (const auto& c : cases) {
    expect_agree(device, row_request(arithmetic_program(c.x, c.y), {c.projected}, c.keys, c.offset, c.limit), c.name);
  }
  // Inputs of many status tiles (4,096 rows): a row failing at a later
  // instruction (modulo, 5) before one failing at an earlier one (addition,
  // 2), in input order or, on kept rows, in sort order. x is the row's index.
  struct Far {
    const char* name;
    std::uint64_t rows, modulo_row, overflow_row;
    std::vector<ResidentRowSortKey> keys;
    std::uint64_t limit;
  };
  const std::vector<Far> far = {
      {"first failing row in a later tile", 20'000, 5'000, 13'000, {}, kNoLimit},
      {"first failing row ends a tile", 20'000, 4'095, 4'096, {}, kNoLimit},
      {"failing rows in one tile", 20'000, 9'000, 9'001, {}, kNoLimit},
      {"first failing row in the last tile", 8'193, 8'192, 8'192, {}, kNoLimit},
      // Descending: the modulo row is kept 1,000th, the overflow row
      // 8,000th; in input order the overflow row comes first.
      {"first failing kept row in sort order", 20'000, 19'000, 12'000, {{0, true, false}}, 10'000},
  };
  for (const auto& c : far) {
    Ints x(c.rows), y(c.rows, 1);
    for (std::uint64_t i = 0; i < c.rows; ++i) x[i] = static_cast<std::int64_t>(i);
    y[c.overflow_row] = kMax;
    if (c.modulo_row != c.overflow_row) y[c.modulo_row] = 0;
    expect_agree(device, row_request(arithmetic_program(x, y), {2}, c.keys, 0, c.limit, c.rows, c.rows), c.name);
  }
}

// Constants that only other instructions read take no lanes on the device;
// projected or ordered by, they do. Each place a constant can stand: read in
// the key pass and in the pass over kept rows, projected, and as a key.
TEST(DeviceRowProgram, ConstantsReadWhereverTheyStand) {
  const auto device = strict_device();
  Ints x;
  for (std::int64_t i = 0; i < 40; ++i) x.push_back(i % 9 == 4 ? std::nullopt : std::optional((i * 7) % 23 - 11));
  auto flag = op(Code::ConstBoolean, T::Boolean);
  flag.operation.boolean = true;
  auto half = op(Code::ConstFloat, T::Float);
  half.operation.float_bits = std::bit_cast<std::uint64_t>(0.5);
  const std::vector<ResidentRowInstruction> p = {literal(int_column(x)),                       // 0
                                                 int_const(4),                                 // 1
                                                 op(Code::NumericAdd, T::Integer, 0, 1),       // 2 x + 4
                                                 flag,                                         // 3
                                                 op(Code::BooleanNot, T::Boolean, 3),          // 4
                                                 half,                                         // 5
                                                 op(Code::NumericMultiply, T::Float, 0, 5),    // 6 x * 0.5
                                                 int_const(-3),                                // 7
                                                 op(Code::NumericMultiply, T::Integer, 2, 7),  // 8
                                                 op(Code::BooleanAnd, T::Boolean, 3, 4)};      // 9
  struct Case {
    const char* name;
    std::vector<std::uint16_t> projected;
    std::vector<ResidentRowSortKey> keys;
    std::uint64_t offset, limit;
  };
  const std::vector<Case> cases = {
      {"read by projections only", {2, 4, 6, 8, 9}, {}, 0, kNoLimit},
      {"projected beside their readers", {1, 3, 5, 8}, {}, 0, kNoLimit},
      {"read by a key and by kept rows", {8, 4, 6}, {{2, true, false}}, 0, 3},
      {"a constant key before a column", {2, 1}, {{1, false, false}, {0, true, true}}, 2, 5},
      {"every row ordered by a computed key", {1, 6, 9}, {{8, false, true}}, 0, kNoLimit},
  };
  for (const auto& c : cases)
    expect_agree(device, row_request(p, c.projected, c.keys, c.offset, c.limit, 40, 40), c.name);
}

// A literal column's null rows may carry any payload, which the reference
// projects as the column holds it: so does the device, whether the column
// is written whole or at the kept rows only, while what reads them sees
// nulls; and a string's rows of every width find their own bytes among the
// packed ones.
TEST(DeviceRowProgram, LiteralNullsKeepTheirPayload) {
  const auto device = strict_device();
  constexpr std::uint64_t kRows = 300;
  Ints key, ints, days;
  std::vector<std::optional<bool>> bools;
  std::vector<std::optional<double>> floats;
  std::vector<std::optional<std::string>> texts;
  for (std::uint64_t r = 0; r < kRows; ++r) {
    const bool present = r % 5 != 2;
    key.push_back(static_cast<std::int64_t>((r * 37) % 101));
    ints.push_back(present ? std::optional<std::int64_t>(static_cast<std::int64_t>(r) - 150) : std::nullopt);
    days.push_back(present ? std::optional<std::int64_t>(static_cast<std::int64_t>(r) * 3) : std::nullopt);
    bools.push_back(present ? std::optional<bool>(r % 3 == 0) : std::nullopt);
    floats.push_back(present ? std::optional<double>(static_cast<double>(r) / 4.0) : std::nullopt);
    texts.push_back(present ? std::optional<std::string>(std::string(r % 23, static_cast<char>('a' + r % 26)))
                            : std::nullopt);
  }
  auto i = int_column(ints), d = int_column(days, T::Date), b = bool_column(bools), f = float_column(floats);
  for (std::uint64_t r = 0; r < kRows; ++r) {
    if (i.validity[r] != 0) continue;
    i.ints[r] = 77;
    d.ints[r] = -9;
    b.bytes[r] = 1;
    f.floats[r] = 2.5;
  }
  const std::vector<ResidentRowInstruction> p = {literal(int_column(key)),  // 0
                                                 literal(i),                // 1
                                                 literal(d),                // 2
                                                 literal(b),                // 3
                                                 literal(f),                // 4
                                                 literal(string_column(texts)),
                                                 op(Code::NumericNegate, T::Integer, 1),
                                                 op(Code::BooleanNot, T::Boolean, 3)};
  const std::vector<std::uint16_t> all = {1, 2, 3, 4, 5, 6, 7};
  struct Case {
    const char* name;
    std::vector<ResidentRowSortKey> keys;
    std::uint64_t offset, limit;
  };
  const std::vector<Case> cases = {
      {"every row", {}, 0, kNoLimit},
      {"every row ordered", {{0, true, false}}, 0, kNoLimit},
      {"kept rows only", {{0, false, false}}, 7, 40},
      {"keys over the nulls", {{1, false, true}, {4, true, false}}, 0, 60},
      {"a string key", {{5, true, true}, {0, false, false}}, 3, 50},
  };
  for (const auto& c : cases)
    expect_same_rows(device, row_request(p, all, c.keys, c.offset, c.limit, kRows, kRows), c.name);
}

TEST(DeviceRowProgram, ThreeValuedLogic) {
  const auto device = strict_device();
  const auto l = bool_column({std::nullopt, std::nullopt, true, false, std::nullopt, true, false, true});
  const auto r = bool_column({false, true, std::nullopt, std::nullopt, std::nullopt, true, false, false});
  std::vector<execution::ResidentRowInstruction> p = {literal(l), literal(r), op(Code::BooleanAnd, T::Boolean, 0, 1),
                                                      op(Code::BooleanNot, T::Boolean, 2),
                                                      op(Code::BooleanNot, T::Boolean, 0)};
  auto constant = op(Code::ConstBoolean, T::Boolean);
  constant.operation.boolean = true;
  p.push_back(constant);
  p.push_back(op(Code::BooleanAnd, T::Boolean, 5, 1));
  expect_agree(device, row_request(p, {0, 1, 2, 3, 4, 5, 6}), "logic");
  expect_agree(device, row_request(p, {2, 3}, {{3, true, true}, {0, false, false}}), "ordered by a Boolean");
}

TEST(DeviceRowProgram, OrderByTiesNullsAndLimits) {
  const auto device = strict_device();
  const Ints x = {3, std::nullopt, 1, 3, -2, std::nullopt, 1, -1000000, 1000000, 0, 3, std::nullopt};
  const Ints y = {1, 2, 1, 0, 5, 5, std::nullopt, 2, 2, 0, 1, 0};
  const std::vector<std::vector<ResidentRowSortKey>> orders = {{{0, false, false}},
                                                               {{0, true, false}},
                                                               {{0, false, true}},
                                                               {{0, true, true}},
                                                               {{0, false, false}, {1, true, false}},
                                                               {{1, false, true}, {0, true, false}},
                                                               {{8, false, false}},
                                                               {{6, true, true}, {1, false, false}}};
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> pages = {{0, kNoLimit}, {0, 1},  {0, 5},  {2, 3}, {0, 12},
                                                                      {0, 40},       {11, 5}, {12, 1}, {3, 0}, {0, 0}};
  for (std::size_t o = 0; o < orders.size(); ++o) {
    for (const auto& [skip, limit] : pages) {
      auto y_safe = y;
      for (auto& v : y_safe)
        if (v && *v == 0) v = 4;  // keeps the modulo from failing
      expect_agree(device, row_request(arithmetic_program(x, y_safe), {0, 1, 8}, orders[o], skip, limit),
                   fmt::format("order {} skip {} limit {}", o, skip, limit));
    }
  }
}

TEST(DeviceRowProgram, LargeInputsTakeTopKAndRadixAlike) {
  const auto device = strict_device();
  std::mt19937 rng(7);
  Ints x, y;
  for (int i = 0; i < 3000; ++i) {
    x.push_back(rng() % 9 == 0 ? std::nullopt
                               : std::optional<std::int64_t>(static_cast<std::int64_t>(rng() % 50) - 25));
    y.push_back(rng() % 7 == 0 ? std::nullopt : std::optional<std::int64_t>(static_cast<std::int64_t>(rng() % 11) + 1));
  }
  const std::vector<std::vector<ResidentRowSortKey>> orders = {
      {{0, false, false}}, {{2, true, true}}, {{5, false, false}, {0, true, false}}};
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> pages = {{0, 10},    {100, 156},    {0, 257},
                                                                      {200, 100}, {0, kNoLimit}, {2990, 20}};
  for (std::size_t o = 0; o < orders.size(); ++o)
    for (const auto& [skip, limit] : pages)
      expect_agree(device, row_request(arithmetic_program(x, y), {0, 2, 5, 8}, orders[o], skip, limit),
                   fmt::format("order {} skip {} limit {}", o, skip, limit));
}

TEST(DeviceRowProgram, StringsMatchTheReference) {
  const auto device = strict_device();
  using Texts = std::vector<std::optional<std::string>>;
  const Texts left = {"ab", std::nullopt, "", "\xc3\xa9t\xc3\xa9", "x", std::nullopt, "longer text", ""};
  const Texts right = {"c", "d", std::nullopt, "!", "", std::nullopt, "", "z"};
  auto flag = bool_column({true, false, std::nullopt, true, false, std::nullopt, true, false});
  std::vector<execution::ResidentRowInstruction> p = {
      literal(string_column(left)),                              // 0
      literal(string_column(right)),                             // 1
      op(Code::StringConcat, T::String, 0, 1),                   // 2
      op(Code::StringCoalesce, T::String, 0, 1),                 // 3
      string_const("-\xe2\x82\xac-"),                            // 4
      op(Code::StringConcat, T::String, 3, 4),                   // 5
      literal(std::move(flag)),                                  // 6
      op(Code::BooleanToString, T::String, 6),                   // 7
      op(Code::StringCoalesce, T::String, 7, 4),                 // 8
      literal(int_column({5, 1, 4, 1, std::nullopt, 9, 2, 6})),  // 9
      string_const(""),                                          // 10
      op(Code::StringConcat, T::String, 10, 2),                  // 11
  };
  const std::vector<std::uint16_t> all = {0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11};
  expect_agree(device, row_request(p, all), "projection");
  expect_agree(device, row_request(p, all, {}, 2, 3), "a page");
  expect_agree(device, row_request(p, {2, 8, 9}, {{9, false, false}}), "ordered by an integer");
  expect_agree(device, row_request(p, {5, 9, 7}, {{9, true, true}, {6, false, false}}, 1, 4), "a window");
  expect_agree(device, row_request(p, {11}, {{9, false, true}}, 0, 0), "nothing read");
}

TEST(DeviceRowProgram, StringKeysOrderByTheirBytes) {
  const auto device = strict_device();
  using Texts = std::vector<std::optional<std::string>>;
  const Texts texts = {"b", "", "ab", "a", std::nullopt, "Z", "\xc3\xa9", "ab", "a\xc3\xa9", std::nullopt, "b", "abc"};
  std::vector<execution::ResidentRowInstruction> p = {literal(string_column(texts)),
                                                      literal(int_column({1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2})),
                                                      string_const("-"), op(Code::StringConcat, T::String, 0, 2)};
  const std::vector<std::vector<ResidentRowSortKey>> orders = {{{0, false, false}},
                                                               {{0, true, false}},
                                                               {{0, false, true}},
                                                               {{0, true, true}},
                                                               {{1, false, false}, {0, true, false}},
                                                               {{3, false, true}, {1, true, false}}};
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> pages = {{0, kNoLimit}, {0, 3}, {2, 5}, {11, 4}};
  for (std::size_t o = 0; o < orders.size(); ++o)
    for (const auto& [skip, limit] : pages)
      expect_agree(device, row_request(p, {0, 1, 3}, orders[o], skip, limit),
                   fmt::format("order {} skip {} limit {}", o, skip, limit));
  // A key of capacity 0 only groups the nulls.
  expect_agree(device,
               row_request({literal(string_column({"", std::nullopt, ""})), literal(int_column({3, 2, 1}))}, {0, 1},
                           {{0, false, true}}),
               "empty strings");
}

// Literal texts and string constants of every length to past two words of
// eight bytes, starting at every byte of a word, each byte other than its
// neighbours': a byte read from the wrong place, or one left out at a
// word's edge, shows in the rows' texts and their order. The pages read the
// texts at their kept rows alone, after a run that left other bytes in the
// image's words.
TEST(DeviceRowProgram, TextsOfEveryLengthAndStartAreCopiedWhole) {
  const auto device = strict_device();
  const auto text_of = [](std::uint64_t n, std::uint64_t salt) {
    std::string t;
    for (std::uint64_t k = 0; k < n; ++k) t.push_back(static_cast<char>('a' + (salt * 5 + k * 3) % 26));
    return t;
  };
  constexpr std::uint64_t kRows = 433;
  const auto column_of = [&](std::uint64_t salt) {
    std::vector<std::optional<std::string>> texts;
    Ints order;
    for (std::uint64_t r = 0; r < kRows; ++r) {
      texts.push_back(r % 11 == 3 ? std::nullopt : std::optional<std::string>(text_of((r * 7 + salt) % 20, r + salt)));
      order.push_back(static_cast<std::int64_t>((r * 131 + salt) % kRows));
    }
    return std::pair{string_column(texts), int_column(order)};
  };
  for (std::uint64_t n = 0; n <= 19; ++n) {
    const auto program_of = [&](std::uint64_t salt) {
      auto [texts, order] = column_of(salt);
      return std::vector<ResidentRowInstruction>{literal(std::move(texts)),                // 0
                                                 literal(std::move(order)),                // 1
                                                 string_const(text_of(n, 3 + n + salt)),   // 2
                                                 op(Code::StringConcat, T::String, 0, 2),  // 3
                                                 op(Code::StringConcat, T::String, 2, 0)};
    };
    const std::vector<std::uint16_t> projected = {0, 2, 3, 4};
    expect_same_rows(device, row_request(program_of(0), projected, {}, 0, kNoLimit, kRows, kRows),
                     fmt::format("constant {}: every row", n));
    expect_same_rows(device, row_request(program_of(0), projected, {{3, true, false}}, 0, kNoLimit, kRows, kRows),
                     fmt::format("constant {}: ordered by a concatenation", n));
    ASSERT_TRUE(on_device(device, row_request(program_of(1), projected, {}, 0, kNoLimit, kRows, kRows))) << n;
    expect_same_rows(device, row_request(program_of(0), projected, {{1, false, false}}, 5, 40, kRows, kRows),
                     fmt::format("constant {}: texts read at kept rows", n));
  }
}

double from_bits(std::uint64_t b) { return std::bit_cast<double>(b); }

ResidentRowInstruction float_const(std::uint64_t bits) {
  auto i = op(Code::ConstFloat, T::Float);
  i.operation.float_bits = bits;
  return i;
}

// Operands where binary64 is hard to get right: signed zeros, subnormals,
// the normal boundary, infinities, NaNs with payloads and either sign,
// rounding ties, the 2^53 boundary and overflow.
std::vector<double> edge_floats() {
  std::vector<double> v;
  for (std::uint64_t b : {0x0000000000000000ULL, 0x8000000000000000ULL, 0x0000000000000001ULL, 0x8000000000000001ULL,
                          0x000FFFFFFFFFFFFFULL, 0x0010000000000000ULL, 0x8010000000000000ULL, 0x7FEFFFFFFFFFFFFFULL,
                          0xFFEFFFFFFFFFFFFFULL, 0x7FF0000000000000ULL, 0xFFF0000000000000ULL, 0x7FF8000000000000ULL,
                          0xFFF8000000000000ULL, 0x7FF0000000000001ULL, 0x7FF4000000000123ULL, 0xFFFC0000000000ABULL,
                          0x3FF0000000000000ULL, 0x3FF0000000000001ULL, 0xBFF0000000000000ULL, 0x3CA0000000000000ULL,
                          0x3C90000000000000ULL, 0x4340000000000000ULL, 0x433FFFFFFFFFFFFFULL, 0x43E0000000000000ULL,
                          0xC3E0000000000000ULL, 0x0008000000000000ULL, 0x7FE0000000000000ULL})
    v.push_back(from_bits(b));
  for (double d : {0.1, 0.2, 0.3, -2.5, 1e308, -1e-308, 3.0, 1.0 / 3.0, 9007199254740993.0, 4.5e15}) v.push_back(d);
  return v;
}

std::vector<ResidentRowInstruction> float_program(std::vector<std::optional<double>> x,
                                                  std::vector<std::optional<double>> y, Ints i) {
  return {literal(float_column(std::move(x))),              // 0
          literal(float_column(std::move(y))),              // 1
          literal(int_column(std::move(i))),                // 2
          op(Code::NumericAdd, T::Float, 0, 1),             // 3
          op(Code::NumericSubtract, T::Float, 0, 1),        // 4
          op(Code::NumericMultiply, T::Float, 0, 1),        // 5
          op(Code::NumericAdd, T::Float, 2, 0),             // 6 integer + float
          op(Code::NumericSubtract, T::Float, 1, 2),        // 7 float - integer
          op(Code::NumericMultiply, T::Float, 2, 1),        // 8 integer * float
          op(Code::NumericNegate, T::Float, 0),             // 9
          float_const(0x7FF4000000000001ULL),               // 10 a signalling NaN constant
          op(Code::NumericAdd, T::Float, 9, 10),            // 11
          float_const(std::bit_cast<std::uint64_t>(-0.0)),  // 12
          op(Code::NumericSubtract, T::Float, 12, 4)};      // 13
}

TEST(DeviceRowFloats, EdgeOperandsMatchTheReferenceBitForBit) {
  const auto device = strict_device();
  const auto edges = edge_floats();
  const std::vector<std::optional<std::int64_t>> ints = {
      0, 1, -1, 3, (1LL << 53) + 1, -(1LL << 53) - 1, kMax, kMin, (1LL << 62) + 1, 123456789012345678LL};
  std::vector<std::optional<double>> x, y;
  Ints i;
  // Every pair of edge operands, and each against the integers.
  for (std::size_t a = 0; a < edges.size(); ++a)
    for (std::size_t b = 0; b < edges.size(); ++b) {
      x.push_back(edges[a]);
      y.push_back(edges[b]);
      i.push_back(ints[(a * edges.size() + b) % ints.size()]);
    }
  x.push_back(std::nullopt), y.push_back(1.0), i.push_back(1);
  x.push_back(2.0), y.push_back(std::nullopt), i.push_back(std::nullopt);
  const auto rows = x.size();
  expect_same_rows(
      device, row_request(float_program(x, y, i), {0, 1, 3, 4, 5, 6, 7, 8, 9, 11, 13}, {}, 0, kNoLimit, 1000, rows),
      "edge operands");
}

TEST(DeviceRowFloats, RandomOperandsMatchTheReferenceBitForBit) {
  const auto device = strict_device();
  std::mt19937_64 rng(86);
  const auto edges = edge_floats();
  // Random bit patterns, values of nearby exponents (cancellation and ties)
  // and edges mixed in.
  auto draw = [&]() -> std::optional<double> {
    switch (rng() % 6) {
      case 0: return std::nullopt;
      case 1: return edges[rng() % edges.size()];
      case 2: return static_cast<double>(static_cast<std::int64_t>(rng() % 2001) - 1000) / 8.0;
      case 3: return from_bits((rng() & 0x800FFFFFFFFFFFFFULL) | ((1023 + rng() % 8) << 52));
      default: return from_bits(rng());
    }
  };
  constexpr std::size_t kRows = 60000;
  std::vector<std::optional<double>> x, y;
  Ints i;
  for (std::size_t r = 0; r < kRows; ++r) {
    x.push_back(draw());
    y.push_back(draw());
    i.push_back(rng() % 5 == 0 ? std::nullopt : std::optional<std::int64_t>(static_cast<std::int64_t>(rng())));
  }
  expect_same_rows(device,
                   row_request(float_program(x, y, i), {3, 4, 5, 6, 7, 8, 9, 11, 13}, {}, 0, kNoLimit, 1000, kRows),
                   "random operands");
}

// toString of a float column and of a computed float register: the
// reference writes the host's text in every row, the device the same bytes;
// a fraction below 2^-16, whose digits the device does not find, is
// refused as a whole (the host answers).
TEST(DeviceRowFloats, FloatTextsAreTheHostsOnBothRoads) {
  const auto device = strict_device();
  std::vector<std::optional<double>> x;
  for (double d : edge_floats()) x.push_back(d);
  for (double d :
       {1e21, std::nextafter(1e21, 0.0), 1e22, 1e23, 1e-4, std::ldexp(1.0, -16), 0.30000000000000004,
        9007199254740991.0, 9007199254740994.0, 4503599627370495.5, 12345.678901234567, -1.7976931348623157e308})
    x.push_back(d);
  std::mt19937_64 rng(86);
  for (int k = 0; k < 600; ++k)
    x.push_back(std::ldexp(static_cast<double>(rng() >> 11), 12 - static_cast<int>(rng() % 80)));
  for (int k = 0; k < 600; ++k) x.push_back(from_bits(rng()));
  x.push_back(std::nullopt);
  // Refused on the device: a fraction below 2^-16, and a whole value from
  // 2^64 on, whose digits pass the register's slot.
  const auto small = [](const std::optional<double>& d) {
    return d && std::isfinite(*d) &&
           ((std::fabs(*d) < std::ldexp(1.0, -16) && *d != std::trunc(*d)) || std::fabs(*d) >= std::ldexp(1.0, 64));
  };
  const auto program = [](std::vector<std::optional<double>> values) {
    return std::vector<execution::ResidentRowInstruction>{
        literal(float_column(std::move(values))),  // 0
        op(Code::FloatToString, T::String, 0),     // 1
        op(Code::NumericNegate, T::Float, 0),      // 2
        op(Code::FloatToString, T::String, 2),     // 3
    };
  };
  // The reference over every value.
  const auto request = row_request(program(x), {1, 3}, {}, 0, kNoLimit, 1000, x.size());
  const auto cpu = on_cpu(request);
  ASSERT_TRUE(cpu) << cpu.error().message();
  for (std::size_t k = 0; k < x.size(); ++k) {
    for (std::size_t c = 0; c < 2; ++c) {
      const auto& column = cpu->projections[c].column;
      ASSERT_EQ(column.validity[k], x[k] ? 1 : 0);
      if (!x[k]) continue;
      const std::string got(column.bytes.begin() + column.offsets[k], column.bytes.begin() + column.offsets[k + 1]);
      EXPECT_EQ(got, execution::resident_float_text(c == 0 ? *x[k] : -*x[k])) << fmt::format("{:a}", *x[k]);
    }
  }
  // The device over the values it writes; then one small fraction among them.
  std::vector<std::optional<double>> written;
  for (const auto& d : x)
    if (!small(d)) written.push_back(d);
  expect_same_rows(device, row_request(program(written), {1, 3}, {}, 0, kNoLimit, 1000, written.size()), "written");
  // The longest texts the slot holds, at its edges, and each refused value
  // alone among them.
  written.insert(written.end(), {std::nextafter(std::ldexp(1.0, 64), 0.0), -std::nextafter(std::ldexp(1.0, 64), 0.0),
                                 -std::ldexp(1.0, -16) * 1.5, -std::nextafter(std::ldexp(1.0, -16), 1.0)});
  expect_same_rows(device, row_request(program(written), {1, 3}, {}, 0, kNoLimit, 1000, written.size()), "widest");
  for (double d : {1e-7, std::ldexp(1.0, 64), -1e300, 1e21}) {
    auto one = written;
    one.push_back(d);
    const auto refused = on_device(device, row_request(program(one), {1, 3}, {}, 0, kNoLimit, 1000, one.size()));
    ASSERT_FALSE(refused) << d;
    EXPECT_EQ(refused.error().code(), ErrorCode::GpuAdmissionFailure) << refused.error().message();
  }
}

// The device's float text against the host's, byte for byte, over the
// doubles whose shortest digits are hard to find: powers of ten and their
// neighbours, shortest forms of every length, the ends of the range the
// device writes, and a seeded sweep of bit patterns. Values the device does
// not write (fractions below 2^-16, subnormals among them) are refused.
TEST(DeviceRowFloats, HardFloatTextsAreTheHostsByteForByte) {
  const auto device = strict_device();
  const auto writes = [](double d) {
    const double a = std::fabs(d);
    return !std::isfinite(d) || (a < std::ldexp(1.0, 64) && (a >= std::ldexp(1.0, -16) || d == std::trunc(d)));
  };
  std::vector<double> hard;
  const auto add = [&](double d) {
    for (double v : {d, std::nextafter(d, 0.0), std::nextafter(d, HUGE_VAL)}) hard.push_back(v);
  };
  for (int k = -5; k <= 20; ++k) add(std::pow(10.0, k));
  // Shortest forms of 1 to 17 digits at several scales, and the halves
  // between neighbours near them.
  std::mt19937_64 rng(8686);
  for (int digits = 1; digits <= 17; ++digits)
    for (int point = -4; point <= 16; ++point) {
      std::string text(static_cast<std::size_t>(digits), '0');
      for (auto& c : text) c = static_cast<char>('1' + rng() % 9);
      text += "e" + std::to_string(point - digits);
      double d = 0;
      std::from_chars(text.data(), text.data() + text.size(), d);
      add(d);
    }
  for (double d : {-0.0,
                   0.5,
                   0.25,
                   0.125,
                   1.5,
                   std::ldexp(1.0, -16),
                   std::ldexp(1.5, -16),
                   9007199254740991.0,
                   9007199254740992.0,
                   9007199254740993.0,
                   4503599627370495.5,
                   4503599627370496.5,
                   std::ldexp(1.0, 52) - 0.25,
                   2251799813685247.75,
                   0.1 + 0.2,
                   1.0 / 3.0,
                   2.0 / 3.0,
                   std::nextafter(std::ldexp(1.0, 64), 0.0),
                   5e-324,
                   std::numeric_limits<double>::denorm_min(),
                   std::numeric_limits<double>::min(),
                   std::numeric_limits<double>::max(),
                   1.7976931348623157e308})
    add(d);
  // Whole values where the count of digits turns: either side of each power
  // of ten and of each power of two.
  for (int k = 1; k <= 19; ++k) {
    const double ten = std::pow(10.0, k);
    for (double d : {ten - 1, ten, ten + 1}) hard.push_back(d);
  }
  for (int k = 1; k < 64; ++k) add(std::ldexp(1.0, k));
  // The sweep: half uniform bit patterns, half confined to the exponents
  // whose fractions the device writes.
  for (int k = 0; k < 200000; ++k)
    hard.push_back(k % 2 == 0 ? from_bits(rng())
                              : from_bits((rng() & 0x800FFFFFFFFFFFFFULL) | ((1023 - 16 + rng() % 69) << 52)));
  std::vector<std::optional<double>> written;
  std::vector<double> refused;
  for (double d : hard) {
    if (writes(d)) written.push_back(d);
    else if (refused.size() < 8) refused.push_back(d);
  }
  const auto program = [](std::vector<std::optional<double>> values) {
    return std::vector<execution::ResidentRowInstruction>{literal(float_column(std::move(values))),
                                                          op(Code::FloatToString, T::String, 0)};
  };
  const auto got = on_device(device, row_request(program(written), {1}, {}, 0, kNoLimit, 1000, written.size()));
  ASSERT_TRUE(got) << got.error().message();
  const auto& column = got->projections[0].column;
  std::size_t wrong = 0;
  for (std::size_t k = 0; k < written.size() && wrong < 10; ++k) {
    const std::string text(column.bytes.begin() + column.offsets[k], column.bytes.begin() + column.offsets[k + 1]);
    const std::string want = execution::resident_float_text(*written[k]);
    if (text != want) ++wrong;
    EXPECT_EQ(text, want) << fmt::format("{:a}", *written[k]);
  }
  ASSERT_GE(refused.size(), 4u);
  for (double d : refused) {
    const auto one = on_device(device, row_request(program({d}), {1}, {}, 0, kNoLimit, 1000, 1));
    ASSERT_FALSE(one) << fmt::format("{:a}", d);
    EXPECT_EQ(one.error().code(), ErrorCode::GpuAdmissionFailure) << one.error().message();
  }
}

TEST(DeviceRowFloats, FloatKeysOrderAsTheReference) {
  const auto device = strict_device();
  const double nan = from_bits(0x7FF8000000000000ULL);
  const std::vector<std::optional<double>> x = {
      1.5,  -0.0,      std::nullopt, 0.0,          nan,    -1.0,    -0.5, from_bits(0xFFF8000000000001ULL),
      1.5,  -INFINITY, INFINITY,     std::nullopt, 5e-324, -5e-324, 0.0,  2.0,
      -1.0, nan};
  const Ints k = {1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2};
  std::vector<std::optional<double>> y(x.size(), 0.25);
  auto p = float_program(x, y, k);
  const std::vector<std::vector<ResidentRowSortKey>> orders = {{{0, false, false}},
                                                               {{0, true, false}},
                                                               {{0, false, true}},
                                                               {{0, true, true}},
                                                               {{9, false, false}},
                                                               {{2, false, false}, {0, true, false}},
                                                               {{3, true, false}, {2, true, true}},
                                                               {{0, false, false}, {2, true, false}}};
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> pages = {{0, kNoLimit}, {0, 1}, {0, 5}, {3, 4}, {17, 5}};
  for (std::size_t o = 0; o < orders.size(); ++o)
    for (const auto& [skip, limit] : pages)
      expect_same_rows(device, row_request(p, {0, 3, 9}, orders[o], skip, limit),
                       fmt::format("order {} skip {} limit {}", o, skip, limit));
}

TEST(DeviceRowFloats, LargeFloatKeysTakeTopKAndRadixAlike) {
  const auto device = strict_device();
  std::mt19937_64 rng(3);
  const auto edges = edge_floats();
  std::vector<std::optional<double>> x, y;
  Ints i;
  for (int r = 0; r < 4000; ++r) {
    const auto pick = rng() % 4;
    x.push_back(pick == 0   ? std::nullopt
                : pick == 1 ? std::optional<double>(edges[rng() % edges.size()])
                            : std::optional<double>(static_cast<double>(rng() % 64) / 4.0 - 8.0));
    y.push_back(static_cast<double>(rng() % 3));
    i.push_back(static_cast<std::int64_t>(rng() % 5));
  }
  const std::vector<std::vector<ResidentRowSortKey>> orders = {
      {{0, false, false}}, {{3, true, true}}, {{2, false, false}, {0, true, false}}};
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> pages = {{0, 10}, {100, 156}, {0, 300}, {0, kNoLimit}};
  for (std::size_t o = 0; o < orders.size(); ++o)
    for (const auto& [skip, limit] : pages)
      expect_same_rows(device, row_request(float_program(x, y, i), {0, 3, 6}, orders[o], skip, limit, 1000, 4000),
                       fmt::format("order {} skip {} limit {}", o, skip, limit));
}

// Integer and float first keys of many rows, so a page's select runs to
// the last byte through a block of equal keys larger than any early stop
// allows, and stops part way through a dense cluster or a sparse spread:
// extremes, signed zeros, NaN and infinities, nulls either side.
TEST(DeviceRowProgram, ManyNumericKeysSelectTheirPages) {
  const auto device = strict_device();
  std::mt19937_64 rng(23);
  constexpr int kRows = 20000;
  constexpr std::int64_t kTied = 1'000'000'000'005;
  Ints x, a;
  std::vector<std::optional<double>> f;
  for (int r = 0; r < kRows; ++r) {
    const auto pick = rng() % 20;
    const auto cluster = static_cast<std::int64_t>(rng() % 100'000);
    if (pick < 2) {
      x.push_back(std::nullopt);
      f.push_back(std::nullopt);
    } else if (pick < 5) {
      x.push_back(-static_cast<std::int64_t>(rng() % (std::int64_t{1} << 40)));
      f.push_back(-static_cast<double>(rng() % (std::uint64_t{1} << 40)) / 3.0);
    } else if (pick < 6) {
      const std::int64_t ints[] = {kMin, kMax, 0, -1};
      const double floats[] = {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN(), -0.0, 0.0};
      x.push_back(ints[rng() % 4]);
      f.push_back(floats[rng() % 5]);
    } else if (pick < 12) {
      x.push_back(kTied);
      f.push_back(1e6 + 0.5);
    } else {
      x.push_back(kTied - 50'000 + cluster);
      f.push_back(1e6 + static_cast<double>(cluster) / 1024.0 - 48.0);
    }
    a.push_back(static_cast<std::int64_t>(rng() % 3));
  }
  const std::vector<ResidentRowInstruction> program = {literal(int_column(x)), literal(float_column(f)),
                                                       literal(int_column(a))};
  std::vector<std::vector<ResidentRowSortKey>> orders;
  for (std::uint16_t reg : {std::uint16_t{0}, std::uint16_t{1}})
    for (bool descending : {false, true})
      for (bool nulls_first : {false, true}) {
        orders.push_back({{reg, descending, nulls_first}});
        orders.push_back({{reg, descending, nulls_first}, {2, !descending, false}});
      }
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> pages = {{0, 1},    {0, 10},   {0, 100},     {50, 3000},
                                                                      {0, 4097}, {0, 9000}, {6000, 3000}, {19990, 20}};
  for (std::size_t o = 0; o < orders.size(); ++o)
    for (const auto& [skip, limit] : pages)
      expect_same_rows(device, row_request(program, {0, 1, 2}, orders[o], skip, limit, 1000, kRows),
                       fmt::format("order {} skip {} limit {}", o, skip, limit));
}

// Every literal column of the program grown to `rows` rows, the new ones
// null, or in the first column `fill` where given.
std::vector<ResidentRowInstruction> padded(std::vector<ResidentRowInstruction> program, std::size_t rows,
                                           std::optional<std::int64_t> fill = std::nullopt) {
  for (auto& ins : program) {
    if (ins.operation.code != Code::Input) continue;
    auto& c = ins.operation.column;
    const bool filled = fill && &ins == &program[0];
    if (!c.ints.empty()) c.ints.resize(rows, filled ? *fill : 0);
    if (!c.floats.empty()) c.floats.resize(rows, 0.0);
    if (!c.nanos.empty()) c.nanos.resize(rows, 0);
    c.validity.resize(rows, filled ? 1 : 0);
  }
  return program;
}

// A page's candidate rows are sorted by their keys gathered in row order,
// the least present one taken off each. The sort finds the bytes that vary
// itself, so the bias only shifts the keys, and the order holds unless a
// shift wraps one. A least read one too high cannot: the least key becomes
// -1, still first, and the shifted keys lie in [-1, 2^63 - 1], where none
// wraps. A most read too low lets a bias through for a span of exactly
// 2^63, and a range read from part of the rows one that wraps an extreme
// key outside it. Over every row, where the threshold's select skips the
// bytes above the span, a span of exactly 2^8, 2^32 or 2^56 read one short
// skips the byte that holds the greatest key, and a least read too high
// leaves a key below 0. The device's proof rejects a page out of order, so
// such a fault shows as an error, not as other rows. Here: pages and
// whole columns spanning 2^63 and those powers exactly, the whole range
// with its extreme early or late in row order, keys differing only in
// their high bits, one present key among nulls, every key equal, a second
// key over the range, float order keys, and date-times tied on their
// seconds (their nanoseconds gathered and biased too, though no date-time
// spans enough to wrap). Each page cut from each tile's page, and from the
// rows up to its threshold.
TEST(DeviceRowProgram, SelectionsSpanningTheKeyRangeOrderAsTheReference) {
  const auto device = strict_device();
  constexpr std::int64_t kLow = kMin + 1;
  constexpr std::int64_t kHigh = std::int64_t{1} << 62;
  constexpr auto kNull = std::nullopt;
  const auto ints = [](std::vector<Ints> columns) {
    std::vector<ResidentRowInstruction> p;
    for (auto& c : columns) p.push_back(literal(int_column(std::move(c))));
    return p;
  };
  using Stamp = std::optional<std::pair<std::int64_t, std::uint32_t>>;
  const auto local_datetimes = [](std::vector<Stamp> rows) {
    execution::ResidentRowColumn c = execution::ResidentRowColumn::empty(T::LocalDateTime);
    for (const auto& v : rows) {
      c.ints.push_back(v ? v->first : 0);
      c.nanos.push_back(v ? v->second : 0);
      c.validity.push_back(v ? 1 : 0);
    }
    return std::vector<ResidentRowInstruction>{literal(std::move(c))};
  };
  constexpr std::int64_t kFirstSecond = -96'465'292LL * 86'400;         // -262143-01-01T00:00:00
  constexpr std::int64_t kLastSecond = 95'026'236LL * 86'400 + 86'399;  // 262142-12-31T23:59:59
  constexpr std::int64_t kNoon = 1'600'000'000;
  const std::vector<ResidentRowSortKey> up = {{0, false, false}}, down = {{0, true, false}};
  const std::vector<ResidentRowInstruction> floats = {
      literal(float_column({-INFINITY, 1.5, from_bits(0xFFF8000000000001ULL), INFINITY,
                            from_bits(0x7FF8000000000000ULL), -0.0, 0.0, 5e-324, -1e308, kNull}))};
  // Pages that end among rows tied on their seconds, either way.
  const auto stamps = local_datetimes({{{kNoon, 999'999'999}},
                                       {{kNoon, 0}},
                                       {{kLastSecond, 999'999'999}},
                                       {{kNoon, 1}},
                                       {{kFirstSecond, 0}},
                                       {{kNoon, 0}},
                                       kNull,
                                       {{kNoon + 1, 0}},
                                       {{kFirstSecond, 999'999'999}},
                                       {{kNoon - 1, 999'999'999}},
                                       {{kLastSecond, 0}}});
  struct Case {
    std::string what;
    std::vector<ResidentRowInstruction> program;
    std::vector<ResidentRowSortKey> keys;
    std::uint64_t skip, limit;
    std::optional<std::int64_t> fill = std::nullopt;  // the padding's first key, else null
  };
  const std::vector<Case> cases = {
      {"a page from -1 to the greatest", ints({{kLow, -1, kLow, kMax, kLow, 5, kLow, kLow}}), down, 0, 3},
      {"a page from the least to 1", ints({{kMax, kLow, 7, kMax, 1, 0, kMax, kMax}}), up, 0, 3},
      {"every row from -1 to the greatest", ints({{-1, 3, kMax, -1, 0, -1, 7}}), down, 0, 2},
      {"every row from the least to 1", ints({{1, kLow, 0, 1, -4, 1}}), up, 0, 2},
      {"every row within 2^8, the page reaching the greatest", ints({{0, 256, 3, 0, 255, 1}}), up, 0, 6},
      {"every row within 2^32, the page reaching the greatest", ints({{5, 1, std::int64_t{1} << 32, 1, 0}}), up, 0, 5},
      {"every row within 2^56, the page reaching the greatest", ints({{-(std::int64_t{1} << 56), 0, -1, 0, -2}}), up, 0,
       5},
      {"every row within 2^8, descending", ints({{0, 256, 3, 0, 255, 1}}), down, 1, 2},
      {"the least key last of the page's rows", ints({{9, 2, 3, kMax, 4, kLow, 9, 9}}), up, 0, 4},
      {"the least key first of the page's rows", ints({{kLow, 9, 2, 9, 3, 4, 9}}), up, 0, 4},
      {"the greatest key last of the page's rows", ints({{-9, -3, -2, -9, -1, kMax, -9}}), down, 0, 4},
      {"the greatest key first of the page's rows", ints({{kMax, -9, -3, -2, -9, -1, -9}}), down, 0, 4},
      {"both extremes among small keys", ints({{3, kMax, -2, 0, kLow, 1, -1, 2, 9}}), up, 1, 7},
      {"both extremes among small keys, descending", ints({{3, kMax, -2, 0, kLow, 1, -1, 2, -9}}), down, 1, 7},
      {"keys differing only in their high bits",
       ints({{kHigh, kHigh | (kHigh >> 1), -kHigh, kHigh >> 1, kLow, kMax, kHigh >> 2, -(kHigh >> 1), kMax}}), up, 0,
       7},
      {"high bits, descending",
       ints({{kHigh, kHigh | (kHigh >> 1), -kHigh, kHigh >> 1, kLow, kMax, kHigh >> 2, -(kHigh >> 1), kLow}}), down, 0,
       7},
      {"one present key among nulls", ints({{kNull, kNull, kMax, kNull, kNull}}), up, 0, 1},
      {"one present key among nulls placed first", ints({{kNull, kLow, kNull, kNull, kNull}}), {{0, true, true}}, 0, 3},
      {"every key the greatest", ints({{kMax, kMax, kMax, kMax, kMax, kMax}}), up, 0, 3},
      {"every key the least", ints({{kLow, kLow, kLow, kLow, kLow, kLow}}), down, 1, 3},
      {"ties decided by a second key over the range",
       ints({{1, 1, 2, 1, 1, 0, 1, 2}, {kMax, -1, 0, kLow, 0, kMax, 1, kLow}}),
       {{0, false, false}, {1, true, false}},
       0,
       4},
      {"ties decided by a second key from -1 to the greatest",
       ints({{1, 1, 2, 1, 1, 2}, {kMax, -1, kLow, 0, kMax, 5}}),
       {{0, false, false}, {1, false, false}},
       0,
       3},
      {"float keys from an infinity to NaN", floats, up, 0, 6},
      {"float keys, descending", floats, down, 0, 6},
      {"date-times tied on their seconds", stamps, up, 0, 6},
      {"date-times tied on their seconds, descending", stamps, down, 0, 6},
  };
  const auto restore = std::unique_ptr<void, void (*)(void*)>(reinterpret_cast<void*>(1),
                                                              [](void*) { set_row_page_select_for_testing(true); });
  // Two tiles, the first holding the case's rows: padded with nulls (or
  // keys past the page), so the page's rows are the case's.
  constexpr std::size_t kPadded = 2048;
  for (const auto& c : cases) {
    std::vector<std::uint16_t> projected;
    for (std::uint16_t r = 0; r < c.program.size(); ++r) projected.push_back(r);
    struct Road {
      std::string name;
      std::vector<ResidentRowInstruction> program;
      bool page_select;
    };
    const std::vector<Road> roads = {{"tiles' pages", padded(c.program, kPadded, c.fill), true},
                                     {"threshold", padded(c.program, kPadded, c.fill), false}};
    for (const auto& road : roads) {
      set_row_page_select_for_testing(road.page_select);
      const auto what = fmt::format("{} ({})", c.what, road.name);
      expect_same_rows(device, row_request(road.program, projected, c.keys, c.skip, c.limit, 1000, kPadded), what);
      // The page was sorted from a selection of the rows.
      EXPECT_GT(row_sort_candidates_for_testing(), 0U) << what;
      EXPECT_LT(row_sort_candidates_for_testing(), kPadded) << what;
    }
  }
}

// First keys that rise or fall with the row, in runs of equal keys, so a
// tile's page takes every row it meets (each one ahead of all before it)
// or none after its first rows; nulls at a fixed stride either side.
// String keys too: falling fixed-width texts decided by their first bytes,
// rising texts whose first eight bytes all tie, and unpadded numbers (a
// proper prefix before its extensions) with empty texts and zero bytes.
TEST(DeviceRowProgram, KeysInAndAgainstRowOrderSelectTheirPages) {
  const auto device = strict_device();
  constexpr int kRows = 20000;
  Ints falling, rising;
  std::vector<std::optional<double>> f;
  std::vector<std::optional<std::string>> padded, shared, unpadded;
  for (int r = 0; r < kRows; ++r) {
    const bool null = r % 7 == 3;
    falling.push_back(null ? std::nullopt : std::optional<std::int64_t>((kRows - r) / 3));
    rising.push_back(null ? std::nullopt : std::optional<std::int64_t>(r / 5 - 1000));
    f.push_back(null ? std::nullopt : std::optional<double>(-static_cast<double>(r / 2) / 4.0));
    padded.push_back(null ? std::nullopt : std::optional<std::string>(fmt::format("{:07}", (kRows - r) / 3)));
    shared.push_back(null ? std::nullopt : std::optional<std::string>(fmt::format("row-key-{:05}", r / 5)));
    std::string text = r % 13 == 5 ? std::string() : std::to_string((kRows - r) / 4);
    if (r % 17 == 0) text.push_back('\0');
    unpadded.push_back(null ? std::nullopt : std::optional<std::string>(text));
  }
  const std::vector<ResidentRowInstruction> program = {
      literal(int_column(falling)),   literal(int_column(rising)),    literal(float_column(f)),
      literal(string_column(padded)), literal(string_column(shared)), literal(string_column(unpadded))};
  const std::vector<std::pair<std::uint16_t, std::uint16_t>> firsts = {{0, 1}, {1, 2}, {2, 0}, {3, 1}, {4, 0}, {5, 3}};
  for (const auto& [reg, second] : firsts)
    for (bool descending : {false, true})
      for (bool nulls_first : {false, true})
        for (const auto& [skip, limit] :
             std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}, {0, 10}, {0, 100}, {20, 100}}) {
          const std::vector<ResidentRowSortKey> keys = {{reg, descending, nulls_first}, {second, !descending, false}};
          expect_same_rows(device, row_request(program, {0, 1, 2, reg}, keys, skip, limit, 1000, kRows),
                           fmt::format("key {} descending {} nulls first {} skip {} limit {}", reg, descending,
                                       nulls_first, skip, limit));
          // Tiles of 1,024 rows, the last of 544: each keeps the page's rows.
          EXPECT_EQ(row_sort_candidates_for_testing(), 20 * (skip + limit));
        }
}

// Tiles of thousands of rows, so a tile's gathered rows are cut back to its
// page several times: first keys that fall with the row (each row ahead of
// every row before it), rise, saw up and down within a tile, or are drawn
// at random (tiles of 3,136 rows); ties broken by a second key or by row,
// nulls either side.
TEST(DeviceRowProgram, LongTilesCutBackToTheirPages) {
  const auto device = strict_device();
  std::mt19937_64 rng(41);
  constexpr int kRows = 200000;
  Ints falling, rising, saw, drawn, second;
  std::vector<std::optional<std::string>> texts;
  for (int r = 0; r < kRows; ++r) {
    const bool null = r % 11 == 4;
    const auto some = [&](std::int64_t v) { return null ? std::nullopt : std::optional<std::int64_t>(v); };
    falling.push_back(some((kRows - r) / 3));
    rising.push_back(some(r / 2));
    saw.push_back(some((r / 700) % 2 == 0 ? -(r % 700) : r % 700));
    // Drawn at random, the lowest all in one tile and the highest in
    // another, so that tile's page is the whole page.
    const int tile = r / 3136;
    drawn.push_back(some(static_cast<std::int64_t>(rng() % 5000) + (tile == 5 ? -5000 : (tile == 9 ? 5000 : 0))));
    second.push_back(static_cast<std::int64_t>(rng() % 4));
    texts.push_back(null ? std::nullopt : std::optional<std::string>(fmt::format("{:07}", (kRows - r) / 2)));
  }
  const std::vector<ResidentRowInstruction> program = {literal(int_column(falling)), literal(int_column(rising)),
                                                       literal(int_column(saw)),     literal(int_column(drawn)),
                                                       literal(int_column(second)),  literal(string_column(texts))};
  for (std::uint16_t reg : {0, 1, 2, 3, 5})
    for (bool descending : {false, true})
      for (bool nulls_first : {false, true})
        for (bool tie_key : {false, true})
          for (const auto& [skip, limit] :
               std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}, {0, 10}, {37, 300}}) {
            std::vector<ResidentRowSortKey> keys = {{reg, descending, nulls_first}};
            if (tie_key) keys.push_back({4, !descending, false});
            const auto what = fmt::format("key {} descending {} nulls first {} tie key {} skip {} limit {}", reg,
                                          descending, nulls_first, tie_key, skip, limit);
            expect_same_rows(device, row_request(program, {reg, 4}, keys, skip, limit, 1000, kRows), what);
            // 64 tiles, each keeping the page's rows.
            EXPECT_EQ(row_sort_candidates_for_testing(), 64 * (skip + limit)) << what;
          }
}

// Pages are cut from the rows whose first key reaches the page's last row;
// every first-key kind, direction and null placement, one key and several.
TEST(DeviceRowProgram, PagesOfSeveralKeysMatchTheFullOrder) {
  const auto device = strict_device();
  std::mt19937_64 rng(11);
  const auto edges = edge_floats();
  Ints a;
  std::vector<std::optional<double>> f;
  std::vector<std::optional<std::string>> t;
  for (int r = 0; r < 2500; ++r) {
    a.push_back(rng() % 10 == 0 ? std::nullopt : std::optional<std::int64_t>(static_cast<std::int64_t>(rng() % 40)));
    f.push_back(rng() % 8 == 0 ? std::nullopt : std::optional<double>(edges[rng() % edges.size()]));
    t.push_back(rng() % 9 == 0 ? std::nullopt
                               : std::optional<std::string>(testing::kTexts[rng() % testing::kTexts.size()]));
  }
  const std::vector<ResidentRowInstruction> program = {literal(int_column(a)), literal(float_column(f)),
                                                       literal(string_column(t)),
                                                       op(Code::NumericAdd, T::Integer, 0, 0)};
  const std::vector<std::vector<ResidentRowSortKey>> orders = {{{0, false, false}, {1, false, false}},
                                                               {{0, true, false}, {2, false, true}},
                                                               {{0, false, true}, {1, true, true}},
                                                               {{0, true, true}, {2, true, false}, {1, false, false}},
                                                               {{1, false, false}, {0, true, false}},
                                                               {{1, true, true}, {2, false, false}},
                                                               {{3, false, true}, {0, false, false}},
                                                               {{2, false, false}, {0, true, false}},
                                                               {{0, false, true}},
                                                               {{0, true, false}},
                                                               {{1, true, true}},
                                                               {{3, false, false}},
                                                               {{2, true, true}},
                                                               {{2, false, false}},
                                                               {{2, true, false}, {1, false, true}}};
  // Pages inside the nulls placed first, across their end, and longer than
  // a top-k window.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> pages = {
      {0, 1}, {0, 10}, {5, 100}, {0, 256}, {240, 16}, {0, 300}, {0, 1000}, {1200, 1299}, {2499, 5}};
  for (std::size_t o = 0; o < orders.size(); ++o)
    for (const auto& [skip, limit] : pages)
      expect_same_rows(device, row_request(program, {0, 1, 2, 3}, orders[o], skip, limit, 1000, 2500),
                       fmt::format("order {} skip {} limit {}", o, skip, limit));
}

// String first keys select their page a byte position at a time: shared
// prefixes, zero bytes against ends, strings tied over their whole width.
TEST(DeviceRowProgram, StringPagesMatchTheFullOrder) {
  const auto device = strict_device();
  std::mt19937_64 rng(5);
  std::vector<std::optional<std::string>> t;
  Ints a;
  for (int r = 0; r < 1500; ++r) {
    std::string text;
    const auto length = rng() % 5;
    for (std::uint64_t k = 0; k < length; ++k) text.push_back("ab\0"[rng() % 3]);
    t.push_back(rng() % 12 == 0 ? std::nullopt : std::optional<std::string>(text));
    a.push_back(static_cast<std::int64_t>(rng() % 4));
  }
  const std::vector<ResidentRowInstruction> program = {literal(string_column(t)), literal(int_column(a))};
  for (bool descending : {false, true})
    for (bool nulls_first : {false, true})
      for (const auto& [skip, limit] :
           std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}, {0, 20}, {50, 200}, {0, 700}, {1400, 99}}) {
        const std::vector<std::vector<ResidentRowSortKey>> orders = {
            {{0, descending, nulls_first}}, {{0, descending, nulls_first}, {1, !descending, false}}};
        for (std::size_t o = 0; o < orders.size(); ++o)
          expect_same_rows(device, row_request(program, {0, 1}, orders[o], skip, limit, 1000, 1500),
                           fmt::format("descending {} nulls first {} keys {} skip {} limit {}", descending, nulls_first,
                                       o + 1, skip, limit));
      }
}

// String keys of many rows: a long prefix most rows share (so a page's
// select runs many positions before few rows are tied), one string more
// rows hold than a select leaves to the sort of a page, strings at and
// one byte short of the widest, empty ones, zero bytes, multi-byte UTF-8
// up to the last code point, and a concatenated key whose capacity lies far
// past what most rows reach. Full orders, pages and a string behind an
// integer key, both directions, nulls either side.
TEST(DeviceRowProgram, ManyStringKeysMatchTheReference) {
  const auto device = strict_device();
  const std::string shared(30, 'p');
  const std::string widest = shared + std::string(29, 'q') + "r";
  const std::vector<std::string> table = {"",
                                          std::string(1, '\0'),
                                          std::string("a\0b", 3),
                                          "a",
                                          "ab",
                                          "b",
                                          "Z",
                                          "~",
                                          "\xc3\xa9",
                                          "a\xc3\xa9",
                                          "\xe6\x97\xa5\xe6\x9c\xac",
                                          "\xef\xbf\xbf",
                                          "\xf0\x9f\x98\x80",
                                          "\xf4\x8f\xbf\xbf",
                                          widest,
                                          widest.substr(0, widest.size() - 1),
                                          widest.substr(0, widest.size() - 1) + "s",
                                          shared,
                                          shared + "\xc3\xa9"};
  std::mt19937_64 rng(17);
  constexpr int kRows = 12000;
  std::vector<std::optional<std::string>> t, u;
  Ints a;
  for (int r = 0; r < kRows; ++r) {
    const auto pick = rng() % 16;
    if (pick == 0) {
      t.push_back(std::nullopt);
    } else if (pick < 6) {
      // More rows of one string than a page's select leaves to the sort.
      t.push_back(shared + "5");
    } else if (pick < 10) {
      // The shared prefix, then a short tail of a few values and lengths.
      std::string tail = std::to_string(rng() % 40);
      t.push_back(shared + tail.substr(0, 1 + rng() % tail.size()));
    } else {
      t.push_back(table[rng() % table.size()]);
    }
    u.push_back(r % 997 == 5 ? std::string(40, 'w') : std::string());
    a.push_back(static_cast<std::int64_t>(rng() % 3));
  }
  const std::vector<ResidentRowInstruction> program = {literal(string_column(t)), literal(int_column(a)),
                                                       literal(string_column(u)),
                                                       op(Code::StringConcat, T::String, 0, 2)};
  std::vector<std::vector<ResidentRowSortKey>> orders = {{{1, false, false}, {0, true, true}},
                                                         {{1, true, false}, {3, false, false}}};
  for (std::uint16_t reg : {std::uint16_t{0}, std::uint16_t{3}})
    for (bool descending : {false, true})
      for (bool nulls_first : {false, true}) {
        orders.push_back({{reg, descending, nulls_first}});
        orders.push_back({{reg, descending, nulls_first}, {1, !descending, false}});
      }
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> pages = {{0, 1},    {0, 10},     {0, 100},     {3, 700},
                                                                      {0, 6000}, {11990, 20}, {0, kNoLimit}};
  for (std::size_t o = 0; o < orders.size(); ++o)
    for (const auto& [skip, limit] : pages)
      expect_same_rows(device, row_request(program, {0, 1, 3}, orders[o], skip, limit, 1000, kRows),
                       fmt::format("order {} skip {} limit {}", o, skip, limit));
}

// String keys whose every present row shares a prefix (so no row leaves
// the tie for several byte positions): tails that differ after it, rows that
// end with it, every row one string, and a prefix all but one row share, the
// odd one null or not; each with more tied rows than a page's select leaves
// to the sort.
TEST(DeviceRowProgram, StringKeysSharingAPrefixMatchTheReference) {
  const auto device = strict_device();
  const std::string prefix(20, 'p');
  constexpr int kRows = 10000;
  struct Column {
    const char* name;
    std::function<std::optional<std::string>(int, std::mt19937_64&)> text;
  };
  const std::vector<Column> columns = {
      {"tails after the prefix",
       [&](int, std::mt19937_64& rng) -> std::optional<std::string> {
         if (rng() % 9 == 0) return std::nullopt;
         const auto pick = rng() % 4;
         if (pick == 0) return prefix;  // ends where the others go on
         return prefix + std::string(1, "ab\xc3"[pick - 1]) + (pick == 3 ? "\xa9" : std::to_string(rng() % 30));
       }},
      {"one string",
       [&](int r, std::mt19937_64&) -> std::optional<std::string> {
         if (r % 11 == 4) return std::nullopt;
         return prefix;
       }},
      {"all but the last row",
       [&](int r, std::mt19937_64&) -> std::optional<std::string> { return r + 1 == kRows ? "pa" : prefix + "5"; }},
      {"all but a null row",
       [&](int r, std::mt19937_64&) -> std::optional<std::string> {
         if (r == 7) return std::nullopt;
         return prefix + std::string(1 + r % 3, 'q');
       }},
  };
  // Prefixes whose end falls inside a group of the positions one pass
  // counts together.
  std::vector<Column> all = columns;
  for (const std::size_t shared : {2, 3, 7})
    all.push_back(
        {"tails after a short prefix", [&prefix, shared](int, std::mt19937_64& rng) -> std::optional<std::string> {
           if (rng() % 9 == 0) return std::nullopt;
           return prefix.substr(0, shared) + std::to_string(rng() % 50);
         }});
  for (const auto& c : all) {
    std::mt19937_64 rng(23);
    std::vector<std::optional<std::string>> t;
    Ints a;
    for (int r = 0; r < kRows; ++r) {
      t.push_back(c.text(r, rng));
      a.push_back(static_cast<std::int64_t>(rng() % 3));
    }
    const std::vector<ResidentRowInstruction> program = {literal(string_column(t)), literal(int_column(a))};
    std::vector<std::vector<ResidentRowSortKey>> orders;
    for (bool descending : {false, true})
      for (bool nulls_first : {false, true}) {
        orders.push_back({{0, descending, nulls_first}});
        orders.push_back({{0, descending, nulls_first}, {1, !descending, false}});
      }
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> pages = {
        {0, 1}, {0, 100}, {5000, 10}, {9990, 20}, {0, kNoLimit}};
    for (std::size_t o = 0; o < orders.size(); ++o)
      for (const auto& [skip, limit] : pages)
        expect_same_rows(device, row_request(program, {0, 1}, orders[o], skip, limit, 1000, kRows),
                         fmt::format("{}: order {} skip {} limit {}", c.name, o, skip, limit));
  }
}

// String keys over a small alphabet (one letter a two-byte code point), so
// a page's select keeps more tied rows than it leaves to the sort for
// several positions after its first step: the steps taken within the
// histogram passes over the rows still tied. Pages from either end, a
// null or empty key at the threshold, and a second key behind the string.
TEST(DeviceRowProgram, StringSelectsTakingManyStepsMatchTheReference) {
  const auto device = strict_device();
  std::mt19937_64 rng(31);
  constexpr int kRows = 40000;
  const std::vector<std::string> letters = {"a", "b", "\xc3\xa9"};
  std::vector<std::optional<std::string>> t;
  Ints a;
  for (int r = 0; r < kRows; ++r) {
    if (rng() % 10 == 0) {
      t.push_back(std::nullopt);
    } else {
      std::string text;
      const auto length = rng() % 14;
      for (std::uint64_t k = 0; k < length; ++k) text += letters[rng() % 2 == 0 ? 0 : 1 + rng() % 2];
      t.push_back(text);
    }
    a.push_back(static_cast<std::int64_t>(rng() % 5));
  }
  const std::vector<ResidentRowInstruction> program = {literal(string_column(t)), literal(int_column(a))};
  std::vector<std::vector<ResidentRowSortKey>> orders;
  for (bool descending : {false, true})
    for (bool nulls_first : {false, true}) {
      orders.push_back({{0, descending, nulls_first}});
      orders.push_back({{0, descending, nulls_first}, {1, !descending, false}});
    }
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> pages = {
      {0, 1}, {0, 100}, {2500, 40}, {20000, 10}, {35990, 20}};
  for (std::size_t o = 0; o < orders.size(); ++o)
    for (const auto& [skip, limit] : pages)
      expect_same_rows(device, row_request(program, {0, 1}, orders[o], skip, limit, 1000, kRows),
                       fmt::format("order {} skip {} limit {}", o, skip, limit));
}

// A string page's select passes over the rows still tied with its
// threshold a byte position at a time, until few enough stay for the sort.
// Its cut is not seen in the answer (the sort and the proof fix that), so
// the rows it leaves are counted: those whose bytes up to where it stopped
// order at or before the threshold's. Keys of two letters tie on ever fewer
// rows, spread over every place in a group of eight, a position a pass;
// some end early.
TEST(DeviceRowProgram, StringSelectsLeaveExactlyTheRowsUpToTheirThreshold) {
  const auto device = strict_device();
  // These pages are short enough for the tiles' own select; the histogram
  // select is the one counted here.
  set_row_page_select_for_testing(false);
  const auto restore = std::unique_ptr<void, void (*)(void*)>(reinterpret_cast<void*>(1),
                                                              [](void*) { set_row_page_select_for_testing(true); });
  constexpr std::uint64_t kFew = 4096;  // the select stops once this few are tied
  constexpr int kRows = 1 << 17;
  std::mt19937_64 rng(41);
  std::vector<std::string> keys;
  for (int r = 0; r < kRows; ++r) {
    std::string text;
    const std::uint64_t length = rng() % 16 == 0 ? 1 + rng() % 6 : 16;
    for (std::uint64_t k = 0; k < length; ++k) text += rng() % 2 == 0 ? 'a' : 'b';
    keys.push_back(text);
  }
  const std::vector<std::optional<std::string>> column(keys.begin(), keys.end());
  const std::vector<ResidentRowInstruction> program = {literal(string_column(column))};
  for (const bool descending : {false, true})
    for (const auto& [skip, limit] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 100}, {9000, 7}}) {
      std::vector<std::string> sorted = keys;
      std::sort(sorted.begin(), sorted.end());
      if (descending) std::reverse(sorted.begin(), sorted.end());
      const std::string& threshold = sorted[skip + limit - 1];
      // The prefix length where no more than kFew rows share its bytes (a
      // key shorter than it is its own prefix), or the threshold ended.
      std::size_t at = 1;
      const auto prefix = [&](const std::string& t) { return t.substr(0, std::min(at, t.size())); };
      for (;; ++at) {
        const auto tied = std::count_if(keys.begin(), keys.end(),
                                        [&](const std::string& t) { return prefix(t) == prefix(threshold); });
        if (static_cast<std::uint64_t>(tied) <= kFew || at > threshold.size()) break;
      }
      const auto expected = std::count_if(keys.begin(), keys.end(), [&](const std::string& t) {
        return descending ? prefix(t) >= prefix(threshold) : prefix(t) <= prefix(threshold);
      });
      const std::string what = fmt::format("descending {} skip {} limit {}", descending, skip, limit);
      expect_same_rows(device, row_request(program, {0}, {{0, descending, false}}, skip, limit, 1000, kRows), what);
      EXPECT_EQ(row_sort_candidates_for_testing(), static_cast<std::uint64_t>(expected)) << what;
    }
}

// A short string page is cut from each tile's own best rows. Three keys
// (and nulls) over 20,480 rows tie in every tile, so the page's last key
// straddles all of them: each tile must keep its earliest tied rows, and
// the tiles' rows must reach the sort in row order. The tiles' select is
// seen to run (a tile's worth of rows each), and a page a tile cannot hold
// or an order with a later key takes the same answer.
TEST(DeviceRowProgram, TilePagesKeepTheEarliestTiesOfEveryTile) {
  const auto device = strict_device();
  constexpr std::uint64_t kRows = 20 * 1024, kTiles = 20;
  std::mt19937_64 rng(86);
  std::vector<std::optional<std::string>> t;
  Ints a;
  for (std::uint64_t r = 0; r < kRows; ++r) {
    const auto pick = rng() % 16;
    t.push_back(pick == 0 ? std::nullopt : std::optional<std::string>(pick < 3 ? "m" : pick < 9 ? "mm" : "n"));
    a.push_back(static_cast<std::int64_t>(rng() % 3));
  }
  const std::vector<ResidentRowInstruction> program = {literal(string_column(t)), literal(int_column(a))};
  struct Case {
    std::vector<ResidentRowSortKey> keys;
    std::uint64_t skip, limit;
    bool tiles;  // short enough for the tiles' select
  };
  const std::vector<Case> cases = {
      {{{0, false, false}}, 0, 100, true},
      {{{0, false, true}}, 0, 100, true},
      {{{0, true, false}}, 90, 38, true},
      {{{0, true, true}}, 127, 1, true},
      {{{0, false, false}, {1, true, false}}, 0, 64, true},
      {{{0, true, true}, {1, false, false}}, 30, 30, true},
      {{{0, false, false}}, 0, 1500, false},
      {{{0, true, false}}, 1000, 24, false},
  };
  for (const auto& c : cases) {
    const std::string what = fmt::format("keys {} descending {} nulls first {} skip {} limit {}", c.keys.size(),
                                         c.keys[0].descending, c.keys[0].nulls_first, c.skip, c.limit);
    expect_same_rows(device, row_request(program, {0, 1}, c.keys, c.skip, c.limit, 1000, kRows), what);
    if (c.tiles) {
      EXPECT_EQ(row_sort_candidates_for_testing(), kTiles * (c.skip + c.limit)) << what;
    }
  }
  // A last tile shorter than the page, and tiles wider than the first
  // ones, over the same kind of keys.
  for (const std::uint64_t rows : {kRows + 5, std::uint64_t{200000}}) {
    std::vector<std::optional<std::string>> wide;
    Ints b;
    for (std::uint64_t r = 0; r < rows; ++r) {
      const auto pick = rng() % 16;
      wide.push_back(pick == 0 ? std::nullopt : std::optional<std::string>(pick < 3 ? "m" : pick < 9 ? "mm" : "n"));
      b.push_back(static_cast<std::int64_t>(rng() % 3));
    }
    const std::vector<ResidentRowInstruction> more = {literal(string_column(wide)), literal(int_column(b))};
    for (const auto& c : cases)
      expect_same_rows(device, row_request(more, {0, 1}, c.keys, c.skip, c.limit, 1000, rows),
                       fmt::format("rows {} keys {} descending {} skip {} limit {}", rows, c.keys.size(),
                                   c.keys[0].descending, c.skip, c.limit));
  }
}

// Under ORDER BY ... LIMIT the literal columns outside the keys are written
// into the input image at the kept rows alone, after the order. A run over
// other values first leaves its words in the pooled image, so a kept row
// the write missed would read them.
TEST(DeviceRowProgram, LiteralsReadOnKeptRowsOnlyMatchTheReference) {
  const auto device = strict_device();
  auto program_of = [](std::uint64_t seed, std::uint64_t rows) {
    std::mt19937_64 rng(seed);
    Ints key, ints, days, clocks;
    std::vector<std::optional<bool>> bools;
    std::vector<std::optional<double>> floats;
    std::vector<std::optional<std::string>> texts;
    for (std::uint64_t r = 0; r < rows; ++r) {
      const bool present = rng() % 8 != 0;
      key.push_back(rng() % 16 == 0 ? std::nullopt : std::optional<std::int64_t>(rng() % 500));
      ints.push_back(present ? std::optional<std::int64_t>(static_cast<std::int64_t>(rng() % 2000) - 1000)
                             : std::nullopt);
      days.push_back(present ? std::optional<std::int64_t>(static_cast<std::int64_t>(rng() % 40000) - 20000)
                             : std::nullopt);
      clocks.push_back(present ? std::optional<std::int64_t>(rng() % 86'400'000'000'000) : std::nullopt);
      bools.push_back(rng() % 5 == 0 ? std::nullopt : std::optional<bool>(rng() % 2 == 0));
      floats.push_back(present ? std::optional<double>(static_cast<double>(rng() % 9999) / 7.0) : std::nullopt);
      // Empty and null strings beside ones of up to 12 bytes.
      texts.push_back(rng() % 6 == 0 ? std::nullopt
                                     : std::optional<std::string>(std::string(rng() % 13, 'a' + rng() % 26)));
    }
    return std::vector<ResidentRowInstruction>{literal(int_column(key)),                     // 0
                                               literal(int_column(ints)),                    // 1
                                               literal(int_column(days, T::Date)),           // 2
                                               literal(int_column(clocks, T::LocalTime)),    // 3
                                               literal(bool_column(bools)),                  // 4
                                               literal(float_column(floats)),                // 5
                                               literal(string_column(texts)),                // 6
                                               op(Code::NumericMultiply, T::Integer, 1, 0),  // 7
                                               string_const("-"),                            // 8
                                               op(Code::StringConcat, T::String, 6, 8),      // 9
                                               op(Code::BooleanNot, T::Boolean, 4)};         // 10
  };
  const std::vector<std::uint16_t> projected = {0, 1, 2, 3, 4, 5, 6, 7, 9, 10};
  struct Page {
    std::vector<ResidentRowSortKey> keys;
    std::uint64_t skip, limit;
    std::optional<std::int64_t> fill = std::nullopt;  // the padding's first key, else null
  };
  const std::vector<Page> pages = {{{{0, false, false}}, 0, 10},    {{{0, true, true}}, 0, 1000},
                                   {{{0, false, true}}, 4900, 200}, {{{0, true, false}, {7, false, false}}, 30, 300},
                                   {{{0, false, false}}, 0, 6000},  {{{7, true, false}}, 5, 50}};
  for (std::size_t p = 0; p < pages.size(); ++p) {
    const auto& page = pages[p];
    // Every row's words from another program first, then the page's.
    const auto other = row_request(program_of(100 + p, 5000), projected, {}, 0, kNoLimit, 5000, 5000);
    ASSERT_TRUE(on_device(device, other)) << p;
    expect_same_rows(device, row_request(program_of(p, 5000), projected, page.keys, page.skip, page.limit, 5000, 5000),
                     fmt::format("page {}", p));
  }
}

// An input image past the caches is written by other stores than a small
// one: its literal columns of every kind, odd and even word counts at every
// chunk's edges, strings from empty to about a hundred bytes, nulls between.
TEST(DeviceRowProgram, LargeImagesMatchTheReference) {
  const auto device = strict_device();
  constexpr std::uint64_t kRows = 100'003;
  std::mt19937_64 rng(86);
  Ints ints;
  std::vector<std::optional<bool>> bools;
  std::vector<std::optional<double>> floats;
  std::vector<std::optional<std::string>> texts;
  for (std::uint64_t r = 0; r < kRows; ++r) {
    ints.push_back(rng() % 9 == 0 ? std::nullopt
                                  : std::optional<std::int64_t>(static_cast<std::int64_t>(rng()) >> (rng() % 64)));
    bools.push_back(rng() % 7 == 0 ? std::nullopt : std::optional<bool>(rng() % 2 == 0));
    floats.push_back(rng() % 8 == 0 ? std::nullopt
                                    : std::optional<double>(static_cast<double>(static_cast<std::int64_t>(rng())) /
                                                            static_cast<double>(1 + rng() % 1000)));
    std::string text;
    const std::uint64_t length = r % 97 == 0 ? 0 : rng() % 97;
    while (text.size() < length) text += rng() % 11 == 0 ? std::string("\xc3\xa9") : std::string(1, 'a' + rng() % 26);
    texts.push_back(rng() % 10 == 0 ? std::nullopt : std::optional<std::string>(text));
  }
  const std::vector<ResidentRowInstruction> p = {literal(string_column(texts)),  // 0
                                                 literal(int_column(ints)),      // 1
                                                 literal(float_column(floats)),  // 2
                                                 literal(bool_column(bools)),    // 3
                                                 string_const("|"),              // 4
                                                 op(Code::StringConcat, T::String, 0, 4)};
  const std::vector<std::uint16_t> all = {0, 1, 2, 3, 5};
  // Streamed (the bound at 0, as an image past the caches is) and stored
  // plainly, whatever size the image's layout gives these columns.
  for (const std::uint64_t bound : {std::uint64_t{0}, row_image_streamed_bytes_default()}) {
    set_row_image_streamed_bytes_for_testing(bound);
    expect_same_rows(device, row_request(p, all, {}, 0, kNoLimit, kRows, kRows), fmt::format("{}: every row", bound));
    expect_same_rows(device, row_request(p, all, {{0, false, false}}, 0, 60, kRows, kRows),
                     fmt::format("{}: a page by the string", bound));
    expect_same_rows(device, row_request(p, all, {{1, true, true}, {0, false, true}}, 0, kNoLimit, kRows, kRows),
                     fmt::format("{}: every row ordered", bound));
  }
}

TEST(DeviceRowProgram, CancellationStopsBeforeAnyAnswer) {
  const auto device = strict_device();
  const auto r = row_request(arithmetic_program({1, 2}, {1, 1}), {2}, {{2, false, false}, {0, true, false}});
  const types::CancellationToken cancel;
  cancel.cancel();
  const auto got = run_device_row_program(device, r, *r.scratch_bytes(2), cancel);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), ErrorCode::Cancelled);
  EXPECT_EQ(got.error().message(), "GPU operation cancelled");
}

TEST(DeviceRowProgram, NoRows) {
  const auto device = strict_device();
  expect_agree(device, row_request(arithmetic_program({}, {}), {0, 8}), "unordered");
  expect_agree(device, row_request(arithmetic_program({}, {}), {2}, {{2, false, false}}, 0, 5), "ordered");
  expect_agree(
      device,
      row_request({literal(string_column({})), string_const("ab"), op(Code::StringConcat, T::String, 0, 1)}, {0, 2}),
      "strings");
}

TEST(DeviceRowProgram, RefusesWhatItDoesNotReproduce) {
  const auto device = strict_device();
  const std::vector<ResidentRowProgramRequest> refused = {
      row_request({literal(list_column({std::vector<std::optional<std::int64_t>>{1, 2}}))}, {0}),
      row_request({load(Code::LoadInteger, T::Integer, 5)}, {0}),
      row_request({load(Code::LoadFloat, T::Float, 5)}, {0}),
  };
  for (const auto& r : refused) {
    const auto got = on_device(device, r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), ErrorCode::GpuAdmissionFailure) << got.error().message();
  }
}

// A graph of 64 entity rows: integer property 5, float property 6 and
// Boolean property 7, each null on some rows; property 9 is of another
// kind than every load asks for.
types::Result<execution::ResidentRowColumn> graph_column(std::uint64_t property, T type,
                                                         std::optional<std::uint32_t> capacity,
                                                         const std::vector<std::uint32_t>& rows) {
  if (type == T::String) {
    // Property 10: "", "é", "b", "ab", "éé" or null; the declared width
    // must be the widest the rows hold.
    static const std::vector<std::optional<std::string>> texts = {"",   "\u00e9",       "b",
                                                                  "ab", "\u00e9\u00e9", std::nullopt};
    std::vector<std::optional<std::string>> out;
    std::size_t widest = 0;
    for (std::uint32_t e : rows) {
      out.push_back(property == 10 ? texts[e % texts.size()] : std::nullopt);
      if (out.back()) widest = std::max(widest, out.back()->size());
    }
    if (capacity && widest != *capacity)
      return types::fail(ErrorCode::GpuAdmissionFailure,
                         "resident row string property maximum UTF-8 width does not match the resident dictionary");
    return string_column(out);
  }
  if (property == 9)
    return types::fail(ErrorCode::QueryType,
                       "resident typed-row property load does not match the canonical property shape");
  const bool known = property >= 5 && property <= 7;
  Ints ints;
  std::vector<std::optional<double>> floats;
  std::vector<std::optional<bool>> bools;
  for (std::uint32_t e : rows) {
    const bool present = known && e % (property + 2) != 0;
    ints.push_back(present ? std::optional<std::int64_t>(static_cast<std::int64_t>(e * 37 % 23) - 11) : std::nullopt);
    floats.push_back(present ? std::optional<double>(e % 9 == 1 ? -0.0 : (e * 53 % 29) / 4.0 - 3.0) : std::nullopt);
    bools.push_back(present ? std::optional<bool>(e % 3 == 0) : std::nullopt);
  }
  if (type == T::Float) return float_column(floats);
  if (type == T::Boolean) return bool_column(bools);
  return int_column(ints);
}

types::Result<execution::ResidentRowColumn> graph_load(const GraphRowLoad& load, const std::vector<std::uint32_t>& rows,
                                                       const types::CancellationToken&) {
  return graph_column(load.property.value, load.type, load.capacity, rows);
}

types::Result<execution::ResidentRowColumn> reference_load(const execution::ResidentRowPropertyLoad& load,
                                                           const std::vector<std::uint32_t>& rows,
                                                           const types::CancellationToken&) {
  return graph_column(load.property.value, load.type, load.capacity.value_or(0), rows);
}

// As reference_load, but a string's width is not checked: the values the
// reference reads where it leaves a width it does not meet to the host.
types::Result<execution::ResidentRowColumn> unchecked_load(const execution::ResidentRowPropertyLoad& load,
                                                           const std::vector<std::uint32_t>& rows,
                                                           const types::CancellationToken&) {
  return graph_column(load.property.value, load.type, std::nullopt, rows);
}

// The start rows of a pipeline over the graph: entity rows in a shuffled
// order, some twice.
execution::ResidentNodePipelineResult graph_base(std::size_t rows) {
  std::mt19937 gen(41);
  execution::ResidentNodePipelineResult base;
  for (std::size_t i = 0; i < rows; ++i) base.start_rows.push_back(static_cast<std::uint32_t>(gen() % 64));
  return base;
}

void expect_graph_agree(const tensor::MetalDevice& device, const ResidentRowProgramRequest& r, std::size_t rows,
                        const std::string& what) {
  const auto scratch = r.scratch_bytes(rows);
  ASSERT_TRUE(scratch) << what << ": " << scratch.error().message();
  auto cpu = execution::execute_reference_row_program(r, graph_base(rows), *scratch, reference_load,
                                                      types::CancellationToken());
  // The reference checks a string's width on the rows it reads, the device
  // on all rows: where the reference leaves a width to the host and the
  // device answers, the answer must be the values the reference reads.
  if (!cpu && cpu.error().code() == ErrorCode::GpuAdmissionFailure)
    cpu = execution::execute_reference_row_program(r, graph_base(rows), *scratch, unchecked_load,
                                                   types::CancellationToken());
  if (cpu)
    for (auto& receipt : cpu->receipts) receipt.completion = execution::ResidentDeviceCompletion::Metal;
  const auto metal =
      run_device_graph_row_program(device, r, graph_base(rows), *scratch, graph_load, types::CancellationToken());
  testing::expect_same(metal, cpu, what);
  if (metal) {
    auto checked = execution::ResidentRowProgramResult::validate(*metal, r, execution::BackendKind::Metal);
    EXPECT_TRUE(checked) << what << ": " << checked.error().message();
  }
}

TEST(DeviceGraphRows, PropertyLoadsMatchTheReference) {
  const auto device = strict_device();
  // 0 n.i, 1 n.f, 2 n.b, 3 3, 4 n.i * 3, 5 n.f * n.f, 6 -n.f, 7 NOT n.b,
  // 8 n.missing, 9 n.s, 10 "!", 11 n.s + "!"
  const std::vector<ResidentRowInstruction> program = {load(Code::LoadInteger, T::Integer, 5),
                                                       load(Code::LoadFloat, T::Float, 6),
                                                       load(Code::LoadBoolean, T::Boolean, 7),
                                                       int_const(3),
                                                       op(Code::NumericMultiply, T::Integer, 0, 3),
                                                       op(Code::NumericMultiply, T::Float, 1, 1),
                                                       op(Code::NumericNegate, T::Float, 1),
                                                       op(Code::BooleanNot, T::Boolean, 2),
                                                       load(Code::LoadInteger, T::Integer, 8),
                                                       load(Code::LoadString, T::String, 10, 4),
                                                       string_const("!"),
                                                       op(Code::StringConcat, T::String, 9, 10)};
  struct Case {
    std::vector<ResidentRowSortKey> keys;
    std::uint64_t offset, limit;
    std::size_t rows;
  };
  const std::vector<Case> cases = {
      {{}, 0, kNoLimit, 300},
      {{}, 10, 20, 300},
      {{{0, false, false}}, 0, 10, 300},
      {{{1, true, false}, {0, false, false}}, 5, 40, 300},
      {{{7, false, false}, {4, true, false}, {0, false, false}}, 0, kNoLimit, 300},
      {{{8, false, false}, {6, false, false}}, 3, 7, 300},
      {{{5, false, false}}, 290, 100, 300},
      {{{0, false, false}}, 0, 0, 300},
      {{{0, false, false}}, 0, 5, 0},
      {{}, 0, kNoLimit, 0},
      {{{9, false, false}, {0, true, false}}, 0, 12, 300},
      {{{11, true, true}}, 4, kNoLimit, 300},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const auto& k = cases[c];
    // Without rows no string is the declared width wide: the numbers alone.
    const bool strings = k.rows > 0;
    const auto r = strings ? row_request(program, {0, 1, 2, 4, 5, 6, 7, 8, 9, 11}, k.keys, k.offset, k.limit)
                           : row_request({program.begin(), program.begin() + 9}, {0, 1, 2, 4, 5, 6, 7, 8}, k.keys,
                                         k.offset, k.limit);
    expect_graph_agree(device, r, k.rows, fmt::format("case {}", c));
  }
}

TEST(DeviceGraphRows, FailuresAreTheReferences) {
  const auto device = strict_device();
  // n.i * huge overflows on every present row; the key pass reads it first.
  const std::vector<ResidentRowInstruction> overflow = {load(Code::LoadInteger, T::Integer, 5), int_const(kMax),
                                                        op(Code::NumericMultiply, T::Integer, 0, 1)};
  expect_graph_agree(device, row_request(overflow, {2}, {{2, false, false}}, 0, 3), 100, "overflow in a key");
  expect_graph_agree(device, row_request(overflow, {2}, {{0, false, false}}, 0, 3), 100, "overflow on kept rows");
  // A load the host fails is left to it.
  const auto wrong = row_request({load(Code::LoadInteger, T::Integer, 9)}, {0});
  const auto scratch = wrong.scratch_bytes(10);
  ASSERT_TRUE(scratch);
  const auto got =
      run_device_graph_row_program(device, wrong, graph_base(10), *scratch, graph_load, types::CancellationToken());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), ErrorCode::GpuAdmissionFailure) << got.error().message();
  // Temporal loads of two parts from host columns stay with the host.
  const auto date = row_request({load(Code::LoadZonedTime, T::ZonedTime, 5)}, {0});
  const auto refused = run_device_graph_row_program(device, date, graph_base(10), *date.scratch_bytes(10), graph_load,
                                                    types::CancellationToken());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::GpuAdmissionFailure);
  // A string load whose declared width is not its rows' widest is left to
  // the host, which fails it.
  const auto wide = row_request({load(Code::LoadString, T::String, 10, 9)}, {0});
  const auto w = run_device_graph_row_program(device, wide, graph_base(10), *wide.scratch_bytes(10), graph_load,
                                              types::CancellationToken());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code(), ErrorCode::GpuAdmissionFailure) << w.error().message();
}

TEST(DeviceRowProof, RefusesPositionsOutsideTheOrder) {
  const auto device = strict_device();
  // Row values 5, null, 3, 5; their order by the key (nulls last): 2, 0, 3, 1.
  const auto keyed = row_request({literal(int_column({5, std::nullopt, 3, 5}))}, {0}, {{0, false, false}});
  const std::vector<std::int64_t> file = {0xFFFFFFFF, 5, 0, 3, 5, 1, 0, 1, 1, 0, 0, 0, 0};
  struct Case {
    const char* name;
    std::vector<std::int64_t> positions;
    bool complete, holds;
  };
  const std::vector<Case> cases = {
      {"the order", {2, 0, 3, 1}, true, true},
      {"a cut of the order", {2, 0}, false, true},
      {"no positions of a cut", {}, false, true},
      {"out of order", {0, 2, 3, 1}, true, false},
      {"a tie against the row order", {2, 3, 0, 1}, true, false},
      {"a duplicate", {2, 0, 3, 3}, true, false},
      {"outside the rows", {2, 0, 3, 7}, true, false},
      {"a missing row", {2, 0, 3}, true, false},
      {"a cut that skips a smaller row", {2, 3}, false, false},
      {"nulls first where the key puts them last", {1, 2, 0, 3}, true, false},
  };
  for (const auto& c : cases) {
    const auto got = prove_row_positions(device, keyed, file, 4, c.positions, 0, c.complete);
    EXPECT_EQ(got.has_value(), c.holds) << c.name;
    if (!got) {
      EXPECT_EQ(got.error().code(), ErrorCode::CorruptStorage) << c.name;
      EXPECT_EQ(got.error().message(), "Metal resident row device proof rejected result publication") << c.name;
    }
  }
  const auto unordered = row_request({literal(int_column({5, std::nullopt, 3, 5}))}, {0});
  EXPECT_TRUE(prove_row_positions(device, unordered, file, 4, {1, 2}, 1, false));
  EXPECT_FALSE(prove_row_positions(device, unordered, file, 4, {2, 1}, 1, false));
  EXPECT_FALSE(prove_row_positions(device, unordered, file, 4, {0, 1}, 1, false));
}

// Each proof thread checks a run of positions: a fault far into a long
// order, past the first threads' runs, must still be found.
TEST(DeviceRowProof, FindsFaultsFarIntoLongOrders) {
  const auto device = strict_device();
  constexpr std::int64_t kRows = 300;
  Ints values;
  std::vector<std::int64_t> file(1 + 3 * kRows, 0);
  file[0] = 0xFFFFFFFF;
  for (std::int64_t x = 0; x < kRows; ++x) {
    values.push_back(kRows - 1 - x);
    file[1 + x] = kRows - 1 - x;
    file[1 + kRows + x] = 1;
  }
  const auto keyed = row_request({literal(int_column(values))}, {0}, {{0, false, false}});
  std::vector<std::int64_t> order;  // ascending keys: the last row first
  for (std::int64_t x = kRows - 1; x >= 0; --x) order.push_back(x);
  auto changed = [&](auto edit) {
    std::vector<std::int64_t> p = order;
    edit(p);
    return p;
  };
  struct Case {
    const char* name;
    std::vector<std::int64_t> positions;
    bool complete, holds;
  };
  const std::vector<Case> cases = {
      {"the order", order, true, true},
      {"a cut of the order", changed([](auto& p) { p.resize(200); }), false, true},
      {"two late rows swapped", changed([](auto& p) { std::swap(p[250], p[251]); }), true, false},
      {"a late duplicate", changed([](auto& p) { p[299] = p[200]; }), true, false},
      {"the last row missing", changed([](auto& p) { p.pop_back(); }), true, false},
      {"a cut that skips a late smaller row", changed([](auto& p) {
         p.resize(200);
         p.erase(p.begin() + 170);
       }),
       false, false},
  };
  for (const auto& c : cases) {
    const auto got = prove_row_positions(device, keyed, file, kRows, c.positions, 0, c.complete);
    EXPECT_EQ(got.has_value(), c.holds) << c.name;
  }
  const auto unordered = row_request({literal(int_column(values))}, {0});
  std::vector<std::int64_t> page;
  for (std::int64_t x = 150; x < 280; ++x) page.push_back(x);
  EXPECT_TRUE(prove_row_positions(device, unordered, file, kRows, page, 150, false));
  page[120] = 290;
  EXPECT_FALSE(prove_row_positions(device, unordered, file, kRows, page, 150, false));
}

// String keys are compared eight bytes at a time, then the last bytes of
// the shorter string: orders whose rows part at every byte position up to
// past 16, by bytes above 0x7f, by one string ending where the other goes
// on, and strings whose bytes end the file (no eight bytes left to read
// there). Every order of two neighbours swapped, and every cut whose last
// row is the next one, is refused; the order and its cuts hold.
TEST(DeviceRowProof, ComparesStringKeysByTheirBytes) {
  const auto device = strict_device();
  const std::string base = "abcdefghijklmnopqrs";
  std::vector<std::string> texts = {
      "", "\x7f", "\x80", "\xff", "a", base.substr(0, 7), base.substr(0, 8), base.substr(0, 9)};
  for (std::size_t at = 0; at < base.size(); ++at) {
    std::string lower = base, upper = base;
    lower[at] = '\x01';
    upper[at] = '\xc3';
    texts.push_back(lower);
    texts.push_back(upper);
    texts.push_back(base.substr(0, at + 1));
  }
  texts.push_back(base);
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  // Rows hold the texts shuffled, one text twice (a tie the row decides).
  std::vector<std::string> rows_text = texts;
  rows_text.push_back(base.substr(0, 8));
  std::mt19937_64 rng(3);
  std::shuffle(rows_text.begin(), rows_text.end(), rng);
  const auto n = static_cast<std::int64_t>(rows_text.size());
  std::vector<std::optional<std::string>> column(rows_text.begin(), rows_text.end());
  const auto keyed = row_request({literal(string_column(column))}, {0}, {{0, false, false}});
  // The file: status, references, validity, a spare lane, then the bytes
  // packed, the rows' last texts ending the file's last word.
  std::uint64_t bytes = 0;
  for (const auto& text : rows_text) bytes += text.size();
  const std::uint64_t fixed = 1 + 3 * static_cast<std::uint64_t>(n);
  const std::uint64_t words = fixed + (bytes + 7) / 8;
  std::vector<std::int64_t> file(words, 0);
  file[0] = 0xFFFFFFFF;
  std::uint64_t at = 8 * words - bytes;
  auto* raw = reinterpret_cast<unsigned char*>(file.data());
  for (std::int64_t x = 0; x < n; ++x) {
    const auto& text = rows_text[static_cast<std::size_t>(x)];
    std::memcpy(raw + at, text.data(), text.size());
    file[1 + x] = static_cast<std::int64_t>(((0x80000000ULL | at) << 32) | text.size());
    file[1 + n + x] = 1;
    at += text.size();
  }
  std::vector<std::int64_t> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::int64_t p, std::int64_t q) {
    return rows_text[static_cast<std::size_t>(p)] < rows_text[static_cast<std::size_t>(q)];
  });
  EXPECT_TRUE(prove_row_positions(device, keyed, file, n, order, 0, true));
  for (std::size_t k = 0; k + 1 < order.size(); ++k) {
    std::vector<std::int64_t> swapped = order;
    std::swap(swapped[k], swapped[k + 1]);
    EXPECT_FALSE(prove_row_positions(device, keyed, file, n, swapped, 0, true))
        << "swapped at " << k << ": " << rows_text[static_cast<std::size_t>(order[k])];
    std::vector<std::int64_t> cut(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k + 1));
    EXPECT_TRUE(prove_row_positions(device, keyed, file, n, cut, 0, false)) << "cut at " << k;
    cut.back() = order[k + 1];
    EXPECT_FALSE(prove_row_positions(device, keyed, file, n, cut, 0, false)) << "cut past " << k;
  }
}

// Every cut of the key order holds, and every cut whose last row is the
// row after it (so a row it leaves out orders before its last) is refused.
// `before` orders two rows' keys; ties go to the row.
void expect_cuts_proven(const tensor::MetalDevice& device, const ResidentRowProgramRequest& request,
                        const std::vector<std::int64_t>& file, std::int64_t rows,
                        const std::function<bool(std::int64_t, std::int64_t)>& before, const std::string& what) {
  std::vector<std::int64_t> order(static_cast<std::size_t>(rows));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), before);
  for (std::size_t k = 0; k + 1 < order.size(); ++k) {
    std::vector<std::int64_t> cut(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k + 1));
    EXPECT_TRUE(prove_row_positions(device, request, file, rows, cut, 0, false)) << what << ": cut at " << k;
    cut.back() = order[k + 1];
    EXPECT_FALSE(prove_row_positions(device, request, file, rows, cut, 0, false)) << what << ": cut past " << k;
  }
}

// A cut order's rows left out are compared with its last row, most of them
// on the first key alone: in both directions, nulls first and last, with
// strings that tie on their first eight bytes padded (a 0 byte where the
// other ends), a later key deciding ties, and a string ending the file.
TEST(DeviceRowProof, CutsHoldTheSmallestRowsInEveryDirection) {
  const auto device = strict_device();
  using Text = std::optional<std::string>;
  const std::vector<Text> texts = {"a",
                                   std::string("a\0", 2),
                                   std::nullopt,
                                   "",
                                   std::string("a\0b", 3),
                                   "ab",
                                   "abcdefgh",
                                   std::string("abcdefgh\0", 9),
                                   "\xff",
                                   std::nullopt,
                                   "abcdefghi",
                                   "ab",
                                   std::string("\0", 1),
                                   "abcdefgh",
                                   "b"};
  const Ints ints = {3, std::nullopt, kMin, -1, 0, kMax, 3, std::nullopt, -1, 7, 0, kMin, 2, 3, 1};
  const auto n = static_cast<std::int64_t>(texts.size());
  // The file: status, the two registers' words, their validity, then the
  // bytes packed, the last row's text ending the file.
  std::uint64_t bytes = 0;
  for (const auto& t : texts) bytes += t ? t->size() : 0;
  const std::uint64_t words = 1 + 4 * static_cast<std::uint64_t>(n) + (bytes + 7) / 8;
  std::vector<std::int64_t> file(words, 0);
  file[0] = 0xFFFFFFFF;
  std::uint64_t at = 8 * words - bytes;
  auto* raw = reinterpret_cast<unsigned char*>(file.data());
  for (std::int64_t x = 0; x < n; ++x) {
    const auto& t = texts[static_cast<std::size_t>(x)];
    const auto& i = ints[static_cast<std::size_t>(x)];
    if (t) {
      std::memcpy(raw + at, t->data(), t->size());
      file[1 + x] = static_cast<std::int64_t>(((0x80000000ULL | at) << 32) | t->size());
      file[1 + 2 * n + x] = 1;
      at += t->size();
    }
    file[1 + n + x] = i.value_or(0);
    file[1 + 3 * n + x] = i ? 1 : 0;
  }
  const std::vector<execution::ResidentRowInstruction> program = {literal(string_column(texts)),
                                                                  literal(int_column(ints))};
  // The key order of one register's rows: nulls as a block, present values
  // in the key's direction; 0 for a tie.
  const auto order_of = [&](std::uint16_t reg, bool descending, bool nulls_first, std::int64_t p, std::int64_t q) {
    const auto px = static_cast<std::size_t>(p), qx = static_cast<std::size_t>(q);
    const bool vp = reg == 0 ? texts[px].has_value() : ints[px].has_value();
    const bool vq = reg == 0 ? texts[qx].has_value() : ints[qx].has_value();
    if (vp != vq) return (vp ? nulls_first : !nulls_first) ? 1 : -1;
    if (!vp) return 0;
    const int r = reg == 0 ? texts[px]->compare(*texts[qx]) : (*ints[px] < *ints[qx] ? -1 : *ints[px] > *ints[qx]);
    const int sign = r < 0 ? -1 : (r > 0 ? 1 : 0);
    return descending ? -sign : sign;
  };
  for (std::uint16_t reg : {0, 1})
    for (bool descending : {false, true})
      for (bool nulls_first : {false, true}) {
        const std::vector<ResidentRowSortKey> keys = {{reg, descending, nulls_first},
                                                      {static_cast<std::uint16_t>(1 - reg), true, false}};
        for (std::size_t count : {1, 2}) {
          const std::vector<ResidentRowSortKey> used(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(count));
          const auto request = row_request(program, {0, 1}, used);
          expect_cuts_proven(
              device, request, file, n,
              [&](std::int64_t p, std::int64_t q) {
                for (const auto& k : used) {
                  const int r = order_of(k.reg, k.descending, k.nulls_first, p, q);
                  if (r != 0) return r < 0;
                }
                return false;
              },
              fmt::format("key {} descending {} nulls first {}, {} keys", reg, descending, nulls_first, count));
        }
      }
}

// A packet of the request's shape, as the finalize kernel writes it.
std::vector<std::int64_t> packet_for(const ResidentRowProgramRequest& r, const tensor::MetalDevice& device) {
  const std::uint64_t scratch = *r.scratch_bytes(r.scalar_input_rows()->second);
  (void)scratch;
  auto parts = on_device(device, r);
  EXPECT_TRUE(parts);
  // Rebuilt by hand from the decoded parts: header, sources, sections, receipts.
  std::vector<std::int64_t> w(20, 0);
  w[0] = static_cast<std::int64_t>(kRowPacketMagic);
  w[14] = static_cast<std::int64_t>(parts->input_rows);
  const auto m = static_cast<std::int64_t>(parts->source_positions.size());
  w[15] = w[16] = m;
  w[17] = static_cast<std::int64_t>(r.projections.size());
  w[18] = static_cast<std::int64_t>(parts->receipts.size());
  for (auto p : parts->source_positions) w.push_back(static_cast<std::int64_t>(p));
  for (const auto& p : parts->projections) {
    w.push_back(p.reg);
    w.push_back(static_cast<std::int64_t>(p.column.type));
    for (std::int64_t k = 0; k < m; ++k)
      w.push_back(p.column.type == T::Boolean ? p.column.bytes[k] : p.column.ints[k]);
    for (std::int64_t k = 0; k < m; ++k) w.push_back(p.column.validity[k]);
  }
  for (const auto& q : parts->receipts) {
    const bool sort = q.obligation.kind == execution::ResidentObligationKind::Sort;
    for (std::int64_t v : {static_cast<std::int64_t>(q.execution.high), static_cast<std::int64_t>(q.execution.low),
                           static_cast<std::int64_t>(q.obligation.id), std::int64_t{sort ? 9 : 3}, std::int64_t{1},
                           std::int64_t{q.obligation.scope.index}, static_cast<std::int64_t>(q.input_cardinality),
                           static_cast<std::int64_t>(q.output_cardinality), std::int64_t{2}})
      w.push_back(v);
  }
  return w;
}

TEST(DeviceRowPacket, CorruptPacketsAreErrors) {
  const auto device = strict_device();
  const auto r = row_request({literal(bool_column({true, std::nullopt})), literal(int_column({4, 5}))}, {0, 1},
                             {{1, true, false}});
  const std::vector<std::int64_t> good = packet_for(r, device);
  ASSERT_TRUE(decode_row_packet(good, r)) << decode_row_packet(good, r).error().message();
  struct Case {
    const char* name;
    std::function<void(std::vector<std::int64_t>&)> damage;
    ErrorCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"magic", [](auto& w) { w[0] ^= 1; }, ErrorCode::CorruptStorage,
       "Metal resident row packet has an invalid header"},
      {"short", [](auto& w) { w.resize(19); }, ErrorCode::CorruptStorage,
       "Metal resident row packet has an invalid header"},
      {"proof", [](auto& w) { w[1] = 5; }, ErrorCode::CorruptStorage,
       "Metal resident row device proof rejected result publication"},
      {"overflow status",
       [](auto& w) {
         w.resize(20);
         w[1] = 1;
       },
       ErrorCode::QueryType, "integer arithmetic overflow"},
      {"unknown status", [](auto& w) { w[1] = 8; }, ErrorCode::CorruptStorage,
       "Metal resident row packet has an unknown completion status"},
      // Temporal rows the device does not compute are the host's.
      {"temporal range status", [](auto& w) { w[1] = 6; }, ErrorCode::GpuAdmissionFailure,
       "native Metal typed-row programs do not carry temporal rows outside the zone-aware calendar range yet"},
      {"zone status", [](auto& w) { w[1] = 7; }, ErrorCode::GpuAdmissionFailure,
       "native Metal calendar-duration arithmetic requires a fixed-offset timezone"},
      {"trailing", [](auto& w) { w.push_back(0); }, ErrorCode::CorruptStorage, ""},
      {"source", [](auto& w) { w[20] = 2; }, ErrorCode::CorruptStorage,
       "Metal resident row packet contains an invalid source position"},
      {"boolean", [](auto& w) { w[24] = 2; }, ErrorCode::CorruptStorage,
       "Metal resident row packet contains an invalid Boolean value"},
      {"validity", [](auto& w) { w[26] = 3; }, ErrorCode::CorruptStorage,
       "Metal resident row packet contains invalid projection validity"},
      {"type", [](auto& w) { w[23] = 11; }, ErrorCode::CorruptStorage,
       "Metal resident row packet contains an invalid projection type"},
      {"marker", [](auto& w) { w.back() = 1; }, ErrorCode::CorruptStorage,
       "Metal row packet contains a non-Metal completion marker"},
      {"receipt kind", [](auto& w) { w[w.size() - 6] = 4; }, ErrorCode::CorruptStorage,
       "Metal row packet contains an invalid receipt kind"},
  };
  for (const auto& c : cases) {
    auto w = good;
    c.damage(w);
    const auto got = decode_row_packet(w, r);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().code(), c.code) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().message(), c.message) << c.name;
    } else {
      EXPECT_NE(got.error().message().find("invalid cardinality or result shape: input=2, output=2/2"),
                std::string::npos)
          << got.error().message();
    }
  }
}

TEST(DeviceRowPacket, CorruptStringSectionsAreErrors) {
  const auto device = strict_device();
  const auto r = row_request({literal(string_column({"ab", std::nullopt}))}, {0});
  const std::uint64_t scratch = *r.scratch_bytes(2);
  ASSERT_TRUE(run_device_row_program(device, r, scratch, types::CancellationToken()));
  // Header, sources 0 and 1, then the section: register, type, lengths,
  // validity, the packed bytes (capacity 2: "ab" then two zeros).
  std::vector<std::int64_t> w(20, 0);
  w[0] = static_cast<std::int64_t>(kRowPacketMagic);
  w[14] = w[15] = w[16] = 2;
  w[17] = 1;
  w[18] = 2;
  for (std::int64_t v : {0, 1, 0, 4, 2, 0, 1, 0, 0x6261}) w.push_back(v);
  for (std::uint64_t q = 0; q < 2; ++q)
    for (std::int64_t v :
         {std::int64_t{7}, std::int64_t{9}, static_cast<std::int64_t>(100 + q), std::int64_t{q == 1 ? 9 : 3},
          std::int64_t{1}, static_cast<std::int64_t>(q), std::int64_t{2}, std::int64_t{2}, std::int64_t{2}})
      w.push_back(v);
  const auto good = decode_row_packet(w, r);
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good->projections[0].column.bytes, (std::vector<std::uint8_t>{'a', 'b'}));
  struct Case {
    std::size_t at;
    std::int64_t value;
    const char* message;
  };
  const std::vector<Case> cases = {
      {24, 3, "Metal projected string length exceeds its admitted slot"},
      {25, 1, "Metal projected string length exceeds its admitted slot"},
      {24, -1, "Metal projected string length exceeds usize"},
      {28, 0xff61, "Metal projected string is not valid UTF-8"},
      {22, 1, "Metal resident row packet contains an invalid projection register"},
      {23, 2, "Metal resident row packet contains an invalid projection type"},
  };
  for (const auto& c : cases) {
    auto bad = w;
    bad[c.at] = c.value;
    const auto got = decode_row_packet(bad, r);
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(got.error().message(), c.message);
  }
}

// A string section longer than the decoder's chunks of rows: the rows are
// checked and copied a chunk at a time, so the bytes must land at their
// place whatever chunk holds them, and of two corrupt rows in different
// chunks the first in row order must name the error.
TEST(DeviceRowPacket, LongStringSectionsDecodeInRowOrder) {
  constexpr std::uint64_t kRows = 150'000;
  std::vector<std::optional<std::string>> values(kRows);
  for (std::uint64_t k = 0; k < kRows; ++k)
    if (k % 7 != 3) values[k] = std::to_string(k * 7919 % 10'000);
  const auto r = row_request({literal(string_column(values))}, {0}, {}, 0, execution::kResidentNoLimit, kRows, kRows);
  constexpr std::uint64_t kCapacity = 4;
  std::vector<std::int64_t> w(20, 0);
  w[0] = static_cast<std::int64_t>(kRowPacketMagic);
  w[14] = w[15] = w[16] = static_cast<std::int64_t>(kRows);
  w[17] = 1;
  w[18] = 2;
  for (std::uint64_t k = 0; k < kRows; ++k) w.push_back(static_cast<std::int64_t>(k));
  const std::size_t section = w.size();
  w.push_back(0);
  w.push_back(4);
  const std::size_t lengths = w.size();
  for (const auto& v : values) w.push_back(v ? static_cast<std::int64_t>(v->size()) : 0);
  for (const auto& v : values) w.push_back(v ? 1 : 0);
  const std::size_t packed = w.size();
  w.resize(packed + kRows * kCapacity / 8, 0);
  auto* slots = reinterpret_cast<std::uint8_t*>(w.data() + packed);
  for (std::uint64_t k = 0; k < kRows; ++k)
    if (values[k]) std::memcpy(slots + k * kCapacity, values[k]->data(), values[k]->size());
  for (std::uint64_t q = 0; q < 2; ++q)
    for (std::int64_t v :
         {std::int64_t{7}, std::int64_t{9}, static_cast<std::int64_t>(100 + q), std::int64_t{q == 1 ? 9 : 3},
          std::int64_t{1}, static_cast<std::int64_t>(q), std::int64_t{2}, std::int64_t{2}, std::int64_t{2}})
      w.push_back(v);
  ASSERT_EQ(section, 20 + kRows);

  const auto good = decode_row_packet(w, r);
  ASSERT_TRUE(good) << good.error().message();
  const auto& column = good->projections[0].column;
  std::vector<std::uint32_t> offsets = {0};
  std::vector<std::uint8_t> bytes;
  for (const auto& v : values) {
    if (v) bytes.insert(bytes.end(), v->begin(), v->end());
    offsets.push_back(static_cast<std::uint32_t>(bytes.size()));
  }
  EXPECT_EQ(column.offsets, offsets);
  EXPECT_EQ(column.bytes, bytes);

  // A corrupt length or slot byte at a row (the first byte of a present
  // row's slot set to 0xff breaks its UTF-8).
  struct Fault {
    std::uint64_t row;
    int kind;  // 0 length -1, 1 length past the slot, 2 a length on a null row, 3 a byte
  };
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"a byte in the second chunk", {{70'000, 3}}, "Metal projected string is not valid UTF-8"},
      {"an earlier chunk's byte before a later length",
       {{140'001, 1}, {70'000, 3}},
       "Metal projected string is not valid UTF-8"},
      {"a chunk's last row before the next one's first",
       {{65'536, 3}, {65'535, 0}},
       "Metal projected string length exceeds usize"},
      {"a null row's length in the last chunk",
       {{149'992, 2}},
       "Metal projected string length exceeds its admitted slot"},
      {"a row of the first chunk before every other",
       {{131'075, 0}, {69'999, 3}, {12, 1}},
       "Metal projected string length exceeds its admitted slot"},
  };
  for (const auto& c : cases) {
    auto bad = w;
    auto* bad_slots = reinterpret_cast<std::uint8_t*>(bad.data() + packed);
    for (const Fault& f : c.faults) {
      ASSERT_EQ(f.kind == 2, !values[f.row].has_value()) << c.name;
      if (f.kind == 0) bad[lengths + f.row] = -1;
      if (f.kind == 1) bad[lengths + f.row] = static_cast<std::int64_t>(kCapacity + 1);
      if (f.kind == 2) bad[lengths + f.row] = 1;
      if (f.kind == 3) bad_slots[f.row * kCapacity] = 0xff;
    }
    const auto got = decode_row_packet(bad, r);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace qv::gpu::row_program_test

#include "gpu/metal/row_program.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <limits>
#include <random>

#include "execution/cpu/cpu_row_program.h"
#include "execution/row_program_builders.h"
#include "gpu/metal/device_fixture.h"

namespace qv::gpu {
namespace {

using namespace execution::testing;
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
      row_request({literal(float_column({1.5}))}, {0}),
      row_request({literal(int_column({1})), literal(float_column({0.5})), op(Code::NumericAdd, T::Float, 0, 1)}, {2}),
      row_request({load(Code::LoadInteger, T::Integer, 5)}, {0}),
  };
  for (const auto& r : refused) {
    const auto got = on_device(device, r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), ErrorCode::GpuAdmissionFailure) << got.error().message();
  }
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

}  // namespace
}  // namespace qv::gpu

// The scalar value program on the device against the CPU reference: the
// same materialized cells, arenas, string slots and roots, or the same
// error; and a refusal (a power or a text-to-float the device does not
// compute exactly) only where the host answers instead.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "execution/cpu/cpu_scalar_result.h"
#include "execution/backend/resident_scalar.h"
#include "execution/backend/resident_scalar_text.h"
#include "gpu/metal/value_programs.h"
#include "gpu/mtl/device.h"
#include "support/scalar_program_builder.h"

namespace qv::gpu::scalar_program_test {
namespace {

using namespace execution;
using Operand = ResidentScalarProgramOperand;
using Op = ResidentScalarOpcode;
using types::ErrorCode;

tensor::MetalDevice strict_device() {
  mtl::DeviceOptions o;
  o.strict = true;
  return tensor::MetalDevice::over(mtl::Device::create(o));
}

using Builder = test_support::ScalarProgramBuilder;

enum class Outcome { Same, DeviceRefused };

// The device's answer is the reference's but for its receipt; or, where
// `may_refuse`, the device refuses a value it does not compute exactly
// (the host's "incompatible operands" error, which sends the statement to
// the host).
Outcome compare(const tensor::MetalDevice& device, const ResidentScalarProgramRequest& request, const std::string& what,
                bool may_refuse = false) {
  auto prepared = PreparedScalarProgram::prepare(request);
  if (!prepared) {
    ADD_FAILURE() << what << ": " << prepared.error().message();
    return Outcome::Same;
  }
  const auto host = cpu_scalar_program_result(*prepared);
  const auto got = device_scalar_program(device, *prepared, types::CancellationToken{});
  if (may_refuse && !got && host && got.error().code() == ErrorCode::QueryType &&
      got.error().message() == "InvalidArgumentType: resident scalar operation received incompatible operands") {
    return Outcome::DeviceRefused;
  }
  EXPECT_EQ(got.has_value(), host.has_value())
      << what << ": " << (got ? host.error().message() : got.error().message());
  if (got && host) {
    EXPECT_EQ(got->cells, host->cells) << what;
    EXPECT_EQ(got->list_entries, host->list_entries) << what;
    EXPECT_EQ(got->string_bytes, host->string_bytes) << what;
    EXPECT_EQ(got->outputs, host->outputs) << what;
    EXPECT_TRUE(got->receipt == prepared->metal_receipt) << what;
  } else if (!got && !host) {
    EXPECT_EQ(got.error().code(), host.error().code()) << what;
    EXPECT_EQ(got.error().message(), host.error().message()) << what;
  }
  return Outcome::Same;
}

TEST(ScalarProgramDevice, EveryOpcodeAnswersAsTheReference) {
  const tensor::MetalDevice device = strict_device();
  using Make = std::function<ResidentScalarProgramRequest(Builder&)>;
  const std::vector<std::pair<std::string, Make>> cases = {
      {"index",
       [](Builder& b) {
         const auto l = b.list({b.integer(10), b.integer(20), b.integer(30)});
         return b.finish({b.op(Op::DynamicIndex, b.c(l), b.c(b.integer(-1))),
                          b.op(Op::DynamicIndex, b.c(l), b.c(b.integer(3))),
                          b.op(Op::DynamicIndex, b.c(l), b.c(b.r.null_cell))});
       }},
      {"index errors",
       [](Builder& b) {
         const auto l = b.list({b.integer(1)});
         return b.finish({b.op(Op::DynamicIndex, b.c(l), b.c(b.string("a")))});
       }},
      {"index source error",
       [](Builder& b) { return b.finish({b.op(Op::DynamicIndex, b.c(b.integer(5)), b.c(b.integer(0)))}); }},
      {"map index",
       [](Builder& b) {
         const auto m = b.map({{"a", b.integer(1)}, {"bb", b.real(2.5)}});
         const auto s = b.op(Op::ToString, b.c(b.integer(7)));
         return b.finish({b.op(Op::DynamicIndex, b.c(m), b.c(b.string("bb"))),
                          b.op(Op::DynamicIndex, b.c(m), b.c(b.string("b"))), b.op(Op::DynamicIndex, b.c(m), s)});
       }},
      {"map key error",
       [](Builder& b) {
         const auto m = b.map({{"a", b.integer(1)}});
         return b.finish({b.op(Op::DynamicIndex, b.c(m), b.c(b.integer(1)))});
       }},
      {"conversions",
       [](Builder& b) {
         return b.finish(
             {b.op(Op::ToInteger, b.c(b.string(" 42 "))), b.op(Op::ToInteger, b.c(b.string("12.5e1"))),
              b.op(Op::ToInteger, b.c(b.string("-9223372036854775808"))),
              b.op(Op::ToInteger, b.c(b.string("9223372036854775808"))), b.op(Op::ToInteger, b.c(b.string("1e19"))),
              b.op(Op::ToInteger, b.c(b.string("0x10"))), b.op(Op::ToInteger, b.c(b.string("-0.9"))),
              b.op(Op::ToInteger, b.c(b.string("0e999999"))), b.op(Op::ToInteger, b.c(b.real(-9223372036854775808.0))),
              b.op(Op::ToInteger, b.c(b.real(9223372036854775808.0))), b.op(Op::ToInteger, b.c(b.real(-0.5))),
              b.op(Op::ToInteger, b.c(*b.r.true_cell)), b.op(Op::ToFloat, b.c(b.integer((1ll << 53) + 1))),
              b.op(Op::ToFloat, b.c(b.integer((1ll << 53) + 3))), b.op(Op::ToFloat, b.c(b.r.null_cell)),
              b.op(Op::ToString, b.c(b.integer(std::numeric_limits<std::int64_t>::min()))),
              b.op(Op::ToString, b.c(*b.r.true_cell)), b.op(Op::ToString, b.c(b.r.null_cell))});
       }},
      {"toString of a float", [](Builder& b) { return b.finish({b.op(Op::ToString, b.c(b.real(1.5)))}); }},
      {"membership",
       [](Builder& b) {
         const auto l = b.list({b.integer(1), b.r.null_cell, b.real(3.0)});
         return b.finish(
             {b.op(Op::ListMembership, b.c(b.integer(3)), b.c(l)), b.op(Op::ListMembership, b.c(b.integer(2)), b.c(l)),
              b.op(Op::ListSliceMembership, b.c(b.integer(3)), b.c(l), b.c(b.integer(0)), b.c(b.integer(2))),
              b.op(Op::ListSliceMembership, b.c(b.integer(1)), b.c(l), b.c(b.integer(-3)), b.c(b.integer(-2))),
              b.op(Op::ListMembership, b.c(b.string("x")), b.c(b.list({b.string("x")})))});
       }},
      {"lists",
       [](Builder& b) {
         const auto l = b.list({b.integer(1), b.integer(2), b.integer(3)});
         const auto one = b.op(Op::NumericPositive, b.c(b.integer(9)));
         b.op(Op::NumericNegative, b.c(b.real(0.0)));  // the second element
         const std::uint64_t built = b.arena(2);
         const auto lit = b.op(Op::BuildList, one, b.c(b.integer(2)), b.c(b.integer(static_cast<std::int64_t>(built))));
         const std::uint64_t sum = b.arena(5);
         const auto cat =
             b.op(Op::CypherAdd, b.c(l), lit, b.c(b.integer(static_cast<std::int64_t>(sum))), b.c(b.integer(5)));
         const std::uint64_t sl = b.arena(5);
         const auto slice = b.op(Op::ListSlice, cat, b.c(b.integer(-4)), b.c(b.integer(10)),
                                 b.c(b.integer(static_cast<std::int64_t>((sl << 32) | 5))));
         const std::uint64_t ks = b.arena(2);
         const auto m = b.map({{"b", b.integer(1)}, {"a", b.integer(2)}});
         b.string("b");
         b.string("a");
         const auto keys = b.op(Op::MapKeys, b.c(m), b.c(b.integer(static_cast<std::int64_t>((ks << 32) | 2))));
         return b.finish({lit, cat, slice, keys, b.op(Op::Less, b.c(l), slice), b.op(Op::Equal, lit, lit)});
       }},
      {"list literal with an error",
       [](Builder& b) {
         const auto x = b.op(Op::NumericPositive, b.c(b.integer(1)));
         const auto bad = b.op(Op::NumericNegative, b.c(b.string("s")));
         const std::uint64_t at = b.arena(2);
         return b.finish(
             {b.op(Op::BuildList, x, b.c(b.integer(2)), b.c(b.integer(static_cast<std::int64_t>(at)))), bad});
       }},
      {"comparisons",
       [](Builder& b) {
         const auto nan = b.real(std::nan(""));
         const auto big = b.integer((1ll << 53) + 1);
         const auto l1 = b.list({b.integer(1), b.r.null_cell});
         const auto l2 = b.list({b.integer(2), b.r.null_cell});
         return b.finish({b.op(Op::Equal, b.c(b.real(-0.0)), b.c(b.integer(0))), b.op(Op::Equal, b.c(nan), b.c(nan)),
                          b.op(Op::NotEqual, b.c(nan), b.c(nan)), b.op(Op::Less, b.c(nan), b.c(b.integer(1))),
                          b.op(Op::Greater, b.c(big), b.c(b.real(9007199254740992.0))),
                          b.op(Op::Equal, b.c(big), b.c(b.real(9007199254740992.0))),
                          b.op(Op::Less, b.c(b.integer(-3)), b.c(b.real(-2.5))),
                          b.op(Op::Less, b.c(b.integer(1)), b.c(b.string("a"))), b.op(Op::Equal, b.c(l1), b.c(l1)),
                          b.op(Op::Equal, b.c(l1), b.c(l2)), b.op(Op::Less, b.c(l1), b.c(l2)),
                          b.op(Op::Less, b.c(b.string("Z")), b.c(b.string("a"))),
                          b.op(Op::GreaterOrEqual, b.c(b.string("ab")), b.c(b.string("abc"))),
                          b.op(Op::Equal, b.c(b.map({{"a", b.integer(1)}, {"b", b.integer(2)}})),
                               b.c(b.map({{"b", b.integer(2)}, {"a", b.integer(1)}})))});
       }},
      {"arithmetic",
       [](Builder& b) {
         return b.finish(
             {b.op(Op::Add, b.c(b.real(0.1)), b.c(b.real(0.2))),
              b.op(Op::Multiply, b.c(b.real(1e308)), b.c(b.real(10.0))),
              b.op(Op::Divide, b.c(b.real(5e-324)), b.c(b.real(2.0))),
              b.op(Op::Add, b.c(b.real(-0.0)), b.c(b.real(-0.0))),
              b.op(Op::Modulo, b.c(b.real(1e17)), b.c(b.real(3.0))),
              b.op(Op::Modulo, b.c(b.real(-7.5)), b.c(b.real(2.0))),
              b.op(Op::Modulo, b.c(b.real(-6.0)), b.c(b.real(3.0))),
              b.op(Op::Modulo, b.c(b.real(5.0)), b.c(b.real(0.0))),
              b.op(Op::Modulo, b.c(b.real(5.0)), b.c(b.real(INFINITY))),
              b.op(Op::Modulo, b.c(b.real(4.9e-324)), b.c(b.real(3e-324))),
              b.op(Op::Power, b.c(b.integer(2)), b.c(b.integer(53))),
              b.op(Op::Power, b.c(b.integer(-2)), b.c(b.integer(3))),
              b.op(Op::Power, b.c(b.real(-0.0)), b.c(b.integer(3))),
              b.op(Op::Power, b.c(b.real(0.0)), b.c(b.integer(0))),
              b.op(Op::Divide, b.c(b.integer(-7)), b.c(b.integer(2))),
              b.op(Op::Modulo, b.c(b.integer(-7)), b.c(b.integer(3))),
              b.op(Op::Modulo, b.c(b.integer(std::numeric_limits<std::int64_t>::min())), b.c(b.integer(-1))),
              b.op(Op::Divide, b.c(b.integer(1)), b.c(b.real(0.0))),
              b.op(Op::Subtract, b.c(b.integer(std::numeric_limits<std::int64_t>::min())), b.c(b.real(1.0)))});
       }},
      {"integer overflow",
       [](Builder& b) {
         return b.finish({b.op(Op::Add, b.c(b.integer(std::numeric_limits<std::int64_t>::max())), b.c(b.integer(1)))});
       }},
      {"division by zero",
       [](Builder& b) { return b.finish({b.op(Op::Divide, b.c(b.integer(1)), b.c(b.integer(0)))}); }},
      {"negation overflow",
       [](Builder& b) {
         return b.finish({b.op(Op::NumericNegative, b.c(b.integer(std::numeric_limits<std::int64_t>::min())))});
       }},
      {"case",
       [](Builder& b) {
         // CASE WHEN false THEN 1 WHEN NULL THEN 2 WHEN true THEN 3 ELSE 4 END
         const auto f = b.op(Op::NumericPositive, b.c(*b.r.false_cell));
         (void)f;
         const auto k = [&](int v) { return b.c(b.integer(v)); };
         b.r.instructions.clear();
         // 0 when false -> next 2, end 7; 1 yield 1; 2 when null -> next 4; 3 yield 2;
         // 4 when true -> next 6; 5 yield 3; 6 yield 4 (the ELSE); 7 the end.
         b.op(Op::CaseWhen, b.c(*b.r.false_cell), k(2), k(7));
         b.op(Op::CaseYield, k(1), k(7));
         b.op(Op::CaseWhen, b.c(b.r.null_cell), k(4), k(7));
         b.op(Op::CaseYield, k(2), k(7));
         b.op(Op::CaseWhen, b.c(*b.r.true_cell), k(6), k(7));
         b.op(Op::CaseYield, k(3), k(7));
         b.op(Op::CaseYield, k(4), k(7));
         const auto end = b.op(Op::CaseEnd, b.c(b.r.null_cell), b.c(b.r.null_cell));
         return b.finish({end});
       }},
  };
  for (const auto& [name, make] : cases) {
    Builder b;
    compare(device, make(b), name);
  }
}

TEST(ScalarProgramDevice, InexactPowersAndInexactTextFloatsAreRefused) {
  const tensor::MetalDevice device = strict_device();
  const std::vector<std::pair<double, double>> powers = {{2.0, 0.5}, {3.0, 34.0}, {2.0, -1.0}, {2.5, 2.0}, {-4.0, 0.5}};
  for (const auto& [x, y] : powers) {
    Builder b;
    EXPECT_EQ(compare(device, b.finish({b.op(Op::Power, b.c(b.real(x)), b.c(b.real(y)))}), "power", true),
              Outcome::DeviceRefused)
        << x << " ^ " << y;
  }
  // A decimal of at most 19 significant digits whose significand is at most
  // 2^53 and whose power of ten is within 22 is read exactly, as the host
  // reads it; the device refuses every other text, which the host reads.
  const std::vector<std::pair<std::string, Outcome>> texts = {
      {"2.5", Outcome::Same},
      {"-0", Outcome::Same},
      {"0.1", Outcome::Same},
      {"-2.675", Outcome::Same},
      {"+0.3", Outcome::Same},
      {"0.000", Outcome::Same},
      {"9007199254740992", Outcome::Same},
      {"0.0000000000000000000001", Outcome::Same},
      {"1e22", Outcome::Same},
      {".5", Outcome::Same},
      {"9007199254740993", Outcome::DeviceRefused},
      {"12345678.000000001", Outcome::DeviceRefused},
      {"0.00000000000000000000001", Outcome::DeviceRefused},
      {"1e23", Outcome::DeviceRefused},
      {" 2.5", Outcome::DeviceRefused},
      {"NaN", Outcome::DeviceRefused},
      {"2.5x", Outcome::DeviceRefused},
  };
  for (const auto& [text, want] : texts) {
    Builder b;
    EXPECT_EQ(compare(device, b.finish({b.op(Op::ToFloat, b.c(b.string(text)))}), "toFloat " + text, true), want)
        << text;
  }
}

// Every pair of edge numbers through registers: each operand is first a
// register (unary plus), the operation's result register is converted to
// FLOAT and to INTEGER, negated and compared with both operands, so the
// conversions and comparisons read computed floats, not cells. The device
// never refuses these; an overflow or a division by zero is the same
// error with the same text.
TEST(ScalarProgramDevice, FloatRegistersOverEveryEdgePairMatchTheReference) {
  const tensor::MetalDevice device = strict_device();
  const double two53 = 9007199254740992.0, two63 = 9223372036854775808.0;
  const double floats[] = {0.0,
                           -0.0,
                           std::bit_cast<double>(std::uint64_t{0x7FF8000000000000}),
                           std::numeric_limits<double>::denorm_min(),
                           -std::numeric_limits<double>::denorm_min(),
                           std::bit_cast<double>(std::uint64_t{0x000FFFFFFFFFFFFF}),
                           std::numeric_limits<double>::min(),
                           std::numeric_limits<double>::max(),
                           -std::numeric_limits<double>::max(),
                           INFINITY,
                           -INFINITY,
                           two53,
                           two53 + 2.0,
                           -two53,
                           two63,
                           -two63,
                           0.5,
                           -1.5,
                           1.0 / 3.0};
  const std::int64_t ints[] = {0,
                               1,
                               -1,
                               3,
                               std::int64_t{1} << 53,
                               (std::int64_t{1} << 53) + 1,
                               -((std::int64_t{1} << 53) + 1),
                               std::numeric_limits<std::int64_t>::max(),
                               std::numeric_limits<std::int64_t>::min()};
  struct Number {
    bool is_float;
    double f;
    std::int64_t i;
  };
  std::vector<Number> numbers;
  for (double f : floats) numbers.push_back({true, f, 0});
  for (std::int64_t i : ints) numbers.push_back({false, 0.0, i});
  const Op ops[] = {Op::Add, Op::Subtract, Op::Multiply, Op::Divide, Op::Modulo};
  std::size_t answered = 0, failed = 0;
  const auto text = [](const Number& n) {
    return n.is_float ? fmt::format("{:#x}", std::bit_cast<std::uint64_t>(n.f)) : fmt::format("{}", n.i);
  };
  for (const Number& x : numbers) {
    for (const Number& y : numbers) {
      for (const Op op : ops) {
        Builder b;
        const auto cell = [&b](const Number& n) { return b.c(n.is_float ? b.real(n.f) : b.integer(n.i)); };
        const Operand l = b.op(Op::NumericPositive, cell(x));
        const Operand r = b.op(Op::NumericPositive, cell(y));
        const Operand z = b.op(op, l, r);
        const Operand as_float = b.op(Op::ToFloat, z);
        const std::vector<Operand> outputs = {z,
                                              as_float,
                                              b.op(Op::ToInteger, z),
                                              b.op(Op::ToInteger, as_float),
                                              b.op(Op::NumericNegative, as_float),
                                              b.op(Op::Equal, as_float, l),
                                              b.op(Op::Less, z, r),
                                              b.op(Op::GreaterOrEqual, as_float, r),
                                              b.op(Op::NotEqual, z, z)};
        const auto request = b.finish(outputs);
        compare(device, request, fmt::format("op {} of {} and {}", static_cast<std::uint32_t>(op), text(x), text(y)));
        if (::testing::Test::HasFailure()) return;
        auto prepared = PreparedScalarProgram::prepare(request);
        ASSERT_TRUE(prepared.has_value());
        ++(cpu_scalar_program_result(*prepared).has_value() ? answered : failed);
      }
    }
  }
  // The table holds both values and errors (integer overflow, integer
  // division by zero, conversions out of range are not errors but nulls).
  EXPECT_EQ(answered + failed, numbers.size() * numbers.size() * std::size(ops));
  EXPECT_GT(answered, failed);
  EXPECT_GT(failed, 0u);
}

// Random arithmetic and comparison programs over edge numbers.
TEST(ScalarProgramDevice, RandomNumericProgramsMatchTheReference) {
  const tensor::MetalDevice device = strict_device();
  std::mt19937_64 rng(5);
  const double floats[] = {0.0,
                           -0.0,
                           0.1,
                           -2.5,
                           1.5,
                           3.0,
                           1e308,
                           -1e308,
                           5e-324,
                           1e-310,
                           9007199254740992.0,
                           9223372036854775808.0,
                           INFINITY,
                           -INFINITY,
                           std::nan(""),
                           2.0,
                           7.0,
                           -1.0};
  const std::int64_t ints[] = {0,
                               1,
                               -1,
                               2,
                               3,
                               -7,
                               10,
                               (1ll << 53) + 1,
                               std::numeric_limits<std::int64_t>::min(),
                               std::numeric_limits<std::int64_t>::max()};
  const Op ops[] = {Op::Add,       Op::Subtract,    Op::Multiply,        Op::Divide,
                    Op::Modulo,    Op::Power,       Op::NumericNegative, Op::NumericPositive,
                    Op::ToInteger, Op::ToFloat,     Op::Equal,           Op::NotEqual,
                    Op::Less,      Op::LessOrEqual, Op::Greater,         Op::GreaterOrEqual};
  std::size_t refused = 0;
  for (int round = 0; round < 1500; ++round) {
    Builder b;
    std::vector<std::uint16_t> cells;
    for (int k = 0; k < 6; ++k) {
      cells.push_back(rng() % 2 ? b.real(floats[rng() % std::size(floats)]) : b.integer(ints[rng() % std::size(ints)]));
    }
    std::vector<Operand> values;
    for (auto c : cells) values.push_back(b.c(c));
    const std::size_t n = 1 + rng() % 12;
    for (std::size_t k = 0; k < n; ++k) {
      const Op op = ops[rng() % std::size(ops)];
      const Operand l = values[rng() % values.size()];
      const Operand r = values[rng() % values.size()];
      const Operand out = b.op(op, l, r);
      if (static_cast<std::uint32_t>(op) < 18) values.push_back(out);
    }
    std::vector<Operand> outputs;
    for (std::size_t k = 0; k < b.r.instructions.size(); ++k)
      outputs.push_back(Operand::register_(static_cast<std::uint16_t>(k)));
    const auto request = b.finish(outputs);
    refused += compare(device, request, fmt::format("round {}", round), true) == Outcome::DeviceRefused;
    if (::testing::Test::HasFailure()) return;
  }
  // Powers the device refuses are a minority.
  EXPECT_LT(refused, 700u);
}

// Random comparisons and memberships over nested lists, maps and texts
// (a ToString result among them, so that equal texts of two identities
// meet).
TEST(ScalarProgramDevice, RandomStructuralComparisonsMatchTheReference) {
  const tensor::MetalDevice device = strict_device();
  std::mt19937_64 rng(8);
  const char* texts[] = {"", "a", "ab", "b", "7", "Z"};
  const Op ops[] = {Op::Equal,   Op::NotEqual,       Op::Less,          Op::LessOrEqual,
                    Op::Greater, Op::GreaterOrEqual, Op::ListMembership};
  for (int round = 0; round < 1500; ++round) {
    Builder b;
    std::vector<std::uint16_t> cells;
    const auto scalar = [&]() -> std::uint16_t {
      switch (rng() % 6) {
        case 0: return b.r.null_cell;
        case 1: return rng() % 2 ? *b.r.true_cell : *b.r.false_cell;
        case 2: return b.integer(static_cast<std::int64_t>(rng() % 4) - 1);
        case 3: return b.real(rng() % 3 == 0 ? std::nan("") : static_cast<double>(rng() % 4) - 1.0);
        default: return b.string(texts[rng() % std::size(texts)]);
      }
    };
    for (int k = 0; k < 6; ++k) cells.push_back(scalar());
    for (int k = 0; k < 6; ++k) {
      std::vector<std::uint16_t> children;
      for (std::uint64_t n = rng() % 4; n > 0; --n) children.push_back(cells[rng() % cells.size()]);
      if (rng() % 3 == 0) {
        std::vector<std::pair<std::string, std::uint16_t>> entries;
        for (std::size_t j = 0; j < children.size() && j < 2; ++j) entries.emplace_back(texts[1 + j], children[j]);
        if (rng() % 2 && entries.size() == 2) std::swap(entries[0], entries[1]);
        cells.push_back(b.map(entries));
      } else {
        cells.push_back(b.list(children));
      }
    }
    const Operand seven = b.op(Op::ToString, b.c(b.integer(7)));
    std::vector<Operand> values;
    for (auto c : cells) values.push_back(b.c(c));
    values.push_back(seven);
    std::vector<Operand> outputs{seven};
    for (int k = 0; k < 8; ++k) {
      const Op op = ops[rng() % std::size(ops)];
      Operand right = values[rng() % values.size()];
      if (op == Op::ListMembership) right = b.c(cells[6 + rng() % 6]);
      outputs.push_back(b.op(op, values[rng() % values.size()], right));
    }
    compare(device, b.finish(outputs), fmt::format("round {}", round));
    if (::testing::Test::HasFailure()) return;
  }
}

// toString of floats, as cells and as registers (a toFloat of the cell):
// the reference writes the host's text byte for byte, and the device the
// same text, refusing (the host answers) only a value below 2^-16 that is
// not whole, where it does not find the shortest digits.
TEST(ScalarProgramDevice, FloatTextsAreTheHostsOnBothRoads) {
  const tensor::MetalDevice device = strict_device();
  const double two53 = 9007199254740992.0;
  std::vector<double> values = {0.0,
                                -0.0,
                                1.0,
                                -1.0,
                                0.1,
                                0.5,
                                -2.5,
                                1.0 / 3.0,
                                0.30000000000000004,
                                123.456,
                                1e-7,
                                1.0000000000000002e-7,
                                9.999999999999999e-8,
                                1e-4,
                                1.5e-5,
                                std::ldexp(1.0, -16),
                                std::nextafter(std::ldexp(1.0, -16), 0.0),
                                1e21,
                                std::nextafter(1e21, 0.0),
                                std::nextafter(1e21, INFINITY),
                                1e22,
                                1e23,
                                two53 - 1.0,
                                two53,
                                two53 + 2.0,
                                -(two53 + 2.0),
                                two53 - 0.5,
                                4503599627370495.5,
                                9223372036854775808.0,
                                18446744073709551616.0,
                                1.7976931348623157e308,
                                -1.7976931348623157e308,
                                std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::denorm_min(),
                                -std::numeric_limits<double>::denorm_min(),
                                std::bit_cast<double>(std::uint64_t{0x000FFFFFFFFFFFFF}),
                                -2.2250738585072014e-308,
                                std::bit_cast<double>(std::uint64_t{0x7FF8000000000000}),
                                std::bit_cast<double>(std::uint64_t{0xFFF0000000000001}),
                                INFINITY,
                                -INFINITY,
                                0.12345678901234566,
                                1.2345678901234567,
                                12345.678901234567,
                                -9.8765432109876543e15,
                                std::nextafter(1.0, 2.0),
                                std::nextafter(1.0, 0.0),
                                std::nextafter(0.1, 1.0),
                                5e-324 * 3};
  // Random values over every exponent, and random decimals of few digits.
  std::mt19937_64 rng(86);
  for (int k = 0; k < 3000; ++k) values.push_back(std::bit_cast<double>(rng()));
  for (int k = 0; k < 3000; ++k) {
    const double whole = static_cast<double>(static_cast<std::int64_t>(rng() % 2000001) - 1000000);
    values.push_back(whole / std::pow(10.0, static_cast<double>(rng() % 12)));
  }
  for (int k = 0; k < 3000; ++k)
    values.push_back(std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 120)));
  const auto small_fraction = [](double x) {
    return std::isfinite(x) && std::fabs(x) < std::ldexp(1.0, -16) && x != std::trunc(x);
  };
  // The reference over every value; the device over the values it writes
  // (32 to a program, every other one through a register).
  for (const bool device_run : {false, true}) {
    std::vector<double> batch;
    for (const double x : values)
      if (!device_run || !small_fraction(x)) batch.push_back(x);
    for (std::size_t first = 0; first < batch.size(); first += 32) {
      const std::size_t count = std::min<std::size_t>(32, batch.size() - first);
      Builder b;
      std::vector<Operand> outputs;
      for (std::size_t k = 0; k < count; ++k) {
        const auto cell = b.c(b.real(batch[first + k]));
        outputs.push_back(k % 2 ? b.op(Op::ToString, b.op(Op::ToFloat, cell)) : b.op(Op::ToString, cell));
      }
      const auto request = b.finish(outputs);
      if (device_run) {
        compare(device, request, fmt::format("floats from {}", first));
        if (::testing::Test::HasFailure()) return;
        continue;
      }
      auto prepared = PreparedScalarProgram::prepare(request);
      ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
      const auto reference = cpu_scalar_program_result(*prepared);
      ASSERT_TRUE(reference.has_value()) << reference.error().message();
      for (std::size_t k = 0; k < count; ++k) {
        const ResidentScalarCell c = reference->cells[reference->outputs[k]];
        ASSERT_EQ(c.tag, kScalarTagString);
        const std::uint32_t begin = reference->string_offsets[c.payload - 1];
        const std::string got(reference->string_bytes.begin() + begin,
                              reference->string_bytes.begin() + begin + c.auxiliary);
        EXPECT_EQ(got, resident_float_text(batch[first + k])) << fmt::format("{:a}", batch[first + k]);
      }
    }
  }
  // A small fraction alone: the device refuses it, and the host answers.
  std::size_t refused = 0;
  for (const double x : values) {
    if (!small_fraction(x) || refused == 40) continue;
    Builder b;
    EXPECT_EQ(compare(device, b.finish({b.op(Op::ToString, b.c(b.real(x)))}), fmt::format("{:a}", x), true),
              Outcome::DeviceRefused);
    ++refused;
  }
  EXPECT_EQ(refused, 40u);
}

}  // namespace
}  // namespace qv::gpu::scalar_program_test

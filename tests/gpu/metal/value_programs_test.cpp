#include "gpu/metal/value_programs.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <fmt/format.h>

#include "execution/backend/execution_backend.h"
#include "execution/cpu/cpu_backend.h"
#include "execution/cpu/cpu_boolean_program.h"
#include "execution/cpu/cpu_pipeline.h"
#include "execution/cpu/cpu_range_backend.h"
#include "gpu/metal/device_fixture.h"
#include "gpu/mtl/device.h"

namespace qv::gpu::value_programs_test {
namespace {

using execution::ResidentBooleanValue;
using V = ResidentBooleanValue;

tensor::MetalDevice strict_device() {
  mtl::DeviceOptions o;
  o.strict = true;
  return tensor::MetalDevice::over(mtl::Device::create(o));
}

using testing::expect_same;

std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }
double real(std::uint64_t b) { return std::bit_cast<double>(b); }

// Patterns where binary64 arithmetic goes wrong: zeros, subnormals, the
// normal boundary, NaN payloads, infinities, the largest values, the 2^53
// boundary, values whose sums and products tie.
std::vector<std::uint64_t> edge_patterns() {
  std::vector<std::uint64_t> v = {
      0x0000000000000000ull, 0x8000000000000000ull, 0x0000000000000001ull, 0x8000000000000001ull, 0x000FFFFFFFFFFFFFull,
      0x0010000000000000ull, 0x8010000000000000ull, 0x0010000000000001ull, 0x7FEFFFFFFFFFFFFFull, 0xFFEFFFFFFFFFFFFFull,
      0x7FF0000000000000ull, 0xFFF0000000000000ull, 0x7FF8000000000000ull, 0x7FF0000000000001ull, 0xFFF8000000000123ull,
      0x7FFFFFFFFFFFFFFFull, 0x0008000000000000ull, 0x7FE0000000000000ull, 0x3FF0000000000000ull, 0xBFF0000000000000ull,
      0x3FF0000000000001ull, 0x3FEFFFFFFFFFFFFFull, 0x4340000000000000ull, 0x4340000000000001ull, 0x433FFFFFFFFFFFFFull,
      0x43E0000000000000ull, 0xC3E0000000000000ull, 0x43DFFFFFFFFFFFFFull,
  };
  for (double d : {0.1,
                   0.2,
                   0.3,
                   0.5,
                   1.5,
                   2.5,
                   3.0,
                   1e308,
                   1e-308,
                   5e-324,
                   1e17,
                   1e-17,
                   7.0,
                   -7.5,
                   2.0,
                   9007199254740993.0,
                   4503599627370497.5,
                   1.0 / 3.0,
                   2.0 / 3.0,
                   6.02214076e23}) {
    v.push_back(bits(d));
    v.push_back(bits(-d));
  }
  return v;
}

// A random pattern: any bits, or a value near 1 (where rounding ties are
// common), or one whose exponent sits near the ends.
std::uint64_t random_pattern(std::mt19937_64& rng) {
  const std::uint64_t r = rng();
  switch (rng() % 4) {
    case 0: return r;
    case 1: return (r & 0x800FFFFFFFFFFFFFull) | (std::uint64_t{1023 + rng() % 8 - 4} << 52);
    case 2: return (r & 0x800FFFFFFFFFFFFFull) | (std::uint64_t{rng() % 60} << 52);
    default: return (r & 0x800FFFFFFFFFFFFFull) | (std::uint64_t{2046 - rng() % 60} << 52);
  }
}

// The host's answer as the CPU reference stores it: one NaN.
std::uint64_t stored(double d) { return std::isnan(d) ? 0x7FF8000000000000ull : bits(d); }

// A compensated sum's term for adding b to a, as the reference takes it:
// the operand larger in magnitude less the sum, plus the other.
double compensation_term(double a, double b) {
  const double t = a + b;
  return std::abs(b) <= std::abs(a) ? (a - t) + b : (b - t) + a;
}

// The sums and compensation terms of the device's two-sum against the
// host's: both words of each pair. The number of pairs that differ.
std::size_t two_sums_wrong(const tensor::MetalDevice& device, const std::vector<std::uint64_t>& left,
                           const std::vector<std::uint64_t>& right) {
  auto got = device_binary64_table(device, Binary64Op::TwoSum, left, right);
  EXPECT_TRUE(got) << got.error().message();
  if (!got) return left.size();
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < left.size(); ++i) {
    const double a = real(left[i]), b = real(right[i]);
    const std::uint64_t sum = stored(a + b), term = stored(compensation_term(a, b));
    if (((*got)[2 * i] != sum || (*got)[2 * i + 1] != term) && ++wrong <= 5) {
      ADD_FAILURE() << fmt::format("two-sum {:016x} {:016x}: device {:016x} {:016x}, host {:016x} {:016x}", left[i],
                                   right[i], (*got)[2 * i], (*got)[2 * i + 1], sum, term);
    }
  }
  return wrong;
}

// The device's additions (or differences) of each pair against the host's.
// The number of pairs that differ.
std::size_t sums_wrong(const tensor::MetalDevice& device, Binary64Op op, const std::vector<std::uint64_t>& left,
                       const std::vector<std::uint64_t>& right) {
  auto got = device_binary64_table(device, op, left, right);
  EXPECT_TRUE(got) << got.error().message();
  if (!got) return left.size();
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < left.size(); ++i) {
    const double a = real(left[i]), b = real(right[i]);
    const std::uint64_t want = stored(op == Binary64Op::Subtract ? a - b : a + b);
    if ((*got)[2 * i] != want && ++wrong <= 5) {
      ADD_FAILURE() << fmt::format("op {} {:016x} {:016x}: device {:016x}, host {:016x}", static_cast<int>(op), left[i],
                                   right[i], (*got)[2 * i], want);
    }
  }
  return wrong;
}

TEST(ValueBinary64, ArithmeticMatchesTheHostBitForBit) {
  const tensor::MetalDevice device = strict_device();
  std::mt19937_64 rng(1234);
  const std::vector<std::uint64_t> edges = edge_patterns();
  std::vector<std::uint64_t> left, right;
  for (std::uint64_t a : edges) {
    for (std::uint64_t b : edges) {
      left.push_back(a);
      right.push_back(b);
    }
  }
  for (int i = 0; i < 200000; ++i) {
    left.push_back(random_pattern(rng));
    right.push_back(random_pattern(rng));
  }
  // Pairs a little apart, where a subtraction cancels.
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t a = random_pattern(rng);
    left.push_back(a);
    right.push_back(a + (rng() % 5) - 2);
  }
  struct Case {
    Binary64Op op;
    const char* name;
    double (*host)(double, double);
  };
  const Case cases[] = {
      {Binary64Op::Add, "add", [](double a, double b) { return a + b; }},
      {Binary64Op::Subtract, "subtract", [](double a, double b) { return a - b; }},
      {Binary64Op::Multiply, "multiply", [](double a, double b) { return a * b; }},
      {Binary64Op::Divide, "divide", [](double a, double b) { return a / b; }},
      {Binary64Op::Remainder, "remainder", [](double a, double b) { return std::fmod(a, b); }},
      {Binary64Op::AbsoluteDifference, "absolute difference", [](double a, double b) { return std::fabs(a - b); }},
      {Binary64Op::AddNonNegative, "add without signs", [](double a, double b) { return a + b; }},
  };
  EXPECT_EQ(two_sums_wrong(device, left, right), 0u);
  for (const Case& c : cases) {
    auto got = device_binary64_table(device, c.op, left, right);
    ASSERT_TRUE(got) << got.error().message();
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < left.size(); ++i) {
      const std::uint64_t want = stored(c.host(real(left[i]), real(right[i])));
      if ((*got)[2 * i] != want && ++wrong <= 5) {
        ADD_FAILURE() << c.name
                      << fmt::format(" {:016x} {:016x}: device {:016x}, host {:016x}", left[i], right[i], (*got)[2 * i],
                                     want);
      }
    }
    EXPECT_EQ(wrong, 0u) << c.name;
  }
}

// Sums and differences where a rounding goes wrong: operands whose
// exponents lie 0 to 70 apart (the aligned operand kept whole, its bits
// shifted out sticky, or shifted out entirely), with significands that put
// the discarded bits at exactly half an ulp, just below and just above it,
// at every sign, from the smallest normal binade to the largest, where a sum
// carries into the next binade or overflows. Then a sweep of operands with
// one to three significand bits set, which tie far more often than random
// bits do.
TEST(ValueBinary64, SumsAtTheirRoundingBoundariesMatchTheHost) {
  const tensor::MetalDevice device = strict_device();
  constexpr std::uint64_t kFraction = 0x000FFFFFFFFFFFFFull;
  const std::uint64_t fractions[] = {0,
                                     1,
                                     2,
                                     3,
                                     kFraction,
                                     kFraction - 1,
                                     std::uint64_t{1} << 51,
                                     (std::uint64_t{1} << 51) + 1,
                                     (std::uint64_t{1} << 51) - 1,
                                     0x0005555555555555ull};
  const std::uint64_t fields[] = {1, 2, 3, 54, 0x3FF, 0x7FB, 0x7FC, 0x7FD, 0x7FE};
  const std::uint64_t gaps[] = {0, 1, 2, 3, 9, 10, 11, 52, 53, 54, 55, 61, 62, 63, 64, 65, 70};
  std::vector<std::uint64_t> left, right;
  for (const std::uint64_t field : fields) {
    for (const std::uint64_t gap : gaps) {
      // Below the normal range the smaller operand is subnormal or zero.
      const std::uint64_t small_field = field > gap ? field - gap : 0;
      for (const std::uint64_t big : fractions) {
        for (const std::uint64_t small : fractions) {
          for (const std::uint64_t signs : {0ull, 1ull, 2ull, 3ull}) {
            left.push_back(((signs & 1) << 63) | (field << 52) | big);
            right.push_back(((signs >> 1) << 63) | (small_field << 52) | small);
          }
        }
      }
    }
  }
  std::mt19937_64 rng(87);
  const auto sparse = [&](std::uint64_t field) {
    std::uint64_t fraction = 0;
    for (std::uint64_t k = 1 + rng() % 3; k > 0; --k) fraction |= std::uint64_t{1} << (rng() % 52);
    return ((rng() & 1) << 63) | (field << 52) | fraction;
  };
  for (int i = 0; i < 300000; ++i) {
    const std::uint64_t field = 1 + rng() % 0x7FE;
    const std::uint64_t gap = rng() % 66;
    const std::uint64_t a = sparse(field), b = sparse(field > gap ? field - gap : 0);
    left.push_back(i % 2 == 0 ? a : b);
    right.push_back(i % 2 == 0 ? b : a);
  }
  EXPECT_EQ(two_sums_wrong(device, left, right), 0u);
  for (const Binary64Op op : {Binary64Op::Add, Binary64Op::Subtract, Binary64Op::AddNonNegative}) {
    EXPECT_EQ(sums_wrong(device, op, left, right), 0u);
  }
}

// Differences of operands at most one binade apart, whose leading bits
// cancel: to +0 at every sign, and down to every bit place, from the
// largest binades the addition takes itself to the smallest normal ones,
// where the result lands on the smallest normal binade or just below it
// (subnormal). The operands' low bits set as well as clear, so that a
// difference one binade apart keeps the one bit the alignment moves out.
TEST(ValueBinary64, DifferencesThatCancelMatchTheHost) {
  const tensor::MetalDevice device = strict_device();
  constexpr std::uint64_t kFraction = 0x000FFFFFFFFFFFFFull;
  std::vector<std::uint64_t> fields;
  for (std::uint64_t f = 1; f <= 70; ++f) fields.push_back(f);
  for (std::uint64_t f : {0x3FEull, 0x3FFull, 0x400ull, 0x7FBull, 0x7FCull, 0x7FDull}) fields.push_back(f);
  std::vector<std::uint64_t> left, right;
  const auto both_signs = [&](std::uint64_t a, std::uint64_t b) {
    for (std::uint64_t signs = 0; signs < 4; ++signs) {
      left.push_back(a | ((signs & 1) << 63));
      right.push_back(b | ((signs >> 1) << 63));
    }
  };
  for (const std::uint64_t field : fields) {
    for (const std::uint64_t low : {std::uint64_t{0}, std::uint64_t{1}, kFraction}) {
      const std::uint64_t a = (field << 52) | low;
      both_signs(a, a);  // exactly +0 for opposite signs
      for (std::uint64_t k = 0; k < 53; ++k) {
        // A gap of 0: the difference is 2^k ulps (or the low bits' change).
        both_signs((field << 52) | (low ^ (std::uint64_t{1} << k)), a);
        both_signs((field << 52) | ((low + (std::uint64_t{1} << k)) & kFraction), a);
        // A gap of 1: the larger just above a power of two, the smaller just
        // below it, so that one to 53 leading bits cancel.
        both_signs(((field + 1) << 52) | ((std::uint64_t{1} << k) - 1), (field << 52) | (kFraction - low % 2));
        both_signs(((field + 1) << 52) | (std::uint64_t{1} << k), (field << 52) | kFraction);
      }
    }
  }
  EXPECT_EQ(two_sums_wrong(device, left, right), 0u);
  for (const Binary64Op op : {Binary64Op::Add, Binary64Op::Subtract}) {
    EXPECT_EQ(sums_wrong(device, op, left, right), 0u);
  }
}

// The addition of operands without a sign over what its one test lets in
// and what it sends on: a larger operand in every binade from the smallest
// normal one to the largest (the top two sent on), a smaller one 0 to 70
// binades below it, subnormal or +0, full random significands (the sticky
// bits), sums that carry and round into the next binade; then running sums
// of shares from a fixed seed, each step a pair, as a score gathers them,
// long sums of terms far below the sum, as a dangling mass gathers scores,
// and terms of exactly half the sum's last unit (ties) and a hair either
// side, at every distance up to 66 binades, with the sum's last bit odd and
// even and at the top of its binade. Both the packed addition and the step
// of a running sum kept unpacked (its state is the unpacked right word).
TEST(ValueBinary64, SumsWithoutSignsMatchTheHost) {
  const tensor::MetalDevice device = strict_device();
  constexpr std::uint64_t kFraction = 0x000FFFFFFFFFFFFFull;
  std::mt19937_64 rng(8787);
  std::vector<std::uint64_t> left, right;
  const auto pair = [&](std::uint64_t a, std::uint64_t b) {
    left.push_back(a);
    right.push_back(b);
    left.push_back(b);
    right.push_back(a);
  };
  for (std::uint64_t field = 1; field <= 0x7FE; ++field) {
    for (int k = 0; k < 120; ++k) {
      const std::uint64_t gap = rng() % 71;
      const std::uint64_t small_field = field > gap ? field - gap : 0;
      std::uint64_t small_fraction = rng() & kFraction;
      if (k % 16 == 0) small_fraction = 0;          // a power of two, or +0 below the normal range
      if (k % 16 == 1) small_fraction = kFraction;  // the carry's worst case
      std::uint64_t big_fraction = k % 8 == 2 ? kFraction - rng() % 4 : rng() & kFraction;
      pair((field << 52) | big_fraction, (small_field << 52) | small_fraction);
    }
  }
  for (const std::uint64_t b : {0x0ull, 0x1ull, 0x000FFFFFFFFFFFFFull, 0x0010000000000000ull, 0x7FF0000000000000ull,
                                0x7FF8000000000000ull, 0x8000000000000000ull, 0x8010000000000000ull}) {
    for (const std::uint64_t a : {0x0ull, 0x1ull, 0x0008000000000000ull, 0x0010000000000000ull, 0x3FF0000000000000ull,
                                  0x7FCFFFFFFFFFFFFFull, 0x7FDFFFFFFFFFFFFFull, 0x7FEFFFFFFFFFFFFFull}) {
      pair(a, b);
    }
  }
  for (int chain = 0; chain < 2000; ++chain) {
    double sum = 0.15 / (1 + rng() % 1'000'000);
    const double scale = 1.0 / static_cast<double>(1 + rng() % 1'000'000);
    for (int k = 0; k < 40; ++k) {
      const double share = scale * std::ldexp(static_cast<double>(rng() >> 11), -53);
      left.push_back(bits(share));
      right.push_back(bits(sum));
      sum = share + sum;
    }
  }
  for (int chain = 0; chain < 20; ++chain) {
    const double n = static_cast<double>(1000 + rng() % 1'000'000);
    double sum = -0.0;
    for (int k = 0; k < 3000; ++k) {
      const double score = (0.15 + std::ldexp(static_cast<double>(rng() >> 11), -53)) / n;
      left.push_back(bits(score));
      right.push_back(bits(sum));
      sum = score + sum;
    }
  }
  for (const std::uint64_t field : {0x001, 0x035, 0x036, 0x040, 0x3FE, 0x7FD, 0x7FE}) {
    for (const std::uint64_t fraction :
         std::initializer_list<std::uint64_t>{0, 1, 2, 0x5555555555555, kFraction - 1, kFraction}) {
      const std::uint64_t sum = (field << 52) | fraction;
      for (std::uint64_t apart = 0; apart <= 66 && apart < field; ++apart) {
        // A term `apart` binades below the sum: the bits of its significand
        // the sum's last place drops are exactly half a unit (a tie), one
        // more, one less; 53 binades down the tie is a power of two, and
        // further down every term is below it.
        const std::uint64_t term = (field - apart) << 52;
        const std::uint64_t random = rng() & kFraction;
        if (apart == 0 || apart > 52) {
          for (const std::uint64_t f : {random, std::uint64_t{0}, kFraction}) pair(sum, term | f);
          continue;
        }
        const std::uint64_t mask = (std::uint64_t{1} << apart) - 1, half = std::uint64_t{1} << (apart - 1);
        for (const std::uint64_t low : {half, (half + 1) & mask, half - 1}) pair(sum, term | (random & ~mask) | low);
      }
    }
  }
  for (const Binary64Op op : {Binary64Op::AddNonNegative, Binary64Op::RunningSum}) {
    SCOPED_TRACE(static_cast<int>(op));
    auto got = device_binary64_table(device, op, left, right);
    ASSERT_TRUE(got) << got.error().message();
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < left.size(); ++i) {
      const std::uint64_t want = stored(real(left[i]) + real(right[i]));
      if ((*got)[2 * i] != want && ++wrong <= 5) {
        ADD_FAILURE() << fmt::format("{:016x} {:016x}: device {:016x}, host {:016x}", left[i], right[i], (*got)[2 * i],
                                     want);
      }
    }
    EXPECT_EQ(wrong, 0u);
  }
}

// A value divided by a count, as a / double(k) rounds: every count across
// the boundary where the division by reciprocal stops, and large ones.
TEST(ValueBinary64, DivisionByACountMatchesTheHost) {
  const tensor::MetalDevice device = strict_device();
  std::mt19937_64 rng(11);
  std::vector<std::uint64_t> left, counts;
  const std::vector<std::uint64_t> edges = edge_patterns();
  for (std::uint64_t k = 1; k <= 1100; ++k) {
    for (std::uint64_t a : edges) {
      left.push_back(a);
      counts.push_back(k);
    }
    for (int i = 0; i < 60; ++i) {
      left.push_back(random_pattern(rng));
      counts.push_back(k);
    }
    // Multiples of k, whose quotients are exact, and their neighbours.
    const std::uint64_t m = bits(static_cast<double>(k * (1 + rng() % 4096)) * 0x1p40);
    for (std::uint64_t a : {m - 1, m, m + 1}) {
      left.push_back(a);
      counts.push_back(k);
    }
  }
  for (int i = 0; i < 20000; ++i) {
    left.push_back(random_pattern(rng));
    counts.push_back(1 + rng() % 0xFFFFFFFFull);
  }
  for (std::uint64_t k : {2047ull, 2048ull, 65536ull, 0xFFFFFFFFull}) {
    for (std::uint64_t a : edges) {
      left.push_back(a);
      counts.push_back(k);
    }
  }
  auto got = device_binary64_table(device, Binary64Op::DivideByCount, left, counts);
  ASSERT_TRUE(got) << got.error().message();
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < left.size(); ++i) {
    const std::uint64_t want = stored(real(left[i]) / static_cast<double>(counts[i]));
    if ((*got)[2 * i] != want && ++wrong <= 5) {
      ADD_FAILURE() << fmt::format("{:016x} / {}: device {:016x}, host {:016x}", left[i], counts[i], (*got)[2 * i],
                                   want);
    }
  }
  EXPECT_EQ(wrong, 0u);
}

// Every power the device gives is the host's; it refuses only where the
// answer is not an integer of at most 2^53, and answers every such one.
TEST(ValueBinary64, ExactPowersMatchTheHost) {
  const tensor::MetalDevice device = strict_device();
  std::mt19937_64 rng(3);
  std::vector<std::uint64_t> base, exponent;
  for (int i = 0; i < 200000; ++i) {
    const std::int64_t b = static_cast<std::int64_t>(rng() % 41) - 20;
    const std::int64_t e = static_cast<std::int64_t>(rng() % 60) - 3;
    base.push_back(rng() % 8 == 0 ? random_pattern(rng) : bits(static_cast<double>(b)));
    exponent.push_back(rng() % 8 == 0 ? random_pattern(rng) : bits(static_cast<double>(e)));
  }
  for (std::uint64_t a : edge_patterns()) {
    for (double e : {0.0, -0.0, 1.0, 2.0, 3.0, 0.5, -1.0, 53.0, 54.0}) {
      base.push_back(a);
      exponent.push_back(bits(e));
    }
  }
  auto got = device_binary64_table(device, Binary64Op::ExactPower, base, exponent);
  ASSERT_TRUE(got) << got.error().message();
  std::size_t answered = 0;
  for (std::size_t i = 0; i < base.size(); ++i) {
    const double want = std::pow(real(base[i]), real(exponent[i]));
    // The exponent must be a 64-bit integer for the device to take it.
    const bool exact = std::trunc(real(exponent[i])) == real(exponent[i]) && real(exponent[i]) >= 0 &&
                       real(exponent[i]) < 9.2e18 && std::abs(want) <= 9007199254740992.0 && std::trunc(want) == want &&
                       std::trunc(real(base[i])) == real(base[i]);
    if ((*got)[2 * i + 1] == 0) {
      ASSERT_FALSE(exact && std::abs(real(base[i])) < 9007199254740992.0)
          << fmt::format("{} ^ {} refused", real(base[i]), real(exponent[i]));
      continue;
    }
    ++answered;
    ASSERT_EQ((*got)[2 * i], stored(want)) << fmt::format("{:016x} ^ {:016x}", base[i], exponent[i]);
  }
  EXPECT_GT(answered, base.size() / 5);
}

// A decimal w x 10^k the device reads is the host parser's nearest binary64,
// bit for bit, over significands up to 2^53 (ties of every kind among them:
// odd and even significands, the 2^53 boundary) and every power of ten it
// takes; it refuses every other significand or power.
TEST(ValueBinary64, ExactDecimalsMatchTheHostParser) {
  const tensor::MetalDevice device = strict_device();
  std::mt19937_64 rng(11);
  std::vector<std::uint64_t> significand, power;
  const std::uint64_t two53 = std::uint64_t{1} << 53;
  const std::uint64_t edges[] = {0, 1, 5, 9, 10, 25, 123456789, two53 - 1, two53, two53 + 1, UINT64_MAX / 10};
  for (std::uint64_t w : edges) {
    for (std::int64_t k = -25; k <= 25; ++k) {
      significand.push_back(w);
      power.push_back(static_cast<std::uint64_t>(k));
    }
  }
  for (int i = 0; i < 2000000; ++i) {
    // Significands of every length up to 17 digits; some just past 2^53.
    const std::uint64_t digits = 1 + rng() % 17;
    std::uint64_t limit = 1;
    for (std::uint64_t d = 0; d < digits; ++d) limit *= 10;
    significand.push_back(rng() % 16 == 0 ? two53 + rng() % 1000 : rng() % limit);
    power.push_back(static_cast<std::uint64_t>(static_cast<std::int64_t>(rng() % 49) - 24));
  }
  auto got = device_binary64_table(device, Binary64Op::DecimalScale, significand, power);
  ASSERT_TRUE(got) << got.error().message();
  std::size_t answered = 0;
  for (std::size_t i = 0; i < significand.size(); ++i) {
    const std::int64_t k = static_cast<std::int64_t>(power[i]);
    const bool takes = significand[i] <= two53 && k >= -22 && k <= 22;
    ASSERT_EQ((*got)[2 * i + 1], takes ? 1u : 0u) << significand[i] << "e" << k;
    if (!takes) continue;
    ++answered;
    const std::string text = fmt::format("{}e{}", significand[i], k);
    double want = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), want);
    ASSERT_TRUE(ec == std::errc() && ptr == text.data() + text.size()) << text;
    ASSERT_EQ((*got)[2 * i], bits(want)) << text;
  }
  EXPECT_GT(answered, significand.size() / 2);
}

TEST(ValueBinary64, ConversionsAndOrderMatchTheHost) {
  const tensor::MetalDevice device = strict_device();
  std::mt19937_64 rng(99);
  std::vector<std::uint64_t> integers = {0,
                                         1,
                                         static_cast<std::uint64_t>(-1),
                                         (1ull << 53) + 1,
                                         (1ull << 53) + 3,
                                         (1ull << 53) - 1,
                                         (1ull << 54) + 2,
                                         (1ull << 54) + 6,
                                         0x8000000000000000ull,
                                         0x7FFFFFFFFFFFFFFFull,
                                         0x7FFFFFFFFFFFFDFFull,
                                         0x7FFFFFFFFFFFFE00ull,
                                         0xFFFFFFFFFFFFFC00ull};
  for (int i = 0; i < 100000; ++i) integers.push_back(rng() >> (rng() % 64));
  for (int i = 0; i < 20000; ++i) integers.push_back(0 - (rng() >> (rng() % 64)));
  const std::vector<std::uint64_t> zeros(integers.size(), 0);
  auto from = device_binary64_table(device, Binary64Op::FromInteger, integers, zeros);
  ASSERT_TRUE(from) << from.error().message();
  for (std::size_t i = 0; i < integers.size(); ++i) {
    ASSERT_EQ((*from)[2 * i], bits(static_cast<double>(static_cast<std::int64_t>(integers[i]))))
        << static_cast<std::int64_t>(integers[i]);
  }

  std::vector<std::uint64_t> floats = edge_patterns();
  for (double d : {-0.5, 0.999, -0.999, 9223372036854775807.0, -9223372036854775808.0, 9223372036854774784.0,
                   -9223372036854777856.0, 4.5e15, -4.5e15 - 0.5}) {
    floats.push_back(bits(d));
  }
  for (int i = 0; i < 100000; ++i) floats.push_back(random_pattern(rng));
  const std::vector<std::uint64_t> none(floats.size(), 0);
  auto to = device_binary64_table(device, Binary64Op::ToInteger, floats, none);
  ASSERT_TRUE(to) << to.error().message();
  constexpr double kTwo63 = 9223372036854775808.0;
  for (std::size_t i = 0; i < floats.size(); ++i) {
    const double x = real(floats[i]);
    const bool representable = std::isfinite(x) && x >= -kTwo63 && x < kTwo63;
    ASSERT_EQ((*to)[2 * i + 1], representable ? 1u : 0u) << fmt::format("{:016x}", floats[i]);
    if (representable) {
      ASSERT_EQ(static_cast<std::int64_t>((*to)[2 * i]), static_cast<std::int64_t>(std::trunc(x)))
          << fmt::format("{:016x}", floats[i]);
    }
  }

  std::vector<std::uint64_t> a, b;
  for (std::uint64_t x : floats) {
    if (std::isnan(real(x))) continue;
    a.push_back(x);
    b.push_back(floats[rng() % floats.size()]);
    if (std::isnan(real(b.back()))) b.back() = bits(-0.0);
  }
  auto le = device_binary64_table(device, Binary64Op::LessEqual, a, b);
  ASSERT_TRUE(le) << le.error().message();
  for (std::size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ((*le)[2 * i], real(a[i]) <= real(b[i]) ? 1u : 0u) << fmt::format("{:016x} {:016x}", a[i], b[i]);
  }
}

TEST(ValuePrograms, ToBooleanMatchesTheReference) {
  using K = execution::ResidentScalarInput::Kind;
  const tensor::MetalDevice device = strict_device();
  execution::ResidentToBooleanRequest request;
  for (const char* text : {"TRUE", "True", "true", "fAlSe", "false", " true", "yes", "1", "", "t", "truee", "FALSE"}) {
    request.inputs.push_back({K::String, false, text});
  }
  request.inputs.push_back({K::Null, false, {}});
  request.inputs.push_back({K::Boolean, true, {}});
  request.inputs.push_back({K::Boolean, false, {}});
  request.inputs.push_back({K::Unsupported, false, {}});
  const types::CancellationToken cancel;
  expect_same(device_to_boolean(device, request, cancel), execution::execute_cpu_to_boolean(request, cancel),
              "toBoolean");
  EXPECT_EQ(*device_to_boolean(device, request, cancel),
            (std::vector<V>{V::True, V::True, V::True, V::False, V::False, V::Null, V::Null, V::Null, V::Null, V::Null,
                            V::Null, V::False, V::Null, V::True, V::False, V::InvalidArgument}));
  EXPECT_TRUE(device_to_boolean(device, {}, cancel)->empty());
}

TEST(ValuePrograms, RangeMatchesTheReference) {
  const tensor::MetalDevice device = strict_device();
  const types::CancellationToken cancel;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t start, end, step;
    std::uint64_t max_values;
  };
  const Case cases[] = {{1, 5, 1, 100},         {5, 1, -2, 100},        {1, 5, -1, 100}, {1, 1, 1, 100},
                        {1, 3, 1, 3},           {1, 4, 1, 3},           {1, 2, 1, 0},    {0, 10000, 3, 100000},
                        {kMin, kMax, kMax, 10}, {kMax, kMin, kMin, 10}, {-7, 7, 2, 100}, {0, 100000, 1, 200000}};
  for (const Case& c : cases) {
    execution::ResidentRangeProgramRequest request{c.start, c.end, c.step, {true, true, true}, c.max_values};
    const auto count = request.value_count();
    const auto host = execution::execute_cpu_range_program(request, cancel);
    if (!count) {
      EXPECT_FALSE(host);
      continue;
    }
    expect_same(device_range_program(device, request, *count, cancel), host,
                fmt::format("range({}, {}, {})", c.start, c.end, c.step));
  }
}

// ---- random Boolean programs against the reference

class RandomProgram {
 public:
  explicit RandomProgram(std::uint64_t seed) : rng_(seed) {}

  execution::ResidentBooleanProgramRequest make() {
    execution::ResidentBooleanProgramRequest r;
    r.row_count = pick(6);
    r.input_count = 1 + pick(3);
    r.list_input_count = pick(2);
    for (std::uint64_t i = 0; i < r.row_count * r.input_count; ++i) r.inputs.push_back(value());
    for (std::uint64_t i = 0; i < r.row_count * r.list_input_count; ++i) {
      auto& l = r.list_inputs.emplace_back();
      for (std::uint64_t k = pick(4); k > 0; --k) l.values.push_back(value());
    }
    cells(r);
    const std::size_t C = r.scalar_cells.size();
    for (int k = 0; k < 3; ++k) {
      auto& e = r.expressions.emplace_back();
      const std::size_t n = 1 + pick(4);
      for (std::size_t j = 0; j < n; ++j) {
        if (j == 0 || pick(3) == 0) {
          e.instructions.push_back({0, static_cast<std::uint16_t>(pick(C)), 0});
        } else {
          e.instructions.push_back({static_cast<std::uint32_t>(1 + pick(6)), static_cast<std::uint16_t>(pick(j)),
                                    static_cast<std::uint16_t>(pick(j))});
        }
      }
      e.output = static_cast<std::uint16_t>(pick(n));
    }
    for (int k = 0; k < 12; ++k) {
      execution::ResidentScalarPredicate p;
      p.kind = static_cast<std::uint8_t>(pick(8));
      p.operation = static_cast<std::uint8_t>(pick(6));
      p.left = static_cast<std::uint16_t>(pick(C));
      p.right = static_cast<std::uint16_t>(pick(C));
      if (p.kind == 6) {
        p.left = static_cast<std::uint16_t>(pick(3));
        p.right = static_cast<std::uint16_t>(pick(3));
      }
      if (p.kind == 3 || p.kind == 4) p.key = static_cast<std::uint16_t>(1 + pick(3));
      if (p.kind == 7) p.left = 0;  // the count reduction below
      r.predicates.push_back(p);
    }
    // Reduction 0 counts, the others quantify; their registers are the
    // inputs, which every instruction may read.
    for (std::uint32_t kind : {4u, 0u, 1u, 2u, 3u}) {
      auto& red = r.reductions.emplace_back();
      red.kind = kind;
      for (std::uint64_t k = pick(4); k > 0; --k)
        red.registers.push_back(static_cast<std::uint16_t>(pick(r.input_count)));
    }
    const std::size_t I = 4 + pick(16);
    for (std::size_t k = 0; k < I; ++k) {
      const std::uint64_t t = r.input_count + k;
      execution::ResidentBooleanInstruction in;
      // Scalar predicates are most of what can go wrong: two in five.
      in.opcode = static_cast<std::uint8_t>(pick(5) < 2 ? 9 : pick(16));
      in.left = static_cast<std::uint16_t>(pick(t));
      in.right = static_cast<std::uint16_t>(pick(t));
      if (in.opcode == 0) in.left = static_cast<std::uint16_t>(pick(3));
      if (in.opcode == 9) in.left = static_cast<std::uint16_t>(pick(r.predicates.size()));
      if (in.opcode == 10) in.left = static_cast<std::uint16_t>(1 + pick(4));
      if (in.opcode == 15) {
        if (r.list_input_count == 0) in.opcode = 1;
        else in.right = static_cast<std::uint16_t>(pick(r.list_input_count));
      }
      r.instructions.push_back(in);
    }
    // Every register is an output, so that any wrong one shows.
    const std::uint64_t R = r.input_count + I;
    for (std::uint64_t k = 0; k < R; ++k) r.outputs.push_back(static_cast<std::uint16_t>(k));
    if (pick(4) == 0) r.filters.push_back(static_cast<std::uint16_t>(pick(R)));
    return r;
  }

  std::uint64_t pick(std::uint64_t n) { return n == 0 ? 0 : rng_() % n; }

 private:
  V value() { return static_cast<V>(pick(3)); }

  // Scalars of every kind, then lists and maps of earlier cells (strings
  // are identities 1 to 3, map keys too).
  void cells(execution::ResidentBooleanProgramRequest& r) {
    using execution::ResidentScalarCell;
    const double floats[] = {0.0,
                             -0.0,
                             1.0,
                             1.5,
                             -2.5,
                             9007199254740992.0,
                             9223372036854775808.0,
                             -9223372036854775808.0,
                             std::numeric_limits<double>::infinity(),
                             std::nan("")};
    const std::int64_t ints[] = {0,
                                 1,
                                 -1,
                                 2,
                                 3,
                                 (1ll << 53) + 1,
                                 std::numeric_limits<std::int64_t>::min(),
                                 std::numeric_limits<std::int64_t>::max()};
    r.scalar_cells.push_back({execution::kScalarTagNull, 0, 0});
    for (int k = 0; k < 14; ++k) {
      switch (pick(5)) {
        case 0: r.scalar_cells.push_back({execution::kScalarTagNull, 0, 0}); break;
        case 1: r.scalar_cells.push_back({execution::kScalarTagBoolean, pick(2), 0}); break;
        case 2:
          r.scalar_cells.push_back({execution::kScalarTagInteger, static_cast<std::uint64_t>(ints[pick(8)]), 0});
          break;
        case 3: r.scalar_cells.push_back({execution::kScalarTagFloat, bits(floats[pick(10)]), 0}); break;
        default:
          r.scalar_cells.push_back({execution::kScalarTagString, 1 + pick(3), static_cast<std::uint32_t>(pick(4))});
      }
    }
    for (int k = 0; k < 6; ++k) {
      const std::size_t c = r.scalar_cells.size();
      const std::uint32_t n = static_cast<std::uint32_t>(pick(4));
      if (pick(2) == 0) {
        const std::uint64_t first = r.list_entries.size();
        for (std::uint32_t j = 0; j < n; ++j) r.list_entries.push_back({static_cast<std::uint16_t>(pick(c))});
        r.scalar_cells.push_back({execution::kScalarTagList, first, n});
      } else {
        const std::uint64_t first = r.map_entries.size();
        for (std::uint32_t j = 0; j < n; ++j) {
          r.map_entries.push_back({static_cast<std::uint16_t>(1 + pick(3)), static_cast<std::uint16_t>(pick(c))});
        }
        r.scalar_cells.push_back({execution::kScalarTagMap, first, n});
      }
    }
  }

  std::mt19937_64 rng_;
};

TEST(ValuePrograms, RandomBooleanProgramsMatchTheReference) {
  const tensor::MetalDevice device = strict_device();
  const types::CancellationToken cancel;
  std::size_t ran = 0;
  for (std::uint64_t seed = 0; seed < 3000; ++seed) {
    RandomProgram gen(seed);
    const auto request = gen.make();
    const auto host = execution::execute_cpu_boolean_program(request, cancel);
    ran += host.has_value();
    expect_same(device_boolean_program(device, request, cancel), host, fmt::format("seed {}", seed));
    if (::testing::Test::HasFailure()) return;
  }
  // Most generated programs are valid ones.
  EXPECT_GT(ran, 1000u);
}

TEST(ValuePrograms, RandomBooleanAggregatesMatchTheReference) {
  const tensor::MetalDevice device = strict_device();
  const types::CancellationToken cancel;
  std::size_t ran = 0;
  for (std::uint64_t seed = 0; seed < 1500; ++seed) {
    RandomProgram gen(seed + 100000);
    execution::ResidentBooleanAggregateProgramRequest request;
    request.program = gen.make();
    const std::size_t R = 1 + gen.pick(4);
    for (std::size_t i = 0; i < R; ++i) {
      request.reductions.push_back({static_cast<std::uint32_t>(gen.pick(4)),
                                    static_cast<std::uint16_t>(gen.pick(request.program.outputs.size()))});
    }
    const std::size_t I = gen.pick(5);
    for (std::size_t k = 0; k < I; ++k) {
      const std::uint64_t t = R + k;
      const std::uint8_t ops[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 13, 14};
      execution::ResidentBooleanInstruction in{static_cast<std::uint16_t>(gen.pick(t)),
                                               static_cast<std::uint16_t>(gen.pick(t)), ops[gen.pick(13)]};
      if (in.opcode == 0) in.left = static_cast<std::uint16_t>(gen.pick(3));
      request.instructions.push_back(in);
    }
    for (std::uint64_t k = 1 + gen.pick(3); k > 0; --k) {
      request.outputs.push_back(static_cast<std::uint16_t>(gen.pick(R + I)));
    }
    const auto host = execution::execute_cpu_boolean_aggregate_program(request, cancel);
    ran += host.has_value();
    expect_same(device_boolean_aggregate(device, request, cancel), host, fmt::format("seed {}", seed));
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(ran, 500u);
}

// The reduction identities over no kept rows, and NULLs skipped.
TEST(ValuePrograms, AggregateOverNoRowsGivesTheEmptyListValues) {
  const tensor::MetalDevice device = strict_device();
  const types::CancellationToken cancel;
  for (std::uint64_t rows : {0u, 3u}) {
    execution::ResidentBooleanAggregateProgramRequest request;
    auto& p = request.program;
    p.row_count = rows;
    p.input_count = 1;
    p.inputs.assign(rows, V::Null);
    p.outputs = {0};
    for (std::uint32_t kind = 0; kind < 4; ++kind) request.reductions.push_back({kind, 0});
    request.outputs = {0, 1, 2, 3};
    const auto got = device_boolean_aggregate(device, request, cancel);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->rows, (std::vector<std::vector<V>>{{V::True, V::False, V::True, V::False}})) << rows;
    expect_same(got, execution::execute_cpu_boolean_aggregate_program(request, cancel), "empty");
  }
}

}  // namespace
}  // namespace qv::gpu::value_programs_test

namespace qv::gpu::value_programs_test {
namespace {

using VM = execution::ResidentValueMatrixValue;

// Values of every kind the matrix holds, nested lists among them.
VM random_matrix_value(std::mt19937_64& rng, int depth) {
  const double floats[] = {0.0, -0.0, 1.5, -2.5, 3.0, std::nan(""), INFINITY, 9007199254740992.0};
  const std::int64_t ints[] = {0, 1, -1, 3, (1ll << 53) + 1, std::numeric_limits<std::int64_t>::min()};
  const char* texts[] = {"", "a", "ab", "abc", "Z", "é", "b"};
  switch (rng() % (depth < 3 ? 9 : 8)) {
    case 0: return VM::null();
    case 1: return VM::of_boolean(rng() % 2 == 0);
    case 2: return VM::of_integer(ints[rng() % std::size(ints)]);
    case 3: return VM::of_float(floats[rng() % std::size(floats)]);
    case 4:
    case 5: return VM::of_string(texts[rng() % std::size(texts)]);
    case 6: return VM::of_kind(rng() % 2 ? VM::Kind::Map : VM::Kind::Node);
    case 7: return VM::of_integer(static_cast<std::int64_t>(rng() % 4));
    default: {
      std::vector<VM> items;
      for (std::uint64_t k = rng() % 4; k > 0; --k) items.push_back(random_matrix_value(rng, depth + 1));
      return VM::of_list(std::move(items));
    }
  }
}

TEST(ValuePrograms, ValueMatrixPairsMatchTheReference) {
  const tensor::MetalDevice device = strict_device();
  const types::CancellationToken cancel;
  std::mt19937_64 rng(77);
  const execution::CompareOp ops[] = {execution::CompareOp::Less, execution::CompareOp::LessOrEqual,
                                      execution::CompareOp::Greater, execution::CompareOp::GreaterOrEqual};
  std::size_t kept = 0;
  for (int round = 0; round < 400; ++round) {
    execution::ResidentValueMatrixProgram program;
    for (std::uint64_t k = 1 + rng() % 10; k > 0; --k) program.values.push_back(random_matrix_value(rng, 0));
    program.comparison = ops[rng() % 4];
    program.exclude_same_index = rng() % 2 == 0;
    const auto got = device_value_matrix_pairs(device, program, cancel);
    if (!program.validate()) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> want;
    for (std::uint32_t i = 0; i < program.values.size(); ++i) {
      for (std::uint32_t j = 0; j < program.values.size(); ++j) {
        if (program.exclude_same_index && i == j) continue;
        if (execution::cpu_value_matrix_compare(program.values[i], program.values[j], program.comparison) ==
            execution::kFilterTrue) {
          want.emplace_back(i, j);
        }
      }
    }
    ASSERT_EQ(*got, want) << "round " << round;
    kept += want.size();
  }
  EXPECT_GT(kept, 400u);
}

}  // namespace
}  // namespace qv::gpu::value_programs_test

#include "gpu/metal/device_sorting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

namespace qv::gpu::device_sorting_test {
namespace {

using tensor::DType;
using tensor::Tensor;
using types::ErrorCode;

// The sizes around the 256-row blocks and 1024-row tiles, and a few more;
// the last takes a second group of 16 threads, one a tile.
const std::vector<std::uint64_t> kEdgeSizes = {1, 2, 255, 256, 257, 1023, 1024, 1025, 2049, 3000, 16 * 1024 + 1};

class DeviceSorting : public ::testing::Test {
 protected:
  void SetUp() override {
    mtl::DeviceOptions o;
    o.strict = true;
    metal_ = tensor::MetalDevice::over(mtl::Device::create(o));
    device_ = tensor::Device::metal(metal_);
  }
  template <typename T>
  Tensor up(const std::vector<T>& v, DType t) {
    return *upload_column<T>(metal_, v, t, "test column");
  }
  Tensor i64(const std::vector<std::int64_t>& v) { return up(v, DType::I64); }
  Tensor u8(const std::vector<std::uint8_t>& v) { return up(v, DType::U8); }
  Tensor u32(const std::vector<std::uint32_t>& v) { return up(v, DType::U32); }
  static std::vector<std::int64_t> positions(const types::Result<Tensor>& t) {
    EXPECT_TRUE(t) << t.error().message();
    if (!t) return {};
    EXPECT_EQ(t->dtype(), DType::I64);
    return *read_column<std::int64_t>(*t);
  }
  static std::vector<std::uint32_t> words(const types::Result<Tensor>& t) {
    EXPECT_TRUE(t) << t.error().message();
    if (!t) return {};
    EXPECT_EQ(t->dtype(), DType::U32);
    return *read_column<std::uint32_t>(*t);
  }
  std::vector<std::int64_t> random_keys(std::uint64_t n, std::uint64_t spread, std::int64_t base = -3) {
    std::vector<std::int64_t> v(n);
    for (auto& x : v)
      x = spread == 0 ? static_cast<std::int64_t>(rng_()) : static_cast<std::int64_t>(rng_() % spread) + base;
    return v;
  }
  std::vector<std::uint8_t> random_validity(std::uint64_t n, int null_percent) {
    std::vector<std::uint8_t> v(n);
    for (auto& x : v) x = static_cast<int>(rng_() % 100) >= null_percent ? 1 : 0;
    return v;
  }

  tensor::MetalDevice metal_ = tensor::MetalDevice::over(mtl::Device::create({}));
  tensor::Device device_ = tensor::Device::cpu();
  types::CancellationToken cancel_;
  std::mt19937_64 rng_{20261230};
};

// The stable order every device order must give: nulls apart (first or
// last), values in the direction, ties by position.
std::vector<std::int64_t> reference_order(const std::vector<std::int64_t>& v, const std::vector<std::uint8_t>& valid,
                                          bool descending, bool nulls_first) {
  std::vector<std::int64_t> out(v.size());
  std::iota(out.begin(), out.end(), 0);
  std::stable_sort(out.begin(), out.end(), [&](std::int64_t a, std::int64_t b) {
    const bool pa = valid[a] != 0, pb = valid[b] != 0;
    if (pa != pb) return nulls_first ? !pa : pa;
    if (!pa) return false;
    return descending ? v[a] > v[b] : v[a] < v[b];
  });
  return out;
}

TEST_F(DeviceSorting, RadixArgsortMatchesTheStableOrder) {
  // Key ranges: the full range; many ties across the sign; below 1000 (the
  // nulls ride the top varying byte ascending, not descending); 512 to 1023
  // (they ride it both ways); 0 to 255 (that byte holds every digit, so the
  // null pass stays).
  const std::pair<std::uint64_t, std::int64_t> ranges[] = {{0, 0}, {7, -3}, {1000, 0}, {512, 512}, {256, 0}};
  for (std::uint64_t n : kEdgeSizes) {
    for (const auto& [spread, base] : ranges) {
      const auto v = random_keys(n, spread, base);
      const auto valid = random_validity(n, 20);
      for (bool descending : {false, true}) {
        const std::vector<std::uint8_t> all(n, 1);
        EXPECT_EQ(positions(metal_stable_radix_argsort(i64(v), u8(all), descending, false, false, device_, cancel_)),
                  reference_order(v, all, descending, false))
            << n << " " << spread << " " << descending;
        for (bool nulls_first : {false, true}) {
          EXPECT_EQ(
              positions(metal_stable_radix_argsort(i64(v), u8(valid), descending, true, nulls_first, device_, cancel_)),
              reference_order(v, valid, descending, nulls_first))
              << n << " " << spread << " " << descending << " " << nulls_first;
        }
      }
    }
  }
}

TEST_F(DeviceSorting, RadixArgsortOfNarrowKeysAndGivenPositions) {
  const std::vector<std::uint8_t> ones(4, 1);
  EXPECT_EQ(positions(metal_stable_radix_argsort(i64({-1, 0, INT64_MIN, 5}), u8(ones), false, false, false, device_,
                                                 cancel_)),
            (std::vector<std::int64_t>{2, 0, 1, 3}));
  EXPECT_EQ(
      positions(metal_stable_radix_argsort(i64({-1, 0, INT64_MIN, 5}), u8(ones), true, false, false, device_, cancel_)),
      (std::vector<std::int64_t>{3, 1, 0, 2}));
  EXPECT_EQ(positions(metal_stable_radix_argsort(u32({7, 3, 7, 3}), u8(ones), true, false, false, device_, cancel_)),
            (std::vector<std::int64_t>{0, 2, 1, 3}));
  EXPECT_EQ(
      positions(metal_stable_radix_argsort(u8({200, 3, 200, 0}), u8(ones), false, false, false, device_, cancel_)),
      (std::vector<std::int64_t>{3, 1, 0, 2}));
  EXPECT_EQ(positions(metal_stable_radix_argsort_from_positions(i64({4, 4, 4, 4}), u8(ones), i64({3, 2, 1, 0}), false,
                                                                false, false, device_, cancel_)),
            (std::vector<std::int64_t>{3, 2, 1, 0}));
  const std::vector<std::uint8_t> some = {1, 0, 1, 0};
  EXPECT_EQ(positions(metal_stable_radix_argsort(i64({4, 0, 1, 0}), u8(some), false, true, true, device_, cancel_)),
            (std::vector<std::int64_t>{1, 3, 2, 0}));
  EXPECT_EQ(positions(metal_stable_radix_argsort(i64({4, 0, 1, 0}), u8(some), false, true, false, device_, cancel_)),
            (std::vector<std::int64_t>{2, 0, 1, 3}));
  // u32 keys over the tile edge: the upper bytes decide.
  std::vector<std::uint32_t> wide(1025);
  for (auto& w : wide) w = static_cast<std::uint32_t>(rng_());
  std::vector<std::int64_t> want(wide.size());
  std::iota(want.begin(), want.end(), 0);
  std::stable_sort(want.begin(), want.end(), [&](auto a, auto b) { return wide[a] < wide[b]; });
  EXPECT_EQ(positions(metal_stable_radix_argsort(u32(wide), u8(std::vector<std::uint8_t>(1025, 1)), false, false, false,
                                                 device_, cancel_)),
            want);
}

// Sorts of several passes carry each row's key with its position and hand
// back the sorted words (the keys as the sort compares them). The ranges
// vary below bit 32 or past it, with upper bits set and clear, across the
// sign and within it.
TEST_F(DeviceSorting, RadixCarriedKeysKeepTheOrderAndTheSortedWords) {
  const std::pair<std::uint64_t, std::int64_t> ranges[] = {
      {1 << 20, std::int64_t{5} << 40},    // low bits vary, upper bits set
      {70'000, -(std::int64_t{1} << 40)},  // low bits vary, negative
      {std::uint64_t{1} << 32, 0},         // every low bit varies: four passes
      {std::uint64_t{1} << 33, 0},         // bit 32 varies too
      {3, (std::int64_t{1} << 32) - 1},    // few keys across bit 32
      {2, -1},                             // across the sign
  };
  for (std::uint64_t n : {std::uint64_t{1025}, std::uint64_t{16 * 1024 + 1}}) {
    for (const auto& [spread, base] : ranges) {
      const auto v = random_keys(n, spread, base);
      const std::vector<std::uint8_t> all(n, 1);
      const auto valid = random_validity(n, 20);
      for (bool descending : {false, true}) {
        const auto want = reference_order(v, all, descending, false);
        std::optional<Tensor> sorted;
        EXPECT_EQ(
            positions(metal_stable_radix_argsort(i64(v), u8(all), descending, false, false, device_, cancel_, &sorted)),
            want)
            << n << " " << spread << " " << descending;
        ASSERT_TRUE(sorted) << n << " " << spread << " " << descending;
        ASSERT_EQ(sorted->dtype(), DType::I64);
        std::vector<std::uint64_t> words(n);
        for (std::uint64_t i = 0; i < n; ++i) {
          const std::uint64_t key = static_cast<std::uint64_t>(v[want[i]]) ^ 0x8000000000000000ULL;
          words[i] = descending ? ~key : key;
        }
        EXPECT_EQ(*read_column<std::uint64_t>(*sorted), words) << n << " " << spread << " " << descending;
        for (bool nulls_first : {false, true}) {
          EXPECT_EQ(positions(metal_stable_radix_argsort(i64(v), u8(valid), descending, true, nulls_first, device_,
                                                         cancel_, &sorted)),
                    reference_order(v, valid, descending, nulls_first))
              << n << " " << spread << " " << descending << " " << nulls_first;
          EXPECT_FALSE(sorted);
        }
      }
    }
  }
  // u32 keys: descending ones complemented in their 32 bits only.
  std::vector<std::uint32_t> w(3000);
  for (auto& x : w) x = static_cast<std::uint32_t>(rng_() % 70'000);
  std::vector<std::int64_t> want(w.size());
  std::iota(want.begin(), want.end(), 0);
  std::stable_sort(want.begin(), want.end(), [&](auto a, auto b) { return w[a] > w[b]; });
  std::optional<Tensor> sorted;
  EXPECT_EQ(positions(metal_stable_radix_argsort(u32(w), u8(std::vector<std::uint8_t>(w.size(), 1)), true, false, false,
                                                 device_, cancel_, &sorted)),
            want);
  ASSERT_TRUE(sorted);
  std::vector<std::uint64_t> words(w.size());
  for (std::size_t i = 0; i < w.size(); ++i) words[i] = ~w[want[i]];
  EXPECT_EQ(*read_column<std::uint64_t>(*sorted), words);
}

TEST_F(DeviceSorting, RadixArgsortRefusals) {
  const auto expect = [](const types::Result<Tensor>& r, ErrorCode code, std::string_view message) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), code);
    EXPECT_EQ(r.error().message(), message);
  };
  const std::vector<std::uint8_t> ones(2, 1);
  expect(metal_stable_radix_argsort(i64({}), u8({}), false, false, false, device_, cancel_), ErrorCode::QueryType,
         "Metal stable radix sort received invalid columns or source positions");
  expect(metal_stable_radix_argsort(i64({1, 2}), u8({1}), false, false, false, device_, cancel_), ErrorCode::QueryType,
         "Metal stable radix sort received invalid columns or source positions");
  expect(metal_stable_radix_argsort(up<std::uint32_t>({1, 2}, DType::F32), u8(ones), false, false, false, device_,
                                    cancel_),
         ErrorCode::QueryType, "Metal stable radix sort requires U8, U32, or I64 values");
  expect(metal_stable_radix_argsort(u32({1, 2}), u8(ones), false, true, false, device_, cancel_), ErrorCode::QueryType,
         "nullable Metal radix sort requires I64 values");
  types::CancellationToken stopped;
  stopped.cancel();
  expect(metal_stable_radix_argsort(i64({1, 2}), u8(ones), false, false, false, device_, stopped), ErrorCode::Cancelled,
         "GPU operation cancelled");
  expect(metal_stable_radix_argsort(i64({1, 2}), u8(ones), false, false, false, tensor::Device::cpu(), cancel_),
         ErrorCode::GpuAdmissionFailure, "Metal stable radix pass cannot execute on CPU");
  // A narrowed view of another type's width is read at its start offset.
  const Tensor all = i64({9, 3, 1, 2});
  EXPECT_EQ(
      positions(metal_stable_radix_argsort(*all.narrow(0, 1, 3), u8({1, 1, 1}), false, false, false, device_, cancel_)),
      (std::vector<std::int64_t>{1, 2, 0}));
}

TEST_F(DeviceSorting, TopKIsTheStableOrdersFirstRows) {
  for (std::uint64_t n :
       {std::uint64_t{3}, std::uint64_t{1024}, std::uint64_t{1025}, std::uint64_t{3000}, std::uint64_t{40000}}) {
    const auto v = random_keys(n, n > 1000 ? 50 : 0);
    const auto valid = random_validity(n, 10);
    for (std::uint64_t k : {std::uint64_t{1}, std::uint64_t{10}, std::uint64_t{256}}) {
      for (bool descending : {false, true}) {
        for (bool nulls_first : {false, true}) {
          auto want = reference_order(v, valid, descending, nulls_first);
          want.resize(std::min(n, k));
          EXPECT_EQ(positions(metal_stable_i64_top_k(i64(v), u8(valid), k, descending, nulls_first, device_, cancel_)),
                    want)
              << n << " " << k << " " << descending << " " << nulls_first;
        }
      }
    }
  }
  // Runs already in or against the order: every row of a tile displaces
  // a kept one, or none does.
  for (const bool rising : {false, true}) {
    std::vector<std::int64_t> v(5000);
    for (std::size_t i = 0; i < v.size(); ++i) {
      const auto step = static_cast<std::int64_t>(i / 3);
      v[i] = rising ? step : -step;
    }
    const std::vector<std::uint8_t> valid(v.size(), 1);
    for (std::uint64_t k : {std::uint64_t{7}, std::uint64_t{256}}) {
      for (bool descending : {false, true}) {
        auto want = reference_order(v, valid, descending, false);
        want.resize(k);
        EXPECT_EQ(positions(metal_stable_i64_top_k(i64(v), u8(valid), k, descending, false, device_, cancel_)), want)
            << rising << " " << k << " " << descending;
      }
    }
  }
  EXPECT_EQ(positions(metal_stable_i64_top_k(i64({5, 0, 5, -2}), u8({1, 0, 1, 1}), 3, false, false, device_, cancel_)),
            (std::vector<std::int64_t>{3, 0, 2}));
  EXPECT_EQ(positions(metal_stable_i64_top_k(i64({5, 0, 5, -2}), u8({1, 0, 1, 1}), 2, false, true, device_, cancel_)),
            (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(positions(metal_stable_i64_top_k(i64({1, 9, 9}), u8({1, 1, 1}), 2, true, false, device_, cancel_)),
            (std::vector<std::int64_t>{1, 2}));
  for (std::uint64_t bad : {std::uint64_t{0}, std::uint64_t{257}}) {
    auto r = metal_stable_i64_top_k(i64({1}), u8({1}), bad, false, false, device_, cancel_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Metal stable top-k received invalid columns or limit");
  }
}

// Past 64Ki rows (and from a limit of 17) the rounds drop every row
// ordering after a bound row taken from a sample: ties with it must stay, nulls take their place on
// either side, and the bound holds for runs in and against the order and
// where only one row a block is small (the tightest bound: the page is
// exactly the rows up to it).
TEST_F(DeviceSorting, BoundedTopKKeepsTiesWithItsBound) {
  struct Case {
    const char* name;
    std::uint64_t n;
    std::uint64_t spread;  // 1: every key equal
    int null_permille;
    int run;  // 0 random, 1 rising, -1 falling, 2 one small key a 256-row block
  };
  const Case cases[] = {
      {"few keys, nulls", 70'001, 50, 100, 0},
      {"wide keys, few nulls", 262'145, 0, 1, 0},
      {"one key", 262'145, 1, 0, 0},
      {"all null", 66'000, 50, 1000, 0},
      {"rising", 70'000, 0, 0, 1},
      {"falling, few nulls", 70'000, 0, 3, -1},
      {"mostly null", 131'073, 7, 970, 0},
      {"one small key a block", 300'000, 0, 0, 2},
  };
  for (const Case& c : cases) {
    std::vector<std::int64_t> v = random_keys(c.n, c.spread);
    for (std::size_t i = 0; i < v.size() && c.run != 0; ++i) {
      const auto at = static_cast<std::int64_t>(i);
      v[i] = c.run == 2 ? (i % 256 == 0 ? at / 256 : 1'000'000'000) : c.run * (at / 3);
    }
    std::vector<std::uint8_t> valid(c.n);
    for (auto& x : valid) x = static_cast<int>(rng_() % 1000) >= c.null_permille ? 1 : 0;
    for (std::uint64_t k : {std::uint64_t{1}, std::uint64_t{10}, std::uint64_t{17}, std::uint64_t{256}}) {
      for (bool descending : {false, true}) {
        for (bool nulls_first : {false, true}) {
          auto want = reference_order(v, valid, descending, nulls_first);
          want.resize(k);
          EXPECT_EQ(positions(metal_stable_i64_top_k(i64(v), u8(valid), k, descending, nulls_first, device_, cancel_)),
                    want)
              << c.name << " " << k << " " << descending << " " << nulls_first;
        }
      }
    }
    // Pages past the heaps: the bound sorts only the rows up to it (or,
    // where ties keep most rows, every row), and gives exactly the page.
    const std::uint64_t widest = (c.n + 255) / 256;
    for (std::uint64_t k : {std::uint64_t{257}, std::uint64_t{1000}, widest}) {
      if (k > widest) continue;
      ASSERT_TRUE(integer_order_prefix_is_bounded(c.n, k)) << c.name << " " << k;
      for (bool descending : {false, true}) {
        for (bool nulls_first : {false, true}) {
          auto want = reference_order(v, valid, descending, nulls_first);
          want.resize(k);
          EXPECT_EQ(
              positions(stable_nullable_integer_order(i64(v), u8(valid), descending, nulls_first, k, device_, cancel_)),
              want)
              << c.name << " " << k << " " << descending << " " << nulls_first;
        }
      }
    }
  }
}

TEST_F(DeviceSorting, NullableIntegerOrderTakesEitherPathToTheSameOrder) {
  const auto v = random_keys(5000, 100);
  const auto valid = random_validity(5000, 15);
  for (bool descending : {false, true}) {
    for (bool nulls_first : {false, true}) {
      const auto want = reference_order(v, valid, descending, nulls_first);
      EXPECT_EQ(positions(stable_nullable_integer_order(i64(v), u8(valid), descending, nulls_first, std::nullopt,
                                                        device_, cancel_)),
                want);
      auto limited =
          positions(stable_nullable_integer_order(i64(v), u8(valid), descending, nulls_first, 100, device_, cancel_));
      EXPECT_EQ(limited, std::vector<std::int64_t>(want.begin(), want.begin() + 100));
      // Above the top-k's limit the whole order comes back.
      EXPECT_EQ(
          positions(stable_nullable_integer_order(i64(v), u8(valid), descending, nulls_first, 300, device_, cancel_)),
          want);
    }
  }
  EXPECT_EQ(positions(stable_nullable_integer_order(i64({3, 0, 0, 1}), u8({1, 1, 0, 1}), false, false, std::nullopt,
                                                    device_, cancel_)),
            (std::vector<std::int64_t>{1, 3, 0, 2}));
  EXPECT_EQ(positions(stable_nullable_integer_order(i64({2, 0, 2}), u8({1, 0, 1}), true, false, std::nullopt, device_,
                                                    cancel_)),
            (std::vector<std::int64_t>{0, 2, 1}));
  auto mismatched = stable_nullable_integer_order(i64({1, 2}), u8({1}), false, false, std::nullopt, device_, cancel_);
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().message(), "stable integer sort received empty or mismatched columns");
}

// Passes 0 to width of the encoded-key sort from the identity.
TEST_F(DeviceSorting, EncodedPassesOrderPaddedByteKeys) {
  const auto sort = [&](const std::vector<std::vector<std::uint8_t>>& keys, const std::vector<std::uint8_t>& valid,
                        bool descending, bool nulls_first) {
    std::vector<std::uint32_t> offsets = {0};
    std::vector<std::uint8_t> bytes;
    std::uint32_t width = 0;
    for (const auto& k : keys) {
      bytes.insert(bytes.end(), k.begin(), k.end());
      offsets.push_back(static_cast<std::uint32_t>(bytes.size()));
      width = std::max<std::uint32_t>(width, static_cast<std::uint32_t>(k.size()));
    }
    if (bytes.empty()) bytes.push_back(0);
    const Tensor o = u32(offsets), b = u8(bytes), v = u8(valid);
    std::vector<std::int64_t> identity(keys.size());
    std::iota(identity.begin(), identity.end(), 0);
    Tensor p = i64(identity);
    for (std::uint32_t d = 0; d <= width; ++d) {
      auto next = metal_stable_encoded_radix_pass(o, b, p, v, width, d, descending, nulls_first);
      EXPECT_TRUE(next) << next.error().message();
      if (!next) return std::vector<std::int64_t>{};
      p = *next;
    }
    return positions(p);
  };
  EXPECT_EQ(sort({{97, 98}, {97, 98, 99}}, {1, 1}, false, false), (std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(sort({{97, 98}, {97, 98, 99}}, {1, 1}, true, false), (std::vector<std::int64_t>{1, 0}));
  EXPECT_EQ(sort({{}, {}, {}}, {0, 1, 0}, false, true), (std::vector<std::int64_t>{0, 2, 1}));  // width 0
  for (std::uint64_t n : {std::uint64_t{257}, std::uint64_t{1025}}) {
    std::vector<std::vector<std::uint8_t>> keys(n);
    for (auto& k : keys) {
      k.resize(1 + rng_() % 3);
      for (auto& b : k) b = static_cast<std::uint8_t>(1 + rng_() % 3);  // no zero bytes: padding is unambiguous
    }
    const auto valid = random_validity(n, 10);
    for (bool descending : {false, true}) {
      for (bool nulls_first : {false, true}) {
        std::vector<std::int64_t> want(n);
        std::iota(want.begin(), want.end(), 0);
        std::stable_sort(want.begin(), want.end(), [&](auto a, auto b) {
          if (valid[a] != valid[b]) return nulls_first ? valid[a] == 0 : valid[a] != 0;
          if (!valid[a]) return false;
          return descending ? keys[b] < keys[a] : keys[a] < keys[b];
        });
        EXPECT_EQ(sort(keys, valid, descending, nulls_first), want) << n << descending << nulls_first;
      }
    }
  }
  auto short_offsets =
      metal_stable_encoded_radix_pass(u32({0, 1}), u8({1, 2}), i64({0, 1}), u8({1, 1}), 1, 0, false, false);
  ASSERT_FALSE(short_offsets);
  EXPECT_EQ(short_offsets.error().message(), "Metal encoded radix pass tensor contract is invalid");
  auto host = *Tensor::from_bytes({}, DType::U8, tensor::Device::cpu());
  auto moved = metal_stable_encoded_radix_pass(u32({0, 1}), u8({1}), i64({0}), host, 1, 0, false, false);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "encoded radix validity moved to a non-Metal device");
}

TEST_F(DeviceSorting, NetworkArgsortOfFloatKeys) {
  const auto f32 = [&](const std::vector<float>& v) { return up(v, DType::F32); };
  EXPECT_EQ(words(scalable_stable_argsort(f32({0.5f, -1.0f, 0.5f, 2.0f}), true, device_, cancel_)),
            (std::vector<std::uint32_t>{1, 0, 2, 3}));
  EXPECT_EQ(words(scalable_stable_argsort(f32({0.5f, -1.0f, 0.5f, 2.0f}), false, device_, cancel_)),
            (std::vector<std::uint32_t>{3, 0, 2, 1}));
  // Padding (zeros) never enters the result, also above every real key.
  EXPECT_EQ(words(scalable_stable_argsort(f32({-3.0f, -1.0f, -2.0f}), false, device_, cancel_)),
            (std::vector<std::uint32_t>{1, 2, 0}));
  EXPECT_EQ(words(scalable_stable_argsort(f32({7.0f}), true, device_, cancel_)), (std::vector<std::uint32_t>{0}));
  for (std::uint64_t n : {std::uint64_t{255}, std::uint64_t{1025}}) {
    std::vector<float> keys(n);
    for (auto& k : keys) k = static_cast<float>(static_cast<int>(rng_() % 30) - 15) / 4.0f;
    for (bool ascending : {true, false}) {
      std::vector<std::uint32_t> want(n);
      std::iota(want.begin(), want.end(), 0u);
      std::stable_sort(want.begin(), want.end(),
                       [&](auto a, auto b) { return ascending ? keys[a] < keys[b] : keys[a] > keys[b]; });
      EXPECT_EQ(words(scalable_stable_argsort(f32(keys), ascending, device_, cancel_)), want) << n << ascending;
    }
  }
  auto empty = scalable_stable_argsort(f32({}), true, device_, cancel_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "stable device sort requires a non-empty vector");
  // i64 keys take the radix sort and give i64 positions.
  EXPECT_EQ(positions(scalable_stable_argsort(i64({3, 1, 2}), true, device_, cancel_)),
            (std::vector<std::int64_t>{1, 2, 0}));
}

TEST_F(DeviceSorting, BoundedSmallestPositions) {
  const auto f32 = [&](const std::vector<float>& v) { return up(v, DType::F32); };
  EXPECT_EQ(words(bounded_stable_smallest_positions(f32({3.0f, 1.0f, 2.0f, 1.0f}), 2, device_, cancel_)),
            (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(words(bounded_stable_smallest_positions(f32({3.0f, 1.0f, 2.0f}), 10, device_, cancel_)),
            (std::vector<std::uint32_t>{1, 2, 0}));
  std::vector<float> many(2500);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<float>(5000 - i % 1100);
  many[2049] = -1.0f;
  many[10] = -1.0f;  // the tie goes to the smaller position
  many[2400] = -2.0f;
  EXPECT_EQ(words(bounded_stable_smallest_positions(f32(many), 3, device_, cancel_)),
            (std::vector<std::uint32_t>{2400, 10, 2049}));
  for (auto bad : {bounded_stable_smallest_positions(f32({}), 2, device_, cancel_),
                   bounded_stable_smallest_positions(f32({1.0f}), 0, device_, cancel_)}) {
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "bounded device top-k requires a non-empty vector and positive limit");
  }
}

TEST_F(DeviceSorting, BoundSearches) {
  const Tensor sorted = i64({1, 3, 3, 5});
  EXPECT_EQ(positions(sorted_integer_bound(sorted, 4, i64({0, 3, 4, 6}), false, device_, cancel_)),
            (std::vector<std::int64_t>{0, 1, 3, 4}));
  EXPECT_EQ(positions(sorted_integer_bound(sorted, 4, i64({0, 3, 4, 6}), true, device_, cancel_)),
            (std::vector<std::int64_t>{0, 3, 3, 4}));
  EXPECT_EQ(positions(sorted_integer_bound(sorted, 2, i64({5}), true, device_, cancel_)),
            (std::vector<std::int64_t>{2}));
  EXPECT_EQ(positions(sorted_integer_bound(sorted, 0, i64({5, 7}), true, device_, cancel_)),
            (std::vector<std::int64_t>{0, 0}));
  EXPECT_EQ(positions(sorted_integer_bound(sorted, 4, i64({}), true, device_, cancel_)).size(), 0u);
  for (auto bad : {sorted_integer_bound(sorted, 5, i64({1}), false, device_, cancel_),
                   sorted_integer_bound(sorted, 4, u32({1}), false, device_, cancel_)}) {
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "integer bound search received invalid device columns");
  }
  EXPECT_EQ(
      positions(sorted_integer_bound_ranges(sorted, i64({2, 3, -1}), i64({4, 4, 9}), i64({3, 3, 3}), device_, cancel_)),
      (std::vector<std::int64_t>{2, 3, 1}));
  auto uneven = sorted_integer_bound_ranges(sorted, i64({0}), i64({1, 2}), i64({3}), device_, cancel_);
  ASSERT_FALSE(uneven);
  EXPECT_EQ(uneven.error().message(), "ranged integer bound search received invalid device columns");
}

TEST_F(DeviceSorting, BoundedScan) {
  const auto scan = [&](const std::vector<std::int64_t>& v, std::int64_t cap) {
    return positions(bounded_inclusive_scan_i64_with_deadline(i64(v), cap, device_, cancel_, std::nullopt));
  };
  EXPECT_EQ(scan({3, 0, 2, 7}, 4), (std::vector<std::int64_t>{3, 3, 4, 4}));
  EXPECT_EQ(scan({3, 0, 2, 7}, 100), (std::vector<std::int64_t>{3, 3, 5, 12}));
  EXPECT_EQ(scan({5}, 3), (std::vector<std::int64_t>{3}));
  std::vector<std::int64_t> ones(257, 1), want(257);
  std::iota(want.begin(), want.end(), 1);
  EXPECT_EQ(scan(ones, 1000), want);
  EXPECT_EQ(scan({std::int64_t{1} << 62, std::int64_t{1} << 62, 1}, INT64_MAX),
            (std::vector<std::int64_t>{std::int64_t{1} << 62, INT64_MAX, INT64_MAX}));
  for (auto bad : {bounded_inclusive_scan_i64_with_deadline(i64({1}), 0, device_, cancel_, std::nullopt),
                   bounded_inclusive_scan_i64_with_deadline(i64({}), 5, device_, cancel_, std::nullopt),
                   bounded_inclusive_scan_i64_with_deadline(u32({1}), 5, device_, cancel_, std::nullopt)}) {
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "bounded inclusive scan requires a non-empty integer column and positive cap");
  }
  types::CancellationToken stopped;
  stopped.cancel();
  auto late = bounded_inclusive_scan_i64_with_deadline(i64({1}), 5, device_, stopped, std::nullopt);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), ErrorCode::Cancelled);
}

TEST_F(DeviceSorting, SelectionAndDistinctRows) {
  for (std::uint64_t n : kEdgeSizes) {
    std::vector<std::uint8_t> mask(n);
    for (auto& m : mask) m = rng_() % 3 == 0 ? 1 : 0;
    std::vector<std::uint32_t> want;
    for (std::uint32_t r = 0; r < n; ++r)
      if (mask[r]) want.push_back(r);
    EXPECT_EQ(words(selected_positions_with_deadline(u8(mask), n, device_, cancel_, std::nullopt)), want) << n;
    std::vector<std::uint32_t> all(n);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(
        words(selected_positions_with_deadline(u8(std::vector<std::uint8_t>(n, 1)), n, device_, cancel_, std::nullopt)),
        all);
  }
  EXPECT_EQ(words(selected_positions_with_deadline(u8({}), 0, device_, cancel_, std::nullopt)).size(), 0u);
  auto uneven = selected_positions_with_deadline(u8({1, 0, 1, 0, 1}), 4, device_, cancel_, std::nullopt);
  ASSERT_FALSE(uneven);
  EXPECT_EQ(uneven.error().message(), "selection mask length differs from its row count");
  auto expired = selected_positions_with_deadline(u8({}), 0, device_, cancel_, types::MonotonicClock::now());
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message(), "GPU graph operation deadline exceeded");

  EXPECT_EQ(words(sorted_unique_u32(std::vector<std::uint32_t>{5, 1, 5, 3, 1}, device_, cancel_)),
            (std::vector<std::uint32_t>{1, 3, 5}));
  EXPECT_EQ(words(sorted_unique_u32(std::vector<std::uint32_t>{7, 7, 7}, device_, cancel_)),
            (std::vector<std::uint32_t>{7}));
  types::CancellationToken stopped;
  stopped.cancel();
  EXPECT_EQ(words(sorted_unique_u32(std::vector<std::uint32_t>{}, device_, stopped)).size(), 0u);
  std::vector<std::uint32_t> many(5000);
  for (auto& m : many) m = static_cast<std::uint32_t>(rng_() % 3000) * 1'000'003u;
  std::vector<std::uint32_t> distinct = many;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  EXPECT_EQ(words(sorted_unique_u32(many, device_, cancel_)), distinct);
  auto wrong = sorted_unique_u32_tensor(i64({1}), device_, cancel_);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "device unique input is not a canonical dense-row vector");
}

// The stride-doubling order: element i adds its partner's partial at each
// stride, restarting where the key (or its null) changes.
std::vector<double> reference_segmented(std::vector<double> v, const std::vector<std::int64_t>& keys,
                                        const std::vector<std::uint8_t>& valid) {
  for (std::size_t s = 1; s < v.size(); s *= 2) {
    std::vector<double> next(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      const bool carry =
          i >= s && ((valid[i] && valid[i - s] && keys[i] == keys[i - s]) || (!valid[i] && !valid[i - s]));
      next[i] = v[i] + (i >= s ? v[i - s] : 0.0) * (carry ? 1.0 : 0.0);
    }
    v = std::move(next);
  }
  return v;
}

TEST_F(DeviceSorting, SegmentedPrefixSums) {
  const auto i64_sums = [&](const std::vector<std::int64_t>& v, const std::vector<std::int64_t>& k,
                            const std::vector<std::uint8_t>& valid) {
    return positions(segmented_prefix_sum_i64(i64(v), i64(k), u8(valid), device_, cancel_));
  };
  EXPECT_EQ(i64_sums({1, 2, 3, 4, 5}, {7, 7, 8, 8, 8}, {1, 1, 1, 1, 1}), (std::vector<std::int64_t>{1, 3, 3, 7, 12}));
  EXPECT_EQ(i64_sums({1, 2, 3, 4}, {0, 0, 5, 5}, {0, 0, 1, 1}), (std::vector<std::int64_t>{1, 3, 3, 7}));
  EXPECT_EQ(i64_sums({1, 2, 3, 4}, {5, 5, 5, 5}, {0, 1, 1, 1}), (std::vector<std::int64_t>{1, 2, 5, 9}));
  EXPECT_EQ(i64_sums({9}, {1}, {1}), (std::vector<std::int64_t>{9}));
  for (std::uint64_t n : {std::uint64_t{255}, std::uint64_t{1025}, std::uint64_t{4000}}) {
    std::vector<std::int64_t> keys(n);
    std::vector<std::uint8_t> valid(n);
    std::vector<double> values(n);
    std::int64_t key = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
      if (rng_() % 20 == 0) ++key;
      keys[i] = key;
      valid[i] = key % 5 != 0;
      values[i] = static_cast<double>(static_cast<std::int64_t>(rng_() % 2001) - 1000) / 7.0;
    }
    auto got = segmented_prefix_sum_f64(up(values, DType::F64), i64(keys), u8(valid), device_, cancel_);
    ASSERT_TRUE(got) << got.error().message();
    const std::vector<double> device = *read_column<double>(*got), want = reference_segmented(values, keys, valid);
    ASSERT_EQ(device.size(), want.size());
    for (std::uint64_t i = 0; i < n; ++i)
      ASSERT_EQ(std::bit_cast<std::uint64_t>(device[i]), std::bit_cast<std::uint64_t>(want[i])) << i;
  }
  for (auto bad : {segmented_prefix_sum_i64(i64({}), i64({}), u8({}), device_, cancel_),
                   segmented_prefix_sum_f64(i64({1, 2}), i64({1, 2}), u8({1, 1}), device_, cancel_),
                   segmented_prefix_sum_i64(i64({1, 2}), i64({1, 2}), u8({1}), device_, cancel_)}) {
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "segmented prefix scan received invalid columns");
  }
  types::CancellationToken stopped;
  stopped.cancel();
  EXPECT_TRUE(segmented_prefix_sum_i64(i64({4}), i64({1}), u8({1}), device_, stopped));
  auto late = segmented_prefix_sum_i64(i64({4, 5}), i64({1, 1}), u8({1, 1}), device_, stopped);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "GPU operation cancelled");
}

TEST_F(DeviceSorting, GroupSummaryAndItsBounds) {
  auto s = metal_integer_group_summary(i64({4, -1, 7, 2}), u8({1, 1, 0, 1}), u32({0, 2}));
  EXPECT_EQ(positions(s), (std::vector<std::int64_t>{2, 1, 3, 2, -1, 2, 4, 2}));
  auto empty = metal_integer_group_summary(i64({4, 5}), u8({0, 0}), u32({0}));
  EXPECT_EQ(positions(empty), (std::vector<std::int64_t>{0, 0, 0, 0}));
  const std::int64_t big = std::int64_t{1} << 62;
  EXPECT_TRUE(validate_integer_accumulator_bounds(std::vector<std::int64_t>{2}, std::vector<std::int64_t>{0},
                                                  std::vector<std::int64_t>{big - 1}));
  auto over = validate_integer_accumulator_bounds(std::vector<std::int64_t>{2}, std::vector<std::int64_t>{-big},
                                                  std::vector<std::int64_t>{0});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "integer aggregate may overflow its exact device accumulator");
  EXPECT_FALSE(validate_integer_accumulator_bounds(std::vector<std::int64_t>{1}, std::vector<std::int64_t>{INT64_MIN},
                                                   std::vector<std::int64_t>{INT64_MIN}));
  auto uneven = validate_integer_accumulator_bounds(std::vector<std::int64_t>{1, 2}, std::vector<std::int64_t>{0},
                                                    std::vector<std::int64_t>{0});
  ASSERT_FALSE(uneven);
  EXPECT_EQ(uneven.error().code(), ErrorCode::Internal);
}

}  // namespace
}  // namespace qv::gpu::device_sorting_test

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <tuple>
#include <vector>

#include "gpu/shaders/pipeline_sets.h"
#include "support/result_check.h"

namespace qv::gpu::shaders {
namespace {

using mtl::Rc;

// Argument records as the host writes them (natural alignment).
struct BoundedScanArgs {
  std::uint64_t row_count, block_count;
  std::int64_t cap;
};
struct IntegerBoundArgs {
  std::uint64_t sorted_count, needle_count;
  std::uint32_t upper;
};
struct IntegerGroupSummaryArgs {
  std::uint64_t row_count, group_count;
};
struct StableSelectionArgs {
  std::uint64_t row_count, block_count, tile_rows;
};
struct StableRadixArgs {
  std::uint64_t row_count, block_count;
  std::uint32_t digit_pass, descending, nullable, nulls_first, value_type, merged_nulls;
};
struct StableTopKArgs {
  std::uint64_t row_count, candidate_count;
  std::uint32_t limit, descending, nulls_first, every_row;
  std::uint64_t bound_row;
  std::uint32_t tile_rows, tile_stride, bounded, reserved;
};
struct StableF32TopKArgs {
  std::uint64_t row_count;
  std::uint32_t limit, descending;
};

std::uint64_t blocks(std::uint64_t n, std::uint64_t per) { return (n + per - 1) / per; }

class Primitives : public ::testing::Test {
 protected:
  void SetUp() override {
    mtl::DeviceOptions o;
    o.strict = true;
    device_ = tensor::MetalDevice::over(mtl::Device::create(o));
    auto set = build_sort_pipelines(device_, operator_source());
    ASSERT_TRUE(set) << set.error().display();
    set_ = *set;
  }

  template <typename T>
  Rc<mtl::Buffer> buffer(const std::vector<T>& v) {
    return device_.device()->new_buffer_with_bytes(v.data(), std::max<std::size_t>(v.size() * sizeof(T), 1), 0x100);
  }
  Rc<mtl::Buffer> zeros(std::uint64_t bytes) {
    return device_.device()->new_buffer(std::max<std::uint64_t>(bytes, 1), 0x100);
  }
  template <typename T>
  static std::vector<T> read(const Rc<mtl::Buffer>& b, std::size_t n) {
    std::vector<T> out(n);
    std::memcpy(out.data(), b->contents(), n * sizeof(T));
    return out;
  }

  // One compute encoder; each step sets its pipeline, buffers and record.
  struct Encoding {
    Rc<mtl::CommandBuffer> cb;
    Rc<mtl::ComputeCommandEncoder> enc;
    template <typename Args>
    void step(const PipelineRef& p, std::vector<Rc<mtl::Buffer>> buffers, const Args& args, std::uint64_t groups,
              std::uint64_t threads = 256) {
      enc->set_compute_pipeline_state(p);
      for (std::uint32_t i = 0; i < buffers.size(); ++i) enc->set_buffer(buffers[i], 0, i);
      enc->set_bytes(&args, sizeof args, static_cast<std::uint32_t>(buffers.size()));
      enc->dispatch_threadgroups({groups, 1, 1}, {threads, 1, 1});
      enc->memory_barrier_with_scope(1);
    }
    void finish() {
      enc->end_encoding();
      cb->commit();
      cb->wait_until_completed();
      ASSERT_EQ(cb->status(), mtl::CommandBufferStatus::Completed) << cb->error()->description();
    }
  };
  Encoding encoding() {
    Encoding e;
    e.cb = device_.command_queue()->command_buffer();
    e.enc = e.cb->compute_command_encoder();
    return e;
  }

  std::vector<std::int64_t> bounded_scan(const std::vector<std::int64_t>& values, std::int64_t cap) {
    const std::uint64_t n = values.size();
    BoundedScanArgs args{n, blocks(n, 256), cap};
    auto in = buffer(values);
    auto local = zeros(n * 8), block_offsets = zeros(args.block_count * 8), out = zeros(n * 8);
    Encoding e = encoding();
    e.step(set_[SortKernel::BoundedScanLocal], {in, local, block_offsets}, args, args.block_count);
    e.step(set_[SortKernel::BoundedScanBlockOffsets], {block_offsets}, args, 1, 1);
    e.step(set_[SortKernel::BoundedScanAddOffsets], {local, block_offsets, out}, args, args.block_count);
    e.finish();
    return read<std::int64_t>(out, n);
  }

  // Where each tile's rows of each digit start, from the tiles' counts: a
  // prefix over chunks of 32 tiles (a group of 16 threads a chunk), as the
  // host runs it.
  void radix_offsets(Encoding& e, const Rc<mtl::Buffer>& histograms, const Rc<mtl::Buffer>& totals,
                     const Rc<mtl::Buffer>& chunks, const Rc<mtl::Buffer>& offsets, const StableRadixArgs& args) {
    const std::uint64_t c = blocks(args.block_count, 32);
    e.step(set_[SortKernel::StableRadixChunkTotals], {histograms, chunks}, args, c, 16);
    e.step(set_[SortKernel::StableRadixTotals], {chunks, totals}, args, 16, 16);
    e.step(set_[SortKernel::StableRadixOffsets], {histograms, totals, chunks, offsets}, args, c, 16);
  }

  // A whole radix sort: positions from the identity through every pass.
  std::vector<std::int64_t> radix_sort(const Rc<mtl::Buffer>& values, const std::vector<std::uint8_t>& validity,
                                       std::uint64_t n, std::uint32_t value_type, bool descending, bool nullable,
                                       bool nulls_first) {
    std::vector<std::int64_t> identity(n);
    std::iota(identity.begin(), identity.end(), 0);
    auto positions = buffer(identity), valid = buffer(validity);
    const std::uint64_t b = blocks(n, 1024);
    auto histograms = zeros(b * 256 * 4), totals = zeros(256 * 8), chunks = zeros(blocks(b, 32) * 256 * 8),
         offsets = zeros(b * 256 * 8), position_digits = zeros(n);
    const std::uint32_t passes = value_type == 0 ? 1 : value_type == 1 ? 4 : 8;
    std::vector<std::uint32_t> digits;
    for (std::uint32_t d = 0; d < passes; ++d) digits.push_back(d);
    if (nullable) digits.push_back(8);
    for (std::uint32_t d : digits) {
      StableRadixArgs args{n, b, d, descending, nullable, nulls_first, value_type, 0};
      auto next = zeros(n * 8);
      Encoding e = encoding();
      // One thread a tile or a digit, in groups of 16 as the host runs them.
      e.step(set_[SortKernel::StableRadixHistogram], {values, valid, positions, histograms, position_digits}, args,
             blocks(b, 16), 16);
      radix_offsets(e, histograms, totals, chunks, offsets, args);
      e.step(set_[SortKernel::StableRadixScatter], {position_digits, positions, offsets, next}, args, blocks(b, 16),
             16);
      e.finish();
      positions = next;
    }
    return read<std::int64_t>(positions, n);
  }

  tensor::MetalDevice device_ = tensor::MetalDevice::over(mtl::Device::create({}));
  MetalSortPipelines set_;
  std::mt19937_64 rng_{20261219};
};

std::vector<std::int64_t> cpu_bounded_scan(const std::vector<std::int64_t>& v, std::int64_t cap) {
  std::vector<std::int64_t> out;
  std::int64_t running = 0;
  for (std::int64_t x : v) {
    const std::int64_t y = std::min(x, cap);
    running = (running >= cap || y >= cap || (y > 0 && running > cap - y)) ? cap : std::min(running + y, cap);
    out.push_back(running);
  }
  return out;
}

TEST_F(Primitives, BoundedScanMatchesTheClampedPrefixSum) {
  EXPECT_EQ(bounded_scan({4, 4, 4, 4}, 10), (std::vector<std::int64_t>{4, 8, 10, 10}));
  for (std::int64_t cap : {std::int64_t{1} << 40, std::int64_t{300'000}, std::int64_t{7}, INT64_MAX}) {
    std::vector<std::int64_t> values(3000);
    for (auto& v : values) v = static_cast<std::int64_t>(rng_() % 1000);
    if (cap == INT64_MAX) values[5] = INT64_MAX - 3;  // saturates instead of overflowing
    EXPECT_EQ(bounded_scan(values, cap), cpu_bounded_scan(values, cap)) << cap;
  }
}

TEST_F(Primitives, IntegerBoundsMatchTheStandardSearches) {
  std::vector<std::int64_t> sorted(2000);
  for (auto& v : sorted) v = static_cast<std::int64_t>(rng_() % 500) - 250;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::int64_t> needles(700), ranges(1400);
  for (auto& v : needles) v = static_cast<std::int64_t>(rng_() % 600) - 300;
  for (auto& v : ranges) v = static_cast<std::int64_t>(rng_() % 2400) - 200;  // some past either end
  const std::uint64_t n = needles.size();
  for (std::uint32_t upper : {0u, 1u}) {
    IntegerBoundArgs args{sorted.size(), n, upper};
    auto s = buffer(sorted), nd = buffer(needles), rg = buffer(ranges), out = zeros(n * 8), out2 = zeros(n * 8);
    Encoding e = encoding();
    e.step(set_[SortKernel::IntegerBound], {s, nd, out}, args, blocks(n, 256));
    e.step(set_[SortKernel::IntegerBoundRanges], {s, nd, rg, out2}, args, blocks(n, 256));
    e.finish();
    const auto got = read<std::int64_t>(out, n), got2 = read<std::int64_t>(out2, n);
    const auto size = static_cast<std::int64_t>(sorted.size());
    for (std::uint64_t i = 0; i < n; ++i) {
      auto search = [&](std::int64_t lo, std::int64_t hi) {
        auto first = sorted.begin() + lo, last = sorted.begin() + hi;
        return (upper ? std::upper_bound(first, last, needles[i]) : std::lower_bound(first, last, needles[i])) -
               sorted.begin();
      };
      ASSERT_EQ(got[i], search(0, size)) << i;
      const std::int64_t start = std::clamp<std::int64_t>(ranges[i], 0, size);
      const std::int64_t end = std::clamp<std::int64_t>(ranges[n + i], start, size);
      ASSERT_EQ(got2[i], search(start, end)) << i;
    }
  }
}

TEST_F(Primitives, GroupSummaryMatchesAPlainLoop) {
  const std::uint64_t rows = 5000;
  std::vector<std::int64_t> values(rows);
  std::vector<std::uint8_t> validity(rows);
  for (auto& v : values) v = static_cast<std::int64_t>(rng_());  // full range: sums wrap
  for (auto& v : validity) v = rng_() % 4 != 0;
  std::vector<std::uint32_t> starts = {0, 0, 3, 3, 700, 701, 1300, 4999};  // empty groups included
  for (std::uint64_t r = 1500; r < 1600; ++r) validity[r] = 0;
  starts.insert(starts.begin() + 7, 1500);  // all null: count 0, zeros
  starts.insert(starts.begin() + 8, 1600);
  const std::uint64_t g = starts.size();
  IntegerGroupSummaryArgs args{rows, g};
  auto out = zeros(4 * g * 8);
  Encoding e = encoding();
  e.step(set_[SortKernel::IntegerGroupSummary], {buffer(values), buffer(validity), buffer(starts), out}, args, g);
  e.finish();
  const auto got = read<std::int64_t>(out, 4 * g);
  for (std::uint64_t k = 0; k < g; ++k) {
    const std::uint64_t first = starts[k], last = k + 1 < g ? starts[k + 1] : rows;
    std::int64_t count = 0, lo = INT64_MAX, hi = INT64_MIN;
    std::uint64_t sum = 0;
    for (std::uint64_t r = first; r < last; ++r) {
      if (!validity[r]) continue;
      ++count;
      sum += static_cast<std::uint64_t>(values[r]);
      lo = std::min(lo, values[r]);
      hi = std::max(hi, values[r]);
    }
    EXPECT_EQ(got[k], count) << k;
    EXPECT_EQ(got[g + k], static_cast<std::int64_t>(sum)) << k;
    EXPECT_EQ(got[2 * g + k], count ? lo : 0) << k;
    EXPECT_EQ(got[3 * g + k], count ? hi : 0) << k;
  }
}

// A thread a tile: one tile, several with a partial last one, a row a tile.
TEST_F(Primitives, SelectionCompactsTheMaskInOrder) {
  for (std::uint64_t tile : {4096, 256, 7, 1})
    for (int density : {0, 1, 50, 100}) {
      SCOPED_TRACE(::testing::Message() << "tile " << tile << ", density " << density);
      const std::uint64_t n = 2345;
      std::vector<std::uint8_t> mask(n);
      for (auto& m : mask)
        m = static_cast<std::uint8_t>(static_cast<int>(rng_() % 100) < density ? 1 + rng_() % 200 : 0);
      StableSelectionArgs args{n, blocks(n, tile), tile};
      auto m = buffer(mask), block_offsets = zeros(args.block_count * 4);
      auto out = buffer(std::vector<std::uint32_t>(n + 1, 0xFFFFFFFFu));
      Encoding e = encoding();
      e.step(set_[SortKernel::StableSelectionLocalScan], {m, block_offsets}, args, blocks(args.block_count, 8), 8);
      e.step(set_[SortKernel::StableSelectionBlockOffsets], {block_offsets, out}, args, 1, 1);
      e.step(set_[SortKernel::StableSelectionScatter], {m, block_offsets, out}, args, blocks(args.block_count, 8), 8);
      e.finish();
      const auto got = read<std::uint32_t>(out, n + 1);
      std::vector<std::uint32_t> want;
      for (std::uint32_t r = 0; r < n; ++r) {
        if (mask[r]) want.push_back(r);
      }
      ASSERT_EQ(got[n], want.size());
      EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
      for (std::size_t i = want.size(); i < n; ++i) ASSERT_EQ(got[i], 0xFFFFFFFFu);  // not written
    }
}

TEST_F(Primitives, RadixPassesSortStablyByEveryKeyKind) {
  const std::uint64_t n = 17729;  // tiles over two groups of threads, the last tile partial
  std::vector<std::int64_t> wide(n);
  std::vector<std::uint32_t> mid(n);
  std::vector<std::uint8_t> narrow(n), validity(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    wide[i] = static_cast<std::int64_t>(rng_() % 64) - 32 + (rng_() % 8 == 0 ? INT64_MIN / 2 : 0);
    mid[i] = static_cast<std::uint32_t>(rng_() % 300) * 0x01010101u;
    narrow[i] = static_cast<std::uint8_t>(rng_() % 7);
    validity[i] = rng_() % 5 != 0;
  }
  for (std::uint32_t type : {0u, 1u, 2u}) {
    for (bool descending : {false, true}) {
      for (bool nulls_first : {false, true}) {
        const bool nullable = type == 2;
        Rc<mtl::Buffer> values = type == 0 ? buffer(narrow) : type == 1 ? buffer(mid) : buffer(wide);
        const auto got = radix_sort(values, validity, n, type, descending, nullable, nulls_first && nullable);
        auto key = [&](std::int64_t r) -> std::int64_t { return type == 0 ? narrow[r] : type == 1 ? mid[r] : wide[r]; };
        std::vector<std::int64_t> want(n);
        std::iota(want.begin(), want.end(), 0);
        std::stable_sort(want.begin(), want.end(), [&](std::int64_t a, std::int64_t b) {
          if (nullable && validity[a] != validity[b]) return nulls_first ? !validity[a] : validity[a] != 0;
          if (nullable && !validity[a]) return false;
          return descending ? key(a) > key(b) : key(a) < key(b);
        });
        ASSERT_EQ(got, want) << type << descending << nulls_first;
      }
    }
  }
  // The example: 3, null, -1, 3 descending with nulls last gives 0, 3, 2, 1.
  const std::vector<std::int64_t> small = {3, 0, -1, 3};
  EXPECT_EQ(radix_sort(buffer(small), {1, 0, 1, 1}, 4, 2, true, true, false), (std::vector<std::int64_t>{0, 3, 2, 1}));
}

// Sorts of 70,001 rows: 69 tiles, three chunks of the offsets' prefix (the
// last of five tiles, its last tile partial). Digits held by one tile only
// (the first, one in the middle chunk, the last), a digit of one row, the
// rest of one digit; an i64 key whose every byte but one is shared, that one
// varying in a single tile; both directions, nulls either side.
TEST_F(Primitives, RadixPassesOverManyChunksPlaceEveryTilesRows) {
  const std::uint64_t n = 70'001;
  std::vector<std::uint8_t> narrow(n, 7), validity(n);
  std::vector<std::int64_t> wide(n, 0x1122334455667788);
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i < 1024 && i % 3 == 0) narrow[i] = 1;
    if (i >= 40 * 1024 && i < 41 * 1024 && i % 5 != 0) narrow[i] = 200;
    if (i >= 68 * 1024) narrow[i] = static_cast<std::uint8_t>(250 + i % 3);
    if (i >= 33 * 1024 && i < 34 * 1024) wide[i] ^= static_cast<std::int64_t>(rng_() % 256) << 24;
    validity[i] = rng_() % 9 != 0;
  }
  narrow[50'000] = 0;
  narrow[n - 1] = 255;
  for (std::uint32_t type : {0u, 2u}) {
    for (bool descending : {false, true}) {
      for (bool nulls_first : {false, true}) {
        const bool nullable = type == 2;
        const auto got = radix_sort(type == 0 ? buffer(narrow) : buffer(wide), validity, n, type, descending, nullable,
                                    nulls_first && nullable);
        auto key = [&](std::int64_t r) -> std::int64_t { return type == 0 ? narrow[r] : wide[r]; };
        std::vector<std::int64_t> want(n);
        std::iota(want.begin(), want.end(), 0);
        std::stable_sort(want.begin(), want.end(), [&](std::int64_t a, std::int64_t b) {
          if (nullable && validity[a] != validity[b]) return nulls_first ? !validity[a] : validity[a] != 0;
          if (nullable && !validity[a]) return false;
          return descending ? key(a) > key(b) : key(a) < key(b);
        });
        ASSERT_EQ(got, want) << type << descending << nulls_first;
      }
    }
  }
}

TEST_F(Primitives, EncodedRadixPassesSortByteStrings) {
  const std::uint32_t width = 3;
  const std::uint64_t n = 17700;  // tiles over two groups of threads
  std::vector<std::vector<std::uint8_t>> keys(n);
  std::vector<std::uint32_t> offsets = {0};
  std::vector<std::uint8_t> digits, validity(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    keys[i].resize(rng_() % (width + 1));
    for (auto& b : keys[i]) b = static_cast<std::uint8_t>(0x60 + rng_() % 4);
    digits.insert(digits.end(), keys[i].begin(), keys[i].end());
    offsets.push_back(static_cast<std::uint32_t>(digits.size()));
    validity[i] = rng_() % 6 != 0;
  }
  for (bool descending : {false, true}) {
    std::vector<std::int64_t> identity(n);
    std::iota(identity.begin(), identity.end(), 0);
    auto positions = buffer(identity), off = buffer(offsets), dig = buffer(digits), valid = buffer(validity);
    const std::uint64_t b = blocks(n, 1024);
    auto histograms = zeros(b * 256 * 4), totals = zeros(256 * 8), chunks = zeros(blocks(b, 32) * 256 * 8),
         radix = zeros(b * 256 * 8), position_digits = zeros(n);
    for (std::uint32_t d = 0; d <= width; ++d) {
      StableRadixArgs args{n, b, d, descending, 1, 0, width, 0};
      auto next = zeros(n * 8);
      Encoding e = encoding();
      e.step(set_[SortKernel::StableEncodedRadixHistogram], {off, dig, valid, positions, histograms, position_digits},
             args, blocks(b, 16), 16);
      radix_offsets(e, histograms, totals, chunks, radix, args);
      e.step(set_[SortKernel::StableRadixScatter], {position_digits, positions, radix, next}, args, blocks(b, 16), 16);
      e.finish();
      positions = next;
    }
    std::vector<std::int64_t> want(identity);
    auto padded = [&](std::int64_t r) {
      std::vector<std::uint8_t> k = keys[r];
      k.resize(width, 0);
      if (descending) {
        for (auto& c : k) c = static_cast<std::uint8_t>(255 - c);
      }
      return k;
    };
    std::stable_sort(want.begin(), want.end(), [&](std::int64_t a, std::int64_t c) {
      if (validity[a] != validity[c]) return validity[a] != 0;  // nulls last
      if (!validity[a]) return false;
      return padded(a) < padded(c);
    });
    EXPECT_EQ(read<std::int64_t>(positions, n), want) << descending;
  }
}

TEST_F(Primitives, TopKRoundsKeepTheFirstRowsOfTheStableOrder) {
  const std::uint64_t n = 3500;
  std::vector<std::int64_t> values(n);
  std::vector<std::uint8_t> validity(n);
  for (auto& v : values) v = static_cast<std::int64_t>(rng_() % 40) - 20;
  for (auto& v : validity) v = rng_() % 4 != 0;
  for (std::uint32_t limit : {1u, 7u, 256u}) {
    for (bool descending : {false, true}) {
      for (bool nulls_first : {false, true}) {
        std::vector<std::int64_t> candidates(n);
        std::iota(candidates.begin(), candidates.end(), 0);
        auto vals = buffer(values), valid = buffer(validity);
        while (candidates.size() > limit || candidates.size() == n) {
          const std::uint64_t c = candidates.size();
          const std::uint64_t b = blocks(c, 1024);
          StableTopKArgs args{n, c, limit, descending, nulls_first, 0, 0, 1024, 1024, 0, 0};
          auto out = zeros(b * limit * 8);
          Encoding e = encoding();
          e.step(set_[SortKernel::StableI64TopK], {vals, valid, buffer(candidates), out}, args, b);
          e.finish();
          std::vector<std::int64_t> next;
          for (std::uint64_t t = 0; t < b; ++t) {
            const std::uint64_t keep = std::min<std::uint64_t>(std::min<std::uint64_t>(1024, c - t * 1024), limit);
            const auto tile = read<std::int64_t>(out, b * limit);
            next.insert(next.end(), tile.begin() + static_cast<std::ptrdiff_t>(t * limit),
                        tile.begin() + static_cast<std::ptrdiff_t>(t * limit + keep));
          }
          candidates = std::move(next);
          if (b == 1) break;
        }
        std::vector<std::int64_t> want(n);
        std::iota(want.begin(), want.end(), 0);
        std::stable_sort(want.begin(), want.end(), [&](std::int64_t a, std::int64_t b) {
          if (validity[a] != validity[b]) return nulls_first ? !validity[a] : validity[a] != 0;
          if (!validity[a]) return false;
          return descending ? values[a] > values[b] : values[a] < values[b];
        });
        want.resize(limit);
        ASSERT_EQ(candidates, want) << limit << descending << nulls_first;
      }
    }
  }
}

TEST_F(Primitives, FloatTopKOrdersSignedScores) {
  std::vector<float> scores = {0.5f, -0.0f, 0.0f, -3.0f, 2.0f, -0.0f, 7.5f, 0.5f};
  for (int i = 0; i < 900; ++i) scores.push_back(static_cast<float>(static_cast<int>(rng_() % 200) - 100) / 8.0f);
  const std::uint64_t n = scores.size();
  for (bool descending : {false, true}) {
    const std::uint32_t limit = 20;
    StableF32TopKArgs args{n, limit, descending};
    auto out = zeros(limit * 4);
    Encoding e = encoding();
    e.step(set_[SortKernel::StableF32TopK], {buffer(scores), out}, args, 1);
    e.finish();
    auto ordered = [](float f) {
      std::uint32_t b;
      std::memcpy(&b, &f, 4);
      return (b & 0x80000000u) ? ~b : (b ^ 0x80000000u);
    };
    std::vector<std::uint32_t> want(n);
    std::iota(want.begin(), want.end(), 0u);
    std::stable_sort(want.begin(), want.end(), [&](std::uint32_t a, std::uint32_t b) {
      return descending ? ordered(scores[a]) > ordered(scores[b]) : ordered(scores[a]) < ordered(scores[b]);
    });
    want.resize(limit);
    EXPECT_EQ(read<std::uint32_t>(out, limit), want);
  }
  // Past the scores: all ones.
  StableF32TopKArgs args{2, 3, 0};
  auto out = zeros(12);
  Encoding e = encoding();
  e.step(set_[SortKernel::StableF32TopK], {buffer(std::vector<float>{0.0f, -0.0f}), out}, args, 1);
  e.finish();
  EXPECT_EQ(read<std::uint32_t>(out, 3), (std::vector<std::uint32_t>{1, 0, 0xFFFFFFFFu}));
}

}  // namespace
}  // namespace qv::gpu::shaders

#include "types/cbor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <limits>
#include <random>
#include <thread>

#include "types/bounded_encoding.h"

#include "support/hex.h"
#include "support/result_check.h"

namespace qv::types::cbor {
namespace {

using Bytes = std::vector<std::uint8_t>;

using qv::test_support::hex;

template <typename F>
Bytes encode(F&& f) {
  Bytes out;
  Encoder enc(out);
  auto r = f(enc);
  EXPECT_TRUE(r.has_value());
  return out;
}

double from_bits(std::uint64_t b) {
  double d;
  std::memcpy(&d, &b, 8);
  return d;
}
std::uint64_t bits_of(double d) {
  std::uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}

// ---------------------------------------------------------------------------
// Writer layouts

TEST(CborWriter, IntegerHeadsAreShortestAtEveryBoundary) {
  struct Case {
    std::int64_t v;
    const char* hex;
  };
  const Case cases[] = {
      {0, "00"},
      {23, "17"},
      {24, "1818"},
      {255, "18ff"},
      {256, "190100"},
      {65535, "19ffff"},
      {65536, "1a00010000"},
      {4294967295LL, "1affffffff"},
      {4294967296LL, "1b0000000100000000"},
      {INT64_MAX, "1b7fffffffffffffff"},
      {-1, "20"},
      {-24, "37"},
      {-25, "3818"},
      {-256, "38ff"},
      {-257, "390100"},
      {INT64_MIN, "3b7fffffffffffffff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode([&](Encoder& e) { return e.write_int(c.v); }), hex(c.hex)) << c.v;
    const Bytes d_bytes = hex(c.hex);
    Decoder d(d_bytes);
    auto got = d.read_i64();
    ASSERT_TRUE(got.has_value()) << c.v;
    EXPECT_EQ(*got, c.v);
  }
  EXPECT_EQ(encode([](Encoder& e) { return e.write_uint(UINT64_MAX); }), hex("1bffffffffffffffff"));
}

TEST(CborWriter, FloatsTakeTheNarrowestExactWidth) {
  struct Case {
    std::uint64_t bits;
    const char* hex;
  };
  const Case cases[] = {
      {bits_of(0.0), "f90000"},
      {bits_of(-0.0), "f98000"},
      {bits_of(1.0), "f93c00"},
      {bits_of(1.5), "f93e00"},
      {bits_of(65504.0), "f97bff"},               // largest half
      {bits_of(65520.0), "fa477ff000"},           // just above: single
      {bits_of(std::ldexp(1.0, -24)), "f90001"},  // smallest half subnormal
      {bits_of(std::ldexp(3.0, -24)), "f90003"},
      {bits_of(std::ldexp(1.0, -14)), "f90400"},      // smallest half normal
      {bits_of(std::ldexp(1.0, -25)), "fa33000000"},  // below the half range
      {bits_of(1e-7), "fb3e7ad7f29abcaf48"},          // not exact in single
      {bits_of(static_cast<double>(1e-7f)), "fa33d6bf95"},
      {bits_of(std::ldexp(1.0, -149)), "fa00000001"},  // smallest single subnormal
      {bits_of(std::ldexp(1.0, -150)), "fb3690000000000000"},
      {bits_of(100000.0), "fa47c35000"},
      {bits_of(0.1), "fb3fb999999999999a"},
      {bits_of(std::numeric_limits<double>::infinity()), "f97c00"},
      {bits_of(-std::numeric_limits<double>::infinity()), "f9fc00"},
      {0x7ff8000000000000ull, "f97e00"},  // canonical quiet NaN
      {0xfff8000000000000ull, "f9fe00"},
      {0x7ff4000000000000ull, "f97d00"},              // signalling NaN payload fits a half
      {0x7ff0000020000000ull, "fa7f800001"},          // payload needs single
      {0x7ff0000000000001ull, "fb7ff0000000000001"},  // payload needs double
      {bits_of(std::numeric_limits<double>::max()), "fb7fefffffffffffff"},
      {bits_of(std::numeric_limits<double>::denorm_min()), "fb0000000000000001"},
      {bits_of(static_cast<double>(std::numeric_limits<float>::max())), "fa7f7fffff"},
  };
  for (const auto& c : cases) {
    double v = from_bits(c.bits);
    EXPECT_EQ(encode([&](Encoder& e) { return e.write_float(v); }), hex(c.hex)) << std::hex << c.bits;
    const Bytes d_bytes = hex(c.hex);
    Decoder d(d_bytes);
    auto got = d.read_f64();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(bits_of(*got), c.bits) << "read back " << c.hex;
  }
}

TEST(CborWriter, FloatRoundTripKeepsAllBitsForRandomPatterns) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    std::uint64_t b = rng();
    // Bias toward patterns that fit narrower widths.
    if (i % 3 == 1) b &= ~((std::uint64_t{1} << 42) - 1);
    if (i % 3 == 2) b &= ~((std::uint64_t{1} << 29) - 1);
    Bytes out = encode([&](Encoder& e) { return e.write_float(from_bits(b)); });
    Decoder d(out);
    auto got = d.read_f64();
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(bits_of(*got), b) << std::hex << b;
  }
}

TEST(CborWriter, TextBytesSimpleAndContainers) {
  EXPECT_EQ(encode([](Encoder& e) { return e.write_text(""); }), hex("60"));
  EXPECT_EQ(encode([](Encoder& e) { return e.write_text("abc"); }), hex("63616263"));
  const std::uint8_t uuid[16] = {0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f,
                                 0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8};
  EXPECT_EQ(encode([&](Encoder& e) { return e.write_bytes(uuid); }), hex("5067e5504410b1426f9247bb680e5fe0c8"));
  EXPECT_EQ(encode([](Encoder& e) { return e.write_bool(true); }), hex("f5"));
  EXPECT_EQ(encode([](Encoder& e) { return e.write_bool(false); }), hex("f4"));
  EXPECT_EQ(encode([](Encoder& e) { return e.write_null(); }), hex("f6"));
  EXPECT_EQ(encode([](Encoder& e) { return e.write_simple(32); }), hex("f820"));
  EXPECT_EQ(encode([](Encoder& e) { return e.write_array_head(0); }), hex("80"));
  EXPECT_EQ(encode([](Encoder& e) { return e.write_map_head(0); }), hex("a0"));
  const std::uint8_t bytes[] = {0x01, 0xff, 0x17, 0x18};
  EXPECT_EQ(encode([&](Encoder& e) { return e.write_byte_array(bytes); }), hex("84 01 18ff 17 1818"));
  // A 32-byte digest has the two-byte array head 98 20.
  std::uint8_t digest[32] = {};
  EXPECT_EQ(encode([&](Encoder& e) { return e.write_byte_array(digest); }).size(), 34u);
}

TEST(CborWriter, FieldValuesByType) {
  Bytes got = encode([](Encoder& e) -> Result<void> {
    QV_CHECK(e.write_map_head(7));
    QV_CHECK(e.write_field("a", true));
    QV_CHECK(e.write_field("b", std::int32_t{-3600}));
    QV_CHECK(e.write_field("c", std::uint32_t{500}));
    QV_CHECK(e.write_field("d", 1.5));
    QV_CHECK(e.write_field("e", std::string("UTC")));
    QV_CHECK(e.write_field("f", std::optional<std::uint64_t>()));
    const std::uint8_t b[] = {1, 255};
    return e.write_field("g", ByteArray{b});
  });
  EXPECT_EQ(got, hex("a7 6161 f5 6162 390e0f 6163 1901f4 6164 f93e00 6165 63555443 6166 f6 6167 82 01 18ff"));
}

TEST(CborWriter, U128KeysUseBignumFrom2Pow64) {
  EXPECT_EQ(encode([](Encoder& e) { return e.write_u128(UINT64_MAX); }), hex("1bffffffffffffffff"));
  EXPECT_EQ(encode([](Encoder& e) { return e.write_u128(u128{1} << 64); }), hex("c249010000000000000000"));
  EXPECT_EQ(encode([](Encoder& e) { return e.write_u128(~u128{0}); }), hex("c250ffffffffffffffffffffffffffffffff"));
  for (u128 k : {u128{5}, u128{1} << 64, (u128{1} << 100) + 77, ~u128{0}}) {
    Bytes b = encode([&](Encoder& e) { return e.write_u128(k); });
    Decoder d(b);
    auto got = d.read_u128();
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got == k);
    auto item = decode_item(b);
    ASSERT_TRUE(item.has_value());
    EXPECT_TRUE(*item_u128(*item) == k);
  }
  // A tag-2 key over one byte reads as that small key.
  const Bytes d_bytes = hex("c24105");
  Decoder d(d_bytes);
  EXPECT_EQ(*d.read_u64(), 5u);
}

// ---------------------------------------------------------------------------
// Sinks

TEST(BoundedEncoding, BoundIsInclusiveAndRefusalsAreWhole) {
  // "abc" as text takes 4 bytes: head 63, then the body as one write.
  for (std::uint64_t bound = 0; bound <= 5; ++bound) {
    BoundedEncoding enc(bound);
    auto r = enc.serialize_str("abc");
    if (bound >= 4) {
      EXPECT_TRUE(r.has_value());
      EXPECT_FALSE(enc.exceeded());
      EXPECT_EQ(enc.bytes(), hex("63616263"));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code(), ErrorCode::Io);
      EXPECT_EQ(r.error().message(), "bounded encoding limit exceeded");
      EXPECT_TRUE(enc.exceeded());
      // The head stays when only the body is refused; nothing is partial.
      EXPECT_EQ(enc.bytes(), bound >= 1 ? hex("63") : Bytes{});
    }
  }
}

TEST(BoundedEncoding, HeadIsTwoWritesAndTheFlagSticks) {
  BoundedEncoding enc(3);
  auto r = enc.push(Major::Unsigned, 1000);  // 19 03 e8: three bytes fit exactly
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(enc.push(Major::Unsigned, 0).has_value());
  EXPECT_TRUE(enc.exceeded());

  BoundedEncoding split(2);
  r = split.push(Major::Unsigned, 1000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(split.bytes(), hex("19"));  // the initial byte stays appended
  EXPECT_TRUE(split.exceeded());
  // A later write that would fit is still accepted by the sink; the flag stays.
  EXPECT_TRUE(split.push(Major::Unsigned, 1).has_value());
  EXPECT_TRUE(split.exceeded());

  BoundedEncoding f(2);
  EXPECT_FALSE(f.push_float(1.5).has_value());
  EXPECT_EQ(f.bytes(), hex("f9"));
}

TEST(BoundedEncoding, ByteArrayAtTheBound) {
  const std::uint8_t b[] = {1, 200, 3};  // 83 01 18c8 03: five bytes
  for (std::uint64_t bound : {5u, 4u, 3u}) {
    BoundedEncoding enc(bound);
    auto r = enc.serialize_field("", ByteArray{b});  // 60 then the array: six bytes
    EXPECT_EQ(r.has_value(), bound >= 6);
    BoundedEncoding plain(bound);
    auto r2 = plain.write_byte_array(b);
    EXPECT_EQ(r2.has_value(), bound >= 5);
    if (bound == 4) {
      EXPECT_EQ(plain.bytes(), hex("83 01 18c8"));
    }
    if (bound == 3) {
      EXPECT_EQ(plain.bytes(), hex("83 01 18"));  // the element head was split
    }
  }
}

// Random writes against a model of the bound: every write (an initial byte,
// the rest of a head, a string body, one array element or a whole array)
// lands whole or not at all, in order, across the sink's buffer growth.
TEST(BoundedEncoding, RandomWritesMatchTheModel) {
  std::mt19937_64 rng(21);
  for (int round = 0; round < 300; ++round) {
    const std::uint64_t bounds[] = {rng() % 40, 1000, 70000, 300000, std::uint64_t{1} << 40};
    const std::uint64_t bound = bounds[rng() % std::size(bounds)];
    BoundedEncoding enc(bound);
    Bytes model;
    bool exceeded = false;
    auto land = [&](const std::uint8_t* p, std::size_t n) {
      if (n > bound - model.size()) {
        exceeded = true;
        return;
      }
      model.insert(model.end(), p, p + n);
    };
    auto land_head = [&](const Bytes& head) {
      land(head.data(), 1);
      if (head.size() > 1) land(head.data() + 1, head.size() - 1);
    };
    auto head_of = [](auto&& write) {
      Bytes b;
      Encoder e(b);
      EXPECT_TRUE(write(e).has_value());
      return b;
    };
    for (int op = 0; op < 60; ++op) {
      switch (rng() % 4) {
        case 0: {
          const std::uint64_t v = rng() >> (rng() % 64);
          (void)enc.write_uint(v);
          land_head(head_of([&](Encoder& e) { return e.write_uint(v); }));
          break;
        }
        case 1: {
          const std::size_t n = rng() % 10 == 0 ? 70000 : rng() % 40;
          const std::string t(n, static_cast<char>('a' + rng() % 26));
          (void)enc.write_text(t);
          land_head(head_of([&](Encoder& e) { return e.write_head(Major::Text, n); }));
          if (n > 0) land(reinterpret_cast<const std::uint8_t*>(t.data()), n);
          break;
        }
        case 2: {
          Bytes arr(rng() % 10 == 0 ? 40000 : rng() % 30);
          for (auto& x : arr) x = static_cast<std::uint8_t>(rng());
          (void)enc.write_byte_array(arr);
          land_head(head_of([&](Encoder& e) { return e.write_array_head(arr.size()); }));
          for (std::uint8_t x : arr) land_head(head_of([&](Encoder& e) { return e.write_uint(x); }));
          break;
        }
        default: {
          const double v = rng() % 2 ? 1.5 : static_cast<double>(rng()) / 3;
          (void)enc.write_float(v);
          land_head(head_of([&](Encoder& e) { return e.write_float(v); }));
          break;
        }
      }
    }
    ASSERT_EQ(enc.exceeded(), exceeded) << round;
    ASSERT_EQ(enc.size(), model.size()) << round;
    ASSERT_EQ(enc.bytes(), model) << round;
    ASSERT_EQ(std::move(enc).take(), model) << round;
  }
}

// Sinks of one thread share a reusable buffer while only one is alive; sinks
// alive at once, one after another, and large values must each keep exactly
// their own bytes.
TEST(BoundedEncoding, SinksOfOneThreadKeepTheirOwnBytes) {
  std::vector<std::uint8_t> big(3u << 20, 7);
  {
    BoundedEncoding outer(16u << 20);
    ASSERT_TRUE(outer.write_raw(big).has_value());
    {
      BoundedEncoding inner(16);
      ASSERT_TRUE(inner.serialize_str("abc").has_value());
      EXPECT_EQ(std::move(inner).take(), hex("63616263"));
    }
    ASSERT_TRUE(outer.push(Major::Unsigned, 1).has_value());
    std::vector<std::uint8_t> taken = std::move(outer).take();
    ASSERT_EQ(taken.size(), big.size() + 1);
    EXPECT_TRUE(std::equal(big.begin(), big.end(), taken.begin()));
    EXPECT_EQ(taken.back(), 1);
    EXPECT_TRUE(outer.bytes().empty());
  }
  for (int round = 0; round < 2; ++round) {
    BoundedEncoding next(16);
    EXPECT_TRUE(next.bytes().empty());  // nothing left from an earlier sink
    ASSERT_TRUE(next.push(Major::Unsigned, 2).has_value());
    EXPECT_EQ(std::move(next).take(), hex("02"));
  }
  // A sink on another thread starts empty too.
  std::thread([] {
    BoundedEncoding other(16);
    EXPECT_TRUE(other.bytes().empty());
  }).join();
}

TEST(BoundedEncoding, LargeValuesLandInRecycledBuffers) {
  using qv::types::payload_buffer;
  using qv::types::recycle_payload;
  using qv::types::recycled_payloads;
  qv::types::drop_recycled_payloads();
  auto pattern = [](std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return v;
  };
  // Small buffers, and buffers past the pool's byte cap, are left to the
  // allocator; the vector handed in is left empty either way.
  std::vector<std::uint8_t> small(100);
  recycle_payload(std::move(small));
  EXPECT_TRUE(small.empty());
  std::vector<std::uint8_t> huge;
  huge.reserve(std::size_t{65} << 20);
  recycle_payload(std::move(huge));
  EXPECT_EQ(recycled_payloads().buffers, 0u);

  // A recycled buffer takes the next large value that fits, holding exactly
  // that value's bytes (none of the buffer's old contents).
  std::vector<std::uint8_t> old(1u << 20, 0xEE);
  const std::uint8_t* at = old.data();
  recycle_payload(std::move(old));
  EXPECT_EQ(recycled_payloads().buffers, 1u);
  EXPECT_EQ(recycled_payloads().bytes, std::size_t{1} << 20);
  const std::vector<std::uint8_t> value = pattern(700'000, 3);
  BoundedEncoding enc(16u << 20);
  ASSERT_TRUE(enc.write_raw(value).has_value());
  std::vector<std::uint8_t> taken = std::move(enc).take();
  EXPECT_EQ(taken.data(), at);
  EXPECT_EQ(taken, value);
  EXPECT_EQ(recycled_payloads().buffers, 0u);

  // A buffer over four times a value's size is not pinned by it, and one
  // too small is not used.
  recycle_payload(std::move(taken));
  EXPECT_NE(payload_buffer(100'000).data(), at);
  EXPECT_NE(payload_buffer(2u << 20).data(), at);
  EXPECT_EQ(recycled_payloads().buffers, 1u);

  // A few buffers at most: when full, the smallest gives way to a larger one.
  qv::types::drop_recycled_payloads();
  std::vector<const std::uint8_t*> largest;
  for (std::size_t k = 1; k <= 6; ++k) {
    std::vector<std::uint8_t> b = payload_buffer(k * (256u << 10));
    largest.push_back(b.data());
    recycle_payload(std::move(b));
  }
  EXPECT_EQ(recycled_payloads().buffers, 4u);
  EXPECT_EQ(payload_buffer(6 * (256u << 10)).data(), largest.back());

  // Buffers come back from any thread.
  std::vector<std::uint8_t> across = payload_buffer(3u << 20);
  const std::uint8_t* across_at = across.data();
  std::thread([b = std::move(across)]() mutable { recycle_payload(std::move(b)); }).join();
  EXPECT_EQ(payload_buffer(3u << 20).data(), across_at);

  qv::types::drop_recycled_payloads();
  EXPECT_EQ(recycled_payloads().buffers, 0u);
  EXPECT_EQ(recycled_payloads().bytes, 0u);
}

// Large values keep the memory they were written into and small ones are
// copied out; either way each holds exactly its own bytes, whatever the
// values before it on the thread left behind, and a small value never pins
// the memory a large one needed.
TEST(BoundedEncoding, ValuesOfMixedSizesKeepOnlyTheirOwnBytes) {
  qv::types::drop_recycled_payloads();
  const struct {
    std::size_t size;
    bool recycle;  // handed back, as the log does once it has copied it
  } values[] = {{3u << 20, false}, {700'000, true}, {10, false},     {2u << 20, true},
                {200'000, false},  {65'536, true},  {65'535, false}, {5u << 20, true}};
  std::uint8_t seed = 1;
  for (const auto& v : values) {
    std::vector<std::uint8_t> value(v.size);
    for (std::size_t i = 0; i < v.size; ++i) value[i] = static_cast<std::uint8_t>(i * 13 + seed);
    BoundedEncoding enc(16u << 20);
    // Many writes, so that the buffer grows under the writes several times.
    for (std::size_t at = 0; at < v.size; at += 1000) {
      const std::size_t n = std::min<std::size_t>(1000, v.size - at);
      ASSERT_TRUE(enc.write_raw(std::span(value).subspan(at, n)).has_value()) << v.size;
    }
    std::vector<std::uint8_t> taken = std::move(enc).take();
    EXPECT_EQ(taken, value) << v.size;
    EXPECT_LE(taken.capacity(), std::max<std::size_t>(4 * v.size + 3, qv::types::kRecycledPayloadMin)) << v.size;
    if (v.recycle) qv::types::recycle_payload(std::move(taken));
    ++seed;
  }
  // A value the size of the last one handed back lands in its memory.
  const std::vector<std::uint8_t> last(5u << 20, 9);
  qv::types::drop_recycled_payloads();
  std::vector<std::uint8_t> held = qv::types::payload_buffer(5u << 20);
  const std::uint8_t* at = held.data();
  qv::types::recycle_payload(std::move(held));
  BoundedEncoding enc(16u << 20);
  ASSERT_TRUE(enc.write_raw(last).has_value());
  std::vector<std::uint8_t> taken = std::move(enc).take();
  EXPECT_EQ(taken.data(), at);
  EXPECT_EQ(taken, last);
  qv::types::drop_recycled_payloads();
}

struct Pair {
  std::uint64_t a;
  std::string b;
  Result<void> encode(Encoder& e) const {
    QV_CHECK(e.write_map_head(2));
    QV_CHECK(e.write_field("a", a));
    return e.write_field("b", b);
  }
};

TEST(BoundedEncoding, EncodeDatabaseValueBounded) {
  Pair p{7, "hello"};
  Bytes full;
  {
    Encoder e(full);
    ASSERT_TRUE(p.encode(e).has_value());
  }
  auto ok = encode_database_value_bounded(p, "mutation", full.size());
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, full);

  for (std::uint64_t limit : {std::uint64_t{0}, static_cast<std::uint64_t>(full.size() - 1)}) {
    auto over = encode_database_value_bounded(p, "mutation", limit);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().code(), ErrorCode::WriteAdmissionFull);
    EXPECT_EQ(over.error().message(), "encoded mutation exceeds write-admission bytes");
    EXPECT_TRUE(over.error().retryable());
    EXPECT_EQ(over.error().retry_after_ms(), std::optional<std::uint64_t>(25));
  }

  // A writer that swallows the refusal still ends in the admission error.
  auto swallowed = encode_database_value_bounded(
      [](Encoder& e) -> Result<void> {
        (void)e.write_text("far too long for the bound");
        return {};
      },
      "mutation", 4);
  ASSERT_FALSE(swallowed.has_value());
  EXPECT_EQ(swallowed.error().code(), ErrorCode::WriteAdmissionFull);

  auto other = encode_database_value_bounded(
      [](Encoder&) -> Result<void> { return fail(ErrorCode::CorruptStorage, "document root kind is invalid"); },
      "mutation", 100);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().code(), ErrorCode::InvalidData);
  EXPECT_EQ(other.error().message(), "mutation encoding failed: document root kind is invalid");
  EXPECT_FALSE(other.error().retryable());
}

TEST(BoundedEncoding, OptionalRepliesRoundTrip) {
  auto none = encode_database_value(std::optional<Pair>(), "apply response");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, hex("f6"));
  auto read_pair = [](Decoder& d) -> DecodeResult<Pair> {
    static constexpr std::string_view kNames[] = {"a", "b"};
    Pair p{};
    auto seen = QV_TRY(read_fields(d, kNames, [&](std::size_t f) -> DecodeResult<void> {
      if (f == 0) {
        p.a = QV_TRY(d.read_u64());
      } else {
        p.b = std::string(QV_TRY(d.read_text()));
      }
      return {};
    }));
    QV_CHECK(require_fields(seen, kNames, 0b11));
    return p;
  };
  for (const char* h : {"f6", "f7"}) {
    auto r = decode_database_value<Pair>(hex(h), read_pair);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
  }
  auto some = encode_database_value(std::optional<Pair>(Pair{3, "x"}), "apply response");
  ASSERT_TRUE(some.has_value());
  auto back = decode_database_value<Pair>(*some, read_pair);
  ASSERT_TRUE(back.has_value());
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ((*back)->a, 3u);
  EXPECT_EQ((*back)->b, "x");

  auto bad = decode_database_value<Pair>(hex("a1 6161 03"), read_pair);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), ErrorCode::CorruptStorage);
  EXPECT_EQ(bad.error().message(), "database apply response is invalid: missing field `b`");
}

TEST(StreamEncoder, BuffersAndReportsFailedWrites) {
  Bytes sink;
  int calls = 0;
  StreamEncoder enc([&](std::span<const std::uint8_t> b) -> Result<void> {
    ++calls;
    sink.insert(sink.end(), b.begin(), b.end());
    return {};
  });
  Bytes expect;
  Encoder ref(expect);
  std::string big(100000, 'x');
  for (int i = 0; i < 20000; ++i) {
    ASSERT_TRUE(enc.write_uint(static_cast<std::uint64_t>(i) * 977).has_value());
    ASSERT_TRUE(ref.write_uint(static_cast<std::uint64_t>(i) * 977).has_value());
  }
  ASSERT_TRUE(enc.write_text(big).has_value());
  ASSERT_TRUE(ref.write_text(big).has_value());
  ASSERT_TRUE(enc.flush().has_value());
  EXPECT_EQ(sink, expect);
  EXPECT_EQ(enc.bytes_written(), expect.size());
  EXPECT_LT(calls, 10);

  // A descriptor that refuses writes: the error is the system's.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  std::signal(SIGPIPE, SIG_IGN);
  StreamEncoder broken(fds[1]);
  ASSERT_TRUE(broken.write_uint(1).has_value());
  auto r = broken.flush();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::from_errno(EPIPE));
  ::close(fds[1]);
}

// ---------------------------------------------------------------------------
// Stream reader

TEST(CborReader, IntegerRulesAndMessages) {
  struct Case {
    const char* hex;
    const char* type;   // u64, u32, u16, u8, i64, i32
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"20", "u64", "unexpected negative integer"},
      {"1b0000000100000000", "u32", "invalid value: integer `4294967296`, expected u32"},
      {"1affffffff", "u32", nullptr},
      {"190100", "u8", "invalid value: integer `256`, expected u8"},
      {"1a00010000", "u16", "invalid value: integer `65536`, expected u16"},
      {"c249010000000000000000", "u64", "integer too large"},
      {"c2510100000000000000000000000000000000", "u64", "bigint too large"},
      {"c25100000000000000000000000000000000ff", "u64", nullptr},  // leading zeros are skipped
      {"1b8000000000000000", "i64", "integer too large"},
      {"3b8000000000000000", "i64", "integer too large"},
      {"1a80000000", "i32", "invalid value: integer `2147483648`, expected i32"},
      {"3a80000000", "i32", "invalid value: integer `-2147483649`, expected i32"},
      {"c3480000000000000000", "i64", nullptr},  // tag 3 over zero is -1
      {"63616263", "u64", "invalid type: string, expected integer"},
      {"f93e00", "i64", "invalid type: floating point `1.5`, expected integer"},
      {"f6", "u32", "invalid type: null, expected integer"},
      {"d90100 05", "u64", nullptr},  // other tags are skipped
  };
  for (const auto& c : cases) {
    const Bytes d_bytes = hex(c.hex);
    Decoder d(d_bytes);
    std::string t = c.type;
    std::optional<DecodeError> err;
    if (t == "u64") {
      auto r = d.read_u64();
      if (!r) err = r.error();
    } else if (t == "u32") {
      auto r = d.read_u32();
      if (!r) err = r.error();
    } else if (t == "u16") {
      auto r = d.read_u16();
      if (!r) err = r.error();
    } else if (t == "u8") {
      auto r = d.read_u8();
      if (!r) err = r.error();
    } else if (t == "i64") {
      auto r = d.read_i64();
      if (!r) err = r.error();
    } else {
      auto r = d.read_i32();
      if (!r) err = r.error();
    }
    if (c.error) {
      ASSERT_TRUE(err.has_value()) << c.hex;
      EXPECT_EQ(err->message(), c.error) << c.hex;
      EXPECT_EQ(err->kind(), DecodeError::Kind::Semantic);
    } else {
      EXPECT_FALSE(err.has_value()) << c.hex << ": " << err->message();
    }
  }
}

TEST(CborReader, ScalarKindsAndMessages) {
  {
    const Bytes d_bytes = hex("f5 c0 f4 f6 f7 f97e00 6161 4161 4162");
    Decoder d(d_bytes);
    EXPECT_EQ(*d.read_bool(), true);
    EXPECT_EQ(*d.read_bool(), false);  // a tag in front is skipped
    EXPECT_TRUE(d.read_null().has_value());
    EXPECT_TRUE(d.read_null().has_value());
    EXPECT_TRUE(std::isnan(*d.read_f64()));
    EXPECT_EQ(*d.read_str_or_bytes(), "a");
    EXPECT_EQ(*d.read_str_or_bytes(), "a");
    EXPECT_EQ(*d.read_bytes(), "b");
    EXPECT_TRUE(d.expect_end().has_value());
  }
  struct Case {
    const char* hex;
    int reader;  // 0 bool, 1 f64, 2 null, 3 text, 4 bytes, 5 array, 6 map, 7 str-or-bytes
    const char* error;
  };
  const Case cases[] = {
      {"01", 0, "expected bool"},
      {"05", 1, "invalid type: integer `5`, expected float"},
      {"05", 2, "invalid type: integer `5`, expected unit"},
      {"4161", 3, "invalid type: byte array, expected str"},
      {"6161", 4, "invalid type: string, expected bytes"},
      {"6161", 5, "invalid type: string, expected array"},
      {"05", 6, "invalid type: integer `5`, expected map"},
      {"80", 7, "invalid type: sequence, expected str or bytes"},
      {"a0", 5, "invalid type: map, expected array"},
      {"f5", 1, "invalid type: boolean `true`, expected float"},
  };
  for (const auto& c : cases) {
    const Bytes d_bytes = hex(c.hex);
    Decoder d(d_bytes);
    std::optional<DecodeError> err;
    auto keep = [&](auto&& r) {
      if (!r) err = r.error();
    };
    switch (c.reader) {
      case 0: keep(d.read_bool()); break;
      case 1: keep(d.read_f64()); break;
      case 2: keep(d.read_null()); break;
      case 3: keep(d.read_text()); break;
      case 4: keep(d.read_bytes()); break;
      case 5: keep(d.begin_array()); break;
      case 6: keep(d.begin_map()); break;
      default: keep(d.read_str_or_bytes()); break;
    }
    ASSERT_TRUE(err.has_value()) << c.hex;
    EXPECT_EQ(err->message(), c.error) << c.hex;
  }
}

TEST(CborReader, IndefiniteLengthsAndChunkedStrings) {
  const Bytes d_bytes = hex("9f 01 02 ff 5f 4101 4202 03 ff 7f 6161 6162 ff bf 6161 01 ff");
  Decoder d(d_bytes);
  auto seq = *d.begin_array();
  std::vector<std::uint64_t> got;
  while (*d.next(seq)) got.push_back(*d.read_u64());
  EXPECT_EQ(got, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(*d.read_bytes(), std::string_view("\x01\x02\x03", 3));
  EXPECT_EQ(*d.read_text(), "ab");
  auto m = *d.begin_map();
  ASSERT_TRUE(*d.next(m));
  EXPECT_EQ(*d.read_text(), "a");
  EXPECT_EQ(*d.read_u64(), 1u);
  EXPECT_FALSE(*d.next(m));
  EXPECT_EQ(d.nesting_left(), kDefaultNesting);
  EXPECT_TRUE(d.expect_end().has_value());

  // A chunk of another kind, or a nested indefinite chunk, is malformed.
  for (const char* bad : {"5f 6161 ff", "7f 7f ff ff"}) {
    const Bytes b_bytes = hex(bad);
    Decoder b(b_bytes);
    auto r = b.read_str_or_bytes();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), DecodeError::Kind::Syntax) << bad;
  }
}

TEST(CborReader, RecordFieldsInAnyOrderWithUnknownKeysSkipped) {
  static constexpr std::string_view kNames[] = {"term", "index"};
  struct Out {
    std::optional<std::uint64_t> term, index;
  };
  auto read = [](std::span<const std::uint8_t> b) -> DecodeResult<Out> {
    Decoder d(b);
    Out o;
    auto seen = QV_TRY(read_fields(d, kNames, [&](std::size_t f) -> DecodeResult<void> {
      (f == 0 ? o.term : o.index) = QV_TRY(d.read_u64());
      return {};
    }));
    QV_CHECK(require_fields(seen, kNames, 0b11));
    QV_CHECK(d.expect_end());
    return o;
  };
  // Writer order, reversed, with an unknown key holding a nested tree, as
  // bytes keys, indefinite map.
  for (const char* h : {"a2 647465726d 03 65696e646578 07", "a2 65696e646578 07 647465726d 03",
                        "a3 646e6f7465 82 a1 6178 9f 01 ff c0 f6 647465726d 03 65696e646578 07",
                        "a2 447465726d 03 45696e646578 07", "bf 647465726d 03 65696e646578 07 ff"}) {
    auto r = read(hex(h));
    ASSERT_TRUE(r.has_value()) << h << ": " << r.error().describe();
    EXPECT_EQ(r->term, 3u);
    EXPECT_EQ(r->index, 7u);
  }
  struct Bad {
    const char* hex;
    const char* error;
  };
  const Bad bad[] = {
      {"a1 647465726d 03", "missing field `index`"},
      {"a1 65696e646578 07", "missing field `term`"},
      {"a3 647465726d 03 647465726d 04 65696e646578 07", "duplicate field `term`"},
      {"a1 01 03", "invalid type: integer `1`, expected str or bytes"},
      {"82 03 07", "invalid type: sequence, expected map"},
  };
  for (const auto& c : bad) {
    auto r = read(hex(c.hex));
    ASSERT_FALSE(r.has_value()) << c.hex;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(CborReader, Enumerations) {
  static constexpr std::string_view kLayers[] = {"OBSERVED", "KNOWLEDGE", "WORKSPACE"};
  auto read = [](std::span<const std::uint8_t> b) -> DecodeResult<std::pair<std::size_t, bool>> {
    Decoder d(b);
    std::pair<std::size_t, bool> out;
    QV_CHECK(read_enum(d, kLayers, [&](std::size_t v, bool payload) -> DecodeResult<void> {
      out = {v, payload};
      if (payload) QV_CHECK(d.read_null());
      return {};
    }));
    return out;
  };
  EXPECT_EQ(read(hex("694b4e4f574c45444745"))->first, 1u);
  EXPECT_EQ(*read(hex("a1 69574f524b5350414345 f6")), (std::pair<std::size_t, bool>{2, true}));
  auto unknown = read(hex("694b6e6f776c65646765"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(),
            "unknown variant `Knowledge`, expected one of `OBSERVED`, `KNOWLEDGE`, `WORKSPACE`");
  EXPECT_EQ(test_support::error_of(read(hex("a2 6141 f6 6142 f6"))).message(), "invalid type: map, expected enum");

  static constexpr std::string_view kOne[] = {"PUBLISHED"};
  static constexpr std::string_view kTwo[] = {"Node", "Relationship"};
  EXPECT_EQ(unknown_variant("x", kOne).message(), "unknown variant `x`, expected `PUBLISHED`");
  EXPECT_EQ(unknown_variant("node", kTwo).message(), "unknown variant `node`, expected `Node` or `Relationship`");
  EXPECT_EQ(unknown_variant("x", {}).message(), "unknown variant `x`, there are no variants");
  EXPECT_EQ(unknown_variant("\xff", kOne).message(), "unknown variant `\xEF\xBF\xBD`, expected `PUBLISHED`");
}

TEST(CborReader, ByteArrays) {
  const Bytes forms = hex("83 01 18ff 00 9f 02 ff 43 010203 5f 4101 4102 ff 82 01 190100 6161");
  Decoder d(forms);
  EXPECT_EQ(*read_byte_array(d), (Bytes{1, 255, 0}));
  EXPECT_EQ(*read_byte_array(d), (Bytes{2}));
  EXPECT_EQ(*read_byte_array(d), (Bytes{1, 2, 3}));
  EXPECT_EQ(*read_byte_array(d), (Bytes{1, 2}));
  EXPECT_EQ(test_support::error_of(read_byte_array(d)).message(), "invalid value: integer `256`, expected u8");
  const Bytes text = hex("6161");
  Decoder t(text);
  EXPECT_EQ(test_support::error_of(read_byte_array(t)).message(), "invalid type: string, expected array");
  // A corrupt length reserves little and fails at the end of input.
  const Bytes huge = hex("9b 00ffffffffffffff 01");
  Decoder h(huge);
  EXPECT_EQ(test_support::error_of(read_byte_array(h)).kind(), DecodeError::Kind::EndOfInput);

  EXPECT_EQ(*item_byte_array(*decode_item(hex("82 17 1818"))), (Bytes{23, 24}));
  EXPECT_EQ(test_support::error_of(item_byte_array(*decode_item(hex("4101")))).message(),
            "invalid type: byte array, expected a sequence");
}

TEST(CborReader, NestingBudget) {
  // 256 nested arrays are fine, 257 are not; each level is given back.
  for (std::size_t depth : {256u, 257u}) {
    Bytes b(depth, 0x81);
    b.push_back(0x00);
    Decoder d(b);
    auto r = d.skip();
    EXPECT_EQ(r.has_value(), depth <= 256) << depth;
    if (!r) {
      EXPECT_EQ(test_support::error_of(r).kind(), DecodeError::Kind::NestingLimit);
    } else {
      EXPECT_EQ(d.nesting_left(), kDefaultNesting);
    }
    auto it = decode_item(b);
    EXPECT_EQ(it.has_value(), depth <= 256);
  }
  Bytes flat = hex("83 80 a0 9f ff");
  Decoder d(flat, 1);
  auto seq = *d.begin_array();
  ASSERT_TRUE(*d.next(seq));
  auto r = d.begin_array();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), DecodeError::Kind::NestingLimit);
}

TEST(CborReader, SkipWalksEveryItemKind) {
  Bytes b =
      hex("a4 6161 9f 01 5f 4101 ff 7f 6161 ff c1 1a00010000 a1 00 f6 ff 6162 fb3fb999999999999a "
          "6163 c249010000000000000000 6164 82 bf 01 02 ff 83 f5 f4 f820 05");
  Decoder d(b);
  ASSERT_TRUE(d.skip().has_value());
  EXPECT_EQ(*d.read_u64(), 5u);
  EXPECT_EQ(d.nesting_left(), kDefaultNesting);
  EXPECT_TRUE(d.expect_end().has_value());
}

TEST(CborReader, MalformedInputIsReported) {
  struct Case {
    const char* hex;
    DecodeError::Kind kind;
  };
  const Case cases[] = {
      {"", DecodeError::Kind::EndOfInput},
      {"19 01", DecodeError::Kind::EndOfInput},
      {"63 6161", DecodeError::Kind::EndOfInput},
      {"1c", DecodeError::Kind::Syntax},     // reserved additional information
      {"1f", DecodeError::Kind::Syntax},     // indefinite integer
      {"ff", DecodeError::Kind::Syntax},     // stray break
      {"f8 10", DecodeError::Kind::Syntax},  // two-byte simple below 32
      {"f8 18", DecodeError::Kind::Syntax},  // ... including the ones one byte could not hold
      {"f8 1f", DecodeError::Kind::Syntax},
      {"62 c328", DecodeError::Kind::Syntax},    // invalid UTF-8
      {"63 eda080", DecodeError::Kind::Syntax},  // surrogate
      {"bf 01 ff", DecodeError::Kind::Syntax},   // indefinite map ending after a key
      {"9b ffffffffffffffff", DecodeError::Kind::EndOfInput},
      {"5b ffffffffffffffff", DecodeError::Kind::EndOfInput},
      {"01 02", DecodeError::Kind::Syntax},  // trailing bytes
  };
  for (const auto& c : cases) {
    auto r = decode_item(hex(c.hex));
    ASSERT_FALSE(r.has_value()) << c.hex;
    EXPECT_EQ(r.error().kind(), c.kind) << c.hex << ": " << r.error().describe();
  }
  EXPECT_EQ(test_support::error_of(decode_item(hex("19 01"))).describe(), "unexpected end of input at offset 1");
}

TEST(CborReader, RandomInputNeverCrashes) {
  std::mt19937_64 rng(11);
  // Mutations of a valid record plus pure noise.
  Bytes base = hex("a3 6161 9f 01 5f 4101 ff ff 6162 fb3fb999999999999a 6163 c249010000000000000000");
  for (int i = 0; i < 100000; ++i) {
    Bytes b;
    if (i % 2) {
      b = base;
      for (int k = 0; k < 3; ++k) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
      if (rng() % 4 == 0) b.resize(rng() % b.size());
    } else {
      b.resize(rng() % 24);
      for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    }
    // Whatever the buffered reader accepts, skipping walks as one item that
    // fills the buffer exactly. (Skipping checks structure only, not the
    // contents of text, so it may accept more.)
    const bool decoded = decode_item(b).has_value();
    Decoder d(b);
    const bool skipped = d.skip().has_value() && d.offset() == b.size();
    if (decoded) {
      ASSERT_TRUE(skipped) << "input " << i;
    }
  }
}

TEST(CborReader, LengthLimitedStream) {
  Bytes src;
  {
    Encoder e(src);
    ASSERT_TRUE(e.write_array_head(3).has_value());
    ASSERT_TRUE(e.write_text(std::string(200000, 'q')).has_value());
    ASSERT_TRUE(e.write_text("short").has_value());
    ASSERT_TRUE(e.write_uint(99).has_value());
    ASSERT_TRUE(e.write_uint(1).has_value());  // beyond the limit below
  }
  const std::uint64_t limit = src.size() - 1;
  std::size_t pos = 0;
  auto reader = [&](std::span<std::uint8_t> buf) -> Result<std::size_t> {
    // Hand out odd-sized pieces to cross every boundary.
    std::size_t n = std::min<std::size_t>({buf.size(), src.size() - pos, 1 + pos % 7000});
    std::memcpy(buf.data(), src.data() + pos, n);
    pos += n;
    return n;
  };
  Decoder d(reader, limit);
  auto seq = *d.begin_array();
  ASSERT_TRUE(*d.next(seq));
  auto big = d.read_text();
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->size(), 200000u);
  ASSERT_TRUE(*d.next(seq));
  EXPECT_EQ(*d.read_text(), "short");
  ASSERT_TRUE(*d.next(seq));
  EXPECT_EQ(*d.read_u64(), 99u);
  EXPECT_FALSE(*d.next(seq));
  EXPECT_EQ(d.offset(), limit);
  // The byte past the limit is never read.
  auto r = d.read_u64();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), DecodeError::Kind::EndOfInput);

  // A stream failure is reported as an input error.
  Decoder failing([](std::span<std::uint8_t>) -> Result<std::size_t> { return fail(Error::from_errno(EIO)); }, 10);
  auto f = failing.read_u64();
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().kind(), DecodeError::Kind::Io);

  // A huge declared length fails at once, without allocating for it.
  Bytes huge = hex("7b 00000000ffffffff 61");
  std::size_t hp = 0;
  Decoder h(
      [&](std::span<std::uint8_t> buf) -> Result<std::size_t> {
        std::size_t n = std::min(buf.size(), huge.size() - hp);
        std::memcpy(buf.data(), huge.data() + hp, n);
        hp += n;
        return n;
      },
      1u << 30);
  EXPECT_EQ(test_support::error_of(h.read_text()).kind(), DecodeError::Kind::EndOfInput);
}

TEST(CborReader, FromFd) {
  Bytes src = hex("82 6568656c6c6f 1903e8");
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(src.data(), 1, src.size(), f), src.size());
  std::fflush(f);
  std::rewind(f);
  Decoder d = Decoder::from_fd(fileno(f), src.size());
  auto seq = *d.begin_array();
  ASSERT_TRUE(*d.next(seq));
  EXPECT_EQ(*d.read_text(), "hello");
  ASSERT_TRUE(*d.next(seq));
  EXPECT_EQ(*d.read_u32(), 1000u);
  EXPECT_FALSE(*d.next(seq));
  EXPECT_TRUE(d.expect_end().has_value());
  std::fclose(f);
}

TEST(CborReader, ErrorBecomesSemanticDecodeErrorWithoutPosition) {
  auto reader = []() -> DecodeResult<int> {
    Result<int> inner = fail(ErrorCode::CorruptStorage, "document map keys are not canonical");
    int v = QV_TRY(inner);
    return v;
  };
  auto r = reader();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), DecodeError::Kind::Semantic);
  EXPECT_EQ(r.error().describe(), "CorruptStorage: document map keys are not canonical");
  EXPECT_FALSE(r.error().offset().has_value());
  EXPECT_EQ(DecodeError(Error(ErrorCode::Internal, "")).message(), "Internal: ");
}

// ---------------------------------------------------------------------------
// Items

TEST(CborItems, DecodeEveryKindAndWriteBack) {
  Bytes b =
      hex("ad 00 20 01 3b7fffffffffffffff 02 c249010000000000000000 03 c35100000000000000000000000000000000ff "
          "04 4201ff 05 63616263 06 82 f5 f4 07 a1 61 78 f6 08 c1 1a00010000 09 f7 0a f820 0b f93e00 0c "
          "fb3fb999999999999a");
  auto it = decode_item(b);
  ASSERT_TRUE(it.has_value()) << it.error().describe();
  ASSERT_TRUE(it->is(Item::Kind::Map));
  ASSERT_EQ(it->map_size(), 13u);
  EXPECT_EQ(*item_i64(it->value(0)), -1);
  EXPECT_EQ(*item_i64(it->value(1)), INT64_MIN);
  EXPECT_TRUE(*item_u128(it->value(2)) == (u128{1} << 64));
  EXPECT_TRUE(it->value(3).negative());
  EXPECT_TRUE(it->value(3).raw() == 255);
  EXPECT_EQ(it->value(4).str(), std::string_view("\x01\xff", 2));
  EXPECT_EQ(*item_text(it->value(5)), "abc");
  EXPECT_EQ(*item_bool(it->value(6).elements()[0]), true);
  EXPECT_TRUE(item_null(it->value(7).value(0)).has_value());
  EXPECT_EQ(it->value(8).kind(), Item::Kind::Tag);
  EXPECT_EQ(it->value(8).tag_number(), 1u);
  EXPECT_EQ(it->value(9).kind(), Item::Kind::Undefined);
  EXPECT_EQ(it->value(10).simple_value(), 32);
  EXPECT_EQ(*item_f64(it->value(11)), 1.5);
  EXPECT_EQ(*item_f64(it->value(12)), 0.1);
  EXPECT_EQ(*item_f64(it->value(0)), -1.0);  // integers widen in the buffered reader

  // Writing back gives the same bytes except for the bignum that fits 64 bits.
  Bytes out;
  Encoder e(out);
  ASSERT_TRUE(it->encode(e).has_value());
  auto again = decode_item(out);
  ASSERT_TRUE(again.has_value());
  Bytes out2;
  Encoder e2(out2);
  ASSERT_TRUE(again->encode(e2).has_value());
  EXPECT_EQ(out, out2);
  Bytes expect = b;
  // c3 51 00…00 ff (-256) becomes 38 ff.
  Bytes long_neg = hex("c35100000000000000000000000000000000ff");
  auto pos = std::search(expect.begin(), expect.end(), long_neg.begin(), long_neg.end());
  expect.erase(pos, pos + static_cast<std::ptrdiff_t>(long_neg.size()));
  expect.insert(pos, {0x38, 0xff});
  EXPECT_EQ(out, expect);
}

TEST(CborItems, ReadersAndMessages) {
  static constexpr std::string_view kFields[] = {"nanos", "offset_seconds"};
  auto read = [](const char* h, bool index_keys) -> DecodeResult<std::pair<std::int64_t, std::int32_t>> {
    auto it = QV_TRY(decode_item(hex(h)));
    std::pair<std::int64_t, std::int32_t> out{};
    auto seen = QV_TRY(item_fields(
        it, kFields, "struct variant ScalarValue::ZonedTime",
        [&](std::size_t f, const Item& v) -> DecodeResult<void> {
          if (f == 0) {
            out.first = QV_TRY(item_i64(v));
          } else {
            out.second = QV_TRY(item_i32(v));
          }
          return {};
        },
        index_keys));
    QV_CHECK(require_fields(seen, kFields, 0b11));
    return out;
  };
  auto ok = read("a3 6e6f66667365745f7365636f6e6473 390e0f 646e6f7465 80 656e616e6f73 01", false);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (std::pair<std::int64_t, std::int32_t>{1, -3600}));
  EXPECT_EQ(*read("a2 00 01 01 390e0f", true), (std::pair<std::int64_t, std::int32_t>{1, -3600}));
  struct Bad {
    const char* hex;
    const char* error;
  };
  const Bad bad[] = {
      {"a1 6e6f66667365745f7365636f6e6473 1a80000000", "invalid value: integer `2147483648`, expected i32"},
      {"a1 6e6f66667365745f7365636f6e6473 00", "missing field `nanos`"},
      {"a2 656e616e6f73 01 656e616e6f73 02", "duplicate field `nanos`"},
      {"82 01 02", "invalid type: sequence, expected struct variant ScalarValue::ZonedTime"},
      {"a1 f5 01", "invalid type: boolean `true`, expected field identifier"},
      {"a1 00 01", "invalid type: integer `0`, expected field identifier"},
  };
  for (const auto& c : bad) {
    auto r = read(c.hex, false);
    ASSERT_FALSE(r.has_value()) << c.hex;
    EXPECT_EQ(r.error().message(), c.error);
  }

  auto it = *decode_item(hex("83 6161 01 f97e00"));
  EXPECT_EQ(test_support::error_of(item_tuple(it, 2, "a tuple of size 2")).message(),
            "invalid length 3, expected a tuple of size 2");
  EXPECT_EQ(test_support::error_of(item_u64(it.elements()[0])).message(),
            "invalid type: string \"a\", expected integer");
  EXPECT_EQ(test_support::error_of(item_bool(it.elements()[1])).message(),
            "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(test_support::error_of(item_i64(it.elements()[2])).message(),
            "invalid type: floating point `NaN`, expected integer");
  EXPECT_EQ(test_support::error_of(item_u64(*decode_item(hex("fb3ff0000000000000")))).message(),
            "invalid type: floating point `1.0`, expected integer");
  EXPECT_EQ(test_support::error_of(item_array(*decode_item(hex("a0")))).message(),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(test_support::error_of(item_text(*decode_item(hex("42c328")))).message(),
            "invalid value: byte array, expected a string");
  EXPECT_EQ(*item_text(*decode_item(hex("42c3a9"))), "\xc3\xa9");
  EXPECT_EQ(test_support::error_of(item_u64(*decode_item(hex("c2510100000000000000000000000000000000")))).message(),
            "bigint too large");
  EXPECT_EQ(item_u64(*decode_item(hex("c24101"))).value(), 1u);
  EXPECT_EQ(test_support::error_of(item_u64(*decode_item(hex("c06161")))).message(),
            "invalid type: tag, expected integer");
}

TEST(CborItems, Enumerations) {
  static constexpr std::string_view kLayers[] = {"OBSERVED", "KNOWLEDGE", "WORKSPACE"};
  auto v = [](const char* h) { return item_enum(*decode_item(hex(h)), kLayers); };
  EXPECT_EQ(v("684f42534552564544")->index, 0u);
  EXPECT_EQ(v("484f42534552564544")->index, 0u);  // a name as bytes
  EXPECT_EQ(v("02")->index, 2u);
  auto m = v("a1 01 f6");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->index, 1u);
  ASSERT_NE(m->payload, nullptr);
  EXPECT_EQ(test_support::error_of(v("03")).message(), "invalid value: integer `3`, expected variant index 0 <= i < 3");
  EXPECT_EQ(test_support::error_of(v("a2 00 f6 01 f6")).message(),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(test_support::error_of(v("80")).message(), "invalid type: sequence, expected string or map");
  EXPECT_EQ(test_support::error_of(v("a1 f5 f6")).message(),
            "invalid type: boolean `true`, expected variant identifier");
  EXPECT_EQ(test_support::error_of(v("6178")).message(),
            "unknown variant `x`, expected one of `OBSERVED`, `KNOWLEDGE`, `WORKSPACE`");
}

// Arrays of small unsigned integers are held packed; every reader must see
// the same tree as for items decoded one by one.
TEST(CborItems, ByteArraysReadLikeAnyArray) {
  struct Case {
    Bytes bytes;
    std::vector<std::uint8_t> values;  // the elements, when all are bytes
  };
  Bytes long_array = {0x98, 40};
  std::vector<std::uint8_t> long_values;
  for (std::uint8_t i = 0; i < 40; ++i) {
    long_values.push_back(static_cast<std::uint8_t>(i * 7));
    if (i * 7 >= 24) long_array.push_back(0x18);
    long_array.push_back(static_cast<std::uint8_t>(i * 7));
  }
  const Case cases[] = {
      {hex("83 01 18ff 00"), {1, 255, 0}},
      {long_array, long_values},
      {hex("82 1900ff 01"), {255, 1}},  // a wider head than needed
      {hex("9f 01 02 ff"), {1, 2}},     // indefinite length
  };
  for (const auto& c : cases) {
    auto it = decode_item(c.bytes);
    ASSERT_TRUE(it.has_value()) << it.error().describe();
    auto elems = item_array(*it);
    ASSERT_TRUE(elems.has_value());
    ASSERT_EQ(elems->size(), c.values.size());
    std::size_t i = 0;
    for (const Item& e : *elems) {
      EXPECT_EQ(item_u8(e).value(), c.values[i]);
      EXPECT_EQ(&(*elems)[i], &e);
      ++i;
    }
    EXPECT_EQ(item_byte_array(*it).value(), c.values);
    EXPECT_EQ(test_support::error_of(item_bool(elems->front())).message(),
              fmt::format("invalid type: integer `{}`, expected a boolean", c.values.front()));
    // Written back in shortest form, and taken apart like any array.
    Bytes out;
    Encoder e(out);
    ASSERT_TRUE(it->encode(e).has_value());
    Bytes expect;
    Encoder ee(expect);
    ASSERT_TRUE(ee.write_byte_array(c.values).has_value());
    EXPECT_EQ(out, expect);
    Item last = std::move(it->children().back());
    EXPECT_EQ(item_u8(last).value(), c.values.back());
    EXPECT_EQ(item_u8(it->elements()[0]).value(), c.values.front());
  }
  // A larger element, a negative one or another kind anywhere: plain items, same messages.
  struct Bad {
    const char* hex;
    const char* error;
  };
  const Bad bad[] = {
      {"83 01 190100 02", "invalid value: integer `256`, expected u8"},
      {"83 01 20 02", "unexpected negative integer"},
      {"83 01 6161 02", "invalid type: string \"a\", expected integer"},
      {"83 01 80 02", "invalid type: sequence, expected integer"},
  };
  for (const auto& c : bad) {
    auto it = decode_item(hex(c.hex));
    ASSERT_TRUE(it.has_value()) << c.hex;
    EXPECT_EQ(test_support::error_of(item_byte_array(*it)).message(), c.error) << c.hex;
    EXPECT_EQ(item_u8(it->elements()[0]).value(), 1);
  }
  // Truncated input fails as before.
  EXPECT_EQ(test_support::error_of(decode_item(hex("83 01 18"))).kind(), DecodeError::Kind::EndOfInput);
  EXPECT_EQ(test_support::error_of(decode_item(hex("83 01 02"))).kind(), DecodeError::Kind::EndOfInput);
}

// Random well-formed items: heads of every width (not only the shortest),
// definite and indefinite containers and strings, UTF-8 beyond ASCII, tags
// (bignums among them), simple values and floats of each width.
void random_item(std::mt19937_64& rng, Bytes& out, int depth) {
  auto head = [&](std::uint8_t major, std::uint64_t arg) {
    const std::uint8_t m = static_cast<std::uint8_t>(major << 5);
    int form = static_cast<int>(rng() % 5);  // 0: in the byte, 1-4: 1, 2, 4, 8 argument bytes
    while ((form == 0 && arg >= 24) || (form == 1 && arg > 0xFF) || (form == 2 && arg > 0xFFFF) ||
           (form == 3 && arg > 0xFFFFFFFFu)) {
      ++form;
    }
    if (form == 0) {
      out.push_back(static_cast<std::uint8_t>(m | arg));
      return;
    }
    const int n = 1 << (form - 1);
    out.push_back(static_cast<std::uint8_t>(m | (23 + form)));
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(arg >> (8 * i)));
  };
  auto number = [&] {
    switch (rng() % 4) {
      case 0: return rng() % 24;
      case 1: return rng() % 300;
      case 2: return rng() % 100000;
      default: return rng();
    }
  };
  auto string_body = [&](bool text, std::size_t n) {
    static const char* const kPieces[] = {"a", "Z", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "-"};
    std::string s;
    while (s.size() < n) s += text ? kPieces[rng() % 6] : std::string(1, static_cast<char>(rng()));
    return s;
  };
  const int kinds = depth > 4 ? 7 : 10;
  switch (rng() % kinds) {
    case 0: head(0, number()); break;
    case 1: head(1, number()); break;
    case 2:
    case 3: {
      const std::uint8_t major = rng() % 2 ? 3 : 2;
      if (rng() % 4 == 0) {
        out.push_back(static_cast<std::uint8_t>((major << 5) | 31));
        for (std::size_t k = rng() % 3; k > 0; --k) {
          std::string s = string_body(major == 3, rng() % 20);
          head(major, s.size());
          out.insert(out.end(), s.begin(), s.end());
        }
        out.push_back(0xff);
      } else {
        std::string s = string_body(major == 3, rng() % 3 == 0 ? rng() % 40 : rng() % 17);
        head(major, s.size());
        out.insert(out.end(), s.begin(), s.end());
      }
      break;
    }
    case 4: {
      const std::uint64_t v = rng() % 3 == 0 ? 32 + rng() % 224 : 20 + rng() % 4;
      if (v < 24) {
        out.push_back(static_cast<std::uint8_t>(0xe0 | v));
      } else {
        out.push_back(0xf8);
        out.push_back(static_cast<std::uint8_t>(v));
      }
      break;
    }
    case 5: {
      const int n = 2 << (rng() % 3);
      out.push_back(static_cast<std::uint8_t>(0xf8 + (n == 2 ? 1 : n == 4 ? 2 : 3)));
      for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(rng()));
      break;
    }
    case 6: {
      const std::uint64_t tag = rng() % 3 == 0 ? rng() % 40 : 2 + rng() % 2;
      head(6, tag);
      if (tag == 2 || tag == 3) {
        std::string s = string_body(false, rng() % 20);
        head(2, s.size());
        out.insert(out.end(), s.begin(), s.end());
      } else {
        random_item(rng, out, depth + 1);
      }
      break;
    }
    default: {
      const bool map = rng() % 3 == 2;
      const bool indefinite = rng() % 4 == 0;
      const std::size_t n = rng() % 3 == 0 ? rng() % 30 : rng() % 5;
      const bool small = !map && rng() % 3 == 0;  // all bytes: the packed form
      if (indefinite) {
        out.push_back(map ? 0xbf : 0x9f);
      } else {
        head(map ? 5 : 4, n);
      }
      for (std::size_t i = 0; i < n * (map ? 2 : 1); ++i) {
        if (small) {
          head(0, rng() % 256);
        } else {
          random_item(rng, out, depth + 1);
        }
      }
      if (indefinite) out.push_back(0xff);
    }
  }
}

// The buffered reader takes shortcuts when the input is all in memory; a
// stream handed out in small pieces takes none. Both must agree on every
// tree and every failure.
TEST(CborItems, BufferedAndStreamedReadingAgree) {
  std::mt19937_64 rng(5);
  auto streamed = [](const Bytes& b, std::uint64_t seed) -> DecodeResult<Item> {
    std::size_t pos = 0;
    Decoder d(
        [&b, &pos, seed](std::span<std::uint8_t> buf) -> Result<std::size_t> {
          std::size_t n = std::min<std::size_t>({buf.size(), b.size() - pos, 1 + (pos + seed) % 7});
          std::memcpy(buf.data(), b.data() + pos, n);
          pos += n;
          return n;
        },
        b.size());
    Item it = QV_TRY(d.read_item());
    QV_CHECK(d.expect_end());
    return it;
  };
  auto encoded = [](const Item& it) {
    Bytes out;
    Encoder e(out);
    EXPECT_TRUE(it.encode(e).has_value());
    return out;
  };
  int valid = 0;
  for (int i = 0; i < 4000; ++i) {
    Bytes b;
    random_item(rng, b, 0);
    if (i % 2) {
      for (std::size_t k = 1 + rng() % 3; k > 0; --k) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
      if (rng() % 4 == 0) b.resize(rng() % b.size());
    }
    auto a = decode_item(b, 64);
    auto s = streamed(b, rng());
    ASSERT_EQ(a.has_value(), s.has_value()) << i;
    if (a.has_value()) {
      ++valid;
      EXPECT_EQ(encoded(*a), encoded(*s)) << i;
    } else {
      EXPECT_EQ(test_support::error_of(a), test_support::error_of(s))
          << i << ": " << test_support::error_of(a).describe() << " / " << test_support::error_of(s).describe();
    }
  }
  EXPECT_GT(valid, 2000);
}

// Typed string reads take short definite ASCII strings without a call when
// they lie in the window; a stream in small pieces and a pushed-back head
// take the full reader. All must give the same strings, the same failures,
// and leave the reader at the same place.
TEST(CborReader, ShortStringShortcutAgreesWithTheFullReader) {
  std::mt19937_64 rng(9);
  const std::string samples[] = {"",
                                 "a",
                                 "seconds",
                                 "eight by",
                                 std::string(23, 'q'),
                                 std::string(24, 'r'),
                                 std::string(255, 's'),
                                 std::string(256, 't'),
                                 "caf\xc3\xa9",
                                 "\xff",
                                 "ab\x80"
                                 "cdefghij"};
  enum class Read { Text, StrOrBytes };
  auto run = [](Decoder& d, Read how, bool push_back_first) -> DecodeResult<std::string> {
    if (push_back_first) d.push_back(QV_TRY(d.pull()));
    std::string_view v = how == Read::Text ? QV_TRY(d.read_text()) : QV_TRY(d.read_str_or_bytes());
    std::string out(v);
    out += "|" + std::to_string(QV_TRY(d.read_u64()));
    QV_CHECK(d.expect_end());
    return out;
  };
  for (int i = 0; i < 3000; ++i) {
    const std::string& text = samples[rng() % std::size(samples)];
    Bytes b;
    {
      Encoder e(b);
      if (rng() % 4 == 0) {
        ASSERT_TRUE(
            e.write_bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())).has_value());
      } else {
        ASSERT_TRUE(e.write_text(text).has_value());
      }
      ASSERT_TRUE(e.write_uint(rng() % 2 ? 7 : 100000).has_value());
    }
    if (i % 3 == 0) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
    if (i % 5 == 0) b.resize(rng() % b.size());
    const Read how = rng() % 2 ? Read::Text : Read::StrOrBytes;
    Decoder buffered(b);
    const auto a = run(buffered, how, false);
    Decoder pushed(b);
    const auto p = run(pushed, how, true);
    std::size_t pos = 0;
    const std::uint64_t seed = rng();
    Decoder streamed(
        [&b, &pos, seed](std::span<std::uint8_t> buf) -> Result<std::size_t> {
          std::size_t n = std::min<std::size_t>({buf.size(), b.size() - pos, 1 + (pos + seed) % 7});
          std::memcpy(buf.data(), b.data() + pos, n);
          pos += n;
          return n;
        },
        b.size());
    const auto s = run(streamed, how, false);
    for (const auto* other : {&p, &s}) {
      ASSERT_EQ(a.has_value(), other->has_value()) << i;
      if (a.has_value()) {
        EXPECT_EQ(*a, **other) << i;
      } else {
        EXPECT_EQ(test_support::error_of(a), test_support::error_of(*other))
            << i << ": " << test_support::error_of(a).describe() << " / " << test_support::error_of(*other).describe();
      }
    }
  }
}

// A decoded tree keeps its nodes in one block owned by the root; taking it
// apart must leave every part owning what it points to.
TEST(CborItems, DecodedTreesTakenApartOwnTheirParts) {
  const std::string long_text(40, 'x');
  Bytes b;
  {
    Encoder e(b);
    ASSERT_TRUE(e.write_array_head(5).has_value());
    ASSERT_TRUE(e.write_map_head(2).has_value());
    ASSERT_TRUE(e.write_text(long_text).has_value());
    ASSERT_TRUE(e.write_byte_array(std::vector<std::uint8_t>(30, 7)).has_value());
    ASSERT_TRUE(e.write_text("k").has_value());
    ASSERT_TRUE(e.write_tag(40).has_value());
    ASSERT_TRUE(e.write_bytes(std::vector<std::uint8_t>(20, 1)).has_value());
    ASSERT_TRUE(e.write_text(long_text).has_value());
    ASSERT_TRUE(e.write_byte_array(std::vector<std::uint8_t>(30, 9)).has_value());
    ASSERT_TRUE(e.write_array_head(1).has_value());
    ASSERT_TRUE(e.write_int(-5).has_value());
    ASSERT_TRUE(e.write_null().has_value());
  }
  auto encoded = [](const Item& it) {
    Bytes out;
    Encoder e(out);
    EXPECT_TRUE(it.encode(e).has_value());
    return out;
  };
  std::vector<Bytes> parts;
  {
    auto it = decode_item(b);
    ASSERT_TRUE(it.has_value());
    for (const Item& e : it->elements()) parts.push_back(encoded(e));
  }
  std::vector<Item> kept;
  {
    auto it = decode_item(b);
    ASSERT_TRUE(it.has_value());
    for (Item& c : it->children()) kept.push_back(std::move(c));
  }  // the tree is gone, its parts stay
  ASSERT_EQ(kept.size(), parts.size());
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(encoded(kept[i]), parts[i]) << i;
  // Decoded roots inside a tree built by hand, moved through growing vectors.
  std::vector<Item> kv;
  for (int i = 0; i < 40; ++i) {
    kv.push_back(Item::uint(static_cast<std::uint64_t>(i)));
    kv.push_back(i % 2 ? decode_item(b).value() : Item::tag(7, decode_item(hex("c1 82 01 02")).value()));
  }
  Item map = Item::map(std::move(kv));
  EXPECT_EQ(encoded(map.value(1)), b);
  EXPECT_EQ(encoded(map.value(0)), hex("c7 c1 82 01 02"));
  map = Item::null();
}

// Lengths beyond the input left fail as a short input does, without
// reserving room for them first.
TEST(CborItems, CorruptLengthsClaimNoMemory) {
  Bytes huge;
  for (int i = 0; i < 2000; ++i) {
    const Bytes h = hex(i % 2 ? "9b 0000000100000000" : "bb 0000000100000000");
    huge.insert(huge.end(), h.begin(), h.end());
  }
  // Each claims nearly the whole rest of the input, which holds one item less.
  Bytes nested;
  for (std::size_t i = 0; i < 3000; ++i) {
    const std::size_t n = 3 * (3000 - i);
    nested.push_back(0x99);
    nested.push_back(static_cast<std::uint8_t>(n >> 8));
    nested.push_back(static_cast<std::uint8_t>(n));
  }
  for (const Bytes* b : {&huge, &nested}) {
    auto r = decode_item(*b, SIZE_MAX);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), DecodeError::Kind::EndOfInput);
    EXPECT_EQ(r.error().offset(), b->size());
  }
}

// Packed runs of small integers take their length rounded up from the arena;
// the room asked for must cover that, or the bump pointer passes the chunk's
// end and later nodes are written outside it.
TEST(CborItems, PackedSmallIntegersStayInsideTheArena) {
  // [_ h'', [null x 19], [0 x 17], [0 x 17], [0 x 17]]: found by fuzzing.
  const Bytes found =
      hex("9f 40 93 f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6"
          "91 0000000000000000000000000000000000"
          "91 0000000000000000000000000000000000"
          "91 0000000000000000000000000000000000 ff");
  ASSERT_EQ(found.size(), 77u);
  std::vector<Bytes> inputs{found};
  // Every alignment of the packed runs against the first chunk's end.
  for (std::size_t nulls = 0; nulls < 40; ++nulls) {
    for (std::size_t run = 9; run < 26; ++run) {
      Bytes b = {0x9f, 0x40};
      b.push_back(static_cast<std::uint8_t>(0x98));
      b.push_back(static_cast<std::uint8_t>(nulls));
      b.insert(b.end(), nulls, 0xf6);
      for (int k = 0; k < 4; ++k) {
        b.push_back(0x98);
        b.push_back(static_cast<std::uint8_t>(run));
        b.insert(b.end(), run, static_cast<std::uint8_t>(k));
      }
      b.push_back(0xff);
      inputs.push_back(std::move(b));
    }
  }
  for (const Bytes& b : inputs) {
    auto it = decode_item(b);
    ASSERT_TRUE(it.has_value()) << it.error().describe();
    const Item::Elements top = it->elements();
    ASSERT_EQ(top.size(), b == found ? 5u : 6u);
    EXPECT_TRUE(top[top.size() - 1].elements().packed().has_value());
    // Written back with definite lengths and shortest heads, it reads the same.
    Bytes out;
    Encoder e(out);
    ASSERT_TRUE(it->encode(e).has_value());
    auto again = decode_item(out);
    ASSERT_TRUE(again.has_value());
    Bytes out2;
    Encoder e2(out2);
    ASSERT_TRUE(again->encode(e2).has_value());
    EXPECT_EQ(out, out2);
  }
}

TEST(CborItems, DeepTreesDecodeAndDropWithoutRecursion) {
  constexpr std::size_t kDepth = 100000;
  for (std::uint8_t head : {std::uint8_t{0x81}, std::uint8_t{0x9f}, std::uint8_t{0xa1}, std::uint8_t{0xc1}}) {
    Bytes b;
    for (std::size_t i = 0; i < kDepth; ++i) {
      b.push_back(head);
      if (head == 0xa1) b.push_back(0x00);  // key, then the nested map as value
    }
    b.push_back(0x00);
    if (head == 0x9f) b.insert(b.end(), kDepth, 0xff);
    auto it = decode_item(b, SIZE_MAX);
    ASSERT_TRUE(it.has_value()) << int(head) << ": " << it.error().describe();
    // Writing back walks the tree with a heap stack as well.
    Bytes out;
    Encoder e(out);
    ASSERT_TRUE(it->encode(e).has_value());
    EXPECT_EQ(out.size(), head == 0x9f ? kDepth + 1 : b.size());
    Decoder d(b, SIZE_MAX);
    EXPECT_TRUE(d.skip().has_value());
    // Moving a subtree out over its own root must not lose it.
    Item sub = std::move(it->children().back());
    *it = std::move(sub);
  }  // each tree is freed here
}

}  // namespace
}  // namespace qv::types::cbor

// Encode and decode throughput of record-shaped CBOR: arrays of integers and
// floats (paged vectors), maps of 128-bit keys (persistent maps) and arrays of
// small record maps (log records).

#include <benchmark/benchmark.h>

#include <random>

#include "types/bounded_encoding.h"
#include "types/cbor.h"

namespace qv::types::cbor {
namespace {

constexpr std::size_t kCount = 100000;

std::vector<std::uint64_t> ints() {
  std::mt19937_64 rng(1);
  std::vector<std::uint64_t> v(kCount);
  // A mix of small ids and large revisions, as in the graph columns.
  for (auto& x : v) x = (rng() % 4 == 0) ? rng() : rng() % 100000;
  return v;
}

std::vector<double> floats() {
  std::mt19937_64 rng(2);
  std::vector<double> v(kCount);
  for (std::size_t i = 0; i < v.size(); ++i) {
    v[i] = (i % 2) ? static_cast<double>(rng() % 1000) * 0.5 : std::ldexp(static_cast<double>(rng() >> 11), -40);
  }
  return v;
}

struct Rec {
  std::uint64_t id;
  std::int64_t seconds;
  std::uint32_t nanos;
  std::string name;
};

std::vector<Rec> records() {
  std::mt19937_64 rng(3);
  std::vector<Rec> v(kCount / 4);
  for (std::size_t i = 0; i < v.size(); ++i) {
    v[i] = {rng() % 1000000, static_cast<std::int64_t>(rng() % 2000000000) - 1000000000,
            static_cast<std::uint32_t>(rng() % 1000000000), "name-" + std::to_string(i)};
  }
  return v;
}

Result<void> write_ints(Encoder& e, const std::vector<std::uint64_t>& v) {
  QV_CHECK(e.write_array_head(v.size()));
  for (auto x : v) QV_CHECK(e.write_uint(x));
  return {};
}

Result<void> write_floats(Encoder& e, const std::vector<double>& v) {
  QV_CHECK(e.write_array_head(v.size()));
  for (auto x : v) QV_CHECK(e.write_float(x));
  return {};
}

Result<void> write_map(Encoder& e, const std::vector<std::uint64_t>& v) {
  QV_CHECK(e.write_map_head(v.size()));
  for (std::size_t i = 0; i < v.size(); ++i) {
    QV_CHECK(e.write_u128((u128{i % 3 == 0 ? v[i] : 0} << 64) | i));
    QV_CHECK(e.write_uint(v[i] & 0xFFFFFFFF));
  }
  return {};
}

Result<void> write_records(Encoder& e, const std::vector<Rec>& v) {
  QV_CHECK(e.write_array_head(v.size()));
  for (const auto& r : v) {
    QV_CHECK(e.write_map_head(4));
    QV_CHECK(e.write_field("id", r.id));
    QV_CHECK(e.write_field("seconds", r.seconds));
    QV_CHECK(e.write_field("nanos", r.nanos));
    QV_CHECK(e.write_field("name", r.name));
  }
  return {};
}

template <typename F>
std::vector<std::uint8_t> encoded(F&& f) {
  std::vector<std::uint8_t> out;
  Encoder e(out);
  (void)f(e);
  return out;
}

template <typename F>
void run_encode(benchmark::State& state, F&& f) {
  std::size_t bytes = 0;
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    out.clear();
    Encoder e(out);
    auto r = f(e);
    benchmark::DoNotOptimize(r);
    bytes = out.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_EncodeInts(benchmark::State& state) {
  auto v = ints();
  run_encode(state, [&](Encoder& e) { return write_ints(e, v); });
}
BENCHMARK(BM_EncodeInts);

void BM_EncodeFloats(benchmark::State& state) {
  auto v = floats();
  run_encode(state, [&](Encoder& e) { return write_floats(e, v); });
}
BENCHMARK(BM_EncodeFloats);

void BM_EncodeU128Map(benchmark::State& state) {
  auto v = ints();
  run_encode(state, [&](Encoder& e) { return write_map(e, v); });
}
BENCHMARK(BM_EncodeU128Map);

void BM_EncodeRecords(benchmark::State& state) {
  auto v = records();
  run_encode(state, [&](Encoder& e) { return write_records(e, v); });
}
BENCHMARK(BM_EncodeRecords);

void BM_EncodeRecordsBounded(benchmark::State& state) {
  auto v = records();
  std::size_t bytes = 0;
  for (auto _ : state) {
    BoundedEncoding e(64u << 20);
    auto r = write_records(e, v);
    benchmark::DoNotOptimize(r);
    bytes = e.bytes().size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeRecordsBounded);

// The same with the bytes taken out, as encode_database_value_bounded hands
// them to its caller.
void BM_EncodeRecordsBoundedTaken(benchmark::State& state) {
  auto v = records();
  std::size_t bytes = 0;
  for (auto _ : state) {
    BoundedEncoding e(64u << 20);
    auto r = write_records(e, v);
    benchmark::DoNotOptimize(r);
    std::vector<std::uint8_t> out = std::move(e).take();
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeRecordsBoundedTaken);

void BM_EncodeRecordsStream(benchmark::State& state) {
  auto v = records();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::size_t sunk = 0;
    StreamEncoder e([&](std::span<const std::uint8_t> b) -> Result<void> {
      sunk += b.size();
      benchmark::DoNotOptimize(b.data());
      return {};
    });
    auto r = write_records(e, v);
    benchmark::DoNotOptimize(r);
    (void)e.flush();
    bytes = sunk;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeRecordsStream);

void BM_EncodeByteArray(benchmark::State& state) {
  std::mt19937_64 rng(4);
  std::vector<std::uint8_t> payload(1 << 20);
  for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
  run_encode(state, [&](Encoder& e) { return e.write_byte_array(payload); });
}
BENCHMARK(BM_EncodeByteArray);

void BM_DecodeInts(benchmark::State& state) {
  auto bytes = encoded([v = ints()](Encoder& e) { return write_ints(e, v); });
  std::vector<std::uint64_t> out;
  for (auto _ : state) {
    out.clear();
    Decoder d(bytes);
    auto seq = *d.begin_array();
    while (*d.next(seq)) out.push_back(*d.read_u64());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeInts);

void BM_DecodeFloats(benchmark::State& state) {
  auto bytes = encoded([v = floats()](Encoder& e) { return write_floats(e, v); });
  std::vector<double> out;
  for (auto _ : state) {
    out.clear();
    Decoder d(bytes);
    auto seq = *d.begin_array();
    while (*d.next(seq)) out.push_back(*d.read_f64());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeFloats);

void BM_DecodeU128Map(benchmark::State& state) {
  auto bytes = encoded([v = ints()](Encoder& e) { return write_map(e, v); });
  std::vector<std::pair<u128, std::uint32_t>> out;
  for (auto _ : state) {
    out.clear();
    Decoder d(bytes);
    auto seq = *d.begin_map();
    while (*d.next(seq)) {
      u128 k = *d.read_u128();
      out.emplace_back(k, *d.read_u32());
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeU128Map);

DecodeResult<Rec> read_rec(Decoder& d) {
  static constexpr std::string_view kNames[] = {"id", "seconds", "nanos", "name"};
  Rec r{};
  auto seen = QV_TRY(read_fields(d, kNames, [&](std::size_t f) -> DecodeResult<void> {
    switch (f) {
      case 0: r.id = QV_TRY(d.read_u64()); break;
      case 1: r.seconds = QV_TRY(d.read_i64()); break;
      case 2: r.nanos = QV_TRY(d.read_u32()); break;
      default: r.name = std::string(QV_TRY(d.read_text())); break;
    }
    return {};
  }));
  QV_CHECK(require_fields(seen, kNames, 0b1111));
  return r;
}

void BM_DecodeRecords(benchmark::State& state) {
  auto bytes = encoded([v = records()](Encoder& e) { return write_records(e, v); });
  std::vector<Rec> out;
  for (auto _ : state) {
    out.clear();
    Decoder d(bytes);
    auto seq = *d.begin_array();
    while (*d.next(seq)) out.push_back(*read_rec(d));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeRecords);

void BM_DecodeRecordsStream(benchmark::State& state) {
  auto bytes = encoded([v = records()](Encoder& e) { return write_records(e, v); });
  std::vector<Rec> out;
  for (auto _ : state) {
    out.clear();
    std::size_t pos = 0;
    Decoder d(
        [&](std::span<std::uint8_t> buf) -> Result<std::size_t> {
          std::size_t n = std::min(buf.size(), bytes.size() - pos);
          std::memcpy(buf.data(), bytes.data() + pos, n);
          pos += n;
          return n;
        },
        bytes.size());
    auto seq = *d.begin_array();
    while (*d.next(seq)) out.push_back(*read_rec(d));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeRecordsStream);

void BM_DecodeRecordsAsItems(benchmark::State& state) {
  auto bytes = encoded([v = records()](Encoder& e) { return write_records(e, v); });
  for (auto _ : state) {
    auto it = decode_item(bytes);
    benchmark::DoNotOptimize(it);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeRecordsAsItems);

void BM_DecodeIntsAsItems(benchmark::State& state) {
  auto bytes = encoded([v = ints()](Encoder& e) { return write_ints(e, v); });
  for (auto _ : state) {
    auto it = decode_item(bytes);
    benchmark::DoNotOptimize(it);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeIntsAsItems);

void BM_SkipRecords(benchmark::State& state) {
  auto bytes = encoded([v = records()](Encoder& e) { return write_records(e, v); });
  for (auto _ : state) {
    Decoder d(bytes);
    auto r = d.skip();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_SkipRecords);

}  // namespace
}  // namespace qv::types::cbor

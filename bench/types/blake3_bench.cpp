// The hasher fed as canonical encodings feed it: a stream of small fields
// (eight-byte words with a one-byte tag between), against the library
// handed the same bytes whole.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "types/blake3_hash.h"

namespace {

std::vector<std::uint8_t> stream_of(std::size_t bytes) {
  std::vector<std::uint8_t> out(bytes);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 11);
  return out;
}

// Fields of nine bytes: a tag, then a word.
void BM_Blake3Fields(benchmark::State& state) {
  const auto bytes = stream_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    qv::types::Blake3 h = qv::types::Blake3::derived_key("quorvanta.bench.v1");
    std::size_t at = 0;
    for (; at + 9 <= bytes.size(); at += 9) {
      h.update_byte(bytes[at]);
      h.update(bytes.data() + at + 1, 8);
    }
    h.update(bytes.data() + at, bytes.size() - at);
    benchmark::DoNotOptimize(h.digest());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Blake3Fields)->Arg(300)->Arg(4 << 10)->Arg(256 << 10)->Arg(4 << 20);

void BM_Blake3Whole(benchmark::State& state) {
  const auto bytes = stream_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    blake3_hasher h;
    blake3_hasher_init_derive_key(&h, "quorvanta.bench.v1");
    blake3_hasher_update(&h, bytes.data(), bytes.size());
    std::uint8_t out[32];
    blake3_hasher_finalize(&h, out, sizeof(out));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Blake3Whole)->Arg(300)->Arg(4 << 10)->Arg(256 << 10)->Arg(4 << 20);

}  // namespace

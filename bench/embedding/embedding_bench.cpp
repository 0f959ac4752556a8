// Tokenisation throughput, the machine's fp32 GEMM peak, and encoder
// throughput (tokens/s and achieved GFLOP/s) on the tiny test model and on one
// block of the pinned widths, at batch 1 and 32 rows of 128 tokens.
// Threads: OPENBLAS_NUM_THREADS (set it to 1 for per-core figures).

#include <benchmark/benchmark.h>
#include <cblas.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "artifact_loader/verified_safetensors.h"
#include "embedding/bidirectional_encoder.h"
#include "embedding/tiny_model.h"
#include "embedding/tokenizer.h"

namespace {

using namespace qv::embedding;

// Text of varied words (from syllables), so the word cache does not make every
// word a hit.
std::string sample_text(std::size_t bytes) {
  static const char* syl[] = {"ka", "lo",  "the", "graph", "ri",  "on", "tu", "ve",
                              "mi", "sor", "da",  "base",  "ing", "qu", "er"};
  std::mt19937 rng(11);
  std::string out;
  while (out.size() < bytes) {
    const int n = 1 + static_cast<int>(rng() % 4);
    out += ' ';
    for (int i = 0; i < n; ++i) out += syl[rng() % std::size(syl)];
    if (rng() % 9 == 0) out += ", ";
    if (rng() % 17 == 0) out += std::to_string(rng() % 100000);
    if (rng() % 29 == 0) out += ".\n";
  }
  return out;
}

void BM_Tokenize(benchmark::State& state) {
  const Tokenizer tok = *Tokenizer::from_json(testing::tiny_tokenizer_json().dump());
  const std::string text = sample_text(1 << 20);
  std::size_t tokens = 0;
  for (auto _ : state) {
    auto e = tok.encode(text, true);
    tokens = e->ids.size();
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(BM_Tokenize)->Unit(benchmark::kMillisecond);

void BM_GemmPeak(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<float> a(static_cast<std::size_t>(n) * n, 0.5f), b(a), c(a.size());
  for (auto _ : state) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f, c.data(), n);
    benchmark::ClobberMemory();
  }
  state.counters["GFLOPS"] =
      benchmark::Counter(2.0 * n * n * static_cast<double>(n) * static_cast<double>(state.iterations()) / 1e9,
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GemmPeak)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Model {
  BidirectionalEncoder encoder;
  double linear_flops_per_token;
};

Model build(const BidirectionalEncoderConfig& c) {
  const std::string bytes = testing::safetensors_bytes(c, 5);
  std::string tmpl = (std::filesystem::temp_directory_path() / "qv-bench-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(tmpl.data());
  const auto path = dir / "model.safetensors";
  testing::write_file(path, bytes);
  auto wb = qv::artifact_loader::mmap_verified_safetensors_sha256_exact(path, bytes.size(), testing::sha256_of(bytes));
  auto enc = BidirectionalEncoder::load(*wb, c, 8192);
  std::filesystem::remove_all(dir);  // the weights are copies
  // One pass first: the first grows the encoder's scratch buffers.
  std::vector<std::uint32_t> warm(32 * 128, 1);
  (void)enc->forward(warm, 32, 128);
  const double H = static_cast<double>(c.hidden_size), I = static_cast<double>(c.intermediate_size);
  const double q = static_cast<double>(c.num_attention_heads * c.head_dim);
  const double kv = static_cast<double>(c.num_key_value_heads * c.head_dim);
  const double per_layer = 2.0 * (H * (q + 2 * kv) + q * H + 3 * H * I);
  return {std::move(*enc), per_layer * static_cast<double>(c.num_hidden_layers)};
}

void run_encoder(benchmark::State& state, const Model& m) {
  const std::size_t rows = static_cast<std::size_t>(state.range(0)), len = 128;
  std::vector<std::uint32_t> ids(rows * len);
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::uint32_t>(1 + i % 200);
  for (auto _ : state) {
    auto h = m.encoder.forward(ids, rows, len);
    benchmark::DoNotOptimize(h);
  }
  const double tokens = static_cast<double>(rows * len) * static_cast<double>(state.iterations());
  state.counters["tokens/s"] = benchmark::Counter(tokens, benchmark::Counter::kIsRate);
  // Matrix products only (the projections); attention adds 4·len·q per token.
  state.counters["GFLOPS"] = benchmark::Counter(tokens * m.linear_flops_per_token / 1e9, benchmark::Counter::kIsRate);
}

void BM_EncoderTiny(benchmark::State& state) {
  static const Model m = build(testing::tiny_config(testing::tiny_vocab_size()));
  run_encoder(state, m);
}
BENCHMARK(BM_EncoderTiny)->Arg(1)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

// One block of the pinned model's widths (a small vocabulary: the embedding
// lookup costs nothing); the full model runs sixteen of them.
void BM_EncoderPinnedWidthOneBlock(benchmark::State& state) {
  static const Model m = [] {
    auto c = BidirectionalEncoderConfig::pinned();
    c.vocab_size = 256;
    c.num_hidden_layers = 1;
    return build(c);
  }();
  run_encoder(state, m);
}
BENCHMARK(BM_EncoderPinnedWidthOneBlock)->Arg(1)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

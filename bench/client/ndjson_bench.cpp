// Reading a query answer's body: NDJSON event lines split from 16 KiB network
// chunks, decoded, then folded into one result.

#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "client/http_client.h"

namespace {

using namespace qv;

// `batches` batch lines of `rows` rows with an integer, a string and a float.
std::string answer_body(std::size_t batches, std::size_t rows) {
  constexpr const char* kId = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  std::string body = fmt::format(
      R"({{"type":"schema","request_id":"{}","columns":[{{"name":"i","value_type":"INTEGER","nullable":false}},{{"name":"s","value_type":"STRING","nullable":false}},{{"name":"f","value_type":"FLOAT","nullable":true}}]}})",
      kId);
  body += '\n';
  for (std::size_t b = 0; b < batches; ++b) {
    std::string i, s, f;
    for (std::size_t r = 0; r < rows; ++r) {
      const char* sep = r == 0 ? "" : ",";
      i += fmt::format(R"({}{{"type":"integer","value":"{}"}})", sep, b * rows + r);
      s += fmt::format(R"({}{{"type":"string","value":"name-{}"}})", sep, r);
      f += fmt::format(R"({}{{"type":"float","value":{}.5}})", sep, r);
    }
    body += fmt::format(
        R"({{"type":"batch","request_id":"{}","sequence":{},"row_count":{},"columns":[{{"name":"i","value_type":"INTEGER","values":[{}]}},{{"name":"s","value_type":"STRING","values":[{}]}},{{"name":"f","value_type":"FLOAT","values":[{}]}}]}})",
        kId, b, rows, i, s, f);
    body += '\n';
  }
  body += fmt::format(
      R"({{"type":"summary","request_id":"{}","bookmark":{{"term":1,"index":2}},"statistics":{{"elapsed_ms":1,"elapsed_us":1000,"rows":{},"nodes":0,"edges":0,"updates":0}},"truncated":false,"truncation_reason":null}})",
      kId, batches * rows);
  body += '\n';
  return body;
}

void BM_ReadAndFoldAnswer(benchmark::State& state) {
  const std::size_t batches = static_cast<std::size_t>(state.range(0));
  const std::size_t rows = 1024;
  const std::string body = answer_body(batches, rows);
  constexpr std::size_t kChunk = 16384;
  for (auto _ : state) {
    client::EventLineReader reader;
    for (std::size_t at = 0; at < body.size(); at += kChunk) {
      if (!reader.feed(std::string_view(body).substr(at, kChunk))) state.SkipWithError("feed failed");
    }
    auto events = std::move(reader).finish();
    auto result = query::fold_events(std::move(*events));
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batches * rows));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_ReadAndFoldAnswer)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace

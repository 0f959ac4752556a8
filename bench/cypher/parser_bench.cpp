#include <benchmark/benchmark.h>

#include "cypher/syntax/lexer.h"
#include "cypher/syntax/parser.h"

namespace {

// A typical read query of about 200 bytes.
constexpr std::string_view kQuery =
    "MATCH (p:Person {name: $name})-[:KNOWS*1..2]->(f:Person)-[:LIVES_IN]->(c:City) "
    "WHERE f.age >= 18 AND c.name STARTS WITH 'Ber' AND NOT f.blocked "
    "RETURN f.name AS friend, c.name AS city, count(*) AS n ORDER BY n DESC LIMIT 10";

void BM_LexAndParseTypicalQuery(benchmark::State& state) {
  for (auto _ : state) {
    auto q = qv::cypher::parser::parse(kQuery);
    benchmark::DoNotOptimize(q);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kQuery.size()));
}
BENCHMARK(BM_LexAndParseTypicalQuery);

void BM_LexLargeText(benchmark::State& state) {
  std::string text;
  while (text.size() < (1u << 20)) text += kQuery, text += '\n';
  for (auto _ : state) {
    auto t = qv::cypher::Lexer::collect(text);
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LexLargeText);

}  // namespace

namespace {

// The lexer alone: tokens are produced one at a time and dropped, as a
// streaming consumer (such as a plan-cache key encoder) would.
void BM_LexStream(benchmark::State& state) {
  std::string text;
  while (text.size() < (1u << 20)) text += kQuery, text += '\n';
  for (auto _ : state) {
    qv::cypher::Lexer lexer(text);
    std::size_t count = 0;
    for (;;) {
      auto t = lexer.next_token();
      if (!t || t->kind == qv::cypher::TokenKind::End) break;
      ++count;
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LexStream);

}  // namespace

// Index lookups and statistics refresh against the size of the index.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <string>
#include <vector>

#include "graph/index/runtime_index.h"
#include "graph/index/statistics.h"
#include "graph/index/tokenizer.h"
#include "types/cbor.h"

using namespace qv::graph;
namespace types = qv::types;

namespace {

// One key per row: Integer i on row i, then a few pending changes.
ScalarPostings scalar_index(std::int64_t n) {
  std::vector<PostingMap<IndexKey>::Entry> entries;
  entries.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    RowBitmap rows;
    rows.add(static_cast<std::uint32_t>(i));
    entries.push_back({IndexKey::integer(i), std::move(rows)});
  }
  ScalarPostings p;
  p.postings = PostingMapRef<IndexKey>::make(std::move(entries));
  for (std::int64_t i = 0; i < 64; ++i) p.append(IndexKey::integer(i * 7), static_cast<std::uint32_t>(n + i), true);
  return p;
}

void BM_EqualityLookup(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const ScalarPostings p = scalar_index(n);
  std::int64_t i = 0;
  for (auto _ : state) {
    auto rows = p.get(IndexKey::integer((i * 2654435761) % n));
    benchmark::DoNotOptimize(rows);
    ++i;
  }
}
BENCHMARK(BM_EqualityLookup)->Arg(1'000)->Arg(100'000)->Arg(1'000'000);

// A range of 100 keys wherever it starts.
void BM_RangeLookup(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const ScalarPostings p = scalar_index(n);
  std::int64_t i = 0;
  for (auto _ : state) {
    const std::int64_t lo = (i * 2654435761) % (n - 100);
    auto rows =
        p.between({IndexKey::integer(lo), BoundKind::Inclusive}, {IndexKey::integer(lo + 99), BoundKind::Inclusive});
    benchmark::DoNotOptimize(rows);
    ++i;
  }
}
BENCHMARK(BM_RangeLookup)->Arg(1'000)->Arg(100'000)->Arg(1'000'000);

void BM_AppendPostingDelta(benchmark::State& state) {
  ScalarPostings p = scalar_index(1000);
  std::uint32_t row = 0;
  for (auto _ : state) {
    p.append(IndexKey::integer(row % 5000), row, (row & 1) == 0);
    ++row;
  }
}
BENCHMARK(BM_AppendPostingDelta);

void BM_TextTermLookup(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  TextIndex building;
  for (std::int64_t i = 0; i < n; ++i)
    building.upsert(static_cast<std::uint32_t>(i), "word" + std::to_string(i % 5000) + " common text");
  const TextIndex t = fold_text_build(building);
  std::int64_t i = 0;
  for (auto _ : state) {
    auto rows = t.term_cardinality("word" + std::to_string(i % 5000));
    benchmark::DoNotOptimize(rows);
    ++i;
  }
}
BENCHMARK(BM_TextTermLookup)->Arg(10'000)->Arg(200'000);

void BM_Tokenize(benchmark::State& state) {
  const std::string ascii = "The quick brown fox jumps over the lazy dog, 2024 edition!";
  const std::string unicode = "Ｔｈｅ ﬁle naïve Straße ΣΊΣΥΦΟΣ 東京 2024";
  const std::string& text = state.range(0) == 0 ? ascii : unicode;
  for (auto _ : state) benchmark::DoNotOptimize(tokenize(text));
}
BENCHMARK(BM_Tokenize)->Arg(0)->Arg(1);

std::size_t heap_bytes() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Reading a stored equality index back: `range(0)` keys, each on `range(1)`
// rows (one for an id). Reports the heap the decoded index holds.
void BM_EqualityIndexDecode(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const std::int64_t per = state.range(1);
  std::vector<PostingMap<IndexKey>::Entry> entries;
  entries.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    RowBitmap rows;
    for (std::int64_t r = 0; r < per; ++r) rows.add(static_cast<std::uint32_t>((i * per + r) * 7 % (n * per)));
    entries.push_back({IndexKey::integer(i * 3), std::move(rows)});
  }
  ScalarPostings p;
  p.postings = PostingMapRef<IndexKey>::make(std::move(entries));
  std::vector<std::uint8_t> bytes;
  types::cbor::Encoder enc(bytes);
  if (!RuntimeIndex::equality(std::move(p))->serialize(enc)) {
    state.SkipWithError("serialize failed");
    return;
  }
  double held = 0;
  for (auto _ : state) {
    const std::size_t before = heap_bytes();
    types::cbor::Decoder d{std::span<const std::uint8_t>(bytes)};
    auto r = RuntimeIndex::deserialize(d);
    if (!r) {
      state.SkipWithError("decode failed");
      return;
    }
    held = static_cast<double>(heap_bytes() - before);
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    r = {};
    state.ResumeTiming();
  }
  state.counters["stored_MiB"] = static_cast<double>(bytes.size()) / (1 << 20);
  state.counters["held_MiB"] = held / (1 << 20);
  state.counters["held_B_per_key"] = held / static_cast<double>(n);
}
BENCHMARK(BM_EqualityIndexDecode)
    ->Args({625'000, 1})
    ->Args({2'500'000, 1})
    ->Args({250'000, 10})
    ->Unit(benchmark::kMillisecond);

// A graph whose counts are cached, as the store keeps them.
class CachedCountsGraph final : public IndexGraph {
 public:
  explicit CachedCountsGraph(std::uint64_t nodes) : nodes_(nodes) {
    for (std::uint64_t l = 0; l < 64; ++l) labels_.insert_cow(map_key(0, l), LayerTriple{nodes / 64, 0, 0});
  }
  std::uint64_t node_rows() const override { return nodes_; }
  bool node_is_deleted(std::uint32_t) const override { return false; }
  std::vector<types::LabelId> node_labels(std::uint32_t) const override { return {}; }
  std::optional<types::ScalarValue> node_property(std::uint32_t, types::PropertyId) const override { return {}; }
  std::vector<IndexPropertyPair> node_properties(std::uint32_t) const override { return {}; }
  std::optional<std::uint32_t> node_row(types::NodeId) const override { return {}; }
  types::NodeId node_id(std::uint32_t r) const override { return types::NodeId(r); }
  std::uint64_t node_revision(std::uint32_t) const override { return 1; }
  types::Layer node_layer(std::uint32_t) const override { return types::Layer::OBSERVED; }
  std::uint64_t edge_rows() const override { return 0; }
  bool edge_is_deleted(std::uint32_t) const override { return false; }
  types::Layer edge_layer(std::uint32_t) const override { return types::Layer::OBSERVED; }
  types::RelationshipTypeId edge_type(std::uint32_t) const override { return {}; }
  std::uint32_t edge_source(std::uint32_t) const override { return 0; }
  std::uint32_t edge_target(std::uint32_t) const override { return 0; }
  std::vector<IndexPropertyPair> edge_properties(std::uint32_t) const override { return {}; }
  std::optional<std::string_view> label_name(types::LabelId) const override { return {}; }
  std::optional<std::string_view> property_name(types::PropertyId) const override { return {}; }
  std::vector<types::PropertyId> declared_properties() const override { return {}; }
  std::array<std::uint8_t, 32> schema_generation() const override { return {}; }
  std::uint64_t revision() const override { return ++revision_; }
  std::pair<std::uint64_t, std::uint64_t> live_counts() const override { return {nodes_, 0}; }
  LayerTriple node_layer_totals() const override { return {nodes_, 0, 0}; }
  LayerTriple relationship_layer_totals() const override { return {}; }
  std::pair<LayerTripleMap, LayerTripleMap> optimizer_count_generations() const override { return {labels_, types_}; }

 private:
  std::uint64_t nodes_;
  mutable std::uint64_t revision_ = 0;
  LayerTripleMap labels_, types_;
};

void BM_StatisticsRefresh(benchmark::State& state) {
  const CachedCountsGraph g(static_cast<std::uint64_t>(state.range(0)));
  StatisticsSnapshot s = StatisticsSnapshot::count_summary(g, {});
  for (auto _ : state) {
    s.refresh_counts(g, {});
    benchmark::DoNotOptimize(s.count_revision);
  }
}
BENCHMARK(BM_StatisticsRefresh)->Arg(1'000)->Arg(10'000'000);

}  // namespace

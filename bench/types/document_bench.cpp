// Canonical document codec throughput on realistic list and map values.
#include <benchmark/benchmark.h>

#include <random>

#include "types/document.h"

using namespace qv::types;

namespace {

DocumentItem s(ScalarValue v) { return DocumentItem(std::move(v)); }

std::string word(std::mt19937& rng, std::size_t min_len, std::size_t max_len) {
  std::size_t n = min_len + rng() % (max_len - min_len + 1);
  std::string w;
  for (std::size_t i = 0; i < n; ++i) w.push_back(static_cast<char>('a' + rng() % 26));
  return w;
}

// A product-like record: a dozen typed fields, one of them a short tag list.
DocumentItem record(std::mt19937& rng) {
  DocumentItemMap m;
  m.insert("id", s(ScalarValue::integer(static_cast<std::int64_t>(rng()))));
  m.insert("name", s(ScalarValue::string(word(rng, 6, 24))));
  m.insert("price", s(ScalarValue::float_(rng() / 1000.0)));
  m.insert("active", s(ScalarValue::boolean(rng() % 2)));
  m.insert("created", s(ScalarValue::date(18000 + rng() % 2000)));
  m.insert("category", s(ScalarValue::string(word(rng, 4, 12))));
  m.insert("stock", s(ScalarValue::integer(rng() % 1000)));
  m.insert("rating", s(ScalarValue::float_((rng() % 50) / 10.0)));
  std::vector<DocumentItem> tags;
  for (int i = 0; i < 3; ++i) tags.push_back(s(ScalarValue::string(word(rng, 3, 10))));
  m.insert("tags", DocumentItem(std::move(tags)));
  m.insert("updated", s(ScalarValue::local_date_time({1'700'000'000 + static_cast<std::int64_t>(rng() % 1000000), 0})));
  return DocumentItem(std::move(m));
}

DocumentItem make(int shape) {
  std::mt19937 rng(42);
  std::vector<DocumentItem> items;
  switch (shape) {
    case 0:  // 1,000 integers
      for (int i = 0; i < 1000; ++i) items.push_back(s(ScalarValue::integer(static_cast<std::int64_t>(rng()))));
      return DocumentItem(std::move(items));
    case 1:  // 1,000 floats
      for (int i = 0; i < 1000; ++i) items.push_back(s(ScalarValue::float_(rng() / 7.0)));
      return DocumentItem(std::move(items));
    case 2:  // 500 short strings
      for (int i = 0; i < 500; ++i) items.push_back(s(ScalarValue::string(word(rng, 4, 20))));
      return DocumentItem(std::move(items));
    case 3:  // one record (a map value)
      return record(rng);
    default:  // 100 records
      for (int i = 0; i < 100; ++i) items.push_back(record(rng));
      return DocumentItem(std::move(items));
  }
}

RootKind root_of(int shape) { return shape == 3 ? RootKind::Map : RootKind::List; }

const char* kShapeNames[] = {"ints1000", "floats1000", "strings500", "record", "records100"};

void BM_DocumentEncode(benchmark::State& state) {
  int shape = static_cast<int>(state.range(0));
  DocumentItem tree = make(shape);
  std::size_t size = document::encode(tree.clone(), root_of(shape)).value().size();
  constexpr int kBatch = 64;
  std::vector<DocumentItem> batch;
  while (state.KeepRunningBatch(kBatch)) {
    state.PauseTiming();
    batch.clear();
    for (int i = 0; i < kBatch; ++i) batch.push_back(tree.clone());
    state.ResumeTiming();
    for (auto& t : batch) benchmark::DoNotOptimize(document::encode(std::move(t), root_of(shape)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.SetLabel(kShapeNames[shape]);
}

void BM_DocumentDecode(benchmark::State& state) {
  int shape = static_cast<int>(state.range(0));
  SharedBytes bytes = document::encode(make(shape), root_of(shape)).value();
  for (auto _ : state) benchmark::DoNotOptimize(document::decode(bytes.span(), root_of(shape)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.SetLabel(kShapeNames[shape]);
}

void BM_DocumentValidate(benchmark::State& state) {
  int shape = static_cast<int>(state.range(0));
  SharedBytes bytes = document::encode(make(shape), root_of(shape)).value();
  for (auto _ : state) benchmark::DoNotOptimize(document::validate_canonical(bytes.span(), root_of(shape)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.SetLabel(kShapeNames[shape]);
}

void BM_ScalarValueCopy(benchmark::State& state) {
  ScalarValue v = ScalarValue::string("a shared text payload");
  for (auto _ : state) {
    ScalarValue c = v;
    benchmark::DoNotOptimize(c);
  }
}

}  // namespace

BENCHMARK(BM_DocumentEncode)->DenseRange(0, 4);
BENCHMARK(BM_DocumentDecode)->DenseRange(0, 4);
BENCHMARK(BM_DocumentValidate)->DenseRange(0, 4);
BENCHMARK(BM_ScalarValueCopy);

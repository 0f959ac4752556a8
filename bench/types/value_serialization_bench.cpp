// Throughput of the durable CBOR form of property values: list and map values
// (document bytes written as arrays of byte values) and mixed property lists.
#include <benchmark/benchmark.h>

#include <random>

#include "types/document.h"
#include "types/value_serialization.h"

using namespace qv::types;

namespace {

std::string word(std::mt19937& rng, std::size_t lo, std::size_t hi) {
  std::size_t n = lo + rng() % (hi - lo + 1);
  std::string w;
  for (std::size_t i = 0; i < n; ++i) w.push_back(static_cast<char>('a' + rng() % 26));
  return w;
}

// 0: a list of 1,000 integers; 1: a map record of ten fields; 2: a list of 100
// such records; 3: a property list of 12 mixed scalars.
ScalarValue list_value(int shape, std::mt19937& rng) {
  auto record = [&] {
    DocumentItemMap m;
    m.insert("id", DocumentItem(ScalarValue::integer(static_cast<std::int64_t>(rng()))));
    m.insert("name", DocumentItem(ScalarValue::string(word(rng, 6, 24))));
    m.insert("price", DocumentItem(ScalarValue::float_(rng() / 1000.0)));
    m.insert("active", DocumentItem(ScalarValue::boolean(rng() % 2)));
    m.insert("created", DocumentItem(ScalarValue::date(18000 + rng() % 2000)));
    m.insert("category", DocumentItem(ScalarValue::string(word(rng, 4, 12))));
    m.insert("stock", DocumentItem(ScalarValue::integer(rng() % 1000)));
    m.insert("rating", DocumentItem(ScalarValue::float_((rng() % 50) / 10.0)));
    std::vector<DocumentItem> tags;
    for (int i = 0; i < 3; ++i) tags.emplace_back(ScalarValue::string(word(rng, 3, 10)));
    m.insert("tags", DocumentItem(std::move(tags)));
    return m;
  };
  std::vector<DocumentItem> items;
  switch (shape) {
    case 0:
      for (int i = 0; i < 1000; ++i) items.emplace_back(ScalarValue::integer(static_cast<std::int64_t>(rng())));
      return ScalarValue::list(DocumentList::new_(std::move(items)).value());
    case 1: return ScalarValue::map(DocumentMap::new_(record()).value());
    default:
      for (int i = 0; i < 100; ++i) items.emplace_back(record());
      return ScalarValue::list(DocumentList::new_(std::move(items)).value());
  }
}

PropertyList property_list(std::mt19937& rng) {
  PropertyList l;
  std::uint64_t p = 0;
  for (int i = 0; i < 3; ++i) {
    l.emplace_back(PropertyId(p++), ScalarValue::integer(static_cast<std::int64_t>(rng())));
    l.emplace_back(PropertyId(p++), ScalarValue::string(word(rng, 5, 30)));
    l.emplace_back(PropertyId(p++), ScalarValue::float_(rng() / 3.0));
    l.emplace_back(PropertyId(p++), ScalarValue::local_date_time({1'700'000'000, 5}));
  }
  return l;
}

const char* kNames[] = {"list_ints1000", "map_record", "list_records100", "property_list12"};

std::vector<std::uint8_t> encoded(int shape) {
  std::mt19937 rng(42);
  std::vector<std::uint8_t> out;
  cbor::Encoder enc(out);
  if (shape == 3) {
    (void)serialize_property_list(enc, property_list(rng));
  } else {
    (void)serialize(enc, list_value(shape, rng));
  }
  return out;
}

void BM_ValueSerializationEncode(benchmark::State& state) {
  int shape = static_cast<int>(state.range(0));
  std::mt19937 rng(42);
  ScalarValue v = shape == 3 ? ScalarValue() : list_value(shape, rng);
  PropertyList pl = property_list(rng);
  std::size_t size = encoded(shape).size();
  std::vector<std::uint8_t> out;
  out.reserve(size);
  for (auto _ : state) {
    out.clear();
    cbor::Encoder enc(out);
    benchmark::DoNotOptimize(shape == 3 ? serialize_property_list(enc, pl) : serialize(enc, v));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.SetLabel(kNames[shape]);
}

// Snapshot path: straight from the bytes, documents validated.
void BM_ValueSerializationStreamDecode(benchmark::State& state) {
  int shape = static_cast<int>(state.range(0));
  auto bytes = encoded(shape);
  for (auto _ : state) {
    cbor::Decoder d(bytes);
    benchmark::DoNotOptimize(deserialize_value(d));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.SetLabel(kNames[shape]);
}

// Log path: the record is decoded into items first, then read.
void BM_ValueSerializationBufferedDecode(benchmark::State& state) {
  int shape = static_cast<int>(state.range(0));
  auto bytes = encoded(shape);
  for (auto _ : state) {
    auto item = cbor::decode_item(bytes);
    if (shape == 3) {
      benchmark::DoNotOptimize(deserialize_property_list(*item));
    } else {
      benchmark::DoNotOptimize(deserialize_value(*item));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.SetLabel(kNames[shape]);
}

// The decoding step alone: bytes into items, items freed.
void BM_ValueSerializationDecodeItems(benchmark::State& state) {
  int shape = static_cast<int>(state.range(0));
  auto bytes = encoded(shape);
  for (auto _ : state) benchmark::DoNotOptimize(cbor::decode_item(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.SetLabel(kNames[shape]);
}

// The reading step alone, over items decoded beforehand.
void BM_ValueSerializationFromItems(benchmark::State& state) {
  int shape = static_cast<int>(state.range(0));
  auto bytes = encoded(shape);
  auto item = cbor::decode_item(bytes).value();
  for (auto _ : state) {
    if (shape == 3) {
      benchmark::DoNotOptimize(deserialize_property_list(item));
    } else {
      benchmark::DoNotOptimize(deserialize_value(item));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.SetLabel(kNames[shape]);
}

}  // namespace

BENCHMARK(BM_ValueSerializationFromItems)->DenseRange(0, 3);
BENCHMARK(BM_ValueSerializationEncode)->DenseRange(0, 3);
BENCHMARK(BM_ValueSerializationStreamDecode)->DenseRange(0, 2);
BENCHMARK(BM_ValueSerializationBufferedDecode)->DenseRange(0, 3);
BENCHMARK(BM_ValueSerializationDecodeItems)->DenseRange(0, 3);

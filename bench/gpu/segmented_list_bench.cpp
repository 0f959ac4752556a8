// Key-value lists of a 1M-row grouped relation on the device beside the
// CPU reference's evaluation of the same comprehension, row by row as the
// CPU program projects it (upload and decoding included on the device).
// Shapes: two names over short texts, four names a third of them null,
// and eight names over 32-byte texts. Run under `taskset -c 2-9` for the
// figures on 8 cores (docs/perf/gpu.md).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "execution/backend/resident_quantifier_eval.h"
#include "gpu/metal/segmented_graph_programs.h"
#include "gpu/mtl/device.h"

namespace {

using namespace qv;
using Tag = execution::ResidentSegmentedValueTag;
using X = execution::ResidentQuantifierExpression;
using V = execution::ResidentQuantifierValue;

constexpr std::uint64_t kRows = 1'000'000;

struct Shape {
  std::uint16_t names;
  std::uint64_t text_bytes;
  unsigned null_one_in;  // 0: none null
};
const Shape kShapes[] = {{2, 6, 0}, {4, 8, 3}, {8, 32, 0}};

struct Input {
  gpu::SegmentedKeyValueList list;
  std::vector<execution::ResidentSegmentedCell> cells;
  std::vector<std::uint8_t> arena;
  X expression;
};

const Input& input(std::size_t shape) {
  static std::vector<std::unique_ptr<Input>> made(std::size(kShapes));
  if (made[shape]) return *made[shape];
  const Shape& s = kShapes[shape];
  auto in = std::make_unique<Input>();
  in->list.separator = "->";
  X has, value;
  has.kind = value.kind = X::Kind::Case;
  has.operand = std::make_unique<X>(X::of_slot(s.names));
  value.operand = std::make_unique<X>(X::of_slot(s.names));
  std::vector<V> names;
  for (std::uint16_t j = 0; j < s.names; ++j) {
    const std::string name = "key_" + std::to_string(j);
    in->list.names.push_back(name);
    in->list.tested.push_back(j);
    in->list.values.push_back(j);
    names.push_back(V::of_string(name));
    X present;
    present.kind = X::Kind::IsNull;
    present.negated = true;
    present.children.push_back(X::of_slot(j));
    has.children.push_back(X::of_literal(V::of_string(name)));
    has.children.push_back(std::move(present));
    value.children.push_back(X::of_literal(V::of_string(name)));
    value.children.push_back(X::of_slot(j));
  }
  has.default_ = std::make_unique<X>(X::of_literal(V::of_boolean(false)));
  value.default_ = std::make_unique<X>(X::of_literal(V::null()));
  in->expression.kind = X::Kind::ListComprehension;
  in->expression.slot = s.names;
  in->expression.children.push_back(X::of_literal(V::of_list(std::move(names))));
  in->expression.predicate = std::make_unique<X>(std::move(has));
  in->expression.projection = std::make_unique<X>(X::of_binary(
      X::of_binary(X::of_slot(s.names), execution::ResidentQuantifierBinary::Add, X::of_literal(V::of_string("->"))),
      execution::ResidentQuantifierBinary::Add, std::move(value)));
  std::mt19937_64 rng(3);
  in->cells.reserve(kRows * s.names);
  for (std::uint64_t r = 0; r < kRows; ++r) {
    for (std::uint16_t j = 0; j < s.names; ++j) {
      if (s.null_one_in != 0 && rng() % s.null_one_in == 0) {
        in->cells.push_back({});
        continue;
      }
      in->cells.push_back({Tag::String, in->arena.size(), s.text_bytes});
      for (std::uint64_t b = 0; b < s.text_bytes; ++b) in->arena.push_back(static_cast<std::uint8_t>('a' + rng() % 26));
    }
  }
  made[shape] = std::move(in);
  return *made[shape];
}

const gpu::tensor::MetalDevice& device() {
  static const auto* d =
      new gpu::tensor::MetalDevice(gpu::tensor::MetalDevice::over(gpu::mtl::Device::create_system_default_device()));
  return *d;
}

void BM_SegmentedListDevice(benchmark::State& state) {
  const auto shape = static_cast<std::size_t>(state.range(0));
  const Input& in = input(shape);
  types::CancellationToken cancel;
  for (auto _ : state) {
    auto made = gpu::device_segmented_key_value_lists(device(), in.list, in.cells, kRows, kShapes[shape].names,
                                                      in.arena, cancel);
    if (!made) state.SkipWithError(made.error().message().c_str());
    benchmark::DoNotOptimize(made);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

// The reference's projection: each row's values bound in its slots, the
// comprehension evaluated, its texts kept.
void BM_SegmentedListCpuReference(benchmark::State& state) {
  const auto shape = static_cast<std::size_t>(state.range(0));
  const Input& in = input(shape);
  const std::uint16_t width = kShapes[shape].names;
  types::CancellationToken cancel;
  for (auto _ : state) {
    std::uint64_t items = 0;
    execution::ResidentQuantifierRow row(width + 1);
    for (std::uint64_t r = 0; r < kRows; ++r) {
      for (std::uint16_t j = 0; j < width; ++j) {
        const auto& c = in.cells[r * width + j];
        row[j] =
            c.tag == Tag::Null
                ? V::null()
                : V::of_string(std::string(reinterpret_cast<const char*>(in.arena.data()) + c.payload, c.auxiliary));
      }
      auto v = execution::resident_quantifier_evaluate(in.expression, row, width, cancel);
      if (!v) {
        state.SkipWithError(v.error().message().c_str());
        break;
      }
      items += v->items.size();
    }
    benchmark::DoNotOptimize(items);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

BENCHMARK(BM_SegmentedListDevice)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SegmentedListCpuReference)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

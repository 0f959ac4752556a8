// Quantifier programs over 1M source rows on the device beside the CPU
// reference, image building, upload and decoding included. Shapes: a list
// predicate over a list each row builds, counted; a predicate over a
// literal list, counted; a filter over a 1M-item list parameter, counted;
// a projection of every item to a text and a truth value (1M rows out);
// list predicates over 100,000 ten-item lists. Run under `taskset -c 2-9`
// for the figures on 8 cores (docs/perf/quantifier-programs.md).
#include <benchmark/benchmark.h>

#include <vector>

#include "execution/cpu/cpu_quantifier.h"
#include "execution/result/value.h"
#include "gpu/metal/quantifier_programs.h"
#include "gpu/mtl/device.h"

namespace {

using namespace qv;
using V = execution::ResidentQuantifierValue;
using E = execution::ResidentQuantifierExpression;
using B = execution::ResidentQuantifierBinary;
using Q = execution::ResidentQuantifierKind;
using Stage = execution::ResidentQuantifierStage;
using execution::ResidentObligationScope;

constexpr std::int64_t kRows = 1'000'000;

E lit(V v) { return E::of_literal(std::move(v)); }
E num(std::int64_t v) { return lit(V::of_integer(v)); }
E slot(std::uint16_t s) { return E::of_slot(s); }
E bin(E a, B op, E b) { return E::of_binary(std::move(a), op, std::move(b)); }
E quantified(Q q, std::uint16_t var, E list, E body) {
  E e;
  e.kind = E::Kind::Predicate;
  e.quantifier = q;
  e.slot = var;
  e.children.push_back(std::move(list));
  e.children.push_back(std::move(body));
  return e;
}
E list_of(std::vector<E> items) {
  E e;
  e.kind = E::Kind::List;
  e.children = std::move(items);
  return e;
}
E when_else(E when, E then, E otherwise) {
  E e;
  e.kind = E::Kind::Case;
  e.children.push_back(std::move(when));
  e.children.push_back(std::move(then));
  e.default_ = std::make_unique<E>(std::move(otherwise));
  return e;
}
Stage filter(E e) {
  Stage s;
  s.kind = Stage::Kind::Filter;
  s.expression = std::move(e);
  return s;
}
Stage count_to(std::uint16_t out) {
  Stage s;
  s.kind = Stage::Kind::GroupCount;
  s.count_outputs = {out};
  return s;
}
Stage project(std::vector<std::pair<std::uint16_t, E>> bindings) {
  Stage s;
  s.kind = Stage::Kind::Project;
  s.keep_scope = true;
  for (auto& [out, e] : bindings) s.bindings.push_back({out, std::move(e)});
  return s;
}

struct Shape {
  bool range;  // else the list parameter
  bool lists;  // the parameter's items are ten-item lists
  std::vector<Stage> (*stages)();
  std::vector<std::uint16_t> outputs;
};

std::vector<Stage> any_of_built() {
  // any(y IN [x % 7, x % 11] WHERE y = 0)
  return {filter(quantified(Q::Any, 1, list_of({bin(slot(0), B::Modulo, num(7)), bin(slot(0), B::Modulo, num(11))}),
                            bin(slot(1), B::Equal, num(0)))),
          count_to(2)};
}
std::vector<Stage> all_of_literal() {
  // all(d IN [2, 3, 5] WHERE x % d <> 0)
  std::vector<V> primes = {V::of_integer(2), V::of_integer(3), V::of_integer(5)};
  return {filter(quantified(Q::All, 1, lit(V::of_list(std::move(primes))),
                            bin(bin(slot(0), B::Modulo, slot(1)), B::NotEqual, num(0)))),
          count_to(2)};
}
std::vector<Stage> modulo_filter() {
  return {filter(bin(bin(slot(0), B::Modulo, num(7)), B::Equal, num(3))), count_to(2)};
}
std::vector<Stage> text_projection() {
  return {project(
      {{1, when_else(bin(slot(0), B::Less, num(kRows / 2)), lit(V::of_string("low")), lit(V::of_string("high")))},
       {2, bin(bin(slot(0), B::Modulo, num(7)), B::Equal, num(3))}})};
}
std::vector<Stage> predicates_over_items() {
  return {project({{1, quantified(Q::Any, 3, slot(0), bin(slot(3), B::Greater, num(8)))},
                   {2, quantified(Q::Single, 3, slot(0), bin(slot(3), B::Equal, num(4)))}})};
}

const Shape kShapes[] = {
    {true, false, any_of_built, {2}},
    {true, false, all_of_literal, {2}},
    {false, false, modulo_filter, {2}},
    {false, false, text_projection, {1, 2}},
    {false, true, predicates_over_items, {1, 2}},
};

struct Program {
  std::vector<execution::ResultValue> items;
  execution::ResidentQuantifierProgramRequest request;
};

Program program_of(const Shape& shape) {
  Program p;
  execution::ResidentQuantifierSource source;
  const std::uint64_t max_rows = kRows + 1;
  if (shape.range) {
    execution::ResidentQuantifierRangeSource r;
    r.request.start = 1;
    r.request.end = kRows;
    r.request.max_values = max_rows;
    r.obligation = {9, execution::ResidentObligationKind::Expression,
                    ResidentObligationScope::of(ResidentObligationScope::Kind::Expression, 65533)};
    source = r;
  } else {
    if (shape.lists) {
      for (std::int64_t i = 0; i < kRows / 10; ++i) {
        execution::ResultValue::List l;
        for (std::int64_t k = 0; k < 10; ++k) l.emplace_back(types::ScalarValue::integer((i + k) % 10));
        p.items.emplace_back(std::move(l));
      }
    } else {
      for (std::int64_t i = 0; i < kRows; ++i) p.items.emplace_back(types::ScalarValue::integer(i));
    }
    execution::ResidentQuantifierParameterListSource l;
    l.parameter = "xs";
    l.items = p.items;
    l.obligation = {9, execution::ResidentObligationKind::Expression,
                    ResidentObligationScope::of(ResidentObligationScope::Kind::Expression, 65532)};
    source = l;
  }
  execution::ResidentQuantifierProgram program;
  program.slot_count = 4;
  program.stages = shape.stages();
  for (auto o : shape.outputs) program.outputs.push_back({"c", o});
  for (std::size_t i = 0; i < program.outputs.size(); ++i) program.outputs[i].name += std::to_string(i);
  auto built = execution::ResidentQuantifierProgramRequest::build_with_source(
      {}, {3, 4}, std::move(source), std::move(program), max_rows, execution::kQuantifierMaxListItems, 0);
  if (!built) std::abort();
  p.request = std::move(*built);
  return p;
}

std::int64_t source_rows(const Shape& shape) { return shape.lists ? kRows / 10 : kRows; }

void BM_QuantifierDevice(benchmark::State& state) {
  const Shape& shape = kShapes[state.range(0)];
  const Program p = program_of(shape);
  auto device = gpu::tensor::MetalDevice::over(gpu::mtl::Device::create_system_default_device());
  types::CancellationToken cancel;
  for (auto _ : state) {
    auto image = gpu::build_quantifier_image(p.request);
    if (!image) {
      state.SkipWithError(image.error().message().c_str());
      break;
    }
    auto result = gpu::device_quantifier_program(device, p.request, *image, cancel);
    if (!result) state.SkipWithError(result.error().message().c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * source_rows(shape));
}

void BM_QuantifierCpuReference(benchmark::State& state) {
  const Shape& shape = kShapes[state.range(0)];
  const Program p = program_of(shape);
  types::CancellationToken cancel;
  for (auto _ : state) {
    auto result = execution::execute_cpu_quantifier_program(p.request, cancel);
    if (!result) state.SkipWithError(result.error().message().c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * source_rows(shape));
}

BENCHMARK(BM_QuantifierDevice)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuantifierCpuReference)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Typed row programs on the CPU reference interpreter: 1M rows of mixed
// column kinds through whole-column operations, then ordered or not, paged
// and gathered into the projected columns.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

#include "execution/cpu/cpu_row_program.h"
#include "execution/row_program_builders.h"

namespace qv::execution {
namespace {

using namespace testing;

constexpr std::size_t kRows = 1'000'000;

struct Mixed {
  std::vector<ResidentRowColumn> columns;  // Integer, Float, Boolean, String, Date, List
};

Mixed mixed_columns() {
  std::mt19937_64 rng(42);
  std::vector<std::optional<std::int64_t>> ints, dates;
  std::vector<std::optional<double>> floats;
  std::vector<std::optional<bool>> bools;
  std::vector<std::optional<std::string>> strings;
  std::vector<std::optional<std::vector<std::optional<std::int64_t>>>> lists;
  for (std::size_t i = 0; i < kRows; ++i) {
    const std::uint64_t r = rng();
    const bool null = r % 16 == 0;
    ints.push_back(null ? std::nullopt : std::optional<std::int64_t>(static_cast<std::int64_t>(r % 1'000'000)));
    dates.push_back(static_cast<std::int64_t>(r % 40'000));
    floats.push_back(static_cast<double>(r % 1000) / 7.0);
    bools.push_back(null ? std::nullopt : std::optional<bool>(r & 1));
    strings.push_back("name-" + std::to_string(r % 100'000));
    lists.push_back(std::vector<std::optional<std::int64_t>>{static_cast<std::int64_t>(r % 5), 1});
  }
  return Mixed{{int_column(ints), float_column(floats), bool_column(bools), string_column(strings),
                int_column(dates, T::Date), list_column(lists)}};
}

// Literal inputs carry the columns in the program; graph rows load them as
// properties of the start nodes.
ResidentRowProgramRequest mixed_request(const Mixed& mixed, bool graph, bool sorted) {
  std::vector<ResidentRowInstruction> inputs;
  static constexpr Code kLoads[] = {Code::LoadInteger, Code::LoadFloat, Code::LoadBoolean,
                                    Code::LoadString,  Code::LoadDate,  Code::LoadList};
  for (std::size_t i = 0; i < mixed.columns.size(); ++i) {
    const auto& c = mixed.columns[i];
    if (!graph) {
      inputs.push_back(literal(c));
      continue;
    }
    std::uint32_t capacity = 0;
    if (c.type == T::String || c.type == T::List) {
      for (std::size_t r = 0; r + 1 < c.offsets.size(); ++r)
        capacity = std::max<std::uint32_t>(capacity, c.offsets[r + 1] - c.offsets[r]);
    }
    inputs.push_back(load(kLoads[i], c.type, i + 1, capacity));
  }
  auto program = inputs;
  for (auto ins : std::vector<ResidentRowInstruction>{
           int_const(3),                                 // 6
           op(Code::NumericMultiply, T::Integer, 0, 6),  // 7
           op(Code::NumericAdd, T::Float, 1, 0),         // 8
           op(Code::BooleanNot, T::Boolean, 2),          // 9
           string_const("!"),                            // 10
           op(Code::StringConcat, T::String, 3, 10),     // 11
           op(Code::ListIndex, T::Integer, 5, 6),        // 12
       })
    program.push_back(ins);
  return row_request(std::move(program), {7, 8, 9, 11, 4, 5, 12},
                     sorted ? std::vector<ResidentRowSortKey>{{7, false, false}} : std::vector<ResidentRowSortKey>{}, 0,
                     kResidentNoLimit, kRows, kRows);
}

void run(benchmark::State& state, bool graph, bool sorted) {
  static const Mixed mixed = mixed_columns();
  const auto request = mixed_request(mixed, graph, sorted);
  const auto scratch = request.scratch_bytes(kRows);
  if (!scratch) {
    state.SkipWithError(scratch.error().message().c_str());
    return;
  }
  ResidentNodePipelineResult base;
  if (graph) {
    base.start_rows.resize(kRows);
    for (std::size_t i = 0; i < kRows; ++i) base.start_rows[i] = static_cast<std::uint32_t>(i);
  }
  // Stands in for the image's property columns: the loaded column is a copy.
  const ResidentRowPropertyLoader loader = [](const ResidentRowPropertyLoad& load, const std::vector<std::uint32_t>&,
                                              const types::CancellationToken&) -> types::Result<ResidentRowColumn> {
    return mixed.columns[load.property.value - 1];
  };
  for (auto _ : state) {
    auto parts = execute_reference_row_program(request, base, *scratch, loader, {});
    if (!parts) {
      state.SkipWithError(parts.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(parts->projections.data());
  }
  const auto values = static_cast<std::int64_t>(kRows * request.projections.size());
  state.SetItemsProcessed(state.iterations() * values);
  state.counters["values"] = static_cast<double>(values);
}

void BM_RowProgramGraphMixed1M(benchmark::State& state) { run(state, true, false); }
void BM_RowProgramGraphMixedSorted1M(benchmark::State& state) { run(state, true, true); }
void BM_RowProgramLiteralMixed1M(benchmark::State& state) { run(state, false, false); }

BENCHMARK(BM_RowProgramGraphMixed1M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowProgramGraphMixedSorted1M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowProgramLiteralMixed1M)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::execution

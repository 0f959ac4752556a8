// Typed row programs on the CPU reference interpreter: 1M rows of mixed
// column kinds through whole-column operations, then ordered or not, paged
// and gathered into the projected columns.
#include <benchmark/benchmark.h>

#include <random>

#include "execution/cpu/cpu_row_program.h"
#include "execution/row_program_builders.h"

namespace qv::execution {
namespace {

using namespace testing;

constexpr std::size_t kRows = 1'000'000;

ResidentRowProgramRequest mixed_request(bool sorted) {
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
  return row_request(
      {
          literal(int_column(ints)),                // 0
          literal(float_column(floats)),            // 1
          literal(bool_column(bools)),              // 2
          literal(string_column(strings)),          // 3
          literal(int_column(dates, T::Date)),      // 4
          literal(list_column(lists)),              // 5
          int_const(3),                             // 6
          op(Code::Multiply, T::Integer, 0, 6),     // 7
          op(Code::Add, T::Float, 1, 0),            // 8
          op(Code::Not, T::Boolean, 2),             // 9
          string_const("!"),                        // 10
          op(Code::Concat, T::String, 3, 10),       // 11
          op(Code::ListIndex, T::Integer, 5, 6),    // 12
      },
      {7, 8, 9, 11, 4, 5, 12}, sorted ? std::vector<ResidentRowSortKey>{{7, false, false}} : std::vector<ResidentRowSortKey>{},
      0, kResidentNoLimit, 0, kRows);
}

void run(benchmark::State& state, bool sorted) {
  const auto request = mixed_request(sorted);
  const auto scratch = request.scratch_bytes(kRows);
  if (!scratch) {
    state.SkipWithError(scratch.error().message().c_str());
    return;
  }
  const ResidentRowPropertyLoader loader;
  for (auto _ : state) {
    auto parts = execute_reference_row_program(request, {}, *scratch, loader, {});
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

void BM_RowProgramMixed1M(benchmark::State& state) { run(state, false); }
void BM_RowProgramMixedSorted1M(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_RowProgramMixed1M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowProgramMixedSorted1M)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::execution

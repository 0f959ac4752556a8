// A procedure table's selection on the software device (8 worker threads)
// against the CPU reference it must equal, over 1M stored rows: one string
// input and one number input, one row in ten selected.
#include <benchmark/benchmark.h>

#include <tbb/global_control.h>

#include <memory>
#include <string>

#include "cypher/procedure/table_selection.h"
#include "execution/cpu/cpu_backend.h"
#include "gpu/metal/procedure_table.h"

namespace {

using namespace qv;
using execution::ResultValue;

constexpr std::int64_t kRows = 1'000'000;

struct Fixture {
  std::shared_ptr<const cypher::ResidentProcedureTable> table;
  std::optional<cypher::ResidentProcedureTableRequest> request;
  gpu::tensor::MetalDevice device = *gpu::tensor::MetalDevice::new_(0);
  Fixture() {
    cypher::ProcedureDefinition d{
        "lib.lookup",
        {{"name", true, cypher::ProcedureValueType::STRING}, {"n", false, cypher::ProcedureValueType::NUMBER}},
        {{"row", false, cypher::ProcedureValueType::INTEGER}},
        {},
        0};
    for (std::int64_t r = 0; r < kRows; ++r) {
      const std::string name = "näme-" + std::to_string(r % 10);
      ResultValue n = r % 2 == 0 ? ResultValue(types::ScalarValue::integer(r % 10))
                                 : ResultValue(types::ScalarValue::float_(static_cast<double>(r % 10)));
      d.rows.push_back({ResultValue(types::ScalarValue::string(name)), n, ResultValue(types::ScalarValue::integer(r))});
    }
    d.row_count = d.rows.size();
    table = std::make_shared<const cypher::ResidentProcedureTable>(*cypher::resident_table(d));
    const execution::ResidentExecutionObligation obligation{
        cypher::kProcedureObligationId, execution::ResidentObligationKind::Procedure,
        execution::ResidentObligationScope::of(execution::ResidentObligationScope::Kind::Expression, 0xFFFF)};
    request = *cypher::ResidentProcedureTableRequest::make(
        table, {ResultValue(types::ScalarValue::string("näme-3")), ResultValue(types::ScalarValue::integer(3))}, {1, 2},
        obligation, kRows);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_MetalProcedureTable(benchmark::State& state) {
  Fixture& f = fixture();
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 8);
  const types::CancellationToken cancel;
  const auto views = *cypher::procedure_table_selection(*f.request);
  for (auto _ : state) {
    auto r = gpu::execute_metal_procedure_table(f.device, views.selection, cancel);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
}

void BM_CpuProcedureTable(benchmark::State& state) {
  Fixture& f = fixture();
  const execution::CpuBackend cpu(execution::DeviceMemoryGovernor(UINT64_MAX, 0));
  const types::CancellationToken cancel;
  for (auto _ : state) {
    auto r = cypher::execute_cpu_procedure_table(cpu, *f.request, cancel);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
}

// The host's share of the device run: laying out the packet and arena.
void BM_ProcedureTablePacket(benchmark::State& state) {
  Fixture& f = fixture();
  const auto views = *cypher::procedure_table_selection(*f.request);
  for (auto _ : state) {
    auto r = gpu::encode_procedure_table_packet(views.selection);
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK(BM_MetalProcedureTable)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpuProcedureTable)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProcedureTablePacket)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

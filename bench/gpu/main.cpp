// The device benchmarks' main: Google Benchmark's, then the close of the
// database the through-the-database benchmarks hold.
#include <benchmark/benchmark.h>

#include "database_roads.h"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  qv::bench::close_held_database();
  benchmark::Shutdown();
  return 0;
}

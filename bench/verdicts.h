// What the benchmark programs whose rows each pass or fail share: the failures their rows note, and
// a main that runs each row once and gives the verdict. In an optimised build each failure is
// printed and any one makes the exit code 1; an unoptimised build (where times and ratios say
// nothing) prints the table and what would have failed, and exits 0.
#ifndef BENCH_VERDICTS_H_
#define BENCH_VERDICTS_H_

#include <cstdio>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"

namespace bench_support {

// What the rows found wrong, one line each ("<row>: <what>").
inline std::vector<std::string>& Failures() {
  static std::vector<std::string> failures;
  return failures;
}

// Registers a benchmark of one iteration in milliseconds for each of `rows` (each with a `name`),
// which `run` runs, runs those the command line selects, and returns the exit code of the verdict.
// `rows` must outlive the run.
template <typename Row>
int RunRowsOnce(int argc, char** argv, const std::vector<Row>& rows,
                void (*run)(benchmark::State&, const Row*)) {
  for (const Row& row : rows) {
    benchmark::RegisterBenchmark(row.name, run, &row)->Iterations(1)->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
#ifdef NDEBUG
  for (const std::string& failure : Failures()) {
    std::fprintf(stderr, "FAILED %s\n", failure.c_str());
  }
  return Failures().empty() ? 0 : 1;
#else
  for (const std::string& failure : Failures()) {
    std::fprintf(stderr, "not decided (unoptimised build): %s\n", failure.c_str());
  }
  return 0;
#endif
}

}  // namespace bench_support

#endif  // BENCH_VERDICTS_H_

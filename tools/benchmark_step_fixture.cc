// A benchmark program for the benchmark step's own test: a row that passes or ends with an error, a
// program that exits non-zero, or one that never ends, as VELLUM_FIXTURE_MODE says ("", "error",
// "exit" or "hang"); a second row that always passes, so that a filter can split the rows.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

std::string Mode() {
  const char* mode = std::getenv("VELLUM_FIXTURE_MODE");
  return mode == nullptr ? "" : mode;
}

void Row(benchmark::State& state) {
  if (Mode() == "error") {
    state.SkipWithError("over its limit");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(state.iterations());
}
BENCHMARK(Row);

void OtherRow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(state.iterations());
}
BENCHMARK(OtherRow);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  while (Mode() == "hang") pause();
  return Mode() == "exit" ? 3 : 0;
}

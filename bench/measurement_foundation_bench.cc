// Costs the measurement library pays on every logged event: the monitor's decision for a message
// that is not printed (taken on the caller's thread before any text is built), the creation of an
// event with sanitised parameters, and the gzip round trip of a stored bundle. VELLUM_BENCH_SMOKE=1
// makes the payloads small.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "measurement/foundation/event.h"
#include "measurement/foundation/monitor.h"
#include "platform/dispatch/runtime.h"
#include "platform/utilities/gzip.h"
#include "platform/utilities/logging.h"
#include "testing/temp_container.h"

namespace {

bool smoke() {
  const char* value = std::getenv("VELLUM_BENCH_SMOKE");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// A manual runtime (nothing runs behind the benchmark's back) and a container of its own.
struct Setup {
  Setup() : runtime(std::make_shared<platform::dispatch::ManualRuntime>()), scoped(runtime) {
    previous = APMMonitor::setShared(nullptr);
    DOZSetLoggerLevel(DOZLoggerLevel::kNotice);
  }
  ~Setup() { APMMonitor::setShared(previous); }
  testing_support::TempContainer container;
  std::shared_ptr<platform::dispatch::ManualRuntime> runtime;
  platform::dispatch::ScopedRuntime scoped;
  std::shared_ptr<APMMonitor> previous;
};

void BM_MonitorDebugMessageNotPrinted(benchmark::State& state) {
  Setup setup;
  std::shared_ptr<APMMonitor> monitor = APMMonitor::shared();
  for (auto _ : state) {
    monitor->logWithLevel(7, 23051, "Logging event: origin, name, params", "app", "_e", 3);
  }
}
BENCHMARK(BM_MonitorDebugMessageNotPrinted);

void BM_EventWithTenParameters(benchmark::State& state) {
  Setup setup;
  APMObjectParameters parameters;
  for (int i = 0; i < 10; ++i) {
    parameters.emplace("param_" + std::to_string(i),
                       i % 2 ? platform::Value(i) : platform::Value("value " + std::to_string(i)));
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        APMEvent::initWithOrigin("app", true, "level_up", 1700000000.5, 0, parameters));
  }
}
BENCHMARK(BM_EventWithTenParameters);

void BM_GzipRoundTrip(benchmark::State& state) {
  std::string bundle;
  const size_t size = smoke() ? 4096 : 65536;
  for (size_t i = 0; bundle.size() < size; ++i) bundle += "event_" + std::to_string(i % 97) + ";";
  for (auto _ : state) {
    std::string zipped = doz_dataByGzippingData(bundle).value();
    benchmark::DoNotOptimize(doz_dataByInflatingGzippedData(zipped).value());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bundle.size()));
}
BENCHMARK(BM_GzipRoundTrip);

}  // namespace

BENCHMARK_MAIN();

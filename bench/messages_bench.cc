// Encode and decode of one bundle of 100 events with 5 parameters each: the message runtime
// (measurement/messages, nanopb underneath) beside libprotobuf's generated code for the same
// .proto, in the same run. VELLUM_BENCH_SMOKE=1 uses 10 events.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "measurement.pb.h"  // libprotobuf's classes (apmpb::...)
#include "measurement/messages/measurement_messages.h"

namespace {

int EventCount() { return std::getenv("VELLUM_BENCH_SMOKE") != nullptr ? 10 : 100; }

APMPBMeasurementBundle MakeBundle() {
  std::vector<APMPBEvent> events;
  for (int i = 0; i < EventCount(); ++i) {
    std::vector<APMPBEventParam> params;
    for (int p = 0; p < 5; ++p) {
      APMPBEventParam param;
      APMPBMessageSetString(param, APMPBEventParam::kName, "_param_" + std::to_string(p));
      switch (p % 3) {
        case 0:
          APMPBMessageSetString(param, APMPBEventParam::kStringValue, "value of the parameter");
          break;
        case 1:
          APMPBMessageSetInt64(param, APMPBEventParam::kIntValue, 1000 + i * p);
          break;
        default:
          APMPBMessageSetDouble(param, APMPBEventParam::kDoubleValue, 0.5 * i);
      }
      params.push_back(std::move(param));
    }
    APMPBEvent event;
    APMPBMessageSetArray(event, APMPBEvent::kParams, params);
    APMPBMessageSetString(event, APMPBEvent::kName, "screen_view");
    APMPBMessageSetInt64(event, APMPBEvent::kTimestampMillis, 1700000000000 + i);
    APMPBMessageSetInt64(event, APMPBEvent::kPreviousTimestampMillis, 1699999999000 + i);
    events.push_back(std::move(event));
  }
  APMPBMeasurementBundle bundle;
  APMPBMessageSetInt32(bundle, APMPBMeasurementBundle::kField1, 1);
  APMPBMessageSetArray(bundle, APMPBMeasurementBundle::kEvents, events);
  APMPBMessageSetString(bundle, APMPBMeasurementBundle::kPlatform, "ios");
  APMPBMessageSetString(bundle, APMPBMeasurementBundle::kAppId, "com.example.vault");
  APMPBMessageSetString(bundle, APMPBMeasurementBundle::kAppVersion, "1.2.3");
  APMPBMessageSetInt64(bundle, APMPBMeasurementBundle::kStartTimestampMillis, 1700000000000);
  APMPBMessageSetInt64(bundle, APMPBMeasurementBundle::kEndTimestampMillis, 1700000000099);
  return bundle;
}

const std::string& BundleBytes() {
  static const std::string* bytes = new std::string(*MakeBundle().protoBuffer());
  return *bytes;
}

void BM_DecodeRuntime(benchmark::State& state) {
  const std::string& bytes = BundleBytes();
  for (auto _ : state) {
    auto bundle = APMPBMeasurementBundle::initWithBuffer(bytes);
    benchmark::DoNotOptimize(bundle);
  }
  state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_DecodeRuntime);

void BM_DecodeLibprotobuf(benchmark::State& state) {
  const std::string& bytes = BundleBytes();
  for (auto _ : state) {
    apmpb::MeasurementBundle bundle;
    bool ok = bundle.ParseFromString(bytes);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(bundle);
  }
  state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_DecodeLibprotobuf);

void BM_EncodeRuntime(benchmark::State& state) {
  APMPBMeasurementBundle bundle = MakeBundle();
  size_t size = 0;
  for (auto _ : state) {
    std::optional<std::string> bytes = bundle.protoBuffer();
    size = bytes->size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_EncodeRuntime);

void BM_EncodeLibprotobuf(benchmark::State& state) {
  apmpb::MeasurementBundle bundle;
  if (!bundle.ParseFromString(BundleBytes())) state.SkipWithError("parse failed");
  size_t size = 0;
  for (auto _ : state) {
    std::string bytes;
    bundle.SerializeToString(&bytes);
    size = bytes.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_EncodeLibprotobuf);

// Both sides must read and write the same bytes, or the comparison means nothing.
void BM_SameBytes(benchmark::State& state) {
  apmpb::MeasurementBundle reference;
  bool same = reference.ParseFromString(BundleBytes()) &&
              reference.SerializeAsString() == BundleBytes() &&
              reference.events_size() == EventCount();
  if (!same) state.SkipWithError("libprotobuf and the runtime disagree on the bundle's bytes");
  for (auto _ : state) benchmark::DoNotOptimize(same);
}
BENCHMARK(BM_SameBytes)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
